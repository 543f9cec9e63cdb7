/*
 * These tests drive the SQLite configuration database through real files in throwaway directories
 * and compare what comes back with what went in. Schema builders and MakeRecord produce tables and
 * records, Open registers a schema on the file, and ExpectSameRecord, FindProperty and Query
 * inspect the outcome through the database or through plain SQL. The database holds an exclusive
 * lock while it lives, so the tests close it by ending a block before they reopen the file, query
 * it or damage it. Cases that need lost privileges or a file-size limit run in a forked child,
 * which reports back by exit status. The last test covers the factory that picks a database by
 * driver name.
 */
#include "server/storage/configuration/sqlite_configuration_database.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/strings/sys_string_conversions.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server/storage/configuration/configuration_database_factory.h"
#include "server/storage/sql/connection.h"
#include "server/storage/sql/exception.h"
#include "server/storage/sql/statement.h"

namespace id = scada::id;
using scada::StatusCode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr int kBool = 1;
constexpr int kInt32 = 6;
constexpr int kDouble = 10;
constexpr int kString = 12;
constexpr int kLocalizedText = 14;
// Fields of this type take another path than the rest: MakeRecord puts them into `references`,
// while the other fields go into `properties`.
constexpr int kReference = 15;

// A directory for one test, removed with its contents on destruction. Declare it before any
// database in it: locals are destroyed in reverse order, so the database then closes before its
// file is deleted.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and path_ can
    // be taken from it only after the call.
    char pattern[] = "/tmp/configuration_unittest_XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = base::FilePath(pattern);
  }
  ~TempDir() {
    // A test may have taken the write permission from the directory, as ReadOnlyDirectoryAndFile
    // does with 0555. Without it an ordinary user could not unlink the entries and rm would fail.
    chmod(path_.value().c_str(), 0700);
    std::string command = "rm -rf '" + path_.value() + "'";
    // A destructor must not throw, so a failed removal is recorded as a test failure and the test
    // goes on unwinding.
    if (system(command.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << path_.value();
  }
  const base::FilePath& path() const { return path_; }
  // The path the database itself derives from its directory, for tests that create, read or
  // overwrite the file behind its back.
  base::FilePath file() const {
    return path_.Append(SqliteConfigurationDatabase::kFileName);
  }

 private:
  base::FilePath path_;
};

// The 1251 form of a UTF-16 text, as the server's narrow strings hold it.
std::string Ansi(const char16_t* text) { return base::SysWideToNativeMB(text); }

// The twelve fields both item types begin with. The callers append their own after them, which
// leaves the two reference fields, each stored in two columns, in the middle of the layout.
std::vector<TableSchema::Field> DataItemFields() {
  return {
      {"Alias", id::Alias, kString},
      {"Severity", id::Severity, kInt32},
      {"Input1", id::Input1, kString},
      {"Input2", id::Input2, kString},
      {"Output", id::Output, kString},
      {"OutputCondition", id::OutputCondition, kString},
      {"Simulated", id::DataItemType_Simulated, kBool},
      {"Locked", id::Locked, kBool},
      {"StalePeriod", id::StalePeriod, kInt32},
      {"OutputTwoStaged", id::OutputTwoStaged, kBool},
      // References before later properties: each value must still land in
      // its own column.
      {"HasSimulationSignal", id::HasSimulationSignal, kReference},
      {"ObjectHistoricalDb", id::ObjectHistoricalDb, kReference},
  };
}

// The 1 is the table id, which is also the namespace of the node ids in this table: MakeRecord
// builds NodeId(row, table_id), and tests that write ids such as {3, 1} by hand depend on it.
TableSchema DiscreteItemSchema() {
  TableSchema schema{"DiscreteItemType", id::DiscreteItemType, 1,
                     DataItemFields()};
  schema.fields.push_back({"Inverted", id::Inverted, kBool});
  schema.fields.push_back({"HasTsFormat", id::HasTsFormat, kReference});
  return schema;
}

// Table id 2, so records of this type need node ids in namespace 2. This is the schema with double
// fields, used where exact or absent doubles matter.
TableSchema AnalogItemSchema() {
  TableSchema schema{"AnalogItemType", id::AnalogItemType, 2, DataItemFields()};
  std::vector<TableSchema::Field> analog = {
      {"DisplayFormat", id::DisplayFormat, kString},
      {"Conversion", id::AnalogItemType_Conversion, kInt32},
      {"Clamping", id::Clamping, kBool},
      {"EuLo", id::EuLo, kDouble},
      {"EuHi", id::EuHi, kDouble},
      {"IrLo", id::IrLo, kDouble},
      {"IrHi", id::IrHi, kDouble},
      {"LimitLo", id::LimitLo, kDouble},
      {"LimitHi", id::LimitHi, kDouble},
      {"LimitLoLo", id::LimitLoLo, kDouble},
      {"LimitHiHi", id::LimitHiHi, kDouble},
      {"EngineeringUnits", id::EngineeringUnits, kString},
      {"Aperture", id::Aperture, kDouble},
      {"Deadband", id::Deadband, kDouble},
  };
  schema.fields.insert(schema.fields.end(), analog.begin(), analog.end());
  return schema;
}

// One schema per configured node type, as start-up builds them.
std::vector<TableSchema> AllSchemas() {
  // Each table id occurs once, so no two tables share a namespace. The ids are not in ascending
  // order; tests that walk all tables rely on the order of this list instead.
  return {
      DiscreteItemSchema(),
      AnalogItemSchema(),
      {"DataGroupType",
       id::DataGroupType,
       4,
       {{"Simulated", id::DataGroupType_Simulated, kBool}}},
      {"UserType",
       id::UserType,
       5,
       {{"AccessRights", id::AccessRights, kInt32}}},
      {"HistoricalDatabaseType",
       id::HistoricalDatabaseType,
       6,
       {{"Depth", id::Depth, kInt32}}},
      {"SimulationSignalType",
       id::SimulationSignalType,
       9,
       {{"Type", id::Type, kInt32},
        {"Period", id::Period, kInt32},
        {"Phase", id::Phase, kInt32},
        {"UpdateInterval", id::UpdateInterval, kInt32}}},
      {"Iec60870LinkType",
       id::Iec60870LinkType,
       10,
       {{"Disabled", id::Disabled, kBool},
        {"TransportString", id::TransportString, kString},
        {"Protocol", id::Iec60870LinkType_Protocol, kInt32},
        {"Mode", id::Mode, kInt32},
        {"ConnectTimeout", id::ConnectTimeout, kInt32},
        {"AnonymousMode", id::AnonymousMode, kBool}}},
      {"Iec60870DeviceType",
       id::Iec60870DeviceType,
       11,
       {{"Disabled", id::Disabled, kBool},
        {"Address", id::Iec60870DeviceType_Address, kInt32},
        {"LinkAddress", id::LinkAddress, kInt32},
        {"UtcTime", id::UtcTime, kBool},
        {"Group16PollPeriod", id::Group16PollPeriod, kInt32}}},
      {"Iec61850DeviceType",
       id::Iec61850DeviceType,
       17,
       {{"Disabled", id::Disabled, kBool},
        {"Host", id::Host, kString},
        {"Port", id::Port, kInt32}}},
      {"RCB",
       id::RCB,
       18,
       {{"Address", id::ConfigurableObject_Address, kString}}},
      {"ModbusLinkType",
       id::ModbusLinkType,
       12,
       {{"Disabled", id::Disabled, kBool},
        {"TransportString", id::TransportString, kString},
        {"Protocol", id::ModbusLinkType_Protocol, kInt32},
        {"RequestDelay", id::RequestDelay, kInt32}}},
      {"ModbusDeviceType",
       id::ModbusDeviceType,
       3,
       {{"Disabled", id::Disabled, kBool},
        {"Address", id::ModbusDeviceType_Address, kInt32},
        {"RepeatCount", id::RepeatCount, kInt32},
        {"ResponseTimeout", id::ResponseTimeout, kInt32}}},
      {"TsFormatType",
       id::TsFormatType,
       14,
       {{"OpenLabel", id::OpenLabel, kString},
        {"CloseLabel", id::CloseLabel, kString},
        {"OpenColor", id::OpenColor, kInt32},
        {"CloseColor", id::CloseColor, kInt32}}},
      {"TransmissionItemType",
       id::TransmissionItemType,
       16,
       {{"IecTransmitSource", id::IecTransmitSource, kReference},
        {"IecTransmitTargetDevice", id::IecTransmitTargetDevice, kReference},
        {"InfoAddress", id::InfoAddress, kInt32}}},
  };
}

// A value of the field's type that differs per `salt`: Cyrillic texts,
// doubles that 15 digits cannot hold.
scada::Variant SampleValue(int value_type, int salt) {
  // Types without a case, among them references, give an empty Variant. An insert refuses an empty
  // value with Bad, so a field type that gets added to a schema but not here makes the insert fail
  // instead of passing unnoticed.
  switch (value_type) {
    case kBool:
      // Even salts give true and odd ones false, so two consecutive salts differ in this field as
      // well.
      return scada::Variant(salt % 2 == 0);
    case kInt32:
      // Negative and beyond 16 bits, for example -100003 for salt 3, so a lost sign or a narrowed
      // column would show.
      return scada::Variant(static_cast<int32_t>(-100000 - salt));
    case kDouble:
      // For salt 0 this is 0.30000000000000004, which 15 digits would turn into 0.3.
      return scada::Variant(0.1 + 0.2 + salt);
    case kString:
      return scada::Variant(Ansi(u"Задвижка №") + std::to_string(salt) +
                            Ansi(u" «ёЁ»"));
    default:
      return scada::Variant();
  }
}

// Builds a record with a value for each field of the schema. `row` decides the node id alone and
// `salt` the display name, properties and reference targets, so calling it again with the same row
// and another salt gives the new contents for an update of that row.
scada::NodeState MakeRecord(const TableSchema& schema, uint32_t row, int salt) {
  scada::NodeState node;
  node.node_id = scada::NodeId(row, schema.table_id);
  node.node_class = scada::NodeClass::Object;
  node.type_definition_id = schema.type_definition_id;
  // The number is above 2147483647, the largest int32, so a parent id that was bound or read as a
  // signed 32-bit value would come back wrong.
  node.parent_id = scada::NodeId(4000000000u, 4);
  node.reference_type_id = scada::id::Organizes;
  node.attributes.display_name =
      u"Узел " + base::SysNativeMBToWide(std::to_string(salt));
  for (const TableSchema::Field& field : schema.fields) {
    if (field.value_type == kReference) {
      // Both halves of the target depend on the salt, so a mix-up of the NS and ID columns shows:
      // salt 77 gives number 1077 in namespace 9 + 77 % 3 = 11.
      node.references.push_back(
          {field.property_declaration_id, true,
           scada::NodeId(1000u + salt, static_cast<uint16_t>(9 + salt % 3))});
    } else {
      node.properties.emplace_back(field.property_declaration_id,
                                   SampleValue(field.value_type, salt));
    }
  }
  return node;
}

// Puts properties and references in order of their ids, so that comparing two records does not
// depend on the order in which they were filled. The sort is not stable, which is harmless while
// each id occurs once in a record.
void Normalize(scada::NodeState& node) {
  std::sort(node.properties.begin(), node.properties.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(node.references.begin(), node.references.end(),
            [](const auto& a, const auto& b) {
              return a.reference_type_id < b.reference_type_id;
            });
}

// Takes both records by value because they are sorted before the comparison; the caller's copies
// keep their order.
void ExpectSameRecord(scada::NodeState expected, scada::NodeState actual) {
  Normalize(expected);
  Normalize(actual);
  // Adds the node id to each failure below. The helper is called in loops over many records, where
  // the position alone would not tell which one differed.
  SCOPED_TRACE(expected.node_id.ToString());
  EXPECT_EQ(actual.node_id, expected.node_id);
  // The table has no column for the node class or, further down, for the type of the parent
  // reference. The reader has to supply them, so they are compared with fixed values.
  EXPECT_EQ(actual.node_class, scada::NodeClass::Object);
  EXPECT_EQ(actual.type_definition_id, expected.type_definition_id);
  EXPECT_EQ(actual.parent_id, expected.parent_id);
  EXPECT_EQ(actual.reference_type_id, scada::id::Organizes);
  EXPECT_EQ(actual.attributes.display_name, expected.attributes.display_name);
  // The loop below indexes both lists by the size of the expected one, so unequal sizes must end
  // the comparison here. ASSERT leaves this helper only; the calling test continues.
  ASSERT_EQ(actual.properties.size(), expected.properties.size());
  for (size_t i = 0; i < expected.properties.size(); ++i) {
    EXPECT_EQ(actual.properties[i].first, expected.properties[i].first);
    EXPECT_EQ(actual.properties[i].second, expected.properties[i].second)
        << expected.properties[i].first.ToString() << ": "
        << scada::ToString(actual.properties[i].second);
  }
  EXPECT_EQ(actual.references, expected.references);
}

// Returns a pointer into `node`, valid while its properties are not changed, or nullptr when the
// property is missing. That lets a test tell a value that was never stored from a stored 0 or an
// empty text.
const scada::Variant* FindProperty(const scada::NodeState& node,
                                   const scada::NodeId& property_id) {
  // Within the loop `id` is the property's id and hides the namespace alias of the same name.
  for (const auto& [id, value] : node.properties) {
    if (id == property_id) return &value;
  }
  return nullptr;
}

// Opens the file and registers one type, so calls for other types behave as for a type without a
// table. The returned object holds the file's lock until it is destroyed.
std::unique_ptr<SqliteConfigurationDatabase> Open(const TempDir& dir,
                                                  const TableSchema& schema) {
  auto database = std::make_unique<SqliteConfigurationDatabase>(dir.path());
  database->RegisterTable(schema);
  return database;
}

// Runs `sql` on the closed file and returns the first column of every row
// as text ("NULL" for NULL).
std::vector<std::string> Query(const TempDir& dir, const std::string& sql) {
  // A plain connection that goes round the database class, so results show what is really in the
  // file. The statement is declared after it and is thus destroyed first, while its connection is
  // still open.
  sql::Connection connection;
  connection.Open(dir.file());
  sql::Statement statement(connection, sql.c_str());
  std::vector<std::string> rows;
  while (statement.Step()) {
    // ColumnType 5 is SQLite's code for NULL. The check keeps NULL apart from an empty text.
    rows.push_back(statement.ColumnType(0) == 5 ? "NULL"
                                                : statement.ColumnText(0));
  }
  return rows;
}

TEST(SqliteConfigurationDatabaseTest, FreshDirectory) {
  TempDir dir;
  {
    // The block closes this instance before the file is opened again below.
    SqliteConfigurationDatabase database(dir.path());
    EXPECT_TRUE(database.IsNew());
    for (const TableSchema& schema : AllSchemas())
      database.RegisterTable(schema);
    EXPECT_TRUE(database.ReadTable(id::DiscreteItemType).empty());
    // The first id of an empty table is 1, because 0 is refused as a row id; the namespace 2 is
    // the table id in AnalogItemSchema.
    GeneratedNodeId generated = database.GenerateNodeId(id::AnalogItemType);
    EXPECT_EQ(generated.status, StatusCode::Good);
    EXPECT_EQ(generated.node_id, scada::NodeId(1, 2));

    // A type without a table.
    const scada::NodeId unknown = id::Iec61850LogicalNodeType;
    // Every operation finds its table by type first, so an unregistered type gives
    // Bad_WrongTypeId, or an empty list from ReadTable, before the node id or the values are
    // looked at.
    generated = database.GenerateNodeId(unknown);
    EXPECT_EQ(generated.status, StatusCode::Bad_WrongTypeId);
    EXPECT_TRUE(generated.node_id.IsNull());
    scada::NodeState node;
    node.node_id = scada::NodeId(1, 1);
    node.type_definition_id = unknown;
    EXPECT_EQ(database.InsertNode(node), StatusCode::Bad_WrongTypeId);
    EXPECT_EQ(database.UpdateNode(node.node_id, unknown, {}, {}, {}),
              StatusCode::Bad_WrongTypeId);
    EXPECT_EQ(database.DeleteNode(node.node_id, unknown),
              StatusCode::Bad_WrongTypeId);
    EXPECT_TRUE(database.ReadTable(unknown).empty());
  }
  // The file exists now, although no record was stored in it. The temporary object is destroyed at
  // the end of this statement, which releases the lock for the queries that follow.
  EXPECT_FALSE(SqliteConfigurationDatabase(dir.path()).IsNew());
  EXPECT_THAT(Query(dir,
                    "SELECT name FROM sqlite_master WHERE type='index' AND "
                    "tbl_name='DiscreteItemType'"),
              ::testing::ElementsAre("DiscreteItemTypeIndex"));
  // WAL mode is recorded in the file itself, so a plain connection that never asked for it still
  // reports it.
  EXPECT_THAT(Query(dir, "PRAGMA journal_mode"), ::testing::ElementsAre("wal"));
}

TEST(SqliteConfigurationDatabaseTest, EveryTableRoundTripsThroughReopen) {
  TempDir dir;
  const std::vector<TableSchema> schemas = AllSchemas();
  std::vector<scada::NodeState> written;
  {
    SqliteConfigurationDatabase database(dir.path());
    for (const TableSchema& schema : schemas) database.RegisterTable(schema);
    for (const TableSchema& schema : schemas) {
      // Three rows per table, with ids 1, 2 and 3 from the generator. Later steps depend on this
      // layout: the rows of table i are written[3 * i] to written[3 * i + 2].
      for (int salt = 0; salt < 3; ++salt) {
        GeneratedNodeId generated =
            database.GenerateNodeId(schema.type_definition_id);
        ASSERT_EQ(generated.status, StatusCode::Good);
        // Adding the table id to the salt gives neighbouring tables different contents, so rows
        // read from the wrong table would not match.
        written.push_back(MakeRecord(schema, generated.node_id.GetNumericId(),
                                     salt + schema.table_id));
        ASSERT_EQ(database.InsertNode(written.back()), StatusCode::Good)
            << schema.name;
      }
    }
  }

  // Reads the tables in schema order, the order in which the records were written, so the two
  // lists can be compared by index. Registration comes first because a new instance knows no
  // types, even if their tables are in the file.
  auto read_all = [&](SqliteConfigurationDatabase& database) {
    std::vector<scada::NodeState> all;
    for (const TableSchema& schema : schemas) database.RegisterTable(schema);
    for (const TableSchema& schema : schemas) {
      auto rows = database.ReadTable(schema.type_definition_id);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  };

  {
    SqliteConfigurationDatabase database(dir.path());
    std::vector<scada::NodeState> read = read_all(database);
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i)
      ExpectSameRecord(written[i], read[i]);

    // Update the first row of each table with the values of another salt,
    // delete the second.
    for (const TableSchema& schema : schemas) {
      // The earlier salts go up to 2 + 18 = 20, so 77 gives a new display name, new numbers, texts
      // and reference targets for row 1 of each table.
      scada::NodeState changed = MakeRecord(schema, 1, 77);
      scada::NodeAttributes attributes;
      attributes.display_name = changed.attributes.display_name;
      EXPECT_EQ(database.UpdateNode(changed.node_id, schema.type_definition_id,
                                    attributes, changed.properties,
                                    changed.references),
                StatusCode::Good)
          << schema.name;
      EXPECT_EQ(database.DeleteNode(scada::NodeId(2, schema.table_id),
                                    schema.type_definition_id),
                StatusCode::Good);
    }
  }

  // Opened a third time, so the updates and deletes are checked as stored in the file and not as
  // remembered by the instance that made them.
  SqliteConfigurationDatabase database(dir.path());
  std::vector<scada::NodeState> read = read_all(database);
  // One of three rows was deleted per table: with 14 schemas, 42 records were written and 28
  // remain.
  ASSERT_EQ(read.size(), 2 * schemas.size());
  for (size_t i = 0; i < schemas.size(); ++i) {
    scada::NodeState expected = MakeRecord(schemas[i], 1, 77);
    // UpdateNode takes no parent id, so the row must keep the one it was inserted with.
    expected.parent_id = written[3 * i].parent_id;
    // After the deletion each table has rows 1 and 3, which land at read[2 * i] and read[2 * i +
    // 1]. Row 3 was not touched and must still equal written[3 * i + 2].
    ExpectSameRecord(expected, read[2 * i]);
    ExpectSameRecord(written[3 * i + 2], read[2 * i + 1]);
  }
}

TEST(SqliteConfigurationDatabaseTest, DoublesRoundTripExactly) {
  // Fractions that need 17 digits, both ends of the exponent range including the smallest
  // denormal, and the infinities, which have no ordinary decimal form. NaN could not be checked
  // this way, since it does not equal itself.
  const double values[] = {0.1 + 0.2,
                           1.0 / 3,
                           -2.5e-300,
                           DBL_MAX,
                           DBL_TRUE_MIN,
                           123456789.12345678,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  TempDir dir;
  const TableSchema schema = AnalogItemSchema();
  {
    auto database = Open(dir, schema);
    uint32_t row = 1;
    for (double value : values) {
      scada::NodeState node;
      // Ids rise with the position in `values`, so after the reopen rows[i] belongs to values[i].
      node.node_id = scada::NodeId(row++, 2);
      node.type_definition_id = id::AnalogItemType;
      node.properties = {{id::EuHi, scada::Variant(value)}};
      ASSERT_EQ(database->InsertNode(node), StatusCode::Good) << value;
    }
  }
  // Stored as exact text, in the TEXT column that stored files rely on.
  EXPECT_EQ(Query(dir,
                  "SELECT typeof(EuHi) || ':' || EuHi FROM "
                  "AnalogItemType WHERE ID=1"),
            std::vector<std::string>{"text:0.30000000000000004"});

  auto database = Open(dir, schema);
  auto rows = database->ReadTable(id::AnalogItemType);
  ASSERT_EQ(rows.size(), std::size(values));
  for (size_t i = 0; i < rows.size(); ++i) {
    // A double that failed to convert could come back as no property or as another type. Both are
    // checked before get<double> is called.
    const scada::Variant* value = FindProperty(rows[i], id::EuHi);
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(value->is<double>());
    // Exact comparison on purpose: a tolerance would hide the lost digits this test looks for.
    EXPECT_EQ(value->get<double>(), values[i]);
  }
}

TEST(SqliteConfigurationDatabaseTest, UnsetValuesReadBackAbsent) {
  TempDir dir;
  const TableSchema schema = AnalogItemSchema();
  {
    auto database = Open(dir, schema);
    scada::NodeState node;
    node.node_id = scada::NodeId(1, 2);
    node.type_definition_id = id::AnalogItemType;
    // One field is set, and to 0, the value most easily confused with an unset column. The other
    // columns of the row are left NULL.
    node.properties = {{id::EuHi, scada::Variant(0.0)}};
    ASSERT_EQ(database->InsertNode(node), StatusCode::Good);
  }
  auto database = Open(dir, schema);
  auto rows = database->ReadTable(id::AnalogItemType);
  ASSERT_EQ(rows.size(), 1u);
  // A stored 0 stays a 0; a limit never written is no limit at all.
  ASSERT_NE(FindProperty(rows[0], id::EuHi), nullptr);
  EXPECT_EQ(*FindProperty(rows[0], id::EuHi), scada::Variant(0.0));
  EXPECT_EQ(FindProperty(rows[0], id::LimitHi), nullptr);
  EXPECT_EQ(FindProperty(rows[0], id::LimitLoLo), nullptr);
}

TEST(SqliteConfigurationDatabaseTest, InsertRefusals) {
  TempDir dir;
  auto database = Open(dir, DiscreteItemSchema());

  // A record that is acceptable as it stands, so each case below differs from a good one in a
  // single respect and its status can be put down to that change.
  auto record = [] {
    scada::NodeState node;
    node.node_id = scada::NodeId(7, 1);
    node.type_definition_id = id::DiscreteItemType;
    node.parent_id = scada::NodeId(1, 4);
    return node;
  };
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(scada::NodeState&);
    StatusCode status;
  } cases[] = {
      {"namespace of another table",
       [](scada::NodeState& n) { n.node_id = scada::NodeId(7, 2); },
       StatusCode::Bad_WrongNodeId},
      {"string id",
       [](scada::NodeState& n) { n.node_id = scada::NodeId("x", 1); },
       StatusCode::Bad_WrongNodeId},
      {"id 0", [](scada::NodeState& n) { n.node_id = scada::NodeId(0, 1); },
       StatusCode::Bad_WrongNodeId},
      {"string parent",
       [](scada::NodeState& n) { n.parent_id = scada::NodeId("p", 4); },
       StatusCode::Bad_WrongNodeId},
      {"property of another table",
       [](scada::NodeState& n) {
         // EuLo is a field of the analog items' schema; this table has no column for it.
         n.properties.emplace_back(id::EuLo, scada::Variant(1.0));
       },
       StatusCode::Bad_WrongPropertyId},
      {"empty value",
       [](scada::NodeState& n) {
         n.properties.emplace_back(id::Severity, scada::Variant());
       },
       StatusCode::Bad},
      {"text into an integer field",
       [](scada::NodeState& n) {
         n.properties.emplace_back(id::Severity, scada::Variant("abc"));
       },
       StatusCode::Bad},
      {"integer beyond int32",
       [](scada::NodeState& n) {
         // 2 to the power of 40 is 1099511627776. SQLite's 64-bit INTEGER would hold it, but the
         // field is an int32, so it must be refused and not truncated.
         n.properties.emplace_back(id::Severity,
                                   scada::Variant(int64_t{1} << 40));
       },
       StatusCode::Bad},
      {"reference of another table",
       [](scada::NodeState& n) {
         n.references.push_back({id::IecTransmitSource, true, {1, 1}});
       },
       StatusCode::Bad_WrongReferenceId},
      {"string reference target",
       [](scada::NodeState& n) {
         n.references.push_back({id::HasTsFormat, true, {"t", 14}});
       },
       StatusCode::Bad_WrongNodeId},
  };
  for (const Case& c : cases) {
    scada::NodeState node = record();
    // A value bound before the refusal must not reach a later insert.
    node.properties.insert(node.properties.begin(),
                           {id::Alias, scada::Variant("leaked")});
    // The changes append their faulty value behind the alias, so in the property and reference
    // cases a correct value precedes the one that is refused.
    c.change(node);
    EXPECT_EQ(database->InsertNode(node), c.status) << c.name;
  }

  // The same id 7 that most refused records carried. Its acceptance shows that none of them left a
  // row.
  scada::NodeState good = record();
  ASSERT_EQ(database->InsertNode(good), StatusCode::Good);
  // Duplicate id: SQLite refuses the row.
  EXPECT_EQ(database->InsertNode(good), StatusCode::Bad);

  auto rows = database->ReadTable(id::DiscreteItemType);
  ASSERT_EQ(rows.size(), 1u);
  // The alias of a refused record left nothing behind: the column is unset.
  EXPECT_EQ(FindProperty(rows[0], id::Alias), nullptr);
  EXPECT_TRUE(rows[0].references.empty());
}

TEST(SqliteConfigurationDatabaseTest, Updates) {
  TempDir dir;
  auto database = Open(dir, DiscreteItemSchema());
  // Row 3 with salt 0: its references, in schema order, are HasSimulationSignal,
  // ObjectHistoricalDb and HasTsFormat.
  scada::NodeState node = MakeRecord(DiscreteItemSchema(), 3, 0);
  ASSERT_EQ(database->InsertNode(node), StatusCode::Good);
  const scada::NodeId type = id::DiscreteItemType;

  // Nothing to assign: a browse name, an empty display name.
  scada::NodeAttributes browse_name_only;
  browse_name_only.browse_name = scada::QualifiedName("Name");
  EXPECT_EQ(database->UpdateNode(node.node_id, type, browse_name_only, {}, {}),
            StatusCode::Good);
  // Even with nothing to write, the row has to exist. This path reports Bad_WrongNodeId for a
  // missing row, whereas the first case below, which does assign a value, gets Bad.
  EXPECT_EQ(database->UpdateNode(scada::NodeId(99, 1), type, browse_name_only,
                                 {}, {}),
            StatusCode::Bad_WrongNodeId);

  struct Case {
    const char* name;
    scada::NodeId node_id;
    scada::NodeProperties properties;
    std::vector<scada::ReferenceDescription> references;
    StatusCode status;
  } cases[] = {
      {"missing row",
       {99, 1},
       {{id::Severity, scada::Variant(1)}},
       {},
       StatusCode::Bad},
      {"other namespace",
       {3, 2},
       {{id::Severity, scada::Variant(1)}},
       {},
       StatusCode::Bad_WrongNodeId},
      {"unknown property",
       {3, 1},
       {{id::EuLo, scada::Variant(1.0)}},
       {},
       StatusCode::Bad_WrongPropertyId},
      {"empty value",
       {3, 1},
       {{id::Severity, scada::Variant()}},
       {},
       StatusCode::Bad},
      {"unknown reference",
       {3, 1},
       {},
       {{id::IecTransmitSource, true, {1, 1}}},
       StatusCode::Bad_WrongReferenceId},
      {"string target",
       {3, 1},
       {},
       {{id::HasTsFormat, true, {"t", 14}}},
       StatusCode::Bad_WrongNodeId},
  };
  // Each case passes empty attributes, so the display name is not assigned and the status comes
  // from the id, the property or the reference.
  for (const Case& c : cases) {
    EXPECT_EQ(
        database->UpdateNode(c.node_id, type, {}, c.properties, c.references),
        c.status)
        << c.name;
  }

  // A null target clears the reference; the property after the reference
  // columns keeps its own value.
  EXPECT_EQ(
      database->UpdateNode(node.node_id, type, {},
                           {{id::Inverted, scada::Variant(true)},
                            {id::Severity, scada::Variant(250)}},
                           {{id::HasSimulationSignal, true, scada::NodeId()},
                            {id::HasTsFormat, true, scada::NodeId(5, 14)}}),
      StatusCode::Good);
  auto rows = database->ReadTable(type);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*FindProperty(rows[0], id::Inverted), scada::Variant(true));
  EXPECT_EQ(*FindProperty(rows[0], id::Severity), scada::Variant(250));
  // HasSimulationSignal was cleared and must be absent, not present with a null target.
  // ObjectHistoricalDb, references[1] of the inserted record, was not mentioned in the update and
  // keeps its target.
  std::vector<scada::ReferenceDescription> expected_references = {
      {id::ObjectHistoricalDb, true, node.references[1].node_id},
      {id::HasTsFormat, true, scada::NodeId(5, 14)}};
  Normalize(rows[0]);
  scada::NodeState expected;
  expected.references = expected_references;
  Normalize(expected);
  EXPECT_EQ(rows[0].references, expected.references);
  // The update passed an empty display name, which means leave it alone and not clear it.
  EXPECT_EQ(rows[0].attributes.display_name, node.attributes.display_name);
}

TEST(SqliteConfigurationDatabaseTest, Deletes) {
  TempDir dir;
  auto database = Open(dir, DiscreteItemSchema());
  ASSERT_EQ(database->InsertNode(MakeRecord(DiscreteItemSchema(), 3, 0)),
            StatusCode::Good);
  const scada::NodeId type = id::DiscreteItemType;
  EXPECT_EQ(database->DeleteNode({4, 1}, type), StatusCode::Bad_WrongNodeId);
  // The number 3 exists but the namespace is another table's. The row must survive this call,
  // which the successful deletion that follows confirms.
  EXPECT_EQ(database->DeleteNode({3, 2}, type), StatusCode::Bad_WrongNodeId);
  EXPECT_EQ(database->DeleteNode({3, 1}, type), StatusCode::Good);
  // The row is gone now, so deleting it again is reported just like an id that never existed.
  EXPECT_EQ(database->DeleteNode({3, 1}, type), StatusCode::Bad_WrongNodeId);
  EXPECT_TRUE(database->ReadTable(type).empty());
}

TEST(SqliteConfigurationDatabaseTest, GeneratedIdsNeverCollideOrWrap) {
  TempDir dir;
  const TableSchema schema = DiscreteItemSchema();
  {
    auto database = Open(dir, schema);
    // Gaps are left on purpose. The generator continues above the highest id, giving 10, and does
    // not fill in 2.
    for (uint32_t row : {1u, 5u, 9u})
      ASSERT_EQ(database->InsertNode(MakeRecord(schema, row, 0)),
                StatusCode::Good);
  }
  {
    auto database = Open(dir, schema);
    // Even before the table is read, generated ids start above its rows.
    EXPECT_EQ(database->GenerateNodeId(schema.type_definition_id).node_id,
              scada::NodeId(10, 1));
    // Reading the table must not set the generator back: 10 was handed out but never inserted, so
    // the highest stored id is still 9, yet the next id has to be 11.
    EXPECT_EQ(database->ReadTable(schema.type_definition_id).size(), 3u);
    EXPECT_EQ(database->GenerateNodeId(schema.type_definition_id).node_id,
              scada::NodeId(11, 1));
    // A requested id raises the generator past it.
    ASSERT_EQ(database->InsertNode(MakeRecord(schema, 20, 0)),
              StatusCode::Good);
    EXPECT_EQ(database->GenerateNodeId(schema.type_definition_id).node_id,
              scada::NodeId(21, 1));
    // The last id: no wrap to 0 or to the low ids in use.
    ASSERT_EQ(database->InsertNode(MakeRecord(schema, 0xFFFFFFFF, 0)),
              StatusCode::Good);
    // The next number, 4294967296, does not fit the 32 bits of a numeric id. The generator reports
    // Bad with a null id.
    GeneratedNodeId generated =
        database->GenerateNodeId(schema.type_definition_id);
    EXPECT_EQ(generated.status, StatusCode::Bad);
    EXPECT_TRUE(generated.node_id.IsNull());
  }
  {
    // Rows whose ID no node id can carry are skipped.
    sql::Connection connection;
    // A plain connection, because InsertNode would not accept such ids. The two values lie just
    // outside the range 1 to 4294967295 at either end.
    connection.Open(dir.file());
    connection.Execute(
        "INSERT INTO DiscreteItemType(ID) VALUES (-1), (4294967296)");
  }
  auto database = Open(dir, schema);
  auto rows = database->ReadTable(schema.type_definition_id);
  // The three first rows, the requested 20 and the highest id remain. The order is left open
  // because this test is about which rows are returned.
  std::vector<uint32_t> ids;
  for (const auto& row : rows) ids.push_back(row.node_id.GetNumericId());
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(1, 5, 9, 20, 0xFFFFFFFF));
}

