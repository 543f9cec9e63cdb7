/*
 * Runs a data item's life cycle, its input channels and the path of an incoming value. Reconnect
 * builds the channels from the simulation signal or the two formulas; a delivery normally passes
 * from OnChannelData to UpdateValue, which converts, stamps and qualifies it, and then to Commit.
 * SetManualValue joins that path at UpdateValue, while SetQualifier goes straight to Commit with
 * nothing but the qualifier changed. When a source fails or the channels are rebuilt,
 * UpdateSources picks a channel again or marks the item. Startup has to restore the stored value
 * before it connects.
 */
#include "server/items/data_item.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "core/address_space/node_utils.h"
#include "core/attribute_service.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "server/interfaces/data_item_delegate.h"
#include "server/items/monitored_expression.h"
#include "server/logging/log.h"
#include "server/storage/history/historical_database.h"

namespace {

namespace id = scada::id;
namespace qualifier = scada::qualifier;

}  // namespace

DataItem::DataItem(scada::NodeBuilder& builder, const DataItemContext& context,
                   const scada::DataType* data_type)
    : DataItemContext(context),
      scada::BaseVariable(data_type),
      alias_(builder, *this, id::Alias),
      severity_(builder, *this, id::Severity),
      input1_(builder, *this, id::Input1),
      input2_(builder, *this, id::Input2),
      output_(builder, *this, id::Output),
      output_condition_(builder, *this, id::OutputCondition),
      output_two_staged_(builder, *this, id::OutputTwoStaged),
      stale_period_(builder, *this, id::StalePeriod),
      simulated_property_(builder, *this, id::DataItemType_Simulated),
      locked_(builder, *this, id::Locked),
      timer_(context.io_context_) {
  // Virtual calls do not reach a subclass from here, and its properties do not exist yet, so a
  // subclass has to read its own settings in its own constructor.
  DataItem::ReadSettings();
}

DataItem::~DataItem() = default;

void DataItem::ReadSettings() {
  locked_setting_ = locked_.value();
  stale_period_setting_ = stale_period_.value();
}

bool DataItem::IsDiscrete() const {
  // Asked for every value: the answer is kept until the type changes.
  const scada::TypeDefinition* type = type_definition();
  // An item without a type matches the initial null pointer and so reads as not discrete, without
  // IsInstanceOf being asked.
  if (type != discrete_checked_type_) {
    discrete_checked_type_ = type;
    discrete_ = scada::IsInstanceOf(this, id::DiscreteItemType);
  }
  return discrete_;
}

// The order matters: the simulated state and the stored value must be in place before Reconnect,
// which chooses the source by the first and may replace the second at once.
void DataItem::Startup() {
  value_storage_.AddDelegate(this);
  started_ = true;
  simulated_ = scada::IsSimulated(*this, /*recursive=*/true);

  if (const scada::ItemInfo* info = value_storage_.FindItemInfo(id())) {
    set_change_time(info->change_time);
    scada::DataValue stored = info->value;
    // A discrete item holds a bool or nothing: a stored value that does not convert to bool is
    // restored as null, as UpdateValue does with incoming ones.
    if (IsDiscrete() && !stored.value.is_null()) {
      bool state = false;
      stored.value =
          stored.value.Get(state) ? scada::Variant(state) : scada::Variant();
    }
    // Straight into the variable: a restored value raises no events.
    SetValue(stored);
  }
  // Taken before Reconnect, so the reference is the restored value and not the first one a channel
  // delivers.
  event_reference_ = value();

  Reconnect();

  // AdjustQualifier runs only when a value arrives, so a silent source needs this check. STALE can
  // therefore come up to about a second after the period ran out.
  timer_.StartRepeating(base::TimeDelta::FromSeconds(1),
                        [this] { CheckStale(); });
}

void DataItem::Shutdown() {
  // Cleared first, so that a reference or property change during the teardown does not reconnect
  // the channels.
  started_ = false;
  timer_.Stop();
  DropChannels();
  value_storage_.RemoveDelegate(this);
  scada::BaseVariable::Shutdown();
}

void DataItem::OnModified(scada::AttributeMask changed_attributes,
                          const scada::PropertyIds& changed_properties) {
  // The reconnect is suppressed because the next line does one anyway for a started item, whatever
  // changed; otherwise a change of the simulated state would rebuild the channels twice.
  UpdateSimulated(/*suppress_reconnect=*/true);
  if (started_) Reconnect();
}

