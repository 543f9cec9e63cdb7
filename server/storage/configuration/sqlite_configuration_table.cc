/*
 * Keeps the configuration nodes of one type in one SQLite table, a row per node, with the row's ID
 * as the numeric part of the node id and the table's number as its namespace. CreateOrMigrate
 * first brings the table to the columns the schema asks for; the constructor then lays out the
 * same columns and prepares its statements against them, so it has to come second. Reads turn rows
 * into node states, and writes check node, property and reference ids before any SQL runs. Insert,
 * Update and Delete report SQL exceptions as a bad status, while CreateOrMigrate, the constructor
 * and ReadAll let them through to the caller. Reads and inserts both raise the shared next_id_,
 * from which GenerateId hands out new ids.
 */
#include "server/storage/configuration/sqlite_configuration_table.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/strings/sys_string_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "core/standard_node_ids.h"
#include "core/variant.h"
#include "server/storage/configuration/configuration_log.h"
#include "server/storage/sql/connection.h"
#include "server/storage/sql/exception.h"

namespace {

// ID, parent and display name lead every table in this order. ReadAll and Insert address them by
// the fixed positions 0 to 3, so a change of order here must be made there too.
constexpr char kIdColumn[] = "ID";
constexpr char kParentNsColumn[] = "ParentNS";
constexpr char kParentIdColumn[] = "ParentID";
constexpr char kDisplayNameColumn[] = "DisplayName";
// Equals the number of fixed columns above; a fixed column added without raising it would shift
// every field onto its neighbour.
constexpr int kFirstFieldColumn = 4;
// A field of this type is a reference and takes two columns, namespace and numeric id, instead of
// one.
constexpr int32_t kReferenceValueType = scada::Variant::NODE_ID;

// Declared-type codes of the existing columns.
enum TypeCode { kInteger = 0, kText = 1, kReal = 2, kOther = 3 };

struct ColumnInfo {
  std::string name;
  // Stays kOther for a declared type the table code does not use, which never equals an expected
  // column.
  int type_code = kOther;
};

// The SQL type of a field's column, or null when the value type has none:
// such a field gets no column (its values could never be stored anyway).
const char* SqlTypeOf(int32_t value_type) {
  if (value_type >= 1 && value_type <= 8) return "INTEGER";
  if (value_type == 9) return "REAL";
  if (value_type >= 10 && value_type <= 16) return "TEXT";
  if (value_type == 17) return "INTEGER";
  return nullptr;
}

// The match is exact: a column declared VARCHAR becomes kOther, so its table counts as different
// and is rebuilt without that column's values.
int TypeCodeOf(const std::string& sql_type) {
  if (sql_type == "INTEGER") return kInteger;
  if (sql_type == "TEXT") return kText;
  if (sql_type == "REAL") return kReal;
  return kOther;
}

// An SQL identifier in double quotes, embedded quotes doubled, so that no
// browse name can change the statement.
std::string Quote(const std::string& identifier) {
  std::string result = "\"";
  for (char c : identifier) {
    // The extra quote goes in before the quote itself, so a"b comes out as "a""b".
    if (c == '"') result += '"';
    result += c;
  }
  result += '"';
  return result;
}

std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string result;
  for (const std::string& name : names) {
    // An empty result marks the first name reliably, because a quoted name has at least its two
    // quotes.
    if (!result.empty()) result += ", ";
    result += Quote(name);
  }
  return result;
}

// One "?" per value: 3 gives "?, ?, ?" and 0 gives an empty string.
std::string Placeholders(size_t count) {
  std::string result;
  for (size_t i = 0; i < count; ++i) result += i + 1 < count ? "?, " : "?";
  return result;
}

