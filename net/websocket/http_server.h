// The embedded HTTP server under the WebSocket listener: plain functions over
// records. The embedding code creates a server, sets options (at least
// "listening_port"), calls HttpServerPoll regularly (or, in an event loop,
// whenever one of the server's descriptors is ready and when its next due
// time comes: see HttpServerGetSocketInterests) and sees requests, WebSocket
// frames and closes through its event handler; it answers frames with
// HttpWebSocketWrite.
//
// A server and everything in it belong to the thread that polls it (the io
// thread for the WebSocket listener); only HttpServerWakeUp may be called
// from elsewhere. Events are raised only from inside HttpServerPoll and
// HttpServerDestroy. An HttpConnection stays valid until the kClosed event
// for it has returned.
//
// Requests are bounded: a head above 16 KiB gets 413, a body above the
// server's body limit (at most kHttpMaxRequestBody) gets 413 before any of
// it is read, a head or body that arrives too slowly gets 408, a WebSocket
// frame above net::kMaxMessagePayload closes the connection, and the bytes
// queued for sending per connection are capped (see
// HttpServerSetMaxSendBuffer). A connection that is to close once its output
// is sent is closed at once when its peer takes none of it for 5 s.
// Connections are capped, unless the embedding code admits each client
// itself (HttpServerSetAdmission).

#ifndef NET_WEBSOCKET_HTTP_SERVER_H_
#define NET_WEBSOCKET_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {
class TickClock;
}

struct HttpServer;

enum class HttpEvent : int {
  kPoll = 100,
  kConnected = 101,
  kAuthorize = 102,
  kRequest = 103,
  kReply = 104,
  kReceived = 105,
  kClosed = 106,
  kWebSocketHandshake = 107,
  kWebSocketOpened = 108,
  kHttpError = 109,
  // A WebSocket connection's server queued a frame of its own (a pong, a
  // ping): its send buffer grew outside the handler's writes.
  kWebSocketQueued = 110,
  // Bytes of a WebSocket connection's send buffer that waited for room in
  // its socket went to the system: the buffer shrank. Raised in the poll
  // round, never inside a flush.
  kWebSocketSent = 111,
};

inline constexpr int kHttpMaxHeaders = 30;

struct HttpHeader {
  const char* name;
  const char* value;
};

// What an event handler reads and writes about one accepted connection. The
// texts point into the connection's own copy of the request head and are
// valid until the request has been answered.
struct HttpConnection {
  const char* request_method = nullptr;
  // URL-decoded path without the query.
  const char* uri = nullptr;
  // "1.0" or "1.1".
  const char* http_version = nullptr;
  // After "?", or null.
  const char* query_string = nullptr;
  char remote_ip[48] = {};
  char local_ip[48] = {};
  uint16_t remote_port = 0;
  uint16_t local_port = 0;
  int header_count = 0;
  HttpHeader headers[kHttpMaxHeaders] = {};
  // Body of a request, or the unmasked payload of one WebSocket message.
  char* content = nullptr;
  size_t content_length = 0;
  // The connection has been upgraded to WebSocket.
  int is_websocket = 0;
  // Status of the reply being sent; 0 until one is chosen.
  int status_code = 0;
  // First byte of the current message's first frame with FIN set: reserved
  // bits and opcode.
  int websocket_first_byte = 0;
  // The server's server data.
  void* server_data = nullptr;
  // Free for the handler.
  void* connection_data = nullptr;
};

// Returns per event as documented on HttpEvent's users: for kRequest on a
// plain request 1 means answered, 0 means "not handled" (the built-in
// handling follows); on a WebSocket frame 0 closes the connection after
// sending. For kWebSocketHandshake 0 sends the standard reply.
using HttpEventHandler = int (*)(HttpConnection* connection, HttpEvent event);

