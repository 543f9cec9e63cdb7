// A blocking UA TCP client on the stack's own codec, for tests that need to
// say what a real client never would: odd HEL sizes, unknown message types,
// messages out of order, foreign policies, broken chunks, sequence gaps.
// Single-threaded; every receive gives up after a deadline.

#ifndef SERVER_OPCUA_STACK_TESTING_RAW_CLIENT_H_
#define SERVER_OPCUA_STACK_TESTING_RAW_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "server/opcua/stack/opcua_types.h"

namespace opcua_testing {

struct RawMessage {
  std::string type;  // "ACK", "ERR", "OPN", "MSG", ...
  char chunk = 'F';
  std::string body;  // after the 8-byte message header
};

struct RawResponse {
  uint32_t request_id = 0;
  uint32_t encoding_id = 0;   // of the body's structure
  std::string structure;      // the encoded structure after its NodeId
  uint32_t chunks = 0;
};

class RawClient {
 public:
  RawClient();
  ~RawClient();

  bool Connect(uint16_t port);
  void Disconnect();
  bool Send(const std::string& bytes);
  // The next whole message, or nothing once the peer closed or after
  // `timeout_ms`.
  std::optional<RawMessage> Receive(int timeout_ms = 30000);
  // True when the peer closes the connection within `timeout_ms`.
  bool WaitForClose(int timeout_ms = 30000);
  // True when the peer has closed the connection by now; waits for
  // nothing and reads nothing.
  bool ClosedByPeer() const;

  static std::string Hello(uint32_t receive_buffer, uint32_t send_buffer,
                           uint32_t max_message, uint32_t max_chunks,
                           const std::string& url);
  // An OPN message carrying an OpenSecureChannelRequest.
  static std::string Open(uint32_t channel_id, const char* policy,
                          uint32_t sequence, uint32_t request_id,
                          int32_t request_type, int32_t mode,
                          uint32_t lifetime_ms);
  static std::string Chunk(const char* type, char chunk, uint32_t channel_id,
                           uint32_t token_id, uint32_t sequence,
                           uint32_t request_id, const std::string& payload);
  // The encoding id NodeId followed by the structure.
  static std::string Body(const OpcUa_EncodeableType* type, const void* value);
  static std::string ErrorOf(const RawMessage& message, uint32_t* code);

  // HEL with the given sizes, then OPN Issue; true once both are answered.
  bool Handshake(uint16_t port, uint32_t receive_buffer = 65536,
                 uint32_t max_message = 0, uint32_t max_chunks = 0);
  // OPN Renew on the open channel; the new token becomes current.
  bool Renew();
  // An anonymous ActivateSession of the session of `token` (a session that
  // is not activated is closed after 10 s); true once it is answered
  // without a fault.
  bool ActivateSession(const OpcUa_NodeId& token);
  // The same with a user name and password.
  bool ActivateSession(const OpcUa_NodeId& token, const std::string& user,
                       const std::string& password);

  // Sends `value` in MSG chunks that fit the server's buffer, with the next
  // sequence numbers and request id; returns the request id.
  uint32_t SendRequest(const OpcUa_EncodeableType* type, const void* value);
  // The same for an encoded body (Body()).
  uint32_t SendBody(const std::string& body);
  // Reads MSG chunks up to the final one of a response.
  std::optional<RawResponse> ReadResponse(int timeout_ms = 30000);
  // Decodes `response` as `type` into the initialised `value`.
  static bool Decode(const RawResponse& response,
                     const OpcUa_EncodeableType* type, void* value);
  // The service result of a ServiceFault response, or nothing.
  static std::optional<uint32_t> FaultOf(const RawResponse& response);

  // The local address that Connect binds, e.g. "127.0.0.2"; empty for the
  // system's choice.
  std::string local_address;
  // The token lifetime that Handshake and Renew ask for.
  uint32_t lifetime_ms = 600000;
  uint32_t channel_id = 0;
  uint32_t token_id = 0;
  uint32_t next_sequence = 1;
  uint32_t next_request_id = 1;
  uint32_t ack_receive_buffer = 0;
  uint32_t ack_send_buffer = 0;
  uint32_t ack_max_message = 0;
  uint32_t ack_max_chunks = 0;

 private:
  int fd_ = -1;
  std::string input_;
};

}  // namespace opcua_testing

#endif  // SERVER_OPCUA_STACK_TESTING_RAW_CLIENT_H_
