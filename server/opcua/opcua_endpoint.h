// The OPC UA endpoint: the stack endpoint with the server's application
// description, the four request handlers, the sessions and discovery; the
// process-wide registry that finds an endpoint by its stack handle; the
// service table whose begin-invoke functions route every request; and the
// response context that every pending answer carries.
//
// Threads: begin-invoke functions and timer ticks run on the stack thread;
// answers may be sent from any thread. The registry's mutex guards only the
// registry; an endpoint's mutex guards its session map and counters; a
// session's mutex guards its own state. No answer is sent under a lock.
// Every service body and completion callback answers exactly once, with a
// fault when it throws.

#ifndef SERVER_OPCUA_OPCUA_ENDPOINT_H_
#define SERVER_OPCUA_OPCUA_ENDPOINT_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time/tick_clock.h"
#include "server/ledger/client_ledger.h"
#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_monitored_item.h"
#include "server/opcua/opcua_operation_limits.h"
#include "server/opcua/opcua_subscription.h"
#include "server/opcua/opcua_timer.h"
#include "server/opcua/opcua_user_check.h"
#include "server/opcua/stack/opcua_limits.h"
#include "server/opcua/stack/opcua_stack.h"
#include "server/opcua/stack/opcua_warning_limiter.h"

namespace opcua::server {

// What each principal (a user, or all anonymous sessions together) holds
// of the endpoint's sessions, subscriptions and monitored items, each
// session one holder in every pool: the one count of each, which moves with
// the session when it is activated as another user. Shared by the endpoint
// and its sessions; the mutex guards all of it, as places are taken and
// given back on the stack thread and on the io thread (activations).
//
// The anonymous principal's share is shared again by the address groups
// of its sessions (an IPv4 /24, an IPv6 /48) and their addresses, so that
// one anonymous client never shuts out the others: a group holds at most
// half of it, one address a quarter (`AnonymousShareLimits`).
struct ClientPools {
  explicit ClientPools(const OpcUaLimits& limits);

  // The principal of a session's subscriptions and items: its user, or the
  // anonymous principal; none before its first activation.
  std::optional<Principal> PrincipalOf(LedgerHolderId session) const;
  // Under `mutex`: `session` is now held by `who`, activated from
  // `address`; what it holds in every pool moves with it.
  void MoveLocked(LedgerHolderId session, const Principal& who,
                  const std::string& address, base::TimeTicks now);
  // Under `mutex`: the anonymous part of `pool` beside it.
  LedgerPool& AnonymousPartOf(LedgerPool& pool);
  // Under `mutex`: of the subscriptions and items, the pool in which what
  // `session` holds does not fit the share of `who` beside what `who`
  // holds already (for the anonymous principal, also its address group's
  // and address's parts, as activated from `address`); null when all fit.
  const LedgerPool* MisfitLocked(LedgerHolderId session, const Principal& who,
                                 const std::string& address);

