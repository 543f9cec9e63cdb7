/*
 * Builds the server's node tree from the configuration database, starts and stops the nodes in
 * dependency order, and answers service calls on them. Startup creates the type nodes first,
 * derives the table schemas from them, turns the records read into nodes, and only then runs the
 * nodes' start hooks and the event manager. Shutdown goes the other way: last values, events,
 * aliases, then the nodes in reverse start order. Service calls such as Read, Write and Call copy
 * their arguments into a handler passed to Dispatch, which then picks the service that answers.
 * The address space is the shared state: the factory, the services and the start order all work on
 * the same one.
 */
#include "server/node_managers/server_node_manager.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings/stringprintf.h"
#include "core/address_space/address_space_impl.h"
#include "core/address_space/generic_node_factory.h"
#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/data_value.h"
#include "core/scada_node_ids.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"
#include "core/type_model/scada_address_space.h"
#include "server/node_managers/file_node_manager.h"
#include "server/node_managers/monitored_item_thread_safe.h"
#include "server/node_managers/node_text_limits.h"
#include "server/node_managers/server_event_manager.h"
#include "server/storage/configuration/configuration_database.h"
#include "server/storage/history/historical_database_impl.h"

namespace logging = boost::log;

namespace {

namespace id = scada::id;
using scada::StatusCode;

// The configuration types in the order their tables are registered and
// read, with their fixed table ids.
struct ConfigurationType {
  // A reference, not a copy: an entry must name an id object that lives as long as the table
  // itself.
  const scada::NodeId& type_id;
  // Independent of the position in the array: ModbusDeviceType is the twelfth entry but has table
  // id 3. A new entry needs an id that no other entry uses.
  int32_t table_id;
};
const ConfigurationType kConfigurationTypes[] = {
    {id::DiscreteItemType, 1},       {id::AnalogItemType, 2},
    {id::DataGroupType, 4},          {id::UserType, 5},
    {id::HistoricalDatabaseType, 6}, {id::SimulationSignalType, 9},
    {id::Iec60870LinkType, 10},      {id::Iec60870DeviceType, 11},
    {id::Iec61850DeviceType, 17},    {id::RCB, 18},
    {id::ModbusLinkType, 12},        {id::ModbusDeviceType, 3},
    {id::TsFormatType, 14},          {id::TransmissionItemType, 16},
};

// Marks a schema field that holds a reference instead of a property value. FieldValueType never
// returns this number, so the two kinds of field stay distinguishable.
constexpr int32_t kReferenceField = 15;

// The `scada::Variant` type code of a property of that data type.
int32_t FieldValueType(const scada::DataType* data_type) {
  // A property without a data type gets the same code as one whose type matches none of the tests
  // below.
  if (!data_type) return 19;
  const scada::NodeId& data_type_id = data_type->id();
  if (data_type_id == id::Boolean) return 1;
  // Int32 is the one test that accepts subtypes, so a type derived from it is stored as 6. The
  // other types match by exact id: a subtype of Double does not give 10 but falls through to 19.
  if (scada::IsSubtypeOf(data_type, id::Int32)) return 6;
  if (data_type_id == id::UInt32) return 7;
  if (data_type_id == id::Int64) return 8;
  if (data_type_id == id::Double) return 10;
  if (data_type_id == id::String) return 12;
  if (data_type_id == scada::NodeId(20, 0))  // QualifiedName
    return 13;
  if (data_type_id == id::LocalizedText) return 14;
  return 19;
}

// The type and its supertypes, the top-most first.
std::vector<const scada::TypeDefinition*> TypeChainFromTop(
    const scada::TypeDefinition& type) {
  std::vector<const scada::TypeDefinition*> chain;
  std::unordered_set<const scada::TypeDefinition*> seen;
  // The set ends the walk when a type turns up a second time, so a loop among supertypes cannot
  // make it run forever.
  for (const scada::TypeDefinition* t = &type; t && seen.insert(t).second;
       t = t->supertype()) {
    chain.push_back(t);
  }
  // The walk goes upwards, so for C derived from B derived from A it collects C, B, A; reversed,
  // the result is A, B, C.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Whether the node is the Output property of an item.
bool IsOutputProperty(const scada::Node* node) {
  // Null is accepted so that callers can pass the result of a node lookup directly.
  if (!node) return false;
  const scada::Reference parent = scada::GetParentReference(*node);
  if (!parent || !scada::IsSubtypeOf(parent.type, id::HasProperty) ||
      !parent.node->type_definition()) {
    return false;
  }
  // The property node of an item has its own id, so it is recognised through the item's type: the
  // declaration with the same browse name must be the one whose id is id::Output.
  const scada::Node* declaration = scada::FindChildDeclaration(
      *parent.node->type_definition(), node->GetBrowseName().name);
  return declaration && declaration->id() == id::Output;
}

}  // namespace

// The factory receives this object as data item delegate and as four services, together with
// pointers to several members. The nodes it makes therefore reach back into the manager and rely
// on it being alive while they do.
ServerNodeManager::ServerNodeManager(const ServerNodeManagerContext& context)
    : ServerNodeManagerContext(context),
      logger_(MakeBoostLogger("NodeManager")),
      alias_manager_(AliasManagerContext{*address_space_}),
      directory_tree_(io_context_, file_system_directory_),
      value_storage_(*address_space_),
      node_factory_(NodeFactoryImplContext{
          io_context_,
          address_space_,
          /*data_item_delegate=*/this,
          /*monitored_item_service=*/this,
          /*method_service=*/this,
          /*event_service=*/this,
          /*attribute_service=*/this,
          // Built after the factory; the factory's nodes use it only once
          // everything is built.
          &event_notifier_,
          transport_factory_,
          &alias_manager_,
          &directory_tree_,
          &value_storage_,
          &item_monitored_item_service_,
      }),
      attribute_service_(AttributeServiceImplContext{*address_space_}),
      method_service_(address_space_.get()),
      view_service_(ViewServiceImplContext{*address_space_}),
      event_notifier_(EventNotifierImplContext{view_service_, event_manager_}),
      monitored_item_service_(ServerMonitoredItemServiceContext{
          io_context_, *address_space_, event_manager_}) {}

// Does not run Shutdown: last values are flushed and node hooks called only if the owner did that
// beforehand. Only the ties of the two folders are cut here, and a folder that does not exist is
// skipped because the cast then gives null.
ServerNodeManager::~ServerNodeManager() {
  BOOST_LOG_SEV(logger_, kLogInfo) << "Destroying";
  // The folders may outlive this manager in the address space (a failed
  // start-up leaves them unshut): they must no longer reach the alias table
  // or the directory tree.
  if (auto* aliases =
          dynamic_cast<AliasesFolder*>(address_space_->GetNode(id::Aliases)))
    aliases->node_manager().Stop();
  if (auto* files = dynamic_cast<FileSystemFolder*>(
          address_space_->GetNode(id::FileSystem)))
    files->Shutdown();
}

// Start-up ------------------------------------------------------------------

void ServerNodeManager::Startup() {
  BOOST_LOG_SEV(logger_, kLogInfo) << "Initialization";

  // Must come first: BuildTableSchemas looks up the type nodes in the address space and leaves out
  // a type it cannot find.
  CreateScadaAddressSpace(*address_space_, node_factory_);

  std::vector<TableSchema> schemas = BuildTableSchemas(*address_space_);
  for (const TableSchema& schema : schemas)
    configuration_database_->RegisterTable(schema);
  // Records of all tables are gathered before any node is made, because a record's parent may be
  // in another table and the sort by parent needs the whole set.
  std::vector<scada::NodeState> records;
  for (const TableSchema& schema : schemas) {
    std::vector<scada::NodeState> table =
        configuration_database_->ReadTable(schema.type_definition_id);
    records.insert(records.end(), std::make_move_iterator(table.begin()),
                   std::make_move_iterator(table.end()));
  }

  // A cycle among the parents throws from here and ends the start-up before started_ is set, so a
  // later Shutdown call returns at once.
  CreateNodes(records);

  BOOST_LOG_SEV(logger_, kLogInfo) << "Initialization finished";
  BOOST_LOG_SEV(logger_, kLogInfo) << "Startup...";

  // Set before the hooks run: if one of them throws, a later Shutdown call still flushes the
  // values and stops the nodes.
  started_ = true;
  for (scada::Node* node : GetStartOrder(*address_space_)) node->Startup();

  alias_manager_.Initialize();

  // The event manager reloads the unacknowledged events of the "System"
  // database, which started first, and replays the queued events.
  if (auto* system = dynamic_cast<HistoricalDatabase*>(
          address_space_->GetNode(id::System))) {
    // The event manager is optional; this is checked again wherever it is stopped or used.
    if (event_manager_) event_manager_->Start(*system);
  } else {
    BOOST_LOG_SEV(logger_, kLogWarning)
        << "System historical database wasn't found";
  }

  BOOST_LOG_SEV(logger_, kLogInfo) << "Startup finished";
}

void ServerNodeManager::Shutdown() {
  // Makes a second call, or a call without a start-up that got as far as the hooks, do nothing.
  if (!started_) return;
  started_ = false;
  BOOST_LOG_SEV(logger_, kLogInfo) << "Shutdown...";

  BOOST_LOG_SEV(logger_, kLogInfo) << "Write last values";
  // Values are flushed while the nodes are still running. A failure is only logged, so that the
  // nodes below still get their Shutdown call.
  try {
    value_storage_.Flush();
  } catch (const std::exception& e) {
    BOOST_LOG_SEV(logger_, kLogError)
        << logging::add_value("ErrorString", std::string(e.what()))
        << "Can't write last values";
  }

  // Stopped before the nodes, since it was started on the "System" database, which is shut down in
  // the loop below.
  if (event_manager_) event_manager_->Stop();

  alias_manager_.Shutdown();

  // The order is computed from the nodes that exist now, not kept from start-up, so nodes added
  // since are stopped as well and removed ones are not touched. Reversed, a node stops before its
  // parents and before the nodes it references, except where references form a loop.
  std::vector<scada::Node*> order = GetStartOrder(*address_space_);
  std::reverse(order.begin(), order.end());
  BOOST_LOG_SEV(logger_, kLogInfo)
      << logging::add_value("Count", static_cast<unsigned>(order.size()))
      << "Shutdown objects";
  // A node whose hook throws must not keep the later ones, the "System"
  // database last among them, from stopping.
  for (scada::Node* node : order) {
    try {
      node->Shutdown();
    } catch (const std::exception& e) {
      BOOST_LOG_SEV(logger_, kLogError)
          << logging::add_value("NodeId", scada::NodeIdToScadaString(node->id()))
          << logging::add_value("ErrorString", std::string(e.what()))
          << "Can't shut down node";
    }
  }
  // The files are closed before the server goes on tearing down: the
  // threshold events and last values of the closing databases have nowhere
  // to go afterwards.
  for (scada::Node* node : order) {
    // Waiting is a separate pass, so each database has already been asked to shut down before the
    // first wait begins.
    if (auto* database = dynamic_cast<HistoricalDatabaseImpl*>(node))
      database->WaitClosed();
  }
  BOOST_LOG_SEV(logger_, kLogInfo) << "Shutdown finished";
}

std::vector<TableSchema> ServerNodeManager::BuildTableSchemas(
    const AddressSpaceImpl& address_space) {
  const scada::ReferenceTypeFilter property_filter{id::HasProperty};
  std::vector<TableSchema> schemas;
  for (const ConfigurationType& entry : kConfigurationTypes) {
    const scada::TypeDefinition* type =
        scada::AsTypeDefinition(address_space.GetNode(entry.type_id));
    // A configuration type that is absent from the address space gets no schema, so its table is
    // neither registered nor read.
    if (!type) continue;
    TableSchema schema;
    schema.name = type->GetBrowseName().name;
    schema.type_definition_id = type->id();
    schema.table_id = entry.table_id;
    // Inherited fields come before a type's own, and at each level properties come before
    // references. For D derived from B the order is B's properties, B's references, D's
    // properties, D's references.
    for (const scada::TypeDefinition* level : TypeChainFromTop(*type)) {
      for (const scada::Reference& reference : level->forward_references()) {
        // Only properties are wanted in this pass; other references of the type are left to the
        // loop below.
        if (!property_filter.Matches(*reference.type)) continue;
        const scada::Variable* property = scada::AsVariable(reference.node);
        if (!property) continue;
        schema.fields.push_back({property->GetBrowseName().name, property->id(),
                                 FieldValueType(property->GetDataType())});
      }
      for (const scada::Reference& reference : level->forward_references()) {
        // Hierarchical references and Creates shape the type tree itself and are not configuration
        // data. Each remaining reference becomes a field named after its reference type, whatever
        // node it points to.
        if (scada::IsSubtypeOf(reference.type, id::HierarchicalReferences) ||
            scada::IsSubtypeOf(reference.type, id::Creates)) {
          continue;
        }
        schema.fields.push_back({reference.type->GetBrowseName().name,
                                 reference.type->id(), kReferenceField});
      }
    }
    schemas.push_back(std::move(schema));
  }
  return schemas;
}

std::vector<scada::NodeState> ServerNodeManager::SortByParent(
    const std::vector<scada::NodeState>& records) {
  // States of a depth-first walk: kNew is untouched, kInProgress is on the stack waiting for its
  // parent, and kDone is already in the output.
  enum class Mark { kNew, kInProgress, kDone };
  struct Entry {
    const scada::NodeState* record;
    Mark mark = Mark::kNew;
  };
  using Map = std::map<scada::NodeId, Entry>;
  Map entries;
  // Entries point into the input, which must stay unchanged during the sort. When two records
  // share a node id, the later one replaces the earlier and the node appears once in the result.
  for (const scada::NodeState& record : records)
    entries.insert_or_assign(record.node_id, Entry{&record});

  std::vector<scada::NodeState> sorted;
  sorted.reserve(entries.size());
  // An explicit stack: a chain of parents may be as long as the
  // configuration.
  std::vector<Map::iterator> stack;
  // Roots are taken in node id order, so the result does not depend on the order in which the
  // tables delivered the records.
  for (auto start = entries.begin(); start != entries.end(); ++start) {
    if (start->second.mark != Mark::kNew) continue;
    stack.push_back(start);
    while (!stack.empty()) {
      Entry& entry = stack.back()->second;
      if (entry.mark == Mark::kNew) {
        entry.mark = Mark::kInProgress;
        const scada::NodeId& parent_id = entry.record->parent_id;
        // A null parent, or one that is not among the records, counts as already satisfied. Such a
        // parent may be a node that was created with the address space.
        auto parent =
            parent_id.IsNull() ? entries.end() : entries.find(parent_id);
        if (parent != entries.end()) {
          // An ancestor that is still waiting means a loop. With A under B and B under A, the walk
          // marks A, then B, and finds A in progress. A record that is its own parent fails
          // likewise, because its mark is set before the lookup.
          if (parent->second.mark == Mark::kInProgress)
            throw std::runtime_error("Cycles");
          if (parent->second.mark == Mark::kNew) {
            // The child stays below its parent on the stack and is finished once the parent is
            // popped. If C is under B and B under A, starting from C stacks C, B, A and emits A,
            // B, C.
            stack.push_back(parent);
            continue;
          }
        }
      }
      // Reached when no parent has to be waited for, or on the second look at an entry whose
      // parent has since been emitted; the block above is skipped then, as the entry is no longer
      // kNew.
      entry.mark = Mark::kDone;
      sorted.push_back(*entry.record);
      stack.pop_back();
    }
  }
  return sorted;
}

std::vector<scada::Node*> ServerNodeManager::GetStartOrder(
    const AddressSpaceImpl& address_space) {
  // "System" first, then devices, then the rest, each in address-space
  // order. The priority is taken once per node: a sort that asked for it in
  // every comparison would walk the type chain millions of times for a
  // large configuration.
  // Whether a type is a device type is asked once per type, not per node.
  std::unordered_map<const scada::TypeDefinition*, bool> device_types;
  auto is_device = [&](const scada::Node& node) {
    const scada::TypeDefinition* type = node.type_definition();
    if (!type) return false;
    // The entry starts as false and the type chain is walked only when it was newly added; later
    // nodes of the same type read the stored answer.
    auto [entry, added] = device_types.try_emplace(type, false);
    if (added) entry->second = scada::IsSubtypeOf(type, id::DeviceType);
    return entry->second;
  };
  // Indexed by priority: 2 holds "System", 1 the devices and 0 the rest. Filling the buckets in
  // one pass keeps the address-space order inside each.
  std::vector<scada::Node*> by_priority[3];
  for (scada::Node& node : address_space.nodes()) {
    const int priority = node.id() == id::System ? 2 : is_device(node) ? 1 : 0;
    by_priority[priority].push_back(&node);
  }
  std::vector<scada::Node*> nodes;
  nodes.reserve(address_space.node_count());
  for (int priority = 2; priority >= 0; --priority) {
    nodes.insert(nodes.end(), by_priority[priority].begin(),
                 by_priority[priority].end());
  }

  const scada::ReferenceTypeFilter hierarchical{id::HierarchicalReferences};
  std::vector<scada::Node*> order;
  order.reserve(nodes.size());
  std::unordered_set<const scada::Node*> visited;
  visited.reserve(nodes.size());

  // An explicit stack of nodes being visited, each with its position in its
  // inverse and forward reference lists: a long chain of parents or
  // references cannot overflow the thread's stack.
  struct Frame {
    scada::Node* node;
    size_t inverse = 0;
    size_t forward = 0;
  };
  std::vector<Frame> stack;
  // A node is marked when it is pushed, not when it is finished, so it enters the stack at most
  // once. Loops of references are thereby cut rather than reported, and the order inside a loop
  // depends on which of its nodes was reached first.
  auto visit = [&](scada::Node* node) {
    if (visited.insert(node).second) stack.push_back({node});
  };
  // Priority only decides which node is visited next, and dependencies still win: a plain folder
  // has priority 0, yet it is emitted before a device it contains.
  for (scada::Node* root : nodes) {
    visit(root);
    while (!stack.empty()) {
      // A push inside visit can reallocate the stack and leave this reference dangling. That is
      // why the position is advanced before visit is called and the loop continues straight after
      // it.
      Frame& frame = stack.back();
      const auto& inverse = frame.node->inverse_references();
      if (frame.inverse < inverse.size()) {
        const scada::Reference& reference = inverse[frame.inverse++];
        // Parents first.
        if (hierarchical.Matches(*reference.type)) visit(reference.node);
        continue;
      }
      const auto& forward = frame.node->forward_references();
      if (frame.forward < forward.size()) {
        const scada::Reference& reference = forward[frame.forward++];
        // The type and every other node referenced first.
        if (!hierarchical.Matches(*reference.type)) visit(reference.node);
        continue;
      }
      // Emitted only when both lists are used up, so everything it waits for is already in the
      // order. For an item under folder F with a non-hierarchical reference to device D, both F
      // and D come before the item.
      order.push_back(frame.node);
      stack.pop_back();
    }
  }
  return order;
}

void ServerNodeManager::CreateNodes(
    const std::vector<scada::NodeState>& unsorted_records) {
  // Parents have to exist when their children are created, as each node is attached to its parent
  // at creation.
  std::vector<scada::NodeState> records = SortByParent(unsorted_records);

  for (const scada::NodeState& record : records) {
    // The references of the record are deliberately not copied: their targets may come later in
    // the list, so they are added in the second pass.
    scada::NodeState state;
    state.node_id = record.node_id;
    // The tables do not store the node class; it follows from the type. A variable type gives a
    // Variable, anything else an Object.
    state.node_class = scada::AsVariableType(
                           address_space_->GetNode(record.type_definition_id))
                           ? scada::NodeClass::Variable
                           : scada::NodeClass::Object;
    state.type_definition_id = record.type_definition_id;
    state.parent_id = record.parent_id;
    state.reference_type_id = id::Organizes;
    state.attributes = record.attributes;
    state.properties = record.properties;
    scada::Status status = node_factory_.CreateNode(state).first;
    // One bad record does not stop the load. Its node is left out, and the second pass skips the
    // record because the lookup finds nothing.
    if (status.bad()) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << boost::log::add_value("NodeId",
                                   scada::NodeIdToScadaString(record.node_id))
          << boost::log::add_value("ErrorString", scada::ToString(status))
          << "Can't add node";
    }
  }

