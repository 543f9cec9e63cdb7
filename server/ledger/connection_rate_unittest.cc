#include "server/ledger/connection_rate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::TimeDelta;

base::TimeTicks At(int64_t milliseconds) {
  return base::TimeTicks() + TimeDelta::FromSeconds(1000) +
         TimeDelta::FromMilliseconds(milliseconds);
}

// An address spends its burst at once, then gets one more each interval;
// what it was refused costs it nothing, and a connection that logged in
// gives its part back. Its group refuses nobody.
TEST(ConnectionRateTest, AddressBurstThenItsInterval) {
  ConnectionRate::Limits limits;
  limits.address_burst = 3;
  limits.address_interval = TimeDelta::FromSeconds(2);
  limits.group_burst = 5;
  limits.group_interval = TimeDelta::FromSeconds(1);
  ConnectionRate rate(limits);
  const Principal a = Principal::ForAddress("192.0.2.1");

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.Admit(a, At(0))) << i;
  // Refused again and again, it earns its next one all the same.
  for (int ms : {0, 500, 1999}) EXPECT_FALSE(rate.Admit(a, At(ms))) << ms;
  EXPECT_TRUE(rate.Admit(a, At(2000)));
  EXPECT_FALSE(rate.Admit(a, At(2000)));
  // One of them logged in.
  rate.Refund(a, At(2000));
  EXPECT_TRUE(rate.Admit(a, At(2000)));
  EXPECT_FALSE(rate.Admit(a, At(2000)));

  // The group has spent all 5: its other addresses still get in, each
  // within its own rate.
  for (int i = 2; i <= 6; ++i) {
    EXPECT_TRUE(
        rate.Admit(Principal::ForAddress("192.0.2." + std::to_string(i)),
                   At(2000)))
        << i;
  }
  // A long pause fills every bucket again, whatever was spent.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.Admit(a, At(60000))) << i;
  // A refund never gives more than a full bucket.
  for (int i = 0; i < 10; ++i) rate.Refund(a, At(120000));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.Admit(a, At(120000))) << i;
  EXPECT_FALSE(rate.Admit(a, At(120000)));

  // An IPv6 /64 is one address.
  const Principal v6 = Principal::ForAddress("2001:db8:1:2::5");
  const Principal v6_same = Principal::ForAddress("2001:db8:1:2::9");
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(rate.Admit(i % 2 ? v6 : v6_same, At(0))) << i;
  EXPECT_FALSE(rate.Admit(v6_same, At(0)));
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

  // Many addresses of one /24, one connection each: the group is hurried.
  // A neighbour's first connection keeps its grace (root logging in beside
  // a churning crowd); its second within the interval does not.
  for (int i = 1; i <= 17; ++i)
    rate.Admit(Principal::ForAddress("203.0.113." + std::to_string(i)), At(0));
  const Principal neighbour = Principal::ForAddress("203.0.113.200");
  rate.Admit(neighbour, At(0));
  EXPECT_FALSE(rate.Hurried(neighbour, At(0)));
  rate.Admit(neighbour, At(100));
  EXPECT_TRUE(rate.Hurried(neighbour, At(100)));
}

