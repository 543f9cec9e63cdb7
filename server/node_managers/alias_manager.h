// Aliases: a data item's short name of its own (its `Alias` property), kept
// in a table by `AliasManager` and served as nodes under the `Aliases`
// folder by `AliasNodeManager`, each an `AliasType` object with an `AliasOf`
// reference to its data item. Alias nodes are named by nested ids of the
// folder with the alias as nested name. io thread only.

#ifndef SERVER_NODE_MANAGERS_ALIAS_MANAGER_H_
#define SERVER_NODE_MANAGERS_ALIAS_MANAGER_H_

#include <map>
#include <string>
#include <vector>

#include "core/address_space/address_space.h"
#include "core/address_space/node.h"
#include "server/node_managers/sync_node_manager.h"

class EventNotifier;

// The data item's alias: the `Alias` property of a node of `DataItemType`
// (or a subtype) as narrow text; empty for every other node.
std::string GetDataItemAlias(const scada::Node& node);

class AliasObserver {
 public:
  virtual ~AliasObserver() = default;
  virtual void OnAliasesChanged() = 0;
};

struct AliasManagerContext {
  scada::AddressSpace& address_space_;
};

class AliasManager : private AliasManagerContext, public scada::NodeObserver {
 public:
  using AliasMap = std::map<std::string, scada::NodeId>;

  explicit AliasManager(AliasManagerContext&& context);
  // Unsubscribes when still subscribed.
  ~AliasManager();

  AliasManager(const AliasManager&) = delete;
  AliasManager& operator=(const AliasManager&) = delete;

  // Collects the aliases below the `DataItems` folder, then follows the
  // address space's notifications until `Shutdown`.
  void Initialize();
  void Shutdown();

  void AddObserver(AliasObserver& observer);
  void RemoveObserver(AliasObserver& observer);

  // In alias order; compared byte by byte.
  const AliasMap& aliases() const { return aliases_; }

  // Gives `node_id` the alias (empty: none) unless another node holds it,
  // and tells the observers, except when the node already had this alias.
  void SetAlias(const scada::NodeId& node_id, const std::string& alias);

  // scada::NodeObserver
  void OnNodeCreated(const scada::Node& node) override;
  void OnNodeDeleted(const scada::Node& node) override;
  void OnNodeModified(const scada::Node& node,
                      scada::AttributeMask changed_attributes,
                      const scada::PropertyIds& changed_properties) override;

 private:
  void CollectAliases(const scada::Node& node);
  void NotifyObservers();

  AliasMap aliases_;
  std::map<scada::NodeId, AliasMap::iterator> nodes_;
  std::vector<AliasObserver*> observers_;
  int notifying_ = 0;
  bool subscribed_ = false;
};

struct AliasNodeManagerContext {
  scada::AddressSpace& address_space_;
  AliasManager& alias_manager_;
  EventNotifier& event_notifier_;
};

class AliasNodeManager : private AliasNodeManagerContext,
                         public AliasObserver,
                         public SyncNodeManager {
 public:
  AliasNodeManager(scada::Node& folder, AliasNodeManagerContext&& context);
  ~AliasNodeManager() override;

  void Start();
  void Stop();

  // AliasObserver: a model change of the `Aliases` folder.
  void OnAliasesChanged() override;

 protected:
  // SyncNodeManager
  scada::DataValue ReadNode(base::StringPiece nested_name,
                            scada::AttributeId attribute_id) override;
  scada::BrowseResult BrowseNode(
      base::StringPiece nested_name,
      const scada::BrowseDescription& description) override;

 private:
  bool started_ = false;
};

// The `Aliases` object; its attribute and view services are its
// `AliasNodeManager`.
class AliasesFolder : public scada::Object {
 public:
  explicit AliasesFolder(AliasNodeManagerContext&& context);

  void Startup() override;
  void Shutdown() override;
  scada::AttributeService* GetAttributeService() override {
    return &node_manager_;
  }
  scada::ViewService* GetViewService() override { return &node_manager_; }

  AliasNodeManager& node_manager() { return node_manager_; }

 private:
  AliasNodeManager node_manager_;
};

#endif  // SERVER_NODE_MANAGERS_ALIAS_MANAGER_H_
