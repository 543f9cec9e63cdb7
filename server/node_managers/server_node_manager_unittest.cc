/*
 * Checks how ServerNodeManager turns stored configuration records into nodes, puts them in
 * starting order, answers requests about them and shuts them down. The fixture's tests put rows
 * into an in-memory database where they need them, call Startup(), then look at the address space,
 * the captured log or the answers. Work that the manager posts runs when a test polls the
 * fixture's io_context_, except in one test that runs the loop on its own thread. The sorting
 * tests call the static SortByParent() without a manager, and the SQLite test builds its own set
 * of objects twice over one directory.
 */
#include "server/node_managers/server_node_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/core.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/testing/run_on_stack.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/logging/test_log_sink.h"
#include "server/node_managers/server_event_manager.h"
#include "server/node_managers/server_objects.h"
#include "server/node_managers/test_history_directory.h"
#include "server/storage/configuration/configuration_database.h"
#include "server/storage/configuration/configuration_database_factory.h"

namespace {

namespace id = scada::id;
using scada::NodeId;
using scada::Status;
using scada::StatusCode;
using ::testing::ElementsAre;
using testing_support::kSmallStack;

// Rows kept in memory, by type definition.
class FakeConfigurationDatabase : public ConfigurationDatabase {
 public:
  bool IsNew() const override { return false; }
  void RegisterTable(const TableSchema& schema) override {
    schemas.push_back(schema);
  }
  // Notes the request, then hands out a copy of the rows stored under that type. operator[] adds
  // an empty list for a type no test filled, so such a table reads as empty rather than failing.
  std::vector<scada::NodeState> ReadTable(
      const NodeId& type_definition_id) override {
    reads.push_back(type_definition_id);
    return rows[type_definition_id];
  }
  GeneratedNodeId GenerateNodeId(const NodeId&) override { return {}; }
  // Writes are refused: tests set up data by filling rows directly, and a change has to be in rows
  // before Startup() reads the tables to have an effect.
  Status InsertNode(const scada::NodeState&) override {
    return StatusCode::Bad;
  }
  Status UpdateNode(const NodeId&, const NodeId&, const scada::NodeAttributes&,
                    const scada::NodeProperties&,
                    const std::vector<scada::ReferenceDescription>&) override {
    return StatusCode::Bad;
  }
  Status DeleteNode(const NodeId&, const NodeId&) override {
    return StatusCode::Bad;
  }

  std::vector<TableSchema> schemas;
  std::vector<NodeId> reads;
  std::map<NodeId, std::vector<scada::NodeState>> rows;
};

// Silences logging while it exists: the long-chain tests would print a
// record per node.
class ScopedLoggingOff {
 public:
  // The Boost.Log core is one object for the whole process, so this mutes every logger, not just
  // the manager's. The destructor turns logging on whatever the state was before, so instances are
  // not meant to be nested.
  ScopedLoggingOff() { boost::log::core::get()->set_logging_enabled(false); }
  ~ScopedLoggingOff() { boost::log::core::get()->set_logging_enabled(true); }
};

// Builds a record with just its identity and links; attributes and properties stay at their
// defaults, and a test that needs them fills them in afterwards.
scada::NodeState Record(
    NodeId node_id, NodeId type_id, NodeId parent_id,
    std::vector<scada::ReferenceDescription> references = {}) {
  scada::NodeState record;
  record.node_id = std::move(node_id);
  record.type_definition_id = std::move(type_id);
  record.parent_id = std::move(parent_id);
  record.references = std::move(references);
  return record;
}

// Formats sit directly under TsFormats unless a parent is given, so passing another format's id,
// such as NodeId(2, 14), nests one format in another.
scada::NodeState FormatRecord(uint32_t number, NodeId parent = id::TsFormats) {
  return Record(NodeId(number, 14), id::TsFormatType, std::move(parent));
}

scada::NodeState UserRecord(
    uint32_t number, std::vector<scada::ReferenceDescription> refs = {}) {
  return Record(NodeId(number, 5), id::UserType, id::Users, std::move(refs));
}

class ServerNodeManagerTest : public ::testing::Test {
 protected:
  ServerNodeManagerTest()
      : address_space_(std::make_shared<AddressSpaceImpl2>(
            std::make_shared<NestedLogger>())),
        database_(std::make_shared<FakeConfigurationDatabase>()) {
    // The result is dropped: the call is made for its effect, ahead of any manager. Later tests
    // build file paths from the same function's return value.
    TestHistoryDirectory();
  }

