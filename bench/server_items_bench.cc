// Formula evaluation over item values, against the same computations written
// as C++ lambdas over the same records (the baseline), and the parse time of
// the formulas. Heap allocations are counted per evaluation: a numeric
// formula must not allocate.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/data_value.h"
#include "core/variant.h"
#include "server/items/scada_expression.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Not inlined: the compiler would otherwise pair an inlined free() with a
// new-expression and warn.
__attribute__((noinline)) void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

constexpr char kSum[] = "TS.12 * 2 + TS.13";
constexpr char kIf[] = "If(TS.5, TS.6, -1)";

// Changing inputs, so that neither side can fold the work away.
std::vector<scada::Variant> Inputs() {
  std::vector<scada::Variant> inputs;
  for (int i = 0; i < 1024; ++i)
    inputs.emplace_back(static_cast<double>(i % 7) - 1.5);
  return inputs;
}

void ReportAllocations(benchmark::State& state, long before) {
  state.counters["allocs_per_eval"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before),
      benchmark::Counter::kAvgIterations);
}

// Evaluates `text` while its two items take changing values.
void RunFormula(benchmark::State& state, const char* text) {
  const std::vector<scada::Variant> inputs = Inputs();
  ScadaExpression expression;
  expression.Parse(text);
  auto& items = expression.items();
  size_t i = 0;
  const long before = g_allocations.load();
  for (auto _ : state) {
    items[0].value.value = inputs[i & 1023];
    items[1].value.value = inputs[(i + 3) & 1023];
    ++i;
    benchmark::DoNotOptimize(expression.Evaluate());
  }
  ReportAllocations(state, before);
}

// The baseline: `formula` over the same records and the same inputs.
template <class Formula>
void RunLambda(benchmark::State& state, Formula formula) {
  const std::vector<scada::Variant> inputs = Inputs();
  std::vector<scada::DataValue> items(2);
  size_t i = 0;
  const long before = g_allocations.load();
  for (auto _ : state) {
    items[0].value = inputs[i & 1023];
    items[1].value = inputs[(i + 3) & 1023];
    ++i;
    benchmark::DoNotOptimize(formula(items));
  }
  ReportAllocations(state, before);
}

void BM_FormulaSum(benchmark::State& state) { RunFormula(state, kSum); }
BENCHMARK(BM_FormulaSum);

void BM_LambdaSum(benchmark::State& state) {
  RunLambda(state, [](const std::vector<scada::DataValue>& records) {
    double a = 0, b = 0;
    if (!records[0].value.Get(a) || !records[1].value.Get(b))
      return scada::Variant();
    return scada::Variant(a * 2 + b);
  });
}
BENCHMARK(BM_LambdaSum);

void BM_FormulaIf(benchmark::State& state) { RunFormula(state, kIf); }
BENCHMARK(BM_FormulaIf);

void BM_LambdaIf(benchmark::State& state) {
  RunLambda(state, [](const std::vector<scada::DataValue>& records) {
    double condition = 0, then_value = 0;
    if (!records[0].value.Get(condition) || !records[1].value.Get(then_value))
      return scada::Variant();
    return scada::Variant(condition != 0.0 ? then_value : -1.0);
  });
}
BENCHMARK(BM_LambdaIf);

void BM_ParseFormula(benchmark::State& state) {
  const char* text = state.range(0) == 0 ? kSum : kIf;
  for (auto _ : state) {
    ScadaExpression expression;
    expression.Parse(text);
    benchmark::DoNotOptimize(expression.items().data());
  }
}
BENCHMARK(BM_ParseFormula)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
