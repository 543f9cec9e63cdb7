/*
 * Checks the conversions between the server's scada types and the OPC UA stack's C structures, in
 * both directions, along with the copying, ordering and owning helpers around them. Most tests
 * walk a table of cases, build the input in a wrapper that cleans up after itself, convert it and
 * compare fields. Where a field-by-field comparison would be too long, values are run through the
 * stack's binary encoder and the bytes are compared. The tests of failed allocations share one
 * global switch, OpcUa_Memory_SetFailAfter, which has to be set back to -1 before any later code
 * allocates.
 */
#include "server/opcua/opcua_conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/strings/sys_string_conversions.h"

namespace opcua {
namespace {

// Takes exactly Length bytes, so no terminating zero is needed and the result stays in UTF-8. A
// null string and an empty one both give "", so tests that must tell them apart call
// OpcUa_String_IsNull.
std::string Text(const OpcUa_String& s) {
  return s.Data ? std::string(s.Data, static_cast<size_t>(s.Length)) : "";
}

// The binary encoding of a value, to compare copies byte for byte.
std::string Encode(const OpcUa_EncodeableType& type, const void* value) {
  // An empty result stands for failure: if any step below goes wrong, bytes is never assigned.
  // EveryVariantKind relies on this to check that a value can be encoded at all.
  OpcUa_MessageContext context;
  OpcUa_MessageContext_Initialize(&context);
  OpcUa_OutputStream* stream = nullptr;
  OpcUa_Encoder* encoder = nullptr;
  std::string bytes;
  // The && chain stops at the first bad status, so the encoder is opened only when both it and the
  // stream exist. Whatever was not created keeps its null pointer for the cleanup below.
  if (OpcUa_IsGood(OpcUa_MemoryStream_CreateWriteable(0, &stream)) &&
      OpcUa_IsGood(OpcUa_BinaryEncoder_Create(&encoder)) &&
      OpcUa_IsGood(OpcUa_Encoder_Open(encoder, &context, stream)) &&
      OpcUa_IsGood(OpcUa_Encoder_WriteEncodeable(encoder, value, &type))) {
    // The buffer is read through the stream, so its bytes are copied into the string before the
    // stream is deleted.
    const OpcUa_Byte* data = nullptr;
    size_t size = 0;
    OpcUa_MemoryStream_GetBuffer(stream, &data, &size);
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  // Runs after success and after failure alike. The null checks cover the case where the chain
  // stopped before the object was created.
  if (encoder) OpcUa_Encoder_Delete(&encoder);
  if (stream) OpcUa_OutputStream_Delete(&stream);
  OpcUa_MessageContext_Clear(&context);
  return bytes;
}

// Builds times on the epoch that OPC UA dates also use, the start of 1601. OPC UA counts in units
// of 100 ns, so one microsecond here is 10 units there, and expected values can be read off
// directly.
base::Time TimeFrom1601(int64_t microseconds) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(microseconds));
}

// Sets no identifier type, because an initialized node id is already numeric. The result holds no
// allocated memory, so callers may copy it as a plain struct and need not clear it.
OpcUa_NodeId Numeric(uint16_t ns, uint32_t value) {
  OpcUa_NodeId id;
  OpcUa_NodeId_Initialize(&id);
  id.NamespaceIndex = ns;
  id.Identifier.Numeric = value;
  return id;
}

// ---- Status and time ----

TEST(OpcUaConversionsTest, StatusCodes) {
  // The server code has 16 bits, with the severity in the top two. Three codes have a counterpart
  // of their own, such as 0x8020 to 0x80350000. Other bad codes, here 0x8009 and 0xFFFF, become
  // the general 0x80000000, and good codes with extra bits, 0x0001 and 0x3FFF, become plain 0.
  // Plain uncertain 0x4000 is kept, while 0x4005 turns bad. The full status 0x80050001 checked
  // last has 0x8005 as its upper half, so it must match that row.
  const struct {
    uint16_t server;
    uint32_t opcua;
  } kCases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x4000, 0x40000000},
      {0x8020, 0x80350000}, {0x8005, 0x80340000}, {0x801F, 0x805F0000},
      {0x8009, 0x80000000}, {0x0001, 0x00000000}, {0x3FFF, 0x00000000},
      {0x4005, 0x80000000}, {0xFFFF, 0x80000000},
  };
  for (const auto& c : kCases) {
    // The table holds raw numbers and casts them, so a row can use any 16-bit value. The std::hex
    // below makes a failure print the code the way the table writes it.
    EXPECT_EQ(ConvertStatusCode(static_cast<scada::StatusCode>(c.server)),
              c.opcua)
        << std::hex << c.server;
  }
  // A Status contributes its code, not its low bits.
  EXPECT_EQ(ConvertStatus(scada::Status::FromFullCode(0x80050001)),
            0x80340000u);
}