// The columns a table of `schema` must have, in order.
std::vector<ColumnInfo> ExpectedColumns(const TableSchema& schema) {
  // The constructor walks the fields by the same rules, and the two must stay in step: positions
  // computed there are used on tables created from this list.
  std::vector<ColumnInfo> columns = {{kIdColumn, kInteger},
                                     {kParentNsColumn, kInteger},
                                     {kParentIdColumn, kInteger},
                                     {kDisplayNameColumn, kText}};
  for (const TableSchema::Field& field : schema.fields) {
    // Tested before SqlTypeOf, so that a reference gets its pair whatever that function returns
    // for its type. A reference field named Device becomes DeviceNS and DeviceID, in that order,
    // and readers take the id from the column right after the namespace.
    if (field.value_type == kReferenceValueType) {
      columns.push_back({field.name + "NS", kInteger});
      columns.push_back({field.name + "ID", kInteger});
    } else if (const char* sql_type = SqlTypeOf(field.value_type)) {
      columns.push_back({field.name, TypeCodeOf(sql_type)});
    }
  }
  return columns;
}

std::vector<ColumnInfo> PresentColumns(sql::Connection& connection,
                                       const std::string& table) {
  std::string sql = "PRAGMA TABLE_INFO(" + Quote(table) + ")";
  sql::Statement statement(connection, sql.c_str());
  std::vector<ColumnInfo> columns;
  while (statement.Step()) {
    columns.push_back(
        {statement.ColumnText(1), TypeCodeOf(statement.ColumnText(2))});
  }
  return columns;
}

// Order counts as well as name and type, since fields are later addressed by position. Moving a
// field within the schema is therefore enough to make CreateOrMigrate rebuild the table.
bool SameColumns(const std::vector<ColumnInfo>& a,
                 const std::vector<ColumnInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].type_code != b[i].type_code)
      return false;
  }
  return true;
}

std::string CreateStatement(const std::string& table,
                            const TableSchema& schema) {
  // INTEGER PRIMARY KEY makes the ID SQLite's own row key, so it is unique and looked up directly.
  std::string sql = "CREATE TABLE " + Quote(table) + "(" + Quote(kIdColumn) +
                    " INTEGER PRIMARY KEY";
  std::vector<ColumnInfo> columns = ExpectedColumns(schema);
  // Starts at 1 because the ID column is already written above with its key clause.
  for (size_t i = 1; i < columns.size(); ++i) {
    sql += ", " + Quote(columns[i].name) + " ";
    // REAL can be the last case because ExpectedColumns yields no kOther: a type without an SQL
    // type gets no column at all.
    sql += columns[i].type_code == kInteger ? "INTEGER"
           : columns[i].type_code == kText  ? "TEXT"
                                            : "REAL";
  }
  sql += ")";
  return sql;
}

// Copies the rows of `from` into `to`, column by column where both have a
// column of the same name and type. Columns of `from` that are not copied
// are appended to `dropped`.
void CopyRows(sql::Connection& connection, const std::string& from,
              const std::string& to, std::vector<std::string>& dropped) {
  std::vector<ColumnInfo> source = PresentColumns(connection, from);
  std::vector<ColumnInfo> target = PresentColumns(connection, to);

  // {source column, target column name} per kept column, in target order.
  std::vector<std::pair<size_t, std::string>> kept;
  // Marks source columns by position, so that those left unmarked can be reported in their old
  // order.
  std::vector<bool> source_kept(source.size(), false);
  for (const ColumnInfo& column : target) {
    for (size_t i = 0; i < source.size(); ++i) {
      // A column whose name matches but whose type changed is not converted. It is reported as
      // dropped, and the new column of that name starts out as NULL in every row.
      if (source[i].name == column.name) {
        if (source[i].type_code == column.type_code) {
          kept.emplace_back(i, column.name);
          source_kept[i] = true;
        }
        break;
      }
    }
  }
  for (size_t i = 0; i < source.size(); ++i) {
    if (!source_kept[i]) dropped.push_back(source[i].name);
  }
  // With no common column the INSERT would have empty lists, which is not valid SQL.
  if (kept.empty()) return;

  std::vector<std::string> names;
  for (const auto& [index, name] : kept) names.push_back(name);
  std::string insert_sql = "INSERT INTO " + Quote(to) + "(" +
                           JoinQuoted(names) + ") VALUES (" +
                           Placeholders(names.size()) + ")";
  // SELECT * returns columns in the order TABLE_INFO lists them, which is what lets the indexes
  // into `source` serve as result columns.
  std::string select_sql = "SELECT * FROM " + Quote(from);
  sql::Statement select(connection, select_sql.c_str());
  sql::Statement insert(connection, insert_sql.c_str());
  while (select.Step()) {
    // Reset for each row, so that a value skipped as NULL below does not keep what the previous
    // row bound to the same parameter.
    sql::ScopedReset reset(insert);
    for (size_t k = 0; k < kept.size(); ++k) {
      // Two numberings meet here: the column counts within the old table, the parameter within the
      // kept columns. If old columns 0, 2 and 5 are kept, they feed parameters 0, 1 and 2.
      int column = static_cast<int>(kept[k].first);
      int parameter = static_cast<int>(k);
      // A NULL stays NULL: it marks a value that was never set.
      if (select.ColumnType(column) == SQLITE_NULL) continue;
      // The source type can be used for the binding because only columns with equal types were
      // kept.
      switch (source[column].type_code) {
        case kInteger:
          insert.BindInt64(parameter, select.ColumnInt64(column));
          break;
        case kText:
          insert.BindText16(parameter, select.ColumnText16(column));
          break;
        case kReal:
          insert.BindDouble(parameter, select.ColumnDouble(column));
          break;
        default:
          break;
      }
    }
    insert.Run();
  }
}

