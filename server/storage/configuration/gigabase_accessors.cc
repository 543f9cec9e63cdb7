/*
 * Mirrors in-memory configuration tables into an object store file. Open pairs each table that has
 * a stored name with its stored table and hands it an accessor; Load then fills memory from the
 * stored objects, while Insert, Update and Remove each change one object and commit it before
 * returning. The table accessors share one GigabaseDBAccessor and its database by reference, so
 * both must outlive them. A failure to open throws, while a failed change returns false.
 */
#include "server/storage/configuration/gigabase_accessors.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "server/storage/configuration/configuration_log.h"
#include "server/storage/objectdb/object_database.h"

namespace cfg {

namespace {

// One field, the record's tagged form.
objectdb::TableDescriptor StoredLayout(const char* name) {
  // The field's limit is also the size of the accessor's `buffer_`, so a record that Serialize
  // accepts fits the field.
  return {name,
          0,
          {{"raw", 0, GigabaseDBAccessor::kMaxRecordSize,
            objectdb::FieldType::kArray}},
          {}};
}

// A bare cast would drop the high bits: 0x100000001 would become object 1 and a change would hit
// another record.
objectdb::ObjectId ObjectIdOf(memdb::Reference reference) {
  // A reference above 32 bits names no object of the store.
  return reference > 0xFFFFFFFFull ? objectdb::kNoObject
                                   : static_cast<objectdb::ObjectId>(reference);
}

// The detailed reason goes only to the log; the exception text stays fixed. Open relies on this
// not returning, as it uses the database right after the check.
[[noreturn]] void FailToOpen(const std::string& path,
                             const std::string& reason) {
  LogConfigurationError("Can't open configuration database " + path + ": " +
                        reason);
  throw std::runtime_error("Can't open database");
}

}  // namespace

// Ids 7, 8 and 13 have no name, so Open skips them. The names identify tables inside existing
// files: after a rename, Open would create an empty table and leave the old records unread.
const char* GetGigabaseTableName(int table_id) {
  switch (table_id) {
    case 1:
      return "TS";
    case 2:
      return "TIT";
    case 3:
      return "MODBUS_DEVICES";
    case 4:
      return "GROUP";
    case 5:
      return "USER";
    case 6:
      return "HISTORICAL_DB";
    case 9:
      return "SIM_ITEM";
    case 10:
      return "IEC_LINK";
    case 11:
      return "IEC_DEV";
    case 12:
      return "MODBUS_PORTS";
    case 14:
      return "TS_PARAMS";
    case 15:
      return "SERVER_PARAMS";
    case 16:
      return "IEC_TRANSMIT";
    case 17:
      return "IEC61850_DEV";
    case 18:
      return "IEC61850_RCB";
    default:
      return nullptr;
  }
}

GigabaseDBAccessor::GigabaseDBAccessor(memdb::MemoryDB& memory_db)
    : memory_db_(memory_db) {}

GigabaseDBAccessor::~GigabaseDBAccessor() {
  // `database_` is null when Open was not called or could not open the file. A destructor has no
  // result to return, so a failed close is only logged.
  if (database_ && !database_->Close()) {
    LogConfigurationError("Can't close configuration database: " +
                          database_->last_error());
  }
}

void GigabaseDBAccessor::Open(const base::FilePath& directory) {
  const std::string path = directory.Append(kFileName).value();
  // Must be asked before the store is opened, because opening creates a missing file.
  is_new_ = !base::PathExists(base::FilePath(path));

  std::string error;
  database_ = objectdb::Database::Open(path, &error);
  if (!database_) FailToOpen(path, error);

  struct Attached {
    memdb::Table* table;
    objectdb::Table* stored;
  };
  // Accessors are handed out only after every table is found and the commit has succeeded, so a
  // throw on the way leaves no table with an accessor.
  std::vector<Attached> attached;
  // The bound covers the highest id in GetGigabaseTableName; a table with a larger id needs it
  // raised too.
  for (int table_id = 1; table_id <= 18; ++table_id) {
    memdb::Table* table = memory_db_.GetTable(table_id);
    const char* name = GetGigabaseTableName(table_id);
    if (!table || !name) continue;
    objectdb::Table* stored = database_->GetTable(StoredLayout(name));
    if (!stored) {
      FailToOpen(path, std::string("table ") + name +
                           " has another layout: " + database_->last_error());
    }
    attached.push_back({table, stored});
  }
  // A new file gets its tables at once, so that it opens as a store even
  // when no change follows.
  if (database_->has_pending_changes() && !database_->Commit())
    FailToOpen(path, database_->last_error());

  for (const Attached& entry : attached) {
    entry.table->set_accessor(std::make_unique<GigabaseTableAccessor>(
        *entry.table, *this, *entry.stored));
  }
}

bool GigabaseDBAccessor::Commit() {
  if (database_->Commit()) return true;
  LogConfigurationError("Can't write configuration database: " +
                        database_->last_error());
  return false;
}

void GigabaseDBAccessor::Rollback() {
  // A refused change may have left nothing pending, and then there is nothing to undo.
  if (database_->has_pending_changes()) database_->Rollback();
}

GigabaseTableAccessor::GigabaseTableAccessor(memdb::Table& table,
                                             GigabaseDBAccessor& database,
                                             objectdb::Table& stored_table)
    : table_(table), database_(database), stored_table_(stored_table) {}

GigabaseTableAccessor::~GigabaseTableAccessor() = default;

bool GigabaseTableAccessor::Load() {
  std::vector<uint8_t> record(table_.record_size());
  bool loaded = true;
  bool damaged = false;
  // Returning false from the callback ends the walk at the first bad object. The object's id goes
  // to LoadRecord as the reference, which lets a later Update or Remove find the same object.
  stored_table_.ForEach([&](objectdb::ObjectId id, std::string_view raw) {
    try {
      table_.Deserialize(reinterpret_cast<const uint8_t*>(raw.data()),
                         raw.size(), record.data());
    } catch (const std::runtime_error&) {
      // Noted here and thrown after the walk, so that no exception passes through ForEach.
      damaged = true;
      return false;
    }
    if (!table_.LoadRecord(id, record.data())) {
      LogConfigurationError(
          std::string("Configuration table ") +
          GetGigabaseTableName(table_.table_id()) + ": two records with id " +
          std::to_string(memdb::Table::RecordId(record.data())));
      loaded = false;
      return false;
    }
    return true;
  });
  if (damaged) throw std::runtime_error("read error");
  return loaded;
}

bool GigabaseTableAccessor::Serialize(const uint8_t* record, size_t& size) {
  try {
    // Each call overwrites `buffer_`, so the bytes must reach the stored table before the next
    // call.
    size = table_.Serialize(record, buffer_, sizeof(buffer_));
    return true;
  } catch (const std::runtime_error&) {
    LogConfigurationError(std::string("Configuration table ") +
                          GetGigabaseTableName(table_.table_id()) +
                          ": record too large to store");
    return false;
  }
}

std::pair<bool, memdb::Reference> GigabaseTableAccessor::Insert(
    const uint8_t* record) {
  size_t size = 0;
  // Nothing is pending in the store yet, so this exit needs no rollback, unlike the one after the
  // stored insert.
  if (!Serialize(record, size)) return {false, 0};
  const objectdb::ObjectId id = stored_table_.Insert(
      std::string_view(reinterpret_cast<const char*>(buffer_), size));
  if (id == objectdb::kNoObject) {
    database_.Rollback();
    return {false, 0};
  }
  // No Rollback here, as a failed Commit has already dropped the change.
  if (!database_.Commit()) return {false, 0};
  return {true, id};
}

bool GigabaseTableAccessor::Update(memdb::Reference reference,
                                   const uint8_t* record) {
  size_t size = 0;
  if (!Serialize(record, size)) return false;
  // The object is replaced under its own id, so the record's reference stays valid.
  if (!stored_table_.Update(
          ObjectIdOf(reference),
          std::string_view(reinterpret_cast<const char*>(buffer_), size))) {
    database_.Rollback();
    return false;
  }
  return database_.Commit();
}

bool GigabaseTableAccessor::Remove(memdb::Reference reference) {
  if (!stored_table_.Remove(ObjectIdOf(reference))) {
    database_.Rollback();
    return false;
  }
  return database_.Commit();
}

}  // namespace cfg
