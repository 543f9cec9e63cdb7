#include "server/sessions/server_connection.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <limits>
#include <string>
#include <utility>

#include "base/logging.h"
#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "net/base/message_limits.h"
#include "server/logging/fold_by_kind.h"
#include "server/sessions/session_stub.h"

namespace {

// Fields of protocol::Message.
constexpr int kNotificationsField = 1;
constexpr int kRequestsField = 2;
constexpr int kResponsesField = 3;

enum class ScanResult { kDone, kMore, kBad, kStopped };

// Checks `data` as parsing would, from `position` on, and says where each
// request lies; each request is parsed into `scratch` and dropped, and
// `on_request` is told of it (kStopped, at once, when it answers false).
// Stops once `max_bytes` have been checked (kMore, `position` where to go
// on). kBad when the message does not parse or `requests` passes
// `max_requests`.
template <class OnRequest>
ScanResult ScanMessage(const char* data, size_t size, size_t& position,
                       size_t& requests, size_t max_requests, size_t max_bytes,
                       protocol::Request& scratch, OnRequest&& on_request) {
  using google::protobuf::internal::WireFormatLite;
  if (size > static_cast<size_t>(std::numeric_limits<int>::max()))
    return ScanResult::kBad;
  const size_t start = position;
  google::protobuf::io::CodedInputStream input(
      reinterpret_cast<const uint8_t*>(data + start),
      static_cast<int>(size - start));
  input.SetTotalBytesLimit(static_cast<int>(size - start));
  for (;;) {
    // Fields of the message stand alone: a later call goes on from here.
    position = start + static_cast<size_t>(input.CurrentPosition());
    if (position - start >= max_bytes && position < size)
      return ScanResult::kMore;
    const uint32_t tag = input.ReadTag();
    if (tag == 0) {
      return input.ConsumedEntireMessage() ? ScanResult::kDone
                                           : ScanResult::kBad;
    }
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    if (WireFormatLite::GetTagWireType(tag) !=
            WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
        (field != kNotificationsField && field != kRequestsField &&
         field != kResponsesField)) {
      // An unknown field, kept by a parse and ignored.
      if (!WireFormatLite::SkipField(&input, tag)) return ScanResult::kBad;
      continue;
    }
    uint32_t length = 0;
    if (!input.ReadVarint32(&length)) return ScanResult::kBad;
    const size_t offset = start + static_cast<size_t>(input.CurrentPosition());
    if (length > size - offset) return ScanResult::kBad;
    const char* begin = data + offset;
    // Clients send no notifications nor responses, but a message that
    // carries them must parse as a whole.
    bool parsed = false;
    if (field == kRequestsField) {
      if (++requests > max_requests) return ScanResult::kBad;
      parsed = scratch.ParseFromArray(begin, static_cast<int>(length));
      if (parsed && !on_request(offset, length, scratch))
        return ScanResult::kStopped;
    } else if (field == kNotificationsField) {
      parsed = protocol::Notification().ParseFromArray(
          begin, static_cast<int>(length));
    } else {
      parsed =
          protocol::Response().ParseFromArray(begin, static_cast<int>(length));
    }
    if (!parsed || !input.Skip(static_cast<int>(length)))
      return ScanResult::kBad;
  }
}

// The room an answer of a Read or Browse is granted when it begins, for
// itself and the copy that sending it makes: what its nodes plausibly take
// (a value with its times and status; a node's references), at least a
// small floor, at most the largest message. An answer that outgrows it asks
// for more in steps (`ServerConnection::AnswerRoom`).
constexpr size_t kMinAnswerReserve = 64 * 1024;
constexpr size_t kReservePerValue = 64;
constexpr size_t kReservePerBrowseNode = 4 * 1024;

// What the answer to `request` counts when it begins; other answers than a
// Read's or a Browse's are a status or a few fields.
size_t AnswerReserveFor(const protocol::Request& request,
                        size_t max_message_size) {
  size_t plausible = 0;
  if (request.has_read()) {
    plausible = static_cast<size_t>(request.read().value_id_size()) *
                kReservePerValue;
  } else if (request.has_browse()) {
    plausible = static_cast<size_t>(request.browse().nodes_size()) *
                kReservePerBrowseNode;
  } else {
    return 0;
  }
  return std::min(max_message_size,
                  std::max(kMinAnswerReserve, 2 * plausible));
}

// What a request costs the turn that serves it.

size_t WorkOf(const protocol::Request& request) {
  return 1 + static_cast<size_t>(request.read().value_id_size()) +
         static_cast<size_t>(request.browse().nodes_size()) +
         static_cast<size_t>(request.modify_node_size());
}

}  // namespace

