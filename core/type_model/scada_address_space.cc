/*
 * Fills an address space with the SCADA type model: folders, object and variable types with their
 * members, reference types and a few predefined nodes. The model is data, an ordered table of
 * steps, and a small builder replays it, choosing for each kind of step either the server's node
 * factory, the generic factory or the type model helpers. The steps find each other only through
 * node ids in the shared address space, so a step can rely on what earlier steps made and the
 * order of the table is part of its meaning. The table is built once per process and is not
 * changed afterwards.
 */
#include "core/type_model/scada_address_space.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/time/time.h"
#include "core/address_space/address_space_impl.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node.h"
#include "core/address_space/node_factory.h"
#include "core/localized_text.h"
#include "core/node_attributes.h"
#include "core/node_class.h"
#include "core/node_id.h"
#include "core/node_state.h"
#include "core/qualified_name.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/type_model_builder.h"
#include "core/variant.h"

namespace {

using scada::LocalizedText;
using scada::NodeClass;
using scada::NodeId;
using scada::Variant;
namespace id = scada::id;

// The declarations of the model. Clients, stored configurations and the
// server's own node classes rely on every id, name, data type and default
// below; the display texts are shown to operators as they are, misspellings
// included.

// A property declared by a type (AddProperty). A null category is none.
struct Prop {
  // The permanent identity of the property. Browse names may repeat across types, ids may not:
  // "Address" is declared by the MODBUS device, the IEC 60870 device and ConfigurableObject, each
  // time under a different id.
  NodeId id;
  std::string browse_name;
  LocalizedText display_name;
  // Either a built-in type such as Int32 or an enumeration. In the table an Enum member stands
  // ahead of the Prop that uses it, so the data type exists by the time the property is made.
  NodeId data_type;
  // The literal is written in the form of the data type: 0 for Int32 and enumerations, 0.0 for
  // Double, "" for String, u"" for LocalizedText. An empty Variant() means no default at all,
  // which differs from 0: the limits of an analog item use it.
  Variant default_value;
  // One of the folders under PropertyCategories. Those folders are built near the start of the
  // table, before any property that names them.
  NodeId category;
};

// A data variable declared by a type (AddDataVariable); its display name is
// its browse name.
struct DataVar {
  NodeId id;
  std::string browse_name;
  NodeId data_type;
  // Counters of a link start at 0, while the measurements of a historical database start as an
  // empty Variant, so that "not measured yet" cannot be taken for zero.
  Variant default_value;
};

// An enumeration made while its type is built (AddEnumDataType).
struct Enum {
  NodeId id;
  // The id of the separate property node that holds the texts; it needs an id of its own besides
  // that of the enumeration.
  NodeId enum_strings_id;
  std::string browse_name;
  LocalizedText display_name;
  // The position of a text is the value it names: with RTU, ASCII, TCP a stored 2 means TCP.
  // Append new texts at the end, because inserting one in the middle changes the meaning of values
  // that are already stored.
  std::vector<LocalizedText> texts;
};

// A reference type from instances of the type being built to instances of
// `target_type` (the declaring AddReferenceType).
struct DeclaredReference {
  NodeId id;
  // Groups the reference with the properties of the same category, for example HasSimulationSignal
  // under Simulation. kNone leaves it without one, as in the transmission item.
  NodeId category;
  std::string browse_name;
  LocalizedText display_name;
  // The type at the far end. It has to be in the address space before the type that declares the
  // reference, which is why SimulationSignalType and HistoricalDatabaseType precede DataItemType
  // in the table.
  NodeId target_type;
};

// A component object of the type, with Mandatory modelling rule.
struct Component {
  NodeId id;
  std::string browse_name;
  LocalizedText display_name;
  // The type of the component object itself, not of its owner: Model is an Iec61850LogicalNodeType
  // inside an Iec61850DeviceType.
  NodeId type_definition;
};

using Member = std::variant<Prop, DataVar, Enum, DeclaredReference, Component>;

// An object type or a variable type (of BaseDataType): the type, then the
// `Creates` references from `created_by`, then its members in order.
struct TypeDecl {
  // ObjectType or VariableType. BuildType compares with ObjectType alone and treats any other
  // class as a variable type, so use the two helper functions below to fill it.
  NodeClass node_class;
  NodeId id;
  std::string browse_name;
  LocalizedText display_name;
  // Either made by an earlier step or already present in the address space passed in. DeviceType,
  // for one, has no step in this table, though links and devices derive from it.
  NodeId supertype;
  // The nodes under which instances of this type can be created, as sources of Creates references.
  // A type may list itself: DataGroupType does, so groups can nest. That works because the type is
  // made before these references.
  std::vector<NodeId> created_by;
  // Order matters inside the list too: an enumeration comes before the property whose data type it
  // is.
  std::vector<Member> members;
};

// A node that the server implements with a class of its own, made through
// the server's node factory and organized under `parent`.
struct ServerNode {
  NodeId id;
  std::string browse_name;
  LocalizedText display_name;
  // The type must come earlier in the table when the table makes it: System follows
  // HistoricalDatabaseType and RootUser follows UserType.
  NodeId type_definition;
  NodeId parent;
  // Values for properties that the type declares, given by property id. They replace the declared
  // defaults for this one node: System gets a Depth of 30 where the type says 1, and the root user
  // gets AccessRights 3 where the type says 0.
  scada::NodeProperties properties;
};

// A node made through the generic node factory.
struct GenericNode {
  NodeClass node_class;
  NodeId id;
  std::string browse_name;
  LocalizedText display_name;
  // Null for nodes that are types themselves; folders and properties name one.
  NodeId type_definition;
  // Read together with reference_type, which runs from the parent to this node. With HasSubtype
  // the parent is the supertype, with HasProperty the owner of the property, with Organizes the
  // containing folder.
  NodeId parent;
  NodeId reference_type;
  NodeId data_type;
  // std::nullopt means that the node has no value attribute, as for folders and types. That is not
  // the same as a present value that happens to be zero, like the Size property's uint64_t{0}.
  std::optional<Variant> value;
};

// A reference type without source and target types.
struct PlainReferenceType {
  NodeId id;
  std::string browse_name;
  LocalizedText display_name;
};

using Step =
    std::variant<ServerNode, GenericNode, TypeDecl, PlainReferenceType>;

// The null id. It stands for "no category", "no type definition" and "no data type", depending on
// the field it fills.
const NodeId kNone;

// A folder directly under ObjectsFolder that goes through the server's node factory, so the server
// can supply its own class for it. Use Folder for one that needs no such class.
ServerNode TopFolder(const NodeId& node_id, std::string browse_name,
                     LocalizedText display_name) {
  // The fields are filled by position. The type definition and the parent are both NodeIds next to
  // each other, so swapping them would compile without a word.
  return {node_id,        std::move(browse_name), std::move(display_name),
          id::FolderType, id::ObjectsFolder,      {}};
}

// A folder made by the generic factory under any parent, used for the property categories. The
// parent has to exist already, so PropertyCategories comes before General and the others.
GenericNode Folder(const NodeId& node_id, std::string browse_name,
                   LocalizedText display_name, const NodeId& parent) {
  // Four NodeIds stand side by side here: type definition, parent, reference type and data type.
  // Keep them in the order of the GenericNode fields, since the compiler cannot tell them apart.
  return {NodeClass::Object,       node_id,        std::move(browse_name),
          std::move(display_name), id::FolderType, parent,
          id::Organizes,           kNone,          std::nullopt};
}

// Fixes the node class so that a table entry cannot get it wrong. The vectors are taken by value
// and moved into the step.
TypeDecl ObjectTypeDecl(const NodeId& node_id, std::string browse_name,
                        LocalizedText display_name, const NodeId& supertype,
                        std::vector<NodeId> created_by,
                        std::vector<Member> members) {
  return {NodeClass::ObjectType,   node_id,   std::move(browse_name),
          std::move(display_name), supertype, std::move(created_by),
          std::move(members)};
}

// Same shape as ObjectTypeDecl. The data type is not a parameter, as BuildType gives these types
// BaseDataType; a variable type with a narrower one, like FileType with ByteString, is written as
// a GenericNode instead.
TypeDecl VariableTypeDecl(const NodeId& node_id, std::string browse_name,
                          LocalizedText display_name, const NodeId& supertype,
                          std::vector<NodeId> created_by,
                          std::vector<Member> members) {
  return {NodeClass::VariableType, node_id,   std::move(browse_name),
          std::move(display_name), supertype, std::move(created_by),
          std::move(members)};
}

// The sixteen group poll periods of an IEC 60870-5 device; group n has id
// 199 + n.
std::vector<Member> GroupPollPeriods() {
  std::vector<Member> members;
  // Group 1 gets id 200 and group 16 gets id 215. These ids are computed and not named, so keep
  // 200 to 215 of the SCADA namespace free of other nodes, and do not change the formula: stored
  // configurations refer to the results.
  for (int n = 1; n <= 16; ++n) {
    // Used twice: in the browse name, "Group1PollPeriod" for n = 1, and, widened to UTF-16, in the
    // display name, which cannot be joined from narrow text.
    std::string number = std::to_string(n);
    members.push_back(
        Prop{NodeId(199 + n, scada::kScadaNamespaceIndex),
             "Group" + number + "PollPeriod",
             u"Период опроса группы " + scada::ToLocalizedText(number) + u", с",
             id::Int32, Variant(0), kNone});
  }
  return members;
}

// Appends b after a, so the IEC 60870 device lists its own properties first and the sixteen group
// periods after them. Both lists are taken by value, which lets the members of b be moved and not
// copied.
std::vector<Member> Concat(std::vector<Member> a, std::vector<Member> b) {
  for (Member& member : b) a.push_back(std::move(member));
  return a;
}

// The whole model, in the order it is built. The order puts every node that
// a reference names before the reference.
const std::vector<Step>& ModelSteps() {
  // The pointer is static and the vector is never deleted, so no destructor runs at exit while
  // other static objects may still use the table. To add a step, place it after everything it
  // names: its parent or supertype, the sources of its Creates references, its categories and its
  // target types. ModbusDeviceType, for example, stands after ModbusLinkType, which creates it. A
  // type that names itself is the exception, since it exists before its own references are added.
  static const std::vector<Step>* const steps = new std::vector<Step>{
      // The top folders.
      TopFolder(id::DataItems, "DataItems", u"Все объекты"),
      TopFolder(id::Devices, "Devices", u"Все оборудование"),
      TopFolder(id::Users, "Users", u"Пользователи"),
      TopFolder(id::TsFormats, "TsFormats", u"Форматы"),
      TopFolder(id::SimulationSignals, "SimulationSignals",
                u"Эмулируемые сигналы"),
      TopFolder(id::HistoricalDatabases, "HistoricalDatabases", u"Базы данных"),
      TopFolder(id::TransmissionItems, "TransmissionItems", u"Ретрансляция"),

      // Property categories.
      GenericNode{NodeClass::ReferenceType, id::HasPropertyCategory,
                  "HasPropertyCategory", u"Категория свойства", kNone,
                  id::NonHierarchicalReferences, id::HasSubtype, kNone,
                  std::nullopt},
      Folder(id::PropertyCategories, "PropertyCategories", u"Категории свойств",
             id::ObjectsFolder),
      Folder(id::General, "General", u"Общие", id::PropertyCategories),
      Folder(id::Channels, "Channels", u"Каналы", id::PropertyCategories),
      Folder(id::PropertyCategories_Conversion, "Conversion", u"Преобразование",
             id::PropertyCategories),
      Folder(id::Filtering, "Filtering", u"Фильтрация", id::PropertyCategories),
      Folder(id::Display, "Display", u"Отображение", id::PropertyCategories),
      Folder(id::History, "History", u"Архивирование", id::PropertyCategories),
      Folder(id::Simulation, "Simulation", u"Эмуляция", id::PropertyCategories),
      Folder(id::Limits, "Limits", u"Уставки", id::PropertyCategories),

      ObjectTypeDecl(
          id::LinkType, "LinkType", u"Направление", id::DeviceType,
          {id::Devices},
          {
              Prop{id::TransportString, "TransportString", u"Транспорт",
                   id::String, Variant(""), kNone},
              DataVar{id::ConnectCount, "ConnectCount", id::Int32, Variant(0)},
              DataVar{id::ActiveConnections, "ActiveConnections", id::Int32,
                      Variant(0)},
              DataVar{id::MessagesOut, "MessagesOut", id::Int32, Variant(0)},
              DataVar{id::MessagesIn, "MessagesIn", id::Int32, Variant(0)},
              DataVar{id::BytesOut, "BytesOut", id::Int32, Variant(0)},
              DataVar{id::BytesIn, "BytesIn", id::Int32, Variant(0)},
          }),

      VariableTypeDecl(
          id::SimulationSignalType, "SimulationSignalType",
          u"Эмулируемый сигнал", id::BaseVariableType, {id::SimulationSignals},
          {
              Enum{id::SimulationSignalTypeEnum,
                   id::SimulationSignalTypeEnum_EnumStrings,
                   "SimulationSignalTypeEnum",
                   u"Тип эмуляции",
                   {u"Случайный", u"Пилообразный", u"Скачкообразный", u"Синус",
                    u"Косинус"}},
              Prop{id::Type, "Type", u"Тип", id::SimulationSignalTypeEnum,
                   Variant(0), kNone},
              Prop{id::Period, "Period", u"Период, мс", id::Int32,
                   Variant(60000), kNone},
              Prop{id::Phase, "Phase", u"Фаза, мс", id::Int32, Variant(0),
                   kNone},
              Prop{id::UpdateInterval, "UpdateInterval", u"Обновление, мс",
                   id::Int32, Variant(1000), kNone},
          }),

      ObjectTypeDecl(id::HistoricalDatabaseType, "HistoricalDatabaseType",
                     u"База данных", id::BaseObjectType,
                     {id::HistoricalDatabases},
                     {
                         Prop{id::Depth, "Depth", u"Глубина, дн", id::Int32,
                              Variant(1), kNone},
                         DataVar{id::WriteValueDuration, "WriteValueDuration",
                                 id::Int32, Variant()},
                         DataVar{id::PendingTaskCount, "PendingTaskCount",
                                 id::Int32, Variant()},
                         DataVar{id::EventCleanupDuration,
                                 "EventCleanupDuration", id::Int32, Variant()},
                         DataVar{id::ValueCleanupDuration,
                                 "ValueCleanupDuration", id::Int32, Variant()},
                     }),
      ServerNode{id::System,
                 "System",
                 u"Системная база данных",
                 id::HistoricalDatabaseType,
                 id::HistoricalDatabases,
                 {{id::Depth, Variant(30)}}},

      ObjectTypeDecl(id::TsFormatType, "TsFormatType", u"Формат",
                     id::BaseObjectType, {id::TsFormats},
                     {
                         Prop{id::OpenLabel, "OpenLabel", u"Подпись 0",
                              id::LocalizedText, Variant(u""), kNone},
                         Prop{id::CloseLabel, "CloseLabel", u"Подпись 1",
                              id::LocalizedText, Variant(u""), kNone},
                         Prop{id::OpenColor, "OpenColor", u"Цвет 0", id::Int32,
                              Variant(0), kNone},
                         Prop{id::CloseColor, "CloseColor", u"Цвет 1",
                              id::Int32, Variant(0), kNone},
                     }),

      ObjectTypeDecl(
          id::DataGroupType, "DataGroupType", u"Группа", id::BaseObjectType,
          {id::DataItems, id::DataGroupType},
          {
              Prop{id::DataGroupType_Simulated, "Simulated", u"Эмуляция",
                   id::Boolean, Variant(false), id::Simulation},
          }),
      VariableTypeDecl(
          id::DataItemType, "DataItemType", u"Объект", id::BaseVariableType,
          {id::DataGroupType},
          {
              Prop{id::Alias, "Alias", u"Алиас", id::String, Variant(""),
                   kNone},
              Prop{id::Severity, "Severity", u"Важность", id::Int32, Variant(1),
                   kNone},
              Prop{id::Input1, "Input1", u"Основной ввод", id::String,
                   Variant(""), id::Channels},
              Prop{id::Input2, "Input2", u"Резервный ввод", id::String,
                   Variant(""), id::Channels},
              Prop{id::Locked, "Locked", u"Блокировка", id::Boolean,
                   Variant(false), id::Channels},
              Prop{id::StalePeriod, "StalePeriod", u"Устаревание, с", id::Int32,
                   Variant(0), id::Channels},
              Prop{id::Output, "Output", u"Вывод", id::String, Variant(""),
                   id::Channels},
              Prop{id::OutputTwoStaged, "OutputTwoStaged",
                   u"Двухэтапное управление", id::Boolean, Variant(true),
                   id::Channels},
              Prop{id::OutputCondition, "OutputCondition",
                   u"Условие управления", id::String, Variant(""),
                   id::Channels},
              Prop{id::DataItemType_Simulated, "Simulated", u"Эмуляция",
                   id::Boolean, Variant(false), id::Simulation},
              DeclaredReference{id::HasSimulationSignal, id::Simulation,
                                "HasSimulationSignal", u"Эмулируемый сигнал",
                                id::SimulationSignalType},
              DeclaredReference{id::ObjectHistoricalDb, id::History,
                                "ObjectHistoricalDb", u"База данных",
                                id::HistoricalDatabaseType},
          }),
      VariableTypeDecl(
          id::DiscreteItemType, "DiscreteItemType", u"Объект ТС",
          id::DataItemType, {},
          {
              Prop{id::Inverted, "Inverted", u"Инверсия", id::Boolean,
                   Variant(false), id::PropertyCategories_Conversion},
              DeclaredReference{id::HasTsFormat, id::Display, "HasTsFormat",
                                u"Параметры", id::TsFormatType},
          }),
      VariableTypeDecl(
          id::AnalogItemType, "AnalogItemType", u"Объект ТИТ", id::DataItemType,
          {},
          {
              Prop{id::DisplayFormat, "DisplayFormat", u"Формат", id::String,
                   Variant("0.####"), id::Display},
              Enum{id::AnalogConversionDataType,
                   id::AnalogConversionDataType_EnumStrings,
                   "AnalogConversionDataType",
                   u"Преобразование",
                   {u"Нет", u"Линейное"}},
              Prop{id::AnalogItemType_Conversion, "Conversion",
                   u"Преобразование", id::AnalogConversionDataType, Variant(0),
                   id::PropertyCategories_Conversion},
              Prop{id::Clamping, "Clamping", u"Ограничение диапазона",
                   id::Boolean, Variant(false), id::Filtering},
              Prop{id::EuLo, "EuLo", u"Логический минимимум", id::Double,
                   Variant(-100.0), id::PropertyCategories_Conversion},
              Prop{id::EuHi, "EuHi", u"Логический максимум", id::Double,
                   Variant(100.0), id::PropertyCategories_Conversion},
              Prop{id::IrLo, "IrLo", u"Физический минимимум", id::Double,
                   Variant(0.0), id::PropertyCategories_Conversion},
              Prop{id::IrHi, "IrHi", u"Физический максимум", id::Double,
                   Variant(65535.0), id::PropertyCategories_Conversion},
              // The limits are unset unless configured, never 0.
              Prop{id::LimitLo, "LimitLo", u"Уставка нижняя предаварийная",
                   id::Double, Variant(), id::Limits},
              Prop{id::LimitHi, "LimitHi", u"Уставка верхняя предаварийная",
                   id::Double, Variant(), id::Limits},
              Prop{id::LimitLoLo, "LimitLoLo", u"Уставка нижняя аварийная",
                   id::Double, Variant(), id::Limits},
              Prop{id::LimitHiHi, "LimitHiHi", u"Уставка верхняя аварийная",
                   id::Double, Variant(), id::Limits},
              Prop{id::EngineeringUnits, "EngineeringUnits",
                   u"Единицы измерения", id::LocalizedText, Variant(u""),
                   id::Display},
              Prop{id::Aperture, "Aperture", u"Апертура", id::Double,
                   Variant(0.0), id::Filtering},
              Prop{id::Deadband, "Deadband", u"Мертвая зона", id::Double,
                   Variant(0.0), id::Filtering},
          }),

      ObjectTypeDecl(
          id::ModbusLinkType, "ModbusLinkType", u"Направление MODBUS",
          id::LinkType, {},
          {
              Enum{id::ModbusLinkProtocol,
                   id::ModbusLinkProtocol_EnumStrings,
                   "ModbusLinkProtocol",
                   u"Тип протокола MODBUS",
                   {u"RTU", u"ASCII", u"TCP"}},
              Prop{id::ModbusLinkType_Protocol, "Protocol", u"Протокол",
                   id::ModbusLinkProtocol, Variant(0), kNone},
              Prop{id::RequestDelay, "RequestDelay", u"Задержка запроса, мс",
                   id::Int32, Variant(0), kNone},
          }),
      ObjectTypeDecl(
          id::ModbusDeviceType, "ModbusDeviceType", u"Устройство MODBUS",
          id::DeviceType, {id::ModbusLinkType},
          {
              Prop{id::ModbusDeviceType_Address, "Address", u"Адрес", id::Int32,
                   Variant(1), kNone},
              Prop{id::RepeatCount, "RepeatCount", u"Попыток повторов передачи",
                   id::Int32, Variant(3), kNone},
              Prop{id::ResponseTimeout, "ResponseTimeout",
                   u"Таймаут ответа, мс", id::Int32, Variant(1000), kNone},
          }),

      ObjectTypeDecl(id::UserType, "UserType", u"Пользователь",
                     id::BaseObjectType, {id::Users},
                     {
                         Prop{id::AccessRights, "AccessRights", u"Права",
                              id::Int32, Variant(0), kNone},
                     }),
      // The user "root" has no browse name.
      ServerNode{id::RootUser,
                 "",
                 u"root",
                 id::UserType,
                 id::Users,
                 {{id::AccessRights, Variant(3)}}},

      ObjectTypeDecl(
          id::Iec60870LinkType, "Iec60870LinkType", u"Направление МЭК-60870",
          id::LinkType, {},
          {
              Enum{id::Iec60870ProtocolType,
                   id::Iec60870ProtocolType_EnumStrings,
                   "Iec60870ProtocolType",
                   u"Тип протокола МЭК-60870",
                   {u"МЭК-60870-104", u"МЭК-60870-101"}},
              Prop{id::Iec60870LinkType_Protocol, "Protocol", u"Протокол",
                   id::Iec60870ProtocolType, Variant(0), kNone},
              Enum{id::Iec60870ModeType,
                   id::Iec60870ModeType_EnumStrings,
                   "Iec60870ModeType",
                   u"Режим МЭК-60870",
                   {u"Опрос", u"Ретрансляция", u"Прослушка"}},
              Prop{id::Mode, "Mode", u"Режим", id::Iec60870ModeType, Variant(0),
                   kNone},
              Prop{id::SendQueueSize, "SendQueueSize", u"Очередь передачи (K)",
                   id::Int32, Variant(12), kNone},
              Prop{id::ReceiveQueueSize, "ReceiveQueueSize",
                   u"Очередь приема (W)", id::Int32, Variant(8), kNone},
              Prop{id::ConnectTimeout, "ConnectTimeout",
                   u"Таймаут связи (T0), с", id::Int32, Variant(30), kNone},
              Prop{id::ConfirmationTimeout, "ConfirmationTimeout",
                   u"Таймаут подтверждения, с", id::Int32, Variant(5), kNone},
              Prop{id::TerminationTimeout, "TerminationTimeout",
                   u"Таймаут операции, с", id::Int32, Variant(20), kNone},
              Prop{id::DeviceAddressSize, "DeviceAddressSize",
                   u"Размер адреса устройства", id::Int32, Variant(2), kNone},
              Prop{id::CotSize, "CotSize", u"Размер причины передачи",
                   id::Int32, Variant(2), kNone},
              Prop{id::InfoAddressSize, "InfoAddressSize",
                   u"Размер адреса объекта", id::Int32, Variant(3), kNone},
              Prop{id::CollectData, "CollectData", u"Сбор данных", id::Boolean,
                   Variant(true), kNone},
              Prop{id::SendRetries, "SendRetries", u"Попыток повторов передачи",
                   id::Int32, Variant(0), kNone},
              Prop{id::CrcProtection, "CrcProtection", u"Защита CRC",
                   id::Boolean, Variant(false), kNone},
              Prop{id::SendTimeout, "SendTimeout", u"Таймаут передачи (T1), с",
                   id::Int32, Variant(5), kNone},
              Prop{id::ReceiveTimeout, "ReceiveTimeout",
                   u"Таймаут приема (T2), с", id::Int32, Variant(10), kNone},
              Prop{id::IdleTimeout, "IdleTimeout", u"Таймаут простоя (T3), с",
                   id::Int32, Variant(30), kNone},
              Prop{id::AnonymousMode, "AnonymousMode", u"Анонимный режим",
                   id::Boolean, Variant(false), kNone},
          }),
      ObjectTypeDecl(
          id::Iec60870DeviceType, "Iec60870DeviceType", u"Устройство МЭК-60870",
          id::DeviceType, {id::Iec60870LinkType},
          Concat(
              {
                  Prop{id::Iec60870DeviceType_Address, "Address", u"Адрес",
                       id::Int32, Variant(1), kNone},
                  Prop{id::LinkAddress, "LinkAddress", u"Адрес коммутатора",
                       id::Int32, Variant(1), kNone},
                  Prop{id::InterrogateOnStart, "InterrogateOnStart",
                       u"Полный опрос при запуске", id::Boolean, Variant(true),
                       kNone},
                  Prop{id::InterrogationPeriod, "InterrogationPeriod",
                       u"Период полного опроса, с", id::Int32, Variant(0),
                       kNone},
                  Prop{id::SynchronizeClockOnStart, "SynchronizeClockOnStart",
                       u"Синхронизация часов при запуске", id::Boolean,
                       Variant(false), kNone},
                  Prop{id::ClockSynchronizationPeriod,
                       "ClockSynchronizationPeriod",
                       u"Период синхронизации часов, с", id::Int32, Variant(0),
                       kNone},
                  Prop{id::UtcTime, "UtcTime", u"Время UTC", id::Boolean,
                       Variant(false), kNone},
              },
              GroupPollPeriods())),

      ObjectTypeDecl(id::Iec61850LogicalNodeType, "Iec61850LogicalNodeType",
                     u"Логический узел МЭК-61850", id::BaseObjectType, {}, {}),
      VariableTypeDecl(id::Iec61850DataVariableType, "Iec61850DataVariableType",
                       u"Объект данных МЭК-61850", id::BaseVariableType, {},
                       {}),
      ObjectTypeDecl(id::Iec61850ControlObjectType, "Iec61850ControlObjectType",
                     u"Объект управления МЭК-61850", id::BaseObjectType, {},
                     {}),
      ObjectTypeDecl(
          id::Iec61850DeviceType, "Iec61850DeviceType", u"Устройство МЭК-61850",
          id::DeviceType, {id::Devices},
          {
              Component{id::Model, "Model", u"Модель",
                        id::Iec61850LogicalNodeType},
              Prop{id::Host, "Host", u"Хост", id::String, Variant(""), kNone},
              Prop{id::Port, "Port", u"Порт", id::Int32, Variant(102), kNone},
          }),
      ObjectTypeDecl(id::ConfigurableObject, "ConfigurableObject",
                     u"Параметр МЭК-61850", id::BaseObjectType,
                     {id::ConfigurableObject},
                     {
                         Prop{id::ConfigurableObject_Address, "Address",
                              u"Адрес", id::String, Variant(""), kNone},
                     }),
      ObjectTypeDecl(id::RCB, "RCB", u"RCB МЭК-61850", id::ConfigurableObject,
                     {id::Iec61850DeviceType}, {}),

      ObjectTypeDecl(
          id::TransmissionItemType, "TransmissionItemType", u"Ретрансляция",
          id::BaseObjectType, {id::TransmissionItems},
          {
              // Any variable may be a source.
              DeclaredReference{id::IecTransmitSource, kNone,
                                "IecTransmitSource", u"Объект источник",
                                id::BaseVariableType},
              DeclaredReference{id::IecTransmitTargetDevice, kNone,
                                "IecTransmitTargetDevice",
                                u"Устройство приемник", id::DeviceType},
              Prop{id::InfoAddress, "InfoAddress", u"Адрес объекта приемника",
                   id::Int32, Variant(1), kNone},
          }),

      TopFolder(id::Aliases, "Aliases", u"Алиасы"),
      ObjectTypeDecl(id::AliasType, "AliasType", u"Алиас", id::BaseObjectType,
                     {}, {}),
      PlainReferenceType{id::AliasOf, "AliasOf", LocalizedText()},

      // The file types are plain nodes; their two properties have no
      // modelling rule and no category.
      TopFolder(id::FileSystem, "FileSystem", u"Файлы"),
      GenericNode{NodeClass::ObjectType, id::FileDirectoryType,
                  "FileDirectoryType", u"Папка", kNone, id::BaseObjectType,
                  id::HasSubtype, kNone, std::nullopt},
      GenericNode{NodeClass::VariableType, id::FileType, "FileType", u"Файл",
                  kNone, id::BaseVariableType, id::HasSubtype, id::ByteString,
                  std::nullopt},
      GenericNode{NodeClass::Variable, id::LastUpdateTime, "LastUpdateTime",
                  u"Время изменения", id::PropertyType, id::FileType,
                  id::HasProperty, id::DateTime, Variant(base::Time())},
      GenericNode{NodeClass::Variable, id::Size, "Size", u"Размер, байт",
                  id::PropertyType, id::FileType, id::HasProperty, id::UInt64,
                  Variant(uint64_t{0})},
  };
  return *steps;
}

// Inherits from all the lambdas and puts their call operators into one overload set, so std::visit
// can pick the one that matches the alternative held. An alternative that no lambda accepts is a
// compile error, which guards against adding a step or member kind without building it.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
// Tells C++17 how to deduce the base classes from the lambdas in Overloaded{...}; without it that
// version cannot deduce the arguments of an aggregate.
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// Turns steps into nodes. It keeps no record of what it has built: the address space is its
// memory, and steps must be fed in table order.
class ModelBuilder {
 public:
  // Both arguments are kept by reference and must outlive the builder. The generic factory works
  // on the same address space, so nodes from either route can refer to each other.
  ModelBuilder(AddressSpaceImpl& address_space, NodeFactory& node_factory)
      : address_space_(address_space),
        node_factory_(node_factory),
        generic_factory_(address_space) {}

