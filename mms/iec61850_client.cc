/*
 * Runs one client connection from TCP connect to close: the connecting thread opens the socket and
 * builds the association, then a receive thread takes over the reading. A request registers a
 * Pending under its invoke id, sends, and sleeps on the condition variable until the receive
 * thread files the answer or the link goes down. State, flags and waiting requests sit under
 * `mutex`, handlers under the recursive `handler_mutex`, outgoing frames under `send_mutex`;
 * `mutex` is released before a handler runs. The directory, read and write calls translate
 * references to MMS names and share that request path.
 */
#include "mms/iec61850_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "base/threading/platform_thread.h"
#include "mms/iso_stack.h"

namespace {

using Clock = std::chrono::steady_clock;

// A TSDU may hold the largest PDU we accept plus its session and
// presentation headers.
constexpr size_t kMaxTsdu = mms::kProposedMaxPduSize + 1024;
static_assert(kMaxTsdu <= (1u << 20));
// COTP TPDU size we propose: 2^10 = 1024 octets.
constexpr uint8_t kTpduSizeCode = 0x0A;
// How many timed-out invoke ids we remember, so that their late answers are
// dropped instead of being taken for a protocol error.
constexpr size_t kTimedOutMemory = 64;

// kRefused: the peer sent a COTP DR or ER.
enum class IoStatus {
  kOk,
  // Covers socket errors from poll, send and recv as well as an orderly close by the peer.
  kClosed,
  kRefused,
  kTimeout,
  kCancelled,
  kBadFrame,
};

// ReceiveLoop assigns the pointer once at its start; close and destroy compare it with their
// argument to notice that they run inside a handler on the receive thread, where joining that
// thread would be impossible.
sIedConnection* MmsConnectionOfThisThread(sIedConnection* set = nullptr,
                                                 bool assign = false) {
  // The connection whose receive thread this is, if any.
  thread_local sIedConnection* connection = nullptr;
  if (assign) connection = set;
  return connection;
}

}  // namespace

namespace mms::detail {

// A confirmed request waiting for its answer.
struct Pending {
  // Set by the receive thread under the connection's mutex, after `pdu`.
  std::atomic<bool> done{false};
  // The whole answer PDU, not just its body, so ResponseBody parses it again on the caller's
  // thread.
  std::vector<uint8_t> pdu;
};

}  // namespace mms::detail

// Handle given to the MMS-level calls. It is a member of the connection it points back to, so it
// is valid exactly as long as that connection.
struct sMmsConnection {
  sIedConnection* owner;
};

// All state of one connection. `handler_mutex` is recursive so that a handler can install
// handlers, or send something that reaches the raw handler, on the thread that already holds the
// lock. `mutex` is not recursive, so code holding it must not call a handler or another function
// that locks it.
struct sIedConnection {
  sIedConnection() : mms{this} {}

  mms::ConnectionOptions options;
  std::shared_ptr<mms::CancelToken> cancel;

  // Guards the handlers and is held while one runs.
  std::recursive_mutex handler_mutex;
  MmsRawMessageHandler raw_handler = nullptr;
  void* raw_parameter = nullptr;
  MmsConnectionLostHandler lost_handler = nullptr;
  void* lost_parameter = nullptr;
  MmsInformationReportHandler report_handler = nullptr;
  void* report_parameter = nullptr;
  // The report and command-termination handlers of the IEC 61850 layer;
  // created on first use, guarded by handler_mutex.
  mms::detail::ReportRouter* router = nullptr;
  // Set just before the handler is called and cleared by the next connect, so one connection
  // reports its loss at most once.
  bool lost_fired = false;  // per connection

  // Guards what follows up to the send lock.
  std::mutex mutex;
  // Requests and both waits of close share this one variable, so wake-ups use notify_all and each
  // waiter checks its own condition again.
  std::condition_variable cv;
  // Goes from closed through connecting to connected, and through closing on an orderly end. A
  // lost link goes straight to closed while `fd` and `receiver` are still held; StopLink releases
  // them.
  int state = IED_STATE_CLOSED;
  // Marks the end of the link as wanted: ConnectionLost then skips the lost handler, and a session
  // disconnect counts as the answer to our release.
  bool close_requested = false;
  // Set when the link failed or the receive thread ended.
  bool link_down = false;
  uint32_t next_invoke_id = 1;
  // Points to Pending objects on the stacks of the waiting Request calls, so an entry has to be
  // removed under `mutex` before its call returns.
  std::map<uint32_t, mms::detail::Pending*> outstanding;
  // Oldest id first, so trimming to kTimedOutMemory forgets the one that has been waiting longest.
  std::deque<uint32_t> timed_out;
  bool conclude_answered = false;
  // Has a meaning only once `conclude_answered` is set; false then means the server refused to
  // conclude.
  bool conclude_accepted = false;
  bool release_answered = false;

  // Written on the connecting thread before the receive thread starts and
  // read-only while it runs; reset under `mutex` by close and destroy.
  int fd = -1;
  // Stays joinable after the loop has ended by itself, so a lost connection still needs StopLink
  // before the next connect.
  std::thread receiver;

  // Keeps the frames of one PDU together.
  std::mutex send_mutex;
  // 128 until the connect confirm arrives; Associate then sets the agreed size, and SendTsdu
  // splits by it.
  size_t tpdu_size = 128;

  // Used by one thread at a time: the connecting thread, then the receiver.
  mms::iso::TsduReader reader{kMaxTsdu};

  sMmsConnection mms;
};

namespace mms {

// The waits poll this descriptor without reading from it, so one cancel stays visible to later
// waits too. Non-blocking mode keeps the write in Cancel from stalling.
CancelToken::CancelToken() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelToken::Cancel() {
  // The flag is stored before the write, so a thread woken through the descriptor finds
  // IsCancelled() true. Without a descriptor the flag alone has to do.
  cancelled_.store(true);
  if (fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof(one));
  }
}

}  // namespace mms

namespace {

// Timeout for poll in milliseconds: -1 for no deadline, 0 once it has passed, otherwise at most
// 60000. With 90 s left it gives 60000, and WaitFd polls again for the remaining 30 s.
int MsUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounded up, since 0.4 ms left would otherwise become 0 and make the caller spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                           Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60000 ? 60000 : static_cast<int>(left.count());
}

