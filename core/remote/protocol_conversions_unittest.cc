/*
 * Exercises the conversions against real protocol messages. Many outgoing messages are compared by
 * their short text form, which shows just the fields that are present, so a field written
 * needlessly fails as a wrong value does. Scalars and text arrays are sent out and read back,
 * while other tests pin what is dropped, defaulted or replaced. The text constants give the same
 * characters in the encodings involved, so that each side of a conversion is checked against fixed
 * bytes. The tests share only constants and two helpers and can run in any order.
 */
#include "core/remote/protocol_conversions.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/strings/utf_string_conversions.h"
#include "core/remote/scada.pb.h"

namespace {

// Builds times from the same raw count that the messages carry, so an expected number can be
// written down directly. `RawTime(0)` equals the null `base::Time`.
base::Time RawTime(int64_t microseconds) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(microseconds));
}

// Starts from a new message each time, since `ToProtocol` does not clear what its target already
// holds.
protocol::Variant ToMessage(const scada::Variant& value) {
  protocol::Variant message;
  ToProtocol(value, message);
  return message;
}

// "Привет" in UTF-8, UTF-16 and 1251.
const char kRussianUtf8[] = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
// The same six letters take 12 bytes in UTF-8, 6 units in UTF-16 and 6 bytes in 1251, so a skipped
// or doubled conversion shows up.
const char16_t kRussianUtf16[] = u"\u041F\u0440\u0438\u0432\u0435\u0442";
const char kRussian1251[] = "\xCF\xF0\xE8\xE2\xE5\xF2";
// "Ω€" (U+03A9 is missing from 1251, the euro sign is 0x88 there).
const char kOmegaEuroUtf8[] = "\xCE\xA9\xE2\x82\xAC";

// The text form makes absent fields count: the null id must give an empty message, not a zero
// number.
TEST(ProtocolConversionsTest, NodeIdToProtocol) {
  struct Case {
    scada::NodeId id;
    const char* expected;  // Text form of the message.
  } cases[] = {
      {scada::NodeId(), ""},
      {scada::NodeId(24, 7), "namespace_index: 7 numeric_id: 24"},
      {scada::NodeId(5, 0), "numeric_id: 5"},
      // The number 0 is left out, so this id reads back as the null id.
      {scada::NodeId(0, 3), "namespace_index: 3"},
      {scada::NodeId(std::string("TS.1!x"), 0), "string_id: \"TS.1!x\""},
      {scada::NodeId(scada::ByteString{'\x01', '\xFF'}, 2),
       "namespace_index: 2 opaque_id: \"\\001\\377\""},
  };
  for (const Case& c : cases) {
    protocol::NodeId message;
    ToProtocol(c.id, message);
    // The cases have no names, so a failure prints the id.
    EXPECT_EQ(message.ShortDebugString(), c.expected) << c.id.ToString();
  }
  protocol::NodeId message;
  // Namespace 3 is sent, but with no identifier beside it the reader returns the null id.
  ToProtocol(scada::NodeId(0, 3), message);
  EXPECT_TRUE(FromProtocol(message).IsNull());
}

// The messages are filled by hand, which also reaches ones that the writer does not make, such as
// two identifiers at once.
TEST(ProtocolConversionsTest, NodeIdFromProtocol) {
  protocol::NodeId both;
  both.set_namespace_index(0x10007);  // Only the low 16 bits count.
  both.set_numeric_id(24);
  both.set_string_id("ignored");
  // The number wins although the string was set after it, and 0x10007 is cut to 7.
  EXPECT_EQ(FromProtocol(both), scada::NodeId(24, 7));

  protocol::NodeId string_id;
  string_id.set_namespace_index(2);
  string_id.set_string_id("abc");
  EXPECT_EQ(FromProtocol(string_id), scada::NodeId(std::string("abc"), 2));

  protocol::NodeId opaque;
  // The length is given because the first byte is zero; without it the string would end up empty.
  opaque.set_opaque_id(std::string("\0\x80", 2));
  EXPECT_EQ(FromProtocol(opaque),
            scada::NodeId(scada::ByteString{'\0', '\x80'}, 0));

  // Without an identifier the namespace is dropped too.
  protocol::NodeId namespace_only;
  namespace_only.set_namespace_index(9);
  EXPECT_TRUE(FromProtocol(namespace_only).IsNull());
}

