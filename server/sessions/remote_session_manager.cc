#include "server/sessions/remote_session_manager.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <unordered_map>
#include <utility>

#include "base/memory/memory_trim.h"
#include "base/strings/stringprintf.h"
#include "base/strings/utf_string_conversions.h"
#include "core/localized_text.h"
#include "core/remote/scada.pb.h"
#include "net/asio_tcp_transport.h"
#include "net/base/address_key.h"
#include "net/base/net_errors.h"
#include "net/timer.h"
#include "net/transport_factory.h"
#include "net/transport_string.h"
#include "net/websocket/websocket_transport.h"
#include "server/interfaces/user_rights.h"
#include "server/logging/boost_log_adapter.h"
#include "server/logging/fold_by_kind.h"
#include "server/sessions/protocol_message_transport.h"
#include "server/sessions/session_stub.h"

namespace logging = boost::log;

namespace {

constexpr uint32_t kProtocolVersionMajor = 10;
constexpr uint32_t kProtocolVersionMinor = 0;
constexpr int64_t kIdleCheckPeriodNs = 1000 * 1000 * 1000;
// How often the admission's line moves on: its waiters try again, and
// those whose wait ran out are refused.
constexpr int64_t kLinePeriodNs = 250 * 1000 * 1000;
// A connection without a session that sent no login this long after its
// accept, log-off or last answer waits on its client.
const base::TimeDelta kWaitingOnClient =
    base::TimeDelta::FromMilliseconds(250);
// Rough shares of the heap an ended session or connection frees beyond a
// session's output buffer: its buffers, and each monitored item.
constexpr size_t kReleasedPerConnection = size_t{64} << 10;
constexpr size_t kReleasedPerItem = 512;

// Why the TCP listener could not listen on `host`: a host written as an
// IPv4 address that is none ("127.0.0.300") or a name that does not resolve
// fails in the resolver, which gives no reason of its own.
std::string ListenErrorText(const std::string& host, net::Error error) {
  boost::system::error_code parse_error;
  boost::asio::ip::make_address(host, parse_error);
  const bool resolver_error =
      error == net::ERR_FAILED || net::IsNameResolutionError(error);
  if (!parse_error || !resolver_error) return net::ErrorToSystemText(error);
  if (host.find_first_not_of("0123456789.") == std::string::npos)
    return host + " is not an address";
  return "cannot resolve " + host;
}

CreateSessionResult MakeFailedResult(scada::Status status) {
  CreateSessionResult result;
  result.status = std::move(status);
  result.protocol_version_major = kProtocolVersionMajor;
  result.protocol_version_minor = kProtocolVersionMinor;
  return result;
}

}  // namespace

struct RemoteSessionManager::ConnectionEntry {
  std::weak_ptr<bool> liveness;
  // Valid while `liveness` has not expired.
  ServerConnection* connection = nullptr;
  // When the connection was accepted or, after a log-off, lost its
  // session: the login time-out runs from here.
  base::TimeTicks without_session_since;
  // What the admission knows it by.
  LedgerHolderId id = 0;
  // The peer's numeric address; empty when the transport has none.
  std::string address;
  // What one address is counted under (an IPv6 /64 is one).
  std::string address_key;
  // The accepted transport's name, which the login lines give.
  std::string transport_name;
  // Has a session now; false again after a log-off.
  bool logged_in = false;
  // When its last login was answered.
  base::TimeTicks login_answered;
  // Its last login answered was of a user with full rights.
  bool full_rights = false;

  ServerConnection* get() const {
    return liveness.expired() ? nullptr : connection;
  }
};

RemoteSessionManager::RemoteSessionManager(
    const RemoteSessionManagerContext& context)
    : RemoteSessionManagerContext(context),
      logger_(MakeBoostLogger("SessionManager")),
      admission_(limits_.admission(),
                 "operator connections without a session") {
  if (!login_throttle_) {
    own_login_throttle_ =
        std::make_unique<LoginThrottle>(io_context_, tick_clock_);
    login_throttle_ = own_login_throttle_.get();
  }
  BOOST_LOG_SEV(logger_, kLogInfo) << "Initialization";
}

