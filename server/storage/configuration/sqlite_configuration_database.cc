#include "server/storage/configuration/sqlite_configuration_database.h"

#include <errno.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/files/file_util.h"
#include "server/storage/configuration/configuration_log.h"
#include "server/storage/configuration/sqlite_configuration_table.h"
#include "server/storage/sql/exception.h"
#include "server/storage/sql/statement.h"

SqliteConfigurationDatabase::SqliteConfigurationDatabase(
    const base::FilePath& directory) {
  base::FilePath path = directory.Append(kFileName);
  connection_.set_exclusive_locking(true);
  is_new_ = !base::PathExists(path);
  try {
    connection_.Open(path);
    // Every change is written at once, so a file that cannot be written
    // is refused now rather than at each later change.
    if (connection_.IsReadOnly()) {
      // SQLite fell back to reading: the file or its folder refuses writes.
      std::string reason = "attempt to write a readonly database";
      if (access(path.value().c_str(), W_OK) != 0 ||
          access(directory.value().c_str(), W_OK | X_OK) != 0) {
        reason += ": " + std::system_category().message(errno);
      }
      throw sql::Exception(reason);
    }
    // WAL with full synchronisation: a commit is durable once it returns,
    // and a crash mid-write never damages what was committed before. The
    // pragma reads the file's header, so a file that is no database fails
    // here.
    {
      sql::Statement journal(connection_, "PRAGMA journal_mode=WAL");
      if (!journal.Step() || journal.ColumnText(0) != "wal") {
        LogConfigurationWarning("SQLite database " + path.value() +
                                " is not in WAL mode");
      }
    }
    connection_.Execute("PRAGMA synchronous=FULL");
    connection_.BeginTransaction();
  } catch (const sql::Exception& e) {
    try {
      connection_.Close();
    } catch (const sql::Exception&) {
      // Released regardless; the open failure is the one to report.
    }
    throw std::runtime_error("Can't open SQLite database " + path.value() +
                             ": " + e.what());
  }
}

SqliteConfigurationDatabase::~SqliteConfigurationDatabase() {
  try {
    if (connection_.IsInTransaction()) connection_.CommitTransaction();
  } catch (const sql::Exception& e) {
    LogConfigurationError(std::string("Can't commit SQLite database: ") +
                          e.what());
  }
  tables_.clear();
  try {
    connection_.Close();
  } catch (const sql::Exception& e) {
    LogConfigurationError(std::string("Can't close SQLite database: ") +
                          e.what());
  }
}

bool SqliteConfigurationDatabase::IsNew() const { return is_new_; }

void SqliteConfigurationDatabase::RegisterTable(const TableSchema& schema) {
  if (tables_.count(schema.type_definition_id)) return;

  std::vector<std::string> dropped_columns;
  try {
    if (!connection_.IsInTransaction()) connection_.BeginTransaction();
    if (SqliteConfigurationTable::CreateOrMigrate(connection_, schema,
                                                  dropped_columns)) {
      connection_.CommitTransaction();
      connection_.BeginTransaction();
    }
  } catch (const sql::Exception&) {
    // Nothing of a failed rebuild may reach the file later.
    try {
      RestartTransaction();
    } catch (const sql::Exception& e) {
      LogConfigurationError(std::string("SQLite transaction lost: ") +
                            e.what());
    }
    throw;
  }
  for (const std::string& column : dropped_columns) {
    LogConfigurationWarning(
        "Configuration table \"" + schema.name + "\": column \"" + column +
        "\" dropped by the schema change, its values are lost");
  }

  auto table = std::make_unique<SqliteConfigurationTable>(connection_, schema);
  table_ids_[schema.type_definition_id] = table->table_id();
  tables_[schema.type_definition_id] = std::move(table);
}

std::vector<scada::NodeState> SqliteConfigurationDatabase::ReadTable(
    const scada::NodeId& type_definition_id) {
  SqliteConfigurationTable* table = FindTable(type_definition_id);
  if (!table) return {};
  return table->ReadAll();
}

GeneratedNodeId SqliteConfigurationDatabase::GenerateNodeId(
    const scada::NodeId& type_definition_id) {
  SqliteConfigurationTable* table = FindTable(type_definition_id);
  if (!table) return {scada::StatusCode::Bad_WrongTypeId, scada::NodeId()};
  scada::NodeId node_id;
  scada::Status status = table->GenerateId(node_id);
  if (!status.good()) {
    LogConfigurationError("Configuration table of type " +
                          type_definition_id.ToString() +
                          " has no free node id left");
  }
  return {status, node_id};
}

scada::Status SqliteConfigurationDatabase::InsertNode(
    const scada::NodeState& node_state) {
  SqliteConfigurationTable* table = FindTable(node_state.type_definition_id);
  if (!table) return scada::StatusCode::Bad_WrongTypeId;
  if (!EnsureTransaction()) return scada::StatusCode::Bad;
  return FinishChange(table->Insert(node_state));
}

scada::Status SqliteConfigurationDatabase::UpdateNode(
    const scada::NodeId& node_id, const scada::NodeId& type_definition_id,
    const scada::NodeAttributes& attributes,
    const scada::NodeProperties& properties,
    const std::vector<scada::ReferenceDescription>& references) {
  SqliteConfigurationTable* table = FindTable(type_definition_id);
  if (!table) return scada::StatusCode::Bad_WrongTypeId;
  if (!EnsureTransaction()) return scada::StatusCode::Bad;
  return FinishChange(
      table->Update(node_id, attributes, properties, references));
}

scada::Status SqliteConfigurationDatabase::DeleteNode(
    const scada::NodeId& node_id, const scada::NodeId& type_definition_id) {
  SqliteConfigurationTable* table = FindTable(type_definition_id);
  if (!table) return scada::StatusCode::Bad_WrongTypeId;
  if (!EnsureTransaction()) return scada::StatusCode::Bad;
  return FinishChange(table->Delete(node_id));
}

SqliteConfigurationTable* SqliteConfigurationDatabase::FindTable(
    const scada::NodeId& type_definition_id) {
  auto it = tables_.find(type_definition_id);
  return it == tables_.end() ? nullptr : it->second.get();
}

bool SqliteConfigurationDatabase::EnsureTransaction() {
  try {
    if (!connection_.IsInTransaction()) connection_.BeginTransaction();
    return true;
  } catch (const sql::Exception& e) {
    LogConfigurationError(std::string("Can't begin SQLite transaction: ") +
                          e.what());
    return false;
  }
}

scada::Status SqliteConfigurationDatabase::FinishChange(scada::Status status) {
  if (!status.good()) {
    // A failed write has nothing to keep: SQLite undid the statement, or
    // the whole transaction after a full disk or an I/O error.
    try {
      RestartTransaction();
    } catch (const sql::Exception& e) {
      LogConfigurationError(std::string("Can't restart SQLite transaction: ") +
                            e.what());
    }
    return status;
  }

  try {
    connection_.CommitTransaction();
  } catch (const sql::Exception& e) {
    LogConfigurationError(std::string("Can't commit SQLite database: ") +
                          e.what());
    // The change reported failed must never be committed with a later one.
    try {
      RestartTransaction();
    } catch (const sql::Exception& e) {
      LogConfigurationError(std::string("Can't restart SQLite transaction: ") +
                            e.what());
    }
    return scada::StatusCode::Bad;
  }
  // Committed: a failure to open the next transaction is retried by the
  // next write.
  EnsureTransaction();
  return status;
}

void SqliteConfigurationDatabase::RestartTransaction() {
  if (connection_.IsInTransaction()) connection_.RollbackTransaction();
  connection_.BeginTransaction();
}
