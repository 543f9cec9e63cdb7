/*
 * Turns history requests into calls of the history service and each completion into one response
 * message. OnRequest queues a read and StartNext hands it to the service once reading_ is false.
 * The completion moves to the io thread, where the result handler sends the answer and OnReadDone
 * lets the next read start. A value read's point leaves open_reads_ when it is used, and the point
 * of the next page is entered in its place.
 */
#include "server/sessions/history_stub.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "server/logging/fold_by_kind.h"
#include "server/sessions/message_sender.h"

namespace {

// Counts from the Windows epoch, the start of 1601. The cast keeps the bits, so 2^64 - 1 becomes
// -1, one microsecond before the epoch.
base::Time HistoryTimeFromRaw(uint64_t microseconds) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(static_cast<int64_t>(microseconds)));
}

// Runs `callback` on the io thread: at once when called there, else posted.
template <class Callback>
void HistoryRunOnIoThread(boost::asio::io_context& io_context,
                          Callback&& callback) {
  // On the io thread a service that answers inside the call has its answer handled before that
  // call returns, so the callers must have their state set before they call.
  if (io_context.get_executor().running_in_this_thread())
    callback();
  else
    boost::asio::post(io_context, std::forward<Callback>(callback));
}

}  // namespace

bool HistoryStub::SignedBytesLess::operator()(
    const std::vector<char>& a, const std::vector<char>& b) const {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    // Plain char is unsigned on some platforms; the cast gives one order on all of them. The bytes
    // 80 and 01 compare as -128 < 1, so 80 comes first.
    const auto x = static_cast<int8_t>(a[i]);
    const auto y = static_cast<int8_t>(b[i]);
    if (x != y) return x < y;
  }
  // Equal points give false both ways, which is how the map knows them as one key.
  return a.size() < b.size();
}

HistoryStub::HistoryStub(scada::HistoryService& history_service,
                         MessageSender& sender,
                         boost::asio::io_context& io_context,
                         std::shared_ptr<Logger> logger)
    : history_service_(history_service),
      sender_(sender),
      io_context_(io_context),
      logger_(std::move(logger)) {}

HistoryStub::~HistoryStub() {
  ReleaseAll();
  // A completion that comes later finds the weak pointer null and uses neither the stub nor the
  // sender.
  weak_factory_.InvalidateWeakPtrs();
}

// Attaching only clears the flag. Detaching does not stop the read at the service: reading_ stays
// set until its completion arrives.
void HistoryStub::SetDetached(bool detached) {
  detached_ = detached;
  if (!detached_) return;
  ReleaseAll();
  // A detached session is never attached again: nobody would get the
  // answers.
  queue_.clear();
  // Must fall with the queue, or the dropped reads would go on counting against kMaxQueuedBytes.
  queued_bytes_ = 0;
}

void HistoryStub::ReleaseAll() {
  // Moved out before the first release, so that nothing the service does during the loop can
  // change the map being walked.
  auto open_reads = std::move(open_reads_);
  open_reads_.clear();
  for (auto& [point, open_read] : open_reads)
    Release(std::move(open_read.details), point);
}

void HistoryStub::Release(scada::HistoryReadRawDetails details,
                          std::vector<char> continuation_point) {
  // A client releases points at will (past the open reads' cap each read
  // releases one): what the service logs for it folds as its requests do.
  ScopedClientRequest request_log;
  details.release_continuation_point = true;
  details.continuation_point = std::move(continuation_point);
  // A release goes past the queue: it neither waits for reading_ nor sets it. The callback holds
  // nothing of the stub, so it may run after the stub is gone.
  history_service_.HistoryReadRaw(
      details, [](scada::Status&&, std::vector<scada::DataValue>&&,
                  std::vector<char>&&) {});
}

void HistoryStub::OnRequest(const protocol::Request& request) {
  const uint32_t request_id = request.request_id();
  if (request.has_history_read_raw()) {
    // Copied, because the read may wait in the queue after the caller's request is gone.
    auto read =
        std::make_shared<protocol::HistoryReadRaw>(request.history_read_raw());
    const size_t bytes = read->ByteSizeLong();
    Enqueue({request_id, std::move(read), bytes});
  }
  if (request.has_history_read_events()) {
    auto read = std::make_shared<protocol::HistoryReadEvents>(
        request.history_read_events());
    const size_t bytes = read->ByteSizeLong();
    Enqueue({request_id, std::move(read), bytes});
  }
  StartNext();
}

void HistoryStub::Enqueue(QueuedRead read) {
  // The read at the service counts towards neither bound, since StartNext has taken it off the
  // queue. With 10000 waiting the next is refused; a read that brings the bytes to exactly
  // 16777216 still fits.
  if (queue_.size() >= kMaxQueuedReads ||
      queued_bytes_ + read.bytes > kMaxQueuedBytes) {
    logger_->WriteF(kLogSeverityWarning,
                    "History read refused: more than %zu reads or %zu bytes "
                    "waiting in the session",
                    kMaxQueuedReads, kMaxQueuedBytes);
    // This answer can overtake those of earlier reads that still wait; the client matches them by
    // request_id.
    SendStatus(read.request_id, scada::StatusCode::Bad);
    return;
  }
  queued_bytes_ += read.bytes;
  queue_.push_back(std::move(read));
}

