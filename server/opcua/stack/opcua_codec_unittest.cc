/*
 * Checks the codec from both sides: against fixed hex bytes, and by encoding values and decoding
 * them again. Small values go through the hex helpers and the built-in functions, and whole
 * structures through the descriptor functions or the public stream, encoder and decoder calls. The
 * tests follow one pattern: initialise a value, run the codec, compare status and contents, and
 * clear what was allocated. Failure paths count as much as good ones, so several tests also check
 * that a value is left empty after a Bad status. The simulated allocation failure is state shared
 * by the whole process, and a test that turns it on has to turn it off again.
 */
#include "server/opcua/stack/opcua_codec.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "server/opcua/stack/opcua_stack.h"

namespace {

using opcua_stack_detail::DecodeBuiltIn;
using opcua_stack_detail::EncodeBuiltIn;
using opcua_stack_detail::Reader;
using opcua_stack_detail::Writer;

// Turns pairs of hex digits into bytes and skips spaces between pairs, so "1A 00" gives 26 and 0.
// The loop needs two characters left, so a trailing space ends it and a lone last digit is
// dropped. A pair that does not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> CodecHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The inverse of CodecHex, with one space between bytes, so a failed comparison prints readable
// bytes. The loop variable is unsigned because a negative char would index kDigits before its
// start; 0x9F gives digit 9 and then digit 15, "9F".
std::string CodecToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Decodes one Variant from hex and returns just the status; the value is dropped. Null `limits`
// keeps the limits that the context was initialised with. No budget is set on the reader, so
// arrays are held to their own bound only.
OpcUa_StatusCode DecodeVariantHex(const std::string& hex,
                                  const OpcUa_EncodingLimits* limits = nullptr) {
  std::vector<uint8_t> bytes = CodecHex(hex);
  OpcUa_MessageContext context;
  OpcUa_MessageContext_Initialize(&context);
  if (limits) context.Limits = *limits;
  Reader r(bytes.data(), bytes.size(), &context);
  OpcUa_Variant v;
  OpcUa_Variant_Initialize(&v);
  OpcUa_StatusCode s = DecodeBuiltIn(r, OpcUaType_Variant, &v);
  // DecodeBuiltIn reads one value and stops, so bytes after it are no error to it. Here they are
  // turned into one, which lets a hex case fail for being too long as well as too short.
  if (OpcUa_IsGood(s) && r.remaining() != 0) s = OpcUa_BadDecodingError;
  // Runs for good and failed decodes alike, so it relies on a failed decode leaving `v` in a state
  // that can be cleared.
  OpcUa_Variant_Clear(&v);
  return s;
}

TEST(OpcUaCodecTest, TypeAndEncodingIdsMatchTheStandard) {
  struct IdCase {
    const OpcUa_EncodeableType* type;
    uint32_t type_id;
    uint32_t encoding_id;
  };
  // Each row pairs a data type's id with the id of its binary encoding, the one that travels on
  // the wire. In these rows the second is the first plus 2, as in 389 and 391. A type added to the
  // known types needs a row here, or the count check below fails.
  const IdCase kIds[] = {
      {&OpcUa_RequestHeader_EncodeableType, 389, 391},
      {&OpcUa_ResponseHeader_EncodeableType, 392, 394},
      {&OpcUa_ServiceFault_EncodeableType, 395, 397},
      {&OpcUa_ChannelSecurityToken_EncodeableType, 441, 443},
      {&OpcUa_OpenSecureChannelRequest_EncodeableType, 444, 446},
      {&OpcUa_OpenSecureChannelResponse_EncodeableType, 447, 449},
      {&OpcUa_CloseSecureChannelRequest_EncodeableType, 450, 452},
      {&OpcUa_CloseSecureChannelResponse_EncodeableType, 453, 455},
      {&OpcUa_ApplicationDescription_EncodeableType, 308, 310},
      {&OpcUa_UserTokenPolicy_EncodeableType, 304, 306},
      {&OpcUa_EndpointDescription_EncodeableType, 312, 314},
      {&OpcUa_GetEndpointsRequest_EncodeableType, 426, 428},
      {&OpcUa_GetEndpointsResponse_EncodeableType, 429, 431},
      {&OpcUa_FindServersRequest_EncodeableType, 420, 422},
      {&OpcUa_FindServersResponse_EncodeableType, 423, 425},
      {&OpcUa_SignedSoftwareCertificate_EncodeableType, 344, 346},
      {&OpcUa_SignatureData_EncodeableType, 456, 458},
      {&OpcUa_CreateSessionRequest_EncodeableType, 459, 461},
      {&OpcUa_CreateSessionResponse_EncodeableType, 462, 464},
      {&OpcUa_AnonymousIdentityToken_EncodeableType, 319, 321},
      {&OpcUa_UserNameIdentityToken_EncodeableType, 322, 324},
      {&OpcUa_ActivateSessionRequest_EncodeableType, 465, 467},
      {&OpcUa_ActivateSessionResponse_EncodeableType, 468, 470},
      {&OpcUa_CloseSessionRequest_EncodeableType, 471, 473},
      {&OpcUa_CloseSessionResponse_EncodeableType, 474, 476},
      {&OpcUa_ReadValueId_EncodeableType, 626, 628},
      {&OpcUa_ReadRequest_EncodeableType, 629, 631},
      {&OpcUa_ReadResponse_EncodeableType, 632, 634},
      {&OpcUa_ViewDescription_EncodeableType, 511, 513},
      {&OpcUa_BrowseDescription_EncodeableType, 514, 516},
      {&OpcUa_ReferenceDescription_EncodeableType, 518, 520},
      {&OpcUa_BrowseResult_EncodeableType, 522, 524},
      {&OpcUa_BrowseRequest_EncodeableType, 525, 527},
      {&OpcUa_BrowseResponse_EncodeableType, 528, 530},
      {&OpcUa_BrowseNextRequest_EncodeableType, 531, 533},
      {&OpcUa_BrowseNextResponse_EncodeableType, 534, 536},
      {&OpcUa_RelativePathElement_EncodeableType, 537, 539},
      {&OpcUa_RelativePath_EncodeableType, 540, 542},
      {&OpcUa_BrowsePath_EncodeableType, 543, 545},
      {&OpcUa_BrowsePathTarget_EncodeableType, 546, 548},
      {&OpcUa_BrowsePathResult_EncodeableType, 549, 551},
      {&OpcUa_TranslateBrowsePathsToNodeIdsRequest_EncodeableType, 552, 554},
      {&OpcUa_TranslateBrowsePathsToNodeIdsResponse_EncodeableType, 555, 557},
      {&OpcUa_ContentFilterElement_EncodeableType, 583, 585},
      {&OpcUa_ContentFilter_EncodeableType, 586, 588},
      {&OpcUa_SimpleAttributeOperand_EncodeableType, 601, 603},
      {&OpcUa_DataChangeFilter_EncodeableType, 722, 724},
      {&OpcUa_EventFilter_EncodeableType, 725, 727},
      {&OpcUa_AggregateConfiguration_EncodeableType, 948, 950},
      {&OpcUa_AggregateFilter_EncodeableType, 728, 730},
      {&OpcUa_MonitoringParameters_EncodeableType, 740, 742},
      {&OpcUa_MonitoredItemCreateRequest_EncodeableType, 743, 745},
      {&OpcUa_MonitoredItemCreateResult_EncodeableType, 746, 748},
      {&OpcUa_CreateMonitoredItemsRequest_EncodeableType, 749, 751},
      {&OpcUa_CreateMonitoredItemsResponse_EncodeableType, 752, 754},
      {&OpcUa_MonitoredItemModifyRequest_EncodeableType, 755, 757},
      {&OpcUa_MonitoredItemModifyResult_EncodeableType, 758, 760},
      {&OpcUa_ModifyMonitoredItemsRequest_EncodeableType, 761, 763},
      {&OpcUa_ModifyMonitoredItemsResponse_EncodeableType, 764, 766},
      {&OpcUa_DeleteMonitoredItemsRequest_EncodeableType, 779, 781},
      {&OpcUa_DeleteMonitoredItemsResponse_EncodeableType, 782, 784},
      {&OpcUa_CreateSubscriptionRequest_EncodeableType, 785, 787},
      {&OpcUa_CreateSubscriptionResponse_EncodeableType, 788, 790},
      {&OpcUa_NotificationMessage_EncodeableType, 803, 805},
      {&OpcUa_MonitoredItemNotification_EncodeableType, 806, 808},
      {&OpcUa_DataChangeNotification_EncodeableType, 809, 811},
      {&OpcUa_StatusChangeNotification_EncodeableType, 818, 820},
      {&OpcUa_SubscriptionAcknowledgement_EncodeableType, 821, 823},
      {&OpcUa_PublishRequest_EncodeableType, 824, 826},
      {&OpcUa_PublishResponse_EncodeableType, 827, 829},
      {&OpcUa_DeleteSubscriptionsRequest_EncodeableType, 845, 847},
      {&OpcUa_DeleteSubscriptionsResponse_EncodeableType, 848, 850},
      {&OpcUa_EventFieldList_EncodeableType, 917, 919},
      {&OpcUa_EventNotificationList_EncodeableType, 914, 916},
      {&OpcUa_BuildInfo_EncodeableType, 338, 340},
      {&OpcUa_ServerStatusDataType_EncodeableType, 862, 864},
  };
  for (const IdCase& c : kIds) {
    // Names the type in the output when a check in the loop fails.
    SCOPED_TRACE(c.type->TypeName);
    EXPECT_EQ(c.type->TypeId, c.type_id);
    EXPECT_EQ(c.type->BinaryEncodingTypeId, c.encoding_id);
    // Compares descriptor addresses, not contents. Two types sharing an encoding id would fail
    // here, since the lookup can return only one of them.
    EXPECT_EQ(OpcUa_EncodeableTypeTable_FindByEncodingId(
                  &OpcUa_ProxyStub_g_KnownTypes, c.encoding_id),
              c.type);
  }
  // Every descriptor of the table is pinned above.
  EXPECT_EQ(OpcUa_ProxyStub_g_KnownTypes.Count, std::size(kIds));
  // The array has one entry more than Count, a null that ends it for code that walks it without
  // the count.
  EXPECT_EQ(OpcUa_ProxyStub_g_EncodeableTypes[std::size(kIds)], nullptr);
}

TEST(OpcUaCodecTest, BuiltInsEncodeAsTheStandardLaysThemOut) {
  OpcUa_Variant v;
  std::string out;
  Writer w(&out);
  auto encode = [&](uint8_t type, const void* value) {
    // The writer appends to `out` and keeps pointing at it, so emptying the string is enough to
    // reuse the writer for the next value.
    out.clear();
    EXPECT_TRUE(OpcUa_IsGood(EncodeBuiltIn(w, type, value)));
    return CodecToHex(out);
  };
  OpcUa_NodeId id{};
  id.Identifier.Numeric = 72;
  // Namespace 0 and an id below 256 take the shortest form: a zero byte and the id, 72 being 0x48.
  EXPECT_EQ(encode(OpcUaType_NodeId, &id), "00 48");
  id.NamespaceIndex = 5;
  id.Identifier.Numeric = 1025;
  // The four-byte form has one byte for the namespace and two for the id: 1025 is 0x0401, low byte
  // first.
  EXPECT_EQ(encode(OpcUaType_NodeId, &id), "01 05 01 04");
  id.NamespaceIndex = 300;
  // Namespace 300 (0x012C) does not fit in one byte, so the full numeric form is used, with two
  // bytes of namespace and four of id, although the id alone would still fit the shorter form.
  EXPECT_EQ(encode(OpcUaType_NodeId, &id), "02 2C 01 01 04 00 00");
  OpcUa_NodeId string_id{};
  string_id.IdentifierType = OpcUa_IdentifierType_String;
  string_id.NamespaceIndex = 1;
  OpcUa_String_AttachCopy(&string_id.Identifier.String, "Hot");
  EXPECT_EQ(encode(OpcUaType_NodeId, &string_id),
            "03 01 00 03 00 00 00 48 6F 74");
  OpcUa_NodeId_Clear(&string_id);

  OpcUa_Variant_Initialize(&v);
  v.Datatype = OpcUaType_Int32;
  v.Value.Int32 = -2;
  // 06 is the type id of Int32, with no array bits set; the value follows in two's complement.
  EXPECT_EQ(encode(OpcUaType_Variant, &v), "06 FE FF FF FF");

  OpcUa_DataValue dv;
  OpcUa_DataValue_Initialize(&dv);
  dv.Value.Datatype = OpcUaType_Boolean;
  dv.Value.Value.Boolean = true;
  dv.StatusCode = 0x80000000;
  // The first byte is a mask of the fields present: 1 for the value plus 2 for the status gives
  // 03. The time stamps were left at their initial values and take no bytes. The value is a whole
  // Variant, hence its own type byte 01 before the Boolean.
  EXPECT_EQ(encode(OpcUaType_DataValue, &dv), "03 01 01 00 00 00 80");

  OpcUa_LocalizedText text;
  OpcUa_LocalizedText_Initialize(&text);
  OpcUa_String_AttachCopy(&text.Text, "A");
  // Mask 02 says that only the text follows; the null locale is left out rather than written as a
  // null string.
  EXPECT_EQ(encode(OpcUaType_LocalizedText, &text), "02 01 00 00 00 41");
  OpcUa_LocalizedText_Clear(&text);

  OpcUa_String null_string{};
  // A null string is written as length -1, which keeps it distinct from an empty one of length 0.
  EXPECT_EQ(encode(OpcUaType_String, &null_string), "FF FF FF FF");

  OpcUa_DiagnosticInfo info;
  OpcUa_DiagnosticInfo_Initialize(&info);
  // The index fields start at -1 because 0 is a valid index into the string table. With all four
  // absent and nothing else set, the mask is 0 and the encoding is that single byte.
  EXPECT_EQ(info.SymbolicId, -1);
  EXPECT_EQ(info.NamespaceUri, -1);
  EXPECT_EQ(info.Locale, -1);
  EXPECT_EQ(info.LocalizedText, -1);
  EXPECT_EQ(encode(OpcUaType_DiagnosticInfo, &info), "00");
}

// A response with every kind of value: encode, decode, encode again gives
// the same bytes, and the values survive.
TEST(OpcUaCodecTest, ResponsesRoundTripByteForByte) {
  OpcUa_ReadResponse response;
  OpcUa_ReadResponse_Initialize(&response);
  response.ResponseHeader.RequestHandle = 42;
  response.ResponseHeader.ServiceDiagnostics.SymbolicId = 3;
  // The nested parts come from the stack's own allocator because OpcUa_ReadResponse_Clear releases
  // them at the end of the test together with the response.
  response.ResponseHeader.ServiceDiagnostics.InnerDiagnosticInfo =
      static_cast<OpcUa_DiagnosticInfo*>(
          OpcUa_Memory_Alloc(sizeof(OpcUa_DiagnosticInfo)));
  OpcUa_DiagnosticInfo_Initialize(
      response.ResponseHeader.ServiceDiagnostics.InnerDiagnosticInfo);
  response.ResponseHeader.ServiceDiagnostics.InnerDiagnosticInfo
      ->InnerStatusCode = 0x80350000;
  response.NoOfResults = 5;
  response.Results = static_cast<OpcUa_DataValue*>(
      OpcUa_Memory_Alloc(sizeof(OpcUa_DataValue) * 5));
  // The allocated memory is raw. Each element has to be initialised before single fields are set,
  // or the encoder and the clear function would follow stray pointers.
  for (int i = 0; i < 5; ++i) OpcUa_DataValue_Initialize(&response.Results[i]);
  // Double with both time stamps.
  response.Results[0].Value.Datatype = OpcUaType_Double;
  response.Results[0].Value.Value.Double = 1.5;
  response.Results[0].SourceTimestamp = 10;
  response.Results[0].ServerTimestamp = 20;
  response.Results[0].ServerPicoseconds = 7;
  // String array.
  OpcUa_Variant& strings = response.Results[1].Value;
  strings.Datatype = OpcUaType_String;
  strings.ArrayType = OpcUa_VariantArrayType_Array;
  strings.Value.Array.Length = 2;
  strings.Value.Array.Value.StringArray = static_cast<OpcUa_String*>(
      OpcUa_Memory_Alloc(2 * sizeof(OpcUa_String)));
  OpcUa_String_Initialize(&strings.Value.Array.Value.StringArray[0]);
  // This one stays null, so the array mixes a real string with a null one; the null must come back
  // as null.
  OpcUa_String_Initialize(&strings.Value.Array.Value.StringArray[1]);
  // Two bytes of UTF-8 for one character: the length on the wire counts bytes, not characters.
  OpcUa_String_AttachCopy(&strings.Value.Array.Value.StringArray[0],
                          "\xD0\x9F");
  // A 2x3 Int16 matrix.
  OpcUa_Variant& matrix = response.Results[2].Value;
  matrix.Datatype = OpcUaType_Int16;
  matrix.ArrayType = OpcUa_VariantArrayType_Matrix;
  // The matrix has no separate length: the number of elements is the product of the dimensions, 2
  // * 3 = 6, which must agree with the allocation below.
  matrix.Value.Matrix.NoOfDimensions = 2;
  matrix.Value.Matrix.Dimensions =
      static_cast<int32_t*>(OpcUa_Memory_Alloc(2 * sizeof(int32_t)));
  matrix.Value.Matrix.Dimensions[0] = 2;
  matrix.Value.Matrix.Dimensions[1] = 3;
  matrix.Value.Matrix.Value.Int16Array =
      static_cast<int16_t*>(OpcUa_Memory_Alloc(6 * sizeof(int16_t)));
  for (int i = 0; i < 6; ++i) matrix.Value.Matrix.Value.Int16Array[i] = int16_t(-i);
  // An extension object with a known body, and one with an unknown body.
  OpcUa_Variant& known = response.Results[3].Value;
  known.Datatype = OpcUaType_ExtensionObject;
  OpcUa_ExtensionObject_Create(&known.Value.ExtensionObject);
  void* body = nullptr;
  // Gives the extension object a body of the named type and hands back a pointer to it. The body
  // belongs to the extension object and goes when that is cleared, so `body` is never freed here.
  ASSERT_EQ(OpcUa_EncodeableObject_CreateExtension(
                &OpcUa_AggregateFilter_EncodeableType,
                known.Value.ExtensionObject, &body),
            OpcUa_Good);
  // Beyond the range of a float, so a narrowing anywhere on the way would show up as a wrong
  // value.
  static_cast<OpcUa_AggregateFilter*>(body)->ProcessingInterval = 1e300;
  OpcUa_Variant& opaque = response.Results[4].Value;
  opaque.Datatype = OpcUaType_ExtensionObject;
  OpcUa_ExtensionObject_Create(&opaque.Value.ExtensionObject);
  // No known type has the encoding id 9999, so the decoder cannot interpret the body and has to
  // carry its three bytes through unchanged.
  opaque.Value.ExtensionObject->TypeId.NodeId.Identifier.Numeric = 9999;
  opaque.Value.ExtensionObject->Encoding = OpcUa_ExtensionObjectEncoding_Binary;
  const uint8_t kBytes[] = {1, 2, 3};
  OpcUa_ByteString_Copy(&opaque.Value.ExtensionObject->Body.Binary, kBytes, 3);

  std::string first;
  ASSERT_EQ(opcua_stack_detail::EncodeToString(
                &OpcUa_ReadResponse_EncodeableType, &response, &first),
            OpcUa_Good);
  OpcUa_ReadResponse decoded;
  OpcUa_ReadResponse_Initialize(&decoded);
  ASSERT_EQ(opcua_stack_detail::DecodeFromBytes(
                &OpcUa_ReadResponse_EncodeableType,
                reinterpret_cast<const uint8_t*>(first.data()), first.size(),
                &decoded),
            OpcUa_Good);
  std::string second;
  ASSERT_EQ(opcua_stack_detail::EncodeToString(
                &OpcUa_ReadResponse_EncodeableType, &decoded, &second),
            OpcUa_Good);
  // Comparing encodings covers every encoded field at once. The checks that follow are still
  // needed: a field lost by both the encoder and the decoder would give equal bytes.
  EXPECT_EQ(CodecToHex(first), CodecToHex(second));

  EXPECT_EQ(decoded.ResponseHeader.RequestHandle, 42u);
  ASSERT_NE(decoded.ResponseHeader.ServiceDiagnostics.InnerDiagnosticInfo,
            nullptr);
  EXPECT_EQ(decoded.ResponseHeader.ServiceDiagnostics.InnerDiagnosticInfo
                ->InnerStatusCode,
            0x80350000u);
  ASSERT_EQ(decoded.NoOfResults, 5);
  EXPECT_EQ(decoded.Results[0].Value.Value.Double, 1.5);
  EXPECT_EQ(decoded.Results[0].ServerPicoseconds, 7);
  EXPECT_STREQ(OpcUa_String_GetRawString(
                   &decoded.Results[1].Value.Value.Array.Value.StringArray[0]),
               "\xD0\x9F");
  EXPECT_TRUE(OpcUa_String_IsNull(
      &decoded.Results[1].Value.Value.Array.Value.StringArray[1]));
  EXPECT_EQ(decoded.Results[2].Value.ArrayType, OpcUa_VariantArrayType_Matrix);
  // The last of the six elements, filled with -5 above, shows that the whole matrix was read and
  // not just its first row.
  EXPECT_EQ(decoded.Results[2].Value.Value.Matrix.Value.Int16Array[5], -5);
  const OpcUa_ExtensionObject* e = decoded.Results[3].Value.Value.ExtensionObject;
  // The encoding id in the bytes was found among the known types, so the body comes back as an
  // object of that type instead of as bytes.
  ASSERT_EQ(e->Encoding, OpcUa_ExtensionObjectEncoding_EncodeableObject);
  EXPECT_EQ(e->Body.EncodeableObject.Type, &OpcUa_AggregateFilter_EncodeableType);
  EXPECT_EQ(static_cast<OpcUa_AggregateFilter*>(e->Body.EncodeableObject.Object)
                ->ProcessingInterval,
            1e300);
  const OpcUa_ExtensionObject* o = decoded.Results[4].Value.Value.ExtensionObject;
  ASSERT_EQ(o->Encoding, OpcUa_ExtensionObjectEncoding_Binary);
  EXPECT_EQ(o->Body.Binary.Length, 3);

  OpcUa_ReadResponse_Clear(&decoded);
  OpcUa_ReadResponse_Clear(&response);
  // Clearing resets counts and pointers as well as freeing memory, so no stale pointer is left in
  // the structure.
  EXPECT_EQ(response.NoOfResults, 0);
  EXPECT_EQ(response.Results, nullptr);
}

TEST(OpcUaCodecTest, RejectsMalformedValues) {
  struct BadCase {
    const char* what;
    const char* hex;
  };
  // Each string starts with the Variant's own byte: the low six bits are the type, 0x80 marks an
  // array and 0x40 says that dimensions follow the elements, so C6 is an Int32 array with
  // dimensions. In the overflow case the dimensions are 65536 and 65536; their product is 2^32,
  // which would wrap to 0 in 32 bits and then seem to match the length of 0.
  const BadCase kCases[] = {
      {"variant type above 25", "1A"},
      {"scalar variant inside a variant", "18 00"},
      {"null type with array bit", "80 00 00 00 00"},
      {"33 dimensions", "C6 00 00 00 00 21 00 00 00"},
      {"negative dimension", "C6 00 00 00 00 02 00 00 00 FF FF FF FF 00 00 00 00"},
      {"dimensions unequal to the length",
       "C6 02 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 03 00 00 00 "
       "01 00 00 00 02 00 00 00"},
      {"dimension product overflows",
       "C6 00 00 00 00 02 00 00 00 00 00 01 00 00 00 01 00"},
      {"unknown NodeId encoding byte", "11 06 00"},
      {"expanded flags on a NodeId", "11 80 01"},
      {"extension object encoding 3", "16 00 00 03"},
      {"extension object body past the end", "16 00 00 01 10 00 00 00 01"},
      {"known body not using its length",
       "16 01 00 74 02 01 11 00 00 00 00 00 0D 00 00 00 FF FF FF FF 00 00 "
       "FF FF FF FF AA"},
      {"known body shorter than its content",
       "16 01 00 74 02 01 05 00 00 00 00 00 0D 00 00 00 FF FF FF FF 00 00 "
       "FF FF FF FF"},
      {"string length -2", "0C FE FF FF FF"},
      {"string past the bytes left", "0C 05 00 00 00 41"},
      {"array longer than the bytes left", "86 FF FF FF 7F 00"},
      {"negative array length", "86 FE FF FF FF"},
      {"truncated double", "0B 00 00 00"},
      {"truncated guid", "0E 01 02 03"},
      {"diagnostic info truncated", "19 7F 01 00 00 00"},
  };
  for (const BadCase& c : kCases) {
    // Only the severity is checked, so the decoder may choose which Bad code describes a case.
    EXPECT_TRUE(OpcUa_IsBad(DecodeVariantHex(c.hex))) << c.what;
  }
  // The same known body with its exact length decodes.
  EXPECT_EQ(DecodeVariantHex("16 01 00 74 02 01 10 00 00 00 00 00 0D 00 00 00 "
                             "FF FF FF FF 00 00 FF FF FF FF"),
            OpcUa_Good);
  // The array cap holds even when the bytes are there.
  OpcUa_EncodingLimits limits = OpcUa_EncodingLimits_Default();
  // 83 is an array of Byte. Three elements pass the cap of 2 and give the limits error rather than
  // a decoding error; exactly two are accepted, so the cap itself is allowed.
  limits.MaxArrayLength = 2;
  EXPECT_EQ(DecodeVariantHex("83 03 00 00 00 01 02 03", &limits),
            OpcUa_BadEncodingLimitsExceeded);
  EXPECT_EQ(DecodeVariantHex("83 02 00 00 00 01 02", &limits), OpcUa_Good);
}

// A null array (length -1) decodes as an empty one, in any structure: no
// count below 0 reaches a service.
TEST(OpcUaCodecTest, NullArraysDecodeAsEmpty) {
  OpcUa_GetEndpointsRequest request;
  OpcUa_GetEndpointsRequest_Initialize(&request);
  request.NoOfLocaleIds = -1;
  request.NoOfProfileUris = -1;
  std::string bytes;
  ASSERT_EQ(opcua_stack_detail::EncodeToString(
                &OpcUa_GetEndpointsRequest_EncodeableType, &request, &bytes),
            OpcUa_Good);
  // Both arrays go out null, after the header and the (null) URL.
  ASSERT_GE(bytes.size(), 12u);
  // Three length fields of four bytes each, all -1. This proves that the decoder below really
  // meets null arrays and not arrays of length 0.
  EXPECT_EQ(CodecToHex(bytes.substr(bytes.size() - 12)),
            "FF FF FF FF FF FF FF FF FF FF FF FF");
  OpcUa_GetEndpointsRequest decoded;
  OpcUa_GetEndpointsRequest_Initialize(&decoded);
  ASSERT_EQ(opcua_stack_detail::DecodeFromBytes(
                &OpcUa_GetEndpointsRequest_EncodeableType,
                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                &decoded),
            OpcUa_Good);
  EXPECT_EQ(decoded.NoOfLocaleIds, 0);
  EXPECT_EQ(decoded.LocaleIds, nullptr);
  EXPECT_EQ(decoded.NoOfProfileUris, 0);
  EXPECT_EQ(decoded.ProfileUris, nullptr);
  OpcUa_GetEndpointsRequest_Clear(&decoded);
}

// Variants inside DataValues inside Variants: 50 levels decode, deeper ones
// are refused before the stack runs out.
TEST(OpcUaCodecTest, NestingIsBounded) {
  // 17 is a Variant holding a DataValue, and 01 is that DataValue's mask saying that a value
  // follows, which is again a Variant. The innermost one is a Boolean, 01 01.
  auto nested = [](int data_values) {
    std::string hex;
    for (int i = 0; i < data_values; ++i) hex += "17 01 ";
    return hex + "01 01";
  };
  // Each level is a Variant and a DataValue: 25 levels are 50 deep.
  EXPECT_EQ(DecodeVariantHex(nested(25)), OpcUa_Good);
  EXPECT_EQ(DecodeVariantHex(nested(26)), OpcUa_BadEncodingLimitsExceeded);
  // A decoder that recursed all the way before checking would exhaust the call stack here, so the
  // depth has to be tested on the way in.
  EXPECT_EQ(DecodeVariantHex(nested(100000)), OpcUa_BadEncodingLimitsExceeded);
  // 19 is a Variant holding a DiagnosticInfo, and 40 is the mask bit for an inner one. Sixty of
  // them pass the bound of 50 with no Variant or DataValue repeated, so this type must count its
  // own levels.
  std::string diag = "19 ";
  for (int i = 0; i < 60; ++i) diag += "40 ";
  EXPECT_EQ(DecodeVariantHex(diag + "00"), OpcUa_BadEncodingLimitsExceeded);
}

// Extension objects nested in the bodies of others (a filter operand that
// is a filter element, and so on) count for the nesting bound too.
TEST(OpcUaCodecTest, NestingThroughExtensionObjectBodiesIsBounded) {
  // Builds the bytes from the inside out. The start is 4 bytes of operator and a count of 0
  // operands. Each turn wraps the body so far in an extension object with 9 bytes of header, then
  // puts that behind a new operator and a count of 1. A level adds 17 bytes, so one level makes
  // 25.
  auto nested = [](int levels) {
    // A ContentFilterElement (encoding id 585): operator, its operands.
    std::string body(8, '\0');
    for (int i = 0; i < levels; ++i) {
      std::string object;
      Writer w(&object);
      // The type id in four-byte form: form byte, namespace 0, then the id in two bytes. The 01
      // after it says that a binary body with a length follows.
      w.WriteLe<uint8_t>(0x01);
      w.WriteLe<uint8_t>(0);
      w.WriteLe<uint16_t>(585);
      w.WriteLe<uint8_t>(0x01);
      w.WriteLe<int32_t>(int32_t(body.size()));
      w.Write(body.data(), body.size());
      // `object` already holds a copy of the old body, so `body` can be overwritten. The four zero
      // bytes are the operator, and the `outer` writer appends the operand count after them.
      body = std::string(4, '\0');
      Writer outer(&body);
      outer.WriteLe<int32_t>(1);
      outer.Write(object.data(), object.size());
    }
    return body;
  };
  // Every body is read with its own length, yet the depth has to carry over from the enclosing
  // reader, as Reader::Nest does. If each body began again at depth 0, the 1000 levels would never
  // reach the bound.
  for (const auto& [levels, expected] :
       {std::pair{40, OpcUa_Good},
        std::pair{1000, OpcUa_BadEncodingLimitsExceeded}}) {
    const std::string bytes = nested(levels);
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    Reader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
             &context);
    OpcUa_ContentFilterElement element;
    OpcUa_ContentFilterElement_Initialize(&element);
    EXPECT_EQ(opcua_stack_detail::DecodeStructure(
                  r, &OpcUa_ContentFilterElement_EncodeableType, &element),
              expected)
        << levels;
    OpcUa_ContentFilterElement_Clear(&element);
  }
}

