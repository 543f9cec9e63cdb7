// What a user may do.
//
// The server decides nothing from a user's rights but two things: the
// reserves of its pools, which only users with root's rights (AccessRights
// 3) may take, and the accounts themselves (the Users folder and every
// user under it), which only such users may change, since both doors
// decide their reserves from them. Everything else clients decide. Who
// asks travels in each call (`scada::Caller`).

#ifndef SERVER_INTERFACES_USER_RIGHTS_H_
#define SERVER_INTERFACES_USER_RIGHTS_H_

#include <cstdint>

// The rights of root: a user holding all of them (both bits; either alone
// is not enough) may use the reserves and change the accounts.
inline constexpr uint32_t kFullAccessRights = 3;

inline bool HasFullRights(uint32_t user_rights) {
  return (user_rights & kFullAccessRights) == kFullAccessRights;
}

#endif  // SERVER_INTERFACES_USER_RIGHTS_H_
