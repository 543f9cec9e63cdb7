#include "server/opcua/opcua_monitored_item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/testing/peer_test.h"
#include "core/address_space/variable_handle.h"
#include "core/event.h"
#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/opcua_server.h"
#include "server/opcua/opcua_subscription.h"
#include "server/opcua/stack/testing/atomic_test_clock.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/stack/testing/tee_capture.h"
#include "server/opcua/testing/free_port.h"
#include "server/opcua/testing/wait_for.h"

namespace opcua::server::monitored_item_unittest {

// ---- Subscription-level fakes ----

// What the OPC UA items of one test did.
struct ItemProbe {
  std::atomic<int> alive{0};
  // Set once the CreateMonitoredItems answer went out.
  bool answered = false;
  // (client-visible node number, started as events, after the answer)
  struct Start {
    uint32_t node;
    bool events;
    bool after_answer;
  };
  std::vector<Start> starts;
  std::map<uint32_t, MonitoredItem::DataChangeHandler> data;
  std::map<uint32_t, MonitoredItem::EventHandler> events;
};

class ProbeItem final : public MonitoredItem {
 public:
  ProbeItem(ItemProbe& probe, uint32_t node) : probe_(probe), node_(node) {
    ++probe_.alive;
  }
  ~ProbeItem() override { --probe_.alive; }
  void SubscribeDataChange(DataChangeHandler handler) override {
    probe_.starts.push_back({node_, false, probe_.answered});
    probe_.data[node_] = std::move(handler);
  }
  void SubscribeEvents(EventHandler handler) override {
    probe_.starts.push_back({node_, true, probe_.answered});
    probe_.events[node_] = std::move(handler);
  }

 private:
  ItemProbe& probe_;
  const uint32_t node_;
};

// One item to create: numeric node in namespace 2, attribute, client handle.
struct ItemSpec {
  uint32_t node;
  uint32_t attribute = 13;
  uint32_t client_handle = 0;
};

Owned<OpcUa_CreateMonitoredItemsRequest> CreateRequest(
    const std::vector<ItemSpec>& specs) {
  Owned<OpcUa_CreateMonitoredItemsRequest> request;
  Vector<OpcUa_MonitoredItemCreateRequest> items(
      static_cast<OpcUa_Int32>(specs.size()));
  for (OpcUa_Int32 i = 0; i < items.size(); ++i) {
    const ItemSpec& spec = specs[static_cast<size_t>(i)];
    auto& id = items[i].ItemToMonitor;
    id.NodeId.IdentifierType = OpcUa_IdentifierType_Numeric;
    id.NodeId.NamespaceIndex = 2;
    id.NodeId.Identifier.Numeric = spec.node;
    id.AttributeId = spec.attribute;
    items[i].RequestedParameters.ClientHandle = spec.client_handle;
    items[i].RequestedParameters.SamplingInterval = 250.0;
    items[i].RequestedParameters.QueueSize = 5;
  }
  items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
  return request;
}

Owned<OpcUa_DeleteMonitoredItemsRequest> DeleteRequest(
    const std::vector<uint32_t>& ids) {
  Owned<OpcUa_DeleteMonitoredItemsRequest> request;
  Vector<OpcUa_UInt32> list(static_cast<OpcUa_Int32>(ids.size()));
  for (OpcUa_Int32 i = 0; i < list.size(); ++i)
    list[i] = ids[static_cast<size_t>(i)];
  list.release(&request->NoOfMonitoredItemIds, &request->MonitoredItemIds);
  return request;
}

// A timer-less subscription whose handler makes ProbeItems: node 2 cannot
// be monitored, node 3 throws, node 4 runs `on_node_4` first.
struct SubscriptionFixture {
  explicit SubscriptionFixture(
      std::shared_ptr<MonitoredItemBudget> budget = nullptr,
      std::function<void()> on_node_4 = {}) {
    SubscriptionParams params;
    params.id = 1;
    params.publishing_interval = 5.0;
    params.lifetime_count = 100;
    params.item_budget = std::move(budget);
    params.create_monitored_item =
        [this, on_node_4](const ReadValueId& id, const MonitoringParameters&) {
          const uint32_t node = id->NodeId.Identifier.Numeric;
          ++handler_calls;
          if (node == 4 && on_node_4) on_node_4();
          if (node == 2) return CreateMonitoredItemResult{OpcUa_Bad, nullptr};
          if (node == 3) throw std::bad_alloc();
          return CreateMonitoredItemResult{
              OpcUa_Good, std::make_shared<ProbeItem>(probe, node)};
        };
    subscription = std::make_shared<Subscription>(std::move(params));
  }

  Owned<OpcUa_CreateMonitoredItemsResponse> Create(
      const std::vector<ItemSpec>& specs) {
    auto request = CreateRequest(specs);
    Owned<OpcUa_CreateMonitoredItemsResponse> answer;
    probe.answered = false;
    subscription->CreateMonitoredItems(
        request.get(),
        [&](Owned<OpcUa_CreateMonitoredItemsResponse>&& response) {
          probe.answered = true;
          answer = std::move(response);
        });
    return answer;
  }
  Owned<OpcUa_DeleteMonitoredItemsResponse> Delete(
      const std::vector<uint32_t>& ids) {
    auto request = DeleteRequest(ids);
    Owned<OpcUa_DeleteMonitoredItemsResponse> answer;
    subscription->DeleteMonitoredItems(
        request.get(),
        [&](Owned<OpcUa_DeleteMonitoredItemsResponse>&& response) {
          answer = std::move(response);
        });
    return answer;
  }

  ItemProbe probe;
  int handler_calls = 0;
  std::shared_ptr<Subscription> subscription;
};

std::vector<uint32_t> Statuses(const OpcUa_CreateMonitoredItemsResponse& r) {
  std::vector<uint32_t> statuses;
  for (OpcUa_Int32 i = 0; i < r.NoOfResults; ++i)
    statuses.push_back(r.Results[i].StatusCode);
  return statuses;
}

std::vector<uint32_t> Ids(const OpcUa_CreateMonitoredItemsResponse& r) {
  std::vector<uint32_t> ids;
  for (OpcUa_Int32 i = 0; i < r.NoOfResults; ++i)
    ids.push_back(r.Results[i].MonitoredItemId);
  return ids;
}

std::vector<uint32_t> Statuses(const OpcUa_DeleteMonitoredItemsResponse& r) {
  return std::vector<uint32_t>(r.Results, r.Results + r.NoOfResults);
}

DataValue DoubleValue(double value) {
  DataValue result;
  result->Value.Datatype = OpcUaType_Double;
  result->Value.Value.Double = value;
  return result;
}

TEST(OpcUaMonitoredItemsTest, BatchAnswersPerItemStartsAfterTheAnswer) {
  SubscriptionFixture f;
  auto created = f.Create({{1, 13, 10}, {2, 13, 11}, {3, 13, 12}, {4, 12, 13}});
  EXPECT_EQ(created->ResponseHeader.ServiceResult, OpcUa_Good);
  EXPECT_EQ(Statuses(created.get()),
            (std::vector<uint32_t>{OpcUa_Good, OpcUa_Bad, OpcUa_BadOutOfMemory,
                                   OpcUa_Good}));
  EXPECT_EQ(Ids(created.get()), (std::vector<uint32_t>{1, 0, 0, 2}));
  // A pushed item keeps a sampling interval above the floor and its queue
  // size.
  EXPECT_EQ(created->Results[0].RevisedSamplingInterval, 250.0);
  EXPECT_EQ(created->Results[0].RevisedQueueSize, 5u);
  EXPECT_EQ(created->Results[1].RevisedQueueSize, 0u);

  // Both started once the answer was out, in request order; attribute 12
  // makes an event item.
  ASSERT_EQ(f.probe.starts.size(), 2u);
  EXPECT_EQ(f.probe.starts[0].node, 1u);
  EXPECT_FALSE(f.probe.starts[0].events);
  EXPECT_TRUE(f.probe.starts[0].after_answer);
  EXPECT_EQ(f.probe.starts[1].node, 4u);
  EXPECT_TRUE(f.probe.starts[1].events);
  EXPECT_TRUE(f.probe.starts[1].after_answer);
  EXPECT_EQ(f.subscription->monitored_item_count(), 2u);
  EXPECT_EQ(f.subscription->item_budget().used(), 2u);

  // Each value and each event is its own queue entry; the message packs
  // the values into one DataChangeNotification, in order, and the events
  // into one EventNotificationList.
  for (double v : {1.5, 2.5, 3.5}) f.probe.data[1](DoubleValue(v));
  f.probe.events[4](Vector<OpcUa_Variant>());
  EXPECT_EQ(f.subscription->queue_size(), 4u);
  PublishResponse published;
  ASSERT_TRUE(f.subscription->Publish(published.get()));
  const auto& message = published->NotificationMessage;
  ASSERT_EQ(message.NoOfNotificationData, 2);
  const auto& entry = message.NotificationData[0];
  EXPECT_EQ(entry.TypeId.NodeId.Identifier.Numeric, 811u);
  ASSERT_EQ(entry.Body.EncodeableObject.Type,
            &OpcUa_DataChangeNotification_EncodeableType);
  const auto* change = static_cast<const OpcUa_DataChangeNotification*>(
      entry.Body.EncodeableObject.Object);
  ASSERT_EQ(change->NoOfMonitoredItems, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(change->MonitoredItems[i].ClientHandle, 10u);
    EXPECT_EQ(change->MonitoredItems[i].Value.Value.Value.Double, 1.5 + i);
  }
  const auto& last = message.NotificationData[1];
  EXPECT_EQ(last.TypeId.NodeId.Identifier.Numeric, 916u);
  ASSERT_EQ(last.Body.EncodeableObject.Type,
            &OpcUa_EventNotificationList_EncodeableType);
  const auto* list = static_cast<const OpcUa_EventNotificationList*>(
      last.Body.EncodeableObject.Object);
  ASSERT_EQ(list->NoOfEvents, 1);
  EXPECT_EQ(list->Events[0].ClientHandle, 13u);
  EXPECT_EQ(list->Events[0].NoOfEventFields, 0);

  // Deletes answer per id; deleted items are released, their places freed.
  auto deleted = f.Delete({2, 9, 1, 2});
  EXPECT_EQ(Statuses(deleted.get()),
            (std::vector<uint32_t>{OpcUa_Good, OpcUa_BadInvalidArgument,
                                   OpcUa_Good, OpcUa_BadInvalidArgument}));
  EXPECT_EQ(f.probe.alive, 0);
  EXPECT_EQ(f.subscription->item_budget().used(), 0u);
  // Ids are never given twice.
  EXPECT_EQ(Ids(f.Create({{1}}).get()), std::vector<uint32_t>{3});
}

TEST(OpcUaMonitoredItemsTest, SessionCapAcrossSubscriptionsAndSpentIds) {
  auto budget = std::make_shared<MonitoredItemBudget>(3);
  SubscriptionFixture first(budget), second(budget);
  EXPECT_EQ(Statuses(first.Create({{1}, {1}}).get()),
            (std::vector<uint32_t>{OpcUa_Good, OpcUa_Good}));
  // Past the cap the handler is not even asked.
  EXPECT_EQ(Statuses(second.Create({{1}, {1}, {2}}).get()),
            (std::vector<uint32_t>{OpcUa_Good, kBadTooManyMonitoredItems,
                                   kBadTooManyMonitoredItems}));
  EXPECT_EQ(second.handler_calls, 1);
  // A refused item gives its place back at once.
  EXPECT_EQ(budget->used(), 3u);
  first.Delete({1});
  EXPECT_EQ(Statuses(second.Create({{2}, {1}}).get()),
            (std::vector<uint32_t>{OpcUa_Bad, OpcUa_Good}));

  // The last id is 0xFFFFFFFE; after it the subscription refuses, and the
  // item made for nothing is released with its place.
  budget->set_limit_for_testing(kMaxMonitoredItemsPerSession);
  second.subscription->SetNextMonitoredItemIdForTesting(0xFFFFFFFE);
  auto spent = second.Create({{1}, {1}});
  EXPECT_EQ(Statuses(spent.get()),
            (std::vector<uint32_t>{OpcUa_Good, kBadTooManyMonitoredItems}));
  EXPECT_EQ(Ids(spent.get()), (std::vector<uint32_t>{0xFFFFFFFE, 0}));
  EXPECT_EQ(second.probe.alive, 3);
  EXPECT_EQ(budget->used(), 4u);
  // A subscription that goes returns its places.
  second.subscription.reset();
  EXPECT_EQ(second.probe.alive, 0);
  EXPECT_EQ(budget->used(), 1u);
}

// The caps nest: a subscription's items count in its session's, and a
// session's in the endpoint's; whichever is full refuses the item alone.
TEST(OpcUaMonitoredItemsTest, CapsPerSubscriptionSessionAndEndpoint) {
  auto endpoint = std::make_shared<MonitoredItemBudget>(5);
  auto session_a = std::make_shared<MonitoredItemBudget>(3, endpoint);
  auto session_b = std::make_shared<MonitoredItemBudget>(3, endpoint);
  SubscriptionFixture a1(session_a), a2(session_a), b1(session_b);
  a1.subscription->item_budget().set_limit_for_testing(2);
  const uint32_t kFull = kBadTooManyMonitoredItems;
  // Subscription, then session, then endpoint full.
  EXPECT_EQ(Statuses(a1.Create({{1}, {1}, {1}}).get()),
            (std::vector<uint32_t>{OpcUa_Good, OpcUa_Good, kFull}));
  EXPECT_EQ(Statuses(a2.Create({{1}, {1}}).get()),
            (std::vector<uint32_t>{OpcUa_Good, kFull}));
  EXPECT_EQ(Statuses(b1.Create({{1}, {1}, {1}}).get()),
            (std::vector<uint32_t>{OpcUa_Good, OpcUa_Good, kFull}));
  EXPECT_EQ(endpoint->used(), 5u);
  EXPECT_EQ(session_a->used(), 3u);
  // A refusal by the endpoint takes nothing from the session's count.
  EXPECT_EQ(session_b->used(), 2u);
  // A deleted item frees its place at every level.
  a1.Delete({1});
  EXPECT_EQ(Statuses(b1.Create({{1}}).get()),
            std::vector<uint32_t>{OpcUa_Good});
  // A subscription that goes returns all its places.
  b1.subscription.reset();
  EXPECT_EQ(session_b->used(), 0u);
  EXPECT_EQ(endpoint->used(), 2u);
}

// A sampled item with a fresh value whenever its interval has passed since
// its last sample; node n >= 1000 gives a source that changes at most every
// n ms.
class SampledProbeItem final : public MonitoredItem {
 public:
  explicit SampledProbeItem(uint32_t node) : node_(node) {}
  void SubscribeDataChange(DataChangeHandler handler) override {
    handler_ = std::move(handler);
  }
  void SubscribeEvents(EventHandler) override {}
  bool sampled() const override { return true; }
  void SetSampling(uint32_t interval_ms, uint32_t queue_size) override {
    interval_ms_ = interval_ms;
    queue_size_ = queue_size;
  }
  bool Sample(int64_t now_ms, uint64_t&) override {
    if (samples && now_ms < last_ms + interval_ms_) return false;
    ++samples;
    last_ms = now_ms;
    if (handler_) handler_(DataValue());
    return true;
  }
  int64_t sample_due_ms() const override {
    return samples ? last_ms + interval_ms_
                   : std::numeric_limits<int64_t>::min();
  }
  double minimum_sampling_interval() const override {
    return node_ >= 1000 ? node_ : 0;
  }
  int samples = 0;
  int64_t last_ms = 0;
  uint32_t interval_ms_ = 0;
  uint32_t queue_size_ = 0;

