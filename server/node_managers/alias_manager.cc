/*
 * Keeps a two-way index between alias strings and data item nodes, and serves it as a folder with
 * one nested node per alias. `Initialize` fills the index from the address space tree and then
 * subscribes, after which node events keep it current through `SetAlias`. That method notifies the
 * observers, among them `AliasNodeManager`, which reports a model change on its folder. Reads and
 * browses look aliases up in the live index, so no node objects are created for them.
 */
#include "server/node_managers/alias_manager.h"

#include <algorithm>
#include <utility>

#include "base/time/time.h"
#include "core/address_space/node_utils.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "server/interfaces/event_notifier.h"

// An empty result means "no alias", both for a node that is not a data item and for one without
// the property; `SetAlias` takes it as a removal.
std::string GetDataItemAlias(const scada::Node& node) {
  if (!scada::IsInstanceOf(&node, scada::id::DataItemType)) return {};
  return scada::GetPropertyValue(node, scada::id::Alias).GetOr(std::string());
}

AliasManager::AliasManager(AliasManagerContext&& context)
    : AliasManagerContext(std::move(context)) {}

AliasManager::~AliasManager() { Shutdown(); }

void AliasManager::Initialize() {
  if (scada::Node* data_items = address_space_.GetNode(scada::id::DataItems))
    CollectAliases(*data_items);
  if (!subscribed_) {
    address_space_.Subscribe(*this);
    subscribed_ = true;
  }
}

// The flag lets this run twice, as when the destructor follows an explicit call.
void AliasManager::Shutdown() {
  if (!subscribed_) return;
  subscribed_ = false;
  address_space_.Unsubscribe(*this);
}

// Depth first, with no record of visited nodes, so the hierarchy must be free of cycles. A node
// reached again through a second parent is harmless: `SetAlias` returns early when it already
// holds that alias.
void AliasManager::CollectAliases(const scada::Node& node) {
  for (const scada::Reference& reference :
       scada::FilterReferences(node, scada::id::HierarchicalReferences)) {
    const scada::Node& target = *reference.node;
    std::string alias = GetDataItemAlias(target);
    if (!alias.empty()) SetAlias(target.id(), alias);
    CollectAliases(target);
  }
}

void AliasManager::AddObserver(AliasObserver& observer) {
  if (std::find(observers_.begin(), observers_.end(), &observer) ==
      observers_.end())
    observers_.push_back(&observer);
}

void AliasManager::RemoveObserver(AliasObserver& observer) {
  auto i = std::find(observers_.begin(), observers_.end(), &observer);
  if (i == observers_.end()) return;
  // Erasing here would shift the slots under the loop in `NotifyObservers`: with A, B, C, if A
  // removed itself during its own call, B would move to slot 0 and the loop would go on at slot 1
  // with C, skipping B.
  if (notifying_)
    *i = nullptr;
  else
    observers_.erase(i);
}

// `nodes_` holds, for each node, the iterator of its entry in `aliases_`, so the two change
// together. If A holds "P1" and B asks for it, B loses its former alias and gets no entry;
// deleting B later therefore leaves A's "P1" alone.
void AliasManager::SetAlias(const scada::NodeId& node_id,
                            const std::string& alias) {
  auto node = nodes_.find(node_id);
  if (node != nodes_.end()) {
    if (!alias.empty() && node->second->first == alias) return;
    // Goes first, because the iterator it needs is stored in the `nodes_` entry erased next.
    aliases_.erase(node->second);
    nodes_.erase(node);
  }
  if (!alias.empty()) {
    auto [entry, inserted] = aliases_.emplace(alias, node_id);
    // An alias that another node holds stays with that node.
    if (inserted) nodes_.emplace(node_id, entry);
  }
  NotifyObservers();
}

void AliasManager::NotifyObservers() {
  ++notifying_;
  // Observers added meanwhile are reached too: the size is read each time.
  for (size_t i = 0; i < observers_.size(); ++i) {
    if (AliasObserver* observer = observers_[i]) observer->OnAliasesChanged();
  }
  // A callback may change an alias and so enter this method again; only the outermost call
  // compacts the list, when no loop is still indexing it.
  if (--notifying_ == 0) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), nullptr),
                     observers_.end());
  }
}

void AliasManager::OnNodeCreated(const scada::Node& node) {
  SetAlias(node.id(), GetDataItemAlias(node));
}

