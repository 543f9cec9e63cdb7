// The real server executable polls a libmodbus TCP slave (modbus_peer)
// through a configured MODBUS link and device, and data items whose
// channels name MODBUS addresses: the slave's values reach the items, an
// operator's subscriptions and the items' history, and an operator's write
// through an item's output lands in the slave's mapping. Polls of a TCP link
// are spaced, and an unchanged coil reaches an operator and an OPC UA client
// (node-opcua) rarely.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/free_port.h"
#include "common/testing/peer_test.h"
#include "core/data_value.h"
#include "core/node_id.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/testing/in_process_server.h"
#include "tests/child_process.h"
#include "tests/operator_client.h"
#include "tests/server_process_fixture.h"

namespace {

namespace fs = std::filesystem;

#ifdef MODBUS_PEER_PATH
constexpr char kPeerPath[] = MODBUS_PEER_PATH;
#else
constexpr char kPeerPath[] = "";
#endif

const scada::NodeId kLink(1, 12);
const scada::NodeId kDevice(1, 3);  // MODBUS_DEVICES.1
// Analog items (TIT.n) and one discrete item (TS.1).
const scada::NodeId kFloat(1, 2);
const scada::NodeId kSwapped(2, 2);
const scada::NodeId kInput(3, 2);
const scada::NodeId kSetPoint(4, 2);
const scada::NodeId kBitPart(5, 2);
const scada::NodeId kCoil(1, 1);

class ModbusProcessTest : public ServerProcessTest {};

// The enabled TCP link to the peer at `peer_port` with no delay between
// requests, and its enabled slave 17.
void WriteLinkAndSlave(InProcessServer& rows, int peer_port) {
  rows.WriteConfigurationRow(
      "ModbusLinkType", kLink, scada::id::Devices, "link",
      {{"Disabled", "0"},
       {"TransportString",
        "'TCP;Active;Host=127.0.0.1;Port=" + std::to_string(peer_port) + "'"},
       {"Protocol", "2"},
       {"RequestDelay", "0"}});
  rows.WriteConfigurationRow("ModbusDeviceType", kDevice, kLink, "slave",
                             {{"Disabled", "0"},
                              {"Address", "17"},
                              {"RepeatCount", "3"},
                              {"ResponseTimeout", "1000"}});
}

TEST_F(ModbusProcessTest, PolledValuesReachItemsClientsAndHistory) {
  SCADA_REQUIRE_PEER(kPeerPath[0] != '\0', "modbus_peer (libmodbus-dev)");
  // 12.5f is 0x41480000: low word first at 0-1, swapped at 2-3.
  ChildProcess peer({kPeerPath, "tcp", "17", "h0=0", "h1=0x4148", "h2=0x4148",
                     "h3=0", "i5=1234", "h7=0x00A5", "c3=1"},
                    dir_ + "/peer.txt", dir_);
  const int peer_port = WaitForPeerPort(dir_ + "/peer.txt");
  ASSERT_NE(peer_port, 0) << ReadText(dir_ + "/peer.txt");

  fs::create_directories(dir_ + "/config");
  {
    InProcessServer rows;
    rows.ExecuteConfigurationSql(
        "CREATE TABLE \"ModbusLinkType\"(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Disabled\" INTEGER, "
        "\"TransportString\" TEXT, \"Protocol\" INTEGER, \"RequestDelay\" "
        "INTEGER);"
        "CREATE TABLE \"ModbusDeviceType\"(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Disabled\" INTEGER, "
        "\"Address\" INTEGER, \"RepeatCount\" INTEGER, \"ResponseTimeout\" "
        "INTEGER);"
        "CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" TEXT, "
        "\"Output\" TEXT, \"ObjectHistoricalDbNS\" INTEGER, "
        "\"ObjectHistoricalDbID\" INTEGER);"
        "CREATE TABLE \"DiscreteItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" TEXT);");
    WriteLinkAndSlave(rows, peer_port);
    auto analog = [&](const scada::NodeId& id, const std::string& channel,
                      const std::string& output) {
      rows.WriteConfigurationRow(
          "AnalogItemType", id, scada::id::DataItems,
          "item " + std::to_string(id.GetNumericId()),
          {{"Input1", "'{MODBUS_DEVICES.1!" + channel + "}'"},
           {"Output",
            output.empty() ? "''" : "'MODBUS_DEVICES.1!" + output + "'"},
           // The "System" database.
           {"ObjectHistoricalDbNS", "7"},
           {"ObjectHistoricalDbID", "233"}});
    };
    analog(kFloat, "HOLDREG:FLOAT:1", "");
    analog(kSwapped, "HOLDREG:FLOAT:3;SwapWords", "");
    analog(kInput, "INPUTREG:6", "");
    analog(kSetPoint, "HOLDREG:11", "HOLDREG:11");
    analog(kBitPart, "HOLDREG:UINT16:8:2+3", "");
    rows.WriteConfigurationRow("DiscreteItemType", kCoil, scada::id::DataItems,
                               "coil",
                               {{"Input1", "'{MODBUS_DEVICES.1!COIL:4}'"}});
    rows.WriteConfigurationRow("UserType", scada::NodeId(1, 5),
                               scada::id::Users, "root",
                               {{"AccessRights", "3"}});
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }
  StartServer();
  OperatorClient client;
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();

  struct Case {
    scada::NodeId item;
    double value;
  } cases[] = {
      {kFloat, 12.5},
      {kSwapped, 12.5},
      {kInput, 1234},
      // Bits 2-5 (counted from 1) of 0x00A5, 1010 0101: 0x2.
      {kBitPart, 2},
      {kCoil, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.ToString());
    const uint32_t item = client.Subscribe(c.item, protocol::VALUE);
    ASSERT_NE(item, 0u);
    EXPECT_TRUE(client.WaitValue(item, [&](const protocol::DataValue& v) {
      return NumberOf(v) == c.value;
    })) << Console();
  }

  // An operator's write goes through the item's output to the slave, and
  // the next poll brings it back as the item's value.
  const uint32_t set_point = client.Subscribe(kSetPoint, protocol::VALUE);
  protocol::Request write;
  auto& w = *write.mutable_write();
  ToProtocol(kSetPoint, *w.mutable_node_id());
  ToProtocol(scada::Variant(321.0), *w.mutable_value());
  w.set_attribute_id(protocol::VALUE);
  EXPECT_EQ(client.Exchange(write).status().code(), 0u);
  EXPECT_TRUE(client.WaitValue(set_point, [](const protocol::DataValue& v) {
    return NumberOf(v) == 321;
  }));

  // The polled values are in the items' history.
  const auto history = client.HistoryReadRaw(kFloat);
  ASSERT_FALSE(history.empty());
  for (const auto& value : history) EXPECT_EQ(NumberOf(value), 12.5);

  EXPECT_EQ(StopServer(), 0) << Console();
  const std::string logs = ReadLogs();
  EXPECT_EQ(logs.find("Device failed to update"), std::string::npos) << logs;
}

// The configuration file of `dir` with one enabled TCP link `name` to the
// peer at `peer_port` in `protocol`, and with `slave`, its enabled slave 17.
void WriteTcpLinkConfiguration(const std::string& dir, const std::string& name,
                               int peer_port, const char* protocol,
                               bool slave) {
  fs::create_directories(dir + "/config");
  InProcessServer rows;
  rows.WriteConfigurationRow(
      "ModbusLinkType", kLink, scada::id::Devices, name,
      {{"Disabled", "0"},
       {"TransportString",
        "'TCP;Active;Host=127.0.0.1;Port=" + std::to_string(peer_port) + "'"},
       {"Protocol", protocol}});
  if (slave) {
    rows.WriteConfigurationRow("ModbusDeviceType", kDevice, kLink, "slave",
                               {{"Disabled", "0"}, {"Address", "17"}});
  }
  fs::copy_file(rows.configuration_file(),
                dir + "/config/configuration.sqlite3");
}

// A link whose peer refuses connections: the server's log (console and
// file) says so once, folded while it keeps failing, and says when the
// link connects again, with the failures folded meanwhile.
TEST_F(ModbusProcessTest, LinkFailuresReachTheServerLogFolded) {
  const int peer_port = testing_support::FreeLoopbackPort();
  ASSERT_NE(peer_port, 0);
  WriteTcpLinkConfiguration(dir_, "pump station", peer_port, "2", false);
  const auto start = std::chrono::steady_clock::now();
  StartServer();
  OperatorClient client;
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();
  ASSERT_NE(client.Subscribe(kLink, protocol::EVENT_NOTIFIER), 0u);
  // Three refused attempts at least.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client.WaitEvent("Transport closed")) << Console();

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor peer(
      io, {boost::asio::ip::make_address("127.0.0.1"),
           static_cast<unsigned short>(peer_port)});
  ASSERT_TRUE(client.WaitEvent("Transport connected")) << Console();
  ASSERT_TRUE(WaitForConsole("[Info] Device: Connection restored"))
      << Console();
  // Up to its return, however slowly a loaded machine got there.
  const auto failing_for = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(StopServer(), 0) << Console();

  // One line a minute at most while it failed.
  const size_t allowed =
      1 + std::chrono::duration_cast<std::chrono::minutes>(failing_for).count();
  for (const std::string& text : {Console(), ReadLogs()}) {
    size_t failed = 0;
    size_t restored = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Device = pump station") == std::string::npos) continue;
      if (line.find("[Warning] Device: Connection failed") !=
          std::string::npos) {
        ++failed;
        EXPECT_NE(line.find("ErrorString = Transport closed"),
                  std::string::npos)
            << line;
        // What was tried, so that a mistyped host or port shows.
        EXPECT_NE(
            line.find("Address = TCP 127.0.0.1:" + std::to_string(peer_port)),
            std::string::npos)
            << line;
      }
      if (line.find("[Info] Device: Connection restored") !=
          std::string::npos) {
        // The refusals after the first line, which that line did not show.
        if (++restored == 1)
          EXPECT_NE(line.find("Count = "), std::string::npos) << line;
      }
    }
    EXPECT_GE(failed, 1u) << text;
    EXPECT_LE(failed, allowed) << text;
    // A loaded machine may see the peer, which never answers a poll, time
    // out and be connected again before the server stops.
    EXPECT_GE(restored, 1u) << text;
  }
}

