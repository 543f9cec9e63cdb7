// Byte-level pieces of the object store: the little-endian encoding of the
// file's commit records, their CRC32, and the order-preserving keys of the
// in-memory indexes. Internal to server/storage/objectdb.
#ifndef SERVER_STORAGE_OBJECTDB_RECORD_CODEC_H_
#define SERVER_STORAGE_OBJECTDB_RECORD_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/storage/objectdb/object_database.h"

namespace objectdb::detail {

// Bounds on what a stored table description may ask for.
inline constexpr std::uint32_t kMaxFixedSize = 1u << 16;
inline constexpr std::uint32_t kMaxArraySize = 1u << 20;

std::uint32_t Crc32(const void* data, std::size_t size);

void PutU8(std::uint8_t value, std::string* out);
void PutU16(std::uint16_t value, std::string* out);
void PutU32(std::uint32_t value, std::string* out);
void PutU64(std::uint64_t value, std::string* out);

// Reads little-endian values; past the end it yields zeros and ok() turns
// false, so a caller checks once after a group of reads.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  bool empty() const { return data_.empty(); }
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::uint64_t U64();
  // Empty and not ok() when fewer than `size` bytes are left.
  std::string_view Bytes(std::size_t size);

 private:
  std::string_view data_;
  bool ok_ = true;
};

// Commit record operations (the op byte comes first).
void AppendInsertOp(std::uint8_t op, std::uint32_t table, ObjectId oid,
                    std::string_view record, std::string* out);
void AppendRemoveOp(std::uint32_t table, ObjectId oid, std::string* out);
void AppendClearOp(std::uint32_t table, std::string* out);
void AppendAutoIncrementOp(std::uint32_t table, std::int64_t value,
                           std::string* out);
void AppendCreateOp(std::uint32_t table, const TableDescriptor& descriptor,
                    std::string* out);
// Reads what follows the op byte of AppendCreateOp.
bool ReadCreateOp(Reader* reader, std::uint32_t* table,
                  TableDescriptor* descriptor);

// Index keys compare with memcmp in the order the field's type defines:
// integers and reals by value, times as unsigned 64-bit numbers, other raw
// fields byte by byte.
std::size_t FieldKeySize(const FieldDescriptor& field);
void AppendFieldKey(const FieldDescriptor& field, std::string_view record,
                    std::string* key);
// Encodes a query value for `field`. Throws std::invalid_argument for a value
// of the wrong kind. An integer outside the field's range is clamped; with
// `exact` it returns false instead (no stored value can equal it).
bool EncodeValueKey(const FieldDescriptor& field, const Value& value,
                    bool exact, std::string* key);
void AppendObjectId(ObjectId oid, std::string* key);
ObjectId ReadObjectId(std::string_view key);
// The smallest string greater than every string starting with `prefix`;
// none when there is no such string (all bytes 0xFF, or empty).
std::optional<std::string> Successor(std::string_view prefix);

}  // namespace objectdb::detail

#endif  // SERVER_STORAGE_OBJECTDB_RECORD_CODEC_H_
