#include "server/items/aggregate_monitored_item.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "server/items/aggregate/aggregate_function.h"

using AggregateStrand =
    boost::asio::strand<boost::asio::io_context::executor_type>;

// Every member is used on the strand only, `abandoned_` and `inbox_` apart.
// Callbacks hold the core weakly and lock it on the strand, so the core is
// released there too.
class AggregateMonitoredItem::Core : public std::enable_shared_from_this<Core> {
 public:
  class LiveInbox;

  Core(const AggregateMonitoredItemServiceContext& context,
       const scada::ReadValueId& source, const scada::AggregateFilter& filter)
      : context_(context),
        source_(source),
        filter_(filter),
        strand_(boost::asio::make_strand(context.io_context_)) {}

  const AggregateStrand& strand() const { return strand_; }

  // Set by the item's destructor on any thread: from then on no queued
  // callback does anything.
  void Abandon() { abandoned_.store(true, std::memory_order_release); }
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

  void Start(scada::DataChangeHandler handler);

 private:
  bool StartInterval(base::Time time);
  void ReadHistory(std::vector<char> continuation_point);
  void OnHistoryRead(scada::Status status, std::vector<scada::DataValue> values,
                     std::vector<char> continuation_point);
  void DrainLive();
  void OnDataChange(const scada::DataValue& value);
  void ProcessBuffered();
  void Emit();
  void Fail(scada::StatusCode status_code);

  // What a live value touches comes first, together: a value reaches
  // every item of its source, and each cache line of an item it needs is
  // one more miss per item.
  std::atomic<bool> abandoned_{false};
  bool started_ = false;
  bool live_ = false;
  bool failed_ = false;
  // Live values older than this are ignored. It only rises.
  base::Time watermark_;
  scada::AggregateInterval interval_;
  scada::AggregateFunction function_;
  scada::DataChangeHandler handler_;
  // Made at the start; shared with the source's handler, which may outlive
  // the core.
  std::shared_ptr<LiveInbox> inbox_;
  // The values being drained; kept between drains so that a steady stream
  // allocates nothing.
  std::vector<scada::DataValue> draining_;
  scada::DataValue result_;

  const AggregateMonitoredItemServiceContext context_;
  const scada::ReadValueId source_;
  const scada::AggregateFilter filter_;
  std::shared_ptr<scada::MonitoredItem> source_item_;
  // The source time of the last history value, while there is one: the
  // buffered values after it are the ones history did not cover.
  std::optional<base::Time> last_history_time_;
  std::vector<scada::DataValue> buffer_;
  AggregateStrand strand_;
};

// The most drained values whose room an item keeps for the next drain.
constexpr size_t kAggregateKeptDrainCapacity = 16;

// Room for the two operations a drain posts: its own and, when the strand
// is idle, the strand's invoker. Recycled rather than taken from the heap,
// which the thousands of operations in flight after one source value push
// off its fast paths.
struct AggregateDrainSlots {
  static constexpr size_t kSlotSize = 128;
  static constexpr int kSlotCount = 2;

  void* Take(size_t size) {
    if (size <= kSlotSize) {
      for (int i = 0; i < kSlotCount; ++i) {
        if (!used[i]) {
          used[i] = true;
          return memory[i];
        }
      }
    }
    return ::operator new(size);
  }

  void Give(void* pointer) {
    for (int i = 0; i < kSlotCount; ++i) {
      if (pointer == memory[i]) {
        used[i] = false;
        return;
      }
    }
    ::operator delete(pointer);
  }

  bool in_use() const { return used[0] || used[1]; }

  alignas(std::max_align_t) unsigned char memory[kSlotCount][kSlotSize];
  bool used[kSlotCount] = {};
};

