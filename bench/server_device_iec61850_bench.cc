// Reference conversions of the IEC 61850 devices. BM_ReferenceRoundTrip
// turns realistic MMS-form references into object references and back, as
// reads, controls and data-set members do; BM_PlainReplace replaces '$' by
// '.' in copies of the same strings, the baseline of references/s. The
// round trip should stay within 3x of the baseline.
//
// A burst of 1,000 reports of 100 members from the scripted server through
// a real session (BM_SessionReportBurst): the session decodes each report,
// converts its members and hands them to a data handler on a test io
// thread, its lines going there through a SyncLogger. The baseline
// (BM_ClientReportBurst) is the MMS client alone receiving and decoding the
// same burst into reports. Reports per second; the session should stay
// within 10x of the baseline.

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "common/logger.h"
#include "mms/iec61850_client.h"
#include "mms/testing/iec61850_scripts.h"
#include "mms/testing/scripted_mms_server.h"
#include "server/device/iec61850/mms_reference.h"
#include "server/device/iec61850/session_impl.h"
#include "server/device/iec61850/sync_logger.h"

namespace {

std::vector<std::string> RealisticReferences() {
  std::vector<std::string> references;
  const char* const kNodes[] = {"GGIO1", "MMXU1", "XCBR1", "CSWI1", "PTOC1"};
  for (int device = 1; device <= 4; ++device) {
    for (const char* node : kNodes) {
      const std::string prefix =
          "IED" + std::to_string(device) + "_CTRL/" + node;
      references.push_back(prefix + "$ST$Ind1$stVal");
      references.push_back(prefix + "$ST$Pos$q");
      references.push_back(prefix + "$MX$TotW$mag$f");
      references.push_back(prefix + "$MX$PhV$phsA$cVal$mag$f");
      references.push_back(prefix + "$CO$Pos$Oper");
      references.push_back(prefix + "$CF$Pos$ctlModel");
    }
  }
  return references;
}

void BM_ReferenceRoundTrip(benchmark::State& state) {
  const std::vector<std::string> references = RealisticReferences();
  for (auto _ : state) {
    for (const std::string& reference : references) {
      std::string back = iec61850::mms::FromObjectReference(
          iec61850::mms::ToObjectReference(reference));
      benchmark::DoNotOptimize(back);
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(references.size()));
}
BENCHMARK(BM_ReferenceRoundTrip);

void BM_PlainReplace(benchmark::State& state) {
  const std::vector<std::string> references = RealisticReferences();
  for (auto _ : state) {
    for (const std::string& reference : references) {
      std::string copy = reference;
      std::replace(copy.begin(), copy.end(), '$', '.');
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(references.size()));
}
BENCHMARK(BM_PlainReplace);

constexpr int kBurstReports = 1000;
constexpr int kReportMembers = 100;

// The data set's members: 50 status and 50 measured values, alternating.
std::vector<std::pair<std::string, std::string>> BurstMembers() {
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < kReportMembers / 2; ++i) {
    members.push_back({"LD1", "GGIO" + std::to_string(i + 1) + "$ST$Ind1"});
    members.push_back({"LD1", "MMXU" + std::to_string(i + 1) + "$MX$TotW"});
  }
  return members;
}

// A report of every member: RptID, OptFlds with the sequence number and the
// reasons, the sequence number, the inclusion of all members, their values
// ({stVal, q, t} and {{f}, q, t}) and their reasons.
mms_testing::Bytes BurstReport() {
  using mms_testing::Hex;
  using mms_testing::Tlv;
  const auto q = Hex("84 03 03 00 00");
  const auto t = Hex("91 08 6B 1D 6F 80 80 00 00 0A");
  std::vector<mms_testing::Bytes> data = {mms_testing::VStr("rid"),
                                          mms_testing::Bits(10, 0x5000),
                                          Hex("86 01 07")};
  mms_testing::Bytes inclusion = {0x04};
  for (int i = 0; i < 13; ++i) inclusion.push_back(0xFF);
  inclusion.back() = 0xF0;
  data.push_back(Tlv(0x84, inclusion));
  for (int i = 0; i < kReportMembers / 2; ++i) {
    data.push_back(Tlv(0xA2, mms_testing::Cat({Hex("83 01 01"), q, t})));
    data.push_back(Tlv(
        0xA2, mms_testing::Cat({Tlv(0xA2, Hex("87 05 08 3F C0 00 00")), q, t})));
  }
  for (int i = 0; i < kReportMembers; ++i) data.push_back(Hex("84 02 02 40"));
  return mms_testing::RptReport(data);
}

// Counts what arrives and wakes the benchmark thread.
class BurstCount {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
  }
  bool WaitFor(int count,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The lines' end: counted, as a log file would take them, on the io thread.
class CountingLogger final : public Logger {
 public:
  void Write(LogSeverity, const char* message) override {
    benchmark::DoNotOptimize(message);
    ++lines;
  }
  std::atomic<size_t> lines{0};
};

// Each iteration: the burst sent, and every report counted.
void TimeBursts(benchmark::State& state, mms_testing::ScriptedMmsServer& server,
                const mms_testing::Bytes& report, BurstCount& reports) {
  for (auto _ : state) {
    state.PauseTiming();
    reports.Reset();
    state.ResumeTiming();
    for (int i = 0; i < kBurstReports; ++i) server.SendMms(report);
    if (!reports.WaitFor(kBurstReports)) {
      state.SkipWithError("reports lost");
      break;
    }
  }
}

using iec61850::SessionContext;
using iec61850::SessionImpl;
using iec61850::SyncLogger;

void BM_SessionReportBurst(benchmark::State& state) {
  mms_testing::ScriptedMmsServer server;
  server.set_request_handler(
      mms_testing::RcbServer("rid", "LD1/LLN0$ds", BurstMembers()));
  boost::asio::io_context io_context{1};
  auto work = boost::asio::make_work_guard(io_context);
  std::thread io([&] { io_context.run(); });
  auto lines = std::make_shared<CountingLogger>();
  BurstCount reports;
  size_t values = 0;  // io thread only

  SessionContext context;
  context.host = "127.0.0.1";
  context.port = server.port();
  context.logger = std::make_shared<SyncLogger>(lines, io_context);
  context.connection_state_handler = [](bool) {};
  // As the device does: the values go on to the io thread.
  context.data_handler =
      [&](std::shared_ptr<const std::vector<iec61850::mms::reference>> references,
          std::vector<scada::DataValue> data) {
        boost::asio::post(io_context, [&, references,
                                       data = std::move(data)] {
          values += data.size();
          reports.Add();
        });
      };
  auto session = std::make_unique<SessionImpl>(std::move(context));
  session->SubscribeRcb("LD1/LLN0$RP$urcb01");
  const auto report = BurstReport();
  // Enabled once a first report gets through.
  bool enabled = false;
  for (int attempt = 0; attempt < 100 && !enabled; ++attempt) {
    server.SendMms(report);
    enabled = reports.WaitFor(1, std::chrono::milliseconds(100));
  }
  if (enabled) TimeBursts(state, server, report, reports);
  session.reset();
  work.reset();
  io_context.stop();
  io.join();
  if (!enabled) return state.SkipWithError("the block was not enabled");
  state.SetItemsProcessed(state.iterations() * kBurstReports);
  state.counters["values_per_report"] =
      static_cast<double>(values) /
      static_cast<double>(state.iterations() * kBurstReports + 1);
  state.counters["lines_per_report"] =
      static_cast<double>(lines->lines.load()) /
      static_cast<double>(state.iterations() * kBurstReports + 1);
}
BENCHMARK(BM_SessionReportBurst)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClientReportBurst(benchmark::State& state) {
  mms_testing::ScriptedMmsServer server;
  ::mms::ConnectionPtr connection(IedConnection_create());
  IedClientError error;
  IedConnection_connect(connection.get(), &error, "127.0.0.1", server.port());
  if (error != IED_ERROR_OK) return state.SkipWithError("no connection");
  BurstCount reports;
  IedConnection_installReportHandler(
      connection.get(), "LD1/LLN0$RP$urcb01", "rid",
      [](void* count, ClientReport report) {
        benchmark::DoNotOptimize(ClientReport_getDataSetValues(report));
        static_cast<BurstCount*>(count)->Add();
      },
      &reports);
  TimeBursts(state, server, BurstReport(), reports);
  IedConnection_close(connection.get());
  state.SetItemsProcessed(state.iterations() * kBurstReports);
}
BENCHMARK(BM_ClientReportBurst)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
