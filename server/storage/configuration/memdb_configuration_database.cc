/*
 * Turns configured nodes into rows of fixed in-memory tables and back. Construction opens the
 * store through the accessor, loads each mapped table and builds a `TypeTable` that settles once
 * which fields hold the parent, the name, the properties and the references. Reading walks a
 * table's records and applies that plan to each. Inserts and updates first convert all their
 * values into a `FieldValues` batch and hand it to the table only when every value was accepted,
 * so a refused change writes nothing. The plans point into the tables, so they must go before the
 * memory database.
 */
#include "server/storage/configuration/memdb_configuration_database.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/storage/configuration/configuration_log.h"
#include "server/storage/configuration/gigabase_accessors.h"
#include "server/storage/configuration/memdb_configuration_tables.h"
#include "server/storage/configuration/memdb_field_codec.h"

namespace {

// Field numbers, the same in each table that has the field. Field 1 is the record id; numbers
// above 3 are looked up in the property mapping.
constexpr int kParentField = 2;
constexpr int kDisplayNameField = 3;
// Fixed folders live in the server's own namespace and are never rows.
constexpr scada::NamespaceIndex kFolderNamespace = 7;
// The answer for a display name the table cannot hold; the status table has
// no name for it.
constexpr auto kBadDisplayName = static_cast<scada::StatusCode>(0x8020);

// Zero and the integer null both stand for "no row" in a reference field, so neither may serve as
// an id: a row stored under one of them could not be referred to.
bool IsRowId(uint32_t id) { return id != 0 && id != memdb::kNullInt32; }

// Copies the bytes instead of casting the pointer, since a field's offset in a record need not be
// aligned for a uint32_t.
uint32_t ReadUInt32(const uint8_t* data) {
  uint32_t value;
  memcpy(&value, data, sizeof(value));
  return value;
}

// The table id of a type's rows; 0 for a type without a table.
uint16_t TableIdOfType(const scada::NodeId& type_id) {
  const TypeMapping* mapping = FindTypeMappingByType(type_id);
  return mapping ? mapping->table_id : 0;
}

}  // namespace

// Holds references to its mapping and table and raw pointers into the table's descriptor, so it is
// valid only while the memory database lives.
struct MemdbConfigurationDatabase::TypeTable {
  // The mapping lookups of one field, done once here so that reading does not repeat them for each
  // record.
  struct FieldPlan {
    const memdb::FieldDescriptor* field = nullptr;
    const PropertyMapping* mapping = nullptr;
    // A reference with a namespace field: that field, else null.
    const memdb::FieldDescriptor* namespace_field = nullptr;
    // A reference to rows of one type: that type's table id.
    uint16_t target_namespace = 0;
  };

  TypeTable(const TypeMapping& mapping, memdb::Table& table)
      : mapping(mapping),
        table(table),
        parent_namespace(TableIdOfType(mapping.parent_type_id)) {
    const memdb::TableDescriptor& descriptor = table.descriptor();
    // Either pointer may be null, for a table without that field; the users of both test for it.
    parent_field = descriptor.FindByNumber(kParentField);
    display_name_field = descriptor.FindByNumber(kDisplayNameField);
    for (const memdb::FieldDescriptor& field : descriptor.fields) {
      // The id, the parent and the display name are handled by name in `RecordToNode`, not through
      // the plans.
      if (field.number <= kDisplayNameField) continue;
      const PropertyMapping* row = FindPropertyMappingByField(field.number);
      if (!row) continue;
      FieldPlan plan{&field, row};
      // A namespace field takes precedence over a fixed target type. A transmission item keeps the
      // identifier in field 5 and the namespace in field 4, so 40 and 2 read as node 40 of
      // namespace 2.
      if (row->namespace_field != 0)
        plan.namespace_field = descriptor.FindByNumber(row->namespace_field);
      else if (!row->target_type_id.IsNull())
        plan.target_namespace = TableIdOfType(row->target_type_id);
      reads.push_back(plan);
    }
  }

  // Index of a field in the descriptor, for a `memdb::FieldValue`.
  int32_t IndexOf(const memdb::FieldDescriptor& field) const {
    // A pointer difference, so `field` must be an element of this very descriptor's array. The
    // result is the position, not the field number: the first element gives 0.
    return static_cast<int32_t>(&field - table.descriptor().fields.data());
  }

  // Tells whether the id has the form of a row of this table, not whether the row exists. For
  // table 1, identifier 9 in namespace 1 passes; namespace 2, a string identifier or identifier 0
  // do not. The numeric test must come before `GetNumericId`.
  bool Owns(const scada::NodeId& node_id) const {
    return !node_id.IsNull() && node_id.is_numeric() &&
           node_id.namespace_index() == mapping.table_id &&
           IsRowId(node_id.GetNumericId());
  }

