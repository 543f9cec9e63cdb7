#include "server/opcua/opcua_subscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/stack/testing/atomic_test_clock.h"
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
      {std::nan(""), 10.0}, {kInf, 1'200'000.0}, {5e9, 1'200'000.0},
      {-1.0, -1.0},         {-kInf, -kInf},      {5.0, 5.0},
      {10.0, 10.0},         {1000.5, 2000.0},    {101.0, 200.0},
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
    for (uint32_t i = 0; i <= kQueueCapacityWithoutItems; ++i)
      subscription->Enqueue(Note(i % 1000));
    EXPECT_EQ(subscription->queue_size(), kQueueCapacityWithoutItems);
    EXPECT_EQ(subscription->dropped_notifications(), 1u);
    EXPECT_EQ(sampler->dropped_total(), 1u);
    // The oldest went; one message carries at most 10,000.
    PublishResponse response;
    ASSERT_TRUE(subscription->Publish(response.get()));
    const std::vector<uint32_t> handles =
        Handles(response->NotificationMessage);
    ASSERT_EQ(handles.size(), kMaxNotificationsPerMessage);
    EXPECT_EQ(handles.front(), 1u);
    EXPECT_EQ(response->MoreNotifications,
              kQueueCapacityWithoutItems > kMaxNotificationsPerMessage);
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

// What a CreateSubscription request is revised to: an interval of the
// endpoint's few, and a lifetime of at most an hour that still holds three
// keep-alive periods.
TEST(OpcUaSubscriptionTest, RevisedTimingStaysWithinAnHour) {
  const struct {
    double interval;
    uint32_t lifetime;
    uint32_t keep_alive;
    double revised_interval;
    uint32_t revised_lifetime;
    uint32_t revised_keep_alive;
  } kCases[] = {
      {100.0, 0xFFFFFFFF, 0xFFFFFFFF, 100.0, 36'000, 12'000},
      {100.0, 0, 0, 100.0, 3, 1},
      {100.0, 10, 5, 100.0, 15, 5},
      {std::nan(""), 30, 10, 10.0, 30, 10},
      {0.0, 30, 10, 10.0, 30, 10},
      {-5.0, 30, 10, 10.0, 30, 10},
      {1e12, 0xFFFFFFFF, 1, 1'200'000.0, 3, 1},
      {1000.5, 7200, 10, 2000.0, 1800, 10},
  };
  for (const auto& c : kCases) {
    const SubscriptionTiming timing =
        ReviseSubscriptionTiming(c.interval, c.lifetime, c.keep_alive);
    EXPECT_EQ(timing.publishing_interval, c.revised_interval) << c.interval;
    EXPECT_EQ(timing.lifetime_count, c.revised_lifetime) << c.interval;
    EXPECT_EQ(timing.max_keep_alive_count, c.revised_keep_alive) << c.interval;
    EXPECT_LE(timing.publishing_interval * timing.lifetime_count,
              kMaxSubscriptionLifetimeMs);
  }
}

// A subscription of `who` at `timing`, charged to `budget`, that tells
// `probe` of its notifications and expiry; nobody publishes it.
std::shared_ptr<Subscription> UnpublishedSubscription(
    const SubscriptionTiming& timing,
    const std::shared_ptr<NotificationBudget>& budget, const Principal& who,
    Probe& probe) {
  SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = timing.publishing_interval;
  params.lifetime_count = timing.lifetime_count;
  params.max_keep_alive_count = timing.max_keep_alive_count;
  params.notify = [&probe] { ++probe.notified; };
  params.expire = [&probe] { ++probe.expired; };
  params.notification_budget = budget;
  params.principal = who;
  return std::make_shared<Subscription>(std::move(params));
}

// Subscriptions whose clients never publish share the endpoint's budget of
// queued notifications: the principal holding the most past its share loses
// its oldest (each such item's next value says so), another within its
// share loses nothing, and every one goes at its revised lifetime.
TEST(OpcUaSubscriptionTest, UnpublishedSubscriptionsShareOneBudgetAndExpire) {
  constexpr size_t kSize = 1000;
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = kSize, .share = kSize / 4});
  const Principal anonymous{.key = "anonymous:"};
  const Principal root = Principal::ForUser("root", true);
  Probe probe;
  const SubscriptionTiming timing =
      ReviseSubscriptionTiming(100.0, 0xFFFFFFFF, 0xFFFFFFFF);
  auto make = [&](const Principal& who) {
    return UnpublishedSubscription(timing, budget, who, probe);
  };
  std::vector<std::shared_ptr<Subscription>> flood;
  for (int i = 0; i < 50; ++i) flood.push_back(make(anonymous));
  auto honest = make(root);
  for (int round = 0; round < 100; ++round) {
    for (uint32_t i = 0; i < flood.size(); ++i) flood[i]->Enqueue(Note(i));
    honest->Enqueue(Note(1000));
    ASSERT_LE(budget->total(), kSize) << round;
  }
  EXPECT_EQ(honest->queue_size(), 100u);
  EXPECT_EQ(budget->HeldBy(root), 100u);
  size_t queued = 0;
  for (const auto& subscription : flood) queued += subscription->queue_size();
  EXPECT_EQ(budget->HeldBy(anonymous), queued);
  EXPECT_EQ(budget->total(), queued + 100);
  EXPECT_GT(queued, kSize / 2);

  // A subscription that lost values flags its item's next one.
  auto shed = std::find_if(flood.begin(), flood.end(), [](const auto& s) {
    return s->dropped_notifications() > 0 && s->queue_size() > 0;
  });
  ASSERT_NE(shed, flood.end());
  PublishResponse response;
  ASSERT_TRUE((*shed)->Publish(response.get()));
  const auto* change = static_cast<const OpcUa_DataChangeNotification*>(
      response->NotificationMessage.NotificationData[0]
          .Body.EncodeableObject.Object);
  ASSERT_GT(change->NoOfMonitoredItems, 0);
  EXPECT_EQ(change->MonitoredItems[0].Value.StatusCode, kOverflowInfoBits);
  EXPECT_EQ(budget->total(), queued + 100 - change->NoOfMonitoredItems);

  // An hour of 100 ms ticks without a Publish, then each goes, and what it
  // queued goes back to the budget.
  std::vector<std::shared_ptr<Subscription>> all = flood;
  all.push_back(honest);
  for (auto& subscription : all)
    for (uint32_t t = 0; t < timing.lifetime_count; ++t)
      subscription->OnTimer();
  EXPECT_EQ(probe.expired, 0);
  for (auto& subscription : all) subscription->OnTimer();
  EXPECT_EQ(probe.expired, static_cast<int>(all.size()));
  EXPECT_EQ(budget->total(), 0u);
}

// Four users each queue their share of the budget and never publish:
// root's subscription, which publishes, still keeps what it queues.
TEST(OpcUaSubscriptionTest, OthersAtTheirSharesLeaveRootItsValues) {
  constexpr size_t kSize = 1000;
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = kSize, .share = kSize / 4});
  Probe probe;
  const SubscriptionTiming timing =
      ReviseSubscriptionTiming(100.0, 0xFFFFFFFF, 0xFFFFFFFF);
  auto make = [&](const Principal& who) {
    return UnpublishedSubscription(timing, budget, who, probe);
  };
  std::vector<std::shared_ptr<Subscription>> flood;
  for (int u = 1; u <= 4; ++u)
    flood.push_back(make(Principal::ForUser("u" + std::to_string(u), false)));
  for (uint32_t i = 0; i < kSize / 4; ++i)
    for (auto& subscription : flood) subscription->Enqueue(Note(i));
  ASSERT_EQ(budget->total(), kSize);
  auto root = make(Principal::ForUser("root", true));
  for (uint32_t round = 0; round < 3; ++round) {
    root->Enqueue(Note(1000 + round));
    EXPECT_EQ(root->queue_size(), 1u) << round;
    PublishResponse response;
    EXPECT_TRUE(root->Publish(response.get())) << round;
    EXPECT_LE(budget->total(), kSize);
  }
}

// An item whose values the test hands over: pushed, not sampled.
class HandItem final : public MonitoredItem {
 public:
  void SubscribeDataChange(DataChangeHandler handler) override {
    handler_ = std::move(handler);
  }
  void SubscribeEvents(EventHandler) override {}
  void Push(double number) {
    DataValue value;
    value->Value.Datatype = OpcUaType_Double;
    value->Value.Value.Double = number;
    handler_(std::move(value));
  }

 private:
  DataChangeHandler handler_;
};

