/*
 * Checks how a history read is cut into pages and resumed: first the text form of continuation
 * points, then the transaction manager over a fake store, then over a SQLite store in a temporary
 * folder. With the fake store a test sends its requests through `Read`, which turns the callback
 * into a returned `Answer`, and looks at the store's counters and the captured log records of the
 * same calls. Time there moves only when a test advances the clock. The SQLite tests send each
 * returned point back until an empty one arrives, and compare the sizes or the values collected.
 */
#include "server/storage/history/transaction_manager.h"

#include <gtest/gtest.h>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/storage/history/continuation_point.h"
#include "server/storage/history/fake_history_database.h"
#include "server/storage/history/sqlite_database.h"

namespace history {
namespace transaction_manager_test {

struct LoggedRecord {
  // Stays -1 when the record carried no integer severity, so a test that compares it with a real
  // level fails rather than passing by chance.
  int severity = -1;
  std::string message;
  // Text and integer attributes, as text.
  std::map<std::string, std::string> attributes;
};

// Collects the records written while it exists.
class RecordCapture {
 public:
  // The sink is added to the process-wide logging core, so it receives the records of every
  // logger, not just the fixture's.
  RecordCapture() : backend_(boost::make_shared<Backend>()) {
    sink_ = boost::make_shared<Sink>(backend_);
    boost::log::core::get()->add_sink(sink_);
  }
  // The core shares ownership of the sink. Without this call it would go on collecting records
  // after the test had ended.
  ~RecordCapture() { boost::log::core::get()->remove_sink(sink_); }

  // Returns copies made under the lock, so a result stays valid after `Clear` or after further
  // records arrive.
  std::vector<LoggedRecord> Find(const std::string& message) const {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    std::vector<LoggedRecord> found;
    for (const auto& record : backend_->records)
      if (record.message == message) found.push_back(record);
    return found;
  }
  // Keeps the order of logging, which lets a test compare the whole sequence of messages left by
  // one request.
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    std::vector<std::string> messages;
    for (const auto& record : backend_->records)
      messages.push_back(record.message);
    return messages;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    backend_->records.clear();
  }

 private:
  // The feeding tag makes the sink frontend serialize the calls of `consume`. The mutex is still
  // needed because `Find`, `Messages` and `Clear` reach the records directly, past the frontend.
  struct Backend : boost::log::sinks::basic_sink_backend<
                       boost::log::sinks::synchronized_feeding> {
    // Extraction matches the exact stored type, so each integer width needs its own attempt. On a
    // mismatch `text` is left as it was and the next type can be tried.
    template <class T>
    static bool Text(const boost::log::attribute_value& value,
                     std::string& text) {
      auto v = boost::log::extract<T>(value);
      if (v) text = std::to_string(*v);
      return static_cast<bool>(v);
    }
    void consume(const boost::log::record_view& view) {
      LoggedRecord record;
      for (const auto& [name, value] : view.attribute_values()) {
        const std::string key = name.string();
        std::string text;
        if (auto s = boost::log::extract<std::string>(value)) {
          text = *s;
        } else if (key == "Severity") {
          // Severity goes to its own field and is kept out of `attributes`, where a test would not
          // find it.
          if (auto level = boost::log::extract<int>(value))
            record.severity = *level;
          continue;
        } else if (!Text<uint32_t>(value, text) &&
                   !Text<uint64_t>(value, text) &&
                   !Text<int32_t>(value, text) && !Text<int64_t>(value, text)) {
          // An attribute of another type, such as a time stamp object, is left out. A missing key
          // therefore does not prove that the record lacked the attribute.
          continue;
        }
        // Boost.Log passes the message text as one more attribute of the record, so it is picked
        // out by its name here.
        if (key == "Message")
          record.message = text;
        else
          record.attributes[key] = text;
      }
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(std::move(record));
    }
    std::mutex mutex;
    std::vector<LoggedRecord> records;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;

  boost::shared_ptr<Backend> backend_;
  boost::shared_ptr<Sink> sink_;
};

// The three arguments of one callback. The point is held as text so that it can be compared with a
// literal and handed back to `Request`.
struct Answer {
  scada::Status status;
  std::vector<scada::DataValue> values;
  std::string continuation_point;
};

// The stores are filled so that value i has the time `Second(i)`; a time in a test therefore also
// tells which value is expected.
base::Time Second(int64_t seconds) {
  return base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(seconds);
}

// Leaves `from` and `to` at their defaults, which the tests expect to cover all stored values. A
// `max_count` of 0 asks for no limit: it returns all 25 values of the fake store at once.
scada::HistoryReadRawDetails Request(const std::string& continuation_point,
                                     uint32_t max_count = 10,
                                     bool release = false) {
  scada::HistoryReadRawDetails details;
  details.node_id = scada::NodeId(5, 1);
  details.max_count = max_count;
  details.release_continuation_point = release;
  details.continuation_point.assign(continuation_point.begin(),
                                    continuation_point.end());
  return details;
}

class TransactionManagerTest : public testing::Test {
 protected:
  TransactionManagerTest() {
    // 25 values at the default count of 10 give pages of 10, 10 and 5, so a test sees a first, a
    // middle and a short last page.
    for (int i = 0; i < 25; ++i)
      store_.values.emplace_back(double(i), 0, Second(i), Second(i));
    // Larger than the number of values, so that pages are cut by the requested count and not by
    // the store's batch.
    store_.batch_size = 100;
  }

