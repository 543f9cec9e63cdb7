// The core of the embedded HTTP server: options, the poll loop over POSIX
// sockets, request parsing, error replies and connection closing.

#include "net/websocket/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time/tick_clock.h"
#include "net/asio_transport.h"
#include "net/websocket/http_server_internal.h"

using http_internal::ConnectionState;
using http_internal::Endpoint;
using http_internal::HttpSocket;

struct HttpServer {
  HttpSocket* sockets = nullptr;
  int wake_fd = -1;
  void* server_data = nullptr;
  HttpEventHandler handler = nullptr;
  std::array<std::optional<std::string>, http_internal::kOptionCount> options;
  const base::TickClock* clock = nullptr;
  bool write_methods_enabled = false;
  size_t connection_count = 0;
  // The embedding code admits each client (kConnected); no cap of ours.
  bool admission = false;
  size_t max_request_body = kHttpMaxRequestBody;
  // Clients closed at accept because the server held kHttpMaxConnections.
  uint64_t refused_connections = 0;
  // The send cap of connections accepted from now on.
  size_t max_send_buffer = http_internal::kMaxSendBuffer;
  // Told before a socket's descriptor is closed.
  HttpSocketClosingHook closing_hook = nullptr;
  void* closing_hook_data = nullptr;
};

