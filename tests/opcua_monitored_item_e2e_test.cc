// Monitored items of the real executable's OPC UA endpoint: node-opcua
// subscribes to a configured simulation signal and to a node that does not
// exist, and deletes items, subscriptions and its session; and it walks the
// whole address space of a configured plant. The exchange goes
// through a relay in this process that records it for tshark's OPC UA
// dissector. The endpoint listens on every interface at a free port written
// into its URL (clients get the URL text back, so port 0 cannot be used);
// the relay listens on 127.0.0.1.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/pcap_writer.h"
#include "common/testing/peer_test.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/opcua/stack/testing/tee_capture.h"
#include "server/opcua/testing/free_port.h"
#include "server/testing/in_process_server.h"
#include "tests/child_process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Forwards every connection made to it on 127.0.0.1 to `target_port` and
// records both directions of each.
class RecordingRelay {
 public:
  explicit RecordingRelay(uint16_t target_port) : target_port_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address),
             sizeof(address)) == 0 &&
        listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                    &length) == 0)
      port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~RecordingRelay() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    close(listener_);
  }

  uint16_t port() const { return port_; }

  bool WritePcap(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    testing_support::PcapWriter writer(path,
                                       testing_support::PcapLinkType::kRawIp);
    uint16_t client_port = 50000;
    for (const auto& segments : conversations_)
      writer.WriteTcpConversation({0x7F000001, client_port++},
                                  {0x7F000001, target_port_}, segments);
    return writer.Close();
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd wait{listener_, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target_port_);
      if (connect(server, reinterpret_cast<sockaddr*>(&address),
                  sizeof(address)) != 0) {
        close(client);
        close(server);
        continue;
      }
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = conversations_.size();
        conversations_.emplace_back();
      }
      workers_.emplace_back([this, client, server, index] {
        Forward(client, server, index);
      });
    }
  }

  void Forward(int client, int server, size_t index) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      if (poll(fds, 2, 100) <= 0) continue;
      bool closed = false;
      for (int side = 0; side < 2; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[side].fd, buffer.data(), buffer.size());
        if (n <= 0) {
          closed = true;
          break;
        }
        const int to = side == 0 ? server : client;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t k = write(to, buffer.data() + sent,
                                  static_cast<size_t>(n - sent));
          if (k <= 0) break;
          sent += k;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        conversations_[index].push_back(
            {side == 0 ? testing_support::TcpDirection::kClientToServer
                       : testing_support::TcpDirection::kServerToClient,
             std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
      }
      if (closed) break;
    }
    close(client);
    close(server);
  }

  const uint16_t target_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::vector<testing_support::TcpSegment>> conversations_;
};

// The step line of `output` that starts with `"step":"<step>"`.
std::string Step(const std::string& output, const std::string& step) {
  const std::string key = "{\"step\":\"" + step + "\"";
  const size_t begin = output.find(key);
  if (begin == std::string::npos) return "";
  return output.substr(begin, output.find('\n', begin) - begin);
}

// The numbers of a JSON array field of `line`: "gaps":[200,201,...].
std::vector<long> Numbers(const std::string& line, const std::string& field) {
  std::vector<long> numbers;
  const size_t begin = line.find("\"" + field + "\":[");
  if (begin == std::string::npos) return numbers;
  std::istringstream in(
      line.substr(begin + field.size() + 4,
                  line.find(']', begin) - begin - field.size() - 4));
  for (std::string item; std::getline(in, item, ',');)
    numbers.push_back(std::stol(item));
  return numbers;
}