RemoteSessionManager::~RemoteSessionManager() {
  // Late handlers of connections see the manager gone.
  self_.reset();
  idle_timer_.reset();
  line_timer_.reset();
  // Waiters still parked are refused, closed with their unopened
  // transports, and counted.
  while (!waiting_.empty())
    RefuseWaiter(waiting_.begin()->first, waiting_.begin()->second.refusal);
  // The refusals counted since their last lines.
  for (const auto& line : refusals_.TakeDue(tick_clock_->NowTicks(), true))
    WriteRefusalWarning(line);

  if (subscribed_) view_service_.Unsubscribe(*this);

  if (!sessions_.empty()) {
    BOOST_LOG_SEV(logger_, kLogInfo)
        << logging::add_value("SessionCount", sessions_.size())
        << "Closing opened sessions";
    // A session told here may not end another: keep them all alive until
    // every one was told.
    auto sessions = sessions_;
    for (auto& [user_node_id, session] : sessions) session->OnSessionDeleted();
    sessions_.clear();
  }

  for (auto& entry : connections_) {
    if (ServerConnection* connection = entry->get()) connection->Close();
  }
  connections_.clear();

  listeners_.clear();
  transport_logger_.reset();
}

bool RemoteSessionManager::Start() {
  view_service_.Subscribe(*this);
  subscribed_ = true;

  transport_logger_ = std::make_unique<BoostLogNetAdapter>("Transport");

  const std::string tcp_string =
      base::StringPrintf("tcp;passive;host=%s;port=%d", host_.c_str(), port_);
  std::unique_ptr<net::Transport> tcp_listener =
      transport_factory_.CreateTransport(net::TransportString(tcp_string),
                                         transport_logger_.get());
  // The factory refuses a port outside 1..65535.
  if (!tcp_listener) {
    BOOST_LOG_SEV(logger_, kLogError)
        << logging::add_value("ErrorString",
                              net::ErrorToString(net::ERR_FAILED))
        << "Listen error";
    return false;
  }
  listeners_.push_back(std::move(tcp_listener));
  // On the TCP listener's address, so that a server kept to loopback is not
  // open to the network on its WebSocket port. The listener takes IPv4
  // only: with an IPv6 host it stays on every interface.
  const bool ipv4_host = !host_.empty() && host_.find(':') == std::string::npos;
  const std::string websocket_address =
      ipv4_host ? host_ + ":" + websocket_port_ : websocket_port_;
  auto websocket_listener = std::make_unique<WebSocketListener>(
      io_context_, websocket_address, tick_clock_);
  // Its clients count among the connections without a session from their
  // accept, before their handshake.
  websocket_listener->SetAdmission(this);
  listeners_.push_back(std::move(websocket_listener));

  for (auto& listener : listeners_) {
    const net::Error error = listener->Open(*this);
    if (error != net::OK) {
      BOOST_LOG_SEV(logger_, kLogError)
          << logging::add_value("TransportName", listener->GetName())
          << logging::add_value(
                 "Address", base::StringPrintf("%s:%d", host_.c_str(), port_))
          << logging::add_value("ErrorString", net::ErrorToString(error))
          << "Listen error";
      return false;
    }
    // The WebSocket listener opens even when it cannot bind its port; the
    // TCP clients are served all the same.
    auto* websocket = dynamic_cast<WebSocketListener*>(listener.get());
    if (!websocket) continue;
    if (!websocket->open_error().empty()) {
      BOOST_LOG_SEV(logger_, kLogError)
          << logging::add_value("TransportName", websocket->GetName())
          << logging::add_value("Address", websocket_address)
          << logging::add_value("ErrorString", websocket->open_error())
          << "Listen error";
      continue;
    }
    // The port bound, which tells what "websocket_port": 0 picked.
    LogListening(*websocket,
                 (ipv4_host ? host_ : std::string("0.0.0.0")) + ":" +
                     websocket->GetListeningPort());
  }

  idle_timer_ = std::make_unique<net::Timer>(io_context_);
  idle_timer_->Start(kIdleCheckPeriodNs, [this] { CloseIdleConnections(); });
  line_timer_ = std::make_unique<net::Timer>(io_context_);
  line_timer_->Start(kLinePeriodNs, [this] { MoveLine(); });
  return true;
}

