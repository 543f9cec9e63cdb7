/*
 * Runs a device link: it opens a transport, wraps each opened or accepted one in a connection, and
 * tries again after failures. Connect starts an attempt, which ends in OnTransportOpened,
 * OnTransportAccepted, OnTransportClosed or the timer. A listening transport stays in
 * connecting_transport_ while its clients live in connections_; an outgoing one moves into its
 * connection. Closed transports and connections dropped by Disconnect are deleted from a posted
 * task, since their own calls may still be on the stack. Counters, the online state and the log
 * lines follow each change, and several depend on the order of these steps.
 */
#include "server/device/link.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <cinttypes>
#include <stdexcept>
#include <utility>

#include "base/time/tick_clock.h"
#include "common/timer.h"
#include "core/scada_node_ids.h"
#include "net/transport_factory.h"
#include "net/transport_string.h"
#include "server/device/deferred_transport.h"
#include "server/device/device_connection.h"
#include "server/logging/log.h"

namespace id = scada::id;

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// How long a connection stays up before a flapping link counts as restored.
constexpr int64_t kStableConnectionNs = 10 * kNanosecondsPerSecond;

// Zero and negative settings mean no delay. Anything above 9223372036 seconds would overflow the
// product and saturates instead; 10 gives 10000000000.
int64_t SecondsToNanoseconds(int64_t seconds) {
  if (seconds <= 0) return 0;
  if (seconds > INT64_MAX / kNanosecondsPerSecond) return INT64_MAX;
  return seconds * kNanosecondsPerSecond;
}

}  // namespace

Link::Link(scada::NodeBuilder& builder, const DeviceContext& context)
    : Device(builder, context),
      transport_string_(builder, *this, id::TransportString),
      connect_count_(builder, *this, id::ConnectCount),
      active_connections_(builder, *this, id::ActiveConnections),
      messages_in_(builder, *this, id::MessagesIn),
      messages_out_(builder, *this, id::MessagesOut),
      bytes_in_(builder, *this, id::BytesIn),
      bytes_out_(builder, *this, id::BytesOut),
      station_line_limiter_(tick_clock_),
      timer_(std::make_unique<Timer>(io_context_)),
      stable_timer_(std::make_unique<Timer>(io_context_)) {}

Link::~Link() {
  timer_->Stop();
  stable_timer_->Stop();
  // Connections hold device states of devices that may go soon after this
  // link: delete them now, not from a posted task.
  if (connecting_transport_) connecting_transport_->Close();
  connecting_transport_.reset();
  connections_.clear();
  doomed_connections_.clear();
  doomed_transports_.clear();
}

// A missing factory and a factory that returns null both end in the exception, so Connect has a
// single failure path for creation.
std::unique_ptr<net::Transport> Link::CreateTransport() {
  std::unique_ptr<net::Transport> transport;
  if (transport_factory_) {
    transport = transport_factory_->CreateTransport(
        net::TransportString(transport_string_.value()), nullptr);
  }
  if (!transport) throw std::runtime_error("Can't create connecting transport");
  return transport;
}

// For log lines only. A passive TCP string with port 2404 and no host reads "TCP listening on
// localhost:2404"; a serial one gives its port name.
std::string Link::GetConnectionAddress() const {
  // What the transport factory makes of the string, defaults included: a
  // mistyped key leaves its default, which the line then shows.
  const net::TransportString transport(transport_string_.value());
  const std::string name =
      transport.GetString(net::TransportString::kName).as_string();
  switch (transport.GetType()) {
    case net::TransportString::SERIAL:
      return "Serial " + name;
    case net::TransportString::PIPE:
      return "Pipe " + name;
    case net::TransportString::UDP:
      return "UDP";
    case net::TransportString::TCP:
    case net::TransportString::NONE:
      break;
  }
  const bool passive = transport.Has(net::TransportString::kPassive);
  std::string host =
      transport.GetString(net::TransportString::kHost).as_string();
  // No host: an active transport connects to this machine, and a passive
  // one listens on this machine's loopback address only, since the name is
  // resolved as for a connection ("Host=0.0.0.0" listens on every IPv4
  // interface).
  if (host.empty()) host = "localhost";
  return std::string(passive ? "TCP listening on " : "TCP ") + host + ":" +
         std::to_string(transport.GetInt(net::TransportString::kPort));
}

