// `scada::NodeManagementService`: creation, modification and deletion of
// nodes and references, and password changes. Implemented by the node
// managers; called on the io thread. Every call names who asks (`Caller`):
// the accounts change only for a user with full rights or for the server's
// own code, never for no one.

#ifndef CORE_NODE_MANAGEMENT_SERVICE_H_
#define CORE_NODE_MANAGEMENT_SERVICE_H_

#include <utility>
#include <vector>

#include "core/callbacks.h"
#include "core/caller.h"
#include "core/localized_text.h"
#include "core/node_attributes.h"
#include "core/node_class.h"
#include "core/node_id.h"

namespace scada {

class NodeManagementService {
 public:
  virtual ~NodeManagementService() {}

  // `requested_id` may be null: the server allocates one.
  virtual void CreateNode(const NodeId& requested_id, const NodeId& parent_id,
                          NodeClass node_class,
                          const NodeId& type_definition_id,
                          NodeAttributes attributes, const Caller& caller,
                          CreateNodeCallback callback) = 0;

  virtual void ModifyNodes(
      const std::vector<std::pair<NodeId, NodeAttributes>>& nodes,
      const Caller& caller, ModifyNodesCallback callback) = 0;

  virtual void DeleteNode(const NodeId& node_id, bool return_dependencies,
                          const Caller& caller, NodeIdsCallback callback) = 0;

  // The check of the current password is counted as a login is, under the
  // caller's address.
  virtual void ChangePassword(const NodeId& user_id,
                              const LocalizedText& current_password,
                              const LocalizedText& new_password,
                              const Caller& caller,
                              StatusCallback callback) = 0;

  virtual void AddReference(const NodeId& reference_type_id,
                            const NodeId& source_id, const NodeId& target_id,
                            const Caller& caller, StatusCallback callback) = 0;

  virtual void DeleteReference(const NodeId& reference_type_id,
                               const NodeId& source_id, const NodeId& target_id,
                               const Caller& caller,
                               StatusCallback callback) = 0;
};

}  // namespace scada

#endif  // CORE_NODE_MANAGEMENT_SERVICE_H_
