// Password guessing against a whole server: OPC UA activations, operator
// logins and ChangePassword from one address share one throttle, failures
// are logged with the user name and the address, and a client from another
// address logs in meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/free_port.h"
#include "core/remote/scada.pb.h"
#include "core/scada_node_ids.h"
#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/testing/free_port.h"
#include "server/server.h"
#include "server/sessions/protocol_test_client.h"
#include "server/test_log_capture.h"
#include "server/testing/in_process_server.h"
#include "server/testing/operator_door_test_util.h"

namespace login_throttle_server_test {

using Clock = std::chrono::steady_clock;

// Activates a new session of `client` as `user` with `password`; the time
// its answer took, or nullopt when none came.
std::optional<Clock::duration> ActivateUserName(
    opcua_testing::RawClient& client, const char* user, const char* password,
    std::optional<uint32_t>* fault) {
  opcua::Owned<OpcUa_CreateSessionRequest> create;
  create->RequestedSessionTimeout = 60000;
  client.SendRequest(&OpcUa_CreateSessionRequest_EncodeableType, &create.get());
  auto raw = client.ReadResponse();
  opcua::Owned<OpcUa_CreateSessionResponse> session;
  if (!raw ||
      !opcua_testing::RawClient::Decode(
          *raw, &OpcUa_CreateSessionResponse_EncodeableType, &session.get()))
    return std::nullopt;

  opcua::Owned<OpcUa_ActivateSessionRequest> activate;
  opcua::Check(opcua::CopyNodeId(&session->AuthenticationToken,
                                 &activate->RequestHeader.AuthenticationToken));
  OpcUa_UserNameIdentityToken* identity = nullptr;
  opcua::Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_UserNameIdentityToken_EncodeableType, &activate->UserIdentityToken,
      reinterpret_cast<void**>(&identity)));
  opcua::CopyString("3", identity->PolicyId);
  opcua::CopyString(user, identity->UserName);
  opcua::Check(OpcUa_ByteString_Copy(
      &identity->Password, reinterpret_cast<const OpcUa_Byte*>(password),
      std::strlen(password)));
  const Clock::time_point start = Clock::now();
  client.SendRequest(&OpcUa_ActivateSessionRequest_EncodeableType,
                     &activate.get());
  raw = client.ReadResponse();
  if (!raw) return std::nullopt;
  *fault = opcua_testing::RawClient::FaultOf(*raw);
  return Clock::now() - start;
}

TEST(LoginThrottleServerTest, GuessesAreSlowedAndLoggedAtBothDoors) {
  TestLogCapture capture;
  InProcessServer fixture;
  const int sessions_port = testing_support::FreeLoopbackPort();
  uint16_t opcua_port = 0;
  for (int attempt = 0; attempt < 5 && !fixture.server(); ++attempt) {
    opcua_port = opcua_testing::FreeWildcardPort();
    try {
      fixture.Start(
          R"({"configuration": {"driver": "SQLite"}, "sessions": {"host": "127.0.0.1", "port": )" +
          std::to_string(sessions_port) +
          R"(, "websocket_port": 0}, "opcua": {"enabled": true, "url": "opc.tcp://127.0.0.1:)" +
          std::to_string(opcua_port) + R"("}})");
    } catch (const std::exception&) {
      fixture.Stop();
    }
  }
  ASSERT_TRUE(fixture.server());

  // Six wrong logins over OPC UA from 127.0.0.1; the client waits on its
  // socket, so it runs on a thread of its own while this thread is the
  // server's io thread.
  std::vector<Clock::duration> answered;
  std::vector<std::optional<uint32_t>> faults;
  std::atomic<bool> done{false};
  std::thread attacker([&] {
    opcua_testing::RawClient client;
    if (client.Handshake(opcua_port)) {
      for (int i = 0; i < 6; ++i) {
        std::optional<uint32_t> fault;
        auto took = ActivateUserName(client, "nobody", "wrong", &fault);
        if (!took) break;
        answered.push_back(*took);
        faults.push_back(fault);
      }
    }
    done = true;
  });
  const bool finished =
      fixture.RunUntil([&] { return done.load(); }, std::chrono::seconds(60));
  attacker.join();
  ASSERT_TRUE(finished);
  ASSERT_EQ(answered.size(), 6u);
  for (const auto& fault : faults)
    EXPECT_EQ(fault,
              std::optional<uint32_t>(opcua::server::kBadUserAccessDenied));
  // The sixth waited a second after the fifth.
  EXPECT_GE(answered[5], std::chrono::milliseconds(900));

  // The same address at the operator door waits its turn (two seconds now);
  // another address logs in meanwhile.
  const auto pump = [&] {
    fixture.io_context().restart();
    fixture.io_context().run_for(std::chrono::milliseconds(2));
  };
  sessions_test::ProtocolTestClient guesser(pump, /*websocket=*/false);
  ASSERT_TRUE(guesser.Connect(static_cast<uint16_t>(sessions_port)));
  sessions_test::ProtocolTestClient other(pump, /*websocket=*/false);
  ASSERT_TRUE(other.Connect(static_cast<uint16_t>(sessions_port), "127.0.0.2"));
  const Clock::time_point sent = Clock::now();
  guesser.Send(sessions_test::LoginMessage(1, "nobody", "wrong"));
  EXPECT_EQ(other.Exchange(sessions_test::LoginMessage(1, "root", ""))
                .status()
                .code(),
            0u);
  const Clock::duration other_took = Clock::now() - sent;
  const protocol::Response refused =
      guesser.Exchange(sessions_test::LoginMessage(2, "intruder", "x"));
  // Request 1 is answered first, then 2; Exchange waits for 2.
  EXPECT_NE(refused.status().code(), 0u);
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(1800));
  EXPECT_LT(other_took, Clock::now() - sent);

  int opcua_lines = 0;
  int operator_lines = 0;
  for (const std::string& text : capture.Texts()) {
    if (text.find("Authorization error") == std::string::npos) continue;
    EXPECT_NE(text.find("[Warning]"), std::string::npos) << text;
    EXPECT_NE(text.find("RemoteAddress = 127.0.0.1"), std::string::npos)
        << text;
    if (text.find("OpcUa:") != std::string::npos) {
      ++opcua_lines;
      EXPECT_NE(text.find("UserName = nobody"), std::string::npos) << text;
    }
    if (text.find("SessionManager:") != std::string::npos) ++operator_lines;
  }
  // A line for each of the address's first five failures of a minute: the
  // rest are counted, to be written when the minute is over.
  EXPECT_EQ(opcua_lines, 5);
  EXPECT_EQ(operator_lines, 0);
}

