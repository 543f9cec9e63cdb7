/*
 * Plays the server end of an MMS connection on a loopback port, so that client tests can script
 * its answers. One thread runs Run, which accepts a connection and hands it to Serve; Serve cuts
 * the byte stream into TPKTs, joins COTP fragments and passes each full TSDU to HandleTsdu. That
 * method answers the association steps as association_ asks and runs the request handler's actions
 * for confirmed requests. Test threads set the script, send unasked PDUs and wait on cv_ for
 * progress. mutex_ guards the shared state, and send_mutex_ keeps frames whole; where both are
 * needed, send_mutex_ is taken first.
 */
#include "mms/testing/scripted_mms_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/threading/platform_thread.h"

namespace mms_testing {

namespace {

// Session lengths: one octet, or 0xFF and two.
Bytes SessionLength(size_t n) {
  // 255 can't use the short form, because 0xFF marks the long one: 254 gives FE, 255 gives FF 00
  // FF.
  if (n < 255) return {static_cast<uint8_t>(n)};
  return {0xFF, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// One session unit of type `si` with `params`.
Bytes SessionUnit(uint8_t si, const Bytes& params) {
  return Cat({{si}, SessionLength(params.size()), params});
}

// User data parameter (PGI 193).
Bytes SessionUserData(const Bytes& data) {
  return Cat({{0xC1}, SessionLength(data.size()), data});
}

// TPKT and a single COTP DT with end of TSDU.
Bytes FrameTsdu(const Bytes& tsdu) {
  // The TPKT length counts its own 4 octets and the 3 of the DT header, so a 10-octet TSDU gives
  // 17. The field has 16 bits, which leaves room for a TSDU of up to 65528 octets. In the DT
  // header the last octet, 0x80, is the end-of-TSDU mark that Serve tests on incoming data.
  size_t total = 4 + 3 + tsdu.size();
  return Cat({{0x03, 0x00, static_cast<uint8_t>(total >> 8),
               static_cast<uint8_t>(total), 0x02, 0xF0, 0x80},
              tsdu});
}

// Presentation fully-encoded user data of one context.
Bytes UserData(uint8_t context, const Bytes& content) {
  // Association PDUs travel in context 1 and MMS PDUs in context 3; the callers choose.
  return Tlv(0x61, Tlv(0x30, Cat({{0x02, 0x01, context}, Tlv(0xA0, content)})));
}

Bytes InitiateResponse() {
  return Tlv(0xA9,
             Cat({Hex("80 03 00 FD E8"     // local detail: 65000
                      "81 01 05 82 01 05"  // outstanding calling, called
                      "83 01 0A"),         // nesting level
                  Tlv(0xA4, Hex("80 01 01"             // version 1
                                "81 03 05 F1 00"       // parameter CBB
                                "82 0C 03 EE 1C 00 00 04 08 00 00 79 EF 18"))}));
}

// The MMS PDU goes inside the user information of an accepted answer. A refusal leaves mms out, so
// callers pass an empty one.
Bytes Aare(bool accepted, const Bytes& mms) {
  Bytes fields = Hex("A1 07 06 05 28 CA 22 02 03");  // MMS context name
  if (accepted) {
    fields = Cat({fields, Hex("A2 03 02 01 00 A3 05 A1 03 02 01 00"),
                  Tlv(0xBE, Tlv(0x28, Cat({Hex("02 01 03"), Tlv(0xA0, mms)})))});
  } else {
    // rejected-permanent, no reason given by the service user
    fields = Cat({fields, Hex("A2 03 02 01 01 A3 05 A1 03 02 01 01")});
  }
  return Tlv(0x61, fields);
}

// The result list has one entry per context, in order: the first, for the association context, is
// fixed at 0 (accepted), and the second takes mms_context_result. The AARE is carried even when
// the second context is refused.
Bytes Cpa(uint8_t mms_context_result, const Bytes& aare) {
  return Tlv(0x31,
             Cat({Hex("A0 03 80 01 01"),  // normal mode
                  Tlv(0xA2, Cat({Hex("83 04 00 00 00 01"),
                                 Tlv(0xA5, Cat({Hex("30 07 80 01 00 81 02 51 01"),
                                                Tlv(0x30, Cat({{0x80, 0x01,
                                                                mms_context_result},
                                                               Hex("81 02 51 01")}))})),
                                 UserData(0x01, aare)}))}));
}

Bytes SessionAccept(const Bytes& ppdu) {
  return SessionUnit(0x0E, Cat({Hex("05 06 13 01 00 16 01 02"  // version 2
                                    "14 02 00 02"),            // duplex
                                SessionUserData(ppdu)}));
}

// Reads a BER identifier and definite length at *pos; false when they do not
// fit.
bool ReadTl(const Bytes& b, size_t* pos, uint8_t* tag, size_t* length) {
  // Needs at least the identifier and one length octet.
  if (*pos + 2 > b.size()) return false;
  *tag = b[(*pos)++];
  uint8_t first = b[(*pos)++];
  if (first < 0x80) {
    *length = first;
  } else {
    // Long form: the low 7 bits count the length octets that follow, so 82 01 2C means 300. A
    // count of 0 would be the indefinite form, which is refused, and more than 4 octets are
    // refused as well.
    size_t n = first & 0x7F;
    if (n == 0 || n > 4 || *pos + n > b.size()) return false;
    *length = 0;
    for (size_t i = 0; i < n; ++i) *length = (*length << 8) | b[(*pos)++];
  }
  // On success *pos is at the content and the content lies fully inside b, so callers may slice it
  // without another check. Since *pos is not moved past the content, calling again steps into a
  // constructed element.
  return *length <= b.size() - *pos;
}

Bytes MinimalUnsigned(uint32_t value) {
  Bytes out;
  // Starts from four octets, most significant first; the loop below then strips leading zeros but
  // keeps one where the next octet has its top bit set, as BER would read that as a negative
  // number. So 5 gives 05, 200 gives 00 C8 and 0 gives 00.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  while (out.size() > 1 && out[0] == 0 && !(out[1] & 0x80)) out.erase(out.begin());
  return out;
}

}  // namespace

Bytes Hex(std::string_view text) {
  Bytes out;
  // The first digit of a pair while its second is awaited; -1 when none is pending.
  int high = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit left over means a typing error in a script, so the test fails loudly instead of
  // sending a shifted message.
  if (high >= 0) throw std::invalid_argument("odd hex digit count");
  return out;
}

// The result can be read back by Hex.
std::string ToHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  size_t n = content.size();
  // Picks the shortest length form: 100 gives 64, 200 gives 81 C8 and 300 gives 82 01 2C. The
  // three-octet form is the longest one written, so content must stay below 2^24 octets.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(std::string_view text, uint8_t tag) {
  return Tlv(tag, Bytes(text.begin(), text.end()));
}

Bytes FrameMms(const Bytes& pdu) {
  // The four octets in front are the two session units that HandleTsdu skips on incoming data.
  return FrameTsdu(Cat({Hex("01 00 01 00"), UserData(0x03, pdu)}));
}

// `service` must be a complete element with its own tag, as it is appended unchanged after the
// invoke ID.
Bytes ConfirmedResponse(uint32_t invoke_id, const Bytes& service) {
  return Tlv(0xA1, Cat({Tlv(0x02, MinimalUnsigned(invoke_id)), service}));
}

Bytes ConfirmedError(uint32_t invoke_id) {
  // serviceError: errorClass access (7), object-non-existent (2)
  return Tlv(0xA2, Cat({Tlv(0x80, MinimalUnsigned(invoke_id)),
                        Hex("A2 05 A0 03 87 01 02")}));
}

Bytes Reject(uint32_t invoke_id) {
  // confirmed-requestPDU, invalid-service (1)
  return Tlv(0xA4, Cat({Tlv(0x80, MinimalUnsigned(invoke_id)), Hex("81 01 01")}));
}

ScriptedMmsServer::ScriptedMmsServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is left at 0, so the system picks a free one and getsockname reads it back.
  // Tests can then run side by side.
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because Run polls both descriptors at once. The socket is already listening, so
  // a client may connect as soon as the constructor returns.
  thread_ = std::thread([this] { Run(); });
}

ScriptedMmsServer::~ScriptedMmsServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock that Run holds when it stores a new conn_fd_. Either the connection is
    // seen here and shut down, or Run sees stopping_ and drops it.
    stopping_ = true;
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RD);
  }
  // The serving thread can be blocked in three places: the shutdown above ends recv, this ends a
  // scripted delay, and the eventfd write below ends poll. The join would hang if one were left
  // out.
  cv_.notify_all();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  // The descriptors may be closed only after this, since Run still polls them.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void ScriptedMmsServer::set_association(Association a) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read when a connection request and again when a session CONNECT arrives, so set it before the
  // client connects.
  association_ = a;
}

