// Speed of the OPC UA server's deep copy: a notification message of 1,000
// data changes copied through the binary codec (encode, then decode), beside
// the baseline, a hand-written field-by-field copy of the same structures.
//
// Read of 10,000 ids through the endpoint of a real server (raw client on
// loopback) beside the baseline, the same Read on that server's root node
// manager called in-process. The server runs on a configuration of 10,000
// analog items, whose values the Read asks for.
//
// Publish throughput: a subscription with a full queue answers several
// outstanding Publish requests of the raw client on loopback (notifications
// per second), beside the baseline, the same Publish responses encoded
// beforehand and written to a loopback socket and read back.
//
// Bytes on the wire per value: a subscription's Publish response of 100,
// 1,000 and 10,000 queued data changes, built and encoded, beside the
// baseline, the same values as one DataChangeNotification each, built and
// encoded (counter bytes_per_value).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "bench/session_bench_util.h"
#include "benchmark/benchmark.h"
#include "core/monitored_item_service.h"
#include "core/standard_node_ids.h"
#include "server/opcua/opcua_conversions.h"
#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/opcua_server.h"
#include "server/opcua/opcua_subscription.h"
#include "server/opcua/stack/testing/raw_client.h"
#include "server/node_managers/root_node_manager.h"
#include "server/opcua/testing/free_port.h"
#include "server/opcua/testing/server_on_free_port.h"
#include "server/server.h"
#include "server/testing/in_process_server.h"

namespace {

// Both deep copy benchmarks build their source with this many entries and report the same number
// of items per iteration, so their rates compare directly.
constexpr int kEntries = 1000;

// One data-change notification of `entries` Double values with both times.
void FillMessage(OpcUa_NotificationMessage& message, int entries) {
  message.SequenceNumber = 42;
  message.PublishTime = OpcUa_DateTime_UtcNow();
  // The array belongs to this wrapper until release hands its pointer and count to the message,
  // which owns it from then on. The items below go into the notification the same way.
  opcua::Vector<OpcUa_ExtensionObject> data(1);
  OpcUa_DataChangeNotification* change = nullptr;
  // Creates the notification inside data[0] and points `change` at it. `change` is therefore only
  // a way in: the extension object owns the body, and nothing here frees it separately.
  opcua::Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_DataChangeNotification_EncodeableType, &data[0],
      reinterpret_cast<void**>(&change)));
  opcua::Vector<OpcUa_MonitoredItemNotification> items(entries);
  for (int i = 0; i < entries; ++i) {
    // Each entry differs from the next: entry 3 gets handle 3, value 1.5 and both times at the
    // base plus 3. The handle is simply the index.
    items[i].ClientHandle = static_cast<OpcUa_UInt32>(i);
    items[i].Value.Value.Datatype = OpcUaType_Double;
    items[i].Value.Value.Value.Double = i * 0.5;
    items[i].Value.SourceTimestamp = 133000000000000000 + i;
    items[i].Value.ServerTimestamp = 133000000000000000 + i;
  }
  items.release(&change->NoOfMonitoredItems, &change->MonitoredItems);
  data.release(&message.NoOfNotificationData, &message.NotificationData);
}

// The baseline: what a copy written for exactly these structures does.
void CopyDataValueByHand(const OpcUa_DataValue& source,
                         OpcUa_DataValue& target) {
  target.Value.Datatype = source.Value.Datatype;
  target.Value.ArrayType = source.Value.ArrayType;
  // Takes the Double member of the union whatever Datatype says, which holds because FillMessage
  // writes nothing but Doubles. A string or an array keeps a pointer here, so it would need an
  // allocation of its own; a plain assignment would leave two messages owning one buffer.
  target.Value.Value.Double = source.Value.Value.Double;  // scalars only
  target.StatusCode = source.StatusCode;
  target.SourceTimestamp = source.SourceTimestamp;
  target.ServerTimestamp = source.ServerTimestamp;
  target.SourcePicoseconds = source.SourcePicoseconds;
  target.ServerPicoseconds = source.ServerPicoseconds;
}

