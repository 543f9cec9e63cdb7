// Test-only: an IEC 60870-5-104 peer built from our own engine, for
// end-to-end tests of the real executable. Header only; test thread only.

#ifndef TESTS_IEC104_PEER_H_
#define TESTS_IEC104_PEER_H_

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/time/tick_clock.h"
#include "common/testing/pcap_writer.h"
#include "server/device/iec60870/iec.h"
#include "server/device/iec60870/iec104.h"
#include "server/device/iec60870/iec_test_util.h"

namespace iec60870 {

// One 104 peer on a loopback socket, driven by the test thread: it listens
// (a station the server connects to) or connects (a station or master that
// reaches a listening link). Every octet both ways is kept for a capture.
class Peer104 : public Iec::Delegate {
 public:
  enum class Side { kListen, kConnect };

  Peer104(Side side, bool controlling, int port)
      : side_(side), port_(port), acceptor_(io_), socket_(io_) {
    engine_ = std::make_unique<Iec104>(this, base::DefaultTickClock());
    engine_->SetRole(controlling);
    if (side_ == Side::kListen) {
      const boost::asio::ip::tcp::endpoint endpoint(
          boost::asio::ip::make_address("127.0.0.1"),
          static_cast<unsigned short>(port));
      acceptor_.open(endpoint.protocol());
      acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
      acceptor_.bind(endpoint);
      acceptor_.listen();
      port_ = acceptor_.local_endpoint().port();
      Accept();
    }
  }
  ~Peer104() override { engine_.reset(); }

  struct Asdu {
    int type;
    int cause;
    int common_address;
    InfoObject object;
    bool select = false;
    int group = -1;
  };

  int port() const { return port_; }
  bool connected() const { return connected_; }
  Iec104& engine() { return *engine_; }

  // Runs the socket and the engine for a moment.
  void Step() {
    if (side_ == Side::kConnect && !connected_ && !connecting_ &&
        std::chrono::steady_clock::now() >= next_connect_) {
      Connect();
    }
    io_.restart();
    io_.run_for(std::chrono::milliseconds(5));
    if (connected_) {
      try {
        engine_->OnTimer();
      } catch (const std::exception&) {
        Drop();
      }
      Flush();
    }
  }

  // Steps until `done` holds, for at most `timeout`.
  bool StepUntil(const std::function<bool()>& done,
                 std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) Step();
    return done();
  }

