/*
 * Runs SelectControl and OperateControl against a scripted MMS server and checks them from three
 * sides: the returned code, the logged lines and the Writes that reached the server.
 * ControlFixture joins server, connection, logger and control state for one scenario, and
 * ControlWrites reduces the raw requests to short names that can be compared in order. The cases
 * cover a select replacing a pending one, an operate aimed at another object, and failures at each
 * stage of a select.
 */
#include "server/device/iec61850/pending_control.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"
#include "gtest/gtest.h"
#include "mms/testing/iec61850_scripts.h"
#include "server/device/iec61850/line_logger_for_testing.h"
#include "mms/testing/scripted_mms_server.h"

namespace iec61850 {
namespace {

using mms_testing::ScriptedMmsServer;

using ControlLineLogger = test_util::LineLogger;

// The service and item of every Write, and "read" for a Read of SBO.
std::vector<std::string> ControlWrites(const ScriptedMmsServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    std::string pdu(r.pdu.begin(), r.pdu.end());
    // Only Writes are kept; reads made while a control object is created would otherwise appear in
    // the list.
    if (r.service != 0xA5) continue;
    // By the item's name: the written T may hold any byte, '$' too.
    for (const char* item : {"$SBOw", "$Oper", "$Cancel"}) {
      // The item name ends the list of names, and the data after it opens with the byte 0xA0.
      // Requiring that byte ties the match to the end of a name. Adding 1 to the item drops its
      // '$', so "$SBOw" is listed as "write SBOw".
      if (pdu.find(std::string(item) + "\xA0") != std::string::npos)
        out.push_back(std::string("write ") + (item + 1));
    }
  }
  return out;
}

struct ControlFixture {
  explicit ControlFixture(mms_testing::RequestHandler handler) {
    // Set before connecting, so that the script is in place for the first request.
    server.set_request_handler(std::move(handler));
    connection.reset(IedConnection_create());
    IedClientError error;
    IedConnection_connect(connection.get(), &error, "127.0.0.1",
                          server.port());
    EXPECT_EQ(IED_ERROR_OK, error);
  }
  // Control objects must be destroyed before the connection they were made on.
  ~ControlFixture() { state.Clear(); }

  IedClientError Select(const std::string& reference, bool value) {
    ::mms::ValuePtr v(MmsValue_newBoolean(value));
    return SelectControl(connection.get(), &state, reference, v.get(), logger);
  }
  // Takes no connection: the pending control object already holds the one it was created with.
  IedClientError Operate(const std::string& reference, bool value) {
    ::mms::ValuePtr v(MmsValue_newBoolean(value));
    return OperateControl(&state, reference, v.get(), logger);
  }

