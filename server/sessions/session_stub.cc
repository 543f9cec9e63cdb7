/*
 * Serves one client session: it turns protocol requests into calls on the server's services and
 * sends the answers through whatever connection is attached. OnMessage hands each request to
 * OnRequest, which passes it to the local handlers and to the view, node management and history
 * stubs; answers leave through Send or SendSerialized. With no connection, output is appended to a
 * bounded byte store, which SetConnection replays on the next attach. DetachedOutputPool accounts
 * for the stores of the sessions registered with it and makes sessions drop theirs when the total
 * passes the budget.
 */
#include "server/sessions/session_stub.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <tuple>
#include <utility>
#include <vector>

#include "core/remote/protocol_conversions.h"
#include "core/remote/scada.pb.h"
#include "net/base/message_limits.h"
#include "server/interfaces/user_rights.h"
#include "server/sessions/connection.h"
#include "server/sessions/history_stub.h"
#include "server/sessions/list_answer.h"
#include "server/sessions/node_management_stub.h"
#include "server/sessions/subscription_stub.h"
#include "server/sessions/view_service_stub.h"

namespace {
using ReadAnswer = ListAnswer<scada::DataValue, protocol::DataValue>;
}  // namespace

// Wraps a service callback so that it runs on the io_context's thread. When the service answers on
// that thread the callback runs at once, possibly before the service call has returned; otherwise
// it is posted. The wrapper refers to the io_context and not to the session, so callbacks that
// need the session bring their own weak pointer.
template <class Callback>
auto SessionStub::OnIoThread(Callback&& callback) {
  return [&io_context = io_context_,
          callback = std::forward<Callback>(callback)](auto&&... args) mutable {
    if (io_context.get_executor().running_in_this_thread()) {
      callback(std::forward<decltype(args)>(args)...);
      return;
    }
    // The arguments are moved into a tuple because references to the service's values could dangle
    // by the time the posted task runs. The callback is copied, which leaves the wrapper's own one
    // intact for another call.
    boost::asio::post(
        io_context,
        [callback, args = std::make_tuple(std::move(args)...)]() mutable {
          std::apply(callback, std::move(args));
        });
  };
}

std::shared_ptr<SessionStub> SessionStub::Create(
    const SessionContext& context) {
  // shared_from_this and weak_from_this need an owning shared_ptr, so a session has to be made
  // this way. That owner does not exist yet while the constructor runs, so nothing there can use
  // them.
  return std::shared_ptr<SessionStub>(new SessionStub(context));
}

SessionStub::SessionStub(const SessionContext& context)
    : SessionContext(context) {
  // A pool given in the context is used as it is, which lets sessions share one budget; without
  // one the session makes its own from its limits.
  if (!monitored_item_pool_)
    monitored_item_pool_ = std::make_shared<MonitoredItemPool>(limits_);
  items_holder_ = monitored_item_pool_->NewHolder(Principal::ForUser(
      user_node_id_.ToString(), HasFullRights(user_rights_)));
  if (!detached_output_)
    detached_output_ = std::make_shared<DetachedOutputPool>(limits_);
  output_holder_ = detached_output_->Add(*this);
  delivery_queue_ =
      std::make_unique<DeliveryQueue>(io_context_, *this, logger_, tick_clock_);
  view_stub_ = std::make_unique<ViewServiceStub>(ViewServiceStubContext{
      logger_, io_context_, *this, view_service_, tick_clock_,
      [this] { OnAnswerDone(); }, limits_.max_message_size});
  node_management_stub_ = std::make_unique<NodeManagementStub>(
      io_context_, *this, node_management_service_, user_node_id_, address_,
      logger_, limits_);
  history_stub_ = std::make_unique<HistoryStub>(history_service_, *this,
                                                io_context_, logger_);
  // Nothing is attached yet.
  history_stub_->SetDetached(true);
  // The session manager writes the login line, with the client's address
  // and transport.
}