// Doubles live in TEXT columns. They are written with 17 significant digits
// and "." whatever the locale, which reads back to the same double; SQLite's
// own conversion would keep only 15 digits.
std::string FormatDouble(double value) {
  // The longest result has 24 characters, as in -1.2345678901234567e-308, so the conversion cannot
  // run out of room and its error code needs no test. With 17 digits, 0.1 is written as
  // 0.10000000000000001.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value,
                              std::chars_format::general, 17);
  return std::string(buffer, result.ptr);
}

// Reverses FormatDouble when the cell holds text that is a number from start to end. Other cells,
// such as a stored integer or text like "1.5 m", are left to SQLite's own conversion.
double ReadDouble(const sql::Statement& statement, int column) {
  if (statement.ColumnType(column) == SQLITE_TEXT) {
    std::string text = statement.ColumnText(column);
    double value = 0;
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, value);
    // Comparing the end pointer rejects text that only begins with a number; from_chars alone
    // reports success for it.
    if (result.ec == std::errc() && result.ptr == end) return value;
  }
  return statement.ColumnDouble(column);
}

// Guards the types narrower than the 64-bit number they are converted through: 200 is refused for
// INT8 but passes for UINT8. Types not listed have no limit of their own here.
bool InRange(int64_t value, int32_t value_type) {
  switch (value_type) {
    case scada::Variant::INT8:
      return value >= INT8_MIN && value <= INT8_MAX;
    case scada::Variant::UINT8:
      return value >= 0 && value <= UINT8_MAX;
    case scada::Variant::INT32:
      return value >= INT32_MIN && value <= INT32_MAX;
    case scada::Variant::UINT32:
      return value >= 0 && value <= UINT32_MAX;
    default:
      return true;
  }
}

