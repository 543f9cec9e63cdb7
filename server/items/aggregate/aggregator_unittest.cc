/*
 * Runs raw values through an `Aggregator` and compares the results it appends. Every test goes
 * through `Aggregate`, which adds the batches in order to one aggregator and then flushes it.
 * Times are mostly whole minutes: a raw value has the same minute in both its times, while a
 * result has the begin and end of its interval. The cases cover both directions, values on and
 * before a boundary, and input that must give no result.
 */
#include "server/items/aggregate/aggregator.h"

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace aggregator_test {

using scada::DataValue;
using scada::NodeId;
using scada::Variant;

base::Time Minute(int64_t minutes) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMinutes(minutes));
}

DataValue Raw(int64_t minute, Variant value) {
  return DataValue(std::move(value), 0, Minute(minute), Minute(minute));
}

DataValue Result(Variant value, int64_t begin, int64_t end) {
  return DataValue(std::move(value), 0, Minute(begin), Minute(end));
}

// The start only anchors the grid of intervals, which extends before it as well; by default the
// grid is [0, 10), [10, 20) and so on.
scada::AggregateFilter Filter(uint32_t type, int64_t start_minute = 0,
                              int64_t interval_minutes = 10) {
  return {Minute(start_minute), base::TimeDelta::FromMinutes(interval_minutes),
          NodeId(type, 0)};
}

// Feeds each batch to a fresh aggregator, then flushes it.
std::vector<DataValue> Aggregate(
    const scada::AggregateFilter& filter, bool forward,
    const std::vector<std::vector<DataValue>>& batches) {
  std::vector<DataValue> output;
  // The aggregator holds references to the filter and the output, so both must outlive it. A
  // temporary filter in a caller's argument lives until this call is over.
  Aggregator aggregator(forward, filter, output);
  for (const auto& batch : batches) aggregator.AddValues(batch);
  // Only a value of another interval closes the current one, so without this the last result would
  // be missing.
  aggregator.Flush();
  return output;
}

TEST(AggregatorTest, OneResultPerIntervalWithValues) {
  // Minutes 1 and 4 share [0, 10), 12 lies in [10, 20) and 47 in [40, 50). The two intervals
  // between 20 and 40 get no values and must leave no results.
  const std::vector<DataValue> raw = {Raw(1, 3.0), Raw(4, 5), Raw(12, 2.0),
                                      Raw(47, 1.0)};
  EXPECT_EQ(Aggregate(Filter(2344), true, {raw}),
            (std::vector<DataValue>{Result(8.0, 0, 10), Result(2.0, 10, 20),
                                    Result(1.0, 40, 50)}));
  EXPECT_EQ(Aggregate(Filter(2342), true, {raw}),
            (std::vector<DataValue>{Result(4.0, 0, 10), Result(2.0, 10, 20),
                                    Result(1.0, 40, 50)}));
  EXPECT_EQ(Aggregate(Filter(2352), true, {raw}),
            (std::vector<DataValue>{Result(2u, 0, 10), Result(1u, 10, 20),
                                    Result(1u, 40, 50)}));
}

TEST(AggregatorTest, IntervalsStayOpenAcrossBatchesBothWays) {
  const std::vector<DataValue> expected_forward = {Result(8.0, 0, 10),
                                                   Result(2.0, 10, 20)};
  // The first two batches feed the same function, 3.0 + 5.0 = 8.0, and the empty batch does not
  // close the interval. Minute 10 is the excluded end of [0, 10), so it starts the next one.
  EXPECT_EQ(Aggregate(Filter(2344), true,
                      {{Raw(1, 3.0)}, {Raw(4, 5.0)}, {}, {Raw(10, 2.0)}}),
            expected_forward);
  // Newest first: the value on the boundary opens the later interval.
  EXPECT_EQ(Aggregate(Filter(2344), false,
                      {{Raw(10, 2.0), Raw(4, 5.0)}, {Raw(1, 3.0)}}),
            (std::vector<DataValue>{Result(2.0, 10, 20), Result(8.0, 0, 10)}));
}