HeldBytesBudget::HeldBytesBudget(const OperatorDoorLimits& limits)
    : pool_(LedgerPool::Limits{.size = limits.max_held_bytes,
                               .share = limits.held_bytes_share},
            "operator held bytes"),
      answers_budget_(limits.max_held_bytes) {}

size_t HeldBytesBudget::ReserveFor(size_t largest) const {
  return std::min(largest, answers_budget_ / 4);
}

LedgerHolderId HeldBytesBudget::Add(ServerConnection& connection) {
  const LedgerHolderId id = ++last_id_;
  connections_[id].connection = &connection;
  return id;
}

void HeldBytesBudget::Remove(LedgerHolderId id) {
  if (overdraft_ == id) overdraft_ = 0;
  answer_began_.erase(id);
  pool_.ReleaseAll(id);
  waiting_.erase(id);
  share_waiting_.erase(id);
  auto entry = connections_.find(id);
  if (entry == connections_.end()) return;
  const std::string key = entry->second.key;
  const bool held_answers = entry->second.answers != 0;
  ForgetAnswers(entry->second);
  connections_.erase(entry);
  // What it held is room for the others now.
  if (held_answers) {
    WakeShareWaiting(key);
    WakeWaiting();
  }
}

void HeldBytesBudget::ForgetAnswers(const Entry& entry) {
  if (auto queued = queued_.find(entry.key);
      entry.queued != 0 && queued != queued_.end()) {
    queued->second -= std::min(queued->second, entry.queued);
    if (queued->second == 0) queued_.erase(queued);
  }
  if (entry.answers == 0) return;
  auto held = answers_.find(entry.key);
  if (held == answers_.end()) return;
  const size_t given = std::min(held->second, entry.answers);
  held->second -= given;
  answers_total_ -= std::min(answers_total_, given);
  if (held->second == 0) answers_.erase(held);
}

size_t HeldBytesBudget::AnswersHeldBy(const Principal& who) const {
  return AnswersHeldByKey(who.key);
}

size_t HeldBytesBudget::AnswersHeldByKey(std::string_view key) const {
  auto held = answers_.find(key);
  return held == answers_.end() ? 0 : held->second;
}

void HeldBytesBudget::Update(LedgerHolderId id, const Principal& who,
                             size_t arriving, size_t waiting, size_t answers,
                             base::TimeTicks now, size_t answers_ahead,
                             size_t answers_queued) {
  auto entry = connections_.find(id);
  if (entry == connections_.end()) return;
  // Only a message still arriving makes a connection one that holds
  // input: requests that came whole wait on the answers, however many.
  entry->second.input = arriving;
  const size_t answers_before = entry->second.answers;
  const bool same_key = entry->second.key == who.key;
  ForgetAnswers(entry->second);
  entry->second.answers = answers + answers_ahead;
  entry->second.queued = std::min(answers_queued, answers);
  entry->second.key = who.key;
  if (entry->second.queued != 0) queued_[who.key] += entry->second.queued;
  if (entry->second.answers != 0) {
    answers_[who.key] += entry->second.answers;
    answers_total_ += entry->second.answers;
  }
  // Room given back (its client took some of its answers, or one was sent
  // whole): the connections waiting for it look again. Who waits is woken,
  // nobody looks again and again.
  const bool room_given = !same_key || entry->second.answers < answers_before;
  if (auto principal = pool_.PrincipalOf(id); principal && !(*principal == who))
    pool_.Move(id, who);
  pool_.Set(who, id, arriving + waiting + answers, now);
  // Unfinished input goes before answers that a client within its share
  // is taking; when only such answers are left, they go too.
  pool_.ShedUntilWithinSize(
      [this](const LedgerPool::Shed& shed) {
        // Its Close forgets it.
        if (auto chosen = connections_.find(shed.holder);
            chosen != connections_.end())
          chosen->second.connection->CloseOverBudget();
      },
      [this](LedgerHolderId holder) {
        auto spared = connections_.find(holder);
        if (spared == connections_.end() || spared->second.input != 0)
          return false;
        const std::optional<Principal> principal = pool_.PrincipalOf(holder);
        return principal &&
               pool_.HeldBy(*principal) <= pool_.ShareOf(*principal);
      });
  // The connection may be gone (shed above); the budget is not.
  if (room_given) {
    WakeShareWaiting(who.key);
    WakeWaiting();
  }
}

