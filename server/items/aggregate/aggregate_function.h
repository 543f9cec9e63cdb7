// The aggregate functions of interval aggregates: the processing interval
// that holds a time, and the stateful functions that fold the raw values of
// one interval into one result. Seven aggregates of the OPC UA standard are
// known: Total, Average, Count, Minimum, Maximum, Start and End.
//
// Plain functions and values; a function object belongs to one interval and
// to one thread at a time.

#ifndef SERVER_ITEMS_AGGREGATE_AGGREGATE_FUNCTION_H_
#define SERVER_ITEMS_AGGREGATE_AGGREGATE_FUNCTION_H_

#include <functional>
#include <span>
#include <utility>

#include "base/time/time.h"
#include "core/data_value.h"
#include "core/node_id.h"

namespace scada {

// Begin (inclusive) and end (exclusive) of a processing interval.
using AggregateInterval = std::pair<base::Time, base::Time>;

// Folds the next raw values of its interval (never an empty span) into its
// running state and returns the interval's result so far: source time the
// interval's begin, server time its end, status Good.
using AggregateFunction = std::function<DataValue(std::span<const DataValue>)>;

// Makes the function of one interval. `forward`: the values arrive in
// ascending time; otherwise newest first.
using AggregateFunctionFactory = std::function<AggregateFunction(
    const AggregateInterval& interval, bool forward)>;

// The standard aggregate type ids (namespace 0).
namespace aggregate_id {
inline constexpr uint32_t kAverage = 2342;
inline constexpr uint32_t kTotal = 2344;
inline constexpr uint32_t kMinimum = 2346;
inline constexpr uint32_t kMaximum = 2347;
inline constexpr uint32_t kCount = 2352;
inline constexpr uint32_t kStart = 2357;
inline constexpr uint32_t kEnd = 2358;
}  // namespace aggregate_id

// Whether a result carries nothing: an empty value (also an empty array)
// with qualifier 0.
bool IsEmptyAggregateResult(const DataValue& value);

}  // namespace scada

// The interval that holds `time` among those of length `interval` laid from
// `start_time` both ways: begin <= time < end (only a time at the very end
// of the time range, where the end saturates, has end == time). Times before
// the start fall into the intervals before it. An interval of zero or less
// has no processing intervals: the result is the empty interval {time, time}.
scada::AggregateInterval GetAggregateInterval(base::Time time,
                                              base::Time start_time,
                                              base::TimeDelta interval);

// The factory of `aggregate_type`; empty for a type that is not one of the
// seven.
scada::AggregateFunctionFactory GetAggregateFunctionFactory(
    const scada::NodeId& aggregate_type);

// The function of `aggregate_type` for `interval`; empty for an unknown type.
scada::AggregateFunction CreateAggregateFunction(
    const scada::NodeId& aggregate_type,
    const scada::AggregateInterval& interval, bool forward);

#endif  // SERVER_ITEMS_AGGREGATE_AGGREGATE_FUNCTION_H_
