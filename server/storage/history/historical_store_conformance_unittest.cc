// Behaviour both history stores share, run against each: the SQLite file
// "history" and the object-store file "history.gb". Where the stores
// differ by design (bounds of a read, event order, what deletions remove),
// each store's own tests cover it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/strings/utf_string_conversions.h"
#include "common/executor.h"
#include "server/storage/history/continuation_point.h"
#include "server/storage/history/fake_history_database.h"
#include "server/storage/history/gigabase_historical_db.h"
#include "server/storage/history/sqlite_database.h"

namespace {


// Keeps the store's commit tasks and the delays they were posted with.
class ConformanceExecutor : public history::KeepingExecutor {
 public:
  // Notes the delay before handing the task on, so that a test can check when a commit was asked
  // for without running it.
  void PostDelayedTask(int64_t delay_ns, std::function<void()> task) override {
    delays.push_back(delay_ns);
    KeepingExecutor::PostDelayedTask(delay_ns, std::move(task));
  }
  // In nanoseconds. Grows over a whole test: Reopen() drops the kept tasks but not these entries.
  std::vector<int64_t> delays;
};

// One store under test. The name becomes the end of each test's name, so it must be unique and
// made of letters and digits.
struct StoreKind {
  const char* name;
  // Called again on the same directory by Reopen(), so it must open an existing file as well as
  // make a new one.
  std::function<std::unique_ptr<history::Database>(Executor&,
                                                   const base::FilePath&)>
      open;
};

// An entry added here runs every test of the suite against that store.
const StoreKind kStoreKinds[] = {
    {"Sqlite",
     [](Executor& executor, const base::FilePath& dir) {
       return std::unique_ptr<history::Database>(
           std::make_unique<history::SqliteDatabase>(executor, dir));
     }},
    {"Gigabase",
     [](Executor& executor, const base::FilePath& dir) {
       return std::unique_ptr<history::Database>(
           std::make_unique<history::GigabaseHistoricalDB>(executor, dir));
     }},
};

// A fixed start keeps runs repeatable, and it lies far from the epoch, so that no time made here
// is the null time, which reads take as an open bound. Whole minutes survive the stores'
// microsecond encoding exactly.
base::Time ConformanceAt(int minutes) {
  return base::Time::FromDeltaSinceWindowsEpoch(base::TimeDelta::FromDays(
             150000)) +
         base::TimeDelta::FromMinutes(minutes);
}

// Every field follows from the arguments: minute 10 gives qualifier 0x4A and a server time one
// second after the source time, so that a store mixing up the two times is noticed.
scada::DataValue ConformanceValue(double value, int minutes) {
  scada::DataValue result;
  result.value = value;
  result.qualifier = 0x40 + minutes;
  result.source_time = ConformanceAt(minutes);
  result.server_time = ConformanceAt(minutes) + base::TimeDelta::FromSeconds(1);
  return result;
}

// Unacknowledged events of one store need different acknowledge ids, since SQLite keeps them in a
// unique index. An acknowledged event is stored there without its id, so several may pass 0.
scada::Event ConformanceEvent(int minutes, bool acked, uint32_t acknowledge_id) {
  scada::Event event;
  event.time = ConformanceAt(minutes);
  event.change_mask = 0x80;
  event.severity = 200;
  event.node_id = scada::NodeId(1000 + minutes, 1);
  event.user_id = scada::NodeId(3, 5);
  event.value = 2.5;
  event.qualifier = 7;
  // Cyrillic text makes the message go through a real UTF-16 conversion on its way to the file and
  // back.
  event.message = u"Событие " + base::UTF8ToUTF16(std::to_string(minutes));
  event.acked = acked;
  event.acknowledge_id = acknowledge_id;
  if (acked) {
    event.acknowledged_time = ConformanceAt(minutes + 1);
    event.acknowledged_user_id = scada::NodeId(4, 5);
  }
  return event;
}

class HistoricalStoreConformanceTest
    : public ::testing::TestWithParam<StoreKind> {
 protected:
  HistoricalStoreConformanceTest() { Reopen(); }
  // The store closes while the executor it refers to and the folder with its file still exist.
  ~HistoricalStoreConformanceTest() override { store_.reset(); }

  // Ends one run and starts the next on the same files. The old store must be gone first: SQLite
  // locks its file exclusively, and its destructor makes the last commit.
  void Reopen() {
    store_.reset();
    // Cleared between closing and opening: the tasks left belong to the closed store, while those
    // the new store posts as it opens must stay.
    executor_.tasks.clear();
    store_ = GetParam().open(executor_, base::FilePath(folder_.path()));
  }

  // Every value of a read, batch after batch.
  std::vector<scada::DataValue> ReadAll(const scada::NodeId& item,
                                        base::Time from, base::Time to,
                                        size_t batch = 0) {
    scada::HistoryReadRawDetails details;
    details.node_id = item;
    details.from = from;
    details.to = to;
    auto transaction = store_->CreateReadValuesTransaction(details);
    std::vector<scada::DataValue> values;
    // Read() may fill a batch with the last values and still return false. In SQLite, four values
    // in batches of 2 take three calls, the third adding nothing and returning true. The limit of
    // 1000 keeps a store that never reports the end from hanging the test.
    for (int i = 0; i < 1000 && !transaction->Read(batch, values); ++i) {
    }
    return values;
  }

  // Reduces values to their source minutes in read order, so that one comparison shows a lost,
  // repeated or misplaced value.
  static std::vector<int64_t> Minutes(
      const std::vector<scada::DataValue>& values) {
    std::vector<int64_t> minutes;
    for (const auto& v : values)
      minutes.push_back((v.source_time - ConformanceAt(0)).InMinutes());
    return minutes;
  }

  history::TemporaryHistoryFolder folder_;
  ConformanceExecutor executor_;
  std::unique_ptr<history::Database> store_;
};

TEST_P(HistoricalStoreConformanceTest, ValuesReadBackInBothDirections) {
  const scada::NodeId ts(11, 1), tit(12, 2);
  // The second item's values lie one minute after the first's, at 11, 21 and so on, so that a read
  // mixing up the items shows in the minutes.
  for (int m : {10, 20, 30, 40, 50}) {
    store_->WriteValue(ts, ConformanceValue(m / 10.0, m));
    store_->WriteValue(tit, ConformanceValue(-m, m + 1));
  }
  // Bounds chosen so that no value lies before `from` or exactly at `to`,
  // where the stores differ.
  struct Case {
    const char* name;
    scada::NodeId item;
    // A `from` later than `to` asks for descending order; a null `to` leaves the range open at its
    // end.
    base::Time from, to;
    // 0 leaves the size of a batch to the store.
    size_t batch;
    std::vector<int64_t> minutes;
  } cases[] = {
      {"forward", ts, ConformanceAt(10), ConformanceAt(35), 0, {10, 20, 30}},
      {"forward in batches of 2", ts, ConformanceAt(10), ConformanceAt(45), 2, {10, 20, 30, 40}},
      {"no upper bound", ts, ConformanceAt(10), base::Time(), 0, {10, 20, 30, 40, 50}},
      {"backward", ts, ConformanceAt(45), ConformanceAt(10), 0, {40, 30, 20, 10}},
      {"backward in batches of 3", ts, ConformanceAt(45), ConformanceAt(10), 3, {40, 30, 20, 10}},
      {"second namespace", tit, ConformanceAt(11), ConformanceAt(35), 0, {11, 21, 31}},
      {"unknown item", scada::NodeId(99, 1), ConformanceAt(0), ConformanceAt(60), 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Minutes(ReadAll(c.item, c.from, c.to, c.batch)), c.minutes)
        << c.name;
  }
  // Only the value of minute 10 lies in this range; it stands for the fields that the minutes
  // above do not cover.
  auto values = ReadAll(ts, ConformanceAt(10), ConformanceAt(15));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, scada::Variant(1.0));
  EXPECT_EQ(values[0].qualifier, 0x40u + 10);
  EXPECT_EQ(values[0].server_time,
            ConformanceAt(10) + base::TimeDelta::FromSeconds(1));
  // SQLite has no column for the status, so this is the one a new DataValue starts with.
  EXPECT_EQ(values[0].status_code, scada::StatusCode::Good);
}

