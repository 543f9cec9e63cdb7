// Data items configured in "configuration.sqlite3", run by the real `Server`
// in this process: analog and discrete items over formulas of other items,
// limits, items whose formulas loop back or do not parse, and a restart
// that starts every item from its stored value without new events.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/attribute_service.h"
#include "core/data_value.h"
#include "core/event.h"
#include "core/node_id.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"
#include "server/node_managers/root_node_manager.h"
#include "server/node_managers/server_event_manager.h"
#include "server/server.h"
#include "server/testing/in_process_server.h"
#include "tests/operator_client.h"
#include "tests/server_process_fixture.h"

namespace {

namespace q = scada::qualifier;
using scada::NodeId;

// Analog items live in namespace 2 ("TIT"), discrete ones in 1 ("TS").
const NodeId kConstant(1, 2);
const NodeId kDoubled(2, 2);
const NodeId kSelf(3, 2);
const NodeId kBroken(4, 2);
const NodeId kCycleA(5, 2);
const NodeId kCycleB(6, 2);
const NodeId kUnresolved(7, 2);
const NodeId kUnresolvedInFormula(8, 2);
const NodeId kControlled(9, 2);
const NodeId kByAlias(10, 2);
const NodeId kState(1, 1);
// The built-in root user.
const NodeId kOperator = scada::id::RootUser;

class ItemEventLog : public EventObserver {
 public:
  void OnEvent(const scada::Event& event) override { events.push_back(event); }
  std::vector<scada::Event> Of(const NodeId& node_id) const {
    std::vector<scada::Event> result;
    for (const scada::Event& event : events)
      if (event.node_id == node_id) result.push_back(event);
    return result;
  }
  std::vector<scada::Event> events;
};

void WriteItems(InProcessServer& fixture) {
  // The tables with the column types the server gives them, so that it
  // keeps their values.
  fixture.ExecuteConfigurationSql(
      "CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
      "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" TEXT, "
      "\"LimitLo\" TEXT, \"LimitHi\" TEXT, \"LimitLoLo\" TEXT, "
      "\"LimitHiHi\" TEXT, \"DisplayFormat\" TEXT, \"Severity\" INTEGER, "
      "\"Output\" TEXT, \"Alias\" TEXT);"
      "CREATE TABLE \"DiscreteItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
      "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" TEXT);");
  // Limits that are not set hold the smallest normal float, as stored
  // configurations do.
  const char* unset = "'1.1754943508222875e-38'";
  auto analog = [&](const NodeId& id, const char* name, const char* input,
                    const char* limit_hi) {
    fixture.WriteConfigurationRow(
        "AnalogItemType", id, scada::id::DataItems, name,
        {{"Input1", input},
         {"LimitLo", unset},
         {"LimitHi", limit_hi},
         {"LimitLoLo", unset},
         {"LimitHiHi", unset},
         {"DisplayFormat", "'0.##'"},
         {"Severity", "700"},
         // Writes to the constant go on to the
         // controlled item, which has no output.
         {"Output", id == kConstant ? "'TIT.9'" : "''"},
         {"Alias", id == kConstant ? "'Насос'" : "''"}});
  };
  analog(kConstant, "constant", "'5'", unset);
  analog(kDoubled, "doubled", "'TIT.1 * 2 + 1'", "10");
  analog(kSelf, "self", "'TIT.3 + 1'", unset);
  analog(kBroken, "broken", "'1 / '", unset);
  analog(kCycleA, "cycle a", "'TIT.6'", unset);
  analog(kCycleB, "cycle b", "'TIT.5 + 1'", unset);
  analog(kUnresolved, "unresolved", "'TIT.999'", unset);
  analog(kControlled, "controlled", "''", unset);
  // The constant by its alias, braced and in another case.
  analog(kByAlias, "by alias", "'{НАСОС} * 3'", unset);
  analog(kUnresolvedInFormula, "unresolved in a formula", "'TIT.999 + 1'",
         unset);
  fixture.WriteConfigurationRow("DiscreteItemType", kState,
                                scada::id::DataItems, "state",
                                {{"Input1", "'{tit.1}'"}});
}

scada::DataValue ReadItem(InProcessServer& fixture, const NodeId& node_id) {
  scada::DataValue result;
  bool done = false;
  fixture.server()->root_node_manager().Read(
      {{node_id, scada::AttributeId::VALUE}},
      [&](scada::Status&& status, std::vector<scada::DataValue>&& values) {
        if (values.size() == 1) result = values[0];
        done = true;
      });
  EXPECT_TRUE(fixture.RunUntil([&] { return done; }));
  return result;
}

bool WaitForValue(InProcessServer& fixture, const NodeId& node_id,
                  const scada::Variant& value) {
  return fixture.RunUntil(
      [&] { return ReadItem(fixture, node_id).value == value; });
}

scada::Status CallItem(InProcessServer& fixture, const NodeId& node_id,
                       std::vector<scada::Variant> arguments) {
  scada::Status result = scada::StatusCode::Good_Pending;
  bool done = false;
  fixture.server()->root_node_manager().Call(node_id, scada::id::WriteManual,
                                             arguments, kOperator,
                                             [&](scada::Status&& status) {
                                               result = status;
                                               done = true;
                                             });
  EXPECT_TRUE(fixture.RunUntil([&] { return done; }));
  return result;
}

scada::Status WriteItem(InProcessServer& fixture, const NodeId& node_id,
                        double value) {
  scada::Status result = scada::StatusCode::Good_Pending;
  bool done = false;
  fixture.server()->root_node_manager().Write(
      scada::WriteValue{node_id, scada::AttributeId::VALUE,
                        scada::Variant(value), scada::WriteFlags()},
      scada::Caller::User(kOperator, {}), [&](scada::Status&& status) {
        result = status;
        done = true;
      });
  EXPECT_TRUE(fixture.RunUntil([&] { return done; }));
  return result;
}

TEST(DataItemE2eTest, ConfiguredItemsComputeAndRestartFromStoredValues) {
  InProcessServer fixture;
  WriteItems(fixture);
  fixture.Start();
  ItemEventLog log;
  fixture.server()->event_manager().AddObserver(log);

  ASSERT_TRUE(WaitForValue(fixture, kDoubled, scada::Variant(11.0)));
  EXPECT_EQ(ReadItem(fixture, kConstant).value, scada::Variant(5.0));
  EXPECT_TRUE(WaitForValue(fixture, kState, scada::Variant(true)));
  EXPECT_TRUE(WaitForValue(fixture, kByAlias, scada::Variant(15.0)));
  const scada::DataValue doubled = ReadItem(fixture, kDoubled);
  EXPECT_EQ(q::GetLimit(doubled.qualifier), q::HI);

  // The limit event, with its text as the item's display format shows 10.
  // Items compute while the start waits for its listeners, before the log
  // above is added: the event is found among those awaiting acknowledgement.
  std::vector<scada::Event> events;
  for (const auto& [id, event] :
       fixture.server()->event_manager().unacked_events())
    if (event.node_id == kDoubled) events.push_back(event);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, u"Значение > 10");
  EXPECT_EQ(events[0].change_mask, 0x5u);
  EXPECT_EQ(events[0].severity, 700u);