void DataItem::AddReference(const scada::ReferenceType& type, bool forward,
                            scada::Node& other) {
  scada::BaseVariable::AddReference(type, forward, other);
  if (!forward) return;
  if (scada::IsSubtypeOf(&type, id::ObjectHistoricalDb)) {
    // A target that is not a HistoricalDatabase leaves a null pointer here, and history reads then
    // answer Bad.
    historical_database_ = dynamic_cast<HistoricalDatabase*>(&other);
  } else if (scada::IsSubtypeOf(&type, id::HasSimulationSignal)) {
    // Adding the same signal again must not drop a running subscription, and a new one matters at
    // once only while the item is simulated.
    const bool changed = simulation_signal_ != &other;
    simulation_signal_ = &other;
    if (changed && started_ && simulated_) Reconnect();
  } else if (scada::IsSubtypeOf(&type, id::HasTsFormat)) {
    display_format_ = &other;
  }
}

void DataItem::DeleteReference(const scada::ReferenceType& type, bool forward,
                               scada::Node& other) {
  scada::BaseVariable::DeleteReference(type, forward, other);
  if (!forward) return;
  if (scada::IsSubtypeOf(&type, id::ObjectHistoricalDb)) {
    // Only the node in use is forgotten: if another target has been added since, removing the old
    // reference leaves the newer pointer alone. The other two branches do the same.
    if (historical_database_ == dynamic_cast<HistoricalDatabase*>(&other))
      historical_database_ = nullptr;
  } else if (scada::IsSubtypeOf(&type, id::HasSimulationSignal)) {
    if (simulation_signal_ != &other) return;
    // Cleared ahead of Reconnect, which then falls back to the formula channels instead of
    // subscribing to the node being detached.
    simulation_signal_ = nullptr;
    if (started_ && simulated_) Reconnect();
  } else if (scada::IsSubtypeOf(&type, id::HasTsFormat)) {
    if (display_format_ == &other) display_format_ = nullptr;
  }
}

void DataItem::Call(const scada::NodeId& method_id,
                    const std::vector<scada::Variant>& arguments,
                    const scada::NodeId& user_id,
                    scada::StatusCallback callback) {
  if (method_id == id::WriteManual) {
    // The types must match exactly, without conversion: an integer 5 is refused where the double
    // 5.0 is taken.
    if (arguments.size() != 2 || arguments[0].type() != scada::Variant::DOUBLE ||
        arguments[1].type() != scada::Variant::BOOL) {
      callback(scada::StatusCode::Bad_WrongCallArguments);
      return;
    }
    const double value = arguments[0].get<double>();
    const bool lock = arguments[1].get<bool>();
    // The lock comes before the value, so a refused lock leaves the item's value unchanged. The
    // lock does not block the entry that follows, since UpdateValue lets MANUAL values through.
    // Passing false does not unlock an item.
    if (lock) {
      scada::Status status = data_item_delegate_.LockItem(id(), user_id);
      if (status.bad()) {
        callback(std::move(status));
        return;
      }
    }
    SetManualValue(value, user_id);
    callback(scada::StatusCode::Good);
    return;
  }

  // A call that comes back while this item forwards one would loop.
  if (forwarding_) {
    callback(scada::StatusCode::Bad_WrongMethodId);
    return;
  }
  const std::optional<size_t> index = SelectChannel();
  if (!index) {
    callback(scada::StatusCode::Bad_Disconnected);
    return;
  }
  // A copy, so that the target stays valid even if the channels are rebuilt while the call runs.
  const scada::NodeId target = channels_[*index].item_node_id;
  forwarding_ = true;
  method_service_.Call(target, method_id, arguments, user_id,
                       std::move(callback));
  // Cleared when Call returns, not when its answer arrives: the flag covers this call stack only,
  // and further calls are accepted while an answer is pending.
  forwarding_ = false;
}

void DataItem::HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                              scada::HistoryReadRawCallback callback) {
  if (!historical_database_) {
    callback(scada::StatusCode::Bad, {}, {});
    return;
  }
  // The database answers on its worker; the answer belongs on the io thread.
  historical_database_->HistoryReadRaw(
      details, [&io_context = io_context_, callback = std::move(callback)](
                   scada::Status&& status, std::vector<scada::DataValue>&& values,
                   std::vector<char>&& continuation_point) {
        // The handler holds the io context and the callback but not the item, which may be gone by
        // the time the database answers. The callback is copied because the enclosing lambda is
        // not mutable.
        boost::asio::post(io_context,
                          [callback, status = std::move(status),
                           values = std::move(values),
                           continuation_point =
                               std::move(continuation_point)]() mutable {
                            callback(std::move(status), std::move(values),
                                     std::move(continuation_point));
                          });
      });
}

