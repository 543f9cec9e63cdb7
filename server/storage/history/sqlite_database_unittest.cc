/*
 * Tests the SQLite history store, for the most part on real files in temporary directories: what a
 * write leaves in the file, how raw reads are ordered and paged, how events, item states and
 * deletions behave, and how an older file gains its item index in steps. The fixture gives the
 * store an executor that only collects tasks and, unless a test passes its own, a clock that
 * stands still, so delayed work and page ends come when the test wants them. Tests that look at
 * the file with plain SQLite destroy the store first, because an open store keeps other
 * connections out.
 */
#include "server/storage/history/sqlite_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/executor.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "server/storage/history/fake_history_database.h"
#include "server/storage/sql/exception.h"

namespace {

namespace fs = std::filesystem;

// Keeps the store's delayed commit tasks so that a test decides when they
// run.
class SqliteTestExecutor : public Executor {
 public:
  void PostDelayedTask(int64_t delay_ns, std::function<void()> task) override {
    // Delays are kept apart from the tasks and RunAll leaves them, so delays[0] is still the first
    // delay ever posted after the tasks have run.
    delays.push_back(delay_ns);
    tasks.push_back(std::move(task));
  }
  int32_t GetPendingTaskCount() const override {
    return static_cast<int32_t>(tasks.size());
  }
  void RunAll() {
    std::vector<std::function<void()>> run;
    // The swap empties the queue before anything runs. A task that posts a follow-up adds it to
    // the fresh vector, not to the one being walked, and the follow-up waits for the next RunAll.
    run.swap(tasks);
    for (auto& task : run) task();
  }

  std::vector<int64_t> delays;
  std::vector<std::function<void()>> tasks;
};

class SqliteTestDir {
 public:
  SqliteTestDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string; the pointer it
    // returns is into this buffer, and path_ takes a copy.
    std::string pattern =
        (fs::temp_directory_path() / "history-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~SqliteTestDir() {
    std::error_code error;
    // Owner rights are set first because emptying a directory needs them. Both calls take an error
    // code, so the destructor doesn't throw when the cleanup fails.
    fs::permissions(path_, fs::perms::owner_all, error);
    fs::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }
  base::FilePath file_path() const { return base::FilePath(path_); }

 private:
  std::string path_;
};

// Reads the file with plain SQLite, after the store has closed it.
std::vector<std::vector<std::string>> QueryFile(const std::string& file,
                                                const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  EXPECT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(SQLITE_OK,
            sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr))
      << sqlite3_errmsg(db);
  // EXPECT_EQ doesn't stop the function, so a failed prepare gets here with a null statement; the
  // caller then receives no rows.
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      // SQLite returns a null pointer for an SQL NULL, which becomes the word NULL here. Numbers
      // arrive as text, so a stored double of 42 compares as "42.0".
      const unsigned char* text = sqlite3_column_text(statement, i);
      row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(row);
  }
  // The statement has to go before the connection: sqlite3_close refuses to close while one is
  // still open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

base::Time T(int64_t us) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(us));
}

// Builds an event of item (5, 7) with a message outside ASCII, so that reading it back also checks
// the text conversion. An acknowledged one gets its acknowledgement time one microsecond after the
// event.
scada::Event MakeEvent(int64_t time, uint32_t ack_id, bool acked = false) {
  scada::Event event;
  event.time = T(time);
  event.severity = 10;
  event.node_id = scada::NodeId(5, 7);
  event.message = u"Сообщение";
  event.acknowledge_id = ack_id;
  event.acked = acked;
  if (acked) {
    event.acknowledged_time = T(time + 1);
    event.acknowledged_user_id = scada::NodeId(9, 7);
  }
  return event;
}

// Tests hold their store in a local variable, which is destroyed before these members. The
// executor and the clock thus outlive the store, and the directory is removed only once the file
// is closed.
class SqliteDatabaseTest : public ::testing::Test {
 protected:
  // Pages of raw reads are cut by their count only: the clock stands
  // still however slow a loaded machine reads.
  std::unique_ptr<history::SqliteDatabase> Open(
      const base::TickClock* read_clock = nullptr) {
    return std::make_unique<history::SqliteDatabase>(
        executor_, dir_.file_path(), nullptr, history::IndexBuildSteps(),
        read_clock ? read_clock : &still_clock_);
  }
  std::string File() const { return dir_.path() + "/history"; }

