// Hands the frames our engines write to Wireshark's IEC 60870-5 dissectors
// and checks what they read: type ids, causes, common addresses and IOAs.
// One capture holds a 104 conversation on port 2404 and FT1.2 frames of a
// 101 link carried over TCP on port 2405, so that tshark runs once.

#include <unistd.h>

#include <sstream>

#include "common/testing/pcap_writer.h"
#include "common/testing/peer_test.h"
#include "common/testing/tshark.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/device/iec60870/iec101.h"
#include "server/device/iec60870/iec104.h"
#include "server/device/iec60870/iec_test_util.h"

namespace iec60870 {
namespace {

using test::Bytes;
using test::RecordingDelegate;

struct Expected {
  int type;
  int cause;
  int common_address;
  std::string ioas;  // as tshark lists them
};

InfoObject Object(uint32_t address) {
  InfoObject object;
  object.address = address;
  object.quality = 1;
  object.kind = ValueKind::Integer;
  object.int_value = 7;
  object.time = ToTimeTag(
      base::Time::UnixEpoch() + base::TimeDelta::FromDays(19800), true);
  return object;
}

// Queues one ASDU of every type the codec writes on `engine` and returns
// what the dissector should read from them.
std::vector<Expected> QueueEveryType(Iec& engine) {
  std::vector<Expected> expected;
  const int kMonitored[] = {1, 2, 3, 9, 11, 12, 13, 15, 30, 31, 34, 35, 36, 37};
  uint32_t ioa = 1000;
  for (int type : kMonitored) {
    const InfoObject objects[] = {Object(ioa), Object(ioa + 7)};
    engine.SendData(type, 3, 2, objects);
    expected.push_back({type, kCotRequested, 3,
                        std::to_string(ioa) + "," + std::to_string(ioa + 7)});
    ioa += 100;
  }
  engine.SendInterrogation(4, 0, kCotActivation);
  expected.push_back({kInterrogation, kCotActivation, 4, "0"});
  engine.SendClockSync(5, Object(0).time, kCotActivation);
  expected.push_back({kClockSync, kCotActivation, 5, "0"});
  InfoObject command = Object(4321);
  engine.SendCommand(kSingleCommand, 6, command, kCotActivation, true);
  expected.push_back({kSingleCommand, kCotActivation, 6, "4321"});
  command.address = 4322;
  engine.SendCommand(kSetPointFloat, 6, command, kCotActivation, false);
  expected.push_back({kSetPointFloat, kCotActivation, 6, "4322"});
  return expected;
}

std::vector<Bytes> Frames(RecordingDelegate& delegate) {
  return delegate.TakeSent();
}

TEST(IecTsharkTest, DissectorReadsOurFrames) {
  SCADA_REQUIRE_PROGRAM("tshark");
  std::vector<Expected> expected;

  // 104: a controlled station started by the peer sends every type.
  RecordingDelegate delegate104;
  Iec104 engine104(&delegate104);
  engine104.SetRole(false);
  engine104.SetK(100);
  std::vector<testing_support::TcpSegment> segments104;
  const Bytes start = test::Hex("68 04 07 00 00 00");
  segments104.push_back(
      {testing_support::TcpDirection::kClientToServer, start});
  engine104.OnMessageReceived(start.data(), start.size());
  for (const auto& e : QueueEveryType(engine104)) expected.push_back(e);
  for (auto& frame : Frames(delegate104))
    segments104.push_back(
        {testing_support::TcpDirection::kServerToClient, frame});

  // 101 (sizes as the dissector's defaults: cause 1, common address 1,
  // IOA 2): the controlled station answers class 2 polls.
  RecordingDelegate delegate101;
  Iec101 engine101(&delegate101);
  engine101.SetRole(false);
  engine101.SetCotSize(1);
  engine101.SetDeviceAddressSize(1);
  engine101.SetInfoAddressSize(2);
  std::vector<testing_support::TcpSegment> segments101;
  auto request = [&](const std::string& hex) {
    const Bytes frame = test::Hex(hex);
    segments101.push_back(
        {testing_support::TcpDirection::kClientToServer, frame});
    engine101.OnMessageReceived(frame.data(), frame.size());
    for (auto& reply : Frames(delegate101))
      segments101.push_back(
          {testing_support::TcpDirection::kServerToClient, reply});
  };
  request("10 40 01 41 16");
  request("10 49 01 4A 16");
  std::vector<Expected> expected101 = QueueEveryType(engine101);
  // QueueEveryType ran with the queue open; the engine keeps them all and
  // answers one per poll.
  for (size_t i = 0; i < expected101.size(); ++i)
    request(i % 2 ? "10 5B 01 5C 16" : "10 7B 01 7C 16");
  for (const auto& e : expected101) expected.push_back(e);

  char path[] = "/tmp/iec-tshark-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    testing_support::PcapWriter writer(
        path, testing_support::PcapLinkType::kEthernet);
    writer.WriteTcpConversation({0x0A000001, 50000}, {0x0A000002, 2404},
                                segments104);
    writer.WriteTcpConversation({0x0A000001, 50001}, {0x0A000002, 2405},
                                segments101);
    ASSERT_TRUE(writer.Close());
  }
  const std::string out = testing_support::RunTshark(
      path, {"-d", "tcp.port==2405,iec60870_101",
             "-o", "iec60870_101.asdu_ioa_len:2 octet",
             "-Y", "iec60870_asdu",
             "-T", "fields",
             "-e", "iec60870_asdu.typeid",
             "-e", "iec60870_asdu.causetx",
             "-e", "iec60870_asdu.addr",
             "-e", "iec60870_asdu.ioa",
             "-E", "occurrence=a",
             "-E", "aggregator=,"});
  unlink(path);

  std::vector<std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::vector<std::string> wanted;
  for (const auto& e : expected) {
    wanted.push_back(std::to_string(e.type) + "\t" + std::to_string(e.cause) +
                     "\t" + std::to_string(e.common_address) + "\t" + e.ioas);
  }
  EXPECT_THAT(lines, ::testing::ElementsAreArray(wanted)) << out;
}

}  // namespace
}  // namespace iec60870
