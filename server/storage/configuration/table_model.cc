/*
 * Holds the constant rows that map node types to tables and properties or references to numbered
 * fields, with the lookups that search them. A type row also gives the parent type, so a second
 * type lookup on that id finds the parent's table. For a reference with a fixed target type, the
 * same lookup on the target type gives the namespace of the stored identifier. The lookups hand
 * out pointers into the arrays themselves, so callers share the rows, own nothing and can compare
 * results by address.
 */
#include "server/storage/configuration/table_model.h"

#include "core/scada_node_ids.h"

namespace id = scada::id;

// The order is also the order in which the in-memory back end checks its
// tables at start.
const std::array<TypeMapping, 14> kTypeMappings = {{
    {id::DiscreteItemType, 1, id::DataGroupType, id::DataItems},
    {id::AnalogItemType, 2, id::DataGroupType, id::DataItems},
    {id::DataGroupType, 4, id::DataGroupType, id::DataItems},
    {id::UserType, 5, {}, id::Users},
    {id::HistoricalDatabaseType, 6, {}, id::HistoricalDatabases},
    {id::SimulationSignalType, 9, {}, id::SimulationSignals},
    {id::Iec60870LinkType, 10, {}, id::Devices},
    {id::Iec60870DeviceType, 11, id::Iec60870LinkType, {}},
    {id::Iec61850DeviceType, 17, {}, id::Devices},
    {id::RCB, 18, id::Iec61850DeviceType, {}},
    {id::ModbusLinkType, 12, {}, id::Devices},
    {id::ModbusDeviceType, 3, id::ModbusLinkType, {}},
    {id::TsFormatType, 14, {}, id::TsFormats},
    {id::TransmissionItemType, 16, {}, id::TransmissionItems},
}};

