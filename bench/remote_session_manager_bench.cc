// Fan-out through the session manager: 1,000 clients logged in on
// 127.0.0.1, each subscribed to the same 10 variables, which the benchmark
// updates on the io thread; an iteration ends when every client has its 10
// notifications (items = notifications delivered; the iteration time is the
// update-to-delivery time of the last client). Counters: notifications per
// second, the 99th percentile of the update-to-delivery time of a client's
// last notification, and resident memory per session.
//
// BM_PlainAsioFanOut, the baseline, writes the same number of pre-encoded
// frames of the same size to the same clients from a plain Boost.Asio
// server. BM_ManagerFanOut runs the clients over TCP and reports its rate
// against that baseline (vs_plain_asio); BM_ManagerFanOutWebSocket runs them
// over WebSocket and reports its rate against the TCP run (vs_tcp). The
// three run in that order in one process.

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/core.hpp>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "bench/session_bench_util.h"
#include "benchmark/benchmark.h"
#include "core/address_space/variable_handle.h"
#include "core/data_value.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "net/asio_tcp_transport.h"
#include "net/transport_factory.h"
#include "net/transport_string.h"
#include "net/websocket/websocket_test_util.h"
#include "net/websocket/websocket_transport.h"
#include "server/sessions/remote_session_manager.h"
#include "server/sessions/session_test_util.h"

namespace {

using session_bench::FrameCounter;
using tcp = boost::asio::ip::tcp;

constexpr int kClients = 1000;
constexpr int kVariables = 10;

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void RaiseDescriptorLimit() {
  rlimit limit = {};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int64_t TotalFrames(const std::vector<std::unique_ptr<FrameCounter>>& clients) {
  int64_t total = 0;
  for (const auto& client : clients) total += client->frames();
  return total;
}

// Update-to-delivery times and the rate of one fan-out run.
class FanOutTimes {
 public:
  // One iteration: every client's last frame against the update's time.
  void AddIteration(std::chrono::steady_clock::time_point update,
                    const std::vector<std::unique_ptr<FrameCounter>>& clients) {
    for (const auto& client : clients) {
      latencies_us_.push_back(std::chrono::duration<double, std::micro>(
                                  client->last_frame_time() - update)
                                  .count());
    }
  }
  double Percentile(double fraction) {
    if (latencies_us_.empty()) return 0;
    const size_t index = std::min(
        latencies_us_.size() - 1,
        static_cast<size_t>(fraction * static_cast<double>(latencies_us_.size())));
    std::nth_element(latencies_us_.begin(), latencies_us_.begin() + index,
                     latencies_us_.end());
    return latencies_us_[index];
  }

 private:
  std::vector<double> latencies_us_;
};

// Notifications per second of the runs so far, for the later runs' ratios.
double g_plain_asio_rate = 0;
double g_manager_tcp_rate = 0;

// Reports the rate and latency counters; the rate.
double ReportFanOut(benchmark::State& state, FanOutTimes& times,
                    std::chrono::steady_clock::duration elapsed) {
  const double notifications =
      static_cast<double>(state.iterations()) * kClients * kVariables;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? notifications / seconds : 0;
  state.SetItemsProcessed(state.iterations() * kClients * kVariables);
  state.counters["notifications_per_s"] = rate;
  state.counters["p50_latency_us"] = times.Percentile(0.5);
  state.counters["p99_latency_us"] = times.Percentile(0.99);
  return rate;
}

// Checks `done` after each batch of ready handlers, not after each one.
template <class Done>
void RunUntil(boost::asio::io_context& io_context, Done done) {
  while (!done()) {
    io_context.run_one();
    io_context.poll();
  }
}

// The manager's fan-out to clients over TCP or WebSocket; the rate.
double ManagerFanOut(benchmark::State& state, bool websocket) {
  // A thousand sessions' records would time the console.
  boost::log::core::get()->set_logging_enabled(false);
  RaiseDescriptorLimit();
  boost::asio::io_context io_context;
  session_bench::NullAttributeService attributes;
  session_bench::NullViewService views;
  sessions_test::FakeMethodService methods;
  sessions_test::FakeEventService events;
  sessions_test::RecordingNodeManagementService node_management;
  sessions_test::RecordingHistoryService history;
  session_bench::HandlesItemService items(kVariables);
  session_bench::LoopbackFactory factory(io_context);
  uint32_t next_user = 1;
  const long idle_kib = ResidentKiB();
  auto manager = std::make_unique<RemoteSessionManager>(
      RemoteSessionManagerContext{
          io_context, node_management, attributes, methods, views, items,
          events, history,
          [&](const scada::LocalizedText&, const scada::LocalizedText&,
              const AuthorizationCallback& callback) {
            callback({scada::StatusCode::Good,
                      scada::NodeId(next_user++, 5), 0});
          },
          // Any free WebSocket port: the fixed one may be another's.
          factory, "127.0.0.1", 2000, "0"});
  if (!manager->Start()) {
    state.SkipWithError("the manager did not start");
    return 0;
  }
  RunUntil(io_context, [&] {
    return factory.tcp_listener->GetLocalEndpoint().port() != 0;
  });
  uint16_t port = factory.tcp_listener->GetLocalEndpoint().port();
  if (websocket) {
    auto* listener = static_cast<WebSocketListener*>(manager->listener(1));
    if (!listener || !listener->open_error().empty()) {
      state.SkipWithError("the WebSocket listener did not open");
      return 0;
    }
    port = static_cast<uint16_t>(std::stoi(listener->GetListeningPort()));
  }

  protocol::Message login;
  auto& create = *login.add_requests()->mutable_create_session();
  create.set_user_name_utf8("bench");
  create.set_protocol_version_major(10);
  create.set_protocol_version_minor(0);
  login.add_requests()->mutable_create_subscription();
  for (int i = 1; i <= kVariables; ++i) {
    auto& item = *login.add_requests()->mutable_create_monitored_item();
    item.set_subscription_id(1);
    item.mutable_node_id()->set_namespace_index(1);
    item.mutable_node_id()->set_numeric_id(i);
    item.set_attribute_id(protocol::VALUE);
  }
  const std::string payload = login.SerializeAsString();
  std::string frame;
  if (websocket) {
    frame = websocket_test::ClientFrame(0x82, payload);
  } else {
    frame.assign(4, '\0');
    for (int b = 0; b < 4; ++b)
      frame[b] = static_cast<char>(payload.size() >> (8 * b));
    frame += payload;
  }

  std::vector<std::unique_ptr<FrameCounter>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<FrameCounter>(io_context, websocket));
    // From eight address groups (/24) of two addresses: one group may hold
    // only its share of the connections not yet logged in, one address half
    // of that.
    const std::string source = "127.0." + std::to_string(i % 8 + 1) + "." +
                               std::to_string(i / 8 % 2 + 1);
    clients.back()->Connect(port, source.c_str());
  }
  // Each handshake answered before the login goes.
  RunUntil(io_context, [&] {
    return std::all_of(clients.begin(), clients.end(),
                       [](const auto& client) { return client->upgraded(); });
  });
  for (auto& client : clients)
    boost::asio::write(client->socket(), boost::asio::buffer(frame));
  // A response to each request (the items' first values may come too).
  RunUntil(io_context, [&] {
    return manager->session_count() == kClients &&
           TotalFrames(clients) >= int64_t{kClients} * (2 + kVariables);
  });
  io_context.poll();
  const long loaded_kib = ResidentKiB();