TEST(AggregatorTest, StartAndEndFollowTheDirection) {
  const std::vector<DataValue> newest_first = {Raw(9, 3.0), Raw(5, 2.0),
                                               Raw(1, 1.0)};
  // Newest first, 2357 has to move on to the last value it is given, and 2358 has to stay with the
  // first.
  EXPECT_EQ(Aggregate(Filter(2357), false, {newest_first}),
            std::vector<DataValue>{Result(1.0, 0, 10)});
  EXPECT_EQ(Aggregate(Filter(2358), false, {newest_first}),
            std::vector<DataValue>{Result(3.0, 0, 10)});
}

TEST(AggregatorTest, ValuesBeforeTheFilterStart) {
  // Start 00:15: 00:07 lies in [00:05, 00:15), 00:15 opens [00:15, 00:25).
  const std::vector<DataValue> expected = {Result(1.0, 5, 15),
                                           Result(2.0, 15, 25)};
  // Minute 7 is 8 before the start, which floors to one whole interval back: 15 - 10 = 5.
  EXPECT_EQ(Aggregate(Filter(2344, 15), true, {{Raw(7, 1.0), Raw(15, 2.0)}}),
            expected);
  // Results come in the order their intervals are met, so reversed input reverses them.
  EXPECT_EQ(Aggregate(Filter(2344, 15), false, {{Raw(15, 2.0), Raw(7, 1.0)}}),
            (std::vector<DataValue>{expected[1], expected[0]}));
}

TEST(AggregatorTest, EmptyResultsAreNotAppended) {
  // Start of nothing but empty values stays empty; Count still counts them.
  const std::vector<DataValue> empties = {Raw(1, Variant()), Raw(2, Variant())};
  EXPECT_TRUE(Aggregate(Filter(2357), true, {empties}).empty());
  EXPECT_EQ(Aggregate(Filter(2352), true, {empties}),
            std::vector<DataValue>{Result(2u, 0, 10)});
  // A flush with nothing fed finds the default result, which counts as empty.
  EXPECT_TRUE(Aggregate(Filter(2344), true, {}).empty());
}

TEST(AggregatorTest, NothingWithoutAFunctionOrAnInterval) {
  // The first batch records the interval before it finds no function. The second falls in that
  // same interval, so no new function is asked for, and the empty one must not be called.
  const std::vector<DataValue> raw = {Raw(1, 1.0), Raw(2, 2.0)};
  // The second batch continues an interval that has no function.
  EXPECT_TRUE(Aggregate(Filter(9999), true, {raw, {Raw(3, 3.0)}}).empty());
  // Lengths of zero or less return before any value is placed in an interval.
  EXPECT_TRUE(Aggregate(Filter(2344, 0, 0), true, {raw}).empty());
  EXPECT_TRUE(Aggregate(Filter(2344, 0, -10), false, {raw}).empty());
}

TEST(AggregatorTest, FinishesAtTheEndsOfTime) {
  const base::Time max = base::Time::Max();
  const std::vector<DataValue> raw = {DataValue(1.0, 0, max, max),
                                      DataValue(2.0, 0, max, max)};
  scada::AggregateFilter filter = Filter(2352);
  // The interval's end saturates at the last time, so neither value lies before it. Each run still
  // takes its first value, which makes two runs of one value in the same interval and a count of
  // 2.
  filter.interval = base::TimeDelta::Max();
  const auto output = Aggregate(filter, true, {raw});
  // Stops here on a wrong size, as the next line reads the first element.
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0].value, Variant(2u));
  // Out of order for the direction: still finishes.
  EXPECT_FALSE(
      Aggregate(Filter(2352), true, {{Raw(30, 1.0), Raw(1, 1.0)}}).empty());
}

}  // namespace aggregator_test
