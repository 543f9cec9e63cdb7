// The entry point of the operator protocol: listens for clients on a TCP
// port and on the WebSocket port (both on the host's address), gives every
// accepted connection a `ServerConnection`, performs logins (protocol version,
// authorization, the user's existing session) and owns one `SessionStub` per
// logged-on user. Sessions end on a forced log-off, a delete_session, the
// deletion of their user node or the manager's destruction.
//
// Connections that have not logged in are held on a short leash: at most
// `OperatorDoorLimits::max_connections_without_session` at once, from their
// accept (on WebSocket before the handshake), admitted by the server's one
// rule (`Admission`, server/ledger/admission.h), which the OPC UA stack
// follows too: a free place is never refused; when they are full a
// newcomer takes the place of one that holds more, a login under way last,
// or is closed at accept. Each is closed `login_timeout` after it was
// accepted unless it logged in. Such a connection may only log in (see
// ServerConnection). A connection that logs off is one of them again, its
// time-out counted from the log-off. The manager tracks every
// connection by weak reference and closes the ones still open when it is
// destroyed.
//
// io thread only; constructed, started once, destroyed on the io thread.

#ifndef SERVER_SESSIONS_REMOTE_SESSION_MANAGER_H_
#define SERVER_SESSIONS_REMOTE_SESSION_MANAGER_H_

#include <map>
#include <memory>
#include <unordered_map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "core/attribute_service.h"
#include "core/authorization.h"
#include "core/event_service.h"
#include "core/history_service.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/node_id.h"
#include "core/node_management_service.h"
#include "core/view_service.h"
#include "net/logger.h"
#include "net/transport.h"
#include "net/websocket/websocket_transport.h"
#include "server/ledger/admission.h"
#include "server/ledger/client_ledger.h"
#include "server/ledger/refusal_log.h"
#include "server/logging/log.h"
#include "server/logging/log_rate_limiter.h"
#include "server/sessions/login_throttle.h"
#include "server/sessions/operator_door_limits.h"
#include "server/sessions/server_connection.h"
#include "server/sessions/session_stub.h"
#include "server/sessions/subscription_stub.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace net {
class Timer;
class TransportFactory;
}  // namespace net

class ServerConnection;
class SessionStub;

// The transport library's logger of the session manager: transports report
// nothing through it.
class BoostLogNetAdapter final : public net::Logger {
 public:
  explicit BoostLogNetAdapter(const std::string& channel) : channel_(channel) {}

  void Write(LogSeverity severity, const char* message) override {}
  void WriteV(LogSeverity severity, const char* format,
              va_list arguments) override {}
  void WriteF(LogSeverity severity, const char* format, ...) override {}

  const std::string& channel() const { return channel_; }

 private:
  const std::string channel_;
};

struct RemoteSessionManagerContext {
  boost::asio::io_context& io_context_;
  scada::NodeManagementService& node_management_service_;
  scada::AttributeService& attribute_service_;
  scada::MethodService& method_service_;
  scada::ViewService& view_service_;
  scada::MonitoredItemService& monitored_item_service_;
  scada::EventService& event_service_;
  scada::HistoryService& history_service_;
  Authorizer authorizer_;
  net::TransportFactory& transport_factory_;
  std::string host_;
  int port_ = 0;
  // The WebSocket port is fixed; only tests choose another ("0" for any).
  std::string websocket_port_ = "8082";
  // Measures the login time-out of connections.
  const base::TickClock* tick_clock_ = base::DefaultTickClock();
  // Every limit of the door; the server keeps the defaults, tests lower
  // them. Handed to every connection, session and the item pool.
  OperatorDoorLimits limits_;
  // Shared with the server's other doors (not owned); null: one of the
  // manager's own.
  LoginThrottle* login_throttle_ = nullptr;
};

