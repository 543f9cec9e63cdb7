/*
 * Converts OPC UA values between their in-memory structs and the binary wire form, and holds the
 * ownership rules those structs follow. A type's field table drives both directions: encoding
 * appends the fields to a Writer in table order, and decoding reads them back in that order from a
 * bounded Reader. Arrays, variants, data values and extension objects call back into the per-type
 * functions, so nesting is recursive, and a depth count in the Reader limits it when decoding. A
 * destination must be initialized before it is decoded into or cleared, because clearing frees
 * whatever pointers it holds. The memory functions share one process-wide countdown that can make
 * allocations fail on demand.
 */
#include "server/opcua/stack/opcua_codec.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// Below 0 the countdown is off. From 0 up it is the number of allocations that still succeed: set
// to 2, two allocations pass, the third returns null, and so do later ones until the countdown is
// set again.
std::atomic<int64_t> g_opcua_alloc_fail_after{-1};

}  // namespace

// ---- Memory ----

void* OpcUa_Memory_Alloc(size_t size) {
  int64_t left = g_opcua_alloc_fail_after.load(std::memory_order_relaxed);
  if (left >= 0) {
    if (left == 0) return nullptr;
    g_opcua_alloc_fail_after.fetch_sub(1, std::memory_order_relaxed);
  }
  // A request for 0 bytes still takes one, because malloc(0) may return null and callers read null
  // as out of memory. It also gives an empty byte string a non-null Data, which is what tells it
  // from a null one.
  return std::malloc(size == 0 ? 1 : size);
}

void* OpcUa_Memory_ReAlloc(void* buffer, size_t size) {
  // A reallocation obeys an exhausted countdown but does not use it up: with 1 left, reallocations
  // pass until an allocation takes that one. On a null result the old buffer is still valid and
  // still belongs to the caller.
  if (g_opcua_alloc_fail_after.load(std::memory_order_relaxed) == 0)
    return nullptr;
  return std::realloc(buffer, size == 0 ? 1 : size);
}

void OpcUa_Memory_Free(void* buffer) { std::free(buffer); }

OpcUa_StatusCode OpcUa_Memory_MemCpy(void* dst, size_t dst_size,
                                     const void* src, size_t count) {
  // A count beyond the destination is refused whole, with nothing copied. Null pointers are
  // accepted only together with a count of 0.
  if (count > dst_size || (count && (!dst || !src)))
    return OpcUa_BadInvalidArgument;
  if (count) std::memcpy(dst, src, count);
  return OpcUa_Good;
}

void OpcUa_Memory_SetFailAfter(OpcUa_Int64 successes) {
  // Every negative number is stored as -1, so any of them turns the countdown off.
  g_opcua_alloc_fail_after.store(successes < 0 ? -1 : successes);
}

OpcUa_DateTime OpcUa_DateTime_UtcNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // 1601-01-01 to 1970-01-01 in 100 ns units.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  // Seconds become 100 ns units by a factor of 10,000,000 and nanoseconds by a division that drops
  // the rest. One second and 250 ns after the 1970 epoch gives kEpochDelta + 10000000 + 2.
  return kEpochDelta + int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// ---- Strings ----

void OpcUa_String_Initialize(OpcUa_String* value) {
  // A null string has no Data; an empty one has Data and Length 0. The difference reaches the
  // wire, where null is written as length -1 and empty as 0.
  value->Length = 0;
  value->Data = nullptr;
}

void OpcUa_String_Clear(OpcUa_String* value) {
  // Frees whatever Data holds, so an uninitialized string must not come here. The reset afterwards
  // makes a second clear harmless.
  OpcUa_Memory_Free(value->Data);
  OpcUa_String_Initialize(value);
}