// A budget bounds the elements of all arrays of a message together: many
// browse paths of many steps stop the decoding once they pass it.
TEST(OpcUaCodecTest, ElementBudgetBoundsNestedArrays) {
  // Encodes a request of `paths` browse paths with `steps` elements each. All paths point at the
  // same `elements`, which is enough because encoding only reads them. The arrays belong to the
  // vectors, so `value` must not be passed to its clear function, which would free them.
  auto request = [](int paths, int steps) {
    OpcUa_TranslateBrowsePathsToNodeIdsRequest value;
    OpcUa_TranslateBrowsePathsToNodeIdsRequest_Initialize(&value);
    std::vector<OpcUa_RelativePathElement> elements(static_cast<size_t>(steps));
    for (auto& element : elements)
      OpcUa_RelativePathElement_Initialize(&element);
    std::vector<OpcUa_BrowsePath> browse_paths(static_cast<size_t>(paths));
    for (auto& path : browse_paths) {
      OpcUa_BrowsePath_Initialize(&path);
      path.RelativePath.NoOfElements = steps;
      path.RelativePath.Elements = elements.data();
    }
    value.NoOfBrowsePaths = paths;
    value.BrowsePaths = browse_paths.data();
    std::string bytes;
    Writer w(&bytes);
    EXPECT_EQ(opcua_stack_detail::EncodeStructure(
                  w, &OpcUa_TranslateBrowsePathsToNodeIdsRequest_EncodeableType,
                  &value),
              OpcUa_Good);
    return bytes;
  };
  // The budget is 1000. Four paths of 249 steps need 4 + 996, exactly all of it, and pass. With
  // 250 steps, 4 + 750 are used after three paths and the fourth does not fit in the 246 left. The
  // last case passes the budget with the outer array alone.
  const struct {
    int paths, steps;
    OpcUa_StatusCode status;
  } kCases[] = {
      {4, 249, OpcUa_Good},  // 4 + 996 elements
      {4, 250, OpcUa_BadEncodingLimitsExceeded},
      {1001, 0, OpcUa_BadEncodingLimitsExceeded},
  };
  for (const auto& c : kCases) {
    const std::string bytes = request(c.paths, c.steps);
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    Reader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
             &context);
    // A new budget for every case, since decoding uses it up. The reader keeps only a pointer, so
    // the budget has to outlive the decoding.
    opcua_stack_detail::DecodeBudget budget{1000};
    r.set_budget(&budget);
    OpcUa_TranslateBrowsePathsToNodeIdsRequest decoded;
    OpcUa_TranslateBrowsePathsToNodeIdsRequest_Initialize(&decoded);
    EXPECT_EQ(opcua_stack_detail::DecodeStructure(
                  r, &OpcUa_TranslateBrowsePathsToNodeIdsRequest_EncodeableType,
                  &decoded),
              c.status)
        << c.paths << " " << c.steps;
    // Nesting too deep returns the same status code; this flag is what tells a caller that the
    // number of elements was the cause.
    EXPECT_EQ(budget.too_many_elements, OpcUa_IsBad(c.status));
    // After a failure the outer array is gone too, even when some of its paths had been decoded in
    // full.
    EXPECT_EQ(decoded.NoOfBrowsePaths, OpcUa_IsGood(c.status) ? c.paths : 0);
    OpcUa_TranslateBrowsePathsToNodeIdsRequest_Clear(&decoded);
  }
}

