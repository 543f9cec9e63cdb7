// Speed of OPC UA monitored items.
//
// Creation: 100,000 items (a session's cap) in batches of 1,000 through the
// endpoint (raw client on loopback) of an in-process `Server` whose address
// space holds 10,000 test variables, beside the baseline, the same items made
// on the root node manager directly (handlers set, Subscribe called). Both run
// the io thread on a thread of its own, with a 10 ms probe timer on it: the
// counters give the first and last tenth of the batches and how late the
// probe ran at worst.
//
// Notifications: 100,000 items whose values a publisher on the io thread
// changes round-robin as fast as it can (1,000,000 changes), read by the
// raw client as Publish responses until every item's last value has come
// (value items are sampled: the client gets each item's latest value per
// sample, not every change; changes and notifications per second, from the
// first change to the last bytes read), beside the baseline, Publish responses
// with the same notifications encoded beforehand, written to a loopback socket
// and read and decoded by the same client.
//
// Delivery: signals that change at a steady period (phases spread over the
// period) on the io thread, monitored through the endpoint at a sampling
// interval and queue size, published every 100 ms (1 s for the 1 s
// signals, and for 100 ms signals with a queue of 10: publishing slower
// than sampling) and read by the raw client for 5 s (one case by four
// sessions of a quarter of the items each): values delivered,
// and values and changes a second,
// values lost (a gap in an item's sequence), lost values not flagged (no
// Overflow bit on the value after the gap), the p50 and p95 delays from a
// change to its arrival, the worst time another client waited for a Read
// meanwhile, and the process's RSS the items added, per item (one node each).
// Beside it the baseline, the old behaviour in the same run: every change
// converted and queued on the io thread as it comes (items pushed, no
// sampling). The server's CPU per value delivered is the process's less the
// reading clients' threads.
//
// Memory: 100,000 items of a client that never publishes, each holding one
// value, on nodes of their own and on 100 nodes: the heap and the RSS they
// take per item, each over its value just before them, beside the
// baseline, the old delivery's pushed items.
//
// A crowd: two users never publishing, each with 60,000 items of queue 100
// on a 10 ms signal, beside another client's logins and its 100 items on
// 100 ms signals; the baseline the same without the crowd.
//
// Idle subscriptions: anonymous sessions at the endpoint's anonymous cap of
// subscriptions (1 s publishing), each subscription having made and
// deleted one item: the process's CPU over 3 s, beside the baseline, the
// same endpoint without subscriptions.

#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/session_bench_util.h"
#include "benchmark/benchmark.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/standard_address_space.h"
#include "core/address_space/variable.h"
#include "core/address_space/variable_handle.h"
#include "server/node_managers/monitored_item_thread_safe.h"
#include "server/node_managers/root_node_manager.h"
#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/opcua_monitored_item.h"
#include "server/opcua/opcua_server.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/opcua/testing/free_port.h"
#include "server/opcua/testing/server_on_free_port.h"
#include "server/server.h"
#include "server/testing/in_process_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using opcua_testing::RawClient;

constexpr int kVariables = 10'000;
// A session's cap.
constexpr int kItems = 100'000;
constexpr int kBatch = 1'000;
constexpr scada::NamespaceIndex kBenchNamespace = 60;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs an io_context on a thread of its own until stopped, with a 10 ms
// timer that records how late it ran at worst.
class IoThread {
 public:
  explicit IoThread(boost::asio::io_context& io) : io_(io), timer_(io) {
    io_.restart();
    Arm(Clock::now());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~IoThread() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] { timer_.cancel(); });
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  // Waits until everything posted before it has run on the io thread.
  void Drain() {
    std::promise<void> done;
    boost::asio::post(io_, [&] { done.set_value(); });
    done.get_future().wait();
  }
  double worst_lateness_ms() const { return worst_us_.load() / 1000.0; }

 private:
  void Arm(Clock::time_point due) {
    timer_.expires_at(due + std::chrono::milliseconds(10));
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      const auto due = timer_.expiry();
      const int64_t late =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                due)
              .count();
      if (late > worst_us_.load()) worst_us_ = late;
      Arm(due);
    });
  }

  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      guard_ = boost::asio::make_work_guard(io_);
  std::atomic<int64_t> worst_us_{0};
  std::thread thread_;
};

// An in-process server with the OPC UA endpoint and 10,000 Double
// variables in the bench namespace; null when it cannot start.
std::unique_ptr<InProcessServer> StartServer(uint16_t& port) {
  auto fixture = std::make_unique<InProcessServer>();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = opcua_testing::FreeWildcardPort();
    try {
      fixture->Start(
          R"({"configuration": {"driver": "SQLite"}, "opcua": {"enabled": true, "url": "opc.tcp://127.0.0.1:)" +
          std::to_string(port) + R"("}})");
      break;
    } catch (const std::exception&) {
      fixture->Stop();
    }
  }
  if (!fixture->server()) return nullptr;
  AddressSpaceImpl2& space = fixture->server()->address_space();
  auto& standard = space.standard_address_space();
  for (int i = 0; i < kVariables; ++i) {
    auto* variable = space.AddNode(std::make_unique<scada::GenericVariable>(
        scada::NodeId(static_cast<scada::NumericId>(i + 1), kBenchNamespace),
        scada::QualifiedName("V"), scada::LocalizedText(),
        &standard.double_type, scada::Variant(i * 0.5)));
    scada::AddReference(standard.organizes, standard.objects_folder, *variable);
  }
  fixture->Poll();
  return fixture;
}

// A session and a subscription of `client`; its token and the
// subscription id, or false.
bool OpenSubscription(RawClient& client, uint16_t port, double interval,
                      opcua::NodeIdKey& token, uint32_t& subscription_id) {
  if (!client.Handshake(port, 1 << 20)) return false;
  opcua::Owned<OpcUa_CreateSessionRequest> create;
  create->RequestedSessionTimeout = 600000;
  client.SendRequest(&OpcUa_CreateSessionRequest_EncodeableType, &create.get());
  auto created = client.ReadResponse();
  opcua::Owned<OpcUa_CreateSessionResponse> session;
  if (!created ||
      !RawClient::Decode(*created, &OpcUa_CreateSessionResponse_EncodeableType,
                         &session.get()) ||
      !client.ActivateSession(session->AuthenticationToken))
    return false;
  token = opcua::NodeIdKey(session->AuthenticationToken);
  opcua::Owned<OpcUa_CreateSubscriptionRequest> subscribe;
  opcua::Check(opcua::CopyNodeId(
      &token.get(), &subscribe->RequestHeader.AuthenticationToken));
  subscribe->RequestedPublishingInterval = interval;
  subscribe->RequestedLifetimeCount = 0xFFFFFFFF;
  subscribe->RequestedMaxKeepAliveCount = 100;
  subscribe->PublishingEnabled = true;
  client.SendRequest(&OpcUa_CreateSubscriptionRequest_EncodeableType,
                     &subscribe.get());
  auto subscribed = client.ReadResponse();
  opcua::Owned<OpcUa_CreateSubscriptionResponse> subscription;
  if (!subscribed ||
      !RawClient::Decode(*subscribed,
                         &OpcUa_CreateSubscriptionResponse_EncodeableType,
                         &subscription.get()))
    return false;
  subscription_id = subscription->SubscriptionId;
  return true;
}

