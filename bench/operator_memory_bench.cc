// Memory of operator clients that stop reading, through the session
// manager on 127.0.0.1 (one run, about 30 s):
//   1. 50 clients log in, each subscribed to the same 2,000 variables,
//      which change every 10 ms, and never read (peak_mb);
//   2. 30 of them log in again with delete_existing and log off, the other
//      20 drop their connection and leave their sessions detached
//      (detached_mb, 10 s later);
//   3. those 20 log in again with delete_existing and log off (after_mb,
//      3 s later).
// The baseline (baseline_mb) is the resident size of the same process with
// the manager started and no client, measured in the same run.
//
// BM_LargeAnswersNotReadMemory: 60 accounts each ask two answers of 16 MiB
// and read none of them, over TCP and over WebSocket (about 10 s each):
// the peak resident size over the baseline, and its ratio to the budget of
// held bytes (peak_over_budget; the answers of all accounts are kept
// within the budget, so the rest is the allocator's and the copies').

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/core.hpp>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/memory_trim.h"
#include "bench/session_bench_util.h"
#include "benchmark/benchmark.h"
#include "core/address_space/variable_handle.h"
#include "core/remote/scada.pb.h"
#include "net/asio_tcp_transport.h"
#include "net/timer.h"
#include "net/transport_factory.h"
#include "net/websocket/websocket_transport.h"
#include "server/sessions/remote_session_manager.h"
#include "server/sessions/session_test_util.h"

