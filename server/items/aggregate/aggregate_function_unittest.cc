/*
 * Checks how a time is placed in its processing interval, which type ids give an aggregate
 * function, and what such a function answers. Each fold case makes a new function for minutes 0 to
 * 10 and feeds it one span after another. The function keeps its state between calls and answers
 * with the result so far, so only the answer to the last span is compared. Expected results carry
 * the interval's begin and end as their two times.
 */
#include "server/items/aggregate/aggregate_function.h"

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace aggregate_function_test {

using scada::DataValue;
using scada::NodeId;
using scada::Variant;

// The largest finite double: the expected answer of a minimum that took no number and, negated, of
// such a maximum.
constexpr double kDoubleMax = 1.7976931348623157e308;

base::Time At(int64_t minutes) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMinutes(minutes));
}

// Counts in microseconds so that the interval cases can name times at the very ends of the int64_t
// range.
base::Time AtUs(int64_t us) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(us));
}

// Both times are minute 1, so a result stamped 0 and 10 must have its times from the interval and
// not from its input.
DataValue Value(Variant value, scada::Qualifier qualifier = 0) {
  return DataValue(std::move(value), qualifier, At(1), At(1));
}

TEST(GetAggregateIntervalTest, PlacesTimesInHalfOpenIntervals) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    // The begin is the start plus a floored number of whole intervals: for 25 with start 7 and
    // length 10, 18 / 10 gives 1, hence [17, 27). Flooring rather than truncating puts -1 in [-10,
    // 0). kMax ends in 807, so its interval begins at ...800, and the end at ...810 does not fit.
    int64_t time, start, interval, begin, end;
  } kCases[] = {
      {1, 0, 10, 0, 10},
      {10, 0, 10, 10, 20},  // on a boundary: the next interval
      {0, 0, 10, 0, 10},
      {25, 7, 10, 17, 27},
      {5, 10, 10, 0, 10},  // before the start: still begin <= t
      {-1, 0, 10, -10, 0},
      {-10, 0, 10, -10, 0},
      {kMax, 0, 10, kMax - 7, kMax},       // the end saturates
      {kMax, kMin, kMax, kMax - 1, kMax},  // t - start needs 65 bits
      {kMin, kMax, kMax, kMin, kMin + 1},  // start far after t
      {kMin + 3, 0, 10, kMin, kMin + 8},   // begin saturates
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.time << " " << c.start << " " << c.interval);
    const auto interval =
        GetAggregateInterval(AtUs(c.time), AtUs(c.start),
                             base::TimeDelta::FromMicroseconds(c.interval));
    EXPECT_EQ(interval.first, AtUs(c.begin));
    EXPECT_EQ(interval.second, AtUs(c.end));
  }
}

TEST(GetAggregateIntervalTest, NoIntervalsForLengthZeroOrLess) {
  // The lowest int64_t cannot be negated without overflow, an edge that -10 does not reach.
  for (int64_t length :
       {int64_t{0}, int64_t{-10}, std::numeric_limits<int64_t>::min()}) {
    const auto interval = GetAggregateInterval(
        At(5), At(0), base::TimeDelta::FromMicroseconds(length));
    // Both ends equal the time asked for, which makes a half-open interval that holds nothing.
    EXPECT_EQ(interval.first, At(5));
    EXPECT_EQ(interval.second, At(5));
  }
}

TEST(AggregateFunctionTest, TableHoldsTheSevenStandardIds) {
  for (uint32_t id : {2344u, 2342u, 2352u, 2346u, 2347u, 2357u, 2358u})
    EXPECT_TRUE(GetAggregateFunctionFactory(NodeId(id, 0))) << id;
  // The whole id must match: the number 2344 with 1 as its second part misses, and so does the
  // string "2344".
  for (const NodeId& id : {NodeId(2341, 0), NodeId(2344, 1), NodeId(),
                           NodeId(std::string("2344"), 0)}) {
    EXPECT_FALSE(GetAggregateFunctionFactory(id)) << id.ToString();
    // An unknown id gives an empty function, not an error; `Aggregator` relies on this to fold
    // nothing for such a type.
    EXPECT_FALSE(CreateAggregateFunction(id, {At(0), At(10)}, true));
  }
}