// Binds `value` as a field of `value_type`. Bad when the value is empty,
// does not convert, does not fit, or the type cannot be stored.
scada::Status BindValue(sql::Statement& statement, int index,
                        int32_t value_type, const scada::Variant& value) {
  // An empty value is refused rather than stored as NULL, so a property cannot be cleared through
  // Insert or Update; to leave it unset, it must be absent from the list.
  if (value.is_null()) return scada::StatusCode::Bad;
  switch (value_type) {
    case scada::Variant::BOOL:
    case scada::Variant::INT8:
    case scada::Variant::UINT8:
    case scada::Variant::INT32:
    case scada::Variant::UINT32:
    case scada::Variant::INT64: {
      // All integer types share one path: convert to 64 bits, then check the range of the declared
      // type. Checking before binding matters because SQLite would store the larger number without
      // complaint, and ReadValue casts it down to the declared type.
      int64_t number = 0;
      if (!value.Get(number) || !InRange(number, value_type))
        return scada::StatusCode::Bad;
      statement.BindInt64(index, number);
      return scada::StatusCode::Good;
    }
    case scada::Variant::DOUBLE: {
      double number = 0;
      if (!value.Get(number)) return scada::StatusCode::Bad;
      statement.BindText(index, FormatDouble(number));
      return scada::StatusCode::Good;
    }
    // The three text types are stored as plain text only, so whatever else the value carries, such
    // as a name's namespace index, is not kept.
    case scada::Variant::STRING:
    case scada::Variant::QUALIFIED_NAME:
    case scada::Variant::LOCALIZED_TEXT: {
      scada::LocalizedText text;
      if (!value.Get(text)) return scada::StatusCode::Bad;
      statement.BindText16(index, text);
      return scada::StatusCode::Good;
    }
    default:
      return scada::StatusCode::Bad;
  }
}

// A text column as narrow text in the ANSI code page (1251). ASCII, the
// common case, is the same in both encodings and needs no conversion.
std::string ReadAnsiText(const sql::Statement& statement, int column) {
  std::string text = statement.ColumnText(column);
  for (char c : text) {
    // The cast is needed where char is signed: bytes from 0x80 up would be negative there and
    // never pass the comparison.
    if (static_cast<unsigned char>(c) >= 0x80)
      return base::SysWideToNativeMB(base::UTF8ToUTF16(text));
  }
  return text;
}

// The column read as a value of `value_type`; empty for a type that has no
// stored form. Narrow strings are kept in the ANSI code page (1251), as
// everywhere in the server, while the file holds them as Unicode.
scada::Variant ReadValue(const sql::Statement& statement, int column,
                         int32_t value_type) {
  // Must mirror BindValue: a type stored there needs a case here that reads the same form back.
  // The narrowing casts rely on the range check made when the value was written.
  switch (value_type) {
    case scada::Variant::BOOL:
      return scada::Variant(statement.ColumnBool(column));
    case scada::Variant::INT8:
      return scada::Variant(static_cast<int8_t>(statement.ColumnInt(column)));
    case scada::Variant::UINT8:
      return scada::Variant(static_cast<uint8_t>(statement.ColumnInt(column)));
    case scada::Variant::INT32:
      return scada::Variant(statement.ColumnInt(column));
    case scada::Variant::UINT32:
      // Read through 64 bits because a value such as 3000000000 does not fit a signed 32-bit
      // integer.
      return scada::Variant(
          static_cast<uint32_t>(statement.ColumnInt64(column)));
    case scada::Variant::INT64:
      return scada::Variant(
          static_cast<int64_t>(statement.ColumnInt64(column)));
    case scada::Variant::DOUBLE:
      return scada::Variant(ReadDouble(statement, column));
    case scada::Variant::STRING:
      return scada::Variant(ReadAnsiText(statement, column));
    case scada::Variant::QUALIFIED_NAME:
      // The namespace index is not stored, so it comes back as 0.
      return scada::Variant(
          scada::QualifiedName(ReadAnsiText(statement, column), 0));
    case scada::Variant::LOCALIZED_TEXT:
      return scada::Variant(
          scada::LocalizedText(statement.ColumnText16(column)));
    default:
      return scada::Variant();
  }
}

}  // namespace

