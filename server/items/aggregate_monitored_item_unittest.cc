/*
 * Drives aggregated monitored items against a raw source fed by hand and a history service that
 * answers only when told to, so that a test fixes the order in which history and live values reach
 * an item. The fixture joins both fakes and an io_context into one service; a test subscribes an
 * item, answers its recorded reads, feeds values, and runs the io_context so that posted work
 * takes effect before the checks. Emissions gather in `values_` and are mostly compared whole,
 * with the interval's begin and end as their two times. Later tests cover destruction, re-entrancy
 * and threads, and check random interleavings against a plain `Aggregator`.
 */
#include "server/items/aggregate_monitored_item.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "server/items/aggregate/aggregator.h"

namespace aggregate_item_test {

using scada::DataValue;
using scada::StatusCode;

// A raw subscription the test feeds by hand.
class FakeSourceItem : public scada::MonitoredItem {
 public:
  // Counts itself into the service's `alive` for as long as it exists, which shows a test whether
  // the item under test has let go of its raw subscription. The counter is held by reference, so
  // the service must outlive the items it made.
  explicit FakeSourceItem(int& alive) : alive_(alive) { ++alive_; }
  ~FakeSourceItem() override { --alive_; }
  void Subscribe() override { subscribed = true; }
  bool subscribed = false;

 private:
  int& alive_;
};

// Keeps only a weak pointer to the newest subscription: the item under test is the owner, and
// `alive` drops when it lets go. With several items alive, Feed reaches only the source made last.
class FakeMonitoredItemService : public scada::MonitoredItemService {
 public:
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override {
    std::lock_guard lock(mutex);
    // Counted before a refusal, so `created` is the number of attempts, not of subscriptions
    // handed out.
    ++created;
    // The item asks its source for plain values; the aggregate filter must not be passed on.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(params));
    if (refuse) return nullptr;
    auto item = std::make_shared<FakeSourceItem>(alive);
    last = item;
    return item;
  }

  // Delivers a value as the source would, on the io thread.
  void Feed(const DataValue& value) {
    auto item = last.lock();
    ASSERT_TRUE(item);
    item->ForwardData(value);
  }

  std::mutex mutex;
  bool refuse = false;
  int created = 0;
  int alive = 0;
  std::weak_ptr<FakeSourceItem> last;
};

// Queues raw reads instead of answering them, so a read stays pending, with its details open to
// checks, until Answer completes it. An item has no reason to read events, so that call fails the
// test.
class FakeHistoryService : public scada::HistoryService {
 public:
  struct Request {
    scada::HistoryReadRawDetails details;
    scada::HistoryReadRawCallback callback;
  };

  void HistoryReadRaw(const scada::HistoryReadRawDetails& details,
                      scada::HistoryReadRawCallback callback) override {
    requests.push_back({details, std::move(callback)});
  }
  void HistoryReadEvents(const scada::NodeId&, base::Time, base::Time,
                         const scada::EventFilter&,
                         scada::HistoryReadEventsCallback) override {
    ADD_FAILURE();
  }

  // Completes the oldest pending read.
  void Answer(std::vector<DataValue> values,
              std::vector<char> continuation_point = {},
              scada::Status status = scada::Status()) {
    ASSERT_FALSE(requests.empty());
    // Taken out of the queue before its callback runs: the item may ask for the next batch from
    // there, and that push would otherwise disturb the entry being called.
    auto request = std::move(requests.front());
    requests.erase(requests.begin());
    request.callback(std::move(status), std::move(values),
                     std::move(continuation_point));
  }