// A value's quality reaches OPC UA clients as a standard status; a status
// that is already not Good stands.
TEST(OpcUaConversionsTest, ValueStatusTellsTheQuality) {
  namespace q = scada::qualifier;
  const scada::Variant kData(2.5);
  // The rows fix an order of precedence. A status that is not good wins over everything. Then come
  // the qualifier flags: misconfigured, failed, offline, bad, and stale after bad. A missing value
  // is looked at after the offline flag but before the manual one: empty and offline gives
  // BadNoCommunication, while empty and manual gives BadWaitingForInitialData. A reordering of the
  // checks in the conversion shows up as a failed "wins over" row.
  const struct {
    const char* name;
    scada::Variant value;
    scada::Qualifier qualifier;
    uint16_t status;
    OpcUa_StatusCode expected;
  } kCases[] = {
      {"good", kData, 0, 0, OpcUa_Good},
      {"good with the bits that say where it came from", kData,
       q::BACKUP | q::SIMULATED | q::SPORADIC | q::WithLimit(0, q::HIHI), 0,
       OpcUa_Good},
      {"manual", kData, q::MANUAL, 0, OpcUa_GoodLocalOverride},
      {"offline", kData, q::OFFLINE, 0, OpcUa_BadNoCommunication},
      {"failed", kData, q::FAILED, 0, OpcUa_BadOutOfService},
      {"misconfigured", scada::Variant(), q::MISCONFIGURED, 0,
       OpcUa_BadConfigurationError},
      {"bad", kData, q::BAD, 0, OpcUa_Bad},
      {"stale", kData, q::STALE, 0, OpcUa_UncertainLastUsableValue},
      {"bad wins over stale", kData, q::STALE | q::BAD, 0, OpcUa_Bad},
      {"offline wins over bad", kData, q::BAD | q::OFFLINE | q::MANUAL, 0,
       OpcUa_BadNoCommunication},
      {"failed wins over offline", kData, q::OFFLINE | q::FAILED, 0,
       OpcUa_BadOutOfService},
      {"misconfigured wins over all", kData, q::NOT_GOOD_MASK, 0,
       OpcUa_BadConfigurationError},
      {"never received", scada::Variant(), 0, 0,
       OpcUa_BadWaitingForInitialData},
      {"never received, manual", scada::Variant(), q::MANUAL, 0,
       OpcUa_BadWaitingForInitialData},
      {"offline since the start", scada::Variant(), q::OFFLINE, 0,
       OpcUa_BadNoCommunication},
      {"a bad status stands", scada::Variant(), q::OFFLINE, 0x8005,
       OpcUa_BadNodeIdUnknown},
      {"an uncertain status stands", kData, q::OFFLINE, 0x4000, 0x40000000},
      {"a good code other than 0 is good", kData, q::MANUAL, 0x0001,
       OpcUa_GoodLocalOverride},
  };
  for (const auto& c : kCases) {
    scada::DataValue value(c.value, c.qualifier, {}, {});
    // Assigned after construction so that the row's status replaces whatever the constructor set.
    // Severity decides, not equality with zero: 0x0001 is still good, so its row goes on to the
    // qualifier and ends as GoodLocalOverride.
    value.status_code = static_cast<scada::StatusCode>(c.status);
    EXPECT_EQ(ConvertValueStatus(value), c.expected) << c.name;
  }
}

TEST(OpcUaConversionsTest, TimesBothWays) {
  // The largest microsecond count that can be multiplied by 10 in 64 bits. It is
  // 922337203685477580, which gives 9223372036854775800, just under the maximum of
  // 9223372036854775807. One microsecond more would overflow, so that row expects kMaxDateTime
  // instead.
  const int64_t kLimit = std::numeric_limits<int64_t>::max() / 10;
  const struct {
    base::Time time;
    OpcUa_DateTime date_time;
  } kCases[] = {
      {base::Time(), 0},
      {TimeFrom1601(1), 10},
      {TimeFrom1601(-5), 0},
      {TimeFrom1601(kLimit), kLimit * 10},
      {TimeFrom1601(kLimit + 1), kMaxDateTime},
      {base::Time::Max(), kMaxDateTime},
      {base::Time::UnixEpoch(), 116444736000000000},
  };
  // The null time and a time before 1601 both go out as 0, so a negative date never reaches a
  // client. The Unix epoch lies 11644473600 seconds after 1601, which at ten million units a
  // second is the 116444736000000000 in the table.
  for (const auto& c : kCases)
    EXPECT_EQ(ConvertTime(c.time), c.date_time) << c.date_time;

  EXPECT_EQ(ConvertDateTime(116444736000000000), base::Time::UnixEpoch());
  // A remainder below one microsecond is dropped, not rounded: 19 units past the epoch are 1.9
  // microseconds and read as 1.
  EXPECT_EQ(ConvertDateTime(116444736000000019),
            base::Time::UnixEpoch() + base::TimeDelta::FromMicroseconds(1));
  // On the way in, 1970 is the lower bound. This date is 10 units, or one microsecond, before the
  // Unix epoch and already reads as a null time, as do zero and negative dates.
  EXPECT_TRUE(ConvertDateTime(116444735999999990).is_null());
  EXPECT_TRUE(ConvertDateTime(-1).is_null());
  EXPECT_TRUE(ConvertDateTime(0).is_null());
}

// ---- Values to OPC UA ----

