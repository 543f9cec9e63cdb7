// The examples of docs/configuring.md, run as its reader runs them: a first
// start of the real executable makes the tables, the guide's SQL blocks go
// into the stopped server's database (each device's address replaced by a
// loopback peer: a libmodbus slave, an IEC 60870-5-104 station of our own
// engine, the scripted MMS server), and after the next start the values of
// every example reach an operator client.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/peer_test.h"
#include "core/node_id.h"
#include "gtest/gtest.h"
#include "mms/testing/iec61850_scripts.h"
#include "mms/testing/scripted_mms_server.h"
#include "server/device/iec61850/iec61850_test_util.h"
#include "tests/child_process.h"
#include "tests/iec104_peer.h"
#include "tests/operator_client.h"
#include "tests/server_process_fixture.h"
#include "tests/sqlite_testing.h"

namespace {

#ifdef MODBUS_PEER_PATH
constexpr char kModbusPeerPath[] = MODBUS_PEER_PATH;
#else
constexpr char kModbusPeerPath[] = "";
#endif

using std::chrono::steady_clock;

struct Example {
  std::string name;
  std::string sql;
};

// The ```sql blocks whose first line is "-- example: <name>", in the order
// of the guide, which is the order a reader runs them in.
std::vector<Example> ReadExamples(const std::string& path) {
  std::ifstream in(path);
  std::vector<Example> examples;
  std::string line;
  std::string* block = nullptr;
  bool in_sql = false;
  while (std::getline(in, line)) {
    if (!in_sql) {
      in_sql = line == "```sql";
      block = nullptr;
      continue;
    }
    if (line == "```") {
      in_sql = false;
      continue;
    }
    const std::string mark = "-- example: ";
    if (!block && line.rfind(mark, 0) == 0) {
      examples.push_back({line.substr(mark.size()), {}});
      block = &examples.back().sql;
      continue;
    }
    if (block) *block += line + "\n";
  }
  return examples;
}

// The guide's command that gives root a password.
std::string PasswordCommand(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("printf '", 0) == 0 &&
        line.find("password.dat") != std::string::npos)
      return line;
  }
  return {};
}

// `text` with `from` replaced once; a failure when `from` is missing, so that
// a guide that changes its addresses is noticed here.
std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in\n" << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class ConfiguringGuideE2eTest : public ServerProcessTest {};

