// The default configuration driver ("configuration.gb") under real
// processes: the server executable in each form of the driver name, on
// damaged and locked files, killed during its first start; a driver program
// that streams changes until it is killed or the file may grow no more; and
// an in-process server that must show the same address space for the same
// rows as on the SQLite driver.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "common/testing/free_port.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "gtest/gtest.h"
#include "server/node_managers/server_node_manager.h"
#include "server/server.h"
#include "server/storage/configuration/memdb_configuration_database.h"
#include "server/storage/configuration/sqlite_configuration_database.h"
#include "server/storage/objectdb/object_database.h"
#include "server/testing/in_process_server.h"
#include "tests/child_process.h"

namespace configuration_store_e2e {

namespace fs = std::filesystem;
namespace id = scada::id;
using std::chrono::milliseconds;
using scada::NodeId;

// A missing or unreadable file gives an empty string, not an error. The waits below depend on
// this, since they may look for a child's output before the child has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so it is flushed and closed when the statement ends. A child started
// on the next line sees the whole file.
void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Polls `condition` until it holds or `timeout` passes.
template <class Condition>
bool WaitUntil(Condition condition, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once, and a condition that came
  // true during the last sleep still counts as met.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Gives each test a temporary folder of its own for the configuration, history, logs, runtime
// files and console output. A test first writes the parameters, then starts servers on them one
// after another. The configuration folder is not made here, so a test that puts a file there
// before any server or driver has run must create it.
class ConfigurationStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/configuration_store_e2e_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string config_dir() const { return dir_ + "/config"; }
  std::string store_file() const { return config_dir() + "/configuration.gb"; }

  // "server.json" with the given "configuration" section members.
  std::string WriteParameters(const std::string& configuration_members) {
    const std::string path = dir_ + "/server.json";
    // The extra members are pasted right behind the "dir" value, so a member must bring its own
    // leading comma: `, "driver": "GigaBASE"` gives {"dir": "<dir_>/config", "driver":
    // "GigaBASE"}. The port is picked once per call, so starts that share one parameter file share
    // the port too.
    WriteFile(path,
              R"({"configuration": {"dir": ")" + config_dir() + "\"" +
                  configuration_members + R"(}, "history": {"dir": ")" + dir_ +
                  R"(/history"}, "log": {"dir": ")" + dir_ +
                  R"(/logs"}, "sessions": {"host": "127.0.0.1", "port": )" +
                  std::to_string(testing_support::FreeLoopbackPort()) +
                  R"(, "websocket_port": 0}})");
    return path;
  }

  // The runtime folder is created here because the child is only told its path through the
  // environment. The caller owns the process: dropping the pointer kills a server that still runs,
  // so an assertion that leaves a test early leaves no server behind.
  std::unique_ptr<ChildProcess> StartServer(const std::string& parameters,
                                            const std::string& output,
                                            const std::string& runtime_dir) {
    fs::create_directories(runtime_dir);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{SCADA_SERVER_PATH, "--param=" + parameters},
        output, runtime_dir);
  }
  // Uses the same console file and runtime folder for each start, so it suits servers that run one
  // at a time. Servers meant to overlap need the overload above with separate paths.
  std::unique_ptr<ChildProcess> StartServer(const std::string& parameters) {
    return StartServer(parameters, console(), dir_ + "/run");
  }

  std::string console() const { return dir_ + "/console.txt"; }

  bool WaitForConsole(ChildProcess& server, const std::string& output,
                      const std::string& text) {
    return WaitUntil(
        [&] {
          // The exit of the server ends the wait as well, so a failed start does not use up the
          // whole timeout. The zero wait only polls, and it stores the exit status for a later
          // Wait. The file is read again afterwards because an exit alone is no success, and
          // because the text may have been written just before it.
          return ReadFile(output).find(text) != std::string::npos ||
                 server.Wait(milliseconds(0)).has_value();
        },
        milliseconds(30000)) &&
           ReadFile(output).find(text) != std::string::npos;
  }
  bool WaitForConsole(ChildProcess& server, const std::string& text) {
    return WaitForConsole(server, console(), text);
  }

  // Runs the server until "Running..." and stops it with SIGTERM.
  void RunOnce(const std::string& parameters) {
    // Once this returns the process is gone, so the caller may read, cut or replace the store
    // file. A failed ASSERT leaves only this helper, not the test that called it.
    auto server = StartServer(parameters);
    ASSERT_TRUE(WaitForConsole(*server, "Running...")) << ReadFile(console());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(), 0) << ReadFile(console());
  }

  // The start ends with the initialization error `error`, never runs, and
  // the console run exits with 1.
  void ExpectStartFails(const std::string& parameters,
                        const std::string& error) {
    auto server = StartServer(parameters);
    // Waiting for the exit first means the console text read next is complete, which the check
    // that "Running..." is absent needs.
    EXPECT_EQ(server->Wait(milliseconds(30000)), 1) << ReadFile(console());
    const std::string text = ReadFile(console());
    // The line break at the end pins the whole message, so a longer error that merely begins with
    // the expected words does not match.
    EXPECT_NE(text.find("[Error] Initialization error | ErrorString = " +
                        error + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Running..."), std::string::npos) << text;
  }

  std::string dir_;
};

// The cases differ only in the driver member, including its letter case. For each one the store
// file must appear and the SQLite file must not, which shows which driver the server really chose.
TEST_F(ConfigurationStoreTest, EveryFormOfTheDefaultDriverRuns) {
  for (const char* members :
       {"", R"(, "driver": "")", R"(, "driver": "GigaBASE")",
        R"(, "driver": "gIGAbase")"}) {
    SCOPED_TRACE(members);
    // Without this the store of the previous case would satisfy the existence check below, even if
    // the current form of the name made no file.
    fs::remove_all(config_dir());
    const std::string parameters = WriteParameters(members);
    RunOnce(parameters);
    EXPECT_TRUE(fs::exists(store_file()));
    EXPECT_FALSE(fs::exists(config_dir() + "/configuration.sqlite3"));
  }
  // And again on the file it made.
  RunOnce(WriteParameters(""));
}

TEST_F(ConfigurationStoreTest, UnusableFilesEndTheStart) {
  const std::string parameters = WriteParameters("");
  fs::create_directories(config_dir());

  // A store made by a first run, then cut short as a crash while writing
  // would leave it: the cut tail is no commit, so the server either runs on
  // what was committed before it or refuses the file, never crashes.
  RunOnce(parameters);
  // Kept in memory because a server started on a cut file may change it. Each cut is therefore
  // taken from this copy and not from what the previous pass left on disk.
  const std::string made = ReadFile(store_file());
  // A store of 8192 bytes, for example, would be cut to 10, 4096 and 8191 bytes: almost nothing,
  // half, and all but the last byte.
  for (size_t size : {size_t{10}, made.size() / 2, made.size() - 1}) {
    SCOPED_TRACE(size);
    WriteFile(store_file(), made.substr(0, size));
    auto server = StartServer(parameters);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string text = ReadFile(console());
          return text.find("Running...") != std::string::npos ||
                 server->Wait(milliseconds(0)).has_value();
        },
        milliseconds(30000)));
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(), 0) << ReadFile(console());
    const std::string text = ReadFile(console());
    EXPECT_TRUE(text.find("Running...") != std::string::npos ||
                text.find("ErrorString = Can't open database\n") !=
                    std::string::npos)
        << text;
  }

  // Unlike the cuts above, this is not the beginning of a real store, so refusal is the only
  // outcome accepted here.
  WriteFile(store_file(), std::string(4096, '\x5A'));
  ExpectStartFails(parameters, "Can't open database");
  // Refused files are left as they are.
  EXPECT_EQ(ReadFile(store_file()), std::string(4096, '\x5A'));

  // Records written by another program: one cut short, and two of one id.
  const objectdb::TableDescriptor groups{
      "GROUP", 0, {{"raw", 0, 2048, objectdb::FieldType::kArray}}, {}};
  // The length is given because the bytes include zeros. Built from the bare literal, the string
  // would stop before the first zero and hold 2 bytes instead of 7.
  const std::string record("\x01\x04\x00\x07\x00\x00\x00", 7);
  // Both cases are proper store files, since inserting and committing succeed. The start must
  // therefore fail on the records themselves, each case with its own message.
  const struct {
    std::vector<std::string> objects;
    const char* error;
  } kRecords[] = {
      {{record.substr(0, 5)}, "read error"},
      {{record, record}, "Can't open table"},
  };
  for (const auto& c : kRecords) {
    fs::remove(store_file());
    {
      std::string error;
      // The inner block makes `store` go out of scope before the server starts. A store still held
      // by this process could be refused for that reason, and the expected error about the records
      // would not come.
      auto store = objectdb::Database::Open(store_file(), &error);
      ASSERT_TRUE(store) << error;
      objectdb::Table* table = store->GetTable(groups);
      ASSERT_TRUE(table);
      for (const std::string& object : c.objects)
        ASSERT_NE(table->Insert(std::string_view(object)), 0u);
      ASSERT_TRUE(store->Commit());
    }
    ExpectStartFails(parameters, c.error);
  }

  // Held by a running server: a second one (of its own single-instance
  // lock) may not open it.
  fs::remove(store_file());
  // The first server has its own output file because ExpectStartFails replaces and reads the usual
  // console file. Both servers also share one port, so the exact error text matters: it shows that
  // the store stopped the second one.
  auto first = StartServer(parameters, dir_ + "/first.txt", dir_ + "/run1");
  ASSERT_TRUE(WaitForConsole(*first, dir_ + "/first.txt", "Running..."))
      << ReadFile(dir_ + "/first.txt");
  ExpectStartFails(parameters, "Can't open database");
  // A normal exit here shows that the refused second start did not bring down the server that held
  // the file.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

