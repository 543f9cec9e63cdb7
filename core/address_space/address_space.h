// `scada::AddressSpace`: the lookup of every node of the server by id, and
// the registration of `scada::NodeObserver`s that hear what changes, for
// every node or for one node. `AddressSpaceImpl` implements it.
//
// io thread only. Notifications are synchronous, inside the operation that
// caused the change; an observer may subscribe and unsubscribe (itself or
// others) and add or remove nodes while it is being notified.

#ifndef CORE_ADDRESS_SPACE_ADDRESS_SPACE_H_
#define CORE_ADDRESS_SPACE_ADDRESS_SPACE_H_

#include "core/address_space/node.h"
#include "core/node_id.h"

namespace scada {

// Each notification has an empty default, so an observer overrides only what
// it needs. Observers are not owned and not deleted through this interface.
class NodeObserver {
 public:
  // The node was added and announced by its creator.
  virtual void OnNodeCreated(const Node& node) {}
  // The node is being removed; its references are already gone.
  virtual void OnNodeDeleted(const Node& node) {}
  // Node management changed the node: the attributes of the mask and the
  // property values of the list (possibly empty).
  virtual void OnNodeModified(const Node& node,
                              AttributeMask changed_attributes,
                              const PropertyIds& changed_properties) {}
  // A hierarchical reference to the node was added or deleted.
  virtual void OnNodeParentChanged(const Node& node) {}
  virtual void OnReferenceAdded(const ReferenceType& type, const Node& source,
                                const Node& target) {}
  virtual void OnReferenceDeleted(const ReferenceType& type, const Node& source,
                                  const Node& target) {}

 protected:
  ~NodeObserver() = default;
};

class AddressSpace {
 public:
  virtual ~AddressSpace() = default;

  // Null when absent.
  virtual Node* GetNode(const NodeId& node_id) const = 0;

  // An observer of every node. It must stay alive until it unsubscribes.
  virtual void Subscribe(NodeObserver& observer) = 0;
  virtual void Unsubscribe(NodeObserver& observer) = 0;

  // An observer of one node, which need not exist yet. The registration
  // ends when the observer unsubscribes or the node is removed.
  virtual void SubscribeNode(const NodeId& node_id, NodeObserver& observer) = 0;
  virtual void UnsubscribeNode(const NodeId& node_id,
                               NodeObserver& observer) = 0;
};

}  // namespace scada

#endif  // CORE_ADDRESS_SPACE_ADDRESS_SPACE_H_