  // The callback writes to a local variable, so this relies on the answer coming before
  // `HistoryReadRaw` returns. A second answer and a missing one are both reported as failures.
  Answer Read(const scada::HistoryReadRawDetails& details) {
    std::optional<Answer> answer;
    manager_.HistoryReadRaw(details, [&](scada::Status&& status,
                                         std::vector<scada::DataValue>&& values,
                                         std::vector<char>&& point) {
      EXPECT_FALSE(answer) << "answered twice";
      answer = Answer{status, std::move(values),
                      std::string(point.begin(), point.end())};
    });
    EXPECT_TRUE(answer) << "not answered";
    return answer.value_or(Answer{});
  }

  RecordCapture log_;
  BoostLogger logger_ = MakeBoostLogger("History");
  FakeHistoryDatabase store_;
  base::TestTickClock clock_;
  // Declared last because it refers to the logger, the store and the clock: it is made after them
  // and destroyed before them.
  TransactionManager manager_{logger_, store_, &clock_};
};

TEST(ContinuationPointTest, ParsesDecimalIdsOnly) {
  const struct {
    const char* text;
    std::optional<uint64_t> id;
  } kCases[] = {
      {"", 0},
      {"1", 1},
      {"0", 0},
      {"+7", 7},
      {"0012", 12},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"100000000000000000000", std::nullopt},  // 21 digits
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1a", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::string text = c.text;
    // A start value that no case expects, so an accepted text that did not write the id would show
    // up. The empty text must really write 0.
    uint64_t id = 99;
    const bool parsed =
        ParseContinuationPoint(std::vector<char>(text.begin(), text.end()), id);
    EXPECT_EQ(parsed, c.id.has_value()) << '"' << text << '"';
    if (c.id) {
      EXPECT_EQ(id, *c.id) << '"' << text << '"';
    }
  }
  // A NUL inside the bytes is not a digit.
  uint64_t id = 0;
  // Given as a list of bytes, since a C string from the table above would end at the NUL and be
  // read as "1".
  EXPECT_FALSE(ParseContinuationPoint({'1', '\0', '2'}, id));
}

TEST(ContinuationPointTest, MakesDigitsOfTheId) {
  // Id 0 becomes the empty point, which means that no values remain. Real ids start at 1, so the
  // two cannot be confused.
  EXPECT_TRUE(MakeContinuationPoint(0).empty());
  // 0x37 is the character 7: the point holds decimal digits, not the bytes of the number.
  EXPECT_EQ(MakeContinuationPoint(7), std::vector<char>{0x37});
  const auto max = MakeContinuationPoint(18446744073709551615u);
  EXPECT_EQ(std::string(max.begin(), max.end()), "18446744073709551615");
  uint64_t id = 0;
  EXPECT_TRUE(ParseContinuationPoint(max, id));
  EXPECT_EQ(id, 18446744073709551615u);
}

TEST(ContinuationPointTest, EventPointsAreTimeAndRow) {
  const struct {
    const char* text;
    std::optional<EventPosition> position;
  } kCases[] = {
      {"130000000000000000:42", EventPosition{130000000000000000, 42}},
      {"-5:+3", EventPosition{-5, 3}},
      {"9223372036854775807:-9223372036854775808",
       EventPosition{INT64_MAX, INT64_MIN}},
      {"9223372036854775808:1", std::nullopt},
      {"1", std::nullopt},
      {":", std::nullopt},
      {"1:", std::nullopt},
      {"1:2:3", std::nullopt},
      {"a:1", std::nullopt},
      {" 1:2", std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::string text = c.text;
    // Starts from a position that no case expects, to show that parsing replaces it.
    std::optional<EventPosition> position{EventPosition{7, 7}};
    EXPECT_EQ(ParseEventContinuationPoint(
                  std::vector<char>(text.begin(), text.end()), position),
              c.position.has_value())
        << text;
    if (c.position) {
      EXPECT_EQ(position, c.position) << text;
      // The round trip is checked on the position, not on the text: "-5:+3" is accepted, but its
      // plus sign need not come back.
      EXPECT_EQ(ParseEventContinuationPoint(
                    MakeEventContinuationPoint(position), position),
                true);
      EXPECT_EQ(position, c.position) << text;
    }
  }
  std::optional<EventPosition> position{EventPosition{7, 7}};
  // An empty point is valid and means no position, so the preset one must be cleared and not kept.
  EXPECT_TRUE(ParseEventContinuationPoint({}, position));
  EXPECT_FALSE(position);
  EXPECT_TRUE(MakeEventContinuationPoint(std::nullopt).empty());
}

TEST_F(TransactionManagerTest, PagesThroughContinuationPoints) {
  const Answer first = Read(Request(""));
  EXPECT_TRUE(first.status.good());
  EXPECT_EQ(first.values.size(), 10u);
  EXPECT_EQ(first.continuation_point, "1");
  const Answer second = Read(Request("1"));
  EXPECT_EQ(second.values.size(), 10u);
  // The point stays "1" on the second page because it names the transaction; the place reached in
  // the data is kept on the server side.
  EXPECT_EQ(second.continuation_point, "1");
  EXPECT_EQ(second.values.front().source_time, Second(10));
  const Answer last = Read(Request("1"));
  EXPECT_EQ(last.values.size(), 5u);
  EXPECT_EQ(last.continuation_point, "");
  EXPECT_EQ(manager_.transaction_count(), 0u);
  EXPECT_EQ(store_.open_transactions, 0);

  const auto completed = log_.Find("Transaction completed");
  ASSERT_EQ(completed.size(), 1u);
  // The total is summed over the three requests, 10 + 10 + 5, and written in the one record that
  // ends the transaction.
  EXPECT_EQ(completed[0].attributes.at("TotalResultCount"), "25");
  EXPECT_EQ(completed[0].attributes.at("TransactionId"), "1");
  EXPECT_EQ(log_.Find("Start transaction").size(), 1u);
  EXPECT_EQ(log_.Find("Read values").size(), 3u);
}

TEST_F(TransactionManagerTest, EveryTransactionTakesTheNextId) {
  // Completes at once, still takes id 1.
  const Answer all = Read(Request("", 0));
  EXPECT_EQ(all.values.size(), 25u);
  EXPECT_EQ(all.continuation_point, "");
  EXPECT_EQ(log_.Find("Start transaction").size(), 1u);
  EXPECT_EQ(log_.Find("Transaction completed").size(), 1u);
  // "0" is no continuation point: it opens the next transaction.
  EXPECT_EQ(Read(Request("0")).continuation_point, "2");
  EXPECT_EQ(Read(Request("")).continuation_point, "3");
  // A continuing request's own node and times are ignored.
  auto other = Request("2");
  other.node_id = scada::NodeId(6, 1);
  other.from = Second(20);
  const Answer continued = Read(other);
  // The first page of transaction 2 held values 0 to 9, so continuing starts at second 10 although
  // the request asked for another node from second 20.
  EXPECT_EQ(continued.values.front().source_time, Second(10));
}

TEST_F(TransactionManagerTest, RawReadsCoverTheRequestedTimes) {
  auto forward = Request("", 0);
  forward.from = Second(5);
  forward.to = Second(8);
  const Answer answer = Read(forward);
  // The range takes in its start and leaves out its end: from 5 to 8 gives seconds 5, 6 and 7.
  ASSERT_EQ(answer.values.size(), 3u);
  EXPECT_EQ(answer.values[0].source_time, Second(5));
  // A null to time is read as the end of time.
  Read(Request("", 0));
  EXPECT_EQ(store_.created.back().to, base::Time::Max());
  EXPECT_EQ(store_.created.back().max_count, 0u);

  auto backward = Request("", 0);
  backward.from = Second(8);
  backward.to = Second(5);
  const Answer newest_first = Read(backward);
  ASSERT_EQ(newest_first.values.size(), 3u);
  // With `from` later than `to` the values come newest first and `from` is now the excluded end:
  // 7, 6, 5.
  EXPECT_EQ(newest_first.values[0].source_time, Second(7));
}

TEST_F(TransactionManagerTest, AnswersBadContinuationPoints) {
  EXPECT_EQ(Read(Request("")).continuation_point, "1");
  // The order of the cases matters. The fifth releases transaction 1 with success, and the two
  // after it expect the same id to be unknown.
  const struct {
    const char* point;
    bool release;
    bool good;
    std::vector<std::string> messages;
  } kCases[] = {
      {"-1", false, false, {"Wrong continuation point"}},
      {"1 ", true, false, {"Wrong continuation point"}},
      {"2", false, false, {"Unknown continuation point"}},
      {"", true, false, {"Cancel transaction", "Unknown continuation point"}},
      {"1", true, true, {"Cancel transaction"}},
      {"1", false, false, {"Unknown continuation point"}},
      {"1", true, false, {"Cancel transaction", "Unknown continuation point"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.point << " release " << c.release);
    // The messages are compared as a whole list, so those of the previous case must go first.
    log_.Clear();
    const Answer answer = Read(Request(c.point, 10, c.release));
    EXPECT_EQ(answer.status.good(), c.good);
    if (!c.good) {
      EXPECT_EQ(answer.status.full_code(), 0x80000000u);
    }
    EXPECT_TRUE(answer.values.empty());
    EXPECT_EQ(answer.continuation_point, "");
    EXPECT_EQ(log_.Messages(), c.messages);
  }
  EXPECT_EQ(manager_.transaction_count(), 0u);
  // The release of an empty point names transaction 0.
  log_.Clear();
  Read(Request("", 10, true));
  EXPECT_EQ(log_.Find("Cancel transaction")[0].attributes.at("TransactionId"),
            "0");
  EXPECT_EQ(log_.Find("Unknown continuation point")[0].severity, kLogWarning);
}

TEST_F(TransactionManagerTest, RecordsCarryTheRequest) {
  auto request = Request("", 0);
  // The last stored value is at second 24, so a read from second 100 finds nothing and completes
  // in one request.
  request.from = Second(100);
  // 150 seconds are two and a half minutes; the record is expected to show 2, the whole minutes.
  request.aggregate_filter.interval = base::TimeDelta::FromSeconds(150);
  request.aggregate_filter.aggregate_type = scada::NodeId(2352, 0);
  const Answer answer = Read(request);
  EXPECT_TRUE(answer.values.empty());  // nothing after 100 s

  const auto records = log_.Find("Read values completed");
  ASSERT_EQ(records.size(), 1u);
  // A copy that is not const, since `operator[]` adds missing keys. An absent attribute therefore
  // reads as empty text, and the empty checks below hold for both.
  auto attributes = records[0].attributes;
  EXPECT_EQ(records[0].severity, kLogDebug);
  EXPECT_EQ(attributes["NodeId"], scada::NodeIdToScadaString(request.node_id));
  EXPECT_EQ(attributes["MaxCount"], "0");
  EXPECT_EQ(attributes["Aggregate.IntervalMin"], "2");
  EXPECT_EQ(attributes["Aggregate.AggregateType"],
            scada::NodeIdToScadaString(scada::NodeId(2352, 0)));
  EXPECT_EQ(attributes["TransactionId"], "1");
  EXPECT_EQ(attributes["ResultCount"], "0");
  EXPECT_EQ(attributes["First.SourceTimestamp"], "");
  EXPECT_EQ(attributes["Last.SourceTimestamp"], "");
  EXPECT_FALSE(attributes["StartTime"].empty());
  // The scoped attributes leave with the call.
  log_.Clear();
  BOOST_LOG_SEV(logger_, kLogInfo) << "after";
  EXPECT_EQ(log_.Find("after")[0].attributes.count("NodeId"), 0u);
}

TEST_F(TransactionManagerTest, StoreFailuresAnswerBadAndLeaveNoEntry) {
  store_.throw_on_create = true;
  Answer answer = Read(Request(""));
  EXPECT_EQ(answer.status.full_code(), 0x80000000u);
  EXPECT_EQ(log_.Find("Can't read values")[0].severity, kLogError);
  store_.throw_on_create = false;

  store_.batch_size = 5;
  // The point is "2": the failed creation before it has used up id 1, and ids are not handed out
  // again.
  EXPECT_EQ(Read(Request("")).continuation_point, "2");
  store_.throw_on_read = true;
  answer = Read(Request("2"));
  EXPECT_EQ(answer.status.full_code(), 0x80000000u);
  EXPECT_EQ(answer.continuation_point, "");
  // A failed read drops its transaction rather than keeping it for another try, and the store's
  // own count falls to 0 with it.
  EXPECT_EQ(manager_.transaction_count(), 0u);
  EXPECT_EQ(store_.open_transactions, 0);
  store_.throw_on_read = false;
  EXPECT_EQ(Read(Request("")).continuation_point, "3");
}

TEST_F(TransactionManagerTest, RefusesNegativeIntervals) {
  auto request = Request("");
  request.aggregate_filter.interval = base::TimeDelta::FromMicroseconds(-1);
  request.aggregate_filter.aggregate_type = scada::NodeId(2344, 0);
  const Answer answer = Read(request);
  EXPECT_EQ(answer.status.full_code(), 0x80000000u);
  EXPECT_TRUE(answer.values.empty());
  EXPECT_EQ(answer.continuation_point, "");
  EXPECT_EQ(log_.Find("Wrong aggregate interval")[0].severity, kLogWarning);
  EXPECT_TRUE(store_.created.empty());
  // The refused request has taken no id and opened nothing on the store, so the next read is still
  // number 1.
  EXPECT_EQ(Read(Request("")).continuation_point, "1");
}

TEST_F(TransactionManagerTest, IdleAndSurplusTransactionsAreDropped) {
  store_.batch_size = 1;
  EXPECT_EQ(Read(Request("")).continuation_point, "1");
  // One second short of the limit keeps the transaction. The read that follows renews its time,
  // and then a full `kIdleExpiry` without use is enough to drop it.
  clock_.Advance(TransactionManager::kIdleExpiry -
                 base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(Read(Request("1")).continuation_point, "1");  // still open
  clock_.Advance(TransactionManager::kIdleExpiry);
  EXPECT_EQ(Read(Request("1")).status.full_code(), 0x80000000u);
  EXPECT_EQ(manager_.transaction_count(), 0u);

  // At the cap, a new transaction evicts the least recently used one.
  for (size_t i = 0; i < TransactionManager::kMaxTransactions; ++i) {
    Read(Request(""));
    // One microsecond apart, so that each transaction has its own last use and the oldest one is
    // unambiguous. A thousand of these steps stay far below the idle limit.
    clock_.Advance(base::TimeDelta::FromMicroseconds(1));
  }
  // Id 1 expired above, so the loop opened ids 2 to 1001. Reading from 2 again leaves 3 as the
  // least recently used, and opening 1002 evicts it.
  const uint64_t first = 2;
  Read(Request(std::to_string(first)));  // now the most recently used
  clock_.Advance(base::TimeDelta::FromMicroseconds(1));
  Read(Request(""));
  EXPECT_EQ(manager_.transaction_count(), TransactionManager::kMaxTransactions);
  EXPECT_TRUE(Read(Request(std::to_string(first))).status.good());
  log_.Clear();
  EXPECT_FALSE(Read(Request(std::to_string(first + 1))).status.good());
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"Unknown continuation point"});
}

// The SQLite store of a temporary folder, with `count` values of item
// (1, 5) one second apart from second 0.
class SqliteReadTest : public testing::Test {
 protected:
  void Write(int begin, int end) {
    for (int i = begin; i < end; ++i) {
      store_->WriteValue(scada::NodeId(5, 1),
                         scada::DataValue(double(i), 0, Second(i), Second(i)));
    }
    // A fatal assertion returns from this helper only, not from the test that called it.
    ASSERT_EQ(store_->CommitAndBegin(), "");
  }

  // Reads [from, to) with `max_count` through continuation points; writes
  // `written_meanwhile` new values before each continuing request.
  std::vector<double> ReadAll(base::Time from, base::Time to,
                              uint32_t max_count, int* requests,
                              int written_meanwhile = 0) {
    std::vector<double> read;
    std::string point;
    *requests = 0;
    do {
      // Only the first few continuing requests: every write commits.
      if (*requests > 0 && *requests <= 5 && written_meanwhile > 0) {
        // The counter lives in the fixture, so each write takes fresh numbers and times. A test
        // sets its start before reading.
        const int next = next_extra_;
        next_extra_ += written_meanwhile;
        Write(next, next_extra_);
      }
      auto request = Request(point, max_count);
      request.from = from;
      request.to = to;
      bool answered = false;
      manager_.HistoryReadRaw(
          request,
          [&](scada::Status&& status, std::vector<scada::DataValue>&& values,
              std::vector<char>&& next) {
            answered = true;
            EXPECT_TRUE(status.good());
            EXPECT_LE(values.size(), max_count == 0 ? 10000u : max_count);
            // -1 is not among the stored values, so a value that is not a number shows up in the
            // comparison.
            for (const auto& value : values)
              read.push_back(value.value.GetOr(-1.0));
            point.assign(next.begin(), next.end());
          });
      EXPECT_TRUE(answered);
      // The count also bounds the loop: a point that did not become empty would end the read after
      // 100000 requests instead of hanging the test.
      ++*requests;
    } while (!point.empty() && *requests < 100000);
    return read;
  }

  TemporaryHistoryFolder folder_;
  KeepingExecutor executor_;
  // Pages are cut by their count only: this clock stands still however
  // slow a loaded machine reads.
  base::TestTickClock still_clock_;
  std::unique_ptr<SqliteDatabase> store_ = std::make_unique<SqliteDatabase>(
      executor_, base::FilePath(folder_.path()), nullptr, IndexBuildSteps(),
      &still_clock_);
  BoostLogger logger_ = MakeBoostLogger("History");
  TransactionManager manager_{logger_, *store_};
  int next_extra_ = 0;
};

TEST_F(SqliteReadTest, BatchesOfTenThousand) {
  Write(0, 25000);
  std::vector<size_t> sizes;
  std::string point;
  do {
    auto request = Request(point, 10000);
    manager_.HistoryReadRaw(
        request, [&](scada::Status&&, std::vector<scada::DataValue>&& values,
                     std::vector<char>&& next) {
          sizes.push_back(values.size());
          point.assign(next.begin(), next.end());
          if (!point.empty()) {
            EXPECT_EQ(point, "1");
          }
        });
  } while (!point.empty() && sizes.size() < 10);
  // A last page of 5000 with an empty point is expected, not a further request that finds nothing.
  EXPECT_EQ(sizes, (std::vector<size_t>{10000, 10000, 5000}));
}

// The sanitizer builds check the same paths on fewer values: a million
// would take them most of the test's time limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kPagedValueCount = 100'000;
#else
constexpr int kPagedValueCount = 1'000'000;
#endif

TEST_F(SqliteReadTest, PagesAMillionValuesBothWaysWithWritesMeanwhile) {
  constexpr int kCount = kPagedValueCount;
  Write(0, kCount);
  // New values land inside the range read, at times after the stored ones.
  next_extra_ = kCount;
  int requests = 0;
  std::vector<double> forward =
      ReadAll(Second(0), Second(2 * kCount), 997, &requests, 3);
  EXPECT_GE(requests, kCount / 997);
  ASSERT_GE(forward.size(), size_t{kCount});
  // The values stored beforehand must come first, complete and in order, whatever was written
  // between the pages.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(forward[i], i);
  std::set<double> extra(forward.begin() + kCount, forward.end());
  // The set drops repeats, so equal sizes mean that no late value was returned twice. How many
  // were seen is left open.
  EXPECT_EQ(extra.size(), forward.size() - kCount);  // at most once each

  std::vector<double> backward =
      ReadAll(Second(kCount), Second(0), 997, &requests);
  ASSERT_EQ(backward.size(), size_t{kCount});
  // Reading down from `Second(kCount)` excludes that time, so the late values are left out and the
  // first result is `kCount - 1`.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(backward[i], kCount - 1 - i);
}

}  // namespace transaction_manager_test
}  // namespace history
