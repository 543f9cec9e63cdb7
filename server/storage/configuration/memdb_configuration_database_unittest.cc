/*
 * Runs the configuration database over a fake store that the fixture owns and that outlives each
 * database opened on it. A test changes data through the database or plants raw records in the
 * store, opens a new database so that everything is loaded afresh, and compares the nodes it
 * reads. The refusal tests pair each bad input with its status, then compare the store's write
 * count and the nodes, since a refused change must reach neither the store nor memory. Planted
 * records are seen only by a database opened after them.
 */
#include "server/storage/configuration/memdb_configuration_database.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/storage/configuration/memdb_configuration_tables.h"
#include "server/storage/configuration/memdb_fake_accessor.h"

namespace memdb_database_test {

namespace id = scada::id;
using scada::NodeId;
using scada::StatusCode;

// Returns the first match or null. The pointer leads into `node` and is valid only as long as that
// node is.
const scada::Variant* FindProperty(const scada::NodeState& node,
                                   const NodeId& property_id) {
  for (const auto& [property, value] : node.properties) {
    if (property == property_id) return &value;
  }
  return nullptr;
}

// Like `FindProperty`, for the references of a node: the first of the given type, or null.
const scada::ReferenceDescription* FindReference(const scada::NodeState& node,
                                                 const NodeId& type_id) {
  for (const auto& reference : node.references) {
    if (reference.reference_type_id == type_id) return &reference;
  }
  return nullptr;
}

// The default name is not empty, so a node of a type whose table has no name field needs an
// explicit u"" to be accepted.
scada::NodeState MakeNode(const NodeId& node_id, const NodeId& type_id,
                          const NodeId& parent_id,
                          const char16_t* name = u"node") {
  scada::NodeState node;
  node.node_id = node_id;
  node.type_definition_id = type_id;
  node.parent_id = parent_id;
  node.attributes.display_name = name;
  return node;
}

// The database over a fake store that a test inspects and makes fail.
class MemdbConfigurationDatabaseTest : public testing::Test {
 protected:
  // Each call builds a new database over the same `store_`; the fake takes the place of the file,
  // so the path leads nowhere. In `database_ = Open()` the new database is loaded before the old
  // one is destroyed.
  std::unique_ptr<MemdbConfigurationDatabase> Open() {
    return std::make_unique<MemdbConfigurationDatabase>(
        base::FilePath("/nonexistent"), [this](memdb::MemoryDB& memory_db) {
          return std::make_unique<memdb_testing::FakeDatabaseAccessor>(
              memory_db, store_);
        });
  }

  // One tagged item of an integer field: tag, value, bytes.
  struct Item {
    uint8_t tag;
    int32_t value;
    // Four bytes suit the id and parent fields; the one-byte namespace field of a transmission
    // item needs 1.
    uint8_t size = 4;
  };

  // A record stored as an earlier run would have left it.
  void StoreRecord(int table_id, const std::vector<Item>& items) {
    // Each item is written as tag, size, a zero byte and the value, lowest byte first. Item {2, 5}
    // becomes 2 4 0 5 0 0 0, item {4, 2, 1} becomes 4 1 0 2, and a value of -1 becomes four 0xFF
    // bytes.
    std::vector<uint8_t> bytes;
    for (const Item& item : items) {
      bytes.insert(bytes.end(), {item.tag, item.size, 0});
      for (int i = 0; i < item.size; ++i)
        bytes.push_back(static_cast<uint8_t>(item.value >> (8 * i)));
    }
    // The key is a running number and not the record's id, so one id can be stored twice, which
    // `StartFailures` relies on.
    store_.tables[table_id][store_.next_reference++] = bytes;
  }

  std::vector<scada::NodeState> Read(const NodeId& type_id) {
    return database_->ReadTable(type_id);
  }

  void SetUp() override { database_ = Open(); }