OpcUa_StatusCode OpcUa_String_CopyBytes(OpcUa_String* value,
                                        const OpcUa_CharA* data,
                                        size_t length) {
  // The limit keeps both the length and the length plus its terminator within a signed 32-bit
  // number: 0x7FFFFFFE + 1 is 0x7FFFFFFF.
  if (length > 0x7FFFFFFE) return OpcUa_BadInvalidArgument;
  // The new copy is made before the old content is freed. So `data` may point into the very string
  // being replaced, and running out of memory leaves that string as it was.
  auto* copy = static_cast<char*>(OpcUa_Memory_Alloc(length + 1));
  if (!copy) return OpcUa_BadOutOfMemory;
  if (length) std::memcpy(copy, data, length);
  // The terminator is not counted in Length. It lets the raw pointer be used as a C string, though
  // such a reader stops at the first zero byte inside the text while Length still covers all of
  // it.
  copy[length] = 0;
  OpcUa_String_Clear(value);
  value->Data = copy;
  value->Length = int32_t(length);
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_String_AttachCopy(OpcUa_String* value,
                                         const OpcUa_CharA* text) {
  if (!value) return OpcUa_BadInvalidArgument;
  // Null text gives a null string, while "" goes on to CopyBytes and gives an empty, non-null one.
  if (!text) {
    OpcUa_String_Clear(value);
    return OpcUa_Good;
  }
  return OpcUa_String_CopyBytes(value, text, std::strlen(text));
}

OpcUa_StatusCode OpcUa_String_StrnCpy(OpcUa_String* dst,
                                      const OpcUa_String* src) {
  if (!dst || !src) return OpcUa_BadInvalidArgument;
  // Null stays null here; passing it to CopyBytes with length 0 would turn it into an empty string
  // and change what is later encoded.
  if (!src->Data) {
    OpcUa_String_Clear(dst);
    return OpcUa_Good;
  }
  return OpcUa_String_CopyBytes(dst, src->Data, size_t(src->Length));
}

const OpcUa_CharA* OpcUa_String_GetRawString(const OpcUa_String* value) {
  // The pointer is borrowed: it lasts until the string is cleared or assigned, and for a null
  // string it is a literal that must not be freed.
  return value && value->Data ? value->Data : "";
}

OpcUa_UInt32 OpcUa_String_StrLen(const OpcUa_String* value) {
  return value && value->Data ? OpcUa_UInt32(value->Length) : 0;
}

OpcUa_Boolean OpcUa_String_IsNull(const OpcUa_String* value) {
  return !value || !value->Data;
}

OpcUa_Boolean OpcUa_String_IsEmpty(const OpcUa_String* value) {
  return OpcUa_String_StrLen(value) == 0;
}

OpcUa_Int32 OpcUa_String_StrCmp(const OpcUa_String* a, const OpcUa_String* b) {
  // Null and empty both count as length 0 and so compare equal. The common prefix decides first,
  // then the length: for "ab" and "abc" the first 2 bytes match and 2 < 3 gives -1.
  uint32_t la = OpcUa_String_StrLen(a), lb = OpcUa_String_StrLen(b);
  int c = std::memcmp(OpcUa_String_GetRawString(a),
                      OpcUa_String_GetRawString(b), la < lb ? la : lb);
  if (c) return c < 0 ? -1 : 1;
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

void OpcUa_ByteString_Initialize(OpcUa_ByteString* value) {
  value->Length = 0;
  value->Data = nullptr;
}

void OpcUa_ByteString_Clear(OpcUa_ByteString* value) {
  OpcUa_Memory_Free(value->Data);
  OpcUa_ByteString_Initialize(value);
}

OpcUa_StatusCode OpcUa_ByteString_Copy(OpcUa_ByteString* dst,
                                       const OpcUa_Byte* data, size_t length) {
  if (length > 0x7FFFFFFE) return OpcUa_BadInvalidArgument;
  // No terminator is added, unlike for strings. As there, the copy comes before the old content is
  // freed, so a failure keeps the old value.
  auto* copy = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(length));
  if (!copy) return OpcUa_BadOutOfMemory;
  if (length) std::memcpy(copy, data, length);
  OpcUa_ByteString_Clear(dst);
  dst->Data = copy;
  dst->Length = int32_t(length);
  return OpcUa_Good;
}

// ---- Built-in Initialize / Clear ----

void OpcUa_NodeId_Initialize(OpcUa_NodeId* value) {
  // The codec relies on all zeros being the numeric identifier 0 in namespace 0: ReadNodeId does
  // not set IdentifierType for its numeric forms.
  std::memset(value, 0, sizeof(*value));
}

void OpcUa_NodeId_Clear(OpcUa_NodeId* value) {
  // Only string and opaque identifiers own memory, and IdentifierType says which union member
  // holds it. The final reset returns the type to numeric, so clearing again frees nothing.
  if (value->IdentifierType == OpcUa_IdentifierType_String)
    OpcUa_String_Clear(&value->Identifier.String);
  else if (value->IdentifierType == OpcUa_IdentifierType_Opaque)
    OpcUa_ByteString_Clear(&value->Identifier.ByteString);
  OpcUa_NodeId_Initialize(value);
}

OpcUa_StatusCode OpcUa_NodeId_CopyTo(const OpcUa_NodeId* src,
                                     OpcUa_NodeId* dst) {
  if (!src || !dst) return OpcUa_BadInvalidArgument;
  // The destination is emptied before the source is read, so the two must be different objects.
  // Any later failure leaves the destination as a null id, not with its former value.
  OpcUa_NodeId_Clear(dst);
  OpcUa_StatusCode status = OpcUa_Good;
  switch (src->IdentifierType) {
    case OpcUa_IdentifierType_Numeric:
    // These identifiers lie wholly inside the struct, so an assignment copies them. For the other
    // two kinds it would leave both ids owning one buffer.
    case OpcUa_IdentifierType_Guid:
      *dst = *src;
      return OpcUa_Good;
    case OpcUa_IdentifierType_String:
      status = OpcUa_String_StrnCpy(&dst->Identifier.String,
                                    &src->Identifier.String);
      break;
    case OpcUa_IdentifierType_Opaque:
      if (src->Identifier.ByteString.Data) {
        status = OpcUa_ByteString_Copy(
            &dst->Identifier.ByteString, src->Identifier.ByteString.Data,
            size_t(src->Identifier.ByteString.Length));
      }
      break;
    default:
      return OpcUa_BadInvalidArgument;
  }
  if (OpcUa_IsBad(status)) {
    OpcUa_NodeId_Clear(dst);
    return status;
  }
  // The type is set only once the identifier's memory is in place, so the destination is never
  // marked as owning a buffer it does not have.
  dst->IdentifierType = src->IdentifierType;
  dst->NamespaceIndex = src->NamespaceIndex;
  return OpcUa_Good;
}

void OpcUa_ExpandedNodeId_Initialize(OpcUa_ExpandedNodeId* value) {
  std::memset(value, 0, sizeof(*value));
}
void OpcUa_ExpandedNodeId_Clear(OpcUa_ExpandedNodeId* value) {
  OpcUa_NodeId_Clear(&value->NodeId);
  OpcUa_String_Clear(&value->NamespaceUri);
  value->ServerIndex = 0;
}
void OpcUa_QualifiedName_Initialize(OpcUa_QualifiedName* value) {
  std::memset(value, 0, sizeof(*value));
}
void OpcUa_QualifiedName_Clear(OpcUa_QualifiedName* value) {
  OpcUa_String_Clear(&value->Name);
  value->NamespaceIndex = 0;
}
void OpcUa_LocalizedText_Initialize(OpcUa_LocalizedText* value) {
  std::memset(value, 0, sizeof(*value));
}
void OpcUa_LocalizedText_Clear(OpcUa_LocalizedText* value) {
  OpcUa_String_Clear(&value->Locale);
  OpcUa_String_Clear(&value->Text);
}
void OpcUa_DiagnosticInfo_Initialize(OpcUa_DiagnosticInfo* value) {
  std::memset(value, 0, sizeof(*value));
  // These four are indexes for which 0 is a real value, so -1 marks them absent and the encoder
  // leaves out a field that is -1. This is why zeroing alone does not initialize a DiagnosticInfo.
  value->SymbolicId = -1;
  value->NamespaceUri = -1;
  value->Locale = -1;
  value->LocalizedText = -1;
}
void OpcUa_DiagnosticInfo_Clear(OpcUa_DiagnosticInfo* value) {
  OpcUa_String_Clear(&value->AdditionalInfo);
  // Each inner info is a separate allocation owned by the one around it. Its contents go first,
  // which walks down the whole chain, and then its own block.
  if (value->InnerDiagnosticInfo) {
    OpcUa_DiagnosticInfo_Clear(value->InnerDiagnosticInfo);
    OpcUa_Memory_Free(value->InnerDiagnosticInfo);
  }
  OpcUa_DiagnosticInfo_Initialize(value);
}
void OpcUa_ExtensionObject_Initialize(OpcUa_ExtensionObject* value) {
  std::memset(value, 0, sizeof(*value));
}
void OpcUa_ExtensionObject_Clear(OpcUa_ExtensionObject* value) {
  // Encoding tells which member of the Body union is live, so it has to be read before anything is
  // reset. With no body, only the type id has memory to release.
  switch (value->Encoding) {
    case OpcUa_ExtensionObjectEncoding_Binary:
      OpcUa_ByteString_Clear(&value->Body.Binary);
      break;
    case OpcUa_ExtensionObjectEncoding_Xml:
      OpcUa_ByteString_Clear(&value->Body.Xml);
      break;
    case OpcUa_ExtensionObjectEncoding_EncodeableObject:
      // A decoded body can be released only through its type, which knows the fields that own
      // memory; the object needs both pointers for that.
      if (value->Body.EncodeableObject.Object &&
          value->Body.EncodeableObject.Type) {
        OpcUa_EncodeableObject_Delete(value->Body.EncodeableObject.Type,
                                      &value->Body.EncodeableObject.Object);
      }
      break;
    default:
      break;
  }
  OpcUa_ExpandedNodeId_Clear(&value->TypeId);
  OpcUa_ExtensionObject_Initialize(value);
}

OpcUa_StatusCode OpcUa_ExtensionObject_Create(OpcUa_ExtensionObject** value) {
  if (!value) return OpcUa_BadInvalidArgument;
  *value = static_cast<OpcUa_ExtensionObject*>(
      OpcUa_Memory_Alloc(sizeof(OpcUa_ExtensionObject)));
  if (!*value) return OpcUa_BadOutOfMemory;
  OpcUa_ExtensionObject_Initialize(*value);
  return OpcUa_Good;
}

void OpcUa_ExtensionObject_Delete(OpcUa_ExtensionObject** value) {
  if (!value || !*value) return;
  OpcUa_ExtensionObject_Clear(*value);
  OpcUa_Memory_Free(*value);
  *value = nullptr;
}

void OpcUa_Variant_Initialize(OpcUa_Variant* value) {
  std::memset(value, 0, sizeof(*value));
}
void OpcUa_DataValue_Initialize(OpcUa_DataValue* value) {
  std::memset(value, 0, sizeof(*value));
}
void OpcUa_DataValue_Clear(OpcUa_DataValue* value) {
  // The variant is the only part of a DataValue that can own memory; the rest is plain numbers.
  OpcUa_Variant_Clear(&value->Value);
  OpcUa_DataValue_Initialize(value);
}

OpcUa_StatusCode OpcUa_EncodeableObject_Create(const OpcUa_EncodeableType* type,
                                               void** object) {
  if (!type || !object) return OpcUa_BadInvalidArgument;
  *object = OpcUa_Memory_Alloc(type->AllocationSize);
  if (!*object) return OpcUa_BadOutOfMemory;
  // Initializing at once means the new object can be cleared or deleted even if filling it in
  // fails part way. On success the caller owns it and gives it back through
  // OpcUa_EncodeableObject_Delete.
  type->Initialize(*object);
  return OpcUa_Good;
}

void OpcUa_EncodeableObject_Delete(const OpcUa_EncodeableType* type,
                                   void** object) {
  if (!type || !object || !*object) return;
  type->Clear(*object);
  OpcUa_Memory_Free(*object);
  *object = nullptr;
}

OpcUa_StatusCode OpcUa_EncodeableObject_CreateExtension(
    const OpcUa_EncodeableType* type, OpcUa_ExtensionObject* extension,
    void** object) {
  if (!type || !extension || !object) return OpcUa_BadInvalidArgument;
  void* body = nullptr;
  // The body is created before the extension is cleared, so when memory runs out the extension
  // keeps its old content.
  OpcUa_StatusCode status = OpcUa_EncodeableObject_Create(type, &body);
  if (OpcUa_IsBad(status)) return status;
  OpcUa_ExtensionObject_Clear(extension);
  // Clearing has left the id numeric and in namespace 0, so only the number needs setting. The
  // `object` handed back is a second pointer to the body: the extension owns it, and the caller
  // fills it in but must not free it.
  extension->TypeId.NodeId.Identifier.Numeric = type->BinaryEncodingTypeId;
  extension->Encoding = OpcUa_ExtensionObjectEncoding_EncodeableObject;
  extension->Body.EncodeableObject.Object = body;
  extension->Body.EncodeableObject.Type = type;
  *object = body;
  return OpcUa_Good;
}

namespace opcua_stack_detail {

namespace {

// Indexed by the built-in type number, so the order of the entries must follow those numbers.
// Entry 0 is the null type with no size; the others run from Boolean at 1 to DiagnosticInfo at 25.
constexpr size_t kBuiltInSizes[26] = {
    0,
    sizeof(OpcUa_Boolean),
    sizeof(OpcUa_SByte),
    sizeof(OpcUa_Byte),
    sizeof(OpcUa_Int16),
    sizeof(OpcUa_UInt16),
    sizeof(OpcUa_Int32),
    sizeof(OpcUa_UInt32),
    sizeof(OpcUa_Int64),
    sizeof(OpcUa_UInt64),
    sizeof(OpcUa_Float),
    sizeof(OpcUa_Double),
    sizeof(OpcUa_String),
    sizeof(OpcUa_DateTime),
    sizeof(OpcUa_Guid),
    sizeof(OpcUa_ByteString),
    sizeof(OpcUa_XmlElement),
    sizeof(OpcUa_NodeId),
    sizeof(OpcUa_ExpandedNodeId),
    sizeof(OpcUa_StatusCode),
    sizeof(OpcUa_QualifiedName),
    sizeof(OpcUa_LocalizedText),
    sizeof(OpcUa_ExtensionObject),
    sizeof(OpcUa_DataValue),
    sizeof(OpcUa_Variant),
    sizeof(OpcUa_DiagnosticInfo),
};

// Scalars of these types sit behind a pointer inside a Variant.
bool VariantScalarIsPointer(uint8_t type) {
  // Encoding, decoding and clearing of variants all ask this function, and they must agree, or an
  // inline value would be followed as a pointer. Strings and byte strings are not listed: their
  // small structs sit in the variant itself. Variant is absent because a scalar variant directly
  // inside another is refused in both directions.
  switch (type) {
    case OpcUaType_Guid:
    case OpcUaType_NodeId:
    case OpcUaType_ExpandedNodeId:
    case OpcUaType_QualifiedName:
    case OpcUaType_LocalizedText:
    case OpcUaType_ExtensionObject:
    case OpcUaType_DataValue:
    case OpcUaType_DiagnosticInfo:
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kMaxMatrixDimensions = 32;

// Scalars that lie in memory as on the wire.
bool IsPlainType(uint8_t t) {
  // None of these types owns memory, and each is 1, 2, 4 or 8 bytes, as CopyPlain needs. A Guid
  // owns nothing either, but it is 16 bytes and sits behind a pointer in a variant, so it takes
  // the general path.
  return (t >= OpcUaType_Boolean && t <= OpcUaType_Double) ||
         t == OpcUaType_DateTime || t == OpcUaType_StatusCode;
}

// The largest encoding of a plain DataValue, 34 bytes: mask, type byte, value, status, source time
// stamp, its picoseconds, server time stamp, its picoseconds. Encode buffers are sized by it
// without further checks, so a field added to the encoder must be added here.
constexpr size_t kMaxPlainDataValue = 1 + 1 + 8 + 4 + 8 + 2 + 8 + 2;

// Copies a plain scalar of `size` bytes with a fixed-size copy, which the
// compiler turns into one move.
inline void CopyPlain(void* dst, const void* src, size_t size) {
  // Sizes other than 1, 2 and 4 are taken to be 8, so this must be called only with the size of a
  // plain type.
  switch (size) {
    case 1: std::memcpy(dst, src, 1); break;
    case 2: std::memcpy(dst, src, 2); break;
    case 4: std::memcpy(dst, src, 4); break;
    default: std::memcpy(dst, src, 8); break;
  }
}

// Encodes a DataValue whose value is empty or a plain scalar (the common
// case) into `buffer`; 0 for any other DataValue.
size_t EncodePlainDataValue(const OpcUa_DataValue& d, uint8_t* buffer) {
  // `buffer` needs kMaxPlainDataValue bytes free. A handled DataValue takes at least its mask
  // byte, even when it is wholly empty, so a result of 0 cannot be mistaken for success.
  const OpcUa_Variant& v = d.Value;
  if (v.Datatype != OpcUaType_Null &&
      (v.ArrayType != OpcUa_VariantArrayType_Scalar || !IsPlainType(v.Datatype)))
    return 0;
  // The most common of all: an 8-byte value with both time stamps.
  if (v.Datatype != OpcUaType_Null && kBuiltInSizes[v.Datatype] == 8 &&
      !d.StatusCode && d.SourceTimestamp && d.ServerTimestamp &&
      !d.SourcePicoseconds && !d.ServerPicoseconds) {
    // 0x0D is 0x01 for the value, 0x04 for the source time stamp and 0x08 for the server one. The
    // length is fixed: 1 for the mask, 1 for the type and three times 8, which makes 26.
    buffer[0] = 0x0D;
    buffer[1] = v.Datatype;
    std::memcpy(buffer + 2, &v.Value, 8);
    std::memcpy(buffer + 10, &d.SourceTimestamp, 8);
    std::memcpy(buffer + 18, &d.ServerTimestamp, 8);
    return 26;
  }
  // The mask's byte is skipped now and filled in at the end, once the fields present are known. An
  // Int32 with only a status code gives mask 0x03 and 1 + 1 + 4 + 4 = 10 bytes.
  uint8_t* p = buffer + 1;
  uint8_t mask = 0;
  if (v.Datatype != OpcUaType_Null) {
    mask |= 0x01;
    *p++ = v.Datatype;
    // A Boolean is written as exactly 0 or 1 and not copied from memory.
    if (v.Datatype == OpcUaType_Boolean) {
      *p++ = v.Value.Boolean ? 1 : 0;
    } else {
      size_t size = kBuiltInSizes[v.Datatype];
      CopyPlain(p, &v.Value, size);
      p += size;
    }
  }
  if (d.StatusCode) {
    mask |= 0x02;
    std::memcpy(p, &d.StatusCode, 4);
    p += 4;
  }
  if (d.SourceTimestamp) {
    mask |= 0x04;
    std::memcpy(p, &d.SourceTimestamp, 8);
    p += 8;
  }
  // The wire order is not the order of the mask bits: the source picoseconds (0x10) come before
  // the server time stamp (0x08). The decoder reads in the same order, so the two must change
  // together.
  if (d.SourcePicoseconds) {
    mask |= 0x10;
    std::memcpy(p, &d.SourcePicoseconds, 2);
    p += 2;
  }
  if (d.ServerTimestamp) {
    mask |= 0x08;
    std::memcpy(p, &d.ServerTimestamp, 8);
    p += 8;
  }
  if (d.ServerPicoseconds) {
    mask |= 0x20;
    std::memcpy(p, &d.ServerPicoseconds, 2);
    p += 2;
  }
  buffer[0] = mask;
  return size_t(p - buffer);
}

// The rest of a DataValue after its mask, when its value is absent or a
// plain scalar: one bounds check, then read in place; nothing nests below.
bool DecodePlainDataValueBody(Reader& r, uint8_t mask, OpcUa_DataValue* d) {
  // The mask byte has been read already, and `d` must be initialized, since absent fields are not
  // touched. On false neither `d` nor the reader's position has changed.
  const uint8_t* p = r.current();
  size_t left = r.remaining();
  // The 25 bytes are the encoder's 26-byte form less the mask. The length is tested first, so the
  // type byte is looked at only when it is there.
  if (mask == 0x0D && left >= 25 && IsPlainType(p[0]) &&
      kBuiltInSizes[p[0]] == 8) {
    d->Value.Datatype = p[0];
    std::memcpy(&d->Value.Value, p + 1, 8);
    std::memcpy(&d->SourceTimestamp, p + 9, 8);
    std::memcpy(&d->ServerTimestamp, p + 17, 8);
    r.Seek(r.position() + 25);
    return true;
  }
  size_t value_size = 0;
  uint8_t type = 0;
  if (mask & 0x01) {
    if (left < 1) return false;
    type = p[0];
    // Callers come here with a value only if its type byte is plain, so the lookup stays within
    // the table and gives a size that CopyPlain handles.
    value_size = 1 + kBuiltInSizes[type];
  }
  // Adding up every field announced by the mask lets one comparison cover all the reads below. For
  // mask 0x13 with an Int16 this is 3 for type and value, 4 for the status and 2 for the source
  // picoseconds: 9 bytes.
  size_t need = value_size + ((mask & 0x02) ? 4 : 0) + ((mask & 0x04) ? 8 : 0) +
                ((mask & 0x10) ? 2 : 0) + ((mask & 0x08) ? 8 : 0) +
                ((mask & 0x20) ? 2 : 0);
  if (left < need) return false;
  if (mask & 0x01) {
    // Any byte but 0 counts as true. It is converted and not copied, since a C++ bool may hold
    // only 0 or 1. ArrayType stays as initialized, which means scalar.
    if (type == OpcUaType_Boolean)
      d->Value.Value.Boolean = p[1] != 0;
    else
      CopyPlain(&d->Value.Value, p + 1, value_size - 1);
    d->Value.Datatype = type;
    p += value_size;
  }
  if (mask & 0x02) {
    std::memcpy(&d->StatusCode, p, 4);
    p += 4;
  }
  if (mask & 0x04) {
    std::memcpy(&d->SourceTimestamp, p, 8);
    p += 8;
  }
  if (mask & 0x10) {
    std::memcpy(&d->SourcePicoseconds, p, 2);
    p += 2;
  }
  if (mask & 0x08) {
    std::memcpy(&d->ServerTimestamp, p, 8);
    p += 8;
  }
  if (mask & 0x20) std::memcpy(&d->ServerPicoseconds, p, 2);
  r.Seek(r.position() + need);
  return true;
}

// Tells whether a DataValue owns no memory. A zeroed element that decoding never reached qualifies
// too, so the cleanup of a half-read array passes over it.
bool IsPlainDataValue(const OpcUa_DataValue& d) {
  return d.Value.Datatype == OpcUaType_Null ||
         (d.Value.ArrayType == OpcUa_VariantArrayType_Scalar &&
          IsPlainType(d.Value.Datatype));
}

// Declared ahead because the calls form a loop: an array may hold data values, a data value holds
// a variant, and a variant may hold an array.
OpcUa_StatusCode EncodeDataValue(Writer& w, const OpcUa_DataValue& d);
OpcUa_StatusCode DecodeDataValue(Reader& r, OpcUa_DataValue* d);

// Releases what the elements own and then the block itself. `type` is used only for structures and
// may be null for other kinds. With a count of 0 or below no element is visited, but the block is
// still freed.
void ClearArray(uint8_t kind, const OpcUa_EncodeableType* type, int32_t count,
                void* elements) {
  if (!elements) return;
  size_t size = kind == kStructureKind ? type->AllocationSize : BuiltInSize(kind);
  auto* p = static_cast<uint8_t*>(elements);
  // Arrays of data values are often large and mostly plain, so elements without memory of their
  // own are skipped instead of being reset one by one in a block about to be freed.
  if (kind == OpcUaType_DataValue) {
    auto* values = static_cast<OpcUa_DataValue*>(elements);
    for (int32_t i = 0; i < count; ++i) {
      if (!IsPlainDataValue(values[i])) OpcUa_DataValue_Clear(&values[i]);
    }
  } else if (kind == kStructureKind || !(kind <= OpcUaType_Double ||
                                         kind == OpcUaType_DateTime ||
                                         kind == OpcUaType_Guid ||
                                         kind == OpcUaType_StatusCode)) {
    // What remains are structures and the built-in types that can own memory; numbers, Guids, time
    // stamps and status codes need no visit.
    for (int32_t i = 0; i < count; ++i) {
      if (kind == kStructureKind)
        type->Clear(p + size * size_t(i));
      else
        ClearBuiltIn(kind, p + size * size_t(i));
    }
  }
  OpcUa_Memory_Free(elements);
}

OpcUa_StatusCode EncodeArray(Writer& w, uint8_t kind,
                             const OpcUa_EncodeableType* type, int32_t count,
                             const void* elements) {
  if (count <= 0) {
    // A null array (-1) stays null; an empty one writes 0.
    return w.WriteLe<int32_t>(count < 0 ? -1 : 0)
               ? OpcUa_Good
               : OpcUa_BadEncodingLimitsExceeded;
  }
  // A positive count without elements is refused before the length is written, so no length goes
  // out that its elements do not follow.
  if (!elements) return OpcUa_BadEncodingError;
  if (!w.WriteLe<int32_t>(count)) return OpcUa_BadEncodingLimitsExceeded;
  size_t size = kind == kStructureKind ? type->AllocationSize : BuiltInSize(kind);
  auto* p = static_cast<const uint8_t*>(elements);
  // Plain numbers are laid out as on the wire on this little-endian host.
  if (kind >= OpcUaType_SByte && kind <= OpcUaType_Double &&
      kind != OpcUaType_Boolean) {
    // The whole block goes out in one write. Booleans are left to the loop at the end, which
    // writes each as 0 or 1.
    return w.Write(p, size * size_t(count)) ? OpcUa_Good
                                            : OpcUa_BadEncodingLimitsExceeded;
  }
  if (kind == OpcUaType_DataValue) {
    // Plain values gather in a block that goes out in one write.
    uint8_t block[4096];
    size_t used = 0;
    const auto* values = static_cast<const OpcUa_DataValue*>(elements);
    for (int32_t i = 0; i < count; ++i) {
      // The block is flushed whenever the largest plain value might not fit, here once more than
      // 4096 - 34 = 4062 bytes are used. That is why EncodePlainDataValue needs no bounds check of
      // its own.
      if (used + kMaxPlainDataValue > sizeof(block)) {
        if (!w.Write(block, used)) return OpcUa_BadEncodingLimitsExceeded;
        used = 0;
      }
      if (size_t n = EncodePlainDataValue(values[i], block + used)) {
        used += n;
        continue;
      }
      // What has gathered must go out before the general encoder writes straight to `w`, or this
      // element would land ahead of earlier ones.
      if (!w.Write(block, used)) return OpcUa_BadEncodingLimitsExceeded;
      used = 0;
      OpcUa_StatusCode s = EncodeDataValue(w, values[i]);
      if (OpcUa_IsBad(s)) return s;
    }
    return w.Write(block, used) ? OpcUa_Good : OpcUa_BadEncodingLimitsExceeded;
  }
  for (int32_t i = 0; i < count; ++i) {
    OpcUa_StatusCode s =
        kind == kStructureKind
            ? EncodeStructure(w, type, p + size * size_t(i))
            : EncodeBuiltIn(w, kind, p + size * size_t(i));
    if (OpcUa_IsBad(s)) return s;
  }
  return OpcUa_Good;
}

// Reads an array length: -1 is null, other negatives and lengths that the
// bytes left cannot hold (every element takes a byte at least) are errors.
OpcUa_StatusCode ReadArrayLength(Reader& r, int32_t* count) {
  if (!r.ReadLe(count)) return OpcUa_BadDecodingError;
  if (*count < -1) return OpcUa_BadDecodingError;
  // The budget is optional. Where there is one, its count of elements runs down across all the
  // arrays read with it, so many moderate arrays are limited as well as one large one.
  DecodeBudget* budget = r.budget();
  // The limits are tested before the bytes left, so an oversized length is reported as a limit
  // error and not as bad data. The budget is flagged for either limit, which marks this error as
  // one about element counts.
  if (*count > r.context()->Limits.MaxArrayLength ||
      (budget && *count > 0 && size_t(*count) > budget->elements_left)) {
    if (budget) budget->too_many_elements = true;
    return OpcUa_BadEncodingLimitsExceeded;
  }
  // This comes before any allocation: a length of 1,000,000 with 10 bytes left fails here and does
  // not reserve room for a million elements.
  if (*count > 0 && size_t(*count) > r.remaining())
    return OpcUa_BadDecodingError;
  // The elements are charged before they are decoded and are not credited back if decoding then
  // fails.
  if (budget && *count > 0) budget->elements_left -= size_t(*count);
  return OpcUa_Good;
}

// `count` must come from ReadArrayLength, which has bounded it. On success the caller owns the
// block; for a null or empty array, and on failure, `elements` is null and nothing is left to
// free.
OpcUa_StatusCode DecodeArrayElements(Reader& r, uint8_t kind,
                                     const OpcUa_EncodeableType* type,
                                     int32_t count, void** elements) {
  *elements = nullptr;
  if (count <= 0) return OpcUa_Good;
  size_t size = kind == kStructureKind ? type->AllocationSize : BuiltInSize(kind);
  auto* p = static_cast<uint8_t*>(OpcUa_Memory_Alloc(size * size_t(count)));
  if (!p) return OpcUa_BadOutOfMemory;
  // Numbers are copied in one read, and every byte pattern is a valid value for them. Booleans are
  // left out because each byte has to be turned into a proper bool.
  if (kind >= OpcUaType_SByte && kind <= OpcUaType_Double) {
    if (!r.Read(p, size * size_t(count))) {
      OpcUa_Memory_Free(p);
      return OpcUa_BadDecodingError;
    }
    *elements = p;
    return OpcUa_Good;
  }
  // All elements are initialized before the first is decoded, so that a failure part way can clear
  // the whole array, including elements not yet reached. Zeroing is enough except for structures,
  // which may contain a DiagnosticInfo, and for DiagnosticInfo itself with its -1 fields.
  if (kind == kStructureKind || kind == OpcUaType_DiagnosticInfo) {
    for (int32_t i = 0; i < count; ++i) {
      if (kind == kStructureKind)
        type->Initialize(p + size * size_t(i));
      else
        InitializeBuiltIn(kind, p + size * size_t(i));
    }
  } else {
    std::memset(p, 0, size * size_t(count));
  }
  if (kind == OpcUaType_DataValue) {
    // Plain values are read in place without the nesting bookkeeping.
    auto* values = reinterpret_cast<OpcUa_DataValue*>(p);
    // Declared outside the loop because its final value tells the outcome: `count` means all were
    // read, -1 means the nesting limit was hit, and any other value is the index at which the data
    // could not be decoded.
    int32_t i = 0;
    for (; i < count; ++i) {
      uint8_t mask;
      if (!r.ReadLe(&mask)) break;
      // Looks at the variant's type byte without consuming it. With no bytes left, 0 stands in;
      // that is not plain, so the general decoder meets the end of the data and fails.
      if ((mask & 0x01) && !IsPlainType(r.remaining() ? *r.current() : 0)) {
        if (!r.Enter()) {
          i = -1;
          break;
        }
        // Steps back over the mask, since DecodeDataValue reads it itself.
        r.Seek(r.position() - 1);
        OpcUa_StatusCode s = DecodeDataValue(r, &values[i]);
        r.Leave();
        if (OpcUa_IsBad(s)) break;
        continue;
      }
      if (!DecodePlainDataValueBody(r, mask, &values[i])) break;
    }
    if (i != count) {
      ClearArray(kind, nullptr, count, p);
      return i < 0 ? OpcUa_BadEncodingLimitsExceeded : OpcUa_BadDecodingError;
    }
    *elements = p;
    return OpcUa_Good;
  }
  // Each element may own memory, so each is decoded alone. Clearing all `count` elements after a
  // failure works because those not reached are still in their initialized state.
  for (int32_t i = 0; i < count; ++i) {
    OpcUa_StatusCode s = kind == kStructureKind
                             ? DecodeStructure(r, type, p + size * size_t(i))
                             : DecodeBuiltIn(r, kind, p + size * size_t(i));
    if (OpcUa_IsBad(s)) {
      ClearArray(kind, type, count, p);
      return s;
    }
  }
  *elements = p;
  return OpcUa_Good;
}

OpcUa_StatusCode DecodeArray(Reader& r, uint8_t kind,
                             const OpcUa_EncodeableType* type, int32_t* count,
                             void** elements) {
  *count = 0;
  *elements = nullptr;
  int32_t n;
  // Both outputs were set to empty before this first step that can fail, so a structure whose
  // array could not be read holds no count without elements and can be cleared as usual.
  OpcUa_StatusCode s = ReadArrayLength(r, &n);
  if (OpcUa_IsBad(s)) return s;
  s = DecodeArrayElements(r, kind, type, n, elements);
  // A null array (-1) means no elements, as an empty one does: every
  // service then treats both alike, and no count below 0 reaches them.
  if (OpcUa_IsGood(s)) *count = n < 0 ? 0 : n;
  return s;
}

bool WriteString(Writer& w, const OpcUa_String& s) {
  // Null is written as -1, distinct from the 0 of an empty string, whose Data is not null.
  if (!s.Data) return w.WriteLe<int32_t>(-1);
  return w.WriteLe<int32_t>(s.Length) && w.Write(s.Data, size_t(s.Length));
}

bool WriteBytes(Writer& w, const OpcUa_ByteString& s) {
  if (!s.Data) return w.WriteLe<int32_t>(-1);
  return w.WriteLe<int32_t>(s.Length) && w.Write(s.Data, size_t(s.Length));
}

// Reads a length and steps over that many bytes without copying. `data` points into the reader's
// buffer and is valid only as long as that is. A length of -1 means null and is passed on for the
// caller to handle.
OpcUa_StatusCode ReadByteRun(Reader& r, int32_t max, int32_t* length,
                             const uint8_t** data) {
  if (!r.ReadLe(length)) return OpcUa_BadDecodingError;
  if (*length < -1) return OpcUa_BadDecodingError;
  // Tested before the bytes left, so a length over the limit is reported as such even when the
  // message is also too short.
  if (*length > max) return OpcUa_BadEncodingLimitsExceeded;
  if (*length > 0 && size_t(*length) > r.remaining())
    return OpcUa_BadDecodingError;
  *data = r.current();
  if (*length > 0) r.Seek(r.position() + size_t(*length));
  return OpcUa_Good;
}

OpcUa_StatusCode ReadString(Reader& r, OpcUa_String* s) {
  int32_t length;
  const uint8_t* data;
  OpcUa_StatusCode st =
      ReadByteRun(r, r.context()->Limits.MaxStringLength, &length, &data);
  // For a null string nothing is assigned: the target stays as initialized, which is null.
  // Otherwise the bytes are copied, so the value outlives the message buffer.
  if (OpcUa_IsBad(st) || length < 0) return st;
  return OpcUa_String_CopyBytes(s, reinterpret_cast<const char*>(data),
                                size_t(length));
}

OpcUa_StatusCode ReadBytes(Reader& r, OpcUa_ByteString* s) {
  int32_t length;
  const uint8_t* data;
  OpcUa_StatusCode st =
      ReadByteRun(r, r.context()->Limits.MaxByteStringLength, &length, &data);
  if (OpcUa_IsBad(st) || length < 0) return st;
  return OpcUa_ByteString_Copy(s, data, size_t(length));
}

bool WriteGuid(Writer& w, const OpcUa_Guid& g) {
  // The first three parts are numbers and go out low byte first; the last eight are plain bytes in
  // their stored order.
  return w.WriteLe(g.Data1) && w.WriteLe(g.Data2) && w.WriteLe(g.Data3) &&
         w.Write(g.Data4, 8);
}

bool ReadGuid(Reader& r, OpcUa_Guid* g) {
  return r.ReadLe(&g->Data1) && r.ReadLe(&g->Data2) && r.ReadLe(&g->Data3) &&
         r.Read(g->Data4, 8);
}

// Picks the shortest form for numeric ids. Namespace 0 with 84 takes 2 bytes, 00 54. Namespace 2
// with 1000 takes 4, 01 02 E8 03. Namespace 2 with 70000 does not fit 16 bits and takes 7. `flags`
// are the expanded-node-id bits, merged into the first byte, and 0 for a plain NodeId.
OpcUa_StatusCode WriteNodeId(Writer& w, const OpcUa_NodeId& id,
                             uint8_t flags) {
  bool ok;
  switch (id.IdentifierType) {
    case OpcUa_IdentifierType_Numeric: {
      uint32_t v = id.Identifier.Numeric;
      if (id.NamespaceIndex == 0 && v <= 0xFF) {
        ok = w.WriteLe<uint8_t>(0x00 | flags) && w.WriteLe<uint8_t>(v);
      } else if (id.NamespaceIndex <= 0xFF && v <= 0xFFFF) {
        ok = w.WriteLe<uint8_t>(0x01 | flags) &&
             w.WriteLe<uint8_t>(id.NamespaceIndex) && w.WriteLe<uint16_t>(v);
      } else {
        ok = w.WriteLe<uint8_t>(0x02 | flags) &&
             w.WriteLe(id.NamespaceIndex) && w.WriteLe(v);
      }
      break;
    }
    case OpcUa_IdentifierType_String:
      ok = w.WriteLe<uint8_t>(0x03 | flags) && w.WriteLe(id.NamespaceIndex) &&
           WriteString(w, id.Identifier.String);
      break;
    case OpcUa_IdentifierType_Guid:
      ok = w.WriteLe<uint8_t>(0x04 | flags) && w.WriteLe(id.NamespaceIndex) &&
           WriteGuid(w, id.Identifier.Guid);
      break;
    case OpcUa_IdentifierType_Opaque:
      ok = w.WriteLe<uint8_t>(0x05 | flags) && w.WriteLe(id.NamespaceIndex) &&
           WriteBytes(w, id.Identifier.ByteString);
      break;
    default:
      return OpcUa_BadEncodingError;
  }
  return ok ? OpcUa_Good : OpcUa_BadEncodingLimitsExceeded;
}

// Reads a NodeId; `flags` receives the expanded-node-id bits, which a plain
// NodeId must not carry (`allow_flags` false).
OpcUa_StatusCode ReadNodeId(Reader& r, OpcUa_NodeId* id, bool allow_flags,
                            uint8_t* flags) {
  // `id` must be initialized: the numeric forms do not set IdentifierType, and the two-byte form
  // sets no namespace either, so both rely on the zeros already there.
  uint8_t encoding;
  if (!r.ReadLe(&encoding)) return OpcUa_BadDecodingError;
  *flags = encoding & 0xC0;
  if (*flags && !allow_flags) return OpcUa_BadDecodingError;
  // With the flag bits taken off, the low six bits choose the form.
  switch (encoding & 0x3F) {
    case 0x00: {
      uint8_t v;
      if (!r.ReadLe(&v)) return OpcUa_BadDecodingError;
      id->Identifier.Numeric = v;
      return OpcUa_Good;
    }
    case 0x01: {
      uint8_t ns;
      uint16_t v;
      if (!r.ReadLe(&ns) || !r.ReadLe(&v)) return OpcUa_BadDecodingError;
      id->NamespaceIndex = ns;
      id->Identifier.Numeric = v;
      return OpcUa_Good;
    }
    case 0x02:
      if (!r.ReadLe(&id->NamespaceIndex) || !r.ReadLe(&id->Identifier.Numeric))
        return OpcUa_BadDecodingError;
      return OpcUa_Good;
    case 0x03: {
      if (!r.ReadLe(&id->NamespaceIndex)) return OpcUa_BadDecodingError;
      // The type is set before the text is read, so a later clear looks at the right union member.
      // If the read fails, that member is still zero and there is nothing to free.
      id->IdentifierType = OpcUa_IdentifierType_String;
      OpcUa_StatusCode s = ReadString(r, &id->Identifier.String);
      return s;
    }
    case 0x04:
      id->IdentifierType = OpcUa_IdentifierType_Guid;
      if (!r.ReadLe(&id->NamespaceIndex) || !ReadGuid(r, &id->Identifier.Guid))
        return OpcUa_BadDecodingError;
      return OpcUa_Good;
    case 0x05:
      if (!r.ReadLe(&id->NamespaceIndex)) return OpcUa_BadDecodingError;
      id->IdentifierType = OpcUa_IdentifierType_Opaque;
      return ReadBytes(r, &id->Identifier.ByteString);
    default:
      return OpcUa_BadDecodingError;
  }
}

OpcUa_StatusCode EncodeExtensionObject(Writer& w,
                                       const OpcUa_ExtensionObject& e) {
  if (e.Encoding == OpcUa_ExtensionObjectEncoding_EncodeableObject) {
    const OpcUa_EncodeableType* type = e.Body.EncodeableObject.Type;
    if (!type || !e.Body.EncodeableObject.Object) return OpcUa_BadEncodingError;
    // The id comes from the type descriptor and not from the object's TypeId, so the bytes that
    // follow and the id that names them agree.
    OpcUa_NodeId id{};
    id.Identifier.Numeric = type->BinaryEncodingTypeId;
    OpcUa_StatusCode s = WriteNodeId(w, id, 0);
    if (OpcUa_IsBad(s)) return s;
    if (!w.WriteLe<uint8_t>(1)) return OpcUa_BadEncodingLimitsExceeded;
    // The body's length is known only after it is encoded, so four bytes are held here and filled
    // in below. The place is kept as an offset, because the output string may move as it grows.
    size_t length_at = w.size();
    if (!w.WriteLe<int32_t>(0)) return OpcUa_BadEncodingLimitsExceeded;
    s = EncodeStructure(w, type, e.Body.EncodeableObject.Object);
    if (OpcUa_IsBad(s)) return s;
    // The length counts the body alone, without its own 4 bytes. It is stored low byte first: a
    // body of 300 bytes, 0x12C, gives 2C 01 00 00.
    size_t body = w.size() - length_at - 4;
    if (body > 0x7FFFFFFF) return OpcUa_BadEncodingLimitsExceeded;
    for (int i = 0; i < 4; ++i)
      (*w.out())[length_at + size_t(i)] = char(uint8_t(body >> (8 * i)));
    return OpcUa_Good;
  }
  // Bodies that are not decoded objects keep the id they came with, including one of a type
  // unknown here, so such an object can be passed on unchanged.
  OpcUa_StatusCode s = WriteNodeId(w, e.TypeId.NodeId, 0);
  if (OpcUa_IsBad(s)) return s;
  bool ok;
  switch (e.Encoding) {
    case OpcUa_ExtensionObjectEncoding_None:
      ok = w.WriteLe<uint8_t>(0);
      break;
    case OpcUa_ExtensionObjectEncoding_Binary:
      ok = w.WriteLe<uint8_t>(1) && WriteBytes(w, e.Body.Binary);
      break;
    case OpcUa_ExtensionObjectEncoding_Xml:
      ok = w.WriteLe<uint8_t>(2) && WriteBytes(w, e.Body.Xml);
      break;
    default:
      return OpcUa_BadEncodingError;
  }
  return ok ? OpcUa_Good : OpcUa_BadEncodingLimitsExceeded;
}

// `e` must be initialized, and may be left partly filled on failure; DecodeBuiltIn then clears it.
// Each body is attached to `e` as soon as it exists so that this clearing finds it.
OpcUa_StatusCode DecodeExtensionObject(Reader& r, OpcUa_ExtensionObject* e) {
  uint8_t flags;
  OpcUa_StatusCode s = ReadNodeId(r, &e->TypeId.NodeId, false, &flags);
  if (OpcUa_IsBad(s)) return s;
  uint8_t encoding;
  if (!r.ReadLe(&encoding)) return OpcUa_BadDecodingError;
  if (encoding == 0) return OpcUa_Good;
  if (encoding == 2) {
    e->Encoding = OpcUa_ExtensionObjectEncoding_Xml;
    return ReadBytes(r, &e->Body.Xml);
  }
  if (encoding != 1) return OpcUa_BadDecodingError;
  int32_t length;
  // The length is needed as a real bound for the body, so the null length -1 is refused here,
  // unlike for an ordinary byte string.
  if (!r.ReadLe(&length) || length < 0 || size_t(length) > r.remaining())
    return OpcUa_BadDecodingError;
  const OpcUa_EncodeableType* type = nullptr;
  if (e->TypeId.NodeId.IdentifierType == OpcUa_IdentifierType_Numeric &&
      e->TypeId.NodeId.NamespaceIndex == 0 && r.context()->KnownTypes) {
    type = OpcUa_EncodeableTypeTable_FindByEncodingId(
        r.context()->KnownTypes, e->TypeId.NodeId.Identifier.Numeric);
    // The type is used only if this number is its own binary encoding id. Otherwise the body is
    // treated as unknown and kept as bytes.
    if (type && type->BinaryEncodingTypeId !=
                    e->TypeId.NodeId.Identifier.Numeric) {
      type = nullptr;
    }
  }
  if (!type) {
    // Unknown bodies stay opaque, within the bound of byte strings.
    if (length > r.context()->Limits.MaxByteStringLength)
      return OpcUa_BadEncodingLimitsExceeded;
    e->Encoding = OpcUa_ExtensionObjectEncoding_Binary;
    const uint8_t* data = r.current();
    r.Seek(r.position() + size_t(length));
    return OpcUa_ByteString_Copy(&e->Body.Binary, data, size_t(length));
  }
  void* body = nullptr;
  s = OpcUa_EncodeableObject_Create(type, &body);
  if (OpcUa_IsBad(s)) return s;
  // The object goes into `e` before it is decoded, so a failure in the body does not leak it.
  e->Encoding = OpcUa_ExtensionObjectEncoding_EncodeableObject;
  e->Body.EncodeableObject.Object = body;
  e->Body.EncodeableObject.Type = type;
  size_t end = r.position() + size_t(length);
  // The body gets a reader of its own that ends where the body ends, so a wrong field in it cannot
  // run on into the data after the object.
  Reader sub(r.current(), size_t(length), r.context());
  sub.Nest(r);
  s = DecodeStructure(sub, type, body);
  if (OpcUa_IsBad(s)) return s;
  // The body must use exactly its length.
  if (sub.remaining() != 0) return OpcUa_BadDecodingError;
  // The outer reader has not moved while the body was read through `sub`, so it is now set past
  // it.
  r.Seek(end);
  return OpcUa_Good;
}

OpcUa_StatusCode EncodeVariant(Writer& w, const OpcUa_Variant& v);
OpcUa_StatusCode DecodeVariant(Reader& r, OpcUa_Variant* v);

OpcUa_StatusCode EncodeDataValue(Writer& w, const OpcUa_DataValue& d) {
  uint8_t buffer[kMaxPlainDataValue];
  if (size_t n = EncodePlainDataValue(d, buffer))
    return w.Write(buffer, n) ? OpcUa_Good : OpcUa_BadEncodingLimitsExceeded;
  // The plain encoder returned 0 and has written nothing to `w`, so the encoding starts afresh
  // with the mask. The bits mean the same as there.
  uint8_t mask = 0;
  if (d.Value.Datatype != OpcUaType_Null) mask |= 0x01;
  if (d.StatusCode) mask |= 0x02;
  if (d.SourceTimestamp) mask |= 0x04;
  if (d.ServerTimestamp) mask |= 0x08;
  if (d.SourcePicoseconds) mask |= 0x10;
  if (d.ServerPicoseconds) mask |= 0x20;
  if (!w.WriteLe(mask)) return OpcUa_BadEncodingLimitsExceeded;
  if (mask & 0x01) {
    OpcUa_StatusCode s = EncodeVariant(w, d.Value);
    if (OpcUa_IsBad(s)) return s;
  }
  // Each test lets an absent field pass without a write, and the first failed write stops the
  // rest. The order is that of the plain encoder, with the source picoseconds ahead of the server
  // time stamp.
  bool ok = (!(mask & 0x02) || w.WriteLe(d.StatusCode)) &&
            (!(mask & 0x04) || w.WriteLe(d.SourceTimestamp)) &&
            (!(mask & 0x10) || w.WriteLe(d.SourcePicoseconds)) &&
            (!(mask & 0x08) || w.WriteLe(d.ServerTimestamp)) &&
            (!(mask & 0x20) || w.WriteLe(d.ServerPicoseconds));
  return ok ? OpcUa_Good : OpcUa_BadEncodingLimitsExceeded;
}

OpcUa_StatusCode DecodeDataValue(Reader& r, OpcUa_DataValue* d) {
  uint8_t mask;
  if (!r.ReadLe(&mask)) return OpcUa_BadDecodingError;
  // The type byte is only looked at, because the plain decoder and DecodeVariant each expect to
  // read it themselves. `d` must be initialized, as fields missing from the mask are left alone.
  if (!(mask & 0x01) || IsPlainType(r.remaining() ? *r.current() : 0)) {
    if (!DecodePlainDataValueBody(r, mask, d)) return OpcUa_BadDecodingError;
    return OpcUa_Good;
  }
  {
    OpcUa_StatusCode s = DecodeVariant(r, &d->Value);
    if (OpcUa_IsBad(s)) return s;
  }
  bool ok = (!(mask & 0x02) || r.ReadLe(&d->StatusCode)) &&
            (!(mask & 0x04) || r.ReadLe(&d->SourceTimestamp)) &&
            (!(mask & 0x10) || r.ReadLe(&d->SourcePicoseconds)) &&
            (!(mask & 0x08) || r.ReadLe(&d->ServerTimestamp)) &&
            (!(mask & 0x20) || r.ReadLe(&d->ServerPicoseconds));
  return ok ? OpcUa_Good : OpcUa_BadDecodingError;
}

OpcUa_StatusCode EncodeDiagnosticInfo(Writer& w, const OpcUa_DiagnosticInfo& d,
                                      uint32_t depth) {
  // Bounds the recursion through inner infos, so an overlong chain ends in an error and does not
  // exhaust the stack. The outermost info is at depth 0.
  if (depth > OpcUa_EncodingLimits_Default().MaxRecursionDepth)
    return OpcUa_BadEncodingLimitsExceeded;
  uint8_t mask = 0;
  if (d.SymbolicId != -1) mask |= 0x01;
  if (d.NamespaceUri != -1) mask |= 0x02;
  if (d.LocalizedText != -1) mask |= 0x04;
  if (d.Locale != -1) mask |= 0x08;
  if (d.AdditionalInfo.Data) mask |= 0x10;
  if (d.InnerStatusCode) mask |= 0x20;
  if (d.InnerDiagnosticInfo) mask |= 0x40;
  // Here too the order departs from the bits: Locale (0x08) is written before LocalizedText
  // (0x04). The inner info comes last, after the inner status code.
  bool ok = w.WriteLe(mask) && (!(mask & 0x01) || w.WriteLe(d.SymbolicId)) &&
            (!(mask & 0x02) || w.WriteLe(d.NamespaceUri)) &&
            (!(mask & 0x08) || w.WriteLe(d.Locale)) &&
            (!(mask & 0x04) || w.WriteLe(d.LocalizedText)) &&
            (!(mask & 0x10) || WriteString(w, d.AdditionalInfo)) &&
            (!(mask & 0x20) || w.WriteLe(d.InnerStatusCode));
  if (!ok) return OpcUa_BadEncodingLimitsExceeded;
  if (mask & 0x40)
    return EncodeDiagnosticInfo(w, *d.InnerDiagnosticInfo, depth + 1);
  return OpcUa_Good;
}

OpcUa_StatusCode DecodeDiagnosticInfo(Reader& r, OpcUa_DiagnosticInfo* d) {
  if (!r.Enter()) return OpcUa_BadEncodingLimitsExceeded;
  uint8_t mask;
  // Starts as an error, so a short read in the condition below fails without a branch of its own.
  // Every path after Enter runs through the one Leave at the end, which keeps the depth count
  // balanced.
  OpcUa_StatusCode s = OpcUa_BadDecodingError;
  if (r.ReadLe(&mask) && (!(mask & 0x01) || r.ReadLe(&d->SymbolicId)) &&
      (!(mask & 0x02) || r.ReadLe(&d->NamespaceUri)) &&
      (!(mask & 0x08) || r.ReadLe(&d->Locale)) &&
      (!(mask & 0x04) || r.ReadLe(&d->LocalizedText))) {
    s = (mask & 0x10) ? ReadString(r, &d->AdditionalInfo) : OpcUa_Good;
    if (OpcUa_IsGood(s) && (mask & 0x20) && !r.ReadLe(&d->InnerStatusCode))
      s = OpcUa_BadDecodingError;
    if (OpcUa_IsGood(s) && (mask & 0x40)) {
      d->InnerDiagnosticInfo = static_cast<OpcUa_DiagnosticInfo*>(
          OpcUa_Memory_Alloc(sizeof(OpcUa_DiagnosticInfo)));
      if (!d->InnerDiagnosticInfo) {
        s = OpcUa_BadOutOfMemory;
      } else {
        // The inner info is already linked to `d` and is initialized before it is decoded, so
        // clearing the outer one frees a chain that was read only in part.
        OpcUa_DiagnosticInfo_Initialize(d->InnerDiagnosticInfo);
        s = DecodeDiagnosticInfo(r, d->InnerDiagnosticInfo);
      }
    }
  }
  r.Leave();
  return s;
}

const void* VariantScalar(const OpcUa_Variant& v) {
  // The result may be null when a scalar kept behind a pointer was never set; EncodeVariant
  // handles that case.
  if (VariantScalarIsPointer(v.Datatype))
    return *reinterpret_cast<void* const*>(&v.Value);
  return &v.Value;
}

OpcUa_StatusCode EncodeVariant(Writer& w, const OpcUa_Variant& v) {
  uint8_t type = v.Datatype;
  if (type > OpcUaType_DiagnosticInfo) return OpcUa_BadEncodingError;
  if (type == OpcUaType_Null)
    return w.WriteLe<uint8_t>(0) ? OpcUa_Good : OpcUa_BadEncodingLimitsExceeded;
  if (v.ArrayType == OpcUa_VariantArrayType_Scalar) {
    // A scalar variant may not hold a variant directly; an array of variants is allowed. The
    // decoder applies the same rule.
    if (type == OpcUaType_Variant) return OpcUa_BadEncodingError;
    const void* value = VariantScalar(v);
    if (!w.WriteLe(type)) return OpcUa_BadEncodingLimitsExceeded;
    if (!value) {
      // A missing body encodes as the type's empty value.
      alignas(8) uint8_t empty[128];
      static_assert(sizeof(OpcUa_ExtensionObject) <= sizeof(empty));
      InitializeBuiltIn(type, empty);
      return EncodeBuiltIn(w, type, empty);
    }
    return EncodeBuiltIn(w, type, value);
  }
  if (v.ArrayType == OpcUa_VariantArrayType_Array) {
    if (!w.WriteLe<uint8_t>(type | 0x80)) return OpcUa_BadEncodingLimitsExceeded;
    return EncodeArray(w, type, nullptr, v.Value.Array.Length,
                       v.Value.Array.Value.Array);
  }
  if (v.ArrayType != OpcUa_VariantArrayType_Matrix)
    return OpcUa_BadEncodingError;
  int32_t dims = v.Value.Matrix.NoOfDimensions;
  if (dims < 1 || uint32_t(dims) > kMaxMatrixDimensions ||
      !v.Value.Matrix.Dimensions)
    return OpcUa_BadEncodingError;
  // The product is kept in 64 bits and checked after each factor. Both operands are then within 31
  // bits, so the multiplication cannot overflow. A dimension of 0 is allowed and gives an empty
  // array.
  int64_t count = 1;
  for (int32_t i = 0; i < dims; ++i) {
    int32_t d = v.Value.Matrix.Dimensions[i];
    if (d < 0) return OpcUa_BadEncodingError;
    count *= d;
    if (count > INT32_MAX) return OpcUa_BadEncodingError;
  }
  // 0x80 marks an array and 0x40 says that dimensions follow. The elements go first as one flat
  // array, then the dimensions as an Int32 array. A 2 by 3 matrix of Int32 writes C6, the length
  // 6, 24 bytes of elements, the length 2, then 2 and 3: 41 bytes.
  if (!w.WriteLe<uint8_t>(type | 0xC0)) return OpcUa_BadEncodingLimitsExceeded;
  OpcUa_StatusCode s = EncodeArray(w, type, nullptr, int32_t(count),
                                   v.Value.Matrix.Value.Array);
  if (OpcUa_IsBad(s)) return s;
  return EncodeArray(w, OpcUaType_Int32, nullptr, dims,
                     v.Value.Matrix.Dimensions);
}

// `v` must be initialized. On every failure it is left in a state that OpcUa_Variant_Clear can
// release, so each step below sets type, kind and pointers in an order that keeps this true.
OpcUa_StatusCode DecodeVariantBody(Reader& r, OpcUa_Variant* v) {
  uint8_t encoding;
  if (!r.ReadLe(&encoding)) return OpcUa_BadDecodingError;
  uint8_t type = encoding & 0x3F;
  if (type > OpcUaType_DiagnosticInfo) return OpcUa_BadDecodingError;
  if (type == OpcUaType_Null) {
    // A null variant is exactly one zero byte; the array or dimension bits on it are an error.
    return encoding == 0 ? OpcUa_Good : OpcUa_BadDecodingError;
  }
  if (!(encoding & 0x80)) {
    // Dimensions without an array make no sense, so 0x40 alone is refused.
    if (encoding & 0x40) return OpcUa_BadDecodingError;
    if (type == OpcUaType_Variant) return OpcUa_BadDecodingError;
    if (VariantScalarIsPointer(type)) {
      void* body = OpcUa_Memory_Alloc(BuiltInSize(type));
      if (!body) return OpcUa_BadOutOfMemory;
      InitializeBuiltIn(type, body);
      // The type is set only after the allocation succeeded, so a failed one leaves a null
      // variant. If decoding then fails, DecodeBuiltIn empties the body, and the block itself
      // stays attached for the variant's clear to free.
      v->Datatype = type;
      *reinterpret_cast<void**>(&v->Value) = body;
      return DecodeBuiltIn(r, type, body);
    }
    v->Datatype = type;
    return DecodeBuiltIn(r, type, &v->Value);
  }
  int32_t count;
  OpcUa_StatusCode s = ReadArrayLength(r, &count);
  if (OpcUa_IsBad(s)) return s;
  // Type and kind are set before the elements are read. If that fails, the array's count and
  // pointer are still zero, so clearing the variant frees nothing.
  v->Datatype = type;
  v->ArrayType = OpcUa_VariantArrayType_Array;
  void* elements = nullptr;
  s = DecodeArrayElements(r, type, nullptr, count, &elements);
  if (OpcUa_IsBad(s)) return s;
  if (!(encoding & 0x40)) {
    // The count is stored as read, so a null array keeps its -1 here, unlike in DecodeArray, and
    // is encoded as null again.
    v->Value.Array.Length = count;
    v->Value.Array.Value.Array = elements;
    return OpcUa_Good;
  }
  v->ArrayType = OpcUa_VariantArrayType_Matrix;
  v->Value.Matrix.Value.Array = elements;
  v->Value.Matrix.NoOfDimensions = 0;
  v->Value.Matrix.Dimensions = nullptr;
  int32_t dims;
  void* dim_values = nullptr;
  s = DecodeArray(r, OpcUaType_Int32, nullptr, &dims, &dim_values);
  if (OpcUa_IsBad(s)) {
    // Keep the element count in the one dimension so that Clear frees them.
    v->ArrayType = OpcUa_VariantArrayType_Array;
    v->Value.Array.Length = count;
    v->Value.Array.Value.Array = elements;
    return s;
  }
  v->Value.Matrix.NoOfDimensions = dims;
  v->Value.Matrix.Dimensions = static_cast<int32_t*>(dim_values);
  // Checks the dimensions as the encoder does: 1 to 32 of them, none negative, with a product
  // within 32 bits. Clearing `valid` also ends the loop, so `product` is not multiplied again once
  // it is too large.
  bool valid = dims >= 1 && uint32_t(dims) <= kMaxMatrixDimensions;
  int64_t product = 1;
  for (int32_t i = 0; valid && i < dims; ++i) {
    int32_t d = v->Value.Matrix.Dimensions[i];
    if (d < 0) {
      valid = false;
      break;
    }
    product *= d;
    if (product > INT32_MAX) valid = false;
  }
  // The dimensions must account for exactly the elements read, because later code takes the
  // element count from them. A 2 by 3 matrix sent with 5 elements is refused. A null array counts
  // as 0.
  if (!valid || product != (count < 0 ? 0 : count)) {
    // The variant goes back to array form, whose count is the true one for clearing the elements.
    // That form has no place for the dimensions, so they are freed first.
    OpcUa_Memory_Free(v->Value.Matrix.Dimensions);
    v->ArrayType = OpcUa_VariantArrayType_Array;
    v->Value.Array.Length = count;
    v->Value.Array.Value.Array = elements;
    return OpcUa_BadDecodingError;
  }
  return OpcUa_Good;
}

OpcUa_StatusCode DecodeVariant(Reader& r, OpcUa_Variant* v) {
  // A wrapper around the body function, so that its many returns all pass the one Leave.
  if (!r.Enter()) return OpcUa_BadEncodingLimitsExceeded;
  OpcUa_StatusCode s = DecodeVariantBody(r, v);
  r.Leave();
  return s;
}

int32_t VariantElementCount(const OpcUa_Variant& v) {
  if (v.ArrayType == OpcUa_VariantArrayType_Array) return v.Value.Array.Length;
  // Multiplies out the dimensions of a matrix. The result is used to clear the elements, so the
  // dimensions must match the block; the decoder checks this before it accepts a matrix.
  int64_t count = 1;
  for (int32_t i = 0; i < v.Value.Matrix.NoOfDimensions; ++i)
    count *= v.Value.Matrix.Dimensions[i];
  return int32_t(count);
}

}  // namespace

bool Reader::Enter() {
  // A refused Enter does not raise the depth, so the caller must not call Leave for it. With a
  // limit of 2, two nested levels are allowed and the third is refused.
  if (depth_ >= context_->Limits.MaxRecursionDepth) return false;
  ++depth_;
  return true;
}

size_t BuiltInSize(uint8_t type) {
  // Types outside the table have size 0, so zeroing a value of such a type touches no memory.
  return type <= OpcUaType_DiagnosticInfo ? kBuiltInSizes[type] : 0;
}

void InitializeBuiltIn(uint8_t type, void* value) {
  // DiagnosticInfo is the one built-in type whose empty state is not all zeros.
  if (type == OpcUaType_DiagnosticInfo)
    OpcUa_DiagnosticInfo_Initialize(static_cast<OpcUa_DiagnosticInfo*>(value));
  else
    std::memset(value, 0, BuiltInSize(type));
}

void ClearBuiltIn(uint8_t type, void* value) {
  switch (type) {
    case OpcUaType_String:
      OpcUa_String_Clear(static_cast<OpcUa_String*>(value));
      break;
    case OpcUaType_ByteString:
    case OpcUaType_XmlElement:
      OpcUa_ByteString_Clear(static_cast<OpcUa_ByteString*>(value));
      break;
    case OpcUaType_NodeId:
      OpcUa_NodeId_Clear(static_cast<OpcUa_NodeId*>(value));
      break;
    case OpcUaType_ExpandedNodeId:
      OpcUa_ExpandedNodeId_Clear(static_cast<OpcUa_ExpandedNodeId*>(value));
      break;
    case OpcUaType_QualifiedName:
      OpcUa_QualifiedName_Clear(static_cast<OpcUa_QualifiedName*>(value));
      break;
    case OpcUaType_LocalizedText:
      OpcUa_LocalizedText_Clear(static_cast<OpcUa_LocalizedText*>(value));
      break;
    case OpcUaType_ExtensionObject:
      OpcUa_ExtensionObject_Clear(static_cast<OpcUa_ExtensionObject*>(value));
      break;
    case OpcUaType_DataValue:
      OpcUa_DataValue_Clear(static_cast<OpcUa_DataValue*>(value));
      break;
    case OpcUaType_Variant:
      OpcUa_Variant_Clear(static_cast<OpcUa_Variant*>(value));
      break;
    case OpcUaType_DiagnosticInfo:
      OpcUa_DiagnosticInfo_Clear(static_cast<OpcUa_DiagnosticInfo*>(value));
      break;
    default:
      // These types own no memory, so zeroing is all there is to clearing them.
      std::memset(value, 0, BuiltInSize(type));
      break;
  }
}

OpcUa_StatusCode EncodeBuiltIn(Writer& w, uint8_t type, const void* value) {
  bool ok;
  switch (type) {
    case OpcUaType_Boolean:
      ok = w.WriteLe<uint8_t>(*static_cast<const bool*>(value) ? 1 : 0);
      break;
    case OpcUaType_SByte:
    case OpcUaType_Byte:
      ok = w.Write(value, 1);
      break;
    case OpcUaType_Int16:
    case OpcUaType_UInt16:
      ok = w.WriteLe(*static_cast<const uint16_t*>(value));
      break;
    case OpcUaType_Int32:
    case OpcUaType_UInt32:
    case OpcUaType_Float:
    case OpcUaType_StatusCode:
      // The four types share a width, and only their bits are written, so a float or a signed
      // number goes out through the unsigned type unchanged. The 16-bit and 64-bit cases work
      // alike.
      ok = w.WriteLe(*static_cast<const uint32_t*>(value));
      break;
    case OpcUaType_Int64:
    case OpcUaType_UInt64:
    case OpcUaType_Double:
    case OpcUaType_DateTime:
      ok = w.WriteLe(*static_cast<const uint64_t*>(value));
      break;
    case OpcUaType_String:
      ok = WriteString(w, *static_cast<const OpcUa_String*>(value));
      break;
    case OpcUaType_Guid:
      ok = WriteGuid(w, *static_cast<const OpcUa_Guid*>(value));
      break;
    case OpcUaType_ByteString:
    case OpcUaType_XmlElement:
      ok = WriteBytes(w, *static_cast<const OpcUa_ByteString*>(value));
      break;
    case OpcUaType_NodeId:
      return WriteNodeId(w, *static_cast<const OpcUa_NodeId*>(value), 0);
    case OpcUaType_ExpandedNodeId: {
      const auto& e = *static_cast<const OpcUa_ExpandedNodeId*>(value);
      // The flags say which optional parts follow, 0x80 for the namespace URI and 0x40 for the
      // server index. They are worked out first because they travel in the id's first byte, ahead
      // of the parts themselves.
      uint8_t flags = (e.NamespaceUri.Data ? 0x80 : 0) |
                      (e.ServerIndex ? 0x40 : 0);
      OpcUa_StatusCode s = WriteNodeId(w, e.NodeId, flags);
      if (OpcUa_IsBad(s)) return s;
      ok = (!(flags & 0x80) || WriteString(w, e.NamespaceUri)) &&
           (!(flags & 0x40) || w.WriteLe(e.ServerIndex));
      break;
    }
    case OpcUaType_QualifiedName: {
      const auto& q = *static_cast<const OpcUa_QualifiedName*>(value);
      ok = w.WriteLe(q.NamespaceIndex) && WriteString(w, q.Name);
      break;
    }
    case OpcUaType_LocalizedText: {
      const auto& t = *static_cast<const OpcUa_LocalizedText*>(value);
      // Presence goes by the pointer and not by the length, so an empty text is still written, and
      // only a null one is left out.
      uint8_t mask = (t.Locale.Data ? 0x01 : 0) | (t.Text.Data ? 0x02 : 0);
      ok = w.WriteLe(mask) && (!(mask & 1) || WriteString(w, t.Locale)) &&
           (!(mask & 2) || WriteString(w, t.Text));
      break;
    }
    case OpcUaType_ExtensionObject:
      return EncodeExtensionObject(
          w, *static_cast<const OpcUa_ExtensionObject*>(value));
    case OpcUaType_DataValue:
      return EncodeDataValue(w, *static_cast<const OpcUa_DataValue*>(value));
    case OpcUaType_Variant:
      return EncodeVariant(w, *static_cast<const OpcUa_Variant*>(value));
    case OpcUaType_DiagnosticInfo:
      return EncodeDiagnosticInfo(
          w, *static_cast<const OpcUa_DiagnosticInfo*>(value), 0);
    default:
      return OpcUa_BadEncodingError;
  }
  return ok ? OpcUa_Good : OpcUa_BadEncodingLimitsExceeded;
}

// `value` must be initialized. Once a type's decoder has started, a failure ends with the value
// cleared, so callers have nothing to free. Most composite decoders report their status in `s` and
// set `ok` to true; `ok` false stands for data that ended too early.
OpcUa_StatusCode DecodeBuiltIn(Reader& r, uint8_t type, void* value) {
  bool ok;
  OpcUa_StatusCode s = OpcUa_Good;
  switch (type) {
    case OpcUaType_Boolean: {
      uint8_t b;
      ok = r.ReadLe(&b);
      *static_cast<bool*>(value) = b != 0;
      break;
    }
    case OpcUaType_SByte:
    case OpcUaType_Byte:
      ok = r.Read(value, 1);
      break;
    case OpcUaType_Int16:
    case OpcUaType_UInt16:
      ok = r.ReadLe(static_cast<uint16_t*>(value));
      break;
    case OpcUaType_Int32:
    case OpcUaType_UInt32:
    case OpcUaType_Float:
    case OpcUaType_StatusCode:
      ok = r.ReadLe(static_cast<uint32_t*>(value));
      break;
    case OpcUaType_Int64:
    case OpcUaType_UInt64:
    case OpcUaType_Double:
    case OpcUaType_DateTime:
      ok = r.ReadLe(static_cast<uint64_t*>(value));
      break;
    case OpcUaType_String:
      s = ReadString(r, static_cast<OpcUa_String*>(value));
      ok = true;
      break;
    case OpcUaType_Guid:
      ok = ReadGuid(r, static_cast<OpcUa_Guid*>(value));
      break;
    case OpcUaType_ByteString:
    case OpcUaType_XmlElement:
      s = ReadBytes(r, static_cast<OpcUa_ByteString*>(value));
      ok = true;
      break;
    case OpcUaType_NodeId: {
      uint8_t flags;
      s = ReadNodeId(r, static_cast<OpcUa_NodeId*>(value), false, &flags);
      ok = true;
      break;
    }
    case OpcUaType_ExpandedNodeId: {
      auto* e = static_cast<OpcUa_ExpandedNodeId*>(value);
      uint8_t flags;
      s = ReadNodeId(r, &e->NodeId, true, &flags);
      if (OpcUa_IsGood(s) && (flags & 0x80)) s = ReadString(r, &e->NamespaceUri);
      // With `s` already bad, `ok` becomes true without a read, so the earlier status is kept and
      // not replaced by the general decoding error below.
      ok = OpcUa_IsBad(s) || !(flags & 0x40) || r.ReadLe(&e->ServerIndex);
      break;
    }
    case OpcUaType_QualifiedName: {
      auto* q = static_cast<OpcUa_QualifiedName*>(value);
      ok = r.ReadLe(&q->NamespaceIndex);
      if (ok) s = ReadString(r, &q->Name);
      break;
    }
    case OpcUaType_LocalizedText: {
      auto* t = static_cast<OpcUa_LocalizedText*>(value);
      uint8_t mask;
      ok = r.ReadLe(&mask);
      if (ok && (mask & 1)) s = ReadString(r, &t->Locale);
      if (ok && OpcUa_IsGood(s) && (mask & 2)) s = ReadString(r, &t->Text);
      break;
    }
    case OpcUaType_ExtensionObject:
      // Extension objects and data values take their nesting level here, while variants and
      // diagnostic infos take theirs in their own decoders, so each level is counted once.
      if (!r.Enter()) return OpcUa_BadEncodingLimitsExceeded;
      s = DecodeExtensionObject(r, static_cast<OpcUa_ExtensionObject*>(value));
      r.Leave();
      ok = true;
      break;
    case OpcUaType_DataValue:
      if (!r.Enter()) return OpcUa_BadEncodingLimitsExceeded;
      s = DecodeDataValue(r, static_cast<OpcUa_DataValue*>(value));
      r.Leave();
      ok = true;
      break;
    case OpcUaType_Variant:
      s = DecodeVariant(r, static_cast<OpcUa_Variant*>(value));
      ok = true;
      break;
    case OpcUaType_DiagnosticInfo:
      s = DecodeDiagnosticInfo(r, static_cast<OpcUa_DiagnosticInfo*>(value));
      ok = true;
      break;
    default:
      return OpcUa_BadDecodingError;
  }
  if (!ok) s = OpcUa_BadDecodingError;
  if (OpcUa_IsBad(s)) ClearBuiltIn(type, value);
  return s;
}

void InitializeStructure(const OpcUa_EncodeableType* type, void* value) {
  // Zeroing is already right for array fields, which become count 0 and null elements, and for
  // nearly all others. Nested structures are still visited, since one may contain a DiagnosticInfo
  // that needs its -1 fields.
  std::memset(value, 0, type->AllocationSize);
  auto* base = static_cast<uint8_t*>(value);
  for (uint32_t i = 0; i < type->FieldCount; ++i) {
    const FieldDescriptor& f = type->Fields[i];
    if (f.is_array) continue;
    if (f.kind == kStructureKind)
      InitializeStructure(f.type, base + f.offset);
    else if (f.kind == OpcUaType_DiagnosticInfo)
      InitializeBuiltIn(f.kind, base + f.offset);
  }
}

void ClearStructure(const OpcUa_EncodeableType* type, void* value) {
  auto* base = static_cast<uint8_t*>(value);
  for (uint32_t i = 0; i < type->FieldCount; ++i) {
    const FieldDescriptor& f = type->Fields[i];
    if (f.is_array) {
      // An array field lives in two places, its count at one offset and its pointer at another.
      // Both are reset after the elements go, so no count is left without elements.
      auto* count = reinterpret_cast<int32_t*>(base + f.count_offset);
      auto** elements = reinterpret_cast<void**>(base + f.offset);
      ClearArray(f.kind, f.type, *count, *elements);
      *count = 0;
      *elements = nullptr;
    } else if (f.kind == kStructureKind) {
      ClearStructure(f.type, base + f.offset);
    } else {
      ClearBuiltIn(f.kind, base + f.offset);
    }
  }
  // Brings back the -1 fields that zeroing would lose, and leaves the structure ready for reuse or
  // for another clear.
  InitializeStructure(type, value);
}

OpcUa_StatusCode EncodeStructure(Writer& w, const OpcUa_EncodeableType* type,
                                 const void* value) {
  auto* base = static_cast<const uint8_t*>(value);
  // The table order is the wire order, and nothing is written between the fields, neither names
  // nor lengths. Reordering a type's fields therefore changes its encoding. After a failure the
  // bytes already written remain in the writer.
  for (uint32_t i = 0; i < type->FieldCount; ++i) {
    const FieldDescriptor& f = type->Fields[i];
    OpcUa_StatusCode s;
    if (f.is_array) {
      s = EncodeArray(w, f.kind, f.type,
                      *reinterpret_cast<const int32_t*>(base + f.count_offset),
                      *reinterpret_cast<void* const*>(base + f.offset));
    } else if (f.kind == kStructureKind) {
      s = EncodeStructure(w, f.type, base + f.offset);
    } else {
      s = EncodeBuiltIn(w, f.kind, base + f.offset);
    }
    if (OpcUa_IsBad(s)) return s;
  }
  return OpcUa_Good;
}

OpcUa_StatusCode DecodeStructure(Reader& r, const OpcUa_EncodeableType* type,
                                 void* value) {
  auto* base = static_cast<uint8_t*>(value);
  for (uint32_t i = 0; i < type->FieldCount; ++i) {
    const FieldDescriptor& f = type->Fields[i];
    OpcUa_StatusCode s;
    if (f.is_array) {
      s = DecodeArray(r, f.kind, f.type,
                      reinterpret_cast<int32_t*>(base + f.count_offset),
                      reinterpret_cast<void**>(base + f.offset));
    } else if (f.kind == kStructureKind) {
      s = DecodeStructure(r, f.type, base + f.offset);
    } else {
      s = DecodeBuiltIn(r, f.kind, base + f.offset);
    }
    if (OpcUa_IsBad(s)) {
      // Releases the fields decoded so far. Those after the failed one are still in their
      // initialized state, which is why `value` has to be initialized before decoding: clearing
      // visits them too.
      ClearStructure(type, value);
      return s;
    }
  }
  return OpcUa_Good;
}

OpcUa_StatusCode EncodeToString(const OpcUa_EncodeableType* type,
                                const void* value, std::string* out) {
  // On failure `out` may hold part of the encoding, so it is of use only when the status is good.
  Writer w(out);
  return EncodeStructure(w, type, value);
}

OpcUa_StatusCode DecodeFromBytes(const OpcUa_EncodeableType* type,
                                 const uint8_t* data, size_t size,
                                 void* value) {
  OpcUa_MessageContext context;
  OpcUa_MessageContext_Initialize(&context);
  Reader r(data, size, &context);
  OpcUa_StatusCode s = DecodeStructure(r, type, value);
  // The structure must use up the input. Bytes left over are an error, and the value, though fully
  // decoded, is cleared so that the caller gets nothing to free.
  if (OpcUa_IsGood(s) && r.remaining() != 0) {
    ClearStructure(type, value);
    s = OpcUa_BadDecodingError;
  }
  return s;
}

}  // namespace opcua_stack_detail

void OpcUa_Variant_Clear(OpcUa_Variant* value) {
  using namespace opcua_stack_detail;  // NOLINT
  uint8_t type = value->Datatype;
  // A type outside the built-in range is taken to own nothing, and the variant is only reset.
  if (type != OpcUaType_Null && type <= OpcUaType_DiagnosticInfo) {
    if (value->ArrayType == OpcUa_VariantArrayType_Scalar) {
      if (VariantScalarIsPointer(type)) {
        void* body = *reinterpret_cast<void**>(&value->Value);
        // A scalar behind a pointer has two parts to release: what the body owns and then its
        // block. The pointer may be null if the scalar was never set.
        if (body) {
          ClearBuiltIn(type, body);
          OpcUa_Memory_Free(body);
        }
      } else {
        ClearBuiltIn(type, &value->Value);
      }
    } else if (value->ArrayType == OpcUa_VariantArrayType_Array) {
      ClearArray(type, nullptr, value->Value.Array.Length,
                 value->Value.Array.Value.Array);
    } else if (value->ArrayType == OpcUa_VariantArrayType_Matrix) {
      // The element count of a matrix exists only in its dimensions, so it is worked out before
      // they are freed. Without dimensions the count is taken as 0, and only the block of elements
      // is freed.
      ClearArray(type, nullptr,
                 value->Value.Matrix.Dimensions ? VariantElementCount(*value)
                                                : 0,
                 value->Value.Matrix.Value.Array);
      OpcUa_Memory_Free(value->Value.Matrix.Dimensions);
    }
  }
  OpcUa_Variant_Initialize(value);
}
