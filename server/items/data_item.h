// `DataItem`: the server's process variable. Its value comes from up to two
// input channels, each a formula over other variables (Input1, Input2), or
// from a simulation signal while the item is simulated; an operator may
// enter a value by hand and lock the item. Every value it takes in passes
// the change detection (`Commit`), which stores it, publishes it through
// the item's variable handle and raises the item's events. Writes go out to
// the node its Output names, one control event per completed step. The item
// marks values STALE that are not renewed within its StalePeriod, keeps its
// last value across restarts through the value storage, and forwards
// history reads to its historical database.
//
// `AnalogItem` and `DiscreteItem` derive from it and convert raw values.
//
// Owned by the address space (made by the node factory from configuration
// records). io thread only; no locks. Values that come back to an item in
// the call stack that is processing one of its own values (a channel naming
// the item, or a chain of items back to it) are kept as the channel's value
// and not applied again; writes and calls that come back to an item that is
// forwarding one are refused, so such loops end instead of recursing.

#ifndef SERVER_ITEMS_DATA_ITEM_H_
#define SERVER_ITEMS_DATA_ITEM_H_

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "common/timer.h"
#include "core/address_space/property.h"
#include "core/address_space/variable.h"
#include "core/data_value.h"
#include "core/event.h"
#include "core/node_id.h"
#include "server/interfaces/variable_value_storage.h"

class DataItemDelegate;
class LogRateLimiter;
class EventNotifier;
struct ChannelSourceProblem;
class HistoricalDatabase;

namespace scada {
class AttributeService;
class MethodService;
class MonitoredItem;
class MonitoredItemService;
}  // namespace scada

class DataItem;

// A property that its data item reads for every value. The item keeps a
// copy of what it reads beside the rest of its per-value state, and every
// change here refreshes that copy: each property is a node of its own, and
// reading the nodes themselves, for a thousand items per value, missed the
// cache once per property.
template <class T>
class ItemSetting : public scada::Property<T> {
 public:
  ItemSetting(scada::NodeBuilder& builder, DataItem& item,
              const scada::NodeId& declaration_id);

  // scada::Property:
  scada::Status SetValue(const scada::DataValue& data_value) override;

 private:
  DataItem& item_;
};

// What a data item is given at construction, in this order. Not owned; all
// outlive the item.
struct DataItemContext {
  boost::asio::io_context& io_context_;
  scada::MonitoredItemService& monitored_item_service_;
  scada::AttributeService& attribute_service_;
  scada::MethodService& method_service_;
  EventNotifier& event_notifier_;
  VariableValueStorage& value_storage_;
  DataItemDelegate& data_item_delegate_;
};