 private:
  const uint32_t node_;
  DataChangeHandler handler_;
};

// Subscription 1, publishing every 500 ms, whose items are probes appended
// to `items` as they are made.
std::shared_ptr<Subscription> ProbeSubscription(
    std::vector<std::shared_ptr<SampledProbeItem>>& items) {
  return std::make_shared<Subscription>(SubscriptionParams{
      .id = 1,
      .publishing_interval = 500.0,
      .lifetime_count = 100,
      .create_monitored_item = [&items](const ReadValueId& id,
                                        const MonitoringParameters&) {
        items.push_back(
            std::make_shared<SampledProbeItem>(id->NodeId.Identifier.Numeric));
        return CreateMonitoredItemResult{OpcUa_Good, items.back()};
      }});
}

// Intervals and queue sizes are revised (events are not sampled); each
// tick samples a bounded slice, resuming where the last one stopped, so
// that past the cap every item still gets its turn.
TEST(OpcUaMonitoredItemsTest, SamplingIsRevisedAndSliced) {
  std::vector<std::shared_ptr<SampledProbeItem>> items;
  SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = 500.0;
  params.lifetime_count = 100;
  params.create_monitored_item = [&](const ReadValueId& id,
                                     const MonitoringParameters&) {
    items.push_back(
        std::make_shared<SampledProbeItem>(id->NodeId.Identifier.Numeric));
    return CreateMonitoredItemResult{OpcUa_Good, items.back()};
  };
  const SubscriptionParams subscription_params = params;
  auto subscription = std::make_shared<Subscription>(std::move(params));

  struct Case {
    uint32_t node;
    uint32_t attribute;
    double requested;
    uint32_t queue;
    double revised;
    uint32_t revised_queue;
  } const kCases[] = {
      {1, 13, 0.0, 0, 100.0, 1},         // the floor; queue 0 is 1
      {2, 13, 1.0, 10, 100.0, 10},       //
      {3, 13, -1.0, 1, 500.0, 1},        // the publishing interval
      {4, 13, NAN, 1000, 500.0, 100},    // the largest queue
      {5, 13, 250.0, 2, 250.0, 2},       // kept
      {1000, 13, 0.0, 1, 1000.0, 1},     // the source's minimum
      {1000, 13, 1500.0, 1, 1500.0, 1},  //
      {6, 13, 1e12, 1, 3'600'000.0, 1},  // at most an hour
      {7, 12, 100.0, 5, 0.0, 5},         // events are pushed
  };
  auto request = CreateRequest({});
  {
    Vector<OpcUa_MonitoredItemCreateRequest> specs(std::size(kCases));
    for (OpcUa_Int32 i = 0; i < specs.size(); ++i) {
      specs[i].ItemToMonitor.NodeId.Identifier.Numeric = kCases[i].node;
      specs[i].ItemToMonitor.AttributeId = kCases[i].attribute;
      specs[i].RequestedParameters.SamplingInterval = kCases[i].requested;
      specs[i].RequestedParameters.QueueSize = kCases[i].queue;
    }
    specs.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
  }
  Owned<OpcUa_CreateMonitoredItemsResponse> created;
  subscription->CreateMonitoredItems(
      request.get(), [&](Owned<OpcUa_CreateMonitoredItemsResponse>&& r) {
        created = std::move(r);
      });
  ASSERT_EQ(created->NoOfResults, static_cast<OpcUa_Int32>(std::size(kCases)));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(created->Results[i].RevisedSamplingInterval, kCases[i].revised)
        << i;
    EXPECT_EQ(created->Results[i].RevisedQueueSize, kCases[i].revised_queue)
        << i;
    // The item runs at what was answered.
    if (kCases[i].attribute == 13) {
      EXPECT_EQ(items[i]->interval_ms_, kCases[i].revised) << i;
      EXPECT_EQ(items[i]->queue_size_, kCases[i].revised_queue) << i;
    }
  }
  // The largest queue takes ten places in the budgets, the others one.
  EXPECT_EQ(subscription->item_budget().used(), 8u + 10u);

  // The event item is never visited; the others when their interval has
  // passed.
  const int64_t t0 = 1'000'000;
  EXPECT_EQ(subscription->SampleDue(t0), 8u);
  EXPECT_EQ(subscription->SampleDue(t0 + 99), 0u);
  EXPECT_EQ(subscription->SampleDue(t0 + 100), 2u);
  EXPECT_EQ(subscription->SampleDue(t0 + 1000), 6u);
  EXPECT_EQ(items[8]->samples, 0);
  // An item with a queue of one holds its newest value only.
  EXPECT_EQ(subscription->queue_size(), 12u);

  // 25,000 items at 1 s in another subscription, past a budget of 10,000
  // samples a tick (the endpoint's tick gives what kMaxSamplesPerTick
  // leaves): ticks every 100 ms take at most the budget each, and within
  // each second every item gets its one sample, whichever tick reached it.
  constexpr size_t kBudget = 10'000;
  items.clear();
  auto sliced = std::make_shared<Subscription>(SubscriptionParams{
      .id = 2,
      .publishing_interval = 500.0,
      .lifetime_count = 100,
      .create_monitored_item = subscription_params.create_monitored_item});
  auto many = CreateRequest(std::vector<ItemSpec>(25'000, ItemSpec{1}));
  for (OpcUa_Int32 i = 0; i < many->NoOfItemsToCreate; ++i)
    many->ItemsToCreate[i].RequestedParameters.SamplingInterval = 1000;
  sliced->CreateMonitoredItems(
      many.get(), [&](Owned<OpcUa_CreateMonitoredItemsResponse>&& r) {
        created = std::move(r);
      });
  ASSERT_EQ(sliced->monitored_item_count(), 25'000u);
  const int64_t t1 = t0 + 10'000'000;
  std::vector<size_t> per_tick;
  for (int64_t t = t1; t < t1 + 3000; t += 100)
    per_tick.push_back(sliced->SampleDue(t, kBudget));
  const std::vector<size_t> second = {kBudget, kBudget, 5'000, 0, 0,
                                      0,       0,       0,     0, 0};
  for (int s = 0; s < 3; ++s)
    EXPECT_EQ(std::vector<size_t>(per_tick.begin() + 10 * s,
                                  per_tick.begin() + 10 * s + 10),
              second)
        << s;
  for (size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(items[i]->samples, 3) << i;
    // The ticks could not reach the later slices at once: each runs 100 ms
    // behind the one before, on its own steady schedule.
    ASSERT_EQ(items[i]->last_ms,
              t1 + 2000 + 100 * static_cast<int64_t>(i / kBudget))
        << i;
  }
}

TEST(OpcUaMonitoredItemsTest, ClosedSubscriptionKeepsNothing) {
  // Closed before the call.
  {
    SubscriptionFixture f;
    f.subscription->Close();
    auto created = f.Create({{1}});
    EXPECT_EQ(created->ResponseHeader.ServiceResult, kBadNoSubscription);
    EXPECT_EQ(created->NoOfResults, 0);
    EXPECT_EQ(f.handler_calls, 0);
    EXPECT_EQ(f.Delete({1})->ResponseHeader.ServiceResult, kBadNoSubscription);
  }
  // Deleted while its items are being made: the handler runs without the
  // subscription's lock (closing takes it), and what it made is dropped.
  {
    std::shared_ptr<Subscription> subscription;
    SubscriptionFixture f(nullptr, [&] { subscription->Close(); });
    subscription = f.subscription;
    auto created = f.Create({{1}, {4}, {1}});
    EXPECT_EQ(created->ResponseHeader.ServiceResult, kBadNoSubscription);
    EXPECT_EQ(created->NoOfResults, 0);
    EXPECT_EQ(f.handler_calls, 3);
    EXPECT_TRUE(f.probe.starts.empty());
    EXPECT_EQ(f.probe.alive, 0);
    EXPECT_EQ(subscription->monitored_item_count(), 0u);
    EXPECT_EQ(subscription->item_budget().used(), 0u);
  }
}

// Items whose nodes only the services know wait for their check before
// the answer: an unknown node's item is not kept (no id, its places given
// back) and gets the check's status; the others are kept and start after
// the answer. A subscription closed meanwhile keeps nothing, and a check
// that never answers gives the places back when it is dropped.
TEST(OpcUaMonitoredItemsTest, NodesAreCheckedBeforeTheAnswer) {
  ItemProbe probe;
  std::vector<uint32_t> asked;
  std::function<void(std::vector<OpcUa_StatusCode>)> pending;
  auto make = [&] {
    SubscriptionParams params;
    params.id = 1;
    params.publishing_interval = 5.0;
    params.lifetime_count = 100;
    // Nodes from 5 on are the services': their items ask for a check.
    params.create_monitored_item = [&](const ReadValueId& id,
                                       const MonitoringParameters&) {
      const uint32_t node = id->NodeId.Identifier.Numeric;
      return CreateMonitoredItemResult{
          OpcUa_Good, std::make_shared<ProbeItem>(probe, node), node >= 5};
    };
    params.check_nodes =
        [&](std::vector<ReadValueId> nodes,
            std::function<void(std::vector<OpcUa_StatusCode>)> done) {
          asked.clear();
          for (const ReadValueId& node : nodes)
            asked.push_back(node->NodeId.Identifier.Numeric);
          pending = std::move(done);
        };
    return std::make_shared<Subscription>(std::move(params));
  };
  auto create = [&](Subscription& subscription,
                    const std::vector<ItemSpec>& specs,
                    std::optional<Owned<OpcUa_CreateMonitoredItemsResponse>>&
                        answer) {
    auto request = CreateRequest(specs);
    probe.answered = false;
    subscription.CreateMonitoredItems(
        request.get(),
        [&](Owned<OpcUa_CreateMonitoredItemsResponse>&& response) {
          probe.answered = true;
          answer = std::move(response);
        });
  };

  {
    auto subscription = make();
    std::optional<Owned<OpcUa_CreateMonitoredItemsResponse>> answer;
    create(*subscription, {{5, 13, 50}, {6, 13, 60}, {1, 13, 10}}, answer);
    EXPECT_EQ(asked, (std::vector<uint32_t>{5, 6}));
    ASSERT_TRUE(pending);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(probe.starts.empty());
    EXPECT_EQ(subscription->monitored_item_count(), 0u);
    EXPECT_EQ(subscription->item_budget().used(), 3u);
    std::exchange(pending, {})({OpcUa_Good, OpcUa_BadNodeIdUnknown});
    ASSERT_TRUE(answer);
    EXPECT_EQ(Statuses(answer->get()),
              (std::vector<uint32_t>{OpcUa_Good, OpcUa_BadNodeIdUnknown,
                                     OpcUa_Good}));
    EXPECT_EQ(Ids(answer->get()), (std::vector<uint32_t>{1, 0, 2}));
    EXPECT_EQ((*answer)->Results[1].RevisedQueueSize, 0u);
    EXPECT_EQ(subscription->monitored_item_count(), 2u);
    EXPECT_EQ(subscription->item_budget().used(), 2u);
    EXPECT_EQ(probe.alive, 2);
    ASSERT_EQ(probe.starts.size(), 2u);
    EXPECT_EQ(probe.starts[0].node, 5u);
    EXPECT_EQ(probe.starts[1].node, 1u);
    EXPECT_TRUE(probe.starts[0].after_answer && probe.starts[1].after_answer);
    // Without an item to check, the answer comes at once.
    answer.reset();
    create(*subscription, {{1, 13, 11}}, answer);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(pending);
    EXPECT_EQ(Ids(answer->get()), std::vector<uint32_t>{3});
  }
  probe.starts.clear();
  EXPECT_EQ(probe.alive, 0);
  {
    auto subscription = make();
    std::optional<Owned<OpcUa_CreateMonitoredItemsResponse>> answer;
    create(*subscription, {{5}, {1}}, answer);
    subscription->Close();
    std::exchange(pending, {})({OpcUa_Good});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)->ResponseHeader.ServiceResult, kBadNoSubscription);
    EXPECT_TRUE(probe.starts.empty());
    EXPECT_EQ(probe.alive, 0);
    EXPECT_EQ(subscription->monitored_item_count(), 0u);
    EXPECT_EQ(subscription->item_budget().used(), 0u);
  }
  {
    auto subscription = make();
    std::optional<Owned<OpcUa_CreateMonitoredItemsResponse>> answer;
    create(*subscription, {{5}, {6}}, answer);
    EXPECT_EQ(subscription->item_budget().used(), 2u);
    pending = {};
    EXPECT_FALSE(answer);
    EXPECT_EQ(probe.alive, 0);
    EXPECT_EQ(subscription->item_budget().used(), 0u);
  }
}

// ---- The adapter over a server item ----

class ScadaProbeItem final : public scada::MonitoredItem {
 public:
  void Subscribe() override { ++subscribes; }
  int subscribes = 0;
};

TEST(OpcUaMonitoredItemsTest, AdapterConvertsAndContainsFailures) {
  auto inner = std::make_shared<ScadaProbeItem>();
  std::weak_ptr<ScadaProbeItem> weak_inner = inner;
  opcua_testing::AtomicTestTickClock clock;
  auto adapter = std::make_unique<detail::MonitoredItemAdapter>(inner, &clock);
  std::vector<DataValue> values;
  bool fail = false;
  adapter->SubscribeDataChange([&](DataValue&& value) {
    if (fail) throw std::bad_alloc();
    values.push_back(std::move(value));
  });
  EXPECT_EQ(inner->subscribes, 1);
  EXPECT_TRUE(adapter->sampled());
  adapter->SetSampling(100, 1);
  uint64_t dropped = 0;
  // A sample 100 ms after the last.
  auto sample = [&] {
    clock.Advance(base::TimeDelta::FromMilliseconds(100));
    return adapter->Sample(
        (clock.NowTicks() - base::TimeTicks()).InMilliseconds(), dropped);
  };
  const base::Time source =
      base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(1'600'000'000);
  // Values wait for the sample. Of three changes at once, the first is a
  // sample of its own (an interval passed since the last); the two after
  // it came within one interval, and a queue of one keeps the newer: the
  // one it replaced is no loss, nothing is flagged or counted.
  inner->ForwardData(scada::DataValue(2.5, 0, source, source));
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(sample());
  inner->ForwardData(scada::DataValue(1.5, 0, source, source));
  inner->ForwardData(scada::DataValue(0.5, 0, source, source));
  inner->ForwardData(scada::DataValue(scada::StatusCode::Bad_WrongNodeId));
  EXPECT_TRUE(sample());
  EXPECT_EQ(dropped, 0u);
  // Nothing changed since: nothing more.
  EXPECT_FALSE(sample());
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]->Value.Datatype, OpcUaType_Double);
  EXPECT_EQ(values[0]->Value.Value.Double, 2.5);
  EXPECT_EQ(values[0]->SourceTimestamp, ConvertTime(source));
  EXPECT_EQ(values[0]->StatusCode, OpcUa_Good);
  EXPECT_EQ(values[1]->Value.Value.Double, 1.5);
  EXPECT_EQ(values[1]->StatusCode, OpcUa_Good);
  EXPECT_EQ(values[2]->StatusCode,
            ConvertStatusCode(scada::StatusCode::Bad_WrongNodeId));
  // A handler that throws loses that value only.
  fail = true;
  inner->ForwardData(scada::DataValue(3.5, 0, source, source));
  EXPECT_NO_THROW(sample());
  fail = false;
  inner->ForwardData(scada::DataValue(4.5, 0, source, source));
  sample();
  EXPECT_EQ(values.size(), 4u);
  // Events carry no fields, whatever the event holds.
  int event_count = 0;
  auto events_inner = std::make_shared<ScadaProbeItem>();
  detail::MonitoredItemAdapter events(events_inner);
  events.SubscribeEvents([&](Vector<OpcUa_Variant>&& fields) {
    EXPECT_EQ(fields.size(), 0);
    if (++event_count == 2) throw std::runtime_error("queue");
  });
  scada::Event event;
  event.severity = 700;
  events_inner->ForwardEvent(scada::StatusCode::Good, event);
  EXPECT_NO_THROW(events_inner->ForwardEvent(scada::StatusCode::Good, event));
  EXPECT_EQ(event_count, 2);

