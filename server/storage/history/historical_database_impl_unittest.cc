/*
 * Exercises the database node that keeps item values and events in a SQLite file, from opening and
 * reading to pruning, recording and closing. The fixture builds an in-memory address space, adds
 * database nodes over a temporary directory and shuts them down in its destructor. Database work
 * runs on a worker, so tests post a request whose callback signals an event and wait for it, which
 * also flushes whatever was queued before. A callback that blocks instead holds the worker while a
 * test queues writes or moves the fake clock. Outcomes are checked through callbacks, captured log
 * records, notifier events and row counts read straight from the file.
 */
#include "server/storage/history/historical_database_impl.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "common/executor.h"
#include "common/logger.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_builder_impl.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"
#include "core/monitored_item_service.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/interfaces/event_notifier.h"
#include "server/logging/test_log_sink.h"
#include "server/storage/history/fake_history_database.h"
#include "server/storage/history/item_history_recorder.h"
#include "server/storage/history/sqlite_database.h"

namespace {

namespace fs = std::filesystem;
namespace id = scada::id;
using scada::NodeId;

// Small microsecond counts give exact, ordered times that are easy to compare. Zero gives the null
// time, which the recorder steps below use for a value without a source time.
base::Time HistoryTestTime(int64_t us) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(us));
}

// Collects raised events for later checks. The mutex lets one thread raise events while another
// reads the list.
class HistoryTestNotifier : public EventNotifier {
 public:
  void NotifyEvent(const scada::Event& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  void NotifyModelChanged(const scada::ModelChangeEvent& event) override {}
  void NotifyNodeSemanticsChanged(const NodeId& node_id,
                                  const NodeId& type_definition_id) override {}

  // Returns a copy made under the lock, so the caller can walk it while more events arrive.
  std::vector<scada::Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<scada::Event> events_;
};

// Subscribes to the values of the variables of the address space.
class HistoryTestItemService : public scada::MonitoredItemService {
 public:
  explicit HistoryTestItemService(AddressSpaceImpl& address_space)
      : address_space_(address_space) {}
  // Resolves the id at call time, so a variable added after this service was built is found too.
  // An id with no variable behind it yields a null item, which the recorder test at the end relies
  // on.
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override {
    scada::Variable* variable =
        scada::AsVariable(address_space_.GetNode(value_id.node_id));
    if (!variable) return nullptr;
    return scada::CreateMonitoredItem(variable->GetVariableHandle());
  }

 private:
  // Not owned. The fixture declares its address space before this service, so the reference stays
  // valid for the service's whole life.
  AddressSpaceImpl& address_space_;
};

// Owns a uniquely named directory under the system's temporary path and removes it with its
// contents on destruction.
class HistoryTestDir {
 public:
  HistoryTestDir() {
    std::string pattern =
        (fs::temp_directory_path() / "history-node-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of
    // `pattern`. The returned pointer points into that buffer and is copied into `path_` before
    // the buffer goes.
    path_ = mkdtemp(pattern.data());
  }
  ~HistoryTestDir() {
    std::error_code error;
    // One test leaves a directory without write permission, and entries in such a directory cannot
    // be unlinked. Owner rights are therefore restored on everything before the removal.
    for (auto& entry : fs::recursive_directory_iterator(path_, error))
      fs::permissions(entry.path(), fs::perms::owner_all, error);
    fs::permissions(path_, fs::perms::owner_all, error);
    fs::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens the file over its own connection and counts rows. `table` is pasted in after FROM, so it
// may carry a WHERE clause, as the sqlite_master checks do. A failed open or query gives -1, which
// keeps a missing table apart from an empty one, which gives 0.
int64_t CountRows(const std::string& file, const std::string& table) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM " + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    // The statement has to be finalized before the close, or sqlite3_close would refuse with
    // SQLITE_BUSY. Finalizing a null statement, as after a failed prepare, does nothing.
    sqlite3_finalize(statement);
  }
  // Called even when the open failed, since SQLite usually hands out a handle then too and it must
  // be released.
  sqlite3_close(db);
  return count;
}

// Member order matters here: the log sink, directory, clock, io_context and notifier are declared
// before the address space that owns the database nodes, so they are still alive when the fixture
// lets go of it.
class HistoricalDatabaseImplTest : public ::testing::Test {
 protected:
  HistoricalDatabaseImplTest()
      : address_space_(std::make_shared<AddressSpaceImpl2>(
            std::make_shared<NestedLogger>())),
        item_service_(*address_space_) {
    // Fills the address space with the type model. AddDatabase looks up HistoricalDatabaseType in
    // it, and the reference and property ids used by the tests come from there as well.
    GenericNodeFactory factory(*address_space_);
    CreateScadaAddressSpace(*address_space_, factory);
  }

