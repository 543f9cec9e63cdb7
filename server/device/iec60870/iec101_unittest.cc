/*
 * Drives the engine through its public calls and compares the exact frames it sends. The engine
 * tests combine Tick, which runs the timer, with Receive, which feeds in the other station's
 * frames, and read the result through Sent, which empties the record as it returns it. Fixed and
 * Variable compute checksums with their own code, so the engine's sums are checked independently,
 * and some literal frames pin the helpers down. The last test covers the message reader on its
 * own.
 */
#include "server/device/iec60870/iec101.h"

#include <exception>
#include <stdexcept>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/device/iec60870/iec_test_util.h"

namespace iec60870 {
namespace {

using test::Bytes;
using test::Hex;
using test::RecordingDelegate;
using test::ToHex;
using ::testing::ElementsAre;

// The address is 1, so the checksum is the control octet plus 1: 40h gives 10 40 01 41 16.
std::string Fixed(uint8_t control) {
  return ToHex({0x10, control, 0x01, static_cast<uint8_t>(control + 1), 0x16});
}

// The sum starts with the control octet and address 1, then takes in each ASDU octet. A ten-octet
// ASDU gives length 0Ch and a frame of 18 octets.
std::string Variable(uint8_t control, const std::string& asdu_hex) {
  Bytes asdu = Hex(asdu_hex);
  const uint8_t length = static_cast<uint8_t>(asdu.size() + 2);
  Bytes frame = {0x68, length, length, 0x68, control, 0x01};
  uint8_t sum = static_cast<uint8_t>(control + 1);
  for (uint8_t octet : asdu) {
    frame.push_back(octet);
    sum = static_cast<uint8_t>(sum + octet);
  }
  frame.push_back(sum);
  frame.push_back(0x16);
  return ToHex(frame);
}

// The ASDU that SendInterrogation(1, 0, 6) puts in the queue.
const char kFt12Interrogation[] = "64 01 06 00 01 00 00 00 00 14";
const char kFt12SinglePoint[] = "01 01 03 00 01 00 05 00 00 01";

class Iec101Test : public test::EngineTest<Iec101> {
 protected:
  void Tick() { engine_->OnTimer(); }

  // Brings a controlling station's link up; the next poll has FCB 1.
  void StartControlling() {
    Tick();
    Receive(Fixed(0x00));
    Tick();
    Receive(Fixed(0x0B));
    // Link reset and status request; reading them here leaves the record empty for the test.
    ASSERT_EQ(Sent().size(), 2u);
  }

  // Resets a controlled station's link.
  void StartControlled() {
    engine_->SetRole(false);
    Receive(Fixed(0x40));
    ASSERT_THAT(Sent(), ElementsAre(Fixed(0x00)));
  }
};

// Requests sent before the link is up carry no FCV (40h, 49h), the polls after it alternate FCB 1
// and 0 (7Bh, 5Bh), and each of the three answers reports link activity for address 1.
TEST_F(Iec101Test, ControllingStationStartsUpAndPolls) {
  Tick();
  EXPECT_THAT(Sent(), ElementsAre("10 40 01 41 16"));
  Tick();  // no answer yet: nothing new
  EXPECT_TRUE(Sent().empty());
  Receive("10 00 01 01 16");
  EXPECT_TRUE(delegate_.Logged("Link reset"));
  Tick();
  EXPECT_THAT(Sent(), ElementsAre("10 49 01 4A 16"));
  EXPECT_EQ(delegate_.channel_opened, 0);
  Receive("10 0B 01 0C 16");
  EXPECT_EQ(delegate_.channel_opened, 1);
  Tick();
  EXPECT_THAT(Sent(), ElementsAre("10 7B 01 7C 16"));
  Receive("10 09 01 0A 16");
  Tick();
  EXPECT_THAT(Sent(), ElementsAre("10 5B 01 5C 16"));
  EXPECT_THAT(delegate_.link_activity, ElementsAre(1, 1, 1));
  EXPECT_THAT(delegate_.log,
              ElementsAre("$TX: Reset of remote link [ADDR=1, FCV=0, FCB=0, "
                          "PRM=1]",
                          "#RX: CONFIRM: ACK [ADDR=1, DFC=0, ACD=0, PRM=0]",
                          "Link reset",
                          "$TX: REQUEST/RESP request status of link [ADDR=1, "
                          "FCV=0, FCB=0, PRM=1]",
                          "#RX: RESPOND: status of link [ADDR=1, DFC=0, "
                          "ACD=0, PRM=0]",
                          "$TX: REQUEST/RESP request user data class 2 "
                          "[ADDR=1, FCV=1, FCB=1, PRM=1]",
                          "#RX: RESPOND: requested data not available "
                          "[ADDR=1, DFC=0, ACD=0, PRM=0]",
                          "$TX: REQUEST/RESP request user data class 2 "
                          "[ADDR=1, FCV=1, FCB=0, PRM=1]"));
}

// 29h is the ACD bit plus function 9, so the next poll asks for class 1 (5Ah). The data answer 08h
// has ACD clear, and polling returns to class 2 (7Bh).
TEST_F(Iec101Test, AccessDemandAsksForClass1AndDataIsDecoded) {
  StartControlling();
  Tick();
  Sent();
  // No data, but class 1 waiting.
  Receive(Fixed(0x29));
  Tick();
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x5A)));
  Receive(Variable(0x08, kFt12SinglePoint));
  ASSERT_EQ(delegate_.data.size(), 1u);
  EXPECT_EQ(delegate_.data[0].object.address, 5u);
  Tick();
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x7B)));
  // User data without an ASDU.
  EXPECT_EQ(ReceiveError("68 04 04 68 08 01 00 00 09 16"), "bad size");
}

