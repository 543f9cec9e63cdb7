/*
 * Converts single record fields between their packed bytes, scada::Variant values and plain text,
 * guided by the field descriptor. FieldToVariant and FieldToText read a field, FieldFromText
 * writes straight into a record, and VariantToField leaves the record alone and builds a
 * FieldValue whose bytes lie in a scratch area. Null has no flag of its own: each type reserves a
 * stored value for it, and text uses the empty string. Both writing functions report unsuitable
 * input by returning false, before they change any output.
 */
#include "server/storage/configuration/memdb_field_codec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/strings/string_util.h"
#include "core/localized_text.h"

namespace memdb {

namespace {

uint32_t ReadUnsigned(const uint8_t* data, int32_t size) {
  // Must start at zero, because a 1- or 2-byte field fills only part of it. The bytes 34 12 give
  // 0x1234.
  uint32_t value = 0;
  memcpy(&value, data, size);  // Little-endian: the low bytes first.
  return value;
}

// A stored number equal to this value reads back as null, so it cannot be used as ordinary data.
uint32_t NullOf(const FieldDescriptor& field) {
  switch (field.type) {
    case kFieldUInt8:
    case kFieldBool:
      return kNullUInt8;
    case kFieldInt16:
      return kNullInt16;
    default:
      return kNullInt32;
  }
}

uint32_t MaxOf(const FieldDescriptor& field) {
  switch (field.type) {
    case kFieldUInt8:
      return 0xFF;
    case kFieldInt16:
      return 0xFFFF;
    default:
      return 0xFFFFFFFF;
  }
}

double ReadDouble(const uint8_t* data) {
  double value;
  memcpy(&value, data, sizeof(value));
  return value;
}

bool IsNullDouble(const uint8_t* data) {
  // Compares bits, not doubles, because == treats 0.0 and -0.0 as equal and a NaN as unequal even
  // to itself.
  uint64_t bits;
  memcpy(&bits, data, sizeof(bits));
  return bits == kNullDoubleBits;
}

size_t TextLengthOf(const uint8_t* data, int32_t size) {
  const void* end = memchr(data, 0, size);
  // Text that fills the field without a terminator has the full field size as its length, so
  // reading stays inside the field.
  return end ? static_cast<const uint8_t*>(end) - data : size;
}

bool IsInteger(int32_t type) {
  return type == kFieldUInt8 || type == kFieldInt16 || type == kFieldInt32;
}

}  // namespace

// Hands out consecutive blocks with no alignment padding, which is why callers fill them with
// memcpy. When there is no room it returns null and uses up nothing.
uint8_t* ScratchArea::Allocate(size_t size) {
  if (!HasRoom(size)) return nullptr;
  uint8_t* result = data_ + used_;
  used_ += size;
  return result;
}

scada::Variant FieldToVariant(const FieldDescriptor& field,
                              const uint8_t* data, int32_t requested_type) {
  if (IsInteger(field.type)) {
    const uint32_t value = ReadUnsigned(data, field.size);
    if (value == NullOf(field)) return scada::Variant();
    // Narrow fields are zero-extended and only 4-byte ones can turn negative: 0xFF38 in a
    // kFieldInt16 reads as 65336, while 0xFFFFFF38 in a kFieldInt32 reads as -200.
    return scada::Variant(static_cast<int32_t>(value));
  }
  switch (field.type) {
    case kFieldText: {
      const std::string text(reinterpret_cast<const char*>(data),
                             TextLengthOf(data, field.size));
      // Null and empty text are stored alike, so both read back as null.
      if (text.empty()) return scada::Variant();
      if (requested_type == scada::Variant::LOCALIZED_TEXT)
        return scada::Variant(scada::ToLocalizedText(text));
      // The stored code page is the system's ANSI code page here.
      return scada::Variant(text);
    }
    case kFieldBool:
      if (*data == kNullBool) return scada::Variant();
      return scada::Variant(*data != 0);
    case kFieldDouble:
      if (IsNullDouble(data)) return scada::Variant();
      return scada::Variant(ReadDouble(data));
    default:
      return scada::Variant();
  }
}

// The index is a position in descriptor.fields, not a field number or tag. On success the result
// points into the scratch area, so it is usable only as long as that memory is kept.
bool VariantToField(const scada::Variant& value,
                    const TableDescriptor& descriptor, int32_t index,
                    ScratchArea& scratch, FieldValue& result) {
  if (index < 0 || static_cast<size_t>(index) >= descriptor.fields.size())
    return false;
  const FieldDescriptor& field = descriptor.fields[index];
  // Reserving the full field size up front means the integer and text branches can use Allocate's
  // result without a null check.
  if (!scratch.HasRoom(field.size)) return false;

  if (IsInteger(field.type)) {
    uint32_t stored = NullOf(field);
    if (!value.is_null()) {
      if (const scada::NodeId* node_id = value.get_if<scada::NodeId>()) {
        if (!node_id->is_numeric()) return false;
        // Only the numeric id is kept and the namespace is dropped, so the field reads back as a
        // plain integer.
        stored = node_id->GetNumericId();
      } else {
        int number = 0;
        if (!value.Get(number)) return false;
        stored = static_cast<uint32_t>(number);
        // Negative numbers are accepted only for kFieldInt32, where -200 is stored as 0xFFFFFF38.
        // A kFieldInt16 takes 65535 but refuses 70000.
        if (field.type != kFieldInt32 && (number < 0 ||
                                          stored > MaxOf(field))) {
          return false;
        }
      }
      // Covers the node id branch, which has had no range check yet: id 300 does not fit a
      // kFieldUInt8.
      if (stored > MaxOf(field)) return false;
    }
    uint8_t* data = scratch.Allocate(field.size);
    memcpy(data, &stored, field.size);
    result = {index, field.size, data};
    return true;
  }

  switch (field.type) {
    case kFieldText: {
      std::string text;
      if (const scada::LocalizedText* localized =
              value.get_if<scada::LocalizedText>()) {
        text = scada::ToString(*localized);
      } else if (!value.is_null() && !value.Get(text)) {
        return false;
      }
      // A NUL inside would end the stored text there anyway.
      text.resize(std::min(strnlen(text.c_str(), text.size()),
                           static_cast<size_t>(field.size - 1)));
      uint8_t* data = scratch.Allocate(text.size() + 1);
      memcpy(data, text.c_str(), text.size() + 1);
      // The size is that of the text with its terminator, not of the field: "abc" gives 4, and a
      // null value gives 1.
      result = {index, static_cast<int32_t>(text.size() + 1), data};
      return true;
    }
    case kFieldBool: {
      uint8_t stored = kNullBool;
      if (!value.is_null()) {
        bool flag = false;
        if (!value.Get(flag)) return false;
        stored = flag ? 1 : 0;
      }
      uint8_t* data = scratch.Allocate(1);
      *data = stored;
      result = {index, 1, data};
      return true;
    }
    case kFieldDouble: {
      double number = 0;
      if (value.is_null()) {
        // Copies the reserved bit pattern as it is; an assignment would convert the integer to a
        // number.
        memcpy(&number, &kNullDoubleBits, sizeof(number));
      } else if (!value.Get(number) || std::isnan(number)) {
        return false;
      }
      uint8_t* data = scratch.Allocate(sizeof(number));
      memcpy(data, &number, sizeof(number));
      result = {index, static_cast<int32_t>(sizeof(number)), data};
      return true;
    }
    default:
      return false;
  }
}

// Integers are printed unsigned, so a kFieldInt32 holding -200 becomes "4294967096", which
// FieldFromText accepts. Null gives an empty string, which FieldFromText takes only for text
// fields.
std::string FieldToText(const uint8_t* record, const FieldDescriptor& field) {
  const uint8_t* data = record + field.offset;
  if (IsInteger(field.type)) {
    const uint32_t value = ReadUnsigned(data, field.size);
    return value == NullOf(field) ? std::string() : std::to_string(value);
  }
  switch (field.type) {
    case kFieldText:
      return std::string(reinterpret_cast<const char*>(data),
                         TextLengthOf(data, field.size));
    case kFieldBool:
      if (*data == kNullBool) return std::string();
      return *data ? "True" : "False";
    case kFieldDouble: {
      if (IsNullDouble(data)) return std::string();
      char buffer[32];
      // Without a precision, to_chars writes the shortest form that parses back to the same
      // double, which fits in 32 characters.
      auto [end, error] =
          std::to_chars(buffer, buffer + sizeof(buffer), ReadDouble(data));
      return std::string(buffer, end);
    }
    default:
      return std::string();
  }
}

bool FieldFromText(uint8_t* record, const FieldDescriptor& field,
                   std::string_view text) {
  uint8_t* data = record + field.offset;
  if (IsInteger(field.type)) {
    // Parsing into 64 bits lets 4294967296 be seen as too large for a 4-byte field instead of
    // wrapping to 0.
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // The stop test refuses trailing characters, as in "12x". A minus sign fails too, since
    // from_chars does not accept one for unsigned types.
    if (text.empty() || error != std::errc() || stop != end ||
        value > MaxOf(field)) {
      return false;
    }
    const uint32_t stored = static_cast<uint32_t>(value);
    memcpy(data, &stored, field.size);
    return true;
  }
  switch (field.type) {
    case kFieldText:
      // The size must stay below field.size to leave room for the terminator: a field of 21 takes
      // 20 bytes and refuses 21.
      if (text.size() >= static_cast<size_t>(field.size) ||
          text.find('\0') != std::string_view::npos) {
        return false;
      }
      // Clearing the whole field supplies the terminator and removes the tail of a longer earlier
      // text.
      memset(data, 0, field.size);
      memcpy(data, text.data(), text.size());
      return true;
    case kFieldBool:
      if (base::EqualsCaseInsensitiveASCII(text, "Yes") ||
          base::EqualsCaseInsensitiveASCII(text, "True")) {
        *data = 1;
        return true;
      }
      if (base::EqualsCaseInsensitiveASCII(text, "No") ||
          base::EqualsCaseInsensitiveASCII(text, "False")) {
        *data = 0;
        return true;
      }
      // Other spellings, including "1", "0" and the empty string, are refused and leave the byte
      // unchanged.
      return false;
    case kFieldDouble: {
      double value = 0;
      const char* end = text.data() + text.size();
      auto [stop, error] = std::from_chars(text.data(), end, value);
      if (text.empty() || error != std::errc() || stop != end) return false;
      memcpy(data, &value, sizeof(value));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace memdb
