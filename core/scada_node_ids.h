// The fixed numeric identifiers of the server's own model, all in namespace
// 7, named by their browse names. Where several ids share a browse name
// (Address, Protocol, Simulated, Conversion, EnumStrings) the constant is
// qualified by the type that declares it: `ModbusDeviceType_Address`. The
// table also reserves ids that are not nodes of the type model: device and
// data-item method ids and the process statistics variables.
//
// Constants, any thread. They live in `scada::id` beside the namespace-0 ids
// of core/standard_node_ids.h.

#ifndef CORE_SCADA_NODE_IDS_H_
#define CORE_SCADA_NODE_IDS_H_

#include "core/node_id.h"

namespace scada {

// The namespace of the server's own types, folders and properties.
inline constexpr NamespaceIndex kScadaNamespaceIndex = 7;

}  // namespace scada

namespace scada::id {

inline const scada::NodeId HistoricalDatabases{12, 7};     // folder
inline const scada::NodeId UserType{16, 7};                // object type
inline const scada::NodeId HistoricalDatabaseType{20, 7};  // object type
inline const scada::NodeId DataItems{24, 7};               // folder
inline const scada::NodeId TsFormats{27, 7};               // folder
inline const scada::NodeId SimulationSignals{28, 7};       // folder
inline const scada::NodeId Users{29, 7};                   // folder
inline const scada::NodeId Devices{30, 7};                 // folder
inline const scada::NodeId TransmissionItems{33, 7};       // folder
inline const scada::NodeId TransmissionItemType{34, 7};    // object type
inline const scada::NodeId DataGroupType{62, 7};           // object type
inline const scada::NodeId SimulationSignalType{67, 7};    // variable type
inline const scada::NodeId DiscreteItemType{72, 7};        // variable type
inline const scada::NodeId AnalogItemType{76, 7};          // variable type
inline const scada::NodeId TsFormatType{80, 7};            // object type
inline const scada::NodeId ModbusLinkType{108, 7};         // object type
inline const scada::NodeId DeviceType{115, 7};             // object type
inline const scada::NodeId LinkType{116, 7};               // object type
inline const scada::NodeId ModbusDeviceType{118, 7};       // object type
inline const scada::NodeId Iec60870LinkType{124, 7};       // object type
inline const scada::NodeId ModbusLinkProtocol{130, 7};  // enumeration data type
inline const scada::NodeId Alias{140, 7};            // property of DataItemType
inline const scada::NodeId Disabled{141, 7};         // property of DeviceType
inline const scada::NodeId TransportString{142, 7};  // property of LinkType
// property of DataItemType
inline const scada::NodeId DataItemType_Simulated{143, 7};
inline const scada::NodeId Severity{144, 7};         // property of DataItemType
inline const scada::NodeId Input1{145, 7};           // property of DataItemType
inline const scada::NodeId Input2{146, 7};           // property of DataItemType
inline const scada::NodeId Output{147, 7};           // property of DataItemType
inline const scada::NodeId OutputCondition{148, 7};  // property of DataItemType
inline const scada::NodeId StalePeriod{149, 7};      // property of DataItemType
inline const scada::NodeId HasSimulationSignal{150, 7};  // reference type
inline const scada::NodeId Locked{151, 7};  // property of DataItemType
inline const scada::NodeId ObjectHistoricalDb{152, 7};  // reference type
inline const scada::NodeId Inverted{153, 7};     // property of DiscreteItemType
inline const scada::NodeId HasTsFormat{154, 7};  // reference type
inline const scada::NodeId DisplayFormat{155, 7};  // property of AnalogItemType
// property of AnalogItemType
inline const scada::NodeId AnalogItemType_Conversion{156, 7};
inline const scada::NodeId Clamping{157, 7};   // property of AnalogItemType
inline const scada::NodeId EuLo{158, 7};       // property of AnalogItemType
inline const scada::NodeId EuHi{159, 7};       // property of AnalogItemType
inline const scada::NodeId IrLo{160, 7};       // property of AnalogItemType
inline const scada::NodeId IrHi{161, 7};       // property of AnalogItemType
inline const scada::NodeId LimitLo{162, 7};    // property of AnalogItemType
inline const scada::NodeId LimitHi{163, 7};    // property of AnalogItemType
inline const scada::NodeId LimitLoLo{164, 7};  // property of AnalogItemType
inline const scada::NodeId LimitHiHi{165, 7};  // property of AnalogItemType
// property of AnalogItemType
inline const scada::NodeId EngineeringUnits{166, 7};
// property of ModbusLinkType
inline const scada::NodeId ModbusLinkType_Protocol{167, 7};
// property of ModbusDeviceType
inline const scada::NodeId ModbusDeviceType_Address{168, 7};
inline const scada::NodeId RepeatCount{169, 7};  // property of ModbusDeviceType
inline const scada::NodeId AccessRights{170, 7};  // property of UserType
inline const scada::NodeId Depth{171, 7};  // property of HistoricalDatabaseType
inline const scada::NodeId Type{172, 7};   // property of SimulationSignalType
inline const scada::NodeId Period{173, 7};  // property of SimulationSignalType
inline const scada::NodeId Phase{174, 7};   // property of SimulationSignalType
// property of SimulationSignalType
inline const scada::NodeId UpdateInterval{175, 7};
// property of Iec60870LinkType
inline const scada::NodeId Iec60870LinkType_Protocol{176, 7};
inline const scada::NodeId Mode{177, 7};  // property of Iec60870LinkType
// property of Iec60870LinkType
inline const scada::NodeId SendQueueSize{178, 7};
// property of Iec60870LinkType
inline const scada::NodeId ReceiveQueueSize{179, 7};
// property of Iec60870LinkType
inline const scada::NodeId ConnectTimeout{180, 7};
// property of Iec60870LinkType
inline const scada::NodeId ConfirmationTimeout{181, 7};
// property of Iec60870LinkType
inline const scada::NodeId TerminationTimeout{182, 7};
// property of Iec60870LinkType
inline const scada::NodeId DeviceAddressSize{183, 7};
inline const scada::NodeId CotSize{184, 7};  // property of Iec60870LinkType
// property of Iec60870LinkType
inline const scada::NodeId InfoAddressSize{185, 7};
inline const scada::NodeId CollectData{186, 7};  // property of Iec60870LinkType
inline const scada::NodeId SendRetries{187, 7};  // property of Iec60870LinkType
// property of Iec60870LinkType
inline const scada::NodeId CrcProtection{188, 7};
inline const scada::NodeId SendTimeout{189, 7};  // property of Iec60870LinkType
// property of Iec60870LinkType
inline const scada::NodeId ReceiveTimeout{190, 7};
inline const scada::NodeId IdleTimeout{191, 7};  // property of Iec60870LinkType
// property of Iec60870LinkType
inline const scada::NodeId AnonymousMode{192, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Iec60870DeviceType_Address{193, 7};
// property of Iec60870DeviceType
inline const scada::NodeId LinkAddress{194, 7};
// property of Iec60870DeviceType
inline const scada::NodeId InterrogateOnStart{195, 7};
// property of Iec60870DeviceType
inline const scada::NodeId InterrogationPeriod{196, 7};
// property of Iec60870DeviceType
inline const scada::NodeId SynchronizeClockOnStart{197, 7};
// property of Iec60870DeviceType
inline const scada::NodeId ClockSynchronizationPeriod{198, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group1PollPeriod{200, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group2PollPeriod{201, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group3PollPeriod{202, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group4PollPeriod{203, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group5PollPeriod{204, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group6PollPeriod{205, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group7PollPeriod{206, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group8PollPeriod{207, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group9PollPeriod{208, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group10PollPeriod{209, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group11PollPeriod{210, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group12PollPeriod{211, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group13PollPeriod{212, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group14PollPeriod{213, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group15PollPeriod{214, 7};
// property of Iec60870DeviceType
inline const scada::NodeId Group16PollPeriod{215, 7};
inline const scada::NodeId OpenLabel{216, 7};   // property of TsFormatType
inline const scada::NodeId CloseLabel{217, 7};  // property of TsFormatType
inline const scada::NodeId OpenColor{218, 7};   // property of TsFormatType
inline const scada::NodeId CloseColor{219, 7};  // property of TsFormatType
inline const scada::NodeId IecTransmitSource{221, 7};        // reference type
inline const scada::NodeId IecTransmitTargetDevice{224, 7};  // reference type
// property of TransmissionItemType
inline const scada::NodeId InfoAddress{225, 7};
// historical database (built-in instance)
inline const scada::NodeId System{233, 7};
// user "root" (built-in instance, empty browse name)
inline const scada::NodeId RootUser{234, 7};
inline const scada::NodeId DataItemType{239, 7};  // variable type
// data variable of HistoricalDatabaseType
inline const scada::NodeId WriteValueDuration{240, 7};
// data variable of HistoricalDatabaseType
inline const scada::NodeId PendingTaskCount{241, 7};
// data variable of HistoricalDatabaseType
inline const scada::NodeId EventCleanupDuration{242, 7};
// data variable of HistoricalDatabaseType
inline const scada::NodeId ValueCleanupDuration{243, 7};
inline const scada::NodeId Online{248, 7};        // data variable of DeviceType
inline const scada::NodeId Enabled{249, 7};       // data variable of DeviceType
inline const scada::NodeId ConnectCount{250, 7};  // data variable of LinkType
// data variable of LinkType
inline const scada::NodeId ActiveConnections{251, 7};
inline const scada::NodeId MessagesIn{252, 7};   // data variable of LinkType
inline const scada::NodeId MessagesOut{253, 7};  // data variable of LinkType
inline const scada::NodeId BytesIn{254, 7};      // data variable of LinkType
inline const scada::NodeId BytesOut{255, 7};     // data variable of LinkType
inline const scada::NodeId Iec61850DeviceType{277, 7};  // object type
inline const scada::NodeId Host{278, 7};  // property of Iec61850DeviceType
inline const scada::NodeId Port{279, 7};  // property of Iec61850DeviceType
inline const scada::NodeId RCB{281, 7};   // object type
// property of ConfigurableObject
inline const scada::NodeId ConfigurableObject_Address{283, 7};
inline const scada::NodeId ConfigurableObject{285, 7};  // object type
// component object of Iec61850DeviceType
inline const scada::NodeId Model{288, 7};
inline const scada::NodeId Iec61850LogicalNodeType{289, 7};   // object type
inline const scada::NodeId Iec61850DataVariableType{291, 7};  // variable type
// property of DataGroupType
inline const scada::NodeId DataGroupType_Simulated{292, 7};
inline const scada::NodeId Iec61850ControlObjectType{293, 7};  // object type
inline const scada::NodeId UtcTime{294, 7};   // property of Iec60870DeviceType
inline const scada::NodeId Aperture{295, 7};  // property of AnalogItemType
inline const scada::NodeId Deadband{296, 7};  // property of AnalogItemType
inline const scada::NodeId Creates{297, 7};   // reference type
// property of ModbusDeviceType
inline const scada::NodeId ResponseTimeout{298, 7};
inline const scada::NodeId RequestDelay{299, 7};  // property of ModbusLinkType
inline const scada::NodeId Aliases{300, 7};       // folder
inline const scada::NodeId AliasType{301, 7};     // object type
inline const scada::NodeId AliasOf{302, 7};       // reference type
// EnumStrings of ModbusLinkProtocol
inline const scada::NodeId ModbusLinkProtocol_EnumStrings{303, 7};
inline const scada::NodeId FileSystem{304, 7};         // folder
inline const scada::NodeId FileDirectoryType{305, 7};  // object type
inline const scada::NodeId FileType{306, 7};           // variable type
inline const scada::NodeId LastUpdateTime{307, 7};     // property of FileType
inline const scada::NodeId Size{308, 7};               // property of FileType
inline const scada::NodeId OutputTwoStaged{309, 7};  // property of DataItemType
inline const scada::NodeId PropertyCategories{310, 7};   // folder
inline const scada::NodeId HasPropertyCategory{311, 7};  // reference type
inline const scada::NodeId General{312, 7};              // property category
inline const scada::NodeId Channels{313, 7};             // property category
// property category (browse name Conversion)
inline const scada::NodeId PropertyCategories_Conversion{314, 7};
inline const scada::NodeId Filtering{315, 7};   // property category
inline const scada::NodeId Display{316, 7};     // property category
inline const scada::NodeId History{317, 7};     // property category
inline const scada::NodeId Simulation{318, 7};  // property category
inline const scada::NodeId Limits{319, 7};      // property category
// enumeration data type
inline const scada::NodeId AnalogConversionDataType{320, 7};
// EnumStrings of AnalogConversionDataType
inline const scada::NodeId AnalogConversionDataType_EnumStrings{321, 7};
// enumeration data type
inline const scada::NodeId Iec60870ProtocolType{322, 7};
// EnumStrings of Iec60870ProtocolType
inline const scada::NodeId Iec60870ProtocolType_EnumStrings{323, 7};
inline const scada::NodeId Iec60870ModeType{324, 7};  // enumeration data type
// EnumStrings of Iec60870ModeType
inline const scada::NodeId Iec60870ModeType_EnumStrings{325, 7};
// enumeration data type
inline const scada::NodeId SimulationSignalTypeEnum{326, 7};
// EnumStrings of SimulationSignalTypeEnum
inline const scada::NodeId SimulationSignalTypeEnum_EnumStrings{327, 7};
inline const scada::NodeId Iec60870DeviceType{331, 7};  // object type

// Reserved ids that are not nodes of the type model.
// Device method: general interrogation (IEC 61850: of the whole device)
inline const scada::NodeId Interrogate{133, 7};
// Device method: clock synchronization
inline const scada::NodeId SynchronizeClock{134, 7};
// Device method: interrogation of one address or reference
inline const scada::NodeId InterrogateChannel{135, 7};
// Device method: operate a control (IEC 61850)
inline const scada::NodeId Operate{136, 7};
// Device method: select a control (IEC 61850)
inline const scada::NodeId Select{137, 7};
// Statistics variable "Server!PCPU"
inline const scada::NodeId ServerProcessCpuUsage{226, 7};
// Statistics variable "Server!PMem"
inline const scada::NodeId ServerProcessMemoryUsage{227, 7};
// Statistics variable "Server!CPU"
inline const scada::NodeId ServerCpuUsage{228, 7};
// Statistics variable "Server!Mem"
inline const scada::NodeId ServerMemoryUsage{229, 7};
// Data-item method: manual input
inline const scada::NodeId WriteManual{230, 7};

}  // namespace scada::id

#endif  // CORE_SCADA_NODE_IDS_H_