// Only the last text is remembered: changing the string from A to B and back to A warns again for
// A.
void Link::WarnOfTransportString() {
  // Once per text: a link that reconnects every second would repeat it.
  if (warned_transport_string_ == transport_string_.value()) return;
  warned_transport_string_ = transport_string_.value();
  WarnUnknownTransportKeys();
  WarnOfListeningBeyondLoopback();
}

void Link::WarnOfListeningBeyondLoopback() {
  const net::TransportString transport(transport_string_.value());
  // Only a listening TCP transport can be reached by stations from outside, so active links and
  // other transport types need no warning.
  if (transport.GetType() != net::TransportString::TCP ||
      !transport.Has(net::TransportString::kPassive)) {
    return;
  }
  // No host listens on loopback (see GetConnectionAddress); a name other
  // than "localhost" resolves to an address of the network.
  const std::string host =
      transport.GetString(net::TransportString::kHost).as_string();
  if (host.empty() || host == "localhost") return;
  boost::system::error_code error;
  const boost::asio::ip::address address =
      boost::asio::ip::make_address(host, error);
  if (!error && address.is_loopback()) return;
  static BoostLogger logger = MakeBoostLogger("Device");
  BOOST_LOG_SEV(logger, kLogWarning)
      << boost::log::add_value("Device", display_name())
      << boost::log::add_value("NodeId", scada::NodeIdToScadaString(id()))
      << boost::log::add_value("Address", GetConnectionAddress())
      << "The device link listens beyond loopback: any station that reaches "
         "this address from the network is served (set Host to one of this "
         "machine's addresses to listen on that interface only)";
}

void Link::WarnUnknownTransportKeys() {
  static BoostLogger logger = MakeBoostLogger("Device");
  for (const std::string& key :
       net::TransportString(transport_string_.value()).GetUnknownKeys()) {
    BOOST_LOG_SEV(logger, kLogWarning)
        << boost::log::add_value("Device", display_name())
        << boost::log::add_value("NodeId", scada::NodeIdToScadaString(id()))
        << boost::log::add_value("TransportString", transport_string_.value())
        << boost::log::add_value("Key", key)
        << "Unknown key in the transport string is ignored";
  }
}

void Link::Connect() {
  WarnOfTransportString();
  // Armed before the transport is created, so that even a failed creation is followed by another
  // attempt.
  timer_->StartOnce(SecondsToNanoseconds(connect_timeout_),
                    [this] { OnConnectTimeout(); });
  // Counts attempts, not successes: a creation that fails below has already been counted.
  IncrementCounter(connect_count_, 1);

  std::unique_ptr<net::Transport> transport;
  try {
    transport = CreateTransport();
  } catch (const std::exception& e) {
    // The armed timer tries again after the connect time-out.
    logger()->WriteF(kLogSeverityError, "Create transport error - %s",
                     e.what());
    LogConnection(ConnectionLogFold::Event::kFailed);
    return;
  }

  logger()->WriteF(kLogSeverityNormal, "Connecting transport %s",
                   transport->GetName().c_str());
  // After a connect time-out the previous attempt is still held here. It is closed before the new
  // one opens, and set aside for deletion instead of being destroyed on the spot.
  if (connecting_transport_) {
    connecting_transport_->Close();
    DeleteLater(std::move(connecting_transport_));
  }
  connecting_transport_ =
      std::make_unique<DeferredTransport>(std::move(transport));
  // Kept only to compare after Open: a callback may already have moved, dropped or replaced the
  // transport.
  DeferredTransport* opening = connecting_transport_.get();

  // The transport may report opened or closed before Open returns; then
  // the link has moved on and this result is stale.
  const net::Error error = opening->Open(*this);
  if (error == net::OK || connecting_transport_.get() != opening) return;

  logger()->WriteF(kLogSeverityError, "Transport connect error %s",
                   net::ErrorToString(error).c_str());
  LogConnection(ConnectionLogFold::Event::kFailed);
  // Disconnect stops the timer, including the time-out armed above, so the reconnect must be
  // scheduled after it. In the other order the link would stay down.
  Disconnect();
  ScheduleReconnect();
}

