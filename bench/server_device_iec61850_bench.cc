// Reference conversions of the IEC 61850 devices. BM_ReferenceRoundTrip
// turns realistic MMS-form references into object references and back, as
// reads, controls and data-set members do; BM_PlainReplace replaces '$' by
// '.' in copies of the same strings, the baseline of references/s. The
// round trip should stay within 3x of the baseline.

#include <algorithm>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "server/device/iec61850/mms_reference.h"

namespace {

std::vector<std::string> RealisticReferences() {
  std::vector<std::string> references;
  const char* const kNodes[] = {"GGIO1", "MMXU1", "XCBR1", "CSWI1", "PTOC1"};
  for (int device = 1; device <= 4; ++device) {
    for (const char* node : kNodes) {
      const std::string prefix =
          "IED" + std::to_string(device) + "_CTRL/" + node;
      references.push_back(prefix + "$ST$Ind1$stVal");
      references.push_back(prefix + "$ST$Pos$q");
      references.push_back(prefix + "$MX$TotW$mag$f");
      references.push_back(prefix + "$MX$PhV$phsA$cVal$mag$f");
      references.push_back(prefix + "$CO$Pos$Oper");
      references.push_back(prefix + "$CF$Pos$ctlModel");
    }
  }
  return references;
}

void BM_ReferenceRoundTrip(benchmark::State& state) {
  const std::vector<std::string> references = RealisticReferences();
  for (auto _ : state) {
    for (const std::string& reference : references) {
      std::string back = iec61850::mms::FromObjectReference(
          iec61850::mms::ToObjectReference(reference));
      benchmark::DoNotOptimize(back);
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(references.size()));
}
BENCHMARK(BM_ReferenceRoundTrip);

void BM_PlainReplace(benchmark::State& state) {
  const std::vector<std::string> references = RealisticReferences();
  for (auto _ : state) {
    for (const std::string& reference : references) {
      std::string copy = reference;
      std::replace(copy.begin(), copy.end(), '$', '.');
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(references.size()));
}
BENCHMARK(BM_PlainReplace);

}  // namespace

BENCHMARK_MAIN();
