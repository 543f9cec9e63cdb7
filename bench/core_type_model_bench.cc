// Cost of building the server's type model at start-up: time and memory to
// build the full model into a fresh address space. The baseline in the same
// run adds the same nodes with the same names, values and references to a
// fresh address space with plain `AddNode` and `AddReference` calls (taken
// once from a built model), so the ratio is what the model's builder and its
// declaration tables cost beyond the nodes themselves. The fresh address
// space alone is the floor of both. Memory is measured from the allocator:
// a replaced global operator new keeps each block's size, and the counters
// report the bytes still held and the blocks allocated by one build.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <tuple>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_factory.h"
#include "core/address_space/plain_node_factory_for_testing.h"
#include "core/address_space/variable.h"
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

using PlainNodeFactory = PlainNodeFactoryForTesting;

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

// Floor: the fresh address space alone.
void BM_FreshAddressSpace(benchmark::State& state) {
  MeasureBuild(state, [](AddressSpaceImpl2&) {});
}
BENCHMARK(BM_FreshAddressSpace);

void BuildTypeModel(AddressSpaceImpl2& space) {
  PlainNodeFactory factory(space);
  CreateScadaAddressSpace(space, factory);
}

// What the model adds to a fresh address space, node by node and reference
// by reference, in the order the model has them.
struct ModelContents {
  struct PlainNode {
    scada::NodeClass node_class;
    scada::NodeId id;
    scada::QualifiedName browse_name;
    scada::LocalizedText display_name;
    scada::NodeId data_type_id;  // Variables and variable types.
    scada::Variant value;        // Variables.
  };
  struct PlainReference {
    scada::NodeId type_id;
    scada::NodeId source_id;
    scada::NodeId target_id;
  };
  std::vector<PlainNode> nodes;
  std::vector<PlainReference> references;
};

const ModelContents& GetModelContents() {
  static const ModelContents* contents = [] {
    auto* result = new ModelContents;
    AddressSpaceImpl2 fresh(nullptr);
    AddressSpaceImpl2 model(nullptr);
    BuildTypeModel(model);

    using Key = std::tuple<scada::NodeId, scada::NodeId, scada::NodeId>;
    std::multiset<Key> fresh_references;
    for (scada::Node& node : fresh.nodes()) {
      for (const scada::Reference& reference : node.forward_references()) {
        fresh_references.insert(
            {reference.type->id(), node.id(), reference.node->id()});
      }
    }
    for (scada::Node& node : model.nodes()) {
      if (!fresh.GetNode(node.id())) {
        ModelContents::PlainNode plain{node.GetNodeClass(), node.id(),
                                       node.GetBrowseName(),
                                       node.GetDisplayName(), {}, {}};
        if (auto* variable = scada::AsVariable(&node)) {
          if (variable->GetDataType())
            plain.data_type_id = variable->GetDataType()->id();
          plain.value = variable->GetValue().value;
        } else if (plain.node_class == scada::NodeClass::VariableType) {
          auto& type = static_cast<scada::VariableType&>(node);
          if (type.data_type()) plain.data_type_id = type.data_type()->id();
        }
        result->nodes.push_back(std::move(plain));
      }
      for (const scada::Reference& reference : node.forward_references()) {
        Key key{reference.type->id(), node.id(), reference.node->id()};
        auto i = fresh_references.find(key);
        if (i != fresh_references.end()) {
          fresh_references.erase(i);
          continue;
        }
        result->references.push_back(
            {reference.type->id(), node.id(), reference.node->id()});
      }
    }
    // Data types first, so that variables find theirs.
    std::stable_partition(
        result->nodes.begin(), result->nodes.end(),
        [](const ModelContents::PlainNode& plain) {
          return plain.node_class == scada::NodeClass::DataType;
        });
    return result;
  }();
  return *contents;
}

const scada::DataType* FindDataType(AddressSpaceImpl2& space,
                                    const scada::NodeId& id) {
  scada::Node* node = id.IsNull() ? nullptr : space.GetNode(id);
  return node && node->GetNodeClass() == scada::NodeClass::DataType
             ? static_cast<const scada::DataType*>(node)
             : nullptr;
}

std::unique_ptr<scada::Node> MakePlainNode(
    AddressSpaceImpl2& space, const ModelContents::PlainNode& plain) {
  switch (plain.node_class) {
    case scada::NodeClass::ObjectType:
      return std::make_unique<scada::ObjectType>(plain.id, plain.browse_name,
                                                 plain.display_name);
    case scada::NodeClass::VariableType:
      return std::make_unique<scada::VariableType>(
          plain.id, plain.browse_name, plain.display_name,
          FindDataType(space, plain.data_type_id));
    case scada::NodeClass::DataType:
      return std::make_unique<scada::DataType>(plain.id, plain.browse_name,
                                               plain.display_name);
    case scada::NodeClass::ReferenceType:
      return std::make_unique<scada::ReferenceType>(
          plain.id, plain.browse_name, plain.display_name);
    case scada::NodeClass::Variable:
      return std::make_unique<scada::GenericVariable>(
          plain.id, plain.browse_name, plain.display_name,
          FindDataType(space, plain.data_type_id), plain.value);
    default:
      return std::make_unique<scada::GenericObject>(
          plain.id, plain.browse_name, plain.display_name);
  }
}

// Baseline: the same nodes and references, added one by one.
void BM_AddSameNodesPlainly(benchmark::State& state) {
  const ModelContents& contents = GetModelContents();
  MeasureBuild(state, [&contents](AddressSpaceImpl2& space) {
    for (const ModelContents::PlainNode& plain : contents.nodes)
      space.AddNode(MakePlainNode(space, plain));
    for (const ModelContents::PlainReference& reference : contents.references) {
      scada::AddReference(space, reference.type_id, reference.source_id,
                          reference.target_id);
    }
  });
  state.counters["model_nodes"] = static_cast<double>(contents.nodes.size());
  state.counters["model_refs"] =
      static_cast<double>(contents.references.size());
}
BENCHMARK(BM_AddSameNodesPlainly);

void BM_BuildTypeModel(benchmark::State& state) {
  MeasureBuild(state, BuildTypeModel);
}
BENCHMARK(BM_BuildTypeModel);

}  // namespace

BENCHMARK_MAIN();