// Rebuilds the message level by level, allocating a new array or body wherever the source has one,
// so that the two messages share no memory. The target must come in empty, since release
// overwrites its array pointers.
void CopyMessageByHand(const OpcUa_NotificationMessage& source,
                       OpcUa_NotificationMessage& target) {
  target.SequenceNumber = source.SequenceNumber;
  target.PublishTime = source.PublishTime;
  opcua::Vector<OpcUa_ExtensionObject> data(source.NoOfNotificationData);
  for (OpcUa_Int32 i = 0; i < source.NoOfNotificationData; ++i) {
    // An unchecked cast: each extension object must hold a decoded DataChangeNotification, as
    // FillMessage makes them. Another notification type or a body still in encoded form would be
    // read as the wrong structure.
    const auto& from = *static_cast<const OpcUa_DataChangeNotification*>(
        source.NotificationData[i].Body.EncodeableObject.Object);
    OpcUa_DataChangeNotification* to = nullptr;
    opcua::Check(OpcUa_EncodeableObject_CreateExtension(
        &OpcUa_DataChangeNotification_EncodeableType, &data[i],
        reinterpret_cast<void**>(&to)));
    opcua::Vector<OpcUa_MonitoredItemNotification> items(
        from.NoOfMonitoredItems);
    for (OpcUa_Int32 j = 0; j < from.NoOfMonitoredItems; ++j) {
      items[j].ClientHandle = from.MonitoredItems[j].ClientHandle;
      CopyDataValueByHand(from.MonitoredItems[j].Value, items[j].Value);
    }
    items.release(&to->NoOfMonitoredItems, &to->MonitoredItems);
  }
  data.release(&target.NoOfNotificationData, &target.NotificationData);
}

void BM_NotificationDeepCopy(benchmark::State& state) {
  opcua::Owned<OpcUa_NotificationMessage> source;
  FillMessage(source.get(), kEntries);
  for (auto _ : state) {
    // Declared inside the loop, so each iteration pays for allocating the copy and for freeing it.
    // The baseline does the same, which keeps the two figures comparable.
    opcua::Owned<OpcUa_NotificationMessage> copy;
    opcua::DeepCopy(source.get(), copy.get());
    benchmark::DoNotOptimize(copy->NotificationData);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_NotificationDeepCopy);

void BM_NotificationCopyByHand_Baseline(benchmark::State& state) {
  opcua::Owned<OpcUa_NotificationMessage> source;
  FillMessage(source.get(), kEntries);
  for (auto _ : state) {
    opcua::Owned<OpcUa_NotificationMessage> copy;
    CopyMessageByHand(source.get(), copy.get());
    benchmark::DoNotOptimize(copy->NotificationData);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_NotificationCopyByHand_Baseline);

// Sets three things that must agree: the rows WriteBenchItems inserts, the ids each Read asks for,
// and the number of good values both Read benchmarks demand at the end.
constexpr int kReadIds = 10000;

// Numeric ids run from 1 to kReadIds, the same numbers WriteBenchItems uses as row IDs. An id
// without a row would make the good-value check of both Read benchmarks fail.
std::vector<scada::ReadValueId> BenchReadIds() {
  std::vector<scada::ReadValueId> ids;
  for (int i = 0; i < kReadIds; ++i)
    ids.push_back({scada::NodeId(static_cast<scada::NumericId>(i + 1), 2),
                   scada::AttributeId::VALUE});
  return ids;
}

constexpr int kPublishRequests = 4;
// Both publish benchmarks count this many notifications for each response, 4 x 10,000 = 40,000 per
// iteration. BM_PublishFullQueue queues that total and reads four responses, so its rate rests on
// the server packing 10,000 changes into each one.
constexpr int kNotificationsPerMessage = 10000;

class BenchServices final : public session_bench::NullAttributeService,
                            public session_bench::NullViewService,
                            public scada::MonitoredItemService {
  // Null will do here because no benchmark on these services asks for a monitored item over the
  // wire: the notifications are put straight into the subscription's queue.
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId&, const scada::MonitoringParameters&) override {
    return nullptr;
  }
};

// Data changes of handles `first` to `first + count - 1`, one Double value
// with its source time each, in one DataChangeNotification.
opcua::Owned<OpcUa_ExtensionObject> BenchNotifications(uint32_t first,
                                                       int count) {
  opcua::Owned<OpcUa_ExtensionObject> note;
  OpcUa_DataChangeNotification* change = nullptr;
  opcua::Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_DataChangeNotification_EncodeableType, &note.get(),
      reinterpret_cast<void**>(&change)));
  opcua::Vector<OpcUa_MonitoredItemNotification> items(count);
  for (int i = 0; i < count; ++i) {
    const uint32_t handle = first + static_cast<uint32_t>(i);
    items[i].ClientHandle = handle;
    items[i].Value.Value.Datatype = OpcUaType_Double;
    items[i].Value.Value.Value.Double = handle * 0.5;
    // Only the source time is set, and that decides the size on the wire. With the good status and
    // the unset fields left out, the OPC UA binary form of an entry takes 4 bytes for the handle,
    // 1 for the field mask, 9 for the Double variant and 8 for the time, 22 in all.
    items[i].Value.SourceTimestamp = 133000000000000000 + handle;
  }
  items.release(&change->NoOfMonitoredItems, &change->MonitoredItems);
  return note;
}