namespace {

using tcp = boost::asio::ip::tcp;

constexpr int kClients = 50;
constexpr int kDetached = 20;
constexpr int kVariables = 2000;

double ResidentMb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

std::string Frame(const protocol::Message& message) {
  const std::string payload = message.SerializeAsString();
  std::string frame(4, '\0');
  for (int b = 0; b < 4; ++b)
    frame[b] = static_cast<char>(payload.size() >> (8 * b));
  return frame + payload;
}

void AddLogin(protocol::Message& message, int user, bool delete_existing) {
  auto& create = *message.add_requests()->mutable_create_session();
  create.set_user_name_utf8("user" + std::to_string(user));
  create.set_protocol_version_major(10);
  create.set_protocol_version_minor(0);
  create.set_delete_existing(delete_existing);
}

// The login of user `user` with its subscription of every variable.
std::string SubscribingLogin(int user) {
  protocol::Message message;
  AddLogin(message, user, false);
  message.add_requests()->mutable_create_subscription();
  for (int i = 1; i <= kVariables; ++i) {
    auto& item = *message.add_requests()->mutable_create_monitored_item();
    item.set_subscription_id(1);
    item.mutable_node_id()->set_namespace_index(1);
    item.mutable_node_id()->set_numeric_id(i);
    item.set_attribute_id(protocol::VALUE);
  }
  return Frame(message);
}

// Ends user `user`'s session from a new connection: a login that ends the
// existing one, then a log-off.
std::string TakeOverAndLogOff(int user) {
  protocol::Message message;
  AddLogin(message, user, true);
  message.add_requests()->mutable_delete_session();
  return Frame(message);
}

void BM_NonReadingClientsMemory(benchmark::State& state) {
  boost::log::core::get()->set_logging_enabled(false);
  boost::asio::io_context io_context;
  session_bench::NullAttributeService attributes;
  session_bench::NullViewService views;
  sessions_test::FakeMethodService methods;
  sessions_test::FakeEventService events;
  sessions_test::RecordingNodeManagementService node_management;
  sessions_test::RecordingHistoryService history;
  session_bench::HandlesItemService items(kVariables);
  session_bench::LoopbackFactory factory(io_context);
  auto manager =
      std::make_unique<RemoteSessionManager>(RemoteSessionManagerContext{
          io_context, node_management, attributes, methods, views, items,
          events, history,
          [](const scada::LocalizedText& user, const scada::LocalizedText&,
             const AuthorizationCallback& callback) {
            // "userN" is user node N + 1.
            const std::string name = scada::ToString(user);
            callback({scada::StatusCode::Good,
                      scada::NodeId(std::stoi(name.substr(4)) + 1, 5), 0});
          },
          factory, "127.0.0.1", 2000, "0"});
  if (!manager->Start()) {
    state.SkipWithError("the manager did not start");
    return;
  }
  auto run_for = [&](std::chrono::milliseconds duration, double& peak) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      io_context.restart();
      io_context.run_for(std::chrono::milliseconds(100));
      peak = std::max(peak, ResidentMb());
    }
  };
  double unused = 0;
  while (factory.tcp_listener->GetLocalEndpoint().port() == 0)
    run_for(std::chrono::milliseconds(10), unused);
  const tcp::endpoint server{boost::asio::ip::make_address("127.0.0.1"),
                             factory.tcp_listener->GetLocalEndpoint().port()};

  int64_t step = 0;
  net::Timer signal(io_context);
  signal.Start(10'000'000, [&] {
    ++step;
    for (auto& handle : items.handles)
      handle->UpdateData(session_bench::BenchValue(step));
  });
  run_for(std::chrono::milliseconds(500), unused);
  const double baseline = ResidentMb();

  boost::asio::io_context client_context;
  auto send_once = [&](const std::string& frame) {
    tcp::socket socket(client_context);
    socket.connect(server);
    boost::asio::write(socket, boost::asio::buffer(frame));
    run_for(std::chrono::milliseconds(100), unused);
  };

  for (auto _ : state) {
    double peak = baseline;
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<tcp::socket>(client_context));
      clients.back()->connect(server);
      // Small socket buffers, so that the server holds the output.
      clients.back()->set_option(tcp::socket::receive_buffer_size(4096));
      boost::asio::write(*clients.back(),
                         boost::asio::buffer(SubscribingLogin(i)));
    }
    run_for(std::chrono::seconds(12), peak);
    const size_t still_connected = manager->connection_count();

    double detached_peak = 0;
    for (int i = kDetached; i < kClients; ++i) send_once(TakeOverAndLogOff(i));
    clients.clear();
    run_for(std::chrono::seconds(10), detached_peak);
    const double detached = ResidentMb();

    double after_peak = 0;
    for (int i = 0; i < kDetached; ++i) send_once(TakeOverAndLogOff(i));
    run_for(std::chrono::seconds(3), after_peak);
    const double after = ResidentMb();

    state.counters["baseline_mb"] = baseline;
    state.counters["peak_mb"] = std::max(peak, detached_peak);
    state.counters["detached_mb"] = detached;
    state.counters["after_mb"] = after;
    state.counters["after_minus_baseline_mb"] = after - baseline;
    state.counters["connected_after_12s"] =
        static_cast<double>(still_connected);
    state.counters["sessions_left"] =
        static_cast<double>(manager->session_count());
  }
  signal.Stop();
  manager.reset();
  io_context.restart();
  io_context.poll();
}
BENCHMARK(BM_NonReadingClientsMemory)->Iterations(1)->Unit(benchmark::kSecond);

// Answers every node with a text of kLargeText bytes.
class LargeTextAttributeService : public scada::AttributeService {
 public:
  static constexpr size_t kLargeText = 8192;
  void Read(const std::vector<scada::ReadValueId>& ids,
            scada::ReadCallback callback) override {
    const scada::DataValue value(scada::Variant(std::string(kLargeText, 't')),
                                 0, {}, {});
    callback(scada::StatusCode::Good,
             std::vector<scada::DataValue>(ids.size(), value));
  }
  void Write(const scada::WriteValue&, const scada::Caller&,
             scada::StatusCallback) override {}
};

// Peak resident size since the last ResetPeak.
double PeakMb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A masked binary WebSocket frame, as a client sends it.
std::string ClientFrame(const std::string& payload) {
  std::string frame(1, static_cast<char>(0x82));
  const uint64_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int b = 7; b >= 0; --b) frame += static_cast<char>(size >> (8 * b));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// A session manager on loopback whose attribute service answers every node