  for (const scada::NodeState& record : records) {
    scada::Node* node = address_space_->GetNode(record.node_id);
    if (!node) continue;
    // Once every node is made, so that the one an Output names is found.
    for (const scada::NodeProperty& property : record.properties) {
      if (property.first != id::Output || !OutputNamesAccount(property.second))
        continue;
      BOOST_LOG_SEV(logger_, kLogWarning)
          << boost::log::add_value("NodeId",
                                   scada::NodeIdToScadaString(record.node_id))
          << boost::log::add_value("Output", scada::ToString(property.second))
          << "Output names an account: not followed";
      // Only the Output is replaced; the node and its other properties stay in use. The change is
      // made in the address space directly, not through ModifyNode of this class.
      address_space_->ModifyNode(record.node_id, {},
                                 {{id::Output, scada::Variant(std::string())}});
    }
    for (const scada::ReferenceDescription& reference : record.references) {
      scada::Node* other = address_space_->GetNode(reference.node_id);
      // The rule for Output applied to a transmission source: this one reference is dropped, while
      // the node and its other references are kept.
      if (other && reference.reference_type_id == id::IecTransmitSource &&
          IsAccountNode(other)) {
        BOOST_LOG_SEV(logger_, kLogWarning)
            << boost::log::add_value("NodeId",
                                     scada::NodeIdToScadaString(record.node_id))
            << boost::log::add_value("SourceId",
                                     scada::NodeIdToScadaString(other->id()))
            << "Transmission source names an account: not followed";
        continue;
      }
      // A reference that names no reference type is skipped like one whose
      // target is missing.
      if (other && scada::AsReferenceType(
                       address_space_->GetNode(reference.reference_type_id))) {
        scada::AddReference(*address_space_, reference.reference_type_id, *node,
                            *other);
        continue;
      }
      BOOST_LOG_SEV(logger_, kLogWarning)
          << boost::log::add_value(
                 "Refrence",
                 base::StringPrintf(
                     "{%s}-{%s}->{%s}",
                     scada::NodeIdToScadaString(record.node_id).c_str(),
                     scada::NodeIdToScadaString(reference.reference_type_id)
                         .c_str(),
                     scada::NodeIdToScadaString(reference.node_id).c_str()))
          << "Can't add reference: the target not wasn't found";
    }
  }
}

