// File-system nodes: the files and directories of the `DirectoryTree`,
// served read-only under the `FileSystem` folder by `FileNodeManager`.
// Every directory is a `FileDirectoryType` object, every file a `FileType`
// variable whose value is its content, with the properties `LastUpdateTime`
// and `Size`. None of them is an address-space node: each is named by a
// nested id of the folder whose nested name is its relative path ("\"
// between names) in code page 1251, a property by the file's name, "$" and
// the property's browse name. A name that 1251 cannot carry (or that holds
// "\") is listed but does not resolve.
//
// `FileSystemFolder` is the `FileSystem` object; it owns its manager from
// its start-up to its shutdown. io thread only; no lock.

#ifndef SERVER_NODE_MANAGERS_FILE_NODE_MANAGER_H_
#define SERVER_NODE_MANAGERS_FILE_NODE_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/address_space/node.h"
#include "server/node_managers/directory_tree.h"
#include "server/node_managers/sync_node_manager.h"

class EventNotifier;

namespace scada {
class ObjectType;
class VariableType;
}  // namespace scada

struct FileNodeManagerContext {
  DirectoryTree& directory_tree_;
  scada::AddressSpace& address_space_;
  EventNotifier& event_notifier_;
};

class FileNodeManager : private FileNodeManagerContext,
                        public SyncNodeManager,
                        public FileObserver {
 public:
  // How many bytes of file content one Read batch may hold: the values of
  // a batch stay in memory until its callback returns.
  static constexpr uint64_t kDefaultReadBudget = 104857600;

  FileNodeManager(scada::Node& folder, const FileNodeManagerContext& context,
                  uint64_t read_budget = kDefaultReadBudget);
  ~FileNodeManager() override;

  FileNodeManager(const FileNodeManager&) = delete;
  FileNodeManager& operator=(const FileNodeManager&) = delete;

  // SyncNodeManager: a file's value that no longer fits the batch's budget
  // reads as Bad.
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override;

  // FileObserver: a model change of the directory, a semantics change of
  // the file.
  void OnDirectoryChanged(const base::string16& relative_path) override;
  void OnFileChanged(const base::string16& relative_path) override;

  // The nested id of the entry at that relative path (the folder's own id
  // for the root).
  scada::NodeId GetNodeId(const base::string16& relative_path) const;

 protected:
  // SyncNodeManager
  scada::DataValue ReadNode(base::StringPiece nested_name,
                            scada::AttributeId attribute_id) override;
  scada::BrowseResult BrowseNode(
      base::StringPiece nested_name,
      const scada::BrowseDescription& description) override;

 private:
  struct ResolvedNode;
  ResolvedNode ResolveNode(base::StringPiece nested_name) const;

  const scada::ObjectType* directory_type_ = nullptr;
  const scada::VariableType* file_type_ = nullptr;
  const uint64_t read_budget_;
  // What the Read batch in progress may still hold.
  uint64_t batch_budget_left_ = 0;
};

// The `FileSystem` object; its attribute and view services are its
// `FileNodeManager` while it is started, none otherwise.
class FileSystemFolder : private FileNodeManagerContext, public scada::Object {
 public:
  explicit FileSystemFolder(const FileNodeManagerContext& context);
  ~FileSystemFolder() override;

  void Startup() override;
  void Shutdown() override;
  scada::AttributeService* GetAttributeService() override {
    return node_manager_.get();
  }
  scada::ViewService* GetViewService() override { return node_manager_.get(); }

  FileNodeManager* node_manager() { return node_manager_.get(); }

 private:
  std::unique_ptr<FileNodeManager> node_manager_;
};

#endif  // SERVER_NODE_MANAGERS_FILE_NODE_MANAGER_H_
