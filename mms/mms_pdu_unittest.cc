/*
 * Checks the MMS encoders and decoders against hand-written hex. Requests are encoded and compared
 * octet by octet, while answers are turned from hex into bytes, cut into a Tlv by Body() or
 * ParsePdu, and handed to the decoder under test. Next to well-formed input, the decoder tests
 * feed input that has to be refused: missing parts, wrong tags, oversized numbers and excessive
 * nesting. The tests share no state and can run in any order.
 */
#include "mms/mms_pdu.h"

#include "gtest/gtest.h"
#include "mms/testing/scripted_mms_server.h"

namespace mms {
namespace {

using mms_testing::Hex;
using mms_testing::ToHex;

TEST(MmsPduTest, EncodesRequestsByteForByte) {
  MmsValue on;
  on.type = MMS_BOOLEAN;
  on.boolean = true;
  std::vector<uint8_t> write;
  // Has to run before the table below is built, because the table takes a copy of `write`. The
  // boolean true ends up as the closing 83 01 FF of the expected bytes.
  ASSERT_TRUE(EncodeWriteRequest(4, "LD1", {"X"}, {&on}, &write));
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* expected;
  } kCases[] = {
      {"domains", EncodeGetNameListRequest(1, kDomain, "", ""),
       "A0 0E 02 01 01 A1 09 A0 03 80 01 09 A1 02 80 00"},
      {"variables continued",
       EncodeGetNameListRequest(2, kNamedVariable, "LD1", "LLN0"),
       "A0 17 02 01 02 A1 12 A0 03 80 01 00 A1 05 81 03 4C 44 31"
       " 82 04 4C 4C 4E 30"},
      {"read", EncodeReadRequest(3, "LD1", "GGIO1$ST$Ind1$stVal"),
       "A0 29 02 01 03 A4 24 A1 22 A0 20 30 1E A0 1C A1 1A 1A 03 4C 44 31"
       " 1A 13 47 47 49 4F 31 24 53 54 24 49 6E 64 31 24 73 74 56 61 6C"},
      {"write", write,
       "A0 1A 02 01 04 A5 15 A0 0E 30 0C A0 0A A1 08 1A 03 4C 44 31 1A 01 58"
       " A0 03 83 01 FF"},
      {"variable attributes",
       EncodeGetVariableAccessAttributesRequest(5, "LD1", "X"),
       "A0 11 02 01 05 A6 0C A0 0A A1 08 1A 03 4C 44 31 1A 01 58"},
      {"list attributes",
       EncodeGetNamedVariableListAttributesRequest(6, "LD1", "LLN0$DS1"),
       "A0 16 02 01 06 AC 11 A1 0F 1A 03 4C 44 31 1A 08 4C 4C 4E 30 24 44 53"
       " 31"},
      {"large invoke id", EncodeGetNameListRequest(0x80, kDomain, "", ""),
       "A0 0F 02 02 00 80 A1 09 A0 03 80 01 09 A1 02 80 00"},
      {"conclude", EncodeConcludeRequest(), "8B 00"},
  };
  // The comparison is between texts, so spacing and upper case in `expected` count. In the large
  // invoke id case, 0x80 needs a leading zero octet to stay positive as a signed INTEGER, which
  // lifts the outer length from 0E to 0F.
  for (const auto& c : kCases) EXPECT_EQ(ToHex(c.bytes), c.expected) << c.what;
}

// The invoke id sits under tag 02 in a confirmed response but under 80 in an error or a reject,
// and a reject may leave it out. The last row's id has six octets and equals 2^40, too large for
// the 32-bit field.
TEST(MmsPduTest, SplitsPdusByKind) {
  const struct {
    const char* hex;
    bool ok;
    PduKind kind;
    bool has_id;
    uint32_t id;
  } kCases[] = {
      {"A1 07 02 01 07 A4 02 A1 00", true, PduKind::kConfirmedResponse, true,
       7},
      {"A1 03 02 01 07", false, PduKind::kOther, false, 0},  // no service
      {"A1 05 02 00 A4 02 A1", false, PduKind::kOther, false, 0},
      {"A2 0A 80 01 09 A2 05 A0 03 87 01 02", true, PduKind::kConfirmedError,
       true, 9},
      {"A4 06 80 01 02 81 01 01", true, PduKind::kReject, true, 2},
      {"A4 03 81 01 01", true, PduKind::kReject, false, 0},
      {"A3 02 A0 00", true, PduKind::kUnconfirmed, false, 0},
      {"A9 00", true, PduKind::kInitiateResponse, false, 0},
      {"8C 00", true, PduKind::kConcludeResponse, false, 0},
      {"A1 0A 02 06 01 00 00 00 00 00 A4 00", false, PduKind::kOther, false,
       0},  // invoke id above 32 bits
  };
  for (const auto& c : kCases) {
    auto bytes = Hex(c.hex);
    Pdu pdu;
    EXPECT_EQ(ParsePdu(bytes, &pdu), c.ok) << c.hex;
    // Refused rows carry filler in `kind`, `has_id` and `id`, so nothing is compared for them.
    if (!c.ok) continue;
    EXPECT_EQ(pdu.kind, c.kind) << c.hex;
    EXPECT_EQ(pdu.has_invoke_id, c.has_id) << c.hex;
    EXPECT_EQ(pdu.invoke_id, c.id) << c.hex;
  }
}

// The service body of a confirmed response.
ber::Tlv Body(const std::vector<uint8_t>& pdu) {
  // The Tlv refers to its content by pointer, so the PDU bytes have to outlive the result. A
  // temporary passed by a caller lasts until the end of the full expression, which covers the
  // decode call around it.
  ber::Reader r(pdu.data(), pdu.size());
  ber::Tlv tlv;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions that return
  // void.
  EXPECT_TRUE(r.Next(&tlv));
  return tlv;
}

TEST(MmsPduTest, DecodesNameListsWithTheirContinuationFlag) {
  std::vector<std::string> names;
  bool more = false;
  auto explicit_false = Hex("A1 0B A0 06 1A 01 41 1A 01 42 81 01 00");
  ASSERT_TRUE(DecodeGetNameListResponse(Body(explicit_false), &names, &more));
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(more);
  // moreFollows left out means true.
  auto absent = Hex("A1 05 A0 03 1A 01 43");
  ASSERT_TRUE(DecodeGetNameListResponse(Body(absent), &names, &more));
  EXPECT_TRUE(more);
  // Decoding appends: A and B from the first answer are still there when C arrives, which is how
  // continued answers add up to one list.
  EXPECT_EQ(names.size(), 3u);
  // A cap on the total.
  std::vector<std::string> capped;
  // Two names against a cap of 1 make the call fail instead of returning a shortened list.
  EXPECT_FALSE(DecodeGetNameListResponse(Body(explicit_false), &capped, &more,
                                         1));
  // No list at all, and a name of another type.
  EXPECT_FALSE(DecodeGetNameListResponse(Body(Hex("A1 03 81 01 00")), &names,
                                         &more));
  // Tag 04 is an octet string where a name needs 1A.
  EXPECT_FALSE(DecodeGetNameListResponse(Body(Hex("A1 05 A0 03 04 01 41")),
                                         &names, &more));
}

TEST(MmsPduTest, DecodesReadAndWriteResults) {
  std::vector<std::unique_ptr<MmsValue>> results;
  // Two access results: a boolean under 83, then a failure under 80 whose code 10 is padded to two
  // octets.
  auto read = Hex("A4 09 A1 07 83 01 01 80 02 00 0A");
  ASSERT_TRUE(DecodeReadResponse(Body(read), &results));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->type, MMS_BOOLEAN);
  EXPECT_EQ(results[1]->type, MMS_DATA_ACCESS_ERROR);
  EXPECT_EQ(results[1]->access_error, 10);