  const TypeMapping& mapping;
  memdb::Table& table;
  const memdb::FieldDescriptor* parent_field = nullptr;
  const memdb::FieldDescriptor* display_name_field = nullptr;
  // The namespace of parent rows; 0 when parents are never rows.
  const uint16_t parent_namespace;
  // In descriptor order, which is also the order of the properties and references in a node that
  // was read.
  std::vector<FieldPlan> reads;
};

namespace {

using TypeTable = MemdbConfigurationDatabase::TypeTable;

// A record as a node; false for a record that has no place in the address
// space (no parent), which is left out.
bool RecordToNode(const TypeTable& type, const uint8_t* record,
                  scada::NodeState& node) {
  const uint32_t id = memdb::Table::RecordId(record);
  const TypeMapping& mapping = type.mapping;

  // The type's folder holds unless the parent field names a row. A stored -1 or 0 keeps the
  // folder; a stored 5 with parent namespace 4 gives node 5 of namespace 4.
  scada::NodeId parent_id = mapping.folder_id;
  if (type.parent_field) {
    const uint32_t parent = ReadUInt32(record + type.parent_field->offset);
    if (IsRowId(parent)) {
      // A row id in a type whose parents are never rows makes the parent null, so the record is
      // left out instead of showing up in the folder.
      parent_id = type.parent_namespace
                      ? scada::NodeId(parent, type.parent_namespace)
                      : scada::NodeId();
    }
  }
  // Tested before `node` is touched, so a false return leaves it as it came.
  if (parent_id.IsNull()) return false;

  node.node_id = scada::NodeId(id, mapping.table_id);
  node.node_class = scada::NodeClass::Object;
  node.type_definition_id = mapping.type_id;
  node.parent_id = std::move(parent_id);
  node.reference_type_id = scada::id::Organizes;
  if (type.display_name_field) {
    scada::Variant name = memdb::FieldToVariant(
        *type.display_name_field, record + type.display_name_field->offset,
        scada::Variant::LOCALIZED_TEXT);
    // Anything but a localized text leaves the display name empty.
    if (auto* text = name.get_if<scada::LocalizedText>())
      node.attributes.display_name = std::move(*text);
  }

  for (const TypeTable::FieldPlan& plan : type.reads) {
    const uint8_t* data = record + plan.field->offset;
    const PropertyMapping& row = *plan.mapping;
    if (row.is_reference()) {
      const uint32_t target = ReadUInt32(data);
      uint32_t target_namespace = plan.target_namespace;
      if (plan.namespace_field) {
        // The namespace field can be a single byte, so it goes through the codec and not through
        // `ReadUInt32`. A result without an int32 counts as namespace 0, which drops the
        // reference.
        scada::Variant value = memdb::FieldToVariant(
            *plan.namespace_field, record + plan.namespace_field->offset,
            scada::Variant::INT32);
        const int32_t* number = value.get_if<int32_t>();
        target_namespace = number ? static_cast<uint32_t>(*number) : 0;
      }
      // The upper bound keeps the cast below from cutting the number: 0x10002 would turn into
      // namespace 2. A negative number has become a large unsigned one by now and is dropped too.
      if (!IsRowId(target) || target_namespace == 0 ||
          target_namespace > 0xFFFF) {
        continue;
      }
      node.references.push_back(
          {row.property_id, true,
           scada::NodeId(target,
                         static_cast<scada::NamespaceIndex>(target_namespace))});
    } else {
      scada::Variant value =
          memdb::FieldToVariant(*plan.field, data, row.value_type);
      // A null field leaves the property out of the list, so callers see "not set" as absence and
      // not as a null value.
      if (!value.is_null())
        node.properties.emplace_back(row.property_id, std::move(value));
    }
  }
  return true;
}

// Collects the converted values of one insert or update.
class FieldValues {
 public:
  explicit FieldValues(const TypeTable& type) : type_(type) {}

  // Good, Bad when the scratch area is full (nothing may be written then),
  // or `refusal` when the field refuses the value.
  scada::Status Add(const memdb::FieldDescriptor& field,
                    const scada::Variant& value, scada::StatusCode refusal) {
    // Asked before the conversion, and with the field's full size, so that a full scratch area can
    // be told from a value the field refuses.
    if (!scratch_.HasRoom(field.size)) return scada::StatusCode::Bad;
    memdb::FieldValue result;
    if (!memdb::VariantToField(value, type_.table.descriptor(),
                               type_.IndexOf(field), scratch_, result)) {
      return refusal;
    }
    values_.push_back(result);
    return scada::StatusCode::Good;
  }