  // Creates the manager on the first call, so that a test can fill database_->rows and set up a
  // log sink first. A test that needs other context arguments must assign manager_ before it calls
  // this; the later calls then return that object.
  ServerNodeManager& Manager() {
    if (!manager_) {
      manager_ = std::make_unique<ServerNodeManager>(ServerNodeManagerContext{
          io_context_, address_space_, nullptr, database_});
    }
    return *manager_;
  }

  scada::Node* Node(const NodeId& node_id) {
    return address_space_->GetNode(node_id);
  }

  // Picks one channel and keeps the order of the records, so that an exact sequence can be
  // compared even while other channels log in between.
  std::vector<std::string> Messages(const TestLogSink& log,
                                    const std::string& channel) {
    std::vector<std::string> messages;
    for (const TestLogRecord& record : log.Records()) {
      if (record.channel == channel) messages.push_back(record.message);
    }
    return messages;
  }

  // Members are destroyed in reverse order: the manager goes first, while the database, the
  // address space and the io context it was given still exist. Keep manager_ last and io_context_
  // first.
  boost::asio::io_context io_context_;
  std::shared_ptr<AddressSpaceImpl2> address_space_;
  std::shared_ptr<FakeConfigurationDatabase> database_;
  std::unique_ptr<ServerNodeManager> manager_;
};

TEST_F(ServerNodeManagerTest, EmptyConfigurationStartsTheTypeModel) {
  // The sink has to exist before Manager() is first called, or the messages logged while the
  // manager is being built would be missed.
  TestLogSink log;
  Manager().Startup();
  EXPECT_NE(Node(id::TsFormatType), nullptr);
  EXPECT_NE(Node(id::RootUser), nullptr);
  EXPECT_THAT(
      Messages(log, "NodeManager"),
      ElementsAre("Initialization", "Initialization finished", "Startup...",
                  "Startup finished"));

  // Every table is registered before the first read, in list order.
  std::vector<std::string> names;
  std::vector<int32_t> table_ids;
  for (const TableSchema& schema : database_->schemas) {
    names.push_back(schema.name);
    table_ids.push_back(schema.table_id);
  }
  // The ids are not ascending (12, 3, 14 near the end), so the comparison pins the order of the
  // list itself; sorting the tables by id would break it.
  EXPECT_THAT(table_ids,
              ElementsAre(1, 2, 4, 5, 6, 9, 10, 11, 17, 18, 12, 3, 14, 16));
  EXPECT_EQ(names.front(), "DiscreteItemType");
  EXPECT_EQ(names.back(), "TransmissionItemType");
  // One read for each of the 14 registered tables. The first read is of the type whose table was
  // registered first.
  ASSERT_EQ(database_->reads.size(), 14u);
  EXPECT_EQ(database_->reads.front(), id::DiscreteItemType);
  // The database workers log until their files are closed: stop them
  // while the log sink exists.
  Manager().Shutdown();
}

TEST_F(ServerNodeManagerTest, TableFieldsFollowTheTypeChain) {
  Manager().Startup();
  // Points into database_->schemas, which stays valid because nothing registers another table once
  // Startup() has returned.
  std::map<std::string, const TableSchema*> by_name;
  for (const TableSchema& schema : database_->schemas)
    by_name[schema.name] = &schema;

  // Reduces a table's fields to name and value type, in column order. at() throws for a table that
  // was not registered, which fails the test instead of comparing an empty list.
  auto fields = [&](const std::string& table) {
    std::vector<std::pair<std::string, int32_t>> result;
    for (const auto& field : by_name.at(table)->fields)
      result.push_back({field.name, field.value_type});
    return result;
  };
  using Field = std::pair<std::string, int32_t>;
  EXPECT_THAT(fields("UserType"), ElementsAre(Field{"AccessRights", 6}));
  EXPECT_THAT(fields("TsFormatType"),
              ElementsAre(Field{"OpenLabel", 14}, Field{"CloseLabel", 14},
                          Field{"OpenColor", 6}, Field{"CloseColor", 6}));
  EXPECT_EQ(by_name.at("TsFormatType")->fields[0].property_declaration_id,
            id::OpenLabel);

  // A discrete item: the data item's fields come before its own, and
  // within each type the properties before the reference fields.
  const auto discrete = fields("DiscreteItemType");
  // Gives the index of the first field with that name, or discrete.size() when there is none. The
  // two assertions below rule out that last value before it is used as an index.
  auto position = [&](const std::string& name) {
    return std::find_if(discrete.begin(), discrete.end(),
                        [&](const Field& f) { return f.first == name; }) -
           discrete.begin();
  };
  ASSERT_LT(position("Alias"), static_cast<long>(discrete.size()));
  ASSERT_LT(position("Inverted"), static_cast<long>(discrete.size()));
  EXPECT_LT(position("Alias"), position("Inverted"));
  EXPECT_EQ(discrete[position("Inverted")].second, 1);
  bool has_reference_field = false;
  // Fields of value type 15 are the reference fields; it is enough that one of them is present
  // among the item's own and inherited fields.
  for (const Field& field : discrete) has_reference_field |= field.second == 15;
  EXPECT_TRUE(has_reference_field);
}

TEST_F(ServerNodeManagerTest, RecordsBecomeNodesParentsFirst) {
  TestLogSink log;
  // The parent has the greater id; the refused record (its parent is
  // missing) does not stop the others.
  database_->rows[id::TsFormatType] = {FormatRecord(1, NodeId(2, 14)),
                                       FormatRecord(2)};
  // Parent NodeId(99, 4) does not exist, so this device is the record that gets refused. It lives
  // in a different table from the formats, so the check also covers going on from one table to the
  // others.
  database_->rows[id::Iec61850DeviceType] = {
      Record(NodeId(5, 17), id::Iec61850DeviceType, NodeId(99, 4))};
  // The missing target, 77, stands between two that exist, so the link to format 1 is made only if
  // the manager carries on after the failure.
  database_->rows[id::UserType] = {
      UserRecord(1, {{id::HasTsFormat, true, NodeId(2, 14)},
                     {id::HasTsFormat, true, NodeId(77, 14)},
                     {id::HasTsFormat, true, NodeId(1, 14)}})};
  Manager().Startup();

  ASSERT_NE(Node(NodeId(1, 14)), nullptr);
  EXPECT_EQ(scada::GetParent(*Node(NodeId(1, 14))), Node(NodeId(2, 14)));
  EXPECT_EQ(scada::GetParent(*Node(NodeId(2, 14))), Node(id::TsFormats));
  EXPECT_EQ(Node(NodeId(5, 17)), nullptr);

  // Both existing targets linked, the missing one logged.
  scada::Node* user = Node(NodeId(1, 5));
  ASSERT_NE(user, nullptr);
  std::vector<NodeId> formats;
  for (const scada::Reference& r :
       scada::FilterReferences(*user, id::HasTsFormat))
    formats.push_back(r.node->id());
  // The links keep the order of the record's references, 2 then 1, with the missing one simply
  // left out.
  EXPECT_THAT(formats, ElementsAre(NodeId(2, 14), NodeId(1, 14)));

  auto refused = log.Find("Can't add node");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].severity, kLogWarning);
  // Ids are logged as a namespace name and a number: NodeId(5, 17) appears as IEC61850_DEV.5.
  EXPECT_EQ(refused[0].attributes["NodeId"], "IEC61850_DEV.5");
  EXPECT_EQ(refused[0].attributes["ErrorString"], "Bad_WrongParentId");
  auto missing = log.Find("Can't add reference: the target not wasn't found");
  ASSERT_EQ(missing.size(), 1u);
  // Reads as source, reference type, target: user NodeId(1, 5), then HasTsFormat, then the format
  // NodeId(77, 14). The attribute key and the message are looked up letter for letter, so a change
  // to the logged text has to be made here too.
  EXPECT_EQ(missing[0].attributes["Refrence"],
            "{USER.1}-{SCADA.154}->{TS_PARAMS.77}");
  // The database workers log until their files are closed: stop them
  // while the log sink exists.
  Manager().Shutdown();
}

