// `ItemHistoryRecorder`: records one variable in one historical database. It
// subscribes to the variable's value through the server's monitored-item
// service and passes on the values worth keeping: a changed value or
// qualifier, or any value marked SPORADIC, with a source time and a
// non-empty value. A value marked FAILED (the source is gone) stops the
// recording until the recorder is started again.
//
// Owned by its `HistoricalDatabaseImpl`; io thread only.

#ifndef SERVER_STORAGE_HISTORY_ITEM_HISTORY_RECORDER_H_
#define SERVER_STORAGE_HISTORY_ITEM_HISTORY_RECORDER_H_

#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/data_value.h"
#include "core/node_id.h"

class HistoricalDatabase;

namespace scada {
class MonitoredItem;
class MonitoredItemService;
}  // namespace scada

class ItemHistoryRecorder {
 public:
  static constexpr scada::Qualifier kQualifierFailed = 0x40;
  static constexpr scada::Qualifier kQualifierSporadic = 0x400;

  ItemHistoryRecorder(HistoricalDatabase& database, scada::NodeId item_id,
                      boost::asio::io_context& io_context);
  ~ItemHistoryRecorder();

  ItemHistoryRecorder(const ItemHistoryRecorder&) = delete;
  ItemHistoryRecorder& operator=(const ItemHistoryRecorder&) = delete;

  // Subscribes anew (a previous subscription ends). A null service or a
  // node that cannot be monitored leaves the item unrecorded.
  void Start(scada::MonitoredItemService* service);

  void OnDataChange(const scada::DataValue& value);

  // True when the value went to the database.
  bool Record(const scada::DataValue& value);

  bool recording() const { return monitored_item_ != nullptr; }

 private:
  HistoricalDatabase& database_;
  const scada::NodeId item_id_;
  boost::asio::io_context& io_context_;
  scada::DataValue last_value_;
  std::shared_ptr<scada::MonitoredItem> monitored_item_;
  // An item stopped from inside its own notification, released by a task
  // posted to the io thread.
  std::shared_ptr<scada::MonitoredItem> stopped_item_;
  // Handlers and the release task hold it weakly: they do nothing once the
  // recorder is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

#endif  // SERVER_STORAGE_HISTORY_ITEM_HISTORY_RECORDER_H_