bool HeldBytesBudget::Fits(size_t reserve, size_t promised) const {
  const size_t total = answers_total_ + promised;
  // Nothing held at all: an answer always goes, however small the budget,
  // so that the answers of clients that take them always come.
  return total == 0 ||
         (total <= answers_budget_ && reserve <= answers_budget_ - total);
}

bool HeldBytesBudget::Ahead(const Waiter& a, const Waiter& b) const {
  auto queued = [this](std::string_view key) {
    auto held = queued_.find(key);
    return held == queued_.end() ? 0 : held->second;
  };
  const size_t held_a = queued(a.key);
  const size_t held_b = queued(b.key);
  if (held_a != held_b) return held_a < held_b;
  if (a.growing != b.growing) return b.growing;
  return a.order < b.order;
}

bool HeldBytesBudget::MayStartAnswer(LedgerHolderId id, const Principal& who,
                                     size_t reserve) {
  if (!MayTake(id, who, reserve, false)) return false;
  answer_began_[id] = next_answer_++;
  return true;
}

bool HeldBytesBudget::MayGrowAnswer(LedgerHolderId id, const Principal& who,
                                    size_t step) {
  if (overdraft_ == id) return true;
  if (MayTake(id, who, step, true)) return true;
  // Answers begun that wait on each other to grow, with nothing else
  // held that would give room back, would wait for good: one of them
  // (the first to ask) finishes past the budget, the others after it.
  if (overdraft_ == 0 && answers_total_ <= answers_budget_ &&
      OnlyGrowersHold(id)) {
    overdraft_ = id;
    waiting_.erase(id);
    return true;
  }
  return false;
}

void HeldBytesBudget::EndAnswer(LedgerHolderId id) {
  answer_began_.erase(id);
  if (overdraft_ != id) return;
  overdraft_ = 0;
  WakeWaiting();
}

bool HeldBytesBudget::OnlyGrowersHold(LedgerHolderId id) const {
  size_t held = 0;
  for (const auto& [other, entry] : connections_) {
    if (entry.answers == 0) continue;
    // Output waiting for its client gives its room back as it is taken
    // (its transport tells, and the waiters are woken then): growing past
    // the budget beside it would only push what is held past the budget,
    // and the connection that grew be closed for it.
    if (entry.queued != 0) return false;
    auto waiter = waiting_.find(other);
    if (other != id && (waiter == waiting_.end() || !waiter->second.growing))
      return false;
    held += entry.answers;
  }
  return held >= answers_total_;
}

bool HeldBytesBudget::MayTake(LedgerHolderId id, const Principal& who,
                              size_t reserve, bool growing) {
  Waiter me{who.key, reserve, growing, next_order_};
  if (growing) {
    // Answers begun grow in the order they began.
    auto began = answer_began_.find(id);
    me.order = began != answer_began_.end() ? began->second : 0;
  } else if (auto waiting = waiting_.find(id);
             waiting != waiting_.end() && !waiting->second.growing) {
    me.order = waiting->second.order;
  }
  bool room = Fits(reserve, 0);
  if (room) {
    // A waiting account holding less, or as much and waiting longer, goes
    // first: the account holding the most waits, but each gets its turn
    // as the others' clients take their answers.
    for (const auto& [other, waiter] : waiting_) {
      if (other == id || waiter.key == who.key) continue;
      if (Ahead(waiter, me)) {
        room = false;
        break;
      }
    }
  }
  if (room) {
    if (waiting_.erase(id) != 0) WakeWaiting();
    return true;
  }
  if (!growing && me.order == next_order_) ++next_order_;
  waiting_[id] = std::move(me);
  return false;
}

void HeldBytesBudget::StopWaiting(LedgerHolderId id) {
  // Those it stood before may go now.
  if (waiting_.erase(id) != 0) WakeWaiting();
}

void HeldBytesBudget::StopShareWaiting(LedgerHolderId id) {
  share_waiting_.erase(id);
}

void HeldBytesBudget::WaitForShare(LedgerHolderId id, const Principal& who) {
  share_waiting_[id] = who.key;
}