  FanOutTimes times;
  int64_t next = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The changes of one update reach each client in one message.
    const int64_t target = TotalFrames(clients) + int64_t{kClients};
    ++next;
    const auto update = std::chrono::steady_clock::now();
    for (auto& handle : items.handles)
      handle->UpdateData(session_bench::BenchValue(next));
    RunUntil(io_context, [&] { return TotalFrames(clients) >= target; });
    times.AddIteration(update, clients);
  }
  const double rate =
      ReportFanOut(state, times, std::chrono::steady_clock::now() - start);
  state.counters["resident_kib_per_session"] =
      static_cast<double>(loaded_kib - idle_kib) / kClients;

  clients.clear();
  manager.reset();
  io_context.poll();
  return rate;
}

void BM_ManagerFanOut(benchmark::State& state) {
  g_manager_tcp_rate = ManagerFanOut(state, /*websocket=*/false);
  if (g_plain_asio_rate > 0)
    state.counters["vs_plain_asio"] = g_manager_tcp_rate / g_plain_asio_rate;
}

void BM_ManagerFanOutWebSocket(benchmark::State& state) {
  const double rate = ManagerFanOut(state, /*websocket=*/true);
  if (g_manager_tcp_rate > 0) state.counters["vs_tcp"] = rate / g_manager_tcp_rate;
}

void BM_PlainAsioFanOut(benchmark::State& state) {
  RaiseDescriptorLimit();
  boost::asio::io_context io_context;
  tcp::acceptor acceptor(io_context,
                         {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();

  std::vector<std::unique_ptr<FrameCounter>> clients;
  std::vector<std::unique_ptr<tcp::socket>> accepted;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<FrameCounter>(io_context));
    clients.back()->Connect(port);
    accepted.push_back(std::make_unique<tcp::socket>(acceptor.accept()));
  }

  // The frames a session sends for one update: one notification each,
  // written in one go.
  std::string frames;
  for (int i = 1; i <= kVariables; ++i) {
    protocol::Message message;
    protocol::Notification& notification = *message.add_notifications();
    notification.set_subscription_id(1);
    protocol::DataChange& change = *notification.add_data_changes();
    change.set_monitored_item_id(i);
    ToProtocol(session_bench::BenchValue(i), *change.mutable_data_value());
    std::string payload = message.SerializeAsString();
    std::string frame(4, '\0');
    for (int b = 0; b < 4; ++b)
      frame[b] = static_cast<char>(payload.size() >> (8 * b));
    frames += frame + payload;
  }

  FanOutTimes times;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int64_t target =
        TotalFrames(clients) + int64_t{kClients} * kVariables;
    const auto update = std::chrono::steady_clock::now();
    for (auto& socket : accepted) {
      boost::asio::async_write(*socket, boost::asio::buffer(frames),
                               [](const boost::system::error_code&, size_t) {
                               });
    }
    RunUntil(io_context, [&] { return TotalFrames(clients) >= target; });
    times.AddIteration(update, clients);
  }
  g_plain_asio_rate =
      ReportFanOut(state, times, std::chrono::steady_clock::now() - start);
  clients.clear();
  accepted.clear();
  io_context.poll();
}
// The baseline first: the later runs report against it.
BENCHMARK(BM_PlainAsioFanOut)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagerFanOut)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagerFanOutWebSocket)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