  // Drops the connection, as a restarted peer would, and waits for the
  // next one afresh.
  void Drop() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    connected_ = false;
    pending_.clear();
    to_peer_.clear();
    engine_->Reset();
    if (side_ == Side::kListen) Accept();
    next_connect_ = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(100);
  }

  // An ASDU of one short float with its quality descriptor.
  void SendFloat(int common_address, uint32_t address, float value, int cause,
                 uint8_t quality = 0) {
    engine_->QueueAsdu(test::WriteShortFloat(
        AllocateBuffer(), common_address, address, value, cause, quality));
    Flush();
  }

  int Count(int type, int cause) const {
    int count = 0;
    for (const Asdu& asdu : received) count += asdu.type == type && asdu.cause == cause;
    return count;
  }
  // The latest monitored object of `address` with `cause`.
  const Asdu* FindData(uint32_t address, int cause) const {
    for (auto i = received.rbegin(); i != received.rend(); ++i) {
      if (i->object.address == address && i->cause == cause && i->type < 45)
        return &*i;
    }
    return nullptr;
  }

  // Every ASDU received, commands and their answers included.
  std::vector<Asdu> received;
  // What the station answers to commands: the confirmation, and then the
  // termination when `terminate` is set.
  int command_answer = kCotActivationConfirmation;
  bool terminate = true;
  // The octets of every connection, as TCP segments from the connecting
  // side's point of view.
  std::vector<std::vector<testing_support::TcpSegment>> conversations;

  // Iec::Delegate:
  void OnData(AsduHeader& header, const InfoObject& object) override {
    received.push_back({header.type_id, header.cause & 0x7F,
                        header.common_address, object});
  }
  int OnCommand(AsduHeader& header, const InfoObject& object,
                bool select) override {
    received.push_back({header.type_id, header.cause & 0x7F,
                        header.common_address, object, select});
    if ((header.cause & 0x3F) != kCotActivation) return 0;
    if (terminate && !select && command_answer == kCotActivationConfirmation) {
      // Terminated after the confirmation the engine sends on return.
      const int type = header.type_id, common_address = header.common_address;
      terminations_.push_back([this, type, common_address, object] {
        engine_->SendCommand(type, common_address, object,
                             kCotActivationTermination, false);
      });
    }
    return command_answer;
  }
  int OnInterrogation(AsduHeader& header, int group) override {
    Asdu asdu{header.type_id, header.cause & 0x7F, header.common_address, {}};
    asdu.group = group;
    received.push_back(asdu);
    if ((header.cause & 0x3F) != kCotActivation) return 0;
    const int common_address = header.common_address;
    terminations_.push_back([this, common_address, group] {
      engine_->SendInterrogation(common_address, group,
                                 kCotActivationTermination);
    });
    return kCotActivationConfirmation;
  }
  int OnClockSync(AsduHeader& header, const TimeTag&) override {
    received.push_back(
        {header.type_id, header.cause & 0x7F, header.common_address, {}});
    return (header.cause & 0x3F) == kCotActivation ? kCotActivationConfirmation
                                                   : 0;
  }
  void SendMessage(const uint8_t* data, size_t size) override {
    to_peer_.emplace_back(reinterpret_cast<const char*>(data), size);
  }
  AsduBuffer* AllocateBuffer() override { return new AsduBuffer; }
  void ReleaseBuffer(AsduBuffer* buffer) override { delete buffer; }

 private:
  testing_support::TcpDirection Direction(bool outgoing) const {
    // The connecting side is the capture's client.
    const bool client = side_ == Side::kConnect;
    return outgoing == client ? testing_support::TcpDirection::kClientToServer
                              : testing_support::TcpDirection::kServerToClient;
  }

  void Accept() {
    acceptor_.async_accept(socket_, [this](boost::system::error_code error) {
      if (error) return;
      OnConnected();
    });
  }

  void Connect() {
    connecting_ = true;
    socket_ = boost::asio::ip::tcp::socket(io_);
    socket_.async_connect(
        boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address("127.0.0.1"),
            static_cast<unsigned short>(port_)),
        [this](boost::system::error_code error) {
          connecting_ = false;
          if (error) {
            boost::system::error_code ignored;
            socket_.close(ignored);
            next_connect_ = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(100);
            return;
          }
          OnConnected();
        });
  }

  void OnConnected() {
    connected_ = true;
    conversations.emplace_back();
    ReadMore();
  }

  void ReadMore() {
    socket_.async_read_some(
        boost::asio::buffer(chunk_),
        [this, socket = &socket_](boost::system::error_code error,
                                  size_t count) {
          if (error) {
            if (error != boost::asio::error::operation_aborted) Drop();
            return;
          }
          conversations.back().push_back(
              {Direction(false),
               std::vector<uint8_t>(chunk_, chunk_ + count)});
          pending_.append(chunk_, count);
          while (pending_.size() >= 2 &&
                 pending_.size() >= 2u + static_cast<uint8_t>(pending_[1])) {
            const size_t length = 2u + static_cast<uint8_t>(pending_[1]);
            try {
              engine_->OnMessageReceived(
                  reinterpret_cast<const uint8_t*>(pending_.data()), length);
            } catch (const std::exception&) {
              Drop();
              return;
            }
            pending_.erase(0, length);
          }
          std::vector<std::function<void()>> terminations;
          terminations.swap(terminations_);
          for (auto& terminate : terminations) terminate();
          Flush();
          ReadMore();
        });
  }

  void Flush() {
    while (!to_peer_.empty()) {
      if (connected_) {
        boost::system::error_code error;
        boost::asio::write(socket_, boost::asio::buffer(to_peer_.front()),
                           error);
        const auto* octets =
            reinterpret_cast<const uint8_t*>(to_peer_.front().data());
        conversations.back().push_back(
            {Direction(true), std::vector<uint8_t>(
                                  octets, octets + to_peer_.front().size())});
      }
      to_peer_.pop_front();
    }
  }

  const Side side_;
  int port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Iec104> engine_;
  bool connected_ = false;
  bool connecting_ = false;
  std::chrono::steady_clock::time_point next_connect_;
  std::string pending_;
  std::deque<std::string> to_peer_;
  // Terminations sent once the received frames are answered.
  std::vector<std::function<void()>> terminations_;
  char chunk_[2048];
};

}  // namespace iec60870

#endif  // TESTS_IEC104_PEER_H_
