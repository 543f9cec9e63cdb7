// Read, Browse, BrowseNext and TranslateBrowsePathsToNodeIds of
// `OpcUaServer`: each converts the request, calls the server's services and
// builds the answer in their callbacks (on the io thread). Read and Browse
// chain calls: each follow-up call starts from the callback of the one
// before.
//
// The services serve the server's operator clients too, whose rules differ
// from what OPC UA clients expect; the chains bridge the gap here:
// - Browse asks the services with subtypes included (the only way they
//   serve), References for a null reference type, and keeps only the exact
//   reference type when the client did not include subtypes. A reference
//   type that is not one answers BadReferenceTypeIdInvalid, an unknown node
//   BadNodeIdUnknown. The node class mask filters the targets, and the result
//   mask fills only the asked fields.
// - Browse and BrowseNext run their steps on the browse scheduler's thread:
//   each step asks the services for one bounded slice at most, and the
//   next waits for its answer, the principals taking turns, so that a
//   client's browse takes a bounded share of the io thread. Building and
//   encoding the answer happen on that thread too.
// - Browse answers a page of each node's references and keeps the node's
//   position, with the rest of its list while the budgets allow, behind a
//   continuation point of the session for BrowseNext, which then pages that
//   list without asking the services again; the services are asked a few
//   nodes at a time, and the answer is encoded as it is built, so that it
//   stops at the channel's message size.
// - Read answers the attributes that every node of a class must have and
//   that the services do not serve (see opcua_attributes.h), from the node's
//   class and from what browses of the node tell.
// - The Server object exists on this endpoint only: its nodes are answered
//   from `ServerObject` and never asked of the services, and a browse of
//   the Objects folder gains its reference to the Server.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/attribute_service.h"
#include "core/scada_node_ids.h"
#include "core/standard_node_ids.h"
#include "core/view_service.h"
#include "server/opcua/opcua_attributes.h"
#include "server/opcua/opcua_browse_scheduler.h"
#include "server/opcua/opcua_endpoint.h"
#include "server/opcua/opcua_server.h"
#include "server/opcua/opcua_server_object.h"
#include "server/opcua/stack/opcua_codec.h"

namespace opcua::server::detail {

inline constexpr OpcUa_UInt32 kMaskReferenceType = 0x01;
inline constexpr OpcUa_UInt32 kMaskIsForward = 0x02;
inline constexpr OpcUa_UInt32 kMaskNodeClass = 0x04;
inline constexpr OpcUa_UInt32 kMaskBrowseName = 0x08;
inline constexpr OpcUa_UInt32 kMaskDisplayName = 0x10;
inline constexpr OpcUa_UInt32 kMaskTypeDefinition = 0x20;

inline constexpr OpcUa_StatusCode kBadReferenceTypeIdInvalid = 0x804C0000;

// A supertype chain longer than this is taken as a loop in the model.
inline constexpr int kMaxSupertypeSteps = 16;

// Runs `build`; when it throws, the client gets a fault with the exception's
// status instead. `callback` is the completion, which answers once.
template <class Response, class Build>
void AnswerGuarded(const std::function<void(Owned<Response>&&)>& callback,
                   Build&& build) {
  Owned<Response> response;
  try {
    build(response.get());
  } catch (...) {
    Owned<Response> fault;
    fault->ResponseHeader.ServiceResult = StatusOfCurrentException();
    callback(std::move(fault));
    return;
  }
  callback(std::move(response));
}

// Runs one step of a chain; when it throws, the client gets a fault.
template <class Response, class Step>
void AnswerGuardedStep(const std::function<void(Owned<Response>&&)>& callback,
                       Step&& step) {
  try {
    step();
  } catch (...) {
    Owned<Response> fault;
    fault->ResponseHeader.ServiceResult = StatusOfCurrentException();
    callback(std::move(fault));
  }
}

// Answers a chain's request with the fault of a whole service call that
// failed; false when it did not fail.
template <class Response>
bool FailedCall(const scada::Status& status,
                const std::function<void(Owned<Response>&&)>& callback) {
  if (!status.bad()) return false;
  Owned<Response> fault;
  fault->ResponseHeader.ServiceResult = ConvertStatus(status);
  callback(std::move(fault));
  return true;
}

// 0 source, 1 server, 2 both; 3 (neither) and anything else clear both.
void ApplyTimestampsToReturn(OpcUa_TimestampsToReturn which,
                             OpcUa_DataValue& value) {
  const bool keep_source = which == 0 || which == 2;
  const bool keep_server = which == 1 || which == 2;
  if (!keep_source) {
    value.SourceTimestamp = 0;
    value.SourcePicoseconds = 0;
  }
  if (!keep_server) {
    value.ServerTimestamp = 0;
    value.ServerPicoseconds = 0;
  }
}

// ---- Browse ----

// The encoded size of a response's header, its type id and its arrays'
// lengths, with room to spare.
inline constexpr size_t kResponseEnvelopeSize = 64;
// A browse result without references: status, continuation point (the
// points this endpoint makes are 16 bytes) and the references' length.
inline constexpr size_t kBrowseResultSize = 4 + 4 + 16 + 4;
// Nodes asked of the services in one call: one call's references are held
// in full until their page is taken, other work of the io thread runs
// between the calls, and once the answer's references are spent no more is
// asked. The first call asks for 10 nodes; the next ones for as many as the
// nodes seen so far suggest bring about 1,000 references, 1 to 100 nodes.
// Each call is one task of the io thread, about a millisecond.
inline constexpr size_t kFirstBrowseSlice = 10;
inline constexpr size_t kMaxBrowseSlice = 100;
inline constexpr size_t kReferencesPerSlice = 1000;
// The attributes of the references found, and their type definitions, are
// asked of the services in slices of these many.
inline constexpr size_t kReadsPerSlice = 1500;
inline constexpr size_t kTypeBrowsesPerSlice = 500;

// One reference of a browse as it will be answered.
struct BrowseTarget {
  scada::ReferenceDescription reference;
  int32_t node_class = 0;
  scada::QualifiedName browse_name;
  scada::LocalizedText display_name;
  scada::NodeId type_definition;
  // Its index in the node's list of references.
  size_t position = 0;
  // A reference of the Server object, whose attributes are known.
  bool known = false;
};

// One description of the request and what was found for it.
struct BrowseItem {
  scada::BrowseDescription description;
  OpcUa_UInt32 node_class_mask = 0;
  OpcUa_UInt32 result_mask = 0;
  uint32_t max_references = opcua::server::kMaxReferencesPerNode;
  // The position of the first reference to answer.
  size_t offset = 0;
  OpcUa_StatusCode status = OpcUa_Good;
  std::vector<BrowseTarget> targets;
  // The position of the first reference left for a continuation point.
  std::optional<size_t> rest;
  // The node's list that the pages are taken from, once browsed (see
  // BrowsePosition).
  std::shared_ptr<const opcua::server::BrowseSnapshot> snapshot;
  // A node of the Server object, which the services do not know.
  bool local = false;

