/*
 * Builds the server's type model into an in-memory address space and compares the result with a
 * table written out by hand. The table drives two of the tests: one compares each node's
 * attributes and links with its row, the other compares the order of declarations under each type.
 * The remaining tests spell out their expectations for reference order, enumeration texts, the
 * states handed to the server's factory, refused nodes and a repeated build. A recording factory
 * plays the server's part, so a test can see what was asked for and choose what is refused.
 * Refusals must be set before the build starts, and a test that needs several builds from scratch
 * makes its own spaces.
 */
#include "core/type_model/scada_address_space.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node.h"
#include "core/address_space/node_factory.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/plain_node_factory_for_testing.h"
#include "core/address_space/variable.h"
#include "core/data_value.h"
#include "core/node_class.h"
#include "core/node_state.h"
#include "core/standard_node_ids.h"
#include "core/status.h"

namespace {

using scada::LocalizedText;
using scada::NodeClass;
using scada::NodeId;
using scada::Variant;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace id = scada::id;

// The model's ids are written as numbers here, checked by hand against the
// documented table rather than taken from the id constants.
NodeId N(uint32_t number) { return NodeId(number, 7); }

// Stands in for the server node manager's factory: records every state, and
// makes a plain node for it (without its property values, which need the
// server's classes) so that later links resolve. Ids in `refused` are
// refused without making anything.
class RecordingNodeFactory : public NodeFactory {
 public:
  // `plain_` is made from the parameter and not from the member, so it does not depend on the
  // order of the two fields. Both work on the caller's address space, which must outlive this
  // factory.
  explicit RecordingNodeFactory(AddressSpaceImpl& address_space)
      : address_space_(address_space), plain_(address_space) {}

  // Records the state before any check, so `states` counts requests and not nodes: a refused or
  // duplicate request is in it too. SecondBuildThrowsAndDestroysNothing relies on this for its
  // count.
  Result CreateNode(const scada::NodeState& node_state) override {
    states.push_back(node_state);
    // A refusal leaves the address space untouched and returns a null node with a bad status, as
    // the build has to cope with from the server's factory.
    if (refused.count(node_state.node_id))
      return {scada::StatusCode::Bad_WrongTypeId, nullptr};
    // Makes a refusal spread to instances: with N(29) refused, the later request for N(234) names
    // a parent that does not exist and is turned down here, although N(234) itself is not in
    // `refused`.
    if (!address_space_.GetNode(node_state.parent_id))
      return {scada::StatusCode::Bad_WrongParentId, nullptr};
    // A duplicate id gets this far, because its parent exists, and is then refused by the plain
    // factory.
    return plain_.CreateNode(node_state);
  }

  // In the order of the calls, over all builds made with this factory; nothing clears it between
  // two builds.
  std::vector<scada::NodeState> states;
  // Looked up on each call, so an id has to be inserted before the build reaches that node.
  std::set<NodeId> refused;

