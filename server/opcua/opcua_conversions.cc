/*
 * Converts values between the server's own types and the C structures of an OPC UA stack, and
 * copies and orders those structures. Results in stack form are built by clearing the target,
 * setting its type tag, then filling the member the tag selects, so that a Clear after a failure
 * frees exactly what was built. Failed stack calls become StatusCodeException through Check, while
 * CopyNodeId reports by status code. Conversions towards the server return plain values and turn
 * node ids they cannot express into the null id. Larger conversions are composed from the smaller
 * overloads. No state is shared between calls.
 */
#include "server/opcua/opcua_conversions.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "base/strings/sys_string_conversions.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace opcua {

// The text is formatted once into a fixed member, so what() can be noexcept and needs no
// allocation, even when the status is an out-of-memory one. The message is 24 characters plus the
// terminator, well inside the 48 bytes.
StatusCodeException::StatusCodeException(OpcUa_StatusCode status)
    : status_(status) {
  std::snprintf(text_, sizeof(text_), "OPC UA status 0x%08X",
                static_cast<unsigned>(status));
}

// ---- Copies ----

void CopyString(const char* source, OpcUa_String& target) {
  OpcUa_String_Clear(&target);
  Check(OpcUa_String_AttachCopy(&target, source));
}

// The target is cleared before the source is read, so the two must not be the same string or share
// a buffer. A null source stays null and does not become an empty string.
void CopyString(const OpcUa_String& source, OpcUa_String& target) {
  OpcUa_String_Clear(&target);
  if (!source.Data) return;
  Check(OpcUa_String_CopyBytes(&target, source.Data,
                               static_cast<size_t>(source.Length)));
}

// Same contract as the string copy: clear first, keep null as null, and never pass one object as
// both source and target.
void CopyByteString(const OpcUa_ByteString& source, OpcUa_ByteString& target) {
  OpcUa_ByteString_Clear(&target);
  if (!source.Data) return;
  Check(OpcUa_ByteString_Copy(&target, source.Data,
                              static_cast<size_t>(source.Length)));
}

// Reports through its result and does not throw; callers in this layer wrap it in Check. The
// target must already be initialised, because it is cleared before anything is written, and it
// must not be the source itself.
OpcUa_StatusCode CopyNodeId(const OpcUa_NodeId* source, OpcUa_NodeId* target) {
  if (!source || !target) return OpcUa_BadInvalidArgument;
  OpcUa_NodeId_Clear(target);
  target->NamespaceIndex = source->NamespaceIndex;
  target->IdentifierType = source->IdentifierType;
  OpcUa_StatusCode status = OpcUa_Good;
  // The identifier is a union, so only the member named by the type may be touched. The type has
  // been written to the target first, which lets a later Clear pick the same member.
  switch (source->IdentifierType) {
    case OpcUa_IdentifierType_Numeric:
      target->Identifier.Numeric = source->Identifier.Numeric;
      break;
    case OpcUa_IdentifierType_String:
      // The union may still hold the bytes of another member. Initialising makes it a valid null
      // string, which is also the result for a null source and something Clear can handle if the
      // copy fails.
      OpcUa_String_Initialize(&target->Identifier.String);
      if (source->Identifier.String.Data)
        status = OpcUa_String_CopyBytes(
            &target->Identifier.String, source->Identifier.String.Data,
            static_cast<size_t>(source->Identifier.String.Length));
      break;
    case OpcUa_IdentifierType_Guid:
      target->Identifier.Guid = source->Identifier.Guid;
      break;
    case OpcUa_IdentifierType_Opaque:
      OpcUa_ByteString_Initialize(&target->Identifier.ByteString);
      if (source->Identifier.ByteString.Data)
        status = OpcUa_ByteString_Copy(
            &target->Identifier.ByteString, source->Identifier.ByteString.Data,
            static_cast<size_t>(source->Identifier.ByteString.Length));
      break;
    default:
      status = OpcUa_BadInvalidArgument;
      break;
  }
  if (OpcUa_IsBad(status)) {
    // An unknown type was already stored in the target. It is reset to numeric, which owns no
    // memory, so that Clear is not asked to interpret a union member nobody set.
    if (source->IdentifierType > OpcUa_IdentifierType_Opaque)
      target->IdentifierType = OpcUa_IdentifierType_Numeric;
    OpcUa_NodeId_Clear(target);
    // Callers see just two failures: a bad argument keeps its code, and any other failure of the
    // copy calls is reported as out of memory.
    if (status != OpcUa_BadInvalidArgument) status = OpcUa_BadOutOfMemory;
  }
  return status;
}

