/*
 * Feeds hand-written octets to the reader and the value decoders, and compares the writer's output
 * with exact octets. The malformed cases check that a refusal sets failed(), which tells it apart
 * from the plain end of a level. The integer tables sit on the borders where the sign bit or the
 * octet count changes the result.
 */
#include "mms/ber.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace mms::ber {
namespace {

// Each int is cut to its low octet, so the listed values have to lie in 0 to 255.
std::vector<uint8_t> BerBytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(BerReaderTest, ReadsDefiniteLongAndIndefiniteForms) {
  // [2] constructed with an indefinite length holding two booleans, then a
  // long-form octet string of 3 octets.
  auto bytes = BerBytes({0xA2, 0x80, 0x83, 0x01, 0x01, 0x83, 0x01, 0x00,
                         0x00, 0x00, 0x89, 0x81, 0x03, 0xAA, 0xBB, 0xCC});
  Reader reader(bytes.data(), bytes.size());
  Tlv tlv;
  ASSERT_TRUE(reader.Next(&tlv));
  EXPECT_TRUE(tlv.Is(0xA2));
  EXPECT_EQ(tlv.length, 6u);  // without the end-of-contents octets
  Reader inner(tlv);
  Tlv child;
  int children = 0;
  while (inner.Next(&child)) ++children;
  EXPECT_FALSE(inner.failed());
  EXPECT_EQ(children, 2);
  ASSERT_TRUE(reader.Next(&tlv));
  EXPECT_TRUE(tlv.Is(0x89));
  EXPECT_EQ(tlv.length, 3u);
  // At the clean end Next gives false as well; failed() staying false is what tells it from an
  // error.
  EXPECT_FALSE(reader.Next(&tlv));
  EXPECT_FALSE(reader.failed());
}

TEST(BerReaderTest, ReadsHighTagNumbers) {
  // The low five bits of 0x9F are all ones, so the number follows in groups of seven bits: 0x81
  // 0x00 gives 1 * 128 + 0.
  auto bytes = BerBytes({0x9F, 0x81, 0x00, 0x01, 0x07});  // [128]
  Reader reader(bytes.data(), bytes.size());
  Tlv tlv;
  ASSERT_TRUE(reader.Next(&tlv));
  EXPECT_EQ(tlv.number, 128u);
  // The identifier octet matches, yet Is() refuses it because the number is not below 31.
  EXPECT_FALSE(tlv.Is(0x9F));
}

TEST(BerReaderTest, RefusesMalformedInput) {
  // The five-octet length encodes just 1 and is still refused for its form. The groups 1, 0, 0, 0,
  // 0 make 2^28, one above kMaxTagNumber.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"length past the end", BerBytes({0x04, 0x05, 0x01})},
      {"no length octet", BerBytes({0x04})},
      {"long form of five octets", BerBytes({0x04, 0x85, 0, 0, 0, 0, 1, 0})},
      {"long form past the end", BerBytes({0x04, 0x82, 0x01})},
      {"indefinite primitive", BerBytes({0x04, 0x80, 0x00, 0x00})},
      {"indefinite without end", BerBytes({0xA0, 0x80, 0x83, 0x01, 0x01})},
      {"high tag below 31", BerBytes({0x9F, 0x05, 0x00})},
      {"high tag of 2^28", BerBytes({0x9F, 0x81, 0x80, 0x80, 0x80, 0x00,
                                     0x00})},
      {"high tag without end", BerBytes({0x9F, 0x81})},
  };
  for (const auto& c : kCases) {
    Reader reader(c.bytes.data(), c.bytes.size());
    Tlv tlv;
    EXPECT_FALSE(reader.Next(&tlv)) << c.name;
    EXPECT_TRUE(reader.failed()) << c.name;
  }
}