TEST(SqliteConfigurationDatabaseTest, MigratesChangedSchemaKeepingData) {
  TempDir dir;
  // The schema the file is first written with; the later one is derived from it, so unchanged
  // fields are the same by construction.
  TableSchema old_schema{"UserType",
                         id::UserType,
                         5,
                         {{"AccessRights", id::AccessRights, kInt32},
                          {"Depth", id::Depth, kInt32}}};
  {
    auto database = Open(dir, old_schema);
    scada::NodeState node;
    node.node_id = scada::NodeId(1, 5);
    node.type_definition_id = id::UserType;
    node.attributes.display_name = u"Оператор";
    node.properties = {{id::AccessRights, scada::Variant(7)},
                       {id::Depth, scada::Variant(3)}};
    ASSERT_EQ(database->InsertNode(node), StatusCode::Good);
  }

  // Depth changed from int32 to double (its column is rebuilt empty); a
  // field was added at the end.
  TableSchema new_schema = old_schema;
  // Same column name, another type. A column is carried over only if both match, so AccessRights
  // keeps its 7 while the stored 3 is not converted.
  new_schema.fields[1].value_type = kDouble;
  new_schema.fields.push_back({"Alias", id::Alias, kString});
  {
    auto database = Open(dir, new_schema);
    auto rows = database->ReadTable(id::UserType);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].attributes.display_name, u"Оператор");
    EXPECT_EQ(*FindProperty(rows[0], id::AccessRights), scada::Variant(7));
    // The rebuilt and the added columns are NULL: the properties stay
    // absent, so the type's defaults apply, not 0 or "".
    EXPECT_EQ(FindProperty(rows[0], id::Depth), nullptr);
    EXPECT_EQ(FindProperty(rows[0], id::Alias), nullptr);
  }
  // quote() turns NULL into the text NULL. Joining the bare columns with || would give NULL as a
  // whole if just one of them were NULL, which would prove less.
  EXPECT_EQ(Query(dir, "SELECT quote(Depth) || quote(Alias) FROM UserType"),
            std::vector<std::string>{"NULLNULL"});
  // The full list of objects shows that the rebuild left no temporary table or index behind.
  EXPECT_EQ(Query(dir, "SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"UserType", "UserTypeIndex"}));
}

TEST(SqliteConfigurationDatabaseTest, MigratesFileOfOlderWriter) {
  TempDir dir;
  {
    // Unquoted names, doubles kept by SQLite's own 15 digits, texts stored
    // from UTF-16, no HasTsFormat columns yet.
    sql::Connection connection;
    // Writes the file by hand before the database class sees it. The block closes the connection,
    // and with it the file, before the migration.
    connection.Open(dir.file());
    connection.Execute(
        "CREATE TABLE DiscreteItemType(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, Alias TEXT, Severity "
        "INTEGER, Inverted INTEGER);"
        "CREATE UNIQUE INDEX DiscreteItemTypeIndex ON DiscreteItemType(ID);"
        "CREATE TABLE AnalogItemType(ID INTEGER PRIMARY KEY, ParentNS "
        "INTEGER, ParentID INTEGER, DisplayName TEXT, EuHi TEXT);");
    sql::Statement insert(connection,
                          "INSERT INTO DiscreteItemType VALUES "
                          "(4, 4, 2, ?, ?, 10, 1)");
    // Parameters are counted from 0 here, so 0 is DisplayName and 1 is Alias.
    insert.BindText16(0, u"Выключатель Q1");
    insert.BindText16(1, u"Q1.Положение");
    insert.Run();
    // The column is declared TEXT, so SQLite stores the number as the text 0.3. Reading must
    // therefore accept shorter texts than the 17 digits written nowadays.
    connection.Execute("INSERT INTO AnalogItemType VALUES (1, 0, 0, 'U', 0.3)");
  }

  SqliteConfigurationDatabase database(dir.path());
  EXPECT_FALSE(database.IsNew());
  database.RegisterTable(DiscreteItemSchema());
  database.RegisterTable(AnalogItemSchema());
  auto rows = database.ReadTable(id::DiscreteItemType);
  ASSERT_EQ(rows.size(), 1u);
  // The row was inserted as ID 4, ParentNS 4, ParentID 2. The node's namespace is not stored and
  // comes from the table id, hence (4, 1); the parent is (2, 4), number first.
  EXPECT_EQ(rows[0].node_id, scada::NodeId(4, 1));
  EXPECT_EQ(rows[0].parent_id, scada::NodeId(2, 4));
  EXPECT_EQ(rows[0].attributes.display_name, u"Выключатель Q1");
  EXPECT_EQ(*FindProperty(rows[0], id::Alias),
            scada::Variant(Ansi(u"Q1.Положение")));
  EXPECT_EQ(*FindProperty(rows[0], id::Severity), scada::Variant(10));
  EXPECT_EQ(*FindProperty(rows[0], id::Inverted), scada::Variant(true));
  // The reference columns did not exist in this file. The migration adds them as NULL, which reads
  // as no reference.
  EXPECT_TRUE(rows[0].references.empty());

  rows = database.ReadTable(id::AnalogItemType);
  ASSERT_EQ(rows.size(), 1u);
  // The text parses to the very double that the literal 0.3 gives, so exact equality holds.
  EXPECT_EQ(*FindProperty(rows[0], id::EuHi), scada::Variant(0.3));

  // The migrated table takes new rows in its new columns.
  EXPECT_EQ(database.InsertNode(MakeRecord(DiscreteItemSchema(), 5, 1)),
            StatusCode::Good);
}

TEST(SqliteConfigurationDatabaseTest, FailedMigrationLeavesTableAsItWas) {
  TempDir dir;
  TableSchema schema{"UserType",
                     id::UserType,
                     5,
                     {{"AccessRights", id::AccessRights, kInt32}}};
  {
    auto database = Open(dir, schema);
    scada::NodeState node;
    node.node_id = scada::NodeId(1, 5);
    node.type_definition_id = id::UserType;
    node.properties = {{id::AccessRights, scada::Variant(7)}};
    ASSERT_EQ(database->InsertNode(node), StatusCode::Good);
  }
  TableSchema broken = schema;
  // A second column of the same name, which SQLite does not allow in a table. This makes the
  // rebuild fail after the layout has been found to differ.
  broken.fields.push_back({"AccessRights", id::Depth, kString});
  {
    SqliteConfigurationDatabase database(dir.path());
    // The exception leaves RegisterTable before the type is entered, so the type is not taken as
    // registered and the correct schema can be registered right afterwards.
    EXPECT_THROW(database.RegisterTable(broken), sql::Exception);
    // The database stays usable.
    database.RegisterTable(schema);
    EXPECT_EQ(database.ReadTable(id::UserType).size(), 1u);
  }
  // Closing the instance commits whatever transaction is open, so a rebuild that had not been
  // rolled back would show up here, after the reopen.
  auto database = Open(dir, schema);
  auto rows = database->ReadTable(id::UserType);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*FindProperty(rows[0], id::AccessRights), scada::Variant(7));
}