// Waits for `events` on fd. A readable extra_fd (cancel or wake) ends the
// wait with kCancelled.
IoStatus WaitFd(int fd, short events, Clock::time_point deadline,
                int extra_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {extra_fd, POLLIN, 0}};
    int n = ::poll(fds, extra_fd >= 0 ? 2 : 1, MsUntil(deadline));
    if (n < 0) {
      // The deadline is a point in time, so starting over after a signal does not lengthen the
      // wait.
      if (errno == EINTR) continue;
      return IoStatus::kClosed;
    }
    // Tested before the socket, so a cancel wins when both are ready.
    if (extra_fd >= 0 && (fds[1].revents & POLLIN)) return IoStatus::kCancelled;
    // Errors and hang-ups count as ready too; the send, recv or SO_ERROR query that follows brings
    // out the actual failure.
    if (fds[0].revents) return IoStatus::kOk;
    // A poll that returned nothing may just have reached the 60 s cap, so the clock decides
    // whether this is a timeout.
    if (n == 0 && Clock::now() >= deadline) return IoStatus::kTimeout;
  }
}

// Sends everything or returns the reason it stopped. After the association the caller holds
// `send_mutex`, because another thread's octets between two partial sends would break the framing.
IoStatus SendAll(sIedConnection* c, const std::vector<uint8_t>& bytes,
                 Clock::time_point deadline, int extra_fd) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_DONTWAIT is needed because the socket is switched to blocking mode after connecting, and
    // a blocking send would ignore the deadline. MSG_NOSIGNAL turns a write to a closed peer into
    // an error instead of SIGPIPE.
    ssize_t n = ::send(c->fd, bytes.data() + sent, bytes.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      IoStatus s = WaitFd(c->fd, POLLOUT, deadline, extra_fd);
      if (s != IoStatus::kOk) return s;
      continue;
    }
    return IoStatus::kClosed;
  }
  return IoStatus::kOk;
}

// Reads what the socket has into the connection's reader. Without a
// deadline and a cancel fd (the receive thread) it blocks in recv; close and
// destroy end that wait by shutting the socket down.
IoStatus Receive(sIedConnection* c, Clock::time_point deadline,
                 int extra_fd) {
  // With neither a deadline nor a second descriptor to watch, poll would add nothing, so recv
  // itself does the waiting.
  const bool blocking =
      deadline == Clock::time_point::max() && extra_fd < 0;
  for (;;) {
    if (!blocking) {
      IoStatus s = WaitFd(c->fd, POLLIN, deadline, extra_fd);
      if (s != IoStatus::kOk) return s;
    }
    uint8_t chunk[65536];
    ssize_t n = ::recv(c->fd, chunk, sizeof(chunk), blocking ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      // Returns after one successful recv, even if a frame is still incomplete; the callers try to
      // parse and come back for more.
      c->reader.Append(chunk, static_cast<size_t>(n));
      return IoStatus::kOk;
    }
    if (n == 0) return IoStatus::kClosed;
    // Interrupted calls and a readiness that turned out empty go round again; other errors end the
    // link.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return IoStatus::kClosed;
  }
}

// Reads one TPKT and gives its payload.
IoStatus ReadTpkt(sIedConnection* c, std::vector<uint8_t>* payload,
                  Clock::time_point deadline, int extra_fd) {
  for (;;) {
    bool bad = false;
    // Buffered octets are tried before the socket, because one recv may have delivered several
    // frames and waiting for more could then block for nothing.
    if (c->reader.NextTpkt(payload, &bad)) return IoStatus::kOk;
    if (bad) return IoStatus::kBadFrame;
    IoStatus s = Receive(c, deadline, extra_fd);
    if (s != IoStatus::kOk) return s;
  }
}

// Reads the DT TPDUs of one TSDU. A disconnect or error TPDU ends the link.
IoStatus ReadTsdu(sIedConnection* c, std::vector<uint8_t>* tsdu,
                  Clock::time_point deadline, int extra_fd) {
  for (;;) {
    // Only kNeedMore leaves the switch and reads from the socket; a complete TSDU already in the
    // buffer is returned without waiting.
    switch (c->reader.NextTsdu(tsdu)) {
      case mms::iso::TsduReader::Status::kTsdu: return IoStatus::kOk;
      case mms::iso::TsduReader::Status::kDisconnect: return IoStatus::kRefused;
      case mms::iso::TsduReader::Status::kBadFrame: return IoStatus::kBadFrame;
      case mms::iso::TsduReader::Status::kNeedMore: break;
    }
    IoStatus s = Receive(c, deadline, extra_fd);
    if (s != IoStatus::kOk) return s;
  }
}

void CallRawHandler(sIedConnection* c, const uint8_t* pdu, size_t size,
                    bool received) {
  std::lock_guard<std::recursive_mutex> lock(c->handler_mutex);
  if (!c->raw_handler) return;
  // The handler gets its own copy, so whatever it writes through the pointer does not reach the
  // PDU that is sent or parsed next. The copy is gone when the handler returns.
  std::vector<uint8_t> copy(pdu, pdu + size);
  c->raw_handler(c->raw_parameter, copy.data(), static_cast<int>(size),
                 received);
}

IoStatus SendTsdu(sIedConnection* c, const std::vector<uint8_t>& tsdu,
                  Clock::time_point deadline, int extra_fd) {
  std::vector<uint8_t> frames;
  // Framing happens before the lock is taken, so other senders wait only for the actual sending.
  mms::iso::AppendDataFrames(tsdu, c->tpdu_size, &frames);
  std::lock_guard<std::mutex> lock(c->send_mutex);
  return SendAll(c, frames, deadline, extra_fd);
}

IoStatus SendMmsPdu(sIedConnection* c, const std::vector<uint8_t>& pdu,
                    Clock::time_point deadline) {
  // The raw handler sees the bare MMS PDU, before the presentation and session headers are added,
  // and before it is known whether the send succeeds.
  CallRawHandler(c, pdu.data(), pdu.size(), false);
  // The -1 means that the cancel token is not watched here; after connecting, the deadline and the
  // state of the link end a send.
  return SendTsdu(c,
                  mms::iso::EncodeSessionData(mms::iso::EncodeUserData(
                      mms::iso::kMmsContextId, pdu)),
                  deadline, -1);
}

// The link failed while the connection was open. The socket stays open (only
// shut down) until close or destroy, so its number cannot be reused under
// the receive thread.
void ConnectionLost(sIedConnection* c) {
  // Copied under the lock, because the decision about the handler is made after the lock is
  // released.
  bool asked;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->link_down = true;
    asked = c->close_requested;
    // A state of closing is left alone: close is still at work then and finishes through StopLink.
    if (c->state == IED_STATE_CONNECTED) c->state = IED_STATE_CLOSED;
    // Waiting requests find `link_down` set and return at once instead of sitting out their
    // timeout.
    c->cv.notify_all();
  }
  ::shutdown(c->fd, SHUT_RDWR);
  if (asked) return;
  // Taken only after `mutex` is free, since the lost handler may ask for the state, which locks
  // `mutex` itself.
  std::lock_guard<std::recursive_mutex> lock(c->handler_mutex);
  if (c->lost_fired || !c->lost_handler) return;
  c->lost_fired = true;
  c->lost_handler(&c->mms, c->lost_parameter);
}

