// Monitored items of OPC UA subscriptions.
//
// `MonitoredItem` is what a subscription holds for each item: a source that,
// once started, hands over either values or event field lists. The server's
// items come from its monitored-item service and are wrapped in a
// `detail::MonitoredItemAdapter`, which converts their values; tests give
// items of their own.
//
// Items are pushed or sampled. A pushed item calls its handler for every
// value on its own. A sampled item keeps the changes of its source, up to
// its queue size, and hands them over in `Sample`, which the endpoint's
// sampling tick calls every 100 ms on the stack thread: a change that
// comes no sooner than the item's sampling interval after the last one it
// delivered goes out at the next tick, so a source no faster than the
// interval loses nothing; a faster source gives one value an interval, the
// newest at the time of the sample, whatever the queue size: a queue holds
// the samples of successive intervals (a queue of publishing interval /
// sampling interval holds those of one publish), never the changes within
// one interval. A value dropped on the way by a queue larger
// than one (the item's or its subscription's) is counted, and the next
// value delivered for the item carries the Overflow bit of its status; a
// queue of one always holds the newest value, so nothing it replaces is
// lost. Updates the source could not keep until a sample count only when
// the client misses a value the item's trigger sees: the source counts the
// updates that changed the status, and the value or the status, so repeats
// of a value are no loss. A sample goes out only when the item's
// `DataChangeFilter` says it changed (by default, its value or its status);
// once the filter is changed, the next sample weighs the newest value again
// under the new one, so a value the old filter held back is not kept from the
// client.
//
// `MonitoredItemBudget` counts the items that one subscription, one session
// or the endpoint holds; a subscription's budget takes its place in the
// session's, and that in the endpoint's, so that no client, nor a few of
// them, can make the server keep an unbounded number of items.
//
// Threads: items are made and started on the stack thread; the server's
// items get their values on the io thread and hand them over in `Sample`
// on the stack thread. An item may be released on any thread; the server's
// service releases what it made on the io thread.

#ifndef SERVER_OPCUA_OPCUA_MONITORED_ITEM_H_
#define SERVER_OPCUA_OPCUA_MONITORED_ITEM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/time/tick_clock.h"
#include "core/node_id.h"
#include "server/opcua/opcua_conversions.h"

namespace scada {
class MonitoredItem;
}

namespace opcua::server {

// When a data item reports a sample: its trigger, and for the value a
// deadband that a numeric value must move by more than (0: any change).
struct DataChangeFilter {
  enum class Trigger : uint8_t {
    kStatus = 0,
    kStatusValue = 1,
    kStatusValueTimestamp = 2,
  };
  Trigger trigger = Trigger::kStatusValue;
  double deadband = 0;
};

inline constexpr OpcUa_StatusCode kBadMonitoredItemFilterInvalid = 0x80430000;
inline constexpr OpcUa_StatusCode kBadMonitoredItemFilterUnsupported =
    0x80440000;
inline constexpr OpcUa_StatusCode kBadFilterNotAllowed = 0x80450000;
inline constexpr OpcUa_StatusCode kBadDeadbandFilterInvalid = 0x808E0000;

// The filter a client asked for a data item in `filter` (a
// DataChangeFilter, or none for the default): Good and `result` set, or
// the status the item's result gets. A percent deadband needs the node's
// EURange, which no node of this server has.
OpcUa_StatusCode ParseDataChangeFilter(const OpcUa_ExtensionObject& filter,
                                       DataChangeFilter& result);

class MonitoredItem {
 public:
  using DataChangeHandler = std::function<void(DataValue&& value)>;
  using EventHandler = std::function<void(Vector<OpcUa_Variant>&& fields)>;

  virtual ~MonitoredItem() = default;

  // Each starts the item; the handler gets every later value or event (a
  // sampled item's values only from `Sample`).
  virtual void SubscribeDataChange(DataChangeHandler handler) = 0;
  virtual void SubscribeEvents(EventHandler handler) = 0;

