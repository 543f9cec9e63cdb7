// The configuration table model shared by both configuration database back
// ends: which node types are stored in which table (`kTypeMappings`), which
// property or reference of a node lands in which numbered field
// (`kPropertyMappings`), and `TableSchema`, the description of one table that
// start-up hands to `ConfigurationDatabase::RegisterTable`.
//
// A configured node's id is numeric: its identifier is the row's ID and its
// namespace index is the table id of its type. Field numbers 1, 2 and 3 are
// the row id, the parent row id and the display name; they have no
// `kPropertyMappings` row.
//
// The tables are constants built before `main`; any thread reads them.

#ifndef SERVER_STORAGE_CONFIGURATION_TABLE_MODEL_H_
#define SERVER_STORAGE_CONFIGURATION_TABLE_MODEL_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/node_id.h"

struct TypeMapping {
  // The node type (type definition) stored in the table.
  scada::NodeId type_id;
  // The configuration table, 1 to 18.
  uint16_t table_id = 0;
  // The type whose rows may be parents of this type's rows; null when
  // parents are never rows.
  scada::NodeId parent_type_id;
  // The parent folder of a row without a parent row; null when none.
  scada::NodeId folder_id;
};

struct PropertyMapping {
  // A reference row stores the target's numeric identifier; its namespace is
  // the table id of `target_type_id` or the value of `namespace_field`.
  bool is_reference() const {
    return !target_type_id.IsNull() || namespace_field != 0;
  }

  // The property declaration, or the reference type of a reference row.
  scada::NodeId property_id;
  // A field number global to all tables.
  int32_t field = 0;
  // For a reference whose targets are rows of one type: that type.
  scada::NodeId target_type_id;
  // For a reference whose target may lie in any table: the field holding
  // the target's namespace index; 0 otherwise.
  int32_t namespace_field = 0;
  // The value type requested when the field is read as a property value.
  int32_t value_type = 19;
};

extern const std::array<TypeMapping, 14> kTypeMappings;
extern const std::array<PropertyMapping, 92> kPropertyMappings;

// Linear searches in table order; null when no row matches.
const TypeMapping* FindTypeMappingByType(const scada::NodeId& type_id);
const PropertyMapping* FindPropertyMappingByField(int32_t field);
const PropertyMapping* FindPropertyMappingById(
    const scada::NodeId& property_id);

// One configuration table as start-up describes it.
struct TableSchema {
  struct Field {
    // The browse name of the property or reference type.
    std::string name;
    // The property declaration or reference type id.
    scada::NodeId property_declaration_id;
    // A `scada::Variant` type code: 1 bool, 6 int32, 7 uint32, 8 int64,
    // 10 double, 12 string, 13 qualified name, 14 localized text, 15 a
    // reference, 19 a data type with no code.
    int32_t value_type = 19;
  };

  // The browse name of the node type, e.g. "DiscreteItemType"; the SQLite
  // back end names its table after it.
  std::string name;
  scada::NodeId type_definition_id;
  // The table id of the type's `kTypeMappings` row; its low 16 bits are the
  // namespace of the table's node ids.
  int32_t table_id = 0;
  // Walking the type and its supertypes from the root down: each type's
  // properties, then its non-hierarchical reference types.
  std::vector<Field> fields;
};

#endif  // SERVER_STORAGE_CONFIGURATION_TABLE_MODEL_H_
