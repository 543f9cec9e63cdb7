// `Aggregator`: turns raw values, sorted in one direction, into one result
// per processing interval of an aggregate filter. Each interval that gets
// raw values gets a fresh aggregate function; its result goes to the output
// when a value of another interval arrives, or at `Flush`. Intervals without
// values give nothing, and so does an aggregate type that is not known.
//
// Owned by its user (an aggregated history read or monitored item), which
// also owns the filter and the output; one thread at a time.

#ifndef SERVER_ITEMS_AGGREGATE_AGGREGATOR_H_
#define SERVER_ITEMS_AGGREGATE_AGGREGATOR_H_

#include <span>
#include <vector>

#include "core/data_value.h"
#include "core/monitored_item_service.h"
#include "server/items/aggregate/aggregate_function.h"

class Aggregator {
 public:
  // `forward`: values come in ascending time; otherwise newest first.
  Aggregator(bool forward, const scada::AggregateFilter& filter,
             std::vector<scada::DataValue>& output)
      : forward_(forward), filter_(filter), output_(output) {}

  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Feeds values sorted by source time in the aggregator's direction. A
  // filter whose interval is zero or negative has no intervals: nothing is
  // folded.
  void AddValues(std::span<const scada::DataValue> values);

  // Appends the result of the interval in progress, unless it is empty.
  void Flush();

 private:
  void AppendCurrentResult();

  const bool forward_;
  const scada::AggregateFilter& filter_;
  std::vector<scada::DataValue>& output_;
  scada::AggregateFunction function_;
  scada::AggregateInterval interval_;
  bool has_interval_ = false;
  scada::DataValue result_;
};

#endif  // SERVER_ITEMS_AGGREGATE_AGGREGATOR_H_