// static
bool SqliteConfigurationTable::CreateOrMigrate(
    sql::Connection& connection, const TableSchema& schema,
    std::vector<std::string>& dropped_columns) {
  const std::string& name = schema.name;
  // A missing table reads as having no columns, so it differs from any schema and goes on to be
  // created.
  if (SameColumns(PresentColumns(connection, name), ExpectedColumns(schema)))
    return false;

  bool migrate = connection.DoesTableExist(name.c_str());
  std::string target = migrate ? name + "Temp" : name;
  // Reached with an existing target only for a "Temp" table left from an earlier rebuild; a plain
  // creation has just found its name unused.
  if (connection.DoesTableExist(target.c_str()))
    connection.Execute(("DROP TABLE " + Quote(target)).c_str());
  connection.Execute(CreateStatement(target, schema).c_str());
  if (migrate) {
    // The copy must come before the drop, and the drop before the rename, since two tables cannot
    // share a name.
    CopyRows(connection, name, target, dropped_columns);
    connection.Execute(("DROP TABLE " + Quote(name)).c_str());
    connection.Execute(
        ("ALTER TABLE " + Quote(target) + " RENAME TO " + Quote(name)).c_str());
  }
  // The index is made last, once the table has its final name. Dropping the old table also dropped
  // its index, so the index name is free again.
  connection.Execute(("CREATE UNIQUE INDEX " + Quote(name + "Index") + " ON " +
                      Quote(name) + "(" + Quote(kIdColumn) + ")")
                         .c_str());
  return true;
}

SqliteConfigurationTable::SqliteConfigurationTable(sql::Connection& connection,
                                                   const TableSchema& schema)
    : connection_(connection),
      schema_(schema),
      table_id_(static_cast<uint16_t>(schema.table_id)),
      quoted_name_(Quote(schema.name)) {
  // Fixes the one numbering the class relies on: a position in column_names_ is at once the column
  // of the prepared SELECT and the zero-based parameter of the prepared INSERT.
  column_names_ = {kIdColumn, kParentNsColumn, kParentIdColumn,
                   kDisplayNameColumn};
  int column = kFirstFieldColumn;
  for (size_t i = 0; i < schema_.fields.size(); ++i) {
    const TableSchema::Field& field = schema_.fields[i];
    if (field.value_type == kReferenceValueType) {
      // Each Column keeps two positions, the field's place in the schema and its first column in
      // the table. They drift apart: a number, a reference and a text field are fields 0, 1 and 2
      // but start at columns 4, 5 and 7.
      references_.emplace(field.property_declaration_id, Column{i, column});
      column_names_.push_back(field.name + "NS");
      column_names_.push_back(field.name + "ID");
      column += 2;
    } else if (SqlTypeOf(field.value_type)) {
      properties_.emplace(field.property_declaration_id, Column{i, column});
      column_names_.push_back(field.name);
      column += 1;
    }
  }

  // Flat lists with everything ReadAll needs per column, so that it does no lookup for each cell.
  // For references the value type is unused and set to 0.
  for (const auto& [property_id, column] : properties_) {
    read_properties_.push_back(
        {property_id, column.column, FieldOf(column).value_type});
  }
  for (const auto& [reference_type_id, column] : references_)
    read_references_.push_back({reference_type_id, column.column, 0});

  std::string select_sql =
      "SELECT " + JoinQuoted(column_names_) + " FROM " + quoted_name_;
  select_statement_.Prepare(connection_, select_sql.c_str());
  std::string count_sql = "SELECT COUNT(*) FROM " + quoted_name_;
  count_statement_.Prepare(connection_, count_sql.c_str());

  std::string insert_sql = "INSERT INTO " + quoted_name_ + "(" +
                           JoinQuoted(column_names_) + ") VALUES (" +
                           Placeholders(column_names_.size()) + ")";
  insert_statement_.Prepare(connection_, insert_sql.c_str());
  std::string delete_sql =
      "DELETE FROM " + quoted_name_ + " WHERE " + Quote(kIdColumn) + "=?";
  delete_statement_.Prepare(connection_, delete_sql.c_str());

  // Generated ids continue above the stored ones even before the first
  // read, so that no generated id can meet an existing row.
  std::string max_sql = "SELECT MAX(" + Quote(kIdColumn) + ") FROM " +
                        quoted_name_ + " WHERE " + Quote(kIdColumn) +
                        " BETWEEN 1 AND 4294967295";
  // MAX over no rows still gives one row, holding NULL, hence the test of the column type. The
  // upper bound keeps an ID that ReadAll would skip from using up the whole id range.
  sql::Statement max_id(connection_, max_sql.c_str());
  if (max_id.Step() && max_id.ColumnType(0) != SQLITE_NULL)
    RaiseNextId(max_id.ColumnInt64(0));
}

