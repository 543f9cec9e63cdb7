/*
 * Pins the wire format of the ISO layers and of the MMS Initiate request to byte strings worked
 * out by hand. Encoder tests build a unit from the inside out, each layer's output becoming the
 * next layer's user data, and compare it as hex. Parser tests feed short good and broken units,
 * mostly from tables, and read the returned views while the input vector is still alive. The tests
 * share only the constant hex strings below, whose length octets depend on each other: a longer
 * Initiate request changes the lengths in all the heads.
 */
#include "mms/iso_stack.h"

#include "gtest/gtest.h"
#include "mms/mms_pdu.h"
#include "mms/testing/scripted_mms_server.h"

namespace mms::iso {
namespace {

using mms_testing::Hex;
using mms_testing::ToHex;

// The association request, layer by layer, derived by hand.
constexpr char kInitiateHex[] =
    "A8 26 80 03 00 FD E8 81 01 05 82 01 05 83 01 0A"
    " A4 16 80 01 01 81 03 05 F1 00"
    " 82 0C 03 4E 08 00 00 00 00 00 00 00 01 00";
// The lengths count what follows: the Initiate request has 40 octets, hence the final A0 28, and
// the whole AARQ is 2 + 0x3E = 64 octets, which kCpHead ends with as A0 40.
constexpr char kAarqHead[] =
    "60 3E 80 02 07 80 A1 07 06 05 28 CA 22 02 03"
    " BE 2F 28 2D 02 01 03 A0 28";
// The contents take 5 + 124 = 129 octets. That is above 127, so BER needs the long form 81 81, and
// the whole CP comes to 132 octets.
constexpr char kCpHead[] =
    "31 81 81 A0 03 80 01 01 A2 7A"
    " 81 04 00 00 00 01 82 04 00 00 00 01"
    " A4 23 30 0F 02 01 01 06 04 52 01 00 01 30 04 06 02 51 01"
    " 30 10 02 01 03 06 05 28 CA 22 02 01 30 04 06 02 51 01"
    " 61 47 30 45 02 01 01 A0 40";
// Session lengths are not BER: the 84 after C1 is a plain 132, the size of the CP, and 9A is 154,
// the 20 octets of parameters before C1 plus 2 + 132.
constexpr char kConnectHead[] =
    "0D 9A 05 06 13 01 00 16 01 02 14 02 00 02 33 02 00 01 34 02 00 01"
    " C1 84";

TEST(IsoStackTest, EncodesTheAssociationRequestByteForByte) {
  EXPECT_EQ(ToHex(EncodeConnectRequest(1, 0x0A)),
            "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 00 01 C2 02 00 01");
  auto initiate = EncodeInitiateRequest();
  EXPECT_EQ(ToHex(initiate), ToHex(Hex(kInitiateHex)));
  auto aarq = EncodeAarq(initiate);
  EXPECT_EQ(ToHex(aarq), ToHex(mms_testing::Cat({Hex(kAarqHead), initiate})));
  auto cp = EncodeConnectPresentation(aarq);
  EXPECT_EQ(ToHex(cp), ToHex(mms_testing::Cat({Hex(kCpHead), aarq})));
  auto connect = EncodeSessionConnect(cp);
  EXPECT_EQ(ToHex(connect), ToHex(mms_testing::Cat({Hex(kConnectHead), cp})));
  std::vector<uint8_t> frames;
  // The session unit has 156 octets and fits one TPDU, so one frame comes out, with length 4 + 3 +
  // 156 = 163, or A3.
  AppendDataFrames(connect, 1024, &frames);
  EXPECT_EQ(ToHex(frames),
            ToHex(mms_testing::Cat({Hex("03 00 00 A3 02 F0 80"), connect})));
}

TEST(IsoStackTest, EncodesDataReleaseAndAbortByteForByte) {
  EXPECT_EQ(ToHex(EncodeSessionData(EncodeUserData(kMmsContextId,
                                                   Hex("8B 00")))),
            "01 00 01 00 61 09 30 07 02 01 03 A0 02 8B 00");
  EXPECT_EQ(ToHex(EncodeSessionFinish(
                EncodeUserData(kAcseContextId, EncodeRlrq()))),
            "09 10 C1 0E 61 0C 30 0A 02 01 01 A0 05 62 03 80 01 00");
  EXPECT_EQ(ToHex(EncodeSessionAbort(EncodeAbortPresentation(EncodeAbrt()))),
            "19 15 11 01 03 C1 10 A0 0E 61 0C 30 0A 02 01 01 A0 05 64 03 80 "
            "01 00");
}

TEST(IsoStackTest, SplitsLongUnitsIntoTpdusAndJoinsThemAgain) {
  std::vector<uint8_t> tsdu(3000);
  // The values repeat every 256 octets, while a full TPDU carries 1021, so pieces joined in the
  // wrong order would not compare equal.
  for (size_t i = 0; i < tsdu.size(); ++i) tsdu[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> frames;
  AppendDataFrames(tsdu, 1024, &frames);
  // 1021 + 1021 + 958 octets of user data.
  ASSERT_EQ(frames.size(), 3000u + 3 * 7);
  CotpReassembler reassembler(4096);
  size_t pos = 0;
  int completed = 0;
  while (pos < frames.size()) {
    size_t total = 0;
    ASSERT_TRUE(ParseTpktHeader(&frames[pos], &total));
    CotpTpdu tpdu;
    // ParseCotp takes the TPKT's payload, so the four header octets are cut off here, while pos
    // advances by the total with the header included.
    ASSERT_TRUE(ParseCotp(Bytes(&frames[pos + 4], total - 4), &tpdu));
    ASSERT_EQ(tpdu.type, CotpType::kData);
    if (reassembler.Add(tpdu) == CotpReassembler::Result::kComplete) {
      ++completed;
      EXPECT_EQ(reassembler.tsdu(), tsdu);
    }
    pos += total;
  }
  EXPECT_EQ(completed, 1);

  // end_of_tsdu stays false, so the first 1500 octets are held as incomplete. The second part
  // would make 3000, above the cap of 2000.
  CotpReassembler small(2000);
  CotpTpdu part;
  part.type = CotpType::kData;
  part.data = Bytes(tsdu.data(), 1500);
  EXPECT_EQ(small.Add(part), CotpReassembler::Result::kIncomplete);
  EXPECT_EQ(small.Add(part), CotpReassembler::Result::kTooLarge);
}

TEST(IsoStackTest, ChecksTpktAndCotpHeaders) {
  size_t total = 0;
  // 7 and 65535 are the two ends of the accepted range. The vector from Hex lives until the full
  // expression ends, so data() stays valid during the call.
  EXPECT_TRUE(ParseTpktHeader(Hex("03 00 00 07").data(), &total));
  EXPECT_EQ(total, 7u);
  EXPECT_TRUE(ParseTpktHeader(Hex("03 00 FF FF").data(), &total));
  EXPECT_FALSE(ParseTpktHeader(Hex("03 00 00 06").data(), &total));
  EXPECT_FALSE(ParseTpktHeader(Hex("02 00 00 10").data(), &total));

  // The first octet, LI, counts the header octets after itself: in 02 F0 80 AA it covers F0 and
  // 80, and AA is user data. For rows with ok false the type is not compared.
  const struct {
    const char* hex;
    bool ok;
    CotpType type;
  } kCases[] = {
      {"02 F0 80 AA", true, CotpType::kData},
      {"03 F0 80 AA", false, CotpType::kData},  // DT with a wrong LI
      {"05 F0 80", false, CotpType::kData},     // LI past the end
      {"11 D0 00 01 00 02 00 C0 01 0A C1 02 00 01 C2 02 00 01", true,
       CotpType::kConnectConfirm},
      {"08 D0 00 01 00 02 00 C0 05 0A", false, CotpType::kOther},
      {"08 D0 00 01 00 02 00 C0 01 0E", false, CotpType::kOther},
      {"06 80 00 01 00 02 00", true, CotpType::kDisconnectRequest},
      {"04 70 00 01 00", true, CotpType::kError},
      {"00", false, CotpType::kOther},
  };
  for (const auto& c : kCases) {
    // Kept in a variable because tpdu.data is a view into these bytes.
    auto bytes = Hex(c.hex);
    CotpTpdu tpdu;
    EXPECT_EQ(ParseCotp(bytes, &tpdu), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(tpdu.type, c.type) << c.hex;
    }
  }
  CotpTpdu cc;
  ASSERT_TRUE(ParseCotp(Hex("11 D0 00 01 00 02 00 C0 01 0A C1 02 00 01 C2 02 "
                            "00 01"),
                        &cc));
  // The size code is a power of two: 0A gives 2^10 = 1024.
  EXPECT_EQ(cc.tpdu_size, 1024u);
}

TEST(IsoStackTest, ParsesSessionUnits) {
  // The first two rows give the same user data with and without GIVE TOKENS in front. A length
  // octet of FF announces a two-octet length, so FF 00 05 means 5.
  const struct {
    const char* hex;
    bool ok;
    uint8_t type;
    const char* user;
  } kCases[] = {
      {"01 00 01 00 61 00", true, kSpduData, "61 00"},
      {"01 00 61 00", true, kSpduData, "61 00"},
      {"0E 06 14 02 00 02 C1 00", true, kSpduAccept, ""},
      {"0E 07 14 02 00 02 C1 01 AA", true, kSpduAccept, "AA"},
      {"0E FF 00 05 C1 03 AA BB CC", true, kSpduAccept, "AA BB CC"},
      {"0A 04 C1 02 63 00", true, kSpduDisconnect, "63 00"},
      {"0E 09 C1 09 AA", false, 0, ""},     // parameter past the unit
      {"0E 20 C1 00", false, 0, ""},        // unit past the TSDU
      {"0E FF 00", false, 0, ""},           // cut two-octet length
      {"01 00 01 05 00", false, 0, ""},     // data header past the end
  };
  for (const auto& c : kCases) {
    auto bytes = Hex(c.hex);
    Spdu spdu;
    EXPECT_EQ(ParseSpdu(bytes, &spdu), c.ok) << c.hex;
    if (!c.ok) continue;
    EXPECT_EQ(spdu.type, c.type) << c.hex;
    EXPECT_EQ(ToHex(std::vector<uint8_t>(spdu.user_data.begin(),
                                         spdu.user_data.end())),
              c.user)
        << c.hex;
  }
}

TEST(IsoStackTest, TellsAcceptanceFromRefusalInPresentationAndAcse) {
  // The result here is 0, accepted, but the EXTERNAL holds a lone A0, a tag without a length.
  // Acceptance needs readable MMS data as well as the result.
  const auto aare_ok = Hex(
      "61 13 A1 07 06 05 28 CA 22 02 03 A2 03 02 01 00 BE 03 28 01 A0");
  // A broken EXTERNAL in the user information.
  Bytes mms;
  EXPECT_EQ(ParseAare(aare_ok, &mms), AcseResult::kMalformed);
  const auto aare_good = Hex(
      "61 19 A1 07 06 05 28 CA 22 02 03 A2 03 02 01 00"
      " BE 09 28 07 02 01 03 A0 02 A9 00");
  EXPECT_EQ(ParseAare(aare_good, &mms), AcseResult::kAccepted);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(mms.begin(), mms.end())), "A9 00");
  const auto aare_rejected =
      Hex("61 0E A1 07 06 05 28 CA 22 02 03 A2 03 02 01 01");
  EXPECT_EQ(ParseAare(aare_rejected, &mms), AcseResult::kRejected);

