// History reads of a running server: values that a configured historical
// database stored in its file are read back directly at the database and
// through the root node manager, raw and aggregated, page by page; and the
// aggregated monitored items that start from that history.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"
#include "core/scada_node_ids.h"
#include "server/node_managers/root_node_manager.h"
#include "server/server.h"
#include "server/storage/history/historical_database.h"
#include "server/testing/in_process_server.h"

namespace history_read_test {

using scada::NodeId;

// The numeric id 5 is also the name of the database's directory, which AttachDatabase() looks for.
const NodeId kDatabaseId(5, 6);
// The configuration has no such node. Values can be written to the database under this id before a
// test adds a variable for it.
const NodeId kItemId(900, 6);

// Counts from a fixed midnight, so the results do not depend on the clock and minutes 0, 15, 30
// and 45 fall on quarter hours.
base::Time ReadTestMinute(int64_t minutes) {
  return base::Time::UnixEpoch() + base::TimeDelta::FromDays(20000) +
         base::TimeDelta::FromMinutes(minutes);
}

// A variable whose history is that of a historical database, as a data item
// with a database reference has it.
class HistoryForwardingVariable : public scada::GenericVariable {
 public:
  HistoryForwardingVariable(const NodeId& id, HistoricalDatabase& database)
      : GenericVariable(id, scada::QualifiedName("item"), u"item", nullptr,
                        scada::Variant()),
        database_(database) {}

  // Hands the callback on unchanged, so the answer to a read through the root comes from the
  // database itself.
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      scada::HistoryReadRawCallback callback) override {
    database_.HistoryReadRaw(details, callback);
  }

 private:
  // Not owned; the database has to outlive the reads made through this variable.
  HistoricalDatabase& database_;
};

// What one history callback delivered. The continuation point is kept as a string so that it can
// be compared with literals such as "1"; an empty one means that there are no more pages.
struct ReadAnswer {
  scada::Status status;
  std::vector<scada::DataValue> values;
  std::string continuation_point;
};

// Runs a server with one configured historical database. The Read functions turn the asynchronous
// history calls into blocking ones by running the io thread until the answer is there.
class HistoryReadTest : public testing::Test {
 protected:
  // The row is written before the start, so that the server finds the database in its
  // configuration.
  void SetUp() override {
    fixture_.WriteConfigurationRow("HistoricalDatabaseType", kDatabaseId,
                                   scada::id::HistoricalDatabases, "archive",
                                   {{"Depth", "100000"}});
    fixture_.Start();
    AttachDatabase();
  }

  // Waits until the history file exists, then looks the database up. It must be called again after
  // the server is rebuilt, because database_ points into the address space of the server it was
  // found in.
  void AttachDatabase() {
    ASSERT_TRUE(fixture_.RunUntil([&] {
      return std::filesystem::exists(fixture_.history_dir() + "/5/history");
    }));
    database_ = dynamic_cast<HistoricalDatabase*>(
        fixture_.server()->address_space().GetNode(kDatabaseId));
    ASSERT_NE(database_, nullptr);
  }

  // Answered on the database's worker; the io thread runs meanwhile.
  template <class Reader>
  ReadAnswer Read(const scada::HistoryReadRawDetails& details, Reader reader) {
    // The callback shares ownership of this state, so an answer that comes after the wait has run
    // out still finds it alive. The mutex is needed because the worker fills the optional while
    // the io thread tests it.
    auto shared =
        std::make_shared<std::pair<std::mutex, std::optional<ReadAnswer>>>();
    reader(details, [shared](scada::Status&& status,
                             std::vector<scada::DataValue>&& values,
                             std::vector<char>&& point) {
      std::lock_guard<std::mutex> lock(shared->first);
      shared->second = ReadAnswer{status, std::move(values),
                                  std::string(point.begin(), point.end())};
    });
    EXPECT_TRUE(fixture_.RunUntil([&] {
      std::lock_guard<std::mutex> lock(shared->first);
      return shared->second.has_value();
    }));
    std::lock_guard<std::mutex> lock(shared->first);
    // Without an answer the failure is already recorded above, and the caller gets an empty
    // ReadAnswer instead of an access to an empty optional.
    return shared->second.value_or(ReadAnswer{});
  }

