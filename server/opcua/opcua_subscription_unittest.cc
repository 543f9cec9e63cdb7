#include "server/opcua/opcua_subscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/testing/wait_for.h"

namespace opcua::server::subscription_unittest {

// A data change notification carrying one item with `handle`.
Owned<OpcUa_ExtensionObject> Note(uint32_t handle) {
  Owned<OpcUa_ExtensionObject> note;
  void* body = nullptr;
  Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_DataChangeNotification_EncodeableType, &note.get(), &body));
  auto* change = static_cast<OpcUa_DataChangeNotification*>(body);
  Vector<OpcUa_MonitoredItemNotification> items(1);
  items[0].ClientHandle = handle;
  items.release(&change->NoOfMonitoredItems, &change->MonitoredItems);
  return note;
}

// The client handles of a message's data changes, which one
// DataChangeNotification carries.
std::vector<uint32_t> Handles(const OpcUa_NotificationMessage& message) {
  std::vector<uint32_t> handles;
  EXPECT_LE(message.NoOfNotificationData, 1);
  for (OpcUa_Int32 i = 0; i < message.NoOfNotificationData; ++i) {
    const OpcUa_ExtensionObject& note = message.NotificationData[i];
    EXPECT_EQ(note.Body.EncodeableObject.Type,
              &OpcUa_DataChangeNotification_EncodeableType);
    const auto* change = static_cast<const OpcUa_DataChangeNotification*>(
        note.Body.EncodeableObject.Object);
    for (OpcUa_Int32 j = 0; j < change->NoOfMonitoredItems; ++j)
      handles.push_back(change->MonitoredItems[j].ClientHandle);
  }
  return handles;
}

struct Probe {
  std::atomic<int> notified{0};
  std::atomic<int> expired{0};
};

std::shared_ptr<Subscription> Make(Probe& probe, double interval,
                                   uint32_t lifetime = 1000,
                                   uint32_t keep_alive = 3,
                                   uint32_t max_per_publish = 0xFFFFFFFF,
                                   std::shared_ptr<Sampler> sampler = nullptr) {
  SubscriptionParams params;
  params.sampler = std::move(sampler);
  params.id = 7;
  params.publishing_interval = interval;
  params.lifetime_count = lifetime;
  params.max_keep_alive_count = keep_alive;
  params.max_notifications_per_publish = max_per_publish;
  params.notify = [&probe] { ++probe.notified; };
  params.expire = [&probe] { ++probe.expired; };
  return std::make_shared<Subscription>(std::move(params));
}

std::vector<uint32_t> Available(const OpcUa_PublishResponse& response) {
  return std::vector<uint32_t>(response.AvailableSequenceNumbers,
                               response.AvailableSequenceNumbers +
                                   response.NoOfAvailableSequenceNumbers);
}

TEST(OpcUaSubscriptionTest, RevisedIntervals) {
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double requested;
    double revised;
  } kCases[] = {
      {std::nan(""), 10.0}, {kInf, 4294967295.0}, {5e9, 4294967295.0},
      {-1.0, -1.0},         {-kInf, -kInf},       {5.0, 5.0},
      {10.0, 10.0},         {1000.5, 1000.5},
  };
  Probe probe;
  for (const auto& c : kCases)
    EXPECT_EQ(Make(probe, c.requested)->revised_publishing_interval(),
              c.revised)
        << c.requested;
}

TEST(OpcUaSubscriptionTest, MessagesSplitWrapAndWaitForAcknowledgement) {
  Probe probe;
  auto subscription = Make(probe, 5.0, 1000, 1, 10);
  subscription->SetNextSequenceNumberForTesting(0xFFFFFFFE);
  for (uint32_t i = 0; i < 25; ++i) subscription->Enqueue(Note(i));
  // Without a timer every notification asks for publishing at once.
  EXPECT_EQ(probe.notified, 25);

  const struct {
    uint32_t sequence;
    int count;
    bool more;
    std::vector<uint32_t> available;
  } kMessages[] = {
      {0xFFFFFFFE, 10, true, {0xFFFFFFFE}},
      {0xFFFFFFFF, 10, true, {0xFFFFFFFE, 0xFFFFFFFF}},
      {1, 5, false, {1, 0xFFFFFFFE, 0xFFFFFFFF}},
  };
  uint32_t handle = 0;
  for (const auto& m : kMessages) {
    PublishResponse response;
    ASSERT_TRUE(subscription->Publish(response.get()));
    EXPECT_EQ(response->SubscriptionId, 7u);
    const auto& message = response->NotificationMessage;
    EXPECT_EQ(message.SequenceNumber, m.sequence);
    const std::vector<uint32_t> handles = Handles(message);
    ASSERT_EQ(handles.size(), static_cast<size_t>(m.count));
    for (uint32_t h : handles) EXPECT_EQ(h, handle++);
    EXPECT_EQ(response->MoreNotifications != 0, m.more);
    EXPECT_EQ(Available(response.get()), m.available);
  }
  // Nothing queued, no timer: a keep-alive at once, the number not spent.
  PublishResponse keep_alive;
  ASSERT_TRUE(subscription->Publish(keep_alive.get()));
  EXPECT_EQ(keep_alive->NotificationMessage.SequenceNumber, 2u);
  EXPECT_EQ(keep_alive->NotificationMessage.NoOfNotificationData, 0);
  EXPECT_EQ(subscription->stored_message_count(), 3u);

  EXPECT_TRUE(subscription->Acknowledge(1));
  EXPECT_FALSE(subscription->Acknowledge(1));
  EXPECT_FALSE(subscription->Acknowledge(2));  // a keep-alive is not kept
  EXPECT_EQ(subscription->stored_message_count(), 2u);
}