namespace http_internal {

namespace {

constexpr const char* kOptionNames[kOptionCount] = {
    "access_control_list", "access_log_file",          "dav_auth_file",
    "document_root",       "enable_directory_listing", "enable_proxy",
    "extra_mime_types",    "hide_files_patterns",      "hexdump_file",
    "index_files",         "listening_port",           "url_rewrites",
};

constexpr int kIdleCloseSeconds = 300;
// How long a listening socket rests after its accept failed for want of
// descriptors or memory: it stays readable meanwhile, and a server woken by
// readiness would otherwise spin on it.
constexpr int64_t kAcceptPauseMs = 100;
constexpr size_t kReadPiece = 2048;
constexpr size_t kErrorBodyLimit = 200;
// A connection that is busy answering (a file going out) while its client
// keeps sending is closed past this much unread input.
constexpr size_t kMaxPendingInput =
    kHttpMaxRequestHead + kHttpMaxRequestBody + kHttpMaxReadPerRound;

int64_t NowSeconds(const HttpServer* server) {
  return (server->clock->NowTicks() - base::TimeTicks()).InSeconds();
}

int64_t NowMilliseconds(const HttpServer* server) {
  return (server->clock->NowTicks() - base::TimeTicks()).InMilliseconds();
}

// A request whose head or body is still arriving.
bool IsReceivingRequest(const ConnectionState* c) {
  if (c->is_websocket) return false;
  if (c->head_length == 0) return true;
  if (c->endpoint == Endpoint::kHandler)
    return c->socket->receive_buffer.size() < c->body_length;
  return c->endpoint == Endpoint::kUpload && c->remaining > 0;
}

void LinkSocket(HttpServer* server, HttpSocket* socket) {
  socket->server = server;
  socket->next = server->sockets;
  if (server->sockets) server->sockets->previous = socket;
  server->sockets = socket;
}

void ClearRequest(ConnectionState* c) {
  c->request_method = c->uri = c->http_version = c->query_string = nullptr;
  c->header_count = 0;
  c->content = nullptr;
  c->content_length = 0;
  c->status_code = 0;
  c->endpoint = Endpoint::kNone;
  c->remaining = 0;
  c->body_length = 0;
  c->head_length = 0;
  c->head.clear();
  c->receive_deadline_ms = 0;
  c->socket->flags &= ~kChunkedReply;
}

void CloseFile(ConnectionState* c) {
  if (c->fd != -1) {
    ::close(c->fd);
    c->fd = -1;
  }
}

// Close handling of a connection: the handler hears kClosed, then the
// connection record goes.
void DestroyConnection(HttpSocket* socket) {
  ConnectionState* c = socket->connection;
  if (!c) return;
  RaiseEvent(c, HttpEvent::kClosed);
  CloseFile(c);
  socket->connection = nullptr;
  --socket->server->connection_count;
  delete c;
}

void CloseSocket(HttpSocket* socket) {
  HttpServer* server = socket->server;
  TrafficDump(socket, "XX", nullptr, 0);
  if (HttpSocket* peer = socket->peer) {
    // The other side goes once it has sent what it holds.
    peer->flags |= kCloseAfterSending;
    peer->peer = nullptr;
    socket->peer = nullptr;
  }
  DestroyConnection(socket);
  if (socket->previous)
    socket->previous->next = socket->next;
  else
    server->sockets = socket->next;
  if (socket->next) socket->next->previous = socket->previous;
  if (server->closing_hook)
    server->closing_hook(server->closing_hook_data, socket->fd);
  ::close(socket->fd);
  delete socket;
}

void CloseMarkedSockets(HttpServer* server, bool drained_too) {
  HttpSocket* socket = server->sockets;
  while (socket) {
    HttpSocket* next = socket->next;
    bool close = (socket->flags & kCloseNow) ||
                 (drained_too && (socket->flags & kCloseAfterSending) &&
                  socket->send_buffer.empty());
    if (close) CloseSocket(socket);
    socket = next;
  }
}

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Parses the port part; 0..65535.
bool ParsePort(std::string_view text, uint16_t* port) {
  if (!IsDigits(text) || text.size() > 5) return false;
  unsigned value = 0;
  for (char ch : text) value = value * 10 + (ch - '0');
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The text of the last failed "listening_port" of the thread, which
// HttpServerSetOption returns.
thread_local std::string t_bind_error;

// Whether `host` is written as an IPv4 address would be (digits and dots),
// so that one that does not parse is no address rather than a name to
// look up.
bool LooksNumeric(const std::string& host) {
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

// Binds a listening TCP socket for one "listening_ports" entry ("8082",
// "127.0.0.1:0", "tcp://host:port"); -1 on failure, with why in `*error`
// when it is more than a malformed entry.
int BindListeningSocket(std::string_view spec, uint16_t* bound_port,
                        std::string* error) {
  if (spec.substr(0, 6) == "tcp://") {
    spec.remove_prefix(6);
  } else if (spec.substr(0, 6) == "ssl://") {
    // Two certificate fields follow; there is no TLS layer, so the socket
    // is a plain TCP one.
    spec.remove_prefix(6);
    size_t first = spec.find(':');
    size_t colons = 0;
    for (char ch : spec) colons += ch == ':';
    size_t needed =
        first != std::string_view::npos && IsDigits(spec.substr(0, first)) ? 2
                                                                           : 3;
    if (colons != needed) return -1;
    size_t cut = spec.size();
    for (size_t i = 0; i < 2; ++i) cut = spec.rfind(':', cut - 1);
    spec = spec.substr(0, cut);
  } else if (spec.substr(0, 6) == "udp://") {
    // Datagram listeners have no use here.
    return -1;
  }

  sockaddr_in address = {};
  address.sin_family = AF_INET;
  uint16_t port = 0;
  size_t colon = spec.rfind(':');
  if (colon == std::string_view::npos) {
    if (!ParsePort(spec, &port)) return -1;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    if (!ParsePort(spec.substr(colon + 1), &port)) return -1;
    std::string host(spec.substr(0, colon));
    if (host.empty()) return -1;
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
      if (LooksNumeric(host)) {
        *error = host + " is not an address";
        return -1;
      }
      addrinfo hints = {};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* result = nullptr;
      const int status = getaddrinfo(host.c_str(), nullptr, &hints, &result);
      if (status != 0 || !result) {
        *error = "Cannot resolve " + host + ": " +
                 (status != 0 ? gai_strerror(status) : "no address");
        return -1;
      }
      address.sin_addr =
          reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
      freeaddrinfo(result);
    }
  }
  address.sin_port = htons(port);

  const auto fail = [&](int fd) {
    // The system's reason ("Address already in use"), not only the port.
    *error = "Cannot bind to port " + std::to_string(port) + ": " +
             std::strerror(errno);
    if (fd != -1) ::close(fd);
    return -1;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) return fail(fd);
  // Without it a restart inside TIME_WAIT could not bind the port again.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  socklen_t length = sizeof(address);
  // Connections are accepted once per poll: many clients that connect at
  // once (every operator after a restart) must wait in the queue rather
  // than have their connection attempts dropped and retried seconds later.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(fd);
  }
  *bound_port = ntohs(address.sin_port);
  return fd;
}

void FillAddress(const sockaddr_in& address, char* ip, uint16_t* port) {
  inet_ntop(AF_INET, &address.sin_addr, ip, 48);
  *port = ntohs(address.sin_port);
}

// Takes `fd` into the server as an accepted connection.
ConnectionState* AddConnection(HttpServer* server, int fd, HttpSocket* listener,
                               int64_t now) {
  auto* socket = new HttpSocket;
  socket->fd = fd;
  socket->listener = listener;
  socket->last_activity = now;
  LinkSocket(server, socket);

  sockaddr_in remote = {};
  socklen_t length = sizeof(remote);
  bool inet =
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) == 0 &&
      remote.sin_family == AF_INET;
  if (const char* acl = OptionValue(server, kAccessControlList)) {
    if (!inet ||
        CheckAccessControlList(acl, ntohl(remote.sin_addr.s_addr)) != 1) {
      socket->flags |= kCloseNow;
      return nullptr;
    }
  }
  auto* c = new ConnectionState;
  c->server = server;
  c->socket = socket;
  c->max_send_buffer = server->max_send_buffer;
  c->server_data = server->server_data;
  socket->connection = c;
  ++server->connection_count;
  // The head's time runs from here: a client that sends nothing does not
  // hold its slot for longer than one that trickles.
  c->receive_deadline_ms =
      NowMilliseconds(server) + kHttpRequestHeadTimeLimitMs;
  if (inet) {
    FillAddress(remote, c->remote_ip, &c->remote_port);
    sockaddr_in local = {};
    length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      FillAddress(local, c->local_ip, &c->local_port);
  }
  TrafficDump(socket, "<A", nullptr, 0);
  return c;
}

// A refused client is told so before the close, as HTTP can: a browser or
// a WebSocket library then reports a busy server rather than a reset. Its
// request, if any, is never served: what already came is read away, since
// closing a socket with unread bytes resets it, and a reset can reach the
// client before the reply.
void RefuseAsBusy(ConnectionState* c) {
  char unread[4096];
  for (int i = 0; i < 4; ++i) {
    if (::recv(c->socket->fd, unread, sizeof(unread), MSG_DONTWAIT) <= 0) break;
  }
  Send(c,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
       "Connection: close\r\nRetry-After: 1\r\n\r\n");
  c->socket->flags |= kCloseAfterSending;
}

// Takes every connection waiting on the listening socket: a burst of
// clients is in within one round instead of one per round. Past the cap
// each is closed at once and counted; with admission on, the embedding code
// decides instead (kConnected). Out of descriptors or memory, the socket
// rests for kAcceptPauseMs.
void AcceptConnections(HttpSocket* listener, int64_t now) {
  HttpServer* server = listener->server;
  for (;;) {
    sockaddr_in remote = {};
    socklen_t length = sizeof(remote);
    int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&remote),
                       &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        listener->flags |= kDoNotRead;
        listener->accept_paused_until_ms =
            NowMilliseconds(server) + kAcceptPauseMs;
      }
      return;
    }
    if (!server->admission && server->connection_count >= kHttpMaxConnections) {
      ++server->refused_connections;
      ::close(fd);
      continue;
    }
    ConnectionState* c = AddConnection(server, fd, listener, now);
    if (!c || !server->admission) continue;
    const int answer = RaiseEvent(c, HttpEvent::kConnected);
    if (answer == 0) {
      RefuseAsBusy(c);
    } else if (answer == 2) {
      // Kept unread until admitted or refused.
      c->socket->flags |= kDoNotRead;
      c->receive_deadline_ms = 0;
    }
  }
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Decodes "%XX" in place; "+" stays. False for a decoded control byte,
// which would let a URI split the Location header of a redirect.
bool UrlDecodeInPlace(char* text) {
  char* out = text;
  for (char* in = text; *in; ++in) {
    char ch = *in;
    if (ch == '%' && HexValue(in[1]) >= 0 && HexValue(in[2]) >= 0) {
      ch = static_cast<char>(HexValue(in[1]) * 16 + HexValue(in[2]));
      in += 2;
    }
    auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F) return false;
    *out++ = ch;
  }
  *out = '\0';
  return true;
}

