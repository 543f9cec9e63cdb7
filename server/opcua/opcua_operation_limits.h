// What one request may make the endpoint spend: the operations a request
// may carry (checked before any work, the whole request answered
// BadTooManyOperations past them), the references one Browse or BrowseNext
// answers, the browse continuation points each session keeps and the
// references they hold, and the bounds of request fields that the stack
// applies while decoding. The Server object publishes the operation
// limits, so that standard clients split their requests to fit.
//
// `BrowseContinuationPoints` belongs to one session; its methods lock, as
// Browse answers are built on the io thread while BrowseNext arrives on the
// stack thread.

#ifndef SERVER_OPCUA_OPCUA_OPERATION_LIMITS_H_
#define SERVER_OPCUA_OPCUA_OPERATION_LIMITS_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Request fields, checked by the stack while it decodes a request, before
// what they hold is allocated: strings (user names, ids, URLs) and byte
// strings (passwords, certificates, nonces), and each array, as long as
// the largest operation limit.
inline constexpr int32_t kMaxRequestStringLength = 4096;
inline constexpr int32_t kMaxRequestByteStringLength = 16384;
inline constexpr int32_t kMaxRequestArrayLength =
    kMaxNodesPerRead > kMaxMonitoredItemsPerCall ? kMaxNodesPerRead
                                                 : kMaxMonitoredItemsPerCall;

// References one result carries at most, whatever the client asks; the
// rest waits behind a continuation point.
inline constexpr uint32_t kMaxReferencesPerNode = 1000;
// References one Browse or BrowseNext answers in all, before the byte
// bound of the message: the attributes of each are read, so this bounds
// the work and the memory of one answer (about 10 MB).
inline constexpr size_t kMaxReferencesPerBrowse = 20000;
// Continuation points a session keeps; each holds a position, and the
// rest of the node's references while the budgets below allow. A request
// that needs one more frees the session's oldest that an earlier request
// made.
inline constexpr size_t kMaxBrowseContinuationPoints = 100;
// References the continuation points hold, so that each page of a wide
// node costs what it returns rather than a browse of the whole node: per
// session, and for all sessions of the process (about 40 bytes each). A
// point past them holds its position only, and its BrowseNext browses the
// node again.
inline constexpr size_t kMaxHeldReferencesPerSession = 100000;
inline constexpr size_t kMaxHeldReferences = 500000;

inline constexpr uint32_t kBadContinuationPointInvalid = 0x804A0000;
inline constexpr uint32_t kBadNoContinuationPoints = 0x804B0000;

// The references the services gave for a browsed node, in their order.
using BrowseSnapshot = std::vector<scada::ReferenceDescription>;

// Where a browse of one node goes on: the node's description as the client
// asked it, and the position of the next reference in the node's list
// (the services' references, the Server object's after them). With
// `snapshot` the list is the one the first page was taken from, so the
// pages neither skip nor repeat; without, the node is browsed again and
// positions assume its references kept their order.
struct BrowsePosition {
  scada::BrowseDescription description;
  uint32_t node_class_mask = 0;
  uint32_t result_mask = 0;
  uint32_t max_references = kMaxReferencesPerNode;
  size_t offset = 0;
  std::shared_ptr<const BrowseSnapshot> snapshot;
};

// The continuation points of one session. Ids are 16 random bytes, so no
// client can name a point of another session, nor one of a session that
// closed.
class BrowseContinuationPoints {
 public:
  BrowseContinuationPoints() = default;
  ~BrowseContinuationPoints();

  BrowseContinuationPoints(const BrowseContinuationPoints&) = delete;
  BrowseContinuationPoints& operator=(const BrowseContinuationPoints&) = delete;

  // A number for the points of one Browse or BrowseNext: a request never
  // frees the points it made itself.
  uint64_t BeginRequest();
  // Keeps `position` for `request` and returns its id. At the cap it frees
  // the oldest point of an earlier request; nothing when all are
  // `request`'s. The snapshot stays only within the budgets.
  std::optional<std::string> Add(BrowsePosition position, uint64_t request);
  // The point, left in place; nothing for an unknown id.
  std::optional<BrowsePosition> Find(const std::string& id) const;
  // Frees the point; false for an unknown id.
  bool Release(const std::string& id);
  size_t size() const;
  // References the points' snapshots hold, in the session and in all.
  size_t held_references() const;
  static size_t held_references_in_all();

 private:
  struct Point {
    std::string id;
    uint64_t request = 0;
    BrowsePosition position;
  };
  using List = std::list<Point>;
  void EraseLocked(List::iterator point);

  mutable std::mutex mutex_;
  // Oldest first.
  List points_;
  std::map<std::string, List::iterator> by_id_;
  uint64_t next_request_ = 1;
  size_t held_ = 0;
};
// What a Browse or BrowseNext of one session may use.
struct BrowseBudget {
  std::shared_ptr<BrowseContinuationPoints> continuation_points;
  // The largest response body the client's channel takes.
  size_t max_response_size = 0;
  // Whose turn the browse's slices take among others': the session's user,
  // or for an anonymous session its address group.
  std::string principal;
};

}  // namespace opcua::server

#endif  // SERVER_OPCUA_OPCUA_OPERATION_LIMITS_H_
