/*
 * Feeds `scada::NodeState` records to `NodeFactoryImpl::CreateNode` and checks the result from two
 * sides: the returned status and node, and what can then be found in the address space. Most tests
 * share a fixture whose type model is itself built through the factory, so a break in the factory
 * can fail them before their own first line runs. Accepted records are checked for the class made,
 * the property values under nested ids and the link to the parent. Refused ones are checked for
 * their status and for leaving no node or reference behind. Two tests set up a factory of their
 * own, one to supply the services that data items need, the other to work with a deliberately
 * broken type model.
 */
#include "server/node_managers/node_factory_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logger.h"
#include "core/address_space/address_space_impl2.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "core/type_model/type_model_builder.h"
#include "server/device/iec60870/iec_device.h"
#include "server/device/iec61850/configurable_object.h"
#include "server/device/iec61850/device.h"
#include "server/device/modbus/device.h"
#include "server/device/transmission_item.h"
#include "server/interfaces/data_item_delegate.h"
#include "server/interfaces/event_notifier.h"
#include "server/interfaces/variable_value_storage.h"
#include "server/items/analog_item.h"
#include "server/items/discrete_item.h"
#include "server/items/simulation_signal.h"
#include "server/logging/test_log_sink.h"
#include "server/node_managers/server_objects.h"
#include "server/storage/history/historical_database_impl.h"

namespace {

namespace id = scada::id;
using scada::NodeId;
using scada::Status;
using scada::StatusCode;

// The server's address space with its type model, built through the
// factory under test as the server builds it.
class NodeFactoryImplTest : public ::testing::Test {
 protected:
  // The type model is built in the body because it needs `factory_` complete. The context names
  // just the io_context and the address space, so the service pointers stay null; the factory can
  // still make folders, users, devices and signals, but no data items.
  NodeFactoryImplTest()
      : address_space_(std::make_shared<AddressSpaceImpl2>(
            std::make_shared<NestedLogger>())),
        factory_(NodeFactoryImplContext{io_context_, address_space_}) {
    CreateScadaAddressSpace(*address_space_, factory_);
  }

  // A record of |type_definition_id| organized under |parent_id|.
  static scada::NodeState Record(
      NodeId node_id, NodeId type_definition_id, NodeId parent_id,
      scada::NodeClass node_class = scada::NodeClass::Object) {
    // Attributes and properties stay empty, so a test that adds none gets the names of the class
    // and the defaults of the type.
    scada::NodeState state;
    state.node_id = std::move(node_id);
    state.node_class = node_class;
    state.type_definition_id = std::move(type_definition_id);
    state.parent_id = std::move(parent_id);
    state.reference_type_id = id::Organizes;
    return state;
  }

  // The valid baseline: tests that need a refusal start from this record and spoil parts of it, so
  // it must itself be accepted by the factory.
  static scada::NodeState UserRecord(NodeId node_id) {
    scada::NodeState state =
        Record(std::move(node_id), id::UserType, id::Users);
    state.attributes.browse_name = scada::QualifiedName("operator");
    state.attributes.display_name = u"Оператор";
    state.properties = {{id::AccessRights, scada::Variant(7)}};
    return state;
  }

  // Null for an id that is not registered; the tests use that to prove a node's absence.
  scada::Node* Node(const NodeId& node_id) {
    return address_space_->GetNode(node_id);
  }

  // A node that is not a variable gives an empty Variant, so a wrong node shows up as a failed
  // comparison with the expected value rather than as a null dereference.
  scada::Variant ValueOf(const NodeId& node_id) {
    scada::Variable* variable = scada::AsVariable(Node(node_id));
    return variable ? variable->GetValue().value : scada::Variant();
  }

