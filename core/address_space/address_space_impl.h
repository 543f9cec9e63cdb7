// `AddressSpaceImpl`: the server's registry of nodes. It owns the nodes that
// the node factories hand it, knows the static nodes that other objects own
// (the standard and built-in nodes), answers lookups by id in node-id order,
// and tells observers what changes. Node managers add nodes, link them with
// the reference functions of node.h and then announce them here; removal and
// modification happen here and announce themselves.
//
// Made once by the server start-up and held by a shared pointer until the
// node managers are gone. io thread only; no locks.
//
// Safety rules kept here for the rest of the server:
// - a node id that an owned node already holds is refused by AddNode, so no
//   node that references point to is ever destroyed by a newcomer;
// - RemoveNode ends on reference cycles and unlinks every reference to the
//   removed nodes, and nodes removed from inside a notification are
//   destroyed only when the outermost notification has returned, so an
//   observer pass never meets a destroyed node.

#ifndef CORE_ADDRESS_SPACE_ADDRESS_SPACE_IMPL_H_
#define CORE_ADDRESS_SPACE_ADDRESS_SPACE_IMPL_H_

#include <cstddef>
#include <map>
#include <memory>
#include <ranges>
#include <unordered_set>
#include <vector>

#include "common/logger.h"
#include "core/address_space/address_space.h"
#include "core/address_space/node.h"
#include "core/address_space/observer_list.h"
#include "core/node_attributes.h"
#include "core/node_id.h"

class AddressSpaceImpl : public scada::AddressSpace {
 public:
  explicit AddressSpaceImpl(std::shared_ptr<Logger> logger);
  AddressSpaceImpl(const AddressSpaceImpl&) = delete;
  AddressSpaceImpl& operator=(const AddressSpaceImpl&) = delete;
  // Clear(), then the observer lists, then the owned nodes: every owned node
  // is destroyed after all references between nodes are gone.
  ~AddressSpaceImpl() override;

  // scada::AddressSpace:
  scada::Node* GetNode(const scada::NodeId& node_id) const override;
  void Subscribe(scada::NodeObserver& observer) override;
  void Unsubscribe(scada::NodeObserver& observer) override;
  void SubscribeNode(const scada::NodeId& node_id,
                     scada::NodeObserver& observer) override;
  void UnsubscribeNode(const scada::NodeId& node_id,
                       scada::NodeObserver& observer) override;

  // Registers a node that the address space does not own, under its current
  // id, replacing the entry of that id. No notification.
  void AddStaticNode(scada::Node& node);

  // Registers the node and takes ownership. A node whose id an owned node
  // already holds is refused: its references are unlinked, it is destroyed,
  // the registered node stays, and null is returned. No notification.
  scada::Node* AddNode(std::unique_ptr<scada::Node> node);
  template <class T>
  T* AddNode(std::unique_ptr<T> node) {
    T* raw = node.get();
    return AddNode(std::unique_ptr<scada::Node>(std::move(node))) ? raw
                                                                  : nullptr;
  }

  // Announces a node that its creator has registered and linked: the
  // node's own observers, then the global ones, hear OnNodeCreated.
  void NotifyNodeAdded(const scada::Node& node);

  // Announces a reference that the caller has just added or deleted: the
  // global observers hear of it and, for a hierarchical reference, the
  // target's parent change is announced.
  void NotifyReference(const scada::ReferenceType& type,
                       const scada::Node& source, const scada::Node& target,
                       bool added);

  // Removes the node and its hierarchical subtree, deepest first. Each
  // removed node loses all its references (unannounced), its observers and
  // the global ones hear OnNodeDeleted once, its per-node observers are
  // dropped, and an owned node is destroyed. Unknown ids do nothing.
  void RemoveNode(const scada::NodeId& node_id);

  // Applies the given browse name, display name and (for a variable) value,
  // then each property value; tells the node (OnModified) and then its
  // observers and the global ones (OnNodeModified) with the changed
  // attributes and every listed property id. Unknown ids do nothing.
  void ModifyNode(const scada::NodeId& node_id,
                  scada::NodeAttributes attributes,
                  scada::NodeProperties properties);

  // Unlinks every reference of every registered node (in id order) and
  // unregisters them all. Owned nodes stay alive until destruction;
  // observers are untouched.
  void Clear();

  // Registered nodes.
  size_t node_count() const { return nodes_.size(); }

  // The registered nodes in node-id order, as `scada::Node&`.
  auto nodes() const {
    return nodes_ |
           std::views::transform([](const auto& entry) -> scada::Node& {
             return *entry.second.node;
           });
  }

  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  struct Entry {
    // The registered node.
    scada::Node* node = nullptr;
    // The node this address space owns under the id; usually `node`, but a
    // static node may have replaced it in the registry.
    std::unique_ptr<scada::Node> owned;
  };

  // Calls `notify(observer)` on the node's own observers, then the global.
  template <class Notify>
  void NotifyNode(const scada::NodeId& node_id, Notify&& notify);

  // Removes one node whose hierarchical children are gone.
  void FinishRemoval(scada::Node& node);

  // Destroys an owned node, unlinking any reference left on it first; waits
  // while a notification runs.
  void DestroyOwned(std::unique_ptr<scada::Node> node);

  // Counts running notification passes and destroys the nodes that were
  // removed meanwhile once the outermost one returns.
  class NotificationScope;

  std::shared_ptr<Logger> logger_;
  std::map<scada::NodeId, Entry> nodes_;
  // Owned nodes unregistered by Clear(), kept until destruction.
  std::vector<std::unique_ptr<scada::Node>> cleared_nodes_;
  // Owned nodes removed during a notification, destroyed after it.
  std::vector<std::unique_ptr<scada::Node>> doomed_nodes_;
  int notification_depth_ = 0;
  // Nodes whose removal is under way; a removal that meets one of them again
  // (a reference cycle) only unlinks the reference.
  std::unordered_set<const scada::Node*> removing_;
  scada::ObserverList<scada::NodeObserver> observers_;
  std::map<scada::NodeId, scada::ObserverList<scada::NodeObserver>>
      node_observers_;
};

#endif  // CORE_ADDRESS_SPACE_ADDRESS_SPACE_IMPL_H_
