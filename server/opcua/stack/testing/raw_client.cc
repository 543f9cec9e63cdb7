/*
 * Builds UA TCP messages field by field and exchanges them over one blocking loopback socket.
 * Handshake connects, sends HEL and OPN, and stores the channel id, token id and acknowledged
 * sizes that SendBody and Renew use afterwards. Received bytes gather in input_ until Receive can
 * cut off a whole message; ReadResponse joins MSG chunks into one body, which Decode and FaultOf
 * then interpret. The static builders put in whatever numbers they are given, while the sending
 * methods draw on the client's own sequence and request counters.
 */
#include "server/opcua/stack/testing/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "server/opcua/stack/opcua_codec.h"
#include "server/opcua/stack/opcua_stack.h"

namespace opcua_testing {

namespace {

// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
void RawPut32(std::string* out, uint32_t v) {
  char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out->append(b, 4);
}

// A read past the end gives 0 instead of failing, so a field that is missing from a short message
// looks like a zero.
uint32_t RawGet32(const std::string& s, size_t at) {
  if (s.size() < at + 4) return 0;
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

// Bytes 4 to 7 hold the size of the whole message, its 8-byte header included. The builders append
// 0 there as a placeholder and call this last, when the length is final.
void RawFixSize(std::string* message) {
  uint32_t size = uint32_t(message->size());
  std::memcpy(&(*message)[4], &size, 4);
}

// The token id of an OPN answer: behind the asymmetric and sequence headers
// sits an OpenSecureChannelResponse.
bool RawTokenOf(const RawMessage& opn, uint32_t* token_id) {
  size_t policy_length = RawGet32(opn.body, 4);
  // Channel id and policy length take 8 bytes, then come the policy, two 4-byte lengths for
  // certificate and thumbprint, and 8 bytes of sequence number and request id. A 10-byte policy
  // gives 8 + 10 + 4 + 4 + 8 = 34. This holds only when certificate and thumbprint are empty, as
  // with policy None.
  size_t at = 8 + policy_length + 4 + 4 + 8;
  if (policy_length > opn.body.size() || at > opn.body.size()) return false;
  OpcUa_MessageContext context;
  OpcUa_MessageContext_Initialize(&context);
  opcua_stack_detail::Reader r(
      reinterpret_cast<const uint8_t*>(opn.body.data()) + at,
      opn.body.size() - at, &context);
  // The NodeId is decoded only to move the reader on to the structure; its value is not compared
  // with the expected type.
  OpcUa_NodeId id{};
  if (OpcUa_IsBad(opcua_stack_detail::DecodeBuiltIn(r, OpcUaType_NodeId, &id)))
    return false;
  OpcUa_OpenSecureChannelResponse response;
  OpcUa_OpenSecureChannelResponse_Initialize(&response);
  if (OpcUa_IsBad(opcua_stack_detail::DecodeStructure(
          r, &OpcUa_OpenSecureChannelResponse_EncodeableType, &response)))
    return false;
  *token_id = response.SecurityToken.TokenId;
  OpcUa_OpenSecureChannelResponse_Clear(&response);
  return true;
}

}  // namespace

RawClient::RawClient() = default;

RawClient::~RawClient() { Disconnect(); }

// Starts from a closed socket and empty input, so one client can connect repeatedly. The channel
// id, token id and counters are not reset and carry over to the new connection.
bool RawClient::Connect(uint16_t port) {
  Disconnect();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!local_address.empty()) {
    // Another loopback address stands for another host.
    sockaddr_in local{};
    // The port stays 0, so the system picks a free one on that address.
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, local_address.c_str(), &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      Disconnect();
      return false;
    }
  }
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Disconnect();
    return false;
  }
  return true;
}

// May be called at any time, also twice. Leftover input is dropped because it would otherwise be
// read as the start of the next connection's first message.
void RawClient::Disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  input_.clear();
}

bool RawClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into a false result instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