  bool usable() const { return !OpcUa_IsBad(status); }
  // Usable, and asked of the services.
  bool remote() const { return usable() && !local; }
};

// The state of one Browse while its chain of calls runs. Each step runs on
// the scheduler's thread and asks the services for one slice at most; the
// answer posts the next step there (`Next`).
struct BrowseChain {
  scada::AttributeService* attributes = nullptr;
  scada::ViewService* views = nullptr;
  std::shared_ptr<BrowseScheduler> scheduler;
  // Whether the step that runs asked the services for a slice: set once
  // the call returned, so that a call that throws holds nothing up.
  bool asked = false;
  // The attributes read of the targets, in slices (see ReadAttributes).
  std::vector<scada::ReadValueId> attribute_reads;
  std::vector<scada::DataValue> attribute_values;
  // The type definitions browsed, in slices (see ResolveTypeDefinitions).
  bool classes_filtered = false;
  std::vector<scada::BrowseDescription> type_browses;
  std::vector<scada::BrowseResult> type_results;
  std::function<void(BrowseResponse&&)> callback;
  opcua::server::BrowseBudget budget;
  std::vector<BrowseItem> items;
  // References this answer may still take.
  size_t references_left = opcua::server::kMaxReferencesPerBrowse;
  // Nodes the next call of the services asks for.
  size_t slice = kFirstBrowseSlice;
  // The request's number for the continuation points it makes.
  uint64_t request = 0;
  // The continuation points a BrowseNext continues: freed once it answers,
  // kept when it fails.
  std::vector<std::string> continued;

  void CheckReferenceTypes(const std::shared_ptr<BrowseChain>& self);
  void BrowseNodes(const std::shared_ptr<BrowseChain>& self, size_t first);
  void ReadAttributes(const std::shared_ptr<BrowseChain>& self);
  void ResolveTypeDefinitions(const std::shared_ptr<BrowseChain>& self);
  // Appends the Server object's references that `item` asks for.
  static void AddServerObjectTargets(const BrowseItem& item,
                                     std::vector<BrowseTarget>& targets);
  // Takes the item's page of the node's list, `listed` (the services'
  // references) and then `extra` (the Server object's), within the item's
  // and the answer's bounds; marks the rest for a continuation point, which
  // keeps `listed`.
  void TakePage(BrowseItem& item,
                std::shared_ptr<const opcua::server::BrowseSnapshot> listed,
                std::vector<BrowseTarget>&& extra);
  void Finish();

  template <class Step>
  void Guarded(Step&& step) {
    AnswerGuardedStep<OpcUa_BrowseResponse>(callback, step);
  }