void HeldBytesBudget::WakeWaiting() {
  if (waiting_.empty()) return;
  std::vector<std::pair<LedgerHolderId, const Waiter*>> order;
  order.reserve(waiting_.size());
  for (const auto& [id, waiter] : waiting_) order.emplace_back(id, &waiter);
  std::sort(order.begin(), order.end(), [this](const auto& a, const auto& b) {
    return Ahead(*a.second, *b.second);
  });
  // Those that fit now, in their turn: each looks again from a task of its
  // own, the first first.
  size_t promised = 0;
  for (const auto& [id, waiter] : order) {
    if (!Fits(waiter->reserve, promised)) break;
    promised += std::max<size_t>(waiter->reserve, 1);
    if (auto entry = connections_.find(id); entry != connections_.end())
      entry->second.connection->WakeForRoom();
  }
  if (promised != 0 || overdraft_ != 0 || answers_total_ > answers_budget_)
    return;
  // Answers begun that only wait on each other: the first in turn asks
  // again and may finish past the budget (MayGrowAnswer).
  for (const auto& [id, waiter] : order) {
    if (!waiter->growing || !OnlyGrowersHold(id)) continue;
    if (auto entry = connections_.find(id); entry != connections_.end())
      entry->second.connection->WakeForRoom();
    break;
  }
}

void HeldBytesBudget::WakeShareWaiting(std::string_view key) {
  for (const auto& [id, waiting_key] : share_waiting_) {
    if (waiting_key != key) continue;
    if (auto entry = connections_.find(id); entry != connections_.end())
      entry->second.connection->WakeForRoom();
  }
}

ServerConnection::ServerConnection(ServerConnectionContext&& context)
    : ServerConnectionContext(std::move(context)),
      request_(std::make_unique<protocol::Request>()),
      output_timer_(io_context_) {
  if (held_bytes_) held_bytes_id_ = held_bytes_->Add(*this);
  ApplyMessageLimit();
  transport_->Open(*this);
}

ServerConnection::~ServerConnection() {
  if (session_) session_->SetConnection(nullptr);
}

void ServerConnection::Close() {
  if (!alive_) return;
  alive_.reset();
  if (held_bytes_) held_bytes_->Remove(held_bytes_id_);
  if (SessionStub* session = std::exchange(session_, nullptr))
    session->SetConnection(nullptr);
  // An answer waiting to grow goes on, for the detached session, and stops.
  PostAnswerGoOn();
  transport_->Close();
  // The owning handler deletes the connection even when the io_context is
  // torn down before running it.
  boost::asio::post(io_context_,
                    [self = std::unique_ptr<ServerConnection>(this)] {});
}

void ServerConnection::Send(const protocol::Message& message) {
  if (!alive_) return;
  // A message without its required fields, or above the limit that the
  // transport would refuse anyway, is never built. The library's own
  // serialisation treats a missing field as a fatal error, so it is
  // checked here first.
  if (!message.IsInitialized()) {
    LOG(ERROR) << "Can't serialize the message";
    Close();
    return;
  }
  const size_t size = message.ByteSizeLong();
  if (size > net::kMaxMessagePayload) {
    LOG(ERROR) << "Can't serialize the message";
    Close();
    return;
  }
  // The buffer is kept from message to message; only a large one is given
  // back.
  send_buffer_.resize(size);
  message.SerializeWithCachedSizesToArray(
      reinterpret_cast<uint8_t*>(send_buffer_.data()));
  Write(send_buffer_.data(), size);
  if (send_buffer_.capacity() > kKeptBufferSize) {
    send_buffer_.clear();
    send_buffer_.shrink_to_fit();
  }
}

void ServerConnection::SendSerialized(std::string_view message) {
  if (!alive_) return;
  if (message.size() > net::kMaxMessagePayload) {
    LOG(ERROR) << "Can't serialize the message";
    Close();
    return;
  }
  Write(message.data(), message.size());
}

void ServerConnection::Write(const char* data, size_t size) {
  int written = transport_->Write(data, size);
  if (written < 0 || static_cast<size_t>(written) != size) {
    Close();
    return;
  }
  ChargeHeldBytes();
  // What the system did not take at once is watched: its client must take
  // it while others wait on the budget.
  if (alive_ && transport_->GetWriteQueueSize() >= kMaxOutputAhead)
    ArmOutputCheck();
}

void ServerConnection::ChargeHeldBytes() {
  if (!alive_ || !held_bytes_) return;
  held_bytes_->Update(
      held_bytes_id_, principal_, transport_->GetReadBufferSize(),
      input_ahead_bytes_ + message_.size(),
      transport_->GetWriteQueueMemory() + answer_bytes_,
      tick_clock_->NowTicks(),
      answer_reserve_ - std::min(answer_reserve_, answer_bytes_),
      transport_->GetWriteQueueMemory());
}