  std::vector<Request> requests;
};

constexpr base::TimeDelta kHour = base::TimeDelta::FromHours(1);

base::TimeDelta Minutes(int64_t minutes) {
  return base::TimeDelta::FromMinutes(minutes);
}

// The start is the zero of base::Time and not the current time, so tests take the running interval
// from the recorded history request instead of working it out.
scada::AggregateFilter Filter(uint32_t type, base::TimeDelta interval = kHour) {
  return {base::Time::FromDeltaSinceWindowsEpoch(base::TimeDelta()), interval,
          scada::NodeId(type, 0)};
}

class AggregateMonitoredItemTest : public testing::Test {
 protected:
  // Makes and subscribes an item; its values go to `values_`.
  std::shared_ptr<scada::MonitoredItem> Subscribe(
      const scada::AggregateFilter& filter) {
    auto item = service_.CreateMonitoredItem(
        {scada::NodeId(5, 1), scada::AttributeId::VALUE}, filter);
    EXPECT_TRUE(item);
    if (!item) return nullptr;
    item->set_data_change_handler(
        [this](const DataValue& value) { values_.push_back(value); });
    item->Subscribe();
    // Runs the posted start, so on return the item has either made its first requests or delivered
    // its failure.
    Run();
    return item;
  }

  void Run() {
    // A context whose run() ended for lack of work stays stopped, and a further run() would return
    // at once without running anything; restart clears that state.
    io_context_.restart();
    io_context_.run();
  }

  // The begin of the interval the item started with.
  base::Time Begin() const {
    // Reads the oldest pending request, so it has to be called before that request is answered and
    // removed. With no request pending, as after a refused filter, it gives the null time.
    return history_.requests.empty() ? base::Time()
                                     : history_.requests.front().details.from;
  }

  static DataValue Raw(base::Time time, scada::Variant value) {
    return DataValue(std::move(value), 0, time, time);
  }

  // Gives the value a turn of its own on the strand. Tests that want several values taken together
  // call `sources_.Feed` repeatedly and Run once.
  void FeedLive(const DataValue& value) {
    sources_.Feed(value);
    Run();
  }

  void AnswerHistory(std::vector<DataValue> values,
                     std::vector<char> continuation_point = {},
                     scada::Status status = scada::Status()) {
    history_.Answer(std::move(values), std::move(continuation_point), status);
    Run();
  }

