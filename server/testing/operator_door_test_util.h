// Test helper: an in-process server with its operator door on a free
// loopback port, and clients of it. A client pumps the server's io_context
// on the test's thread while it waits for an answer. Test thread only.

#ifndef SERVER_TESTING_OPERATOR_DOOR_TEST_UTIL_H_
#define SERVER_TESTING_OPERATOR_DOOR_TEST_UTIL_H_

#include <chrono>
#include <memory>
#include <string>

#include "common/testing/free_port.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/scada_node_ids.h"
#include "server/sessions/protocol_test_client.h"
#include "server/testing/in_process_server.h"

class OperatorDoorServer {
 public:
  // A server on an SQLite configuration; server() is null when it did not
  // start.
  OperatorDoorServer() {
    fixture_.Start(
        R"({"configuration": {"driver": "SQLite"}, "sessions": {"host": "127.0.0.1", "port": )" +
        std::to_string(port_) + "}}");
  }

  InProcessServer& fixture() { return fixture_; }
  Server* server() { return fixture_.server(); }

  // A client connected and logged in as `user` (root has no password at
  // first); null when the server did not start or either failed.
  std::unique_ptr<sessions_test::ProtocolTestClient> LoggedIn(
      const std::string& user = "root", const std::string& password = "",
      bool delete_existing = false) {
    if (!server()) return nullptr;
    auto client = std::make_unique<sessions_test::ProtocolTestClient>(
        [this] {
          fixture_.io_context().restart();
          fixture_.io_context().run_for(std::chrono::milliseconds(2));
        },
        /*websocket=*/false);
    if (!client->Connect(static_cast<uint16_t>(port_))) return nullptr;
    if (client
            ->Exchange(
                sessions_test::LoginMessage(1, user, password, delete_existing))
            .status()
            .code() != 0) {
      return nullptr;
    }
    return client;
  }

  // A ChangePassword of root's password.
  static protocol::Request ChangeRootPassword(uint32_t request_id,
                                              const std::string& current,
                                              const std::string& next) {
    protocol::Request request;
    request.set_request_id(request_id);
    protocol::ChangePassword& change = *request.mutable_change_password();
    ToProtocol(scada::id::RootUser, *change.mutable_user_node_id());
    change.set_current_password_utf8(current);
    change.set_new_password_utf8(next);
    return request;
  }

 private:
  const int port_ = testing_support::FreeLoopbackPort();
  InProcessServer fixture_;
};

#endif  // SERVER_TESTING_OPERATOR_DOOR_TEST_UTIL_H_