  // Runs `body` as the chain's next step, in its principal's turn;
  // `answers`: it takes the answer to the slice the step before asked for.
  static void Next(const std::shared_ptr<BrowseChain>& self, bool answers,
                   std::function<void()> body) {
    self->scheduler->Post(
        self->budget.principal,
        [self, body = std::move(body)] {
          self->asked = false;
          self->Guarded(body);
          return self->asked;
        },
        answers);
  }
};

// A reference type named by the client must be a reference type node.
void BrowseChain::CheckReferenceTypes(
    const std::shared_ptr<BrowseChain>& self) {
  auto checked = [](const BrowseItem& item) {
    return item.usable() && !item.description.reference_type_id.IsNull();
  };
  std::vector<scada::ReadValueId> ids;
  for (const BrowseItem& item : items) {
    if (checked(item))
      ids.push_back(
          {item.description.reference_type_id, scada::AttributeId::NODE_CLASS});
  }
  if (ids.empty()) return BrowseNodes(self, 0);
  attributes->Read(ids, [self, checked](
                            scada::Status&& status,
                            std::vector<scada::DataValue>&& classes) {
    Next(self, true,
         [self, checked, status = std::move(status),
          classes = std::move(classes)] {
           self->Guarded([&] {
             if (FailedCall(status, self->callback)) return;
             size_t k = 0;
             for (BrowseItem& item : self->items) {
               if (!checked(item)) continue;
               const scada::DataValue* value =
                   k < classes.size() ? &classes[k] : nullptr;
               ++k;
               const int32_t* node_class =
                   value && !scada::IsBad(value->status_code)
                       ? value->value.get_if<int32_t>()
                       : nullptr;
               if (!node_class ||
                   *node_class !=
                       static_cast<int32_t>(scada::NodeClass::ReferenceType))
                 item.status = kBadReferenceTypeIdInvalid;
             }
             self->BrowseNodes(self, 0);
           });
         });
  });
  asked = true;
}

void BrowseChain::TakePage(
    BrowseItem& item,
    std::shared_ptr<const opcua::server::BrowseSnapshot> listed,
    std::vector<BrowseTarget>&& extra) {
  const size_t listed_size = listed ? listed->size() : 0;
  const size_t total = listed_size + extra.size();
  const size_t start = std::min(item.offset, total);
  const size_t count =
      std::min({total - start, size_t{item.max_references}, references_left});
  item.targets.reserve(count);
  for (size_t r = start; r < start + count; ++r) {
    BrowseTarget target = r < listed_size ? BrowseTarget{(*listed)[r]}
                                          : std::move(extra[r - listed_size]);
    target.position = r;
    item.targets.push_back(std::move(target));
  }
  references_left -= count;
  item.snapshot.reset();
  if (start + count < total) {
    item.rest = start + count;
    item.snapshot = std::move(listed);
  }
}

// Asks the services for the references of up to kBrowseSlice nodes from
// `first` on, takes each node's page and goes on with the next slice.
void BrowseChain::BrowseNodes(const std::shared_ptr<BrowseChain>& self,
                              size_t first) {
  std::vector<scada::BrowseDescription> descriptions;
  std::vector<size_t> indices;
  size_t next = first;
  for (; next < items.size() && indices.size() < slice; ++next) {
    BrowseItem& item = items[next];
    // Nothing more fits this answer: the node is browsed from its position
    // by the BrowseNext that continues it.
    if (references_left == 0 && item.usable()) {
      item.rest = item.offset;
      continue;
    }
    // A node of the Server object, or one whose list a continuation point
    // kept: its page costs what it returns.
    if ((item.local || item.snapshot) && item.usable()) {
      std::vector<BrowseTarget> extra;
      AddServerObjectTargets(item, extra);
      TakePage(item, item.snapshot, std::move(extra));
      continue;
    }
    if (!item.remote()) continue;
    scada::BrowseDescription asked = item.description;
    if (asked.reference_type_id.IsNull())
      asked.reference_type_id = scada::id::References;
    asked.include_subtypes = true;
    descriptions.push_back(std::move(asked));
    indices.push_back(next);
  }
  if (descriptions.empty()) return ReadAttributes(self);
  views->Browse(descriptions, [self, indices = std::move(indices), next](
                                  scada::Status&& status,
                                  std::vector<scada::BrowseResult>&& answer) {
    Next(self, true,
         [self, indices, next, status = std::move(status),
          results = std::move(answer)]() mutable {
           self->Guarded([&] {
             if (FailedCall(status, self->callback)) return;
             // A service that answers with fewer results than asked gives empty
             // results for the rest; more are ignored.
             size_t seen = 0;
             for (size_t k = 0; k < indices.size(); ++k) {
               BrowseItem& item = self->items[indices[k]];
               auto listed = std::make_shared<opcua::server::BrowseSnapshot>();
               if (k < results.size()) {
                 scada::BrowseResult& result = results[k];
                 seen += result.references.size();
                 item.status = ConvertStatusCode(result.status_code);
                 if (!item.usable()) continue;
                 const scada::BrowseDescription& asked = item.description;
                 for (auto& reference : result.references) {
                   if (!asked.reference_type_id.IsNull() &&
                       !asked.include_subtypes &&
                       reference.reference_type_id != asked.reference_type_id)
                     continue;
                   listed->push_back(std::move(reference));
                 }
                 // Free the node's list before the next slice is asked for.
                 result = {};
               }
               std::vector<BrowseTarget> extra;
               AddServerObjectTargets(item, extra);
               self->TakePage(item, std::move(listed), std::move(extra));
             }
             const size_t per_node = std::max<size_t>(1, seen / indices.size());
             self->slice = std::clamp<size_t>(kReferencesPerSlice / per_node, 1,
                                              kMaxBrowseSlice);
             self->BrowseNodes(self, next);
           });
         });
  });
  asked = true;
}

void BrowseChain::ReadAttributes(const std::shared_ptr<BrowseChain>& self) {
  static constexpr struct {
    OpcUa_UInt32 bit;
    scada::AttributeId attribute;
  } kAttributes[] = {
      {kMaskNodeClass, scada::AttributeId::NODE_CLASS},
      {kMaskBrowseName, scada::AttributeId::BROWSE_NAME},
      {kMaskDisplayName, scada::AttributeId::DISPLAY_NAME},
  };
  // The node class is read for the node class mask too.
  auto wanted = [](const BrowseItem& item, OpcUa_UInt32 bit) {
    return (item.result_mask & bit) ||
           (bit == kMaskNodeClass && item.node_class_mask != 0);
  };
  // Every read is listed at the first step, and asked slice by slice.
  if (attribute_reads.empty()) {
    for (const BrowseItem& item : items) {
      if (!item.usable()) continue;
      for (const BrowseTarget& target : item.targets) {
        if (target.known) continue;
        for (const auto& a : kAttributes) {
          if (wanted(item, a.bit))
            attribute_reads.push_back({target.reference.node_id, a.attribute});
        }
      }
    }
    if (attribute_reads.empty()) return ResolveTypeDefinitions(self);
    attribute_values.reserve(attribute_reads.size());
  }
  if (attribute_values.size() < attribute_reads.size()) {
    const size_t from = attribute_values.size();
    const size_t count =
        std::min(kReadsPerSlice, attribute_reads.size() - from);
    std::vector<scada::ReadValueId> slice(
        attribute_reads.begin() + static_cast<ptrdiff_t>(from),
        attribute_reads.begin() + static_cast<ptrdiff_t>(from + count));
    attributes->Read(slice, [self, count](
                                scada::Status&& status,
                                std::vector<scada::DataValue>&& answer) {
      Next(self, true,
           [self, count, status = std::move(status),
            values = std::move(answer)]() mutable {
             self->Guarded([&] {
               if (FailedCall(status, self->callback)) return;
               // Reads that a short answer leaves out count as failed.
               values.resize(count, scada::DataValue(scada::StatusCode::Bad));
               for (scada::DataValue& value : values)
                 self->attribute_values.push_back(std::move(value));
               self->ReadAttributes(self);
             });
           });
    });
    asked = true;
    return;
  }
  const std::vector<scada::DataValue>& values = attribute_values;
  size_t k = 0;
  for (BrowseItem& item : items) {
    if (!item.usable()) continue;
    for (BrowseTarget& target : item.targets) {
      if (target.known) continue;
      for (const auto& a : kAttributes) {
        if (!wanted(item, a.bit)) continue;
        const scada::DataValue* value =
            k < values.size() ? &values[k] : nullptr;
        ++k;
        if (!value || scada::IsBad(value->status_code)) continue;
        switch (a.attribute) {
          case scada::AttributeId::NODE_CLASS:
            if (auto* node_class = value->value.get_if<int32_t>())
              target.node_class = *node_class;
            break;
          case scada::AttributeId::BROWSE_NAME:
            if (auto* name = value->value.get_if<scada::QualifiedName>())
              target.browse_name = *name;
            break;
          default:
            if (auto* text = value->value.get_if<scada::LocalizedText>())
              target.display_name = *text;
            break;
        }
      }
    }
  }
  attribute_reads = {};
  attribute_values = {};
  ResolveTypeDefinitions(self);
}

void BrowseChain::ResolveTypeDefinitions(
    const std::shared_ptr<BrowseChain>& self) {
  auto resolved = [](const BrowseItem& item, const BrowseTarget& target) {
    return !target.known && (item.result_mask & kMaskTypeDefinition) &&
           item.usable();
  };
  // The targets are filtered, and every browse listed, at the first step;
  // the browses are asked slice by slice.
  if (!classes_filtered) {
    classes_filtered = true;
    // A target whose class is unknown matches no mask.
    for (BrowseItem& item : items) {
      if (!item.usable() || item.node_class_mask == 0) continue;
      std::erase_if(item.targets, [&](const BrowseTarget& target) {
        return (static_cast<OpcUa_UInt32>(target.node_class) &
                item.node_class_mask) == 0;
      });
    }
    for (const BrowseItem& item : items) {
      for (const BrowseTarget& target : item.targets) {
        if (!resolved(item, target)) continue;
        type_browses.push_back({target.reference.node_id,
                                scada::BrowseDirection::Forward,
                                scada::id::HasTypeDefinition, true});
      }
    }
    if (type_browses.empty()) return Finish();
    type_results.reserve(type_browses.size());
  }
  if (type_results.size() < type_browses.size()) {
    const size_t from = type_results.size();
    const size_t count =
        std::min(kTypeBrowsesPerSlice, type_browses.size() - from);
    std::vector<scada::BrowseDescription> slice(
        type_browses.begin() + static_cast<ptrdiff_t>(from),
        type_browses.begin() + static_cast<ptrdiff_t>(from + count));
    views->Browse(slice, [self, count](
                             scada::Status&& status,
                             std::vector<scada::BrowseResult>&& answer) {
      Next(self, true,
           [self, count, status = std::move(status),
            found = std::move(answer)]() mutable {
             self->Guarded([&] {
               // A failed call leaves its slice's type definitions out.
               if (status.bad()) found.clear();
               found.resize(count, scada::BrowseResult{scada::StatusCode::Bad});
               for (scada::BrowseResult& result : found)
                 self->type_results.push_back(std::move(result));
               self->ResolveTypeDefinitions(self);
             });
           });
    });
    asked = true;
    return;
  }
  size_t k = 0;
  for (BrowseItem& item : items) {
    for (BrowseTarget& target : item.targets) {
      if (!resolved(item, target)) continue;
      const scada::BrowseResult* result =
          k < type_results.size() ? &type_results[k] : nullptr;
      ++k;
      // Only one type definition names the type.
      if (result && !scada::IsBad(result->status_code) &&
          result->references.size() == 1)
        target.type_definition = result->references[0].node_id;
    }
  }
  type_browses = {};
  type_results = {};
  Finish();
}

void BrowseChain::AddServerObjectTargets(const BrowseItem& item,
                                         std::vector<BrowseTarget>& targets) {
  const scada::BrowseDescription& asked = item.description;
  for (ServerObjectReference& reference :
       ServerObject::References(asked.node_id)) {
    if (asked.direction == scada::BrowseDirection::Forward &&
        !reference.forward)
      continue;
    if (asked.direction == scada::BrowseDirection::Inverse && reference.forward)
      continue;
    if (!ServerObject::ReferenceMatches(reference.reference_type_id,
                                        asked.reference_type_id,
                                        asked.include_subtypes))
      continue;
    const std::string& name = reference.browse_name.name;
    scada::LocalizedText display_name(name.begin(), name.end());
    targets.push_back(
        {{reference.reference_type_id, reference.forward, reference.target_id},
         static_cast<int32_t>(reference.target_class),
         std::move(reference.browse_name),
         std::move(display_name),
         std::move(reference.type_definition),
         0,
         true});
  }
}

// Builds the answer reference by reference and stops before its encoding
// would pass what the client's channel takes: the references left go
// behind continuation points, as do those the bounds of the pages left.
void BrowseChain::Finish() {
  const size_t max_size = budget.max_response_size;
  size_t used = kResponseEnvelopeSize + items.size() * kBrowseResultSize;
  if (used > max_size) {
    BrowseResponse fault;
    fault->ResponseHeader.ServiceResult = OpcUa_BadResponseTooLarge;
    return callback(std::move(fault));
  }
  // The continued points make room for those of this answer.
  for (const std::string& id : continued)
    budget.continuation_points->Release(id);
  BrowseResponse response;
  Vector<OpcUa_BrowseResult> results(static_cast<OpcUa_Int32>(items.size()));
  std::string encoded;
  bool full = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const BrowseItem& item = items[i];
    OpcUa_BrowseResult& result = results[static_cast<OpcUa_Int32>(i)];
    result.StatusCode = item.status;
    if (!item.usable()) continue;
    const OpcUa_UInt32 mask = item.result_mask;
    std::optional<size_t> rest = item.rest;
    std::vector<Owned<OpcUa_ReferenceDescription>> built;
    for (const BrowseTarget& target : item.targets) {
      if (full) {
        rest = target.position;
        break;
      }
      Owned<OpcUa_ReferenceDescription> out;
      Convert(target.reference.node_id, out->NodeId.NodeId);
      if (mask & kMaskReferenceType)
        Convert(target.reference.reference_type_id, out->ReferenceTypeId);
      if (mask & kMaskIsForward) out->IsForward = target.reference.forward;
      if (mask & kMaskNodeClass)
        out->NodeClass = static_cast<OpcUa_NodeClass>(target.node_class);
      if (mask & kMaskBrowseName) Convert(target.browse_name, out->BrowseName);
      if (mask & kMaskDisplayName)
        Convert(target.display_name, out->DisplayName);
      if ((mask & kMaskTypeDefinition) && !target.type_definition.IsNull())
        Convert(target.type_definition, out->TypeDefinition.NodeId);
      encoded.clear();
      opcua_stack_detail::Writer writer(&encoded);
      Check(opcua_stack_detail::EncodeStructure(
          writer, &OpcUa_ReferenceDescription_EncodeableType, &out.get()));
      if (used + encoded.size() > max_size) {
        full = true;
        rest = target.position;
        break;
      }
      used += encoded.size();
      built.push_back(std::move(out));
    }
    if (rest) {
      std::optional<std::string> point = budget.continuation_points->Add(
          {item.description, item.node_class_mask, item.result_mask,
           item.max_references, *rest, item.snapshot},
          request);
      if (!point) {
        result.StatusCode = opcua::server::kBadNoContinuationPoints;
        continue;
      }
      Check(OpcUa_ByteString_Copy(
          &result.ContinuationPoint,
          reinterpret_cast<const OpcUa_Byte*>(point->data()), point->size()));
    }
    Vector<OpcUa_ReferenceDescription> references(
        static_cast<OpcUa_Int32>(built.size()));
    for (size_t r = 0; r < built.size(); ++r)
      std::swap(references[static_cast<OpcUa_Int32>(r)], built[r].get());
    references.release(&result.NoOfReferences, &result.References);
  }
  results.release(&response->NoOfResults, &response->Results);
  callback(std::move(response));
}

