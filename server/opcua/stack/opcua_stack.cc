#include "server/opcua/stack/opcua_stack.h"

#include <algorithm>
#include <unordered_map>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/threading/platform_thread.h"
#include "base/time/tick_clock.h"
#include "net/base/address_key.h"
#include "server/ledger/admission.h"
#include "server/logging/log.h"
#include "server/ledger/connection_rate.h"
#include "server/ledger/refusal_log.h"
#include "server/opcua/stack/opcua_codec.h"
#include "server/opcua/stack/opcua_secure_channel.h"
#include "server/opcua/stack/opcua_warning_limiter.h"

namespace opcua_stack_detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// How often the time-outs of channels are looked at.
constexpr std::chrono::milliseconds kSweepPeriod(250);
// A channel that heard nothing and answered nothing this long waits on its
// client: an honest client sends its next step within a round trip.
const base::TimeDelta kWaitingOnClient = base::TimeDelta::FromMilliseconds(100);
// A closed connection sends what it had queued for at most this long.
constexpr std::chrono::seconds kFlushTimeLimit(5);
constexpr uint16_t kDefaultPort = 4840;

std::atomic<uint32_t> g_trace_level{0};
std::atomic<OpcUa_Test_PfnTee> g_tee{nullptr};
std::atomic<void*> g_tee_data{nullptr};
// Why the sweeps closed channels, for the tests.
std::atomic<uint64_t> g_idle_closes{0};
std::atomic<uint64_t> g_unfinished_closes{0};
std::atomic<uint64_t> g_sweeps{0};

void Trace(uint32_t level, const std::string& text) {
  if (!(g_trace_level.load(std::memory_order_relaxed) & level)) return;
  if (level & OPCUA_TRACE_LEVEL_ERROR)
    LOG(ERROR) << "OPC UA: " << text;
  else if (level & OPCUA_TRACE_LEVEL_WARNING)
    LOG(WARNING) << "OPC UA: " << text;
  else if (level & (OPCUA_TRACE_LEVEL_SYSTEM | OPCUA_TRACE_LEVEL_INFO))
    LOG(INFO) << "OPC UA: " << text;
  else if (level & OPCUA_TRACE_LEVEL_DEBUG)
    LOG(INFO) << "OPC UA debug: " << text;
  else
    LOG(INFO) << "OPC UA frame: " << text;
}

std::string HexDump(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  size_t n = std::min<size_t>(size, 256);
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
    out.push_back(' ');
  }
  if (n < size) out += "...";
  return out;
}

std::string StatusText(OpcUa_StatusCode status) {
  char buffer[16];
  snprintf(buffer, sizeof(buffer), "0x%08X", status);
  return buffer;
}

struct StackCore {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{
      io.get_executor()};
  std::thread thread;
  std::thread::id thread_id;
};

class Connection;
struct EndpointState;

void KeepHeldBytesWithinBudget(EndpointState& endpoint, Connection& changed);
// Applies what the admission's line decided, soon, on the stack thread: a
// place freed while a connection closes goes to a waiter at once, and the
// waiter's connection starts outside the closing one.
void PostLineMoves(EndpointState& endpoint);

// The server's one admission rule (`Admission`), with the endpoint's
// figures: the caps on all connections bound file descriptors; a channel
// is spared for the minimal grace from its connect, and one younger than
// the handshake time goes only when no older one may.
AdmissionLimits PreSessionAdmissionLimits(const OpcUaLimits& limits) {
  AdmissionLimits admission;
  admission.places = limits.max_pre_session_channels;
  admission.group_share = limits.pre_session_group_share;
  admission.address_share = limits.pre_session_member_share;
  admission.rate = limits.connection_rate;
  admission.grace = limits.pre_session_min_grace;
  admission.preferred_age = limits.handshake_time;
  admission.least_grace = limits.pre_session_least_grace;
  admission.max_wait = limits.pre_session_wait;
  admission.waiting = limits.pre_session_waiting;
  admission.short_session = limits.short_session;
  admission.max_connections = limits.max_connections;
  admission.max_connections_per_address = limits.max_connections_per_address;
  return admission;
}

// No principal keeps a floor of it: however many principals hold a little
// each, the one holding the most gives way first. The share (half the
// budget) only tells the answers a client is reading, which are shed after
// every unfinished request, from those past it, which are not.
LedgerPool::Limits HeldBytesPoolLimits(const OpcUaLimits& limits) {
  LedgerPool::Limits pool;
  pool.size = limits.held_bytes_budget;
  pool.share = std::max<size_t>(1, limits.held_bytes_budget / 2);
  return pool;
}

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  // Declared first so that the io_context outlives the sockets below.
  std::shared_ptr<StackCore> core;
  uint32_t id = 0;
  std::vector<const OpcUa_ServiceType*> rows;
  OpcUa_Endpoint_PfnEndpointCallback callback = nullptr;
  void* callback_data = nullptr;
  std::atomic<bool> open{false};
  std::atomic<bool> closed{false};
  std::atomic<uint16_t> port{0};
  std::atomic<const base::TickClock*> clock{base::DefaultTickClock()};
  // Guarded by g_mutex; called on the stack thread outside it.
  OpcUa_Endpoint_ChannelSessionQuery session_query;
  // Why the last Open failed to listen; written and read by the opener.
  std::string open_error;
  // The addresses and port bound ("0.0.0.0:4840", "[::]:4840"); written
  // by Open before `open`, read by the opener.
  std::vector<std::string> listening;
  // Stack thread only.
  OpcUaLimits limits;
  // Who gets a place among the channels without an activated session
  // (one place each, by address group), whose place it takes, and how fast
  // each address and group opens connections, counted at accept.
  Admission admission{PreSessionAdmissionLimits(limits),
                      "OPC UA channels without a session"};
  // Refusals at accept, by limit and address, for their Warnings.
  RefusalLog refusals;
  // Newcomers kept unanswered in the admission's line, by id: their
  // sockets, their Hello unread, and their addresses.
  struct Waiting {
    tcp::socket socket;
    std::string peer;
    Admission::Refusal refusal = Admission::Refusal::kFull;
  };
  std::unordered_map<uint32_t, Waiting> waiting;
  // A pass applying the line's moves is posted.
  bool line_posted = false;
  // What connections hold (unfinished messages, unsent answers), by the
  // principal holding each channel. One connection may hold a 16 MiB
  // message each way, a hundred of them over 3 GB: past the budget, the
  // principal holding the most sheds its connection holding the most, so
  // that clients holding little go on, however the one holding much has
  // spread itself over channels (see KeepHeldBytesWithinBudget).
  LedgerPool held_bytes{HeldBytesPoolLimits(limits), "OPC UA held bytes"};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::unique_ptr<asio::steady_timer> sweep;
  std::set<std::shared_ptr<Connection>> connections;
  // Closed connections still sending what they had queued (an ERR, or the
  // answers before a CloseSecureChannel): they count for the budget of
  // held bytes until their socket closes.
  std::set<std::shared_ptr<Connection>> flushing;
  uint32_t next_channel_id = 1;
};

struct ContextRecord {
  uint32_t endpoint = 0;
  std::weak_ptr<Connection> connection;
  uint32_t request_id = 0;
  uint32_t request_handle = 0;
  uint32_t channel_id = 0;
  std::string peer_address;
  // The largest response body the channel may send back.
  uint32_t max_response_size = 0;
};

