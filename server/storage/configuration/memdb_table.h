// `memdb`: a small in-memory database of fixed-layout records, the tables of
// the default configuration driver. A `memdb::Table` holds the records of one
// record layout, keyed by their 32-bit id (field number 1, the first four
// bytes of every record), and describes each field by a field descriptor. A
// `memdb::MemoryDB` holds up to 32 tables by table id.
//
// Persistence is delegated: a table with a `memdb::TableAccessor` hands every
// change to it before the change counts, and a change the accessor refuses
// leaves the table as it was. Records travel to and from the accessor in their
// tagged form (`Serialize`, `Deserialize`), which is also the stored form.
//
// Owned by the configuration database; not thread-safe (io thread only).

#ifndef SERVER_STORAGE_CONFIGURATION_MEMDB_TABLE_H_
#define SERVER_STORAGE_CONFIGURATION_MEMDB_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace base {
class FilePath;
}

namespace memdb {

// Field type codes. Each has a null value that marks the field empty:
// 0xFF for 8-bit integers and bools, 0xFFFF for 16-bit integers, -1 for
// 32-bit integers, an empty text, and 2^-126 for doubles.
enum FieldType : int32_t {
  kFieldUInt8 = 0,
  kFieldInt16 = 1,
  kFieldInt32 = 2,
  // Code page 1251, NUL-terminated in a fixed area of `size` bytes.
  kFieldText = 3,
  kFieldBool = 4,
  kFieldDouble = 6,
};

inline constexpr uint8_t kNullUInt8 = 0xFF;
inline constexpr uint16_t kNullInt16 = 0xFFFF;
inline constexpr uint32_t kNullInt32 = 0xFFFFFFFF;
inline constexpr uint8_t kNullBool = 0xFF;
// 2^-126, bit pattern 0x3810000000000000.
inline constexpr uint64_t kNullDoubleBits = 0x3810000000000000ull;

// The field number of the record id.
inline constexpr int kIdField = 1;

struct FieldDescriptor {
  // Shared by all tables: a number means the same thing in every table.
  uint8_t number = 0;
  // The field's key in the tagged form, unique within the table.
  uint8_t tag = 0;
  int32_t offset = 0;
  // Bytes; for text the capacity including the terminator.
  int32_t size = 0;
  int32_t type = 0;
};

struct TableDescriptor {
  // A field by number or tag; null when the table has none.
  const FieldDescriptor* FindByNumber(int number) const;
  const FieldDescriptor* FindByTag(int tag) const;

  std::vector<FieldDescriptor> fields;
  int32_t record_size = 0;
};

// One field of a layout: number, tag, type and, for text, the size.
struct FieldSpec {
  uint8_t number;
  uint8_t tag;
  int32_t type;
  int32_t text_size = 0;
};

// Lays the fields out in order, without gaps. The first field must be the
// 32-bit id (number 1).
TableDescriptor MakeTableDescriptor(std::initializer_list<FieldSpec> fields);

// A value for `Table::Insert` or `Table::Update`: the field's position in the
// descriptor (not its number) and the bytes to store.
struct FieldValue {
  int32_t index = 0;
  int32_t length = 0;
  const void* data = nullptr;
};

// What the accessor knows a stored record by; 0 is none.
using Reference = uint64_t;

// Stores the records of one table. Every method answers false (or {false, 0})
// when the change did not reach the store; the store keeps what it had.
class TableAccessor {
 public:
  virtual ~TableAccessor() = default;
  // Reads every stored record into the table (`Table::LoadRecord`). False
  // when two stored records carry one id. May throw std::runtime_error
  // "read error" for damaged data.
  virtual bool Load() = 0;
  virtual std::pair<bool, Reference> Insert(const uint8_t* record) = 0;
  virtual bool Update(Reference reference, const uint8_t* record) = 0;
  virtual bool Remove(Reference reference) = 0;
};

class DatabaseAccessor {
 public:
  virtual ~DatabaseAccessor() = default;
  // Opens the store in `directory` and gives every table its accessor.
  // Throws std::runtime_error "Can't open database" when it cannot.
  virtual void Open(const base::FilePath& directory) = 0;
  // The store did not exist (or its state could not be determined) before
  // `Open`.
  virtual bool IsNew() const = 0;
};

class Table {
 public:
  Table(uint8_t table_id, const TableDescriptor& descriptor);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  // Releases the accessor first, then the records.
  virtual ~Table();

