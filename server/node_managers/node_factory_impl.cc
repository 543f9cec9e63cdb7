/*
 * Turns node records into live nodes of the server's address space. CreateNode checks the id,
 * parent, reference type and type definition first, then lets CreateObject or CreateVariable pick
 * the concrete class from the type's ancestry. The new node gets its names, type reference, member
 * ids and property values while still unregistered; only then is it registered and linked under
 * its parent. A record must therefore come after its parent and type. Several services in the
 * context may be null, which changes or rules out what can be made.
 */
#include "server/node_managers/node_factory_impl.h"

#include <boost/log/utility/manipulators/add_value.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/files/path_service.h"
#include "core/address_space/address_space_impl.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node.h"
#include "core/address_space/node_builder_impl.h"
#include "core/address_space/node_utils.h"
#include "core/node_id.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"
#include "server/device/device_context.h"
#include "server/device/iec60870/iec_device.h"
#include "server/device/iec61850/device.h"
#include "server/device/modbus/device.h"
#include "server/device/transmission_item.h"
#include "server/items/analog_item.h"
#include "server/items/discrete_item.h"
#include "server/items/simulation_signal.h"
#include "server/node_managers/alias_manager.h"
#include "server/node_managers/data_group.h"
#include "server/node_managers/file_node_manager.h"
#include "server/node_managers/server_objects.h"
#include "server/node_managers/server_path_keys.h"
#include "server/storage/history/historical_database_impl.h"

namespace {

namespace id = scada::id;
using scada::NodeClass;
using scada::StatusCode;

// Used for the log only. The switch has no default, so a compiler can warn when an enumerator is
// added without a name; a value outside the enumeration falls through to "Unknown".
const char* NodeClassName(NodeClass node_class) {
  switch (node_class) {
    case NodeClass::Object:
      return "Object";
    case NodeClass::Variable:
      return "Variable";
    case NodeClass::Method:
      return "Method";
    case NodeClass::ObjectType:
      return "ObjectType";
    case NodeClass::VariableType:
      return "VariableType";
    case NodeClass::ReferenceType:
      return "ReferenceType";
    case NodeClass::DataType:
      return "DataType";
    case NodeClass::View:
      return "View";
  }
  return "Unknown";
}

// A failure carries a null node, so callers must look at the status before they use the pointer.
NodeFactory::Result Fail(StatusCode code) {
  return {scada::Status(code), nullptr};
}

// Gives every member that `node` aggregates (properties, components, and
// theirs in turn) its nested id: the owner's text form, "!" and the
// member's browse name. Returns the members, owners before their members.
std::vector<scada::Node*> AssignNestedIds(scada::Node& node) {
  const scada::ReferenceTypeFilter aggregates{id::Aggregates};
  std::vector<scada::Node*> members;
  // Starts with the node itself, so a reference back to it is not followed. A member reached by
  // two paths is named once, by the first owner to reach it, and a cycle cannot keep the loop
  // running.
  std::unordered_set<const scada::Node*> visited{&node};
  // An explicit stack: member chains have no depth limit of their own.
  std::vector<scada::Node*> stack{&node};
  while (!stack.empty()) {
    scada::Node* owner = stack.back();
    stack.pop_back();
    // Members in reference order: pushed last first.
    const auto& references = owner->forward_references();
    // The decrement sits in the condition, so the unsigned index runs from size - 1 down to 0 and
    // an empty list is skipped.
    for (size_t i = references.size(); i-- > 0;) {
      const scada::Reference& reference = references[i];
      if (!aggregates.Matches(*reference.type) ||
          !visited.insert(reference.node).second) {
        continue;
      }
      // An owner's id must be final before its members are named. For an owner written X, member A
      // becomes "X!A", and a member B of A becomes "X!A!B", because A is pushed only after it has
      // its id.
      reference.node->SetNodeId(scada::MakeNestedNodeId(
          owner->id(), reference.node->GetBrowseName().name));
      members.push_back(reference.node);
      stack.push_back(reference.node);
    }
  }
  return members;
}

// Undoes the links of a node that is not registered, so that destroying it
// leaves no reference to it on the type and declaration nodes.
void UnlinkUnregistered(scada::Node& node,
                        const std::vector<scada::Node*>& members) {
  for (scada::Node* member : members) scada::DeleteAllReferences(*member);
  scada::DeleteAllReferences(node);
}

}  // namespace

NodeFactoryImpl::NodeFactoryImpl(const NodeFactoryImplContext& context)
    : NodeFactoryImplContext(context),
      logger_(MakeBoostLogger(std::string())) {}

NodeFactoryImpl::~NodeFactoryImpl() = default;

