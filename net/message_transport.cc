#include "net/message_transport.h"

#include <cstring>
#include <utility>

#include "base/logging.h"

namespace net {

MessageTransport::MessageTransport(std::unique_ptr<Transport> child,
                                   std::unique_ptr<MessageReader> reader)
    : child_(std::move(child)),
      reader_(std::move(reader)),
      message_buffer_(reader_->capacity, 0) {}

MessageTransport::~MessageTransport() { Close(); }

Error MessageTransport::Open(Transport::Delegate& delegate) {
  if (!child_) return ERR_INVALID_HANDLE;
  delegate_ = &delegate;
  alive_ = std::make_shared<bool>(true);
  reader_->Reset();
  // The child may report to us, and so to the delegate, before it returns;
  // the delegate may destroy this transport meanwhile.
  return child_->Open(*this);
}

void MessageTransport::Close() {
  // A connecting child is closed too: the delegate was told it would hear
  // nothing more, and may be gone by the time the child connects.
  delegate_ = nullptr;
  alive_.reset();
  if (child_) child_->Close();
  reader_->Reset();
}

int MessageTransport::Read(char* buffer, size_t size) { return ERR_UNEXPECTED; }

int MessageTransport::Write(const char* data, size_t size) {
  return child_ ? child_->Write(data, size) : ERR_INVALID_HANDLE;
}

std::string MessageTransport::GetName() const {
  return "MSG:" + (child_ ? child_->GetName() : std::string());
}

bool MessageTransport::IsConnected() const {
  return child_ && child_->IsConnected();
}

bool MessageTransport::IsActive() const { return child_ && child_->IsActive(); }

void MessageTransport::OnTransportOpened() {
  if (delegate_) delegate_->OnTransportOpened();
}

void MessageTransport::OnTransportClosed(Error error) {
  alive_.reset();
  if (Transport::Delegate* delegate = std::exchange(delegate_, nullptr))
    delegate->OnTransportClosed(error);
}

void MessageTransport::OnTransportDataReceived() {
  std::weak_ptr<bool> alive = alive_;
  // Delivers every whole message the child holds; stops as soon as the
  // delegate closed or destroyed this transport.
  while (!alive.expired()) {
    bool too_long = false;
    int size =
        ReadMessage(message_buffer_.data(), message_buffer_.size(), too_long);
    if (too_long) {
      // The peer announced a frame this protocol cannot hold: the stream
      // cannot be trusted any more, so the connection ends.
      LOG(WARNING) << GetName() << ": frame longer than " << reader_->capacity
                   << " bytes, closing";
      alive_.reset();
      reader_->Reset();
      Transport::Delegate* delegate = std::exchange(delegate_, nullptr);
      child_->Close();
      if (delegate) delegate->OnTransportClosed(ERR_FAILED);
      return;
    }
    if (size <= 0) return;
    if (delegate_)
      delegate_->OnTransportMessageReceived(message_buffer_.data(), size);
  }
}

void MessageTransport::OnTransportMessageReceived(const char* data,
                                                  size_t size) {}

Error MessageTransport::OnTransportAccepted(
    std::unique_ptr<Transport> transport) {
  if (!delegate_) return ERR_ACCESS_DENIED;
  return delegate_->OnTransportAccepted(std::move(transport));
}

int MessageTransport::ReadMessage(char* dst, size_t dst_size, bool& too_long) {
  if (!child_) return ERR_INVALID_HANDLE;
  MessageReader& reader = *reader_;
  for (;;) {
    size_t expected = 0;
    bool valid = reader.GetMessageSize(reader.buffer, reader.size, expected);
    // A size below what is held, or an empty message, breaks the reader's
    // contract: taken as a rejected prefix, so the loop always advances.
    if (valid && (expected < reader.size || expected == 0)) valid = false;

    if (!valid) {
      if (!reader.resync || reader.size == 0) {
        reader.Reset();
        return ERR_FAILED;
      }
      // Judge the bytes again from the next one.
      std::memmove(reader.buffer, reader.buffer + 1, reader.size - 1);
      --reader.size;
      continue;
    }

    if (expected == reader.size) {
      reader.complete = true;
      break;
    }
    if (expected > reader.capacity) {
      too_long = true;
      return ERR_FAILED;
    }
    int count =
        child_->Read(reader.buffer + reader.size, expected - reader.size);
    // 0: the rest has not arrived; the bytes held wait for the next call.
    if (count <= 0) return count;
    reader.size += static_cast<size_t>(count);
  }

  size_t size = std::min(reader.size, dst_size);
  std::memcpy(dst, reader.buffer, size);
  reader.Reset();
  return static_cast<int>(size);
}

}  // namespace net
