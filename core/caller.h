// `scada::Caller`: who asks for a change, carried by every node-management
// call and every Write, so that the service that decides does not have to
// guess it from where the call came from.
//
// Three kinds: a user at a door (an operator session, an OPC UA session),
// the server's own code that says so explicitly (its start-up, the loading
// of its configuration, tests), and no one. No one is the default: a value
// that a device, a retransmission, a formula or an item's Output writes
// acts for no user and holds no rights, whichever user's command it passes
// on. Copyable; any thread.

#ifndef CORE_CALLER_H_
#define CORE_CALLER_H_

#include <string>
#include <utility>

#include "core/node_id.h"

namespace scada {

class Caller {
 public:
  // No one: holds no rights.
  Caller() = default;

  // A user's request at a door; `address` is the client's numeric address
  // (empty when the door has none).
  static Caller User(NodeId user_id, std::string address) {
    Caller caller;
    caller.kind_ = Kind::kUser;
    caller.user_id_ = std::move(user_id);
    caller.address_ = std::move(address);
    return caller;
  }

  // The server's own change. Only the server's start-up and configuration
  // code, and tests, construct it.
  static Caller Server() {
    Caller caller;
    caller.kind_ = Kind::kServer;
    return caller;
  }

  // A write that the server's machinery passes on (an item's Output, a
  // retransmission's peer) for a user's command, or for none: the user is
  // named in the records of the command, but the write acts for no user.
  // `via` is the node that passed it on (the item whose Output it is, the
  // retransmission that carried it), so that a refusal can name it.
  static Caller PassedOnFor(NodeId user_id, NodeId via = {}) {
    Caller caller;
    caller.user_id_ = std::move(user_id);
    caller.via_ = std::move(via);
    return caller;
  }

  bool is_server() const { return kind_ == Kind::kServer; }
  // Whether the call acts with the rights of `user_id()`.
  bool is_user() const { return kind_ == Kind::kUser; }

  // The user whose command this is; null for the server and for no one.
  const NodeId& user_id() const { return user_id_; }
  // The client's numeric address; empty for none.
  const std::string& address() const { return address_; }
  // The node that passed the write on; null when none did.
  const NodeId& via() const { return via_; }

 private:
  enum class Kind { kNone, kUser, kServer };

  Kind kind_ = Kind::kNone;
  NodeId user_id_;
  std::string address_;
  NodeId via_;
};

}  // namespace scada

#endif  // CORE_CALLER_H_