// Removes repeated slashes and ".." steps after a slash.
void RemoveDoubleDots(char* text) {
  char* out = text;
  for (char* in = text; *in;) {
    *out++ = *in++;
    if (out[-1] == '/') {
      while (*in == '/' || (in[0] == '.' && in[1] == '.')) {
        if (*in == '/')
          ++in;
        else
          in += 2;
      }
    }
  }
  *out = '\0';
}

// Splits off the next token ending at one of `delimiters`, skipping the
// delimiters after it.
char* NextToken(char** cursor, const char* delimiters) {
  char* begin = *cursor;
  char* end = begin + std::strcspn(begin, delimiters);
  char* after = end + std::strspn(end, delimiters);
  *end = '\0';
  *cursor = after;
  return begin;
}

bool IsKnownMethod(std::string_view method) {
  static constexpr std::string_view kMethods[] = {
      "GET",    "POST",    "HEAD",     "CONNECT", "PUT",
      "DELETE", "OPTIONS", "PROPFIND", "MKCOL"};
  for (std::string_view known : kMethods)
    if (method == known) return true;
  return false;
}

// Parses the connection's head copy; false when malformed.
bool ParseHead(ConnectionState* c) {
  char* cursor = c->head.data();
  while (*cursor == ' ') ++cursor;
  c->request_method = NextToken(&cursor, " ");
  char* uri = NextToken(&cursor, " ");
  char* version = NextToken(&cursor, "\r\n");
  if (!IsKnownMethod(c->request_method) || *uri == '\0' ||
      std::strncmp(version, "HTTP/", 5) != 0) {
    return false;
  }
  c->http_version = version + 5;
  while (*cursor && c->header_count < kHttpMaxHeaders) {
    char* line = NextToken(&cursor, "\r\n");
    char* colon = std::strstr(line, ": ");
    if (!colon) continue;
    *colon = '\0';
    c->headers[c->header_count++] = HttpHeader{line, colon + 2};
  }
  if (char* query = std::strchr(uri, '?')) {
    *query = '\0';
    c->query_string = query + 1;
  }
  if (!UrlDecodeInPlace(uri)) return false;
  if (uri[0] == '/' || uri[0] == '.') RemoveDoubleDots(uri);
  c->uri = uri;
  return true;
}

// host:port
bool IsHostAndPort(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  uint16_t port;
  return ParsePort(uri.substr(colon + 1), &port);
}

// Handler endpoint: kReceived, then frames or the complete request.
void ServeHandler(ConnectionState* c) {
  HttpSocket* socket = c->socket;
  c->content = socket->receive_buffer.data();
  c->content_length = socket->receive_buffer.size();
  int consumed = RaiseEvent(c, HttpEvent::kReceived);
  if (consumed < 0) {
    socket->flags |= kCloseAfterSending;
    return;
  }
  socket->receive_buffer.Consume(
      std::min<size_t>(consumed, socket->receive_buffer.size()));
  if (c->is_websocket) {
    WebSocketParseFrames(c);
    return;
  }
  if (socket->receive_buffer.size() > kMaxPendingInput) {
    // A handler that answers later while its client keeps sending.
    socket->flags |= kCloseNow;
    return;
  }
  if (socket->receive_buffer.size() < c->body_length) return;
  c->content = socket->receive_buffer.data();
  c->content_length = c->body_length;
  int result = RaiseEvent(c, HttpEvent::kRequest);
  if (result == 1) {
    socket->receive_buffer.Consume(c->body_length);
    c->body_length = 0;
    CloseEndpoint(c);
  } else if (result == 0) {
    HandleBuiltIn(c);
  }
}