struct TimerState {
  std::shared_ptr<StackCore> core;
  asio::steady_timer timer;
  uint32_t id = 0;
  std::chrono::milliseconds interval;
  OpcUa_P_Timer_Callback callback;
  OpcUa_P_Timer_Callback kill_callback;
  void* data;
  std::chrono::steady_clock::time_point next;
  std::chrono::steady_clock::time_point last;
  // A timer on a test's clock ticks only when that clock is moved
  // (OpcUa_RunDueOnClock), when its reading reaches `due`; null for the
  // default clock, whose timers wait on the stack thread's steady timers.
  const base::TickClock* clock = nullptr;
  base::TimeTicks due;

  std::mutex mutex;
  std::condition_variable idle;
  bool deleted = false;
  bool running = false;
  bool killed = false;
  bool stopped = false;  // the stack shut down; stack thread only
  std::thread::id running_thread;

  explicit TimerState(std::shared_ptr<StackCore> c)
      : core(std::move(c)), timer(core->io) {}
};

// Process-wide stack state.
std::mutex g_mutex;
std::shared_ptr<StackCore> g_core;
ChannelLimits g_limits;
uint32_t g_next_id = 1;
std::map<uint32_t, std::shared_ptr<EndpointState>> g_endpoints;
std::map<uint32_t, ContextRecord> g_contexts;
std::map<uint32_t, std::shared_ptr<TimerState>> g_timers;
std::atomic<uint32_t> g_next_connection_id{1};

uint32_t NextIdLocked() {
  uint32_t id = g_next_id++;
  if (g_next_id == 0) g_next_id = 1;
  return id;
}

bool OnStackThread(const StackCore& core) {
  return core.thread_id == std::this_thread::get_id();
}

// Runs `task` on the stack thread and waits for it; inline when called there
// or when the thread has stopped (nothing else touches the objects then).
template <typename Task>
void RunOnStack(const std::shared_ptr<StackCore>& core, Task task) {
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!core || g_core != core || OnStackThread(*core)) {
    lock.unlock();
    task();
    return;
  }
  std::promise<void> done;
  asio::post(core->io, [&task, &done] {
    task();
    done.set_value();
  });
  lock.unlock();
  done.get_future().wait();
}