namespace {

// Holds everything one DeepCopy opens, so that a throw from any step releases what exists by then.
// The pointers start as null, and the destructor skips those that were never created.
struct DeepCopyStreams {
  OpcUa_MessageContext context;
  OpcUa_OutputStream* output = nullptr;
  OpcUa_InputStream* input = nullptr;
  OpcUa_Encoder* encoder = nullptr;
  OpcUa_Decoder* decoder = nullptr;

  DeepCopyStreams() { OpcUa_MessageContext_Initialize(&context); }
  ~DeepCopyStreams() {
    // The codecs go before the streams they were opened on, and the context that both codecs were
    // given goes last.
    if (encoder) OpcUa_Encoder_Delete(&encoder);
    if (decoder) OpcUa_Decoder_Delete(&decoder);
    if (input) OpcUa_InputStream_Delete(&input);
    if (output) OpcUa_OutputStream_Delete(&output);
    OpcUa_MessageContext_Clear(&context);
  }
};

}  // namespace

void DeepCopy(const OpcUa_EncodeableType& type, const void* source,
              void* target) {
  // Encoding and decoding use the same context. The copy shares no memory with the source, because
  // the target is rebuilt purely from the encoded bytes.
  DeepCopyStreams s;
  Check(OpcUa_MemoryStream_CreateWriteable(0, &s.output));
  Check(OpcUa_BinaryEncoder_Create(&s.encoder));
  Check(OpcUa_Encoder_Open(s.encoder, &s.context, s.output));
  Check(OpcUa_Encoder_WriteEncodeable(s.encoder, source, &type));
  // Encoding is finished here, before the buffer is fetched. The destructor tests this pointer
  // again, so the code relies on Delete setting it to null.
  OpcUa_Encoder_Delete(&s.encoder);
  const OpcUa_Byte* data = nullptr;
  size_t size = 0;
  Check(OpcUa_MemoryStream_GetBuffer(s.output, &data, &size));
  // The output stream stays alive until the end of the function, so its buffer remains valid for
  // as long as the decoder reads from the input stream.
  Check(OpcUa_MemoryStream_CreateReadable(data, size, &s.input));
  Check(OpcUa_BinaryDecoder_Create(&s.decoder));
  Check(OpcUa_Decoder_Open(s.decoder, &s.context, s.input));
  Check(OpcUa_Decoder_ReadEncodeable(s.decoder, &type, target));
}

void CopyExtensionObject(const OpcUa_ExtensionObject& source,
                         OpcUa_ExtensionObject& target) {
  OpcUa_ExtensionObject_Clear(&target);
  try {
    Check(CopyNodeId(&source.TypeId.NodeId, &target.TypeId.NodeId));
    CopyString(source.TypeId.NamespaceUri, target.TypeId.NamespaceUri);
    target.TypeId.ServerIndex = source.TypeId.ServerIndex;
    switch (source.Encoding) {
      case OpcUa_ExtensionObjectEncoding_EncodeableObject: {
        const OpcUa_EncodeableType* type = source.Body.EncodeableObject.Type;
        // With no type or no object there is nothing to copy. The target then keeps the type id
        // copied above and an empty body.
        if (!type || !source.Body.EncodeableObject.Object) break;
        void* body = nullptr;
        OpcUa_ExtensionObject copy;
        OpcUa_ExtensionObject_Initialize(&copy);
        // The body is built in a local object first. The target gets it only once the decode has
        // succeeded, and until then a failure is undone by clearing the local object alone.
        OpcUa_StatusCode status =
            OpcUa_EncodeableObject_CreateExtension(type, &copy, &body);
        if (OpcUa_IsBad(status)) {
          OpcUa_ExtensionObject_Clear(&copy);
          throw StatusCodeException(status);
        }
        try {
          DeepCopy(*type, source.Body.EncodeableObject.Object, body);
        } catch (...) {
          OpcUa_ExtensionObject_Clear(&copy);
          throw;
        }
        // Encoding and body move over by plain assignment, while the target keeps the type id
        // taken from the source and not the one the stack put into the local object.
        target.Encoding = copy.Encoding;
        target.Body = copy.Body;
        // The target now owns the body. Without these two resets the Clear below would free it a
        // second time; as it is, Clear releases just what is left in the local object, such as its
        // type id.
        copy.Encoding = OpcUa_ExtensionObjectEncoding_None;
        copy.Body.EncodeableObject.Object = nullptr;
        OpcUa_ExtensionObject_Clear(&copy);
        break;
      }
      case OpcUa_ExtensionObjectEncoding_Binary:
        target.Encoding = OpcUa_ExtensionObjectEncoding_Binary;
        // The encoding is set and the union member initialised before the copy, because
        // CopyByteString begins by clearing its target and the outer handler clears the whole
        // object on failure.
        OpcUa_ByteString_Initialize(&target.Body.Binary);
        CopyByteString(source.Body.Binary, target.Body.Binary);
        break;
      default:
        break;
    }
  } catch (...) {
    OpcUa_ExtensionObject_Clear(&target);
    throw;
  }
}

