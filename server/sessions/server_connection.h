// Serves one accepted client transport (a ProtocolMessageTransport over TCP
// or a WebSocket connection): checks that each incoming message parses,
// performs its login (create_session) and log-off (delete_session) requests
// with the handlers it was given, hands the message's requests to the
// session attached to it one at a time, and serialises what that session
// sends.
//
// A message is never held parsed whole (a parsed request takes many times
// its size): each request is parsed when it is served. The requests wait
// while the session answers as many reads and browses as it takes at once,
// while the transport holds kMaxOutputAhead or more for sending (answers are
// built as the client takes them, not all ahead), while the account's
// answers are past its share of the held bytes, while the answers of all
// accounts leave no room for its answer (`HeldBytesBudget`), and after
// kMaxWorkPerTurn
// nodes in one io turn, so that other clients are served between. Messages
// that come meanwhile wait, up to kMaxInputAhead bytes. An answer counts
// against the held bytes while it is built, as it grows.
//
// Without a session a connection may only log in: a message's first request
// must be a login (the requests after it in the message are served by the
// session it makes), anything else is answered once (Bad) and the
// connection closed, the rest of the message never parsed. While a login is
// answered nothing further is served, and what comes meanwhile waits, up to
// one message before login (`max_message_size_without_session`); past it
// the connection closes.
//
// Owned by nobody: it deletes itself once its transport closes or fails, a
// message does not parse, or a send fails. It never deletes itself inside
// one of its own calls: it closes the transport, detaches its session
// (which stays with its owner and keeps its output) and deletes itself from
// a task posted to the io_context.
//
// io thread only.

#ifndef SERVER_SESSIONS_SERVER_CONNECTION_H_
#define SERVER_SESSIONS_SERVER_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "common/timer.h"
#include "core/node_id.h"
#include "core/status.h"
#include "net/asio_transport.h"
#include "net/transport.h"
#include "server/ledger/client_ledger.h"
#include "server/sessions/connection.h"
#include "server/sessions/operator_door_limits.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace protocol {
class Message;
class Request;
}  // namespace protocol

class SessionStub;

// What a login returns to the connection.
struct CreateSessionResult {
  scada::Status status;
  uint32_t protocol_version_major = 10;
  uint32_t protocol_version_minor = 0;
  // The new session, owned by the session manager; null on failure.
  std::shared_ptr<SessionStub> session;
  scada::NodeId user_node_id;
  uint32_t user_rights = 0;
};

class ServerConnection;

// What all the connections sharing it hold in memory for their clients (the
// message arriving, messages waiting or being served, answers being built
// or not yet sent), each charged to its connection's principal: the account
// once logged in, the address group before. Past the budget
// (`OperatorDoorLimits::max_held_bytes`) connections are closed, by the
// ledger's rule, until the rest fit: of the principal holding the most, its
// connection holding the most. While any connection holds a message still
// arriving, connections with none arriving (holding answers, however many,
// and the requests that wait on them), of a principal within its share
// (`held_bytes_share`), are passed over: a client reading large answers
// slowly is not closed for what others send and never finish.
//
// The answers of all accounts together are kept within the budget before
// they are made, so that they never need closing: a request waits to be
// served until its answer fits (`MayStartAnswer`). A Read or Browse counts
// from the moment it is served until it has been sent a room granted by its
// request's size (a small one for a few nodes), and asks for more in steps
// as it grows (`MayGrowAnswer`), waiting in turn as a new answer does. Its
// room covers the answer and the copy that sending it makes, so no room is
// kept free beside it. When there is no
// room, the waiting accounts that hold the least get it first: the account
// holding the most waits longest, and of accounts holding as much the one
// waiting longest goes first, so that each gets its turn as the others'
// clients take their answers. Nothing is dropped or closed for it, and an
// answer that waits is served as soon as room frees: the budget wakes the
// waiting connections that fit, in their turn, when a connection's answers
// shrink or it goes (its transport tells it when its client takes output),
// so that clients that take their answers always get them all. A
// connection waiting on the budget is never judged stalled: only one whose
// client has output to take and takes none is. io thread only.
class HeldBytesBudget {
 public:
  explicit HeldBytesBudget(const OperatorDoorLimits& limits = {});