TEST(OpcUaSubscriptionTest, QueueMessageAndStoreBounds) {
  Probe probe;
  {
    auto sampler = std::make_shared<Sampler>(base::DefaultTickClock(),
                                             /*timed=*/false);
    auto subscription = Make(probe, 5.0, 1000, 3, 0xFFFFFFFF, sampler);
    for (uint32_t i = 0; i <= kMinQueueCapacity; ++i)
      subscription->Enqueue(Note(i % 1000));
    EXPECT_EQ(subscription->queue_size(), kMinQueueCapacity);
    EXPECT_EQ(subscription->dropped_notifications(), 1u);
    EXPECT_EQ(sampler->dropped_total(), 1u);
    // The oldest went; one message carries at most 10,000.
    PublishResponse response;
    ASSERT_TRUE(subscription->Publish(response.get()));
    const std::vector<uint32_t> handles =
        Handles(response->NotificationMessage);
    ASSERT_EQ(handles.size(), kMaxNotificationsPerMessage);
    EXPECT_EQ(handles.front(), 1u);
    EXPECT_TRUE(response->MoreNotifications);
    // The dropped value's item says so with its next value published, and
    // with that one only.
    const auto* change = static_cast<const OpcUa_DataChangeNotification*>(
        response->NotificationMessage.NotificationData[0]
            .Body.EncodeableObject.Object);
    for (OpcUa_Int32 i = 0; i < change->NoOfMonitoredItems; ++i) {
      const auto& item = change->MonitoredItems[i];
      EXPECT_EQ(item.Value.StatusCode,
                item.ClientHandle == 0 && i == 999 ? kOverflowInfoBits : 0u)
          << i;
    }
  }
  {
    // A client that never acknowledges: the lowest numbers go.
    auto subscription = Make(probe, 5.0);
    PublishResponse last;
    for (uint32_t i = 0; i <= kMaxStoredMessages; ++i) {
      subscription->Enqueue(Note(i));
      PublishResponse response;
      ASSERT_TRUE(subscription->Publish(response.get()));
      last = std::move(response);
    }
    EXPECT_EQ(subscription->stored_message_count(), kMaxStoredMessages);
    auto available = Available(last.get());
    ASSERT_EQ(available.size(), kMaxStoredMessages);
    EXPECT_EQ(available.front(), 2u);
    EXPECT_EQ(available.back(), kMaxStoredMessages + 1);
    EXPECT_FALSE(subscription->Acknowledge(1));
    EXPECT_TRUE(subscription->Acknowledge(2));
  }
}

