/*
 * Checks browsing and reading at two depths. The BrowseReference tests run against FakeConnection,
 * an in-memory directory that records its calls, so both the children returned and the request
 * chosen for them are compared. The ConnectionImpl and ReadObject tests go through a client
 * connection to a ScriptedMmsServer on the loopback address, whose handler supplies the answers
 * and whose recorded requests show what was sent. In those tests the request handler is set before
 * ConnectTo is called, and the server is declared first so that it outlives the connection.
 */
#include "server/device/iec61850/connection.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mms/testing/scripted_mms_server.h"
#include "server/device/iec61850/client_error.h"
#include "server/device/iec61850/iec61850_test_util.h"

namespace iec61850 {
namespace {

using mms_testing::Action;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::ConfirmedResponse;
using mms_testing::Hex;
using mms_testing::Request;
using mms_testing::ScriptedMmsServer;
using mms_testing::Str;
using Names = std::vector<std::string>;

// A directory held in memory; unknown names fail as a server would.
class FakeConnection final : public Connection {
 public:
  Names GetServerDirectory() override {
    calls.push_back("server");
    return devices;
  }
  Names GetLogicalDeviceDirectory(const std::string& device) override {
    calls.push_back("device " + device);
    return Find(nodes, device);
  }
  Names GetLogicalNodeVariables(const std::string& node) override {
    calls.push_back("node " + node);
    return Find(variables, node);
  }

  Names devices;
  std::map<std::string, Names> nodes;
  std::map<std::string, Names> variables;
  // One entry per directory call, in order; the browse test clears it before each case.
  Names calls;

