/*
 * Turns protocol requests into calls on the node management service, and what the service calls
 * back with into messages of one response. OnRequest either serves a request inside the caller's
 * task or copies it to waiting_; RunSlice, posted through PostSlice, later takes requests from the
 * front of that queue, and both paths meet in Serve. They share slice_operations_, which only
 * RunSlice sets back to zero, so a request served at once has to post that task too. Replies hold
 * a weak pointer to the stub and a copy of the request id: an answer that comes after the stub is
 * gone is dropped.
 */
#include "server/sessions/node_management_stub.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

#include "base/strings/utf_string_conversions.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "server/logging/fold_by_kind.h"
#include "server/sessions/message_sender.h"

namespace {

// A message of one response with `request_id` and `status`; `response` is
// set to that response for the caller to complete.
protocol::Message NodeManagementAnswer(uint32_t request_id,
                                       const scada::Status& status,
                                       protocol::Response*& response) {
  // `response` points into the message returned, so it is valid only as long as the caller keeps
  // that message; callers add their results through it before sending.
  protocol::Message message;
  response = message.add_responses();
  response->set_request_id(request_id);
  ToProtocol(status, *response->mutable_status());
  return message;
}

bool HasNodeManagement(const protocol::Request& request) {
  return request.has_create_node() || request.modify_node_size() > 0 ||
         request.has_delete_node() || request.has_change_password() ||
         request.has_add_reference() || request.has_delete_reference();
}

// The cost of a request against the slice: its modified nodes, but at least 1, so that a lone
// creation counts too. 40 modified nodes count 40; a creation with 3 modified nodes beside it
// counts 3.
size_t OperationCount(const protocol::Request& request) {
  return std::max<size_t>(1, request.modify_node_size());
}

// What a client sends, in bytes of UTF-8, measured before anything is
// converted or handed on.
size_t IdSize(const protocol::NodeId& id) {
  return id.string_id().size() + id.opaque_id().size();
}

size_t ValueSize(const protocol::Variant& value) {
  size_t size = value.string_value_utf8().size() +
                value.byte_string_value().size() +
                IdSize(value.node_id_value());
  // An array counts as one text: four strings of 1024 bytes come to 4096, the same as a single
  // string of that size.
  for (const std::string& text : value.string_array_utf8()) size += text.size();
  return size;
}

// The same text each time, so that the session's log folds the repeats.
constexpr char kTooLongWarning[] =
    "Node management refused: a text longer than its limit";

}  // namespace

// The context, sender and service are kept as references and have to outlive the stub. The limits
// are copied, as the default argument is a temporary that ends with the constructor call.
NodeManagementStub::NodeManagementStub(
    boost::asio::io_context& io_context, MessageSender& sender,
    scada::NodeManagementService& node_management_service,
    scada::NodeId user_node_id, std::string address,
    std::shared_ptr<Logger> logger, const OperatorDoorLimits& limits)
    : io_context_(io_context),
      sender_(sender),
      node_management_service_(node_management_service),
      user_node_id_(std::move(user_node_id)),
      address_(std::move(address)),
      logger_(std::move(logger)),
      max_name_size_(limits.max_name_size),
      max_text_size_(limits.max_text_size),
      max_password_size_(limits.max_password_size) {}

NodeManagementStub::~NodeManagementStub() = default;

void NodeManagementStub::OnRequest(const protocol::Request& request) {
  if (!HasNodeManagement(request)) return;
  // With something waiting, a new request queues even if the slice has room: served at once, it
  // would overtake earlier ones.
  if (!waiting_.empty() || slice_operations_ >= kMaxOperationsPerSlice) {
    waiting_.push_back(request);
    PostSlice();
    return;
  }
  // The slice ends with the task that serves it.
  PostSlice();
  // Counted before serving, which may end the stub; no member is touched afterwards. Room is
  // checked before the request is counted, and a request is not split, so 15 operations already
  // applied and a request of 40 nodes make a slice of 55.
  slice_operations_ += OperationCount(request);
  Serve(request);
}

void NodeManagementStub::PostSlice() {
  if (std::exchange(slice_posted_, true)) return;
  boost::asio::post(io_context_, [weak = weak_factory_.GetWeakPtr()] {
    if (NodeManagementStub* self = weak.get()) self->RunSlice();
  });
}