  inner.reset();
  adapter.reset();
  EXPECT_TRUE(weak_inner.expired());
}

// An empty value with a good status has no data: a client is told it waits
// for the first, not handed a good null. A bad status stays as it is.
TEST(OpcUaMonitoredItemsTest, ValueWithoutDataIsNotGood) {
  auto inner = std::make_shared<ScadaProbeItem>();
  opcua_testing::AtomicTestTickClock clock;
  detail::MonitoredItemAdapter adapter(inner, &clock);
  std::vector<DataValue> values;
  adapter.SubscribeDataChange(
      [&](DataValue&& value) { values.push_back(std::move(value)); });
  adapter.SetSampling(100, 10);
  const base::Time now =
      base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(1'600'000'000);
  uint64_t dropped = 0;
  // One value a sampling interval.
  for (const scada::DataValue& value :
       {scada::DataValue(scada::Variant(), scada::qualifier::OFFLINE, now, now),
        scada::DataValue(scada::StatusCode::Bad_WrongNodeId),
        scada::DataValue(scada::Variant(), 0, now, now),
        scada::DataValue(2.5, 0, now, now)}) {
    inner->ForwardData(value);
    adapter.Sample((clock.NowTicks() - base::TimeTicks()).InMilliseconds(),
                   dropped);
    clock.Advance(base::TimeDelta::FromMilliseconds(100));
  }
  ASSERT_EQ(values.size(), 4u);
  // Offline since the start: the qualifier says more than the emptiness.
  EXPECT_EQ(values[0]->StatusCode, OpcUa_BadNoCommunication);
  EXPECT_EQ(values[1]->StatusCode,
            ConvertStatusCode(scada::StatusCode::Bad_WrongNodeId));
  EXPECT_EQ(values[2]->StatusCode, kBadWaitingForInitialData);
  EXPECT_EQ(values[3]->StatusCode, OpcUa_Good);
}

// Value items on one node share one server item: the io thread stores each
// change once, and each OPC UA item sends the versions it has not sent.
TEST(OpcUaMonitoredItemsTest, ValueItemsShareOneServerItemPerNode) {
  opcua_testing::AtomicTestTickClock clock;
  detail::ValueSourceCache cache(&clock);
  const int64_t now = (clock.NowTicks() - base::TimeTicks()).InMilliseconds();
  std::vector<std::weak_ptr<ScadaProbeItem>> made;
  auto create = [&] {
    auto item = std::make_shared<ScadaProbeItem>();
    made.push_back(item);
    return item;
  };
  const scada::NodeId node(1, 2), other(2, 2);
  auto a = cache.CreateItem(node, 13, create);
  auto b = cache.CreateItem(node, 13, create);
  auto c = cache.CreateItem(other, 13, create);
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].lock()->subscribes, 1);
  EXPECT_EQ(cache.source_count_for_testing(), 2u);
  EXPECT_FALSE(cache.CreateItem(node, 12, [] { return nullptr; }));

  std::vector<double> got_a, got_b;
  a->SubscribeDataChange(
      [&](DataValue&& v) { got_a.push_back(v->Value.Value.Double); });
  b->SubscribeDataChange(
      [&](DataValue&& v) { got_b.push_back(v->Value.Value.Double); });
  auto forward = [&](double value) {
    made[0].lock()->ForwardData(scada::DataValue(value, 0, {}, {}));
  };
  uint64_t dropped = 0;
  a->Sample(now, dropped);
  EXPECT_TRUE(got_a.empty());
  forward(1.0);
  forward(2.0);
  a->Sample(now, dropped);
  a->Sample(now, dropped);
  forward(3.0);
  a->Sample(now, dropped);
  b->Sample(now, dropped);
  // Without an interval every change is a sample of its own.
  EXPECT_EQ(got_a, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(got_b, (std::vector<double>{1.0, 2.0, 3.0}));
  // A later item on the node starts from the current value.
  auto d = cache.CreateItem(node, 13, create);
  std::vector<double> got_d;
  d->SubscribeDataChange(
      [&](DataValue&& v) { got_d.push_back(v->Value.Value.Double); });
  d->Sample(now, dropped);
  EXPECT_EQ(got_d, std::vector<double>{3.0});
  EXPECT_EQ(made.size(), 2u);

  // The server item goes with the last OPC UA item on it.
  a.reset();
  b.reset();
  EXPECT_FALSE(made[0].expired());
  d.reset();
  EXPECT_TRUE(made[0].expired());
  EXPECT_EQ(cache.source_count_for_testing(), 1u);
  auto e = cache.CreateItem(node, 13, create);
  EXPECT_EQ(made.size(), 3u);
}

// Sources changing at their own period, with jitter, and the endpoint's
// sampling tick every 100 ms (late by up to 30 ms), on a test clock: below
// the caps every change goes out; a source faster than its item's interval
// and queue loses values, and with a queue larger than one the first value
// after each loss says so and the loss is counted; a queue of one holds
// the newest value, with no flag and no count.
// A source's first plain Bad (its node gone) waits for the check, which
// stores what it finds in its place, once per source; values meanwhile and
// after, and a Bad that carries a value, go as they come.
TEST(OpcUaMonitoredItemsTest, SourceChecksItsFirstPlainBad) {
  opcua_testing::AtomicTestTickClock clock;
  std::vector<scada::NodeId> checked;
  std::function<void(const scada::DataValue&)> store;
  detail::ValueSourceCache cache(
      &clock, [&](const scada::NodeId& node_id, const scada::DataValue&,
                  std::function<void(const scada::DataValue&)> done) {
        checked.push_back(node_id);
        store = std::move(done);
      });
  const int64_t now = (clock.NowTicks() - base::TimeTicks()).InMilliseconds();
  std::shared_ptr<ScadaProbeItem> server_item;
  const scada::NodeId node(7, 2);
  auto item = cache.CreateItem(node, 13, [&] {
    server_item = std::make_shared<ScadaProbeItem>();
    return server_item;
  });
  ASSERT_TRUE(item);
  std::vector<OpcUa_StatusCode> got;
  item->SubscribeDataChange([&](DataValue&& v) { got.push_back(v->StatusCode); });
  uint64_t dropped = 0;
  auto sample = [&] {
    item->Sample(now, dropped);
    return std::exchange(got, {});
  };
  const scada::DataValue plain_bad(scada::StatusCode::Bad);
  server_item->ForwardData(plain_bad);
  EXPECT_EQ(checked, std::vector<scada::NodeId>{node});
  EXPECT_TRUE(sample().empty());
  ASSERT_TRUE(store);
  std::exchange(store, {})(scada::DataValue(scada::StatusCode::Bad_WrongNodeId));
  EXPECT_EQ(sample(), std::vector<OpcUa_StatusCode>{OpcUa_BadNodeIdUnknown});
  // Checked once: a later plain Bad goes as it is.
  server_item->ForwardData(scada::DataValue(2.5, 0, {}, {}));
  server_item->ForwardData(plain_bad);
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_FALSE(store);
  EXPECT_EQ(sample(), (std::vector<OpcUa_StatusCode>{OpcUa_Good, OpcUa_Bad}));
}