 private:
  // Not owned; used here just to look up the parent.
  AddressSpaceImpl& address_space_;
  PlainNodeFactoryForTesting plain_;
};

// One node of the model. `inverse_type`/`inverse_node` is the reference
// that places it: its supertype, its declaring type or its folder. For
// variables also the data type, the value and the property category (0 for
// none); for variable types the data type; for objects the type definition.
struct Row {
  // The numeric part of the id; `N(number)` gives the full id in namespace 7.
  uint32_t number;
  NodeClass node_class;
  // A borrowed pointer, like `display_name`. The text must live as long as the row, so it has to
  // be a literal or a string that is never destroyed.
  const char* browse_name;
  const char16_t* display_name;
  // Read from the node's side: the test looks for this pair among the inverse references. For
  // N(141) it is HasProperty and N(115), that is, N(115) has N(141) as a property.
  NodeId inverse_type;
  NodeId inverse_node;
  // Stays null for rows whose class has no data type; the test reads it for variables and variable
  // types alone.
  NodeId data_type = {};
  // Null means that the variable must hold no value, which is not the same as zero: `Variant(0)`
  // and a null `Variant` do not compare equal.
  Variant value = {};
  // The number of a folder under N(310), for example 313 for `Channels`. Zero makes the test
  // insist that the node has no category reference, so it is a checked expectation and not a
  // skipped one.
  uint32_t category = 0;
  // Compared for objects alone. Variables get theirs from the reference that places them, see
  // ModelMatchesTheTable.
  NodeId type_definition = {};
};

// The default parent suits the top folders; the property categories pass N(310) instead. The data
// type, value and category are filled with empty values just to reach the type definition, which
// is the last field.
Row Folder(uint32_t number, const char* name, const char16_t* display,
           NodeId parent = id::ObjectsFolder) {
  return {number, NodeClass::Object, name, display,
          id::Organizes, parent, {}, {}, 0, id::FolderType};
}
// A built-in instance under its folder.
Row Instance(uint32_t number, const char* name, const char16_t* display,
             NodeId parent, NodeId type_definition) {
  // Differs from a folder row in its type definition alone: the instance is also placed by
  // Organizes, not by HasComponent.
  return {number, NodeClass::Object, name, display,
          id::Organizes, parent, {}, {}, 0, type_definition};
}
// The fields after the supertype keep their defaults, since an object type has neither a data type
// nor a value.
Row ObjType(uint32_t number, const char* name, const char16_t* display,
            NodeId supertype) {
  return {number,  NodeClass::ObjectType, name,
          display, id::HasSubtype,        supertype};
}
// Variable types do carry a data type, so the default is BaseDataType and not a null id. N(306) is
// the row that passes another one, ByteString.
Row VarType(uint32_t number, const char* name, const char16_t* display,
            NodeId supertype, NodeId data_type = id::BaseDataType) {
  return {number,  NodeClass::VariableType, name,     display,
          id::HasSubtype, supertype,        data_type};
}
Row RefType(uint32_t number, const char* name, const char16_t* display) {
  // The supertype is fixed because the model's reference types all sit directly below
  // NonHierarchicalReferences; one placed elsewhere would need a row of its own.
  return {number,  NodeClass::ReferenceType, name,
          display, id::HasSubtype,           id::NonHierarchicalReferences};
}
Row Enum(uint32_t number, const char* name, const char16_t* display) {
  // Enumerations are subtypes of Int32, which is why the properties typed by them, such as N(172),
  // have plain integers like `Variant(0)` as values.
  return {number,  NodeClass::DataType, name,
          display, id::HasSubtype,      id::Int32};
}
// Here the declaring node is a data type, not an object or variable type. The value is left null
// because ModelMatchesTheTable skips it for this browse name; EnumerationTexts compares the texts
// instead.
Row EnumStrings(uint32_t number, uint32_t enumeration) {
  return {number,          NodeClass::Variable, "EnumStrings",    u"",
          id::HasProperty, N(enumeration),      id::LocalizedText};
}
// HasProperty in this row does more than place the node: the test also derives from it that the
// type definition must be PropertyType. `type` and `category` are bare numbers of namespace 7.
Row Prop(uint32_t number, uint32_t type, const char* name,
         const char16_t* display, NodeId data_type, Variant value,
         uint32_t category = 0) {
  return {number,    NodeClass::Variable, name,
          display,   id::HasProperty,     N(type),
          data_type, std::move(value),    category};
}
// HasComponent makes the test expect BaseVariableType as the type definition. The data type is
// always Int32, so a data variable of another type, such as the Boolean N(248), is written out in
// full.
Row DataVar(uint32_t number, uint32_t type, const char* name,
            const char16_t* display, Variant value) {
  return {number,    NodeClass::Variable, name,
          display,   id::HasComponent,    N(type),
          id::Int32, std::move(value)};
}

// Every node of namespace 7 after the build, in the order it is made.
std::vector<Row> ExpectedModel() {
  // For variables that start without a value: the data variables of N(20) and the four limits of
  // N(76). Their status must still be Good.
  const Variant kEmpty;
  // The order of rows counts within one type, because DeclarationsFollowTheirTablesInOrder takes
  // its expected order from here. Ids need not ascend: under N(116), 253 comes before 252 and 255
  // before 254. Sorting these rows by number would break that test.
  std::vector<Row> rows = {
      Folder(24, "DataItems", u"Все объекты"),
      Folder(30, "Devices", u"Все оборудование"),
      Folder(29, "Users", u"Пользователи"),
      Folder(27, "TsFormats", u"Форматы"),
      Folder(28, "SimulationSignals", u"Эмулируемые сигналы"),
      Folder(12, "HistoricalDatabases", u"Базы данных"),
      Folder(33, "TransmissionItems", u"Ретрансляция"),
      RefType(311, "HasPropertyCategory", u"Категория свойства"),
      Folder(310, "PropertyCategories", u"Категории свойств"),
      Folder(312, "General", u"Общие", N(310)),
      Folder(313, "Channels", u"Каналы", N(310)),
      Folder(314, "Conversion", u"Преобразование", N(310)),
      Folder(315, "Filtering", u"Фильтрация", N(310)),
      Folder(316, "Display", u"Отображение", N(310)),
      Folder(317, "History", u"Архивирование", N(310)),
      Folder(318, "Simulation", u"Эмуляция", N(310)),
      Folder(319, "Limits", u"Уставки", N(310)),

      // Static, made before the build.
      RefType(297, "Creates", u""),
      ObjType(115, "DeviceType", u"Устройство", id::BaseObjectType),
      {141, NodeClass::Variable, "Disabled", u"Отключено", id::HasProperty,
       N(115), id::Boolean, Variant(true)},
      {248, NodeClass::Variable, "Online", u"Связь", id::HasComponent, N(115),
       id::Boolean, Variant(false)},
      {249, NodeClass::Variable, "Enabled", u"Включено", id::HasComponent,
       N(115), id::Boolean, Variant(false)},

      ObjType(116, "LinkType", u"Направление", N(115)),
      Prop(142, 116, "TransportString", u"Транспорт", id::String, Variant("")),
      DataVar(250, 116, "ConnectCount", u"ConnectCount", Variant(0)),
      DataVar(251, 116, "ActiveConnections", u"ActiveConnections", Variant(0)),
      DataVar(253, 116, "MessagesOut", u"MessagesOut", Variant(0)),
      DataVar(252, 116, "MessagesIn", u"MessagesIn", Variant(0)),
      DataVar(255, 116, "BytesOut", u"BytesOut", Variant(0)),
      DataVar(254, 116, "BytesIn", u"BytesIn", Variant(0)),

      VarType(67, "SimulationSignalType", u"Эмулируемый сигнал",
              id::BaseVariableType),
      Enum(326, "SimulationSignalTypeEnum", u"Тип эмуляции"),
      EnumStrings(327, 326),
      Prop(172, 67, "Type", u"Тип", N(326), Variant(0)),
      Prop(173, 67, "Period", u"Период, мс", id::Int32, Variant(60000)),
      Prop(174, 67, "Phase", u"Фаза, мс", id::Int32, Variant(0)),
      Prop(175, 67, "UpdateInterval", u"Обновление, мс", id::Int32,
           Variant(1000)),

      ObjType(20, "HistoricalDatabaseType", u"База данных", id::BaseObjectType),
      Prop(171, 20, "Depth", u"Глубина, дн", id::Int32, Variant(1)),
      DataVar(240, 20, "WriteValueDuration", u"WriteValueDuration", kEmpty),
      DataVar(241, 20, "PendingTaskCount", u"PendingTaskCount", kEmpty),
      DataVar(242, 20, "EventCleanupDuration", u"EventCleanupDuration", kEmpty),
      DataVar(243, 20, "ValueCleanupDuration", u"ValueCleanupDuration", kEmpty),
      Instance(233, "System", u"Системная база данных", N(12), N(20)),

      ObjType(80, "TsFormatType", u"Формат", id::BaseObjectType),
      Prop(216, 80, "OpenLabel", u"Подпись 0", id::LocalizedText, Variant(u"")),
      Prop(217, 80, "CloseLabel", u"Подпись 1", id::LocalizedText,
           Variant(u"")),
      Prop(218, 80, "OpenColor", u"Цвет 0", id::Int32, Variant(0)),
      Prop(219, 80, "CloseColor", u"Цвет 1", id::Int32, Variant(0)),

      ObjType(62, "DataGroupType", u"Группа", id::BaseObjectType),
      Prop(292, 62, "Simulated", u"Эмуляция", id::Boolean, Variant(false), 318),
      VarType(239, "DataItemType", u"Объект", id::BaseVariableType),
      Prop(140, 239, "Alias", u"Алиас", id::String, Variant("")),
      Prop(144, 239, "Severity", u"Важность", id::Int32, Variant(1)),
      Prop(145, 239, "Input1", u"Основной ввод", id::String, Variant(""), 313),
      Prop(146, 239, "Input2", u"Резервный ввод", id::String, Variant(""), 313),
      Prop(151, 239, "Locked", u"Блокировка", id::Boolean, Variant(false), 313),
      Prop(149, 239, "StalePeriod", u"Устаревание, с", id::Int32, Variant(0),
           313),
      Prop(147, 239, "Output", u"Вывод", id::String, Variant(""), 313),
      Prop(309, 239, "OutputTwoStaged", u"Двухэтапное управление", id::Boolean,
           Variant(true), 313),
      Prop(148, 239, "OutputCondition", u"Условие управления", id::String,
           Variant(""), 313),
      Prop(143, 239, "Simulated", u"Эмуляция", id::Boolean, Variant(false),
           318),
      RefType(150, "HasSimulationSignal", u"Эмулируемый сигнал"),
      RefType(152, "ObjectHistoricalDb", u"База данных"),
      VarType(72, "DiscreteItemType", u"Объект ТС", N(239)),
      Prop(153, 72, "Inverted", u"Инверсия", id::Boolean, Variant(false), 314),
      RefType(154, "HasTsFormat", u"Параметры"),
      VarType(76, "AnalogItemType", u"Объект ТИТ", N(239)),
      Prop(155, 76, "DisplayFormat", u"Формат", id::String, Variant("0.####"),
           316),
      Enum(320, "AnalogConversionDataType", u"Преобразование"),
      EnumStrings(321, 320),
      Prop(156, 76, "Conversion", u"Преобразование", N(320), Variant(0), 314),
      Prop(157, 76, "Clamping", u"Ограничение диапазона", id::Boolean,
           Variant(false), 315),
      Prop(158, 76, "EuLo", u"Логический минимимум", id::Double,
           Variant(-100.0), 314),
      Prop(159, 76, "EuHi", u"Логический максимум", id::Double, Variant(100.0),
           314),
      Prop(160, 76, "IrLo", u"Физический минимимум", id::Double, Variant(0.0),
           314),
      Prop(161, 76, "IrHi", u"Физический максимум", id::Double,
           Variant(65535.0), 314),
      Prop(162, 76, "LimitLo", u"Уставка нижняя предаварийная", id::Double,
           kEmpty, 319),
      Prop(163, 76, "LimitHi", u"Уставка верхняя предаварийная", id::Double,
           kEmpty, 319),
      Prop(164, 76, "LimitLoLo", u"Уставка нижняя аварийная", id::Double,
           kEmpty, 319),
      Prop(165, 76, "LimitHiHi", u"Уставка верхняя аварийная", id::Double,
           kEmpty, 319),
      Prop(166, 76, "EngineeringUnits", u"Единицы измерения", id::LocalizedText,
           Variant(u""), 316),
      Prop(295, 76, "Aperture", u"Апертура", id::Double, Variant(0.0), 315),
      Prop(296, 76, "Deadband", u"Мертвая зона", id::Double, Variant(0.0), 315),

      ObjType(108, "ModbusLinkType", u"Направление MODBUS", N(116)),
      Enum(130, "ModbusLinkProtocol", u"Тип протокола MODBUS"),
      EnumStrings(303, 130),
      Prop(167, 108, "Protocol", u"Протокол", N(130), Variant(0)),
      Prop(299, 108, "RequestDelay", u"Задержка запроса, мс", id::Int32,
           Variant(0)),
      ObjType(118, "ModbusDeviceType", u"Устройство MODBUS", N(115)),
      Prop(168, 118, "Address", u"Адрес", id::Int32, Variant(1)),
      Prop(169, 118, "RepeatCount", u"Попыток повторов передачи", id::Int32,
           Variant(3)),
      Prop(298, 118, "ResponseTimeout", u"Таймаут ответа, мс", id::Int32,
           Variant(1000)),

      ObjType(16, "UserType", u"Пользователь", id::BaseObjectType),
      Prop(170, 16, "AccessRights", u"Права", id::Int32, Variant(0)),
      Instance(234, "", u"root", N(29), N(16)),

      ObjType(124, "Iec60870LinkType", u"Направление МЭК-60870", N(116)),
      Enum(322, "Iec60870ProtocolType", u"Тип протокола МЭК-60870"),
      EnumStrings(323, 322),
      Prop(176, 124, "Protocol", u"Протокол", N(322), Variant(0)),
      Enum(324, "Iec60870ModeType", u"Режим МЭК-60870"),
      EnumStrings(325, 324),
      Prop(177, 124, "Mode", u"Режим", N(324), Variant(0)),
      Prop(178, 124, "SendQueueSize", u"Очередь передачи (K)", id::Int32,
           Variant(12)),
      Prop(179, 124, "ReceiveQueueSize", u"Очередь приема (W)", id::Int32,
           Variant(8)),
      Prop(180, 124, "ConnectTimeout", u"Таймаут связи (T0), с", id::Int32,
           Variant(30)),
      Prop(181, 124, "ConfirmationTimeout", u"Таймаут подтверждения, с",
           id::Int32, Variant(5)),
      Prop(182, 124, "TerminationTimeout", u"Таймаут операции, с", id::Int32,
           Variant(20)),
      Prop(183, 124, "DeviceAddressSize", u"Размер адреса устройства",
           id::Int32, Variant(2)),
      Prop(184, 124, "CotSize", u"Размер причины передачи", id::Int32,
           Variant(2)),
      Prop(185, 124, "InfoAddressSize", u"Размер адреса объекта", id::Int32,
           Variant(3)),
      Prop(186, 124, "CollectData", u"Сбор данных", id::Boolean, Variant(true)),
      Prop(187, 124, "SendRetries", u"Попыток повторов передачи", id::Int32,
           Variant(0)),
      Prop(188, 124, "CrcProtection", u"Защита CRC", id::Boolean,
           Variant(false)),
      Prop(189, 124, "SendTimeout", u"Таймаут передачи (T1), с", id::Int32,
           Variant(5)),
      Prop(190, 124, "ReceiveTimeout", u"Таймаут приема (T2), с", id::Int32,
           Variant(10)),
      Prop(191, 124, "IdleTimeout", u"Таймаут простоя (T3), с", id::Int32,
           Variant(30)),
      Prop(192, 124, "AnonymousMode", u"Анонимный режим", id::Boolean,
           Variant(false)),
      ObjType(331, "Iec60870DeviceType", u"Устройство МЭК-60870", N(115)),
      Prop(193, 331, "Address", u"Адрес", id::Int32, Variant(1)),
      Prop(194, 331, "LinkAddress", u"Адрес коммутатора", id::Int32,
           Variant(1)),
      Prop(195, 331, "InterrogateOnStart", u"Полный опрос при запуске",
           id::Boolean, Variant(true)),
      Prop(196, 331, "InterrogationPeriod", u"Период полного опроса, с",
           id::Int32, Variant(0)),
      Prop(197, 331, "SynchronizeClockOnStart",
           u"Синхронизация часов при запуске", id::Boolean, Variant(false)),
      Prop(198, 331, "ClockSynchronizationPeriod",
           u"Период синхронизации часов, с", id::Int32, Variant(0)),
      Prop(294, 331, "UtcTime", u"Время UTC", id::Boolean, Variant(false)),
  };
  // Group n has id 199 + n; its names carry n in decimal.
  static const std::vector<std::string>* const group_names = [] {
    // Rows keep bare pointers from `c_str()`, and they outlive this function. The strings are
    // therefore made once, never freed and never changed afterwards, so the pointers stay valid
    // for each caller of ExpectedModel.
    auto* names = new std::vector<std::string>;
    // Numbers are not padded: n = 1 gives `Group1PollPeriod` and n = 16 gives `Group16PollPeriod`.
    for (int n = 1; n <= 16; ++n)
      names->push_back("Group" + std::to_string(n) + "PollPeriod");
    return names;
  }();
  // Kept for the whole run for the same reason as `group_names`; the display names are also held
  // in rows as bare pointers.
  static const std::vector<LocalizedText>* const group_texts = [] {
    auto* texts = new std::vector<LocalizedText>;
    for (int n = 1; n <= 16; ++n) {
      // `std::to_string` yields `char`, while the display text is made of UTF-16 units. Decimal
      // digits have the same code in both, so copying them one at a time is a correct conversion;
      // it would not be for letters outside ASCII.
      LocalizedText number;
      for (char c : std::to_string(n)) number.push_back(c);
      texts->push_back(u"Период опроса группы " + number + u", с");
    }
    return texts;
  }();
  // n = 1 gives id 200 and element 0, n = 16 gives id 215 and element 15. The rows are appended
  // here, right after N(294), because the group periods come last among the declarations of
  // N(331).
  for (int n = 1; n <= 16; ++n) {
    rows.push_back(Prop(199 + n, 331, (*group_names)[n - 1].c_str(),
                        (*group_texts)[n - 1].c_str(), id::Int32, Variant(0)));
  }
  // A second list, so that the generated rows can stand between the two literal ones and the whole
  // table stays in the order of the build.
  std::vector<Row> rest = {
      ObjType(289, "Iec61850LogicalNodeType", u"Логический узел МЭК-61850",
              id::BaseObjectType),
      VarType(291, "Iec61850DataVariableType", u"Объект данных МЭК-61850",
              id::BaseVariableType),
      ObjType(293, "Iec61850ControlObjectType", u"Объект управления МЭК-61850",
              id::BaseObjectType),
      ObjType(277, "Iec61850DeviceType", u"Устройство МЭК-61850", N(115)),
      {288, NodeClass::Object, "Model", u"Модель", id::HasComponent, N(277),
       {}, {}, 0, N(289)},
      Prop(278, 277, "Host", u"Хост", id::String, Variant("")),
      Prop(279, 277, "Port", u"Порт", id::Int32, Variant(102)),
      ObjType(285, "ConfigurableObject", u"Параметр МЭК-61850",
              id::BaseObjectType),
      Prop(283, 285, "Address", u"Адрес", id::String, Variant("")),
      ObjType(281, "RCB", u"RCB МЭК-61850", N(285)),

      ObjType(34, "TransmissionItemType", u"Ретрансляция", id::BaseObjectType),
      RefType(221, "IecTransmitSource", u"Объект источник"),
      RefType(224, "IecTransmitTargetDevice", u"Устройство приемник"),
      Prop(225, 34, "InfoAddress", u"Адрес объекта приемника", id::Int32,
           Variant(1)),

      Folder(300, "Aliases", u"Алиасы"),
      ObjType(301, "AliasType", u"Алиас", id::BaseObjectType),
      RefType(302, "AliasOf", u""),

      Folder(304, "FileSystem", u"Файлы"),
      ObjType(305, "FileDirectoryType", u"Папка", id::BaseObjectType),
      VarType(306, "FileType", u"Файл", id::BaseVariableType, id::ByteString),
      {307, NodeClass::Variable, "LastUpdateTime", u"Время изменения",
       id::HasProperty, N(306), id::DateTime, Variant(base::Time())},
      {308, NodeClass::Variable, "Size", u"Размер, байт", id::HasProperty,
       N(306), id::UInt64, Variant(uint64_t{0})},
  };
  // Copies the rows, with their text pointers; the literals pointed to live for the whole run.
  rows.insert(rows.end(), rest.begin(), rest.end());
  return rows;
}

// Turns references into plain id pairs, which can be compared and printed without touching the
// nodes again. The order of the list is kept, so comparing two results also compares the order of
// the links. For an inverse list the second id is the source of the reference.
std::vector<std::pair<NodeId, NodeId>> Links(const scada::References& list) {
  std::vector<std::pair<NodeId, NodeId>> links;
  for (const scada::Reference& reference : list)
    links.emplace_back(reference.type->id(), reference.node->id());
  return links;
}

// The forward references of one reference type, as target ids.
std::vector<NodeId> Targets(const scada::Node& node, const NodeId& type_id) {
  std::vector<NodeId> targets;
  for (const scada::Reference& reference : node.forward_references()) {
    // Compares the exact id: a reference whose type is a subtype of `type_id` is not counted. With
    // no match the result is empty, which the tests use to assert that a link is absent.
    if (reference.type->id() == type_id)
      targets.push_back(reference.node->id());
  }
  return targets;
}

// Holds one address space and one recording factory over it. GoogleTest makes a new fixture object
// for each test, so nodes, recorded states and refusals do not carry over from one test to the
// next.
class ScadaAddressSpaceTest : public ::testing::Test {
 protected:
  // Works on the fixture's own space and factory, so a second call in the same test meets the
  // nodes of the first one.
  void Build() { CreateScadaAddressSpace(space_, factory_); }

