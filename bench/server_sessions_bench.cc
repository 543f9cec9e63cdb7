// Notifications end to end: values published into a variable handle reach a
// monitored item, the subscription and session stubs, the server connection
// and the framing, and travel over TCP on 127.0.0.1 to a client that counts
// whole frames (BM_NotificationsEndToEnd). The baseline writes the same
// pre-encoded frames through the same kind of accepted TCP transport to the
// same kind of client (BM_PreEncodedFrames). Both run on one io_context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "bench/session_bench_util.h"
#include "core/address_space/variable_handle.h"
#include "core/attribute_service.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "core/view_service.h"
#include "net/asio_tcp_transport.h"
#include "net/net_test_util.h"
#include "server/sessions/protocol_message_transport.h"
#include "server/sessions/server_connection.h"
#include "server/sessions/session_stub.h"
#include "server/sessions/session_test_util.h"

namespace {

using tcp = boost::asio::ip::tcp;
// Times batches of notifications from the first write until the client has counted as many frames
// as values were sent. BenchServer owns the loop and the listener, and each benchmark sets its own
// on_accept before its client connects: one wraps the transport in a ServerConnection tied to a
// prepared session, the other keeps it and writes finished frames. Handlers run only while the
// benchmark turns the shared io_context, so every wait is a loop on a condition.
constexpr int kBatch = 1000;

// Ignores the requested node and parameters and ties each item to the one handle, so an UpdateData
// on that handle feeds whatever the client subscribed to.
class HandleItemService : public scada::MonitoredItemService {
 public:
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId&, const scada::MonitoringParameters&) override {
    return scada::CreateMonitoredItem(handle);
  }
  std::shared_ptr<scada::VariableHandleImpl> handle =
      scada::VariableHandleImpl::Create();
};

// Takes every accepted transport.
class Acceptor : public net::Transport::Delegate {
 public:
  void OnTransportOpened() override { opened = true; }
  net::Error OnTransportAccepted(
      std::unique_ptr<net::Transport> transport) override {
    on_accept(std::move(transport));
    return net::OK;
  }
  bool opened = false;
  // Must be set before a client connects, since calling an empty std::function throws.
  std::function<void(std::unique_ptr<net::Transport>)> on_accept;
};

class BenchServer {
 public:
  BenchServer() {
    listener_ = std::make_unique<net::AsioTcpTransport>(io_context, "127.0.0.1",
                                                        "0", false);
    listener_->Open(acceptor_);
    while (!acceptor_.opened) io_context.run_one();
    // The port was requested as "0", so the real number is known only once the listener has
    // opened.
    port = listener_->GetLocalEndpoint().port();
  }

  // Runs the loop until `done`.
  template <class Done>
  void RunUntil(Done done) {
    while (!done()) io_context.run_one();
  }

  // Declared first and therefore destroyed last, after the listener that was built on it.
  boost::asio::io_context io_context;
  Acceptor acceptor_;
  std::unique_ptr<net::AsioTcpTransport> listener_;
  uint16_t port = 0;
};