// A TCP link left at Protocol 0 frames its requests for RTU and fails every
// answer of a TCP peer on its CRC, reconnecting each second: after its
// first loss and restoration the identical losses fold, and the line names
// the framing.
TEST_F(ModbusProcessTest, TcpLinkFramingRtuFoldsItsRepeatedLosses) {
  const int peer_port = testing_support::FreeLoopbackPort();
  ASSERT_NE(peer_port, 0);
  WriteTcpLinkConfiguration(dir_, "link", peer_port, "0", true);
  // Sends each connection a frame whose CRC is wrong, as a TCP slave's
  // answer read as RTU is.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor peer(
      io, {boost::asio::ip::make_address("127.0.0.1"),
           static_cast<unsigned short>(peer_port)});
  int accepted = 0;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets;
  std::function<void()> accept = [&] {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    peer.async_accept(*socket, [&, socket](boost::system::error_code error) {
      if (error) return;
      ++accepted;
      sockets.push_back(socket);
      static const uint8_t kReply[] = {0x11, 0x03, 0x02, 0x00,
                                       0x07, 0x00, 0x00};
      boost::asio::write(*socket, boost::asio::buffer(kReply), error);
      accept();
    });
  };
  accept();
  StartServer();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (accepted < 5 && std::chrono::steady_clock::now() < deadline)
    io.run_for(std::chrono::milliseconds(50));
  EXPECT_GE(accepted, 5);
  EXPECT_EQ(StopServer(), 0) << Console();

  size_t lost = 0;
  size_t restored = 0;
  std::istringstream lines(Console());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Device = link") == std::string::npos) continue;
    if (line.find("[Warning] Device: Connection lost") != std::string::npos) {
      ++lost;
      EXPECT_NE(line.find("ErrorString = "), std::string::npos) << line;
      EXPECT_NE(line.find("Bad CRC"), std::string::npos) << line;
      EXPECT_NE(line.find("Framing = MODBUS RTU"), std::string::npos) << line;
    }
    if (line.find("[Info] Device: Connection restored") != std::string::npos)
      ++restored;
  }
  // Within the minute: the first loss and the restoration after it only.
  EXPECT_EQ(lost, 1u) << Console();
  EXPECT_LE(restored, 1u) << Console();
}