// A subscription of `who` (charged to `budget` when given) whose items are
// HandItems, appended to `items`.
std::shared_ptr<Subscription> HandSubscription(
    std::vector<std::shared_ptr<HandItem>>& items,
    const std::shared_ptr<NotificationBudget>& budget = nullptr,
    const Principal& who = {}) {
  SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = 100.0;
  params.lifetime_count = 1'000'000;
  params.max_keep_alive_count = 1'000;
  params.notification_budget = budget;
  params.principal = who;
  params.create_monitored_item = [&items](const ReadValueId&,
                                          const MonitoringParameters&) {
    items.push_back(std::make_shared<HandItem>());
    return CreateMonitoredItemResult{OpcUa_Good, items.back()};
  };
  return std::make_shared<Subscription>(std::move(params));
}

// Makes `count` items asking `queue` each, handles from `first_handle`;
// the revised queue sizes.
std::vector<uint32_t> AddItems(Subscription& subscription, size_t count,
                               uint32_t queue, uint32_t first_handle = 0) {
  Owned<OpcUa_CreateMonitoredItemsRequest> request;
  Vector<OpcUa_MonitoredItemCreateRequest> items(
      static_cast<OpcUa_Int32>(count));
  for (OpcUa_Int32 i = 0; i < items.size(); ++i) {
    items[i].ItemToMonitor.AttributeId = 13;
    items[i].RequestedParameters.ClientHandle =
        first_handle + static_cast<uint32_t>(i);
    items[i].RequestedParameters.QueueSize = queue;
  }
  items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
  std::vector<uint32_t> revised;
  subscription.CreateMonitoredItems(
      request.get(), [&](Owned<OpcUa_CreateMonitoredItemsResponse>&& answer) {
        for (OpcUa_Int32 i = 0; i < answer->NoOfResults; ++i)
          revised.push_back(answer->Results[i].RevisedQueueSize);
      });
  return revised;
}

// (handle, value, overflow flagged) of each data change of a message.
struct Delivered {
  uint32_t handle;
  double value;
  bool flagged;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};
std::vector<Delivered> Values(const OpcUa_NotificationMessage& message) {
  std::vector<Delivered> values;
  for (OpcUa_Int32 n = 0; n < message.NoOfNotificationData; ++n) {
    const auto* change = static_cast<const OpcUa_DataChangeNotification*>(
        message.NotificationData[n].Body.EncodeableObject.Object);
    for (OpcUa_Int32 j = 0; j < change->NoOfMonitoredItems; ++j) {
      const auto& item = change->MonitoredItems[j];
      values.push_back(
          {item.ClientHandle, item.Value.Value.Value.Double,
           (item.Value.StatusCode & kOverflowInfoBits) == kOverflowInfoBits});
    }
  }
  return values;
}

// Between publishes an item keeps the newest of its revised queue size,
// however many values come: a larger queue flags the loss on the first
// value sent, a queue of one replaces its value without a loss; within
// the sizes nothing is lost.
TEST(OpcUaSubscriptionTest, ItemsKeepTheirQueueSizesBetweenPublishes) {
  std::vector<std::shared_ptr<HandItem>> items;
  auto subscription = HandSubscription(items);
  EXPECT_EQ(AddItems(*subscription, 1, 10, 0), std::vector<uint32_t>{10});
  EXPECT_EQ(AddItems(*subscription, 1, 1, 1), std::vector<uint32_t>{1});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(subscription->QueueCapacity(), 11u);
  for (int v = 0; v < 25; ++v) {
    items[0]->Push(v);
    items[1]->Push(100 + v);
  }
  EXPECT_EQ(subscription->queue_size(), 11u);
  EXPECT_EQ(subscription->dropped_notifications(), 15u);
  PublishResponse response;
  ASSERT_TRUE(subscription->Publish(response.get()));
  std::vector<Delivered> expected;
  for (int v = 15; v < 25; ++v) expected.push_back({0, double(v), v == 15});
  std::vector<Delivered> got = Values(response->NotificationMessage);
  std::stable_partition(got.begin(), got.end(),
                        [](const Delivered& d) { return d.handle == 0; });
  expected.push_back({1, 124.0, false});
  EXPECT_EQ(got, expected);

  // A client that publishes in time loses nothing.
  for (int round = 0; round < 3; ++round) {
    for (int v = 0; v < 10; ++v) items[0]->Push(v);
    items[1]->Push(round);
    PublishResponse next;
    ASSERT_TRUE(subscription->Publish(next.get()));
    const std::vector<Delivered> values = Values(next->NotificationMessage);
    ASSERT_EQ(values.size(), 11u);
    for (const Delivered& value : values) EXPECT_FALSE(value.flagged);
  }
  EXPECT_EQ(subscription->dropped_notifications(), 15u);
}

// Queue sizes are reserved in the endpoint's budget against the
// principal's share when an item is made or modified, revised down to what
// is free (never below 1), and given back when the item goes.
TEST(OpcUaSubscriptionTest, QueueSizesAreReservedWithinTheShare) {
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = 100, .share = 40});
  const Principal u1 = Principal::ForUser("u1", false);
  const Principal u2 = Principal::ForUser("u2", false);
  std::vector<std::shared_ptr<HandItem>> items;
  auto first = HandSubscription(items, budget, u1);
  EXPECT_EQ(AddItems(*first, 5, 10),
            (std::vector<uint32_t>{10, 10, 10, 10, 1}));
  EXPECT_EQ(budget->ReservedBy(u1), 41u);
  EXPECT_EQ(first->QueueCapacity(), 41u);
  auto second = HandSubscription(items, budget, u2);
  EXPECT_EQ(AddItems(*second, 3, 30), (std::vector<uint32_t>{30, 10, 1}));
  // The size: what is left is less than u1's share.
  auto third = HandSubscription(items, budget, Principal::ForUser("u3", false));
  EXPECT_EQ(AddItems(*third, 2, 25), (std::vector<uint32_t>{18, 1}));
  EXPECT_EQ(budget->reserved_total(), 101u);

  // Modified: the old size is given back first, and the new one revised.
  Owned<OpcUa_ModifyMonitoredItemsRequest> modify;
  Vector<OpcUa_MonitoredItemModifyRequest> asked(2);
  asked[0].MonitoredItemId = 1;
  asked[0].RequestedParameters.QueueSize = 100;
  asked[1].MonitoredItemId = 5;
  asked[1].RequestedParameters.QueueSize = 1;
  asked.release(&modify->NoOfItemsToModify, &modify->ItemsToModify);
  std::vector<uint32_t> revised;
  first->ModifyMonitoredItems(
      modify.get(), [&](Owned<OpcUa_ModifyMonitoredItemsResponse>&& answer) {
        for (OpcUa_Int32 i = 0; i < answer->NoOfResults; ++i)
          revised.push_back(answer->Results[i].RevisedQueueSize);
      });
  // Of the 100, what is free of the share and of the size.
  EXPECT_EQ(revised, (std::vector<uint32_t>{9, 1}));
  EXPECT_EQ(first->QueueCapacity(), 40u);

  Owned<OpcUa_DeleteMonitoredItemsRequest> remove;
  Vector<OpcUa_UInt32> ids(2);
  ids[0] = 1;
  ids[1] = 2;
  ids.release(&remove->NoOfMonitoredItemIds, &remove->MonitoredItemIds);
  first->DeleteMonitoredItems(
      remove.get(), [](Owned<OpcUa_DeleteMonitoredItemsResponse>&&) {});
  EXPECT_EQ(budget->ReservedBy(u1), 21u);
  EXPECT_EQ(first->QueueCapacity(), 21u);
  second->Close();
  EXPECT_EQ(budget->reserved_total(), 40u);
}

// Two ordinary users take all the queue sizes they may: root still gets
// what it asks within the reserve, then the floor; a third user the floor.
TEST(OpcUaSubscriptionTest, QueueSizesKeepAReserveForFullRights) {
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = 1000, .share = 450, .reserve = 100});
  std::vector<std::shared_ptr<HandItem>> items;
  std::vector<std::shared_ptr<Subscription>> held;
  auto add = [&](const Principal& who, size_t count, uint32_t queue) {
    held.push_back(HandSubscription(items, budget, who));
    return AddItems(*held.back(), count, queue);
  };
  const Principal root = Principal::ForUser("root", true);
  const std::vector<uint32_t> ones(5, 1);
  auto first = add(Principal::ForUser("u1", false), 10, 100);
  EXPECT_EQ(std::vector<uint32_t>(first.begin(), first.begin() + 6),
            (std::vector<uint32_t>{100, 100, 100, 100, 50, 1}));
  auto second = add(Principal::ForUser("u2", false), 10, 100);
  EXPECT_EQ(std::vector<uint32_t>(second.begin(), second.begin() + 6),
            (std::vector<uint32_t>{100, 100, 100, 100, 45, 1}));
  EXPECT_EQ(add(Principal::ForUser("u3", false), 1, 10),
            std::vector<uint32_t>{1});
  EXPECT_EQ(add(root, 1, 10), std::vector<uint32_t>{10});
  // The rest of the reserve, though the floors took the size's last places.
  EXPECT_EQ(add(root, 2, 100), (std::vector<uint32_t>{90, 1}));
  EXPECT_EQ(budget->ReservedBy(root), 101u);
  EXPECT_EQ(add(Principal::ForUser("u4", false), 1, 100),
            std::vector<uint32_t>{1});
}