class Connection : public SecureChannel::Delegate,
                   public std::enable_shared_from_this<Connection> {
 public:
  // `id`: what the admission admitted it as.
  Connection(std::shared_ptr<EndpointState> endpoint, tcp::socket socket,
             uint32_t channel_id, uint32_t id, std::string peer_address)
      : endpoint_(std::move(endpoint)),
        socket_(std::move(socket)),
        deadline_(endpoint_->core->io),
        channel_(this, channel_id, g_limits),
        id_(id),
        peer_address_(std::move(peer_address)),
        peer_key_(net::AddressKey(peer_address_)),
        principal_(Principal::ForAddress(peer_address_)),
        deadlines_(endpoint_->limits) {}

  void Start() {
    last_heard_ = Now();
    read_buffer_.resize(65536);
    ArmDeadline(endpoint_->limits.handshake_time, "no HEL in time, closing");
    Read();
  }

  bool closed() const { return closed_.load(); }
  // Grows with every connection accepted: the lower, the older.
  uint32_t id() const { return id_; }
  const std::string& peer_address() const { return peer_address_; }
  // What the per-address caps count it under.
  const std::string& peer_key() const { return peer_key_; }
  // Who holds it: its address group, or the user of a session activated on
  // it.
  const Principal& principal() const { return principal_; }
  // Charges what it holds now to its principal in the endpoint's budget.
  void ChargeHeldBytes() {
    if (!socket_.is_open()) return;
    endpoint_->held_bytes.Set(principal_, id_, held_bytes(), Now());
  }
  uint32_t channel_id() const { return channel_.channel_id(); }
  bool session_active() const { return channel_.session_active(); }
  bool assembling() const { return channel_.assembling(); }
  // Whether it waits on its client at `now`: nothing of its is being
  // answered, written or assembled, and it heard nothing and answered
  // nothing for `after`.
  bool WaitsOnClient(base::TimeTicks now, base::TimeDelta after) const {
    if (closed_ || !queue_.empty() || channel_.assembling()) return false;
    if (now - std::max(last_heard_, last_answered_) < after) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    return contexts_.empty();
  }
  // Its unfinished message and its answers not yet written; once closed,
  // what it still sends.
  size_t held_bytes() const {
    return queued_bytes_ + (closed_ ? 0 : channel_.assembly_capacity());
  }

  // Closes it now, dropping what it holds, whether it was open or still
  // sending its last bytes.
  void Drop() {
    if (closed_)
      CloseSocket();
    else
      Shutdown(false);
  }

  // Asks the endpoint's owner whether a session is activated on the
  // channel now, and applies the answer; stack thread. A channel whose last
  // session ended falls under the caps on connections without a session
  // again: past them it is closed by the next sweep.
  void RefreshSessionActive() {
    if (closed_) return;
    OpcUa_Endpoint_ChannelSessionQuery query;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      query = endpoint_->session_query;
    }
    std::optional<Principal> holder;
    if (query) holder = query(channel_.channel_id());
    if (closed_) return;
    const bool active = holder.has_value();
    principal_ =
        active ? std::move(*holder) : Principal::ForAddress(peer_address_);
    endpoint_->held_bytes.Move(id_, principal_);
    if (active == channel_.session_active()) return;
    channel_.SetSessionActive(active);
    over_pre_session_cap_ = false;
    if (active) {
      // An anonymous session's channel is held by its address group (or
      // by the anonymous account): no user logged in, and no rank is
      // earned.
      const bool anonymous = !principal_.is_user() ||
                             principal_.key == Principal::ForAnonymous().key;
      endpoint_->admission.LoggedIn(id_, Now(),
                                    principal_.full_rights
                                        ? Admission::Login::kFullRights
                                    : anonymous ? Admission::Login::kAnonymous
                                                : Admission::Login::kUser);
      PostLineMoves(*endpoint_);
      return;
    }
    deadlines_.OnSessionEnded(Now());
    // Its place again, its grace counted from its connect; past the
    // number of places it is closed.
    over_pre_session_cap_ = endpoint_->admission.LoggedOff(id_, Now());
  }

  // Closes a channel that no session uses, or whose message has been
  // unfinished for too long before any session; stack thread.
  void Sweep() {
    if (closed_) return;
    if (deadline_at_ && Now() >= *deadline_at_) {
      Trace(OPCUA_TRACE_LEVEL_WARNING, deadline_reason_);
      Shutdown(false);
      return;
    }
    if (over_pre_session_cap_ && !channel_.session_active()) {
      static WarningLimiter* const over = new WarningLimiter(
          "Secure channel closed: its last session ended while the "
          "connections without a session were at their cap");
      over->Count();
      Shutdown(false);
      return;
    }
    switch (deadlines_.Check(channel_, Now())) {
      case PreSessionDeadlines::Expired::kNone:
        return;
      case PreSessionDeadlines::Expired::kIdleChannel: {
        static WarningLimiter* const idle = new WarningLimiter(
            "Secure channel closed: no session activated on it for 30 s");
        idle->Count();
        ++g_idle_closes;
        break;
      }
      case PreSessionDeadlines::Expired::kUnfinishedMessage: {
        static WarningLimiter* const unfinished = new WarningLimiter(
            "Secure channel closed: a chunked message was not completed in "
            "time");
        unfinished->Count();
        ++g_unfinished_closes;
        break;
      }
    }
    Shutdown(false);
  }

  // Drops the connection; with `flush` the queued bytes go out first.
  void Shutdown(bool flush) {
    if (closed_.exchange(true)) return;
    deadline_.cancel();
    endpoint_->admission.Closed(id_, Now(), /*given_up=*/false);
    PostLineMoves(*endpoint_);
    ChargeHeldBytes();
    DropContexts();
    endpoint_->connections.erase(shared_from_this());
    if (channel_open_ && endpoint_->callback) {
      endpoint_->callback(endpoint_->id, endpoint_->callback_data,
                          OpcUa_Endpoint_Event_SecureChannelClosed, OpcUa_Good,
                          channel_.channel_id());
    }
    if (!flush || queue_.empty()) {
      CloseSocket();
      return;
    }
    endpoint_->flushing.insert(shared_from_this());
    std::weak_ptr<Connection> weak = weak_from_this();
    deadline_.expires_after(kFlushTimeLimit);
    deadline_.async_wait([weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!ec && self) self->CloseSocket();
    });
  }

  // An answer encoded by EndSendResponse; stack thread.
  void Deliver(uint32_t request_id, uint32_t request_handle,
               const std::string& body) {
    channel_.OnRequestDone();
    if (!closed_) channel_.SendResponse(request_id, request_handle, body);
  }

  void ForgetContext(uint32_t context) { contexts_.erase(context); }

  // SecureChannel::Delegate:
  void SendBytes(std::string bytes) override {
    if (CloseSocketPending()) return;
    Tee(false, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    Trace(OPCUA_TRACE_LEVEL_CONTENT,
          "sent " + HexDump(reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size()));
    if (queued_bytes_ + bytes.size() > endpoint_->limits.send_queue_bytes) {
      Trace(OPCUA_TRACE_LEVEL_WARNING, "send queue full, closing connection");
      Shutdown(false);
      return;
    }
    queued_bytes_ += bytes.size();
    queue_.push_back(std::move(bytes));
    if (queue_.size() == 1) Write();
    KeepHeldBytesWithinBudget(*endpoint_, *this);
  }

  // The client closed its channel, or broke the protocol.
  void CloseConnection(OpcUa_StatusCode reason) override {
    if (OpcUa_IsBad(reason))
      Trace(OPCUA_TRACE_LEVEL_WARNING,
            "connection closed with " + StatusText(reason));
    NoteClosedByClient();
    Shutdown(true);
  }

  bool HasService(uint32_t request_type_id) override {
    return FindRow(request_type_id) != nullptr;
  }

  void DispatchRequest(uint32_t request_id, uint32_t request_handle,
                       const OpcUa_EncodeableType* type,
                       void* request) override {
    const OpcUa_ServiceType* row = FindRow(type->TypeId);
    if (endpoint_->closed || !row || !row->BeginInvoke) {
      OpcUa_EncodeableObject_Delete(type, &request);
      channel_.OnRequestDone();
      return;
    }
    uint32_t context;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      context = NextIdLocked();
      g_contexts[context] = ContextRecord{endpoint_->id,
                                          weak_from_this(),
                                          request_id,
                                          request_handle,
                                          channel_.channel_id(),
                                          peer_address_,
                                          channel_.max_response_size()};
      contexts_.insert(context);
    }
    Trace(OPCUA_TRACE_LEVEL_DEBUG, std::string("request ") + type->TypeName);
    OpcUa_StatusCode status = OpcUa_BadInternalError;
    try {
      status = row->BeginInvoke(endpoint_->id, context, &request, type);
    } catch (...) {
      Trace(OPCUA_TRACE_LEVEL_ERROR,
            std::string("exception in service ") + type->TypeName);
    }
    if (request) OpcUa_EncodeableObject_Delete(type, &request);
    if (OpcUa_IsBad(status)) {
      bool unanswered;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        unanswered = g_contexts.erase(context) > 0;
        contexts_.erase(context);
      }
      if (unanswered && !closed_) {
        channel_.OnRequestDone();
        channel_.SendFault(request_id, request_handle, status);
      }
    }
  }

  void OnHelloDone() override {
    ArmDeadline(endpoint_->limits.handshake_time,
                "no OpenSecureChannel in time, closing");
  }

  void OnChannelEvent(uint32_t event, uint32_t channel_id) override {
    deadlines_.OnChannelOpened(Now());
    channel_open_ = true;
    // A channel whose token expired without renewal is closed, with a
    // quarter of the lifetime allowed for a late renewal; at least 2.5 s,
    // as a client busy with a large request renews a short token late.
    const uint64_t lifetime = channel_.token_lifetime_ms();
    ArmDeadline(base::TimeDelta::FromMilliseconds(static_cast<int64_t>(
                    lifetime + std::max<uint64_t>(lifetime / 4, 2500))),
                "security token expired, closing");
    Trace(OPCUA_TRACE_LEVEL_INFO,
          (event == OpcUa_Endpoint_Event_SecureChannelRenewed
               ? "secure channel renewed: "
               : "secure channel opened: ") +
              std::to_string(channel_id));
    if (endpoint_->callback) {
      endpoint_->callback(endpoint_->id, endpoint_->callback_data,
                          OpcUa_Endpoint_Event(event), OpcUa_Good, channel_id);
    }
  }

 private:
  const OpcUa_ServiceType* FindRow(uint32_t type_id) const {
    for (const OpcUa_ServiceType* row : endpoint_->rows) {
      if (row->RequestTypeId == type_id) return row;
    }
    return nullptr;
  }

  bool CloseSocketPending() const { return !socket_.is_open(); }

  // A channel its client gives up (closes, or breaks) before any session
  // was activated on it counts against its address and group: see
  // `Admission`.
  void NoteClosedByClient() {
    if (closed_) return;
    endpoint_->admission.Closed(id_, Now(), /*given_up=*/true);
    PostLineMoves(*endpoint_);
  }

  base::TimeTicks Now() const { return endpoint_->clock.load()->NowTicks(); }

  // Closes the connection once `after` has passed on the endpoint's clock,
  // unless it is armed again before; the sweep looks.
  void ArmDeadline(base::TimeDelta after, const char* reason) {
    deadline_at_ = Now() + after;
    deadline_reason_ = reason;
  }

  void Tee(bool from_client, const uint8_t* data, size_t size) {
    if (OpcUa_Test_PfnTee tee = g_tee.load())
      tee(g_tee_data.load(), id_, from_client, data, size);
  }

  void DropContexts() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (uint32_t context : contexts_) g_contexts.erase(context);
    contexts_.clear();
  }

  void CloseSocket() {
    // The flushing set may hold the last reference.
    auto self = shared_from_this();
    endpoint_->flushing.erase(self);
    endpoint_->held_bytes.ReleaseAll(id_);
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    queue_.clear();
    queued_bytes_ = 0;
  }

  void Read() {
    auto self = shared_from_this();
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self](const boost::system::error_code& ec, size_t n) {
          if (self->closed_) return;
          if (ec) {
            self->NoteClosedByClient();
            self->Shutdown(false);
            return;
          }
          self->last_heard_ = self->Now();
          self->Tee(true, self->read_buffer_.data(), n);
          Trace(OPCUA_TRACE_LEVEL_CONTENT,
                "received " + HexDump(self->read_buffer_.data(), n));
          self->channel_.OnData(self->read_buffer_.data(), n);
          self->deadlines_.NoteAssembly(self->channel_, self->Now());
          KeepHeldBytesWithinBudget(*self->endpoint_, *self);
          if (!self->closed_) self->Read();
        });
  }

  void Write() {
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self](const boost::system::error_code& ec, size_t) {
                        if (self->queue_.empty()) return;
                        self->queued_bytes_ -= self->queue_.front().size();
                        self->queue_.pop_front();
                        self->ChargeHeldBytes();
                        if (ec) {
                          self->Shutdown(false);
                          self->CloseSocket();
                          return;
                        }
                        self->last_answered_ = self->Now();
                        if (!self->queue_.empty()) {
                          self->Write();
                        } else if (self->closed_) {
                          self->CloseSocket();
                        }
                      });
  }

  std::shared_ptr<EndpointState> endpoint_;
  tcp::socket socket_;
  // How long a closed connection may go on sending what it had queued.
  asio::steady_timer deadline_;
  // The next step of the handshake, or the renewal of the token, on the
  // endpoint's clock.
  std::optional<base::TimeTicks> deadline_at_;
  const char* deadline_reason_ = "";
  SecureChannel channel_;
  const uint32_t id_;
  std::atomic<bool> closed_{false};
  bool channel_open_ = false;
  std::vector<uint8_t> read_buffer_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  std::set<uint32_t> contexts_;  // guarded by g_mutex
  // When it last read from its client, and last wrote to it.
  base::TimeTicks last_heard_;
  base::TimeTicks last_answered_;
  const std::string peer_address_;
  const std::string peer_key_;
  Principal principal_;
  PreSessionDeadlines deadlines_;
  bool over_pre_session_cap_ = false;
};

