// Cost of building the server's type model at start-up: time and memory to
// build the full model into a fresh address space. The baseline in the same
// run builds the fresh address space alone (standard and static nodes), so
// the model's own share is the difference. Memory is measured from the
// allocator: a replaced global operator new keeps each block's size, and
// the counters report the bytes still held and the blocks allocated by one
// build.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include "benchmark/benchmark.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_factory.h"
#include "core/node_state.h"
#include "core/status.h"
#include "core/type_model/scada_address_space.h"

namespace {

std::atomic<long> g_live_bytes{0};
std::atomic<long> g_allocations{0};

// Keeps the requested size in front of the block; 16 bytes keep the
// alignment that operator new promises.
constexpr size_t kHeader = 16;

void* Allocate(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  g_live_bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(block) + kHeader;
}

void Free(void* p) {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_live_bytes.fetch_sub(static_cast<long>(*static_cast<size_t*>(block)),
                         std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }

namespace {

// The server's own factory comes with the node managers; plain folders and
// objects stand in for its nodes, as the node manager's would cost at least
// that much.
class PlainNodeFactory : public NodeFactory {
 public:
  explicit PlainNodeFactory(AddressSpaceImpl& address_space)
      : generic_(address_space) {}

  Result CreateNode(const scada::NodeState& node_state) override {
    scada::NodeState plain = node_state;
    plain.properties.clear();
    return generic_.CreateNode(plain);
  }

 private:
  GenericNodeFactory generic_;
};

template <class Build>
void MeasureBuild(benchmark::State& state, Build build) {
  long held = 0;
  long allocations = 0;
  size_t nodes = 0;
  for (auto _ : state) {
    long bytes_before = g_live_bytes.load();
    long allocations_before = g_allocations.load();
    auto space = std::make_unique<AddressSpaceImpl2>(nullptr);
    build(*space);
    held = g_live_bytes.load() - bytes_before;
    allocations = g_allocations.load() - allocations_before;
    nodes = space->node_count();
    benchmark::DoNotOptimize(space.get());
    state.PauseTiming();
    space.reset();
    state.ResumeTiming();
  }
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["nodes"] = static_cast<double>(nodes);
}

// Baseline: the fresh address space alone.
void BM_FreshAddressSpace(benchmark::State& state) {
  MeasureBuild(state, [](AddressSpaceImpl2&) {});
}
BENCHMARK(BM_FreshAddressSpace);

void BM_BuildTypeModel(benchmark::State& state) {
  MeasureBuild(state, [](AddressSpaceImpl2& space) {
    PlainNodeFactory factory(space);
    CreateScadaAddressSpace(space, factory);
  });
}
BENCHMARK(BM_BuildTypeModel);

}  // namespace

BENCHMARK_MAIN();