// ---- Read ----

// The state of one Read while its chain of calls runs.
struct ReadChain {
  scada::AttributeService* attributes = nullptr;
  scada::ViewService* views = nullptr;
  std::function<void(ReadResponse&&)> callback;
  // The largest response body the client's channel takes.
  size_t max_response_size = 0;
  OpcUa_TimestampsToReturn timestamps = 0;
  std::vector<scada::ReadValueId> ids;
  std::vector<scada::DataValue> values;
  // Per id; used for the attributes the endpoint answers itself.
  std::vector<NodeFacts> facts;
  std::vector<bool> known;
  // Ids that are not well-formed: BadNodeIdInvalid, whatever the services
  // answer for the null id they became.
  std::vector<bool> malformed;
  // Answers the ids of its nodes, which `local` marks.
  std::shared_ptr<const ServerObject> server_object;
  std::vector<bool> local;
  // The type definition of each object that may be an event source, until
  // its supertypes are resolved.
  std::map<size_t, scada::NodeId> pending_types;

  void ReadServices(const std::shared_ptr<ReadChain>& self);
  void BrowseFacts(const std::shared_ptr<ReadChain>& self);
  void ResolveEventSources(const std::shared_ptr<ReadChain>& self, int step);
  void Finish();

  bool Derived(size_t i) const {
    return IsEndpointAttribute(ids[i].attribute_id) && known[i];
  }
  template <class Step>
  void Guarded(Step&& step) {
    AnswerGuardedStep<OpcUa_ReadResponse>(callback, step);
  }
};

