// `scada::HistoryService`: raw or aggregated history reads of values and
// reads of stored events. Implemented by the node managers over the
// historical databases; called on the io thread, completed possibly on a
// database worker. Also the records it carries.

#ifndef CORE_HISTORY_SERVICE_H_
#define CORE_HISTORY_SERVICE_H_

#include <cstdint>
#include <limits>
#include <vector>

#include "base/time/time.h"
#include "core/callbacks.h"
#include "core/monitored_item_service.h"
#include "core/node_id.h"

namespace scada {

// One raw or aggregated history read; mirrors the protocol's HistoryReadRaw.
struct HistoryReadRawDetails {
  NodeId node_id;
  base::Time from;
  base::Time to;
  // The most values to return.
  uint32_t max_count = 0;
  AggregateFilter aggregate_filter;
  bool release_continuation_point = false;
  // Opaque; empty on a first read.
  std::vector<char> continuation_point;
};

// A wider count (the remote protocol's is 64-bit) as `max_count`: counts
// beyond 32 bits ask for as many values as possible, never for the few that
// their low bits would give.
constexpr uint32_t SaturatedMaxCount(uint64_t count) {
  return count > std::numeric_limits<uint32_t>::max()
             ? std::numeric_limits<uint32_t>::max()
             : static_cast<uint32_t>(count);
}

// Selects events by acknowledgement; mirrors the protocol's EventFilter.
struct EventFilter {
  static constexpr uint32_t kAcked = 1;
  static constexpr uint32_t kUnacked = 2;

  // Whether an event in the given state qualifies: 3 selects every event,
  // 0 none.
  constexpr bool Selects(bool acked) const {
    return (types & (acked ? kAcked : kUnacked)) != 0;
  }

  uint32_t types = 0;
};

// One page of a read of events; mirrors the protocol's HistoryReadEvents.
struct HistoryReadEventsDetails {
  NodeId node_id;
  base::Time from;
  base::Time to;
  EventFilter filter;
  // Opaque; empty on a first read.
  std::vector<char> continuation_point;
};

// HistoryReadEventsPage: the events and the continuation point (empty when
// the read is complete).
using HistoryReadEventsPageCallback =
    std::function<void(Status&& status, std::vector<Event>&& events,
                       std::vector<char>&& continuation_point)>;

class HistoryService {
 public:
  virtual ~HistoryService() {}

  virtual void HistoryReadRaw(const HistoryReadRawDetails& details,
                              HistoryReadRawCallback callback) = 0;

  virtual void HistoryReadEvents(const NodeId& node_id, base::Time from,
                                 base::Time to, const EventFilter& filter,
                                 HistoryReadEventsCallback callback) = 0;

  // The next page of a read of events: a bounded number of them in time
  // order, with a continuation point while more may remain, which the next
  // page's details carry. The default, for services that do not page,
  // answers the whole range at once and refuses a continuation point.
  virtual void HistoryReadEventsPage(const HistoryReadEventsDetails& details,
                                     HistoryReadEventsPageCallback callback) {
    if (!details.continuation_point.empty()) {
      callback(StatusCode::Bad, {}, {});
      return;
    }
    HistoryReadEvents(details.node_id, details.from, details.to, details.filter,
                      [callback = std::move(callback)](
                          Status&& status, std::vector<Event>&& events) {
                        callback(std::move(status), std::move(events), {});
                      });
  }
};

}  // namespace scada

#endif  // CORE_HISTORY_SERVICE_H_