SessionStub::~SessionStub() {
  logger_->Write(kLogSeverityAudit, "Destroying");
  // connection_ is cleared before the call, so output produced while the connection lets go is no
  // longer sent to it.
  if (Connection* connection = std::exchange(connection_, nullptr))
    connection->ResetSession(*this);
  detached_output_->Remove(output_holder_);
  pending_.clear();
  // The count must be read before the map is cleared: each entry stands for one subscription taken
  // from the pool.
  monitored_item_pool_->ReleaseSubscriptions(items_holder_,
                                             subscriptions_.size());
  subscriptions_.clear();
  // These stubs were given a reference to this session, so they are destroyed while its other
  // members still exist.
  history_stub_.reset();
  node_management_stub_.reset();
  view_stub_.reset();
}

void SessionStub::Send(const protocol::Message& message) {
  if (connection_) {
    connection_->Send(message);
    return;
  }
  std::string bytes;
  message.SerializeToString(&bytes);
  // The notifications are counted here, where the message is still structured; KeepPending sees
  // plain bytes.
  KeepPending(bytes, message.notifications_size());
}

void SessionStub::SendSerialized(std::string_view message) {
  if (connection_) {
    connection_->SendSerialized(message);
    return;
  }
  // Already serialized text is not parsed to count notifications, so the byte limit alone bounds
  // it.
  KeepPending(message, 0);
}

bool SessionStub::HoldAnswer(size_t before, size_t now) {
  if (connection_) return connection_->HoldAnswer(before, now);
  // Nobody takes it now: what was built is kept with the rest of the
  // detached output, and nothing more is built.
  return false;
}

// Without a connection the reply is true and go_on is discarded uncalled, since there is no client
// to wait for. With one, the connection decides and receives go_on.
bool SessionStub::AnswerRoom(size_t will_hold, std::function<void()> go_on) {
  return !connection_ || connection_->AnswerRoom(will_hold, std::move(go_on));
}

void SessionStub::KeepPending(std::string_view message, size_t notifications) {
  const size_t bytes = message.size();
  // A message is kept whole or not at all, because a cut one would spoil the parsing of the whole
  // store. Both limits are inclusive: with 900 of 1000 bytes in use, 100 more fit and 101 are
  // dropped, yet a later message of 50 is still taken.
  if (pending_.size() + bytes > limits_.max_pending_bytes ||
      pending_notifications_ + notifications >
          limits_.max_pending_notifications) {
    // One warning stands for a run of drops; SetConnection clears the flag when it takes the
    // store.
    if (!pending_overflow_logged_) {
      pending_overflow_logged_ = true;
      logger_->WriteF(kLogSeverityWarning,
                      "Output of the detached session is full (%zu bytes, "
                      "%zu notifications); further output is dropped",
                      pending_.size(), pending_notifications_);
    }
    return;
  }
  pending_notifications_ += notifications;
  // Grown by doubling, but never past the limit: the store takes no more
  // memory than it may hold.
  const size_t needed = pending_.size() + bytes;
  if (needed > pending_.capacity()) {
    // With 900 bytes kept, a capacity of 1000, 200 bytes to add and a limit of 1500, needed is
    // 1100 and doubling asks for 2000, so 1500 is reserved.
    pending_.reserve(std::min(std::max(needed, pending_.capacity() * 2),
                              std::max(needed, limits_.max_pending_bytes)));
  }
  pending_.append(message);
  // May drop this session's output, or another's.
  detached_output_->Update(output_holder_, items_holder_.account,
                           pending_.size());
}

void SessionStub::DropPendingOutput() {
  // The same text each time, so that the log folds the repeats.
  logger_->Write(kLogSeverityWarning,
                 "Output of the detached session dropped: the output kept for "
                 "all detached sessions passed the server's budget; current "
                 "values are sent again when a client attaches");
  // Swapping with a temporary string gives the memory back, while clear() may keep the capacity.
  std::string().swap(pending_);
  pending_notifications_ = 0;
  // Tells SetConnection that notifications are missing, so that it has the subscriptions resend
  // their values.
  output_dropped_ = true;
}