  SqliteTestExecutor executor_;
  SqliteTestDir dir_;
  base::TestTickClock still_clock_;
};

// SQLite keeps the WAL index in heap memory, with no -shm file, when a connection uses exclusive
// locking from its first WAL access. The missing file therefore shows that the store holds the
// database alone.
TEST_F(SqliteDatabaseTest, NewFileHasTheSchemaInWalModeWithoutSharedMemory) {
  auto store = Open();
  EXPECT_TRUE(fs::exists(File()));
  EXPECT_TRUE(fs::exists(File() + "-wal"));
  EXPECT_FALSE(fs::exists(File() + "-shm"));
  // The -wal file is checked above, while the store is open, since SQLite normally removes it when
  // the last connection closes.
  store.reset();
  EXPECT_EQ(
      QueryFile(File(), "SELECT type, name FROM sqlite_master ORDER BY name"),
      (std::vector<std::vector<std::string>>{
          {"table", "events"},
          {"index", "events_ack_index"},
          {"index", "events_time_index"},
          {"table", "timed_data"},
          {"index", "timed_data_index"},
          {"index", "timed_data_item_index"}}));
  // WAL mode is recorded in the file itself, so a plain connection opened later reports it too.
  EXPECT_EQ(QueryFile(File(), "PRAGMA journal_mode")[0][0], "wal");
}

// Each case is checked twice, through the store's own read and as the text in the table. Numbers
// and booleans become doubles; a string and an empty value share one stored number, which is read
// back as an empty value.
TEST_F(SqliteDatabaseTest, EncodesValuesAndIds) {
  struct Case {
    scada::Variant value;
    std::string stored;
    bool read_empty;
    bool read_nan;
    double read;
  };
  const Case cases[] = {
      {scada::Variant(int32_t{42}), "42.0", false, false, 42.0},
      {scada::Variant(true), "1.0", false, false, 1.0},
      {scada::Variant("text"), "1.17549435082229e-38", true, false, 0},
      {scada::Variant(), "1.17549435082229e-38", true, false, 0},
      // SQLite turns NaN into NULL; it must come back as NaN, not 0.
      {scada::Variant(std::nan("")), "NULL", false, true, 0},
  };
  auto store = Open();
  // Source times run from 1000 and server times from 1001, one apart per case, so time order is
  // case order and values[i] belongs to cases[i].
  int64_t time = 1000;
  for (const Case& c : cases) {
    store->WriteValue(scada::NodeId(5, 7),
                      scada::DataValue(c.value, 0x400, T(time), T(time + 1)));
    ++time;
  }
  std::vector<scada::DataValue> values;
  scada::HistoryReadRawDetails details;
  details.node_id = scada::NodeId(5, 7);
  // A count of 0 sets no limit of the caller's own; true means that the read reached its end
  // within this one page.
  EXPECT_TRUE(store->CreateReadValuesTransaction(details)->Read(0, values));
  ASSERT_EQ(values.size(), std::size(cases));
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(values[i].qualifier, 0x400u);
    EXPECT_EQ(values[i].server_time, T(1001 + i));
    if (c.read_empty) {
      EXPECT_TRUE(values[i].value.is_null());
    } else if (c.read_nan) {
      // NaN is unequal to itself, so comparing variants couldn't prove this case.
      EXPECT_TRUE(std::isnan(values[i].value.get<double>()));
    } else {
      EXPECT_EQ(values[i].value, scada::Variant(c.read));
    }
  }
  // Closing the store commits the writes and frees the file for QueryFile.
  store.reset();
  auto rows =
      QueryFile(File(), "SELECT item_id, value FROM timed_data ORDER BY time");
  ASSERT_EQ(rows.size(), std::size(cases));
  // The id's second part goes into the upper 32 bits and the number into the lower ones: 7 *
  // 4294967296 + 5 = 30064771077.
  EXPECT_EQ(rows[0][0], std::to_string((int64_t{7} << 32) + 5));
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i][1], cases[i].stored) << i;
}

