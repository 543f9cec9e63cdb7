/*
 * Runs the MMS client against a scripted server on the loopback interface and checks what a caller
 * sees: error codes, values, handler calls and the bytes sent. A typical test sets the server's
 * association or request answers, opens a handle with Connect, makes blocking calls on it, and
 * compares the results with the requests the server recorded. Events from the client's receive
 * thread arrive in a Recorder or BlockingHandler, whose mutex and condition variable let the test
 * thread wait for them. Such an object must stay alive for as long as the connection can still
 * call it. The last test turns the recorded traffic into a capture file and has tshark decode it.
 */
#include "mms/iec61850_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/testing/pcap_writer.h"
#include "common/testing/peer_test.h"
#include "common/testing/tshark.h"
#include "gtest/gtest.h"
#include "mms/testing/scripted_mms_server.h"

namespace mms {
namespace {

using mms_testing::Action;
using mms_testing::Association;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::ConfirmedResponse;
using mms_testing::Hex;
using mms_testing::Request;
using mms_testing::ScriptedMmsServer;
using mms_testing::Str;
using mms_testing::Tlv;
using std::chrono::milliseconds;

// The cancel and close tests also use this as their upper bound: they set the competing time-out
// to 60 s, so finishing within 30 s shows that something other than that time-out ended the call.
constexpr milliseconds kWait{30000};

// A short close; connects and requests that must succeed get deadlines far
// beyond what a loaded machine needs, which only cost time when they fail.
ConnectionOptions ShortOptions() {
  ConnectionOptions o;
  o.connect_timeout = kWait;
  o.request_timeout = kWait;
  o.close_timeout = milliseconds(1000);
  return o;
}

// Answers every request with `service` behind the request's invoke id.
mms_testing::RequestHandler AnswerWith(Bytes service) {
  // The lambda holds its own copy of the bytes, since it runs after AnswerWith has returned. The
  // invoke id has to come from the request at hand, because the client matches an answer to its
  // call by that id.
  return [service](const Request& r) {
    return std::vector<Action>{Action::Mms(ConfirmedResponse(r.invoke_id,
                                                             service))};
  };
}

// Collects what the handlers of one connection see.
struct Recorder {
  // Guards the fields below. The handlers fill them on the receive thread, and the raw handler
  // also runs on the thread that sends, while the test thread waits and reads.
  std::mutex mutex;
  std::condition_variable cv;
  // True marks a PDU from the server; the text is the PDU in hex, as in "8B 00".
  std::vector<std::pair<bool, std::string>> raw;
  int lost = 0;
  // One text per report in the form domain|name|list or vars|values, for example
  // "LD1|Var|vars|{false}".
  std::vector<std::string> reports;

  // Returns the predicate's last result, so false means that kWait passed first. The predicate
  // runs with the mutex held and must not lock it again.
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kWait, pred);
  }

  // Call this before connecting, or the initiate PDUs are missing from the raw list. The
  // connection keeps a plain pointer to the recorder, so tests declare the recorder before the
  // ConnectionPtr, which is then destroyed first.
  void Install(IedConnection c) {
    MmsConnection m = IedConnection_getMmsConnection(c);
    MmsConnection_setRawMessageHandler(
        m,
        [](void* p, uint8_t* bytes, int length, bool received) {
          auto* self = static_cast<Recorder*>(p);
          std::lock_guard<std::mutex> lock(self->mutex);
          self->raw.emplace_back(
              received, mms_testing::ToHex(Bytes(bytes, bytes + length)));
          self->cv.notify_all();
        },
        this);
    MmsConnection_setConnectionLostHandler(
        m,
        [](MmsConnection, void* p) {
          auto* self = static_cast<Recorder*>(p);
          std::lock_guard<std::mutex> lock(self->mutex);
          ++self->lost;
          self->cv.notify_all();
        },
        this);
    MmsConnection_setInformationReportHandler(
        m,
        [](void* p, const char* domain, const char* name, MmsValue* value,
           bool is_list) {
          // The handler owns the value, so this frees it on every way out.
          ValuePtr owned(value);
          auto* self = static_cast<Recorder*>(p);
          char text[128];
          MmsValue_printToBuffer(value, text, sizeof(text));
          std::lock_guard<std::mutex> lock(self->mutex);
          // A VMD-specific name comes with a null domain, from which a std::string must not be
          // built; "-" stands in for it.
          self->reports.push_back(std::string(domain ? domain : "-") + "|" +
                                  name + "|" + (is_list ? "list" : "vars") +
                                  "|" + text);
          self->cv.notify_all();
        },
        this);
  }
};

// Connects to the server, with the recorder's handlers installed first.
ConnectionPtr Connect(ScriptedMmsServer& server, IedClientError* error,
                      const ConnectionOptions& options = ShortOptions(),
                      Recorder* recorder = nullptr) {
  // The handle is returned even when the connect fails, so that a test can look at its state or
  // destroy it. Only the error parameter tells the outcome.
  ConnectionPtr c(IedConnection_create());
  IedConnection_setOptions(c.get(), options);
  if (recorder) recorder->Install(c.get());
  IedConnection_connect(c.get(), error, "127.0.0.1", server.port());
  return c;
}