TEST(OpcUaCodecTest, EveryTruncationFailsAndClears) {
  OpcUa_CreateSessionRequest request;
  OpcUa_CreateSessionRequest_Initialize(&request);
  OpcUa_String_AttachCopy(&request.SessionName, "session");
  OpcUa_String_AttachCopy(&request.ClientDescription.ApplicationUri, "urn:a");
  request.RequestedSessionTimeout = 60000;
  std::string bytes;
  ASSERT_EQ(opcua_stack_detail::EncodeToString(
                &OpcUa_CreateSessionRequest_EncodeableType, &request, &bytes),
            OpcUa_Good);
  // `bytes` holds its own copy of everything, so the source can go before the loop.
  OpcUa_CreateSessionRequest_Clear(&request);
  // Every proper prefix is tried, from no bytes to one short of the full length. None may decode,
  // so even a cut exactly between two fields must be reported.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // There is no clear call for this value: memory that a failed decode left allocated would show
    // up as a leak.
    OpcUa_CreateSessionRequest decoded;
    OpcUa_CreateSessionRequest_Initialize(&decoded);
    EXPECT_TRUE(OpcUa_IsBad(opcua_stack_detail::DecodeFromBytes(
        &OpcUa_CreateSessionRequest_EncodeableType,
        reinterpret_cast<const uint8_t*>(bytes.data()), n, &decoded)))
        << n;
    // A failed decode leaves nothing behind (LeakSanitizer checks the rest).
    EXPECT_TRUE(OpcUa_String_IsNull(&decoded.SessionName));
    EXPECT_TRUE(OpcUa_String_IsNull(&decoded.ClientDescription.ApplicationUri));
  }
}

