/*
 * Runs the session side of an OPC UA endpoint: it creates, activates, expires and evicts sessions
 * and pairs their subscriptions' notifications with waiting Publish requests. A session starts in
 * CreateSession, is charged to its principal in the shared pools at ActivateSession, and leaves
 * through CloseSession, expiry, eviction or the endpoint's Close. Anonymous sessions share one
 * principal and are counted a second time by address group and address. The endpoint's mutex is
 * taken before a session's or the pools'. Sessions, subscriptions and requests to be ended are
 * first moved into local containers under a lock, then closed or answered once it is released.
 */
#include "server/opcua/opcua_endpoint.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "net/base/address_key.h"

namespace opcua::server {

namespace {

// Sixty seconds in microseconds, used when the requested time-out is not a number.
constexpr int64_t kDefaultSessionTimeoutUs = 60'000'000;

// Brings the requested milliseconds into the range of the limits. The comparisons are made on
// doubles, because casting a double outside the range of int64_t is undefined. With limits of 10 s
// and 1 h, a request of 0 gives 10 s, 1200000 ms gives 20 minutes and infinity gives 1 h.
base::TimeDelta ReviseSessionTimeout(double requested_ms,
                                     const OpcUaLimits& limits) {
  const int64_t minimum = limits.min_session_timeout.InMicroseconds();
  const int64_t kMaximumSessionTimeoutUs =
      limits.max_session_timeout.InMicroseconds();
  // Tested first, since every ordered comparison with NaN is false and the next test would turn it
  // into the minimum instead of the default.
  if (std::isnan(requested_ms))
    return base::TimeDelta::FromMicroseconds(
        std::max(kDefaultSessionTimeoutUs, minimum));
  const double us = requested_ms * 1000.0;
  // Zero, negative values and minus infinity all end here.
  if (!(us >= static_cast<double>(minimum)))
    return base::TimeDelta::FromMicroseconds(minimum);
  if (us > static_cast<double>(kMaximumSessionTimeoutUs))
    return base::TimeDelta::FromMicroseconds(kMaximumSessionTimeoutUs);
  return base::TimeDelta::FromMicroseconds(static_cast<int64_t>(us));
}

// An authentication token: 256 bits from the kernel's cryptographic
// generator, as an opaque NodeId that no client can guess or count to.
NodeIdKey NewAuthenticationToken() {
  OpcUa_Byte random[32];
  for (size_t filled = 0; filled < sizeof(random);) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the rest. If 20 bytes came, the next call fills the remaining 12 from offset 20.
    const ssize_t n = getrandom(random + filled, sizeof(random) - filled, 0);
    // An interrupted call leaves `filled` as it was and is repeated; on other errors the token is
    // given up, so a partly filled buffer never becomes one.
    if (n < 0 && errno != EINTR)
      throw StatusCodeException(OpcUa_BadInternalError);
    if (n > 0) filled += static_cast<size_t>(n);
  }
  Owned<OpcUa_NodeId> id;
  // The identifier is a union: the type says that the 32 bytes copied next are to be read as a
  // byte string.
  id->IdentifierType = OpcUa_IdentifierType_Opaque;
  Check(OpcUa_ByteString_Copy(&id->Identifier.ByteString, random,
                              sizeof(random)));
  return NodeIdKey(id.get());
}

}  // namespace

// Takes and gives back a session's places in one pool of its principal,
// and for an anonymous session in its address group's part of the
// anonymous share.
class PoolGate final : public MonitoredItemBudget::Gate {
 public:
  PoolGate(std::shared_ptr<ClientPools> pools, LedgerPool ClientPools::*pool,
           LedgerHolderId holder)
      : pools_(std::move(pools)), pool_(pool), holder_(holder) {}

  // All or nothing: either both ledgers take `count` or neither does. The address group's part is
  // only checked at first and charged after the pool has agreed, so a refusal by either has
  // nothing to undo. The mutex is held throughout, which keeps the check valid until the charge.
  bool Take(size_t count) override {
    std::lock_guard<std::mutex> lock(pools_->mutex);
    // A session that was never activated through the endpoint (made by
    // the endpoint's own code) has no principal to charge.
    auto it = pools_->principals.find(holder_);
    if (it == pools_->principals.end()) return true;
    LedgerPool& pool = (*pools_).*pool_;
    // Being listed in anonymous_groups is what marks the session as anonymous here; MoveLocked
    // keeps that list in step with the principal.
    auto group = pools_->anonymous_groups.find(holder_);
    LedgerPool& part = pools_->AnonymousPartOf(pool);
    if (group != pools_->anonymous_groups.end() &&
        part.Check(group->second, count) != LedgerPool::Verdict::kTaken)
      return false;
    if (pool.Take(it->second, holder_, count) != LedgerPool::Verdict::kTaken)
      return false;
    if (group != pools_->anonymous_groups.end())
      part.Charge(group->second, holder_, count);
    return true;
  }
  // Releases from both ledgers without asking who holds the session now, as it may have changed
  // principal since Take. MoveLocked has then carried the charges over, so the places are found by
  // holder and not by principal.
  void Give(size_t count) override {
    std::lock_guard<std::mutex> lock(pools_->mutex);
    LedgerPool& pool = (*pools_).*pool_;
    pool.Release(holder_, count);
    pools_->AnonymousPartOf(pool).Release(holder_, count);
  }

 private:
  // Shared, so that the pools outlive the gate even if the budget that owns it goes last.
  const std::shared_ptr<ClientPools> pools_;
  // A pointer to member lets one class serve the subscriptions and the items alike; it is resolved
  // against pools_ at each call.
  LedgerPool ClientPools::*const pool_;
  const LedgerHolderId holder_;
};

// Leaves member_share at its default, since it is the anonymous parts that divide a group's share
// further by address.
LedgerPool::Limits PoolLimits(size_t size, size_t share, size_t reserve) {
  LedgerPool::Limits limits;
  limits.size = size;
  limits.share = share;
  limits.reserve = reserve;
  return limits;
}

// The whole anonymous part is as large as the share of one principal; an address group gets half
// of it and a single address a quarter. A share of 10 gives size 10, 5 per group and 2 per
// address. Shares too small to divide still give 1, so a share of 1 admits one holder.
LedgerPool::Limits AnonymousShareLimits(size_t share) {
  LedgerPool::Limits limits;
  limits.size = share;
  limits.share = std::max<size_t>(1, share / 2);
  limits.member_share = std::max<size_t>(1, share / 4);
  return limits;
}

// Made once and never destroyed, so it can still be copied while other static objects are torn
// down at exit.
Principal AnonymousPrincipal() {
  static const Principal* const anonymous =
      new Principal(Principal::ForAnonymous());
  return *anonymous;
}

// In the three main pools all anonymous sessions together count as one principal, bounded by the
// per-user share. The three anonymous ledgers are therefore built from that same share and divide
// it among address groups.
ClientPools::ClientPools(const OpcUaLimits& limits)
    : sessions(PoolLimits(limits.max_sessions, limits.sessions_per_user,
                          limits.sessions_reserve),
               "OPC UA sessions"),
      subscriptions(PoolLimits(limits.max_subscriptions,
                               limits.subscriptions_per_user,
                               limits.subscriptions_reserve),
                    "OPC UA subscriptions"),
      items(PoolLimits(limits.max_monitored_items,
                       limits.monitored_items_per_user,
                       limits.monitored_items_reserve),
            "OPC UA monitored items"),
      anonymous_sessions(AnonymousShareLimits(limits.sessions_per_user),
                         "OPC UA anonymous sessions"),
      anonymous_subscriptions(
          AnonymousShareLimits(limits.subscriptions_per_user),
          "OPC UA anonymous subscriptions"),
      anonymous_items(AnonymousShareLimits(limits.monitored_items_per_user),
                      "OPC UA anonymous monitored items") {}

// Recognises the pool by its address, so `pool` must be a reference to one of the three main
// members. A copy, or one of the anonymous ledgers, would be answered with the items' part.
LedgerPool& ClientPools::AnonymousPartOf(LedgerPool& pool) {
  if (&pool == &sessions) return anonymous_sessions;
  if (&pool == &subscriptions) return anonymous_subscriptions;
  return anonymous_items;
}