 private:
  static Names Find(const std::map<std::string, Names>& map,
                    const std::string& key) {
    auto i = map.find(key);
    // An unknown key throws, whereas a known key with no names would give an empty list.
    if (i == map.end()) throw ied::client_error(IED_ERROR_UNKNOWN);
    return i->second;
  }
};

TEST(BrowseReferenceTest, ListsTheDirectChildrenOfEachLevel) {
  FakeConnection connection;
  connection.devices = {"LD1", "LD2"};
  connection.nodes["LD1"] = {"LLN0", "GGIO1"};
  // Includes near misses: "STATUS$x" shares the letters of "ST" but not the component, and
  // "st$Ind3" differs in case, so neither may show up under "LD1/GGIO1$ST".
  connection.variables["LD1/GGIO1"] = {
      "ST",           "ST$Ind1",  "ST$Ind1$stVal", "ST$Ind1$q", "ST$Ind2",
      "STATUS$x",     "MX",       "MX$AnIn1",      "CO",        "CO$Pos",
      "CO$Pos$Oper", "st$Ind3"};
  // The last two cases give an empty list rather than an error: "stVal" has nothing below it, and
  // no variable starts with "SP$".
  const struct {
    const char* reference;
    Names expected;
    const char* call;
  } kCases[] = {
      {"", {"LD1", "LD2"}, "server"},
      {"LD1", {"LD1/LLN0", "LD1/GGIO1"}, "device LD1"},
      {"LD1/GGIO1",
       {"LD1/GGIO1$ST", "LD1/GGIO1$MX", "LD1/GGIO1$CO"},
       "node LD1/GGIO1"},
      {"LD1/GGIO1$ST",
       {"LD1/GGIO1$ST$Ind1", "LD1/GGIO1$ST$Ind2"},
       "node LD1/GGIO1"},
      {"LD1/GGIO1$ST$Ind1",
       {"LD1/GGIO1$ST$Ind1$stVal", "LD1/GGIO1$ST$Ind1$q"},
       "node LD1/GGIO1"},
      {"LD1/GGIO1$CO$Pos", {"LD1/GGIO1$CO$Pos$Oper"}, "node LD1/GGIO1"},
      {"LD1/GGIO1$ST$Ind1$stVal", {}, "node LD1/GGIO1"},
      {"LD1/GGIO1$SP", {}, "node LD1/GGIO1"},
  };
  for (const auto& c : kCases) {
    connection.calls.clear();
    EXPECT_EQ(BrowseReference(connection, c.reference), c.expected)
        << c.reference;
    // Exactly one directory call is allowed per browse, whatever the depth of the reference.
    EXPECT_EQ(connection.calls, Names{c.call}) << c.reference;
  }
}

TEST(BrowseReferenceTest, DirectoryErrorsReachTheCaller) {
  FakeConnection connection;
  // "LD9" fails in the device lookup, the other two in the node lookup, since a constraint is cut
  // off before the call.
  for (const char* reference : {"LD9", "LD9/GGIO1", "LD9/GGIO1$ST"}) {
    try {
      BrowseReference(connection, reference);
      ADD_FAILURE() << reference;
    } catch (const ied::client_error& e) {
      EXPECT_EQ(e.code(), IED_ERROR_UNKNOWN) << reference;
    }
  }
}

::mms::ConnectionPtr ConnectTo(const ScriptedMmsServer& server) {
  ::mms::ConnectionPtr handle(IedConnection_create());
  ::mms::ConnectionOptions options;
  options.connect_timeout = std::chrono::milliseconds(3000);
  options.request_timeout = std::chrono::milliseconds(3000);
  options.close_timeout = std::chrono::milliseconds(500);
  IedConnection_setOptions(handle.get(), options);
  IedClientError error = IED_ERROR_UNKNOWN;
  IedConnection_connect(handle.get(), &error, "127.0.0.1", server.port());
  // A failed connect is recorded but does not stop the test; the handle is returned either way.
  EXPECT_EQ(error, IED_ERROR_OK);
  return handle;
}

TEST(ConnectionImplTest, BrowsesTheServersDirectories) {
  ScriptedMmsServer server;
  server.set_request_handler(test_util::DirectoryServer());
  ::mms::ConnectionPtr owned = ConnectTo(server);
  // A separate copy of the handle: setting it to null later plays a lost session while owned still
  // keeps the connection and frees it at the end.
  IedConnection handle = owned.get();
  ConnectionImpl connection(&handle);

  EXPECT_EQ(BrowseReference(connection, ""), (Names{"LD1", "LD2"}));
  EXPECT_EQ(BrowseReference(connection, "LD1"),
            (Names{"LD1/LLN0", "LD1/GGIO1"}));
  EXPECT_EQ(BrowseReference(connection, "LD1/GGIO1"),
            (Names{"LD1/GGIO1$ST", "LD1/GGIO1$MX"}));
  EXPECT_EQ(BrowseReference(connection, "LD1/GGIO1$ST"),
            (Names{"LD1/GGIO1$ST$Ind1"}));
  try {
    // The server lists "LD2" but its directory request fails, so a name from the listing is no
    // promise that browsing it works.
    connection.GetLogicalDeviceDirectory("LD2");
    ADD_FAILURE();
  } catch (const ied::client_error& e) {
    EXPECT_EQ(e.code(), IED_ERROR_UNKNOWN);
  }

  // The session's handle is read at each call: once it is gone, every call
  // is "not connected".
  handle = nullptr;
  for (int step = 0; step < 3; ++step) {
    try {
      if (step == 0) connection.GetServerDirectory();
      if (step == 1) connection.GetLogicalDeviceDirectory("LD1");
      if (step == 2) connection.GetLogicalNodeVariables("LD1/GGIO1");
      ADD_FAILURE() << step;
    } catch (const ied::client_error& e) {
      EXPECT_EQ(e.code(), IED_ERROR_NOT_CONNECTED) << step;
    }
  }
}

TEST(ReadObjectTest, ReadsTheObjectUnderItsConstraint) {
  ScriptedMmsServer server;
  // A float 1.5.
  server.set_request_handler([](const Request& r) {
    return std::vector<Action>{Action::Mms(ConfirmedResponse(
        r.invoke_id, Hex("A4 09 A1 07 87 05 08 3F C0 00 00")))};
  });
  ::mms::ConnectionPtr handle = ConnectTo(server);
  ::mms::ValuePtr value = ReadObject(handle.get(), "LD1/MMXU1.TotW.mag.f[MX]");
  ASSERT_TRUE(value);
  EXPECT_EQ(MmsValue_getType(value.get()), MMS_FLOAT);
  // 1.5 has an exact binary form, so the comparison needs no tolerance.
  EXPECT_EQ(MmsValue_toDouble(value.get()), 1.5);
  ASSERT_EQ(server.requests().size(), 1u);
  // The constraint moves from the end to behind the logical node and the dots become "$":
  // "MMXU1.TotW.mag.f[MX]" is sent as "MMXU1$MX$TotW$mag$f", right after the device name.
  EXPECT_NE(mms_testing::ToHex(server.requests()[0].pdu)
                .find(mms_testing::ToHex(Cat(
                    {Str("LD1"), Str("MMXU1$MX$TotW$mag$f")}))),
            std::string::npos);
}

TEST(ReadObjectTest, RaisesAccessErrorsAndRefusals) {
  ScriptedMmsServer server;
  // Atomic because the test changes it between reads while the handler may run on another thread.
  std::atomic<int> access_error{0};
  server.set_request_handler([&](const Request& r) {
    const auto code = static_cast<uint8_t>(access_error.load());
    return std::vector<Action>{Action::Mms(ConfirmedResponse(
        r.invoke_id, Cat({Hex("A4 05 A1 03 80 01"), Bytes{code}})))};
  });
  ::mms::ConnectionPtr handle = ConnectTo(server);
  // Codes 0 to 11 each have a client error of their own; 12 falls to the unknown error.
  const struct {
    int access_error;
    IedClientError expected;
  } kCases[] = {
      {0, IED_ERROR_OBJECT_INVALIDATED},
      {1, IED_ERROR_HARDWARE_FAULT},
      {2, IED_ERROR_TEMPORARILY_UNAVAILABLE},
      {3, IED_ERROR_ACCESS_DENIED},
      {4, IED_ERROR_OBJECT_UNDEFINED},
      {5, IED_ERROR_INVALID_ADDRESS},
      {6, IED_ERROR_TYPE_UNSUPPORTED},
      {7, IED_ERROR_TYPE_INCONSISTENT},
      {8, IED_ERROR_OBJECT_ATTRIBUTE_INCONSISTENT},
      {9, IED_ERROR_OBJECT_ACCESS_UNSUPPORTED},
      {10, IED_ERROR_OBJECT_DOES_NOT_EXIST},
      {11, IED_ERROR_OBJECT_VALUE_INVALID},
      {12, IED_ERROR_UNKNOWN},
  };
  for (const auto& c : kCases) {
    access_error = c.access_error;
    try {
      ReadObject(handle.get(), "LD1/GGIO1.Ind1[ST]");
      ADD_FAILURE() << c.access_error;
    } catch (const ied::client_error& e) {
      EXPECT_EQ(e.code(), c.expected) << c.access_error;
    }
  }

  // A reference without a constraint cannot be read, and without a handle
  // nothing is sent.
  const size_t sent = server.requests().size();
  // The first read gets as far as the library call with IEC61850_FC_NONE and comes back as
  // unknown; the second stops at ReadObject's null check.
  for (auto [connection, reference, expected] :
       {std::tuple{handle.get(), "LD1/GGIO1.Ind1", IED_ERROR_UNKNOWN},
        std::tuple{static_cast<IedConnection>(nullptr), "LD1/GGIO1.Ind1[ST]",
                   IED_ERROR_NOT_CONNECTED}}) {
    try {
      ReadObject(connection, reference);
      ADD_FAILURE() << reference;
    } catch (const ied::client_error& e) {
      EXPECT_EQ(e.code(), expected) << reference;
    }
  }
  EXPECT_EQ(server.requests().size(), sent);
}

}  // namespace
}  // namespace iec61850
