#include "server/ledger/client_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/time/tick_clock.h"
#include "server/logging/log.h"
#include "server/logging/test_log_sink.h"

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

// The room a principal still has is exactly what `Take` would give it:
// the least of its share (and its address's part) and the pool, the
// reserve kept for full rights even once others were charged past the
// size.
TEST(LedgerPoolTest, RoomIsWhatTakeWouldGive) {
  LedgerPool pool({.size = 100, .share = 60, .reserve = 10});
  const Principal u1 = Principal::ForUser("u1", false);
  const Principal u2 = Principal::ForUser("u2", false);
  const Principal u3 = Principal::ForUser("u3", false);
  const Principal root = Principal::ForUser("root", true);
  LedgerPool members({.size = 10, .share = 6, .member_share = 4});
  const Principal a1 = Principal::ForAddress("10.0.0.1");
  const Principal a2 = Principal::ForAddress("10.0.0.2");
  auto expect_room = [](const LedgerPool& pool, const Principal& who,
                        size_t room) {
    EXPECT_EQ(pool.RoomFor(who), room) << who.key << " " << who.member;
    for (size_t amount = 1; amount <= room + 1; ++amount) {
      EXPECT_EQ(pool.Check(who, amount) == Verdict::kTaken, amount <= room)
          << who.key << " " << who.member << " amount " << amount;
    }
  };

  // Charged past the size (moves are never refused): ordinary principals
  // find nothing, root still its reserve.
  pool.Charge(u1, 1, 60);
  pool.Charge(u2, 2, 50);
  expect_room(pool, u1, 0);
  expect_room(pool, u3, 0);
  EXPECT_EQ(pool.Check(u1, 1), Verdict::kOverShare);
  EXPECT_EQ(pool.Check(u3, 0), Verdict::kFull);
  expect_room(pool, root, 10);
  ASSERT_EQ(pool.Take(root, 3, 4), Verdict::kTaken);
  expect_room(pool, root, 6);
  // Room again: ordinary principals up to where the reserve root does not
  // hold yet begins, root all that is free.
  pool.Release(2, 40);
  expect_room(pool, u2, 20);
  expect_room(pool, u1, 0);
  expect_room(pool, root, 26);

  // An address: its group's share and its own part of it.
  ASSERT_EQ(members.Take(a1, 1, 3), Verdict::kTaken);
  expect_room(members, a1, 1);
  expect_room(members, a2, 3);
  ASSERT_EQ(members.Take(a2, 2, 2), Verdict::kTaken);
  expect_room(members, a1, 1);
  expect_room(members, a2, 1);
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

// Past its size a pool sheds until it fits: the largest principal's
// holders that are not spared first, the spared ones only once nothing
// else is left; each is given back before the door is told, so a door
// that forgets it again on close does no harm.
TEST(LedgerPoolTest, ShedsUntilWithinSizeSparedHoldersLast) {
  base::TestTickClock clock;
  LedgerPool pool({.size = 100});
  const Principal u1 = Principal::ForUser("u1", false);
  const Principal u2 = Principal::ForUser("u2", false);
  pool.Charge(u1, 1, 60, clock.NowTicks());
  pool.Charge(u1, 2, 10, clock.NowTicks());
  pool.Charge(u2, 3, 50, clock.NowTicks());
  std::vector<LedgerHolderId> shed;
  auto close = [&](const LedgerPool::Shed& chosen) {
    EXPECT_EQ(pool.HeldByHolder(chosen.holder), 0u);
    shed.push_back(chosen.holder);
    pool.ReleaseAll(chosen.holder);
  };
  auto spare_first = [](LedgerHolderId id) { return id == 1; };
  // u1 (70) gives its holder that is not spared; then, its only one left
  // spared, u2 gives.
  EXPECT_EQ(pool.ShedUntilWithinSize(close, spare_first), 2u);
  EXPECT_EQ(shed, (std::vector<LedgerHolderId>{2, 3}));
  EXPECT_EQ(pool.total(), 60u);
  EXPECT_EQ(pool.ShedUntilWithinSize(close, spare_first), 0u);

  // Only spared holders left: they go too.
  pool.Charge(u1, 4, 50, clock.NowTicks());
  shed.clear();
  EXPECT_EQ(
      pool.ShedUntilWithinSize(close, [](LedgerHolderId) { return true; }),
      1u);
  EXPECT_EQ(shed, (std::vector<LedgerHolderId>{1}));
  EXPECT_FALSE(pool.over_size());
}

// A holder that gives back more than it holds is a door's miscount: a
// debug build stops there; a release build keeps the sums whole.
TEST(LedgerPoolDeathTest, GivingBackMoreThanHeldIsAMiscount) {
  LedgerPool pool({.size = 10});
  pool.Charge(Principal::ForAddress("10.0.0.1"), 1, 3);
  pool.Charge(Principal::ForUser("root", true), 2, 2);
  if (DCHECK_IS_ON()) {
    EXPECT_DEATH(pool.Release(1, 4), "amount <= holder.held");
    EXPECT_DEATH(pool.Release(2, 3), "amount <= holder.held");
  } else {
    pool.Release(1, 4);
    pool.Release(2, 3);
    EXPECT_EQ(pool.total(), 0u);
    EXPECT_EQ(pool.full_rights_held(), 0u);
    EXPECT_EQ(pool.principal_count(), 0u);
  }
  // Giving back for a holder that never took anything is no miscount.
  pool.Release(7, 1);
}

// What a release build does with a miscount: the holder gives back what it
// held and no more, every sum stays whole (no wrap), the others keep what
// they hold, and one Error names the pool and the principal; repeats within
// the minute are counted, not written.
TEST(LedgerPoolTest, AMiscountInAReleaseBuildGivesBackWhatWasHeld) {
  if (DCHECK_IS_ON()) GTEST_SKIP() << "a debug build stops at a miscount";
  TestLogSink log;
  LedgerPool pool({.size = 10, .share = 6, .member_share = 4},
                  "test channels");
  const Principal a = Principal::ForAddress("10.0.0.1");
  const Principal b = Principal::ForAddress("10.0.0.2");
  const Principal root = Principal::ForUser("root", true);
  pool.Charge(a, 1, 3);
  pool.Charge(b, 2, 2);
  pool.Charge(root, 3, 2);
  pool.Charge(root, 4, 1);
  pool.Release(1, 4);
  pool.Release(3, 1000);

  EXPECT_EQ(pool.total(), 3u);
  EXPECT_EQ(pool.HeldByMember(a), 0u);
  EXPECT_EQ(pool.HeldByHolder(1), 0u);
  EXPECT_EQ(pool.PrincipalOf(1), std::nullopt);
  EXPECT_EQ(pool.HeldBy(b), 2u);
  EXPECT_EQ(pool.HeldByMember(b), 2u);
  EXPECT_EQ(pool.HeldBy(root), 1u);
  EXPECT_EQ(pool.full_rights_held(), 1u);
  // The pool goes on counting from there: a's group has 4 of its share
  // left, a itself its whole part.
  EXPECT_EQ(pool.RoomFor(a), 4u);
  EXPECT_EQ(pool.Take(a, 5, 4), Verdict::kTaken);
  EXPECT_EQ(pool.total(), 7u);
  pool.ReleaseAll(5);
  pool.ReleaseAll(2);
  pool.ReleaseAll(4);
  EXPECT_EQ(pool.total(), 0u);
  EXPECT_EQ(pool.full_rights_held(), 0u);
  EXPECT_EQ(pool.principal_count(), 0u);

  std::vector<TestLogRecord> errors;
  for (const TestLogRecord& record : log.Records()) {
    if (record.channel == "Ledger") errors.push_back(record);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, kLogError);
  EXPECT_NE(errors[0].message.find("test channels"), std::string::npos)
      << errors[0].message;
  EXPECT_NE(errors[0].message.find("net:10.0.0.0/24 (10.0.0.1)"),
            std::string::npos)
      << errors[0].message;
}

// A holder charged for another address of its group, or for another
// principal, moves there with what it held: each address's part stays its
// own.
TEST(LedgerPoolTest, ChargingForAnotherAddressMovesTheHolder) {
  LedgerPool pool({.size = 10, .share = 6, .member_share = 4});
  const Principal a = Principal::ForAddress("10.0.0.1");
  const Principal b = Principal::ForAddress("10.0.0.2");
  pool.Charge(a, 1, 3);
  pool.Charge(b, 1, 1);
  EXPECT_EQ(pool.HeldByMember(a), 0u);
  EXPECT_EQ(pool.HeldByMember(b), 4u);
  EXPECT_EQ(pool.HeldBy(a), 4u);
  EXPECT_EQ(pool.RoomFor(a), 2u);
  pool.Charge(Principal::ForUser("u1", false), 1, 1);
  EXPECT_EQ(pool.HeldBy(b), 0u);
  EXPECT_EQ(pool.HeldByKey("user:u1"), 5u);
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

  // A group holding as much as the largest takes nothing, and neither does
  // the one that gave way, one place below them now: taking back would
  // leave another one below it, and so on for ever.
  EXPECT_FALSE(pool.ChooseShedFor(Principal::ForAddress("127.0.1.1")));
  const Principal attacker = Principal::ForAddress("127.0.0.1");
  EXPECT_EQ(pool.HeldBy(attacker), 9u);
  EXPECT_FALSE(pool.ChooseShedFor(attacker));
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

// What a newcomer asks is weighed: it takes from the principal holding the
// most only when that one still holds at least as much as the newcomer once
// the amount has moved; a newcomer holding nothing takes from one that
// holds what it asks; what is charged already (amount 0) takes from one
// holding more.
TEST(LedgerPoolTest, ANewcomerTakesOnlyWhatLeavesTheOtherAsMuch) {
  struct Case {
    size_t other;
    size_t own;
    size_t amount;
    bool takes;
  } cases[] = {
      {1, 0, 1, true},  {2, 0, 2, true},  {1, 0, 2, false},
      {3, 1, 1, true},  {3, 2, 1, false}, {4, 2, 1, true},
      {6, 2, 2, true},  {5, 2, 2, false}, {3, 2, 0, true},
      {3, 3, 0, false},
  };
  for (const Case& c : cases) {
    LedgerPool pool({.size = c.other + c.own, .share = 100});
    const Principal other = Principal::ForUser("other", false);
    const Principal newcomer = Principal::ForUser("newcomer", false);
    pool.Charge(other, 1, c.other);
    if (c.own != 0) pool.Charge(newcomer, 2, c.own);
    std::optional<LedgerPool::Shed> shed =
        pool.ChooseShedFor(newcomer, c.amount);
    EXPECT_EQ(shed.has_value(), c.takes)
        << c.other << " " << c.own << " asking " << c.amount;
    if (shed) {
      EXPECT_EQ(shed->principal, other.key);
    }
  }
}

// Clients that each ask for one more place in turn, ten rounds, in a full
// pool: places move only towards even and never back, so two holding as
// much, or one place apart, never take from each other (each move closes a
// connection), whether they are address groups below their shares or
// addresses of one group at its share.
TEST(LedgerPoolTest, PlacesMoveTowardsEvenAndNeverBack) {
  struct Case {
    const char* name;
    // Addresses of one /24 at its share; else /24s of their own.
    bool one_group;
    std::vector<size_t> held;
    int moves;
    std::vector<size_t> after;
  } cases[] = {
      {"groups one apart", false, {3, 2}, 0, {3, 2}},
      {"groups one apart, the other way", false, {2, 3}, 0, {2, 3}},
      {"equal groups below their share", false, {3, 3, 3}, 0, {3, 3, 3}},
      {"groups two apart", false, {4, 2}, 1, {3, 3}},
      {"groups far apart", false, {5, 1}, 2, {3, 3}},
      {"addresses one apart", true, {3, 2}, 0, {3, 2}},
      {"equal addresses", true, {2, 2, 2}, 0, {2, 2, 2}},
      {"addresses two apart", true, {2, 4}, 1, {3, 3}},
  };
  for (const Case& c : cases) {
    base::TestTickClock clock;
    size_t sum = 0;
    for (size_t held : c.held) sum += held;
    // Groups: below their shares in a full pool. Addresses: their group
    // at its share in a pool with room.
    LedgerPool pool(c.one_group
                        ? LedgerPool::Limits{.size = sum + 5, .share = sum}
                        : LedgerPool::Limits{.size = sum, .share = 10});
    std::vector<Principal> clients;
    for (size_t i = 0; i < c.held.size(); ++i) {
      clients.push_back(Principal::ForAddress(
          c.one_group ? "10.0.0." + std::to_string(i + 1)
                      : "10." + std::to_string(i + 1) + ".0.1"));
    }
    LedgerHolderId next = 1;
    for (size_t i = 0; i < c.held.size(); ++i) {
      for (size_t n = 0; n < c.held[i]; ++n) {
        clock.Advance(base::TimeDelta::FromMilliseconds(1));
        ASSERT_EQ(pool.Take(clients[i], next++, 1, clock.NowTicks()),
                  Verdict::kTaken);
      }
    }
    int moves = 0;
    for (int round = 0; round < 10; ++round) {
      for (const Principal& who : clients) {
        clock.Advance(base::TimeDelta::FromMilliseconds(1));
        ASSERT_NE(pool.Check(who), Verdict::kTaken) << c.name;
        std::optional<LedgerPool::Shed> shed = pool.ChooseShedFor(who);
        if (!shed) continue;
        EXPECT_NE(shed->member, who.member) << c.name;
        pool.ReleaseAll(shed->holder);
        ASSERT_EQ(pool.Take(who, next++, 1, clock.NowTicks()),
                  Verdict::kTaken)
            << c.name;
        ++moves;
      }
    }
    EXPECT_EQ(moves, c.moves) << c.name;
    for (size_t i = 0; i < clients.size(); ++i) {
      size_t held = pool.HeldBy(clients[i]);
      if (c.one_group) {
        held = 0;
        for (LedgerHolderId id = 1; id < next; ++id) {
          const auto principal = pool.PrincipalOf(id);
          if (principal && principal->member == clients[i].member)
            held += pool.HeldByHolder(id);
        }
      }
      EXPECT_EQ(held, c.after[i]) << c.name << " client " << i;
    }
  }
}

// Of the group that gives way, the address holding the most gives its
// oldest place: not the group's oldest, nor that address's newest; the
// same one level down, for a neighbour of a group at its share.
TEST(LedgerPoolTest, TheAddressHoldingTheMostGivesItsOldestPlace) {
  struct Case {
    const char* newcomer;
    size_t share;
  } cases[] = {
      {"10.9.0.1", 10},  // another group
      {"10.0.0.3", 6},   // a neighbour in the group, at its share
  };
  for (const Case& c : cases) {
    base::TestTickClock clock;
    LedgerPool pool({.size = 6, .share = c.share});
    // 10.0.0.1 holds the group's two oldest places, 10.0.0.2 the four
    // newer ones.
    for (LedgerHolderId id = 1; id <= 6; ++id) {
      clock.Advance(base::TimeDelta::FromMilliseconds(1));
      ASSERT_EQ(pool.Take(Principal::ForAddress(id <= 2 ? "10.0.0.1"
                                                        : "10.0.0.2"),
                          id, 1, clock.NowTicks()),
                Verdict::kTaken);
    }
    std::optional<LedgerPool::Shed> shed =
        pool.ChooseShedFor(Principal::ForAddress(c.newcomer));
    ASSERT_TRUE(shed) << c.newcomer;
    EXPECT_EQ(shed->member, "10.0.0.2") << c.newcomer;
    EXPECT_EQ(shed->holder, 3u) << c.newcomer;
  }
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

  // The neighbour takes places while the address it takes from still holds
  // at least as much as it afterwards; then nobody gives way to it.
  int root_held = 1;
  while ((shed = pool.ChooseShedFor(root))) {
    EXPECT_NE(shed->member, root.member);
    pool.ReleaseAll(shed->holder);
    ASSERT_EQ(pool.Take(root, next++), Verdict::kTaken);
    ++root_held;
  }
  // 6 4 2 1 1 1 1 0 -> 5 4 .. 1 -> 4 4 .. 2 -> 3 4 .. 3.
  EXPECT_EQ(root_held, 3);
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
  pool.Release(1, 25);
  pool.ReleaseAll(2);
  EXPECT_EQ(pool.total(), 0u);
  EXPECT_EQ(pool.principal_count(), 0u);
  EXPECT_EQ(pool.holder_count(), 0u);
}

// An ordered pool names the principal holding the most, and of those with
// a holder that may shed the largest and its largest such holder, through
// ties, releases, a holder given back whole and a move.
TEST(LedgerPoolTest, NamesTheLargestHolderThatMayShed) {
  LedgerPool pool({.size = 100}, "test", LedgerPool::Order::kByHoldings);
  const Principal a = Principal::ForUser("a", false);
  const Principal b = Principal::ForUser("b", false);
  const Principal c = Principal::ForUser("c", false);
  EXPECT_FALSE(pool.Largest());
  EXPECT_FALSE(pool.LargestThatMayShed());
  auto largest = [&] {
    auto got = pool.Largest();
    return got ? std::string(got->principal) + "=" + std::to_string(got->held)
               : std::string("none");
  };
  auto may_shed = [&](std::string_view preferred = {}) {
    auto got = pool.LargestThatMayShed(preferred);
    return got ? std::string(got->principal.principal) + "=" +
                     std::to_string(got->principal.held) + " #" +
                     std::to_string(got->holder) + "=" +
                     std::to_string(got->held)
               : std::string("none");
  };

  pool.Charge(a, 1, 5);
  pool.Charge(b, 2, 5);
  pool.Charge(c, 3, 3);
  // Equals: the first key, or the one preferred among them; one holding
  // less is not preferred.
  EXPECT_EQ(largest(), "user:a=5");
  EXPECT_EQ(may_shed(), "user:a=5 #1=5");
  EXPECT_EQ(may_shed(b.key), "user:b=5 #2=5");
  EXPECT_EQ(may_shed(c.key), "user:a=5 #1=5");
  // Of a principal's holders holding as much, the newest.
  pool.Charge(a, 4, 5);
  EXPECT_EQ(may_shed(), "user:a=10 #4=5");
  // A holder that may not shed still counts in its principal's holdings.
  pool.SetMayShed(4, false);
  EXPECT_EQ(largest(), "user:a=10");
  EXPECT_EQ(may_shed(), "user:a=10 #1=5");
  pool.SetMayShed(1, false);
  EXPECT_EQ(may_shed(), "user:b=5 #2=5");
  EXPECT_EQ(may_shed(a.key), "user:b=5 #2=5");
  // Released below the next, the largest is the next.
  pool.Release(4, 5);
  pool.Release(1, 2);
  EXPECT_EQ(largest(), "user:b=5");
  EXPECT_EQ(may_shed(), "user:b=5 #2=5");
  // A holder given back whole is forgotten, and charged again it may shed.
  pool.Release(2, 5);
  EXPECT_EQ(largest(), "user:a=3");
  EXPECT_EQ(may_shed(), "user:c=3 #3=3");
  pool.Release(1, 3);
  pool.Charge(a, 1, 4);
  EXPECT_EQ(may_shed(), "user:a=4 #1=4");
  // A move takes the holder and what it may shed to its new principal.
  pool.Move(1, c);
  EXPECT_EQ(largest(), "user:c=7");
  EXPECT_EQ(may_shed(), "user:c=7 #1=4");
  EXPECT_EQ(pool.HeldBy(a), 0u);
  EXPECT_TRUE(pool.books_agree());
  pool.ReleaseAll(1);
  pool.ReleaseAll(3);
  EXPECT_FALSE(pool.Largest());
  EXPECT_FALSE(pool.LargestThatMayShed());
  EXPECT_EQ(pool.principal_count(), 0u);
  EXPECT_TRUE(pool.books_agree());

  // A pool that keeps no order answers nothing.
  LedgerPool plain({.size = 100});
  plain.Charge(a, 1, 5);
  EXPECT_FALSE(plain.Largest());
  EXPECT_FALSE(plain.LargestThatMayShed());
}

// Random charges, releases, moves and marks of accounts and addresses: the
// order agrees after every step with the largest found by walking every
// holder, and the books with themselves.
TEST(LedgerPoolTest, TheOrderAgreesWithAWalkOfEveryHolder) {
  LedgerPool pool({.size = 1000, .share = 1000, .member_share = 1000}, "test",
                  LedgerPool::Order::kByHoldings);
  const std::vector<Principal> principals = {
      Principal::ForUser("a", false),  Principal::ForUser("b", true),
      Principal::ForUser("c", false),  Principal::ForAddress("10.0.0.1"),
      Principal::ForAddress("10.0.0.2"), Principal::ForAddress("10.0.1.1")};
  struct Model {
    std::string key;
    size_t held = 0;
    bool may_shed = true;
  };
  std::map<LedgerHolderId, Model> holders;
  uint64_t seed = 88172645463325252u;
  auto next = [&](uint64_t below) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % below;
  };
  for (int step = 0; step < 4000; ++step) {
    const LedgerHolderId id = 1 + next(12);
    const Principal& who = principals[next(principals.size())];
    const size_t amount = next(6);
    auto it = holders.find(id);
    switch (next(6)) {
      case 0:
      case 1:
        pool.Charge(who, id, amount);
        holders[id].key = who.key;
        holders[id].held += amount;
        break;
      case 2: {
        const size_t back =
            it == holders.end() ? 0 : std::min(amount, it->second.held);
        pool.Release(id, back);
        if (it != holders.end() && (it->second.held -= back) == 0)
          holders.erase(it);
        break;
      }
      case 3:
        pool.ReleaseAll(id);
        if (it != holders.end()) holders.erase(it);
        break;
      case 4:
        pool.Move(id, who);
        if (it != holders.end()) it->second.key = who.key;
        break;
      case 5: {
        const bool may = next(2);
        pool.SetMayShed(id, may);
        if (it != holders.end()) it->second.may_shed = may;
        break;
      }
    }
    ASSERT_TRUE(pool.books_agree()) << step;
    std::map<std::string, size_t> held;
    std::map<std::string, std::pair<size_t, LedgerHolderId>> best_holder;
    for (const auto& [holder, model] : holders) {
      ASSERT_EQ(pool.HeldByHolder(holder), model.held) << step;
      if (!model.held) continue;
      held[model.key] += model.held;
      if (model.may_shed)
        best_holder[model.key] =
            std::max(best_holder[model.key], {model.held, holder});
    }
    std::optional<std::pair<std::string, size_t>> largest;
    for (const auto& [key, amount] : held)
      if (!largest || amount > largest->second) largest = {key, amount};
    const auto got = pool.Largest();
    ASSERT_EQ(got.has_value(), largest.has_value()) << step;
    if (got) {
      EXPECT_EQ(got->principal, largest->first) << step;
      EXPECT_EQ(got->held, largest->second) << step;
    }
    const std::string& preferred = who.key;
    std::optional<std::string> shedder;
    for (const auto& [key, holder] : best_holder) {
      if (!shedder || held[key] > held[*shedder] ||
          (held[key] == held[*shedder] && key == preferred))
        shedder = key;
    }
    const auto chosen = pool.LargestThatMayShed(preferred);
    ASSERT_EQ(chosen.has_value(), shedder.has_value()) << step;
    if (chosen) {
      EXPECT_EQ(chosen->principal.principal, *shedder) << step;
      EXPECT_EQ(chosen->principal.held, held[*shedder]) << step;
      EXPECT_EQ(chosen->holder, best_holder[*shedder].second) << step;
      EXPECT_EQ(chosen->held, best_holder[*shedder].first) << step;
    }
  }
}

}  // namespace