void BM_NotificationsEndToEnd(benchmark::State& state) {
  BenchServer server;
  session_bench::NullAttributeService attributes;
  session_bench::NullViewService views;
  sessions_test::FakeMethodService methods;
  sessions_test::FakeEventService events;
  sessions_test::RecordingNodeManagementService node_management;
  sessions_test::RecordingHistoryService history;
  HandleItemService items;
  auto session = SessionStub::Create(SessionContext{
      server.io_context, std::make_shared<sessions_test::RecordingLogger>(),
      node_management, attributes, methods, items, events, views, history,
      scada::NodeId(900, 7)});

  server.acceptor_.on_accept = [&](std::unique_ptr<net::Transport> transport) {
    new ServerConnection(ServerConnectionContext{
        server.io_context,
        std::make_unique<ProtocolMessageTransport>(std::move(transport)),
        [&](const protocol::Request&, CreateSessionReply reply) {
          // Any create-session request gets the session prepared above; the request itself is not
          // looked at.
          CreateSessionResult result;
          result.session = session;
          reply(result);
        },
        [](SessionStub&) {}});
  };

  session_bench::FrameCounter client(server.io_context);
  client.Connect(server.port);
  protocol::Message login;
  auto& create = *login.add_requests()->mutable_create_session();
  create.set_user_name_utf8("bench");
  create.set_protocol_version_major(10);
  create.set_protocol_version_minor(0);
  login.add_requests()->mutable_create_subscription();
  auto& item = *login.add_requests()->mutable_create_monitored_item();
  // Refers to the subscription requested just before in the same message, so it relies on that one
  // getting id 1.
  item.set_subscription_id(1);
  item.mutable_node_id()->set_numeric_id(1);
  item.set_attribute_id(protocol::VALUE);
  std::string payload = login.SerializeAsString();
  std::string frame(4, '\0');
  // Only the lowest byte of the four-byte length is filled, which holds for payloads of up to 255
  // bytes; this short login must stay within that.
  frame[0] = static_cast<char>(payload.size());
  boost::asio::write(client.socket(), boost::asio::buffer(frame + payload));
  server.RunUntil([&] { return client.frames() >= 3; });

  int64_t next = 0;
  for (auto _ : state) {
    // The target is relative to the frames already counted: after 3 login frames the first batch
    // ends at 1003.
    const int64_t target = client.frames() + kBatch;
    // Each change sent before the next: waiting changes of one item would
    // merge into the latest.
    for (int i = 0; i < kBatch; ++i) {
      items.handle->UpdateData(session_bench::BenchValue(++next));
      server.io_context.poll();
    }
    server.RunUntil([&] { return client.frames() >= target; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  client.socket().close();
  // Turns the loop until the session has let go of its connection, while the services and lambdas
  // that the connection refers to are still alive.
  server.RunUntil([&] { return session->connection() == nullptr; });
  server.io_context.poll();
}
BENCHMARK(BM_NotificationsEndToEnd)->UseRealTime();

void BM_PreEncodedFrames(benchmark::State& state) {
  BenchServer server;
  std::unique_ptr<net::Transport> accepted;
  net::test::RecordingDelegate accepted_delegate;
  server.acceptor_.on_accept = [&](std::unique_ptr<net::Transport> transport) {
    accepted = std::move(transport);
    accepted->Open(accepted_delegate);
  };
  session_bench::FrameCounter client(server.io_context);
  client.Connect(server.port);
  // The accept runs only when the loop turns, and the timed loop dereferences this pointer.
  server.RunUntil([&] { return accepted != nullptr; });

  // The notifications the end-to-end run sends, encoded once.
  std::vector<std::string> frames;
  // Encoding all frames here leaves only the writing, transfer and counting to be timed.
  for (int i = 0; i < kBatch; ++i) {
    protocol::Message message;
    protocol::Notification& notification = *message.add_notifications();
    notification.set_subscription_id(1);
    protocol::DataChange& change = *notification.add_data_changes();
    change.set_monitored_item_id(1);
    ToProtocol(session_bench::BenchValue(i), *change.mutable_data_value());
    std::string payload = message.SerializeAsString();
    std::string frame(4, '\0');
    // Writes the length lowest byte first: a payload of 300 bytes gives 44, 1, 0, 0.
    for (int b = 0; b < 4; ++b)
      frame[b] = static_cast<char>(payload.size() >> (8 * b));
    frames.push_back(frame + payload);
  }

  for (auto _ : state) {
    // Unlike the end-to-end run, the whole batch is written before the loop turns, since finished
    // frames have no item state to merge in.
    const int64_t target = client.frames() + kBatch;
    for (const std::string& frame : frames)
      accepted->Write(frame.data(), frame.size());
    server.RunUntil([&] { return client.frames() >= target; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The delegate was declared after the transport and would be destroyed before it, so the
  // transport is released here first.
  accepted.reset();
}
BENCHMARK(BM_PreEncodedFrames)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