void DataItem::HistoryReadEvents(base::Time from, base::Time to,
                                 const scada::EventFilter& filter,
                                 scada::HistoryReadEventsCallback callback) {
  if (!historical_database_) {
    callback(scada::StatusCode::Bad, {});
    return;
  }
  // Unlike the raw read, whose details are passed on as they came, this one is narrowed to the
  // item by its id. The answer takes the same way back to the io thread.
  historical_database_->HistoryReadEvents(
      id(), from, to, filter,
      [&io_context = io_context_, callback = std::move(callback)](
          scada::Status&& status, std::vector<scada::Event>&& events) {
        boost::asio::post(io_context, [callback, status = std::move(status),
                                       events = std::move(events)]() mutable {
          callback(std::move(status), std::move(events));
        });
      });
}

// Hands out the same triple that Startup looks up by id and restores.
scada::ItemInfo DataItem::GetItemInfo() const {
  return scada::ItemInfo{id(), value(), GetChangeTime()};
}

// The item judges by its own period: a STALE bit that came with a source's value is cleared when
// the item has no period or the value is recent enough.
void DataItem::AdjustQualifier(scada::DataValue& value) const {
  // The clock is read only when a stale period is set.
  if (stale_period_setting_ > 0 && IsStale(value.source_time, Now()))
    value.qualifier |= qualifier::STALE;
  else
    value.qualifier &= ~qualifier::STALE;
}

// The MANUAL bit takes the value past the lock and past ConvertValue, so the number is stored as
// entered, without scaling.
void DataItem::SetManualValue(double value, const scada::NodeId& user_id) {
  const base::Time now = Now();
  UpdateValue(scada::DataValue(scada::Variant(value),
                               qualifier::MANUAL | qualifier::SPORADIC, now,
                               now),
              user_id);
}

void DataItem::UpdateValue(const scada::DataValue& value,
                           const scada::NodeId& user_id) {
  const scada::DataValue& current = this->value();
  if (!(value.qualifier & qualifier::MANUAL)) {
    // The lock stops channel values only; operator entries carry MANUAL and skip this block.
    if (locked_setting_) return;
    // An empty channel value does not wipe a manual entry.
    if (value.value.is_null() && (current.qualifier & qualifier::MANUAL))
      return;
  }

  // The value is taken apart: the raw one is not copied on its way in.
  scada::DataValue copy;
  copy.qualifier = value.qualifier;
  copy.source_time = value.source_time;
  copy.server_time = value.server_time;
  copy.status_code = value.status_code;
  // A null value is a notice about quality: the item keeps its last value and takes the new
  // qualifier and times. That value is already converted, so it must not go through ConvertValue
  // again.
  if (value.value.is_null())
    copy.value = current.value;
  else if (!(value.qualifier & qualifier::MANUAL))
    copy.value = ConvertValue(value.value, value.qualifier);
  else
    copy.value = value.value;

  if (IsDiscrete() && !copy.value.is_null()) {
    bool state = false;
    copy.value = copy.value.Get(state) ? scada::Variant(state) : scada::Variant();
  }

  // A value carries the time it was read or received. Without a source
  // time that is when it came; and a source that hands its last value
  // again with another quality (a device that went offline, or came back
  // and has not read anew) tells of now, not of when the value was read:
  // kept, that time would report a value back after an outage as Good from
  // before it.
  const bool requalified = !(current.qualifier & qualifier::MANUAL) &&
                           !value.source_time.is_null() &&
                           !current.source_time.is_null() &&
                           value.source_time <= current.source_time &&
                           value.qualifier != current.qualifier &&
                           copy.value == current.value;
  // For example, the item holds 5 read at 10:00, and at 10:20 the source sends 5 with time 10:00
  // and OFFLINE: value and time are the same but the qualifier differs, so both times become
  // 10:20. A value without a source time but with server time 10:05 gets 10:05 as its source time,
  // and one with neither gets the current time for both.
  if (value.source_time.is_null() || requalified) {
    const base::Time now = Now();
    copy.source_time =
        !requalified && !value.server_time.is_null() ? value.server_time : now;
    if (requalified || copy.server_time.is_null() ||
        copy.server_time < copy.source_time)
      copy.server_time = std::max(now, copy.source_time);
  }

  // Must follow the stamping and the conversion: staleness is judged by the final source time, and
  // analog items judge their limits by the converted value.
  AdjustQualifier(copy);
  Commit(copy, user_id);
}

