// `ConfigurationDatabase`: the storage of the configured nodes, one table per
// configured node type (see table_model.h). Start-up registers every table
// and reads all rows back as `scada::NodeState` records; node management
// allocates ids and inserts, updates and deletes rows.
//
// A returned record always has: node class Object; the row's node id
// (numeric, namespace = table id); the table's type definition; the parent
// id; reference type Organizes; the display name as its only attribute; one
// property per stored property value and one forward reference per stored
// reference target.
//
// The database is opened by its constructor and closed by its destructor. It
// is shared (std::shared_ptr) by the server's node managers; every call runs
// on the io thread and no implementation takes a lock.

#ifndef SERVER_STORAGE_CONFIGURATION_CONFIGURATION_DATABASE_H_
#define SERVER_STORAGE_CONFIGURATION_CONFIGURATION_DATABASE_H_

#include <vector>

#include "core/node_attributes.h"
#include "core/node_id.h"
#include "core/node_state.h"
#include "core/status.h"
#include "core/view_service.h"
#include "server/storage/configuration/table_model.h"

// The answer of `ConfigurationDatabase::GenerateNodeId`.
struct GeneratedNodeId {
  scada::Status status;
  // Null unless the status is good.
  scada::NodeId node_id;
};

class ConfigurationDatabase {
 public:
  virtual ~ConfigurationDatabase() = default;

  // Whether the database file did not exist (or its state could not be
  // determined) before this process opened it.
  virtual bool IsNew() const = 0;

  // Makes the table of one node type known, creating or migrating it where
  // the back end stores tables of its own. Throws on a storage failure.
  virtual void RegisterTable(const TableSchema& schema) = 0;

  // All rows of the type's table; empty for a type without a table. Throws
  // on a storage failure.
  virtual std::vector<scada::NodeState> ReadTable(
      const scada::NodeId& type_definition_id) = 0;

  // An id not yet used in the type's table. Bad_WrongTypeId and a null id
  // for a type without a table.
  virtual GeneratedNodeId GenerateNodeId(
      const scada::NodeId& type_definition_id) = 0;

  // Status codes of the writes:
  //   Bad                  the statement changed no row or failed, or a
  //                        value cannot be stored;
  //   Bad_WrongNodeId      the id is not numeric, not in the table's
  //                        namespace, or no row has it;
  //   Bad_WrongTypeId      the type definition has no table;
  //   Bad_WrongPropertyId  a property is not stored in this table;
  //   Bad_WrongReferenceId a reference type is not stored in this table.
  virtual scada::Status InsertNode(const scada::NodeState& node_state) = 0;
  virtual scada::Status UpdateNode(
      const scada::NodeId& node_id, const scada::NodeId& type_definition_id,
      const scada::NodeAttributes& attributes,
      const scada::NodeProperties& properties,
      const std::vector<scada::ReferenceDescription>& references) = 0;
  virtual scada::Status DeleteNode(const scada::NodeId& node_id,
                                   const scada::NodeId& type_definition_id) = 0;
};

#endif  // SERVER_STORAGE_CONFIGURATION_CONFIGURATION_DATABASE_H_
