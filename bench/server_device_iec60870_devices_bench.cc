// Costs of IEC 60870-5 device states, each beside its baseline in the same
// run:
// - idle: 1,000 states on one connection whose link is up and which have
//   nothing due, ticking every 10 ms, against 1,000 bare `Timer`s at 10 ms
//   doing nothing. Each iteration runs the io_context for 200 ms; the CPU
//   column is what the ticks cost in that time;
// - intake: a general interrogation answered with 20,000 short floats in 667
//   I-frames, taken in by a -104 link over loopback TCP (the frame reader,
//   the connection, the engine, the device state and the device, with
//   20,000 subscribed item handles), against the bare engine decoding the
//   same frames into a counting delegate. The benchmark thread is the io
//   thread; a peer thread writes the frames, so the CPU column of the intake
//   is the io thread's alone.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <bit>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/loopback_peer.h"
#include "common/timer.h"
#include "core/monitored_item_service.h"
#include "net/transport_factory_impl.h"
#include "server/device/device_test_util.h"
#include "server/device/iec60870/iec104.h"
#include "server/device/iec60870/iec_connection.h"
#include "server/device/iec60870/iec_device.h"
#include "server/device/iec60870/iec_test_util.h"

namespace {

constexpr int kStates = 1000;
constexpr auto kRunTime = std::chrono::milliseconds(200);

class IdleStations : public device_testing::DeviceTestBase {
 public:
  IdleStations() {
    const scada::NodeId link_id(60000, 7);
    link_ = &AddNode<iec60870::IecLink>(link_id, scada::id::Iec60870LinkType,
                                        scada::NodeId(), context_);
    SetMember(link_id, "Disabled", scada::Variant(false));
    link_->Startup();
    for (int i = 0; i < kStates; ++i) {
      const scada::NodeId device_id(60001 + i, 7);
      auto& device = AddNode<iec60870::IecDevice>(
          device_id, scada::id::Iec60870DeviceType, link_id, context_);
      SetMember(device_id, "Disabled", scada::Variant(false));
      SetMember(device_id, "Address", scada::Variant(int32_t{1 + i}));
      SetMember(device_id, "InterrogateOnStart", scada::Variant(false));
      device.Startup();
    }
    connection_ = std::make_unique<iec60870::IecConnection>(
        io_context_, *link_, std::make_unique<device_testing::SinkTransport>());
    // STARTDT goes out on the first tick; its confirmation brings the link
    // up.
    connection_->OnTimer();
    static const char kStartConfirmation[] = "\x68\x04\x0B\x00\x00\x00";
    connection_->ProcessMessage(kStartConfirmation, 6);
  }

  ~IdleStations() {
    connection_.reset();
    link_->Shutdown();
  }

  bool up() const { return connection_->engine().link_up(); }
  size_t states() const { return connection_->device_states().size(); }
  boost::asio::io_context& io() { return io_context_; }