  HeldBytesBudget(const HeldBytesBudget&) = delete;
  HeldBytesBudget& operator=(const HeldBytesBudget&) = delete;

  LedgerHolderId Add(ServerConnection& connection);
  // Forgets the connection and gives back what it held.
  void Remove(LedgerHolderId id);
  // The connection `id` of `who` holds now `arriving` bytes of a message
  // not yet whole, `waiting` of whole messages waiting or being served, and
  // `answers` of answers being built or not yet sent; past the budget,
  // connections are closed (`id`'s own among them, possibly). An answer
  // Of `answers`, `answers_queued` wait in the transport's queue (the
  // rest is being built). An answer
  // being built counts `answers_ahead` more among the answers of all
  // accounts (what it may still grow by), though not for closing.
  void Update(LedgerHolderId id, const Principal& who, size_t arriving,
              size_t waiting, size_t answers, base::TimeTicks now,
              size_t answers_ahead = 0, size_t answers_queued = 0);

  // Whether the connection `id` of `who` may begin an answer that counts
  // `reserve` bytes while it is built: true when the answers of all
  // accounts leave room for it and for the copies of a send, and no
  // account holding less, or as much and waiting longer, waits; else the
  // connection is noted as waiting until it asks again and may, or
  // `StopWaiting`, and is woken (`ServerConnection::WakeForRoom`) once
  // room for it is given back in its turn.
  bool MayStartAnswer(LedgerHolderId id, const Principal& who, size_t reserve);
  // Whether the answer being built by the connection `id` may grow by
  // `step` more: as MayStartAnswer, but when everything the answers hold
  // belongs to answers waiting to grow, none of it output queued for a
  // client (nothing would give room back), one of them grows past the
  // budget, one at a time, until `EndAnswer`: the total passes the budget
  // by at most one answer's room.
  bool MayGrowAnswer(LedgerHolderId id, const Principal& who, size_t step);
  // The answer of the connection `id` has been sent or dropped.
  void EndAnswer(LedgerHolderId id);
  // What an answer of up to `largest` bytes counts while built: the
  // largest, but at most a quarter of the budget, so that a budget smaller
  // than a few answers still serves them one at a time.
  size_t ReserveFor(size_t largest) const;
  void StopWaiting(LedgerHolderId id);
  // The connection `id` waits for the answers of `who` to fall within its
  // share: woken when they shrink, until `StopShareWaiting`.
  void WaitForShare(LedgerHolderId id, const Principal& who);
  void StopShareWaiting(LedgerHolderId id);
  bool someone_waits() const { return !waiting_.empty(); }

  size_t total() const { return pool_.total(); }
  size_t HeldBy(const Principal& who) const { return pool_.HeldBy(who); }
  size_t ShareOf(const Principal& who) const { return pool_.ShareOf(who); }
  // What the connections of `who` hold of answers being built or not yet
  // sent.
  size_t AnswersHeldBy(const Principal& who) const;
  // The same for all accounts together, with what the answers being built
  // count ahead.
  size_t answers_total() const { return answers_total_; }

 private:
  struct Entry {
    ServerConnection* connection = nullptr;
    // Bytes of a message still arriving.
    size_t input = 0;
    size_t answers = 0;
    // Of `answers`, what waits in the transport's queue.
    size_t queued = 0;
    // The principal its answers count for.
    std::string key;
  };

  struct Waiter {
    std::string key;
    size_t reserve = 0;
    // An answer begun, waiting to grow.
    bool growing = false;
    // When it began to wait: of accounts holding as much, the first goes
    // first.
    uint64_t order = 0;
  };