// With the endpoint's own limits, what a standard client asks (10,000
// items of queue 10, publishing slower than it samples) is granted whole:
// a smaller share revised such a client down to queues of one and two, and
// it lost most of its values.
TEST(OpcUaSubscriptionTest, DefaultsGrantAStandardClientItsQueues) {
  const OpcUaLimits limits;
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = limits.max_queued_notifications,
                         .share = limits.queued_notifications_per_user,
                         .reserve = limits.queued_notifications_reserve});
  std::vector<std::shared_ptr<HandItem>> items;
  auto subscription =
      HandSubscription(items, budget, Principal::ForUser("u1", false));
  const std::vector<uint32_t> granted = AddItems(*subscription, 10'000, 10);
  EXPECT_EQ(std::count(granted.begin(), granted.end(), 10u), 10'000);
}

// Five principals each hold 5 subscriptions of 1,000 items that never
// publish, their queue sizes granted past the budget (the last ones' the
// floor of 1): their full queues replace their own values and are never
// shed again and again; three others with one item each publish every
// interval and get every value.
TEST(OpcUaSubscriptionTest, ACrowdThatNeverPublishesLeavesOthersTheirValues) {
  constexpr size_t kSize = 20'000;
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = kSize, .share = kSize / 4});
  std::vector<std::shared_ptr<HandItem>> flood_items;
  std::vector<std::shared_ptr<Subscription>> flood;
  for (int u = 1; u <= 5; ++u) {
    const Principal who = Principal::ForUser("u" + std::to_string(u), false);
    for (int s = 0; s < 5; ++s) {
      flood.push_back(HandSubscription(flood_items, budget, who));
      ASSERT_EQ(AddItems(*flood.back(), 1'000, 2).size(), 1'000u);
    }
  }
  EXPECT_EQ(budget->reserved_total(), 32'500u);
  const Principal others[] = {Principal::ForUser("root", true),
                              Principal::ForUser("u6", false),
                              Principal::ForAddress("127.0.9.1")};
  std::vector<std::shared_ptr<HandItem>> items;
  std::vector<std::shared_ptr<Subscription>> publishing;
  for (const Principal& who : others) {
    publishing.push_back(HandSubscription(items, budget, who));
    ASSERT_EQ(AddItems(*publishing.back(), 1, 1), std::vector<uint32_t>{1});
  }
  for (int round = 0; round < 10; ++round) {
    // A publishing interval: each item's value of it.
    for (auto& item : flood_items) item->Push(round);
    for (auto& item : items) item->Push(round);
    ASSERT_LE(budget->total(), budget->reserved_total()) << round;
    // Full from the second value on: nothing of theirs was shed.
    if (round > 0)
      for (auto& subscription : flood)
        ASSERT_EQ(subscription->queue_size(), subscription->QueueCapacity())
            << round;
    for (auto& subscription : publishing) {
      subscription->OnTimer();
      PublishResponse response;
      ASSERT_TRUE(subscription->Publish(response.get())) << round;
      EXPECT_EQ(Values(response->NotificationMessage),
                (std::vector<Delivered>{{0, double(round), false}}))
          << round;
    }
  }
  for (auto& subscription : publishing)
    EXPECT_EQ(subscription->dropped_notifications(), 0u);
}

// Past the budget, what is shed is what no item needs: an item's only value
// is its newest, which may not come again, so it is neither dropped nor
// flagged (before: shed like any other, the next values of queues of one
// carried the Overflow bit, and a value that did not change again never
// reached the client). And a principal holding less than the one that
// queued keeps all it queued.
TEST(OpcUaSubscriptionTest, SheddingSparesQueuesOfOneAndSmallerPrincipals) {
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = 60, .share = 60});
  const Principal big = Principal::ForUser("u1", false);
  const Principal small = Principal::ForUser("u2", false);
  std::vector<std::shared_ptr<HandItem>> items;
  auto subscription = HandSubscription(items, budget, big);
  ASSERT_EQ(AddItems(*subscription, 30, 1), std::vector<uint32_t>(30, 1));
  ASSERT_EQ(AddItems(*subscription, 10, 3, 30), std::vector<uint32_t>(10, 3));
  for (uint32_t i = 0; i < 40; ++i) items[i]->Push(i);
  Probe probe;
  const SubscriptionTiming timing = ReviseSubscriptionTiming(100.0, 1000, 10);
  auto other = UnpublishedSubscription(timing, budget, small, probe);
  for (uint32_t round = 0; round < 50; ++round) {
    // Notifications of no item, past the size: shed from the front of the
    // big principal's queue, which its items' values hold.
    subscription->Enqueue(Note(1000 + round));
    if (round < 5) other->Enqueue(Note(2000 + round));
    ASSERT_LE(budget->total(), 60u) << round;
  }
  EXPECT_EQ(other->queue_size(), 5u);
  EXPECT_EQ(other->dropped_notifications(), 0u);
  EXPECT_GT(subscription->dropped_notifications(), 0u);

  PublishResponse response;
  ASSERT_TRUE(subscription->Publish(response.get()));
  std::map<uint32_t, Delivered> item_values;
  for (const Delivered& value : Values(response->NotificationMessage)) {
    if (value.handle >= 1000) continue;
    EXPECT_FALSE(value.flagged) << value.handle;
    EXPECT_TRUE(item_values.emplace(value.handle, value).second)
        << value.handle;
  }
  ASSERT_EQ(item_values.size(), 40u);
  for (const auto& [handle, value] : item_values)
    EXPECT_EQ(value.value, double(handle));
}

// A shed behind a crowd of items that hold only their newest value drops
// the oldest values of the items that hold more, as many as asked, and
// flags each loss on the item's next value; the crowd keeps its values.
TEST(OpcUaSubscriptionTest, SheddingPastACrowdOfNewestValuesDropsTheOldest) {
  constexpr uint32_t kCrowd = 2'000;
  constexpr uint32_t kDeep = 10;
  constexpr uint32_t kSize = kCrowd + kDeep * kDeep;
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = kSize, .share = kSize});
  std::vector<std::shared_ptr<HandItem>> items;
  auto subscription =
      HandSubscription(items, budget, Principal::ForUser("u1", false));
  ASSERT_EQ(AddItems(*subscription, kCrowd, 1),
            std::vector<uint32_t>(kCrowd, 1));
  ASSERT_EQ(AddItems(*subscription, kDeep, kDeep, kCrowd),
            std::vector<uint32_t>(kDeep, kDeep));
  for (uint32_t i = 0; i < kCrowd; ++i) items[i]->Push(i);
  for (uint32_t round = 0; round < kDeep; ++round) {
    for (uint32_t i = kCrowd; i < kCrowd + kDeep; ++i)
      items[i]->Push(100'000.0 * round + i);
  }
  ASSERT_EQ(subscription->queue_size(), kSize);
  // One past the size sheds a batch (a 32nd of the size) from the front.
  subscription->Enqueue(Note(900'000));
  constexpr uint32_t kBatch = kSize / 32;
  EXPECT_EQ(subscription->queue_size(), kSize + 1 - kBatch);
  EXPECT_EQ(subscription->dropped_notifications(), kBatch);

  PublishResponse response;
  ASSERT_TRUE(subscription->Publish(response.get()));
  std::map<uint32_t, std::vector<Delivered>> by_handle;
  for (const Delivered& value : Values(response->NotificationMessage))
    by_handle[value.handle].push_back(value);
  for (uint32_t i = 0; i < kCrowd; ++i) {
    ASSERT_EQ(by_handle[i], (std::vector<Delivered>{{i, double(i), false}}))
        << i;
  }
  for (uint32_t i = kCrowd; i < kCrowd + kDeep; ++i) {
    // The oldest rounds of every deep item went, one round at a time.
    const uint32_t lost = kBatch / kDeep + (i - kCrowd < kBatch % kDeep);
    const std::vector<Delivered>& got = by_handle[i];
    ASSERT_EQ(got.size(), kDeep - lost) << i;
    for (uint32_t n = 0; n < got.size(); ++n) {
      EXPECT_EQ(got[n].value, 100'000.0 * (lost + n) + i) << i;
      EXPECT_EQ(got[n].flagged, n == 0) << i;
    }
  }
}

// A holder the budget chose that holds only its items' newest values sheds
// nothing, and sheds again once one of its items holds an older value; a
// smaller principal's notifications stay meanwhile, though the budget is
// over its size.
TEST(OpcUaSubscriptionTest, SheddingResumesOnceAValueMayGo) {
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = 110, .share = 110});
  std::vector<std::shared_ptr<HandItem>> items;
  auto crowd = HandSubscription(items, budget, Principal::ForUser("u1", false));
  ASSERT_EQ(AddItems(*crowd, 100, 1), std::vector<uint32_t>(100, 1));
  ASSERT_EQ(AddItems(*crowd, 1, 10, 100), std::vector<uint32_t>{10});
  Probe probe;
  auto other =
      UnpublishedSubscription(ReviseSubscriptionTiming(100.0, 1000, 10),
                              budget, Principal::ForUser("u2", false), probe);
  for (uint32_t n = 0; n < 20; ++n) other->Enqueue(Note(1000 + n));
  // Past the size: the crowd, holding the most, has nothing that may go.
  for (uint32_t i = 0; i <= 100; ++i) items[i]->Push(i);
  EXPECT_EQ(budget->total(), 121u);
  EXPECT_EQ(crowd->dropped_notifications(), 0u);
  EXPECT_EQ(other->queue_size(), 20u);
  // The deep item's second value lets its first go, flagged.
  items[100]->Push(200);
  EXPECT_EQ(crowd->queue_size(), 101u);
  EXPECT_EQ(crowd->dropped_notifications(), 1u);
  EXPECT_EQ(other->queue_size(), 20u);
  PublishResponse response;
  ASSERT_TRUE(crowd->Publish(response.get()));
  const std::vector<Delivered> got = Values(response->NotificationMessage);
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got.back(), (Delivered{100, 200.0, true}));
}