  size_t size() const { return values_.size(); }
  const memdb::FieldValue* data() const { return values_.data(); }

 private:
  const TypeTable& type_;
  // Shared by all values of one operation: each takes its part, also when the same field is given
  // again, so a long list of changes can use it up.
  memdb::ScratchArea scratch_;
  // In the order added and without merging, so a field given twice is here twice.
  std::vector<memdb::FieldValue> values_;
};

// A reference target stored without a namespace field reads back in the
// target type's namespace; one stored with it must keep a namespace that is
// neither 0 nor the field's null value. Either way the identifier must be a
// row id. Anything else would read back as another node or as none.
scada::Status AddReference(const TypeTable& type,
                           const scada::ReferenceDescription& reference,
                           FieldValues& values) {
  const PropertyMapping* row =
      FindPropertyMappingById(reference.reference_type_id);
  if (!row || !row->is_reference())
    return scada::StatusCode::Bad_WrongReferenceId;
  const memdb::TableDescriptor& descriptor = type.table.descriptor();
  // The mapping lookup does not depend on the type, so a known reference may still have no field
  // in this table.
  const memdb::FieldDescriptor* field = descriptor.FindByNumber(row->field);
  if (!field) return scada::StatusCode::Bad_WrongReferenceId;
  const scada::NodeId& target = reference.node_id;
  // A string target is answered with a node id status, unlike the other refusals here, and must be
  // caught before `GetNumericId`.
  if (!target.is_numeric()) return scada::StatusCode::Bad_WrongNodeId;

  // A null target clears the reference: identifier 0 is stored, which `RecordToNode` passes over.
  const bool null_target = target.IsNull();
  const uint32_t identifier = null_target ? 0 : target.GetNumericId();
  if (!null_target && !IsRowId(identifier))
    return scada::StatusCode::Bad_WrongReferenceId;

  if (row->namespace_field != 0) {
    const memdb::FieldDescriptor* namespace_field =
        descriptor.FindByNumber(row->namespace_field);
    if (!namespace_field) return scada::StatusCode::Bad_WrongReferenceId;
    const int32_t target_namespace = target.namespace_index();
    // A null target is exempt, as clearing a reference must not fail for want of a namespace.
    if (!null_target &&
        (target_namespace == 0 ||
         (namespace_field->type == memdb::kFieldUInt8 &&
          target_namespace >= memdb::kNullUInt8))) {
      return scada::StatusCode::Bad_WrongReferenceId;
    }
    // The reference takes two values, namespace and identifier. If the second is refused the first
    // stays in `values`, so the caller must drop the whole batch on a bad status.
    scada::Status status =
        values.Add(*namespace_field, scada::Variant(target_namespace),
                   scada::StatusCode::Bad_WrongReferenceId);
    if (!status.good()) return status;
  } else if (!null_target &&
             target.namespace_index() != TableIdOfType(row->target_type_id)) {
    return scada::StatusCode::Bad_WrongReferenceId;
  }
  // The cast keeps the bits: an identifier above 0x7FFFFFFF travels as a negative int32.
  return values.Add(*field,
                    scada::Variant(static_cast<int32_t>(identifier)),
                    scada::StatusCode::Bad_WrongReferenceId);
}

// Converts the node data of an insert or update; Good or the status that
// refuses the whole change.
scada::Status ConvertNodeData(
    const TypeTable& type, const scada::NodeAttributes& attributes,
    const scada::NodeProperties& properties,
    const std::vector<scada::ReferenceDescription>& references,
    FieldValues& values) {
  // An empty name means "not given": an update then keeps the stored name, and a type without a
  // name field accepts the node.
  if (!attributes.display_name.empty()) {
    if (!type.display_name_field) return kBadDisplayName;
    scada::Status status =
        values.Add(*type.display_name_field,
                   scada::Variant(attributes.display_name), kBadDisplayName);
    if (!status.good()) return status;
  }

  const memdb::TableDescriptor& descriptor = type.table.descriptor();
  // The parent is set only through `InsertNode`, and a reference with a namespace field only
  // through `AddReference`, since its two fields must change together. Both are refused here as
  // properties.
  for (const auto& [property_id, value] : properties) {
    const PropertyMapping* row = FindPropertyMappingById(property_id);
    const memdb::FieldDescriptor* field =
        row && row->namespace_field == 0 && row->field != kParentField
            ? descriptor.FindByNumber(row->field)
            : nullptr;
    if (!field) return scada::StatusCode::Bad_WrongPropertyId;
    scada::Status status =
        values.Add(*field, value, scada::StatusCode::Bad_WrongPropertyId);
    if (!status.good()) return status;
  }

  // References come last, so a bad property decides the status before a bad reference does.
  for (const scada::ReferenceDescription& reference : references) {
    scada::Status status = AddReference(type, reference, values);
    if (!status.good()) return status;
  }
  return scada::StatusCode::Good;
}

std::unique_ptr<memdb::DatabaseAccessor> MakeGigabaseAccessor(
    memdb::MemoryDB& memory_db) {
  return std::make_unique<cfg::GigabaseDBAccessor>(memory_db);
}

}  // namespace