TEST_F(ServerNodeManagerTest, ParentLoopEndsStartupWithCycles) {
  // Each format names the other as its parent, so neither can be placed first.
  database_->rows[id::TsFormatType] = {FormatRecord(1, NodeId(2, 14)),
                                       FormatRecord(2, NodeId(1, 14))};
  // Only std::runtime_error is caught, and its text is compared as well; an exception of another
  // type leaves the test body and fails the test.
  try {
    Manager().Startup();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Cycles");
  }
}

TEST(ServerNodeManagerSortTest, SortByParent) {
  // Parents first whatever the order; a later duplicate replaces the
  // earlier record; a self-parent is a loop.
  std::vector<scada::NodeState> records = {
      FormatRecord(1, NodeId(3, 14)), FormatRecord(3, NodeId(2, 14)),
      FormatRecord(2), FormatRecord(4, NodeId(3, 14)),
      FormatRecord(4, NodeId(1, 14))};
  std::vector<NodeId> ids;
  std::vector<NodeId> parents;
  for (const auto& record : ServerNodeManager::SortByParent(records)) {
    ids.push_back(record.node_id);
    parents.push_back(record.parent_id);
  }
  // Record 1 needs 3, and 3 needs 2, so the walk from the first record yields 2, 3, 1. Record 4 is
  // left for last.
  EXPECT_THAT(ids, ElementsAre(NodeId(2, 14), NodeId(3, 14), NodeId(1, 14),
                               NodeId(4, 14)));
  // Record 4 is given twice, with parent 3 and then parent 1. It comes out once, with parent 1,
  // which shows that the later record won.
  EXPECT_EQ(parents.back(), NodeId(1, 14));

  EXPECT_THROW(
      ServerNodeManager::SortByParent({FormatRecord(1, NodeId(1, 14))}),
      std::runtime_error);
}