void ServerConnection::ReleaseAnswerReserve() {
  if (answer_reserve_ == 0 || (session_ && !session_->ReadyForRequest()))
    return;
  answer_reserve_ = 0;
  if (held_bytes_) held_bytes_->EndAnswer(held_bytes_id_);
  ChargeHeldBytes();
}

bool ServerConnection::AnswerRoom(size_t will_hold,
                                  std::function<void()> go_on) {
  if (!alive_ || !held_bytes_ || answer_reserve_ == 0) return true;
  // The room covers the answer and the copy that sending it makes. An
  // answer that outgrows the small room it began with asks, in one step,
  // for the room of the largest message and its copy (at most a quarter
  // of the budget): answers that turn out large are then finished one
  // after another as room frees, rather than many of them grown half-way
  // holding the budget between them while none can finish.
  const size_t wanted =
      held_bytes_->ReserveFor(2 * limits_.max_message_size);
  if (2 * will_hold <= answer_reserve_ || wanted <= answer_reserve_)
    return true;
  if (!held_bytes_->MayGrowAnswer(held_bytes_id_, principal_,
                                  wanted - answer_reserve_)) {
    // Woken in turn as room is given back (WakeForRoom), or run when the
    // connection closes or loses its session.
    answer_go_on_ = std::move(go_on);
    return false;
  }
  answer_reserve_ = wanted;
  ChargeHeldBytes();
  // Closed meanwhile: the answer goes on and stops at once.
  return true;
}

void ServerConnection::PostAnswerGoOn() {
  if (!answer_go_on_) return;
  boost::asio::post(io_context_, std::exchange(answer_go_on_, nullptr));
}

void ServerConnection::ArmOutputCheck() {
  if (output_check_armed_ || !alive_) return;
  output_check_armed_ = true;
  output_timer_.StartOnce(kOutputCheckNs, [this] {
    output_check_armed_ = false;
    CheckOutput();
  });
}

void ServerConnection::CheckOutput() {
  if (!alive_) return;
  // A transport that tells nothing of its peer taking output is counted
  // again here.
  ChargeHeldBytes();
  if (!alive_) return;
  const size_t held = transport_->GetWriteQueueSize();
  if (held < kMaxOutputAhead) {
    stall_since_.reset();
    if (waits_on_output_) Serve();
    return;
  }
  // Its client has bytes to take and takes none, while its own requests
  // or the answers of others wait on them.
  if (!OutputMoves(held) &&
      (waits_on_output_ || (held_bytes_ && held_bytes_->someone_waits()))) {
    // The same text each time, so that the log folds the repeats.
    if (session_) {
      session_->logger()->Write(kLogSeverityWarning,
                                "Connection closed: its client takes none "
                                "of its answers");
    }
    DropOutputAndClose();
    return;
  }
  ArmOutputCheck();
}

void ServerConnection::WakeForRoom() {
  // An answer waiting to grow asks again; requests wait on it meanwhile.
  if (answer_go_on_) {
    PostAnswerGoOn();
    return;
  }
  PostServe();
}

void ServerConnection::DropOutputAndClose() {
  if (!alive_) return;
  // Its client takes none of it: a transport that would go on sending it
  // after the close (the WebSocket server tries for a few seconds more)
  // would keep it in memory past the budget that no longer counts it. A
  // write past the transport's limit drops its queue and closes it at once.
  transport_->SetMaxWriteQueueSize(0);
  transport_->Write("", 0);
  Close();
}

bool ServerConnection::HoldAnswer(size_t before, size_t now) {
  if (!alive_) return false;
  // An answer begun for a session attached before counts only from here.
  answer_bytes_ -= std::min(answer_bytes_, before);
  answer_bytes_ += now;
  if (now <= before) return true;
  ChargeHeldBytes();
  return alive_ != nullptr;
}

bool ServerConnection::AnswersPastShare() const {
  return held_bytes_ && held_bytes_->AnswersHeldBy(principal_) >
                            held_bytes_->ShareOf(principal_);
}

void ServerConnection::CloseOverBudget() {
  // The same text each time, so that the log folds the repeats.
  if (session_) {
    session_->logger()->Write(
        kLogSeverityWarning,
        "Connection closed: the messages and answers held for all clients "
        "passed the server's budget, and its client held the most of them");
  }
  Close();
}