// Handles one received MMS PDU; false for a protocol error.
bool HandleMmsPdu(sIedConnection* c, mms::iso::Bytes bytes) {
  CallRawHandler(c, bytes.data(), bytes.size(), true);
  mms::Pdu pdu;
  if (!mms::ParsePdu(bytes, &pdu)) return false;
  switch (pdu.kind) {
    case mms::PduKind::kConfirmedResponse:
    case mms::PduKind::kConfirmedError:
    case mms::PduKind::kReject: {
      if (!pdu.has_invoke_id) return true;  // a reject we cannot place
      std::unique_lock<std::mutex> lock(c->mutex);
      auto it = c->outstanding.find(pdu.invoke_id);
      if (it != c->outstanding.end()) {
        // Filled while `mutex` is held: the waiting Request needs the same lock to remove its
        // entry, so the Pending on its stack cannot vanish during the copy.
        it->second->pdu.assign(bytes.begin(), bytes.end());
        it->second->done.store(true, std::memory_order_release);
        // Woken after the unlock, the caller does not wait for the mutex.
        lock.unlock();
        // After the unlock the Pending that `it` led to may already be gone, so from here on only
        // the connection is touched.
        c->cv.notify_all();
        return true;
      }
      // Request moves an expired id from `outstanding` to this list under one lock, so a late
      // answer finds it in one place or the other.
      for (auto t = c->timed_out.begin(); t != c->timed_out.end(); ++t) {
        if (*t == pdu.invoke_id) {
          c->timed_out.erase(t);
          return true;  // a late answer: dropped
        }
      }
      // An answer to an id that is neither waiting nor remembered; returning false makes
      // ReceiveLoop drop the link.
      return false;
    }
    case mms::PduKind::kUnconfirmed: {
      // Other unconfirmed services (unsolicited status, event
      // notifications) are not for us; only a broken report is an error.
      if (!pdu.body.Is(0xA0)) return true;
      mms::InformationReport report;
      if (!mms::DecodeInformationReport(pdu.body, &report)) return false;
      std::lock_guard<std::recursive_mutex> lock(c->handler_mutex);
      // The router gets the first look. The plain report handler sees just the reports the router
      // did not take.
      if (c->router && mms::detail::RouteReport(c->router, &report))
        return true;
      if (c->report_handler) {
        // release() gives up the values, so the handler becomes their owner and has to free them.
        // The name strings belong to `report` and last only for the call.
        c->report_handler(c->report_parameter,
                          report.domain.empty() ? nullptr
                                                : report.domain.c_str(),
                          report.name.c_str(), report.values.release(),
                          report.is_list_name);
      }
      return true;
    }
    case mms::PduKind::kConcludeResponse:
    case mms::PduKind::kConcludeError: {
      // Both outcomes wake close, which goes on to the session release only if the conclude was
      // accepted.
      std::lock_guard<std::mutex> lock(c->mutex);
      c->conclude_answered = true;
      c->conclude_accepted = pdu.kind == mms::PduKind::kConcludeResponse;
      c->cv.notify_all();
      return true;
    }
    case mms::PduKind::kConfirmedRequest:
      return true;  // a client serves nothing; the server times it out
    default:
      return false;
  }
}

// Body of the receive thread: reads one TSDU after another and hands MMS data to HandleMmsPdu.
// Every way out leads through ConnectionLost, so waiters are woken and the lost handler is
// considered whatever ended the loop.
void ReceiveLoop(sIedConnection* c) {
  base::PlatformThread::SetName("MmsReceive");
  MmsConnectionOfThisThread(c, true);
  std::vector<uint8_t> tsdu;
  for (;;) {
    IoStatus s = ReadTsdu(c, &tsdu, Clock::time_point::max(), -1);
    if (s != IoStatus::kOk) return ConnectionLost(c);
    mms::iso::Spdu spdu;
    if (!mms::iso::ParseSpdu(tsdu, &spdu)) return ConnectionLost(c);
    if (spdu.type == mms::iso::kSpduData) {
      int context = 0;
      mms::iso::Bytes content;
      // A wrong presentation context or a PDU that HandleMmsPdu refuses ends the link like
      // unreadable data does.
      if (!mms::iso::ParseUserData(spdu.user_data, &context, &content) ||
          context != mms::iso::kMmsContextId ||
          !HandleMmsPdu(c, content)) {
        return ConnectionLost(c);
      }
      continue;
    }
    if (spdu.type == mms::iso::kSpduDisconnect) {
      std::lock_guard<std::mutex> lock(c->mutex);
      if (c->close_requested) {
        // Wakes the last wait in close. The loop reads on, and the end of the socket then passes
        // quietly through ConnectionLost because the close was asked for.
        c->release_answered = true;
        c->cv.notify_all();
        continue;  // the server closes the socket next
      }
    }
    return ConnectionLost(c);
  }
}

// Folds the I/O results into the public codes: a cancelled attempt looks like a missing
// connection, while a refusal and a broken frame both become the unknown error.
IedClientError FromIo(IoStatus s) {
  switch (s) {
    case IoStatus::kOk: return IED_ERROR_OK;
    case IoStatus::kTimeout: return IED_ERROR_TIMEOUT;
    case IoStatus::kClosed:
    case IoStatus::kCancelled: return IED_ERROR_NOT_CONNECTED;
    case IoStatus::kRefused:
    case IoStatus::kBadFrame: return IED_ERROR_UNKNOWN;
  }
  return IED_ERROR_UNKNOWN;
}

// Applied before connect, and results are not checked, so an option the system refuses does not
// stop the connection. Keepalive matters because the receive thread waits in recv without a
// deadline and would otherwise not notice a silent peer. The sizes are written as int, so the
// option fields must keep that type.
void SetSocketOptions(int fd, const mms::ConnectionOptions& o) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.keepalive_idle_s,
             sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.keepalive_interval_s,
             sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &o.keepalive_count, sizeof(int));
  // The kernel expects an unsigned int in milliseconds here; it limits how long sent data may stay
  // unacknowledged.
  unsigned user_timeout = static_cast<unsigned>(o.user_timeout_ms);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout,
             sizeof(user_timeout));
}