TEST(ServerNodeManagerSortTest, LongParentChainNeedsNoDeepStack) {
  // Each record's parent is the next one: a chain as deep as the
  // configuration, which a recursive walk could not take on the small stack.
  // Sorting is quick: the chain is as deep in every build.
  constexpr uint32_t kCount = 20000;
  std::vector<scada::NodeState> records;
  records.reserve(kCount);
  // The first record is the deepest and only the last, number 20000, hangs on TsFormats. The walk
  // from record 1 therefore has to pass through the whole chain before it can emit anything.
  for (uint32_t i = 1; i <= kCount; ++i)
    records.push_back(
        FormatRecord(i, i == kCount ? id::TsFormats : NodeId(i + 1, 14)));
  std::vector<scada::NodeState> sorted;
  // Only the sort runs on the small stack. The input is built and the result is checked outside,
  // and sorted is declared outside so that it outlives the call.
  testing_support::RunOnStack(kSmallStack, [&] {
    sorted = ServerNodeManager::SortByParent(records);
  });
  ASSERT_EQ(sorted.size(), kCount);
  // The input order is fully reversed: the root of the chain, 20000, comes first and record 1
  // last.
  EXPECT_EQ(sorted.front().node_id, NodeId(kCount, 14));
  EXPECT_EQ(sorted.back().node_id, NodeId(1, 14));
}

TEST_F(ServerNodeManagerTest, StartOrderPutsDependenciesFirst) {
  // Format 9 is the parent of format 1, and the user refers to format 1, so the expected order 9,
  // 1, user does not follow from the numbers.
  database_->rows[id::TsFormatType] = {FormatRecord(9),
                                       FormatRecord(1, NodeId(9, 14))};
  database_->rows[id::UserType] = {
      UserRecord(1, {{id::HasTsFormat, true, NodeId(1, 14)}})};
  Manager().Startup();
  std::vector<scada::Node*> order =
      ServerNodeManager::GetStartOrder(*address_space_);
  // The order has as many entries as the address space has nodes, so the type model is included
  // along with the nodes made from rows.
  EXPECT_EQ(order.size(), address_space_->node_count());
  // Returns order.size() for a node that is not in the list, which is greater than the position of
  // every listed node.
  auto position = [&](const NodeId& node_id) {
    return std::find(order.begin(), order.end(), Node(node_id)) - order.begin();
  };
  // A node after its parents, its type and what it references.
  EXPECT_LT(position(id::ObjectsFolder), position(id::Users));
  EXPECT_LT(position(id::Users), position(NodeId(1, 5)));
  EXPECT_LT(position(id::UserType), position(NodeId(1, 5)));
  EXPECT_LT(position(NodeId(9, 14)), position(NodeId(1, 14)));
  EXPECT_LT(position(NodeId(1, 14)), position(NodeId(1, 5)));
  // Members come after their owner (their parent).
  EXPECT_LT(position(NodeId(1, 5)), position(NodeId("USER.1!AccessRights", 0)));
}