TEST(IedConnectionTest, AssociatesOrReportsTheRefusingLayer) {
  // An explicit refusal gives the same error at each layer, a server that closes the socket gives
  // the lost-connection error, and one that stops answering gives a time-out.
  const struct {
    Association association;
    IedClientError expected;
  } kCases[] = {
      {Association::kAccept, IED_ERROR_OK},
      {Association::kCotpDisconnect, IED_ERROR_UNKNOWN},
      {Association::kCotpError, IED_ERROR_UNKNOWN},
      {Association::kSessionRefuse, IED_ERROR_UNKNOWN},
      {Association::kPresentationRejected, IED_ERROR_UNKNOWN},
      {Association::kPresentationCpr, IED_ERROR_UNKNOWN},
      {Association::kAcseRejected, IED_ERROR_UNKNOWN},
      {Association::kInitiateError, IED_ERROR_UNKNOWN},
      {Association::kCloseAfterCr, IED_ERROR_NOT_CONNECTED},
      {Association::kCloseAfterConnect, IED_ERROR_NOT_CONNECTED},
      {Association::kStallCotp, IED_ERROR_TIMEOUT},
      {Association::kStallSession, IED_ERROR_TIMEOUT},
  };
  for (const auto& c : kCases) {
    ScriptedMmsServer server;
    server.set_association(c.association);
    ConnectionOptions options = ShortOptions();
    // Short only where the server stalls, so that a slow machine still
    // completes the others.
    if (c.expected == IED_ERROR_TIMEOUT)
      options.connect_timeout = milliseconds(300);
    // Starting from OK means that an expected failure can only come from the connect writing it.
    IedClientError error = IED_ERROR_OK;
    ConnectionPtr connection = Connect(server, &error, options);
    EXPECT_EQ(error, c.expected) << static_cast<int>(c.association);
    EXPECT_EQ(IedConnection_getState(connection.get()),
              c.expected == IED_ERROR_OK ? IED_STATE_CONNECTED
                                         : IED_STATE_CLOSED);
  }
}

TEST(IedConnectionTest, RefusesBadPortsAndUnreachableHosts) {
  ConnectionPtr c(IedConnection_create());
  // The values sit just outside the range 1 to 65535 on both sides, plus a negative one. The same
  // handle serves the whole test, so a refused connect must leave it usable.
  for (int port : {0, -1, 65536}) {
    IedClientError error = IED_ERROR_OK;
    IedConnection_connect(c.get(), &error, "127.0.0.1", port);
    EXPECT_EQ(error, IED_ERROR_WRONG_CALL_ARGUMENTS) << port;
  }
  // A port nobody listens on: bind one, note it, close it.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the system choose a free one for bind; getsockname then reads
  // back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket was bound but never listened, and it is closed before the connect, so the loopback
  // interface answers with a refusal rather than silence.
  close(probe);
  IedClientError error = IED_ERROR_OK;
  IedConnection_connect(c.get(), &error, "127.0.0.1", ntohs(addr.sin_port));
  EXPECT_EQ(error, IED_ERROR_NOT_CONNECTED);
  // An IPv6 literal must take the same path to the same error.
  IedConnection_connect(c.get(), &error, "::1", ntohs(addr.sin_port));
  EXPECT_EQ(error, IED_ERROR_NOT_CONNECTED);
  // The .invalid domain is reserved and never resolves, so this covers a failing name lookup,
  // which reports the same error as an unreachable host.
  IedConnection_connect(c.get(), &error, "no-such-host.invalid", 102);
  EXPECT_EQ(error, IED_ERROR_NOT_CONNECTED);
}