// with a large text, and how the benchmarks drive its io_context: in
// slices of `slice` until a given time has passed.
struct LargeAnswerServer {
  explicit LargeAnswerServer(std::chrono::milliseconds slice) : slice(slice) {
    boost::log::core::get()->set_logging_enabled(false);
  }

  // Starts listening; false when the manager did not start.
  bool Start() {
    manager = std::make_unique<RemoteSessionManager>(RemoteSessionManagerContext{
        io_context,
        node_management,
        attributes,
        methods,
        views,
        items,
        events,
        history,
        [](const scada::LocalizedText& user, const scada::LocalizedText&,
           const AuthorizationCallback& callback) {
          const std::string name = scada::ToString(user);
          callback({scada::StatusCode::Good,
                    scada::NodeId(std::stoi(name.substr(4)) + 1, 5), 0});
        },
        factory,
        "127.0.0.1",
        2000,
        "0"});
    if (!manager->Start()) return false;
    while (manager->listen_pending()) RunFor(std::chrono::milliseconds(10));
    RunFor(std::chrono::milliseconds(300));
    return true;
  }

  uint16_t Port(bool websocket) const {
    auto* ws = static_cast<WebSocketListener*>(manager->listener(1));
    return websocket
               ? static_cast<uint16_t>(std::stoi(ws->GetListeningPort()))
               : factory.tcp_listener->GetLocalEndpoint().port();
  }

  void RunFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      io_context.restart();
      io_context.run_for(slice);
    }
  }

  const std::chrono::milliseconds slice;
  boost::asio::io_context io_context;
  LargeTextAttributeService attributes;
  session_bench::NullViewService views;
  sessions_test::FakeMethodService methods;
  sessions_test::FakeEventService events;
  sessions_test::RecordingNodeManagementService node_management;
  sessions_test::RecordingHistoryService history;
  session_bench::HandlesItemService items{1};
  session_bench::LoopbackFactory factory{io_context};
  std::unique_ptr<RemoteSessionManager> manager;
};