  // Declared before `database_` and so destroyed after it, as the database's accessor works on
  // this store to the end.
  memdb_testing::FakeStore store_;
  std::unique_ptr<MemdbConfigurationDatabase> database_;
};

// Plants raw records to check how the parent field decides a node's place, or leaves the record
// out.
TEST_F(MemdbConfigurationDatabaseTest, StoredRowsReadAsNodes) {
  // Dropped first: the open database has loaded its tables already and would not see the planted
  // rows.
  database_.reset();
  StoreRecord(1, {{1, 1}, {2, -1}});   // In the data items folder.
  StoreRecord(1, {{1, 2}, {2, 5}});    // Under group 5.
  StoreRecord(1, {{1, 3}, {2, 0}});    // 0 is no parent row either.
  StoreRecord(11, {{1, 1}, {2, -1}});  // A device needs its link.
  StoreRecord(11, {{1, 2}, {2, 3}});
  StoreRecord(9, {{1, 1}, {2, 4}});    // Signals have no parent rows.
  StoreRecord(9, {{1, 2}});
  // Transmission items keep their source's namespace in a field of its own.
  StoreRecord(16, {{1, 1}, {5, 40}, {4, 2, 1}});
  database_ = Open();

  auto items = Read(id::DiscreteItemType);
  // All three rows have a place: -1 and 0 both fall back to the folder, and 5 becomes a row of
  // namespace 4, the table of groups.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].node_id, NodeId(1, 1));
  EXPECT_EQ(items[0].parent_id, id::DataItems);
  EXPECT_EQ(items[0].type_definition_id, id::DiscreteItemType);
  EXPECT_EQ(items[0].reference_type_id, scada::id::Organizes);
  EXPECT_EQ(items[0].node_class, scada::NodeClass::Object);
  EXPECT_EQ(items[1].parent_id, NodeId(5, 4));
  EXPECT_EQ(items[2].parent_id, id::DataItems);
  // Fields the record does not hold give no property at all, not a null one.
  EXPECT_TRUE(items[0].properties.empty());

  auto devices = Read(id::Iec60870DeviceType);
  // Device 1 stores -1 and its type has no folder to fall back to, so only device 2 is left.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].parent_id, NodeId(3, 10));

  auto signals = Read(id::SimulationSignalType);
  // Signal 1 names row 4 as its parent, which its type cannot have, and is left out; signal 2
  // names none and lands in the folder.
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].node_id, NodeId(2, 9));
  EXPECT_EQ(signals[0].parent_id, id::SimulationSignals);

  auto transmissions = Read(id::TransmissionItemType);
  ASSERT_EQ(transmissions.size(), 1u);
  ASSERT_EQ(transmissions[0].references.size(), 1u);
  // The identifier comes from field 5 and the namespace from field 4 of the same record.
  EXPECT_EQ(transmissions[0].references[0].node_id, NodeId(40, 2));
  EXPECT_TRUE(transmissions[0].attributes.display_name.empty());

  // A type without a table reads as an empty list, not as an error.
  EXPECT_TRUE(Read(id::Iec61850LogicalNodeType).empty());
}

