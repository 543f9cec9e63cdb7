// `UserCheck`: what the check of a user name and password answers to the
// OPC UA endpoint. Plain data.

#ifndef SERVER_OPCUA_OPCUA_USER_CHECK_H_
#define SERVER_OPCUA_OPCUA_USER_CHECK_H_

namespace opcua::server {

// Whether the name and password are accepted, and whether the user has
// full rights (root's AccessRights), which may take the reserves of the
// endpoint's pools.
struct UserCheck {
  UserCheck(bool accepted, bool full_rights = false)  // NOLINT: implicit
      : accepted(accepted), full_rights(full_rights) {}
  bool accepted;
  bool full_rights;
};

}  // namespace opcua::server

#endif  // SERVER_OPCUA_OPCUA_USER_CHECK_H_