TEST_F(SqliteDatabaseTest, RawReadsInBothDirectionsWithExclusiveUpperBound) {
  auto store = Open();
  const scada::NodeId item(5, 7);
  for (int t = 10; t <= 20; ++t)
    store->WriteValue(
        item, scada::DataValue(scada::Variant(double(t)), 0, T(t), T(100)));
  // Same source time: ordered by collection time in the read's direction.
  store->WriteValue(item, scada::DataValue(1.0, 0, T(15), T(50)));
  store->WriteValue(scada::NodeId(6, 7), scada::DataValue(1.0, 0, T(12), T(1)));

  // The order of the bounds picks the direction: a start later than the end reads backwards. A 0
  // for the end stands for a null time, which leaves the read open-ended.
  auto read = [&](int64_t from, int64_t to) {
    scada::HistoryReadRawDetails details;
    details.node_id = item;
    details.from = T(from);
    details.to = to ? T(to) : base::Time();
    std::vector<scada::DataValue> values;
    EXPECT_TRUE(store->CreateReadValuesTransaction(details)->Read(0, values));
    std::vector<std::pair<int64_t, int64_t>> times;
    for (auto& v : values)
      times.push_back(
          {v.source_time.ToDeltaSinceWindowsEpoch().InMicroseconds(),
           v.server_time.ToDeltaSinceWindowsEpoch().InMicroseconds()});
    return times;
  };
  using Times = std::vector<std::pair<int64_t, int64_t>>;
  // 17 is the later bound and is left out, while 14 is included. At time 15 the value collected at
  // 50 comes before the one collected at 100.
  EXPECT_EQ(read(14, 17), (Times{{14, 100}, {15, 50}, {15, 100}, {16, 100}}));
  // The later bound stays the exclusive one although the read now starts from it, so the first
  // value is at 16. The pair at 15 is reversed as well.
  EXPECT_EQ(read(17, 14), (Times{{16, 100}, {15, 100}, {15, 50}, {14, 100}}));
  EXPECT_EQ(read(19, 0), (Times{{19, 100}, {20, 100}}));
}

TEST_F(SqliteDatabaseTest, RawReadStopsAtMaxCountAndThenCompletes) {
  auto store = Open();
  const scada::NodeId item(5, 7);
  for (int t = 1; t <= 10000; ++t)
    store->WriteValue(item, scada::DataValue(1.0, 0, T(t), T(t)));
  scada::HistoryReadRawDetails details;
  details.node_id = item;
  auto transaction = store->CreateReadValuesTransaction(details);
  std::vector<scada::DataValue> values;
  // The 10000 rows fill the page exactly and the read has not yet met the end, so it reports
  // false. A caller has to accept an empty last page, as the next call shows.
  EXPECT_FALSE(transaction->Read(10000, values));
  EXPECT_EQ(values.size(), 10000u);
  // Read adds to the vector it is given, so the first page must be cleared for the second to show
  // as empty.
  values.clear();
  EXPECT_TRUE(transaction->Read(10000, values));
  EXPECT_TRUE(values.empty());

  // A count above the limit is the limit.
  auto second = store->CreateReadValuesTransaction(details);
  EXPECT_FALSE(second->Read(20000, values));
  EXPECT_EQ(values.size(), 10000u);
}

