// Serves a session's configuration edits (creating, modifying and deleting
// nodes, adding and deleting references, changing a password) through the
// node management service, which decides what the user may do: each call
// carries the session's user and address as its caller. The stub
// itself refuses the deletion of the session's own user, and texts longer
// than the door's limits (`OperatorDoorLimits::max_name_size` ...) with
// Bad_TooLongString, checked on the bytes received before anything is
// converted or handed on.
//
// Work in bulk (a plant import sends tens of thousands of nodes) is applied
// in slices: at most kMaxOperationsPerSlice operations in one task of the
// io thread. What a slice has no room for waits, in order, for a later
// task, posted behind whatever else waits, so that other clients' logins
// and reads are served between slices. A few operations at a time are
// applied at once, in the order of the session's other requests.
//
// Owned by its session. io thread only.

#ifndef SERVER_SESSIONS_NODE_MANAGEMENT_STUB_H_
#define SERVER_SESSIONS_NODE_MANAGEMENT_STUB_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/memory/weak_ptr.h"
#include "common/logger.h"
#include "core/node_id.h"
#include "core/node_management_service.h"
#include "server/sessions/operator_door_limits.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace protocol {
class Attributes;
class Reference;
class Request;
}  // namespace protocol

class MessageSender;

class NodeManagementStub {
 public:
  // Operations applied in one task; a ModifyNodes counts its nodes. A new
  // node is made, written to the configuration and announced: from half a
  // millisecond to a few in a folder of tens of thousands, so a slice keeps
  // the io thread for tens of milliseconds.
  static constexpr size_t kMaxOperationsPerSlice = 16;

  NodeManagementStub(boost::asio::io_context& io_context, MessageSender& sender,
                     scada::NodeManagementService& node_management_service,
                     scada::NodeId user_node_id, std::string address,
                     std::shared_ptr<Logger> logger,
                     const OperatorDoorLimits& limits = {});
  ~NodeManagementStub();

  NodeManagementStub(const NodeManagementStub&) = delete;
  NodeManagementStub& operator=(const NodeManagementStub&) = delete;

  // Serves, in this order, whichever the request carries: create_node,
  // modify_node (when not empty), delete_node, change_password,
  // add_reference, delete_reference; one answer each. At once while the
  // current slice has room and nothing waits; else after what waits.
  void OnRequest(const protocol::Request& request);

  // Requests waiting for a slice.
  size_t waiting_count() const { return waiting_.size(); }

 private:
  void Serve(const protocol::Request& request);
  // A new slice starts in a posted task: it applies what waits.
  void PostSlice();
  void RunSlice();

  void CreateNode(const protocol::Request& request);
  void ModifyNodes(const protocol::Request& request);
  void DeleteNode(const protocol::Request& request);
  void ChangePassword(const protocol::Request& request);
  void AddReference(uint32_t request_id, const protocol::Reference& reference);
  // Whether the names, data type and value fit the door's limits.
  bool AttributesFit(const protocol::Attributes& attributes) const;
  void DeleteReference(uint32_t request_id,
                       const protocol::Reference& reference);

  scada::StatusCallback StatusReply(uint32_t request_id);
  // Who asks: the session's user at its address.
  scada::Caller RequestCaller() const;

  boost::asio::io_context& io_context_;
  MessageSender& sender_;
  scada::NodeManagementService& node_management_service_;
  const scada::NodeId user_node_id_;
  // The client's; a password check is counted under it.
  const std::string address_;
  std::shared_ptr<Logger> logger_;
  const size_t max_name_size_;
  const size_t max_text_size_;
  const size_t max_password_size_;
  std::deque<protocol::Request> waiting_;
  // Operations applied in the current slice.
  size_t slice_operations_ = 0;
  bool slice_posted_ = false;
  base::WeakPtrFactory<NodeManagementStub> weak_factory_{this};
};

#endif  // SERVER_SESSIONS_NODE_MANAGEMENT_STUB_H_