  // Loops end; a formula that does not parse, or names nothing, leaves its
  // item without a source.
  fixture.Poll();
  for (const NodeId& node_id : {kBroken, kUnresolved, kUnresolvedInFormula}) {
    SCOPED_TRACE(node_id.ToString());
    EXPECT_EQ(ReadItem(fixture, node_id).qualifier, q::MISCONFIGURED);
  }
  for (const NodeId& node_id : {kSelf, kCycleA, kCycleB})
    EXPECT_EQ(ReadItem(fixture, node_id).status_code, scada::StatusCode::Good);

  // Manual input with the lock: the item keeps the value and its lock,
  // which node management stores.
  EXPECT_EQ(
      CallItem(fixture, kSelf, {scada::Variant(42.0), scada::Variant(true)}),
      scada::Status());
  EXPECT_EQ(ReadItem(fixture, kSelf).value, scada::Variant(42.0));
  EXPECT_EQ(ReadItem(fixture, kSelf).qualifier, q::MANUAL | q::SPORADIC);
  std::vector<scada::Event> manual = log.Of(kSelf);
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_EQ(manual[0].message, u"Ручной ввод; Блокировка");
  EXPECT_EQ(manual[0].user_id, kOperator);
  EXPECT_EQ(CallItem(fixture, kSelf,
                     {scada::Variant(int32_t{1}), scada::Variant(true)}),
            scada::Status(scada::StatusCode::Bad_WrongCallArguments));