  // The order of these members matters: the factory's context holds a reference to `io_context_`
  // and a copy of the `address_space_` pointer, so both must be constructed before `factory_` and
  // destroyed after it.
  boost::asio::io_context io_context_;
  std::shared_ptr<AddressSpaceImpl2> address_space_;
  NodeFactoryImpl factory_;
};

// Creates nothing itself: it looks at what the fixture's constructor has already put into the
// address space through the factory.
TEST_F(NodeFactoryImplTest, TypeModelGetsItsServerObjects) {
  // The top folders, Aliases and FileSystem are plain folders under the
  // Objects folder.
  for (const NodeId& folder_id :
       {id::Users, id::TsFormats, id::Aliases, id::FileSystem}) {
    SCOPED_TRACE(scada::NodeIdToScadaString(folder_id));
    scada::Node* folder = Node(folder_id);
    ASSERT_NE(folder, nullptr);
    EXPECT_NE(dynamic_cast<scada::GenericObject*>(folder), nullptr);
    EXPECT_EQ(scada::GetParent(*folder), Node(id::ObjectsFolder));
    EXPECT_TRUE(scada::IsInstanceOf(folder, id::FolderType));
  }
  // The built-in user, with its property under a nested id.
  auto* root = dynamic_cast<User*>(Node(id::RootUser));
  // ASSERT rather than EXPECT, since the next line dereferences the pointer; the same holds for
  // the other casts in these tests.
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->access_rights(), 3);
  // A nested id is the text of the parent's id, "!" and the browse name, so this line also pins
  // the built-in user's id to SCADA.234, as the Depth check below pins the database's to
  // SCADA.233.
  EXPECT_EQ(ValueOf(scada::NodeIdFromScadaString("SCADA.234!AccessRights")),
            scada::Variant(3));
  // The "System" historical database, keeping 30 days.
  auto* system = dynamic_cast<HistoricalDatabaseImpl*>(Node(id::System));
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(ValueOf(scada::NodeIdFromScadaString("SCADA.233!Depth")),
            scada::Variant(30));
}

TEST_F(NodeFactoryImplTest, HistoricalDatabaseRecordBecomesADatabase) {
  // The text form replaces the namespace index with a name: number 5 in namespace 6 is written
  // HISTORICAL_DB.5, which is the prefix of the nested ids looked up below.
  scada::NodeState state =
      Record(NodeId(5, 6), id::HistoricalDatabaseType, id::HistoricalDatabases);
  state.properties = {{id::Depth, scada::Variant(7)}};
  auto [status, node] = factory_.CreateNode(state);
  ASSERT_EQ(status, Status(StatusCode::Good));
  EXPECT_NE(dynamic_cast<HistoricalDatabaseImpl*>(node), nullptr);
  EXPECT_EQ(ValueOf(scada::NodeIdFromScadaString("HISTORICAL_DB.5!Depth")),
            scada::Variant(7));
  // The record gives no such property. Finding it shows that children which the class brings along
  // are registered too, not just those for which the record has a value.
  EXPECT_NE(Node(scada::NodeIdFromScadaString(
                "HISTORICAL_DB.5!PendingTaskCount")),
            nullptr);
}

TEST_F(NodeFactoryImplTest, UserRecordBecomesAUserUnderItsParent) {
  // Set up after the fixture has built the type model, so the creation of the built-in nodes is
  // not counted and exactly one "Create node" record is expected below.
  TestLogSink log;
  auto [status, node] = factory_.CreateNode(UserRecord(NodeId(1, 5)));
  ASSERT_EQ(status, Status(StatusCode::Good));
  auto* user = dynamic_cast<User*>(node);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(Node(NodeId(1, 5)), user);
  EXPECT_EQ(user->access_rights(), 7);
  EXPECT_EQ(user->GetBrowseName(), scada::QualifiedName("operator"));
  EXPECT_EQ(user->GetDisplayName(), u"Оператор");
  EXPECT_EQ(scada::GetTypeDefinitionId(*user), id::UserType);

  // Both ends of the link come from the record: the node from `parent_id` and the kind of
  // reference from `reference_type_id`.
  scada::Reference parent = scada::GetParentReference(*user);
  EXPECT_EQ(parent.node, Node(id::Users));
  EXPECT_EQ(parent.type->id(), id::Organizes);

  const NodeId property_id =
      scada::MakeNestedNodeId(NodeId(1, 5), "AccessRights");
  // The nested id is a string id in namespace 0, whatever the namespace of the parent: NodeId(1,
  // 5) prints as USER.1, and its property becomes the string "USER.1!AccessRights".
  EXPECT_EQ(property_id, NodeId("USER.1!AccessRights", 0));
  ASSERT_NE(Node(property_id), nullptr);
  EXPECT_EQ(scada::GetParent(*Node(property_id)), user);
  EXPECT_EQ(ValueOf(property_id), scada::Variant(7));

  auto records = log.Find("Create node");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, kLogDebug);
  EXPECT_EQ(records[0].channel, "");
  // Ids are logged in their text form, so these lines also fix how the type, the parent and the
  // reference type of the record are written.
  EXPECT_EQ(records[0].attributes["NodeId"], "USER.1");
  EXPECT_EQ(records[0].attributes["NodeClass"], "Object");
  EXPECT_EQ(records[0].attributes["TypeDefinitionId"], "SCADA.16");
  EXPECT_EQ(records[0].attributes["ParentId"], "SCADA.29");
  EXPECT_EQ(records[0].attributes["ReferenceTypeId"], "NS0.35");
}