// Charges what `changed` holds now to its principal and, past the budget,
// closes connections by the rule of the largest until the rest fit; stack
// thread. Unfinished requests go first, of the principal holding the most
// in all (with them, the answers of a principal past its share of the
// budget); the answers a client reads within its share go only when no
// unfinished request is left, so that a slow reader is not closed for the
// messages others never finish. Whatever a connection holds grows only
// through its input or its answers, which both come here; what it sends off
// is given back as it goes.
void KeepHeldBytesWithinBudget(EndpointState& endpoint, Connection& changed) {
  LedgerPool& pool = endpoint.held_bytes;
  changed.ChargeHeldBytes();
  if (!pool.over_size()) return;
  std::map<LedgerHolderId, std::shared_ptr<Connection>> by_id;
  for (const auto* set : {&endpoint.connections, &endpoint.flushing}) {
    for (const auto& connection : *set) by_id[connection->id()] = connection;
  }
  const auto reading_within_share = [&](LedgerHolderId id) {
    auto it = by_id.find(id);
    if (it == by_id.end() || it->second->assembling()) return false;
    const auto who = pool.PrincipalOf(id);
    return who && pool.HeldBy(*who) <= pool.ShareOf(*who);
  };
  pool.ShedUntilWithinSize(
      [&](const LedgerPool::Shed& shed) {
        auto it = by_id.find(shed.holder);
        if (it == by_id.end()) return;
        std::shared_ptr<Connection> dropped = std::move(it->second);
        by_id.erase(it);
        static WarningLimiter* const over = new WarningLimiter(
            "Connection closed: the unfinished messages and unsent answers "
            "of all connections passed the endpoint's budget, and its "
            "client held the most of them");
        over->Count();
        dropped->Drop();
      },
      reading_within_share);
}

// The remote address of `socket` as text, IPv4-mapped addresses as IPv4;
// empty when the socket has none.
std::string PeerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return std::string();
  asio::ip::address address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

// Refuses `socket` with one ERR in a single small write, then closes it.
void RefuseConnection(tcp::socket& socket) {
  std::string err("ERRF");
  uint32_t size = 16, code = OpcUa_BadTcpServerTooBusy, reason = 0xFFFFFFFF;
  err.append(reinterpret_cast<const char*>(&size), 4);
  err.append(reinterpret_cast<const char*>(&code), 4);
  err.append(reinterpret_cast<const char*>(&reason), 4);
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.send(asio::buffer(err), MSG_NOSIGNAL, ignored);
  // What the client sent (its Hello, unread while it waited for a place)
  // is read away first: closing a socket with unread bytes resets it, and
  // a reset can reach the client before it has read the ERR.
  char unread[4096];
  for (int i = 0; i < 4; ++i) {
    boost::system::error_code error;
    if (socket.receive(asio::buffer(unread), 0, error) == 0 || error) break;
  }
  socket.close(ignored);
}

// Writes a refusal's Warning: the limit that refused, and the address or
// the summary of a minute.
void WriteRefusal(const RefusalLog::Line& line) {
  static BoostLogger* const logger = new BoostLogger(MakeBoostLogger("OpcUa"));
  WriteRefusalWarning(*logger, line,
                      "Connection refused: too many connections "
                      "(BadTcpServerTooBusy)");
}

// Counts a connection from `peer` refused at accept.
void CountRefusal(EndpointState& endpoint,
                  Admission::Refusal refusal,
                  const std::string& peer) {
  const OpcUaLimits& limits = endpoint.limits;
  size_t figure = limits.max_pre_session_channels;
  switch (refusal) {
    case Admission::Refusal::kConnections:
      figure = limits.max_connections;
      break;
    case Admission::Refusal::kAddressConnections:
      figure = limits.max_connections_per_address;
      break;
    case Admission::Refusal::kGroupShare:
      figure = limits.pre_session_group_share;
      break;
    case Admission::Refusal::kAddressShare:
      figure = limits.pre_session_member_share;
      break;
    case Admission::Refusal::kRate:
      figure = limits.connection_rate.address_burst;
      break;
    case Admission::Refusal::kAbandoning:
      figure = limits.connection_rate.abandoned_by_address;
      break;
    default:
      break;
  }
  for (const auto& line :
       endpoint.refusals.Count(Admission::RefusalName(refusal), "", peer,
                               figure, endpoint.clock.load()->NowTicks()))
    WriteRefusal(line);
}

// Closes the connection whose place went to a newcomer or a waiter.
void CloseTakenPlace(EndpointState& endpoint, LedgerHolderId take) {
  std::shared_ptr<Connection> place;
  for (const auto& connection : endpoint.connections) {
    if (connection->id() == take) place = connection;
  }
  if (!place) return;
  static WarningLimiter* const taken = new WarningLimiter(
      "Secure channel without a session closed: its address group (or "
      "its address within the group) held the most of the channels "
      "without a session, and a connection holding fewer took the "
      "place of its oldest");
  taken->Count();
  place->Shutdown(false);
}

void StartConnection(EndpointState& endpoint, tcp::socket socket,
                     uint32_t id, std::string peer) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(
      endpoint.shared_from_this(), std::move(socket),
      endpoint.next_channel_id++, id, std::move(peer));
  endpoint.connections.insert(connection);
  connection->Start();
}

// Starts the waiters given a place, closes the connections whose place
// went to one, and refuses the waiters whose wait ran out.
void ApplyLineMoves(EndpointState& endpoint,
                    const Admission::LineMoves& moves) {
  for (LedgerHolderId take : moves.taken) CloseTakenPlace(endpoint, take);
  for (LedgerHolderId id : moves.admitted) {
    auto it = endpoint.waiting.find(static_cast<uint32_t>(id));
    if (it == endpoint.waiting.end()) continue;
    EndpointState::Waiting waiting = std::move(it->second);
    endpoint.waiting.erase(it);
    if (endpoint.closed || !endpoint.admission.Knows(id)) {
      RefuseConnection(waiting.socket);
      continue;
    }
    StartConnection(endpoint, std::move(waiting.socket),
                    static_cast<uint32_t>(id), std::move(waiting.peer));
  }
  for (const auto& [id, refusal] : moves.refused) {
    auto it = endpoint.waiting.find(static_cast<uint32_t>(id));
    if (it == endpoint.waiting.end()) continue;
    RefuseConnection(it->second.socket);
    CountRefusal(endpoint, refusal, it->second.peer);
    endpoint.waiting.erase(it);
  }
}

void PostLineMoves(EndpointState& endpoint) {
  if (endpoint.line_posted || endpoint.closed) return;
  endpoint.line_posted = true;
  std::weak_ptr<EndpointState> weak = endpoint.weak_from_this();
  asio::post(endpoint.core->io, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->line_posted = false;
    if (!self->closed)
      ApplyLineMoves(*self, self->admission.TakeMoves());
  });
}