  scada::Node& Get(const NodeId& node_id) {
    scada::Node* node = space_.GetNode(node_id);
    EXPECT_TRUE(node) << node_id.ToString();
    return *node;
  }

  // Leaves out the standard nodes, which are in other namespaces, but includes nodes of namespace
  // 7 that were there before the build, such as N(115) and N(297). That is why the table has rows
  // for them.
  std::vector<NodeId> ModelIds() {
    std::vector<NodeId> ids;
    for (const scada::Node& node : space_.nodes()) {
      if (node.id().namespace_index() == 7) ids.push_back(node.id());
    }
    return ids;
  }

  // Must be declared before `factory_`, which takes a reference to it: members are constructed in
  // this order and destroyed in the reverse one.
  AddressSpaceImpl2 space_{nullptr};
  RecordingNodeFactory factory_{space_};
};

// Compares the model with the table in both directions. The id lists catch a node that is missing
// as well as one that has no row; after that each row is checked against its node. A new node in
// the model therefore needs a row, or this test fails.
TEST_F(ScadaAddressSpaceTest, ModelMatchesTheTable) {
  Build();
  const std::vector<Row> rows = ExpectedModel();

  std::vector<NodeId> expected_ids;
  for (const Row& row : rows) expected_ids.push_back(N(row.number));
  // Unordered, because the iteration order of the address space is not what is being tested.
  // Multiplicity does count, so a number entered twice in the table fails here.
  EXPECT_THAT(ModelIds(), ::testing::UnorderedElementsAreArray(expected_ids));

  for (const Row& row : rows) {
    // Adds the row's number to the messages of the checks below, which would otherwise be the same
    // for each row.
    SCOPED_TRACE(row.number);
    scada::Node* node = space_.GetNode(N(row.number));
    // An assertion and not an expectation, since the following lines use the pointer.
    ASSERT_TRUE(node);
    EXPECT_EQ(node->GetNodeClass(), row.node_class);
    EXPECT_EQ(node->browse_name(), scada::QualifiedName(row.browse_name));
    EXPECT_EQ(node->display_name(), LocalizedText(row.display_name));
    // Contains and not equality, since a node may be the target of further links. N(239), for
    // instance, is placed by HasSubtype from BaseVariableType and is also the target of a Creates
    // reference from N(62).
    EXPECT_THAT(
        Links(node->inverse_references()),
        ::testing::Contains(std::pair(row.inverse_type, row.inverse_node)));

    if (row.node_class == NodeClass::Object) {
      EXPECT_EQ(scada::GetTypeDefinitionId(*node), row.type_definition);
    }
    // The cast doubles as the class test: the block is entered for variable types alone.
    if (scada::VariableType* type = scada::AsVariableType(node)) {
      ASSERT_TRUE(type->data_type());
      EXPECT_EQ(type->data_type()->id(), row.data_type);
      // The model's variable types declare no default value; defaults belong to the property
      // declarations.
      EXPECT_TRUE(type->default_value().is_null());
    }

    if (scada::Variable* variable = scada::AsVariable(node)) {
      ASSERT_TRUE(variable->GetDataType());
      EXPECT_EQ(variable->GetDataType()->id(), row.data_type);
      scada::DataValue value = variable->GetValue();
      // Also holds for rows with a null value: N(162) has nothing to show but must not report a
      // bad or uncertain status.
      EXPECT_EQ(value.status_code, scada::StatusCode::Good);
      // The texts of the enumerations are checked in EnumerationTexts.
      if (row.browse_name != std::string("EnumStrings")) {
        // The condition above wraps `EnumStrings` in a `std::string` so that the characters are
        // compared; two `const char*` would be compared by address.
        EXPECT_EQ(value.value, row.value);
      }
      // The reference that places a variable decides its type definition: HasProperty goes with
      // PropertyType, HasComponent with BaseVariableType.
      bool is_property = row.inverse_type == id::HasProperty;
      EXPECT_EQ(scada::GetTypeDefinitionId(*node),
                is_property ? id::PropertyType : id::BaseVariableType);
      // Only the file properties and the enumerations' texts go without the
      // Mandatory rule.
      bool mandatory = row.number != 307 && row.number != 308 &&
                       row.browse_name != std::string("EnumStrings");
      EXPECT_EQ(Targets(*node, id::HasModellingRule),
                mandatory ? std::vector{id::ModellingRule_Mandatory}
                          : std::vector<NodeId>{});
      // Compares the whole list, so a property may have one category at most. N(292) must refer to
      // N(318) and to nothing else, while N(140), with category 0, must have no such reference.
      EXPECT_EQ(Targets(*node, N(311)), row.category
                                            ? std::vector{N(row.category)}
                                            : std::vector<NodeId>{});
    }
  }

  // The generated group rows above, spelled out once for the last group.
  EXPECT_EQ(Get(N(215)).browse_name(),
            scada::QualifiedName("Group16PollPeriod"));
  // Written as a literal, so that an error in the loop that assembles the expected texts cannot
  // hide behind the same error in the build: 199 + 16 = 215.
  EXPECT_EQ(Get(N(215)).display_name(),
            LocalizedText(u"Период опроса группы 16, с"));
}

// The table test asks just whether a declaration is there; this one asks in which order a type
// lists its declarations.
TEST_F(ScadaAddressSpaceTest, DeclarationsFollowTheirTablesInOrder) {
  Build();
  // For every type, its HasProperty and HasComponent declarations in the
  // order of the table.
  std::map<NodeId, std::vector<NodeId>> declarations;
  // Grouping keeps the order of the rows within each declaring node. Enumerations are included as
  // well: N(326) gets the single entry N(327).
  for (const Row& row : ExpectedModel()) {
    if (row.inverse_type == id::HasProperty ||
        row.inverse_type == id::HasComponent)
      declarations[row.inverse_node].push_back(N(row.number));
  }
  for (const auto& [type_id, expected] : declarations) {
    SCOPED_TRACE(type_id.ToString());
    std::vector<NodeId> declared;
    // Both reference types are collected in one pass because their relative order matters. N(277)
    // must list its component N(288) before the properties N(278) and N(279); two separate calls
    // of Targets would lose that.
    for (const scada::Reference& reference :
         Get(type_id).forward_references()) {
      if (reference.type->id() == id::HasProperty ||
          reference.type->id() == id::HasComponent)
        declared.push_back(reference.node->id());
    }
    EXPECT_EQ(declared, expected);
  }
  // Fixed counts, independent of the loop above, for the two types with long property tables.
  // Adding a property to either of them means changing the number here too.
  EXPECT_EQ(declarations[N(76)].size(), 14u);
  EXPECT_EQ(declarations[N(239)].size(), 10u);
}

// Compares complete forward lists for chosen types, with links between types, Creates references
// and subtypes included. An extra link, a lost one or a changed order of construction steps shows
// up here.
TEST_F(ScadaAddressSpaceTest, ForwardReferencesOfTypesInOrder) {
  Build();
  const NodeId creates = N(297);
  std::vector<std::pair<NodeId, NodeId>> data_item_type;
  // The expected order is that of declaration, not of the numbers: 151 and 149 come before 147,
  // and 309 stands between 147 and 148.
  for (uint32_t property : {140, 144, 145, 146, 151, 149, 147, 309, 148, 143})
    data_item_type.emplace_back(id::HasProperty, N(property));
  // The reference type itself is the model's own node: N(239) points to N(67) through N(150).
  // These links follow the properties and precede the subtypes, which are made later.
  data_item_type.emplace_back(N(150), N(67));
  data_item_type.emplace_back(N(152), N(20));
  data_item_type.emplace_back(id::HasSubtype, N(72));
  data_item_type.emplace_back(id::HasSubtype, N(76));
  EXPECT_THAT(Links(Get(N(239)).forward_references()),
              ElementsAreArray(data_item_type));

  // N(62) refers to itself by Creates, and does so before its property is declared; the link to
  // N(239) can come only after that type exists.
  EXPECT_THAT(
      Links(Get(N(62)).forward_references()),
      ElementsAre(std::pair(creates, N(62)), std::pair(id::HasProperty, N(292)),
                  std::pair(creates, N(239))));
  EXPECT_THAT(Links(Get(N(72)).forward_references()),
              ElementsAre(std::pair(id::HasProperty, N(153)),
                          std::pair(N(154), N(80))));
  // The links to the source and target types come before the property here, unlike N(239) and
  // N(72), where the properties come first.
  EXPECT_THAT(Links(Get(N(34)).forward_references()),
              ElementsAre(std::pair(N(221), id::BaseVariableType),
                          std::pair(N(224), N(115)),
                          std::pair(id::HasProperty, N(225))));
  EXPECT_THAT(Links(Get(N(277)).forward_references()),
              ElementsAre(std::pair(id::HasComponent, N(288)),
                          std::pair(id::HasProperty, N(278)),
                          std::pair(id::HasProperty, N(279)),
                          std::pair(creates, N(281))));
  // Just the Creates targets are compared, because N(285) also has forward links to its property
  // N(283) and its subtype N(281).
  EXPECT_EQ(Targets(Get(N(285)), creates), std::vector{N(285)});
  EXPECT_THAT(Links(Get(N(288)).forward_references()),
              ElementsAre(std::pair(id::HasTypeDefinition, N(289)),
                          std::pair(id::HasModellingRule,
                                    id::ModellingRule_Mandatory)));
}

// Lists the Creates references of the whole address space, so that one from an unexpected source
// is found too, and checks the category links of the reference types, which the row checks do not
// look at.
TEST_F(ScadaAddressSpaceTest, CreatesReferencesAndCategories) {
  Build();
  const NodeId creates = N(297);
  // Every Creates reference of the model, by source, in the order made.
  std::vector<std::pair<NodeId, NodeId>> all;
  // Walks all nodes and not just those of namespace 7, so a Creates reference starting at a
  // standard node would also be seen.
  for (const scada::Node& node : space_.nodes()) {
    for (NodeId target : Targets(node, creates))
      all.emplace_back(node.id(), target);
  }
  EXPECT_THAT(all, ::testing::UnorderedElementsAre(
                       std::pair(N(30), N(116)), std::pair(N(28), N(67)),
                       std::pair(N(12), N(20)), std::pair(N(27), N(80)),
                       std::pair(N(24), N(62)), std::pair(N(62), N(62)),
                       std::pair(N(62), N(239)), std::pair(N(108), N(118)),
                       std::pair(N(29), N(16)), std::pair(N(124), N(331)),
                       std::pair(N(30), N(277)), std::pair(N(285), N(285)),
                       std::pair(N(277), N(281)), std::pair(N(33), N(34))));
  // The comparison above ignores order. N(30) is the folder with two targets, so its order is
  // pinned here: N(116) is linked well before N(277) is made.
  EXPECT_EQ(Targets(Get(N(30)), creates), (std::vector{N(116), N(277)}));

  // The order of the category folders under N(310) is checked as well as their presence.
  EXPECT_EQ(Targets(Get(N(310)), id::Organizes),
            (std::vector{N(312), N(313), N(314), N(315), N(316), N(317), N(318),
                         N(319)}));
  // The declaring reference types are in their categories.
  EXPECT_EQ(Targets(Get(N(150)), N(311)), std::vector{N(318)});
  EXPECT_EQ(Targets(Get(N(152)), N(311)), std::vector{N(317)});
  EXPECT_EQ(Targets(Get(N(154)), N(311)), std::vector{N(316)});
  // A reference type without a category has no such link at all, not a link to `General`.
  EXPECT_TRUE(Targets(Get(N(221)), N(311)).empty());
  // No property refers to General.
  EXPECT_TRUE(Get(N(312)).inverse_references().size() == 1);
}

// Checks that each enumeration is tied to its texts in both ways the code can reach them, by
// `enum_strings()` and by the HasProperty reference, and that the texts are complete and in order.
TEST_F(ScadaAddressSpaceTest, EnumerationTexts) {
  Build();
  struct Case {
    uint32_t enumeration;
    uint32_t strings;
    // The position is the meaning: by the OPC UA rule for EnumStrings the text at index i names
    // value i. In N(321), value 0, the default of N(156), is therefore the first of two texts.
    // Reordering a list would rename stored values.
    std::vector<LocalizedText> texts;
  };
  const Case cases[] = {
      {326,
       327,
       {u"Случайный", u"Пилообразный", u"Скачкообразный", u"Синус",
        u"Косинус"}},
      {320, 321, {u"Нет", u"Линейное"}},
      {130, 303, {u"RTU", u"ASCII", u"TCP"}},
      {322, 323, {u"МЭК-60870-104", u"МЭК-60870-101"}},
      {324, 325, {u"Опрос", u"Ретрансляция", u"Прослушка"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enumeration);
    scada::DataType* type = scada::AsDataType(&Get(N(c.enumeration)));
    ASSERT_TRUE(type);
    ASSERT_TRUE(type->enum_strings());
    // Compares addresses: the data type must hold the very node that is registered under this id,
    // not another one with equal content.
    EXPECT_EQ(type->enum_strings(), space_.GetNode(N(c.strings)));
    EXPECT_EQ(Targets(*type, id::HasProperty), std::vector{N(c.strings)});
    // The value is one array of localized texts, so the length is compared too.
    EXPECT_EQ(type->enum_strings()->GetValue().value, Variant(c.texts));
  }
}

// Looks at the requests and not at the nodes made from them, because the plain factory drops the
// property values. The values for N(233) and N(234) are checked here and nowhere else in these
// tests.
TEST_F(ScadaAddressSpaceTest, ServerFactoryGetsTheStatesInOrder) {
  Build();
  struct Expected {
    uint32_t number;
    NodeId type_definition;
    NodeId parent;
    const char* browse_name;
    const char16_t* display_name;
    // Keyed by the id of the property declaration on the type. `System` gets 30 for N(171), whose
    // declaration has the default 1; `root` gets 3 for N(170), where the default is 0. Folders
    // leave the list empty.
    scada::NodeProperties properties;
  };
  const Expected expected[] = {
      {24, id::FolderType, id::ObjectsFolder, "DataItems", u"Все объекты"},
      {30, id::FolderType, id::ObjectsFolder, "Devices", u"Все оборудование"},
      {29, id::FolderType, id::ObjectsFolder, "Users", u"Пользователи"},
      {27, id::FolderType, id::ObjectsFolder, "TsFormats", u"Форматы"},
      {28, id::FolderType, id::ObjectsFolder, "SimulationSignals",
       u"Эмулируемые сигналы"},
      {12, id::FolderType, id::ObjectsFolder, "HistoricalDatabases",
       u"Базы данных"},
      {33, id::FolderType, id::ObjectsFolder, "TransmissionItems",
       u"Ретрансляция"},
      {233,
       N(20),
       N(12),
       "System",
       u"Системная база данных",
       {{N(171), Variant(30)}}},
      {234, N(16), N(29), "", u"root", {{N(170), Variant(3)}}},
      {300, id::FolderType, id::ObjectsFolder, "Aliases", u"Алиасы"},
      {304, id::FolderType, id::ObjectsFolder, "FileSystem", u"Файлы"},
  };
  // Must stop the test on a mismatch, since the loop indexes `states` by the positions of
  // `expected`.
  ASSERT_EQ(factory_.states.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].number);
    const scada::NodeState& state = factory_.states[i];
    EXPECT_EQ(state.node_id, N(expected[i].number));
    EXPECT_EQ(state.node_class, NodeClass::Object);
    EXPECT_EQ(state.type_definition_id, expected[i].type_definition);
    EXPECT_EQ(state.parent_id, expected[i].parent);
    EXPECT_EQ(state.reference_type_id, id::Organizes);
    EXPECT_EQ(state.attributes.browse_name,
              scada::QualifiedName(expected[i].browse_name));
    EXPECT_EQ(state.attributes.display_name,
              LocalizedText(expected[i].display_name));
    // An object has no data type and no value, so both attributes must be left unset and not
    // filled with defaults.
    EXPECT_TRUE(state.attributes.data_type.IsNull());
    EXPECT_FALSE(state.attributes.value.has_value());
    EXPECT_EQ(state.properties, expected[i].properties);
    // The request carries nothing but the node and its parent; links such as Creates are not
    // passed to this factory as part of the state.
    EXPECT_TRUE(state.references.empty());
    EXPECT_TRUE(state.children.empty());
  }
}