// CanSend is false before the link reset and while an ASDU is queued. Building the frame frees the
// queue, so it is true again before the confirmation arrives.
TEST_F(Iec101Test, QueuedAsduGoesOutAsConfirmedUserData) {
  EXPECT_FALSE(engine_->CanSend());
  StartControlling();
  EXPECT_TRUE(engine_->CanSend());
  engine_->SendInterrogation(1, 0, 6);
  EXPECT_FALSE(engine_->CanSend());
  Tick();
  EXPECT_THAT(Sent(), ElementsAre("68 0C 0C 68 73 01 64 01 06 00 01 00 00 00 "
                                  "00 14 F4 16"));
  EXPECT_EQ(Variable(0x73, kFt12Interrogation),
            "68 0C 0C 68 73 01 64 01 06 00 01 00 00 00 00 14 F4 16");
  EXPECT_TRUE(engine_->CanSend());
  Receive(Fixed(0x00));
  Tick();
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x5B)));
}

// Each resend flips the FCB: 73h, 53h, 73h. These are the three sendings allowed, so the third
// refusal throws.
TEST_F(Iec101Test, RefusedUserDataIsSentAgainAsANewFrame) {
  StartControlling();
  engine_->SendInterrogation(1, 0, 6);
  Tick();
  EXPECT_THAT(Sent(), ElementsAre(Variable(0x73, kFt12Interrogation)));
  Receive(Fixed(0x01));
  EXPECT_THAT(Sent(), ElementsAre(Variable(0x53, kFt12Interrogation)));
  Receive(Fixed(0x01));
  EXPECT_THAT(Sent(), ElementsAre(Variable(0x73, kFt12Interrogation)));
  EXPECT_EQ(ReceiveError(Fixed(0x01)), "Data refused");
  EXPECT_TRUE(delegate_.Logged("User data refused (Retry 3/3)"));
}

// Time-outs fall at 10, 20 and 30 seconds: the first two repeat the same frame, the third fails.
// The 9.99 second steps show that nothing happens just short of the limit.
TEST_F(Iec101Test, RepeatsUnansweredRequestsThenFails) {
  Tick();
  EXPECT_THAT(Sent(), ElementsAre("10 40 01 41 16"));
  EXPECT_EQ(RunUntilFailure(9.99), "");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(RunUntilFailure(0.01), "");
  EXPECT_THAT(Sent(), ElementsAre("10 40 01 41 16"));
  EXPECT_EQ(RunUntilFailure(10), "");
  EXPECT_THAT(Sent(), ElementsAre("10 40 01 41 16"));
  EXPECT_EQ(RunUntilFailure(9.99), "");
  EXPECT_EQ(RunUntilFailure(0.01), "No response");
  EXPECT_TRUE(delegate_.Logged("No response during 10 sec (Retry 1/3)"));
  EXPECT_TRUE(delegate_.Logged("No response during 10 sec (Retry 2/3)"));
  EXPECT_TRUE(delegate_.Logged("No response during 10 sec (Retry 3/3)"));
}

