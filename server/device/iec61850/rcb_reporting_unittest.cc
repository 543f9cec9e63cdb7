/*
 * Checks the reporting of a control block end to end: a real client connection talks to a scripted
 * server on loopback, and the tests compare log lines, the bytes of write requests and the calls
 * that reach the data handler. The fixture connects in its constructor, and `Make` then creates
 * the object under test on the address of the fixture's handle. A test can therefore destroy the
 * connection and null the handle to play the session's disconnect. `Take` empties the log, so a
 * test calls it before the step whose lines it wants to compare alone.
 */
#include "server/device/iec61850/rcb_reporting.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"
#include "core/variant.h"
#include "gtest/gtest.h"
#include "mms/testing/iec61850_scripts.h"
#include "server/device/iec61850/line_logger_for_testing.h"
#include "server/device/iec61850/rcb_data_for_testing.h"
#include "mms/testing/scripted_mms_server.h"

namespace iec61850 {
namespace {

using mms_testing::Bits;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::Hex;
using mms_testing::RcbServer;
using mms_testing::ScriptedMmsServer;
using mms_testing::Tlv;
using mms_testing::VStr;

using RcbLineLogger = test_util::LineLogger;

using test_util::DataCalls;
using test_util::WriteRequest;

struct RcbFixture {
  explicit RcbFixture(mms_testing::RequestHandler handler) {
    server.set_request_handler(std::move(handler));
    connection = IedConnection_create();
    IedClientError error;
    IedConnection_connect(connection, &error, "127.0.0.1", server.port());
    EXPECT_EQ(IED_ERROR_OK, error);
  }
  // The reporting goes first: its destructor disables the block and uninstalls the report handler,
  // which needs the connection to exist still.
  ~RcbFixture() {
    reporting.reset();
    IedConnection_destroy(connection);
  }

  RcbReporting& Make(const std::string& reference) {
    // Passes the address of the member, not its value, so that the object sees it when a test
    // later sets `connection` to null.
    reporting = std::make_unique<RcbReporting>(&connection, reference, logger,
                                               data.Handler());
    return *reporting;
  }