  // Runs before any member is destroyed, so a worker can still reach the clock and notifier while
  // it is told to stop. Databases that a test has already closed get a second Shutdown, so that
  // call must be repeatable.
  ~HistoricalDatabaseImplTest() override {
    for (HistoricalDatabaseImpl* database : databases_) database->Shutdown();
  }

  // `history_dir` null: the fixture's folder.
  HistoricalDatabaseImpl& AddDatabase(NodeId node_id, int depth_days = 1,
                                      const char* history_dir = nullptr) {
    // The pointer stays valid because the directory's path never changes after construction. Null
    // and "" differ: null picks the fixture's directory, while "" is passed on as a database with
    // no history directory.
    if (!history_dir) history_dir = dir_.path().c_str();
    NodeBuilderImpl builder(*address_space_);
    auto node = std::make_unique<HistoricalDatabaseImpl>(
        builder, HistoricalDatabaseContext{io_context_,
                                           base::FilePath(history_dir),
                                           &item_service_, &notifier_,
                                           &tick_clock_});
    node->SetNodeId(std::move(node_id));
    scada::AddReference(*address_space_, id::HasTypeDefinition, *node,
                        *address_space_->GetNode(id::HistoricalDatabaseType));
    // The node's own members, such as its properties, need ids before they can be registered. The
    // type definition reference added just above is skipped because its target is the shared type
    // node, which must keep its id.
    for (const scada::Reference& member : node->forward_references()) {
      if (member.type->id() == id::HasTypeDefinition) continue;
      // Deriving the member's id from its parent's id and its browse name keeps the members of
      // several databases apart in one address space.
      member.node->SetNodeId(scada::MakeNestedNodeId(
          node->id(), member.node->GetBrowseName().name));
      address_space_->AddStaticNode(*member.node);
    }
    EXPECT_TRUE(
        scada::SetPropertyValue(*node, id::Depth, scada::Variant(depth_days))
            .good());
    // Ownership passes to the address space here; `databases_` and the returned reference merely
    // point at the node.
    HistoricalDatabaseImpl* database = address_space_->AddNode(std::move(node));
    // The ids of the tests are free in the type model.
    EXPECT_NE(database, nullptr);
    databases_.push_back(database);
    return *database;
  }

  // The variables share the browse name "v" and differ by id alone. Each starts with an empty
  // value, so a test has to call SetValue before there is something to record.
  scada::Variable& AddVariable(NodeId node_id) {
    auto variable = std::make_unique<scada::GenericVariable>(
        node_id, scada::QualifiedName("v"), u"v", nullptr, scada::Variant());
    return *address_space_->AddNode(std::move(variable));
  }

  // Returns once every task posted to the database so far has run.
  static void Drain(HistoricalDatabase& database) {
    // The callback captures this local by reference, which is sound because the function cannot
    // return before the callback has signalled.
    base::WaitableEvent done;
    database.GetItemsInfo([&](std::vector<scada::ItemInfo>&&) { done.Signal(); });
    done.Wait();
  }

  // Turns the asynchronous read into a blocking call. Both time bounds are passed as null times,
  // and the node defaults to the root folder because other nodes are refused. Since the request
  // queues behind earlier writes, callers need no Drain first.
  static std::pair<scada::Status, std::vector<scada::Event>> ReadEvents(
      HistoricalDatabase& database, const NodeId& node_id = id::RootFolder) {
    base::WaitableEvent done;
    std::pair<scada::Status, std::vector<scada::Event>> result{
        scada::StatusCode::Good, {}};
    database.HistoryReadEvents(
        node_id, base::Time(), base::Time(), scada::EventFilter{3},
        [&](scada::Status&& status, std::vector<scada::Event>&& events) {
          // The result must be stored before the signal, as the waiting thread may return it the
          // moment it wakes.
          result = {status, std::move(events)};
          done.Signal();
        });
    done.Wait();
    return result;
  }

  // Blocks like ReadEvents. If the database failed to call back, the test would hang here rather
  // than fail an expectation.
  static std::vector<scada::ItemInfo> ItemsInfo(HistoricalDatabase& database) {
    base::WaitableEvent done;
    std::vector<scada::ItemInfo> result;
    database.GetItemsInfo([&](std::vector<scada::ItemInfo>&& items) {
      result = std::move(items);
      done.Signal();
    });
    done.Wait();
    return result;
  }

  // Shutdown requests the close and WaitClosed blocks until it is done. Tests that open the file
  // with CountRows or delete its directory call this first.
  void Close(HistoricalDatabaseImpl& database) {
    database.Shutdown();
    database.WaitClosed();
  }

  // `component` is the directory name made from the node's numeric id, for example "5" for
  // NodeId(5, 7); the namespace index has no part in it.
  std::string FileOf(const std::string& component) {
    return dir_.path() + "/" + component + "/history";
  }

