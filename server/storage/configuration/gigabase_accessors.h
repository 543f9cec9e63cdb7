// The persistence of the in-memory configuration tables in
// "configuration.gb", an object store file (server/storage/objectdb) in the
// configuration directory. Each in-memory table is one stored table, named
// after its table id ("TS", "TIT", ... "IEC61850_RCB"), with one field "raw":
// the record's tagged form (memdb_table.h), at most 2048 bytes. Each record
// is one stored object, and the object's id is the record's reference.
// Every insert, update and removal is its own commit, durable (written and
// synced) before the accessor returns; a change whose commit fails is rolled
// back in the file and reported, so that the table keeps its old record.
//
// `cfg::GigabaseDBAccessor` is owned by `MemdbConfigurationDatabase`, each
// `cfg::GigabaseTableAccessor` by its `memdb::Table`; io thread only.

#ifndef SERVER_STORAGE_CONFIGURATION_GIGABASE_ACCESSORS_H_
#define SERVER_STORAGE_CONFIGURATION_GIGABASE_ACCESSORS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "server/storage/configuration/memdb_table.h"

namespace objectdb {
class Database;
class Table;
}  // namespace objectdb

namespace cfg {

// The stored table of a table id; null for an id without one.
const char* GetGigabaseTableName(int table_id);

class GigabaseDBAccessor : public memdb::DatabaseAccessor {
 public:
  static constexpr char kFileName[] = "configuration.gb";
  // The largest tagged form of a record.
  static constexpr size_t kMaxRecordSize = 2048;

  explicit GigabaseDBAccessor(memdb::MemoryDB& memory_db);
  GigabaseDBAccessor(const GigabaseDBAccessor&) = delete;
  GigabaseDBAccessor& operator=(const GigabaseDBAccessor&) = delete;
  // Closes the file.
  ~GigabaseDBAccessor() override;

  // memdb::DatabaseAccessor:
  // Opens or creates the file (held exclusively while open), creates the
  // stored tables that are missing and gives each in-memory table its
  // accessor. Throws std::runtime_error "Can't open database" when the file
  // cannot be opened or written, is locked by another process or is no
  // store; the reason is logged.
  void Open(const base::FilePath& directory) override;
  bool IsNew() const override { return is_new_; }

  // Makes the pending change durable; false, with the change rolled back,
  // when it cannot be written.
  bool Commit();
  // Drops a pending change that was refused.
  void Rollback();

 private:
  memdb::MemoryDB& memory_db_;
  bool is_new_ = false;
  std::unique_ptr<objectdb::Database> database_;
};

class GigabaseTableAccessor : public memdb::TableAccessor {
 public:
  GigabaseTableAccessor(memdb::Table& table, GigabaseDBAccessor& database,
                        objectdb::Table& stored_table);
  GigabaseTableAccessor(const GigabaseTableAccessor&) = delete;
  GigabaseTableAccessor& operator=(const GigabaseTableAccessor&) = delete;
  ~GigabaseTableAccessor() override;

  // memdb::TableAccessor:
  // Throws std::runtime_error "read error" for a damaged record.
  bool Load() override;
  std::pair<bool, memdb::Reference> Insert(const uint8_t* record) override;
  bool Update(memdb::Reference reference, const uint8_t* record) override;
  bool Remove(memdb::Reference reference) override;

 private:
  // The record's tagged form in `buffer_`; false when it does not fit.
  bool Serialize(const uint8_t* record, size_t& size);

  memdb::Table& table_;
  GigabaseDBAccessor& database_;
  objectdb::Table& stored_table_;
  uint8_t buffer_[GigabaseDBAccessor::kMaxRecordSize];
};

}  // namespace cfg

#endif  // SERVER_STORAGE_CONFIGURATION_GIGABASE_ACCESSORS_H_
