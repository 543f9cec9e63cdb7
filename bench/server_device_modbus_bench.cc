// MODBUS master costs, each beside its baseline in the same run:
// - a master connection over TCP with `RequestDelay` 0 polling 32 registers
//   from the libmodbus TCP slave, against a plain libmodbus client loop
//   (`modbus_read_registers`) making the same reads from the same slave:
//   requests per second (the real-time runs) and CPU time per request. The
//   master sends each request as the answer to the one before arrives;
//   only RTU links wait for the 10 ms tick;
// - `Rebuild` of 10,000 channels, against sorting and de-duplicating their
//   offsets.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <modbus.h>

#include "core/scada_node_ids.h"
#include "net/transport_factory_impl.h"
#include "server/device/device_test_util.h"
#include "server/device/modbus/channel.h"
#include "server/device/modbus/device.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_test_util.h"
#include "server/device/modbus/request_engine.h"

namespace {

// The libmodbus slave, killed when the run ends; its port, 0 when it did
// not start.
int PeerPort() {
  static auto* peer = new modbus::testing_util::PeerProcess(
      {MODBUS_PEER_PATH, "tcp", "1"});
  static const int port = atoi(peer->ReadLine().c_str());
  return port;
}

void BM_LibmodbusClientRead32(benchmark::State& state) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", PeerPort());
  if (!ctx || modbus_connect(ctx) != 0) {
    state.SkipWithError("no libmodbus slave");
    return;
  }
  modbus_set_slave(ctx, 1);
  uint16_t registers[32];
  for (auto _ : state) {
    if (modbus_read_registers(ctx, 0, 32, registers) != 32) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  modbus_close(ctx);
  modbus_free(ctx);
}
BENCHMARK(BM_LibmodbusClientRead32)->UseRealTime();
BENCHMARK(BM_LibmodbusClientRead32);

class MasterPollBench : public device_testing::DeviceTestBase {
 public:
  MasterPollBench() : factory_(io_context_) {
    context_.transport_factory_ = &factory_;
  }

  template <class T>
  void Set(scada::Node& owner, const scada::NodeId& property_id, T value) {
    modbus::testing_util::SetProperty(space_, owner, property_id, value);
  }

  bool Start(int port) {
    link_ = &AddNode<modbus::ModbusLink>(
        scada::NodeId(6201, 7), scada::id::ModbusLinkType, {}, context_);
    Set(*link_, scada::id::ModbusLinkType_Protocol, modbus::kModbusProtocolTcp);
    Set(*link_, scada::id::TransportString,
        "TCP;Active;Host=127.0.0.1;Port=" + std::to_string(port));
    auto& device = AddNode<modbus::ModbusDevice>(
        scada::NodeId(6202, 7), scada::id::ModbusDeviceType, link_->id(),
        context_);
    Set(device, scada::id::ModbusDeviceType_Address, 1);
    for (int i = 1; i <= 32; ++i)
      channels_.push_back(
          device.CreateVariableHandle("HOLDREG:" + std::to_string(i)));
    SetDisabled(*link_, false);
    SetDisabled(device, false);
    link_->Startup();
    device.Startup();
    return WaitForResponses(1);
  }

  double Responses() const {
    return link_->messages_in().GetValue().value.GetOr(0.0);
  }

  bool WaitForResponses(double count) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Responses() < count) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      io_context_.restart();
      io_context_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  net::TransportFactoryImpl factory_;
  modbus::ModbusLink* link_ = nullptr;
  std::vector<std::shared_ptr<scada::VariableHandle>> channels_;
};

void BM_MasterConnectionPoll32(benchmark::State& state) {
  MasterPollBench bench;
  if (PeerPort() == 0 || !bench.Start(PeerPort())) {
    state.SkipWithError("no libmodbus slave");
    return;
  }
  double count = bench.Responses();
  for (auto _ : state) {
    count += 1;
    if (!bench.WaitForResponses(count)) {
      state.SkipWithError("no response");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MasterConnectionPoll32)->UseRealTime();
BENCHMARK(BM_MasterConnectionPoll32);

class NullBenchLogger : public Logger {
 public:
  void Write(LogSeverity, const char*) override {}
};

std::vector<modbus::ModbusChannelAddress> RandomAddresses(size_t count) {
  std::mt19937 random(42);
  std::vector<modbus::ModbusChannelAddress> addresses(count);
  const modbus::ModbusDataType types[] = {modbus::UINT16, modbus::FLOAT,
                                          modbus::INT16, modbus::DOUBLE};
  for (auto& address : addresses) {
    address.area = modbus::HOLDREG;
    address.type = types[random() % 4];
    address.register_count = address.type == modbus::DOUBLE  ? 4
                             : address.type == modbus::FLOAT ? 2
                                                             : 1;
    address.offset = random() % 30000;
  }
  return addresses;
}

void BM_Rebuild10000Channels(benchmark::State& state) {
  boost::asio::io_context io_context;
  modbus::ModbusRequestEngine engine(std::make_shared<NullBenchLogger>(),
                                     io_context, nullptr, {}, {});
  std::vector<std::shared_ptr<modbus::ModbusChannel>> channels;
  for (const auto& address : RandomAddresses(10000))
    channels.push_back(modbus::ModbusChannel::Create(nullptr, &engine, address));
  for (auto _ : state) {
    engine.Rebuild();
    benchmark::DoNotOptimize(engine.poll_ranges(modbus::HOLDREG).data());
  }
  state.counters["ranges"] =
      static_cast<double>(engine.poll_ranges(modbus::HOLDREG).size());
}
BENCHMARK(BM_Rebuild10000Channels);

void BM_SortDedupe10000Offsets(benchmark::State& state) {
  std::vector<uint32_t> offsets;
  for (const auto& address : RandomAddresses(10000)) {
    for (int i = 0; i < address.register_count; ++i)
      offsets.push_back(address.offset + i);
  }
  for (auto _ : state) {
    std::vector<uint32_t> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    benchmark::DoNotOptimize(sorted.data());
  }
}
BENCHMARK(BM_SortDedupe10000Offsets);

}  // namespace

BENCHMARK_MAIN();