TEST(OpcUaConversionsTest, EveryVariantKind) {
  // The same word in three encodings. Server strings, qualified names and string node ids are held
  // in the native multibyte encoding, localized text in UTF-16, and OPC UA wants UTF-8 for all of
  // them. The rows below convert from the first two and compare with the third.
  const std::u16string cyrillic = u"\u0422\u0435\u0441\u0442";  // "Тест"
  const std::string cyrillic_utf8 = "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82";
  const std::string cyrillic_1251 = base::SysWideToNativeMB(cyrillic);
  // The loop checks both type fields for each row and calls check only where there is a value to
  // look at. Two rows have none: the empty variant, and the int32 array, which is sent as a Null
  // variant and not as an array. An empty string array is different: it keeps its type and its
  // array flag, with length 0.
  const struct {
    const char* name;
    scada::Variant value;
    OpcUa_Byte datatype;
    OpcUa_Byte array_type;
    std::function<void(const OpcUa_Variant&)> check;
  } kCases[] = {
      {"empty", scada::Variant(), OpcUaType_Null, 0, nullptr},
      {"bool", scada::Variant(true), OpcUaType_Boolean, 0,
       [](const OpcUa_Variant& v) { EXPECT_TRUE(v.Value.Boolean); }},
      {"int8", scada::Variant(int8_t{-3}), OpcUaType_SByte, 0,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.SByte, -3); }},
      {"uint8", scada::Variant(uint8_t{250}), OpcUaType_Byte, 0,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.Byte, 250); }},
      {"int16", scada::Variant(int16_t{-300}), OpcUaType_Int16, 0,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.Int16, -300); }},
      {"uint16", scada::Variant(uint16_t{60000}), OpcUaType_UInt16, 0,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.UInt16, 60000); }},
      {"int32", scada::Variant(int32_t{-70000}), OpcUaType_Int32, 0,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.Int32, -70000); }},
      {"uint32", scada::Variant(uint32_t{4000000000u}), OpcUaType_UInt32, 0,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.UInt32, 4000000000u); }},
      {"int64", scada::Variant(int64_t{-5000000000}), OpcUaType_Int64, 0,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.Int64, -5000000000); }},
      {"uint64", scada::Variant(uint64_t{1} << 63), OpcUaType_UInt64, 0,
       [](const OpcUa_Variant& v) {
         EXPECT_EQ(v.Value.UInt64, uint64_t{1} << 63);
       }},
      {"double", scada::Variant(2.5), OpcUaType_Double, 0,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.Double, 2.5); }},
      {"byte string", scada::Variant(scada::ByteString{'\0', '\xFF'}),
       OpcUaType_ByteString, 0,
       [](const OpcUa_Variant& v) {
         // ASSERT leaves only this lambda, which is enough to keep the next line from indexing a
         // wrong-sized buffer. The leading zero byte in the input shows that the length is carried
         // over and not found by looking for a terminator.
         ASSERT_EQ(v.Value.ByteString.Length, 2);
         EXPECT_EQ(v.Value.ByteString.Data[1], 0xFF);
       }},
      {"string", scada::Variant(cyrillic_1251), OpcUaType_String, 0,
       [&](const OpcUa_Variant& v) {
         EXPECT_EQ(Text(v.Value.String), cyrillic_utf8);
       }},
      {"qualified name", scada::Variant(scada::QualifiedName(cyrillic_1251, 3)),
       OpcUaType_QualifiedName, 0,
       [&](const OpcUa_Variant& v) {
         EXPECT_EQ(v.Value.QualifiedName->NamespaceIndex, 3);
         EXPECT_EQ(Text(v.Value.QualifiedName->Name), cyrillic_utf8);
       }},
      {"localized text", scada::Variant(scada::LocalizedText(cyrillic)),
       OpcUaType_LocalizedText, 0,
       [&](const OpcUa_Variant& v) {
         EXPECT_EQ(Text(v.Value.LocalizedText->Text), cyrillic_utf8);
         // Server text has no locale, so the field must stay null and not become an empty string.
         EXPECT_TRUE(OpcUa_String_IsNull(&v.Value.LocalizedText->Locale));
       }},
      {"node id", scada::Variant(scada::NodeId(cyrillic_1251, 4)),
       OpcUaType_NodeId, 0,
       [&](const OpcUa_Variant& v) {
         EXPECT_EQ(v.Value.NodeId->NamespaceIndex, 4);
         EXPECT_EQ(v.Value.NodeId->IdentifierType, OpcUa_IdentifierType_String);
         EXPECT_EQ(Text(v.Value.NodeId->Identifier.String), cyrillic_utf8);
       }},
      {"expanded node id",
       scada::Variant(scada::ExpandedNodeId(scada::NodeId(7, 2), "urn:x", 5)),
       OpcUaType_ExpandedNodeId, 0,
       [](const OpcUa_Variant& v) {
         EXPECT_EQ(v.Value.ExpandedNodeId->NodeId.Identifier.Numeric, 7u);
         EXPECT_EQ(Text(v.Value.ExpandedNodeId->NamespaceUri), "urn:x");
         EXPECT_EQ(v.Value.ExpandedNodeId->ServerIndex, 5u);
       }},
      {"extension object",
       scada::Variant(scada::ExtensionObject(scada::NodeId(1, 0), 5)),
       OpcUaType_ExtensionObject, 0,
       [](const OpcUa_Variant& v) {
         // The object goes out without a body: None tells the client that no content follows.
         EXPECT_EQ(v.Value.ExtensionObject->Encoding,
                   OpcUa_ExtensionObjectEncoding_None);
       }},
      {"date time", scada::Variant(TimeFrom1601(1)), OpcUaType_DateTime, 0,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.DateTime, 10); }},
      {"string array",
       scada::Variant(std::vector<std::string>{"a", cyrillic_1251}),
       OpcUaType_String, OpcUa_VariantArrayType_Array,
       [&](const OpcUa_Variant& v) {
         ASSERT_EQ(v.Value.Array.Length, 2);
         EXPECT_EQ(Text(v.Value.Array.Value.StringArray[1]), cyrillic_utf8);
       }},
      {"localized text array",
       scada::Variant(std::vector<scada::LocalizedText>{cyrillic}),
       OpcUaType_LocalizedText, OpcUa_VariantArrayType_Array,
       [&](const OpcUa_Variant& v) {
         ASSERT_EQ(v.Value.Array.Length, 1);
         EXPECT_EQ(Text(v.Value.Array.Value.LocalizedTextArray[0].Text),
                   cyrillic_utf8);
       }},
      {"extension object array",
       scada::Variant(std::vector<scada::ExtensionObject>(3)),
       OpcUaType_ExtensionObject, OpcUa_VariantArrayType_Array,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.Array.Length, 3); }},
      {"other array", scada::Variant(std::vector<int32_t>{1, 2}),
       OpcUaType_Null, 0, nullptr},
      {"empty string array", scada::Variant(std::vector<std::string>()),
       OpcUaType_String, OpcUa_VariantArrayType_Array,
       [](const OpcUa_Variant& v) { EXPECT_EQ(v.Value.Array.Length, 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each row starts from a freshly initialized variant and
    // nothing is left over from the row before.
    Owned<OpcUa_Variant> v;
    Convert(c.value, v.get());
    EXPECT_EQ(v->Datatype, c.datatype);
    EXPECT_EQ(v->ArrayType, c.array_type);
    if (c.check) c.check(v.get());
    // Every converted value encodes.
    Owned<OpcUa_DataValue> data_value;
    Convert(scada::DataValue{c.value, {}, {}, {}}, data_value.get());
    Owned<OpcUa_ReadResponse> response;
    // The response is the carrier that Encode needs, as it works on whole encodeable types. It
    // only borrows data_value as a one-element array, which avoids a copy.
    response->NoOfResults = 1;
    response->Results = &data_value.get();
    EXPECT_FALSE(
        Encode(OpcUa_ReadResponse_EncodeableType, &response.get()).empty());
    // Takes the borrowed element back out before the wrappers are destroyed. The response goes
    // first, being declared last, and would otherwise try to release a value that data_value still
    // owns.
    response->NoOfResults = 0;
    response->Results = nullptr;
  }
}

TEST(OpcUaConversionsTest, RecordsToOpcUa) {
  scada::DataValue value;
  value.value = scada::Variant(1.5);
  value.qualifier = 0x42;
  // The qualifier set above must not show in the result, since a status that is already bad
  // stands. The expected 0x80340000 is therefore the plain status conversion.
  value.status_code = scada::StatusCode::Bad_WrongNodeId;
  value.source_time = TimeFrom1601(3);
  value.server_time = TimeFrom1601(4);
  DataValue converted;
  Convert(value, converted.get());
  EXPECT_EQ(converted->Value.Datatype, OpcUaType_Double);
  EXPECT_EQ(converted->StatusCode, 0x80340000u);
  // 3 microseconds after 1601 are 30 units of 100 ns. Source and server time get different values
  // so that a swap of the two would be noticed.
  EXPECT_EQ(converted->SourceTimestamp, 30);
  EXPECT_EQ(converted->ServerTimestamp, 40);
  EXPECT_EQ(converted->SourcePicoseconds, 0);

  scada::BrowseResult browse;
  browse.status_code = scada::StatusCode::Good;
  browse.references = {
      {scada::NodeId(35, 0), true, scada::NodeId(7, 2)},
      {scada::NodeId(47, 0), false, scada::NodeId(scada::ByteString{'x'}, 3)}};
  Owned<OpcUa_BrowseResult> result;
  Convert(browse, result.get());
  EXPECT_EQ(result->StatusCode, 0u);
  // The continuation point is a byte string, and the cast lets the string null check look at it,
  // which relies on both structs having the same layout. Null tells the client that there is
  // nothing more to fetch.
  EXPECT_TRUE(OpcUa_String_IsNull(
      reinterpret_cast<const OpcUa_String*>(&result->ContinuationPoint)));
  // Must stop the test on a mismatch, because the lines below index both elements.
  ASSERT_EQ(result->NoOfReferences, 2);
  EXPECT_EQ(result->References[0].ReferenceTypeId.Identifier.Numeric, 35u);
  EXPECT_TRUE(result->References[0].IsForward);
  EXPECT_EQ(result->References[0].NodeId.NodeId.Identifier.Numeric, 7u);
  EXPECT_EQ(result->References[0].NodeId.NodeId.NamespaceIndex, 2);
  EXPECT_FALSE(result->References[1].IsForward);
  EXPECT_EQ(result->References[1].NodeId.NodeId.IdentifierType,
            OpcUa_IdentifierType_Opaque);
  // Browse targets are expanded node ids, but these lie on this server, so the server index stays
  // 0 and the namespace URI null.
  EXPECT_EQ(result->References[1].NodeId.ServerIndex, 0u);
  EXPECT_TRUE(OpcUa_String_IsNull(&result->References[1].NodeId.NamespaceUri));
}

// ---- OPC UA to server ----

TEST(OpcUaConversionsTest, ClientNodeIds) {
  OpcUa_Guid guid{0x01020304, 5, 6, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string cyrillic_1251 =
      base::SysWideToNativeMB(u"\u0422\u0435\u0441\u0442");
  // Each row has two expected ids because reading and browsing use separate conversions. They
  // differ only for a guid: reading gives a null id, browsing a string id with the text "Guid".
  // Text that cannot be turned into the native encoding gives a null id in both, whether the UTF-8
  // is cut short ("a\xD0" ends in a lead byte) or the character has no place there
  // ("\xE4\xB8\xAD"). The "?" row makes sure a real question mark is not mistaken for the
  // substitute of a failed conversion.
  const struct {
    const char* name;
    OpcUa_UInt16 type;
    std::string text;  // string and opaque identifiers
    scada::NodeId read;
    scada::NodeId browse;
  } kCases[] = {
      {"numeric", OpcUa_IdentifierType_Numeric, "", scada::NodeId(9, 2),
       scada::NodeId(9, 2)},
      {"ascii string", OpcUa_IdentifierType_String, "Node.1",
       scada::NodeId(std::string("Node.1"), 2),
       scada::NodeId(std::string("Node.1"), 2)},
      {"cyrillic string", OpcUa_IdentifierType_String,
       "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82", scada::NodeId(cyrillic_1251, 2),
       scada::NodeId(cyrillic_1251, 2)},
      {"ill-formed utf-8", OpcUa_IdentifierType_String, "a\xD0",
       scada::NodeId(), scada::NodeId()},
      {"not in 1251", OpcUa_IdentifierType_String, "\xE4\xB8\xAD",
       scada::NodeId(), scada::NodeId()},
      {"question mark", OpcUa_IdentifierType_String, "?",
       scada::NodeId(std::string("?"), 2), scada::NodeId(std::string("?"), 2)},
      {"guid", OpcUa_IdentifierType_Guid, "", scada::NodeId(),
       scada::NodeId(std::string("Guid"), 2)},
      {"opaque", OpcUa_IdentifierType_Opaque, std::string("\0\x01", 2),
       scada::NodeId(scada::ByteString{'\0', '\x01'}, 2),
       scada::NodeId(scada::ByteString{'\0', '\x01'}, 2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Owned<OpcUa_NodeId> id;
    id->NamespaceIndex = 2;
    id->IdentifierType = c.type;
    // The identifier is a union, so only the member that belongs to the type may be filled. For a
    // numeric id the value is 9 in the one row that uses it.
    if (c.type == OpcUa_IdentifierType_Numeric) id->Identifier.Numeric = 9;
    if (c.type == OpcUa_IdentifierType_Guid) id->Identifier.Guid = guid;
    if (c.type == OpcUa_IdentifierType_String)
      Check(OpcUa_String_CopyBytes(&id->Identifier.String, c.text.data(),
                                   c.text.size()));
    if (c.type == OpcUa_IdentifierType_Opaque)
      Check(OpcUa_ByteString_Copy(
          &id->Identifier.ByteString,
          reinterpret_cast<const OpcUa_Byte*>(c.text.data()), c.text.size()));
    EXPECT_EQ(ConvertNodeId(id.get()), c.read);
    EXPECT_EQ(ConvertBrowseNodeId(id.get()), c.browse);

    // The same id is now sent through a whole read request. It must come out by the reading rule,
    // so the guid row is expected to be null here and not "Guid".
    ReadValueId read_value_id;
    Check(CopyNodeId(&id.get(), &read_value_id->NodeId));
    // 13 is the standard number of the Value attribute.
    read_value_id->AttributeId = 13;
    CopyString("1:2", read_value_id->IndexRange);
    const scada::ReadValueId converted = Convert(read_value_id.get());
    EXPECT_EQ(converted.node_id, c.read);
    EXPECT_EQ(converted.attribute_id, scada::AttributeId::VALUE);

    // A server id that went out reads back as the same id.
    if (!c.read.IsNull() && !c.read.is_opaque()) {
      // Ids that came in as null are left out, because nothing of the client's text remains to
      // compare with. For the Cyrillic row this checks the full round trip, from UTF-8 to the
      // native encoding and back.
      Owned<OpcUa_NodeId> back;
      Convert(c.read, back.get());
      EXPECT_EQ(CompareNodeIds(back.get(), id.get()), 0);
    }
  }
}

TEST(OpcUaConversionsTest, BrowseDescriptionsAndExpandedIds) {
  // 0, 1 and 2 are the standard directions. Any other number a client sends, tried here below and
  // above the range, must fall back to Both and not be cast into the enum unchecked.
  const struct {
    OpcUa_Int32 direction;
    scada::BrowseDirection expected;
  } kCases[] = {{0, scada::BrowseDirection::Forward},
                {1, scada::BrowseDirection::Inverse},
                {2, scada::BrowseDirection::Both},
                {-1, scada::BrowseDirection::Both},
                {7, scada::BrowseDirection::Both}};
  for (const auto& c : kCases) {
    Owned<OpcUa_BrowseDescription> d;
    d->NodeId = Numeric(0, 85);
    d->BrowseDirection = c.direction;
    d->ReferenceTypeId = Numeric(0, 33);
    d->IncludeSubtypes = true;
    d->NodeClassMask = 0xFF;
    const scada::BrowseDescription converted = Convert(d.get());
    EXPECT_EQ(converted.direction, c.expected) << c.direction;
    EXPECT_EQ(converted.node_id, scada::NodeId(85, 0));
    EXPECT_EQ(converted.reference_type_id, scada::NodeId(33, 0));
    EXPECT_TRUE(converted.include_subtypes);
  }
  // Expanded ids follow the browsing rule: a guid becomes the string id "Guid" in its own
  // namespace. The guid's value is not set here, as it has no part in the result. The URI and
  // server index must survive.
  Owned<OpcUa_ExpandedNodeId> expanded;
  expanded->NodeId.NamespaceIndex = 4;
  expanded->NodeId.IdentifierType = OpcUa_IdentifierType_Guid;
  CopyString("urn:a", expanded->NamespaceUri);
  expanded->ServerIndex = 2;
  EXPECT_EQ(
      Convert(expanded.get()),
      scada::ExpandedNodeId(scada::NodeId(std::string("Guid"), 4), "urn:a", 2));
}

TEST(OpcUaConversionsTest, AggregateFiltersAndMonitoringParameters) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Milliseconds arrive as a double, which can hold values no TimeDelta can. Too large and
  // infinite values end at Max, too negative ones at Min, and NaN, which has no order, at zero.
  // The last row is the edge: 9223372036854775 is above 2^53 and is stored as 9223372036854776,
  // and times 1000 that rounds to 2^63, one more than int64_t can hold. A bound check that
  // compares with > against the maximum as a double would let it through.
  const struct {
    double milliseconds;
    base::TimeDelta interval;
  } kCases[] = {
      {1.5, base::TimeDelta::FromMicroseconds(1500)},
      {3600000, base::TimeDelta::FromHours(1)},
      {0, base::TimeDelta()},
      {-2, base::TimeDelta::FromMicroseconds(-2000)},
      {1e300, base::TimeDelta::Max()},
      {-1e300, base::TimeDelta::Min()},
      {std::numeric_limits<double>::infinity(), base::TimeDelta::Max()},
      {kNaN, base::TimeDelta()},
      {9223372036854775.0, base::TimeDelta::Max()},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ConvertProcessingInterval(c.milliseconds), c.interval)
        << c.milliseconds;

  // Freshly initialized parameters carry no filter, which must read as monostate and not as an
  // aggregate with empty fields.
  MonitoringParameters parameters;
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(Convert(parameters.get())));
  // Creating the extension puts a new filter body inside parameters->Filter and returns a pointer
  // to it. The fields are filled through that pointer, and the wrapper frees the body, so filter
  // must not be deleted here.
  OpcUa_AggregateFilter* filter = nullptr;
  Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_AggregateFilter_EncodeableType, &parameters->Filter,
      reinterpret_cast<void**>(&filter)));
  filter->StartTime = 116444736000000000;
  filter->ProcessingInterval = 1000;
  filter->AggregateType = Numeric(0, 2342);
  const scada::MonitoringParameters converted = Convert(parameters.get());
  // Guards the std::get below, which would throw on any other alternative.
  ASSERT_TRUE(std::holds_alternative<scada::AggregateFilter>(converted));
  const auto& aggregate = std::get<scada::AggregateFilter>(converted);
  EXPECT_EQ(aggregate.start_time, base::Time::UnixEpoch());
  EXPECT_EQ(aggregate.interval, base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(aggregate.aggregate_type, scada::NodeId(2342, 0));

  // Another filter, or a body left as bytes: no filter.
  MonitoringParameters other;
  // Never read: only the type of the body matters. A decoded filter that is not an aggregate
  // filter must be told apart by type before its body is cast.
  void* event_filter = nullptr;
  Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_EventFilter_EncodeableType, &other->Filter, &event_filter));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Convert(other.get())));
}

