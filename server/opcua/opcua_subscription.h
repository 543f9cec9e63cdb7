// A session's subscription: it queues notifications and hands them out as
// notification messages in answer to the session's Publish requests, counts
// keep-alive and lifetime on its timer (whose tick asks the session to
// publish when data waits or a keep-alive is due), and keeps sent messages
// until they are acknowledged.
//
// A message packs the data changes it takes into one DataChangeNotification
// and the events into one EventNotificationList, each in queue order.
//
// Bounds: the queue keeps of each item the newest of its revised queue
// size (a value past it drops the item's oldest, counted, and the item's
// next value sent carries the Overflow bit; an item with a queue of one
// keeps its newest value, which replaces the last without a loss; the
// values wait in the item's own ring, the queue holding a place for each,
// so a value dropped costs the same whatever the size), so it
// holds at most the sum of its items' queue sizes (`QueueCapacity`), plus
// kQueueCapacityWithoutItems notifications of no item. A queue size is
// reserved in the endpoint's `NotificationBudget`
// (`OpcUaLimits::max_queued_notifications`) against the share of the
// principal of the subscription's session when the item is made or
// modified, and revised down to what is free there (never below 1; a
// reserve is kept for full rights), so that what is revised is kept. The
// notifications queued count against the same budget; past its size, or
// the sum of the sizes granted when that is more, the principal holding
// the most loses its oldest. One message carries at most
// 10,000 notifications; at most 100 messages wait for their
// acknowledgement (storing one more drops the lowest sequence number).
//
// Timing: a publishing interval is revised up onto kPublishingIntervalsMs
// (so that all subscriptions share a few timers), and the lifetime (lifetime
// count x publishing interval) to at most kMaxSubscriptionLifetimeMs: a
// subscription nobody publishes for goes within an hour.
//
// Monitored items: at most kMaxMonitoredItemsPerSubscription here, within
// the session's budget (shared by its subscriptions), within the endpoint's;
// ids from 1 up to 0xFFFFFFFE, never reused.
//
// Sampling: a value item's sampling interval is revised to at least 100 ms
// and to its source's minimum (a NaN or negative request asks for the
// publishing interval), its queue size to 1 to kMaxMonitoredItemQueueSize
// and to what the notification budget grants;
// event items are pushed (interval 0). The endpoint's `Sampler` visits
// the subscriptions that have sampled items on one 100 ms tick, at most
// kMaxSamplesPerTick samples and kSamplingTimePerTick of the stack thread
// a tick for all of them, in slices of at most kSliceTime, each
// subscription resuming where the last tick stopped; a subscription
// without sampled items costs the tick nothing. The publishing tick samples its
// own items first, so that a value waits for one of the two ticks, not for
// both; it takes its samples from the same budget, so that the endpoint samples
// at most kMaxSamplesPerTick in any sampling period whatever the publishing
// intervals, each principal its share first (see `Sampler`). A publishing
// tick whose slice leaves items it did not reach puts its publish off to
// after the next slices (each a tick of its own, kSliceGapMs apart, so that
// the stack thread answers the network between them; a Publish request
// meanwhile waits), until a slice has gone round its items: the publish
// carries the samples due at its tick. It waits for at most
// kMaxPutOffSlices slices and half a publishing interval, and no longer
// than the next tick, or than the budget and the sampling time of the
// period last; past them it goes with what it has, and the rest with the
// next publish. Sampling and
// publishing share one grid: a sample taken once the subscription's
// publishing tick is due (on the earliest times its ticks were seen at) is
// for the next publish, and never takes the place of an item's value still
// waiting for this one, which waits until the client's Publish request
// takes it (a slice that runs late, after the tick, samples beside it), or
// until the next tick has come too. A sampling pass charges the values it
// queued to the notification budget once, at its end. A value
// dropped by an item's queue or by this subscription's queue is counted in the
// sampler's once-a-minute Warning, and the next value of that item that goes
// out carries the Overflow bit.
//
// Threads: `Enqueue`, `OnDataChange` and `OnEvent` on any thread (events
// come on the io thread, sampled values on the stack thread), `OnTimer`,
// the put-off publish's slices and `SampleDue` on the stack's timer
// thread, the rest on stack threads.
// The mutex guards the state; the notify and expire functions, the create
// handler, the samples and the release of items run after it is released,
// and the timer is never dropped while it is held.

