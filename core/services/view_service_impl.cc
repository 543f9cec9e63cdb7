/*
 * Answers browse requests from the shared address space and turns address space changes into view
 * events. Browse first fills one result per description locally, then asks the view services of
 * the nodes that have one and merges their references into the same slots. The callback runs once
 * the last of those services has answered, or at once if there are none. On the event side, the
 * address space calls the `On...` handlers, which pass model or semantics changes to the
 * subscribed observers.
 */
#include "core/services/view_service_impl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/address_space/node_utils.h"
#include "core/services/address_space_util.h"
#include "core/standard_node_ids.h"

namespace {

bool AdmitsForward(scada::BrowseDirection direction) {
  return direction == scada::BrowseDirection::Forward ||
         direction == scada::BrowseDirection::Both;
}

bool AdmitsInverse(scada::BrowseDirection direction) {
  return direction == scada::BrowseDirection::Inverse ||
         direction == scada::BrowseDirection::Both;
}

// Appends to `out` without clearing it, so a browse in both directions lists the forward
// references before the inverse ones.
void AppendMatches(const scada::References& references,
                   const scada::ReferenceTypeFilter& filter, bool forward,
                   std::vector<scada::ReferenceDescription>& out) {
  for (const scada::Reference& reference : references) {
    if (filter.Matches(*reference.type))
      out.push_back({reference.type->id(), forward, reference.node->id()});
  }
}

scada::BrowseResult BrowsePlain(const scada::Node& node,
                                const scada::BrowseDescription& description) {
  scada::BrowseResult result;
  // Only browses that include subtypes are answered locally; the filter below is built with a
  // fixed true to match.
  if (!description.include_subtypes) {
    result.status_code = scada::StatusCode::Bad;
    return result;
  }
  scada::ReferenceTypeFilter filter{description.reference_type_id, true};
  if (AdmitsForward(description.direction)) {
    AppendMatches(node.forward_references(), filter, true, result.references);
  }
  if (AdmitsInverse(description.direction)) {
    AppendMatches(node.inverse_references(), filter, false, result.references);
  }
  return result;
}

// A nested id whose rest names a property that the node's type declares but
// the node does not hold as a node of its own.
scada::BrowseResult BrowseNestedProperty(
    const scada::AddressSpace& address_space, const scada::Node& node,
    base::StringPiece rest, const scada::BrowseDescription& description) {
  scada::BrowseResult result;
  if (!description.include_subtypes) {
    result.status_code = scada::StatusCode::Bad;
    return result;
  }
  const scada::TypeDefinition* type = node.type_definition();
  // A node without a type gives a null declaration, which is handed to `AsVariable` too, so that
  // call has to accept null.
  const scada::Node* declaration =
      type ? scada::FindChildDeclaration(*type, rest) : nullptr;
  if (!scada::AsVariable(declaration)) {
    result.status_code = scada::StatusCode::Bad_WrongNodeId;
    return result;
  }
  // The property has no node here, so its references are made up from the declaration. The test
  // asks whether HasTypeDefinition falls under the requested type: a common base type browsed in
  // both directions gives this reference and the inverse HasProperty to the owner.
  if (AdmitsForward(description.direction) &&
      scada::IsSubtypeOf(address_space, scada::id::HasTypeDefinition,
                         description.reference_type_id)) {
    result.references.push_back(
        {scada::id::HasTypeDefinition, true, scada::id::PropertyType});
  }
  if (AdmitsInverse(description.direction) &&
      scada::IsSubtypeOf(address_space, scada::id::HasProperty,
                         description.reference_type_id)) {
    result.references.push_back({scada::id::HasProperty, false, node.id()});
  }
  return result;
}

// What one delegated Browse shares between its delegate completions.
struct SharedBrowseResults {
  SharedBrowseResults(std::vector<scada::BrowseResult> results,
                      scada::BrowseCallback callback, uint32_t pending)
      : results(std::move(results)),
        callback(std::move(callback)),
        pending(pending) {}

  std::vector<scada::BrowseResult> results;
  scada::BrowseCallback callback;
  // Counts the services still to answer, not the descriptions.
  std::atomic<uint32_t> pending;
};

// The requests for one view service. The two vectors run in parallel: the answer to
// `descriptions[k]` belongs in the caller's result `indices[k]`.
struct DelegatedBrowses {
  std::vector<scada::BrowseDescription> descriptions;
  std::vector<size_t> indices;
};

}  // namespace

ViewServiceImpl::ViewServiceImpl(const ViewServiceImplContext& context)
    : ViewServiceImplContext(context) {
  // The address space holds this object as a subscriber until the destructor removes it, so it
  // must outlive this service.
  address_space_.Subscribe(*this);
}

ViewServiceImpl::~ViewServiceImpl() { address_space_.Unsubscribe(*this); }

