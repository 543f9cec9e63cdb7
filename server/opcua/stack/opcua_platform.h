// The foundation of the OPC UA binary stack: the built-in value types, status
// codes, memory and string helpers, and the descriptor of an encodeable
// structure. Everything here is plain data that any thread may use; the
// functions keep no state except the allocation-failure test hook.
//
// Values own what they point to: every type has an Initialize that makes an
// empty value and a Clear that frees what it owns and leaves it empty again.
// A null string or byte string has a null Data pointer; an empty one has a
// non-null Data pointer and Length 0.

#ifndef SERVER_OPCUA_STACK_OPCUA_PLATFORM_H_
#define SERVER_OPCUA_STACK_OPCUA_PLATFORM_H_

#include <cstddef>
#include <cstdint>

using OpcUa_Boolean = bool;
using OpcUa_SByte = int8_t;
using OpcUa_Byte = uint8_t;
using OpcUa_Int16 = int16_t;
using OpcUa_UInt16 = uint16_t;
using OpcUa_Int32 = int32_t;
using OpcUa_UInt32 = uint32_t;
using OpcUa_Int64 = int64_t;
using OpcUa_UInt64 = uint64_t;
using OpcUa_Float = float;
using OpcUa_Double = double;
using OpcUa_CharA = char;
using OpcUa_Void = void;
using OpcUa_Handle = void*;
// 100 ns intervals since 1601-01-01 UTC.
using OpcUa_DateTime = int64_t;
// 32-bit OPC UA status: the top two bits are the severity, negative is Bad.
using OpcUa_StatusCode = uint32_t;
// Handles of the stack's objects are 32-bit ids, never pointers, so that a
// stale handle is detected instead of dereferenced.
using OpcUa_Endpoint = uint32_t;
using OpcUa_Timer = uint32_t;
using OpcUa_EndpointContext = uint32_t;

inline bool OpcUa_IsBad(OpcUa_StatusCode s) { return (s & 0x80000000u) != 0; }
inline bool OpcUa_IsGood(OpcUa_StatusCode s) { return (s & 0xC0000000u) == 0; }
inline bool OpcUa_IsNotBad(OpcUa_StatusCode s) { return !OpcUa_IsBad(s); }

// The status codes the stack itself produces.
inline constexpr OpcUa_StatusCode OpcUa_Good = 0x00000000;
inline constexpr OpcUa_StatusCode OpcUa_Bad = 0x80000000;
inline constexpr OpcUa_StatusCode OpcUa_BadUnexpectedError = 0x80010000;
inline constexpr OpcUa_StatusCode OpcUa_BadInternalError = 0x80020000;
inline constexpr OpcUa_StatusCode OpcUa_BadOutOfMemory = 0x80030000;
inline constexpr OpcUa_StatusCode OpcUa_BadCommunicationError = 0x80050000;
inline constexpr OpcUa_StatusCode OpcUa_BadEncodingError = 0x80060000;
inline constexpr OpcUa_StatusCode OpcUa_BadDecodingError = 0x80070000;
inline constexpr OpcUa_StatusCode OpcUa_BadEncodingLimitsExceeded = 0x80080000;
inline constexpr OpcUa_StatusCode OpcUa_BadTimeout = 0x800A0000;
inline constexpr OpcUa_StatusCode OpcUa_BadServiceUnsupported = 0x800B0000;
inline constexpr OpcUa_StatusCode OpcUa_BadShutdown = 0x800C0000;
inline constexpr OpcUa_StatusCode OpcUa_BadTooManyOperations = 0x80100000;
inline constexpr OpcUa_StatusCode OpcUa_BadSecureChannelIdInvalid = 0x80220000;
inline constexpr OpcUa_StatusCode OpcUa_BadNodeIdUnknown = 0x80340000;
inline constexpr OpcUa_StatusCode OpcUa_BadNotImplemented = 0x80400000;
inline constexpr OpcUa_StatusCode OpcUa_BadSecurityModeRejected = 0x80540000;
inline constexpr OpcUa_StatusCode OpcUa_BadSecurityPolicyRejected = 0x80550000;
inline constexpr OpcUa_StatusCode OpcUa_BadTcpServerTooBusy = 0x807D0000;
inline constexpr OpcUa_StatusCode OpcUa_BadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr OpcUa_StatusCode OpcUa_BadTcpSecureChannelUnknown =
    0x807F0000;
