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
#include <optional>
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

// Where a paged read of events goes on: the time and the store's row of the
// last event it looked at. Events of one time come in the order of their
// rows, so a page that ends inside a run of events of one time loses and
// repeats none of them.
struct EventPosition {
  int64_t time = 0;
  int64_t row = 0;
  bool operator==(const EventPosition&) const = default;
};

// The bounds of one page of events. The answer of a page is at most
// `max_bytes` plus one message's framing: each event counts as
// `EventAnswerBytes`.
struct EventPageLimits {
  size_t max_events = 10'000;
  size_t max_bytes = 2 * 1024 * 1024;
  // Rows looked at, selected by the filter or not: the work of a page whose
  // filter selects few of them.
  size_t max_rows = 100'000;
};

// At most what `event`, as a store gives it back (numeric node ids, a number
// or nothing as its value), takes in an operator answer: its message in
// UTF-8 and a bound of the other fields with their framing.
inline constexpr size_t kEventFixedBytes = 128;
size_t EventAnswerBytes(const scada::Event& event);

// Fills one page of events within its limits, row by row in read order.
class EventPageBuilder {
 public:
  EventPageBuilder(const EventPageLimits& limits,
                   std::vector<scada::Event>& events)
      : limits_(limits), events_(events) {}

  // Whether the page looks at another row; false: it ends before that row.
  bool HasRoom() const {
    return rows_ < limits_.max_rows && count_ < limits_.max_events &&
           bytes_ < limits_.max_bytes;
  }

  // A row that the filter did not select.
  void Skip(const EventPosition& position) {
    ++rows_;
    last_ = position;
  }

  // False when the event does not fit in the bytes left: the page ends
  // before its row. The first event of a page always fits.
  bool Add(const EventPosition& position, scada::Event&& event);

  // Where the next page starts.
  const std::optional<EventPosition>& last() const { return last_; }

 private:
  const EventPageLimits& limits_;
  std::vector<scada::Event>& events_;
  size_t rows_ = 0;
  size_t count_ = 0;
  size_t bytes_ = 0;
  std::optional<EventPosition> last_;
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

  // Appends the next page of the events that `ReadEvents` would give, in
  // time order and then row order: those after `after` (none: from the
  // start), within `limits`, at least one when there is one. Returns where
  // the next page starts while rows may remain, nullopt when the range is
  // done. The default reads the whole range through `ReadEvents`, for
  // stores that the server does not page (the row is then the event's
  // place among those of its time).
  virtual std::optional<EventPosition> ReadEventsPage(
      base::Time from, base::Time to, const scada::EventFilter& filter,
      const std::optional<EventPosition>& after, const EventPageLimits& limits,
      std::vector<scada::Event>& events);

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
