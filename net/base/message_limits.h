// Limits shared by the message-oriented transports of the operator protocol
// (length-prefixed frames over TCP and WebSocket frames). Header only; every
// module that links net_base may include it.

#ifndef NET_BASE_MESSAGE_LIMITS_H_
#define NET_BASE_MESSAGE_LIMITS_H_

#include <cstddef>

namespace net {

// The largest payload of one protocol message, in bytes. A peer that
// announces more is refused before anything is allocated for it: one
// message of the operator protocol stays far below this, and a length
// taken on trust would let one peer make the server allocate gigabytes.
inline constexpr size_t kMaxMessagePayload = size_t{16} * 1024 * 1024;

}  // namespace net

#endif  // NET_BASE_MESSAGE_LIMITS_H_
