#include "server/ledger/client_ledger.h"

#include <gtest/gtest.h>

#include <string>

#include "base/time/tick_clock.h"

namespace {

using Verdict = LedgerPool::Verdict;

TEST(PrincipalTest, AddressesGroupByTheirWidePrefix) {
  struct Case {
    const char* address;
    const char* key;
    const char* member;
  } cases[] = {
      {"192.0.2.7", "net:192.0.2.0/24", "192.0.2.7"},
      {"::ffff:192.0.2.9", "net:192.0.2.0/24", "192.0.2.9"},
      {"2001:db8:1:2::5", "net:2001:db8:1::/48", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::5", "net:2001:db8:1::/48", "2001:db8:1:3::/64"},
      {"pipe-name", "net:pipe-name", "pipe-name"},
  };
  for (const Case& c : cases) {
    Principal principal = Principal::ForAddress(c.address);
    EXPECT_EQ(principal.key, c.key) << c.address;
    EXPECT_EQ(principal.member, c.member) << c.address;
    EXPECT_FALSE(principal.is_user());
    EXPECT_FALSE(principal.full_rights);
  }
  Principal root = Principal::ForUser("7:1", true);
  EXPECT_TRUE(root.is_user());
  EXPECT_TRUE(root.full_rights);
  EXPECT_NE(root.key, Principal::ForUser("7:2", true).key);
}

// One principal holding over many holders stops at its share, wherever it
// spreads; others still find room; the reserve is left to full rights.
TEST(LedgerPoolTest, SharesAndTheReserve) {
  LedgerPool pool({.size = 100, .share = 40, .reserve = 10});
  const Principal u1 = Principal::ForUser("u1", false);
  const Principal u2 = Principal::ForUser("u2", false);
  const Principal u3 = Principal::ForUser("u3", false);
  const Principal root = Principal::ForUser("root", true);

  for (LedgerHolderId session = 1; session <= 4; ++session) {
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(pool.Take(u1, session), Verdict::kTaken);
  }
  EXPECT_EQ(pool.Take(u1, 5), Verdict::kOverShare);
  EXPECT_EQ(pool.HeldBy(u1), 40u);

  EXPECT_EQ(pool.Take(u2, 10, 40), Verdict::kTaken);
  // 80 held; 10 more for ordinary users, then only the reserve is left.
  EXPECT_EQ(pool.Take(u3, 20, 11), Verdict::kFull);
  EXPECT_EQ(pool.Take(u3, 20, 10), Verdict::kTaken);
  EXPECT_EQ(pool.Take(u3, 20), Verdict::kFull);
  EXPECT_EQ(pool.Check(root, 10), Verdict::kTaken);
  EXPECT_EQ(pool.Take(root, 30, 10), Verdict::kTaken);
  EXPECT_EQ(pool.Take(root, 30), Verdict::kFull);
  EXPECT_EQ(pool.total(), 100u);

  // What a holder gives back is free for anyone again; root's holdings
  // came out of the reserve, not out of the others' room.
  pool.ReleaseAll(1);
  EXPECT_EQ(pool.HeldBy(u1), 30u);
  EXPECT_EQ(pool.Take(u3, 21, 10), Verdict::kTaken);
  EXPECT_EQ(pool.holder_count(), 7u);
  pool.ReleaseAll(30);
  EXPECT_EQ(pool.Check(root, 10), Verdict::kTaken);
  EXPECT_EQ(pool.Check(u2), Verdict::kOverShare);
  EXPECT_EQ(pool.Check(u3), Verdict::kFull);
}

// Before login the members of one address group share the group's share,
// each at most its own part of it.
TEST(LedgerPoolTest, AddressGroupsAndTheirMembers) {
  LedgerPool pool({.size = 100, .share = 10, .member_share = 4});
  LedgerHolderId next = 1;
  auto take = [&](const char* address) {
    return pool.Take(Principal::ForAddress(address), next++);
  };
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(take("127.0.7.1"), Verdict::kTaken);
  EXPECT_EQ(take("127.0.7.1"), Verdict::kOverShare);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(take("127.0.7.2"), Verdict::kTaken);
  EXPECT_EQ(take("127.0.7.3"), Verdict::kTaken);
  EXPECT_EQ(take("127.0.7.4"), Verdict::kTaken);
  EXPECT_EQ(take("127.0.7.5"), Verdict::kOverShare);
  // Another /24 is another principal.
  EXPECT_EQ(take("127.0.8.1"), Verdict::kTaken);
  EXPECT_EQ(pool.HeldByKey("net:127.0.7.0/24"), 10u);
  EXPECT_EQ(pool.principal_count(), 2u);
}

// A pool past its size sheds from the principal holding the most in total,
// whatever the shares: not from the largest single holder.
TEST(LedgerPoolTest, ShedsFromThePrincipalHoldingTheMost) {
  base::TestTickClock clock;
  LedgerPool pool({.size = 1000, .share = 300});
  const Principal attacker = Principal::ForUser("u1", false);
  const Principal root = Principal::ForUser("root", true);
  // The attacker holds 97 × 10 over many connections; root one of 200.
  for (LedgerHolderId id = 1; id <= 97; ++id) {
    clock.Advance(base::TimeDelta::FromMilliseconds(1));
    pool.Charge(attacker, id, 10, clock.NowTicks());
  }
  pool.Charge(root, 500, 200, clock.NowTicks());
  EXPECT_TRUE(pool.over_size());

  std::optional<LedgerPool::Shed> shed = pool.ChooseShed();
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->principal, attacker.key);
  // Of equal holders, the newest goes first.
  EXPECT_EQ(shed->holder, 97u);
  EXPECT_EQ(shed->held, 10u);

  // Holders the door spares (a handshake in progress) are passed over.
  shed = pool.ChooseShed([](LedgerHolderId id) { return id >= 90; });
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->holder, 89u);

