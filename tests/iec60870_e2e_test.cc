// IEC 60870-5-104 links of the real server executable against peers in this
// process built from our own engines: a controlled station the server polls,
// a station that connects to a listening link, and a controlling master that
// the server feeds through transmission items. The chain runs station →
// device → data item → transmission item → master, and a master's command
// runs the other way down to the station.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/free_port.h"
#include "common/testing/pcap_writer.h"
#include "common/testing/peer_test.h"
#include "common/testing/tshark.h"
#include "core/data_value.h"
#include "core/node_id.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/testing/in_process_server.h"
#include "tests/iec104_peer.h"
#include "tests/operator_client.h"
#include "tests/server_process_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace iec60870;
using Columns = std::vector<std::pair<std::string, std::string>>;

std::string Dump(const Peer104& peer) {
  std::ostringstream out;
  for (const auto& asdu : peer.received)
    out << asdu.type << "/" << asdu.cause << " ca " << asdu.common_address
        << " ioa " << asdu.object.address << " v " << asdu.object.float_value
        << "\n";
  return out.str();
}

// Every column the server's schema has, with the 1 s time-outs that keep
// the tests fast.
Columns LinkColumns(const std::string& transport, int mode, bool collect) {
  return {{"Disabled", "0"},
          {"TransportString", "'" + transport + "'"},
          {"Protocol", "0"},
          {"Mode", std::to_string(mode)},
          {"SendQueueSize", "12"},
          {"ReceiveQueueSize", "8"},
          {"ConnectTimeout", "1"},
          {"ConfirmationTimeout", "2"},
          {"TerminationTimeout", "5"},
          {"DeviceAddressSize", "2"},
          {"CotSize", "2"},
          {"InfoAddressSize", "3"},
          {"CollectData", collect ? "1" : "0"},
          {"SendRetries", "0"},
          {"CrcProtection", "0"},
          {"SendTimeout", "5"},
          {"ReceiveTimeout", "1"},
          {"IdleTimeout", "30"},
          {"AnonymousMode", "0"}};
}

Columns DeviceColumns(int address, bool poll) {
  return {{"Disabled", "0"},
          {"Address", std::to_string(address)},
          {"LinkAddress", "1"},
          {"InterrogateOnStart", poll ? "1" : "0"},
          {"SynchronizeClockOnStart", poll ? "1" : "0"},
          {"Group1PollPeriod", poll ? "1" : "0"}};
}

std::string TcpTransport(const char* mode, int port) {
  return std::string("TCP;") + mode + ";Host=127.0.0.1;Port=" +
         std::to_string(port);
}

class Iec60870ProcessTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    fs::create_directories(dir_ + "/config");
  }

  // Makes the tables with the server's column types, then the rows.
  void WriteRows(InProcessServer& rows, const char* table,
                 const std::vector<std::pair<scada::NodeId, scada::NodeId>>&
                     ids_and_parents,
                 const std::vector<Columns>& columns) {
    std::string sql = std::string("CREATE TABLE \"") + table +
                      "\"(ID INTEGER PRIMARY KEY, ParentNS INTEGER, "
                      "ParentID INTEGER, DisplayName TEXT";
    for (const auto& [name, value] : columns[0])
      sql += ", \"" + name + "\" " + (value[0] == '\'' ? "TEXT" : "INTEGER");
    rows.ExecuteConfigurationSql(sql + ");");
    for (size_t i = 0; i < ids_and_parents.size(); ++i) {
      rows.WriteConfigurationRow(table, ids_and_parents[i].first,
                                 ids_and_parents[i].second,
                                 std::string(table) + std::to_string(i),
                                 columns[i]);
    }
  }

  // With the operator "root", without a password.
  void InstallConfiguration(InProcessServer& rows) {
    rows.WriteConfigurationRow("UserType", scada::NodeId(1, 5),
                               scada::id::Users, "root",
                               {{"AccessRights", "3"}});
    fs::copy_file(rows.configuration_file(),
                  dir_ + "/config/configuration.sqlite3",
                  fs::copy_options::overwrite_existing);
  }

  // Steps `peers` until `done` holds, failing at once when the server
  // exited.
  bool StepUntil(std::vector<Peer104*> peers, const std::function<bool()>& done,
                 std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (pid_ > 0 && waitpid(pid_, &exit_status_, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "the server exited\n" << Console();
        return false;
      }
      for (Peer104* peer : peers) peer->Step();
    }
    return done();
  }
};