void Link::ScheduleReconnect() {
  logger()->WriteF(kLogSeverityNormal,
                   "Transport will be reconnected in %" PRId64 " seconds",
                   reconnect_delay_);
  timer_->StartOnce(SecondsToNanoseconds(reconnect_delay_),
                    [this] { OnConnectTimeout(); });
}

// The one timer serves both the connect time-out and the reconnect delay. A transport still held
// means that the attempt timed out; after a Disconnect there is none, and the call is simply the
// next attempt.
void Link::OnConnectTimeout() {
  if (connecting_transport_) {
    logger()->Write(kLogSeverityWarning, "Transport connection timeout");
    LogConnection(ConnectionLogFold::Event::kFailed);
  }
  Connect();
}

void Link::OnTransportOpened() {
  logger()->Write(kLogSeverityNormal, "Transport connected");
  // Stopped for a listening transport as well: once it is open it may wait for clients without
  // limit.
  timer_->Stop();
  // A passive transport stays where it is and goes on listening; its clients come through
  // OnTransportAccepted.
  if (!connecting_transport_ || !connecting_transport_->IsActive()) return;

  // Held back until the connection opens it again.
  connecting_transport_->set_opened(false);
  // The move leaves connecting_transport_ null. Connect takes that as a sign that its result is
  // stale, and OnConnectionClosed as a sign that no listener remains and a reconnect is needed.
  std::unique_ptr<net::Transport> transport = std::move(connecting_transport_);
  AddConnection(std::move(transport));
}

net::Error Link::OnTransportAccepted(
    std::unique_ptr<net::Transport> transport) {
  logger()->Write(kLogSeverityNormal, "Transport connection accepted");
  // Read before the transport is moved away. The transport's name stands in when there is no
  // remote address, because an empty peer would leave the station out of the log.
  std::string peer = transport->GetRemoteAddress();
  if (peer.empty()) peer = transport->GetName();
  AddConnection(std::move(transport), std::move(peer));
  return net::OK;
}

// An empty peer marks a connection the link opened itself, which gets no station line.
void Link::AddConnection(std::unique_ptr<net::Transport> transport,
                         std::string peer) {
  // Added before LogStation runs, since that counts connections_ to tell whether a second station
  // has arrived.
  connections_.push_back(CreateConnection(std::move(transport)));
  UpdateActiveConnections();
  if (!peer.empty()) {
    connections_.back()->set_peer_address(std::move(peer));
    LogStation(*connections_.back(), true);
  }
  SetOnline(true);
  LogConnection(ConnectionLogFold::Event::kRestored);
  // A link that flaps has its restoration written only once it holds.
  stable_timer_->StartOnce(kStableConnectionNs, [this] {
    // The check is needed because a listening link that loses its last client goes offline without
    // a Disconnect, which leaves this timer running.
    if (online()) LogConnection(ConnectionLogFold::Event::kStable);
  });
}

void Link::OnTransportClosed(net::Error error) {
  logger()->WriteF(kLogSeverityWarning, "Transport closed (%s)",
                   net::ErrorToString(error).c_str());
  // Must come before Disconnect, which sets the link offline: a working link that went down would
  // otherwise be logged as a failed attempt.
  LogConnection(online() ? ConnectionLogFold::Event::kLost
                         : ConnectionLogFold::Event::kFailed);
  Disconnect();
  ScheduleReconnect();
}