  // A blank record: every byte 0 here; `TableImpl` writes null values.
  virtual void InitRecord(uint8_t* record) const;

  uint8_t table_id() const { return table_id_; }
  const TableDescriptor& descriptor() const { return descriptor_; }
  int32_t record_size() const { return descriptor_.record_size; }

  TableAccessor* accessor() const { return accessor_.get(); }
  void set_accessor(std::unique_ptr<TableAccessor> accessor);

  // The field of `number` inside `record`, or null.
  uint8_t* GetField(uint8_t* record, int number) const;
  const uint8_t* GetField(const uint8_t* record, int number) const;

  static uint32_t RecordId(const uint8_t* record);
  // The reference stored after a record of this table.
  Reference RecordReference(const uint8_t* record) const;

  const uint8_t* FindRecord(uint32_t id) const;
  size_t record_count() const { return records_.size(); }
  // Records in ascending id order.
  template <class Function>
  void ForEachRecord(Function&& function) const {
    for (const auto& [id, record] : records_) function(record.get());
  }

  // The first id from `next_id` up that no record has; never 0 or the null
  // value 0xFFFFFFFF. 0 when the ids are used up.
  uint32_t GenerateId();
  // Where the next `GenerateId` starts counting.
  void set_next_id(uint32_t next_id) { next_id_ = next_id; }

  // A new record with `id` and the values over null fields. Null when the id
  // is 0, the null value or taken, when a value does not fit its field, or
  // when the accessor refuses it (nothing is kept then).
  const uint8_t* Insert(uint32_t id, size_t count, const FieldValue* values);
  // Enters a copy of a complete record and persists it. Null, and nothing
  // kept, when its id is taken or the accessor refuses it.
  const uint8_t* AddRecord(const uint8_t* record);
  // Enters a copy of a stored record with its reference, without the
  // accessor. Null when the id is taken.
  const uint8_t* LoadRecord(Reference reference, const uint8_t* record);
  // Sets the values (the id field is never changed). False, with the record
  // unchanged, when no record has the id, a value does not fit its field, or
  // the accessor refuses the changed record.
  bool Update(uint32_t id, size_t count, const FieldValue* values);
  // False, with the record kept, when no record has the id or the accessor
  // cannot remove it.
  bool Delete(uint32_t id);

  // The tagged form of a record: per field in descriptor order a tag byte, a
  // little-endian uint16 length and the data (text without its terminator,
  // other fields as held). Throws std::runtime_error "Write error" when
  // `capacity` is too small.
  size_t Serialize(const uint8_t* record, uint8_t* buffer,
                   size_t capacity) const;
  // Reads a tagged form into `record` (`record_size` bytes) over null
  // values. Unknown tags and non-text items of a wrong length are skipped; a
  // text longer than its field is cut. Throws std::runtime_error "read
  // error" when an item runs past the end.
  void Deserialize(const uint8_t* data, size_t length, uint8_t* record) const;

 private:
  // Copies `values` into `record`; false at the first that does not fit.
  bool ApplyValues(uint8_t* record, size_t count,
                   const FieldValue* values) const;
  std::unique_ptr<uint8_t[]> NewBuffer() const;

  const uint8_t table_id_;
  const TableDescriptor& descriptor_;
  // Record plus the 8-byte reference that follows it.
  const size_t allocation_size_;
  std::map<uint32_t, std::unique_ptr<uint8_t[]>> records_;
  std::unique_ptr<TableAccessor> accessor_;
  uint32_t next_id_ = 1;
};

// A table whose blank records hold the null value in every field.
class TableImpl : public Table {
 public:
  using Table::Table;
  void InitRecord(uint8_t* record) const override;
};

class MemoryDB {
 public:
  static constexpr int kMaxTables = 32;

  MemoryDB();
  MemoryDB(const MemoryDB&) = delete;
  MemoryDB& operator=(const MemoryDB&) = delete;
  virtual ~MemoryDB();

  // Puts the table in the slot of its id, destroying one there. A table id
  // of 32 or more has no slot: the table is dropped and false returned.
  bool AddTable(std::unique_ptr<Table> table);
  // Null for an empty slot or an id of 32 or more.
  Table* GetTable(int table_id) const;

 private:
  std::array<std::unique_ptr<Table>, kMaxTables> tables_;
};

}  // namespace memdb

#endif  // SERVER_STORAGE_CONFIGURATION_MEMDB_TABLE_H_