class DataItem : protected DataItemContext,
                 public scada::BaseVariable,
                 public VariableValueStorage::Delegate {
 public:
  // One input channel.
  struct Channel {
    // The last value the channel delivered. First: every value writes it.
    scada::DataValue value;
    // Null when the channel has no source.
    std::shared_ptr<scada::MonitoredItem> monitored_item;
    // The text the channel was last built from.
    std::string formula;
    // The node when the formula is one item reference, else null.
    scada::NodeId item_node_id;
  };

  static constexpr size_t kChannelCount = 2;
  // The reading of "now" (wall clock); replaceable for tests.
  using Clock = std::function<base::Time()>;

  ~DataItem() override;

  // Properties.
  scada::Property<std::string>& alias() { return alias_; }
  scada::Property<int>& severity() { return severity_; }
  scada::Property<std::string>& input1() { return input1_; }
  scada::Property<std::string>& input2() { return input2_; }
  scada::Property<std::string>& output() { return output_; }
  scada::Property<std::string>& output_condition() { return output_condition_; }
  scada::Property<bool>& output_two_staged() { return output_two_staged_; }
  scada::Property<int>& stale_period() { return stale_period_; }
  scada::Property<bool>& simulated_property() { return simulated_property_; }
  scada::Property<bool>& locked() { return locked_; }

  HistoricalDatabase* historical_database() const {
    return historical_database_;
  }
  scada::Node* simulation_signal() const { return simulation_signal_; }
  scada::Node* display_format() const { return display_format_; }
  bool simulated() const { return simulated_; }
  bool started() const { return started_; }
  const Channel& channel(size_t index) const { return channels_[index]; }
  const scada::DataValue& event_reference() const { return event_reference_; }

  // scada::Node:
  void Startup() override;
  void Shutdown() override;
  void OnModified(scada::AttributeMask changed_attributes,
                  const scada::PropertyIds& changed_properties) override;
  void AddReference(const scada::ReferenceType& type, bool forward,
                    scada::Node& other) override;
  void DeleteReference(const scada::ReferenceType& type, bool forward,
                       scada::Node& other) override;

  // scada::Variable. Write forwards to the Output node (control); Call is
  // manual input (WriteManual) or goes to the selected channel's item.
  void Write(scada::AttributeId attribute_id, const scada::Variant& value,
             const scada::WriteFlags& flags, const scada::NodeId& user_id,
             scada::StatusCallback callback) override;
  void Call(const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override;
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      scada::HistoryReadRawCallback callback) override;
  void HistoryReadEvents(base::Time from, base::Time to,
                         const scada::EventFilter& filter,
                         scada::HistoryReadEventsCallback callback) override;

  // VariableValueStorage::Delegate:
  scada::ItemInfo GetItemInfo() const override;

  // The raw value of a channel as the item's value.
  virtual scada::Variant ConvertValue(const scada::Variant& raw,
                                      scada::Qualifier qualifier) const = 0;
  // Sets or clears STALE; analog items also set the limit state.
  virtual void AdjustQualifier(scada::DataValue& value) const;
  // Whether a newer value with an unchanged qualifier is worth taking.
  virtual bool IsChangeSignificant(const scada::DataValue& current,
                                   const scada::DataValue& value) const = 0;

  // Takes in an operator's value: MANUAL | SPORADIC, stamped now.
  void SetManualValue(double value, const scada::NodeId& user_id);
  // Takes in a value of a channel, a manual value or a qualifier update.
  void UpdateValue(const scada::DataValue& value, const scada::NodeId& user_id);
  // Changes only the qualifier: set | (current & ~clear). A locked item, or
  // one holding a manual value, is left alone.
  void SetQualifier(scada::Qualifier clear, scada::Qualifier set);
  // Change detection: drops identical and insignificant values, raises the
  // events, stores the value.
  void Commit(const scada::DataValue& value, const scada::NodeId& user_id);
  // The item events of a processed value.
  void GenerateEvents(const scada::DataValue& value, bool newer,
                      const scada::NodeId& user_id);
  // The change event for `change_mask`; its message is empty when no text
  // applies (there is no event then).
  scada::Event BuildItemEvent(uint32_t change_mask,
                              const scada::DataValue& value,
                              const scada::NodeId& user_id) const;
  // The control event of one write step, before it completes.
  scada::Event MakeControlEvent(const scada::Variant& value,
                                const scada::NodeId& user_id,
                                bool select) const;

  // The channel to follow: the first usable and good one, else the first
  // usable one; none when no channel has a source or all are OFFLINE.
  std::optional<size_t> SelectChannel() const;
  void UpdateSources();
  void OnChannelData(size_t index, const scada::DataValue& value);
  // Rebuilds a channel from its Input property; false when nothing changed.
  bool UpdateChannel(size_t index);
  void Reconnect();
  // Reads the Simulated state (the item's or its data group's) and, unless
  // `suppress_reconnect`, reconnects when simulating changed while started.
  // Returns the simulated state.
  bool UpdateSimulated(bool suppress_reconnect);

  // True when a value of `source_time` counts as STALE at `now`.
  bool IsStale(base::Time source_time, base::Time now) const;
  // The timer's check: marks the current value STALE once its period ran
  // out.
  void CheckStale();

  void set_clock_for_testing(Clock clock) { clock_ = std::move(clock); }

 protected:
  // Builds the properties from the type model's declarations, which
  // `builder` must find. `data_type` may be null.
  DataItem(scada::NodeBuilder& builder, const DataItemContext& context,
           const scada::DataType* data_type);

  base::Time Now() const { return clock_ ? clock_() : base::Time::Now(); }

  // Is this item a discrete one (an instance of DiscreteItemType)?
  bool IsDiscrete() const;

  // Copies the settings read for every value from their properties; each
  // subclass adds its own. Called on construction and by ItemSetting.
  virtual void ReadSettings();

 private:
  template <class T>
  friend class ItemSetting;

  // Sets the handler of the channel's monitored item and subscribes it.
  void SubscribeChannel(size_t index);
  // Drops both channels' monitored items.
  void DropChannels();
  // The Warning of a channel whose formula gives nothing: the item, the
  // formula and what in it failed.
  void LogChannelProblem(size_t index,
                         const ChannelSourceProblem& problem) const;

  HistoricalDatabase* historical_database_ = nullptr;
  scada::Node* simulation_signal_ = nullptr;
  scada::Node* display_format_ = nullptr;
  bool simulated_ = false;
  bool started_ = false;

  // What every value reads and writes is kept together and ahead of the
  // properties, next to the variable's own value, so that a thousand items
  // updated in one pass touch as few cache lines and pages as possible.
  // Set while a value of this item is processed (UpdateValue, Commit):
  // channel values arriving then are stored without being applied.
  bool updating_ = false;
  // Set while a write or call is handed on to another node: one that comes
  // back to this item in the same call stack is refused.
  bool forwarding_ = false;
  // Folds the Warnings of this item's controls that time out; made at the
  // first control and shared with the writes in flight, which may end
  // after the item is gone.
  std::shared_ptr<LogRateLimiter> control_timeout_limiter_;
  // Copies of Locked and StalePeriod.
  bool locked_setting_ = false;
  int stale_period_setting_ = 0;
  // The type IsDiscrete last looked at, and its answer.
  mutable bool discrete_ = false;
  mutable const scada::TypeDefinition* discrete_checked_type_ = nullptr;
  scada::DataValue event_reference_;
  std::array<Channel, kChannelCount> channels_;

  scada::Property<std::string> alias_;
  scada::Property<int> severity_;
  scada::Property<std::string> input1_;
  scada::Property<std::string> input2_;
  scada::Property<std::string> output_;
  scada::Property<std::string> output_condition_;
  scada::Property<bool> output_two_staged_;
  ItemSetting<int> stale_period_;
  scada::Property<bool> simulated_property_;
  ItemSetting<bool> locked_;

  Clock clock_;
  Timer timer_;
};

template <class T>
ItemSetting<T>::ItemSetting(scada::NodeBuilder& builder, DataItem& item,
                            const scada::NodeId& declaration_id)
    : scada::Property<T>(builder, item, declaration_id), item_(item) {}

template <class T>
scada::Status ItemSetting<T>::SetValue(const scada::DataValue& data_value) {
  const scada::Status status = scada::Property<T>::SetValue(data_value);
  item_.ReadSettings();
  return status;
}

#endif  // SERVER_ITEMS_DATA_ITEM_H_
