// MODBUS master costs, each beside its baseline in the same run:
// - a master connection over TCP with `RequestDelay` 0 polling the libmodbus
//   TCP slave with 1 and with 64 requests that cannot merge (one register
//   each, 10 apart), against a plain libmodbus client loop
//   (`modbus_read_registers`) reading 32 registers from the same slave as
//   fast as it answers and every 10 ms (the cost of waking up for each
//   request): CPU time per request, requests per second and the
//   CPU share of this process and of the slave. A request is due again
//   10 ms after it was sent, so 1 request goes about 100 times a second and
//   64 about 6,400 times a second in total;
// - 100 idle TCP links (one poll a second each, answered at once): the
//   wake-ups of the io loop per second, against one timer per link firing
//   once per poll;
// - `Rebuild` of 10,000 channels, against sorting and de-duplicating their
//   offsets.

#include <benchmark/benchmark.h>
#include <modbus.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/timer.h"
#include "core/scada_node_ids.h"
#include "net/transport_factory.h"
#include "net/transport_factory_impl.h"
#include "server/device/device_test_util.h"
#include "server/device/modbus/channel.h"
#include "server/device/modbus/device.h"
#include "server/device/modbus/framing.h"
#include "server/device/modbus/modbus_test_util.h"
#include "server/device/modbus/request_engine.h"