// ---- Copies and order ----

TEST(OpcUaConversionsTest, NodeIdOrder) {
  // The returned id owns its copy of the text, and returning the struct hands that over to the
  // case table, whose loop clears it. The length is passed along so that a text with a zero inside
  // is stored whole.
  auto string_id = [](uint16_t ns, std::string text) {
    OpcUa_NodeId id;
    OpcUa_NodeId_Initialize(&id);
    id.NamespaceIndex = ns;
    id.IdentifierType = OpcUa_IdentifierType_String;
    OpcUa_String_CopyBytes(&id.Identifier.String, text.data(), text.size());
    return id;
  };
  auto guid_id = [](OpcUa_Guid guid) {
    OpcUa_NodeId id;
    OpcUa_NodeId_Initialize(&id);
    id.IdentifierType = OpcUa_IdentifierType_Guid;
    id.Identifier.Guid = guid;
    return id;
  };
  // Like string_id, this allocates and leaves the clearing to the loop. Length is explicit here
  // too, since zero bytes are ordinary content of an opaque id.
  auto opaque_id = [](std::string bytes) {
    OpcUa_NodeId id;
    OpcUa_NodeId_Initialize(&id);
    id.IdentifierType = OpcUa_IdentifierType_Opaque;
    OpcUa_ByteString_Copy(&id.Identifier.ByteString,
                          reinterpret_cast<const OpcUa_Byte*>(bytes.data()),
                          bytes.size());
    return id;
  };
  // CompareNodeIds must return exactly -1, 0 or 1, since the loop tests for equality with order
  // and not just for the sign.
  struct Case {
    const char* name;
    OpcUa_NodeId a, b;
    int order;
  };
  // Namespace decides first, then type, then value: (1, 9) sorts before (2, 1). The high-bit rows
  // catch signed comparison: as a signed char 0xC0 would be negative and sort before "z", and
  // 0x80000000 would sort before 0x7FFFFFFF. Strings end at their first zero, so "ab\0x" equals
  // "ab\0y", while opaque ids compare all bytes and let the shorter one come first. In the last
  // guid row the seventh byte, 0 against 1, settles the order before the eighth is reached.
  std::vector<Case> cases = {
      {"namespace first", Numeric(1, 9), Numeric(2, 1), -1},
      {"type before value", Numeric(0, 9), string_id(0, "a"), -1},
      {"numbers", Numeric(0, 2), Numeric(0, 10), -1},
      {"equal numbers", Numeric(3, 7), Numeric(3, 7), 0},
      {"strings as unsigned bytes", string_id(0, "z"), string_id(0, "\xC0"),
       -1},
      {"string prefix", string_id(0, "ab"), string_id(0, "abc"), -1},
      {"up to the first zero", string_id(0, std::string("ab\0x", 4)),
       string_id(0, std::string("ab\0y", 4)), 0},
      {"guid first part unsigned", guid_id({0x7FFFFFFF, 9, 9, {}}),
       guid_id({0x80000000, 0, 0, {}}), -1},
      {"guid second part", guid_id({1, 2, 9, {}}), guid_id({1, 3, 0, {}}), -1},
      {"guid third part", guid_id({1, 2, 0x8000, {}}),
       guid_id({1, 2, 0x8001, {}}), -1},
      {"guid last bytes", guid_id({1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 0x80}}),
       guid_id({1, 2, 3, {0, 0, 0, 0, 0, 0, 1, 0}}), -1},
      {"opaque bytes", opaque_id("\x01\xFF"), opaque_id("\x02"), -1},
      {"opaque prefix", opaque_id(std::string("\0", 1)),
       opaque_id(std::string("\0\0", 2)), -1},
      {"opaque empty", opaque_id(""), opaque_id(""), 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(CompareNodeIds(c.a, c.b), c.order) << c.name;
    // Swapping the operands must flip the sign. An order that failed this could not be used for
    // sorted lookups.
    EXPECT_EQ(CompareNodeIds(c.b, c.a), -c.order) << c.name;
    // The ids are plain structs inside a vector, which would not free their strings and bytes. The
    // loop variable is a non-const reference for this reason.
    OpcUa_NodeId_Clear(&c.a);
    OpcUa_NodeId_Clear(&c.b);
  }
}