// One data change, as a monitored item queues it.
opcua::Owned<OpcUa_ExtensionObject> BenchNotification(uint32_t handle) {
  return BenchNotifications(handle, 1);
}

// The raw client's channel to `port` and a session; the failed step's
// name, or null.
const char* OpenRawSession(uint16_t port, opcua_testing::RawClient& client,
                           OpcUa_CreateSessionResponse& session) {
  // The steps build on each other: the channel first, then the session, then its activation. The
  // returned texts are string literals, so a caller may keep the pointer and report it later,
  // after its own cleanup.
  if (!client.Handshake(port, 1 << 20)) return "no channel";
  opcua::Owned<OpcUa_CreateSessionRequest> create;
  // In milliseconds, so ten minutes. The session has to outlive the gaps between requests, such as
  // the untimed filling of a queue.
  create->RequestedSessionTimeout = 600000;
  client.SendRequest(&OpcUa_CreateSessionRequest_EncodeableType, &create.get());
  auto created = client.ReadResponse();
  // The order of the operands matters: ActivateSession uses the token that Decode has just written
  // into `session`, and Decode needs a response to be there.
  if (!created ||
      !opcua_testing::RawClient::Decode(
          *created, &OpcUa_CreateSessionResponse_EncodeableType, &session) ||
      !client.ActivateSession(session.AuthenticationToken))
    return "no session";
  return nullptr;
}

// A server on `services`, the raw client's channel and a session; the
// failed step's name, or null.
const char* OpenBenchSession(BenchServices& services,
                             std::unique_ptr<OpcUaServer>& server,
                             opcua_testing::RawClient& client,
                             OpcUa_CreateSessionResponse& session) {
  // Starts a server only if the caller's pointer is empty. The caller owns it either way and must
  // keep both it and `services` alive for as long as the client is used.
  if (!server) server = opcua_testing::StartServerOnFreePort(services);
  if (!server) return "no server";
  return OpenRawSession(server->port_for_testing(), client, session);
}

// The analog items TIT.1 .. TIT.<kReadIds> as configuration rows.
void WriteBenchItems(InProcessServer& fixture) {
  // All inserts share one transaction, so SQLite commits once instead of once for each of the
  // 10,000 rows. Row 3, for example, ends with 'item 3' and '3'. Both callers run this before they
  // start the fixture, so the rows are in place when the server comes up.
  std::string sql =
      "BEGIN;CREATE TABLE \"AnalogItemType\"(ID INTEGER PRIMARY KEY, "
      "ParentNS INTEGER, ParentID INTEGER, DisplayName TEXT, \"Input1\" "
      "TEXT);";
  for (int i = 1; i <= kReadIds; ++i) {
    sql += "INSERT INTO \"AnalogItemType\" VALUES (" + std::to_string(i) +
           ", 7, 24, 'item " + std::to_string(i) + "', '" +
           std::to_string(i) + "');";
  }
  fixture.ExecuteConfigurationSql(sql + "COMMIT;");
}