void HistoryStub::StartNext() {
  if (starting_) return;
  starting_ = true;
  // The queued reads are a client's requests, started later: what they log
  // folds by kind as it would have within the request.
  ScopedClientRequest request_log;
  // reading_ is still false after a pass when the point was refused or the service answered at
  // once, and the loop takes the next read. Otherwise it ends here, and OnReadDone resumes the
  // queue later.
  while (!reading_ && !queue_.empty()) {
    // Taken off before it starts, since the call may come back into the stub and change the queue;
    // `next` keeps the request alive meanwhile.
    QueuedRead next = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= next.bytes;
    if (auto* raw = std::get_if<0>(&next.read))
      HistoryReadRaw(next.request_id, **raw);
    else
      HistoryReadEvents(next.request_id, *std::get<1>(next.read));
  }
  starting_ = false;
}

void HistoryStub::OnReadDone() {
  // Cleared first, or StartNext would start nothing. If StartNext is already on the stack, the
  // call below returns at once and its loop goes on because of this flag.
  reading_ = false;
  StartNext();
}

// Answers a read that never got to the service, so reading_ stays as it is and no OnReadDone
// follows.
void HistoryStub::SendStatus(uint32_t request_id, scada::Status status) {
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request_id);
  ToProtocol(status, *response.mutable_status());
  sender_.Send(message);
}

void HistoryStub::HistoryReadRaw(uint32_t request_id,
                                 const protocol::HistoryReadRaw& read) {
  const std::string& point_bytes = read.continuation_point();
  std::vector<char> point(point_bytes.begin(), point_bytes.end());

  scada::HistoryReadRawDetails details;
  // With a point, only the release flag is taken from the request; node, range, count and filter
  // come from the read that opened it.
  if (!point.empty()) {
    auto i = open_reads_.find(point);
    if (i == open_reads_.end()) {
      // Not one of ours: never passed on, so no session can continue or
      // release another's read.
      SendStatus(request_id, scada::StatusCode::Bad);
      return;
    }
    details = std::move(i->second.details);
    // A point serves once. If the page brings a new one, the result handler stores the details
    // again under it.
    open_reads_.erase(i);
  } else {
    details.node_id = FromProtocol(read.node_id());
    details.from = HistoryTimeFromRaw(read.from_time());
    details.to = HistoryTimeFromRaw(read.to_time());
    // The count is limited to 32 bits: 2^32 + 3 becomes 4294967295, where cutting off the high
    // bits would leave 3.
    details.max_count = scada::SaturatedMaxCount(read.max_count());
    if (read.has_aggregate_filter())
      details.aggregate_filter = FromProtocol(read.aggregate_filter());
  }
  // Set after both branches, because stored details hold neither a release flag nor a point.
  details.release_continuation_point = read.release_continuation_point();
  details.continuation_point = std::move(point);

  logger_->WriteF(kLogSeverityNormal, "History read raw request %u node %s",
                  request_id,
                  scada::NodeIdToScadaString(details.node_id).c_str());

  // Set before the call, which may complete at once. Set after it, the flag would stay true with
  // no read running, and the queue would stand still.
  reading_ = true;
  // The completion may come on a worker thread, where the stub must not be touched. So the
  // callback holds the io_context itself and carries the weak pointer to the io thread before
  // looking at it.
  history_service_.HistoryReadRaw(
      details,
      [weak = weak_factory_.GetWeakPtr(), request_id, details,
       &io_context = io_context_](
          scada::Status&& status, std::vector<scada::DataValue>&& values,
          std::vector<char>&& continuation_point) mutable {
        // The arguments are references that may end with this callback, so their contents move
        // into the one that is posted.
        HistoryRunOnIoThread(
            io_context,
            [weak, request_id, details = std::move(details),
             status = std::move(status), values = std::move(values),
             continuation_point = std::move(continuation_point)]() mutable {
              if (HistoryStub* self = weak.get()) {
                self->OnHistoryReadRawResult(request_id, std::move(details),
                                             status, std::move(values),
                                             std::move(continuation_point));
                // Sending may have ended the session.
                if (weak) self->OnReadDone();
              }
            });
      });
}