TEST(SqliteConfigurationDatabaseTest, NamesCannotChangeStatements) {
  TempDir dir;
  // Quotes inside the table and column names would end the quoted identifier early unless they are
  // doubled; the rest of the name would then run as SQL.
  TableSchema schema{"Odd\"Type; DROP TABLE x",
                     id::UserType,
                     5,
                     {{"Rights\" INTEGER, \"", id::AccessRights, kInt32},
                      {"Ref\"", id::HasTsFormat, kReference}}};
  {
    auto database = Open(dir, schema);
    scada::NodeState node;
    node.node_id = scada::NodeId(1, 5);
    node.type_definition_id = id::UserType;
    node.properties = {{id::AccessRights, scada::Variant(7)}};
    node.references = {{id::HasTsFormat, true, scada::NodeId(2, 14)}};
    ASSERT_EQ(database->InsertNode(node), StatusCode::Good);
    // An update puts column names into its statement too, so the names are tried in UPDATE as well
    // as in CREATE and INSERT.
    EXPECT_EQ(database->UpdateNode(node.node_id, id::UserType, {},
                                   {{id::AccessRights, scada::Variant(8)}}, {}),
              StatusCode::Good);
  }
  auto database = Open(dir, schema);  // Up to date: no rebuild.
  auto rows = database->ReadTable(id::UserType);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*FindProperty(rows[0], id::AccessRights), scada::Variant(8));
  ASSERT_EQ(rows[0].references.size(), 1u);
  EXPECT_EQ(rows[0].references[0].node_id, scada::NodeId(2, 14));
}

