/*
 * Finds the processing interval around a time and builds the functions that fold an interval's raw
 * values into a result. A type id is looked up in one table, whose entry makes a closure holding
 * the interval and its running state. Each call with a further span updates that state and returns
 * the result so far, so a caller can feed an interval in pieces. The state lives in the closure:
 * every interval needs a new one, and spans must come in the direction given when it was made.
 */
#include "server/items/aggregate/aggregate_function.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace scada {

namespace aggregate_detail {

// The comma expression yields true once the type matches, so the fold stops there whether or not
// the array is empty. An empty int32_t array sets the flag; one with elements leaves it false and
// ends the search too.
template <class... T>
bool IsEmptyArrayOf(const Variant& value) {
  bool empty = false;
  ((value.is<std::vector<T>>() &&
    (empty = value.get<std::vector<T>>().empty(), true)) ||
   ...);
  return empty;
}

bool IsEmptyValue(const Variant& value) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  return IsEmptyArrayOf<Variant::Empty, bool, int8_t, uint8_t, int16_t,
                        uint16_t, int32_t, uint32_t, int64_t, uint64_t, double,
                        ByteString, std::string, QualifiedName, LocalizedText,
                        NodeId, ExpandedNodeId, ExtensionObject>(value);
}

DataValue MakeResult(const AggregateInterval& interval, Variant value,
                     Qualifier qualifier) {
  return DataValue(std::move(value), qualifier, interval.first,
                   interval.second);
}

// The numeric values of `values` added up; values without a number add
// nothing.
double SumValues(std::span<const DataValue> values) {
  double sum = 0.0;
  for (const DataValue& value : values) {
    double number = 0.0;
    if (value.value.Get(number)) sum += number;
  }
  return sum;
}

// The Minimum (`maximum` false) or Maximum pick of a non-empty span. A value
// without a number stops the Minimum scan where it stands but is passed by
// the Maximum scan.
const DataValue& PickExtreme(std::span<const DataValue> values, bool maximum) {
  // front() needs at least one value; callers must not pass an empty span.
  const DataValue* pick = &values.front();
  double pick_number = 0.0;
  bool pick_converts = pick->value.Get(pick_number);
  for (const DataValue& candidate : values.subspan(1)) {
    double number = 0.0;
    const bool converts = candidate.value.Get(number);
    const bool both = converts && pick_converts;
    // Both comparisons are strict, so of equal numbers the earlier one stays picked, and its
    // qualifier goes with it.
    const bool take = maximum ? (!both || number > pick_number)
                              : (both && number < pick_number);
    if (take) {
      pick = &candidate;
      pick_number = number;
      pick_converts = converts;
    }
  }
  return *pick;
}

AggregateFunction MakeTotal(const AggregateInterval& interval, bool) {
  // The interval is captured by value, so the closure may outlive the reference given here. Spans
  // {1, 2} and {3} return 3 and then 6; a copy of the function carries its own sum onwards.
  return [interval, sum = 0.0](std::span<const DataValue> values) mutable {
    sum += SumValues(values);
    return MakeResult(interval, sum, 0);
  };
}

AggregateFunction MakeAverage(const AggregateInterval& interval, bool) {
  return [interval, sum = 0.0,
          count = uint32_t{0}](std::span<const DataValue> values) mutable {
    sum += SumValues(values);
    count += static_cast<uint32_t>(values.size());
    // Dividing the totals weighs spans by their length: {2, 4} and then {9} give 3 and then 5, not
    // the mean of 3 and 9.
    return MakeResult(interval, count == 0 ? 0.0 : sum / count, 0);
  };
}

AggregateFunction MakeCount(const AggregateInterval& interval, bool) {
  return [interval,
          count = uint32_t{0}](std::span<const DataValue> values) mutable {
    count += static_cast<uint32_t>(values.size());
    return MakeResult(interval, count, 0);
  };
}

template <bool kMaximum>
AggregateFunction MakeExtreme(const AggregateInterval& interval, bool) {
  // lowest() is the most negative double. min() would be the smallest positive one, and a maximum
  // over negative numbers would never replace it.
  constexpr double kInitial = kMaximum ? std::numeric_limits<double>::lowest()
                                       : std::numeric_limits<double>::max();
  return [interval,
          extreme = kInitial](std::span<const DataValue> values) mutable {
    const DataValue& pick = PickExtreme(values, kMaximum);
    double number = 0.0;
    if (pick.value.Get(number))
      extreme =
          kMaximum ? std::max(extreme, number) : std::min(extreme, number);
    return MakeResult(interval, extreme, pick.qualifier);
  };
}