  // The service's context refers to these three, so they are declared before it and destroyed
  // after it.
  boost::asio::io_context io_context_;
  FakeMonitoredItemService sources_;
  FakeHistoryService history_;
  AggregateMonitoredItemService service_{{io_context_, sources_, history_}};
  std::vector<DataValue> values_;
};

// Both conditions are needed: the first request lacks the filter, the second has it but asks for
// another attribute. Creation alone decides; nothing is subscribed here.
TEST_F(AggregateMonitoredItemTest, RefusesRequestsWithoutAggregateOnValue) {
  const scada::NodeId node(5, 1);
  EXPECT_FALSE(service_.CreateMonitoredItem({node, scada::AttributeId::VALUE},
                                            scada::MonitoringParameters{}));
  EXPECT_FALSE(service_.CreateMonitoredItem(
      {node, scada::AttributeId::DISPLAY_NAME}, Filter(2344)));
  EXPECT_TRUE(service_.CreateMonitoredItem({node, scada::AttributeId::VALUE},
                                           Filter(2344)));
}

TEST_F(AggregateMonitoredItemTest, ReadsCurrentIntervalThenFollowsLive) {
  const base::Time before = base::Time::Now();
  auto item = Subscribe(Filter(2344));
  ASSERT_EQ(history_.requests.size(), 1u);
  const auto& details = history_.requests[0].details;
  EXPECT_EQ(details.node_id, scada::NodeId(5, 1));
  EXPECT_EQ(details.to - details.from, kHour);
  // The current interval is half open: its begin may equal the present moment, its end may not.
  EXPECT_LE(details.from, before);
  EXPECT_GT(details.to, before);
  EXPECT_EQ(details.max_count, 0u);
  EXPECT_TRUE(details.continuation_point.empty());
  // History is read raw as well, since the item does the aggregating itself.
  EXPECT_EQ(details.aggregate_filter, scada::AggregateFilter());
  EXPECT_EQ(sources_.alive, 1);
  EXPECT_TRUE(sources_.last.lock()->subscribed);
}

// Each aggregate over history {3 at +1 min, 5 at +4 min}, then live 2 at
// +10 min, then live 7 in the next interval: one emission after history,
// one per live value.
TEST_F(AggregateMonitoredItemTest, EmitsRunningAggregatesAcrossIntervals) {
  struct Case {
    uint32_t type;
    scada::Variant after_history, after_live, next_interval;
  };
  // The values are 3 and 5, then 2, then 7 alone in the next interval. 2344 sums: 3 + 5 = 8, then
  // 10. 2342 averages: 8 / 2 = 4, then 10 / 3. 2352 counts, as an unsigned number: 2, 3, 1. 2346
  // is the smallest: 3, then 2; 2347 the largest: 5 both times. 2357 keeps the first value, 3, and
  // 2358 follows the last: 5, then 2.
  const Case cases[] = {
      {2344, 8.0, 10.0, 7.0}, {2342, 4.0, 10.0 / 3, 7.0}, {2352, 2u, 3u, 1u},
      {2346, 3.0, 2.0, 7.0},  {2347, 5.0, 5.0, 7.0},      {2357, 3.0, 3.0, 7.0},
      {2358, 5.0, 2.0, 7.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    values_.clear();
    history_.requests.clear();
    auto item = Subscribe(Filter(c.type));
    // Fetched before the answer below, which removes the request it is read from.
    const base::Time begin = Begin();
    const base::Time end = begin + kHour;
    AnswerHistory({Raw(begin + Minutes(1), 3.0), Raw(begin + Minutes(4), 5.0)});
    FeedLive(Raw(begin + Minutes(10), 2.0));
    FeedLive(Raw(end + Minutes(1), 7.0));
    EXPECT_EQ(values_, (std::vector<DataValue>{
                           DataValue(c.after_history, 0, begin, end),
                           DataValue(c.after_live, 0, begin, end),
                           DataValue(c.next_interval, 0, end, end + kHour)}));
    // The next interval is built from live values alone: crossing into it starts no new history
    // read.
    EXPECT_TRUE(history_.requests.empty());
  }
}

// A continuation point makes the item read on with the same begin, but it does not hold back what
// it has so far: 1 + 2 = 3 goes out after the first batch, 3 + 4 = 7 after the second.
TEST_F(AggregateMonitoredItemTest, ContinuationBatchesEmitPartialThenAll) {
  auto item = Subscribe(Filter(2344));
  const base::Time begin = Begin();
  const std::vector<char> cp = {'x', 'y'};
  AnswerHistory({Raw(begin + Minutes(1), 1.0), Raw(begin + Minutes(2), 2.0)},
                cp);
  ASSERT_EQ(history_.requests.size(), 1u);
  EXPECT_EQ(history_.requests[0].details.continuation_point, cp);
  EXPECT_EQ(history_.requests[0].details.from, begin);
  AnswerHistory({Raw(begin + Minutes(3), 4.0)});
  ASSERT_EQ(values_.size(), 2u);
  EXPECT_EQ(values_[0].value, scada::Variant(3.0));
  EXPECT_EQ(values_[1].value, scada::Variant(7.0));
}

TEST_F(AggregateMonitoredItemTest, ReplaysBufferedValuesHistoryDidNotCover) {
  auto item = Subscribe(Filter(2344));
  const base::Time begin = Begin();
  // Arrive while history is read: the first two are covered by history.
  FeedLive(Raw(begin + Minutes(1), 1.0));
  FeedLive(Raw(begin + Minutes(2), 2.0));
  FeedLive(Raw(begin + Minutes(3), 4.0));
  FeedLive(Raw(begin + Minutes(61), 100.0));
  EXPECT_TRUE(values_.empty());
  // History ends at minute 2, so the buffered 1 and 2 are dropped as covered and the 4 is added: 1
  // + 2 + 4 = 7. The value at minute 61 lies in the next hour and stands alone. History and replay
  // together give one emission per interval, not one per value.
  AnswerHistory({Raw(begin + Minutes(1), 1.0), Raw(begin + Minutes(2), 2.0)});
  EXPECT_EQ(values_,
            (std::vector<DataValue>{
                DataValue(7.0, 0, begin, begin + kHour),
                DataValue(100.0, 0, begin + kHour, begin + kHour + kHour)}));
  // Older than what was seen: ignored; equal: counted.
  values_.clear();
  // Minute 60 still belongs to the new interval; it is ruled out only because minute 61 was taken
  // before it. The second value ties with that one and makes 100 + 1 = 101.
  FeedLive(Raw(begin + Minutes(60), 1000.0));
  FeedLive(Raw(begin + Minutes(61), 1.0));
  EXPECT_EQ(values_, (std::vector<DataValue>{DataValue(
                         101.0, 0, begin + kHour, begin + kHour + kHour)}));
}

// The history answers before the source delivers its values: those it
// already counted are not counted again.
TEST_F(AggregateMonitoredItemTest, LiveValuesHistoryCountedAreNotCountedTwice) {
  auto item = Subscribe(Filter(2344));
  const base::Time begin = Begin();
  AnswerHistory({Raw(begin + Minutes(1), 1.0), Raw(begin + Minutes(2), 2.0)});
  // Same time as the last history value, so it is taken as covered and emits nothing. This is
  // unlike a tie between two live values, where both count.
  FeedLive(Raw(begin + Minutes(2), 2.0));
  FeedLive(Raw(begin + Minutes(3), 4.0));
  EXPECT_EQ(values_,
            (std::vector<DataValue>{DataValue(3.0, 0, begin, begin + kHour),
                                    DataValue(7.0, 0, begin, begin + kHour)}));
}

TEST_F(AggregateMonitoredItemTest, EmptyHistoryKeepsEveryBufferedValue) {
  auto item = Subscribe(Filter(2344));
  const base::Time begin = Begin();
  FeedLive(Raw(begin + Minutes(5), 1.0));
  FeedLive(Raw(begin + Minutes(6), 2.0));
  // An empty answer leaves no last history time to compare with, so both buffered values count, in
  // a single emission: 1 + 2 = 3.
  AnswerHistory({});
  EXPECT_EQ(values_,
            (std::vector<DataValue>{DataValue(3.0, 0, begin, begin + kHour)}));
}

// Each way of failing gives exactly one Bad value and nothing after it.
TEST_F(AggregateMonitoredItemTest, FailuresDeliverOneBadValue) {
  enum class Way {
    kUnknownAggregate,
    kZeroInterval,
    kNegativeInterval,
    kNoSource,
    kBadHistory,
    kBadSourceValue,
    kFullBuffer,
  };
  struct Case {
    Way way;
    StatusCode expected;
  };
  // Only a bad value from the source keeps its own status. A failed history read was given
  // Bad_WrongNodeId below, yet arrives as plain Bad like the rest.
  const Case cases[] = {
      {Way::kUnknownAggregate, StatusCode::Bad},
      {Way::kZeroInterval, StatusCode::Bad},
      {Way::kNegativeInterval, StatusCode::Bad},
      {Way::kNoSource, StatusCode::Bad},
      {Way::kBadHistory, StatusCode::Bad},
      {Way::kBadSourceValue, StatusCode::Bad_WrongNodeId},
      {Way::kFullBuffer, StatusCode::Bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.way));
    values_.clear();
    history_.requests.clear();
    sources_.refuse = c.way == Way::kNoSource;
    auto filter = Filter(2344);
    if (c.way == Way::kUnknownAggregate) filter.aggregate_type = {2343, 0};
    if (c.way == Way::kZeroInterval) filter.interval = base::TimeDelta();
    // The most negative interval there is: negating it, or taking its absolute value, would
    // overflow.
    if (c.way == Way::kNegativeInterval)
      filter.interval = base::TimeDelta::FromMicroseconds(
          std::numeric_limits<int64_t>::min());
    auto item = Subscribe(filter);
    const base::Time begin = Begin();
    if (c.way == Way::kBadHistory)
      AnswerHistory({}, {}, scada::Status(StatusCode::Bad_WrongNodeId));
    if (c.way == Way::kBadSourceValue)
      FeedLive(DataValue(StatusCode::Bad_WrongNodeId));
    if (c.way == Way::kFullBuffer) {
      // The `<=` feeds one value more than the buffer may hold, 10001 against a limit of 10000,
      // while the history read is still unanswered.
      for (size_t i = 0; i <= AggregateMonitoredItem::kMaxBufferedValues; ++i)
        sources_.Feed(Raw(begin + Minutes(1), 1.0));
      Run();
    }
    ASSERT_EQ(values_.size(), 1u);
    EXPECT_EQ(values_[0].status_code, c.expected);
    EXPECT_TRUE(values_[0].value.is_null());
    EXPECT_EQ(values_[0].source_time, base::Time());
    // A failed item gives up its raw subscription at once, although the test still holds the item.
    EXPECT_EQ(sources_.alive, 0);
    // Whatever still arrives is ignored.
    while (!history_.requests.empty())
      AnswerHistory({Raw(begin + Minutes(1), 1.0)});
    EXPECT_EQ(values_.size(), 1u);
  }
  sources_.refuse = false;
}

// The empty answer takes the item live without an emission. Three values are then queued for one
// run: the first ends the item, so neither the good value nor the second bad one comes out.
TEST_F(AggregateMonitoredItemTest, LiveValuesQueuedBeforeFailureAreDropped) {
  auto item = Subscribe(Filter(2344));
  const base::Time begin = Begin();
  AnswerHistory({});
  sources_.Feed(DataValue(StatusCode::Bad_Disconnected));
  sources_.Feed(Raw(begin + Minutes(2), 1.0));
  sources_.Feed(DataValue(StatusCode::Bad_Timeout));
  Run();
  ASSERT_EQ(values_.size(), 1u);
  EXPECT_EQ(values_[0].status_code, StatusCode::Bad_Disconnected);
}

// Pairs the shortest and the longest interval with starts at both ends of the time range, where
// adding an interval to a time can overflow and walking from the start to now one interval at a
// time would not finish.
TEST_F(AggregateMonitoredItemTest, ExtremeFiltersNeverHang) {
  const base::TimeDelta intervals[] = {
      base::TimeDelta::FromMicroseconds(1),
      base::TimeDelta::FromMicroseconds(std::numeric_limits<int64_t>::max())};
  const base::Time starts[] = {base::Time(), base::Time::Min(),
                               base::Time::Max()};
  for (auto interval : intervals) {
    for (auto start : starts) {
      values_.clear();
      history_.requests.clear();
      auto item = Subscribe({start, interval, scada::NodeId(2352, 0)});
      ASSERT_EQ(history_.requests.size(), 1u);
      const auto& details = history_.requests[0].details;
      EXPECT_LE(details.from, details.to);
      const base::Time now = base::Time::Now();
      sources_.Feed(Raw(now, 1.0));
      // With one-microsecond intervals this jumps over far more of them than could be stepped
      // through singly. Both values arrive before the history answer, so they also pass through
      // the buffer.
      sources_.Feed(Raw(base::Time::Max(), 1.0));
      Run();
      AnswerHistory({});
      EXPECT_FALSE(values_.empty());
      for (const auto& value : values_)
        EXPECT_EQ(value.status_code, StatusCode::Good);
    }
  }
}

TEST_F(AggregateMonitoredItemTest, DestroyedBeforeStartStartsNothing) {
  auto item = service_.CreateMonitoredItem(
      {scada::NodeId(5, 1), scada::AttributeId::VALUE}, Filter(2344));
  item->set_data_change_handler(
      [this](const DataValue& value) { values_.push_back(value); });
  item->Subscribe();
  // Subscribe has only posted the start, as the context has not run yet. `created` must stay 0, so
  // not even an attempt to reach the source is allowed.
  item.reset();
  Run();
  EXPECT_EQ(sources_.created, 0);
  EXPECT_TRUE(history_.requests.empty());
}

// Values that reach the item before its strand runs are taken together,
// yet each is still emitted, in order; an item its handler drops takes no
// further value of the same turn.
TEST_F(AggregateMonitoredItemTest, ValuesQueuedTogetherEmitOneByOne) {
  auto item = Subscribe(Filter(2344));
  const base::Time begin = Begin();
  AnswerHistory({});
  // No Run in between, so all three wait for the same turn. Unlike a replay of buffered values,
  // live ones are not merged: the sums 1, 3 and 7 each go out.
  sources_.Feed(Raw(begin + Minutes(1), 1.0));
  sources_.Feed(Raw(begin + Minutes(2), 2.0));
  sources_.Feed(Raw(begin + Minutes(3), 4.0));
  Run();
  EXPECT_EQ(values_,
            (std::vector<DataValue>{DataValue(1.0, 0, begin, begin + kHour),
                                    DataValue(3.0, 0, begin, begin + kHour),
                                    DataValue(7.0, 0, begin, begin + kHour)}));

  values_.clear();
  std::shared_ptr<scada::MonitoredItem> dropped = service_.CreateMonitoredItem(
      {scada::NodeId(5, 1), scada::AttributeId::VALUE}, Filter(2344));
  // Captures the pointer by reference: a copy kept in the item's own handler would hold the item
  // alive for good. The reset drops the last reference from inside the item's own delivery, with
  // another value still waiting.
  dropped->set_data_change_handler([this, &dropped](const DataValue& value) {
    values_.push_back(value);
    dropped.reset();
  });
  dropped->Subscribe();
  Run();
  // The read of the first item was answered above, so the oldest pending one belongs to `dropped`,
  // whose source is also the one Feed now reaches.
  history_.Answer({});
  Run();
  sources_.Feed(Raw(begin + Minutes(4), 1.0));
  sources_.Feed(Raw(begin + Minutes(5), 1.0));
  Run();
  EXPECT_EQ(values_.size(), 1u);
  EXPECT_FALSE(dropped);
  // The one left belongs to `item`, which is still held.
  EXPECT_EQ(sources_.alive, 1);
}

// A handler that makes the source publish again is not re-entered: the new
// value waits for the strand and is taken after the handler returned.
TEST_F(AggregateMonitoredItemTest, ValuePublishedByHandlerIsNotTakenInline) {
  // Counts handler calls in progress: if Feed delivered inline, the inner call would raise it to
  // 2.
  int depth = 0;
  int deepest = 0;
  base::Time begin;
  auto item = service_.CreateMonitoredItem(
      {scada::NodeId(5, 1), scada::AttributeId::VALUE}, Filter(2344));
  item->set_data_change_handler([&](const DataValue& value) {
    ++depth;
    deepest = std::max(deepest, depth);
    values_.push_back(value);
    // Only the first emission publishes again; otherwise each one would cause another and Run
    // would not return.
    if (values_.size() == 1) sources_.Feed(Raw(begin + Minutes(2), 5.0));
    --depth;
  });
  item->Subscribe();
  Run();
  // Filled in only now, yet in time: the handler reads it by reference and first runs after the
  // live value below.
  begin = Begin();
  AnswerHistory({});
  FeedLive(Raw(begin + Minutes(1), 1.0));
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(values_,
            (std::vector<DataValue>{DataValue(1.0, 0, begin, begin + kHour),
                                    DataValue(6.0, 0, begin, begin + kHour)}));
}

// The io_context may be destroyed with a value on its way to an item and
// the item gone: the strands drop their queued work before the scheduler
// drops the strands' own, which must not outlive what it was made in.
TEST(AggregateMonitoredItemShutdownTest, PendingValueDiesWithIoContext) {
  // Declared ahead of the io_context because a raw subscription released with the context still
  // counts itself out of `alive` here.
  FakeMonitoredItemService sources;
  FakeHistoryService history;
  auto io_context = std::make_unique<boost::asio::io_context>();
  AggregateMonitoredItemService service({*io_context, sources, history});
  auto item = service.CreateMonitoredItem(
      {scada::NodeId(5, 1), scada::AttributeId::VALUE}, Filter(2344));
  int emitted = 0;
  item->set_data_change_handler([&](const DataValue&) { ++emitted; });
  item->Subscribe();
  io_context->run();
  io_context->restart();
  const base::Time begin = history.requests.front().details.from;
  history.Answer({});
  io_context->run();
  // Fed without a run, so the value is still queued when the item goes. Destroying the context
  // must discard that work without running it: nothing is emitted, yet the raw subscription is
  // freed.
  sources.Feed(DataValue(1.0, 0, begin + Minutes(1), begin + Minutes(1)));
  item.reset();
  io_context.reset();
  EXPECT_EQ(emitted, 0);
  EXPECT_EQ(sources.alive, 0);
}

TEST_F(AggregateMonitoredItemTest, LateCompletionsAfterDestructionDoNothing) {
  auto item = Subscribe(Filter(2344));
  const base::Time begin = Begin();
  item.reset();
  // The core is released on its strand, so the source goes away only once the context has run.
  Run();
  EXPECT_EQ(sources_.alive, 0);
  // Dropping the item does not withdraw its read: the fake still holds the callback, which has to
  // cope with the item being gone.
  AnswerHistory({Raw(begin + Minutes(1), 1.0)});
  EXPECT_TRUE(values_.empty());
}

// Items made, subscribed and dropped on a plain thread while the io thread
// runs them, some dropped before their start ran.
TEST_F(AggregateMonitoredItemTest, ItemsLiveAcrossThreads) {
  // Keeps run() from returning while the client has not queued anything yet.
  auto guard = boost::asio::make_work_guard(io_context_);
  std::thread io_thread([this] { io_context_.run(); });
  std::thread client([this] {
    for (int i = 0; i < 200; ++i) {
      auto item = service_.CreateMonitoredItem(
          {scada::NodeId(5, 1), scada::AttributeId::VALUE}, Filter(2344));
      item->set_data_change_handler([](const DataValue&) {});
      item->Subscribe();
      // Yielding in every other round gives the io thread a chance to start the item before it
      // goes out of scope, so that both orders are likely to occur.
      if (i % 2) std::this_thread::yield();
    }
  });
  client.join();
  // Every release was posted before this marker.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  boost::asio::post(io_context_, [&] {
    std::lock_guard lock(mutex);
    done = true;
    done_cv.notify_one();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  }
  // Has to come before the join: while the guard holds, run() does not return and the join would
  // wait forever.
  guard.reset();
  io_thread.join();
  Run();
  EXPECT_EQ(sources_.alive, 0);
}

