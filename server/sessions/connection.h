// How a session reaches the client connection attached to it. The
// connection serialises what the session sends; the session tells it when
// it is being destroyed. io thread only.

#ifndef SERVER_SESSIONS_CONNECTION_H_
#define SERVER_SESSIONS_CONNECTION_H_

#include <cstddef>
#include <functional>
#include <string_view>

namespace protocol {
class Message;
}  // namespace protocol

class SessionStub;

class Connection {
 public:
  virtual ~Connection() = default;

  // Writes the message to the client. A connection that fails here closes
  // and detaches its session (which then keeps its output) before it
  // returns; it is deleted later, never inside this call.
  virtual void Send(const protocol::Message& message) = 0;
  // The same for the bytes of a serialised message.
  virtual void SendSerialized(std::string_view message) = 0;

  // The session can take a further request after it had none to spare
  // (`SessionStub::ReadyForRequest`).
  virtual void OnSessionReady() {}

  // An answer of the session, while it is built, grows or shrinks from
  // `before` to `now` bytes. The connection counts the answers being built
  // with what it holds for sending, and growth with the rest of what it
  // holds against the server's budget, which may close the connection:
  // false then, and the answer grows no further.
  virtual bool HoldAnswer(size_t before, size_t now) { return true; }
  // Asked before the answer being built grows to `will_hold` bytes: true
  // when it may now; false when it waits for room in the server's budget,
  // and then the connection runs `go_on` once (it may ask again), at the
  // latest when it closes or loses the session.
  virtual bool AnswerRoom(size_t will_hold, std::function<void()> go_on) {
    return true;
  }

  // `session` is being destroyed. The connection forgets it only when it is
  // the session attached now.
  virtual void ResetSession(const SessionStub& session) = 0;
};

#endif  // SERVER_SESSIONS_CONNECTION_H_