// Result i always answers description i. Say descriptions 0 and 2 name nodes of one view service
// and 1 a plain node: that service gets a single request with two descriptions and indices {0, 2},
// and its second answer is merged into result 2.
void ViewServiceImpl::Browse(
    const std::vector<scada::BrowseDescription>& descriptions,
    scada::BrowseCallback callback) {
  std::vector<scada::BrowseResult> results(descriptions.size());
  std::unordered_map<scada::ViewService*, DelegatedBrowses> delegated;

  for (size_t i = 0; i < descriptions.size(); ++i) {
    const scada::BrowseDescription& description = descriptions[i];
    base::StringPiece rest;
    scada::Node* node =
        scada::FindNestedNode(address_space_, description.node_id, rest);
    if (!node) {
      results[i].status_code = scada::StatusCode::Bad_WrongNodeId;
      continue;
    }
    // There is no `continue` here: the local browse below still runs for such a node, and the
    // service's references are added to what it finds.
    if (scada::ViewService* service = node->GetViewService()) {
      DelegatedBrowses& browses = delegated[service];
      browses.descriptions.push_back(description);
      browses.indices.push_back(i);
    }
    results[i] = rest.empty() ? BrowsePlain(*node, description)
                              : BrowseNestedProperty(address_space_, *node,
                                                     rest, description);
  }

  if (delegated.empty()) {
    callback(scada::StatusCode::Good, std::move(results));
    return;
  }

  // The count is complete before the first service is called. A service that answers inside its
  // `Browse` call therefore cannot bring it to zero while others are still to be asked.
  auto shared = std::make_shared<SharedBrowseResults>(
      std::move(results), std::move(callback),
      static_cast<uint32_t>(delegated.size()));
  for (auto& [service, browses] : delegated) {
    // The lambda owns a share of the results and captures no `this`, so a late answer does not
    // depend on this object being alive.
    service->Browse(
        browses.descriptions,
        [shared, indices = std::move(browses.indices)](
            scada::Status&& status,
            std::vector<scada::BrowseResult>&& delivered) {
          // Only the positions actually delivered are merged: a short Good
          // answer leaves the others with their local results.
          if (!status.bad()) {
            for (size_t k = 0; k < indices.size() && k < delivered.size();
                 ++k) {
              scada::BrowseResult& answer = delivered[k];
              // A bad answer for one description leaves its local result as it was, and the other
              // answers are still merged.
              if (scada::IsBad(answer.status_code)) continue;
              scada::BrowseResult& result = shared->results[indices[k]];
              result.references.insert(
                  result.references.end(),
                  std::make_move_iterator(answer.references.begin()),
                  std::make_move_iterator(answer.references.end()));
              // The service's status replaces the local one, even a bad one. A nested id that the
              // local lookup rejected with Bad_WrongNodeId becomes good if the service knows it.
              result.status_code = answer.status_code;
            }
          }
          // A failed service is counted as well, or the callback would never run. Services write
          // to different result slots, and the acquire-release order makes all those writes
          // visible to whichever completion comes last and moves the results out.
          if (shared->pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
            shared->callback(scada::StatusCode::Good,
                             std::move(shared->results));
        });
  }
}

void ViewServiceImpl::TranslateBrowsePath(
    const scada::NodeId& starting_node_id,
    const scada::RelativePath& relative_path,
    scada::TranslateBrowsePathCallback callback) {
  callback(scada::StatusCode::Bad, {}, 0);
}

void ViewServiceImpl::Subscribe(scada::ViewEvents& events) {
  events_.AddObserver(&events);
}

void ViewServiceImpl::Unsubscribe(scada::ViewEvents& events) {
  events_.RemoveObserver(&events);
}

void ViewServiceImpl::NotifyModelChanged(const scada::ModelChangeEvent& event) {
  events_.ForEach(
      [&](scada::ViewEvents& events) { events.OnModelChanged(event); });
}

void ViewServiceImpl::NotifyNodeSemanticsChanged(const scada::NodeId& node_id) {
  events_.ForEach([&](scada::ViewEvents& events) {
    events.OnNodeSemanticsChanged(node_id);
  });
}

// The new node is announced before its parent, so observers learn of the node before they hear
// that the parent gained a reference. A node without a parent gives one event only.
void ViewServiceImpl::OnNodeCreated(const scada::Node& node) {
  NotifyModelChanged({node.id(), scada::GetTypeDefinitionId(node),
                      scada::ModelChangeEvent::NodeAdded |
                          scada::ModelChangeEvent::ReferenceAdded});
  if (const scada::Node* parent = scada::GetParent(node)) {
    NotifyModelChanged({parent->id(), scada::GetTypeDefinitionId(*parent),
                        scada::ModelChangeEvent::ReferenceAdded});
  }
}

// The event carries a null type id; observers have to go by the node id alone.
void ViewServiceImpl::OnNodeDeleted(const scada::Node& node) {
  NotifyModelChanged(
      {node.id(), scada::NodeId(), scada::ModelChangeEvent::NodeDeleted});
}

// The changed attributes and properties are not passed on: observers learn only which node changed
// and must read it again.
void ViewServiceImpl::OnNodeModified(
    const scada::Node& node, scada::AttributeMask changed_attributes,
    const scada::PropertyIds& changed_properties) {
  NotifyNodeSemanticsChanged(node.id());
}

void ViewServiceImpl::OnReferenceAdded(const scada::ReferenceType& type,
                                       const scada::Node& source,
                                       const scada::Node& target) {
  NotifyReference(source, target, scada::ModelChangeEvent::ReferenceAdded);
}

void ViewServiceImpl::OnReferenceDeleted(const scada::ReferenceType& type,
                                         const scada::Node& source,
                                         const scada::Node& target) {
  NotifyReference(source, target, scada::ModelChangeEvent::ReferenceDeleted);
}

// Reports both ends of a reference, source first, but only if they are objects or variables.
// Linking an object to its type, for example, sends one event, for the object, because the type
// node is skipped.
void ViewServiceImpl::NotifyReference(const scada::Node& source,
                                      const scada::Node& target, uint8_t verb) {
  for (const scada::Node* node : {&source, &target}) {
    scada::NodeClass node_class = node->GetNodeClass();
    if (node_class == scada::NodeClass::Object ||
        node_class == scada::NodeClass::Variable) {
      NotifyModelChanged({node->id(), scada::GetTypeDefinitionId(*node), verb});
    }
  }
}
