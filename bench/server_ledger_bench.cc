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
//
// A pool's charges and its order: 3 or 1,000 principals of 10 holders
// each, every iteration charging one holder and giving back as much from
// another. BM_ChargeRelease, the baseline, is a pool that keeps no order;
// BM_ChargeReleaseOrdered keeps its principals and their holders that may
// shed in the order of what they hold (one in four marked as holding only
// what may not go), and reports its time against the baseline's of as
// many principals (vs_unordered). BM_LargestThatMayShed asks that pool for the
// largest principal with a holder that may shed, its largest such holder,
// and the largest principal, as a budget past its size does for each shed,
// beside BM_LargestByWalk, the same answer found by a walk of the
// principals (what choosing cost when the order was kept beside the pool):
// the one must not grow with the number of principals.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "benchmark/benchmark.h"
#include "server/ledger/admission.h"
#include "server/ledger/client_ledger.h"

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


constexpr int kPoolPrincipals = 1000;
constexpr int kHoldersEach = 10;
// The baseline's time by number of principals.
std::map<int64_t, double> g_unordered_ns;

std::vector<Principal> PoolPrincipals(int count = kPoolPrincipals) {
  std::vector<Principal> principals;
  for (int i = 0; i < count; ++i)
    principals.push_back(Principal::ForUser("u" + std::to_string(i), false));
  return principals;
}

// Fills `pool` with holdings of different sizes, every fourth holder
// holding only what may not go.
void FillPool(LedgerPool& pool, const std::vector<Principal>& principals) {
  for (size_t i = 0; i < principals.size(); ++i) {
    for (int h = 0; h < kHoldersEach; ++h) {
      const LedgerHolderId id = i * kHoldersEach + h + 1;
      pool.Charge(principals[i], id, 100 + (i * 7 + h * 13) % 50);
      if (id % 4 == 0) pool.SetMayShed(id, false);
    }
  }
}

void ChargeRelease(benchmark::State& state, LedgerPool::Order order) {
  const std::vector<Principal> principals = PoolPrincipals(state.range(0));
  LedgerPool pool({.size = 1'000'000}, "bench", order);
  FillPool(pool, principals);
  const LedgerHolderId holders = principals.size() * kHoldersEach;
  LedgerHolderId next = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const LedgerHolderId charged = next % holders + 1;
    const LedgerHolderId released = (next * 7919 + 3) % holders + 1;
    pool.Charge(principals[(charged - 1) / kHoldersEach], charged, 1);
    pool.Release(released, 1);
    ++next;
  }
  state.counters["seconds"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();
}

void BM_ChargeRelease(benchmark::State& state) {
  ChargeRelease(state, LedgerPool::Order::kNone);
  g_unordered_ns[state.range(0)] = NanosecondsPerIteration(state);
}

void BM_ChargeReleaseOrdered(benchmark::State& state) {
  ChargeRelease(state, LedgerPool::Order::kByHoldings);
  if (g_unordered_ns[state.range(0)] > 0)
    state.counters["vs_unordered"] =
        NanosecondsPerIteration(state) / g_unordered_ns[state.range(0)];
}

void BM_LargestThatMayShed(benchmark::State& state) {
  const std::vector<Principal> principals = PoolPrincipals();
  LedgerPool pool({.size = 1'000'000}, "bench",
                  LedgerPool::Order::kByHoldings);
  FillPool(pool, principals);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& asker = principals[i++ % principals.size()].key;
    auto shed = pool.LargestThatMayShed(asker);
    auto largest = pool.Largest();
    benchmark::DoNotOptimize(shed);
    benchmark::DoNotOptimize(largest);
  }
}

// The same answer by a walk of every principal: its holdings, and of those
// with a holder that may shed (every fourth does not) the largest.
void BM_LargestByWalk(benchmark::State& state) {
  const std::vector<Principal> principals = PoolPrincipals();
  LedgerPool pool({.size = 1'000'000}, "bench");
  FillPool(pool, principals);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& asker = principals[i++ % principals.size()].key;
    size_t most = 0;
    size_t best_held = 0;
    const std::string* best = nullptr;
    for (const Principal& principal : principals) {
      const size_t held = pool.HeldByKey(principal.key);
      most = std::max(most, held);
      if (held > best_held || (held == best_held && principal.key == asker)) {
        best_held = held;
        best = &principal.key;
      }
    }
    benchmark::DoNotOptimize(most);
    benchmark::DoNotOptimize(best);
  }
}

}  // namespace

BENCHMARK(BM_AdmitFreePlace);
BENCHMARK(BM_AdmitChurningCrowd);
BENCHMARK(BM_AdmitRootBesideCrowd);
BENCHMARK(BM_ChargeRelease)->Arg(3)->Arg(kPoolPrincipals);
BENCHMARK(BM_ChargeReleaseOrdered)->Arg(3)->Arg(kPoolPrincipals);
BENCHMARK(BM_LargestThatMayShed);
BENCHMARK(BM_LargestByWalk);

BENCHMARK_MAIN();