// Makes `who` the holder of the session and of everything it holds. It charges without checking
// and cannot refuse, so the caller holds the mutex and has already asked MisfitLocked and the
// sessions' ledgers.
void ClientPools::MoveLocked(LedgerHolderId session, const Principal& who,
                             const std::string& address, base::TimeTicks now) {
  // Also true for a session never charged before, which has no principal yet. A re-activation by
  // the same principal skips the block and so keeps the time at which its place was first charged.
  if (sessions.PrincipalOf(session) != who) {
    sessions.ReleaseAll(session);
    sessions.Charge(who, session, 1, now);
    subscriptions.Move(session, who);
    items.Move(session, who);
    principals.insert_or_assign(session, who);
  }
  // Never refused, as the moves above: the caller checked the sessions.
  for (LedgerPool* pool : {&sessions, &subscriptions, &items}) {
    LedgerPool& part = AnonymousPartOf(*pool);
    // The part is rebuilt even when the principal stays the same, as the address may have changed.
    // An anonymous session with 2 subscriptions and 40 items gives back 1, 2 and 40 places in its
    // old group and takes the same numbers in the new one.
    part.ReleaseAll(session);
    if (who != AnonymousPrincipal()) continue;
    if (const size_t held = pool->HeldByHolder(session))
      part.Charge(Principal::ForAddress(address), session, held, now);
  }
  // PoolGate reads this entry to decide whether to charge the anonymous part, so it must change
  // together with the charges above.
  if (who == AnonymousPrincipal())
    anonymous_groups.insert_or_assign(session, Principal::ForAddress(address));
  else
    anonymous_groups.erase(session);
}

// Returns the first pool in which the session's subscriptions or items would not fit under `who`
// at `address`, or null when all fit. Nothing is changed. The place of the session itself is not
// looked at; ActivateSession checks that separately. The caller holds the mutex.
const LedgerPool* ClientPools::MisfitLocked(LedgerHolderId session,
                                            const Principal& who,
                                            const std::string& address) {
  const Principal group = Principal::ForAddress(address);
  for (LedgerPool* pool : {&subscriptions, &items}) {
    const size_t held = pool->HeldByHolder(session);
    const auto from = pool->PrincipalOf(session);
    // Nothing held fits anywhere, whatever the shares are.
    if (held == 0 || !from) continue;
    // With a share of 100, of which `who` already holds 70, a session bringing 40 is a misfit
    // because 110 exceeds 100. Under an unchanged principal its places are already part of that
    // sum, so the test is left out.
    if (from->key != who.key) {
      // A move: the total stays, the share of `who` must take it all.
      if (pool->HeldBy(who) + held > pool->ShareOf(who)) return pool;
      // From one with full rights, it must also find room outside the
      // reserve (counted as if new: the stricter).
      if (from->full_rights && !who.full_rights &&
          pool->Check(who, held) != LedgerPool::Verdict::kTaken)
        return pool;
    }
    if (who != AnonymousPrincipal()) continue;
    const LedgerPool& part = AnonymousPartOf(*pool);
    size_t group_held = part.HeldBy(group);
    // A session already in this group is part of group_held and is taken out before `held` is
    // added. If the group holds 30, of which 12 are this session's, the sum is 18 + 12 and not 42.
    if (const auto now_in = part.PrincipalOf(session);
        now_in && now_in->key == group.key)
      group_held -= part.HeldByHolder(session);
    if (group_held + held > part.ShareOf(group)) return pool;
    // The same for the single address: the other sessions at exactly this address are added up,
    // and this session is left out because `held` stands for it.
    size_t address_held = 0;
    for (const auto& [id, at] : anonymous_groups) {
      if (id != session && at == group) address_held += part.HeldByHolder(id);
    }
    const size_t address_share = part.limits().member_share;
    // A member share of zero means that single addresses have no limit of their own.
    if (address_share != 0 && address_held + held > address_share) return pool;
  }
  return nullptr;
}

// Takes the mutex itself, so it must not be called with it held. The result is empty for a session
// that was never activated through the endpoint.
std::optional<Principal> ClientPools::PrincipalOf(
    LedgerHolderId session) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = principals.find(session);
  if (it == principals.end()) return std::nullopt;
  return it->second;
}

// ---- Session ----

Session::Session(SessionParams&& params, const base::TickClock* clock)
    : session_id_(std::move(params.session_id)),
      name_(std::move(params.name)),
      authentication_token_(std::move(params.authentication_token)),
      handlers_(std::move(params.handlers)),
      clock_(clock),
      timeout_(params.timeout),
      activation_timeout_(params.activation_timeout),
      created_(clock->NowTicks()),
      last_activity_(created_),
      channel_id_(params.channel_id),
      address_(std::move(params.address)),
      address_key_(net::AddressKey(address_)),
      item_budget_(std::make_shared<MonitoredItemBudget>(
          params.max_monitored_items, std::move(params.endpoint_item_budget),
          params.pools ? std::make_shared<PoolGate>(
                             params.pools, &ClientPools::items, params.holder)
                       : nullptr)),
      sampler_(std::move(params.sampler)),
      endpoint_subscriptions_(std::move(params.endpoint_subscriptions)),
      pools_(std::move(params.pools)),
      holder_(params.holder),
      max_subscriptions_(params.max_subscriptions),
      notification_budget_(std::move(params.notification_budget)) {}

// The timer is declared outside the block, so it is destroyed after the mutex has been released
// and not under it.
Session::~Session() {
  opcua::Timer timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer = std::move(timer_);
  }
}

// Starts the idle time-out afresh. It does not extend the activation time-out, which counts from
// the session's creation.
void Session::Touch() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_activity_ = clock_->NowTicks();
}

// Two limits apply. With an activation time-out of 10 s and a time-out of 60 s, a session not
// activated expires at 10 s even if touched at 9 s; once activated, the same touch lets it live
// until 69 s. Losing the channel changes neither.
bool Session::IsExpired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const base::TimeTicks now = clock_->NowTicks();
  if (!activated_ && now - created_ >= activation_timeout_) return true;
  return now - last_activity_ >= timeout_;
}

// Binds the session to its new channel and address and returns the channel it had before, so that
// the caller can refresh both. Clearing orphaned_since_ takes the session out of reach of
// eviction, which picks orphans.
uint32_t Session::Activate(uint32_t channel_id, const std::string& address,
                           bool anonymous) {
  std::string key = net::AddressKey(address);
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t before = channel_id_;
  activated_ = true;
  anonymous_ = anonymous;
  channel_id_ = channel_id;
  address_ = address;
  address_key_ = std::move(key);
  orphaned_since_.reset();
  return before;
}

// A session without a principal in the pools is represented by its address. Both lookups take a
// mutex of their own, so neither mutex_ nor the pools' may be held by the caller.
Principal Session::principal() const {
  if (pools_) {
    if (auto who = pools_->PrincipalOf(holder_)) return *who;
  }
  return Principal::ForAddress(address());
}

// Where the anonymous charges of this session belong; empty when a user holds it.
std::optional<Principal> Session::anonymous_place() const {
  if (principal() != AnonymousPrincipal()) return std::nullopt;
  return Principal::ForAddress(address());
}

// Works on a copy of the list. A subscription that joins the session after the copy was made is
// not missed, because CreateSubscription ends with a MoveTo of its own.
void Session::MoveSubscriptionsTo(
    const Principal& who, const std::optional<Principal>& anonymous_at) {
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, subscription] : subscriptions_)
      subscriptions.push_back(subscription);
  }
  // Unlocked: a subscription takes its own mutex, then the budget's.
  for (const auto& subscription : subscriptions)
    subscription->MoveTo(who, anonymous_at);
}

uint32_t Session::channel_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channel_id_;
}

std::string Session::address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

std::string Session::address_key() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_key_;
}

bool Session::activated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activated_;
}

