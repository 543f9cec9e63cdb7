// Serves a session's configuration edits (creating, modifying and deleting
// nodes, adding and deleting references, changing a password) through the
// node management service, which decides what the user may do. The stub
// itself refuses only the deletion of the session's own user.
//
// Owned by its session. io thread only.

#ifndef SERVER_SESSIONS_NODE_MANAGEMENT_STUB_H_
#define SERVER_SESSIONS_NODE_MANAGEMENT_STUB_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/memory/weak_ptr.h"
#include "common/logger.h"
#include "core/node_id.h"
#include "core/node_management_service.h"

namespace protocol {
class Reference;
class Request;
}  // namespace protocol

class MessageSender;

class NodeManagementStub {
 public:
  NodeManagementStub(MessageSender& sender,
                     scada::NodeManagementService& node_management_service,
                     scada::NodeId user_node_id, std::string address,
                     std::shared_ptr<Logger> logger);
  ~NodeManagementStub();

  NodeManagementStub(const NodeManagementStub&) = delete;
  NodeManagementStub& operator=(const NodeManagementStub&) = delete;

  // Serves, in this order, whichever the request carries: create_node,
  // modify_node (when not empty), delete_node, change_password,
  // add_reference, delete_reference; one answer each.
  void OnRequest(const protocol::Request& request);

 private:
  void CreateNode(const protocol::Request& request);
  void ModifyNodes(const protocol::Request& request);
  void DeleteNode(const protocol::Request& request);
  void ChangePassword(const protocol::Request& request);
  void AddReference(uint32_t request_id, const protocol::Reference& reference);
  void DeleteReference(uint32_t request_id,
                       const protocol::Reference& reference);

  scada::StatusCallback StatusReply(uint32_t request_id);

  MessageSender& sender_;
  scada::NodeManagementService& node_management_service_;
  const scada::NodeId user_node_id_;
  // The client's; a password check is counted under it.
  const std::string address_;
  std::shared_ptr<Logger> logger_;
  base::WeakPtrFactory<NodeManagementStub> weak_factory_{this};
};

#endif  // SERVER_SESSIONS_NODE_MANAGEMENT_STUB_H_