void ProcessOneRequest(ConnectionState* c) {
  HttpSocket* socket = c->socket;
  if (socket->flags & (kCloseNow | kCloseAfterSending)) return;
  if (c->head_length == 0) {
    ByteBuffer& input = socket->receive_buffer;
    long length = RequestHeadLength(input.data(), input.size());
    if (length < 0) return SendError(c, 400, nullptr);
    if (length == 0) {
      if (input.size() > kHttpMaxRequestHead) SendError(c, 413, nullptr);
      return;
    }
    c->head.assign(input.data(), length);
    input.Consume(length);
    c->head_length = length;
    c->receive_deadline_ms = 0;
    if (!ParseHead(c)) return SendError(c, 400, nullptr);

    if (const char* value = HttpGetHeader(c, "Content-Length")) {
      std::string_view digits(value);
      if (!IsDigits(digits)) return SendError(c, 400, nullptr);
      uint64_t body = 0;
      for (char ch : digits) {
        body = body * 10 + (ch - '0');
        // Refused on the head: nothing of the body is buffered.
        if (body > c->server->max_request_body)
          return SendError(c, 413, nullptr);
      }
      c->body_length = body;
      // The head's time again, and the body's at the least rate taken.
      if (body != 0) {
        c->receive_deadline_ms =
            NowMilliseconds(c->server) + kHttpRequestHeadTimeLimitMs +
            static_cast<int64_t>(body * 1000 / kHttpMinRequestBodyRate);
      }
    }
    std::string_view uri(c->uri);
    if (!(uri[0] == '/' || StartsWithNoCase(uri, "http") || uri == "*" ||
          IsHostAndPort(uri))) {
      return SendError(c, 400, nullptr);
    }
    std::string_view version(c->http_version);
    if (version != "1.0" && version != "1.1") return SendError(c, 505, nullptr);

    // Without a handler nobody could take the frames.
    if (c->server->handler) WebSocketHandshake(c);
    if (socket->flags & kCloseNow) return;
    if (const char* expect = HttpGetHeader(c, "Expect")) {
      if (EqualsNoCase(expect, "100-continue"))
        Send(c, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (c->server->handler) {
      c->endpoint = Endpoint::kHandler;
    } else {
      HandleBuiltIn(c);
      return;
    }
  }
  switch (c->endpoint) {
    case Endpoint::kHandler:
      ServeHandler(c);
      break;
    case Endpoint::kUpload:
      WriteUpload(c);
      break;
    case Endpoint::kProxy:
      if (socket->peer) {
        socket->peer->send_buffer.Append(socket->receive_buffer.data(),
                                         socket->receive_buffer.size());
      }
      socket->receive_buffer.Consume(socket->receive_buffer.size());
      break;
    case Endpoint::kFile:
    case Endpoint::kNone:
      if (socket->receive_buffer.size() > kMaxPendingInput)
        socket->flags |= kCloseNow;
      break;
  }
}

// Kept-alive connections go on with a request that is already buffered; a
// loop rather than recursion, as one read may hold thousands of requests.
void ProcessRequest(ConnectionState* c) {
  do {
    c->reprocess = false;
    ProcessOneRequest(c);
  } while (c->reprocess);
}

// An outgoing connection has completed, or failed.
void CompleteConnect(HttpSocket* socket) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    error = errno;
  socket->flags &= ~kConnecting;
  TrafficDump(socket, "C>", nullptr, 0);
  if (error != 0) socket->flags |= kCloseNow;
}

void ReadSocket(HttpSocket* socket) {
  char piece[kReadPiece];
  size_t total = 0;
  while (total < kHttpMaxReadPerRound) {
    ssize_t n = ::recv(socket->fd, piece, sizeof(piece), 0);
    if (n > 0) {
      total += n;
      TrafficDump(socket, "<-", piece, n);
      if (socket->peer && !socket->connection) {
        socket->peer->send_buffer.Append(piece, n);
        continue;
      }
      // A connection that is closing reads only to notice the peer's close.
      if (!socket->connection || (socket->flags & kCloseAfterSending)) continue;
      socket->receive_buffer.Append(piece, n);
      if (socket->connection) ProcessRequest(socket->connection);
      if (socket->flags & kCloseNow) return;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                  errno == EINPROGRESS)) {
      return;
    }
    socket->flags |= kCloseNow;
    return;
  }
}

void WriteSocket(HttpSocket* socket) {
  ByteBuffer& output = socket->send_buffer;
  ssize_t n = ::send(socket->fd, output.data(), output.size(), MSG_NOSIGNAL);
  if (n > 0) {
    TrafficDump(socket, "->", output.data(), n);
    output.Consume(n);
    socket->drain_stalled_since_ms = -1;
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                errno == EINPROGRESS)) {
    return;
  }
  socket->flags |= kCloseNow;
}

// A socket that is to close once its output is sent, whose peer takes
// nothing of it for kCloseDrainTimeLimitMs, is closed now: a peer that has
// stopped reading must not keep the socket and its buffer.
void CloseIfDrainStalls(HttpSocket* socket, int64_t now_ms) {
  if (!(socket->flags & kCloseAfterSending) || socket->send_buffer.empty()) {
    socket->drain_stalled_since_ms = -1;
    return;
  }
  if (socket->drain_stalled_since_ms < 0) {
    socket->drain_stalled_since_ms = now_ms;
    socket->drain_taken = PeerTakenByteCount(socket);
  } else if (now_ms - socket->drain_stalled_since_ms >=
             kCloseDrainTimeLimitMs) {
    // The system may still hold megabytes that the peer is taking.
    const uint64_t taken = PeerTakenByteCount(socket);
    if (taken != socket->drain_taken) {
      socket->drain_stalled_since_ms = now_ms;
      socket->drain_taken = taken;
      return;
    }
    socket->send_buffer.Free();
    socket->flags |= kCloseNow;
  }
}

// What a poll round waits for on the socket.
short WantedEvents(const HttpSocket* socket) {
  short events = 0;
  // A relay pauses reading while the other side is behind.
  bool relay_full =
      socket->peer && socket->peer->send_buffer.size() > kMaxRelayBuffer;
  if (!(socket->flags & (kDoNotRead | kConnecting)) && !relay_full)
    events |= POLLIN;
  if (socket->flags & kConnecting) {
    events |= POLLOUT;
  } else if (!socket->send_buffer.empty() &&
             !(socket->flags & kHoldSendBuffer)) {
    events |= POLLOUT;
  }
  return events;
}

