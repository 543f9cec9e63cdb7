// Device values and the CRC-16, each beside its baseline in the same run:
// - `Device::UpdateData` to one of 1,000 addresses with 1 or 10 subscribers,
//   against `VariableHandle::UpdateData` of a plain handle with the same
//   subscribers (the device adds the stored last value and the handle
//   lookup by address);
// - `modbus::Crc16` over 4 KiB, against a bitwise CRC-16 of the same bytes.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_builder.h"
#include "core/address_space/plain_node_factory_for_testing.h"
#include "core/address_space/variable_handle.h"
#include "core/type_model/scada_address_space.h"
#include "server/device/crc16.h"
#include "server/device/device.h"

namespace {

constexpr uint32_t kAddresses = 1000;
constexpr uint32_t kTarget = 500;

using BenchModelFactory = PlainNodeFactoryForTesting;

using UnlinkedBuilder = UnlinkedNodeBuilderForTesting;

struct Model {
  Model() : space(nullptr) {
    BenchModelFactory factory(space);
    CreateScadaAddressSpace(space, factory);
  }
  boost::asio::io_context io_context;
  AddressSpaceImpl2 space;
};

// Made on first use and never deleted, so the type model is built once for both subscriber counts
// and is not torn down at exit.
Model& GetModel() {
  static Model* model = new Model;
  return *model;
}

// Value and time both rise with n: n = 1 gives 1.0 at 1,000,001 us after base::Time(), n = 2 gives
// 2.0 one microsecond later. So no update in a run repeats the one before it or is older.
scada::DataValue NextValue(int64_t n) {
  const base::Time time =
      base::Time() + base::TimeDelta::FromMicroseconds(1000000 + n);
  return scada::DataValue(scada::Variant(static_cast<double>(n)), 0, time,
                          time);
}

// The handler is set before Subscribe(), so a value delivered during that call is counted too. The
// handlers keep a reference to delivered, which has to outlive the returned items.
std::vector<std::shared_ptr<scada::MonitoredItem>> Subscribe(
    const std::function<std::shared_ptr<scada::MonitoredItem>()>& make,
    int count, int64_t& delivered) {
  std::vector<std::shared_ptr<scada::MonitoredItem>> items;
  for (int i = 0; i < count; ++i) {
    items.push_back(make());
    items.back()->set_data_change_handler(
        [&delivered](const scada::DataValue&) { ++delivered; });
    items.back()->Subscribe();
  }
  return items;
}

void BM_DeviceUpdateData(benchmark::State& state) {
  Model& model = GetModel();
  UnlinkedBuilder builder(model.space);
  DeviceContext context{model.io_context, model.space};
  Device device(builder, context);
  device.SetNodeId(scada::NodeId(1, 7));
  device.disabled().SetValue(
      scada::DataValue(scada::Variant(false), 0, {}, {}));
  device.Startup();
  device.SetOnline(true);

  int64_t delivered = 0;
  // One subscriber on every other address, so all 1,000 have a handle.
  std::vector<std::shared_ptr<scada::MonitoredItem>> others;
  for (uint32_t address = 0; address < kAddresses; ++address) {
    // The target gets its subscribers below; one more here would make two for Arg(1) and eleven
    // for Arg(10).
    if (address == kTarget) continue;
    auto more = Subscribe(
        [&] {
          // An address is named by a nested id under the device, made from its decimal text, such
          // as "500" for kTarget.
          return device.CreateMonitoredItem(
              {scada::MakeNestedNodeId(device.id(), std::to_string(address)),
               scada::AttributeId::VALUE},
              {});
        },
        1, delivered);
    others.insert(others.end(), more.begin(), more.end());
  }
  auto items = Subscribe(
      [&] {
        return device.CreateMonitoredItem(
            {scada::MakeNestedNodeId(device.id(), std::to_string(kTarget)),
             scada::AttributeId::VALUE},
            {});
      },
      static_cast<int>(state.range(0)), delivered);

  int64_t n = 0;
  // The value is built inside the timed loop here and in the handle's baseline, so its cost weighs
  // on both alike.
  for (auto _ : state) device.UpdateData(kTarget, NextValue(++n));
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(state.iterations());
  // The items came from the device, so they are released while it still exists and before it shuts
  // down.
  items.clear();
  others.clear();
  device.Shutdown();
}
BENCHMARK(BM_DeviceUpdateData)->Arg(1)->Arg(10);

// The baseline: a plain handle with the same subscribers.
void BM_VariableHandleUpdateData(benchmark::State& state) {
  auto handle = scada::VariableHandleImpl::Create();
  int64_t delivered = 0;
  // Each call makes another item on the one handle, so with Arg(10) a single UpdateData() has ten
  // subscribers to reach.
  auto items = Subscribe(
      [&] { return std::shared_ptr<scada::MonitoredItem>(
                scada::CreateMonitoredItem(handle)); },
      static_cast<int>(state.range(0)), delivered);
  int64_t n = 0;
  for (auto _ : state) handle->UpdateData(NextValue(++n));
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VariableHandleUpdateData)->Arg(1)->Arg(10);

// The seed is fixed, so both CRC benchmarks work on the same bytes.
std::vector<uint8_t> CrcInput() {
  std::vector<uint8_t> bytes(4096);
  uint32_t seed = 1;
  for (uint8_t& byte : bytes) {
    seed = seed * 1103515245 + 12345;
    // Takes bits 16 to 23, as the low bits of such a generator repeat after short periods. The
    // first seed is 1103527590, which shifted gives 16838, and its low byte is 0xC6.
    byte = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

void BM_Crc16(benchmark::State& state) {
  const std::vector<uint8_t> bytes = CrcInput();
  for (auto _ : state)
    benchmark::DoNotOptimize(modbus::Crc16(bytes.data(), bytes.size()));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_Crc16);

// The baseline: the register shifted bit by bit.
void BM_Crc16Bitwise(benchmark::State& state) {
  const std::vector<uint8_t> bytes = CrcInput();
  for (auto _ : state) {
    // The register starts afresh for each pass, so every iteration does the same work and ends in
    // the same result.
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes) {
      // The byte enters at the low end and bits leave to the right. For a first byte of 0x01 the
      // register becomes 0xFFFE; its low bit is 0, so it shifts to 0x7FFF; now the low bit is 1,
      // so it shifts to 0x3FFF and the XOR gives 0x9FFE.
      crc ^= byte;
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                        : static_cast<uint16_t>(crc >> 1);
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_Crc16Bitwise);

}  // namespace

BENCHMARK_MAIN();