// Items `first` to `first + count - 1` on the Value of node
// (index % variables) + 1 of namespace `ns`; the client handle is the index.
opcua::Owned<OpcUa_CreateMonitoredItemsRequest> CreateBatch(
    const opcua::NodeIdKey& token, uint32_t subscription_id, int first,
    int count, int variables, scada::NamespaceIndex ns) {
  opcua::Owned<OpcUa_CreateMonitoredItemsRequest> request;
  opcua::Check(opcua::CopyNodeId(&token.get(),
                                 &request->RequestHeader.AuthenticationToken));
  request->SubscriptionId = subscription_id;
  opcua::Vector<OpcUa_MonitoredItemCreateRequest> items(count);
  for (int i = 0; i < count; ++i) {
    auto& id = items[i].ItemToMonitor.NodeId;
    id.NamespaceIndex = ns;
    id.Identifier.Numeric =
        static_cast<OpcUa_UInt32>((first + i) % variables + 1);
    items[i].ItemToMonitor.AttributeId = 13;
    items[i].RequestedParameters.ClientHandle =
        static_cast<OpcUa_UInt32>(first + i);
  }
  items.release(&request->NoOfItemsToCreate, &request->ItemsToCreate);
  return request;
}

// The mean of `times` from `begin` to `end` (indexes).
double MeanMs(const std::vector<double>& times, size_t begin, size_t end) {
  double total = 0;
  for (size_t i = begin; i < end; ++i) total += times[i];
  return total / static_cast<double>(end - begin);
}

// Makes the items `first` to `first + kBatch - 1`; an error text or null.
using MakeBatch = std::function<const char*(int first)>;