inline constexpr OpcUa_StatusCode OpcUa_BadTcpMessageTooLarge = 0x80800000;
inline constexpr OpcUa_StatusCode OpcUa_BadTcpInternalError = 0x80820000;
inline constexpr OpcUa_StatusCode OpcUa_BadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr OpcUa_StatusCode OpcUa_BadSecureChannelClosed = 0x80860000;
inline constexpr OpcUa_StatusCode OpcUa_BadSecureChannelTokenUnknown =
    0x80870000;
inline constexpr OpcUa_StatusCode OpcUa_BadSequenceNumberInvalid = 0x80880000;
inline constexpr OpcUa_StatusCode OpcUa_BadInvalidArgument = 0x80AB0000;
inline constexpr OpcUa_StatusCode OpcUa_BadInvalidState = 0x80AF0000;
inline constexpr OpcUa_StatusCode OpcUa_BadResponseTooLarge = 0x80B90000;
inline constexpr OpcUa_StatusCode OpcUa_BadProtocolVersionUnsupported =
    0x80BE0000;

// The codes that say why a value is not good (see ConvertValueStatus).
inline constexpr OpcUa_StatusCode OpcUa_GoodLocalOverride = 0x00960000;
inline constexpr OpcUa_StatusCode OpcUa_UncertainLastUsableValue = 0x40900000;
inline constexpr OpcUa_StatusCode OpcUa_BadNoCommunication = 0x80310000;
inline constexpr OpcUa_StatusCode OpcUa_BadWaitingForInitialData = 0x80320000;
inline constexpr OpcUa_StatusCode OpcUa_BadConfigurationError = 0x80890000;
inline constexpr OpcUa_StatusCode OpcUa_BadOutOfService = 0x808D0000;

// Built-in type ids of the binary encoding (Variant type byte).
enum OpcUa_BuiltInType : OpcUa_Byte {
  OpcUaType_Null = 0,
  OpcUaType_Boolean = 1,
  OpcUaType_SByte = 2,
  OpcUaType_Byte = 3,
  OpcUaType_Int16 = 4,
  OpcUaType_UInt16 = 5,
  OpcUaType_Int32 = 6,
  OpcUaType_UInt32 = 7,
  OpcUaType_Int64 = 8,
  OpcUaType_UInt64 = 9,
  OpcUaType_Float = 10,
  OpcUaType_Double = 11,
  OpcUaType_String = 12,
  OpcUaType_DateTime = 13,
  OpcUaType_Guid = 14,
  OpcUaType_ByteString = 15,
  OpcUaType_XmlElement = 16,
  OpcUaType_NodeId = 17,
  OpcUaType_ExpandedNodeId = 18,
  OpcUaType_StatusCode = 19,
  OpcUaType_QualifiedName = 20,
  OpcUaType_LocalizedText = 21,
  OpcUaType_ExtensionObject = 22,
  OpcUaType_DataValue = 23,
  OpcUaType_Variant = 24,
  OpcUaType_DiagnosticInfo = 25,
};

struct OpcUa_String {
  OpcUa_Int32 Length;  // bytes, without the terminator
  OpcUa_CharA* Data;   // null: the null string; always zero-terminated
};

struct OpcUa_ByteString {
  OpcUa_Int32 Length;
  OpcUa_Byte* Data;  // null: the null byte string
};
// XML elements are carried opaque, as their UTF-8 bytes.
using OpcUa_XmlElement = OpcUa_ByteString;

struct OpcUa_Guid {
  OpcUa_UInt32 Data1;
  OpcUa_UInt16 Data2;
  OpcUa_UInt16 Data3;
  OpcUa_Byte Data4[8];
};