  // The largest gives until it holds no more than the next: by totals,
  // never by the single holder, which is root's all along.
  while (pool.HeldBy(attacker) > pool.HeldBy(root)) {
    shed = pool.ChooseShed();
    ASSERT_TRUE(shed);
    EXPECT_EQ(shed->principal, attacker.key);
    pool.ReleaseAll(shed->holder);
  }
  pool.ReleaseAll(1);
  shed = pool.ChooseShed();
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->principal, root.key);
}

// Principals that each hold their share and fill the pool between them
// still make room for another: a newcomer takes from the one holding the
// most, never from one holding no more than it would.
TEST(LedgerPoolTest, PrincipalsAtTheirSharesMakeRoomForANewcomer) {
  base::TestTickClock clock;
  LedgerPool pool({.size = 40, .share = 10});
  LedgerHolderId next = 1;
  for (int group = 0; group < 4; ++group) {
    const Principal attacker =
        Principal::ForAddress("127.0." + std::to_string(group) + ".1");
    for (int i = 0; i < 10; ++i) {
      clock.Advance(base::TimeDelta::FromMilliseconds(1));
      ASSERT_EQ(pool.Take(attacker, next++, 1, clock.NowTicks()),
                Verdict::kTaken);
    }
  }
  const Principal root = Principal::ForAddress("127.0.9.9");
  EXPECT_EQ(pool.Check(root), Verdict::kFull);
  // The newcomer gets a place: the oldest of the first largest group's.
  std::optional<LedgerPool::Shed> shed = pool.ChooseShedFor(root);
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->holder, 1u);
  EXPECT_EQ(shed->member, "127.0.0.1");
  pool.ReleaseAll(shed->holder);
  EXPECT_EQ(pool.Take(root, 100), Verdict::kTaken);

  // A group holding as much as the largest takes nothing: the largest do
  // not take places back and forth among themselves.
  EXPECT_FALSE(pool.ChooseShedFor(Principal::ForAddress("127.0.1.1")));
  // The address that gave way, holding less now, may take a place again.
  const Principal attacker = Principal::ForAddress("127.0.0.1");
  EXPECT_EQ(pool.HeldBy(attacker), 9u);
  shed = pool.ChooseShedFor(attacker);
  ASSERT_TRUE(shed);
  EXPECT_NE(shed->principal, attacker.key);
  // Another newcomer takes from the groups that still hold their share.
  shed = pool.ChooseShedFor(Principal::ForAddress("127.0.8.8"));
  ASSERT_TRUE(shed);
  EXPECT_NE(shed->principal, root.key);
  EXPECT_NE(shed->principal, attacker.key);

  // Forty groups holding one place each fill the pool: a newcomer holding
  // none still takes the oldest place, however they reopen.
  LedgerPool crowd({.size = 40, .share = 10});
  for (LedgerHolderId id = 1; id <= 40; ++id) {
    clock.Advance(base::TimeDelta::FromMilliseconds(1));
    ASSERT_EQ(crowd.Take(Principal::ForAddress("127." + std::to_string(id) +
                                               ".0.1"),
                         id, 1, clock.NowTicks()),
              Verdict::kTaken);
  }
  shed = crowd.ChooseShedFor(root);
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->holder, 1u);
  crowd.ReleaseAll(shed->holder);
  ASSERT_EQ(crowd.Take(root, 41, 1, clock.NowTicks()), Verdict::kTaken);
  // The one shed, back at once, takes the next oldest, never root's.
  shed = crowd.ChooseShedFor(Principal::ForAddress("127.1.0.1"));
  ASSERT_TRUE(shed);
  EXPECT_EQ(shed->holder, 2u);
}