std::optional<RawMessage> RawClient::Receive(int timeout_ms) {
  // Fixed once for the whole call, so a peer that sends a few bytes at a time can't stretch the
  // wait.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered input is looked at before the deadline and the socket: one recv can bring several
    // messages, and the later ones are returned without waiting.
    if (input_.size() >= 8) {
      uint32_t size = RawGet32(input_, 4);
      // The size counts the header. With size 28 the body is 20 bytes, and whatever follows byte
      // 28 stays in input_ for the next call.
      if (size >= 8 && input_.size() >= size) {
        RawMessage m;
        m.type = input_.substr(0, 3);
        m.chunk = input_[3];
        m.body = input_.substr(8, size - 8);
        input_.erase(0, size);
        return m;
      }
    }
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0 || fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return std::nullopt;
    input_.append(buffer, size_t(n));
  }
}

// Whatever the peer still sends is read and thrown away, without going to input_, so Receive can't
// return it later.
bool RawClient::WaitForClose(int timeout_ms) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    // Zero is an orderly close; an error such as a connection reset counts as closed too.
    if (n <= 0) return true;
  }
}

bool RawClient::ClosedByPeer() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char byte;
  // MSG_PEEK leaves the byte for Receive. While unread data is waiting the result is false, even
  // if the peer has closed behind it.
  return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::string RawClient::Hello(uint32_t receive_buffer, uint32_t send_buffer,
                             uint32_t max_message, uint32_t max_chunks,
                             const std::string& url) {
  std::string m("HELF");
  RawPut32(&m, 0);
  // The protocol version; the zero before it is the size placeholder.
  RawPut32(&m, 0);
  RawPut32(&m, receive_buffer);
  RawPut32(&m, send_buffer);
  RawPut32(&m, max_message);
  RawPut32(&m, max_chunks);
  RawPut32(&m, uint32_t(url.size()));
  m += url;
  RawFixSize(&m);
  return m;
}

std::string RawClient::Body(const OpcUa_EncodeableType* type,
                            const void* value) {
  std::string out;
  opcua_stack_detail::Writer w(&out);
  // Only the numeric identifier is filled in, so the id lies in namespace 0.
  OpcUa_NodeId id{};
  id.Identifier.Numeric = type->BinaryEncodingTypeId;
  opcua_stack_detail::EncodeBuiltIn(w, OpcUaType_NodeId, &id);
  opcua_stack_detail::EncodeStructure(w, type, value);
  return out;
}

std::string RawClient::Open(uint32_t channel_id, const char* policy,
                            uint32_t sequence, uint32_t request_id,
                            int32_t request_type, int32_t mode,
                            uint32_t lifetime_ms) {
  std::string m("OPNF");
  RawPut32(&m, 0);
  RawPut32(&m, channel_id);
  RawPut32(&m, uint32_t(std::strlen(policy)));
  m += policy;
  // Two lengths of -1: a null sender certificate and a null receiver thumbprint, which is why no
  // bytes follow them.
  RawPut32(&m, 0xFFFFFFFF);
  RawPut32(&m, 0xFFFFFFFF);
  RawPut32(&m, sequence);
  RawPut32(&m, request_id);
  OpcUa_OpenSecureChannelRequest request;
  OpcUa_OpenSecureChannelRequest_Initialize(&request);
  request.RequestType = request_type;
  request.SecurityMode = mode;
  request.RequestedLifetime = lifetime_ms;
  m += Body(&OpcUa_OpenSecureChannelRequest_EncodeableType, &request);
  RawFixSize(&m);
  return m;
}

// Puts 24 bytes in front of the payload: the 8-byte header and four 4-byte fields. `type` must
// have at least three characters. The numbers aren't checked, which lets a test send wrong ones.
std::string RawClient::Chunk(const char* type, char chunk, uint32_t channel_id,
                             uint32_t token_id, uint32_t sequence,
                             uint32_t request_id, const std::string& payload) {
  std::string m(type, 3);
  m.push_back(chunk);
  RawPut32(&m, 0);
  RawPut32(&m, channel_id);
  RawPut32(&m, token_id);
  RawPut32(&m, sequence);
  RawPut32(&m, request_id);
  m += payload;
  RawFixSize(&m);
  return m;
}

