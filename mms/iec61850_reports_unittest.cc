#include "mms/iec61850_reports.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mms/testing/iec61850_scripts.h"
#include "mms/testing/scripted_mms_server.h"

namespace mms {
namespace {

using mms_testing::Action;
using mms_testing::Bits;
using mms_testing::Bool;
using mms_testing::ControlServer;
using mms_testing::RptReport;
using mms_testing::VStr;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::ConfirmedResponse;
using mms_testing::Hex;
using mms_testing::Int8;
using mms_testing::Unsigned8;
using mms_testing::ScriptedMmsServer;
using mms_testing::Str;
using mms_testing::Tlv;
using std::chrono::milliseconds;

// Upper limit for connecting, for each request and for waiting on handlers. A passing test leaves
// a wait as soon as its condition holds, so a generous value costs time only when something fails.
constexpr milliseconds kRcbWait{30000};

// A confirmed request as the client must send it: invoke id (below 128)
// and the service.
Bytes RequestPdu(uint32_t id, const Bytes& service) {
  // The id is written as a single octet. A BER INTEGER is signed, so 128 would need a leading zero
  // octet (02 02 00 80), which this short form cannot express.
  return Tlv(0xA0, Cat({Tlv(0x02, {static_cast<uint8_t>(id)}), service}));
}
// Collects lines from handler callbacks for the test thread. The mutex guards the vector, because
// callbacks may append while the test is waiting or copying.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;

  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  // Waits until at least n lines have arrived in total, not n new ones, so a test that waits twice
  // passes the running total the second time. Returns false if the time limit passes first. The
  // predicate is checked before sleeping, so lines that came in earlier are not missed.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kRcbWait, [&] { return lines.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can compare it while handlers keep adding.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

// Everything a handler can read of a report, as one line.
std::string Describe(ClientReport r) {
  // Each optional field is printed only if its has-function says so. A field that is wrongly
  // reported as present or absent therefore changes the line and fails the comparison.
  std::string s = std::string(ClientReport_getRcbReference(r)) + " id=" +
                  ClientReport_getRptId(r);
  if (ClientReport_hasSeqNum(r))
    s += " seq=" + std::to_string(ClientReport_getSeqNum(r));
  if (ClientReport_hasTimestamp(r))
    s += " ts=" + std::to_string(ClientReport_getTimestamp(r));
  if (ClientReport_hasDataSetName(r))
    s += " ds=" + std::string(ClientReport_getDataSetName(r));
  if (ClientReport_hasBufOvfl(r))
    s += std::string(" ovfl=") + (ClientReport_getBufOvfl(r) ? "1" : "0");
  if (ClientReport_hasEntryId(r)) {
    // An eight-octet entry id prints as 16 hex digits, as in entry=0102030405060708, so 32
    // characters leave room for the terminator.
    char text[32];
    s += " entry=" + std::string(MmsValue_printToBuffer(
                         ClientReport_getEntryId(r), text, sizeof(text)));
  }
  if (ClientReport_hasConfRev(r))
    s += " rev=" + std::to_string(ClientReport_getConfRev(r));
  if (ClientReport_hasSubSeqNum(r)) {
    // The plus sign marks a segment with more to follow: sub-sequence number 2 with the flag set
    // gives "sub=2+", and without it "sub=2".
    s += " sub=" + std::to_string(ClientReport_getSubSeqNum(r)) +
         (ClientReport_getMoreSegmentsFollow(r) ? "+" : "");
  }
  const MmsValue* values = ClientReport_getDataSetValues(r);
  for (int i = 0; i < ClientReport_getMemberCount(r); ++i) {
    s += " [";
    // The loop runs over all members of the data set, not only the included ones. A member that
    // was left out has a null element and prints as [-], so positions in the line match positions
    // in the data set.
    const MmsValue* v = MmsValue_getElement(values, i);
    if (v) {
      char text[32];
      s += MmsValue_printToBuffer(v, text, sizeof(text));
      s += " r" + std::to_string(ClientReport_getReasonForInclusion(r, i));
      // The reference is null when the report carried none, and appending a null pointer to a
      // string is undefined, hence the test.
      if (const char* ref = ClientReport_getDataReference(r, i))
        s += std::string(" ") + ref;
    } else {
      s += "-";
      // A member that was left out must have reason 0. Included members show a non-zero reason in
      // these tests, even when the report gives none, so the reason alone tells the two apart.
      EXPECT_EQ(0, ClientReport_getReasonForInclusion(r, i));
    }
    s += "]";
  }
  return s;
}

void RecordReport(void* parameter, ClientReport report) {
  static_cast<Seen*>(parameter)->Add(Describe(report));
}
// The reference comes between "error " and the colon, so an error reported with an empty reference
// reads "error : ...".
void RecordError(void* parameter, const char* reference, const char* error) {
  static_cast<Seen*>(parameter)->Add(std::string("error ") + reference + ": " +
                                     error);
}

// Returns an owning pointer, so the connection goes away when the test leaves its scope. The
// server must be declared earlier than the result so that it outlives the connection.
ConnectionPtr ConnectTo(ScriptedMmsServer& server) {
  ConnectionPtr c(IedConnection_create());
  ConnectionOptions options;
  options.connect_timeout = kRcbWait;
  options.request_timeout = kRcbWait;
  options.close_timeout = milliseconds(1000);
  IedConnection_setOptions(c.get(), options);
  IedClientError error;
  IedConnection_connect(c.get(), &error, "127.0.0.1", server.port());
  // ASSERT macros return without a value and so cannot be used in a function that returns one. A
  // failed connect is recorded here, and the calling test still goes on.
  EXPECT_EQ(IED_ERROR_OK, error);
  return c;
}

// OptFlds with the given bits (1 seq, 2 time, 3 reason, 4 data set, 5 data
// reference, 6 overflow, 7 entry, 8 conf rev, 9 segmentation).
Bytes OptFlds(std::initializer_list<int> bits) {
  // Bits count from the most significant end of a 16-bit word. Bit 1 gives 0x4000 and bit 9 gives
  // 0x0040, the lowest of the ten that are kept; the shift down and up by 6 clears the rest. An
  // empty list gives a field with no option set.
  uint32_t v = 0;
  for (int b : bits) v |= 0x8000u >> b;
  return Bits(10, v >> 6 << 6);
}

// Sends one report per case over a single connection and compares the recorded lines by index.
// This relies on the reports being handled in the order sent. The cases turn on one option or a
// small group at a time, then all nine together.
TEST(ClientReportTest, EveryOptionalFieldPresentAndAbsent) {
  // 1984-01-02 00:00:01.500: day 1, 1500 ms.
  const Bytes kTime = Hex("8C 06 00 00 05 DC 00 01");
  // 441763200000 is 1984-01-01 in milliseconds since 1970. One day and 1500 ms are added to match
  // the octets above, where 05 DC is 1500 and 00 01 is the day.
  const uint64_t kTimeMs = 441763200000ull + 86400000ull + 1500;
  // Three members, the first and the third included.
  const Bytes kInclusion = Bits(3, 0xA0);
  // The fields stand in wire order, which is not the order of the option bits. Data references
  // come between the inclusion and the values, and reasons come after the values although their
  // bit is number 3. There is one value, reference or reason per included member, so 101 calls for
  // two of each. Reason bit n reads as 1 << (n - 1): 0x40 has bit 1 set and gives r1, 0x04 has bit
  // 5 set and gives r16. Without a reason bit the result is r64.
  const struct {
    const char* name;
    std::vector<Bytes> fields;
    std::string expected;
  } kCases[] = {
      {"none",
       {VStr("rid"), OptFlds({}), kInclusion, Int8(7), Bool(true)},
       "LD1/LLN0$RP$urcb01 id=rid [7 r64] [-] [true r64]"},
      {"seq",
       {VStr("rid"), OptFlds({1}), Unsigned8(9), kInclusion, Int8(7),
        Bool(true)},
       "LD1/LLN0$RP$urcb01 id=rid seq=9 [7 r64] [-] [true r64]"},
      {"time",
       {VStr("rid"), OptFlds({2}), kTime, kInclusion, Int8(7), Bool(true)},
       "LD1/LLN0$RP$urcb01 id=rid ts=" + std::to_string(kTimeMs) +
           " [7 r64] [-] [true r64]"},
      {"reasons",
       {VStr("rid"), OptFlds({3}), kInclusion, Int8(7), Bool(true),
        Bits(6, 0x40), Bits(6, 0x04)},
       "LD1/LLN0$RP$urcb01 id=rid [7 r1] [-] [true r16]"},
      {"a reason without a bit stays non-zero",
       {VStr("rid"), OptFlds({3}), kInclusion, Int8(7), Bool(true),
        Bits(6, 0), Bits(6, 0x20)},
       "LD1/LLN0$RP$urcb01 id=rid [7 r64] [-] [true r2]"},
      {"data set",
       {VStr("rid"), OptFlds({4}), VStr("LD1/LLN0$ds"), kInclusion, Int8(7),
        Bool(true)},
       "LD1/LLN0$RP$urcb01 id=rid ds=LD1/LLN0$ds [7 r64] [-] [true r64]"},
      {"references",
       {VStr("rid"), OptFlds({5}), kInclusion, VStr("LD1/A$ST$x"),
        VStr("LD1/A$ST$z"), Int8(7), Bool(true)},
       "LD1/LLN0$RP$urcb01 id=rid [7 r64 LD1/A$ST$x] [-] "
       "[true r64 LD1/A$ST$z]"},
      {"overflow, entry, conf rev",
       {VStr("rid"), OptFlds({6, 7, 8}), Bool(true),
        Tlv(0x89, Hex("01 02 03 04 05 06 07 08")), Unsigned8(3), kInclusion,
        Int8(7), Bool(true)},
       "LD1/LLN0$RP$urcb01 id=rid ovfl=1 entry=0102030405060708 rev=3 "
       "[7 r64] [-] [true r64]"},
      {"segment with more to follow",
       {VStr("rid"), OptFlds({9}), Unsigned8(2), Bool(true), kInclusion,
        Int8(7), Bool(true)},
       "LD1/LLN0$RP$urcb01 id=rid sub=2+ [7 r64] [-] [true r64]"},
      {"every field",
       {VStr("rid"), OptFlds({1, 2, 3, 4, 5, 6, 7, 8, 9}), Unsigned8(9), kTime,
        VStr("LD1/LLN0$ds"), Bool(false),
        Tlv(0x89, Hex("00 00 00 00 00 00 00 01")), Unsigned8(3), Unsigned8(0),
        Bool(false), Bits(3, 0x40), VStr("LD1/A$ST$y"), Int8(5),
        Bits(6, 0x08)},
       "LD1/LLN0$RP$urcb01 id=rid seq=9 ts=" + std::to_string(kTimeMs) +
           " ds=LD1/LLN0$ds ovfl=0 entry=0000000000000001 rev=3 sub=0 [-] "
           "[5 r8 LD1/A$ST$y] [-]"},
  };
  ScriptedMmsServer server;
  Seen seen;  // outlives the connection whose handlers use it
  ConnectionPtr c = ConnectTo(server);
  IedConnection_installReportHandler(c.get(), "LD1/LLN0$RP$urcb01", "rid",
                                     RecordReport, &seen);
  for (const auto& test : kCases) {
    ASSERT_TRUE(server.SendMms(RptReport(test.fields)));
  }
  // Delivery is asynchronous to the sending loop, so the lines may be read only after all have
  // arrived. The fatal assertion also keeps the indexing below within the vector.
  ASSERT_TRUE(seen.WaitFor(std::size(kCases)));
  auto lines = seen.Lines();
  for (size_t i = 0; i < std::size(kCases); ++i)
    EXPECT_EQ(kCases[i].expected, lines[i]) << kCases[i].name;
}

// Each broken report must reach the error handler exactly once and the report handler not at all.
// The field count and types have to agree with OptFlds and with the number of bits set in the
// inclusion, here two.
TEST(ClientReportTest, ReportsThatDisagreeWithTheirInclusionAreDropped) {
  const Bytes kInclusion = Bits(2, 0xC0);
  const std::vector<Bytes> kBroken[] = {
      {VStr("rid")},                                       // no OptFlds
      {VStr("rid"), OptFlds({1}), kInclusion, Int8(1), Int8(2)},  // no SeqNum
      {VStr("rid"), OptFlds({}), kInclusion, Int8(1)},      // a value short
      {VStr("rid"), OptFlds({}), kInclusion, Int8(1), Int8(2), Int8(3)},
      {VStr("rid"), OptFlds({5}), kInclusion, Int8(1), Int8(2), Int8(3),
       Int8(4)},  // references that are not strings
      {VStr("rid"), OptFlds({3}), kInclusion, Int8(1), Int8(2), Int8(3),
       Int8(4)},  // reasons that are not bit strings
      {VStr("rid"), OptFlds({})},  // no inclusion
  };
  ScriptedMmsServer server;
  Seen seen;  // outlives the connection whose handlers use it
  ConnectionPtr c = ConnectTo(server);
  IedConnection_installReportHandler(c.get(), "LD1/LLN0$RP$urcb01", "rid",
                                     RecordReport, &seen);
  // Both handlers write to the same Seen, so errors and reports land in one sequence, and the good
  // report must come last.
  IedConnection_setReportErrorHandler(c.get(), RecordError, &seen);
  for (const auto& fields : kBroken) ASSERT_TRUE(server.SendMms(RptReport(fields)));
  // A good one after them: the connection carries on.
  ASSERT_TRUE(server.SendMms(
      RptReport({VStr("rid"), OptFlds({}), kInclusion, Int8(1), Int8(2)})));
  // Seven broken reports and one good one make eight lines. If one broken report were swallowed
  // silently, this wait would run out.
  ASSERT_TRUE(seen.WaitFor(std::size(kBroken) + 1));
  auto lines = seen.Lines();
  // rfind with position 0 is a starts-with test. The prefix demands an empty reference and an
  // error text that begins with "report"; the rest of the text is left open.
  for (size_t i = 0; i < std::size(kBroken); ++i)
    EXPECT_EQ(0u, lines[i].rfind("error : report", 0)) << i << lines[i];
  EXPECT_EQ("LD1/LLN0$RP$urcb01 id=rid [1 r64] [2 r64]", lines.back());
  EXPECT_EQ(IED_STATE_CONNECTED, IedConnection_getState(c.get()));
}

// Reports are matched to handlers by the report id they carry. The handler is given the reference
// in the form used at installation, so a block installed with dots is reported with dots, while
// the id is shown as received, with dollar signs.
TEST(ClientReportTest, DispatchedByReportIdUntilUninstalled) {
  ScriptedMmsServer server;
  Seen seen;  // outlives the connection whose handlers use it
  ConnectionPtr c = ConnectTo(server);
  // An empty report id stands for the block's reference, in either form.
  IedConnection_installReportHandler(c.get(), "LD1/LLN0.BR.a", "", RecordReport,
                                     &seen);
  IedConnection_installReportHandler(c.get(), "LD1/LLN0$RP$b", "idb",
                                     RecordReport, &seen);
  auto report = [](const std::string& id) {
    // The smallest useful report: no options, a data set of one member, that member included,
    // value 1.
    return RptReport({VStr(id), OptFlds({}), Bits(1, 0x80), Int8(1)});
  };
  server.SendMms(report("LD1/LLN0$BR$a"));
  server.SendMms(report("idb"));
  server.SendMms(report("nobody"));
  // Both deliveries must be finished before the handler is removed below. Otherwise the first
  // "idb" report could arrive after the removal and its line would be missing.
  ASSERT_TRUE(seen.WaitFor(2));
  IedConnection_uninstallReportHandler(c.get(), "LD1/LLN0$RP$b");
  server.SendMms(report("idb"));
  // Sent last as a marker. Once its line is there, the "idb" report sent just before has been
  // dealt with, so the exact comparison below also proves that neither it nor "nobody" was
  // recorded.
  server.SendMms(report("LD1/LLN0$BR$a"));
  ASSERT_TRUE(seen.WaitFor(3));
  EXPECT_EQ((std::vector<std::string>{
                "LD1/LLN0.BR.a id=LD1/LLN0$BR$a [1 r64]",
                "LD1/LLN0$RP$b id=idb [1 r64]",
                "LD1/LLN0.BR.a id=LD1/LLN0$BR$a [1 r64]"}),
            seen.Lines());
}

// Answers Reads with `read_results`, and the n-th Write with the n-th of
// `write_results` (the last one again when they run out).
mms_testing::RequestHandler AnswerRcb(Bytes read_results,
                                      std::vector<Bytes> write_results) {
  // The handler captures by value and the lambda is not mutable, so the count lives behind a
  // shared pointer. Copies of the handler then go on counting together.
  auto writes = std::make_shared<size_t>(0);
  return [=](const mms_testing::Request& r) {
    // The index is taken before the count goes up, so the first Write gets result 0. With two
    // results, the third Write gets result 1 again. write_results must not be empty, because its
    // size minus one would wrap around.
    size_t n = std::min(*writes, write_results.size() - 1);
    if (r.service == 0xA5) ++*writes;
    Bytes service = r.service == 0xA4
                        ? Tlv(0xA4, Tlv(0xA1, read_results))
                        : Tlv(0xA5, write_results[n]);
    return std::vector<Action>{
        Action::Mms(ConfirmedResponse(r.invoke_id, service))};
  };
}

// Follows one block through a read, two writes and a trigger, then compares the complete requests
// octet by octet. The dotted and the dollar form of the reference must lead to the same item names
// on the wire.
TEST(ReportControlBlockTest, ReadsWritesAndTriggersWithOneRequestEach) {
  ScriptedMmsServer server;
  // The first write result holds three successes because the first Write carries three items. The
  // second holds one and serves both later Writes.
  server.set_request_handler(
      AnswerRcb(Cat({VStr("rid"), VStr("LD1/LLN0$ds1")}),
                {Hex("81 00 81 00 81 00"), Hex("81 00")}));
  ConnectionPtr c = ConnectTo(server);
  IedClientError error;
  ClientReportControlBlock rcb =
      IedConnection_getRCBValues(c.get(), &error, "LD1/LLN0.BR.brcb01", nullptr);
  ASSERT_EQ(IED_ERROR_OK, error);
  EXPECT_TRUE(ClientReportControlBlock_isBuffered(rcb));
  EXPECT_STREQ("rid", ClientReportControlBlock_getRptId(rcb));
  EXPECT_STREQ("LD1/LLN0$ds1", ClientReportControlBlock_getDataSetReference(rcb));
  ClientReportControlBlock_setResv(rcb, true);
  ClientReportControlBlock_setRptEna(rcb, true);
  ClientReportControlBlock_setGI(rcb, false);
  // The mask names the elements in a different order from the request. The expected PDU shows Resv
  // first, then RptEna, and GI last, so the order on the wire is fixed by the client and not by
  // the caller.
  IedConnection_setRCBValues(c.get(), &error, rcb,
                             RCB_ELEMENT_GI | RCB_ELEMENT_RPT_ENA |
                                 RCB_ELEMENT_RESV,
                             true);
  EXPECT_EQ(IED_ERROR_OK, error);
  IedConnection_setRCBValues(c.get(), &error, rcb, RCB_ELEMENT_RPT_ENA, true);
  EXPECT_EQ(IED_ERROR_OK, error);
  // The trigger takes a reference and not the block, and it writes GI as true even though the
  // block above holds false.
  IedConnection_triggerGIReport(c.get(), &error, "LD1/LLN0$BR$brcb01");
  EXPECT_EQ(IED_ERROR_OK, error);
  ClientReportControlBlock_destroy(rcb);

  const std::string kItem = "LLN0$BR$brcb01";
  auto requests = server.requests();
  ASSERT_EQ(4u, requests.size());
  // Only RptID and DatSet are fetched, both in one Read. Variable names and values travel in two
  // parallel lists, so the n-th value belongs to the n-th name.
  const Bytes kExpected[] = {
      Tlv(0xA4, Tlv(0xA1, Tlv(0xA0, Cat({mms_testing::VariableName("LD1", kItem + "$RptID"),
                                          mms_testing::VariableName("LD1", kItem + "$DatSet")})))),
      Tlv(0xA5, Cat({Tlv(0xA0, Cat({mms_testing::VariableName("LD1", kItem + "$Resv"),
                                    mms_testing::VariableName("LD1", kItem + "$RptEna"),
                                    mms_testing::VariableName("LD1", kItem + "$GI")})),
                     Tlv(0xA0, Cat({Bool(true), Bool(true), Bool(false)}))})),
      Tlv(0xA5, Cat({Tlv(0xA0, mms_testing::VariableName("LD1", kItem + "$RptEna")),
                     Tlv(0xA0, Bool(true))})),
      Tlv(0xA5, Cat({Tlv(0xA0, mms_testing::VariableName("LD1", kItem + "$GI")),
                     Tlv(0xA0, Bool(true))})),
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    // The expected PDU borrows the invoke id from the request itself, so the test does not depend
    // on how the client numbers its requests.
    EXPECT_EQ(mms_testing::ToHex(RequestPdu(requests[i].invoke_id, kExpected[i])),
              mms_testing::ToHex(requests[i].pdu))
        << i;
  }
}

// An access error on an item must surface as the matching client error, whether it comes from a
// Read or a Write. One failed item fails the whole call, even when the other item succeeded.
TEST(ReportControlBlockTest, FailedItemsMapLikeFailedReads) {
  // Where read_error is not OK, the write columns are not used, because no block is returned to
  // write with. In the results, 81 00 is a success and 80 01 followed by a code is a failure. Thus
  // 81 00 80 01 02 means that the first item was written and the second failed with code 2.
  const struct {
    Bytes read;
    Bytes write;
    IedClientError read_error;
    IedClientError write_error;
  } kCases[] = {
      // DatSet unknown: object-non-existent.
      {Cat({VStr("rid"), Hex("80 01 0A")}), Hex("81 00"),
       IED_ERROR_OBJECT_DOES_NOT_EXIST, IED_ERROR_OK},
      // Reserved by another client: temporarily unavailable.
      {Cat({VStr("rid"), VStr("LD1/LLN0$ds")}), Hex("81 00 80 01 02"),
       IED_ERROR_OK, IED_ERROR_TEMPORARILY_UNAVAILABLE},
      // Access denied on the first item.
      {Cat({VStr(""), VStr("")}), Hex("80 01 03 81 00"), IED_ERROR_OK,
       IED_ERROR_ACCESS_DENIED},
      // RptID of the wrong type.
      {Cat({Int8(1), VStr("")}), Hex("81 00"), IED_ERROR_TYPE_INCONSISTENT,
       IED_ERROR_OK},
  };
  for (const auto& test : kCases) {
    ScriptedMmsServer server;
    server.set_request_handler(AnswerRcb(test.read, {test.write}));
    ConnectionPtr c = ConnectTo(server);
    IedClientError error;
    ClientReportControlBlock rcb = IedConnection_getRCBValues(
        c.get(), &error, "LD1/LLN0$RP$urcb01", nullptr);
    EXPECT_EQ(test.read_error, error);
    // A block is returned exactly when the read succeeded, so the caller has something to destroy
    // only in that case.
    EXPECT_EQ(test.read_error == IED_ERROR_OK, rcb != nullptr);
    if (!rcb) continue;
    IedConnection_setRCBValues(c.get(), &error, rcb,
                               RCB_ELEMENT_RESV | RCB_ELEMENT_RPT_ENA, true);
    EXPECT_EQ(test.write_error, error);
    ClientReportControlBlock_destroy(rcb);
  }
  // Arguments: no "/" and no connection.
  ScriptedMmsServer server;
  ConnectionPtr c = ConnectTo(server);
  IedClientError error;
  EXPECT_EQ(nullptr, IedConnection_getRCBValues(c.get(), &error, "noslash",
                                                nullptr));
  EXPECT_EQ(IED_ERROR_WRONG_CALL_ARGUMENTS, error);
  EXPECT_EQ(nullptr,
            IedConnection_getRCBValues(nullptr, &error, "LD/x", nullptr));
  EXPECT_EQ(IED_ERROR_UNKNOWN, error);
}

// The service and the last item name of each request after `from`.
std::vector<std::string> Traffic(const ScriptedMmsServer& server,
                                 size_t from) {
  std::vector<std::string> out;
  auto requests = server.requests();
  for (size_t i = from; i < requests.size(); ++i) {
    const Bytes& pdu = requests[i].pdu;
    std::string text(pdu.begin(), pdu.end());
    size_t at = text.rfind("CSWI1$");
    std::string item;
    // The last match is used, and the octet in front of it is the BER length of the name. It is
    // needed because the written data follows the name in a Write: "CSWI1$CO$Pos$SBO" is preceded
    // by 0x10, so 16 characters are taken. A name of 128 characters or more would have a longer
    // length field and be cut wrongly. Without a match the item stays empty.
    if (at != std::string::npos) {
      size_t length = static_cast<uint8_t>(text[at - 1]);
      item = text.substr(at, length);
    }
    out.push_back((requests[i].service == 0xA5 ? "write " : "read ") + item);
  }
  return out;
}

// Checks which requests each control model causes. Models 1 and 3 select without any traffic and
// report success, model 2 reads SBO and fails on an empty answer, and model 4 writes SBOw.
TEST(ControlObjectTest, TrafficOfEachControlModel) {
  const struct {
    int model;
    std::string sbo;
    bool selected;
    std::vector<std::string> select;
  } kCases[] = {
      {1, "", true, {}},
      {2, "LD1/CSWI1.Pos", true, {"read CSWI1$CO$Pos$SBO"}},
      {2, "", false, {"read CSWI1$CO$Pos$SBO"}},
      {3, "", true, {}},
      {4, "", true, {"write CSWI1$CO$Pos$SBOw"}},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.model);
    ScriptedMmsServer server;
    server.set_request_handler(ControlServer(
        Int8(static_cast<uint8_t>(test.model)), false, test.sbo));
    ConnectionPtr c = ConnectTo(server);
    ControlObjectClient control =
        ControlObjectClient_create("LD1/CSWI1.Pos", c.get());
    ASSERT_NE(nullptr, control);
    EXPECT_EQ(test.model, ControlObjectClient_getControlModel(control));
    // Creating the control costs two Reads, one for the model and one for the structure of Oper.
    // The selection traffic is therefore looked up from index 2.
    EXPECT_EQ((std::vector<std::string>{"read CSWI1$CF$Pos$ctlModel",
                                        "read CSWI1$CO$Pos$Oper"}),
              Traffic(server, 0));
    ValuePtr on(MmsValue_newBoolean(true));
    EXPECT_EQ(test.selected,
              ControlObjectClient_selectWithValue(control, on.get()));
    EXPECT_EQ(test.select, Traffic(server, 2));
    size_t before = server.requests().size();
    // Operate and cancel are expected to succeed in every case, also after the failed selection of
    // model 2, since the client sends them without insisting on a selection.
    EXPECT_TRUE(ControlObjectClient_operate(control, on.get(), 0));
    EXPECT_TRUE(ControlObjectClient_cancel(control));
    EXPECT_EQ((std::vector<std::string>{"write CSWI1$CO$Pos$Oper",
                                        "write CSWI1$CO$Pos$Cancel"}),
              Traffic(server, before));
    ControlObjectClient_destroy(control);
  }
}

TEST(ControlObjectTest, NoControlForStatusOnlyOrFailedReads) {
  // 0 and 5 lie just outside the accepted models 1 to 4. The other two are a failed read and a
  // value that is not an integer.
  const Bytes kModels[] = {Int8(0), Int8(5), Hex("80 01 0A"), VStr("x")};
  for (const auto& model : kModels) {
    ScriptedMmsServer server;
    server.set_request_handler(ControlServer(model, false, ""));
    ConnectionPtr c = ConnectTo(server);
    EXPECT_EQ(nullptr, ControlObjectClient_create("LD1/CSWI1.Pos", c.get()))
        << mms_testing::ToHex(model);
  }
  ScriptedMmsServer server;
  ConnectionPtr c = ConnectTo(server);
  // This name has no data object after the logical node, so there is nothing to control.
  EXPECT_EQ(nullptr, ControlObjectClient_create("LD1/CSWI1", c.get()));
  EXPECT_EQ(nullptr, ControlObjectClient_create("LD1/CSWI1.Pos", nullptr));
}

// The Data of the single item of a Write request (its last [0] list).
Bytes WrittenData(const Bytes& pdu, size_t data_length) {
  // Counts back from the end, which works because the data list closes the request. The PDU must
  // hold at least data_length octets.
  return Bytes(pdu.end() - static_cast<long>(data_length), pdu.end());
}

// With a constant T, a select and the operate that follows must carry the same control number and
// time, so that the server sees one command. T comes from the clock and cannot be predicted, so it
// is cut out of the sent select and put into the expected octets.
TEST(ControlObjectTest, SelectAndOperateCarryOriginChecksAndOneT) {
  ScriptedMmsServer server;
  server.set_request_handler(ControlServer(Int8(4), true, ""));
  ConnectionPtr c = ConnectTo(server);
  ControlObjectClient control =
      ControlObjectClient_create("LD1/CSWI1.Pos", c.get());
  ASSERT_NE(nullptr, control);
  ControlObjectClient_setOrigin(control, "op", 3);
  ControlObjectClient_setInterlockCheck(control, true);
  ControlObjectClient_setSynchroCheck(control, false);
  ControlObjectClient_useConstantT(control, true);
  ValuePtr on(MmsValue_newBoolean(true));
  ASSERT_TRUE(ControlObjectClient_selectWithValue(control, on.get()));
  ASSERT_TRUE(ControlObjectClient_operate(control, on.get(), 0));
  ASSERT_TRUE(ControlObjectClient_operate(control, on.get(), 0));
  auto requests = server.requests();
  // Two Reads from creating the control, one select and two operates, which is why the data is
  // taken from requests 2, 3 and 4.
  ASSERT_EQ(5u, requests.size());
  // {ctlVal true, operTm 0, origin {3, "op"}, ctlNum, T, Test false,
  //  Check interlock}; T's eight octets are filled in from what was sent.
  auto expected = [](uint8_t ctl_num, const Bytes& t) {
    return Tlv(0xA0, Tlv(0xA2, Cat({Hex("83 01 FF"),
                                    Hex("91 08 00 00 00 00 00 00 00 0A"),
                                    Hex("A2 07 85 01 03 89 02 6F 70"),
                                    Tlv(0x86, {ctl_num}), Tlv(0x91, t),
                                    Hex("83 01 00 84 02 06 40")})));
  };
  // A dummy T is enough to find the length, since T always has eight octets and the other parts
  // are fixed as well: 42 octets inside the structure and 4 for the two headers make 46.
  const size_t kLength = expected(0, Bytes(8)).size();
  auto t_of = [&](const Bytes& data) {
    // T follows ctlVal (3), operTm (10), origin (9) and ctlNum (3) inside
    // the structure and the list (2 + 2).
    return Bytes(data.begin() + 4 + 3 + 10 + 9 + 3 + 2,
                 data.begin() + 4 + 3 + 10 + 9 + 3 + 10);
  };
  Bytes select = WrittenData(requests[2].pdu, kLength);
  Bytes operate = WrittenData(requests[3].pdu, kLength);
  Bytes second = WrittenData(requests[4].pdu, kLength);
  EXPECT_EQ(mms_testing::ToHex(expected(0, t_of(select))),
            mms_testing::ToHex(select));
  // Uses the T of the select on purpose. An operate that took a fresh time would fail here.
  EXPECT_EQ(mms_testing::ToHex(expected(0, t_of(select))),
            mms_testing::ToHex(operate));
  // The next command counts on; without a select it takes its own T.
  EXPECT_EQ(mms_testing::ToHex(expected(1, t_of(second))),
            mms_testing::ToHex(second));
  ControlObjectClient_destroy(control);
}

void RecordTermination(void* parameter, ControlObjectClient,
                       const CommandTermination& result) {
  // One line per termination, such as "negative 1 5" for an error of 1 and an additional cause of
  // 5.
  static_cast<Seen*>(parameter)->Add(
      std::string(result.positive ? "positive" : "negative") + " " +
      std::to_string(result.error) + " " + std::to_string(result.add_cause));
}

// A termination is matched to a control by its variable name. One for a control that nobody holds
// is dropped and not passed on to the connection's own handler.
TEST(ControlObjectTest, TerminationsReachTheirControlOnly) {
  ScriptedMmsServer server;
  server.set_request_handler(ControlServer(Int8(4), false, ""));
  Seen seen, others;  // outlive the connection whose handlers use them
  ConnectionPtr c = ConnectTo(server);
  ControlObjectClient control =
      ControlObjectClient_create("LD1/CSWI1.Pos", c.get());
  ASSERT_NE(nullptr, control);
  ControlObjectClient_setCommandTerminationHandler(control, RecordTermination,
                                                   &seen);
  // Plain information reports of other variables still reach the
  // connection's own handler.
  MmsConnection_setInformationReportHandler(
      IedConnection_getMmsConnection(c.get()),
      [](void* p, const char*, const char* name, MmsValue* value, bool) {
        // The handler takes over the value, and this pointer frees it on return. The name is
        // copied into the line, so nothing refers to the report afterwards.
        ValuePtr owned(value);
        static_cast<Seen*>(p)->Add(name);
      },
      &others);
  server.SendMms(mms_testing::Termination(true, "LD1", "CSWI1$CO$Pos$Oper"));
  server.SendMms(mms_testing::Termination(false, "LD1", "CSWI1$CO$Pos$Oper"));
  server.SendMms(mms_testing::Termination(true, "LD1", "CSWI2$CO$Pos$Oper"));  // nobody's
  // Sent after the unmatched termination as a marker. When this name has been recorded, the
  // earlier report has been processed, and a stray line for it would show up in front.
  server.SendMms(Tlv(0xA3, Tlv(0xA0, Cat({Tlv(0xA0, mms_testing::VariableName("LD1", "GGIO1$ST$x")),
                                          Tlv(0xA0, Int8(1))}))));
  ASSERT_TRUE(seen.WaitFor(2));
  ASSERT_TRUE(others.WaitFor(1));
  EXPECT_EQ((std::vector<std::string>{"positive 0 0", "negative 1 5"}),
            seen.Lines());
  EXPECT_EQ(std::vector<std::string>{"GGIO1$ST$x"}, others.Lines());
  // Gone with its control: a later termination reaches no one.
  ControlObjectClient_destroy(control);
  server.SendMms(mms_testing::Termination(true, "LD1", "CSWI1$CO$Pos$Oper"));
  server.SendMms(Tlv(0xA3, Tlv(0xA0, Cat({Tlv(0xA0, mms_testing::VariableName("LD1", "GGIO1$ST$y")),
                                          Tlv(0xA0, Int8(1))}))));
  // The second plain report plays the same part: once it is seen, the late termination has been
  // handled, so the count of two below is final.
  ASSERT_TRUE(others.WaitFor(2));
  EXPECT_EQ(2u, seen.Lines().size());
}

}  // namespace
}  // namespace mms

