#include "server/ledger/refusal_log.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// Named: the module's tests build as one unit.
namespace refusal_log_unittest {
namespace {

using base::TimeDelta;
using Line = RefusalLog::Line;

base::TimeTicks Tick(int64_t milliseconds) {
  return base::TimeTicks() + TimeDelta::FromSeconds(1000) +
         TimeDelta::FromMilliseconds(milliseconds);
}

std::string Address(int n) {
  return "10." + std::to_string(n / 65536 % 256) + "." +
         std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
}

struct Flood {
  const char* name;
  int addresses;
  int refusals;  // Round the addresses, evenly over `seconds`.
  int seconds;
  int limits;  // Round "whole", "rate", "per address".
  size_t max_addresses;
  // What the log writes.
  size_t address_lines;
  size_t summaries;
};

// Any flood, with the door's check every second and a stop at its end:
// every refusal is counted in exactly one line; a minute names at most a
// few addresses for each limit and sums the rest, which come out once the
// minute is over or at the stop; and what is kept stays within the cap.
TEST(RefusalLogTest, EveryRefusalIsCountedInOneLineOfABoundedFew) {
  const Flood kFloods[] = {
      {"one address, a burst", 1, 100, 1, 1, 1024, 1, 1},
      {"a few addresses once each", 4, 4, 1, 1, 1024, 4, 0},
      {"more addresses than are named", 10, 10, 1, 1, 1024, 5, 1},
      {"8,000 addresses past the cap", 8000, 24000, 10, 1, 1024, 5, 1},
      {"three limits apart", 8000, 24000, 10, 3, 1024, 15, 3},
      // Minutes from 0, 60 and 120 s: two written when over, one at the
      // stop.
      {"minute boundaries", 3, 600, 150, 1, 1024, 9, 3},
      {"past the cap over minutes", 5000, 50000, 150, 1, 100, 15, 3},
  };
  for (const Flood& flood : kFloods) {
    SCOPED_TRACE(flood.name);
    const char* const kLimits[] = {"whole", "rate", "per address"};
    RefusalLog log(flood.max_addresses);
    std::vector<Line> lines;
    auto add = [&](std::vector<Line> more) {
      lines.insert(lines.end(), more.begin(), more.end());
    };
    const int64_t span = int64_t{flood.seconds} * 1000;
    int64_t next_check = 1000;
    size_t most_kept = 0;
    for (int i = 0; i < flood.refusals; ++i) {
      const int64_t at = span * i / flood.refusals;
      for (; next_check <= at; next_check += 1000)
        add(log.TakeDue(Tick(next_check)));
      add(log.Count(kLimits[i % flood.limits], "TCP",
                    Address(i % flood.addresses), 4, Tick(at)));
      most_kept = std::max(most_kept, log.address_count());
    }
    add(log.TakeDue(Tick(span), /*all=*/true));

    uint64_t counted = 0;
    size_t address_lines = 0, summaries = 0;
    std::map<std::string, uint64_t> by_limit;
    for (const Line& line : lines) {
      counted += line.count;
      by_limit[line.limit] += line.count;
      EXPECT_EQ(line.where, "TCP");
      EXPECT_EQ(line.figure, 4u);
      if (line.summary) {
        ++summaries;
        EXPECT_TRUE(line.address.empty());
        EXPECT_LE(line.address_count, flood.max_addresses);
        EXPECT_FALSE(line.top_addresses.empty());
      } else {
        ++address_lines;
        EXPECT_EQ(line.count, 1u);
        EXPECT_FALSE(line.address.empty());
      }
    }
    EXPECT_EQ(counted, static_cast<uint64_t>(flood.refusals));
    EXPECT_EQ(address_lines, flood.address_lines);
    EXPECT_EQ(summaries, flood.summaries);
    EXPECT_EQ(by_limit.size(), static_cast<size_t>(flood.limits));
    // Each limit's minute keeps at most its cap and the addresses named.
    EXPECT_LE(most_kept,
              static_cast<size_t>(flood.limits) *
                  (flood.max_addresses + RefusalLog::kAddressLinesPerMinute));
  }
}

// A summary names how many addresses it counts apart and the most refused
// with their counts, the most first (ties by address). Past the cap the
// oldest address refused once gives its place, its count joining the
// other addresses': an address refused again, even one that came after a
// crowd filled the cap and went quiet while the crowd rotated on, keeps
// its place and is named. Addresses named at once are summed like any
// other once named.
TEST(RefusalLogTest, SummaryNamesTheMostRefused) {
  RefusalLog log(/*max_addresses=*/8);
  for (int n = 0; n < 5; ++n)
    ASSERT_EQ(log.Count("whole", "", Address(n), 40, Tick(n)).size(), 1u);
  // A crowd of 100 addresses once each; address 0 after every fourth of
  // them from the 40th to the 80th, once the crowd has filled the cap.
  uint64_t refusals = 0;
  for (int k = 0; k < 100; ++k) {
    EXPECT_TRUE(log.Count("whole", "", Address(100 + k), 40, Tick(10)).empty());
    ++refusals;
    if (k >= 40 && k < 80 && k % 4 == 3) {
      EXPECT_TRUE(log.Count("whole", "", Address(0), 40, Tick(10)).empty());
      ++refusals;
    }
  }
  EXPECT_EQ(log.address_count(), 5u + 8u);
  EXPECT_TRUE(log.TakeDue(Tick(59999)).empty());
  auto due = log.TakeDue(Tick(60000));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(due[0].summary);
  EXPECT_EQ(due[0].limit, "whole");
  EXPECT_EQ(due[0].figure, 40u);
  EXPECT_EQ(due[0].count, refusals);
  EXPECT_EQ(due[0].address_count, 8u);
  // Address 0's 10 and the crowd's last seven are counted apart.
  EXPECT_EQ(due[0].other_count, refusals - 10 - 7);
  EXPECT_EQ(due[0].top_addresses,
            "10.0.0.0 (10), 10.0.0.193 (1), 10.0.0.194 (1), 10.0.0.195 (1), "
            "10.0.0.196 (1)");
  // The minute over, nothing is kept; the next refusal starts a minute.
  EXPECT_EQ(log.minute_count(), 0u);
  EXPECT_EQ(log.address_count(), 0u);
  EXPECT_EQ(log.Count("whole", "", Address(0), 40, Tick(60001)).size(), 1u);
}

// A refusal coming after its minute is over, before the door's check has
// written the summary, brings the summary first; a stop in the middle of a
// minute writes the rest without giving its addresses new lines.
TEST(RefusalLogTest, LateRefusalAndStopKeepTheMinute) {
  RefusalLog log;
  ASSERT_EQ(log.Count("rate", "TCP", "10.0.0.1", 4, Tick(0)).size(), 1u);
  EXPECT_TRUE(log.Count("rate", "TCP", "10.0.0.1", 4, Tick(1)).empty());
  auto late = log.Count("rate", "TCP", "10.0.0.1", 4, Tick(61000));
  ASSERT_EQ(late.size(), 2u);
  EXPECT_TRUE(late[0].summary);
  EXPECT_EQ(late[0].count, 1u);
  EXPECT_EQ(late[0].top_addresses, "10.0.0.1 (1)");
  EXPECT_FALSE(late[1].summary);
  EXPECT_EQ(late[1].address, "10.0.0.1");

  EXPECT_TRUE(log.Count("rate", "TCP", "10.0.0.1", 4, Tick(62000)).empty());
  auto stop = log.TakeDue(Tick(63000), /*all=*/true);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].count, 1u);
  EXPECT_TRUE(log.TakeDue(Tick(63000), /*all=*/true).empty());
  // Still its minute: summed, not named again.
  EXPECT_TRUE(log.Count("rate", "TCP", "10.0.0.1", 4, Tick(64000)).empty());
}

}  // namespace
}  // namespace refusal_log_unittest
