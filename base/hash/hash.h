// A fast 32-bit hash of a byte range (Paul Hsieh's SuperFastHash), used for
// in-memory hash tables such as the handle verifier's. The values are only
// stable within one process run: never store or send them. A free function,
// callable from any thread.

#ifndef BASE_HASH_HASH_H_
#define BASE_HASH_HASH_H_

#include <stddef.h>
#include <stdint.h>

namespace base {

// Returns 0 for a null or empty range, and for a length above INT32_MAX.
uint32_t Hash(const void* data, size_t length);

}  // namespace base

#endif  // BASE_HASH_HASH_H_