// A page ends once a second has passed, whatever its count, and the next
// page goes on from there: every value comes once.
TEST_F(SqliteDatabaseTest, RawReadPageEndsAfterASecond) {
  // Each reading 0.6 s after the last: the page's clock is read at its
  // start and every 128 rows, so the second look ends it.
  class SteppingClock final : public base::TickClock {
   public:
    base::TimeTicks NowTicks() const override {
      // The first look after the page's start sees 0.6 s gone and the second 1.2 s, which is past
      // the limit of one second. The member is mutable because NowTicks is const.
      now_ = now_ + base::TimeDelta::FromMilliseconds(600);
      return now_;
    }

   private:
    mutable base::TimeTicks now_;
  } clock;
  auto store = Open(&clock);
  const scada::NodeId item(5, 7);
  for (int t = 1; t <= 1000; ++t)
    store->WriteValue(item, scada::DataValue(double{1.0 * t}, 0, T(t), T(t)));
  scada::HistoryReadRawDetails details;
  details.node_id = item;
  auto transaction = store->CreateReadValuesTransaction(details);
  std::vector<size_t> pages;
  std::vector<double> read;
  // The page limit ends the loop if a read never completes; pages of 129 would need 8 for the 1000
  // rows.
  for (bool done = false; !done && pages.size() < 100;) {
    std::vector<scada::DataValue> values;
    done = transaction->Read(10000, values);
    pages.push_back(values.size());
    for (const auto& value : values) read.push_back(value.value.get<double>());
  }
  // Far fewer than the 10000 asked for, so the time ended this page and not the count.
  EXPECT_EQ(pages.front(), 129u);
  ASSERT_EQ(read.size(), 1000u);
  // The value at time t is t itself, so a row lost, repeated or swapped where two pages meet shows
  // up as a wrong number.
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], i + 1.0) << i;
}

// Filter bit 1 selects acknowledged events and bit 2 unacknowledged ones, so 3 gives both and 0
// gives none. The events are written out of time order, so the expected order has to come from the
// read.
TEST_F(SqliteDatabaseTest, EventsByFilterInTimeOrderAndAcknowledged) {
  auto store = Open();
  store->WriteEvent(MakeEvent(30, 1));
  store->WriteEvent(MakeEvent(10, 0x80000001u));  // above 2^31 - 1
  store->WriteEvent(MakeEvent(20, 0, /*acked=*/true));
  // An item id made of text has no 64-bit number. The event is still stored and read, with NULL in
  // its item column, as the query at the end checks.
  scada::Event foreign = MakeEvent(40, 3);
  foreign.node_id = scada::NodeId("text", 7);
  store->WriteEvent(foreign);

  auto read = [&](uint32_t filter) {
    std::vector<scada::Event> events;
    // Null times on both sides put no bound on the read.
    store->ReadEvents(base::Time(), base::Time(), scada::EventFilter{filter},
                      events);
    std::vector<int64_t> times;
    for (auto& e : events)
      times.push_back(e.time.ToDeltaSinceWindowsEpoch().InMicroseconds());
    return times;
  };
  EXPECT_EQ(read(0), std::vector<int64_t>{});
  EXPECT_EQ(read(1), std::vector<int64_t>{20});
  EXPECT_EQ(read(2), (std::vector<int64_t>{10, 30, 40}));
  EXPECT_EQ(read(3), (std::vector<int64_t>{10, 20, 30, 40}));

  std::vector<scada::Event> events;
  // Both ends are inclusive for events, unlike raw value reads: from 10 to 10 finds the event at
  // 10.
  store->ReadEvents(T(10), T(10), scada::EventFilter{3}, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].acknowledge_id, 0x80000001u);
  EXPECT_EQ(events[0].message, u"Сообщение");
  EXPECT_EQ(events[0].node_id, scada::NodeId(5, 7));

  EXPECT_TRUE(store->AcknowledgeEvent(0x80000001u, T(77), scada::NodeId(9, 7)));
  // No event holds this id, yet the call reports success; the next read shows that only the event
  // at 10 has changed sides.
  EXPECT_TRUE(store->AcknowledgeEvent(12345, T(77), scada::NodeId(9, 7)));
  EXPECT_EQ(read(1), (std::vector<int64_t>{10, 20}));
  events.clear();
  store->ReadEvents(T(10), T(10), scada::EventFilter{1}, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].acked);
  EXPECT_EQ(events[0].acknowledged_time, T(77));
  EXPECT_EQ(events[0].acknowledged_user_id, scada::NodeId(9, 7));

  // A stored id that an unacknowledged event holds cannot be stored twice.
  EXPECT_THROW(store->WriteEvent(MakeEvent(50, 1)), sql::Exception);

  store.reset();
  EXPECT_EQ(QueryFile(File(), "SELECT item_id FROM events WHERE time=40"),
            (std::vector<std::vector<std::string>>{{"NULL"}}));
}