// Value and times stay as they are. Setting OFFLINE on a STALE value leaves both bits set; they go
// when UpdateValue next takes in a value, because that value's qualifier replaces the old one.
void DataItem::SetQualifier(scada::Qualifier clear, scada::Qualifier set) {
  const scada::DataValue& current = value();
  if (locked_.value() || (current.qualifier & qualifier::MANUAL)) return;
  const scada::Qualifier new_qualifier = set | (current.qualifier & ~clear);
  if (new_qualifier == current.qualifier) return;
  // Works on a copy, since `current` refers to the very value that Commit compares with and
  // replaces.
  scada::DataValue copy = current;
  copy.qualifier = new_qualifier;
  Commit(copy, scada::NodeId());
}

// Input1 wins a tie in either pass. If Input1 is connected but has delivered nothing, a good
// Input2 is chosen; if Input2 is not good either, the second pass returns Input1.
std::optional<size_t> DataItem::SelectChannel() const {
  for (size_t i = 0; i < kChannelCount; ++i) {
    const Channel& channel = channels_[i];
    const scada::Qualifier q = channel.value.qualifier;
    // A channel that is still waiting for its first value holds null with a zero qualifier;
    // without this test it could pass for a good one.
    const bool has_value = !(channel.value.value.is_null() && q == 0);
    if (channel.monitored_item && !(q & qualifier::OFFLINE) &&
        scada::qualifier::IsGood(q) && has_value) {
      return i;
    }
  }
  for (size_t i = 0; i < kChannelCount; ++i) {
    const Channel& channel = channels_[i];
    if (channel.monitored_item && !(channel.value.qualifier & qualifier::OFFLINE))
      return i;
  }
  return std::nullopt;
}

void DataItem::UpdateSources() {
  // A source that reported FAILED has been dropped and counts as missing, so an item whose sources
  // have all failed shows MISCONFIGURED, not OFFLINE.
  if (!channels_[0].monitored_item && !channels_[1].monitored_item) {
    SetQualifier(0, qualifier::MISCONFIGURED);
    return;
  }
  const std::optional<size_t> index = SelectChannel();
  if (!index) {
    SetQualifier(0, qualifier::OFFLINE);
    return;
  }
  // A copy: applying it may deliver new channel values.
  const scada::DataValue value = channels_[*index].value;
  // If the chosen channel has not delivered yet, its value is null and UpdateValue keeps the
  // item's present value.
  UpdateValue(value, scada::NodeId());
}

// A value is applied whichever channel it comes from; SelectChannel is not asked here, only when
// UpdateSources runs or a call is forwarded.
void DataItem::OnChannelData(size_t index, const scada::DataValue& value) {
  Channel& channel = channels_[index];
  // Stored before anything else, even if it is not applied: the code below reads this copy,
  // because dropping the source may take `value` with it.
  channel.value = value;
  if (channel.value.qualifier & qualifier::FAILED) {
    // The source is gone until the next reconnect.
    channel.monitored_item.reset();
    if (!updating_) UpdateSources();
    return;
  }
  // A value that comes back while this item is processing one of its own
  // (the channel names the item, or a chain of items leads back to it) is
  // kept, not applied: applying it would recurse without end.
  if (updating_) return;
  // UpdateValue copies the value before anything can deliver the next one.
  UpdateValue(channel.value, scada::NodeId());
}

bool DataItem::UpdateChannel(size_t index) {
  const std::string& text = index == 0 ? input1_.value() : input2_.value();
  Channel& channel = channels_[index];
  // The shortcut needs a live source as well as the same text, so a channel that failed or never
  // found its node is tried again.
  if (channel.monitored_item && channel.formula == text) return false;

  channel.monitored_item.reset();
  channel.formula = text;
  channel.item_node_id = scada::NodeId();
  // The old value must go too, or SelectChannel would judge the new source by what the previous
  // one delivered.
  channel.value = scada::DataValue();
  if (!text.empty()) {
    ChannelSourceProblem problem;
    channel.monitored_item = CreateChannelSource(
        monitored_item_service_, text, &channel.item_node_id, &problem);
    if (problem.kind != ChannelSourceProblem::Kind::kNone)
      LogChannelProblem(index, problem);
  }
  // Last, because the first value may arrive inside Subscribe, and resetting the fields after that
  // would wipe it.
  if (channel.monitored_item) SubscribeChannel(index);
  return true;
}