::Admission::UnderWay RemoteSessionManager::LoginsUnderWay() const {
  return [this](LedgerHolderId holder) {
    return logins_under_way_.count(holder) != 0;
  };
}

::Admission::WaitsOnClient RemoteSessionManager::WaitsOnClientAt(
    base::TimeTicks now) const {
  // What only the door knows: a connection that sent no login since its
  // accept, its log-off or its last answer a while ago waits on its client
  // (a client sends its login at once). Asked only when every place is
  // held: the connections by id are gathered then, once.
  auto by_id = std::make_shared<
      std::unordered_map<LedgerHolderId, const ConnectionEntry*>>();
  return [this, now, by_id](LedgerHolderId holder) {
    if (by_id->empty()) {
      for (const auto& entry : connections_)
        by_id->emplace(entry->id, entry.get());
    }
    auto it = by_id->find(holder);
    if (it == by_id->end()) {
      // A WebSocket client whose handshake has not ended: an honest one
      // sends its upgrade at once.
      auto handshake = handshakes_.find(holder);
      return handshake != handshakes_.end() &&
             now - handshake->second >= kWaitingOnClient;
    }
    const ConnectionEntry& entry = *it->second;
    return !entry.logged_in && logins_under_way_.count(holder) == 0 &&
           now - std::max(entry.without_session_since, entry.login_answered) >=
               kWaitingOnClient;
  };
}

bool RemoteSessionManager::AdmitWithoutSession(
    const std::string& address, LedgerHolderId id,
    const std::string& transport_name, ::Admission::Refusal* waits) {
  const base::TimeTicks now = tick_clock_->NowTicks();
  const ::Admission::Decision decision =
      admission_.Admit(address, id, now, LoginsUnderWay(), WaitsOnClientAt(now));
  if (decision.take)
    CloseConnectionWithoutSession(*decision.take, decision.taken_address);
  // A place that went to a waiter instead of the newcomer.
  PostLineMoves();
  if (decision.admitted()) return true;
  if (waits) {
    const ::Admission::Queued queued =
        admission_.Wait(address, id, decision.refusal, now);
    if (queued.displaced)
      RefuseWaiter(*queued.displaced, queued.displaced_refusal);
    *waits = queued.waits ? decision.refusal : ::Admission::Refusal::kNone;
    if (queued.waits) return false;
  }
  CountRefusedConnection(decision.refusal, transport_name, address);
  return false;
}

std::vector<WebSocketListener*> RemoteSessionManager::WebSocketListeners()
    const {
  std::vector<WebSocketListener*> websockets;
  for (const auto& listener : listeners_) {
    if (auto* websocket = dynamic_cast<WebSocketListener*>(listener.get()))
      websockets.push_back(websocket);
  }
  return websockets;
}

void RemoteSessionManager::RefuseWaiter(LedgerHolderId id,
                                        ::Admission::Refusal refusal) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  Parked parked = std::move(it->second);
  waiting_.erase(it);
  if (parked.transport) {
    // Destroying the unopened transport closes the socket.
    CountRefusedConnection(refusal, parked.transport->GetName(),
                           parked.transport->GetRemoteAddress());
    return;
  }
  for (WebSocketListener* websocket : WebSocketListeners()) {
    if (websocket->RefuseClient(id)) {
      CountRefusedConnection(refusal, websocket->GetName(), parked.address);
      return;
    }
  }
}