void ScriptedMmsServer::set_request_handler(RequestHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // HandleTsdu copies the handler for each request, so a replacement takes effect from the next
  // request and leaves a running one alone.
  handler_ = std::move(handler);
}

void ScriptedMmsServer::set_answer_release(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_release_ = answer;
}

bool ScriptedMmsServer::SendMms(const Bytes& pdu) { return SendRaw(FrameMms(pdu)); }

bool ScriptedMmsServer::SendRaw(const Bytes& bytes) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is dropped before sending, as Send takes the locks itself and in the other order;
    // it then checks that fd is still the current connection.
    fd = conn_fd_;
  }
  return fd >= 0 && Send(fd, bytes);
}

void ScriptedMmsServer::Close() { RequestEnd(false); }

void ScriptedMmsServer::Reset() { RequestEnd(true); }

// Does nothing without a connection, and returns before the socket is closed. Use WaitDisconnected
// to know that the close has happened.
void ScriptedMmsServer::RequestEnd(bool reset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_fd_ < 0) return;
  if (reset) {
    // A zero linger makes the serving thread's close send RST.
    linger l{1, 0};
    setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  // Wakes the serving thread out of recv; it closes the socket.
  ::shutdown(conn_fd_, SHUT_RD);
}

// `done` runs with mutex_ held, so it must read the fields directly; a call to a locking accessor
// such as requests() would deadlock. False means that the time ran out first.
bool ScriptedMmsServer::WaitFor(std::chrono::milliseconds timeout,
                                const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, done);
}