// Services --------------------------------------------------------------------

void ServerNodeManager::Call(const scada::NodeId& node_id,
                             const scada::NodeId& method_id,
                             const std::vector<scada::Variant>& arguments,
                             const scada::NodeId& user_id,
                             scada::StatusCallback callback) {
  // Arguments are captured by value because the handler may run after the caller's references are
  // gone. The lambda is mutable so that the callback can be moved on to whoever answers.
  Dispatch([this, node_id, method_id, arguments, user_id,
            callback = std::move(callback)]() mutable {
    // Device components, value fields and nested names answer through
    // their value source.
    if (auto handle = monitored_item_service_.GetVariableHandle(node_id)) {
      handle->Call(method_id, arguments, user_id, std::move(callback));
      return;
    }
    method_service_.Call(node_id, method_id, arguments, user_id,
                         std::move(callback));
  });
}

void ServerNodeManager::Browse(
    const std::vector<scada::BrowseDescription>& descriptions,
    scada::BrowseCallback callback) {
  Dispatch([this, descriptions, callback = std::move(callback)]() mutable {
    view_service_.Browse(descriptions, std::move(callback));
  });
}

void ServerNodeManager::TranslateBrowsePath(
    const scada::NodeId& starting_node_id,
    const scada::RelativePath& relative_path,
    scada::TranslateBrowsePathCallback callback) {
  callback(StatusCode::Bad, {}, 0);
}