TEST_F(Iec101Test, DamagedFramesAreDroppedAndTheRetryRecovers) {
  Tick();
  Sent();
  // In order: wrong checksum, wrong end octet, altered address, wrong checksum in a variable
  // frame, unequal lengths, wrong second start octet. None throws or completes the request, so its
  // time-out repeats it.
  for (const char* damaged :
       {"10 00 01 02 16", "10 00 01 01 17", "10 00 02 01 16",
        "68 05 05 68 08 01 00 00 00 0A 16", "68 05 04 68 08 01 00 00 00 09 16",
        "68 03 03 67 08 01 00 09 16"}) {
    SCOPED_TRACE(damaged);
    EXPECT_EQ(ReceiveError(damaged), "");
  }
  EXPECT_TRUE(
      delegate_.Logged("Bad checksum 02h, computed 01h, frame "
                       "dropped"));
  EXPECT_TRUE(delegate_.Logged("Bad end byte 17h, frame dropped"));
  EXPECT_TRUE(delegate_.Logged("Bad frame length 11, frame dropped"));
  EXPECT_FALSE(delegate_.Logged("Link reset"));
  EXPECT_TRUE(delegate_.link_activity.empty());
  EXPECT_EQ(RunUntilFailure(10), "");
  EXPECT_THAT(Sent(), ElementsAre("10 40 01 41 16"));
  Receive("10 00 01 01 16");
  EXPECT_TRUE(delegate_.Logged("Link reset"));
}

// A well-formed answer that does not fit the request gives "bad response"; a frame too short for
// its type or with an unknown start octet throws a bare std::exception, shown as "plain".
TEST_F(Iec101Test, ControllingStationRejectsUnexpectedFrames) {
  Tick();
  Receive(Fixed(0x00));
  Tick();
  // A frame in our own direction is logged and ignored.
  Receive(Fixed(0x40));
  EXPECT_TRUE(delegate_.Logged("#RX: Reset of remote link"));
  // ACK to a status request.
  EXPECT_EQ(ReceiveError(Fixed(0x00)), "bad response");
  const struct {
    const char* frame;
    const char* error;
  } cases[] = {
      {"", "plain"},
      {"10 00 01", "plain"},
      {"68 02 02 68 08 01 09 16", "plain"},
      {"AA", "plain"},
      {"E5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(ReceiveError(c.frame), c.error);
  }
}

// Processing the ASDU takes the link down from within the answer, so the start-up sequence runs
// again. The first Sent call also returns the 7Bh poll, which had not been read yet.
TEST_F(Iec101Test, ResetProcessRestartsTheLink) {
  StartControlling();
  Tick();
  Receive(Variable(0x08, "69 01 06 00 01 00 00 00 00 01"));
  EXPECT_FALSE(engine_->link_up());
  Tick();
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x7B), "10 40 01 41 16"));
  Receive(Fixed(0x00));
  Tick();
  EXPECT_THAT(Sent(), ElementsAre("10 49 01 4A 16"));
}

TEST_F(Iec101Test, EndOfInitializationNeedsCauseInitialized) {
  StartControlling();
  Tick();
  Receive(Variable(0x08, "46 01 04 00 01 00 00 00 00 00"));
  // An answer with no request outstanding is ignored, so the second ASDU needs a new poll.
  Tick();
  EXPECT_EQ(ReceiveError(Variable(0x08, "46 01 03 00 01 00 00 00 00 00")),
            "bad cot");
}

