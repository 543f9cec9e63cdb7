#include "net/websocket/websocket_transport.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "base/time/tick_clock.h"
#include "common/timer.h"

namespace {
// A clock other than the monotonic one (a test's) may be moved at any
// moment: the server's time-outs are looked at this often under it, as they
// are when the reactor could not take one of the server's descriptors.
constexpr int64_t kUnwatchedCheckMs = 10;
}  // namespace

WebSocketListener::WebSocketListener(boost::asio::io_context& io_context,
                                     std::string port,
                                     const base::TickClock* clock)
    : io_context_(io_context),
      port_(std::move(port)),
      clock_(clock),
      due_timer_(std::make_unique<Timer>(io_context)) {}

WebSocketListener::~WebSocketListener() {
  // As Close: the accepted connections hear their close, but nothing new is
  // handed out while the server goes.
  Close();
}

net::Error WebSocketListener::Open(Delegate& delegate) {
  delegate_ = &delegate;
  refused_taken_ = 0;
  server_ = HttpServerCreate(this, &WebSocketListener::OnServerEvent);
  if (!server_) {
    open_error_ = "Cannot create the server's wake-up descriptor";
    return net::OK;
  }
  if (clock_) HttpServerSetTickClock(server_, clock_);
  HttpServerSetSocketClosingHook(server_, &WebSocketListener::OnSocketClosing,
                                 this);
  HttpServerSetAdmission(server_, admission_ != nullptr);
  HttpServerSetMaxSendBuffer(server_, kMaxWriteQueueSizeBeforeHandOff);
  // No path of the listener takes a request body: one announced is refused
  // on the head, never buffered.
  HttpServerSetMaxRequestBody(server_, 0);
  if (const char* error =
          HttpServerSetOption(server_, "listening_port", port_.c_str())) {
    open_error_ = error;
  }
  RunRound();
  return net::OK;
}

void WebSocketListener::Close() {
  delegate_ = nullptr;
  due_timer_->Stop();
  due_at_.reset();
  // The descriptors go back to the server before it closes them.
  watches_.clear();
  HttpServerDestroy(&server_);
}

void WebSocketListener::Poll() { RunRound(); }

void WebSocketListener::ScheduleRound() {
  if (round_posted_ || !server_) return;
  round_posted_ = true;
  boost::asio::post(io_context_, [weak = weak_factory_.GetWeakPtr()] {
    WebSocketListener* listener = weak.get();
    if (!listener) return;
    listener->round_posted_ = false;
    listener->RunRound();
  });
}

void WebSocketListener::RunRound() {
  if (!server_) return;
  if (in_round_) {
    ScheduleRound();
    return;
  }
  in_round_ = true;
  HttpServerPoll(server_, 0);
  in_round_ = false;
  if (!server_) return;
  WatchSockets();
}

void WebSocketListener::WatchSockets() {
  HttpServerGetSocketInterests(server_, &interests_);
  bool unwatched = false;
  for (const HttpSocketInterest& interest : interests_) {
    std::unique_ptr<Watch>& watch = watches_[interest.fd];
    if (!watch) {
      auto fresh = std::make_unique<Watch>(io_context_);
      boost::system::error_code error;
      fresh->descriptor.assign(interest.fd, error);
      if (error) {
        watches_.erase(interest.fd);
        unwatched = true;
        continue;
      }
      fresh->generation = ++next_generation_;
      watch = std::move(fresh);
    }
    const auto wait = [&](bool write) {
      (write ? watch->writing : watch->reading) = true;
      watch->descriptor.async_wait(
          write ? boost::asio::posix::descriptor_base::wait_write
                : boost::asio::posix::descriptor_base::wait_read,
          [weak = weak_factory_.GetWeakPtr(), fd = interest.fd,
           generation = watch->generation,
           write](const boost::system::error_code& error) {
            if (WebSocketListener* listener = weak.get())
              listener->OnReady(fd, generation, write, error);
          });
    };
    // The reactor looks at the descriptor's state as each wait starts: a
    // socket still ready (a read stopped at kHttpMaxReadPerRound, output
    // queued in the round) brings the next round at once, after the io
    // thread's other work. So a socket is watched only for what the server
    // wants of it now: one that rests stays readable and would spin.
    if (interest.read && !watch->reading) wait(false);
    if (interest.write && !watch->writing) wait(true);
  }

  int64_t due_ms = HttpServerMillisecondsToNextDue(server_);
  if (unwatched || (clock_ && clock_ != base::DefaultTickClock())) {
    if (due_ms < 0 || due_ms > kUnwatchedCheckMs) due_ms = kUnwatchedCheckMs;
  }
  if (due_ms < 0) {
    due_timer_->Stop();
    due_at_.reset();
    return;
  }
  // Most rounds leave the next time-out where it was.
  const auto at =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(due_ms);
  if (due_at_ && *due_at_ <= at &&
      at - *due_at_ < std::chrono::milliseconds(1)) {
    return;
  }
  due_at_ = at;
  due_timer_->StartOnce(due_ms * 1'000'000, [this] {
    due_at_.reset();
    RunRound();
  });
}

