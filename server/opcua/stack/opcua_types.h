// The encodeable structures of the OPC UA services that the server answers,
// their channel messages and the parts they are made of, each with
// OpcUa_<Name>_Initialize, OpcUa_<Name>_Clear and a descriptor
// OpcUa_<Name>_EncodeableType; the table of all descriptors; and the binary
// encoder and decoder over memory streams. Plain data, usable on any thread.
//
// Only the OPC UA modules include this header: the structures are many.

#ifndef SERVER_OPCUA_STACK_OPCUA_TYPES_H_
#define SERVER_OPCUA_STACK_OPCUA_TYPES_H_

#include <cstddef>

#include "server/opcua/stack/opcua_platform.h"

// Enumerations travel as Int32; any value decodes, the services judge it.
using OpcUa_SecurityTokenRequestType = OpcUa_Int32;
using OpcUa_MessageSecurityMode = OpcUa_Int32;
using OpcUa_ApplicationType = OpcUa_Int32;
using OpcUa_UserTokenType = OpcUa_Int32;
using OpcUa_TimestampsToReturn = OpcUa_Int32;
using OpcUa_BrowseDirection = OpcUa_Int32;
using OpcUa_NodeClass = OpcUa_Int32;
using OpcUa_MonitoringMode = OpcUa_Int32;
using OpcUa_FilterOperator = OpcUa_Int32;
using OpcUa_DataChangeTrigger = OpcUa_Int32;
using OpcUa_ServerState = OpcUa_Int32;

inline constexpr OpcUa_Int32 OpcUa_SecurityTokenRequestType_Issue = 0;
inline constexpr OpcUa_Int32 OpcUa_SecurityTokenRequestType_Renew = 1;
inline constexpr OpcUa_Int32 OpcUa_MessageSecurityMode_None = 1;

#define OPCUA_F(T, N) OpcUa_##T N;
#define OPCUA_E(T, N) OpcUa_##T N;
#define OPCUA_S(T, N) OpcUa_##T N;
#define OPCUA_A(T, N) \
  OpcUa_Int32 NoOf##N;  \
  OpcUa_##T* N;
#define OPCUA_SA(T, N) OPCUA_A(T, N)
#define OPCUA_STRUCTURE(Name, TypeId, EncodingId, ...)          \
  struct OpcUa_##Name {                                         \
    __VA_ARGS__                                                 \
  };                                                            \
  extern const OpcUa_EncodeableType OpcUa_##Name##_EncodeableType; \
  void OpcUa_##Name##_Initialize(OpcUa_##Name* value);          \
  void OpcUa_##Name##_Clear(OpcUa_##Name* value);
#include "server/opcua/stack/opcua_structures.inc"
#undef OPCUA_STRUCTURE
#undef OPCUA_SA
#undef OPCUA_A
#undef OPCUA_S
#undef OPCUA_E
#undef OPCUA_F

// A null-terminated list of descriptors.
struct OpcUa_EncodeableTypeTable {
  const OpcUa_EncodeableType* const* Types;
  OpcUa_UInt32 Count;
};

// Every descriptor of this header, null-terminated.
extern const OpcUa_EncodeableType* const OpcUa_ProxyStub_g_EncodeableTypes[];
extern const OpcUa_EncodeableTypeTable OpcUa_ProxyStub_g_KnownTypes;
// The namespace table: index 0 is the OPC UA namespace.
extern const char* const OpcUa_ProxyStub_g_NamespaceUris[];

// The descriptor whose type id or binary encoding id is `id` (namespace 0);
// null when there is none.
const OpcUa_EncodeableType* OpcUa_EncodeableTypeTable_FindByEncodingId(
    const OpcUa_EncodeableTypeTable* table, OpcUa_UInt32 encoding_id);
const OpcUa_EncodeableType* OpcUa_EncodeableTypeTable_FindByTypeId(
    const OpcUa_EncodeableTypeTable* table, OpcUa_UInt32 type_id);

// ---- Decoding limits ----
// The bounds every decoder keeps to; untrusted lengths never allocate more.
struct OpcUa_EncodingLimits {
  OpcUa_Int32 MaxStringLength;   // bytes
  OpcUa_Int32 MaxByteStringLength;
  OpcUa_Int32 MaxArrayLength;    // elements
  OpcUa_UInt32 MaxRecursionDepth;  // Variant, ExtensionObject, DataValue,
                                   // DiagnosticInfo nesting
};
OpcUa_EncodingLimits OpcUa_EncodingLimits_Default();

// ---- Message context, streams, encoder, decoder ----
struct OpcUa_MessageContext {
  const OpcUa_EncodeableTypeTable* KnownTypes;
  const char* const* NamespaceUris;
  OpcUa_EncodingLimits Limits;
};
void OpcUa_MessageContext_Initialize(OpcUa_MessageContext* context);
void OpcUa_MessageContext_Clear(OpcUa_MessageContext* context);

struct OpcUa_OutputStream;
struct OpcUa_InputStream;
// A growable memory stream; `max_size` 0 means no bound but the memory.
OpcUa_StatusCode OpcUa_MemoryStream_CreateWriteable(
    OpcUa_UInt32 max_size, OpcUa_OutputStream** stream);
// Reads `size` bytes at `buffer`, which must outlive the stream.
OpcUa_StatusCode OpcUa_MemoryStream_CreateReadable(const OpcUa_Byte* buffer,
                                                   size_t size,
                                                   OpcUa_InputStream** stream);
OpcUa_StatusCode OpcUa_MemoryStream_GetBuffer(OpcUa_OutputStream* stream,
                                              const OpcUa_Byte** data,
                                              size_t* size);
OpcUa_StatusCode OpcUa_OutputStream_GetPosition(OpcUa_OutputStream* stream,
                                                size_t* position);
OpcUa_StatusCode OpcUa_OutputStream_SetPosition(OpcUa_OutputStream* stream,
                                                size_t position);
OpcUa_StatusCode OpcUa_InputStream_GetPosition(OpcUa_InputStream* stream,
                                               size_t* position);
// A position beyond the end fails with Bad.
OpcUa_StatusCode OpcUa_InputStream_SetPosition(OpcUa_InputStream* stream,
                                               size_t position);
void OpcUa_OutputStream_Delete(OpcUa_OutputStream** stream);
void OpcUa_InputStream_Delete(OpcUa_InputStream** stream);

OpcUa_StatusCode OpcUa_BinaryEncoder_Create(OpcUa_Encoder** encoder);
OpcUa_StatusCode OpcUa_BinaryDecoder_Create(OpcUa_Decoder** decoder);
OpcUa_StatusCode OpcUa_Encoder_Open(OpcUa_Encoder* encoder,
                                    OpcUa_MessageContext* context,
                                    OpcUa_OutputStream* stream);
OpcUa_StatusCode OpcUa_Decoder_Open(OpcUa_Decoder* decoder,
                                    OpcUa_MessageContext* context,
                                    OpcUa_InputStream* stream);
OpcUa_StatusCode OpcUa_Encoder_WriteEncodeable(
    OpcUa_Encoder* encoder, const void* value,
    const OpcUa_EncodeableType* type);
// `value` must be initialised; on failure it is left cleared.
OpcUa_StatusCode OpcUa_Decoder_ReadEncodeable(OpcUa_Decoder* decoder,
                                              const OpcUa_EncodeableType* type,
                                              void* value);
void OpcUa_Encoder_Delete(OpcUa_Encoder** encoder);
void OpcUa_Decoder_Delete(OpcUa_Decoder** decoder);

#endif  // SERVER_OPCUA_STACK_OPCUA_TYPES_H_