void DataItem::LogChannelProblem(size_t index,
                                 const ChannelSourceProblem& problem) const {
  // One logger for every item: items are many, their mistakes rare.
  static BoostLogger logger = MakeBoostLogger("DataItem");
  // Only a syntax problem has a position; for a missing node that attribute is logged empty.
  const bool syntax = problem.kind == ChannelSourceProblem::Kind::kSyntax;
  BOOST_LOG_SEV(logger, kLogWarning)
      << boost::log::add_value("NodeId", scada::NodeIdToScadaString(id()))
      << boost::log::add_value("Item", display_name())
      << boost::log::add_value("Input",
                               std::string(index == 0 ? "Input1" : "Input2"))
      << boost::log::add_value("Formula", channel(index).formula)
      << boost::log::add_value(
             "Position",
             syntax ? std::to_string(problem.position) : std::string())
      << boost::log::add_value("ErrorString", problem.error)
      << boost::log::add_value("Reference", problem.reference)
      << (syntax ? "Formula doesn't parse"
                 : "Formula names a node that wasn't found");
}

void DataItem::SubscribeChannel(size_t index) {
  // Held here: the first value may fail the source, which drops it from the
  // channel while it subscribes.
  std::shared_ptr<scada::MonitoredItem> item = channels_[index].monitored_item;
  // The handler must be set before Subscribe, which may deliver at once. It holds a bare `this`,
  // so the source must be released before the item goes.
  item->set_data_change_handler([this, index](const scada::DataValue& value) {
    OnChannelData(index, value);
  });
  item->Subscribe();
}

// Formula and last value stay behind; only the missing source makes UpdateChannel rebuild.
void DataItem::DropChannels() {
  for (Channel& channel : channels_) channel.monitored_item.reset();
}

void DataItem::Reconnect() {
  DropChannels();
  // An item marked simulated but without a signal keeps running on its formulas. With a signal,
  // only the first channel is used and the second stays without a source.
  if (simulated_ && simulation_signal_) {
    Channel& channel = channels_[0];
    channel.value = scada::DataValue();
    // The formulas are not in use: the next reconnect without simulation
    // rebuilds both channels.
    channel.formula.clear();
    channel.item_node_id = scada::NodeId();
    channel.monitored_item = monitored_item_service_.CreateMonitoredItem(
        scada::ReadValueId{simulation_signal_->id(), scada::AttributeId::VALUE},
        scada::MonitoringParameters());
    if (channel.monitored_item) SubscribeChannel(0);
  } else {
    UpdateChannel(0);
    UpdateChannel(1);
  }
  // Settles what the subscriptions left: if both inputs delivered good values at once, Input2 was
  // applied last, and this applies Input1 again. It also marks an item that got no source.
  UpdateSources();
}

bool DataItem::UpdateSimulated(bool suppress_reconnect) {
  // Compares the effective state, flag and signal together: setting the flag on an item without a
  // signal changes nothing and causes no reconnect.
  const bool was_simulating = simulated_ && simulation_signal_;
  simulated_ = scada::IsSimulated(*this, /*recursive=*/true);
  const bool simulating = simulated_ && simulation_signal_;
  if (simulating != was_simulating && started_ && !suppress_reconnect)
    Reconnect();
  return simulated_;
}

// A manual value does not age, and a value without a time counts as stale once a period is set.
bool DataItem::IsStale(base::Time source_time, base::Time now) const {
  if (value().qualifier & qualifier::MANUAL) return false;
  // A negative period acts as none: it would make every value stale.
  const int period = stale_period_.value();
  if (period <= 0) return false;
  if (source_time.is_null()) return true;
  // The limit itself counts: with a period of 60, a value of 12:00:00 is stale at 12:01:00
  // exactly.
  return source_time <= now - base::TimeDelta::FromSeconds(period);
}

void DataItem::CheckStale() {
  const scada::DataValue& current = value();
  // Only the change to STALE is committed, not each later tick. The marking goes through
  // SetQualifier, so a locked item is not marked.
  if (current.qualifier & qualifier::STALE) return;
  if (IsStale(current.source_time, Now())) SetQualifier(0, qualifier::STALE);
}