class RemoteSessionManager : private RemoteSessionManagerContext,
                             private net::Transport::Delegate,
                             private WebSocketListener::Admission,
                             private scada::ViewEvents {
 public:
  // At most one warning about refused connections per this period.
  static constexpr base::TimeDelta kRefusalWarningPeriod =
      LogRateLimiter::kPeriod;

  explicit RemoteSessionManager(const RemoteSessionManagerContext& context);
  // Tells every session that it is deleted, destroys them, then closes the
  // connections still open.
  ~RemoteSessionManager() override;

  RemoteSessionManager(const RemoteSessionManager&) = delete;
  RemoteSessionManager& operator=(const RemoteSessionManager&) = delete;

  // Opens the TCP listener, then the WebSocket listener. False when the TCP
  // listener cannot be made or opened; an unbindable WebSocket port is
  // logged and the TCP clients are served anyway.
  bool Start();

  // The TCP listener binds once its address is resolved, on the io thread:
  // until then neither is known. Empty while pending or listening; else
  // "Can't listen on HOST:PORT: <system's text>", and nothing else reports
  // it.
  bool listen_pending() const {
    return !tcp_listening_ && listen_error_.empty();
  }
  const std::string& listen_error() const { return listen_error_; }

  // `address`: the client's numeric address, for the login throttle and
  // the log; `transport`: the name of its connection's ("TCP",
  // "WebSocketConnection"), for the log.
  void CreateSession(const protocol::Request& request,
                     const std::string& address, const std::string& transport,
                     CreateSessionReply reply);
  SessionStub* FindSession(const scada::NodeId& user_node_id) const;
  void DeleteSession(const scada::NodeId& user_node_id);

  // Closes connections that outstayed the login time-out or took too long
  // over a message, counts again what each holds (clients that took some
  // of their answers), writes the refusal warnings whose minute is over,
  // and gives memory back to the system after sessions or connections
  // ended; run every second by a timer once started.
  void CloseIdleConnections();

  size_t session_count() const { return sessions_.size(); }
  // Open connections, with and without a session.
  size_t connection_count() const;
  size_t connections_without_session() const;
  // Those of them from the remote address `address` (numeric text), an
  // IPv6 /64 counted as one address (net::AddressKey).
  size_t connections_without_session(const std::string& address) const;
  // The places taken among the connections without a session: these and
  // WebSocket clients before their handshake.
  size_t places_without_session() const {
    return admission_.places().total();
  }
  // Bytes all connections hold (messages arriving, waiting or served,
  // answers not yet sent), as last counted.
  size_t held_bytes() const { return held_bytes_->total(); }
  // Monitored items of all sessions, against
  // `OperatorDoorLimits::max_monitored_items`.
  size_t monitored_item_count() const {
    return monitored_item_pool_->item_count();
  }
  // Bytes that detached sessions keep, against
  // `OperatorDoorLimits::max_detached_output`.
  size_t detached_output_held() const { return detached_output_->total(); }
  // The listeners once made: the TCP one first, the WebSocket one second.
  net::Transport* listener(size_t index) const {
    return index < listeners_.size() ? listeners_[index].get() : nullptr;
  }

 private:
  struct ConnectionEntry;

  // net::Transport::Delegate:
  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override;
  void OnTransportOpened() override;
  void OnTransportClosed(net::Error error) override;

  // The "Listening..." line of a listener bound to `address` (host:port).
  void LogListening(const net::Transport& listener, const std::string& address);

  // scada::ViewEvents:
  void OnModelChanged(const scada::ModelChangeEvent& event) override;
  void OnNodeSemanticsChanged(const scada::NodeId& node_id) override {}

  // `address`: the client's, which the session's password checks use.
  void OnAuthorized(const std::u16string& user_name, bool delete_existing,
                    const std::string& address, const std::string& transport,
                    const CreateSessionReply& reply,
                    const AuthorizationResult& result);

  // Forgets entries of connections that are gone.
  void PruneConnections();
  // WebSocketListener::Admission: a WebSocket client counts among the
  // connections without a session from its accept on, or waits in the
  // admission's line, unread, as a TCP client does.
  uint64_t AdmitClient(const std::string& address, bool* waits) override;
  void OnClientGone(uint64_t id) override;

  // Takes a place among the connections without a session for `id` from
  // `address` by the admission's rule, closing the connection whose place
  // it takes; false when refused: then, with `waits`, it may wait in the
  // admission's line (`*waits` set to what refused it: the caller parks
  // it), else it is counted for the refusal warning.
  bool AdmitWithoutSession(const std::string& address, LedgerHolderId id,
                           const std::string& transport_name,
                           ::Admission::Refusal* waits = nullptr);
  // What only the door knows, for the admission's rule at `now`: a login
  // being answered, and a connection waiting on its client.
  ::Admission::UnderWay LoginsUnderWay() const;
  ::Admission::WaitsOnClient WaitsOnClientAt(base::TimeTicks now) const;
  // Starts serving the admitted connection `id`'s transport.
  void StartConnection(std::unique_ptr<net::Transport> transport,
                       LedgerHolderId id, base::TimeTicks now);
  // Does what the admission's line decided: starts the waiters given a
  // place, closes the connections whose place went to one, and refuses
  // the waiters whose wait ran out; `PostLineMoves` does it soon, outside
  // the caller (a connection's callback).
  void ApplyLineMoves(const ::Admission::LineMoves& moves);
  void PostLineMoves();
  void MoveLine();
  // The WebSocket listeners among `listeners_`.
  std::vector<WebSocketListener*> WebSocketListeners() const;
  // Closes the parked waiter `id`, counted as refused for `refusal`.
  void RefuseWaiter(LedgerHolderId id, ::Admission::Refusal refusal);
  // Closes the connection without a session `holder` (from `member`),
  // whose place the admission gave to a newcomer.
  void CloseConnectionWithoutSession(LedgerHolderId holder,
                                     const std::string& member);
  // Counts a connection refused before login: a warning naming the limit,
  // the transport and the address for the first few addresses of a
  // minute, the rest summed into one summary a minute (RefusalLog).
  void CountRefusedConnection(::Admission::Refusal refusal,
                              const std::string& transport_name,
                              const std::string& address);
  void WriteRefusalWarning(const RefusalLog::Line& line);

  BoostLogger logger_;
  std::unique_ptr<LoginThrottle> own_login_throttle_;
  std::unique_ptr<BoostLogNetAdapter> transport_logger_;
  std::vector<std::unique_ptr<net::Transport>> listeners_;
  std::map<scada::NodeId, std::shared_ptr<SessionStub>> sessions_;
  std::vector<std::shared_ptr<ConnectionEntry>> connections_;
  std::unique_ptr<net::Timer> idle_timer_;
  // Moves the admission's line on a few times a second.
  std::unique_ptr<net::Timer> line_timer_;
  // Connections waiting in the admission's line, their logins unread, by
  // id: a TCP one's transport unopened; a WebSocket client (no transport)
  // kept by its listener before its handshake.
  struct Parked {
    std::unique_ptr<net::Transport> transport;
    ::Admission::Refusal refusal = ::Admission::Refusal::kFull;
    std::string address;
  };
  std::unordered_map<LedgerHolderId, Parked> waiting_;
  bool line_posted_ = false;
  RefusalLog refusals_;
  // Who gets a place among the connections without a session, both ports
  // together, whose place it takes, and how fast each address and group
  // opens connections.
  ::Admission admission_;
  // Connections whose login is being answered: their places are spared.
  std::unordered_set<LedgerHolderId> logins_under_way_;
  // WebSocket clients admitted at their accept whose handshake has not
  // ended, and when they were accepted: one that has sent no upgrade a
  // while after its accept waits on its client, as a connection that sent
  // no login does.
  std::unordered_map<LedgerHolderId, base::TimeTicks> handshakes_;
  LedgerHolderId last_connection_id_ = 0;
  // What all connections hold, against `limits_.max_held_bytes`: past it,
  // connections are closed by the ledger's rule (their sessions stay,
  // detached). Clients that stopped reading, or never finish a message,
  // thus take this much, not 16 or 64 MiB each.
  std::shared_ptr<HeldBytesBudget> held_bytes_ =
      std::make_shared<HeldBytesBudget>(limits_);
  // About the memory of the sessions and connections that ended since the
  // last check, which reports it to the heap trimmer then.
  size_t memory_released_ = 0;
  std::shared_ptr<MonitoredItemPool> monitored_item_pool_ =
      std::make_shared<MonitoredItemPool>(limits_);
  std::shared_ptr<DetachedOutputPool> detached_output_ =
      std::make_shared<DetachedOutputPool>(limits_);
  bool subscribed_ = false;
  bool tcp_listening_ = false;
  std::string listen_error_;
  // Handlers given to connections hold weak references to it.
  std::shared_ptr<RemoteSessionManager*> self_ =
      std::make_shared<RemoteSessionManager*>(this);
};

#endif  // SERVER_SESSIONS_REMOTE_SESSION_MANAGER_H_
