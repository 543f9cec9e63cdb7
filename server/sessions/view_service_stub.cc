/*
 * Answers a client's browse requests and passes the view service's change events on to the same
 * client. A browse request is converted to descriptions and handed to a ListAnswer, which fetches
 * results node by node and gives back a serialized message to send. Change events take another
 * path: they are logged, merged by node in a pending batch, and sent as one message when the timer
 * fires or the batch gets too large or too old. The pending list and its two indexes form one
 * state and are filled and emptied together.
 */
#include "server/sessions/view_service_stub.h"

#include <utility>

#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "net/base/message_limits.h"
#include "server/sessions/list_answer.h"
#include "server/sessions/message_sender.h"

namespace {
using BrowseAnswer = ListAnswer<scada::BrowseResult, protocol::BrowseResult>;
}  // namespace

ViewServiceStub::ViewServiceStub(const ViewServiceStubContext& context)
    : ViewServiceStubContext(context), flush_timer_(io_context_) {
  // Comes last, when the timer and the other members exist, because events use them.
  view_service_.Subscribe(*this);
}

ViewServiceStub::~ViewServiceStub() {
  // Both ends matter: the view service holds a reference to this object, and the timer's callback
  // captures a raw this.
  view_service_.Unsubscribe(*this);
  flush_timer_.Stop();
}

void ViewServiceStub::OnRequest(const protocol::Request& request) {
  if (!request.has_browse()) return;
  std::vector<scada::BrowseDescription> descriptions;
  descriptions.reserve(request.browse().nodes_size());
  for (const protocol::BrowseDescription& node : request.browse().nodes()) {
    scada::BrowseDescription description;
    description.node_id = FromProtocol(node.node_id());
    // Without a direction both ways are browsed, not the schema's first.
    description.direction = node.has_direction()
                                ? FromProtocol(node.direction())
                                : scada::BrowseDirection::Both;
    if (node.has_reference_type_id())
      description.reference_type_id = FromProtocol(node.reference_type_id());
    description.include_subtypes = node.include_subtypes();
    descriptions.push_back(std::move(description));
  }
  Browse(request.request_id(), std::move(descriptions));
}

void ViewServiceStub::Browse(
    uint32_t request_id, std::vector<scada::BrowseDescription> descriptions) {
  // Paired with the decrement in OnBrowseAnswered, which runs only while this stub still exists.
  ++browses_in_progress_;
  // Shared with the fetch callback, since the descriptions are needed for fetches made after this
  // call has returned.
  auto shared_descriptions =
      std::make_shared<const std::vector<scada::BrowseDescription>>(
          std::move(descriptions));
  protocol::BrowseResult too_large;
  too_large.set_status_code(static_cast<uint32_t>(kBadResponseTooLarge));
  const size_t node_count = shared_descriptions->size();
  BrowseAnswer::Start(BrowseAnswer::Params{
      .io_context = io_context_,
      .owner = self_,
      .request_id = request_id,
      .result_field = protocol::Response::kBrowseResultFieldNumber,
      .item_field = protocol::BrowseResponse::kResultsFieldNumber,
      .node_count = node_count,
      // A node's references are its own: one node is one io turn.
      .nodes_per_fetch = 1,
      .max_message_size = max_message_size_,
      .fetch =
          [&view_service = view_service_, shared_descriptions](
              size_t begin, size_t count,
              BrowseAnswer::ItemsCallback callback) {
            // Passes on the half-open range from begin to begin + count: begin 2 and count 1
            // browse only the third description. The service is captured by reference and not
            // reached through self_, so it must outlive the fetches.
            view_service.Browse(
                {shared_descriptions->begin() + begin,
                 shared_descriptions->begin() + begin + count},
                [callback = std::move(callback)](
                    scada::Status&& status,
                    std::vector<scada::BrowseResult>&& results) {
                  callback(status, std::move(results));
                });
          },
      .convert =
          [](const scada::BrowseResult& result,
             protocol::BrowseResult& target) { ToProtocol(result, target); },
      .too_large = std::move(too_large),
      .hold =
          [weak = std::weak_ptr<ViewServiceStub*>(self_)](size_t before,
                                                          size_t now) {
            // A stub that is gone holds nothing, so the result is false.
            auto self = weak.lock();
            return self && (*self)->sender_.HoldAnswer(before, now);
          },
      .room =
          [weak = std::weak_ptr<ViewServiceStub*>(self_)](
              size_t will_hold, std::function<void()> go_on) {
            // With the stub gone the result is true and go_on is dropped uncalled.
            auto self = weak.lock();
            return !self ||
                   (*self)->sender_.AnswerRoom(will_hold, std::move(go_on));
          },
      .done =
          [weak = std::weak_ptr<ViewServiceStub*>(self_), node_count](
              std::string_view message, size_t answered) {
            if (auto self = weak.lock())
              (*self)->OnBrowseAnswered(message, node_count, answered);
          },
  });
}

