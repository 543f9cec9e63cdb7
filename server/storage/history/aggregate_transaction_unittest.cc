/*
 * Checks how aggregated reads cut their range into intervals, batch the results and stop when
 * their time is spent. Tests that need a real store's raw batches run against a SQLite file in a
 * temporary folder; the others use an in-memory store whose batch size and read counter show how
 * many raw reads a request cost. `ReadToEnd` repeats requests until the transaction reports
 * completion and reduces each result to its interval's start and value. Two substitute clocks make
 * the time limit take effect exactly where a test wants it.
 */
#include "server/storage/history/aggregate_transaction.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/storage/history/fake_history_database.h"
#include "server/storage/history/sqlite_database.h"

namespace history {
namespace aggregate_transaction_test {

// The tests below expect this type to give the sum of an interval's values.
constexpr uint32_t kTotal = 2344;

// Minutes from a fixed midnight.
base::Time Minute(int64_t minutes) {
  return base::Time::UnixEpoch() + base::TimeDelta::FromDays(20000) +
         base::TimeDelta::FromMinutes(minutes);
}

// The filter starts at `Minute(0)`, so 15-minute intervals begin at 0, 15, 30 and so on. A `from`
// later than a nonzero `to` makes the read run backward.
scada::HistoryReadRawDetails Details(int64_t from, int64_t to,
                                     uint32_t type = kTotal,
                                     int64_t interval_minutes = 15) {
  scada::HistoryReadRawDetails details;
  details.node_id = scada::NodeId(5, 1);
  details.from = Minute(from);
  // 0: no to time.
  if (to != 0) details.to = Minute(to);
  details.aggregate_filter.start_time = Minute(0);
  details.aggregate_filter.interval =
      base::TimeDelta::FromMinutes(interval_minutes);
  details.aggregate_filter.aggregate_type = scada::NodeId(type, 0);
  return details;
}

// The defaulted comparison of `value` is exact, which works here because the expected sums are
// small whole numbers.
struct Interval {
  int64_t begin;
  double value;
  bool operator==(const Interval&) const = default;
};

// Lets a failed gtest comparison print the intervals readably.
std::ostream& operator<<(std::ostream& out, const Interval& interval) {
  return out << interval.begin << ": " << interval.value;
}

// Reads the transaction to its end in requests of `max_count`; the sizes of
// the answers go to `sizes`.
std::vector<Interval> ReadToEnd(HistoryReadRawTransaction& transaction,
                                size_t max_count,
                                std::vector<size_t>* sizes = nullptr) {
  std::vector<Interval> intervals;
  // The bound ends the loop if a transaction never reports completion, so the test fails on its
  // results instead of hanging.
  for (int request = 0; request < 100000; ++request) {
    std::vector<scada::DataValue> values;
    const bool completed = transaction.Read(max_count, values);
    if (sizes) sizes->push_back(values.size());
    for (const auto& value : values) {
      const int64_t begin = (value.source_time - Minute(0)).InMinutes();
      // Source and server time are expected to be the interval's start and end, so this helper
      // suits 15-minute reads only.
      EXPECT_EQ(value.server_time - value.source_time,
                base::TimeDelta::FromMinutes(15));
      // No expected value is negative, so a result without a number shows up as -1.
      intervals.push_back({begin, value.value.GetOr(-1.0)});
    }
    if (completed) break;
  }
  return intervals;
}

// Never moves: a request's time budget is spent only where a test says so,
// however slow the machine.
class FrozenClock : public base::TickClock {
 public:
  base::TimeTicks NowTicks() const override { return base::TimeTicks(); }
};
const FrozenClock kFrozenClock;

// Moves a minute at every reading.
class SteppingClock : public base::TickClock {
 public:
  base::TimeTicks NowTicks() const override {
    // A minute is far above the one-second limit of a `Read`, so any two readings already spend
    // it.
    now_ = now_ + base::TimeDelta::FromMinutes(1);
    return now_;
  }

 private:
  mutable base::TimeTicks now_;
};

// One value per minute from 09:00 to 11:59, each the minute of the day.
class AggregateOnFileTest : public testing::Test {
 protected:
  AggregateOnFileTest() {
    // 180 values, at minutes 540 to 719, fill twelve intervals of 15 minutes.
    for (int minute = 9 * 60; minute < 12 * 60; ++minute) {
      store_.WriteValue(
          scada::NodeId(5, 1),
          scada::DataValue(double(minute), 0, Minute(minute), Minute(minute)));
    }
    EXPECT_EQ(store_.CommitAndBegin(), "");
  }