DetachedOutputPool::DetachedOutputPool(const OperatorDoorLimits& limits)
    : ledger_(LedgerPool::Limits{.size = limits.max_detached_output},
              "operator detached output") {}

LedgerHolderId DetachedOutputPool::Add(SessionStub& session) {
  const LedgerHolderId id = ++last_id_;
  // The pool keeps a plain pointer and does not own the session, so the session must call Remove
  // before it is gone; its destructor does.
  sessions_.emplace(id, &session);
  return id;
}

void DetachedOutputPool::Remove(LedgerHolderId id) {
  ledger_.ReleaseAll(id);
  sessions_.erase(id);
}

// Takes the new total of the session's store, not the amount added, so 0 on attach frees its whole
// share. The session shed may be the caller itself, so a caller must expect its store to be empty
// afterwards. DropPendingOutput does not call Update, which keeps the shedding from nesting.
void DetachedOutputPool::Update(LedgerHolderId id, const Principal& account,
                                size_t bytes) {
  ledger_.Set(account, id, bytes);
  // Of the account holding the most, whatever the shares, its session
  // keeping the most.
  ledger_.ShedUntilWithinSize([this](const LedgerPool::Shed& shed) {
    if (auto session = sessions_.find(shed.holder); session != sessions_.end())
      session->second->DropPendingOutput();
  });
}

std::unique_ptr<protocol::Message> SessionStub::pending_message() const {
  // Null stands both for an empty store and for one that does not parse. The store itself is left
  // as it was; SetConnection empties it.
  if (pending_.empty()) return nullptr;
  // Every field of a message is repeated, so the concatenation parses as
  // the merge of the messages.
  auto message = std::make_unique<protocol::Message>();
  if (!message->ParseFromString(pending_)) return nullptr;
  return message;
}

void SessionStub::SetConnection(Connection* connection) {
  connection_ = connection;
  history_stub_->SetDetached(connection_ == nullptr);
  if (!connection_) return;
  // The exchange resets the flag, so one drop leads to one resend and not to another on each later
  // attach.
  if (std::exchange(output_dropped_, false)) {
    // What changed while the output was dropped is lost: the client gets
    // the current value of each of its value items again.
    for (auto& [id, subscription] : subscriptions_)
      subscription->ResendLastValues();
  }
  if (pending_.empty()) return;

  // Parsed before the store is freed. The store, its counters and its ledger entry are then reset
  // ahead of the Send, so if that Send detaches the session, later output starts from an empty
  // store with its full allowance.
  std::unique_ptr<protocol::Message> pending = pending_message();
  std::string().swap(pending_);
  pending_notifications_ = 0;
  pending_overflow_logged_ = false;
  detached_output_->Update(output_holder_, items_holder_.account, 0);
  if (!pending) return;
  // A failing connection detaches this session inside the call.
  connection_->Send(*pending);
}

void SessionStub::OnMessage(const protocol::Message& message) {
  for (const protocol::Request& request : message.requests())
    OnRequest(request);
}

void SessionStub::OnRequest(const protocol::Request& request) {
  // The session may lose its last owner while it serves (a node deletion
  // ends the session of its user); it stays whole until the request is done.
  std::shared_ptr<SessionStub> self = shared_from_this();
  if (RefuseOversizedRequest(request)) return;
  // The fields are tested independently, so a request carrying several is served for each of them,
  // in this order and under one request id. The three stubs at the end receive each request that
  // was not refused, whatever it carries.
  if (request.has_ping()) SendStatus(request.request_id(), scada::Status());
  if (request.has_read()) Read(request);
  if (request.has_write()) Write(request);
  if (request.has_call()) CallMethod(request);
  if (request.has_create_subscription()) CreateSubscription(request);
  if (request.has_delete_subscription()) DeleteSubscription(request);
  if (request.has_create_monitored_item()) CreateMonitoredItem(request);
  if (request.has_delete_monitored_item()) DeleteMonitoredItem(request);
  view_stub_->OnRequest(request);
  node_management_stub_->OnRequest(request);
  history_stub_->OnRequest(request);
}

