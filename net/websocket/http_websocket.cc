// The WebSocket side of the embedded HTTP server: the upgrade handshake,
// cutting received frames out of the byte stream, writing frames and pinging
// idle connections.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "net/asio_transport.h"
#include "net/base/message_limits.h"
#include "net/websocket/http_server.h"
#include "net/websocket/http_server_internal.h"

namespace http_internal {

namespace {

constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The joined key and GUID are cut here before hashing.
constexpr size_t kMaxJoinedKey = 499;
// Frames up to this size are assembled on the stack.
constexpr size_t kFrameStackBuffer = 4192;
// Opcodes the server acts on itself.
constexpr int kContinuation = 0;
constexpr int kClose = 8;
constexpr int kPing = 9;
constexpr int kPong = 10;
// The largest payload of a control frame (RFC 6455 section 5.5).
constexpr uint64_t kMaxControlPayload = 125;
// Capacity of the joined fragments kept for the next message.
constexpr size_t kKeptFragmentsCapacity = 64 * 1024;
static_assert(kMaxSendBuffer == net::AsioTransport::kMaxWriteQueueSize,
              "a WebSocket client is cut off where a TCP client is");

std::string WebSocketAccept(std::string_view key) {
  std::string joined(key);
  joined += kWebSocketGuid;
  if (joined.size() > kMaxJoinedKey) joined.resize(kMaxJoinedKey);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(),
       digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), length);
}

}  // namespace

FrameHeader ParseFrameHeader(const uint8_t* data, size_t size,
                             uint64_t max_payload) {
  FrameHeader frame;
  if (size < 2) return frame;
  frame.masked = (data[1] & 0x80) != 0;
  size_t mask_length = frame.masked ? 4 : 0;
  uint64_t length = data[1] & 0x7F;
  if (length <= 125) {
    frame.header_length = 2 + mask_length;
  } else if (length == 126) {
    frame.header_length = 4 + mask_length;
    if (size < 4) return frame;
    length = (uint64_t{data[2]} << 8) | data[3];
  } else {
    frame.header_length = 10 + mask_length;
    if (size < 10) return frame;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | data[i];
  }
  // Refused as soon as the length is known: nothing is buffered or reserved
  // for a frame that will never be taken.
  if (length > max_payload) {
    frame.status = FrameHeader::Status::kTooLarge;
    return frame;
  }
  frame.payload_length = length;
  if (size < frame.header_length ||
      size - frame.header_length < frame.payload_length) {
    return frame;
  }
  frame.status = FrameHeader::Status::kComplete;
  return frame;
}

size_t BuildFrameHeader(int opcode, uint64_t length, uint8_t out[10]) {
  out[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
  if (length < 126) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= 65535) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i)
    out[2 + i] = static_cast<uint8_t>(length >> (8 * (7 - i)));
  return 10;
}