TEST_F(ServerNodeManagerTest, LongChainOfNodesStartsWithoutDeepStack) {
  // Folders nested deep: the start order walks from each node to its
  // parents first, on a stack that a walk with a frame per level would
  // overflow.
  constexpr uint32_t kCount = testing_support::kDeepInput;
  ScopedLoggingOff logging_off;
  std::vector<scada::NodeState> records;
  for (uint32_t i = 1; i <= kCount; ++i) {
    // Folder 1 sits in ObjectsFolder and each later folder in the one before it, so folder kCount
    // is kCount levels below ObjectsFolder.
    records.push_back(Record(NodeId(i, 4000), id::FolderType,
                             i == 1 ? id::ObjectsFolder : NodeId(i - 1, 4000)));
  }
  database_->rows[id::UserType] = records;  // Any table serves here.
  std::vector<scada::Node*> order;
  // Manager() is first called in here, so building the manager, the startup and the ordering all
  // have to fit on the small stack.
  testing_support::RunOnStack(kSmallStack, [&] {
    Manager().Startup();
    order = ServerNodeManager::GetStartOrder(*address_space_);
  });
  ASSERT_NE(Node(NodeId(kCount, 4000)), nullptr);
  auto position = [&](const NodeId& node_id) {
    return std::find(order.begin(), order.end(), Node(node_id)) - order.begin();
  };
  EXPECT_LT(position(NodeId(1, 4000)), position(NodeId(kCount, 4000)));
}

TEST_F(ServerNodeManagerTest, ReadRunsInlineOnTheIoThreadOtherwisePosted) {
  Manager().Startup();
  const std::vector<scada::ReadValueId> ids = {
      {id::RootUser, scada::AttributeId::DISPLAY_NAME}};
  int calls = 0;
  // Shared by both reads. It counts its calls, and the tests on calls below tell whether the
  // answer came inside Read() or later.
  auto callback = [&](Status&& status, std::vector<scada::DataValue>&& values) {
    ++calls;
    EXPECT_EQ(status, Status(StatusCode::Good));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].value, scada::Variant(u"root"));
  };

  // From outside the io thread: posted.
  Manager().Read(ids, callback);
  EXPECT_EQ(calls, 0);
  // Runs the handlers that are ready and returns without waiting, so calls goes from 0 to 1 here
  // and not inside Read().
  io_context_.poll();
  EXPECT_EQ(calls, 1);

  // On the io thread: inside the call.
  io_context_.restart();
  // A handler run by poll() counts as being on the io thread, although it is the same thread that
  // made the first read. calls must be 2 before the handler ends, and still 2 after the poll, so
  // the answer is not posted a second time.
  boost::asio::post(io_context_, [&] {
    Manager().Read(ids, callback);
    EXPECT_EQ(calls, 2);
  });
  io_context_.poll();
  EXPECT_EQ(calls, 2);
}

TEST_F(ServerNodeManagerTest, ImmediateAndMissingAnswers) {
  TestLogSink log;
  Manager().Startup();
  bool translated = false;
  Manager().TranslateBrowsePath(
      id::RootUser, {},
      [&](Status&& status, std::vector<NodeId>&& targets, int index) {
        translated = true;
        EXPECT_EQ(status.full_code(), 0x80000000u);
        EXPECT_TRUE(targets.empty());
        EXPECT_EQ(index, 0);
      });
  // No poll has run since the call, so the callback must have been called before
  // TranslateBrowsePath() returned.
  EXPECT_TRUE(translated);

  Status raw_status;
  Manager().HistoryReadRaw({NodeId(404, 7)},
                           [&](Status&& status, std::vector<scada::DataValue>&&,
                               std::vector<char>&& cp) {
                             raw_status = status;
                             EXPECT_TRUE(cp.empty());
                           });
  io_context_.poll();
  EXPECT_EQ(raw_status.full_code(), 0x80050000u);
  // Ownership does not depend on the node being present: NodeId(404, 7) is the same id for which
  // the history read has just failed.
  EXPECT_TRUE(Manager().OwnsNode(NodeId(404, 7)));
  // The database workers log until their files are closed: stop them
  // while the log sink exists.
  Manager().Shutdown();
}