TEST_F(NodeFactoryImplTest, TsFormatKeepsItsLabelsAndNestsItsProperties) {
  scada::NodeState state =
      Record(NodeId(3, 14), id::TsFormatType, id::TsFormats);
  // No names: the class's own names stay.
  state.properties = {{id::OpenLabel, scada::Variant(u"Откл")},
                      {id::CloseLabel, scada::Variant(u"Вкл")},
                      {id::CloseColor, scada::Variant(0xFF0000)}};
  auto [status, node] = factory_.CreateNode(state);
  ASSERT_EQ(status, Status(StatusCode::Good));
  auto* format = dynamic_cast<TsFormat*>(node);
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->open_label(), u"Откл");
  EXPECT_EQ(format->close_label(), u"Вкл");
  // OpenColor is left out of the record, so this is the default, while CloseColor beside it
  // carries the value given. Mixing both in one record shows that applying some values leaves the
  // others alone.
  EXPECT_EQ(format->open_color(), 0);
  EXPECT_EQ(format->close_color(), 0xFF0000);
  // The stored name stays empty, and `GetBrowseName` falls back to the text of the node id. Code
  // that needs to know whether a name was given has to look at `browse_name()`.
  EXPECT_TRUE(format->browse_name().empty());
  EXPECT_EQ(format->GetBrowseName().name, "TS_PARAMS.3");

  EXPECT_EQ(ValueOf(NodeId("TS_PARAMS.3!OpenLabel", 0)),
            scada::Variant(u"Откл"));
  EXPECT_EQ(ValueOf(NodeId("TS_PARAMS.3!CloseLabel", 0)),
            scada::Variant(u"Вкл"));
  EXPECT_EQ(ValueOf(NodeId("TS_PARAMS.3!OpenColor", 0)), scada::Variant(0));
  EXPECT_EQ(ValueOf(NodeId("TS_PARAMS.3!CloseColor", 0)),
            scada::Variant(0xFF0000));
}

TEST_F(NodeFactoryImplTest, TransmissionItemRecordBecomesAnItem) {
  scada::NodeState state =
      Record(NodeId(7, 16), id::TransmissionItemType, id::TransmissionItems);
  // Only the address is set. With no source or target in the record the item is still made, and
  // both pointers checked below stay null.
  state.properties = {{id::InfoAddress, scada::Variant(int32_t{1234})}};
  auto [status, node] = factory_.CreateNode(state);
  ASSERT_EQ(status, Status(StatusCode::Good));
  auto* item = dynamic_cast<TransmissionItem*>(node);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->info_address(), 1234);
  EXPECT_EQ(item->source(), nullptr);
  EXPECT_EQ(item->target_device(), nullptr);
  EXPECT_EQ(scada::GetParent(*node), Node(id::TransmissionItems));
}

