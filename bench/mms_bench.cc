// Decoding an InformationReport of 100 structured values against a bare BER
// tag-length walk over the same bytes; the same values as a report of a
// report control block decoded plainly and into a report; a burst of 1,000
// such reports through the plain report handler and through a block's
// report handler; and a Read round trip through the
// client and the scripted server against a raw TCP echo of the same bytes on
// loopback, all in one run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mms/ber.h"
#include "mms/iec61850_client.h"
#include "mms/iec61850_reports.h"
#include "mms/mms_pdu.h"
#include "mms/testing/iec61850_scripts.h"
#include "mms/testing/scripted_mms_server.h"

namespace {

using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::Hex;
using mms_testing::Tlv;

// 50 ST shapes {stVal, q, t} and 50 MX shapes {{f}, q, t}.
Bytes MakeReport() {
  const Bytes q = Hex("84 03 03 00 00");
  const Bytes t = Hex("91 08 6B 1D 6F 80 80 00 00 0A");
  Bytes results;
  // Each turn appends one ST and one MX structure, so 50 turns give 100 values with the two shapes
  // alternating. `Cat` rebuilds the whole buffer each time, which costs nothing in the results
  // because it happens before the timed loops.
  for (int i = 0; i < 50; ++i) {
    results = Cat({results, Tlv(0xA2, Cat({Hex("83 01 01"), q, t})),
                   Tlv(0xA2, Cat({Tlv(0xA2, Hex("87 05 08 3F C0 00 00")), q,
                                  t}))});
  }
  return Tlv(0xA3, Tlv(0xA0, Cat({Hex("A1 05 80 03 52 50 54"),
                                  Tlv(0xA0, results)})));
}

// Counts the elements at this level and, through recursion, those inside constructed ones;
// primitive contents are stepped over unread. An MX structure counts as five: the outer structure,
// the inner one, its float, q and t. The walk of a level ends when `Next` returns false.
size_t BenchWalk(const uint8_t* data, size_t size) {
  mms::ber::Reader reader(data, size);
  mms::ber::Tlv tlv;
  size_t count = 0;
  while (reader.Next(&tlv)) {
    ++count;
    if (tlv.constructed) count += BenchWalk(tlv.value, tlv.length);
  }
  return count;
}

void BM_BerWalkReport(benchmark::State& state) {
  const Bytes report = MakeReport();
  for (auto _ : state) {
    benchmark::DoNotOptimize(BenchWalk(report.data(), report.size()));
  }
  state.SetBytesProcessed(state.iterations() * report.size());
}
BENCHMARK(BM_BerWalkReport);

void BM_DecodeInformationReport(benchmark::State& state) {
  const Bytes report = MakeReport();
  for (auto _ : state) {
    // Both objects are made inside the loop, so building and releasing the decoded values is part
    // of the time.
    mms::Pdu pdu;
    mms::InformationReport decoded;
    // The order matters: `ParsePdu` fills the body that the second call decodes, and the short
    // circuit skips that call when parsing fails.
    if (!mms::ParsePdu(report, &pdu) ||
        !mms::DecodeInformationReport(pdu.body, &decoded)) {
      state.SkipWithError("report does not decode");
      break;
    }
    benchmark::DoNotOptimize(decoded.values.get());
  }
  state.SetBytesProcessed(state.iterations() * report.size());
}
BENCHMARK(BM_DecodeInformationReport);

// The same 100 values as an "RPT" report: RptID, OptFlds with SeqNum and
// reasons, the inclusion of all 100 members, the values, the reasons.
Bytes MakeRptReport() {
  const Bytes q = Hex("84 03 03 00 00");
  const Bytes t = Hex("91 08 6B 1D 6F 80 80 00 00 0A");
  Bytes values, reasons;
  for (int i = 0; i < 50; ++i) {
    values = Cat({values, Tlv(0xA2, Cat({Hex("83 01 01"), q, t})),
                  Tlv(0xA2, Cat({Tlv(0xA2, Hex("87 05 08 3F C0 00 00")), q,
                                 t}))});
    // Adds two reasons per turn, one for each of the two values added above, so reasons and values
    // both end at 100.
    reasons = Cat({reasons, Hex("84 02 02 40 84 02 02 40")});
  }
  // The first content byte of a BER bit string gives the number of unused bits at its end.
  // Thirteen bytes hold 104 bits; with 4 unused, 100 remain, one for each member. The last byte is
  // F0 because only its upper four bits count: 12 * 8 + 4 = 100.
  Bytes inclusion = {0x04};
  for (int i = 0; i < 13; ++i) inclusion.push_back(0xFF);
  inclusion.back() = 0xF0;
  // The elements carry no names, so their order tells them apart. A change in the number of values
  // must be matched in the inclusion bits and in the reasons.
  return Tlv(0xA3, Tlv(0xA0, Cat({Hex("A1 05 80 03 52 50 54"),
                                  Tlv(0xA0, Cat({mms_testing::VStr("rid"),
                                                 Hex("84 03 06 50 00"),
                                                 Hex("86 01 07"),
                                                 Tlv(0x84, inclusion), values,
                                                 reasons}))})));
}

void BM_DecodeRptPlain(benchmark::State& state) {
  const Bytes report = MakeRptReport();
  for (auto _ : state) {
    mms::Pdu pdu;
    mms::InformationReport decoded;
    if (!mms::ParsePdu(report, &pdu) ||
        !mms::DecodeInformationReport(pdu.body, &decoded)) {
      state.SkipWithError("report does not decode");
      break;
    }
    benchmark::DoNotOptimize(decoded.values.get());
  }
}
BENCHMARK(BM_DecodeRptPlain);

void BM_DecodeRptClientReport(benchmark::State& state) {
  const Bytes report = MakeRptReport();
  // Declared outside the loop, so from the second pass on each decode goes into a report that has
  // been filled before.
  sClientReport out;
  std::string error;
  for (auto _ : state) {
    mms::Pdu pdu;
    mms::InformationReport decoded;
    // Each step needs the output of the one before it. The member count is checked as well, so
    // that a decode that succeeds but yields fewer members cannot pass as a fast result.
    if (!mms::ParsePdu(report, &pdu) ||
        !mms::DecodeInformationReport(pdu.body, &decoded) ||
        !mms::DecodeReport(decoded.values.get(), &out, &error) ||
        ClientReport_getMemberCount(&out) != 100) {
      state.SkipWithError("report does not decode");
      break;
    }
    benchmark::DoNotOptimize(ClientReport_getDataSetValues(&out));
  }
}
BENCHMARK(BM_DecodeRptClientReport);

// A burst of 1,000 reports of 100 members from the scripted server, counted
// by the connection's plain information-report handler (arg 0) or by a
// report handler installed for the block (arg 1).
struct BurstCounter {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  // Runs in the report handlers while the benchmark thread waits. Every report wakes the waiter,
  // which goes back to sleep until its predicate sees the full burst.
  void Add() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    cv.notify_all();
  }
};

