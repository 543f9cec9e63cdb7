// IEC 61850 devices configured in "configuration.sqlite3" and run by the real
// server executable against the scripted MMS server: the association and the
// configured report control block, a reconnection after the server closes
// (the loss and the restoration in the server's log), SIGTERM while the
// server stalls an association, and an operator client that browses the
// device's model, receives report values on a model node and commands a
// control through the select and operate methods.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/node_id.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"
#include "mms/testing/iec61850_scripts.h"
#include "mms/testing/scripted_mms_server.h"
#include "server/device/iec61850/iec61850_test_util.h"
#include "server/testing/in_process_server.h"
#include "tests/operator_client.h"
#include "tests/server_process_fixture.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const scada::NodeId kDevice(1, 17);
constexpr milliseconds kWait{30000};

constexpr uint8_t kWrite = 0xA5;

// Writes of the block's RptEna that the server received.
int EnableWrites(const mms_testing::ScriptedMmsServer& server) {
  return CountRequests(server, kWrite, "LLN0$BR$brcb01$RptEna");
}

// A server with logical devices LD1 and LD2, the block brcb01 whose data
// set holds LD1/GGIO1$ST$Ind1 and LD1/GGIO1$MX$AnIn1, and the
// select-before-operate control LD1/CSWI1$CO$Pos.
mms_testing::RequestHandler ModelServer() {
  auto directory = iec61850::test_util::DirectoryServer();
  auto rcb = mms_testing::RcbServer(
      "rid", "LD1/LLN0$ds",
      {{"LD1", "GGIO1$ST$Ind1"}, {"LD1", "GGIO1$MX$AnIn1"}});
  auto control = mms_testing::ControlServer(mms_testing::Int8(4), false, "");
  return [=](const mms_testing::Request& r) {
    if (r.service == 0xA1) return directory(r);  // GetNameList
    const std::string pdu(r.pdu.begin(), r.pdu.end());
    if (r.service == 0xAC || pdu.find("brcb01") != std::string::npos)
      return rcb(r);
    return control(r);
  };
}

scada::NodeId ModelNode(const std::string& path = {}) {
  const scada::NodeId model = scada::MakeNestedNodeId(kDevice, "Model");
  return path.empty() ? model : scada::MakeNestedNodeId(model, path);
}

