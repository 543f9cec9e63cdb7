// What one request may make the endpoint spend: the operations a request
// may carry (checked before any work, the whole request answered
// BadTooManyOperations past them), the references one Browse or BrowseNext
// answers, and the browse continuation points each session keeps. The
// Server object publishes the operation limits, so that standard clients
// split their requests to fit.
//
// `BrowseContinuationPoints` belongs to one session; its methods lock, as
// Browse answers are built on the io thread while BrowseNext arrives on the
// stack thread.

#ifndef SERVER_OPCUA_OPCUA_OPERATION_LIMITS_H_
#define SERVER_OPCUA_OPCUA_OPERATION_LIMITS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/view_service.h"

namespace opcua::server {

// Read answers each value from the address space's memory, so a request of
// 10,000 costs a few MB at most; 10,000 is what common servers publish.
inline constexpr uint32_t kMaxNodesPerRead = 10000;
// Each browsed node may bring up to kMaxReferencesPerNode references and a
// Read of their attributes: 1,000 nodes keep a Browse's work within the
// reference budget below.
inline constexpr uint32_t kMaxNodesPerBrowse = 1000;
inline constexpr uint32_t kMaxNodesPerTranslateBrowsePaths = 1000;
// Creating an item asks the address space for a subscription of its own;
// 10,000 per call keeps one call's work short while a client still
// monitors a plant of 100,000 variables in ten calls.
inline constexpr uint32_t kMaxMonitoredItemsPerCall = 10000;

// References one result carries at most, whatever the client asks; the
// rest waits behind a continuation point.
inline constexpr uint32_t kMaxReferencesPerNode = 1000;
// References one Browse or BrowseNext answers in all, before the byte
// bound of the message: the attributes of each are read, so this bounds
// the work and the memory of one answer (about 10 MB).
inline constexpr size_t kMaxReferencesPerBrowse = 20000;
// Continuation points a session keeps; each holds a position, not the
// references.
inline constexpr size_t kMaxBrowseContinuationPoints = 100;

inline constexpr uint32_t kBadTooManyOperations = 0x80100000;
inline constexpr uint32_t kBadContinuationPointInvalid = 0x804A0000;
inline constexpr uint32_t kBadNoContinuationPoints = 0x804B0000;

// Where a browse of one node goes on: the node's description as the client
// asked it, and the position of the next reference in the list the
// services give for it (with the Server object's references after them).
// Positions assume the node's references keep their order between calls.
struct BrowsePosition {
  scada::BrowseDescription description;
  uint32_t node_class_mask = 0;
  uint32_t result_mask = 0;
  uint32_t max_references = kMaxReferencesPerNode;
  size_t offset = 0;
};

class BrowseContinuationPoints {
 public:
  // Keeps `position` and returns its id (8 bytes), or nothing when the
  // session holds kMaxBrowseContinuationPoints already.
  std::optional<std::string> Add(BrowsePosition position);
  // Takes the point out; nothing for an unknown id.
  std::optional<BrowsePosition> Take(const std::string& id);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, BrowsePosition> points_;
  uint64_t next_id_ = 1;
};

// What a Browse or BrowseNext of one session may use.
struct BrowseBudget {
  std::shared_ptr<BrowseContinuationPoints> continuation_points;
  // The largest response body the client's channel takes.
  size_t max_response_size = 0;
};

}  // namespace opcua::server

#endif  // SERVER_OPCUA_OPCUA_OPERATION_LIMITS_H_