// One value for each scalar kind that survives the trip. The smallest `int64_t` and the largest
// `uint64_t` would show lost bits in the shared integer field. The qualified name is in namespace
// 0, as another index would not come back.
TEST(ProtocolConversionsTest, ScalarVariantsRoundTrip) {
  const scada::Variant values[] = {
      scada::Variant(true),
      scada::Variant(int8_t{-5}),
      scada::Variant(uint8_t{250}),
      scada::Variant(int16_t{-30000}),
      scada::Variant(uint16_t{65000}),
      scada::Variant(int32_t{-2000000000}),
      scada::Variant(uint32_t{4000000000u}),
      scada::Variant(int64_t{std::numeric_limits<int64_t>::min()}),
      scada::Variant(uint64_t{std::numeric_limits<uint64_t>::max()}),
      scada::Variant(2.5),
      scada::Variant(scada::ByteString{'\0', '\xFE'}),
      scada::Variant(std::string(kRussian1251)),
      scada::Variant(scada::QualifiedName(kRussian1251, 0)),
      scada::Variant(scada::LocalizedText(kRussianUtf16)),
      scada::Variant(scada::NodeId(std::string("a"), 4)),
      scada::Variant(RawTime(13000000000000000)),
  };
  for (const scada::Variant& value : values) {
    protocol::Variant message = ToMessage(value);
    EXPECT_EQ(message.data_type(), value.type());
    // Scalars go without a rank; the reader takes its absence as 0.
    EXPECT_FALSE(message.has_rank());
    // Comparing variants checks the kind as well as the value.
    EXPECT_EQ(FromProtocol(message), value) << message.ShortDebugString();
  }
}

// Looks at the wire value itself because a round trip would hide a wrong extension: `uint8_t` 0xFF
// sent as -1 would still be cut back to 0xFF by the reader.
TEST(ProtocolConversionsTest, IntegersTravelSignOrZeroExtended) {
  EXPECT_EQ(ToMessage(scada::Variant(int8_t{-1})).int_value(), -1);
  EXPECT_EQ(ToMessage(scada::Variant(uint8_t{0xFF})).int_value(), 0xFF);
  EXPECT_EQ(ToMessage(scada::Variant(int32_t{-1})).int_value(), -1);
  EXPECT_EQ(ToMessage(scada::Variant(uint32_t{0xFFFFFFFF})).int_value(),
            0xFFFFFFFF);

  // Inward only the kind's low bits count.
  protocol::Variant message;
  message.set_data_type(scada::Variant::INT16);
  // The value does not fit 16 bits; the low half, 0x5678, is kept and the rest is dropped without
  // an error.
  message.set_int_value(0x12345678);
  EXPECT_EQ(FromProtocol(message), scada::Variant(int16_t{0x5678}));
}

TEST(ProtocolConversionsTest, TextsOnTheWireAreUtf8) {
  EXPECT_EQ(
      ToMessage(scada::Variant(std::string(kRussian1251))).string_value_utf8(),
      kRussianUtf8);
  // Whole messages are compared, so namespace 5 may not show in any field.
  EXPECT_EQ(ToMessage(scada::Variant(scada::QualifiedName(kRussian1251, 5)))
                .ShortDebugString(),
            ToMessage(scada::Variant(scada::QualifiedName(kRussian1251, 0)))
                .ShortDebugString())
      << "the name's namespace is not sent";
  EXPECT_EQ(ToMessage(scada::Variant(scada::LocalizedText(kRussianUtf16)))
                .string_value_utf8(),
            kRussianUtf8);

  // What 1251 lacks becomes '?' in strings and names; localized texts keep
  // every character.
  protocol::Variant message;
  // These five bytes stay in the message while only the kind changes, so the differing results
  // below come from the kind alone.
  message.set_string_value_utf8(kOmegaEuroUtf8);
  message.set_data_type(scada::Variant::STRING);
  // U+03A9 becomes '?', and the three bytes of the euro sign become the single byte 0x88.
  EXPECT_EQ(FromProtocol(message), scada::Variant(std::string("?\x88")));
  message.set_data_type(scada::Variant::QUALIFIED_NAME);
  EXPECT_EQ(FromProtocol(message),
            scada::Variant(scada::QualifiedName("?\x88", 0)));
  message.set_data_type(scada::Variant::LOCALIZED_TEXT);
  EXPECT_EQ(FromProtocol(message),
            scada::Variant(scada::LocalizedText(u"\u03A9\u20AC")));

  // Ill-formed UTF-8 becomes U+FFFD, never a failure.
  message.set_string_value_utf8("a\xFF");
  // The kind is still LOCALIZED_TEXT from the step before. 0xFF cannot occur in UTF-8, so it alone
  // is replaced and the 'a' stays.
  EXPECT_EQ(FromProtocol(message),
            scada::Variant(scada::LocalizedText(u"a\uFFFD")));
}