// Past the size, the principal holding the most holds only its items'
// newest values: the next principal that holds more than the one that
// queued sheds in its place, and the budget is back within its size at
// every value (before: the largest was asked again and again, and the
// budget stayed over). The one that queued keeps its own while another
// holds more, and a principal holding less keeps all it queued.
TEST(OpcUaSubscriptionTest, AHolderWithNothingToShedLetsTheNextShed) {
  constexpr size_t kSize = 100;
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = kSize, .share = kSize});
  std::vector<std::shared_ptr<HandItem>> items;
  auto crowd = HandSubscription(items, budget, Principal::ForUser("u1", false));
  ASSERT_EQ(AddItems(*crowd, 60, 1), std::vector<uint32_t>(60, 1));
  Probe probe;
  auto make = [&](const char* user) {
    return UnpublishedSubscription(ReviseSubscriptionTiming(100.0, 1000, 10),
                                   budget, Principal::ForUser(user, false),
                                   probe);
  };
  auto middle = make("u2");
  auto queuing = make("u3");
  auto small = make("u4");
  for (uint32_t n = 0; n < 3; ++n) small->Enqueue(Note(4000 + n));
  for (uint32_t n = 0; n < 30; ++n) middle->Enqueue(Note(2000 + n));
  for (uint32_t i = 0; i < 60; ++i) items[i]->Push(i);
  ASSERT_EQ(budget->total(), 93u);
  for (uint32_t n = 0; n < 10; ++n) {
    queuing->Enqueue(Note(3000 + n));
    ASSERT_LE(budget->total(), kSize) << n;
  }
  EXPECT_EQ(crowd->queue_size(), 60u);
  EXPECT_EQ(crowd->dropped_notifications(), 0u);
  EXPECT_GT(middle->dropped_notifications(), 0u);
  EXPECT_EQ(small->queue_size(), 3u);
  EXPECT_EQ(small->dropped_notifications(), 0u);
  // The middle one gave way, holding more than the one that queued, which
  // kept its own.
  EXPECT_GT(middle->queue_size(), queuing->queue_size());
  EXPECT_EQ(queuing->queue_size(), 10u);
  EXPECT_EQ(queuing->dropped_notifications(), 0u);

  // The crowd queues past the size with nothing that may go, and gives way
  // to nobody smaller; once it holds a value that may go, it sheds it.
  const size_t others = middle->queue_size() + queuing->queue_size();
  ASSERT_EQ(AddItems(*crowd, 1, 5, 60), std::vector<uint32_t>{5});
  items[60]->Push(600);
  const size_t over = budget->total();
  EXPECT_GT(over, kSize);
  items[60]->Push(601);
  EXPECT_EQ(budget->total(), over);
  EXPECT_EQ(crowd->queue_size(), 61u);
  EXPECT_EQ(crowd->dropped_notifications(), 1u);
  EXPECT_EQ(middle->queue_size() + queuing->queue_size(), others);
}

// The principal holding the most leaves; the one that queues past the
// size, now holding the most, sheds its own rather than nobody (a book of
// holdings that kept the one gone would let the budget stay over its size
// with nobody asked). The pool's books, the order it chooses by included,
// agree with what its holders hold after every join, charge, move and
// leave.
TEST(OpcUaSubscriptionTest, TheLargestLeavesAndTheAskerShedsItsOwn) {
  constexpr size_t kSize = 100;
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = kSize, .share = kSize});
  Probe probe;
  auto make = [&](const char* user) {
    return UnpublishedSubscription(ReviseSubscriptionTiming(100.0, 1000, 10),
                                   budget, Principal::ForUser(user, false),
                                   probe);
  };
  auto largest = make("u1");
  auto asker = make("u2");
  auto other = make("u3");
  auto moved = make("u4");
  for (uint32_t n = 0; n < 70; ++n) largest->Enqueue(Note(1000 + n));
  for (uint32_t n = 0; n < 15; ++n) other->Enqueue(Note(3000 + n));
  for (uint32_t n = 0; n < 10; ++n) moved->Enqueue(Note(4000 + n));
  EXPECT_TRUE(budget->books_agree());
  // Its session is activated as u3: what it holds is u3's from now on.
  moved->MoveTo(Principal::ForUser("u3", false));
  EXPECT_TRUE(budget->books_agree());
  EXPECT_EQ(budget->HeldBy(Principal::ForUser("u3", false)), 25u);
  EXPECT_EQ(budget->HeldBy(Principal::ForUser("u4", false)), 0u);
  ASSERT_TRUE(largest->Close());
  EXPECT_TRUE(budget->books_agree());
  for (uint32_t n = 0; n < 15; ++n) other->Enqueue(Note(3100 + n));
  for (uint32_t n = 0; n < 70; ++n) {
    asker->Enqueue(Note(2000 + n));
    ASSERT_LE(budget->total(), kSize) << n;
    ASSERT_TRUE(budget->books_agree()) << n;
  }
  EXPECT_GT(asker->dropped_notifications(), 0u);
  EXPECT_EQ(other->dropped_notifications(), 0u);
  EXPECT_EQ(moved->dropped_notifications(), 0u);
  EXPECT_EQ(budget->HeldBy(Principal::ForUser("u3", false)), 40u);
  asker.reset();
  EXPECT_TRUE(budget->books_agree());
  EXPECT_EQ(budget->total(), 40u);
}

// The queue's allowance for notifications of no item drops the oldest
// that may go: never an item's only value, its newest (before the fix that
// kept it, a value that did not change again never reached the client).
TEST(OpcUaSubscriptionTest, TheAllowanceKeepsAnItemsOnlyValue) {
  std::vector<std::shared_ptr<HandItem>> items;
  auto subscription = HandSubscription(items);
  ASSERT_EQ(AddItems(*subscription, 1, 1, 7), std::vector<uint32_t>{1});
  items[0]->Push(42);
  constexpr uint32_t kPast = 5;
  for (uint32_t n = 0; n < kQueueCapacityWithoutItems + kPast; ++n)
    subscription->Enqueue(Note(1000 + n));
  EXPECT_EQ(subscription->dropped_notifications(), kPast);
  std::vector<Delivered> item_values;
  std::vector<uint32_t> notes;
  for (int round = 0; round < 3; ++round) {
    PublishResponse response;
    if (!subscription->Publish(response.get())) break;
    for (const Delivered& value : Values(response->NotificationMessage)) {
      if (value.handle == 7)
        item_values.push_back(value);
      else
        notes.push_back(value.handle);
    }
  }
  EXPECT_EQ(item_values, (std::vector<Delivered>{{7, 42.0, false}}));
  ASSERT_EQ(notes.size(), kQueueCapacityWithoutItems);
  EXPECT_EQ(notes.front(), 1000 + kPast);
}