void ServerNodeManager::Subscribe(scada::ViewEvents& events) {
  view_service_.Subscribe(events);
}

void ServerNodeManager::Unsubscribe(scada::ViewEvents& events) {
  view_service_.Unsubscribe(events);
}

std::shared_ptr<scada::MonitoredItem> ServerNodeManager::CreateMonitoredItem(
    const scada::ReadValueId& value_id,
    const scada::MonitoringParameters& params) {
  // The wrapper gets a function that makes the real item, not the item itself. The function
  // captures this manager, so it must not be called after the manager is gone.
  return std::make_shared<MonitoredItemThreadSafe>(
      io_context_, [this, value_id, params] {
        return CreateInnerMonitoredItem(value_id, params);
      });
}

std::shared_ptr<scada::MonitoredItem>
ServerNodeManager::CreateInnerMonitoredItem(
    const scada::ReadValueId& value_id,
    const scada::MonitoringParameters& params) {
  return monitored_item_service_.CreateMonitoredItem(value_id, params);
}

void ServerNodeManager::ResolveValueNames(
    std::vector<scada::NodeId> ids,
    std::function<void(std::vector<bool>)> done) {
  Dispatch([this, ids = std::move(ids), done = std::move(done)] {
    // Answers keep the positions of the ids, so resolved[i] belongs to ids[i]. An empty list still
    // calls done, with an empty result.
    std::vector<bool> resolved(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
      resolved[i] = monitored_item_service_.ResolvesValueName(ids[i]);
    done(std::move(resolved));
  });
}

void ServerNodeManager::Read(const std::vector<scada::ReadValueId>& value_ids,
                             scada::ReadCallback callback) {
  Dispatch([this, value_ids, callback = std::move(callback)]() mutable {
    attribute_service_.Read(value_ids, std::move(callback));
  });
}

void ServerNodeManager::Write(const scada::WriteValue& value,
                              const scada::Caller& caller,
                              scada::StatusCallback callback) {
  Dispatch([this, value, caller, callback = std::move(callback)]() mutable {
    // A name or a property is stored; a device's value is sent on.
    if (node_text_limits::TextSize(value.value) >
        (value.attribute_id == scada::AttributeId::VALUE
             ? node_text_limits::kMaxText
             : node_text_limits::kMaxName)) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << "Write refused: a text longer than its limit";
      if (callback) callback(StatusCode::Bad_TooLongString);
      return;
    }
    // Any attribute of an account, AccessRights above all, whichever route
    // below would take it; a nested id by the node it names.
    base::StringPiece rest;
    const bool account = IsAccountNode(
        scada::FindNestedNode(*address_space_, value.node_id, rest));
    if (account && !MayChangeAccount(caller, "Write", value.node_id)) {
      if (callback) callback(kAccountChangeRefused);
      return;
    }
    // Refused here, not only by the property step: the routes after it
    // would answer it otherwise.
    if (value.attribute_id == scada::AttributeId::VALUE &&
        IsOutputProperty(address_space_->GetNode(value.node_id)) &&
        OutputNamesAccount(value.value)) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << logging::add_value("NodeId",
                                scada::NodeIdToScadaString(value.node_id))
          << logging::add_value("Output", scada::ToString(value.value))
          << "Output refused: it names an account";
      if (callback) callback(kAccountTargetRefused);
      return;
    }
    // Stays Bad if the node step throws, so after an exception the write goes on to the next route
    // instead of ending unanswered.
    scada::Status status = StatusCode::Bad;
    try {
      status = WriteNodeAttribute(value);
      // Recorded only after a successful change; refused attempts have returned earlier.
      if (account && status.good())
        LogAccountChange(caller, "Write", value.node_id);
    } catch (const std::exception& e) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << logging::add_value("NodeId",
                                scada::NodeIdToScadaString(value.node_id))
          << logging::add_value("ErrorString", std::string(e.what()))
          << "Node management error";
    }
    // Any status that is not bad ends the write here. A bad one is not reported, whatever its
    // cause: the write is offered to the variable handle and then to the attribute service, and
    // the last one tried gives the caller its answer.
    if (!status.bad()) {
      if (callback) callback(std::move(status));
      return;
    }
    // Takes values that are not stored properties, such as those of devices, for which the node
    // step has just returned a bad status.
    if (auto handle = monitored_item_service_.GetVariableHandle(value.node_id)) {
      handle->Write(value.attribute_id, value.value, value.flags,
                    caller.user_id(), std::move(callback));
      return;
    }
    attribute_service_.Write(value, caller, std::move(callback));
  });
}