// What a page counts bounds the answer that carries it: an event as the
// store gives it back takes at most EventAnswerBytes, and a value, always a
// number with two times and a qualifier, so little that the count of a
// value page bounds its bytes.
TEST(HistoryAnswerBytesTest, StoredRecordsFitTheirBounds) {
  // With all 64 bits set, both parts of the id are at their largest. Protobuf varints grow with
  // the number they hold, so the maximum in each integer field gives its longest encoding.
  const scada::NodeId widest_id = history::NodeIdFromInt64(-1);
  scada::Event event;
  event.time = T(std::numeric_limits<int64_t>::max());
  event.severity = 0xFFFFFFFFu;
  event.node_id = widest_id;
  event.user_id = widest_id;
  event.value = -1.5e300;
  event.qualifier = 0xFFFFFFFFu;
  event.acknowledge_id = 0xFFFFFFFFu;
  event.acknowledged_time = T(std::numeric_limits<int64_t>::max());
  event.acknowledged_user_id = widest_id;
  // The lengths differ between UTF-16 and UTF-8: a Cyrillic letter takes 2 bytes per unit and the
  // euro sign 3, so 3000 of those need 9000 bytes. An emoji takes 4 bytes for its two units. The
  // last message holds an unpaired surrogate, which has no valid UTF-8 form.
  const std::u16string kMessages[] = {
      u"",
      u"plain",
      std::u16string(3000, u'я'),
      std::u16string(3000, u'€'),
      u"\U0001F600\U0001F600",
      std::u16string(1, char16_t{0xD800}) + u"x"};
  for (const std::u16string& message : kMessages) {
    event.message = message;
    protocol::HistoryReadEventsResult result;
    // The event is measured inside its result message, so the field tag and length prefix count
    // towards the bound.
    ToProtocol(event, *result.add_event());
    EXPECT_LE(result.ByteSizeLong(), history::EventAnswerBytes(event))
        << message.size();
  }

  scada::DataValue value(scada::Variant(std::nan("")), 0xFFFFFFFFu,
                         T(std::numeric_limits<int64_t>::max()),
                         T(std::numeric_limits<int64_t>::max()));
  protocol::HistoryReadRawResult values;
  ToProtocol(value, *values.add_value());
  // At 64 bytes a value, a full page of 10000 values stays within 640000 bytes.
  EXPECT_LE(values.ByteSizeLong(), 64u);
}

TEST_F(SqliteDatabaseTest, DeletesByTimeAndByItem) {
  auto store = Open();
  const scada::NodeId a(5, 7), b(6, 7);
  for (int t = 1; t <= 4; ++t) {
    store->WriteValue(a, scada::DataValue(1.0, 0, T(t), T(t)));
    store->WriteValue(b, scada::DataValue(1.0, 0, T(t), T(t)));
  }
  store->WriteEvent(MakeEvent(2, 1));
  store->WriteEvent(MakeEvent(3, 2));
  // Values and events at or before the time.
  EXPECT_EQ(store->DeleteValuesBefore(T(2)), 4 + 1);
  EXPECT_EQ(store->DeleteEventsBefore(T(3)), 1);
  scada::Event of_b = MakeEvent(9, 3);
  of_b.node_id = b;
  store->WriteEvent(of_b);
  // Item b still has its values at 3 and 4, plus the event just written. Repeating the call finds
  // nothing and returns 0, which is no error.
  EXPECT_EQ(store->DeleteItemHistory(b), 2 + 1);
  EXPECT_EQ(store->DeleteItemHistory(b), 0);
}