// One read of the services: the ids they serve as asked, and the node class
// (and data type where needed) of the nodes whose attributes the endpoint
// answers.
void ReadChain::ReadServices(const std::shared_ptr<ReadChain>& self) {
  std::vector<scada::ReadValueId> asked;
  for (size_t i = 0; i < ids.size(); ++i) {
    const scada::ReadValueId& id = ids[i];
    if (local[i]) continue;
    if (!IsEndpointAttribute(id.attribute_id)) {
      asked.push_back(id);
      continue;
    }
    asked.push_back({id.node_id, scada::AttributeId::NODE_CLASS});
    if (NeedsDataType(id.attribute_id))
      asked.push_back({id.node_id, scada::AttributeId::DATA_TYPE});
  }
  if (asked.empty() && !ids.empty()) return Finish();
  attributes->Read(asked, [self](scada::Status&& status,
                                 std::vector<scada::DataValue>&& read) {
    self->Guarded([&] {
      if (FailedCall(status, self->callback)) return;
      // Ids that a short answer leaves out fail on their own.
      read.resize(std::max(read.size(), self->ids.size() * 2),
                  scada::DataValue(scada::StatusCode::Bad));
      size_t k = 0;
      for (size_t i = 0; i < self->ids.size(); ++i) {
        if (self->local[i]) continue;
        const scada::ReadValueId& id = self->ids[i];
        scada::DataValue& value = read[k++];
        if (!IsEndpointAttribute(id.attribute_id)) {
          self->values[i] = std::move(value);
          continue;
        }
        NodeFacts& facts = self->facts[i];
        facts.node_id = id.node_id;
        if (NeedsDataType(id.attribute_id)) {
          const scada::DataValue& data_type = read[k++];
          if (auto* type = data_type.value.get_if<scada::NodeId>();
              type && !scada::IsBad(data_type.status_code))
            facts.data_type = *type;
        }
        const int32_t* node_class = value.value.get_if<int32_t>();
        if (scada::IsBad(value.status_code) || !node_class) {
          // The node's own failure answers for it.
          if (!scada::IsBad(value.status_code))
            value = scada::DataValue(scada::StatusCode::Bad_WrongNodeId);
          self->values[i] = std::move(value);
          continue;
        }
        facts.node_class = static_cast<scada::NodeClass>(*node_class);
        self->known[i] = true;
      }
      self->BrowseFacts(self);
    });
  });
}

