/*
 * Checks the capture writer in two ways: by parsing the file it wrote and comparing sequence
 * numbers, flags and lengths with a worked table, and by letting tshark decode it. The tshark
 * tests need that program and go through SCADA_REQUIRE_PROGRAM first. Each test that writes a
 * capture closes the writer before reading the file, so that buffered records are on disk.
 * RunProgram, which starts tshark, is tested here as well, with short shell commands.
 */
#include "common/testing/pcap_writer.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/testing/peer_test.h"
#include "common/testing/tshark.h"
#include "gtest/gtest.h"

namespace testing_support {
namespace {

// The process id keeps test processes that run at the same time from sharing a file; within one
// process, the name has to differ.
std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/" + name + "-" +
         std::to_string(getpid()) + ".pcap";
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  // The top octet is widened to unsigned before the shift, because an octet of 0x80 or more would
  // otherwise reach the sign bit of int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 |
         b[at + 3];
}

struct Record {
  std::vector<uint8_t> data;
};

// Splits a little-endian classic pcap file into its records.
std::vector<Record> ParseRecords(const std::vector<uint8_t>& file) {
  std::vector<Record> records;
  // Skips the 24-octet file header. Each record then has a 16-octet header with the captured
  // length at offset 8.
  size_t at = 24;
  while (at + 16 <= file.size()) {
    const uint32_t size = Le32(file, at + 8);
    at += 16;
    // A record cut off at the end of the file is dropped, so a truncated capture shows up as a
    // wrong record count.
    if (at + size > file.size()) break;
    records.push_back({{file.begin() + at, file.begin() + at + size}});
    at += size;
  }
  return records;
}

const TcpEndpoint kClient{0x7F000001, 40000};
const TcpEndpoint kServer{0x7F000002, 2404};

TEST(PcapWriterTest, TcpSequenceNumbersFollowThePayload) {
  const std::string path = TempPath("pcap-writer-seq");
  {
    PcapWriter writer(path, PcapLinkType::kRawIp);
    ASSERT_TRUE(writer.ok());
    writer.WriteTcpConversation(
        kClient, kServer,
        {{TcpDirection::kClientToServer, std::vector<uint8_t>(3000, 0xAA)},
         {TcpDirection::kServerToClient, {1, 2, 3, 4, 5, 6}},
         {TcpDirection::kClientToServer, {7}}});
    ASSERT_TRUE(writer.Close());
  }
  const auto file = ReadAll(path);
  std::remove(path.c_str());
  ASSERT_GE(file.size(), 24u);
  EXPECT_EQ(Le32(file, 0), 0xA1B2C3D4u);
  EXPECT_EQ(Le32(file, 20), 101u);

  const auto records = ParseRecords(file);
  // Handshake, 3000 octets as 1460 + 1460 + 80, two more segments, close.
  ASSERT_EQ(records.size(), 3u + 3u + 2u + 3u);
  struct Expected {
    uint32_t seq, ack;
    size_t length;
    uint8_t flags;
  };
  const uint32_t c = 0x10000001;  // client ISN + SYN
  const uint32_t s = 0x20000001;
  // One row per packet. An acknowledgement moves only after the other side has sent: the server's
  // 6 octets turn s into s + 6. The client's last octet has number c + 3000 and its FIN c + 3001,
  // so the server acknowledges c + 3002.
  const Expected expected[] = {
      {c - 1, 0, 0, 0x02},
      {s - 1, c, 0, 0x12},
      {c, s, 0, 0x10},
      {c, s, 1460, 0x18},
      {c + 1460, s, 1460, 0x18},
      {c + 2920, s, 80, 0x18},
      {s, c + 3000, 6, 0x18},
      {c + 3000, s + 6, 1, 0x18},
      {c + 3001, s + 6, 0, 0x11},
      {s + 6, c + 3002, 0, 0x11},
      {c + 3002, s + 7, 0, 0x10},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = records[i].data;
    // Raw IP records start with 20 octets of IPv4 and 20 of TCP header, which puts the sequence
    // number at 24, the acknowledgement at 28 and the flags at 33.
    ASSERT_GE(r.size(), 40u);
    EXPECT_EQ(Be32(r, 24), expected[i].seq);
    EXPECT_EQ(Be32(r, 28), expected[i].ack);
    EXPECT_EQ(r[33], expected[i].flags);
    EXPECT_EQ(r.size() - 40, expected[i].length);
    EXPECT_EQ((r[2] << 8 | r[3]), static_cast<int>(r.size()));
    // A header with a correct checksum sums to 0xFFFF.
    uint32_t sum = 0;
    for (size_t j = 0; j < 20; j += 2) sum += r[j] << 8 | r[j + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu);
  }
}

TEST(PcapWriterTest, ReportsAnUnwritablePath) {
  PcapWriter writer("/nonexistent-dir/x.pcap", PcapLinkType::kEthernet);
  EXPECT_FALSE(writer.ok());
  // With no open file the record is silently dropped, and Close still reports the failure.
  writer.WriteRecord(std::vector<uint8_t>{1, 2, 3});
  EXPECT_FALSE(writer.Close());
}

TEST(RunProgramTest, KillsAndReapsAProgramThatOverruns) {
  const auto start = std::chrono::steady_clock::now();
  // Waiting for the program to end by itself would take its 60 s.
  ProgramResult result =
      RunProgram({"sleep", "60"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timed_out);
  // The bound lies far above the 200 ms limit, to allow for a slow machine, and well below the 60
  // s of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // Shows that the two output streams are kept apart and that the exit code comes through.
  result = RunProgram({"sh", "-c", "echo out; echo err >&2; exit 3"},
                      std::chrono::seconds(20));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");

  result =
      RunProgram({"no-such-program-kelvarnoste"}, std::chrono::seconds(20));
  // The fork succeeds and only the exec in the child fails, which RunProgram reports as exit code
  // 127.
  EXPECT_EQ(result.exit_code, 127);
}

TEST(PcapWriterTest, TsharkReassemblesTheConversation) {
  SCADA_REQUIRE_PROGRAM("tshark");
  const std::string path = TempPath("pcap-writer-tshark");
  {
    PcapWriter writer(path, PcapLinkType::kEthernet);
    std::vector<uint8_t> big(2000);
    // The values repeat every 256 octets, and 2000 octets exceed one segment, so the payload is
    // split into 1460 and 540.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    writer.WriteTcpConversation(
        {0x0A000001, 50000}, {0x0A000002, 9},
        {{TcpDirection::kClientToServer, big},
         {TcpDirection::kServerToClient, {0xDE, 0xAD}}});
    ASSERT_TRUE(writer.Close());
  }
  // Checksums verified, and no sequence-analysis complaint on any packet.
  const std::string out =
      RunTshark(path, {"-o", "tcp.check_checksum:TRUE", "-o",
                       "ip.check_checksum:TRUE", "-T", "fields", "-e",
                       "ip.checksum.status", "-e", "tcp.checksum.status", "-e",
                       "tcp.analysis.flags", "-e", "tcp.len"});
  std::remove(path.c_str());
  // Each row holds the IP checksum status, the TCP checksum status, the analysis flags and the
  // payload length. Status 1 means good, and the empty third column means tshark found nothing odd
  // about the sequence numbers.
  EXPECT_EQ(out,
            "1\t1\t\t0\n1\t1\t\t0\n1\t1\t\t0\n"
            "1\t1\t\t1460\n1\t1\t\t540\n1\t1\t\t2\n"
            "1\t1\t\t0\n1\t1\t\t0\n1\t1\t\t0\n");
}

TEST(PcapWriterTest, SerialLinkTypeCarriesFt12Frames) {
  SCADA_REQUIRE_PROGRAM("tshark");
  const std::string path = TempPath("pcap-writer-user");
  {
    PcapWriter writer(path, PcapLinkType::kRtacSerial);
    // FT1.2 fixed-length frames: request status of link to address 1, and
    // the answer (status of link) from address 1.
    writer.WriteSerialFrame(true,
                            std::vector<uint8_t>{0x10, 0x49, 0x01, 0x4A, 0x16});
    writer.WriteSerialFrame(false,
                            std::vector<uint8_t>{0x10, 0x0B, 0x01, 0x0C, 0x16});
    ASSERT_TRUE(writer.Close());
  }
  std::vector<std::string> args = SerialTsharkArgs("iec60870_101");
  args.insert(args.end(),
              {"-T", "fields", "-e", "iec60870_101.linkaddr", "-e",
               "iec60870_101.ctrl_prm", "-e", "iec60870_101.checksum"});
  const std::string out = RunTshark(path, args);
  std::remove(path.c_str());
  // The checksum is the sum of the control and address octets: 0x49 + 0x01 = 0x4A and 0x0B + 0x01
  // = 0x0C. The PRM bit, 0x40, is set in 0x49 and clear in 0x0B.
  EXPECT_EQ(out, "1\t1\t0x4a\n1\t0\t0x0c\n");
}

}  // namespace
}  // namespace testing_support