TEST(OpcUaCodecTest, EnumerationsDecodeAnyValue) {
  OpcUa_ReadRequest request;
  OpcUa_ReadRequest_Initialize(&request);
  // Not a member of the enumeration. The decoder passes the number through unchanged, so a service
  // has to check the range itself before using it.
  request.TimestampsToReturn = 77;
  std::string bytes;
  opcua_stack_detail::EncodeToString(&OpcUa_ReadRequest_EncodeableType,
                                     &request, &bytes);
  OpcUa_ReadRequest decoded;
  OpcUa_ReadRequest_Initialize(&decoded);
  ASSERT_EQ(opcua_stack_detail::DecodeFromBytes(
                &OpcUa_ReadRequest_EncodeableType,
                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                &decoded),
            OpcUa_Good);
  EXPECT_EQ(decoded.TimestampsToReturn, 77);
  OpcUa_ReadRequest_Clear(&decoded);
}

TEST(OpcUaCodecTest, ExhaustedMemoryIsReportedNotCrashed) {
  // The argument is the number of allocations that still succeed: 0 fails the next one, 1 lets one
  // through, and -1 switches the failures off.
  OpcUa_Memory_SetFailAfter(0);
  EXPECT_EQ(OpcUa_Memory_Alloc(16), nullptr);
  OpcUa_String s{};
  EXPECT_EQ(OpcUa_String_AttachCopy(&s, "text"), OpcUa_BadOutOfMemory);
  EXPECT_TRUE(OpcUa_String_IsNull(&s));
  // Fails in the middle of a decode: what was built is released.
  OpcUa_Memory_SetFailAfter(1);
  // An array of the strings "A" and "B", which needs more than the one allocation allowed. The
  // status must be the memory error, not a decoding error, as the bytes themselves are well
  // formed.
  EXPECT_EQ(DecodeVariantHex("8C 02 00 00 00 01 00 00 00 41 01 00 00 00 42"),
            OpcUa_BadOutOfMemory);
  // The setting stays in force after the test, so without this line allocations in later tests
  // would fail.
  OpcUa_Memory_SetFailAfter(-1);
  void* p = OpcUa_Memory_Alloc(16);
  EXPECT_NE(p, nullptr);
  OpcUa_Memory_Free(p);
}