enum OpcUa_IdentifierType : OpcUa_UInt16 {
  OpcUa_IdentifierType_Numeric = 0,
  OpcUa_IdentifierType_String = 1,
  OpcUa_IdentifierType_Guid = 2,
  OpcUa_IdentifierType_Opaque = 3,
};

struct OpcUa_NodeId {
  OpcUa_UInt16 IdentifierType;
  OpcUa_UInt16 NamespaceIndex;
  union {
    OpcUa_UInt32 Numeric;
    OpcUa_String String;
    OpcUa_Guid Guid;
    OpcUa_ByteString ByteString;
  } Identifier;
};

struct OpcUa_ExpandedNodeId {
  OpcUa_NodeId NodeId;
  OpcUa_String NamespaceUri;
  OpcUa_UInt32 ServerIndex;
};

struct OpcUa_QualifiedName {
  OpcUa_UInt16 NamespaceIndex;
  OpcUa_String Name;
};

struct OpcUa_LocalizedText {
  OpcUa_String Locale;
  OpcUa_String Text;
};

struct OpcUa_DiagnosticInfo {
  OpcUa_Int32 SymbolicId;  // -1: absent, as the three indexes below
  OpcUa_Int32 NamespaceUri;
  OpcUa_Int32 Locale;
  OpcUa_Int32 LocalizedText;
  OpcUa_String AdditionalInfo;
  OpcUa_StatusCode InnerStatusCode;
  OpcUa_DiagnosticInfo* InnerDiagnosticInfo;
};

struct OpcUa_EncodeableType;
struct OpcUa_Encoder;
struct OpcUa_Decoder;

enum OpcUa_ExtensionObjectEncoding : OpcUa_Int32 {
  OpcUa_ExtensionObjectEncoding_None = 0,
  OpcUa_ExtensionObjectEncoding_Binary = 1,  // body kept as bytes
  OpcUa_ExtensionObjectEncoding_Xml = 2,
  OpcUa_ExtensionObjectEncoding_EncodeableObject = 3,  // decoded body
};

struct OpcUa_ExtensionObject {
  OpcUa_ExpandedNodeId TypeId;  // the body's binary encoding id
  OpcUa_Int32 Encoding;
  union {
    OpcUa_ByteString Binary;
    OpcUa_XmlElement Xml;
    struct {
      void* Object;
      const OpcUa_EncodeableType* Type;
    } EncodeableObject;
  } Body;
};

struct OpcUa_DataValue;
struct OpcUa_Variant;

enum OpcUa_VariantArrayType : OpcUa_Byte {
  OpcUa_VariantArrayType_Scalar = 0,
  OpcUa_VariantArrayType_Array = 1,
  OpcUa_VariantArrayType_Matrix = 2,
};

// Elements of an array or matrix Variant, laid out as a C array of the
// built-in type (inline elements, as in a structure's array fields).
union OpcUa_VariantArrayUnion {
  void* Array;
  OpcUa_Boolean* BooleanArray;
  OpcUa_SByte* SByteArray;
  OpcUa_Byte* ByteArray;
  OpcUa_Int16* Int16Array;
  OpcUa_UInt16* UInt16Array;
  OpcUa_Int32* Int32Array;
  OpcUa_UInt32* UInt32Array;
  OpcUa_Int64* Int64Array;
  OpcUa_UInt64* UInt64Array;
  OpcUa_Float* FloatArray;
  OpcUa_Double* DoubleArray;
  OpcUa_String* StringArray;
  OpcUa_DateTime* DateTimeArray;
  OpcUa_Guid* GuidArray;
  OpcUa_ByteString* ByteStringArray;
  OpcUa_XmlElement* XmlElementArray;
  OpcUa_NodeId* NodeIdArray;
  OpcUa_ExpandedNodeId* ExpandedNodeIdArray;
  OpcUa_StatusCode* StatusCodeArray;
  OpcUa_QualifiedName* QualifiedNameArray;
  OpcUa_LocalizedText* LocalizedTextArray;
  OpcUa_ExtensionObject* ExtensionObjectArray;
  OpcUa_DataValue* DataValueArray;
  OpcUa_Variant* VariantArray;
  OpcUa_DiagnosticInfo* DiagnosticInfoArray;
};