TEST_F(ConfiguringGuideE2eTest, ExamplesDeliverTheirValues) {
  SCADA_REQUIRE_PEER(kModbusPeerPath[0] != '\0', "modbus_peer (libmodbus-dev)");
  const std::string guide =
      std::string(SCADA_SOURCE_DIR) + "/docs/configuring.md";
  std::vector<Example> examples = ReadExamples(guide);
  std::map<std::string, std::string*> sql;
  for (Example& example : examples) sql[example.name] = &example.sql;
  ASSERT_EQ(sql.size(), examples.size());
  for (const char* name :
       {"users", "simulation", "modbus", "enable", "iec104", "iec61850"})
    ASSERT_TRUE(sql.count(name)) << name;

  // The peers: holding register 1 and coil 1 of unit 1, a station with
  // common address 1, an IED with the report control block of the guide.
  ChildProcess modbus({kModbusPeerPath, "tcp", "1", "h0=1234", "c0=1"},
                      dir_ + "/modbus.txt", dir_);
  const int modbus_port = WaitForPeerPort(dir_ + "/modbus.txt");
  ASSERT_NE(modbus_port, 0) << ReadText(dir_ + "/modbus.txt");
  iec60870::Peer104 station(iec60870::Peer104::Side::kListen,
                            /*controlling=*/false, 0);
  mms_testing::ScriptedMmsServer ied;
  {
    auto directory = iec61850::test_util::DirectoryServer();
    auto rcb = mms_testing::RcbServer(
        "rid", "LD1/LLN0$ds",
        {{"LD1", "GGIO1$ST$Ind1"}, {"LD1", "GGIO1$MX$AnIn1"}});
    ied.set_request_handler([=](const mms_testing::Request& r) {
      return r.service == 0xA1 ? directory(r) : rcb(r);  // GetNameList
    });
  }

  // The first start makes the tables; the guide's rows go in while the
  // server is stopped.
  StartServer();
  ASSERT_TRUE(WaitForConsole("Running...")) << Console();
  ASSERT_EQ(StopServer(), 0) << Console();
  *sql["modbus"] =
      Replace(*sql["modbus"], "Host=192.168.1.50;Port=502",
              "Host=127.0.0.1;Port=" + std::to_string(modbus_port));
  *sql["iec104"] =
      Replace(*sql["iec104"], "Host=192.168.1.60;Port=2404",
              "Host=127.0.0.1;Port=" + std::to_string(station.port()));
  *sql["iec61850"] = Replace(*sql["iec61850"], "'192.168.1.70', 102",
                             "'127.0.0.1', " + std::to_string(ied.port()));
  for (const Example& example : examples) {
    SCOPED_TRACE(example.name);
    Sql(dir_ + "/config/configuration.sqlite3", example.sql);
  }
  ChildProcess password(
      {"/bin/sh", "-c",
       Replace(PasswordCommand(guide), "data/configuration/password.dat",
               dir_ + "/config/password.dat")},
      dir_ + "/password.txt", dir_);
  ASSERT_EQ(password.Wait(std::chrono::milliseconds(10000)), 0);
  StartServer();

  // The station answers the server's interrogation with object 1001.
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (station.Count(iec60870::kInterrogation, iec60870::kCotActivation) ==
             0 &&
         steady_clock::now() < deadline) {
    station.Step();
  }
  ASSERT_GE(station.Count(iec60870::kInterrogation, iec60870::kCotActivation),
            1)
      << Console();
  station.SendFloat(1, 1001, 42.5f, iec60870::kCotInterrogatedByStation);

  // The IED reports AnIn1 = 2.5 until it is seen: the report may come
  // before the client's item is registered with the device.
  const mms_testing::Bytes report = mms_testing::RptReport(
      {mms_testing::VStr("rid"), mms_testing::Bits(10, 0),
       mms_testing::Bits(2, 0x40), mms_testing::Hex("87 05 08 40 20 00 00")});
  auto next_report = steady_clock::now();
  OperatorClient client([&] {
    station.Step();
    if (steady_clock::now() >= next_report) {
      ied.SendMms(report);
      next_report = steady_clock::now() + std::chrono::milliseconds(500);
    }
  });
  // Root takes only the guide's password; the guide's user, which has none
  // yet, takes any.
  {
    OperatorClient root;
    EXPECT_FALSE(root.Login(sessions_port_, "root", "anything")) << Console();
    EXPECT_TRUE(root.Login(sessions_port_, "root", "secret")) << Console();
  }
  ASSERT_TRUE(client.Login(sessions_port_, "operator", "anything"))
      << Console();

  const scada::NodeId analog_in = scada::MakeNestedNodeId(
      scada::MakeNestedNodeId(scada::NodeId(1, 17), "Model"),
      "LD1/GGIO1$MX$AnIn1");
  const std::vector<std::pair<scada::NodeId, std::function<bool(double)>>>
      expected = {
          // The sine within the item's range, and the formula over it.
          {scada::NodeId(1, 2), [](double v) { return v >= 0 && v <= 2; }},
          {scada::NodeId(2, 2), [](double v) { return v >= 0 && v <= 200; }},
          {scada::NodeId(10, 2), [](double v) { return v == 1234; }},
          {scada::NodeId(10, 1), [](double v) { return v == 1; }},
          {scada::NodeId(20, 2), [](double v) { return v == 42.5; }},
          {analog_in, [](double v) { return v == 2.5; }},
      };
  std::map<uint32_t, size_t> items;
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint32_t item = client.Subscribe(expected[i].first, protocol::VALUE);
    ASSERT_NE(item, 0u) << expected[i].first.ToString();
    items[item] = i;
  }
  std::vector<bool> seen(expected.size());
  client.WaitChanges(
      [&](uint32_t id, const protocol::DataValue& value) {
        auto i = items.find(id);
        if (i != items.end() && expected[i->second].second(NumberOf(value)))
          seen[i->second] = true;
        return std::find(seen.begin(), seen.end(), false) == seen.end();
      },
      std::chrono::seconds(60));
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(seen[i]) << expected[i].first.ToString() << "\n" << Console();

  EXPECT_EQ(StopServer(), 0) << Console();
}

}  // namespace