  // Declared first, so it is in place before the other members are built and outlives them all.
  TestLogSink log_;
  HistoryTestDir dir_;
  // Advanced only while the worker is held, so the worker reads it after.
  base::TestTickClock tick_clock_;
  // The fixture never runs it. Handlers posted here wait until a test calls run() itself, as
  // FailedValueStopsRecordingUntilRestarted does.
  boost::asio::io_context io_context_;
  HistoryTestNotifier notifier_;
  std::shared_ptr<AddressSpaceImpl2> address_space_;
  HistoryTestItemService item_service_;
  std::vector<HistoricalDatabaseImpl*> databases_;
};

TEST_F(HistoricalDatabaseImplTest, KeepsItsFileInADirectoryNamedAfterItsId) {
  struct Case {
    NodeId node_id;
    const char* directory;
  };
  // The id is written as a signed 32-bit number, so 12345 stays "12345" while 0xFFFFFFFF, or
  // 4294967295 unsigned, becomes "-1".
  const Case cases[] = {{NodeId(12345, 7), "12345"},
                        {NodeId(0xFFFFFFFFu, 7), "-1"}};
  for (const Case& c : cases) {
    HistoricalDatabaseImpl& database = AddDatabase(c.node_id);
    database.Startup();
    // The file is opened on the worker, so its existence can be checked only after a round trip
    // through the queue.
    Drain(database);
    EXPECT_TRUE(fs::exists(FileOf(c.directory))) << c.directory;
    Close(database);
  }
  EXPECT_EQ(log_.Find("Opening...").size(), 2u);
  EXPECT_EQ(log_.Find("Closed").size(), 2u);
}

TEST_F(HistoricalDatabaseImplTest, StoresEventsAndAnswersOnlyTheRootFolder) {
  HistoricalDatabaseImpl& database = AddDatabase(NodeId(5, 7));
  database.Startup();
  scada::Event event;
  event.time = base::Time::Now();
  event.node_id = NodeId(77, 7);
  event.acknowledge_id = 1;
  database.WriteEvent(event);
  // Matched to the event by the acknowledge id 1 set above. The read that follows is queued behind
  // both calls, so it has to see the event already acknowledged.
  database.AcknowledgeEvent(1, base::Time::Now(), NodeId(9, 7));

  auto [status, events] = ReadEvents(database);
  EXPECT_TRUE(status.good());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].acked);
  EXPECT_EQ(events[0].acknowledged_user_id, NodeId(9, 7));
  EXPECT_EQ(log_.Find("Read events complete").size(), 1u);

  // Even the database's own id is refused: events are answered for the root folder alone.
  auto [other_status, other_events] = ReadEvents(database, NodeId(5, 7));
  EXPECT_EQ(other_status.code(), scada::StatusCode::Bad_WrongNodeId);
  EXPECT_TRUE(other_events.empty());

  // Only numeric ids have a place in the file.
  database.WriteValue(NodeId("text", 7), scada::DataValue(1.0, 0, event.time,
                                                          event.time));
  // Checked without a Drain, so the value has to be dropped and logged within the WriteValue call
  // itself, before anything reaches the worker.
  EXPECT_EQ(log_.Find("Value of a non-numeric id is dropped").size(), 1u);
}

TEST_F(HistoricalDatabaseImplTest, EventPagesGoOnFromTheirPoints) {
  HistoricalDatabaseImpl& database = AddDatabase(NodeId(5, 7));
  // Set before Startup. The first number caps a page at two events, so five events need pages of
  // 2, 2 and 1.
  database.set_event_page_limits_for_testing({2, 1 << 20, 1 << 20});
  database.Startup();
  const base::Time time = base::Time::Now();
  for (uint32_t i = 1; i <= 5; ++i) {
    scada::Event event;
    // All five events share one time, so a continuation point resting on time alone would repeat
    // or skip events at a page break.
    event.time = time;
    event.acknowledge_id = i;
    database.WriteEvent(event);
  }

  // Blocking wrapper around one page request. An empty point asks for the first page, and the
  // point it returns is the one to pass in for the next.
  auto read_page = [&](const NodeId& node_id, std::vector<char> point) {
    scada::HistoryReadEventsDetails details;
    details.node_id = node_id;
    details.filter.types = 3;
    details.continuation_point = std::move(point);
    base::WaitableEvent done;
    scada::Status status = scada::StatusCode::Good;
    std::vector<scada::Event> events;
    std::vector<char> next;
    database.HistoryReadEventsPage(
        details,
        [&](scada::Status&& page_status, std::vector<scada::Event>&& page,
            std::vector<char>&& page_point) {
          status = page_status;
          events = std::move(page);
          next = std::move(page_point);
          done.Signal();
        });
    done.Wait();
    return std::make_tuple(status, events, next);
  };

  std::vector<uint32_t> ids;
  std::vector<char> point;
  int pages = 0;
  // The body has to run once before the test of `point`, because an empty point means both "start"
  // on the way in and "no more pages" on the way out.
  do {
    auto [status, events, next] = read_page(id::RootFolder, point);
    ASSERT_TRUE(status.good());
    EXPECT_LE(events.size(), 2u);
    for (const auto& event : events) ids.push_back(event.acknowledge_id);
    point = next;
    // Stops the loop if the point never becomes empty, so a paging error fails the test instead of
    // hanging it.
    ASSERT_LT(++pages, 10);
  } while (!point.empty());
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pages, 3);

  // Bytes that the database never issued as a point must give an error status rather than restart
  // from the first page.
  EXPECT_EQ(std::get<0>(read_page(id::RootFolder, {'x'})).code(),
            scada::StatusCode::Bad);
  EXPECT_EQ(std::get<0>(read_page(NodeId(5, 7), {})).code(),
            scada::StatusCode::Bad_WrongNodeId);
}