// Returns the file byte for byte, or an empty string when it cannot be opened. The tests use it to
// show that a failed open or read did not alter the file.
std::string ReadFile(const base::FilePath& path) {
  std::string content;
  FILE* file = fopen(path.value().c_str(), "rb");
  if (!file) return content;
  char buffer[4096];
  size_t size;
  while ((size = fread(buffer, 1, sizeof(buffer), file)) > 0)
    content.append(buffer, size);
  fclose(file);
  return content;
}

TEST(SqliteConfigurationDatabaseTest, RefusesFileThatIsNoDatabase) {
  TempDir dir;
  // Two pages' worth of bytes without SQLite's header. An empty file would not do, because SQLite
  // takes one for a new database.
  const std::string garbage(8192, 'x');
  {
    FILE* file = fopen(dir.file().value().c_str(), "wb");
    ASSERT_TRUE(file);
    fwrite(garbage.data(), 1, garbage.size(), file);
    fclose(file);
  }
  try {
    SqliteConfigurationDatabase database(dir.path());
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "Can't open SQLite database " + dir.file().value() +
                            ": file is not a database");
  }
  // A file that is refused must be left untouched; it may be something the user still needs.
  EXPECT_EQ(ReadFile(dir.file()), garbage);
}

TEST(SqliteConfigurationDatabaseTest, DamagedPagesGiveSqlExceptions) {
  TempDir dir;
  {
    auto database = Open(dir, DiscreteItemSchema());
    // Enough records to spread over several pages, each inserted in its own commit. Closing the
    // database moves them from the WAL into the main file, which is the file damaged below.
    for (uint32_t row = 1; row <= 50; ++row) {
      ASSERT_EQ(database->InsertNode(MakeRecord(DiscreteItemSchema(), row, 0)),
                StatusCode::Good);
    }
  }
  // Page 2 is the table's root page: the header stays valid.
  std::string content = ReadFile(dir.file());
  // Guards the fill below and makes sure that the file really has more than three pages of 4096
  // bytes. Page 2 is bytes 4096 to 8191.
  ASSERT_GT(content.size(), 3 * 4096u);
  std::fill(content.begin() + 4096, content.begin() + 2 * 4096, '\xFF');
  {
    FILE* file = fopen(dir.file().value().c_str(), "wb");
    ASSERT_TRUE(file);
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
  }

  {
    // Opening succeeds because it reads no further than the header page. The damage surfaces at
    // the first access to the table, which may be its registration or the read, so both are inside
    // the try.
    SqliteConfigurationDatabase database(dir.path());
    try {
      database.RegisterTable(DiscreteItemSchema());
      database.ReadTable(id::DiscreteItemType);
      FAIL() << "read a damaged table";
    } catch (const sql::Exception& e) {
      EXPECT_THAT(e.what(), HasSubstr("malformed"));
    }
  }
  EXPECT_EQ(ReadFile(dir.file()), content);
}