TEST_F(SqliteDatabaseTest, ItemsInfoSurviveReadsUntilReplaced) {
  scada::ItemInfo first{scada::NodeId(5, 7),
                        scada::DataValue(3.5, 0x2, T(10), T(11)), T(9)};
  {
    auto store = Open();
    std::vector<scada::ItemInfo> items;
    store->ReadItemsInfo(items);
    EXPECT_TRUE(items.empty());
    store->WriteItemsInfo(first);
  }
  for (int run = 0; run < 2; ++run) {
    // Read without consuming: a run that ends without its shutdown keeps
    // the values of the last clean stop.
    auto store = Open();
    std::vector<scada::ItemInfo> items;
    store->ReadItemsInfo(items);
    store->ReadItemsInfo(items);
    // One item was saved and ReadItemsInfo adds to the vector, so two reads give the same entry
    // twice. The second run proves that reading in the first left the file as it was.
    ASSERT_EQ(items.size(), 2u) << run;
    EXPECT_EQ(items[0].item_id, first.item_id);
    EXPECT_EQ(items[0].value, first.value);
    EXPECT_EQ(items[0].change_time, first.change_time);
  }
  {
    auto store = Open();
    scada::ItemInfo second = first;
    second.item_id = scada::NodeId(6, 7);
    // This run's writes take the place of the set saved earlier: the two entries are the two
    // writes of the same item, which aren't merged, and item 5 is gone.
    store->WriteItemsInfo(second);
    store->WriteItemsInfo(second);
    std::vector<scada::ItemInfo> items;
    store->ReadItemsInfo(items);
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].item_id, scada::NodeId(6, 7));
  }
}

TEST_F(SqliteDatabaseTest, GroupsCommitsAndCommitsAtDestruction) {
  auto store = Open();
  EXPECT_TRUE(executor_.tasks.empty());
  store->WriteValue(scada::NodeId(5, 7), scada::DataValue(1.0, 0, T(1), T(1)));
  store->WriteValue(scada::NodeId(5, 7), scada::DataValue(2.0, 0, T(2), T(2)));
  // The first write queues the commit and the second joins it, so there is one task, due after
  // five seconds in nanoseconds.
  ASSERT_EQ(executor_.tasks.size(), 1u);
  EXPECT_EQ(executor_.delays[0], 5'000'000'000);
  executor_.RunAll();
  EXPECT_FALSE(store->commit_pending());
  store->WriteValue(scada::NodeId(5, 7), scada::DataValue(3.0, 0, T(3), T(3)));
  // Once a commit has run, the next write has to queue a new one.
  ASSERT_EQ(executor_.tasks.size(), 1u);
  // The third value isn't committed yet, so the destructor must do it; the count of 3 below
  // depends on that. Its task stays queued in the executor, which outlives the store.
  store.reset();
  // The queued commit of a destroyed store does nothing.
  executor_.RunAll();
  EXPECT_EQ(QueryFile(File(), "SELECT COUNT(*) FROM timed_data")[0][0], "3");
}

// Each case prepares something unusable under the store's file name, and the constructor itself
// has to throw, so a caller learns of it before reading or writing.
TEST_F(SqliteDatabaseTest, BrokenFilesThrow) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
  };
  const Case cases[] = {
      {"garbage",
       [](const std::string& dir) {
         std::string garbage(8192, 'x');
         FILE* f = fopen((dir + "/history").c_str(), "wb");
         fwrite(garbage.data(), 1, garbage.size(), f);
         fclose(f);
       }},
      {"truncated",
       [](const std::string& dir) {
         {
           SqliteTestExecutor executor;
           history::SqliteDatabase store(executor, base::FilePath(dir));
           for (int i = 0; i < 2000; ++i)
             store.WriteValue(scada::NodeId(5, 7),
                              scada::DataValue(1.0, 0, T(i), T(i)));
         }
         // The cut keeps SQLite's 100-byte header at the start, so the file still looks like a
         // database but lacks the pages that the header counts.
         fs::resize_file(dir + "/history", 1000);
       }},
      {"foreign",
       [](const std::string& dir) {
         // A valid database with tables of another program: the store refuses it and doesn't add
         // its own tables.
         sqlite3* db = nullptr;
         sqlite3_open((dir + "/history").c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE accounts(id INTEGER)", nullptr, nullptr,
                      nullptr);
         sqlite3_close(db);
       }},
      {"directory in its place",
       [](const std::string& dir) { fs::create_directory(dir + "/history"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteTestDir dir;
    c.prepare(dir.path());
    SqliteTestExecutor executor;
    EXPECT_THROW(history::SqliteDatabase(executor, dir.file_path()),
                 sql::Exception);
  }
}

// The first store stays open during the second attempt, so the conflict over the file has to come
// out of the constructor as an exception.
TEST_F(SqliteDatabaseTest, FileHeldByAnotherConnectionFailsAtOnce) {
  auto store = Open();
  SqliteTestExecutor executor;
  EXPECT_THROW(history::SqliteDatabase(executor, dir_.file_path()),
               sql::Exception);
}

// One item's read searches by item, once built and, during the build, in
// the side table too (timed_data gets the index only halfway).
TEST_F(SqliteDatabaseTest, ItemReadsSearchTheItemIndexInBothDirections) {
  // Opening and closing once is enough to create a file with the full schema, and it leaves the
  // file free for QueryFile.
  Open().reset();
  SqliteTestDir building;
  const std::string old_file = building.path() + "/history";
  ASSERT_TRUE(history::WriteFileWithoutItemIndex(old_file, {5, 6}, 10));
  {
    // Opening the old file sets up the side table, and since no task is run the build stops right
    // there. The block closes the store before the file is queried.
    SqliteTestExecutor executor;
    history::SqliteDatabase store(executor, building.file_path());
    EXPECT_FALSE(store.item_index_built());
  }
  const struct {
    std::string file;
    const char* table;
    const char* index;
  } cases[] = {
      {File(), "timed_data", "timed_data_item_index"},
      {old_file, "timed_data_pending", "timed_data_pending_item_index"},
  };
  for (const auto& c : cases) {
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::string(c.table) + (ascending ? " asc" : " desc"));
      const auto plan =
          QueryFile(c.file, "EXPLAIN QUERY PLAN " +
                                history::ItemValuesQuery(ascending, c.table));
      ASSERT_FALSE(plan.empty());
      // The last column of a query plan row is its description. It must name the index and use the
      // item and both time bounds; a scan, or a search by time alone, would read other items' rows
      // too.
      EXPECT_NE(plan[0].back().find(std::string("SEARCH ") + c.table +
                                    " USING INDEX " + c.index +
                                    " (item_id=? AND time>? AND time<?)"),
                std::string::npos)
          << plan[0].back();
    }
  }
}