// Removes one connection and leaves the others running. The connection is destroyed before this
// returns, so the caller must not touch it afterwards.
void Link::OnConnectionClosed(DeviceConnection& connection) {
  auto i = connections_.begin();
  while (i != connections_.end() && i->get() != &connection) ++i;
  // Already dropped by a Disconnect.
  if (i == connections_.end()) return;

  // Before the line below, so that the reason is the connection's own last
  // line. A listening link that still serves other clients is not down.
  const std::string reason = last_problem();
  if (connections_.size() == 1) LogConnection(ConnectionLogFold::Event::kLost);
  logger()->Write(kLogSeverityWarning, "Transport connection closed");
  // The closing connection is still in the list here. With three clients the size is 3 and the
  // link stays online; with one it goes offline.
  SetOnline(connections_.size() > 1);
  // Taken out of the list but kept alive, because the station line below still needs its peer
  // address and number, while the counter and that line show the reduced count.
  std::unique_ptr<DeviceConnection> closed = std::move(*i);
  connections_.erase(i);
  UpdateActiveConnections();
  if (!closed->peer_address().empty()) LogStation(*closed, false, reason);
  closed.reset();

  // With a listener still open, the link just waits for the next client.
  if (connections_.empty() && !connecting_transport_) {
    Disconnect();
    ScheduleReconnect();
  }
}

// Takes the link fully down without scheduling anything: a caller that wants the link back must
// call Connect or ScheduleReconnect afterwards.
void Link::Disconnect() {
  timer_->Stop();
  stable_timer_->Stop();
  if (connecting_transport_) {
    connecting_transport_->Close();
    DeleteLater(std::move(connecting_transport_));
  }
  // Disconnect may run inside a connection's own call (a protocol that
  // reconnects): the connections go on a fresh stack.
  std::list<std::unique_ptr<DeviceConnection>> connections;
  // Emptied before any connection is failed or closed, so an OnConnectionClosed that arrives
  // during the loop finds nothing and returns.
  connections.swap(connections_);
  // Logged while the connections still exist and before they are failed.
  LogStationsDropped(connections);
  for (auto& connection : connections) {
    connection->Fail();
    if (connection->transport()) connection->transport()->Close();
    DeleteLater(std::move(connection));
  }
  SetCounter(active_connections_, 0);
  SetOnline(false);
}

// Connects at once, without the reconnect delay.
void Link::Reconnect() {
  Disconnect();
  Connect();
}

void Link::Shutdown() {
  // The cleanup task posted here does no harm later: it finds the lists empty, or its weak pointer
  // null.
  Disconnect();
  // Nothing runs after shutdown: delete what Disconnect set aside now.
  doomed_connections_.clear();
  doomed_transports_.clear();
  Device::Shutdown();
}

std::string Link::ListStations(const DeviceConnection* except) const {
  std::string list;
  for (const auto& connection : connections_) {
    if (connection.get() == except) continue;
    if (!list.empty()) list += ", ";
    // A connection without a peer was opened by the link, so the link's own address names the
    // other end.
    list += connection->peer_address().empty() ? GetConnectionAddress()
                                               : connection->peer_address();
  }
  return list;
}

// Connections without a peer address are passed over, so a link that only connects outwards writes
// nothing here.
void Link::LogStationsDropped(
    const std::list<std::unique_ptr<DeviceConnection>>& connections) {
  // One line, however many: this runs from destructors too, where nothing
  // but the link itself may be used (not even the clock of the budget).
  constexpr size_t kNamedPeers = 10;
  std::string peers;
  size_t count = 0;
  for (const auto& connection : connections) {
    if (connection->peer_address().empty()) continue;
    // Counting goes on past the named ones: 12 stations give ten names, then "and 2 more", with a
    // Count of 12.
    if (++count > kNamedPeers) continue;
    if (!peers.empty()) peers += ", ";
    peers += connection->peer_address() + " (" +
             std::to_string(connection->number()) + ")";
  }
  if (count == 0) return;
  if (count > kNamedPeers)
    peers += " and " + std::to_string(count - kNamedPeers) + " more";
  static BoostLogger logger = MakeBoostLogger("Device");
  BOOST_LOG_SEV(logger, kLogInfo)
      << boost::log::add_value("Device", display_name())
      << boost::log::add_value("NodeId", scada::NodeIdToScadaString(id()))
      << boost::log::add_value("Address", GetConnectionAddress())
      << boost::log::add_value("Peer", peers)
      << boost::log::add_value(
             "Count", count == 1 ? std::string() : std::to_string(count))
      << "Station disconnected: the link stops";
}