TEST(OpcUaMonitoredItemsTest, SamplingDeliversEveryChangeAndFlagsDrops) {
  opcua_testing::AtomicTestTickClock clock;
  detail::ValueSourceCache cache(&clock);
  auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
  std::vector<std::shared_ptr<ScadaProbeItem>> sources;
  SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = 1000.0;
  params.lifetime_count = 1000;
  params.sampler = sampler;
  params.create_monitored_item = [&](const ReadValueId& id,
                                     const MonitoringParameters&) {
    auto item = cache.CreateItem(
        scada::NodeId(id->NodeId.Identifier.Numeric, 2), 13, [&] {
          sources.push_back(std::make_shared<ScadaProbeItem>());
          return sources.back();
        });
    return CreateMonitoredItemResult{OpcUa_Good, std::move(item)};
  };
  auto subscription = std::make_shared<Subscription>(std::move(params));

  struct Case {
    double interval;
    uint32_t queue;
    int period_ms;
    int phase_ms;
    int jitter_ms;  // each change comes up to this much late
    bool lossless;
  } const kCases[] = {
      {1000, 1, 1000, 0, 30, true},   // as fast as the interval
      {1000, 1, 1000, 40, 30, true},  //
      {1000, 1, 1000, 95, 30, true},  //
      {100, 1, 100, 0, 20, true},     //
      {100, 1, 100, 60, 20, true},    //
      {100, 1, 100, 10, 60, true},    // changes that come bunched
      {100, 10, 100, 30, 20, true},   //
      {500, 1, 1000, 10, 30, true},   // slower than the interval
      {500, 3, 40, 5, 0, false},      // faster than interval and queue
      {100, 1, 30, 0, 0, false},      //
  };
  auto request = CreateRequest({});
  {
    Vector<OpcUa_MonitoredItemCreateRequest> specs(std::size(kCases));
    for (OpcUa_Int32 i = 0; i < specs.size(); ++i) {
      specs[i].ItemToMonitor.NodeId.Identifier.Numeric = i + 1;
      specs[i].ItemToMonitor.AttributeId = 13;
      specs[i].RequestedParameters.ClientHandle = i;
      specs[i].RequestedParameters.SamplingInterval = kCases[i].interval;
      specs[i].RequestedParameters.QueueSize = kCases[i].queue;
    }
    specs.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
  }
  subscription->CreateMonitoredItems(
      request.get(), [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
  ASSERT_EQ(sources.size(), std::size(kCases));
  EXPECT_EQ(sampler->set_count(), 1u);

  // 20 s, a millisecond at a time: the changes that are due come, then the
  // tick if it is due; the published values are collected as they go.
  std::vector<std::vector<std::pair<double, uint32_t>>> got(std::size(kCases));
  auto collect = [&] {
    PublishResponse response;
    while (subscription->Publish(response.get())) {
      const auto& message = response->NotificationMessage;
      if (message.NoOfNotificationData == 0) break;
      const auto* change = static_cast<const OpcUa_DataChangeNotification*>(
          message.NotificationData[0].Body.EncodeableObject.Object);
      for (OpcUa_Int32 i = 0; i < change->NoOfMonitoredItems; ++i) {
        const auto& item = change->MonitoredItems[i];
        got[item.ClientHandle].emplace_back(item.Value.Value.Value.Double,
                                            item.Value.StatusCode);
      }
      response = PublishResponse();
    }
  };
  std::vector<int> changes(std::size(kCases), 0);
  std::vector<int64_t> next_change(std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i)
    next_change[i] = kCases[i].phase_ms;
  uint32_t noise = 12345;
  auto jitter = [&](int range) {
    noise = noise * 1103515245 + 12345;
    return range ? static_cast<int>((noise >> 16) % (range + 1)) : 0;
  };
  int64_t next_tick = jitter(30);
  for (int64_t t = 0; t < 20'000; ++t) {
    for (size_t i = 0; i < std::size(kCases); ++i) {
      if (t < next_change[i]) continue;
      sources[i]->ForwardData(
          scada::DataValue(static_cast<double>(changes[i]++), 0, {}, {}));
      // The source's own steady timer; each change comes up to the jitter
      // late (the io thread was busy).
      next_change[i] = kCases[i].phase_ms +
                       int64_t{changes[i]} * kCases[i].period_ms +
                       jitter(kCases[i].jitter_ms);
    }
    if (t >= next_tick) {
      sampler->Tick();
      collect();
      next_tick = (t / 100 + 1) * 100 + jitter(30);
    }
    clock.Advance(base::TimeDelta::FromMilliseconds(1));
  }
  sampler->Tick();
  clock.Advance(base::TimeDelta::FromMilliseconds(1000));
  sampler->Tick();
  collect();

  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& values = got[i];
    ASSERT_FALSE(values.empty()) << i;
    // In order, ending with the latest value.
    EXPECT_EQ(values.back().first, changes[i] - 1) << i;
    double expected = 0;
    size_t gaps = 0;
    for (const auto& [value, status] : values) {
      // The changes within one interval of a faster source are not
      // samples: skipping them is no loss.
      EXPECT_EQ(status, 0u) << i << " at " << value;
      gaps += value != expected;
      EXPECT_GE(value, expected) << i;
      expected = value + 1;
    }
    if (kCases[i].lossless) {
      EXPECT_EQ(values.size(), static_cast<size_t>(changes[i])) << i;
    } else {
      EXPECT_GT(gaps, 0u) << i;
      // One sample an interval, whatever the queue: at most one value for
      // each three quarters of an interval (the slack for a source's
      // jitter), and no fewer than one an interval and a tick.
      EXPECT_LE(values.size(), 20'000 / (0.75 * kCases[i].interval) + 2) << i;
      EXPECT_GE(values.size(),
                20'000 / (kCases[i].interval + kSamplingTickMs) - 2)
          << i;
    }
  }
  EXPECT_EQ(sampler->dropped_total(), 0u);

  // The Warning: the first count is written at once, later ones wait for
  // the minute and go with its line.
  EXPECT_EQ(sampler->CountDropped(0), 0u);
  EXPECT_EQ(sampler->CountDropped(2), 2u);
  EXPECT_EQ(sampler->CountDropped(3), 0u);
  clock.Advance(base::TimeDelta::FromSeconds(61));
  EXPECT_EQ(sampler->CountDropped(0), 3u);

  // Without sampled items the subscription leaves the schedule.
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= std::size(kCases); ++id) ids.push_back(id);
  auto remove = DeleteRequest(ids);
  subscription->DeleteMonitoredItems(
      remove.get(), [](Owned<OpcUa_DeleteMonitoredItemsResponse>&&) {});
  EXPECT_EQ(sampler->set_count(), 0u);
}

// 30 items at 100 ms and a budget of 10 samples a tick: the first ten are
// due on every tick, and a round that started from the front each time
// would never reach the twenty behind them. Each tick goes on where the last
// stopped, so every item is sampled every third tick.
TEST(OpcUaMonitoredItemsTest, SamplingGoesOnWhereTheLastTickStopped) {
  std::vector<std::shared_ptr<SampledProbeItem>> items;
  auto subscription = ProbeSubscription(items);
  auto request = CreateRequest(std::vector<ItemSpec>(30, ItemSpec{1}));
  for (OpcUa_Int32 i = 0; i < request->NoOfItemsToCreate; ++i)
    request->ItemsToCreate[i].RequestedParameters.SamplingInterval = 100;
  subscription->CreateMonitoredItems(
      request.get(), [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
  ASSERT_EQ(items.size(), 30u);
  const int64_t t0 = 1'000'000;
  for (int tick = 0; tick < 30; ++tick)
    EXPECT_EQ(subscription->SampleDue(t0 + 100 * tick, /*budget=*/10), 10u);
  for (size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(items[i]->samples, 10) << i;
}

// An item of a value source cache over a ScadaProbeItem, on a test clock.
struct CachedProbeItem {
  CachedProbeItem() {
    item = cache.CreateItem(scada::NodeId(1, 2), 13, [this] {
      source = std::make_shared<ScadaProbeItem>();
      return source;
    });
  }
  opcua_testing::AtomicTestTickClock clock;
  detail::ValueSourceCache cache{&clock};
  std::shared_ptr<ScadaProbeItem> source;
  std::shared_ptr<MonitoredItem> item;
};

// A change goes out at the first sampling tick after it came, whatever the
// phase of the source, the ticks and the interval, as long as the source
// is no faster than the interval and comes no later than the slack.
TEST(OpcUaMonitoredItemsTest, ChangeGoesOutAtTheFirstTickAfterIt) {
  struct Case {
    uint32_t interval;
    int period_ms;
    int phase_ms;
    int tick_phase_ms;
    int jitter_ms;
  } const kCases[] = {
      {100, 100, 0, 0, 0},     {100, 100, 99, 0, 0},
      {100, 100, 30, 70, 20},  {100, 250, 10, 50, 0},
      {250, 250, 0, 0, 40},    {250, 250, 120, 10, 40},
      {1000, 1000, 5, 95, 50}, {1000, 1500, 700, 20, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "interval " << c.interval << " period "
                                    << c.period_ms << " phase " << c.phase_ms);
    CachedProbeItem probe;
    auto& [clock, cache, source, item] = probe;
    item->SetSampling(c.interval, 1);
    std::vector<double> got;
    item->SubscribeDataChange(
        [&](DataValue&& v) { got.push_back(v->Value.Value.Double); });
    const int64_t start =
        (clock.NowTicks() - base::TimeTicks()).InMilliseconds();
    int changes = 0;
    int64_t next_change = c.phase_ms;
    uint32_t noise = 99;
    for (int64_t t = 0; t < 10'000; ++t) {
      if (t >= next_change) {
        source->ForwardData(
            scada::DataValue(static_cast<double>(changes++), 0, {}, {}));
        noise = noise * 1103515245 + 12345;
        next_change = c.phase_ms + int64_t{changes} * c.period_ms +
                      (c.jitter_ms ? (noise >> 16) % (c.jitter_ms + 1) : 0);
      }
      if ((t - c.tick_phase_ms) % kSamplingTickMs == 0) {
        uint64_t dropped = 0;
        item->Sample(start + t, dropped);
        EXPECT_EQ(dropped, 0u);
        // Everything that came before this tick is out.
        ASSERT_EQ(got.size(), static_cast<size_t>(changes)) << "at " << t;
      }
      clock.Advance(base::TimeDelta::FromMilliseconds(1));
    }
  }
}

// A signal updated every 100 ms, sampled at 500 ms with a queue of two,
// whose sampling stalls a while: the source cannot keep every update
// until the sampling comes back, but updates that repeat the value are no
// loss, so nothing is counted or flagged unless a change was dropped.
TEST(OpcUaMonitoredItemsTest, RepeatedUpdatesDroppedAreNoLoss) {
  struct Case {
    const char* name;
    // The value of update n.
    double (*value)(int n);
    bool lost;
  } const kCases[] = {
      {"changes twice in 4 s", [](int n) { return n < 10 ? 1.0 : n < 25 ? 2.0 : 3.0; },
       false},
      {"never changes", [](int) { return 5.0; }, false},
      {"changes at every update", [](int n) { return double(n); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CachedProbeItem probe;
    auto& [clock, cache, source, item] = probe;
    item->SetSampling(500, 2);
    int flagged = 0;
    size_t values = 0;
    item->SubscribeDataChange([&](DataValue&& v) {
      ++values;
      flagged += (v->StatusCode & kOverflowInfoBits) == kOverflowInfoBits;
    });
    const int64_t start =
        (clock.NowTicks() - base::TimeTicks()).InMilliseconds();
    uint64_t dropped = 0;
    for (int n = 0; n < 40; ++n) {
      source->ForwardData(scada::DataValue(c.value(n), 0, {}, {}));
      for (int ms = 0; ms < 100; ms += 50) {
        // The sampling stalls for 1.2 s: samples of intervals the source
        // kept no update of are lost, but only when they were changes.
        const bool stalled = n >= 20 && n < 32;
        if ((n * 100 + ms) % int{kSamplingTickMs} == 0 && !stalled)
          item->Sample(start + n * 100 + ms, dropped);
        clock.Advance(base::TimeDelta::FromMilliseconds(50));
      }
    }
    EXPECT_GT(values, 0u);
    if (c.lost) {
      EXPECT_GT(dropped, 0u);
      EXPECT_GT(flagged, 0);
    } else {
      EXPECT_EQ(dropped, 0u);
      EXPECT_EQ(flagged, 0);
    }
  }
}

// An item samples its source once a sampling interval, whatever its queue
// size: a queue that holds the samples of one publishing interval carries
// each publish that many values, a sampling interval apart, and no
// Overflow (before: each change of a faster source was queued, a publish
// carried the changes of the first half of its interval, then a hole
// flagged Overflow). The changes are stamped with their time of arrival.
TEST(OpcUaMonitoredItemsTest, QueuedItemsGetOneSampleAnInterval) {
  struct Case {
    int source_ms;
    double sampling;
    uint32_t queue;
    double publishing;
  } const kCases[] = {
      {50, 100, 10, 1000},
      {100, 200, 5, 1000},
      {100, 1000, 5, 5000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "source " << c.source_ms << " sampling "
                                    << c.sampling << " queue " << c.queue);
    opcua_testing::AtomicTestTickClock clock;
    detail::ValueSourceCache cache(&clock);
    auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
    std::shared_ptr<ScadaProbeItem> source;
    SubscriptionParams params;
    params.id = 1;
    params.publishing_interval = c.publishing;
    params.lifetime_count = 1000;
    params.max_keep_alive_count = 100;
    params.sampler = sampler;
    params.create_monitored_item = [&](const ReadValueId&,
                                       const MonitoringParameters&) {
      auto item = cache.CreateItem(scada::NodeId(1, 2), 13, [&] {
        source = std::make_shared<ScadaProbeItem>();
        return source;
      });
      return CreateMonitoredItemResult{OpcUa_Good, std::move(item)};
    };
    auto subscription = std::make_shared<Subscription>(std::move(params));
    auto request = CreateRequest({ItemSpec{1}});
    request->ItemsToCreate[0].RequestedParameters.SamplingInterval = c.sampling;
    request->ItemsToCreate[0].RequestedParameters.QueueSize = c.queue;
    subscription->CreateMonitoredItems(
        request.get(), [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
    ASSERT_TRUE(source);
    // Each value is the time it came at, in ms from the start.
    std::vector<std::vector<std::pair<double, bool>>> publishes;
    auto publish = [&] {
      subscription->OnTimer();
      PublishResponse response;
      if (!subscription->Publish(response.get())) return;
      const auto& message = response->NotificationMessage;
      std::vector<std::pair<double, bool>> values;
      for (OpcUa_Int32 n = 0; n < message.NoOfNotificationData; ++n) {
        const auto* change = static_cast<const OpcUa_DataChangeNotification*>(
            message.NotificationData[n].Body.EncodeableObject.Object);
        for (OpcUa_Int32 i = 0; i < change->NoOfMonitoredItems; ++i) {
          const auto& value = change->MonitoredItems[i].Value;
          values.emplace_back(value.Value.Value.Double,
                              (value.StatusCode & kOverflowInfoBits) != 0);
        }
      }
      if (!values.empty()) publishes.push_back(std::move(values));
    };
    publish();
    const int64_t kRun = 12 * static_cast<int64_t>(c.publishing);
    for (int64_t t = 1; t <= kRun; ++t) {
      clock.Advance(base::TimeDelta::FromMilliseconds(1));
      // The source's timer, 7 ms after the sampling tick.
      if ((t - 7) % c.source_ms == 0)
        source->ForwardData(scada::DataValue(double(t), 0, {}, {}));
      if (t % kSamplingTickMs == 0) sampler->Tick();
      if (t % static_cast<int64_t>(c.publishing) == 0) publish();
    }
    ASSERT_GE(publishes.size(), 10u);
    const size_t per_publish = static_cast<size_t>(c.publishing / c.sampling);
    // The first publish holds the item's first value; the next ones a
    // whole publishing interval each.
    for (size_t p = 2; p < publishes.size(); ++p) {
      const auto& values = publishes[p];
      EXPECT_EQ(values.size(), per_publish) << "publish " << p;
      for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_FALSE(values[i].second) << "publish " << p << " value " << i;
        if (i > 0) {
          EXPECT_EQ(values[i].first - values[i - 1].first, c.sampling)
              << "publish " << p << " value " << i;
        }
      }
      EXPECT_EQ(values.front().first - publishes[p - 1].back().first,
                c.sampling)
          << "publish " << p;
    }
    EXPECT_EQ(sampler->dropped_total(), 0u);
  }
}

// A clock whose every reading costs `cost`: the sampler's slices run out of
// time as on a stack thread whose samples are dear.
class CostlyClock final : public base::TickClock {
 public:
  base::TimeTicks NowTicks() const override {
    now_ += cost_;
    return now_;
  }
  void Advance(base::TimeDelta delta) { now_ += delta; }
  int64_t ms() const { return (now_ - base::TimeTicks()).InMilliseconds(); }
  void set_cost(base::TimeDelta cost) { cost_ = cost; }

 private:
  mutable base::TimeTicks now_ =
      base::TimeTicks() + base::TimeDelta::FromSeconds(1);
  base::TimeDelta cost_;
};

// Many items of a queue of one on 100 ms signals, sampling = publishing =
// 100 ms, and samples so dear that a round of the items takes longer than
// the sampling time of a period: the slices of the items reached last run
// late, past the publishing tick, or in the next period. Each item still
// gets every change, unflagged (before: whole slices missed a period).
class OpcUaLateSlicesTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(OpcUaLateSlicesTest, LateSlicesMissNoPeriod) {
  CostlyClock clock;
  detail::ValueSourceCache cache(&clock);
  auto sampler = std::make_shared<Sampler>(&clock, /*timed=*/false);
  std::vector<std::shared_ptr<ScadaProbeItem>> sources;
  SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = 100.0;
  params.lifetime_count = 100'000;
  params.max_keep_alive_count = 100;
  params.sampler = sampler;
  params.create_monitored_item = [&](const ReadValueId& id,
                                     const MonitoringParameters&) {
    auto item = cache.CreateItem(
        scada::NodeId(id->NodeId.Identifier.Numeric, 2), 13, [&] {
          sources.push_back(std::make_shared<ScadaProbeItem>());
          return sources.back();
        });
    return CreateMonitoredItemResult{OpcUa_Good, std::move(item)};
  };
  auto subscription = std::make_shared<Subscription>(std::move(params));
  constexpr uint32_t kItems = 10'000;
  std::vector<ItemSpec> specs;
  for (uint32_t i = 0; i < kItems; ++i) specs.push_back({i + 1, 13, i});
  auto request = CreateRequest(specs);
  for (OpcUa_Int32 i = 0; i < request->NoOfItemsToCreate; ++i) {
    request->ItemsToCreate[i].RequestedParameters.SamplingInterval = 100;
    request->ItemsToCreate[i].RequestedParameters.QueueSize = 1;
  }
  subscription->CreateMonitoredItems(
      request.get(), [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
  ASSERT_EQ(sources.size(), kItems);

  std::vector<std::vector<double>> got(kItems);
  size_t flagged = 0;
  auto publish = [&] {
    PublishResponse response;
    while (subscription->Publish(response.get())) {
      const auto& message = response->NotificationMessage;
      if (message.NoOfNotificationData == 0) break;
      for (OpcUa_Int32 n = 0; n < message.NoOfNotificationData; ++n) {
        const auto* change = static_cast<const OpcUa_DataChangeNotification*>(
            message.NotificationData[n].Body.EncodeableObject.Object);
        for (OpcUa_Int32 i = 0; i < change->NoOfMonitoredItems; ++i) {
          const auto& item = change->MonitoredItems[i];
          got[item.ClientHandle].push_back(item.Value.Value.Value.Double);
          flagged += (item.Value.StatusCode & kOverflowInfoBits) != 0;
        }
      }
      if (!response->MoreNotifications) break;
      response = PublishResponse();
    }
  };
  // 75 ms of samples a round, more than the 60 ms a period has for them.
  const base::TimeDelta cost =
      base::TimeDelta::FromMicroseconds(75'000 * 16 / kItems);
  constexpr int kPeriods = 60;
  const int64_t start = (clock.ms() / 100 + 1) * 100;
  int64_t next_change = start + 2;
  int64_t next_publish = start + 100;
  int changes = 0;
  int64_t publish_at = std::numeric_limits<int64_t>::max();
  const int64_t publish_delay = GetParam();
  while (changes < kPeriods) {
    const int64_t now = clock.ms();
    if (now >= next_change) {
      for (auto& source : sources)
        source->ForwardData(scada::DataValue(double(changes), 0, {}, {}));
      ++changes;
      next_change += 100;
    }
    clock.set_cost(cost);
    if (now >= next_publish) {
      subscription->OnTimer();
      next_publish += 100;
      publish_at = now + publish_delay;
    } else {
      sampler->Tick();
    }
    // The client's Publish request comes some time after the tick.
    if (now >= publish_at) {
      publish();
      publish_at = std::numeric_limits<int64_t>::max();
    }
    clock.set_cost({});
    clock.Advance(base::TimeDelta::FromMilliseconds(1));
  }
  for (int i = 0; i < 20; ++i) {
    clock.Advance(base::TimeDelta::FromMilliseconds(100));
    sampler->Tick();
    subscription->OnTimer();
    publish();
  }
  size_t missed = 0;
  for (uint32_t i = 0; i < kItems; ++i) {
    std::vector<double> all;
    for (int k = 0; k < kPeriods; ++k) all.push_back(k);
    if (got[i] != all) ++missed;
  }
  EXPECT_EQ(missed, 0u);
  EXPECT_EQ(flagged, 0u);
}

// The client's Publish request at once after the publishing tick, or some
// time after it while the slices go on.
INSTANTIATE_TEST_SUITE_P(PublishDelays, OpcUaLateSlicesTest,
                         ::testing::Values(0, 20, 60));

// The default trigger reports a sample only when its value or status
// changed; a filter's trigger and absolute deadband decide instead when
// given. A register polled every 250 ms and sampled as often that changes
// once a second gives one value a second.
TEST(OpcUaMonitoredItemsTest, OnlyChangedSamplesAreReported) {
  using Trigger = DataChangeFilter::Trigger;
  const base::Time t0 =
      base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(1'700'000'000);
  const scada::StatusCode kBad = scada::StatusCode::Bad;
  struct Step {
    scada::Variant value;
    scada::StatusCode status = scada::StatusCode::Good;
    int source_s = 0;
    scada::Qualifier qualifier = 0;
  };
  constexpr scada::Qualifier kOffline = scada::qualifier::OFFLINE;
  const std::vector<Step> kSteps = {
      {1.0},
      {1.0, {}, 1},
      {1.0, kBad, 2},
      {1.0, kBad, 2},
      {2.0, kBad, 3},
      {2.5, {}, 3},
      {3.2, {}, 4},
      {3.9, {}, 5},
      {4.5, {}, 6},
      {scada::Variant(std::string("a"))},
      {scada::Variant(std::string("a"))},
      {scada::Variant(std::string("b"))},
      {5.0},
      {5.0, {}, 7},
      // The same value's quality changes, and its status with it; a stale
      // offline value is as bad as an offline one.
      {5.0, {}, 8, kOffline},
      {5.0, {}, 9, kOffline},
      {5.0, {}, 9, kOffline | scada::qualifier::STALE},
      {5.0, {}, 9},
  };
  struct Case {
    DataChangeFilter filter;
    uint32_t queue;
    std::vector<int> reported;  // indices of kSteps
  } const kCases[] = {
      {{}, 1, {0, 2, 4, 5, 6, 7, 8, 9, 11, 12, 14, 17}},
      {{}, 5, {0, 2, 4, 5, 6, 7, 8, 9, 11, 12, 14, 17}},
      {{Trigger::kStatus}, 1, {0, 2, 5, 14, 17}},
      {{Trigger::kStatusValueTimestamp},
       1,
       {0, 1, 2, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 17}},
      // Beyond 1.0 from the last value reported: 2.0 from 1.0 is not, 3.9
      // from 2.5 is; a status change or a change of kind always reports.
      {{Trigger::kStatusValue, 1.0}, 1, {0, 2, 5, 7, 9, 11, 12, 14, 17}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "trigger " << static_cast<int>(c.filter.trigger)
                 << " deadband " << c.filter.deadband << " queue " << c.queue);
    CachedProbeItem probe;
    auto& [clock, cache, source, item] = probe;
    item->SetSampling(250, c.queue);
    item->SetFilter(c.filter);
    std::vector<int> got;
    // The step is told by its server time, which no filter compares.
    auto server_time = [&](size_t k) {
      return t0 + base::TimeDelta::FromMilliseconds(static_cast<int64_t>(k));
    };
    item->SubscribeDataChange([&](DataValue&& v) {
      for (size_t k = 0; k < kSteps.size(); ++k) {
        if (v->ServerTimestamp == ConvertTime(server_time(k))) {
          got.push_back(static_cast<int>(k));
          return;
        }
      }
      ADD_FAILURE() << "an unexpected value";
    });
    const int64_t start =
        (clock.NowTicks() - base::TimeTicks()).InMilliseconds();
    uint64_t dropped = 0;
    for (size_t k = 0; k < kSteps.size(); ++k) {
      scada::DataValue value(
          kSteps[k].value, kSteps[k].qualifier,
          t0 + base::TimeDelta::FromSeconds(kSteps[k].source_s),
          server_time(k));
      value.status_code = kSteps[k].status;
      source->ForwardData(value);
      clock.Advance(base::TimeDelta::FromMilliseconds(250));
      item->Sample(start + 250 * static_cast<int64_t>(k + 1), dropped);
    }
    EXPECT_EQ(got, c.reported);
    EXPECT_EQ(dropped, 0u);
  }

  // A larger queue holds samples, not the changes within an interval:
  // five changes within one interval are one sample, their newest; a
  // sample that repeats the last value reported is not reported.
  CachedProbeItem probe;
  auto& [clock, cache, source, item] = probe;
  item->SetSampling(1000, 3);
  std::vector<std::pair<double, uint32_t>> got;
  item->SubscribeDataChange([&](DataValue&& v) {
    got.emplace_back(v->Value.Value.Double, v->StatusCode);
  });
  const int64_t start = (clock.NowTicks() - base::TimeTicks()).InMilliseconds();
  uint64_t dropped = 0;
  source->ForwardData(scada::DataValue(1.0, 0, {}, {}));
  item->Sample(start, dropped);
  for (double v : {1.0, 2.0, 2.0, 3.0, 4.0}) {
    clock.Advance(base::TimeDelta::FromMilliseconds(100));
    source->ForwardData(scada::DataValue(v, 0, {}, {}));
  }
  clock.Advance(base::TimeDelta::FromMilliseconds(1000));
  item->Sample(start + 1500, dropped);
  for (double v : {4.0, 5.0}) {
    source->ForwardData(scada::DataValue(v, 0, {}, {}));
    clock.Advance(base::TimeDelta::FromMilliseconds(1000));
    item->Sample((clock.NowTicks() - base::TimeTicks()).InMilliseconds(),
                 dropped);
  }
  EXPECT_EQ(got, (std::vector<std::pair<double, uint32_t>>{
                     {1.0, 0}, {4.0, 0}, {5.0, 0}}));
  EXPECT_EQ(dropped, 0u);
}

// A value the old filter held back goes out at the next sample once the
// filter changes (as ModifyMonitoredItems changes it) so that it is a
// change, and only once; under a filter that still holds it back it stays.
TEST(OpcUaMonitoredItemsTest, NewFilterWeighsTheHeldBackValueAgain) {
  using Trigger = DataChangeFilter::Trigger;
  const base::Time t0 =
      base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(1'700'000'000);
  struct Case {
    DataChangeFilter before;
    double held;
    int held_source_s;
    DataChangeFilter after;
    bool sent;
  } const kCases[] = {
      {{Trigger::kStatus}, -17.5, 0, {}, true},
      {{Trigger::kStatusValue, 10.0}, 5.0, 0, {}, true},
      {{}, 1.0, 1, {Trigger::kStatusValueTimestamp}, true},
      {{Trigger::kStatusValue, 1.0},
       1.5,
       0,
       {Trigger::kStatusValue, 2.0},
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held);
    CachedProbeItem probe;
    auto& [clock, cache, source, item] = probe;
    item->SetSampling(100, 1);
    item->SetFilter(c.before);
    std::vector<double> got;
    item->SubscribeDataChange(
        [&](DataValue&& v) { got.push_back(v->Value.Value.Double); });
    int64_t now = (clock.NowTicks() - base::TimeTicks()).InMilliseconds();
    uint64_t dropped = 0;
    auto sample = [&] {
      clock.Advance(base::TimeDelta::FromMilliseconds(100));
      now += 100;
      item->Sample(now, dropped);
    };
    source->ForwardData(scada::DataValue(1.0, 0, t0, t0));
    sample();
    const base::Time held_time =
        t0 + base::TimeDelta::FromSeconds(c.held_source_s);
    source->ForwardData(scada::DataValue(c.held, 0, held_time, held_time));
    sample();
    EXPECT_EQ(got, std::vector<double>{1.0});
    item->SetFilter(c.after);
    sample();
    sample();
    const std::vector<double> expected =
        c.sent ? std::vector<double>{1.0, c.held} : std::vector<double>{1.0};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(dropped, 0u);
  }
}

// ModifyMonitoredItems revises an item as CreateMonitoredItems made it:
// its interval, its queue (and the places it takes in the budgets) and its
// filter; a refused change leaves the item as it was.
TEST(OpcUaMonitoredItemsTest, ModifiedItemsTakeTheirNewParameters) {
  std::vector<std::shared_ptr<SampledProbeItem>> items;
  auto subscription = ProbeSubscription(items);
  auto create = CreateRequest({{1}, {2, kEventNotifierAttributeId}});
  subscription->CreateMonitoredItems(
      create.get(), [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(subscription->item_budget().used(), 2u);

  struct Case {
    uint32_t id;
    double interval;
    uint32_t queue;
    uint32_t deadband_type;
    OpcUa_StatusCode status;
    double revised_interval;
    uint32_t revised_queue;
  } const kCases[] = {
      {1, 1000, 100, 1, OpcUa_Good, 1000, 100},  // ten places more
      {1, 1000, 1, 2, kBadMonitoredItemFilterUnsupported, 0, 0},
      {2, 1000, 3, 0, OpcUa_Good, 0, 3},  // events are pushed
      {7, 1000, 1, 0, kBadMonitoredItemIdInvalid, 0, 0},
  };
  Owned<OpcUa_ModifyMonitoredItemsRequest> modify;
  {
    Vector<OpcUa_MonitoredItemModifyRequest> specs(std::size(kCases));
    for (OpcUa_Int32 i = 0; i < specs.size(); ++i) {
      specs[i].MonitoredItemId = kCases[i].id;
      auto& parameters = specs[i].RequestedParameters;
      parameters.SamplingInterval = kCases[i].interval;
      parameters.QueueSize = kCases[i].queue;
      if (kCases[i].deadband_type) {
        void* body = nullptr;
        Check(OpcUa_EncodeableObject_CreateExtension(
            &OpcUa_DataChangeFilter_EncodeableType, &parameters.Filter, &body));
        static_cast<OpcUa_DataChangeFilter*>(body)->DeadbandType =
            kCases[i].deadband_type;
      }
    }
    specs.release(&modify->NoOfItemsToModify, &modify->ItemsToModify);
  }
  Owned<OpcUa_ModifyMonitoredItemsResponse> modified;
  subscription->ModifyMonitoredItems(
      modify.get(), [&](Owned<OpcUa_ModifyMonitoredItemsResponse>&& r) {
        modified = std::move(r);
      });
  ASSERT_EQ(modified->NoOfResults, static_cast<OpcUa_Int32>(std::size(kCases)));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(modified->Results[i].StatusCode, kCases[i].status) << i;
    EXPECT_EQ(modified->Results[i].RevisedSamplingInterval,
              kCases[i].revised_interval)
        << i;
    EXPECT_EQ(modified->Results[i].RevisedQueueSize, kCases[i].revised_queue)
        << i;
  }
  // The refused change left the first item at its new interval and queue.
  EXPECT_EQ(items[0]->interval_ms_, 1000u);
  EXPECT_EQ(items[0]->queue_size_, 100u);
  EXPECT_EQ(subscription->item_budget().used(), 10u + 1u);

  // Past the budget the queue stays as it was.
  subscription->item_budget().set_limit_for_testing(12);
  Owned<OpcUa_ModifyMonitoredItemsRequest> grow;
  {
    Vector<OpcUa_MonitoredItemModifyRequest> specs(1);
    specs[0].MonitoredItemId = 2;
    specs[0].RequestedParameters.QueueSize = 50;
    specs.release(&grow->NoOfItemsToModify, &grow->ItemsToModify);
  }
  subscription->ModifyMonitoredItems(
      grow.get(), [&](Owned<OpcUa_ModifyMonitoredItemsResponse>&& r) {
        modified = std::move(r);
      });
  ASSERT_EQ(modified->NoOfResults, 1);
  EXPECT_EQ(modified->Results[0].StatusCode, kBadTooManyMonitoredItems);
  EXPECT_EQ(subscription->item_budget().used(), 11u);
}

// A shorter interval counts from the next tick, not from the time the
// longer one would have come due; deleting another item keeps the due
// times of the rest.
TEST(OpcUaMonitoredItemsTest, ShorterIntervalTakesEffectAtTheNextTick) {
  std::vector<std::shared_ptr<SampledProbeItem>> items;
  auto subscription = ProbeSubscription(items);
  auto create = CreateRequest({{1}, {2}});  // at 250 ms
  subscription->CreateMonitoredItems(
      create.get(), [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
  ASSERT_EQ(items.size(), 2u);
  const int64_t t0 = 1'000'000;
  EXPECT_EQ(subscription->SampleDue(t0), 2u);
  EXPECT_EQ(subscription->SampleDue(t0 + 99), 0u);

  auto remove = DeleteRequest({2});
  subscription->DeleteMonitoredItems(
      remove.get(), [](Owned<OpcUa_DeleteMonitoredItemsResponse>&&) {});
  Owned<OpcUa_ModifyMonitoredItemsRequest> modify;
  {
    Vector<OpcUa_MonitoredItemModifyRequest> specs(1);
    specs[0].MonitoredItemId = 1;
    specs[0].RequestedParameters.SamplingInterval = 100;
    specs[0].RequestedParameters.QueueSize = 1;
    specs.release(&modify->NoOfItemsToModify, &modify->ItemsToModify);
  }
  subscription->ModifyMonitoredItems(
      modify.get(), [](Owned<OpcUa_ModifyMonitoredItemsResponse>&&) {});
  EXPECT_EQ(items[0]->interval_ms_, 100u);
  EXPECT_EQ(subscription->SampleDue(t0 + 100), 1u);
  EXPECT_EQ(items[0]->samples, 2);
}

TEST(OpcUaMonitoredItemsTest, DataChangeFiltersAreCheckedWhenMade) {
  struct Case {
    const OpcUa_EncodeableType* type;  // null: no filter
    int32_t trigger;
    uint32_t deadband_type;
    double deadband;
    OpcUa_StatusCode status;
    DataChangeFilter::Trigger parsed_trigger;
    double parsed_deadband;
  } const kCases[] = {
      {nullptr, 0, 0, 0, OpcUa_Good, DataChangeFilter::Trigger::kStatusValue,
       0},
      {&OpcUa_DataChangeFilter_EncodeableType, 0, 0, 5, OpcUa_Good,
       DataChangeFilter::Trigger::kStatus, 0},
      {&OpcUa_DataChangeFilter_EncodeableType, 2, 1, 0.5, OpcUa_Good,
       DataChangeFilter::Trigger::kStatusValueTimestamp, 0.5},
      {&OpcUa_DataChangeFilter_EncodeableType, 3, 0, 0,
       kBadMonitoredItemFilterInvalid},
      {&OpcUa_DataChangeFilter_EncodeableType, -1, 0, 0,
       kBadMonitoredItemFilterInvalid},
      // A percent deadband needs an EURange, which no node has.
      {&OpcUa_DataChangeFilter_EncodeableType, 1, 2, 10,
       kBadMonitoredItemFilterUnsupported},
      {&OpcUa_DataChangeFilter_EncodeableType, 1, 1, -1,
       kBadDeadbandFilterInvalid},
      {&OpcUa_DataChangeFilter_EncodeableType, 1, 1, NAN,
       kBadDeadbandFilterInvalid},
      {&OpcUa_DataChangeFilter_EncodeableType, 1, 1, INFINITY,
       kBadDeadbandFilterInvalid},
      {&OpcUa_DataChangeFilter_EncodeableType, 1, 3, 1,
       kBadDeadbandFilterInvalid},
      {&OpcUa_EventFilter_EncodeableType, 0, 0, 0, kBadFilterNotAllowed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.trigger << " " << c.deadband_type << " " << c.deadband);
    Owned<OpcUa_ExtensionObject> filter;
    if (c.type) {
      void* body = nullptr;
      Check(
          OpcUa_EncodeableObject_CreateExtension(c.type, &filter.get(), &body));
      if (c.type == &OpcUa_DataChangeFilter_EncodeableType) {
        auto* change = static_cast<OpcUa_DataChangeFilter*>(body);
        change->Trigger = c.trigger;
        change->DeadbandType = c.deadband_type;
        change->DeadbandValue = c.deadband;
      }
    }
    DataChangeFilter parsed;
    parsed.deadband = 99;
    EXPECT_EQ(ParseDataChangeFilter(filter.get(), parsed), c.status);
    if (c.status == OpcUa_Good) {
      EXPECT_EQ(parsed.trigger, c.parsed_trigger);
      EXPECT_EQ(parsed.deadband, c.parsed_deadband);
    }
  }
  // A body the decoder did not know.
  Owned<OpcUa_ExtensionObject> opaque;
  opaque->Encoding = OpcUa_ExtensionObjectEncoding_Binary;
  DataChangeFilter parsed;
  EXPECT_EQ(ParseDataChangeFilter(opaque.get(), parsed),
            kBadMonitoredItemFilterUnsupported);
}

// ---- Through the endpoint, over fake server services ----

// The server's monitored-item service as the io thread sees it: items are
// made on any thread and deliver on whichever thread calls Deliver; a
// released item is never called again once its release returned.
class FakeItemService final : public scada::MonitoredItemService,
                              public scada::AttributeService,
                              public scada::ViewService {
 public:
  struct Source {
    scada::NodeId node_id;
    scada::DataChangeHandler on_data;
    scada::EventHandler on_event;
    std::atomic<bool> released{false};
  };

  class Item final : public scada::MonitoredItem {
   public:
    Item(FakeItemService& service, scada::NodeId node_id)
        : service_(service), source_(std::make_shared<Source>()) {
      source_->node_id = std::move(node_id);
      ++service_.alive;
    }
    ~Item() override {
      source_->released = true;
      service_.Unregister(source_);
      --service_.alive;
    }
    void Subscribe() override {
      source_->on_data = data_change_handler();
      source_->on_event = event_handler();
      service_.Register(source_);
      // Like a variable's item: the current value at once.
      if (source_->on_data && service_.initial_value)
        source_->on_data(*service_.initial_value);
    }

   private:
    FakeItemService& service_;
    std::shared_ptr<Source> source_;
  };

  struct Request {
    scada::ReadValueId value_id;
    scada::MonitoringParameters params;
  };

  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({value_id, params});
    if (missing.count(value_id.node_id)) return nullptr;
    return std::make_shared<Item>(*this, value_id.node_id);
  }

  // Delivers to every live item on `node_id` (every item for a null id);
  // returns how many got it.
  size_t Deliver(const scada::NodeId& node_id, const scada::DataValue& value) {
    size_t count = 0;
    for (auto& source : Snapshot()) {
      if ((!node_id.IsNull() && source->node_id != node_id) ||
          source->released || !source->on_data)
        continue;
      source->on_data(value);
      ++count;
    }
    return count;
  }
  size_t FireEvent(const scada::NodeId& node_id) {
    size_t count = 0;
    for (auto& source : Snapshot()) {
      if (source->node_id != node_id || source->released || !source->on_event)
        continue;
      source->on_event(scada::StatusCode::Good, scada::Event());
      ++count;
    }
    return count;
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t subscribed_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_.size();
  }

  // Unused services.
  void Read(const std::vector<scada::ReadValueId>& ids,
            scada::ReadCallback callback) override {
    callback(scada::StatusCode::Bad, {});
  }
  void Write(const scada::WriteValue&, const scada::Caller&,
             scada::StatusCallback callback) override {}
  void Browse(const std::vector<scada::BrowseDescription>&,
              scada::BrowseCallback callback) override {
    callback(scada::StatusCode::Bad, {});
  }
  void TranslateBrowsePath(const scada::NodeId&, const scada::RelativePath&,
                           scada::TranslateBrowsePathCallback) override {}
  void Subscribe(scada::ViewEvents&) override {}
  void Unsubscribe(scada::ViewEvents&) override {}

  std::set<scada::NodeId> missing;
  std::optional<scada::DataValue> initial_value;
  std::atomic<int> alive{0};

 private:
  void Register(const std::shared_ptr<Source>& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.push_back(source);
  }
  void Unregister(const std::shared_ptr<Source>& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(sources_, source);
  }
  std::vector<std::shared_ptr<Source>> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Source>> sources_;
  std::vector<Request> requests_;
};

class OpcUaMonitoredItemServerTest : public ::testing::Test {
 protected:
  void StartServer() {
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      url_ = "opc.tcp://127.0.0.1:" +
             std::to_string(opcua_testing::FreeWildcardPort());
      try {
        server_ = std::make_unique<OpcUaServer>(
            OpcUaServerContext{services_, services_, services_, url_, 0});
      } catch (const StatusCodeException& e) {
        ASSERT_EQ(e.status(), OpcUa_BadCommunicationError);
      }
    }
    ASSERT_TRUE(server_);
  }
  detail::EndpointImpl& endpoint() { return *server_->endpoint_for_testing(); }

  FakeItemService services_;
  std::unique_ptr<OpcUaServer> server_;
  std::string url_;
};

// A raw client's session on the server.
class RawSession {
 public:
  bool Open(uint16_t port) {
    if (!client.Handshake(port)) return false;
    Owned<OpcUa_CreateSessionRequest> create;
    create->RequestedSessionTimeout = 60000;
    auto response = Call<OpcUa_CreateSessionResponse>(create);
    if (!response) return false;
    token = NodeIdKey((*response)->AuthenticationToken);
    return client.ActivateSession(token.get());
  }

  // The decoded response, or nothing; a fault's status goes to `fault`.
  template <class Response, class Request>
  std::optional<Owned<Response>> Call(Owned<Request>& request) {
    fault.reset();
    Check(
        CopyNodeId(&token.get(), &request->RequestHeader.AuthenticationToken));
    client.SendRequest(StackTraits<Request>::Type(), &request.get());
    auto raw = client.ReadResponse();
    if (!raw) return std::nullopt;
    fault = opcua_testing::RawClient::FaultOf(*raw);
    if (fault) return std::nullopt;
    Owned<Response> response;
    if (!opcua_testing::RawClient::Decode(*raw, StackTraits<Response>::Type(),
                                          &response.get()))
      return std::nullopt;
    return response;
  }

  opcua_testing::RawClient client;
  NodeIdKey token;
  std::optional<uint32_t> fault;
};

TEST_F(OpcUaMonitoredItemServerTest, ItemsOverTheWire) {
  opcua_testing::TeeCapture capture;
  services_.missing = {scada::NodeId(2, 2)};
  const base::Time now =
      base::Time::UnixEpoch() + base::TimeDelta::FromSeconds(1'700'000'000);
  services_.initial_value = scada::DataValue(int32_t{7}, 0, now, now);
  StartServer();
  const uint16_t port = server_->port_for_testing();
  RawSession session;
  ASSERT_TRUE(session.Open(port));

  Owned<OpcUa_CreateSubscriptionRequest> subscribe;
  subscribe->RequestedPublishingInterval = 5.0;
  subscribe->RequestedLifetimeCount = 100;
  subscribe->RequestedMaxKeepAliveCount = 3;
  subscribe->PublishingEnabled = true;
  auto subscription = session.Call<OpcUa_CreateSubscriptionResponse>(subscribe);
  ASSERT_TRUE(subscription);
  const uint32_t subscription_id = (*subscription)->SubscriptionId;

  // Node 1's value, node 2 that nobody serves, node 3 aggregated, node 4's
  // events.
  auto create =
      CreateRequest({{1, 13, 21}, {2, 13, 22}, {3, 13, 23}, {4, 12, 24}});
  create->SubscriptionId = subscription_id;
  {
    auto& filter = create->ItemsToCreate[2].RequestedParameters.Filter;
    void* body = nullptr;
    Check(OpcUa_EncodeableObject_CreateExtension(
        &OpcUa_AggregateFilter_EncodeableType, &filter, &body));
    auto* aggregate = static_cast<OpcUa_AggregateFilter*>(body);
    aggregate->StartTime = ConvertTime(now);
    aggregate->ProcessingInterval = 1500.0;
    aggregate->AggregateType.Identifier.Numeric = 2342;
  }
  auto created = session.Call<OpcUa_CreateMonitoredItemsResponse>(create);
  ASSERT_TRUE(created) << session.fault.value_or(0);
  EXPECT_EQ(
      Statuses(created->get()),
      (std::vector<uint32_t>{OpcUa_Good, OpcUa_Bad, OpcUa_Good, OpcUa_Good}));
  EXPECT_EQ(Ids(created->get()), (std::vector<uint32_t>{1, 0, 2, 3}));

  const auto requests = services_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].value_id.attribute_id, scada::AttributeId::VALUE);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(requests[0].params));
  const auto* filter = std::get_if<scada::AggregateFilter>(&requests[2].params);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->start_time, now);
  EXPECT_EQ(filter->interval, base::TimeDelta::FromMicroseconds(1'500'000));
  EXPECT_EQ(filter->aggregate_type, scada::NodeId(2342, 0));
  EXPECT_EQ(requests[3].value_id.attribute_id,
            scada::AttributeId::EVENT_NOTIFIER);

  // The items start on the stack thread once the answer is out.
  ASSERT_TRUE(opcua_testing::WaitFor(
      [&] { return services_.subscribed_count() == 3; }));
  // Three value changes of node 1 after its first value, one event of node
  // 4. The value items are sampled on a 100 ms tick: the client gets each
  // one's latest value (and perhaps some before it, in order); the event is
  // queued at once.
  for (int32_t v : {8, 9, 10})
    EXPECT_EQ(services_.Deliver(scada::NodeId(1, 2),
                                scada::DataValue(v, 0, now, now)),
              1u);
  EXPECT_EQ(services_.FireEvent(scada::NodeId(4, 2)), 1u);
  std::vector<std::pair<uint32_t, int32_t>> changes;
  int events = 0;
  auto seen = [&](uint32_t handle, int32_t value) {
    return std::find(changes.begin(), changes.end(),
                     std::make_pair(handle, value)) != changes.end();
  };
  for (int round = 0; round < 500 && !(seen(21, 10) && seen(23, 7)); ++round) {
    Owned<OpcUa_PublishRequest> publish;
    auto published = session.Call<OpcUa_PublishResponse>(publish);
    ASSERT_TRUE(published);
    const auto& message = (*published)->NotificationMessage;
    for (OpcUa_Int32 n = 0; n < message.NoOfNotificationData; ++n) {
      const auto& body = message.NotificationData[n].Body.EncodeableObject;
      if (body.Type == &OpcUa_EventNotificationList_EncodeableType) {
        const auto* list =
            static_cast<const OpcUa_EventNotificationList*>(body.Object);
        ASSERT_EQ(list->NoOfEvents, 1);
        EXPECT_EQ(list->Events[0].ClientHandle, 24u);
        EXPECT_EQ(list->Events[0].NoOfEventFields, 0);
        ++events;
        continue;
      }
      ASSERT_EQ(body.Type, &OpcUa_DataChangeNotification_EncodeableType);
      const auto* change =
          static_cast<const OpcUa_DataChangeNotification*>(body.Object);
      for (OpcUa_Int32 i = 0; i < change->NoOfMonitoredItems; ++i) {
        const auto& item = change->MonitoredItems[i];
        EXPECT_EQ(item.Value.SourceTimestamp, ConvertTime(now));
        changes.emplace_back(item.ClientHandle, item.Value.Value.Value.Int32);
      }
    }
    if (!(seen(21, 10) && seen(23, 7)))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(events, 1);
  // The aggregated item got the same first value; node 1's values come in
  // order, ending with the latest.
  EXPECT_EQ(std::count(changes.begin(), changes.end(), std::make_pair(23u, 7)),
            1);
  std::vector<int32_t> node_1;
  for (const auto& [handle, value] : changes)
    if (handle == 21) node_1.push_back(value);
  ASSERT_FALSE(node_1.empty());
  EXPECT_EQ(node_1.back(), 10);
  EXPECT_TRUE(std::is_sorted(node_1.begin(), node_1.end()));
  EXPECT_EQ(std::adjacent_find(node_1.begin(), node_1.end()), node_1.end());

  auto remove = DeleteRequest({1, 77});
  remove->SubscriptionId = subscription_id;
  auto removed = session.Call<OpcUa_DeleteMonitoredItemsResponse>(remove);
  ASSERT_TRUE(removed);
  EXPECT_EQ(Statuses(removed->get()),
            (std::vector<uint32_t>{OpcUa_Good, OpcUa_BadInvalidArgument}));
  EXPECT_EQ(services_.alive, 2);
  EXPECT_EQ(services_.Deliver(scada::NodeId(1, 2), scada::DataValue()), 0u);

  // An unknown subscription is a fault.
  remove->SubscriptionId = subscription_id + 1;
  EXPECT_FALSE(session.Call<OpcUa_DeleteMonitoredItemsResponse>(remove));
  EXPECT_EQ(session.fault, OpcUa_Bad);
  create = CreateRequest({{1}});
  create->SubscriptionId = subscription_id + 1;
  EXPECT_FALSE(session.Call<OpcUa_CreateMonitoredItemsResponse>(create));
  EXPECT_EQ(session.fault, OpcUa_Bad);
  EXPECT_EQ(services_.requests().size(), 4u);

  server_.reset();
  EXPECT_EQ(services_.alive, 0);
  capture.Stop();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("opcua_monitored_items_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string pcap = (dir / "items.pcap").string();
  EXPECT_TRUE(capture.WritePcap(pcap, port));
  if (!testing_support::FindProgram("tshark").empty())
    opcua_testing::ExpectCleanDissection(pcap, port);
  std::filesystem::remove_all(dir);
  SCADA_REQUIRE_PROGRAM("tshark");
}

// The endpoint's sessions share its cap: one session's items leave the
// others less room, and a closed session gives its places back.
// Data-change filters as a client encodes them: the item's result says
// what was refused and carries no filter result for a data-change filter;
// the deadband holds back the values within it.
TEST_F(OpcUaMonitoredItemServerTest, DataChangeFiltersOverTheWire) {
  StartServer();
  RawSession session;
  ASSERT_TRUE(session.Open(server_->port_for_testing()));
  Owned<OpcUa_CreateSubscriptionRequest> subscribe;
  subscribe->RequestedPublishingInterval = 50.0;
  subscribe->RequestedLifetimeCount = 100;
  subscribe->RequestedMaxKeepAliveCount = 3;
  subscribe->PublishingEnabled = true;
  auto subscription = session.Call<OpcUa_CreateSubscriptionResponse>(subscribe);
  ASSERT_TRUE(subscription);

  struct Case {
    const OpcUa_EncodeableType* type;
    int32_t trigger;
    uint32_t deadband_type;
    double deadband;
    OpcUa_StatusCode status;
  } const kCases[] = {
      {&OpcUa_DataChangeFilter_EncodeableType, 1, 1, 0.5, OpcUa_Good},
      {&OpcUa_DataChangeFilter_EncodeableType, 1, 2, 10.0,
       kBadMonitoredItemFilterUnsupported},
      {&OpcUa_DataChangeFilter_EncodeableType, 9, 0, 0.0,
       kBadMonitoredItemFilterInvalid},
      {&OpcUa_EventFilter_EncodeableType, 0, 0, 0.0, kBadFilterNotAllowed},
      {nullptr, 0, 0, 0.0, kBadNodeIdInvalid},
      // A data-change filter on an event item (the last one).
      {&OpcUa_DataChangeFilter_EncodeableType, 1, 0, 0.0, kBadFilterNotAllowed},
  };
  std::vector<ItemSpec> specs;
  for (uint32_t i = 0; i < std::size(kCases); ++i)
    specs.push_back({1, 13, 31 + i});
  specs.back().attribute = kEventNotifierAttributeId;
  auto create = CreateRequest(specs);
  create->SubscriptionId = (*subscription)->SubscriptionId;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    auto& item = create->ItemsToCreate[i];
    if (!kCases[i].type) {
      // An empty string id names nothing.
      item.ItemToMonitor.NodeId.IdentifierType = OpcUa_IdentifierType_String;
      continue;
    }
    void* body = nullptr;
    Check(OpcUa_EncodeableObject_CreateExtension(
        kCases[i].type, &item.RequestedParameters.Filter, &body));
    if (kCases[i].type == &OpcUa_DataChangeFilter_EncodeableType) {
      auto* filter = static_cast<OpcUa_DataChangeFilter*>(body);
      filter->Trigger = kCases[i].trigger;
      filter->DeadbandType = kCases[i].deadband_type;
      filter->DeadbandValue = kCases[i].deadband;
    }
  }
  auto created = session.Call<OpcUa_CreateMonitoredItemsResponse>(create);
  ASSERT_TRUE(created) << session.fault.value_or(0);
  ASSERT_EQ((*created)->NoOfResults,
            static_cast<OpcUa_Int32>(std::size(kCases)));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ((*created)->Results[i].StatusCode, kCases[i].status) << i;
    EXPECT_EQ((*created)->Results[i].FilterResult.Encoding,
              OpcUa_ExtensionObjectEncoding_None)
        << i;
  }
  ASSERT_TRUE(opcua_testing::WaitFor(
      [&] { return services_.subscribed_count() == 1; }));

  std::vector<double> got;
  auto publish_until = [&](double value) {
    for (int round = 0; round < 100; ++round) {
      if (std::find(got.begin(), got.end(), value) != got.end()) return true;
      Owned<OpcUa_PublishRequest> publish;
      auto published = session.Call<OpcUa_PublishResponse>(publish);
      if (!published) {
        ADD_FAILURE() << "Publish: " << std::hex << session.fault.value_or(0);
        return false;
      }
      const auto& message = (*published)->NotificationMessage;
      for (OpcUa_Int32 n = 0; n < message.NoOfNotificationData; ++n) {
        const auto& body = message.NotificationData[n].Body.EncodeableObject;
        if (body.Type != &OpcUa_DataChangeNotification_EncodeableType) continue;
        const auto* change =
            static_cast<const OpcUa_DataChangeNotification*>(body.Object);
        for (OpcUa_Int32 k = 0; k < change->NoOfMonitoredItems; ++k)
          got.push_back(change->MonitoredItems[k].Value.Value.Value.Double);
      }
    }
    return false;
  };
  services_.Deliver(scada::NodeId(1, 2), scada::DataValue(7.0, 0, {}, {}));
  ASSERT_TRUE(publish_until(7.0));
  services_.Deliver(scada::NodeId(1, 2), scada::DataValue(7.25, 0, {}, {}));
  services_.Deliver(scada::NodeId(1, 2), scada::DataValue(7.5, 0, {}, {}));
  services_.Deliver(scada::NodeId(1, 2), scada::DataValue(8.0, 0, {}, {}));
  ASSERT_TRUE(publish_until(8.0));
  EXPECT_EQ(got, (std::vector<double>{7.0, 8.0}));

  // ModifyMonitoredItems widens the deadband to 2 and the queue to 10; a
  // percent deadband and an unknown id are refused, the item unchanged.
  Owned<OpcUa_ModifyMonitoredItemsRequest> modify;
  modify->SubscriptionId = (*subscription)->SubscriptionId;
  {
    Vector<OpcUa_MonitoredItemModifyRequest> items(3);
    const uint32_t ids[] = {(*created)->Results[0].MonitoredItemId,
                            (*created)->Results[0].MonitoredItemId, 999};
    const uint32_t deadband_types[] = {1, 2, 1};
    for (OpcUa_Int32 i = 0; i < items.size(); ++i) {
      items[i].MonitoredItemId = ids[i];
      auto& parameters = items[i].RequestedParameters;
      parameters.SamplingInterval = 250;
      parameters.QueueSize = 10;
      void* body = nullptr;
      Check(OpcUa_EncodeableObject_CreateExtension(
          &OpcUa_DataChangeFilter_EncodeableType, &parameters.Filter, &body));
      auto* filter = static_cast<OpcUa_DataChangeFilter*>(body);
      filter->Trigger = 1;
      filter->DeadbandType = deadband_types[i];
      filter->DeadbandValue = 2.0;
    }
    items.release(&modify->NoOfItemsToModify, &modify->ItemsToModify);
  }
  auto modified = session.Call<OpcUa_ModifyMonitoredItemsResponse>(modify);
  ASSERT_TRUE(modified) << session.fault.value_or(0);
  ASSERT_EQ((*modified)->NoOfResults, 3);
  EXPECT_EQ((*modified)->Results[0].StatusCode, OpcUa_Good);
  EXPECT_EQ((*modified)->Results[0].RevisedSamplingInterval, 250.0);
  EXPECT_EQ((*modified)->Results[0].RevisedQueueSize, 10u);
  EXPECT_EQ((*modified)->Results[0].FilterResult.Encoding,
            OpcUa_ExtensionObjectEncoding_None);
  EXPECT_EQ((*modified)->Results[1].StatusCode,
            kBadMonitoredItemFilterUnsupported);
  EXPECT_EQ((*modified)->Results[2].StatusCode, kBadMonitoredItemIdInvalid);
  services_.Deliver(scada::NodeId(1, 2), scada::DataValue(9.5, 0, {}, {}));
  services_.Deliver(scada::NodeId(1, 2), scada::DataValue(10.5, 0, {}, {}));
  ASSERT_TRUE(publish_until(10.5));
  EXPECT_EQ(got, (std::vector<double>{7.0, 8.0, 10.5}));
}

TEST_F(OpcUaMonitoredItemServerTest, SessionsShareTheEndpointCap) {
  StartServer();
  endpoint().item_budget().set_limit_for_testing(3);
  auto subscribe = [](Session& session) {
    Owned<OpcUa_CreateSubscriptionRequest> request;
    request->RequestedPublishingInterval = 1000.0;
    request->RequestedLifetimeCount = 1000;
    request->RequestedMaxKeepAliveCount = 10;
    return session.CreateSubscription(request.get());
  };
  auto create = [](Subscription& subscription, size_t count) {
    auto request = CreateRequest(std::vector<ItemSpec>(count, ItemSpec{1}));
    std::vector<uint32_t> statuses;
    subscription.CreateMonitoredItems(
        request.get(), [&](Owned<OpcUa_CreateMonitoredItemsResponse>&& r) {
          statuses = Statuses(r.get());
        });
    return statuses;
  };
  std::shared_ptr<Session> first =
      endpoint().CreateSession(OpcUa_String{}, 60000);
  std::shared_ptr<Session> second =
      endpoint().CreateSession(OpcUa_String{}, 60000);
  auto a = subscribe(*first);
  auto b = subscribe(*second);
  EXPECT_EQ(create(*a, 2), (std::vector<uint32_t>{OpcUa_Good, OpcUa_Good}));
  EXPECT_EQ(create(*b, 2),
            (std::vector<uint32_t>{OpcUa_Good, kBadTooManyMonitoredItems}));
  EXPECT_EQ(first->item_budget().used(), 2u);
  EXPECT_EQ(endpoint().item_budget().used(), 3u);
  first->Close();
  a.reset();
  first.reset();
  EXPECT_EQ(endpoint().item_budget().used(), 1u);
  EXPECT_EQ(create(*b, 3), (std::vector<uint32_t>{OpcUa_Good, OpcUa_Good,
                                                  kBadTooManyMonitoredItems}));
  second->Close();
}

// Subscriptions count for the endpoint, anonymous sessions' within their
// share; the endpoint's one sampling tick runs only while some subscription
// has items to sample.
TEST_F(OpcUaMonitoredItemServerTest, SubscriptionsCappedAndIdleOnesNotSampled) {
  StartServer();
  endpoint().subscription_budget().set_limit_for_testing(3);
  {
    std::lock_guard<std::mutex> lock(endpoint().pools().mutex);
    endpoint().pools().subscriptions.set_limits({.size = 3, .share = 2});
    endpoint().pools().anonymous_subscriptions.set_limits(
        {.size = 2, .share = 2});
  }
  auto subscribe = [](Session& session) -> std::shared_ptr<Subscription> {
    Owned<OpcUa_CreateSubscriptionRequest> request;
    request->RequestedPublishingInterval = 1000.0;
    request->RequestedLifetimeCount = 1000;
    request->RequestedMaxKeepAliveCount = 10;
    try {
      return session.CreateSubscription(request.get());
    } catch (const StatusCodeException& e) {
      EXPECT_EQ(e.status(), kBadTooManySubscriptions);
      return nullptr;
    }
  };
  std::shared_ptr<Session> anonymous =
      endpoint().CreateSession(OpcUa_String{}, 60000);
  ASSERT_EQ(endpoint().ActivateSession(anonymous, 0, "127.0.0.1", true,
                                       AnonymousPrincipal()),
            OpcUa_Good);
  std::shared_ptr<Session> named =
      endpoint().CreateSession(OpcUa_String{}, 60000);
  ASSERT_EQ(endpoint().ActivateSession(named, 0, "127.0.0.1", false,
                                       Principal::ForUser("u", false)),
            OpcUa_Good);
  auto a1 = subscribe(*anonymous);
  auto a2 = subscribe(*anonymous);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(subscribe(*anonymous));
  auto n1 = subscribe(*named);
  ASSERT_TRUE(n1);
  EXPECT_FALSE(subscribe(*named));
  EXPECT_EQ(endpoint().subscription_budget().used(), 3u);
  // A deleted subscription gives its place back.
  {
    Owned<OpcUa_DeleteSubscriptionsRequest> drop;
    Vector<OpcUa_UInt32> ids(1);
    ids[0] = a1->id();
    ids.release(&drop->NoOfSubscriptionIds, &drop->SubscriptionIds);
    anonymous->DeleteSubscriptions(drop.get());
    a1.reset();
  }
  {
    std::lock_guard<std::mutex> lock(endpoint().pools().mutex);
    EXPECT_EQ(endpoint().pools().subscriptions.HeldBy(AnonymousPrincipal()),
              1u);
  }
  EXPECT_TRUE(subscribe(*named));

  // Value items put the subscription on the schedule; events alone, or
  // none left, take it off, and with nothing to sample nothing ticks.
  EXPECT_FALSE(endpoint().sampler().ticking());
  auto create = CreateRequest({{1, 13, 1}, {4, 12, 2}});
  a2->CreateMonitoredItems(create.get(),
                           [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
  EXPECT_EQ(endpoint().sampler().set_count(), 1u);
  EXPECT_TRUE(endpoint().sampler().ticking());
  auto remove = DeleteRequest({1});
  a2->DeleteMonitoredItems(remove.get(),
                           [](Owned<OpcUa_DeleteMonitoredItemsResponse>&&) {});
  EXPECT_EQ(endpoint().sampler().set_count(), 0u);
  EXPECT_FALSE(endpoint().sampler().ticking());
  // A closed subscription leaves it too.
  create = CreateRequest({{1, 13, 3}});
  n1->CreateMonitoredItems(create.get(),
                           [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
  EXPECT_TRUE(endpoint().sampler().ticking());
  n1->Close();
  EXPECT_FALSE(endpoint().sampler().ticking());
  anonymous->Close();
  named->Close();
}

// Values stream from another thread (the io thread's role) while items and
// subscriptions come and go on this one, and the server stops meanwhile.
// Meant for ThreadSanitizer and AddressSanitizer.
TEST_F(OpcUaMonitoredItemServerTest, ItemsComeAndGoWhileValuesStream) {
  StartServer();
  std::shared_ptr<Session> session =
      endpoint().CreateSession(OpcUa_String{}, 60000);
  std::atomic<bool> stop{false};
  // Deliveries are granted per round, so that the queues of subscriptions
  // nobody publishes stay small.
  std::atomic<int64_t> allowed{0};
  std::atomic<int64_t> delivered{0};
  std::thread io([&] {
    int32_t v = 0;
    while (!stop) {
      if (delivered < allowed) {
        delivered += static_cast<int64_t>(services_.Deliver(
            scada::NodeId(), scada::DataValue(++v, 0, {}, {})));
        delivered +=
            static_cast<int64_t>(services_.FireEvent(scada::NodeId(4, 2)));
      }
      std::this_thread::yield();
    }
  });
  std::atomic<int> answered{0};
  auto publish = [&] {
    Owned<OpcUa_PublishRequest> request;
    session->Publish(request.get(), [&](PublishResponse&&) { ++answered; });
  };
  for (int round = 0; round < 40; ++round) {
    const int64_t before = delivered;
    allowed += 2000;
    Owned<OpcUa_CreateSubscriptionRequest> subscribe;
    subscribe->RequestedPublishingInterval = round % 2 ? 5.0 : 50.0;
    subscribe->RequestedLifetimeCount = 1000;
    subscribe->RequestedMaxKeepAliveCount = 10;
    subscribe->PublishingEnabled = true;
    auto subscription = session->CreateSubscription(subscribe.get());
    std::vector<ItemSpec> specs;
    for (uint32_t i = 0; i < 30; ++i)
      specs.push_back({i % 5, i % 5 == 4 ? 12u : 13u, i});
    auto request = CreateRequest(specs);
    subscription->CreateMonitoredItems(
        request.get(), [](Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
    publish();
    std::vector<uint32_t> half;
    for (uint32_t id = 1; id <= 30; id += 2) half.push_back(id);
    auto remove = DeleteRequest(half);
    subscription->DeleteMonitoredItems(
        remove.get(), [](Owned<OpcUa_DeleteMonitoredItemsResponse>&&) {});
    publish();
    if (round % 3 == 0) {
      Owned<OpcUa_DeleteSubscriptionsRequest> drop;
      Vector<OpcUa_UInt32> ids(1);
      ids[0] = subscription->id();
      ids.release(&drop->NoOfSubscriptionIds, &drop->SubscriptionIds);
      session->DeleteSubscriptions(drop.get());
    }
    opcua_testing::WaitFor([&] { return delivered > before; });
  }
  // The server stops while values still stream.
  allowed += 20000;
  session.reset();
  server_.reset();
  stop = true;
  io.join();
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(services_.alive, 0);
}

}  // namespace opcua::server::monitored_item_unittest
