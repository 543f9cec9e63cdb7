// `SyncNodeManager`: the base of the node managers that serve nodes which
// are not address-space objects (alias nodes, file-system nodes), named by
// nested ids of their folder node. It answers the asynchronous attribute and
// view services synchronously, through two per-node hooks. io thread only.
//
// `ReferenceCollector` fills a browse result with the references that the
// browse description admits.

#ifndef SERVER_NODE_MANAGERS_SYNC_NODE_MANAGER_H_
#define SERVER_NODE_MANAGERS_SYNC_NODE_MANAGER_H_

#include <functional>
#include <vector>

#include "base/strings/string_piece.h"
#include "core/attribute_service.h"
#include "core/view_service.h"

namespace scada {
class AddressSpace;
class Node;
}  // namespace scada

class SyncNodeManager : public scada::AttributeService,
                        public scada::ViewService {
 public:
  explicit SyncNodeManager(scada::Node& folder) : folder_(folder) {}

  // scada::AttributeService: one value per id; Good for the batch.
  void Read(const std::vector<scada::ReadValueId>& value_ids,
            scada::ReadCallback callback) override;
  // Refused with Bad.
  void Write(const scada::WriteValue& value, const scada::Caller& caller,
             scada::StatusCallback callback) override;

  // scada::ViewService: one result per description; Good for the batch.
  void Browse(const std::vector<scada::BrowseDescription>& descriptions,
              scada::BrowseCallback callback) override;
  // Refused with Bad.
  void TranslateBrowsePath(const scada::NodeId& starting_node_id,
                           const scada::RelativePath& relative_path,
                           scada::TranslateBrowsePathCallback callback) override;
  // Changes are reported through the event notifier instead.
  void Subscribe(scada::ViewEvents& events) override {}
  void Unsubscribe(scada::ViewEvents& events) override {}

  scada::Node& folder() const { return folder_; }

 protected:
  // `nested_name` is empty for the folder itself.
  virtual scada::DataValue ReadNode(base::StringPiece nested_name,
                                    scada::AttributeId attribute_id) = 0;
  virtual scada::BrowseResult BrowseNode(
      base::StringPiece nested_name,
      const scada::BrowseDescription& description) = 0;

 private:
  scada::DataValue ReadOne(const scada::ReadValueId& value_id);
  scada::BrowseResult BrowseOne(const scada::BrowseDescription& description);

  scada::Node& folder_;
};

class ReferenceCollector {
 public:
  ReferenceCollector(const scada::AddressSpace& address_space,
                     const scada::BrowseDescription& description,
                     scada::BrowseResult& result)
      : address_space_(address_space),
        description_(description),
        result_(result) {}

  void AddReference(const scada::NodeId& reference_type_id, bool forward,
                    const scada::NodeId& target_id);
  // `targets` is called only when the description admits the reference.
  void AddReferences(const scada::NodeId& reference_type_id, bool forward,
                     const std::function<std::vector<scada::NodeId>()>& targets);

 private:
  const scada::AddressSpace& address_space_;
  const scada::BrowseDescription& description_;
  scada::BrowseResult& result_;
};

#endif  // SERVER_NODE_MANAGERS_SYNC_NODE_MANAGER_H_
