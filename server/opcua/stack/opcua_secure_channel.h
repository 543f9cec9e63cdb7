// One UA TCP connection's protocol: HEL/ACK, the secure channel with policy
// None (OPN issue and renew, MSG, CLO), chunk assembly and the splitting of
// responses into chunks, with every limit checked before anything is
// allocated. Pure: it reads bytes and tells its delegate what to send, when
// to close and which request to run, so the socket layer, the tests and the
// fuzzer drive it the same way. Lives on the stack thread.

#ifndef SERVER_OPCUA_STACK_OPCUA_SECURE_CHANNEL_H_
#define SERVER_OPCUA_STACK_OPCUA_SECURE_CHANNEL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/time/time.h"
#include "server/opcua/stack/opcua_limits.h"
#include "server/opcua/stack/opcua_types.h"

namespace opcua_stack_detail {

struct ChannelLimits {
  uint32_t chunk_size = 65536;            // our receive and send buffers
  uint32_t max_message_size = 16u << 20;  // a whole message body, each way
  uint32_t max_chunk_count = 4096;
  uint32_t max_url_length = 4096;
  uint32_t max_pending_requests = 1000;
  // A whole message body while no session is activated on the channel: a
  // peer that is not known yet may not make us hold more.
  uint32_t pre_session_message_size = 65536;
  OpcUa_EncodingLimits encoding = OpcUa_EncodingLimits_Default();
  // The elements of all arrays of one request together, checked as it is
  // decoded, before they are allocated (about 40 bytes of memory each at
  // least): past it the request answers BadTooManyOperations. Strings,
  // byte strings and each array have their bounds in `encoding`.
  size_t request_elements = 200000;
};

// A message this large reports its memory to the heap trimmer once handled.
inline constexpr size_t kLargeMessageSize = size_t{1} << 20;

// The smallest buffer a peer may announce.
inline constexpr uint32_t kMinBufferSize = 8192;
// Header of a symmetric chunk: message header, channel id, token id,
// sequence number, request id.
inline constexpr uint32_t kSymmetricHeaderSize = 24;

class SecureChannel {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void SendBytes(std::string bytes) = 0;
    // After this no more input is read.
    virtual void CloseConnection(OpcUa_StatusCode reason) = 0;
    // Whether the service table has a row for this request type id.
    virtual bool HasService(uint32_t request_type_id) = 0;
    // A decoded request; `request` (of `type`) is owned by the delegate.
    virtual void DispatchRequest(uint32_t request_id, uint32_t request_handle,
                                 const OpcUa_EncodeableType* type,
                                 void* request) = 0;
    virtual void OnChannelEvent(uint32_t event, uint32_t channel_id) {}
    // HEL was answered: OpenSecureChannel comes next.
    virtual void OnHelloDone() {}
  };

  SecureChannel(Delegate* delegate, uint32_t channel_id,
                const ChannelLimits& limits);
  ~SecureChannel();

  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Feeds received bytes; acts on every complete message in them.
  void OnData(const uint8_t* data, size_t size);

  // Sends an encoded response body (encoding id NodeId and structure) for
  // `request_id`, cut into chunks; one that passes the peer's or our limits
  // is replaced by a ServiceFault BadResponseTooLarge.
  void SendResponse(uint32_t request_id, uint32_t request_handle,
                    const std::string& body);
  // Sends a ServiceFault with `result` for `request_id`.
  void SendFault(uint32_t request_id, uint32_t request_handle,
                 OpcUa_StatusCode result);

  // A dispatched request was answered or dropped.
  void OnRequestDone();

  // Whether a session is activated on the channel: until then a message is
  // held to pre_session_message_size, and PreSessionDeadlines apply. The
  // one place that holds it.
  void SetSessionActive(bool active) { session_active_ = active; }
  bool session_active() const { return session_active_; }

  // The largest response body SendResponse sends rather than a fault:
  // the peer's max message size and chunk count, within ours. 0 before HEL.
  uint32_t max_response_size() const {
    const uint64_t by_chunks =
        uint64_t{peer_max_chunks_} * (send_buffer_ > kSymmetricHeaderSize
                                          ? send_buffer_ - kSymmetricHeaderSize
                                          : 0);
    return static_cast<uint32_t>(
        std::min<uint64_t>(peer_max_message_, by_chunks));
  }
  bool closed() const { return closed_; }
  bool hello_done() const { return state_ != State::kExpectHello; }
  uint32_t channel_id() const { return channel_id_; }
  uint32_t pending_requests() const { return pending_; }
  // The revised lifetime of the current token, 0 before the first.
  uint32_t token_lifetime_ms() const { return token_lifetime_ms_; }
  // Whether a chunked message is being assembled, and which one: the
  // number grows with every message whose first chunk arrives.
  bool assembling() const { return assembling_; }
  // The memory the unfinished message holds (kept after an abort until the
  // next message reuses it).
  size_t assembly_capacity() const { return assembly_.capacity(); }
  uint64_t assembly_number() const { return assembly_number_; }