// False before activation as well, so a false result alone does not mean that a user holds the
// session.
bool Session::anonymous() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activated_ && anonymous_;
}

// An orphan keeps the id of its lost channel, so comparing the ids is not enough and
// orphaned_since_ must be empty too.
bool Session::active_on(uint32_t channel_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activated_ && !closed_ && !orphaned_since_ &&
         channel_id_ == channel_id;
}

// Marks the session as an orphan but leaves it open, so a client can activate it again on another
// channel until it expires or is evicted. A repeated report keeps the first time, from which the
// grace period is counted.
bool Session::OnChannelClosed(uint32_t channel_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (channel_id_ != channel_id || orphaned_since_) return false;
  orphaned_since_ = clock_->NowTicks();
  return true;
}

std::optional<base::TimeTicks> Session::orphaned_since() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return orphaned_since_;
}

// The first call ends the session and returns true; later ones find closed_ set and do nothing.
// The flag is set under the same lock that empties the containers. Publish and CreateSubscription
// test it under that lock before they insert, so nothing can be added afterwards.
bool Session::Close() {
  opcua::Timer timer;
  std::map<uint32_t, std::shared_ptr<Subscription>> subscriptions;
  std::list<PendingPublish> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    timer = std::move(timer_);
    subscriptions.swap(subscriptions_);
    pending.swap(pending_publishes_);
    status_changes_.clear();
  }
  // Stopped outside the lock: a running tick may want it.
  for (auto& [id, subscription] : subscriptions) subscription->Close();
  // Every request is answered, so that none holds its channel's count of
  // pending requests (an answer on a channel that is gone sends nothing).
  for (auto& old : pending) {
    old.response->ResponseHeader.ServiceResult = kBadSessionClosed;
    old.callback(std::move(old.response));
  }
  return true;
}

bool Session::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// The timer is made before the lock is taken, as its first tick may already want the mutex. Only
// the hand-over is locked, against Close, which moves the timer out.
void Session::StartTimer(std::function<void()> on_tick) {
  opcua::Timer timer =
      opcua::Timer::Make(timer_period_, std::move(on_tick), clock_);
  std::lock_guard<std::mutex> lock(mutex_);
  timer_ = std::move(timer);
}

// The limits are checked twice, around the building and starting of the subscription, which happen
// unlocked. In between, one place is reserved in the endpoint's budget and in the principal's
// pool. The revised timing replaces the requested values in `request`, where the caller can read
// it.
std::shared_ptr<Subscription> Session::CreateSubscription(
    OpcUa_CreateSubscriptionRequest& request) {
  const SubscriptionTiming timing = ReviseSubscriptionTiming(
      request.RequestedPublishingInterval, request.RequestedLifetimeCount,
      request.RequestedMaxKeepAliveCount);
  request.RequestedPublishingInterval = timing.publishing_interval;
  request.RequestedLifetimeCount = timing.lifetime_count;
  request.RequestedMaxKeepAliveCount = timing.max_keep_alive_count;
  SubscriptionParams params;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw StatusCodeException(kBadSessionIdInvalid);
    // Creation ends when the counter reaches 0xFFFFFFFF, before it could wrap round to ids already
    // in use.
    if (subscriptions_.size() >= max_subscriptions_ ||
        next_subscription_id_ == 0xFFFFFFFF)
      throw StatusCodeException(kBadTooManySubscriptions);
  }
  // The endpoint's place, held by the subscription until it goes, and its
  // principal's.
  params.place = endpoint_subscriptions_;
  if (pools_) {
    // A budget of a single place with the endpoint's budget behind it and a gate to the
    // principal's pool, so that one TryReserve asks all of them and one Release gives everything
    // back.
    params.place = std::make_shared<MonitoredItemBudget>(
        1, params.place,
        std::make_shared<PoolGate>(pools_, &ClientPools::subscriptions,
                                   holder_));
  }
  if (params.place && !params.place->TryReserve())
    throw StatusCodeException(kBadTooManySubscriptions);
  {
    // The id is drawn after the place is granted, so refused requests use none up.
    std::lock_guard<std::mutex> lock(mutex_);
    params.id = next_subscription_id_++;
  }
  params.sampler = sampler_;
  params.notification_budget = notification_budget_;
  params.principal = principal();
  params.anonymous_at = anonymous_place();
  params.publishing_interval = request.RequestedPublishingInterval;
  params.lifetime_count = request.RequestedLifetimeCount;
  params.max_keep_alive_count = request.RequestedMaxKeepAliveCount;
  params.max_notifications_per_publish =
      request.MaxNotificationsPerPublish == 0
          ? 0xFFFFFFFF
          : request.MaxNotificationsPerPublish;
  params.publishing_enabled = request.PublishingEnabled != 0;
  params.priority = request.Priority;
  params.create_monitored_item = handlers_.create_monitored_item;
  params.check_nodes = handlers_.check_nodes;
  params.item_budget = item_budget_;
  // The session owns its subscriptions; if they held the session by a shared pointer in turn,
  // neither would ever be freed. A callback that comes after the session is gone does nothing.
  std::weak_ptr<Session> weak_session = weak_from_this();
  // Must be called without the subscription's own mutex: ProcessPublishQueue locks the session
  // first and the subscription second, and the reverse order could deadlock.
  params.notify = [weak_session] {
    if (auto session = weak_session.lock()) session->ProcessPublishQueue();
  };
  // Takes the subscription out of the session and queues a status change in its place. If
  // DeleteSubscriptions or Close removed it first, the id is not found and nothing is reported.
  // The id is captured by value because `params` is moved away below.
  params.expire = [weak_session, id = params.id] {
    std::shared_ptr<Subscription> erased;
    auto session = weak_session.lock();
    if (!session) return;
    {
      std::lock_guard<std::mutex> lock(session->mutex_);
      auto it = session->subscriptions_.find(id);
      if (it == session->subscriptions_.end()) return;
      erased = std::move(it->second);
      session->subscriptions_.erase(it);
      // The client learns of the end from the next Publish.
      session->status_changes_.push_back({id, erased->next_sequence_number()});
    }
    // `erased` goes after the session's mutex is released.
    session->ProcessPublishQueue();
  };
  std::shared_ptr<Subscription> subscription;
  // A copy kept for the handler below, since params.place is gone once `params` has been moved.
  const auto place = params.place;
  try {
    subscription = std::make_shared<Subscription>(std::move(params));
  } catch (...) {
    // Made, the subscription gives its place back when it goes.
    if (place) place->Release(1);
    throw;
  }
  // Started unlocked: its first tick may already want the session.
  subscription->Start();
  bool refused = false;
  OpcUa_StatusCode status = OpcUa_Good;
  {
    // The lock was dropped since the first check, so the session may have been closed or filled by
    // other requests meanwhile. The refusal is only noted here; the subscription, already running,
    // is closed after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      refused = true;
      status = kBadSessionIdInvalid;
    } else if (subscriptions_.size() >= max_subscriptions_) {
      refused = true;
      status = kBadTooManySubscriptions;
    } else {
      subscriptions_.emplace(subscription->id(), subscription);
    }
  }
  if (refused) {
    subscription->Close();
    throw StatusCodeException(status);
  }
  // Activated as another user meanwhile: charged to that one.
  if (pools_) subscription->MoveTo(principal(), anonymous_place());
  return subscription;
}

// The shared pointer keeps the subscription alive for the caller even if another request deletes
// it at the same moment.
std::shared_ptr<Subscription> Session::FindSubscription(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = subscriptions_.find(id);
  return it == subscriptions_.end() ? nullptr : it->second;
}

