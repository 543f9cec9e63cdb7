// `HistoricalDatabase`: a node of the address space that stores history:
// values of the variables that reference it, events with their
// acknowledgement, and the last values of data items across restarts.
// `HistoricalDatabaseImpl` is the server's one implementation.
//
// Owned by the address space; every operation is called on the io thread
// and only queues its work on the database's own worker, except
// `DeleteItemHistory`, which runs on the calling thread. Callbacks run on
// the worker (or at once, on the caller's thread, for a database that never
// started).

#ifndef SERVER_STORAGE_HISTORY_HISTORICAL_DATABASE_H_
#define SERVER_STORAGE_HISTORY_HISTORICAL_DATABASE_H_

#include <cstdint>

#include "base/time/time.h"
#include "core/address_space/node.h"
#include "core/callbacks.h"
#include "core/data_value.h"
#include "core/event.h"
#include "core/history_service.h"
#include "core/item_info.h"
#include "core/node_id.h"

class HistoricalDatabase : public scada::BaseObject {
 public:
  // The stored last values of the data items.
  virtual void GetItemsInfo(const scada::ItemsInfoCallback& callback) = 0;
  virtual void WriteItemsInfo(const scada::ItemInfo& item) = 0;
  virtual void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                              const scada::HistoryReadRawCallback& callback) = 0;
  // Events exist only for the whole server: any node but the root folder
  // is answered Bad_WrongNodeId.
  virtual void HistoryReadEvents(
      const scada::NodeId& node_id, base::Time from, base::Time to,
      const scada::EventFilter& filter,
      const scada::HistoryReadEventsCallback& callback) = 0;
  // One page of a read of events, as `scada::HistoryService` has it. The
  // default, for databases that do not page, answers the whole range.
  virtual void HistoryReadEventsPage(
      const scada::HistoryReadEventsDetails& details,
      const scada::HistoryReadEventsPageCallback& callback) {
    if (!details.continuation_point.empty()) {
      callback(scada::StatusCode::Bad, {}, {});
      return;
    }
    HistoryReadEvents(
        details.node_id, details.from, details.to, details.filter,
        [callback](scada::Status&& status, std::vector<scada::Event>&& events) {
          callback(std::move(status), std::move(events), {});
        });
  }
  virtual void WriteValue(const scada::NodeId& item,
                          const scada::DataValue& value) = 0;
  virtual void WriteEvent(const scada::Event& event) = 0;
  virtual void AcknowledgeEvent(uint32_t acknowledge_id,
                                base::Time acknowledge_time,
                                const scada::NodeId& user) = 0;
  virtual void DeleteItemHistory(const scada::NodeId& item) = 0;
};

#endif  // SERVER_STORAGE_HISTORY_HISTORICAL_DATABASE_H_