// Creates every item in batches on a fresh server whose io thread runs on
// a thread of its own, until the io thread has made and subscribed them.
// `prepare` gives the batch maker; releasing it releases the items.
void RunCreation(
    benchmark::State& state,
    const std::function<MakeBatch(InProcessServer&, uint16_t port)>& prepare) {
  for (auto _ : state) {
    uint16_t port = 0;
    auto fixture = StartServer(port);
    if (!fixture) return state.SkipWithError("no server");
    std::vector<double> batch_ms;
    double total_ms = 0;
    {
      IoThread io(fixture->io_context());
      MakeBatch make_batch = prepare(*fixture, port);
      if (!make_batch) return state.SkipWithError("no client");
      const auto start = Clock::now();
      for (int first = 0; first < kItems; first += kBatch) {
        const auto sent = Clock::now();
        if (const char* error = make_batch(first))
          return state.SkipWithError(error);
        batch_ms.push_back(Ms(Clock::now() - sent));
      }
      io.Drain();
      total_ms = Ms(Clock::now() - start);
      make_batch = nullptr;
      io.Drain();
      io.Stop();
      const size_t tenth = batch_ms.size() / 10;
      const double first = MeanMs(batch_ms, 0, tenth);
      const double last =
          MeanMs(batch_ms, batch_ms.size() - tenth, batch_ms.size());
      state.counters["total_ms"] = total_ms;
      state.counters["first_tenth_batch_ms"] = first;
      state.counters["last_tenth_batch_ms"] = last;
      state.counters["last_over_first"] = last / first;
      state.counters["probe_worst_late_ms"] = io.worst_lateness_ms();
    }
    state.SetIterationTime(total_ms / 1000.0);
    fixture->Stop();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_CreateItemsThroughEndpoint(benchmark::State& state) {
  RunCreation(state, [](InProcessServer&, uint16_t port) -> MakeBatch {
    auto client = std::make_shared<RawClient>();
    auto token = std::make_shared<opcua::NodeIdKey>();
    uint32_t subscription_id = 0;
    if (!OpenSubscription(*client, port, 1000.0, *token, subscription_id))
      return nullptr;
    return [client, token, subscription_id](int first) -> const char* {
      auto request = CreateBatch(*token, subscription_id, first, kBatch,
                                 kVariables, kBenchNamespace);
      client->SendRequest(&OpcUa_CreateMonitoredItemsRequest_EncodeableType,
                          &request.get());
      auto raw = client->ReadResponse(60000);
      opcua::Owned<OpcUa_CreateMonitoredItemsResponse> response;
      if (!raw || !RawClient::Decode(
                      *raw, &OpcUa_CreateMonitoredItemsResponse_EncodeableType,
                      &response.get()))
        return "no answer";
      for (OpcUa_Int32 i = 0; i < response->NoOfResults; ++i) {
        if (response->Results[i].StatusCode != OpcUa_Good)
          return "item refused";
      }
      return nullptr;
    };
  });
}
BENCHMARK(BM_CreateItemsThroughEndpoint)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_CreateItemsOnRoot_Baseline(benchmark::State& state) {
  // The variables have no value with a server time, so an item on one that
  // exists delivers nothing at Subscribe; one that cannot be made delivers
  // one Bad value.
  auto bad_values = std::make_shared<std::atomic<int64_t>>(0);
  RunCreation(
      state, [bad_values](InProcessServer& fixture, uint16_t) -> MakeBatch {
        RootNodeManager* root = &fixture.server()->root_node_manager();
        auto items = std::make_shared<
            std::vector<std::shared_ptr<scada::MonitoredItem>>>();
        items->reserve(kItems);
        return [root, items, bad_values](int first) -> const char* {
          for (int i = first; i < first + kBatch; ++i) {
            auto item = root->CreateMonitoredItem(
                {scada::NodeId(
                     static_cast<scada::NumericId>(i % kVariables + 1),
                     kBenchNamespace),
                 scada::AttributeId::VALUE},
                std::monostate());
            if (!item) return "no item";
            item->set_data_change_handler(
                [bad_values](const scada::DataValue&) { ++*bad_values; });
            item->Subscribe();
            items->push_back(std::move(item));
          }
          return nullptr;
        };
      });
  state.counters["bad_values"] = static_cast<double>(bad_values->load());
}
BENCHMARK(BM_CreateItemsOnRoot_Baseline)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Notifications ----

constexpr int kStreamItems = 100'000;
constexpr int64_t kChanges = 1'000'000;
constexpr int kOutstandingPublishes = 8;
constexpr int kNotificationsPerMessage = 10'000;

// Values of plain handles, one per node i + 1 of namespace 2, made into
// items the way the server makes them: on the io thread, behind the
// thread-safe wrapper.
class HandleItemService final : public scada::MonitoredItemService,
                                public session_bench::NullAttributeService,
                                public session_bench::NullViewService {
 public:
  explicit HandleItemService(boost::asio::io_context& io) : io_(io) {
    for (int i = 0; i < kStreamItems; ++i)
      handles_.push_back(scada::VariableHandleImpl::Create());
  }

  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId& value_id,
      const scada::MonitoringParameters&) override {
    const size_t index = value_id.node_id.GetNumericId() - 1;
    if (index >= handles_.size()) return nullptr;
    return std::make_shared<MonitoredItemThreadSafe>(
        io_,
        [handle = handles_[index]]() -> std::shared_ptr<scada::MonitoredItem> {
          return scada::CreateMonitoredItem(handle);
        });
  }

  // The node classes that CreateMonitoredItems checks, answered on the io
  // thread as the server's services answer: a handle's node is there, any
  // other is unknown.
  void Read(const std::vector<scada::ReadValueId>& ids,
            scada::ReadCallback callback) override {
    boost::asio::post(io_, [this, ids, callback = std::move(callback)] {
      std::vector<scada::DataValue> values;
      values.reserve(ids.size());
      for (const scada::ReadValueId& id : ids) {
        const bool known = id.node_id.is_numeric() &&
                           id.node_id.GetNumericId() >= 1 &&
                           id.node_id.GetNumericId() <= handles_.size();
        values.push_back(known ? scada::DataValue()
                               : scada::DataValue(
                                     scada::StatusCode::Bad_WrongNodeId));
      }
      callback(scada::StatusCode::Good, std::move(values));
    });
  }

  // On the io thread: a change of handle `index`.
  void Update(int index, const scada::DataValue& value) {
    handles_[static_cast<size_t>(index)]->UpdateData(value);
  }

  // On the io thread: `count` changes round-robin from `next`, re-posted
  // in slices so that the io thread serves everything else between them.
  void Publish(int64_t next, int64_t count, std::atomic<int64_t>& done) {
    const int64_t end = std::min(count, next + 1000);
    const base::Time now = base::Time::Now();
    for (int64_t i = next; i < end; ++i) {
      handles_[static_cast<size_t>(i % kStreamItems)]->UpdateData(
          scada::DataValue(static_cast<double>(i), 0, now, now));
    }
    done = end;
    if (end < count)
      boost::asio::post(
          io_, [this, end, count, &done] { Publish(end, count, done); });
  }

 private:
  boost::asio::io_context& io_;
  std::vector<std::shared_ptr<scada::VariableHandleImpl>> handles_;
};

uint32_t SendPublish(RawClient& client, const opcua::NodeIdKey& token,
                     uint32_t subscription_id, uint32_t acknowledge) {
  opcua::Owned<OpcUa_PublishRequest> publish;
  opcua::Check(opcua::CopyNodeId(&token.get(),
                                 &publish->RequestHeader.AuthenticationToken));
  if (acknowledge != 0) {
    opcua::Vector<OpcUa_SubscriptionAcknowledgement> acks(1);
    acks[0].SubscriptionId = subscription_id;
    acks[0].SequenceNumber = acknowledge;
    acks.release(&publish->NoOfSubscriptionAcknowledgements,
                 &publish->SubscriptionAcknowledgements);
  }
  return client.SendRequest(&OpcUa_PublishRequest_EncodeableType,
                            &publish.get());
}

// The notifications of a Publish response read by `client`; -1 when none
// came. Those whose value is at least `final_from` are added to `finals`.
int64_t ReadNotifications(RawClient& client, uint32_t& sequence_number,
                          double final_from = 0, int64_t* finals = nullptr) {
  auto raw = client.ReadResponse(30000);
  if (!raw) return -1;
  opcua::Owned<OpcUa_PublishResponse> response;
  if (!RawClient::Decode(*raw, &OpcUa_PublishResponse_EncodeableType,
                         &response.get()))
    return -1;
  const auto& message = response->NotificationMessage;
  sequence_number =
      message.NoOfNotificationData > 0 ? message.SequenceNumber : 0;
  int64_t count = 0;
  for (OpcUa_Int32 i = 0; i < message.NoOfNotificationData; ++i) {
    const auto& data = message.NotificationData[i];
    if (data.Body.EncodeableObject.Type ==
        &OpcUa_DataChangeNotification_EncodeableType) {
      const auto* change = static_cast<const OpcUa_DataChangeNotification*>(
          data.Body.EncodeableObject.Object);
      count += change->NoOfMonitoredItems;
      for (OpcUa_Int32 j = 0; finals && j < change->NoOfMonitoredItems; ++j) {
        if (change->MonitoredItems[j].Value.Value.Value.Double >= final_from)
          ++*finals;
      }
    }
  }
  return count;
}

void BM_NotificationsThroughEndpoint(benchmark::State& state) {
  boost::asio::io_context io_context;
  HandleItemService service(io_context);
  IoThread io(io_context);
  std::unique_ptr<OpcUaServer> server =
      opcua_testing::StartServerOnFreePort(service);
  if (!server) return state.SkipWithError("no server");
  RawClient client;
  opcua::NodeIdKey token;
  uint32_t subscription_id = 0;
  if (!OpenSubscription(client, server->port_for_testing(), 10.0, token,
                        subscription_id))
    return state.SkipWithError("no subscription");
  for (int first = 0; first < kStreamItems; first += kBatch) {
    auto request =
        CreateBatch(token, subscription_id, first, kBatch, kStreamItems, 2);
    client.SendRequest(&OpcUa_CreateMonitoredItemsRequest_EncodeableType,
                       &request.get());
    if (!client.ReadResponse(60000)) return state.SkipWithError("no answer");
  }
  io.Drain();
  auto subscription = server->endpoint_for_testing()
                          ->FindSession(token.get())
                          ->FindSubscription(subscription_id);
  // Nothing delivered at Subscribe: the handles had no value yet.
  int64_t received = 0;
  int64_t dropped = 0;
  double seconds = 0;
  // Always this many requests wait at the server, across iterations too.
  for (int i = 0; i < kOutstandingPublishes; ++i)
    SendPublish(client, token, subscription_id, 0);
  for (auto _ : state) {
    const uint64_t dropped_before = subscription->dropped_notifications();
    std::atomic<int64_t> done{0};
    const auto start = Clock::now();
    boost::asio::post(io_context, [&] { service.Publish(0, kChanges, done); });
    int64_t got = 0;
    int64_t finals = 0;
    uint32_t sequence = 0;
    // The last round of changes gives each item its final value.
    while (finals + static_cast<int64_t>(subscription->dropped_notifications() -
                                         dropped_before) <
           kStreamItems) {
      const int64_t count = ReadNotifications(
          client, sequence, static_cast<double>(kChanges - kStreamItems),
          &finals);
      if (count < 0) return state.SkipWithError("no answer");
      got += count;
      SendPublish(client, token, subscription_id, sequence);
    }
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    received += got;
    dropped += static_cast<int64_t>(subscription->dropped_notifications() -
                                    dropped_before);
  }
  state.counters["notifications_per_s"] = received / seconds;
  state.counters["changes_per_s"] =
      static_cast<double>(kChanges * state.iterations()) / seconds;
  state.counters["dropped"] = static_cast<double>(dropped);
  subscription.reset();
  client.Disconnect();
  server.reset();
  io.Stop();
}
BENCHMARK(BM_NotificationsThroughEndpoint)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Delivery ----

// An item that pushes every change of its server item as it comes,
// converted on the io thread: the endpoint before sampling.
class PushedItem final : public opcua::server::MonitoredItem {
 public:
  explicit PushedItem(std::shared_ptr<scada::MonitoredItem> item)
      : item_(std::move(item)) {}
  void SubscribeDataChange(DataChangeHandler handler) override {
    item_->set_data_change_handler(
        [handler = std::move(handler)](const scada::DataValue& value) {
          opcua::DataValue converted;
          opcua::Convert(value, converted.get());
          handler(std::move(converted));
        });
    item_->Subscribe();
  }
  void SubscribeEvents(EventHandler) override {}

 private:
  std::shared_ptr<scada::MonitoredItem> item_;
};

struct DeliveryCase {
  int items;
  int period_ms;
  double sampling_ms;
  uint32_t queue;
  double publishing_ms;
  // Sessions sharing the items, each with a subscription of its part.
  int clients = 1;
};
const DeliveryCase kDeliveryCases[] = {
    {100'000, 1000, 1000, 1, 1000},
    {10'000, 100, 100, 10, 100},
    {100, 100, 100, 1, 100},
    {30'000, 100, 100, 1, 100},
    // Publishing ten times slower than sampling: the item queues hold the
    // ten values of each item between publishes.
    {10'000, 100, 100, 10, 1000},
    // Sampling and publishing at one period with a queue of one, as most
    // clients ask: each change is published, none replaced unflagged.
    {10'000, 100, 100, 1, 100},
    // The same items in four sessions of 2,500, as several clients of one
    // plant: their subscriptions share the sampler's periods.
    {10'000, 100, 100, 1, 100, 4},
};

// On the io thread: every 10 ms the items whose slot is due change, so that
// each changes once a period, phases spread; value = its change number.
class SteadySignals {
 public:
  // Handles `first` to `first + items - 1`.
  SteadySignals(boost::asio::io_context& io, HandleItemService& service,
                int items, int period_ms, int first = 0)
      : io_(io),
        timer_(io),
        service_(service),
        items_(items),
        period_ms_(period_ms),
        first_(first),
        counts_(static_cast<size_t>(items), 0) {}

  void Start() {
    boost::asio::post(io_, [this] {
      start_ = Clock::now();
      Arm(start_);
    });
  }
  // Waits until the io thread stopped changing.
  void Stop() {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      stopped_ = true;
      timer_.cancel();
      done.set_value();
    });
    done.get_future().wait();
  }
  int64_t changes() const { return changes_.load(); }

 private:
  void Arm(Clock::time_point due) {
    timer_.expires_at(due);
    timer_.async_wait([this, due](const boost::system::error_code& error) {
      if (error || stopped_) return;
      const int slots = period_ms_ / 10;
      const int64_t slot =
          std::chrono::duration_cast<std::chrono::milliseconds>(due - start_)
              .count() /
          10 % slots;
      const base::Time now = base::Time::Now();
      for (int i = static_cast<int>(slot); i < items_; i += slots) {
        service_.Update(first_ + i,
                        scada::DataValue(static_cast<double>(counts_[i]++), 0,
                                         now, now));
        ++changes_;
      }
      Arm(due + std::chrono::milliseconds(10));
    });
  }

  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  HandleItemService& service_;
  const int items_;
  const int period_ms_;
  const int first_;
  std::vector<uint32_t> counts_;
  Clock::time_point start_;
  bool stopped_ = false;
  std::atomic<int64_t> changes_{0};
};

// Calls `fn` with each data change a publish carries.
template <class Fn>
void ForEachDataChange(const OpcUa_NotificationMessage& message, Fn&& fn) {
  for (OpcUa_Int32 n = 0; n < message.NoOfNotificationData; ++n) {
    const auto& body = message.NotificationData[n].Body.EncodeableObject;
    if (body.Type != &OpcUa_DataChangeNotification_EncodeableType) continue;
    const auto* change =
        static_cast<const OpcUa_DataChangeNotification*>(body.Object);
    for (OpcUa_Int32 j = 0; j < change->NoOfMonitoredItems; ++j)
      fn(change->MonitoredItems[j]);
  }
}

// What the client saw of one item.
struct ItemTrack {
  double next = 0;
  bool seen = false;
};

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

double RssBytes() {
  long pages = 0, resident = 0;
  if (FILE* file = fopen("/proc/self/statm", "r")) {
    if (fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(file);
  }
  return static_cast<double>(resident) * sysconf(_SC_PAGESIZE);
}

// A server where one anonymous client may hold a session's 100,000 items
// with the queues they ask, each with its values waiting: by default an
// address holds a quarter of the anonymous share, and the items past it
// would get a queue of one, which loses changes by design.
std::unique_ptr<OpcUaServer> StartRoomyServer(HandleItemService& service) {
  OpcUaLimits limits;
  limits.max_monitored_items = limits.monitored_items_per_user = 400'000;
  limits.max_queued_notifications = limits.queued_notifications_per_user =
      400'000;
  std::unique_ptr<OpcUaServer> server;
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    OpcUaServerContext context{
        service, service, service,
        "opc.tcp://127.0.0.1:" +
            std::to_string(opcua_testing::FreeWildcardPort())};
    context.limits = limits;
    try {
      server = std::make_unique<OpcUaServer>(context);
    } catch (const opcua::StatusCodeException&) {
    }
  }
  return server;
}

// The old delivery, as the baseline: each item pushed by its source.
void UsePushedItems(OpcUaServer& server, HandleItemService& service) {
  opcua::server::Handlers handlers;
  handlers.create_monitored_item =
      [&service](const opcua::ReadValueId& id,
                 const opcua::MonitoringParameters& parameters) {
        auto item = service.CreateMonitoredItem(opcua::Convert(id.get()),
                                                std::monostate());
        return opcua::server::CreateMonitoredItemResult{
            OpcUa_Good, std::make_shared<PushedItem>(std::move(item))};
      };
  server.endpoint_for_testing()->SetHandlers(std::move(handlers));
}

// One client of the delivery: a session whose subscription holds items
// `first` to `first + count - 1`, and what it saw of them (tracks by
// client handle, which is the item's index).
struct DeliveryClient {
  RawClient client;
  opcua::NodeIdKey token;
  uint32_t subscription_id = 0;
  int64_t made = 0;
  std::vector<ItemTrack> tracks;
  int64_t values = 0, lost = 0, unflagged = 0;
  std::vector<double> delays_ms;
  // The CPU its reading thread took, which is the client's, not the
  // server's.
  double cpu = 0;
  const char* error = nullptr;
};

// Opens `d`'s session and subscription and makes its items; an error text
// or null.
const char* OpenDeliveryClient(DeliveryClient& d, const DeliveryCase& c,
                               uint16_t port, int first, int count) {
  if (!OpenSubscription(d.client, port, c.publishing_ms, d.token,
                        d.subscription_id))
    return "no subscription";
  d.tracks.resize(static_cast<size_t>(c.items));
  for (int batch = first; batch < first + count; batch += kBatch) {
    const int size = std::min(kBatch, first + count - batch);
    auto request =
        CreateBatch(d.token, d.subscription_id, batch, size, kStreamItems, 2);
    for (OpcUa_Int32 i = 0; i < request->NoOfItemsToCreate; ++i) {
      request->ItemsToCreate[i].RequestedParameters.SamplingInterval =
          c.sampling_ms;
      request->ItemsToCreate[i].RequestedParameters.QueueSize = c.queue;
    }
    d.client.SendRequest(&OpcUa_CreateMonitoredItemsRequest_EncodeableType,
                         &request.get());
    auto raw = d.client.ReadResponse(60000);
    opcua::Owned<OpcUa_CreateMonitoredItemsResponse> response;
    if (!raw || !RawClient::Decode(
                    *raw, &OpcUa_CreateMonitoredItemsResponse_EncodeableType,
                    &response.get()))
      return "no answer";
    for (OpcUa_Int32 i = 0; i < response->NoOfResults; ++i)
      d.made += response->Results[i].StatusCode == OpcUa_Good;
  }
  return nullptr;
}

// Reads `d`'s Publish responses until `end`, asking the next each time.
void ReadDelivery(DeliveryClient& d, Clock::time_point end) {
  const double cpu_before = ThreadCpuSeconds();
  while (Clock::now() < end) {
    auto raw = d.client.ReadResponse(30000);
    if (!raw) {
      d.error = "no answer";
      break;
    }
    opcua::Owned<OpcUa_PublishResponse> response;
    if (!RawClient::Decode(*raw, &OpcUa_PublishResponse_EncodeableType,
                           &response.get())) {
      d.error = "undecodable";
      break;
    }
    const OpcUa_DateTime now = OpcUa_DateTime_UtcNow();
    const auto& message = response->NotificationMessage;
    ForEachDataChange(
        message, [&](const OpcUa_MonitoredItemNotification& item) {
          if (item.ClientHandle >= d.tracks.size()) return;
          ItemTrack& track = d.tracks[item.ClientHandle];
          const double value = item.Value.Value.Value.Double;
          ++d.values;
          if (track.seen && value > track.next) {
            d.lost += static_cast<int64_t>(value - track.next);
            if ((item.Value.StatusCode & opcua::server::kOverflowInfoBits) !=
                opcua::server::kOverflowInfoBits)
              d.unflagged += static_cast<int64_t>(value - track.next);
          }
          track.seen = true;
          track.next = value + 1;
          // 100 ns units.
          d.delays_ms.push_back(
              static_cast<double>(now - item.Value.SourceTimestamp) / 1e4);
        });
    SendPublish(d.client, d.token, d.subscription_id,
                message.NoOfNotificationData > 0 ? message.SequenceNumber : 0);
  }
  d.cpu += ThreadCpuSeconds() - cpu_before;
}

void RunDelivery(benchmark::State& state, bool pushed) {
  const DeliveryCase& c = kDeliveryCases[state.range(0)];
  boost::asio::io_context io_context;
  HandleItemService service(io_context);
  IoThread io(io_context);
  std::unique_ptr<OpcUaServer> server = StartRoomyServer(service);
  if (!server) return state.SkipWithError("no server");
  if (pushed) UsePushedItems(*server, service);
  // What earlier cases freed is given back first: the items' pages are then
  // new ones, not those freed memory leaves in the process.
  malloc_trim(0);
  const double rss_before = RssBytes();
  std::vector<std::unique_ptr<DeliveryClient>> clients;
  int64_t made = 0;
  const int per_client = (c.items + c.clients - 1) / c.clients;
  for (int first = 0; first < c.items; first += per_client) {
    clients.push_back(std::make_unique<DeliveryClient>());
    if (const char* error =
            OpenDeliveryClient(*clients.back(), c, server->port_for_testing(),
                               first, std::min(per_client, c.items - first)))
      return state.SkipWithError(error);
    made += clients.back()->made;
  }
  io.Drain();
  // The items made: an anonymous address holds a quarter of the anonymous
  // share of them.
  state.counters["items"] = static_cast<double>(made);
  state.counters["rss_per_item_bytes"] =
      (RssBytes() - rss_before) / std::max<int64_t>(made, 1);
  // Another client reads the Server object's clock every 200 ms.
  std::atomic<bool> reading{true};
  std::atomic<int64_t> worst_read_us{0};
  std::thread reader([&] {
    RawClient other;
    if (!other.Handshake(server->port_for_testing())) return;
    opcua::Owned<OpcUa_CreateSessionRequest> create;
    create->RequestedSessionTimeout = 600000;
    other.SendRequest(&OpcUa_CreateSessionRequest_EncodeableType,
                      &create.get());
    auto created = other.ReadResponse();
    opcua::Owned<OpcUa_CreateSessionResponse> session;
    if (!created ||
        !RawClient::Decode(*created,
                           &OpcUa_CreateSessionResponse_EncodeableType,
                           &session.get()) ||
        !other.ActivateSession(session->AuthenticationToken))
      return;
    while (reading) {
      opcua::Owned<OpcUa_ReadRequest> read;
      opcua::Check(opcua::CopyNodeId(&session->AuthenticationToken,
                                     &read->RequestHeader.AuthenticationToken));
      opcua::Vector<OpcUa_ReadValueId> ids(1);
      ids[0].NodeId.Identifier.Numeric = 2258;
      ids[0].AttributeId = 13;
      ids.release(&read->NoOfNodesToRead, &read->NodesToRead);
      const auto sent = Clock::now();
      other.SendRequest(&OpcUa_ReadRequest_EncodeableType, &read.get());
      if (!other.ReadResponse(30000)) break;
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                             Clock::now() - sent)
                             .count();
      if (us > worst_read_us) worst_read_us = us;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  SteadySignals signals(io_context, service, c.items, c.period_ms);
  for (auto& d : clients) {
    for (int i = 0; i < kOutstandingPublishes; ++i)
      SendPublish(d->client, d->token, d->subscription_id, 0);
  }
  double seconds = 0;
  double server_cpu = 0;
  const char* error = nullptr;
  for (auto _ : state) {
    // The server's CPU: the process's less this thread's and the reading
    // clients' threads'.
    double clients_cpu = 0;
    for (const auto& d : clients) clients_cpu -= d->cpu;
    const double cpu_before = ProcessCpuSeconds() - ThreadCpuSeconds();
    signals.Start();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(5);
    std::vector<std::thread> readers;
    for (auto& d : clients)
      readers.emplace_back([&d, end] { ReadDelivery(*d, end); });
    for (auto& thread : readers) thread.join();
    signals.Stop();
    for (const auto& d : clients) {
      clients_cpu += d->cpu;
      if (d->error) error = d->error;
    }
    server_cpu +=
        ProcessCpuSeconds() - ThreadCpuSeconds() - cpu_before - clients_cpu;
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  reading = false;
  reader.join();
  if (error) return state.SkipWithError(error);
  int64_t values = 0, lost = 0, unflagged = 0;
  std::vector<double> delays_ms;
  for (const auto& d : clients) {
    values += d->values;
    lost += d->lost;
    unflagged += d->unflagged;
    delays_ms.insert(delays_ms.end(), d->delays_ms.begin(), d->delays_ms.end());
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  state.counters["values_per_s"] = values / seconds;
  state.counters["delivered"] = static_cast<double>(values);
  // What the queues held at their fullest, with the items.
  state.counters["rss_end_per_item_bytes"] =
      (RssBytes() - rss_before) / std::max<int64_t>(made, 1);
  state.counters["changes_per_s"] = signals.changes() / seconds;
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["lost_unflagged"] = static_cast<double>(unflagged);
  state.counters["delay_p50_ms"] =
      delays_ms.empty() ? 0 : delays_ms[delays_ms.size() / 2];
  state.counters["delay_p95_ms"] =
      delays_ms.empty() ? 0 : delays_ms[delays_ms.size() * 95 / 100];
  state.counters["worst_read_ms"] = worst_read_us.load() / 1000.0;
  state.counters["server_cpu_us_per_value"] =
      values ? 1e6 * server_cpu / static_cast<double>(values) : 0;
  for (auto& d : clients) d->client.Disconnect();
  server.reset();
  io.Stop();
}

void BM_DeliverySampled(benchmark::State& state) { RunDelivery(state, false); }
BENCHMARK(BM_DeliverySampled)
    ->DenseRange(0, 6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_DeliveryPushed_Baseline(benchmark::State& state) {
  RunDelivery(state, true);
}
BENCHMARK(BM_DeliveryPushed_Baseline)
    ->DenseRange(0, 6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Memory per item ----

// The bytes the heap hands out now, in all its arenas (glibc's
// malloc_info: what the system gave less what is free, with the mapped
// blocks).
double HeapInUseBytes() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (!out) return 0;
  malloc_info(0, out);
  fclose(out);
  const std::string info(text, size);
  free(text);
  // The totals of all arenas follow the last arena's element.
  const size_t totals = info.rfind("</heap>");
  if (totals == std::string::npos) return 0;
  auto field = [&](const char* tag) -> double {
    const size_t at = info.find(tag, totals);
    if (at == std::string::npos) return 0;
    const size_t value = info.find("size=\"", at);
    return value == std::string::npos ? 0 : std::atof(info.c_str() + value + 6);
  };
  return field("<system type=\"current\"") - field("<total type=\"fast\"") -
         field("<total type=\"rest\"") + field("<total type=\"mmap\"");
}

// 100,000 items made through the endpoint in batches of 1,000 (queue 1,
// sampling and publishing 1 s) by a client that never publishes, each
// holding one value: on nodes of their own (range 0) or spread over 100
// nodes (range 1). The heap in use and the RSS the items added, per item,
// each over its value just before the items in the same run (the heap's
// free pages given back first, so that what earlier cases freed is not
// reused unseen); `queued` is the values waiting at the end (one an item).
// Beside it the baseline, the old delivery's pushed items.
void RunItemMemory(benchmark::State& state, bool pushed) {
  constexpr int kMemoryItems = 100'000;
  const int nodes = state.range(0) == 0 ? kMemoryItems : 100;
  boost::asio::io_context io_context;
  HandleItemService service(io_context);
  IoThread io(io_context);
  std::unique_ptr<OpcUaServer> server = StartRoomyServer(service);
  if (!server) return state.SkipWithError("no server");
  if (pushed) UsePushedItems(*server, service);
  RawClient client;
  opcua::NodeIdKey token;
  uint32_t subscription_id = 0;
  if (!OpenSubscription(client, server->port_for_testing(), 1000, token,
                        subscription_id))
    return state.SkipWithError("no subscription");
  opcua::server::NotificationBudget& queued =
      server->endpoint_for_testing()->notification_budget();
  for (auto _ : state) {
    io.Drain();
    malloc_trim(0);
    const double heap_before = HeapInUseBytes();
    const double rss_before = RssBytes();
    for (int first = 0; first < kMemoryItems; first += kBatch) {
      auto request = CreateBatch(token, subscription_id, first, kBatch, nodes,
                                 2);
      for (OpcUa_Int32 i = 0; i < request->NoOfItemsToCreate; ++i) {
        request->ItemsToCreate[i].RequestedParameters.SamplingInterval = 1000;
        request->ItemsToCreate[i].RequestedParameters.QueueSize = 1;
      }
      client.SendRequest(&OpcUa_CreateMonitoredItemsRequest_EncodeableType,
                         &request.get());
      auto raw = client.ReadResponse(60000);
      opcua::Owned<OpcUa_CreateMonitoredItemsResponse> response;
      if (!raw || !RawClient::Decode(
                      *raw, &OpcUa_CreateMonitoredItemsResponse_EncodeableType,
                      &response.get()))
        return state.SkipWithError("no answer");
      for (OpcUa_Int32 i = 0; i < response->NoOfResults; ++i) {
        if (response->Results[i].StatusCode != OpcUa_Good)
          return state.SkipWithError("item refused");
      }
    }
    // Each node gets a value; the items take it within a sampling interval.
    boost::asio::post(io_context, [&service, nodes] {
      const base::Time now = base::Time::Now();
      for (int i = 0; i < nodes; ++i)
        service.Update(i, scada::DataValue(1.5, 0, now, now));
    });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (queued.total() < static_cast<size_t>(kMemoryItems) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.Drain();
    state.counters["heap_per_item_bytes"] =
        (HeapInUseBytes() - heap_before) / kMemoryItems;
    state.counters["rss_per_item_bytes"] =
        (RssBytes() - rss_before) / kMemoryItems;
    state.counters["queued"] = static_cast<double>(queued.total());
  }
  client.Disconnect();
  server.reset();
  io.Stop();
}

void BM_ItemMemory(benchmark::State& state) { RunItemMemory(state, false); }
BENCHMARK(BM_ItemMemory)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ItemMemoryPushed_Baseline(benchmark::State& state) {
  RunItemMemory(state, true);
}
BENCHMARK(BM_ItemMemoryPushed_Baseline)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- A crowd that never publishes ----

constexpr int kCrowdItems = 60'000;
constexpr uint32_t kCrowdQueue = 100;
constexpr int kWatchedItems = 100;
constexpr int kLogins = 20;

// The values of one client's subscription read for `seconds`; the values
// delivered, or -1. Publishes as each response comes; adds to `lost` the
// changes missing between two values of an item (handles index `tracks`).
int64_t ReadValuesFor(RawClient& client, const opcua::NodeIdKey& token,
                      uint32_t subscription_id, double seconds,
                      std::vector<ItemTrack>& tracks, int64_t& lost) {
  int64_t values = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    auto raw = client.ReadResponse(30000);
    if (!raw) return -1;
    opcua::Owned<OpcUa_PublishResponse> response;
    if (!RawClient::Decode(*raw, &OpcUa_PublishResponse_EncodeableType,
                           &response.get()))
      return -1;
    const auto& message = response->NotificationMessage;
    ForEachDataChange(message,
                      [&](const OpcUa_MonitoredItemNotification& item) {
                        ++values;
                        if (item.ClientHandle >= tracks.size()) return;
                        ItemTrack& track = tracks[item.ClientHandle];
                        const double value = item.Value.Value.Value.Double;
                        if (track.seen && value > track.next)
                          lost += static_cast<int64_t>(value - track.next);
                        track.seen = true;
                        track.next = value + 1;
                      });
    SendPublish(client, token, subscription_id,
                message.NoOfNotificationData > 0 ? message.SequenceNumber : 0);
  }
  return values;
}

// Two ordinary users, each asking 60,000 items of queue 100 on a signal
// that changes every 10 ms (granted as the endpoint's notification budget
// grants: a share of queue 100, the rest queue 1) and never publishing;
// meanwhile an anonymous client logs in anew (Hello, OpenSecureChannel,
// CreateSession, ActivateSession) every 250 ms, and another holds 100 items
// of queue 1 on signals changing every 100 ms, sampled and published at
// 100 ms. Its values a second, per item (10 of 10 wanted), and the logins'
// p95 and worst, beside the baseline: the same without the crowd
// (range 0).
void BM_SamplingCrowd(benchmark::State& state) {
  const bool crowd = state.range(0) != 0;
  boost::asio::io_context io_context;
  HandleItemService service(io_context);
  IoThread io(io_context);
  std::unique_ptr<OpcUaServer> server =
      opcua_testing::StartServerOnFreePort(service);
  if (!server) return state.SkipWithError("no server");
  auto& endpoint = *server->endpoint_for_testing();
  const uint16_t port = server->port_for_testing();
  // The crowd's subscriptions, made as the endpoint makes them (its
  // sampler, its item source), charged to two users of their own budget of
  // the endpoint's default limits.
  std::vector<std::shared_ptr<opcua::server::Subscription>> subscriptions;
  size_t granted_large = 0;
  if (crowd) {
    auto anchor = endpoint.CreateSession(OpcUa_String{}, 600000);
    anchor->Activate(0, "10.9.0.1", /*anonymous=*/true);
    // The endpoint's own budget of queued notifications, as its sessions'
    // subscriptions have it: the crowd's full queues shed there, beside
    // the watched client's (not owned: the subscriptions go first).
    std::shared_ptr<opcua::server::NotificationBudget> budget(
        std::shared_ptr<void>(), &endpoint.notification_budget());
    for (const char* user : {"u1", "u2"}) {
      opcua::server::SubscriptionParams params;
      params.id = static_cast<uint32_t>(subscriptions.size() + 1);
      params.publishing_interval = 1000;
      params.lifetime_count = 3600;
      params.max_keep_alive_count = 1000;
      params.sampler = endpoint.sampler().shared_from_this();
      params.notification_budget = budget;
      params.principal = Principal::ForUser(user, false);
      params.create_monitored_item = anchor->handlers().create_monitored_item;
      auto subscription =
          std::make_shared<opcua::server::Subscription>(std::move(params));
      subscription->Start();
      for (int first = 0; first < kCrowdItems; first += kBatch) {
        // All on handle 0, the 10 ms signal.
        auto request = CreateBatch(opcua::NodeIdKey(), 0, first, kBatch, 1, 2);
        for (OpcUa_Int32 i = 0; i < request->NoOfItemsToCreate; ++i) {
          request->ItemsToCreate[i].RequestedParameters.SamplingInterval = 10;
          request->ItemsToCreate[i].RequestedParameters.QueueSize =
              kCrowdQueue;
        }
        subscription->CreateMonitoredItems(
            request.get(),
            [&](opcua::Owned<OpcUa_CreateMonitoredItemsResponse>&& answer) {
              for (OpcUa_Int32 i = 0; i < answer->NoOfResults; ++i)
                granted_large += answer->Results[i].RevisedQueueSize > 1;
            });
      }
      subscriptions.push_back(std::move(subscription));
    }
  }
  // The watched client: handles 1 to 100.
  RawClient watcher;
  opcua::NodeIdKey token;
  uint32_t subscription_id = 0;
  if (!OpenSubscription(watcher, port, 100.0, token, subscription_id))
    return state.SkipWithError("no subscription");
  {
    auto request =
        CreateBatch(token, subscription_id, 0, kWatchedItems, kStreamItems, 2);
    for (OpcUa_Int32 i = 0; i < request->NoOfItemsToCreate; ++i) {
      request->ItemsToCreate[i].ItemToMonitor.NodeId.Identifier.Numeric =
          static_cast<OpcUa_UInt32>(i + 2);
      request->ItemsToCreate[i].RequestedParameters.SamplingInterval = 100;
      request->ItemsToCreate[i].RequestedParameters.QueueSize = 1;
    }
    watcher.SendRequest(&OpcUa_CreateMonitoredItemsRequest_EncodeableType,
                        &request.get());
    if (!watcher.ReadResponse(60000)) return state.SkipWithError("no answer");
  }
  SteadySignals fast(io_context, service, 1, 10);
  SteadySignals watched(io_context, service, kWatchedItems, 100, 1);
  fast.Start();
  watched.Start();
  for (int i = 0; i < kOutstandingPublishes; ++i)
    SendPublish(watcher, token, subscription_id, 0);
  // Settle: the crowd's queues fill.
  std::vector<ItemTrack> tracks(kWatchedItems);
  int64_t lost = 0;
  if (ReadValuesFor(watcher, token, subscription_id, 2.0, tracks, lost) < 0)
    return state.SkipWithError("no answer");
  lost = 0;
  std::vector<double> logins_ms;
  int failed_logins = 0;
  int64_t values = 0;
  double seconds = 0;
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    std::atomic<bool> logging{true};
    std::thread logins([&] {
      for (int i = 0; i < kLogins && logging; ++i) {
        const auto start = Clock::now();
        RawClient client;
        bool ok = client.Handshake(port);
        opcua::Owned<OpcUa_CreateSessionRequest> create;
        create->RequestedSessionTimeout = 60000;
        if (ok)
          client.SendRequest(&OpcUa_CreateSessionRequest_EncodeableType,
                             &create.get());
        std::optional<opcua_testing::RawResponse> created;
        if (ok) created = client.ReadResponse(10000);
        opcua::Owned<OpcUa_CreateSessionResponse> session;
        ok = created &&
             RawClient::Decode(*created,
                               &OpcUa_CreateSessionResponse_EncodeableType,
                               &session.get()) &&
             client.ActivateSession(session->AuthenticationToken);
        if (ok)
          logins_ms.push_back(Ms(Clock::now() - start));
        else
          ++failed_logins;
        if (ok) {
          // Closed, so that the anonymous places come back.
          opcua::Owned<OpcUa_CloseSessionRequest> close;
          opcua::Check(
              opcua::CopyNodeId(&session->AuthenticationToken,
                                &close->RequestHeader.AuthenticationToken));
          close->DeleteSubscriptions = true;
          client.SendRequest(&OpcUa_CloseSessionRequest_EncodeableType,
                             &close.get());
          client.ReadResponse(10000);
        }
        client.Disconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
    const auto start = Clock::now();
    const int64_t got = ReadValuesFor(watcher, token, subscription_id,
                                      0.3 * kLogins, tracks, lost);
    logging = false;
    logins.join();
    if (got < 0) return state.SkipWithError("no answer");
    values += got;
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  const double cpu = ProcessCpuSeconds() - cpu_before;
  fast.Stop();
  watched.Stop();
  std::sort(logins_ms.begin(), logins_ms.end());
  state.counters["login_p95_ms"] =
      logins_ms.empty() ? 0 : logins_ms[logins_ms.size() * 95 / 100];
  state.counters["login_worst_ms"] = logins_ms.empty() ? 0 : logins_ms.back();
  state.counters["logins_failed"] = failed_logins;
  state.counters["watched_values_per_item_s"] =
      values / seconds / kWatchedItems;
  state.counters["watched_lost"] = static_cast<double>(lost);
  state.counters["crowd_items_queue_gt_1"] = static_cast<double>(granted_large);
  state.counters["process_cpu_percent"] = 100.0 * cpu / seconds;
  for (auto& subscription : subscriptions) subscription->Close();
  subscriptions.clear();
  watcher.Disconnect();
  server.reset();
  io.Stop();
}
BENCHMARK(BM_SamplingCrowd)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Idle subscriptions ----

void RunIdle(benchmark::State& state, bool subscribe) {
  boost::asio::io_context io_context;
  HandleItemService service(io_context);
  IoThread io(io_context);
  std::unique_ptr<OpcUaServer> server =
      opcua_testing::StartServerOnFreePort(service);
  if (!server) return state.SkipWithError("no server");
  auto& endpoint = *server->endpoint_for_testing();
  std::vector<std::shared_ptr<opcua::server::Session>> sessions;
  size_t made = 0;
  while (subscribe && made < opcua::server::kMaxAnonymousSubscriptions) {
    auto session = endpoint.CreateSession(OpcUa_String{}, 600000);
    session->Activate(0, "127.0.0.1", /*anonymous=*/true);
    sessions.push_back(session);
    for (size_t i = 0; i < opcua::server::Session::kMaxSubscriptions; ++i) {
      opcua::Owned<OpcUa_CreateSubscriptionRequest> request;
      request->RequestedPublishingInterval = 1000;
      request->RequestedLifetimeCount = 0xFFFFFFFF;
      request->RequestedMaxKeepAliveCount = 100;
      std::shared_ptr<opcua::server::Subscription> subscription;
      try {
        subscription = session->CreateSubscription(request.get());
      } catch (const opcua::StatusCodeException&) {
        break;
      }
      ++made;
      auto items = CreateBatch(opcua::NodeIdKey(), 0, 0, 1, kStreamItems, 2);
      subscription->CreateMonitoredItems(
          items.get(),
          [](opcua::Owned<OpcUa_CreateMonitoredItemsResponse>&&) {});
      opcua::Owned<OpcUa_DeleteMonitoredItemsRequest> remove;
      opcua::Vector<OpcUa_UInt32> ids(1);
      ids[0] = 1;
      ids.release(&remove->NoOfMonitoredItemIds, &remove->MonitoredItemIds);
      subscription->DeleteMonitoredItems(
          remove.get(),
          [](opcua::Owned<OpcUa_DeleteMonitoredItemsResponse>&&) {});
    }
  }
  io.Drain();
  for (auto _ : state) {
    const double cpu = ProcessCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    state.counters["cpu_percent"] =
        100.0 * (ProcessCpuSeconds() - cpu) / elapsed;
  }
  state.counters["subscriptions"] = static_cast<double>(made);
  state.counters["sampler_ticking"] = endpoint.sampler().ticking();
  for (auto& session : sessions) session->Close();
  sessions.clear();
  server.reset();
  io.Stop();
}

void BM_IdleSubscriptions(benchmark::State& state) { RunIdle(state, true); }
BENCHMARK(BM_IdleSubscriptions)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_IdleEndpoint_Baseline(benchmark::State& state) {
  RunIdle(state, false);
}
BENCHMARK(BM_IdleEndpoint_Baseline)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The body of a Publish response of 10,000 data changes, one Double with
// both times each, in one DataChangeNotification as the server packs them.
std::string PreEncodedPublishBody() {
  opcua::Owned<OpcUa_PublishResponse> response;
  response->SubscriptionId = 1;
  response->NotificationMessage.SequenceNumber = 1;
  opcua::Vector<OpcUa_ExtensionObject> data(1);
  OpcUa_DataChangeNotification* change = nullptr;
  opcua::Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_DataChangeNotification_EncodeableType, &data[0],
      reinterpret_cast<void**>(&change)));
  opcua::Vector<OpcUa_MonitoredItemNotification> items(
      kNotificationsPerMessage);
  for (int i = 0; i < kNotificationsPerMessage; ++i) {
    items[i].ClientHandle = static_cast<uint32_t>(i);
    items[i].Value.Value.Datatype = OpcUaType_Double;
    items[i].Value.Value.Value.Double = i * 0.5;
    items[i].Value.SourceTimestamp = 133000000000000000 + i;
    items[i].Value.ServerTimestamp = 133000000000000000 + i;
  }
  items.release(&change->NoOfMonitoredItems, &change->MonitoredItems);
  data.release(&response->NotificationMessage.NoOfNotificationData,
               &response->NotificationMessage.NotificationData);
  return RawClient::Body(&OpcUa_PublishResponse_EncodeableType,
                         &response.get());
}

// `body` as the answer to `request_id`, in MSG chunks of the client's
// buffer size.
std::string Chunked(const std::string& body, uint32_t request_id) {
  constexpr size_t kChunkBody = (1 << 20) - 24;
  std::string chunks;
  uint32_t sequence = request_id * 100;
  for (size_t offset = 0; offset < body.size(); offset += kChunkBody) {
    const bool final = offset + kChunkBody >= body.size();
    chunks += RawClient::Chunk("MSG", final ? 'F' : 'C', 1, 1, sequence++,
                               request_id, body.substr(offset, kChunkBody));
  }
  return chunks;
}

void BM_NotificationsPreEncoded_Baseline(benchmark::State& state) {
  const int messages = static_cast<int>(kChanges / kNotificationsPerMessage);
  const std::string body = PreEncodedPublishBody();
  std::vector<std::string> encoded;
  for (int i = 0; i < messages; ++i)
    encoded.push_back(Chunked(body, static_cast<uint32_t>(i + 1)));
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, 1);
  RawClient client;
  if (!client.Connect(ntohs(address.sin_port)))
    return state.SkipWithError("no socket");
  int writer = accept(listener, nullptr, nullptr);
  int64_t received = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread send([&] {
      for (const std::string& message : encoded) {
        for (size_t sent = 0; sent < message.size();) {
          const ssize_t n =
              write(writer, message.data() + sent, message.size() - sent);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
      }
    });
    int64_t got = 0;
    uint32_t sequence = 0;
    for (int i = 0; i < messages; ++i) {
      const int64_t count = ReadNotifications(client, sequence);
      if (count < 0) break;
      got += count;
    }
    send.join();
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    received += got;
  }
  state.counters["notifications_per_s"] = received / seconds;
  client.Disconnect();
  close(writer);
  close(listener);
}
BENCHMARK(BM_NotificationsPreEncoded_Baseline)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