// Historizing asks whether a historical database records the variable;
// EventNotifier whether the object is the server (the root folder) or a
// device, which the object's type tells.
void ReadChain::BrowseFacts(const std::shared_ptr<ReadChain>& self) {
  std::vector<scada::BrowseDescription> descriptions;
  std::vector<size_t> indices;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!Derived(i)) continue;
    NodeFacts& node = facts[i];
    const scada::AttributeId attribute = ids[i].attribute_id;
    if (NeedsHistory(attribute, node.node_class)) {
      descriptions.push_back({node.node_id, scada::BrowseDirection::Forward,
                              scada::id::ObjectHistoricalDb, true});
      indices.push_back(i);
    } else if (NeedsEventSource(attribute, node.node_class)) {
      if (node.node_id == scada::id::RootFolder) {
        node.event_source = true;
        continue;
      }
      descriptions.push_back({node.node_id, scada::BrowseDirection::Forward,
                              scada::id::HasTypeDefinition, true});
      indices.push_back(i);
    }
  }
  if (descriptions.empty()) return Finish();
  views->Browse(descriptions, [self, indices = std::move(indices)](
                                  scada::Status&& status,
                                  std::vector<scada::BrowseResult>&& results) {
    self->Guarded([&] {
      if (FailedCall(status, self->callback)) return;
      for (size_t k = 0; k < indices.size() && k < results.size(); ++k) {
        const scada::BrowseResult& result = results[k];
        if (scada::IsBad(result.status_code) || result.references.empty())
          continue;
        const size_t i = indices[k];
        if (self->ids[i].attribute_id == scada::AttributeId::Historizing)
          self->facts[i].historized = true;
        else
          self->pending_types[i] = result.references[0].node_id;
      }
      self->ResolveEventSources(self, 0);
    });
  });
}