// Keeps delayed tasks until a test runs them.
class HistoryManualExecutor : public Executor {
 public:
  void PostDelayedTask(int64_t delay_ns, std::function<void()> task) override {
    delays.push_back(delay_ns);
    tasks.push_back(std::move(task));
  }
  int32_t GetPendingTaskCount() const override {
    return static_cast<int32_t>(tasks.size());
  }
  // Moves the task out and erases its slot before running it, because a repeating task posts its
  // next turn into the same vector while it runs. The queue must not be empty.
  void RunOne() {
    auto task = std::move(tasks.front());
    tasks.erase(tasks.begin());
    task();
  }
  // Grows with every post and is never trimmed, unlike `tasks`, so its size tells how many turns
  // were scheduled in total.
  std::vector<int64_t> delays;
  std::vector<std::function<void()>> tasks;
};

TEST(HistoryRepeatingTaskTest, RunsUntilItsFlagIsReleased) {
  HistoryManualExecutor executor;
  auto flag = std::make_shared<bool>(false);
  int runs = 0;
  PostRepeatingTask(executor, 5'000'000'000, flag, [&] { ++runs; });
  executor.RunOne();
  executor.RunOne();
  EXPECT_EQ(runs, 2);
  // Three posts of 5 seconds: the initial one plus one after each of the two runs. The third turn
  // is still queued at this point.
  EXPECT_EQ(executor.delays, (std::vector<int64_t>(3, 5'000'000'000)));
  // A turn already queued when the flag goes does nothing and ends the
  // loop.
  flag.reset();
  // For this to work the queued task must not keep the flag alive by itself; it can only observe
  // whether its owner still holds it.
  executor.RunOne();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(executor.tasks.empty());
  // Nothing starts without a flag.
  PostRepeatingTask(executor, 1, nullptr, [&] { ++runs; });
  EXPECT_TRUE(executor.tasks.empty());
}

// With no worker running, requests must be answered on the spot, with an empty list or a Bad
// status, and WaitClosed must return at once. A value written in this state is dropped without
// creating the directory.
TEST_F(HistoricalDatabaseImplTest, NeverStartedNodeAnswersAtOnce) {
  HistoricalDatabaseImpl& database = AddDatabase(NodeId(5, 7));
  EXPECT_TRUE(ItemsInfo(database).empty());
  EXPECT_EQ(ReadEvents(database).first.code(), scada::StatusCode::Bad);
  database.WriteValue(NodeId(6, 7), scada::DataValue(1.0, 0, base::Time::Now(),
                                                     base::Time::Now()));
  database.Shutdown();
  database.WaitClosed();
  EXPECT_FALSE(fs::exists(dir_.path() + "/5"));
}

TEST_F(HistoricalDatabaseImplTest, BrokenFileIsAnErrorOfThatNodeOnly) {
  struct Case {
    const char* name;
    NodeId node_id;
    std::function<void(const std::string& dir)> prepare;
    bool no_history_dir = false;
  };
  // Each `prepare` sets up the broken state before Startup: bytes that are no SQLite file, a valid
  // SQLite file with a different table, or a directory in which no file can be created. The last
  // two cases need no preparation, since the id or the empty path is itself the problem.
  const Case cases[] = {
      {"garbage", NodeId(70011, 7),
       [](const std::string& dir) {
         fs::create_directories(dir);
         FILE* f = fopen((dir + "/history").c_str(), "wb");
         fputs(std::string(4096, 'g').c_str(), f);
         fclose(f);
       }},
      {"foreign", NodeId(70012, 7),
       [](const std::string& dir) {
         fs::create_directories(dir);
         sqlite3* db = nullptr;
         sqlite3_open((dir + "/history").c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"read-only directory", NodeId(70013, 7),
       [](const std::string& dir) {
         fs::create_directories(dir);
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"non-numeric id", NodeId("text", 7), nullptr},
      {"no history directory", NodeId(70014, 7), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (geteuid() == 0 && std::string(c.name) == "read-only directory")
      continue;  // root writes anyway
    // The numeric id is read only for cases with a `prepare`; the text id has none, so it never
    // gets here.
    if (c.prepare)
      c.prepare(dir_.path() + "/" +
                std::to_string(c.node_id.GetNumericId()));
    // Counts records of every severity. It marks where this case's records begin, so errors logged
    // by earlier cases are not counted again.
    const size_t errors_before = log_.Records().size();
    HistoricalDatabaseImpl& database =
        AddDatabase(c.node_id, 1, c.no_history_dir ? "" : nullptr);
    database.Startup();
    database.WriteValue(NodeId(6, 7), scada::DataValue(1.0, 0, base::Time::Now(),
                                                       base::Time::Now()));
    database.WriteValue(NodeId(6, 7), scada::DataValue(2.0, 0, base::Time::Now(),
                                                       base::Time::Now()));
    // Apart from checking the answer, these two blocking reads make sure that the open and both
    // writes have been dealt with before the log is examined.
    EXPECT_TRUE(ItemsInfo(database).empty());
    EXPECT_EQ(ReadEvents(database).first.code(), scada::StatusCode::Bad);
    int errors = 0;
    const auto records = log_.Records();
    for (size_t i = errors_before; i < records.size(); ++i) {
      if (records[i].severity == kLogError) {
        ++errors;
        // The file's failures carry SQLite's text; an unusable id or a
        // missing directory is named by the node's id.
        EXPECT_NE(records[i].attributes.count(
                      c.node_id.is_numeric() && !c.no_history_dir
                          ? "ErrorString"
                          : "NodeId"),
                  0u);
      }
    }
    // The requests that follow within the minute add no Error.
    EXPECT_EQ(errors, 1);
    Close(database);
  }
}

TEST_F(HistoricalDatabaseImplTest, OldFileReadsAsBeforeAndGetsTheItemIndex) {
  const std::string file = FileOf("70021");
  fs::create_directories(fs::path(file).parent_path());
  ASSERT_TRUE(history::WriteFileWithoutItemIndex(file, {6, 9}, 100));

  // The stored times lie a few microseconds after the Windows epoch, so with a finite depth the
  // rows would count as expired. Pruning has to be off for them to survive.
  HistoricalDatabaseImpl& database =
      AddDatabase(NodeId(70021, 7), HistoricalDatabaseImpl::kNoPruningDays);
  database.Startup();
  scada::HistoryReadRawDetails details;
  details.node_id = NodeId(6, 7);
  details.from = HistoryTestTime(1);
  details.to = HistoryTestTime(1000);
  base::WaitableEvent done;
  std::vector<scada::DataValue> values;
  database.HistoryReadRaw(details, [&](scada::Status&& status,
                                       std::vector<scada::DataValue>&& read,
                                       std::vector<char>&&) {
    EXPECT_TRUE(status.good());
    values = std::move(read);
    done.Signal();
  });
  done.Wait();
  ASSERT_EQ(values.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    // The expected values run from 16 at i = 0 to 1006 at i = 99, with source times of 1 to 100
    // microseconds, in ascending order.
    EXPECT_EQ(values[i].value, scada::Variant(double((i + 1) * 10 + 6))) << i;
    EXPECT_EQ(values[i].source_time, HistoryTestTime(i + 1)) << i;
  }
  // A file this small gets the index in the first step, queued at the open
  // and so run before the close.
  Close(database);
  // Two items of 100 values each: adding the index must not lose or duplicate rows.
  EXPECT_EQ(CountRows(file, "timed_data"), 200);
  EXPECT_EQ(CountRows(file,
                      "sqlite_master WHERE name IN ('timed_data_index', "
                      "'timed_data_item_index')"),
            2);
  // No schema object with "pending" in its name may remain once the index is complete.
  EXPECT_EQ(CountRows(file, "sqlite_master WHERE name LIKE '%pending%'"), 0);
}

TEST_F(HistoricalDatabaseImplTest, WriteQueueMonitorRaisesAndClears) {
  HistoricalDatabaseImpl& database = AddDatabase(NodeId(5, 7));
  database.Startup();
  Drain(database);
  // Holds the worker while the writes queue up.
  base::WaitableEvent gate;
  // The callback runs on the worker and blocks it there, so the writes below pile up until the
  // gate is signalled.
  database.GetItemsInfo([&](std::vector<scada::ItemInfo>&&) { gate.Wait(); });
  const base::Time now = base::Time::Now();
  // Takes the queue past the limit of 10000. The monitor reports 10000 on reaching the limit and
  // 9999 on falling below it, and stays silent in between, so exactly two events are expected.
  for (int i = 0; i < 10001; ++i)
    database.WriteValue(NodeId(6, 7), scada::DataValue(double(i), 0, now, now));
  gate.Signal();
  Drain(database);

  std::vector<scada::Event> queue_events;
  for (const scada::Event& event : notifier_.events()) {
    // rfind with position 0 is a prefix test. It keeps events raised for other reasons out of the
    // count.
    if (event.message.rfind(u"Очередь записи", 0) == 0)
      queue_events.push_back(event);
  }
  ASSERT_EQ(queue_events.size(), 2u);
  EXPECT_EQ(queue_events[0].message,
            u"Очередь записи: критическое значение - 10000");
  EXPECT_EQ(queue_events[0].severity, 60u);
  EXPECT_EQ(queue_events[0].node_id, NodeId(5, 7));
  EXPECT_EQ(queue_events[1].message, u"Очередь записи: значение в норме - 9999");
  EXPECT_EQ(queue_events[1].severity, 0u);
}

TEST_F(HistoricalDatabaseImplTest, WriteDelayMonitorRaisesAndClears) {
  HistoricalDatabaseImpl& database = AddDatabase(NodeId(5, 7));
  database.Startup();
  Drain(database);
  // Makes one write wait exactly `delay` by the fake clock: the worker is held, the write is
  // queued, the clock moves, and then the worker goes on. Queuing the write after the advance
  // would make the measured delay zero.
  auto write_after = [&](base::TimeDelta delay) {
    base::WaitableEvent gate;
    database.GetItemsInfo([&](std::vector<scada::ItemInfo>&&) { gate.Wait(); });
    const base::Time now = base::Time::Now();
    database.WriteValue(NodeId(6, 7), scada::DataValue(1.0, 0, now, now));
    tick_clock_.Advance(delay);
    gate.Signal();
    // Also keeps `gate` alive until the worker has left its Wait, since the gate is a local of
    // this lambda.
    Drain(database);
  };
  write_after(base::TimeDelta::FromMilliseconds(999));
  EXPECT_TRUE(notifier_.events().empty());
  // 1000 ms reaches the limit and raises, 1500 ms is still above it and adds nothing, and 999 ms
  // clears. Together with the silent first write this leaves two events.
  write_after(base::TimeDelta::FromMilliseconds(1000));
  write_after(base::TimeDelta::FromMilliseconds(1500));
  write_after(base::TimeDelta::FromMilliseconds(999));
  const auto events = notifier_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message,
            u"Задержка записи (мс): критическое значение - 1000");
  EXPECT_EQ(events[0].severity, 60u);
  EXPECT_EQ(events[1].message, u"Задержка записи (мс): значение в норме - 999");
  EXPECT_EQ(events[1].severity, 0u);

  // Once the close is requested nothing more is raised.
  base::WaitableEvent gate;
  database.GetItemsInfo([&](std::vector<scada::ItemInfo>&&) { gate.Wait(); });
  const base::Time now = base::Time::Now();
  database.WriteValue(NodeId(6, 7), scada::DataValue(2.0, 0, now, now));
  tick_clock_.Advance(base::TimeDelta::FromSeconds(5));
  // Must come before the gate is signalled. The queued write is now 5 seconds late and would
  // otherwise raise a third event when the worker reaches it.
  database.Shutdown();
  gate.Signal();
  database.WaitClosed();
  EXPECT_EQ(notifier_.events().size(), 2u);
}

TEST(HistoryThresholdMonitorTest, ReportsEachCrossingOnce) {
  std::vector<std::pair<bool, int64_t>> reports;
  ThresholdMonitor monitor(1000, [&](bool exceeded, int64_t value) {
    reports.push_back({exceeded, value});
  });
  // Reaching the limit counts as exceeded. 5 and 999 are silent, 1000 raises, 2000 and 1000 repeat
  // the state, 999 clears, 0 repeats, and the last 1000 raises again.
  for (int64_t value : {5, 999, 1000, 2000, 1000, 999, 0, 1000})
    monitor.Update(value);
  EXPECT_EQ(reports, (std::vector<std::pair<bool, int64_t>>{
                         {true, 1000}, {false, 999}, {true, 1000}}));
}

TEST(HistoryDepthTest, DaysToDepth) {
  struct Case {
    int days;
    base::TimeDelta depth;
  };
  // A day is 86,400,000,000 microseconds. 106751991 days come to 9,223,372,022,400,000,000, just
  // under the signed 64-bit maximum of 9,223,372,036,854,775,807, and one more day passes it. Zero
  // stays a real depth of nothing and does not mean "unlimited".
  const Case cases[] = {
      {0, base::TimeDelta()},
      {7, base::TimeDelta::FromDays(7)},
      {106751991, base::TimeDelta::FromDays(106751991)},
      // Overflowing microseconds, the "none" value and a negative count all
      // mean no pruning.
      {106751992, base::TimeDelta::Max()},
      {2147483647, base::TimeDelta::Max()},
      {-1, base::TimeDelta::Max()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HistoricalDatabaseImpl::GetDepth(c.days), c.depth) << c.days;
}

TEST_F(HistoricalDatabaseImplTest, ShrinkingDepthPrunesAtOnce) {
  HistoricalDatabaseImpl& database = AddDatabase(NodeId(5, 7), 30);
  database.Startup();
  const base::Time now = base::Time::Now();
  // Both ages lie within the initial 30 days, so nothing may be pruned until the depth drops to 7.
  // Then the 20-day-old value and event go and the 1-day-old ones stay, which leaves one row in
  // each table.
  for (int days_ago : {20, 1}) {
    const base::Time time = now - base::TimeDelta::FromDays(days_ago);
    database.WriteValue(NodeId(6, 7), scada::DataValue(1.0, 0, time, time));
    scada::Event event;
    event.time = time;
    event.acknowledge_id = days_ago;  // unacknowledged ones go too
    database.WriteEvent(event);
  }
  Drain(database);

  // Raising the depth only logs the change.
  ASSERT_TRUE(scada::SetPropertyValue(database, id::Depth, 60).good());
  // The call carries just the id of the changed property, not its value, so the property must be
  // set first for the node to pick up the new depth.
  database.OnModified(0, {id::Depth});
  Drain(database);
  EXPECT_EQ(log_.Find("Depth changed").size(), 1u);
  EXPECT_TRUE(log_.Find("Shrinking...").empty());

  ASSERT_TRUE(scada::SetPropertyValue(database, id::Depth, 7).good());
  database.OnModified(0, {id::Depth});
  Drain(database);
  EXPECT_EQ(log_.Find("Depth changed").size(), 2u);
  EXPECT_EQ(log_.Find("Shrinking...").size(), 1u);

  // The same depth again changes nothing; a negative one prunes nothing.
  database.OnModified(0, {id::Depth});
  ASSERT_TRUE(scada::SetPropertyValue(database, id::Depth, -1).good());
  database.OnModified(0, {id::Depth});
  Drain(database);
  // The three changes are 30 to 60, 60 to 7 and 7 to -1. The repeated 7 in between is not logged.
  EXPECT_EQ(log_.Find("Depth changed").size(), 3u);
  EXPECT_EQ(log_.Find("Shrinking...").size(), 1u);
  EXPECT_EQ(log_.Find("Negative depth: nothing is pruned").size(), 1u);
  Close(database);

  EXPECT_EQ(CountRows(FileOf("5"), "timed_data"), 1);
  EXPECT_EQ(CountRows(FileOf("5"), "events"), 1);

  // After shutdown a change reaches nothing.
  database.OnModified(0, {id::Depth});
}

TEST_F(HistoricalDatabaseImplTest, RecordsVariablesAndForgetsADeletedOne) {
  HistoricalDatabaseImpl& database = AddDatabase(NodeId(5, 7));
  // One variable is linked before Startup and the other while the database runs, as recorders must
  // be created on both paths.
  scada::Variable& before = AddVariable(NodeId(100, 7));
  scada::AddReference(*address_space_, id::ObjectHistoricalDb, before,
                      database);
  database.Startup();
  scada::Variable& after = AddVariable(NodeId(101, 7));
  scada::AddReference(*address_space_, id::ObjectHistoricalDb, after, database);
  EXPECT_EQ(database.recorder_count(), 2u);

  base::Time time = base::Time::Now();
  for (scada::Variable* variable : {&before, &after}) {
    for (double value : {1.0, 2.0}) {
      // Each value gets a later time and differs from the one before it, so the recorder has no
      // reason to skip any. That makes four rows, two for each variable.
      time += base::TimeDelta::FromMicroseconds(1);
      variable->SetValue(scada::DataValue(value, 0, time, time));
    }
  }
  Drain(database);

  scada::DeleteReference(*scada::AsReferenceType(address_space_->GetNode(
                             id::ObjectHistoricalDb)),
                         before, database);
  // The recorder is gone as soon as the reference is, while the stored rows are removed on the
  // worker. That is why the log is checked after a Drain and the count is not.
  EXPECT_EQ(database.recorder_count(), 1u);
  Drain(database);
  EXPECT_EQ(log_.Find("Cleaning up node history").size(), 1u);
  EXPECT_EQ(log_.Find("Cleanup complete").size(), 1u);
  Close(database);

  EXPECT_EQ(CountRows(FileOf("5"), "timed_data"), 2);

  // After shutdown a new reference gets no recorder.
  scada::Variable& late = AddVariable(NodeId(102, 7));
  scada::AddReference(*address_space_, id::ObjectHistoricalDb, late, database);
  // Zero rather than one: the shutdown has also released the recorder of the variable that was
  // still linked.
  EXPECT_EQ(database.recorder_count(), 0u);

  // Deleting the node removes its directory, but never follows a link out
  // of it.
  const std::string outside = dir_.path() + "/outside";
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, dir_.path() + "/5/link");
  // Called after Close, so the history file is no longer in use when its directory is removed.
  database.OnDeleting();
  EXPECT_FALSE(fs::exists(dir_.path() + "/5"));
  EXPECT_TRUE(fs::exists(outside));
}

// Records what a recorder passes on.
class HistoryTestDatabase : public HistoricalDatabase {
 public:
  // The read methods here never call back, so a test must not wait on them. WriteValue alone has
  // an effect.
  void GetItemsInfo(const scada::ItemsInfoCallback& callback) override {}
  void WriteItemsInfo(const scada::ItemInfo& item) override {}
  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      const scada::HistoryReadRawCallback& callback) override {}
  void HistoryReadEvents(
      const NodeId& node_id, base::Time from, base::Time to,
      const scada::EventFilter& filter,
      const scada::HistoryReadEventsCallback& callback) override {}
  void WriteValue(const NodeId& item, const scada::DataValue& value) override {
    written.push_back(value);
  }
  void WriteEvent(const scada::Event& event) override {}
  void AcknowledgeEvent(uint32_t acknowledge_id, base::Time acknowledge_time,
                        const NodeId& user) override {}
  void DeleteItemHistory(const NodeId& item) override {}

  std::vector<scada::DataValue> written;
};

TEST(ItemHistoryRecorderTest, WritesChangesWithTimeAndValue) {
  constexpr scada::Qualifier kSporadic = 0x400;
  struct Step {
    scada::Variant value;
    scada::Qualifier qualifier;
    int64_t source_time;
    bool written;
  };
  // The steps share one recorder, so their order matters. Step 6 writes nothing but makes the
  // empty value at time 14 the last one. Step 7, at time 5, differs from it and is written without
  // replacing it. Step 8 repeats 2.0 at time 15 and is still written, because it is compared with
  // the empty value.
  const Step steps[] = {
      {1.0, 0, 10, true},           // the first value
      {1.0, 0, 11, false},          // only the time is newer
      {1.0, kSporadic, 12, true},   // the qualifier changed
      {1.0, kSporadic, 13, true},   // sporadic values always count
      {2.0, 0, 0, false},           // no source time
      {scada::Variant(), 1, 14, false},  // empty, but becomes the last value
      {2.0, 0, 5, true},            // older, differs from the last
      {2.0, 0, 15, true},           // the older one did not become the last
  };
  HistoryTestDatabase database;
  boost::asio::io_context io_context;
  ItemHistoryRecorder recorder(database, NodeId(1, 7), io_context);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    const base::Time time = HistoryTestTime(step.source_time);
    // Record is called directly, without Start, so no subscription is involved and the result
    // shows the decision for this one value.
    EXPECT_EQ(recorder.Record(scada::DataValue(step.value, step.qualifier, time,
                                               time)),
              step.written)
        << i;
  }
}

TEST_F(HistoricalDatabaseImplTest, FailedValueStopsRecordingUntilRestarted) {
  HistoryTestDatabase database;
  scada::Variable& variable = AddVariable(NodeId(100, 7));
  ItemHistoryRecorder recorder(database, variable.id(), io_context_);
  const base::Time t1 = base::Time::Now();
  variable.SetValue(scada::DataValue(1.0, 0, t1, t1));
  recorder.Start(&item_service_);
  // The current value arrives at subscription.
  ASSERT_EQ(database.written.size(), 1u);

  variable.Shutdown();
  // Checked before the io_context has run, so recording must stop during the variable's Shutdown
  // call and not in a posted handler.
  EXPECT_FALSE(recorder.recording());
  const base::Time t2 = t1 + base::TimeDelta::FromSeconds(1);
  variable.SetValue(scada::DataValue(2.0, 0, t2, t2));
  EXPECT_EQ(database.written.size(), 1u);
  // Runs the handlers posted so far and returns when no work is left. The context is then stopped,
  // so handlers posted later stay queued.
  io_context_.run();

  recorder.Start(&item_service_);
  EXPECT_TRUE(recorder.recording());
  const base::Time t3 = t2 + base::TimeDelta::FromSeconds(1);
  variable.SetValue(scada::DataValue(3.0, 0, t3, t3));
  // Looks at the last value rather than the count, because the new subscription may deliver the
  // variable's current value first.
  EXPECT_EQ(database.written.back().value, scada::Variant(3.0));

  // A node that cannot be monitored is simply not recorded.
  ItemHistoryRecorder missing(database, NodeId(999, 7), io_context_);
  missing.Start(&item_service_);
  EXPECT_FALSE(missing.recording());
}

}  // namespace
