// The stack's binary codec inside: field descriptors, the reader that checks
// every length against the bytes left and the limits, the writer, and the
// generic structure operations that walk a descriptor. Internal to the stack
// and its tests, fuzzers and benchmarks.

#ifndef SERVER_OPCUA_STACK_OPCUA_CODEC_H_
#define SERVER_OPCUA_STACK_OPCUA_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/opcua/stack/opcua_types.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the binary encoding is copied as it lies in memory");

namespace opcua_stack_detail {

// Field kinds: a built-in type id, or kStructureKind for a nested structure.
inline constexpr uint8_t kStructureKind = 0x80;

struct FieldDescriptor {
  uint8_t kind;
  bool is_array;
  uint32_t offset;        // of the value, or of the array pointer
  uint32_t count_offset;  // of NoOf<Name> for arrays
  const OpcUa_EncodeableType* type;  // for structures
};

// Appends the binary encoding to a byte string; fails once the string
// would pass `max_size` (0: no bound).
class Writer {
 public:
  explicit Writer(std::string* out, size_t max_size = 0)
      : out_(out), max_size_(max_size) {}

  bool Write(const void* data, size_t size) {
    if (max_size_ && out_->size() + size > max_size_) return false;
    out_->append(static_cast<const char*>(data), size);
    return true;
  }
  // The host is little-endian, as the encoding is.
  template <typename T>
  bool WriteLe(T value) {
    static_assert(sizeof(T) <= 8);
    return Write(&value, sizeof(T));
  }
  std::string* out() { return out_; }
  size_t size() const { return out_->size(); }

 private:
  std::string* out_;
  size_t max_size_;
};

// The elements that all arrays of one message may hold together, beyond
// each array's own bound: a request of small nested elements (browse paths
// of many steps) cannot make the decoder allocate many times its size.
struct DecodeBudget {
  size_t elements_left = 0;
  // Set when an array passed its bound or the budget.
  bool too_many_elements = false;
};

// Reads the binary encoding from a byte range. Never reads past its end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size, const OpcUa_MessageContext* context)
      : data_(data), size_(size), context_(context) {}

  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }
  bool Seek(size_t pos) {
    if (pos > size_) return false;
    pos_ = pos;
    return true;
  }
  const uint8_t* current() const { return data_ + pos_; }
  bool Read(void* out, size_t size) {
    if (remaining() < size) return false;
    __builtin_memcpy(out, data_ + pos_, size);
    pos_ += size;
    return true;
  }
  template <typename T>
  bool ReadLe(T* value) {
    return Read(value, sizeof(T));
  }
  const OpcUa_MessageContext* context() const { return context_; }
  // Nesting of Variant, ExtensionObject, DataValue and DiagnosticInfo.
  bool Enter();
  void Leave() { --depth_; }
  // Null: no budget beyond each array's bound.
  DecodeBudget* budget() const { return budget_; }
  void set_budget(DecodeBudget* budget) { budget_ = budget; }
  // A reader of a body nested in `outer`'s bytes goes on with its depth
  // and its budget.
  void Nest(const Reader& outer) {
    depth_ = outer.depth_;
    budget_ = outer.budget_;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  const OpcUa_MessageContext* context_;
  uint32_t depth_ = 0;
  DecodeBudget* budget_ = nullptr;
};

size_t BuiltInSize(uint8_t type);
void InitializeBuiltIn(uint8_t type, void* value);
void ClearBuiltIn(uint8_t type, void* value);
OpcUa_StatusCode EncodeBuiltIn(Writer& w, uint8_t type, const void* value);
OpcUa_StatusCode DecodeBuiltIn(Reader& r, uint8_t type, void* value);

void InitializeStructure(const OpcUa_EncodeableType* type, void* value);
void ClearStructure(const OpcUa_EncodeableType* type, void* value);
OpcUa_StatusCode EncodeStructure(Writer& w, const OpcUa_EncodeableType* type,
                                 const void* value);
OpcUa_StatusCode DecodeStructure(Reader& r, const OpcUa_EncodeableType* type,
                                 void* value);

// The whole encoding of `value` of `type`, or a Bad status.
OpcUa_StatusCode EncodeToString(const OpcUa_EncodeableType* type,
                                const void* value, std::string* out);
// Decodes all of `size` bytes into the initialised `value`.
OpcUa_StatusCode DecodeFromBytes(const OpcUa_EncodeableType* type,
                                 const uint8_t* data, size_t size,
                                 void* value);

}  // namespace opcua_stack_detail

#endif  // SERVER_OPCUA_STACK_OPCUA_CODEC_H_
