/*
 * Routes service calls to the node manager that owns the node concerned, with FindNodeManager as
 * the one place where an owner is chosen. Single-node calls hand their callback to the owner or
 * answer Bad_WrongNodeId on the spot. Batches go through CompositeRequest, which copies the
 * elements into one part per owner, issues the parts and puts each answer back at its element's
 * position; BatchTraits supplies what depends on the operation. Calls that name no node, such as
 * Acknowledge, go down the whole list. The manager list is read without a lock, so it must be
 * filled before calls arrive.
 */
#include "server/node_managers/root_node_manager.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/time/time.h"
#include "core/data_value.h"
#include "core/status.h"

namespace {

using ModifyNodesRequest = std::pair<scada::NodeId, scada::NodeAttributes>;

// What differs between the three batch operations: the node that picks the
// owner, the result of an element nobody owns, the result of an element of a
// part that failed as a whole, and the call that issues a part.
template <class Request, class Result, class Callback>
struct BatchTraits;

template <>
struct BatchTraits<scada::ReadValueId, scada::DataValue, scada::ReadCallback> {
  static const scada::NodeId& NodeIdOf(const scada::ReadValueId& request) {
    return request.node_id;
  }
  // Of the three operations only this one uses `now`; the other two take the parameter to keep the
  // same signature and ignore it.
  static scada::DataValue MakeFailed(scada::StatusCode code, base::Time now) {
    scada::DataValue value;
    value.status_code = code;
    value.server_time = now;
    return value;
  }
  static void Issue(NodeManager& manager,
                    const std::vector<scada::ReadValueId>& requests,
                    scada::ReadCallback callback) {
    manager.Read(requests, std::move(callback));
  }
};

template <>
struct BatchTraits<scada::BrowseDescription, scada::BrowseResult,
                   scada::BrowseCallback> {
  static const scada::NodeId& NodeIdOf(
      const scada::BrowseDescription& request) {
    return request.node_id;
  }
  static scada::BrowseResult MakeFailed(scada::StatusCode code, base::Time) {
    scada::BrowseResult result;
    result.status_code = code;
    return result;
  }
  static void Issue(NodeManager& manager,
                    const std::vector<scada::BrowseDescription>& requests,
                    scada::BrowseCallback callback) {
    manager.Browse(requests, std::move(callback));
  }
};

template <>
struct BatchTraits<ModifyNodesRequest, scada::Status,
                   scada::ModifyNodesCallback> {
  static const scada::NodeId& NodeIdOf(const ModifyNodesRequest& request) {
    return request.first;
  }
  static scada::Status MakeFailed(scada::StatusCode code, base::Time) {
    return scada::Status(code);
  }
  // Issued with its caller by RootNodeManager::ModifyNodes.
};

// One batch split per owning manager. Shared by the part callbacks; the last
// part to answer hands the merged results to the caller.
template <class Request, class Result, class Callback>
class CompositeRequest : public std::enable_shared_from_this<
                             CompositeRequest<Request, Result, Callback>> {
 public:
  using Traits = BatchTraits<Request, Result, Callback>;
  // The call that issues a part.
  using Issuer = std::function<void(NodeManager& manager,
                                    const std::vector<Request>& requests,
                                    Callback callback)>;

  // The default issuer is instantiated only for a call that omits it. That is why the ModifyNodes
  // traits can do without an Issue function, as long as its caller passes an issuer here.
  static void Run(const RootNodeManager& root,
                  const std::vector<Request>& requests, Callback callback,
                  Issuer issue = &Traits::Issue) {
    // This local pointer keeps the request alive through IssueParts even if every part answers
    // inside its call. After Run returns, only the part callbacks hold the request, and it goes
    // away with the last of them.
    auto request = std::make_shared<CompositeRequest>(
        std::move(callback), std::move(issue), requests.size());
    request->Split(root, requests);
    request->IssueParts();
  }

  // Public because std::make_shared constructs the object from outside the class. Create it
  // through Run: shared_from_this in IssueParts needs a shared_ptr that already owns the object.
  CompositeRequest(Callback callback, Issuer issue, size_t size)
      : callback_(std::move(callback)), issue_(std::move(issue)) {
    results_.reserve(size);
  }

 private:
  // The two vectors run in parallel: the answer to requests[i] goes to results_[positions[i]]. For
  // a batch whose owners are A, B, nobody, A, the part of A has positions 0 and 3, the part of B
  // has position 1, and position 2 is in no part.
  struct Part {
    std::vector<Request> requests;
    // The position in `results_` of each request's result.
    std::vector<size_t> positions;
  };

  void Split(const RootNodeManager& root,
             const std::vector<Request>& requests) {
    // One clock reading stamps every placeholder of the batch.
    const base::Time now = base::Time::Now();
    NodeManager* last_owner = nullptr;
    Part* last_part = nullptr;
    for (const Request& request : requests) {
      NodeManager* owner = root.FindNodeManager(Traits::NodeIdOf(request));
      // The placeholder is pushed before the owner is checked, so `results_` has one entry per
      // request and the newest index is the request's position. An element without an owner simply
      // keeps it.
      results_.push_back(
          Traits::MakeFailed(scada::StatusCode::Bad_WrongNodeId, now));
      if (!owner) continue;
      // A run of elements with the same owner reuses the part and skips the map lookup. For owners
      // A, A, B, A the map is consulted for the first, third and fourth element, and the fourth
      // finds the existing part of A again, so A still gets one call.
      if (owner != last_owner) {
        last_owner = owner;
        last_part = &parts_[owner];
      }
      last_part->requests.push_back(request);
      last_part->positions.push_back(results_.size() - 1);
    }
  }

  void IssueParts() {
    // With an empty batch, or one in which nobody owns a node, no part would ever answer, so the
    // callback has to run here, before Run returns.
    if (parts_.empty()) {
      callback_(scada::StatusCode::Good, std::move(results_));
      return;
    }
    // Counted before any part is issued: a part may answer inside its call.
    pending_.store(static_cast<int32_t>(parts_.size()));
    // The map is keyed by address, so parts are issued in pointer order, which need not be the
    // order of the manager list. Nothing may rely on one manager being asked before another.
    for (auto& [manager, part] : parts_) {
      // The pointer stays valid until the last answer: std::map does not move its elements, the
      // map does not change after Split, and the captured `self` keeps the request alive. The same
      // holds for the `requests` reference given to the manager.
      Part* part_ptr = &part;
      issue_(*manager, part.requests,
             [self = this->shared_from_this(), part_ptr](
                 scada::Status&& status, std::vector<Result>&& results) {
               self->Merge(*part_ptr, status, std::move(results));
             });
    }
  }

  // May run on several threads at once, one per part. No lock is needed because each position
  // belongs to exactly one part and `results_` is not resized after Split. Each part must answer
  // exactly once: a missing answer would leave the batch open forever, and a second one would
  // upset the count.
  void Merge(const Part& part, const scada::Status& status,
             std::vector<Result>&& results) {
    // The clock is read only for a failed part, and all its elements share that reading; otherwise
    // `now` is not used.
    const base::Time now = status.bad() ? base::Time::Now() : base::Time();
    for (size_t i = 0; i < part.positions.size(); ++i) {
      Result& target = results_[part.positions[i]];
      // A bad part status wins over whatever results came with it, and only its code reaches the
      // elements. A status that is not bad, Uncertain included, lets the results through and is
      // itself dropped.
      if (status.bad()) {
        target = Traits::MakeFailed(status.code(), now);
      } else if (i < results.size()) {
        target = std::move(results[i]);
      }
      // A manager that answered with fewer results than it was asked for
      // leaves the rest as Bad_WrongNodeId placeholders.
    }
    // fetch_sub returns the count before the subtraction, so the last part sees 1: with two parts
    // the first to finish sees 2 and the second sees 1. The acquire-release order makes the
    // results written by the other parts visible to this thread before it hands them over.
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      callback_(scada::StatusCode::Good, std::move(results_));
  }

  std::map<NodeManager*, Part> parts_;
  Callback callback_;
  Issuer issue_;
  std::vector<Result> results_;
  std::atomic<int32_t> pending_{0};
};

}  // namespace