// A sampled item whose value is `newest(now)`, handed when it changed.
class NewestItem final : public MonitoredItem {
 public:
  explicit NewestItem(std::function<int64_t(int64_t now_ms)> newest)
      : newest_(std::move(newest)) {}
  void SubscribeDataChange(DataChangeHandler handler) override {
    handler_ = std::move(handler);
  }
  void SubscribeEvents(EventHandler) override {}
  bool sampled() const override { return true; }
  bool Sample(int64_t now_ms, uint64_t&) override {
    const int64_t newest = newest_(now_ms);
    if (newest == last_) return false;
    last_ = newest;
    DataValue value;
    value->Value.Datatype = OpcUaType_Double;
    value->Value.Value.Double = static_cast<double>(newest);
    if (handler_) handler_(std::move(value));
    return true;
  }

 private:
  const std::function<int64_t(int64_t)> newest_;
  int64_t last_ = -1;
  DataChangeHandler handler_;
};

// A subscription on `sampler` charged to `who` (and to `budget` when
// given), with one NewestItem per publishing interval of `publishing` ms
// sampled at `sampling` ms with a queue of one.
std::shared_ptr<Subscription> NewestSubscription(
    const std::shared_ptr<Sampler>& sampler, const Principal& who,
    std::function<int64_t(int64_t)> newest, double publishing = 100.0,
    double sampling = 100.0,
    const std::shared_ptr<NotificationBudget>& budget = nullptr,
    size_t count = 1) {
  SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = publishing;
  params.lifetime_count = 1'000;
  params.max_keep_alive_count = 100;
  params.sampler = sampler;
  params.principal = who;
  params.notification_budget = budget;
  params.create_monitored_item = [newest](const ReadValueId&,
                                          const MonitoringParameters&) {
    return CreateMonitoredItemResult{OpcUa_Good,
                                     std::make_shared<NewestItem>(newest)};
  };
  auto subscription = std::make_shared<Subscription>(std::move(params));
  Owned<OpcUa_CreateMonitoredItemsRequest> request;
  Vector<OpcUa_MonitoredItemCreateRequest> items(
      static_cast<OpcUa_Int32>(count));
  for (OpcUa_Int32 i = 0; i < items.size(); ++i) {
    items[i].ItemToMonitor.AttributeId = 13;
    items[i].RequestedParameters.ClientHandle = static_cast<uint32_t>(i);
    items[i].RequestedParameters.SamplingInterval = sampling;
    items[i].RequestedParameters.QueueSize = 1;
  }
  items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
  subscription->CreateMonitoredItems(
      request.get(), [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
  return subscription;
}

// A session activated as another user takes its subscriptions' sampling
// with it: from the next period their samples count against the new
// principal's share, none against the old one's.
TEST(OpcUaSubscriptionTest, MovedSubscriptionSamplesOnItsNewPrincipal) {
  base::TestTickClock clock;
  clock.SetNowTicks(base::TimeTicks() + base::TimeDelta::FromSeconds(10));
  auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
  const Principal u1 = Principal::ForUser("u1", false);
  const Principal u2 = Principal::ForUser("u2", false);
  auto subscription = NewestSubscription(
      sampler, u1, [](int64_t now) { return now; }, 1000.0, 100.0, nullptr, 10);
  EXPECT_EQ(sampler->Tick(), 10u);
  EXPECT_EQ(sampler->TakenBy(u1.key), 10u);
  subscription->MoveTo(u2);
  clock.Advance(base::TimeDelta::FromMilliseconds(100));
  EXPECT_EQ(sampler->Tick(), 10u);
  EXPECT_EQ(sampler->TakenBy(u1.key), 0u);
  EXPECT_EQ(sampler->TakenBy(u2.key), 10u);
}

// Sampling = publishing with a queue of one, a change every 100 ms: two
// samples wait for one publish (a late change, sampled early in the next
// round). Past the budget, the older of them goes only as a loss, flagged
// on the item's next value (before: shed unflagged, though the client was
// owed it); the item's newest stays.
TEST(OpcUaSubscriptionTest, AQueueOfOnesOwedSampleIsShedFlagged) {
  base::TestTickClock clock;
  auto to = [&](int64_t ms) {
    clock.SetNowTicks(base::TimeTicks() +
                      base::TimeDelta::FromMilliseconds(ms));
  };
  constexpr int64_t kStart = 10'000;
  to(kStart);
  auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
  auto budget = std::make_shared<NotificationBudget>(
      LedgerPool::Limits{.size = 2, .share = 2});
  auto subscription = NewestSubscription(
      sampler, Principal::ForUser("u1", false),
      [](int64_t now) { return (now - kStart) / 40; }, 100.0, 100.0, budget);
  subscription->OnTimer();
  PublishResponse first;
  ASSERT_TRUE(subscription->Publish(first.get()));
  to(kStart + 45);
  sampler->Tick();
  to(kStart + 95);
  sampler->Tick();
  EXPECT_EQ(subscription->queue_size(), 2u);
  EXPECT_TRUE(budget->books_agree());
  subscription->Enqueue(Note(900));
  EXPECT_LE(budget->total(), 2u);
  EXPECT_EQ(subscription->dropped_notifications(), 1u);
  to(kStart + 100);
  subscription->OnTimer();
  PublishResponse response;
  ASSERT_TRUE(subscription->Publish(response.get()));
  std::vector<Delivered> got = Values(response->NotificationMessage);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), (Delivered{0, 2.0, true}));
}