// Killed at any moment of its first start, the server leaves a folder that
// the next start runs on.
TEST_F(ConfigurationStoreTest, KilledFirstStartLeavesAUsableFolder) {
  // How long a first start takes here, to spread the kills over it.
  const std::string parameters = WriteParameters("");
  // The measured time runs until the server has exited, so it includes the shutdown. Kills spread
  // over it can fall during the start or shortly after the server is up.
  const auto started = std::chrono::steady_clock::now();
  RunOnce(parameters);
  const auto first_start = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - started);

  // The fixed seed repeats the same random numbers on each run, but the delays still depend on the
  // measured start time.
  std::mt19937 random(20261212);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // The history goes too, so that each round is a first start again and not a restart on data
    // from the round before.
    fs::remove_all(config_dir());
    fs::remove_all(dir_ + "/history");
    auto server = StartServer(parameters);
    // With a measured 400 ms the delay is 0 to 399 ms. The lower bound of 1 prevents a division by
    // zero if the start took less than a millisecond.
    std::this_thread::sleep_for(milliseconds(
        random() % std::max<int64_t>(1, first_start.count())));
    // Kill also waits for the process to end, so the next start does not meet a server that still
    // holds the store.
    server->Kill();
    RunOnce(parameters);
  }
}

// The lines of the change driver's output.
struct DriverReport {
  struct Change {
    std::string op;
    uint32_t id = 0;
    std::string name;
  };
  // Kept in the order reported, which matters when they are replayed: an insert, update and delete
  // of one id give a different result in another order.
  std::vector<Change> done;
  // Begun, but not reported done: it may or may not be in the file.
  std::optional<Change> pending;
  // A failure does not clear `pending`, so the change that failed stays there and is not counted
  // as done.
  bool failed = false;
  std::map<uint32_t, std::string> memory;
  // Set only by the driver's last line, so it tells a driver that finished its report from one
  // that was killed.
  bool ended = false;