  // Takes the entry's answers off its principal's count.
  void ForgetAnswers(const Entry& entry);
  size_t AnswersHeldByKey(std::string_view key) const;
  // An answer counting `reserve` fits beside what is held and `promised`
  // to connections already woken.
  bool Fits(size_t reserve, size_t promised) const;
  // Notes the connection as waiting, or says it may go; shared by
  // MayStartAnswer and MayGrowAnswer.
  bool MayTake(LedgerHolderId id, const Principal& who, size_t reserve,
               bool growing);
  // All the answers hold belongs to answers waiting to grow (with `id`'s
  // own, which asks), none of it output queued for a client: none would
  // give room back.
  bool OnlyGrowersHold(LedgerHolderId id) const;
  // `a` goes before `b`: its account holds less queued for sending; or as
  // much, and it begins an answer where `b`'s grows; or of two answers
  // begun it was begun first; or of two new ones it waits longer. (Answers
  // begun grow in the order they began, so that they are finished one
  // after another rather than all built half-way side by side.)
  bool Ahead(const Waiter& a, const Waiter& b) const;
  // Wakes the waiting connections whose answers fit now, in their turn.
  void WakeWaiting();
  // Wakes the connections waiting for the answers of `key` to shrink.
  void WakeShareWaiting(std::string_view key);

  LedgerPool pool_;
  // Of `pool_`'s size, what the answers may hold together.
  const size_t answers_budget_;
  // The connection whose answer grows past the budget; 0: none.
  LedgerHolderId overdraft_ = 0;
  // When each connection's answer being built began: those begun first
  // grow first, so that answers are finished one after another rather
  // than all built half-way side by side.
  std::map<LedgerHolderId, uint64_t> answer_began_;
  uint64_t next_answer_ = 0;
  std::map<LedgerHolderId, Entry> connections_;
  // Answers held, and of them queued for sending, by principal key; no
  // zeros.
  std::map<std::string, size_t, std::less<>> answers_;
  std::map<std::string, size_t, std::less<>> queued_;
  size_t answers_total_ = 0;
  // Connections whose next answer waits for room.
  std::map<LedgerHolderId, Waiter> waiting_;
  uint64_t next_order_ = 0;
  // Connections whose next request waits for their account's answers to
  // fall within its share, and whom they charge.
  std::map<LedgerHolderId, std::string> share_waiting_;
  LedgerHolderId last_id_ = 0;
};

using CreateSessionReply = std::function<void(const CreateSessionResult&)>;
using CreateSessionHandler = std::function<void(
    const protocol::Request& request, CreateSessionReply reply)>;
// Ends the session at its owner (normally destroying it).
using SessionDeletedHandler = std::function<void(SessionStub& session)>;

struct ServerConnectionContext {
  boost::asio::io_context& io_context_;
  // Message-oriented.
  std::unique_ptr<net::Transport> transport_;
  CreateSessionHandler create_session_handler_;
  SessionDeletedHandler session_deleted_handler_;
  // Told when the connection gains a session (true) and when it loses it
  // (false: log-off, a failed second login, the session ended by the
  // server), so that its owner puts a logged-off connection under the
  // rules of one that never logged in.
  std::function<void(bool logged_in)> session_state_handler_;
  // Shared by the connections of one server; null: no shared limit.
  std::shared_ptr<HeldBytesBudget> held_bytes_;
  // The door's limits: message sizes and output held before and after
  // login, the budget of held bytes, how long a message may take to arrive
  // and requests wait on a client that takes none of its answers.
  OperatorDoorLimits limits_;
  // Measures how long a message takes to arrive.
  const base::TickClock* tick_clock_ = base::DefaultTickClock();
};