// A TCP link left at Protocol 0 against a TCP slave that never answers
// its RTU frames: the connection holds, so only the device can say that
// nothing comes back, which it does in one Warning naming itself, the
// address and the framing.
TEST_F(ModbusProcessTest, DeviceThatNeverAnswersIsNamedWithItsFraming) {
  const int peer_port = testing_support::FreeLoopbackPort();
  ASSERT_NE(peer_port, 0);
  fs::create_directories(dir_ + "/config");
  {
    InProcessServer rows;
    rows.WriteConfigurationRow(
        "ModbusLinkType", kLink, scada::id::Devices, "link",
        {{"Disabled", "0"},
         {"TransportString",
          "'TCP;Active;Host=127.0.0.1;Port=" + std::to_string(peer_port) +
              "'"},
         {"Protocol", "0"}});
    rows.WriteConfigurationRow("ModbusDeviceType", kDevice, kLink, "slave",
                               {{"Disabled", "0"},
                                {"Address", "17"},
                                {"RepeatCount", "2"},
                                {"ResponseTimeout", "300"}});
    rows.WriteConfigurationRow("AnalogItemType", kFloat, scada::id::DataItems,
                               "pressure",
                               {{"Input1", "'MODBUS_DEVICES.1!HOLDREG:1'"}});
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }
  // Takes every connection and reads nothing back.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor peer(
      io, {boost::asio::ip::make_address("127.0.0.1"),
           static_cast<unsigned short>(peer_port)});
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets;
  std::function<void()> accept = [&] {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    peer.async_accept(*socket, [&, socket](boost::system::error_code error) {
      if (error) return;
      sockets.push_back(socket);
      accept();
    });
  };
  accept();
  StartServer();
  const std::string expected = "[Warning] Device: Connection failed";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Console().find(expected) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(StopServer(), 0) << Console();

  std::istringstream lines(Console());
  size_t found = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(expected) == std::string::npos) continue;
    ++found;
    for (const std::string& part :
         {std::string("Device = slave"), std::string("No answer to 2 requests"),
          "Address = TCP 127.0.0.1:" + std::to_string(peer_port),
          std::string("Framing = MODBUS RTU")}) {
      EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
    }
  }
  EXPECT_GE(found, 1u) << Console();
}

