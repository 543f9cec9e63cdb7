// Aggregates subscribed by an operator client of the real server executable
// over a data item recorded in the history and fed by a simulation signal:
// each interval's last emission equals the aggregate of the values the
// history holds for that interval, and filters the server cannot serve
// give one Bad value.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/testing/in_process_server.h"
#include "tests/operator_client.h"
#include "tests/server_process_fixture.h"

namespace {

namespace fs = std::filesystem;

const scada::NodeId kSignal(1, 9);
const scada::NodeId kItem(1, 2);  // TIT.1

// Aggregate function ids.
constexpr uint32_t kAverage = 2342;
constexpr uint32_t kMaximum = 2347;
constexpr uint32_t kCount = 2352;

constexpr uint64_t kSecond = 1'000'000;  // in protocol time units (µs)

class AggregateProcessTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    fs::create_directories(dir_ + "/config");
    InProcessServer rows;
    // Typed columns, so that the server keeps their values.
    rows.ExecuteConfigurationSql(
        "CREATE TABLE \"SimulationSignalType\"(ID INTEGER PRIMARY KEY, "
        "ParentNS INTEGER, ParentID INTEGER, DisplayName TEXT, \"Type\" "
        "INTEGER, \"Period\" INTEGER, \"UpdateInterval\" INTEGER);");
    rows.WriteConfigurationRow(
        "SimulationSignalType", kSignal, scada::id::SimulationSignals,
        "signal",
        {{"Type", "1"}, {"Period", "2000"}, {"UpdateInterval", "50"}});
    rows.ExecuteConfigurationSql(
        "CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" TEXT, "
        "\"ObjectHistoricalDbNS\" INTEGER, \"ObjectHistoricalDbID\" "
        "INTEGER);");
    // Recorded in the "System" database.
    rows.WriteConfigurationRow("AnalogItemType", kItem, scada::id::DataItems,
                               "item",
                               {{"Input1", "'SIM_ITEM.1'"},
                                {"ObjectHistoricalDbNS", "7"},
                                {"ObjectHistoricalDbID", "233"}});
    rows.WriteConfigurationRow("UserType", scada::NodeId(1, 5),
                               scada::id::Users, "root",
                               {{"AccessRights", "3"}});
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }

  static protocol::MonitoringParameters Filter(uint32_t aggregate,
                                               uint64_t interval) {
    protocol::MonitoringParameters parameters;
    auto& filter = *parameters.mutable_aggregate_filter();
    filter.set_start_time(0);
    filter.set_interval(interval);
    ToProtocol(scada::NodeId(aggregate, 0), *filter.mutable_aggregate_type());
    return parameters;
  }
};

TEST_F(AggregateProcessTest, LastEmissionOfEachIntervalMatchesTheHistory) {
  StartServer();
  OperatorClient client;
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();

  // Some history before the subscriptions, so that the first interval
  // starts from stored values.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (client.HistoryReadRaw(kItem).size() < 5 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const uint32_t aggregates[] = {kCount, kMaximum, kAverage};
  std::map<uint32_t, uint32_t> aggregate_of;  // by item id
  for (uint32_t aggregate : aggregates) {
    const auto parameters = Filter(aggregate, kSecond);
    const uint32_t item =
        client.Subscribe(kItem, protocol::VALUE, &parameters);
    ASSERT_NE(item, 0u) << aggregate;
    aggregate_of[item] = aggregate;
  }

  // The last emission of each interval, by aggregate and interval start,
  // until every aggregate has started its fourth interval.
  std::map<uint32_t, std::map<uint64_t, protocol::DataValue>> last;
  ASSERT_TRUE(client.WaitChanges(
      [&](uint32_t item, const protocol::DataValue& value) {
        auto i = aggregate_of.find(item);
        if (i == aggregate_of.end()) return false;
        EXPECT_EQ(value.status_code(), 0u);
        EXPECT_EQ(value.server_time() - value.source_time(), kSecond);
        last[i->second][value.source_time()] = value;
        for (uint32_t aggregate : aggregates)
          if (last[aggregate].size() < 4) return false;
        return true;
      }))
      << Console();

  // The intervals every aggregate has closed, and the history that covers
  // them once it is committed.
  uint64_t closed_end = ~uint64_t{0};
  for (uint32_t aggregate : aggregates)
    closed_end = std::min(closed_end, last[aggregate].rbegin()->first);
  std::vector<protocol::DataValue> history;
  const auto committed_deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < committed_deadline) {
    history = client.HistoryReadRaw(kItem);
    if (!history.empty() && history.back().source_time() >= closed_end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  for (uint32_t aggregate : aggregates) {
    int checked = 0;
    for (const auto& [start, emitted] : last[aggregate]) {
      if (start + kSecond > closed_end) continue;
      SCOPED_TRACE(testing::Message() << "aggregate " << aggregate
                                      << ", interval at " << start);
      double count = 0, maximum = -INFINITY, sum = 0;
      for (const auto& value : history) {
        if (value.source_time() < start ||
            value.source_time() >= start + kSecond)
          continue;
        const double number = value.value().double_value();
        ++count;
        maximum = std::max(maximum, number);
        sum += number;
      }
      ASSERT_GT(count, 0);
      const double expected = aggregate == kCount     ? count
                              : aggregate == kMaximum ? maximum
                                                      : sum / count;
      const protocol::Variant& v = emitted.value();
      const double got = v.has_double_value()
                             ? v.double_value()
                             : static_cast<double>(v.int_value());
      EXPECT_NEAR(got, expected, 1e-9 * std::max(1.0, std::fabs(expected)));
      ++checked;
    }
    EXPECT_GE(checked, 3) << aggregate;
  }
  EXPECT_EQ(StopServer(), 0) << Console();
}

// Filters the server cannot serve: one Bad value each, then nothing.
TEST_F(AggregateProcessTest, UnservableFiltersGiveOneBadValue) {
  StartServer();
  OperatorClient client;
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();
  struct Case {
    const char* what;
    uint32_t aggregate;
    uint64_t interval;
  } cases[] = {
      {"unknown aggregate", 9999, kSecond},
      {"no interval", kCount, 0},
      // A protocol interval at or above 2^63 arrives negative.
      {"negative interval", kCount, uint64_t{1} << 63},
  };
  std::map<uint32_t, int> bad_values;  // by item id
  for (const Case& c : cases) {
    const auto parameters = Filter(c.aggregate, c.interval);
    const uint32_t item = client.Subscribe(kItem, protocol::VALUE, &parameters);
    ASSERT_NE(item, 0u) << c.what;
    bad_values[item] = 0;
  }
  // A good aggregate beside them runs through a few intervals while the
  // others stay silent after their one Bad value.
  const auto good = Filter(kCount, kSecond / 4);
  const uint32_t good_item = client.Subscribe(kItem, protocol::VALUE, &good);
  std::map<uint64_t, int> good_intervals;
  ASSERT_TRUE(client.WaitChanges(
      [&](uint32_t item, const protocol::DataValue& value) {
        if (item == good_item) {
          ++good_intervals[value.source_time()];
          return good_intervals.size() >= 6;
        }
        auto i = bad_values.find(item);
        if (i != bad_values.end()) {
          // Status codes travel as the server's 16-bit codes.
          EXPECT_NE(value.status_code() & 0x8000u, 0u);
          ++i->second;
        }
        return false;
      }))
      << Console();
  for (const auto& [item, count] : bad_values) EXPECT_EQ(count, 1) << item;
  EXPECT_EQ(StopServer(), 0) << Console();
}

}  // namespace