// History batches, continuation points and live values (older and
// duplicate ones too) in random order: the last emission of each interval
// is the aggregate of the values accepted in it, each counted once.
TEST_F(AggregateMonitoredItemTest, RandomInterleavingsMatchAggregator) {
  // Fixed seeds make a failure repeatable, and the trace names the seed. Thirty of them reach each
  // of the seven aggregates at least four times.
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const uint32_t type = std::vector<uint32_t>{2344, 2342, 2352, 2346,
                                                2347, 2357, 2358}[seed % 7];
    const auto filter = Filter(type, Minutes(10));
    values_.clear();
    history_.requests.clear();
    auto item = Subscribe(filter);
    const base::Time begin = Begin();

    // History of the first interval, in ascending time, split in batches.
    std::vector<DataValue> history;
    base::Time t = begin;
    // At most five values, at most 30 seconds apart, end no later than 2.5 minutes after `begin`,
    // so history stays within the ten-minute interval.
    const int history_size = random() % 6;
    for (int i = 0; i < history_size; ++i) {
      t += base::TimeDelta::FromSeconds(1 + random() % 30);
      history.push_back(Raw(t, static_cast<double>(random() % 100)));
    }
    const base::Time history_last = history.empty() ? begin : t;
    std::vector<std::vector<DataValue>> batches(1 + random() % 3);
    for (auto& value : history)
      batches[random() % batches.size()].push_back(value);
    std::stable_sort(batches.begin(), batches.end(),
                     [](const auto& a, const auto& b) {
                       if (a.empty() || b.empty()) return false;
                       return a.front().source_time < b.front().source_time;
                     });
    // Keep the batches sorted as a whole.
    std::vector<DataValue> flat;
    for (auto& batch : batches)
      flat.insert(flat.end(), batch.begin(), batch.end());
    std::sort(flat.begin(), flat.end(), [](const auto& a, const auto& b) {
      return a.source_time < b.source_time;
    });
    // Deals the sorted values back into the batches, so only the batch sizes remain from the
    // random split: with sizes 2, 0 and 3 the first gets values 0 and 1, the last 2 to 4. Batches
    // may be empty.
    size_t k = 0;
    for (auto& batch : batches)
      for (auto& value : batch) value = flat[k++];

    // What the item must count: history, then the live values not older
    // than the watermark when they arrive; buffered ones only after the
    // last history value.
    std::vector<DataValue> accepted = flat;
    base::Time watermark = begin;
    bool live = false;
    size_t next_batch = 0;
    base::Time live_time = begin;
    std::vector<DataValue> buffered;
    // Completes the next history read; after the last one the buffered
    // values history did not cover count.
    auto answer_next_batch = [&] {
      // Only the last batch comes without a continuation point, which is how the item learns that
      // history is complete.
      const bool last = next_batch + 1 == batches.size();
      AnswerHistory(batches[next_batch],
                    last ? std::vector<char>{} : std::vector<char>{'c'});
      if (!batches[next_batch].empty())
        watermark = std::max(watermark, batches[next_batch].back().source_time);
      ++next_batch;
      if (!last) return;
      live = true;
      for (auto& value : buffered)
        if (flat.empty() || value.source_time > history_last)
          accepted.push_back(value);
    };
    const int steps = 20 + random() % 20;
    for (int step = 0; step < steps; ++step) {
      // About one step in three answers a batch, so live values fall before, between and after the
      // history reads.
      if (!live && random() % 3 == 0) {
        answer_next_batch();
        continue;
      }
      // Mostly forward, sometimes older, sometimes the same time again.
      const int kind = random() % 5;
      base::Time time = live_time;
      if (kind == 0)
        time = live_time - base::TimeDelta::FromSeconds(random() % 60);
      else if (kind != 1)
        time = live_time + base::TimeDelta::FromSeconds(random() % 120);
      if (time < begin) time = begin;
      live_time = std::max(live_time, time);
      const DataValue value = Raw(time, static_cast<double>(random() % 100));
      // Fed even when it is too old: the item itself has to drop what the model skips on the next
      // line.
      FeedLive(value);
      if (time < watermark) continue;
      watermark = time;
      if (live)
        accepted.push_back(value);
      else
        buffered.push_back(value);
    }
    while (!live) answer_next_batch();

    std::vector<DataValue> expected;
    // The reference result: the same filter over the accepted values in one call, with no batches,
    // buffer or strand involved.
    Aggregator aggregator(true, filter, expected);
    aggregator.AddValues(accepted);
    aggregator.Flush();

    // The last emission of each interval.
    std::vector<DataValue> last_per_interval;
    // Emissions of one interval follow each other and share a source time, so a later one replaces
    // the one before it: 3 and 7, then 2 in the next interval, leave 7 and 2.
    for (const auto& value : values_) {
      ASSERT_EQ(value.status_code, StatusCode::Good);
      if (!last_per_interval.empty() &&
          last_per_interval.back().source_time == value.source_time)
        last_per_interval.back() = value;
      else
        last_per_interval.push_back(value);
    }
    ASSERT_EQ(last_per_interval.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(last_per_interval[i].source_time, expected[i].source_time);
      EXPECT_EQ(last_per_interval[i].server_time, expected[i].server_time);
      double got = 0, want = 0;
      EXPECT_TRUE(last_per_interval[i].value.Get(got));
      EXPECT_TRUE(expected[i].value.Get(want));
      // Running and one-pass results may round differently. The tolerance is relative above 1 and
      // fixed below: 5e-6 for an expected 5000, 1e-9 for 0.5.
      EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::abs(want)));
    }
  }
}

}  // namespace aggregate_item_test