TEST_F(NodeFactoryImplTest, Iec60870RecordsBecomeLinksAndDevices) {
  const scada::NodeState link =
      Record(NodeId(8, 16), id::Iec60870LinkType, id::Devices);
  auto [link_status, link_node] = factory_.CreateNode(link);
  ASSERT_EQ(link_status, Status(StatusCode::Good));
  EXPECT_NE(dynamic_cast<iec60870::IecLink*>(link_node), nullptr);

  // The link has to be created first: the device names it as parent, and a parent id that is not
  // registered is refused with Bad_WrongParentId.
  scada::NodeState device =
      Record(NodeId(9, 16), id::Iec60870DeviceType, link.node_id);
  device.properties = {{id::Iec60870DeviceType_Address, scada::Variant(12)}};
  auto [device_status, device_node] = factory_.CreateNode(device);
  ASSERT_EQ(device_status, Status(StatusCode::Good));
  auto* iec_device = dynamic_cast<iec60870::IecDevice*>(device_node);
  ASSERT_NE(iec_device, nullptr);
  EXPECT_EQ(iec_device->address_property(), 12);
}

TEST_F(NodeFactoryImplTest, ModbusRecordsBecomeLinksAndDevices) {
  const scada::NodeState link =
      Record(NodeId(10, 16), id::ModbusLinkType, id::Devices);
  auto [link_status, link_node] = factory_.CreateNode(link);
  ASSERT_EQ(link_status, Status(StatusCode::Good));
  auto* modbus_link = dynamic_cast<modbus::ModbusLink*>(link_node);
  ASSERT_NE(modbus_link, nullptr);

  scada::NodeState device =
      Record(NodeId(11, 16), id::ModbusDeviceType, link.node_id);
  device.properties = {{id::ModbusDeviceType_Address, scada::Variant(7)}};
  auto [device_status, device_node] = factory_.CreateNode(device);
  ASSERT_EQ(device_status, Status(StatusCode::Good));
  auto* modbus_device = dynamic_cast<modbus::ModbusDevice*>(device_node);
  ASSERT_NE(modbus_device, nullptr);
  // Organized under the link, the device is one the link polls.
  EXPECT_EQ(modbus_link->devices().count(modbus_device), 1u);
}

TEST_F(NodeFactoryImplTest, Iec61850RecordsBecomeDevicesAndRcbs) {
  scada::NodeState device =
      Record(NodeId(1, 17), id::Iec61850DeviceType, id::Devices);
  device.properties = {{id::Host, scada::Variant("127.0.0.1")},
                       {id::Port, scada::Variant(10102)}};
  auto [device_status, device_node] = factory_.CreateNode(device);
  ASSERT_EQ(device_status, Status(StatusCode::Good));
  auto* iec_device = dynamic_cast<iec61850::Device*>(device_node);
  ASSERT_NE(iec_device, nullptr);
  // Reads the value through the id of the property's declaration in the type, where other tests go
  // through the nested id of the instance's own property.
  EXPECT_EQ(scada::GetPropertyValue(*iec_device, id::Port),
            scada::Variant(10102));
  // The Model is reached by its nested id, the way clients name it.
  EXPECT_EQ(Node(scada::MakeNestedNodeId(device.node_id, "Model")),
            &iec_device->model());

  // Number 1 is used again, but in namespace 18 instead of 17. Ids are equal only if both parts
  // are, so this is no duplicate of the device.
  scada::NodeState rcb = Record(NodeId(1, 18), id::RCB, device.node_id);
  rcb.properties = {
      {id::ConfigurableObject_Address, scada::Variant("LD1/LLN0$BR$brcb01")}};
  auto [rcb_status, rcb_node] = factory_.CreateNode(rcb);
  ASSERT_EQ(rcb_status, Status(StatusCode::Good));
  auto* object = dynamic_cast<iec61850::ConfigurableObject*>(rcb_node);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->address(), "LD1/LLN0$BR$brcb01");
  // Linked below the device, it is a block the device follows.
  ASSERT_EQ(iec_device->rcbs().size(), 1u);
  // The device's entry holds the address given in the record, so the value has reached the
  // device's bookkeeping as well as the block's own property.
  EXPECT_EQ(iec_device->rcbs().begin()->second, "LD1/LLN0$BR$brcb01");
}