scada::Status ServerNodeManager::WriteNodeAttribute(
    const scada::WriteValue& value) {
  // The names of a node: a modification of the node, persisted.
  if (value.attribute_id == scada::AttributeId::BROWSE_NAME ||
      value.attribute_id == scada::AttributeId::DISPLAY_NAME) {
    scada::NodeAttributes attributes;
    if (value.attribute_id == scada::AttributeId::BROWSE_NAME) {
      // The value must hold exactly the type of the attribute, a QualifiedName here and a
      // LocalizedText below; a plain string is turned down with Bad_WrongCallArguments.
      const auto* name = value.value.get_if<scada::QualifiedName>();
      if (!name) return StatusCode::Bad_WrongCallArguments;
      attributes.browse_name = *name;
    } else {
      const auto* name = value.value.get_if<scada::LocalizedText>();
      if (!name) return StatusCode::Bad_WrongCallArguments;
      attributes.display_name = *name;
    }
    return ModifyNode(value.node_id, std::move(attributes), {});
  }
  // Other attributes are not handled by this step. The bad status makes Write try its remaining
  // routes.
  if (value.attribute_id != scada::AttributeId::VALUE) return StatusCode::Bad;

  // The value of a property: a modification of its parent, persisted.
  scada::Node* node = address_space_->GetNode(value.node_id);
  if (!node) return StatusCode::Bad_WrongNodeId;
  const scada::Reference parent = scada::GetParentReference(*node);
  // A node that hangs from its parent by another kind of reference is not a property, and Write
  // then looks for a variable handle instead.
  if (!parent || !scada::IsSubtypeOf(parent.type, id::HasProperty) ||
      !parent.node->type_definition()) {
    return StatusCode::Bad_WrongNodeId;
  }
  scada::Node* declaration = scada::FindChildDeclaration(
      *parent.node->type_definition(), node->GetBrowseName().name);
  if (!declaration) return StatusCode::Bad_WrongNodeId;
  return ModifyNode(parent.node->id(), {}, {{declaration->id(), value.value}});
}