// The first value ever seen (by arrival) of the interval.
AggregateFunction MakeFirstSeen(const AggregateInterval& interval) {
  return [interval,
          kept = DataValue()](std::span<const DataValue> values) mutable {
    // An empty value with qualifier 0 also marks that nothing is kept yet, so such a first value
    // gives way to the front of the next span. An empty value with another qualifier is kept.
    if (IsEmptyAggregateResult(kept)) kept = values.front();
    return MakeResult(interval, kept.value, kept.qualifier);
  };
}

// The last value of each span: the latest arrival.
AggregateFunction MakeLastSeen(const AggregateInterval& interval) {
  return [interval](std::span<const DataValue> values) {
    return MakeResult(interval, values.back().value, values.back().qualifier);
  };
}

AggregateFunction MakeStart(const AggregateInterval& interval, bool forward) {
  // Read newest first, the earliest value arrives last, so Start must follow the latest arrival;
  // MakeEnd mirrors this.
  return forward ? MakeFirstSeen(interval) : MakeLastSeen(interval);
}

AggregateFunction MakeEnd(const AggregateInterval& interval, bool forward) {
  return forward ? MakeLastSeen(interval) : MakeFirstSeen(interval);
}

// Every maker has the same signature so that it fits the table, which is why those indifferent to
// direction still take the flag.
struct AggregateEntry {
  uint32_t id;
  AggregateFunction (*make)(const AggregateInterval& interval, bool forward);
};

constexpr AggregateEntry kAggregates[] = {
    {aggregate_id::kTotal, &MakeTotal},
    {aggregate_id::kAverage, &MakeAverage},
    {aggregate_id::kCount, &MakeCount},
    {aggregate_id::kMinimum, &MakeExtreme<false>},
    {aggregate_id::kMaximum, &MakeExtreme<true>},
    {aggregate_id::kStart, &MakeStart},
    {aggregate_id::kEnd, &MakeEnd},
};

const AggregateEntry* FindAggregate(const NodeId& aggregate_type) {
  // The ids belong to namespace 0, so an equal number in another namespace is no match. The
  // numeric check must come before GetNumericId.
  if (!aggregate_type.is_numeric() || aggregate_type.namespace_index() != 0)
    return nullptr;
  const uint32_t id = aggregate_type.GetNumericId();
  for (const AggregateEntry& entry : kAggregates) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace aggregate_detail

bool IsEmptyAggregateResult(const DataValue& value) {
  return value.qualifier == 0 && aggregate_detail::IsEmptyValue(value.value);
}

}  // namespace scada

scada::AggregateInterval GetAggregateInterval(base::Time time,
                                              base::Time start_time,
                                              base::TimeDelta interval) {
  const int64_t length = interval.InMicroseconds();
  // This also keeps zero from reaching the remainder below, where it would divide by zero.
  if (length <= 0) return {time, time};
  using Wide = __int128;
  // The difference of two 64-bit microsecond counts can need more than 64 bits, as can adding the
  // length; the wider type holds both.
  const Wide t = time.ToDeltaSinceWindowsEpoch().InMicroseconds();
  const Wide start = start_time.ToDeltaSinceWindowsEpoch().InMicroseconds();
  // A floor remainder keeps begin <= time for times before the start too.
  Wide remainder = (t - start) % length;
  // C++ remainders take the sign of the dividend. With start 0, length 10 and time -3 the
  // remainder is -3, raised to 7, which gives the interval from -10 to 0; without this step it
  // would begin at 0, after the time.
  if (remainder < 0) remainder += length;
  const auto clamp = [](Wide value) {
    constexpr Wide kMin = std::numeric_limits<int64_t>::min();
    constexpr Wide kMax = std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(std::clamp(value, kMin, kMax));
  };
  // Both ends come from the unclamped begin, so that neighbouring intervals
  // never overlap where one of them is cut at the limits.
  const int64_t begin = clamp(t - remainder);
  // If the unclamped begin lies 4 below the lower limit and the length is 10, the end is 6 above
  // the limit, exactly where the next interval begins.
  const int64_t end = clamp(t - remainder + length);
  return {base::Time::FromDeltaSinceWindowsEpoch(
              base::TimeDelta::FromMicroseconds(begin)),
          base::Time::FromDeltaSinceWindowsEpoch(
              base::TimeDelta::FromMicroseconds(end))};
}

scada::AggregateFunctionFactory GetAggregateFunctionFactory(
    const scada::NodeId& aggregate_type) {
  const auto* entry = scada::aggregate_detail::FindAggregate(aggregate_type);
  // The empty std::function converts to false; callers must test it, as invoking it throws
  // std::bad_function_call.
  if (!entry) return {};
  return entry->make;
}

scada::AggregateFunction CreateAggregateFunction(
    const scada::NodeId& aggregate_type,
    const scada::AggregateInterval& interval, bool forward) {
  const auto* entry = scada::aggregate_detail::FindAggregate(aggregate_type);
  if (!entry) return {};
  return entry->make(interval, forward);
}