void RemoteSessionManager::ApplyLineMoves(
    const ::Admission::LineMoves& moves) {
  for (LedgerHolderId take : moves.taken)
    CloseConnectionWithoutSession(take, std::string());
  const base::TimeTicks now = tick_clock_->NowTicks();
  for (LedgerHolderId id : moves.admitted) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) continue;
    std::unique_ptr<net::Transport> transport = std::move(it->second.transport);
    waiting_.erase(it);
    if (!transport) {
      // A WebSocket client: its handshake is read from now on, and it holds
      // its place as one admitted at its accept does; taken again before
      // it started, closed as one taken would be.
      const bool holds = admission_.WithoutSession(id);
      for (WebSocketListener* websocket : WebSocketListeners()) {
        if (!holds) {
          websocket->CloseClient(id);
        } else if (websocket->StartClient(id)) {
          handshakes_[id] = now;
          break;
        }
      }
      continue;
    }
    // Taken again before it started: closed, as one taken would be.
    if (!admission_.WithoutSession(id)) continue;
    StartConnection(std::move(transport), id, now);
  }
  for (const auto& [id, refusal] : moves.refused) RefuseWaiter(id, refusal);
}

void RemoteSessionManager::PostLineMoves() {
  if (line_posted_) return;
  line_posted_ = true;
  std::weak_ptr<RemoteSessionManager*> weak_self = self_;
  boost::asio::post(io_context_, [weak_self] {
    auto self = weak_self.lock();
    if (!self) return;
    (*self)->line_posted_ = false;
    (*self)->ApplyLineMoves((*self)->admission_.TakeMoves());
  });
}

void RemoteSessionManager::MoveLine() {
  PruneConnections();
  const base::TimeTicks now = tick_clock_->NowTicks();
  ApplyLineMoves(
      admission_.MoveLine(now, LoginsUnderWay(), WaitsOnClientAt(now)));
}

uint64_t RemoteSessionManager::AdmitClient(const std::string& address,
                                           bool* waits) {
  PruneConnections();
  const LedgerHolderId id = ++last_connection_id_;
  ::Admission::Refusal refusal = ::Admission::Refusal::kNone;
  if (!AdmitWithoutSession(address, id, "WebSocketListener", &refusal)) {
    if (refusal == ::Admission::Refusal::kNone) return 0;
    // Kept unread by the listener until a place is its.
    waiting_[id] = Parked{nullptr, refusal, address};
    *waits = true;
    return id;
  }
  // Those taken for a newcomer are forgotten by the admission already.
  if (handshakes_.size() > admission_.connection_count()) {
    std::erase_if(handshakes_, [this](const auto& entry) {
      return !admission_.Knows(entry.first);
    });
  }
  handshakes_[id] = tick_clock_->NowTicks();
  return id;
}

void RemoteSessionManager::OnClientGone(uint64_t id) {
  handshakes_.erase(id);
  // Gone while it waited (the listener closing): it leaves the line.
  waiting_.erase(id);
  // Before its handshake ended: it came to nothing.
  admission_.Closed(id, tick_clock_->NowTicks(), /*given_up=*/true);
}

net::Error RemoteSessionManager::OnTransportAccepted(
    std::unique_ptr<net::Transport> transport) {
  PruneConnections();
  const base::TimeTicks now = tick_clock_->NowTicks();
  const std::string address = transport->GetRemoteAddress();
  LedgerHolderId id = 0;
  if (auto* websocket = dynamic_cast<WebSocketConnection*>(transport.get());
      websocket && websocket->client_id() != 0) {
    // Admitted at its accept, and still holding its place.
    id = websocket->client_id();
    handshakes_.erase(id);
    if (!admission_.WithoutSession(id)) return net::OK;
  } else {
    id = ++last_connection_id_;
    ::Admission::Refusal waits = ::Admission::Refusal::kNone;
    if (!AdmitWithoutSession(address, id, transport->GetName(), &waits)) {
      // Parked unopened, its login unread, until a place is its; else
      // destroying the unopened transport closes the socket.
      if (waits != ::Admission::Refusal::kNone)
        waiting_[id] = Parked{std::move(transport), waits};
      return net::OK;
    }
  }
  StartConnection(std::move(transport), id, now);
  return net::OK;
}