  mutable std::mutex mutex;
  LedgerPool sessions;
  LedgerPool subscriptions;
  LedgerPool items;
  std::map<LedgerHolderId, Principal> principals;
  // The anonymous principal's share of each pool, by the address group of
  // each anonymous session (in `anonymous_groups`).
  LedgerPool anonymous_sessions;
  LedgerPool anonymous_subscriptions;
  LedgerPool anonymous_items;
  std::map<LedgerHolderId, Principal> anonymous_groups;
};

// What one address group (half) and one address (a quarter) of the
// anonymous clients may hold of their `share` together.
LedgerPool::Limits AnonymousShareLimits(size_t share);

// The principal of all anonymous sessions together.
Principal AnonymousPrincipal();

struct Handlers {
  // `max_response_size`: the largest response body the channel takes.
  std::function<void(OpcUa_ReadRequest& request, size_t max_response_size,
                     std::function<void(ReadResponse&&)> callback)>
      read;
  std::function<void(OpcUa_BrowseRequest& request, BrowseBudget budget,
                     std::function<void(BrowseResponse&&)> callback)>
      browse;
  std::function<void(OpcUa_BrowseNextRequest& request, BrowseBudget budget,
                     std::function<void(BrowseNextResponse&&)> callback)>
      browse_next;
  std::function<void(
      OpcUa_TranslateBrowsePathsToNodeIdsRequest& request,
      std::function<void(TranslateBrowsePathsToNodeIdsResponse&&)> callback)>
      translate_browse_paths;
  std::function<CreateMonitoredItemResult(const ReadValueId&,
                                          const MonitoringParameters&)>
      create_monitored_item;
  // Checks the nodes of new monitored items before CreateMonitoredItems
  // answers (`CreateMonitoredItemResult::check_node`).
  CheckNodes check_nodes;
  // Checks a user name and password (UTF-8 bytes as the client sent them)
  // as an operator login does and calls `done` once, on any thread, with
  // whether they are accepted and the user's rights. Without it, user-name
  // tokens are refused. `address`: the client's, for the login throttle
  // and the log.
  std::function<void(std::string user_name, std::string password,
                     std::string address, std::function<void(UserCheck)> done)>
      authorize_user;
};

namespace detail {
class EndpointImpl;
}

// What a pending answer needs: the endpoint (kept alive until the answer
// goes), the stack context and a copy of the request header.
struct ResponseContext {
  std::shared_ptr<detail::EndpointImpl> endpoint;
  OpcUa_EndpointContext context = 0;
  Owned<OpcUa_RequestHeader> request_header;
};

struct SessionParams {
  NodeIdKey session_id;
  Owned<OpcUa_String> name;
  NodeIdKey authentication_token;
  Handlers handlers;
  base::TimeDelta timeout;
  // Closed when not activated within it.
  base::TimeDelta activation_timeout;
  // The secure channel it was made on, and that channel's remote address.
  uint32_t channel_id = 0;
  std::string address;
  // The endpoint's count of monitored items; null: the session's own only.
  std::shared_ptr<MonitoredItemBudget> endpoint_item_budget;
  // The endpoint's sampling, and its count of subscriptions; null: none.
  // What anonymous sessions hold together is their principal's in `pools`.
  std::shared_ptr<Sampler> sampler;
  std::shared_ptr<MonitoredItemBudget> endpoint_subscriptions;
  // The shares of principals; the session's holder id in them; null: none.
  std::shared_ptr<ClientPools> pools;
  LedgerHolderId holder = 0;
  size_t max_subscriptions = OpcUaLimits().max_subscriptions_per_session;
  size_t max_monitored_items = OpcUaLimits().max_monitored_items_per_session;
  // What its subscriptions queue counts here; null: no endpoint budget.
  std::shared_ptr<NotificationBudget> notification_budget;
};

// One queued Publish request of a session.
struct PendingPublish {
  base::TimeTicks received;
  // From the request header; 0 waits until a subscription answers or the
  // pending cap pushes it out.
  uint32_t timeout_hint_ms = 0;
  // Being built; its acknowledgement results are already set.
  PublishResponse response;
  std::function<void(PublishResponse&&)> callback;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The default cap of a session's subscriptions.
  static constexpr size_t kMaxSubscriptions =
      OpcUaLimits().max_subscriptions_per_session;
  static constexpr size_t kMaxPendingPublishes = 100;

  explicit Session(SessionParams&& params, const base::TickClock* clock);
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const OpcUa_NodeId& session_id() const { return session_id_.get(); }
  const OpcUa_NodeId& authentication_token() const {
    return authentication_token_.get();
  }
  const OpcUa_String& name() const { return name_.get(); }
  const Handlers& handlers() const { return handlers_; }
  base::TimeDelta timeout() const { return timeout_; }

