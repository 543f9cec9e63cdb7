/*
 * Checks the mapping constants through the lookups and by walking the arrays. Expected numbers are
 * written out here, so changing a field or table number that a case names fails a test. Other rows
 * are covered only by the checks that loop over a whole array.
 */
#include "server/storage/configuration/table_model.h"

#include <set>

#include "core/scada_node_ids.h"
#include "gtest/gtest.h"

namespace id = scada::id;

namespace {

TEST(TableModelTest, FieldsOfRowIdParentAndDisplayNameHaveNoMapping) {
  EXPECT_EQ(FindPropertyMappingByField(1), nullptr);
  EXPECT_EQ(FindPropertyMappingByField(2), nullptr);
  EXPECT_EQ(FindPropertyMappingByField(3), nullptr);
}

TEST(TableModelTest, PropertiesSharingABrowseNameKeepTheirOwnFields) {
  struct Case {
    scada::NodeId property;
    int32_t field;
  } cases[] = {
      {id::DataItemType_Simulated, 59},
      {id::DataGroupType_Simulated, 98},
      {id::ModbusDeviceType_Address, 92},
      {id::Iec60870DeviceType_Address, 78},
      {id::ConfigurableObject_Address, 97},
      {id::Group1PollPeriod, 35},
      {id::Group16PollPeriod, 50},
      {id::SynchronizeClockOnStart, 34},
  };
  for (const Case& c : cases) {
    const PropertyMapping* mapping = FindPropertyMappingById(c.property);
    ASSERT_NE(mapping, nullptr) << c.property.ToString();
    EXPECT_EQ(mapping->field, c.field) << c.property.ToString();
    // Comparing addresses proves that both lookups reach the same row; an earlier row reusing the
    // field number would be returned instead and fail here.
    EXPECT_EQ(FindPropertyMappingByField(c.field), mapping);
  }
}

TEST(TableModelTest, ReferenceRows) {
  std::set<scada::NodeId> references;
  for (const PropertyMapping& mapping : kPropertyMappings) {
    EXPECT_EQ(mapping.value_type, 19);
    if (mapping.is_reference()) references.insert(mapping.property_id);
  }
  // Comparing whole sets catches a property that turns into a reference as well as a reference
  // that is lost.
  EXPECT_EQ(references, (std::set<scada::NodeId>{
                            id::HasSimulationSignal, id::ObjectHistoricalDb,
                            id::HasTsFormat, id::IecTransmitSource,
                            id::IecTransmitTargetDevice}));
  const PropertyMapping* source =
      FindPropertyMappingById(id::IecTransmitSource);
  EXPECT_TRUE(source->target_type_id.IsNull());
  EXPECT_EQ(source->namespace_field, 83);
  EXPECT_EQ(FindPropertyMappingById(id::HasTsFormat)->target_type_id,
            id::TsFormatType);
}

TEST(TableModelTest, TypeMappings) {
  std::set<uint16_t> table_ids;
  for (const TypeMapping& mapping : kTypeMappings)
    table_ids.insert(mapping.table_id);
  // A set drops duplicates, so equal sizes mean no two types share a table id, and hence a node id
  // namespace.
  EXPECT_EQ(table_ids.size(), kTypeMappings.size());
  EXPECT_EQ(table_ids.count(15), 0u);

  const TypeMapping* device = FindTypeMappingByType(id::Iec60870DeviceType);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->table_id, 11);
  EXPECT_EQ(device->parent_type_id, id::Iec60870LinkType);
  EXPECT_TRUE(device->folder_id.IsNull());

  const TypeMapping* modbus = FindTypeMappingByType(id::ModbusDeviceType);
  ASSERT_NE(modbus, nullptr);
  // Table 3 is in the twelfth row: ids do not follow row positions.
  EXPECT_EQ(modbus->table_id, 3);

  EXPECT_EQ(FindTypeMappingByType(id::Iec61850LogicalNodeType), nullptr);
  EXPECT_EQ(FindTypeMappingByType(scada::NodeId()), nullptr);
}

}  // namespace