  // The sum of the minutes in [begin, begin + 15).
  static double Sum(int begin) {
    return 15.0 * begin + 105.0;  // begin + (begin + 1) + ... + (begin + 14)
  }

  // Members are destroyed in reverse order: the store goes first, then the executor it was given,
  // and the folder is removed last.
  TemporaryHistoryFolder folder_;
  KeepingExecutor executor_;
  SqliteDatabase store_{executor_, base::FilePath(folder_.path())};
};

TEST_F(AggregateOnFileTest, ForwardSkipsThePartialFirstInterval) {
  // 607 is 10:07, inside the interval from 600 to 615, so the results begin at 615. The to time
  // 660 is itself a boundary, and the interval that starts there gives nothing.
  AggregateTransaction transaction(store_, Details(607, 660), &kFrozenClock);
  EXPECT_EQ(ReadToEnd(transaction, 0),
            (std::vector<Interval>{
                {615, Sum(615)}, {630, Sum(630)}, {645, Sum(645)}}));
  // On a boundary the from time stays.
  AggregateTransaction aligned(store_, Details(600, 630), &kFrozenClock);
  EXPECT_EQ(ReadToEnd(aligned, 0),
            (std::vector<Interval>{{600, Sum(600)}, {615, Sum(615)}}));
}

TEST_F(AggregateOnFileTest, BackwardReachesTheEndOfTheFirstInterval) {
  // The interval that holds 667 runs from 660 to 675, so the values after 667 count too and the
  // first sum is complete: 15 × 660 + 105 = 10005.
  AggregateTransaction transaction(store_, Details(667, 600), &kFrozenClock);
  EXPECT_EQ(ReadToEnd(transaction, 0),
            (std::vector<Interval>{{660, Sum(660)},
                                   {645, Sum(645)},
                                   {630, Sum(630)},
                                   {615, Sum(615)},
                                   {600, Sum(600)}}));
}

TEST_F(AggregateOnFileTest, OneResultPerRequestAcrossRawBatches) {
  std::vector<size_t> sizes;
  AggregateTransaction transaction(store_, Details(540, 0), &kFrozenClock);
  // With at most one result per answer, the twelve intervals from 540 to 705 have to survive
  // between requests while raw batches come in.
  const auto intervals = ReadToEnd(transaction, 1, &sizes);
  ASSERT_EQ(intervals.size(), 12u);
  EXPECT_EQ(intervals.front(), (Interval{540, Sum(540)}));
  EXPECT_EQ(intervals.back(), (Interval{705, Sum(705)}));
  for (size_t size : sizes) EXPECT_LE(size, 1u);
}

TEST_F(AggregateOnFileTest, NothingToReadAfterTheFirstBoundary) {
  // The first whole interval starts at 10:15, after the to time.
  AggregateTransaction transaction(store_, Details(607, 612), &kFrozenClock);
  EXPECT_TRUE(ReadToEnd(transaction, 0).empty());
}

TEST(AggregateTransactionTest, SpentTimeEndsARequestOnAFile) {
  // 25,000 values a second apart: three raw batches of the store.
  TemporaryHistoryFolder folder;
  KeepingExecutor executor;
  SqliteDatabase store(executor, base::FilePath(folder.path()));
  for (int second = 0; second < 25000; ++second) {
    const base::Time time = Minute(0) + base::TimeDelta::FromSeconds(second);
    store.WriteValue(scada::NodeId(5, 1), scada::DataValue(1.0, 0, time, time));
  }
  auto details = Details(0, 0, 2352, 60);
  // The frozen clock never spends the limit, so a single `Read` gives the complete result to
  // compare with.
  AggregateTransaction whole(store, details, &kFrozenClock);
  std::vector<scada::DataValue> expected;
  EXPECT_TRUE(whole.Read(0, expected));
  ASSERT_EQ(expected.size(), 7u);  // 6 full hours and 3,400 s

  SteppingClock clock;
  AggregateTransaction stepped(store, details, &clock);
  std::vector<scada::DataValue> values;
  std::vector<size_t> sizes;
  // The cap of ten requests ends the loop if completion never comes. The answers are appended to
  // one vector, so the pieces together can be compared with the whole.
  for (bool completed = false; !completed && sizes.size() < 10;) {
    const size_t before = values.size();
    completed = stepped.Read(0, values);
    sizes.push_back(values.size() - before);
  }
  // The first batch closes two hours, the second three more; the third ends
  // the data and flushes the last.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 3, 2}));
  EXPECT_EQ(values, expected);
}

TEST(AggregateTransactionTest, GapsAndPendingResults) {
  FakeHistoryDatabase store;
  store.batch_size = 100;
  for (int minute : {0, 1, 16, 61, 62, 100})
    store.values.emplace_back(1.0, 0, Minute(minute), Minute(minute));
  AggregateTransaction transaction(store, Details(0, 0), &kFrozenClock);
  // The raw read asked of the store carries no count and an empty filter, because the folding into
  // intervals happens outside the store.
  EXPECT_EQ(store.created[0].from, Minute(0));
  EXPECT_TRUE(store.created[0].to.is_null());
  EXPECT_EQ(store.created[0].max_count, 0u);
  EXPECT_EQ(store.created[0].aggregate_filter, scada::AggregateFilter());

  // One raw batch closes every interval; the rest stays pending.
  std::vector<size_t> sizes;
  // Minutes 0 and 1 fall into the interval at 0, 16 into 15, 61 and 62 into 60, and 100 into 90.
  // Each value is 1.0, so a sum equals the number of values; 30, 45 and 75 hold none and are left
  // out.
  EXPECT_EQ(ReadToEnd(transaction, 2, &sizes),
            (std::vector<Interval>{{0, 2.0}, {15, 1.0}, {60, 2.0}, {90, 1.0}}));
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2}));
  // The second answer came from the pending results, without another raw read.
  EXPECT_EQ(store.read_count, 1);
}