// Climbs the objects' type hierarchies, one step a call, until each reaches
// the device type or its top.
void ReadChain::ResolveEventSources(const std::shared_ptr<ReadChain>& self,
                                    int step) {
  for (auto it = pending_types.begin(); it != pending_types.end();) {
    if (it->second == scada::id::DeviceType) {
      facts[it->first].event_source = true;
      it = pending_types.erase(it);
    } else {
      ++it;
    }
  }
  if (pending_types.empty() || step >= kMaxSupertypeSteps) return Finish();
  std::vector<scada::BrowseDescription> descriptions;
  for (const auto& [i, type] : pending_types) {
    descriptions.push_back(
        {type, scada::BrowseDirection::Inverse, scada::id::HasSubtype, true});
  }
  views->Browse(descriptions,
                [self, step](scada::Status&& status,
                             std::vector<scada::BrowseResult>&& results) {
                  self->Guarded([&] {
                    if (FailedCall(status, self->callback)) return;
                    size_t k = 0;
                    for (auto it = self->pending_types.begin();
                         it != self->pending_types.end(); ++k) {
                      const scada::BrowseResult* result =
                          k < results.size() ? &results[k] : nullptr;
                      if (!result || scada::IsBad(result->status_code) ||
                          result->references.empty()) {
                        it = self->pending_types.erase(it);
                        continue;
                      }
                      it->second = result->references[0].node_id;
                      ++it;
                    }
                    self->ResolveEventSources(self, step + 1);
                  });
                });
}

// Converts value by value and stops as soon as the encoding would pass
// what the client's channel takes.
void ReadChain::Finish() {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (Derived(i))
      values[i] = EndpointAttribute(facts[i], ids[i].attribute_id);
  }
  AnswerGuarded<OpcUa_ReadResponse>(
      callback, [&](OpcUa_ReadResponse& response) {
        Vector<OpcUa_DataValue> results(
            static_cast<OpcUa_Int32>(values.size()));
        size_t used = kResponseEnvelopeSize;
        std::string encoded;
        for (OpcUa_Int32 i = 0; i < results.size(); ++i) {
          const auto k = static_cast<size_t>(i);
          if (local[k])
            server_object->Read(ids[k].node_id, ids[k].attribute_id,
                                results[i]);
          else
            Convert(values[k], results[i]);
          // A value's quality, or its absence, as data changes report it.
          if (!local[k] && ids[k].attribute_id == scada::AttributeId::VALUE)
            results[i].StatusCode = ConvertValueStatus(values[k]);
          if (malformed[k]) {
            OpcUa_DataValue_Clear(&results[i]);
            results[i].StatusCode = kBadNodeIdInvalid;
          }
          values[k] = {};
          ApplyTimestampsToReturn(timestamps, results[i]);
          encoded.clear();
          opcua_stack_detail::Writer writer(&encoded);
          Check(opcua_stack_detail::EncodeBuiltIn(writer, OpcUaType_DataValue,
                                                  &results[i]));
          used += encoded.size();
          if (used > max_response_size)
            throw StatusCodeException(OpcUa_BadResponseTooLarge);
        }
        results.release(&response.NoOfResults, &response.Results);
      });
}

}  // namespace opcua::server::detail

using opcua::server::detail::BrowseChain;
using opcua::server::detail::BrowseScheduler;
using opcua::server::detail::ReadChain;
using opcua::server::detail::ServerObject;

void OpcUaServer::Read(scada::AttributeService& attribute_service,
                       scada::ViewService& view_service,
                       std::shared_ptr<const ServerObject> server_object,
                       OpcUa_ReadRequest& request, size_t max_response_size,
                       std::function<void(opcua::ReadResponse&&)> callback) {
  auto chain = std::make_shared<ReadChain>();
  chain->attributes = &attribute_service;
  chain->views = &view_service;
  chain->server_object = std::move(server_object);
  chain->callback = std::move(callback);
  chain->max_response_size = max_response_size;
  chain->timestamps = request.TimestampsToReturn;
  const size_t count =
      static_cast<size_t>(std::max(request.NoOfNodesToRead, 0));
  chain->ids.resize(count);
  chain->malformed.resize(count);
  for (size_t i = 0; i < count; ++i) {
    chain->ids[i] = opcua::Convert(request.NodesToRead[i]);
    chain->malformed[i] =
        !opcua::IsWellFormedNodeId(request.NodesToRead[i].NodeId);
  }
  chain->values.resize(count);
  chain->facts.resize(count);
  chain->known.resize(count);
  chain->local.resize(count);
  for (size_t i = 0; i < count; ++i)
    chain->local[i] = ServerObject::Contains(chain->ids[i].node_id);
  chain->ReadServices(chain);
}