class OpcUaMonitoredItemE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/opcua_items_e2e_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The signal table with the column types the server gives it, so that
  // it keeps the values (a column of another type is dropped as a schema
  // change).
  static void CreateSignalTable(InProcessServer& rows) {
    rows.ExecuteConfigurationSql(
        "CREATE TABLE \"SimulationSignalType\"(ID INTEGER PRIMARY KEY, "
        "ParentNS INTEGER, ParentID INTEGER, DisplayName TEXT, \"Type\" "
        "INTEGER, \"Period\" INTEGER, \"Phase\" INTEGER, "
        "\"UpdateInterval\" INTEGER);");
  }

  // `count` triangle signals ticking every `update_ms`, configured as
  // nodes 1 to `count` of namespace 9 under the SimulationSignals folder.
  void WriteSignal(int count = 1, int update_ms = 200) {
    fs::create_directories(dir_ + "/config");
    InProcessServer rows;
    CreateSignalTable(rows);
    for (int i = 1; i <= count; ++i) {
      rows.WriteConfigurationRow(
          "SimulationSignalType", scada::NodeId(i, 9),
          scada::id::SimulationSignals, "triangle " + std::to_string(i),
          {{"Type", "1"},
           {"Period", "4000"},
           {"Phase", "0"},
           {"UpdateInterval", std::to_string(update_ms)}});
    }
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }

  // The signal recorded by a data item (node 1 of namespace 2) in the
  // "System" history database; with `limit_hi`, the item raises an event
  // each time the signal crosses it.
  void WriteRecordedSignal(const char* limit_hi = nullptr) {
    fs::create_directories(dir_ + "/config");
    InProcessServer rows;
    CreateSignalTable(rows);
    rows.WriteConfigurationRow("SimulationSignalType", scada::NodeId(1, 9),
                               scada::id::SimulationSignals, "signal",
                               {{"Type", "1"},
                                {"Period", "4000"},
                                {"UpdateInterval", "1000"}});
    rows.ExecuteConfigurationSql(
        "CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" TEXT, "
        "\"LimitLo\" TEXT, \"LimitHi\" TEXT, \"LimitLoLo\" TEXT, "
        "\"LimitHiHi\" TEXT, \"Severity\" INTEGER, "
        "\"ObjectHistoricalDbNS\" INTEGER, \"ObjectHistoricalDbID\" "
        "INTEGER);");
    // Limits that are not set hold the smallest normal float, as stored
    // configurations do.
    const char* unset = "'1.1754943508222875e-38'";
    rows.WriteConfigurationRow(
        "AnalogItemType", scada::NodeId(1, 2), scada::id::DataItems, "item",
        {{"Input1", "'SIM_ITEM.1'"},
         {"LimitLo", unset},
         {"LimitHi", limit_hi ? limit_hi : unset},
         {"LimitLoLo", unset},
         {"LimitHiHi", unset},
         {"Severity", "700"},
         {"ObjectHistoricalDbNS", "7"},
         {"ObjectHistoricalDbID", "233"}});
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }

  // What a plant's server holds: simulation signals (ns=9), analog items
  // on them (ns=2) recorded in the "System" history database, a MODBUS
  // link with a device (disabled: no peer) and users.
  void WritePlant() {
    fs::create_directories(dir_ + "/config");
    InProcessServer rows;
    CreateSignalTable(rows);
    for (int i = 1; i <= kPlantSignals; ++i) {
      rows.WriteConfigurationRow(
          "SimulationSignalType", scada::NodeId(i, 9),
          scada::id::SimulationSignals, "signal " + std::to_string(i),
          {{"Type", "1"}, {"Period", "4000"}, {"UpdateInterval", "1000"}});
      rows.WriteConfigurationRow(
          "AnalogItemType", scada::NodeId(i, 2), scada::id::DataItems,
          "item " + std::to_string(i),
          {{"Input1", "'SIM_ITEM." + std::to_string(i) + "'"},
           {"ObjectHistoricalDbNS", "7"},
           {"ObjectHistoricalDbID", "233"}});
    }
    rows.WriteConfigurationRow(
        "ModbusLinkType", scada::NodeId(1, 12), scada::id::Devices, "link",
        {{"Disabled", "1"},
         {"TransportString", "'TCP;Active;Host=127.0.0.1;Port=1'"}});
    rows.WriteConfigurationRow("ModbusDeviceType", scada::NodeId(1, 3),
                               scada::NodeId(1, 12), "meter",
                               {{"Disabled", "1"}, {"Address", "1"}});
    for (int i = 1; i <= 20; ++i) {
      rows.WriteConfigurationRow("UserType", scada::NodeId(i, 5),
                                 scada::id::Users,
                                 "operator " + std::to_string(i));
    }
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }
  static constexpr int kPlantSignals = 10;

  // tests/opcua/monitored_items.mjs with `arguments` after the URL of
  // the server; its output.
  std::string RunClient(const std::vector<std::string>& arguments) {
    const fs::path tests = fs::path(SCADA_SOURCE_DIR) / "tests";
    std::vector<std::string> argv = {
        "node", (tests / "opcua/monitored_items.mjs").string(),
        "opc.tcp://127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess client(argv, dir_ + "/client.txt", dir_,
                        ChildOptions{.cwd = tests.string()});
    EXPECT_EQ(client.Wait(milliseconds(90000)), 0)
        << ReadFile(dir_ + "/client.txt");
    return ReadFile(dir_ + "/client.txt");
  }

  bool StartServer() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = opcua_testing::FreeWildcardPort();
      const std::string parameters = dir_ + "/server.json";
      std::ofstream(parameters)
          << R"({"configuration": {"dir": ")" << dir_
          << R"(/config", "driver": "SQLite"}, "history": {"dir": ")" << dir_
          << R"(/history"}, "log": {"dir": ")" << dir_
          << R"(/logs"}, "sessions": {"host": "127.0.0.1", "port": )"
          << opcua_testing::FreeWildcardPort()
          << R"(, "websocket_port": 0}, "opcua": {"enabled": true, "url": "opc.tcp://127.0.0.1:)"
          << port_ << R"("}})";
      server_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{SCADA_SERVER_PATH, "--param=" + parameters},
          dir_ + "/console.txt", dir_);
      const auto deadline = steady_clock::now() + milliseconds(30000);
      while (steady_clock::now() < deadline) {
        if (ReadFile(dir_ + "/console.txt").find("Running...") !=
            std::string::npos)
          return true;
        if (server_->Wait(milliseconds(20))) break;
      }
      server_.reset();
    }
    return false;
  }

  static bool HaveNodeClient() {
    return !testing_support::FindProgram("node").empty() &&
           fs::exists(fs::path(SCADA_SOURCE_DIR) /
                      "tests/node_modules/node-opcua-client");
  }

  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(OpcUaMonitoredItemE2eTest, NodeOpcUaMonitorsASimulationSignal) {
  SCADA_REQUIRE_PEER(HaveNodeClient(),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  WriteSignal();
  ASSERT_TRUE(StartServer()) << ReadFile(dir_ + "/console.txt");
  std::string output;
  {
    RecordingRelay relay(port_);
    ASSERT_NE(relay.port(), 0);
    const fs::path tests = fs::path(SCADA_SOURCE_DIR) / "tests";
    ChildProcess client(
        {"node", (tests / "opcua/monitored_items.mjs").string(),
         "opc.tcp://127.0.0.1:" + std::to_string(relay.port()), "ns=9;i=1",
         "ns=9;i=999999", dir_ + "/pki"},
        dir_ + "/client.txt", dir_, ChildOptions{.cwd = tests.string()});
    EXPECT_EQ(client.Wait(milliseconds(90000)), 0)
        << ReadFile(dir_ + "/client.txt");
    output = ReadFile(dir_ + "/client.txt");

    const std::string values = Step(output, "values");
    EXPECT_NE(values.find(R"("ok":true)"), std::string::npos) << output;
    // The first value follows the answer to CreateMonitoredItems.
    EXPECT_NE(values.find(R"("order":["created","value"])"),
              std::string::npos)
        << values;
    // Doubles (11), Good, with both time stamps.
    EXPECT_NE(values.find(R"("types":[11])"), std::string::npos) << values;
    EXPECT_NE(values.find(R"("statuses":[0])"), std::string::npos) << values;
    EXPECT_NE(values.find(R"("allStamped":true,"serverNotBeforeSource":true)"),
              std::string::npos)
        << values;
    // One value per tick of the signal, in order: the ticks are at least
    // 200 ms apart (later on a loaded machine). None merged or lost: every
    // tick that reads of the value saw came through the subscription.
    const std::vector<long> gaps = Numbers(values, "gaps");
    ASSERT_GE(gaps.size(), 5u) << values;
    for (long gap : gaps) EXPECT_GE(gap, 150) << values;
    EXPECT_NE(values.find(R"("missed":[])"), std::string::npos) << values;
    std::cout << values << std::endl;

    // A missing node: the item's result is BadNodeIdUnknown, as a Read of
    // the node answers, and no item is made (no id).
    const std::string missing = Step(output, "missing");
    EXPECT_NE(missing.find(R"("ok":true)"), std::string::npos) << missing;
    const std::vector<long> statuses = Numbers(missing, "statuses");
    ASSERT_EQ(statuses.size(), 2u) << missing;
    for (long status : statuses)
      EXPECT_EQ(static_cast<unsigned long>(status), 0x80340000ul) << missing;
    EXPECT_NE(missing.find(R"("id":0)"), std::string::npos) << missing;

    for (const char* step :
         {"delete_item", "delete_subscription", "close_session"}) {
      const std::string line = Step(output, step);
      EXPECT_NE(line.find(R"("stray":0)"), std::string::npos)
          << step << "\n"
          << output;
    }
    EXPECT_NE(Step(output, "disconnect"), "") << output;

    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
    const std::string pcap = dir_ + "/items.pcap";
    EXPECT_TRUE(relay.WritePcap(pcap));
    if (!testing_support::FindProgram("tshark").empty())
      opcua_testing::ExpectCleanDissection(pcap, port_);
  }
  SCADA_REQUIRE_PROGRAM("tshark");
}

// The running Count of a recorded data item over 4 s intervals: the first
// emission counts the values the history holds for the interval so far,
// each live value adds one, and a new interval starts again at one.
TEST_F(OpcUaMonitoredItemE2eTest, NodeOpcUaFollowsAnAggregateOverHistory) {
  SCADA_REQUIRE_PEER(HaveNodeClient(),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  WriteRecordedSignal();
  ASSERT_TRUE(StartServer()) << ReadFile(dir_ + "/console.txt");
  const std::string output =
      RunClient({"ns=2;i=1", "aggregate", dir_ + "/pki"});
  const std::string line = Step(output, "aggregate");
  EXPECT_NE(line.find(R"("ok":true,"order":["created","value"])"),
            std::string::npos)
      << output;
  for (long status : Numbers(line, "statuses"))
    EXPECT_LT(static_cast<unsigned long>(status), 0x80000000ul) << line;
  const std::vector<long> counts = Numbers(line, "counts");
  ASSERT_GE(counts.size(), 8u) << line;
  // Made 2.5 s into an interval the server ran through at one value a
  // second: the history holds at least two of its values, where live
  // values alone would start at one.
  EXPECT_GE(counts[0], 2) << line;
  int restarts = 0;
  for (size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] == 1) {
      ++restarts;
      continue;
    }
    EXPECT_EQ(counts[i], counts[i - 1] + 1) << line;
  }
  EXPECT_GE(restarts, 1) << line;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// 100 signals changing every 100 ms, far below any cap, sampled and
// published at 100 ms with a queue of one: every change arrives (no gap of
// two periods between two values of an item) and no value says one was
// dropped, however the sampling and publishing ticks fall.
TEST_F(OpcUaMonitoredItemE2eTest, NodeOpcUaGetsEveryChangeOfFastSignals) {
  SCADA_REQUIRE_PEER(HaveNodeClient(),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  WriteSignal(100, 100);
  ASSERT_TRUE(StartServer()) << ReadFile(dir_ + "/console.txt");
  const std::string output = RunClient({"100", "every", dir_ + "/pki"});
  const std::string line = Step(output, "every");
  std::cout << line << std::endl;
  EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << output;
  EXPECT_NE(line.find(R"("long":0,"overflows":0)"), std::string::npos)
      << output;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// 20 signals changing every 50 ms, sampled at 100 ms with a queue of 10
// and published every second: each publish holds the item's ten samples,
// so the values come a sampling interval apart, with no hole and no
// Overflow bit (before: the ten changes of the first half second, then a
// hole of half a second flagged Overflow).
TEST_F(OpcUaMonitoredItemE2eTest, NodeOpcUaQueuedItemsGetOneSampleAnInterval) {
  SCADA_REQUIRE_PEER(HaveNodeClient(),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  WriteSignal(20, 50);
  ASSERT_TRUE(StartServer()) << ReadFile(dir_ + "/console.txt");
  const std::string output = RunClient({"20", "queued", dir_ + "/pki"});
  const std::string line = Step(output, "queued");
  std::cout << line << std::endl;
  EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << output;
  EXPECT_NE(line.find(R"("holes":0,"overflows":0)"), std::string::npos)
      << output;
  // About 10 values a second for each item over 5 s (before: 20 a second
  // for half of each second, as many in all; the holes tell them apart).
  const size_t at = line.find(R"("values":)");
  ASSERT_NE(at, std::string::npos) << output;
  const int values = std::atoi(line.c_str() + at + 9);
  EXPECT_GE(values, 20 * 40) << output;
  EXPECT_LE(values, 20 * 60) << output;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// node-opcua's data-change filters: a percent deadband is refused with
// BadMonitoredItemFilterUnsupported, an absolute one delivers values, and
// ModifyMonitoredItems revises its item.
TEST_F(OpcUaMonitoredItemE2eTest, NodeOpcUaSetsAndModifiesDataChangeFilters) {
  SCADA_REQUIRE_PEER(HaveNodeClient(),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  WriteSignal();
  ASSERT_TRUE(StartServer()) << ReadFile(dir_ + "/console.txt");
  const std::string output = RunClient({"ns=9;i=1", "filters", dir_ + "/pki"});
  const std::string line = Step(output, "filters");
  std::cout << line << std::endl;
  EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << output;
  EXPECT_NE(line.find("BadMonitoredItemFilterUnsupported"), std::string::npos)
      << output;
  EXPECT_NE(line.find(R"("percentValues":0)"), std::string::npos) << output;
  EXPECT_NE(line.find(R"("modified":{"status":0,"interval":250,"queue":3})"),
            std::string::npos)
      << output;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// A subscription whose item changes every 200 ms publishes data at each
// 500 ms tick: no keep-alive goes while the values come, and no Publish
// fails.
TEST_F(OpcUaMonitoredItemE2eTest, NodeOpcUaGetsNoKeepAliveWhileDataFlows) {
  SCADA_REQUIRE_PEER(HaveNodeClient(),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  WriteSignal();
  ASSERT_TRUE(StartServer()) << ReadFile(dir_ + "/console.txt");
  const std::string output = RunClient({"ns=9;i=1", "busy", dir_ + "/pki"});
  const std::string line = Step(output, "busy");
  std::cout << line << std::endl;
  EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << output;
  EXPECT_NE(line.find(R"("keepAlives":0,"publishErrors":[])"),
            std::string::npos)
      << output;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// The server's events (the root folder's EventNotifier): each limit
// crossing of the data item reaches node-opcua as one event without
// fields, after the answer that made the item.
TEST_F(OpcUaMonitoredItemE2eTest, NodeOpcUaReceivesTheServersEvents) {
  SCADA_REQUIRE_PEER(HaveNodeClient(),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  WriteRecordedSignal("'0.5'");
  ASSERT_TRUE(StartServer()) << ReadFile(dir_ + "/console.txt");
  const std::string output = RunClient({"i=84", "events", dir_ + "/pki"});
  const std::string line = Step(output, "events");
  EXPECT_NE(line.find(R"("ok":true,"order":["created","event"])"),
            std::string::npos)
      << output;
  const std::vector<long> fields = Numbers(line, "fieldCounts");
  ASSERT_GE(fields.size(), 2u) << line;
  for (long count : fields) EXPECT_EQ(count, 0) << line;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// Values that are not good reach a standard client as not Good: a data item
// on a MODBUS device that never answers (its link's peer port is closed)
// and one whose input names nothing (MISCONFIGURED), beside a good one.
TEST_F(OpcUaMonitoredItemE2eTest, NodeOpcUaReadsTheQualityOfValues) {
  SCADA_REQUIRE_PEER(HaveNodeClient(),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  fs::create_directories(dir_ + "/config");
  {
    InProcessServer rows;
    rows.WriteConfigurationRow(
        "ModbusLinkType", scada::NodeId(1, 12), scada::id::Devices, "link",
        {{"Disabled", "0"},
         {"TransportString",
          "'TCP;Active;Host=127.0.0.1;Port=" +
              std::to_string(opcua_testing::FreeWildcardPort()) + "'"}});
    rows.WriteConfigurationRow("ModbusDeviceType", scada::NodeId(1, 3),
                               scada::NodeId(1, 12), "meter",
                               {{"Disabled", "0"}, {"Address", "1"}});
    const std::pair<int, const char*> kItems[] = {
        {1, "'{MODBUS_DEVICES.1!HOLDREG:1}'"}, {2, "'TIT.999'"}, {3, "'5'"}};
    for (const auto& [id, input] : kItems) {
      rows.WriteConfigurationRow(
          "AnalogItemType", scada::NodeId(id, 2), scada::id::DataItems,
          "item " + std::to_string(id), {{"Input1", input}});
    }
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }
  ASSERT_TRUE(StartServer()) << ReadFile(dir_ + "/console.txt");
  const std::string output =
      RunClient({"ns=2;i=1,ns=2;i=2,ns=2;i=3", "quality", dir_ + "/pki"});
  const std::string line = Step(output, "quality");
  std::cout << line << std::endl;
  EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << output;
  const std::vector<long> reads = Numbers(line, "reads");
  ASSERT_EQ(reads.size(), 3u) << output;
  // Offline, or not read yet: either way Bad.
  EXPECT_GE(static_cast<unsigned long>(reads[0]), 0x80000000ul) << line;
  EXPECT_EQ(reads[1], 0x80890000l) << line;  // BadConfigurationError
  EXPECT_EQ(reads[2], 0) << line;
  const std::vector<long> firsts = Numbers(line, "firsts");
  ASSERT_EQ(firsts.size(), 3u) << output;
  EXPECT_GE(static_cast<unsigned long>(firsts[0]), 0x80000000ul) << line;
  EXPECT_EQ(firsts[2], 0) << line;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// A standard client on the plant: the browse filters on the Objects folder,
// then the whole walk: every node reached from the Root folder along
// hierarchical references reads every attribute its class must have as
// Good, the walk ends below its bound, and the configured signals, items,
// device and users, and the Server object, are below the Objects folder.
TEST_F(OpcUaMonitoredItemE2eTest, NodeOpcUaWalksTheWholeAddressSpace) {
  SCADA_REQUIRE_PEER(HaveNodeClient(),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  WritePlant();
  ASSERT_TRUE(StartServer()) << ReadFile(dir_ + "/console.txt");
  const fs::path tests = fs::path(SCADA_SOURCE_DIR) / "tests";
  std::vector<std::string> argv = {
      "node", (tests / "opcua/walk.mjs").string(),
      "opc.tcp://127.0.0.1:" + std::to_string(port_), dir_ + "/pki",
      "ns=12;i=1", "ns=3;i=1", "ns=5;i=20",
      // The Server object and its variables.
      "ns=0;i=2253", "ns=0;i=2255", "ns=0;i=2258", "ns=0;i=2267"};
  for (int i = 1; i <= kPlantSignals; ++i) {
    argv.push_back("ns=9;i=" + std::to_string(i));
    argv.push_back("ns=2;i=" + std::to_string(i));
  }
  ChildProcess client(argv, dir_ + "/client.txt", dir_,
                      ChildOptions{.cwd = tests.string()});
  EXPECT_EQ(client.Wait(milliseconds(110000)), 0)
      << ReadFile(dir_ + "/client.txt");
  const std::string output = ReadFile(dir_ + "/client.txt");
  // The Objects folder's filters (see walk.mjs): every reference for a null
  // type, its Organizes references and its type definition, whatever
  // include subtypes says; exactly the type asked without subtypes; no
  // variable below it; a reference type that is none; an unknown node.
  const std::string filters = Step(output, "filters");
  const std::vector<long> counts = Numbers(filters, "counts");
  ASSERT_EQ(counts.size(), 9u) << output;
  EXPECT_GT(counts[2], 0) << filters;
  EXPECT_EQ(counts[0], counts[2] + 1) << filters;
  EXPECT_EQ(counts[1], counts[0]) << filters;
  EXPECT_EQ(counts[3], counts[2]) << filters;
  EXPECT_EQ(counts[4], 0) << filters;
  EXPECT_EQ(counts[5], 0) << filters;
  EXPECT_EQ(counts[6], 0x804C0000l) << filters;
  EXPECT_EQ(counts[7], 0x804C0000l) << filters;
  EXPECT_EQ(counts[8], 0x80340000l) << filters;
  for (const char* step : {"walk", "read", "expected"}) {
    EXPECT_NE(Step(output, step).find(R"("ok":true)"), std::string::npos)
        << step << "\n"
        << output;
  }
  // Every class of the model was met: objects, variables, the four types.
  const std::string read = Step(output, "read");
  for (const char* node_class : {"\"1\":", "\"2\":", "\"8\":", "\"16\":",
                                 "\"32\":", "\"64\":"})
    EXPECT_NE(read.find(node_class), std::string::npos) << read;
  // The server, the link and the device are event sources; the recorded
  // items are historized.
  auto array = [&](const std::string& field) {
    const size_t begin = read.find("\"" + field + "\":[");
    return begin == std::string::npos
               ? std::string()
               : read.substr(begin, read.find(']', begin) - begin);
  };
  const std::string sources = array("eventSources");
  for (const char* node : {"\"ns=0;i=84\"", "\"ns=12;i=1\"", "\"ns=3;i=1\""})
    EXPECT_NE(sources.find(node), std::string::npos) << node << "\n" << read;
  const std::string historized = array("historized");
  for (int i = 1; i <= kPlantSignals; ++i) {
    EXPECT_NE(historized.find("\"ns=2;i=" + std::to_string(i) + "\""),
              std::string::npos)
        << read;
  }
  std::cout << Step(output, "walk") << "\n" << read << std::endl;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

}  // namespace
