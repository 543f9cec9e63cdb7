// The address space's hot paths: delivery of a value from a variable handle
// to its monitored items (baseline: a plain loop over the same number of
// std::function handlers), lookup of a node by id, clearing a type's many
// unregistered instances (baseline: linking them), the memory that a node
// costs, counted from the allocator, and the removal of a long reference
// list's oldest entries (baseline: scan and shift of a plain array).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"

// Every allocation of this binary is counted, so that the memory of a node
// is measured, not estimated: the live bytes (requested sizes of the blocks
// not yet freed). A 16-byte header before each block keeps its size and the
// alignment of malloc.
namespace {
constexpr size_t kHeader = 16;
std::atomic<size_t> g_allocated_bytes{0};
std::atomic<size_t> g_allocations{0};

// What the heap really holds for this program's blocks: malloc's in-use
// bytes (chunk headers and rounding included) less the counting headers.
// Since kHeader is a multiple of malloc's alignment, each block costs
// exactly kHeader more than it would without the header.
size_t HeapBytes() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd -
         kHeader * g_allocations.load(std::memory_order_relaxed);
}
}  // namespace

// Not inlined: the compiler would otherwise pair the inlined free() with a
// new-expression and warn.
__attribute__((noinline)) void* operator new(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(block) + kHeader;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_allocated_bytes.fetch_sub(*static_cast<size_t*>(block),
                              std::memory_order_relaxed);
  g_allocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using scada::NodeId;

scada::DataValue MakeValue(int64_t counter) {
  base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(counter + 1));
  return scada::DataValue(scada::Variant(static_cast<double>(counter)), 0, time,
                          time);
}

// Baseline: the same number of handlers, as std::functions, in a loop.
void BM_StdFunctionLoop(benchmark::State& state) {
  int64_t received = 0;
  std::vector<std::function<void(const scada::DataValue&)>> handlers(
      state.range(0), [&received](const scada::DataValue&) { ++received; });
  int64_t counter = 0;
  for (auto _ : state) {
    scada::DataValue value = MakeValue(++counter);
    for (const auto& handler : handlers) handler(value);
  }
  benchmark::DoNotOptimize(received);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdFunctionLoop)->Arg(1)->Arg(10)->Arg(100);

// One handle, N subscribed monitored items; each iteration publishes a new
// value that every item receives.
void BM_ValueDelivery(benchmark::State& state) {
  int64_t received = 0;
  auto handle = scada::VariableHandleImpl::Create();
  std::vector<std::unique_ptr<scada::MonitoredItem>> items;
  for (int64_t i = 0; i < state.range(0); ++i) {
    items.push_back(scada::CreateMonitoredItem(handle));
    items.back()->set_data_change_handler(
        [&received](const scada::DataValue&) { ++received; });
    items.back()->Subscribe();
  }
  int64_t counter = 0;
  for (auto _ : state) handle->UpdateData(MakeValue(++counter));
  benchmark::DoNotOptimize(received);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueDelivery)->Arg(1)->Arg(10)->Arg(100);

void BM_LookupById(benchmark::State& state) {
  const auto count = static_cast<scada::NumericId>(state.range(0));
  AddressSpaceImpl space(nullptr);
  for (scada::NumericId i = 1; i <= count; ++i) {
    space.AddNode(std::make_unique<scada::GenericObject>(
        NodeId(i, 7), scada::QualifiedName(), scada::LocalizedText()));
  }
  std::mt19937 random(1);
  std::vector<NodeId> ids;
  for (int i = 0; i < 4096; ++i) ids.emplace_back(random() % count + 1, 7);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(space.GetNode(ids[next]));
    next = (next + 1) % ids.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupById)->Arg(10000)->Arg(100000)->Arg(1000000);

// Baseline: the same lookups in a std::map keyed by the bare number, so the
// ratio shows what the node-id key and the registry entry add to the tree.
void BM_LookupBaselineIntMap(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  std::map<uint32_t, void*> map;
  for (uint32_t i = 1; i <= count; ++i) map.emplace(i, &map);
  std::mt19937 random(1);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4096; ++i) ids.push_back(random() % count + 1);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(ids[next]));
    next = (next + 1) % ids.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupBaselineIntMap)->Arg(10000)->Arg(100000)->Arg(1000000);

