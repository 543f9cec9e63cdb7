// Throughput of the server's task posting and timers. Each posting benchmark
// runs beside the plain boost::asio::post to an io_context that another
// thread runs, the baseline; timer arm/cancel runs beside a bare
// boost::asio::steady_timer doing the same.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "benchmark/benchmark.h"
#include "common/thread_executor.h"
#include "common/timer.h"

namespace {

using namespace std::chrono_literals;

// An io_context run by its own thread, as the io thread runs the server's.
class IoThread {
 public:
  IoThread()
      : guard_(boost::asio::make_work_guard(io_context_)),
        thread_([this] { io_context_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    thread_.join();
  }

  boost::asio::io_context& io_context() { return io_context_; }

  // Waits until everything posted before has run.
  void Flush() {
    std::promise<void> done;
    boost::asio::post(io_context_, [&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      guard_;
  std::thread thread_;
};

// Tasks per second from post to run: each iteration posts a batch and waits
// until the consumer thread has run all of it, so the figure is the
// throughput of the queue and its thread, not only the cost of posting.
constexpr int kBatch = 1024;

void SetTasks(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Baseline: a plain lambda posted to the io_context.
void BM_AsioPostLambda(benchmark::State& state) {
  IoThread io;
  int64_t runs = 0;  // Touched by the io thread only.
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      boost::asio::post(io.io_context(), [&runs] { ++runs; });
    io.Flush();
  }
  benchmark::DoNotOptimize(runs);
  SetTasks(state);
}
BENCHMARK(BM_AsioPostLambda)->UseRealTime();

// A task in the executors' form (std::function<void()>) posted to the
// io_context.
void BM_IoContextPostTask(benchmark::State& state) {
  IoThread io;
  int64_t runs = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      std::function<void()> task = [&runs] { ++runs; };
      boost::asio::post(io.io_context(), std::move(task));
    }
    io.Flush();
  }
  benchmark::DoNotOptimize(runs);
  SetTasks(state);
}
BENCHMARK(BM_IoContextPostTask)->UseRealTime();

void BM_ThreadExecutorPostTask(benchmark::State& state) {
  ThreadExecutor executor;
  int64_t runs = 0;  // Touched by the worker only.
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) executor.PostTask([&runs] { ++runs; });
    std::promise<void> done;
    executor.PostTask([&done] { done.set_value(); });
    done.get_future().wait();
  }
  benchmark::DoNotOptimize(runs);
  SetTasks(state);
}
BENCHMARK(BM_ThreadExecutorPostTask)->UseRealTime();

// Cancelled waits complete with operation_aborted; they are drained now and
// then so that the queue does not grow through the run.
constexpr int kDrainEvery = 1024;

// Baseline: a bare steady timer armed and cancelled.
void BM_AsioTimerArmCancel(benchmark::State& state) {
  boost::asio::io_context io_context;
  boost::asio::steady_timer timer(io_context);
  int n = 0;
  for (auto _ : state) {
    timer.expires_after(1h);
    timer.async_wait([](const boost::system::error_code&) {});
    timer.cancel();
    if (++n % kDrainEvery == 0) io_context.poll();
  }
  io_context.poll();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsioTimerArmCancel);

void BM_TimerArmCancel(benchmark::State& state) {
  boost::asio::io_context io_context;
  Timer timer(io_context);
  int n = 0;
  for (auto _ : state) {
    timer.StartOnce(1h, [] {});
    timer.Stop();
    if (++n % kDrainEvery == 0) io_context.poll();
  }
  io_context.poll();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerArmCancel);

}  // namespace

BENCHMARK_MAIN();