MemdbConfigurationDatabase::MemdbConfigurationDatabase(
    const base::FilePath& directory)
    : MemdbConfigurationDatabase(directory, &MakeGigabaseAccessor) {}

// The order is fixed: the accessor needs the memory database, and tables load only from an open
// store. If a step throws, the destructor does not run, but the members go in reverse order of
// declaration, `tables_`, `accessor_`, `memory_db_`, just as it would release them.
MemdbConfigurationDatabase::MemdbConfigurationDatabase(
    const base::FilePath& directory, const AccessorFactory& accessor_factory)
    : memory_db_(std::make_unique<cfg::VellumarDatabase>()) {
  accessor_ = accessor_factory(*memory_db_);
  accessor_->Open(directory);
  for (const TypeMapping& mapping : kTypeMappings) {
    // The bound is tested first so that `GetTable` is not asked for an id past its range; both
    // failures end in the same exception.
    memdb::Table* table = mapping.table_id < memdb::MemoryDB::kMaxTables
                              ? memory_db_->GetTable(mapping.table_id)
                              : nullptr;
    if (!table) throw std::runtime_error("Unknown table id");
    // A table without an accessor has nothing to load and stays as it is.
    if (table->accessor() && !table->accessor()->Load())
      throw std::runtime_error("Can't open table");
    tables_.try_emplace(mapping.type_id,
                        std::make_unique<TypeTable>(mapping, *table));
  }
}

MemdbConfigurationDatabase::~MemdbConfigurationDatabase() {
  // The type tables refer to tables owned by `memory_db_`, so they go first.
  tables_.clear();
  // The file closes before the tables whose records it holds go.
  accessor_.reset();
  memory_db_.reset();
}

bool MemdbConfigurationDatabase::IsNew() const { return accessor_->IsNew(); }

void MemdbConfigurationDatabase::RegisterTable(const TableSchema& schema) {
  // The tables are fixed; nothing to make.
}

// Null for a type without a table; `ReadTable` answers that with an empty list, the other
// operations with Bad_WrongTypeId.
const MemdbConfigurationDatabase::TypeTable*
MemdbConfigurationDatabase::FindTable(
    const scada::NodeId& type_definition_id) const {
  auto it = tables_.find(type_definition_id);
  return it == tables_.end() ? nullptr : it->second.get();
}

std::vector<scada::NodeState> MemdbConfigurationDatabase::ReadTable(
    const scada::NodeId& type_definition_id) {
  std::vector<scada::NodeState> nodes;
  const TypeTable* type = FindTable(type_definition_id);
  if (!type) return nodes;
  // An upper bound, since records may be skipped below.
  nodes.reserve(type->table.record_count());
  type->table.ForEachRecord([&](const uint8_t* record) {
    const uint32_t id = memdb::Table::RecordId(record);
    if (!IsRowId(id)) {
      LogConfigurationWarning("Configuration table " +
                              std::to_string(type->mapping.table_id) +
                              ": record with id " + std::to_string(id) +
                              " skipped, the id is out of range");
      return;
    }
    // Built in place and taken back when the record has no parent. Unlike an id out of range, this
    // is not logged.
    scada::NodeState& node = nodes.emplace_back();
    if (!RecordToNode(*type, record, node)) nodes.pop_back();
  });
  return nodes;
}

GeneratedNodeId MemdbConfigurationDatabase::GenerateNodeId(
    const scada::NodeId& type_definition_id) {
  const TypeTable* type = FindTable(type_definition_id);
  if (!type) return {scada::StatusCode::Bad_WrongTypeId, scada::NodeId()};
  const uint32_t id = type->table.GenerateId();
  // 0 is no row id, so the table can use it to say that no id is left.
  if (id == 0) {
    LogConfigurationError("Configuration table of type " +
                          type_definition_id.ToString() +
                          " has no free node id left");
    return {scada::StatusCode::Bad, scada::NodeId()};
  }
  return {scada::StatusCode::Good, scada::NodeId(id, type->mapping.table_id)};
}