// Whether the connection `holder` waits on its client at `now`: asked only
// when every place is held; the connections by id are gathered once.
class WaitsOnClientAt {
 public:
  WaitsOnClientAt(const EndpointState& endpoint, base::TimeTicks now)
      : endpoint_(endpoint), now_(now) {}
  bool operator()(LedgerHolderId holder) {
    if (by_id_.empty()) {
      for (const auto& connection : endpoint_.connections)
        by_id_.emplace(connection->id(), connection.get());
    }
    auto it = by_id_.find(static_cast<uint32_t>(holder));
    return it != by_id_.end() &&
           it->second->WaitsOnClient(now_, kWaitingOnClient);
  }

 private:
  const EndpointState& endpoint_;
  base::TimeTicks now_;
  std::unordered_map<uint32_t, const Connection*> by_id_;
};

// Applies the time-outs of every connection of `endpoint`; stack thread.
void SweepOnce(EndpointState& endpoint) {
  if (endpoint.closed || !endpoint.sweep) return;
  // Copied: a sweep may close connections, which leave the set.
  auto connections = endpoint.connections;
  for (const auto& connection : connections) connection->Sweep();
  // Waiters try again in turn; those whose wait ran out are refused.
  const base::TimeTicks now = endpoint.clock.load()->NowTicks();
  WaitsOnClientAt waits_at(endpoint, now);
  ApplyLineMoves(endpoint,
                 endpoint.admission.MoveLine(
                     now, {}, [&waits_at](LedgerHolderId holder) {
                       return waits_at(holder);
                     }));
  // Refusals that stopped inside their minute.
  for (const auto& line :
       endpoint.refusals.TakeDue(endpoint.clock.load()->NowTicks()))
    WriteRefusal(line);
  ++g_sweeps;
}

void SweepConnections(const std::shared_ptr<EndpointState>& endpoint) {
  if (endpoint->closed || !endpoint->sweep) return;
  SweepOnce(*endpoint);
  endpoint->sweep->expires_after(kSweepPeriod);
  std::weak_ptr<EndpointState> weak = endpoint;
  endpoint->sweep->async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!ec && self) SweepConnections(self);
  });
}

void Accept(const std::shared_ptr<EndpointState>& endpoint,
            tcp::acceptor* acceptor) {
  acceptor->async_accept([endpoint, acceptor](
                             const boost::system::error_code& ec,
                             tcp::socket socket) {
    if (endpoint->closed) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      Trace(OPCUA_TRACE_LEVEL_WARNING, "accept failed: " + ec.message());
      Accept(endpoint, acceptor);
      return;
    }
    std::string peer = PeerAddress(socket);
    const uint32_t id = g_next_connection_id++;
    const base::TimeTicks now = endpoint->clock.load()->NowTicks();
    // Asked only when every place is held.
    WaitsOnClientAt waits_at(*endpoint, now);
    auto waits = [&waits_at](LedgerHolderId holder) { return waits_at(holder); };
    const Admission::Decision decision =
        endpoint->admission.Admit(peer, id, now, {}, waits);
    if (decision.take) CloseTakenPlace(*endpoint, *decision.take);
    if (!decision.admitted()) {
      // Kept unanswered in the line while a place may free, or refused.
      const Admission::Queued queued =
          endpoint->admission.Wait(peer, id, decision.refusal, now);
      if (queued.displaced) {
        auto it = endpoint->waiting.find(
            static_cast<uint32_t>(*queued.displaced));
        if (it != endpoint->waiting.end()) {
          RefuseConnection(it->second.socket);
          CountRefusal(*endpoint, queued.displaced_refusal, it->second.peer);
          endpoint->waiting.erase(it);
        }
      }
      if (queued.waits) {
        endpoint->waiting.emplace(
            id, EndpointState::Waiting{std::move(socket), std::move(peer),
                                       decision.refusal});
      } else {
        RefuseConnection(socket);
        CountRefusal(*endpoint, decision.refusal, peer);
      }
    } else {
      StartConnection(*endpoint, std::move(socket), id, std::move(peer));
    }
    ApplyLineMoves(*endpoint, endpoint->admission.TakeMoves());
    Accept(endpoint, acceptor);
  });
}

void CloseEndpointOnStack(EndpointState& endpoint) {
  boost::system::error_code ec;
  for (auto& acceptor : endpoint.acceptors) acceptor->close(ec);
  if (endpoint.sweep) endpoint.sweep->cancel();
  // The waiters are refused, and counted before the refusals' last lines.
  for (auto& [id, waiting] : endpoint.waiting) {
    endpoint.admission.Closed(id, endpoint.clock.load()->NowTicks(), false);
    RefuseConnection(waiting.socket);
    CountRefusal(endpoint, waiting.refusal, waiting.peer);
  }
  endpoint.waiting.clear();
  // What the refusals counted since their last lines.
  for (const auto& line :
       endpoint.refusals.TakeDue(endpoint.clock.load()->NowTicks(), true))
    WriteRefusal(line);
  auto connections = endpoint.connections;
  for (const auto& connection : connections) connection->Shutdown(false);
  endpoint.connections.clear();

  auto flushing = endpoint.flushing;
  for (const auto& connection : flushing) connection->Drop();
}

bool ParseEndpointUrl(const char* url, std::string* host, uint16_t* port) {
  if (!url) return false;
  std::string text(url);
  static const char kScheme[] = "opc.tcp://";
  const size_t scheme_length = sizeof(kScheme) - 1;
  if (text.size() < scheme_length) return false;
  for (size_t i = 0; i < scheme_length; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i])
      return false;
  }
  size_t pos = scheme_length;
  size_t host_end;
  if (pos < text.size() && text[pos] == '[') {
    host_end = text.find(']', pos);
    if (host_end == std::string::npos || host_end == pos + 1) return false;
    *host = text.substr(pos + 1, host_end - pos - 1);
    pos = host_end + 1;
  } else {
    host_end = text.find_first_of(":/", pos);
    if (host_end == std::string::npos) host_end = text.size();
    if (host_end == pos) return false;
    *host = text.substr(pos, host_end - pos);
    pos = host_end;
    for (char c : *host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' &&
          c != '-' && c != '_')
        return false;
    }
  }
  *port = kDefaultPort;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    if (end == pos || end - pos > 5) return false;
    uint32_t value = 0;
    for (size_t i = pos; i < end; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      value = value * 10 + uint32_t(text[i] - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = uint16_t(value);
    pos = end;
  }
  return pos == text.size() || text[pos] == '/';
}

std::unique_ptr<tcp::acceptor> Listen(asio::io_context& io,
                                      const tcp::endpoint& where,
                                      boost::system::error_code& ec) {
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  acceptor->open(where.protocol(), ec);
  if (ec) return nullptr;
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (where.address().is_v6())
    acceptor->set_option(asio::ip::v6_only(true), ec);
  acceptor->bind(where, ec);
  if (ec) return nullptr;
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return acceptor;
}

std::shared_ptr<EndpointState> FindEndpoint(uint32_t id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_endpoints.find(id);
  return it == g_endpoints.end() ? nullptr : it->second;
}

void ArmTimer(const std::shared_ptr<TimerState>& state);