  Bytes acse;
  EXPECT_EQ(ParseConnectAccept(Hex("30 05 A0 03 8A 01 01"), &acse),
            PresentationResult::kRefused);
  // Differs from cpa_ok in one octet, the second context's result: 02 instead of 00. One rejected
  // context is enough to refuse the association.
  const auto cpa_rejected = Hex(
      "31 1D A0 03 80 01 01 A2 16 A5 0A 30 03 80 01 00 30 03 80 01 02"
      " 61 08 30 06 02 01 01 A0 01 00");
  EXPECT_EQ(ParseConnectAccept(cpa_rejected, &acse),
            PresentationResult::kRefused);
  const auto cpa_ok = Hex(
      "31 1D A0 03 80 01 01 A2 16 A5 0A 30 03 80 01 00 30 03 80 01 00"
      " 61 08 30 06 02 01 01 A0 01 00");
  EXPECT_EQ(ParseConnectAccept(cpa_ok, &acse), PresentationResult::kAccepted);
  // The outer length says 5 but 4 octets follow, which must read as malformed and not as a
  // refusal.
  EXPECT_EQ(ParseConnectAccept(Hex("31 05 A0 03 80 01"), &acse),
            PresentationResult::kMalformed);
}

}  // namespace
}  // namespace mms::iso