// Writes a line for a station that came or went, within a budget per window. Lines over the budget
// are folded into a count that a later line carries.
void Link::LogStation(const DeviceConnection& connection, bool accepted,
                      std::string_view reason) {
  const base::TimeTicks now =
      (tick_clock_ ? tick_clock_ : base::DefaultTickClock())->NowTicks();
  // The first line opens a window, and so does the first one after kPeriod has passed; the budget
  // then starts from zero.
  if (station_window_start_.is_null() ||
      now - station_window_start_ >= LogRateLimiter::kPeriod) {
    station_window_start_ = now;
    station_window_lines_ = 0;
  }
  // What this line stands for: itself, and the lines folded before it.
  uint64_t count = 0;
  if (station_window_lines_ < kStationLinesPerMinute) {
    ++station_window_lines_;
    // Reset hands over what was folded so far. After five folded lines, the first line of a new
    // window is written with a Count of 6.
    count = station_line_limiter_.Reset() + 1;
  } else {
    count = station_line_limiter_.Count();
    // Folded for now. The second-station warning below is skipped along with the line, so it
    // shares the same budget.
    if (count == 0) return;
  }

  static BoostLogger logger = MakeBoostLogger("Device");
  const std::string number = std::to_string(connection.number());
  // Empty attributes are left out of the line.
  BOOST_LOG_SEV(logger, kLogInfo)
      << boost::log::add_value("Device", display_name())
      << boost::log::add_value("NodeId", scada::NodeIdToScadaString(id()))
      << boost::log::add_value("Address", GetConnectionAddress())
      << boost::log::add_value("Peer", connection.peer_address())
      << boost::log::add_value("Connection", number)
      << boost::log::add_value("Connections",
                               std::to_string(connections_.size()))
      << boost::log::add_value("ErrorString", std::string(reason))
      << boost::log::add_value(
             "Count", count == 1 ? std::string() : std::to_string(count))
      << (accepted ? "Station connected" : "Station disconnected");

  // The list already holds the new station, so 2 means that another one was there before it. The
  // link only warns and keeps both.
  if (!accepted || !ServesOneStation() || connections_.size() < 2) return;
  BOOST_LOG_SEV(logger, kLogWarning)
      << boost::log::add_value("Device", display_name())
      << boost::log::add_value("NodeId", scada::NodeIdToScadaString(id()))
      << boost::log::add_value("Address", GetConnectionAddress())
      << boost::log::add_value("Peer", connection.peer_address())
      << boost::log::add_value("Connection", number)
      << boost::log::add_value("Connected", ListStations(&connection))
      << "A second station connected to a link that serves one: the link "
         "serves both, each gets its own data transfer and interrogations, "
         "and the values of either update the devices";
}

void Link::UpdateActiveConnections() {
  SetCounter(active_connections_, static_cast<double>(connections_.size()));
}

void Link::DeleteLater(std::unique_ptr<DeferredTransport> transport) {
  doomed_transports_.push_back(std::move(transport));
  PostCleanup();
}

// The object stays alive until the posted cleanup, so a call still running inside it can finish.
void Link::DeleteLater(std::unique_ptr<DeviceConnection> connection) {
  doomed_connections_.push_back(std::move(connection));
  PostCleanup();
}

void Link::PostCleanup() {
  // One task serves everything set aside before it runs: a Disconnect with five connections posts
  // once.
  if (cleanup_posted_) return;
  cleanup_posted_ = true;
  boost::asio::post(io_context_, [weak = weak_factory_.GetWeakPtr()] {
    Link* link = weak.get();
    if (!link) return;
    // Cleared before the deletions, so that something set aside by a destructor below posts a new
    // task.
    link->cleanup_posted_ = false;
    // Moved to locals first: destructors may call back into the link and add to its lists while
    // these are being cleared. The link itself is not used after this point.
    auto connections = std::move(link->doomed_connections_);
    auto transports = std::move(link->doomed_transports_);
    connections.clear();
    transports.clear();
  });
}
