// `scada::ViewService`: Browse, TranslateBrowsePath and the registration of
// `scada::ViewEvents` model observers. Implemented by the address space's view
// service, the node managers and the audit decorator; called and notified on
// the io thread. Also the records it carries.

#ifndef CORE_VIEW_SERVICE_H_
#define CORE_VIEW_SERVICE_H_

#include <cstdint>
#include <vector>

#include "core/callbacks.h"
#include "core/node_id.h"
#include "core/qualified_name.h"
#include "core/status.h"

namespace scada {

// Numbered as the remote protocol's BrowseDirection. A protocol browse
// description without a direction is taken as Both.
enum class BrowseDirection : uint32_t { Forward = 0, Inverse = 1, Both = 2 };

// One node to browse.
struct BrowseDescription {
  bool operator==(const BrowseDescription&) const = default;

  NodeId node_id;
  // Both unless given, as for a protocol request that leaves it out.
  BrowseDirection direction = BrowseDirection::Both;
  // Null when the request names none.
  NodeId reference_type_id;
  // References of a subtype of `reference_type_id` qualify too.
  bool include_subtypes = false;
};

// One reference found by a browse.
struct ReferenceDescription {
  bool operator==(const ReferenceDescription&) const = default;

  NodeId reference_type_id;
  // True when the browsed node is the reference's source.
  bool forward = true;
  // The node at the other end.
  NodeId node_id;
};

// The answer for one BrowseDescription.
struct BrowseResult {
  // The code as a service result carries it (in the high 16 bits).
  Status status() const { return Status(status_code); }

  // The bare code (Good, or e.g. Bad_WrongNodeId as 0x8005), not a Status.
  StatusCode status_code = StatusCode::Good;
  std::vector<ReferenceDescription> references;
};

// One change of the model.
struct ModelChangeEvent {
  // Bits of `verb`; they combine (a node created under a parent is
  // NodeAdded | ReferenceAdded).
  enum Verb : uint8_t {
    NodeAdded = 1,
    NodeDeleted = 2,
    ReferenceAdded = 4,
    ReferenceDeleted = 8,
  };

  bool operator==(const ModelChangeEvent&) const = default;

  NodeId node_id;
  // Null when unknown.
  NodeId type_definition_id;
  uint8_t verb = 0;
};

// One step of a relative path, in the OPC UA manner. Every implementation
// answers TranslateBrowsePath from its starting node alone, so nothing reads
// the steps yet.
struct RelativePathElement {
  NodeId reference_type_id;
  bool inverse = false;
  bool include_subtypes = false;
  QualifiedName target_name;
};
using RelativePath = std::vector<RelativePathElement>;

// The observer registered through ViewService::Subscribe. Notified
// synchronously on the io thread.
class ViewEvents {
 public:
  virtual ~ViewEvents() {}

  // A node or a reference was added or deleted.
  virtual void OnModelChanged(const ModelChangeEvent& event) = 0;
  // The node's attributes or properties changed.
  virtual void OnNodeSemanticsChanged(const NodeId& node_id) = 0;
};

class ViewService {
 public:
  virtual ~ViewService() {}

  // One BrowseResult per description, in order; per-node failures are in
  // each result's status code, the request status is then Good.
  virtual void Browse(const std::vector<BrowseDescription>& descriptions,
                      BrowseCallback callback) = 0;

  virtual void TranslateBrowsePath(const NodeId& starting_node_id,
                                   const RelativePath& relative_path,
                                   TranslateBrowsePathCallback callback) = 0;

  // `events` must stay alive until it is unsubscribed.
  virtual void Subscribe(ViewEvents& events) = 0;
  virtual void Unsubscribe(ViewEvents& events) = 0;
};

}  // namespace scada

#endif  // CORE_VIEW_SERVICE_H_