// Configuration of a TCP link with RequestDelay 0 polling unit 17 at
// `peer_port`: `registers` analog items on holding registers 10 apart (each
// a request of its own) and, with `coil`, a discrete item on coil 4.
void WriteSpacedPollRows(const std::string& dir, int peer_port, int registers,
                         bool coil) {
  fs::create_directories(dir + "/config");
  InProcessServer rows;
  WriteLinkAndSlave(rows, peer_port);
  for (int i = 0; i < registers; ++i) {
    rows.WriteConfigurationRow(
        "AnalogItemType", scada::NodeId(100 + i, 2), scada::id::DataItems,
        "register " + std::to_string(i),
        {{"Input1",
          "'{MODBUS_DEVICES.1!HOLDREG:" + std::to_string(1 + 10 * i) + "}'"}});
  }
  if (coil) {
    rows.WriteConfigurationRow("DiscreteItemType", kCoil, scada::id::DataItems,
                               "coil",
                               {{"Input1", "'{MODBUS_DEVICES.1!COIL:4}'"}});
  }
  fs::copy_file(rows.configuration_file(),
                dir + "/config/configuration.sqlite3");
}

// One "stats" line of modbus_peer: its time and the requests counted by
// "function:address".
struct PeerStats {
  long long ns = 0;
  std::map<std::string, long> counts;
};

// The last "stats" line of the peer's output; ns 0 when there is none.
PeerStats LastPeerStats(const std::string& output) {
  PeerStats stats;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("stats ", 0) != 0) continue;
    std::istringstream items(line.substr(6));
    PeerStats parsed;
    items >> parsed.ns;
    for (std::string item; items >> item;) {
      const size_t equals = item.find('=');
      if (equals != std::string::npos)
        parsed.counts[item.substr(0, equals)] =
            std::stol(item.substr(equals + 1));
    }
    stats = std::move(parsed);
  }
  return stats;
}