TEST_P(HistoricalStoreConformanceTest, CleanCloseKeepsEverythingWritten) {
  // A write asks for one grouped commit, 5 s later.
  store_->WriteValue(scada::NodeId(11, 1), ConformanceValue(1, 10));
  store_->WriteEvent(ConformanceEvent(10, false, 77));
  // The event joins the commit that the value asked for. Opening a new file must post nothing
  // either, or the count would be higher: SQLite posts index steps only for an older file without
  // the item index.
  ASSERT_EQ(executor_.delays.size(), 1u);
  EXPECT_EQ(executor_.delays[0], 5'000'000'000);
  // Closed before the commit task ran.
  Reopen();
  // The commit task was dropped unrun, so what is read here was committed by the close.
  EXPECT_EQ(Minutes(ReadAll(scada::NodeId(11, 1), ConformanceAt(0), ConformanceAt(60))),
            std::vector<int64_t>{10});
  std::vector<scada::Event> events;
  store_->ReadEvents(base::Time(), base::Time(),
                     {scada::EventFilter::kAcked | scada::EventFilter::kUnacked},
                     events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].acknowledge_id, 77u);
}

TEST_P(HistoricalStoreConformanceTest, EventsFilteredAndAcknowledged) {
  // Written in time order, which is also the order the expected minutes are listed in.
  store_->WriteEvent(ConformanceEvent(10, true, 0));
  store_->WriteEvent(ConformanceEvent(20, false, 5));
  store_->WriteEvent(ConformanceEvent(30, false, 6));
  auto read = [&](uint32_t types, base::Time from, base::Time to) {
    std::vector<scada::Event> events;
    store_->ReadEvents(from, to, {types}, events);
    std::vector<int64_t> minutes;
    for (const auto& e : events)
      minutes.push_back((e.time - ConformanceAt(0)).InMinutes());
    return minutes;
  };
  struct Case {
    const char* name;
    // A bit mask: 1 selects acknowledged events, 2 unacknowledged ones, 3 both and 0 none.
    uint32_t types;
    // Both bounds are inclusive for events: 15 to 30 also gives the event at 30.
    base::Time from, to;
    std::vector<int64_t> minutes;
  } cases[] = {
      {"all", 3, base::Time(), base::Time(), {10, 20, 30}},
      {"none", 0, base::Time(), base::Time(), {}},
      {"acknowledged", 1, base::Time(), base::Time(), {10}},
      {"unacknowledged", 2, base::Time(), base::Time(), {20, 30}},
      {"between", 3, ConformanceAt(15), ConformanceAt(30), {20, 30}},
      {"from", 3, ConformanceAt(20), base::Time(), {20, 30}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read(c.types, c.from, c.to), c.minutes) << c.name;

  std::vector<scada::Event> events;
  store_->ReadEvents(ConformanceAt(20), ConformanceAt(20), {3}, events);
  ASSERT_EQ(events.size(), 1u);
  const scada::Event expected = ConformanceEvent(20, false, 5);
  EXPECT_EQ(events[0].node_id, expected.node_id);
  EXPECT_EQ(events[0].user_id, expected.user_id);
  EXPECT_EQ(events[0].message, expected.message);
  EXPECT_EQ(events[0].severity, 200u);
  EXPECT_EQ(events[0].value, scada::Variant(2.5));
  EXPECT_EQ(events[0].qualifier, 7u);
  EXPECT_EQ(events[0].change_mask, 0x80u);
  EXPECT_EQ(events[0].acknowledge_id, 5u);

  // The result is true even for an unknown id, so the reads that follow are what proves the
  // change.
  EXPECT_TRUE(store_->AcknowledgeEvent(5, ConformanceAt(25), scada::NodeId(9, 5)));
  EXPECT_EQ(read(1, base::Time(), base::Time()),
            (std::vector<int64_t>{10, 20}));
  events.clear();
  // The event is still found at minute 20: acknowledging sets its own time field and leaves the
  // event's time alone.
  store_->ReadEvents(ConformanceAt(20), ConformanceAt(20), {1}, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].acked);
  EXPECT_EQ(events[0].acknowledged_time, ConformanceAt(25));
  EXPECT_EQ(events[0].acknowledged_user_id, scada::NodeId(9, 5));

  // Retention between two events removes the older ones.
  EXPECT_EQ(store_->DeleteEventsBefore(ConformanceAt(25)), 2);
  // Event 20 went by its own time, although it was acknowledged at minute 25.
  EXPECT_EQ(read(3, base::Time(), base::Time()), std::vector<int64_t>{30});
}

