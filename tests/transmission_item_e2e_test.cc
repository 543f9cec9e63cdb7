// Transmission items configured in "configuration.sqlite3": the real server
// executable makes a node of each at start-up (they were refused before the
// device framework existed) and stops cleanly with them.

#include <filesystem>
#include <string>

#include "core/node_id.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/testing/in_process_server.h"
#include "tests/server_process_fixture.h"

namespace {

namespace fs = std::filesystem;

class TransmissionItemProcessTest : public ServerProcessTest {};

TEST_F(TransmissionItemProcessTest, ConfiguredItemsBecomeNodes) {
  fs::create_directories(dir_ + "/config");
  {
    // The fixture only writes the rows; no server of it runs. The columns
    // are typed as the server types them, so that it keeps their values.
    InProcessServer rows;
    rows.WriteConfigurationRow("SimulationSignalType", scada::NodeId(1, 9),
                               scada::id::SimulationSignals, "source");
    rows.ExecuteConfigurationSql(
        "CREATE TABLE \"TransmissionItemType\"(ID INTEGER PRIMARY KEY, "
        "ParentNS INTEGER, ParentID INTEGER, DisplayName TEXT, "
        "\"InfoAddress\" INTEGER, \"IecTransmitSourceNS\" INTEGER, "
        "\"IecTransmitSourceID\" INTEGER);");
    for (int n : {1, 2}) {
      rows.WriteConfigurationRow(
          "TransmissionItemType", scada::NodeId(n, 16),
          scada::id::TransmissionItems, "item " + std::to_string(n),
          {{"InfoAddress", std::to_string(100 + n)},
           {"IecTransmitSourceNS", "9"},
           {"IecTransmitSourceID", "1"}});
    }
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }

  StartServer();
  const bool running = WaitForConsole("Running...");
  const int status = StopServer();
  ASSERT_TRUE(running) << Console();
  EXPECT_EQ(status, 0) << Console();

  const std::string log = ReadLogs();
  for (const char* id : {"NodeId = IEC_TRANSMIT.1", "NodeId = IEC_TRANSMIT.2"})
    EXPECT_NE(log.find(id), std::string::npos) << id << "\n" << log;
  EXPECT_EQ(log.find("Can't add node"), std::string::npos) << log;
}

}  // namespace
