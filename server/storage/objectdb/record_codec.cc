/*
 * Converts between values and the two byte formats of the store. Logged operations use
 * little-endian integers: the Append...Op functions write them and Reader takes them apart. Index
 * keys use big-endian, order-preserving bytes, so that comparing two keys as unsigned bytes orders
 * them like the values. AppendFieldKey makes a key from a stored record and EncodeValueKey one
 * from a query value; both must yield identical bytes for equal values, or lookups miss.
 */
#include "server/storage/objectdb/record_codec.h"

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace objectdb::detail {

namespace {

// Entry i is the remainder of byte i, processed lowest bit first. For i = 128, seven shifts leave
// 1 and the eighth step yields 0xEDB88320.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kObjectDbCrcTable = MakeCrcTable();

// Writes the low `size` bytes, highest first: 258 in two bytes becomes 01 02. Higher bits are
// dropped, which the biased integer keys rely on.
void PutBigEndian(std::uint64_t value, std::size_t size, std::string* out) {
  for (std::size_t i = size; i-- > 0;)
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Half the range of the type. Adding it moves signed values into unsigned order: for one byte,
// -128 becomes 0, 0 becomes 128 and 127 becomes 255.
std::uint64_t IntegerBias(std::size_t size) {
  return std::uint64_t{1} << (8 * size - 1);
}

// Copies through memcpy because a field may lie at an unaligned offset. Any size other than 1 or 2
// is read as 4 bytes.
std::int64_t ReadSigned(const char* data, std::size_t size) {
  switch (size) {
    case 1: {
      std::int8_t v;
      std::memcpy(&v, data, 1);
      return v;
    }
    case 2: {
      std::int16_t v;
      std::memcpy(&v, data, 2);
      return v;
    }
    default: {
      std::int32_t v;
      std::memcpy(&v, data, 4);
      return v;
    }
  }
}

// Positive numbers get the sign bit set, so they sort above negative ones; negative numbers are
// inverted whole, because their bits grow with magnitude. The keys of -2.0, -1.0 and 1.0 begin
// 3FFF, 400F and BFF0.
void PutRealKey(double value, std::string* key) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  bits = (bits >> 63) ? ~bits : bits ^ (std::uint64_t{1} << 63);
  PutBigEndian(bits, 8, key);
}

}  // namespace

// The standard reflected CRC-32: empty input gives 0, and "123456789" gives 0xCBF43926.
std::uint32_t Crc32(const void* data, std::size_t size) {
  auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i)
    c = kObjectDbCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutU8(std::uint8_t value, std::string* out) {
  out->push_back(static_cast<char>(value));
}
// Shifting makes the stored order independent of the host: 258 becomes 02 01.
void PutU16(std::uint16_t value, std::string* out) {
  for (int i = 0; i < 2; ++i)
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void PutU32(std::uint32_t value, std::string* out) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void PutU64(std::uint64_t value, std::string* out) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Failure is sticky: one read past the end empties the reader, so all later reads fail too and a
// caller may check ok() once after a series. The returned view points into the input buffer.
std::string_view Reader::Bytes(std::size_t size) {
  if (!ok_ || size > data_.size()) {
    ok_ = false;
    data_ = {};
    return {};
  }
  std::string_view bytes = data_.substr(0, size);
  data_.remove_prefix(size);
  return bytes;
}

// Returns 0 on failure, as the wider reads do, so only ok() tells a stored 0 from missing data.
std::uint8_t Reader::U8() {
  std::string_view b = Bytes(1);
  return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
}
std::uint16_t Reader::U16() {
  std::string_view b = Bytes(2);
  std::uint16_t v = 0;
  // A failed read leaves `b` empty and the loop idle. The cast to unsigned keeps bytes from 0x80
  // up from being sign-extended.
  for (std::size_t i = 0; i < b.size(); ++i)
    v |= static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[i]) << (8 * i));
  return v;
}
std::uint32_t Reader::U32() {
  std::string_view b = Bytes(4);
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i])) << (8 * i);
  return v;
}
std::uint64_t Reader::U64() {
  std::string_view b = Bytes(8);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(b[i])) << (8 * i);
  return v;
}

// The caller picks the op code, so operations that carry a full record share this layout. An
// 8-byte record takes 13 + 8 = 21 bytes.
void AppendInsertOp(std::uint8_t op, std::uint32_t table, ObjectId oid,
                    std::string_view record, std::string* out) {
  PutU8(op, out);
  PutU32(table, out);
  PutU32(oid, out);
  PutU32(static_cast<std::uint32_t>(record.size()), out);
  out->append(record);
}

void AppendRemoveOp(std::uint32_t table, ObjectId oid, std::string* out) {
  PutU8(4, out);
  PutU32(table, out);
  PutU32(oid, out);
}

void AppendClearOp(std::uint32_t table, std::string* out) {
  PutU8(5, out);
  PutU32(table, out);
}

void AppendAutoIncrementOp(std::uint32_t table, std::int64_t value,
                           std::string* out) {
  PutU8(6, out);
  PutU32(table, out);
  PutU64(static_cast<std::uint64_t>(value), out);
}

// The field order must mirror ReadCreateOp(). Name lengths take one byte, so names must not exceed
// 255 bytes. Compound indexes are left out and have to come from the caller's descriptor.
void AppendCreateOp(std::uint32_t table, const TableDescriptor& d,
                    std::string* out) {
  PutU8(1, out);
  PutU32(table, out);
  PutU8(static_cast<std::uint8_t>(d.name.size()), out);
  out->append(d.name);
  PutU32(d.record_size, out);
  PutU16(static_cast<std::uint16_t>(d.fields.size()), out);
  for (const FieldDescriptor& f : d.fields) {
    PutU8(static_cast<std::uint8_t>(f.name.size()), out);
    out->append(f.name);
    PutU32(f.offset, out);
    PutU32(f.size, out);
    PutU8(static_cast<std::uint8_t>(f.type), out);
    PutU32(f.index_flags, out);
    PutU8(static_cast<std::uint8_t>(f.comparator), out);
  }
}