  // Works on the output of a driver that is still running or was killed, since lines with an
  // unknown first word are skipped. "begin insert 7 x" makes that change pending and "done" moves
  // it to `done`; if the output stops between the two, it stays pending.
  static DriverReport Parse(const std::string& output) {
    DriverReport report;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "begin") {
        Change change;
        words >> change.op >> change.id >> change.name;
        report.pending = change;
      } else if (word == "done" && report.pending) {
        report.done.push_back(*report.pending);
        report.pending.reset();
      } else if (word == "failed") {
        report.failed = true;
      } else if (word == "memory") {
        std::string entry;
        words >> entry;
        // Splits at the first '=': "7=insert-0-nnn" gives id 7 and the name "insert-0-nnn".
        const size_t equals = entry.find('=');
        report.memory[std::stoul(entry.substr(0, equals))] =
            entry.substr(equals + 1);
      } else if (word == "end") {
        report.ended = true;
      }
    }
    return report;
  }
};

// Replays one change on a map of id to name, as the driver does on its own. Insert and update are
// the same assignment here, and deleting an absent id changes nothing.
void Apply(std::map<uint32_t, std::string>& groups,
           const DriverReport::Change& change) {
  if (change.op == "delete")
    groups.erase(change.id);
  else
    groups[change.id] = change.name;
}