  // Builds one step, whichever kind it is. Exceptions from a handler pass through to the caller.
  void Build(const Step& step) {
    std::visit(Overloaded{
                   [this](const ServerNode& node) { BuildServerNode(node); },
                   [this](const GenericNode& node) { BuildGenericNode(node); },
                   [this](const TypeDecl& type) { BuildType(type); },
                   [this](const PlainReferenceType& type) {
                     // The overload without a source type, target type and category. Members of a
                     // type use the longer one, where the declaring type is the source.
                     AddReferenceType(address_space_, type.id,
                                      scada::QualifiedName(type.browse_name),
                                      type.display_name);
                   },
               },
               step);
  }

 private:
  // Translates the step into a NodeState and leaves the choice of class to the server's factory.
  // The data type and value attributes stay unset, because a ServerNode carries neither.
  void BuildServerNode(const ServerNode& node) {
    scada::NodeState state;
    state.node_id = node.id;
    // Fixed, so this route makes objects only. A variable or a type has to be a GenericNode or a
    // TypeDecl.
    state.node_class = NodeClass::Object;
    state.type_definition_id = node.type_definition;
    state.parent_id = node.parent;
    // Also fixed: a ServerNode has no reference type field and hangs under its parent by
    // Organizes, whether that parent is ObjectsFolder or another folder.
    state.reference_type_id = id::Organizes;
    state.attributes.browse_name = scada::QualifiedName(node.browse_name);
    state.attributes.display_name = node.display_name;
    state.properties = node.properties;
    // A refused node is simply missing; the links to it are skipped.
    node_factory_.CreateNode(state);
  }