TEST_P(HistoricalStoreConformanceTest, LastValuesOfTheLastRunAreKept) {
  scada::ItemInfo a{scada::NodeId(1, 1), ConformanceValue(1.5, 10), ConformanceAt(11)};
  scada::ItemInfo b{scada::NodeId(2, 2), ConformanceValue(2.5, 20), ConformanceAt(21)};
  store_->WriteItemsInfo(a);
  store_->WriteItemsInfo(b);
  // Both writes belonged to one run, so the second did not remove the first; a new run begins
  // here.
  Reopen();
  for (int pass = 0; pass < 2; ++pass) {  // reading does not consume them
    std::vector<scada::ItemInfo> items;
    store_->ReadItemsInfo(items);
    ASSERT_EQ(items.size(), 2u) << pass;
    // The order of the records is not promised: SQLite selects them without ORDER BY.
    std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) {
      return x.item_id < y.item_id;
    });
    EXPECT_EQ(items[0].item_id, a.item_id);
    EXPECT_EQ(items[0].value.value, scada::Variant(1.5));
    EXPECT_EQ(items[0].value.source_time, ConformanceAt(10));
    EXPECT_EQ(items[0].value.qualifier, a.value.qualifier);
    EXPECT_EQ(items[0].change_time, ConformanceAt(11));
    EXPECT_EQ(items[1].item_id, b.item_id);
  }
  // This run's first write replaces the previous run's records.
  store_->WriteItemsInfo(b);
  Reopen();
  std::vector<scada::ItemInfo> items;
  store_->ReadItemsInfo(items);
  // Appending would give three records and replacing by item two; one shows that item a of the
  // previous run was removed as well.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item_id, b.item_id);
}

