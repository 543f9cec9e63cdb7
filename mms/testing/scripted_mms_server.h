// A scripted MMS server for tests of the client and of the IEC 61850
// devices: it listens on 127.0.0.1 with a free port, takes one connection at
// a time and answers from test tables. Its frames are built here from hex
// written by hand after the BER rules; only lengths are computed. Nothing
// is shared with the client library it tests.
//
// The server runs one thread of its own. The script is set before the client
// connects; the request handler runs on the server's thread. Send*, Close and
// Reset may be called from the test's thread at any time.

#ifndef MMS_TESTING_SCRIPTED_MMS_SERVER_H_
#define MMS_TESTING_SCRIPTED_MMS_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mms_testing {

using Bytes = std::vector<uint8_t>;

// "A1 02 80 00" (spaces and line breaks ignored) to bytes.
Bytes Hex(std::string_view text);
std::string ToHex(const Bytes& bytes);
// Tag, the length in the shortest definite form, content.
Bytes Tlv(uint8_t tag, const Bytes& content);
Bytes Cat(std::initializer_list<Bytes> parts);
// A VisibleString (tag 0x1A unless given) of `text`.
Bytes Str(std::string_view text, uint8_t tag = 0x1A);

// An MMS PDU in the TPKT, COTP DT, session DATA and presentation user data
// (context 3) that carry it.
Bytes FrameMms(const Bytes& pdu);
// A confirmed response with `invoke_id` in front of `service`.
Bytes ConfirmedResponse(uint32_t invoke_id, const Bytes& service);
// A confirmed error answering `invoke_id`.
Bytes ConfirmedError(uint32_t invoke_id);
// A reject of `invoke_id`.
Bytes Reject(uint32_t invoke_id);

// Where the association stops.
enum class Association {
  kAccept,
  kCotpDisconnect,         // DR instead of CC
  kCotpError,              // ER instead of CC
  kSessionRefuse,          // REFUSE instead of ACCEPT
  kPresentationRejected,   // CPA whose MMS context is rejected
  kPresentationCpr,        // CPR in place of the CPA
  kAcseRejected,           // AARE with result rejected-permanent
  kInitiateError,          // AARE accepted, Initiate-ErrorPDU
  kStallCotp,              // no answer to the CR
  kStallSession,           // CC, then no answer to CONNECT
  kCloseAfterCr,           // TCP closed in reply to the CR
  kCloseAfterConnect,      // CC, then TCP closed in reply to CONNECT
};

// A received confirmed request.
struct Request {
  uint32_t invoke_id = 0;
  uint8_t service = 0;  // tag of the service choice, e.g. 0xA4 for Read
  Bytes pdu;            // the whole MMS PDU
};

// What the server does in reply to a request, in order.
struct Action {
  enum Kind { kMms, kRaw, kDelay, kClose, kReset, kStall };
  Kind kind = kMms;
  Bytes bytes;  // kMms: an MMS PDU (framed on sending); kRaw: sent as is
  std::chrono::milliseconds delay{0};

  static Action Mms(Bytes pdu) { return {kMms, std::move(pdu), {}}; }
  static Action Raw(Bytes bytes) { return {kRaw, std::move(bytes), {}}; }
  static Action Delay(std::chrono::milliseconds d) { return {kDelay, {}, d}; }
  static Action Close() { return {kClose, {}, {}}; }
  static Action Reset() { return {kReset, {}, {}}; }
  static Action Stall() { return {kStall, {}, {}}; }
};

using RequestHandler = std::function<std::vector<Action>(const Request&)>;

// The bytes of one direction of the connection, in the order they passed.
struct Segment {
  bool from_client = false;
  Bytes bytes;
};

class ScriptedMmsServer {
 public:
  ScriptedMmsServer();
  ~ScriptedMmsServer();

  int port() const { return port_; }

  void set_association(Association a);
  // Requests without a handler, or for which it returns nothing, get no
  // answer.
  void set_request_handler(RequestHandler handler);
  // Whether Conclude and the release are answered (default: both).
  void set_answer_release(bool answer);

  // Sends an unsolicited MMS PDU (e.g. an InformationReport) or raw bytes on
  // the current connection; false when there is none.
  bool SendMms(const Bytes& pdu);
  bool SendRaw(const Bytes& bytes);
  // Ends the current connection with FIN, or with RST.
  void Close();
  void Reset();

  // Waits until a client is connected / the association is complete / the
  // connection is gone.
  bool WaitConnected(std::chrono::milliseconds timeout);
  bool WaitAssociated(std::chrono::milliseconds timeout);
  bool WaitDisconnected(std::chrono::milliseconds timeout);
  // Waits for `count` requests in total.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout);
  std::vector<Request> requests() const;
  // Whether the client sent Conclude, a release (FINISH) or an ABORT.
  bool saw_conclude() const;
  bool saw_release() const;
  bool saw_abort() const;
  // Everything the last connection carried, both directions.
  std::vector<Segment> segments() const;
  uint16_t client_port() const;

 private:
  void Run();
  void Serve(int fd);
  bool HandleTsdu(int fd, const Bytes& tsdu);
  bool Send(int fd, const Bytes& bytes);
  void RequestEnd(bool reset);
  bool WaitFor(std::chrono::milliseconds timeout,
               const std::function<bool()>& done);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int conn_fd_ = -1;
  bool associated_ = false;
  bool connected_ = false;
  Association association_ = Association::kAccept;
  RequestHandler handler_;
  bool answer_release_ = true;
  bool saw_conclude_ = false;
  bool saw_release_ = false;
  bool saw_abort_ = false;
  uint16_t client_port_ = 0;
  std::vector<Request> requests_;
  std::vector<Segment> segments_;
  std::mutex send_mutex_;
};

// Requests of one service whose PDU names `item`.
int CountRequests(const ScriptedMmsServer& server, uint8_t service,
                  std::string_view item);

}  // namespace mms_testing

#endif  // MMS_TESTING_SCRIPTED_MMS_SERVER_H_
