// Feeds arbitrary bytes as a received TCP stream, cut at split points taken
// from the input's first octets, into the reader that cuts TPKTs and joins
// COTP DT TPDUs. Every TSDU it gives must respect the cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mms/iso_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  constexpr size_t kCap = 4096;
  // The first octet seeds the chunk sizes.
  uint32_t state = data[0] | 1u;
  data += 1;
  size -= 1;
  mms::iso::TsduReader reader(kCap);
  std::vector<uint8_t> tsdu;
  size_t pos = 0;
  while (pos < size) {
    state = state * 1103515245u + 12345u;
    size_t chunk = 1 + (state >> 16) % 64;
    if (chunk > size - pos) chunk = size - pos;
    reader.Append(data + pos, chunk);
    pos += chunk;
    for (;;) {
      auto status = reader.NextTsdu(&tsdu);
      if (status == mms::iso::TsduReader::Status::kTsdu) {
        if (tsdu.size() > kCap) std::abort();
        mms::iso::Spdu spdu;
        mms::iso::ParseSpdu(tsdu, &spdu);
        continue;
      }
      if (status != mms::iso::TsduReader::Status::kNeedMore) return 0;
      break;
    }
  }
  return 0;
}