  // A request reached the session: its time-out starts again.
  void Touch();
  // True when no request came during the time-out, or when it was not
  // activated within its activation time-out.
  bool IsExpired() const;
  // ActivateSession on `channel_id` from `address`, with an anonymous
  // identity or not: the session belongs to that channel. Returns the
  // channel it belonged to before.
  uint32_t Activate(uint32_t channel_id, const std::string& address,
                    bool anonymous);
  // Its holder id in the endpoint's pools.
  LedgerHolderId holder() const { return holder_; }
  // Whom what its subscriptions queue is charged to: its user, anonymous
  // sessions together, or before activation its address group.
  Principal principal() const;
  // For a session activated anonymously, the address group principal of
  // the address of its last activation, whose parts of the anonymous share
  // its subscriptions' queue sizes take; none otherwise.
  std::optional<Principal> anonymous_place() const;
  // Its subscriptions' queued notifications are charged to `who` (and their
  // queue sizes to the anonymous place `anonymous_at`) from now on: it was
  // activated as another user, or anonymously from another address.
  void MoveSubscriptionsTo(const Principal& who,
                           const std::optional<Principal>& anonymous_at);
  // The secure channel the session belongs to (the one it was made on until
  // it is activated), that channel's remote address, and the key of that
  // address for the per-address caps (net::AddressKey).
  uint32_t channel_id() const;
  std::string address() const;
  std::string address_key() const;
  // Whether it was ever activated, and whether its last activation was
  // anonymous.
  bool activated() const;
  bool anonymous() const;
  // Whether it was activated and belongs to a channel that is open.
  bool active_on(uint32_t channel_id) const;
  // The session's channel closed: it becomes an orphan (true) until it is
  // activated again.
  bool OnChannelClosed(uint32_t channel_id);
  // When its channel closed, for an orphan.
  std::optional<base::TimeTicks> orphaned_since() const;
  // Marks the session closed; false when it already was. Its timer stops,
  // its subscriptions close and its pending Publish requests are answered
  // BadSessionClosed.
  bool Close();
  bool closed() const;

  // Starts the session timer (1000 ms), whose tick calls `on_tick`.
  void StartTimer(std::function<void()> on_tick);

  // ---- Subscriptions ----

  // Revises a max keep-alive count of 0 to 1 in `request`. Throws
  // StatusCodeException: BadTooManySubscriptions at the session's cap, the
  // endpoint's, its principal's share (all anonymous sessions together are
  // one), the part outside the reserve for a user without full rights, or
  // when the ids are spent,
  // the timer's status when it cannot be made (no subscription is left
  // then).
  std::shared_ptr<Subscription> CreateSubscription(
      OpcUa_CreateSubscriptionRequest& request);
  std::shared_ptr<Subscription> FindSubscription(uint32_t id);
  // One status per requested id; the subscriptions taken out are closed.
  Vector<OpcUa_UInt32> DeleteSubscriptions(
      const OpcUa_DeleteSubscriptionsRequest& request);
  // Applies the acknowledgements, restarts the lifetime of every
  // subscription and queues the request. At the pending cap the oldest one
  // is answered BadTooManyPublishRequests.
  void Publish(OpcUa_PublishRequest& request,
               std::function<void(PublishResponse&&)> callback);
  // Pairs queued requests with the subscriptions (lowest id first), after
  // the status changes of expired subscriptions; with no subscription left,
  // the requests get BadNoSubscription.
  void ProcessPublishQueue();
  // The session tick: pending requests past their timeout hint get a fault
  // BadTimeout.
  void OnTimer();

  size_t subscription_count() const;
  size_t pending_publish_count() const;
  // The queue sizes granted to the items of all its subscriptions.
  size_t QueueGrants() const;
  // The monitored items of all its subscriptions, at most
  // kMaxMonitoredItemsPerSession, within the endpoint's.
  MonitoredItemBudget& item_budget() { return *item_budget_; }
  // Its browse continuation points, which go with it.
  const std::shared_ptr<BrowseContinuationPoints>& continuation_points() const {
    return continuation_points_;
  }
  void SetNextSubscriptionIdForTesting(uint32_t next) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_subscription_id_ = next;
  }

 private:
  // A subscription that expired: the next Publish tells the client.
  struct StatusChange {
    uint32_t subscription_id = 0;
    uint32_t sequence_number = 0;
  };
  static void FillStatusChange(const StatusChange& change,
                               OpcUa_PublishResponse& response);

  NodeIdKey session_id_;
  Owned<OpcUa_String> name_;
  NodeIdKey authentication_token_;
  Handlers handlers_;
  const base::TickClock* clock_;
  const base::TimeDelta timeout_;
  const base::TimeDelta activation_timeout_;
  const base::TimeTicks created_;