TEST(IedConnectionTest, SetsKeepAliveAndUserTimeout) {
  ScriptedMmsServer server;
  IedClientError error;
  // Uses the default options, since the numbers below are the defaults of ConnectionOptions.
  ConnectionPtr c = Connect(server, &error, ConnectionOptions());
  ASSERT_EQ(error, IED_ERROR_OK);
  int fd = GetSocketForTesting(c.get());
  auto get = [fd](int level, int name) {
    // Stays -1 if getsockopt fails, which matches none of the expected values.
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(fd, level, name, &value, &len);
    return value;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  // With these three settings an idle connection to a dead peer ends after about 10 + 3 * 5 = 25
  // s. The user time-out below covers the case where sent data stays unacknowledged.
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
  // Close-on-exec keeps a child program from inheriting the socket and holding the connection
  // open.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(IedConnectionTest, RawHandlerSeesEveryPduAlone) {
  ScriptedMmsServer server;
  server.set_request_handler(AnswerWith(Hex("A4 05 A1 03 83 01 01")));
  Recorder recorder;
  IedClientError error;
  ConnectionPtr c = Connect(server, &error, ShortOptions(), &recorder);
  ASSERT_EQ(error, IED_ERROR_OK);
  ValuePtr v(IedConnection_readObject(c.get(), &error, "LD1/GGIO1.Ind1.stVal",
                                      IEC61850_FC_ST));
  ASSERT_EQ(error, IED_ERROR_OK);
  IedConnection_close(c.get());
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // Three exchanges of two PDUs each: initiate, read, conclude. The release that follows the
  // conclude belongs to the layers below MMS and must not show up here.
  ASSERT_EQ(recorder.raw.size(), 6u);
  EXPECT_FALSE(recorder.raw[0].first);
  // A8 is the initiate request. Its being the first byte shows that no TPKT, COTP, session or
  // presentation header was passed along.
  EXPECT_EQ(recorder.raw[0].second.substr(0, 5), "A8 26");
  EXPECT_TRUE(recorder.raw[1].first);
  EXPECT_EQ(recorder.raw[1].second.substr(0, 2), "A9");
  // A confirmed request with invoke id 1 (02 01 01), the first id of a new connection.
  EXPECT_EQ(recorder.raw[2].second.substr(0, 14), "A0 29 02 01 01");
  // The length 0A covers the invoke id (3 bytes) and the read answer (7 bytes).
  EXPECT_EQ(recorder.raw[3].second, "A1 0A 02 01 01 A4 05 A1 03 83 01 01");
  // The conclude request and its response, both without content.
  EXPECT_EQ(recorder.raw[4].second, "8B 00");
  EXPECT_EQ(recorder.raw[5].second, "8C 00");
  EXPECT_EQ(recorder.lost, 0);
}

TEST(IedConnectionTest, ListsDirectoriesOverContinuations) {
  ScriptedMmsServer server;
  std::atomic<int> calls{0};
  // Each directory call below takes two requests, so an even count means the first page and an odd
  // count the last. The handler ignores what was asked, so the same six names serve as domains and
  // as variables.
  server.set_request_handler([&](const Request& r) {
    // First answer leaves moreFollows out (true); the second ends the list.
    Bytes service =
        calls++ % 2 == 0
            ? Tlv(0xA1, Tlv(0xA0, Cat({Str("LLN0"), Str("LLN0$ST"),
                                       Str("GGIO1")})))
            : Tlv(0xA1, Cat({Tlv(0xA0, Cat({Str("GGIO1$ST"),
                                            Str("GGIO1$ST$Ind1"),
                                            Str("GGIO10$MX")})),
                             Hex("81 01 00")}));
    return std::vector<Action>{
        Action::Mms(ConfirmedResponse(r.invoke_id, service))};
  });
  IedClientError error;
  ConnectionPtr c = Connect(server, &error);
  ASSERT_EQ(error, IED_ERROR_OK);

  NameListPtr devices(
      IedConnection_getServerDirectory(c.get(), &error, false));
  ASSERT_EQ(error, IED_ERROR_OK);
  EXPECT_EQ(NameListToVector(devices.get()),
            (std::vector<std::string>{"LLN0", "LLN0$ST", "GGIO1", "GGIO1$ST",
                                      "GGIO1$ST$Ind1", "GGIO10$MX"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request must continue after the last name of the first page: tag 82, length 5,
  // "GGIO1".
  EXPECT_NE(mms_testing::ToHex(requests[1].pdu).find("82 05 47 47 49 4F 31"),
            std::string::npos);

  NameListPtr nodes(
      IedConnection_getLogicalDeviceDirectory(c.get(), &error, "LD1"));
  ASSERT_EQ(error, IED_ERROR_OK);
  // Only names without "$" count as logical nodes. "GGIO10$MX" alone therefore adds no GGIO10.
  EXPECT_EQ(NameListToVector(nodes.get()),
            (std::vector<std::string>{"LLN0", "GGIO1"}));
  // The head node is not counted.
  EXPECT_EQ(LinkedList_size(nodes.get()), 2);

  NameListPtr variables(
      IedConnection_getLogicalNodeVariables(c.get(), &error, "LD1/GGIO1"));
  ASSERT_EQ(error, IED_ERROR_OK);
  // The prefix compared is "GGIO1$", including the "$". That drops the bare "GGIO1" and keeps
  // "GGIO10$MX" from being taken for a variable of GGIO1.
  EXPECT_EQ(NameListToVector(variables.get()),
            (std::vector<std::string>{"ST", "ST$Ind1"}));
}

TEST(IedConnectionTest, RefusesAContinuationThatDoesNotAdvance) {
  ScriptedMmsServer server;
  // Leaving out the more-follows field means true, so each page promises another while ending in
  // the same name. A client that trusted this would ask forever.
  server.set_request_handler(
      AnswerWith(Tlv(0xA1, Tlv(0xA0, Str("LD1")))));  // more follows, same
  IedClientError error;
  ConnectionPtr c = Connect(server, &error);
  ASSERT_EQ(error, IED_ERROR_OK);
  NameListPtr list(IedConnection_getServerDirectory(c.get(), &error, false));
  EXPECT_EQ(error, IED_ERROR_UNKNOWN);
  // The names already received are dropped; a partial list is not handed out as if it were
  // complete.
  EXPECT_EQ(list, nullptr);
  // The first request and one continuation, after which the repeated name is noticed.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(IedConnectionTest, ListsDataSetMembersAsObjectReferences) {
  ScriptedMmsServer server;
  // One list member as the server encodes it: a sequence holding a variable name, which is
  // domain-specific and so consists of a domain and an item.
  auto member = [](const char* domain, const char* item) {
    return Tlv(0x30, Tlv(0xA0, Tlv(0xA1, Cat({Str(domain), Str(item)}))));
  };
  // The leading 80 01 FF is the deletable flag; in BER any non-zero byte is true.
  server.set_request_handler(AnswerWith(Tlv(
      0xAC, Cat({Hex("80 01 FF"),
                 Tlv(0xA1, Cat({member("LD1", "GGIO1$ST$Ind1$stVal"),
                                member("LD1", "MMXU1$MX$TotW"),
                                member("LD2", "LLN0$Mod")}))}))));
  IedClientError error;
  ConnectionPtr c = Connect(server, &error);
  ASSERT_EQ(error, IED_ERROR_OK);
  // Starts as false, so that true can only have come from the answer.
  bool deletable = false;
  NameListPtr list(IedConnection_getDataSetDirectory(c.get(), &error,
                                                     "LD1/LLN0.DS1",
                                                     &deletable));
  ASSERT_EQ(error, IED_ERROR_OK);
  EXPECT_TRUE(deletable);
  // The constraint moves from the middle of the item to the end: "GGIO1$ST$Ind1$stVal" becomes
  // "GGIO1.Ind1.stVal[ST]". "LLN0$Mod" carries no constraint and gets no brackets. A member keeps
  // its own domain, here LD2, even when the data set lies in LD1.
  EXPECT_EQ(NameListToVector(list.get()),
            (std::vector<std::string>{"LD1/GGIO1.Ind1.stVal[ST]",
                                      "LD1/MMXU1.TotW[MX]", "LD2/LLN0.Mod"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(mms_testing::ToHex(requests[0].pdu)
                .find("1A 08 4C 4C 4E 30 24 44 53 31"),  // "LLN0$DS1"
            std::string::npos);
}

TEST(IedConnectionTest, ReadsValuesAndReportsFailures) {
  // An access error is a result and leaves the error at OK, while an answer that holds no usable
  // result sets the error and gives no value, which shows as type -1 and an empty text.
  const struct {
    const char* what;
    std::vector<Action> (*answer)(const Request&);
    IedClientError error;
    int type;
    const char* text;
  } kCases[] = {
      {"structure",
       [](const Request& r) {
         // The structure is 18 bytes (hex 12): a boolean (3), a bit string (5) and a UTC time
         // (10). The bit string has two bytes with 3 unused bits, hence 13 digits. The first four
         // time bytes are seconds since 1970; the last one is the time quality and is not printed.
         return std::vector<Action>{Action::Mms(ConfirmedResponse(
             r.invoke_id,
             Hex("A4 16 A1 14 A2 12 83 01 01 84 03 03 00 00"
                 " 91 08 6B 1D 6F 80 00 00 00 0A")))};
       },
       IED_ERROR_OK, MMS_STRUCTURE,
       "{true,0000000000000,2026-12-12T16:00:00.000000Z}"},
      {"access error",
       [](const Request& r) {
         // Tag 80 marks a failed access, and 0A is its code, 10.
         return std::vector<Action>{Action::Mms(
             ConfirmedResponse(r.invoke_id, Hex("A4 05 A1 03 80 01 0A")))};
       },
       IED_ERROR_OK, MMS_DATA_ACCESS_ERROR, "access error 10"},
      {"no result",
       [](const Request& r) {
         // A read answer with an empty result list, although one variable was asked for.
         return std::vector<Action>{
             Action::Mms(ConfirmedResponse(r.invoke_id, Hex("A4 02 A1 00")))};
       },
       IED_ERROR_UNKNOWN, -1, ""},
      {"another service",
       [](const Request& r) {
         // The invoke id is right, but A5 is a write answer and the request was a read.
         return std::vector<Action>{Action::Mms(
             ConfirmedResponse(r.invoke_id, Hex("A5 02 81 00")))};
       },
       IED_ERROR_UNKNOWN, -1, ""},
      {"confirmed error",
       [](const Request& r) {
         return std::vector<Action>{
             Action::Mms(mms_testing::ConfirmedError(r.invoke_id))};
       },
       IED_ERROR_UNKNOWN, -1, ""},
      {"reject",
       [](const Request& r) {
         return std::vector<Action>{
             Action::Mms(mms_testing::Reject(r.invoke_id))};
       },
       IED_ERROR_UNKNOWN, -1, ""},
  };
  ScriptedMmsServer server;
  // Set between calls only. As each read blocks until it is answered, one connection can serve the
  // whole table.
  std::vector<Action> (*current)(const Request&) = nullptr;
  server.set_request_handler([&](const Request& r) { return current(r); });
  IedClientError error;
  ConnectionPtr c = Connect(server, &error);
  ASSERT_EQ(error, IED_ERROR_OK);
  for (const auto& k : kCases) {
    current = k.answer;
    ValuePtr v(IedConnection_readObject(c.get(), &error,
                                        "LD1/GGIO1.Ind1", IEC61850_FC_ST));
    EXPECT_EQ(error, k.error) << k.what;
    EXPECT_EQ(MmsValue_getType(v.get()), k.type) << k.what;
    char text[128];
    EXPECT_STREQ(MmsValue_printToBuffer(v.get(), text, sizeof(text)), k.text)
        << k.what;
  }
  // A refusal or a mismatched result costs the one request. The connection survives because each
  // answer carried the invoke id that was waiting.
  EXPECT_EQ(IedConnection_getState(c.get()), IED_STATE_CONNECTED);
  // The item carries the constraint after the node.
  EXPECT_NE(mms_testing::ToHex(server.requests()[0].pdu)
                .find("1A 0D 47 47 49 4F 31 24 53 54 24 49 6E 64 31"),
            std::string::npos);
  // No constraint: nothing is sent.
  size_t sent = server.requests().size();
  ValuePtr none(IedConnection_readObject(c.get(), &error, "LD1/GGIO1.Ind1",
                                         IEC61850_FC_NONE));
  // A read needs a constraint to build the item name, so the call must fail before a PDU goes out,
  // as the unchanged request count shows.
  EXPECT_EQ(error, IED_ERROR_UNKNOWN);
  EXPECT_EQ(server.requests().size(), sent);
}

TEST(IedConnectionTest, ReadsEveryDataTypeAndAccessError) {
  ScriptedMmsServer server;
  // Guards the result bytes, which the test replaces and the server's handler reads.
  std::mutex mutex;
  Bytes current;
  server.set_request_handler([&](const Request& r) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<Action>{Action::Mms(
        ConfirmedResponse(r.invoke_id, Tlv(0xA4, Tlv(0xA1, current))))};
  });
  Recorder recorder;
  IedClientError error;
  ConnectionPtr c = Connect(server, &error, ShortOptions(), &recorder);
  ASSERT_EQ(error, IED_ERROR_OK);
  // Takes the encoding of a single access result; the handler wraps it in the result list (A1) and
  // the read answer (A4).
  auto read = [&](const Bytes& result) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = result;
    }
    return ValuePtr(IedConnection_readObject(c.get(), &error, "LD1/LN.x",
                                             IEC61850_FC_CF));
  };
  // The tag alone decides the type. Some contents are edge cases too: "84 02 07 80" is a single
  // bit because 7 are unused, "85 02 FF 00" is -256, and the two string types are empty.
  const struct {
    const char* hex;
    int type;
  } kTypes[] = {
      {"A1 03 85 01 01", MMS_ARRAY},        {"A2 03 83 01 01", MMS_STRUCTURE},
      {"83 01 00", MMS_BOOLEAN},            {"84 02 07 80", MMS_BIT_STRING},
      {"85 02 FF 00", MMS_INTEGER},         {"86 01 7F", MMS_UNSIGNED},
      {"87 05 08 00 00 00 00", MMS_FLOAT},  {"89 01 00", MMS_OCTET_STRING},
      {"8A 00", MMS_VISIBLE_STRING},        {"8B 01 5A", MMS_GENERALIZED_TIME},
      {"8C 04 00 00 00 01", MMS_BINARY_TIME}, {"8D 01 09", MMS_BCD},
      {"8F 01 28", MMS_OBJ_ID},             {"90 00", MMS_STRING},
      {"91 08 00 00 00 01 00 00 00 00", MMS_UTC_TIME},
  };
  for (const auto& t : kTypes) {
    ValuePtr v = read(Hex(t.hex));
    EXPECT_EQ(error, IED_ERROR_OK) << t.hex;
    EXPECT_EQ(MmsValue_getType(v.get()), t.type) << t.hex;
  }
  // The code must arrive unchanged, including 0, which is an error code here and not a sign of
  // success.
  for (int code = 0; code <= 11; ++code) {
    ValuePtr v = read({0x80, 0x01, static_cast<uint8_t>(code)});
    EXPECT_EQ(error, IED_ERROR_OK) << code;
    EXPECT_EQ(MmsValue_getType(v.get()), MMS_DATA_ACCESS_ERROR) << code;
    EXPECT_EQ(MmsValue_getDataAccessError(v.get()), code);
  }
  // A value that breaks its type's rules is a protocol error that ends the
  // connection.
  ValuePtr broken = read(Hex("87 03 08 00 00"));
  // The float has only two bytes behind the exponent width 08, where the well-formed one in the
  // table has four.
  EXPECT_EQ(error, IED_ERROR_UNKNOWN);
  // The loss is announced from the receive thread, so the test waits for it before looking at the
  // state.
  EXPECT_TRUE(recorder.WaitUntil([&] { return recorder.lost == 1; }));
  EXPECT_EQ(IedConnection_getState(c.get()), IED_STATE_CLOSED);
}

TEST(IedConnectionTest, WritesAListWithPerItemResults) {
  ScriptedMmsServer server;
  // Three results in 7 bytes: 81 00 is a success, 80 01 03 a failure with code 3, and 81 00 a
  // success again.
  server.set_request_handler(AnswerWith(Hex("A5 07 81 00 80 01 03 81 00")));
  IedClientError error;
  ConnectionPtr c = Connect(server, &error);
  ASSERT_EQ(error, IED_ERROR_OK);
  // The test keeps ownership of the values, which is why the same one can be passed for two items.
  ValuePtr on(MmsValue_newBoolean(true));
  ValuePtr off(MmsValue_newBoolean(false));
  auto results = WriteVariables(
      c.get(), &error, "LD1", {"LLN0$BR$brcb01$RptEna", "LLN0$BR$brcb01$GI",
                               "LLN0$BR$brcb01$Resv"},
      {on.get(), off.get(), on.get()});
  ASSERT_EQ(error, IED_ERROR_OK);
  // Results keep the order of the items: a success becomes -1, which no access error uses because
  // their codes start at 0.
  EXPECT_EQ(results, (std::vector<int>{-1, 3, -1}));
  // A count that does not match the items is a protocol error.
  results = WriteVariables(c.get(), &error, "LD1", {"A", "B"},
                           {on.get(), on.get()});
  // The server still sends three results, this time for two items.
  EXPECT_EQ(error, IED_ERROR_UNKNOWN);
}

TEST(IedConnectionTest, DeliversInformationReportsToTheHandler) {
  ScriptedMmsServer server;
  Recorder recorder;
  IedClientError error;
  ConnectionPtr c = Connect(server, &error, ShortOptions(), &recorder);
  ASSERT_EQ(error, IED_ERROR_OK);
  // A report on the list "RPT", and one on a variable of LD1.
  server.SendMms(Hex("A3 0E A0 0C A1 05 80 03 52 50 54 A0 03 85 01 05"));
  // An unsolicited status is no report and no error.
  server.SendMms(Hex("A3 08 A1 06 80 01 00 81 01 00"));
  // This report names its variable inline, with domain "LD1" and item "Var". Sending it after the
  // status also shows that the status did not stop reception.
  server.SendMms(Hex("A3 19 A0 17 A0 10 30 0E A0 0C A1 0A 1A 03 4C 44 31 1A "
                     "03 56 61 72 A0 03 83 01 00"));
  // Exactly two reports: the status in between must not have reached the handler.
  ASSERT_TRUE(recorder.WaitUntil([&] { return recorder.reports.size() == 2; }));
  // The braces show that the value is an array of access results even when the report holds just
  // one.
  EXPECT_EQ(recorder.reports[0], "-|RPT|list|{5}");
  EXPECT_EQ(recorder.reports[1], "LD1|Var|vars|{false}");
  EXPECT_EQ(IedConnection_getState(c.get()), IED_STATE_CONNECTED);
}

TEST(IedConnectionTest, ReportsEachUnaskedLossOnce) {
  const struct {
    const char* what;
    void (*end)(ScriptedMmsServer&);
  } kCases[] = {
      {"close", [](ScriptedMmsServer& s) { s.Close(); }},
      {"reset", [](ScriptedMmsServer& s) { s.Reset(); }},
      {"bad TPKT version", [](ScriptedMmsServer& s) {
         // A TPKT header starts with version 3; here it is 4, and the rest is a well-formed 7-byte
         // packet.
         s.SendRaw(Hex("04 00 00 07 02 F0 80"));
       }},
      {"unknown invoke id", [](ScriptedMmsServer& s) {
         // No request is waiting, so an answer with id 77 belongs to nothing. This ends the
         // connection, unlike the late answer to a request that timed out.
         s.SendMms(ConfirmedResponse(77, Hex("A4 02 A1 00")));
       }},
      {"broken data", [](ScriptedMmsServer& s) {
         // Each length in this PDU promises one byte more than is there, as if its end had been
         // cut off.
         s.SendMms(Hex("A3 09 A0 07 A1 05 80 03 52 50"));
       }},
      {"session abort", [](ScriptedMmsServer& s) {
         // A well-formed 12-byte packet whose session part (19 hex) is an abort.
         s.SendRaw(Hex("03 00 00 0C 02 F0 80 19 03 11 01 03"));
       }},
      {"oversized TSDU", [](ScriptedMmsServer& s) {
         // Each part fills the largest TPKT packet: 4 + 3 + 65528 = 65535 bytes. The last COTP
         // byte is 00, so the end-of-message bit is clear and the two parts together ask the
         // client to gather 131056 bytes with no end in sight.
         Bytes part = Cat({Hex("03 00 FF FF 02 F0 00"), Bytes(65528, 0)});
         s.SendRaw(part);
         s.SendRaw(part);
       }},
  };
  for (const auto& k : kCases) {
    ScriptedMmsServer server;
    Recorder recorder;
    IedClientError error;
    ConnectionPtr c = Connect(server, &error, ShortOptions(), &recorder);
    ASSERT_EQ(error, IED_ERROR_OK) << k.what;
    k.end(server);
    EXPECT_TRUE(recorder.WaitUntil([&] { return recorder.lost > 0; }))
        << k.what;
    // The state must already be closed by the time the lost handler has run.
    EXPECT_EQ(IedConnection_getState(c.get()), IED_STATE_CLOSED) << k.what;
    ValuePtr v(IedConnection_readObject(c.get(), &error, "LD1/X.y",
                                        IEC61850_FC_ST));
    EXPECT_EQ(error, IED_ERROR_NOT_CONNECTED) << k.what;
    // The handle connects again, and its next loss is reported again.
    IedConnection_connect(c.get(), &error, "127.0.0.1", server.port());
    ASSERT_EQ(error, IED_ERROR_OK) << k.what;
    server.Close();
    EXPECT_TRUE(recorder.WaitUntil([&] { return recorder.lost == 2; }))
        << k.what;
    // Closing a connection that is already lost must not count as another loss.
    IedConnection_close(c.get());
    // Destroying joins the receive thread, so the count below is final.
    c.reset();
    EXPECT_EQ(recorder.lost, 2) << k.what;
  }
}

TEST(IedConnectionTest, CloseAndDestroyFireNoLostHandler) {
  // The first pass closes in order and then destroys; the second destroys an open connection.
  for (bool close_first : {true, false}) {
    ScriptedMmsServer server;
    Recorder recorder;
    IedClientError error;
    ConnectionPtr c = Connect(server, &error, ShortOptions(), &recorder);
    ASSERT_EQ(error, IED_ERROR_OK);
    if (close_first) {
      IedConnection_close(c.get());
      EXPECT_TRUE(server.saw_conclude());
      EXPECT_TRUE(server.saw_release());
      EXPECT_EQ(IedConnection_getState(c.get()), IED_STATE_CLOSED);
    }
    c.reset();
    // Wait for the server to see the end before asking what it saw; otherwise the abort might
    // still be on its way.
    EXPECT_TRUE(server.WaitDisconnected(kWait));
    if (!close_first) {
      // Destroying without a close skips conclude and release and aborts the association instead.
      EXPECT_TRUE(server.saw_abort());
    }
    EXPECT_EQ(recorder.lost, 0);
  }
}

TEST(IedConnectionTest, CloseIsBoundedWhenTheServerIsSilent) {
  ScriptedMmsServer server;
  server.set_answer_release(false);
  ConnectionOptions options = ShortOptions();
  // The limit under test. The 30 s bound below lies between these 200 ms and the 60 s a request
  // may take, so it tells which of the two ended the close.
  options.close_timeout = milliseconds(200);
  // Far beyond the bound below, so that only the close time-out ends it.
  options.request_timeout = milliseconds(60000);
  IedClientError error;
  ConnectionPtr c = Connect(server, &error, options);
  ASSERT_EQ(error, IED_ERROR_OK);
  auto start = std::chrono::steady_clock::now();
  IedConnection_close(c.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
  EXPECT_TRUE(server.saw_conclude());
  // The conclude stays unanswered, and the close gives up there without going on to the release.
  EXPECT_FALSE(server.saw_release());
  EXPECT_EQ(IedConnection_getState(c.get()), IED_STATE_CLOSED);
}

TEST(IedConnectionTest, TimesOutAndDropsTheLateAnswer) {
  ScriptedMmsServer server;
  std::atomic<int> calls{0};
  server.set_request_handler([&](const Request& r) {
    std::vector<Action> actions;
    // Only the first answer is late: 400 ms against a request time-out of 100 ms. It arrives with
    // the id of a request that was already given up.
    if (calls++ == 0) actions.push_back(Action::Delay(milliseconds(400)));
    actions.push_back(Action::Mms(
        ConfirmedResponse(r.invoke_id, Hex("A4 05 A1 03 85 01 07"))));
    return actions;
  });
  ConnectionOptions options = ShortOptions();
  options.request_timeout = milliseconds(100);
  IedClientError error;
  ConnectionPtr c = Connect(server, &error, options);
  ASSERT_EQ(error, IED_ERROR_OK);
  ValuePtr first(IedConnection_readObject(c.get(), &error, "LD1/A.b",
                                          IEC61850_FC_MX));
  EXPECT_EQ(error, IED_ERROR_TIMEOUT);
  EXPECT_EQ(first, nullptr);
  options.request_timeout = kWait;
  IedConnection_setOptions(c.get(), options);
  ValuePtr second(IedConnection_readObject(c.get(), &error, "LD1/A.b",
                                           IEC61850_FC_MX));
  EXPECT_EQ(error, IED_ERROR_OK);
  EXPECT_EQ(MmsValue_toInt64(second.get()), 7);
  // A time-out costs the request, not the connection, and the late answer must not be treated as
  // an unknown invoke id, which would end it.
  EXPECT_EQ(IedConnection_getState(c.get()), IED_STATE_CONNECTED);
}

TEST(IedConnectionTest, CancelEndsAStalledAssociationAtOnce) {
  ScriptedMmsServer server;
  server.set_association(Association::kStallSession);
  // Shared, because the connection holds the token as well as the test that cancels it.
  auto token = std::make_shared<CancelToken>();
  ConnectionPtr c(IedConnection_create());
  ConnectionOptions options;
  options.connect_timeout = milliseconds(60000);
  IedConnection_setOptions(c.get(), options);
  IedConnection_setCancelToken(c.get(), token);
  IedClientError error = IED_ERROR_OK;
  std::thread connecting([&] {
    IedConnection_connect(c.get(), &error, "127.0.0.1", server.port());
  });
  // Cancel once the server holds the connection.
  ASSERT_TRUE(server.WaitConnected(kWait));
  auto start = std::chrono::steady_clock::now();
  token->Cancel();
  // The join also makes it valid to read the error, which the other thread writes.
  connecting.join();
  // Half the connect time-out, which an uncancelled connect would sit out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
  EXPECT_EQ(error, IED_ERROR_NOT_CONNECTED);
  // The token stays cancelled: a later connect fails at once.
  server.set_association(Association::kAccept);
  IedConnection_connect(c.get(), &error, "127.0.0.1", server.port());
  // The server would accept now, so only the token can be the cause.
  EXPECT_EQ(error, IED_ERROR_NOT_CONNECTED);
}

TEST(IedConnectionTest, CancelEndsAStalledTcpConnect) {
  // A listener that never accepts, with its backlog filled, drops our SYN.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
            0);
  ASSERT_EQ(listen(listener, 0), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // Fills the queue of connections waiting to be accepted. The sockets are non-blocking, since a
  // connect that finds the queue full would otherwise hang the test itself.
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers.push_back(f);
  }
  auto token = std::make_shared<CancelToken>();
  ConnectionPtr c(IedConnection_create());
  ConnectionOptions options;
  options.connect_timeout = milliseconds(60000);
  IedConnection_setOptions(c.get(), options);
  IedConnection_setCancelToken(c.get(), token);
  IedClientError error = IED_ERROR_OK;
  std::atomic<bool> done{false};
  std::thread connecting([&] {
    IedConnection_connect(c.get(), &error, "127.0.0.1", ntohs(addr.sin_port));
    done = true;
  });
  {
    // The connect hangs: nothing answers the SYN.
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    std::condition_variable never;
    // Nothing notifies this variable, so it acts as a 200 ms pause that ends with a look at the
    // flag. If the connect had returned by then, the queue was not full and the test would prove
    // nothing.
    EXPECT_FALSE(never.wait_for(lock, milliseconds(200), [&] { return done.load(); }));
  }
  auto start = std::chrono::steady_clock::now();
  token->Cancel();
  connecting.join();
  // Half the connect time-out, which an uncancelled connect would sit out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
  EXPECT_EQ(error, IED_ERROR_NOT_CONNECTED);
  // Closed only after the connect has ended, because the open sockets are what keep the queue
  // full.
  for (int f : fillers) close(f);
  close(listener);
}

// A report handler that blocks until released, to race the calls that must
// wait for it.
struct BlockingHandler {
  // Guards the plain fields. The atomic flag is left out, because the racing thread sets it
  // without this lock.
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  int calls = 0;
  std::atomic<bool> other_call_returned{false};
  // Becomes true if the racing call came back while the handler was still running, which is the
  // failure this test looks for.
  bool returned_while_running = false;

  static void Report(void* p, const char*, const char*, MmsValue* value,
                     bool) {
    MmsValue_delete(value);
    auto* self = static_cast<BlockingHandler*>(p);
    std::unique_lock<std::mutex> lock(self->mutex);
    ++self->calls;
    self->entered = true;
    self->cv.notify_all();
    // Waiting gives up this mutex, so the test can set the flag, but the handler has not returned
    // and the connection's handler lock stays held.
    self->cv.wait(lock, [&] { return self->released; });
    self->returned_while_running |= self->other_call_returned.load();
  }
};

TEST(IedConnectionTest, UninstallCloseAndDestroyWaitForARunningHandler) {
  // Variant 0 removes the handler, 1 closes the connection and 2 destroys it.
  for (int variant = 0; variant < 3; ++variant) {
    ScriptedMmsServer server;
    IedClientError error;
    ConnectionPtr c = Connect(server, &error);
    ASSERT_EQ(error, IED_ERROR_OK);
    BlockingHandler handler;
    MmsConnection_setInformationReportHandler(
        IedConnection_getMmsConnection(c.get()), &BlockingHandler::Report,
        &handler);
    const Bytes report = Hex("A3 0E A0 0C A1 05 80 03 52 50 54 A0 03 85 01 05");
    server.SendMms(report);
    {
      std::unique_lock<std::mutex> lock(handler.mutex);
      // The racing call must start only once the handler is running; before that there would be
      // nothing to wait for.
      ASSERT_TRUE(handler.cv.wait_for(lock, kWait, [&] { return handler.entered; }));
    }
    IedConnection raw = c.get();
    // Needs a thread of its own, as the call blocks until the handler returns, and the handler
    // returns only when this thread releases it.
    std::thread other([&] {
      if (variant == 0) {
        MmsConnection_setInformationReportHandler(
            IedConnection_getMmsConnection(raw), nullptr, nullptr);
      } else if (variant == 1) {
        IedConnection_close(raw);
      } else {
        IedConnection_destroy(raw);
      }
      handler.other_call_returned = true;
    });
    {
      std::lock_guard<std::mutex> lock(handler.mutex);
      handler.released = true;
      handler.cv.notify_all();
    }
    other.join();
    // The handle was already destroyed in the thread, so the smart pointer must let go of it
    // without destroying it again.
    if (variant == 2) c.release();
    EXPECT_FALSE(handler.returned_while_running) << variant;
    if (variant == 0) {
      // Reports after the removal reach nobody: the answer to a read that
      // follows the report comes after it.
      server.set_request_handler(AnswerWith(Hex("A4 05 A1 03 85 01 07")));
      server.SendMms(report);
      ValuePtr v(IedConnection_readObject(c.get(), &error, "LD1/X.y",
                                          IEC61850_FC_ST));
      EXPECT_EQ(error, IED_ERROR_OK);
    }
    std::lock_guard<std::mutex> lock(handler.mutex);
    // One call in each variant: the report sent after the removal was not delivered.
    EXPECT_EQ(handler.calls, 1) << variant;
  }
}

// Turns the server's record into the form the capture writer takes. Call it after the server has
// seen the disconnect, so that the closing PDUs are included.
std::vector<testing_support::TcpSegment> Conversation(
    const ScriptedMmsServer& server) {
  std::vector<testing_support::TcpSegment> segments;
  for (const auto& s : server.segments()) {
    segments.push_back(
        {s.from_client ? testing_support::TcpDirection::kClientToServer
                       : testing_support::TcpDirection::kServerToClient,
         s.bytes});
  }
  return segments;
}

// Writes whole connections to one pcap, a full session and every refusal and
// error answer of the scripted server, and lets tshark's MMS dissector
// decode them in one run.
TEST(IedConnectionTest, TsharkDecodesWholeConnections) {
  SCADA_REQUIRE_PROGRAM("tshark");
  std::vector<std::vector<testing_support::TcpSegment>> conversations;
  {
    ScriptedMmsServer server;
    server.set_request_handler([](const Request& r) {
      Bytes service;
      // The tag of the requested service picks the answer, which must carry the same tag: A1 name
      // list, A4 read, A5 write, A6 variable type, AC data set members.
      switch (r.service) {
        case 0xA1:
          service = Tlv(0xA1, Cat({Tlv(0xA0, Str("LD1")), Hex("81 01 00")}));
          break;
        // The float is 1.5 (3F C0 00 00).
        case 0xA4: service = Hex("A4 09 A1 07 87 05 08 3F C0 00 00"); break;
        // A failed write, to have an access error decoded too. It is a per-item result, so the
        // call's error stays OK.
        case 0xA5: service = Hex("A5 03 80 01 03"); break;
        case 0xA6: service = Hex("A6 07 80 01 00 A2 02 83 00"); break;
        case 0xAC:
          service = Tlv(
              0xAC,
              Cat({Hex("80 01 00"),
                   Tlv(0xA1, Tlv(0x30, Tlv(0xA0, Tlv(0xA1, Cat({Str("LD1"),
                                                             Str("GGIO1$ST$"
                                                                 "Ind1")})))))}));
          break;
      }
      return std::vector<Action>{
          Action::Mms(ConfirmedResponse(r.invoke_id, service))};
    });
    IedClientError error;
    ConnectionPtr c = Connect(server, &error);
    ASSERT_EQ(error, IED_ERROR_OK);
    NameListPtr devices(
        IedConnection_getServerDirectory(c.get(), &error, false));
    ASSERT_EQ(error, IED_ERROR_OK);
    ValuePtr v(IedConnection_readObject(c.get(), &error,
                                        "LD1/MMXU1.TotW.mag.f", IEC61850_FC_MX));
    ASSERT_EQ(error, IED_ERROR_OK);
    ValuePtr on(MmsValue_newBoolean(true));
    WriteVariables(c.get(), &error, "LD1", {"GGIO1$CO$SPCSO1"}, {on.get()});
    ASSERT_EQ(error, IED_ERROR_OK);
    MmsTypeSpec type;
    ASSERT_TRUE(GetVariableAccessAttributes(c.get(), &error, "LD1",
                                            "GGIO1$ST$Ind1$stVal", &type));
    NameListPtr members(IedConnection_getDataSetDirectory(
        c.get(), &error, "LD1/LLN0.DS1", nullptr));
    ASSERT_EQ(error, IED_ERROR_OK);
    server.SendMms(Hex("A3 0E A0 0C A1 05 80 03 52 50 54 A0 03 85 01 05"));
    // A request after the report keeps the capture in order.
    NameListPtr again(
        IedConnection_getServerDirectory(c.get(), &error, false));
    // An orderly close puts the conclude request and response into the capture.
    IedConnection_close(c.get());
    ASSERT_TRUE(server.WaitDisconnected(kWait));
    conversations.push_back(Conversation(server));
  }
  {
    ScriptedMmsServer server;
    std::atomic<int> calls{0};
    server.set_request_handler([&](const Request& r) {
      return std::vector<Action>{
          Action::Mms(calls++ == 0 ? mms_testing::ConfirmedError(r.invoke_id)
                                   : mms_testing::Reject(r.invoke_id))};
    });
    IedClientError error;
    ConnectionPtr c = Connect(server, &error);
    ASSERT_EQ(error, IED_ERROR_OK);
    for (int i = 0; i < 2; ++i) {
      ValuePtr v(IedConnection_readObject(c.get(), &error, "LD1/A.b",
                                          IEC61850_FC_ST));
      EXPECT_EQ(error, IED_ERROR_UNKNOWN);
    }
    // Destroyed without a close, so this conversation ends with an abort.
    c.reset();
    ASSERT_TRUE(server.WaitDisconnected(kWait));
    conversations.push_back(Conversation(server));
  }
  // Refusals that the server puts into bytes, so the dissector has something to decode; cases
  // where it just stalls or closes are left out.
  for (Association a :
       {Association::kCotpDisconnect, Association::kCotpError,
        Association::kSessionRefuse,
        Association::kPresentationRejected, Association::kAcseRejected,
        Association::kInitiateError}) {
    ScriptedMmsServer server;
    server.set_association(a);
    IedClientError error;
    ConnectionPtr c = Connect(server, &error);
    EXPECT_EQ(error, IED_ERROR_UNKNOWN);
    c.reset();
    ASSERT_TRUE(server.WaitDisconnected(kWait));
    conversations.push_back(Conversation(server));
  }

  std::string path = testing::TempDir() + "/mms_connections.pcap";
  {
    testing_support::PcapWriter writer(path,
                                       testing_support::PcapLinkType::kEthernet);
    ASSERT_TRUE(writer.ok());
    // Each conversation gets its own client port, 40000 to 40007 for the eight of them, so that
    // tshark does not join them into one TCP stream. The server side is written as port 102,
    // whatever port the scripted server really used.
    uint16_t client_port = 40000;
    for (const auto& conversation : conversations) {
      writer.WriteTcpConversation({0x7F000001, client_port++},
                                  {0x7F000001, 102}, conversation);
    }
    // The file must be complete before tshark opens it.
    ASSERT_TRUE(writer.Close());
  }
  // The -d option has port 102 decoded as TPKT, and -V prints the full field tree, which the
  // searches below rely on.
  std::string detail = testing_support::RunTshark(
      path, {"-d", "tcp.port==102,tpkt", "-V"});
  // tshark can exit normally on a broken PDU and only mark it in its output, so the text itself is
  // searched for such marks.
  EXPECT_EQ(detail.find("Malformed"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("Expert Info (Error"), std::string::npos) << detail;
  // The names cover both directions and the error answers. Invoke id 6 is the second directory
  // call of the first connection, after name list, read, write, type and data set used 1 to 5.
  for (const char* expected :
       {"initiate-RequestPDU", "initiate-ResponsePDU", "getNameList", "read",
        "write", "getVariableAccessAttributes",
        "getNamedVariableListAttributes", "informationReport",
        "conclude-RequestPDU", "conclude-ResponsePDU", "confirmed-ErrorPDU",
        "rejectPDU", "initiate-ErrorPDU", "invokeID: 1", "invokeID: 2",
        "invokeID: 6"}) {
    EXPECT_NE(detail.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace mms