// The millisecond on the server's clock at which PollSocket has work of
// its own for the socket (a deadline, a ping, the idle close), or -1.
int64_t NextDueMilliseconds(const HttpSocket* socket) {
  int64_t due = -1;
  const auto consider = [&](int64_t at) {
    if (due < 0 || at < due) due = at;
  };
  if (socket->flags & kListening) return socket->accept_paused_until_ms;
  // Only what PollSocket acts on when it is due: a time left in the past
  // would wake the server at once, again and again.
  if (socket->drain_stalled_since_ms >= 0)
    consider(socket->drain_stalled_since_ms + kCloseDrainTimeLimitMs);
  const ConnectionState* c = socket->connection;
  if (!c) return due;
  // Whole seconds: the idle close and the ping compare seconds.
  consider((socket->last_activity + kIdleCloseSeconds + 1) * 1000);
  if (socket->flags & (kCloseNow | kCloseAfterSending)) return due;
  if (c->receive_deadline_ms != 0 && IsReceivingRequest(c))
    consider(c->receive_deadline_ms);
  if (c->is_websocket && socket->send_buffer.empty())
    consider((socket->last_activity + kWebSocketPingAfterSeconds + 1) * 1000);
  return due;
}

// The poll event of one socket.
void PollSocket(HttpSocket* socket, int64_t now, int64_t now_ms) {
  if (socket->accept_paused_until_ms >= 0 &&
      now_ms >= socket->accept_paused_until_ms) {
    socket->flags &= ~kDoNotRead;
    socket->accept_paused_until_ms = -1;
  }
  CloseIfDrainStalls(socket, now_ms);
  ConnectionState* c = socket->connection;
  if (!c) return;
  if (c->receive_deadline_ms != 0 && now_ms >= c->receive_deadline_ms &&
      IsReceivingRequest(c) &&
      !(socket->flags & (kCloseNow | kCloseAfterSending))) {
    // A client that trickles its request would hold the connection (and
    // one of the server's few slots) for as long as it likes. A kept-alive
    // connection with nothing of a next request is closed without a word,
    // so that a client sending one just then does not take 408 for its
    // answer.
    if (c->head_length == 0 && socket->receive_buffer.empty())
      socket->flags |= kCloseAfterSending;
    else
      SendError(c, 408, nullptr);
    return;
  }
  if (RaiseEvent(c, HttpEvent::kPoll) == 1 && c->head_length != 0) {
    if (socket->flags & kChunkedReply) Send(c, "0\r\n\r\n");
    CloseEndpoint(c);
  }
  if (c->endpoint == Endpoint::kFile) SendFilePiece(c);
  if (c->reprocess) ProcessRequest(c);
  if (c->is_websocket) WebSocketPingIfIdle(c, now);
  if (now > socket->last_activity + kIdleCloseSeconds) {
    // A peer still taking what the system holds for it is not idle.
    const uint64_t taken = PeerTakenByteCount(socket);
    if (taken != socket->idle_taken) {
      socket->idle_taken = taken;
      socket->last_activity = now;
      return;
    }
    socket->flags |= kCloseNow;
  }
}

}  // namespace

namespace {
// Below this a buffer keeps its memory for the next bytes.
constexpr size_t kByteBufferKept = 65536;
}  // namespace

void ByteBuffer::Append(std::string_view text) {
  if (begin_ != 0 && bytes_.size() + text.size() > bytes_.capacity()) {
    bytes_.erase(0, begin_);
    begin_ = 0;
  }
  bytes_.append(text);
}

void ByteBuffer::Consume(size_t n) {
  consumed_ += n;
  begin_ += n;
  if (begin_ >= bytes_.size()) {
    if (bytes_.capacity() > kByteBufferKept)
      std::string().swap(bytes_);
    else
      bytes_.clear();
    begin_ = 0;
  } else if (begin_ > kByteBufferKept && begin_ * 2 > bytes_.size()) {
    bytes_.erase(0, begin_);
    begin_ = 0;
    if (bytes_.capacity() > 2 * bytes_.size()) bytes_.shrink_to_fit();
  }
}

void ByteBuffer::Free() {
  consumed_ += size();
  std::string().swap(bytes_);
  begin_ = 0;
}

uint64_t PeerTakenByteCount(const HttpSocket* socket) {
  const uint64_t handed = socket->send_buffer.consumed();
  int held = 0;
  if (socket->fd == -1 || ::ioctl(socket->fd, TIOCOUTQ, &held) != 0 ||
      held < 0) {
    return handed;
  }
  return handed - std::min<uint64_t>(handed, static_cast<uint64_t>(held));
}

int RaiseEvent(ConnectionState* connection, HttpEvent event) {
  HttpEventHandler handler = connection->server->handler;
  return handler ? handler(connection, event) : 0;
}

const char* OptionValue(const HttpServer* server, OptionIndex index) {
  const auto& value = server->options[index];
  return value ? value->c_str() : nullptr;
}

bool WriteMethodsEnabled(const HttpServer* server) {
  return server->write_methods_enabled;
}

bool KeepAlive(const ConnectionState* c) {
  // Files are kept alive only for GET; handlers for every method.
  if (c->endpoint == Endpoint::kFile) {
    if (!c->request_method || std::strcmp(c->request_method, "GET") != 0)
      return false;
  } else if (c->endpoint != Endpoint::kHandler) {
    return false;
  }
  if (const char* header = HttpGetHeader(c, "Connection"))
    return EqualsNoCase(header, "keep-alive");
  return c->http_version && std::strcmp(c->http_version, "1.1") == 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

long RequestHeadLength(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    auto byte = static_cast<unsigned char>(data[i]);
    if (!std::isprint(byte) && byte != '\r' && byte != '\n' && byte < 128)
      return -1;
    if (byte == '\n' && i + 1 < size) {
      if (data[i + 1] == '\n') return static_cast<long>(i + 2);
      if (data[i + 1] == '\r' && i + 2 < size && data[i + 2] == '\n')
        return static_cast<long>(i + 3);
    }
  }
  return 0;
}

