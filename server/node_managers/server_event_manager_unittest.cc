/*
 * Drives the manager on a single thread: the test thread plays the io thread whenever it polls the
 * io_context, and is an outside caller the rest of the time. Calls made outside a poll are
 * therefore only queued, which lets a test check the state before and after the strand runs. A
 * recording observer and a test database capture what was delivered and stored, and the tests
 * compare the two with the manager's own map. The cases cover numbering, reload, acknowledgement,
 * stop, overflow, observer removal and calls from another thread.
 */
#include "server/node_managers/server_event_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <thread>
#include <vector>

#include "server/logging/test_log_sink.h"
#include "server/node_managers/test_historical_database.h"

namespace {

using scada::NodeId;
using ::testing::ElementsAre;

// Stores a copy of each event before calling the optional hook, so the event that triggers the
// hook is already counted when the hook runs.
class RecordingEventObserver : public EventObserver {
 public:
  void OnEvent(const scada::Event& event) override {
    events.push_back(event);
    if (on_event) on_event(event);
  }

  std::vector<scada::Event> events;
  std::function<void(const scada::Event&)> on_event;
};

scada::Event EventWithMessage(const char16_t* message, bool acked = false) {
  scada::Event event;
  event.message = message;
  event.acked = acked;
  return event;
}

scada::Event StoredUnacked(uint32_t acknowledge_id) {
  scada::Event event;
  event.acknowledge_id = acknowledge_id;
  return event;
}

std::vector<uint32_t> Ids(const std::vector<scada::Event>& events) {
  std::vector<uint32_t> ids;
  for (const scada::Event& event : events) ids.push_back(event.acknowledge_id);
  return ids;
}

class ServerEventManagerTest : public ::testing::Test {
 protected:
  ServerEventManagerTest() : manager_(ServerEventManagerContext{io_context_}) {
    manager_.AddObserver(observer_);
  }
  // Takes the observer off the list while both still exist: `observer_` is declared after
  // `manager_`, so it is destroyed first.
  ~ServerEventManagerTest() override { manager_.RemoveObserver(observer_); }

  // Starts as the server does: before the io_context runs, then runs it.
  void StartAndRun() {
    manager_.Start(database_);
    RunPending();
  }
  void RunPending() {
    // A poll that runs out of work leaves the io_context stopped, and later polls would return at
    // once without this restart.
    io_context_.restart();
    io_context_.poll();
  }
  // Runs `task` on the io thread, as the services do.
  void OnIoThread(std::function<void()> task) {
    // Posted rather than called directly, so that the task runs inside the poll and `NotifyEvent`
    // within it is processed immediately.
    boost::asio::post(io_context_, std::move(task));
    RunPending();
  }

