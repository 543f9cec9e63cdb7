// A session's subscription: it queues notifications and hands them out as
// notification messages in answer to the session's Publish requests, counts
// keep-alive and lifetime on its timer, and keeps sent messages until they
// are acknowledged.
//
// Bounds: the queue holds at most max(100,000, 2 x monitored items) entries
// (the oldest go first, counted, one warning per overflow); one message
// carries at most 10,000 notifications; at most 100 messages wait for their
// acknowledgement (storing one more drops the lowest sequence number).
//
// Threads: `Enqueue` on the io thread, `OnTimer` on the stack's timer
// thread, the rest on stack threads. The mutex guards the state; the notify
// and expire functions are called after it is released, and the timer is
// never dropped while it is held.

#ifndef SERVER_OPCUA_OPCUA_SUBSCRIPTION_H_
#define SERVER_OPCUA_OPCUA_SUBSCRIPTION_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_timer.h"

namespace opcua::server {

struct CreateMonitoredItemResult;

struct SubscriptionParams {
  uint32_t id = 0;
  double publishing_interval = 0;
  uint32_t lifetime_count = 0;
  uint32_t max_keep_alive_count = 1;
  uint32_t max_notifications_per_publish = 0xFFFFFFFF;
  bool publishing_enabled = true;
  uint8_t priority = 0;
  std::function<CreateMonitoredItemResult(const ReadValueId&,
                                          const MonitoringParameters&)>
      create_monitored_item;
  // Asks the owning session to process its Publish queue.
  std::function<void()> notify;
  // Removes this subscription from the owning session.
  std::function<void()> expire;
};

inline constexpr size_t kMinQueueCapacity = 100'000;
inline constexpr size_t kMaxNotificationsPerMessage = 10'000;
inline constexpr size_t kMaxStoredMessages = 100;

template <class TimerType>
class BasicSubscription
    : public std::enable_shared_from_this<BasicSubscription<TimerType>> {
 public:
  explicit BasicSubscription(SubscriptionParams params);
  ~BasicSubscription();

  BasicSubscription(const BasicSubscription&) = delete;
  BasicSubscription& operator=(const BasicSubscription&) = delete;

  uint32_t id() const { return params_.id; }
  // The interval the subscription runs at: NaN gives 10 ms, anything past
  // 4,294,967,295 ms that; below 10 ms it has no timer.
  double revised_publishing_interval() const { return revised_interval_; }

  // Starts the timer when the interval is 10 ms or more. Throws
  // StatusCodeException when the timer cannot be made.
  void Start();
  // False when it already was closed. Takes the mutex itself.
  bool Close();
  bool closed() const;
  void OnTimer();
  void Enqueue(Owned<OpcUa_ExtensionObject>&& notification);
  // Fills `response` with the next message or a keep-alive; false when
  // there is nothing to send now. Throws StatusCodeException (BadOutOfMemory)
  // when the message cannot be built; the notifications stay queued then.
  bool Publish(OpcUa_PublishResponse& response);
  bool Acknowledge(uint32_t sequence_number);

  // For tests and the fuzz target.
  void SetNextSequenceNumberForTesting(uint32_t next);
  size_t queue_size() const;
  size_t stored_message_count() const;
  uint64_t dropped_notifications() const;

 private:
  size_t QueueCapacity() const;

  const SubscriptionParams params_;
  double revised_interval_ = 0;

  mutable std::mutex mutex_;
  std::deque<Owned<OpcUa_ExtensionObject>> queue_;
  uint32_t keep_alive_counter_ = 0;
  uint32_t lifetime_counter_ = 0;
  uint32_t next_sequence_number_ = 1;
  // Sent messages awaiting acknowledgement: sequence number -> publish
  // time. Their notifications are not kept, as no service sends a message
  // again.
  std::map<uint32_t, OpcUa_DateTime> stored_messages_;
  uint32_t next_monitored_item_id_ = 1;
  size_t monitored_item_count_ = 0;
  uint32_t timer_period_ = 0;
  TimerType timer_;
  bool closed_ = false;
  bool overflowing_ = false;
  uint64_t dropped_ = 0;
  static constexpr double kMinimumTimedInterval = 10.0;
};

using Subscription = BasicSubscription<opcua::Timer>;

inline constexpr OpcUa_StatusCode kBadTooManySubscriptions = 0x80770000;
inline constexpr OpcUa_StatusCode kBadTooManyPublishRequests = 0x80780000;
inline constexpr OpcUa_StatusCode kBadSubscriptionIdInvalid = 0x80280000;
inline constexpr OpcUa_StatusCode kBadTimeout = 0x800A0000;
inline constexpr OpcUa_StatusCode kBadSessionIdInvalid = 0x80250000;

}  // namespace opcua::server

#endif  // SERVER_OPCUA_OPCUA_SUBSCRIPTION_H_