void WebSocketListener::OnReady(int fd, uint64_t generation, bool write,
                                const boost::system::error_code& error) {
  // Cancelled: the watch has gone with its descriptor.
  if (error == boost::asio::error::operation_aborted) return;
  auto watch = watches_.find(fd);
  if (watch != watches_.end() && watch->second->generation == generation)
    (write ? watch->second->writing : watch->second->reading) = false;
  RunRound();
}

// static
void WebSocketListener::OnSocketClosing(void* listener, int fd) {
  static_cast<WebSocketListener*>(listener)->watches_.erase(fd);
}

std::string WebSocketListener::GetListeningPort() const {
  const char* port =
      server_ ? HttpServerGetOption(server_, "listening_port") : nullptr;
  return port ? port : std::string();
}

uint64_t WebSocketListener::TakeRefusedConnections() {
  if (!server_) return 0;
  const uint64_t refused = HttpServerRefusedConnections(server_);
  const uint64_t fresh = refused - refused_taken_;
  refused_taken_ = refused;
  return fresh;
}

void WebSocketListener::CloseClient(uint64_t id) {
  auto client = unopened_.find(id);
  if (client == unopened_.end()) return;
  HttpConnectionCloseNow(client->second);
  unopened_ids_.erase(client->second);
  unopened_.erase(client);
  waiting_.erase(id);
  ScheduleRound();
}

bool WebSocketListener::StartClient(uint64_t id) {
  if (waiting_.erase(id) == 0) return false;
  HttpConnectionAdmit(unopened_.at(id));
  ScheduleRound();
  return true;
}

bool WebSocketListener::RefuseClient(uint64_t id) {
  if (waiting_.erase(id) == 0) return false;
  auto client = unopened_.find(id);
  HttpConnectionRefuse(client->second);
  unopened_ids_.erase(client->second);
  unopened_.erase(client);
  ScheduleRound();
  return true;
}

// static
int WebSocketListener::OnServerEvent(HttpConnection* connection,
                                     HttpEvent event) {
  if (!connection) return 0;
  auto* listener = static_cast<WebSocketListener*>(connection->server_data);
  if (event == HttpEvent::kConnected) {
    if (!listener->admission_ || !listener->delegate_) return 0;
    bool waits = false;
    const uint64_t id =
        listener->admission_->AdmitClient(connection->remote_ip, &waits);
    if (id == 0) return 0;
    listener->unopened_[id] = connection;
    listener->unopened_ids_[connection] = id;
    if (!waits) return 1;
    listener->waiting_.insert(id);
    return 2;
  }
  uint64_t client_id = 0;
  if (auto unopened = listener->unopened_ids_.find(connection);
      unopened != listener->unopened_ids_.end()) {
    if (event != HttpEvent::kWebSocketOpened && event != HttpEvent::kClosed)
      return 0;
    client_id = unopened->second;
    listener->unopened_.erase(client_id);
    listener->unopened_ids_.erase(unopened);
    listener->waiting_.erase(client_id);
    if (event == HttpEvent::kClosed) {
      if (listener->admission_) listener->admission_->OnClientGone(client_id);
      return 0;
    }
  }
  if (event == HttpEvent::kWebSocketOpened) {
    if (!listener->delegate_) return 0;
    HttpConnectionSetMaxSendBuffer(connection, kHttpMaxSendBuffer);
    // A delegate that does not keep the connection lets it go here, which
    // closes it.
    listener->delegate_->OnTransportAccepted(
        std::make_unique<WebSocketConnection>(connection, client_id));
    return 0;
  }
  if (auto* bound =
          static_cast<WebSocketConnection*>(connection->connection_data)) {
    return bound->OnEvent(connection, event);
  }
  return 0;
}