  ScriptedMmsServer server;
  IedConnection connection = nullptr;
  std::shared_ptr<RcbLineLogger> logger = std::make_shared<RcbLineLogger>();
  DataCalls data;
  std::unique_ptr<RcbReporting> reporting;
};

// The order matters: a report names its members by their index in this list, and the report test
// sends a float for index 2.
const std::vector<std::pair<std::string, std::string>> kFiveMembers = {
    {"LD1", "GGIO1$ST$Ind1"}, {"LD1", "GGIO1$ST$Ind2"},
    {"LD1", "GGIO1$MX$AnIn1"}, {"LD1", "GGIO1$ST$Ind3"},
    {"LD1", "GGIO1$ST$Ind4"}};

// Runs the same sequence for an unbuffered and a buffered block. The unbuffered one is also
// reserved, so its enabling write has three items instead of two.
TEST(RcbReportingTest, RequestEnablesAndDisableTurnsOff) {
  const struct {
    std::string reference;
    std::vector<std::string> enable_items;
    Bytes enable_data;
    std::string configure_line;
  } kCases[] = {
      {"LD1/LLN0$RP$urcb01",
       {"LLN0$RP$urcb01$Resv", "LLN0$RP$urcb01$RptEna", "LLN0$RP$urcb01$GI"},
       Hex("83 01 FF 83 01 FF 83 01 FF"),
       "0 LD1/LLN0$RP$urcb01: Configure RCB [RPT_ENA: 1; GI: 1; RESV: 1]"},
      {"LD1/LLN0$BR$brcb01",
       {"LLN0$BR$brcb01$RptEna", "LLN0$BR$brcb01$GI"},
       Hex("83 01 FF 83 01 FF"),
       "0 LD1/LLN0$BR$brcb01: Configure RCB [RPT_ENA: 1; GI: 1]"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.reference);
    RcbFixture f(RcbServer("rid", "LD1/LLN0$ds", kFiveMembers));
    RcbReporting& r = f.Make(test.reference);
    r.Request();
    r.Disable();
    const std::string p = test.reference + ": ";
    EXPECT_EQ((std::vector<std::string>{
                  "0 " + p + "Request RCB",
                  "0 " + p + (test.enable_items.size() == 3
                                  ? "RCB is not buffered"
                                  : "RCB is buffered"),
                  "0 " + p + "Dataset is LD1/LLN0$ds",
                  "0 " + p + "Dataset LD1/LLN0$ds contains 5 items",
                  "0 " + p + "Dataset[0] = LD1/GGIO1$ST$Ind1",
                  "0 " + p + "Dataset[1] = LD1/GGIO1$ST$Ind2",
                  "0 " + p + "Dataset[2] = LD1/GGIO1$MX$AnIn1",
                  "0 " + p + "Dataset[3] = LD1/GGIO1$ST$Ind3",
                  "0 " + p + "Dataset[4] = LD1/GGIO1$ST$Ind4",
                  test.configure_line,
                  "0 " + p + "Configure RCB [RPT_ENA: 0]"}),
              f.logger->Take());
    auto requests = f.server.requests();
    // Two requests come before the enabling write at index 2 and are counted but not compared; the
    // disabling write is the last. The invoke id is taken from the received request, so the
    // comparison is about the rest of the bytes.
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ(mms_testing::ToHex(WriteRequest(requests[2].invoke_id,
                                              test.enable_items,
                                              test.enable_data)),
              mms_testing::ToHex(requests[2].pdu));
    std::string item = test.enable_items.back();
    // The last item ends in GI in both cases; replacing those two characters turns
    // LLN0$RP$urcb01$GI into LLN0$RP$urcb01$RptEna, the one item that Disable writes.
    item.replace(item.size() - 2, 2, "RptEna");
    EXPECT_EQ(mms_testing::ToHex(WriteRequest(requests[3].invoke_id, {item},
                                              Hex("83 01 00"))),
              mms_testing::ToHex(requests[3].pdu));
  }
}

TEST(RcbReportingTest, AReportGivesOneCallWithEveryMember) {
  RcbFixture f(RcbServer("rid", "LD1/LLN0$ds", kFiveMembers));
  RcbReporting& r = f.Make("LD1/LLN0$RP$urcb01");
  r.Request();
  f.logger->Take();
  // Of five members only the one at index 2 (a float), no time stamp.
  f.server.SendMms(mms_testing::RptReport(
      {VStr("rid"), Bits(10, 0), Bits(5, 0x20),
       Tlv(0xA2, Cat({Tlv(0xA2, Hex("87 05 08 40 20 00 00")), Bits(13, 0),
                      Hex("91 08 00 00 00 00 00 00 00 0A")}))}));
  // The report arrives on the library's receive thread, so the test has to wait. Read from the
  // top, the five inclusion bits of 0x20 are 00100, which selects index 2 alone; its float bytes
  // 40 20 00 00 are 1.25 * 2 = 2.5.
  ASSERT_TRUE(f.data.WaitFor(1));
  EXPECT_EQ((std::vector<std::string>{
                "LD1/GGIO1$ST$Ind1=- LD1/GGIO1$ST$Ind2=- "
                "LD1/GGIO1$MX$AnIn1=2.5 LD1/GGIO1$ST$Ind3=- "
                "LD1/GGIO1$ST$Ind4=-"}),
            f.data.calls);
  auto lines = f.logger->Take();
  // One line for the report and one for the member it carried; the four absent members reach the
  // data handler but are not logged. Both lines must be written before the handler call is
  // recorded, as nothing else is waited for.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("0 LD1/LLN0$RP$urcb01: Report received [time: (none)]", lines[0]);
  EXPECT_EQ("0 LD1/LLN0$RP$urcb01: LD1/GGIO1$MX$AnIn1 [val: 2.5; qual: 1; "
            "time: (none)]",
            lines[1]);
}

// The first two cases fail on the data set, before the write result plays a part; the third gets
// as far as the enabling write, which the server refuses.
TEST(RcbReportingTest, FailedRequestsLogAndLeaveNoHandlerBehind) {
  const struct {
    std::string data_set;
    std::vector<std::pair<std::string, std::string>> members;
    Bytes write_result;
    std::string line;
  } kCases[] = {
      {"", kFiveMembers, Hex("81 00"), "1 LD1/LLN0$RP$urcb01: No dataset"},
      {"LD1/LLN0$ds", {{"LD1", "GGIO1"}}, Hex("81 00"),
       "1 LD1/LLN0$RP$urcb01: Invalid functional constraint"},
      // Reserved by another client.
      {"LD1/LLN0$ds", kFiveMembers, Hex("80 01 02"),
       "1 LD1/LLN0$RP$urcb01: IEC-61850 IED client error 26"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.line);
    RcbFixture f(RcbServer("rid", test.data_set, test.members,
                           test.write_result));
    RcbReporting& r = f.Make("LD1/LLN0$RP$urcb01");
    r.Request();
    EXPECT_EQ(test.line, f.logger->Take().back());
    // The session's disconnect: the handler goes with it, then the
    // connection. A report in between reaches no one.
    r.Disable();
    f.server.SendMms(mms_testing::RptReport(
        {VStr("rid"), Bits(10, 0), Bits(1, 0x80), mms_testing::Int8(1)}));
    IedConnection_destroy(f.connection);
    f.connection = nullptr;
    // An unsubscribe after the loss touches no connection.
    f.reporting.reset();
    EXPECT_TRUE(f.data.calls.empty());
  }
}

TEST(RcbReportingTest, TriggerGIAndNoConnection) {
  RcbFixture f(RcbServer("rid", "LD1/LLN0$ds", kFiveMembers));
  RcbReporting& r = f.Make("LD1/LLN0$BR$brcb01");
  // No Request came before: triggering needs just the connection and the reference, and costs a
  // single write.
  r.TriggerGI();
  auto requests = f.server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(mms_testing::ToHex(WriteRequest(requests[0].invoke_id,
                                            {"LLN0$BR$brcb01$GI"},
                                            Hex("83 01 FF"))),
            mms_testing::ToHex(requests[0].pdu));
  IedConnection_destroy(f.connection);
  f.connection = nullptr;
  f.logger->Take();
  // With a null handle both calls still log their first line, then an error, and return normally.
  r.Request();
  r.TriggerGI();
  EXPECT_EQ((std::vector<std::string>{
                "0 LD1/LLN0$BR$brcb01: Request RCB",
                "1 LD1/LLN0$BR$brcb01: IEC-61850 IED client error 1",
                "0 LD1/LLN0$BR$brcb01: Trigger global interrogation",
                "1 LD1/LLN0$BR$brcb01: IEC-61850 IED client error 1"}),
            f.logger->Take());
}

}  // namespace
}  // namespace iec61850