// Runs one tick of `state`; false when the timer was deleted meanwhile (or
// before), so that it is not armed again.
bool RunTimerCallback(const std::shared_ptr<TimerState>& state) {
  if (state->stopped) return false;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->deleted) return false;
    state->running = true;
    state->running_thread = std::this_thread::get_id();
  }
  auto now = std::chrono::steady_clock::now();
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - state->last);
  state->last = now;
  try {
    state->callback(state->data, state->id, uint32_t(elapsed.count()));
  } catch (...) {
    Trace(OPCUA_TRACE_LEVEL_ERROR, "exception in a timer callback");
  }
  bool deleted;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->running = false;
    deleted = state->deleted;
    // Deleted from its own callback: the callback data goes now, after the
    // callback has returned.
    if (deleted && !state->killed) {
      state->killed = true;
      if (state->kill_callback) state->kill_callback(state->data, state->id, 0);
    }
  }
  state->idle.notify_all();
  return !deleted;
}

void TimerTick(const std::shared_ptr<TimerState>& state) {
  if (!RunTimerCallback(state)) return;
  const auto now = std::chrono::steady_clock::now();
  state->next += state->interval;
  if (state->next < now) state->next = now + state->interval;
  ArmTimer(state);
}

void ArmTimer(const std::shared_ptr<TimerState>& state) {
  state->timer.expires_at(state->next);
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (!ec) TimerTick(state);
  });
}

// The timer on `clock` due first by `now`, or null; stack thread.
std::shared_ptr<TimerState> FirstDueTimer(const base::TickClock* clock,
                                          base::TimeTicks now) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::shared_ptr<TimerState> first;
  for (const auto& [id, timer] : g_timers) {
    if (timer->clock != clock || timer->stopped || timer->due > now) continue;
    if (!first || timer->due < first->due) first = timer;
  }
  return first;
}

}  // namespace
}  // namespace opcua_stack_detail

using namespace opcua_stack_detail;  // NOLINT: the C API is flat.

OpcUa_StatusCode OpcUa_P_Initialize(OpcUa_Handle* platform) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_core) return OpcUa_BadInvalidState;
  auto core = std::make_shared<StackCore>();
  std::promise<std::thread::id> started;
  try {
    core->thread = std::thread([raw = core.get(), &started] {
      base::PlatformThread::SetName("OpcUaStack");
      started.set_value(std::this_thread::get_id());
      for (;;) {
        try {
          raw->io.run();
          return;
        } catch (const std::exception& e) {
          LOG(ERROR) << "OPC UA stack task failed: " << e.what();
        }
      }
    });
  } catch (const std::system_error&) {
    return OpcUa_BadInternalError;
  }
  core->thread_id = started.get_future().get();
  g_core = core;
  if (platform) *platform = core.get();
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_Clean(OpcUa_Handle* platform) {
  std::shared_ptr<StackCore> core;
  std::vector<std::shared_ptr<EndpointState>> endpoints;
  std::vector<std::shared_ptr<TimerState>> timers;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_core) return OpcUa_BadInvalidState;
    if (OnStackThread(*g_core)) return OpcUa_BadInvalidState;
    core = std::move(g_core);
    for (auto& [id, endpoint] : g_endpoints) {
      if (endpoint->core == core) endpoints.push_back(endpoint);
    }
    for (auto& [id, timer] : g_timers) {
      if (timer->core == core) timers.push_back(timer);
    }
    g_contexts.clear();
  }
  asio::post(core->io, [core_raw = core.get(), endpoints, timers] {
    for (const auto& endpoint : endpoints) {
      endpoint->closed = true;
      CloseEndpointOnStack(*endpoint);
    }
    for (const auto& timer : timers) {
      timer->stopped = true;
      timer->timer.cancel();
    }
  });
  core->work.reset();
  core->thread.join();
  if (platform) *platform = nullptr;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_ProxyStub_Initialize(
    OpcUa_Handle platform, const OpcUa_ProxyStubConfiguration* config) {
  if (!config) return OpcUa_BadInvalidArgument;
  auto pick = [](int32_t value, uint32_t fallback) {
    return value < 0 ? fallback : uint32_t(value);
  };
  ChannelLimits limits;
  OpcUa_EncodingLimits defaults = OpcUa_EncodingLimits_Default();
  limits.encoding.MaxStringLength = int32_t(
      pick(config->iSerializer_MaxStringLength, defaults.MaxStringLength));
  limits.encoding.MaxByteStringLength = int32_t(pick(
      config->iSerializer_MaxByteStringLength, defaults.MaxByteStringLength));
  limits.encoding.MaxArrayLength = int32_t(
      pick(config->iSerializer_MaxArrayLength, defaults.MaxArrayLength));
  limits.encoding.MaxRecursionDepth =
      pick(config->iSerializer_MaxRecursionDepth, defaults.MaxRecursionDepth);
  limits.chunk_size = std::max(
      kMinBufferSize,
      pick(config->iTcpConnection_DefaultChunkSize, limits.chunk_size));
  limits.max_message_size =
      pick(config->iTcpTransport_MaxMessageLength,
           pick(config->iSerializer_MaxMessageSize, limits.max_message_size));
  limits.max_chunk_count =
      pick(config->iTcpTransport_MaxChunkCount, limits.max_chunk_count);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_limits = limits;
  g_trace_level =
      config->bProxyStub_Trace_Enabled ? config->uProxyStub_Trace_Level : 0;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_ProxyStub_Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_limits = ChannelLimits();
  g_trace_level = 0;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Endpoint_Create(OpcUa_Endpoint* endpoint,
                                       OpcUa_Endpoint_SerializerType serializer,
                                       OpcUa_ServiceType** service_table) {
  if (!endpoint || !service_table ||
      serializer != OpcUa_Endpoint_SerializerType_Binary)
    return OpcUa_BadInvalidArgument;
  auto state = std::make_shared<EndpointState>();
  for (OpcUa_ServiceType** row = service_table; *row; ++row)
    state->rows.push_back(*row);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_core) return OpcUa_BadInvalidState;
  state->core = g_core;
  state->id = NextIdLocked();
  g_endpoints[state->id] = state;
  *endpoint = state->id;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Endpoint_Open(
    OpcUa_Endpoint endpoint, const OpcUa_CharA* url,
    OpcUa_Boolean listen_on_all, OpcUa_Endpoint_PfnEndpointCallback callback,
    void* callback_data, const OpcUa_ByteString* server_certificate,
    const OpcUa_Key* server_private_key,
    const OpcUa_CertificateStoreConfiguration* pki_config,
    OpcUa_UInt32 policy_count,
    const OpcUa_Endpoint_SecurityPolicyConfiguration* policies) {
  auto state = FindEndpoint(endpoint);
  if (!state) return OpcUa_BadInvalidArgument;
  if (state->open || state->closed) return OpcUa_BadInvalidState;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_core != state->core) return OpcUa_BadInvalidState;
  }
  bool offers_none = policy_count == 0;
  for (uint32_t i = 0; policies && i < policy_count; ++i) {
    if (!std::strcmp(OpcUa_String_GetRawString(&policies[i].sSecurityPolicyUri),
                     OpcUa_SecurityPolicy_None) &&
        (policies[i].uMessageSecurityModes & OPCUA_SECURITY_MODE_NONE))
      offers_none = true;
  }
  if (!offers_none) return OpcUa_BadSecurityPolicyRejected;
  std::string host;
  uint16_t port;
  if (!ParseEndpointUrl(url, &host, &port)) {
    Trace(OPCUA_TRACE_LEVEL_ERROR,
          std::string("invalid endpoint URL: ") + (url ? url : "(null)"));
    return OpcUa_BadTcpEndpointUrlInvalid;
  }
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  boost::system::error_code ec;
  // "localhost" is this machine alone: both loopback addresses, whatever
  // the resolver lists first.
  const bool loopback =
      !listen_on_all && base::EqualsCaseInsensitiveASCII(host, "localhost");
  if (listen_on_all || loopback) {
    const asio::ip::address v4_address =
        loopback ? asio::ip::address(asio::ip::address_v4::loopback())
                 : asio::ip::address(asio::ip::address_v4::any());
    auto v4 = Listen(state->core->io, tcp::endpoint(v4_address, port), ec);
    if (!v4) {
      state->open_error = "Can't listen on " + v4_address.to_string() + ":" +
                          std::to_string(port) + ": " + ec.message();
      Trace(OPCUA_TRACE_LEVEL_ERROR, "bind failed: " + ec.message());
      return OpcUa_BadCommunicationError;
    }
    acceptors.push_back(std::move(v4));
    // Hosts without IPv6 still serve IPv4 clients.
    const auto v6_address = loopback ? asio::ip::address_v6::loopback()
                                     : asio::ip::address_v6::any();
    if (auto v6 = Listen(state->core->io, tcp::endpoint(v6_address, port), ec))
      acceptors.push_back(std::move(v6));
  } else {
    asio::io_context resolver_io;
    tcp::resolver resolver(resolver_io);
    auto results = resolver.resolve(host, std::to_string(port),
                                    tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      state->open_error =
          "Can't resolve " + host + (ec ? ": " + ec.message() : std::string());
      Trace(OPCUA_TRACE_LEVEL_ERROR, "cannot resolve " + host);
      return OpcUa_BadCommunicationError;
    }
    auto acceptor = Listen(state->core->io, results.begin()->endpoint(), ec);
    if (!acceptor) {
      state->open_error = "Can't listen on " + host + ":" +
                          std::to_string(port) + ": " + ec.message();
      Trace(OPCUA_TRACE_LEVEL_ERROR, "bind failed: " + ec.message());
      return OpcUa_BadCommunicationError;
    }
    acceptors.push_back(std::move(acceptor));
  }
  state->port = acceptors.front()->local_endpoint(ec).port();
  state->listening.clear();
  for (const auto& acceptor : acceptors) {
    const tcp::endpoint bound = acceptor->local_endpoint(ec);
    if (ec) continue;
    const std::string address = bound.address().to_string();
    state->listening.push_back(
        (bound.address().is_v6() ? "[" + address + "]" : address) + ":" +
        std::to_string(bound.port()));
  }
  state->callback = callback;
  state->callback_data = callback_data;
  state->open = true;
  RunOnStack(state->core, [&] {
    state->acceptors = std::move(acceptors);
    for (auto& acceptor : state->acceptors) Accept(state, acceptor.get());
    state->sweep = std::make_unique<asio::steady_timer>(state->core->io);
    SweepConnections(state);
  });
  Trace(OPCUA_TRACE_LEVEL_INFO, std::string("endpoint open at ") + url);
  return OpcUa_Good;
}

