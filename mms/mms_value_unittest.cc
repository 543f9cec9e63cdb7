/*
 * Feeds hand-written BER octets through the value codec and checks what comes out. DecodeHex turns
 * hex text into an owned value, Print turns a value into text, and the tests compare that text,
 * the re-encoded octets and the accessor results with figures worked out by hand. Elements that
 * break a rule must decode to null. The last test covers the lookup tables for functional
 * constraints and client error codes, which need no decoding. The tests share no state, so they
 * may run in any order.
 */
#include "mms/mms_value.h"

#include <cstring>

#include "gtest/gtest.h"
#include "mms/testing/scripted_mms_server.h"

namespace mms {
namespace {

using mms_testing::Hex;
using mms_testing::ToHex;

// Reads just the first element of the text. Null means that either the reader or DecodeData
// refused it; callers can't tell which.
ValuePtr DecodeHex(const std::string& hex) {
  auto bytes = Hex(hex);
  ber::Reader r(bytes.data(), bytes.size());
  ber::Tlv tlv;
  if (!r.Next(&tlv)) return nullptr;
  // DecodeData returns a unique_ptr with the default deleter, so ownership is moved by hand into a
  // ValuePtr, which frees through MmsValue_delete. A null result passes through as null.
  return ValuePtr(DecodeData(tlv).release());
}

// The text is copied into the returned string before the local buffer goes away. Size must be at
// least 1 here, and text beyond size-1 characters is cut.
std::string Print(const MmsValue* v, int size = 256) {
  std::vector<char> buffer(static_cast<size_t>(size));
  return MmsValue_printToBuffer(v, buffer.data(), size);
}

TEST(MmsValueTest, DecodesPrintsAndReencodesEveryType) {
  // Some rows by hand: the bit string has 3 unused bits, so 16 - 3 = 13 digits are printed. In the
  // object identifier 0x28 is 40, giving 1.0, and CA 22 is 0x4A * 128 + 0x22 = 9506. The binary
  // time 0x36EE80 is 3600000 ms, one hour.
  const struct {
    const char* hex;
    int type;
    const char* text;
  } kCases[] = {
      {"A1 06 85 01 01 85 01 02", MMS_ARRAY, "{1,2}"},
      {"A2 06 83 01 FF 8A 01 41", MMS_STRUCTURE, "{true,A}"},
      {"83 01 00", MMS_BOOLEAN, "false"},
      {"84 03 03 C0 00", MMS_BIT_STRING, "1100000000000"},
      {"85 01 80", MMS_INTEGER, "-128"},
      {"86 09 00 FF FF FF FF FF FF FF FF", MMS_UNSIGNED,
       "18446744073709551615"},
      {"87 05 08 3F C0 00 00", MMS_FLOAT, "1.5"},
      {"87 09 0B 40 09 21 FB 54 44 2D 18", MMS_FLOAT, "3.141592653589793"},
      {"89 02 0A FF", MMS_OCTET_STRING, "0AFF"},
      {"8A 03 61 62 63", MMS_VISIBLE_STRING, "abc"},
      {"8B 0F 32 30 32 36 31 32 31 32 31 36 30 30 30 30 5A",
       MMS_GENERALIZED_TIME, "20261212160000Z"},
      // 1 h after midnight, day 1 after 1984-01-01
      {"8C 06 00 36 EE 80 00 01", MMS_BINARY_TIME, "1984-01-02T01:00:00.000Z"},
      {"8C 04 00 00 03 E8", MMS_BINARY_TIME, "1984-01-01T00:00:01.000Z"},
      {"8D 01 42", MMS_BCD, "66"},
      {"8F 03 28 CA 22", MMS_OBJ_ID, "1.0.9506"},
      {"90 04 C3 A4 C3 B6", MMS_STRING, "\xC3\xA4\xC3\xB6"},
      // 2026-12-12T16:00:00 and half a second, quality 0x0A
      {"91 08 6B 1D 6F 80 80 00 00 0A", MMS_UTC_TIME,
       "2026-12-12T16:00:00.500000Z"},
  };
  for (const auto& c : kCases) {
    ValuePtr v = DecodeHex(c.hex);
    // ASSERT rather than EXPECT, because the lines below dereference v.
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(MmsValue_getType(v.get()), c.type) << c.hex;
    EXPECT_EQ(Print(v.get()), c.text) << c.hex;
    ber::Writer w;
    ASSERT_TRUE(EncodeData(*v, &w)) << c.hex;
    // The encoder must give back the very octets that were read, including the leading 0x00 of the
    // large unsigned and the 4-octet form of binary time. Passing the expected text through Hex
    // and ToHex evens out its spacing.
    EXPECT_EQ(ToHex(w.bytes()), ToHex(Hex(c.hex))) << c.hex;
    ValuePtr copy(MmsValue_clone(v.get()));
    EXPECT_EQ(Print(copy.get()), c.text) << c.hex;
  }
}

TEST(MmsValueTest, RefusesDataThatBreaksTheTypeRules) {
  const char* kCases[] = {
      "83 02 00 00",                    // boolean of two octets
      "84 02 08 00",                    // eight unused bits
      "84 01 03",                       // unused bits without octets
      "85 09 00 00 00 00 00 00 00 00 01",  // nine-octet integer
      "86 09 01 00 00 00 00 00 00 00 00",  // nine octets without 0x00
      "86 01 80",                       // negative unsigned
      "87 04 08 00 00 00",              // float of four octets
      "87 06 08 00 00 00 00 00",
      "8C 05 00 00 00 00 00",           // binary time of five octets
      "91 07 00 00 00 00 00 00 00",     // UTC time of seven octets
      "9F 20 00",                       // unknown high tag
      "88 00",                          // no Data type [8]
      "A2 03 83 01",                    // cut element
      "A3 00",                          // constructed [3]
  };
  for (const char* hex : kCases) EXPECT_FALSE(DecodeHex(hex)) << hex;

  // A valid boolean wrapped in kMaxNesting + 1 structures. Each layer is well formed, so depth is
  // the one reason to refuse it.
  std::vector<uint8_t> deep = {0x83, 0x01, 0x01};
  for (int i = 0; i < ber::kMaxNesting + 1; ++i)
    deep = mms_testing::Tlv(0xA2, deep);
  EXPECT_FALSE(DecodeHex(ToHex(deep)));
}

TEST(MmsValueTest, AccessorsOnOtherTypesGiveEmptyResults) {
  ValuePtr text = DecodeHex("8A 01 41");
  ValuePtr number = DecodeHex("85 01 07");
  EXPECT_FALSE(MmsValue_getBoolean(text.get()));
  EXPECT_EQ(MmsValue_toFloat(text.get()), 0.0f);
  EXPECT_EQ(MmsValue_toInt64(text.get()), 0);
  EXPECT_STREQ(MmsValue_toString(number.get()), "");
  EXPECT_EQ(MmsValue_getBinaryTimeAsUtcMs(number.get()), 0u);
  // Starts at a value other than 0, so the check below proves that the accessor wrote to it.
  uint32_t usec = 77;
  EXPECT_EQ(MmsValue_getUtcTimeInMsWithUs(number.get(), &usec), 0u);
  EXPECT_EQ(usec, 0u);
  EXPECT_EQ(MmsValue_getElement(number.get(), 0), nullptr);
  EXPECT_EQ(MmsValue_getArraySize(number.get()), 0);
  EXPECT_EQ(MmsValue_getDataAccessError(number.get()), -1);
  EXPECT_EQ(MmsValue_getBitStringAsInteger(number.get()), 0u);
  EXPECT_EQ(MmsValue_getType(nullptr), -1);
  EXPECT_FALSE(MmsValue_getBoolean(nullptr));
  // The matching accessors do read these two values, so the empty results above come from the type
  // mismatch and not from a failed decode.
  EXPECT_EQ(MmsValue_toInt64(number.get()), 7);
  EXPECT_STREQ(MmsValue_toString(text.get()), "A");
}

TEST(MmsValueTest, ReadsTimesAndQualities) {
  // 1 ms and 5 us after the epoch: fraction 0x0041DD of 2^24.
  ValuePtr utc = DecodeHex("91 08 00 00 00 00 00 41 DD 0A");
  uint32_t usec = 0;
  EXPECT_EQ(MmsValue_getUtcTimeInMsWithUs(utc.get(), &usec), 1u);
  // 0x41DD is 16861, and 16861 * 1000000 / 2^24 is about 1004.99 us. The expected 5 therefore
  // needs rounding to the nearest microsecond; cutting off would give 4.
  EXPECT_EQ(usec, 5u);
  EXPECT_EQ(MmsValue_getUtcTimeQuality(utc.get()), 0x0A);
  EXPECT_EQ(MmsValue_getUtcTimeInMsWithUs(utc.get(), nullptr), 1u);

  ValuePtr binary = DecodeHex("8C 06 00 00 00 00 00 00");
  // Day 0 is 1984-01-01, which is 5113 days after 1970-01-01: 5113 * 86400000 ms.
  EXPECT_EQ(MmsValue_getBinaryTimeAsUtcMs(binary.get()), 441763200000u);

  // Quality bits 0 (first sent) and 12 of 13.
  ValuePtr quality = DecodeHex("84 03 03 80 08");
  // The top bit of the first octet is bit 0. 0x08 in the second octet is its fifth bit from the
  // top, so bit 8 + 4 = 12.
  EXPECT_EQ(MmsValue_getBitStringAsInteger(quality.get()), 1u | 1u << 12);
  ValuePtr good = DecodeHex("84 03 03 00 00");
  EXPECT_EQ(MmsValue_getBitStringAsInteger(good.get()), 0u);
}

TEST(MmsValueTest, PrintsWithinTheBuffer) {
  ValuePtr v = DecodeHex("A2 06 83 01 01 8A 01 41");
  char buffer[8];
  std::memset(buffer, 'x', sizeof(buffer));
  // Size 5 leaves room for four characters and the NUL, and the octet after them must keep its
  // 'x'.
  EXPECT_STREQ(MmsValue_printToBuffer(v.get(), buffer, 5), "{tru");
  EXPECT_EQ(buffer[5], 'x');
  EXPECT_STREQ(MmsValue_printToBuffer(v.get(), buffer, 1), "");
  EXPECT_EQ(MmsValue_printToBuffer(v.get(), buffer, 0), buffer);
  EXPECT_STREQ(MmsValue_printToBuffer(nullptr, buffer, 8), "");
  // Built by hand, since a Data element can't carry an access error; this is also why EncodeData
  // must refuse it below.
  ValuePtr error(new MmsValue);
  error->type = MMS_DATA_ACCESS_ERROR;
  error->access_error = 10;
  EXPECT_EQ(Print(error.get()), "access error 10");
  ber::Writer w;
  EXPECT_FALSE(EncodeData(*error, &w));
  ValuePtr b(MmsValue_newBoolean(true));
  EXPECT_EQ(Print(b.get()), "true");
}

TEST(MmsTypesTest, ConstraintTextsAndAccessErrorTable) {
  const struct {
    const char* text;
    int fc;
  } kFcs[] = {{"ST", 0},  {"MX", 1},  {"CO", 12}, {"RP", 15}, {"BR", 16},
              {"CF", 4},  {"DC", 5},  {"SP", 2},  {"SV", 3},  {"SG", 6},
              {"SE", 7},  {"SR", 8},  {"OR", 9},  {"BL", 10}, {"EX", 11},
              {"st", -1}, {"S", -1},  {"STX", -1}, {"", -1},  {"XX", -1}};
  // Valid codes are checked in both directions. The rows with -1 show that case matters and that a
  // prefix or a longer text is no match.
  for (const auto& c : kFcs) {
    EXPECT_EQ(FunctionalConstraint_fromString(c.text), c.fc) << c.text;
    if (c.fc >= 0) {
      EXPECT_STREQ(FunctionalConstraint_toString(c.fc), c.text);
    }
  }
  EXPECT_EQ(FunctionalConstraint_fromString(nullptr), -1);
  EXPECT_EQ(FunctionalConstraint_toString(-1), nullptr);
  EXPECT_EQ(FunctionalConstraint_toString(99), nullptr);

  // Pairs of data access error and client error. The -1 that stands for "no error" maps to 0, and
  // codes outside the table map to 99.
  const int kTable[][2] = {{0, 33},  {1, 29},  {2, 26},  {3, 21},  {4, 27},
                           {5, 28},  {6, 30},  {7, 25},  {8, 31},  {9, 24},
                           {10, 22}, {11, 32}, {-2, 20}, {-1, 0},  {12, 99},
                           {-3, 99}};
  for (const auto& row : kTable)
    EXPECT_EQ(IedClientErrorFromDataAccessError(row[0]), row[1]) << row[0];
}

}  // namespace
}  // namespace mms