// TCP connect to the first address that answers.
IedClientError OpenSocket(sIedConnection* c, const char* host, int port,
                          Clock::time_point deadline, int cancel_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &list) != 0 || !list) {
    // Literal addresses of a family without a configured address still work.
    hints.ai_flags = AI_NUMERICSERV;
    if (getaddrinfo(host, service.c_str(), &hints, &list) != 0 || !list)
      return IED_ERROR_NOT_CONNECTED;
  }
  IedClientError result = IED_ERROR_NOT_CONNECTED;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Non-blocking, so that connect returns EINPROGRESS and the wait can obey the deadline and the
    // cancel descriptor.
    int fd = ::socket(a->ai_family,
                      a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      a->ai_protocol);
    if (fd < 0) continue;
    SetSocketOptions(fd, c->options);
    IoStatus s = IoStatus::kOk;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      s = WaitFd(fd, POLLOUT, deadline, cancel_fd);
      if (s == IoStatus::kOk) {
        int err = 0;
        socklen_t len = sizeof(err);
        // The socket becomes writable when a connect fails as well, so SO_ERROR has to tell
        // success from failure.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) s = IoStatus::kClosed;
      }
    }
    if (s == IoStatus::kOk) {
      // From here the connection owns the descriptor and StopLink closes it; sockets of failed
      // attempts are closed in this loop.
      c->fd = fd;
      result = IED_ERROR_OK;
      break;
    }
    ::close(fd);
    result = FromIo(s);
    // The addresses share one deadline and one token, so after a timeout or a cancel no further
    // address could do better.
    if (s == IoStatus::kTimeout || s == IoStatus::kCancelled) break;
  }
  freeaddrinfo(list);
  return result;
}

// COTP, session, presentation, ACSE and MMS Initiate, in one exchange each.
IedClientError Associate(sIedConnection* c, Clock::time_point deadline,
                         int cancel_fd) {
  IoStatus s = SendAll(c, mms::iso::EncodeConnectRequest(1, kTpduSizeCode),
                       deadline, cancel_fd);
  if (s != IoStatus::kOk) return FromIo(s);
  std::vector<uint8_t> payload;
  // The confirm is a COTP control TPDU in a single TPKT, so it is read here without the assembly
  // of data TPDUs.
  s = ReadTpkt(c, &payload, deadline, cancel_fd);
  if (s != IoStatus::kOk) return FromIo(s);
  mms::iso::CotpTpdu cc;
  if (!mms::iso::ParseCotp(payload, &cc) ||
      cc.type != mms::iso::CotpType::kConnectConfirm) {
    return IED_ERROR_UNKNOWN;  // DR, ER or nonsense: refused
  }
  // The smaller size wins: a peer that answers 2048 still gets 1024, one that answers 512 gets
  // 512.
  c->tpdu_size = std::min<size_t>(cc.tpdu_size, size_t{1} << kTpduSizeCode);

  std::vector<uint8_t> initiate = mms::EncodeInitiateRequest();
  // The initiate PDU travels inside the nested connect headers and not as ordinary user data, so
  // SendMmsPdu does not fit and the raw handler is called directly.
  CallRawHandler(c, initiate.data(), initiate.size(), false);
  s = SendTsdu(c,
               mms::iso::EncodeSessionConnect(
                   mms::iso::EncodeConnectPresentation(
                       mms::iso::EncodeAarq(initiate))),
               deadline, cancel_fd);
  if (s != IoStatus::kOk) return FromIo(s);
  std::vector<uint8_t> tsdu;
  s = ReadTsdu(c, &tsdu, deadline, cancel_fd);
  if (s != IoStatus::kOk) return FromIo(s);
  mms::iso::Spdu spdu;
  if (!mms::iso::ParseSpdu(tsdu, &spdu) ||
      spdu.type != mms::iso::kSpduAccept) {
    return IED_ERROR_UNKNOWN;
  }
  mms::iso::Bytes acse, answer;
  // Evaluated in order: the ACSE answer is parsed only after the presentation layer has accepted,
  // since `acse` is filled by that step.
  if (mms::iso::ParseConnectAccept(spdu.user_data, &acse) !=
          mms::iso::PresentationResult::kAccepted ||
      mms::iso::ParseAare(acse, &answer) != mms::iso::AcseResult::kAccepted) {
    return IED_ERROR_UNKNOWN;
  }
  // Shown before it is parsed, so the raw handler also gets an initiate answer that is then turned
  // down.
  CallRawHandler(c, answer.data(), answer.size(), true);
  mms::Pdu pdu;
  if (!mms::ParsePdu(answer, &pdu) ||
      pdu.kind != mms::PduKind::kInitiateResponse) {
    return IED_ERROR_UNKNOWN;
  }
  return IED_ERROR_OK;
}

// Stops the receive thread and closes the socket.
void StopLink(sIedConnection* c) {
  // The shutdown ends a blocking recv, and the join comes before the close so that the descriptor
  // number stays ours while the thread may use it. The caller must hold neither `mutex` nor
  // `handler_mutex`, because the ending thread may need both. After a failed connect there is no
  // thread and this part is skipped.
  if (c->receiver.joinable()) {
    ::shutdown(c->fd, SHUT_RDWR);
    c->receiver.join();
  }
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->fd >= 0) {
    ::close(c->fd);
    c->fd = -1;
  }
  c->link_down = true;
  c->state = IED_STATE_CLOSED;
  // Drops the pointers without touching the Pending objects; their Request calls wake up, see
  // `link_down` and return.
  c->outstanding.clear();
  c->cv.notify_all();
}

// Sends a confirmed request built for its invoke id and waits for the
// answer's bytes.
IedClientError Request(sIedConnection* c,
                       const std::function<std::vector<uint8_t>(uint32_t)>&
                           build,
                       std::vector<uint8_t>* answer) {
  std::unique_lock<std::mutex> lock(c->mutex);
  if (c->state != IED_STATE_CONNECTED || c->link_down)
    return IED_ERROR_NOT_CONNECTED;
  // Ids count up through the whole life of the connection object and skip 0: after 0xFFFFFFFF
  // comes 1.
  uint32_t id = c->next_invoke_id++;
  if (c->next_invoke_id == 0) c->next_invoke_id = 1;
  mms::detail::Pending pending;
  // Registered before sending, because the answer may arrive before the send call has even
  // returned.
  c->outstanding[id] = &pending;
  // Sending runs the raw handler and may block, and the receive thread needs this mutex to deliver
  // answers.
  lock.unlock();
  // One deadline covers sending and waiting together.
  auto deadline = Clock::now() + c->options.request_timeout;
  IoStatus s = SendMmsPdu(c, build(id), deadline);
  lock.lock();
  if (s == IoStatus::kOk) {
    c->cv.wait_until(lock, deadline,
                     [&] { return pending.done.load() || c->link_down; });
  }
  // `pending` lives on this stack, so its entry must go on every path before the function returns.
  c->outstanding.erase(id);
  // Looked at first: an answer that got in just before the link broke still counts as success.
  if (pending.done.load()) {
    *answer = std::move(pending.pdu);
    return IED_ERROR_OK;
  }
  if (s == IoStatus::kClosed || c->link_down) {
    lock.unlock();
    // Wakes the receive thread, which then does the bookkeeping and reports the loss; no handler
    // is called from here.
    if (s == IoStatus::kClosed) ::shutdown(c->fd, SHUT_RDWR);
    return IED_ERROR_NOT_CONNECTED;
  }
  // Still under the lock that removed the id from `outstanding`, so there is no gap in which a
  // late answer would look unknown. The 65th entry pushes out the oldest.
  c->timed_out.push_back(id);
  if (c->timed_out.size() > kTimedOutMemory) c->timed_out.pop_front();
  return IED_ERROR_TIMEOUT;
}