TEST_F(SqliteDatabaseTest, OldFileGetsTheItemIndexInStepsAndKeepsEveryValue) {
  // Tiny steps: one move of 7 rows each, the index made directly once at
  // most 10 rows are left. Reopening every few steps stops the build in
  // each of its phases.
  const history::IndexBuildSteps steps{10, 7, base::TimeDelta()};
  // With 0 the store stays open for the whole build; with 3 it is reopened after steps 2, 5, 8 and
  // so on.
  for (int reopen_every : {0, 3}) {
    SCOPED_TRACE(reopen_every);
    SqliteTestDir dir;
    const std::string file = dir.path() + "/history";
    ASSERT_TRUE(history::WriteFileWithoutItemIndex(file, {5, 6, 8}, 40));
    // item number -> source time -> value; times are unique per item.
    std::map<int, std::map<int64_t, double>> expected;
    for (int64_t t = 1; t <= 40; ++t) {
      // The value encodes both time and item, so a misplaced row is noticed: item 6 at time 4
      // holds 46.
      for (int id : {5, 6, 8}) expected[id][t] = double(t * 10 + id);
    }
    auto read = [](history::SqliteDatabase& store, int id, bool ascending) {
      scada::HistoryReadRawDetails details;
      details.node_id = scada::NodeId(id, 7);
      // A null time is the end of time: the earliest value is at 1.
      details.from = ascending ? T(1) : T(1000);
      details.to = ascending ? T(1000) : T(1);
      std::map<int64_t, double> values;
      std::vector<scada::DataValue> batch;
      EXPECT_TRUE(store.CreateReadValuesTransaction(details)->Read(0, batch));
      for (size_t i = 1; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i - 1].source_time < batch[i].source_time, ascending)
            << i;
      }
      for (const auto& value : batch) {
        values[value.source_time.ToDeltaSinceWindowsEpoch().InMicroseconds()] =
            value.value.get<double>();
      }
      // The map merges equal times, so a row read from both tables would make it smaller than the
      // batch. The order check alone would let equal times pass in a descending read.
      EXPECT_EQ(values.size(), batch.size());
      return values;
    };

    SqliteTestExecutor executor;
    auto store = std::make_unique<history::SqliteDatabase>(
        executor, dir.file_path(), nullptr, steps);
    // A read opened before the first step sees what was there, once each,
    // whatever the steps move meanwhile.
    scada::HistoryReadRawDetails open_read_details;
    open_read_details.node_id = scada::NodeId(6, 7);
    auto open_read = store->CreateReadValuesTransaction(open_read_details);
    std::vector<scada::DataValue> open_read_values;
    // A copy, because expected[6] loses times 1 to 3 at step 6, while this read returned them in
    // its first round.
    const std::map<int64_t, double> open_read_expected = expected[6];

    int step = 0;
    for (; !store->item_index_built() && step < 200; ++step) {
      // Item 8 stays in the list after its deletion: looking it up in the map then gives an empty
      // entry, so its reads must be empty as well.
      for (int id : {5, 6, 8}) {
        EXPECT_EQ(read(*store, id, true), expected[id]) << step;
        EXPECT_EQ(read(*store, id, false), expected[id]) << step;
      }
      // New rows keep arriving during the build, at times above the old 1 to 40 and below the 1000
      // that bounds the reads.
      const int64_t t = 100 + step;
      store->WriteValue(scada::NodeId(5, 7),
                        scada::DataValue(double(t), 0, T(t), T(t)));
      expected[5][t] = double(t);
      if (step == 4) {
        // All 40 rows must be counted and removed, whichever table the build has them in at this
        // moment.
        EXPECT_EQ(store->DeleteItemHistory(scada::NodeId(8, 7)),
                  static_cast<int>(expected[8].size()));
        expected.erase(8);
      }
      if (step == 6) {
        // Times 1, 2 and 3 of items 5 and 6, as item 8 is already gone: six rows.
        EXPECT_EQ(store->DeleteValuesBefore(T(3)), 3 * 2);
        for (auto& [id, values] : expected)
          values.erase(values.begin(), values.lower_bound(4));
      }
      if (open_read) {
        // Three rows a round spread the 40 values over 14 rounds, so the read stays open while
        // steps move rows around it.
        if (open_read->Read(3, open_read_values)) open_read.reset();
      }
      if (reopen_every && step % reopen_every == reopen_every - 1) {
        open_read.reset();
        // The old store must be gone before the new one is constructed. Assigning directly would
        // open the file while the old store still holds it, and that throws.
        store.reset();
        store = std::make_unique<history::SqliteDatabase>(
            executor, dir.file_path(), nullptr, steps);
      }
      executor.RunAll();
    }
    // Steps of 7 rows out and back over 120 rows and more.
    EXPECT_GT(step, 30);
    // The loop also ends at 200 rounds, so this tells a finished build from one that got stuck.
    EXPECT_TRUE(store->item_index_built());
    // Only the run without reopening lets the early read finish; the other drops it with its
    // store.
    if (!reopen_every) {
      std::map<int64_t, double> seen;
      for (const auto& value : open_read_values) {
        EXPECT_TRUE(seen.emplace(value.source_time.ToDeltaSinceWindowsEpoch()
                                     .InMicroseconds(),
                                 value.value.get<double>())
                        .second);
      }
      EXPECT_EQ(seen, open_read_expected);
    }
    for (int id : {5, 6, 8}) EXPECT_EQ(read(*store, id, true), expected[id]);
    store.reset();

    // Once built, an open finds nothing to do, and the file has the layout
    // of a new one.
    {
      history::SqliteDatabase reopened(executor, dir.file_path(), nullptr,
                                       steps);
      EXPECT_TRUE(reopened.item_index_built());
      executor.RunAll();
      // RunAll first clears what earlier stores left in the shared executor. An empty queue
      // afterwards means that no build step or commit follows from opening a finished file.
      EXPECT_TRUE(executor.tasks.empty());
    }
    // The pattern would also match the side table and its index, so the exact list proves that
    // they are gone.
    EXPECT_EQ(
        QueryFile(file,
                  "SELECT name FROM sqlite_master WHERE name LIKE "
                  "'timed_data%' ORDER BY name"),
        (std::vector<std::vector<std::string>>{
            {"timed_data"}, {"timed_data_index"}, {"timed_data_item_index"}}));
  }
}

}  // namespace
