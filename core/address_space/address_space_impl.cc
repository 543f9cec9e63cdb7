#include "core/address_space/address_space_impl.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "core/address_space/node_utils.h"
#include "core/address_space/variable.h"
#include "core/attribute_id.h"
#include "core/data_value.h"
#include "core/standard_node_ids.h"

namespace {

constexpr scada::AttributeMask AttributeBit(scada::AttributeId attribute_id) {
  return scada::AttributeMask{1} << static_cast<uint32_t>(attribute_id);
}

}  // namespace

class AddressSpaceImpl::NotificationScope {
 public:
  explicit NotificationScope(AddressSpaceImpl& address_space)
      : address_space_(address_space) {
    ++address_space_.notification_depth_;
  }
  NotificationScope(const NotificationScope&) = delete;
  NotificationScope& operator=(const NotificationScope&) = delete;

  ~NotificationScope() {
    if (--address_space_.notification_depth_ != 0) return;
    // Node destructors may remove further nodes; those land in a fresh list.
    while (!address_space_.doomed_nodes_.empty()) {
      auto doomed = std::move(address_space_.doomed_nodes_);
      address_space_.doomed_nodes_.clear();
      ++address_space_.notification_depth_;
      doomed.clear();
      --address_space_.notification_depth_;
    }
  }

 private:
  AddressSpaceImpl& address_space_;
};

AddressSpaceImpl::AddressSpaceImpl(std::shared_ptr<Logger> logger)
    : logger_(std::move(logger)) {}

AddressSpaceImpl::~AddressSpaceImpl() { Clear(); }

scada::Node* AddressSpaceImpl::GetNode(const scada::NodeId& node_id) const {
  auto i = nodes_.find(node_id);
  return i != nodes_.end() ? i->second.node : nullptr;
}

void AddressSpaceImpl::Subscribe(scada::NodeObserver& observer) {
  observers_.AddObserver(&observer);
}

void AddressSpaceImpl::Unsubscribe(scada::NodeObserver& observer) {
  observers_.RemoveObserver(&observer);
}

void AddressSpaceImpl::SubscribeNode(const scada::NodeId& node_id,
                                     scada::NodeObserver& observer) {
  node_observers_[node_id].AddObserver(&observer);
}

void AddressSpaceImpl::UnsubscribeNode(const scada::NodeId& node_id,
                                       scada::NodeObserver& observer) {
  auto i = node_observers_.find(node_id);
  if (i != node_observers_.end()) i->second.RemoveObserver(&observer);
}

void AddressSpaceImpl::AddStaticNode(scada::Node& node) {
  nodes_[node.id()].node = &node;
}

scada::Node* AddressSpaceImpl::AddNode(std::unique_ptr<scada::Node> node) {
  if (!node) return nullptr;
  auto i = nodes_.find(node->id());
  if (i != nodes_.end() && i->second.owned) {
    // Replacing the owned node would destroy a node that references still
    // point at.
    if (logger_) {
      logger_->WriteF(kLogSeverityError,
                      "Node %s is already present; the new node is dropped",
                      node->id().ToString().c_str());
    }
    scada::DeleteAllReferences(*node);
    return nullptr;
  }
  Entry& entry = nodes_[node->id()];
  entry.node = node.get();
  entry.owned = std::move(node);
  return entry.node;
}

template <class Notify>
void AddressSpaceImpl::NotifyNode(const scada::NodeId& node_id,
                                  Notify&& notify) {
  NotificationScope scope(*this);
  auto i = node_observers_.find(node_id);
  if (i != node_observers_.end()) i->second.ForEach(notify);
  observers_.ForEach(notify);
}

void AddressSpaceImpl::NotifyNodeAdded(const scada::Node& node) {
  NotifyNode(node.id(), [&node](scada::NodeObserver& observer) {
    observer.OnNodeCreated(node);
  });
}

void AddressSpaceImpl::NotifyReference(const scada::ReferenceType& type,
                                       const scada::Node& source,
                                       const scada::Node& target, bool added) {
  NotificationScope scope(*this);
  observers_.ForEach([&](scada::NodeObserver& observer) {
    if (added)
      observer.OnReferenceAdded(type, source, target);
    else
      observer.OnReferenceDeleted(type, source, target);
  });
  if (scada::IsSubtypeOf(&type, scada::id::HierarchicalReferences)) {
    NotifyNode(target.id(), [&target](scada::NodeObserver& observer) {
      observer.OnNodeParentChanged(target);
    });
  }
}

