// MODBUS slave throughput, beside its baseline in the same run: reads of 50
// holding registers answered per second over TCP on 127.0.0.1 by
// - a slave connection of a link in slave mode, serving a register image of
//   100 holding registers fed by transmission items (the link runs its
//   io_context on a thread of its own), and
// - the libmodbus slave of the tests (`modbus_reply` over a mapping of 100
//   registers of each kind),
// both polled by the same libmodbus client loop (`modbus_read_registers`).
// The ratio of the two items-per-second figures is what matters.

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <modbus.h>

#include "net/net_test_util.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_slave_test_util.h"

namespace {

constexpr int kReadCount = 50;
constexpr int kImageSize = 100;

// Polls the slave at `port` with 50-register reads until the state ends.
void PollSlave(benchmark::State& state, int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (!ctx || modbus_connect(ctx) != 0) {
    state.SkipWithError("no slave");
    if (ctx)
      modbus_free(ctx);
    return;
  }
  modbus_set_slave(ctx, 1);
  uint16_t registers[kReadCount];
  for (auto _ : state) {
    if (modbus_read_registers(ctx, 0, kReadCount, registers) != kReadCount) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  modbus_close(ctx);
  modbus_free(ctx);
}

void BM_LibmodbusSlaveRead50(benchmark::State& state) {
  modbus::testing_util::PeerProcess peer({MODBUS_PEER_PATH, "tcp", "1"});
  const int port = atoi(peer.ReadLine().c_str());
  if (port == 0) {
    state.SkipWithError("no libmodbus slave");
    return;
  }
  PollSlave(state, port);
}
BENCHMARK(BM_LibmodbusSlaveRead50)->UseRealTime();

// A passive slave link with unit 1 and 100 holding-register items, served
// on a thread of its own while it lives.
class SlaveLinkBench : public modbus::testing_util::SlaveTestBase {
 public:
  SlaveLinkBench() : factory_(io_context_) {
    context_.transport_factory_ = &factory_;
  }
  ~SlaveLinkBench() {
    if (thread_.joinable()) {
      work_.reset();
      io_context_.stop();
      thread_.join();
    }
    io_context_.restart();
    if (link_)
      link_->Shutdown();
  }

  // The port it listens on; 0 when it could not start.
  int Start() {
    link_ = &AddSlaveLink(modbus::kModbusProtocolTcp,
                          "TCP;Passive;Host=127.0.0.1");
    modbus::ModbusDevice& device = AddDevice(*link_, 7801, 1);
    for (int i = 0; i < kImageSize; ++i) {
      scada::GenericVariable& source =
          AddSourceItem(device, 8000 + 2 * i, 40001 + i, false);
      Publish(source, scada::Variant(static_cast<double>(i)));
    }
    SlaveTestBase::Start(*link_, {&device});
    int port = 0;
    if (!net::test::RunUntil(io_context_, [&] {
          return (port = factory_.ListeningPort()) != 0;
        })) {
      return 0;
    }
    io_context_.restart();
    work_ = std::make_unique<WorkGuard>(io_context_.get_executor());
    thread_ = std::thread([this] { io_context_.run(); });
    return port;
  }

 private:
  using WorkGuard =
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  modbus::testing_util::LoopbackFactory factory_;
  modbus::ModbusLink* link_ = nullptr;
  std::unique_ptr<WorkGuard> work_;
  std::thread thread_;
};

void BM_SlaveConnectionRead50(benchmark::State& state) {
  SlaveLinkBench bench;
  const int port = bench.Start();
  if (port == 0) {
    state.SkipWithError("slave link did not listen");
    return;
  }
  PollSlave(state, port);
}
BENCHMARK(BM_SlaveConnectionRead50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
