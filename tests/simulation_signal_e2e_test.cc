// Simulation signals configured in "configuration.sqlite3": the real server
// executable makes a node of each at start-up, and a server running in this
// process serves their values, renewed at each signal's update interval,
// through the root node manager's attribute service.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/attribute_service.h"
#include "core/data_value.h"
#include "core/node_id.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/node_managers/root_node_manager.h"
#include "server/server.h"
#include "server/testing/in_process_server.h"
#include "tests/server_process_fixture.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Signals live in namespace 9 under the SimulationSignals folder.
const scada::NodeId kTriangle(1, 9);
const scada::NodeId kRandom(2, 9);

void WriteSignals(InProcessServer& fixture) {
  fixture.WriteConfigurationRow(
      "SimulationSignalType", kTriangle, scada::id::SimulationSignals,
      "triangle",
      {{"Type", "1"}, {"Period", "1000"}, {"Phase", "0"},
       {"UpdateInterval", "50"}});
  fixture.WriteConfigurationRow("SimulationSignalType", kRandom,
                                scada::id::SimulationSignals, "random",
                                {{"UpdateInterval", "0"}});
}

scada::DataValue ReadValue(InProcessServer& fixture,
                           const scada::NodeId& node_id) {
  scada::DataValue result;
  bool done = false;
  fixture.server()->root_node_manager().Read(
      {{node_id, scada::AttributeId::VALUE}},
      [&](scada::Status&& status, std::vector<scada::DataValue>&& values) {
        EXPECT_TRUE(status.good());
        if (values.size() == 1) result = values[0];
        done = true;
      });
  EXPECT_TRUE(fixture.RunUntil([&] { return done; }));
  return result;
}

TEST(SimulationSignalE2eTest, InProcessServerServesChangingValues) {
  InProcessServer fixture;
  WriteSignals(fixture);
  fixture.Start();
  fixture.Poll();

  for (const scada::NodeId& node_id : {kTriangle, kRandom}) {
    SCOPED_TRACE(node_id.ToString());
    const scada::DataValue first = ReadValue(fixture, node_id);
    ASSERT_EQ(first.status_code, scada::StatusCode::Good);
    EXPECT_EQ(first.qualifier, scada::qualifier::SIMULATED);
    const double level = first.value.GetOr(-1.0);
    EXPECT_GE(level, 0.0);
    EXPECT_LE(level, 1.0);
    EXPECT_FALSE(first.source_time.is_null());

    // A later read sees a newer value, one update interval (50 ms) on.
    scada::DataValue later;
    EXPECT_TRUE(fixture.RunUntil(
        [&] {
          later = ReadValue(fixture, node_id);
          return later.source_time > first.source_time;
        },
        milliseconds(30000)));
    EXPECT_GE(later.source_time - first.source_time,
              base::TimeDelta::FromMilliseconds(40));
    EXPECT_EQ(later.qualifier, scada::qualifier::SIMULATED);
  }
  fixture.Stop();
}

// The real executable on a temporary data folder.
using SimulationSignalProcessTest = ServerProcessTest;

TEST_F(SimulationSignalProcessTest, ConfiguredSignalsBecomeNodes) {
  fs::create_directories(dir_ + "/config");
  {
    // The fixture only writes the rows here; no server of it runs.
    InProcessServer rows;
    WriteSignals(rows);
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }
  StartServer();
  ASSERT_TRUE(WaitForConsole("Running...")) << ReadText(dir_ + "/console.txt");
  EXPECT_EQ(StopServer(), 0);

  const std::string log = ReadLogs();
  for (const char* id : {"NodeId = SIM_ITEM.1", "NodeId = SIM_ITEM.2"}) {
    size_t lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("Create node") != std::string::npos &&
          line.find(id) != std::string::npos)
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << id << "\n" << log;
  }
  EXPECT_EQ(log.find("Can't add node"), std::string::npos) << log;
}

}  // namespace
