// The server side of one logged-on client: turns the requests of the
// client's messages into calls of the server's services, sends the answers
// and notifications back, and owns the per-session stubs (view, node
// management, history, subscriptions).
//
// Owned by the session manager through a std::shared_ptr made by Create, so
// that service completions can hold weak references. A connection is
// attached while the client is connected; while none is, everything the
// session sends is kept serialised, one message after the other (which
// parses as their merge), up to a limit past which further output is
// dropped (a client never re-attaches to a detached session, so nothing of
// it is worth the server's memory). Kept parsed, the same output would take
// several times its size.
//
// io thread only.

#ifndef SERVER_SESSIONS_SESSION_STUB_H_
#define SERVER_SESSIONS_SESSION_STUB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/time/tick_clock.h"
#include "common/logger.h"
#include "core/attribute_service.h"
#include "core/event_service.h"
#include "core/history_service.h"
#include "core/method_service.h"
#include "core/monitored_item_service.h"
#include "core/node_id.h"
#include "core/node_management_service.h"
#include "core/view_service.h"
#include "server/sessions/message_sender.h"
#include "server/sessions/operator_door_limits.h"
#include "server/sessions/subscription_stub.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace protocol {
class Message;
class Request;
class Response;
}  // namespace protocol

class Connection;
class HistoryStub;
class NodeManagementStub;
class SessionStub;
class ViewServiceStub;

// The output that the detached sessions of one server keep, against one
// budget (`OperatorDoorLimits::max_detached_output`), each session's bytes
// charged to its user's account in a `LedgerPool`. Past the budget the
// output of the session holding the most of the account holding the most
// is dropped, whatever the shares (the ledger's rule), until the rest fit.
// Held by the session manager and by every session. io thread only.
class DetachedOutputPool {
 public:
  explicit DetachedOutputPool(const OperatorDoorLimits& limits = {});

  DetachedOutputPool(const DetachedOutputPool&) = delete;
  DetachedOutputPool& operator=(const DetachedOutputPool&) = delete;

  LedgerHolderId Add(SessionStub& session);
  void Remove(LedgerHolderId id);
  // The session `id` of `account` keeps `bytes` now; past the budget,
  // sessions' output is dropped until it holds again.
  void Update(LedgerHolderId id, const Principal& account, size_t bytes);

  size_t total() const { return ledger_.total(); }

 private:
  LedgerPool ledger_;
  std::map<LedgerHolderId, SessionStub*> sessions_;
  LedgerHolderId last_id_ = 0;
};

struct SessionContext {
  boost::asio::io_context& io_context_;
  // The session's own log channel.
  std::shared_ptr<Logger> logger_;
  scada::NodeManagementService& node_management_service_;
  scada::AttributeService& attribute_service_;
  scada::MethodService& method_service_;
  scada::MonitoredItemService& monitored_item_service_;
  scada::EventService& event_service_;
  scada::ViewService& view_service_;
  scada::HistoryService& history_service_;
  scada::NodeId user_node_id_;
  // Measures how long model changes wait to be sent.
  const base::TickClock* tick_clock_ = base::DefaultTickClock();
  // The client's numeric address: password checks of the session's
  // requests are counted under it.
  std::string address_;
  // Shared by the sessions of one server (its cap of monitored items and
  // its shared server items); null: one of the session's own.
  std::shared_ptr<MonitoredItemPool> monitored_item_pool_;
  // The door's limits: subscriptions and items of the session, nodes per
  // request, the output kept while detached, the largest answer.
  OperatorDoorLimits limits_;
  // The user's AccessRights: with root's (`HasFullRights`) the session may
  // take the reserves.
  uint32_t user_rights_ = 0;
  // Shared by the sessions of one server: the budget of their output kept
  // while detached; null: one of the session's own.
  std::shared_ptr<DetachedOutputPool> detached_output_;
};