class ServerConnection : public Connection,
                         private ServerConnectionContext,
                         private net::Transport::Delegate {
 public:
  // Before login a message and the output held are small
  // (`OperatorDoorLimits::max_message_size_without_session`,
  // `max_write_queue_size_without_session`): a login is a few dozen bytes,
  // while a parsed message may take a hundred times its size in memory. The
  // transport is told the limit in force, so that a larger frame is refused
  // from its announced length rather than buffered first, and a peer that
  // sends without reading does not make the server keep its answers up to
  // the transports' own cap.
  // Requests of one message. Each is answered, so a message of a million
  // tiny requests would make the server build a million answers; no client
  // sends that many at once, and a message with more closes the connection
  // unanswered.
  static constexpr size_t kMaxRequestsPerMessage = 10000;
  // Bytes of further messages kept while one is being served. A client
  // that sends more ahead of its answers is closed: it does not take them.
  static constexpr size_t kMaxInputAhead = size_t{16} * 1024 * 1024;
  // No further request is served while the transport holds this much for
  // sending (woken as the transport sends it), nor while the account's
  // answers, built or not yet sent, on all its connections, are past its
  // share of the held bytes (`held_bytes_share`; woken by the budget as
  // they shrink).
  static constexpr size_t kMaxOutputAhead = 1024 * 1024;
  // While the transport holds kMaxOutputAhead or more, whether its client
  // takes any is looked at this often. A client that takes nothing of its
  // output for `limits_.max_output_stall` while its own requests, or the
  // answers of others (`HeldBytesBudget`), wait on it is closed, its
  // session kept detached: it holds its requests and the server's answers
  // without reading them. One that takes some, however slowly and however
  // many answers it has queued, is not; nor is one that waits on the
  // budget with nothing of its own to take.
  static constexpr int64_t kOutputCheckNs = 100000000;
  // Work of one io turn: each message and request counts one, and each
  // node a request names.
  static constexpr size_t kMaxWorkPerTurn = 10000;
  // Bytes of messages checked (each request parsed and dropped) in one io
  // turn: a message of 16 MiB is checked over a few dozen turns.
  static constexpr size_t kMaxScanPerTurn = 512 * 1024;

  // Opens the transport; the object lives until it deletes itself.
  explicit ServerConnection(ServerConnectionContext&& context);
  // Detaches the attached session, if any.
  ~ServerConnection() override;

  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Connection:
  void Send(const protocol::Message& message) override;
  void SendSerialized(std::string_view message) override;
  void ResetSession(const SessionStub& session) override;
  void OnSessionReady() override;
  bool HoldAnswer(size_t before, size_t now) override;
  bool AnswerRoom(size_t will_hold, std::function<void()> go_on) override;

  SessionStub* session() const { return session_; }
  // False once the connection has closed and waits to be deleted.
  bool alive() const { return alive_ != nullptr; }
  // Expires when the connection closes; while it has not, the connection
  // exists. Lets an owner of many connections track them.
  std::weak_ptr<bool> liveness() const { return alive_; }

  // Counts what the connection holds now into the shared budget (its peer
  // may have taken some of its answers since), which may close connections
  // past it. Run as input arrives and after each send, and by the owner
  // from time to time for connections that do neither.
  void ChargeHeldBytes();
  // Closes the connection when a message has been arriving for
  // `limits_.max_message_time`; run by the owner from time to time.
  void CheckMessageTime();

  // Detaches the session, closes the transport and posts the deletion.
  // Once only; the liveness flag is released at once.
  void Close();

 private:
  friend class HeldBytesBudget;

  // Closed by the budget of held bytes, with a warning in the session log.
  void CloseOverBudget();
  // Looks at the output held for sending every kOutputCheckNs while it is
  // kMaxOutputAhead or more (`CheckOutput`).
  void ArmOutputCheck();
  // Counts what the transport holds again; once it falls below
  // kMaxOutputAhead, serves what waited on it. While it does not, closes
  // the connection when its client has taken none of it for
  // `limits_.max_output_stall` and requests, its own or others', wait on
  // it (it would keep the room from them for good).
  void CheckOutput();
  // The budget has room for the answer it waits to begin, or its
  // account's answers shrank: serves again, from a task of its own.
  void WakeForRoom();
  // Closes the connection of a client that takes none of its output,
  // dropping what its transport holds for sending.
  void DropOutputAndClose();
  // The answer counted ahead (`answer_reserve_`) has been sent, or none is
  // being built any more: it counts no more.
  void ReleaseAnswerReserve();

  // net::Transport::Delegate:
  void OnTransportClosed(net::Error error) override;
  void OnTransportMessageReceived(const char* data, size_t size) override;
  void OnTransportInputHeld() override;
  void OnTransportOutputHeld() override;
  void OnTransportOutputSent() override;

  // Makes the next message waiting the one served.
  void BeginMessage();
  // Checks the message, up to kMaxScanPerTurn a turn; once it is checked
  // whole, performs its logins and log-offs. False when the connection
  // closed.
  bool ScanStep();
  // Serves what waits, until it must wait or the turn's work is done.
  void Serve();
  // Serve from a task of its own (once until it runs).
  void PostServe();
  // Adds to the work of this io turn.
  void CountWork(size_t work);
  // Gives the turn's budgets back once the turn is over.
  void StartTurn();
  // While requests wait on the `held` bytes for sending: false once the
  // client has taken none of its output for `limits_.max_output_stall`.
  bool OutputMoves(size_t held);
  // The account's answers are past its share of the held bytes: the next
  // request waits.
  bool AnswersPastShare() const;
  // Writes a serialised message, closing the connection on failure.
  void Write(const char* data, size_t size);

  // The requests of the message go to the session attached now.
  void TakeServingSession();
  // Before login anything but a login is answered once and the connection
  // closed.
  void RefuseBeforeLogin(const protocol::Request& request);
  void HandleCreateSession(const protocol::Request& request);
  void OnCreateSessionResult(uint32_t request_id,
                             const CreateSessionResult& result);
  void HandleDeleteSession(const protocol::Request& request);
  // Tells the transport the largest message taken and the most output held
  // in the current state, and whether its peer is logged in.
  void ApplyMessageLimit();

  // Serialised messages; capacity above this is released after each send.
  static constexpr size_t kKeptBufferSize = 64 * 1024;
  std::string send_buffer_;

  // Messages received and not yet begun, and their bytes together.
  std::deque<std::string> input_ahead_;
  size_t input_ahead_bytes_ = 0;
  // The message being served: its bytes and where its requests lie in
  // them. Empty spans: none is.
  struct Span {
    size_t offset;
    size_t size;
  };
  std::string message_;
  std::vector<Span> request_spans_;
  size_t next_request_ = 0;
  // The session the message came to; its requests go to no other.
  std::weak_ptr<SessionStub> serving_session_;
  // A request being parsed; kept to reuse its memory.
  std::unique_ptr<protocol::Request> request_;
  // Work done in this io turn, against kMaxWorkPerTurn, and bytes of
  // messages checked, against kMaxScanPerTurn.
  size_t turn_work_ = 0;
  size_t turn_scan_bytes_ = 0;
  bool turn_reset_posted_ = false;
  // The message being checked: how far, its requests so far, and those
  // that log in or off.
  bool scanning_ = false;
  size_t scan_position_ = 0;
  size_t scan_requests_ = 0;
  std::vector<Span> logins_;
  // The message came without a session: it may only log in.
  bool before_login_ = false;
  // Logins handed to the owner and not yet answered: nothing further is
  // served until they are.
  size_t logins_pending_ = 0;
  bool in_serve_ = false;
  // Since when requests wait on output, and what was held and had been
  // sent when the client last took some of it.
  std::optional<base::TimeTicks> stall_since_;
  size_t stall_held_ = 0;
  uint64_t stall_sent_ = 0;
  // Bytes the session's answers hold while they are built.
  size_t answer_bytes_ = 0;
  // The room granted to the answer being built, counted until it is sent:
  // for a Read or Browse, by its request's size at first, then in steps as
  // it grows (`AnswerRoom`).
  size_t answer_reserve_ = 0;
  // The answer waits for room to grow: run once it may ask again.
  std::function<void()> answer_go_on_;
  // Runs `answer_go_on_` from a task of its own, if set.
  void PostAnswerGoOn();
  // `request_` holds the request at `next_request_`, parsed while it waits
  // for room for its answer.
  bool request_parsed_ = false;
  bool serve_posted_ = false;
  // Requests wait for the transport to hold less than kMaxOutputAhead.
  bool waits_on_output_ = false;
  bool output_sent_posted_ = false;
  // Runs CheckOutput.
  Timer output_timer_;
  bool output_check_armed_ = false;

  SessionStub* session_ = nullptr;
  // Its place in `held_bytes_`, and whom it charges: the address group of
  // its peer, the session's account once logged in.
  LedgerHolderId held_bytes_id_ = 0;
  Principal principal_;
  // Since when the message arriving has been arriving.
  std::optional<base::TimeTicks> message_since_;
  // The state last told to `session_state_handler_`.
  bool logged_in_ = false;
  // Message handling and login replies hold weak references.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

#endif  // SERVER_SESSIONS_SERVER_CONNECTION_H_
