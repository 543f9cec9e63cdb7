// Reads through `Audit` against the same reads straight to the inner
// service, in one run. The inner service answers a batch of ten values at
// once, as the server node manager does for variables of the address space.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "base/time/time.h"
#include "server/audit.h"

namespace {

class BenchAttributeService : public scada::AttributeService,
                              public scada::ViewService {
 public:
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override {
    std::vector<scada::DataValue> values;
    values.reserve(value_ids.size());
    const base::Time now = base::Time::Now();
    for (size_t i = 0; i < value_ids.size(); ++i)
      values.emplace_back(scada::Variant(static_cast<double>(i)), 0, now, now);
    callback(scada::Status(), std::move(values));
  }
  void Write(const scada::WriteValue&, const scada::NodeId&,
             scada::StatusCallback callback) override {
    callback(scada::Status());
  }
  void Browse(const std::vector<scada::BrowseDescription>&,
              scada::BrowseCallback callback) override {
    callback(scada::Status(), {});
  }
  void TranslateBrowsePath(const scada::NodeId&, const scada::RelativePath&,
                           scada::TranslateBrowsePathCallback callback) override {
    callback(scada::Status(), {}, 0);
  }
  void Subscribe(scada::ViewEvents&) override {}
  void Unsubscribe(scada::ViewEvents&) override {}
};

class NullAuditLogger : public AuditLogger {
 public:
  void Write(const char*, const DurationStats&) override {}
};

std::vector<scada::ReadValueId> BenchIds() {
  std::vector<scada::ReadValueId> ids;
  for (uint32_t i = 0; i < 10; ++i) ids.push_back({scada::NodeId(i + 1, 7)});
  return ids;
}

// Both variants run the io_context's ready handlers after each read, as
// the io thread would.
void RunReads(benchmark::State& state, scada::AttributeService& service,
              boost::asio::io_context& io_context) {
  const std::vector<scada::ReadValueId> ids = BenchIds();
  size_t answered = 0;
  for (auto _ : state) {
    service.Read(ids, [&](scada::Status&&, std::vector<scada::DataValue>&& v) {
      answered += v.size();
    });
    io_context.poll();
  }
  benchmark::DoNotOptimize(answered);
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadDirect(benchmark::State& state) {
  boost::asio::io_context io_context;
  auto root = std::make_shared<BenchAttributeService>();
  RunReads(state, *root, io_context);
}
BENCHMARK(BM_ReadDirect);

void BM_ReadThroughAudit(benchmark::State& state) {
  boost::asio::io_context io_context;
  auto root = std::make_shared<BenchAttributeService>();
  auto audit = std::make_shared<Audit>(
      io_context, std::make_shared<NullAuditLogger>(), root, root);
  RunReads(state, *audit, io_context);
}
BENCHMARK(BM_ReadThroughAudit);

}  // namespace

BENCHMARK_MAIN();