RootNodeManager::RootNodeManager() = default;

RootNodeManager::~RootNodeManager() = default;

// Only the pointer is kept, so the manager must outlive its use here. There is no check for
// duplicates: a manager added twice would be started, stopped and notified twice.
void RootNodeManager::AddNodeManager(NodeManager& node_manager) {
  node_managers_.push_back(&node_manager);
}

// Asks the managers afresh on each call and remembers nothing, so a change in ownership takes
// effect at once. A batch costs up to elements times managers tests: 100 nodes and 5 managers make
// at most 500 OwnsNode calls.
NodeManager* RootNodeManager::FindNodeManager(
    const scada::NodeId& node_id) const {
  for (NodeManager* node_manager : node_managers_) {
    if (node_manager->OwnsNode(node_id)) return node_manager;
  }
  return nullptr;
}

void RootNodeManager::Startup() {
  for (NodeManager* node_manager : node_managers_) node_manager->Startup();
}

void RootNodeManager::Shutdown() {
  // Going backwards means that a manager stops while those added before it are still running.
  for (auto i = node_managers_.rbegin(); i != node_managers_.rend(); ++i)
    (*i)->Shutdown();
}

bool RootNodeManager::OwnsNode(const scada::NodeId& node_id) const {
  return FindNodeManager(node_id) != nullptr;
}