// Abandoning: an address holding two connections given up before logging
// in, or a group holding four, each held 30 s and given back by a login,
// or the whole door holding 80 held as long together. An honest client's
// discovery connection before each login never makes it so; a crowd
// reopening from many addresses is, by its groups or the door.
TEST(ConnectionRateTest, AbandoningPastWhatAnHonestClientLeaves) {
  ConnectionRate rate;
  // A client logging in every second by a discovery connection, given up,
  // then its session's: neither abandoning nor past its rate.
  const Principal root = Principal::ForAddress("192.0.2.1");
  for (int login = 0; login < 10; ++login) {
    const int at = login * 1000;
    EXPECT_TRUE(rate.Admit(root, At(at))) << login;
    rate.Abandoned(root, At(at + 10));
    EXPECT_TRUE(rate.Admit(root, At(at + 10))) << login;
    EXPECT_FALSE(rate.Abandoning(root, At(at + 10))) << login;
    rate.Refund(root, At(at + 20));
  }
  EXPECT_FALSE(rate.Hurried(root, At(10000)));

  // One address of a crowd, giving one up every 20 s: from its second on.
  const Principal crowd = Principal::ForAddress("198.51.100.1");
  rate.Abandoned(crowd, At(0));
  EXPECT_FALSE(rate.Abandoning(crowd, At(0)));
  for (int i = 1; i <= 20; ++i) {
    rate.Abandoned(crowd, At(i * 20000));
    EXPECT_TRUE(rate.Abandoning(crowd, At(i * 20000))) << i;
  }
  // Held no longer than what makes it abandoning, however much it gave up.
  EXPECT_TRUE(rate.Abandoning(crowd, At(400000 + 29000)));
  EXPECT_TRUE(rate.AddressAbandoning(crowd, At(400000 + 29000)));
  EXPECT_FALSE(rate.Abandoning(crowd, At(400000 + 30000)));

  // Four addresses of one /24 giving up one each: the group is abandoning,
  // and a neighbour's connection with it, but not another /24.
  const int64_t later = 500000;
  for (int i = 1; i <= 3; ++i) {
    rate.Abandoned(Principal::ForAddress("203.0.113." + std::to_string(i)),
                   At(later));
  }
  const Principal neighbour = Principal::ForAddress("203.0.113.200");
  EXPECT_FALSE(rate.Abandoning(neighbour, At(later)));
  rate.Abandoned(Principal::ForAddress("203.0.113.4"), At(later));
  EXPECT_TRUE(rate.Abandoning(neighbour, At(later)));
  // Only an address's own may keep its newcomers from another's place.
  EXPECT_FALSE(rate.AddressAbandoning(neighbour, At(later)));
  const Principal elsewhere = Principal::ForAddress("203.0.114.1");
  EXPECT_FALSE(rate.Abandoning(elsewhere, At(later)));

  // A fresh /24 giving up one every 20 ms: the whole door is abandoning
  // from the 80th or so, and is not a moment after they stop.
  int64_t at = later + 60000;
  int given_up = 0;
  while (!rate.Abandoning(elsewhere, At(at)) && given_up < 1000) {
    rate.Abandoned(
        Principal::ForAddress("10." + std::to_string(given_up / 250) + "." +
                              std::to_string(given_up % 250) + ".1"),
        At(at));
    ++given_up;
    at += 20;
  }
  EXPECT_GE(given_up, 80);
  EXPECT_LE(given_up, 90);
  EXPECT_FALSE(rate.Abandoning(elsewhere, At(at + 1000)));

  // Switched off with zeros.
  ConnectionRate::Limits off;
  off.abandoned_by_address = 0;
  off.abandoned_by_group = 0;
  off.abandoned_by_door = 0;
  rate.set_limits(off);
  EXPECT_FALSE(rate.Abandoning(neighbour, At(later)));
}

// However many addresses come, at most `max_keys` buckets are kept, and
// none is forgotten while it still holds something: while the table is
// full of those, an address it does not know is hurried, never fresh (a
// crowd spread over more keys than it holds used to bring its buckets back
// full). What was touched longer ago than the longest interval holds
// nothing and goes, so that after a quiet spell nobody is hurried.
TEST(ConnectionRateTest, BucketsAreBoundedByTimeAndUnknownKeysAreHurried) {
  ConnectionRate::Limits limits;
  limits.address_burst = 1;
  limits.max_keys = 6;
  ConnectionRate rate(limits);
  auto address = [](int i) {
    return Principal::ForAddress("10.0." + std::to_string(i) + ".1");
  };
  // Three addresses and their groups fill the table.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.Admit(address(i), At(0))) << i;
  EXPECT_EQ(rate.key_count(), 6u);
  for (int i = 3; i < 1000; ++i) {
    // Let in where a place is free, but hurried from then on: its bucket
    // could not be kept.
    EXPECT_TRUE(rate.Admit(address(i), At(0))) << i;
    EXPECT_TRUE(rate.Hurried(address(i), At(0))) << i;
    EXPECT_LE(rate.key_count(), 6u);
  }
  // The first ones are remembered, past their rate.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rate.Admit(address(i), At(1000)));
  // After the longest interval everything is empty: nobody is hurried, and
  // new addresses are kept again.
  const int64_t quiet = rate.LongestInterval().InMilliseconds() + 1;
  EXPECT_LE(quiet, 120001);
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(rate.Hurried(address(i), At(quiet))) << i;
  for (int i = 5; i < 8; ++i) EXPECT_TRUE(rate.Admit(address(i), At(quiet)));
  EXPECT_FALSE(rate.Admit(address(7), At(quiet)));
  EXPECT_LE(rate.key_count(), 6u);
}

}  // namespace