// Refuses each node of the server's factory in its own build and compares the number of nodes with
// that of a full build, which shows that nothing beyond the refused node and its instance is lost.
TEST_F(ScadaAddressSpaceTest, RefusedNodeIsMissingAndTheBuildGoesOn) {
  // Counted in a space of its own, so the fixture's space stays unbuilt for the last part of this
  // test. The count includes the nodes that were there before the build; they cancel out in the
  // comparison below.
  const size_t full_count = [] {
    AddressSpaceImpl2 space(nullptr);
    RecordingNodeFactory factory(space);
    CreateScadaAddressSpace(space, factory);
    return space.node_count();
  }();

  // Each node of the server's factory in turn; an instance also goes when
  // its folder is refused.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {24, 0}, {30, 0},  {29, 234}, {27, 0},  {28, 0},  {12, 233},
      {33, 0}, {233, 0}, {234, 0},  {300, 0}, {304, 0},
  };
  // Each case starts with a new space and factory, so neither nodes nor refusals of an earlier
  // case have an effect.
  for (auto [refused, dependent] : cases) {
    SCOPED_TRACE(refused);
    AddressSpaceImpl2 space(nullptr);
    RecordingNodeFactory factory(space);
    factory.refused.insert(N(refused));
    CreateScadaAddressSpace(space, factory);

    EXPECT_FALSE(space.GetNode(N(refused)));
    // Refusing N(29) also costs N(234), so two nodes are gone; refusing N(24) costs one. The types
    // those folders would have referred to must still be there, or the count would be lower.
    EXPECT_EQ(space.node_count(), full_count - (dependent ? 2 : 1));
    // The rest is built and linked, also after the refused node.
    EXPECT_TRUE(space.GetNode(N(308)));
    // N(116) is made by the generic factory after the top folders and derives from N(115), so this
    // shows that links between types survive a refusal earlier in the build.
    EXPECT_EQ(scada::AsTypeDefinition(space.GetNode(N(116)))->supertype(),
              space.GetNode(N(115)));
  }

  // Refusing the devices folder drops only its Creates references.
  factory_.refused.insert(N(30));
  // In a full build N(116) has two inverse references, HasSubtype from N(115) and Creates from
  // N(30). With the folder refused, the first one must remain alone.
  Build();
  EXPECT_TRUE(Get(N(116)).inverse_references().size() == 1);  // HasSubtype
}