// Clearing an address space whose registered type has many unregistered
// instances, as the property type has one per property of every item: the
// whole Clear per instance. Baseline in the same run: linking as many
// instances to the type.
struct UnregisteredInstances {
  explicit UnregisteredInstances(int count) : space(nullptr) {
    StandardAddressSpace& std = space.standard_address_space();
    type = space.AddNode(std::make_unique<scada::VariableType>(
        NodeId(1, 8), scada::QualifiedName("T"), scada::LocalizedText(),
        &std.double_type));
    for (int i = 0; i < count; ++i) {
      instances.push_back(std::make_unique<scada::GenericVariable>(
          NodeId(i, 9), scada::QualifiedName(), scada::LocalizedText(),
          &std.double_type, scada::Variant(0.0)));
    }
  }
  // The instances go before the space that still links them.
  ~UnregisteredInstances() { space.Clear(); }

  void Link() {
    auto& has_type_definition =
        space.standard_address_space().has_type_definition;
    for (auto& instance : instances)
      scada::AddReference(has_type_definition, *instance, *type);
  }

  AddressSpaceImpl2 space;
  scada::VariableType* type = nullptr;
  std::vector<std::unique_ptr<scada::GenericVariable>> instances;
};

// Times Clear, or for the baseline the linking, of `state.range(0)`
// instances; the rest of the set-up and tear-down is not timed.
void TimeUnregisteredInstances(benchmark::State& state, bool clear) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<UnregisteredInstances>(count);
    if (clear) fixture->Link();
    state.ResumeTiming();
    if (clear)
      fixture->space.Clear();
    else
      fixture->Link();
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ClearUnregisteredInstances(benchmark::State& state) {
  TimeUnregisteredInstances(state, /*clear=*/true);
}
BENCHMARK(BM_ClearUnregisteredInstances)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_LinkUnregisteredInstancesBaseline(benchmark::State& state) {
  TimeUnregisteredInstances(state, /*clear=*/false);
}
BENCHMARK(BM_LinkUnregisteredInstancesBaseline)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// Live bytes per node, for kNodes nodes built as the node factories build
// them: registered, typed and organized under a folder. This includes the
// node's share of its parent's and type's reference lists. Reported as
// counters; the timing is irrelevant.
constexpr int kNodes = 10000;

void ReportBytes(benchmark::State& state, size_t bytes, const char* name) {
  state.counters[name] = static_cast<double>(bytes) / kNodes;
}

void BM_MemoryPerNode(benchmark::State& state) {
  for (auto _ : state) {
    AddressSpaceImpl2 space(nullptr);
    StandardAddressSpace& std = space.standard_address_space();
    // A type with two property declarations, for the variables below.
    auto* type = space.AddNode(std::make_unique<scada::VariableType>(
        NodeId(1, 8), scada::QualifiedName("T"), scada::LocalizedText(),
        &std.double_type));
    scada::AddReference(std.has_subtype, std.base_variable_type, *type);

    // Requested bytes and heap bytes, each as a difference over a phase.
    struct Meter {
      void Start() {
        requested = g_allocated_bytes.load();
        heap = HeapBytes();
      }
      void Stop() {
        requested = g_allocated_bytes.load() - requested;
        heap = HeapBytes() - heap;
      }
      size_t requested = 0;
      size_t heap = 0;
    };

    Meter objects;
    objects.Start();
    for (int i = 0; i < kNodes; ++i) {
      auto* object = space.AddNode(std::make_unique<scada::GenericObject>(
          NodeId(i, 9), scada::QualifiedName(), scada::LocalizedText()));
      scada::AddReference(std.has_type_definition, *object, std.folder_type);
      scada::AddReference(std.organizes, std.objects_folder, *object);
    }
    objects.Stop();

    std::vector<scada::Variable*> variables;
    variables.reserve(kNodes);
    Meter bare_variables;
    bare_variables.Start();
    for (int i = 0; i < kNodes; ++i) {
      auto* variable = space.AddNode(std::make_unique<scada::GenericVariable>(
          NodeId(i, 10), scada::QualifiedName(), scada::LocalizedText(),
          &std.double_type, scada::Variant(1.0)));
      scada::AddReference(std.has_type_definition, *variable, *type);
      scada::AddReference(std.organizes, std.objects_folder, *variable);
      variables.push_back(variable);
    }
    bare_variables.Stop();

    Meter properties;
    properties.Start();
    for (int i = 0; i < kNodes; ++i) {
      for (int p = 0; p < 2; ++p) {
        auto* property = space.AddNode(std::make_unique<scada::GenericVariable>(
            NodeId(i * 2 + p, 11), scada::QualifiedName(),
            scada::LocalizedText(), &std.double_type, scada::Variant(0.0)));
        scada::AddReference(std.has_type_definition, *property,
                            std.property_type);
        scada::AddReference(std.has_property, *variables[i], *property);
      }
    }
    properties.Stop();

    ReportBytes(state, objects.requested, "object_bytes");
    ReportBytes(state, objects.heap, "object_heap_bytes");
    ReportBytes(state, bare_variables.requested, "variable_bytes");
    ReportBytes(state, bare_variables.heap, "variable_heap_bytes");
    ReportBytes(state, bare_variables.requested + properties.requested,
                "variable_with_2_properties_bytes");
    ReportBytes(state, bare_variables.heap + properties.heap,
                "variable_with_2_properties_heap_bytes");
    state.counters["sizeof_GenericObject"] = sizeof(scada::GenericObject);
    state.counters["sizeof_GenericVariable"] = sizeof(scada::GenericVariable);
  }
}
BENCHMARK(BM_MemoryPerNode)->Iterations(1)->Unit(benchmark::kMillisecond);