WebSocketConnection::WebSocketConnection(HttpConnection* connection,
                                         uint64_t client_id)
    : connection_(connection), client_id_(client_id) {
  connection_->connection_data = this;
}

WebSocketConnection::~WebSocketConnection() {
  if (connection_) {
    HttpConnectionCloseAfterSending(connection_);
    ScheduleRound();
  }
  Unbind();
}

net::Error WebSocketConnection::Open(Delegate& delegate) {
  delegate_ = &delegate;
  return net::OK;
}

void WebSocketConnection::Close() {
  delegate_ = nullptr;
  if (!connection_) return;
  HttpConnectionCloseAfterSending(connection_);
  ScheduleRound();
}

int WebSocketConnection::Write(const char* data, size_t size) {
  if (!connection_) return 0;
  const size_t queued = HttpWebSocketWrite(connection_, 2, data, size);
  // Sent at once as far as the socket takes it, as the TCP transport does:
  // a round (which looks at every socket) follows only for what is left,
  // or for the close of a refused frame.
  if (!HttpConnectionFlush(connection_)) ScheduleRound();
  if (queued == 0) return 0;
  return static_cast<int>(size);
}

void WebSocketConnection::ScheduleRound() {
  static_cast<WebSocketListener*>(connection_->server_data)->ScheduleRound();
}

void WebSocketConnection::SetMaxMessageSize(size_t size) {
  if (connection_) HttpWebSocketSetMaxMessageSize(connection_, size);
}

void WebSocketConnection::SetMaxWriteQueueSize(size_t bytes) {
  if (connection_) HttpConnectionSetMaxSendBuffer(connection_, bytes);
}

size_t WebSocketConnection::GetWriteQueueSize() const {
  return connection_ ? HttpConnectionSendBufferSize(connection_) : 0;
}

size_t WebSocketConnection::GetWriteQueueMemory() const {
  return connection_ ? HttpConnectionSendBufferMemory(connection_) : 0;
}

uint64_t WebSocketConnection::GetSentByteCount() const {
  return connection_ ? HttpConnectionSentByteCount(connection_) : 0;
}

size_t WebSocketConnection::GetReadBufferSize() const {
  return connection_ ? HttpConnectionReceiveBufferSize(connection_) : 0;
}

std::string WebSocketConnection::GetRemoteAddress() const {
  return connection_ ? std::string(connection_->remote_ip) : std::string();
}

void WebSocketConnection::Unbind() {
  if (!connection_) return;
  connection_->connection_data = nullptr;
  connection_ = nullptr;
}

int WebSocketConnection::OnEvent(HttpConnection* connection, HttpEvent event) {
  switch (event) {
    case HttpEvent::kRequest:
      // The delegate may destroy this object inside the call.
      if (delegate_) {
        delegate_->OnTransportMessageReceived(connection->content,
                                              connection->content_length);
      }
      return 1;
    case HttpEvent::kReceived:
      // Part of a message waits for the rest.
      if (delegate_) delegate_->OnTransportInputHeld();
      return 0;
    case HttpEvent::kWebSocketQueued:
      // A pong or a ping of the server's own went into the send buffer.
      if (delegate_) delegate_->OnTransportOutputHeld();
      return 0;
    case HttpEvent::kWebSocketSent:
      // The delegate may destroy this object inside the call.
      if (delegate_) delegate_->OnTransportOutputSent();
      return 0;
    case HttpEvent::kClosed: {
      // The server frees the connection when this event returns: unbind
      // first, so that an object outliving it never touches it.
      Unbind();
      if (Delegate* delegate = delegate_) delegate->OnTransportClosed(net::OK);
      return 1;
    }
    default:
      return 0;
  }
}