  // Control: the constant's write goes on to the controlled item, which
  // cannot pass it further. One event, for the step that completed.
  EXPECT_EQ(WriteItem(fixture, kConstant, 1),
            scada::Status(scada::StatusCode::Bad_WrongMethodId));
  EXPECT_TRUE(log.Of(kControlled).empty());
  std::vector<scada::Event> control = log.Of(kConstant);
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].change_mask, 0x80u);
  EXPECT_EQ(control[0].message,
            u"Управление - " +
                scada::ToLocalizedText(scada::StatusCode::Bad_WrongMethodId));

  fixture.server()->event_manager().RemoveObserver(log);
  fixture.Stop();

  // Restarted: every item starts from its stored value, and the doubled
  // item, still above its limit, raises nothing new.
  fixture.Rebuild();
  ItemEventLog restarted;
  fixture.server()->event_manager().AddObserver(restarted);
  const scada::DataValue stored = ReadItem(fixture, kDoubled);
  EXPECT_EQ(stored.value, scada::Variant(11.0));
  EXPECT_EQ(q::GetLimit(stored.qualifier), q::HI);
  ASSERT_TRUE(WaitForValue(fixture, kState, scada::Variant(true)));
  fixture.RunUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(restarted.Of(kDoubled).empty());
  // The locked item kept its manual value.
  EXPECT_EQ(ReadItem(fixture, kSelf).value, scada::Variant(42.0));
  fixture.server()->event_manager().RemoveObserver(restarted);
  fixture.Stop();
}

// Simulated set and cleared through node management: the item follows its
// signal, then its channel again.
TEST(DataItemE2eTest, SimulatedSwitchesBetweenSignalAndChannel) {
  InProcessServer fixture;
  const NodeId signal(1, 9);
  fixture.WriteConfigurationRow("SimulationSignalType", signal,
                                scada::id::SimulationSignals, "signal",
                                {{"Type", "1"}, {"UpdateInterval", "50"}});
  fixture.ExecuteConfigurationSql(
      "CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
      "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" TEXT, "
      "\"Simulated\" INTEGER, \"HasSimulationSignalNS\" INTEGER, "
      "\"HasSimulationSignalID\" INTEGER);");
  fixture.WriteConfigurationRow("AnalogItemType", kConstant,
                                scada::id::DataItems, "item",
                                {{"Input1", "'5'"},
                                 {"Simulated", "0"},
                                 {"HasSimulationSignalNS", "9"},
                                 {"HasSimulationSignalID", "1"}});
  fixture.Start();
  ASSERT_TRUE(WaitForValue(fixture, kConstant, scada::Variant(5.0)));

  auto set_simulated = [&](bool simulated) {
    scada::Status result = scada::StatusCode::Good_Pending;
    bool done = false;
    fixture.server()->root_node_manager().Write(
        scada::WriteValue{scada::MakeNestedNodeId(kConstant, "Simulated"),
                          scada::AttributeId::VALUE, scada::Variant(simulated),
                          scada::WriteFlags()},
        scada::Caller::User(kOperator, {}), [&](scada::Status&& status) {
          result = status;
          done = true;
        });
    EXPECT_TRUE(fixture.RunUntil([&] { return done; }));
    return result;
  };
  ASSERT_EQ(set_simulated(true), scada::Status());
  EXPECT_TRUE(fixture.RunUntil([&] {
    return (ReadItem(fixture, kConstant).qualifier & q::SIMULATED) != 0;
  }));
  ASSERT_EQ(set_simulated(false), scada::Status());
  EXPECT_TRUE(fixture.RunUntil([&] {
    const scada::DataValue value = ReadItem(fixture, kConstant);
    return !(value.qualifier & q::SIMULATED) &&
           value.value == scada::Variant(5.0);
  }));
  fixture.Stop();
}

class DataItemProcessTest : public ServerProcessTest {};