struct OpcUa_Variant {
  OpcUa_Byte Datatype;   // OpcUa_BuiltInType; Null: empty
  OpcUa_Byte ArrayType;  // OpcUa_VariantArrayType
  union {
    OpcUa_Boolean Boolean;
    OpcUa_SByte SByte;
    OpcUa_Byte Byte;
    OpcUa_Int16 Int16;
    OpcUa_UInt16 UInt16;
    OpcUa_Int32 Int32;
    OpcUa_UInt32 UInt32;
    OpcUa_Int64 Int64;
    OpcUa_UInt64 UInt64;
    OpcUa_Float Float;
    OpcUa_Double Double;
    OpcUa_String String;
    OpcUa_DateTime DateTime;
    OpcUa_Guid* Guid;
    OpcUa_ByteString ByteString;
    OpcUa_XmlElement XmlElement;
    OpcUa_NodeId* NodeId;
    OpcUa_ExpandedNodeId* ExpandedNodeId;
    OpcUa_StatusCode StatusCode;
    OpcUa_QualifiedName* QualifiedName;
    OpcUa_LocalizedText* LocalizedText;
    OpcUa_ExtensionObject* ExtensionObject;
    OpcUa_DataValue* DataValue;
    OpcUa_DiagnosticInfo* DiagnosticInfo;
    struct {
      OpcUa_Int32 Length;
      OpcUa_VariantArrayUnion Value;
    } Array;
    struct {
      OpcUa_Int32 NoOfDimensions;
      OpcUa_Int32* Dimensions;
      OpcUa_VariantArrayUnion Value;  // product of the dimensions elements
    } Matrix;
  } Value;
};

struct OpcUa_DataValue {
  OpcUa_Variant Value;
  OpcUa_StatusCode StatusCode;
  OpcUa_DateTime SourceTimestamp;
  OpcUa_DateTime ServerTimestamp;
  OpcUa_UInt16 SourcePicoseconds;
  OpcUa_UInt16 ServerPicoseconds;
};

// Operations of an encodeable structure. Encode and Decode work on the
// binary encoding; Decode clears what it built when it fails.
using OpcUa_EncodeableObject_PfnInitialize = void (*)(void* value);
using OpcUa_EncodeableObject_PfnClear = void (*)(void* value);
using OpcUa_EncodeableObject_PfnEncode =
    OpcUa_StatusCode (*)(const void* value, OpcUa_Encoder* encoder);
using OpcUa_EncodeableObject_PfnDecode = OpcUa_StatusCode (*)(
    void* value, OpcUa_Decoder* decoder);

namespace opcua_stack_detail {
struct FieldDescriptor;
}

struct OpcUa_EncodeableType {
  const char* TypeName;
  OpcUa_UInt32 TypeId;
  OpcUa_UInt32 BinaryEncodingTypeId;
  OpcUa_UInt32 XmlEncodingTypeId;
  const char* NamespaceUri;  // null: namespace 0
  OpcUa_UInt32 AllocationSize;
  OpcUa_EncodeableObject_PfnInitialize Initialize;
  OpcUa_EncodeableObject_PfnClear Clear;
  OpcUa_EncodeableObject_PfnEncode Encode;
  OpcUa_EncodeableObject_PfnDecode Decode;
  // The fields in encoding order; the generic codec walks them.
  const opcua_stack_detail::FieldDescriptor* Fields;
  OpcUa_UInt32 FieldCount;
};

// ---- Memory ----
// Null when the size cannot be had (or the test hook says so).
void* OpcUa_Memory_Alloc(size_t size);
void* OpcUa_Memory_ReAlloc(void* buffer, size_t size);
void OpcUa_Memory_Free(void* buffer);
OpcUa_StatusCode OpcUa_Memory_MemCpy(void* dst, size_t dst_size,
                                     const void* src, size_t count);
// Test hook: after `successes` more allocations succeed, every later one
// fails until the hook is reset with -1.
void OpcUa_Memory_SetFailAfter(OpcUa_Int64 successes);

OpcUa_DateTime OpcUa_DateTime_UtcNow();