bool OpcUa_Endpoint_ParseUrlHost(const OpcUa_CharA* url, std::string* host) {
  uint16_t port;
  return ParseEndpointUrl(url, host, &port);
}

OpcUa_StatusCode OpcUa_Endpoint_Close(OpcUa_Endpoint endpoint) {
  auto state = FindEndpoint(endpoint);
  if (!state) return OpcUa_BadInvalidArgument;
  if (state->closed.exchange(true)) return OpcUa_Good;
  // Once this has run on the stack thread, no begin-invoke function of the
  // endpoint is running nor will one start.
  RunOnStack(state->core, [&] { CloseEndpointOnStack(*state); });
  state->open = false;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Endpoint_Delete(OpcUa_Endpoint* endpoint) {
  if (!endpoint) return OpcUa_BadInvalidArgument;
  OpcUa_Endpoint_Close(*endpoint);
  std::shared_ptr<EndpointState> state;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_endpoints.find(*endpoint);
    if (it == g_endpoints.end()) return OpcUa_BadInvalidArgument;
    state = std::move(it->second);
    g_endpoints.erase(it);
  }
  *endpoint = 0;
  // Acceptors die here (or on the stack thread's last reference), before
  // the io_context that `core` keeps alive.
  return OpcUa_Good;
}

std::string OpcUa_Endpoint_GetOpenError(OpcUa_Endpoint endpoint) {
  auto state = FindEndpoint(endpoint);
  return state ? state->open_error : std::string();
}

OpcUa_UInt16 OpcUa_Endpoint_GetListenPort(OpcUa_Endpoint endpoint) {
  auto state = FindEndpoint(endpoint);
  return state && state->open ? state->port.load() : 0;
}

std::vector<std::string> OpcUa_Endpoint_GetListenAddresses(
    OpcUa_Endpoint endpoint) {
  auto state = FindEndpoint(endpoint);
  return state && state->open ? state->listening : std::vector<std::string>();
}

