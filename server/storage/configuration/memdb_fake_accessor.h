// Test-only: accessors that keep the tagged forms of `memdb` records in a
// plain in-memory store, which a test inspects and makes refuse writes.
// Header only; test thread only.

#ifndef SERVER_STORAGE_CONFIGURATION_MEMDB_FAKE_ACCESSOR_H_
#define SERVER_STORAGE_CONFIGURATION_MEMDB_FAKE_ACCESSOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "server/storage/configuration/memdb_table.h"

namespace memdb_testing {

// Plays the part of the database file. The accessors hold it by reference, so it must outlive
// them, and its rows remain when they are destroyed, which lets a test open a second database on
// the same data.
struct FakeStore {
  // Table id -> reference -> the stored tagged form.
  std::map<int, std::map<memdb::Reference, std::vector<uint8_t>>> tables;
  // One counter serves all tables, so an insert into table 1 and then one into table 2 get
  // references 1 and 2. Removed references are not handed out again.
  memdb::Reference next_reference = 1;
  bool refuse_writes = false;
  bool open_fails = false;
  bool is_new = true;
  // Accepted inserts, updates and removals.
  int writes = 0;
};

class FakeTableAccessor : public memdb::TableAccessor {
 public:
  FakeTableAccessor(memdb::Table& table, FakeStore& store)
      : table_(table), store_(store) {}

  // Rows arrive in ascending reference order, the order of the map. The first record the table
  // rejects ends the load, and those loaded before it are not undone here.
  bool Load() override {
    std::vector<uint8_t> record(table_.record_size());
    for (const auto& [reference, bytes] : store_.tables[table_.table_id()]) {
      table_.Deserialize(bytes.data(), bytes.size(), record.data());
      if (!table_.LoadRecord(reference, record.data())) return false;
    }
    return true;
  }

  std::pair<bool, memdb::Reference> Insert(const uint8_t* record) override {
    // Checked before the counter moves, so a refused insert uses up no reference.
    if (store_.refuse_writes) return {false, 0};
    const memdb::Reference reference = store_.next_reference++;
    Rows()[reference] = Serialize(record);
    ++store_.writes;
    return {true, reference};
  }

  bool Update(memdb::Reference reference, const uint8_t* record) override {
    // The existence test matters because Rows()[reference] would otherwise create the missing row.
    if (store_.refuse_writes || !Rows().count(reference)) return false;
    Rows()[reference] = Serialize(record);
    ++store_.writes;
    return true;
  }

  bool Remove(memdb::Reference reference) override {
    // The flag is tested first, so erase does not run while writes are refused.
    if (store_.refuse_writes || !Rows().erase(reference)) return false;
    ++store_.writes;
    return true;
  }

 private:
  std::map<memdb::Reference, std::vector<uint8_t>>& Rows() {
    return store_.tables[table_.table_id()];
  }
  std::vector<uint8_t> Serialize(const uint8_t* record) {
    uint8_t buffer[2048];
    const size_t size = table_.Serialize(record, buffer, sizeof(buffer));
    return std::vector<uint8_t>(buffer, buffer + size);
  }

  memdb::Table& table_;
  FakeStore& store_;
};

class FakeDatabaseAccessor : public memdb::DatabaseAccessor {
 public:
  FakeDatabaseAccessor(memdb::MemoryDB& memory_db, FakeStore& store)
      : memory_db_(memory_db), store_(store) {}

  void Open(const base::FilePath&) override {
    // Thrown before the loop, so a failed open leaves every table's accessor as it was.
    if (store_.open_fails) throw std::runtime_error("Can't open database");
    for (int table_id = 0; table_id < memdb::MemoryDB::kMaxTables;
         ++table_id) {
      // Ids without a table give null and are skipped. Attaching an accessor does not load rows;
      // that takes a separate call to Load.
      if (memdb::Table* table = memory_db_.GetTable(table_id)) {
        table->set_accessor(
            std::make_unique<FakeTableAccessor>(*table, store_));
      }
    }
  }
  // The flag is independent of the stored rows, so a test that reopens a filled store has to clear
  // it itself.
  bool IsNew() const override { return store_.is_new; }

 private:
  memdb::MemoryDB& memory_db_;
  FakeStore& store_;
};

}  // namespace memdb_testing

#endif  // SERVER_STORAGE_CONFIGURATION_MEMDB_FAKE_ACCESSOR_H_