// An answer broke the decoding rules: the connection cannot be trusted any
// more. Shutting the socket down makes the receive thread report the loss.
IedClientError ProtocolError(sIedConnection* c) {
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // A descriptor that is closed, or whose loss is already known, needs no second shutdown; the
    // returned code is the same either way.
    if (c->fd < 0 || c->link_down) return IED_ERROR_UNKNOWN;
  }
  ::shutdown(c->fd, SHUT_RDWR);
  return IED_ERROR_UNKNOWN;
}

// Checks that an answer is the response of the expected service.
IedClientError ResponseBody(const std::vector<uint8_t>& answer, uint8_t tag,
                            mms::Pdu* pdu) {
  // An error or reject from the server also ends up here as the unknown error, but unlike
  // ProtocolError this leaves the connection open.
  if (!mms::ParsePdu(answer, pdu) ||
      pdu->kind != mms::PduKind::kConfirmedResponse || !pdu->body.Is(tag)) {
    return IED_ERROR_UNKNOWN;
  }
  return IED_ERROR_OK;
}

// Collects a name list that the server may split over several answers. Each further request names
// the last entry received: after "a", "b" with more to come, the next one asks for what follows
// "b". On an error `names` may hold a part of the list, which the callers discard.
IedClientError GetNameList(sIedConnection* c, mms::ObjectClass object_class,
                           const std::string& domain,
                           std::vector<std::string>* names) {
  std::string after;
  for (;;) {
    std::vector<uint8_t> answer;
    IedClientError e = Request(
        c,
        [&](uint32_t id) {
          return mms::EncodeGetNameListRequest(id, object_class, domain,
                                               after);
        },
        &answer);
    if (e != IED_ERROR_OK) return e;
    mms::Pdu pdu;
    if ((e = ResponseBody(answer, mms::kGetNameListTag, &pdu)) != IED_ERROR_OK)
      return e;
    size_t before = names->size();
    bool more = false;
    if (!mms::DecodeGetNameListResponse(pdu.body, names, &more))
      return ProtocolError(c);
    if (!more) return IED_ERROR_OK;
    // A continuation must move on, or the loop would never end.
    if (names->size() == before || names->back() == after)
      return IED_ERROR_UNKNOWN;
    after = names->back();
  }
}

// Builds a list behind a head node that carries no data, so an empty result is a lone head and
// differs from the null returned on errors. Texts come from malloc because LinkedList_destroy
// releases them with free; nodes use new and delete.
LinkedList MakeList(const std::vector<std::string>& names) {
  auto* head = new sLinkedList{nullptr, nullptr};
  sLinkedList* tail = head;
  for (const auto& name : names) {
    char* text = static_cast<char*>(std::malloc(name.size() + 1));
    std::memcpy(text, name.c_str(), name.size() + 1);
    tail->next = new sLinkedList{text, nullptr};
    tail = tail->next;
  }
  return head;
}

}  // namespace

namespace mms::detail {

// "LD/rest": the domain and the rest; false without "/".
bool SplitReference(const char* reference, std::string* domain,
                    std::string* rest) {
  // Splits at the first slash: "LD1/LLN0.Mod" gives "LD1" and "LLN0.Mod". "LD1/" and "/LLN0" are
  // refused because one side is empty, and the outputs are then left untouched.
  if (!reference) return false;
  std::string text(reference);
  size_t slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size())
    return false;
  *domain = text.substr(0, slash);
  *rest = text.substr(slash + 1);
  return true;
}

}  // namespace mms::detail

namespace {

using mms::detail::SplitReference;

void ReplaceAll(std::string* text, char from, char to) {
  for (char& ch : *text) {
    if (ch == from) ch = to;
  }
}

// "LN$FC$a$b" of domain LD as "LD/LN.a.b[FC]".
std::string MemberReference(const mms::ObjectName& name) {
  // With domain "LD1", "LLN0$ST$Mod$stVal" becomes "LD1/LLN0.Mod.stVal[ST]", and "LLN0$ST" becomes
  // "LD1/LLN0[ST]".
  std::string prefix = name.domain.empty() ? "" : name.domain + "/";
  size_t first = name.item.find('$');
  if (first != std::string::npos) {
    size_t second = name.item.find('$', first + 1);
    std::string fc = name.item.substr(
        first + 1,
        second == std::string::npos ? std::string::npos : second - first - 1);
    // If the second part is no functional constraint, control falls to the end of the function,
    // where the separators turn into dots and no bracket is added.
    if (FunctionalConstraint_fromString(fc.c_str()) != IEC61850_FC_NONE) {
      std::string path = name.item.substr(0, first);
      if (second != std::string::npos) {
        std::string rest = name.item.substr(second + 1);
        ReplaceAll(&rest, '$', '.');
        path += "." + rest;
      }
      return prefix + path + "[" + fc + "]";
    }
  }
  std::string item = name.item;
  ReplaceAll(&item, '$', '.');
  return prefix + item;
}

// Lets callers pass null when they do not want the code. The public calls store the unknown error
// first, so an early return on a null connection still reports something.
void SetError(IedClientError* error, IedClientError value) {
  if (error) *error = value;
}

}  // namespace

// The head is not counted, so a list without entries and a null list both give 0.
int LinkedList_size(LinkedList list) {
  int n = 0;
  for (LinkedList node = list ? list->next : nullptr; node; node = node->next)
    ++n;
  return n;
}

LinkedList LinkedList_getNext(LinkedList node) {
  return node ? node->next : nullptr;
}