TEST(BerReaderTest, RefusesIndefiniteNestingBeyondTheLimit) {
  std::vector<uint8_t> deep;
  // 34 levels against a limit of 32, each properly closed, so depth alone is the reason for the
  // refusal.
  for (int i = 0; i < kMaxNesting + 2; ++i) deep.insert(deep.end(), {0xA0, 0x80});
  for (int i = 0; i < kMaxNesting + 2; ++i) deep.insert(deep.end(), {0x00, 0x00});
  Reader reader(deep.data(), deep.size());
  Tlv tlv;
  EXPECT_FALSE(reader.Next(&tlv));

  std::vector<uint8_t> shallow;
  for (int i = 0; i < 4; ++i) shallow.insert(shallow.end(), {0xA0, 0x80});
  for (int i = 0; i < 4; ++i) shallow.insert(shallow.end(), {0x00, 0x00});
  Reader ok(shallow.data(), shallow.size());
  EXPECT_TRUE(ok.Next(&tlv));
}

TEST(BerValueTest, DecodesIntegersWithinTheirSizes) {
  // Nine octets fit the unsigned decoder only behind a leading 0x00; with 0x01 in front the value
  // would be 2^64. A lone 0x80 is -128 and so no unsigned value.
  const struct {
    std::vector<uint8_t> content;
    bool signed_ok;
    int64_t signed_value;
    bool unsigned_ok;
    uint64_t unsigned_value;
  } kCases[] = {
      {{0x7F}, true, 127, true, 127},
      {{0x80}, true, -128, false, 0},
      {{0x00, 0x80}, true, 128, true, 128},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, -1, false, 0},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0, true,
       UINT64_MAX},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false, 0,
       false, 0},
      {{}, false, 0, false, 0},
  };
  for (const auto& c : kCases) {
    Tlv tlv;
    tlv.id = 0x85;
    tlv.value = c.content.data();
    tlv.length = c.content.size();
    int64_t s = 0;
    uint64_t u = 0;
    EXPECT_EQ(DecodeInt64(tlv, &s), c.signed_ok) << c.content.size();
    if (c.signed_ok) {
      EXPECT_EQ(s, c.signed_value);
    }
    EXPECT_EQ(DecodeUint64(tlv, &u), c.unsigned_ok) << c.content.size();
    if (c.unsigned_ok) {
      EXPECT_EQ(u, c.unsigned_value);
    }
  }
}

TEST(BerWriterTest, WritesMinimalIntegersAndLongLengths) {
  // 128 needs the extra 0x00 because 0x80 alone reads as -128; 65000 is 0xFDE8 and needs it for
  // the same reason.
  const struct {
    int64_t value;
    std::vector<uint8_t> expected;
  } kCases[] = {
      {0, {0x02, 0x01, 0x00}},
      {127, {0x02, 0x01, 0x7F}},
      {128, {0x02, 0x02, 0x00, 0x80}},
      {-1, {0x02, 0x01, 0xFF}},
      {-129, {0x02, 0x02, 0xFF, 0x7F}},
      {65000, {0x02, 0x03, 0x00, 0xFD, 0xE8}},
  };
  for (const auto& c : kCases) {
    Writer w;
    w.Integer(0x02, c.value);
    EXPECT_EQ(w.bytes(), c.expected) << c.value;
  }
  Writer u;
  u.Unsigned(0x86, UINT64_MAX);
  // One identifier, one length and nine content octets, the first of them the 0x00 that keeps the
  // value positive.
  EXPECT_EQ(u.bytes().size(), 11u);
  EXPECT_EQ(u.bytes()[1], 9);
  EXPECT_EQ(u.bytes()[2], 0);

  Writer w;
  size_t outer = w.Begin(0x30);
  // 300 octets need a long length, so the inner value takes 304 (0x130), and End has to move it by
  // two octets to fit the outer length.
  std::string big(300, 'x');
  w.Primitive(0x04, big);
  w.End(outer);
  // 0x30 0x82 0x01 0x30, then 0x04 0x82 0x01 0x2C and the content.
  ASSERT_EQ(w.bytes().size(), 4u + 4u + 300u);
  EXPECT_EQ(w.bytes()[1], 0x82);
  EXPECT_EQ(w.bytes()[2], 0x01);
  EXPECT_EQ(w.bytes()[3], 0x30);
  EXPECT_EQ(w.bytes()[4], 0x04);
}

}  // namespace
}  // namespace mms::ber
