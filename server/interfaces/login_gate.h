// `LoginGate`: what every check of a stored password passes through, so
// that guessing is slowed and logged the same way at every door and in
// every service (the server's login throttle implements it). io thread
// only.

#ifndef SERVER_INTERFACES_LOGIN_GATE_H_
#define SERVER_INTERFACES_LOGIN_GATE_H_

#include <functional>
#include <string>

class LoginGate {
 public:
  struct Attempt {
    // The log channel of the door or service ("SessionManager", "OpcUa").
    std::string channel;
    // As the client gave it; the log's formatter cleans it, and a row of
    // the throttle keeps its first 64 bytes.
    std::string user_name;
    // The requesting client's numeric address; empty when there is none.
    std::string address;
    // The transport of a door that has more than one ("TCP",
    // "WebSocketConnection"), logged as "TransportName"; empty for none.
    std::string transport;
  };

  // The outcome of one password check: accepted, else the reason (logged
  // as "ErrorString"; empty for none).
  using Done = std::function<void(bool accepted, const std::string& error)>;
  // Checks the password and calls `done` once (at once or later, on the io
  // thread).
  using Check = std::function<void(Done done)>;

  // Runs `check` for `attempt` at once or later; or calls `refused` at once
  // without checking anything, which counts as a failed login.
  virtual void Submit(Attempt attempt, Check check,
                      std::function<void()> refused) = 0;

 protected:
  ~LoginGate() = default;
};

#endif  // SERVER_INTERFACES_LOGIN_GATE_H_