namespace mms {
namespace {

// Terminations arrive while the session thread operates, destroys and
// creates controls, and a connection goes while reports stream in: no
// handler runs on a destroyed control or connection.
TEST(ControlObjectTest, TerminationsAndReportsRaceTheSessionThread) {
  // Declared first: they outlive the connection whose handlers use them.
  Seen terminations, reports;
  ScriptedMmsServer server;
  server.set_request_handler(ControlServer(Int8(4), false, ""));
  ConnectionPtr c = ConnectTo(server);
  IedConnection_installReportHandler(c.get(), "LD1/LLN0$RP$urcb01", "rid",
                                     RecordReport, &reports);
  // Tells the sender to finish early. It is atomic because both threads use it without a lock.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const Bytes termination =
        mms_testing::Termination(true, "LD1", "CSWI1$CO$Pos$Oper");
    const Bytes report =
        RptReport({VStr("rid"), OptFlds({}), Bits(1, 0x80), Int8(1)});
    // A bounded stream, so that the answers to the session's requests are
    // not queued behind an endless one.
    for (int i = 0; i < 400 && !stop.load(); ++i) {
      // The result is ignored on purpose, since the connection may already be gone when the later
      // messages are sent.
      server.SendMms(termination);
      server.SendMms(report);
    }
  });
  ValuePtr on(MmsValue_newBoolean(true));
  // Each round gives a control a short life while terminations for its name keep coming, so that
  // some may fall between creating it, setting its handler and destroying it.
  for (int i = 0; i < 20; ++i) {
    ControlObjectClient control =
        ControlObjectClient_create("LD1/CSWI1.Pos", c.get());
    EXPECT_NE(nullptr, control);
    // Leaves the loop instead of returning. A return would destroy the sender thread while it is
    // still joinable, which ends the program, so the join below must be reached on every path.
    if (!control) break;
    ControlObjectClient_setCommandTerminationHandler(
        control, RecordTermination, &terminations);
    EXPECT_TRUE(ControlObjectClient_selectWithValue(control, on.get()));
    EXPECT_TRUE(ControlObjectClient_operate(control, on.get(), 0));
    ControlObjectClient_destroy(control);
  }
  // Makes sure that at least one report was delivered before the connection is torn down.
  EXPECT_TRUE(reports.WaitFor(1));
  c.reset();  // while reports may still arrive
  stop.store(true);
  // The sender uses the server and the stop flag by reference, so it must have ended before these
  // go out of scope.
  sender.join();
}

}  // namespace
}  // namespace mms
