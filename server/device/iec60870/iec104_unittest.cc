/*
 * Checks the engine from the outside: frames go in as hex strings or through IFrame and SFrame,
 * and the tests compare the exact octets that come out, the errors thrown and the log lines. Time
 * limits are approached from both sides, such as 14.9 seconds and then 0.2 more for t1. Sent()
 * hands over what was sent since its last call, so a bare Sent() discards frames. The reader test
 * at the end checks frame sizes and warnings without an engine.
 */
#include "server/device/iec60870/iec104.h"

#include <stdexcept>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/logger.h"
#include "server/device/iec60870/iec_test_util.h"

namespace iec60870 {
namespace {

using test::Bytes;
using test::Hex;
using test::RecordingDelegate;
using test::ToHex;
using ::testing::ElementsAre;

// A C_IC_NA_1 activation for common address 1, station interrogation.
const char kInterrogationAsdu[] = "64 01 06 00 01 00 00 00 00 14";
// An M_SP_NA_1 with one object: IOA `ioa`, state on.
Bytes SinglePoint(int ioa) {
  // Only the low octet of ioa is used, so it must stay within 0-255.
  return {1, 1, 3, 0, 1, 0, static_cast<uint8_t>(ioa), 0, 0, 1};
}

// Shifting right by 7 yields the high octet of the doubled number: 300 gives 0x58 0x02.
Bytes IFrame(int send, int receive, const Bytes& asdu) {
  Bytes frame(6 + asdu.size());
  frame[0] = 0x68;
  frame[1] = static_cast<uint8_t>(asdu.size() + 4);
  frame[2] = static_cast<uint8_t>(send << 1);
  frame[3] = static_cast<uint8_t>(send >> 7);
  frame[4] = static_cast<uint8_t>(receive << 1);
  frame[5] = static_cast<uint8_t>(receive >> 7);
  std::copy(asdu.begin(), asdu.end(), frame.begin() + 6);
  return frame;
}

// The argument is the next number expected, so SFrame(2) confirms frames 0 and 1.
Bytes SFrame(int receive) {
  return {0x68,
          4,
          1,
          0,
          static_cast<uint8_t>(receive << 1),
          static_cast<uint8_t>(receive >> 7)};
}

class Iec104Test : public test::EngineTest<Iec104> {
 protected:
  // A controlled station with data transfer started.
  void StartControlled() {
    engine_->SetRole(false);
    // 0x07 asks for the start and 0x0B confirms it. Taking the confirmation out here lets the
    // tests begin with nothing in Sent().
    Receive("68 04 07 00 00 00");
    ASSERT_THAT(Sent(), ElementsAre("68 04 0B 00 00 00"));
  }
};

TEST_F(Iec104Test, ControllingStationStartsAndTimesOut) {
  engine_->OnTimer();
  EXPECT_THAT(Sent(), ElementsAre("68 04 07 00 00 00"));
  EXPECT_TRUE(delegate_.Logged("send start"));
  EXPECT_EQ(RunUntilFailure(4.9), "");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(RunUntilFailure(0.2), "start timeout");
  EXPECT_TRUE(delegate_.Logged("timeout on start"));
}

TEST_F(Iec104Test, StartConfirmationOpensTheChannelOnce) {
  // Shorter than the 3 seconds run below, which would fail if the confirmation left kStartPending
  // set.
  engine_->SetConfirmationTimeout(2);
  engine_->OnTimer();
  Sent();
  // Data queued before the start waits for it.
  engine_->SendInterrogation(1, 0, 6);
  EXPECT_TRUE(Sent().empty());
  Receive("68 04 0B 00 00 00");
  EXPECT_TRUE(engine_->started());
  EXPECT_TRUE(engine_->link_up());
  EXPECT_EQ(delegate_.channel_opened, 1);
  EXPECT_TRUE(delegate_.Logged("start confirmed"));
  engine_->OnTimer();
  // 0E is 14: 4 control octets and the 10 of the ASDU.
  EXPECT_THAT(Sent(), ElementsAre("68 0E 00 00 00 00 " +
                                  std::string(kInterrogationAsdu)));
  EXPECT_EQ(RunUntilFailure(3), "");
  // A confirmation nobody asked for changes nothing.
  Receive("68 04 0B 00 00 00");
  EXPECT_EQ(delegate_.channel_opened, 1);
}

TEST_F(Iec104Test, ControlledStationWaitsForStartAndObeysStop) {
  engine_->SetRole(false);
  Run(1);
  EXPECT_TRUE(Sent().empty());
  engine_->SendInterrogation(1, 0, 6);
  EXPECT_FALSE(engine_->CanSend());

  // The confirmation goes out before anything the link-up handler queues.
  delegate_.on_channel_opened = [this] { engine_->SendInterrogation(2, 0, 6); };
  Receive("68 04 07 00 00 00");
  // Numbers follow the queue order: the request queued before the start is frame 0, the handler's
  // is frame 1, shown as 02 after the shift.
  EXPECT_THAT(Sent(), ElementsAre("68 04 0B 00 00 00",
                                  "68 0E 00 00 00 00 " +
                                      std::string(kInterrogationAsdu),
                                  "68 0E 02 00 00 00 64 01 06 00 02 00 00 00 "
                                  "00 14"));
  Receive("68 04 13 00 00 00");
  EXPECT_THAT(Sent(), ElementsAre("68 04 23 00 00 00"));
  EXPECT_FALSE(engine_->started());
  const AsduHandle waiting = engine_->SendInterrogation(3, 0, 6);
  // A stopped link still takes acknowledgements: this settles frames 0 and 1, and the waiting
  // request stays put.
  Receive(SFrame(2));
  Run(1);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(engine_->IsQueued(waiting));
  Receive("68 04 07 00 00 00");
  EXPECT_THAT(Sent(), ElementsAre("68 04 0B 00 00 00"));
  // The link was up already, so the start alone sent no data; the timer does. Numbering goes on at
  // 2, shown as 04.
  engine_->OnTimer();
  EXPECT_THAT(Sent(), ElementsAre("68 0E 04 00 00 00 64 01 06 00 03 00 00 00 "
                                  "00 14"));
  EXPECT_EQ(delegate_.channel_opened, 1);
}

// The stop clears kStarted and no start is pending, which is what OnTimer looks for before it
// sends STARTDT.
TEST_F(Iec104Test, ControllingStationRestartsAfterStop) {
  engine_->OnTimer();
  Receive("68 04 0B 00 00 00");
  Sent();
  Receive("68 04 13 00 00 00");
  EXPECT_THAT(Sent(), ElementsAre("68 04 23 00 00 00"));
  engine_->OnTimer();
  EXPECT_THAT(Sent(), ElementsAre("68 04 07 00 00 00"));
}

TEST_F(Iec104Test, AcknowledgesEveryWFramesAndAfterT2) {
  StartControlled();
  // With w at 8, seven frames draw no answer and the eighth draws SFrame(8) without the timer.
  for (int i = 0; i < 7; ++i) Receive(IFrame(i, 0, SinglePoint(i)));
  EXPECT_TRUE(Sent().empty());
  Receive(IFrame(7, 0, SinglePoint(7)));
  EXPECT_THAT(Sent(), ElementsAre(ToHex(SFrame(8))));
  EXPECT_EQ(delegate_.data.size(), 8u);

  // A single frame starts a new t2 wait of 10 seconds: silence at 9.9, an S-frame by 10.1.
  Receive(IFrame(8, 0, SinglePoint(8)));
  Run(9.9);
  EXPECT_TRUE(Sent().empty());
  Run(0.2);
  EXPECT_THAT(Sent(), ElementsAre(ToHex(SFrame(9))));
  EXPECT_TRUE(
      delegate_.Logged("send ack for 1 messages (delayed for 10 "
                       "seconds)"));
}

TEST_F(Iec104Test, TestFramesAfterIdleTime) {
  StartControlled();
  Run(29.9);
  EXPECT_TRUE(Sent().empty());
  Run(0.2);
  EXPECT_THAT(Sent(), ElementsAre("68 04 43 00 00 00"));
  Receive("68 04 83 00 00 00");
  EXPECT_TRUE(delegate_.Logged("test confirmed"));
  // The confirmation counted as activity, so the 30 seconds of t3 begin anew with it.
  Run(29.9);
  EXPECT_TRUE(Sent().empty());
  Run(0.2);
  EXPECT_THAT(Sent(), ElementsAre("68 04 43 00 00 00"));
  EXPECT_EQ(RunUntilFailure(5.1), "test timeout");
  EXPECT_TRUE(delegate_.Logged("timeout on test"));
}

TEST_F(Iec104Test, AnswersTestRequests) {
  engine_->SetRole(false);
  Receive("68 04 43 00 00 00");
  EXPECT_THAT(Sent(), ElementsAre("68 04 83 00 00 00"));
  EXPECT_TRUE(delegate_.Logged("test request"));
}

TEST_F(Iec104Test, SendWindowAndAcknowledgements) {
  StartControlled();
  std::vector<AsduHandle> handles;
  // k is 12, so frames 0 to 11 go out and the thirteenth request waits.
  for (int i = 0; i < 13; ++i)
    handles.push_back(engine_->SendInterrogation(i, 0, 6));
  EXPECT_EQ(Sent().size(), 12u);
  EXPECT_FALSE(engine_->CanSend());
  // Sent frames cannot be withdrawn; the waiting one is still queued.
  EXPECT_FALSE(engine_->Withdraw(handles[0]));
  EXPECT_FALSE(engine_->IsQueued(handles[11]));
  EXPECT_TRUE(engine_->IsQueued(handles[12]));

  // Frees one place in the window; here it is the timer that fills it.
  Receive(SFrame(1));
  EXPECT_TRUE(delegate_.Logged("ack message 0"));
  EXPECT_TRUE(Sent().empty());
  engine_->OnTimer();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].substr(0, 17), "68 0E 18 00 00 00");  // N(S) 12
  // Acknowledging what was never sent fails.
  EXPECT_EQ(ReceiveError(SFrame(14)), "bad sequence");
  // Frames 1 to 12 are out, so 13 is the highest number that can be acknowledged.
  EXPECT_TRUE(delegate_.Logged("bad seq_recv: seq_recv=14, m_seq_ack=1"));
}