void BM_ReportBurst(benchmark::State& state) {
  const bool through_rcb = state.range(0) == 1;
  const Bytes report = MakeRptReport();
  mms_testing::ScriptedMmsServer server;
  mms::ConnectionPtr c(IedConnection_create());
  IedClientError error;
  IedConnection_connect(c.get(), &error, "127.0.0.1", server.port());
  if (error != IED_ERROR_OK) {
    state.SkipWithError("no connection");
    return;
  }
  BurstCounter counter;
  if (through_rcb) {
    // This handler only looks at the report and does not free it, unlike the plain handler below,
    // which deletes the value it is given.
    IedConnection_installReportHandler(
        c.get(), "LD1/LLN0$RP$urcb01", "rid",
        [](void* p, ClientReport r) {
          benchmark::DoNotOptimize(ClientReport_getDataSetValues(r));
          static_cast<BurstCounter*>(p)->Add();
        },
        &counter);
  } else {
    MmsConnection_setInformationReportHandler(
        IedConnection_getMmsConnection(c.get()),
        [](void* p, const char*, const char*, MmsValue* value, bool) {
          // The value belongs to the handler; without this call every report of the burst would
          // leak its decoded values.
          MmsValue_delete(value);
          static_cast<BurstCounter*>(p)->Add();
        },
        &counter);
  }
  constexpr int kBurst = 1000;
  for (auto _ : state) {
    {
      // The count is shared with the handler, hence the lock. Each pass waits for its whole burst,
      // so the reset does not discard reports that are still to be counted.
      std::lock_guard<std::mutex> lock(counter.mutex);
      counter.count = 0;
    }
    // Sent without holding the mutex, so the handler can count reports while the burst is still
    // going out.
    for (int i = 0; i < kBurst; ++i) server.SendMms(report);
    std::unique_lock<std::mutex> lock(counter.mutex);
    // The predicate is tested before sleeping, so a burst that has already been counted is not
    // missed. The time limit turns a lost report into an error instead of an endless wait.
    if (!counter.cv.wait_for(lock, std::chrono::seconds(30),
                             [&] { return counter.count >= kBurst; })) {
      state.SkipWithError("reports lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
// Wall time is used because this thread sleeps while the reports are handled, and its CPU time
// would leave that work out.
BENCHMARK(BM_ReportBurst)->Arg(0)->Arg(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The lengths nest: 09 covers the inner header of two bytes plus 7, and 07 covers the two header
// bytes of the float plus its 5. The echo baseline takes its answer size from the same bytes, so
// an edit here changes both benchmarks.
const Bytes kReadAnswer = Hex("A4 09 A1 07 87 05 08 3F C0 00 00");

void BM_ReadRoundTrip(benchmark::State& state) {
  mms_testing::ScriptedMmsServer server;
  // Installed before the client connects, so it is in place for the first request. The answer
  // repeats the invoke id of the request, which is how MMS pairs the two.
  server.set_request_handler([](const mms_testing::Request& r) {
    return std::vector<mms_testing::Action>{mms_testing::Action::Mms(
        mms_testing::ConfirmedResponse(r.invoke_id, kReadAnswer))};
  });
  mms::ConnectionPtr c(IedConnection_create());
  IedClientError error;
  IedConnection_connect(c.get(), &error, "127.0.0.1", server.port());
  if (error != IED_ERROR_OK) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    // The smart pointer releases the value at the end of each pass, so freeing it is timed too.
    mms::ValuePtr v(IedConnection_readObject(c.get(), &error,
                                             "LD1/MMXU1.TotW.mag.f",
                                             IEC61850_FC_MX));
    if (error != IED_ERROR_OK) {
      state.SkipWithError("read failed");
      break;
    }
  }
  IedConnection_close(c.get());
}
BENCHMARK(BM_ReadRoundTrip)->UseRealTime();

// The bytes of one Read exchange: the request and the answer as framed.
void BM_TcpEchoRoundTrip(benchmark::State& state) {
  // This is the wire form of the object read above: `LD1/MMXU1.TotW.mag.f` with constraint MX
  // becomes domain `LD1` and item `MMXU1$MX$TotW$mag$f`.
  const Bytes request = mms_testing::FrameMms(
      mms::EncodeReadRequest(1, "LD1", "MMXU1$MX$TotW$mag$f"));
  const size_t answer_size =
      mms_testing::FrameMms(mms_testing::ConfirmedResponse(1, kReadAnswer))
          .size();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at `bind`. `getsockname` then writes
  // the chosen port back into `addr`, which the client's `connect` uses.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Answers each request with as many bytes as the real answer has.
  std::thread echo([&] {
    int fd = accept(listener, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<uint8_t> buffer(request.size());
    std::vector<uint8_t> answer(answer_size, 0x5A);
    for (;;) {
      size_t got = 0;
      // TCP keeps no message boundaries and one `recv` may return part of a request, so bytes are
      // gathered until the request is complete.
      while (got < request.size()) {
        ssize_t n = recv(fd, buffer.data() + got, request.size() - got, 0);
        // Zero means that the client has closed its end; this is how the thread finishes after the
        // last pass.
        if (n <= 0) {
          close(fd);
          return;
        }
        got += static_cast<size_t>(n);
      }
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  });
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Set on both ends, so that these small messages are not held back to be merged with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  std::vector<uint8_t> answer(answer_size);
  for (auto _ : state) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t got = 0;
    while (got < answer_size) {
      ssize_t n = recv(fd, answer.data() + got, answer_size - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  // Must come before `join`: the echo thread leaves its loop only when its `recv` sees the
  // connection end, and would otherwise block for ever.
  close(fd);
  echo.join();
  close(listener);
}
BENCHMARK(BM_TcpEchoRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