  ReadAnswer ReadDatabase(const scada::HistoryReadRawDetails& details) {
    return Read(details, [&](const auto& d, auto callback) {
      database_->HistoryReadRaw(d, callback);
    });
  }

  ReadAnswer ReadRoot(const scada::HistoryReadRawDetails& details) {
    return Read(details, [&](const auto& d, auto callback) {
      fixture_.server()->root_node_manager().HistoryReadRaw(d, callback);
    });
  }

  // Describes a read of the item from minute 0 on, with no end set. An empty `point` starts a new
  // read, and a `max_count` of 0 sets no limit.
  static scada::HistoryReadRawDetails Details(const std::string& point,
                                              uint32_t max_count) {
    scada::HistoryReadRawDetails details;
    details.node_id = kItemId;
    details.from = ReadTestMinute(0);
    details.max_count = max_count;
    details.continuation_point.assign(point.begin(), point.end());
    return details;
  }

  InProcessServer fixture_;
  HistoricalDatabase* database_ = nullptr;
};

TEST_F(HistoryReadTest, RawAndAggregatedReadsOfStoredValues) {
  for (int minute = 0; minute < 60; ++minute) {
    database_->WriteValue(
        kItemId, scada::DataValue(double(minute), 0, ReadTestMinute(minute),
                                  ReadTestMinute(minute)));
  }

  // Directly at the database, 25 values a page.
  std::vector<double> read;
  std::vector<std::string> points;
  std::string point;
  // Each page passes the point of the one before. The 60 values come as 25, 25 and 10, so two
  // pages carry the open read's point "1" and the last carries none. The bound of 10 pages ends
  // the loop if the point never becomes empty.
  do {
    const ReadAnswer answer = ReadDatabase(Details(point, 25));
    ASSERT_TRUE(answer.status.good());
    // A value that is not a number turns into -1, which the comparison below cannot mistake for a
    // stored one.
    for (const auto& value : answer.values)
      read.push_back(value.value.GetOr(-1.0));
    point = answer.continuation_point;
    points.push_back(point);
  } while (!point.empty() && points.size() < 10);
  EXPECT_EQ(points, (std::vector<std::string>{"1", "1", ""}));
  ASSERT_EQ(read.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(read[i], i);

  // Through the root, to a variable that reads its database: quarter-hour
  // totals, one per request.
  fixture_.server()->address_space().AddNode(
      std::make_unique<HistoryForwardingVariable>(kItemId, *database_));
  // With a `max_count` of 1 each answer holds one interval's total, so the continuation point is
  // exercised between the quarters.
  auto aggregated = Details("", 1);
  aggregated.aggregate_filter.start_time = ReadTestMinute(0);
  aggregated.aggregate_filter.interval = base::TimeDelta::FromMinutes(15);
  aggregated.aggregate_filter.aggregate_type = NodeId(2344, 0);
  std::vector<double> totals;
  // The same details are sent again with just the continuation point replaced. The bound keeps a
  // read that does not end from looping forever.
  for (int request = 0; request < 10; ++request) {
    const ReadAnswer answer = ReadRoot(aggregated);
    ASSERT_TRUE(answer.status.good());
    for (const auto& value : answer.values)
      totals.push_back(value.value.GetOr(-1.0));
    if (answer.continuation_point.empty()) break;
    aggregated.continuation_point.assign(answer.continuation_point.begin(),
                                         answer.continuation_point.end());
  }
  // 0 + 1 + ... + 14, then each quarter 225 more.
  EXPECT_EQ(totals, (std::vector<double>{105, 330, 555, 780}));
}

TEST_F(HistoryReadTest, OpenReadsEndWithTheServer) {
  for (int minute = 0; minute < 10; ++minute) {
    database_->WriteValue(kItemId,
                          scada::DataValue(1.0, 0, ReadTestMinute(minute),
                                           ReadTestMinute(minute)));
  }
  // Takes 3 of the 10 values, which leaves the read open under the point "1".
  const ReadAnswer first = ReadDatabase(Details("", 3));
  EXPECT_EQ(first.continuation_point, "1");

  // From here until AttachDatabase() has run again, database_ refers to the server that is gone.
  // The macro stops the test if that fails, since an ASSERT inside the function returns from the
  // function alone.
  fixture_.Rebuild();
  ASSERT_NO_FATAL_FAILURE(AttachDatabase());
  // Presents the point of the read that was open before the rebuild. The new server does not know
  // it and has to answer Bad instead of going on from some other place.
  const ReadAnswer stale = ReadDatabase(Details("1", 3));
  EXPECT_EQ(stale.status.full_code(), 0x80000000u);
  EXPECT_TRUE(stale.continuation_point.empty());
  // The values were kept, and ids start again from 1.
  const ReadAnswer again = ReadDatabase(Details("", 0));
  EXPECT_EQ(again.values.size(), 10u);
  EXPECT_TRUE(again.continuation_point.empty());
}

// Aggregated monitored items made through the root's monitored-item
// service: they fold the stored history of the current interval, then the
// variable's live values.
class AggregateItemServerTest : public HistoryReadTest {
 protected:
  void SetUp() override {
    HistoryReadTest::SetUp();
    // A fatal failure in the base class's SetUp() returns from that function alone, so the pointer
    // is checked again before it is dereferenced.
    ASSERT_NE(database_, nullptr);
    auto variable =
        std::make_unique<HistoryForwardingVariable>(kItemId, *database_);
    // The address space takes ownership below; this plain pointer lets the tests set live values
    // and is valid while the server lives.
    variable_ = variable.get();
    fixture_.server()->address_space().AddNode(std::move(variable));
  }

  // Returns null when the root makes no item. The handler is set before the item is subscribed, so
  // the first value cannot be missed. It writes to values_, so the tests keep the item in a local
  // variable, which goes before the fixture does.
  std::shared_ptr<scada::MonitoredItem> Subscribe(
      const NodeId& node_id, const scada::AggregateFilter& filter) {
    auto item = fixture_.server()->root_node_manager().CreateMonitoredItem(
        {node_id, scada::AttributeId::VALUE}, filter);
    if (!item) return nullptr;
    item->set_data_change_handler(
        [this](const scada::DataValue& value) { values_.push_back(value); });
    item->Subscribe();
    return item;
  }

  // Waits for a total since values_ was last cleared, not for that many more values.
  bool WaitForValues(size_t count) {
    return fixture_.RunUntil([&] { return values_.size() >= count; });
  }

  HistoryForwardingVariable* variable_ = nullptr;
  std::vector<scada::DataValue> values_;
};

TEST_F(AggregateItemServerTest, FoldsStoredHistoryThenLiveValues) {
  // The current interval began ten minutes ago and lasts an hour.
  const base::Time begin = base::Time::Now() - base::TimeDelta::FromMinutes(10);
  const base::Time end = begin + base::TimeDelta::FromHours(1);
  // Stored at minutes 1 to 5 of the interval, all in the past: 1 + 2 + 3 + 4 + 5 = 15.
  for (int minute = 1; minute <= 5; ++minute) {
    const base::Time time = begin + base::TimeDelta::FromMinutes(minute);
    database_->WriteValue(kItemId,
                          scada::DataValue(double(minute), 0, time, time));
  }
  auto item = Subscribe(
      kItemId, {begin, base::TimeDelta::FromHours(1), NodeId(2344, 0)});
  ASSERT_TRUE(item);
  ASSERT_TRUE(WaitForValues(1));
  // The two times of an aggregated value are the bounds of its interval, not the time of the last
  // value folded in.
  EXPECT_EQ(values_[0], scada::DataValue(15.0, 0, begin, end));

  // Minute 9 is later than the stored values and still inside the interval, so the live value adds
  // to the total: 15 + 100 = 115.
  const base::Time live = begin + base::TimeDelta::FromMinutes(9);
  variable_->SetValue(scada::DataValue(100.0, 0, live, live));
  ASSERT_TRUE(WaitForValues(2));
  EXPECT_EQ(values_[1], scada::DataValue(115.0, 0, begin, end));

  // The first value of the next interval starts a new total.
  const base::Time next = end + base::TimeDelta::FromMinutes(1);
  // The value's own time, not the clock, chooses the interval, so the test need not wait out the
  // hour. The total restarts at 7 and the bounds move on by one hour.
  variable_->SetValue(scada::DataValue(7.0, 0, next, next));
  ASSERT_TRUE(WaitForValues(3));
  EXPECT_EQ(values_[2],
            scada::DataValue(7.0, 0, end, end + base::TimeDelta::FromHours(1)));
}

// One Bad value and nothing after it.
TEST_F(AggregateItemServerTest, BadPathsDeliverOneBadValue) {
  const base::Time begin = base::Time::Now() - base::TimeDelta::FromMinutes(1);
  const scada::AggregateFilter good{begin, base::TimeDelta::FromHours(1),
                                    NodeId(2344, 0)};
  struct Case {
    NodeId node_id;
    scada::AggregateFilter filter;
  };
  // In turn: an aggregate type that is refused, an interval of zero, a negative interval, and a
  // node that does not exist. In each case an item is still made, and the error arrives as its
  // value.
  const Case cases[] = {
      {kItemId, {begin, base::TimeDelta::FromHours(1), NodeId(1, 0)}},
      {kItemId, {begin, base::TimeDelta(), NodeId(2344, 0)}},
      {kItemId, {begin, base::TimeDelta::FromMinutes(-1), NodeId(2344, 0)}},
      {NodeId(12345, 6), good},
  };
  for (const auto& c : cases) {
    values_.clear();
    auto item = Subscribe(c.node_id, c.filter);
    ASSERT_TRUE(item);
    ASSERT_TRUE(WaitForValues(1));
    // Gives a second value the chance to arrive before the count is checked.
    fixture_.Poll();
    ASSERT_EQ(values_.size(), 1u);
    EXPECT_TRUE(values_[0].status().bad());
    EXPECT_TRUE(values_[0].value.is_null());
  }
  // A Bad source value ends a running item.
  values_.clear();
  // Nothing is stored in this test, so there is no total to deliver first and the value waited for
  // is the Bad one.
  auto item = Subscribe(kItemId, good);
  ASSERT_TRUE(item);
  fixture_.Poll();
  variable_->SetValue(scada::DataValue(scada::StatusCode::Bad_Disconnected));
  ASSERT_TRUE(WaitForValues(1));
  EXPECT_EQ(values_.back().status_code, scada::StatusCode::Bad_Disconnected);
  // The later value is good and lies in the current interval, so it would change the count if the
  // item were still running.
  const size_t count = values_.size();
  const base::Time later = base::Time::Now();
  variable_->SetValue(scada::DataValue(1.0, 0, later, later));
  // Long enough for a value that should not come to arrive from the
  // database worker on a loaded machine.
  fixture_.RunUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(values_.size(), count);
}

// Unlike a bad filter or node, which gives an item with a Bad value, an aggregate asked of another
// attribute than the value gives no item at all.
TEST_F(AggregateItemServerTest, RequestsWithoutAggregateOnValueGetNoItem) {
  auto& root = fixture_.server()->root_node_manager();
  EXPECT_FALSE(root.CreateMonitoredItem(
      {kItemId, scada::AttributeId::DISPLAY_NAME},
      scada::AggregateFilter{base::Time(), base::TimeDelta::FromHours(1),
                             NodeId(2344, 0)}));
}

}  // namespace history_read_test