void ServerNodeManager::Acknowledge(uint32_t acknowledge_id,
                                    const scada::NodeId& user_id) {
  Dispatch([this, acknowledge_id, user_id] {
    // There is no callback, so without an event manager the acknowledgement is dropped silently.
    if (event_manager_) event_manager_->AcknowledgeEvent(acknowledge_id, user_id);
  });
}

void ServerNodeManager::HistoryReadRaw(
    const scada::HistoryReadRawDetails& details,
    scada::HistoryReadRawCallback callback) {
  Dispatch([this, details, callback = std::move(callback)]() mutable {
    scada::Variable* variable =
        scada::AsVariable(address_space_->GetNode(details.node_id));
    // Covers both an unknown id and a node that is not a variable; for the rest the variable
    // itself supplies its history.
    if (!variable) {
      callback(StatusCode::Bad_WrongNodeId, {}, {});
      return;
    }
    variable->HistoryReadRaw(details, std::move(callback));
  });
}

void ServerNodeManager::HistoryReadEvents(
    const scada::NodeId& node_id, base::Time from, base::Time to,
    const scada::EventFilter& filter,
    scada::HistoryReadEventsCallback callback) {
  // The "System" historical database answers event reads, on its worker.
  Dispatch([this, node_id, from, to, filter,
            callback = std::move(callback)]() mutable {
    // Looked up on each call rather than kept as a pointer, so no reference to a removed database
    // is held. The cast also gives null when the node exists but is of another class.
    auto* system = dynamic_cast<HistoricalDatabase*>(
        address_space_->GetNode(id::System));
    if (!system) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << "System historical database was not found";
      callback(StatusCode::Bad, {});
      return;
    }
    system->HistoryReadEvents(node_id, from, to, filter, callback);
  });
}

void ServerNodeManager::HistoryReadEventsPage(
    const scada::HistoryReadEventsDetails& details,
    scada::HistoryReadEventsPageCallback callback) {
  Dispatch([this, details, callback = std::move(callback)]() mutable {
    auto* system =
        dynamic_cast<HistoricalDatabase*>(address_space_->GetNode(id::System));
    // The caller gets an answer even without the database: a bad status with empty results.
    if (!system) {
      BOOST_LOG_SEV(logger_, kLogWarning)
          << "System historical database was not found";
      callback(StatusCode::Bad, {}, {});
      return;
    }
    system->HistoryReadEventsPage(details, callback);
  });
}