TEST(OpcUaCodecTest, NodeIdCopyReportsFailuresAndClearsTheTarget) {
  OpcUa_NodeId source;
  OpcUa_NodeId_Initialize(&source);
  source.IdentifierType = OpcUa_IdentifierType_String;
  source.NamespaceIndex = 3;
  OpcUa_String_AttachCopy(&source.Identifier.String, "Tank.Level");
  OpcUa_NodeId target;
  OpcUa_NodeId_Initialize(&target);
  ASSERT_EQ(OpcUa_NodeId_CopyTo(&source, &target), OpcUa_Good);
  EXPECT_EQ(target.NamespaceIndex, 3);
  // Compares the contents, so the copy must have brought the string over along with the type and
  // the namespace.
  EXPECT_EQ(OpcUa_String_StrCmp(&target.Identifier.String,
                                &source.Identifier.String),
            0);
  OpcUa_Memory_SetFailAfter(0);
  // The target still holds the string of the first copy. A failed copy must release it and leave
  // the null NodeId, numeric 0, rather than the old value or half of the new one.
  EXPECT_EQ(OpcUa_NodeId_CopyTo(&source, &target), OpcUa_BadOutOfMemory);
  OpcUa_Memory_SetFailAfter(-1);
  EXPECT_EQ(target.IdentifierType, OpcUa_IdentifierType_Numeric);
  EXPECT_EQ(target.Identifier.Numeric, 0u);
  EXPECT_EQ(OpcUa_NodeId_CopyTo(nullptr, &target), OpcUa_BadInvalidArgument);
  source.IdentifierType = 9;  // not an identifier type; nothing is freed
  EXPECT_EQ(OpcUa_NodeId_CopyTo(&source, &target), OpcUa_BadInvalidArgument);
  // The string is still allocated while the type says 9. Restoring the type tells
  // OpcUa_NodeId_Clear that there is a string to free; otherwise it would leak.
  source.IdentifierType = OpcUa_IdentifierType_String;
  OpcUa_NodeId_Clear(&source);
  OpcUa_NodeId_Clear(&target);
}