void BM_PublishFullQueue(benchmark::State& state) {
  // The declaration order is also the teardown order in reverse: the client goes first, then the
  // server, and the services last, since the server was started on them.
  BenchServices services;
  std::unique_ptr<OpcUaServer> server;
  opcua_testing::RawClient client;
  opcua::Owned<OpcUa_CreateSessionResponse> session;
  if (const char* error =
          OpenBenchSession(services, server, client, session.get()))
    return state.SkipWithError(error);
  // Finds the server's own object for the session the client opened over the wire. The
  // subscription is then created on it directly, which gives this function a pointer to enqueue
  // through while the Publish requests still travel over the socket.
  auto found =
      server->endpoint_for_testing()->FindSession(session->AuthenticationToken);
  // Timed with a period that never comes: the queue fills untouched.
  opcua::Owned<OpcUa_CreateSubscriptionRequest> subscribe;
  // In milliseconds, so about eleven and a half days. The answers therefore come from the full
  // queue and do not wait for a publishing cycle.
  subscribe->RequestedPublishingInterval = 1e9;
  subscribe->RequestedLifetimeCount = 0xFFFFFFFF;
  subscribe->RequestedMaxKeepAliveCount = 10;
  subscribe->PublishingEnabled = true;
  auto subscription = found->CreateSubscription(subscribe.get());
  opcua::Owned<OpcUa_PublishRequest> publish;
  // A copy, because the token in the session response and the one in the request header are each
  // freed with their own structure. The same request object is then sent every time.
  opcua::Check(opcua::CopyNodeId(&session->AuthenticationToken,
                                 &publish->RequestHeader.AuthenticationToken));
  for (auto _ : state) {
    // Building and queueing 40,000 notifications is preparation and stays out of the figure. What
    // is timed runs from the first request sent to the last response received.
    state.PauseTiming();
    for (int i = 0; i < kPublishRequests * kNotificationsPerMessage; ++i)
      subscription->Enqueue(BenchNotification(static_cast<uint32_t>(i)));
    state.ResumeTiming();
    for (int i = 0; i < kPublishRequests; ++i)
      client.SendRequest(&OpcUa_PublishRequest_EncodeableType, &publish.get());
    // Reading starts only after all the requests are out, so they are outstanding at the server
    // together. Reading after each send would measure round trips one at a time.
    for (int i = 0; i < kPublishRequests; ++i) {
      auto response = client.ReadResponse();
      if (!response) return state.SkipWithError("no answer");
      benchmark::DoNotOptimize(response->structure.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPublishRequests *
                          kNotificationsPerMessage);
  subscription->Close();
}
void BM_ReadThroughEndpoint(benchmark::State& state) {
  InProcessServer fixture;
  WriteBenchItems(fixture);
  const uint16_t port = opcua_testing::FreeWildcardPort();
  fixture.Start(R"({"configuration": {"driver": "SQLite"}, "opcua": )"
                R"({"enabled": true, "url": "opc.tcp://127.0.0.1:)" +
                std::to_string(port) + R"("}})");
  // The server's io thread, as the executable runs it.
  auto work = boost::asio::make_work_guard(fixture.io_context());
  // The client blocks this thread in its socket calls, so another thread has to run the io
  // context. The work guard keeps run() from returning whenever no handler is pending.
  std::thread io([&] { fixture.io_context().run(); });
  opcua_testing::RawClient client;
  opcua::Owned<OpcUa_CreateSessionResponse> session;
  // An error is kept here, not returned at once: the io thread is already running, and destroying
  // a std::thread that has not been joined ends the process. Failures in the loop break out for
  // the same reason, and the error is reported after the teardown.
  const char* error = OpenRawSession(port, client, session.get());
  opcua::Owned<OpcUa_ReadRequest> read;
  opcua::Check(opcua::CopyNodeId(&session->AuthenticationToken,
                                 &read->RequestHeader.AuthenticationToken));
  read->TimestampsToReturn = 2;
  {
    const auto ids = BenchReadIds();
    opcua::Vector<OpcUa_ReadValueId> nodes(kReadIds);
    for (int i = 0; i < kReadIds; ++i) {
      opcua::Convert(ids[static_cast<size_t>(i)].node_id, nodes[i].NodeId);
      // In OPC UA, attribute 13 is Value, the attribute BenchReadIds names for the baseline, so
      // both benchmarks ask for the same data.
      nodes[i].AttributeId = 13;
    }
    nodes.release(&read->NoOfNodesToRead, &read->NodesToRead);
  }
  size_t good = 0;
  for (auto _ : state) {
    if (error) break;
    client.SendRequest(&OpcUa_ReadRequest_EncodeableType, &read.get());
    auto response = client.ReadResponse();
    if (!response) {
      error = "no answer";
      break;
    }
    opcua::Owned<OpcUa_ReadResponse> decoded;
    opcua_testing::RawClient::Decode(
        *response, &OpcUa_ReadResponse_EncodeableType, &decoded.get());
    // Counted afresh for each Read, so the check after the loop judges the last one. Decoding and
    // counting are part of the timed work.
    good = 0;
    for (OpcUa_Int32 i = 0; i < decoded->NoOfResults; ++i)
      good += decoded->Results[i].StatusCode == 0;
    benchmark::DoNotOptimize(decoded->Results);
  }
  client.Disconnect();
  // The teardown order matters. The client has disconnected by now; the guard is dropped and the
  // context stopped so that run() returns, and the thread is joined before Stop, so that the
  // fixture is shut down with no other thread running its handlers.
  work.reset();
  fixture.io_context().stop();
  io.join();
  fixture.Stop();
  if (error) return state.SkipWithError(error);
  // Every item exists and has its value: the Read is the real one.
  if (good != static_cast<size_t>(kReadIds))
    return state.SkipWithError("not every value was read");
  state.SetItemsProcessed(state.iterations() * kReadIds);
}
// Real time, because much of the work happens on the server's io thread, which the CPU time of the
// benchmark's own thread leaves out.
BENCHMARK(BM_ReadThroughEndpoint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadRootNodeManager_Baseline(benchmark::State& state) {
  InProcessServer fixture;
  WriteBenchItems(fixture);
  fixture.Start();
  RootNodeManager& root = fixture.server()->root_node_manager();
  const auto ids = BenchReadIds();
  size_t good = 0;
  for (auto _ : state) {
    // The callback may run inside Read or later from the io context. It writes to `done`, a local
    // of this iteration, so the iteration must not end before the callback has run; RunUntil
    // drives the context on this thread when Read returns first.
    bool done = false;
    root.Read(ids, [&](scada::Status&&, std::vector<scada::DataValue>&& read) {
      good = 0;
      for (const auto& value : read) good += value.status_code == scada::StatusCode::Good;
      benchmark::DoNotOptimize(read.data());
      done = true;
    });
    if (!done) fixture.RunUntil([&] { return done; });
  }
  fixture.Stop();
  if (good != static_cast<size_t>(kReadIds))
    return state.SkipWithError("not every value was read");
  state.SetItemsProcessed(state.iterations() * kReadIds);
}
BENCHMARK(BM_ReadRootNodeManager_Baseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_PublishFullQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// A node of 50,000 children whose every browse copies its whole list, as
// the address space's view service does.
constexpr int kWideNodeChildren = 50000;

class WideNodeServices final : public session_bench::NullAttributeService,
                               public session_bench::NullViewService,
                               public scada::MonitoredItemService {
 public:
  WideNodeServices() {
    for (int i = 0; i < kWideNodeChildren; ++i) {
      children_.push_back({scada::id::Organizes, true,
                           scada::NodeId(static_cast<scada::NumericId>(i), 2)});
    }
  }
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override {
    std::vector<scada::BrowseResult> results(descriptions.size());
    // The node id and the other fields of the description are ignored: whichever node is asked
    // for, the answer is the full list. Each description costs one copy of 50,000 references, the
    // cost that a kept list saves on later pages.
    for (auto& result : results) result.references = children_;
    callback(scada::Status(scada::StatusCode::Good), std::move(results));
  }
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId&, const scada::MonitoringParameters&) override {
    return nullptr;
  }

 private:
  std::vector<scada::ReferenceDescription> children_;
};

// One BrowseNext page of 1,000 references of the wide node. Arg 1: the
// continuation point keeps the node's list (the session holds room for
// it); arg 0, the baseline: the session's lists are at their budget, so
// the point holds a position only and each page browses the node again,
// as every page did before.
void BM_BrowseNextPageOfAWideNode(benchmark::State& state) {
  const bool kept = state.range(0) != 0;
  WideNodeServices services;
  auto server = opcua_testing::StartServerOnFreePort(services);
  if (!server) return state.SkipWithError("no server");
  opcua_testing::RawClient client;
  opcua::Owned<OpcUa_CreateSessionResponse> session;
  if (const char* error =
          OpenRawSession(server->port_for_testing(), client, session.get()))
    return state.SkipWithError(error);
  opcua::Owned<OpcUa_BrowseRequest> browse;
  opcua::Check(opcua::CopyNodeId(&session->AuthenticationToken,
                                 &browse->RequestHeader.AuthenticationToken));
  browse->RequestedMaxReferencesPerNode = 1000;
  {
    opcua::Vector<OpcUa_BrowseDescription> nodes(1);
    opcua::Convert(scada::NodeId(1, 2), nodes[0].NodeId);
    nodes.release(&browse->NoOfNodesToBrowse, &browse->NodesToBrowse);
  }
  // The first page's point of a new Browse.
  auto first_point = [&](opcua::Owned<OpcUa_ByteString>& point) {
    client.SendRequest(&OpcUa_BrowseRequest_EncodeableType, &browse.get());
    auto response = client.ReadResponse();
    opcua::Owned<OpcUa_BrowseResponse> decoded;
    if (!response || !opcua_testing::RawClient::Decode(
                         *response, &OpcUa_BrowseResponse_EncodeableType,
                         &decoded.get()) ||
        decoded->NoOfResults != 1)
      return false;
    // The point is copied out because `decoded` frees its own when the lambda returns. An empty
    // point means the server has no further page, and the lambda reports that as failure.
    opcua::Check(OpcUa_ByteString_Copy(
        &point.get(), decoded->Results[0].ContinuationPoint.Data,
        static_cast<size_t>(decoded->Results[0].ContinuationPoint.Length)));
    return point->Length > 0;
  };
  opcua::Owned<OpcUa_ByteString> point;
  // Two points that hold their lists fill the session's budget.
  if (!kept) {
    // Only the client's copies of these two points are dropped. No BrowseNext ever uses them, so
    // the server goes on holding their lists while the pages are timed.
    for (int i = 0; i < 2; ++i) {
      opcua::Owned<OpcUa_ByteString> held;
      if (!first_point(held)) return state.SkipWithError("no point");
    }
  }
  // Read before the measured point is taken, so the counter shows what was already held and leaves
  // out the list under test.
  const size_t held = server->endpoint_for_testing()
                          ->FindSession(session->AuthenticationToken)
                          ->continuation_points()
                          ->held_references();
  if (!first_point(point)) return state.SkipWithError("no point");
  opcua::Owned<OpcUa_BrowseNextRequest> next;
  opcua::Check(opcua::CopyNodeId(&session->AuthenticationToken,
                                 &next->RequestHeader.AuthenticationToken));
  int pages = 0;
  for (auto _ : state) {
    // The Browse itself returns the first 1,000 of the 50,000 references, which leaves 49 pages
    // for BrowseNext. Iterations 1 to 49 use them up; at iteration 50 the count reaches 50, an
    // untimed Browse supplies a new point, and this iteration reads the first page after it, so
    // the count restarts at 1.
    if (++pages == kWideNodeChildren / 1000) {
      state.PauseTiming();
      pages = 1;
      if (!first_point(point)) return state.SkipWithError("no point");
      state.ResumeTiming();
    }
    opcua::Vector<OpcUa_ByteString> ids(1);
    // The request gets its own copy of the point, because release makes the request the owner and
    // the Clear below frees it. `point` itself stays valid until the response brings the next one.
    opcua::Check(OpcUa_ByteString_Copy(&ids[0], point->Data,
                                       static_cast<size_t>(point->Length)));
    ids.release(&next->NoOfContinuationPoints, &next->ContinuationPoints);
    client.SendRequest(&OpcUa_BrowseNextRequest_EncodeableType, &next.get());
    auto response = client.ReadResponse();
    opcua::Owned<OpcUa_BrowseNextResponse> decoded;
    if (!response || !opcua_testing::RawClient::Decode(
                         *response, &OpcUa_BrowseNextResponse_EncodeableType,
                         &decoded.get()) ||
        decoded->NoOfResults != 1 ||
        decoded->Results[0].NoOfReferences != 1000)
      return state.SkipWithError("no page");
    // The old point is freed before the new one is written over it. The next page must be asked
    // for with the point this response returned.
    OpcUa_ByteString_Clear(&point.get());
    opcua::Check(OpcUa_ByteString_Copy(
        &point.get(), decoded->Results[0].ContinuationPoint.Data,
        static_cast<size_t>(decoded->Results[0].ContinuationPoint.Length)));
    // Clear frees the points array, which the next release would otherwise overwrite and leak. It
    // empties the whole request, including the token in its header, so the token has to be copied
    // in again.
    OpcUa_BrowseNextRequest_Clear(&next.get());
    opcua::Check(opcua::CopyNodeId(&session->AuthenticationToken,
                                   &next->RequestHeader.AuthenticationToken));
  }
  state.counters["lists_held_before"] = static_cast<double>(held);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BrowseNextPageOfAWideNode)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PublishPreEncoded_Baseline(benchmark::State& state) {
  opcua::Owned<OpcUa_PublishResponse> response;
  response->SubscriptionId = 1;
  {
    // Packed as the server sends them.
    opcua::Vector<OpcUa_ExtensionObject> data(1);
    opcua::CopyExtensionObject(
        BenchNotifications(0, kNotificationsPerMessage).get(), data[0]);
    data.release(&response->NotificationMessage.NoOfNotificationData,
                 &response->NotificationMessage.NotificationData);
  }
  // Encoded once, before the loop, so the timed part moves finished bytes only. It serves as the
  // floor for BM_PublishFullQueue, which also has to build and encode its responses.
  const std::string body = opcua_testing::RawClient::Body(
      &OpcUa_PublishResponse_EncodeableType, &response.get());
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port in `address` is still zero, so the system picks a free one, and getsockname reads it
  // back for the connect below.
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, 1);
  int writer = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(writer, reinterpret_cast<sockaddr*>(&address), length) != 0)
    return state.SkipWithError("no socket");
  // One thread can do both ends: the connection is completed by the system in the listen queue, so
  // connect returns before accept is called.
  int reader = accept(listener, nullptr, nullptr);
  const size_t total = body.size() * kPublishRequests;
  std::string buffer(1 << 16, '\0');
  for (auto _ : state) {
    // The reader needs its own thread. At about 22 bytes a value each body is some 220 KB, and
    // once the socket buffers are full a blocking write waits until somebody reads.
    std::thread drain([&] {
      size_t received = 0;
      while (received < total) {
        // TCP keeps no message boundaries and a read may return any part of the data, so the loop
        // counts bytes up to the total of all four bodies. The writer likewise resumes after a
        // partial write.
        ssize_t n = read(reader, buffer.data(), buffer.size());
        if (n <= 0) break;
        received += static_cast<size_t>(n);
      }
    });
    for (int i = 0; i < kPublishRequests; ++i) {
      size_t sent = 0;
      while (sent < body.size()) {
        ssize_t n = write(writer, body.data() + sent, body.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    // Ends the iteration only when every byte has arrived, and keeps two readers from ever sharing
    // `buffer`.
    drain.join();
  }
  state.SetItemsProcessed(state.iterations() * kPublishRequests *
                          kNotificationsPerMessage);
  close(reader);
  close(writer);
  close(listener);
}
BENCHMARK(BM_PublishPreEncoded_Baseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `bytes` is the size of one encoded response body and `values` the changes in it. The fixed part
// of the response is spread over the values, so the figure falls towards the size of a single
// entry as the count grows.
void SetBytesPerValue(benchmark::State& state, size_t bytes, int64_t values) {
  state.counters["bytes_per_value"] =
      static_cast<double>(bytes) / static_cast<double>(values);
  state.SetItemsProcessed(state.iterations() * values);
}

void BM_PublishMessageBytes(benchmark::State& state) {
  const int64_t values = state.range(0);
  opcua::server::SubscriptionParams params;
  params.id = 1;
  params.publishing_interval = 5.0;  // no timer: published on demand
  params.lifetime_count = 1000;
  // The subscription stands alone, without server, session or socket, so only packing the queue
  // into a response and encoding it are timed.
  auto subscription =
      std::make_shared<opcua::server::Subscription>(std::move(params));
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < values; ++i)
      subscription->Enqueue(BenchNotification(static_cast<uint32_t>(i)));
    state.ResumeTiming();
    opcua::Owned<OpcUa_PublishResponse> response;
    subscription->Publish(response.get());
    const std::string body = opcua_testing::RawClient::Body(
        &OpcUa_PublishResponse_EncodeableType, &response.get());
    bytes = body.size();
    state.PauseTiming();
    // OPC UA keeps a sent message available for republishing until it is acknowledged, and lists
    // its number in later responses. Acknowledging each one keeps that list, and with it the
    // measured size, from growing with the iterations.
    subscription->Acknowledge(response->NotificationMessage.SequenceNumber);
    state.ResumeTiming();
  }
  SetBytesPerValue(state, bytes, values);
}
BENCHMARK(BM_PublishMessageBytes)->Arg(100)->Arg(1000)->Arg(10000);

// One DataChangeNotification per value, as each queued value stood.
void BM_PublishMessageBytesOnePerValue_Baseline(benchmark::State& state) {
  const int64_t values = state.range(0);
  std::vector<opcua::Owned<OpcUa_ExtensionObject>> notes;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    notes.clear();
    for (int64_t i = 0; i < values; ++i)
      notes.push_back(BenchNotification(static_cast<uint32_t>(i)));
    state.ResumeTiming();
    opcua::Owned<OpcUa_PublishResponse> response;
    response->SubscriptionId = 1;
    response->NotificationMessage.SequenceNumber = 1;
    response->NotificationMessage.PublishTime = OpcUa_DateTime_UtcNow();
    opcua::Vector<OpcUa_ExtensionObject> data(
        static_cast<OpcUa_Int32>(values));
    for (OpcUa_Int32 i = 0; i < data.size(); ++i) {
      // Moves the structure bytewise, pointers included, so no body is copied within the timed
      // part. The Initialize that follows empties the source; without it `notes` and the response
      // would both free the same body.
      std::memcpy(static_cast<void*>(&data[i]),
                  &notes[static_cast<size_t>(i)].get(),
                  sizeof(OpcUa_ExtensionObject));
      OpcUa_ExtensionObject_Initialize(&notes[static_cast<size_t>(i)].get());
    }
    data.release(&response->NotificationMessage.NoOfNotificationData,
                 &response->NotificationMessage.NotificationData);
    // One available sequence number, its own, so that the response has the same shape as one from
    // a subscription whose earlier messages are acknowledged. The difference in bytes then comes
    // from the wrapper around each value: a type id, an encoding byte, a body length and two array
    // lengths.
    opcua::Vector<OpcUa_UInt32> available(1);
    available[0] = 1;
    available.release(&response->NoOfAvailableSequenceNumbers,
                      &response->AvailableSequenceNumbers);
    const std::string body = opcua_testing::RawClient::Body(
        &OpcUa_PublishResponse_EncodeableType, &response.get());
    bytes = body.size();
  }
  SetBytesPerValue(state, bytes, values);
}
BENCHMARK(BM_PublishMessageBytesOnePerValue_Baseline)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