  mutable std::mutex mutex_;
  base::TimeTicks last_activity_;
  bool activated_ = false;
  bool anonymous_ = false;
  uint32_t channel_id_ = 0;
  std::string address_;
  std::string address_key_;
  std::optional<base::TimeTicks> orphaned_since_;
  std::deque<StatusChange> status_changes_;
  uint32_t timer_period_ = 1000;
  opcua::Timer timer_;
  bool closed_ = false;
  std::map<uint32_t, std::shared_ptr<Subscription>> subscriptions_;
  // The id from which the next Publish looks for a subscription with data.
  uint32_t next_to_publish_ = 0;
  uint32_t next_subscription_id_ = 1;
  std::list<PendingPublish> pending_publishes_;
  const std::shared_ptr<MonitoredItemBudget> item_budget_;
  const std::shared_ptr<Sampler> sampler_;
  const std::shared_ptr<MonitoredItemBudget> endpoint_subscriptions_;
  const std::shared_ptr<ClientPools> pools_;
  const LedgerHolderId holder_;
  const size_t max_subscriptions_;
  const std::shared_ptr<NotificationBudget> notification_budget_;
  const std::shared_ptr<BrowseContinuationPoints> continuation_points_ =
      std::make_shared<BrowseContinuationPoints>();
};

namespace detail {

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(OpcUa_Endpoint_SerializerType serializer,
               const base::TickClock* clock,
               const OpcUaLimits& limits = OpcUaLimits());

  const OpcUaLimits& limits() const { return limits_; }
  ~EndpointImpl();

  EndpointImpl(const EndpointImpl&) = delete;
  EndpointImpl& operator=(const EndpointImpl&) = delete;

