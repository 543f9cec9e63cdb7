// Folds a door's refusals into a bounded number of Warnings that still
// count every one: the operator door's connections and the OPC UA stack's
// channels refused at accept. Owned by the door; not thread-safe, called on
// the door's thread (the io thread, the stack thread) with its clock.
//
// Refusals are kept by the limit that refused and where the door met it (a
// transport's name), each with minutes of its own. The first
// kAddressLinesPerMinute addresses refused in a minute get a line at once,
// naming the address; every later refusal of the minute (those addresses'
// again included) is summed, by address, into one summary written once the
// minute is over (`TakeDue` from the door's periodic check) and at a stop
// (`TakeDue` with `all`): the total, the number of addresses and the
// addresses refused most with their counts. So a flood from thousands of
// addresses writes at most a handful of distinct lines a minute per limit,
// which the log's repeat fold never has to fold, and the sum of the
// lines' counts is the number of refusals.
//
// Memory is bounded: a summary counts at most `max_addresses` addresses
// apart. Past that, the oldest of those refused only once gives its place
// to the newcomer, its refusal counted among the "other addresses"; when
// every one counted apart was refused again, the newcomer is counted
// there. Every refusal stays in the total, and an address refused again
// before a crowd rotating over many more addresses has pushed it out keeps
// its place and its count to the end of the minute, so that the summary
// names it.

#ifndef SERVER_LEDGER_REFUSAL_LOG_H_
#define SERVER_LEDGER_REFUSAL_LOG_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time/time.h"
#include "server/logging/log.h"

class RefusalLog {
 public:
  // Addresses named at once in a minute, for each limit and where.
  static constexpr size_t kAddressLinesPerMinute = 5;
  // Addresses a summary names with their counts.
  static constexpr size_t kTopAddresses = 5;
  static constexpr base::TimeDelta kMinute = base::TimeDelta::FromMinutes(1);

  struct Line {
    // The limit's name, and where the door met it (a transport's name).
    std::string limit;
    std::string where;
    // The limit's figure, as the door gave it.
    size_t figure = 0;
    // The refusals this line counts.
    uint64_t count = 0;
    // A line of one refusal names its address. A summary names none: it
    // carries the rest of its minute, of `address_count` addresses told
    // apart, the most refused in `top_addresses` ("10.0.0.1 (512),
    // 10.0.0.2 (3)"), and `other_count` refusals not counted by address
    // (past the cap).
    bool summary = false;
    std::string address;
    uint64_t address_count = 0;
    std::string top_addresses;
    uint64_t other_count = 0;
  };

  explicit RefusalLog(size_t max_addresses = 1024)
      : max_addresses_(max_addresses) {}

  // Counts one refusal; returns the lines to write now: the summary of the
  // minute just over, if any, and this refusal's own line if its address
  // is among the first of its minute.
  std::vector<Line> Count(const std::string& limit, const std::string& where,
                          const std::string& address, size_t figure,
                          base::TimeTicks now);
  // The summaries whose minute is over (every one with `all`, at a stop),
  // forgetting the minutes that have nothing left to write.
  std::vector<Line> TakeDue(base::TimeTicks now, bool all = false);

  // Minutes followed (limit and where), and addresses they keep counts of.
  size_t minute_count() const { return minutes_.size(); }
  size_t address_count() const;

 private:
  struct Counted {
    uint64_t count = 0;
    // Its place in `singles` while its count is 1.
    std::list<const std::string*>::iterator single;
  };
  struct Minute {
    base::TimeTicks start;
    size_t figure = 0;
    // The addresses given a line of their own this minute.
    std::vector<std::string> named;
    // The summary to come: its total, by address, and past the cap.
    uint64_t pending = 0;
    std::unordered_map<std::string, Counted> by_address;
    // The keys of `by_address` refused once, oldest first.
    std::list<const std::string*> singles;
    uint64_t other = 0;
  };

  Line TakeSummary(const std::pair<std::string, std::string>& key,
                   Minute& minute);

  const size_t max_addresses_;
  // By limit and where: the program's own names, a few of them.
  std::map<std::pair<std::string, std::string>, Minute> minutes_;
};

// Writes `line` as a Warning with `message` on `logger`: "Cap" (the limit),
// "ConnectionCount" (its figure), "TransportName" (where; none when
// empty), "RefusedCount", and "Address" for a line of one refusal, or for a
// summary "AddressCount", "TopAddresses" and, when some were not told
// apart, "OtherAddressRefusals".
void WriteRefusalWarning(BoostLogger& logger, const RefusalLog::Line& line,
                         const char* message);

#endif  // SERVER_LEDGER_REFUSAL_LOG_H_