void ViewServiceStub::OnBrowseAnswered(std::string_view message,
                                       size_t node_count, size_t answered) {
  --browses_in_progress_;
  // The same text each time, so that the log folds a client's repeats.
  if (answered < node_count) {
    logger_->Write(kLogSeverityWarning,
                   "Browse answer reached the message size; the nodes past "
                   "it are answered Bad_ResponseTooLarge");
  }
  // Sent before browse_done_ is called, so whoever is told of the end finds the answer already
  // handed to the sender.
  sender_.SendSerialized(message);
  if (browse_done_) browse_done_();
}

void ViewServiceStub::OnModelChanged(const scada::ModelChangeEvent& event) {
  // Logged before merging, so the log can show more changes than the client is sent.
  logger_->WriteF(kLogSeverityNormal, "Notification ModelChanged [node_id=%s]",
                  scada::NodeIdToScadaString(event.node_id).c_str());
  AddModelChange(event);
  ScheduleFlush();
}

void ViewServiceStub::OnNodeSemanticsChanged(const scada::NodeId& node_id) {
  logger_->WriteF(kLogSeverityNormal,
                  "Notification NodeSemanticsChanged [node_id=%s]",
                  scada::NodeIdToScadaString(node_id).c_str());
  AddSemanticsChange(node_id);
  ScheduleFlush();
}

// Keeps at most one model change per node in a batch. A repeat is folded into the first entry and
// keeps that entry's place: model A, semantics B, model A again leaves A, B. The index stores
// positions in pending_, which stay right because entries are only appended until Flush empties
// everything.
void ViewServiceStub::AddModelChange(const scada::ModelChangeEvent& event) {
  // The age of a batch counts from its first entry; later changes don't move it.
  if (pending_.empty()) oldest_change_time_ = tick_clock_->NowTicks();
  auto i = model_change_index_.find(event.node_id);
  if (i == model_change_index_.end()) {
    model_change_index_.emplace(event.node_id, pending_.size());
    pending_.push_back({true, event});
    return;
  }
  scada::ModelChangeEvent& change = pending_[i->second].change;
  // The first type definition that isn't null stays.
  if (change.type_definition_id.IsNull())
    change.type_definition_id = event.type_definition_id;
  change.verb |= event.verb;
  // A node that is gone needs no other news.
  if (change.verb & scada::ModelChangeEvent::NodeDeleted)
    change.verb = scada::ModelChangeEvent::NodeDeleted;
}

void ViewServiceStub::AddSemanticsChange(const scada::NodeId& node_id) {
  if (pending_.empty()) oldest_change_time_ = tick_clock_->NowTicks();
  // A node already in the index has its entry waiting, and a second one would tell the client
  // nothing new. An empty batch has an empty index, so the time set above always belongs to an
  // entry that is really added.
  if (!semantics_index_.emplace(node_id, pending_.size()).second) return;
  pending_.push_back({false, scada::ModelChangeEvent{node_id, {}, 0}});
}

void ViewServiceStub::ScheduleFlush() {
  // Repeats merged into an entry don't raise the size. The age is checked only when a change
  // arrives; in a quiet period the timer does the flush.
  if (pending_.size() >= kMaxPendingChanges ||
      tick_clock_->NowTicks() - oldest_change_time_ >= kMaxChangeAge) {
    flush_timer_.Stop();
    Flush();
    return;
  }
  flush_timer_.StartOnce(kFlushDelayNs, [this] { Flush(); });
}

// Empties the batch before sending, so a change that arrives during the send starts a new one. The
// indexes must go with the list, or a later change of the same node would use a position that no
// longer exists.
void ViewServiceStub::Flush() {
  std::vector<Entry> entries = std::move(pending_);
  pending_.clear();
  model_change_index_.clear();
  semantics_index_.clear();
  if (entries.empty()) return;

  protocol::Message message;
  protocol::Notification* notification = nullptr;
  bool last_kind = false;
  for (const Entry& entry : entries) {
    // Neighbours of one kind share a notification, and a change of kind opens the next, which
    // keeps the batch's order. Model A, model B, semantics C, model D give three notifications: A
    // with B, then C, then D.
    if (!notification || entry.model_change != last_kind) {
      notification = message.add_notifications();
      last_kind = entry.model_change;
    }
    if (entry.model_change) {
      ToProtocol(entry.change, *notification->add_model_change());
    } else {
      ToProtocol(entry.change.node_id,
                 *notification->add_semantics_changed_node_id());
    }
  }
  sender_.Send(message);
}
