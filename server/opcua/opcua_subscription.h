// A session's subscription: it queues notifications and hands them out as
// notification messages in answer to the session's Publish requests, counts
// keep-alive and lifetime on its timer (whose tick asks the session to
// publish when data waits or a keep-alive is due), and keeps sent messages
// until they are acknowledged.
//
// A message packs the data changes it takes into one DataChangeNotification
// and the events into one EventNotificationList, each in queue order.
//
// Bounds: the queue holds at most max(100,000, 2 x monitored items) entries
// (the oldest go first, counted, one warning per overflow); one message
// carries at most 10,000 notifications; at most 100 messages wait for their
// acknowledgement (storing one more drops the lowest sequence number).
//
// Monitored items: at most kMaxMonitoredItemsPerSubscription here, within
// the session's budget (shared by its subscriptions), within the endpoint's;
// ids from 1 up to 0xFFFFFFFE, never reused.
//
// Sampling: an item's sampling interval is revised to at least 100 ms and
// to its source's minimum (a NaN or negative request asks for the
// publishing interval). Sampled items are taken on a 100 ms timer of their
// own, at most 10,000 per tick, resuming where the last tick stopped: a
// subscription past 100,000 samples a second stretches its intervals
// rather than holding the stack thread. A sampled item keeps one value
// between samples (its revised queue size is 1).
//
// Threads: `Enqueue`, `OnDataChange` and `OnEvent` on the io thread,
// `OnTimer` on the stack's timer thread, the rest on stack threads. The
// mutex guards the state; the notify and expire functions, the create
// handler and the release of items run after it is released, and the timer
// is never dropped while it is held.

#ifndef SERVER_OPCUA_OPCUA_SUBSCRIPTION_H_
#define SERVER_OPCUA_OPCUA_SUBSCRIPTION_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_monitored_item.h"
#include "server/opcua/opcua_timer.h"

namespace opcua::server {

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
  // The owning session's count of monitored items; null gives the
  // subscription a count of its own.
  std::shared_ptr<MonitoredItemBudget> item_budget;
};

inline constexpr size_t kMinQueueCapacity = 100'000;
inline constexpr size_t kMaxNotificationsPerMessage = 10'000;
inline constexpr size_t kMaxStoredMessages = 100;
inline constexpr double kMinSamplingIntervalMs = 100.0;
inline constexpr double kLongestSamplingIntervalMs = 3'600'000.0;
inline constexpr uint32_t kSamplingTickMs = 100;
inline constexpr size_t kMaxSamplesPerTick = 10'000;
// Deleting at least this many items at once returns the freed memory to
// the system.
inline constexpr size_t kMemoryTrimItemCount = 10'000;

// The sampling interval an item runs at.
double ReviseSamplingInterval(double requested, double publishing_interval,
                              double source_minimum);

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
  // The sampling tick: samples the items that are due at `now_ms` (a
  // monotonic count), at most kMaxSamplesPerTick. Returns how many.
  size_t SampleDue(int64_t now_ms);
  void OnSampleTimer();
  void Enqueue(Owned<OpcUa_ExtensionObject>&& notification);
  // Fills `response` with the next message or a keep-alive; false when
  // there is nothing to send now. Throws StatusCodeException (BadOutOfMemory)
  // when the message cannot be built; the notifications stay queued then.
  bool Publish(OpcUa_PublishResponse& response);
  bool Acknowledge(uint32_t sequence_number);
  // A Publish request reached the session: the client is alive.
  void ResetLifetime();
  // The number the next message would carry.
  uint32_t next_sequence_number() const;

  // ---- Monitored items ----

  // One result per item, in order. The create handler is called for each
  // item without the mutex held, so that values of the items already
  // running are queued meanwhile; ids are then given in request order to
  // the items it made. An item past the session's budget, or once the ids
  // are spent (0xFFFFFFFF is never given), gets BadTooManyMonitoredItems.
  // A subscription closed before or during the call answers
  // BadNoSubscription and keeps nothing. The new items start after
  // `callback` has answered, so a value an item delivers at once always
  // follows the response.
  void CreateMonitoredItems(
      OpcUa_CreateMonitoredItemsRequest& request,
      const std::function<void(Owned<OpcUa_CreateMonitoredItemsResponse>&&)>&
          callback);
  // Good for each id held, BadInvalidArgument for any other. The items are
  // released after the mutex.
  void DeleteMonitoredItems(
      const OpcUa_DeleteMonitoredItemsRequest& request,
      const std::function<void(Owned<OpcUa_DeleteMonitoredItemsResponse>&&)>&
          callback);
  // The handlers of the items: one queue entry per value or event. A
  // notification that cannot be built is dropped with a warning.
  void OnDataChange(uint32_t client_handle, DataValue&& value);
  void OnEvent(uint32_t client_handle, Vector<OpcUa_Variant>&& fields);

  // For tests and the fuzz target.
  void SetNextSequenceNumberForTesting(uint32_t next);
  void SetNextMonitoredItemIdForTesting(uint32_t next);
  size_t monitored_item_count() const;
  MonitoredItemBudget& item_budget() const { return *item_budget_; }
  size_t queue_size() const;
  size_t stored_message_count() const;
  uint64_t dropped_notifications() const;

 private:
  size_t QueueCapacity() const;
  // Starts the sampling timer unless it runs.
  void StartSampling();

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
  const std::shared_ptr<MonitoredItemBudget> item_budget_;
  uint32_t next_monitored_item_id_ = 1;
  std::map<uint32_t, MonitoredItemRecord> monitored_items_;
  // The id the next sampling tick starts from.
  uint32_t sample_cursor_ = 0;
  uint32_t timer_period_ = 0;
  TimerType timer_;
  TimerType sample_timer_;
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
inline constexpr OpcUa_StatusCode kBadInvalidArgument = 0x80AB0000;
inline constexpr OpcUa_StatusCode kBadSessionClosed = 0x80260000;

}  // namespace opcua::server

#endif  // SERVER_OPCUA_OPCUA_SUBSCRIPTION_H_