  // Copies the fields one to one. Nothing is derived from the node class, so the table entry must
  // itself combine class, parent, reference type and data type sensibly.
  void BuildGenericNode(const GenericNode& node) {
    scada::NodeState state;
    state.node_id = node.id;
    state.node_class = node.node_class;
    state.type_definition_id = node.type_definition;
    state.parent_id = node.parent;
    // HasSubtype for types, HasProperty for the two file properties, Organizes for folders.
    state.reference_type_id = node.reference_type;
    state.attributes.browse_name = scada::QualifiedName(node.browse_name);
    state.attributes.display_name = node.display_name;
    state.attributes.data_type = node.data_type;
    // Stays std::nullopt when the step has none, so the node is created without a value attribute.
    state.attributes.value = node.value;
    // A status thrown here (a duplicate id) ends the build.
    generic_factory_.CreateNode(state);
  }

  // Makes the type first, then its Creates references, then its members, because both later stages
  // refer to the type by its id. When the type cannot be made, all of its members are skipped
  // along with the references.
  void BuildType(const TypeDecl& type) {
    scada::QualifiedName browse_name(type.browse_name);
    // The two helpers return pointers to different classes, and the conditional operator needs one
    // common type. The cast on the first branch gives it TypeDefinition, to which the second
    // converts.
    scada::TypeDefinition* made =
        type.node_class == NodeClass::ObjectType
            ? static_cast<scada::TypeDefinition*>(
                  AddObjectType(address_space_, type.id, browse_name,
                                type.display_name, type.supertype))
            : AddVariableType(address_space_, type.id, browse_name,
                              type.display_name, id::BaseDataType,
                              type.supertype);
    // A type that was there before keeps its references as they are.
    if (!made) return;
    // The reference runs from the creator to the type: for ModbusDeviceType it is Creates from
    // ModbusLinkType. An empty list, as for AnalogItemType, adds nothing.
    for (const NodeId& source : type.created_by)
      scada::AddReference(address_space_, id::Creates, source, type.id);
    // Keeps the order of the list, so an enumeration is in place when the property after it asks
    // for it as a data type.
    for (const Member& member : type.members) BuildMember(type.id, member);
  }

