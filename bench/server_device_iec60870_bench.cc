// Receive paths of the IEC 60870-5 engines. BM_ProcessAsdu decodes
// full-size M_ME_NC_1 ASDUs into a counting delegate beside BM_PlainLoop,
// which reads the same fields from the same bytes by hand (the baseline for
// objects/s); both keep each object as they go. BM_Iec104Receive takes the same
// ASDUs as I-frames, with acknowledgements every w frames, beside
// BM_ProcessAsdu's ASDUs/s.

#include <bit>
#include <cstring>
#include <vector>

#include "benchmark/benchmark.h"
#include "server/device/iec60870/iec.h"
#include "server/device/iec60870/iec104.h"
#include "server/device/iec60870/iec_test_util.h"

namespace {

using iec60870::test::CountingDelegate;

using DecodeOnly = iec60870::test::CodecEngine;

// A full-size M_ME_NC_1 ASDU with the default sizes: 30 objects.
std::vector<uint8_t> FullAsdu(int* count) {
  CountingDelegate delegate;
  DecodeOnly engine(&delegate);
  *count = static_cast<int>(engine.GetMaxObjectCount(13));
  std::vector<uint8_t> asdu = {13, static_cast<uint8_t>(*count), 3, 0, 1, 0};
  for (int i = 0; i < *count; ++i) {
    const uint32_t ioa = 1000 + i;
    const uint32_t value = std::bit_cast<uint32_t>(1.5f * i);
    for (int j = 0; j < 3; ++j)
      asdu.push_back(static_cast<uint8_t>(ioa >> (8 * j)));
    for (int j = 0; j < 4; ++j)
      asdu.push_back(static_cast<uint8_t>(value >> (8 * j)));
    asdu.push_back(0);
  }
  return asdu;
}

void BM_PlainLoop(benchmark::State& state) {
  int count = 0;
  const std::vector<uint8_t> asdu = FullAsdu(&count);
  int64_t objects = 0;
  iec60870::InfoObject object;
  object.kind = iec60870::ValueKind::Float;
  for (auto _ : state) {
    const uint8_t* p = asdu.data();
    const int n = p[1] & 0x7F;
    p += 6;
    for (int i = 0; i < n; ++i, p += 8) {
      object.address = p[0] | (p[1] << 8) | (p[2] << 16);
      std::memcpy(&object.uint_value, p + 3, 4);
      object.quality = p[7];
      ++objects;
      benchmark::DoNotOptimize(object);
    }
  }
  state.SetItemsProcessed(objects);
}
BENCHMARK(BM_PlainLoop);

void BM_ProcessAsdu(benchmark::State& state) {
  int count = 0;
  const std::vector<uint8_t> asdu = FullAsdu(&count);
  CountingDelegate delegate;
  DecodeOnly engine(&delegate);
  for (auto _ : state) engine.OnMessageReceived(asdu.data(), asdu.size());
  benchmark::DoNotOptimize(delegate.last_value);
  state.SetItemsProcessed(delegate.objects);
  state.counters["asdus/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessAsdu);

void BM_Iec104Receive(benchmark::State& state) {
  int count = 0;
  const std::vector<uint8_t> asdu = FullAsdu(&count);
  std::vector<uint8_t> frame = {
      0x68, static_cast<uint8_t>(asdu.size() + 4), 0, 0, 0, 0};
  frame.insert(frame.end(), asdu.begin(), asdu.end());
  CountingDelegate delegate;
  iec60870::Iec104 engine(&delegate);
  iec60870::test::StartDataTransfer(engine);
  uint16_t number = 0;
  for (auto _ : state) {
    iec60870::test::SetSendNumber(frame, number);
    engine.OnMessageReceived(frame.data(), frame.size());
    number = (number + 1) & 0x7FFF;
  }
  benchmark::DoNotOptimize(delegate.last_value);
  state.SetItemsProcessed(state.iterations());
  state.counters["acks"] = static_cast<double>(delegate.sent);
}
BENCHMARK(BM_Iec104Receive);

}  // namespace

BENCHMARK_MAIN();
