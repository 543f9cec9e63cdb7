// `AuthorizationResult`: the answer of the server's user authorization to a
// login, and the function types through which sessions ask for it. The
// authorization runs on the io thread and may complete before it returns.

#ifndef CORE_AUTHORIZATION_H_
#define CORE_AUTHORIZATION_H_

#include <cstdint>
#include <functional>

#include "core/localized_text.h"
#include "core/node_id.h"
#include "core/status.h"

struct AuthorizationResult {
  scada::Status status;
  scada::NodeId user_node_id;
  // Passed on to the client in the session's creation result.
  uint32_t user_rights = 0;
};

using AuthorizationCallback = std::function<void(const AuthorizationResult&)>;

// Checks a user name and password (UTF-16) and completes exactly once.
using Authorizer = std::function<void(const scada::LocalizedText& user_name,
                                      const scada::LocalizedText& password,
                                      const AuthorizationCallback& callback)>;

#endif  // CORE_AUTHORIZATION_H_
