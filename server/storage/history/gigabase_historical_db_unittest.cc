/*
 * Exercises the history store against a real "history.gb" in a temporary folder, one store at a
 * time, through its public calls. A fixture opens the store, reads values back as minutes from a
 * fixed base time, and can close the store to count records in the file itself. Posted commit
 * tasks wait in the fixture's executor until a test runs them, so a grouped commit happens at a
 * known point; closing the store commits what is left. The last tests make a commit fail through a
 * file size limit and kill a writing child process to check what survives.
 */
#include "server/storage/history/gigabase_historical_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "base/strings/utf_string_conversions.h"
#include "base/time/tick_clock.h"
#include "common/executor.h"
#include "server/storage/history/fake_history_database.h"
#include "server/storage/objectdb/object_database.h"

namespace {

namespace fs = std::filesystem;
using history::GigabaseHistoricalDB;

// Moves 10 ms forward at every reading.
class SteppingTickClock : public base::TickClock {
 public:
  // Steps before it answers: the first reading is 1.010 s, the second 1.020 s. The member is
  // mutable because the interface makes this method const.
  base::TimeTicks NowTicks() const override {
    now_ = now_ + base::TimeDelta::FromMilliseconds(10);
    return now_;
  }

 private:
  mutable base::TimeTicks now_ = base::TimeTicks() + base::TimeDelta::FromSeconds(1);
};

// The base lies far from the null time, so negative minutes still give real times and stay
// distinct from base::Time(), which the reads take as "no bound".
base::Time GbAt(int minutes) {
  return base::Time::FromDeltaSinceWindowsEpoch(
             base::TimeDelta::FromDays(150000)) +
         base::TimeDelta::FromMinutes(minutes);
}

scada::DataValue GbValue(double value, int minutes) {
  scada::DataValue result;
  result.value = value;
  result.source_time = GbAt(minutes);
  result.server_time = GbAt(minutes);
  return result;
}

// Unacknowledged events in one store need distinct acknowledge ids, since a taken one makes
// WriteEvent throw; the acknowledged events here pass 0.
scada::Event GbEvent(int minutes, bool acked, uint32_t acknowledge_id,
                     scada::NodeId node = scada::NodeId(100, 1)) {
  scada::Event event;
  event.time = GbAt(minutes);
  event.node_id = node;
  event.acked = acked;
  event.acknowledge_id = acknowledge_id;
  return event;
}

class GigabaseHistoricalDBTest : public ::testing::Test {
 protected:
  // Closes the store while the folder and the executor it refers to still exist, because its
  // destructor commits to the file.
  ~GigabaseHistoricalDBTest() override { store_.reset(); }

  GigabaseHistoricalDB& Open(const base::TickClock* clock = nullptr) {
    // The old store must go before the new one is built: a plain assignment would construct the
    // second while the first still holds the file locked.
    store_.reset();
    store_ = std::make_unique<GigabaseHistoricalDB>(
        executor_, base::FilePath(dir_), nullptr, clock);
    return *store_;
  }

  // Records per table of the closed file.
  std::map<std::string, size_t> TableSizes() {
    // Closing commits pending changes and frees the file for the direct open below. store_ stays
    // null afterwards, so a test calls this last or opens again before using the store.
    store_.reset();
    std::string error;
    auto db = objectdb::Database::Open(dir_ + "/history.gb", &error);
    EXPECT_TRUE(db) << error;
    std::map<std::string, size_t> sizes;
    for (const auto& name : db->TableNames())
      sizes[name] = db->FindTable(name)->size();
    return sizes;
  }

  // Drains one read transaction and returns the source times as minutes from GbAt(0), in the order
  // delivered. A `from` later than `to` reads backward; a batch of 0 leaves the batch size to the
  // store.
  std::vector<int64_t> Read(const scada::NodeId& item, base::Time from,
                            base::Time to, size_t batch = 0) {
    scada::HistoryReadRawDetails details;
    details.node_id = item;
    details.from = from;
    details.to = to;
    auto transaction = store_->CreateReadValuesTransaction(details);
    std::vector<scada::DataValue> values;
    // The cap turns a transaction that does not report its end into a failed comparison instead of
    // a hang.
    for (int i = 0; i < 1000; ++i) {
      size_t before = values.size();
      bool done = transaction->Read(batch, values);
      if (batch) {
        EXPECT_LE(values.size() - before, batch);
      }
      if (done)
        break;
    }
    std::vector<int64_t> minutes;
    for (const auto& v : values)
      minutes.push_back((v.source_time - GbAt(0)).InMinutes());
    return minutes;
  }