  boost::asio::io_context io_context_;
  TestHistoricalDatabase database_;
  ServerEventManager manager_;
  RecordingEventObserver observer_;
};

TEST_F(ServerEventManagerTest, NumbersStoresAndDeliversInOrder) {
  TestLogSink log;
  // Raised before the start: queued, then numbered first.
  manager_.NotifyEvent(EventWithMessage(u"early"));
  // The strand now holds "early" and then the completion of the start; "between" goes behind them.
  // When polled, "early" enters the pending queue, the completion replays it as 1, and "between"
  // gets 2.
  manager_.Start(database_);
  manager_.NotifyEvent(EventWithMessage(u"between"));
  EXPECT_TRUE(observer_.events.empty());
  RunPending();
  OnIoThread([&] {
    manager_.NotifyEvent(EventWithMessage(u"late"));
    // On the io thread an event is processed before the call returns.
    EXPECT_EQ(observer_.events.size(), 3u);
  });
  EXPECT_THAT(Ids(observer_.events), ElementsAre(1, 2, 3));
  EXPECT_EQ(observer_.events[0].message, u"early");
  EXPECT_EQ(observer_.events[1].message, u"between");
  EXPECT_THAT(Ids(database_.written_events), ElementsAre(1, 2, 3));
  EXPECT_EQ(manager_.unacked_events().size(), 3u);
  std::vector<std::string> messages;
  for (auto& record : log.Records()) messages.push_back(record.message);
  EXPECT_THAT(messages, ElementsAre("Querying unacked events",
                                    "Unacked events request complete"));
}

TEST_F(ServerEventManagerTest, ReloadedIdsAreSkipped) {
  struct Case {
    std::vector<uint32_t> stored;
    std::vector<uint32_t> next;
  };
  // The counter starts at 1 in each case and steps over stored ids. With 2 and 3 stored, the first
  // event gets 1, then 2 and 3 are taken, so the second gets 4. A stored 4294967295 does not move
  // the counter, so the new ids are 1 and 2.
  const Case cases[] = {
      {{1, 2}, {3, 4}},
      {{2, 3}, {1, 4}},
      {{4294967295u}, {1, 2}},
  };
  for (const Case& c : cases) {
    // Each case builds its own manager, since the counter and the map would otherwise carry over
    // from the case before.
    boost::asio::io_context io_context;
    ServerEventManager manager(ServerEventManagerContext{io_context});
    TestHistoricalDatabase database;
    for (uint32_t id : c.stored)
      database.stored_events.push_back(StoredUnacked(id));
    manager.Start(database);
    RecordingEventObserver observer;
    manager.AddObserver(observer);
    io_context.poll();
    for (size_t i = 0; i < c.next.size(); ++i)
      manager.NotifyEvent(EventWithMessage(u"new"));
    io_context.restart();
    io_context.poll();
    // An exact match also shows that reloaded events are not delivered to observers: only the new
    // ones arrive.
    EXPECT_EQ(Ids(observer.events), c.next);
    manager.RemoveObserver(observer);
  }
}

TEST_F(ServerEventManagerTest, AcknowledgedEventsPassThroughOnce) {
  StartAndRun();
  OnIoThread([&] {
    manager_.NotifyEvent(EventWithMessage(u"acked", /*acked=*/true));
    manager_.NotifyEvent(EventWithMessage(u"open"));
  });
  ASSERT_EQ(observer_.events.size(), 2u);
  EXPECT_TRUE(observer_.events[0].acked);
  // An event that arrives acknowledged takes no number, so "open" gets id 1, which is the id
  // acknowledged below.
  EXPECT_EQ(observer_.events[0].acknowledge_id, 0u);
  EXPECT_EQ(manager_.unacked_events().size(), 1u);

  const NodeId user(3, 5);
  OnIoThread([&] {
    manager_.AcknowledgeEvent(1, user);
    manager_.AcknowledgeEvent(1, user);   // already acknowledged
    manager_.AcknowledgeEvent(99, user);  // never existed
  });
  // Two deliveries from before plus one for the first acknowledgement; the repeated id and the
  // unknown id find no map entry and add nothing.
  ASSERT_EQ(observer_.events.size(), 3u);
  const scada::Event& acked = observer_.events[2];
  EXPECT_TRUE(acked.acked);
  EXPECT_EQ(acked.acknowledge_id, 1u);
  EXPECT_EQ(acked.acknowledged_user_id, user);
  EXPECT_FALSE(acked.acknowledged_time.is_null());
  EXPECT_EQ(acked.message, u"open");
  EXPECT_THAT(database_.acknowledged, ElementsAre(1));
  EXPECT_TRUE(manager_.unacked_events().empty());
}

TEST_F(ServerEventManagerTest, NothingIsStoredAfterStop) {
  StartAndRun();
  manager_.Stop();
  // Queued on the strand behind the stop, so the event finds `started_` false and waits in the
  // pending queue. That is why the observer sees nothing either.
  manager_.NotifyEvent(EventWithMessage(u"after"));
  RunPending();
  EXPECT_TRUE(database_.written_events.empty());
  EXPECT_TRUE(observer_.events.empty());
}

TEST_F(ServerEventManagerTest, FailedReloadIsLoggedAndEventsStillDelivered) {
  TestLogSink log;
  database_.read_status = scada::StatusCode::Bad;
  StartAndRun();
  // The failed read is logged once, yet the start still completes; otherwise the event below would
  // stay pending.
  EXPECT_EQ(log.Find(ServerEventManager::kUnackedEventsReadError).size(), 1u);
  manager_.NotifyEvent(EventWithMessage(u"e"));
  RunPending();
  EXPECT_EQ(observer_.events.size(), 1u);
}

TEST_F(ServerEventManagerTest, PendingEventsAreBoundedOldestDropped) {
  TestLogSink log;
  for (size_t i = 0; i < ServerEventManager::kMaxPendingEvents + 5; ++i) {
    scada::Event event;
    // The severity carries the event's position, so the test can tell which events were dropped.
    event.severity = static_cast<uint32_t>(i);
    manager_.NotifyEvent(event);
  }
  // Fills the pending queue before the start, so the overflow warning can be checked on its own.
  // Five events are dropped, but the warning appears once.
  RunPending();
  EXPECT_EQ(log.Find("Too many events before the start: the oldest are dropped")
                .size(),
            1u);
  StartAndRun();
  ASSERT_EQ(observer_.events.size(), ServerEventManager::kMaxPendingEvents);
  // Of the 10005 events, numbered 0 to 10004, the five oldest (0 to 4) are gone, so delivery
  // begins with 5.
  EXPECT_EQ(observer_.events.front().severity, 5u);
}

TEST_F(ServerEventManagerTest, ObserverRemovingItselfStopsOnlyItself) {
  StartAndRun();
  RecordingEventObserver second;
  observer_.on_event = [&](const scada::Event&) {
    manager_.RemoveObserver(observer_);
  };
  // Added after `observer_`, so it is next in line when `observer_` removes itself during "a"; it
  // must still receive both events.
  manager_.AddObserver(second);
  OnIoThread([&] {
    manager_.NotifyEvent(EventWithMessage(u"a"));
    manager_.NotifyEvent(EventWithMessage(u"b"));
  });
  EXPECT_EQ(observer_.events.size(), 1u);
  EXPECT_EQ(second.events.size(), 2u);
  // `second` is a local and dies before the fixture's manager, so it has to leave the list here.
  manager_.RemoveObserver(second);
}

TEST_F(ServerEventManagerTest, EventsFromAnotherThreadRunOnTheIoThread) {
  StartAndRun();
  std::thread::id delivered_on;
  observer_.on_event = [&](const scada::Event&) {
    delivered_on = std::this_thread::get_id();
  };
  std::thread worker([&] { manager_.NotifyEvent(EventWithMessage(u"w")); });
  worker.join();
  // The worker is not running the io_context, so its call only queued the event, although the call
  // has returned by the time of the join. Delivery happens in the poll below, on the test thread.
  EXPECT_TRUE(observer_.events.empty());
  RunPending();
  EXPECT_EQ(observer_.events.size(), 1u);
  EXPECT_EQ(delivered_on, std::this_thread::get_id());
}

}  // namespace