// Neither an item that had no value at shutdown nor an event of such an
// item comes back with the stored marker as its number.
TEST_P(HistoricalStoreConformanceTest, EmptyValuesReadBackEmpty) {
  scada::ItemInfo item{scada::NodeId(1, 1), ConformanceValue(0, 10),
                       ConformanceAt(11)};
  // A value without a double form is written as kEmptyValue, which must turn back into an empty
  // one.
  item.value.value = scada::Variant();
  store_->WriteItemsInfo(item);
  scada::Event event = ConformanceEvent(10, false, 5);
  event.value = scada::Variant();
  store_->WriteEvent(event);
  Reopen();

  std::vector<scada::ItemInfo> items;
  store_->ReadItemsInfo(items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].value.value.is_null());
  std::vector<scada::Event> events;
  store_->ReadEvents(base::Time(), base::Time(), {3}, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].value.is_null());
}

TEST_P(HistoricalStoreConformanceTest, DeleteItemHistoryRemovesOnlyThatItem) {
  const scada::NodeId gone(11, 1), kept(12, 1);
  for (int m : {10, 20, 30}) {
    store_->WriteValue(gone, ConformanceValue(m, m));
    store_->WriteValue(kept, ConformanceValue(m, m));
  }
  // Both items have values at the same times, so only the item id can tell the rows apart.
  EXPECT_EQ(store_->DeleteItemHistory(gone), 3);
  EXPECT_TRUE(ReadAll(gone, ConformanceAt(0), ConformanceAt(60)).empty());
  EXPECT_EQ(ReadAll(kept, ConformanceAt(0), ConformanceAt(60)).size(), 3u);
}

