#include "server/items/aggregate/aggregator.h"

#include <algorithm>

void Aggregator::AddValues(std::span<const scada::DataValue> values) {
  if (filter_.interval <= base::TimeDelta()) return;
  while (!values.empty()) {
    const scada::AggregateInterval interval = GetAggregateInterval(
        values.front().source_time, filter_.start_time, filter_.interval);
    // The run of values in this interval. It always holds at least the first
    // value, so that feeding moves on even where the interval cannot hold
    // it (an end saturated at the last time, or values out of order).
    const auto rest = values.subspan(1);
    const auto run_end =
        forward_
            ? std::partition_point(rest.begin(), rest.end(),
                                   [&](const scada::DataValue& value) {
                                     return value.source_time < interval.second;
                                   })
            : std::partition_point(rest.begin(), rest.end(),
                                   [&](const scada::DataValue& value) {
                                     return value.source_time >= interval.first;
                                   });
    const size_t run_size = 1 + static_cast<size_t>(run_end - rest.begin());

    if (!has_interval_ || interval != interval_) {
      AppendCurrentResult();
      interval_ = interval;
      has_interval_ = true;
      function_ =
          CreateAggregateFunction(filter_.aggregate_type, interval_, forward_);
      if (!function_) return;
    }
    // An interval whose type had no function folds nothing.
    if (function_) result_ = function_(values.first(run_size));
    values = values.subspan(run_size);
  }
}

void Aggregator::Flush() { AppendCurrentResult(); }

void Aggregator::AppendCurrentResult() {
  if (!scada::IsEmptyAggregateResult(result_))
    output_.push_back(std::move(result_));
  result_ = scada::DataValue();
}