TEST_F(NodeFactoryImplTest, NullParentMakesANodeWithoutParent) {
  scada::NodeState state = UserRecord(NodeId(2, 5));
  // The reference type is cleared together with the parent. A null reference type is accepted here
  // because there is no parent to link to; with a parent given, an id that names no reference type
  // is refused.
  state.parent_id = NodeId();
  state.reference_type_id = NodeId();
  auto [status, node] = factory_.CreateNode(state);
  ASSERT_EQ(status, Status(StatusCode::Good));
  EXPECT_EQ(scada::GetParent(*node), nullptr);
}

TEST_F(NodeFactoryImplTest, RefusedRecordsLeaveNothingBehind) {
  // `change` spoils one aspect of a valid user record, so the expected status can be put down to
  // that one fault.
  struct Case {
    const char* name;
    std::function<void(scada::NodeState&)> change;
    StatusCode expected;
  };
  // Several cases share Bad_WrongTypeId but fail for different reasons: an id that names nothing,
  // a node that is no type, a type of the wrong kind, and BaseObjectType, which is a proper object
  // type that no class here serves. The method case keeps the sound UserType and must still be
  // refused for its node class.
  const Case cases[] = {
      {"missing parent", [](auto& s) { s.parent_id = NodeId(999, 7); },
       StatusCode::Bad_WrongParentId},
      {"reference type names nothing",
       [](auto& s) { s.reference_type_id = NodeId(999, 0); },
       StatusCode::Bad_WrongReferenceId},
      {"reference type names a folder",
       [](auto& s) { s.reference_type_id = id::Users; },
       StatusCode::Bad_WrongReferenceId},
      {"missing type", [](auto& s) { s.type_definition_id = NodeId(999, 7); },
       StatusCode::Bad_WrongTypeId},
      {"type is no type", [](auto& s) { s.type_definition_id = id::Users; },
       StatusCode::Bad_WrongTypeId},
      {"object of a variable type",
       [](auto& s) { s.type_definition_id = id::DataItemType; },
       StatusCode::Bad_WrongTypeId},
      {"variable of an object type",
       [](auto& s) { s.node_class = scada::NodeClass::Variable; },
       StatusCode::Bad_WrongTypeId},
      {"method", [](auto& s) { s.node_class = scada::NodeClass::Method; },
       StatusCode::Bad_WrongNodeClass},
      {"object type without a class",
       [](auto& s) { s.type_definition_id = id::BaseObjectType; },
       StatusCode::Bad_WrongTypeId},
      {"property the type does not declare",
       [](auto& s) {
         // Appended behind the valid AccessRights value, so the record is refused although its
         // first property is fine. Depth is a property of historical databases, not of users.
         s.properties.push_back({id::Depth, scada::Variant(1)});
       },
       StatusCode::Bad_WrongPropertyId},
      {"property value that does not convert",
       [](auto& s) {
         // Replaces the list instead of adding to it, so AccessRights appears once, with text
         // where a number is needed. The property is declared, which is why the status is the
         // general Bad and not Bad_WrongPropertyId.
         s.properties = {{id::AccessRights, scada::Variant("x")}};
       },
       StatusCode::Bad},
  };
  const NodeId node_id(10, 5);
  const NodeId property_id("USER.10!AccessRights", 0);
  // Baselines taken before the first case. Looking up the id alone would miss a destroyed node
  // that is still referenced, so the references are counted as well: at the parent, at the user
  // type, and at PropertyType for the user's nested properties.
  const size_t node_count = address_space_->node_count();
  const size_t users_children = Node(id::Users)->forward_references().size();
  const size_t user_type_instances =
      Node(id::UserType)->inverse_references().size();
  const size_t property_type_instances =
      Node(id::PropertyType)->inverse_references().size();
  // Run after each case, inside its SCOPED_TRACE, so that a leftover is reported with the name of
  // the case that caused it and not just at the end.
  auto expect_unchanged = [&] {
    EXPECT_EQ(address_space_->node_count(), node_count);
    EXPECT_EQ(Node(node_id), nullptr);
    EXPECT_EQ(Node(property_id), nullptr);
    EXPECT_EQ(Node(id::Users)->forward_references().size(), users_children);
    EXPECT_EQ(Node(id::UserType)->inverse_references().size(),
              user_type_instances);
    EXPECT_EQ(Node(id::PropertyType)->inverse_references().size(),
              property_type_instances);
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the same id on purpose. The duplicate check comes first, so a node left
    // registered by one case would turn the status of the next into Bad_DuplicateNodeId.
    scada::NodeState state = UserRecord(node_id);
    c.change(state);
    auto [status, node] = factory_.CreateNode(state);
    EXPECT_EQ(status, Status(c.expected));
    EXPECT_EQ(node, nullptr);
    expect_unchanged();
  }

  // Nothing half-made blocks a corrected retry.
  auto [status, node] = factory_.CreateNode(UserRecord(node_id));
  EXPECT_EQ(status, Status(StatusCode::Good));
  // The nested id is free again as well: a property left over from a refused record would have
  // collided here.
  EXPECT_NE(Node(property_id), nullptr);
}