void OpcUaServer::Browse(
    scada::AttributeService& attribute_service,
    scada::ViewService& view_service,
    const std::shared_ptr<BrowseScheduler>& scheduler,
    OpcUa_BrowseRequest& request, opcua::server::BrowseBudget budget,
    std::function<void(opcua::BrowseResponse&&)> callback) {
  auto chain = std::make_shared<BrowseChain>();
  chain->attributes = &attribute_service;
  chain->views = &view_service;
  chain->scheduler = scheduler;
  chain->callback = std::move(callback);
  chain->budget = std::move(budget);
  chain->request = chain->budget.continuation_points->BeginRequest();
  // 0 asks for no bound but the server's.
  const uint32_t max_references =
      request.RequestedMaxReferencesPerNode == 0
          ? opcua::server::kMaxReferencesPerNode
          : std::min(request.RequestedMaxReferencesPerNode,
                     opcua::server::kMaxReferencesPerNode);
  const size_t count =
      static_cast<size_t>(std::max(request.NoOfNodesToBrowse, 0));
  chain->items.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const OpcUa_BrowseDescription& description = request.NodesToBrowse[i];
    opcua::server::detail::BrowseItem& item = chain->items[i];
    item.description = opcua::Convert(description);
    item.node_class_mask = description.NodeClassMask;
    item.result_mask = description.ResultMask;
    item.max_references = max_references;
    item.local = ServerObject::Contains(item.description.node_id);
    if (!opcua::IsWellFormedNodeId(description.NodeId))
      item.status = opcua::kBadNodeIdInvalid;
  }
  BrowseChain::Next(chain, false,
                    [chain] { chain->CheckReferenceTypes(chain); });
}

void OpcUaServer::BrowseNext(
    scada::AttributeService& attribute_service,
    scada::ViewService& view_service,
    const std::shared_ptr<BrowseScheduler>& scheduler,
    OpcUa_BrowseNextRequest& request, opcua::server::BrowseBudget budget,
    std::function<void(opcua::BrowseNextResponse&&)> callback) {
  const size_t count =
      static_cast<size_t>(std::max(request.NoOfContinuationPoints, 0));
  const std::shared_ptr<opcua::server::BrowseContinuationPoints> points =
      budget.continuation_points;
  auto id_of = [&](size_t i) {
    const OpcUa_ByteString& id = request.ContinuationPoints[i];
    return id.Data ? std::string(reinterpret_cast<const char*>(id.Data),
                                 static_cast<size_t>(std::max(id.Length, 0)))
                   : std::string();
  };
  if (request.ReleaseContinuationPoints) {
    opcua::BrowseNextResponse response;
    opcua::Vector<OpcUa_BrowseResult> results(static_cast<OpcUa_Int32>(count));
    for (size_t i = 0; i < count; ++i) {
      results[static_cast<OpcUa_Int32>(i)].StatusCode =
          points->Release(id_of(i))
              ? OpcUa_Good
              : opcua::server::kBadContinuationPointInvalid;
    }
    results.release(&response->NoOfResults, &response->Results);
    return callback(std::move(response));
  }
  auto chain = std::make_shared<BrowseChain>();
  chain->attributes = &attribute_service;
  chain->views = &view_service;
  chain->scheduler = scheduler;
  chain->budget = std::move(budget);
  chain->request = points->BeginRequest();
  // The same answer as a Browse's, in the response BrowseNext has.
  chain->callback = [callback =
                         std::move(callback)](opcua::BrowseResponse&& browse) {
    opcua::BrowseNextResponse response;
    response->ResponseHeader.ServiceResult =
        browse->ResponseHeader.ServiceResult;
    std::swap(response->NoOfResults, browse->NoOfResults);
    std::swap(response->Results, browse->Results);
    callback(std::move(response));
  };
  chain->items.resize(count);
  for (size_t i = 0; i < count; ++i) {
    opcua::server::detail::BrowseItem& item = chain->items[i];
    std::string id = id_of(i);
    std::optional<opcua::server::BrowsePosition> position = points->Find(id);
    if (!position) {
      item.status = opcua::server::kBadContinuationPointInvalid;
      continue;
    }
    chain->continued.push_back(std::move(id));
    item.description = std::move(position->description);
    item.node_class_mask = position->node_class_mask;
    item.result_mask = position->result_mask;
    item.max_references = position->max_references;
    item.offset = position->offset;
    item.snapshot = std::move(position->snapshot);
    item.local = ServerObject::Contains(item.description.node_id);
  }
  BrowseChain::Next(chain, false,
                    [chain] { chain->CheckReferenceTypes(chain); });
}

void OpcUaServer::TranslateBrowsePaths(
    OpcUa_TranslateBrowsePathsToNodeIdsRequest&,
    std::function<void(opcua::TranslateBrowsePathsToNodeIdsResponse&&)>
        callback) {
  opcua::TranslateBrowsePathsToNodeIdsResponse response;
  response->ResponseHeader.ServiceResult = OpcUa_Bad;
  callback(std::move(response));
}