class ChangeDriverTest : public ConfigurationStoreTest {
 protected:
  // The arguments are the number of changes and, optionally, the bytes the file may grow. Each
  // start replaces the output file, so a report must be read before the next driver is started.
  std::unique_ptr<ChildProcess> StartDriver(
      const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {CONFIGURATION_CHANGE_DRIVER_PATH,
                                     config_dir()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(argv, output(), dir_ + "/run");
  }

  std::string output() const { return dir_ + "/driver.txt"; }

  // The data groups the file holds, by id.
  std::map<uint32_t, std::string> StoredGroups() {
    // Opens the file in the test's own process, so the driver must have ended before this is
    // called. The database is a local and closes on return, which lets the next driver open the
    // file.
    MemdbConfigurationDatabase database{base::FilePath(config_dir())};
    std::map<uint32_t, std::string> groups;
    for (const scada::NodeState& node :
         database.ReadTable(id::DataGroupType)) {
      groups[node.node_id.GetNumericId()] =
          base::UTF16ToUTF8(node.attributes.display_name);
    }
    return groups;
  }
};

TEST_F(ChangeDriverTest, KilledDriverLeavesEveryReportedChange) {
  fs::create_directories(config_dir());
  // Carried across the rounds, because the store is not removed between them and each driver
  // continues on what the last one left.
  std::map<uint32_t, std::string> expected;
  std::mt19937 random(37);
  int reported = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto driver = StartDriver({"1000000"});
    // From 1 to 60 reported changes, so the kills fall at different points in the stream.
    const size_t kill_after = 1 + random() % 60;
    ASSERT_TRUE(WaitUntil(
        [&] {
          return DriverReport::Parse(ReadFile(output())).done.size() >=
                     kill_after ||
                 driver->Wait(milliseconds(0)).has_value();
        },
        milliseconds(30000)));
    driver->Kill();
    // Read again after the kill, since the driver may have completed more changes between the last
    // poll and its end. The number done can therefore exceed kill_after.
    const DriverReport report = DriverReport::Parse(ReadFile(output()));
    ASSERT_GE(report.done.size(), kill_after) << ReadFile(output());
    reported += static_cast<int>(report.done.size());
    for (const auto& change : report.done) Apply(expected, change);

    // Every reported change is in the file; the one under way may be too.
    const std::map<uint32_t, std::string> stored = StoredGroups();
    // The kill can fall after a change was committed but before its "done" was printed. The file
    // then holds exactly that one change more than reported; if they are equal, the pending change
    // never got in.
    if (stored != expected && report.pending) {
      std::map<uint32_t, std::string> with_pending = expected;
      Apply(with_pending, *report.pending);
      ASSERT_EQ(stored, with_pending);
      // The next driver starts from a file that holds this change, so without the assignment the
      // later rounds would compare against a state that is one change behind.
      expected = with_pending;
    } else {
      ASSERT_EQ(stored, expected);
    }
  }
  EXPECT_GE(reported, 8);
}

// At the file size limit a change fails: the driver's memory, the file and
// the reported changes agree, and the file opens.
TEST_F(ChangeDriverTest, FileSizeLimitFailsAChangeAndKeepsTheRest) {
  fs::create_directories(config_dir());
  { auto driver = StartDriver({"3"}); driver->Wait(milliseconds(30000)); }
  // This first run has no growth limit and creates the file that the limited run needs, since the
  // driver measures its size before setting the limit. Its changes 0, 1 and 2 are all inserts, so
  // `memory` holds the groups 1, 2 and 3.
  const DriverReport before = DriverReport::Parse(ReadFile(output()));
  ASSERT_TRUE(before.ended) << ReadFile(output());

  // The count is far more than 3000 bytes of growth can hold, so the stream should end at the
  // limit and not by reaching the count.
  auto driver = StartDriver({"100000", "3000"});
  ASSERT_TRUE(driver->Wait(milliseconds(30000)).has_value());
  const DriverReport report = DriverReport::Parse(ReadFile(output()));
  ASSERT_TRUE(report.failed) << ReadFile(output());
  ASSERT_TRUE(report.ended) << ReadFile(output());
  EXPECT_GT(report.done.size(), 0u);

  // The second report lists only its own changes, so the replay starts from what the first run
  // held. The failed change is left out on purpose: if the driver's memory or the file had kept
  // it, one of the comparisons below would fail.
  std::map<uint32_t, std::string> expected = before.memory;
  for (const auto& change : report.done) Apply(expected, change);
  EXPECT_EQ(report.memory, expected);
  EXPECT_EQ(StoredGroups(), expected);
}