TEST(OpcUaSubscriptionTest, KeepAliveAndLifetimeCountTicks) {
  Probe probe;
  // Timed, but the test drives the ticks.
  auto subscription = Make(probe, 1000.0, /*lifetime=*/5, /*keep_alive=*/3);
  PublishResponse response;
  EXPECT_FALSE(subscription->Publish(response.get()));
  for (int i = 0; i < 2; ++i) subscription->OnTimer();
  EXPECT_EQ(probe.notified, 0);
  // The third idle tick announces the keep-alive that is due.
  subscription->OnTimer();
  EXPECT_EQ(probe.notified, 1);
  ASSERT_TRUE(subscription->Publish(response.get()));
  EXPECT_EQ(response->NotificationMessage.NoOfNotificationData, 0);
  EXPECT_EQ(response->NotificationMessage.SequenceNumber, 1u);
  EXPECT_FALSE(subscription->Publish(response.get()));

  // Queued data is announced by the tick, not by the enqueue.
  subscription->Enqueue(Note(1));
  EXPECT_EQ(probe.notified, 1);
  subscription->OnTimer();
  EXPECT_EQ(probe.notified, 2);
  ASSERT_TRUE(subscription->Publish(response.get()));
  EXPECT_EQ(response->NotificationMessage.NoOfNotificationData, 1);
  // A message with data starts the keep-alive count again.
  subscription->OnTimer();
  subscription->OnTimer();
  EXPECT_FALSE(subscription->Publish(response.get()));
  EXPECT_EQ(probe.notified, 2);
  subscription->OnTimer();
  EXPECT_EQ(probe.notified, 3);
  ASSERT_TRUE(subscription->Publish(response.get()));
  EXPECT_EQ(response->NotificationMessage.NoOfNotificationData, 0);
  EXPECT_EQ(response->NotificationMessage.SequenceNumber, 2u);

  // Lifetime: the sixth tick without a Publish ends it, once.
  for (int i = 0; i < 5; ++i) subscription->OnTimer();
  EXPECT_EQ(probe.expired, 0);
  subscription->OnTimer();
  EXPECT_EQ(probe.expired, 1);
  EXPECT_TRUE(subscription->closed());
  subscription->OnTimer();
  EXPECT_EQ(probe.expired, 1);
  subscription->Enqueue(Note(2));
  EXPECT_EQ(subscription->queue_size(), 0u);
  EXPECT_FALSE(subscription->Publish(response.get()));
  EXPECT_FALSE(subscription->Close());
}

TEST(OpcUaSubscriptionTest, OutOfMemoryKeepsTheNotificationsQueued) {
  Probe probe;
  auto subscription = Make(probe, 5.0);
  for (uint32_t i = 0; i < 3; ++i) subscription->Enqueue(Note(i));
  PublishResponse response;
  OpcUa_Memory_SetFailAfter(0);
  try {
    subscription->Publish(response.get());
    ADD_FAILURE() << "no failure";
  } catch (const StatusCodeException& e) {
    EXPECT_EQ(e.status(), OpcUa_BadOutOfMemory);
  }
  OpcUa_Memory_SetFailAfter(-1);
  EXPECT_EQ(subscription->queue_size(), 3u);
  EXPECT_EQ(subscription->stored_message_count(), 0u);
  ASSERT_TRUE(subscription->Publish(response.get()));
  EXPECT_EQ(response->NotificationMessage.SequenceNumber, 1u);
  EXPECT_EQ(Handles(response->NotificationMessage),
            (std::vector<uint32_t>{0, 1, 2}));
}

class OpcUaSubscriptionTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(OpcUa_IsBad(OpcUa_P_Initialize(&platform_)));
  }
  void TearDown() override { OpcUa_P_Clean(&platform_); }
  OpcUa_Handle platform_ = nullptr;
};

// The stack's timer thread really ticks here.
TEST_F(OpcUaSubscriptionTimerTest, CloseFromTheTickAndFromOtherThreads) {
  Probe expiring;
  {
    // Lifetime 0: the first tick closes it from inside that tick.
    auto subscription = Make(expiring, 10.0, /*lifetime=*/0);
    subscription->Start();
    ASSERT_TRUE(opcua_testing::WaitFor([&] { return expiring.expired == 1; }));
    EXPECT_TRUE(subscription->closed());
  }
  // Closing while ticks run, some with queued data to announce.
  Probe probe;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  for (int i = 0; i < 20; ++i) {
    subscriptions.push_back(Make(probe, 10.0));
    subscriptions.back()->Start();
    subscriptions.back()->Enqueue(Note(static_cast<uint32_t>(i)));
  }
  ASSERT_TRUE(opcua_testing::WaitFor([&] { return probe.notified >= 20; }));
  std::thread closer([&] {
    for (auto& subscription : subscriptions) subscription->Close();
  });
  for (auto& subscription : subscriptions) subscription->OnTimer();
  closer.join();
  for (auto& subscription : subscriptions) EXPECT_TRUE(subscription->closed());
}

// Timers of one period share one stack timer: both tick, one drops itself
// from its own tick and is not called again, the other stops when dropped.
TEST_F(OpcUaSubscriptionTimerTest, SharedTimersTickTogetherAndDropSafely) {
  std::atomic<int> kept{0}, dropped{0};
  opcua::Timer keep = opcua::Timer::MakeShared(10, [&] { ++kept; });
  opcua::Timer drop;
  std::mutex mutex;
  {
    std::lock_guard<std::mutex> lock(mutex);
    drop = opcua::Timer::MakeShared(10, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      if (++dropped == 3) drop.reset();
    });
  }
  ASSERT_TRUE(opcua_testing::WaitFor([&] { return kept >= 6; }));
  EXPECT_EQ(dropped, 3);
  keep.reset();
  const int last = kept;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kept, last);
}

}  // namespace opcua::server::subscription_unittest