// Each kind here reads back as an empty variant, so a receiver gets no made-up value for what was
// not sent.
TEST(ProtocolConversionsTest, KindsWithoutCounterpartLoseTheirValue) {
  // Expanded node ids and extension objects say their kind alone.
  scada::ExpandedNodeId expanded;
  protocol::Variant message = ToMessage(scada::Variant(expanded));
  // The number in the text pins the kind's value on the wire: renumbering the kinds of
  // `scada::Variant` would change the protocol and fail here.
  EXPECT_EQ(message.ShortDebugString(), "data_type: 16");
  EXPECT_TRUE(FromProtocol(message).is_null());
  message = ToMessage(scada::Variant(scada::ExtensionObject()));
  EXPECT_EQ(message.ShortDebugString(), "data_type: 17");
  EXPECT_TRUE(FromProtocol(message).is_null());

  // Arrays other than localized texts carry kind and rank alone.
  message = ToMessage(scada::Variant(std::vector<int32_t>{1, 2, 3}));
  // Kind 6 is that of the elements; the three numbers leave no trace in the message.
  EXPECT_EQ(message.ShortDebugString(), "data_type: 6 rank: 1");
  EXPECT_TRUE(FromProtocol(message).is_null());

  // Empty values, and unknown or absent kinds, are empty.
  EXPECT_EQ(ToMessage(scada::Variant()).ByteSizeLong(), 0u);
  for (uint32_t data_type : {0u, 19u, 200u}) {
    protocol::Variant unknown;
    unknown.set_data_type(data_type);
    // A value is present, so an empty result shows that the kind decided and not a lack of data.
    unknown.set_int_value(5);
    EXPECT_TRUE(FromProtocol(unknown).is_null()) << data_type;
  }
  EXPECT_TRUE(FromProtocol(protocol::Variant()).is_null());
  protocol::Variant rank2;
  // This kind does have arrays at rank 1, so only the rank can be the reason for the empty result.
  rank2.set_data_type(scada::Variant::LOCALIZED_TEXT);
  rank2.set_rank(2);
  EXPECT_TRUE(FromProtocol(rank2).is_null());
}

// The empty text in the middle must keep its place, and U+03A9, which 1251 lacks, shows that the
// elements do not pass through the ANSI code page.
TEST(ProtocolConversionsTest, LocalizedTextArraysRoundTrip) {
  std::vector<scada::LocalizedText> texts{kRussianUtf16, u"", u"\u03A9"};
  protocol::Variant message = ToMessage(scada::Variant(texts));
  EXPECT_EQ(message.data_type(), scada::Variant::LOCALIZED_TEXT);
  EXPECT_EQ(message.rank(), 1u);
  // An assertion, since the next line reads element 0 and needs it to exist.
  ASSERT_EQ(message.string_array_utf8_size(), 3);
  EXPECT_EQ(message.string_array_utf8(0), kRussianUtf8);
  EXPECT_EQ(FromProtocol(message), scada::Variant(texts));
}

// A known kind without its field gives the default of that kind, which differs from an empty
// variant.
TEST(ProtocolConversionsTest, DateTimeWithoutTimeIsTheEpoch) {
  protocol::Variant message;
  message.set_data_type(scada::Variant::DATE_TIME);
  EXPECT_EQ(FromProtocol(message), scada::Variant(base::Time()));
  // A node id value without its field is the null id.
  message.set_data_type(scada::Variant::NODE_ID);
  EXPECT_EQ(FromProtocol(message), scada::Variant(scada::NodeId()));
}

