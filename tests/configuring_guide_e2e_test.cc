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
    if ((line.rfind("printf '", 0) == 0 || line.rfind("(umask ", 0) == 0) &&
        line.find("password.dat") != std::string::npos)
      return line;
  }
  return {};
}

// The log lines that the guide shows for the items of one of its examples.
std::vector<std::string> GuideLogLines(const std::string& path,
                                       const std::string& prefix) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Whether `logs` holds a line with the message of `shown` ("[Level]
// Channel: Message | Name = value | ...") and each of its fields, in any
// order.
bool HasLogLine(const std::string& logs, const std::string& shown) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t next = shown.find(" | ", at);
    parts.push_back(shown.substr(at, next - at));
    if (next == std::string::npos) break;
    at = next + 3;
  }
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);) {
    const size_t message = line.find(parts[0]);
    if (message == std::string::npos) continue;
    const std::string fields = line.substr(message + parts[0].size()) + " | ";
    if (std::all_of(parts.begin() + 1, parts.end(), [&](const std::string& p) {
          return fields.find(" | " + p + " | ") != std::string::npos;
        }))
      return true;
  }
  return false;
}

// `text` with every `from` replaced; a failure when `from` is missing, so that
// a guide that changes its addresses is noticed here.
std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in\n" << text;
  for (; at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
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
       {"users", "simulation", "copies", "mistakes", "modbus", "enable",
        "iec104", "iec61850", "controls"})
    ASSERT_TRUE(sql.count(name)) << name;

  // The peers: the registers and bits of unit 1 that the guide's items
  // read, a station with common address 1, an IED with the report control
  // block of the guide.
  // Holding registers 3-4 hold 2.5 as a float low word first, 5-6 hold 1.5
  // high word first; register 8 holds 0b101010, whose bits 2 to 5 are 5.
  ChildProcess modbus(
      {kModbusPeerPath, "tcp", "1", "h0=1234", "h2=0", "h3=0x4020", "h4=0x3FC0",
       "h5=0", "h7=42", "i0=77", "c0=1", "d0=1"},
      dir_ + "/modbus.txt", dir_);
  const int modbus_port = WaitForPeerPort(dir_ + "/modbus.txt");
  ASSERT_NE(modbus_port, 0) << ReadText(dir_ + "/modbus.txt");
  iec60870::Peer104 station(iec60870::Peer104::Side::kListen,
                            /*controlling=*/false, 0);
  // The station acknowledges what it receives within 1 s, well within the
  // guide's t1 of 5 s: a command it leaves unanswered then ends in the
  // command's own time-out, never in the link's loss, which the same 5 s
  // would race with.
  station.engine().SetT2(1);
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
  // yet, takes any. Root's session stays for the properties below.
  OperatorClient root;
  EXPECT_FALSE(root.Login(sessions_port_, "root", "anything")) << Console();
  ASSERT_TRUE(root.Login(sessions_port_, "root", "secret")) << Console();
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
          // Every form of a MODBUS channel.
          {scada::NodeId(10, 2), [](double v) { return v == 1234; }},
          {scada::NodeId(11, 2),
           [](double v) { return std::fabs(v - 123.4) < 1e-9; }},
          {scada::NodeId(12, 2), [](double v) { return v == 2.5; }},
          {scada::NodeId(13, 2), [](double v) { return v == 1.5; }},
          {scada::NodeId(14, 2), [](double v) { return v == 5; }},
          {scada::NodeId(15, 2), [](double v) { return v == 77; }},
          {scada::NodeId(10, 1), [](double v) { return v == 1; }},
          {scada::NodeId(11, 1), [](double v) { return v == 1; }},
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

  // A copy of the simulated item scales its value again; a formula over it
  // does not. The three change together with each value of the signal.
  {
    const std::vector<scada::NodeId> nodes = {
        scada::NodeId(1, 2), scada::NodeId(3, 2), scada::NodeId(4, 2)};
    std::map<uint32_t, size_t> copies;
    for (size_t i = 0; i < nodes.size(); ++i)
      copies[client.Subscribe(nodes[i], protocol::VALUE)] = i;
    std::map<size_t, double> last;
    EXPECT_TRUE(client.WaitChanges(
        [&](uint32_t id, const protocol::DataValue& value) {
          auto i = copies.find(id);
          if (i != copies.end()) last[i->second] = NumberOf(value);
          return last.size() == 3 &&
                 std::fabs(last[1] - (last[0] * 200 - 100)) < 1e-9 &&
                 last[2] == last[0];
        },
        std::chrono::seconds(30)))
        << last[0] << " " << last[1] << " " << last[2];
  }

  // Reads take numeric ids; "TIT.10" as a string id names no node there,
  // while a subscription resolves it.
  {
    auto read = [&](const scada::NodeId& node) {
      protocol::Request request;
      auto& value_id = *request.mutable_read()->add_value_id();
      ToProtocol(node, *value_id.mutable_node_id());
      value_id.set_attribute_id(protocol::VALUE);
      const protocol::Response response = client.Exchange(request);
      return response.read_result().value_size() == 1
                 ? response.read_result().value(0)
                 : protocol::DataValue();
    };
    const protocol::DataValue numeric = read(scada::NodeId(10, 2));
    EXPECT_EQ(numeric.status_code(), 0u);
    EXPECT_EQ(NumberOf(numeric), 1234);
    EXPECT_EQ(read(scada::NodeId("TIT.10", 0)).status_code(), 0x8005u);
    const uint32_t item =
        client.Subscribe(scada::NodeId("TIT.10", 0), protocol::VALUE);
    ASSERT_NE(item, 0u);
    EXPECT_TRUE(
        client.WaitChanges([&](uint32_t id, const protocol::DataValue& value) {
          return id == item && NumberOf(value) == 1234;
        }));
  }

  // The guide's controls, by its operator (AccessRights 1): what each
  // Output sends for a select and an execute, and an unanswered command.
  {
    auto write = [&](const scada::NodeId& item, const scada::Variant& value,
                     bool select) {
      protocol::Request request;
      protocol::Write& write = *request.mutable_write();
      ToProtocol(item, *write.mutable_node_id());
      ToProtocol(value, *write.mutable_value());
      write.set_attribute_id(protocol::VALUE);
      if (select) write.set_select(true);
      return client.Exchange(request).status().code();
    };
    const scada::NodeId breaker(40, 1), set_point(40, 2), speed(41, 2);
    auto sent = [&](int type, uint32_t address) {
      std::vector<iec60870::Peer104::Asdu> asdus;
      for (const auto& asdu : station.received) {
        if (asdu.type == type && asdu.cause == iec60870::kCotActivation &&
            asdu.object.address == address)
          asdus.push_back(asdu);
      }
      return asdus;
    };
    EXPECT_EQ(write(set_point, scada::Variant(2.5), false), 0u) << Console();
    const auto floats = sent(iec60870::kSetPointFloat, 5001);
    ASSERT_EQ(floats.size(), 1u);
    EXPECT_EQ(floats[0].object.float_value, 2.5f);
    EXPECT_EQ(write(set_point, scada::Variant(2.5), true), 0x801A0000u);
    EXPECT_EQ(sent(iec60870::kSetPointFloat, 5001).size(), 1u);
    EXPECT_EQ(write(breaker, scada::Variant(true), true), 0u) << Console();
    EXPECT_EQ(write(breaker, scada::Variant(true), false), 0u) << Console();
    const auto commands = sent(iec60870::kSingleCommand, 6001);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_TRUE(commands[0].select);
    EXPECT_FALSE(commands[1].select);

    // A MODBUS select writes nothing; the execute writes the register.
    const uint32_t item = client.Subscribe(speed, protocol::VALUE);
    ASSERT_NE(item, 0u);
    EXPECT_TRUE(client.WaitChanges([&](uint32_t id,
                                       const protocol::DataValue& v) {
      return id == item && v.has_value() && NumberOf(v) == 0;
    })) << Console();
    EXPECT_EQ(write(speed, scada::Variant(55.0), true), 0u) << Console();
    for (const auto until =
             steady_clock::now() + std::chrono::milliseconds(500);
         steady_clock::now() < until;) {
      station.Step();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(write(speed, scada::Variant(66.0), false), 0u) << Console();
    bool selected_value_seen = false;
    EXPECT_TRUE(client.WaitChanges([&](uint32_t id,
                                       const protocol::DataValue& v) {
      if (id != item) return false;
      selected_value_seen = selected_value_seen || NumberOf(v) == 55;
      return NumberOf(v) == 66;
    })) << Console();
    EXPECT_FALSE(selected_value_seen);

    // The station leaves the breaker's command unanswered.
    station.command_answer = 0;
    EXPECT_EQ(write(breaker, scada::Variant(true), false), 0x80090000u)
        << Console();
  }

  // A property is addressed as docs/operator_protocol.md shows: the row's
  // id name, "!" and the column, in namespace 0. A Write of the device's
  // Disabled and a ModifyNode of the user's AccessRights are stored and
  // read back.
  {
    auto read = [&](const std::string& property) {
      protocol::Request request;
      auto& value_id = *request.mutable_read()->add_value_id();
      ToProtocol(scada::NodeId(property, 0), *value_id.mutable_node_id());
      value_id.set_attribute_id(protocol::VALUE);
      const protocol::Response response = root.Exchange(request);
      return response.read_result().value_size() == 1
                 ? response.read_result().value(0)
                 : protocol::DataValue();
    };
    for (const bool disabled : {true, false}) {
      protocol::Request request;
      protocol::Write& write = *request.mutable_write();
      write.mutable_node_id()->set_namespace_index(0);
      write.mutable_node_id()->set_string_id("MODBUS_DEVICES.1!Disabled");
      write.set_attribute_id(protocol::VALUE);
      write.mutable_value()->set_data_type(1);
      write.mutable_value()->set_bool_value(disabled);
      EXPECT_EQ(root.Exchange(request).status().code(), 0u) << Console();
      const protocol::DataValue value = read("MODBUS_DEVICES.1!Disabled");
      EXPECT_EQ(value.status_code(), 0u);
      EXPECT_EQ(value.value().bool_value(), disabled);
    }
    protocol::Request request;
    protocol::ModifyNode& modify = *request.add_modify_node();
    modify.mutable_node_id()->set_namespace_index(0);
    modify.mutable_node_id()->set_string_id("USER.1!AccessRights");
    modify.mutable_attributes()->mutable_value()->set_data_type(6);
    modify.mutable_attributes()->mutable_value()->set_int_value(3);
    const protocol::Response modified = root.Exchange(request);
    ASSERT_EQ(modified.modify_node_result_size(), 1);
    EXPECT_EQ(modified.modify_node_result(0).code(), 0u) << Console();
    EXPECT_EQ(read("USER.1!AccessRights").value().int_value(), 3);
  }

  // The guide's mistakes are named in the log as the guide shows them.
  const std::vector<std::string> warnings =
      GuideLogLines(guide, "[Warning] DataItem: ");
  EXPECT_EQ(warnings.size(), 3u);
  const std::string logs = ReadLogs();
  for (const std::string& line : warnings)
    EXPECT_TRUE(HasLogLine(logs, line)) << line << "\n" << logs;

  EXPECT_EQ(StopServer(), 0) << Console();
}

}  // namespace
