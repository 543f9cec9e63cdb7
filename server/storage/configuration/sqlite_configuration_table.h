// `SqliteConfigurationTable`: the rows of one registered node type in
// "configuration.sqlite3", and the SQL that creates, migrates, reads and
// writes them. Every identifier is quoted and every value bound.
//
// Owned by `SqliteConfigurationDatabase`, which also owns the connection and
// the transaction around each change; io thread only.

#ifndef SERVER_STORAGE_CONFIGURATION_SQLITE_CONFIGURATION_TABLE_H_
#define SERVER_STORAGE_CONFIGURATION_SQLITE_CONFIGURATION_TABLE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/node_attributes.h"
#include "core/node_state.h"
#include "core/status.h"
#include "core/view_service.h"
#include "server/storage/configuration/table_model.h"
#include "server/storage/sql/statement.h"

namespace sql {
class Connection;
}

class SqliteConfigurationTable {
 public:
  // Brings the table of `schema` up to date inside the connection's open
  // transaction: creates it when missing, or rebuilds it keeping the data
  // of every column whose name and type survive. Returns whether anything
  // changed, and appends to `dropped_columns` the old columns whose data the
  // rebuild gave up. Throws sql::Exception.
  static bool CreateOrMigrate(sql::Connection& connection,
                              const TableSchema& schema,
                              std::vector<std::string>& dropped_columns);

  // Prepares the statements of an up-to-date table. Throws sql::Exception.
  SqliteConfigurationTable(sql::Connection& connection,
                           const TableSchema& schema);
  SqliteConfigurationTable(const SqliteConfigurationTable&) = delete;
  SqliteConfigurationTable& operator=(const SqliteConfigurationTable&) = delete;
  ~SqliteConfigurationTable();

  uint16_t table_id() const { return table_id_; }

  // Throws sql::Exception.
  std::vector<scada::NodeState> ReadAll();

  // Good with a fresh id, or Bad once the ids are used up.
  scada::Status GenerateId(scada::NodeId& node_id);

  // Each runs one statement; the caller commits a good result. sql
  // exceptions become Bad.
  scada::Status Insert(const scada::NodeState& node_state);
  scada::Status Update(
      const scada::NodeId& node_id, const scada::NodeAttributes& attributes,
      const scada::NodeProperties& properties,
      const std::vector<scada::ReferenceDescription>& references);
  scada::Status Delete(const scada::NodeId& node_id);

 private:
  struct Column {
    // Index into the schema's fields.
    size_t field_index = 0;
    // Position in the column list; a reference's ID column follows its NS
    // column.
    int column = 0;
  };

  // A property or reference column as a row read fills it, in the order of
  // `properties_` and `references_`, so that the read walks a flat list.
  struct ReadColumn {
    scada::NodeId id;
    int column = 0;
    int32_t value_type = 0;
  };

  bool BelongsToTable(const scada::NodeId& node_id) const;
  const TableSchema::Field& FieldOf(const Column& column) const {
    return schema_.fields[column.field_index];
  }
  // Whether a row has the id, for an update that has nothing to assign.
  bool RowExists(int64_t id);
  void RaiseNextId(int64_t id);

  sql::Connection& connection_;
  TableSchema schema_;
  uint16_t table_id_ = 0;
  std::string quoted_name_;
  // Column names in column-list order.
  std::vector<std::string> column_names_;
  std::map<scada::NodeId, Column> properties_;
  std::map<scada::NodeId, Column> references_;
  std::vector<ReadColumn> read_properties_;
  std::vector<ReadColumn> read_references_;
  sql::Statement select_statement_;
  sql::Statement count_statement_;
  sql::Statement insert_statement_;
  sql::Statement delete_statement_;
  // Ids are handed out from here; kept above every id in the table.
  uint64_t next_id_ = 1;
};

#endif  // SERVER_STORAGE_CONFIGURATION_SQLITE_CONFIGURATION_TABLE_H_
