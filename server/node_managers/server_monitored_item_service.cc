/*
 * Turns a request to watch a node's Value or EventNotifier into a monitored item, or into null. A
 * Value request tries a property declared by the object's type, then the node's own service, and
 * ends in GetVariableHandle, which tries a plain variable, a statistic, a value field and a device
 * component in that order. An event request goes to the event manager for the root folder and to
 * the node's own service otherwise. ResolvesValueName repeats part of that lookup without making a
 * handle, so a change of the routes has to be made in both.
 */
#include "server/node_managers/server_monitored_item_service.h"

#include <boost/log/utility/manipulators/add_value.hpp>
#include <string>

#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"
#include "server/device/device.h"
#include "server/logging/fold_by_kind.h"
#include "server/node_managers/derived_variables.h"
#include "server/node_managers/server_event_source.h"
#include "server/node_managers/statistics.h"

namespace {

namespace logging = boost::log;

// The node ids of the Warnings below are a client's: one that asks for
// thousands of unknown nodes at once is told of each, while the log keeps
// the first few of a minute with their ids and counts the rest
// (`FoldByKind`).

std::string MonitoredItemIdText(const scada::NodeId& id) {
  return scada::NodeIdToScadaString(id);
}

}  // namespace

ServerMonitoredItemService::ServerMonitoredItemService(
    const ServerMonitoredItemServiceContext& context)
    : ServerMonitoredItemServiceContext(context),
      logger_(MakeBoostLogger("MonitoredItemService")),
      statistics_(std::make_unique<Statistics>(io_context_)) {}

ServerMonitoredItemService::~ServerMonitoredItemService() = default;

std::shared_ptr<scada::MonitoredItem>
ServerMonitoredItemService::CreateMonitoredItem(
    const scada::ReadValueId& value_id,
    const scada::MonitoringParameters& params) {
  switch (value_id.attribute_id) {
    case scada::AttributeId::VALUE:
      return CreateValueItem(value_id, params);
    case scada::AttributeId::EVENT_NOTIFIER:
      return CreateEventItem(value_id, params);
    default:
      return nullptr;
  }
}

std::shared_ptr<scada::MonitoredItem>
ServerMonitoredItemService::CreateValueItem(
    const scada::ReadValueId& value_id,
    const scada::MonitoringParameters& params) {
  base::StringPiece rest;
  scada::Node* node =
      scada::FindNestedNode(address_space_, value_id.node_id, rest);

  // "<object>!<property>" of a property the object's type declares.
  if (node && !rest.empty() && node->type_definition()) {
    // The type is searched, not the object's children, so the object needs no node of its own for
    // the property. A declaration that is no PropertyType falls through to the routes below.
    scada::Node* declaration =
        scada::FindChildDeclaration(*node->type_definition(), rest);
    if (declaration &&
        scada::IsInstanceOf(declaration, scada::id::PropertyType)) {
      return scada::CreateMonitoredItem(
          PropertyVariable::Create(address_space_, *node, declaration->id()));
    }
  }

  // Devices answer for the components below them; a null answer is no
  // error, the handle route follows.
  if (node) {
    if (scada::MonitoredItemService* service =
            node->GetMonitoredItemService()) {
      if (auto item = service->CreateMonitoredItem(value_id, params))
        return item;
    }
  }

  // A null handle ends as a null item: the unit test's misses rely on it, so no separate check
  // stands here.
  return scada::CreateMonitoredItem(GetVariableHandle(value_id.node_id));
}

std::shared_ptr<scada::MonitoredItem>
ServerMonitoredItemService::CreateEventItem(
    const scada::ReadValueId& value_id,
    const scada::MonitoringParameters& params) {
  if (value_id.node_id == scada::id::RootFolder) {
    if (!event_manager_) return nullptr;
    return std::make_shared<ServerEventSource>(*event_manager_);
  }
  // Looked up by the exact id. Unlike the Value route, a "<node>!<name>" text is not split here.
  scada::Node* node = address_space_.GetNode(value_id.node_id);
  if (!node) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << FoldByKind()
        << logging::add_value("NodeId", MonitoredItemIdText(value_id.node_id))
        << "The node wasn't found";
    return nullptr;
  }
  if (scada::MonitoredItemService* service = node->GetMonitoredItemService())
    return service->CreateMonitoredItem(value_id, params);
  BOOST_LOG_SEV(logger_, kLogWarning)
      << FoldByKind()
      << logging::add_value("NodeId", MonitoredItemIdText(value_id.node_id))
      << "Monitored Item Service wasn't found for the node";
  return nullptr;
}

