// Benchmark helpers of the client sessions: a loopback TCP or WebSocket
// client that counts the whole frames it receives, on the benchmark's
// io_context; attribute and view services that answer nothing; values
// that differ at every step. Header only.

#ifndef BENCH_SESSION_BENCH_UTIL_H_
#define BENCH_SESSION_BENCH_UTIL_H_

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/time/time.h"
#include "core/attribute_service.h"
#include "core/address_space/variable_handle.h"
#include "core/data_value.h"
#include "core/monitored_item_service.h"
#include "core/view_service.h"
#include "net/asio_tcp_transport.h"
#include "net/transport_factory.h"

namespace session_bench {

using tcp = boost::asio::ip::tcp;

// A client socket that counts the whole frames it receives, by TCP length
// prefixes or, once its handshake is answered, as WebSocket frames from the
// server (unmasked), and keeps the time the last one arrived.
class FrameCounter {
 public:
  explicit FrameCounter(boost::asio::io_context& io_context,
                        bool websocket = false)
      : socket_(io_context), websocket_(websocket) {}

  // Connects, from the loopback address `source` when given; a WebSocket
  // client sends its handshake, which the server answers on the io_context
  // like any other bytes.
  void Connect(uint16_t port, const char* source = nullptr) {
    if (source) {
      socket_.open(tcp::v4());
      socket_.bind({boost::asio::ip::make_address(source), 0});
    }
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    if (websocket_) {
      static constexpr char kUpgrade[] =
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Key: "
          "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      boost::asio::write(socket_,
                         boost::asio::buffer(kUpgrade, sizeof(kUpgrade) - 1));
    }
    ReadMore();
  }
  tcp::socket& socket() { return socket_; }
  int64_t frames() const { return frames_; }
  // Whether the WebSocket handshake was answered; always for TCP.
  bool upgraded() const { return !websocket_ || head_end_ == 4; }
  std::chrono::steady_clock::time_point last_frame_time() const {
    return last_frame_time_;
  }

 private:
  void ReadMore() {
    socket_.async_read_some(
        boost::asio::buffer(chunk_),
        [this](const boost::system::error_code& error, size_t size) {
          if (error) return;
          Count(size);
          ReadMore();
        });
  }

  void Count(size_t size) {
    for (size_t i = 0; i < size;) {
      if (!upgraded()) {
        // The reply head ends with an empty line.
        static constexpr char kEnd[] = "\r\n\r\n";
        head_end_ = chunk_[i] == kEnd[head_end_] ? head_end_ + 1
                    : chunk_[i] == '\r'         ? 1
                                                : 0;
        ++i;
      } else if (header_bytes_ < header_size_) {
        header_[header_bytes_++] = static_cast<uint8_t>(chunk_[i++]);
        if (header_bytes_ == header_size_) StartPayload();
      } else {
        size_t take = std::min<uint64_t>(remaining_, size - i);
        remaining_ -= take;
        i += take;
      }
      if (upgraded() && header_bytes_ == header_size_ && remaining_ == 0) {
        ++frames_;
        last_frame_time_ = std::chrono::steady_clock::now();
        header_bytes_ = 0;
        header_size_ = websocket_ ? 2 : 4;
      }
    }
  }

  // The header so far is whole: the payload's length, or more header.
  void StartPayload() {
    remaining_ = 0;
    if (!websocket_) {
      for (int b = 0; b < 4; ++b)
        remaining_ |= uint64_t{header_[b]} << (8 * b);
      return;
    }
    const uint8_t length = header_[1] & 0x7F;
    if (header_size_ == 2 && length >= 126) {
      header_size_ = length == 126 ? 4 : 10;
      return;
    }
    if (header_size_ == 2) {
      remaining_ = length;
      return;
    }
    for (int b = 2; b < header_size_; ++b)
      remaining_ = (remaining_ << 8) | header_[b];
  }

  tcp::socket socket_;
  const bool websocket_;
  char chunk_[65536];
  int head_end_ = 0;
  uint8_t header_[10] = {};
  int header_bytes_ = 0;
  int header_size_ = websocket_ ? 2 : 4;
  uint64_t remaining_ = 0;
  int64_t frames_ = 0;
  std::chrono::steady_clock::time_point last_frame_time_;
};

class NullAttributeService : public scada::AttributeService {
 public:
  void Read(const std::vector<scada::ReadValueId>&,
            scada::ReadCallback) override {}
  void Write(const scada::WriteValue&, const scada::Caller&,
             scada::StatusCallback) override {}
};

class NullViewService : public scada::ViewService {
 public:
  void Browse(const std::vector<scada::BrowseDescription>&,
              scada::BrowseCallback) override {}
  void TranslateBrowsePath(const scada::NodeId&, const scada::RelativePath&,
                           scada::TranslateBrowsePathCallback) override {}
  void Subscribe(scada::ViewEvents&) override {}
  void Unsubscribe(scada::ViewEvents&) override {}
};

// A value of its own for every `i`: source and server time step with it.
inline scada::DataValue BenchValue(int64_t i) {
  const base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(13350000000000000 + i));
  return scada::DataValue(scada::Variant(i * 0.5), 0, time, time);
}

// One variable handle per numeric id 1..count, each item made on its handle.
class HandlesItemService : public scada::MonitoredItemService {
 public:
  explicit HandlesItemService(int count) {
    for (int i = 0; i < count; ++i)
      handles.push_back(scada::VariableHandleImpl::Create());
  }
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters&) override {
    const auto index = value_id.node_id.GetNumericId() - 1;
    if (index >= handles.size()) return nullptr;
    return scada::CreateMonitoredItem(handles[index]);
  }
  std::vector<std::shared_ptr<scada::VariableHandleImpl>> handles;
};

// The operator listener's transport on a free loopback port.
class LoopbackFactory : public net::TransportFactory {
 public:
  explicit LoopbackFactory(boost::asio::io_context& io_context)
      : io_context_(io_context) {}
  std::unique_ptr<net::Transport> CreateTransport(const net::TransportString&,
                                                  net::Logger*) override {
    auto listener = std::make_unique<net::AsioTcpTransport>(
        io_context_, "127.0.0.1", "0", false);
    tcp_listener = listener.get();
    return listener;
  }
  net::AsioTcpTransport* tcp_listener = nullptr;

 private:
  boost::asio::io_context& io_context_;
};

}  // namespace session_bench

#endif  // BENCH_SESSION_BENCH_UTIL_H_
