#include <map>
#include <string>

#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"

namespace scada {
namespace {

TEST(NodeIdsTest, ServerIdsAreDistinctAndInNamespace7) {
  const NodeId ids[] = {id::DataItems,
                        id::Devices,
                        id::DeviceType,
                        id::ModbusDeviceType_Address,
                        id::Iec60870DeviceType_Address,
                        id::ConfigurableObject_Address,
                        id::ModbusLinkType_Protocol,
                        id::Iec60870LinkType_Protocol,
                        id::DataItemType_Simulated,
                        id::DataGroupType_Simulated,
                        id::AnalogItemType_Conversion,
                        id::PropertyCategories_Conversion,
                        id::ModbusLinkProtocol_EnumStrings,
                        id::AnalogConversionDataType_EnumStrings,
                        id::Iec60870ProtocolType_EnumStrings,
                        id::Iec60870ModeType_EnumStrings,
                        id::SimulationSignalTypeEnum_EnumStrings,
                        id::Group1PollPeriod,
                        id::Group16PollPeriod,
                        id::RootUser,
                        id::System,
                        id::Interrogate,
                        id::WriteManual,
                        id::ServerMemoryUsage};
  std::map<NodeId, int> seen;
  for (const NodeId& node_id : ids) {
    EXPECT_EQ(node_id.namespace_index(), 7);
    EXPECT_EQ(++seen[node_id], 1) << NodeIdToScadaString(node_id);
  }
  EXPECT_EQ(id::Group1PollPeriod, NodeId(200, 7));
  EXPECT_EQ(id::Group16PollPeriod, NodeId(215, 7));
  EXPECT_EQ(NodeIdToScadaString(id::DataItems), "SCADA.24");
}

TEST(NodeIdsTest, StandardIdsAreNamespace0) {
  EXPECT_TRUE(id::ObjectsFolder == 85u);
  EXPECT_TRUE(id::Organizes == 35u);
  EXPECT_TRUE(id::HasTypeDefinition == 40u);
  EXPECT_FALSE(id::DataItems == 24u);
}

}  // namespace
}  // namespace scada