class SessionStub : public MessageSender,
                    public std::enable_shared_from_this<SessionStub>,
                    private SessionContext {
 public:
  // A client that asks for more subscriptions or items than
  // `OperatorDoorLimits` allows gets Bad (0x8000) without a result; the
  // session log says why. Output kept while detached is bounded by its
  // serialised size (which is what it takes in memory) and its number of
  // notifications (`max_pending_bytes`, `max_pending_notifications`): past
  // either, further output is dropped.
  // Nodes of one request. A request naming more is answered Bad at once,
  // before anything of it is built or reaches a service: the work one
  // request makes the server do stays bounded.
  static constexpr size_t kMaxNodesPerRead = 10000;
  static constexpr size_t kMaxNodesPerBrowse = 1000;
  static constexpr size_t kMaxNodesPerModify = 1000;
  // Reads and browses answered at once. Each answer may grow to the
  // largest message while it is built, so the session takes no further
  // request of its client while one is: a message's answers are built one
  // request at a time, and the memory of the answer being built stays
  // within one message. (A browse that waits on a slow service, such as a
  // field device's model, holds the client's later requests back until it
  // is answered.)
  static constexpr size_t kMaxAnswersInProgress = 1;
  // Nodes of one Read asked of the attribute service in one io turn.
  static constexpr size_t kNodesPerReadFetch = 256;

  static std::shared_ptr<SessionStub> Create(const SessionContext& context);

  ~SessionStub() override;

  SessionStub(const SessionStub&) = delete;
  SessionStub& operator=(const SessionStub&) = delete;

  // MessageSender:
  void Send(const protocol::Message& message) override;
  void SendSerialized(std::string_view message) override;
  // Counted by the connection attached; a detached session's answers grow
  // no further.
  bool HoldAnswer(size_t before, size_t now) override;
  // Asked of the connection attached; detached, an answer goes on (and
  // stops at once, as it may not grow).
  bool AnswerRoom(size_t will_hold, std::function<void()> go_on) override;

  // Attaches a connection (sending the pending output through it first) or,
  // with null, detaches. Detaching also releases the history reads that
  // the session holds open.
  void SetConnection(Connection* connection);

  // Serves one request. The connection hands a message's requests over
  // one at a time, while ReadyForRequest holds; OnMessage serves them all
  // at once.
  void OnMessage(const protocol::Message& message);
  void OnRequest(const protocol::Request& request);
  // False while kMaxAnswersInProgress reads and browses are being
  // answered; the connection then holds the client's further requests back
  // until it hears `Connection::OnSessionReady`.
  bool ReadyForRequest() const;

  void SendResponse(const protocol::Response& response);
  // Tells the client that the server ended the session.
  void OnSessionDeleted();

  // Drops the output kept while detached, which passed the server's budget
  // for all detached sessions: the client that attaches next gets the
  // current values of its items again instead. Called by the pool.
  void DropPendingOutput();
  bool output_dropped() const { return output_dropped_; }

  const std::string& name() const { return name_; }
  // The name that logs give the session.
  void set_name(std::string name) { name_ = std::move(name); }
  // The numeric address of the client that logged in.
  const std::string& address() const { return address_; }
  const scada::NodeId& user_node_id() const { return user_node_id_; }
  const std::shared_ptr<Logger>& logger() const { return logger_; }
  Connection* connection() const { return connection_; }
  // The output kept while detached, as one message; null when none is.
  std::unique_ptr<protocol::Message> pending_message() const;
  // Its serialised size, and the memory that holds it.
  size_t pending_bytes() const { return pending_.size(); }
  size_t pending_capacity() const { return pending_.capacity(); }
  size_t subscription_count() const { return subscriptions_.size(); }
  size_t monitored_item_count() const { return session_items_.count; }

 private:
  explicit SessionStub(const SessionContext& context);

  void Read(const protocol::Request& request);
  void Write(const protocol::Request& request);
  void CallMethod(const protocol::Request& request);
  void CreateSubscription(const protocol::Request& request);
  void DeleteSubscription(const protocol::Request& request);
  void CreateMonitoredItem(const protocol::Request& request);
  void DeleteMonitoredItem(const protocol::Request& request);

  // True when the request names more nodes than its limit; it is then
  // answered Bad and logged.
  bool RefuseOversizedRequest(const protocol::Request& request);
  // Keeps a serialised message of `notifications` notifications while
  // detached, within the limits.
  void KeepPending(std::string_view message, size_t notifications);
  // A read or browse has been answered.
  void OnAnswerDone();
  // Sends a response of only `request_id` and `status`.
  void SendStatus(uint32_t request_id, const scada::Status& status);
  // Runs `callback` on the io thread: at once when already there, else
  // posted. Service completions may come from other threads.
  template <class Callback>
  auto OnIoThread(Callback&& callback);

  std::string name_;
  Connection* connection_ = nullptr;
  std::unique_ptr<ViewServiceStub> view_stub_;
  std::unique_ptr<NodeManagementStub> node_management_stub_;
  std::unique_ptr<HistoryStub> history_stub_;
  uint32_t next_subscription_id_ = 1;
  // Outlives the subscriptions.
  std::unique_ptr<DeliveryQueue> delivery_queue_;
  std::map<uint32_t, std::unique_ptr<SubscriptionStub>> subscriptions_;
  // Items of every subscription together, and whose places in the server's
  // pool they take.
  MonitoredItemCap session_items_{0, limits_.max_monitored_items_per_session};
  MonitoredItemPool::Holder items_holder_;
  size_t reads_in_progress_ = 0;
  // Serialised messages sent while detached.
  std::string pending_;
  size_t pending_notifications_ = 0;
  // The warning about dropped output is written once per detached period.
  bool pending_overflow_logged_ = false;
  // The session's place in the server's budget of detached output.
  LedgerHolderId output_holder_ = 0;
  // The kept output was dropped: the next attach sends current values.
  bool output_dropped_ = false;
};

#endif  // SERVER_SESSIONS_SESSION_STUB_H_
