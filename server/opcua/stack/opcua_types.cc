/*
 * Expands one list, opcua_structures.inc, three times under different definitions of
 * OPCUA_STRUCTURE: first into field tables, then into descriptors with their Initialize and Clear
 * functions, last into the table of descriptor pointers. The codec helpers walk a structure
 * through its descriptor, so the code holds no encoding logic per structure. To write, a caller
 * creates a memory stream and an encoder, joins them with Open, writes structures and fetches the
 * bytes with GetBuffer; reading mirrors this over a borrowed buffer. Encoders and decoders only
 * point at their stream and context, so each object is deleted on its own.
 */
#include "server/opcua/stack/opcua_types.h"

#include <cstring>
#include <new>
#include <string>

#include "server/opcua/stack/opcua_codec.h"

// SetPosition and WriteEncodeable keep `position` at or below `data.size()`. It can lie before the
// end, in which case the next write overwrites bytes instead of appending them.
struct OpcUa_OutputStream {
  std::string data;
  size_t position = 0;
  uint32_t max_size = 0;
};

// Borrows its bytes and never frees them. `position` stays at or below `size`, so the `size -
// position` in ReadEncodeable cannot wrap around.
struct OpcUa_InputStream {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
};

// Both pointers are null until OpcUa_Encoder_Open sets them, and neither is owned.
struct OpcUa_Encoder {
  OpcUa_MessageContext* context = nullptr;
  OpcUa_OutputStream* stream = nullptr;
};

struct OpcUa_Decoder {
  OpcUa_MessageContext* context = nullptr;
  OpcUa_InputStream* stream = nullptr;
};