TEST_F(ServerNodeManagerTest, MonitoredItemOfMissingNodeReportsOneBadValue) {
  Manager().Startup();
  std::shared_ptr<scada::MonitoredItem> item =
      Manager().CreateMonitoredItem({NodeId(404, 7)}, {});
  // A missing node still yields an item; the failure is reported later, through the data change
  // handler.
  ASSERT_NE(item, nullptr);
  std::vector<scada::DataValue> values;
  item->set_data_change_handler(
      [&](const scada::DataValue& value) { values.push_back(value); });
  // Nothing arrives inside Subscribe(): the bad value is delivered by the poll below, exactly
  // once.
  item->Subscribe();
  EXPECT_TRUE(values.empty());
  io_context_.poll();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].status_code, StatusCode::Bad);
}

// Records the thread that destroys it.
struct DestructionProbe {
  // Writes to *where when destroyed, so the target must outlive the probe. A null pointer turns
  // the recording off.
  explicit DestructionProbe(std::thread::id* where) : where(where) {}
  ~DestructionProbe() {
    if (where) *where = std::this_thread::get_id();
  }
  std::thread::id* where;
};

TEST_F(ServerNodeManagerTest, MonitoredItemIsReleasedOnTheIoThread) {
  Manager().Startup();
  // A property's id is its owner's logged name, an exclamation mark and the property name, in
  // namespace 0. SCADA.234 stands for number 234 in namespace 7, just as NodeId(900, 7) is logged
  // as SCADA.900.
  const NodeId property_id("SCADA.234!AccessRights", 0);
  ASSERT_NE(Node(property_id), nullptr);

  // Keeps run() from returning while no handler is queued, so the loop is still there when the
  // item is created and later released.
  auto work = boost::asio::make_work_guard(io_context_);
  std::thread io_thread([&] { io_context_.run(); });
  const std::thread::id io_thread_id = io_thread.get_id();

  std::thread::id destroyed_on;
  std::promise<scada::DataValue> first_value;
  {
    auto item = Manager().CreateMonitoredItem({property_id}, {});
    // Declared after item, so at the end of the block this local reference is dropped before the
    // item's wrapper. The handler's copy is then the last one, and the probe records the thread on
    // which the handler is destroyed.
    auto probe = std::make_shared<DestructionProbe>(&destroyed_on);
    bool delivered = false;
    item->set_data_change_handler([probe, &first_value, delivered](
                                      const scada::DataValue& value) mutable {
      // A promise accepts one value and throws on a second set_value(), so later changes are
      // ignored. The flag is the lambda's own copy, which is why the lambda is mutable.
      if (!delivered) first_value.set_value(value);
      delivered = true;
    });
    item->Subscribe();
    auto future = first_value.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    EXPECT_EQ(future.get().value, scada::Variant(3));
    // The wrapper goes here, on this thread; the handler (and the item that
    // holds it) must go on the io thread.
  }
  std::promise<void> drained;
  // Handlers run in the order posted on this single thread, so once this one has run, a release
  // posted before it has run too. stop() below would leave queued handlers unrun.
  boost::asio::post(io_context_, [&] { drained.set_value(); });
  drained.get_future().wait();
  // The statistics timer keeps the loop busy for good.
  io_context_.stop();
  // Joining before destroyed_on is read makes the io thread's write visible here, with no lock
  // needed.
  io_thread.join();
  EXPECT_EQ(destroyed_on, io_thread_id);
}