bool ServerMonitoredItemService::ResolvesValueName(
    const scada::NodeId& id) const {
  // The routes of GetVariableHandle that need no node of that id.
  if (statistics_->GetVariable(id)) return true;
  // A value field or an item's name is written as text, so a numeric id that is no statistic has
  // no route left.
  if (!id.is_string()) return false;
  const scada::DataValueFieldRef field =
      scada::ResolveDataValueField(address_space_, id.GetStringId());
  return scada::AsVariable(address_space_.GetNode(field.node_id)) != nullptr;
}

std::shared_ptr<scada::VariableHandle>
ServerMonitoredItemService::GetVariableHandle(const scada::NodeId& id) {
  if (id.IsNull()) return nullptr;

  // The order decides who wins: a variable node of exactly this id hides a statistic of the same
  // id, and a statistic hides a value field.
  scada::Node* node = address_space_.GetNode(id);
  if (scada::Variable* variable = scada::AsVariable(node))
    return variable->GetVariableHandle();

  if (auto statistic = statistics_->GetVariable(id)) return statistic;

  if (id.is_string()) {
    const scada::DataValueFieldRef field =
        scada::ResolveDataValueField(address_space_, id.GetStringId());
    if (scada::Variable* variable =
            scada::AsVariable(address_space_.GetNode(field.node_id))) {
      std::shared_ptr<scada::VariableHandle> handle =
          variable->GetVariableHandle();
      // kValue means that the name stands for the item's whole value, so the item's own handle is
      // shared. "TIT.10!Quality" gets a derived variable instead, which needs a source, hence the
      // test for a null handle.
      if (field.field == scada::DataValueFieldRef::kValue || !handle)
        return handle;
      return DataValueFieldVariable::Create(std::move(handle), field.field);
    }
  }

  // "<parent>!<nested name>": a component of a device.
  const std::string text = id.is_string() ? id.GetStringId() : std::string();
  // The text is split at the first '!': "MODBUS_DEVICES.3!42" has it at 16, giving the parent
  // "MODBUS_DEVICES.3" and the nested name "42"; a second '!' would stay in the nested name.
  // Without a separator the parent id is null and the method returns below, so `separator + 1` is
  // not reached with npos.
  const size_t separator = text.find('!');
  const scada::NodeId parent_id =
      separator == std::string::npos
          ? scada::NodeId()
          : scada::NodeIdFromScadaString(
                base::StringPiece(text).substr(0, separator));
  if (parent_id.IsNull()) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << FoldByKind() << logging::add_value("NodeId", MonitoredItemIdText(id))
        << "No variable for the node";
    return nullptr;
  }
  scada::Node* parent = address_space_.GetNode(parent_id);
  if (!parent) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << FoldByKind() << logging::add_value("NodeId", MonitoredItemIdText(id))
        << logging::add_value("ParentId", MonitoredItemIdText(parent_id))
        << "Nested name parent doesn't exist";
    return nullptr;
  }
  const std::string nested_name = text.substr(separator + 1);
  // Two tests, since IsInstanceOf looks at the node's type definition and the cast at its C++
  // class. A device node of another class and a device that does not know the name end in the same
  // Warning.
  if (scada::IsInstanceOf(parent, scada::id::DeviceType)) {
    if (auto* device = dynamic_cast<Device*>(parent)) {
      if (auto handle = device->CreateVariableHandle(nested_name))
        return handle;
    }
    BOOST_LOG_SEV(logger_, kLogWarning)
        << FoldByKind() << logging::add_value("NodeId", MonitoredItemIdText(id))
        << logging::add_value("ParentId", MonitoredItemIdText(parent_id))
        << logging::add_value("ComponentName", nested_name)
        << "Nested name refers to a device, but component variable wasn't "
           "found";
    return nullptr;
  }
  BOOST_LOG_SEV(logger_, kLogWarning)
      << FoldByKind() << logging::add_value("NodeId", MonitoredItemIdText(id))
      << logging::add_value("ParentId", MonitoredItemIdText(parent_id))
      << "Nested name doesn't refer to a device";
  return nullptr;
}