  // Adds one member to a type that is already in the address space. The lambdas capture by
  // reference, which is fine because std::visit calls them before this method returns.
  void BuildMember(const NodeId& type_id, const Member& member) {
    std::visit(
        Overloaded{
            [&](const Prop& prop) {
              // The owner, the property and the category are three NodeIds in a row; a mix-up
              // would compile. The null category is passed on as it is.
              AddProperty(address_space_, type_id, prop.id, prop.category,
                          scada::QualifiedName(prop.browse_name),
                          prop.display_name, prop.data_type,
                          prop.default_value);
            },
            [&](const DataVar& variable) {
              // The display name is the browse name widened to UTF-16, so "MessagesIn" is shown
              // under that very text and not in Russian.
              AddDataVariable(address_space_, type_id, variable.id,
                              scada::QualifiedName(variable.browse_name),
                              scada::ToLocalizedText(variable.browse_name),
                              variable.data_type, variable.default_value);
            },
            [&](const Enum& enumeration) {
              // The owning type is not passed: an enumeration is a data type in its own right and
              // is tied to the type only through the property that uses it. Its place in the
              // member list matters just for the order of building.
              AddEnumDataType(address_space_, enumeration.id,
                              enumeration.enum_strings_id,
                              scada::QualifiedName(enumeration.browse_name),
                              enumeration.display_name, enumeration.texts);
            },
            [&](const DeclaredReference& reference) {
              // The declaring type is the source and target_type the other end: HasTsFormat leads
              // from DiscreteItemType to TsFormatType.
              AddReferenceType(address_space_, type_id, reference.id,
                               reference.category,
                               scada::QualifiedName(reference.browse_name),
                               reference.display_name, reference.target_type);
            },
            [&](const Component& component) {
              BuildComponent(type_id, component);
            },
        },
        member);
  }