std::string RawClient::ErrorOf(const RawMessage& message, uint32_t* code) {
  *code = RawGet32(message.body, 0);
  // Behind the code comes a string. A null length, or one that reaches past the body, gives an
  // empty text: length 5 needs a body of at least 13 bytes. The code is set in either case.
  uint32_t length = RawGet32(message.body, 4);
  if (length == 0xFFFFFFFF || message.body.size() < 8 + size_t(length))
    return std::string();
  return message.body.substr(8, length);
}

bool RawClient::Handshake(uint16_t port, uint32_t receive_buffer,
                          uint32_t max_message, uint32_t max_chunks) {
  if (!Connect(port)) return false;
  if (!Send(Hello(receive_buffer, 65536, max_message, max_chunks,
                  "opc.tcp://127.0.0.1:" + std::to_string(port))))
    return false;
  auto ack = Receive();
  if (!ack || ack->type != "ACK") return false;
  // Offset 0 holds the server's protocol version, so the sizes start at 4. ack_receive_buffer
  // later decides how SendBody splits requests.
  ack_receive_buffer = RawGet32(ack->body, 4);
  ack_send_buffer = RawGet32(ack->body, 8);
  ack_max_message = RawGet32(ack->body, 12);
  ack_max_chunks = RawGet32(ack->body, 16);
  // Channel id 0 asks for a new channel; the server's answer carries the id it assigned.
  if (!Send(Open(0, OpcUa_SecurityPolicy_None, next_sequence++,
                 next_request_id++, OpcUa_SecurityTokenRequestType_Issue,
                 OpcUa_MessageSecurityMode_None, lifetime_ms)))
    return false;
  auto opn = Receive();
  if (!opn || opn->type != "OPN") return false;
  channel_id = RawGet32(opn->body, 0);
  return RawTokenOf(*opn, &token_id);
}

bool RawClient::ActivateSession(const OpcUa_NodeId& token) {
  OpcUa_ActivateSessionRequest request;
  OpcUa_ActivateSessionRequest_Initialize(&request);
  // Borrowed: `request` is never cleared.
  request.RequestHeader.AuthenticationToken = token;
  SendRequest(&OpcUa_ActivateSessionRequest_EncodeableType, &request);
  auto answer = ReadResponse();
  return answer && !FaultOf(*answer);
}

bool RawClient::ActivateSession(const OpcUa_NodeId& token,
                                const std::string& user,
                                const std::string& password) {
  OpcUa_ActivateSessionRequest request;
  OpcUa_ActivateSessionRequest_Initialize(&request);
  OpcUa_UserNameIdentityToken* identity = nullptr;
  if (OpcUa_IsBad(OpcUa_EncodeableObject_CreateExtension(
          &OpcUa_UserNameIdentityToken_EncodeableType,
          &request.UserIdentityToken, reinterpret_cast<void**>(&identity))))
    return false;
  OpcUa_String_AttachCopy(&identity->PolicyId, "3");
  OpcUa_String_AttachCopy(&identity->UserName, user.c_str());
  OpcUa_ByteString_Copy(&identity->Password,
                        reinterpret_cast<const OpcUa_Byte*>(password.data()),
                        password.size());
  // The request gets its own copy, because the Clear below releases what the request holds while
  // `token` still belongs to the caller.
  OpcUa_NodeId_CopyTo(&token, &request.RequestHeader.AuthenticationToken);
  SendRequest(&OpcUa_ActivateSessionRequest_EncodeableType, &request);
  OpcUa_ActivateSessionRequest_Clear(&request);
  auto answer = ReadResponse();
  return answer && !FaultOf(*answer);
}

