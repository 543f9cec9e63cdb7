#include "server/ledger/connection_rate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using RateVerdict = ConnectionRate::Verdict;
using base::TimeDelta;

base::TimeTicks At(int64_t milliseconds) {
  return base::TimeTicks() + TimeDelta::FromSeconds(1000) +
         TimeDelta::FromMilliseconds(milliseconds);
}

// An address spends its burst at once, then gets one more each interval;
// what it was refused costs it nothing. Its neighbours have buckets of
// their own until the group's is spent.
TEST(ConnectionRateTest, AddressAndGroupBurstThenTheirInterval) {
  ConnectionRate::Limits limits;
  limits.address_burst = 3;
  limits.address_interval = TimeDelta::FromSeconds(2);
  limits.group_burst = 5;
  limits.group_interval = TimeDelta::FromSeconds(1);
  ConnectionRate rate(limits);
  const Principal a = Principal::ForAddress("192.0.2.1");
  const Principal b = Principal::ForAddress("192.0.2.2");
  const Principal other = Principal::ForAddress("198.51.100.1");

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rate.Admit(a, At(0)), RateVerdict::kWithinRate) << i;
  // Refused again and again, it earns its next one all the same.
  for (int ms : {0, 500, 1999})
    EXPECT_EQ(rate.Admit(a, At(ms)), RateVerdict::kAddressTooFast) << ms;
  EXPECT_EQ(rate.Admit(a, At(2000)), RateVerdict::kWithinRate);
  EXPECT_EQ(rate.Admit(a, At(2000)), RateVerdict::kAddressTooFast);

  // The group has spent 4 and earned 2 back by 2 s: 3 more of 5, then a
  // third address of it is refused with a bucket of its own still full.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rate.Admit(b, At(2000)), RateVerdict::kWithinRate) << i;
  EXPECT_EQ(rate.Admit(Principal::ForAddress("192.0.2.3"), At(2000)),
            RateVerdict::kGroupTooFast);
  EXPECT_EQ(rate.Admit(other, At(2000)), RateVerdict::kWithinRate);
  // A long pause fills both again, whatever was spent.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rate.Admit(b, At(60000)), RateVerdict::kWithinRate) << i;

  // An IPv6 /64 is one address, a /48 one group.
  const Principal v6 = Principal::ForAddress("2001:db8:1:2::5");
  const Principal v6_same = Principal::ForAddress("2001:db8:1:2::9");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rate.Admit(i % 2 ? v6 : v6_same, At(0)), RateVerdict::kWithinRate);
  EXPECT_EQ(rate.Admit(v6_same, At(0)), RateVerdict::kAddressTooFast);
}

// Hurried: more than half of the address's or the group's burst spent and
// not earned back. A client's discovery and session channels are not.
TEST(ConnectionRateTest, HurriedPastHalfItsBurst) {
  ConnectionRate rate;  // the doors' figures: 4 per address, 32 per group
  const Principal root = Principal::ForAddress("192.0.2.1");
  EXPECT_FALSE(rate.Hurried(root, At(0)));
  rate.Admit(root, At(0));
  rate.Admit(root, At(10));
  EXPECT_FALSE(rate.Hurried(root, At(10)));

  // A crowd address reopening every 0.8 s is hurried by its third.
  const Principal crowd = Principal::ForAddress("198.51.100.1");
  rate.Admit(crowd, At(0));
  rate.Admit(crowd, At(800));
  EXPECT_FALSE(rate.Hurried(crowd, At(800)));
  rate.Admit(crowd, At(1600));
  EXPECT_TRUE(rate.Hurried(crowd, At(1600)));
  // Earned back by waiting.
  EXPECT_FALSE(rate.Hurried(crowd, At(4000)));

  // Many addresses of one /24, one connection each: the group is hurried,
  // and so is a neighbour that opened nothing yet.
  for (int i = 1; i <= 17; ++i)
    rate.Admit(Principal::ForAddress("203.0.113." + std::to_string(i)), At(0));
  EXPECT_TRUE(rate.Hurried(Principal::ForAddress("203.0.113.200"), At(0)));
}

// However many addresses come, at most `max_keys` buckets are kept; the
// least recently used goes first, and comes back full.
TEST(ConnectionRateTest, BucketsAreBoundedLeastRecentlyUsedFirst) {
  ConnectionRate::Limits limits;
  limits.address_burst = 1;
  limits.max_keys = 6;
  ConnectionRate rate(limits);
  auto address = [](int i) {
    return Principal::ForAddress("10.0." + std::to_string(i) + ".1");
  };
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(rate.Admit(address(i), At(0)), RateVerdict::kWithinRate) << i;
    EXPECT_LE(rate.key_count(), 6u);
  }
  // The last three addresses (and their groups) are still known.
  for (int i = 997; i < 1000; ++i)
    EXPECT_EQ(rate.Admit(address(i), At(0)), RateVerdict::kAddressTooFast) << i;
  // An early one was forgotten.
  EXPECT_EQ(rate.Admit(address(0), At(0)), RateVerdict::kWithinRate);
}

}  // namespace