// Gives null for the head node, so reading starts with LinkedList_getNext. The text stays owned by
// the list.
void* LinkedList_getData(LinkedList node) {
  return node ? node->data : nullptr;
}

// Frees nodes and texts from the given node onwards, so it has to be given the head. The head's
// null data is harmless to free.
void LinkedList_destroy(LinkedList list) {
  while (list) {
    LinkedList next = list->next;
    std::free(list->data);
    delete list;
    list = next;
  }
}

IedConnection IedConnection_create() {
  return new (std::nothrow) sIedConnection;
}

void IedConnection_setOptions(IedConnection c,
                              const mms::ConnectionOptions& options) {
  if (!c) return;
  std::lock_guard<std::mutex> lock(c->mutex);
  // Socket options and the connect timeout are read while connecting, so changes to them wait for
  // the next connect; the request timeout is read by each Request.
  c->options = options;
}

void IedConnection_setCancelToken(IedConnection c,
                                  std::shared_ptr<mms::CancelToken> token) {
  if (!c) return;
  std::lock_guard<std::mutex> lock(c->mutex);
  // Connect works with its own reference to the token, so a token set while it runs takes effect
  // at the next connect.
  c->cancel = std::move(token);
}

void IedConnection_connect(IedConnection c, IedClientError* error,
                           const char* host, int port) {
  SetError(error, IED_ERROR_UNKNOWN);
  if (!c) return;
  if (!host || port < 1 || port > 65535) {
    SetError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return;
  }
  // This reference keeps the token's descriptor open for the whole attempt, even if the connection
  // is given another token meanwhile.
  std::shared_ptr<mms::CancelToken> cancel;
  {
    // A lost connection still holds its socket and finished receive thread.
    std::unique_lock<std::mutex> lock(c->mutex);
    // StopLink locks `mutex` itself and joins a thread that may need it, hence the unlock first.
    if (c->state == IED_STATE_CLOSED && c->fd >= 0) {
      lock.unlock();
      StopLink(c);
    }
  }
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // Checked again because the lock was released in between; setting the connecting state under
    // this same lock lets just one of several callers go on.
    if (c->state != IED_STATE_CLOSED || c->fd >= 0) return;  // 99: in use
    c->state = IED_STATE_CONNECTING;
    c->close_requested = false;
    c->link_down = false;
    c->conclude_answered = c->conclude_accepted = c->release_answered = false;
    // Old ids mean nothing on a new socket, where no late answer to them can arrive.
    c->timed_out.clear();
    cancel = c->cancel;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(c->handler_mutex);
    c->lost_fired = false;
  }
  // A fresh reader discards octets left over from the previous link, which would otherwise be
  // parsed as the start of this one.
  c->reader = mms::iso::TsduReader(kMaxTsdu);
  c->tpdu_size = 128;
  int cancel_fd = cancel ? cancel->fd() : -1;
  // TCP connect and association share this deadline.
  auto deadline = Clock::now() + c->options.connect_timeout;

  IedClientError result = IED_ERROR_NOT_CONNECTED;
  if (!cancel || !cancel->IsCancelled())
    result = OpenSocket(c, host, port, deadline, cancel_fd);
  if (result == IED_ERROR_OK) result = Associate(c, deadline, cancel_fd);
  // Catches a cancel that came after the last wait had finished.
  if (result == IED_ERROR_OK && cancel && cancel->IsCancelled())
    result = IED_ERROR_NOT_CONNECTED;
  if (result != IED_ERROR_OK) {
    // Brings the state back to closed and frees the socket, so connect can be called again after a
    // failure.
    StopLink(c);
    SetError(error, result);
    return;
  }
  // The receive thread blocks in recv; sends stay non-blocking per call.
  ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) & ~O_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // Set before the thread starts: if the link broke at once, a later assignment would overwrite
    // the closed state that ConnectionLost had stored.
    c->state = IED_STATE_CONNECTED;
  }
  c->receiver = std::thread(ReceiveLoop, c);
  SetError(error, IED_ERROR_OK);
}

MmsConnection IedConnection_getMmsConnection(IedConnection c) {
  // Points into the connection, so the caller must not free it nor use it after destroy.
  return c ? &c->mms : nullptr;
}

int IedConnection_getState(IedConnection c) {
  if (!c) return IED_STATE_CLOSED;
  std::lock_guard<std::mutex> lock(c->mutex);
  return c->state;
}

void IedConnection_close(IedConnection c) {
  if (!c) return;
  if (MmsConnectionOfThisThread() == c) {
    // From a handler: the receive thread cannot wait for itself; it ends
    // after the handler, and destroy joins it.
    {
      // The state is not changed here; the receive thread moves it to closed in ConnectionLost,
      // and this flag keeps the lost handler quiet.
      std::lock_guard<std::mutex> lock(c->mutex);
      c->close_requested = true;
    }
    ::shutdown(c->fd, SHUT_RDWR);
    return;
  }
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->close_requested = true;
    // Only a live, fully connected link gets the orderly goodbye. The closing state makes new
    // requests fail and keeps a second close from starting another conclude.
    release = c->state == IED_STATE_CONNECTED && !c->link_down;
    if (release) c->state = IED_STATE_CLOSING;
  }
  if (release) {
    // Shared by the conclude, the release and both waits, so the orderly part as a whole is
    // bounded by one close timeout.
    auto deadline = Clock::now() + c->options.close_timeout;
    if (SendMmsPdu(c, mms::EncodeConcludeRequest(), deadline) ==
        IoStatus::kOk) {
      std::unique_lock<std::mutex> lock(c->mutex);
      c->cv.wait_until(lock, deadline,
                       [&] { return c->conclude_answered || c->link_down; });
      bool concluded = c->conclude_accepted && !c->link_down;
      // Sending may block, and the receive thread needs the lock to record the answer to the
      // release.
      lock.unlock();
      if (concluded &&
          SendTsdu(c,
                   mms::iso::EncodeSessionFinish(mms::iso::EncodeUserData(
                       mms::iso::kAcseContextId, mms::iso::EncodeRlrq())),
                   deadline, -1) == IoStatus::kOk) {
        lock.lock();
        c->cv.wait_until(lock, deadline,
                         [&] { return c->release_answered || c->link_down; });
      }
    }
  }
  // Reached whether or not the server cooperated, so the socket is closed and the thread joined in
  // any case.
  StopLink(c);
}

