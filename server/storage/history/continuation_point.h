// Continuation points of history reads. A value read's is the id of an open
// read transaction as decimal ASCII digits ("7" for id 7), empty for no
// transaction. An event read holds nothing open: its point is where the next
// page starts, the time and the row of the last event looked at as signed
// decimal numbers joined by a colon ("130000000000000000:42"). Plain
// functions, any thread.

#ifndef SERVER_STORAGE_HISTORY_CONTINUATION_POINT_H_
#define SERVER_STORAGE_HISTORY_CONTINUATION_POINT_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "server/storage/history/history_database.h"

namespace history {

// True with the id for a decimal number that fits 64 bits, optionally after
// one "+"; an empty point gives id 0. Blanks, signs other than a leading
// "+", any other byte and overflow give false.
bool ParseContinuationPoint(const std::vector<char>& continuation_point,
                            uint64_t& id);

// Empty for id 0, else the id's decimal digits without leading zeros.
std::vector<char> MakeContinuationPoint(uint64_t id);

// True with the position for "<time>:<row>", each a decimal number that fits
// 64 bits with an optional sign; an empty point gives nullopt. Anything else
// gives false.
bool ParseEventContinuationPoint(const std::vector<char>& continuation_point,
                                 std::optional<EventPosition>& position);

// Empty for nullopt.
std::vector<char> MakeEventContinuationPoint(
    const std::optional<EventPosition>& position);

}  // namespace history

#endif  // SERVER_STORAGE_HISTORY_CONTINUATION_POINT_H_