// Checks the node counts before any service is called. An absent part reads as an empty default
// message, so it counts 0 and passes. A count equal to the limit is accepted; the first one over
// it refuses the whole request with a single Bad status, and the remaining bounds are not looked
// at.
bool SessionStub::RefuseOversizedRequest(const protocol::Request& request) {
  struct Bound {
    const char* name;
    size_t count;
    size_t limit;
  };
  const Bound bounds[] = {
      {"Read", static_cast<size_t>(request.read().value_id_size()),
       kMaxNodesPerRead},
      {"Browse", static_cast<size_t>(request.browse().nodes_size()),
       kMaxNodesPerBrowse},
      {"Modify", static_cast<size_t>(request.modify_node_size()),
       kMaxNodesPerModify},
  };
  for (const Bound& bound : bounds) {
    if (bound.count <= bound.limit) continue;
    // The same text each time, so that the log folds a client's repeats.
    logger_->WriteF(kLogSeverityWarning,
                    "%s refused: more than %zu nodes in one request",
                    bound.name, bound.limit);
    SendStatus(request.request_id(), scada::StatusCode::Bad);
    return true;
  }
  return false;
}

// Reads and browses share one limit. If it were 4, two reads and one browse would leave room for
// another request, while two of each would not.
bool SessionStub::ReadyForRequest() const {
  return reads_in_progress_ + view_stub_->browses_in_progress() <
         kMaxAnswersInProgress;
}

void SessionStub::OnAnswerDone() {
  // Called after an answer has finished, so the connection hears of it when there is room again.
  // The counters must already be lowered by then, or the check would still count the finished
  // answer.
  if (connection_ && ReadyForRequest()) connection_->OnSessionReady();
}

void SessionStub::SendStatus(uint32_t request_id, const scada::Status& status) {
  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request_id);
  ToProtocol(status, *response.mutable_status());
  Send(message);
}

void SessionStub::SendResponse(const protocol::Response& response) {
  protocol::Message message;
  *message.add_responses() = response;
  Send(message);
}

void SessionStub::OnSessionDeleted() {
  protocol::Message message;
  // The mutable accessor is called for its side effect: it marks the field as present, though the
  // notification carries no data.
  message.add_notifications()->mutable_session_deleted();
  Send(message);
}

