// An embedded object store: one file holds tables of records with stable
// 32-bit object ids, typed fields, in-memory indexes and crash-safe commits.
// It keeps "configuration.gb" and "history.gb".
//
// Usage:
//   std::string error;
//   auto db = objectdb::Database::Open(dir + "/configuration.gb", &error);
//   if (!db) throw std::runtime_error("Can't open database");  // `error` says why
//   objectdb::TableDescriptor layout{"TS", 0, {{"raw", 0, 2048,
//                                    objectdb::FieldType::kArray}}};
//   objectdb::Table* table = db->GetTable(layout);
//   objectdb::ObjectId id = table->Insert(bytes);  // 0: refused
//   table->Update(id, other_bytes);
//   for (objectdb::ObjectId oid : table->SelectAll()) table->Fetch(oid, &out);
//   if (!db->Commit()) ...;  // rolled back; db->last_error() says why
//
// A record is a byte string laid out as its table descriptor says: a fixed
// part of `record_size` bytes holding the typed fields, optionally followed by
// the bytes of one variable-length kArray field. Changes are visible at once
// to the same Database and become durable when Commit() returns true; a
// failed Commit() or Rollback() restores the last committed state. Close()
// (and the destructor) commits what is pending.
//
// The file: a header, then commit records (length, CRC32, payload, commit
// marker), each appended with write + fsync; the first record is a snapshot
// of the whole database. Opening replays the records, cuts a torn tail left
// by a crash, and refuses a file damaged elsewhere. Compact() rewrites the
// file as one snapshot through a temporary file that is renamed into place;
// opening, and a commit, do so by themselves once the file has grown to
// twice (and 4 MiB past) what its records take.
// An exclusive flock is held while the file is open, so a second opener (in
// this or another process) is refused.
//
// Thread safety: none. A Database and its tables are used by one thread at
// a time; callers that touch it from two threads serialise the calls (the
// history store posts its timed commit to its worker).
#ifndef SERVER_STORAGE_OBJECTDB_OBJECT_DATABASE_H_
#define SERVER_STORAGE_OBJECTDB_OBJECT_DATABASE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace objectdb {

// Non-zero for a stored object; 0 means "no object" (a refused insert).
using ObjectId = std::uint32_t;
inline constexpr ObjectId kNoObject = 0;

enum class FieldType : std::uint8_t {
  kInt1 = 1,   // signed 1-byte integer
  kInt2 = 2,   // signed 2-byte integer
  kInt4 = 3,   // signed 4-byte integer
  kReal8 = 6,  // IEEE double
  kRaw = 20,   // fixed-size bytes, ordered by `Comparator`
  kArray = 21, // variable-length bytes after the fixed part (at most `size`)
};

// Order of a kRaw field in an index. Integer and real fields always compare
// by value.
enum class Comparator : std::uint8_t {
  kMemcmp = 0,
  // 8 bytes holding a signed 64-bit time in host order, compared as an
  // unsigned 64-bit number (a Windows FILETIME: high 32 bits first).
  kFileTime = 1,
};

// Index flags of a field (they combine).
inline constexpr std::uint32_t kIndexed = 2;         // kept in an index
inline constexpr std::uint32_t kUnique = 16;         // duplicate insert fails
inline constexpr std::uint32_t kAutoIncrement = 32;  // kInt4, assigned 1, 2...
inline constexpr std::uint32_t kDuplicates = 64;     // many equal keys expected

struct FieldDescriptor {
  std::string name;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;  // kArray: the largest length
  FieldType type = FieldType::kRaw;
  std::uint32_t index_flags = 0;
  Comparator comparator = Comparator::kMemcmp;

  bool operator==(const FieldDescriptor&) const = default;
};

struct TableDescriptor {
  std::string name;
  // Size of the fixed part. A kArray field must start at this offset.
  std::uint32_t record_size = 0;
  std::vector<FieldDescriptor> fields;
  // Extra in-memory indexes over several fields (not stored in the file),
  // e.g. {"item", "time"} for "item = N and time <= T, newest first".
  std::vector<std::vector<std::string>> compound_indexes;
};

// A value compared with a field in a Query: integers for kInt*, a double for
// kReal8, bytes for kRaw (Time() makes the 8 bytes of a time field).
struct Value {
  enum class Kind : std::uint8_t { kInt, kReal, kBytes };
  Kind kind = Kind::kInt;
  std::int64_t int_value = 0;
  double real_value = 0;
  std::string bytes;

