// How a client session and its per-service stubs send to the client: every
// response and notification is one protocol message. The session implements
// it, sending through its connection or keeping the output while detached.
// io thread only.

#ifndef SERVER_SESSIONS_MESSAGE_SENDER_H_
#define SERVER_SESSIONS_MESSAGE_SENDER_H_

#include <cstddef>
#include <functional>
#include <string_view>

namespace protocol {
class Message;
}  // namespace protocol

class MessageSender {
 public:
  virtual ~MessageSender() = default;

  // The message is serialised or copied before the call returns, so the
  // caller may reuse it.
  virtual void Send(const protocol::Message& message) = 0;
  // The same for a message already serialised, such as a large answer
  // built in its serialised form rather than parsed.
  virtual void SendSerialized(std::string_view message) = 0;
  // An answer being built grows from `before` to `now` bytes (or gives
  // them back): false when it may grow no further, as its client went or
  // was closed for what it holds.
  virtual bool HoldAnswer(size_t before, size_t now) { return true; }
  // Asked before an answer being built grows to `will_hold` bytes: true
  // when it may now; false when it waits for room, and `go_on` runs once
  // it may ask again.
  virtual bool AnswerRoom(size_t will_hold, std::function<void()> go_on) {
    return true;
  }
};

#endif  // SERVER_SESSIONS_MESSAGE_SENDER_H_