// Bodies of plain requests above this get 413 and the connection closes
// before any of the body is read: a thousand anonymous clients must not make
// the server hold a thousand large bodies.
inline constexpr size_t kHttpMaxRequestBody = 64 * 1024;
// Request heads that have not ended within this many bytes get 413.
inline constexpr size_t kHttpMaxRequestHead = 16384;
// Accepted connections held at once; further clients are closed at accept
// (and counted, see HttpServerRefusedConnections). A server whose
// embedding code admits its clients itself (HttpServerSetAdmission) has no
// cap of its own.
inline constexpr size_t kHttpMaxConnections = 1024;
// A request head must be complete this long after the connection was
// accepted, or after the previous reply on a kept-alive connection; else
// 408 (or, when nothing of it came, a close without a reply). A client
// cannot hold a slot by sending nothing or by trickling its head.
inline constexpr int64_t kHttpRequestHeadTimeLimitMs = 10'000;
// A request body must arrive at this many bytes per second at the least:
// it is due the head's time plus its length at this rate after the head
// (64 KiB: 14 s), else 408 and the connection closes.
inline constexpr uint64_t kHttpMinRequestBodyRate = 16 * 1024;
// Bytes one connection may hold for sending at the most; the default cap.
inline constexpr size_t kHttpMaxSendBuffer = 64 * 1024 * 1024;
// Bytes read from one socket in one poll round, so that a client that keeps
// sending cannot hold the polling thread.
inline constexpr size_t kHttpMaxReadPerRound = 64 * 1024;

// Null when the wake-up descriptor cannot be made.
HttpServer* HttpServerCreate(void* server_data, HttpEventHandler handler);

// Null on success, else "No such option" or why "listening_port" failed:
// "Cannot bind to port" for a malformed value, "Cannot bind to port 8082:
// Address already in use" with the system's reason, "127.0.0.300 is not an
// address", "Cannot resolve <host>: ..." (valid until the thread's next
// call). Setting "listening_port" binds a further listening socket; its
// value then reads back as the bound port (useful with port 0).
const char* HttpServerSetOption(HttpServer* server, const char* name,
                                const char* value);
// The option's value or null (also for an unknown name).
const char* HttpServerGetOption(const HttpServer* server, const char* name);

// One round over every socket, waiting at most `milliseconds` (0: not at
// all). Returns the number of sockets that were ready.
int HttpServerPoll(HttpServer* server, int milliseconds);

// Closes every connection (each raising kClosed), frees the server and sets
// `*server` to null.
void HttpServerDestroy(HttpServer** server);

// Clients closed at accept because the server held kHttpMaxConnections,
// since the server was created; those its embedding code refused
// (HttpServerSetAdmission) are not among them.
uint64_t HttpServerRefusedConnections(const HttpServer* server);

// Wakes a poll that is waiting. The only call allowed from other threads.
void HttpServerWakeUp(HttpServer* server);

// For embedding code that waits for readiness in its own event loop and
// calls HttpServerPoll(server, 0) when a descriptor is ready, instead of
// letting the poll wait.
struct HttpSocketInterest {
  int fd = -1;
  // What a round of HttpServerPoll would look for on the descriptor.
  bool read = false;
  bool write = false;
};
// Every descriptor of the server now, the wake-up descriptor first, with
// what the next round wants of each. The wait must report a descriptor that
// is ready for it already when the wait starts (level, as poll does): a
// round may leave input unread or output unsent.
void HttpServerGetSocketInterests(const HttpServer* server,
                                  std::vector<HttpSocketInterest>* interests);
// Milliseconds on the server's clock until a round has work of its own
// (a request's deadline, a ping, an idle close), 0 when it is due; -1 when
// there is none.
int64_t HttpServerMillisecondsToNextDue(const HttpServer* server);
// Called with a descriptor just before the server closes it, so that the
// embedding code stops waiting on it while the number is still its own.
using HttpSocketClosingHook = void (*)(void* data, int fd);
void HttpServerSetSocketClosingHook(HttpServer* server,
                                    HttpSocketClosingHook hook, void* data);

// The clock for activity times (idle close, WebSocket pings); the default
// reads CLOCK_MONOTONIC. Not owned; must outlive the server.
void HttpServerSetTickClock(HttpServer* server, const base::TickClock* clock);

// The largest request body taken from now on, at most kHttpMaxRequestBody
// (the default). 0 suits a server none of whose paths takes a body: a
// request announcing one gets 413 and nothing of it is buffered.
void HttpServerSetMaxRequestBody(HttpServer* server, size_t size);

