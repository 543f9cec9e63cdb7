// What a user may do, and who is asking.
//
// The server decides nothing from a user's rights but two things: the
// reserves of its pools, which only users with root's rights (AccessRights
// 3) may take, and the accounts themselves (the Users folder and every
// user under it), which only such users may change, since both doors
// decide their reserves from them. Everything else clients decide.
//
// `ScopedRequestingClient` names the client whose request a door is handing
// to the services on this thread: a door sets it around its call, and the
// service takes it at its entry, before it posts anything to another
// thread. A call made while none is set is the server's own (its start-up,
// its tasks, tests). Any thread; each thread has its own.

#ifndef SERVER_INTERFACES_USER_RIGHTS_H_
#define SERVER_INTERFACES_USER_RIGHTS_H_

#include <cstdint>
#include <string>

#include "core/node_id.h"

// The rights of root: a user holding all of them may use the reserves and
// change the accounts.
inline constexpr uint32_t kFullAccessRights = 3;

inline bool HasFullRights(uint32_t user_rights) {
  return (user_rights & kFullAccessRights) == kFullAccessRights;
}

struct RequestingClient {
  // The user's node.
  scada::NodeId user_id;
  // The client's numeric address; empty when there is none.
  std::string address;
};

class ScopedRequestingClient {
 public:
  // `client` outlives the scope.
  explicit ScopedRequestingClient(const RequestingClient& client)
      : outer_(current_) {
    current_ = &client;
  }
  ~ScopedRequestingClient() { current_ = outer_; }

  ScopedRequestingClient(const ScopedRequestingClient&) = delete;
  ScopedRequestingClient& operator=(const ScopedRequestingClient&) = delete;

  // The client of the innermost scope on this thread; null for none.
  static const RequestingClient* Current() { return current_; }

 private:
  static inline thread_local const RequestingClient* current_ = nullptr;
  const RequestingClient* const outer_;
};

#endif  // SERVER_INTERFACES_USER_RIGHTS_H_