// Takes nodes through insert, update and delete, and reopens the database after each stage, so
// that the values compared have been through the stored form and not just through memory.
TEST_F(MemdbConfigurationDatabaseTest, NodesRoundTripThroughTheStore) {
  scada::NodeState item =
      MakeNode(NodeId(7, 2), id::AnalogItemType, NodeId(5, 4), u"Ток фазы А");
  // Text, integer, double, UTF-16 text and bool, so that several conversions are covered. The 0.0
  // checks that a zero is told apart from a field that is not set.
  item.properties = {{id::Alias, scada::Variant("IA")},
                     {id::Severity, scada::Variant(10)},
                     {id::EuHi, scada::Variant(0.0)},
                     {id::EngineeringUnits, scada::Variant(u"кА")},
                     {id::DataItemType_Simulated, scada::Variant(true)}};
  // Neither these targets nor group 5 are inserted in this test; an insert looks at the form and
  // namespace of such ids only.
  item.references = {{id::HasSimulationSignal, true, NodeId(3, 9)},
                     {id::ObjectHistoricalDb, true, NodeId(1, 6)}};
  ASSERT_EQ(database_->InsertNode(item), StatusCode::Good);
  scada::NodeState in_folder =
      MakeNode(NodeId(8, 2), id::AnalogItemType, id::DataItems);
  ASSERT_EQ(database_->InsertNode(in_folder), StatusCode::Good);
  // Transmission items have no display name field, so the name must be empty.
  scada::NodeState transmission =
      MakeNode(NodeId(1, 16), id::TransmissionItemType, id::TransmissionItems,
               u"");
  transmission.references = {{id::IecTransmitSource, true, NodeId(40, 2)}};
  ASSERT_EQ(database_->InsertNode(transmission), StatusCode::Good);

  // Reloaded from what the store holds.
  database_ = Open();
  auto items = Read(id::AnalogItemType);
  ASSERT_EQ(items.size(), 2u);
  const scada::NodeState& read = items[0];
  EXPECT_EQ(read.node_id, item.node_id);
  EXPECT_EQ(read.parent_id, NodeId(5, 4));
  EXPECT_EQ(read.attributes.display_name, u"Ток фазы А");
  EXPECT_EQ(*FindProperty(read, id::Alias), scada::Variant("IA"));
  EXPECT_EQ(*FindProperty(read, id::Severity), scada::Variant(10));
  EXPECT_EQ(*FindProperty(read, id::EuHi), scada::Variant(0.0));
  // The text went in as UTF-16 and comes back as a byte string with one byte for each letter, as
  // in Windows-1251.
  EXPECT_EQ(*FindProperty(read, id::EngineeringUnits),
            scada::Variant("\xEA\xC0"));
  EXPECT_EQ(*FindProperty(read, id::DataItemType_Simulated),
            scada::Variant(true));
  // Never set, so it must be missing, unlike the 0.0 above.
  EXPECT_EQ(FindProperty(read, id::LimitHi), nullptr);
  EXPECT_EQ(read.references.size(), 2u);
  EXPECT_EQ(FindReference(read, id::HasSimulationSignal)->node_id,
            NodeId(3, 9));
  EXPECT_EQ(FindReference(read, id::ObjectHistoricalDb)->node_id,
            NodeId(1, 6));
  EXPECT_EQ(items[1].parent_id, id::DataItems);

  auto transmissions = Read(id::TransmissionItemType);
  ASSERT_EQ(transmissions.size(), 1u);
  // Compares the whole list, so the direction flag and the reference type must survive as well as
  // the target.
  EXPECT_EQ(transmissions[0].references,
            transmission.references);

  // An update: a null target clears the reference, the rest stays.
  ASSERT_EQ(database_->UpdateNode(
                item.node_id, id::AnalogItemType,
                scada::NodeAttributes().SetDisplayName(u"Ток"),
                {{id::Severity, scada::Variant(20)}},
                {{id::HasSimulationSignal, true, NodeId()}}),
            StatusCode::Good);
  // This reference has a namespace field, so the null target resets two fields, the identifier and
  // the namespace.
  ASSERT_EQ(database_->UpdateNode(transmission.node_id,
                                  id::TransmissionItemType, {}, {},
                                  {{id::IecTransmitSource, true, NodeId()}}),
            StatusCode::Good);
  database_ = Open();
  items = Read(id::AnalogItemType);
  EXPECT_EQ(items[0].attributes.display_name, u"Ток");
  EXPECT_EQ(*FindProperty(items[0], id::Severity), scada::Variant(20));
  // The update named neither the alias nor the historical database, so both must still be there.
  EXPECT_EQ(*FindProperty(items[0], id::Alias), scada::Variant("IA"));
  EXPECT_EQ(FindReference(items[0], id::HasSimulationSignal), nullptr);
  EXPECT_NE(FindReference(items[0], id::ObjectHistoricalDb), nullptr);
  EXPECT_TRUE(Read(id::TransmissionItemType)[0].references.empty());

  ASSERT_EQ(database_->DeleteNode(NodeId(8, 2), id::AnalogItemType),
            StatusCode::Good);
  // The row is gone, so a second delete is refused as an unknown node and does not pass as done.
  EXPECT_EQ(database_->DeleteNode(NodeId(8, 2), id::AnalogItemType),
            StatusCode::Bad_WrongNodeId);
  database_ = Open();
  EXPECT_EQ(Read(id::AnalogItemType).size(), 1u);
}