// {property or reference type, field, target type, namespace field}; every
// value type is 19. IecTransmitSource and IecTransmitTargetDevice may point
// into any table: their target's namespace is stored in a field of its own.
const std::array<PropertyMapping, 92> kPropertyMappings = {{
    {id::Alias, 21, {}, 0},
    {id::Disabled, 65, {}, 0},
    {id::TransportString, 69, {}, 0},
    {id::DataGroupType_Simulated, 98, {}, 0},
    {id::DataItemType_Simulated, 59, {}, 0},
    {id::Severity, 17, {}, 0},
    {id::Input1, 23, {}, 0},
    {id::Input2, 24, {}, 0},
    {id::Output, 66, {}, 0},
    {id::OutputCondition, 19, {}, 0},
    {id::OutputTwoStaged, 99, {}, 0},
    {id::StalePeriod, 67, {}, 0},
    {id::HasSimulationSignal, 60, id::SimulationSignalType, 0},
    {id::Locked, 20, {}, 0},
    {id::ObjectHistoricalDb, 4, id::HistoricalDatabaseType, 0},
    {id::Inverted, 5, {}, 0},
    {id::HasTsFormat, 53, id::TsFormatType, 0},
    {id::DisplayFormat, 18, {}, 0},
    {id::AnalogItemType_Conversion, 8, {}, 0},
    {id::Clamping, 9, {}, 0},
    {id::EuLo, 10, {}, 0},
    {id::EuHi, 11, {}, 0},
    {id::IrLo, 12, {}, 0},
    {id::IrHi, 13, {}, 0},
    {id::LimitLo, 64, {}, 0},
    {id::LimitHi, 63, {}, 0},
    {id::LimitLoLo, 15, {}, 0},
    {id::LimitHiHi, 14, {}, 0},
    {id::EngineeringUnits, 27, {}, 0},
    {id::Aperture, 100, {}, 0},
    {id::Deadband, 101, {}, 0},
    {id::ModbusLinkType_Protocol, 90, {}, 0},
    {id::RequestDelay, 91, {}, 0},
    {id::AccessRights, 26, {}, 0},
    {id::Depth, 68, {}, 0},
    {id::Iec60870LinkType_Protocol, 54, {}, 0},
    {id::Mode, 55, {}, 0},
    {id::SendQueueSize, 28, {}, 0},
    {id::ReceiveQueueSize, 29, {}, 0},
    {id::ConnectTimeout, 77, {}, 0},
    {id::ConfirmationTimeout, 51, {}, 0},
    {id::TerminationTimeout, 52, {}, 0},
    {id::DeviceAddressSize, 56, {}, 0},
    {id::CotSize, 57, {}, 0},
    {id::InfoAddressSize, 58, {}, 0},
    {id::CollectData, 70, {}, 0},
    {id::SendRetries, 71, {}, 0},
    {id::CrcProtection, 72, {}, 0},
    {id::SendTimeout, 73, {}, 0},
    {id::ReceiveTimeout, 74, {}, 0},
    {id::IdleTimeout, 75, {}, 0},
    {id::AnonymousMode, 76, {}, 0},
    {id::Iec60870DeviceType_Address, 78, {}, 0},
    {id::LinkAddress, 80, {}, 0},
    {id::InterrogateOnStart, 22, {}, 0},
    {id::InterrogationPeriod, 30, {}, 0},
    {id::SynchronizeClockOnStart, 34, {}, 0},
    {id::ClockSynchronizationPeriod, 33, {}, 0},
    {id::UtcTime, 81, {}, 0},
    {id::Group1PollPeriod, 35, {}, 0},
    {id::Group2PollPeriod, 36, {}, 0},
    {id::Group3PollPeriod, 37, {}, 0},
    {id::Group4PollPeriod, 38, {}, 0},
    {id::Group5PollPeriod, 39, {}, 0},
    {id::Group6PollPeriod, 40, {}, 0},
    {id::Group7PollPeriod, 41, {}, 0},
    {id::Group8PollPeriod, 42, {}, 0},
    {id::Group9PollPeriod, 43, {}, 0},
    {id::Group10PollPeriod, 44, {}, 0},
    {id::Group11PollPeriod, 45, {}, 0},
    {id::Group12PollPeriod, 46, {}, 0},
    {id::Group13PollPeriod, 47, {}, 0},
    {id::Group14PollPeriod, 48, {}, 0},
    {id::Group15PollPeriod, 49, {}, 0},
    {id::Group16PollPeriod, 50, {}, 0},
    {id::Host, 95, {}, 0},
    {id::Port, 96, {}, 0},
    {id::ConfigurableObject_Address, 97, {}, 0},
    {id::ModbusDeviceType_Address, 92, {}, 0},
    {id::RepeatCount, 93, {}, 0},
    {id::ResponseTimeout, 94, {}, 0},
    {id::OpenLabel, 6, {}, 0},
    {id::CloseLabel, 7, {}, 0},
    {id::OpenColor, 31, {}, 0},
    {id::CloseColor, 32, {}, 0},
    {id::IecTransmitSource, 84, {}, 83},
    {id::IecTransmitTargetDevice, 86, {}, 88},
    {id::InfoAddress, 87, {}, 0},
    {id::Type, 16, {}, 0},
    {id::Period, 25, {}, 0},
    {id::Phase, 61, {}, 0},
    {id::UpdateInterval, 62, {}, 0},
}};

// Rows are matched on the exact type id, with no walk up to supertypes. For example,
// Iec60870DeviceType matches the eighth row, table 11; passing that row's parent type,
// Iec60870LinkType, back in gives table 10. DataGroupType names itself as parent, so following
// parent types in a loop would not end there.
const TypeMapping* FindTypeMappingByType(const scada::NodeId& type_id) {
  for (const TypeMapping& mapping : kTypeMappings) {
    // The loop variable has to stay a reference: the address of a by-value copy would dangle as
    // soon as the function returned.
    if (mapping.type_id == type_id) return &mapping;
  }
  // Also the answer for the null parent type of a row such as UserType, so a chained lookup needs
  // a null check.
  return nullptr;
}

// Field numbers are unique across the array, so the first match is the only one. Field 53 gives
// HasTsFormat, whose target type leads to table 14, while field 84 gives IecTransmitSource, which
// has no target type and names field 83 for the namespace.
const PropertyMapping* FindPropertyMappingByField(int32_t field) {
  for (const PropertyMapping& mapping : kPropertyMappings) {
    if (mapping.field == field) return &mapping;
  }
  // Fields 83 and 88 end here too: they appear only as the namespace field of rows 84 and 86, so
  // they must be reached through those rows.
  return nullptr;
}

// The key is the declaration's id, since browse names can repeat between types:
// DataItemType_Simulated gives field 59 and DataGroupType_Simulated field 98. Reference types are
// found the same way as properties.
const PropertyMapping* FindPropertyMappingById(
    const scada::NodeId& property_id) {
  for (const PropertyMapping& mapping : kPropertyMappings) {
    if (mapping.property_id == property_id) return &mapping;
  }
  return nullptr;
}
