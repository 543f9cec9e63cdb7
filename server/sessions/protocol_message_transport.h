// Turns a byte-stream transport (an accepted TCP connection) into a
// message-oriented one for the operator protocol: every message travels
// behind a 4-byte little-endian payload length, and the incoming stream is
// cut back into whole messages, handed to the delegate one by one. The
// framing knows nothing of the payload.
//
// A payload announced above the limit in force (net::kMaxMessagePayload
// until SetMaxMessageSize says otherwise) closes the connection as soon as
// its prefix is read (the delegate hears ERR_MSG_TOO_BIG once), before
// anything is allocated for it; the receive buffer grows only as payload
// bytes arrive, and the delegate hears OnTransportInputHeld as it does.
//
// Owns the inner transport. io thread only. The delegate may destroy this
// transport inside any of its callbacks.

#ifndef SERVER_SESSIONS_PROTOCOL_MESSAGE_TRANSPORT_H_
#define SERVER_SESSIONS_PROTOCOL_MESSAGE_TRANSPORT_H_

#include <cstddef>
#include <memory>
#include <string>

#include "net/base/message_limits.h"
#include "net/transport.h"

class ProtocolMessageTransport : public net::Transport,
                                 private net::Transport::Delegate {
 public:
  static constexpr size_t kPrefixSize = 4;
  // The most payload bytes fetched by one Read of the inner transport, so
  // that a large announced frame costs memory only as it really arrives.
  static constexpr size_t kMaxReadChunk = 64 * 1024;

  explicit ProtocolMessageTransport(std::unique_ptr<net::Transport> transport);
  ~ProtocolMessageTransport() override;

  ProtocolMessageTransport(const ProtocolMessageTransport&) = delete;
  ProtocolMessageTransport& operator=(const ProtocolMessageTransport&) = delete;

  // net::Transport:
  net::Error Open(net::Transport::Delegate& delegate) override;
  void Close() override;
  // Messages arrive through the delegate only: ERR_ABORTED.
  int Read(char* buffer, size_t size) override;
  // Writes one frame in one call of the inner transport: the payload size,
  // or ERR_FAILED when the inner transport took less than the whole frame
  // or the payload is above the limit.
  int Write(const char* data, size_t size) override;
  std::string GetName() const override;
  bool IsMessageOriented() const override { return true; }
  bool IsConnected() const override;
  bool IsActive() const override;
  void SetMaxMessageSize(size_t size) override;
  // The inner transport's limit; it counts the length prefixes too.
  void SetMaxWriteQueueSize(size_t bytes) override;
  size_t GetWriteQueueSize() const override;
  // The inner transport's count: the length prefixes too.
  uint64_t GetSentByteCount() const override;
  // The current frame's prefix and payload received so far.
  size_t GetReadBufferSize() const override;
  void SetAuthenticated(bool authenticated) override;
  std::string GetRemoteAddress() const override;

 private:
  // net::Transport::Delegate (of the inner transport):
  void OnTransportOpened() override;
  void OnTransportClosed(net::Error error) override;
  void OnTransportDataReceived() override;
  void OnTransportOutputSent() override;

  // Reports an oversized frame once and stops reading.
  void FailOversized();

  // Destroyed last: callbacks may still run during the inner transport's
  // teardown only without a delegate.
  std::unique_ptr<net::Transport> transport_;
  net::Transport::Delegate* delegate_ = nullptr;
  size_t max_message_size_ = net::kMaxMessagePayload;
  // The prefix and the part of the current frame's payload received so far;
  // never a byte of the next frame.
  std::string buffer_;
  // The outgoing frame, reused while frames are small.
  static constexpr size_t kKeptWriteBufferSize = 64 * 1024;
  std::string write_buffer_;
  // Released first on destruction; the receive loop holds a weak reference
  // to learn that a delegate callback destroyed this object.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

#endif  // SERVER_SESSIONS_PROTOCOL_MESSAGE_TRANSPORT_H_
