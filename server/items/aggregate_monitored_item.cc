#include "server/items/aggregate_monitored_item.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "server/items/aggregate/aggregate_function.h"

using AggregateStrand =
    boost::asio::strand<boost::asio::io_context::executor_type>;

// Every member is used on the strand only, `abandoned_` apart. Callbacks
// hold the core weakly and lock it on the strand, so the core is released
// there too.
class AggregateMonitoredItem::Core : public std::enable_shared_from_this<Core> {
 public:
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
  void OnDataChange(const scada::DataValue& value);
  void ProcessBuffered();
  void Emit();
  void Fail(scada::StatusCode status_code);

  const AggregateMonitoredItemServiceContext context_;
  const scada::ReadValueId source_;
  const scada::AggregateFilter filter_;
  scada::DataChangeHandler handler_;
  std::shared_ptr<scada::MonitoredItem> source_item_;
  scada::AggregateFunction function_;
  scada::AggregateInterval interval_;
  // Live values older than this are ignored. It only rises.
  base::Time watermark_;
  // The source time of the last history value, while there is one: the
  // buffered values after it are the ones history did not cover.
  std::optional<base::Time> last_history_time_;
  std::vector<scada::DataValue> buffer_;
  scada::DataValue result_;
  bool started_ = false;
  bool live_ = false;
  bool failed_ = false;
  AggregateStrand strand_;
  std::atomic<bool> abandoned_{false};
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

  source_item_->set_data_change_handler(
      [weak = weak_from_this(),
       strand = strand_](const scada::DataValue& value) {
        boost::asio::post(strand, [weak, value] {
          if (auto core = weak.lock(); core && !core->abandoned())
            core->OnDataChange(value);
        });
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

void AggregateMonitoredItem::Core::OnDataChange(const scada::DataValue& value) {
  if (failed_) return;

  if (scada::IsBad(value.status_code)) {
    Fail(value.status_code);
    return;
  }

  if (value.source_time < watermark_) return;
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
  auto value = std::move(result_);
  result_ = {};
  if (handler_) handler_(value);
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