#ifndef SERVER_OPCUA_OPCUA_SUBSCRIPTION_H_
#define SERVER_OPCUA_OPCUA_SUBSCRIPTION_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time/tick_clock.h"
#include "server/ledger/client_ledger.h"
#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_monitored_item.h"
#include "server/opcua/opcua_timer.h"
#include "server/opcua/stack/opcua_warning_limiter.h"

namespace opcua::server {

class Sampler;
class NotificationBudget;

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
  // Checks the nodes of the items made that ask for it before the answer;
  // null: each item made is kept.
  CheckNodes check_nodes;
  // Asks the owning session to process its Publish queue.
  std::function<void()> notify;
  // Removes this subscription from the owning session.
  std::function<void()> expire;
  // The owning session's count of monitored items; null gives the
  // subscription a count of its own.
  std::shared_ptr<MonitoredItemBudget> item_budget;
  // The endpoint's sampling; null: `SampleDue` is only called by hand.
  std::shared_ptr<Sampler> sampler;
  // Where the subscription holds one place, given back when it goes.
  std::shared_ptr<MonitoredItemBudget> place;
  // The endpoint's budget of queued notifications, and whom this
  // subscription's are charged to; null: only its own queue's bound.
  std::shared_ptr<NotificationBudget> notification_budget;
  Principal principal;
  // For a session activated anonymously: the address group principal of
  // the address it was activated from, whose parts its queue sizes take.
  std::optional<Principal> anonymous_at;
};

