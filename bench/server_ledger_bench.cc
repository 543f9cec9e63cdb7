// One admission decision of a door (`Admission::Admit`), with and without
// a crowd holding every place.
//
// BM_AdmitFreePlace, the baseline, admits one connection into an empty pool
// and closes it. BM_AdmitChurningCrowd holds all 1,024 places with a crowd
// of 1,100 /24s, one address each, reopening in turn about 1,000 times a
// second: each iteration is the next crowd connection, which takes the
// oldest place of another /24, the one taken counted as given up.
// BM_AdmitRootBesideCrowd asks (`Check`) for a newcomer of a fresh /24
// beside that crowd. The crowd's run reports its time against the
// baseline's (vs_free_place): what a decision costs with the places held,
// which must not grow with their number.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "benchmark/benchmark.h"
#include "server/ledger/admission.h"

namespace {

using base::TimeDelta;
using base::TimeTicks;

constexpr int kCrowdGroups = 1100;
double g_free_place_ns = 0;

TimeTicks Start() {
  return TimeTicks() + TimeDelta::FromSeconds(1000);
}

std::vector<std::string> CrowdAddresses() {
  std::vector<std::string> addresses;
  for (int i = 0; i < kCrowdGroups; ++i) {
    addresses.push_back("10." + std::to_string(i / 250) + "." +
                        std::to_string(i % 250) + ".7");
  }
  return addresses;
}

double NanosecondsPerIteration(benchmark::State& state) {
  return state.iterations() == 0
             ? 0
             : 1e9 * state.counters["seconds"] / state.iterations();
}

// A crowd that fills every place, one connection a millisecond, each of its
// addresses reopening every 1.1 s: within its rate, as the harness's.
struct Crowd {
  Admission admission;
  std::vector<std::string> addresses = CrowdAddresses();
  TimeTicks now = Start();
  LedgerHolderId next_id = 1;
  size_t next_address = 0;

  Crowd() {
    while (admission.places().total() < admission.limits().places) Next();
    // Past the grace of the first ones.
    for (int i = 0; i < 2000; ++i) Next();
  }

  Admission::Decision Next() {
    now += TimeDelta::FromMilliseconds(1);
    const std::string& address = addresses[next_address];
    next_address = (next_address + 1) % addresses.size();
    return admission.Admit(address, next_id++, now);
  }
};

void BM_AdmitFreePlace(benchmark::State& state) {
  Admission admission;
  TimeTicks now = Start();
  LedgerHolderId id = 1;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    now += TimeDelta::FromMilliseconds(1);
    auto decision = admission.Admit("192.168.1.7", id, now);
    benchmark::DoNotOptimize(decision);
    admission.Closed(id++, now, /*given_up=*/false);
  }
  state.counters["seconds"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();
  g_free_place_ns = NanosecondsPerIteration(state);
}

void BM_AdmitChurningCrowd(benchmark::State& state) {
  Crowd crowd;
  size_t taken = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto decision = crowd.Next();
    taken += decision.take.has_value();
    benchmark::DoNotOptimize(decision);
  }
  state.counters["seconds"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();
  state.counters["places_held"] =
      static_cast<double>(crowd.admission.places().total());
  state.counters["taken_per_decision"] =
      state.iterations() ? static_cast<double>(taken) / state.iterations() : 0;
  if (g_free_place_ns > 0)
    state.counters["vs_free_place"] =
        NanosecondsPerIteration(state) / g_free_place_ns;
}

void BM_AdmitRootBesideCrowd(benchmark::State& state) {
  Crowd crowd;
  size_t admitted = 0;
  for (auto _ : state) {
    // The crowd goes on between the root's tries, as it does at the door.
    state.PauseTiming();
    crowd.Next();
    state.ResumeTiming();
    auto decision = crowd.admission.Check("172.16.5.9", crowd.now);
    admitted += decision.admitted();
    benchmark::DoNotOptimize(decision);
  }
  state.counters["admitted"] =
      state.iterations() ? static_cast<double>(admitted) / state.iterations()
                         : 0;
}

}  // namespace

BENCHMARK(BM_AdmitFreePlace);
BENCHMARK(BM_AdmitChurningCrowd);
BENCHMARK(BM_AdmitRootBesideCrowd);

BENCHMARK_MAIN();