TEST(OpcUaConversionsTest, NodeIdCopies) {
  Owned<OpcUa_NodeId> source, target;
  EXPECT_EQ(CopyNodeId(nullptr, &target.get()), OpcUa_BadInvalidArgument);
  EXPECT_EQ(CopyNodeId(&source.get(), nullptr), OpcUa_BadInvalidArgument);

  source->NamespaceIndex = 5;
  source->IdentifierType = OpcUa_IdentifierType_String;
  CopyString("abc", source->Identifier.String);
  ASSERT_EQ(CopyNodeId(&source.get(), &target.get()), OpcUa_Good);
  EXPECT_EQ(CompareNodeIds(source.get(), target.get()), 0);
  // Equal content in separate buffers: a copy that shared the pointer would be freed twice when
  // both wrappers go.
  EXPECT_NE(target->Identifier.String.Data, source->Identifier.String.Data);

  // A failed allocation leaves the target cleared.
  OpcUa_Memory_SetFailAfter(0);
  // The target still holds "abc" from the copy above, so this also shows that old content is
  // dropped even when the new copy fails. The checks below expect the initial state, numeric 0,
  // which can be cleared or reused.
  EXPECT_EQ(CopyNodeId(&source.get(), &target.get()), OpcUa_BadOutOfMemory);
  // -1 turns the failures off again. Without it the next allocation anywhere, gtest's own messages
  // perhaps aside, would still be refused.
  OpcUa_Memory_SetFailAfter(-1);
  EXPECT_EQ(target->IdentifierType, OpcUa_IdentifierType_Numeric);
  EXPECT_EQ(target->Identifier.Numeric, 0u);

  // 9 is none of the four identifier types, so a copy cannot know which union member to duplicate
  // and must refuse. The struct holds no allocated memory and needs no clearing.
  OpcUa_NodeId bad;
  OpcUa_NodeId_Initialize(&bad);
  bad.IdentifierType = 9;
  EXPECT_EQ(CopyNodeId(&bad, &target.get()), OpcUa_BadInvalidArgument);
  EXPECT_EQ(target->IdentifierType, OpcUa_IdentifierType_Numeric);
}