// What a subscription queues of notifications that are no item's (its
// items' values and events are bounded by their queue sizes) before it
// drops its oldest: one message's worth.
inline constexpr size_t kQueueCapacityWithoutItems = 10'000;
// The publishing intervals subscriptions run at, in ms: a request is revised
// up to the next one (past the last, to the last).
inline constexpr double kPublishingIntervalsMs[] = {
    10,    20,    50,     100,    200,    250,     500,     1'000,
    2'000, 5'000, 10'000, 30'000, 60'000, 300'000, 600'000, 1'200'000};
// The longest a subscription lives without a Publish: lifetime counts are
// revised so that lifetime count x publishing interval stays within it.
inline constexpr double kMaxSubscriptionLifetimeMs = 3'600'000.0;
inline constexpr size_t kMaxNotificationsPerMessage = 10'000;
inline constexpr size_t kMaxStoredMessages = 100;
inline constexpr double kMinSamplingIntervalMs = 100.0;
inline constexpr double kLongestSamplingIntervalMs = 3'600'000.0;
// 400,000 samples a second for the whole endpoint: each takes a microsecond
// or two of the stack thread, which keeps time for other clients' requests.
inline constexpr size_t kMaxSamplesPerTick = 40'000;
// The samples of one slice of the stack thread: a few milliseconds, after
// which it answers the network before the next slice.
inline constexpr size_t kSamplesPerSlice = 2'500;
// The longest a slice runs, whatever its samples cost: a sample costs some
// microseconds on a quiet heap, and several times that on the fragmented
// heap of a server whose clients hold hundreds of thousands of values.
inline constexpr base::TimeDelta kSliceTime =
    base::TimeDelta::FromMilliseconds(2);
// The stack thread's time that sampling takes of each sampling period at
// most, publishing ticks included: the rest answers the network, however
// dear the samples are.
inline constexpr base::TimeDelta kSamplingTimePerTick =
    base::TimeDelta::FromMilliseconds(60);
// The passes of a slice over its sets: the first gives each principal its
// share, the others what is left in equal parts to those that want more.
inline constexpr size_t kSharingPasses = 4;
// The period of the slices after the first of a tick.
inline constexpr uint32_t kSliceGapMs = 1;
// The slices a publishing tick waits for at most after its own, when its
// items are not all sampled by then: as many as the endpoint's samples of
// one period take.
inline constexpr uint32_t kMaxPutOffSlices =
    kMaxSamplesPerTick / kSamplesPerSlice;
// Subscriptions of all sessions, and of anonymous sessions together.
inline constexpr size_t kMaxSubscriptionsPerEndpoint = 10'000;
inline constexpr size_t kMaxAnonymousSubscriptions =
    kMaxSubscriptionsPerEndpoint / 2;
// Deleting at least this many items at once returns the freed memory to
// the system.
inline constexpr size_t kMemoryTrimItemCount = 10'000;

// The sampling interval an item runs at.
double ReviseSamplingInterval(double requested, double publishing_interval,
                              double source_minimum);
// The queue size an item gets: 0 is 1, at most kMaxMonitoredItemQueueSize.
uint32_t ReviseQueueSize(uint32_t requested);

// What a CreateSubscription request gets: the interval revised up onto
// kPublishingIntervalsMs (NaN and anything below the first give the first),
// a keep-alive count of at least 1, a lifetime count of at least three
// keep-alive periods, and both within kMaxSubscriptionLifetimeMs.
struct SubscriptionTiming {
  double publishing_interval = 0;
  uint32_t lifetime_count = 0;
  uint32_t max_keep_alive_count = 0;
};
SubscriptionTiming ReviseSubscriptionTiming(double publishing_interval,
                                            uint32_t lifetime_count,
                                            uint32_t max_keep_alive_count);

// The notifications of all subscriptions of an endpoint, each subscription
// a holder charged to its session's principal (the user; anonymous
// sessions are one principal together), in two ledger pools of the same
// limits: the queue sizes its items were granted (`Reserve`: what is free
// of the principal's share and of the size outside the reserve, or for full
// rights of the size and what they do not hold yet of the reserve; at least
// 1 an item, so that the sum stays within the size but for those ones) and
// the notifications it queues (`Set`). Past the size of the queued ones, or
// the sum of the sizes granted when that is more (items' queues never hold
// more than their grant, so only what is of no item or a late tick's is
// shed), the largest holder
// of the principal holding the most drops its oldest notifications (their
// items' next values carry the Overflow bit), never a principal holding
// less than the one that queued, and that one only when none holds more.
// A holder that said it has nothing that may
// go (its items hold only their newest values) is passed over until it says
// otherwise, and the next is asked by the same rule: the pool keeps its
// principals, and by principal its holders that may shed, in the order of
// what they hold, so that choosing costs a lookup, never a walk of the
// principals or holders.
// Calls are made under the subscription's mutex, which is taken before this
// budget's; shedding runs after both are released. Any thread.
//
// The queue sizes granted to anonymous sessions, one principal together,
// are shared again by the place each was activated from, in a pool of the
// same limits as their other pools (`AnonymousShareLimits`): an address
// group (an IPv4 /24, an IPv6 /48) holds at most half of the anonymous
// share, one address a quarter, so that one anonymous client never takes
// the queues the others ask for.
class NotificationBudget {
 public:
  // What the budget asks of a subscription chosen to shed.
  class Holder {
   public:
    virtual ~Holder() = default;
    // Drops up to `count` of its oldest notifications, then tells the
    // budget (`Set`) what it holds, and whether any of it may still go.
    virtual void ShedOldest(size_t count) = 0;
  };
  // Whom to shed from, and how many, after a charge.
  struct Shed {
    std::shared_ptr<Holder> holder;
    size_t count = 0;
    // The principal whose value put the budget past its size.
    Principal queued_by;
  };
  // The holders one value asks in turn at most, when each sheds less than
  // the budget is over by; the next value asks on.
  static constexpr int kMaxShedRounds = 64;

  // `OpcUaLimits::max_queued_notifications` and
  // `queued_notifications_per_user` for an endpoint.
  explicit NotificationBudget(LedgerPool::Limits limits);
  NotificationBudget(const NotificationBudget&) = delete;
  NotificationBudget& operator=(const NotificationBudget&) = delete;

  LedgerHolderId Join(std::weak_ptr<Holder> holder);
  void Leave(LedgerHolderId id);
  // `id` now queues `queued` notifications for `who`, and may shed some of
  // them or holds only what may not go (`may_shed` false: it is passed
  // over until it says otherwise). Past the size: whom to shed from (the
  // caller sheds once its own lock is released).
  std::optional<Shed> Set(const Principal& who, LedgerHolderId id,
                          size_t queued, bool may_shed = true);
  // Past the size: whom to shed from next, after `last` was asked and
  // shed less than the budget is over by.
  std::optional<Shed> NextShed(const Shed& last);
  // Gives back `held` of the queue sizes `id` was granted for `who` and
  // grants it up to `asked` more (held 0 for a new item): what is free of
  // the principal's share and of the size, and for an anonymous holder of
  // the parts of its place (`anonymous_at`: the address group principal of
  // the address its session was activated from), at least 1. Returns the
  // grant.
  size_t Reserve(const Principal& who, LedgerHolderId id, size_t held,
                 size_t asked, const Principal* anonymous_at = nullptr);
  void Unreserve(LedgerHolderId id, size_t held);
  // What `id` holds in both pools is charged to `to` from now on, and its
  // grants to the anonymous place `anonymous_at` (null: none).
  void Move(LedgerHolderId id, const Principal& to,
            const Principal* anonymous_at = nullptr);

  // The notifications queued.
  size_t total() const;
  size_t HeldBy(const Principal& who) const;
  // The queue sizes granted.
  size_t reserved_total() const;
  size_t ReservedBy(const Principal& who) const;
  // Of the anonymous grants, what the address group of `at` holds, what
  // its address holds, and the parts each may hold.
  size_t AnonymousReservedByGroup(const Principal& at) const;
  size_t AnonymousReservedByAddress(const Principal& at) const;
  size_t anonymous_group_share() const { return anonymous_.limits().share; }
  size_t anonymous_address_share() const {
    return anonymous_.limits().member_share;
  }
  // Whether the queued pool's books agree with themselves: its sums, and
  // the order it chooses whom to shed by, with what its holders hold.
  // Checked after each change in debug builds; tests and the fuzz target
  // ask it in any build.
  bool books_agree() const;

 private:
  mutable std::mutex mutex_;
  LedgerPool pool_;
  LedgerPool reserved_;
  // The anonymous grants of `reserved_` again, by the address group
  // principal of the place each holder's session was activated from, with
  // the limits of the other anonymous pools (`AnonymousShareLimits`).
  LedgerPool anonymous_;
  LedgerHolderId next_id_ = 1;
  std::unordered_map<LedgerHolderId, std::weak_ptr<Holder>> holders_;
  std::optional<Shed> ChooseLocked(const Principal& who);
};

// What the sampling tick visits: the subscriptions with sampled items.
// Where a slice of sampling ends early: once `clock` reads `end`. Without a
// clock, never.
struct SliceEnd {
  const base::TickClock* clock = nullptr;
  base::TimeTicks end;
  bool Reached() const { return clock && clock->NowTicks() >= end; }
};

class SampledSet {
 public:
  virtual ~SampledSet() = default;
  // Samples what is due at `now_ms`, at most `budget` samples, and stops
  // early once `slice_end` is reached; returns how many it took and adds
  // the values dropped to `dropped`.
  virtual size_t SampleDue(int64_t now_ms, size_t budget, uint64_t& dropped,
                           const SliceEnd& slice_end) = 0;
};

// The endpoint's one sampling schedule: a 100 ms timer that runs only while
// some subscription has sampled items, and the count of dropped values,
// written as a Warning at most once a minute. Any thread.
//
// The budget of a period is shared by the principals of the subscriptions
// it holds: each may take an equal share, and past it only what the others
// leave of theirs (what they took in the last period, up to their share,
// stays theirs until they take it), so one principal's sampling never
// starves another's. A timed sampler samples in slices of at most
// kSamplesPerSlice and kSliceTime, each a tick of its own, so that the
// stack thread answers the network between them, and for at most
// kSamplingTimePerTick of each period. A slice that ends within a set
// lets the next set start the next one: when samples cost more than the
// period has time for, each principal's sets still come in turn.
class Sampler : public std::enable_shared_from_this<Sampler> {
 public:
  // Without `timed`, nothing ticks on its own (tests call `Tick`), and a
  // tick is not cut into slices of kSamplesPerSlice; its time is bounded
  // as a timed one's, on `clock`.
  explicit Sampler(const base::TickClock* clock = base::DefaultTickClock(),
                   bool timed = true);
  ~Sampler();

  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // A subscription that now has sampled items, charged to `principal` (a
  // principal's key); `key` is unique to it.
  void Add(const void* key, std::weak_ptr<SampledSet> set,
           const std::string& principal = {});
  // One that has none any more, or went.
  void Remove(const void* key);
  // Its samples are charged to `principal` from now on.
  void Move(const void* key, const std::string& principal);
  // One tick: the sets from where the last one stopped, within what is left
  // of the budget of this sampling period and of each principal's part of
  // it (one slice when timed). Returns the samples taken.
  size_t Tick();
  // A publishing tick samples the set held under `key` from the same
  // budgets. Returns the samples taken; adds the values
  // dropped to `dropped`.
  size_t SampleOne(const void* key, SampledSet& set, uint64_t& dropped);
  // Counts dropped values for the Warning; returns the count a line
  // written now carried, 0 when none was written.
  uint64_t CountDropped(uint64_t count);

  int64_t NowMs() const;
  const base::TickClock* clock() const { return clock_; }
  size_t set_count() const;
  bool ticking() const;
  uint64_t dropped_total() const { return dropped_total_.load(); }
  // The samples `principal` took in the current period.
  size_t TakenBy(const std::string& principal) const;

 private:
  struct SetEntry {
    std::weak_ptr<SampledSet> set;
    std::shared_ptr<const std::string> principal;
  };
  // A principal's use of the period's budget.
  struct Use {
    size_t sets = 0;
    size_t taken = 0;
    // What it is likely to want this period: what it took in the last,
    // or a whole share when it was held back (or is new).
    size_t demand = std::numeric_limits<size_t>::max();
    bool held_back = false;
    // Whether any of its sets was visited in the period.
    bool visited = false;
  };
  // Starts a new period for the principals when `now_ms` is in one.
  void RollPeriodLocked(int64_t now_ms);
  // What `principal` may take of `left`: all but what the others are
  // likely to want of their shares and have not taken yet.
  size_t AllowanceLocked(const std::string& principal, size_t left) const;
  void ChargeLocked(const std::string& principal, size_t taken,
                    size_t allowed);
  // What `use` is likely to want of its share and has not taken yet.
  size_t KeptLocked(const Use& use) const;
  // The share and the sum of what is kept, after a change of the sets or
  // of the period.
  void RecountLocked();
  // Runs a quick tick after this one, or stops doing so.
  void Continue(bool more);

  const base::TickClock* const clock_;
  const bool timed_;
  mutable std::mutex mutex_;
  std::map<const void*, SetEntry> sets_;
  std::map<std::string, Use, std::less<>> principals_;
  int64_t use_period_ = std::numeric_limits<int64_t>::min();
  size_t share_ = kMaxSamplesPerTick;
  size_t kept_total_ = 0;
  // The set the next tick starts from.
  const void* cursor_ = nullptr;
  // The sampling period (now / kSamplingTickMs) whose budget was last
  // taken from, and the samples it took.
  int64_t period_ = -1;
  size_t period_taken_ = 0;
  // What is left of the current period's budget, taken; `Return` gives
  // back what was not used.
  size_t TakeBudget(int64_t now_ms);
  void ReturnBudget(size_t unused);
  // Where a slice that starts at `start` ends: after kSliceTime, or when
  // the period's sampling time is used up.
  SliceEnd SliceEndFrom(base::TimeTicks start);
  // Charges the stack thread's time a slice took since `start`.
  void ChargeTime(base::TimeTicks start);
  // Whether the current period has sampling time left.
  bool TimeLeft() const;
  // The time sampling took in the current period (`use_period_`).
  base::TimeDelta time_used_;
  opcua::Timer timer_;
  // The quick timer of the slices after a tick that had more to do.
  opcua::Timer slices_;
  std::atomic<uint64_t> dropped_total_{0};
  opcua_stack_detail::WarningLimiter dropped_warning_;
};

template <class TimerType>
class BasicSubscription
    : public SampledSet,
      public NotificationBudget::Holder,
      public std::enable_shared_from_this<BasicSubscription<TimerType>> {
 public:
  explicit BasicSubscription(SubscriptionParams params);
  ~BasicSubscription() override;

  BasicSubscription(const BasicSubscription&) = delete;
  BasicSubscription& operator=(const BasicSubscription&) = delete;

  uint32_t id() const { return params_.id; }
  // The interval the subscription runs at: below 10 ms (not NaN) as asked,
  // without a timer; otherwise as `ReviseSubscriptionTiming` revises it.
  double revised_publishing_interval() const { return revised_interval_; }
  // The lifetime count, within kMaxSubscriptionLifetimeMs when timed.
  uint32_t revised_lifetime_count() const { return lifetime_count_; }

  // Starts the timer when the interval is 10 ms or more. Throws
  // StatusCodeException when the timer cannot be made.
  void Start();
  // False when it already was closed. Takes the mutex itself.
  bool Close();
  bool closed() const;
  void OnTimer();
  // The sampling tick: samples the sampled items at `now_ms` (a monotonic
  // millisecond count), from the one after the last sampled, at most one
  // round and `budget` samples. Returns how many delivered values.
  size_t SampleDue(int64_t now_ms, size_t budget, uint64_t& dropped,
                   const SliceEnd& slice_end) override;
  size_t SampleDue(int64_t now_ms, size_t budget, uint64_t& dropped) {
    return SampleDue(now_ms, budget, dropped, SliceEnd());
  }
  size_t SampleDue(int64_t now_ms, size_t budget = kMaxSamplesPerTick) {
    uint64_t dropped = 0;
    return SampleDue(now_ms, budget, dropped);
  }
  void Enqueue(Owned<OpcUa_ExtensionObject>&& notification);
  // Chosen by the endpoint's notification budget: drops up to `count` of
  // the oldest queued notifications, as a full queue does.
  void ShedOldest(size_t count) override;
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
  // Revises each item's sampling interval, queue size and data-change
  // filter as when it was made; its places in the budgets follow the queue.
  // An unknown id gets BadMonitoredItemIdInvalid, a refused filter or a
  // larger queue past the budgets its status, and the item stays as it was.
  void ModifyMonitoredItems(
      const OpcUa_ModifyMonitoredItemsRequest& request,
      const std::function<void(Owned<OpcUa_ModifyMonitoredItemsResponse>&&)>&
          callback);
  void DeleteMonitoredItems(
      const OpcUa_DeleteMonitoredItemsRequest& request,
      const std::function<void(Owned<OpcUa_DeleteMonitoredItemsResponse>&&)>&
          callback);
  // The handlers of the item `item_id`: one queue entry per value or
  // event, within the item's queue size. A notification that cannot be
  // built is dropped with a warning.
  void OnDataChange(uint32_t item_id, uint32_t client_handle,
                    DataValue&& value);
  void OnEvent(uint32_t item_id, uint32_t client_handle,
               Vector<OpcUa_Variant>&& fields);

  // For tests and the fuzz target.
  void SetNextSequenceNumberForTesting(uint32_t next);
  void SetNextMonitoredItemIdForTesting(uint32_t next);
  // What it queues of no item before it drops its oldest
  // (kQueueCapacityWithoutItems).
  void SetQueueCapacityWithoutItemsForTesting(size_t capacity);
  size_t monitored_item_count() const;
  MonitoredItemBudget& item_budget() const { return *item_budget_; }
  size_t queue_size() const;
  size_t stored_message_count() const;
  uint64_t dropped_notifications() const;
  // Whether a publishing tick's publish waits for the next slices.
  bool publish_put_off_for_testing() const;
  // The sum of the items' revised queue sizes.
  size_t QueueCapacity() const;
  // Its session was activated as another user, or anonymously from
  // another place: what it queues and its items' queue sizes are charged
  // to `who` (and `anonymous_at`) from now on.
  void MoveTo(const Principal& who,
              const std::optional<Principal>& anonymous_at = std::nullopt);

 private:
  // A CreateMonitoredItems call whose items are made and wait for the
  // check of their nodes before they are kept and the call is answered.
  struct PendingCreate {
    explicit PendingCreate(std::shared_ptr<MonitoredItemBudget> budget)
        : budget(std::move(budget)) {}
    // The places taken and not yet held by a kept item go back whatever
    // happens, a throw included.
    ~PendingCreate() { budget->Release(reserved); }
    const std::shared_ptr<MonitoredItemBudget> budget;
    size_t reserved = 0;
    // Set by the first answer of the check: it is taken once.
    std::atomic<bool> checked{false};
    Vector<OpcUa_MonitoredItemCreateResult> results;
    // The items made, by the index of their request.
    std::vector<MonitoredItemRecord> made;
    std::function<void(Owned<OpcUa_CreateMonitoredItemsResponse>&&)> callback;
  };
  // Keeps the items made under new ids, answers and starts them. Any
  // thread.
  void FinishCreateMonitoredItems(PendingCreate& pending);

  // Whom it charges: its session's principal when it was made, or the one
  // it moved to since. Under the mutex.
  const Principal& PrincipalLocked() const {
    return moved_to_ ? *moved_to_ : params_.principal;
  }
  const Principal* AnonymousAtLocked() const {
    const std::optional<Principal>& at =
        moved_to_ ? moved_at_ : params_.anonymous_at;
    return at ? &*at : nullptr;
  }
  // A notification of no item, or the place of an item's next value (the
  // value waits in the item's own queue, so that dropping its oldest for
  // a newer one costs the same whatever its size). A place is small: most
  // are an item's, and only a notification of no item is held here.
  struct Queued {
    std::unique_ptr<Owned<OpcUa_ExtensionObject>> note;
    // The item (0: none).
    uint32_t item = 0;
    // Whether the item is an event item (its values are events).
    bool events = false;
  };
  // The notifications queued: the places less the empty ones.
  size_t LiveSizeLocked() const { return queue_.size() - stale_; }
  // Whether the front place is empty (its item gone, or its value dropped),
  // counting it out if so. Under the mutex.
  bool PopStaleFrontLocked();
  // Drops the empty places once they outnumber the rest. Under the mutex.
  void CompactLocked();
  // The publishing tick a sample taken now is for. Under the mutex.
  uint32_t SampleSlotLocked() const;
  // Queues `notification` of item `item_id` (0: of no item) within the
  // item's queue size; returns the values it dropped. Under the mutex.
  uint64_t EnqueueLocked(uint32_t item_id,
                         Owned<OpcUa_ExtensionObject>&& notification);
  void Enqueue(uint32_t item_id, Owned<OpcUa_ExtensionObject>&& notification);
  // Takes the front place off the queue, out of its item's count: true
  // and its notification in `note`, or false when it was empty.
  bool TakeFrontLocked(Owned<OpcUa_ExtensionObject>& note);
  // Takes the oldest notification off the queue, out of its item's count.
  Owned<OpcUa_ExtensionObject> PopFrontLocked();
  // Drops the oldest notification that may go, marking its items' next
  // values: an item's only value is never dropped, and a value beside the
  // newest of a queue of one (a sample of another publish or sampling
  // interval, which the client is owed) is a loss like any other. False
  // when nothing may go. Under the mutex.
  bool DropOldestLocked();
  // Drops up to `count` of the oldest notifications that may go, as
  // `DropOldestLocked` would one by one, in one pass over the queue. Under
  // the mutex.
  void ShedOldestLocked(size_t count);
  // Marks the items of a dropped notification: their next value sent
  // carries the Overflow bit.
  void MarkOverflowLocked(const OpcUa_ExtensionObject& dropped);
  // The subscription's holder in the notification budget, joined on first
  // use; 0 without a budget or once closed. Under the mutex.
  LedgerHolderId BudgetIdLocked();
  // Grants an item's queue size (`held` of it granted already); under the
  // mutex.
  uint32_t ReserveQueueLocked(uint32_t held, uint32_t asked);
  // Empties the queue when the subscription closes. Under the mutex.
  void ClearQueueLocked();
  // Charges the queue's size to the endpoint's budget; under the mutex.
  std::optional<NotificationBudget::Shed> ChargeLocked();
  void Shed(std::optional<NotificationBudget::Shed> shed);
  // Rebuilds the list of sampled items after a change of the items, and
  // joins or leaves the sampler. Under the mutex: what the sampler gets is
  // done after it, in `UpdateSampler`.
  void RebuildSampledLocked();
  // The items from `first_id` on were made: appended to the list, or the
  // list rebuilt when a tick holds it. Under the mutex.
  void AppendSampledLocked(uint32_t first_id);
  // The item's next visit is the next tick. Under the mutex.
  void MarkSampledDueLocked(uint32_t id);
  void UpdateSampler();
  void CountDropped(uint64_t count);
  // The publishing tick's sampling slice: true when it left items it did
  // not reach, which may still be due.
  bool SampleForTick();
  // Puts the tick's publish off to after the next slices; false when it
  // cannot be (it publishes now).
  bool PutOff(int64_t now);
  // A slice of a put-off publish: samples the tick's items, and publishes
  // once none is left or the bounds are reached.
  void OnPutOffSlice();
  // The rest of the publishing tick at `now`: counts, and asks to publish.
  void FinishTick(int64_t now);

  const SubscriptionParams params_;
  double revised_interval_ = 0;
  uint32_t lifetime_count_ = 0;
  LedgerHolderId budget_id_ = 0;
  // The queue's length as last charged to the budget; under the mutex.
  size_t charged_ = 0;

  mutable std::mutex mutex_;
  std::optional<Principal> moved_to_;
  std::optional<Principal> moved_at_;
  std::deque<Queued> queue_;
  // Empty places in `queue_`.
  size_t stale_ = 0;
  // Whether the last shed found only items' newest values, and nothing
  // since queued one that may go: the budget may ask again and again
  // while it stays over its size, and each walk would find nothing. The
  // budget is told, and asks another holder meanwhile; what it was told
  // last is `charged_may_shed_`.
  bool nothing_to_shed_ = false;
  bool charged_may_shed_ = true;
  // The publishing ticks run so far, when the next is due (the earliest
  // time ticks of its period were seen at, a tick later), and the time of
  // the sampling pass under way: a sample taken once the tick is due is
  // for the next publish, and never takes the place of one waiting for
  // this one.
  uint32_t publish_ticks_ = 0;
  int64_t next_publish_ms_ = std::numeric_limits<int64_t>::max();
  int64_t pass_now_ms_ = std::numeric_limits<int64_t>::min();
  // The sum of the items' revised queue sizes.
  size_t queue_capacity_ = 0;
  size_t capacity_without_items_ = kQueueCapacityWithoutItems;
  uint32_t keep_alive_counter_ = 0;
  uint32_t lifetime_counter_ = 0;
  uint32_t next_sequence_number_ = 1;
  // Sent messages awaiting acknowledgement: sequence number -> publish
  // time. Their notifications are not kept, as no service sends a message
  // again.
  std::map<uint32_t, OpcUa_DateTime> stored_messages_;
  const std::shared_ptr<MonitoredItemBudget> item_budget_;
  uint32_t next_monitored_item_id_ = 1;
  // By id, hashed: each value queued and each value published looks its
  // item up, and a tree of a hundred thousand items costs a dozen misses
  // of the cache a look, and more memory an item. What needs the items in
  // id order sorts them (`RebuildSampledLocked`).
  std::unordered_map<uint32_t, MonitoredItemRecord> monitored_items_;
  // The sampled items in id order, shared with a running tick; the id the
  // next tick starts from.
  struct Sampled {
    uint32_t id = 0;
    std::shared_ptr<MonitoredItem> item;
    // The item's `sample_due_ms` after its last visit: ticks before it
    // pass the item over without touching it. The sampling thread writes
    // it after each visit; a change of the item's sampling makes it due.
    mutable std::atomic<int64_t> due_ms{std::numeric_limits<int64_t>::min()};
  };
  // A deque: items made later (with higher ids) are appended in place
  // while no tick holds the list, without moving the others.
  using SampledList = std::deque<Sampled>;
  std::shared_ptr<SampledList> sampled_ = std::make_shared<SampledList>();
  uint32_t sample_cursor_ = 0;
  // Counts the sampling passes (`SampleDue` calls).
  uint32_t sample_pass_ = 0;
  // The sampling passes under way: their values are charged to the
  // notification budget when each ends, together.
  uint32_t passes_running_ = 0;
  // Whether the sampler holds it.
  bool in_sampler_ = false;
  // Client handles whose values a full queue dropped: their next value
  // published carries the Overflow bit.
  std::set<uint32_t> overflowed_handles_;
  uint32_t timer_period_ = 0;
  TimerType timer_;
  // A publishing tick's publish put off to after the next sampling slices
  // (null: none), the tick's time, and the slices it waited for. Whether
  // the last sampling pass left items it did not reach.
  TimerType put_off_;
  int64_t put_off_now_ = 0;
  uint32_t put_off_slices_ = 0;
  bool pass_cut_short_ = false;
  bool closed_ = false;
  uint64_t dropped_ = 0;
  static constexpr double kMinimumTimedInterval = 10.0;
};

using Subscription = BasicSubscription<opcua::Timer>;

inline constexpr OpcUa_StatusCode kBadTooManySubscriptions = 0x80770000;
inline constexpr OpcUa_StatusCode kBadTooManyPublishRequests = 0x80780000;
inline constexpr OpcUa_StatusCode kBadSubscriptionIdInvalid = 0x80280000;
inline constexpr OpcUa_StatusCode kBadSessionIdInvalid = 0x80250000;
inline constexpr OpcUa_StatusCode kBadSessionClosed = 0x80260000;

}  // namespace opcua::server

#endif  // SERVER_OPCUA_OPCUA_SUBSCRIPTION_H_