  // Whether its values wait for `Sample`. For sampled items, set once
  // before the item starts: the revised sampling interval and queue size.
  virtual bool sampled() const { return false; }
  virtual void SetSampling(uint32_t /*interval_ms*/, uint32_t /*queue_size*/) {}
  // For sampled items, set before the item starts; the default otherwise.
  virtual void SetFilter(const DataChangeFilter& /*filter*/) {}
  // Hands the values that are due at `now_ms` (a monotonic millisecond
  // count) to the data-change handler, oldest first; true when it handed
  // any. Adds the values it had to drop to `dropped`. Stack thread.
  virtual bool Sample(int64_t /*now_ms*/, uint64_t& /*dropped*/) {
    return false;
  }
  // Before this time `Sample` hands nothing (its interval has not passed
  // since its last sample): the sampling tick passes the item over without
  // a call. The smallest value when it may hand something at any time.
  virtual int64_t sample_due_ms() const {
    return std::numeric_limits<int64_t>::min();
  }
  // The fastest the source can change, in ms; 0 when it has no floor.
  virtual double minimum_sampling_interval() const { return 0; }
};

struct CreateMonitoredItemResult {
  OpcUa_StatusCode status = OpcUa_Bad;
  // Set only when the status is Good.
  std::shared_ptr<MonitoredItem> item;
  // Whether the item's node is to be checked (`CheckNodes`) before the item
  // is kept: the server's services made it, and only they know whether the
  // node exists.
  bool check_node = false;
};

// Tells whether the nodes of items just made exist: calls `done` once, on
// any thread, with a status for each of `nodes` (Good, or the result the
// item gets instead of being kept, such as BadNodeIdUnknown).
using CheckNodes = std::function<void(
    std::vector<ReadValueId> nodes,
    std::function<void(std::vector<OpcUa_StatusCode> statuses)> done)>;

// An item's values waiting for a publish, oldest first, each with the
// publishing tick it was taken for (`BasicSubscription`'s count of them).
// A ring: dropping the oldest for a newer value costs the same whatever
// the queue size. Most items hold one value at most, which is kept in
// place; a second one makes room for more, by doubling up to the size
// asked. A value is kept as its notification's body and type (a
// notification made by `MakeDataChangeNotification` or
// `MakeEventNotification` is rebuilt from them when it goes), so that a
// waiting value costs three words beside its body.
class ItemValues {
 public:
  struct Entry {
    Owned<OpcUa_ExtensionObject> note;
    uint32_t slot = 0;
  };
  // What a value is kept as.
  struct Kept {
    // The notification's body and type; a type of null holds an
    // `Owned<OpcUa_ExtensionObject>` of another form.
    void* body = nullptr;
    const OpcUa_EncodeableType* type = nullptr;
    uint32_t slot = 0;
  };

  ItemValues() = default;
  ItemValues(ItemValues&& other) noexcept { *this = std::move(other); }
  ItemValues& operator=(ItemValues&& other) noexcept;
  ItemValues(const ItemValues&) = delete;
  ItemValues& operator=(const ItemValues&) = delete;
  ~ItemValues() { clear(); }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Kept& front() const { return data()[head_]; }
  const Kept& back() const { return data()[Wrap(head_ + count_ - 1)]; }
  // Appends `entry`; room for `size_hint` values is made at most, unless
  // more are held.
  void push_back(Entry&& entry, uint32_t size_hint);
  Entry pop_front();
  // Puts `entry` in the place of the newest value, which it returns.
  Entry replace_back(Entry&& entry);
  void clear();

 private:
  Kept* data() { return slots_ ? slots_.get() : &first_; }
  const Kept* data() const { return slots_ ? slots_.get() : &first_; }
  uint32_t capacity() const { return slots_ ? capacity_ : 1; }
  // The place of the `index`th from the start of the slots, for an index
  // below twice the capacity: a compare where a division would cost more
  // than the rest of a value's way through the ring.
  uint32_t Wrap(uint32_t index) const {
    return index < capacity() ? index : index - capacity();
  }