// A notification message with data changes of every value kind and a
// binary body, as a publish response would carry.
void FillPublishResponse(OpcUa_PublishResponse& response) {
  response.SubscriptionId = 4;
  response.MoreNotifications = true;
  response.NotificationMessage.SequenceNumber = 9;
  // The arrays are built in Vectors, which own them until release hands pointer and count to the
  // response. If a step in between throws, the Vectors still clean up.
  Vector<OpcUa_ExtensionObject> data(2);
  OpcUa_DataChangeNotification* change = nullptr;
  Check(OpcUa_EncodeableObject_CreateExtension(
      &OpcUa_DataChangeNotification_EncodeableType, &data[0],
      reinterpret_cast<void**>(&change)));
  const scada::Variant values[] = {
      scada::Variant(1.5), scada::Variant(std::string("text")),
      scada::Variant(scada::LocalizedText(u"\u0422")),
      scada::Variant(scada::NodeId(std::string("id"), 3)),
      scada::Variant(std::vector<std::string>{"a", "b"})};
  Vector<OpcUa_MonitoredItemNotification> items(5);
  // The count must match both the values array and the size of items. Each item gets its own
  // handle and source time, so a copy that mixed up elements would encode differently.
  for (int i = 0; i < 5; ++i) {
    items[i].ClientHandle = static_cast<OpcUa_UInt32>(i);
    Convert(scada::DataValue{values[i], {}, TimeFrom1601(i), {}},
            items[i].Value);
  }
  items.release(&change->NoOfMonitoredItems, &change->MonitoredItems);
  // Marks the body as raw bytes, so a copy has to duplicate the three bytes as they are, with no
  // type description to go by.
  data[1].Encoding = OpcUa_ExtensionObjectEncoding_Binary;
  Check(OpcUa_ByteString_Copy(&data[1].Body.Binary,
                              reinterpret_cast<const OpcUa_Byte*>("xyz"), 3));
  data[1].TypeId.NodeId = Numeric(2, 811);  // a type the codec does not know
  data.release(&response.NotificationMessage.NoOfNotificationData,
               &response.NotificationMessage.NotificationData);
}