// Answers each id on its own, in the order of the request. For the ids 7, 7, 9 with 7 and 9
// present, the results are good, invalid id and good, because the first 7 has already left the
// map.
Vector<OpcUa_UInt32> Session::DeleteSubscriptions(
    const OpcUa_DeleteSubscriptionsRequest& request) {
  Vector<OpcUa_UInt32> results(request.NoOfSubscriptionIds);
  std::vector<std::shared_ptr<Subscription>> taken;
  // Reserved up front so that push_back does not have to allocate, and possibly throw, with part
  // of the subscriptions already taken out.
  taken.reserve(static_cast<size_t>(results.size()));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (OpcUa_Int32 i = 0; i < results.size(); ++i) {
      auto it = subscriptions_.find(request.SubscriptionIds[i]);
      if (it == subscriptions_.end()) {
        results[i] = kBadSubscriptionIdInvalid;
        continue;
      }
      taken.push_back(std::move(it->second));
      subscriptions_.erase(it);
      results[i] = OpcUa_Good;
    }
  }
  for (auto& subscription : taken) subscription->Close();
  // Requests that wait with no subscription left are answered now.
  if (!taken.empty()) ProcessPublishQueue();
  return results;
}

// Handles the acknowledgements, queues the request and then tries to answer from the queue. The
// entry is built in a list of one so that splice can later move it into the queue without an
// allocation or a copy.
void Session::Publish(OpcUa_PublishRequest& request,
                      std::function<void(PublishResponse&&)> callback) {
  std::list<PendingPublish> entry(1);
  PendingPublish& pending = entry.front();
  pending.callback = std::move(callback);
  pending.timeout_hint_ms = request.RequestHeader.TimeoutHint;
  Vector<OpcUa_UInt32> results(request.NoOfSubscriptionAcknowledgements);
  for (OpcUa_Int32 i = 0; i < results.size(); ++i) {
    const auto& ack = request.SubscriptionAcknowledgements[i];
    auto subscription = FindSubscription(ack.SubscriptionId);
    // An unknown subscription or sequence number marks this one result as bad; the rest of the
    // request is still served.
    results[i] = subscription && subscription->Acknowledge(ack.SequenceNumber)
                     ? OpcUa_Good
                     : OpcUa_Bad;
  }
  // Stored before the request joins the queue: from then on another thread may answer it and move
  // its response away.
  results.release(&pending.response->NoOfResults, &pending.response->Results);

  std::list<PendingPublish> pushed_out;
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed = closed_;
    if (!closed) {
      // A request from the client counts as a sign of life for every subscription of the session,
      // whichever ones it acknowledges.
      for (auto& [id, subscription] : subscriptions_)
        subscription->ResetLifetime();
      pending.received = clock_->NowTicks();
      // A full queue drops its oldest request to take the new one, so its length stays at the cap.
      // Were the cap 10, the eleventh request would push out the first, which is answered below
      // once the lock is released.
      if (pending_publishes_.size() >= kMaxPendingPublishes) {
        pushed_out.splice(pushed_out.end(), pending_publishes_,
                          pending_publishes_.begin());
      }
      pending_publishes_.splice(pending_publishes_.end(), entry);
    }
  }
  if (closed) {
    // Closed while the request was on its way: answered all the same.
    pending.response->ResponseHeader.ServiceResult = kBadSessionClosed;
    pending.callback(std::move(pending.response));
    return;
  }
  for (auto& old : pushed_out) {
    old.response->ResponseHeader.ServiceResult = kBadTooManyPublishRequests;
    old.callback(std::move(old.response));
  }
  ProcessPublishQueue();
}

// Answers waiting requests, oldest first, as long as there is something to send. It runs after
// each event that may bring an answer: a new request, a notification, or the end of a
// subscription. The callbacks are called after the lock is released, so they may enter the session
// again.
void Session::ProcessPublishQueue() {
  std::list<PendingPublish> answered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    while (!pending_publishes_.empty()) {
      PendingPublish& pending = pending_publishes_.front();
      bool done = false;
      try {
        // Ended subscriptions are reported before notifications. The entry is popped only after it
        // has been written, so if filling throws, the change is still there for the next request.
        if (!status_changes_.empty()) {
          FillStatusChange(status_changes_.front(), pending.response.get());
          status_changes_.pop_front();
          done = true;
        }
        // The subscriptions take turns from the one after the last served,
        // so that a client that falls behind still hears from each.
        const auto start = subscriptions_.lower_bound(next_to_publish_);
        for (auto it = start; !done && it != subscriptions_.end(); ++it)
          if ((done = it->second->Publish(pending.response.get())))
            next_to_publish_ = it->first + 1;
        for (auto it = subscriptions_.begin(); !done && it != start; ++it)
          if ((done = it->second->Publish(pending.response.get())))
            next_to_publish_ = it->first + 1;
        if (!done && subscriptions_.empty()) {
          // Nothing could ever answer it.
          pending.response->ResponseHeader.ServiceResult = kBadNoSubscription;
          done = true;
        }
      } catch (...) {
        // This request gets a fault; what could not be sent stays queued.
        pending.response->ResponseHeader.ServiceResult =
            detail::StatusOfCurrentException();
        done = true;
      }
      // If the oldest request finds nothing to send, the later ones would not either, so all of
      // them go on waiting.
      if (!done) break;
      // Moving the list node does not move the request itself, and the callback runs later with
      // the response filled here.
      answered.splice(answered.end(), pending_publishes_,
                      pending_publishes_.begin());
    }
  }
  for (auto& pending : answered) pending.callback(std::move(pending.response));
}

// Writes a notification message with a single status change, which tells the client that the
// subscription timed out. The extension object is built first, so a failure there throws before
// the response is touched. release then hands the array over to the response.
void Session::FillStatusChange(const StatusChange& change,
                               OpcUa_PublishResponse& response) {
  Vector<OpcUa_ExtensionObject> data(1);
  void* body = nullptr;
  Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_StatusChangeNotification_EncodeableType, &data[0], &body));
  static_cast<OpcUa_StatusChangeNotification*>(body)->Status = OpcUa_BadTimeout;
  OpcUa_NotificationMessage_Clear(&response.NotificationMessage);
  response.NotificationMessage.SequenceNumber = change.sequence_number;
  response.NotificationMessage.PublishTime = OpcUa_DateTime_UtcNow();
  data.release(&response.NotificationMessage.NoOfNotificationData,
               &response.NotificationMessage.NotificationData);
  response.SubscriptionId = change.subscription_id;
  response.MoreNotifications = false;
}

// Answers the Publish requests that outlived their own time-out hint. A request with a hint of
// 5000 ms received at 100 s is answered at the first tick from 105 s on. A hint of zero sets no
// limit.
void Session::OnTimer() {
  std::list<PendingPublish> timed_out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const base::TimeTicks now = clock_->NowTicks();
    for (auto it = pending_publishes_.begin();
         it != pending_publishes_.end();) {
      // Fetched before the splice, as `it` then belongs to timed_out and stepping it would walk
      // through the wrong list.
      auto next = std::next(it);
      if (it->timeout_hint_ms != 0 &&
          now - it->received >=
              base::TimeDelta::FromMilliseconds(it->timeout_hint_ms))
        timed_out.splice(timed_out.end(), pending_publishes_, it);
      it = next;
    }
  }
  for (auto& pending : timed_out) {
    pending.response->ResponseHeader.ServiceResult = OpcUa_BadTimeout;
    pending.callback(std::move(pending.response));
  }
}

size_t Session::subscription_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscriptions_.size();
}

// Adds up the queue sizes granted to the items of all subscriptions. ActivateSession needs the sum
// before it takes its locks, to see whether it fits the share of a new principal.
size_t Session::QueueGrants() const {
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, subscription] : subscriptions_)
      subscriptions.push_back(subscription);
  }
  // Unlocked: a subscription takes its own mutex.
  size_t grants = 0;
  for (const auto& subscription : subscriptions)
    grants += subscription->QueueCapacity();
  return grants;
}

size_t Session::pending_publish_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_publishes_.size();
}