void AddressSpaceImpl::RemoveNode(const scada::NodeId& node_id) {
  scada::Node* root = GetNode(node_id);
  if (!root || removing_.contains(root)) return;

  // Nodes are destroyed when the whole removal (and any notification around
  // it) is over, so no pointer below dangles.
  NotificationScope scope(*this);

  // Depth first without recursion: a deep tree must not exhaust the stack.
  std::vector<scada::Node*> stack{root};
  removing_.insert(root);
  while (!stack.empty()) {
    scada::Node* node = stack.back();
    scada::Reference child =
        scada::FindReference(*node, scada::id::HierarchicalReferences, true);
    if (child) {
      scada::Node* child_node = child.node;
      if (removing_.contains(child_node) ||
          GetNode(child_node->id()) != child_node) {
        // A cycle back into the removal, or a node this registry does not
        // hold: only the reference goes.
        size_t size = node->forward_references().size();
        scada::DeleteReference(*child.type, *node, *child_node);
        if (node->forward_references().size() < size) continue;
      } else {
        removing_.insert(child_node);
        stack.push_back(child_node);
        continue;
      }
    }
    stack.pop_back();
    FinishRemoval(*node);
    removing_.erase(node);
  }
}

void AddressSpaceImpl::FinishRemoval(scada::Node& node) {
  scada::DeleteAllReferences(node);

  scada::NodeId node_id = node.id();
  NotifyNode(node_id, [&node](scada::NodeObserver& observer) {
    observer.OnNodeDeleted(node);
  });

  node_observers_.erase(node_id);

  auto i = nodes_.find(node_id);
  // An observer may have registered another node under the id meanwhile.
  if (i == nodes_.end() || i->second.node != &node) return;
  std::unique_ptr<scada::Node> owned = std::move(i->second.owned);
  nodes_.erase(i);
  if (owned) DestroyOwned(std::move(owned));
}

void AddressSpaceImpl::DestroyOwned(std::unique_ptr<scada::Node> node) {
  // A node that a static node had replaced in the registry may still be
  // linked.
  scada::DeleteAllReferences(*node);
  if (notification_depth_ > 0) doomed_nodes_.push_back(std::move(node));
}

void AddressSpaceImpl::ModifyNode(const scada::NodeId& node_id,
                                  scada::NodeAttributes attributes,
                                  scada::NodeProperties properties) {
  scada::Node* node = GetNode(node_id);
  if (!node) return;

  // Setting a value reaches monitored items whose receivers may remove the
  // node; it stays alive until this call is over.
  NotificationScope scope(*this);
  scada::NodeId id = node->id();

  scada::AttributeMask changed_attributes = 0;
  if (!attributes.browse_name.empty()) {
    node->SetBrowseName(std::move(attributes.browse_name));
    changed_attributes |= AttributeBit(scada::AttributeId::BROWSE_NAME);
  }
  if (!attributes.display_name.empty()) {
    node->SetDisplayName(std::move(attributes.display_name));
    changed_attributes |= AttributeBit(scada::AttributeId::DISPLAY_NAME);
  }
  if (attributes.value.has_value() &&
      node->GetNodeClass() == scada::NodeClass::Variable) {
    changed_attributes |= AttributeBit(scada::AttributeId::VALUE);
    scada::AsVariable(*node).SetValue(scada::DataValue(
        std::move(*attributes.value), 0, base::Time(), base::Time()));
  }

  scada::PropertyIds changed_properties;
  changed_properties.reserve(properties.size());
  for (const auto& [declaration_id, value] : properties) {
    changed_properties.push_back(declaration_id);
    scada::SetPropertyValue(*node, declaration_id, value);
  }

  if (GetNode(id) != node) return;
  node->OnModified(changed_attributes, changed_properties);
  if (GetNode(id) != node) return;
  NotifyNode(id, [&](scada::NodeObserver& observer) {
    observer.OnNodeModified(*node, changed_attributes, changed_properties);
  });
}

void AddressSpaceImpl::Clear() {
  // Owned nodes replaced by a static node may still be linked, so they are
  // part of the group too.
  std::unordered_set<scada::Node*> group;
  for (auto& [node_id, entry] : nodes_) {
    group.insert(entry.node);
    if (entry.owned) group.insert(entry.owned.get());
  }
  // Only references that leave the group are unlinked on both sides; the
  // rest are dropped list by list, in linear time.
  std::vector<std::pair<scada::Reference, bool>> leaving;
  for (scada::Node* member : group) {
    scada::Node& node = *member;
    leaving.clear();
    for (const auto& reference : node.forward_references())
      if (!group.contains(reference.node)) leaving.push_back({reference, true});
    for (const auto& reference : node.inverse_references())
      if (!group.contains(reference.node)) leaving.push_back({reference, false});
    // Back to front: each entry unlinked is then the last of its list but
    // for the few that stay, so a type with a great many unregistered
    // instances (the properties of every item) is unlinked in linear time.
    for (auto it = leaving.rbegin(); it != leaving.rend(); ++it) {
      const auto& [reference, forward] = *it;
      if (forward)
        scada::DeleteReference(*reference.type, node, *reference.node);
      else
        scada::DeleteReference(*reference.type, *reference.node, node);
    }
    scada::ForgetAllReferences(node);
  }
  for (auto& [node_id, entry] : nodes_) {
    if (entry.owned) cleared_nodes_.push_back(std::move(entry.owned));
  }
  nodes_.clear();
}