TEST(AggregateFunctionTest, FoldsSpansIntoIntervalResults) {
  // The qualifier 0x8 shows whether a text value leaves its mark on a result even where its
  // content is not used.
  const DataValue text = Value("x", 0x8);
  const DataValue empty = Value(Variant(), 0);
  const DataValue empty_array = Value(Variant(std::vector<double>{}));
  const struct Case {
    const char* name;
    uint32_t type;
    bool forward;
    // Each inner vector is one call of the function, ordered oldest first when `forward` is true
    // and newest first otherwise.
    std::vector<std::vector<DataValue>> spans;
    // In a total, `true` adds 1, so 3.0 and `true` give 4.0. An average divides by every value,
    // numeric or not: 3.0, a text and an empty value give 3.0 / 3 = 1.0.
    Variant value;
    // Totals, averages and counts are expected with 0 even when a text with 0x8 was among the
    // input, while start and end carry the qualifier of the value they keep.
    scada::Qualifier qualifier;
  } kCases[] = {
      {"total", 2344, true, {{Value(3.0), Value(5)}}, 8.0, 0},
      {"total across calls", 2344, true, {{Value(3.0)}, {Value(true)}}, 4.0, 0},
      {"total skips text and empty",
       2344,
       true,
       {{Value(3.0), text, empty}},
       3.0,
       0},
      {"total of nothing numeric", 2344, true, {{text}}, 0.0, 0},
      {"average", 2342, true, {{Value(3.0), Value(5.0)}}, 4.0, 0},
      {"average counts every value",
       2342,
       true,
       {{Value(3.0), text}, {empty}},
       1.0,
       0},
      {"average of nothing numeric", 2342, true, {{text}}, 0.0, 0},
      {"count", 2352, true, {{Value(3.0), text}, {empty}}, uint32_t{3}, 0},
      {"minimum",
       2346,
       true,
       {{Value(5.0, 1), Value(3.0, 2)}, {Value(4.0, 3)}},
       3.0,
       3},
      {"minimum blocked by leading text",
       2346,
       true,
       {{text, Value(1.0), Value(2.0)}},
       kDoubleMax,
       0x8},
      {"minimum of nothing numeric", 2346, true, {{empty}}, kDoubleMax, 0},
      {"maximum of negatives",
       2347,
       true,
       {{Value(-5.0), Value(-2.0, 2), Value(-9.0)}},
       -2.0,
       2},
      {"maximum passes text",
       2347,
       true,
       {{text, Value(1.0), Value(2.0, 4)}},
       2.0,
       4},
      {"maximum of nothing numeric", 2347, true, {{text}}, -kDoubleMax, 0x8},
      {"start forward keeps the first",
       2357,
       true,
       {{Value(1.0, 1), Value(2.0)}, {Value(3.0)}},
       1.0,
       1},
      {"start forward passes an empty first",
       2357,
       true,
       {{empty}, {Value(7.0)}},
       7.0,
       0},
      {"start backward takes the oldest",
       2357,
       false,
       {{Value(3.0), Value(2.0)}, {Value(1.0, 2)}},
       1.0,
       2},
      {"end forward takes the newest",
       2358,
       true,
       {{Value(1.0), Value(2.0)}, {Value(3.0, 2)}},
       3.0,
       2},
      {"end backward keeps the first",
       2358,
       false,
       {{Value(3.0, 1), Value(2.0)}, {Value(1.0)}},
       3.0,
       1},
      {"end of an empty array",
       2358,
       true,
       {{empty_array}},
       Variant(std::vector<double>{}),
       0},
  };
  const scada::AggregateInterval interval{At(0), At(10)};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto function =
        CreateAggregateFunction(NodeId(c.type, 0), interval, c.forward);
    // Ends the whole test, later cases included, before an empty function could be called.
    ASSERT_TRUE(function);
    DataValue result;
    // Overwriting loses nothing, as each answer covers the earlier spans too.
    for (const auto& span : c.spans) result = function(span);
    EXPECT_EQ(result, DataValue(c.value, c.qualifier, At(0), At(10)));
  }
}

TEST(AggregateFunctionTest, EmptyResults) {
  EXPECT_TRUE(scada::IsEmptyAggregateResult(DataValue()));
  EXPECT_TRUE(scada::IsEmptyAggregateResult(
      Value(Variant(std::vector<std::string>{}))));
  // A nonzero qualifier is enough to keep a result that has no value.
  EXPECT_FALSE(scada::IsEmptyAggregateResult(Value(Variant(), 1)));
  // Zero is a value like others; were it empty, a total of 0.0 would never reach the output.
  EXPECT_FALSE(scada::IsEmptyAggregateResult(Value(0.0)));
  EXPECT_FALSE(
      scada::IsEmptyAggregateResult(Value(Variant(std::vector<double>{1}))));
}

}  // namespace aggregate_function_test