// Pages of an event read, whichever bound ends them, give every event of
// the whole read once, in time order; a run of events of one time crosses
// several page edges.
TEST_P(HistoricalStoreConformanceTest,
       EventPagesGiveEveryEventOnceInTimeOrder) {
  for (int i = 0; i < 600; ++i) {
    // The first 250 events share minute 25. The other 350 spread evenly, as 37 and 50 have no
    // common factor: i = 250 gives minute 0, 251 gives 37, and each minute gets 7.
    const int minute = i < 250 ? 25 : (i * 37) % 50;
    const bool acked = i % 3 == 0;
    scada::Event event = ConformanceEvent(minute, acked, acked ? 0 : 1000 + i);
    // The number makes each message unique, and the tail of up to 39 two-byte letters varies the
    // size in bytes.
    event.message = u"E" + base::UTF8ToUTF16(std::to_string(i)) +
                    std::u16string(i % 40, u'я');
    store_->WriteEvent(event);
  }
  const struct {
    const char* bound;
    // One limit is tight in each case and the others are out of reach. Events count 130 to 210
    // bytes here, so 3000 bytes hold 14 to 23 of them.
    history::EventPageLimits limits;
  } kBounds[] = {
      {"events", {40, 1 << 20, 1 << 20}},
      {"bytes", {1 << 20, 3000, 1 << 20}},
      {"rows", {1 << 20, 1 << 20, 30}},
  };
  const std::pair<base::Time, base::Time> kRanges[] = {
      {base::Time(), base::Time()}, {ConformanceAt(10), ConformanceAt(25)}};
  for (const auto& [from, to] : kRanges) {
    for (uint32_t types : {1u, 2u, 3u}) {
      std::vector<scada::Event> whole;
      store_->ReadEvents(from, to, {types}, whole);
      // Stable, so that events of one time keep the store's order, which the pages must follow
      // too.
      std::stable_sort(
          whole.begin(), whole.end(),
          [](const auto& a, const auto& b) { return a.time < b.time; });
      ASSERT_GT(whole.size(), 50u);
      for (const auto& [bound, limits] : kBounds) {
        SCOPED_TRACE(testing::Message() << bound << " filter " << types
                                        << " from " << from.is_null());
        std::vector<scada::Event> paged;
        std::vector<char> point;
        size_t pages = 0;
        do {
          // An empty point stands for the start here and for the end in the loop condition.
          // Passing each position through its encoded form checks that nothing is lost in it.
          std::optional<history::EventPosition> after;
          ASSERT_TRUE(history::ParseEventContinuationPoint(point, after));
          std::vector<scada::Event> page;
          point = history::MakeEventContinuationPoint(
              store_->ReadEventsPage(from, to, {types}, after, limits, page));
          // Each event taken also counts as a row looked at, so both limits bound the page.
          EXPECT_LE(page.size(), std::min(limits.max_events, limits.max_rows));
          size_t bytes = 0;
          for (const auto& event : page)
            bytes += history::EventAnswerBytes(event);
          // A single event may exceed the limit: the first of a page is taken whatever its size.
          if (page.size() > 1) {
            EXPECT_LE(bytes, limits.max_bytes);
          }
          paged.insert(paged.end(), page.begin(), page.end());
          // Stops a store whose position does not advance.
          ASSERT_LT(++pages, 1000u);
        } while (!point.empty());
        // At least three pages, so that one both starts and ends inside the range.
        EXPECT_GT(pages, 2u);
        // Must hold before the loop, which indexes both lists by the same number.
        ASSERT_EQ(paged.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
          EXPECT_EQ(paged[i].message, whole[i].message) << i;
          EXPECT_EQ(paged[i].time, whole[i].time) << i;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, HistoricalStoreConformanceTest,
                         ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return info.param.name; });

}  // namespace