const scada::NodeId kStationLink(1, 10);
const scada::NodeId kStation(1, 11);
const scada::NodeId kUpstreamLink(2, 10);
const scada::NodeId kUpstreamDevice(2, 11);
const scada::NodeId kItem(1, 2);  // TIT.1

// The server polls a station over an active link; a data item reads the
// station's object, and a transmission item passes it to a master on a
// passive link. The master's command goes back down through the item's
// output to the station. The station restarts, then the server does.
TEST_F(Iec60870ProcessTest, StationToItemToUpstreamMasterAndBack) {
  Peer104 station(Peer104::Side::kListen, /*controlling=*/false, 0);
  const int upstream_port = testing_support::FreeLoopbackPort();
  ASSERT_NE(upstream_port, 0);
  {
    InProcessServer rows;
    WriteRows(rows, "Iec60870LinkType",
              {{kStationLink, scada::id::Devices},
               {kUpstreamLink, scada::id::Devices}},
              {LinkColumns(TcpTransport("Active", station.port()), 0, true),
               LinkColumns(TcpTransport("Passive", upstream_port), 1, false)});
    WriteRows(rows, "Iec60870DeviceType",
              {{kStation, kStationLink}, {kUpstreamDevice, kUpstreamLink}},
              {DeviceColumns(21, true), DeviceColumns(2, false)});
    rows.ExecuteConfigurationSql(
        "CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" TEXT, "
        "\"Output\" TEXT);");
    rows.WriteConfigurationRow("AnalogItemType", kItem, scada::id::DataItems,
                               "item", {{"Input1", "'IEC_DEV.1!7'"},
                                        {"Output", "'IEC_DEV.1!7'"}});
    WriteRows(rows, "TransmissionItemType",
              {{scada::NodeId(1, 16), scada::id::TransmissionItems}},
              {{{"InfoAddress", "100"},
                {"IecTransmitSourceNS", "2"},
                {"IecTransmitSourceID", "1"},
                {"IecTransmitTargetDeviceNS", "11"},
                {"IecTransmitTargetDeviceID", "2"}}});
    InstallConfiguration(rows);
  }
  StartServer();

  // Start: the station interrogation, the clock and the group polls.
  ASSERT_TRUE(StepUntil({&station}, [&] {
    return station.Count(kInterrogation, kCotActivation) >= 1;
  })) << Console();
  EXPECT_EQ(station.received[0].common_address, 21);
  station.SendFloat(21, 7, 9.5f, kCotInterrogatedByStation);
  EXPECT_TRUE(StepUntil({&station}, [&] {
    return station.Count(kClockSync, kCotActivation) >= 1;
  }));
  EXPECT_TRUE(StepUntil({&station}, [&] {
    for (const auto& asdu : station.received)
      if (asdu.type == kInterrogation && asdu.group == 1) return true;
    return false;
  })) << "no group 1 poll";

  // The master interrogates the retransmission device and gets the value
  // the station reported, at the transmission item's address.
  Peer104 master(Peer104::Side::kConnect, /*controlling=*/true,
                 upstream_port);
  ASSERT_TRUE(StepUntil({&station, &master},
                        [&] { return master.engine().started(); }));
  master.engine().SendInterrogation(2, 0, kCotActivation);
  ASSERT_TRUE(StepUntil({&station, &master}, [&] {
    return master.Count(kInterrogation, kCotActivationTermination) == 1;
  }));
  const Peer104::Asdu* value = master.FindData(100, kCotRequested);
  ASSERT_TRUE(value) << Console();
  EXPECT_EQ(value->common_address, 2);
  EXPECT_EQ(value->object.float_value, 9.5f);

  // An operator watches the device's objects: the polled one, and one the
  // station marks invalid.
  OperatorClient client([&] {
    station.Step();
    master.Step();
  });
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();
  const uint32_t object =
      client.Subscribe(scada::MakeNestedNodeId(kStation, "7"), protocol::VALUE);
  const uint32_t invalid =
      client.Subscribe(scada::MakeNestedNodeId(kStation, "8"), protocol::VALUE);
  ASSERT_NE(object, 0u);
  ASSERT_NE(invalid, 0u);
  EXPECT_TRUE(client.WaitValue(object, [](const protocol::DataValue& v) {
    return v.value().double_value() == 9.5;
  }));
  station.SendFloat(21, 8, 3.0f, kCotSpontaneous, /*quality=*/0x80);

  // A change at the station reaches the operator as sporadic, and the master
  // by itself (changes go up as requested data).
  station.SendFloat(21, 7, 12.25f, kCotSpontaneous);
  EXPECT_TRUE(client.WaitValue(invalid, [](const protocol::DataValue& v) {
    return v.value().double_value() == 3.0 &&
           (v.qualifier() & scada::qualifier::BAD) != 0;
  }));
  EXPECT_TRUE(client.WaitValue(object, [](const protocol::DataValue& v) {
    return v.value().double_value() == 12.25 &&
           (v.qualifier() & scada::qualifier::SPORADIC) != 0 &&
           (v.qualifier() & scada::qualifier::BAD) == 0 && v.source_time();
  }));
  ASSERT_TRUE(StepUntil({&station, &master}, [&] {
    const Peer104::Asdu* change = master.FindData(100, kCotRequested);
    return change && change->object.float_value == 12.25f;
  })) << Dump(master) << "\nstation:\n" << Dump(station);

  // The master's set point: the item's output sends it to the station,
  // and once the station terminated it the master's execute is answered
  // with its termination alone.
  InfoObject set_point;
  set_point.address = 100;
  set_point.kind = ValueKind::Float;
  set_point.float_value = 42.0f;
  master.engine().SendCommand(kSetPointFloat, 2, set_point, kCotActivation,
                              false);
  ASSERT_TRUE(StepUntil({&station, &master}, [&] {
    return station.Count(kSetPointFloat, kCotActivation) == 1;
  }));
  for (const auto& asdu : station.received) {
    if (asdu.type == kSetPointFloat) {
      EXPECT_EQ(asdu.common_address, 21);
      EXPECT_EQ(asdu.object.address, 7u);
      EXPECT_EQ(asdu.object.float_value, 42.0f);
    }
  }
  EXPECT_TRUE(StepUntil({&station, &master}, [&] {
    return master.Count(kSetPointFloat, kCotActivationTermination) == 1;
  }));
  EXPECT_EQ(station.Count(kSetPointFloat, kCotActivation), 1);

  // The station restarts: the link connects again and interrogates afresh.
  station.Drop();
  EXPECT_TRUE(StepUntil({&station, &master}, [&] {
    return station.Count(kInterrogation, kCotActivation) >= 2 &&
           station.connected();
  }));

  EXPECT_EQ(StopServer(), 0) << Console();

  // The server restarts on the same files and polls the station again.
  const int before = station.Count(kInterrogation, kCotActivation);
  StartServer();
  EXPECT_TRUE(StepUntil({&station}, [&] {
    return station.Count(kInterrogation, kCotActivation) > before;
  })) << Console();
  EXPECT_EQ(StopServer(), 0) << Console();
  const std::string logs = ReadLogs();
  EXPECT_EQ(logs.find("Device failed to update"), std::string::npos) << logs;
}

