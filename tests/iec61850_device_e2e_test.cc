// IEC 61850 devices configured in "configuration.sqlite3" and run by the real
// server executable against the scripted MMS server: the association and the
// configured report control block, a reconnection after the server closes,
// and SIGTERM while the server stalls an association.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/node_id.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "mms/testing/iec61850_scripts.h"
#include "mms/testing/scripted_mms_server.h"
#include "server/testing/in_process_server.h"
#include "tests/server_process_fixture.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const scada::NodeId kDevice(1, 17);
constexpr milliseconds kWait{20000};

// Writes of the block's RptEna that the server received.
int EnableWrites(const mms_testing::ScriptedMmsServer& server) {
  int count = 0;
  for (const auto& r : server.requests()) {
    const std::string pdu(r.pdu.begin(), r.pdu.end());
    count += r.service == 0xA5 &&
             pdu.find("LLN0$BR$brcb01$RptEna") != std::string::npos;
  }
  return count;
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
  EXPECT_LT(stopped_in, std::chrono::seconds(1)) << Console();
}

}  // namespace