// 60 accounts each ask two Reads answered with 16 MiB (2,048 texts of
// 8 KiB) and never read, over TCP (argument 0) or WebSocket (1): the peak
// resident size over the baseline of the same process, against the 256 MiB
// budget of held bytes.
void BM_LargeAnswersNotReadMemory(benchmark::State& state) {
  constexpr int kAccounts = 60;
  constexpr int kNodes = 2048;
  constexpr int kSeconds = 12;
  const bool websocket = state.range(0) == 1;
  // The allocator as the server's main sets it up.
  base::LimitHeapRetention();
  LargeAnswerServer server(std::chrono::milliseconds(20));
  if (!server.Start()) {
    state.SkipWithError("the manager did not start");
    return;
  }
  boost::asio::io_context& io_context = server.io_context;
  auto& manager = server.manager;
  auto run_for = [&](std::chrono::milliseconds duration) {
    server.RunFor(duration);
  };
  const uint16_t port = server.Port(websocket);
  // What an earlier run in this process freed is given back first (the
  // server's own trimmer does the same once clients go), so that both
  // transports start from the same baseline.
  malloc_trim(0);
  const double baseline = ResidentMb();
  ResetPeak();

  for (auto _ : state) {
    // Plain sockets that take nothing but the handshake's reply.
    std::vector<std::unique_ptr<tcp::socket>> clients;
    std::vector<std::string> heads(kAccounts);
    size_t max_held = 0, max_detached = 0;
    // 0: nothing sent, 1: the login, 2: the Reads too.
    std::vector<int> sent(kAccounts, 0);
    for (int i = 0; i < kAccounts; ++i) {
      clients.push_back(std::make_unique<tcp::socket>(io_context));
      clients.back()->open(tcp::v4());
      clients.back()->set_option(tcp::socket::receive_buffer_size(4096));
      clients.back()->connect(
          {boost::asio::ip::make_address("127.0.0.1"), port});
      if (websocket) {
        static constexpr char kUpgrade[] =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: "
            "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        boost::asio::write(*clients.back(),
                           boost::asio::buffer(kUpgrade, sizeof(kUpgrade) - 1));
      }
    }
    auto upgraded = [&](int i) {
      if (!websocket) return true;
      // Nothing but the reply comes before the login.
      while (heads[i].find("\r\n\r\n") == std::string::npos &&
             clients[i]->available() > 0) {
        char c;
        clients[i]->read_some(boost::asio::buffer(&c, 1));
        heads[i] += c;
      }
      return heads[i].find("\r\n\r\n") != std::string::npos;
    };
    // Each sends once its handshake is answered a login, and a round
    // later, once the login is answered, two Reads.
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < kAccounts; ++i) {
        if (sent[i] == 2 || !upgraded(i)) continue;
        protocol::Message message;
        if (sent[i]++ == 0) AddLogin(message, i, false);
        for (uint32_t id = 2; sent[i] == 2 && id <= 3; ++id) {
          auto& read = *message.add_requests();
          read.set_request_id(id);
          for (int n = 0; n < kNodes; ++n) {
            auto& value = *read.mutable_read()->add_value_id();
            value.mutable_node_id()->set_namespace_index(1);
            value.mutable_node_id()->set_numeric_id(n + 1);
            value.set_attribute_id(protocol::VALUE);
          }
        }
        const std::string bytes = websocket
                                      ? ClientFrame(message.SerializeAsString())
                                      : Frame(message);
        boost::asio::write(*clients[i], boost::asio::buffer(bytes));
      }
      run_for(std::chrono::milliseconds(100));
      max_held = std::max(max_held, manager->held_bytes());
      max_detached = std::max(max_detached, manager->detached_output_held());
    }
    state.counters["max_held_mb"] = static_cast<double>(max_held >> 20);
    state.counters["max_detached_mb"] = static_cast<double>(max_detached >> 20);
    state.counters["clients_sent"] =
        static_cast<double>(std::count(sent.begin(), sent.end(), 2));
    state.counters["baseline_mb"] = baseline;
    state.counters["peak_mb"] = PeakMb();
    state.counters["peak_minus_baseline_mb"] = PeakMb() - baseline;
    state.counters["budget_mb"] =
        static_cast<double>(OperatorDoorLimits().max_held_bytes >> 20);
    state.counters["peak_over_budget"] =
        (PeakMb() - baseline) /
        static_cast<double>(OperatorDoorLimits().max_held_bytes >> 20);
    state.counters["connected_at_end"] =
        static_cast<double>(manager->connection_count());
    clients.clear();
    run_for(std::chrono::seconds(1));
  }
  manager.reset();
  io_context.restart();
  io_context.poll();
}
BENCHMARK(BM_LargeAnswersNotReadMemory)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Accounts (the second argument) each ask two Reads answered with 16 MiB
// and read them at 100 KB/s each, over TCP (first argument 0) or WebSocket
// (1), for the third argument's seconds: how many connections are still
// open (all should be), what the readers took, and how many took nothing
// at all (waiting their turn in the budget). The baseline is one account
// alone, in the same run.
void BM_SlowReadersStayOpen(benchmark::State& state) {
  constexpr int kNodes = 2048;
  constexpr size_t kBytesPerSecond = 100'000;
  const bool websocket = state.range(0) == 1;
  const int accounts = static_cast<int>(state.range(1));
  const int seconds = static_cast<int>(state.range(2));
  base::LimitHeapRetention();
  LargeAnswerServer server(std::chrono::milliseconds(5));
  if (!server.Start()) {
    state.SkipWithError("the manager did not start");
    return;
  }
  boost::asio::io_context& io_context = server.io_context;
  auto& manager = server.manager;
  auto run_for = [&](std::chrono::milliseconds duration) {
    server.RunFor(duration);
  };
  const uint16_t port = server.Port(websocket);

  for (auto _ : state) {
    std::vector<std::unique_ptr<tcp::socket>> clients;
    std::vector<size_t> taken(accounts, 0);
    std::vector<bool> closed(accounts, false);
    for (int i = 0; i < accounts; ++i) {
      clients.push_back(std::make_unique<tcp::socket>(io_context));
      clients.back()->connect(
          {boost::asio::ip::make_address("127.0.0.1"), port});
      std::string head;
      if (websocket) {
        static constexpr char kUpgrade[] =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: "
            "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        boost::asio::write(*clients.back(),
                           boost::asio::buffer(kUpgrade, sizeof(kUpgrade) - 1));
        while (head.find("\r\n\r\n") == std::string::npos) {
          run_for(std::chrono::milliseconds(5));
          while (clients.back()->available() > 0 &&
                 head.find("\r\n\r\n") == std::string::npos) {
            char c;
            clients.back()->read_some(boost::asio::buffer(&c, 1));
            head += c;
          }
        }
      }
      // The login alone (a message before login is small), its answer
      // taken, then the two Reads.
      auto send = [&](const protocol::Message& message) {
        const std::string bytes =
            websocket ? ClientFrame(message.SerializeAsString())
                      : Frame(message);
        boost::asio::write(*clients.back(), boost::asio::buffer(bytes));
      };
      protocol::Message login;
      AddLogin(login, i, false);
      send(login);
      while (clients.back()->available() == 0)
        run_for(std::chrono::milliseconds(5));
      std::vector<char> answer(clients.back()->available());
      clients.back()->read_some(boost::asio::buffer(answer));
      protocol::Message message;
      for (uint32_t id = 2; id <= 3; ++id) {
        auto& read = *message.add_requests();
        read.set_request_id(id);
        for (int n = 0; n < kNodes; ++n) {
          auto& value = *read.mutable_read()->add_value_id();
          value.mutable_node_id()->set_namespace_index(1);
          value.mutable_node_id()->set_numeric_id(n + 1);
          value.set_attribute_id(protocol::VALUE);
        }
      }
      send(message);
      // Reads wait for nothing: a client with nothing to take goes on.
      clients.back()->non_blocking(true);
    }
    // Each client takes what its rate allows, every 10 ms.
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<char> buffer(kBytesPerSecond);
    while (std::chrono::steady_clock::now() < end) {
      run_for(std::chrono::milliseconds(10));
      const double elapsed = std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      const size_t allowed = static_cast<size_t>(elapsed * kBytesPerSecond);
      for (int i = 0; i < accounts; ++i) {
        if (closed[i] || taken[i] >= allowed) continue;
        boost::system::error_code error;
        const size_t n = clients[i]->read_some(
            boost::asio::buffer(buffer.data(),
                                std::min(buffer.size(), allowed - taken[i])),
            error);
        if (error == boost::asio::error::would_block) continue;
        if (error) {
          closed[i] = true;
          continue;
        }
        taken[i] += n;
      }
    }
    const size_t open = manager->connection_count();
    state.counters["accounts"] = accounts;
    state.counters["open_at_end"] = static_cast<double>(open);
    state.counters["closed"] = static_cast<double>(accounts) -
                               static_cast<double>(open);
    size_t least = std::numeric_limits<size_t>::max(), total = 0;
    for (size_t t : taken) {
      least = std::min(least, t);
      total += t;
    }
    state.counters["took_nothing"] =
        static_cast<double>(std::count(taken.begin(), taken.end(), 0));
    state.counters["least_taken_kb"] = static_cast<double>(least / 1000);
    state.counters["mean_taken_kb"] =
        static_cast<double>(total / 1000) / accounts;
    clients.clear();
    run_for(std::chrono::seconds(1));
  }
  manager.reset();
  io_context.restart();
  io_context.poll();
}
BENCHMARK(BM_SlowReadersStayOpen)
    ->Args({0, 1, 30})
    ->Args({0, 60, 30})
    ->Args({1, 1, 30})
    ->Args({1, 60, 30})
    ->Args({0, 60, 240})
    ->Args({1, 60, 240})
    ->Args({0, 20, 120})
    ->Args({1, 20, 120})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