 private:
  iec60870::IecLink* link_ = nullptr;
  std::unique_ptr<iec60870::IecConnection> connection_;
};

void BM_IdleDeviceStates(benchmark::State& state) {
  IdleStations stations;
  if (!stations.up() || stations.states() != kStates) {
    state.SkipWithError("stations not up");
    return;
  }
  for (auto _ : state) {
    stations.io().restart();
    stations.io().run_for(kRunTime);
  }
}
BENCHMARK(BM_IdleDeviceStates)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareTimers(benchmark::State& state) {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<Timer>> timers;
  int ticks = 0;
  for (int i = 0; i < kStates; ++i) {
    timers.push_back(std::make_unique<Timer>(io));
    timers.back()->StartRepeating(int64_t{10'000'000}, [&ticks] { ++ticks; });
  }
  for (auto _ : state) {
    io.restart();
    io.run_for(kRunTime);
  }
  benchmark::DoNotOptimize(ticks);
}
BENCHMARK(BM_BareTimers)->Unit(benchmark::kMillisecond)->Iterations(5);

// Intake of a general interrogation.

constexpr int kObjects = 20000;
constexpr int kObjectsPerFrame = 30;
constexpr int kCommonAddress = 1;
constexpr int kFirstAddress = 1;

// The station's answer: M_ME_NC_1 ASDUs of up to 30 objects (the most that
// fit with the default sizes), cause 20, addresses counting up from 1. The
// send numbers are written in per iteration.
std::vector<std::vector<uint8_t>> InterrogationFrames() {
  std::vector<std::vector<uint8_t>> frames;
  for (int first = 0; first < kObjects; first += kObjectsPerFrame) {
    const int count = std::min(kObjectsPerFrame, kObjects - first);
    std::vector<uint8_t> frame = {0x68,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  13,
                                  static_cast<uint8_t>(count),
                                  iec60870::kCotInterrogatedByStation,
                                  0,
                                  kCommonAddress,
                                  0};
    for (int i = 0; i < count; ++i) {
      const uint32_t ioa = kFirstAddress + first + i;
      const uint32_t value = std::bit_cast<uint32_t>(0.5f * (first + i));
      for (int j = 0; j < 3; ++j)
        frame.push_back(static_cast<uint8_t>(ioa >> (8 * j)));
      for (int j = 0; j < 4; ++j)
        frame.push_back(static_cast<uint8_t>(value >> (8 * j)));
      frame.push_back(0);
    }
    frame[1] = static_cast<uint8_t>(frame.size() - 2);
    frames.push_back(std::move(frame));
  }
  return frames;
}

using iec60870::test::CountingDelegate;

// The baseline: the engine alone takes the same frames, acknowledging every
// w frames, into a delegate that counts the objects.
void BM_Iec104ReceiveInterrogation(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> frames = InterrogationFrames();
  CountingDelegate delegate;
  iec60870::Iec104 engine(&delegate);
  iec60870::test::StartDataTransfer(engine);
  uint16_t number = 0;
  for (auto _ : state) {
    for (auto& frame : frames) {
      iec60870::test::SetSendNumber(frame, number);
      engine.OnMessageReceived(frame.data(), frame.size());
      number = (number + 1) & 0x7FFF;
    }
  }
  benchmark::DoNotOptimize(delegate.last_value);
  if (delegate.objects != int64_t{kObjects} * state.iterations())
    state.SkipWithError("objects lost");
  state.SetItemsProcessed(state.iterations() * frames.size());
  state.counters["frames"] = static_cast<double>(frames.size());
}
BENCHMARK(BM_Iec104ReceiveInterrogation)->Unit(benchmark::kMicrosecond);

// The controlled station: a plain blocking socket on a thread of its own.
// It confirms STARTDT, then writes one interrogation answer each time it is
// asked, and throws away our acknowledgements.
class StationPeer {
 public:
  ~StationPeer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
  }

  int port() const { return peer_.port(); }

  // Asks for one interrogation answer.
  void SendInterrogation() {
    {
      std::lock_guard lock(mutex_);
      ++requested_;
    }
    wake_.notify_all();
  }