bool ReserveSend(ConnectionState* c, size_t bytes) {
  HttpSocket* socket = c->socket;
  if (socket->flags & kCloseNow) return false;
  const size_t held = socket->send_buffer.size();
  if (held <= c->max_send_buffer && bytes <= c->max_send_buffer - held)
    return true;
  socket->send_buffer.Free();
  socket->flags |= kCloseNow;
  return false;
}

void Send(ConnectionState* c, std::string_view text) {
  if (ReserveSend(c, text.size())) c->socket->send_buffer.Append(text);
}

void SendF(ConnectionState* c, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    Send(c, std::string_view(small, n));
    return;
  }
  std::string large(n + 1, '\0');
  va_start(args, format);
  std::vsnprintf(large.data(), large.size(), format, args);
  va_end(args);
  large.resize(n);
  Send(c, large);
}

const char* StatusReason(int code) {
  struct Entry {
    int code;
    const char* reason;
  };
  static constexpr Entry kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {306, "Switch Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Entry& entry : kReasons)
    if (entry.code == code) return entry.reason;
  return "Server Error";
}

void SendError(ConnectionState* c, int code, const char* detail) {
  c->status_code = code;
  // An error ends the connection: whatever the client sent after the
  // request is no longer in step with it.
  c->endpoint = Endpoint::kNone;
  if (RaiseEvent(c, HttpEvent::kHttpError) != 1) {
    std::optional<std::string> target;
    if (const char* rewrites = OptionValue(c->server, kUrlRewrites)) {
      std::string_view list(rewrites);
      std::string name = std::to_string(code);
      while (!list.empty() && !target) {
        size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view()
                                               : list.substr(comma + 1);
        size_t equals = entry.find('=');
        if (equals != std::string_view::npos &&
            entry.substr(0, equals) == name) {
          target = std::string(entry.substr(equals + 1));
        }
      }
    }
    if (target) {
      c->status_code = 302;
      SendF(c,
            "HTTP/1.1 %d Moved\r\nLocation: %s?code=%d&orig_uri=%s&"
            "query_string=%s\r\n\r\n",
            302, target->c_str(), code, c->uri ? c->uri : "",
            c->query_string ? c->query_string : "");
    } else {
      std::string body;
      if (code != 204 && (code < 300 || code > 399)) {
        char line[64];
        std::snprintf(line, sizeof(line), "%d %s\n", code, StatusReason(code));
        body = line;
        if (detail) body += detail;
        if (body.size() > kErrorBodyLimit) body.resize(kErrorBodyLimit);
      }
      SendF(c,
            "HTTP/1.1 %d %s\r\nContent-Length: %zu\r\nContent-Type: "
            "text/plain\r\n\r\n",
            code, StatusReason(code), body.size());
      Send(c, body);
    }
  }
  CloseEndpoint(c);
}

void CloseEndpoint(ConnectionState* c) {
  HttpSocket* socket = c->socket;
  // A body left unread would be taken for the next request.
  bool keep = KeepAlive(c) && c->body_length == 0 &&
              !(socket->flags & kCloseAfterSending);
  CloseFile(c);
  if (HttpSocket* peer = socket->peer) {
    peer->flags |= kCloseAfterSending;
    peer->peer = nullptr;
    socket->peer = nullptr;
  }
  if (c->status_code != 0 && c->status_code != 400 &&
      OptionValue(c->server, kAccessLogFile)) {
    WriteAccessLog(c);
  }
  bool websocket = c->is_websocket;
  ClearRequest(c);
  if (websocket) {
    // An upgraded connection has no further requests.
    socket->flags |= kCloseAfterSending;
    return;
  }
  if (keep) {
    // The next head is due within the head's time of this reply.
    c->receive_deadline_ms =
        NowMilliseconds(c->server) + kHttpRequestHeadTimeLimitMs;
    c->reprocess = !socket->receive_buffer.empty();
    return;
  }
  socket->flags |= kCloseAfterSending;
}

bool StartProxyConnection(ConnectionState* c, const std::string& host,
                          uint16_t port) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
    return false;
  sockaddr_in address = *reinterpret_cast<sockaddr_in*>(result->ai_addr);
  freeaddrinfo(result);
  address.sin_port = htons(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
          0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return false;
  }
  auto* upstream = new HttpSocket;
  upstream->fd = fd;
  upstream->flags = kConnecting;
  upstream->last_activity = NowSeconds(c->server);
  LinkSocket(c->server, upstream);
  upstream->peer = c->socket;
  c->socket->peer = upstream;
  return true;
}

void TrafficDump(HttpSocket* socket, const char* direction, const char* data,
                 size_t size) {
  const char* file_name = OptionValue(socket->server, kHexdumpFile);
  if (!file_name) return;
  FILE* file = std::fopen(file_name, "ae");
  if (!file) return;
  auto address = [](int fd, bool remote) {
    sockaddr_in in = {};
    socklen_t length = sizeof(in);
    int result =
        remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&in), &length)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    char ip[48] = "?";
    if (result == 0 && in.sin_family == AF_INET)
      inet_ntop(AF_INET, &in.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
  };
  std::fprintf(
      file, "%lu %p %s %s %s %d\n", static_cast<unsigned long>(::time(nullptr)),
      static_cast<void*>(socket), address(socket->fd, false).c_str(), direction,
      address(socket->fd, true).c_str(), static_cast<int>(size));
  if (data && size) {
    for (size_t offset = 0; offset < size; offset += 16) {
      size_t line = std::min<size_t>(16, size - offset);
      std::fprintf(file, "%04x ", static_cast<unsigned>(offset));
      for (size_t i = 0; i < line; ++i)
        std::fprintf(file, " %02x",
                     static_cast<unsigned char>(data[offset + i]));
      for (size_t i = line; i < 16; ++i) std::fputs("   ", file);
      std::fputs("  ", file);
      for (size_t i = 0; i < line; ++i) {
        auto byte = static_cast<unsigned char>(data[offset + i]);
        std::fputc(std::isprint(byte) ? byte : '.', file);
      }
      std::fputc('\n', file);
    }
    std::fputc('\n', file);
  }
  std::fclose(file);
}