TEST_F(ServerNodeManagerTest, ShutdownStopsTheNodesOnce) {
  Manager().Startup();
  Manager().Shutdown();
  Manager().Shutdown();
  // Set up after both shutdowns, so it holds only what destruction logs. A single "Destroying"
  // shows that the destructor does not go through the logged shutdown steps again.
  TestLogSink log;
  manager_.reset();
  EXPECT_THAT(Messages(log, "NodeManager"), ElementsAre("Destroying"));
}

// The real SQLite configuration: rows written in one run of the server
// become the same nodes in the next.
TEST(ServerNodeManagerSqliteTest, StoredRecordsBecomeNodesAfterRestart) {
  // mkdtemp() replaces the X characters in place, so this must be a writable array. The same
  // buffer then names the directory for the clean-up at the end.
  char dir_template[] = "/tmp/node_managers_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const base::FilePath directory(dir_template);

  // One run of the server, from start to stop. The manager is built from the other members, so it
  // has to be declared after them; it is also destroyed before them.
  struct Run {
    explicit Run(const base::FilePath& directory)
        : address_space(std::make_shared<AddressSpaceImpl2>(
              std::make_shared<NestedLogger>())),
          database(CreateConfigurationDatabase("SQLite", directory)),
          manager(ServerNodeManagerContext{io_context, address_space, nullptr,
                                           database}) {
      manager.Startup();
    }
    ~Run() { manager.Shutdown(); }

    boost::asio::io_context io_context;
    std::shared_ptr<AddressSpaceImpl2> address_space;
    std::shared_ptr<ConfigurationDatabase> database;
    ServerNodeManager manager;
  };

  {
    // Each run has its own block, so the first manager is shut down and its database object
    // released before the second run opens the same directory.
    Run run(directory);
    scada::NodeState format =
        Record(NodeId(1, 14), id::TsFormatType, id::TsFormats);
    format.attributes.display_name = u"Выключатель";
    format.properties = {{id::OpenLabel, scada::Variant(u"Откл")},
                         {id::CloseColor, scada::Variant(255)}};
    // The rows go to the database alone, not through the manager, so their nodes appear only when
    // the second run reads them. Inserting after the run has started matters, because Startup() is
    // what registers the tables.
    ASSERT_EQ(run.database->InsertNode(format), Status(StatusCode::Good));
    scada::NodeState user = UserRecord(1);
    user.attributes.display_name = u"Оператор";
    user.properties = {{id::AccessRights, scada::Variant(5)}};
    ASSERT_EQ(run.database->InsertNode(user), Status(StatusCode::Good));
  }
  {
    Run run(directory);
    auto* format =
        dynamic_cast<TsFormat*>(run.address_space->GetNode(NodeId(1, 14)));
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->GetDisplayName(), u"Выключатель");
    EXPECT_EQ(format->open_label(), u"Откл");
    EXPECT_EQ(format->close_color(), 255);
    EXPECT_EQ(scada::GetParent(*format),
              run.address_space->GetNode(id::TsFormats));
    auto* user = dynamic_cast<User*>(run.address_space->GetNode(NodeId(1, 5)));
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->access_rights(), 5);
    // The stored 5 is checked twice: through the user object's accessor and as the value of the
    // property's own variable node, whose id is built from USER.1, the logged name of NodeId(1,
    // 5).
    scada::Variable* rights = scada::AsVariable(
        run.address_space->GetNode(NodeId("USER.1!AccessRights", 0)));
    ASSERT_NE(rights, nullptr);
    EXPECT_EQ(rights->GetValue().value, scada::Variant(5));
  }
  std::filesystem::remove_all(dir_template);
}


// A node whose shut-down hook fails.
class ThrowingShutdownNode : public scada::GenericObject {
 public:
  using scada::GenericObject::GenericObject;
  void Shutdown() override { throw std::runtime_error("hook failed"); }
};

TEST_F(ServerNodeManagerTest, ShutdownGoesOnPastAFailingNode) {
  Manager().Startup();
  address_space_->AddNode(std::make_unique<ThrowingShutdownNode>(
      NodeId(900, 7), scada::QualifiedName("bad"), u"bad"));
  // Starts after Startup(), so the first message on the channel is the shutdown's own.
  TestLogSink log;
  Manager().Shutdown();
  const std::vector<std::string> messages = Messages(log, "NodeManager");
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Shutdown...");
  EXPECT_EQ(messages[1], "Write last values");
  EXPECT_EQ(messages[2], "Shutdown objects");
  EXPECT_EQ(messages.back(), "Shutdown finished");
  auto failed = log.Find("Can't shut down node");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].severity, kLogError);
  EXPECT_EQ(failed[0].attributes["NodeId"], "SCADA.900");
  // The "System" database, stopped after the failing node, closed its file
  // before the shutdown returned.
  EXPECT_EQ(log.Find("Closed").size(), 1u);
}

