// The records of the embedded HTTP server and the functions its parts share
// (core, WebSocket side, built-in file handling). Not for the embedding code.
// Everything here runs on the polling thread.

#ifndef NET_WEBSOCKET_HTTP_SERVER_INTERNAL_H_
#define NET_WEBSOCKET_HTTP_SERVER_INTERNAL_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/base/message_limits.h"
#include "net/websocket/http_server.h"

namespace http_internal {

struct HttpSocket;
struct ConnectionState;

// The most bytes one connection may hold for sending, and the default of
// every connection; a peer that stops reading is cut off here, as the TCP
// transports do. The embedding code may set a lower cap per server and per
// connection.
inline constexpr size_t kMaxSendBuffer = kHttpMaxSendBuffer;
// A connection that is to close once its output is sent is closed at once
// when its peer has taken nothing of that output for this long.
inline constexpr int64_t kCloseDrainTimeLimitMs = 5'000;
// Seconds of silence before a WebSocket connection is pinged.
inline constexpr int64_t kWebSocketPingAfterSeconds = 5;

// Bytes waiting in one direction; consumed from the front without moving the
// rest until the front part is large.
class ByteBuffer {
 public:
  const char* data() const { return bytes_.data() + begin_; }
  char* data() { return bytes_.data() + begin_; }
  size_t size() const { return bytes_.size() - begin_; }
  bool empty() const { return size() == 0; }
  void Append(const char* data, size_t size) {
    Append(std::string_view(data, size));
  }
  // What was consumed goes before the bytes grow, so that the memory held
  // is about what waits, not what waited.
  void Append(std::string_view text);
  // Memory beyond what waits is given back once it is large (an answer of
  // megabytes leaves no buffer of its size behind it): what the buffer
  // holds stays about what its size says.
  void Consume(size_t n);
  // Drops everything and the memory with it.
  void Free();
  // Bytes taken from the front since the start, and the position after the
  // last byte in the same count: where a queued frame ends, to tell later
  // whether it went.
  uint64_t consumed() const { return consumed_; }
  uint64_t end() const { return consumed_ + size(); }
  // The memory it holds.
  size_t capacity() const { return bytes_.capacity(); }

