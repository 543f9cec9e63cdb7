/*
 * Frames each outgoing payload into a single inner write, and rebuilds incoming messages in one
 * buffer that a pull loop fills. A data notification from the inner transport starts the loop: it
 * asks for the four prefix bytes, then for the payload, and hands the finished frame to the
 * delegate. Open sets the delegate pointer, which doubles as the open flag: Close and an oversized
 * prefix clear it, and from then on inner callbacks go nowhere.
 */
#include "server/sessions/protocol_message_transport.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

// Needs at least four bytes in the buffer. Going through uint8_t keeps a byte such as 0x80 from
// being sign-extended into the higher ones. Bytes 05 01 00 00 give 5 + 256 = 261.
uint32_t ReadPrefix(const std::string& buffer) {
  return static_cast<uint32_t>(static_cast<uint8_t>(buffer[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(buffer[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(buffer[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(buffer[3])) << 24;
}

}  // namespace

ProtocolMessageTransport::ProtocolMessageTransport(
    std::unique_ptr<net::Transport> transport)
    : transport_(std::move(transport)) {}

ProtocolMessageTransport::~ProtocolMessageTransport() { alive_.reset(); }

net::Error ProtocolMessageTransport::Open(net::Transport::Delegate& delegate) {
  // Set before the inner Open, so that a callback made during it already finds the delegate.
  delegate_ = &delegate;
  return transport_->Open(*this);
}

void ProtocolMessageTransport::Close() {
  // Cleared before the inner Close, so that a close report raised inside it is not forwarded. It
  // also ends the receive loop when a delegate callback calls Close.
  delegate_ = nullptr;
  transport_->Close();
}

int ProtocolMessageTransport::Read(char* buffer, size_t size) {
  return net::ERR_ABORTED;
}

int ProtocolMessageTransport::Write(const char* data, size_t size) {
  // Checked against the fixed maximum: SetMaxMessageSize limits incoming frames only.
  if (size > net::kMaxMessagePayload) return net::ERR_FAILED;
  std::string& frame = write_buffer_;
  frame.resize(kPrefixSize + size);
  frame[0] = static_cast<char>(size & 0xFF);
  frame[1] = static_cast<char>((size >> 8) & 0xFF);
  frame[2] = static_cast<char>((size >> 16) & 0xFF);
  frame[3] = static_cast<char>((size >> 24) & 0xFF);
  if (size != 0) std::copy(data, data + size, frame.begin() + kPrefixSize);
  int written = transport_->Write(frame.data(), frame.size());
  // Taken before the buffer is released below, which would make the size zero and the comparison
  // after it fail.
  const size_t frame_size = frame.size();
  // Kept for the next frame unless it is large.
  if (frame.capacity() > kKeptWriteBufferSize) {
    frame.clear();
    frame.shrink_to_fit();
  }
  if (written < 0 || static_cast<size_t>(written) != frame_size)
    return net::ERR_FAILED;
  // The prefix is left out of the count, so an empty payload returns 0 as a success.
  return static_cast<int>(size);
}

std::string ProtocolMessageTransport::GetName() const {
  return transport_->GetName();
}

bool ProtocolMessageTransport::IsConnected() const {
  return transport_->IsConnected();
}

bool ProtocolMessageTransport::IsActive() const {
  return transport_->IsActive();
}

void ProtocolMessageTransport::SetMaxMessageSize(size_t size) {
  // The receive loop compares on each pass, so a lowered limit also applies to a frame already
  // under way.
  max_message_size_ = std::min(size, net::kMaxMessagePayload);
}

void ProtocolMessageTransport::SetMaxWriteQueueSize(size_t bytes) {
  transport_->SetMaxWriteQueueSize(bytes);
}

size_t ProtocolMessageTransport::GetWriteQueueSize() const {
  return transport_->GetWriteQueueSize();
}

uint64_t ProtocolMessageTransport::GetSentByteCount() const {
  return transport_->GetSentByteCount();
}

size_t ProtocolMessageTransport::GetReadBufferSize() const {
  return buffer_.size();
}

void ProtocolMessageTransport::SetAuthenticated(bool authenticated) {
  transport_->SetAuthenticated(authenticated);
}

std::string ProtocolMessageTransport::GetRemoteAddress() const {
  return transport_->GetRemoteAddress();
}

void ProtocolMessageTransport::OnTransportOpened() {
  if (delegate_) delegate_->OnTransportOpened();
}

void ProtocolMessageTransport::OnTransportClosed(net::Error error) {
  if (delegate_) delegate_->OnTransportClosed(error);
}

void ProtocolMessageTransport::OnTransportOutputSent() {
  if (delegate_) delegate_->OnTransportOutputSent();
}

// The order matters: the delegate is cleared before the inner Close so that it hears one close
// only, and it is called last because it may destroy this object.
void ProtocolMessageTransport::FailOversized() {
  net::Transport::Delegate* delegate = delegate_;
  delegate_ = nullptr;
  buffer_.clear();
  buffer_.shrink_to_fit();
  transport_->Close();
  delegate->OnTransportClosed(net::ERR_MSG_TOO_BIG);
}

void ProtocolMessageTransport::OnTransportDataReceived() {
  if (!delegate_) return;

  std::weak_ptr<bool> alive = alive_;
  // The weak reference is tested first, since delegate_ may not be read once the object is gone.
  while (!alive.expired() && delegate_) {
    const size_t size = buffer_.size();
    // Counted in 64 bits: a prefix near 2^32 must not wrap the sum.
    uint64_t needed = kPrefixSize;
    if (size >= kPrefixSize) {
      const uint64_t payload = ReadPrefix(buffer_);
      if (payload > max_message_size_) {
        FailOversized();
        return;
      }
      needed += payload;
    }

    if (size == needed) {
      // Moved to a local, so that the bytes stay valid if the callback destroys this object. An
      // empty payload gets here right after its prefix.
      std::string frame = std::move(buffer_);
      buffer_.clear();
      delegate_->OnTransportMessageReceived(frame.data() + kPrefixSize,
                                            frame.size() - kPrefixSize);
      continue;
    }

    // Never zero here, so a read of nothing ends the loop below. For a payload of 100,000 bytes
    // the first chunk is 65,536; if it comes in full, the next pass asks for the other 34,464.
    const size_t missing = static_cast<size_t>(needed - size);
    const size_t chunk = std::min(missing, kMaxReadChunk);
    buffer_.resize(size + chunk);
    int result = transport_->Read(buffer_.data() + size, chunk);
    if (result < 0) {
      // Drops the unfilled tail, so that GetReadBufferSize counts received bytes only.
      buffer_.resize(size);
      delegate_->OnTransportClosed(static_cast<net::Error>(result));
      return;
    }
    buffer_.resize(size + static_cast<size_t>(result));
    // The frame is not whole yet (a whole one is delivered above): the
    // owner counts what it holds.
    if (result > 0 && static_cast<size_t>(result) < missing) {
      delegate_->OnTransportInputHeld();
      if (alive.expired()) return;
    }
    // Nothing more waits for now: the next notification goes on.
    if (static_cast<size_t>(result) < chunk) return;
  }
}