namespace detail {

// Turns the exception being handled into a status by throwing it again. It may be called only from
// within a catch block: with no exception in flight, `throw;` ends the program.
OpcUa_StatusCode StatusOfCurrentException() {
  try {
    throw;
  } catch (const StatusCodeException& e) {
    return e.status();
  } catch (const std::bad_alloc&) {
    return OpcUa_BadOutOfMemory;
  } catch (...) {
    return OpcUa_BadInternalError;
  }
}

// ---- Registry ----

EndpointRegistry& EndpointRegistry::Get() {
  // Never destroyed, so an event that arrives while the process exits still finds the registry.
  static EndpointRegistry* const registry = new EndpointRegistry;
  return *registry;
}

// The registry's reference keeps an open endpoint alive until Unregister, even if its creator lets
// go. A handle that is already present keeps its first entry, as emplace does not overwrite.
void EndpointRegistry::Register(OpcUa_Endpoint handle,
                                std::shared_ptr<EndpointImpl> endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  endpoints_.emplace(handle, std::move(endpoint));
}

std::shared_ptr<EndpointImpl> EndpointRegistry::Find(OpcUa_Endpoint handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = endpoints_.find(handle);
  return it == endpoints_.end() ? nullptr : it->second;
}

void EndpointRegistry::Unregister(OpcUa_Endpoint handle) {
  // This may be the last reference, and the endpoint's destructor deletes the stack handle. Run
  // under the lock, it would block events that look up their endpoint through Find.
  std::shared_ptr<EndpointImpl> endpoint;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = endpoints_.find(handle);
  if (it == endpoints_.end()) return;
  endpoint = std::move(it->second);
  endpoints_.erase(it);
  // `endpoint` goes after the lock is released (declared before it).
}

// `visit` runs with the registry's mutex held, so it must not call Register, Find, Unregister or
// size.
void EndpointRegistry::ForEach(
    const std::function<void(const EndpointImpl&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [handle, endpoint] : endpoints_) visit(*endpoint);
}

size_t EndpointRegistry::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return endpoints_.size();
}

// ---- Endpoint ----

EndpointImpl::EndpointImpl(OpcUa_Endpoint_SerializerType serializer,
                           const base::TickClock* clock,
                           const OpcUaLimits& limits)
    : clock_(clock), limits_(limits) {
  Check(OpcUa_Endpoint_Create(&handle_, serializer, GetServiceTable()));
  OpcUa_Endpoint_SetTickClock(handle_, clock_);
  // Every activated session holds at most one channel, and channels
  // without one have their own pool: the connection cap leaves room for
  // both, so that those pools, with their shares and reserve, decide who
  // gets in, not whoever filled the connections first.
  OpcUaLimits stack_limits = limits_;
  // Raised in the stack's copy alone; limits_ keeps the configured value. With 100 connections, 80
  // sessions and 40 channels without a session, the stack is given 120.
  stack_limits.max_connections =
      std::max(limits_.max_connections,
               limits_.max_sessions + limits_.max_pre_session_channels);
  OpcUa_Endpoint_SetLimits(handle_, stack_limits);
}

EndpointImpl::~EndpointImpl() {
  if (handle_) OpcUa_Endpoint_Delete(&handle_);
}

void EndpointImpl::SetApplicationDescription(const char* application_uri,
                                             const char* product_uri,
                                             const char* application_name) {
  CopyString(application_uri, application_uri_.get());
  CopyString(product_uri, product_uri_.get());
  // Clears the whole text, so a locale from an earlier call does not stay beside the new name.
  OpcUa_LocalizedText_Clear(&application_name_.get());
  CopyString(application_name, application_name_->Text);
}

namespace {
// Passes on the closing of channels and ignores other events. The endpoint is looked up by its
// handle and not through the callback's data pointer: the registry returns a reference that keeps
// it alive during the call, and nothing once it is unregistered.
OpcUa_StatusCode OnEndpointEvent(OpcUa_Endpoint handle, void*,
                                 OpcUa_Endpoint_Event event, OpcUa_StatusCode,
                                 OpcUa_UInt32 channel_id) {
  if (event != OpcUa_Endpoint_Event_SecureChannelClosed) return OpcUa_Good;
  if (auto endpoint = EndpointRegistry::Get().Find(handle))
    endpoint->OnChannelClosed(channel_id);
  return OpcUa_Good;
}
}  // namespace

namespace {

// Keeps the status for callers that test it, and says what could not listen.
class OpenException : public StatusCodeException {
 public:
  OpenException(OpcUa_StatusCode status, std::string text)
      : StatusCodeException(status), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  // Kept as a member because what() returns a pointer into it, which must last as long as the
  // exception.
  std::string text_;
};

}  // namespace

// Registers the endpoint before opening it, since events may come as soon as the stack listens and
// they find the endpoint only in the registry. Both handlers undo the registration, so a failed
// open leaves no entry. The object must be owned by a shared_ptr for shared_from_this to work.
void EndpointImpl::Open(
    const char* url, bool listen_on_all, const OpcUa_ByteString& certificate,
    const OpcUa_Key& private_key,
    const OpcUa_CertificateStoreConfiguration& pki_config,
    OpcUa_UInt32 policy_count,
    const OpcUa_Endpoint_SecurityPolicyConfiguration* policies) {
  std::shared_ptr<EndpointImpl> self = shared_from_this();
  EndpointRegistry::Get().Register(handle_, self);
  // Lets the stack ask who holds a channel. The weak pointer matters: the endpoint owns the
  // handle, and a shared one stored there would keep the endpoint alive through its own handle.
  OpcUa_Endpoint_SetChannelSessionQuery(
      handle_,
      [weak = std::weak_ptr<EndpointImpl>(self)](
          uint32_t channel_id) -> std::optional<Principal> {
        auto endpoint = weak.lock();
        if (!endpoint) return std::nullopt;
        return endpoint->ChannelHolder(channel_id);
      });
  try {
    CopyString(url, url_.get());
    Check(OpcUa_Endpoint_Open(handle_, url, listen_on_all, &OnEndpointEvent,
                              this, &certificate, &private_key, &pki_config,
                              policy_count, policies));
  } catch (const StatusCodeException& e) {
    EndpointRegistry::Get().Unregister(handle_);
    // The status alone does not tell an operator which port is taken.
    const std::string reason = OpcUa_Endpoint_GetOpenError(handle_);
    // Without a reason from the stack the original exception goes on unchanged.
    if (reason.empty()) throw;
    throw OpenException(e.status(), reason + " (" + e.what() + ")");
  } catch (...) {
    EndpointRegistry::Get().Unregister(handle_);
    throw;
  }
}

// The stack is closed first and the registration removed last, so events raised while closing
// still find the endpoint. The sessions are swapped out because closing them runs callbacks that
// must not meet the lock. Unregister may drop the last reference, so no member is used after it.
void EndpointImpl::Close() {
  OpcUa_Endpoint_Close(handle_);
  std::map<NodeIdKey, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions.swap(sessions_);
  }
  for (auto& [token, session] : sessions) session->Close();
  EndpointRegistry::Get().Unregister(handle_);
}

