#include "server/opcua/opcua_monitored_item.h"

#include <algorithm>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/memory/memory_trim.h"
#include "core/address_space/variable_handle.h"
#include "core/data_value.h"
#include "core/event.h"
#include "server/opcua/opcua_timer.h"

namespace opcua::server {

namespace {

// The body of a new extension object of `type`, owned by `extension`.
template <class T>
T& CreateNotificationBody(const OpcUa_EncodeableType& type,
                          Owned<OpcUa_ExtensionObject>& extension) {
  void* body = nullptr;
  Check(OpcUa_EncodeableObject_CreateExtension(&type, &extension.get(), &body));
  return *static_cast<T*>(body);
}

template <class T>
void MoveNotificationValue(T& source, T& target) {
  StackTraits<T>::Clear(&target);
  std::memcpy(static_cast<void*>(&target), &source, sizeof(T));
  StackTraits<T>::Initialize(&source);
}

void LogDroppedNotification(const char* what) {
  try {
    throw;
  } catch (const std::exception& e) {
    LOG(WARNING) << "OPC UA monitored item: " << what
                 << " dropped: " << e.what();
  } catch (...) {
    LOG(WARNING) << "OPC UA monitored item: " << what << " dropped";
  }
}

// A value that cannot be converted or queued is lost, never the process.
void SendConverted(const MonitoredItem::DataChangeHandler& handler,
                   const scada::DataValue& value, bool overflow) {
  try {
    DataValue converted;
    Convert(value, converted.get());
    converted->StatusCode = ConvertValueStatus(value);
    if (overflow) converted->StatusCode |= kOverflowInfoBits;
    handler(std::move(converted));
  } catch (...) {
    LogDroppedNotification("value");
  }
}

int64_t NowMs(const base::TickClock* clock) {
  return (clock->NowTicks() - base::TimeTicks()).InMilliseconds();
}

}  // namespace

OpcUa_StatusCode ParseDataChangeFilter(const OpcUa_ExtensionObject& filter,
                                       DataChangeFilter& result) {
  result = {};
  if (filter.Encoding == OpcUa_ExtensionObjectEncoding_None) return OpcUa_Good;
  if (filter.Encoding != OpcUa_ExtensionObjectEncoding_EncodeableObject ||
      !filter.Body.EncodeableObject.Object)
    return kBadMonitoredItemFilterUnsupported;
  if (filter.Body.EncodeableObject.Type !=
      &OpcUa_DataChangeFilter_EncodeableType)
    return kBadFilterNotAllowed;
  const auto& asked = *static_cast<const OpcUa_DataChangeFilter*>(
      filter.Body.EncodeableObject.Object);
  if (asked.Trigger < 0 || asked.Trigger > 2)
    return kBadMonitoredItemFilterInvalid;
  result.trigger = static_cast<DataChangeFilter::Trigger>(asked.Trigger);
  switch (asked.DeadbandType) {
    case 0:  // none
      return OpcUa_Good;
    case 1:  // absolute
      // NaN fails the comparison too.
      if (!(asked.DeadbandValue >= 0) || std::isinf(asked.DeadbandValue))
        return kBadDeadbandFilterInvalid;
      result.deadband = asked.DeadbandValue;
      return OpcUa_Good;
    case 2:  // percent of the node's EURange
      return kBadMonitoredItemFilterUnsupported;
    default:
      return kBadDeadbandFilterInvalid;
  }
}

namespace {

// Whether `note` is what `OpcUa_EncodeableObject_CreateExtension` makes of
// a body: its type's encoding id and the body, nothing else to keep.
bool IsPlainExtension(const OpcUa_ExtensionObject& note) {
  if (note.Encoding != OpcUa_ExtensionObjectEncoding_EncodeableObject ||
      !note.Body.EncodeableObject.Object || !note.Body.EncodeableObject.Type)
    return false;
  Owned<OpcUa_ExtensionObject> plain;
  const OpcUa_ExpandedNodeId& id = note.TypeId;
  const OpcUa_ExpandedNodeId& fresh = plain->TypeId;
  return id.NodeId.IdentifierType == fresh.NodeId.IdentifierType &&
         id.NodeId.NamespaceIndex == fresh.NodeId.NamespaceIndex &&
         id.NodeId.Identifier.Numeric ==
             note.Body.EncodeableObject.Type->BinaryEncodingTypeId &&
         !id.NamespaceUri.Data && id.ServerIndex == fresh.ServerIndex;
}

ItemValues::Kept Keep(ItemValues::Entry&& entry) {
  OpcUa_ExtensionObject& note = entry.note.get();
  if (IsPlainExtension(note)) {
    ItemValues::Kept kept{note.Body.EncodeableObject.Object,
                          note.Body.EncodeableObject.Type, entry.slot};
    // The body is kept; what is left of the note holds nothing.
    note.Body.EncodeableObject.Object = nullptr;
    return kept;
  }
  return {new Owned<OpcUa_ExtensionObject>(std::move(entry.note)), nullptr,
          entry.slot};
}

ItemValues::Entry Release(ItemValues::Kept& kept) {
  ItemValues::Entry entry;
  entry.slot = kept.slot;
  if (kept.type) {
    OpcUa_ExtensionObject& note = entry.note.get();
    note.TypeId.NodeId.Identifier.Numeric = kept.type->BinaryEncodingTypeId;
    note.Encoding = OpcUa_ExtensionObjectEncoding_EncodeableObject;
    note.Body.EncodeableObject.Object = kept.body;
    note.Body.EncodeableObject.Type = kept.type;
  } else if (kept.body) {
    auto* owned = static_cast<Owned<OpcUa_ExtensionObject>*>(kept.body);
    entry.note = std::move(*owned);
    delete owned;
  }
  kept = {};
  return entry;
}

}  // namespace

ItemValues& ItemValues::operator=(ItemValues&& other) noexcept {
  if (this != &other) {
    clear();
    first_ = std::exchange(other.first_, {});
    slots_ = std::move(other.slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    head_ = std::exchange(other.head_, 0);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void ItemValues::push_back(Entry&& entry, uint32_t size_hint) {
  if (count_ == capacity()) {
    // Up to the size asked by doubling; past it (values a late tick keeps
    // beside the others) by an eighth at a time: a ring of a hundred values
    // that grew by one each time would move them all, and ask the heap for
    // a large block, on every sample.
    const uint32_t current = this->capacity();
    const uint32_t capacity =
        current < size_hint ? std::min(std::max(current * 2, 2u), size_hint)
                            : current + std::max(current / 8, 1u);
    auto slots = std::make_unique<Kept[]>(capacity);
    Kept* old = data();
    for (uint32_t i = 0; i < count_; ++i)
      slots[i] = std::exchange(old[(head_ + i) % this->capacity()], {});
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
  }
  data()[Wrap(head_ + count_)] = Keep(std::move(entry));
  ++count_;
}

ItemValues::Entry ItemValues::pop_front() {
  Entry entry = Release(data()[head_]);
  head_ = Wrap(head_ + 1);
  --count_;
  // An item of a queue of one had two values a moment (two samples of one
  // publishing interval): it goes back to its place of one.
  if (count_ == 0 && slots_ && capacity_ <= 2) {
    slots_.reset();
    capacity_ = 0;
    head_ = 0;
  }
  return entry;
}

ItemValues::Entry ItemValues::replace_back(Entry&& entry) {
  Kept& back = data()[Wrap(head_ + count_ - 1)];
  Entry old = Release(back);
  back = Keep(std::move(entry));
  return old;
}

void ItemValues::clear() {
  while (count_) pop_front();
  head_ = 0;
}

void ScheduleMemoryTrim() {
  // Called for large deletions only.
  base::NoteMemoryReleased(base::kMemoryTrimThreshold);
}

Owned<OpcUa_ExtensionObject> MakeDataChangeNotification(uint32_t client_handle,
                                                        DataValue&& value) {
  Vector<OpcUa_MonitoredItemNotification> items(1);
  items[0].ClientHandle = client_handle;
  Owned<OpcUa_ExtensionObject> notification;
  auto& change = CreateNotificationBody<OpcUa_DataChangeNotification>(
      OpcUa_DataChangeNotification_EncodeableType, notification);
  // Nothing below allocates: the value moves in only once nothing can fail.
  MoveNotificationValue(value.get(), items[0].Value);
  items.release(&change.NoOfMonitoredItems, &change.MonitoredItems);
  return notification;
}

Owned<OpcUa_ExtensionObject> MakeEventNotification(
    uint32_t client_handle, Vector<OpcUa_Variant>&& fields) {
  Vector<OpcUa_EventFieldList> events(1);
  events[0].ClientHandle = client_handle;
  Owned<OpcUa_ExtensionObject> notification;
  auto& list = CreateNotificationBody<OpcUa_EventNotificationList>(
      OpcUa_EventNotificationList_EncodeableType, notification);
  fields.release(&events[0].NoOfEventFields, &events[0].EventFields);
  events.release(&list.NoOfEvents, &list.Events);
  return notification;
}

namespace detail {

// One server item's changes: the io thread's handler stores each with the
// time it came and counts its version; the OPC UA items take them when they
// sample. Versions are consecutive: the newest change kept has `version`,
// the older ones the versions just below.
struct ValueSource {
  struct Change {
    int64_t arrival_ms = 0;
    // The updates before this one that changed the status, and the value
    // or the status, from the update before them: when updates are
    // dropped between two samples, what the dropped ones changed tells
    // whether a change was lost or only repeats of a value.
    uint32_t status_changes_before = 0;
    uint32_t value_changes_before = 0;
    scada::DataValue value;
  };

  explicit ValueSource(const base::TickClock* clock) : clock(clock) {}

  // On the io thread, once per change.
  void Store(const scada::DataValue& value) {
    const int64_t now = NowMs(clock);
    std::lock_guard<std::mutex> lock(mutex);
    const Change change{now, status_changes, value_changes, value};
    if (count == 0) {
      // The first update changes everything.
      ++status_changes;
      ++value_changes;
    } else {
      const scada::DataValue& last = at(count - 1).value;
      const bool status = last.qualifier != value.qualifier ||
                          last.status_code != value.status_code;
      status_changes += status;
      value_changes += status || !(last.value == value.value);
    }
    if (count < ring.size()) {
      ring[Wrap(head + count)] = change;
      ++count;
    } else if (ring.size() < capacity) {
      // Grows in order, by doubling up to the capacity and no further: a
      // source costs the changes it keeps, and one that changed once since
      // its items came (most of a plant's) holds one.
      std::rotate(ring.begin(), ring.begin() + head, ring.end());
      head = 0;
      if (ring.capacity() == ring.size())
        ring.reserve(std::min<size_t>(capacity,
                                      std::max<size_t>(1, 2 * ring.size())));
      ring.push_back(change);
      ++count;
    } else {
      ring[head] = change;
      head = static_cast<uint32_t>(Wrap(head + 1));
    }
    version.store(version.load(std::memory_order_relaxed) + 1,
                  std::memory_order_release);
  }
  // The `i`th oldest change kept. Under the mutex.
  const Change& at(size_t i) const { return ring[Wrap(head + i)]; }
  // The place in the ring of an index below twice its size: a compare,
  // where a division costs more than the rest of a sample's look at it.
  size_t Wrap(size_t index) const {
    return index < ring.size() ? index : index - ring.size();
  }
  size_t size() const { return count; }
  // An item with `queue_size` samples it: the source keeps that many
  // changes and two more, so that a tick that comes late finds the
  // changes of the intervals it missed.
  void Reserve(uint32_t queue_size) {
    std::lock_guard<std::mutex> lock(mutex);
    capacity = std::max(capacity, queue_size + 2);
  }

  const base::TickClock* const clock;
  std::mutex mutex;
  std::vector<Change> ring;
  uint32_t head = 0;
  uint32_t count = 0;
  uint32_t capacity = 3;
  // The updates so far that changed the status, and the value or the
  // status (counted modulo 2^32).
  uint32_t status_changes = 0;
  uint32_t value_changes = 0;
  // On the io thread: whether a plain Bad of the server item was checked
  // (`ValueSourceCache::CheckBad`); the source keeps nothing after it.
  bool bad_checked = false;
  std::atomic<uint64_t> version{0};
  std::shared_ptr<scada::MonitoredItem> item;
};

// What one OPC UA item took from its source: the version it sent last and
// when its last sample was.
//
// The item samples its source at its interval, on the times the changes
// came rather than on the ticks: a change that came at least an interval
// after the last sample is a sample of its own, and changes that came
// sooner are the next sample, an interval after the last (the newest
// queue-size of them kept). So a source no faster than the interval has
// each change go out at the first tick after it came, whatever the phase
// of the two and however late a tick runs; a quarter of the interval (at
// most half a tick) of slack absorbs the jitter of the source.
//
// A sample is one value, the newest of its interval, whatever the queue
// size: a queue holds the samples of successive intervals (those of one
// publishing interval, when sized for it), never every change within one.
// It is reported only when the filter finds it changed from the last one
// reported.
class SampleCursor {
 public:
  void Configure(uint32_t interval_ms, uint32_t queue_size) {
    interval_ms_ = interval_ms;
    queue_size_ = std::max<uint32_t>(queue_size, 1);
  }
  void SetFilter(const DataChangeFilter& filter) {
    trigger_ = filter.trigger;
    deadband_ = filter.deadband;
    // The newest value, held back by the old filter, may be a change under
    // this one: the next sample looks at it again, or the client would keep
    // a stale value until the source moves.
    recheck_ = reported_;
  }
  // Before it, `Sample` hands nothing: the item's interval (less the
  // slack) has not passed since its last sample.
  int64_t due_ms() const {
    return sampled_ ? last_sample_ms_ + interval_ms_ - slack_ms()
                    : std::numeric_limits<int64_t>::min();
  }
  // The item starts from the source's current value, if it has one.
  void StartFrom(ValueSource& source) {
    std::lock_guard<std::mutex> lock(source.mutex);
    const uint64_t version = source.version.load(std::memory_order_relaxed);
    sent_version_ = version ? version - 1 : 0;
    RememberConsumed(source, source.count ? source.count - 1 : 0);
  }

  bool Sample(ValueSource& source, int64_t now_ms,
              const MonitoredItem::DataChangeHandler& handler,
              uint64_t& dropped) {
    // The item's own interval first: an item not due costs the tick no
    // look at its source, which lies elsewhere in memory.
    const int64_t interval = interval_ms_;
    const int64_t slack = slack_ms();
    if (sampled_ && now_ms + slack < last_sample_ms_ + interval)
      return false;
    if (source.version.load(std::memory_order_acquire) == sent_version_ &&
        !recheck_)
      return false;
    // (value, whether values were dropped just before it). A sample is one
    // value an interval: mostly one, a few after a late tick, so they fit
    // in place and ask the heap for nothing.
    boost::container::small_vector<std::pair<scada::DataValue, bool>, 2> values;
    uint64_t lost = 0;
    {
      std::lock_guard<std::mutex> lock(source.mutex);
      const uint64_t latest = source.version.load(std::memory_order_relaxed);
      const uint64_t fresh = latest - sent_version_;
      // Fresh changes are weighed under the new filter anyway, the newest
      // among them.
      if (recheck_ && fresh == 0 && source.count != 0) {
        const scada::DataValue& newest = source.at(source.count - 1).value;
        if (Changed(newest)) {
          Remember(newest);
          values.emplace_back(newest, overflow_pending_);
          overflow_pending_ = false;
        }
      }
      recheck_ = false;
      const size_t pending =
          static_cast<size_t>(std::min<uint64_t>(fresh, source.count));
      const bool queued = queue_size_ > 1;
      size_t group_begin = source.count - pending;
      // Changes the source could not keep until now: a loss to a queue
      // (not to one that holds only the newest) only when a sampling time
      // passed among them, whose sample was one of them; the changes within
      // one interval are not samples, and updates that only repeated the
      // value (as the trigger sees it) are no loss.
      uint64_t lost_before = 0;
      if (queued && sampled_ && fresh > pending && pending != 0) {
        const int64_t first_kept = source.at(group_begin).arrival_ms;
        if (first_kept + slack >= last_sample_ms_ + interval) {
          const uint64_t samples = static_cast<uint64_t>(
              (first_kept + slack - last_sample_ms_) / interval);
          lost_before = std::min(
              samples, DroppedChanges(source, group_begin, fresh - pending));
        }
      }
      // One sample of the changes [group_begin, end): the newest of them,
      // whatever the queue size; a queue holds the samples of successive
      // intervals, never the changes within one.
      auto take = [&](size_t end) {
        const scada::DataValue& value = source.at(end - 1).value;
        if (Changed(value)) {
          Remember(value);
          values.emplace_back(value, lost_before != 0 || overflow_pending_);
          lost += lost_before;
          lost_before = 0;
          overflow_pending_ = false;
        }
        group_begin = end;
      };
      for (size_t i = group_begin; i < source.count; ++i) {
        const int64_t arrival = source.at(i).arrival_ms;
        if (sampled_ && arrival + slack < last_sample_ms_ + interval)
          continue;
        if (sampled_ && group_begin < i) {
          // The changes before this one came too soon after the last
          // sample: they are the sample an interval after it.
          last_sample_ms_ =
              std::max(last_sample_ms_ + interval, source.at(i - 1).arrival_ms);
          take(i);
          if (arrival + slack < last_sample_ms_ + interval) continue;
        }
        take(i + 1);
        sampled_ = true;
        last_sample_ms_ = arrival;
      }
      // The rest came too soon after the last sample: they go once its
      // interval has passed.
      if (group_begin < source.count &&
          now_ms + slack >= last_sample_ms_ + interval) {
        last_sample_ms_ = std::max(last_sample_ms_ + interval,
                                   source.at(source.count - 1).arrival_ms);
        take(source.count);
      }
      // Values lost while nothing went out: the next one says so.
      if (lost_before) overflow_pending_ = true;
      lost += lost_before;
      sent_version_ = latest - (source.count - group_begin);
      RememberConsumed(source, group_begin);
    }
    dropped += lost;
    for (const auto& [value, overflow] : values)
      SendConverted(handler, value, overflow);
    return !values.empty();
  }

 private:
  // Of the `dropped` updates before the change at `first` (in the ring)
  // that the source no longer holds, the values the client will not see
  // as the trigger looks at them: the changes among them, less the last
  // when the update at `first` does not change again (the client sees the
  // value that change led to).
  uint64_t DroppedChanges(const ValueSource& source, size_t first,
                          uint64_t dropped) const {
    using Counter = uint32_t ValueSource::Change::*;
    Counter counter = nullptr;
    uint32_t total = 0, sent = 0;
    switch (trigger_) {
      case DataChangeFilter::Trigger::kStatus:
        counter = &ValueSource::Change::status_changes_before;
        total = source.status_changes;
        sent = sent_status_changes_;
        break;
      case DataChangeFilter::Trigger::kStatusValue:
        counter = &ValueSource::Change::value_changes_before;
        total = source.value_changes;
        sent = sent_value_changes_;
        break;
      case DataChangeFilter::Trigger::kStatusValueTimestamp:
        return dropped;
    }
    const uint32_t before = source.at(first).*counter;
    const uint32_t changes = before - sent;
    if (changes == 0) return 0;
    const uint32_t after =
        first + 1 < source.count ? source.at(first + 1).*counter : total;
    const uint32_t unseen = after != before ? changes : changes - 1;
    return std::min<uint64_t>(dropped, unseen);
  }
  // The updates before the change at `next` (in the ring; the count: none
  // is left) are taken.
  void RememberConsumed(const ValueSource& source, size_t next) {
    if (next < source.count) {
      sent_status_changes_ = source.at(next).status_changes_before;
      sent_value_changes_ = source.at(next).value_changes_before;
    } else {
      sent_status_changes_ = source.status_changes;
      sent_value_changes_ = source.value_changes;
    }
  }

  // Whether `value` differs from the last one reported as the filter asks;
  // the first value always does.
  bool Changed(const scada::DataValue& value) const {
    if (!reported_) return true;
    if (ConvertValueStatus(value) != last_status_) return true;
    if (trigger_ == DataChangeFilter::Trigger::kStatus) return false;
    if (!WithinDeadband(value.value)) return true;
    return trigger_ == DataChangeFilter::Trigger::kStatusValueTimestamp &&
           value.source_time != last_source_time_;
  }
  bool WithinDeadband(const scada::Variant& value) const {
    if (deadband_ > 0) {
      double now = 0, last = 0;
      // Scalar numbers only: any other value reports each change.
      if (IsNumber(value) && IsNumber(last_value_) && value.Get(now) &&
          last_value_.Get(last))
        return std::abs(now - last) <= deadband_;
    }
    return value == last_value_;
  }
  static bool IsNumber(const scada::Variant& value) {
    return value.type() >= scada::Variant::INT8 &&
           value.type() <= scada::Variant::DOUBLE;
  }
  void Remember(const scada::DataValue& value) {
    reported_ = true;
    last_status_ = ConvertValueStatus(value);
    last_value_ = value.value;
    last_source_time_ = value.source_time;
  }

  // A quarter of the interval, at most half a tick: what absorbs the
  // jitter of the source.
  int64_t slack_ms() const {
    return std::min<int64_t>(interval_ms_ / 4, kSamplingTickMs / 2);
  }

  // Ordered so that a cursor, one per item, has no padding to speak of.
  uint64_t sent_version_ = 0;
  int64_t last_sample_ms_ = 0;
  double deadband_ = 0;
  // The last value reported, as the filter compares it.
  base::Time last_source_time_;
  scada::Variant last_value_;
  OpcUa_StatusCode last_status_ = OpcUa_Good;
  uint32_t interval_ms_ = 0;
  uint32_t queue_size_ = 1;
  // The source's counts of changes up to the last update taken.
  uint32_t sent_status_changes_ = 0;
  uint32_t sent_value_changes_ = 0;
  DataChangeFilter::Trigger trigger_ = DataChangeFilter::Trigger::kStatusValue;
  bool sampled_ = false;
  bool overflow_pending_ = false;
  bool reported_ = false;
  // The filter changed since the last sample.
  bool recheck_ = false;
};

MonitoredItemAdapter::MonitoredItemAdapter(
    std::shared_ptr<scada::MonitoredItem> item, const base::TickClock* clock)
    : item_(std::move(item)),
      source_(std::make_shared<ValueSource>(clock)),
      cursor_(std::make_unique<SampleCursor>()) {}

MonitoredItemAdapter::~MonitoredItemAdapter() = default;

void MonitoredItemAdapter::SetSampling(uint32_t interval_ms,
                                       uint32_t queue_size) {
  cursor_->Configure(interval_ms, queue_size);
  source_->Reserve(queue_size);
}

void MonitoredItemAdapter::SetFilter(const DataChangeFilter& filter) {
  cursor_->SetFilter(filter);
}

void MonitoredItemAdapter::SubscribeDataChange(DataChangeHandler handler) {
  {
    // The lock orders the handler before the first sample, which may come
    // from another thread than the start.
    std::lock_guard<std::mutex> lock(source_->mutex);
    handler_ = std::move(handler);
  }
  item_->set_data_change_handler(
      [source = source_](const scada::DataValue& value) {
        // On the io thread, once per change of the source: keep the value
        // only, the conversion waits for the sample.
        try {
          source->Store(value);
        } catch (...) {
          LogDroppedNotification("value");
        }
      });
  item_->Subscribe();
}

bool MonitoredItemAdapter::Sample(int64_t now_ms, uint64_t& dropped) {
  {
    std::lock_guard<std::mutex> lock(source_->mutex);
    if (!handler_) return false;
  }
  return cursor_->Sample(*source_, now_ms, handler_, dropped);
}

int64_t MonitoredItemAdapter::sample_due_ms() const {
  return cursor_->due_ms();
}

void MonitoredItemAdapter::SubscribeEvents(EventHandler handler) {
  item_->set_event_handler([handler = std::move(handler)](const scada::Status&,
                                                          const scada::Event&) {
    try {
      handler(Vector<OpcUa_Variant>());
    } catch (...) {
      LogDroppedNotification("event");
    }
  });
  item_->Subscribe();
}

namespace {

// An OPC UA item over a shared source.
class SourceItem final : public MonitoredItem {
 public:
  explicit SourceItem(std::shared_ptr<ValueSource> source)
      : source_(std::move(source)) {}

  void SubscribeDataChange(DataChangeHandler handler) override {
    handler_ = std::move(handler);
    cursor_.StartFrom(*source_);
    started_.store(true, std::memory_order_release);
  }
  void SubscribeEvents(EventHandler) override {}
  bool sampled() const override { return true; }
  void SetSampling(uint32_t interval_ms, uint32_t queue_size) override {
    cursor_.Configure(interval_ms, queue_size);
    source_->Reserve(queue_size);
  }
  void SetFilter(const DataChangeFilter& filter) override {
    cursor_.SetFilter(filter);
  }
  bool Sample(int64_t now_ms, uint64_t& dropped) override {
    if (!started_.load(std::memory_order_acquire)) return false;
    return cursor_.Sample(*source_, now_ms, handler_, dropped);
  }
  int64_t sample_due_ms() const override { return cursor_.due_ms(); }

 private:
  const std::shared_ptr<ValueSource> source_;
  DataChangeHandler handler_;
  SampleCursor cursor_;
  std::atomic<bool> started_{false};
};

}  // namespace

namespace {

// On the io thread, once per change of the source.
void StoreInto(const std::weak_ptr<ValueSource>& weak,
               const scada::DataValue& value) {
  auto source = weak.lock();
  if (!source) return;
  try {
    source->Store(value);
  } catch (...) {
    LogDroppedNotification("value");
  }
}

}  // namespace

ValueSourceCache::ValueSourceCache(const base::TickClock* clock,
                                   CheckBad check_bad)
    : clock_(clock),
      check_bad_(check_bad
                     ? std::make_shared<const CheckBad>(std::move(check_bad))
                     : nullptr) {}
ValueSourceCache::~ValueSourceCache() = default;

std::shared_ptr<MonitoredItem> ValueSourceCache::CreateItem(
    const scada::NodeId& node_id, uint32_t attribute_id,
    const std::function<std::shared_ptr<scada::MonitoredItem>()>& create) {
  const auto key = std::make_pair(node_id, attribute_id);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(key);
    if (it != sources_.end()) {
      if (auto source = it->second.lock())
        return std::make_shared<SourceItem>(std::move(source));
    }
  }
  // Made unlocked: the service may take a while.
  std::shared_ptr<scada::MonitoredItem> item = create();
  if (!item) return nullptr;
  auto source = std::make_shared<ValueSource>(clock_);
  source->item = item;
  std::shared_ptr<ValueSource> winner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = sources_[key];
    winner = slot.lock();
    if (!winner) {
      slot = source;
      winner = source;
    }
    if (sources_.size() >= sweep_at_) {
      std::erase_if(sources_,
                    [](const auto& entry) { return entry.second.expired(); });
      sweep_at_ = std::max<size_t>(1024, 2 * sources_.size());
    }
  }
  if (winner == source) {
    std::weak_ptr<ValueSource> weak = source;
    if (!check_bad_) {
      // On the io thread, once per change of the source.
      item->set_data_change_handler(
          [weak](const scada::DataValue& value) { StoreInto(weak, value); });
    } else {
      // The first plain Bad waits for the check, which stores what it finds
      // in its place; every other value is stored as it comes.
      item->set_data_change_handler(
          [weak, check = check_bad_, node_id](const scada::DataValue& value) {
            auto source = weak.lock();
            if (!source) return;
            if (!source->bad_checked &&
                value.status_code == scada::StatusCode::Bad &&
                value.value.is_null()) {
              source->bad_checked = true;
              (*check)(node_id, value, [weak](const scada::DataValue& value) {
                StoreInto(weak, value);
              });
              return;
            }
            StoreInto(weak, value);
          });
    }
    item->Subscribe();
  }
  // A source another thread made meanwhile wins; ours goes unsubscribed.
  return std::make_shared<SourceItem>(std::move(winner));
}

size_t ValueSourceCache::source_count_for_testing() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(sources_.begin(), sources_.end(), [](const auto& entry) {
    return !entry.second.expired();
  });
}

}  // namespace detail

}  // namespace opcua::server
