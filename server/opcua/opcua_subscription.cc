#include "server/opcua/opcua_subscription.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/logging.h"

namespace opcua::server {

namespace {

constexpr double kSubscriptionLongestPeriodMs = 4294967295.0;

uint32_t SubscriptionSaturatingIncrement(uint32_t value) {
  return value == std::numeric_limits<uint32_t>::max() ? value : value + 1;
}

}  // namespace

template <class TimerType>
BasicSubscription<TimerType>::BasicSubscription(SubscriptionParams params)
    : params_(std::move(params)) {
  double interval = params_.publishing_interval;
  if (std::isnan(interval))
    interval = kMinimumTimedInterval;
  else if (interval > kSubscriptionLongestPeriodMs)
    interval = kSubscriptionLongestPeriodMs;
  revised_interval_ = interval;
}

template <class TimerType>
BasicSubscription<TimerType>::~BasicSubscription() = default;

template <class TimerType>
void BasicSubscription<TimerType>::Start() {
  if (kMinimumTimedInterval > revised_interval_) return;
  const uint32_t period = static_cast<uint32_t>(revised_interval_);
  std::weak_ptr<BasicSubscription> weak = this->weak_from_this();
  TimerType timer = TimerType::Make(period, [weak] {
    if (auto subscription = weak.lock()) subscription->OnTimer();
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      timer_period_ = period;
      std::swap(timer_, timer);
    }
  }
  // A subscription closed meanwhile drops its timer here, unlocked.
}

template <class TimerType>
bool BasicSubscription<TimerType>::Close() {
  TimerType timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    timer = std::move(timer_);
  }
  // The timer goes after the mutex is released: its tick takes it.
  return true;
}

template <class TimerType>
bool BasicSubscription<TimerType>::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

template <class TimerType>
void BasicSubscription<TimerType>::OnTimer() {
  TimerType timer;
  bool expired = false;
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    lifetime_counter_ = SubscriptionSaturatingIncrement(lifetime_counter_);
    if (lifetime_counter_ > params_.lifetime_count) {
      closed_ = true;
      timer = std::move(timer_);
      expired = true;
    } else if (params_.publishing_enabled && !queue_.empty()) {
      notify = true;
    } else {
      keep_alive_counter_ =
          SubscriptionSaturatingIncrement(keep_alive_counter_);
    }
  }
  if (expired) {
    // Dropping the timer from its own tick is safe; it happens unlocked.
    timer.reset();
    if (params_.expire) params_.expire();
  } else if (notify && params_.notify) {
    params_.notify();
  }
}

template <class TimerType>
size_t BasicSubscription<TimerType>::QueueCapacity() const {
  return std::max(kMinQueueCapacity, 2 * monitored_item_count_);
}

template <class TimerType>
void BasicSubscription<TimerType>::Enqueue(
    Owned<OpcUa_ExtensionObject>&& notification) {
  bool notify = false;
  bool warn = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    if (queue_.size() >= QueueCapacity()) {
      queue_.pop_front();
      ++dropped_;
      warn = !overflowing_;
      overflowing_ = true;
    }
    queue_.push_back(std::move(notification));
    notify =
        params_.publishing_enabled && kMinimumTimedInterval > revised_interval_;
  }
  if (warn) {
    LOG(WARNING) << "OPC UA subscription " << params_.id
                 << ": notification queue full, dropping the oldest";
  }
  if (notify && params_.notify) params_.notify();
}

template <class TimerType>
bool BasicSubscription<TimerType>::Publish(OpcUa_PublishResponse& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  lifetime_counter_ = 0;

  if (queue_.empty()) {
    if (revised_interval_ >= kMinimumTimedInterval &&
        keep_alive_counter_ < params_.max_keep_alive_count)
      return false;
    Vector<OpcUa_UInt32> available(
        static_cast<OpcUa_Int32>(stored_messages_.size()));
    OpcUa_Int32 i = 0;
    for (const auto& [number, message] : stored_messages_)
      available[i++] = number;
    OpcUa_NotificationMessage_Clear(&response.NotificationMessage);
    response.NotificationMessage.SequenceNumber = next_sequence_number_;
    response.NotificationMessage.PublishTime = OpcUa_DateTime_UtcNow();
    response.SubscriptionId = params_.id;
    response.MoreNotifications = false;
    available.release(&response.NoOfAvailableSequenceNumbers,
                      &response.AvailableSequenceNumbers);
    keep_alive_counter_ = 0;
    return true;
  }

  // Everything that may fail comes before the queue changes, so that a
  // failed message leaves the notifications queued.
  const size_t count =
      std::min({queue_.size(),
                static_cast<size_t>(params_.max_notifications_per_publish),
                kMaxNotificationsPerMessage});
  const uint32_t sequence_number = next_sequence_number_;
  const OpcUa_DateTime publish_time = OpcUa_DateTime_UtcNow();
  Vector<OpcUa_ExtensionObject> data(static_cast<OpcUa_Int32>(count));
  const bool already_stored = stored_messages_.count(sequence_number) != 0;
  const size_t stored_after =
      already_stored
          ? stored_messages_.size()
          : std::min(stored_messages_.size() + 1, kMaxStoredMessages);
  Vector<OpcUa_UInt32> available(static_cast<OpcUa_Int32>(stored_after));
  if (!already_stored) {
    stored_messages_.emplace(sequence_number, publish_time);
    if (stored_messages_.size() > kMaxStoredMessages)
      stored_messages_.erase(stored_messages_.begin());
  }
  // Committed: nothing below allocates. The notifications move out of the
  // queue into the message.
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(static_cast<void*>(&data[static_cast<OpcUa_Int32>(i)]),
                &queue_[i].get(), sizeof(OpcUa_ExtensionObject));
    OpcUa_ExtensionObject_Initialize(&queue_[i].get());
  }
  queue_.erase(queue_.begin(),
               queue_.begin() + static_cast<std::ptrdiff_t>(count));
  if (queue_.size() < QueueCapacity()) overflowing_ = false;
  next_sequence_number_ =
      sequence_number == 0xFFFFFFFF ? 1 : sequence_number + 1;

  OpcUa_Int32 i = 0;
  for (const auto& [number, time] : stored_messages_) available[i++] = number;
  OpcUa_NotificationMessage_Clear(&response.NotificationMessage);
  response.NotificationMessage.SequenceNumber = sequence_number;
  response.NotificationMessage.PublishTime = publish_time;
  data.release(&response.NotificationMessage.NoOfNotificationData,
               &response.NotificationMessage.NotificationData);
  response.SubscriptionId = params_.id;
  response.MoreNotifications = !queue_.empty();
  available.release(&response.NoOfAvailableSequenceNumbers,
                    &response.AvailableSequenceNumbers);
  return true;
}

template <class TimerType>
bool BasicSubscription<TimerType>::Acknowledge(uint32_t sequence_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  lifetime_counter_ = 0;
  return stored_messages_.erase(sequence_number) != 0;
}

template <class TimerType>
void BasicSubscription<TimerType>::SetNextSequenceNumberForTesting(
    uint32_t next) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_sequence_number_ = next == 0 ? 1 : next;
}

template <class TimerType>
size_t BasicSubscription<TimerType>::queue_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

template <class TimerType>
size_t BasicSubscription<TimerType>::stored_message_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_messages_.size();
}

template <class TimerType>
uint64_t BasicSubscription<TimerType>::dropped_notifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

template class BasicSubscription<opcua::Timer>;

}  // namespace opcua::server