  // The mask 3 brings acknowledged and unacknowledged events, 1 just the acknowledged ones and 0
  // none. Both null times leave the range open.
  std::vector<scada::Event> Events(uint32_t types = 3) {
    std::vector<scada::Event> events;
    store_->ReadEvents(base::Time(), base::Time(), {types}, events);
    return events;
  }

  history::TemporaryHistoryFolder folder_;
  const std::string dir_ = folder_.path();
  history::KeepingExecutor executor_;
  std::unique_ptr<GigabaseHistoricalDB> store_;
};

TEST_F(GigabaseHistoricalDBTest, ValueReadsStartWithTheLastValueBefore) {
  auto& store = Open();
  const scada::NodeId item(5, 1);
  // Minute 30 is written twice and both values must survive. The other item's value at minute 15
  // lies inside several ranges below and would show up if a read mixed items.
  for (int m : {-30, 0, 10, 20, 30, 30, 60})
    store.WriteValue(item, GbValue(m, m));
  store.WriteValue(scada::NodeId(6, 1), GbValue(1, 15));
  // Forward reads put the last value strictly before `from` in front: from 10 gives 0, 10, 20,
  // although a value sits on 10 itself. `to` is inclusive, so reading up to 30 returns both values
  // there. In the empty range 40 to 50 only one of the two values at 30 comes back, as the single
  // predecessor.
  struct Case {
    const char* name;
    base::Time from, to;
    size_t batch;
    std::vector<int64_t> minutes;
  } cases[] = {
      {"range with a value before", GbAt(5), GbAt(30), 0, {0, 10, 20, 30, 30}},
      {"from on a value", GbAt(10), GbAt(20), 0, {0, 10, 20}},
      {"batches of one", GbAt(5), GbAt(30), 1, {0, 10, 20, 30, 30}},
      {"no upper bound", GbAt(25), base::Time(), 2, {20, 30, 30, 60}},
      {"nothing before", GbAt(-60), GbAt(0), 0, {-30, 0}},
      {"empty range", GbAt(40), GbAt(50), 0, {30}},
      // Backward: newest first, the last value before `to` at the end.
      {"backward", GbAt(30), GbAt(5), 0, {30, 30, 20, 10, 0}},
      {"backward in batches", GbAt(30), GbAt(5), 2, {30, 30, 20, 10, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Read(item, c.from, c.to, c.batch), c.minutes) << c.name;
}

// Values of namespace 7 are written to the second value table, but neither
// reads nor item deletion look there for that namespace.
TEST_F(GigabaseHistoricalDBTest, NamespaceSevenIsStoredButNotReadOrDeleted) {
  auto& store = Open();
  // Namespaces 2 and 7 share the table and its item numbers: distinct ones
  // here.
  store.WriteValue(scada::NodeId(6, 7), GbValue(1, 10));
  store.WriteValue(scada::NodeId(5, 2), GbValue(2, 10));
  store.WriteValue(scada::NodeId(5, 1), GbValue(3, 10));
  // A value without a double form stores nothing.
  scada::DataValue text = GbValue(0, 11);
  text.value = std::string("text");
  store.WriteValue(scada::NodeId(5, 1), text);

  EXPECT_TRUE(Read(scada::NodeId(6, 7), GbAt(0), GbAt(60)).empty());
  EXPECT_EQ(Read(scada::NodeId(5, 2), GbAt(0), GbAt(60)),
            std::vector<int64_t>{10});
  EXPECT_EQ(store.DeleteItemHistory(scada::NodeId(6, 7)), 0);
  // Items are stored by their numeric id, so a string id throws; the table counts below show that
  // it leaves no record.
  EXPECT_THROW(store.WriteValue(scada::NodeId("text", 1), GbValue(1, 1)),
               std::bad_variant_access);
  auto sizes = TableSizes();
  // One record comes from namespace 7 and one from namespace 2, so the unread value really is in
  // the file.
  EXPECT_EQ(sizes["ArchiveTit"], 2u);
  EXPECT_EQ(sizes["ArchiveTs"], 1u);
}

TEST_F(GigabaseHistoricalDBTest, EventsComeBackInWriteOrderWithCutMessages) {
  auto& store = Open();
  // Written first but later in time than the second event, so sorting by time would swap the two.
  scada::Event late = GbEvent(30, true, 0);
  // 99 bytes, then a two-byte character cut after its first byte.
  late.message = base::UTF8ToUTF16(std::string(99, 'a') + "Жx");
  late.user_id = scada::NodeId(8, 5);
  store.WriteEvent(late);
  store.WriteEvent(GbEvent(10, false, 1, scada::NodeId(7, 200)));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].time, GbAt(30));
  // The stored text ends after 100 bytes: the 99 letters and half of the two-byte character, which
  // decodes to the replacement character. The x is gone.
  EXPECT_EQ(events[0].message,
            base::UTF8ToUTF16(std::string(99, 'a')) + u"\uFFFD");
  EXPECT_EQ(events[0].user_id, scada::NodeId(8, 5));
  EXPECT_EQ(events[1].time, GbAt(10));
  EXPECT_EQ(events[1].node_id, scada::NodeId(7, 200));
  EXPECT_TRUE(events[1].user_id.IsNull());
  EXPECT_TRUE(Events(0).empty());
}

TEST_F(GigabaseHistoricalDBTest, AcknowledgeAnswersWhetherItAcknowledged) {
  auto& store = Open();
  store.WriteEvent(GbEvent(10, false, 1));
  store.WriteEvent(GbEvent(20, false, 2));
  EXPECT_TRUE(store.AcknowledgeEvent(1, GbAt(11), scada::NodeId(3, 5)));
  EXPECT_FALSE(store.AcknowledgeEvent(1, GbAt(12), scada::NodeId(3, 5)));
  EXPECT_FALSE(store.AcknowledgeEvent(99, GbAt(12), scada::NodeId(3, 5)));
  auto events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  // Minute 11, not 12: the refused second acknowledgement must leave the first one's time
  // untouched.
  EXPECT_EQ(events[0].acknowledged_time, GbAt(11));
  // The acknowledge id stays with the acknowledged event.
  EXPECT_EQ(events[0].acknowledge_id, 1u);

  // A second unacknowledged event with a taken acknowledge id is refused
  // whole: no event stays that could never be acknowledged.
  EXPECT_THROW(store.WriteEvent(GbEvent(30, false, 2)), std::exception);
  EXPECT_EQ(Events().size(), 2u);

  // A link whose event is gone (an older file) is dropped on acknowledge.
  store_.reset();
  {
    std::string error;
    auto db = objectdb::Database::Open(dir_ + "/history.gb", &error);
    ASSERT_TRUE(db) << error;
    objectdb::Table* events_table = db->FindTable("ArchiveEvent");
    // Event 1 is already acknowledged, so this matches just event 2. Removing the record directly
    // in the table leaves its link in "UnackedEvent" behind.
    objectdb::Query unacked;
    unacked.equal = {{"acked", objectdb::Value::Int(0)}};
    ASSERT_EQ(events_table->Remove(events_table->Select(unacked)), 1u);
    ASSERT_TRUE(db->Commit());
  }
  Open();
  EXPECT_FALSE(store_->AcknowledgeEvent(2, GbAt(21), scada::NodeId(3, 5)));
  EXPECT_EQ(TableSizes()["UnackedEvent"], 0u);
}

TEST_F(GigabaseHistoricalDBTest, RetentionRemovesAThousandPerCallOnce) {
  base::TestTickClock clock;  // the time budget never runs out here
  // The odd i give 600 unacknowledged events with ids 1001 to 2199, all different and clear of the
  // 5 used below.
  auto& store = Open(&clock);
  // 1,200 events before minute 100 (every other one unacknowledged), one at
  // minute 100 that stays.
  for (int i = 0; i < 1200; ++i)
    store.WriteEvent(GbEvent(i % 100, i % 2 == 0, i % 2 ? 1000 + i : 0));
  store.WriteEvent(GbEvent(100, false, 5));
  // The items alternate between namespaces 1 and 2, so each value table gets 750 records. A first
  // call that removes 1,000 must therefore go through both tables under one shared limit.
  for (int i = 0; i < 1500; ++i) {
    store.WriteValue(scada::NodeId(1, 1 + i % 2), GbValue(i, i % 50));
  }
  // Lies exactly on the time passed to the deletes below and must stay: the limit is exclusive.
  store.WriteValue(scada::NodeId(1, 1), GbValue(0, 50));

  EXPECT_EQ(store.DeleteEventsBefore(GbAt(100)), 1000);
  EXPECT_EQ(store.DeleteEventsBefore(GbAt(100)), 200);
  EXPECT_EQ(store.DeleteEventsBefore(GbAt(100)), 0);
  EXPECT_EQ(Events().size(), 1u);
  // The link of a remaining event has to survive the cleanup of the others.
  EXPECT_TRUE(store.AcknowledgeEvent(5, GbAt(101), scada::NodeId(3, 5)));

  EXPECT_EQ(store.DeleteValuesBefore(GbAt(50)), 1000);
  EXPECT_EQ(store.DeleteValuesBefore(GbAt(50)), 500);
  EXPECT_EQ(store.DeleteValuesBefore(GbAt(50)), 0);
  EXPECT_EQ(Read(scada::NodeId(1, 1), GbAt(0), base::Time()),
            std::vector<int64_t>{50});

  // The deletes took the links of the 600 removed events with them, and acknowledging event 5 took
  // the last one.
  auto sizes = TableSizes();
  EXPECT_EQ(sizes["ArchiveEvent"], 1u);
  EXPECT_EQ(sizes["UnackedEvent"], 0u);
}

// Each item keeps one last value: a flush of many items one by one keeps
// them all, and a later value of an item replaces its earlier one.
TEST_F(GigabaseHistoricalDBTest, LastValuesAreReplacedPerItem) {
  auto& store = Open();
  store.WriteItemsInfo({scada::NodeId(1, 1), GbValue(1, 1), GbAt(1)});
  store.WriteItemsInfo({scada::NodeId(1, 2), GbValue(2, 2), GbAt(2)});
  store.WriteItemsInfo({scada::NodeId(1, 1), GbValue(3, 3), GbAt(3)});
  std::vector<scada::ItemInfo> items;
  store.ReadItemsInfo(items);
  ASSERT_EQ(items.size(), 2u);
  // The second write for item (1, 1) moves it behind (1, 2) in reading order.
  EXPECT_EQ(items[0].item_id, scada::NodeId(1, 2));
  EXPECT_EQ(items[1].item_id, scada::NodeId(1, 1));
  EXPECT_EQ(items[1].value.value, scada::Variant(3.0));
  EXPECT_EQ(items[1].change_time, GbAt(3));
}

TEST_F(GigabaseHistoricalDBTest, RetentionStopsAfterItsTimeBudget) {
  SteppingTickClock clock;
  auto& store = Open(&clock);
  for (int i = 0; i < 10; ++i)
    store.WriteEvent(GbEvent(i, true, 0));
  // Readings at +10 ms per record: the fifth finds 50 ms gone.
  EXPECT_EQ(store.DeleteEventsBefore(GbAt(100)), 4);
}

TEST_F(GigabaseHistoricalDBTest, DeletedItemKeepsEventsThatCannotBeAcknowledged) {
  auto& store = Open();
  const scada::NodeId item(9, 2);
  store.WriteValue(item, GbValue(1, 1));
  store.WriteEvent(GbEvent(1, false, 7, item));
  store.WriteEvent(GbEvent(2, false, 8));
  // The result counts removed values only. The item's events stay, but the link of event 7 goes,
  // while event 8 belongs to another node and keeps its own.
  EXPECT_EQ(store.DeleteItemHistory(item), 1);
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_FALSE(store.AcknowledgeEvent(7, GbAt(3), scada::NodeId(3, 5)));
  EXPECT_TRUE(store.AcknowledgeEvent(8, GbAt(3), scada::NodeId(3, 5)));
}

TEST_F(GigabaseHistoricalDBTest, RefusedFilesThrowCantOpenDatabase) {
  Open();
  // A second store on the same folder finds the file locked.
  history::KeepingExecutor other;
  try {
    GigabaseHistoricalDB second(other, base::FilePath(dir_));
    ADD_FAILURE() << "opened twice";
  } catch (const GigabaseHistoricalDB::OpenError& e) {
    EXPECT_STREQ(e.what(), "Can't open database");
    EXPECT_NE(e.reason().find("in use"), std::string::npos) << e.reason();
  }
  store_.reset();
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the next open.
  std::ofstream(dir_ + "/history.gb", std::ios::trunc) << "not a store file";
  EXPECT_THROW(Open(), GigabaseHistoricalDB::OpenError);
}

// A grouped commit that the file system refuses is reported; the file keeps
// its last good commit and the store goes on.
TEST_F(GigabaseHistoricalDBTest, RefusedCommitIsReportedAndLosesOnlyItself) {
  // The handler refers to this local vector; Open() below replaces the store with one that has no
  // handler before the vector goes.
  std::vector<std::string> errors;
  store_ = std::make_unique<GigabaseHistoricalDB>(
      executor_, base::FilePath(dir_),
      [&](const std::string& error) { errors.push_back(error); });
  const scada::NodeId item(1, 1);
  store_->WriteValue(item, GbValue(1, 1));
  ASSERT_EQ(store_->Commit(), "");

  // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error that the store can report.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  // Leaves room for 100 more bytes, too few for the 98 values written next. Only the soft limit
  // drops, so the test can raise it again without privileges.
  limit.rlim_cur = fs::file_size(dir_ + "/history.gb") + 100;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  for (int m = 2; m < 100; ++m)
    store_->WriteValue(item, GbValue(m, m));
  // The exchange empties the list first, so a task posted while these run lands in the new list
  // and not in the one being walked.
  for (auto& task : std::exchange(executor_.tasks, {}))
    task();  // the 5 s commit
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Write error"), std::string::npos) << errors[0];
  store_->WriteValue(item, GbValue(200, 200));
  // Closing the old store commits value 200. Values 2 to 99 went with the refused commit, which
  // leaves 1 and 200.
  Open();
  EXPECT_EQ(Read(item, GbAt(0), base::Time()), (std::vector<int64_t>{1, 200}));
}

// A store killed at random moments keeps every value written before its
// last grouped commit; later ones may be lost, nothing else.
TEST_F(GigabaseHistoricalDBTest, KilledStoreKeepsWhatItCommitted) {
  // The fixed seed repeats the number of reports awaited per round; the exact moment of the kill
  // still varies with scheduling.
  std::mt19937 random(12345);
  int committed_total = 0;
  for (int round = 0; round < 4; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not leave this block normally, or it would run the rest of the test too. It
    // loops until killed, or leaves through _exit, which skips the store's destructor and its
    // final commit.
    if (child == 0) {
      ::close(pipe_fds[0]);
      history::KeepingExecutor executor;
      GigabaseHistoricalDB store(executor, base::FilePath(dir_));
      for (int i = committed_total;; ++i) {
        store.WriteValue(scada::NodeId(1, 1), GbValue(i, i));
        if (i % 50 == 49) {
          for (auto& task : std::exchange(executor.tasks, {}))
            task();  // the 5 s commit
          // Sent only after the commit has run, so a count the parent has read is a lower bound
          // for what the file holds. At i = 49 it reports 50.
          int32_t done = i + 1;
          if (::write(pipe_fds[1], &done, sizeof done) != sizeof done)
            ::_exit(1);
        }
      }
    }
    ::close(pipe_fds[1]);
    // Killed after a random number of commits, while it writes on.
    const int reports = 1 + static_cast<int>(random() % 20);
    int32_t last = committed_total;
    bool reported = true;
    for (int r = 0; r < reports && reported; ++r) {
      // With the parent's write end closed, a child that dies early shows as end of file: read
      // returns 0 and the loop stops.
      reported = ::read(pipe_fds[0], &last, sizeof last) ==
                 static_cast<ssize_t>(sizeof last);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    // Checked only after the child is reaped, so a failure here leaves no process behind.
    ASSERT_TRUE(reported) << round;
    ASSERT_TRUE(WIFSIGNALED(status)) << round;

    Open();
    std::vector<int64_t> minutes = Read(scada::NodeId(1, 1), GbAt(0),
                                        base::Time());
    // The file may hold more than the last count read, because the child went on committing until
    // the signal arrived.
    ASSERT_GE(minutes.size(), static_cast<size_t>(last)) << round;
    // Value i was written at minute i, so a gap, a duplicate or a wrong order breaks this
    // equality.
    for (size_t i = 0; i < minutes.size(); ++i)
      ASSERT_EQ(minutes[i], static_cast<int64_t>(i)) << round;
    // The next child continues from what the file really holds; starting from the last report
    // could write some minutes twice.
    committed_total = static_cast<int>(minutes.size());
    // Frees the file so that the next child can open it.
    store_.reset();
  }
}

}  // namespace