TEST_F(Iec104Test, IFramesCarryTheReceiveNumber) {
  StartControlled();
  Receive(IFrame(0, 0, SinglePoint(1)));
  Receive(IFrame(1, 0, SinglePoint(2)));
  engine_->SendInterrogation(1, 0, 6);
  EXPECT_THAT(Sent(), ElementsAre("68 0E 00 00 04 00 " +
                                  std::string(kInterrogationAsdu)));
  // The I-frame acknowledged both: no S-frame follows after t2.
  Run(11);
  // 11 seconds lie beyond t2 but short of t1, so the unacknowledged I-frame does not fail the run.
  EXPECT_TRUE(Sent().empty());
  // An old acknowledgement number changes nothing.
  Receive(SFrame(0));
}

TEST_F(Iec104Test, UnacknowledgedFrameTimesOutWithoutRepeat) {
  StartControlled();
  engine_->SendInterrogation(1, 0, 6);
  Sent();
  EXPECT_EQ(RunUntilFailure(14.9), "");
  EXPECT_EQ(RunUntilFailure(0.2), "send timeout");
  EXPECT_TRUE(delegate_.Logged("timeout on send message 0 (repeat 0)"));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Iec104Test, ReordersFramesAheadOfTheReceiveNumber) {
  StartControlled();
  Receive(IFrame(2, 0, SinglePoint(2)));
  Receive(IFrame(1, 0, SinglePoint(1)));
  // Object address 9 would show up in the data if the copy replaced the first frame 2.
  Receive(IFrame(2, 0, SinglePoint(9)));  // a copy: dropped
  EXPECT_TRUE(delegate_.data.empty());
  // Frame 0 closes the gap, and draining the list delivers 1 and 2 in the same call.
  Receive(IFrame(0, 0, SinglePoint(0)));
  ASSERT_EQ(delegate_.data.size(), 3u);
  EXPECT_EQ(delegate_.data[0].object.address, 0u);
  EXPECT_EQ(delegate_.data[1].object.address, 1u);
  EXPECT_EQ(delegate_.data[2].object.address, 2u);
  // A repeated old frame is ignored.
  Receive(IFrame(1, 0, SinglePoint(1)));
  EXPECT_EQ(delegate_.data.size(), 3u);
  EXPECT_EQ(delegate_.outstanding, 0);
}