// PUT, DELETE and MKCOL answer 405 until the embedding code allows them.
void HttpServerSetWriteMethodsEnabled(HttpServer* server, bool enabled);

// The value of the request header `name` (compared without case), or null.
const char* HttpGetHeader(const HttpConnection* connection, const char* name);

// The most bytes a connection accepted from now on may hold for sending
// (replies, frames, pongs): kHttpMaxSendBuffer unless lowered. Whatever would
// take a connection past its cap drops its buffer and closes it at once (a peer
// that stopped reading).
void HttpServerSetMaxSendBuffer(HttpServer* server, size_t bytes);
// The same cap for one connection from now on (at most kHttpMaxSendBuffer);
// bytes held above a lowered cap stay until the next write.
void HttpConnectionSetMaxSendBuffer(HttpConnection* connection, size_t bytes);
// The bytes the connection holds for sending now.
size_t HttpConnectionSendBufferSize(const HttpConnection* connection);
// The memory they take: at least the bytes, and the room they keep (0 when
// none wait).
size_t HttpConnectionSendBufferMemory(const HttpConnection* connection);
// The bytes the connection's peer has taken since it was accepted: those
// sent less those the system still holds for it. It moves as a slow peer
// reads, while the send buffer stays full.
uint64_t HttpConnectionSentByteCount(const HttpConnection* connection);

// Queues one frame with FIN set and the low four bits of `opcode`, unmasked.
// Returns the bytes now waiting in the connection's send buffer, or 0 when
// nothing was queued: the connection is closing, or the frame would take the
// send buffer past its cap, in which case the buffer is dropped and the
// connection closes at once. Opcode 8 (close) also closes the connection
// once its buffer has drained.
size_t HttpWebSocketWrite(HttpConnection* connection, int opcode,
                          const char* data, size_t length);

// The largest WebSocket message the connection takes from now on (at most
// net::kMaxMessagePayload): a frame whose header announces more, or a
// fragment that takes its message's sum past it, closes the connection
// before its payload is buffered. Fragments are joined, and the handler
// sees each message whole (FIN set, the first fragment's opcode).
void HttpWebSocketSetMaxMessageSize(HttpConnection* connection, size_t size);

// With admission on, every client accepted raises kConnected before any of
// its bytes is read (its addresses filled in), and a handler answering 0
// has it refused at once (503, counted nowhere): the embedding code decides
// alone which clients stay (it counts them, by address, in its own ledger),
// and the server's cap (kHttpMaxConnections) no longer applies. A handler
// answering 2 keeps the client unread, its request's time not running,
// until HttpConnectionAdmit or HttpConnectionRefuse. Off by default.
void HttpServerSetAdmission(HttpServer* server, bool enabled);
// A client kept unread at its kConnected: read and served from now on, its
// request's time running from now.
void HttpConnectionAdmit(HttpConnection* connection);
// Refuses a client kept unread at its kConnected as one answered 0 is
// (503), what it sent meanwhile read away.
void HttpConnectionRefuse(HttpConnection* connection);

// Bytes the connection holds of input not yet handed to the handler: a
// request or WebSocket frame not yet whole, and the fragments of a
// WebSocket message joined so far (the memory they take). On a WebSocket
// connection, the handler hears kReceived after each read that leaves any (see
// HttpEvent users).
size_t HttpConnectionReceiveBufferSize(const HttpConnection* connection);

// Closes the connection at the end of the poll round, dropping what it holds
// for sending (the handler hears kClosed then).
void HttpConnectionCloseNow(HttpConnection* connection);

// Closes the connection once its send buffer has drained.
void HttpConnectionCloseAfterSending(HttpConnection* connection);

// Hands what the connection holds for sending to its socket now, as far as
// the socket takes it without waiting; raises no event. False when a round
// of HttpServerPoll still has to act for it: output is left, or the
// connection is to close.
bool HttpConnectionFlush(HttpConnection* connection);

#endif  // NET_WEBSOCKET_HTTP_SERVER_H_
