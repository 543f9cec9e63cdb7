/*
 * Turns the received bytes of one OPC UA connection into decoded requests, and encoded answers
 * back into chunks. OnData cuts the stream into messages and ProcessMessage routes them by state:
 * a hello first, then an OPN that issues a token, then MSG and CLO chunks, which OnSymmetric
 * checks and joins before OnRequestBody decodes them and hands them to the delegate. Answers come
 * back later through SendResponse, and the delegate reports each finished request with
 * OnRequestDone so that the pending count falls. Protocol errors end in Fail, which closes the
 * channel, while a request that merely can't be served gets a fault and the channel goes on.
 * PreSessionDeadlines judges the channel's age from its assembly and session state. Nothing here
 * locks, so calls must come from one thread.
 */
#include "server/opcua/stack/opcua_secure_channel.h"

#include <algorithm>
#include <cstring>

#include "base/memory/memory_trim.h"
#include "server/opcua/stack/opcua_codec.h"
#include "server/opcua/stack/opcua_stack.h"

namespace opcua_stack_detail {

namespace {

// Both the answer to a requested lifetime of 0 and the upper bound for other requests.
constexpr uint32_t kDefaultTokenLifetimeMs = 3600000;
constexpr uint32_t kMinTokenLifetimeMs = 1000;

// Appends the value low byte first whatever the host's order: 28 becomes 1C 00 00 00.
void PutUInt32(std::string* out, uint32_t v) {
  char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out->append(b, 4);
}

// The bytes are widened before shifting; a plain uint8_t would promote to int, and a top byte of
// 0x80 or more would reach its sign bit.
uint32_t GetUInt32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

// A null text is written as length 0xFFFFFFFF (-1) with no bytes, which keeps it distinct from an
// empty one of length 0.
void PutString(std::string* out, const char* text) {
  if (!text) {
    PutUInt32(out, 0xFFFFFFFF);
    return;
  }
  size_t n = std::strlen(text);
  PutUInt32(out, uint32_t(n));
  out->append(text, n);
}

// The header type is compared by address, and the field count is tested first because a type
// without fields has no Fields[0] to look at. OnRequestBody needs this to hold, as it decodes a
// RequestHeader before it has looked up the type.
bool IsRequestType(const OpcUa_EncodeableType* type) {
  return type->FieldCount > 0 && type->Fields[0].kind == kStructureKind &&
         type->Fields[0].type == &OpcUa_RequestHeader_EncodeableType;
}

}  // namespace

// Writes the type's encoding id as a numeric NodeId, then the structure. OnRequestBody and OnOpen
// expect incoming bodies to start the same way.
OpcUa_StatusCode EncodeMessageBody(const OpcUa_EncodeableType* type,
                                   const void* value, std::string* out) {
  Writer w(out);
  OpcUa_NodeId id{};
  id.Identifier.Numeric = type->BinaryEncodingTypeId;
  OpcUa_StatusCode s = EncodeBuiltIn(w, OpcUaType_NodeId, &id);
  if (OpcUa_IsBad(s)) return s;
  return EncodeStructure(w, type, value);
}

// The caller's request handle is echoed in the header, which is how the client matches the fault
// to its request.
std::string EncodeFaultBody(uint32_t request_handle, OpcUa_StatusCode result) {
  OpcUa_ServiceFault fault;
  OpcUa_ServiceFault_Initialize(&fault);
  fault.ResponseHeader.Timestamp = OpcUa_DateTime_UtcNow();
  fault.ResponseHeader.RequestHandle = request_handle;
  fault.ResponseHeader.ServiceResult = result;
  std::string body;
  EncodeMessageBody(&OpcUa_ServiceFault_EncodeableType, &fault, &body);
  OpcUa_ServiceFault_Clear(&fault);
  return body;
}

// The limits are copied, so later changes to the caller's struct don't reach an existing channel.
// The delegate is held as a plain pointer and must outlive the channel.
SecureChannel::SecureChannel(Delegate* delegate, uint32_t channel_id,
                             const ChannelLimits& limits)
    : delegate_(delegate), limits_(limits), channel_id_(channel_id) {}

SecureChannel::~SecureChannel() = default;

// Sends one ERR message and closes; a second call does nothing. The ERR goes out before
// CloseConnection so that the delegate can still flush it. input_ is left alone here because the
// caller may still be reading a message inside it.
void SecureChannel::Fail(OpcUa_StatusCode error, const char* reason) {
  if (closed_) return;
  std::string err("ERRF");
  // Placeholder for the total size, overwritten once the reason is appended: "HEL expected" gives
  // 16 + 12 = 28 bytes.
  PutUInt32(&err, 0);
  PutUInt32(&err, error);
  PutString(&err, reason);
  uint32_t size = uint32_t(err.size());
  std::memcpy(&err[4], &size, 4);
  delegate_->SendBytes(std::move(err));
  closed_ = true;
  assembly_.clear();
  delegate_->CloseConnection(error);
}

// Input may arrive cut anywhere. With a 28-byte message split 20 and 8, the first call stops at
// the size test and keeps the 20 bytes, and the second completes it. One call may also handle
// several messages. The delegate must not call back into OnData, since appending could move the
// buffer that header and body point into.
void SecureChannel::OnData(const uint8_t* data, size_t size) {
  if (closed_) return;
  input_.append(reinterpret_cast<const char*>(data), size);
  size_t offset = 0;
  // Eight bytes hold the type, the chunk type and the size. closed_ is tested again on each round
  // because the message just handled may have ended the channel.
  while (!closed_ && input_.size() - offset >= 8) {
    const auto* header =
        reinterpret_cast<const uint8_t*>(input_.data()) + offset;
    uint32_t message_size = GetUInt32(header + 4);
    char chunk_type = char(header[3]);
    bool known =
        !std::memcmp(header, "HEL", 3) || !std::memcmp(header, "OPN", 3) ||
        !std::memcmp(header, "MSG", 3) || !std::memcmp(header, "CLO", 3);
    if (!known ||
        (chunk_type != 'F' && chunk_type != 'C' && chunk_type != 'A')) {
      Fail(OpcUa_BadTcpMessageTypeInvalid, "unknown message type");
      return;
    }
    // The size is checked before anything waits for or holds the body.
    uint32_t limit =
        state_ == State::kExpectHello ? limits_.chunk_size : receive_buffer_;
    // The lower bound keeps message_size - 8 from wrapping and makes offset advance. Before the
    // hello receive_buffer_ is still 0, hence the configured chunk size as the limit until then.
    if (message_size < 8 || message_size > limit) {
      Fail(OpcUa_BadTcpMessageTooLarge, "message size out of range");
      return;
    }
    if (input_.size() - offset < message_size) break;
    ProcessMessage(header, header + 8, message_size - 8);
    offset += message_size;
  }
  // A message handled above closed the channel; whatever followed it is dropped unread.
  if (closed_) {
    input_.clear();
    return;
  }
  // Handled messages are removed in one go after the loop, so pointers into input_ stay valid
  // during it and the tail is moved once.
  input_.erase(0, offset);
}

// A hello is accepted once and must come first. OPN is let through both before and after the
// channel is open, because the same message type issues and renews; OnOpen tells them apart.
void SecureChannel::ProcessMessage(const uint8_t* header, const uint8_t* body,
                                   size_t body_size) {
  char chunk_type = char(header[3]);
  if (!std::memcmp(header, "HEL", 3)) {
    if (state_ != State::kExpectHello || chunk_type != 'F')
      return Fail(OpcUa_BadTcpMessageTypeInvalid, "unexpected HEL");
    return OnHello(body, body_size);
  }
  if (state_ == State::kExpectHello)
    return Fail(OpcUa_BadTcpMessageTypeInvalid, "HEL expected");
  if (!std::memcmp(header, "OPN", 3)) {
    if (chunk_type != 'F')
      return Fail(OpcUa_BadTcpMessageTypeInvalid, "OPN must be one chunk");
    return OnOpen(body, body_size);
  }
  // OnData let four types through and two were handled above, so what is left is MSG or CLO.
  bool close = !std::memcmp(header, "CLO", 3);
  if (close && chunk_type != 'F')
    return Fail(OpcUa_BadTcpMessageTypeInvalid, "CLO must be one chunk");
  OnSymmetric(close, chunk_type, body, body_size);
}

// Nothing is stored until all fields have passed, so a refused hello leaves the negotiated sizes
// at 0. The endpoint URL has its length checked, but its text is not used.
void SecureChannel::OnHello(const uint8_t* body, size_t size) {
  OpcUa_MessageContext context;
  OpcUa_MessageContext_Initialize(&context);
  context.Limits = limits_.encoding;
  Reader r(body, size, &context);
  uint32_t version, receive, send, max_message, max_chunks;
  if (!r.ReadLe(&version) || !r.ReadLe(&receive) || !r.ReadLe(&send) ||
      !r.ReadLe(&max_message) || !r.ReadLe(&max_chunks))
    return Fail(OpcUa_BadDecodingError, "HEL too short");
  int32_t url_length;
  // -1 is a null string. The sign is tested before the cast to size_t, and a length beyond the
  // bytes that arrived is refused.
  if (!r.ReadLe(&url_length) || url_length < -1 ||
      (url_length > 0 && size_t(url_length) > r.remaining()))
    return Fail(OpcUa_BadDecodingError, "HEL endpoint URL malformed");
  if (url_length > 0 && uint32_t(url_length) > limits_.max_url_length)
    return Fail(OpcUa_BadTcpEndpointUrlInvalid, "endpoint URL too long");
  if (receive < kMinBufferSize || send < kMinBufferSize)
    return Fail(OpcUa_BadTcpMessageTooLarge, "buffer below 8192 bytes");
  // The client names its buffers from its own side, so they cross over: what it sends bounds what
  // we receive. With a chunk size of 65536, a client announcing receive 8192 and send 100000 gives
  // receive_buffer_ 65536 and send_buffer_ 8192.
  receive_buffer_ = std::min(limits_.chunk_size, send);
  send_buffer_ = std::min(limits_.chunk_size, receive);
  // Zero means the client sets no limit, so ours applies alone; taking the minimum with 0 would
  // refuse every response.
  peer_max_message_ = max_message == 0
                          ? limits_.max_message_size
                          : std::min(max_message, limits_.max_message_size);
  peer_max_chunks_ = max_chunks == 0
                         ? limits_.max_chunk_count
                         : std::min(max_chunks, limits_.max_chunk_count);
  std::string ack("ACKF");
  // 8 bytes of header and five 32-bit fields. The last two tell the client our own limits for
  // requests, not the minimum kept for responses.
  PutUInt32(&ack, 28);
  PutUInt32(&ack, 0);
  PutUInt32(&ack, receive_buffer_);
  PutUInt32(&ack, send_buffer_);
  PutUInt32(&ack, limits_.max_message_size);
  PutUInt32(&ack, limits_.max_chunk_count);
  // Set before the delegate is called, so that hello_done() is already true inside its callbacks.
  state_ = State::kExpectOpen;
  delegate_->SendBytes(std::move(ack));
  delegate_->OnHelloDone();
}

// OPN and symmetric chunks share this one count. The first number is taken as it comes. After 51
// only 52 passes; after 4294966300 either 4294966301 or a restart below 1024 does. A refused
// number is not recorded.
bool SecureChannel::CheckSequence(uint32_t sequence_number) {
  if (has_sequence_) {
    bool next = sequence_number == last_sequence_ + 1 && sequence_number != 0;
    // Numbers wrap before reaching the top of the range.
    bool wrapped = last_sequence_ > 4294966271u && sequence_number < 1024;
    if (!next && !wrapped) return false;
  }
  has_sequence_ = true;
  last_sequence_ = sequence_number;
  return true;
}

// Reads the security header, the sequence header and the request, then answers with an OPN of its
// own. Token and state change after all refusals are past, so a rejected issue or renewal leaves
// the tokens as they were.
void SecureChannel::OnOpen(const uint8_t* body, size_t size) {
  OpcUa_MessageContext context;
  OpcUa_MessageContext_Initialize(&context);
  context.Limits = limits_.encoding;
  Reader r(body, size, &context);
  uint32_t channel_id, sequence, request_id;
  OpcUa_String policy{};
  OpcUa_ByteString certificate{}, thumbprint{};
  // Decoding stops at the first failure. The three strings start out zeroed, so they can be
  // cleared below however far it got. The certificate and thumbprint are decoded just to get past
  // them.
  bool ok =
      r.ReadLe(&channel_id) &&
      OpcUa_IsGood(DecodeBuiltIn(r, OpcUaType_String, &policy)) &&
      OpcUa_IsGood(DecodeBuiltIn(r, OpcUaType_ByteString, &certificate)) &&
      OpcUa_IsGood(DecodeBuiltIn(r, OpcUaType_ByteString, &thumbprint)) &&
      r.ReadLe(&sequence) && r.ReadLe(&request_id);
  bool none_policy = ok && std::strcmp(OpcUa_String_GetRawString(&policy),
                                       OpcUa_SecurityPolicy_None) == 0;
  OpcUa_String_Clear(&policy);
  OpcUa_ByteString_Clear(&certificate);
  OpcUa_ByteString_Clear(&thumbprint);
  if (!ok) return Fail(OpcUa_BadDecodingError, "OPN header malformed");
  if (!none_policy)
    return Fail(OpcUa_BadSecurityPolicyRejected, "only policy None");
  OpcUa_NodeId type_id{};
  if (OpcUa_IsBad(DecodeBuiltIn(r, OpcUaType_NodeId, &type_id)) ||
      type_id.IdentifierType != OpcUa_IdentifierType_Numeric ||
      type_id.NamespaceIndex != 0 ||
      type_id.Identifier.Numeric !=
          OpcUa_OpenSecureChannelRequest_EncodeableType.BinaryEncodingTypeId) {
    OpcUa_NodeId_Clear(&type_id);
    return Fail(OpcUa_BadDecodingError, "OPN without OpenSecureChannel");
  }
  OpcUa_OpenSecureChannelRequest request;
  OpcUa_OpenSecureChannelRequest_Initialize(&request);
  if (OpcUa_IsBad(DecodeStructure(
          r, &OpcUa_OpenSecureChannelRequest_EncodeableType, &request)))
    return Fail(OpcUa_BadDecodingError, "OpenSecureChannel malformed");
  // The needed values are copied out so that the request can be freed before the checks below,
  // several of which return early.
  uint32_t handle = request.RequestHeader.RequestHandle;
  int32_t request_type = request.RequestType;
  int32_t mode = request.SecurityMode;
  uint32_t lifetime = request.RequestedLifetime;
  OpcUa_OpenSecureChannelRequest_Clear(&request);

  if (!CheckSequence(sequence))
    return Fail(OpcUa_BadSequenceNumberInvalid, "sequence number out of order");
  if (mode != OpcUa_MessageSecurityMode_None)
    return Fail(OpcUa_BadSecurityModeRejected, "only security mode None");
  uint32_t event;
  if (request_type == OpcUa_SecurityTokenRequestType_Issue) {
    if (state_ == State::kOpen)
      return Fail(OpcUa_BadInvalidState, "channel already open");
    // An issue does not look at the channel id the client sent; the id assigned at construction
    // goes back in the response.
    token_id_ = 1;
    previous_token_id_ = 0;
    event = 1;
  } else if (request_type == OpcUa_SecurityTokenRequestType_Renew) {
    if (state_ != State::kOpen || channel_id != channel_id_)
      return Fail(OpcUa_BadTcpSecureChannelUnknown, "renew of unknown channel");
    // Both tokens are accepted for a while. Renewing token 1 makes token 2 current with 1 as
    // previous; answers carry 1 until a chunk bearing 2 arrives and OnSymmetric drops the old one.
    previous_token_id_ = token_id_;
    // Wraps to 1 rather than 0, since 0 in previous_token_id_ means there is no previous token.
    token_id_ = token_id_ == 0xFFFFFFFF ? 1 : token_id_ + 1;
    event = 3;
  } else {
    return Fail(OpcUa_BadInvalidArgument, "unknown token request type");
  }
  state_ = State::kOpen;

  OpcUa_OpenSecureChannelResponse response;
  OpcUa_OpenSecureChannelResponse_Initialize(&response);
  response.ResponseHeader.Timestamp = OpcUa_DateTime_UtcNow();
  response.ResponseHeader.RequestHandle = handle;
  response.SecurityToken.ChannelId = channel_id_;
  response.SecurityToken.TokenId = token_id_;
  response.SecurityToken.CreatedAt = response.ResponseHeader.Timestamp;
  // 0 gives 3600000, 500 is raised to 1000 and 7200000 is cut to 3600000. It must be set before
  // OnChannelEvent, where the connection reads it to time the token's expiry.
  token_lifetime_ms_ = lifetime == 0 ? kDefaultTokenLifetimeMs
                                     : std::clamp(lifetime, kMinTokenLifetimeMs,
                                                  kDefaultTokenLifetimeMs);
  response.SecurityToken.RevisedLifetime = token_lifetime_ms_;
  static const OpcUa_Byte kNoNonce = 0;
  response.ServerNonce.Data = const_cast<OpcUa_Byte*>(&kNoNonce);
  response.ServerNonce.Length = 0;
  std::string message_body;
  EncodeMessageBody(&OpcUa_OpenSecureChannelResponse_EncodeableType, &response,
                    &message_body);
  // Data points at a static byte, which Clear must not try to free.
  response.ServerNonce.Data = nullptr;
  OpcUa_OpenSecureChannelResponse_Clear(&response);

  std::string chunk("OPNF");
  PutUInt32(&chunk, 0);
  PutUInt32(&chunk, channel_id_);
  PutString(&chunk, OpcUa_SecurityPolicy_None);
  // Null sender certificate and null receiver thumbprint, each written as length -1.
  PutUInt32(&chunk, 0xFFFFFFFF);
  PutUInt32(&chunk, 0xFFFFFFFF);
  // The same counter numbers the MSG chunks in SendChunk.
  PutUInt32(&chunk, ++send_sequence_);
  PutUInt32(&chunk, request_id);
  chunk += message_body;
  uint32_t total = uint32_t(chunk.size());
  std::memcpy(&chunk[4], &total, 4);
  delegate_->SendBytes(std::move(chunk));
  delegate_->OnChannelEvent(event, channel_id_);
}

// Checks run from channel to token to sequence number before the payload is touched. An aborting
// chunk passes them too, so its number counts and the next chunk continues from it.
void SecureChannel::OnSymmetric(bool close, char chunk_type,
                                const uint8_t* body, size_t size) {
  // Channel id, token id, sequence number and request id, four bytes each; with the 8-byte message
  // header they make up kSymmetricHeaderSize.
  if (size < 16) return Fail(OpcUa_BadDecodingError, "chunk too short");
  uint32_t channel_id = GetUInt32(body);
  uint32_t token_id = GetUInt32(body + 4);
  uint32_t sequence = GetUInt32(body + 8);
  uint32_t request_id = GetUInt32(body + 12);
  // The state test matters for the token test below: before the first OPN token_id_ is 0, which a
  // chunk carrying token 0 would match.
  if (state_ != State::kOpen || channel_id != channel_id_)
    return Fail(OpcUa_BadTcpSecureChannelUnknown, "unknown secure channel");
  if (token_id == token_id_) {
    // The peer has taken the new token: the old one is no longer valid.
    previous_token_id_ = 0;
  } else if (previous_token_id_ == 0 || token_id != previous_token_id_) {
    return Fail(OpcUa_BadSecureChannelTokenUnknown, "unknown token");
  }
  if (!CheckSequence(sequence))
    return Fail(OpcUa_BadSequenceNumberInvalid, "sequence number out of order");
  // A close gets no answer. closed_ is set first so that nothing more is sent or read while the
  // delegate shuts down.
  if (close) {
    closed_ = true;
    delegate_->CloseConnection(OpcUa_Good);
    return;
  }
  const char* payload = reinterpret_cast<const char*>(body + 16);
  size_t payload_size = size - 16;
  if (chunk_type == 'A') {
    // The peer gave up on the message being sent: nothing answers it.
    if (assembling_ && request_id == assembling_request_id_) {
      assembling_ = false;
      assembly_.clear();
    }
    return;
  }
  if (assembling_ && request_id != assembling_request_id_)
    return Fail(OpcUa_BadDecodingError, "chunks of two messages interleaved");
  // Worked out anew for each chunk, so a session activated midway through a message raises the
  // bound for its remaining chunks. By default it goes from 65536 bytes to 16 MiB.
  const uint32_t max_message_size =
      session_active_ ? limits_.max_message_size
                      : std::min(limits_.max_message_size,
                                 limits_.pre_session_message_size);
  // A message in one chunk skips the assembly and its number, so the unfinished-message time-out
  // does not see it.
  if (!assembling_ && chunk_type == 'F') {
    if (payload_size > max_message_size)
      return Fail(OpcUa_BadTcpMessageTooLarge, "message too large");
    return OnRequestBody(request_id, std::string(payload, payload_size));
  }
  if (!assembling_) {
    assembling_ = true;
    // Lets NoteAssembly tell a new message from the one it already timed, even when one ended and
    // another began within a single read.
    ++assembly_number_;
    assembling_request_id_ = request_id;
    assembling_chunks_ = 0;
    assembly_.clear();
  }
  // Chunks are counted as well as bytes, since empty chunks would otherwise keep a message open
  // without reaching the size bound. With the default of 4096, the 4097th chunk fails.
  if (++assembling_chunks_ > limits_.max_chunk_count ||
      assembly_.size() + payload_size > max_message_size)
    return Fail(OpcUa_BadTcpMessageTooLarge, "message too large");
  assembly_.append(payload, payload_size);
  if (chunk_type == 'F') {
    std::string whole;
    // The swap leaves assembly_ empty, so the body is not counted as an unfinished message while
    // it runs, and a Fail during decoding clears assembly_ without touching the bytes being read.
    whole.swap(assembly_);
    assembling_ = false;
    OnRequestBody(request_id, whole);
    // What a large message and its decoding took goes back to the system
    // once freed, rather than staying in the process's heap.
    if (whole.size() >= kLargeMessageSize)
      base::NoteMemoryReleased(whole.size() * 2);
  }
}

// The header is decoded twice: first alone, to learn the handle that a fault must carry, then
// again as part of the whole request. Until the handle is known an error closes the channel;
// afterwards it is answered with a fault and the channel stays open.
void SecureChannel::OnRequestBody(uint32_t request_id,
                                  const std::string& body) {
  OpcUa_MessageContext context;
  OpcUa_MessageContext_Initialize(&context);
  context.Limits = limits_.encoding;
  DecodeBudget budget{limits_.request_elements};
  Reader r(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
           &context);
  r.set_budget(&budget);
  OpcUa_NodeId type_id{};
  if (OpcUa_IsBad(DecodeBuiltIn(r, OpcUaType_NodeId, &type_id))) {
    return Fail(OpcUa_BadDecodingError, "request type id malformed");
  }
  // Other kinds of id are not refused yet: they leave the type null, and the fault for that is
  // sent once the header has given the handle.
  bool numeric = type_id.IdentifierType == OpcUa_IdentifierType_Numeric &&
                 type_id.NamespaceIndex == 0;
  uint32_t encoding_id = numeric ? type_id.Identifier.Numeric : 0;
  OpcUa_NodeId_Clear(&type_id);
  size_t body_start = r.position();

  OpcUa_RequestHeader header;
  OpcUa_RequestHeader_Initialize(&header);
  if (OpcUa_IsBad(
          DecodeStructure(r, &OpcUa_RequestHeader_EncodeableType, &header)))
    return Fail(OpcUa_BadDecodingError, "request header malformed");
  uint32_t handle = header.RequestHandle;
  OpcUa_RequestHeader_Clear(&header);

  const OpcUa_EncodeableType* type =
      numeric ? OpcUa_EncodeableTypeTable_FindByEncodingId(
                    &OpcUa_ProxyStub_g_KnownTypes, encoding_id)
              : nullptr;
  if (!type || !IsRequestType(type) || !delegate_->HasService(type->TypeId))
    return SendFault(request_id, handle, OpcUa_BadServiceUnsupported);
  // Tested before the request object is created. At the default of 1000, a request arriving while
  // 1000 are pending gets the fault and does not add to the count.
  if (pending_ >= limits_.max_pending_requests)
    return SendFault(request_id, handle, OpcUa_BadTooManyOperations);
  void* request = nullptr;
  if (OpcUa_IsBad(OpcUa_EncodeableObject_Create(type, &request)))
    return SendFault(request_id, handle, OpcUa_BadOutOfMemory);
  r.Seek(body_start);
  // The first pass over the header already drew on the budget; without a fresh one its elements
  // would count twice. The reader holds a pointer to this object, so assigning in place is enough.
  budget = DecodeBudget{limits_.request_elements};
  OpcUa_StatusCode s = DecodeStructure(r, type, request);
  if (OpcUa_IsBad(s)) {
    OpcUa_EncodeableObject_Delete(type, &request);
    // The element budget is looked at before the status, so running past it is reported as too
    // many operations whatever code the decoder returned.
    return SendFault(request_id, handle,
                     budget.too_many_elements ? OpcUa_BadTooManyOperations
                     : s == OpcUa_BadEncodingLimitsExceeded
                         ? OpcUa_BadEncodingLimitsExceeded
                         : OpcUa_BadDecodingError);
  }
  // Counted before dispatch because the delegate may finish the request, and call OnRequestDone,
  // before DispatchRequest returns. From that call on the delegate owns the request.
  ++pending_;
  delegate_->DispatchRequest(request_id, handle, type, request);
}

void SecureChannel::OnRequestDone() {
  // The guard keeps a surplus call from wrapping the count to its maximum, which would block all
  // further requests.
  if (pending_) --pending_;
}

uint32_t SecureChannel::SendTokenId() const {
  // Until the peer has used the renewed token, answer with the old one.
  return previous_token_id_ ? previous_token_id_ : token_id_;
}

// Builds one complete chunk and queues it. The caller must keep size within send_buffer_ less the
// header, as SendResponse does when it splits a body.
void SecureChannel::SendChunk(const char* type, char chunk_type,
                              uint32_t request_id, const char* body,
                              size_t size) {
  std::string chunk;
  chunk.reserve(kSymmetricHeaderSize + size);
  chunk.append(type, 3);
  chunk.push_back(chunk_type);
  PutUInt32(&chunk, uint32_t(kSymmetricHeaderSize + size));
  PutUInt32(&chunk, channel_id_);
  PutUInt32(&chunk, SendTokenId());
  // After 4294966271 the next number is 1, so the counter restarts short of the top of its range
  // and skips 0.
  send_sequence_ = send_sequence_ >= 4294966271u ? 1 : send_sequence_ + 1;
  PutUInt32(&chunk, send_sequence_);
  PutUInt32(&chunk, request_id);
  chunk.append(body, size);
  delegate_->SendBytes(std::move(chunk));
}

// Answers may arrive after the channel closed; they are dropped silently. The pending count is not
// touched here, as OnRequestDone does that.
void SecureChannel::SendResponse(uint32_t request_id, uint32_t request_handle,
                                 const std::string& body) {
  if (closed_ || state_ != State::kOpen) return;
  // An open channel has been through the hello, so send_buffer_ is normally at least 8192 and the
  // subtraction leaves room for data.
  size_t per_chunk = send_buffer_ - kSymmetricHeaderSize;
  // Rounds up: with 8192-byte buffers a chunk carries 8168 bytes, so a body of 20000 goes out as
  // 8168, 8168 and 3664. An empty body still takes one chunk, since the client needs a final one.
  size_t chunks =
      std::max<size_t>(1, (body.size() + per_chunk - 1) / per_chunk);
  if (body.size() > peer_max_message_ || chunks > peer_max_chunks_) {
    std::string fault =
        EncodeFaultBody(request_handle, OpcUa_BadResponseTooLarge);
    // Sent directly rather than through SendFault, which would come back here and could loop if
    // the fault itself passed the client's limits.
    SendChunk("MSG", 'F', request_id, fault.data(), fault.size());
    return;
  }
  size_t offset = 0;
  for (size_t i = 0; i < chunks; ++i) {
    size_t n = std::min(per_chunk, body.size() - offset);
    SendChunk("MSG", i + 1 == chunks ? 'F' : 'C', request_id,
              body.data() + offset, n);
    offset += n;
  }
}

// Goes through SendResponse, so a fault on a closed or not yet open channel is dropped as well.
void SecureChannel::SendFault(uint32_t request_id, uint32_t request_handle,
                              OpcUa_StatusCode result) {
  SendResponse(request_id, request_handle,
               EncodeFaultBody(request_handle, result));
}

// The idle time starts at the first opening. Renewals leave it alone, otherwise a client could
// hold a channel without a session for as long as it kept renewing.
void PreSessionDeadlines::OnChannelOpened(base::TimeTicks now) {
  if (!channel_open_) idle_since_ = now;
  channel_open_ = true;
}

void PreSessionDeadlines::OnSessionEnded(base::TimeTicks now) {
  idle_since_ = now;
}

// Further chunks of a message already noted don't move its start, so trickling them in gains no
// time. Numbers begin at 1 on the channel and 0 here, so the first chunked message is noticed.
void PreSessionDeadlines::NoteAssembly(const SecureChannel& channel,
                                       base::TimeTicks now) {
  if (!channel.assembling() || channel.assembly_number() == assembly_number_)
    return;
  assembly_number_ = channel.assembly_number();
  assembly_started_ = now;
}

PreSessionDeadlines::Expired PreSessionDeadlines::Check(
    const SecureChannel& channel, base::TimeTicks now) const {
  const bool unfinished = channel.assembling();
  // With a session the idle limit no longer applies, and an unfinished message is measured against
  // the session's own time, still from its first chunk.
  if (channel.session_active()) {
    return unfinished && now - assembly_started_ >= session_message_time_
               ? Expired::kUnfinishedMessage
               : Expired::kNone;
  }
  // Tested before the message time-out, so an unfinished message does not hold off the idle limit,
  // and when both have passed the idle one is reported. Until the channel opens idle_since_ is not
  // set, hence the flag.
  if (channel_open_ && now - idle_since_ >= idle_time_)
    return Expired::kIdleChannel;
  if (unfinished && now - assembly_started_ >= pre_session_message_time_)
    return Expired::kUnfinishedMessage;
  return Expired::kNone;
}

}  // namespace opcua_stack_detail