// ---- Built-ins ----
void OpcUa_String_Initialize(OpcUa_String* value);
void OpcUa_String_Clear(OpcUa_String* value);
// Copies the zero-terminated `text` (null gives the null string).
OpcUa_StatusCode OpcUa_String_AttachCopy(OpcUa_String* value,
                                         const OpcUa_CharA* text);
OpcUa_StatusCode OpcUa_String_CopyBytes(OpcUa_String* value,
                                        const OpcUa_CharA* data,
                                        size_t length);
OpcUa_StatusCode OpcUa_String_StrnCpy(OpcUa_String* dst,
                                      const OpcUa_String* src);
// Never null: "" for the null string.
const OpcUa_CharA* OpcUa_String_GetRawString(const OpcUa_String* value);
OpcUa_UInt32 OpcUa_String_StrLen(const OpcUa_String* value);
OpcUa_Boolean OpcUa_String_IsNull(const OpcUa_String* value);
OpcUa_Boolean OpcUa_String_IsEmpty(const OpcUa_String* value);
OpcUa_Int32 OpcUa_String_StrCmp(const OpcUa_String* a, const OpcUa_String* b);

void OpcUa_ByteString_Initialize(OpcUa_ByteString* value);
void OpcUa_ByteString_Clear(OpcUa_ByteString* value);
OpcUa_StatusCode OpcUa_ByteString_Copy(OpcUa_ByteString* dst,
                                       const OpcUa_Byte* data, size_t length);

void OpcUa_NodeId_Initialize(OpcUa_NodeId* value);
void OpcUa_NodeId_Clear(OpcUa_NodeId* value);
OpcUa_StatusCode OpcUa_NodeId_CopyTo(const OpcUa_NodeId* src,
                                     OpcUa_NodeId* dst);
void OpcUa_ExpandedNodeId_Initialize(OpcUa_ExpandedNodeId* value);
void OpcUa_ExpandedNodeId_Clear(OpcUa_ExpandedNodeId* value);
void OpcUa_QualifiedName_Initialize(OpcUa_QualifiedName* value);
void OpcUa_QualifiedName_Clear(OpcUa_QualifiedName* value);
void OpcUa_LocalizedText_Initialize(OpcUa_LocalizedText* value);
void OpcUa_LocalizedText_Clear(OpcUa_LocalizedText* value);
void OpcUa_DiagnosticInfo_Initialize(OpcUa_DiagnosticInfo* value);
void OpcUa_DiagnosticInfo_Clear(OpcUa_DiagnosticInfo* value);
void OpcUa_ExtensionObject_Initialize(OpcUa_ExtensionObject* value);
void OpcUa_ExtensionObject_Clear(OpcUa_ExtensionObject* value);
void OpcUa_Variant_Initialize(OpcUa_Variant* value);
void OpcUa_Variant_Clear(OpcUa_Variant* value);
void OpcUa_DataValue_Initialize(OpcUa_DataValue* value);
void OpcUa_DataValue_Clear(OpcUa_DataValue* value);

// A new extension object on the heap, initialised; null when out of memory.
OpcUa_StatusCode OpcUa_ExtensionObject_Create(OpcUa_ExtensionObject** value);
void OpcUa_ExtensionObject_Delete(OpcUa_ExtensionObject** value);

// ---- Encodeable objects ----
// A new initialised object of `type` on the heap.
OpcUa_StatusCode OpcUa_EncodeableObject_Create(const OpcUa_EncodeableType* type,
                                               void** object);
// Clears and frees `*object` and sets it to null.
void OpcUa_EncodeableObject_Delete(const OpcUa_EncodeableType* type,
                                   void** object);
// Makes `extension` hold a new initialised body of `type` (returned in
// `*object`, owned by the extension object), with the type's binary
// encoding id as its type id.
OpcUa_StatusCode OpcUa_EncodeableObject_CreateExtension(
    const OpcUa_EncodeableType* type, OpcUa_ExtensionObject* extension,
    void** object);

#endif  // SERVER_OPCUA_STACK_OPCUA_PLATFORM_H_
