// Test-only: a scripted operator client over a real loopback socket, by TCP
// (4-byte little-endian length prefixes) or WebSocket (one masked binary
// frame per message), and builders of the common requests. Every wait has a
// deadline; the pump given runs between reads (a turn of the server's
// io_context in-process, a short sleep against another process).

#ifndef SERVER_SESSIONS_PROTOCOL_TEST_CLIENT_H_
#define SERVER_SESSIONS_PROTOCOL_TEST_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "net/websocket/websocket_test_util.h"

namespace sessions_test {

inline std::string TcpFrame(const protocol::Message& message) {
  std::string payload = message.SerializePartialAsString();
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i)
    frame[i] = static_cast<char>(payload.size() >> (8 * i));
  return frame + payload;
}

inline protocol::Message LoginMessage(uint32_t request_id, const std::string& user,
                               const std::string& password,
                               bool delete_existing = false,
                               uint32_t minor = 0) {
  protocol::Message message;
  auto& request = *message.add_requests();
  request.set_request_id(request_id);
  auto& create = *request.mutable_create_session();
  create.set_user_name_utf8(user);
  create.set_password_utf8(password);
  create.set_protocol_version_major(10);
  create.set_protocol_version_minor(minor);
  if (delete_existing) create.set_delete_existing(true);
  return message;
}

inline protocol::Message ReadMessage(uint32_t request_id, const scada::NodeId& node) {
  protocol::Message message;
  auto& request = *message.add_requests();
  request.set_request_id(request_id);
  auto& value_id = *request.mutable_read()->add_value_id();
  ToProtocol(node, *value_id.mutable_node_id());
  value_id.set_attribute_id(protocol::VALUE);
  return message;
}

// A client over TCP (length prefixes) or WebSocket (one binary frame per
// message).
class ProtocolTestClient {
 public:
  ProtocolTestClient(websocket_test::Pump pump, bool websocket)
      : pump_(std::move(pump)), websocket_(websocket) {}

  // From the loopback address `source` when given.
  bool Connect(uint16_t port, const char* source = nullptr) {
    if (!client_.Connect(port, source)) return false;
    return !websocket_ || client_.Handshake(pump_);
  }

  void Send(const protocol::Message& message) {
    client_.Send(websocket_ ? websocket_test::ClientFrame(
                                  0x82, message.SerializePartialAsString())
                            : TcpFrame(message));
  }

  // Bytes as they stand, framing included.
  void SendRaw(const std::string& bytes) { client_.Send(bytes); }

  std::optional<protocol::Message> Receive() {
    std::string payload;
    if (websocket_) {
      // The server's pings and pongs are kept aside, not taken for messages.
      std::optional<websocket_test::ServerFrame> frame;
      for (;;) {
        frame = client_.ReadFrame(pump_);
        if (!frame) return std::nullopt;
        if (!(frame->first_byte & 0x08)) break;
        control_frames_.push_back(*frame);
      }
      payload = frame->payload;
    } else {
      if (!client_.ReadUntil(pump_, [](const std::string& r) {
            if (r.size() < 4) return false;
            uint32_t size = 0;
            for (int i = 0; i < 4; ++i)
              size |= uint32_t{static_cast<uint8_t>(r[i])} << (8 * i);
            return r.size() >= 4 + size;
          })) {
        return std::nullopt;
      }
      std::string& r = client_.received();
      uint32_t size = 0;
      for (int i = 0; i < 4; ++i)
        size |= uint32_t{static_cast<uint8_t>(r[i])} << (8 * i);
      payload = r.substr(4, size);
      r.erase(0, 4 + size);
    }
    protocol::Message message;
    if (!message.ParseFromString(payload)) return std::nullopt;
    return message;
  }

  // Sends the request alone and returns the response of its id; a status
  // of 0xFFFFFFFF when none came. Notifications that arrive meanwhile are
  // kept for `WaitNotification`.
  protocol::Response Exchange(const protocol::Message& message) {
    Send(message);
    const uint32_t request_id =
        message.requests_size() > 0 ? message.requests(0).request_id() : 0;
    for (;;) {
      auto reply = Receive();
      if (!reply) {
        protocol::Response none;
        none.set_request_id(request_id);
        none.mutable_status()->set_code(0xFFFFFFFF);
        return none;
      }
      for (const auto& n : reply->notifications()) notifications_.push_back(n);
      for (const auto& response : reply->responses())
        if (response.request_id() == request_id) return response;
    }
  }
  protocol::Response Exchange(const protocol::Request& request) {
    protocol::Message message;
    *message.add_requests() = request;
    return Exchange(message);
  }

  // Takes the first notification, kept or arriving, that `match` accepts;
  // earlier ones that do not match are dropped.
  template <class Match>
  std::optional<protocol::Notification> WaitNotification(Match&& match) {
    for (;;) {
      while (!notifications_.empty()) {
        protocol::Notification n = std::move(notifications_.front());
        notifications_.erase(notifications_.begin());
        if (match(n)) return n;
      }
      auto message = Receive();
      if (!message) return std::nullopt;
      for (const auto& n : message->notifications()) notifications_.push_back(n);
    }
  }

  bool WaitSessionDeleted() {
    return WaitNotification([](const protocol::Notification& n) {
             return n.has_session_deleted();
           })
        .has_value();
  }

  bool WaitClosed() { return client_.WaitClosed(pump_); }
  // Control frames the server sent before the messages received so far.
  const std::vector<websocket_test::ServerFrame>& control_frames() const {
    return control_frames_;
  }
  void Close() { client_.Close(); }

 private:
  websocket_test::Pump pump_;
  const bool websocket_;
  websocket_test::TestClient client_;
  std::vector<protocol::Notification> notifications_;
  std::vector<websocket_test::ServerFrame> control_frames_;
};

}  // namespace sessions_test

#endif  // SERVER_SESSIONS_PROTOCOL_TEST_CLIENT_H_