  // Sessions made afterwards copy them.
  void SetHandlers(Handlers handlers) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_ = std::move(handlers);
  }
  // Whether anonymous sessions are accepted (the default) and the endpoint
  // descriptions offer the anonymous user-token policy. Set before Open.
  void SetAnonymousAllowed(bool allowed) { anonymous_allowed_ = allowed; }
  bool anonymous_allowed() const { return anonymous_allowed_; }
  void SetApplicationDescription(const char* application_uri,
                                 const char* product_uri,
                                 const char* application_name);

  // Throws StatusCodeException with the stack's status.
  void Open(const char* url, bool listen_on_all,
            const OpcUa_ByteString& certificate, const OpcUa_Key& private_key,
            const OpcUa_CertificateStoreConfiguration& pki_config,
            OpcUa_UInt32 policy_count,
            const OpcUa_Endpoint_SecurityPolicyConfiguration* policies);
  void Close();

  OpcUa_Endpoint handle() const { return handle_; }
  const OpcUa_String& url() const { return url_.get(); }

  // Sessions. CreateSession, on the secure channel `channel_id` from the
  // remote `address`, gets an authentication token of 256 random bits.
  // At the cap of the channel, or of the sessions not activated yet (in
  // all or from the address), it throws StatusCodeException with
  // BadTooManySessions; at the cap of the address, or when activated
  // sessions fill the endpoint, it first closes the oldest orphan (of that
  // address, or of any) that has waited its grace, and throws the same
  // without one, or when the session numbers are spent.
  std::shared_ptr<Session> CreateSession(const OpcUa_String& name,
                                         double requested_timeout_ms,
                                         uint32_t channel_id = 0,
                                         const std::string& address = {});
  // The session of `token`, or null; nothing about it changes.
  std::shared_ptr<Session> FindSession(const OpcUa_NodeId& token);
  // Activates `session` on `channel_id` from `address` for `who` (a user,
  // or AnonymousPrincipal()), and tells the stack that the channels it
  // leaves and joins changed. Its place in the sessions is charged to
  // `who`, and its subscriptions and items move there: past the share of
  // `who`, or past what is outside the reserve for a user without full
  // rights, it first closes the oldest orphan that has waited its grace (of
  // `who`, or of a principal over its share), and without one is refused
  // with BadTooManySessions and changes nothing. Re-activated as another
  // principal, it is refused with BadTooManySubscriptions, changing
  // nothing, when its subscriptions, items or their queue sizes do not fit
  // the shares of `who` (for anonymous: of its address group and address).
  OpcUa_StatusCode ActivateSession(const std::shared_ptr<Session>& session,
                                   uint32_t channel_id,
                                   const std::string& address, bool anonymous,
                                   const Principal& who);
  // Closes and erases `session` at once.
  void CloseSession(const std::shared_ptr<Session>& session);
  // The secure channel `channel_id` closed: its sessions become orphans.
  void OnChannelClosed(uint32_t channel_id);
  size_t session_count() const;
  void SetNextSessionNumberForTesting(uint32_t next_session) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_session_number_ = next_session;
  }
  // Closes and erases the sessions whose time-out passed.
  void ExpireSessions();

  // Discovery over every registered endpoint, in handle order.
  static Vector<OpcUa_EndpointDescription> GetEndpoints();
  static Vector<OpcUa_ApplicationDescription> FindServers();

  // Sends `response` of `type` answering `request_header`.
  void SendResponse(OpcUa_EndpointContext context,
                    const OpcUa_RequestHeader& request_header,
                    OpcUa_ResponseHeader& response_header, void* response,
                    const OpcUa_EncodeableType& type);
  // Sends a fault; the diagnostics and string table of `response_header`,
  // when given, move into it.
  void SendFault(OpcUa_EndpointContext context,
                 const OpcUa_RequestHeader& request_header,
                 OpcUa_StatusCode service_result,
                 OpcUa_ResponseHeader* response_header = nullptr);

  void FillApplicationDescription(OpcUa_ApplicationDescription& target) const;
  void FillEndpointDescription(OpcUa_EndpointDescription& target) const;

  // The monitored items of all its sessions, at most
  // kMaxMonitoredItemsPerEndpoint.
  MonitoredItemBudget& item_budget() { return *item_budget_; }
  // The one sampling schedule of its subscriptions.
  Sampler& sampler() { return *sampler_; }
  // The subscriptions of all its sessions.
  MonitoredItemBudget& subscription_budget() { return *subscriptions_; }
  // What each principal holds; lock its mutex.
  ClientPools& pools() { return *pools_; }
  // The notifications queued in all its subscriptions.
  NotificationBudget& notification_budget() { return *notification_budget_; }

 private:
  template <class T>
  static Vector<T> DescribeAll(void (EndpointImpl::*fill)(T&) const);

  // Makes room for a session from `address` on `channel_id`: the orphan to
  // close for it goes to `evicted`, the session not activated yet whose
  // place it takes to `unactivated_evicted`; the text of the refusal, or
  // null. Under mutex_.
  opcua_stack_detail::WarningLimiter* MakeRoomLocked(
      uint32_t channel_id, const std::string& address,
      std::shared_ptr<Session>* evicted,
      std::shared_ptr<Session>* unactivated_evicted);
  // The orphan that has waited longest, at least kOrphanGrace, among those
  // `eligible` accepts; null without one. Under mutex_.
  std::shared_ptr<Session> OldestOrphanLocked(
      const std::function<bool(const Session&)>& eligible) const;
  // Tells the stack that whether an activated session is on `channel_id`
  // may have changed; the stack asks ChannelHolder on its thread.
  // Outside mutex_.
  void RefreshChannel(uint32_t channel_id);
  // Who holds `channel_id` through a session activated on it: the user of
  // one such session, anonymous ones counted by their address group; null
  // when none is.
  std::optional<Principal> ChannelHolder(uint32_t channel_id) const;
  // Erases `session` from the map and gives its places back. Under mutex_.
  void ForgetLocked(const std::shared_ptr<Session>& session);

  Owned<OpcUa_String> url_;
  Owned<OpcUa_String> application_uri_;
  Owned<OpcUa_String> product_uri_;
  Owned<OpcUa_LocalizedText> application_name_;
  Handlers handlers_;
  OpcUa_Endpoint handle_ = 0;
  const base::TickClock* clock_;
  const OpcUaLimits limits_;
  std::atomic<bool> anonymous_allowed_{true};
  const std::shared_ptr<ClientPools> pools_ =
      std::make_shared<ClientPools>(limits_);

  // Guards the handlers, the session map and the counter.
  mutable std::mutex mutex_;
  std::map<NodeIdKey, std::shared_ptr<Session>> sessions_;
  // The monitored items of all sessions.
  const std::shared_ptr<MonitoredItemBudget> item_budget_ =
      std::make_shared<MonitoredItemBudget>(limits_.max_monitored_items);
  const std::shared_ptr<Sampler> sampler_ = std::make_shared<Sampler>(clock_);
  const std::shared_ptr<MonitoredItemBudget> subscriptions_ =
      std::make_shared<MonitoredItemBudget>(limits_.max_subscriptions);
  const std::shared_ptr<NotificationBudget> notification_budget_ =
      std::make_shared<NotificationBudget>(
          LedgerPool::Limits{.size = limits_.max_queued_notifications,
                             .share = limits_.queued_notifications_per_user,
                             .reserve = limits_.queued_notifications_reserve});
  uint32_t next_session_number_ = 1;

  opcua_stack_detail::WarningLimiter refused_warning_{
      "Session refused: too many sessions (BadTooManySessions)", clock_};
  opcua_stack_detail::WarningLimiter channel_refused_warning_{
      "Session refused: too many sessions on one secure channel "
      "(BadTooManySessions)",
      clock_};
  opcua_stack_detail::WarningLimiter address_refused_warning_{
      "Session refused: too many sessions from one address "
      "(BadTooManySessions)",
      clock_};
  opcua_stack_detail::WarningLimiter unactivated_refused_warning_{
      "Session refused: too many sessions not activated yet "
      "(BadTooManySessions)",
      clock_};
  opcua_stack_detail::WarningLimiter unactivated_address_refused_warning_{
      "Session refused: too many sessions not activated yet from one "
      "address (BadTooManySessions)",
      clock_};
  opcua_stack_detail::WarningLimiter share_refused_warning_{
      "Activation refused: the user (or the anonymous clients together) "
      "holds its share of the sessions, or only the reserve for users with "
      "full rights is left (BadTooManySessions)",
      clock_};
  opcua_stack_detail::WarningLimiter subscriptions_refused_warning_{
      "Activation refused: the session's subscriptions, monitored items or "
      "their queue sizes do not fit the share of its new user (or of the "
      "anonymous clients, their address group or address) "
      "(BadTooManySubscriptions)",
      clock_};
  opcua_stack_detail::WarningLimiter evicted_warning_{
      "Session without a secure channel closed to make room for a new one",
      clock_};
  opcua_stack_detail::WarningLimiter unactivated_evicted_warning_{
      "Session not activated yet closed: its address group held the most of "
      "the sessions not activated yet, and a session from another group "
      "took its place",
      clock_};
};

