// How a client session and its per-service stubs send to the client: every
// response and notification is one protocol message. The session implements
// it, sending through its connection or keeping the output while detached.
// io thread only.

#ifndef SERVER_SESSIONS_MESSAGE_SENDER_H_
#define SERVER_SESSIONS_MESSAGE_SENDER_H_

namespace protocol {
class Message;
}  // namespace protocol

class MessageSender {
 public:
  virtual ~MessageSender() = default;

  // Takes the message over; the caller does not use it afterwards.
  virtual void Send(protocol::Message&& message) = 0;
};

#endif  // SERVER_SESSIONS_MESSAGE_SENDER_H_