// What data items are given: nothing of it is used while they are made.
class FactoryItemServices : public scada::MonitoredItemService,
                            public scada::AttributeService,
                            public scada::MethodService,
                            public EventNotifier,
                            public VariableValueStorage,
                            public DataItemDelegate {
 public:
  std::shared_ptr<scada::MonitoredItem> CreateMonitoredItem(
      const scada::ReadValueId&, const scada::MonitoringParameters&) override {
    return nullptr;
  }
  // This stub and the two below drop their callback without calling it. That suits tests which
  // only make items; code that waits for a reply would never get one.
  void Read(const std::vector<scada::ReadValueId>&,
            scada::ReadCallback callback) override {}
  void Write(const scada::WriteValue&, const scada::Caller&,
             scada::StatusCallback callback) override {}
  void Call(const NodeId&, const NodeId&, const std::vector<scada::Variant>&,
            const NodeId&, scada::StatusCallback callback) override {}
  void NotifyEvent(const scada::Event&) override {}
  void NotifyModelChanged(const scada::ModelChangeEvent&) override {}
  void NotifyNodeSemanticsChanged(const NodeId&, const NodeId&) override {}
  const scada::ItemInfo* FindItemInfo(const NodeId&) override {
    return nullptr;
  }
  void WriteItemsInfo(const scada::ItemInfo&) override {}
  void Flush() override {}
  void AddDelegate(Delegate*) override {}
  void RemoveDelegate(Delegate*) override {}
  Status LockItem(const NodeId&, const NodeId&) override { return Status(); }
};