// One node's long reference list (a wide folder, a type's instances) losing
// its oldest entries one at a time, as when items are deleted one request
// at a time: args are the list's length, the removals, and whether the list
// is read after each removal (a client browsing meanwhile). The baseline
// does the same removals on a plain array by scan and shift: find the last
// equal entry from the end and close the gap. Removing a whole list without
// reads, at two lengths, shows the growth: linear for the list, quadratic
// for the baseline.
struct ReferenceHub {
  explicit ReferenceHub(int count) : space(nullptr) {
    for (int i = 0; i < count; ++i)
      nodes.push_back(std::make_unique<scada::GenericObject>());
  }

  void Fill() {
    for (auto& node : nodes) scada::AddReference(organizes(), hub, *node);
  }
  const scada::ReferenceType& organizes() {
    return space.standard_address_space().organizes;
  }

  AddressSpaceImpl2 space;
  scada::GenericObject hub;
  std::vector<std::unique_ptr<scada::GenericObject>> nodes;
};

void BM_RemoveOldestReferences(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int removals = static_cast<int>(state.range(1));
  const bool read = state.range(2) != 0;
  ReferenceHub fixture(size);
  const scada::References& list = fixture.hub.forward_references();
  for (auto _ : state) {
    state.PauseTiming();
    fixture.Fill();
    state.ResumeTiming();
    for (int i = 0; i < removals; ++i) {
      scada::DeleteReference(fixture.organizes(), fixture.hub,
                             *fixture.nodes[i]);
      if (read && !list.empty()) benchmark::DoNotOptimize(list.front());
    }
    state.PauseTiming();
    scada::DeleteAllReferences(fixture.hub);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * removals);
}
BENCHMARK(BM_RemoveOldestReferences)
    ->Args({70000, 2000, 0})
    ->Args({70000, 2000, 1})
    ->Args({10000, 10000, 0})
    ->Args({40000, 40000, 0})
    ->Args({10000, 10000, 1})
    ->Args({40000, 40000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_RemoveOldestReferencesScanAndShiftBaseline(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int removals = static_cast<int>(state.range(1));
  ReferenceHub fixture(size);
  std::vector<scada::Reference> list;
  for (auto _ : state) {
    state.PauseTiming();
    list.clear();
    for (auto& node : fixture.nodes)
      list.push_back({&fixture.organizes(), node.get()});
    state.ResumeTiming();
    for (int i = 0; i < removals; ++i) {
      const scada::Reference reference{&fixture.organizes(),
                                       fixture.nodes[i].get()};
      auto found = std::find(list.rbegin(), list.rend(), reference);
      if (found != list.rend()) list.erase(std::next(found).base());
      if (!list.empty()) benchmark::DoNotOptimize(list.front());
    }
  }
  state.SetItemsProcessed(state.iterations() * removals);
}
BENCHMARK(BM_RemoveOldestReferencesScanAndShiftBaseline)
    ->Args({70000, 2000})
    ->Args({10000, 10000})
    ->Args({40000, 40000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