void RemoteSessionManager::StartConnection(
    std::unique_ptr<net::Transport> transport, LedgerHolderId id,
    base::TimeTicks now) {
  std::string address = transport->GetRemoteAddress();
  std::string address_key = net::AddressKey(address);
  BOOST_LOG_SEV(logger_, kLogInfo)
      << FoldByKind() << logging::add_value("RemoteAddress", address)
      << logging::add_value("TransportName", transport->GetName())
      << "Client connection accepted";
  std::string transport_name = transport->GetName();

  if (!transport->IsMessageOriented()) {
    transport =
        std::make_unique<ProtocolMessageTransport>(std::move(transport));
  }

  auto entry = std::make_shared<ConnectionEntry>();
  entry->id = id;
  entry->without_session_since = now;
  entry->address = std::move(address);
  entry->address_key = std::move(address_key);
  entry->transport_name = std::move(transport_name);
  std::weak_ptr<RemoteSessionManager*> weak_self = self_;
  std::weak_ptr<ConnectionEntry> weak_entry = entry;

  CreateSessionHandler create_session =
      [weak_self, weak_entry](const protocol::Request& request,
                              CreateSessionReply reply) {
        auto self = weak_self.lock();
        if (!self) {
          reply(MakeFailedResult(scada::StatusCode::Bad_Disconnected));
          return;
        }
        auto entry = weak_entry.lock();
        if (entry) (*self)->logins_under_way_.insert(entry->id);
        // A login being answered keeps its place while an idle one can go.
        CreateSessionReply answered = [weak_self, weak_entry,
                                       reply = std::move(reply)](
                                          const CreateSessionResult& result) {
          auto self = weak_self.lock();
          auto entry = weak_entry.lock();
          if (self && entry) {
            (*self)->logins_under_way_.erase(entry->id);
            entry->login_answered = (*self)->tick_clock_->NowTicks();
            entry->full_rights =
                result.status.good() && HasFullRights(result.user_rights);
          }
          reply(result);
        };
        (*self)->CreateSession(
            request, entry ? entry->address : std::string(),
            entry ? entry->transport_name : std::string(), std::move(answered));
      };
  auto session_state = [weak_self, weak_entry](bool logged_in) {
    auto self = weak_self.lock();
    auto entry = weak_entry.lock();
    if (!self || !entry) return;
    entry->logged_in = logged_in;
    const base::TimeTicks now = (*self)->tick_clock_->NowTicks();
    if (logged_in) {
      (*self)->admission_.LoggedIn(entry->id, now,
                                   entry->full_rights
                                       ? ::Admission::Login::kFullRights
                                       : ::Admission::Login::kUser);
      // Its place goes to a waiter.
      (*self)->PostLineMoves();
    } else {
      entry->without_session_since = now;
      // Never refused: the connection is there; it counts again.
      (*self)->admission_.LoggedOff(entry->id, now);
    }
  };
  SessionDeletedHandler session_deleted = [weak_self](SessionStub& session) {
    if (auto self = weak_self.lock())
      (*self)->DeleteSession(session.user_node_id());
  };

  // The connection opens the transport and owns itself from here on.
  auto* connection = new ServerConnection(ServerConnectionContext{
      io_context_, std::move(transport), std::move(create_session),
      std::move(session_deleted), std::move(session_state), held_bytes_,
      limits_, tick_clock_});
  entry->liveness = connection->liveness();
  entry->connection = connection;
  if (!entry->liveness.expired()) {
    connections_.push_back(std::move(entry));
  } else {
    admission_.Closed(id, now, /*given_up=*/true);
    PostLineMoves();
  }
}