TEST_F(NodeFactoryImplTest, DataItemRecordsBecomeItems) {
  FactoryItemServices services;
  // `item_monitored_item_service_` stays null, so items subscribe through
  // `monitored_item_service_`. This second factory works on the fixture's address space, which is
  // possible because a factory keeps no state between calls.
  NodeFactoryImplContext context{io_context_, address_space_};
  context.data_item_delegate_ = &services;
  context.monitored_item_service_ = &services;
  context.method_service_ = &services;
  context.attribute_service_ = &services;
  context.event_notifier_ = &services;
  context.value_storage_ = &services;
  NodeFactoryImpl factory(context);

  // The last row uses the base type DataItemType, which has no class of its own here: its records
  // become `AnalogItem`, so just DiscreteItemType is expected to give a discrete item.
  const struct {
    NodeId type_id;
    bool discrete;
  } kCases[] = {
      {id::DiscreteItemType, true},
      {id::AnalogItemType, false},
      {id::DataItemType, false},
  };
  // The three cases take the numbers 1 to 3, which leaves 4 for the record after the loop. Being
  // unused, that id cannot be refused as a duplicate.
  uint32_t number = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(scada::NodeIdToScadaString(c.type_id));
    scada::NodeState state = Record(NodeId(number++, 7), c.type_id,
                                    id::DataItems, scada::NodeClass::Variable);
    state.properties = {{id::Input1, scada::Variant("SCADA.1")},
                        {id::StalePeriod, scada::Variant(5)}};
    auto [status, node] = factory.CreateNode(state);
    ASSERT_EQ(status, Status(StatusCode::Good));
    auto* item = dynamic_cast<DataItem*>(node);
    ASSERT_NE(item, nullptr);
    // The two casts are checked against opposite values, so an item that was neither class, or
    // both, would fail.
    EXPECT_EQ(dynamic_cast<DiscreteItem*>(node) != nullptr, c.discrete);
    EXPECT_EQ(dynamic_cast<AnalogItem*>(node) != nullptr, !c.discrete);
    EXPECT_EQ(item->input1().value(), "SCADA.1");
    EXPECT_EQ(item->stale_period().value(), 5);
    const std::string text = scada::NodeIdToScadaString(state.node_id);
    EXPECT_EQ(ValueOf(NodeId(text + "!StalePeriod", 0)), scada::Variant(5));
    // The analog properties are there on the base type too.
    if (!c.discrete)
      EXPECT_NE(Node(NodeId(text + "!EuHi", 0)), nullptr);
  }

  // Without its services the factory makes no item.
  const scada::NodeState state =
      Record(NodeId(number, 7), id::AnalogItemType, id::DataItems,
             scada::NodeClass::Variable);
  // Uses the fixture's `factory_`, whose service pointers are null. The type is the one accepted
  // in the loop above, so the missing services alone cause the refusal.
  EXPECT_EQ(factory_.CreateNode(state).first, Status(StatusCode::Bad_WrongTypeId));
  EXPECT_EQ(Node(state.node_id), nullptr);
}

TEST_F(NodeFactoryImplTest, DuplicateIdWinsOverEveryOtherFault) {
  ASSERT_EQ(factory_.CreateNode(UserRecord(NodeId(4, 5))).first,
            Status(StatusCode::Good));
  // Created after the first, successful call, so the single warning expected below can only come
  // from the second one.
  TestLogSink log;
  scada::NodeState state = UserRecord(NodeId(4, 5));
  // Parent, type and node class are each wrong enough to be refused on their own. Getting the
  // duplicate status shows that the id is checked before them.
  state.parent_id = NodeId(999, 7);
  state.type_definition_id = NodeId(999, 7);
  state.node_class = scada::NodeClass::Method;
  auto [status, node] = factory_.CreateNode(state);
  EXPECT_EQ(status, Status(StatusCode::Bad_DuplicateNodeId));
  // Pins the numeric code too: renumbering the enum value would pass the symbolic comparison above
  // but fail here.
  EXPECT_EQ(status.full_code(), 0x800E0000u);
  EXPECT_EQ(node, nullptr);
  auto warnings = log.Find("Duplicate node id");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, kLogWarning);
}

// A type model whose TsFormatType declares a colour with a text default:
// building a TsFormat throws after its first members have linked
// themselves.
TEST(NodeFactoryImplThrowTest, ThrowingConstructorLeavesNoDanglingLinks) {
  boost::asio::io_context io_context;
  auto address_space =
      std::make_shared<AddressSpaceImpl2>(std::make_shared<NestedLogger>());
  AddObjectType(*address_space, id::TsFormatType, scada::QualifiedName("F"),
                u"F", id::BaseObjectType);
  AddProperty(*address_space, id::TsFormatType, id::OpenLabel, NodeId(),
              scada::QualifiedName("OpenLabel"), u"", id::LocalizedText,
              scada::Variant(u""));
  AddProperty(*address_space, id::TsFormatType, id::CloseLabel, NodeId(),
              scada::QualifiedName("CloseLabel"), u"", id::LocalizedText,
              scada::Variant(u""));
  // The two labels have defaults that fit their types, so the members for them are built before
  // this one throws. CloseColor is not declared at all; the message expected below shows that
  // construction stops at OpenColor first.
  AddProperty(*address_space, id::TsFormatType, id::OpenColor, NodeId(),
              scada::QualifiedName("OpenColor"), u"", id::Int32,
              scada::Variant("red"));
  NodeFactoryImpl factory(NodeFactoryImplContext{io_context, address_space});

  scada::Node* property_type = address_space->GetNode(id::PropertyType);
  // Counted once the declarations are in place, so that only links made during the `CreateNode`
  // call can change the number.
  const size_t before = property_type->inverse_references().size();
  scada::NodeState state;
  state.node_id = NodeId(1, 14);
  // No parent is given, so no parent or reference check comes into play, and the node class is
  // left at its default. The type passes the checks, and the call gets as far as the constructor.
  state.type_definition_id = id::TsFormatType;
  try {
    // A throwing constructor is not turned into a status: the exception passes through the
    // factory, and callers have to be ready for both.
    factory.CreateNode(state);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Wrong data type of default value");
  }
  // When a constructor throws, C++ destroys the members already built. Each must take back its
  // link to PropertyType on the way out, or the type would keep references to destroyed nodes.
  EXPECT_EQ(property_type->inverse_references().size(), before);
  EXPECT_EQ(address_space->GetNode(NodeId(1, 14)), nullptr);
}