// Keeps slots whose inbox died while an operation still lives in them. That
// happens only when the io_context shuts down: the strands drop their queued
// drains (and with them the inboxes) before the scheduler drops the strands'
// invokers. Services are destroyed after every operation is gone.
class AggregateDrainSlotPark : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit AggregateDrainSlotPark(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void Park(std::unique_ptr<AggregateDrainSlots> slots) {
    std::lock_guard lock(mutex_);
    parked_.push_back(std::move(slots));
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::vector<std::unique_ptr<AggregateDrainSlots>> parked_;
};

// The allocator the drain's operations are made with.
template <typename T>
class AggregateDrainAllocator {
 public:
  using value_type = T;

  explicit AggregateDrainAllocator(AggregateDrainSlots* slots)
      : slots_(slots) {}
  template <typename U>
  AggregateDrainAllocator(const AggregateDrainAllocator<U>& other)
      : slots_(other.slots()) {}

  T* allocate(size_t n) { return static_cast<T*>(slots_->Take(n * sizeof(T))); }
  void deallocate(T* pointer, size_t) { slots_->Give(pointer); }

  AggregateDrainSlots* slots() const { return slots_; }

  template <typename U>
  bool operator==(const AggregateDrainAllocator<U>& other) const {
    return slots_ == other.slots();
  }
  template <typename U>
  bool operator!=(const AggregateDrainAllocator<U>& other) const {
    return slots_ != other.slots();
  }

 private:
  AggregateDrainSlots* slots_;
};

// Guards an inbox. Held for an append or a swap only, and contended only
// when a source publishes off the io thread: a spin costs one atomic
// exchange where a mutex costs two, on each side of every value.
class AggregateInboxLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// The live values of one item on their way from the source to the item's
// strand. The source appends to it on its own thread; a drain is posted to
// the strand only when none is pending, so a burst of values costs one hop,
// and the posted handler carries pointers rather than a value: one that
// holds a whole value makes each posted operation too large for the heap's
// fast paths, which then dominate the live path.
//
// The drain's operations live in `slots_`: the drain is made only after the
// previous one took the values (under `lock_`), by which time both of its
// operations were freed, as the strand frees an operation before it runs it.
class AggregateMonitoredItem::Core::LiveInbox {
 public:
  LiveInbox(std::weak_ptr<Core> core, const AggregateStrand& strand)
      : core_(std::move(core)),
        park_(
            boost::asio::use_service<AggregateDrainSlotPark>(strand.context())),
        // Never runs the drain in the caller's stack, even on the strand: a
        // handler may drop items while the source walks its subscribers.
        // Made once, as boost::asio::post would make it on every value.
        executor_(boost::asio::prefer(
            boost::asio::require(strand,
                                 boost::asio::execution::blocking.never),
            boost::asio::execution::allocator(
                AggregateDrainAllocator<void>(slots_.get())))) {}

  ~LiveInbox() {
    if (slots_->in_use()) park_.Park(std::move(slots_));
  }

  // `inbox` is the source handler's reference: copying it is cheaper than
  // a shared_from_this.
  static void Push(const std::shared_ptr<LiveInbox>& inbox,
                   const scada::DataValue& value) {
    {
      std::lock_guard lock(inbox->lock_);
      if (inbox->closed_) return;
      inbox->values_.push_back(value);
      if (inbox->drain_pending_) return;
      inbox->drain_pending_ = true;
    }
    // The inbox stays while the drain's operations live in its slots.
    boost::asio::execution::execute(inbox->executor_, [inbox] {
      if (auto core = inbox->core_.lock(); core && !core->abandoned())
        core->DrainLive();
      else
        inbox->Close();
    });
  }

  // The item is gone: a source that outlives it piles up nothing here.
  void Close() {
    std::lock_guard lock(lock_);
    closed_ = true;
    values_.clear();
    values_.shrink_to_fit();
  }

  // Moves the values received so far to `out` (empty, its capacity reused)
  // in their order of arrival. A value pushed after this posts a new drain.
  void TakeAll(std::vector<scada::DataValue>& out) {
    std::lock_guard lock(lock_);
    values_.swap(out);
    drain_pending_ = false;
  }

 private:
  const std::weak_ptr<Core> core_;
  AggregateDrainSlotPark& park_;
  std::unique_ptr<AggregateDrainSlots> slots_ =
      std::make_unique<AggregateDrainSlots>();
  const std::decay_t<decltype(boost::asio::prefer(
      boost::asio::require(std::declval<const AggregateStrand&>(),
                           boost::asio::execution::blocking.never),
      boost::asio::execution::allocator(
          std::declval<AggregateDrainAllocator<void>>())))>
      executor_;
  AggregateInboxLock lock_;
  std::vector<scada::DataValue> values_;
  bool drain_pending_ = false;
  bool closed_ = false;
};

void AggregateMonitoredItem::Core::Start(scada::DataChangeHandler handler) {
  // A second subscription changes nothing.
  if (started_) return;
  started_ = true;
  handler_ = std::move(handler);

  if (!StartInterval(base::Time::Now())) return;

  source_item_ = context_.monitored_item_service_.CreateMonitoredItem(
      source_, scada::MonitoringParameters{});
  if (!source_item_) {
    Fail(scada::StatusCode::Bad);
    return;
  }

  inbox_ = std::make_shared<LiveInbox>(weak_from_this(), strand_);
  source_item_->set_data_change_handler(
      [inbox = inbox_](const scada::DataValue& value) {
        LiveInbox::Push(inbox, value);
      });
  source_item_->Subscribe();

  ReadHistory({});
}

bool AggregateMonitoredItem::Core::StartInterval(base::Time time) {
  result_ = {};
  // Without a positive length there are no processing intervals to place a
  // time in.
  if (filter_.interval <= base::TimeDelta()) {
    Fail(scada::StatusCode::Bad);
    return false;
  }
  interval_ = GetAggregateInterval(time, filter_.start_time, filter_.interval);
  watermark_ = std::max(watermark_, interval_.first);
  function_ = CreateAggregateFunction(filter_.aggregate_type, interval_,
                                      /*forward=*/true);
  if (!function_) {
    Fail(scada::StatusCode::Bad);
    return false;
  }
  return true;
}

void AggregateMonitoredItem::Core::ReadHistory(
    std::vector<char> continuation_point) {
  scada::HistoryReadRawDetails details;
  details.node_id = source_.node_id;
  details.from = interval_.first;
  details.to = interval_.second;
  details.max_count = 0;
  details.continuation_point = std::move(continuation_point);

  // The completion may come on the history worker: it only carries the
  // weak reference over to the strand.
  context_.history_service_.HistoryReadRaw(
      details,
      [weak = weak_from_this(), strand = strand_](
          scada::Status&& status, std::vector<scada::DataValue>&& values,
          std::vector<char>&& continuation_point) {
        boost::asio::post(
            strand,
            [weak, status, values = std::move(values),
             continuation_point = std::move(continuation_point)]() mutable {
              if (auto core = weak.lock(); core && !core->abandoned()) {
                core->OnHistoryRead(status, std::move(values),
                                    std::move(continuation_point));
              }
            });
      });
}

void AggregateMonitoredItem::Core::OnHistoryRead(
    scada::Status status, std::vector<scada::DataValue> values,
    std::vector<char> continuation_point) {
  if (live_) return;

  if (status.bad()) {
    Fail(scada::StatusCode::Bad);
    return;
  }

  if (!values.empty()) {
    result_ = function_(values);
    last_history_time_ = values.back().source_time;
    watermark_ = std::max(watermark_, values.back().source_time);
  }

  if (!continuation_point.empty()) {
    Emit();
    if (failed_) return;
    ReadHistory(std::move(continuation_point));
    return;
  }

  live_ = true;
  ProcessBuffered();
  if (failed_) return;
  Emit();
}

void AggregateMonitoredItem::Core::DrainLive() {
  inbox_->TakeAll(draining_);
  for (const scada::DataValue& value : draining_) {
    // The handler may have dropped the item while it took a value.
    if (abandoned()) break;
    OnDataChange(value);
  }
  draining_.clear();
  // A burst leaves no large buffer behind in each of many items.
  if (draining_.capacity() > kAggregateKeptDrainCapacity)
    draining_.shrink_to_fit();
}

void AggregateMonitoredItem::Core::OnDataChange(const scada::DataValue& value) {
  if (failed_) return;

  if (scada::IsBad(value.status_code)) {
    Fail(value.status_code);
    return;
  }

  if (value.source_time < watermark_) return;
  // The history read counted every value up to its last one. A value the
  // source delivers after the read answered may be one of those: the
  // recorder can store a value before it reaches this item.
  if (last_history_time_ && value.source_time <= *last_history_time_) return;
  watermark_ = value.source_time;

  if (!live_) {
    if (buffer_.size() >= AggregateMonitoredItem::kMaxBufferedValues) {
      Fail(scada::StatusCode::Bad);
      return;
    }
    buffer_.push_back(value);
    return;
  }

  if (value.source_time >= interval_.second &&
      !StartInterval(value.source_time)) {
    return;
  }

  auto answer = function_(std::span<const scada::DataValue>(&value, 1));
  if (!(answer == result_)) {
    result_ = std::move(answer);
    Emit();
  }
}

void AggregateMonitoredItem::Core::ProcessBuffered() {
  // Taken out first: a failure below clears the buffer.
  std::vector<scada::DataValue> buffered;
  buffered.swap(buffer_);

  // The buffer is sorted: a value older than the watermark is never
  // buffered and the watermark rises to each buffered value.
  auto by_time = [](const scada::DataValue& value, base::Time time) {
    return value.source_time < time;
  };
  auto time_before = [](base::Time time, const scada::DataValue& value) {
    return time < value.source_time;
  };

  auto it = buffered.begin();
  if (last_history_time_) {
    // History covered everything up to its last value.
    it = std::upper_bound(buffered.begin(), buffered.end(), *last_history_time_,
                          time_before);
  }

  while (it != buffered.end()) {
    if (it->source_time >= interval_.second) {
      Emit();
      if (failed_ || !StartInterval(it->source_time)) return;
    }
    auto stop = std::lower_bound(it, buffered.end(), interval_.second, by_time);
    // An interval that saturates at the end of time ends at its value;
    // take the value anyway so that the replay moves on.
    if (stop == it) ++stop;
    result_ = function_(std::span<const scada::DataValue>(&*it, stop - it));
    it = stop;
  }
}

void AggregateMonitoredItem::Core::Emit() {
  if (IsEmptyAggregateResult(result_)) return;
  // Handed over in place: the handler cannot reach this core before it
  // returns, as every way into the core is posted to the strand.
  if (handler_) handler_(result_);
  result_ = {};
}

void AggregateMonitoredItem::Core::Fail(scada::StatusCode status_code) {
  result_ = {};
  live_ = true;
  failed_ = true;
  // Nothing more comes from the source once it is released.
  source_item_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (handler_) handler_(scada::DataValue(status_code));
}

AggregateMonitoredItem::AggregateMonitoredItem(
    const AggregateMonitoredItemServiceContext& context,
    const scada::ReadValueId& source, const scada::AggregateFilter& filter)
    : core_(std::make_shared<Core>(context, source, filter)) {}

AggregateMonitoredItem::~AggregateMonitoredItem() {
  core_->Abandon();
  // The core with its source item goes on its strand, never on the thread
  // that drops the item.
  AggregateStrand strand = core_->strand();
  boost::asio::post(strand,
                    [core = std::move(core_)]() mutable { core.reset(); });
}

void AggregateMonitoredItem::Subscribe() {
  boost::asio::post(core_->strand(), [weak = std::weak_ptr<Core>(core_),
                                      handler = data_change_handler()] {
    if (auto core = weak.lock(); core && !core->abandoned())
      core->Start(handler);
  });
}

AggregateMonitoredItemService::AggregateMonitoredItemService(
    const AggregateMonitoredItemServiceContext& context)
    : AggregateMonitoredItemServiceContext(context) {}

std::shared_ptr<scada::MonitoredItem>
AggregateMonitoredItemService::CreateMonitoredItem(
    const scada::ReadValueId& value_id,
    const scada::MonitoringParameters& params) {
  const auto* filter = std::get_if<scada::AggregateFilter>(&params);
  if (!filter || value_id.attribute_id != scada::AttributeId::VALUE)
    return nullptr;
  return std::make_shared<AggregateMonitoredItem>(
      static_cast<const AggregateMonitoredItemServiceContext&>(*this), value_id,
      *filter);
}