NodeFactory::Result NodeFactoryImpl::CreateNode(
    const scada::NodeState& node_state) {
  BOOST_LOG_SEV(logger_, kLogDebug)
      << boost::log::add_value("NodeId",
                               scada::NodeIdToScadaString(node_state.node_id))
      << boost::log::add_value(
             "NodeClass", std::string(NodeClassName(node_state.node_class)))
      << boost::log::add_value(
             "TypeDefinitionId",
             scada::NodeIdToScadaString(node_state.type_definition_id))
      << boost::log::add_value("ParentId",
                               scada::NodeIdToScadaString(node_state.parent_id))
      << boost::log::add_value(
             "ReferenceTypeId",
             scada::NodeIdToScadaString(node_state.reference_type_id))
      << "Create node";

  AddressSpaceImpl& address_space = *address_space_;

  // Comes before any other check, and the node already registered is left untouched.
  if (address_space.GetNode(node_state.node_id)) {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << boost::log::add_value("NodeId",
                                 scada::NodeIdToScadaString(node_state.node_id))
        << "Duplicate node id";
    return Fail(StatusCode::Bad_DuplicateNodeId);
  }

  // A null parent id is allowed: the node is then registered without a parent link, and its
  // reference type is not looked at.
  scada::Node* parent = nullptr;
  if (!node_state.parent_id.IsNull()) {
    parent = address_space.GetNode(node_state.parent_id);
    if (!parent) return Fail(StatusCode::Bad_WrongParentId);
    // Checked here, before anything is made: a node that could not be
    // linked under its parent would be an orphan that start-up still starts.
    if (!scada::AsReferenceType(
            address_space.GetNode(node_state.reference_type_id)))
      return Fail(StatusCode::Bad_WrongReferenceId);
  }

  scada::TypeDefinition* type = scada::AsTypeDefinition(
      address_space.GetNode(node_state.type_definition_id));
  if (!type) return Fail(StatusCode::Bad_WrongTypeId);

  // The builder lives only for this call, so a node may use it while it is being constructed but
  // must not keep it.
  NodeBuilderImpl builder(address_space);
  std::unique_ptr<scada::Node> node;
  // The record's class and the type's class must agree: an Object with a variable type is refused.
  // Classes other than Object and Variable cannot be made here.
  switch (node_state.node_class) {
    case NodeClass::Object:
      if (type->GetNodeClass() != NodeClass::ObjectType)
        return Fail(StatusCode::Bad_WrongTypeId);
      node = CreateObject(node_state, *type, builder);
      break;
    case NodeClass::Variable:
      if (type->GetNodeClass() != NodeClass::VariableType)
        return Fail(StatusCode::Bad_WrongTypeId);
      node = CreateVariable(node_state, *type, builder);
      break;
    default:
      return Fail(StatusCode::Bad_WrongNodeClass);
  }
  // Null means that no row fits the type, or that a service the node needs is absent. Both come
  // out as Bad_WrongTypeId, so this status can also point to the factory's setup.
  if (!node) return Fail(StatusCode::Bad_WrongTypeId);

  // Must precede AssignNestedIds, which builds the members' ids on this one.
  node->SetNodeId(node_state.node_id);
  const scada::NodeAttributes& attributes = node_state.attributes;
  // An empty name in the record leaves the name the node was constructed with.
  if (!attributes.browse_name.empty())
    node->SetBrowseName(attributes.browse_name);
  if (!attributes.display_name.empty())
    node->SetDisplayName(attributes.display_name);

  // Declared outside the try block so that the handler can still unlink the members.
  std::vector<scada::Node*> members;
  try {
    scada::AddReference(address_space, id::HasTypeDefinition, *node, *type);
    members = AssignNestedIds(*node);

    // The property values are applied before the node is registered, so a
    // refused record leaves nothing behind.
    scada::NodeProperties properties = node_state.properties;
    scada::Status status = scada::ValidateNodeProperties(*node, properties);
    // Skipped altogether when validation has failed, and ended by the first value that is refused.
    // Values set before that need no undoing, since the node is destroyed with them.
    for (auto i = properties.begin(); !status.bad() && i != properties.end();
         ++i) {
      status = scada::SetPropertyValue(*node, i->first, i->second);
    }
    // Only a bad status refuses the record. Any other passes, and the caller then gets Good.
    if (status.bad()) {
      UnlinkUnregistered(*node, members);
      return {status, nullptr};
    }
  } catch (...) {
    // The node is still alive here because it is declared before the try block. Unlinking has to
    // happen now, as the rethrow destroys it.
    UnlinkUnregistered(*node, members);
    throw;
  }

  // Ownership moves to the address space, so from here on the node is reached through the returned
  // pointer; `node` is empty.
  scada::Node* registered = address_space.AddNode(std::move(node));
  // Members are passed by reference, with no ownership handed over, and only after the node that
  // holds them. Once registered, they can be looked up by their nested ids.
  for (scada::Node* member : members) address_space.AddStaticNode(*member);
  // Linked last, when the node is complete and registered. The parent and the reference type were
  // both checked at the top, before anything was made.
  if (parent) {
    scada::AddReference(address_space, node_state.reference_type_id, *parent,
                        *registered);
  }
  return {scada::StatusCode::Good, registered};
}

