// Attribute reads and browses over the address space, each beside a
// baseline that does the same node work without the service: the ratio is
// the cost of the service layer (resolution, result records, callback).

#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node.h"
#include "core/address_space/variable.h"
#include "core/services/attribute_service_impl.h"
#include "core/services/view_service_impl.h"
#include "core/standard_node_ids.h"

namespace {

constexpr int kCount = 1000;

// 1,000 variables organized under one folder.
class Model {
 public:
  // Builds the tree top down: the folder is linked under the objects folder, then each variable
  // gets its type definition and is organized under the folder. The folder thus ends with 1,000
  // forward references to children, which the browse and copy benchmarks walk.
  Model() {
    auto& standard = space_.standard_address_space();
    folder_ = space_.AddNode(std::make_unique<scada::GenericObject>(
        scada::NodeId(1, 7), scada::QualifiedName("Folder"),
        scada::LocalizedText()));
    scada::AddReference(standard.organizes, standard.objects_folder, *folder_);
    for (int i = 0; i < kCount; ++i) {
      // Ids run from 1000 to 1999 and stay clear of the folder's id 1. Values are i * 0.5, so the
      // last one is 499.5. The unique_ptr is handed to the address space and a raw pointer comes
      // back for linking.
      auto* variable = space_.AddNode(std::make_unique<scada::GenericVariable>(
          scada::NodeId(1000 + i, 7), scada::QualifiedName("V"),
          scada::LocalizedText(), &standard.double_type,
          scada::Variant(i * 0.5)));
      scada::AddReference(standard.has_type_definition, *variable,
                          standard.base_variable_type);
      scada::AddReference(standard.organizes, *folder_, *variable);
      // Kept in creation order, so the service and the direct baseline visit the same nodes in the
      // same order.
      ids_.push_back({variable->id(), scada::AttributeId::VALUE});
    }
  }

  AddressSpaceImpl2& space() { return space_; }
  scada::Node& folder() { return *folder_; }
  const std::vector<scada::ReadValueId>& ids() const { return ids_; }

 private:
  AddressSpaceImpl2 space_{nullptr};
  // Points to a node handed over to `space_`, so it must not be used after the model is gone.
  scada::Node* folder_ = nullptr;
  std::vector<scada::ReadValueId> ids_;
};

void BM_ReadValue1000(benchmark::State& state) {
  Model model;
  // The model is declared before the service, so it is destroyed after it.
  AttributeServiceImpl service({model.space()});
  for (auto _ : state) {
    // Lives for one pass and is captured by reference, so the benchmark relies on `Read` calling
    // back before it returns.
    size_t count = 0;
    service.Read(model.ids(),
                 [&](scada::Status&&, std::vector<scada::DataValue>&& values) {
                   count = values.size();
                 });
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ReadValue1000);

// Baseline: the same lookups and value copies, straight from the nodes.
void BM_GetValue1000Direct(benchmark::State& state) {
  Model model;
  for (auto _ : state) {
    // Made anew in each pass, so allocating the result vector counts as part of the baseline.
    std::vector<scada::DataValue> values(kCount);
    for (int i = 0; i < kCount; ++i) {
      // The result of `AsVariable` is used without a null check; this holds because `ids()` lists
      // only variables that the model itself added.
      values[i] =
          scada::AsVariable(model.space().GetNode(model.ids()[i].node_id))
              ->GetValue();
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_GetValue1000Direct);

void BM_Browse1000Children(benchmark::State& state) {
  Model model;
  ViewServiceImpl service({model.space()});
  scada::BrowseDescription description;
  description.node_id = model.folder().id();
  description.direction = scada::BrowseDirection::Forward;
  // The children hang on organizes references while the filter names their hierarchical supertype,
  // so `include_subtypes` must be true for them to match.
  description.reference_type_id = scada::id::HierarchicalReferences;
  description.include_subtypes = true;
  std::vector<scada::BrowseDescription> descriptions{description};
  for (auto _ : state) {
    size_t count = 0;
    service.Browse(
        descriptions,
        [&](scada::Status&&, std::vector<scada::BrowseResult>&& results) {
          // One description was passed, so its result is the one at index 0.
          count = results[0].references.size();
        });
    benchmark::DoNotOptimize(count);
  }
  // One item is a browse of the whole folder, whereas the read benchmarks count each value.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Browse1000Children);

// Baseline: copying the same forward list into reference records, without
// lookup or type filter.
void BM_CopyForwardReferences1000(benchmark::State& state) {
  Model model;
  for (auto _ : state) {
    // Starts empty with no reserve, so the repeated growth is part of the measured time.
    std::vector<scada::ReferenceDescription> references;
    for (const scada::Reference& reference :
         model.folder().forward_references()) {
      references.push_back({reference.type->id(), true, reference.node->id()});
    }
    benchmark::DoNotOptimize(references.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyForwardReferences1000);

}  // namespace

BENCHMARK_MAIN();
