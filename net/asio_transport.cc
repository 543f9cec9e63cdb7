/*
 * Forwards transport calls to the current core, held by shared_ptr, and has a fixed answer when
 * there is none: ERR_FAILED for reads and writes, zero for sizes and counts, false for
 * IsConnected. AdoptCore installs a core; Close and the destructor close and release it.
 */
#include "net/asio_transport.h"

#include <algorithm>
#include <utility>

namespace net {

AsioTransport::AsioTransport(boost::asio::io_context& io_context)
    : io_context_(io_context) {}

AsioTransport::~AsioTransport() { DropCore(); }

void AsioTransport::DropCore() {
  // Empties core_ before closing, so a call back into this transport finds no core.
  if (std::shared_ptr<Core> core = std::move(core_)) core->Close();
}

void AsioTransport::Close() { DropCore(); }

int AsioTransport::Read(char* buffer, size_t size) {
  return core_ ? core_->Read(buffer, size) : ERR_FAILED;
}

int AsioTransport::Write(const char* data, size_t size) {
  return core_ ? core_->Write(data, size) : ERR_FAILED;
}

bool AsioTransport::IsConnected() const { return core_ && core_->IsOpen(); }

size_t AsioTransport::BytesToRead() const {
  return core_ ? core_->BytesToRead() : 0;
}

size_t AsioTransport::GetWriteQueueSize() const {
  return core_ ? core_->WriteQueueSize() : 0;
}

uint64_t AsioTransport::GetSentByteCount() const {
  return core_ ? core_->SentByteCount() : 0;
}

void AsioTransport::SetMaxWriteQueueSize(size_t bytes) {
  max_write_queue_size_ = std::min(bytes, kMaxWriteQueueSize);
  if (core_) core_->set_max_write_queue_size(max_write_queue_size_);
}

void AsioTransport::AdoptCore(std::shared_ptr<Core> core) {
  // Carries a limit set before Open over to the new core.
  core->set_max_write_queue_size(max_write_queue_size_);
  core_ = std::move(core);
}

}  // namespace net