namespace {

// The libmodbus slave, killed when the run ends.
modbus::testing_util::PeerProcess& Peer() {
  static auto* peer =
      new modbus::testing_util::PeerProcess({MODBUS_PEER_PATH, "tcp", "1"});
  return *peer;
}

// The slave's port, 0 when it did not start.
int PeerPort() {
  static const int port = atoi(Peer().ReadLine().c_str());
  return port;
}

pid_t PeerPid() { return Peer().pid(); }

// CPU seconds (user and system) of process `pid` so far; 0 when unknown.
double ProcessCpuSeconds(pid_t pid) {
  FILE* file = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!file) return 0;
  char text[1024] = {};
  const size_t size = fread(text, 1, sizeof(text) - 1, file);
  fclose(file);
  text[size] = 0;
  // Fields after the command name, which may hold spaces: state is the 3rd,
  // utime the 14th and stime the 15th.
  const char* rest = strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  if (!rest ||
      sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
             &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The CPU shares of this process and of the slave over a run.
class CpuShares {
 public:
  CpuShares()
      : start_(std::chrono::steady_clock::now()),
        self_(SelfCpuSeconds()),
        peer_(ProcessCpuSeconds(PeerPid())) {}

  void Report(benchmark::State& state) const {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
            .count();
    state.counters["server_cpu"] = (SelfCpuSeconds() - self_) / wall;
    state.counters["slave_cpu"] = (ProcessCpuSeconds(PeerPid()) - peer_) / wall;
  }

 private:
  const std::chrono::steady_clock::time_point start_;
  const double self_;
  const double peer_;
};

// state.range(0): the pace in ms, each read leaving that long after the one
// before (0: as soon as the answer is in).
void BM_LibmodbusClientRead32(benchmark::State& state) {
  const auto pace = std::chrono::milliseconds(state.range(0));
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", PeerPort());
  if (!ctx || modbus_connect(ctx) != 0) {
    state.SkipWithError("no libmodbus slave");
    return;
  }
  modbus_set_slave(ctx, 1);
  uint16_t registers[32];
  CpuShares shares;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (pace.count() != 0) {
      std::this_thread::sleep_until(next);
      next += pace;
    }
    if (modbus_read_registers(ctx, 0, 32, registers) != 32) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  shares.Report(state);
  modbus_close(ctx);
  modbus_free(ctx);
}
BENCHMARK(BM_LibmodbusClientRead32)->Arg(0)->Arg(10)->UseRealTime();

class MasterPollBench : public device_testing::DeviceTestBase {
 public:
  MasterPollBench() : factory_(io_context_) {
    context_.transport_factory_ = &factory_;
    // A real peer answers in real time.
    context_.tick_clock_ = base::DefaultTickClock();
  }

  template <class T>
  void Set(scada::Node& owner, const scada::NodeId& property_id, T value) {
    modbus::testing_util::SetProperty(space_, owner, property_id, value);
  }

  // `requests` holding registers 10 apart, each polled by a request of its
  // own.
  bool Start(int port, int requests) {
    link_ = &AddNode<modbus::ModbusLink>(
        scada::NodeId(6201, 7), scada::id::ModbusLinkType, {}, context_);
    Set(*link_, scada::id::ModbusLinkType_Protocol, modbus::kModbusProtocolTcp);
    Set(*link_, scada::id::TransportString,
        "TCP;Active;Host=127.0.0.1;Port=" + std::to_string(port));
    auto& device = AddNode<modbus::ModbusDevice>(scada::NodeId(6202, 7),
                                                 scada::id::ModbusDeviceType,
                                                 link_->id(), context_);
    Set(device, scada::id::ModbusDeviceType_Address, 1);
    for (int i = 0; i < requests; ++i)
      channels_.push_back(
          device.CreateVariableHandle("HOLDREG:" + std::to_string(1 + 10 * i)));
    SetDisabled(*link_, false);
    SetDisabled(device, false);
    link_->Startup();
    device.Startup();
    return WaitForResponses(1);
  }

  double Responses() const {
    return link_->messages_in().GetValue().value.GetOr(0.0);
  }

  bool WaitForResponses(double count) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Responses() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_context_.restart();
      io_context_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  net::TransportFactoryImpl factory_;
  modbus::ModbusLink* link_ = nullptr;
  std::vector<std::shared_ptr<scada::VariableHandle>> channels_;
};

void BM_MasterConnectionPoll(benchmark::State& state) {
  MasterPollBench bench;
  if (PeerPort() == 0 || !bench.Start(PeerPort(), state.range(0))) {
    state.SkipWithError("no libmodbus slave");
    return;
  }
  double count = bench.Responses();
  CpuShares shares;
  for (auto _ : state) {
    count += 1;
    if (!bench.WaitForResponses(count)) {
      state.SkipWithError("no response");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  shares.Report(state);
}
BENCHMARK(BM_MasterConnectionPoll)->Arg(1)->Arg(64)->UseRealTime();

// A MODBUS TCP slave in memory: every read gets its answer posted, as from
// a fast slave on a socket. Each link makes one.
class AnsweringSlave : public net::Transport {
 public:
  explicit AnsweringSlave(boost::asio::io_context& io_context)
      : io_context_(io_context) {}
  ~AnsweringSlave() override { *alive_ = false; }

  net::Error Open(Delegate& delegate) override {
    delegate_ = &delegate;
    Post([this] { delegate_->OnTransportOpened(); });
    return net::OK;
  }
  void Close() override { delegate_ = nullptr; }
  int Read(char*, size_t) override { return 0; }
  int Write(const char* data, size_t size) override {
    uint8_t unit = 0;
    uint16_t id = 0;
    const std::vector<uint8_t> pdu = modbus::DecodeAdu(
        modbus::kModbusProtocolTcp,
        std::span(reinterpret_cast<const uint8_t*>(data), size), unit, &id);
    std::vector<uint8_t> frame = modbus::EncodeAdu(
        modbus::kModbusProtocolTcp, unit,
        std::vector<uint8_t>{pdu.at(0), 2, 0, 1}, id);
    Post([this, frame = std::move(frame)] {
      if (delegate_)
        delegate_->OnTransportMessageReceived(
            reinterpret_cast<const char*>(frame.data()), frame.size());
    });
    return static_cast<int>(size);
  }
  std::string GetName() const override { return "answering slave"; }
  bool IsMessageOriented() const override { return true; }
  bool IsConnected() const override { return delegate_ != nullptr; }
  bool IsActive() const override { return true; }

 private:
  template <class Handler>
  void Post(Handler handler) {
    boost::asio::post(io_context_, [alive = alive_, handler] {
      if (*alive) handler();
    });
  }

  boost::asio::io_context& io_context_;
  Delegate* delegate_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class AnsweringSlaveFactory : public net::TransportFactory {
 public:
  explicit AnsweringSlaveFactory(boost::asio::io_context& io_context)
      : io_context_(io_context) {}
  std::unique_ptr<net::Transport> CreateTransport(const net::TransportString&,
                                                  net::Logger*) override {
    return std::make_unique<AnsweringSlave>(io_context_);
  }

 private:
  boost::asio::io_context& io_context_;
};

constexpr int kIdleLinks = 100;
// Each link's one poll is due once a second: between polls a link is idle.
constexpr int kIdleRequestDelayMs = 1000;

// 100 TCP links of one device and one poll each: the handlers that the io
// loop runs per second of wall time (the links' wake-ups, and the answers
// of the slaves). Baseline: one timer per link firing once per poll, the
// least a link that polls can do.
class IdleLinks : public device_testing::DeviceTestBase {
 public:
  IdleLinks() : factory_(io_context_) {
    context_.transport_factory_ = &factory_;
    context_.tick_clock_ = base::DefaultTickClock();
    for (int i = 0; i < kIdleLinks; ++i) {
      auto& link = AddNode<modbus::ModbusLink>(scada::NodeId(7000 + 2 * i, 7),
                                               scada::id::ModbusLinkType, {},
                                               context_);
      Set(link, scada::id::ModbusLinkType_Protocol,
          modbus::kModbusProtocolTcp);
      Set(link, scada::id::RequestDelay, kIdleRequestDelayMs);
      Set(link, scada::id::TransportString,
          std::string("TCP;Active;Host=127.0.0.1;Port=1"));
      auto& device = AddNode<modbus::ModbusDevice>(
          scada::NodeId(7001 + 2 * i, 7), scada::id::ModbusDeviceType,
          link.id(), context_);
      Set(device, scada::id::ModbusDeviceType_Address, 1);
      channels_.push_back(device.CreateVariableHandle("HOLDREG:1"));
      SetDisabled(link, false);
      SetDisabled(device, false);
      link.Startup();
      device.Startup();
    }
  }

  template <class T>
  void Set(scada::Node& owner, const scada::NodeId& property_id, T value) {
    modbus::testing_util::SetProperty(space_, owner, property_id, value);
  }

  // Runs the loop for `duration`; the number of handlers it ran.
  size_t Run(std::chrono::milliseconds duration) {
    io_context_.restart();
    return io_context_.run_for(duration);
  }

 private:
  AnsweringSlaveFactory factory_;
  std::vector<std::shared_ptr<scada::VariableHandle>> channels_;
};

void BM_IdleTcpLinksWakeups(benchmark::State& state) {
  IdleLinks links;
  // Connected, first polls done, channel rebuilds past.
  links.Run(std::chrono::milliseconds(1500));
  size_t handlers = 0;
  for (auto _ : state) handlers += links.Run(std::chrono::milliseconds(1000));
  state.counters["wakeups_per_s"] =
      static_cast<double>(handlers) / state.iterations();
}
BENCHMARK(BM_IdleTcpLinksWakeups)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IdleTcpLinksWakeupsBaseline(benchmark::State& state) {
  boost::asio::io_context io_context;
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < kIdleLinks; ++i) {
    timers.push_back(std::make_unique<Timer>(io_context));
    timers.back()->StartRepeating(
        base::TimeDelta::FromMilliseconds(kIdleRequestDelayMs), [] {});
  }
  // Half a period in, so that no run ends just as the timers fire.
  io_context.run_for(std::chrono::milliseconds(kIdleRequestDelayMs / 2));
  size_t handlers = 0;
  for (auto _ : state) {
    io_context.restart();
    handlers += io_context.run_for(std::chrono::milliseconds(1000));
  }
  state.counters["wakeups_per_s"] =
      static_cast<double>(handlers) / state.iterations();
}
BENCHMARK(BM_IdleTcpLinksWakeupsBaseline)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class NullBenchLogger : public Logger {
 public:
  void Write(LogSeverity, const char*) override {}
};

std::vector<modbus::ModbusChannelAddress> RandomAddresses(size_t count) {
  std::mt19937 random(42);
  std::vector<modbus::ModbusChannelAddress> addresses(count);
  const modbus::ModbusDataType types[] = {modbus::UINT16, modbus::FLOAT,
                                          modbus::INT16, modbus::DOUBLE};
  for (auto& address : addresses) {
    address.area = modbus::HOLDREG;
    address.type = types[random() % 4];
    address.register_count = address.type == modbus::DOUBLE  ? 4
                             : address.type == modbus::FLOAT ? 2
                                                             : 1;
    address.offset = random() % 30000;
  }
  return addresses;
}

void BM_Rebuild10000Channels(benchmark::State& state) {
  boost::asio::io_context io_context;
  modbus::ModbusRequestEngine engine(std::make_shared<NullBenchLogger>(),
                                     io_context, nullptr, {}, {});
  std::vector<std::shared_ptr<modbus::ModbusChannel>> channels;
  for (const auto& address : RandomAddresses(10000))
    channels.push_back(
        modbus::ModbusChannel::Create(nullptr, &engine, address));
  for (auto _ : state) {
    engine.Rebuild();
    benchmark::DoNotOptimize(engine.poll_ranges(modbus::HOLDREG).data());
  }
  state.counters["ranges"] =
      static_cast<double>(engine.poll_ranges(modbus::HOLDREG).size());
}
BENCHMARK(BM_Rebuild10000Channels);

void BM_SortDedupe10000Offsets(benchmark::State& state) {
  std::vector<uint32_t> offsets;
  for (const auto& address : RandomAddresses(10000)) {
    for (int i = 0; i < address.register_count; ++i)
      offsets.push_back(address.offset + i);
  }
  for (auto _ : state) {
    std::vector<uint32_t> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    benchmark::DoNotOptimize(sorted.data());
  }
}
BENCHMARK(BM_SortDedupe10000Offsets);

}  // namespace

BENCHMARK_MAIN();