TEST(OpcUaConversionsTest, DeepCopiesAreEqualAndIndependent) {
  PublishResponse publish;
  FillPublishResponse(publish.get());
  PublishResponse copy;
  DeepCopy(publish.get(), copy.get());
  // Encoded before the source is replaced below, because these bytes are the reference for both
  // comparisons. The second would fail if the copy still pointed into the source.
  const std::string bytes =
      Encode(OpcUa_PublishResponse_EncodeableType, &publish.get());
  EXPECT_EQ(Encode(OpcUa_PublishResponse_EncodeableType, &copy.get()), bytes);
  // Independent: the source goes, the copy stays whole.
  publish = PublishResponse();
  EXPECT_EQ(Encode(OpcUa_PublishResponse_EncodeableType, &copy.get()), bytes);

  // Extension objects one by one: decoded body, bytes, nothing.
  for (OpcUa_Int32 i = 0; i < copy->NotificationMessage.NoOfNotificationData;
       ++i) {
    const OpcUa_ExtensionObject& source =
        copy->NotificationMessage.NotificationData[i];
    Owned<OpcUa_ExtensionObject> target;
    CopyExtensionObject(source, target.get());
    EXPECT_EQ(target->Encoding, source.Encoding);
    EXPECT_EQ(target->TypeId.NodeId.Identifier.Numeric,
              source.TypeId.NodeId.Identifier.Numeric);
    // Encode takes whole encodeable types, so each extension object is wrapped in a notification
    // message of its own. One message gets a copy of the source, the other a copy of the copy, and
    // equal bytes show that copying twice loses nothing.
    Owned<OpcUa_NotificationMessage> a, b;
    Vector<OpcUa_ExtensionObject> one(1);
    CopyExtensionObject(source, one[0]);
    one.release(&a->NoOfNotificationData, &a->NotificationData);
    Vector<OpcUa_ExtensionObject> other(1);
    CopyExtensionObject(target.get(), other[0]);
    other.release(&b->NoOfNotificationData, &b->NotificationData);
    EXPECT_EQ(Encode(OpcUa_NotificationMessage_EncodeableType, &a.get()),
              Encode(OpcUa_NotificationMessage_EncodeableType, &b.get()));
  }
  // An XML body is not carried over: the copy comes out with encoding None and so without a body.
  Owned<OpcUa_ExtensionObject> xml, target;
  xml->Encoding = OpcUa_ExtensionObjectEncoding_Xml;
  CopyExtensionObject(xml.get(), target.get());
  EXPECT_EQ(target->Encoding, OpcUa_ExtensionObjectEncoding_None);

  // Every response type the services send copies.
  ReadResponse read;
  Vector<OpcUa_DataValue> results(2);
  Convert(scada::DataValue{scada::Variant(int32_t{5}), {}, {}, {}}, results[0]);
  results.release(&read->NoOfResults, &read->Results);
  ReadResponse read_copy;
  DeepCopy(read.get(), read_copy.get());
  EXPECT_EQ(Encode(OpcUa_ReadResponse_EncodeableType, &read_copy.get()),
            Encode(OpcUa_ReadResponse_EncodeableType, &read.get()));
  for (const OpcUa_EncodeableType* type :
       {&OpcUa_BrowseResponse_EncodeableType,
        &OpcUa_TranslateBrowsePathsToNodeIdsResponse_EncodeableType,
        &OpcUa_GetEndpointsResponse_EncodeableType,
        &OpcUa_FindServersResponse_EncodeableType,
        &OpcUa_CreateSessionResponse_EncodeableType,
        &OpcUa_ActivateSessionResponse_EncodeableType,
        &OpcUa_CloseSessionResponse_EncodeableType,
        &OpcUa_CreateSubscriptionResponse_EncodeableType,
        &OpcUa_DeleteSubscriptionsResponse_EncodeableType,
        &OpcUa_CreateMonitoredItemsResponse_EncodeableType,
        &OpcUa_DeleteMonitoredItemsResponse_EncodeableType,
        &OpcUa_RequestHeader_EncodeableType}) {
    // Objects are created through the type table, as there is no wrapper for a type known only at
    // run time. They hold just their initial values, so this checks that each type goes through
    // the copy, not that filled fields survive.
    void* source = nullptr;
    void* target_value = nullptr;
    ASSERT_EQ(OpcUa_EncodeableObject_Create(type, &source), OpcUa_Good);
    ASSERT_EQ(OpcUa_EncodeableObject_Create(type, &target_value), OpcUa_Good);
    DeepCopy(*type, source, target_value);
    EXPECT_EQ(Encode(*type, target_value), Encode(*type, source))
        << type->TypeName;
    // Raw pointers have no wrapper to free them, so both objects are deleted by hand, each with
    // the type it was created from.
    OpcUa_EncodeableObject_Delete(type, &source);
    OpcUa_EncodeableObject_Delete(type, &target_value);
  }
}