 private:
  std::string bytes_;
  size_t begin_ = 0;
  uint64_t consumed_ = 0;
};

enum SocketFlag : uint32_t {
  kCloseAfterSending = 1u << 0,
  kHoldSendBuffer = 1u << 1,
  kConnecting = 1u << 2,
  kCloseNow = 1u << 3,
  kDoNotRead = 1u << 4,
  kListening = 1u << 5,
  kChunkedReply = 1u << 7,
};

struct HttpSocket {
  HttpSocket* next = nullptr;
  HttpSocket* previous = nullptr;
  HttpSocket* listener = nullptr;
  HttpServer* server = nullptr;
  int fd = -1;
  ByteBuffer receive_buffer;
  ByteBuffer send_buffer;
  ConnectionState* connection = nullptr;
  // The other socket of a proxy pair: what one receives, the other sends.
  HttpSocket* peer = nullptr;
  // Seconds on the server's monotonic clock.
  int64_t last_activity = 0;
  // Milliseconds on the server's clock since which a socket that closes
  // once its output is sent has sent nothing; -1 while that does not apply.
  int64_t drain_stalled_since_ms = -1;
  // What the peer had taken (PeerTakenByteCount) when the drain stall and
  // the idle time were last looked at: a peer that goes on taking bytes the
  // system holds for it is draining, not idle, even while nothing new can be
  // handed to the system.
  uint64_t drain_taken = 0;
  uint64_t idle_taken = 0;
  // A listening socket whose accept failed for want of descriptors or
  // memory rests until this millisecond on the server's clock (its clients
  // wait in the backlog); -1 while it accepts.
  int64_t accept_paused_until_ms = -1;
  uint32_t flags = 0;
};

enum class Endpoint { kNone, kFile, kHandler, kUpload, kProxy };

// One accepted connection: the handler's view plus the request state.
struct ConnectionState : HttpConnection {
  HttpServer* server = nullptr;
  HttpSocket* socket = nullptr;
  Endpoint endpoint = Endpoint::kNone;
  // File being sent or written.
  int fd = -1;
  // Bytes of the body still due (request body, file to send, upload).
  uint64_t remaining = 0;
  // Length of the request body announced by Content-Length.
  uint64_t body_length = 0;
  // Length of the parsed head; 0 while incomplete.
  size_t head_length = 0;
  // Owned copy of the request head; the text fields point into it.
  std::string head;
  // The connection was kept and a further request is already buffered.
  bool reprocess = false;
  // Milliseconds on the server's clock by which the request being received
  // must be complete; 0 while none is due.
  int64_t receive_deadline_ms = 0;
  // The largest WebSocket message taken; a frame announcing more, or a
  // fragment taking its message past it, closes the connection.
  uint64_t max_message_size = net::kMaxMessagePayload;
  // The payloads so far of the fragmented message under way, and the first
  // byte of its first frame (-1 between messages).
  std::string fragments;
  int fragmented_first_byte = -1;
  // Where the last pong queued ends in the send buffer's count, and the
  // payload of the latest ping that came while it was still unsent. A peer
  // that pings without reading gets one pong at a time, for its most recent
  // ping, instead of a queue of them.
  uint64_t pong_end = 0;
  std::optional<std::string> deferred_pong;
  // Bytes the connection may hold for sending; past it the connection is
  // dropped (see ReserveSend).
  size_t max_send_buffer = kMaxSendBuffer;
};

inline constexpr int kOptionCount = 12;
enum OptionIndex {
  kAccessControlList = 0,
  kAccessLogFile = 1,
  kDavAuthFile = 2,
  kDocumentRoot = 3,
  kEnableDirectoryListing = 4,
  kEnableProxy = 5,
  kExtraMimeTypes = 6,
  kHideFilesPatterns = 7,
  kHexdumpFile = 8,
  kIndexFiles = 9,
  kListeningPort = 10,
  kUrlRewrites = 11,
};

// Bytes of the socket's output its peer has taken: those handed to the
// system less those the system still holds unacknowledged (megabytes on a
// fast link, drained as slowly as the peer reads).
uint64_t PeerTakenByteCount(const HttpSocket* socket);

// The event handler's answer, 0 without a handler.
int RaiseEvent(ConnectionState* connection, HttpEvent event);

const char* OptionValue(const HttpServer* server, OptionIndex index);
bool WriteMethodsEnabled(const HttpServer* server);

// Whether `bytes` more fit in the connection's send buffer under its cap;
// when they do not, the buffer is freed and the connection closes now.
bool ReserveSend(ConnectionState* connection, size_t bytes);

// Formatted text appended to the connection's send buffer (within its cap,
// see ReserveSend).
void Send(ConnectionState* connection, std::string_view text);
void SendF(ConnectionState* connection, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The reason text of an HTTP status code.
const char* StatusReason(int code);

// Error reply: raises kHttpError, else the default reply or the
// "url_rewrites" redirect; the endpoint closes and the connection with it.
void SendError(ConnectionState* connection, int code, const char* detail);

// Ends the current request: closes the file, writes the access log, and
// either keeps the connection for its next request or closes it.
void CloseEndpoint(ConnectionState* connection);

// The connection stays open after the current request.
bool KeepAlive(const ConnectionState* connection);

// Case-insensitive ASCII comparisons.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// WebSocket side.
// Checks the upgrade headers; answers the handshake when the handler
// accepts it.
void WebSocketHandshake(ConnectionState* connection);
// Delivers every complete frame at the front of the receive buffer.
void WebSocketParseFrames(ConnectionState* connection);
// Sends a close with status 1002 (protocol error) and stops taking frames;
// the connection closes once the close is sent.
void WebSocketFailProtocol(ConnectionState* connection);
// Sends a ping to a connection idle for more than
// kWebSocketPingAfterSeconds, and the pong put off while the last one was
// unsent, once it went.
void WebSocketPingIfIdle(ConnectionState* connection, int64_t now);

// Result of cutting one frame from received bytes.
struct FrameHeader {
  enum class Status { kIncomplete, kComplete, kTooLarge };
  Status status = Status::kIncomplete;
  size_t header_length = 0;
  uint64_t payload_length = 0;
  bool masked = false;
};
// A payload length above `max_payload` is kTooLarge as soon as it is read.
FrameHeader ParseFrameHeader(const uint8_t* data, size_t size,
                             uint64_t max_payload = net::kMaxMessagePayload);
// The frame head for a payload of `length` bytes; returns its size.
size_t BuildFrameHeader(int opcode, uint64_t length, uint8_t out[10]);

// Request head: 0 incomplete, -1 malformed, else the length including the
// blank line.
long RequestHeadLength(const char* data, size_t size);

// Built-in handling of requests that the handler declined.
void HandleBuiltIn(ConnectionState* connection);
// Sends the next piece of a file endpoint.
void SendFilePiece(ConnectionState* connection);
// Writes received bytes of an upload endpoint.
void WriteUpload(ConnectionState* connection);
// One access log line for the finished request.
void WriteAccessLog(ConnectionState* connection);

// Starts an outgoing connection paired with `connection`'s socket; false
// when the address cannot be resolved or the connect fails at once.
bool StartProxyConnection(ConnectionState* connection, const std::string& host,
                          uint16_t port);

// Relayed bytes one side of a proxy pair may hold for the other before
// reading from it pauses.
inline constexpr size_t kMaxRelayBuffer = 1024 * 1024;

// One "hexdump_file" record of a socket event ("<-", "->", "<A", "C>",
// "XX") with the bytes for receive and send.
void TrafficDump(HttpSocket* socket, const char* direction, const char* data,
                 size_t size);

// "access_control_list" against an IPv4 address (host byte order):
// 1 admitted, 0 refused, -1 malformed list.
int CheckAccessControlList(std::string_view list, uint32_t address);

// Length of the start of `text` matched by `pattern`, or -1.
int MatchPattern(std::string_view pattern, std::string_view text);

// Entry points for fuzzing the request path without a listening socket:
// `fd` (a connected stream socket, owned from then on) becomes a connection,
// and bytes are handed to it as if read from that socket.
HttpConnection* AdoptConnection(HttpServer* server, int fd);
void ReceiveBytes(HttpConnection* connection, const char* data, size_t size);
// The connection is marked to close; it goes at the end of the next poll.
bool IsClosing(const HttpConnection* connection);
// Received bytes not yet consumed.
size_t PendingInput(const HttpConnection* connection);

}  // namespace http_internal

#endif  // NET_WEBSOCKET_HTTP_SERVER_INTERNAL_H_