// The same rows give the same address space on both drivers: every table's
// rows written by the test into "configuration.gb" and into
// "configuration.sqlite3".
TEST(ConfigurationStoreServerTest, SameAddressSpaceAsOnSqlite) {
  InProcessServer fixture;
  fixture.Start(R"({"configuration": {"driver": "SQLite"}})");
  // The table schemas are derived from the address space of a running server, so they are taken
  // before it is stopped.
  const std::vector<TableSchema> schemas =
      ServerNodeManager::BuildTableSchemas(fixture.server()->address_space());
  fixture.Stop();

  // The first number of a NodeId is the identifier and the second the namespace, so NodeId(2, 4)
  // is written "ns=4;i=2".
  auto node = [](NodeId node_id, NodeId type_id, NodeId parent_id,
                 const char16_t* name) {
    scada::NodeState state;
    state.node_id = std::move(node_id);
    state.type_definition_id = std::move(type_id);
    state.parent_id = std::move(parent_id);
    state.attributes.display_name = name;
    return state;
  };
  // Each row stands below its parent and below the rows it refers to, and the rows are inserted in
  // this order. The assignments that follow address rows by position, so a row added in the middle
  // shifts them; new rows belong at the end.
  std::vector<scada::NodeState> rows = {
      node(NodeId(1, 6), id::HistoricalDatabaseType, id::HistoricalDatabases,
           u"Архив"),
      node(NodeId(1, 14), id::TsFormatType, id::TsFormats, u"Формат"),
      node(NodeId(1, 9), id::SimulationSignalType, id::SimulationSignals,
           u"Синус"),
      node(NodeId(1, 4), id::DataGroupType, id::DataItems, u"Группа"),
      node(NodeId(2, 4), id::DataGroupType, NodeId(1, 4), u"Подгруппа"),
      node(NodeId(1, 1), id::DiscreteItemType, NodeId(2, 4), u"ТС"),
      node(NodeId(1, 2), id::AnalogItemType, id::DataItems, u"ТИТ"),
      node(NodeId(1, 5), id::UserType, id::Users, u"operator"),
      node(NodeId(1, 10), id::Iec60870LinkType, id::Devices, u"Линия"),
      node(NodeId(1, 11), id::Iec60870DeviceType, NodeId(1, 10), u"КП"),
      node(NodeId(1, 12), id::ModbusLinkType, id::Devices, u"Modbus"),
      node(NodeId(1, 3), id::ModbusDeviceType, NodeId(1, 12), u"Slave"),
      node(NodeId(1, 17), id::Iec61850DeviceType, id::Devices, u"IED"),
      node(NodeId(1, 18), id::RCB, NodeId(1, 17), u"RCB"),
      node(NodeId(1, 16), id::TransmissionItemType, id::TransmissionItems,
           u""),
  };
  // The values cover strings, integers, booleans and a floating-point number, so that each kind
  // must survive both stores. Some rows get no properties and are stored bare.
  rows[1].properties = {{id::OpenLabel, scada::Variant("Вкл")},
                        {id::CloseColor, scada::Variant(3)}};
  rows[2].properties = {{id::Period, scada::Variant(60000)}};
  rows[4].properties = {{id::DataGroupType_Simulated, scada::Variant(true)}};
  rows[5].properties = {{id::Alias, scada::Variant("Q1")},
                        {id::Severity, scada::Variant(10)},
                        {id::Inverted, scada::Variant(true)}};
  rows[5].references = {{id::HasTsFormat, true, NodeId(1, 14)},
                        {id::ObjectHistoricalDb, true, NodeId(1, 6)}};
  rows[6].properties = {{id::EuHi, scada::Variant(100.5)},
                        {id::EngineeringUnits, scada::Variant("кВ")},
                        {id::DisplayFormat, scada::Variant("0.00")}};
  rows[6].references = {{id::HasSimulationSignal, true, NodeId(1, 9)}};
  rows[7].properties = {{id::AccessRights, scada::Variant(1)}};
  rows[8].properties = {{id::TransportString, scada::Variant("TCP;Active")},
                        {id::Disabled, scada::Variant(true)}};
  rows[9].properties = {{id::Iec60870DeviceType_Address, scada::Variant(5)}};
  rows[11].properties = {{id::RepeatCount, scada::Variant(2)}};
  rows[12].properties = {{id::Host, scada::Variant("127.0.0.1")}};
  rows[13].properties = {
      {id::ConfigurableObject_Address, scada::Variant("LD0/b")}};
  rows[14].properties = {{id::InfoAddress, scada::Variant(101)}};
  rows[14].references = {{id::IecTransmitSource, true, NodeId(1, 2)},
                         {id::IecTransmitTargetDevice, true, NodeId(1, 11)}};

  const base::FilePath directory(fixture.configuration_dir());
  // Drops the database left by the first start, so the rows below go into a new file.
  fs::remove(fixture.configuration_file());
  {
    // Both databases live only in this block and are closed before a server opens the same folder.
    // The SQLite one is given its table schemas before the inserts.
    SqliteConfigurationDatabase sqlite(directory);
    for (const TableSchema& schema : schemas) sqlite.RegisterTable(schema);
    MemdbConfigurationDatabase memdb(directory);
    for (const scada::NodeState& row : rows) {
      SCOPED_TRACE(row.node_id.ToString());
      ASSERT_TRUE(sqlite.InsertNode(row).good());
      ASSERT_TRUE(memdb.InsertNode(row).good());
    }
  }

  // What a node looks like from outside: its name, parent, type, property
  // values and references.
  auto describe = [&](const char* driver) {
    // Starts the server on one driver over the shared folder and returns plain strings, so nothing
    // in the result points into the address space after the server stops.
    fixture.Start(std::string(R"({"configuration": {"driver": ")") + driver +
                  "\"}}");
    std::map<std::string, std::string> nodes;
    for (const scada::NodeState& row : rows) {
      // A node that is not found keeps an empty text. Equal maps would hide a node missing on both
      // drivers, so the loop at the end checks for empty texts separately.
      scada::Node* found = fixture.server()->address_space().GetNode(row.node_id);
      std::string text;
      if (found) {
        const scada::Node* parent = scada::GetParent(*found);
        // The row for NodeId(1, 1), for example, begins with its name and " parent ns=4;i=2",
        // followed by its type, properties and references.
        text = base::UTF16ToUTF8(found->GetDisplayName()) + " parent " +
               (parent ? parent->id().ToString() : "none") + " type " +
               scada::GetTypeDefinitionId(*found).ToString();
        // Only the properties and references set on the row are read back, in the row's own order,
        // so the texts from the two drivers can be compared directly.
        for (const auto& [property_id, value] : row.properties) {
          text += " " + property_id.ToString() + "=" +
                  scada::ToString(scada::GetPropertyValue(*found, property_id));
        }
        for (const auto& reference : row.references) {
          const auto target =
              scada::FindReference(*found, reference.reference_type_id, true);
          text += " " + reference.reference_type_id.ToString() + "->" +
                  (target.node ? target.node->id().ToString() : "none");
        }
      }
      nodes[row.node_id.ToString()] = text;
    }
    // Stopped here because the same fixture is started again for the other driver.
    fixture.Stop();
    return nodes;
  };
  const auto on_sqlite = describe("SQLite");
  const auto on_memdb = describe("GigaBASE");
  EXPECT_EQ(on_memdb, on_sqlite);
  for (const auto& [node_id, text] : on_sqlite)
    EXPECT_FALSE(text.empty()) << node_id << " missing";
  // The description carries the values, not only the nodes.
  EXPECT_NE(on_memdb.at("ns=2;i=1").find("=100.5"), std::string::npos)
      << on_memdb.at("ns=2;i=1");
}

}  // namespace configuration_store_e2e