bool ScriptedMmsServer::WaitConnected(std::chrono::milliseconds timeout) {
  return WaitFor(timeout, [&] { return connected_; });
}

bool ScriptedMmsServer::WaitAssociated(std::chrono::milliseconds timeout) {
  // associated_ is cleared when the next connection is accepted and not when this one ends, so
  // this can still give true after a disconnect.
  return WaitFor(timeout, [&] { return associated_; });
}

bool ScriptedMmsServer::WaitDisconnected(std::chrono::milliseconds timeout) {
  return WaitFor(timeout, [&] { return !connected_; });
}

bool ScriptedMmsServer::WaitForRequests(size_t count,
                                        std::chrono::milliseconds timeout) {
  // Run does not clear requests_ for a new connection, so count includes requests from earlier
  // ones.
  return WaitFor(timeout, [&] { return requests_.size() >= count; });
}

std::vector<Request> ScriptedMmsServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool ScriptedMmsServer::saw_conclude() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return saw_conclude_;
}

bool ScriptedMmsServer::saw_release() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return saw_release_;
}

bool ScriptedMmsServer::saw_abort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return saw_abort_;
}

std::vector<Segment> ScriptedMmsServer::segments() const {
  // Covers the latest connection, because accepting one clears the list. Received entries are what
  // single recv calls returned, not whole TPKTs.
  std::lock_guard<std::mutex> lock(mutex_);
  return segments_;
}

uint16_t ScriptedMmsServer::client_port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_port_;
}

bool ScriptedMmsServer::Send(int fd, const Bytes& bytes) {
  // Held until the last octet is out, so a frame from a test thread and an answer from the serving
  // thread can't mix. It also keeps Run from closing fd in the middle.
  std::lock_guard<std::mutex> lock(send_mutex_);
  {
    std::lock_guard<std::mutex> lock2(mutex_);
    if (conn_fd_ != fd) return false;
    // Recorded before the write, so the entry comes ahead of anything the client sends in reply.
    // It stays even when the write fails.
    segments_.push_back({false, bytes});
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void ScriptedMmsServer::Run() {
  base::PlatformThread::SetName("MmsTestServer");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // After EINTR both revents are still 0 from the initialisation, so the checks below lead back
    // to a new poll.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Looked at before the listening socket, so a stop wins over a client that is waiting to be
    // accepted.
    if (fds[1].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof(count));
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Sends small frames at once instead of holding them back to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      conn_fd_ = fd;
      connected_ = true;
      // The state of the previous connection is reset before the waiters are woken, so they can't
      // take old flags for new ones.
      associated_ = false;
      saw_conclude_ = saw_release_ = saw_abort_ = false;
      segments_.clear();
      client_port_ = ntohs(peer.sin_port);
    }
    cv_.notify_all();
    // Blocks until this connection ends; further clients wait in the listen backlog meanwhile.
    Serve(fd);
    {
      // Same order as in Send. Taking send_mutex_ first waits for a running send, so the
      // descriptor is not closed under it.
      std::lock_guard<std::mutex> lock(send_mutex_);
      std::lock_guard<std::mutex> lock2(mutex_);
      if (conn_fd_ == fd) {
        ::close(fd);
        conn_fd_ = -1;
      }
      connected_ = false;
    }
    cv_.notify_all();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
  }
}