SqliteConfigurationTable::~SqliteConfigurationTable() = default;

// A node belongs here when its namespace index is this table's number: row 12 of table 5 is
// numeric id 12 in namespace 5. Whether the row exists is not checked.
bool SqliteConfigurationTable::BelongsToTable(
    const scada::NodeId& node_id) const {
  return !node_id.IsNull() && node_id.is_numeric() &&
         node_id.namespace_index() == table_id_;
}

// Only ever moves next_id_ up: with next_id_ at 5, an id of 7 makes it 8 and an id of 3 changes
// nothing. A deleted row's id is thus not reused by this object, though a new one starts again
// from the highest stored ID.
void SqliteConfigurationTable::RaiseNextId(int64_t id) {
  if (id >= 0 && static_cast<uint64_t>(id) >= next_id_)
    next_id_ = static_cast<uint64_t>(id) + 1;
}

// Returns the nodes in the order SQLite delivers the rows, as no ORDER BY is given. An SQL
// exception ends the read and goes to the caller.
std::vector<scada::NodeState> SqliteConfigurationTable::ReadAll() {
  sql::Statement& select = select_statement_;
  select.Reset();
  sql::ScopedReset reset(select);
  std::vector<scada::NodeState> nodes;
  {
    // Room for every row up front: growing would move each node many times.
    sql::ScopedReset count_reset(count_statement_);
    if (count_statement_.Step())
      nodes.reserve(static_cast<size_t>(count_statement_.ColumnInt64(0)));
  }
  while (select.Step()) {
    int64_t id = select.ColumnInt64(0);
    // Checked in 64 bits before the cast below: 4294967297 would otherwise turn into 1 and pass
    // for another node's id.
    if (id < 1 || id > std::numeric_limits<uint32_t>::max()) {
      LogConfigurationWarning("Configuration table \"" + schema_.name +
                              "\": row with ID " + std::to_string(id) +
                              " skipped, the ID is out of range");
      continue;
    }
    // Filled in place: a node is large, and moving one costs a call per id.
    scada::NodeState& node = nodes.emplace_back();
    node.properties.reserve(read_properties_.size());
    node.references.reserve(read_references_.size());
    node.node_id = scada::NodeId(static_cast<uint32_t>(id), table_id_);
    node.node_class = scada::NodeClass::Object;
    node.type_definition_id = schema_.type_definition_id;
    // Column 1 is the parent's namespace and column 2 its numeric id, the order in which Insert
    // binds them.
    node.parent_id = scada::NodeId(static_cast<uint32_t>(select.ColumnInt64(2)),
                                   static_cast<uint16_t>(select.ColumnInt(1)));
    node.reference_type_id = scada::id::Organizes;
    node.attributes.display_name = select.ColumnText16(3);

    for (const ReadColumn& column : read_properties_) {
      // A NULL was never set (or its column came with a later schema): the
      // property stays absent so that the type's default applies, rather
      // than a 0 that would read as a limit or a size.
      if (select.ColumnType(column.column) == SQLITE_NULL) continue;
      scada::Variant value = ReadValue(select, column.column, column.value_type);
      if (!value.is_null())
        node.properties.emplace_back(column.id, std::move(value));
    }
    for (const ReadColumn& column : read_references_) {
      scada::NodeId target(
          static_cast<uint32_t>(select.ColumnInt64(column.column + 1)),
          static_cast<uint16_t>(select.ColumnInt(column.column)));
      // A reference never set is stored as two NULLs, which SQLite reads as 0 and 0. It is left
      // out instead of pointing at a null node.
      if (target.IsNull()) continue;
      node.references.push_back({column.id, true, std::move(target)});
    }

    RaiseNextId(id);
  }
  return nodes;
}

