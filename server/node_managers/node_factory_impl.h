// `NodeFactoryImpl`: the server's node factory. It turns one
// `scada::NodeState` (a configuration record read at start-up, or a node a
// client creates) into a live node of the address space: it checks the id,
// the parent, the reference from the parent and the type definition, picks
// the class from the type definition (the first matching row of its
// dispatch), names the node, registers it with the children that its class
// aggregates under nested ids ("<parent>!<browse name>"), applies the
// record's property values and links it under its parent.
//
// A refused record leaves the address space as it was: the checks run and
// the property values are applied before anything is registered, and a
// node that fails is unlinked and destroyed unregistered.
//
// Owned by the server node manager; io thread (or the start-up thread before
// the io_context runs). Keeps no state between calls.

#ifndef SERVER_NODE_MANAGERS_NODE_FACTORY_IMPL_H_
#define SERVER_NODE_MANAGERS_NODE_FACTORY_IMPL_H_

#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/address_space/node_factory.h"
#include "server/logging/log.h"

class AddressSpaceImpl;
class AliasManager;
class DataItemDelegate;
class DirectoryTree;
class EventNotifier;
class VariableValueStorage;

namespace net {
class TransportFactory;
}

namespace scada {
class AttributeService;
class EventService;
class MethodService;
class MonitoredItemService;
class Node;
class NodeBuilder;
class TypeDefinition;
}  // namespace scada

// What the node classes that the factory makes are given. The pointers are
// not owned; those of components that are not built yet may be null.
struct NodeFactoryImplContext {
  boost::asio::io_context& io_context_;
  std::shared_ptr<AddressSpaceImpl> address_space_;
  DataItemDelegate* data_item_delegate_ = nullptr;
  scada::MonitoredItemService* monitored_item_service_ = nullptr;
  scada::MethodService* method_service_ = nullptr;
  // Carried for the node classes; the factory does not use it.
  scada::EventService* event_service_ = nullptr;
  scada::AttributeService* attribute_service_ = nullptr;
  EventNotifier* event_notifier_ = nullptr;
  net::TransportFactory* transport_factory_ = nullptr;
  AliasManager* alias_manager_ = nullptr;
  DirectoryTree* directory_tree_ = nullptr;
  VariableValueStorage* value_storage_ = nullptr;
  // What data items subscribe through, on the io thread: the server's own
  // monitored items, null for a reference that resolves to nothing. Null:
  // `monitored_item_service_`.
  scada::MonitoredItemService* item_monitored_item_service_ = nullptr;
};

class NodeFactoryImpl : private NodeFactoryImplContext, public NodeFactory {
 public:
  explicit NodeFactoryImpl(const NodeFactoryImplContext& context);
  ~NodeFactoryImpl() override;

  NodeFactoryImpl(const NodeFactoryImpl&) = delete;
  NodeFactoryImpl& operator=(const NodeFactoryImpl&) = delete;

  // NodeFactory. Statuses, in the order the checks run:
  //   Bad_DuplicateNodeId   the id is registered already;
  //   Bad_WrongParentId     the parent id names no node;
  //   Bad_WrongReferenceId  a parent is given but the reference type id
  //                         names no reference type;
  //   Bad_WrongTypeId       the type definition is missing, no type, of the
  //                         wrong kind for the node class, or no class of
  //                         this server makes nodes of it;
  //   Bad_WrongNodeClass    a class other than Object and Variable;
  //   Bad_WrongPropertyId / Bad  a property value that the node's type does
  //                         not declare, or that does not convert.
  // Exceptions of a node constructor ("Instance declaration has no type
  // definition", ...) propagate; in every case but Good nothing stays
  // registered or linked.
  Result CreateNode(const scada::NodeState& node_state) override;

 private:
  // The node of the first matching dispatch row, or null when no class of
  // this server makes nodes of the type.
  std::unique_ptr<scada::Node> CreateObject(const scada::NodeState& node_state,
                                            scada::TypeDefinition& type,
                                            scada::NodeBuilder& builder);
  std::unique_ptr<scada::Node> CreateVariable(
      const scada::NodeState& node_state, scada::TypeDefinition& type,
      scada::NodeBuilder& builder);

  BoostLogger logger_;
};

#endif  // SERVER_NODE_MANAGERS_NODE_FACTORY_IMPL_H_