// A status request opens the channel, but CanSend stays false until the link reset. The repeated
// 5Bh gets the stored ASDU again though the queue is empty by then; 7Ah has the other FCB, so it
// is new and finds no data.
TEST_F(Iec101Test, ControlledStationAnswersRequests) {
  engine_->SetRole(false);
  EXPECT_FALSE(engine_->CanSend());
  Receive(Fixed(0x49));
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x0B)));
  EXPECT_EQ(delegate_.channel_opened, 1);
  Receive(Fixed(0x40));
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x00)));
  EXPECT_TRUE(engine_->CanSend());
  Receive(Fixed(0x7B));
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x09)));
  engine_->SendInterrogation(1, 0, 6);
  EXPECT_FALSE(engine_->CanSend());
  Receive(Fixed(0x5B));
  EXPECT_THAT(Sent(), ElementsAre(Variable(0x08, kFt12Interrogation)));
  // The same FCB again: our reply was lost, so it goes out again.
  Receive(Fixed(0x5B));
  EXPECT_THAT(Sent(), ElementsAre(Variable(0x08, kFt12Interrogation)));
  EXPECT_TRUE(delegate_.Logged(
      "Bad FCB. Last message was not received by remote devices"));
  Receive(Fixed(0x7A));
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x09)));
  // The controlled station never polls.
  clock_.Advance(base::TimeDelta::FromSeconds(60));
  Tick();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(delegate_.channel_opened, 1);
}

// 44h has FCV clear, so the SEND/NO REPLY command is taken as new whatever its FCB.
TEST_F(Iec101Test, ControlledStationTakesUserData) {
  StartControlled();
  delegate_.command_answer = 0;
  Receive(Variable(0x73, "2D 01 06 00 01 00 05 00 00 01"));
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x00)));
  // A repetition is confirmed but not decoded again.
  Receive(Variable(0x73, "2D 01 06 00 01 00 05 00 00 01"));
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x00)));
  EXPECT_EQ(delegate_.commands.size(), 1u);
  // No reply to SEND/NO REPLY.
  Receive(Variable(0x44, "2D 01 06 00 01 00 06 00 00 01"));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(delegate_.commands.size(), 2u);
  // Four payload octets leave an ASDU of two, below the minimum of three.
  EXPECT_EQ(ReceiveError("68 04 04 68 53 01 00 00 54 16"), "plain");
  // A status request must be a fixed frame, so a variable one throws.
  EXPECT_EQ(ReceiveError(Variable(0x49, "00 00 00")), "plain");
}

// Both commands come with 73h, so without the reset between them the second would pass for a
// repetition and be confirmed undecoded.
TEST_F(Iec101Test, ControlledStationForgetsTheFcbAtALinkReset) {
  StartControlled();
  Receive(Variable(0x73, "2D 01 06 00 01 00 05 00 00 01"));
  Sent();
  // The master restarts: after its link reset the first FCB may equal the
  // last one it used before.
  Receive(Fixed(0x40));
  Receive(Variable(0x73, "2D 01 06 00 01 00 07 00 00 01"));
  EXPECT_THAT(Sent(), ElementsAre(Fixed(0x00), Fixed(0x00)));
  ASSERT_EQ(delegate_.commands.size(), 2u);
  EXPECT_EQ(delegate_.commands[1].object.address, 7u);
}

// Each row gives the octets at hand and the size the reader asks for: one to see the start octet,
// four for a variable header, then 9 + 6 = 15 for length 09h, plus 2 with CRC.
TEST(MessageReaderIec101Test, FrameSizes) {
  const struct {
    std::string bytes;
    bool crc;
    bool valid;
    size_t size;
  } cases[] = {
      {"", false, true, 1},
      {"10", false, true, 5},
      {"10", true, true, 7},
      {"68", false, true, 4},
      {"68 09 09", false, true, 4},
      {"68 09 09 68", false, true, 15},
      {"68 09 09 68", true, true, 17},
      {"68 09 08 68", false, false, 0},
      {"E5", false, false, 0},
      {"16", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    MessageReaderIec101 reader(c.crc);
    const Bytes bytes = Hex(c.bytes);
    size_t size = 0;
    EXPECT_EQ(reader.GetMessageSize(reinterpret_cast<const char*>(bytes.data()),
                                    bytes.size(), size),
              c.valid);
    if (c.valid) {
      EXPECT_EQ(size, c.size);
    }
  }
  MessageReaderIec101 reader(true);
  // The clone must keep the CRC setting: 5 + 2 = 7.
  auto clone = reader.Clone();
  size_t size = 0;
  EXPECT_TRUE(clone->GetMessageSize("\x10", 1, size));
  EXPECT_EQ(size, 7u);
}

}  // namespace
}  // namespace iec60870