// ---- NodeId order ----

namespace {

// Orders by less-than and not by subtraction, which could wrap for large unsigned values: 0
// against 4000000000 gives -1.
template <class T>
int Compare3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Order by common prefix, then by length: 01 02 against 01 02 00 is equal over two bytes, so the
// lengths 2 and 3 give -1. Negative lengths count as zero, and memcmp is skipped when nothing is
// shared, so a null pointer never reaches it.
int CompareBytes(const OpcUa_Byte* a, OpcUa_Int32 a_size, const OpcUa_Byte* b,
                 OpcUa_Int32 b_size) {
  const OpcUa_Int32 n = std::min(std::max(a_size, 0), std::max(b_size, 0));
  if (n > 0) {
    int c = std::memcmp(a, b, static_cast<size_t>(n));
    if (c) return c < 0 ? -1 : 1;
  }
  return Compare3(std::max(a_size, 0), std::max(b_size, 0));
}

}  // namespace

// Namespace weighs most: numeric id 500 in namespace 1 sorts before numeric id 3 in namespace 2.
// Once the types have compared equal, both unions hold the same member and can be read alike.
// NodeIdKey uses this as its map order, so a change here changes which keys count as the same.
int CompareNodeIds(const OpcUa_NodeId& a, const OpcUa_NodeId& b) {
  if (int c = Compare3(a.NamespaceIndex, b.NamespaceIndex)) return c;
  if (int c = Compare3(a.IdentifierType, b.IdentifierType)) return c;
  switch (a.IdentifierType) {
    case OpcUa_IdentifierType_Numeric:
      return Compare3(a.Identifier.Numeric, b.Identifier.Numeric);
    case OpcUa_IdentifierType_String: {
      // Up to the first zero byte, as unsigned bytes.
      const auto* x = reinterpret_cast<const unsigned char*>(
          OpcUa_String_GetRawString(&a.Identifier.String));
      const auto* y = reinterpret_cast<const unsigned char*>(
          OpcUa_String_GetRawString(&b.Identifier.String));
      int c = std::strcmp(reinterpret_cast<const char*>(x),
                          reinterpret_cast<const char*>(y));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case OpcUa_IdentifierType_Guid: {
      const OpcUa_Guid& x = a.Identifier.Guid;
      const OpcUa_Guid& y = b.Identifier.Guid;
      if (int c = Compare3(x.Data1, y.Data1)) return c;
      if (int c = Compare3(x.Data2, y.Data2)) return c;
      if (int c = Compare3(x.Data3, y.Data3)) return c;
      int c = std::memcmp(x.Data4, y.Data4, sizeof(x.Data4));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // Unlike strings, opaque ids are compared over their full length, so zero bytes inside them
    // count.
    case OpcUa_IdentifierType_Opaque:
      return CompareBytes(
          a.Identifier.ByteString.Data, a.Identifier.ByteString.Length,
          b.Identifier.ByteString.Data, b.Identifier.ByteString.Length);
    // Two ids of the same unknown type and namespace compare equal, whatever their unions hold.
    default:
      return 0;
  }
}

NodeIdKey::NodeIdKey(const OpcUa_NodeId& id) {
  // CopyNodeId clears its target first, so the member has to be valid before the call. If Check
  // throws, the destructor does not run, but CopyNodeId has already cleared the member and nothing
  // leaks.
  OpcUa_NodeId_Initialize(&id_);
  Check(CopyNodeId(&id, &id_));
}

NodeIdKey::NodeIdKey(NodeIdKey&& other) noexcept {
  // The bitwise copy takes over any buffer the id points to. The source must then be initialised
  // and not cleared, since clearing would free the buffer that now belongs to this key.
  std::memcpy(static_cast<void*>(&id_), &other.id_, sizeof(id_));
  OpcUa_NodeId_Initialize(&other.id_);
}

NodeIdKey& NodeIdKey::operator=(NodeIdKey&& other) noexcept {
  // Without this test a self-move would free the identifier and then copy the emptied value onto
  // itself.
  if (this != &other) {
    OpcUa_NodeId_Clear(&id_);
    std::memcpy(static_cast<void*>(&id_), &other.id_, sizeof(id_));
    OpcUa_NodeId_Initialize(&other.id_);
  }
  return *this;
}

// ---- Status ----

OpcUa_StatusCode ConvertStatusCode(scada::StatusCode code) {
  // Widens the server's 16-bit codes to 32-bit OPC UA ones. Codes with a case get an exact
  // counterpart; the rest keep only good or bad: 0x0001 becomes Good, while 0x4001 and 0x8001 both
  // become Bad. Add a case when a client has to tell a code apart.
  switch (static_cast<uint16_t>(code)) {
    case 0x0000:
      return OpcUa_Good;
    case 0x8000:
      return OpcUa_Bad;
    case 0x4000:
      return 0x40000000;
    case 0x8020:
      return 0x80350000;  // BadAttributeIdInvalid
    case 0x8005:
      // The services' status for an id of no node; ids that are not
      // well-formed never reach them (IsWellFormedNodeId).
      return OpcUa_BadNodeIdUnknown;
    case 0x801F:
      return 0x805F0000;  // BadNodeClassInvalid
    default:
      return static_cast<uint16_t>(code) < 0x4000 ? OpcUa_Good : OpcUa_Bad;
  }
}

OpcUa_StatusCode ConvertValueStatus(const scada::DataValue& value) {
  const OpcUa_StatusCode status = ConvertStatusCode(value.status_code);
  // A status that is not good wins over every qualifier bit, so the table below refines good
  // values only.
  if (!OpcUa_IsGood(status)) return status;
  // Most telling first: a value with no source at all, a source gone, one
  // not connected, an invalid value, and only then an old one.
  static constexpr struct {
    scada::Qualifier bit;
    OpcUa_StatusCode status;
  } kNotGood[] = {
      {scada::qualifier::MISCONFIGURED, OpcUa_BadConfigurationError},
      {scada::qualifier::FAILED, OpcUa_BadOutOfService},
      {scada::qualifier::OFFLINE, OpcUa_BadNoCommunication},
      {scada::qualifier::BAD, OpcUa_Bad},
      {scada::qualifier::STALE, OpcUa_UncertainLastUsableValue},
  };
  // A new bit in NOT_GOOD_MASK stops the build here until it gets a row. Its place in the table
  // decides its precedence.
  static_assert((scada::qualifier::MISCONFIGURED | scada::qualifier::FAILED |
                 scada::qualifier::OFFLINE | scada::qualifier::BAD |
                 scada::qualifier::STALE) == scada::qualifier::NOT_GOOD_MASK,
                "every not-good qualifier bit has its status");
  // The first matching row wins: a value both OFFLINE and STALE is reported as BadNoCommunication,
  // not as an uncertain one.
  for (const auto& [bit, not_good] : kNotGood) {
    if (value.qualifier & bit) return not_good;
  }
  // Tested after the qualifiers, so an empty value that is also FAILED says BadOutOfService and
  // not that data is still on its way. MANUAL comes last and marks only values that are otherwise
  // good and present.
  if (value.value.is_null()) return OpcUa_BadWaitingForInitialData;
  if (value.qualifier & scada::qualifier::MANUAL)
    return OpcUa_GoodLocalOverride;
  return status;
}

// ---- Server to OPC UA ----

OpcUa_DateTime ConvertTime(base::Time time) {
  // A DateTime counts 100 ns ticks from 1601, hence the factor of ten on microseconds. 1970-01-01
  // is 11644473600000000 us and becomes 116444736000000000. The null time and times before 1601
  // give 0.
  if (time.is_null()) return 0;
  if (time.is_max()) return kMaxDateTime;
  const int64_t us = time.ToDeltaSinceWindowsEpoch().InMicroseconds();
  if (us < 0) return 0;
  // Guards the multiplication against overflow: the largest value let through is
  // 922337203685477580, and ten times that still fits in an int64.
  if (us > std::numeric_limits<int64_t>::max() / 10) return kMaxDateTime;
  return us * 10;
}

// Goes from native multibyte to wide characters to UTF-8; ClientStringToAnsi takes the same path
// in the other direction. The 1251 byte C0, for example, becomes the two bytes D0 90. The UTF-8
// text is complete before the target is cleared.
void ConvertAnsiText(const std::string& source, OpcUa_String& target) {
  const std::string utf8 = base::SysWideToUTF8(base::SysNativeMBToWide(source));
  OpcUa_String_Clear(&target);
  Check(OpcUa_String_CopyBytes(&target, utf8.data(), utf8.size()));
}

// If a string or byte copy throws, the target is left partly filled but consistent, because the
// type is set and the member initialised beforehand. The owner of the target is the one who clears
// it.
void Convert(const scada::NodeId& source, OpcUa_NodeId& target) {
  OpcUa_NodeId_Clear(&target);
  target.NamespaceIndex = source.namespace_index();
  switch (source.type()) {
    case scada::NodeIdType::Numeric:
      target.IdentifierType = OpcUa_IdentifierType_Numeric;
      target.Identifier.Numeric = source.GetNumericId();
      break;
    case scada::NodeIdType::String:
      target.IdentifierType = OpcUa_IdentifierType_String;
      OpcUa_String_Initialize(&target.Identifier.String);
      ConvertAnsiText(source.GetStringId(), target.Identifier.String);
      break;
    case scada::NodeIdType::Opaque: {
      target.IdentifierType = OpcUa_IdentifierType_Opaque;
      OpcUa_ByteString_Initialize(&target.Identifier.ByteString);
      const scada::ByteString& bytes = source.GetOpaqueId();
      Check(OpcUa_ByteString_Copy(
          &target.Identifier.ByteString,
          reinterpret_cast<const OpcUa_Byte*>(bytes.data()), bytes.size()));
      break;
    }
  }
}

void Convert(const scada::ExpandedNodeId& source,
             OpcUa_ExpandedNodeId& target) {
  OpcUa_ExpandedNodeId_Clear(&target);
  Convert(source.node_id, target.NodeId);
  // An empty URI leaves the field as the null string that Clear gave it.
  if (!source.namespace_uri.empty())
    CopyString(source.namespace_uri.c_str(), target.NamespaceUri);
  target.ServerIndex = source.server_index;
}

void Convert(const scada::QualifiedName& source, OpcUa_QualifiedName& target) {
  OpcUa_QualifiedName_Clear(&target);
  target.NamespaceIndex = source.namespace_index;
  ConvertAnsiText(source.name, target.Name);
}

// Only the text is filled in; the locale stays as Clear left it.
void Convert(const scada::LocalizedText& source, OpcUa_LocalizedText& target) {
  OpcUa_LocalizedText_Clear(&target);
  const std::string utf8 = base::SysWideToUTF8(source);
  Check(OpcUa_String_CopyBytes(&target.Text, utf8.data(), utf8.size()));
}

// The source is not read and the result is an empty object. In a variant the data type is still
// ExtensionObject, and an array keeps its length.
void Convert(const scada::ExtensionObject&, OpcUa_ExtensionObject& target) {
  OpcUa_ExtensionObject_Clear(&target);
}

namespace {

// Memory comes from the stack's allocator because the variant's Clear will free it. The value is
// initialised at once, so it can be cleared even if filling it fails.
template <class T>
T* AllocateScalar() {
  T* value = static_cast<T*>(OpcUa_Memory_Alloc(sizeof(T)));
  if (!value) throw StatusCodeException(OpcUa_BadOutOfMemory);
  StackTraits<T>::Initialize(value);
  return value;
}

// Builds a pointer-held scalar; the variant owns it as soon as it is set.
template <class T, class S>
void SetPointerScalar(OpcUa_Variant& target, OpcUa_Byte type, T*& slot,
                      const S& source) {
  // The order matters. If the allocation throws, the variant still has the null type and Clear
  // ignores the slot. Once the data type is set, a throw from Convert leaves a variant whose Clear
  // frees the scalar.
  slot = AllocateScalar<T>();
  target.Datatype = type;
  Convert(source, *slot);
}

// The elements belong to the local Vector until the last line, so a throw midway frees them and
// leaves the variant null. An empty input gives an array of length 0 with a null pointer.
template <class T, class S>
void SetArray(OpcUa_Variant& target, OpcUa_Byte type, const std::vector<S>& in,
              T*& slot) {
  Vector<T> out(static_cast<OpcUa_Int32>(in.size()));
  for (size_t i = 0; i < in.size(); ++i)
    Convert(in[i], out[static_cast<OpcUa_Int32>(i)]);
  target.Datatype = type;
  target.ArrayType = OpcUa_VariantArrayType_Array;
  // release frees whatever the slot already points to, so this depends on the variant having just
  // been cleared.
  out.release(&target.Value.Array.Length, &slot);
}

void ConvertStringForArray(const std::string& s, OpcUa_String& t) {
  ConvertAnsiText(s, t);
}

}  // namespace

// Each case sets the data type together with its union member, as the type is what tells Clear
// which member to free. On failure the target is cleared again, so a caller never sees a
// half-built variant.
void Convert(const scada::Variant& source, OpcUa_Variant& target) {
  OpcUa_Variant_Clear(&target);
  try {
    switch (source.type()) {
      case scada::Variant::BOOL:
        target.Datatype = OpcUaType_Boolean;
        target.Value.Boolean = source.get<bool>();
        break;
      case scada::Variant::INT8:
        target.Datatype = OpcUaType_SByte;
        target.Value.SByte = source.get<int8_t>();
        break;
      case scada::Variant::UINT8:
        target.Datatype = OpcUaType_Byte;
        target.Value.Byte = source.get<uint8_t>();
        break;
      case scada::Variant::INT16:
        target.Datatype = OpcUaType_Int16;
        target.Value.Int16 = source.get<int16_t>();
        break;
      case scada::Variant::UINT16:
        target.Datatype = OpcUaType_UInt16;
        target.Value.UInt16 = source.get<uint16_t>();
        break;
      case scada::Variant::INT32:
        target.Datatype = OpcUaType_Int32;
        target.Value.Int32 = source.get<int32_t>();
        break;
      case scada::Variant::UINT32:
        target.Datatype = OpcUaType_UInt32;
        target.Value.UInt32 = source.get<uint32_t>();
        break;
      case scada::Variant::INT64:
        target.Datatype = OpcUaType_Int64;
        target.Value.Int64 = source.get<int64_t>();
        break;
      case scada::Variant::UINT64:
        target.Datatype = OpcUaType_UInt64;
        target.Value.UInt64 = source.get<uint64_t>();
        break;
      case scada::Variant::DOUBLE:
        target.Datatype = OpcUaType_Double;
        target.Value.Double = source.get<double>();
        break;
      case scada::Variant::BYTE_STRING: {
        const scada::ByteString& bytes = source.get<scada::ByteString>();
        target.Datatype = OpcUaType_ByteString;
        OpcUa_ByteString_Initialize(&target.Value.ByteString);
        Check(OpcUa_ByteString_Copy(
            &target.Value.ByteString,
            reinterpret_cast<const OpcUa_Byte*>(bytes.data()), bytes.size()));
        break;
      }
      case scada::Variant::STRING:
        target.Datatype = OpcUaType_String;
        OpcUa_String_Initialize(&target.Value.String);
        ConvertAnsiText(source.get<std::string>(), target.Value.String);
        break;
      case scada::Variant::QUALIFIED_NAME:
        SetPointerScalar(target, OpcUaType_QualifiedName,
                         target.Value.QualifiedName,
                         source.get<scada::QualifiedName>());
        break;
      case scada::Variant::LOCALIZED_TEXT:
        SetPointerScalar(target, OpcUaType_LocalizedText,
                         target.Value.LocalizedText,
                         source.get<scada::LocalizedText>());
        break;
      case scada::Variant::NODE_ID:
        SetPointerScalar(target, OpcUaType_NodeId, target.Value.NodeId,
                         source.get<scada::NodeId>());
        break;
      case scada::Variant::EXPANDED_NODE_ID:
        SetPointerScalar(target, OpcUaType_ExpandedNodeId,
                         target.Value.ExpandedNodeId,
                         source.get<scada::ExpandedNodeId>());
        break;
      case scada::Variant::EXTENSION_OBJECT:
        SetPointerScalar(target, OpcUaType_ExtensionObject,
                         target.Value.ExtensionObject,
                         source.get<scada::ExtensionObject>());
        break;
      case scada::Variant::DATE_TIME:
        target.Datatype = OpcUaType_DateTime;
        target.Value.DateTime = ConvertTime(source.get<base::Time>());
        break;
      // Array types are coded as ARRAY plus the element type. No Convert overload writes an
      // OpcUa_String, so SetArray cannot serve here; the steps and the ownership are the same.
      case scada::Variant::ARRAY + scada::Variant::STRING: {
        const auto& in = source.get<std::vector<std::string>>();
        Vector<OpcUa_String> out(static_cast<OpcUa_Int32>(in.size()));
        for (size_t i = 0; i < in.size(); ++i)
          ConvertStringForArray(in[i], out[static_cast<OpcUa_Int32>(i)]);
        target.Datatype = OpcUaType_String;
        target.ArrayType = OpcUa_VariantArrayType_Array;
        out.release(&target.Value.Array.Length,
                    &target.Value.Array.Value.StringArray);
        break;
      }
      case scada::Variant::ARRAY + scada::Variant::LOCALIZED_TEXT:
        SetArray(target, OpcUaType_LocalizedText,
                 source.get<std::vector<scada::LocalizedText>>(),
                 target.Value.Array.Value.LocalizedTextArray);
        break;
      case scada::Variant::ARRAY + scada::Variant::EXTENSION_OBJECT:
        SetArray(target, OpcUaType_ExtensionObject,
                 source.get<std::vector<scada::ExtensionObject>>(),
                 target.Value.Array.Value.ExtensionObjectArray);
        break;
      default:
        break;  // empty and the other arrays: the null variant
    }
  } catch (...) {
    OpcUa_Variant_Clear(&target);
    throw;
  }
}

// The qualifier is not consulted: the status here comes from the status code alone.
// ConvertValueStatus is the function that combines both.
void Convert(const scada::DataValue& source, OpcUa_DataValue& target) {
  OpcUa_DataValue_Clear(&target);
  Convert(source.value, target.Value);
  target.StatusCode = ConvertStatusCode(source.status_code);
  target.SourceTimestamp = ConvertTime(source.source_time);
  target.ServerTimestamp = ConvertTime(source.server_time);
}

void Convert(const scada::ReferenceDescription& source,
             OpcUa_ReferenceDescription& target) {
  OpcUa_ReferenceDescription_Clear(&target);
  Convert(source.reference_type_id, target.ReferenceTypeId);
  target.IsForward = source.forward;
  // Only the inner id is written. The namespace URI and server index around it stay cleared, as do
  // the fields of the description that are not set here.
  Convert(source.node_id, target.NodeId.NodeId);
}

void Convert(const scada::BrowseResult& source, OpcUa_BrowseResult& target) {
  OpcUa_BrowseResult_Clear(&target);
  target.StatusCode = ConvertStatusCode(source.status_code);
  // The references are converted in a local array and handed over at the end, so a throw on one of
  // them frees the earlier ones and leaves the result without references.
  Vector<OpcUa_ReferenceDescription> references(
      static_cast<OpcUa_Int32>(source.references.size()));
  for (size_t i = 0; i < source.references.size(); ++i)
    Convert(source.references[i], references[static_cast<OpcUa_Int32>(i)]);
  references.release(&target.NoOfReferences, &target.References);
}

// ---- OPC UA to server ----

base::Time ConvertDateTime(OpcUa_DateTime value) {
  // Integer division drops the part below a microsecond: 116444736000000005 ticks become
  // 11644473600000000 us, exactly the 1970 limit, which is still accepted. A DateTime of 0 falls
  // below it and gives the null time.
  const int64_t us = value / 10;
  if (us < base::Time::UnixEpoch().ToDeltaSinceWindowsEpoch().InMicroseconds())
    return base::Time();
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(us));
}

namespace {

// A client string id in UTF-8 as a 1251 server id; false when it is
// ill-formed or holds a character 1251 lacks.
bool ClientStringToAnsi(const OpcUa_String& text, std::string& ansi) {
  const std::string utf8(text.Data ? text.Data : "",
                         text.Data ? static_cast<size_t>(text.Length) : 0);
  ansi = base::SysWideToNativeMB(base::SysUTF8ToWide(utf8));
  // The conversion to 1251 can lose characters without an error, so the result is converted back
  // and compared with the input. A Cyrillic letter survives; a Chinese one does not come back the
  // same and gives false. The output is written in either case, so callers must look at the result
  // first.
  return base::SysWideToUTF8(base::SysNativeMBToWide(ansi)) == utf8;
}

scada::NodeId ConvertNodeIdWithGuid(const OpcUa_NodeId& source,
                                    bool guid_as_string) {
  const auto ns = source.NamespaceIndex;
  switch (source.IdentifierType) {
    case OpcUa_IdentifierType_Numeric:
      return scada::NodeId(source.Identifier.Numeric, ns);
    case OpcUa_IdentifierType_String: {
      std::string ansi;
      if (!ClientStringToAnsi(source.Identifier.String, ansi))
        return scada::NodeId();
      return scada::NodeId(std::move(ansi), ns);
    }
    case OpcUa_IdentifierType_Guid:
      // Every GUID in a namespace maps to the same string id here, so the GUID's own value is
      // lost.
      return guid_as_string ? scada::NodeId(std::string("Guid"), ns)
                            : scada::NodeId();
    case OpcUa_IdentifierType_Opaque: {
      const OpcUa_ByteString& b = source.Identifier.ByteString;
      const char* data = reinterpret_cast<const char*>(b.Data);
      // A null pointer or a negative length gives an empty range and so an empty opaque id.
      return scada::NodeId(
          scada::ByteString(data, data + (b.Data ? std::max(b.Length, 0) : 0)),
          ns);
    }
    default:
      return scada::NodeId();
  }
}

}  // namespace

scada::NodeId ConvertNodeId(const OpcUa_NodeId& source) {
  return ConvertNodeIdWithGuid(source, false);
}

bool IsWellFormedNodeId(const OpcUa_NodeId& id) {
  switch (id.IdentifierType) {
    case OpcUa_IdentifierType_Numeric:
    case OpcUa_IdentifierType_Guid:
      return true;
    case OpcUa_IdentifierType_String: {
      const OpcUa_String& text = id.Identifier.String;
      if (!text.Data || text.Length <= 0) return false;
      // ReadUTF8Character moves the index to the last byte of the character it read, and the
      // loop's increment steps to the next one. For the bytes D0 90 41 the index goes from 0 to 1,
      // then the second round starts at 2.
      for (int i = 0; i < text.Length; ++i) {
        uint32_t code_point = 0;
        if (!base::ReadUTF8Character(text.Data, text.Length, &i, &code_point))
          return false;
      }
      // Only the encoding is judged. A valid UTF-8 string with a character that 1251 lacks passes
      // here and still converts to the null id later.
      return true;
    }
    case OpcUa_IdentifierType_Opaque:
      return id.Identifier.ByteString.Data &&
             id.Identifier.ByteString.Length > 0;
    default:
      return false;
  }
}

scada::NodeId ConvertBrowseNodeId(const OpcUa_NodeId& source) {
  return ConvertNodeIdWithGuid(source, true);
}

scada::ExpandedNodeId Convert(const OpcUa_ExpandedNodeId& source) {
  const OpcUa_String& uri = source.NamespaceUri;
  // The URI keeps its UTF-8 bytes; unlike string identifiers it is not converted to 1251.
  return scada::ExpandedNodeId(
      ConvertBrowseNodeId(source.NodeId),
      uri.Data ? std::string(uri.Data, static_cast<size_t>(uri.Length))
               : std::string(),
      source.ServerIndex);
}

scada::ReadValueId Convert(const OpcUa_ReadValueId& source) {
  scada::ReadValueId result;
  result.node_id = ConvertNodeId(source.NodeId);
  // The cast checks no range, so the number is passed on as the client sent it.
  result.attribute_id = static_cast<scada::AttributeId>(source.AttributeId);
  return result;
}

scada::BrowseDescription Convert(const OpcUa_BrowseDescription& source) {
  scada::BrowseDescription result;
  result.node_id = ConvertBrowseNodeId(source.NodeId);
  // 0 and 1 are the two single directions. Every other number, not just 2, is taken as Both, so a
  // caller that wants to reject bad values has to do so before converting.
  result.direction =
      source.BrowseDirection == 0   ? scada::BrowseDirection::Forward
      : source.BrowseDirection == 1 ? scada::BrowseDirection::Inverse
                                    : scada::BrowseDirection::Both;
  result.reference_type_id = ConvertBrowseNodeId(source.ReferenceTypeId);
  result.include_subtypes = source.IncludeSubtypes;
  return result;
}

base::TimeDelta ConvertProcessingInterval(double milliseconds) {
  // NaN fails both range comparisons below and would reach the integer cast, which is undefined
  // for it.
  if (std::isnan(milliseconds)) return base::TimeDelta();
  const double us = milliseconds * 1000.0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (us >= 9223372036854775808.0) return base::TimeDelta::Max();
  if (us <= -9223372036854775808.0) return base::TimeDelta::Min();
  // The cast is in range after the two tests and truncates towards zero: 0.5 ms gives 500 us, and
  // 0.0004 ms gives 0.
  return base::TimeDelta::FromMicroseconds(static_cast<int64_t>(us));
}

scada::AggregateFilter Convert(const OpcUa_AggregateFilter& source) {
  scada::AggregateFilter result;
  result.start_time = ConvertDateTime(source.StartTime);
  result.interval = ConvertProcessingInterval(source.ProcessingInterval);
  result.aggregate_type = ConvertNodeId(source.AggregateType);
  return result;
}

scada::MonitoringParameters Convert(const OpcUa_MonitoringParameters& source) {
  const OpcUa_ExtensionObject& filter = source.Filter;
  // The address of the type descriptor identifies the decoded structure, and that match is what
  // makes the cast below valid. The body must be present and already decoded.
  if (filter.Encoding == OpcUa_ExtensionObjectEncoding_EncodeableObject &&
      filter.Body.EncodeableObject.Type ==
          &OpcUa_AggregateFilter_EncodeableType &&
      filter.Body.EncodeableObject.Object) {
    return Convert(*static_cast<const OpcUa_AggregateFilter*>(
        filter.Body.EncodeableObject.Object));
  }
  // No filter, a filter still in binary form and a filter of another type all end here, and the
  // result does not tell them apart.
  return std::monostate();
}

}  // namespace opcua