TEST_F(Iec104Test, FrameFarAheadIsABrokenSequence) {
  StartControlled();
  engine_->SetK(4);
  // Exactly k ahead is still held; 5 ahead is refused before a buffer is taken, so one stays
  // outstanding.
  Receive(IFrame(4, 0, SinglePoint(4)));
  EXPECT_EQ(ReceiveError(IFrame(5, 0, SinglePoint(5))), "bad sequence");
  EXPECT_EQ(delegate_.outstanding, 1);
  // A reset releases what waits for reordering; so does destruction.
  engine_->Reset();
  EXPECT_EQ(delegate_.outstanding, 0);
  EXPECT_FALSE(engine_->started());
  EXPECT_FALSE(engine_->link_up());
  Receive("68 04 07 00 00 00");
  // Still waiting when the test ends, so the destructor has a buffer to release.
  Receive(IFrame(3, 0, SinglePoint(3)));
  EXPECT_EQ(delegate_.outstanding, 1);
}

TEST_F(Iec104Test, SequenceNumbersWrap) {
  StartControlled();
  // The first 32767 frames use up w and draw SFrame(32767). The other three are numbered 32767, 0
  // and 1, so the S-frame after t2 names 2.
  engine_->SetW(32767);
  for (int i = 0; i < 32770; ++i)
    Receive(IFrame(i & 0x7FFF, 0, SinglePoint(1)));
  EXPECT_EQ(delegate_.data.size(), 32770u);
  Run(10);
  EXPECT_THAT(Sent(), ElementsAre(ToHex(SFrame(32767)), ToHex(SFrame(2))));
}