// A master without an account commands a retransmission whose source item
// has an Output naming a user's rights: the stored Output is named at
// start-up and not followed, the command changes nothing, and an operator
// cannot set such an Output again.
TEST_F(Iec60870ProcessTest, RetransmittedCommandCannotChangeAnAccount) {
  const int upstream_port = testing_support::FreeLoopbackPort();
  ASSERT_NE(upstream_port, 0);
  const scada::NodeId user(3, 5);
  {
    InProcessServer rows;
    WriteRows(rows, "Iec60870LinkType", {{kUpstreamLink, scada::id::Devices}},
              {LinkColumns(TcpTransport("Passive", upstream_port), 1, false)});
    WriteRows(rows, "Iec60870DeviceType", {{kUpstreamDevice, kUpstreamLink}},
              {DeviceColumns(2, false)});
    rows.ExecuteConfigurationSql(
        "CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Output\" TEXT);");
    rows.WriteConfigurationRow("AnalogItemType", kItem, scada::id::DataItems,
                               "item", {{"Output", "'USER.3!AccessRights'"}});
    WriteRows(rows, "TransmissionItemType",
              {{scada::NodeId(1, 16), scada::id::TransmissionItems}},
              {{{"InfoAddress", "100"},
                {"IecTransmitSourceNS", "2"},
                {"IecTransmitSourceID", "1"},
                {"IecTransmitTargetDeviceNS", "11"},
                {"IecTransmitTargetDeviceID", "2"}}});
    rows.WriteConfigurationRow("UserType", user, scada::id::Users, "u1",
                               {{"AccessRights", "0"}});
    InstallConfiguration(rows);
  }
  StartServer();

  Peer104 master(Peer104::Side::kConnect, /*controlling=*/true, upstream_port);
  ASSERT_TRUE(StepUntil({&master}, [&] { return master.engine().started(); }))
      << Console();
  InfoObject set_point;
  set_point.address = 100;
  set_point.kind = ValueKind::Float;
  set_point.float_value = 3.0f;
  master.engine().SendCommand(kSetPointFloat, 2, set_point, kCotActivation,
                              false);
  EXPECT_TRUE(StepUntil({&master}, [&] {
    for (const auto& asdu : master.received)
      if (asdu.type == kSetPointFloat) return true;
    return false;
  })) << Dump(master);

  OperatorClient client([&] { master.Step(); });
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();
  const uint32_t rights = client.Subscribe(
      scada::MakeNestedNodeId(user, "AccessRights"), protocol::VALUE);
  ASSERT_NE(rights, 0u);
  EXPECT_TRUE(client.WaitValue(rights, [](const protocol::DataValue& v) {
    return v.has_value() && NumberOf(v) == 0;
  }));

  // Set again by root itself: refused as a node that may not be named.
  protocol::Request modify;
  auto& output = *modify.add_modify_node();
  ToProtocol(scada::MakeNestedNodeId(kItem, "Output"),
             *output.mutable_node_id());
  ToProtocol(scada::Variant(std::string("USER.3!AccessRights")),
             *output.mutable_attributes()->mutable_value());
  const protocol::Response answer = client.Exchange(modify);
  ASSERT_EQ(answer.modify_node_result_size(), 1);
  EXPECT_EQ(answer.modify_node_result(0).code(), 0x80050000u);

  EXPECT_EQ(StopServer(), 0) << Console();
  const std::string logs = ReadLogs();
  EXPECT_NE(logs.find("Output names an account: not followed"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("Output refused: it names an account"), std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("Account changed"), std::string::npos) << logs;
}

// A listening link: a station connects to it, is started and interrogated,
// and when it falls silent the device goes offline on its data time-out.
// tshark decodes the exchange.
TEST_F(Iec60870ProcessTest, ListeningLinkAcceptsStationAndTimesOutData) {
  const int port = testing_support::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  {
    InProcessServer rows;
    WriteRows(rows, "Iec60870LinkType", {{kStationLink, scada::id::Devices}},
              {LinkColumns(TcpTransport("Passive", port), 2, true)});
    WriteRows(rows, "Iec60870DeviceType", {{kStation, kStationLink}},
              {DeviceColumns(33, true)});
    InstallConfiguration(rows);
  }
  StartServer();
  Peer104 station(Peer104::Side::kConnect, /*controlling=*/false, port);
  ASSERT_TRUE(StepUntil({&station}, [&] {
    return station.Count(kInterrogation, kCotActivation) >= 1;
  })) << Console();
  ASSERT_TRUE(station.engine().started());

  // An operator watches the device's log lines.
  OperatorClient client([&] { station.Step(); });
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();
  ASSERT_NE(client.Subscribe(kStation, protocol::EVENT_NOTIFIER), 0u);

  // One value, then silence for longer than the data time-out: the device
  // goes offline.
  station.SendFloat(33, 5, 1.5f, kCotSpontaneous);
  EXPECT_TRUE(client.WaitEvent("M_ME_NC_1 - dev: 33; addr: 5"));
  EXPECT_TRUE(client.WaitEvent("Data timeout (5 sec)"));
  EXPECT_TRUE(client.WaitEvent("Device now is offline"));
  EXPECT_EQ(StopServer(), 0) << Console();

  SCADA_REQUIRE_PROGRAM("tshark");
  ASSERT_FALSE(station.conversations.empty());
  const std::string pcap = dir_ + "/station.pcap";
  {
    testing_support::PcapWriter writer(
        pcap, testing_support::PcapLinkType::kEthernet);
    writer.WriteTcpConversation({0x7F000001, 50000}, {0x7F000001, 2404},
                                station.conversations.front());
    ASSERT_TRUE(writer.Close());
  }
  const std::string out = testing_support::RunTshark(
      pcap, {"-Y", "iec60870_asdu", "-T", "fields", "-e",
             "iec60870_asdu.typeid", "-e", "iec60870_asdu.causetx", "-e",
             "iec60870_asdu.addr", "-e", "iec60870_asdu.ioa"});
  // The server's interrogation of common address 33, the station's
  // confirmation and its value.
  EXPECT_NE(out.find("100\t6\t33\t0"), std::string::npos) << out;
  EXPECT_NE(out.find("100\t7\t33\t0"), std::string::npos) << out;
  EXPECT_NE(out.find("13\t3\t33\t5"), std::string::npos) << out;
  // STARTDT and its confirmation decode as U frames.
  const std::string apci = testing_support::RunTshark(
      pcap, {"-Y", "iec60870_104.utype", "-T", "fields", "-e",
             "iec60870_104.utype"});
  EXPECT_NE(apci.find("1\n"), std::string::npos) << apci;
  EXPECT_NE(apci.find("2\n"), std::string::npos) << apci;
}

// The line of the console that holds every one of `parts`; empty when none.
std::string LineWith(const std::string& text,
                     const std::vector<std::string>& parts) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const std::string& part : parts)
      all = all && line.find(part) != std::string::npos;
    if (all) return line;
  }
  return std::string();
}