// Takes a picture of the space after the first build, builds again, and requires the same node
// objects with the same links in the same order.
TEST_F(ScadaAddressSpaceTest, SecondBuildThrowsAndDestroysNothing) {
  Build();
  std::map<NodeId, std::pair<const scada::Node*,
                             std::vector<std::pair<NodeId, NodeId>>>>
      before;
  for (const scada::Node& node : space_.nodes()) {
    // Forward and inverse links are joined into one list. A link added on one side alone, or added
    // twice, changes the list and is noticed.
    auto links = Links(node.forward_references());
    auto inverse = Links(node.inverse_references());
    links.insert(links.end(), inverse.begin(), inverse.end());
    // The address is kept along with the links: a node that was replaced by an equal one would
    // have a different address.
    before[node.id()] = {&node, links};
  }

  // The server's factory refuses the duplicates (ignored); the generic
  // factory's duplicate ends the build.
  try {
    Build();
    // Reached only if the second build returns normally; without it the test would pass when no
    // exception is thrown.
    ADD_FAILURE() << "no exception";
  } catch (const scada::Status& status) {
    EXPECT_EQ(status.code(), scada::StatusCode::Bad_DuplicateNodeId);
  }
  // The first build makes 11 requests. The second one makes 7, for the top folders, and ends at
  // N(311), the first node of the generic factory. The refused duplicates count because CreateNode
  // records them before it checks.
  EXPECT_EQ(factory_.states.size(), 11u + 7u);

  // Equal counts, together with the address check for each node below, mean that nothing was added
  // or removed. The size has to be compared before the loop, because `before[...]` inserts an
  // entry for an unknown id; such an entry holds a null address and fails the check.
  ASSERT_EQ(space_.node_count(), before.size());
  for (const scada::Node& node : space_.nodes()) {
    auto links = Links(node.forward_references());
    auto inverse = Links(node.inverse_references());
    links.insert(links.end(), inverse.begin(), inverse.end());
    EXPECT_EQ(before[node.id()].first, &node);
    EXPECT_EQ(before[node.id()].second, links) << node.id().ToString();
  }
}

}  // namespace