// Prepares the parameters without the lock, then makes room and inserts the session under it, and
// closes evicted sessions afterwards. The new session is not yet charged to the pools: it has no
// principal until ActivateSession. Running out of room throws kBadTooManySessions.
std::shared_ptr<Session> EndpointImpl::CreateSession(
    const OpcUa_String& name, double requested_timeout_ms, uint32_t channel_id,
    const std::string& address) {
  SessionParams params;
  params.timeout = ReviseSessionTimeout(requested_timeout_ms, limits_);
  params.activation_timeout = limits_.activation_time;
  params.pools = pools_;
  params.max_subscriptions = limits_.max_subscriptions_per_session;
  params.max_monitored_items = limits_.max_monitored_items_per_session;
  params.channel_id = channel_id;
  params.address = address;
  params.endpoint_item_budget = item_budget_;
  params.sampler = sampler_;
  params.endpoint_subscriptions = subscriptions_;
  params.notification_budget = notification_budget_;
  params.authentication_token = NewAuthenticationToken();
  if (OpcUa_String_IsEmpty(&name))
    CopyString("Session", params.name.get());
  else
    CopyString(name, params.name.get());
  std::shared_ptr<Session> session;
  std::shared_ptr<Session> evicted;
  std::shared_ptr<Session> unactivated_evicted;
  // Null while the session may be created; otherwise the warning counter for the reason of the
  // refusal.
  opcua_stack_detail::WarningLimiter* refused = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refused =
        MakeRoomLocked(channel_id, address, &evicted, &unactivated_evicted);
    // Forgotten under the same lock that admits the newcomer, so the freed place cannot be taken
    // by another request in between.
    for (const auto* gone : {&evicted, &unactivated_evicted}) {
      if (*gone) ForgetLocked(*gone);
    }
    if (!refused && next_session_number_ == 0xFFFFFFFF)
      refused = &refused_warning_;
    if (!refused) {
      OpcUa_NodeId id;
      OpcUa_NodeId_Initialize(&id);
      id.NamespaceIndex = 100;
      id.Identifier.Numeric = next_session_number_;
      params.session_id = NodeIdKey(id);
      // The session number also serves as the holder id in the ledgers. As the counter only grows,
      // an id is not given out twice by this endpoint, and a lower id means an older session.
      params.holder = next_session_number_;
      params.handlers = handlers_;
      session = std::make_shared<Session>(std::move(params), clock_);
      // Raised after the session has been built, so a failed construction uses up no number.
      ++next_session_number_;
      sessions_.emplace(NodeIdKey(session->authentication_token()), session);
    }
  }
  if (evicted) {
    evicted->Close();
    evicted_warning_.Count();
  }
  if (unactivated_evicted) {
    unactivated_evicted->Close();
    unactivated_evicted_warning_.Count();
  }
  if (refused) {
    refused->Count();
    throw StatusCodeException(kBadTooManySessions);
  }
  // The timer starts outside the endpoint's lock; its tick closes the
  // session once no request came during its time-out.
  std::weak_ptr<EndpointImpl> weak_endpoint = weak_from_this();
  std::weak_ptr<Session> weak_session = session;
  try {
    // Each tick first times out this session's own Publish requests and then looks for expired
    // sessions in the whole endpoint. The weak pointers keep the timer from holding alive the
    // session that owns it.
    session->StartTimer([weak_endpoint, weak_session] {
      if (auto timed = weak_session.lock()) timed->OnTimer();
      if (auto endpoint = weak_endpoint.lock()) endpoint->ExpireSessions();
    });
  } catch (...) {
    // The token has not been given out yet, so nobody can have activated the session and it holds
    // no place in the ledgers.
    std::shared_ptr<Session> erased;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = sessions_.find(NodeIdKey(session->authentication_token()));
      if (it != sessions_.end()) {
        erased = std::move(it->second);
        sessions_.erase(it);
      }
    }
    throw;
  }
  return session;
}

// Decides whether a new session may be made, from the narrowest cap to the widest: channel,
// sessions of the address not activated, all not activated, address, endpoint. Null means yes,
// possibly at the cost of the sessions named through the two out pointers, which the caller must
// forget and close. Called with mutex_ held.
opcua_stack_detail::WarningLimiter* EndpointImpl::MakeRoomLocked(
    uint32_t channel_id, const std::string& address,
    std::shared_ptr<Session>* evicted,
    std::shared_ptr<Session>* unactivated_evicted) {
  const std::string key = net::AddressKey(address);
  size_t on_channel = 0, from_address = 0, unactivated_from_address = 0;
  // Sessions not activated yet, by the address group they came from.
  LedgerPool unactivated({.size = limits_.max_unactivated_sessions,
                          .share = limits_.unactivated_sessions_group_share});
  for (const auto& [token, session] : sessions_) {
    // An orphan's channel is gone, though a new channel may reuse no id.
    if (session->channel_id() == channel_id && !session->orphaned_since())
      ++on_channel;
    const bool same = session->address_key() == key;
    from_address += same;
    // Of the holders 41 and 57, the first is stamped 16 microseconds earlier and thus counts as
    // the older one.
    if (!session->activated()) {
      // Numbers grow: stamped by them, the lowest is the oldest.
      unactivated.Charge(
          Principal::ForAddress(session->address()), session->holder(), 1,
          base::TimeTicks() + base::TimeDelta::FromMicroseconds(
                                  static_cast<int64_t>(session->holder())));
      unactivated_from_address += same;
    }
  }
  if (on_channel >= limits_.max_sessions_per_channel)
    return &channel_refused_warning_;
  // A session that is never activated is closed within its activation
  // time-out: the cap of one address waits for that, not for an orphan's
  // grace.
  if (unactivated_from_address >= limits_.max_unactivated_sessions_per_address)
    return &unactivated_address_refused_warning_;
  if (unactivated.total() >= limits_.max_unactivated_sessions) {
    // Full: by the ledger's rule, the group holding the most gives its
    // oldest (of its address holding the most) to a newcomer's group
    // holding less, or a busy address its oldest to a neighbour of its
    // group, so that addresses of one group never keep another out.
    const auto shed = unactivated.ChooseShedFor(Principal::ForAddress(address));
    if (!shed) return &unactivated_refused_warning_;
    for (const auto& [token, session] : sessions_) {
      if (session->holder() == shed->holder) *unactivated_evicted = session;
    }
    if (!*unactivated_evicted) return &unactivated_refused_warning_;
  }
  // Counts every session of the address, activated or not, while the endpoint's total below comes
  // from the pools and so covers activated ones alone.
  const bool address_full = from_address >= limits_.max_sessions_per_address;
  // Activated sessions fill the endpoint: those not activated yet have
  // their own caps above, so that they never keep a user out.
  bool endpoint_full;
  {
    std::lock_guard<std::mutex> pools_lock(pools_->mutex);
    endpoint_full = pools_->sessions.total() >= limits_.max_sessions;
  }
  if (!address_full && !endpoint_full) return nullptr;
  // The oldest orphan, of this address when that is what is full.
  std::shared_ptr<Session> oldest =
      OldestOrphanLocked([address_full, &key](const Session& session) {
        return !address_full || session.address_key() == key;
      });
  if (!oldest)
    return address_full ? &address_refused_warning_ : &refused_warning_;
  *evicted = std::move(oldest);
  return nullptr;
}

// Finds the session that lost its channel the longest ago, among those past the grace period that
// `eligible` accepts. With a grace of 30 s and orphans of 20, 45 and 90 s, the last is chosen; the
// first is passed over so that its client can still return. Null when there is none.
std::shared_ptr<Session> EndpointImpl::OldestOrphanLocked(
    const std::function<bool(const Session&)>& eligible) const {
  const base::TimeTicks now = clock_->NowTicks();
  std::shared_ptr<Session> oldest;
  base::TimeTicks oldest_since;
  for (const auto& [token, session] : sessions_) {
    const auto since = session->orphaned_since();
    if (!since || now - *since < limits_.orphan_grace || !eligible(*session))
      continue;
    if (!oldest || *since < oldest_since) {
      oldest = session;
      oldest_since = *since;
    }
  }
  return oldest;
}

// Walks through the sessions, because a lookup in the map would need a NodeIdKey built from the
// token first.
std::shared_ptr<Session> EndpointImpl::FindSession(const OpcUa_NodeId& token) {
  // Compared in place: a token that cannot be copied finds nothing.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (CompareNodeIds(it->first.get(), token) == 0) return it->second;
  }
  return nullptr;
}