namespace opcua_stack_detail {
namespace {

// The descriptor is a template argument, so each structure gets a distinct function whose
// signature needs no descriptor. That lets its address sit in the descriptor's plain function
// pointer slot.
template <const OpcUa_EncodeableType* T>
void InitializeThunk(void* value) {
  InitializeStructure(T, value);
}

template <const OpcUa_EncodeableType* T>
void ClearThunk(void* value) {
  ClearStructure(T, value);
}

// Goes through the stream-level function, not straight to the codec, so the size bound and the
// stream position are respected here too.
template <const OpcUa_EncodeableType* T>
OpcUa_StatusCode EncodeThunk(const void* value, OpcUa_Encoder* encoder) {
  return OpcUa_Encoder_WriteEncodeable(encoder, value, T);
}

template <const OpcUa_EncodeableType* T>
OpcUa_StatusCode DecodeThunk(void* value, OpcUa_Decoder* decoder) {
  return OpcUa_Decoder_ReadEncodeable(decoder, T, value);
}

// The structures' field tables, each in a class of its own where `Self`
// names the structure so that the field macros can take offsets.
template <typename T>
struct FieldTable;

// The initialisers run in the order kind, array flag, offset of the value, offset of the element
// count, nested descriptor. Each field macro ends in a comma because the list places fields side
// by side with no separator.
#define OPCUA_F(T, N)                                                   \
  FieldDescriptor{OpcUaType_##T, false, uint32_t(offsetof(Self, N)), 0, \
                  nullptr},
// The enumeration's name T is dropped: the header makes enumerations aliases of Int32, so they
// share its kind.
#define OPCUA_E(T, N)                                                     \
  FieldDescriptor{OpcUaType_Int32, false, uint32_t(offsetof(Self, N)), 0, \
                  nullptr},
// Takes the address of a descriptor that is defined further down; the extern declarations in the
// header make this possible whatever the order of the structures.
#define OPCUA_S(T, N)                                                    \
  FieldDescriptor{kStructureKind, false, uint32_t(offsetof(Self, N)), 0, \
                  &OpcUa_##T##_EncodeableType},
// An array occupies two members, the pointer N and its count NoOfN, so both offsets are recorded.
// A field named Results, for instance, is paired with NoOfResults.
#define OPCUA_A(T, N)                                               \
  FieldDescriptor{OpcUaType_##T, true, uint32_t(offsetof(Self, N)), \
                  uint32_t(offsetof(Self, NoOf##N)), nullptr},
#define OPCUA_SA(T, N)                                               \
  FieldDescriptor{kStructureKind, true, uint32_t(offsetof(Self, N)), \
                  uint32_t(offsetof(Self, NoOf##N)),                 \
                  &OpcUa_##T##_EncodeableType},
// `Self` must be declared before kFields, since the field macros expand inside its initialiser and
// take their offsets from that name.
#define OPCUA_STRUCTURE(Name, TypeId, EncodingId, ...)          \
  template <>                                                   \
  struct FieldTable<OpcUa_##Name> {                             \
    using Self = OpcUa_##Name;                                  \
    static constexpr FieldDescriptor kFields[] = {__VA_ARGS__}; \
  };
#include "server/opcua/stack/opcua_structures.inc"
#undef OPCUA_STRUCTURE
#undef OPCUA_SA
#undef OPCUA_A
#undef OPCUA_S
#undef OPCUA_E
#undef OPCUA_F

}  // namespace
}  // namespace opcua_stack_detail

// The initialisers are positional and must follow the member order of OpcUa_EncodeableType. The
// fourth value is derived: an entry with EncodingId 100 stores 100 and then 99. The field count is
// the table's size divided by that of one FieldDescriptor, so it follows the list by itself.
#define OPCUA_STRUCTURE(Name, TypeId, EncodingId, ...)                   \
  const OpcUa_EncodeableType OpcUa_##Name##_EncodeableType = {           \
      #Name,                                                             \
      TypeId,                                                            \
      EncodingId,                                                        \
      EncodingId - 1,                                                    \
      nullptr,                                                           \
      sizeof(OpcUa_##Name),                                              \
      &opcua_stack_detail::InitializeThunk<&OpcUa_##Name##_EncodeableType>, \
      &opcua_stack_detail::ClearThunk<&OpcUa_##Name##_EncodeableType>,   \
      &opcua_stack_detail::EncodeThunk<&OpcUa_##Name##_EncodeableType>,  \
      &opcua_stack_detail::DecodeThunk<&OpcUa_##Name##_EncodeableType>,  \
      opcua_stack_detail::FieldTable<OpcUa_##Name>::kFields,             \
      sizeof(opcua_stack_detail::FieldTable<OpcUa_##Name>::kFields) /    \
          sizeof(opcua_stack_detail::FieldDescriptor)};                  \
  void OpcUa_##Name##_Initialize(OpcUa_##Name* value) {                  \
    opcua_stack_detail::InitializeStructure(                             \
        &OpcUa_##Name##_EncodeableType, value);                          \
  }                                                                      \
  void OpcUa_##Name##_Clear(OpcUa_##Name* value) {                       \
    opcua_stack_detail::ClearStructure(&OpcUa_##Name##_EncodeableType,   \
                                       value);                           \
  }
#include "server/opcua/stack/opcua_structures.inc"
#undef OPCUA_STRUCTURE

#define OPCUA_STRUCTURE(Name, TypeId, EncodingId, ...) \
  &OpcUa_##Name##_EncodeableType,
const OpcUa_EncodeableType* const OpcUa_ProxyStub_g_EncodeableTypes[] = {
#include "server/opcua/stack/opcua_structures.inc"
    nullptr};
#undef OPCUA_STRUCTURE

// Count leaves out the closing null: with three structures the array has four entries, and 4 - 1
// gives 3. The lookups rely on this, as they dereference each entry below Count without a null
// check.
const OpcUa_EncodeableTypeTable OpcUa_ProxyStub_g_KnownTypes = {
    OpcUa_ProxyStub_g_EncodeableTypes,
    sizeof(OpcUa_ProxyStub_g_EncodeableTypes) /
            sizeof(OpcUa_ProxyStub_g_EncodeableTypes[0]) -
        1};

const char* const OpcUa_ProxyStub_g_NamespaceUris[] = {
    "http://opcfoundation.org/UA/", nullptr};

// A linear scan in list order, so the first match wins if two entries share an id. A null table
// counts as having no match.
const OpcUa_EncodeableType* OpcUa_EncodeableTypeTable_FindByEncodingId(
    const OpcUa_EncodeableTypeTable* table, OpcUa_UInt32 encoding_id) {
  if (!table) return nullptr;
  for (OpcUa_UInt32 i = 0; i < table->Count; ++i) {
    if (table->Types[i]->BinaryEncodingTypeId == encoding_id)
      return table->Types[i];
  }
  return nullptr;
}

const OpcUa_EncodeableType* OpcUa_EncodeableTypeTable_FindByTypeId(
    const OpcUa_EncodeableTypeTable* table, OpcUa_UInt32 type_id) {
  if (!table) return nullptr;
  for (OpcUa_UInt32 i = 0; i < table->Count; ++i) {
    if (table->Types[i]->TypeId == type_id) return table->Types[i];
  }
  return nullptr;
}

// The values follow the member order of the struct: 16777216 bytes for strings and the same for
// byte strings, 1000000 array elements, and a nesting depth of 50.
OpcUa_EncodingLimits OpcUa_EncodingLimits_Default() {
  // Bounds for the stack's "defaults": one peer must not be able to make the
  // server allocate without limit.
  return OpcUa_EncodingLimits{16 * 1024 * 1024, 16 * 1024 * 1024, 1000000, 50};
}

// Points the context at static tables, so it owns nothing and needs no allocation. A caller that
// wants other limits must set them after this call, which overwrites them.
void OpcUa_MessageContext_Initialize(OpcUa_MessageContext* context) {
  context->KnownTypes = &OpcUa_ProxyStub_g_KnownTypes;
  context->NamespaceUris = OpcUa_ProxyStub_g_NamespaceUris;
  context->Limits = OpcUa_EncodingLimits_Default();
}

// Only drops the table pointers; there is nothing to free, and Limits keeps its values.
void OpcUa_MessageContext_Clear(OpcUa_MessageContext* context) {
  context->KnownTypes = nullptr;
  context->NamespaceUris = nullptr;
}

// When allocation fails, `*stream` has been set to null. The bound is only stored here and is
// checked at each write.
OpcUa_StatusCode OpcUa_MemoryStream_CreateWriteable(
    OpcUa_UInt32 max_size, OpcUa_OutputStream** stream) {
  if (!stream) return OpcUa_BadInvalidArgument;
  *stream = new (std::nothrow) OpcUa_OutputStream;
  if (!*stream) return OpcUa_BadOutOfMemory;
  (*stream)->max_size = max_size;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_MemoryStream_CreateReadable(const OpcUa_Byte* buffer,
                                                   size_t size,
                                                   OpcUa_InputStream** stream) {
  // A null buffer is accepted with size 0 and gives an empty stream.
  if (!stream || (!buffer && size)) return OpcUa_BadInvalidArgument;
  *stream = new (std::nothrow) OpcUa_InputStream;
  if (!*stream) return OpcUa_BadOutOfMemory;
  (*stream)->data = buffer;
  (*stream)->size = size;
  return OpcUa_Good;
}

// The pointer leads into the stream's own storage, so a later write that grows the stream, or its
// deletion, can invalidate it. The size covers all the bytes held, not those up to the position:
// after 20 bytes and a move back to 4, it is still 20.
OpcUa_StatusCode OpcUa_MemoryStream_GetBuffer(OpcUa_OutputStream* stream,
                                              const OpcUa_Byte** data,
                                              size_t* size) {
  if (!stream || !data || !size) return OpcUa_BadInvalidArgument;
  *data = reinterpret_cast<const OpcUa_Byte*>(stream->data.data());
  *size = stream->data.size();
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_OutputStream_GetPosition(OpcUa_OutputStream* stream,
                                                size_t* position) {
  if (!stream || !position) return OpcUa_BadInvalidArgument;
  *position = stream->position;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_OutputStream_SetPosition(OpcUa_OutputStream* stream,
                                                size_t position) {
  if (!stream) return OpcUa_BadInvalidArgument;
  // A position equal to the size is allowed and means append. Going further is refused because it
  // would leave a gap of bytes that were never written.
  if (position > stream->data.size()) return OpcUa_Bad;
  stream->position = position;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_InputStream_GetPosition(OpcUa_InputStream* stream,
                                               size_t* position) {
  if (!stream || !position) return OpcUa_BadInvalidArgument;
  *position = stream->position;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_InputStream_SetPosition(OpcUa_InputStream* stream,
                                               size_t position) {
  if (!stream) return OpcUa_BadInvalidArgument;
  // The end itself is a valid position, with nothing left to read.
  if (position > stream->size) return OpcUa_Bad;
  stream->position = position;
  return OpcUa_Good;
}

// Nulls the caller's pointer after freeing, so a second call through the same variable does
// nothing.
void OpcUa_OutputStream_Delete(OpcUa_OutputStream** stream) {
  if (!stream) return;
  delete *stream;
  *stream = nullptr;
}

void OpcUa_InputStream_Delete(OpcUa_InputStream** stream) {
  if (!stream) return;
  delete *stream;
  *stream = nullptr;
}

// The new encoder has no stream yet, and writes return BadInvalidArgument until Open is called.
OpcUa_StatusCode OpcUa_BinaryEncoder_Create(OpcUa_Encoder** encoder) {
  if (!encoder) return OpcUa_BadInvalidArgument;
  *encoder = new (std::nothrow) OpcUa_Encoder;
  return *encoder ? OpcUa_Good : OpcUa_BadOutOfMemory;
}

OpcUa_StatusCode OpcUa_BinaryDecoder_Create(OpcUa_Decoder** decoder) {
  if (!decoder) return OpcUa_BadInvalidArgument;
  *decoder = new (std::nothrow) OpcUa_Decoder;
  return *decoder ? OpcUa_Good : OpcUa_BadOutOfMemory;
}

// Stores the pointers without taking ownership, so both objects must outlive their use through the
// encoder. Opening again redirects it to another stream.
OpcUa_StatusCode OpcUa_Encoder_Open(OpcUa_Encoder* encoder,
                                    OpcUa_MessageContext* context,
                                    OpcUa_OutputStream* stream) {
  if (!encoder || !context || !stream) return OpcUa_BadInvalidArgument;
  encoder->context = context;
  encoder->stream = stream;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Decoder_Open(OpcUa_Decoder* decoder,
                                    OpcUa_MessageContext* context,
                                    OpcUa_InputStream* stream) {
  if (!decoder || !context || !stream) return OpcUa_BadInvalidArgument;
  decoder->context = context;
  decoder->stream = stream;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Encoder_WriteEncodeable(
    OpcUa_Encoder* encoder, const void* value,
    const OpcUa_EncodeableType* type) {
  if (!encoder || !encoder->stream || !value || !type)
    return OpcUa_BadInvalidArgument;
  OpcUa_OutputStream* stream = encoder->stream;
  // Encoding goes to a temporary first, so a structure that fails halfway, or exceeds the bound,
  // leaves the stream's bytes and position untouched.
  std::string encoded;
  opcua_stack_detail::Writer w(&encoded);
  OpcUa_StatusCode s = opcua_stack_detail::EncodeStructure(w, type, value);
  if (OpcUa_IsBad(s)) return s;
  // With position 4 and 10 encoded bytes, `end` is 14: a max_size of 12 refuses the write, while
  // 14 or 0 lets it through.
  size_t end = stream->position + encoded.size();
  if (stream->max_size && end > stream->max_size)
    return OpcUa_BadEncodingLimitsExceeded;
  // Grows but never shrinks. Writing 4 bytes at position 4 of a 20-byte stream replaces bytes 4 to
  // 7 and keeps the rest.
  if (end > stream->data.size()) stream->data.resize(end);
  std::memcpy(stream->data.data() + stream->position, encoded.data(),
              encoded.size());
  stream->position = end;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Decoder_ReadEncodeable(OpcUa_Decoder* decoder,
                                              const OpcUa_EncodeableType* type,
                                              void* value) {
  if (!decoder || !decoder->stream || !decoder->context || !value || !type)
    return OpcUa_BadInvalidArgument;
  OpcUa_InputStream* stream = decoder->stream;
  // The reader sees only the unread rest and counts from its start, which is why its position is
  // added to the stream's below: 12 bytes read from position 8 lead to 20.
  opcua_stack_detail::Reader r(stream->data + stream->position,
                               stream->size - stream->position,
                               decoder->context);
  OpcUa_StatusCode s = opcua_stack_detail::DecodeStructure(r, type, value);
  // A failed decode leaves the position at the start of the structure, so the caller can still
  // tell where it began.
  if (OpcUa_IsGood(s)) stream->position += r.position();
  return s;
}

// Frees the encoder alone; the stream and the context remain the caller's to release.
void OpcUa_Encoder_Delete(OpcUa_Encoder** encoder) {
  if (!encoder) return;
  delete *encoder;
  *encoder = nullptr;
}

void OpcUa_Decoder_Delete(OpcUa_Decoder** decoder) {
  if (!decoder) return;
  delete *decoder;
  *decoder = nullptr;
}
