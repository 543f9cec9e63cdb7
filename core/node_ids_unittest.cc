/*
 * Holds the address-space numbers fixed by comparing id constants with numbers written out by
 * hand. One table covers the model ids of namespace 7, a second the ids reserved beside them, and
 * a third some standard ids of namespace 0. The tables share one row type but are checked apart,
 * the first with an added test for repeated numbers. The same number can stand in two namespaces,
 * so the expected ids are built with the namespace as well.
 */
#include <set>
#include <string>

#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "gtest/gtest.h"

namespace scada {
namespace {

// One row: a constant and the number it must have. The number is typed in separately and not taken
// from the id, or the test would compare a value with itself.
struct IdCase {
  // A reference, so a row reads the constant itself and copies nothing; it has to be bound to an
  // object that outlives the table.
  const NodeId& id;
  NumericId number;
};

// The whole model table of namespace 7, in its order. Configuration tables,
// history files and clients hold these numbers, so none may move.
TEST(NodeIdsTest, ModelIdsHaveTheirNumbers) {
  const IdCase cases[] = {
      {id::HistoricalDatabases, 12},
      {id::UserType, 16},
      {id::HistoricalDatabaseType, 20},
      {id::DataItems, 24},
      {id::TsFormats, 27},
      {id::SimulationSignals, 28},
      {id::Users, 29},
      {id::Devices, 30},
      {id::TransmissionItems, 33},
      {id::TransmissionItemType, 34},
      {id::DataGroupType, 62},
      {id::SimulationSignalType, 67},
      {id::DiscreteItemType, 72},
      {id::AnalogItemType, 76},
      {id::TsFormatType, 80},
      {id::ModbusLinkType, 108},
      {id::DeviceType, 115},
      {id::LinkType, 116},
      {id::ModbusDeviceType, 118},
      {id::Iec60870LinkType, 124},
      {id::ModbusLinkProtocol, 130},
      {id::Alias, 140},
      {id::Disabled, 141},
      {id::TransportString, 142},
      {id::DataItemType_Simulated, 143},
      {id::Severity, 144},
      {id::Input1, 145},
      {id::Input2, 146},
      {id::Output, 147},
      {id::OutputCondition, 148},
      {id::StalePeriod, 149},
      {id::HasSimulationSignal, 150},
      {id::Locked, 151},
      {id::ObjectHistoricalDb, 152},
      {id::Inverted, 153},
      {id::HasTsFormat, 154},
      {id::DisplayFormat, 155},
      {id::AnalogItemType_Conversion, 156},
      {id::Clamping, 157},
      {id::EuLo, 158},
      {id::EuHi, 159},
      {id::IrLo, 160},
      {id::IrHi, 161},
      {id::LimitLo, 162},
      {id::LimitHi, 163},
      {id::LimitLoLo, 164},
      {id::LimitHiHi, 165},
      {id::EngineeringUnits, 166},
      {id::ModbusLinkType_Protocol, 167},
      {id::ModbusDeviceType_Address, 168},
      {id::RepeatCount, 169},
      {id::AccessRights, 170},
      {id::Depth, 171},
      {id::Type, 172},
      {id::Period, 173},
      {id::Phase, 174},
      {id::UpdateInterval, 175},
      {id::Iec60870LinkType_Protocol, 176},
      {id::Mode, 177},
      {id::SendQueueSize, 178},
      {id::ReceiveQueueSize, 179},
      {id::ConnectTimeout, 180},
      {id::ConfirmationTimeout, 181},
      {id::TerminationTimeout, 182},
      {id::DeviceAddressSize, 183},
      {id::CotSize, 184},
      {id::InfoAddressSize, 185},
      {id::CollectData, 186},
      {id::SendRetries, 187},
      {id::CrcProtection, 188},
      {id::SendTimeout, 189},
      {id::ReceiveTimeout, 190},
      {id::IdleTimeout, 191},
      {id::AnonymousMode, 192},
      {id::Iec60870DeviceType_Address, 193},
      {id::LinkAddress, 194},
      {id::InterrogateOnStart, 195},
      {id::InterrogationPeriod, 196},
      {id::SynchronizeClockOnStart, 197},
      {id::ClockSynchronizationPeriod, 198},
      {id::Group1PollPeriod, 200},
      {id::Group2PollPeriod, 201},
      {id::Group3PollPeriod, 202},
      {id::Group4PollPeriod, 203},
      {id::Group5PollPeriod, 204},
      {id::Group6PollPeriod, 205},
      {id::Group7PollPeriod, 206},
      {id::Group8PollPeriod, 207},
      {id::Group9PollPeriod, 208},
      {id::Group10PollPeriod, 209},
      {id::Group11PollPeriod, 210},
      {id::Group12PollPeriod, 211},
      {id::Group13PollPeriod, 212},
      {id::Group14PollPeriod, 213},
      {id::Group15PollPeriod, 214},
      {id::Group16PollPeriod, 215},
      {id::OpenLabel, 216},
      {id::CloseLabel, 217},
      {id::OpenColor, 218},
      {id::CloseColor, 219},
      {id::IecTransmitSource, 221},
      {id::IecTransmitTargetDevice, 224},
      {id::InfoAddress, 225},
      {id::System, 233},
      {id::RootUser, 234},
      {id::DataItemType, 239},
      {id::WriteValueDuration, 240},
      {id::PendingTaskCount, 241},
      {id::EventCleanupDuration, 242},
      {id::ValueCleanupDuration, 243},
      {id::Online, 248},
      {id::Enabled, 249},
      {id::ConnectCount, 250},
      {id::ActiveConnections, 251},
      {id::MessagesIn, 252},
      {id::MessagesOut, 253},
      {id::BytesIn, 254},
      {id::BytesOut, 255},
      {id::Iec61850DeviceType, 277},
      {id::Host, 278},
      {id::Port, 279},
      {id::RCB, 281},
      {id::ConfigurableObject_Address, 283},
      {id::ConfigurableObject, 285},
      {id::Model, 288},
      {id::Iec61850LogicalNodeType, 289},
      {id::Iec61850DataVariableType, 291},
      {id::DataGroupType_Simulated, 292},
      {id::Iec61850ControlObjectType, 293},
      {id::UtcTime, 294},
      {id::Aperture, 295},
      {id::Deadband, 296},
      {id::Creates, 297},
      {id::ResponseTimeout, 298},
      {id::RequestDelay, 299},
      {id::Aliases, 300},
      {id::AliasType, 301},
      {id::AliasOf, 302},
      {id::ModbusLinkProtocol_EnumStrings, 303},
      {id::FileSystem, 304},
      {id::FileDirectoryType, 305},
      {id::FileType, 306},
      {id::LastUpdateTime, 307},
      {id::Size, 308},
      {id::OutputTwoStaged, 309},
      {id::PropertyCategories, 310},
      {id::HasPropertyCategory, 311},
      {id::General, 312},
      {id::Channels, 313},
      {id::PropertyCategories_Conversion, 314},
      {id::Filtering, 315},
      {id::Display, 316},
      {id::History, 317},
      {id::Simulation, 318},
      {id::Limits, 319},
      {id::AnalogConversionDataType, 320},
      {id::AnalogConversionDataType_EnumStrings, 321},
      {id::Iec60870ProtocolType, 322},
      {id::Iec60870ProtocolType_EnumStrings, 323},
      {id::Iec60870ModeType, 324},
      {id::Iec60870ModeType_EnumStrings, 325},
      {id::SimulationSignalTypeEnum, 326},
      {id::SimulationSignalTypeEnum_EnumStrings, 327},
      {id::Iec60870DeviceType, 331},
  };
  // Numbers met so far. Two constants given the same number by mistake would each match their row
  // if the rows repeated the mistake, and this set is what shows it.
  std::set<NumericId> seen;
  for (const IdCase& c : cases) {
    // Puts the row's number into a failure message, since the two expectations below have the same
    // text for each row.
    SCOPED_TRACE(c.number);
    // Checks namespace, kind and number in one comparison: number 24 in namespace 0 would not pass
    // for id::DataItems.
    EXPECT_EQ(c.id, NodeId(c.number, 7));
    EXPECT_TRUE(seen.insert(c.number).second);
  }
  // The table has 164 rows. Adding or removing an id means changing this number too, so a row
  // cannot drop out unnoticed.
  EXPECT_EQ(seen.size(), 164u);
}

// Ids that the model reserves for methods and statistics variables; they are
// not nodes of the type model but share its number space.
TEST(NodeIdsTest, ReservedIdsHaveTheirNumbers) {
  // These numbers fall in gaps of the model table: 133 to 137 lie between its 130 and 140, and 226
  // to 230 between its 225 and 233. A number given to one table must stay free in the other, as
  // both count in namespace 7.
  const IdCase cases[] = {
      {id::Interrogate, 133},           {id::SynchronizeClock, 134},
      {id::InterrogateChannel, 135},    {id::Operate, 136},
      {id::Select, 137},                {id::ServerProcessCpuUsage, 226},
      {id::ServerProcessMemoryUsage, 227}, {id::ServerCpuUsage, 228},
      {id::ServerMemoryUsage, 229},     {id::WriteManual, 230},
  };
  for (const IdCase& c : cases) EXPECT_EQ(c.id, NodeId(c.number, 7));
}

TEST(NodeIdsTest, ServerIdsPrintInTheScadaNamespace) {
  // The name table turns index 7 into "SCADA", so this constant and that table have to change
  // together for the texts below to hold.
  EXPECT_EQ(kScadaNamespaceIndex, 7);
  EXPECT_EQ(NodeIdToScadaString(id::DataItems), "SCADA.24");
  EXPECT_EQ(id::DataItems.ToString(), "ns=7;i=24");
}

TEST(NodeIdsTest, StandardIdsAreNamespace0) {
  // Some numbers here also occur in the model table: 62 is id::BaseVariableType in namespace 0 and
  // id::DataGroupType in namespace 7.
  const IdCase cases[] = {
      {id::RootFolder, 84},        {id::ObjectsFolder, 85},
      {id::FolderType, 61},        {id::BaseVariableType, 62},
      {id::Int32, 6},              {id::NonHierarchicalReferences, 32},
      {id::HierarchicalReferences, 33}, {id::Organizes, 35},
      {id::HasTypeDefinition, 40}, {id::Aggregates, 44},
      {id::HasSubtype, 45},        {id::HasProperty, 46},
      {id::HasComponent, 47},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(c.id, NodeId(c.number, 0));
    // Exercises the overload for a bare number, which answers true just for numeric ids of
    // namespace 0.
    EXPECT_TRUE(c.id == c.number);
  }
  // The number matches, but the id lies in namespace 7, so the short form has to say no.
  EXPECT_FALSE(id::DataItems == 24u);
}

}  // namespace
}  // namespace scada
