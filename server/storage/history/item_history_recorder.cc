#include "server/storage/history/item_history_recorder.h"

#include <boost/asio/post.hpp>

#include "core/address_space/variable_handle.h"
#include "core/attribute_id.h"
#include "core/monitored_item_service.h"
#include "server/storage/history/historical_database.h"

namespace {

bool IsEmptyValue(const scada::Variant& value) {
  return value.type() == scada::Variant::EMPTY ||
         value.type() == scada::Variant::ARRAY + scada::Variant::EMPTY;
}

}  // namespace

ItemHistoryRecorder::ItemHistoryRecorder(HistoricalDatabase& database,
                                         scada::NodeId item_id,
                                         boost::asio::io_context& io_context)
    : database_(database),
      item_id_(std::move(item_id)),
      io_context_(io_context) {}

ItemHistoryRecorder::~ItemHistoryRecorder() {
  // The subscriptions end first, so that no handler runs into a half
  // destroyed recorder.
  monitored_item_.reset();
  stopped_item_.reset();
}

void ItemHistoryRecorder::Start(scada::MonitoredItemService* service) {
  monitored_item_.reset();
  if (!service) return;
  std::shared_ptr<scada::MonitoredItem> item = service->CreateMonitoredItem(
      scada::ReadValueId{item_id_, scada::AttributeId::VALUE},
      scada::MonitoringParameters{});
  monitored_item_ = item;
  if (!item) return;
  std::weak_ptr<bool> alive = alive_;
  scada::MonitoredItem* raw_item = item.get();
  item->set_data_change_handler(
      [this, alive, raw_item](const scada::DataValue& value) {
        // A stopped or replaced subscription may still deliver until it is
        // released: only the current one counts.
        if (alive.expired() || monitored_item_.get() != raw_item) return;
        OnDataChange(value);
      });
  item->Subscribe();
}

void ItemHistoryRecorder::OnDataChange(const scada::DataValue& value) {
  if (value.qualifier & kQualifierFailed) {
    // The item is still delivering this very notification: it is released
    // later, on the io thread, not destroyed under its own call.
    stopped_item_ = std::move(monitored_item_);
    std::weak_ptr<bool> alive = alive_;
    boost::asio::post(io_context_, [this, alive] {
      if (alive.expired()) return;
      stopped_item_.reset();
    });
    return;
  }
  Record(value);
}

bool ItemHistoryRecorder::Record(const scada::DataValue& value) {
  const bool changed = !(value.value == last_value_.value) ||
                       value.qualifier != last_value_.qualifier;
  const bool newer =
      last_value_.source_time.is_null() ||
      value.source_time > last_value_.source_time ||
      (value.source_time == last_value_.source_time &&
       value.server_time >= last_value_.server_time);
  if (newer) last_value_ = value;
  const bool write = !value.source_time.is_null() &&
                     !IsEmptyValue(value.value) &&
                     ((value.qualifier & kQualifierSporadic) || changed);
  if (!write) return false;
  database_.WriteValue(item_id_, value);
  return true;
}