  static Value Int(std::int64_t v) { return {Kind::kInt, v, 0, {}}; }
  static Value Real(double v) { return {Kind::kReal, 0, v, {}}; }
  static Value Bytes(std::string v) {
    return {Kind::kBytes, 0, 0, std::move(v)};
  }
  static Value Time(std::int64_t microseconds);
};

// A selection: records whose `equal` fields hold the given values and whose
// `range_field` lies within the given bounds, in `order_field` order (object
// id order, that is insertion order, when empty), reversed by `descending`,
// at most `limit` records (0: all). Fields named must exist; an index is used
// where one fits, else the table is scanned.
struct Query {
  std::vector<std::pair<std::string, Value>> equal;
  std::string range_field;
  std::optional<Value> lower;
  bool lower_inclusive = true;
  std::optional<Value> upper;
  bool upper_inclusive = true;
  std::string order_field;
  bool descending = false;
  std::size_t limit = 0;
  // Resumes an ordered walk (`order_field` set): only records that come
  // after the one with this `order_field` value and object id, in the walk's
  // direction. A batched read passes the last record it returned.
  std::optional<Value> after_value;
  ObjectId after_id = kNoObject;
};

class Database;

// One table of a Database, owned by it and valid until it closes.
class Table {
 public:
  virtual ~Table() = default;

  virtual const TableDescriptor& descriptor() const = 0;
  virtual std::size_t size() const = 0;

  // Stores a copy of `record` (an autoincrement field is filled in) and
  // returns its new object id; kNoObject when the record has the wrong size,
  // a unique key is taken or ids are exhausted (last_error() says which).
  virtual ObjectId Insert(std::string_view record) = 0;
  ObjectId Insert(std::span<const std::uint8_t> record) {
    return Insert(AsChars(record));
  }
  // False when there is no such object in this table.
  virtual bool Fetch(ObjectId id, std::string* record) const = 0;
  // Direct view of a stored record; valid until the next change.
  virtual std::optional<std::string_view> Peek(ObjectId id) const = 0;
  virtual bool Update(ObjectId id, std::string_view record) = 0;
  bool Update(ObjectId id, std::span<const std::uint8_t> record) {
    return Update(id, AsChars(record));
  }
  virtual bool Remove(ObjectId id) = 0;
  // Removes the listed objects that exist; returns how many were removed.
  virtual std::size_t Remove(const std::vector<ObjectId>& ids) = 0;
  // Removes every record of the table; returns how many.
  virtual std::size_t RemoveAll() = 0;

  // Every object id, in insertion order.
  virtual std::vector<ObjectId> SelectAll() const = 0;
  // Throws std::invalid_argument for a field that does not exist or a value
  // of the wrong kind.
  virtual std::vector<ObjectId> Select(const Query& query) const = 0;
  // Calls `visit` for every record in insertion order until it returns false.
  virtual void ForEach(
      const std::function<bool(ObjectId, std::string_view)>& visit) const = 0;

 private:
  static std::string_view AsChars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class Database {
 public:
  virtual ~Database() = default;

  // Opens or creates the file. Returns null and sets `error` to a clear text
  // when the file cannot be opened, is locked by another opener, or is not
  // a valid store (it is then left as it is).
  static std::unique_ptr<Database> Open(const std::string& path,
                                        std::string* error);

  virtual const std::string& path() const = 0;

  // The table with the descriptor's name, created (as a pending change)
  // when absent. Null when the stored table's layout differs or the
  // descriptor is invalid.
  virtual Table* GetTable(const TableDescriptor& descriptor) = 0;
  // An existing table, or null.
  virtual Table* FindTable(std::string_view name) = 0;
  virtual std::vector<std::string> TableNames() const = 0;

  virtual bool has_pending_changes() const = 0;
  // Makes the pending changes durable. On a write failure (ENOSPC, EIO, a
  // file size limit) the changes are rolled back, the file is cut back to
  // its last commit and false is returned.
  virtual bool Commit() = 0;
  virtual void Rollback() = 0;
  // Commits, then rewrites the file as a single snapshot.
  virtual bool Compact() = 0;
  // Commits what is pending and closes the file; later calls fail. Returns
  // the commit's result.
  virtual bool Close() = 0;

  // The reason of the last failure.
  virtual const std::string& last_error() const = 0;
};

}  // namespace objectdb

#endif  // SERVER_STORAGE_OBJECTDB_OBJECT_DATABASE_H_