OpcUa_StatusCode OpcUa_Endpoint_EndSendResponse(
    OpcUa_Endpoint endpoint, OpcUa_EndpointContext* context,
    OpcUa_StatusCode status, void* response,
    const OpcUa_EncodeableType* response_type) {
  if (!context) return OpcUa_BadInvalidArgument;
  ContextRecord record;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<StackCore> core;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_contexts.find(*context);
    if (it == g_contexts.end() || it->second.endpoint != endpoint)
      return OpcUa_BadInvalidArgument;
    record = it->second;
    g_contexts.erase(it);
    auto ep = g_endpoints.find(endpoint);
    if (ep == g_endpoints.end() || ep->second->closed)
      return OpcUa_BadInvalidState;
    connection = record.connection.lock();
    if (!connection || connection->closed())
      return OpcUa_BadSecureChannelClosed;
    connection->ForgetContext(*context);
    if (!g_core || ep->second->core != g_core) return OpcUa_BadInvalidState;
    core = g_core;
  }
  *context = 0;
  std::string body;
  OpcUa_StatusCode s = OpcUa_BadInvalidArgument;
  if (OpcUa_IsGood(status) && response && response_type)
    s = EncodeMessageBody(response_type, response, &body);
  if (OpcUa_IsBad(status) || OpcUa_IsBad(s)) {
    body = EncodeFaultBody(record.request_handle,
                           OpcUa_IsBad(status) ? status : s);
  }
  {
    // Posted under the lock: once the stack has begun to stop, nothing more
    // is queued for its thread.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_core != core) return OpcUa_BadInvalidState;
    asio::post(core->io, [connection, record, body = std::move(body)] {
      connection->Deliver(record.request_id, record.request_handle, body);
    });
  }
  return OpcUa_IsBad(s) && OpcUa_IsGood(status) ? s : OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Endpoint_GetSecureChannelId(
    OpcUa_Endpoint endpoint, OpcUa_EndpointContext context,
    OpcUa_UInt32* channel_id) {
  if (!channel_id) return OpcUa_BadInvalidArgument;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_contexts.find(context);
  if (it == g_contexts.end() || it->second.endpoint != endpoint)
    return OpcUa_BadInvalidArgument;
  *channel_id = it->second.channel_id;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Endpoint_GetPeerAddress(OpcUa_Endpoint endpoint,
                                               OpcUa_EndpointContext context,
                                               std::string* address) {
  if (!address) return OpcUa_BadInvalidArgument;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_contexts.find(context);
  if (it == g_contexts.end() || it->second.endpoint != endpoint)
    return OpcUa_BadInvalidArgument;
  *address = it->second.peer_address;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Endpoint_GetMaxResponseSize(
    OpcUa_Endpoint endpoint, OpcUa_EndpointContext context,
    OpcUa_UInt32* size) {
  if (!size) return OpcUa_BadInvalidArgument;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_contexts.find(context);
  if (it == g_contexts.end() || it->second.endpoint != endpoint)
    return OpcUa_BadInvalidArgument;
  *size = it->second.max_response_size;
  return OpcUa_Good;
}

void OpcUa_Endpoint_SetChannelSessionQuery(
    OpcUa_Endpoint endpoint, OpcUa_Endpoint_ChannelSessionQuery query) {
  auto state = FindEndpoint(endpoint);
  if (!state) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  state->session_query = std::move(query);
}

OpcUa_StatusCode OpcUa_Endpoint_RefreshChannelSession(OpcUa_Endpoint endpoint,
                                                      OpcUa_UInt32 channel_id) {
  auto state = FindEndpoint(endpoint);
  if (!state) return OpcUa_BadInvalidArgument;
  // Only the channel id travels: the answer is asked for where it is
  // applied, so the last refresh always applies the latest state.
  auto refresh = [state, channel_id] {
    for (const auto& connection : state->connections) {
      if (connection->channel_id() == channel_id) {
        connection->RefreshSessionActive();
        return;
      }
    }
  };
  std::unique_lock<std::mutex> lock(g_mutex);
  if (g_core != state->core) return OpcUa_BadInvalidState;
  // Inline on the stack thread; otherwise queued before any answer that
  // the caller sends after this call.
  if (OnStackThread(*state->core)) {
    lock.unlock();
    refresh();
  } else {
    asio::post(state->core->io, refresh);
  }
  return OpcUa_Good;
}

void OpcUa_Endpoint_SetLimits(OpcUa_Endpoint endpoint,
                              const OpcUaLimits& limits) {
  auto state = FindEndpoint(endpoint);
  if (!state) return;
  RunOnStack(state->core, [&] {
    state->limits = limits;
    state->admission.set_limits(PreSessionAdmissionLimits(limits));
    state->held_bytes.set_limits(HeldBytesPoolLimits(limits));
  });
}

void OpcUa_Endpoint_SetTickClock(OpcUa_Endpoint endpoint,
                                 const base::TickClock* clock) {
  if (auto state = FindEndpoint(endpoint))
    state->clock = clock ? clock : base::DefaultTickClock();
}

OpcUa_StatusCode OpcUa_ServerApi_CreateFault(
    const OpcUa_RequestHeader* request_header, OpcUa_StatusCode service_result,
    OpcUa_DiagnosticInfo* service_diagnostics, OpcUa_Int32* no_of_string_table,
    OpcUa_String** string_table, void** fault,
    const OpcUa_EncodeableType** fault_type) {
  if (!request_header || !fault || !fault_type) return OpcUa_BadInvalidArgument;
  void* object = nullptr;
  OpcUa_StatusCode s = OpcUa_EncodeableObject_Create(
      &OpcUa_ServiceFault_EncodeableType, &object);
  if (OpcUa_IsBad(s)) return s;
  auto* f = static_cast<OpcUa_ServiceFault*>(object);
  f->ResponseHeader.Timestamp = OpcUa_DateTime_UtcNow();
  f->ResponseHeader.RequestHandle = request_header->RequestHandle;
  f->ResponseHeader.ServiceResult = service_result;
  if (service_diagnostics) {
    f->ResponseHeader.ServiceDiagnostics = *service_diagnostics;
    OpcUa_DiagnosticInfo_Initialize(service_diagnostics);
  }
  if (no_of_string_table && string_table) {
    f->ResponseHeader.NoOfStringTable = *no_of_string_table;
    f->ResponseHeader.StringTable = *string_table;
    *no_of_string_table = 0;
    *string_table = nullptr;
  }
  *fault = object;
  *fault_type = &OpcUa_ServiceFault_EncodeableType;
  return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Timer_Create(OpcUa_Timer* timer,
                                    OpcUa_UInt32 interval_ms,
                                    OpcUa_P_Timer_Callback callback,
                                    OpcUa_P_Timer_Callback kill_callback,
                                    void* callback_data) {
  return OpcUa_Timer_CreateOnClock(timer, interval_ms, callback, kill_callback,
                                   callback_data, nullptr);
}

OpcUa_StatusCode OpcUa_Timer_CreateOnClock(OpcUa_Timer* timer,
                                           OpcUa_UInt32 interval_ms,
                                           OpcUa_P_Timer_Callback callback,
                                           OpcUa_P_Timer_Callback kill_callback,
                                           void* callback_data,
                                           const base::TickClock* clock) {
  if (clock == base::DefaultTickClock()) clock = nullptr;
  if (!timer || !callback || interval_ms == 0) return OpcUa_BadInvalidArgument;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_core) return OpcUa_BadInvalidState;
  auto state = std::make_shared<TimerState>(g_core);
  state->id = NextIdLocked();
  state->interval = std::chrono::milliseconds(interval_ms);
  state->callback = callback;
  state->kill_callback = kill_callback;
  state->data = callback_data;
  state->last = std::chrono::steady_clock::now();
  state->next = state->last + state->interval;
  state->clock = clock;
  if (clock)
    state->due =
        clock->NowTicks() + base::TimeDelta::FromMilliseconds(interval_ms);
  g_timers[state->id] = state;
  *timer = state->id;
  if (!clock) asio::post(state->core->io, [state] { ArmTimer(state); });
  return OpcUa_Good;
}

void OpcUa_RunDueOnClock(const base::TickClock* clock) {
  if (!clock || clock == base::DefaultTickClock()) return;
  std::shared_ptr<StackCore> core;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    core = g_core;
  }
  if (!core) return;
  RunOnStack(core, [clock, &core] {
    const base::TimeTicks now = clock->NowTicks();
    // Each due timer ticks once, however far the clock moved, as a steady
    // timer that fell behind does.
    while (auto timer = FirstDueTimer(clock, now)) {
      const auto interval =
          base::TimeDelta::FromMilliseconds(timer->interval.count());
      RunTimerCallback(timer);
      timer->due += interval;
      if (timer->due <= now) timer->due = now + interval;
    }
    std::vector<std::shared_ptr<EndpointState>> endpoints;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (const auto& [id, endpoint] : g_endpoints) {
        if (endpoint->core == core && endpoint->clock.load() == clock)
          endpoints.push_back(endpoint);
      }
    }
    for (const auto& endpoint : endpoints) SweepOnce(*endpoint);
  });
}

OpcUa_StatusCode OpcUa_Timer_Delete(OpcUa_Timer* timer) {
  if (!timer) return OpcUa_BadInvalidArgument;
  std::shared_ptr<TimerState> state;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_timers.find(*timer);
    if (it == g_timers.end()) return OpcUa_BadInvalidArgument;
    state = std::move(it->second);
    g_timers.erase(it);
  }
  *timer = 0;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->deleted = true;
    if (state->running && state->running_thread == std::this_thread::get_id()) {
      // Its own callback: the tick finishes the deletion after returning.
      return OpcUa_Good;
    }
    state->idle.wait(lock, [&] { return !state->running; });
    if (!state->killed) {
      state->killed = true;
      if (state->kill_callback) state->kill_callback(state->data, state->id, 0);
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_core == state->core) {
    asio::post(state->core->io, [state] { state->timer.cancel(); });
  } else {
    // The stack thread is gone: nothing else touches the timer.
    state->timer.cancel();
  }
  return OpcUa_Good;
}

void OpcUa_Test_SetTee(OpcUa_Test_PfnTee tee, void* data) {
  g_tee_data = data;
  g_tee = tee;
}

OpcUa_Test_SweepCloses OpcUa_Test_GetSweepCloses() {
  return {g_sweeps.load(), g_idle_closes.load(), g_unfinished_closes.load()};
}

size_t OpcUa_Test_CountAssemblingChannels(OpcUa_Endpoint endpoint) {
  auto state = FindEndpoint(endpoint);
  if (!state) return 0;
  size_t count = 0;
  RunOnStack(state->core, [&] {
    for (const auto& connection : state->connections)
      count += !connection->closed() && connection->assembling();
  });
  return count;
}