// Expects the op byte to be consumed already. On false, `d` may be partly filled.
bool ReadCreateOp(Reader* reader, std::uint32_t* table, TableDescriptor* d) {
  *table = reader->U32();
  d->name = std::string(reader->Bytes(reader->U8()));
  d->record_size = reader->U32();
  std::uint16_t count = reader->U16();
  // Checked before the loop, so a corrupt count cannot drive it.
  if (!reader->ok() || count > 256)
    return false;
  d->fields.clear();
  for (std::uint16_t i = 0; i < count && reader->ok(); ++i) {
    FieldDescriptor f;
    f.name = std::string(reader->Bytes(reader->U8()));
    f.offset = reader->U32();
    f.size = reader->U32();
    f.type = static_cast<FieldType>(reader->U8());
    f.index_flags = reader->U32();
    f.comparator = static_cast<Comparator>(reader->U8());
    d->fields.push_back(std::move(f));
  }
  return reader->ok();
}

// Keys are as wide as their fields, which lets keys of several fields be joined without
// separators.
std::size_t FieldKeySize(const FieldDescriptor& field) {
  return field.size;
}

void AppendFieldKey(const FieldDescriptor& field, std::string_view record,
                    std::string* key) {
  const char* data = record.data() + field.offset;
  switch (field.type) {
    case FieldType::kInt1:
    case FieldType::kInt2:
    case FieldType::kInt4:
      // The sum may wrap, but only the low bytes are kept: a one-byte -5 becomes 0x7B and 3
      // becomes 0x83.
      PutBigEndian(static_cast<std::uint64_t>(ReadSigned(data, field.size)) +
                       IntegerBias(field.size),
                   field.size, key);
      return;
    case FieldType::kReal8: {
      double value;
      std::memcpy(&value, data, 8);
      PutRealKey(value, key);
      return;
    }
    default:
      // Read as unsigned, a negative time sorts after all others.
      if (field.comparator == Comparator::kFileTime) {
        std::uint64_t value;
        std::memcpy(&value, data, 8);
        PutBigEndian(value, 8, key);
      } else {
        key->append(data, field.size);
      }
  }
}

// Returns false only with `exact` set, when an integer cannot occur in the field. Otherwise the
// value is clamped: an inclusive upper bound of 1000 on a one-byte field becomes 127 and still
// admits every record.
bool EncodeValueKey(const FieldDescriptor& field, const Value& value,
                    bool exact, std::string* key) {
  switch (field.type) {
    case FieldType::kInt1:
    case FieldType::kInt2:
    case FieldType::kInt4: {
      if (value.kind != Value::Kind::kInt)
        throw std::invalid_argument("field " + field.name + " is an integer");
      const std::int64_t max =
          static_cast<std::int64_t>(IntegerBias(field.size)) - 1;
      // Written this way to avoid overflow; for one byte, max is 127 and min is -128.
      const std::int64_t min = -max - 1;
      std::int64_t v = value.int_value;
      if (v < min || v > max) {
        if (exact)
          return false;
        v = v < min ? min : max;
      }
      PutBigEndian(static_cast<std::uint64_t>(v) + IntegerBias(field.size),
                   field.size, key);
      return true;
    }
    case FieldType::kReal8:
      if (value.kind == Value::Kind::kReal)
        PutRealKey(value.real_value, key);
      else if (value.kind == Value::Kind::kInt)
        PutRealKey(static_cast<double>(value.int_value), key);
      else
        throw std::invalid_argument("field " + field.name + " is a real");
      return true;
    case FieldType::kRaw:
      if (value.kind != Value::Kind::kBytes ||
          value.bytes.size() != field.size) {
        throw std::invalid_argument("field " + field.name + " takes " +
                                    std::to_string(field.size) + " bytes");
      }
      {
        // The value holds only the field's bytes.
        FieldDescriptor at_zero = field;
        // With the time field's offset of 8 kept, the read would start past the end of the 8-byte
        // value.
        at_zero.offset = 0;
        AppendFieldKey(at_zero, value.bytes, key);
      }
      return true;
    default:
      throw std::invalid_argument("field " + field.name +
                                  " cannot be queried");
  }
}

// Big-endian, so entries with equal field keys sort by object id.
void AppendObjectId(ObjectId oid, std::string* key) {
  PutBigEndian(oid, 4, key);
}

// Takes the id from the last four bytes; the key must be at least that long.
ObjectId ReadObjectId(std::string_view key) {
  ObjectId oid = 0;
  for (std::size_t i = key.size() - 4; i < key.size(); ++i)
    oid = (oid << 8) | static_cast<std::uint8_t>(key[i]);
  return oid;
}

// Gives the smallest string above everything that starts with `prefix`, usable as an exclusive
// end: 01 FF becomes 02. An empty prefix or one of only FF bytes has no such end.
std::optional<std::string> Successor(std::string_view prefix) {
  std::string next(prefix);
  while (!next.empty() && static_cast<std::uint8_t>(next.back()) == 0xFF)
    next.pop_back();
  if (next.empty())
    return std::nullopt;
  next.back() = static_cast<char>(static_cast<std::uint8_t>(next.back()) + 1);
  return next;
}

}  // namespace objectdb::detail
