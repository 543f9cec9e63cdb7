// Idle cost of IEC 60870-5 device states: 1,000 states on one connection
// whose link is up and which have nothing due, ticking every 10 ms, against
// 1,000 bare `Timer`s at 10 ms doing nothing, in the same run. Each
// iteration runs the io_context for 200 ms; the CPU column is what the
// ticks cost in that time.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "common/timer.h"
#include "server/device/device_test_util.h"
#include "server/device/iec60870/iec_connection.h"
#include "server/device/iec60870/iec_device.h"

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

}  // namespace

BENCHMARK_MAIN();