void RootNodeManager::Call(const scada::NodeId& node_id,
                           const scada::NodeId& method_id,
                           const std::vector<scada::Variant>& arguments,
                           const scada::NodeId& user_id,
                           scada::StatusCallback callback) {
  // `node_id` picks the owner and `method_id` is merely passed on. The callback is moved only
  // inside this branch, so it is still intact for the failure answer below; the other single-node
  // calls follow the same pattern.
  if (NodeManager* owner = FindNodeManager(node_id)) {
    owner->Call(node_id, method_id, arguments, user_id, std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId);
}

void RootNodeManager::Browse(
    const std::vector<scada::BrowseDescription>& descriptions,
    scada::BrowseCallback callback) {
  // The elements are copied into the parts, so `descriptions` need not outlive this call even when
  // a manager answers later.
  CompositeRequest<scada::BrowseDescription, scada::BrowseResult,
                   scada::BrowseCallback>::Run(*this, descriptions,
                                               std::move(callback));
}

void RootNodeManager::TranslateBrowsePath(
    const scada::NodeId& starting_node_id,
    const scada::RelativePath& relative_path,
    scada::TranslateBrowsePathCallback callback) {
  if (NodeManager* owner = FindNodeManager(starting_node_id)) {
    owner->TranslateBrowsePath(starting_node_id, relative_path,
                               std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId, {}, 0);
}

void RootNodeManager::Subscribe(scada::ViewEvents& events) {
  for (NodeManager* node_manager : node_managers_)
    node_manager->Subscribe(events);
}

// Walks the same list as Subscribe, so a manager added between the two calls would be asked to
// drop events it was never given.
void RootNodeManager::Unsubscribe(scada::ViewEvents& events) {
  for (NodeManager* node_manager : node_managers_)
    node_manager->Unsubscribe(events);
}

void RootNodeManager::CreateNode(const scada::NodeId& requested_id,
                                 const scada::NodeId& parent_id,
                                 scada::NodeClass node_class,
                                 const scada::NodeId& type_definition_id,
                                 scada::NodeAttributes attributes,
                                 const scada::Caller& caller,
                                 scada::CreateNodeCallback callback) {
  // The parent decides because the new node may not belong to anyone yet; `requested_id` goes to
  // the owner unchecked.
  if (NodeManager* owner = FindNodeManager(parent_id)) {
    owner->CreateNode(requested_id, parent_id, node_class, type_definition_id,
                      std::move(attributes), caller, std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId, scada::NodeId());
}

void RootNodeManager::ModifyNodes(
    const std::vector<std::pair<scada::NodeId, scada::NodeAttributes>>& nodes,
    const scada::Caller& caller, scada::ModifyNodesCallback callback) {
  // The parts succeed or fail independently and nothing is rolled back, so one manager's nodes may
  // be modified while another's are refused. A node listed twice lands twice in the same part, in
  // batch order, with a result for each.
  CompositeRequest<ModifyNodesRequest, scada::Status,
                   scada::ModifyNodesCallback>::
      Run(*this, nodes, std::move(callback),
          [caller](NodeManager& manager,
                   const std::vector<ModifyNodesRequest>& requests,
                   scada::ModifyNodesCallback callback) {
            // `caller` is captured by value because the issuer is stored in the request, which can
            // outlive this call. The `callback` here is the part's own, not the batch callback of
            // the enclosing function.
            manager.ModifyNodes(requests, caller, std::move(callback));
          });
}

void RootNodeManager::DeleteNode(const scada::NodeId& node_id,
                                 bool return_dependencies,
                                 const scada::Caller& caller,
                                 scada::NodeIdsCallback callback) {
  if (NodeManager* owner = FindNodeManager(node_id)) {
    owner->DeleteNode(node_id, return_dependencies, caller,
                      std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId, {});
}

void RootNodeManager::ChangePassword(
    const scada::NodeId& user_id, const scada::LocalizedText& current_password,
    const scada::LocalizedText& new_password, const scada::Caller& caller,
    scada::StatusCallback callback) {
  if (NodeManager* owner = FindNodeManager(user_id)) {
    owner->ChangePassword(user_id, current_password, new_password, caller,
                          std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId);
}

void RootNodeManager::AddReference(const scada::NodeId& reference_type_id,
                                   const scada::NodeId& source_id,
                                   const scada::NodeId& target_id,
                                   const scada::Caller& caller,
                                   scada::StatusCallback callback) {
  if (NodeManager* owner = FindNodeManager(source_id)) {
    owner->AddReference(reference_type_id, source_id, target_id, caller,
                        std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId);
}

void RootNodeManager::DeleteReference(const scada::NodeId& reference_type_id,
                                      const scada::NodeId& source_id,
                                      const scada::NodeId& target_id,
                                      const scada::Caller& caller,
                                      scada::StatusCallback callback) {
  if (NodeManager* owner = FindNodeManager(source_id)) {
    owner->DeleteReference(reference_type_id, source_id, target_id, caller,
                           std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId);
}

std::shared_ptr<scada::MonitoredItem> RootNodeManager::CreateMonitoredItem(
    const scada::ReadValueId& value_id,
    const scada::MonitoringParameters& params) {
  // The filter is tested before ownership, so an aggregate item is never offered to the owning
  // manager, and a node nobody owns still reaches the aggregate service.
  if (std::holds_alternative<scada::AggregateFilter>(params)) {
    if (!aggregate_monitored_item_service_) return nullptr;
    return aggregate_monitored_item_service_->CreateMonitoredItem(value_id,
                                                                  params);
  }
  if (NodeManager* owner = FindNodeManager(value_id.node_id))
    return owner->CreateMonitoredItem(value_id, params);
  return nullptr;
}

void RootNodeManager::Read(const std::vector<scada::ReadValueId>& value_ids,
                           scada::ReadCallback callback) {
  CompositeRequest<scada::ReadValueId, scada::DataValue,
                   scada::ReadCallback>::Run(*this, value_ids,
                                             std::move(callback));
}

void RootNodeManager::Write(const scada::WriteValue& value,
                            const scada::Caller& caller,
                            scada::StatusCallback callback) {
  if (NodeManager* owner = FindNodeManager(value.node_id)) {
    owner->Write(value, caller, std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId);
}

void RootNodeManager::Acknowledge(uint32_t acknowledge_id,
                                  const scada::NodeId& user_id) {
  // An acknowledge id says nothing about which manager it belongs to, so there is nothing to route
  // by and each manager gets it.
  for (NodeManager* node_manager : node_managers_)
    node_manager->Acknowledge(acknowledge_id, user_id);
}

void RootNodeManager::HistoryReadRaw(
    const scada::HistoryReadRawDetails& details,
    scada::HistoryReadRawCallback callback) {
  if (NodeManager* owner = FindNodeManager(details.node_id)) {
    owner->HistoryReadRaw(details, std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId, {}, {});
}

void RootNodeManager::HistoryReadEvents(
    const scada::NodeId& node_id, base::Time from, base::Time to,
    const scada::EventFilter& filter,
    scada::HistoryReadEventsCallback callback) {
  if (NodeManager* owner = FindNodeManager(node_id)) {
    owner->HistoryReadEvents(node_id, from, to, filter, std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId, {});
}

void RootNodeManager::HistoryReadEventsPage(
    const scada::HistoryReadEventsDetails& details,
    scada::HistoryReadEventsPageCallback callback) {
  if (NodeManager* owner = FindNodeManager(details.node_id)) {
    owner->HistoryReadEventsPage(details, std::move(callback));
    return;
  }
  callback(scada::StatusCode::Bad_WrongNodeId, {}, {});
}
