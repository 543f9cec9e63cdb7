// `SqliteConfigurationDatabase`: the configuration database in the SQLite
// file "configuration.sqlite3" of the configuration directory. Each
// registered node type has one SQL table named after the type's browse name:
// ID, ParentNS, ParentID, DisplayName, then one column per property field and
// an NS and an ID column per reference field. A table whose layout no longer
// matches its schema is rebuilt through a "Temp" copy that keeps the columns
// whose name and type survive; the rebuild is one transaction. Texts are
// stored as Unicode (narrow 1251 strings are converted both ways) and doubles
// as 17-digit text in their TEXT columns, so both read back exactly. A column
// of a value type that has no SQL type (0, 18, 19) is not made.
//
// One transaction is open at all times and each change is committed at once.
// The file is held with an exclusive lock, in WAL mode with full
// synchronisation, so that a committed change survives a crash or power loss.
//
// Owned through the shared pointer that the server node manager's context
// keeps; every call runs on the io thread.

#ifndef SERVER_STORAGE_CONFIGURATION_SQLITE_CONFIGURATION_DATABASE_H_
#define SERVER_STORAGE_CONFIGURATION_SQLITE_CONFIGURATION_DATABASE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/files/file_path.h"
#include "server/storage/configuration/configuration_database.h"
#include "server/storage/sql/connection.h"

class SqliteConfigurationTable;

class SqliteConfigurationDatabase : public ConfigurationDatabase {
 public:
  // The file's name in the configuration directory.
  static constexpr char kFileName[] = "configuration.sqlite3";

  // Opens or creates the file in `directory`. Throws std::runtime_error
  // "Can't open SQLite database: " + SQLite's message when the file cannot
  // be opened or is no SQLite database.
  explicit SqliteConfigurationDatabase(const base::FilePath& directory);
  SqliteConfigurationDatabase(const SqliteConfigurationDatabase&) = delete;
  SqliteConfigurationDatabase& operator=(const SqliteConfigurationDatabase&) =
      delete;
  // Commits and closes; failures are logged, never thrown.
  ~SqliteConfigurationDatabase() override;

  // ConfigurationDatabase:
  bool IsNew() const override;
  // Throws sql::Exception when the table cannot be created or migrated; the
  // file is then left as it was. A type registered already keeps its first
  // registration.
  void RegisterTable(const TableSchema& schema) override;
  // Throws sql::Exception when the table cannot be read.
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
  SqliteConfigurationTable* FindTable(const scada::NodeId& type_definition_id);

  // Ends a write: a good status commits it (Bad when the commit fails); a
  // bad one drops whatever the failed write left open. Either way the next
  // transaction is open afterwards.
  scada::Status FinishChange(scada::Status status);
  // Opens a transaction when none is open (SQLite ends one on its own after
  // some failures). False when it cannot.
  bool EnsureTransaction();
  // Rolls back the open transaction, if SQLite has not already, and begins
  // the next one.
  void RestartTransaction();

  sql::Connection connection_;
  std::map<scada::NodeId, uint16_t> table_ids_;
  std::map<scada::NodeId, std::unique_ptr<SqliteConfigurationTable>> tables_;
  bool is_new_ = false;
};

#endif  // SERVER_STORAGE_CONFIGURATION_SQLITE_CONFIGURATION_DATABASE_H_
