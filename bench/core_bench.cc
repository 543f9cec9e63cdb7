// Costs of the core value types: node id comparison and map lookup, variant
// copy and conversion, data value copy. Each family runs with its baseline in
// the same binary: std::string compare and lookup for string ids, std::variant
// copy for the variant. Allocations are counted by a replaced global
// operator new and reported per iteration ("allocs"); a variant holding a
// number must show 0. The sizes of Variant and DataValue are reported as
// counters of BM_Sizes.

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/data_value.h"
#include "core/node_id.h"
#include "core/variant.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Runs `body` per iteration and reports operations per second
// (items_per_second) and the allocations per operation.
template <class Body>
void RunCounted(benchmark::State& state, Body body) {
  long before = g_allocations.load();
  for (auto _ : state) body();
  // Read before the counters below allocate their own map entries.
  const long allocations = g_allocations.load() - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

const std::string kLongText = "SCADA.1024!Iec61850Device!LD0!MMXU1!TotW!mag";

void BM_Sizes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sizeof(scada::Variant));
  state.counters["sizeof_Variant"] = sizeof(scada::Variant);
  state.counters["sizeof_DataValue"] = sizeof(scada::DataValue);
  state.counters["sizeof_NodeId"] = sizeof(scada::NodeId);
}
BENCHMARK(BM_Sizes);

// --- Node id comparison -----------------------------------------------------

void BM_StdStringCompare(benchmark::State& state) {
  std::string a = kLongText, b = kLongText;
  b.back() = 'h';
  RunCounted(state, [&] { benchmark::DoNotOptimize(a < b); });
}
BENCHMARK(BM_StdStringCompare);

void BM_NodeIdCompareString(benchmark::State& state) {
  scada::NodeId a(kLongText, 0);
  std::string other = kLongText;
  other.back() = 'h';
  scada::NodeId b(other, 0);
  RunCounted(state, [&] { benchmark::DoNotOptimize(a < b); });
}
BENCHMARK(BM_NodeIdCompareString);

void BM_NodeIdCompareNumeric(benchmark::State& state) {
  scada::NodeId a(1024, 7), b(1025, 7);
  RunCounted(state, [&] { benchmark::DoNotOptimize(a < b); });
}
BENCHMARK(BM_NodeIdCompareNumeric);

// --- Map lookup
// ---------------------------------------------------------------

constexpr int kMapSize = 10000;

std::string KeyText(int i) { return "SCADA.1024!Device!" + std::to_string(i); }

void BM_StdStringMapLookup(benchmark::State& state) {
  std::map<std::string, int> map;
  std::vector<std::string> keys;
  for (int i = 0; i < kMapSize; ++i) {
    map[KeyText(i)] = i;
    keys.push_back(KeyText(i));
  }
  size_t i = 0;
  RunCounted(state, [&] {
    benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()]));
  });
}
BENCHMARK(BM_StdStringMapLookup);

void BM_NodeIdMapLookupString(benchmark::State& state) {
  std::map<scada::NodeId, int> map;
  std::vector<scada::NodeId> keys;
  for (int i = 0; i < kMapSize; ++i) {
    map[scada::NodeId(KeyText(i), 0)] = i;
    keys.emplace_back(KeyText(i), 0);
  }
  size_t i = 0;
  RunCounted(state, [&] {
    benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()]));
  });
}
BENCHMARK(BM_NodeIdMapLookupString);

void BM_NodeIdMapLookupNumeric(benchmark::State& state) {
  std::map<scada::NodeId, int> map;
  std::vector<scada::NodeId> keys;
  for (int i = 0; i < kMapSize; ++i) {
    map[scada::NodeId(i, 7)] = i;
    keys.emplace_back(i, 7);
  }
  size_t i = 0;
  RunCounted(state, [&] {
    benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()]));
  });
}
BENCHMARK(BM_NodeIdMapLookupNumeric);

// --- Variant copy and conversion ---------------------------------------------

using StdVariant = std::variant<std::monostate, bool, int32_t, int64_t, double,
                                std::string, std::u16string>;

void BM_StdVariantCopyDouble(benchmark::State& state) {
  StdVariant source = 1.5;
  RunCounted(state, [&] {
    StdVariant copy = source;
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_StdVariantCopyDouble);

void BM_VariantCopyDouble(benchmark::State& state) {
  scada::Variant source(1.5);
  RunCounted(state, [&] {
    scada::Variant copy = source;
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_VariantCopyDouble);

void BM_VariantCopyNodeId(benchmark::State& state) {
  scada::Variant source(scada::NodeId(kLongText, 0));
  RunCounted(state, [&] {
    scada::Variant copy = source;
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_VariantCopyNodeId);

void BM_StdVariantCopyString(benchmark::State& state) {
  StdVariant source = kLongText;
  RunCounted(state, [&] {
    StdVariant copy = source;
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_StdVariantCopyString);

void BM_VariantCopyString(benchmark::State& state) {
  scada::Variant source(kLongText);
  RunCounted(state, [&] {
    scada::Variant copy = source;
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_VariantCopyString);

void BM_VariantGetDoubleFromInt(benchmark::State& state) {
  scada::Variant source(123456);
  RunCounted(state, [&] {
    double value = 0;
    benchmark::DoNotOptimize(source.Get(value));
    benchmark::DoNotOptimize(value);
  });
}
BENCHMARK(BM_VariantGetDoubleFromInt);

void BM_VariantChangeTypeDoubleToString(benchmark::State& state) {
  RunCounted(state, [&] {
    scada::Variant value(2.25);
    benchmark::DoNotOptimize(value.ChangeType(scada::Variant::STRING));
  });
}
BENCHMARK(BM_VariantChangeTypeDoubleToString);

// --- Data value copy ---------------------------------------------------------

void BM_DataValueCopyDouble(benchmark::State& state) {
  scada::DataValue source(scada::Variant(1.5), 0x20, base::Time::Now(),
                          base::Time::Now());
  RunCounted(state, [&] {
    scada::DataValue copy = source;
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_DataValueCopyDouble);

}  // namespace

BENCHMARK_MAIN();
