// The history store behind a historical database node: values of items,
// events with their acknowledgement, and the last values of data items kept
// across restarts. `history::Database` is the store; a
// `history::HistoryReadRawTransaction` is a read cursor over one item's
// values that a history read steps through in batches.
//
// Owned by the historical database node through std::unique_ptr; made, used
// and destroyed only on the node's worker thread. A transaction uses its
// store and must be destroyed before it. Failures throw `sql::Exception`.

#ifndef SERVER_STORAGE_HISTORY_HISTORY_DATABASE_H_
#define SERVER_STORAGE_HISTORY_HISTORY_DATABASE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/time/time.h"
#include "core/data_value.h"
#include "core/event.h"
#include "core/history_service.h"
#include "core/item_info.h"
#include "core/node_id.h"

namespace history {

class HistoryReadRawTransaction {
 public:
  virtual ~HistoryReadRawTransaction() = default;

  // Appends the next batch of at most `max_count` values and returns true
  // when nothing is left after it.
  virtual bool Read(size_t max_count, std::vector<scada::DataValue>& values) = 0;
};

class Database {
 public:
  virtual ~Database() = default;

  // Appends the stored last values of the data items.
  virtual void ReadItemsInfo(std::vector<scada::ItemInfo>& items) = 0;

  virtual std::unique_ptr<HistoryReadRawTransaction>
  CreateReadValuesTransaction(const scada::HistoryReadRawDetails& details) = 0;

  // Stores one last value. The first call after the store was opened
  // replaces the records of the previous run.
  virtual void WriteItemsInfo(const scada::ItemInfo& item) = 0;

  virtual void WriteValue(const scada::NodeId& item,
                          const scada::DataValue& value) = 0;

  // Appends the events with from <= time <= to (a null `to` is the end of
  // time) that the filter selects, in time order.
  virtual void ReadEvents(base::Time from, base::Time to,
                          const scada::EventFilter& filter,
                          std::vector<scada::Event>& events) = 0;

  virtual void WriteEvent(const scada::Event& event) = 0;

  // Moves the unacknowledged event with that acknowledge id to the
  // acknowledged form. True also when no event has that id.
  virtual bool AcknowledgeEvent(uint32_t acknowledge_id, base::Time time,
                                const scada::NodeId& user) = 0;

  // Each returns the number of rows removed.
  virtual int DeleteEventsBefore(base::Time time) = 0;
  virtual int DeleteItemHistory(const scada::NodeId& item) = 0;
  // Removes values and events at or before `time`.
  virtual int DeleteValuesBefore(base::Time time) = 0;
};

// Encodings that both stores write.

// Times are microseconds since the Windows epoch.
inline int64_t TimeToInt64(base::Time time) {
  return time.ToDeltaSinceWindowsEpoch().InMicroseconds();
}

inline base::Time TimeFromInt64(int64_t value) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(value));
}

// A value without a double form is stored as 2^-126, and every store reads
// it back empty: an item that had no value at shutdown must not start the
// next run with a tiny number.
inline constexpr double kEmptyValue = 1.1754943508222875e-38;

inline double ValueToDouble(const scada::Variant& value) {
  double result = 0;
  return value.Get(result) ? result : kEmptyValue;
}

inline scada::Variant ValueFromDouble(double value) {
  if (value == kEmptyValue) return scada::Variant();
  return value;
}

}  // namespace history

#endif  // SERVER_STORAGE_HISTORY_HISTORY_DATABASE_H_
