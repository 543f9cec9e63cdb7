#include "base/hash/hash.h"

#include <limits>

namespace base {

namespace {

// Reads two bytes as a little-endian 16-bit word, whatever the host order.
inline uint32_t Read16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

// A trailing byte enters the hash as a signed 8-bit value, sign-extended to
// 32 bits, as the published reference code does.
inline uint32_t SignExtended(uint8_t byte) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
}

}  // namespace

uint32_t Hash(const void* data, size_t length) {
  if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return 0;
  if (data == nullptr || length == 0) return 0;

  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t hash = static_cast<uint32_t>(length);
  const size_t remainder = length & 3;

  for (size_t blocks = length >> 2; blocks > 0; --blocks) {
    hash += Read16(p);
    const uint32_t tmp = (Read16(p + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    p += 4;
    hash += hash >> 11;
  }

  switch (remainder) {
    case 3:
      hash += Read16(p);
      hash ^= hash << 16;
      hash ^= SignExtended(p[2]) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Read16(p);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += SignExtended(p[0]);
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
  }

  // Final avalanche: every input bit reaches the high and the low bits.
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

}  // namespace base