// Any logged-in user may change another's password knowing the current one:
// guessing it is guessing a login, slowed and logged the same way.
TEST(LoginThrottleServerTest, ChangePasswordGuessesAreThrottledAndLogged) {
  TestLogCapture capture;
  OperatorDoorServer door;
  const auto logged_in = door.LoggedIn();
  ASSERT_TRUE(logged_in);
  sessions_test::ProtocolTestClient& client = *logged_in;
  uint32_t request_id = 1;
  const auto change = [&](const char* current, const char* next) {
    return client
        .Exchange(
            OperatorDoorServer::ChangeRootPassword(++request_id, current, next))
        .status()
        .code();
  };
  ASSERT_EQ(change("", "secret"), 0u);

  // The five free guesses are answered at once, the sixth a second later.
  for (int i = 0; i < 5; ++i) EXPECT_NE(change("guess", "mine"), 0u);
  const Clock::time_point start = Clock::now();
  EXPECT_NE(change("guess", "mine"), 0u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  // The right one is still accepted once its turn comes.
  EXPECT_EQ(change("secret", "next"), 0u);

  int lines = 0;
  for (const std::string& text : capture.Texts()) {
    if (text.find("Authorization error") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(text.find("[Warning]"), std::string::npos) << text;
    EXPECT_NE(text.find("UserName = root"), std::string::npos) << text;
    EXPECT_NE(text.find("RemoteAddress = 127.0.0.1"), std::string::npos)
        << text;
  }
  EXPECT_EQ(lines, 5);
}

// 100 wrong guesses pipelined in one message: each is answered (the free
// ones checked, most refused unchecked) and none writes the audit record of
// a change, which the one real change does; the failures are the
// throttle's Warnings.
TEST(LoginThrottleServerTest, PipelinedWrongGuessesWriteNoAuditRecord) {
  TestLogCapture capture;
  OperatorDoorServer door;
  const auto logged_in = door.LoggedIn();
  ASSERT_TRUE(logged_in);
  sessions_test::ProtocolTestClient& client = *logged_in;
  // A password first: a user without one changes it with any current one.
  ASSERT_EQ(
      client.Exchange(OperatorDoorServer::ChangeRootPassword(2, "", "secret"))
          .status()
          .code(),
      0u);

  constexpr int kGuesses = 100;
  protocol::Message message;
  for (int i = 0; i < kGuesses; ++i) {
    *message.add_requests() =
        OperatorDoorServer::ChangeRootPassword(10 + i, "wrong", "mine");
  }
  client.Send(message);
  // The free five and those refused past the longest wait are answered at
  // once; the few that wait their turn are not waited for.
  int answered = 0;
  while (answered < kGuesses - 4) {
    std::optional<protocol::Message> reply = client.Receive();
    ASSERT_TRUE(reply);
    for (const protocol::Response& response : reply->responses()) {
      EXPECT_NE(response.status().code(), 0u);
      ++answered;
    }
  }
  int audit = 0;
  int warnings = 0;
  for (const std::string& text : capture.Texts()) {
    if (text.find("Changing user password") != std::string::npos) ++audit;
    if (text.find("Authorization error") != std::string::npos) ++warnings;
  }
  // The one change that happened.
  EXPECT_EQ(audit, 1);
  EXPECT_EQ(warnings, 5);
}

}  // namespace login_throttle_server_test
