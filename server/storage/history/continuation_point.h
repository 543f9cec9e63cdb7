// Continuation points of history reads: the id of an open read transaction
// as decimal ASCII digits ("7" for id 7), empty for no transaction. Plain
// functions, any thread.

#ifndef SERVER_STORAGE_HISTORY_CONTINUATION_POINT_H_
#define SERVER_STORAGE_HISTORY_CONTINUATION_POINT_H_

#include <cstdint>
#include <vector>

namespace history {

// True with the id for a decimal number that fits 64 bits, optionally after
// one "+"; an empty point gives id 0. Blanks, signs other than a leading
// "+", any other byte and overflow give false.
bool ParseContinuationPoint(const std::vector<char>& continuation_point,
                            uint64_t& id);

// Empty for id 0, else the id's decimal digits without leading zeros.
std::vector<char> MakeContinuationPoint(uint64_t id);

}  // namespace history

#endif  // SERVER_STORAGE_HISTORY_CONTINUATION_POINT_H_