void SessionStub::Read(const protocol::Request& request) {
  // Shared, because the fetch callback reads slices of the list after this method has returned and
  // the request may be gone.
  auto value_ids = std::make_shared<std::vector<scada::ReadValueId>>();
  value_ids->reserve(request.read().value_id_size());
  for (const protocol::ReadValueId& value_id : request.read().value_id())
    value_ids->push_back(FromProtocol(value_id));
  // Paired with the decrement in the done callback; a read that missed it would take up a place
  // under the limit for the rest of the session.
  ++reads_in_progress_;
  protocol::DataValue too_large;
  // Stands in the answer for each node that no longer fits into the message size, so the client
  // can tell those nodes from values that were read.
  too_large.set_status_code(static_cast<uint32_t>(kBadResponseTooLarge));
  const size_t node_count = value_ids->size();
  // The answer is built in slices of at most kNodesPerReadFetch nodes. The callbacks that need the
  // session lock a weak pointer, so a read under way does not keep the session alive.
  ReadAnswer::Start(ReadAnswer::Params{
      .io_context = io_context_,
      .owner = weak_from_this(),
      .request_id = request.request_id(),
      .result_field = protocol::Response::kReadResultFieldNumber,
      .item_field = protocol::ReadResult::kValueFieldNumber,
      .node_count = node_count,
      .nodes_per_fetch = kNodesPerReadFetch,
      .max_message_size = limits_.max_message_size,
      .fetch =
          [&attribute_service = attribute_service_, value_ids](
              size_t begin, size_t count, ReadAnswer::ItemsCallback callback) {
            // Copies the ids of one slice: begin 100 and count 50 give the ids at positions 100 to
            // 149. The slice has to lie within value_ids.
            attribute_service.Read({value_ids->begin() + begin,
                                    value_ids->begin() + begin + count},
                                   [callback = std::move(callback)](
                                       scada::Status&& status,
                                       std::vector<scada::DataValue>&& values) {
                                     callback(status, std::move(values));
                                   });
          },
      .convert = [](const scada::DataValue& value,
                    protocol::DataValue& target) { ToProtocol(value, target); },
      .too_large = std::move(too_large),
      .hold =
          [weak = weak_from_this()](size_t before, size_t now) {
            // A session that is gone gives the same reply as one without a connection: false here,
            // and true from the room callback below.
            std::shared_ptr<SessionStub> self = weak.lock();
            return self && self->HoldAnswer(before, now);
          },
      .room =
          [weak = weak_from_this()](size_t will_hold,
                                    std::function<void()> go_on) {
            std::shared_ptr<SessionStub> self = weak.lock();
            return !self || self->AnswerRoom(will_hold, std::move(go_on));
          },
      .done =
          [weak = weak_from_this(), node_count](std::string_view message,
                                                size_t answered) {
            std::shared_ptr<SessionStub> self = weak.lock();
            if (!self) return;
            // Lowered before OnAnswerDone, which asks ReadyForRequest. With 1000 nodes asked for
            // and 800 answered, the warning below is written, and the message is sent all the
            // same.
            --self->reads_in_progress_;
            // The same text each time, so that the log folds the repeats.
            if (answered < node_count) {
              self->logger_->Write(
                  kLogSeverityWarning,
                  "Read answer reached the message size; the nodes past it "
                  "are answered Bad_ResponseTooLarge");
            }
            self->SendSerialized(message);
            self->OnAnswerDone();
          },
  });
}

void SessionStub::Write(const protocol::Request& request) {
  const protocol::Write& write = request.write();
  scada::WriteValue value;
  value.node_id = FromProtocol(write.node_id());
  value.attribute_id = FromProtocol(write.attribute_id());
  value.value = FromProtocol(write.value());
  value.flags.set_select(write.select());
  // The request id is copied because the answer may come after the request is gone. If the session
  // has ended by then, its status is discarded.
  attribute_service_.Write(
      value, scada::Caller::User(user_node_id_, address_),
      OnIoThread([weak = weak_from_this(),
                  request_id = request.request_id()](scada::Status&& status) {
        if (auto self = weak.lock()) self->SendStatus(request_id, status);
      }));
}

void SessionStub::CallMethod(const protocol::Request& request) {
  const protocol::Call& call = request.call();
  // Acknowledge is answered with a good status at once, while a device command is answered when
  // the method service calls back. A call carrying both gets two statuses with the same request
  // id.
  if (call.has_acknowledge()) {
    event_service_.Acknowledge(
        static_cast<uint32_t>(call.acknowledge().acknowledge_id()),
        user_node_id_);
    SendStatus(request.request_id(), scada::Status());
  }
  if (call.has_device_command()) {
    const protocol::DeviceCommand& command = call.device_command();
    std::vector<scada::Variant> arguments;
    arguments.reserve(command.argument_size());
    for (const protocol::Variant& argument : command.argument())
      arguments.push_back(FromProtocol(argument));
    method_service_.Call(
        FromProtocol(command.node_id()), FromProtocol(command.method_id()),
        arguments, user_node_id_,
        OnIoThread([weak = weak_from_this(),
                    request_id = request.request_id()](scada::Status&& status) {
          if (auto self = weak.lock()) self->SendStatus(request_id, status);
        }));
  }
}