TEST_F(ServerNodeManagerTest, EventsAreNumberedStoredAndAcknowledged) {
  ServerEventManager event_manager(ServerEventManagerContext{io_context_});
  // Assigned before the first Manager() call, which would otherwise build a manager without the
  // event manager.
  manager_ = std::make_unique<ServerNodeManager>(ServerNodeManagerContext{
      io_context_, address_space_, nullptr, database_, nullptr,
      &event_manager});
  Manager().Startup();
  EXPECT_TRUE(std::filesystem::exists(TestHistoryDirectory() +
                                      "/System/history"));

  scada::Event event;
  event.time = base::Time::Now();
  event.node_id = NodeId(1, 5);
  event_manager.NotifyEvent(event);
  io_context_.poll();
  ASSERT_EQ(event_manager.unacked_events().size(), 1u);
  // Unacknowledged events are keyed by the number they were given, and that key is what
  // Acknowledge() takes.
  const uint32_t acknowledge_id = event_manager.unacked_events().begin()->first;
  Manager().Acknowledge(acknowledge_id, NodeId(1, 5));
  // A poll that runs out of work leaves the io context stopped, and later polls then run nothing
  // until restart() is called.
  io_context_.restart();
  io_context_.poll();
  EXPECT_TRUE(event_manager.unacked_events().empty());

  // The callback fills a promise, so get() below waits for the answer whichever thread delivers
  // it.
  std::promise<std::pair<Status, std::vector<scada::Event>>> read;
  Manager().HistoryReadEvents(
      id::RootFolder, {}, {}, scada::EventFilter{3},
      [&](Status&& status, std::vector<scada::Event>&& events) {
        read.set_value({status, std::move(events)});
      });
  io_context_.restart();
  io_context_.poll();
  auto [status, events] = read.get_future().get();
  EXPECT_TRUE(status.good());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].acked);
  EXPECT_EQ(events[0].acknowledged_user_id, NodeId(1, 5));
  Manager().Shutdown();
}


TEST_F(ServerNodeManagerTest, VariableReferencingADatabaseIsRecorded) {
  Manager().Startup();
  auto* variable = address_space_->AddNode(
      std::make_unique<scada::GenericVariable>(NodeId(70700, 7),
                                               scada::QualifiedName("v"), u"v",
                                               nullptr, scada::Variant()));
  ASSERT_NE(variable, nullptr);
  // Recorded through this manager's own monitored items, which subscribe
  // on the io thread.
  scada::AddReference(*address_space_, id::ObjectHistoricalDb, *variable,
                      *Node(id::System));
  io_context_.poll();
  base::Time time = base::Time::Now();
  // The times grow by one millisecond, so the second 1.0 differs from the first in time but not in
  // value.
  for (double value : {1.0, 1.0, 2.0}) {
    time += base::TimeDelta::FromMilliseconds(1);
    variable->SetValue(scada::DataValue(value, 0, time, time));
  }
  Manager().Shutdown();

  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK,
            sqlite3_open((TestHistoryDirectory() + "/System/history").c_str(),
                         &db));
  sqlite3_stmt* statement = nullptr;
  // The item id packs the node id into 64 bits, namespace above number: 7 * 4294967296 + 70700 =
  // 30064841772. A change to NodeId(70700, 7) needs a new number here.
  ASSERT_EQ(SQLITE_OK,
            sqlite3_prepare_v2(db,
                               "SELECT group_concat(value) FROM timed_data "
                               "WHERE item_id=30064841772",
                               -1, &statement, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement));
  // Three values were set but two rows are found: the repeated 1.0 added none. The text belongs to
  // the statement, so it has to be compared before sqlite3_finalize().
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
               "1.0,2.0");
  // The statement goes first, because sqlite3_close() refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

}  // namespace