// Every allocation of a conversion or copy fails in turn: each ends in a
// value or a StatusCodeException, and leaks nothing. Conversions report
// BadOutOfMemory; the codec behind the deep copies may name the step that
// failed (a value it could not decode) instead.
TEST(OpcUaConversionsTest, AllocationFailures) {
  // Built before the first SetFailAfter call, so the source of the deep copies is complete and
  // only the copying meets failures.
  PublishResponse publish;
  FillPublishResponse(publish.get());
  const std::string text_1251 = base::SysWideToNativeMB(u"\u0422\u0435");
  // Each run creates its targets inside the lambda, so every attempt starts afresh and a throw
  // destroys the half-built objects on the way out. through_codec marks the two rows that are also
  // allowed to end in BadDecodingError.
  const struct {
    const char* name;
    std::function<void()> run;
    bool through_codec = false;
  } kCases[] = {
      {"vector", [] { Vector<OpcUa_DataValue> values(4); }},
      {"string copy",
       [] {
         Owned<OpcUa_String> s;
         CopyString("abc", s.get());
       }},
      {"variant string array",
       [&] {
         Owned<OpcUa_Variant> v;
         Convert(scada::Variant(std::vector<std::string>{"a", text_1251}),
                 v.get());
       }},
      {"variant localized text",
       [] {
         Owned<OpcUa_Variant> v;
         Convert(scada::Variant(scada::LocalizedText(u"x")), v.get());
       }},
      {"variant expanded node id",
       [] {
         Owned<OpcUa_Variant> v;
         Convert(scada::Variant(scada::ExpandedNodeId(
                     scada::NodeId(std::string("s"), 1), "urn", 0)),
                 v.get());
       }},
      {"browse result",
       [] {
         scada::BrowseResult browse;
         browse.references.resize(3);
         browse.references[1].node_id = scada::NodeId(std::string("n"), 2);
         Owned<OpcUa_BrowseResult> r;
         Convert(browse, r.get());
       }},
      {"deep copy",
       [&] {
         PublishResponse copy;
         DeepCopy(publish.get(), copy.get());
       },
       true},
      {"extension object",
       [&] {
         Owned<OpcUa_ExtensionObject> target;
         CopyExtensionObject(publish->NotificationMessage.NotificationData[0],
                             target.get());
       },
       true},
      {"node id key",
       [] {
         Owned<OpcUa_NodeId> id;
         id->IdentifierType = OpcUa_IdentifierType_String;
         CopyString("token", id->Identifier.String);
         NodeIdKey key(id.get());
       }},
  };
  for (const auto& c : kCases) {
    bool succeeded = false;
    // The counter says how many allocations succeed before one is refused. A run that needs three
    // fails with 0, 1 and 2 and completes with 3, so every allocation has been the failing one
    // once. The limit of 200 ends the loop for a run that never completes, and the check after it
    // reports that.
    for (int successes = 0; successes < 200 && !succeeded; ++successes) {
      OpcUa_Memory_SetFailAfter(successes);
      try {
        c.run();
        succeeded = true;
      } catch (const StatusCodeException& e) {
        // Switched off before anything else in the handler, since the checks and their messages
        // may allocate as well.
        OpcUa_Memory_SetFailAfter(-1);
        if (c.through_codec)
          EXPECT_TRUE(e.status() == OpcUa_BadOutOfMemory ||
                      e.status() == OpcUa_BadDecodingError)
              << c.name << " after " << successes << ": " << e.what();
        else
          EXPECT_EQ(e.status(), OpcUa_BadOutOfMemory)
              << c.name << " after " << successes;
      }
      // Covers the path without an exception, where the limit is still in force after the run
      // completes.
      OpcUa_Memory_SetFailAfter(-1);
    }
    EXPECT_TRUE(succeeded) << c.name;
  }
}

TEST(OpcUaConversionsTest, VectorsAndWrappers) {
  // A length of zero is valid: it makes no array and leaves the pointer null, and does not throw.
  Vector<OpcUa_String> empty(0);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.data(), nullptr);
  Vector<OpcUa_String> strings(2);
  CopyString("a", strings[1]);
  Vector<OpcUa_String> moved(std::move(strings));
  // Reading the source after the move is intended: it must be empty, or both Vectors would free
  // the same array.
  EXPECT_EQ(strings.size(), 0);
  EXPECT_EQ(strings.data(), nullptr);
  EXPECT_EQ(Text(moved[1]), "a");

  OpcUa_Memory_SetFailAfter(0);
  try {
    Vector<OpcUa_LocalizedText> texts(3);
    // Reached only if the constructor did not throw, which would mean the refused allocation went
    // unnoticed.
    ADD_FAILURE();
  } catch (const StatusCodeException& e) {
    EXPECT_EQ(e.status(), OpcUa_BadOutOfMemory);
    // The message carries the status in hex, here 0x80030000 for BadOutOfMemory, so a log line is
    // enough to identify the failure.
    EXPECT_STREQ(e.what(), "OPC UA status 0x80030000");
  }
  // Placed after the try block so that it runs whether or not the constructor threw.
  OpcUa_Memory_SetFailAfter(-1);

  DataValue value;
  Convert(scada::DataValue{scada::Variant(std::string("x")), {}, {}, {}},
          value.get());
  DataValue other(std::move(value));
  // Moving must hand the string over and reset the source to an empty value. With only a shallow
  // copy, both wrappers would clear the same string.
  EXPECT_EQ(value->Value.Datatype, OpcUaType_Null);
  EXPECT_EQ(other->Value.Datatype, OpcUaType_String);
}

}  // namespace
}  // namespace opcua