// The real executable on the fixture's files: a constant with a short stale
// period and an item over it with a limit, both recorded in "System".
TEST_F(DataItemProcessTest, ExecutableRecordsValuesStaleAndLimitEvents) {
  InProcessServer fixture;
  fixture.ExecuteConfigurationSql(
      "CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, ParentNS "
      "INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" TEXT, "
      "\"LimitLo\" TEXT, \"LimitHi\" TEXT, \"LimitLoLo\" TEXT, "
      "\"LimitHiHi\" TEXT, \"StalePeriod\" INTEGER, "
      "\"ObjectHistoricalDbNS\" INTEGER, \"ObjectHistoricalDbID\" INTEGER);");
  const char* unset = "'1.1754943508222875e-38'";
  auto analog = [&](const NodeId& id, const char* name, const char* input,
                    const char* limit_hi, const char* stale_period) {
    fixture.WriteConfigurationRow("AnalogItemType", id, scada::id::DataItems,
                                  name,
                                  {{"Input1", input},
                                   {"LimitLo", unset},
                                   {"LimitHi", limit_hi},
                                   {"LimitLoLo", unset},
                                   {"LimitHiHi", unset},
                                   {"StalePeriod", stale_period},
                                   {"ObjectHistoricalDbNS", "7"},
                                   {"ObjectHistoricalDbID", "233"}});
  };
  analog(kConstant, "constant", "'5'", unset, "1");
  analog(kDoubled, "doubled", "'TIT.1 * 2 + 1'", "10", "0");
  // The operator "root", without a password, to watch the executable.
  fixture.WriteConfigurationRow("UserType", NodeId(1, 5), scada::id::Users,
                                "root", {{"AccessRights", "3"}});

  // The executable works on the fixture's configuration and history.
  namespace fs = std::filesystem;
  fs::create_directories(fixture.history_dir());
  fs::create_directory_symlink(fixture.configuration_dir(), dir_ + "/config");
  fs::create_directory_symlink(fixture.history_dir(), dir_ + "/history");
  StartServer();
  const bool running = WaitForConsole("Running...");
  // The constant's stale period (1 s) runs out in real time; its timer
  // checks every second. An operator sees the stale value once the
  // executable has published it, and so handed it to the history.
  bool stale_seen = false;
  if (running) {
    OperatorClient client;
    if (client.Login(sessions_port_, "root")) {
      const uint32_t item = client.Subscribe(kConstant, protocol::VALUE);
      stale_seen =
          item != 0 && client
                           .WaitValue(item,
                                      [](const protocol::DataValue& v) {
                                        return (v.qualifier() & q::STALE) != 0;
                                      })
                           .has_value();
    }
  }
  const int status = StopServer();
  ASSERT_TRUE(running) << Console();
  EXPECT_TRUE(stale_seen) << Console();
  ASSERT_EQ(status, 0) << Console();

  // The same files under a server in this process: the item starts from
  // its stored value, and the history holds what the executable computed.
  fixture.Start();
  ItemEventLog log;
  fixture.server()->event_manager().AddObserver(log);
  const scada::DataValue doubled = ReadItem(fixture, kDoubled);
  EXPECT_EQ(doubled.value, scada::Variant(11.0));
  EXPECT_EQ(q::GetLimit(doubled.qualifier), q::HI);

  std::vector<scada::DataValue> values;
  bool done = false;
  scada::HistoryReadRawDetails details;
  details.node_id = kConstant;
  details.to = base::Time::Max();
  fixture.server()->root_node_manager().HistoryReadRaw(
      details, [&](scada::Status&& s, std::vector<scada::DataValue>&& v,
                   std::vector<char>&&) {
        values = std::move(v);
        done = true;
      });
  ASSERT_TRUE(fixture.RunUntil([&] { return done; }));
  bool stale = false;
  for (const scada::DataValue& value : values) {
    EXPECT_EQ(value.value, scada::Variant(5.0));
    stale |= (value.qualifier & q::STALE) != 0;
  }
  EXPECT_TRUE(stale) << values.size() << " values";

  std::vector<scada::Event> events;
  done = false;
  scada::EventFilter filter;
  filter.types = scada::EventFilter::kAcked | scada::EventFilter::kUnacked;
  fixture.server()->root_node_manager().HistoryReadEvents(
      scada::id::RootFolder, base::Time(), base::Time::Max(), filter,
      [&](scada::Status&& s, std::vector<scada::Event>&& e) {
        events = std::move(e);
        done = true;
      });
  ASSERT_TRUE(fixture.RunUntil([&] { return done; }));
  size_t limit_events = 0;
  for (const scada::Event& event : events) {
    if (event.node_id == kDoubled && event.message == u"Значение > 10")
      ++limit_events;
  }
  EXPECT_EQ(limit_events, 1u);
  fixture.Poll();
  EXPECT_TRUE(log.Of(kDoubled).empty());
  fixture.server()->event_manager().RemoveObserver(log);
  fixture.Stop();
}

}  // namespace