void ScriptedMmsServer::Serve(int fd) {
  Bytes buffer, tsdu;
  for (;;) {
    // Whole TPKTs first.
    while (buffer.size() >= 4) {
      size_t total = (size_t{buffer[2]} << 8) | buffer[3];
      // 7 is the TPKT header plus the smallest TPDU handled here, which makes tpdu[2] and the cut
      // after three octets valid below. A bad header ends the connection, as the stream can't be
      // brought back into step.
      if (total < 7 || buffer[0] != 3) return;
      if (buffer.size() < total) break;
      Bytes tpdu(buffer.begin() + 4, buffer.begin() + static_cast<long>(total));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(total));
      // tpdu[0] is the header length and the upper half of tpdu[1] the TPDU type. Types other than
      // the two below are dropped without an answer.
      uint8_t code = tpdu[1] & 0xF0;
      if (code == 0xE0) {  // CR
        Association a;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          a = association_;
        }
        if (a == Association::kCloseAfterCr) return;
        // Keeps reading without answering, so the client has to run into its own timeout.
        if (a == Association::kStallCotp) continue;
        if (a == Association::kCotpDisconnect) {
          Send(fd, Hex("03 00 00 0B 06 80 00 01 00 02 00"));
          continue;
        }
        if (a == Association::kCotpError) {
          Send(fd, Hex("03 00 00 09 04 70 00 01 00"));
          continue;
        }
        Send(fd, Hex("03 00 00 16 11 D0 00 01 00 02 00 C0 01 0A"
                     "C1 02 00 01 C2 02 00 01"));
      } else if (code == 0xF0) {
        // A TSDU may be spread over several DTs: their data after the 3-octet header is collected
        // until one has the end mark.
        tsdu.insert(tsdu.end(), tpdu.begin() + 3, tpdu.end());
        if (tpdu[2] & 0x80) {
          if (!HandleTsdu(fd, tsdu)) return;
          tsdu.clear();
        }
      }
    }
    uint8_t chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    // 0 comes from a client that closed or from the shutdown in RequestEnd or the destructor.
    // Either way Run then closes the socket.
    if (n <= 0) return;
    buffer.insert(buffer.end(), chunk, chunk + n);
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before the octets are parsed, so a request stands ahead of its answer in the list.
    segments_.push_back({true, Bytes(chunk, chunk + n)});
  }
}

