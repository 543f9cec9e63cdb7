// Decoding an InformationReport of 100 structured values against a bare BER
// tag-length walk over the same bytes, and a Read round trip through the
// client and the scripted server against a raw TCP echo of the same bytes on
// loopback, all in one run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "mms/ber.h"
#include "mms/iec61850_client.h"
#include "mms/mms_pdu.h"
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
  for (int i = 0; i < 50; ++i) {
    results = Cat({results, Tlv(0xA2, Cat({Hex("83 01 01"), q, t})),
                   Tlv(0xA2, Cat({Tlv(0xA2, Hex("87 05 08 3F C0 00 00")), q,
                                  t}))});
  }
  return Tlv(0xA3, Tlv(0xA0, Cat({Hex("A1 05 80 03 52 50 54"),
                                  Tlv(0xA0, results)})));
}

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
    mms::Pdu pdu;
    mms::InformationReport decoded;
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

const Bytes kReadAnswer = Hex("A4 09 A1 07 87 05 08 3F C0 00 00");

void BM_ReadRoundTrip(benchmark::State& state) {
  mms_testing::ScriptedMmsServer server;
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
  const Bytes request = mms_testing::FrameMms(
      mms::EncodeReadRequest(1, "LD1", "MMXU1$MX$TotW$mag$f"));
  const size_t answer_size =
      mms_testing::FrameMms(mms_testing::ConfirmedResponse(1, kReadAnswer))
          .size();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
      while (got < request.size()) {
        ssize_t n = recv(fd, buffer.data() + got, request.size() - got, 0);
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
  close(fd);
  echo.join();
  close(listener);
}
BENCHMARK(BM_TcpEchoRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