// Reserves an id without touching the table. The number is used up even if the later insert fails,
// which leaves a gap but no duplicate. On failure `node_id` is left as it was.
scada::Status SqliteConfigurationTable::GenerateId(scada::NodeId& node_id) {
  // Never 0 and never wrapped round onto the low ids in use.
  if (next_id_ > std::numeric_limits<uint32_t>::max())
    return scada::StatusCode::Bad;
  node_id = scada::NodeId(static_cast<uint32_t>(next_id_), table_id_);
  ++next_id_;
  return scada::StatusCode::Good;
}

// Adds one row and never replaces one, since a second row with the same ID would break the primary
// key. A property or reference the table does not know refuses the whole record, because the
// statement runs only after everything is bound.
scada::Status SqliteConfigurationTable::Insert(
    const scada::NodeState& node_state) {
  try {
    if (!BelongsToTable(node_state.node_id) ||
        node_state.node_id.GetNumericId() == 0) {
      return scada::StatusCode::Bad_WrongNodeId;
    }
    // Every way out clears the bindings, so that a refused record leaves
    // nothing behind for the next insert.
    sql::Statement& insert = insert_statement_;
    insert.Reset();
    sql::ScopedReset reset(insert);

    const int64_t id = node_state.node_id.GetNumericId();
    // Parameters not bound below go in as NULL, which is how ReadAll knows that a property,
    // reference or name was not set.
    insert.BindInt64(0, id);
    const scada::NodeId& parent_id = node_state.parent_id;
    if (!parent_id.is_numeric()) return scada::StatusCode::Bad_WrongNodeId;
    insert.BindInt(1, parent_id.namespace_index());
    insert.BindInt64(2, parent_id.GetNumericId());
    if (!node_state.attributes.display_name.empty())
      insert.BindText16(3, node_state.attributes.display_name);

    for (const auto& [property_id, value] : node_state.properties) {
      auto it = properties_.find(property_id);
      if (it == properties_.end())
        return scada::StatusCode::Bad_WrongPropertyId;
      scada::Status status = BindValue(insert, it->second.column,
                                       FieldOf(it->second).value_type, value);
      if (!status.good()) return status;
    }
    for (const scada::ReferenceDescription& reference : node_state.references) {
      auto it = references_.find(reference.reference_type_id);
      if (it == references_.end())
        return scada::StatusCode::Bad_WrongReferenceId;
      if (!reference.node_id.is_numeric())
        return scada::StatusCode::Bad_WrongNodeId;
      insert.BindInt(it->second.column, reference.node_id.namespace_index());
      insert.BindInt64(it->second.column + 1, reference.node_id.GetNumericId());
    }

    insert.Run();
    if (connection_.GetChangeCount() == 0) return scada::StatusCode::Bad;
    // Covers ids chosen by the caller: after inserting 500 with next_id_ at 12, the next generated
    // id is 501. Done only on success, so that a refused record does not move the counter.
    RaiseNextId(id);
    return scada::StatusCode::Good;
  } catch (const sql::Exception& e) {
    LogConfigurationWarning("Configuration table \"" + schema_.name +
                            "\": insert failed: " + e.what());
    return scada::StatusCode::Bad;
  }
}

// Has no handler of its own for SQL exceptions; Update calls it inside its try block.
bool SqliteConfigurationTable::RowExists(int64_t id) {
  std::string sql =
      "SELECT 1 FROM " + quoted_name_ + " WHERE " + Quote(kIdColumn) + "=?";
  sql::Statement select(connection_, sql.c_str());
  select.BindInt64(0, id);
  return select.Step();
}