void RemoteSessionManager::CloseConnectionWithoutSession(
    LedgerHolderId holder, const std::string& member) {
  ServerConnection* connection = nullptr;
  std::string address = member;
  for (auto& entry : connections_) {
    if (entry->id != holder) continue;
    connection = entry->get();
    address = entry->address;
  }
  BOOST_LOG_SEV(logger_, kLogInfo)
      << FoldByKind() << logging::add_value("Address", address)
      << "Connection without a session closed to make room for another "
         "address";
  logins_under_way_.erase(holder);
  // Closing never deletes at once: its entry is pruned later. A WebSocket
  // client not handed out yet is the listener's to close.
  if (connection) {
    connection->Close();
  } else {
    for (WebSocketListener* websocket : WebSocketListeners())
      websocket->CloseClient(holder);
  }
}

void RemoteSessionManager::OnTransportOpened() {
  tcp_listening_ = true;
  // The TCP listener binds once its host is resolved: only now is the
  // address known.
  if (listeners_.empty()) return;
  const net::Transport& tcp = *listeners_.front();
  std::string address = base::StringPrintf("%s:%d", host_.c_str(), port_);
  if (auto* asio = dynamic_cast<const net::AsioTcpTransport*>(&tcp)) {
    const boost::asio::ip::tcp::endpoint bound = asio->GetLocalEndpoint();
    if (bound.port() != 0) {
      const std::string host = bound.address().to_string();
      address = (bound.address().is_v6() ? "[" + host + "]" : host) + ":" +
                std::to_string(bound.port());
    }
  }
  LogListening(tcp, address);
}

void RemoteSessionManager::LogListening(const net::Transport& listener,
                                        const std::string& address) {
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("TransportName", listener.GetName())
      << logging::add_value("Address", address) << "Listening...";
}

void RemoteSessionManager::OnTransportClosed(net::Error error) {
  if (!tcp_listening_ && listen_error_.empty()) {
    // The owner fails the start with this; a Warning would say it twice.
    listen_error_ =
        base::StringPrintf("Can't listen on %s:%d: ", host_.c_str(), port_) +
        ListenErrorText(host_, error);
    return;
  }
  tcp_listening_ = false;
  BOOST_LOG_SEV(logger_, kLogWarning)
      << logging::add_value("ErrorString", net::ErrorToString(error))
      << "Session transport closed";
}

void RemoteSessionManager::CreateSession(const protocol::Request& request,
                                         const std::string& address,
                                         const std::string& transport,
                                         CreateSessionReply reply) {
  const protocol::CreateSession& create = request.create_session();
  if (create.protocol_version_major() != kProtocolVersionMajor ||
      create.protocol_version_minor() != kProtocolVersionMinor) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << FoldByKind()
        << logging::add_value("VersionMajor", create.protocol_version_major())
        << logging::add_value("VersionMinor", create.protocol_version_minor())
        << "Unsupported protocol version";
    reply(MakeFailedResult(scada::StatusCode::Bad_UnsupportedProtocolVersion));
    return;
  }

  const std::u16string user_name = base::UTF8ToUTF16(create.user_name_utf8());
  const std::u16string password = create.has_password_utf8()
                                      ? base::UTF8ToUTF16(create.password_utf8())
                                      : std::u16string();
  const bool delete_existing =
      create.has_delete_existing() && create.delete_existing();

  std::weak_ptr<RemoteSessionManager*> weak_self = self_;
  // The throttle may hold the check back; the manager may be gone by then.
  login_throttle_->Submit(
      LoginThrottle::Attempt{"SessionManager", scada::ToString(user_name),
                             address, transport},
      [weak_self, user_name, password, delete_existing, address, transport,
       reply](LoginThrottle::Done done) {
        auto self = weak_self.lock();
        if (!self) {
          reply(MakeFailedResult(scada::StatusCode::Bad_Disconnected));
          return;
        }
        (*self)->authorizer_(
            user_name, password,
            [weak_self, user_name, delete_existing, address, transport, reply,
             done](const AuthorizationResult& result) {
              done(!result.status.bad(),
                   result.status.bad() ? scada::ToString(result.status)
                                       : std::string());
              auto self = weak_self.lock();
              if (!self) {
                reply(MakeFailedResult(scada::StatusCode::Bad_Disconnected));
                return;
              }
              (*self)->OnAuthorized(user_name, delete_existing, address,
                                    transport, reply, result);
            });
      },
      [reply] {
        reply(MakeFailedResult(scada::StatusCode::Bad_WrongLoginCredentials));
      });
}