void IedConnection_destroy(IedConnection c) {
  if (!c) return;
  // StopLink would have to join the current thread here, and the object would be deleted under the
  // running handler, so the program stops with a message.
  if (MmsConnectionOfThisThread() == c) {
    std::fprintf(stderr, "IedConnection_destroy called from its handler\n");
    std::abort();
  }
  bool abort_association = false;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->close_requested = true;
    // Destroy announces an abort instead of concluding and waits for no answer; call close first
    // for an orderly end.
    abort_association = c->state == IED_STATE_CONNECTED && !c->link_down;
  }
  if (abort_association) {
    auto abort_pdu =
        mms::iso::EncodeSessionAbort(mms::iso::EncodeAbortPresentation(
            mms::iso::EncodeAbrt()));
    // The result does not matter, because the socket is closed next either way.
    SendTsdu(c, abort_pdu, Clock::now() + c->options.close_timeout, -1);
  }
  StopLink(c);
  {
    // The receive thread has ended by now. The inner scope releases the lock before the delete,
    // since the mutex is a member of the object.
    std::lock_guard<std::recursive_mutex> lock(c->handler_mutex);
    c->raw_handler = nullptr;
    c->lost_handler = nullptr;
    c->report_handler = nullptr;
    mms::detail::DeleteReportRouter(c->router);
    c->router = nullptr;
  }
  delete c;
}

void MmsConnection_setRawMessageHandler(MmsConnection m,
                                        MmsRawMessageHandler handler,
                                        void* parameter) {
  if (!m) return;
  // Waits for a handler running on another thread, so once this returns the old handler and its
  // parameter are no longer in use there.
  std::lock_guard<std::recursive_mutex> lock(m->owner->handler_mutex);
  m->owner->raw_handler = handler;
  m->owner->raw_parameter = parameter;
}

void MmsConnection_setConnectionLostHandler(MmsConnection m,
                                            MmsConnectionLostHandler handler,
                                            void* parameter) {
  if (!m) return;
  std::lock_guard<std::recursive_mutex> lock(m->owner->handler_mutex);
  // A null handler switches the notice off. The handler runs on the receive thread, so it may call
  // close but not destroy.
  m->owner->lost_handler = handler;
  m->owner->lost_parameter = parameter;
}

void MmsConnection_setInformationReportHandler(
    MmsConnection m, MmsInformationReportHandler handler, void* parameter) {
  if (!m) return;
  std::lock_guard<std::recursive_mutex> lock(m->owner->handler_mutex);
  m->owner->report_handler = handler;
  m->owner->report_parameter = parameter;
}

LinkedList IedConnection_getServerDirectory(IedConnection c,
                                            IedClientError* error,
                                            bool get_file_names) {
  SetError(error, IED_ERROR_UNKNOWN);
  if (!c) return nullptr;
  std::vector<std::string> names;
  IedClientError e = GetNameList(c, mms::kDomain, "", &names);
  SetError(error, e);
  // The caller owns the list and frees it with LinkedList_destroy; null means an error, while a
  // server without domains gives an empty list.
  return e == IED_ERROR_OK ? MakeList(names) : nullptr;
}

LinkedList IedConnection_getLogicalDeviceDirectory(IedConnection c,
                                                   IedClientError* error,
                                                   const char* device) {
  SetError(error, IED_ERROR_UNKNOWN);
  if (!c) return nullptr;
  if (!device || !*device) {
    SetError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return nullptr;
  }
  std::vector<std::string> names;
  IedClientError e = GetNameList(c, mms::kNamedVariable, device, &names);
  SetError(error, e);
  if (e != IED_ERROR_OK) return nullptr;
  std::vector<std::string> nodes;
  for (auto& name : names) {
    // The server lists variables at every depth; names without "$" are the logical nodes, so
    // "LLN0" stays and "LLN0$ST" is dropped.
    if (name.find('$') == std::string::npos) nodes.push_back(std::move(name));
  }
  return MakeList(nodes);
}

LinkedList IedConnection_getLogicalNodeVariables(IedConnection c,
                                                 IedClientError* error,
                                                 const char* node) {
  SetError(error, IED_ERROR_UNKNOWN);
  if (!c) return nullptr;
  std::string domain, ln;
  if (!SplitReference(node, &domain, &ln)) {
    SetError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return nullptr;
  }
  std::vector<std::string> names;
  IedClientError e = GetNameList(c, mms::kNamedVariable, domain, &names);
  SetError(error, e);
  if (e != IED_ERROR_OK) return nullptr;
  // The separator belongs to the prefix so that "GGIO1" does not also pick up "GGIO10$ST". From
  // "GGIO1$ST$Ind1" the result keeps "ST$Ind1".
  const std::string prefix = ln + "$";
  std::vector<std::string> variables;
  for (const auto& name : names) {
    if (name.compare(0, prefix.size(), prefix) == 0)
      variables.push_back(name.substr(prefix.size()));
  }
  return MakeList(variables);
}

LinkedList IedConnection_getDataSetDirectory(IedConnection c,
                                             IedClientError* error,
                                             const char* data_set,
                                             bool* deletable) {
  SetError(error, IED_ERROR_UNKNOWN);
  if (!c) return nullptr;
  std::string domain, item;
  if (!SplitReference(data_set, &domain, &item)) {
    SetError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return nullptr;
  }
  // "LD1/LLN0.ds" was split above, and its item "LLN0.ds" is sent as "LLN0$ds".
  ReplaceAll(&item, '.', '$');
  std::vector<uint8_t> answer;
  IedClientError e = Request(
      c,
      [&](uint32_t id) {
        return mms::EncodeGetNamedVariableListAttributesRequest(id, domain,
                                                                item);
      },
      &answer);
  mms::Pdu pdu;
  if (e == IED_ERROR_OK)
    e = ResponseBody(answer, mms::kGetNamedVariableListAttributesTag, &pdu);
  std::vector<mms::ObjectName> members;
  // An undecodable body drops the connection through ProtocolError, whereas an error answer from
  // the server left it open.
  if (e == IED_ERROR_OK &&
      !mms::DecodeGetNamedVariableListAttributesResponse(pdu.body, &members))
    e = ProtocolError(c);
  SetError(error, e);
  if (e != IED_ERROR_OK) return nullptr;
  if (deletable) {
    *deletable = false;
    // The member decoder does not return this flag, so the first field of the body is read a
    // second time; false remains if that field has another tag.
    mms::ber::Reader fields(pdu.body);
    mms::ber::Tlv field;
    if (fields.Next(&field) && field.Is(0x80))
      mms::ber::DecodeBoolean(field, deletable);
  }
  std::vector<std::string> references;
  references.reserve(members.size());
  for (const auto& member : members)
    references.push_back(MemberReference(member));
  return MakeList(references);
}

