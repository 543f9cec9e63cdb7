// The live variables of an IEC 61850 device's model. BM_ApplyValues hands a
// report's batch of 100 values to a registry of 1,000 variables, 10 per
// reference, each watched by a monitored item, with the member list shared
// from report to report as the session delivers it; BM_UpdateDataDirect
// publishes the same values on the same handles directly, the baseline.
// ApplyValues should stay within 1.5x of the baseline.
// BM_ApplyValuesLookedUp gives the batch as a plain list, so that every
// member is looked up by its text, for comparison.

#include <memory>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "benchmark/benchmark.h"
#include "core/address_space/variable_handle.h"
#include "server/device/iec61850/variable.h"
#include "server/device/iec61850/variable_registry.h"

namespace {

constexpr int kReferences = 100;
constexpr int kVariablesPerReference = 10;

struct ModelVariables {
  ModelVariables() : registry(nullptr) {
    for (int r = 0; r < kReferences; ++r) {
      references.push_back("IED1_CTRL/GGIO" + std::to_string(r) +
                           "$MX$AnIn1$mag$f");
    }
    members =
        std::make_shared<const std::vector<std::string>>(references);
    for (int r = 0; r < kReferences; ++r) {
      for (int v = 0; v < kVariablesPerReference; ++v) {
        auto variable =
            std::make_shared<iec61850::Variable>(registry, references[r]);
        auto item = scada::CreateMonitoredItem(variable);
        item->set_data_change_handler([this](const scada::DataValue& value) {
          delivered += value.qualifier + 1;
        });
        item->Subscribe();
        items.push_back(std::move(item));
        handles[r].push_back(std::move(variable));
      }
    }
    // Two batches that differ in every value, so that no value repeats the
    // last one (a repeat is dropped early).
    const base::Time now = base::Time::Now();
    for (int b = 0; b < 2; ++b) {
      for (int r = 0; r < kReferences; ++r) {
        const base::Time time = now + base::TimeDelta::FromSeconds(b);
        batches[b].push_back(
            scada::DataValue(scada::Variant(r + 0.5 * b), 0, time, time));
      }
    }
  }

  iec61850::VariableRegistry registry;
  std::vector<std::string> references;
  std::shared_ptr<const std::vector<std::string>> members;
  std::vector<std::shared_ptr<iec61850::Variable>> handles[kReferences];
  std::vector<std::unique_ptr<scada::MonitoredItem>> items;
  std::vector<scada::DataValue> batches[2];
  int64_t delivered = 0;
};

// `shared`: the member list as the session shares it; otherwise a plain
// list whose members are looked up one by one.
void ApplyValues(benchmark::State& state, bool shared) {
  ModelVariables model;
  int batch = 0;
  for (auto _ : state) {
    if (shared)
      model.registry.ApplyValues(model.members, model.batches[batch]);
    else
      model.registry.ApplyValues(model.references, model.batches[batch]);
    batch ^= 1;
  }
  benchmark::DoNotOptimize(model.delivered);
  state.SetItemsProcessed(state.iterations() * kReferences *
                          kVariablesPerReference);
}

void BM_ApplyValues(benchmark::State& state) { ApplyValues(state, true); }
BENCHMARK(BM_ApplyValues);

void BM_ApplyValuesLookedUp(benchmark::State& state) {
  ApplyValues(state, false);
}
BENCHMARK(BM_ApplyValuesLookedUp);

void BM_UpdateDataDirect(benchmark::State& state) {
  ModelVariables model;
  int batch = 0;
  for (auto _ : state) {
    const std::vector<scada::DataValue>& values = model.batches[batch];
    for (int r = 0; r < kReferences; ++r) {
      for (auto& handle : model.handles[r]) handle->UpdateData(values[r]);
    }
    batch ^= 1;
  }
  benchmark::DoNotOptimize(model.delivered);
  state.SetItemsProcessed(state.iterations() * kReferences *
                          kVariablesPerReference);
}
BENCHMARK(BM_UpdateDataDirect);

}  // namespace

BENCHMARK_MAIN();