  // Members are destroyed in reverse order, so the server, declared first, outlives the connection
  // to it.
  ScriptedMmsServer server;
  ::mms::ConnectionPtr connection;
  std::shared_ptr<ControlLineLogger> logger =
      std::make_shared<ControlLineLogger>();
  ControlState state;
};

TEST(PendingControlTest, SelectOperateAndASecondSelectOverAPendingOne) {
  ControlFixture f(mms_testing::ControlServer(mms_testing::Int8(4), false, ""));
  EXPECT_EQ(IED_ERROR_OK, f.Select("LD1/CSWI1$CO$Pos", true));
  // The status node of the same object selects it again: the first select
  // is cancelled.
  EXPECT_EQ(IED_ERROR_OK, f.Select("LD1/CSWI1$ST$Pos", true));
  EXPECT_EQ(IED_ERROR_OK, f.Operate("LD1/CSWI1$CO$Pos", true));
  // The leading digit is the severity: 0 for a normal line, 1 for a warning. The cancel of the
  // first select is logged under the label of the second, which causes it.
  EXPECT_EQ((std::vector<std::string>{
                "0 Select LD1/CSWI1$CO$Pos: set value true",
                "0 Select LD1/CSWI1$CO$Pos: successful",
                "0 Select LD1/CSWI1$ST$Pos: set value true",
                "1 Select LD1/CSWI1$ST$Pos: Cancel last select",
                "0 Select LD1/CSWI1$ST$Pos: successful",
                "0 Control LD1/CSWI1$CO$Pos: set value true",
                "0 Control LD1/CSWI1$CO$Pos: successful"}),
            f.logger->Take());
  // The Cancel stands between the two selects, which shows that the old select is withdrawn before
  // the new one is sent.
  EXPECT_EQ((std::vector<std::string>{"write SBOw", "write Cancel",
                                      "write SBOw", "write Oper"}),
            ControlWrites(f.server));
  // Operated: the next operate has no select.
  EXPECT_EQ(IED_ERROR_WRONG_CALL_ARGUMENTS, f.Operate("LD1/CSWI1$CO$Pos", true));
  // A termination after the operate took the control out is still logged.
  f.server.SendMms(
      mms_testing::Termination(true, "LD1", "CSWI1$CO$Pos$Oper"));
  // The label was fixed when the object was created, so the line names the ST node of the second
  // select although the operate used the CO node. It is written on the library's receive thread,
  // hence the wait.
  EXPECT_TRUE(
      f.logger->WaitFor("1 Select LD1/CSWI1$ST$Pos: command terminated"));
}

TEST(PendingControlTest, AnOperateOfAnotherObjectLeavesTheSelect) {
  ControlFixture f(mms_testing::ControlServer(mms_testing::Int8(4), false, ""));
  ASSERT_EQ(IED_ERROR_OK, f.Select("LD1/CSWI1$CO$Pos", true));
  // Refused on the object reference alone, CSWI2 against the selected CSWI1, so the next operate
  // still finds its select.
  EXPECT_EQ(IED_ERROR_WRONG_CALL_ARGUMENTS,
            f.Operate("LD1/CSWI2$CO$Pos", false));
  EXPECT_EQ(IED_ERROR_OK, f.Operate("LD1/CSWI1$CO$Pos", true));
  auto lines = f.logger->Take();
  EXPECT_EQ("1 Control LD1/CSWI2$CO$Pos: failed - select wasn't performed",
            lines[3]);
  // The refused operate sent nothing: there is one Oper for two calls.
  EXPECT_EQ((std::vector<std::string>{"write SBOw", "write Oper"}),
            ControlWrites(f.server));
}

TEST(PendingControlTest, FailuresAnswerTheirCodes) {
  // In the first case the control model 0 makes creation fail, so the write result plays no part.
  // In the second the object is created with model 4, and the server's answer to the Write makes
  // the select fail.
  const struct {
    mms_testing::Bytes ctl_model;
    mms_testing::Bytes write_result;
    IedClientError select;
    const char* line;
  } kCases[] = {
      {mms_testing::Int8(0), mms_testing::Hex("81 00"),
       IED_ERROR_WRONG_CALL_ARGUMENTS,
       "1 Select LD1/CSWI1$CO$Pos: failed - can't create control object"},
      {mms_testing::Int8(4), mms_testing::Hex("80 01 03"), IED_ERROR_UNKNOWN,
       "1 Select LD1/CSWI1$CO$Pos: failed - device error"},
  };
  for (const auto& test : kCases) {
    ControlFixture f(mms_testing::ControlServer(test.ctl_model, false, "",
                                                test.write_result));
    EXPECT_EQ(test.select, f.Select("LD1/CSWI1$CO$Pos", true));
    // The failure is the last line because SelectControl returns right after logging it.
    EXPECT_EQ(test.line, f.logger->Take().back());
    // A failed select leaves nothing pending, whichever stage it failed at.
    EXPECT_EQ(IED_ERROR_WRONG_CALL_ARGUMENTS,
              f.Operate("LD1/CSWI1$CO$Pos", true));
  }
  // No server is needed here: with a null connection SelectControl returns before it creates a
  // control object.
  ControlState state;
  auto logger = std::make_shared<ControlLineLogger>();
  ::mms::ValuePtr v(MmsValue_newBoolean(true));
  EXPECT_EQ(IED_ERROR_NOT_CONNECTED,
            SelectControl(nullptr, &state, "LD1/CSWI1$CO$Pos", v.get(), logger));
  EXPECT_EQ("1 Select LD1/CSWI1$CO$Pos: failed - device disconnected",
            logger->Take().back());
}

}  // namespace
}  // namespace iec61850
