// `RootNodeManager`: the single entry point that the server hands to its
// clients (sessions, the OPC UA adapter, `Audit`, the aggregated
// monitored-item service). It keeps an ordered list of node managers and
// routes each call to the first manager that owns the node concerned. Read,
// Browse and ModifyNodes batches are split into one part per owning manager
// and merged back in the caller's order; the batch status is always Good and
// failures are per element (Bad_WrongNodeId for a node nobody owns).
//
// Created shared by the `Server`, which adds the managers and assigns the
// aggregated monitored-item service before Startup. It owns neither. No lock
// and no thread of its own: it runs on the caller's thread, and a batch's
// callback runs on the thread of the part that completes last.

#ifndef SERVER_NODE_MANAGERS_ROOT_NODE_MANAGER_H_
#define SERVER_NODE_MANAGERS_ROOT_NODE_MANAGER_H_

#include <memory>
#include <utility>
#include <vector>

#include "server/node_managers/node_manager.h"

class RootNodeManager : public NodeManager {
 public:
  RootNodeManager();
  ~RootNodeManager() override;

  RootNodeManager(const RootNodeManager&) = delete;
  RootNodeManager& operator=(const RootNodeManager&) = delete;

  // Appends `node_manager` (not owned) to the routing list; the list order
  // is the routing priority and the start order. Start-up only.
  void AddNodeManager(NodeManager& node_manager);

  // The service that makes items with an aggregate filter (not owned); null
  // until the server assigns it.
  void set_aggregate_monitored_item_service(
      scada::MonitoredItemService* service) {
    aggregate_monitored_item_service_ = service;
  }

  // The first manager in list order that owns the node, or null.
  NodeManager* FindNodeManager(const scada::NodeId& node_id) const;

  // NodeManager: Startup in list order, Shutdown in reverse list order.
  void Startup() override;
  void Shutdown() override;
  bool OwnsNode(const scada::NodeId& node_id) const override;

  // scada::MethodService:
  void Call(const scada::NodeId& node_id, const scada::NodeId& method_id,
            const std::vector<scada::Variant>& arguments,
            const scada::NodeId& user_id,
            scada::StatusCallback callback) override;

  // scada::ViewService: Subscribe and Unsubscribe reach every manager.
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override;
  void TranslateBrowsePath(
      const scada::NodeId& starting_node_id,
      const scada::RelativePath& relative_path,
      scada::TranslateBrowsePathCallback callback) override;
  void Subscribe(scada::ViewEvents& events) override;
  void Unsubscribe(scada::ViewEvents& events) override;

  // scada::NodeManagementService: CreateNode is routed by its parent,
  // AddReference and DeleteReference by their source.
  void CreateNode(const scada::NodeId& requested_id,
                  const scada::NodeId& parent_id, scada::NodeClass node_class,
                  const scada::NodeId& type_definition_id,
                  scada::NodeAttributes attributes, const scada::Caller& caller,
                  scada::CreateNodeCallback callback) override;
  void ModifyNodes(
      const std::vector<std::pair<scada::NodeId, scada::NodeAttributes>>& nodes,
      const scada::Caller& caller,
      scada::ModifyNodesCallback callback) override;
  void DeleteNode(const scada::NodeId& node_id, bool return_dependencies,
                  const scada::Caller& caller,
                  scada::NodeIdsCallback callback) override;
  void ChangePassword(const scada::NodeId& user_id,
                      const scada::LocalizedText& current_password,
                      const scada::LocalizedText& new_password,
                      const scada::Caller& caller,
                      scada::StatusCallback callback) override;
  void AddReference(const scada::NodeId& reference_type_id,
                    const scada::NodeId& source_id,
                    const scada::NodeId& target_id, const scada::Caller& caller,
                    scada::StatusCallback callback) override;
  void DeleteReference(const scada::NodeId& reference_type_id,
                       const scada::NodeId& source_id,
                       const scada::NodeId& target_id,
                       const scada::Caller& caller,
                       scada::StatusCallback callback) override;

  // scada::MonitoredItemService: an aggregate filter goes to the aggregated
  // service (null when none is assigned), anything else to the owner (null
  // when none).
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override;

  // scada::AttributeService:
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override;
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override;

  // scada::EventService: every manager, whatever it owns.
  void Acknowledge(uint32_t acknowledge_id,
                   const scada::NodeId& user_id) override;

  // scada::HistoryService:
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      scada::HistoryReadRawCallback callback) override;
  void HistoryReadEvents(const scada::NodeId& node_id, base::Time from,
                         base::Time to, const scada::EventFilter& filter,
                         scada::HistoryReadEventsCallback callback) override;
  void HistoryReadEventsPage(
      const scada::HistoryReadEventsDetails& details,
      scada::HistoryReadEventsPageCallback callback) override;

 private:
  std::vector<NodeManager*> node_managers_;
  scada::MonitoredItemService* aggregate_monitored_item_service_ = nullptr;
};

#endif  // SERVER_NODE_MANAGERS_ROOT_NODE_MANAGER_H_