TEST_F(NodeFactoryImplTest, SimulationSignalRecordBecomesASignal) {
  scada::NodeState state =
      Record(NodeId(3, 7), id::SimulationSignalType, id::SimulationSignals,
             scada::NodeClass::Variable);
  state.attributes.browse_name = scada::QualifiedName("Wave");
  state.properties = {{id::Type, scada::Variant(3)},
                      {id::Period, scada::Variant(4000)},
                      {id::Phase, scada::Variant(-100)},
                      {id::UpdateInterval, scada::Variant(200)}};
  // Made by the fixture's `factory_` without any services: unlike data items, a signal does not
  // need them to be created.
  auto [status, node] = factory_.CreateNode(state);
  ASSERT_EQ(status, Status(StatusCode::Good));
  auto* signal = dynamic_cast<SimulationSignal*>(node);
  ASSERT_NE(signal, nullptr);
  EXPECT_EQ(Node(NodeId(3, 7)), signal);
  EXPECT_EQ(scada::GetParent(*signal), Node(id::SimulationSignals));
  EXPECT_TRUE(scada::IsInstanceOf(signal, id::SimulationSignalType));
  EXPECT_EQ(signal->type().value(), 3);
  EXPECT_EQ(signal->period().value(), 4000);
  // A negative phase is stored as given, neither clamped nor refused.
  EXPECT_EQ(signal->phase().value(), -100);
  EXPECT_EQ(signal->update_interval().value(), 200);
  // Its properties are found under nested ids.
  const std::string prefix = scada::NodeIdToScadaString(NodeId(3, 7));
  EXPECT_EQ(ValueOf(scada::NodeIdFromScadaString(prefix + "!Period")),
            scada::Variant(4000));
  EXPECT_EQ(ValueOf(scada::NodeIdFromScadaString(prefix + "!Type")),
            scada::Variant(3));

  // Started, it produces a simulated level between 0 and 1.
  signal->Startup();
  const scada::DataValue value = signal->GetValue();
  EXPECT_EQ(value.qualifier, scada::qualifier::SIMULATED);
  // -1.0 stands in for a value that is not a number. It lies outside the range checked below, so
  // such a value fails the test instead of passing as a level.
  const double level = value.value.GetOr(-1.0);
  EXPECT_GE(level, 0.0);
  EXPECT_LE(level, 1.0);

  // A signal with the type's defaults.
  state.node_id = NodeId(4, 7);
  // The record is reused, so its id had to change to avoid a duplicate, and the list is emptied to
  // let the defaults through: a period of 60000 instead of 4000, an update interval of 1000
  // instead of 200. The browse name "Wave" stays, so two signals under one parent may share a
  // name.
  state.properties.clear();
  auto [default_status, default_node] = factory_.CreateNode(state);
  ASSERT_EQ(default_status, Status(StatusCode::Good));
  auto* plain = dynamic_cast<SimulationSignal*>(default_node);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->period().value(), 60000);
  EXPECT_EQ(plain->update_interval().value(), 1000);
}

}  // namespace