  Kept first_;
  std::unique_ptr<Kept[]> slots_;
  uint32_t capacity_ = 0;
  uint32_t head_ = 0;
  uint32_t count_ = 0;
};

// One item of a subscription, under its id. Ordered so that it packs: one
// is kept per item.
struct MonitoredItemRecord {
  uint32_t client_handle = 0;
  // Its revised queue size, reserved in the endpoint's notification budget:
  // what its subscription keeps of it between publishes.
  uint32_t queue_size = 1;
  // Its revised sampling interval, in whole ms, when sampled.
  uint32_t sampling_ms = 0;
  // Its places in the item budgets (`ItemPlaces`).
  uint32_t places = 1;
  // The sampling pass that last gave it values, and how many: samples of
  // its interval that a late tick gives together are each kept.
  uint32_t pass = 0;
  uint32_t pass_values = 0;
  // The places the subscription's queue holds for its values (`values`).
  uint32_t marked = 0;
  // Of attribute 12 (EventNotifier): an event item; otherwise a data item.
  bool events = false;
  // Taken by `Sample` on the sampling tick.
  bool sampled = false;
  std::shared_ptr<MonitoredItem> item;
  // Its values waiting for a publish; the subscription's queue holds a
  // place for each, in the order they came (`marked` of them, more than
  // the values when some were dropped: the oldest places are empty).
  ItemValues values;
};

inline constexpr uint32_t kEventNotifierAttributeId = 12;
// A plant of 100,000 variables fits one subscription and one session. An
// item costs some hundreds of bytes with its source's share, so the
// endpoint's cap (two and a half such sessions) keeps all clients together
// below a few hundred MB.
inline constexpr size_t kMaxMonitoredItemsPerSubscription = 100'000;
inline constexpr size_t kMaxMonitoredItemsPerSession = 100'000;
inline constexpr size_t kMaxMonitoredItemsPerEndpoint = 250'000;

// The endpoint's sampling tick.
inline constexpr uint32_t kSamplingTickMs = 100;
// The largest queue an item gets; a larger request is revised to it.
inline constexpr uint32_t kMaxMonitoredItemQueueSize = 100;
// A queued value costs about a tenth of an item: an item takes one place in
// the budgets for each ten values of its queue.
inline constexpr uint32_t kQueuedValuesPerPlace = 10;
inline constexpr size_t ItemPlaces(uint32_t queue_size) {
  return queue_size <= 1 ? 1 : 1 + (queue_size - 1) / kQueuedValuesPerPlace;
}
// The info bits of a value's status that say values were dropped before
// it: InfoType DataValue (bit 10) and Overflow (bit 7).
inline constexpr OpcUa_StatusCode kOverflowInfoBits = 0x0480;
// BadWaitingForInitialData: what a value without data, which the server
// holds as an empty good one (a channel not read yet), is sent with when
// its qualifier says nothing worse (ConvertValueStatus).
inline constexpr OpcUa_StatusCode kBadWaitingForInitialData =
    OpcUa_BadWaitingForInitialData;

// The items held by one subscription, session or endpoint; a place taken
// here is also taken in the parent's count. Any thread.
class MonitoredItemBudget {
 public:
  // Where else a place is taken (a principal's share in the endpoint's
  // pools): asked after this budget's own limit, before its parent's.
  class Gate {
   public:
    virtual ~Gate() = default;
    virtual bool Take(size_t count) = 0;
    virtual void Give(size_t count) = 0;
  };

  explicit MonitoredItemBudget(
      size_t limit = kMaxMonitoredItemsPerSession,
      std::shared_ptr<MonitoredItemBudget> parent = nullptr,
      std::shared_ptr<Gate> gate = nullptr)
      : limit_(limit), parent_(std::move(parent)), gate_(std::move(gate)) {}

  // Takes `count` places here, at the gate and in every parent; false (and
  // nothing taken) when one of them has not that many free.
  bool TryReserve(size_t count = 1) {
    size_t used = used_.load();
    do {
      if (used + count > limit_.load()) return false;
    } while (!used_.compare_exchange_weak(used, used + count));
    if (gate_ && !gate_->Take(count)) {
      used_.fetch_sub(count);
      return false;
    }
    if (parent_ && !parent_->TryReserve(count)) {
      if (gate_) gate_->Give(count);
      used_.fetch_sub(count);
      return false;
    }
    return true;
  }
  void Release(size_t count) {
    if (count == 0) return;
    used_.fetch_sub(count);
    if (gate_) gate_->Give(count);
    if (parent_) parent_->Release(count);
  }
  size_t used() const { return used_.load(); }
  size_t limit() const { return limit_.load(); }
  void set_limit_for_testing(size_t limit) { limit_ = limit; }

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
  const std::shared_ptr<MonitoredItemBudget> parent_;
  const std::shared_ptr<Gate> gate_;
};

// Asks for the heap's free pages to go back to the system a little later
// (base::NoteMemoryReleased): after a large deletion the freed item memory
// would otherwise stay in the process. Any thread; never waits.
void ScheduleMemoryTrim();

inline constexpr OpcUa_StatusCode kBadTooManyMonitoredItems = 0x80DB0000;
inline constexpr OpcUa_StatusCode kBadMonitoredItemIdInvalid = 0x80420000;
inline constexpr OpcUa_StatusCode kBadNoSubscription = 0x80790000;

// A data-change notification holding one value, and an event notification
// list holding one event, each as the extension object a subscription
// queues. Throw StatusCodeException (BadOutOfMemory).
Owned<OpcUa_ExtensionObject> MakeDataChangeNotification(uint32_t client_handle,
                                                        DataValue&& value);
Owned<OpcUa_ExtensionObject> MakeEventNotification(
    uint32_t client_handle, Vector<OpcUa_Variant>&& fields);

namespace detail {

struct ValueSource;
class SampleCursor;

// A server item as an OPC UA one. Data items are sampled: the io thread
// only stores each change, `Sample` converts them on the stack thread.
// Events are pushed, converted on the io thread. A value or event that
// cannot be converted or queued is dropped with a warning. Releasing the
// adapter releases the server item, which ends its subscription.
class MonitoredItemAdapter final : public MonitoredItem {
 public:
  explicit MonitoredItemAdapter(
      std::shared_ptr<scada::MonitoredItem> item,
      const base::TickClock* clock = base::DefaultTickClock());
  ~MonitoredItemAdapter() override;

