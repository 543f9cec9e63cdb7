// Aggregated monitored items. Folding: one day of second values (86,400)
// read from history by one item, for each aggregate, against a plain loop
// over the same values (the baseline). Live path: 1,000 Total items on one
// source (a variable handle, as devices and data items publish into), each
// value emitted by every item, against a bare post of one lambda per value
// and item to the same io_context (the hop the strand makes).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <limits>
#include <memory>
#include <vector>

#include "core/address_space/variable_handle.h"
#include "core/data_value.h"
#include "server/items/aggregate_monitored_item.h"

namespace {

constexpr int kDayValues = 86400;

class BenchSourceItem : public scada::MonitoredItem {
 public:
  void Subscribe() override {}
};

class BenchSources : public scada::MonitoredItemService {
 public:
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId&, const scada::MonitoringParameters&) override {
    auto item = std::make_shared<BenchSourceItem>();
    items.push_back(item);
    return item;
  }
  std::vector<std::weak_ptr<BenchSourceItem>> items;
};

// One variable's value source, as a device or data item publishes into it:
// each subscription is a monitored item over the same handle.
class BenchLiveSource : public scada::MonitoredItemService {
 public:
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId&, const scada::MonitoringParameters&) override {
    return scada::CreateMonitoredItem(handle_);
  }
  void Feed(const scada::DataValue& value) { handle_->UpdateData(value); }

 private:
  const std::shared_ptr<scada::VariableHandleImpl> handle_ =
      scada::VariableHandleImpl::Create();
};

class BenchHistory : public scada::HistoryService {
 public:
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      scada::HistoryReadRawCallback callback) override {
    std::vector<scada::DataValue> values;
    values.reserve(kDayValues);
    for (int i = 0; i < kDayValues; ++i) {
      const base::Time time = details.from + base::TimeDelta::FromSeconds(i);
      values.emplace_back(double(i % 1000), 0, time, time);
    }
    callback(scada::Status(), std::move(values), {});
  }
  void HistoryReadEvents(const scada::NodeId&, base::Time, base::Time,
                         const scada::EventFilter&,
                         scada::HistoryReadEventsCallback) override {}
};

// The seven aggregate types as arguments.
void EachAggregate(benchmark::internal::Benchmark* benchmark) {
  for (int type : {2344, 2342, 2352, 2346, 2347, 2357, 2358})
    benchmark->Arg(type);
}

scada::AggregateFilter DayFilter(uint32_t type) {
  // Today's interval began at the last midnight (UTC).
  return {base::Time::UnixEpoch(), base::TimeDelta::FromDays(1),
          scada::NodeId(type, 0)};
}

void BM_ItemFoldsDayOfHistory(benchmark::State& state) {
  const uint32_t type = static_cast<uint32_t>(state.range(0));
  boost::asio::io_context io_context;
  BenchSources sources;
  BenchHistory history;
  AggregateMonitoredItemService service({io_context, sources, history});
  size_t emitted = 0;
  for (auto _ : state) {
    auto item = service.CreateMonitoredItem(
        {scada::NodeId(1, 1), scada::AttributeId::VALUE}, DayFilter(type));
    item->set_data_change_handler(
        [&emitted](const scada::DataValue&) { ++emitted; });
    item->Subscribe();
    io_context.restart();
    io_context.run();
    item.reset();
    sources.items.clear();
    io_context.restart();
    io_context.run();
  }
  benchmark::DoNotOptimize(emitted);
  state.SetItemsProcessed(state.iterations() * kDayValues);
}
BENCHMARK(BM_ItemFoldsDayOfHistory)->Apply(EachAggregate);

// The baseline: the same values made and folded by a plain loop.
void BM_PlainLoopOverDay(benchmark::State& state) {
  const uint32_t type = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    std::vector<scada::DataValue> values;
    values.reserve(kDayValues);
    const base::Time begin = base::Time::UnixEpoch();
    for (int i = 0; i < kDayValues; ++i) {
      const base::Time time = begin + base::TimeDelta::FromSeconds(i);
      values.emplace_back(double(i % 1000), 0, time, time);
    }
    double sum = 0, minimum = std::numeric_limits<double>::max(),
           maximum = std::numeric_limits<double>::lowest();
    uint32_t count = 0;
    for (const auto& value : values) {
      double number = 0;
      if (type == 2352) {
        ++count;
        continue;
      }
      if (type == 2357 || type == 2358) {
        benchmark::DoNotOptimize(value.value);
        continue;
      }
      if (!value.value.Get(number)) continue;
      sum += number;
      ++count;
      minimum = std::min(minimum, number);
      maximum = std::max(maximum, number);
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(minimum);
    benchmark::DoNotOptimize(maximum);
  }
  state.SetItemsProcessed(state.iterations() * kDayValues);
}
BENCHMARK(BM_PlainLoopOverDay)->Apply(EachAggregate);

constexpr int kLiveItems = 1000;

class EmptyHistory : public scada::HistoryService {
 public:
  void HistoryReadRaw(const scada::HistoryReadRawDetails&,
                      scada::HistoryReadRawCallback callback) override {
    callback(scada::Status(), {}, {});
  }
  void HistoryReadEvents(const scada::NodeId&, base::Time, base::Time,
                         const scada::EventFilter&,
                         scada::HistoryReadEventsCallback) override {}
};

// One value to 1,000 items; items processed = values x items.
void BM_LiveValueToThousandItems(benchmark::State& state) {
  boost::asio::io_context io_context;
  BenchLiveSource sources;
  EmptyHistory history;
  AggregateMonitoredItemService service({io_context, sources, history});
  size_t emitted = 0;
  std::vector<std::shared_ptr<scada::MonitoredItem>> items;
  for (int i = 0; i < kLiveItems; ++i) {
    auto item = service.CreateMonitoredItem(
        {scada::NodeId(1, 1), scada::AttributeId::VALUE},
        scada::AggregateFilter{base::Time::UnixEpoch(),
                               base::TimeDelta::FromMinutes(1),
                               scada::NodeId(2344, 0)});
    item->set_data_change_handler(
        [&emitted](const scada::DataValue&) { ++emitted; });
    item->Subscribe();
    items.push_back(std::move(item));
  }
  io_context.run();
  base::Time time = base::Time::Now();
  for (auto _ : state) {
    time += base::TimeDelta::FromMilliseconds(1);
    sources.Feed(scada::DataValue(1.0, 0, time, time));
    io_context.restart();
    io_context.run();
  }
  if (emitted != static_cast<size_t>(state.iterations()) * kLiveItems)
    state.SkipWithError("a value was not emitted once by every item");
  state.SetItemsProcessed(state.iterations() * kLiveItems);
  items.clear();
  io_context.restart();
  io_context.run();
}
BENCHMARK(BM_LiveValueToThousandItems);

// The baseline: a bare post of one lambda per value and item.
void BM_BarePostPerItem(benchmark::State& state) {
  boost::asio::io_context io_context;
  size_t handled = 0;
  const scada::DataValue value(1.0, 0, base::Time::Now(), base::Time::Now());
  for (auto _ : state) {
    for (int i = 0; i < kLiveItems; ++i)
      boost::asio::post(io_context, [&handled, value] {
        benchmark::DoNotOptimize(value);
        ++handled;
      });
    io_context.restart();
    io_context.run();
  }
  benchmark::DoNotOptimize(handled);
  state.SetItemsProcessed(state.iterations() * kLiveItems);
}
BENCHMARK(BM_BarePostPerItem);

}  // namespace

BENCHMARK_MAIN();
