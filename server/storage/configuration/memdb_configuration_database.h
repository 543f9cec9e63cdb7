// `MemdbConfigurationDatabase`: the default configuration database. Every
// configured node lives in one of the fifteen in-memory tables of
// `cfg::VellumarDatabase`, loaded at construction from "configuration.gb" in
// the configuration directory, and every insert, update and delete is written
// through to that file and committed before the call returns. A change that
// does not reach the file is answered Bad and leaves memory as it was.
//
// Rows become `scada::NodeState` records, and back, through the constant
// tables of table_model.h: a node's namespace is its table id, field 2 holds
// the parent row (a fixed folder of namespace 7 is not stored), and each
// property or reference lands in its numbered field.
//
// Owned through the shared pointer that the server node manager's context
// keeps; every call runs on the io thread.

#ifndef SERVER_STORAGE_CONFIGURATION_MEMDB_CONFIGURATION_DATABASE_H_
#define SERVER_STORAGE_CONFIGURATION_MEMDB_CONFIGURATION_DATABASE_H_

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/files/file_path.h"
#include "server/storage/configuration/configuration_database.h"
#include "server/storage/configuration/memdb_table.h"

namespace cfg {
class VellumarDatabase;
}

class MemdbConfigurationDatabase : public ConfigurationDatabase {
 public:
  // Makes the accessor that persists the tables (given the memory database).
  using AccessorFactory = std::function<std::unique_ptr<memdb::DatabaseAccessor>(
      memdb::MemoryDB& memory_db)>;

  // Opens or creates "configuration.gb" in `directory` and loads every
  // table. Throws std::runtime_error "Can't open database" (the file cannot
  // be opened, is no store or is locked by another process), "Unknown table
  // id", "Can't open table" (two records with one id) or "read error" (a
  // damaged record).
  explicit MemdbConfigurationDatabase(const base::FilePath& directory);
  // The same over another store, for tests.
  MemdbConfigurationDatabase(const base::FilePath& directory,
                             const AccessorFactory& accessor_factory);
  MemdbConfigurationDatabase(const MemdbConfigurationDatabase&) = delete;
  MemdbConfigurationDatabase& operator=(const MemdbConfigurationDatabase&) =
      delete;
  ~MemdbConfigurationDatabase() override;

  // One configured type's table and how its fields read into a node
  // (defined in the .cc).
  struct TypeTable;

  // ConfigurationDatabase:
  bool IsNew() const override;
  void RegisterTable(const TableSchema& schema) override;
  std::vector<scada::NodeState> ReadTable(
      const scada::NodeId& type_definition_id) override;
  GeneratedNodeId GenerateNodeId(
      const scada::NodeId& type_definition_id) override;
  scada::Status InsertNode(const scada::NodeState& node_state) override;
  scada::Status UpdateNode(
      const scada::NodeId& node_id, const scada::NodeId& type_definition_id,
      const scada::NodeAttributes& attributes,
      const scada::NodeProperties& properties,
      const std::vector<scada::ReferenceDescription>& references) override;
  scada::Status DeleteNode(const scada::NodeId& node_id,
                           const scada::NodeId& type_definition_id) override;

 private:
  const TypeTable* FindTable(const scada::NodeId& type_definition_id) const;

  std::unique_ptr<cfg::VellumarDatabase> memory_db_;
  std::unique_ptr<memdb::DatabaseAccessor> accessor_;
  std::map<scada::NodeId, std::unique_ptr<TypeTable>> tables_;
};

#endif  // SERVER_STORAGE_CONFIGURATION_MEMDB_CONFIGURATION_DATABASE_H_