 private:
  void Serve(int socket) {
    // STARTDT act -> con.
    uint8_t start[6];
    if (!testing_support::ReadExactly(socket, start, sizeof(start))) return;
    const uint8_t confirmation[] = {0x68, 4, 0x0B, 0, 0, 0};
    if (!testing_support::WriteAll(socket, confirmation, sizeof(confirmation)))
      return;

    std::vector<std::vector<uint8_t>> frames = InterrogationFrames();
    std::vector<uint8_t> stream;
    uint16_t number = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || requested_ > sent_; });
        if (stop_) return;
        ++sent_;
      }
      stream.clear();
      for (auto& frame : frames) {
        iec60870::test::SetSendNumber(frame, number);
        number = (number + 1) & 0x7FFF;
        stream.insert(stream.end(), frame.begin(), frame.end());
      }
      if (!testing_support::WriteAll(socket, stream.data(), stream.size()))
        return;
      // S-frames pile up otherwise; they carry nothing the station needs.
      uint8_t drain[4096];
      while (recv(socket, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  int requested_ = 0;
  int sent_ = 0;
  // Last: its destructor joins the thread that uses the members above.
  testing_support::LoopbackPeer peer_{[this](int socket) { Serve(socket); }};
};

class IntakeBench : public device_testing::DeviceTestBase {
 public:
  IntakeBench() : factory_(io_context_) {
    context_.transport_factory_ = &factory_;
  }

  ~IntakeBench() {
    items_.clear();
    if (link_) {
      link_->Shutdown();
      device_->Shutdown();
    }
  }

  // Starts the link against the peer with 20,000 subscribed items and takes
  // in one answer, which brings the device online; false when that failed.
  bool Start(StationPeer& peer) {
    const int port = peer.port();
    const scada::NodeId link_id(61000, 7);
    const scada::NodeId device_id(61001, 7);
    link_ = &AddNode<iec60870::IecLink>(link_id, scada::id::Iec60870LinkType,
                                        scada::NodeId(), context_);
    SetMember(link_id, "Disabled", scada::Variant(false));
    SetMember(link_id, "TransportString",
              scada::Variant("TCP;Active;Host=127.0.0.1;Port=" +
                             std::to_string(port)));
    device_ = &AddNode<iec60870::IecDevice>(
        device_id, scada::id::Iec60870DeviceType, link_id, context_);
    SetMember(device_id, "Disabled", scada::Variant(false));
    SetMember(device_id, "Address", scada::Variant(int32_t{kCommonAddress}));
    SetMember(device_id, "InterrogateOnStart", scada::Variant(false));
    for (int i = 0; i < kObjects; ++i) {
      auto item = device_->CreateMonitoredItem(
          {scada::MakeNestedNodeId(device_id,
                                   std::to_string(kFirstAddress + i)),
           scada::AttributeId::VALUE},
          {});
      if (!item) return false;
      // Counts values; the qualifier-only updates of going online carry
      // none.
      item->set_data_change_handler([this](const scada::DataValue& value) {
        if (!value.value.is_null()) ++updates_;
      });
      item->Subscribe();
      items_.push_back(std::move(item));
    }
    link_->Startup();
    device_->Startup();
    if (!RunUntil([this] {
          return connected() && static_cast<iec60870::IecConnection&>(
                                    *link_->connections().front())
                                    .engine()
                                    .link_up();
        })) {
      return false;
    }
    peer.SendInterrogation();
    return RunUntil([this] { return updates_ >= kObjects; }) && connected();
  }

  // Runs the io_context until `done` or 10 s.
  template <class Done>
  bool RunUntil(Done done) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_context_.restart();
      io_context_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  int64_t updates() const { return updates_; }
  bool connected() const {
    return !link_->connections().empty() &&
           !link_->connections().front()->failed();
  }

 private:
  net::TransportFactoryImpl factory_;
  iec60870::IecLink* link_ = nullptr;
  iec60870::IecDevice* device_ = nullptr;
  std::vector<std::shared_ptr<scada::MonitoredItem>> items_;
  int64_t updates_ = 0;
};

void BM_Iec104IntakeInterrogation(benchmark::State& state) {
  StationPeer peer;
  IntakeBench bench;
  if (peer.port() == 0 || !bench.Start(peer)) {
    state.SkipWithError("no data transfer");
    return;
  }
  int64_t expected = bench.updates();
  for (auto _ : state) {
    expected += kObjects;
    peer.SendInterrogation();
    if (!bench.RunUntil([&] { return bench.updates() >= expected; }) ||
        !bench.connected()) {
      state.SkipWithError("answer not taken in");
      break;
    }
  }
  state.SetItemsProcessed(
      state.iterations() *
      ((kObjects + kObjectsPerFrame - 1) / kObjectsPerFrame));
}
BENCHMARK(BM_Iec104IntakeInterrogation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
