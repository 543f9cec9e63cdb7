/*
 * Runs a table of method calls through ExecuteCommand against a session that writes down what it
 * was asked and answers on the spot. For each row the test checks the recorded call, the final
 * status and the moment the status arrives. Refusals must arrive before ExecuteCommand returns,
 * and session answers must wait until the io context is run.
 */
#include "server/device/iec61850/execute_command.h"

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/device/iec61850/session.h"

namespace iec61850 {
namespace {

// Records each operation and answers it with `answer`.
class RecordingSession final : public Session {
 public:
  explicit RecordingSession(IedClientError answer) : answer_(answer) {}

  void SubscribeRcb(const mms::reference&) override {}
  void UnsubscribeRcb(const mms::reference&) override {}
  void Browse(const std::vector<mms::reference>&, BrowseCallback) override {}
  void Select(const mms::reference& reference, const MmsValue* value,
              ErrorCallback callback) override {
    Record("select " + reference, value, std::move(callback));
  }
  void Operate(const mms::reference& reference, const MmsValue* value,
               ErrorCallback callback) override {
    Record("operate " + reference, value, std::move(callback));
  }
  void Interrogate(const mms::reference& reference,
                   ErrorCallback callback) override {
    Record("interrogate " + reference, nullptr, std::move(callback));
  }
  void InterrogateAll(ErrorCallback callback) override {
    Record("interrogate all", nullptr, std::move(callback));
  }

  std::vector<std::string> calls;

 private:
  // Shared end of the four command overrides: it builds the line, stores it, then answers in the
  // same call stack.
  void Record(std::string call, const MmsValue* value,
              ErrorCallback callback) {
    // A null value marks an operation without an argument, so its line ends after the reference.
    if (value) {
      char text[16] = {};
      // The printed text lives in the local buffer, so it is copied into the line before the
      // buffer goes out of scope.
      call += std::string(" ") + MmsValue_printToBuffer(value, text, 16);
    }
    calls.push_back(std::move(call));
    callback(answer_);
  }

  IedClientError answer_;
};

TEST(ExecuteCommandTest, MethodsBecomeSessionOperations) {
  // Operate with int32 2 expects "true" in the line, which pins the conversion of a nonzero
  // integer to a bool. The Operate row answered with wrong arguments ends in the same status as a
  // refusal, but its recorded call shows that the status came from the session.
  const struct {
    scada::NodeId method;
    std::vector<scada::Variant> arguments;
    IedClientError answer;
    std::string call;  // empty: the session is not called
    scada::StatusCode status;
  } kCases[] = {
      {scada::id::Select, {true}, IED_ERROR_OK, "select LD1/CSWI1$CO$Pos true",
       scada::StatusCode::Good},
      {scada::id::Operate, {false}, IED_ERROR_WRONG_CALL_ARGUMENTS,
       "operate LD1/CSWI1$CO$Pos false",
       scada::StatusCode::Bad_WrongCallArguments},
      {scada::id::Operate, {scada::Variant{int32_t{2}}},
       IED_ERROR_OK, "operate LD1/CSWI1$CO$Pos true", scada::StatusCode::Good},
      {scada::id::Select, {}, IED_ERROR_OK, "",
       scada::StatusCode::Bad_WrongCallArguments},
      {scada::id::Select, {scada::Variant{std::string("maybe")}}, IED_ERROR_OK,
       "", scada::StatusCode::Bad_WrongCallArguments},
      {scada::id::InterrogateChannel, {}, IED_ERROR_NOT_CONNECTED,
       "interrogate LD1/CSWI1$CO$Pos", scada::StatusCode::Bad_Disconnected},
      {scada::id::Interrogate, {}, IED_ERROR_OK, "interrogate all",
       scada::StatusCode::Good},
      {scada::NodeId{134, 7}, {true}, IED_ERROR_OK, "",
       scada::StatusCode::Bad_WrongMethodId},
  };
  for (const auto& test : kCases) {
    // Names the failing row by its expected call; refused rows share the same empty trace.
    SCOPED_TRACE(test.call);
    RecordingSession session(test.answer);
    // A fresh context per row keeps a handler left over from one case out of the next.
    boost::asio::io_context io_context;
    // Stays empty until the callback fires, which lets the test tell "not answered yet" from any
    // status value.
    std::optional<scada::Status> status;
    ExecuteCommand(session, io_context, "LD1/CSWI1$CO$Pos", test.method,
                   test.arguments,
                   [&](scada::Status&& s) { status = std::move(s); });
    if (test.call.empty()) {
      // Refused at once, without the session.
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(session.calls.empty());
    } else {
      // The answer waits for the io thread.
      EXPECT_FALSE(status.has_value());
      // The session has already answered inside ExecuteCommand, so the posted handler is queued by
      // now and run() returns once it is done.
      io_context.run();
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(std::vector<std::string>{test.call}, session.calls);
    }
    // Both branches have asserted that the status is present, so the dereference is valid here.
    EXPECT_EQ(test.status, status->code());
  }
}

}  // namespace
}  // namespace iec61850