void RemoteSessionManager::OnAuthorized(const std::u16string& user_name,
                                        bool delete_existing,
                                        const std::string& address,
                                        const std::string& transport,
                                        const CreateSessionReply& reply,
                                        const AuthorizationResult& result) {
  const std::string ansi_user_name = scada::ToString(user_name);

  if (result.status.bad()) {
    // The login throttle has logged it.
    reply(MakeFailedResult(result.status));
    return;
  }

  if (auto existing = sessions_.find(result.user_node_id);
      existing != sessions_.end()) {
    if (!delete_existing) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << logging::add_value("UserName", ansi_user_name)
          << logging::add_value("RemoteAddress", address)
          << "Session is already opened";
      reply(MakeFailedResult(scada::StatusCode::Bad_UserIsAlreadyLoggedOn));
      return;
    }
    std::shared_ptr<SessionStub> session = existing->second;
    BOOST_LOG_SEV(logger_, kLogWarning)
        << AuditRecord() << logging::add_value("UserName", ansi_user_name)
        << logging::add_value("RemoteAddress", address)
        << logging::add_value("ExistingSessionName", session->name())
        << "Forced log off existing session";
    session->OnSessionDeleted();
    DeleteSession(result.user_node_id);
  }

  const std::string channel =
      base::StringPrintf("Session '%s'", ansi_user_name.c_str());
  auto session_logger = std::make_shared<BoostLogAdapter>(
      channel.c_str(), BoostLogAdapter::Fold::kByKind);
  std::shared_ptr<SessionStub> session = SessionStub::Create(SessionContext{
      io_context_, std::move(session_logger), node_management_service_,
      attribute_service_, method_service_, monitored_item_service_,
      event_service_, view_service_, history_service_, result.user_node_id,
      tick_clock_, address, monitored_item_pool_, limits_, result.user_rights,
      detached_output_});
  session->set_name(channel);
  sessions_[result.user_node_id] = session;
  // The login line: who, from where, through which door. Its text is the
  // same for each login of the account from the address, so that the log
  // counts the repeats of one client past the first few a minute.
  BoostLogger session_log = MakeBoostLogger(channel);
  BOOST_LOG_SEV(session_log, kLogInfo)
      << AuditRecord() << logging::add_value("UserName", ansi_user_name)
      << logging::add_value("RemoteAddress", net::DisplayAddress(address))
      << logging::add_value("TransportName", transport) << "Created";

  CreateSessionResult created;
  created.status = scada::StatusCode::Good;
  created.protocol_version_major = kProtocolVersionMajor;
  created.protocol_version_minor = kProtocolVersionMinor;
  created.session = std::move(session);
  created.user_node_id = result.user_node_id;
  created.user_rights = result.user_rights;
  reply(created);
}

SessionStub* RemoteSessionManager::FindSession(
    const scada::NodeId& user_node_id) const {
  auto i = sessions_.find(user_node_id);
  return i != sessions_.end() ? i->second.get() : nullptr;
}

void RemoteSessionManager::DeleteSession(const scada::NodeId& user_node_id) {
  auto i = sessions_.find(user_node_id);
  if (i == sessions_.end()) return;
  std::shared_ptr<SessionStub> session = std::move(i->second);
  sessions_.erase(i);
  memory_released_ += session->pending_capacity() +
                      session->monitored_item_count() * kReleasedPerItem +
                      kReleasedPerConnection;
  BOOST_LOG_SEV(logger_, kLogInfo)
      << AuditRecord() << logging::add_value("SessionName", session->name())
      << logging::add_value("RemoteAddress",
                            net::DisplayAddress(session->address()))
      << "Session deleted";
}