// The path that deep copies take: memory streams, encoder and decoder.
TEST(OpcUaCodecTest, StreamsEncoderAndDecoderCopyAValue) {
  OpcUa_MessageContext context;
  OpcUa_MessageContext_Initialize(&context);
  OpcUa_OutputStream* out = nullptr;
  ASSERT_EQ(OpcUa_MemoryStream_CreateWriteable(0, &out), OpcUa_Good);
  OpcUa_Encoder* encoder = nullptr;
  ASSERT_EQ(OpcUa_BinaryEncoder_Create(&encoder), OpcUa_Good);
  ASSERT_EQ(OpcUa_Encoder_Open(encoder, &context, out), OpcUa_Good);
  OpcUa_ReadValueId source;
  OpcUa_ReadValueId_Initialize(&source);
  source.NodeId.IdentifierType = OpcUa_IdentifierType_Guid;
  source.NodeId.NamespaceIndex = 2;
  source.NodeId.Identifier.Guid.Data1 = 0xDEADBEEF;
  // The last byte of the GUID, so the check after decoding shows that it was carried through to
  // its end.
  source.NodeId.Identifier.Guid.Data4[7] = 9;
  source.AttributeId = 13;
  ASSERT_EQ(OpcUa_Encoder_WriteEncodeable(encoder, &source,
                                          &OpcUa_ReadValueId_EncodeableType),
            OpcUa_Good);
  // The stream is separate from the encoder and keeps the bytes, so its buffer can be fetched
  // after the encoder is gone.
  OpcUa_Encoder_Delete(&encoder);
  const OpcUa_Byte* data;
  size_t size;
  OpcUa_MemoryStream_GetBuffer(out, &data, &size);
  OpcUa_InputStream* in = nullptr;
  ASSERT_EQ(OpcUa_MemoryStream_CreateReadable(data, size, &in), OpcUa_Good);
  // One past the end is refused. The decoding below starts at the first byte and succeeds, so the
  // failed call must also leave the position where it was.
  EXPECT_EQ(OpcUa_InputStream_SetPosition(in, size + 1), OpcUa_Bad);
  OpcUa_Decoder* decoder = nullptr;
  OpcUa_BinaryDecoder_Create(&decoder);
  OpcUa_Decoder_Open(decoder, &context, in);
  OpcUa_ReadValueId target;
  OpcUa_ReadValueId_Initialize(&target);
  ASSERT_EQ(OpcUa_Decoder_ReadEncodeable(
                decoder, &OpcUa_ReadValueId_EncodeableType, &target),
            OpcUa_Good);
  EXPECT_EQ(target.NodeId.IdentifierType, OpcUa_IdentifierType_Guid);
  EXPECT_EQ(target.NodeId.Identifier.Guid.Data1, 0xDEADBEEFu);
  EXPECT_EQ(target.NodeId.Identifier.Guid.Data4[7], 9);
  EXPECT_EQ(target.AttributeId, 13u);
  // Nothing is left to read.
  OpcUa_ReadValueId more;
  OpcUa_ReadValueId_Initialize(&more);
  // The decoder goes on from where the first value ended instead of starting over, so a second
  // read finds no bytes and has to fail.
  EXPECT_TRUE(OpcUa_IsBad(OpcUa_Decoder_ReadEncodeable(
      decoder, &OpcUa_ReadValueId_EncodeableType, &more)));
  OpcUa_Decoder_Delete(&decoder);
  OpcUa_InputStream_Delete(&in);
  // Deleted after the input stream that was created over its buffer, so `data` stays valid for as
  // long as that stream exists.
  OpcUa_OutputStream_Delete(&out);
  OpcUa_MessageContext_Clear(&context);
}

