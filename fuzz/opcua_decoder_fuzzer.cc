// Decodes arbitrary bytes as one of the stack's structures or as a Variant,
// DataValue, ExtensionObject or DiagnosticInfo (picked by the first byte).
// What decodes must encode, decode again and encode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/opcua/stack/opcua_codec.h"

namespace {

// Checks that encoding is stable after one decode. The first byte picks a structure type or one of
// these built-ins, and the matching helper decodes the remaining bytes and encodes the value into
// a string. That string goes through the same helper again, and both encodings must match. Failing
// to decode the raw input just ends the run, while failing to decode the stack's own output
// aborts.
constexpr uint8_t kFuzzBuiltIns[] = {OpcUaType_Variant, OpcUaType_DataValue,
                                     OpcUaType_ExtensionObject,
                                     OpcUaType_DiagnosticInfo};

// Decodes all of `data` as built-in `type` and encodes it again.
bool FuzzBuiltInRoundTrip(uint8_t type, const uint8_t* data, size_t size,
                          std::string* encoded) {
  OpcUa_MessageContext context;
  OpcUa_MessageContext_Initialize(&context);
  opcua_stack_detail::Reader r(data, size, &context);
  // Raw storage for whichever built-in is picked; it is initialized before decoding so that
  // ClearBuiltIn has a valid value even when decoding stops halfway.
  alignas(8) uint8_t value[128];
  opcua_stack_detail::InitializeBuiltIn(type, value);
  // Bytes left over after the value count as a failed decode.
  bool ok = OpcUa_IsGood(opcua_stack_detail::DecodeBuiltIn(r, type, value)) &&
            r.remaining() == 0;
  if (ok) {
    opcua_stack_detail::Writer w(encoded);
    if (OpcUa_IsBad(opcua_stack_detail::EncodeBuiltIn(w, type, value)))
      std::abort();
  }
  opcua_stack_detail::ClearBuiltIn(type, value);
  return ok;
}

bool FuzzStructureRoundTrip(const OpcUa_EncodeableType* type,
                            const uint8_t* data, size_t size,
                            std::string* encoded) {
  void* value = nullptr;
  if (OpcUa_IsBad(OpcUa_EncodeableObject_Create(type, &value))) return false;
  bool ok = OpcUa_IsGood(
      opcua_stack_detail::DecodeFromBytes(type, data, size, value));
  if (ok && OpcUa_IsBad(opcua_stack_detail::EncodeToString(type, value,
                                                           encoded)))
    std::abort();
  // Runs after a failed decode too, releasing whatever was already filled in.
  OpcUa_EncodeableObject_Delete(type, &value);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t structures = OpcUa_ProxyStub_g_KnownTypes.Count;
  // The built-ins follow the structures in one index range. With 100 structures the modulus is
  // 104: byte 205 gives 101, and 101 - 100 = 1 selects DataValue.
  const uint32_t pick = data[0] % (structures + std::size(kFuzzBuiltIns));
  ++data;
  --size;
  std::string first, second;
  if (pick < structures) {
    const OpcUa_EncodeableType* type = OpcUa_ProxyStub_g_EncodeableTypes[pick];
    if (!FuzzStructureRoundTrip(type, data, size, &first)) return 0;
    // The second pass reads only what the first one wrote, so a refusal here means the encoder
    // produced something the decoder does not take.
    if (!FuzzStructureRoundTrip(
            type, reinterpret_cast<const uint8_t*>(first.data()), first.size(),
            &second))
      std::abort();
  } else {
    uint8_t type = kFuzzBuiltIns[pick - structures];
    if (!FuzzBuiltInRoundTrip(type, data, size, &first)) return 0;
    if (!FuzzBuiltInRoundTrip(
            type, reinterpret_cast<const uint8_t*>(first.data()), first.size(),
            &second))
      std::abort();
  }
  // The comparison is between the two encodings, not with the input, which may spell the same
  // value differently.
  if (first != second) std::abort();
  return 0;
}