void RemoteSessionManager::OnModelChanged(
    const scada::ModelChangeEvent& event) {
  if (!(event.verb & scada::ModelChangeEvent::NodeDeleted)) return;
  SessionStub* session = FindSession(event.node_id);
  if (!session) return;
  session->logger()->Write(kLogSeverityWarning,
                           "Close session because of user deletion");
  session->OnSessionDeleted();
  DeleteSession(event.node_id);
}

void RemoteSessionManager::PruneConnections() {
  const base::TimeTicks now = tick_clock_->NowTicks();
  memory_released_ +=
      kReleasedPerConnection *
      std::erase_if(connections_, [&](const auto& entry) {
        if (!entry->liveness.expired()) return false;
        // Closed before its login, by its client or for its time-outs, it
        // came to nothing (one that logged in once is not counted).
        admission_.Closed(entry->id, now, /*given_up=*/true);
        logins_under_way_.erase(entry->id);
        return true;
      });
  // Their places went to waiters.
  if (admission_.waiting_count() != 0 || !waiting_.empty()) PostLineMoves();
}

void RemoteSessionManager::CloseIdleConnections() {
  PruneConnections();
  const base::TimeTicks now = tick_clock_->NowTicks();
  // Closing never deletes at once, so the entries stay valid meanwhile.
  for (auto& entry : connections_) {
    ServerConnection* connection = entry->get();
    if (!connection) continue;
    if (!entry->logged_in &&
        now - entry->without_session_since >= limits_.login_timeout)
      connection->Close();
    else
      connection->CheckMessageTime();
    // Its peer may have taken some of its answers since.
    if (connection->alive()) connection->ChargeHeldBytes();
  }
  PruneConnections();
  // The allocator keeps what sessions and queues freed for reuse; a server
  // whose clients went away gives it back, once enough has gone, on the
  // trimmer's own thread.
  base::NoteMemoryReleased(std::exchange(memory_released_, 0));
  // A burst of refusals that stopped inside its minute is written now.
  for (const auto& line : refusals_.TakeDue(now)) WriteRefusalWarning(line);
}

void RemoteSessionManager::CountRefusedConnection(
    ::Admission::Refusal refusal, const std::string& transport_name,
    const std::string& address) {
  size_t figure = limits_.max_connections_without_session;
  switch (refusal) {
    case ::Admission::Refusal::kGroupShare:
      figure = limits_.connections_without_session_share;
      break;
    case ::Admission::Refusal::kAddressShare:
      figure = limits_.connections_without_session_member_share;
      break;
    case ::Admission::Refusal::kRate:
      // Past its rate with no place of its own to take: the address's burst.
      figure = limits_.connection_rate.address_burst;
      break;
    case ::Admission::Refusal::kAbandoning:
      figure = limits_.connection_rate.abandoned_by_address;
      break;
    default:
      break;
  }
  for (const auto& line :
       refusals_.Count(::Admission::RefusalName(refusal), transport_name,
                       address, figure, tick_clock_->NowTicks()))
    WriteRefusalWarning(line);
}

void RemoteSessionManager::WriteRefusalWarning(const RefusalLog::Line& line) {
  ::WriteRefusalWarning(logger_, line,
                        "Too many connections without a session");
}

size_t RemoteSessionManager::connection_count() const {
  return std::count_if(connections_.begin(), connections_.end(),
                       [](const auto& entry) { return entry->get(); });
}

size_t RemoteSessionManager::connections_without_session() const {
  return std::count_if(
      connections_.begin(), connections_.end(),
      [](const auto& entry) { return entry->get() && !entry->logged_in; });
}

size_t RemoteSessionManager::connections_without_session(
    const std::string& address) const {
  const std::string address_key = net::AddressKey(address);
  return std::count_if(
      connections_.begin(), connections_.end(), [&](const auto& entry) {
        return entry->get() && !entry->logged_in &&
               entry->address_key == address_key;
      });
}
