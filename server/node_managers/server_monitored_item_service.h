// `ServerMonitoredItemService`: decides which monitored item serves a
// subscription to a node's Value or EventNotifier, and resolves the text
// ids that clients use for values that are no plain variables: device
// components ("<device>!<address>"), value fields ("<item>!Quality",
// "!SourceTimeStamp", "!ServerTimeStamp"), object properties
// ("<object>!<property>") and the process statistics ("Server!PCPU", ...).
// The same lookup serves the server node manager's Write and Call.
//
// Owned by the server node manager, with the statistics it publishes. io
// thread only: the node manager moves requests from other threads there.
// Nothing throws; an unresolvable request gives null, with a Warning on
// "MonitoredItemService" where a client named something that is not there.

#ifndef SERVER_NODE_MANAGERS_SERVER_MONITORED_ITEM_SERVICE_H_
#define SERVER_NODE_MANAGERS_SERVER_MONITORED_ITEM_SERVICE_H_

#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/address_space/address_space.h"
#include "core/address_space/variable_handle.h"
#include "core/monitored_item_service.h"
#include "server/logging/log.h"

class ServerEventManager;
class Statistics;

struct ServerMonitoredItemServiceContext {
  boost::asio::io_context& io_context_;
  scada::AddressSpace& address_space_;
  // Null: event subscriptions on the root folder give null.
  ServerEventManager* event_manager_ = nullptr;
};

class ServerMonitoredItemService : private ServerMonitoredItemServiceContext {
 public:
  explicit ServerMonitoredItemService(
      const ServerMonitoredItemServiceContext& context);
  ~ServerMonitoredItemService();

  ServerMonitoredItemService(const ServerMonitoredItemService&) = delete;
  ServerMonitoredItemService& operator=(const ServerMonitoredItemService&) =
      delete;

  // Null when the attribute cannot be monitored there. The caller sets the
  // handlers and subscribes.
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params);

  // Whether `id`, which names no node, still names a value that
  // CreateMonitoredItem of its Value watches: an item's name or alias
  // given as a string id ("TIT.10", "Level1"), a value field of one
  // ("TIT.10!Quality"), a process statistic ("Server!CPU"). Makes nothing
  // and logs nothing.
  bool ResolvesValueName(const scada::NodeId& id) const;

  // The value source that `id` names; null when there is none.
  std::shared_ptr<scada::VariableHandle> GetVariableHandle(
      const scada::NodeId& id);

  Statistics& statistics() { return *statistics_; }

 private:
  std::shared_ptr<scada::MonitoredItem> CreateValueItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params);
  std::shared_ptr<scada::MonitoredItem> CreateEventItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params);

  BoostLogger logger_;
  std::unique_ptr<Statistics> statistics_;
};

#endif  // SERVER_NODE_MANAGERS_SERVER_MONITORED_ITEM_SERVICE_H_