HttpConnection* AdoptConnection(HttpServer* server, int fd) {
  return AddConnection(server, fd, nullptr, NowSeconds(server));
}

void ReceiveBytes(HttpConnection* connection, const char* data, size_t size) {
  auto* c = static_cast<ConnectionState*>(connection);
  if (c->socket->flags & (kCloseNow | kCloseAfterSending)) return;
  c->socket->receive_buffer.Append(data, size);
  ProcessRequest(c);
}

bool IsClosing(const HttpConnection* connection) {
  auto* c = static_cast<const ConnectionState*>(connection);
  return (c->socket->flags & (kCloseNow | kCloseAfterSending)) != 0;
}

size_t PendingInput(const HttpConnection* connection) {
  return static_cast<const ConnectionState*>(connection)
      ->socket->receive_buffer.size();
}

}  // namespace http_internal

HttpServer* HttpServerCreate(void* server_data, HttpEventHandler handler) {
  using namespace http_internal;
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd == -1) return nullptr;
  auto* server = new HttpServer;
  server->wake_fd = wake_fd;
  server->server_data = server_data;
  server->handler = handler;
  server->clock = base::DefaultTickClock();
  server->options[kEnableDirectoryListing] = "yes";
  server->options[kIndexFiles] =
      "index.html,index.htm,index.shtml,index.cgi,index.php";
  return server;
}

const char* HttpServerSetOption(HttpServer* server, const char* name,
                                const char* value) {
  using namespace http_internal;
  int index = -1;
  for (int i = 0; i < kOptionCount; ++i) {
    if (std::strcmp(kOptionNames[i], name) == 0) index = i;
  }
  if (index < 0) return "No such option";
  auto& option = server->options[index];
  if (option && value && *option == value) return nullptr;
  option.reset();
  if (!value || !*value) return nullptr;
  option = value;
  if (index == kListeningPort) {
    uint16_t port = 0;
    std::string error;
    int fd = BindListeningSocket(value, &port, &error);
    if (fd == -1) {
      option.reset();
      t_bind_error = error.empty() ? "Cannot bind to port" : std::move(error);
      return t_bind_error.c_str();
    }
    auto* socket = new HttpSocket;
    socket->fd = fd;
    socket->flags = kListening;
    LinkSocket(server, socket);
    option = std::to_string(port);
  }
  return nullptr;
}

const char* HttpServerGetOption(const HttpServer* server, const char* name) {
  using namespace http_internal;
  for (int i = 0; i < kOptionCount; ++i) {
    if (std::strcmp(kOptionNames[i], name) == 0)
      return OptionValue(server, static_cast<OptionIndex>(i));
  }
  return nullptr;
}