// Ids must continue after the rows found in the store: with 1 and 2 loaded the next user is 3, in
// namespace 5.
TEST_F(MemdbConfigurationDatabaseTest, GeneratedIdsFollowTheLoadedRows) {
  database_.reset();
  StoreRecord(5, {{1, 1}});
  StoreRecord(5, {{1, 2}});
  database_ = Open();
  GeneratedNodeId generated = database_->GenerateNodeId(id::UserType);
  EXPECT_EQ(generated.status, StatusCode::Good);
  EXPECT_EQ(generated.node_id, NodeId(3, 5));
  // Without a table there is no namespace to make an id in, so the answer carries a null node id
  // besides the bad status.
  generated = database_->GenerateNodeId(id::Iec61850LogicalNodeType);
  EXPECT_EQ(generated.status, StatusCode::Bad_WrongTypeId);
  EXPECT_TRUE(generated.node_id.IsNull());
}

// Ids, parents and reference targets that would not read back as
// themselves are refused, and nothing is written.
TEST_F(MemdbConfigurationDatabaseTest, InsertRefusals) {
  // Group 5 is here for the duplicate case.
  ASSERT_EQ(database_->InsertNode(
                MakeNode(NodeId(5, 4), id::DataGroupType, id::DataItems)),
            StatusCode::Good);
  // Link 3 really exists, so when it is refused as the parent of an item, the reason is its type
  // and not its absence.
  ASSERT_EQ(database_->InsertNode(
                MakeNode(NodeId(3, 10), id::Iec60870LinkType, id::Devices)),
            StatusCode::Good);
  // Taken after the two good inserts, so any later difference comes from a case that should have
  // been refused.
  const int writes = store_.writes;

  auto item = [](NodeId node_id, NodeId parent_id) {
    return MakeNode(node_id, id::DiscreteItemType, parent_id);
  };
  // Node 9 of table 1 is valid in itself, so only the added property can cause the refusal. As no
  // case stores it, the id can serve again and again.
  auto with_property = [&](NodeId property_id, scada::Variant value) {
    scada::NodeState node = item(NodeId(9, 1), id::DataItems);
    node.properties = {{property_id, value}};
    return node;
  };
  auto with_reference = [&](NodeId type_id, NodeId target) {
    scada::NodeState node = item(NodeId(9, 1), id::DataItems);
    node.references = {{type_id, true, target}};
    return node;
  };
  // The user table keeps no parents, so even a parent from its own namespace is refused.
  scada::NodeState user_under_user =
      MakeNode(NodeId(2, 5), id::UserType, NodeId(1, 5));
  // Devices live under a link and their type has no folder, so a fixed folder is refused as well.
  scada::NodeState device_in_folder =
      MakeNode(NodeId(1, 11), id::Iec60870DeviceType, id::Devices);
  // Keeps the default name, for which its table has no field. The full code 0x80200000 expected
  // below is the 0x8020 of `kBadDisplayName` in the upper 16 bits.
  scada::NodeState transmission =
      MakeNode(NodeId(1, 16), id::TransmissionItemType, id::TransmissionItems);
  scada::NodeState no_type = item(NodeId(9, 1), id::DataItems);
  no_type.type_definition_id = id::Iec61850LogicalNodeType;
  scada::NodeState transmission_ns0 = transmission;
  // The name is converted before the references, so it has to be empty for the check of the
  // target's namespace to be reached.
  transmission_ns0.attributes.display_name.clear();
  transmission_ns0.references = {
      {id::IecTransmitSource, true, NodeId(40, 0)}};

  // The expected status is that of the first check to fail in `InsertNode`. Note the pair of
  // string ids: as a parent it gives Bad_WrongParentId, as a reference target Bad_WrongNodeId.
  const struct {
    const char* what;
    scada::NodeState node;
    scada::Status status;
  } kCases[] = {
      {"duplicate", MakeNode(NodeId(5, 4), id::DataGroupType, id::DataItems),
       StatusCode::Bad_DuplicateNodeId},
      {"null parent", item(NodeId(9, 1), NodeId()),
       StatusCode::Bad_WrongParentId},
      {"no table", no_type, StatusCode::Bad_WrongTypeId},
      {"string id", item(NodeId("a", 1), id::DataItems),
       StatusCode::Bad_WrongNodeId},
      {"foreign namespace", item(NodeId(9, 2), id::DataItems),
       StatusCode::Bad_WrongNodeId},
      {"id 0", item(NodeId(0, 1), id::DataItems), StatusCode::Bad_WrongNodeId},
      {"null id", item(NodeId(0xFFFFFFFF, 1), id::DataItems),
       StatusCode::Bad_WrongNodeId},
      {"parent of another type", item(NodeId(9, 1), NodeId(3, 10)),
       StatusCode::Bad_WrongParentId},
      {"string parent", item(NodeId(9, 1), NodeId("g", 4)),
       StatusCode::Bad_WrongParentId},
      {"another folder", item(NodeId(9, 1), id::Users),
       StatusCode::Bad_WrongParentId},
      {"table without parents", user_under_user, StatusCode::Bad_WrongParentId},
      {"type without a folder", device_in_folder,
       StatusCode::Bad_WrongParentId},
      {"severity 300", with_property(id::Severity, scada::Variant(300)),
       StatusCode::Bad_WrongPropertyId},
      {"property of another table", with_property(id::Depth, scada::Variant(1)),
       StatusCode::Bad_WrongPropertyId},
      {"reference as a property",
       with_property(id::IecTransmitSource, scada::Variant(1)),
       StatusCode::Bad_WrongPropertyId},
      {"text to a bool", with_property(id::Locked, scada::Variant("x")),
       StatusCode::Bad_WrongPropertyId},
      {"unknown reference", with_reference(id::Organizes, NodeId(1, 6)),
       StatusCode::Bad_WrongReferenceId},
      {"string target", with_reference(id::HasTsFormat, NodeId("f", 14)),
       StatusCode::Bad_WrongNodeId},
      {"target in another table", with_reference(id::HasTsFormat, NodeId(1, 6)),
       StatusCode::Bad_WrongReferenceId},
      {"target in namespace 0", transmission_ns0,
       StatusCode::Bad_WrongReferenceId},
      {"display name without field", transmission,
       scada::Status::FromFullCode(0x80200000)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(database_->InsertNode(c.node), c.status);
  }
  // One comparison covers all the cases: a single write by any of them would raise the count.
  EXPECT_EQ(store_.writes, writes);
  EXPECT_TRUE(Read(id::DiscreteItemType).empty());
  EXPECT_TRUE(Read(id::UserType).empty());

  // Every operation answers for a type without a table.
  EXPECT_EQ(database_->UpdateNode(NodeId(1, 1), id::Iec61850LogicalNodeType,
                                  {}, {}, {}),
            StatusCode::Bad_WrongTypeId);
  EXPECT_EQ(database_->DeleteNode(NodeId(1, 1), id::Iec61850LogicalNodeType),
            StatusCode::Bad_WrongTypeId);
}

// An update is all or nothing: a value that fails late in the list must also undo the good ones
// before it.
TEST_F(MemdbConfigurationDatabaseTest, UpdateRefusalsChangeNothing) {
  scada::NodeState item =
      MakeNode(NodeId(1, 1), id::DiscreteItemType, id::DataItems, u"Q1");
  item.properties = {{id::Severity, scada::Variant(5)}};
  ASSERT_EQ(database_->InsertNode(item), StatusCode::Good);
  const int writes = store_.writes;

  // Node management passes each property change as it comes: a long text
  // given often enough overflows the room of one operation.
  scada::NodeProperties repeated;
  // Thirty texts of 100 characters, 3000 in all, each taking its own room although they go to the
  // same property.
  for (int i = 0; i < 30; ++i)
    repeated.push_back({id::Input1, scada::Variant(std::string(100, 'x'))});
  repeated.push_back({id::Severity, scada::Variant(9)});

  // Where a case sets Severity to 9 before the part that fails, a partial update would show up
  // below as 9 in place of 5.
  const struct {
    const char* what;
    NodeId node_id;
    scada::NodeProperties properties;
    std::vector<scada::ReferenceDescription> references;
    scada::Status status;
  } kCases[] = {
      {"scratch overflow", NodeId(1, 1), repeated, {}, StatusCode::Bad},
      {"second value refused", NodeId(1, 1),
       {{id::Severity, scada::Variant(9)}, {id::Severity, scada::Variant(-1)}},
       {},
       StatusCode::Bad_WrongPropertyId},
      {"no record", NodeId(2, 1), {{id::Severity, scada::Variant(9)}}, {},
       StatusCode::Bad_WrongNodeId},
      {"string id", NodeId("a", 1), {}, {}, StatusCode::Bad_WrongNodeId},
      {"foreign namespace", NodeId(1, 2), {}, {}, StatusCode::Bad_WrongNodeId},
      {"string target",
       NodeId(1, 1),
       {{id::Severity, scada::Variant(9)}},
       {{id::HasTsFormat, true, NodeId("f", 14)}},
       StatusCode::Bad_WrongNodeId},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(database_->UpdateNode(c.node_id, id::DiscreteItemType,
                                    scada::NodeAttributes(), c.properties,
                                    c.references),
              c.status);
  }
  EXPECT_EQ(store_.writes, writes);
  auto items = Read(id::DiscreteItemType);
  ASSERT_EQ(items.size(), 1u);
  // Read without reopening, so this checks the rows in memory; the write count above stands for
  // the store.
  EXPECT_EQ(*FindProperty(items[0], id::Severity), scada::Variant(5));
  EXPECT_EQ(FindProperty(items[0], id::Input1), nullptr);

  // Nothing to change: the record exists, nothing is written.
  EXPECT_EQ(database_->UpdateNode(NodeId(1, 1), id::DiscreteItemType,
                                  scada::NodeAttributes(), {}, {}),
            StatusCode::Good);
  EXPECT_EQ(store_.writes, writes);
}

// A change the store refuses is Bad, and memory stays what the store holds.
TEST_F(MemdbConfigurationDatabaseTest, StoreFailuresAreBadAndChangeNothing) {
  ASSERT_EQ(database_->InsertNode(
                MakeNode(NodeId(1, 4), id::DataGroupType, id::DataItems, u"A")),
            StatusCode::Good);
  // From here the store turns down every write, so insert, update and delete each get past their
  // own checks and fail only at the end.
  store_.refuse_writes = true;
  EXPECT_EQ(database_->InsertNode(
                MakeNode(NodeId(2, 4), id::DataGroupType, id::DataItems)),
            StatusCode::Bad);
  EXPECT_EQ(database_->UpdateNode(NodeId(1, 4), id::DataGroupType,
                                  scada::NodeAttributes().SetDisplayName(u"B"),
                                  {}, {}),
            StatusCode::Bad);
  EXPECT_EQ(database_->DeleteNode(NodeId(1, 4), id::DataGroupType),
            StatusCode::Bad);
  // Still the same database: group 2 must not be in memory, group 1 must not be deleted and must
  // keep its first name.
  auto groups = Read(id::DataGroupType);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].attributes.display_name, u"A");

  // The refused insert left nothing behind: the id is free.
  store_.refuse_writes = false;
  // Were the refused row still in memory, this would be answered with Bad_DuplicateNodeId.
  EXPECT_EQ(database_->InsertNode(
                MakeNode(NodeId(2, 4), id::DataGroupType, id::DataItems)),
            StatusCode::Good);
  // Loads from the store, to show that it agrees with memory after the failures.
  database_ = Open();
  EXPECT_EQ(Read(id::DataGroupType).size(), 2u);
}

// Each way a start can fail has its own message. The exceptions are caught by hand because the
// type is the same for all of them and only the text tells them apart.
TEST_F(MemdbConfigurationDatabaseTest, StartFailures) {
  database_.reset();
  store_.open_fails = true;
  try {
    Open();
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Can't open database");
  }
  store_.open_fails = false;

  // Two records of one id.
  StoreRecord(4, {{1, 3}});
  // The store keeps both under different keys, so the clash comes up only when the table is
  // loaded.
  StoreRecord(4, {{1, 3}});
  try {
    Open();
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Can't open table");
  }

  // A record cut inside an item.
  store_.tables.clear();
  // The tables are emptied first, or the doubled id would still be in the store. This item
  // announces four bytes of value, and only one follows.
  store_.tables[1][1] = {1, 4, 0, 1};
  try {
    Open();
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read error");
  }
}

}  // namespace memdb_database_test
