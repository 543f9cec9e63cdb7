/*
 * Checks the IEC 60870-5 codec by feeding hand-written ASDU octets to a CodecEngine and comparing
 * what reaches a recording delegate, or what lands in the engine's send queue, with literal
 * values. Received data goes through Receive to the delegate, whose preset answers decide what the
 * engine queues in reply; the encoders fill the same queue directly, and Queued shows it as hex
 * text. The codec fixture shares one delegate and one engine per test and counts buffers at the
 * end. The remaining tests call the free functions for names, values and time tags, the last group
 * under a fixed time zone.
 */
#include "server/device/iec60870/iec.h"

#include <cstdlib>
#include <ctime>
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

using test::CodecEngine;

class IecCodecTest : public ::testing::Test {
 protected:
  // Destroying the engine first makes it give back the buffers of ASDUs still queued; only then
  // does a nonzero count mean a leak.
  void TearDown() override {
    engine_.reset();
    EXPECT_EQ(delegate_.outstanding, 0) << "a buffer did not return";
  }

  // Runs `asdu` and returns the runtime_error text, or "" when none.
  std::string Error(const Bytes& asdu) {
    // Only runtime_error is turned into text. Another type, such as the invalid_argument thrown
    // for bad settings, passes through and fails the test.
    try {
      engine_->Receive(asdu);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  // Declared before engine_, which holds a pointer to it: members are destroyed in reverse order,
  // so the delegate outlives the engine.
  RecordingDelegate delegate_;
  std::unique_ptr<CodecEngine> engine_ =
      std::make_unique<CodecEngine>(&delegate_);
};

TEST_F(IecCodecTest, EveryMonitoredTypeBothWays) {
  // IOA 3, cause 2, common address 2 octets. Each ASDU: one object at IOA
  // 0x010203 of common address 7, cause 3.
  const std::string cp24 = "2A 76 2D";              // 30.250 s, minute 45
  // Octets are low first: 0x762A is 30250 ms, 0x2D minute 45, 0x0D hour 13. 0xCF packs day 15 in
  // its low five bits and weekday 6 (Friday, with Sunday as 1) in the top three; 0x18 is year 24.
  const std::string cp56 = "2A 76 2D 0D CF 03 18";  // 2024-03-15 13:45 Fri
  // The value column is the raw 32-bit pattern, whatever the kind: 1.5f is 0x3FC00000, and the
  // 16-bit octets 00 80 are sign-extended to 0xFFFF8000. Point types leave it 0, because their
  // state sits in the low bits of the quality octet.
  struct Case {
    int type;
    std::string body;  // after the IOA
    ValueKind kind;
    uint32_t value;
    uint8_t quality;
    uint8_t time_kind;
  } cases[] = {
      {1, "01", ValueKind::SinglePoint, 0, 0x01, 0},
      {2, "80 " + cp24, ValueKind::SinglePoint, 0, 0x80, 3},
      {3, "02", ValueKind::DoublePoint, 0, 0x02, 0},
      {9, "00 80 10", ValueKind::Integer, 0xFFFF8000, 0x10, 0},
      {11, "34 12 00", ValueKind::Integer, 0x1234, 0, 0},
      {12, "FE FF 00 " + cp24, ValueKind::Integer, 0xFFFFFFFE, 0, 3},
      {13, "00 00 C0 3F 00", ValueKind::Float, 0x3FC00000, 0, 0},
      {15, "78 56 34 12 05", ValueKind::Integer, 0x12345678, 0x05, 0},
      {30, "01 " + cp56, ValueKind::SinglePoint, 0, 0x01, 7},
      {31, "01 " + cp56, ValueKind::DoublePoint, 0, 0x01, 7},
      {34, "FF 7F 00 " + cp56, ValueKind::Integer, 0x7FFF, 0, 7},
      {35, "00 80 00 " + cp56, ValueKind::Integer, 0xFFFF8000, 0, 7},
      {36, "00 00 20 C1 40 " + cp56, ValueKind::Float, 0xC1200000, 0x40, 7},
      {37, "FF FF FF FF 21 " + cp56, ValueKind::Integer, 0xFFFFFFFF, 0x21, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The delegate keeps recording across cases, so the size check and data[0] below need an empty
    // list each time.
    delegate_.data.clear();
    // Type, count 1, cause 3 with originator 0, common address 7 and the IOA, multi-octet fields
    // low octet first: 03 02 01 reads as 0x010203.
    Bytes asdu = {static_cast<uint8_t>(c.type),
                  0x01,
                  0x03,
                  0x00,
                  0x07,
                  0x00,
                  0x03,
                  0x02,
                  0x01};
    Bytes body = Hex(c.body);
    asdu.insert(asdu.end(), body.begin(), body.end());
    engine_->Receive(asdu);
    ASSERT_EQ(delegate_.data.size(), 1u);
    const auto& [header, object] = delegate_.data[0];
    EXPECT_EQ(header.type_id, c.type);
    EXPECT_EQ(header.cause, 3);
    EXPECT_EQ(header.common_address, 7);
    EXPECT_EQ(object.address, 0x010203u);
    EXPECT_EQ(object.kind, c.kind);
    EXPECT_EQ(object.uint_value, c.value);
    EXPECT_EQ(object.quality, c.quality);
    EXPECT_EQ(object.time.kind, c.time_kind);
    if (c.time_kind) {
      EXPECT_EQ(object.time.milliseconds, 30250);
      EXPECT_EQ(object.time.minute, 45);
    }
    if (c.time_kind == 7) {
      EXPECT_EQ(object.time.hour, 13);
      EXPECT_EQ(object.time.day, 15);
      EXPECT_EQ(object.time.day_of_week, 0);  // not decoded
      EXPECT_EQ(object.time.month, 3);
      EXPECT_EQ(object.time.year, 2024);
    }
    // Sent back (with its day of week), the object gives the same octets,
    // with the cause every monitored ASDU of ours carries.
    InfoObject echo = object;
    // Decoding left the weekday at 0, which would encode the day octet as 0x0F; 6 shifted left by
    // five, plus 15, restores 0xCF.
    echo.time.day_of_week = 6;
    engine_->SendData(c.type, 7, 1, &echo);
    // Octet 2 is the cause. The ASDU came in with 3 but goes out with kCotRequested, so the
    // expected octets are patched before comparing.
    asdu[2] = kCotRequested;
    // The queue grows by one ASDU per case, hence the look at its last entry only.
    EXPECT_EQ(engine_->Queued().back(), ToHex(asdu));
  }
}

// The count octet 0x83 is the sequence bit 0x80 plus 3 objects. Only the first IOA, 0x64 or 100,
// is on the wire; the three value octets 01 00 01 follow it directly.
TEST_F(IecCodecTest, SequenceOfObjectsCountsAddressesUp) {
  engine_->Receive(Hex("01 83 03 00 01 00 64 00 00 01 00 01"));
  ASSERT_EQ(delegate_.data.size(), 3u);
  EXPECT_EQ(delegate_.data[0].object.address, 100u);
  EXPECT_EQ(delegate_.data[1].object.address, 101u);
  EXPECT_EQ(delegate_.data[2].object.address, 102u);
  EXPECT_EQ(delegate_.data[1].object.quality, 0);
  EXPECT_EQ(delegate_.data[2].object.quality, 1);
}

// 0xC3 is cause 3 with both flag bits (0x80 test, 0x40 negative) set, and handlers get it
// unmasked. The next octet, 0x55, is the originator.
TEST_F(IecCodecTest, CauseKeepsFlagBitsAndDropsOriginator) {
  engine_->Receive(Hex("01 01 C3 55 01 00 64 00 00 01"));
  ASSERT_EQ(delegate_.data.size(), 1u);
  EXPECT_EQ(delegate_.data[0].header.cause, 0xC3);
}

// The year octet has two digits, split at 70: 0x45 is 69 and gives 2069, while 0x46 is 70 and
// gives 1970.
TEST_F(IecCodecTest, CenturyOfTheYearOctet) {
  engine_->Receive(Hex("1E 01 03 00 01 00 01 00 00 01 00 00 00 00 01 01 45"));
  engine_->Receive(Hex("1E 01 03 00 01 00 01 00 00 01 00 00 00 00 01 01 46"));
  ASSERT_EQ(delegate_.data.size(), 2u);
  EXPECT_EQ(delegate_.data[0].object.time.year, 2069);
  EXPECT_EQ(delegate_.data[1].object.time.year, 1970);
}

// The count promises two objects, but the second breaks off after one value octet. Objects are
// delivered as they are parsed, so a handler may have seen some of them before the error is
// thrown.
TEST_F(IecCodecTest, TruncatedAsduKeepsObjectsAlreadyDelivered) {
  EXPECT_EQ(Error(Hex("0B 02 03 00 01 00 01 00 00 05 00 00 02 00 00 06")),
            "read error");
  ASSERT_EQ(delegate_.data.size(), 1u);
  EXPECT_EQ(delegate_.data[0].object.int_value, 5);
  // Here the input ends inside the header, before the common address.
  EXPECT_EQ(Error(Hex("0B 01 03")), "read error");
}

TEST_F(IecCodecTest, UnknownTypesAreIgnored) {
  // M_BO_NA_1 has a name but no table row; 200 has neither.
  engine_->Receive(Hex("07 01 03 00 01 00 01 00 00 01 02 03 04 00"));
  engine_->Receive(Hex("C8 01 06 00 01 00"));
  // Both calls returned without throwing, and no reply to the unknown type was queued.
  EXPECT_TRUE(delegate_.data.empty());
  EXPECT_TRUE(engine_->Queued().empty());
}

// The group is the qualifier octet minus 20: 0x14 is 20, group 0, and 0x24 is 36, group 16. The
// octets just outside that range, 0x13 and 0x25, are refused. The first case fails on its object
// count of 2.
TEST_F(IecCodecTest, InterrogationChecksAndGroups) {
  struct Case {
    std::string asdu;
    std::string error;
    int group;
  } cases[] = {
      {"64 02 06 00 01 00 00 00 00 14", "bad qual", -1},
      {"64 01 06 00 01 00 01 00 00 14", "bad address", -1},
      {"64 01 06 00 01 00 00 00 00 13", "bad group", -1},
      {"64 01 06 00 01 00 00 00 00 25", "bad group", -1},
      {"64 01 06 00 01 00 00 00 00 FF", "bad group", -1},
      {"64 01 06 00 01 00 00 00 00 14", "", 0},
      {"64 01 06 00 01 00 00 00 00 24", "", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asdu);
    delegate_.groups.clear();
    EXPECT_EQ(Error(Hex(c.asdu)), c.error);
    // A group of -1 marks a request that must be refused before the delegate hears of it.
    if (c.group >= 0)
      EXPECT_THAT(delegate_.groups, ::testing::ElementsAre(c.group));
    else
      EXPECT_TRUE(delegate_.groups.empty());
  }
}

TEST_F(IecCodecTest, AnswerRuleForCommands) {
  // Differs from the requests' common address 1, so the 09 in the answers can only come from the
  // handler.
  delegate_.new_common_address = 9;
  // Activation: answered with the handler's cause and common address.
  engine_->Receive(Hex("2D 01 06 00 01 00 35 0C 00 81"));
  // Deactivation is answered too; any other cause is not.
  engine_->Receive(Hex("2D 01 08 00 01 00 35 0C 00 00"));
  // Cause 7 is itself a confirmation. The delegate still gets the command, but nothing is queued.
  engine_->Receive(Hex("2D 01 07 00 01 00 35 0C 00 01"));
  // An answer of 0 from the handler suppresses the reply, even to an activation.
  delegate_.command_answer = 0;
  engine_->Receive(Hex("2D 01 06 00 01 00 35 0C 00 01"));
  EXPECT_THAT(engine_->Queued(),
              ::testing::ElementsAre("2D 01 07 00 09 00 35 0C 00 81",
                                     "2D 01 07 00 09 00 35 0C 00 00"));
  // All four commands were delivered although only two were answered.
  ASSERT_EQ(delegate_.commands.size(), 4u);
  EXPECT_EQ(delegate_.commands[0].object.address, 3125u);
  // The command octet was 0x81: the select bit 0x80 is split off into the select flag, leaving
  // state 1 in quality. The IOA octets 35 0C 00 are 0x0C35, or 3125.
  EXPECT_EQ(delegate_.commands[0].object.quality, 1);
  EXPECT_TRUE(delegate_.selects[0]);
  EXPECT_FALSE(delegate_.selects[1]);
  EXPECT_EQ(Error(Hex("2D 01 06 00 01 00 00 00 00 01")), "bad address");
}

TEST_F(IecCodecTest, AnswersOfTheOtherCommands) {
  delegate_.command_answer = 7;
  // 0x47 is cause 7 with the negative bit 0x40, and goes into the counter interrogation answer
  // unchanged.
  delegate_.interrogation_answer = 0x47;
  // Set point 12.5 with QPM 1 at IOA 5.
  engine_->Receive(Hex("70 01 06 00 02 00 05 00 00 00 00 48 41 01"));
  // Counter interrogation, QCC 0x45: request 5.
  engine_->Receive(Hex("65 01 06 00 02 00 00 00 00 45"));
  // Clock sync whose day octet carries a day of week and whose hour octet
  // the summer-time bit: the answer echoes the time as decoded.
  engine_->Receive(Hex("67 01 06 00 02 00 00 00 00 2A 76 2D 8D CF 03 18"));
  EXPECT_THAT(engine_->Queued(),
              ::testing::ElementsAre(
                  "70 01 07 00 02 00 05 00 00 00 00 48 41 01",
                  "65 01 47 00 02 00 00 00 00 45",
                  "67 01 07 00 02 00 00 00 00 2A 76 2D 0D 0F 03 18"));
  ASSERT_EQ(delegate_.commands.size(), 1u);
  EXPECT_EQ(delegate_.commands[0].object.kind, ValueKind::Float);
  // The octets 00 00 48 41 are 0x41480000, low octet first, which is 12.5 exactly, so comparing
  // floats for equality is sound here.
  EXPECT_EQ(delegate_.commands[0].object.float_value, 12.5f);
  EXPECT_EQ(delegate_.commands[0].object.quality, 1);
  // The request number is the low six bits of the qualifier: 0x45 without its 0x40 bit is 5.
  EXPECT_THAT(delegate_.counter_requests, ::testing::ElementsAre(5));
  ASSERT_EQ(delegate_.clock_syncs.size(), 1u);
  EXPECT_EQ(delegate_.clock_syncs[0].hour, 13);
  // A clock sync IOA only needs its low 16 bits clear.
  EXPECT_EQ(Error(Hex("67 01 06 00 02 00 00 00 01 2A 76 2D 0D 0F 03 18")), "");
  EXPECT_EQ(Error(Hex("67 01 06 00 02 00 01 00 00 2A 76 2D 0D 0F 03 18")),
            "bad address");
  EXPECT_EQ(Error(Hex("70 01 06 00 02 00 00 00 00 00 00 48 41 01")),
            "bad address");
}

TEST_F(IecCodecTest, ResetProcess) {
  engine_->SetRole(false);
  // The role is checked as well as the contents: this request is well formed and is accepted
  // further down once the role is true.
  EXPECT_EQ(Error(Hex("69 01 06 00 01 00 00 00 00 01")),
            "master mode required");
  engine_->SetRole(true);
  EXPECT_EQ(Error(Hex("69 01 07 00 01 00 00 00 00 01")), "bad cot");
  EXPECT_EQ(Error(Hex("69 01 06 00 01 00 01 00 00 01")), "bad address");
  EXPECT_EQ(Error(Hex("69 01 06 00 01 00 00 00 00 02")), "bad QOI");
  // A queued ASDU is dropped by the reset; the answer follows.
  engine_->SendInterrogation(1, 0, 6);
  engine_->Receive(Hex("69 01 06 00 03 00 00 00 00 01"));
  EXPECT_THAT(engine_->Queued(),
              ::testing::ElementsAre("69 01 07 00 03 00 00 00 00 01"));
  // The reset is handled inside the engine and does not arrive at the delegate as a command.
  EXPECT_EQ(delegate_.commands.size(), 0u);
}

TEST_F(IecCodecTest, EndOfInitializationNeedsAddressZero) {
  EXPECT_EQ(Error(Hex("46 01 04 00 01 00 00 00 00 00")), "");
  EXPECT_EQ(Error(Hex("46 01 04 00 01 00 02 00 00 00")), "bad address");
}

TEST_F(IecCodecTest, Encoders) {
  // Arguments are common address, group and cause; group 0 is written as qualifier 0x14.
  engine_->SendInterrogation(1, 0, 6);
  TimeTag time;
  time.kind = 7;
  time.milliseconds = 30250;
  time.minute = 45;
  time.hour = 13;
  time.day = 15;
  time.day_of_week = 6;
  time.month = 3;
  time.year = 2024;
  engine_->SendClockSync(1, time, 6);
  InfoObject command;
  command.address = 3125;
  command.kind = ValueKind::Integer;
  command.int_value = 1;
  // Selecting sets bit 0x80 on top of the state, so value 1 becomes 0x81; the execute form below
  // carries the bare state.
  engine_->SendCommand(kSingleCommand, 1, command, 6, true);
  command.int_value = 0;
  engine_->SendCommand(kSingleCommand, 1, command, 8, false);
  InfoObject set_point;
  set_point.address = 0x0A0B0C;
  set_point.kind = ValueKind::Float;
  set_point.float_value = 12.5f;
  engine_->SendCommand(kSetPointFloat, 2, set_point, 6, false);
  engine_->SendCommand(kResetProcess, 2, InfoObject(), 6, false);
  // ElementsAre also fixes the order: ASDUs wait in the order they were sent.
  EXPECT_THAT(
      engine_->Queued(),
      ::testing::ElementsAre("64 01 06 00 01 00 00 00 00 14",
                             "67 01 06 00 01 00 00 00 00 2A 76 2D 0D CF 03 18",
                             "2D 01 06 00 01 00 35 0C 00 81",
                             "2D 01 08 00 01 00 35 0C 00 00",
                             "70 01 06 00 02 00 0C 0B 0A 00 00 48 41 01",
                             "69 01 06 00 02 00 00 00 00"));
}

// The type, not the object, decides how much of a time tag is written: seven octets for 30 and 36,
// three for 2 and none for 1.
TEST_F(IecCodecTest, SendDataFitsTimeTagsToTheType) {
  InfoObject objects[3];
  objects[0].address = 1;
  objects[0].kind = ValueKind::SinglePoint;
  objects[0].quality = 1;
  objects[0].time.kind = 7;
  objects[0].time.milliseconds = 1000;
  objects[0].time.minute = 2;
  objects[0].time.hour = 3;
  objects[0].time.day = 4;
  objects[0].time.day_of_week = 1;
  objects[0].time.month = 5;
  objects[0].time.year = 1999;
  objects[1].address = 2;  // no tag: invalid in a CP56Time2a
  // Copied before the flag is set below, so objects 0 and 2 differ only in address and validity.
  // The flag shows as bit 0x80 of the minute octet: minute 2 becomes 0x82.
  objects[2] = objects[0];
  objects[2].address = 3;
  objects[2].time.flags = TimeTag::kInvalid;
  engine_->SendData(30, 1, 3, objects);
  // The same objects as CP24Time2a (shorter) and without a tag.
  engine_->SendData(2, 1, 1, objects);
  engine_->SendData(1, 1, 1, objects);
  InfoObject measured;
  measured.address = 0x10;
  measured.kind = ValueKind::Float;
  measured.float_value = -2.5f;
  measured.quality = 0x80;
  // Common address 0x1234 goes out as 34 12. The object has no time, yet type 36 needs one, so a
  // tag marked invalid fills the place.
  engine_->SendData(36, 0x1234, 1, &measured);
  EXPECT_THAT(
      engine_->Queued(),
      ::testing::ElementsAre(
          "1E 03 05 00 01 00 01 00 00 01 E8 03 02 03 24 05 63 "
          "02 00 00 00 00 00 80 00 00 00 14 03 00 00 01 E8 03 82 03 24 05 63",
          "02 01 05 00 01 00 01 00 00 01 E8 03 02",
          "01 01 05 00 01 00 01 00 00 01",
          "24 01 05 00 34 12 10 00 00 00 00 20 C0 80 00 00 80 00 00 00 14"));
}

TEST_F(IecCodecTest, SizeSettings) {
  // A one-octet cause leaves out the originator. Group 2 is qualifier 0x16, that is 20 plus 2.
  struct Case {
    int ioa, cot, ca;
    std::string interrogation;
    std::string measured;
  } cases[] = {
      {1, 1, 1, "64 01 06 05 00 16", "0B 01 05 05 2A 34 12 00"},
      {2, 1, 2, "64 01 06 05 00 00 00 16", "0B 01 05 05 00 2A 00 34 12 00"},
      {3, 2, 1, "64 01 06 00 05 00 00 00 16",
       "0B 01 05 00 05 2A 00 00 34 12 00"},
      {3, 2, 2, "64 01 06 00 05 00 00 00 00 16",
       "0B 01 05 00 05 00 2A 00 00 34 12 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interrogation);
    // A fresh engine per case starts with default sizes and an empty queue; the old one returns
    // its buffers to the shared delegate as it goes.
    engine_ = std::make_unique<CodecEngine>(&delegate_);
    engine_->SetInfoAddressSize(c.ioa);
    engine_->SetCotSize(c.cot);
    engine_->SetDeviceAddressSize(c.ca);
    engine_->SendInterrogation(5, 2, 6);
    InfoObject object;
    object.address = 42;
    object.kind = ValueKind::Integer;
    object.int_value = 0x1234;
    engine_->SendData(11, 5, 1, &object);
    EXPECT_THAT(engine_->Queued(),
                ::testing::ElementsAre(c.interrogation, c.measured));
    // And back.
    delegate_.data.clear();
    delegate_.groups.clear();
    // Replayed only after the queue was compared, since receiving an interrogation can queue an
    // answer of its own.
    engine_->Receive(Hex(c.measured));
    engine_->Receive(Hex(c.interrogation));
    ASSERT_EQ(delegate_.data.size(), 1u);
    EXPECT_EQ(delegate_.data[0].object.address, 42u);
    EXPECT_EQ(delegate_.data[0].object.int_value, 0x1234);
    EXPECT_EQ(delegate_.data[0].header.common_address, 5);
    EXPECT_THAT(delegate_.groups, ::testing::ElementsAre(2));
  }
}

TEST_F(IecCodecTest, RefusesSizesOutOfRange) {
  EXPECT_THROW(engine_->SetInfoAddressSize(0), std::invalid_argument);
  EXPECT_THROW(engine_->SetInfoAddressSize(4), std::invalid_argument);
  EXPECT_THROW(engine_->SetCotSize(3), std::invalid_argument);
  EXPECT_THROW(engine_->SetDeviceAddressSize(0), std::invalid_argument);
  // A refused size leaves the earlier setting in force.
  EXPECT_EQ(engine_->info_address_size(), 3);
}

TEST_F(IecCodecTest, MaxObjectCount) {
  // With default sizes the header takes 6 of the 249 octets, leaving 243. Type 1 needs 3 for the
  // IOA and 1 for the value, so 243 / 4 gives 60; type 30 needs 11, giving 22; type 36 needs 15,
  // giving 16. A type the codec cannot write gives 0.
  EXPECT_EQ(engine_->GetMaxObjectCount(1), 60u);
  EXPECT_EQ(engine_->GetMaxObjectCount(30), 22u);
  EXPECT_EQ(engine_->GetMaxObjectCount(36), 16u);
  EXPECT_EQ(engine_->GetMaxObjectCount(7), 0u);
  // The largest ASDU stays within 249 octets and its count within 7 bits.
  for (int ioa = 1; ioa <= 3; ++ioa) {
    engine_->SetInfoAddressSize(ioa);
    for (int type : {1, 3, 13, 36}) {
      const unsigned count = engine_->GetMaxObjectCount(type);
      EXPECT_LE(count, 127u);
      std::vector<InfoObject> objects(count);
      engine_->SendData(type, 1, count, objects.data());
    }
  }
  // Each entry is hex text with single spaces, 3n - 1 characters for n octets, so (size + 1) / 3
  // recovers the octet count.
  for (const auto& asdu : engine_->Queued())
    EXPECT_LE((asdu.size() + 1) / 3, 249u);
}

TEST_F(IecCodecTest, EncoderFailuresQueueNothing) {
  InfoObject object;
  object.address = 1;
  // The inner try checks the message and rethrows, so that EXPECT_THROW can still check the type.
  EXPECT_THROW(
      {
        try {
          engine_->SendCommand(kSetPointFloat, 1, object, 6, true);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "select is not possible");
          throw;
        }
      },
      std::runtime_error);
  // One more than the 60 that fit for type 1.
  std::vector<InfoObject> objects(61);
  EXPECT_THROW(engine_->SendData(1, 1, 61, objects.data()), std::runtime_error);
  EXPECT_THROW(engine_->SendData(7, 1, 1, objects.data()),
               std::invalid_argument);
  EXPECT_TRUE(engine_->Queued().empty());
}

TEST_F(IecCodecTest, QueueIsBoundedAndWithdrawable) {
  AsduHandle first = 0;
  AsduHandle last = 0;
  for (int i = 0; i < Iec::kMaxUnsentAsdus; ++i) {
    last = engine_->SendInterrogation(1, 0, 6);
    // Relies on 0 not being a valid handle, as the failing Withdraw(0) below confirms.
    if (!first) first = last;
  }
  try {
    engine_->SendInterrogation(1, 0, 6);
    ADD_FAILURE() << "no overflow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Send queue overflow");
  }
  // So is an automatic answer.
  EXPECT_EQ(Error(Hex("64 01 06 00 01 00 00 00 00 14")), "Send queue overflow");
  // Neither refused ASDU kept a buffer: the count equals the queue limit exactly.
  EXPECT_EQ(delegate_.outstanding, Iec::kMaxUnsentAsdus);

  EXPECT_TRUE(engine_->IsQueued(last));
  EXPECT_TRUE(engine_->Withdraw(last));
  EXPECT_FALSE(engine_->IsQueued(last));
  EXPECT_FALSE(engine_->Withdraw(last));
  // Takes the head of the queue after the tail was removed, covering both ends of the list.
  EXPECT_TRUE(engine_->Withdraw(first));
  EXPECT_FALSE(engine_->Withdraw(0));
  EXPECT_EQ(delegate_.outstanding, Iec::kMaxUnsentAsdus - 2);
  // The tail is intact after withdrawing it.
  engine_->SendInterrogation(2, 0, 6);
  EXPECT_EQ(engine_->Queued().back(), "64 01 06 00 02 00 00 00 00 14");
}

TEST(IecNamesTest, TypeAndCauseNames) {
  EXPECT_STREQ(GetTypeName(45), "C_SC_NA_1 ");
  // Only the low eight bits select the name, so 0x10D reads as 13.
  EXPECT_STREQ(GetTypeName(0x100 + 13), "M_ME_NC_1");
  EXPECT_STREQ(GetTypeName(7), "M_BO_NA_1");
  EXPECT_STREQ(GetTypeName(101), "UNKNOWN");
  EXPECT_STREQ(GetTypeName(112), "P_ME_NC_1");
  EXPECT_STREQ(GetCotName(3), "SPORADIC");
  EXPECT_STREQ(GetCotName(110), "COT_UNKNOWN_DEVICE");
  // The negative bit 0x40 turns a cause into FAILED, whereas the test bit in 0x83 is not stripped
  // and the lookup finds nothing.
  EXPECT_STREQ(GetCotName(0x47), "FAILED");
  EXPECT_STREQ(GetCotName(0x83), "UNKNOWN");
  EXPECT_STREQ(GetCotName(20), "UNKNOWN");
}

TEST(IecValueTest, Conversions) {
  // Double points count as on only for state 2, and states 0 and 3 are not good. The float 0.1
  // truncates to int 0 and is false as a bool, and an unlisted kind yields zeros but is still
  // good, as goodness comes from the quality.
  struct Case {
    ValueKind kind;
    uint8_t quality;
    uint32_t value;
    bool as_bool;
    float as_float;
    int as_int;
    const char* text;
    bool good;
  } cases[] = {
      {ValueKind::SinglePoint, 0x01, 0, true, 1.0f, 1, "1", true},
      {ValueKind::SinglePoint, 0x80, 0, false, 0.0f, 0, "0", false},
      {ValueKind::Integer, 0, 0xFFFFFFFF, true, -1.0f, -1, "-1", true},
      {ValueKind::Integer, 0x10, 0, false, 0.0f, 0, "0", false},
      {ValueKind::Float, 0, 0x3DCCCCCD, false, 0.1f, 0, "0.1", true},
      {ValueKind::Unsigned, 0, 4000000000u, true, 4e9f,
       static_cast<int>(4000000000u), "4000000000", true},
      {ValueKind::DoublePoint, 0x02, 0, true, 1.0f, 1, "2", true},
      {ValueKind::DoublePoint, 0x01, 0, false, 0.0f, 0, "1", true},
      {ValueKind::DoublePoint, 0x03, 0, false, 0.0f, 0, "3", false},
      {ValueKind::DoublePoint, 0x00, 0, false, 0.0f, 0, "0", false},
      {static_cast<ValueKind>(9), 0, 7, false, 0.0f, 0, "(invalid)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InfoObject object;
    object.kind = c.kind;
    object.quality = c.quality;
    // Sets the raw bits, which each conversion then reads according to kind.
    object.uint_value = c.value;
    EXPECT_EQ(ToBool(object), c.as_bool);
    EXPECT_EQ(ToFloat(object), c.as_float);
    EXPECT_EQ(ToInt(object), c.as_int);
    EXPECT_EQ(FormatValue(object), c.text);
    EXPECT_EQ(IsGood(object), c.good);
  }
}

class IecTimeTest : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, so the previous value is copied before setenv can invalidate
  // the pointer from getenv.
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved_tz_ = tz;
    // Tells an unset TZ from an empty one, which TearDown must restore differently.
    had_tz_ = tz != nullptr;
    // Two hours east of UTC, three in summer (last Sunday of March to the
    // last Sunday of October).
    setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
    // Makes the C library take up the new zone; changing the variable alone may not affect later
    // local-time calls.
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  static base::Time Utc(int year, int month, int day, int hour, int minute,
                        int second, int millisecond) {
    base::Time::Exploded fields;
    fields.year = year;
    fields.month = month;
    fields.day_of_month = day;
    fields.hour = hour;
    fields.minute = minute;
    fields.second = second;
    fields.millisecond = millisecond;
    base::Time time;
    // An impossible date is reported here at its source. ASSERT_TRUE would not compile in a
    // function that returns a value.
    EXPECT_TRUE(base::Time::FromUTCExploded(fields, &time));
    return time;
  }

  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(IecTimeTest, FullTagToTime) {
  TimeTag tag;
  tag.kind = 7;
  tag.year = 2024;
  tag.month = 7;
  tag.day = 1;
  tag.hour = 12;
  tag.minute = 30;
  tag.milliseconds = 15500;
  tag.day_of_week = 5;  // plays no part
  // The invalid flag does not stop the conversion; callers who care must look at the flags
  // themselves.
  tag.flags = TimeTag::kInvalid;
  EXPECT_EQ(ToTime(tag, true), Utc(2024, 7, 1, 12, 30, 15, 500));
  // Local summer time is UTC+3.
  EXPECT_EQ(ToTime(tag, false), Utc(2024, 7, 1, 9, 30, 15, 500));
  tag.month = 13;
  // Fields that form no real date give a null time, not an exception.
  EXPECT_TRUE(ToTime(tag, true).is_null());
}

TEST_F(IecTimeTest, ShortTagTakesTheNearestHour) {
  TimeTag tag;
  tag.kind = 3;
  // The tag has minutes and milliseconds only, so the hour comes from now. At 10:59:50 a tag of
  // 00:05.000 could mean 10:00:05, almost an hour ago, or 11:00:05, 15 seconds ahead; the nearer
  // one wins.
  struct Case {
    base::Time now;
    int minute, milliseconds;
    base::Time expected;
  } cases[] = {
      // Just before the hour, a tag from just after it: the next hour.
      {Utc(2024, 1, 1, 10, 59, 50, 0), 0, 5000, Utc(2024, 1, 1, 11, 0, 5, 0)},
      // Just after the hour, a tag from just before it: the previous hour.
      {Utc(2024, 1, 1, 11, 0, 10, 0), 59, 55000,
       Utc(2024, 1, 1, 10, 59, 55, 0)},
      // Across midnight and the year.
      {Utc(2023, 12, 31, 23, 59, 59, 0), 0, 1000, Utc(2024, 1, 1, 0, 0, 1, 0)},
      {Utc(2024, 1, 1, 10, 20, 0, 0), 10, 0, Utc(2024, 1, 1, 10, 10, 0, 0)},
  };
  for (const Case& c : cases) {
    tag.minute = static_cast<uint8_t>(c.minute);
    tag.milliseconds = static_cast<uint16_t>(c.milliseconds);
    EXPECT_EQ(ToTime(tag, true, c.now), c.expected);
  }
  // Local time: the minute is the local one, the hour still the nearest.
  tag.minute = 0;
  tag.milliseconds = 5000;
  // The zone's offset is a whole number of hours, so the expected UTC time matches the first case.
  EXPECT_EQ(ToTime(tag, false, Utc(2024, 1, 1, 10, 59, 50, 0)),
            Utc(2024, 1, 1, 11, 0, 5, 0));
}

TEST_F(IecTimeTest, OtherTagKinds) {
  TimeTag tag;
  const base::Time now = Utc(2024, 1, 1, 0, 0, 0, 0);
  // A default tag carries no time, and the caller's now is returned unchanged.
  EXPECT_EQ(ToTime(tag, true, now), now);
  tag.kind = 5;
  // runtime_error must be caught before its base class, or the base handler would accept it too.
  try {
    ToTime(tag, true, now);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error&) {
    ADD_FAILURE() << "a plain std::exception was expected";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "std::exception");
  }
}

TEST_F(IecTimeTest, TimeToTagAndText) {
  // 2024-03-17 was a Sunday.
  TimeTag tag = ToTimeTag(Utc(2024, 3, 17, 22, 5, 7, 89), true);
  EXPECT_EQ(tag.kind, 7);
  EXPECT_EQ(tag.day_of_week, 1);
  EXPECT_EQ(tag.day, 17);
  EXPECT_EQ(tag.hour, 22);
  // Seconds and milliseconds share one field: 7 * 1000 + 89.
  EXPECT_EQ(tag.milliseconds, 7089);
  EXPECT_EQ(FormatTimeTag(tag, true), "17.03.2024 22:05:07.089 UTC");
  // Local winter time is UTC+2: Monday already.
  tag = ToTimeTag(Utc(2024, 3, 17, 22, 5, 7, 89), false);
  EXPECT_EQ(tag.day_of_week, 2);
  EXPECT_EQ(FormatTimeTag(tag, false), "18.03.2024 00:05:07.089 LOC");
  tag.kind = 3;
  // With kind 3 only minutes, seconds and milliseconds are printed, although the hour and date are
  // still set in the struct.
  EXPECT_EQ(FormatTimeTag(tag, false), "05:07.089 LOC");

  // A null time becomes a tag without time, flagged invalid, rather than a date at the epoch.
  tag = ToTimeTag(base::Time(), true);
  EXPECT_EQ(tag.kind, 0);
  EXPECT_EQ(tag.flags, TimeTag::kInvalid);
  EXPECT_EQ(FormatTimeTag(tag, true), "(null)");
}

}  // namespace
}  // namespace iec60870