// Covers both ends: a Good value without times, where only the value and the qualifier are sent,
// and a bad one without a value, where the rest appears.
TEST(ProtocolConversionsTest, DataValueToProtocol) {
  scada::DataValue good(scada::Variant(1.5), 0, base::Time(), base::Time());
  protocol::DataValue message;
  ToProtocol(good, message);
  EXPECT_EQ(message.ShortDebugString(),
            "value { data_type: 10 double_value: 1.5 } qualifier: 0");

  // The source time comes before the server time in this constructor: 7 is expected as
  // `source_time` and 9 as `server_time`. The qualifier 0x40 prints as 64.
  scada::DataValue bad(scada::Variant(), 0x40, RawTime(7), RawTime(9));
  bad.status_code = scada::StatusCode::Bad_WrongNodeId;
  // Without this the value of the first case would remain, since a null value is skipped and not
  // erased.
  message.Clear();
  ToProtocol(bad, message);
  EXPECT_EQ(message.ShortDebugString(),
            "server_time: 9 source_time: 7 qualifier: 64 status_code: 32773");
}

// The first event is not acknowledged, so the fields that would say so must be absent. The second
// is acknowledged and otherwise default, and is compared as a whole.
TEST(ProtocolConversionsTest, EventToProtocol) {
  scada::Event event;
  event.time = RawTime(100);
  event.severity = 80;
  event.message = kRussianUtf16;
  event.node_id = scada::NodeId(3, 7);
  event.value = scada::Variant(true);
  event.qualifier = 4;
  protocol::Event message;
  ToProtocol(event, message);
  EXPECT_EQ(message.time(), 100u);
  EXPECT_EQ(message.severity(), 80u);
  EXPECT_EQ(message.message_utf8(), kRussianUtf8);
  EXPECT_EQ(base::UTF8ToUTF16(message.message_utf8()), event.message);
  // Read back through the other direction, so number and namespace are both checked.
  EXPECT_EQ(FromProtocol(message.source_node_id()), event.node_id);
  EXPECT_TRUE(message.has_value());
  EXPECT_EQ(message.qualifier(), 4u);
  EXPECT_FALSE(message.has_user_node_id());
  EXPECT_FALSE(message.has_acknowledged());
  EXPECT_FALSE(message.has_acknowledge_time());
  // This field and `status` are the caller's to set, so the conversion must leave them untouched.
  EXPECT_FALSE(message.has_monitored_item_id());
  EXPECT_FALSE(message.has_status());
  // The acknowledge id is always there, also when it is 0.
  EXPECT_TRUE(message.has_acknowledge_id());
  EXPECT_EQ(message.acknowledge_id(), 0u);
  // True only when every required field is set, so the event can be serialized without further
  // filling.
  EXPECT_TRUE(message.IsInitialized());

  event = scada::Event();
  event.acked = true;
  // The largest 32-bit number must print as 4294967295 and not as -1.
  event.acknowledge_id = 0xFFFFFFFF;
  event.acknowledged_time = RawTime(5);
  event.acknowledged_user_id = scada::NodeId(1, 7);
  message.Clear();
  ToProtocol(event, message);
  // Severity 50 is the default of a new `scada::Event`, and time 0 is written although no time was
  // set.
  EXPECT_EQ(message.ShortDebugString(),
            "time: 0 severity: 50 acknowledged: true acknowledge_id: "
            "4294967295 acknowledge_time: 5 acknowledge_user_id { "
            "namespace_index: 7 numeric_id: 1 }");
}

TEST(ProtocolConversionsTest, BrowseAndModelChangeToProtocol) {
  scada::BrowseResult result;
  // A backward reference, because false is the value that a writer skipping defaults would lose.
  result.references.push_back(
      {scada::NodeId(35, 0), false, scada::NodeId(5, 7)});
  protocol::BrowseResult message;
  ToProtocol(result, message);
  EXPECT_EQ(message.ShortDebugString(),
            "references { reference_type_id { numeric_id: 35 } forward: false "
            "node_id { namespace_index: 7 numeric_id: 5 } }");
  result.status_code = scada::StatusCode::Bad_WrongNodeId;
  result.references.clear();
  message.Clear();
  ToProtocol(result, message);
  // With the references cleared, the status is the only field left; a Good status was absent
  // above.
  EXPECT_EQ(message.ShortDebugString(), "status_code: 32773");

  struct Case {
    uint8_t verb;
    const char* expected;
  } cases[] = {
      {0, "node_id { numeric_id: 1 }"},
      {1 | 4,
       "node_id { numeric_id: 1 } node_added: true "
       "reference_added: true"},
      {2 | 8,
       "node_id { numeric_id: 1 } node_deleted: true "
       "reference_deleted: true"},
  };
  for (const Case& c : cases) {
    protocol::ModelChangeEvent change;
    // The type definition is a null id, so it does not appear in the expected texts. A verb of 0
    // leaves the node id alone.
    ToProtocol(scada::ModelChangeEvent{scada::NodeId(1, 0), {}, c.verb},
               change);
    EXPECT_EQ(change.ShortDebugString(), c.expected);
  }
}