  MonitoredItemAdapter(const MonitoredItemAdapter&) = delete;
  MonitoredItemAdapter& operator=(const MonitoredItemAdapter&) = delete;

  void SubscribeDataChange(DataChangeHandler handler) override;
  // Each event becomes an empty list of fields: event fields are not
  // selected.
  void SubscribeEvents(EventHandler handler) override;
  bool sampled() const override { return true; }
  void SetSampling(uint32_t interval_ms, uint32_t queue_size) override;
  void SetFilter(const DataChangeFilter& filter) override;
  bool Sample(int64_t now_ms, uint64_t& dropped) override;
  int64_t sample_due_ms() const override;

 private:
  std::shared_ptr<scada::MonitoredItem> item_;
  // The item's values; shared with the io thread's handler, which may
  // still run while the adapter goes.
  std::shared_ptr<ValueSource> source_;
  std::unique_ptr<SampleCursor> cursor_;
  DataChangeHandler handler_;
};

// The server items behind value items, one per node and attribute for the
// whole endpoint: a thousand clients' items on one signal cost the io thread
// one stored value per change, and the node's observer list one entry,
// however many OPC UA items share it. A source keeps its newest changes, as
// many as the largest queue of its items; each OPC UA item it gives is
// sampled and keeps only the version of the value it sent last. Changes are
// stamped with `clock`. Any thread.
class ValueSourceCache {
 public:
  // Asked on the io thread about a source's node when its server item
  // delivers its first plain Bad (a Bad status without a value: the service
  // could make no item of the node there); calls `store` once with the
  // value the source keeps instead (any thread).
  using CheckBad = std::function<void(
      const scada::NodeId& node_id, const scada::DataValue& value,
      std::function<void(const scada::DataValue&)> store)>;

  explicit ValueSourceCache(
      const base::TickClock* clock = base::DefaultTickClock(),
      CheckBad check_bad = {});
  ~ValueSourceCache();

  ValueSourceCache(const ValueSourceCache&) = delete;
  ValueSourceCache& operator=(const ValueSourceCache&) = delete;

  // An item of the live source of `node_id` and `attribute_id`; one is made
  // with `create` (a server item, not yet subscribed) when there is none.
  // Null when `create` gives null.
  std::shared_ptr<MonitoredItem> CreateItem(
      const scada::NodeId& node_id, uint32_t attribute_id,
      const std::function<std::shared_ptr<scada::MonitoredItem>()>& create);

  // What the changes are stamped with.
  const base::TickClock* clock() const { return clock_; }
  size_t source_count_for_testing();

 private:
  const base::TickClock* const clock_;
  const std::shared_ptr<const CheckBad> check_bad_;
  std::mutex mutex_;
  std::map<std::pair<scada::NodeId, uint32_t>, std::weak_ptr<ValueSource>>
      sources_;
  // Gone sources are swept from the map when it reaches this size.
  size_t sweep_at_ = 1024;
};

}  // namespace detail

}  // namespace opcua::server

#endif  // SERVER_OPCUA_OPCUA_MONITORED_ITEM_H_