// With RequestDelay 0, 64 requests that cannot merge: each is sent again no
// sooner than 10 ms after it was last sent, whatever the slave's pace. The
// spacing bounds the count in a window from above (load only lowers it);
// the rates themselves are measured by the MODBUS benchmark.
TEST_F(ModbusProcessTest, EachRequestIsPolledAtMostEvery10ms) {
  SCADA_REQUIRE_PEER(kPeerPath[0] != '\0', "modbus_peer (libmodbus-dev)");
  constexpr int kRegisters = 64;
  ChildProcess peer({kPeerPath, "tcp", "17", "stats"}, dir_ + "/peer.txt",
                    dir_);
  const int peer_port = WaitForPeerPort(dir_ + "/peer.txt");
  ASSERT_NE(peer_port, 0) << ReadText(dir_ + "/peer.txt");
  WriteSpacedPollRows(dir_, peer_port, kRegisters, false);
  StartServer();

  // Every request is polled a few times.
  PeerStats first;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    first = LastPeerStats(ReadText(dir_ + "/peer.txt"));
    bool all = first.counts.size() == kRegisters;
    for (const auto& [request, count] : first.counts) all = all && count >= 3;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(first.counts.size(), static_cast<size_t>(kRegisters))
      << ReadText(dir_ + "/peer.txt") << Console();
  for (int i = 0; i < kRegisters; ++i)
    ASSERT_GE(first.counts["3:" + std::to_string(10 * i)], 3) << i;

  // Two seconds later at least.
  PeerStats last = first;
  while (last.ns - first.ns < 2'000'000'000LL &&
         std::chrono::steady_clock::now() <
             deadline + std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last = LastPeerStats(ReadText(dir_ + "/peer.txt"));
  }
  ASSERT_GE(last.ns - first.ns, 2'000'000'000LL);
  const double window_ms = (last.ns - first.ns) / 1e6;
  long total = 0;
  for (const auto& [request, count] : last.counts) {
    const long polled = count - first.counts[request];
    total += polled;
    // Requests answered in the window are 10 ms apart but for the first.
    EXPECT_LE(polled, window_ms / 10 + 2) << request;
  }
  std::cout << "64 requests: " << total * 1000 / window_ms
            << " per second in total over " << window_ms << " ms\n";
  EXPECT_EQ(StopServer(), 0) << Console();
}

// The number after `"field":` in a JSON line; -1 when there is none.
double JsonNumber(const std::string& line, const std::string& field) {
  const size_t begin = line.find("\"" + field + "\":");
  if (begin == std::string::npos) return -1;
  return std::strtod(line.c_str() + begin + field.size() + 3, nullptr);
}

// Republished at least once, and at most every 100 ms over `elapsed` (real
// time, which load only lengthens).
void ExpectRarelyRepublished(int notifications, double elapsed) {
  EXPECT_GE(notifications, 1);
  EXPECT_LE(notifications, elapsed * 10 + 2) << elapsed << " s";
}

// A coil that never changes reaches an operator's subscription once per
// 100 ms at most, with fresh times, as a constant register does; an OPC UA
// monitored item (sampling 0) gets its value once.
TEST_F(ModbusProcessTest, UnchangedCoilReachesAnOperatorRarely) {
  SCADA_REQUIRE_PEER(kPeerPath[0] != '\0', "modbus_peer (libmodbus-dev)");
  const fs::path tests = fs::path(SCADA_SOURCE_DIR) / "tests";
  SCADA_REQUIRE_PEER(!testing_support::FindProgram("node").empty() &&
                         fs::exists(tests / "node_modules/node-opcua-client"),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  ChildProcess peer({kPeerPath, "tcp", "17", "c3=1"}, dir_ + "/peer.txt", dir_);
  const int peer_port = WaitForPeerPort(dir_ + "/peer.txt");
  ASSERT_NE(peer_port, 0) << ReadText(dir_ + "/peer.txt");
  WriteSpacedPollRows(dir_, peer_port, 0, true);
  const int opcua_port = testing_support::FreeLoopbackPort();
  ASSERT_NE(opcua_port, 0);
  const std::string opcua_url =
      "opc.tcp://127.0.0.1:" + std::to_string(opcua_port);
  more_parameters_ =
      R"(, "opcua": {"enabled": true, "url": ")" + opcua_url + R"("})";
  StartServer();
  OperatorClient client;
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();

  const uint32_t coil = client.Subscribe(kCoil, protocol::VALUE);
  ASSERT_NE(coil, 0u);
  ASSERT_TRUE(client.WaitValue(coil, [](const protocol::DataValue& v) {
    return NumberOf(v) == 1;
  })) << Console();
  const auto start = std::chrono::steady_clock::now();
  int notifications = 0;
  client.WaitChanges(
      [&](uint32_t item, const protocol::DataValue& value) {
        if (item == coil) {
          ++notifications;
          EXPECT_EQ(NumberOf(value), 1);
        }
        return false;
      },
      std::chrono::seconds(3));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  ExpectRarelyRepublished(notifications, elapsed);
  std::cout << "unchanged coil: " << notifications << " notifications in "
            << elapsed << " s\n";

  // The same over OPC UA, to a monitored item with sampling interval 0.
  ChildProcess opcua_client(
      {"node", (tests / "opcua/monitored_items.mjs").string(), opcua_url,
       kCoil.ToString(), "steady", dir_ + "/pki"},
      dir_ + "/opcua_client.txt", dir_, ChildOptions{.cwd = tests.string()});
  EXPECT_EQ(opcua_client.Wait(std::chrono::seconds(90)), 0)
      << ReadText(dir_ + "/opcua_client.txt") << Console();
  const std::string output = ReadText(dir_ + "/opcua_client.txt");
  const size_t steady = output.find(R"({"step":"steady")");
  ASSERT_NE(steady, std::string::npos) << output;
  const std::string line =
      output.substr(steady, output.find('\n', steady) - steady);
  EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("values":["true"],"statuses":[0])"), std::string::npos)
      << line;
  // A monitored item reports a sample only when its value or status changed
  // (the default trigger): the coil's first value, then nothing.
  EXPECT_EQ(JsonNumber(line, "count"), 0) << line;
  std::cout << "unchanged coil over OPC UA: " << line << "\n";
  EXPECT_EQ(StopServer(), 0) << Console();
}

// Every id that docs/configuring.md says a subscription takes, in both
// protocols: the item's numeric id, its name "TIT.10" and its alias as
// string ids, and a device channel; an id that resolves to nothing is
// refused with BadNodeIdUnknown. And a new item on a channel that the
// device polls all along (for a data item) starts with the channel's
// value, not with OFFLINE until the next poll.
TEST_F(ModbusProcessTest, SubscriptionsTakeEveryDocumentedId) {
  SCADA_REQUIRE_PEER(kPeerPath[0] != '\0', "modbus_peer (libmodbus-dev)");
  const fs::path tests = fs::path(SCADA_SOURCE_DIR) / "tests";
  SCADA_REQUIRE_PEER(!testing_support::FindProgram("node").empty() &&
                         fs::exists(tests / "node_modules/node-opcua-client"),
                     "node and tests/node_modules/node-opcua-client (npm ci "
                     "in tests/)");
  ChildProcess peer({kPeerPath, "tcp", "17", "h0=1234", "h1=77", "h2=55"},
                    dir_ + "/peer.txt", dir_);
  const int peer_port = WaitForPeerPort(dir_ + "/peer.txt");
  ASSERT_NE(peer_port, 0) << ReadText(dir_ + "/peer.txt");
  fs::create_directories(dir_ + "/config");
  {
    InProcessServer rows;
    WriteLinkAndSlave(rows, peer_port);
    // TIT.10 (alias Level1), TIT.11 and TIT.12 on holding registers 1-3.
    const std::pair<int, const char*> kItems[] = {
        {10, "Level1"}, {11, ""}, {12, ""}};
    for (const auto& [id, alias] : kItems) {
      rows.WriteConfigurationRow(
          "AnalogItemType", scada::NodeId(id, 2), scada::id::DataItems,
          "item " + std::to_string(id),
          {{"Input1",
            "'{MODBUS_DEVICES.1!HOLDREG:" + std::to_string(id - 9) + "}'"},
           {"Alias", std::string("'") + alias + "'"}});
    }
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3");
  }
  const int opcua_port = testing_support::FreeLoopbackPort();
  ASSERT_NE(opcua_port, 0);
  const std::string opcua_url =
      "opc.tcp://127.0.0.1:" + std::to_string(opcua_port);
  more_parameters_ =
      R"(, "opcua": {"enabled": true, "url": ")" + opcua_url + R"("})";
  StartServer();
  OperatorClient client;
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();

  // The operator protocol: each form gives the item's value.
  const scada::NodeId kForms[] = {
      scada::NodeId(10, 2), scada::NodeId("TIT.10", 0),
      scada::NodeId("Level1", 0),
      scada::NodeId("MODBUS_DEVICES.1!HOLDREG:1", 0)};
  for (const scada::NodeId& node : kForms) {
    SCOPED_TRACE(node.ToString());
    const uint32_t item = client.Subscribe(node, protocol::VALUE);
    ASSERT_NE(item, 0u);
    EXPECT_TRUE(client.WaitValue(item, [](const protocol::DataValue& v) {
      return NumberOf(v) == 1234;
    })) << Console();
  }
  // Register 3 has been polled for TIT.12 since the start: a new item on
  // its channel starts with the value.
  const uint32_t channel = client.Subscribe(
      scada::NodeId("MODBUS_DEVICES.1!HOLDREG:3", 0), protocol::VALUE);
  ASSERT_NE(channel, 0u);
  std::optional<protocol::DataValue> first;
  client.WaitChanges([&](uint32_t id, const protocol::DataValue& value) {
    if (id == channel) first = value;
    return first.has_value();
  });
  ASSERT_TRUE(first.has_value()) << Console();
  EXPECT_EQ(first->qualifier() & scada::qualifier::OFFLINE, 0u);
  EXPECT_EQ(NumberOf(*first), 55);

  // OPC UA, with node-opcua: the same forms, register 2 (polled for TIT.11
  // all along) as a channel of its own, and two ids of nothing.
  ChildProcess opcua_client(
      {"node", (tests / "opcua/monitored_items.mjs").string(), opcua_url,
       "ns=2;i=10,ns=0;s=TIT.10,ns=0;s=Level1,"
       "ns=0;s=MODBUS_DEVICES.1!HOLDREG:1,ns=0;s=MODBUS_DEVICES.1!HOLDREG:2,"
       "ns=0;s=TIT.999,ns=0;s=Level9",
       "ids", dir_ + "/pki"},
      dir_ + "/opcua_client.txt", dir_, ChildOptions{.cwd = tests.string()});
  EXPECT_EQ(opcua_client.Wait(std::chrono::seconds(90)), 0)
      << ReadText(dir_ + "/opcua_client.txt") << Console();
  const std::string output = ReadText(dir_ + "/opcua_client.txt");
  const size_t begin = output.find(R"({"step":"ids")");
  ASSERT_NE(begin, std::string::npos) << output;
  const std::string line =
      output.substr(begin, output.find('\n', begin) - begin);
  std::cout << line << "\n";
  // Made, each with a Good first value: the register's (and not
  // BadNoCommunication for the channel that another item polls).
  EXPECT_NE(line.find(R"("errors":[null,null,null,null,null,)"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("firsts":[0,0,0,0,0,-1,-1])"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("values":[1234,1234,1234,1234,77,null,null])"),
            std::string::npos)
      << line;
  // The ids of nothing are refused as a Read of them is.
  const size_t errors = line.find(R"("errors":[)");
  const std::string refused =
      line.substr(errors, line.find(']', errors) - errors);
  size_t unknown = 0;
  for (size_t at = refused.find("BadNodeIdUnknown"); at != std::string::npos;
       at = refused.find("BadNodeIdUnknown", at + 1))
    ++unknown;
  EXPECT_EQ(unknown, 2u) << line;
  EXPECT_EQ(StopServer(), 0) << Console();
}

}  // namespace
