// Basic Encoding Rules (X.690) for the MMS client: a bounds-checked reader of
// tag-length-value triples and a writer that fills in lengths afterwards.
// Both are plain values without threads; every layer above decodes with the
// reader and encodes with the writer.

#ifndef MMS_BER_H_
#define MMS_BER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mms::ber {

// Deepest nesting of constructed values the decoders follow. Real devices
// nest a few levels; deeper input is refused instead of recursing further.
inline constexpr int kMaxNesting = 32;

// Tag numbers at or above this are refused.
inline constexpr uint32_t kMaxTagNumber = (1u << 28) - 1;

// One decoded tag-length-value. `id` is the identifier octet for tag numbers
// below 31 (class, constructed bit and number, as written on the wire), so
// a caller compares it with the byte it expects; for larger numbers the low
// five bits are 0x1F and `number` holds the tag.
struct Tlv {
  uint8_t id = 0;
  uint32_t number = 0;
  bool constructed = false;
  const uint8_t* value = nullptr;
  size_t length = 0;

  bool Is(uint8_t expected) const { return id == expected && number < 31; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(value), length};
  }
};

// Reads the triples of one level in order. A read that would pass the end of
// the level, an overlong length form or an indefinite length on a primitive
// value fails; after a failure `failed()` stays true and Next gives false.
class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit Reader(const Tlv& parent)
      : data_(parent.value), size_(parent.length) {}

  bool AtEnd() const { return pos_ >= size_; }
  bool failed() const { return failed_; }
  size_t position() const { return pos_; }

  // Reads the next triple. False at the end (failed() false) or on an error
  // (failed() true).
  bool Next(Tlv* tlv);

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Value decoders: false when the content does not fit the type's rules.
// INTEGER takes 1-8 octets.
bool DecodeInt64(const Tlv& tlv, int64_t* out);
// Unsigned: 1-8 octets, or 9 with a leading 0x00; negative values fail.
bool DecodeUint64(const Tlv& tlv, uint64_t* out);
// Unsigned that fits 32 bits (invoke ids, counts).
bool DecodeUint32(const Tlv& tlv, uint32_t* out);
// BOOLEAN: exactly one octet.
bool DecodeBoolean(const Tlv& tlv, bool* out);

// Builds BER bottom-up in one buffer: Begin writes the identifier and room
// for a short length, End fixes the length and moves the content when the
// long form is needed.
class Writer {
 public:
  size_t Begin(uint8_t id);
  void End(size_t mark);

  void Primitive(uint8_t id, const void* data, size_t size);
  void Primitive(uint8_t id, std::string_view text) {
    Primitive(id, text.data(), text.size());
  }
  void Integer(uint8_t id, int64_t value);
  void Unsigned(uint8_t id, uint64_t value);
  void Boolean(uint8_t id, bool value);
  void Null(uint8_t id) { Primitive(id, nullptr, 0); }
  void Raw(const void* data, size_t size);

  std::vector<uint8_t>& bytes() { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Appends a definite length in the shortest form.
void AppendLength(std::vector<uint8_t>* out, size_t length);

}  // namespace mms::ber

#endif  // MMS_BER_H_
