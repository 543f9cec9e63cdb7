#include "server/node_managers/monitored_item_thread_safe.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/data_value.h"
#include "core/event.h"
#include "core/status.h"
#include "gtest/gtest.h"

namespace {

// An inner item that records where it ends and lets the test deliver.
class ThreadSafeItemTestInner : public scada::MonitoredItem {
 public:
  struct Record {
    std::atomic<int> created{0};
    std::atomic<int> subscribed{0};
    std::atomic<int> destroyed{0};
    std::mutex mutex;
    std::thread::id destroyed_on;
    ThreadSafeItemTestInner* live = nullptr;  // io thread only.
  };

  explicit ThreadSafeItemTestInner(Record& record) : record_(record) {
    ++record_.created;
    record_.live = this;
  }
  ~ThreadSafeItemTestInner() override {
    record_.live = nullptr;
    {
      std::lock_guard lock(record_.mutex);
      record_.destroyed_on = std::this_thread::get_id();
    }
    ++record_.destroyed;
  }

  void Subscribe() override { ++record_.subscribed; }

 private:
  Record& record_;
};

using Inner = ThreadSafeItemTestInner;

// A wrapper over an `Inner`, with handlers that count what reaches them.
struct ThreadSafeItemTestSetup {
  explicit ThreadSafeItemTestSetup(boost::asio::io_context& io_context)
      : item(std::make_unique<MonitoredItemThreadSafe>(
            io_context, [this] { return std::make_shared<Inner>(record); })) {
    item->set_data_change_handler(
        [this](const scada::DataValue&) { ++data_changes; });
    item->set_event_handler(
        [this](const scada::Status&, const scada::Event&) { ++events; });
  }

  Inner::Record record;
  std::atomic<int> data_changes{0};
  std::atomic<int> events{0};
  std::unique_ptr<MonitoredItemThreadSafe> item;
};

template <class Predicate>
bool WaitFor(Predicate predicate) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Subscribed and released before the io thread got to the subscribe task:
// nothing is made and no handler hears anything.
TEST(MonitoredItemThreadSafeTest, ReleaseBeforeTheSubscribeTaskRuns) {
  boost::asio::io_context io_context;
  ThreadSafeItemTestSetup setup(io_context);
  setup.item->Subscribe();
  setup.item.reset();
  io_context.run();

  EXPECT_EQ(0, setup.record.created);
  EXPECT_EQ(0, setup.data_changes);
  EXPECT_EQ(0, setup.events);
}

// Released by a handler's caller on the io thread while the inner item still
// delivers: what the inner item says afterwards reaches nobody, and it dies
// with the posted release.
TEST(MonitoredItemThreadSafeTest, NotificationsAfterReleaseAreDropped) {
  boost::asio::io_context io_context;
  ThreadSafeItemTestSetup setup(io_context);
  auto& [record, data_changes, events, item] = setup;
  item->Subscribe();
  io_context.run();
  io_context.restart();
  ASSERT_EQ(1, record.subscribed);
  ASSERT_TRUE(record.live);
  record.live->ForwardData(scada::DataValue());
  record.live->ForwardEvent(scada::StatusCode::Good, scada::Event());
  EXPECT_EQ(1, data_changes);
  EXPECT_EQ(1, events);

  boost::asio::post(io_context, [&] {
    item.reset();
    ASSERT_TRUE(record.live);
    record.live->ForwardData(scada::DataValue());
    record.live->ForwardEvent(scada::StatusCode::Good, scada::Event());
  });
  io_context.run();
  EXPECT_EQ(1, data_changes);
  EXPECT_EQ(1, events);
  EXPECT_EQ(1, record.destroyed);
}

// Released on another thread, at any point of the subscribe task: the inner
// item, when one was made, is destroyed on the io thread, and no handler
// runs after the release returned.
TEST(MonitoredItemThreadSafeTest, ReleaseOnAnotherThreadEndsOnTheIoThread) {
  for (int round = 0; round < 200; ++round) {
    boost::asio::io_context io_context;
    auto work = boost::asio::make_work_guard(io_context);
    std::thread io_thread([&] { io_context.run(); });
    const std::thread::id io_thread_id = io_thread.get_id();

    ThreadSafeItemTestSetup setup(io_context);
    auto& [record, data_changes, events, item] = setup;
    item->Subscribe();
    if (round % 2) {
      ASSERT_TRUE(WaitFor([&] { return record.subscribed == 1; }));
    }
    item.reset();
    const int seen = data_changes + events;
    boost::asio::post(io_context, [&] {
      if (record.live) record.live->ForwardData(scada::DataValue());
    });
    work.reset();
    io_thread.join();

    EXPECT_EQ(seen, data_changes + events);
    EXPECT_EQ(record.created.load(), record.destroyed.load());
    if (record.destroyed) {
      std::lock_guard lock(record.mutex);
      EXPECT_EQ(io_thread_id, record.destroyed_on);
    }
  }
}

}  // namespace