void ServerConnection::CheckMessageTime() {
  if (!alive_ || !message_since_ ||
      tick_clock_->NowTicks() - *message_since_ < limits_.max_message_time)
    return;
  if (session_) {
    session_->logger()->Write(
        kLogSeverityWarning,
        "Connection closed: a message it began did not arrive whole in time");
  }
  Close();
}

void ServerConnection::ResetSession(const SessionStub& session) {
  if (session_ != &session) return;
  session_ = nullptr;
  ApplyMessageLimit();
  // Requests waiting for the session are dropped, and later messages served.
  PostServe();
}

void ServerConnection::ApplyMessageLimit() {
  // What answers of the session before were being built counts no more;
  // one waiting to grow goes on, for its session, and stops.
  answer_bytes_ = 0;
  answer_reserve_ = 0;
  if (held_bytes_) held_bytes_->EndAnswer(held_bytes_id_);
  PostAnswerGoOn();
  if (!session_)
    principal_ = Principal::ForAddress(transport_->GetRemoteAddress());
  transport_->SetMaxMessageSize(session_
                                    ? limits_.max_message_size
                                    : limits_.max_message_size_without_session);
  transport_->SetMaxWriteQueueSize(
      session_ ? limits_.max_write_queue_size_with_session
               : limits_.max_write_queue_size_without_session);
  transport_->SetAuthenticated(session_ != nullptr);
  if (logged_in_ != (session_ != nullptr)) {
    logged_in_ = session_ != nullptr;
    if (session_state_handler_) session_state_handler_(logged_in_);
  }
}

void ServerConnection::OnTransportClosed(net::Error error) { Close(); }

void ServerConnection::OnTransportMessageReceived(const char* data,
                                                  size_t size) {
  if (!alive_) return;
  // Without a session, one login message at a time: what comes while it is
  // answered waits, up to the size of one message before login.
  if ((!session_ &&
       input_ahead_bytes_ + size > limits_.max_message_size_without_session) ||
      input_ahead_bytes_ + size > kMaxInputAhead) {
    Close();
    return;
  }
  input_ahead_.emplace_back(data, size);
  input_ahead_bytes_ += size;
  message_since_.reset();
  std::weak_ptr<bool> alive = alive_;
  ChargeHeldBytes();
  if (alive.expired()) return;
  Serve();
}

void ServerConnection::OnTransportInputHeld() {
  if (!alive_) return;
  if (!message_since_) message_since_ = tick_clock_->NowTicks();
  ChargeHeldBytes();
}

void ServerConnection::OnTransportOutputHeld() { ChargeHeldBytes(); }

void ServerConnection::OnTransportOutputSent() {
  // Told inside the transport's own write: what it frees is counted, and
  // the requests waiting on it looked at, from a task of their own.
  if (!alive_ || output_sent_posted_) return;
  output_sent_posted_ = true;
  boost::asio::post(io_context_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    output_sent_posted_ = false;
    ChargeHeldBytes();
    if (alive_ && waits_on_output_ &&
        transport_->GetWriteQueueSize() < kMaxOutputAhead)
      Serve();
  });
}

void ServerConnection::OnSessionReady() {
  // The answer has gone into the transport's queue, where it counts now.
  ReleaseAnswerReserve();
  PostServe();
}

void ServerConnection::PostServe() {
  if (serve_posted_ || !alive_) return;
  serve_posted_ = true;
  boost::asio::post(io_context_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    serve_posted_ = false;
    Serve();
  });
}

void ServerConnection::StartTurn() {
  // Every message the transport delivers in this turn counts against the
  // same budgets; they are given back once the turn is over.
  if (turn_reset_posted_) return;
  turn_reset_posted_ = true;
  boost::asio::post(io_context_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    turn_reset_posted_ = false;
    turn_work_ = 0;
    turn_scan_bytes_ = 0;
  });
}

void ServerConnection::CountWork(size_t work) {
  StartTurn();
  turn_work_ += work;
}

bool ServerConnection::OutputMoves(size_t held) {
  const base::TimeTicks now = tick_clock_->NowTicks();
  // A large answer leaves the queue only once its last byte is sent: bytes
  // leaving the socket are what shows that the client reads.
  const uint64_t sent = transport_->GetSentByteCount();
  if (!stall_since_ || held < stall_held_ || sent != stall_sent_) {
    stall_since_ = now;
    stall_held_ = held;
    stall_sent_ = sent;
    return true;
  }
  stall_held_ = held;
  return now - *stall_since_ <
         base::TimeDelta::FromMilliseconds(limits_.max_output_stall.count());
}

