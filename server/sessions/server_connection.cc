#include "server/sessions/server_connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <utility>

#include "base/logging.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "net/base/message_limits.h"
#include "server/logging/fold_by_kind.h"
#include "server/sessions/session_stub.h"

ServerConnection::ServerConnection(ServerConnectionContext&& context)
    : ServerConnectionContext(std::move(context)) {
  ApplyMessageLimit();
  transport_->Open(*this);
}

ServerConnection::~ServerConnection() {
  if (session_) session_->SetConnection(nullptr);
}

void ServerConnection::Close() {
  if (!alive_) return;
  alive_.reset();
  if (output_budget_) output_budget_->held -= std::exchange(budget_charge_, 0);
  if (SessionStub* session = std::exchange(session_, nullptr))
    session->SetConnection(nullptr);
  transport_->Close();
  // The owning handler deletes the connection even when the io_context is
  // torn down before running it.
  boost::asio::post(io_context_,
                    [self = std::unique_ptr<ServerConnection>(this)] {});
}

void ServerConnection::Send(const protocol::Message& message) {
  if (!alive_) return;
  // A message without its required fields, or above the limit that the
  // transport would refuse anyway, is never built. The library's own
  // serialisation treats a missing field as a fatal error, so it is
  // checked here first.
  if (!message.IsInitialized()) {
    LOG(ERROR) << "Can't serialize the message";
    Close();
    return;
  }
  const size_t size = message.ByteSizeLong();
  if (size > net::kMaxMessagePayload) {
    LOG(ERROR) << "Can't serialize the message";
    Close();
    return;
  }
  // The buffer is kept from message to message; only a large one is given
  // back.
  send_buffer_.resize(size);
  message.SerializeWithCachedSizesToArray(
      reinterpret_cast<uint8_t*>(send_buffer_.data()));
  int written = transport_->Write(send_buffer_.data(), size);
  if (send_buffer_.capacity() > kKeptBufferSize) {
    send_buffer_.clear();
    send_buffer_.shrink_to_fit();
  }
  if (written < 0 || static_cast<size_t>(written) != size) {
    Close();
    return;
  }
  CheckOutputBudget();
}

void ServerConnection::CheckOutputBudget() {
  if (!alive_ || !output_budget_) return;
  const size_t held = transport_->GetWriteQueueSize();
  output_budget_->held = output_budget_->held - budget_charge_ + held;
  budget_charge_ = held;
  if (output_budget_->held <= output_budget_->limit ||
      held < kMinWriteQueueClosedOverBudget) {
    return;
  }
  // The same text each time, so that the log folds the repeats.
  if (session_) {
    session_->logger()->Write(
        kLogSeverityWarning,
        "Connection closed: its client does not read, and the output held "
        "for all clients passed the server's budget");
  }
  Close();
}

void ServerConnection::ResetSession(const SessionStub& session) {
  if (session_ != &session) return;
  session_ = nullptr;
  ApplyMessageLimit();
}

void ServerConnection::ApplyMessageLimit() {
  transport_->SetMaxMessageSize(session_ ? net::kMaxMessagePayload
                                         : kMaxMessageSizeWithoutSession);
  transport_->SetMaxWriteQueueSize(session_ ? max_write_queue_size_with_session_
                                            : kMaxWriteQueueSizeWithoutSession);
  transport_->SetAuthenticated(session_ != nullptr);
  if (logged_in_ != (session_ != nullptr)) {
    logged_in_ = session_ != nullptr;
    if (session_state_handler_) session_state_handler_(logged_in_);
  }
}

void ServerConnection::OnTransportClosed(net::Error error) { Close(); }

void ServerConnection::OnTransportMessageReceived(const char* data,
                                                  size_t size) {
  if (!alive_) return;
  if (!session_ && size > kMaxMessageSizeWithoutSession) {
    Close();
    return;
  }
  protocol::Message message;
  if (!message.ParseFromArray(data, static_cast<int>(size)) ||
      static_cast<size_t>(message.requests_size()) > kMaxRequestsPerMessage) {
    Close();
    return;
  }

  std::weak_ptr<bool> alive = alive_;
  for (const protocol::Request& request : message.requests()) {
    if (request.has_create_session()) {
      HandleCreateSession(request);
      if (alive.expired()) return;
    }
    if (request.has_delete_session()) {
      HandleDeleteSession(request);
      if (alive.expired()) return;
    }
  }

  if (session_) {
    // The session may end the connection, or be ended, while it serves.
    std::shared_ptr<SessionStub> session = session_->shared_from_this();
    // What serving it logs, on any channel, folds by kind.
    ScopedClientRequest request_log;
    session->OnMessage(message);
  }
}

void ServerConnection::HandleCreateSession(const protocol::Request& request) {
  const uint32_t request_id = request.request_id();
  std::weak_ptr<bool> alive = alive_;
  create_session_handler_(
      request, [this, alive, request_id](const CreateSessionResult& result) {
        if (alive.expired()) return;
        OnCreateSessionResult(request_id, result);
      });
}

void ServerConnection::OnCreateSessionResult(
    uint32_t request_id, const CreateSessionResult& result) {
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request_id);
  ToProtocol(result.status, *response.mutable_status());
  protocol::CreateSessionResult& session_result =
      *response.mutable_create_session_result();
  session_result.set_protocol_version_major(result.protocol_version_major);
  session_result.set_protocol_version_minor(result.protocol_version_minor);
  if (!result.status.bad()) {
    ToProtocol(result.user_node_id, *session_result.mutable_user_node_id());
    session_result.set_user_rights(result.user_rights);
  }
  Send(message);
  if (!alive_) return;

  // A session attached before stays with its owner, detached: it must never
  // keep a connection that no longer refers to it.
  if (SessionStub* previous = std::exchange(session_, nullptr))
    previous->SetConnection(nullptr);
  session_ = result.session.get();
  if (session_) session_->SetConnection(this);
  ApplyMessageLimit();
}

void ServerConnection::HandleDeleteSession(const protocol::Request& request) {
  scada::Status status = scada::StatusCode::Bad_SessionIsLoggedOff;
  if (SessionStub* session = std::exchange(session_, nullptr)) {
    session->SetConnection(nullptr);
    ApplyMessageLimit();
    std::weak_ptr<bool> alive = alive_;
    session_deleted_handler_(*session);
    if (alive.expired()) return;
    status = scada::StatusCode::Good;
  }
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request.request_id());
  ToProtocol(status, *response.mutable_status());
  Send(message);
}