// Many principals each far below their share fill the pool: newcomers
// still get in, one after another, from whoever holds the most, until
// everybody holds about as much.
TEST(LedgerPoolTest, NewcomersAmongManySmallPrincipals) {
  base::TestTickClock clock;
  LedgerPool pool({.size = 24, .share = 16});
  LedgerHolderId next = 1;
  // Six groups: 8, 4, 3, 3, 3, 3 places, all within their share.
  const int held[] = {8, 4, 3, 3, 3, 3};
  for (int group = 0; group < 6; ++group) {
    const Principal who =
        Principal::ForAddress("10.0." + std::to_string(group) + ".1");
    for (int i = 0; i < held[group]; ++i) {
      clock.Advance(base::TimeDelta::FromMilliseconds(1));
      ASSERT_EQ(pool.Take(who, next++, 1, clock.NowTicks()), Verdict::kTaken);
    }
  }
  int admitted = 0;
  for (int newcomer = 0; newcomer < 8; ++newcomer) {
    const Principal who =
        Principal::ForAddress("10.1." + std::to_string(newcomer) + ".1");
    ASSERT_EQ(pool.Check(who), Verdict::kFull);
    std::optional<LedgerPool::Shed> shed = pool.ChooseShedFor(who);
    if (!shed)
      break;
    // Never from one that would then hold less than the newcomer.
    EXPECT_GE(pool.HeldByKey(shed->principal), 2u);
    pool.ReleaseAll(shed->holder);
    ASSERT_EQ(pool.Take(who, next++, 1, clock.NowTicks()), Verdict::kTaken);
    ++admitted;
  }
  // The group of 8 gave first, then whoever was largest.
  EXPECT_EQ(admitted, 8);
  EXPECT_EQ(pool.HeldByKey("net:10.0.0.0/24"), 2u);
  EXPECT_EQ(pool.HeldByKey("net:10.0.2.0/24"), 3u);
  EXPECT_EQ(pool.total(), 24u);
  // Everybody holds 1 to 3 now; a ninth newcomer still finds one at 2+.
  EXPECT_TRUE(pool.ChooseShedFor(Principal::ForAddress("10.2.0.1")));
}