int HttpServerPoll(HttpServer* server, int milliseconds) {
  using namespace http_internal;
  int64_t now = NowSeconds(server);
  const int64_t now_ms = NowMilliseconds(server);
  for (HttpSocket* socket = server->sockets; socket; socket = socket->next)
    PollSocket(socket, now, now_ms);
  CloseMarkedSockets(server, false);

  std::vector<pollfd> fds;
  std::vector<HttpSocket*> owners;
  fds.push_back(pollfd{server->wake_fd, POLLIN, 0});
  owners.push_back(nullptr);
  for (HttpSocket* socket = server->sockets; socket; socket = socket->next) {
    fds.push_back(pollfd{socket->fd, WantedEvents(socket), 0});
    owners.push_back(socket);
  }

  int ready = ::poll(fds.data(), fds.size(), milliseconds);
  if (ready < 0) ready = 0;  // EINTR: an empty round
  if (ready > 0) {
    now = NowSeconds(server);
    if (fds[0].revents) {
      uint64_t count;
      while (::read(server->wake_fd, &count, sizeof(count)) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      HttpSocket* socket = owners[i];
      short revents = fds[i].revents;
      if (!revents) continue;
      if (socket->flags & kConnecting) {
        CompleteConnect(socket);
        continue;
      }
      if (revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
        if (socket->flags & kListening) {
          AcceptConnections(socket, now);
        } else if (!(socket->flags & kCloseNow)) {
          socket->last_activity = now;
          ReadSocket(socket);
        }
      }
      if ((revents & POLLOUT) && !(socket->flags & kCloseNow) &&
          !socket->send_buffer.empty()) {
        socket->last_activity = now;
        const uint64_t before = socket->send_buffer.consumed();
        WriteSocket(socket);
        // Its peer took output that waited for room in the socket: the
        // owner of the connection may be waiting for it to drain.
        if (socket->send_buffer.consumed() != before && socket->connection &&
            socket->connection->is_websocket && !(socket->flags & kCloseNow))
          RaiseEvent(socket->connection, HttpEvent::kWebSocketSent);
      } else if (!(fds[i].events & POLLOUT) &&
                 !(socket->flags & (kCloseNow | kHoldSendBuffer)) &&
                 !socket->send_buffer.empty()) {
        // An answer to what was just read goes in this round: the socket
        // had no output when it was polled, so nothing says it is full.
        const uint64_t before = socket->send_buffer.consumed();
        WriteSocket(socket);
        if (socket->send_buffer.consumed() != before)
          socket->last_activity = now;
      }
    }
  }
  CloseMarkedSockets(server, true);
  return ready;
}

void HttpServerDestroy(HttpServer** server_pointer) {
  using namespace http_internal;
  HttpServer* server = *server_pointer;
  if (!server) return;
  HttpServerPoll(server, 0);
  while (server->sockets) CloseSocket(server->sockets);
  ::close(server->wake_fd);
  delete server;
  *server_pointer = nullptr;
}

void HttpServerGetSocketInterests(const HttpServer* server,
                                  std::vector<HttpSocketInterest>* interests) {
  using namespace http_internal;
  interests->clear();
  interests->push_back({server->wake_fd, true, false});
  for (const HttpSocket* socket = server->sockets; socket;
       socket = socket->next) {
    const short events = WantedEvents(socket);
    interests->push_back(
        {socket->fd, (events & POLLIN) != 0, (events & POLLOUT) != 0});
  }
}

int64_t HttpServerMillisecondsToNextDue(const HttpServer* server) {
  using namespace http_internal;
  int64_t due = -1;
  for (const HttpSocket* socket = server->sockets; socket;
       socket = socket->next) {
    const int64_t at = NextDueMilliseconds(socket);
    if (at >= 0 && (due < 0 || at < due)) due = at;
  }
  if (due < 0) return -1;
  return std::max<int64_t>(0, due - NowMilliseconds(server));
}

void HttpServerSetSocketClosingHook(HttpServer* server,
                                    HttpSocketClosingHook hook, void* data) {
  server->closing_hook = hook;
  server->closing_hook_data = data;
}

uint64_t HttpServerRefusedConnections(const HttpServer* server) {
  return server->refused_connections;
}

void HttpServerWakeUp(HttpServer* server) {
  using namespace http_internal;
  uint64_t one = 1;
  ssize_t written = ::write(server->wake_fd, &one, sizeof(one));
  (void)written;
}

void HttpServerSetTickClock(HttpServer* server, const base::TickClock* clock) {
  using namespace http_internal;
  server->clock = clock ? clock : base::DefaultTickClock();
}

void HttpServerSetMaxRequestBody(HttpServer* server, size_t size) {
  server->max_request_body = std::min(size, kHttpMaxRequestBody);
}

void HttpServerSetWriteMethodsEnabled(HttpServer* server, bool enabled) {
  using namespace http_internal;
  server->write_methods_enabled = enabled;
}

const char* HttpGetHeader(const HttpConnection* connection, const char* name) {
  using namespace http_internal;
  for (int i = 0; i < connection->header_count; ++i) {
    if (EqualsNoCase(connection->headers[i].name, name))
      return connection->headers[i].value;
  }
  return nullptr;
}

void HttpServerSetMaxSendBuffer(HttpServer* server, size_t bytes) {
  server->max_send_buffer = std::min(bytes, http_internal::kMaxSendBuffer);
}

void HttpConnectionSetMaxSendBuffer(HttpConnection* connection, size_t bytes) {
  using namespace http_internal;
  static_cast<ConnectionState*>(connection)->max_send_buffer =
      std::min(bytes, kMaxSendBuffer);
}

size_t HttpConnectionSendBufferSize(const HttpConnection* connection) {
  using namespace http_internal;
  const HttpSocket* socket =
      static_cast<const ConnectionState*>(connection)->socket;
  return socket ? socket->send_buffer.size() : 0;
}

size_t HttpConnectionSendBufferMemory(const HttpConnection* connection) {
  using namespace http_internal;
  const HttpSocket* socket =
      static_cast<const ConnectionState*>(connection)->socket;
  if (!socket || socket->send_buffer.empty()) return 0;
  // A large answer keeps its room until half of it is sent, as a TCP write
  // queue keeps a message whole until its end.
  return std::max(socket->send_buffer.size(), socket->send_buffer.capacity());
}

uint64_t HttpConnectionSentByteCount(const HttpConnection* connection) {
  using namespace http_internal;
  const HttpSocket* socket =
      static_cast<const ConnectionState*>(connection)->socket;
  return socket ? PeerTakenByteCount(socket) : 0;
}

void HttpServerSetAdmission(HttpServer* server, bool enabled) {
  server->admission = enabled;
}

size_t HttpConnectionReceiveBufferSize(const HttpConnection* connection) {
  using namespace http_internal;
  const auto* c = static_cast<const ConnectionState*>(connection);
  // The joined fragments take their string's capacity, up to twice what
  // arrived.
  return (c->socket ? c->socket->receive_buffer.size() : 0) +
         (c->fragments.empty() ? 0 : c->fragments.capacity());
}

void HttpConnectionAdmit(HttpConnection* connection) {
  using namespace http_internal;
  auto* c = static_cast<ConnectionState*>(connection);
  if (!(c->socket->flags & kDoNotRead)) return;
  c->socket->flags &= ~kDoNotRead;
  c->receive_deadline_ms =
      NowMilliseconds(c->server) + kHttpRequestHeadTimeLimitMs;
}

void HttpConnectionRefuse(HttpConnection* connection) {
  using namespace http_internal;
  auto* c = static_cast<ConnectionState*>(connection);
  if (c->socket->flags & (kCloseNow | kCloseAfterSending)) return;
  RefuseAsBusy(c);
}

void HttpConnectionCloseNow(HttpConnection* connection) {
  using namespace http_internal;
  static_cast<ConnectionState*>(connection)->socket->flags |= kCloseNow;
}

void HttpConnectionCloseAfterSending(HttpConnection* connection) {
  using namespace http_internal;
  static_cast<ConnectionState*>(connection)->socket->flags |=
      kCloseAfterSending;
}

bool HttpConnectionFlush(HttpConnection* connection) {
  using namespace http_internal;
  HttpSocket* socket = static_cast<ConnectionState*>(connection)->socket;
  if (!(socket->flags & (kCloseNow | kHoldSendBuffer | kConnecting)) &&
      !socket->send_buffer.empty()) {
    const uint64_t before = socket->send_buffer.consumed();
    WriteSocket(socket);
    if (socket->send_buffer.consumed() != before)
      socket->last_activity = NowSeconds(socket->server);
  }
  return socket->send_buffer.empty() &&
         !(socket->flags & (kCloseNow | kCloseAfterSending));
}