// Takes the very next message as the answer, so responses still outstanding must be read first. If
// the answer is missing or isn't an OPN, the old token stays current.
bool RawClient::Renew() {
  if (!Send(Open(channel_id, OpcUa_SecurityPolicy_None, next_sequence++,
                 next_request_id++, OpcUa_SecurityTokenRequestType_Renew,
                 OpcUa_MessageSecurityMode_None, lifetime_ms)))
    return false;
  auto opn = Receive();
  return opn && opn->type == "OPN" && RawTokenOf(*opn, &token_id);
}

uint32_t RawClient::SendRequest(const OpcUa_EncodeableType* type,
                                const void* value) {
  return SendBody(Body(type, value));
}

uint32_t RawClient::SendBody(const std::string& body) {
  uint32_t request_id = next_request_id++;
  // 24 is what Chunk adds. With a buffer of 8192, also assumed when no ACK was received, a chunk
  // carries 8168 bytes: a body of 10000 goes out as a 'C' chunk of 8168 and an 'F' chunk of 1832.
  const size_t per_chunk = (ack_receive_buffer ? ack_receive_buffer : 8192) - 24;
  size_t offset = 0;
  // Runs at least once, so an empty body still sends one final chunk. The chunks share the request
  // id, but each takes a sequence number of its own.
  do {
    size_t n = std::min(per_chunk, body.size() - offset);
    bool last = offset + n == body.size();
    Send(Chunk("MSG", last ? 'F' : 'C', channel_id, token_id, next_sequence++,
               request_id, body.substr(offset, n)));
    offset += n;
  } while (offset < body.size());
  return request_id;
}

// The timeout applies to each chunk, not to the response as a whole. The request id is only
// reported, so a caller with several requests under way must match it.
std::optional<RawResponse> RawClient::ReadResponse(int timeout_ms) {
  RawResponse response;
  std::string body;
  for (;;) {
    auto m = Receive(timeout_ms);
    // Channel id, token id, sequence number and request id fill the first 16 bytes; the payload
    // follows. Any other message type, such as ERR, is consumed and ends the read.
    if (!m || m->type != "MSG" || m->body.size() < 16) return std::nullopt;
    response.request_id = RawGet32(m->body, 12);
    body += m->body.substr(16);
    ++response.chunks;
    if (m->chunk == 'F') break;
  }
  OpcUa_MessageContext context;
  OpcUa_MessageContext_Initialize(&context);
  opcua_stack_detail::Reader r(reinterpret_cast<const uint8_t*>(body.data()),
                               body.size(), &context);
  OpcUa_NodeId id{};
  if (OpcUa_IsBad(opcua_stack_detail::DecodeBuiltIn(r, OpcUaType_NodeId, &id)))
    return std::nullopt;
  response.encoding_id = id.Identifier.Numeric;
  // The position is where the NodeId ended, so only the structure itself remains for Decode.
  response.structure = body.substr(r.position());
  return response;
}

bool RawClient::Decode(const RawResponse& response,
                       const OpcUa_EncodeableType* type, void* value) {
  // On a different type `value` is left untouched, which lets FaultOf try any response.
  if (response.encoding_id != type->BinaryEncodingTypeId) return false;
  return OpcUa_IsGood(opcua_stack_detail::DecodeFromBytes(
      type, reinterpret_cast<const uint8_t*>(response.structure.data()),
      response.structure.size(), value));
}

std::optional<uint32_t> RawClient::FaultOf(const RawResponse& response) {
  OpcUa_ServiceFault fault;
  OpcUa_ServiceFault_Initialize(&fault);
  if (!Decode(response, &OpcUa_ServiceFault_EncodeableType, &fault))
    return std::nullopt;
  uint32_t result = fault.ResponseHeader.ServiceResult;
  OpcUa_ServiceFault_Clear(&fault);
  return result;
}

}  // namespace opcua_testing