void NodeManagementStub::RunSlice() {
  // A client's requests, served later: their lines fold by kind as they
  // would have within the request.
  ScopedClientRequest request_log;
  // Cleared before serving, or the PostSlice at the end would take this running task for a pending
  // one and post nothing, leaving the rest of the queue without a task.
  slice_posted_ = false;
  slice_operations_ = 0;
  base::WeakPtr<NodeManagementStub> weak = weak_factory_.GetWeakPtr();
  while (!waiting_.empty() && slice_operations_ < kMaxOperationsPerSlice) {
    // Moved out and popped first: the request then lives in this frame, not in a queue that Serve
    // may destroy along with the stub.
    protocol::Request request = std::move(waiting_.front());
    waiting_.pop_front();
    slice_operations_ += OperationCount(request);
    Serve(request);
    // Deleting the user's node ends the session, and this stub with it.
    if (!weak) return;
  }
  // The next one applies what is left, or only ends this slice.
  if (slice_operations_ > 0) PostSlice();
}

void NodeManagementStub::Serve(const protocol::Request& request) {
  if (request.has_create_node()) CreateNode(request);
  if (request.modify_node_size() > 0) ModifyNodes(request);
  if (request.has_delete_node()) DeleteNode(request);
  if (request.has_change_password()) ChangePassword(request);
  if (request.has_add_reference())
    AddReference(request.request_id(), request.add_reference());
  if (request.has_delete_reference())
    DeleteReference(request.request_id(), request.delete_reference());
}

scada::Caller NodeManagementStub::RequestCaller() const {
  // The services decide from it whether the accounts may change.
  return scada::Caller::User(user_node_id_, address_);
}

scada::StatusCallback NodeManagementStub::StatusReply(uint32_t request_id) {
  return
      [weak = weak_factory_.GetWeakPtr(), request_id](scada::Status&& status) {
        NodeManagementStub* self = weak.get();
        if (!self) return;
        protocol::Response* response = nullptr;
        self->sender_.Send(NodeManagementAnswer(request_id, status, response));
      };
}

void NodeManagementStub::CreateNode(const protocol::Request& request) {
  const protocol::CreateNode& create = request.create_node();
  // Built before the checks, as a refusal answers through it too: the create_node_result is then
  // present and holds a null id.
  auto reply = [weak = weak_factory_.GetWeakPtr(),
                request_id = request.request_id()](
                   scada::Status&& status, const scada::NodeId& node_id) {
    NodeManagementStub* self = weak.get();
    if (!self) return;
    protocol::Response* response = nullptr;
    protocol::Message message =
        NodeManagementAnswer(request_id, status, response);
    ToProtocol(node_id,
               *response->mutable_create_node_result()->mutable_node_id());
    self->sender_.Send(message);
  };
  // An id or attributes left out read as empty default messages, so they measure 0 and pass.
  if (IdSize(create.requested_node_id()) > max_name_size_ ||
      !AttributesFit(create.attributes())) {
    if (logger_) logger_->Write(kLogSeverityWarning, kTooLongWarning);
    reply(scada::StatusCode::Bad_TooLongString, scada::NodeId());
    return;
  }
  scada::NodeId requested_id;
  if (create.has_requested_node_id())
    requested_id = FromProtocol(create.requested_node_id());
  scada::NodeAttributes attributes;
  if (create.has_attributes()) attributes = FromProtocol(create.attributes());
  node_management_service_.CreateNode(
      requested_id, FromProtocol(create.parent_id()),
      FromProtocol(create.node_class()),
      FromProtocol(create.type_definition_id()), std::move(attributes),
      RequestCaller(), std::move(reply));
}