 private:
  enum class State { kExpectHello, kExpectOpen, kOpen };

  void ProcessMessage(const uint8_t* header, const uint8_t* body,
                      size_t body_size);
  void OnHello(const uint8_t* body, size_t size);
  void OnOpen(const uint8_t* body, size_t size);
  void OnSymmetric(bool close, char chunk_type, const uint8_t* body,
                   size_t size);
  void OnRequestBody(uint32_t request_id, const std::string& body);
  bool CheckSequence(uint32_t sequence_number);
  void Fail(OpcUa_StatusCode error, const char* reason);
  void SendChunk(const char* type, char chunk_type, uint32_t request_id,
                 const char* body, size_t size);
  uint32_t SendTokenId() const;

  Delegate* delegate_;
  const ChannelLimits limits_;
  State state_ = State::kExpectHello;
  bool closed_ = false;
  std::string input_;

  // Negotiated with HEL.
  uint32_t receive_buffer_ = 0;  // the largest chunk we accept
  uint32_t send_buffer_ = 0;     // the largest chunk we send
  uint32_t peer_max_message_ = 0;
  uint32_t peer_max_chunks_ = 0;

  // Secure channel.
  uint32_t channel_id_;
  uint32_t token_id_ = 0;
  uint32_t previous_token_id_ = 0;  // valid until the peer uses token_id_
  uint32_t token_lifetime_ms_ = 0;
  bool has_sequence_ = false;
  uint32_t last_sequence_ = 0;
  uint32_t send_sequence_ = 0;

  // A request being assembled from 'C' chunks.
  bool assembling_ = false;
  uint32_t assembling_request_id_ = 0;
  uint32_t assembling_chunks_ = 0;
  uint64_t assembly_number_ = 0;
  std::string assembly_;
  bool session_active_ = false;

  uint32_t pending_ = 0;
};

// The time-outs of a channel: without a session it holds a connection for
// no one known, and is closed `pre_session_idle_time` after it opened or
// after its last session ended, a chunked message complete within
// `pre_session_message_time`; with one, a chunked message must still be
// complete within `session_message_time`, so that no channel holds an
// unfinished message for ever. Pure: the connection reports what happened
// and when, and asks on a sweep; whether a session is active is the
// channel's flag.
class PreSessionDeadlines {
 public:
  enum class Expired { kNone, kIdleChannel, kUnfinishedMessage };

  explicit PreSessionDeadlines(const OpcUaLimits& limits = OpcUaLimits())
      : idle_time_(limits.pre_session_idle_time),
        pre_session_message_time_(limits.pre_session_message_time),
        session_message_time_(limits.session_message_time) {}

  // The secure channel was opened or renewed.
  void OnChannelOpened(base::TimeTicks now);
  // The channel's last session ended (its flag went from set to clear):
  // the idle time-out starts again.
  void OnSessionEnded(base::TimeTicks now);
  // After input reached `channel`: notes when a new chunked message began.
  void NoteAssembly(const SecureChannel& channel, base::TimeTicks now);
  // Which time-out, if any, has passed by `now`.
  Expired Check(const SecureChannel& channel, base::TimeTicks now) const;

 private:
  base::TimeDelta idle_time_;
  base::TimeDelta pre_session_message_time_;
  base::TimeDelta session_message_time_;
  bool channel_open_ = false;
  // Since when no session is activated on the open channel.
  base::TimeTicks idle_since_;
  uint64_t assembly_number_ = 0;
  base::TimeTicks assembly_started_;
};

// The binary encoding of a structure behind its encoding id NodeId.
OpcUa_StatusCode EncodeMessageBody(const OpcUa_EncodeableType* type,
                                   const void* value, std::string* out);
// A ServiceFault body answering `request_handle` with `result`.
std::string EncodeFaultBody(uint32_t request_handle, OpcUa_StatusCode result);

}  // namespace opcua_stack_detail

#endif  // SERVER_OPCUA_STACK_OPCUA_SECURE_CHANNEL_H_