  // Creates the object and then links it by hand, with no helper as for the other members. The
  // node comes first because the references name their ends by id and need to find it in the
  // address space.
  void BuildComponent(const NodeId& type_id, const Component& component) {
    // An id that is already taken leaves the existing node as it is: it gets no type definition,
    // no modelling rule and no link to this owner.
    if (address_space_.GetNode(component.id)) return;
    // Ownership moves to the address space with the unique_ptr. The raw pointer that comes back is
    // used just to see whether the node was accepted.
    scada::Node* object =
        address_space_.AddNode(std::make_unique<scada::GenericObject>(
            component.id, scada::QualifiedName(component.browse_name),
            component.display_name));
    if (!object) return;
    // Runs from the object to its type, for example from Model to Iec61850LogicalNodeType.
    scada::AddReference(address_space_, id::HasTypeDefinition, component.id,
                        component.type_definition);
    // Mandatory means in OPC UA terms that each instance of the owning type has this component.
    scada::AddReference(address_space_, id::HasModellingRule, component.id,
                        id::ModellingRule_Mandatory);
    // Runs the other way from the two before it: the owning type is the source and the component
    // the target.
    scada::AddReference(address_space_, id::HasComponent, type_id,
                        component.id);
  }

  AddressSpaceImpl& address_space_;
  NodeFactory& node_factory_;
  // Made from the address space passed to the constructor, and used for GenericNode steps alone.
  GenericNodeFactory generic_factory_;
};

}  // namespace

// Expects an address space that already holds the standard nodes the table builds on, such as
// ObjectsFolder, FolderType and DeviceType, but none of the table's own. On a second run over the
// same address space the types would be passed over, but the generic nodes, HasPropertyCategory
// being the first, would hit their own ids and end the build with a thrown status. Nothing is
// rolled back in that case: nodes from earlier steps stay.
void CreateScadaAddressSpace(AddressSpaceImpl& address_space,
                             NodeFactory& node_factory) {
  // Lives for this call only; the nodes belong to the address space and remain after it.
  ModelBuilder builder(address_space, node_factory);
  // One pass, strictly front to back. Sorting, filtering or running steps in parallel would break
  // references to nodes that do not exist yet.
  for (const Step& step : ModelSteps()) builder.Build(step);
}