TEST(OpcUaCodecTest, CreateFaultMovesDiagnosticsAndStringTable) {
  OpcUa_RequestHeader header;
  OpcUa_RequestHeader_Initialize(&header);
  header.RequestHandle = 99;
  OpcUa_DiagnosticInfo diagnostics;
  OpcUa_DiagnosticInfo_Initialize(&diagnostics);
  // Index 0 refers to the first string of the table built below, so the diagnostics and the table
  // only make sense when they travel together.
  diagnostics.SymbolicId = 0;
  OpcUa_String_AttachCopy(&diagnostics.AdditionalInfo, "why");
  OpcUa_Int32 count = 1;
  // Allocated by the stack's allocator because the fault takes the array over and frees it with
  // the rest of the response header.
  auto* table =
      static_cast<OpcUa_String*>(OpcUa_Memory_Alloc(sizeof(OpcUa_String)));
  OpcUa_String_Initialize(table);
  OpcUa_String_AttachCopy(table, "text");
  void* fault = nullptr;
  const OpcUa_EncodeableType* type = nullptr;
  // The count and the table go in by address so that the call can empty them. The status
  // 0x40000000 is of Uncertain severity, not Bad, and must arrive in the fault unchanged.
  ASSERT_EQ(OpcUa_ServerApi_CreateFault(&header, 0x40000000, &diagnostics,
                                        &count, &table, &fault, &type),
            OpcUa_Good);
  ASSERT_EQ(type, &OpcUa_ServiceFault_EncodeableType);
  auto* f = static_cast<OpcUa_ServiceFault*>(fault);
  EXPECT_EQ(f->ResponseHeader.RequestHandle, 99u);
  EXPECT_EQ(f->ResponseHeader.ServiceResult, 0x40000000u);
  EXPECT_EQ(f->ResponseHeader.NoOfStringTable, 1);
  EXPECT_STREQ(OpcUa_String_GetRawString(
                   &f->ResponseHeader.ServiceDiagnostics.AdditionalInfo),
               "why");
  // The caller's side is empty after the move, so clearing both the originals and the fault cannot
  // free the same string twice.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(table, nullptr);
  EXPECT_TRUE(OpcUa_String_IsNull(&diagnostics.AdditionalInfo));
  // Frees the fault with the strings moved into it and sets the pointer to null. `f` points at the
  // same object and must not be used after this.
  OpcUa_EncodeableObject_Delete(type, &fault);
  EXPECT_EQ(fault, nullptr);
}

}  // namespace
