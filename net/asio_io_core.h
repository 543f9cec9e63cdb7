// The stream core shared by TCP connections and serial ports: a 1 MiB
// receive ring filled by one asynchronous read at a time, and a write queue
// sent by one asynchronous write at a time, started from the io loop after
// the writes of the current turn. Every pending operation holds a
// strong reference to the core, so the transport may drop it at any time;
// once closed (by Close or by the first failure, reported once) the core
// never calls the delegate again.
//
// Internal to the stream transports; io thread only.

#ifndef NET_ASIO_IO_CORE_H_
#define NET_ASIO_IO_CORE_H_

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "net/asio_transport.h"

namespace net {

template <class IoObject>
class AsioTransport::IoCore : public AsioTransport::Core {
 public:
  explicit IoCore(boost::asio::io_context& io_context)
      : io_context_(io_context),
        io_object_(io_context),
        // Not zeroed: pages the ring never reaches cost no memory.
        ring_(new char[kReceiveRingCapacity]) {}

  // Core:
  bool IsOpen() const override { return open_; }
  bool IsClosed() const override { return closed_; }

  void Close() override {
    // Bytes written just before the close leave as they would have had
    // their write started at once: the start hands what fits to the system.
    StartWriting();
    closed_ = true;
    delegate_ = nullptr;
    CloseIo();
  }

  // Works on a closed core too and drains what is left.
  int Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, ring_size_);
    const size_t from_first = std::min(n, kReceiveRingCapacity - ring_start_);
    std::memcpy(buffer, ring_.get() + ring_start_, from_first);
    std::memcpy(buffer + from_first, ring_.get(), n - from_first);
    ring_start_ = (ring_start_ + n) % kReceiveRingCapacity;
    ring_size_ -= n;
    // A read paused on a full ring resumes.
    StartReading();
    return static_cast<int>(n);
  }

  int Write(const char* data, size_t size) override {
    // After a failure the bytes go nowhere, and the caller, who hears of
    // the failure through the delegate, is not told twice.
    if (closed_) return static_cast<int>(std::min<size_t>(size, INT_MAX));
    if (size > kMaxWriteQueueSize - pending_.size() - in_flight_.size()) {
      FailLater(ERR_INSUFFICIENT_RESOURCES);
      return ERR_INSUFFICIENT_RESOURCES;
    }
    pending_.insert(pending_.end(), data, data + size);
    ScheduleWriting();
    return static_cast<int>(size);
  }

  size_t BytesToRead() const override { return ring_size_; }

  size_t pending_write_size() const {
    return pending_.size() + in_flight_.size();
  }

 protected:
  // Stops the I/O object's pending operations and closes it.
  virtual void CloseIo() = 0;

  template <class T>
  std::shared_ptr<T> self() {
    return std::static_pointer_cast<T>(shared_from_this());
  }

  // The connection is up: tell the delegate, then move data both ways.
  void OnConnected() {
    open_ = true;
    if (delegate_) delegate_->OnTransportOpened();
    // The delegate may have closed the transport; both check for it.
    StartWriting();
    StartReading();
  }

  void StartReading() {
    if (closed_ || reading_ || !open_ || !delegate_) return;
    size_t free_space = kReceiveRingCapacity - ring_size_;
    if (free_space == 0) return;
    read_buffer_.resize(std::min(free_space, kMaxIoChunk));
    reading_ = true;
    boost::asio::async_read(
        io_object_, boost::asio::buffer(read_buffer_),
        boost::asio::transfer_at_least(1),
        [core = self<IoCore>()](const boost::system::error_code& error,
                                size_t count) { core->OnRead(error, count); });
  }

  void StartWriting() {
    if (closed_ || writing_ || !open_ || pending_.empty()) return;
    writing_ = true;
    // Bytes written from now on collect in the other buffer.
    std::swap(pending_, in_flight_);
    boost::asio::async_write(
        io_object_, boost::asio::buffer(in_flight_),
        boost::asio::transfer_all(),
        [core = self<IoCore>()](const boost::system::error_code& error,
                                size_t count) { core->OnWritten(error); });
  }

  // Starts the write from the io loop, so that what the caller writes in
  // the same turn (many notifications of one update) leaves in one go.
  void ScheduleWriting() {
    if (writing_ || write_posted_ || !open_) return;
    write_posted_ = true;
    boost::asio::post(io_context_, [core = self<IoCore>()] {
      core->write_posted_ = false;
      core->StartWriting();
    });
  }

  // Closes the core and reports `error` at once.
  void Fail(Error error) {
    closed_ = true;
    Transport::Delegate* delegate = std::exchange(delegate_, nullptr);
    CloseIo();
    ReleasePending();
    if (delegate) delegate->OnTransportClosed(error);
  }

  // Closes the core now and reports `error` from the io loop, outside the
  // caller's stack; a Close before then silences it.
  void FailLater(Error error) {
    closed_ = true;
    CloseIo();
    ReleasePending();
    boost::asio::post(io_context_, [core = self<IoCore>(), error] {
      if (Transport::Delegate* delegate =
              std::exchange(core->delegate_, nullptr)) {
        delegate->OnTransportClosed(error);
      }
    });
  }

  boost::asio::io_context& io_context_;
  Transport::Delegate* delegate_ = nullptr;
  IoObject io_object_;
  bool closed_ = false;
  bool open_ = false;

 private:
  void OnRead(const boost::system::error_code& error, size_t count) {
    if (closed_) return;
    reading_ = false;
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
      Fail(SystemErrorToError(error));
      return;
    }
    if (count == 0) {
      Fail(OK);
      return;
    }
    // The read never asks for more than the ring's free space.
    const size_t end = (ring_start_ + ring_size_) % kReceiveRingCapacity;
    const size_t to_end = std::min(count, kReceiveRingCapacity - end);
    std::memcpy(ring_.get() + end, read_buffer_.data(), to_end);
    std::memcpy(ring_.get(), read_buffer_.data() + to_end, count - to_end);
    ring_size_ += count;
    if (delegate_) delegate_->OnTransportDataReceived();
    StartReading();
  }

  void OnWritten(const boost::system::error_code& error) {
    if (closed_) {
      // The bytes of a closed connection go nowhere: give their memory
      // back now rather than when the transport lets go of the core.
      std::vector<char>().swap(in_flight_);
      return;
    }
    writing_ = false;
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
      Fail(SystemErrorToError(error));
      return;
    }
    in_flight_.clear();
    StartWriting();
  }

  // After a failure the queued bytes will never be sent; up to the whole
  // write cap may be held there. The in-flight buffer belongs to the write
  // still pending and goes when it completes.
  void ReleasePending() { std::vector<char>().swap(pending_); }

  // The received bytes not read yet: `ring_size_` bytes from `ring_start_`,
  // wrapping round at the ring's end. Copied in and out in blocks.
  std::unique_ptr<char[]> ring_;
  size_t ring_start_ = 0;
  size_t ring_size_ = 0;
  std::vector<char> read_buffer_;
  bool reading_ = false;
  std::vector<char> pending_;
  bool writing_ = false;
  bool write_posted_ = false;
  std::vector<char> in_flight_;
};

}  // namespace net

#endif  // NET_ASIO_IO_CORE_H_