// Starts with an empty message, whose value must be absent and not merely empty, then fills all
// four fields.
TEST(ProtocolConversionsTest, AttributesFromProtocol) {
  protocol::Attributes message;
  EXPECT_EQ(FromProtocol(message).value, std::nullopt);
  EXPECT_TRUE(FromProtocol(message).browse_name.empty());

  // Both names get the same 12 bytes. Only the display name is decoded, to 6 UTF-16 units.
  message.set_browse_name_utf8(kRussianUtf8);
  message.set_display_name_utf8(kRussianUtf8);
  message.mutable_data_type_id()->set_numeric_id(11);
  message.mutable_value()->set_data_type(scada::Variant::INT32);
  message.mutable_value()->set_int_value(7);
  scada::NodeAttributes attributes = FromProtocol(message);
  // The browse name keeps the bytes as received.
  EXPECT_EQ(attributes.browse_name, scada::QualifiedName(kRussianUtf8, 0));
  EXPECT_EQ(attributes.display_name, kRussianUtf16);
  EXPECT_EQ(attributes.data_type, scada::NodeId(11, 0));
  EXPECT_EQ(attributes.value, scada::Variant(int32_t{7}));

  // An empty value field still engages the value.
  message.mutable_value()->Clear();
  // The data type and names set above are still in the message; only the value was cleared.
  EXPECT_EQ(FromProtocol(message).value, scada::Variant());
}

// Parameters without a filter must give `std::monostate`, not a filter full of defaults.
TEST(ProtocolConversionsTest, AggregateFilterFromProtocol) {
  protocol::MonitoringParameters parameters;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(FromProtocol(parameters)));

  // A reference into `parameters`, so the changes below, also the later one to the interval, reach
  // the message that is converted.
  auto& filter = *parameters.mutable_aggregate_filter();
  filter.set_start_time(1000);
  // 60000000 microseconds are one minute.
  filter.set_interval(60000000);
  filter.mutable_aggregate_type()->set_numeric_id(2342);
  auto converted = std::get<scada::AggregateFilter>(FromProtocol(parameters));
  EXPECT_EQ(converted.start_time, RawTime(1000));
  EXPECT_EQ(converted.interval, base::TimeDelta::FromMicroseconds(60000000));
  EXPECT_EQ(converted.aggregate_type, scada::NodeId(2342, 0));

  // A length beyond the signed range is a negative interval.
  filter.set_interval(uint64_t{1} << 63);
  converted = std::get<scada::AggregateFilter>(FromProtocol(parameters));
  EXPECT_LT(converted.interval.InMicroseconds(), 0);
}

// The enum conversions cast without a check, so they depend on the parser to refuse unknown
// numbers; this test holds that condition in place.
TEST(ProtocolConversionsTest, ClosedEnumsFailTheParse) {
  protocol::ReadValueId value_id;
  value_id.mutable_node_id()->set_numeric_id(1);
  value_id.set_attribute_id(protocol::VALUE);
  std::string bytes = value_id.SerializeAsString();
  EXPECT_EQ(FromProtocol(value_id).attribute_id, scada::AttributeId::VALUE);

  // attribute_id 99: field 2, varint.
  std::string bad = bytes;
  // The attribute id is written last as a varint of one byte, so it is the last byte of the
  // message. 99 is below 128 and still fits in one byte, which leaves the encoding well formed.
  bad.back() = 99;
  protocol::ReadValueId parsed;
  EXPECT_FALSE(parsed.ParseFromString(bad))
      << "an unknown enumerator leaves the required field unset";
}

}  // namespace