// The checks run from null parent, type, id and duplicate to the node data and the parent itself,
// and the first that fails gives the status. Nothing is changed before the table's `Insert`.
scada::Status MemdbConfigurationDatabase::InsertNode(
    const scada::NodeState& node_state) {
  const scada::NodeId& parent_id = node_state.parent_id;
  if (parent_id.IsNull()) return scada::StatusCode::Bad_WrongParentId;
  const TypeTable* type = FindTable(node_state.type_definition_id);
  if (!type) return scada::StatusCode::Bad_WrongTypeId;
  if (!type->Owns(node_state.node_id)) return scada::StatusCode::Bad_WrongNodeId;
  const uint32_t id = node_state.node_id.GetNumericId();
  if (type->table.FindRecord(id)) return scada::StatusCode::Bad_DuplicateNodeId;

  FieldValues values(*type);
  scada::Status status =
      ConvertNodeData(*type, node_state.attributes, node_state.properties,
                      node_state.references, values);
  if (!status.good()) return status;

  // The parent must read back as itself: a fixed folder is the type's own
  // folder and is not stored; a row must be of the parent type, in a table
  // that keeps parents.
  if (parent_id.namespace_index() == kFolderNamespace) {
    // The folder is not stored, so a node put into another one would come back in the type's own.
    // A type with a null `folder_id` refuses every folder.
    if (parent_id != type->mapping.folder_id)
      return scada::StatusCode::Bad_WrongParentId;
  } else {
    // With parent namespace 4, node 5 of namespace 4 is accepted and node 3 of namespace 10 is
    // not. The parent row itself is not looked up, so this function sets no order between inserts
    // of parents and children.
    if (!type->parent_field || type->parent_namespace == 0 ||
        !parent_id.is_numeric() ||
        parent_id.namespace_index() != type->parent_namespace ||
        !IsRowId(parent_id.GetNumericId())) {
      return scada::StatusCode::Bad_WrongParentId;
    }
    status = values.Add(
        *type->parent_field,
        scada::Variant(static_cast<int32_t>(parent_id.GetNumericId())),
        scada::StatusCode::Bad_WrongParentId);
    if (!status.good()) return status;
  }

  if (!type->table.Insert(id, values.size(), values.data())) {
    LogConfigurationError("Can't store configured node " +
                          node_state.node_id.ToString());
    return scada::StatusCode::Bad;
  }
  return scada::StatusCode::Good;
}

// Changes only the fields it is given, and has no parameter for the parent, so a node stays where
// it was inserted.
scada::Status MemdbConfigurationDatabase::UpdateNode(
    const scada::NodeId& node_id, const scada::NodeId& type_definition_id,
    const scada::NodeAttributes& attributes,
    const scada::NodeProperties& properties,
    const std::vector<scada::ReferenceDescription>& references) {
  const TypeTable* type = FindTable(type_definition_id);
  if (!type) return scada::StatusCode::Bad_WrongTypeId;
  // `Owns` comes first, since the identifier may be read only from a numeric id.
  if (!type->Owns(node_id) || !type->table.FindRecord(node_id.GetNumericId()))
    return scada::StatusCode::Bad_WrongNodeId;

  FieldValues values(*type);
  scada::Status status =
      ConvertNodeData(*type, attributes, properties, references, values);
  if (!status.good()) return status;

  if (!type->table.Update(node_id.GetNumericId(), values.size(),
                          values.data())) {
    LogConfigurationError("Can't store configured node " + node_id.ToString());
    return scada::StatusCode::Bad;
  }
  return scada::StatusCode::Good;
}

scada::Status MemdbConfigurationDatabase::DeleteNode(
    const scada::NodeId& node_id, const scada::NodeId& type_definition_id) {
  const TypeTable* type = FindTable(type_definition_id);
  if (!type) return scada::StatusCode::Bad_WrongTypeId;
  if (!type->Owns(node_id) || !type->table.FindRecord(node_id.GetNumericId()))
    return scada::StatusCode::Bad_WrongNodeId;
  // The record was found above, so a failure here is the table's or the store's and is answered
  // Bad, apart from the Bad_WrongNodeId of a missing row.
  if (!type->table.Delete(node_id.GetNumericId())) {
    LogConfigurationError("Can't delete configured node " +
                          node_id.ToString());
    return scada::StatusCode::Bad;
  }
  return scada::StatusCode::Good;
}