// A neighbour in a busy group: the group holds its share and the most of
// the pool, yet an address of it that holds less than another member gets
// in, from the member holding the most; one at its own cap does not.
TEST(LedgerPoolTest, ANeighbourInABusyGroupGetsIn) {
  base::TestTickClock clock;
  LedgerPool pool({.size = 20, .share = 16, .member_share = 6});
  LedgerHolderId next = 1;
  auto take = [&](const std::string& address) {
    clock.Advance(base::TimeDelta::FromMilliseconds(1));
    return pool.Take(Principal::ForAddress(address), next++, 1,
                     clock.NowTicks());
  };
  // 127.0.0.2..9 hold 6, 4, 2, 1, 1, 1, 1, 0 places: 16, the group's share.
  const int held[] = {6, 4, 2, 1, 1, 1, 1};
  for (int member = 0; member < 7; ++member) {
    for (int i = 0; i < held[member]; ++i)
      ASSERT_EQ(take("127.0.0." + std::to_string(member + 2)),
                Verdict::kTaken);
  }
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(take("10.9.9.9"), Verdict::kTaken);
  const Principal root = Principal::ForAddress("127.0.0.10");
  EXPECT_EQ(pool.Check(root), Verdict::kOverShare);
  std::optional<LedgerPool::Shed> shed = pool.ChooseShedFor(root);
  ASSERT_TRUE(shed);
  // The oldest place of the member holding the most.
  EXPECT_EQ(shed->member, "127.0.0.2");
  EXPECT_EQ(shed->holder, 1u);
  pool.ReleaseAll(shed->holder);
  EXPECT_EQ(pool.Take(root, 100), Verdict::kTaken);

  // The neighbour takes places until no other address of its group holds
  // more than it; then nobody gives way to it.
  int root_held = 1;
  while ((shed = pool.ChooseShedFor(root))) {
    EXPECT_NE(shed->member, root.member);
    pool.ReleaseAll(shed->holder);
    ASSERT_EQ(pool.Take(root, next++), Verdict::kTaken);
    ++root_held;
  }
  EXPECT_EQ(root_held, 4);
  EXPECT_EQ(pool.HeldByKey(root.key), 16u);
  // The member at its own cap gets nothing, however much others hold.
  LedgerPool capped({.size = 10, .share = 10, .member_share = 2});
  const Principal neighbour = Principal::ForAddress("127.0.0.3");
  for (LedgerHolderId id = 1; id <= 8; ++id) {
    ASSERT_EQ(capped.Take(Principal::ForAddress(
                              "10.0.0." + std::to_string((id + 1) / 2)),
                          id),
              Verdict::kTaken);
  }
  capped.Take(neighbour, 9);
  capped.Take(neighbour, 10);
  EXPECT_EQ(capped.Check(neighbour), Verdict::kOverShare);
  EXPECT_FALSE(capped.ChooseShedFor(neighbour));
}

// A login moves what a connection holds from its address group to its
// account; what it holds later is charged there too.
TEST(LedgerPoolTest, LoginMovesHoldingsToTheAccount) {
  LedgerPool pool({.size = 100, .share = 50});
  const Principal address = Principal::ForAddress("10.1.2.3");
  const Principal user = Principal::ForUser("u1", false);
  pool.Charge(address, 1, 30);
  pool.Charge(address, 2, 5);
  pool.Move(1, user);
  EXPECT_EQ(pool.HeldBy(address), 5u);
  EXPECT_EQ(pool.HeldBy(user), 30u);
  pool.Charge(user, 1, 10);
  pool.Set(user, 1, 25);
  EXPECT_EQ(pool.HeldBy(user), 25u);
  EXPECT_EQ(pool.total(), 30u);
  ASSERT_TRUE(pool.PrincipalOf(1));
  EXPECT_EQ(pool.PrincipalOf(1)->key, user.key);
  pool.Release(1, 100);
  pool.ReleaseAll(2);
  EXPECT_EQ(pool.total(), 0u);
  EXPECT_EQ(pool.principal_count(), 0u);
  EXPECT_EQ(pool.holder_count(), 0u);
}

}  // namespace