void ServerConnection::BeginMessage() {
  message_ = std::move(input_ahead_.front());
  input_ahead_.pop_front();
  input_ahead_bytes_ -= message_.size();
  request_spans_.clear();
  next_request_ = 0;
  request_parsed_ = false;
  logins_.clear();
  scan_position_ = 0;
  scan_requests_ = 0;
  scanning_ = true;
  before_login_ = session_ == nullptr;
}

bool ServerConnection::ScanStep() {
  StartTurn();
  const size_t before = scan_position_;
  const ScanResult result = ScanMessage(
      message_.data(), message_.size(), scan_position_, scan_requests_,
      kMaxRequestsPerMessage,
      kMaxScanPerTurn - std::min(turn_scan_bytes_, kMaxScanPerTurn), *request_,
      [&](size_t offset, size_t size, const protocol::Request& request) {
        // Before login the first request must be a login: nothing else of
        // the message is parsed.
        if (before_login_ && request_spans_.empty() &&
            !request.has_create_session()) {
          return false;
        }
        request_spans_.push_back({offset, size});
        if (request.has_create_session() || request.has_delete_session())
          logins_.push_back({offset, size});
        return true;
      });
  turn_scan_bytes_ += scan_position_ - before;
  if (result == ScanResult::kBad) {
    Close();
    return false;
  }
  if (result == ScanResult::kStopped) {
    RefuseBeforeLogin(*request_);
    return false;
  }
  if (result == ScanResult::kMore) return true;
  scanning_ = false;

  std::weak_ptr<bool> alive = alive_;
  for (const Span& span : logins_) {
    request_->ParseFromArray(message_.data() + span.offset,
                             static_cast<int>(span.size));
    if (request_->has_create_session()) {
      HandleCreateSession(*request_);
      if (alive.expired()) return false;
    }
    if (request_->has_delete_session()) {
      HandleDeleteSession(*request_);
      if (alive.expired()) return false;
    }
  }
  logins_.clear();
  // The requests go to the session attached once the logins are answered,
  // or nowhere.
  if (logins_pending_ == 0) TakeServingSession();
  return true;
}

void ServerConnection::TakeServingSession() {
  serving_session_.reset();
  if (session_) serving_session_ = session_->shared_from_this();
}

void ServerConnection::RefuseBeforeLogin(const protocol::Request& request) {
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request.request_id());
  ToProtocol(request.has_delete_session()
                 ? scada::Status(scada::StatusCode::Bad_SessionIsLoggedOff)
                 : scada::Status(scada::StatusCode::Bad),
             *response.mutable_status());
  Send(message);
  Close();
}