  std::vector<int> written;
  // Tag 81 is a success and becomes -1, tag 80 carries an error code, here 3.
  ASSERT_TRUE(DecodeWriteResponse(Body(Hex("A5 07 81 00 80 01 03 81 00")),
                                  &written));
  EXPECT_EQ(written, (std::vector<int>{-1, 3, -1}));
  // A success has no content, so 81 with one octet is refused.
  EXPECT_FALSE(DecodeWriteResponse(Body(Hex("A5 03 81 01 00")), &written));
}

TEST(MmsPduTest, DecodesListMembersTypesAndReports) {
  std::vector<ObjectName> members;
  auto list = Hex(
      "AC 1D 80 01 00 A1 18 30 16 A0 14 A1 12 1A 03 4C 44 31"
      " 1A 0B 47 47 49 4F 31 24 53 54 24 49 6E");
  ASSERT_TRUE(DecodeGetNamedVariableListAttributesResponse(Body(list),
                                                           &members));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].domain, "LD1");
  EXPECT_EQ(members[0].item, "GGIO1$ST$In");

  // A component without its type.
  auto type = Hex(
      "A6 24 80 01 00 A2 1F A2 1D A1 1B"
      " 30 08 80 02 73 74 A1 02 83 00"
      " 30 08 80 01 71 A1 03 84 01 0D"
      " 30 05 80 01 74 A1 00");
  MmsTypeSpec spec;
  // The component `t` ends in A1 00, an empty type wrapper, and that one gap has to fail the whole
  // description.
  EXPECT_FALSE(DecodeGetVariableAccessAttributesResponse(Body(type), &spec));
  // struct { st boolean, q bit-string(13), t utc-time }
  auto good_type = Hex(
      "A6 26 80 01 00 A2 21 A2 1F A1 1D"
      " 30 08 80 02 73 74 A1 02 83 00"
      " 30 08 80 01 71 A1 03 84 01 0D"
      " 30 07 80 01 74 A1 02 91 00");
  // Starts from an empty spec so that nothing the refused decode may have written counts towards
  // the three children below.
  spec = MmsTypeSpec();
  ASSERT_TRUE(DecodeGetVariableAccessAttributesResponse(Body(good_type),
                                                        &spec));
  EXPECT_EQ(spec.type, MMS_STRUCTURE);
  ASSERT_EQ(spec.children.size(), 3u);
  EXPECT_EQ(spec.children[0].name, "st");
  EXPECT_EQ(spec.children[1].type, MMS_BIT_STRING);
  EXPECT_EQ(spec.children[1].size, 13);
  EXPECT_EQ(spec.children[2].type, MMS_UTC_TIME);

  InformationReport report;
  // A1 holds the list name RPT without a domain, and A0 holds the access results, here the integer
  // 5.
  auto rpt = Hex("A0 0C A1 05 80 03 52 50 54 A0 03 85 01 05");
  ASSERT_TRUE(DecodeInformationReport(Body(rpt), &report));
  EXPECT_TRUE(report.is_list_name);
  EXPECT_EQ(report.name, "RPT");
  ASSERT_EQ(report.values->elements.size(), 1u);
  EXPECT_EQ(report.values->elements[0].integer, 5);
  // The same report without its access results has to be refused.
  EXPECT_FALSE(DecodeInformationReport(Body(Hex("A0 07 A1 05 80 03 52 50 54")),
                                       &report));
}

TEST(MmsPduTest, RefusesTypeSpecificationsNestedTooDeep) {
  // array of array of ... boolean
  std::vector<uint8_t> spec = {0x83, 0x00};
  // Builds from the inside out: each pass makes the spec so far the element type of a two-element
  // array, until the boolean lies deeper than kMaxNesting allows.
  for (int i = 0; i < ber::kMaxNesting + 2; ++i) {
    spec = mms_testing::Tlv(
        0xA1, mms_testing::Cat({Hex("81 01 02"), mms_testing::Tlv(0xA2, spec)}));
  }
  ber::Reader r(spec.data(), spec.size());
  ber::Tlv tlv;
  // The outer framing is valid, so the refusal below comes from the type decoder and not from the
  // reader.
  ASSERT_TRUE(r.Next(&tlv));
  MmsTypeSpec type;
  EXPECT_FALSE(DecodeTypeSpec(tlv, &type));
}

}  // namespace
}  // namespace mms
