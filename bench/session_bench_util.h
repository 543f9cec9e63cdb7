// Benchmark helpers of the client sessions: a loopback TCP client that
// counts the whole length-prefixed frames it receives, on the benchmark's
// io_context; attribute and view services that answer nothing; values
// that differ at every step. Header only.

#ifndef BENCH_SESSION_BENCH_UTIL_H_
#define BENCH_SESSION_BENCH_UTIL_H_

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <vector>

#include "base/time/time.h"
#include "core/attribute_service.h"
#include "core/data_value.h"
#include "core/view_service.h"

namespace session_bench {

using tcp = boost::asio::ip::tcp;

// A client socket that counts the whole frames it receives.
class FrameCounter {
 public:
  explicit FrameCounter(boost::asio::io_context& io_context)
      : socket_(io_context) {}

  void Connect(uint16_t port) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ReadMore();
  }
  tcp::socket& socket() { return socket_; }
  int64_t frames() const { return frames_; }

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
      if (header_bytes_ < 4) {
        remaining_ |= static_cast<uint64_t>(static_cast<uint8_t>(chunk_[i]))
                      << (8 * header_bytes_);
        ++header_bytes_;
        ++i;
      } else {
        size_t take = std::min<uint64_t>(remaining_, size - i);
        remaining_ -= take;
        i += take;
      }
      if (header_bytes_ == 4 && remaining_ == 0) {
        ++frames_;
        header_bytes_ = 0;
      }
    }
  }

  tcp::socket socket_;
  char chunk_[65536];
  int header_bytes_ = 0;
  uint64_t remaining_ = 0;
  int64_t frames_ = 0;
};

class NullAttributeService : public scada::AttributeService {
 public:
  void Read(const std::vector<scada::ReadValueId>&,
            scada::ReadCallback) override {}
  void Write(const scada::WriteValue&, const scada::NodeId&,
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

}  // namespace session_bench

#endif  // BENCH_SESSION_BENCH_UTIL_H_