void AliasManager::OnNodeDeleted(const scada::Node& node) {
  SetAlias(node.id(), std::string());
}

// Reads the alias afresh whatever the masks say; an unchanged one ends at the early return in
// `SetAlias`.
void AliasManager::OnNodeModified(const scada::Node& node,
                                  scada::AttributeMask changed_attributes,
                                  const scada::PropertyIds& changed_properties) {
  SetAlias(node.id(), GetDataItemAlias(node));
}

AliasNodeManager::AliasNodeManager(scada::Node& folder,
                                   AliasNodeManagerContext&& context)
    : AliasNodeManagerContext(std::move(context)), SyncNodeManager(folder) {}

// Unregisters, since the alias manager keeps a plain pointer to this observer; the alias manager
// must therefore still exist here.
AliasNodeManager::~AliasNodeManager() { Stop(); }

void AliasNodeManager::Start() {
  alias_manager_.AddObserver(*this);
  started_ = true;
}

void AliasNodeManager::Stop() {
  if (!started_) return;
  started_ = false;
  alias_manager_.RemoveObserver(*this);
}

// The callback does not say which alias changed, so the event names the folder and carries both
// verbs.
void AliasNodeManager::OnAliasesChanged() {
  scada::ModelChangeEvent event;
  event.node_id = folder().id();
  event.type_definition_id = scada::GetTypeDefinitionId(folder());
  event.verb = scada::ModelChangeEvent::ReferenceAdded |
               scada::ModelChangeEvent::ReferenceDeleted;
  event_notifier_.NotifyModelChanged(event);
}

scada::DataValue AliasNodeManager::ReadNode(base::StringPiece nested_name,
                                            scada::AttributeId attribute_id) {
  const std::string alias(nested_name);
  // Checked before the attribute, so an unknown alias gives Bad_WrongNodeId whichever attribute is
  // asked for.
  if (alias_manager_.aliases().find(alias) == alias_manager_.aliases().end())
    return scada::DataValue(scada::StatusCode::Bad_WrongNodeId);
  const base::Time now = base::Time::Now();
  switch (attribute_id) {
    case scada::AttributeId::NODE_CLASS:
      return scada::DataValue(scada::Variant(int32_t{1}), 0, now, now);
    case scada::AttributeId::BROWSE_NAME:
      return scada::DataValue(scada::Variant(scada::QualifiedName(alias, 0)), 0,
                              now, now);
    case scada::AttributeId::DISPLAY_NAME:
      return scada::DataValue(scada::Variant(scada::ToLocalizedText(alias)), 0,
                              now, now);
    default:
      return scada::DataValue(static_cast<scada::StatusCode>(0x8020));
  }
}

scada::BrowseResult AliasNodeManager::BrowseNode(
    base::StringPiece nested_name,
    const scada::BrowseDescription& description) {
  scada::BrowseResult result;
  ReferenceCollector collector(address_space_, description, result);
  const AliasManager::AliasMap& aliases = alias_manager_.aliases();
  // An empty name is the folder itself. Its children carry the alias as their nested name, which
  // is the key that `ReadNode` and the lookup below use.
  if (nested_name.empty()) {
    collector.AddReferences(scada::id::Organizes, true, [&] {
      std::vector<scada::NodeId> ids;
      ids.reserve(aliases.size());
      for (const auto& [alias, node_id] : aliases)
        ids.push_back(scada::MakeNestedNodeId(folder().id(), alias));
      return ids;
    });
    return result;
  }
  auto entry = aliases.find(std::string(nested_name));
  if (entry == aliases.end()) {
    result.status_code = scada::StatusCode::Bad_WrongNodeId;
    return result;
  }
  // The inverse of the reference that the folder lists for this alias.
  collector.AddReference(scada::id::Organizes, false, folder().id());
  collector.AddReference(scada::id::HasTypeDefinition, true,
                         scada::id::AliasType);
  // Leads from the alias to the data item that holds it.
  collector.AddReference(scada::id::AliasOf, true, entry->second);
  return result;
}

// Passes itself as the folder to the manager it owns, so the two live and end together.
AliasesFolder::AliasesFolder(AliasNodeManagerContext&& context)
    : node_manager_(*this, std::move(context)) {}

void AliasesFolder::Startup() { node_manager_.Start(); }

void AliasesFolder::Shutdown() { node_manager_.Stop(); }