void WebSocketHandshake(ConnectionState* c) {
  const char* version = HttpGetHeader(c, "Sec-WebSocket-Version");
  const char* key = HttpGetHeader(c, "Sec-WebSocket-Key");
  if (!version || !key) return;
  c->is_websocket = 1;
  if (RaiseEvent(c, HttpEvent::kWebSocketHandshake) == 0) {
    Send(c,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Accept: ");
    Send(c, WebSocketAccept(key));
    Send(c, "\r\n\r\n");
  }
  RaiseEvent(c, HttpEvent::kWebSocketOpened);
}

namespace {

// Whether a frame that begins with `first_byte` may come now; a control
// frame must be whole, and data frames must follow the fragmenting rules.
bool MayFollow(const ConnectionState* c, uint8_t first_byte) {
  const int opcode = first_byte & 0x0F;
  const bool final_fragment = (first_byte & 0x80) != 0;
  if (opcode & 0x08) return final_fragment;
  const bool continuing = c->fragmented_first_byte >= 0;
  return opcode == kContinuation ? continuing : !continuing;
}

// Hands one whole message to the handler.
void DeliverMessage(ConnectionState* c, int first_byte, char* payload,
                    uint64_t length) {
  c->content = payload;
  c->content_length = length;
  c->websocket_first_byte = first_byte;
  if (RaiseEvent(c, HttpEvent::kRequest) == 0)
    c->socket->flags |= kCloseAfterSending;
}

// Answers a ping; while the last pong is unsent, the latest ping's payload
// waits for it instead (RFC 6455 lets only the most recent be answered).
// True when a pong was queued.
bool QueuePong(ConnectionState* c, const char* payload, size_t length) {
  ByteBuffer& output = c->socket->send_buffer;
  if (output.consumed() < c->pong_end) {
    c->deferred_pong.emplace(payload, length);
    return false;
  }
  c->deferred_pong.reset();
  if (HttpWebSocketWrite(c, kPong, payload, length) == 0) return false;
  c->pong_end = output.end();
  return true;
}

// The joined fragments go, and with them a large buffer.
void ClearFragments(ConnectionState* c) {
  c->fragmented_first_byte = -1;
  if (c->fragments.capacity() > kKeptFragmentsCapacity)
    std::string().swap(c->fragments);
  else
    c->fragments.clear();
}

}  // namespace

void WebSocketFailProtocol(ConnectionState* c) {
  static constexpr char kProtocolError[] = {'\x03', '\xEA'};  // 1002
  HttpWebSocketWrite(c, kClose, kProtocolError, sizeof(kProtocolError));
  ClearFragments(c);
}

void WebSocketParseFrames(ConnectionState* c) {
  HttpSocket* socket = c->socket;
  ByteBuffer& input = socket->receive_buffer;
  size_t offset = 0;
  bool queued = false;
  while (!(socket->flags & (kCloseNow | kCloseAfterSending))) {
    auto* data = reinterpret_cast<uint8_t*>(input.data()) + offset;
    size_t available = input.size() - offset;
    if (available == 0) break;
    // Refused from the first byte, before anything waits for the payload.
    if (!MayFollow(c, data[0])) {
      WebSocketFailProtocol(c);
      break;
    }
    const int opcode = data[0] & 0x0F;
    const bool control = (opcode & 0x08) != 0;
    // A continuation adds to the message begun before it; control frames
    // may come between the fragments and count on their own.
    uint64_t allowed = control ? kMaxControlPayload : c->max_message_size;
    if (opcode == kContinuation)
      allowed -= std::min<uint64_t>(allowed, c->fragments.size());
    FrameHeader frame = ParseFrameHeader(data, available, allowed);
    if (frame.status == FrameHeader::Status::kTooLarge) {
      if (control)
        WebSocketFailProtocol(c);
      else
        socket->flags |= kCloseNow;
      break;
    }
    if (frame.status == FrameHeader::Status::kIncomplete) break;
    uint8_t* payload = data + frame.header_length;
    if (frame.masked) {
      const uint8_t* key = payload - 4;
      for (uint64_t i = 0; i < frame.payload_length; ++i)
        payload[i] ^= key[i & 3];
    }
    offset += frame.header_length + frame.payload_length;
    const bool final_fragment = (data[0] & 0x80) != 0;
    auto* text = reinterpret_cast<char*>(payload);
    if (opcode == kClose) {
      // The peer's status code (when it sent one) goes back in our close,
      // which completes the closing handshake; the connection then closes
      // once it is sent, and the handler hears kClosed.
      HttpWebSocketWrite(c, kClose, text, frame.payload_length >= 2 ? 2 : 0);
      break;
    }
    if (opcode == kPing) {
      queued |= QueuePong(c, text, frame.payload_length);
      continue;
    }
    if (control) continue;
    if (final_fragment && opcode != kContinuation) {
      DeliverMessage(c, data[0], text, frame.payload_length);
      continue;
    }
    if (opcode != kContinuation) c->fragmented_first_byte = data[0] | 0x80;
    c->fragments.append(text, frame.payload_length);
    if (!final_fragment) continue;
    DeliverMessage(c, c->fragmented_first_byte, c->fragments.data(),
                   c->fragments.size());
    ClearFragments(c);
  }
  c->content = nullptr;
  c->content_length = 0;
  if (socket->flags & kCloseNow) return;
  input.Consume(offset);
  if (socket->flags & kCloseAfterSending) return;
  // Pongs count against the handler's output as soon as they are queued.
  if (queued) RaiseEvent(c, HttpEvent::kWebSocketQueued);
  if (socket->flags & (kCloseNow | kCloseAfterSending)) return;
  // What waits for the rest of its message, for the handler to count.
  if (!input.empty() || !c->fragments.empty())
    RaiseEvent(c, HttpEvent::kReceived);
}

void WebSocketPingIfIdle(ConnectionState* c, int64_t now) {
  if (c->socket->flags & (kCloseNow | kCloseAfterSending)) return;
  bool queued = false;
  if (c->deferred_pong && c->socket->send_buffer.consumed() >= c->pong_end) {
    const std::string payload = std::move(*c->deferred_pong);
    queued = QueuePong(c, payload.data(), payload.size());
  }
  if (now - c->socket->last_activity > kWebSocketPingAfterSeconds &&
      c->socket->send_buffer.empty()) {
    queued |= HttpWebSocketWrite(c, kPing, nullptr, 0) != 0;
  }
  if (queued) RaiseEvent(c, HttpEvent::kWebSocketQueued);
}

}  // namespace http_internal

size_t HttpWebSocketWrite(HttpConnection* connection, int opcode,
                          const char* data, size_t length) {
  using http_internal::kCloseAfterSending;
  using http_internal::kCloseNow;
  auto* c = static_cast<http_internal::ConnectionState*>(connection);
  http_internal::HttpSocket* socket = c->socket;
  if (socket->flags & kCloseNow) return 0;
  uint8_t header[10];
  size_t header_length =
      http_internal::BuildFrameHeader(opcode, length, header);
  if (length > http_internal::kMaxSendBuffer ||
      !http_internal::ReserveSend(c, header_length + length)) {
    return 0;
  }
  if (header_length + length <= http_internal::kFrameStackBuffer) {
    char frame[http_internal::kFrameStackBuffer];
    std::memcpy(frame, header, header_length);
    if (length) std::memcpy(frame + header_length, data, length);
    socket->send_buffer.Append(frame, header_length + length);
  } else {
    socket->send_buffer.Append(reinterpret_cast<char*>(header), header_length);
    socket->send_buffer.Append(data, length);
  }
  if ((opcode & 0x0F) == 8) socket->flags |= kCloseAfterSending;
  return socket->send_buffer.size();
}

void HttpWebSocketSetMaxMessageSize(HttpConnection* connection, size_t size) {
  static_cast<http_internal::ConnectionState*>(connection)->max_message_size =
      std::min(size, net::kMaxMessagePayload);
}