TEST_F(Iec104Test, MalformedFrames) {
  // The bare 68 passes the start check and then lacks a length; 68 05 announces 5 octets where 4
  // follow; 68 02 is consistent in itself but has no room for four control octets.
  const struct {
    std::string frame;
    std::string error;
  } cases[] = {
      {"", "read error"},
      {"69 04 07 00 00 00", "bad start byte"},
      {"68", "read error"},
      {"68 05 07 00 00 00", "bad message size"},
      {"68 02 01 00", "read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(ReceiveError(Hex(c.frame)), c.error);
  }
}

TEST_F(Iec104Test, RefusesWindowsOutOfRange) {
  EXPECT_THROW(engine_->SetK(0), std::invalid_argument);
  EXPECT_THROW(engine_->SetK(32768), std::invalid_argument);
  EXPECT_THROW(engine_->SetW(0), std::invalid_argument);
  engine_->SetK(32767);
  EXPECT_EQ(engine_->k(), 32767);
}

class RecordingNetLogger : public net::Logger {
 public:
  void Write(LogSeverity severity, const char* message) override {
    lines.push_back(message);
  }
  void WriteV(LogSeverity severity, const char* format,
              va_list arguments) override {
    char line[256];
    vsnprintf(line, sizeof(line), format, arguments);
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST(MessageReaderIec104Test, FrameSizes) {
  // The size includes the two leading octets and, if set, the CRC: 04 gives 6 or 8, FD (253) gives
  // 255. An incomplete head asks for 2.
  const struct {
    std::string bytes;
    bool crc;
    bool valid;
    size_t size;
    std::string warning;
  } cases[] = {
      {"", false, true, 2, ""},
      {"68", false, true, 2, ""},
      {"68 04", false, true, 6, ""},
      {"68 04", true, true, 8, ""},
      {"68 FD", false, true, 255, ""},
      {"68 02", false, false, 0, "Message too short - size is 2"},
      {"E5 04", false, false, 0, "Bad first byte - E5h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    MessageReaderIec104 reader(c.crc);
    auto logger = std::make_shared<RecordingNetLogger>();
    reader.logger = logger;
    const Bytes bytes = Hex(c.bytes);
    size_t size = 0;
    EXPECT_EQ(reader.GetMessageSize(reinterpret_cast<const char*>(bytes.data()),
                                    bytes.size(), size),
              c.valid);
    // A refused head leaves size as it was, so there is nothing to compare.
    if (c.valid) {
      EXPECT_EQ(size, c.size);
    }
    if (c.warning.empty())
      EXPECT_TRUE(logger->lines.empty());
    else
      EXPECT_THAT(logger->lines, ElementsAre(c.warning));
  }
  // A clone keeps the CRC setting.
  MessageReaderIec104 reader(true);
  auto clone = reader.Clone();
  size_t size = 0;
  EXPECT_TRUE(clone->GetMessageSize("\x68\x04", 2, size));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(clone->capacity, 300u);
}

}  // namespace
}  // namespace iec60870