TEST(SqliteConfigurationDatabaseTest, SecondInstanceIsLockedOut) {
  TempDir dir;
  // Has to stay alive until the end of the test: its exclusive lock is what the second instance
  // runs into. Both are in this process, and SQLite keeps track of such conflicts itself.
  auto first = Open(dir, DiscreteItemSchema());
  try {
    SqliteConfigurationDatabase second(dir.path());
    FAIL() << "opened twice";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "Can't open SQLite database " + dir.file().value() +
                            ": database is locked: another process holds "
                            "the file");
  }
}

// Runs `body` in a child process; returns its exit status (or 128 + the
// signal that ended it).
template <class Body>
int RunInChild(Body body) {
  // Output still in the stdio buffers would be copied by fork, and could then be printed by both
  // processes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    // Nothing may be thrown past this point, or the child would go on running the parent's tests.
    // An escaped exception becomes status 98, apart from the codes the bodies return.
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    // _exit skips exit handlers and static destructors, and the locals of the calling test are not
    // destroyed either. Otherwise the child would delete the TempDir that the parent is still
    // using.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed EXPECT in the child would not reach the parent, so the bodies return a number per
  // failed step, and this value is all that tells the parent what went wrong.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Drops root so that directory permissions apply.
bool DropPrivileges() {
  if (geteuid() != 0) return true;
  // The group goes first: once the user id has changed, the process has no right to change its
  // group. There is no way back to root, so this belongs in a child process.
  return setgid(65534) == 0 && setuid(65534) == 0;
}

TEST(SqliteConfigurationDatabaseTest, ReadOnlyDirectoryAndFile) {
  TempDir dir;
  {
    auto database = Open(dir, DiscreteItemSchema());
    ASSERT_EQ(database->InsertNode(MakeRecord(DiscreteItemSchema(), 1, 0)),
              StatusCode::Good);
  }
  // Two failures are tested: in `empty` the file cannot be created, while in `dir` it exists and
  // can be read but not written.
  TempDir empty;
  // mkdtemp gives the folder to its owner alone. 0555 takes away writing but also lets the child,
  // which may be another user by then, enter it and read.
  ASSERT_EQ(chmod(dir.path().value().c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir.file().value().c_str(), 0444), 0);
  ASSERT_EQ(chmod(empty.path().value().c_str(), 0555), 0);

  auto open_error = [](const base::FilePath& path) -> std::string {
    try {
      SqliteConfigurationDatabase database(path);
      return "opened";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  };
  // Without root, so that the permissions apply.
  int status = RunInChild([&] {
    if (!DropPrivileges()) return 10;
    // There is no file to fall back on, so opening itself fails, with the system's reason
    // appended.
    std::string error = open_error(empty.path());
    if (error != "Can't open SQLite database " + empty.file().value() +
                     ": unable to open database file: Permission denied") {
      fprintf(stderr, "%s\n", error.c_str());
      return 11;
    }
    // Here SQLite opens the file for reading. The constructor notices that and refuses, taking the
    // reason from its own check of the permissions.
    error = open_error(dir.path());
    if (error != "Can't open SQLite database " + dir.file().value() +
                     ": attempt to write a readonly database: Permission "
                     "denied") {
      fprintf(stderr, "%s\n", error.c_str());
      return 12;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(base::PathExists(empty.file()));

  // With the rights restored the file opens and still has its row, so the refused attempt did no
  // harm.
  ASSERT_EQ(chmod(dir.path().value().c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.file().value().c_str(), 0600), 0);
  EXPECT_EQ(
      Open(dir, DiscreteItemSchema())->ReadTable(id::DiscreteItemType).size(),
      1u);
}

TEST(SqliteConfigurationDatabaseTest, FullDiskKeepsCommittedData) {
  TempDir dir;
  const TableSchema schema = DiscreteItemSchema();
  { auto database = Open(dir, schema); }

  int pipe_fds[2];
  // An exit status carries eight bits, too few for a count of up to 2000, so the number of inserts
  // travels through a pipe. Its few bytes fit the pipe's buffer, and the child need not wait for a
  // reader.
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The child inserts until the file-size limit stops it, reports which
  // inserts succeeded, then checks that the database works again once
  // space is back.
  int status = RunInChild([&] {
    close(pipe_fds[0]);
    // By default this signal kills a process that writes past its file-size limit. Ignored, it
    // lets the write fail with an error, which SQLite reports much as it would a full disk.
    signal(SIGXFSZ, SIG_IGN);
    auto database = Open(dir, schema);
    // Only the soft limit is lowered, to 262144 bytes. The hard one stays unlimited, since an
    // unprivileged process could not raise it again further down.
    rlimit limit = {256 * 1024, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    uint32_t good = 0;
    const std::string big(2000, 'z');
    for (uint32_t row = 1; row <= 2000; ++row) {
      scada::NodeState node = MakeRecord(schema, row, 0);
      node.properties.emplace_back(id::Input1, scada::Variant(big));
      if (!database->InsertNode(node).good()) break;
      // Assigned after the insert has succeeded, so `good` is the last committed row and row good
      // + 1 the one that failed.
      good = row;
    }
    if (write(pipe_fds[1], &good, sizeof(good)) != sizeof(good)) return 11;
    // 0 would mean that the limit left no room even for the first row, and 2000 that it was never
    // reached; either way the failure under test did not happen.
    if (good == 0 || good == 2000) return 12;
    // A later change is neither refused for ever nor mixed with the failed
    // one.
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    // Row 5000 is outside the range tried above, so it cannot be confused with the failed row.
    // Returning also destroys the database, which releases the file before the parent opens it.
    return database->InsertNode(MakeRecord(schema, 5000, 0)).good() ? 0 : 13;
  });
  // With the parent's write end closed, the read below sees the end of the pipe and fails if the
  // child sent nothing, instead of waiting for ever.
  close(pipe_fds[1]);
  uint32_t good = 0;
  ASSERT_EQ(read(pipe_fds[0], &good, sizeof(good)),
            static_cast<ssize_t>(sizeof(good)));
  close(pipe_fds[0]);
  EXPECT_EQ(status, 0);

  auto database = Open(dir, schema);
  auto rows = database->ReadTable(schema.type_definition_id);
  // The rows 1 to `good` and row 5000. If the failed row had been committed along with the later
  // one, there would be one more.
  ASSERT_EQ(rows.size(), good + 1);
  std::vector<uint32_t> ids;
  for (const auto& row : rows) ids.push_back(row.node_id.GetNumericId());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.front(), 1u);
  // After sorting, the position proves there are no gaps: with good = 100, ids[99] has to be 100
  // and ids[100] the 5000.
  EXPECT_EQ(ids[good - 1], good);
  EXPECT_EQ(ids.back(), 5000u);
}

// The name is compared without regard to case but as a whole, and the choice is checked by which
// file appears in the directory.
TEST(ConfigurationDatabaseFactoryTest, ChoosesByDriverName) {
  for (const char* name : {"SQLite", "sqlite", "SQLITE"}) {
    // A new directory for each spelling, otherwise the second database would find the first one's
    // file and IsNew would be false.
    TempDir dir;
    auto database = CreateConfigurationDatabase(name, dir.path());
    ASSERT_NE(database, nullptr) << name;
    EXPECT_TRUE(database->IsNew());
    EXPECT_TRUE(base::PathExists(dir.file())) << name;
  }
  // Names that only start like a known one are unknown.
  for (const char* name : {"SQLite3", "SQL", "GigaBASE2"}) {
    TempDir dir;
    try {
      CreateConfigurationDatabase(name, dir.path());
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      // The message repeats the name as it was given and lists the accepted ones, so a typing
      // error in the configuration can be found from the log.
      EXPECT_EQ(e.what(), std::string("Unknown database driver: ") + name +
                              " (\"configuration.driver\" is \"SQLite\" or "
                              "\"GigaBASE\")");
    }
  }
  // The default names open the in-memory tables' file, not SQLite's.
  for (const char* name : {"", "GigaBASE", "gigabase"}) {
    TempDir dir;
    auto database = CreateConfigurationDatabase(name, dir.path());
    ASSERT_NE(database, nullptr) << name;
    EXPECT_TRUE(base::PathExists(dir.path().Append("configuration.gb")));
    EXPECT_FALSE(base::PathExists(dir.file())) << name;
  }
}

}  // namespace