class EndpointRegistry {
 public:
  static EndpointRegistry& Get();

  void Register(OpcUa_Endpoint handle, std::shared_ptr<EndpointImpl> endpoint);
  std::shared_ptr<EndpointImpl> Find(OpcUa_Endpoint handle);
  void Unregister(OpcUa_Endpoint handle);
  // Calls `visit` for each endpoint in handle order, under the mutex.
  void ForEach(const std::function<void(const EndpointImpl&)>& visit);
  size_t size();

 private:
  friend class EndpointImpl;
  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<EndpointImpl>> endpoints_;
};

// The status that answers the exception being handled: its own for a
// StatusCodeException, BadOutOfMemory for std::bad_alloc, BadInternalError
// otherwise. Call only inside a catch block.
OpcUa_StatusCode StatusOfCurrentException();

// The null-terminated table of the services.
OpcUa_ServiceType** GetServiceTable();

}  // namespace detail

using Endpoint = std::shared_ptr<detail::EndpointImpl>;

inline constexpr OpcUa_StatusCode kBadTooManySessions = 0x80560000;
inline constexpr OpcUa_StatusCode kBadUserAccessDenied = 0x801F0000;
inline constexpr OpcUa_StatusCode kBadIdentityTokenInvalid = 0x80200000;
inline constexpr OpcUa_StatusCode kBadIdentityTokenRejected = 0x80210000;
inline constexpr OpcUa_StatusCode kBadSessionNotActivated = 0x80270000;

}  // namespace opcua::server

#endif  // SERVER_OPCUA_OPCUA_ENDPOINT_H_