// A publishing tick that comes late by some periods: each period it missed
// gets the one sample of its own period, once, in order; an item sampled
// faster than its subscription publishes still holds one value for each
// publish it missed, the newest of that publish, not one for each sample.
TEST(OpcUaSubscriptionTest, ALateTickGivesEachMissedPublishItsOwnSample) {
  base::TestTickClock clock;
  auto to = [&](int64_t ms) {
    clock.SetNowTicks(base::TimeTicks() +
                      base::TimeDelta::FromMilliseconds(ms));
  };
  struct Case {
    double publishing;
    double sampling;
    std::vector<double> expected;
  } const kCases[] = {
      // Changes every 100 ms (k at 100 k + 2); the tick 350 ms late.
      {100.0, 100.0, {0, 1, 2, 3, 4}},
      {200.0, 100.0, {1, 3, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.publishing);
    constexpr int64_t kStart = 10'000;
    to(kStart);
    auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
    auto subscription = NewestSubscription(
        sampler, Principal::ForUser("u1", false),
        [](int64_t now) {
          return now < kStart + 2 ? -1 : (now - kStart - 2) / 100;
        },
        c.publishing, c.sampling);
    subscription->OnTimer();
    PublishResponse first;
    subscription->Publish(first.get());
    const int64_t late = static_cast<int64_t>(c.publishing) + 350;
    for (int64_t t = kStart + 50; t < kStart + late; t += 100) {
      to(t);
      sampler->Tick();
    }
    to(kStart + late);
    subscription->OnTimer();
    PublishResponse response;
    ASSERT_TRUE(subscription->Publish(response.get()));
    std::vector<double> got;
    for (const Delivered& value : Values(response->NotificationMessage)) {
      EXPECT_FALSE(value.flagged);
      got.push_back(value.value);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// An item whose queue of one held samples of publishes that have gone
// leaves empty places in the subscription's queue when the newest replaces
// them. Deleted, its places are each counted empty once: counted twice,
// the queue seemed to hold fewer values than it did, a publish left the
// other item's newest waiting, and the client never got the source's last
// value while it stayed quiet.
TEST(OpcUaSubscriptionTest, DeletingAnItemWithEmptyPlacesKeepsOthersValues) {
  base::TestTickClock clock;
  auto to = [&](int64_t ms) {
    clock.SetNowTicks(base::TimeTicks() +
                      base::TimeDelta::FromMilliseconds(ms));
  };
  constexpr int64_t kStart = 10'000;
  to(kStart);
  auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
  // Changes every 100 ms, at 100 k + 2, up to 4; then once more, to 10,
  // at 1052 ms; both items alike.
  auto subscription = NewestSubscription(
      sampler, Principal::ForUser("u1", false),
      [](int64_t now) -> int64_t {
        if (now < kStart + 2) return -1;
        if (now >= kStart + 1052) return 10;
        return std::min<int64_t>((now - kStart - 2) / 100, 4);
      },
      100.0, 100.0, nullptr, 2);
  subscription->OnTimer();
  PublishResponse first;
  subscription->Publish(first.get());
  // A late publishing tick: each item keeps a sample of each missed publish.
  for (int64_t t = kStart + 50; t < kStart + 450; t += 100) {
    to(t);
    sampler->Tick();
  }
  to(kStart + 450);
  subscription->OnTimer();
  // No Publish request comes while more ticks pass: the next sample finds
  // the publishes of the values held gone, and drops the oldest beside the
  // newest, which leaves empty places.
  for (int64_t t = kStart + 550; t <= kStart + 1050; t += 100) {
    to(t);
    subscription->OnTimer();
  }
  to(kStart + 1060);
  sampler->Tick();
  Owned<OpcUa_DeleteMonitoredItemsRequest> request;
  Vector<OpcUa_UInt32> ids(1);
  ids[0] = 1;
  ids.release(&request->NoOfMonitoredItemIds, &request->MonitoredItemIds);
  subscription->DeleteMonitoredItems(
      request.get(), [](Owned<OpcUa_DeleteMonitoredItemsResponse>&& answer) {
        ASSERT_EQ(answer->NoOfResults, 1);
        EXPECT_EQ(answer->Results[0], OpcUa_Good);
      });
  std::vector<Delivered> got;
  for (int round = 0; round < 10 && subscription->queue_size() != 0; ++round) {
    PublishResponse response;
    ASSERT_TRUE(subscription->Publish(response.get()));
    for (const Delivered& value : Values(response->NotificationMessage))
      got.push_back(value);
  }
  EXPECT_EQ(subscription->queue_size(), 0u);
  ASSERT_FALSE(got.empty());
  for (const Delivered& value : got) EXPECT_EQ(value.handle, 1u);
  // The newest sample, the source's last value.
  EXPECT_EQ(got.back().value, 10.0);
}

// An item with a fresh value at every sample.
class AlwaysFreshItem final : public MonitoredItem {
 public:
  explicit AlwaysFreshItem(size_t& samples) : samples_(samples) {}
  void SubscribeDataChange(DataChangeHandler) override {}
  void SubscribeEvents(EventHandler) override {}
  bool sampled() const override { return true; }
  bool Sample(int64_t, uint64_t&) override {
    ++samples_;
    return true;
  }

 private:
  size_t& samples_;
};

// An item due once a second, counting the calls it gets.
class OncePerSecondItem final : public MonitoredItem {
 public:
  void SubscribeDataChange(DataChangeHandler) override {}
  void SubscribeEvents(EventHandler) override {}
  bool sampled() const override { return true; }
  bool Sample(int64_t now_ms, uint64_t&) override {
    ++calls;
    last_ms = now_ms;
    return true;
  }
  int64_t sample_due_ms() const override { return last_ms + 1000; }
  int calls = 0;
  int64_t last_ms = -1'000'000;
};

// The sampling tick passes over an item whose interval has not passed
// without calling it: ten ticks a second cost a not-due item one visit.
TEST(OpcUaSubscriptionTest, ItemsNotDueAreNotVisited) {
  auto item = std::make_shared<OncePerSecondItem>();
  SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = 1000.0;
  params.lifetime_count = 100;
  params.create_monitored_item = [&](const ReadValueId&,
                                     const MonitoringParameters&) {
    return CreateMonitoredItemResult{OpcUa_Good, item};
  };
  auto subscription = std::make_shared<Subscription>(std::move(params));
  Owned<OpcUa_CreateMonitoredItemsRequest> request;
  Vector<OpcUa_MonitoredItemCreateRequest> items(1);
  items[0].ItemToMonitor.AttributeId = 13;
  items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
  subscription->CreateMonitoredItems(
      request.get(), [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
  for (int64_t t = 0; t < 3000; t += 100) subscription->SampleDue(t);
  EXPECT_EQ(item->calls, 3);
}

// Sampling passes that each take fewer samples than there are items go
// round all of them in turn, from where the last pass stopped: with items
// made in two requests and some deleted between them, every item left is
// sampled as often as any other, and a deleted one no more.
TEST(OpcUaSubscriptionTest, ShortPassesGoRoundEveryItemInTurn) {
  std::vector<std::shared_ptr<OncePerSecondItem>> made;
  SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = 1000.0;
  params.lifetime_count = 100;
  params.create_monitored_item = [&](const ReadValueId&,
                                     const MonitoringParameters&) {
    made.push_back(std::make_shared<OncePerSecondItem>());
    return CreateMonitoredItemResult{OpcUa_Good, made.back()};
  };
  auto subscription = std::make_shared<Subscription>(std::move(params));
  AddItems(*subscription, 25, 1);
  Owned<OpcUa_DeleteMonitoredItemsRequest> remove;
  Vector<OpcUa_UInt32> gone(3);
  gone[0] = 3;
  gone[1] = 17;
  gone[2] = 25;
  gone.release(&remove->NoOfMonitoredItemIds, &remove->MonitoredItemIds);
  subscription->DeleteMonitoredItems(
      remove.get(), [](Owned<OpcUa_DeleteMonitoredItemsResponse>&& answer) {
        ASSERT_EQ(answer->NoOfResults, 3);
        for (OpcUa_Int32 i = 0; i < 3; ++i)
          EXPECT_EQ(answer->Results[i], OpcUa_Good);
      });
  AddItems(*subscription, 15, 1, 25);
  ASSERT_EQ(made.size(), 40u);
  // Each item is due once a second: a pass a second, 7 samples a pass,
  // 37 items.
  size_t taken = 0;
  for (int64_t t = 0; t < 37 * 2000; t += 1000)
    taken += subscription->SampleDue(t, 7);
  EXPECT_EQ(taken, 74u * 7u);
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i + 1));
    const bool deleted = i + 1 == 3 || i + 1 == 17 || i + 1 == 25;
    EXPECT_EQ(made[i]->calls, deleted ? 0 : 14);
  }
}

// Publishing ticks at or below the sampling interval sample from the
// endpoint's one budget: a second of them and of the sampling ticks takes
// no more than the documented bound.
TEST(OpcUaSubscriptionTest, PublishingTicksSampleWithinTheEndpointsBudget) {
  base::TestTickClock clock;
  auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
  size_t samples = 0;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  for (uint32_t id = 1; id <= 2; ++id) {
    SubscriptionParams params;
    params.id = id;
    params.publishing_interval = 50.0;
    params.lifetime_count = 1000;
    params.max_keep_alive_count = 10;
    params.sampler = sampler;
    params.create_monitored_item = [&](const ReadValueId&,
                                       const MonitoringParameters&) {
      return CreateMonitoredItemResult{
          OpcUa_Good, std::make_shared<AlwaysFreshItem>(samples)};
    };
    auto subscription = std::make_shared<Subscription>(std::move(params));
    Owned<OpcUa_CreateMonitoredItemsRequest> request;
    Vector<OpcUa_MonitoredItemCreateRequest> items(30'000);
    for (OpcUa_Int32 i = 0; i < items.size(); ++i) {
      items[i].ItemToMonitor.AttributeId = 13;
      items[i].RequestedParameters.ClientHandle = static_cast<uint32_t>(i);
    }
    items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
    subscription->CreateMonitoredItems(
        request.get(), [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
    ASSERT_EQ(subscription->monitored_item_count(), 30'000u);
    subscriptions.push_back(std::move(subscription));
  }
  constexpr int kPeriods = 10;
  for (int step = 0; step < 2 * kPeriods; ++step) {
    clock.Advance(base::TimeDelta::FromMilliseconds(50));
    for (auto& subscription : subscriptions) subscription->OnTimer();
    if (step % 2) sampler->Tick();
  }
  // The budget may start full; it refills at kMaxSamplesPerTick a period.
  EXPECT_LE(samples, (kPeriods + 1) * kMaxSamplesPerTick);
  EXPECT_GE(samples, kPeriods * kMaxSamplesPerTick);
}

// A sampled item that hands a new value (1, 2, ...) whenever its interval
// has passed since its last sample.
class CountingItem final : public MonitoredItem {
 public:
  // Each sample moves `clock`, when given, by `cost`.
  explicit CountingItem(int64_t interval_ms,
                        base::TestTickClock* clock = nullptr,
                        base::TimeDelta cost = base::TimeDelta())
      : interval_ms_(interval_ms), clock_(clock), cost_(cost) {}
  void SubscribeDataChange(DataChangeHandler handler) override {
    handler_ = std::move(handler);
  }
  void SubscribeEvents(EventHandler) override {}
  bool sampled() const override { return true; }
  bool Sample(int64_t now_ms, uint64_t&) override {
    if (now_ms < sample_due_ms()) return false;
    last_ms_ = now_ms;
    if (clock_) clock_->Advance(cost_);
    DataValue value;
    value->Value.Datatype = OpcUaType_Double;
    value->Value.Value.Double = ++samples;
    if (handler_) handler_(std::move(value));
    return true;
  }
  int64_t sample_due_ms() const override {
    return samples ? last_ms_ + interval_ms_
                   : std::numeric_limits<int64_t>::min();
  }
  int samples = 0;

 private:
  const int64_t interval_ms_;
  base::TestTickClock* const clock_;
  const base::TimeDelta cost_;
  int64_t last_ms_ = 0;
  DataChangeHandler handler_;
};

// A subscription of `who` on `sampler` with `count` CountingItems of
// `interval_ms`, queue one, appended to `items`; each sample moves `clock`,
// when given, by `cost`.
std::shared_ptr<Subscription> CountingSubscription(
    uint32_t id, const std::shared_ptr<Sampler>& sampler, const Principal& who,
    size_t count, int64_t interval_ms,
    std::vector<std::shared_ptr<CountingItem>>& items,
    double publishing_interval = 1000.0, base::TestTickClock* clock = nullptr,
    base::TimeDelta cost = base::TimeDelta()) {
  SubscriptionParams params;
  params.id = id;
  params.publishing_interval = publishing_interval;
  params.lifetime_count = 1'000'000;
  params.max_keep_alive_count = 1'000;
  params.sampler = sampler;
  params.principal = who;
  params.create_monitored_item = [&items, interval_ms, clock, cost](
                                     const ReadValueId&,
                                     const MonitoringParameters&) {
    items.push_back(std::make_shared<CountingItem>(interval_ms, clock, cost));
    return CreateMonitoredItemResult{OpcUa_Good, items.back()};
  };
  auto subscription = std::make_shared<Subscription>(std::move(params));
  AddItems(*subscription, count, 1);
  return subscription;
}

// Two principals whose items want three times the endpoint's sampling
// budget, in subscriptions met first, leave a third principal every sample
// of its items in every period, from the ticks and from their own
// publishing ticks alike; what the third leaves goes to them.
TEST(OpcUaSubscriptionTest, ACrowdsSamplingNeverStarvesAnotherPrincipal) {
  base::TestTickClock clock;
  auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
  const Principal u1 = Principal::ForUser("u1", false);
  const Principal u2 = Principal::ForUser("u2", false);
  const Principal root = Principal::ForUser("root", true);
  std::vector<std::shared_ptr<CountingItem>> crowd_items, root_items;
  std::vector<std::shared_ptr<Subscription>> crowd;
  for (uint32_t id = 1; id <= 6; ++id) {
    crowd.push_back(CountingSubscription(id, sampler, id % 2 ? u1 : u2,
                                         kMaxSamplesPerTick / 2, 100,
                                         crowd_items, 100.0));
  }
  auto mine =
      CountingSubscription(7, sampler, root, 1'000, 100, root_items, 100.0);
  constexpr int kPeriods = 20;
  for (int period = 0; period < kPeriods; ++period) {
    clock.Advance(base::TimeDelta::FromMilliseconds(100));
    // The crowd's publishing ticks come first, then the sampling tick.
    for (auto& subscription : crowd) subscription->OnTimer();
    sampler->Tick();
    mine->OnTimer();
    EXPECT_EQ(sampler->TakenBy(root.key), 1'000u) << "period " << period;
    EXPECT_LE(sampler->TakenBy(u1.key) + sampler->TakenBy(u2.key) + 1'000,
              kMaxSamplesPerTick);
  }
  for (const auto& item : root_items) EXPECT_EQ(item->samples, kPeriods);
  // The crowd has the rest, shared alike.
  size_t u1_samples = 0, u2_samples = 0;
  for (size_t i = 0; i < crowd_items.size(); ++i)
    (i / (kMaxSamplesPerTick / 2) % 2 ? u2_samples : u1_samples) +=
        crowd_items[i]->samples;
  EXPECT_GT(u1_samples + u2_samples,
            (kPeriods - 2) * (kMaxSamplesPerTick - 1'000));
  EXPECT_NEAR(static_cast<double>(u1_samples) / u2_samples, 1.0, 0.2);
}

// Samples that cost far more than a period has time for (a crowd of two
// users whose items want 20,000 samples a period, each sample 20 us on the
// clock): each tick stops after a slice's time, sampling takes at most its
// time of each period, and the slices go to every principal by turns, so
// that a third principal's items are each sampled in every period and the
// crowd shares the rest alike, whichever set comes first.
TEST(OpcUaSubscriptionTest, DearSamplesStillComeToEveryPrincipalInTurn) {
  base::TestTickClock clock;
  constexpr int64_t kCostUs = 20;
  constexpr base::TimeDelta kCost = base::TimeDelta::FromMicroseconds(kCostUs);
  const auto period_start = [](int period) {
    return base::TimeTicks() +
           base::TimeDelta::FromMilliseconds(kSamplingTickMs * (100 + period));
  };
  auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
  const Principal u1 = Principal::ForUser("u1", false);
  const Principal u2 = Principal::ForUser("u2", false);
  const Principal root = Principal::ForUser("root", true);
  std::vector<std::shared_ptr<CountingItem>> u1_items, u2_items, root_items;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  for (uint32_t id = 1; id <= 4; ++id) {
    subscriptions.push_back(CountingSubscription(
        id, sampler, id % 2 ? u1 : u2, 5'000, 100, id % 2 ? u1_items : u2_items,
        1000.0, &clock, kCost));
  }
  // Root's items are due again half a period after a sample, wherever in
  // the period their turn came.
  subscriptions.push_back(CountingSubscription(
      5, sampler, root, 100, 50, root_items, 1000.0, &clock, kCost));
  // A slice may run past its end by the samples between two looks at the
  // clock.
  const base::TimeDelta overrun =
      base::TimeDelta::FromMicroseconds(kCostUs * 16);
  constexpr int kPeriods = 20;
  for (int period = 0; period < kPeriods; ++period) {
    clock.SetNowTicks(period_start(period));
    // The slices of a timed sampler, one after another until the period's
    // time is up.
    base::TimeDelta sampling;
    for (int slice = 0; slice < 1'000; ++slice) {
      const base::TimeTicks start = clock.NowTicks();
      const size_t taken = sampler->Tick();
      const base::TimeDelta spent = clock.NowTicks() - start;
      EXPECT_LE(spent, kSliceTime + overrun) << "period " << period;
      sampling += spent;
      if (taken == 0) break;
    }
    EXPECT_LE(sampling, kSamplingTimePerTick + overrun) << "period " << period;
    EXPECT_LT(clock.NowTicks(), period_start(period + 1));
    for (const auto& item : root_items)
      ASSERT_GE(item->samples, period + 1) << "period " << period;
  }
  size_t u1_samples = 0, u2_samples = 0;
  for (const auto& item : u1_items) u1_samples += item->samples;
  for (const auto& item : u2_items) u2_samples += item->samples;
  // The period's time, but for root's 100, each period.
  EXPECT_GT(u1_samples + u2_samples, kPeriods * 2'500);
  EXPECT_NEAR(static_cast<double>(u1_samples) / u2_samples, 1.0, 0.2);
}

// A sampled source whose changes are numbered from 0: `newest` tells the
// number of the newest change come by a time (-1: none yet), and each
// sample hands it once.
class ChangingItem final : public MonitoredItem {
 public:
  explicit ChangingItem(std::function<int64_t(int64_t now_ms)> newest)
      : newest_(std::move(newest)) {}
  void SubscribeDataChange(DataChangeHandler handler) override {
    handler_ = std::move(handler);
  }
  void SubscribeEvents(EventHandler) override {}
  bool sampled() const override { return true; }
  bool Sample(int64_t now_ms, uint64_t&) override {
    const int64_t newest = newest_(now_ms);
    if (newest < next_) return false;
    next_ = newest + 1;
    DataValue value;
    value->Value.Datatype = OpcUaType_Double;
    value->Value.Value.Double = static_cast<double>(newest);
    if (handler_) handler_(std::move(value));
    return true;
  }

 private:
  const std::function<int64_t(int64_t)> newest_;
  int64_t next_ = 0;
  DataChangeHandler handler_;
};

// Sampling and publishing at one period with a queue of one: a sampling
// tick runs just after each publishing tick, and publishing ticks come
// late by turns; a sample taken once the publishing tick is due is for the
// next publish and never takes the place of the one still waiting for this
// one, so that each publish carries each sample.
TEST(OpcUaSubscriptionTest, SamplingJustAfterAPublishReplacesNoSample) {
  base::TestTickClock clock;
  // Milliseconds on the sampler's clock.
  auto to = [&](int64_t ms) {
    clock.SetNowTicks(base::TimeTicks() + base::TimeDelta::FromMilliseconds(ms));
  };
  constexpr int64_t kStart = 10'000;
  to(kStart);
  auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
  SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = 100.0;
  params.lifetime_count = 1'000;
  params.max_keep_alive_count = 100;
  params.sampler = sampler;
  // A change every 100 ms, change k at 100 k + 2 ms.
  params.create_monitored_item = [](const ReadValueId&,
                                    const MonitoringParameters&) {
    return CreateMonitoredItemResult{
        OpcUa_Good, std::make_shared<ChangingItem>([](int64_t now_ms) {
          return now_ms < 2 ? int64_t{-1} : (now_ms - 2) / 100;
        })};
  };
  auto subscription = std::make_shared<Subscription>(std::move(params));
  ASSERT_EQ(AddItems(*subscription, 1, 1), std::vector<uint32_t>{1});
  std::vector<double> published;
  auto publish = [&] {
    subscription->OnTimer();
    Owned<OpcUa_PublishResponse> response;
    if (!subscription->Publish(response.get())) return;
    for (const Delivered& value : Values(response->NotificationMessage)) {
      EXPECT_FALSE(value.flagged);
      published.push_back(value.value);
    }
  };
  int64_t late = 0;
  publish();
  constexpr int kPeriods = 30;
  for (int period = 1; period <= kPeriods; ++period) {
    const int64_t grid = kStart + period * 100;
    to(grid - 100 + late + 5);
    sampler->Tick();
    late = (period % 3) * 30;
    if (late > 10) {
      to(grid + late - 5);
      sampler->Tick();
    }
    to(grid + late);
    publish();
  }
  ASSERT_GE(published.size(), 2u);
  // Every change from the first published on, none missing.
  for (size_t i = 1; i < published.size(); ++i)
    EXPECT_EQ(published[i], published[i - 1] + 1) << "at " << i;
  EXPECT_GE(published.size(), static_cast<size_t>(kPeriods));

  // A publishing tick more than two periods late: the sample of each
  // period it missed waits for it.
  const double last = published.back();
  published.clear();
  const int64_t grid = kStart + (kPeriods + 1) * 100;
  for (int64_t t = grid - 95; t < grid + 300; t += 100) {
    to(t);
    sampler->Tick();
  }
  to(grid + 210);
  publish();
  EXPECT_EQ(published, (std::vector<double>{last + 1.0, last + 2.0,
                                            last + 3.0, last + 4.0}));
}

// Sampling and publishing at one period with a queue of one; the source
// changes every 100 ms, every other change late by half a period. A late
// change is sampled just after a publishing tick, the next on time just
// before the following one: both samples fall into one publishing interval
// and both are published, unflagged. An item sampled faster than its
// subscription publishes still holds only its newest.
TEST(OpcUaSubscriptionTest, SamplesOfOnePublishingIntervalAreEachKept) {
  base::TestTickClock clock;
  auto to = [&](int64_t ms) {
    clock.SetNowTicks(base::TimeTicks() + base::TimeDelta::FromMilliseconds(ms));
  };
  constexpr int64_t kStart = 10'000;
  constexpr int kChanges = 20;
  std::vector<int64_t> arrivals;
  for (int k = 0; k < kChanges; ++k)
    arrivals.push_back(kStart + 100 * k + (k % 2 ? 2 : 52));
  for (const double publishing : {100.0, 1'000.0}) {
    SCOPED_TRACE(publishing);
    to(kStart - 50);
    auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
    SubscriptionParams params;
    params.id = 1;
    params.publishing_interval = publishing;
    params.lifetime_count = 1'000;
    params.max_keep_alive_count = 100;
    params.sampler = sampler;
    params.create_monitored_item = [&](const ReadValueId&,
                                       const MonitoringParameters&) {
      // The changes come at `arrivals`.
      return CreateMonitoredItemResult{
          OpcUa_Good, std::make_shared<ChangingItem>([&](int64_t now_ms) {
            return static_cast<int64_t>(
                       std::upper_bound(arrivals.begin(), arrivals.end(),
                                        now_ms) -
                       arrivals.begin()) -
                   1;
          })};
    };
    auto subscription = std::make_shared<Subscription>(std::move(params));
    ASSERT_EQ(AddItems(*subscription, 1, 1), std::vector<uint32_t>{1});
    std::vector<double> published;
    int publishes = 0;
    auto publish = [&] {
      subscription->OnTimer();
      ++publishes;
      Owned<OpcUa_PublishResponse> response;
      if (!subscription->Publish(response.get())) return;
      for (const Delivered& value : Values(response->NotificationMessage)) {
        EXPECT_FALSE(value.flagged);
        published.push_back(value.value);
      }
    };
    publish();
    // Publishing ticks at 50 past each 100 ms, sampling 5 ms either side.
    for (int64_t tick = kStart + 50; tick <= kStart + 100 * kChanges + 50;
         tick += 100) {
      to(tick - 5);
      sampler->Tick();
      to(tick);
      if ((tick - kStart + 50) % static_cast<int64_t>(publishing) == 0)
        publish();
      to(tick + 5);
      sampler->Tick();
    }
    if (publishing == 100.0) {
      std::vector<double> all;
      for (int k = 0; k < kChanges; ++k) all.push_back(k);
      EXPECT_EQ(published, all);
    } else {
      // Not every sample waits: at most the newest before each tick and
      // the one sampled just after it.
      EXPECT_LE(published.size(), static_cast<size_t>(2 * publishes));
    }
  }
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

// Items that all fall due at the publishing tick, more than one sampling
// slice of them: the tick's publish waits for the slices that sample the
// rest (a Publish request meanwhile waits too), and carries a value of every
// item. Past the endpoint's samples of one period, the publish goes with
// what it has, and the next one carries the others: none is lost.
TEST_F(OpcUaSubscriptionTimerTest, APublishWaitsForTheSlicesOfItsTick) {
  const struct {
    size_t items;
    // Whether the first publish carries every item.
    bool all_at_once;
  } kCases[] = {
      {3 * kSamplesPerSlice + 1, true},
      {kMaxSamplesPerTick + 2 * kSamplesPerSlice, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.items);
    opcua_testing::AtomicTestTickClock clock;
    auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
    std::vector<std::shared_ptr<CountingItem>> items;
    std::atomic<int> notified{0};
    SubscriptionParams params;
    params.id = 1;
    params.publishing_interval = 100.0;
    params.lifetime_count = 1'000;
    params.max_keep_alive_count = 100;
    params.sampler = sampler;
    params.notify = [&notified] { ++notified; };
    params.create_monitored_item = [&items](const ReadValueId&,
                                            const MonitoringParameters&) {
      items.push_back(std::make_shared<CountingItem>(100));
      return CreateMonitoredItemResult{OpcUa_Good, items.back()};
    };
    auto subscription = std::make_shared<Subscription>(std::move(params));
    AddItems(*subscription, c.items, 1);
    ASSERT_EQ(subscription->monitored_item_count(), c.items);

    std::map<uint32_t, int> carried;
    // One publishing tick, then slices one gap apart until it publishes.
    auto tick = [&] {
      const int before = notified;
      subscription->OnTimer();
      Owned<OpcUa_PublishResponse> waiting;
      if (notified == before)
        EXPECT_FALSE(subscription->Publish(waiting.get()));
      for (uint32_t slice = 0; notified == before && slice <= kMaxPutOffSlices;
           ++slice)
        clock.Advance(base::TimeDelta::FromMilliseconds(kSliceGapMs));
      EXPECT_EQ(notified, before + 1);
      // The messages of this publish (one carries at most
      // kMaxNotificationsPerMessage).
      size_t count = 0;
      for (bool more = true; more;) {
        Owned<OpcUa_PublishResponse> response;
        if (!subscription->Publish(response.get())) {
          ADD_FAILURE() << "nothing to publish";
          break;
        }
        for (const Delivered& value : Values(response->NotificationMessage))
          ++carried[value.handle], ++count;
        more = response->MoreNotifications;
      }
      return count;
    };
    const size_t first = tick();
    if (c.all_at_once) {
      EXPECT_EQ(first, c.items);
    } else {
      EXPECT_GE(first, kMaxSamplesPerTick);
      EXPECT_LT(first, c.items);
      clock.Advance(base::TimeDelta::FromMilliseconds(100));
      tick();
    }
    // Each item at least once; once when all went at once.
    EXPECT_EQ(carried.size(), c.items);
    if (c.all_at_once) {
      for (const auto& [handle, count] : carried)
        ASSERT_EQ(count, 1) << "item " << handle;
    }
  }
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

// Shared timers of many periods: the periods are revised onto a few, and
// each period's slot goes with its last timer.
TEST_F(OpcUaSubscriptionTimerTest, SharedTimerPeriodsGoWithTheirLastTimer) {
  const size_t before = opcua::Timer::SharedPeriodCountForTesting();
  Probe probe;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  for (int i = 0; i < 1000; ++i) {
    subscriptions.push_back(Make(probe, 10.0 + i * 1000.5));
    subscriptions.back()->Start();
    // Created and deleted at once, as a client may.
    Make(probe, 20.0 + i * 7.25)->Start();
  }
  EXPECT_LE(opcua::Timer::SharedPeriodCountForTesting(),
            before + std::size(kPublishingIntervalsMs));
  subscriptions.clear();
  ASSERT_TRUE(opcua_testing::WaitFor(
      [&] { return opcua::Timer::SharedPeriodCountForTesting() == before; }));
}

}  // namespace opcua::server::subscription_unittest