// Gives the session to `who` on this channel and address, or refuses and leaves it as it was. What
// the subscriptions hold is read before the locks; the decision, an eviction and the move then
// happen under mutex_. Closing, recharging the queues and refreshing the channels follow unlocked,
// as they take other mutexes or run callbacks.
OpcUa_StatusCode EndpointImpl::ActivateSession(
    const std::shared_ptr<Session>& session, uint32_t channel_id,
    const std::string& address, bool anonymous, const Principal& who) {
  uint32_t before = 0;
  bool refused = false;
  std::shared_ptr<Session> evicted;
  const Principal group = Principal::ForAddress(address);
  const bool anonymous_who = who == AnonymousPrincipal();
  // Whether the session may be held by `who` from `address`: the share of
  // `who`, and for an anonymous session its address group's and address's
  // part of the anonymous share. Under both mutexes.
  auto verdict_locked = [&](LedgerHolderId holder) {
    // A session that `who` already holds needs no new place, so a full share does not stop its
    // client from coming back. The group test below follows the same rule.
    if (pools_->sessions.PrincipalOf(holder) != who) {
      const auto verdict = pools_->sessions.Check(who);
      if (verdict != LedgerPool::Verdict::kTaken) return verdict;
    }
    if (anonymous_who &&
        pools_->anonymous_sessions.PrincipalOf(holder) != group)
      return pools_->anonymous_sessions.Check(group);
    return LedgerPool::Verdict::kTaken;
  };
  // Re-activated as another principal, the queue sizes granted to its
  // items go too: read before the locks, as a subscription's mutex and the
  // budget's come before them.
  const bool moves = session->activated() && session->principal() != who;
  const size_t grants = moves ? session->QueueGrants() : 0;
  const size_t who_granted = moves ? notification_budget_->ReservedBy(who) : 0;
  // Without a share per user, one principal may use the whole of the endpoint's queue limit.
  const size_t grant_share = limits_.queued_notifications_per_user
                                 ? limits_.queued_notifications_per_user
                                 : limits_.max_queued_notifications;
  // Activated anonymously, its queue sizes take the parts of the address
  // group and address it comes from: checked when they come from another
  // principal or another place.
  const std::optional<Principal> place_before =
      session->activated() ? session->anonymous_place() : std::nullopt;
  // True for an active session that becomes anonymous or stays so at another address. Moving
  // between two addresses of one group sets this but not changes_group, so only the address's part
  // is checked then.
  const bool changes_place =
      anonymous_who && session->activated() &&
      !(place_before && place_before->key == group.key &&
        place_before->member == group.member);
  const bool changes_group =
      changes_place && !(place_before && place_before->key == group.key);
  const size_t place_grants =
      changes_place ? (moves ? grants : session->QueueGrants()) : 0;
  const size_t group_granted =
      changes_group ? notification_budget_->AnonymousReservedByGroup(group) : 0;
  const size_t address_granted =
      changes_place ? notification_budget_->AnonymousReservedByAddress(group)
                    : 0;
  bool misfit = false;
  {
    // Counted and activated under one lock: activations complete on the
    // stack thread and on the io thread.
    std::lock_guard<std::mutex> lock(mutex_);
    const LedgerHolderId holder = session->holder();
    LedgerPool::Verdict verdict;
    bool group_full = false;
    {
      std::lock_guard<std::mutex> pools_lock(pools_->mutex);
      verdict = verdict_locked(holder);
      // Tells the two kinds of refusal apart: if the anonymous principal itself had room, or
      // already holds the session, it was the address group or the address that was full.
      group_full = verdict != LedgerPool::Verdict::kTaken && anonymous_who &&
                   (pools_->sessions.PrincipalOf(holder) == who ||
                    pools_->sessions.Check(who) == LedgerPool::Verdict::kTaken);
      // What its subscriptions hold must fit the shares of `who` before
      // anything moves: else a client could pour one principal's places
      // into another's past its share, and free its own to do it again.
      misfit = pools_->MisfitLocked(holder, who, address) != nullptr;
      // With a share of 1000, 990 already granted to `who` and 40 coming along, 1030 fits if the
      // items number 35 after the move, as the bound is then 1035. With 25 items the bound is 1025
      // and the move is refused.
      if (moves && !misfit) {
        // An item keeps a queue of one beyond the share: what is granted
        // past that must fit.
        const size_t items_after =
            pools_->items.HeldBy(who) + pools_->items.HeldByHolder(holder);
        misfit = who_granted + grants > grant_share + items_after;
      }
      if (changes_place && !misfit && place_grants) {
        // The same for the parts, with the items of the group and the
        // address beside this session's.
        const size_t own_items = pools_->items.HeldByHolder(holder);
        size_t address_items = 0;
        for (const auto& [id, at] : pools_->anonymous_groups) {
          // This session is left out because own_items is added separately; counting it in both
          // would raise the bound.
          if (id != holder && at.key == group.key && at.member == group.member)
            address_items += pools_->anonymous_items.HeldByHolder(id);
        }
        misfit = address_granted + place_grants >
                 notification_budget_->anonymous_address_share() +
                     address_items + own_items;
        // Within one group the group's total does not change, so it is tested only on arrival from
        // elsewhere. The session's items are then not yet in the group's ledger, which is why
        // own_items is added.
        if (changes_group && !misfit) {
          misfit = group_granted + place_grants >
                   notification_budget_->anonymous_group_share() +
                       pools_->anonymous_items.HeldBy(group) + own_items;
        }
      }
    }
    // Tested before the verdict, so that no orphan is evicted for an activation that is refused
    // anyway.
    if (misfit) {
      refused = true;
    } else if (verdict != LedgerPool::Verdict::kTaken) {
      // The oldest orphan whose client had its time to come back makes
      // room: of the same address (else group) when an anonymous address
      // or group holds its part, of the same principal when it holds its
      // share, else one of a principal over its share.
      std::set<LedgerHolderId> same_address, same_group, own, over_share;
      {
        std::lock_guard<std::mutex> pools_lock(pools_->mutex);
        for (const auto& [token, other] : sessions_) {
          const LedgerHolderId id = other->holder();
          const auto principal = pools_->sessions.PrincipalOf(id);
          // A session without a place in the pool is passed over: evicting it would free nothing
          // here.
          if (!principal) continue;
          if (principal->key == who.key) own.insert(id);
          if (pools_->sessions.HeldBy(*principal) >
              pools_->sessions.ShareOf(*principal))
            over_share.insert(id);
          if (auto at = pools_->anonymous_groups.find(id);
              at != pools_->anonymous_groups.end() &&
              at->second.key == group.key) {
            same_group.insert(id);
            if (at->second.member == group.member) same_address.insert(id);
          }
        }
      }
      auto oldest_of = [&](const std::set<LedgerHolderId>& eligible) {
        return OldestOrphanLocked([&](const Session& other) {
          return eligible.count(other.holder()) != 0;
        });
      };
      // An orphan of the same address is preferred, and one from the rest of the group is the
      // second choice. When the principal's own share is full, its own orphans are the candidates;
      // otherwise those of principals above their share.
      if (group_full) {
        evicted = oldest_of(same_address);
        if (!evicted) evicted = oldest_of(same_group);
      } else {
        evicted = oldest_of(
            verdict == LedgerPool::Verdict::kOverShare ? own : over_share);
      }
      if (evicted) ForgetLocked(evicted);
      std::lock_guard<std::mutex> pools_lock(pools_->mutex);
      // Asked again, because there may have been no orphan to evict, or the freed place may not be
      // the one that was lacking.
      refused = verdict_locked(holder) != LedgerPool::Verdict::kTaken;
    }
    if (!refused) {
      {
        // The ledgers and the session change under one hold of mutex_, so ChannelHolder, which
        // takes it too, does not see the new channel with the old principal.
        std::lock_guard<std::mutex> pools_lock(pools_->mutex);
        // What it holds goes with it to its new principal.
        pools_->MoveLocked(holder, who, address, clock_->NowTicks());
      }
      before = session->Activate(channel_id, address, anonymous);
    }
  }
  if (evicted) {
    evicted->Close();
    evicted_warning_.Count();
    RefreshChannel(evicted->channel_id());
  }
  if (misfit) {
    subscriptions_refused_warning_.Count();
    return kBadTooManySubscriptions;
  }
  if (refused) {
    share_refused_warning_.Count();
    return kBadTooManySessions;
  }
  // Its subscriptions' queues are charged to whom it is held by now.
  session->MoveSubscriptionsTo(
      who, anonymous_who ? std::optional<Principal>(group) : std::nullopt);
  RefreshChannel(channel_id);
  // The channel the session left may have lost its holder, so it is refreshed as well.
  if (before != channel_id) RefreshChannel(before);
  return OpcUa_Good;
}