TEST(AggregateTransactionTest, AtMostTenThousandPerRequest) {
  FakeHistoryDatabase store;
  store.batch_size = 10000;
  for (int minute = 0; minute < 15 * 12000; minute += 15)
    store.values.emplace_back(1.0, 0, Minute(minute), Minute(minute));
  // 0 asks for no limit and 50,000 is above it; both come down to `kMaxReadCount`. The 12,000
  // values lie one to an interval, hence answers of 10,000 and 2,000.
  for (size_t max_count : {size_t{0}, size_t{50000}}) {
    AggregateTransaction transaction(store, Details(0, 0), &kFrozenClock);
    std::vector<size_t> sizes;
    EXPECT_EQ(ReadToEnd(transaction, max_count, &sizes).size(), 12000u);
    EXPECT_EQ(sizes, (std::vector<size_t>{10000, 2000}));
  }
}

TEST(AggregateTransactionTest, UnknownTypeReadsToTheEndWithoutResults) {
  FakeHistoryDatabase store;
  for (int minute = 0; minute < 40; ++minute)
    store.values.emplace_back(1.0, 0, Minute(minute), Minute(minute));
  AggregateTransaction transaction(store, Details(0, 0, 9999), &kFrozenClock);
  std::vector<scada::DataValue> values;
  EXPECT_TRUE(transaction.Read(0, values));
  EXPECT_TRUE(values.empty());
  // 40 values take 13 full batches and one more for the last value.
  EXPECT_EQ(store.read_count, 14);  // every batch of 3
}

TEST(AggregateTransactionTest, StopsWhenTheTimeIsSpent) {
  FakeHistoryDatabase store;
  store.batch_size = 2;
  for (int minute = 0; minute < 10; ++minute)
    store.values.emplace_back(1.0, 0, Minute(minute), Minute(minute));
  SteppingClock clock;
  AggregateTransaction transaction(store, Details(0, 0, 2352), &clock);
  // Each request reads one raw batch; the interval is still open.
  std::vector<scada::DataValue> values;
  EXPECT_FALSE(transaction.Read(0, values));
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(store.read_count, 1);
  // Ten values in batches of two need five requests: the one above and these four. The fifth
  // reaches the end of the data and flushes the open interval as one result of 10.
  for (int i = 0; i < 4; ++i) transaction.Read(0, values);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, scada::Variant(10u));
}

}  // namespace aggregate_transaction_test
}  // namespace history
