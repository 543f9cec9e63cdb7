// The stream core shared by TCP connections and serial ports: a receive
// ring of up to 1 MiB filled by one asynchronous read at a time, and a write queue
// sent by one asynchronous write at a time, started from the io loop after
// the writes of the current turn. Every pending operation holds a
// strong reference to the core, so the transport may drop it at any time;
// once closed (by Close or by the first failure, reported once) the core
// never calls the delegate again.
//
// The ring is allocated when the first bytes arrive and grows with what is
// held, so that an idle connection costs next to nothing; bytes move in and
// out of it in blocks. Sockets wait for
// readability and then read what is there through one buffer of the io
// thread; serial ports read into a buffer of their own.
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
#include <cstdint>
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
      : io_context_(io_context), io_object_(io_context) {}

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
    const size_t from_first = std::min(n, ring_capacity_ - ring_start_);
    if (n > 0) {
      std::memcpy(buffer, ring_.get() + ring_start_, from_first);
      std::memcpy(buffer + from_first, ring_.get(), n - from_first);
      ring_start_ = (ring_start_ + n) % ring_capacity_;
      ring_size_ -= n;
    }
    // A burst's memory goes back once it has been taken.
    if (ring_size_ == 0 && ring_capacity_ > kKeptRingCapacity) {
      ring_.reset();
      ring_capacity_ = 0;
      ring_start_ = 0;
    }
    // A read paused on a full ring resumes.
    StartReading();
    return static_cast<int>(n);
  }

  int Write(const char* data, size_t size) override {
    // After a failure the bytes go nowhere, and the caller, who hears of
    // the failure through the delegate, is not told twice.
    if (closed_) return static_cast<int>(std::min<size_t>(size, INT_MAX));
    const size_t held = pending_.size() + in_flight_.size();
    if (held > max_write_queue_size_ || size > max_write_queue_size_ - held) {
      FailLater(ERR_INSUFFICIENT_RESOURCES);
      return ERR_INSUFFICIENT_RESOURCES;
    }
    pending_.insert(pending_.end(), data, data + size);
    ScheduleWriting();
    return static_cast<int>(size);
  }

  size_t BytesToRead() const override { return ring_size_; }

  size_t WriteQueueSize() const override {
    return pending_.size() + in_flight_.size();
  }

  uint64_t SentByteCount() const override { return sent_ + in_flight_sent_; }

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
    if (FreeSpace() == 0) return;
    reading_ = true;
    if constexpr (kWaitsForReadable) {
      io_object_.async_wait(
          IoObject::wait_read,
          [core = self<IoCore>()](const boost::system::error_code& error) {
            core->OnReadable(error);
          });
    } else {
      read_buffer_.resize(std::min(FreeSpace(), kMaxIoChunk));
      boost::asio::async_read(
          io_object_, boost::asio::buffer(read_buffer_),
          boost::asio::transfer_at_least(1),
          [core = self<IoCore>()](const boost::system::error_code& error,
                                  size_t count) {
            core->OnRead(error, core->read_buffer_.data(), count);
          });
    }
  }

  void StartWriting() {
    if (closed_ || writing_ || !open_ || pending_.empty()) return;
    writing_ = true;
    // Bytes written from now on collect in the other buffer.
    std::swap(pending_, in_flight_);
    in_flight_sent_ = 0;
    // The write goes out in pieces; each piece's progress is noted, so that
    // a peer reading a large write slowly is seen to read.
    boost::asio::async_write(
        io_object_, boost::asio::buffer(in_flight_),
        [core = self<IoCore>()](const boost::system::error_code& error,
                                size_t transferred) -> size_t {
          core->in_flight_sent_ = transferred;
          return error ? 0 : kMaxIoChunk;
        },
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
  // Sockets can wait for readability; serial ports cannot.
  static constexpr bool kWaitsForReadable = requires(IoObject & object) {
    object.async_wait(IoObject::wait_read, [](boost::system::error_code) {});
  };
  // Ring capacity kept across reads; a larger one goes once emptied.
  static constexpr size_t kKeptRingCapacity = 64 * 1024;
  // The first allocation of the ring, and the least it grows by.
  static constexpr size_t kMinRingCapacity = 1024;

  size_t FreeSpace() const { return kReceiveRingCapacity - ring_size_; }

  // Makes room in the ring for `count` more bytes (within the free space).
  void ReserveRing(size_t count) {
    const size_t needed = ring_size_ + count;
    if (needed <= ring_capacity_) return;
    const size_t capacity = std::min(
        kReceiveRingCapacity,
        std::max({needed, ring_capacity_ * 2, kMinRingCapacity}));
    // Not zeroed: only what is copied in is touched.
    std::unique_ptr<char[]> grown(new char[capacity]);
    const size_t from_first =
        std::min(ring_size_, ring_capacity_ - ring_start_);
    if (ring_size_ > 0) {
      std::memcpy(grown.get(), ring_.get() + ring_start_, from_first);
      std::memcpy(grown.get() + from_first, ring_.get(),
                  ring_size_ - from_first);
    }
    ring_ = std::move(grown);
    ring_capacity_ = capacity;
    ring_start_ = 0;
  }

  void OnReadable(const boost::system::error_code& error) {
    if (closed_ || error) {
      OnRead(error, nullptr, 0);
      return;
    }
    // One buffer for every socket of the thread: the bytes go on into the
    // ring at once.
    static thread_local char buffer[kMaxIoChunk];
    boost::system::error_code read_error;
    if (!io_object_.non_blocking()) io_object_.non_blocking(true, read_error);
    const size_t count = io_object_.read_some(
        boost::asio::buffer(buffer, std::min(FreeSpace(), kMaxIoChunk)),
        read_error);
    if (read_error == boost::asio::error::would_block ||
        read_error == boost::asio::error::try_again) {
      reading_ = false;
      StartReading();
      return;
    }
    OnRead(read_error, buffer, count);
  }

  void OnRead(const boost::system::error_code& error, const char* data,
              size_t count) {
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
    ReserveRing(count);
    const size_t end = (ring_start_ + ring_size_) % ring_capacity_;
    const size_t to_end = std::min(count, ring_capacity_ - end);
    std::memcpy(ring_.get() + end, data, to_end);
    std::memcpy(ring_.get(), data + to_end, count - to_end);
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
    sent_ += in_flight_.size();
    in_flight_sent_ = 0;
    in_flight_.clear();
    StartWriting();
    // The delegate may close the transport inside the call.
    if (delegate_) delegate_->OnTransportOutputSent();
  }

  // After a failure the queued bytes will never be sent; up to the whole
  // write cap may be held there. The in-flight buffer belongs to the write
  // still pending and goes when it completes.
  void ReleasePending() { std::vector<char>().swap(pending_); }

  // The received bytes not read yet: `ring_size_` bytes from `ring_start_`,
  // wrapping at `ring_capacity_`; no buffer while nothing was held.
  std::unique_ptr<char[]> ring_;
  size_t ring_capacity_ = 0;
  size_t ring_start_ = 0;
  size_t ring_size_ = 0;
  std::vector<char> read_buffer_;
  bool reading_ = false;
  std::vector<char> pending_;
  bool writing_ = false;
  bool write_posted_ = false;
  std::vector<char> in_flight_;
  // Bytes of the writes completed, and of the one in flight so far.
  uint64_t sent_ = 0;
  size_t in_flight_sent_ = 0;
};

}  // namespace net

#endif  // NET_ASIO_IO_CORE_H_