void NodeManagementStub::ModifyNodes(const protocol::Request& request) {
  auto reply =
      [weak = weak_factory_.GetWeakPtr(), request_id = request.request_id()](
          scada::Status&& status, std::vector<scada::Status>&& results) {
        NodeManagementStub* self = weak.get();
        if (!self) return;
        protocol::Response* response = nullptr;
        protocol::Message message =
            NodeManagementAnswer(request_id, status, response);
        for (const scada::Status& result : results)
          ToProtocol(result, *response->add_modify_node_result());
        self->sender_.Send(message);
      };
  // One text too long refuses the request whole: none of its nodes changes.
  for (const protocol::ModifyNode& modify : request.modify_node()) {
    if (!AttributesFit(modify.attributes())) {
      if (logger_) logger_->Write(kLogSeverityWarning, kTooLongWarning);
      reply(scada::StatusCode::Bad_TooLongString,
            std::vector<scada::Status>(request.modify_node_size(),
                                       scada::StatusCode::Bad_TooLongString));
      return;
    }
  }
  std::vector<std::pair<scada::NodeId, scada::NodeAttributes>> nodes;
  nodes.reserve(request.modify_node_size());
  // A node sent without attributes goes on with default ones instead of being skipped, so the list
  // keeps the order and length of the request.
  for (const protocol::ModifyNode& modify : request.modify_node()) {
    nodes.emplace_back(FromProtocol(modify.node_id()),
                       modify.has_attributes()
                           ? FromProtocol(modify.attributes())
                           : scada::NodeAttributes());
  }
  node_management_service_.ModifyNodes(nodes, RequestCaller(),
                                       std::move(reply));
}

void NodeManagementStub::DeleteNode(const protocol::Request& request) {
  const uint32_t request_id = request.request_id();
  const scada::NodeId node_id = FromProtocol(request.delete_node().node_id());
  auto reply = [weak = weak_factory_.GetWeakPtr(), request_id](
                   scada::Status&& status,
                   std::vector<scada::NodeId>&& dependencies) {
    NodeManagementStub* self = weak.get();
    if (!self) return;
    protocol::Response* response = nullptr;
    protocol::Message message =
        NodeManagementAnswer(request_id, status, response);
    // Taken even when there is nothing to list: the mutable accessor marks the field present, so a
    // refused deletion carries a result as well.
    protocol::DeleteNodeResult& result =
        *response->mutable_delete_node_result();
    for (const scada::NodeId& dependency : dependencies)
      ToProtocol(dependency, *result.add_dependencies());
    self->sender_.Send(message);
  };
  if (node_id == user_node_id_) {
    reply(scada::Status(scada::StatusCode::Bad_CantDeleteOwnUser), {});
    return;
  }
  node_management_service_.DeleteNode(
      node_id, request.delete_node().return_dependencies(), RequestCaller(),
      std::move(reply));
}

void NodeManagementStub::ChangePassword(const protocol::Request& request) {
  const protocol::ChangePassword& change = request.change_password();
  // Either password over the limit refuses the change. Sizes are bytes of UTF-8: a Cyrillic letter
  // takes two, so a limit of 32 admits sixteen of them.
  if (change.current_password_utf8().size() > max_password_size_ ||
      change.new_password_utf8().size() > max_password_size_) {
    if (logger_) logger_->Write(kLogSeverityWarning, kTooLongWarning);
    StatusReply(request.request_id())(scada::StatusCode::Bad_TooLongString);
    return;
  }
  node_management_service_.ChangePassword(
      FromProtocol(change.user_node_id()),
      base::UTF8ToUTF16(change.current_password_utf8()),
      base::UTF8ToUTF16(change.new_password_utf8()), RequestCaller(),
      StatusReply(request.request_id()));
}

bool NodeManagementStub::AttributesFit(
    const protocol::Attributes& attributes) const {
  // The limits are inclusive. The two names and the data type id are each held to the name limit
  // separately, not as a sum.
  return attributes.browse_name_utf8().size() <= max_name_size_ &&
         attributes.display_name_utf8().size() <= max_name_size_ &&
         IdSize(attributes.data_type_id()) <= max_name_size_ &&
         ValueSize(attributes.value()) <= max_text_size_;
}

void NodeManagementStub::AddReference(uint32_t request_id,
                                      const protocol::Reference& reference) {
  // The order is type, source, target. All three are node ids, so swapping source and target would
  // still compile and reverse the reference.
  node_management_service_.AddReference(
      FromProtocol(reference.reference_type_id()),
      FromProtocol(reference.source_id()), FromProtocol(reference.target_id()),
      RequestCaller(), StatusReply(request_id));
}

void NodeManagementStub::DeleteReference(uint32_t request_id,
                                         const protocol::Reference& reference) {
  node_management_service_.DeleteReference(
      FromProtocol(reference.reference_type_id()),
      FromProtocol(reference.source_id()), FromProtocol(reference.target_id()),
      RequestCaller(), StatusReply(request_id));
}