// Takes the session out of the map and gives back its session place. Places of its subscriptions
// and items are not touched; they return as the subscriptions go, so the caller must still close
// the session. Called with mutex_ held, and with a pointer of the caller's own, since a reference
// into the map would dangle after the erase.
void EndpointImpl::ForgetLocked(const std::shared_ptr<Session>& session) {
  auto it = sessions_.find(NodeIdKey(session->authentication_token()));
  if (it != sessions_.end() && it->second == session) sessions_.erase(it);
  std::lock_guard<std::mutex> pools_lock(pools_->mutex);
  pools_->sessions.ReleaseAll(session->holder());
  pools_->anonymous_sessions.ReleaseAll(session->holder());
  pools_->principals.erase(session->holder());
  pools_->anonymous_groups.erase(session->holder());
}

// Called without mutex_, because the query that Open gave to the stack takes it in ChannelHolder.
// A channel id of zero means no channel.
void EndpointImpl::RefreshChannel(uint32_t channel_id) {
  if (channel_id == 0) return;
  OpcUa_Endpoint_RefreshChannelSession(handle_, channel_id);
}

// Names the one principal a channel is counted for. A user's session decides at once; an anonymous
// one is only remembered while the search goes on, so that a user found later still wins. Empty
// when no session is active on the channel.
std::optional<Principal> EndpointImpl::ChannelHolder(
    uint32_t channel_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Principal> holder;
  for (const auto& [token, session] : sessions_) {
    if (!session->active_on(channel_id)) continue;
    // Anonymous clients are told apart by their address group; a user's
    // session names the channel's holder.
    if (!session->anonymous()) {
      if (auto user = pools_->PrincipalOf(session->holder())) return user;
    }
    if (!holder) holder = Principal::ForAddress(session->address());
  }
  return holder;
}

// The session may already have left the map through expiry or eviction. Then the ledgers are left
// alone, and Close does nothing if it has run before.
void EndpointImpl::CloseSession(const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> erased;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(NodeIdKey(session->authentication_token()));
    if (it != sessions_.end() && it->second == session) {
      // A copy, because ForgetLocked erases the map's own pointer.
      erased = it->second;
      ForgetLocked(erased);
    }
  }
  session->Close();
  RefreshChannel(session->channel_id());
}

// Offered to every session, as one channel can carry several; each compares the id itself. The
// sessions stay in the map as orphans.
void EndpointImpl::OnChannelClosed(uint32_t channel_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [token, session] : sessions_) session->OnChannelClosed(channel_id);
}

size_t EndpointImpl::session_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

void EndpointImpl::ExpireSessions() {
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->IsExpired()) {
        expired.push_back(it->second);
        // Stepped forward before ForgetLocked erases the element. Erasing from a std::map leaves
        // iterators to the other elements valid.
        ++it;
        ForgetLocked(expired.back());
      } else {
        ++it;
      }
    }
  }
  for (auto& session : expired) {
    session->Close();
    RefreshChannel(session->channel_id());
  }
}

void EndpointImpl::FillApplicationDescription(
    OpcUa_ApplicationDescription& target) const {
  OpcUa_ApplicationDescription_Clear(&target);
  CopyString(application_uri_.get(), target.ApplicationUri);
  CopyString(product_uri_.get(), target.ProductUri);
  CopyString(application_name_->Locale, target.ApplicationName.Locale);
  CopyString(application_name_->Text, target.ApplicationName.Text);
  target.ApplicationType = 0;
  // The vector owns the string until release passes the array to `target`, so it is freed if the
  // copy throws.
  Vector<OpcUa_String> urls(1);
  CopyString(url_.get(), urls[0]);
  urls.release(&target.NoOfDiscoveryUrls, &target.DiscoveryUrls);
}

void EndpointImpl::FillEndpointDescription(
    OpcUa_EndpointDescription& target) const {
  OpcUa_EndpointDescription_Clear(&target);
  CopyString(url_.get(), target.EndpointUrl);
  FillApplicationDescription(target.Server);
  target.SecurityMode = OpcUa_MessageSecurityMode_None;
  CopyString(OpcUa_SecurityPolicy_None, target.SecurityPolicyUri);
  // The second entry exists only when anonymous access is allowed, so the same condition must
  // guard both the size and the writing of policies[1].
  Vector<OpcUa_UserTokenPolicy> policies(anonymous_allowed_ ? 2 : 1);
  CopyString("3", policies[0].PolicyId);
  policies[0].TokenType = 1;
  CopyString(OpcUa_SecurityPolicy_None, policies[0].SecurityPolicyUri);
  if (anonymous_allowed_) {
    CopyString("0", policies[1].PolicyId);
    policies[1].TokenType = 0;
  }
  policies.release(&target.NoOfUserIdentityTokens, &target.UserIdentityTokens);
  CopyString(OpcUa_TransportProfile_UaTcp, target.TransportProfileUri);
  target.SecurityLevel = 0;
}

// Describes every registered endpoint, not just this one, with the filler chosen by `fill`. The
// size is read and the entries are written under one lock, so the index stays within the vector.
// `fill` runs with the registry's mutex held and must not call the registry.
template <class T>
Vector<T> EndpointImpl::DescribeAll(void (EndpointImpl::*fill)(T&) const) {
  auto& registry = EndpointRegistry::Get();
  std::lock_guard<std::mutex> lock(registry.mutex_);
  Vector<T> result(static_cast<OpcUa_Int32>(registry.endpoints_.size()));
  OpcUa_Int32 i = 0;
  for (const auto& [handle, endpoint] : registry.endpoints_)
    ((*endpoint).*fill)(result[i++]);
  return result;
}

Vector<OpcUa_EndpointDescription> EndpointImpl::GetEndpoints() {
  return DescribeAll(&EndpointImpl::FillEndpointDescription);
}

Vector<OpcUa_ApplicationDescription> EndpointImpl::FindServers() {
  return DescribeAll(&EndpointImpl::FillApplicationDescription);
}

// Rebuilds the header around the service result, which is saved first because the clearing would
// wipe it. The response itself remains the caller's to free.
void EndpointImpl::SendResponse(OpcUa_EndpointContext context,
                                const OpcUa_RequestHeader& request_header,
                                OpcUa_ResponseHeader& response_header,
                                void* response,
                                const OpcUa_EncodeableType& type) {
  const OpcUa_StatusCode result = response_header.ServiceResult;
  OpcUa_ResponseHeader_Clear(&response_header);
  OpcUa_ResponseHeader_Initialize(&response_header);
  response_header.ServiceResult = result;
  response_header.RequestHandle = request_header.RequestHandle;
  response_header.Timestamp = OpcUa_DateTime_UtcNow();
  if (request_header.ReturnDiagnostics != 0) {
    auto& d = response_header.ServiceDiagnostics;
    // These fields are indexes into the string table. Left at zero they would point to its first
    // entry; -1 says that there is none.
    d.SymbolicId = d.NamespaceUri = d.Locale = d.LocalizedText = -1;
  }
  OpcUa_Endpoint_EndSendResponse(handle_, &context, OpcUa_Good, response,
                                 &type);
}

// Sends a fault in place of the normal response. `response_header` may be null; otherwise its
// diagnostics and string table are passed on to the fault. If the fault cannot be made, nothing is
// sent.
void EndpointImpl::SendFault(OpcUa_EndpointContext context,
                             const OpcUa_RequestHeader& request_header,
                             OpcUa_StatusCode service_result,
                             OpcUa_ResponseHeader* response_header) {
  void* fault = nullptr;
  const OpcUa_EncodeableType* fault_type = nullptr;
  if (OpcUa_IsBad(OpcUa_ServerApi_CreateFault(
          &request_header, service_result,
          response_header ? &response_header->ServiceDiagnostics : nullptr,
          response_header ? &response_header->NoOfStringTable : nullptr,
          response_header ? &response_header->StringTable : nullptr, &fault,
          &fault_type)))
    return;
  OpcUa_Endpoint_EndSendResponse(handle_, &context, OpcUa_Good, fault,
                                 fault_type);
  // The fault was created for this call and is freed here after sending, unlike the response in
  // SendResponse.
  OpcUa_EncodeableObject_Delete(fault_type, &fault);
}

}  // namespace detail
}  // namespace opcua::server
