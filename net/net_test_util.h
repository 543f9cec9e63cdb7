// Helpers shared by the transport library's tests, fuzz targets and
// benchmarks: a delegate that records what it hears, an in-memory byte
// stream, a length-prefixed frame reader and a loop runner. Test code only;
// single-threaded.

#ifndef NET_NET_TEST_UTIL_H_
#define NET_NET_TEST_UTIL_H_

#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "net/message_reader.h"
#include "net/transport.h"

namespace net {
namespace test {

// Sends the base library's log to a fresh file while it lives.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/net_test_log_XXXXXX";
    ::close(::mkstemp(name));
    path_ = name;
    base::ResetLogFileForTesting(path_);
  }
  ~LogCapture() {
    base::ResetLogFileForTesting(std::string());
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  int Count(const std::string& needle) const {
    std::string text = Text();
    int count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
      ++count;
    }
    return count;
  }

 private:
  std::string path_;
};

// Runs the loop until `done` holds or `timeout` passes; returns `done()`.
// The default is far beyond what a loaded machine under a sanitizer needs:
// it only costs time when `done` never comes.
inline bool RunUntil(
    boost::asio::io_context& io_context, const std::function<bool()>& done,
    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io_context.restart();
    io_context.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs the loop for `duration`, whatever happens, then runs what is ready
// by then: a thread held up past `duration` still sees everything that
// fell due in it, so that a check for what must not happen keeps its
// meaning on a loaded machine.
inline void RunFor(boost::asio::io_context& io_context,
                   std::chrono::milliseconds duration) {
  io_context.restart();
  io_context.run_for(duration);
  io_context.restart();
  io_context.poll();
}

// Records every call; optional hooks run after the recording.
class RecordingDelegate : public Transport::Delegate {
 public:
  void OnTransportOpened() override {
    ++opened;
    if (on_opened) on_opened();
  }
  void OnTransportClosed(Error error) override {
    ++closed;
    close_error = error;
    if (on_closed) on_closed();
  }
  void OnTransportDataReceived() override {
    ++data_received;
    if (on_data) on_data();
  }
  void OnTransportMessageReceived(const char* data, size_t size) override {
    messages.emplace_back(data, size);
    if (on_message) on_message();
  }
  Error OnTransportAccepted(std::unique_ptr<Transport> transport) override {
    accepted.push_back(std::move(transport));
    return OK;
  }

  int opened = 0;
  int closed = 0;
  Error close_error = 1;  // Not an error code: nothing heard yet.
  int data_received = 0;
  std::vector<std::string> messages;
  std::vector<std::unique_ptr<Transport>> accepted;

  std::function<void()> on_opened;
  std::function<void()> on_closed;
  std::function<void()> on_data;
  std::function<void()> on_message;
};

// An in-memory byte stream: `Feed` makes bytes readable and announces them.
class FakeStreamTransport : public Transport {
 public:
  // Appends bytes and tells the delegate, as a socket read would.
  void Feed(const void* data, size_t size) {
    buffer_.append(static_cast<const char*>(data), size);
    if (delegate_) delegate_->OnTransportDataReceived();
  }
  void Feed(const std::string& bytes) { Feed(bytes.data(), bytes.size()); }
  void Connect() {
    connected_ = true;
    if (delegate_) delegate_->OnTransportOpened();
  }
  void PeerClose(Error error) {
    connected_ = false;
    if (Delegate* delegate = delegate_) {
      delegate_ = nullptr;
      delegate->OnTransportClosed(error);
    }
  }

  Error Open(Delegate& delegate) override {
    delegate_ = &delegate;
    ++open_count;
    if (connect_on_open) connected_ = true;
    return OK;
  }
  void Close() override {
    delegate_ = nullptr;
    connected_ = false;
    ++close_count;
  }
  int Read(char* buffer, size_t size) override {
    size_t n = std::min(size, buffer_.size() - read_pos_);
    std::memcpy(buffer, buffer_.data() + read_pos_, n);
    read_pos_ += n;
    if (read_pos_ == buffer_.size()) {
      buffer_.clear();
      read_pos_ = 0;
    }
    return static_cast<int>(n);
  }
  int Write(const char* data, size_t size) override {
    written.append(data, size);
    return static_cast<int>(size);
  }
  std::string GetName() const override { return "FAKE"; }
  bool IsMessageOriented() const override { return false; }
  bool IsConnected() const override { return connected_; }
  bool IsActive() const override { return true; }

  size_t unread() const { return buffer_.size() - read_pos_; }

  bool connect_on_open = true;
  int open_count = 0;
  int close_count = 0;
  std::string written;

 private:
  Delegate* delegate_ = nullptr;
  bool connected_ = false;
  std::string buffer_;
  size_t read_pos_ = 0;
};

// Frames of a start byte 0x68, a 16-bit little-endian payload length and
// the payload: the shape of many field protocols' frames.
template <size_t N>
class LengthPrefixedReader : public MessageReaderImpl<N> {
 public:
  static constexpr uint8_t kStart = 0x68;
  static constexpr size_t kHeaderSize = 3;

  std::unique_ptr<MessageReader> Clone() override {
    return std::make_unique<LengthPrefixedReader<N>>();
  }

  bool GetMessageSize(const char* data, size_t size,
                      size_t& message_size) override {
    if (size >= 1 && static_cast<uint8_t>(data[0]) != kStart) return false;
    if (size < kHeaderSize) {
      message_size = kHeaderSize;
      return true;
    }
    message_size = kHeaderSize + (static_cast<uint8_t>(data[1]) |
                                  (static_cast<uint8_t>(data[2]) << 8));
    return true;
  }

  static std::string MakeFrame(const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(kStart);
    frame += static_cast<char>(payload.size() & 0xFF);
    frame += static_cast<char>((payload.size() >> 8) & 0xFF);
    return frame + payload;
  }
};

}  // namespace test
}  // namespace net

#endif  // NET_NET_TEST_UTIL_H_