// The return value tells Serve whether to go on: false ends the connection, true keeps reading,
// also where nothing was answered.
bool ScriptedMmsServer::HandleTsdu(int fd, const Bytes& tsdu) {
  if (tsdu.empty()) return false;
  uint8_t si = tsdu[0];
  if (si == 0x0D) {  // CONNECT
    Association a;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      a = association_;
    }
    const Bytes initiate = InitiateResponse();
    // The refusing cases return true and leave the socket open, so closing it is up to the client.
    // The values that reach default are a normal association and those already dealt with in
    // Serve.
    switch (a) {
      case Association::kStallSession: return true;
      case Association::kCloseAfterConnect: return false;
      case Association::kSessionRefuse:
        Send(fd, FrameTsdu(Hex("0C 03 32 01 01")));  // rejected by the user
        return true;
      case Association::kPresentationRejected:
        // The association answer inside still says accepted; the refusal is in the result for the
        // MMS context alone.
        Send(fd, FrameTsdu(SessionAccept(Cpa(0x02, Aare(true, initiate)))));
        return true;
      case Association::kPresentationCpr:
        // CPR: normal-mode parameters with provider reason 1
        Send(fd, FrameTsdu(SessionAccept(Hex("30 05 A0 03 8A 01 01"))));
        return true;
      case Association::kAcseRejected:
        Send(fd, FrameTsdu(SessionAccept(Cpa(0x00, Aare(false, {})))));
        return true;
      case Association::kInitiateError:
        Send(fd, FrameTsdu(SessionAccept(
                     Cpa(0x00, Aare(true, Hex("AA 05 A0 03 88 01 00"))))));
        return true;
      default: break;
    }
    Send(fd, FrameTsdu(SessionAccept(Cpa(0x00, Aare(true, initiate)))));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set after the answer was sent, so a test woken by WaitAssociated can't get its own PDU in
      // front of it.
      associated_ = true;
    }
    cv_.notify_all();
    return true;
  }
  if (si == 0x09) {  // FINISH
    bool answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      saw_release_ = true;
      answer = answer_release_;
    }
    cv_.notify_all();
    // Without an answer the connection stays open, which lets a test see how the client copes with
    // a release that is never confirmed.
    if (!answer) return true;
    Send(fd, FrameTsdu(SessionUnit(
                 0x0A, SessionUserData(UserData(0x01, Hex("63 03 80 01 00"))))));
    return false;
  }
  if (si == 0x19) {  // ABORT
    {
      std::lock_guard<std::mutex> lock(mutex_);
      saw_abort_ = true;
    }
    cv_.notify_all();
    return false;
  }
  // Session units of other types are ignored.
  if (si != 0x01) return true;
  // GIVE TOKENS, DATA TRANSFER, then the presentation user data.
  if (tsdu.size() < 4) return false;
  size_t pos = 4;
  uint8_t tag;
  size_t length;
  // Steps inward one wrapper at a time. The context number is skipped by its length without being
  // compared, and pos ends at the MMS PDU.
  if (!ReadTl(tsdu, &pos, &tag, &length) || tag != 0x61) return false;
  if (!ReadTl(tsdu, &pos, &tag, &length) || tag != 0x30) return false;
  if (!ReadTl(tsdu, &pos, &tag, &length) || tag != 0x02) return false;
  pos += length;
  if (!ReadTl(tsdu, &pos, &tag, &length) || tag != 0xA0) return false;
  Bytes pdu(tsdu.begin() + static_cast<long>(pos),
            tsdu.begin() + static_cast<long>(pos + length));
  if (pdu.size() >= 2 && pdu[0] == 0x8B) {  // Conclude
    bool answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      saw_conclude_ = true;
      answer = answer_release_;
    }
    cv_.notify_all();
    // The connection stays open after the answer, ready for the session FINISH handled above.
    if (answer) Send(fd, FrameMms(Hex("8C 00")));
    return true;
  }
  // Just confirmed requests are recorded and passed to the handler; other PDUs are ignored.
  if (pdu.empty() || pdu[0] != 0xA0) return true;
  Request request;
  request.pdu = pdu;
  size_t p = 0;
  if (!ReadTl(pdu, &p, &tag, &length)) return false;
  // The limit of 4 octets matches the 32-bit invoke ID built in the next step, where 01 2C becomes
  // 300.
  if (!ReadTl(pdu, &p, &tag, &length) || tag != 0x02 || length > 4) return false;
  for (size_t i = 0; i < length; ++i) request.invoke_id = request.invoke_id << 8 | pdu[p + i];
  p += length;
  // The octet after the invoke ID is the tag of the service, for example 0xA4 for a read or 0xA5
  // for a write.
  if (p < pdu.size()) request.service = pdu[p];
  RequestHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the handler runs, so WaitForRequests can return while the answer is still to
    // be sent.
    requests_.push_back(request);
    handler = handler_;
  }
  cv_.notify_all();
  if (!handler) return true;
  // The handler is called with no lock held, so it may use the server's own methods. Its actions
  // run in order on the serving thread, and no further input is read until they are done.
  for (const Action& action : handler(request)) {
    switch (action.kind) {
      case Action::kMms: Send(fd, FrameMms(action.bytes)); break;
      case Action::kRaw: Send(fd, action.bytes); break;
      case Action::kDelay: {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiting on cv_ instead of sleeping releases mutex_ and lets the destructor cut a long
        // delay short.
        if (cv_.wait_for(lock, action.delay, [&] { return stopping_; }))
          return false;
        break;
      }
      case Action::kClose: return false;
      case Action::kReset: {
        linger l{1, 0};
        // With a linger time of 0 the close in Run sends a RST instead of an orderly end.
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        return false;
      }
      // Drops the remaining actions but keeps the connection open.
      case Action::kStall: return true;
    }
  }
  return true;
}

int CountRequests(const ScriptedMmsServer& server, uint8_t service,
                  std::string_view item) {
  int count = 0;
  for (const Request& r : server.requests()) {
    const std::string_view pdu(reinterpret_cast<const char*>(r.pdu.data()),
                               r.pdu.size());
    // Looks for item anywhere in the raw PDU, so "Pos" also counts a request for "Pos$Oper", and
    // an empty item counts by service alone.
    count += r.service == service && pdu.find(item) != std::string_view::npos;
  }
  return count;
}

}  // namespace mms_testing