// A listening link names each station that connects and leaves, and warns
// of a second one, which it serves as well; a link set to listen beyond
// loopback is named at start-up. An analog item's Output sends a float set
// point and refuses a select, a Write of a byte string is refused, and a
// command that the stations leave unanswered ends Bad_Timeout with a
// Warning that names the item, its device and address.
TEST_F(Iec60870ProcessTest,
       ListeningLinkNamesItsStationsAndUnansweredControls) {
  const int port = testing_support::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const scada::NodeId kNetworkLink(2, 10);
  const scada::NodeId kDiscrete(1, 1);  // TS.1
  {
    InProcessServer rows;
    // The second link's address is a documentation one that no machine
    // has: its listen fails, and the test listens on loopback only.
    WriteRows(rows, "Iec60870LinkType",
              {{kStationLink, scada::id::Devices},
               {kNetworkLink, scada::id::Devices}},
              {LinkColumns(TcpTransport("Passive", port), 0, true),
               LinkColumns("TCP;Passive;Host=192.0.2.1;Port=2404", 0, true)});
    WriteRows(rows, "Iec60870DeviceType", {{kStation, kStationLink}},
              {DeviceColumns(33, true)});
    WriteRows(rows, "AnalogItemType", {{kItem, scada::id::DataItems}},
              {{{"Output", "'IEC_DEV.1!5'"}}});
    WriteRows(rows, "DiscreteItemType", {{kDiscrete, scada::id::DataItems}},
              {{{"Output", "'IEC_DEV.1!6'"}}});
    InstallConfiguration(rows);
  }
  StartServer();
  EXPECT_TRUE(WaitForConsole("The device link listens beyond loopback"));
  EXPECT_NE(LineWith(Console(), {"[Warning]", "listens beyond loopback",
                                 "TCP listening on 192.0.2.1:2404"}),
            "")
      << Console();
  EXPECT_EQ(LineWith(Console(),
                     {"listens beyond loopback", "TCP listening on 127.0.0.1"}),
            "")
      << Console();

  Peer104 first(Peer104::Side::kConnect, /*controlling=*/false, port);
  ASSERT_TRUE(StepUntil({&first}, [&] {
    return first.Count(kInterrogation, kCotActivation) >= 1;
  })) << Console();
  EXPECT_TRUE(WaitForConsole("Station connected"));
  EXPECT_NE(LineWith(Console(), {"[Info]", "Station connected",
                                 "Peer = 127.0.0.1", "Connections = 1"}),
            "")
      << Console();

  // A second station is served too: data transfer and an interrogation.
  auto second = std::make_unique<Peer104>(Peer104::Side::kConnect,
                                          /*controlling=*/false, port);
  ASSERT_TRUE(StepUntil({&first, second.get()}, [&] {
    return second->Count(kInterrogation, kCotActivation) >= 1;
  })) << Console();
  EXPECT_TRUE(second->engine().started());
  EXPECT_TRUE(WaitForConsole("A second station connected"));
  EXPECT_NE(LineWith(Console(), {"[Warning]", "A second station connected",
                                 "Peer = 127.0.0.1", "Connected = 127.0.0.1"}),
            "")
      << Console();

  OperatorClient client([&] {
    first.Step();
    if (second) second->Step();
  });
  ASSERT_TRUE(client.Login(sessions_port_, "root")) << Console();
  auto write = [&](const scada::NodeId& item, const scada::Variant& value,
                   bool select) {
    protocol::Request request;
    auto& w = *request.mutable_write();
    ToProtocol(item, *w.mutable_node_id());
    ToProtocol(value, *w.mutable_value());
    w.set_attribute_id(protocol::VALUE);
    if (select) w.set_select(true);
    return client.Exchange(request).status().code();
  };
  // A double (Variant type 10) goes out as a float set point, type 112, to
  // the station that connected first.
  EXPECT_EQ(write(kItem, scada::Variant(2.5), false), 0u) << Console();
  EXPECT_EQ(second->Count(kSetPointFloat, kCotActivation), 0);
  ASSERT_EQ(first.Count(kSetPointFloat, kCotActivation), 1);
  for (const auto& asdu : first.received) {
    if (asdu.type != kSetPointFloat || asdu.cause != kCotActivation) continue;
    EXPECT_EQ(asdu.object.address, 5u);
    EXPECT_EQ(asdu.object.float_value, 2.5f);
  }
  // The set point has no select; a byte string (type 11) is no number.
  EXPECT_EQ(write(kItem, scada::Variant(2.5), true), 0x801A0000u);
  EXPECT_EQ(write(kItem, scada::Variant(scada::ByteString{'1'}), false),
            0x801A0000u);

  // Neither station answers commands now: the single command times out.
  first.command_answer = 0;
  second->command_answer = 0;
  EXPECT_EQ(write(kDiscrete, scada::Variant(true), false), 0x80090000u);
  EXPECT_TRUE(WaitForConsole("Control timed out"));
  EXPECT_NE(
      LineWith(Console(), {"[Warning]", "Control timed out", "NodeId = TS.1",
                           "Output = IEC_DEV.1!6", "Device = IEC_DEV.1",
                           "Address = 6", "Phase = Execute"}),
      "")
      << Console();

  // The second station leaves.
  second.reset();
  ASSERT_TRUE(StepUntil({&first}, [&] {
    return Console().find("Station disconnected") != std::string::npos;
  })) << Console();
  EXPECT_NE(LineWith(Console(), {"[Info]", "Station disconnected",
                                 "Peer = 127.0.0.1", "Connections = 1"}),
            "")
      << Console();
  EXPECT_EQ(StopServer(), 0) << Console();
}

}  // namespace