void ServerConnection::Serve() {
  if (in_serve_ || !alive_) return;
  in_serve_ = true;
  std::weak_ptr<bool> alive = alive_;
  bool waits_for_room = false;
  bool waits_for_share = false;
  waits_on_output_ = false;
  for (;;) {
    if (scanning_) {
      // A large message is checked over several turns.
      if (turn_scan_bytes_ >= kMaxScanPerTurn) {
        PostServe();
        break;
      }
      if (!ScanStep()) return;
      continue;
    }
    // Nothing more is served, nor read, until the logins are answered.
    if (logins_pending_ > 0) break;
    if (next_request_ == request_spans_.size()) {
      // The message is done; its memory goes back.
      if (message_.size() > kKeptBufferSize)
        request_ = std::make_unique<protocol::Request>();
      request_spans_.clear();
      next_request_ = 0;
      std::string().swap(message_);
      ChargeHeldBytes();
      if (alive.expired()) return;
      if (input_ahead_.empty()) break;
      if (turn_work_ >= kMaxWorkPerTurn) {
        PostServe();
        break;
      }
      CountWork(1);
      BeginMessage();
      continue;
    }
    std::shared_ptr<SessionStub> session = serving_session_.lock();
    if (!session || session.get() != session_) {
      // The session went, or another took its place: nobody answers.
      next_request_ = request_spans_.size();
      request_parsed_ = false;
      continue;
    }
    // Told by OnSessionReady when it is.
    if (!session->ReadyForRequest()) break;
    // The answer before has been sent: what it counted ahead goes.
    ReleaseAnswerReserve();
    if (alive.expired()) return;
    const size_t held = transport_->GetWriteQueueSize();
    if (held >= kMaxOutputAhead) {
      if (!OutputMoves(held)) {
        // The same text each time, so that the log folds the repeats.
        session->logger()->Write(kLogSeverityWarning,
                                 "Connection closed: its client takes none "
                                 "of its answers");
        DropOutputAndClose();
        return;
      }
      // Woken as the transport sends (OnTransportOutputSent); the check
      // judges the stall meanwhile.
      waits_on_output_ = true;
      ArmOutputCheck();
      break;
    }
    stall_since_.reset();
    // The account's answers on all its connections wait to drain first;
    // the budget wakes it as they do.
    if (AnswersPastShare()) {
      waits_for_share = true;
      held_bytes_->WaitForShare(held_bytes_id_, principal_);
      break;
    }
    if (turn_work_ >= kMaxWorkPerTurn) {
      PostServe();
      break;
    }
    if (!request_parsed_) {
      const Span span = request_spans_[next_request_];
      request_->ParseFromArray(message_.data() + span.offset,
                               static_cast<int>(span.size));
      request_parsed_ = true;
    }
    // The answers of all accounts must leave room for this one's.
    const size_t reserve =
        held_bytes_ ? held_bytes_->ReserveFor(
                          AnswerReserveFor(*request_, limits_.max_message_size))
                    : 0;
    // Without room it waits: the budget wakes it once room is given back.
    if (held_bytes_ &&
        !held_bytes_->MayStartAnswer(held_bytes_id_, principal_, reserve)) {
      waits_for_room = true;
      break;
    }
    ++next_request_;
    request_parsed_ = false;
    if (reserve != 0) {
      answer_reserve_ = reserve;
      ChargeHeldBytes();
      if (alive.expired()) return;
    }
    CountWork(WorkOf(*request_));
    {
      // What serving it logs, on any channel, folds by kind.
      ScopedClientRequest request_log;
      session->OnRequest(*request_);
    }
    if (alive.expired()) return;
    // Answered at once, or refused: nothing is being built.
    ReleaseAnswerReserve();
    if (alive.expired()) return;
  }
  if (held_bytes_) {
    // An answer waiting to grow keeps its place in turn.
    if (!waits_for_room && !answer_go_on_)
      held_bytes_->StopWaiting(held_bytes_id_);
    if (!waits_for_share) held_bytes_->StopShareWaiting(held_bytes_id_);
  }
  in_serve_ = false;
}

void ServerConnection::HandleCreateSession(const protocol::Request& request) {
  const uint32_t request_id = request.request_id();
  std::weak_ptr<bool> alive = alive_;
  ++logins_pending_;
  create_session_handler_(
      request, [this, alive, request_id](const CreateSessionResult& result) {
        if (alive.expired()) return;
        OnCreateSessionResult(request_id, result);
      });
}

void ServerConnection::OnCreateSessionResult(
    uint32_t request_id, const CreateSessionResult& result) {
  --logins_pending_;
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request_id);
  ToProtocol(result.status, *response.mutable_status());
  protocol::CreateSessionResult& session_result =
      *response.mutable_create_session_result();
  session_result.set_protocol_version_major(result.protocol_version_major);
  session_result.set_protocol_version_minor(result.protocol_version_minor);
  if (!result.status.bad()) {
    ToProtocol(result.user_node_id, *session_result.mutable_user_node_id());
    session_result.set_user_rights(result.user_rights);
  }
  Send(message);
  if (!alive_) return;

  // A session attached before stays with its owner, detached: it must never
  // keep a connection that no longer refers to it.
  if (SessionStub* previous = std::exchange(session_, nullptr))
    previous->SetConnection(nullptr);
  session_ = result.session.get();
  if (session_) {
    session_->SetConnection(this);
    principal_ = Principal::ForUser(result.user_node_id.ToString(),
                                    HasFullRights(result.user_rights));
  }
  ApplyMessageLimit();
  ChargeHeldBytes();
  if (!alive_) return;
  // The requests after the logins go to the session they made.
  if (logins_pending_ == 0 && !scanning_) {
    TakeServingSession();
    PostServe();
  }
}

void ServerConnection::HandleDeleteSession(const protocol::Request& request) {
  scada::Status status = scada::StatusCode::Bad_SessionIsLoggedOff;
  if (SessionStub* session = std::exchange(session_, nullptr)) {
    session->SetConnection(nullptr);
    ApplyMessageLimit();
    std::weak_ptr<bool> alive = alive_;
    session_deleted_handler_(*session);
    if (alive.expired()) return;
    status = scada::StatusCode::Good;
  }
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request.request_id());
  ToProtocol(status, *response.mutable_status());
  Send(message);
}