void SessionStub::CreateSubscription(const protocol::Request& request) {
  // The session's own limit is tested before the pool is asked, so a refusal here has nothing to
  // give back.
  if (subscriptions_.size() >= limits_.max_subscriptions) {
    logger_->WriteF(kLogSeverityWarning,
                    "Subscription refused: the session has %zu subscriptions",
                    subscriptions_.size());
    SendStatus(request.request_id(), scada::StatusCode::Bad);
    return;
  }
  // From here on a taken place must end up as an entry in subscriptions_, because the destructor
  // releases as many places as the map has entries.
  if (const LedgerPool::Verdict verdict =
          monitored_item_pool_->TakeSubscription(items_holder_);
      verdict != LedgerPool::Verdict::kTaken) {
    // The same text each time, so that the log folds a client's repeats.
    logger_->Write(
        kLogSeverityWarning,
        verdict == LedgerPool::Verdict::kOverShare
            ? "Subscription refused: the user's sessions hold the user's "
              "share of the server's subscriptions"
            : "Subscription refused: the server holds its most "
              "subscriptions");
    SendStatus(request.request_id(), scada::StatusCode::Bad);
    return;
  }
  // Ids are never reused; should the counter wrap, ids in use are skipped.
  uint32_t id = next_subscription_id_;
  while (id == 0 || subscriptions_.count(id)) ++id;
  // If the counter stood at 4294967295, that id is given out and the counter wraps to 0. The next
  // search skips 0, then 1 if it is still in use, and gives out 2.
  next_subscription_id_ = id + 1;
  subscriptions_.emplace(
      id,
      std::make_unique<SubscriptionStub>(
          SubscriptionContext{*this, monitored_item_service_, *delivery_queue_,
                              session_items_, *monitored_item_pool_,
                              items_holder_, logger_},
          id));

  protocol::Message message;
  protocol::Response& response = *message.add_responses();
  response.set_request_id(request.request_id());
  ToProtocol(scada::Status(), *response.mutable_status());
  response.mutable_create_subscription_result()->set_subscription_id(id);
  Send(message);
}

void SessionStub::DeleteSubscription(const protocol::Request& request) {
  auto i = subscriptions_.find(request.delete_subscription().subscription_id());
  if (i == subscriptions_.end()) {
    SendStatus(request.request_id(),
               scada::StatusCode::Bad_WrongSubscriptionId);
    return;
  }
  // Taken out of the map before it is destroyed, so that code running during its destruction
  // cannot find a half-destroyed subscription there. Its place goes back to the pool after that,
  // one release for the one entry removed.
  std::unique_ptr<SubscriptionStub> subscription = std::move(i->second);
  subscriptions_.erase(i);
  subscription.reset();
  monitored_item_pool_->ReleaseSubscriptions(items_holder_, 1);
  SendStatus(request.request_id(), scada::Status());
}

void SessionStub::CreateMonitoredItem(const protocol::Request& request) {
  const protocol::CreateMonitoredItem& create = request.create_monitored_item();
  auto i = subscriptions_.find(create.subscription_id());
  if (i == subscriptions_.end()) return;
  scada::ReadValueId value_id{FromProtocol(create.node_id()),
                              FromProtocol(create.attribute_id())};
  scada::MonitoringParameters parameters;
  // Without parameters in the request, the default-constructed ones apply.
  if (create.has_monitoring_parameters())
    parameters = FromProtocol(create.monitoring_parameters());
  // The request id goes along because the answer is left to the subscription, as it is in
  // DeleteMonitoredItem.
  i->second->CreateMonitoredItem(request.request_id(), value_id, parameters);
}

void SessionStub::DeleteMonitoredItem(const protocol::Request& request) {
  const protocol::DeleteMonitoredItem& del = request.delete_monitored_item();
  auto i = subscriptions_.find(del.subscription_id());
  if (i == subscriptions_.end()) return;
  i->second->DeleteMonitoredItem(request.request_id(), del.monitored_item_id());
}