void HistoryStub::OnHistoryReadRawResult(uint32_t request_id,
                                         scada::HistoryReadRawDetails details,
                                         scada::Status status,
                                         std::vector<scada::DataValue> values,
                                         std::vector<char> continuation_point) {
  logger_->WriteF(kLogSeverityNormal,
                  "History read raw request %u completed with status %s",
                  request_id, scada::ToString(status).c_str());

  // Entered before the answer is sent, so that the point is known by the time the client uses it.
  // The status plays no part: a failed read that returns a point is kept as well.
  if (!continuation_point.empty() && !open_reads_.count(continuation_point)) {
    if (detached_) {
      Release(details, continuation_point);
    } else {
      // Room is made before the insert, so the map never exceeds the cap. With sequences 0 to 15
      // open, 0 is released and the new read gets 16. The map is sorted by point and not by age,
      // hence the search.
      if (open_reads_.size() >= kMaxOpenReads) {
        auto oldest =
            std::min_element(open_reads_.begin(), open_reads_.end(),
                             [](const auto& a, const auto& b) {
                               return a.second.sequence < b.second.sequence;
                             });
        // Point and details are taken out before the erase destroys them, and the entry is gone
        // before the service is called.
        std::vector<char> oldest_point = oldest->first;
        scada::HistoryReadRawDetails oldest_details =
            std::move(oldest->second.details);
        open_reads_.erase(oldest);
        Release(std::move(oldest_details), std::move(oldest_point));
      }
      // The flag and the old point belong to the request just answered; the new point is the map's
      // key.
      details.release_continuation_point = false;
      details.continuation_point.clear();
      open_reads_.emplace(continuation_point,
                          OpenRead{std::move(details), next_sequence_++});
    }
  }

  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request_id);
  ToProtocol(status, *response.mutable_status());
  // With no values and no point the client gets the status alone. A page without values still
  // needs the result field when there is a point to go on from.
  if (!values.empty() || !continuation_point.empty()) {
    protocol::HistoryReadRawResult& result =
        *response.mutable_history_read_raw_result();
    result.mutable_value()->Reserve(static_cast<int>(values.size()));
    for (const scada::DataValue& value : values)
      ToProtocol(value, *result.add_value());
    if (!continuation_point.empty())
      ToProtocol(continuation_point, *result.mutable_continuation_point());
  }
  // Comes last, since sending may delete the stub; the completion callback checks its weak pointer
  // before it goes on.
  sender_.Send(message);
}

void HistoryStub::HistoryReadEvents(uint32_t request_id,
                                    const protocol::HistoryReadEvents& read) {
  scada::HistoryReadEventsDetails details;
  details.node_id = FromProtocol(read.node_id());
  details.from = HistoryTimeFromRaw(read.from_time());
  details.to = HistoryTimeFromRaw(read.to_time());
  // Each flag adds its own bit: acked gives 1, unacked 2, both 3. With neither, or without a
  // filter, the types keep their default.
  if (read.has_filter()) {
    if (read.filter().acked())
      details.filter.types |= scada::EventFilter::kAcked;
    if (read.filter().unacked())
      details.filter.types |= scada::EventFilter::kUnacked;
  }
  details.continuation_point.assign(read.continuation_point().begin(),
                                    read.continuation_point().end());

  logger_->WriteF(kLogSeverityNormal, "History read events request %u node %s",
                  request_id,
                  scada::NodeIdToScadaString(details.node_id).c_str());

  // The same flag as for value reads, so a queue of both kinds keeps its order.
  reading_ = true;
  history_service_.HistoryReadEventsPage(
      details, [weak = weak_factory_.GetWeakPtr(), request_id,
                &io_context = io_context_](
                   scada::Status&& status, std::vector<scada::Event>&& events,
                   std::vector<char>&& continuation_point) mutable {
        HistoryRunOnIoThread(
            io_context,
            [weak, request_id, status = std::move(status),
             events = std::move(events),
             continuation_point = std::move(continuation_point)]() mutable {
              if (HistoryStub* self = weak.get()) {
                self->OnHistoryReadEventsResult(request_id, status,
                                                std::move(events),
                                                std::move(continuation_point));
                // Sending may have ended the session.
                if (weak) self->OnReadDone();
              }
            });
      });
}

void HistoryStub::OnHistoryReadEventsResult(
    uint32_t request_id, scada::Status status, std::vector<scada::Event> events,
    std::vector<char> continuation_point) {
  logger_->WriteF(kLogSeverityNormal,
                  "History read events request %u completed with status %s",
                  request_id, scada::ToString(status).c_str());
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request_id);
  ToProtocol(status, *response.mutable_status());
  // A page may hold no events and still bring a point, when the filter selected none of the rows
  // looked at. The point goes to the client without an entry in open_reads_.
  if (!events.empty() || !continuation_point.empty()) {
    protocol::HistoryReadEventsResult& result =
        *response.mutable_history_read_events_result();
    result.mutable_event()->Reserve(static_cast<int>(events.size()));
    for (const scada::Event& event : events)
      ToProtocol(event, *result.add_event());
    if (!continuation_point.empty())
      ToProtocol(continuation_point, *result.mutable_continuation_point());
  }
  sender_.Send(message);
}
