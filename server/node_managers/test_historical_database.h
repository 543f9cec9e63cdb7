// Test helper: a `HistoricalDatabase` that keeps what it is given in memory
// and answers reads at once on the caller's thread, as a database that
// answers on its own worker would from the caller's point of view.

#ifndef SERVER_NODE_MANAGERS_TEST_HISTORICAL_DATABASE_H_
#define SERVER_NODE_MANAGERS_TEST_HISTORICAL_DATABASE_H_

#include <vector>

#include "server/storage/history/historical_database.h"

class TestHistoricalDatabase : public HistoricalDatabase {
 public:
  void GetItemsInfo(const scada::ItemsInfoCallback& callback) override {
    ++items_info_reads;
    callback(std::vector<scada::ItemInfo>(stored_items));
  }
  void WriteItemsInfo(const scada::ItemInfo& item) override {
    written_items.push_back(item);
  }
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      const scada::HistoryReadRawCallback& callback) override {
    callback(scada::StatusCode::Bad, {}, {});
  }
  void HistoryReadEvents(
      const scada::NodeId& node_id, base::Time from, base::Time to,
      const scada::EventFilter& filter,
      const scada::HistoryReadEventsCallback& callback) override {
    callback(scada::Status(read_status), std::vector<scada::Event>(stored_events));
  }
  void WriteValue(const scada::NodeId& item,
                  const scada::DataValue& value) override {}
  void WriteEvent(const scada::Event& event) override {
    written_events.push_back(event);
  }
  void AcknowledgeEvent(uint32_t acknowledge_id, base::Time acknowledge_time,
                        const scada::NodeId& user) override {
    acknowledged.push_back(acknowledge_id);
  }
  void DeleteItemHistory(const scada::NodeId& item) override {}

  // What reads return.
  std::vector<scada::ItemInfo> stored_items;
  std::vector<scada::Event> stored_events;
  scada::StatusCode read_status = scada::StatusCode::Good;

  // What was given.
  int items_info_reads = 0;
  std::vector<scada::ItemInfo> written_items;
  std::vector<scada::Event> written_events;
  std::vector<uint32_t> acknowledged;
};

#endif  // SERVER_NODE_MANAGERS_TEST_HISTORICAL_DATABASE_H_