MmsValue* IedConnection_readObject(IedConnection c, IedClientError* error,
                                   const char* reference,
                                   FunctionalConstraint fc) {
  SetError(error, IED_ERROR_UNKNOWN);
  if (!c) return nullptr;
  const char* fc_text = FunctionalConstraint_toString(fc);
  if (!fc_text) return nullptr;  // 99: no constraint
  std::string domain, rest;
  if (!SplitReference(reference, &domain, &rest)) {
    SetError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return nullptr;
  }
  // The constraint goes between the logical node and the rest: "GGIO1.Ind1.stVal" with ST becomes
  // "GGIO1$ST$Ind1$stVal", and "GGIO1" alone becomes "GGIO1$ST".
  size_t dot = rest.find('.');
  std::string item = rest.substr(0, dot) + "$" + fc_text;
  if (dot != std::string::npos) {
    std::string path = rest.substr(dot + 1);
    ReplaceAll(&path, '.', '$');
    item += "$" + path;
  }
  std::vector<uint8_t> answer;
  IedClientError e = Request(
      c, [&](uint32_t id) { return mms::EncodeReadRequest(id, domain, item); },
      &answer);
  mms::Pdu pdu;
  if (e == IED_ERROR_OK) e = ResponseBody(answer, mms::kReadTag, &pdu);
  std::vector<std::unique_ptr<MmsValue>> results;
  if (e == IED_ERROR_OK && !mms::DecodeReadResponse(pdu.body, &results))
    e = ProtocolError(c);
  // front() below needs at least one result, so an empty but well-formed answer is turned into an
  // error here.
  if (e == IED_ERROR_OK && results.empty()) e = IED_ERROR_UNKNOWN;
  SetError(error, e);
  if (e != IED_ERROR_OK) return nullptr;
  // The caller owns the returned value; further results, if there are some, are freed with the
  // vector.
  return results.front().release();
}

namespace mms {

std::vector<int> WriteVariables(IedConnection c, IedClientError* error,
                                const std::string& domain,
                                const std::vector<std::string>& items,
                                const std::vector<const MmsValue*>& values) {
  SetError(error, IED_ERROR_UNKNOWN);
  if (!c) return {};
  // A trial encoding with id 0 finds unusable arguments before an invoke id is spent, because the
  // builder passed to Request has no way to report a failure.
  std::vector<uint8_t> request_probe;
  if (items.empty() ||
      !EncodeWriteRequest(0, domain, items, values, &request_probe)) {
    SetError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return {};
  }
  std::vector<uint8_t> answer;
  IedClientError e = Request(
      c,
      [&](uint32_t id) {
        std::vector<uint8_t> request;
        EncodeWriteRequest(id, domain, items, values, &request);
        return request;
      },
      &answer);
  Pdu pdu;
  if (e == IED_ERROR_OK) e = ResponseBody(answer, kWriteTag, &pdu);
  std::vector<int> results;
  if (e == IED_ERROR_OK && !DecodeWriteResponse(pdu.body, &results))
    e = ProtocolError(c);
  // Results are matched to items by position, so a different count makes them useless. On success
  // the error code speaks for the exchange as a whole, and the vector holds the outcome of each
  // item.
  if (e == IED_ERROR_OK && results.size() != items.size())
    e = IED_ERROR_UNKNOWN;
  SetError(error, e);
  if (e != IED_ERROR_OK) return {};
  return results;
}

std::vector<ValuePtr> ReadVariables(IedConnection c, IedClientError* error,
                                    const std::string& domain,
                                    const std::vector<std::string>& items) {
  SetError(error, IED_ERROR_UNKNOWN);
  if (!c) return {};
  if (items.empty()) {
    SetError(error, IED_ERROR_WRONG_CALL_ARGUMENTS);
    return {};
  }
  std::vector<uint8_t> answer;
  IedClientError e = Request(
      c, [&](uint32_t id) { return EncodeReadRequest(id, domain, items); },
      &answer);
  Pdu pdu;
  if (e == IED_ERROR_OK) e = ResponseBody(answer, kReadTag, &pdu);
  std::vector<std::unique_ptr<MmsValue>> results;
  if (e == IED_ERROR_OK && !DecodeReadResponse(pdu.body, &results))
    e = ProtocolError(c);
  // The values are matched to `items` by position, so too few or too many are refused as a whole.
  if (e == IED_ERROR_OK && results.size() != items.size())
    e = IED_ERROR_UNKNOWN;
  SetError(error, e);
  std::vector<ValuePtr> out;
  if (e != IED_ERROR_OK) return out;
  // Ownership moves from the decoder's pointers to the returned ones, in the order of `items`.
  for (auto& result : results) out.emplace_back(result.release());
  return out;
}

namespace detail {

// Lets other code guard the router with the lock under which reports are delivered. `c` must not
// be null here.
std::recursive_mutex& HandlerMutex(IedConnection c) {
  return c->handler_mutex;
}

ReportRouter* GetReportRouter(IedConnection c, bool create) {
  // The caller holds HandlerMutex, or two threads could each create a router. Without `create` the
  // result is null until one exists.
  if (!c->router && create) c->router = NewReportRouter();
  return c->router;
}

}  // namespace detail

bool GetVariableAccessAttributes(IedConnection c, IedClientError* error,
                                 const std::string& domain,
                                 const std::string& item, MmsTypeSpec* type) {
  SetError(error, IED_ERROR_UNKNOWN);
  if (!c) return false;
  std::vector<uint8_t> answer;
  IedClientError e = Request(
      c,
      [&](uint32_t id) {
        return EncodeGetVariableAccessAttributesRequest(id, domain, item);
      },
      &answer);
  Pdu pdu;
  if (e == IED_ERROR_OK)
    e = ResponseBody(answer, kGetVariableAccessAttributesTag, &pdu);
  // `type` is meant to be used only when the function returns true.
  if (e == IED_ERROR_OK &&
      !DecodeGetVariableAccessAttributesResponse(pdu.body, type)) {
    e = ProtocolError(c);
  }
  SetError(error, e);
  return e == IED_ERROR_OK;
}

std::vector<std::string> NameListToVector(LinkedList list) {
  std::vector<std::string> out;
  // Starts behind the head and copies the texts; the list still belongs to the caller, and a null
  // list gives an empty vector.
  for (LinkedList node = LinkedList_getNext(list); node; node = node->next)
    out.emplace_back(static_cast<const char*>(node->data));
  return out;
}

int GetSocketForTesting(IedConnection c) {
  if (!c) return -1;
  std::lock_guard<std::mutex> lock(c->mutex);
  // -1 without a socket. After a lost link the number is still given until close or the next
  // connect releases it.
  return c->fd;
}

}  // namespace mms