std::unique_ptr<scada::Node> NodeFactoryImpl::CreateObject(
    const scada::NodeState& node_state, scada::TypeDefinition& type,
    scada::NodeBuilder& builder) {
  // The two well-known ids are matched before any type. Without its collaborators the node is not
  // refused but goes on to the type rows, where a folder type yields a plain object.
  if (node_state.node_id == id::Aliases && alias_manager_ && event_notifier_) {
    return std::make_unique<AliasesFolder>(AliasNodeManagerContext{
        *address_space_, *alias_manager_, *event_notifier_});
  }
  if (node_state.node_id == id::FileSystem && directory_tree_ &&
      event_notifier_) {
    return std::make_unique<FileSystemFolder>(FileNodeManagerContext{
        *directory_tree_, *address_space_, *event_notifier_});
  }
  // The first matching row wins.
  if (scada::IsSubtypeOf(&type, id::HistoricalDatabaseType)) {
    // Asked for each node: a directory that could not be resolved leaves
    // the path empty, and the node then opens nothing (rather than a file
    // relative to the current directory).
    base::FilePath history_directory;
    base::PathService::Get(DIR_HISTORY, &history_directory);
    return CreateHistoricalDatabaseNode(
        builder,
        HistoricalDatabaseContext{io_context_, std::move(history_directory),
                                  monitored_item_service_, event_notifier_},
        type);
  }
  // Built on demand, for the device rows alone. The monitored item service meant for items is
  // preferred, with the general one as fallback; CreateVariable makes the same choice.
  auto device_context = [this] {
    return DeviceContext{io_context_,
                         *address_space_,
                         event_notifier_,
                         method_service_,
                         attribute_service_,
                         transport_factory_,
                         item_monitored_item_service_
                             ? item_monitored_item_service_
                             : monitored_item_service_,
                         nullptr};
  };
  if (scada::IsSubtypeOf(&type, id::Iec60870LinkType) ||
      scada::IsSubtypeOf(&type, id::Iec60870DeviceType) ||
      scada::IsSubtypeOf(&type, id::ModbusLinkType) ||
      scada::IsSubtypeOf(&type, id::ModbusDeviceType)) {
    // The four types share one context. The IEC 60870 maker is asked first, and its null means
    // only that the type is not its own; a null from the Modbus maker is final and refuses the
    // record.
    const DeviceContext context = device_context();
    if (auto node = iec60870::CreateIec60870Node(context, type, builder))
      return node;
    return modbus::CreateModbusNode(context, type, builder);
  }
  if (scada::IsSubtypeOf(&type, id::DataGroupType))
    return std::make_unique<DataGroup>(builder);
  if (scada::IsSubtypeOf(&type, id::Iec61850DeviceType) ||
      scada::IsSubtypeOf(&type, id::ConfigurableObject)) {
    return iec61850::CreateIec61850Node(builder, type, device_context());
  }
  if (scada::IsSubtypeOf(&type, id::TransmissionItemType))
    return std::make_unique<TransmissionItem>(builder);
  if (scada::IsSubtypeOf(&type, id::UserType))
    return std::make_unique<User>(builder);
  if (scada::IsSubtypeOf(&type, id::TsFormatType))
    return std::make_unique<TsFormat>(builder);
  // Stands below the special rows, so that a folder subtype with a row of its own would be taken
  // there first.
  if (scada::IsSubtypeOf(&type, id::FolderType))
    return std::make_unique<scada::GenericObject>();
  return nullptr;
}

std::unique_ptr<scada::Node> NodeFactoryImpl::CreateVariable(
    const scada::NodeState& node_state, scada::TypeDefinition& type,
    scada::NodeBuilder& builder) {
  // CreateNode has already made sure that this is a variable type. The data type may still be null
  // and is handed on as it is.
  const scada::VariableType* variable_type = scada::AsVariableType(&type);
  const scada::DataType* data_type =
      variable_type ? variable_type->data_type() : nullptr;
  // Discrete items (before every other data item) and analog items (every
  // other DataItemType subtype, the base type included).
  if (scada::IsSubtypeOf(&type, id::DataItemType)) {
    // An item works only with all of its services; a factory without them
    // makes none.
    scada::MonitoredItemService* item_service =
        item_monitored_item_service_ ? item_monitored_item_service_
                                     : monitored_item_service_;
    // All six are dereferenced for the context just below, so one missing service is enough to
    // refuse every data item, even though its type is known.
    if (!item_service || !attribute_service_ || !method_service_ ||
        !event_notifier_ || !value_storage_ || !data_item_delegate_) {
      return nullptr;
    }
    const DataItemContext context{io_context_,       *item_service,
                                  *attribute_service_, *method_service_,
                                  *event_notifier_,  *value_storage_,
                                  *data_item_delegate_};
    // A discrete type is a data item type as well, so it must be tested before the analog class
    // takes all the rest.
    if (scada::IsSubtypeOf(&type, id::DiscreteItemType))
      return std::make_unique<DiscreteItem>(builder, context, data_type);
    return std::make_unique<AnalogItem>(builder, context, data_type);
  }
  // Needs only the io_context, so simulation signals can be made even by a factory that lacks the
  // item services.
  if (scada::IsSubtypeOf(&type, id::SimulationSignalType))
    return std::make_unique<SimulationSignal>(builder, io_context_, data_type);
  return nullptr;
}