class Iec61850ProcessTest : public ServerProcessTest {
 protected:
  // A device at the scripted server, with one `RCB` object when `address`
  // is given. The tables are typed as the server types its columns.
  void Configure(int port, const std::string& address) {
    fs::create_directories(dir_ + "/config");
    InProcessServer rows;
    rows.ExecuteConfigurationSql(
        "CREATE TABLE \"Iec61850DeviceType\"(ID INTEGER PRIMARY KEY, "
        "ParentNS INTEGER, ParentID INTEGER, DisplayName TEXT, "
        "\"Disabled\" INTEGER, \"Host\" TEXT, \"Port\" INTEGER);"
        "CREATE TABLE \"RCB\"(ID INTEGER PRIMARY KEY, ParentNS INTEGER, "
        "ParentID INTEGER, DisplayName TEXT, \"Address\" TEXT);");
    rows.WriteConfigurationRow("Iec61850DeviceType", kDevice,
                               scada::id::Devices, "ied",
                               {{"Disabled", "0"},
                                {"Host", "'127.0.0.1'"},
                                {"Port", std::to_string(port)}});
    if (!address.empty()) {
      rows.WriteConfigurationRow("RCB", scada::NodeId(1, 18), kDevice, "rcb",
                                 {{"Address", "'" + address + "'"}});
    }
    // The operator "root", without a password.
    rows.WriteConfigurationRow("UserType", scada::NodeId(1, 5),
                               scada::id::Users, "root",
                               {{"AccessRights", "3"}});
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3",
                  fs::copy_options::overwrite_existing);
  }

  // Waits for `done`, failing at once when the server exited.
  bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = steady_clock::now() + kWait;
    while (!done()) {
      if (steady_clock::now() > deadline) return false;
      if (pid_ > 0 && waitpid(pid_, &exit_status_, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "the server exited\n" << Console();
        return false;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }
};

TEST_F(Iec61850ProcessTest, AssociatesEnablesItsBlockAndReconnects) {
  mms_testing::ScriptedMmsServer server;
  server.set_request_handler(mms_testing::RcbServer(
      "rid", "LD1/LLN0$ds", {{"LD1", "GGIO1$ST$Ind1"}}));
  Configure(server.port(), "LD1/LLN0$BR$brcb01");
  StartServer();

  ASSERT_TRUE(server.WaitAssociated(kWait)) << Console();
  ASSERT_TRUE(WaitUntil([&] { return EnableWrites(server) == 1; }))
      << Console();

  // After the server closes, the device connects again by itself and
  // enables the block on the new association.
  server.Close();
  ASSERT_TRUE(server.WaitDisconnected(kWait));
  ASSERT_TRUE(WaitUntil([&] { return EnableWrites(server) == 2; }))
      << Console();
  // The server's log saw both, with the session's reason for the loss.
  EXPECT_TRUE(WaitForConsole("[Info] Device: Connection restored"))
      << Console();
  const std::string console = Console();
  const size_t lost = console.find("[Warning] Device: Connection lost");
  ASSERT_NE(lost, std::string::npos) << console;
  const std::string line =
      console.substr(lost, console.find('\n', lost) - lost);
  EXPECT_NE(line.find("Device = ied"), std::string::npos) << line;
  EXPECT_NE(line.find("ErrorString = Connection lost"), std::string::npos)
      << line;

  EXPECT_EQ(StopServer(), 0) << Console();
}

TEST_F(Iec61850ProcessTest, StopsPromptlyWhileTheServerStallsAnAssociation) {
  mms_testing::ScriptedMmsServer server;
  server.set_association(mms_testing::Association::kStallSession);
  Configure(server.port(), "");
  StartServer();
  ASSERT_TRUE(WaitForConsole("Running...")) << Console();
  ASSERT_TRUE(server.WaitConnected(kWait)) << Console();

  const auto start = steady_clock::now();
  const int status = StopServer();
  const auto stopped_in = steady_clock::now() - start;
  EXPECT_EQ(status, 0) << Console();
  // A stop that waited for the stalled association would sit out its 10 s
  // time-out; a loaded machine stops well within 8 s.
  EXPECT_LT(stopped_in, std::chrono::seconds(8)) << Console();
}

// What an operator sees of a running device: the server's logical devices
// below the Model, a report's value on a monitored model variable, and a
// select then operate reaching the server as SBOw and Oper writes.
TEST_F(Iec61850ProcessTest, OperatorClientBrowsesSubscribesAndCommands) {
  mms_testing::ScriptedMmsServer server;
  server.set_request_handler(ModelServer());
  Configure(server.port(), "LD1/LLN0$BR$brcb01");
  StartServer();
  ASSERT_TRUE(server.WaitAssociated(kWait)) << Console();
  ASSERT_TRUE(WaitUntil([&] { return EnableWrites(server) == 1; }))
      << Console();

  OperatorClient client;
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();

  // Browse: the logical devices, once the device shows online (until then
  // the model answers Bad_Disconnected).
  protocol::Response browse;
  ASSERT_TRUE(WaitUntil([&] {
    protocol::Request request;
    auto& node = *request.mutable_browse()->add_nodes();
    ToProtocol(ModelNode(), *node.mutable_node_id());
    node.set_direction(protocol::FORWARD);
    ToProtocol(scada::id::HierarchicalReferences,
               *node.mutable_reference_type_id());
    node.set_include_subtypes(true);
    browse = client.Exchange(request);
    return browse.status().code() == 0 &&
           browse.browse_result().results_size() == 1 &&
           browse.browse_result().results(0).status_code() == 0;
  })) << browse.DebugString();
  std::vector<scada::NodeId> children;
  for (const auto& reference : browse.browse_result().results(0).references())
    children.push_back(FromProtocol(reference.node_id()));
  EXPECT_EQ(children,
            (std::vector<scada::NodeId>{ModelNode("LD1"), ModelNode("LD2")}))
      << browse.DebugString();

  // A report of AnIn1 = 2.5 reaches the item on its model variable. The
  // report is sent again until the item has it: the item's registration
  // with the device may trail the answer to its creation.
  const uint32_t item =
      client.Subscribe(ModelNode("LD1/GGIO1$MX$AnIn1"), protocol::VALUE);
  ASSERT_NE(item, 0u);
  const auto report = mms_testing::RptReport(
      {mms_testing::VStr("rid"), mms_testing::Bits(10, 0),
       mms_testing::Bits(2, 0x40), mms_testing::Hex("87 05 08 40 20 00 00")});
  bool received = false;
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_TRUE(server.SendMms(report));
    client.WaitChanges(
        [&](uint32_t id, const protocol::DataValue& value) {
          received = received ||
                     (id == item && value.value().double_value() == 2.5);
          return received;
        },
        std::chrono::seconds(1));
    return received;
  })) << Console();

  // Select, then operate, each answered Good once the server took it.
  for (const scada::NodeId& method : {scada::id::Select, scada::id::Operate}) {
    protocol::Request request;
    auto& command = *request.mutable_call()->mutable_device_command();
    ToProtocol(ModelNode("LD1/CSWI1$CO$Pos"), *command.mutable_node_id());
    ToProtocol(method, *command.mutable_method_id());
    ToProtocol(scada::Variant(true), *command.add_argument());
    EXPECT_EQ(client.Exchange(request).status().code(), 0u);
  }
  EXPECT_EQ(CountRequests(server, kWrite, "CSWI1$CO$Pos$SBOw"), 1);
  EXPECT_EQ(CountRequests(server, kWrite, "CSWI1$CO$Pos$Oper"), 1);

  EXPECT_EQ(StopServer(), 0) << Console();
}

}  // namespace