// Changes only the columns that are passed in; the others keep their values. The SET list differs
// from call to call, so the statement is built each time instead of being prepared once as for
// Insert.
scada::Status SqliteConfigurationTable::Update(
    const scada::NodeId& node_id, const scada::NodeAttributes& attributes,
    const scada::NodeProperties& properties,
    const std::vector<scada::ReferenceDescription>& references) {
  if (!BelongsToTable(node_id)) return scada::StatusCode::Bad_WrongNodeId;
  const int64_t id = node_id.GetNumericId();

  struct Assignment {
    std::string column;
    int32_t value_type;
    scada::Variant value;
  };
  // Collected in full before any SQL is built, so an unknown id is refused early. The order of
  // this list numbers the parameters, so the text and the bindings below must both follow it.
  std::vector<Assignment> assignments;
  // An empty display name means "not given", so Update cannot clear a stored one.
  if (!attributes.display_name.empty()) {
    assignments.push_back({kDisplayNameColumn, scada::Variant::LOCALIZED_TEXT,
                           scada::Variant(attributes.display_name)});
  }
  for (const auto& [property_id, value] : properties) {
    auto it = properties_.find(property_id);
    if (it == properties_.end()) return scada::StatusCode::Bad_WrongPropertyId;
    assignments.push_back({column_names_[it->second.column],
                           FieldOf(it->second).value_type, value});
  }
  for (const scada::ReferenceDescription& reference : references) {
    auto it = references_.find(reference.reference_type_id);
    if (it == references_.end()) return scada::StatusCode::Bad_WrongReferenceId;
    if (!reference.node_id.is_numeric())
      return scada::StatusCode::Bad_WrongNodeId;
    int column = it->second.column;
    // The two halves of a reference are always assigned together, otherwise the row could pair the
    // new namespace with the old id. The numeric id goes through INT64 because it can exceed the
    // signed 32-bit range.
    assignments.push_back({column_names_[column], scada::Variant::INT32,
                           scada::Variant(static_cast<int32_t>(
                               reference.node_id.namespace_index()))});
    assignments.push_back({column_names_[column + 1], scada::Variant::INT64,
                           scada::Variant(static_cast<int64_t>(
                               reference.node_id.GetNumericId()))});
  }

  try {
    // Nothing to assign (a browse name, an empty display name): there is
    // no statement to run, only the row to find.
    if (assignments.empty()) {
      return RowExists(id) ? scada::StatusCode::Good
                           : scada::StatusCode::Bad_WrongNodeId;
    }

    std::string sql = "UPDATE " + quoted_name_ + " SET ";
    for (size_t i = 0; i < assignments.size(); ++i) {
      if (i != 0) sql += ", ";
      sql += Quote(assignments[i].column) + " = ?";
    }
    sql += " WHERE " + Quote(kIdColumn) + " = ?";

    sql::Statement update(connection_, sql.c_str());
    for (size_t i = 0; i < assignments.size(); ++i) {
      scada::Status status =
          BindValue(update, static_cast<int>(i), assignments[i].value_type,
                    assignments[i].value);
      // Leaves before the statement runs, so one value that does not fit keeps the whole row
      // unchanged.
      if (!status.good()) return status;
    }
    // The ID is the last "?" in the text: with two assignments at parameters 0 and 1 it is
    // parameter 2.
    update.BindInt64(static_cast<int>(assignments.size()), id);
    update.Run();
    // SQLite counts a matched row as changed even if its values stay the same, so 0 means that no
    // row has this ID.
    return connection_.GetChangeCount() == 0 ? scada::StatusCode::Bad
                                             : scada::StatusCode::Good;
  } catch (const sql::Exception& e) {
    LogConfigurationWarning("Configuration table \"" + schema_.name +
                            "\": update failed: " + e.what());
    return scada::StatusCode::Bad;
  }
}

scada::Status SqliteConfigurationTable::Delete(const scada::NodeId& node_id) {
  if (!BelongsToTable(node_id)) return scada::StatusCode::Bad_WrongNodeId;
  try {
    // Placed before the binding so that the shared statement is reset on every way out, an
    // exception included, and is ready for the next call.
    sql::ScopedReset reset(delete_statement_);
    delete_statement_.BindInt64(0, node_id.GetNumericId());
    delete_statement_.Run();
    // Deleting a missing row is no SQL error; only the change count of 0 tells it from a real
    // deletion.
    return connection_.GetChangeCount() == 0
               ? scada::StatusCode::Bad_WrongNodeId
               : scada::StatusCode::Good;
  } catch (const sql::Exception& e) {
    LogConfigurationWarning("Configuration table \"" + schema_.name +
                            "\": delete failed: " + e.what());
    return scada::StatusCode::Bad;
  }
}
