#include "server/ledger/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using base::TimeDelta;
using Refusal = Admission::Refusal;

base::TimeTicks Tick(int64_t milliseconds) {
  return base::TimeTicks() + TimeDelta::FromSeconds(1000) +
         TimeDelta::FromMilliseconds(milliseconds);
}

// Small figures: 4 places, a group's share 2, an address's 1.
AdmissionLimits SmallLimits() {
  AdmissionLimits limits;
  limits.places = 4;
  limits.group_share = 2;
  limits.address_share = 1;
  return limits;
}

class AdmissionTest : public testing::Test {
 protected:
  // Admits the next connection from `address` at `ms`; its id, 0 when
  // refused (`last_` says why).
  LedgerHolderId Open(const std::string& address, int64_t ms) {
    const LedgerHolderId id = ++next_id_;
    last_ = admission_.Admit(address, id, Tick(ms));
    return last_.admitted() ? id : 0;
  }
  // Opens and gives up one connection from `address`.
  void GiveUp(const std::string& address, int64_t ms) {
    const LedgerHolderId id = Open(address, ms);
    ASSERT_NE(id, 0u) << address;
    admission_.Closed(id, Tick(ms), /*given_up=*/true);
  }

  Admission admission_{SmallLimits()};
  Admission::Decision last_;
  LedgerHolderId next_id_ = 0;
};

// A free place is never refused for a share: 30 clients of one address
// (node-opcua reconnecting after a restart) and 20 stations behind one NAT
// all get in while places are free (before: an address was refused past 5,
// its /24 past 10, with 30 of 40 places free). Only once every place is
// held do the shares tell whose place a newcomer takes: another group's
// takes the oldest of the address holding the most, the address at its
// share only its own oldest.
TEST(AdmissionShareTest, FreePlaceIsNeverRefusedForAShare) {
  for (int clients : {20, 30}) {
    SCOPED_TRACE(clients);
    AdmissionLimits limits;
    limits.places = 40;
    limits.group_share = 10;
    limits.address_share = 5;
    Admission admission(limits);
    LedgerHolderId id = 0;
    // All at once: the rate lets 4 in at its burst, then only where a
    // place is free, which every one of them is.
    for (int i = 0; i < clients; ++i) {
      EXPECT_TRUE(admission.Admit("192.0.2.7", ++id, Tick(i)).admitted()) << i;
    }
    for (int i = clients; i < 40; ++i) {
      EXPECT_TRUE(admission.Admit("192.0.2.8", ++id, Tick(100)).admitted())
          << i;
    }
    EXPECT_EQ(admission.places().total(), 40u);
    // Full: a station of another group takes the NAT's oldest place once
    // past the grace.
    auto taken = admission.Admit("198.51.100.1", ++id, Tick(5000));
    ASSERT_TRUE(taken.admitted());
    EXPECT_EQ(taken.take, 1u);
    // The NAT's address, at its share, takes only its own oldest place.
    const auto own = admission.Admit("192.0.2.7", ++id, Tick(5000));
    ASSERT_TRUE(own.admitted());
    EXPECT_EQ(own.take, 2u);
  }
}

// When every place is held, a newcomer whose address holds nothing takes
// the oldest place of an address holding two, however young: no client
// logs in on two connections at once. One whose address holds a place
// takes none of those young places.
TEST_F(AdmissionTest, NewcomerHoldingNothingTakesFromAnAddressHoldingTwo) {
  // Two places within an address's share: only their number decides.
  AdmissionLimits limits = SmallLimits();
  limits.address_share = 2;
  admission_.set_limits(limits);
  const LedgerHolderId first = Open("10.0.1.1", 0);
  ASSERT_NE(Open("10.0.1.1", 10), 0u);
  ASSERT_NE(Open("10.0.2.1", 20), 0u);
  ASSERT_NE(Open("10.0.3.1", 30), 0u);
  // All within their grace; 10.0.2.1 holds one, and is refused.
  EXPECT_EQ(Open("10.0.2.1", 100), 0u);
  EXPECT_EQ(last_.refusal, Refusal::kFull);
  ASSERT_NE(Open("10.0.4.1", 100), 0u);
  EXPECT_EQ(last_.take, first);
  EXPECT_EQ(last_.taken_address, "10.0.1.1");
  // Taken before its login, it came to nothing for its address.
  EXPECT_EQ(admission_.places().HeldByMember(Principal::ForAddress("10.0.1.1")),
            1u);
}

// While connections given up show at the whole door, a place keeps only
// the least grace; an address that gives up its own keeps none, and its
// next connection takes no other's place: it is refused where only others'
// places could go.
TEST_F(AdmissionTest, AnAddressGivingUpLosesItsGraceAndIsRefused) {
  AdmissionLimits limits = SmallLimits();
  limits.places = 2;
  limits.rate.abandoned_by_door = 3;
  admission_.set_limits(limits);
  for (int g = 1; g <= 3; ++g) GiveUp("10.9." + std::to_string(g) + ".1", 0);
  ASSERT_TRUE(
      admission_.rate().Abandoning(Principal::ForAddress("10.0.1.1"), Tick(0)));
  const LedgerHolderId honest = Open("10.0.1.1", 0);
  const LedgerHolderId other = Open("10.0.2.1", 10);
  ASSERT_NE(honest, 0u);
  ASSERT_NE(other, 0u);
  // Within the least grace, both are spared.
  EXPECT_EQ(Open("10.0.3.1", 200), 0u);
  EXPECT_EQ(last_.refusal, Refusal::kFull);
  // Past it, the oldest goes.
  ASSERT_NE(Open("10.0.3.1", 260), 0u);
  EXPECT_EQ(last_.take, honest);

  // Once that is over, an address that gave up two of its own keeps not
  // even the least grace (its give-ups 4 s apart: it is not hurried).
  for (LedgerHolderId id : {other, next_id_})
    admission_.Closed(id, Tick(100000), /*given_up=*/false);
  GiveUp("10.0.6.1", 100000);
  GiveUp("10.0.6.1", 104000);
  const LedgerHolderId quitter = Open("10.0.6.1", 110000);
  ASSERT_NE(quitter, 0u);
  ASSERT_NE(Open("10.0.8.1", 110000), 0u);
  ASSERT_NE(Open("10.0.7.1", 110010), 0u);
  EXPECT_EQ(last_.take, quitter);
  // Its next one finds only others' places, however old: refused.
  EXPECT_EQ(Open("10.0.6.1", 115000), 0u);
  EXPECT_EQ(last_.refusal, Refusal::kAbandoning);
  EXPECT_STREQ(Admission::RefusalName(last_.refusal), "given up");
}

// A second station of a /24 arriving while the first is in its login still
// gets a place: its group's places within their grace stand for nothing
// against a crowd holding one place each (before: refused, its group
// holding as much as each of the crowd's).
TEST_F(AdmissionTest, SecondStationOfAGroupInItsLoginGetsAPlace) {
  for (int g = 1; g <= 4; ++g)
    ASSERT_NE(Open("10.1." + std::to_string(g) + ".1", 0), 0u);
  ASSERT_NE(Open("10.0.0.1", 5000), 0u);
  ASSERT_TRUE(last_.take.has_value());
  ASSERT_NE(Open("10.0.0.2", 5010), 0u);
  ASSERT_TRUE(last_.take.has_value());
  EXPECT_NE(last_.taken_address.rfind("10.1.", 0), std::string::npos);
  // A third, while both are in their login: their group holds its share,
  // and takes only from its own addresses.
  EXPECT_EQ(Open("10.0.0.3", 5020), 0u);
  EXPECT_EQ(last_.refusal, Refusal::kGroupShare);
}

// A refusal changes nothing: a client refused again and again spends none
// of its address's rate, is never hurried for it, and takes its place as
// soon as one may go (before: its refusals spent its rate, and from its
// third it was hurried, from its fifth past its rate).
TEST_F(AdmissionTest, RefusalSpendsNothing) {
  for (int g = 1; g <= 4; ++g)
    ASSERT_NE(Open("10.1." + std::to_string(g) + ".1", 0), 0u);
  const Principal client = Principal::ForAddress("10.0.0.9");
  for (int ms = 0; ms < 1000; ms += 100) {
    const size_t keys = admission_.rate().key_count();
    EXPECT_EQ(Open("10.0.0.9", ms), 0u) << ms;
    EXPECT_EQ(admission_.rate().key_count(), keys);
    EXPECT_EQ(admission_.places().total(), 4u);
    EXPECT_TRUE(admission_.rate().WithinRate(client, Tick(ms)));
    EXPECT_FALSE(admission_.rate().Hurried(client, Tick(ms)));
  }
  EXPECT_NE(Open("10.0.0.9", 1000), 0u);
  EXPECT_TRUE(last_.take.has_value());
}

// A session ended soon after its start came to nothing, as a connection
// given up, and the place it holds again keeps its grace counted from its
// connect: a crowd cycling sessions on channels it keeps loses its places
// to a newcomer. A login gives back what its connect spent only once.
TEST_F(AdmissionTest, ShortSessionsCountAsGivenUpAndKeepNoGrace) {
  const Principal cycler = Principal::ForAddress("10.0.1.1");
  const LedgerHolderId channel = Open("10.0.1.1", 0);
  for (int g = 2; g <= 4; ++g)
    ASSERT_NE(Open("10.0." + std::to_string(g) + ".1", 4000), 0u);
  for (int i = 0; i < 2; ++i) {
    admission_.LoggedIn(channel, Tick(5000 + i * 500));
    EXPECT_FALSE(admission_.places().HeldByMember(cycler));
    EXPECT_FALSE(admission_.LoggedOff(channel, Tick(5100 + i * 500)));
  }
  EXPECT_TRUE(admission_.rate().AddressAbandoning(cycler, Tick(6000)));
  // Its place, just held again, has no grace: its connect was 6 s ago.
  ASSERT_NE(Open("10.0.9.1", 6000), 0u);
  EXPECT_EQ(last_.take, channel);

  // Once per connection: the second login gives nothing back.
  AdmissionLimits limits;
  limits.places = 10;
  Admission admission(limits);
  const Principal honest = Principal::ForAddress("10.0.8.1");
  for (LedgerHolderId id = 1; id <= 4; ++id)
    ASSERT_TRUE(admission.Admit("10.0.8.1", id, Tick(0)).admitted());
  EXPECT_FALSE(admission.rate().WithinRate(honest, Tick(0)));
  admission.LoggedIn(4, Tick(0));
  EXPECT_TRUE(admission.rate().WithinRate(honest, Tick(0)));
  admission.LoggedOff(4, Tick(0));
  admission.LoggedIn(4, Tick(0));
  ASSERT_TRUE(admission.Admit("10.0.8.1", 5, Tick(0)).admitted());
  EXPECT_FALSE(admission.rate().WithinRate(honest, Tick(0)));
}

// The only session of a connection closed with it is an honest visit, not
// counted: root checking a value and logging off, or a NAT's stations
// ending their sessions together (before, two such visits left their
// address refused "given up" while every place was held: root from its own
// /24 3 of 9, a NAT's whole next round out). A connection that outlives
// its short session by the grace counts it at its close.
TEST_F(AdmissionTest, ShortVisitClosedWithItsSessionCountsNothing) {
  struct Case {
    int64_t close_after_ms;
    bool abandoning;
  };
  for (const Case& c :
       {Case{0, false}, Case{500, false}, Case{1000, true}, Case{4000, true}}) {
    SCOPED_TRACE(c.close_after_ms);
    Admission admission(SmallLimits());
    const std::string address = "10.0.1.1";
    const Principal visitor = Principal::ForAddress(address);
    // Two stations of one address, together.
    for (LedgerHolderId id = 1; id <= 2; ++id) {
      ASSERT_TRUE(admission.Admit(address, id, Tick(0)).admitted());
      admission.LoggedIn(id, Tick(50), Admission::Login::kUser);
      admission.LoggedOff(id, Tick(100));
    }
    const int64_t ms = 100 + c.close_after_ms;
    for (LedgerHolderId id = 1; id <= 2; ++id)
      admission.Closed(id, Tick(ms), /*given_up=*/true);
    EXPECT_EQ(admission.rate().AddressAbandoning(visitor, Tick(ms)),
              c.abandoning);
  }
}

// A place taken for a newcomer came to nothing when its client had gone
// silent or it outlived its grace; a young one whose client was at work on
// its login (a NAT's station, hurried as its neighbours start together)
// was lost, not given up. Before, two such losses left the NAT refused
// "given up" for 30 s: its whole next round of stations out.
TEST(AdmissionTakenTest, YoungPlaceAtWorkTakenIsNotCountedAsGivenUp) {
  struct Case {
    bool silent;
    int64_t taken_at_ms;
    bool abandoning;
  };
  for (const Case& c : {Case{false, 100, false}, Case{true, 100, true},
                        Case{false, 1500, true}}) {
    SCOPED_TRACE(testing::Message() << c.silent << " " << c.taken_at_ms);
    AdmissionLimits limits = SmallLimits();
    limits.group_share = 0;
    limits.address_share = 0;
    Admission admission(limits);
    const Principal nat = Principal::ForAddress("10.0.5.1");
    // Past its rate: its places keep no grace.
    for (LedgerHolderId id = 1; id <= 4; ++id)
      ASSERT_TRUE(admission.Admit("10.0.5.1", id, Tick(0)).admitted());
    ASSERT_TRUE(admission.rate().Hurried(nat, Tick(c.taken_at_ms)));
    const Admission::WaitsOnClient waits = [&](LedgerHolderId) {
      return c.silent;
    };
    for (LedgerHolderId id = 5; id <= 6; ++id) {
      const auto decision = admission.Admit("10.0." + std::to_string(id) + ".1",
                                            id, Tick(c.taken_at_ms), {}, waits);
      ASSERT_TRUE(decision.admitted());
      ASSERT_EQ(decision.taken_address, "10.0.5.1");
    }
    EXPECT_EQ(admission.rate().AddressAbandoning(nat, Tick(c.taken_at_ms)),
              c.abandoning);
  }
}

// While the door sees connections given up, a young place keeps only the
// least grace; a crowd turning its places over faster than that would keep
// every one and refuse everybody (root 20 of 30 beside 200 silent channels
// a second). A place whose channel waits on its client (it opened and went
// silent) keeps none: the newcomer takes the oldest such, never a login
// under way nor one still talking.
TEST(AdmissionWaitsTest, SilentPlacesKeepNoLeastGraceWhileTheDoorSeesGiveUps) {
  AdmissionLimits limits = SmallLimits();
  limits.group_share = 0;
  limits.address_share = 0;
  limits.rate.abandoned_by_door = 2;
  Admission admission(limits);
  LedgerHolderId id = 0;
  for (const char* address : {"203.0.113.1", "203.0.114.1"}) {
    ASSERT_TRUE(admission.Admit(address, ++id, Tick(0)).admitted());
    admission.Closed(id, Tick(0), /*given_up=*/true);
  }
  for (int i = 0; i < 4; ++i) {
    const std::string address = "198.51." + std::to_string(i) + ".1";
    ASSERT_TRUE(admission.Admit(address, ++id, Tick(10 + i)).admitted());
  }
  const LedgerHolderId first = id - 3;
  const std::string newcomer = "192.0.2.9";
  // All younger than the least grace: nobody's place goes.
  EXPECT_EQ(admission.Check(newcomer, Tick(100)).refusal, Refusal::kFull);

  std::set<LedgerHolderId> silent = {first, first + 2, first + 3};
  const Admission::WaitsOnClient waits = [&](LedgerHolderId holder) {
    return silent.count(holder) != 0;
  };
  const Admission::UnderWay in_login = [&](LedgerHolderId holder) {
    return holder == first;
  };
  auto decision = admission.Check(newcomer, Tick(100), {}, waits);
  ASSERT_TRUE(decision.admitted());
  EXPECT_EQ(decision.take, first);
  // The oldest is in its login: the next silent one goes, never the one
  // still talking (first + 1).
  decision = admission.Check(newcomer, Tick(100), in_login, waits);
  ASSERT_TRUE(decision.admitted());
  EXPECT_EQ(decision.take, first + 2);
  // None silent: refused as before.
  silent.clear();
  EXPECT_EQ(admission.Check(newcomer, Tick(100), {}, waits).refusal,
            Refusal::kFull);
}

// Every place held by clients that went silent after their connect (a
// crowd waiting before each login, or sitting on a channel it opened): a
// newcomer takes the oldest of them, within its grace, while a client
// still talking or in its login keeps its place (before: each kept its
// grace, and root was refused "whole" beside 1,200 addresses each logging
// in 0.9 s after its connect).
TEST(AdmissionWaitsTest, SilentPlacesKeepNoGraceWhenAllAreHeld) {
  struct Case {
    const char* name;
    std::set<int> silent;   // Of the 4 places, by their order.
    std::set<int> in_login;
    std::optional<int> taken;
  };
  const Case cases[] = {
      {"all silent", {0, 1, 2, 3}, {}, 0},
      {"the oldest talking", {1, 2, 3}, {}, 1},
      {"the silent ones in their login", {0, 1}, {0, 1}, std::nullopt},
      {"none silent", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionLimits limits = SmallLimits();
    Admission admission(limits);
    LedgerHolderId id = 0;
    for (int i = 0; i < 4; ++i) {
      const std::string address = "198.51." + std::to_string(i) + ".1";
      ASSERT_TRUE(admission.Admit(address, ++id, Tick(10 * i)).admitted());
    }
    const Admission::WaitsOnClient waits = [&](LedgerHolderId holder) {
      return c.silent.count(static_cast<int>(holder) - 1) != 0;
    };
    const Admission::UnderWay in_login = [&](LedgerHolderId holder) {
      return c.in_login.count(static_cast<int>(holder) - 1) != 0;
    };
    // Well within the grace of a second.
    const auto decision = admission.Check("192.0.2.9", Tick(300), in_login,
                                          waits);
    if (c.taken) {
      ASSERT_TRUE(decision.admitted());
      EXPECT_EQ(decision.take, static_cast<LedgerHolderId>(*c.taken + 1));
    } else {
      EXPECT_EQ(decision.refusal, Refusal::kFull);
    }
  }
}

// A /24 that gives up its connections loses the grace of its places, but
// a client of it that is logging in (not silent) keeps the least grace
// unless its own address gives up too: root from a /24 the crowd uses
// gets in (before: 19 of 24 beside channels never closed, its place taken
// by the crowd's next one).
TEST(AdmissionWaitsTest, ClientOfAGroupGivingUpKeepsItsLeastGrace) {
  struct Case {
    const char* name;
    int own_give_ups;  // Of the 4 its group gives up.
    int64_t newcomer_at;
    bool taken;
  };
  const Case cases[] = {
      {"its group gives up", 0, 100, false},
      {"its address gives up too", 2, 100, true},
      {"past its least grace", 0, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionLimits limits;
    limits.places = 1;
    Admission admission(limits);
    LedgerHolderId id = 0;
    for (int i = 0; i < 4; ++i) {
      const std::string address =
          i < c.own_give_ups ? "10.5.0.200" : "10.5.0." + std::to_string(i + 1);
      ASSERT_TRUE(admission.Admit(address, ++id, Tick(i * 2000)).admitted());
      admission.Closed(id, Tick(i * 2000), /*given_up=*/true);
    }
    ASSERT_TRUE(admission.rate().OwnAbandoning(
        Principal::ForAddress("10.5.0.200"), Tick(10000)));
    const LedgerHolderId root = ++id;
    ASSERT_TRUE(admission.Admit("10.5.0.200", root, Tick(10000)).admitted());
    const auto decision =
        admission.Check("192.0.2.9", Tick(10000 + c.newcomer_at));
    if (c.taken) {
      ASSERT_TRUE(decision.admitted());
      EXPECT_EQ(decision.take, root);
    } else {
      EXPECT_EQ(decision.refusal, Refusal::kFull);
    }
  }
}

// A NAT past its rate takes only its own places, but a silent place of an
// address that hurries or gives up goes to it when nothing else may (20
// stations behind one address beside a crowd giving up its channels: 9 of
// 20 in within 5 s before). A silent place of a quiet address, or a
// crowd's place still talking, is no such place.
TEST(AdmissionWaitsTest, SilentPlacesOfAGivingUpCrowdGoToANatPastItsRate) {
  struct Case {
    const char* name;
    bool crowd_gives_up;
    bool silent;
    bool taken;
  };
  const Case cases[] = {
      {"silent, giving up", true, true, true},
      {"talking, giving up", true, false, false},
      {"silent, quiet", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionLimits limits = SmallLimits();
    limits.group_share = 0;
    limits.address_share = 0;
    Admission admission(limits);
    LedgerHolderId id = 0;
    // The crowd: four addresses of four /24s, each (maybe) giving up two.
    auto crowd = [](int i) { return "198.51." + std::to_string(i) + ".1"; };
    for (int i = 0; c.crowd_gives_up && i < 4; ++i) {
      for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(admission.Admit(crowd(i), ++id, Tick(k * 2000)).admitted());
        admission.Closed(id, Tick(k * 2000), /*given_up=*/true);
      }
    }
    // The NAT spent its burst just before, on connections it closed
    // unanswered (a refusal would spend nothing).
    for (int k = 0; k < 4; ++k) {
      ASSERT_TRUE(admission.Admit("192.0.2.7", ++id, Tick(3900)).admitted());
      admission.Closed(id, Tick(3900), /*given_up=*/false);
    }
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(admission.Admit(crowd(i), ++id, Tick(4000)).admitted());
    const LedgerHolderId first_crowd = id - 3;
    const std::string nat = "192.0.2.7";
    ASSERT_FALSE(admission.rate().WithinRate(Principal::ForAddress(nat),
                                             Tick(4100)));
    const Admission::WaitsOnClient waits = [&](LedgerHolderId) {
      return c.silent;
    };
    const auto decision = admission.Check(nat, Tick(4100), {}, waits);
    if (c.taken) {
      ASSERT_TRUE(decision.admitted());
      EXPECT_EQ(decision.take, first_crowd);
    } else {
      EXPECT_EQ(decision.refusal, Refusal::kRate);
    }
  }
}

// Four places held by a crowd of four /24s (10.1.1-4.1), each young
// enough to be spared, whose groups are refused again and again.
class Flooded {
 public:
  explicit Flooded(AdmissionLimits limits = SmallLimits())
      : admission_(limits) {}

  // Fills the places at `ms`.
  void Hold(int64_t ms) {
    for (int g = 1; g <= 4; ++g) {
      holders_.push_back(++next_id_);
      ASSERT_TRUE(admission_.Admit(Crowd(g, 1), next_id_, Tick(ms)).admitted())
          << g;
    }
  }
  // Refuses each group of the crowd `rounds` times in turn, at `ms`, each
  // time from a new address, or always from host `one_host` of it.
  void Flood(int rounds, int64_t ms, int one_host = 0) {
    for (int round = 0; round < rounds; ++round) {
      for (int g = 1; g <= 4; ++g)
        Press(Crowd(g, one_host != 0 ? one_host : 2 + round), 1, ms);
    }
  }
  // Refuses `address` `times` times at `ms`.
  void Press(const std::string& address, int times, int64_t ms) {
    for (int i = 0; i < times; ++i) {
      ASSERT_FALSE(admission_.Admit(address, ++next_id_, Tick(ms)).admitted())
          << address << " " << i;
    }
  }
  bool IsHolder(std::optional<LedgerHolderId> id) const {
    return id && std::count(holders_.begin(), holders_.end(), *id) == 1;
  }
  static std::string Crowd(int group, int host) {
    return "10.1." + std::to_string(group) + "." + std::to_string(host);
  }

  Admission admission_;
  std::vector<LedgerHolderId> holders_;
  LedgerHolderId next_id_ = 0;
};

// A newcomer of a group refused seldom takes a spared place of a crowd
// refused far more often, whatever its own rate: root from a fresh /24, a
// NAT already past its rate. It takes only from groups pressing at least 2
// and more than twice its own, so that groups of one crowd pressing about
// as hard never take from each other, and not from a group whose pressure
// is mostly one address's (a NAT retrying, or a neighbour of one: root
// beside a churning address of its /24).
TEST(AdmissionPressureTest, RarelyRefusedNewcomerTakesFromAPressingCrowd) {
  struct Case {
    const char* name;
    int crowd_rounds;
    int newcomer_refusals;
    bool past_rate;
    int one_host;
    bool takes;
  } cases[] = {
      {"fresh /24 beside a crowd", 10, 0, false, 0, true},
      {"NAT past its rate", 10, 0, true, 0, true},
      {"refused 4 times beside 10", 10, 4, false, 0, true},
      {"refused 5 times beside 10", 10, 5, false, 0, false},
      {"a crowd pressing too little", 1, 0, false, 0, false},
      {"each group pressed by its holder's address", 10, 0, false, 1, false},
      {"each group pressed by a neighbour", 10, 0, false, 50, false},
  };
  const std::string newcomer = "192.0.2.9";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flooded crowd;
    if (c.past_rate) {
      for (LedgerHolderId id = 1000; id < 1004; ++id) {
        ASSERT_TRUE(crowd.admission_.Admit(newcomer, id, Tick(0)).admitted());
        crowd.admission_.Closed(id, Tick(0), /*given_up=*/false);
      }
      ASSERT_FALSE(crowd.admission_.rate().WithinRate(
          Principal::ForAddress(newcomer), Tick(100)));
    }
    crowd.Hold(100);
    // Its refusals before the crowd presses: it takes nothing then.
    crowd.Press(newcomer, c.newcomer_refusals, 100);
    crowd.Flood(c.crowd_rounds, 100, c.one_host);
    // The crowd's own newcomers take nothing from each other.
    EXPECT_FALSE(crowd.admission_.Check(Flooded::Crowd(1, 99), Tick(100))
                     .admitted());
    const auto decision = crowd.admission_.Admit(newcomer, 2000, Tick(100));
    EXPECT_EQ(decision.admitted(), c.takes);
    if (c.takes) EXPECT_TRUE(crowd.IsHolder(decision.take));
  }
}

// Of the crowd's places, the one whose client waits on it goes first, then
// one of the group pressing hardest; a place whose login is under way is
// never taken for pressure.
TEST(AdmissionPressureTest, PrefersSilentPlacesAndNeverTakesALoginUnderWay) {
  Flooded crowd;
  crowd.Hold(100);
  crowd.Flood(10, 100);
  // Group 3 presses hardest.
  crowd.Press(Flooded::Crowd(3, 200), 5, 100);
  const auto& ids = crowd.holders_;
  const std::string root = "192.0.2.1";
  const auto waits_second = [&](LedgerHolderId id) { return id == ids[1]; };
  EXPECT_EQ(crowd.admission_.Check(root, Tick(100), {}, waits_second).take,
            ids[1]);
  EXPECT_EQ(crowd.admission_.Check(root, Tick(100)).take, ids[2]);
  const auto all_but_last = [&](LedgerHolderId id) { return id != ids[3]; };
  EXPECT_EQ(crowd.admission_.Check(root, Tick(100), all_but_last).take,
            ids[3]);
  const auto all = [](LedgerHolderId) { return true; };
  const auto refused = crowd.admission_.Check(root, Tick(100), all);
  EXPECT_FALSE(refused.admitted());
  EXPECT_EQ(refused.refusal, Refusal::kFull);
}

// Two stations of a NAT took the crowd's places for their pressure: past
// its address's share, their places would go to the crowd's next
// newcomer at once. A newcomer pressing far harder takes no young place
// whose client is at work on it; one whose client waits on it, it may.
TEST(AdmissionPressureTest, PressingNewcomerSparesYoungPlacesOfAQuietGroup) {
  Flooded crowd;
  crowd.Hold(100);
  crowd.Flood(10, 100);
  const std::string nat = "192.0.2.9";
  const auto first = crowd.admission_.Admit(nat, 5000, Tick(100));
  const auto second = crowd.admission_.Admit(nat, 5001, Tick(100));
  ASSERT_TRUE(first.admitted() && second.admitted());
  ASSERT_EQ(crowd.admission_.ConnectionsFrom(nat), 2u);
  const std::string crowd_newcomer = Flooded::Crowd(1, 50);
  for (int ms : {100, 500}) {
    const auto decision = crowd.admission_.Check(crowd_newcomer, Tick(ms));
    EXPECT_FALSE(decision.admitted()) << ms;
  }
  const auto nat_waits = [](LedgerHolderId id) { return id >= 5000; };
  const auto decision =
      crowd.admission_.Check(crowd_newcomer, Tick(500), {}, nat_waits);
  ASSERT_TRUE(decision.admitted());
  EXPECT_EQ(decision.taken_address, nat);
}

// A /24 turning its own places over is refused nothing, yet presses on the
// places as one refused: each newcomer of it that got in only by taking a
// place of its own group adds to its pressure; taking another group's
// place adds nothing.
TEST(AdmissionPressureTest, TakingAPlaceOfItsOwnGroupPresses) {
  Admission admission(SmallLimits());
  LedgerHolderId id = 0;
  for (int host = 1; host <= 4; ++host) {
    ASSERT_TRUE(admission
                    .Admit("10.2.0." + std::to_string(host), ++id, Tick(0))
                    .admitted());
  }
  // Each address at its share takes its own oldest place, past the grace.
  for (int round = 0; round < 3; ++round) {
    for (int host = 1; host <= 4; ++host) {
      const auto decision = admission.Admit("10.2.0." + std::to_string(host),
                                            ++id, Tick(2000));
      ASSERT_TRUE(decision.admitted());
      ASSERT_EQ(decision.taken_address, "10.2.0." + std::to_string(host));
    }
  }
  EXPECT_NEAR(admission.Pressure("10.2.0.200", Tick(2000)), 12, 1e-9);
  // Another group's newcomer takes one of them: nothing more for either.
  const auto other = admission.Admit("192.0.2.1", ++id, Tick(2000));
  ASSERT_TRUE(other.admitted());
  ASSERT_TRUE(other.take);
  EXPECT_EQ(admission.Pressure("192.0.2.1", Tick(2000)), 0);
  EXPECT_NEAR(admission.Pressure("10.2.0.200", Tick(2000)), 12, 1e-9);
}

// While the table of pressures is full, a group missing from it counts as
// pressing hard, not as fresh: it takes nothing for pressure, and it is
// not recorded.
TEST(AdmissionPressureTest, FullTableTreatsAnUnknownGroupAsPressing) {
  for (size_t keys : {size_t{4}, size_t{44}, size_t{45}}) {
    SCOPED_TRACE(keys);
    AdmissionLimits limits = SmallLimits();
    limits.pressure_keys = keys;
    Flooded crowd(limits);
    crowd.Hold(100);
    crowd.Flood(10, 100);
    // 4 groups and 40 addresses pressing.
    EXPECT_EQ(crowd.admission_.pressure_count(), std::min<size_t>(keys, 44));
    const bool room = keys > 44;
    EXPECT_EQ(crowd.admission_.Check("192.0.2.1", Tick(100)).admitted(), room);
    if (!room) {
      crowd.Press("198.51.100.1", 1, 100);
      EXPECT_EQ(crowd.admission_.pressure_count(), keys);
    }
  }
}

// Nor does it count as pressing when a place is to be spared: the crowd's
// young places, hurried, keep no grace for it (before, every newcomer of a
// crowd spread past the table, root's too, spared every young place as if
// pressing without bound, and was refused).
TEST(AdmissionPressureTest, FullTableNewcomerSparesNoPlaceForPressure) {
  AdmissionLimits limits = SmallLimits();
  limits.pressure_keys = 4;
  limits.rate.abandoned_by_door = 1;
  Flooded crowd(limits);
  // The door sees connections given up: a place keeps its least grace only.
  ASSERT_TRUE(crowd.admission_.Admit("203.0.113.9", 1000, Tick(50)).admitted());
  crowd.admission_.Closed(1000, Tick(50), /*given_up=*/true);
  crowd.Hold(100);
  crowd.Flood(10, 100);
  ASSERT_EQ(crowd.admission_.pressure_count(), 4u);
  ASSERT_TRUE(crowd.admission_.rate().DoorAbandoning(Tick(500)));
  const auto decision = crowd.admission_.Check("192.0.2.1", Tick(500));
  ASSERT_TRUE(decision.admitted());
  EXPECT_TRUE(crowd.IsHolder(decision.take));
}

// Pressure halves each second: after a quiet 5 s the crowd's groups are
// forgotten, and root and a newcomer of the crowd are answered alike.
TEST(AdmissionPressureTest, PressureDecaysAway) {
  Flooded crowd;
  crowd.Hold(100);
  crowd.Flood(10, 100);
  const std::string root = "192.0.2.1";
  EXPECT_NEAR(crowd.admission_.Pressure(Flooded::Crowd(2, 7), Tick(1100)), 5,
              0.01);
  EXPECT_TRUE(crowd.admission_.Check(root, Tick(100)).admitted());
  // The crowd's places are past their grace then: held anew.
  for (LedgerHolderId id : crowd.holders_)
    crowd.admission_.Closed(id, Tick(5100), /*given_up=*/false);
  crowd.holders_.clear();
  crowd.Hold(5100);
  EXPECT_EQ(crowd.admission_.pressure_count(), 0u);
  EXPECT_EQ(crowd.admission_.Pressure(Flooded::Crowd(2, 7), Tick(5100)), 0);
  for (const std::string& who : {root, Flooded::Crowd(1, 50)}) {
    SCOPED_TRACE(who);
    const auto decision = crowd.admission_.Check(who, Tick(5100));
    EXPECT_EQ(decision.refusal, Refusal::kFull);
  }
}

// The line: a refused newcomer waits, and the next place that frees is
// its, not that of the crowd's next connection (a crowd closing each place
// itself and reopening it at once, never refused).
TEST(AdmissionLineTest, FreedPlaceGoesToTheWaiterNotToTheNextNewcomer) {
  Flooded crowd;
  crowd.Hold(100);
  Admission& admission = crowd.admission_;
  const std::string root = "192.0.2.1";
  const auto refused = admission.Admit(root, 100, Tick(150));
  ASSERT_EQ(refused.refusal, Refusal::kFull);
  ASSERT_TRUE(admission.Wait(root, 100, refused.refusal, Tick(150)).waits);
  EXPECT_TRUE(admission.TakeMoves().empty());
  // The crowd lets one place go and is back within the microsecond.
  admission.Closed(crowd.holders_[0], Tick(200), /*given_up=*/false);
  const Admission::LineMoves moves = admission.TakeMoves();
  EXPECT_EQ(moves.admitted, std::vector<LedgerHolderId>{100});
  EXPECT_TRUE(admission.WithoutSession(100));
  EXPECT_FALSE(admission.Admit(Flooded::Crowd(1, 9), 101, Tick(200)).admitted());
  // A login frees a place as well; a waiter refused for its rate has it.
  const std::string nat = "198.51.100.7";
  ASSERT_TRUE(admission.Wait(nat, 102, Refusal::kRate, Tick(250)).waits);
  admission.LoggedIn(crowd.holders_[1], Tick(300));
  EXPECT_EQ(admission.TakeMoves().admitted, std::vector<LedgerHolderId>{102});
}

// A place a newcomer would take goes to a waiter refused for a full door
// whose group holds and waits no more than the newcomer's: the newcomer is
// refused, the place taken all the same. A waiter refused for its rate, or
// of a group holding more, leaves it to the newcomer.
TEST(AdmissionLineTest, PlaceANewcomerWouldTakeGoesToAWaiter) {
  struct Case {
    const char* name;
    std::string waiter;
    bool waiter_past_rate;
    bool to_waiter;
  };
  const Case cases[] = {
      {"fresh waiter", "192.0.2.1", false, true},
      {"waiter past its rate", "192.0.2.1", true, false},
      // Its group holds a place already: the newcomer's holds none.
      {"waiter of a group holding one", Flooded::Crowd(1, 9), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flooded crowd;
    crowd.Hold(100);
    Admission& admission = crowd.admission_;
    const auto refused = admission.Admit(c.waiter, 100, Tick(150));
    ASSERT_EQ(refused.refusal, Refusal::kFull);
    // As the door passes on what refused it.
    ASSERT_TRUE(admission
                    .Wait(c.waiter, 100,
                          c.waiter_past_rate ? Refusal::kRate : Refusal::kFull,
                          Tick(150))
                    .waits);
    // Past the grace, a newcomer of a fifth group takes the oldest place.
    const auto decision = admission.Admit("203.0.113.5", 101, Tick(3000));
    ASSERT_TRUE(decision.take);
    EXPECT_TRUE(crowd.IsHolder(decision.take));
    EXPECT_FALSE(admission.Knows(*decision.take));
    EXPECT_EQ(decision.admitted(), !c.to_waiter);
    EXPECT_EQ(admission.Knows(100), c.to_waiter);
    EXPECT_EQ(admission.Waits(100), !c.to_waiter);
    EXPECT_EQ(admission.places().total(), 4u);
  }
}

// A waiter given a place keeps it for the least grace while its client is
// at work on it, though its address is hurried (a NAT's stations starting
// together): no newcomer, nor the crowd's pressure, takes it in its turn.
// So does a newcomer given a free place from a /24 a user logged in from
// (the NAT's next stations once its first is in), unless its address gives
// up its connections. Silent, or past the least grace, it goes as any
// other; so does a hurried newcomer's place that neither waited nor comes
// from such a /24.
TEST(AdmissionLineTest, WaiterGivenAPlaceKeepsItThroughItsTurn) {
  struct Case {
    const char* name;
    bool from_line;
    bool user_group;
    bool gives_up;
    int64_t newcomer_ms;
    bool silent;
    bool kept;
  };
  const Case cases[] = {
      {"in its turn", true, false, true, 2100, false, true},
      {"silent", true, false, true, 2100, true, false},
      {"past the least grace", true, false, true, 2400, false, false},
      {"a free place, no rank", false, false, false, 2100, false, false},
      {"a free place, a user's /24", false, true, false, 2100, false, true},
      {"a user's /24, giving up", false, true, true, 2100, false, false},
      {"a user's /24, silent", false, true, false, 2100, true, false},
      {"a user's /24, past the least grace", false, true, false, 2400, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionLimits limits = SmallLimits();
    limits.rate.address_burst = 2;
    Flooded crowd(limits);
    Admission& admission = crowd.admission_;
    const std::string nat = "198.51.100.7";
    if (c.user_group) {
      // A station of the NAT's /24 logged in before.
      ASSERT_TRUE(admission.Admit("198.51.100.8", 40, Tick(1000)).admitted());
      admission.LoggedIn(40, Tick(1010), Admission::Login::kUser);
      admission.Closed(40, Tick(1020), /*given_up=*/false);
    }
    // The NAT opens connections, and gives them up or not: hurried.
    for (LedgerHolderId id : {50, 51}) {
      ASSERT_TRUE(admission.Admit(nat, id, Tick(1800)).admitted());
      admission.Closed(id, Tick(1800), c.gives_up);
    }
    // The crowd's places are young, spared by their grace.
    crowd.Hold(1900);
    if (c.from_line) {
      ASSERT_TRUE(admission.Wait(nat, 100, Refusal::kRate, Tick(1950)).waits);
      admission.Closed(crowd.holders_[0], Tick(2000), false);
      ASSERT_EQ(admission.TakeMoves().admitted,
                std::vector<LedgerHolderId>{100});
    } else {
      admission.Closed(crowd.holders_[0], Tick(2000), false);
      ASSERT_TRUE(admission.Admit(nat, 100, Tick(2000)).admitted());
    }
    ASSERT_TRUE(admission.rate().Hurried(Principal::ForAddress(nat),
                                         Tick(c.newcomer_ms)));
    const auto silent = [&](LedgerHolderId id) { return c.silent && id == 100; };
    // A newcomer finds the NAT's the only place not spared, unless it is
    // kept.
    const auto decision =
        admission.Check("203.0.113.5", Tick(c.newcomer_ms), {}, silent);
    EXPECT_EQ(decision.take == std::optional<LedgerHolderId>(100), !c.kept);
  }
}

// Waiters of groups standing alike never take each other's places in a
// full line (each newcomer of a crowd spread over 20,000 /24s turned it
// over). A newcomer from an address a user with full rights logged in from
// takes the newest other's place in it, at the cap on all connections
// too, and goes first; that address is remembered for a day.
TEST(AdmissionLineTest, RootsAddressGoesFirstAndEqualsDoNotTurnTheLineOver) {
  AdmissionLimits limits = SmallLimits();
  limits.waiting = 2;
  limits.max_connections = 6;
  Flooded crowd(limits);
  Admission& admission = crowd.admission_;
  const std::string root = "192.0.2.1";
  ASSERT_TRUE(admission.Admit(root, 900, Tick(0)).admitted());
  admission.LoggedIn(900, Tick(10), Admission::Login::kFullRights);
  admission.Closed(900, Tick(20), /*given_up=*/false);
  crowd.Hold(100);
  ASSERT_TRUE(admission.Wait("203.0.113.1", 100, Refusal::kFull, Tick(150)).waits);
  ASSERT_TRUE(admission.Wait("203.0.114.1", 101, Refusal::kFull, Tick(150)).waits);
  EXPECT_FALSE(admission.Wait("203.0.115.1", 102, Refusal::kFull, Tick(150)).waits);
  EXPECT_EQ(admission.Check("198.51.100.1", Tick(160)).refusal, Refusal::kFull);
  const Admission::Queued queued =
      admission.Wait(root, 103, Refusal::kFull, Tick(160));
  EXPECT_TRUE(queued.waits);
  EXPECT_EQ(queued.displaced, std::optional<LedgerHolderId>(101));
  admission.Closed(crowd.holders_[0], Tick(200), /*given_up=*/false);
  EXPECT_EQ(admission.TakeMoves().admitted, std::vector<LedgerHolderId>{103});
  EXPECT_TRUE(admission.FullRightsFrom(root, Tick(200)));
  EXPECT_FALSE(admission.FullRightsFrom(root, Tick(10) + TimeDelta::FromHours(24)));
  EXPECT_FALSE(admission.FullRightsFrom("192.0.2.2", Tick(200)));
}

// The places a group's addresses hold while they give up their own
// connections (a crowd's in root's /24) do not count for its standing in
// the line: root from that /24, never logged in from its address yet,
// stands as a fresh newcomer does (before, its neighbours' places and
// waiters put it behind every waiter of the crowd: root from its own /24
// 0 of 9).
TEST(AdmissionLineTest, PlacesOfAddressesGivingUpDoNotCountForTheirGroup) {
  AdmissionLimits limits = SmallLimits();
  limits.group_share = 0;
  limits.address_share = 0;
  Admission admission(limits);
  LedgerHolderId id = 0;
  for (const char* neighbour : {"10.0.1.2", "10.0.1.3"}) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(admission.Admit(neighbour, ++id, Tick(0)).admitted());
      admission.Closed(id, Tick(0), /*given_up=*/true);
    }
    ASSERT_TRUE(admission.Admit(neighbour, ++id, Tick(0)).admitted());
  }
  ASSERT_TRUE(admission.Admit("10.0.4.1", ++id, Tick(0)).admitted());
  const LedgerHolderId freed = id;
  ASSERT_TRUE(admission.Admit("10.0.4.2", ++id, Tick(0)).admitted());
  ASSERT_TRUE(admission.rate().AddressAbandoning(
      Principal::ForAddress("10.0.1.2"), Tick(100)));
  // Nor do its neighbours' waiters refused for giving up.
  ASSERT_TRUE(
      admission.Wait("10.0.1.2", 99, Refusal::kAbandoning, Tick(90)).waits);
  ASSERT_TRUE(admission.Wait("10.0.1.1", 100, Refusal::kFull, Tick(100)).waits);
  ASSERT_TRUE(admission.Wait("10.0.5.1", 101, Refusal::kFull, Tick(100)).waits);
  admission.Closed(freed, Tick(200), /*given_up=*/false);
  EXPECT_EQ(admission.TakeMoves().admitted, std::vector<LedgerHolderId>{100});
  // A neighbour refused for giving up its own connections stands with all
  // its /24 holds: it goes after a waiter of a group holding one place.
  ASSERT_TRUE(
      admission.Wait("10.0.1.3", 102, Refusal::kAbandoning, Tick(250)).waits);
  ASSERT_TRUE(admission.Wait("10.0.4.3", 103, Refusal::kFull, Tick(260)).waits);
  admission.Closed(100, Tick(300), /*given_up=*/false);
  EXPECT_EQ(admission.TakeMoves().admitted, std::vector<LedgerHolderId>{101});
  admission.Closed(101, Tick(310), /*given_up=*/false);
  EXPECT_EQ(admission.TakeMoves().admitted, std::vector<LedgerHolderId>{103});
}

// Then the groups any user logged in from (a NAT or a plant's /24 whose
// first station is in): they go before a crowd's waiters and take their
// places in a full line, but never root's. An anonymous session earns
// nothing.
TEST(AdmissionLineTest, GroupsUsersLoggedInFromComeNext) {
  AdmissionLimits limits = SmallLimits();
  limits.waiting = 2;
  Flooded crowd(limits);
  Admission& admission = crowd.admission_;
  const std::string root = "192.0.2.1", nat = "198.51.100.7",
                    anonymous = "203.0.120.8";
  LedgerHolderId id = 900;
  for (const auto& [address, login] :
       {std::pair{root, Admission::Login::kFullRights},
        std::pair{nat, Admission::Login::kUser},
        std::pair{anonymous, Admission::Login::kAnonymous}}) {
    ASSERT_TRUE(admission.Admit(address, ++id, Tick(0)).admitted());
    admission.LoggedIn(id, Tick(10), login);
    admission.Closed(id, Tick(20), /*given_up=*/false);
  }
  EXPECT_EQ(admission.RankOf(root, Tick(100)), 2);
  EXPECT_EQ(admission.RankOf(nat, Tick(100)), 1);
  EXPECT_EQ(admission.RankOf("198.51.100.9", Tick(100)), 1);
  EXPECT_EQ(admission.RankOf(anonymous, Tick(100)), 0);
  crowd.Hold(100);
  ASSERT_TRUE(admission.Wait(root, 100, Refusal::kFull, Tick(150)).waits);
  ASSERT_TRUE(admission.Wait("203.0.113.1", 101, Refusal::kFull, Tick(150)).waits);
  // Full: the anonymous one's group stands as the crowd's does.
  EXPECT_FALSE(admission.Wait(anonymous, 102, Refusal::kRate, Tick(150)).waits);
  const Admission::Queued queued =
      admission.Wait(nat, 103, Refusal::kRate, Tick(150));
  EXPECT_TRUE(queued.waits);
  EXPECT_EQ(queued.displaced, std::optional<LedgerHolderId>(101));
  // Another user's address finds only root's and its like in the line.
  EXPECT_FALSE(admission.Wait(nat, 104, Refusal::kRate, Tick(150)).waits);
  for (size_t i = 0; i < 2; ++i)
    admission.Closed(crowd.holders_[i], Tick(200), /*given_up=*/false);
  EXPECT_EQ(admission.TakeMoves().admitted,
            (std::vector<LedgerHolderId>{100, 103}));
}

// A NAT's stations queued before its first was in go before the crowd's
// waiters from that login on, not only from their next try: the place the
// first station's login frees goes to the next, not to an older waiter of
// the crowd.
TEST(AdmissionLineTest, WaitersOfAGroupAUserJustLoggedInFromGoFirst) {
  AdmissionLimits limits = SmallLimits();
  limits.places = 5;
  Flooded crowd(limits);
  Admission& admission = crowd.admission_;
  ASSERT_TRUE(admission.Admit("198.51.100.7", 900, Tick(0)).admitted());
  crowd.Hold(100);
  ASSERT_TRUE(admission.Wait("203.0.113.1", 100, Refusal::kFull, Tick(150)).waits);
  ASSERT_TRUE(admission.Wait("198.51.100.7", 101, Refusal::kRate, Tick(160)).waits);
  admission.LoggedIn(900, Tick(200), Admission::Login::kUser);
  EXPECT_EQ(admission.TakeMoves().admitted, std::vector<LedgerHolderId>{101});
}

// When the door moves the line on, a waiter refused for a full door tries
// again as a newcomer would, before any newcomer; a waiter whose wait ran
// out is refused with its refusal.
TEST(AdmissionLineTest, WaitersTryAgainInTurnAndAreRefusedOnceTheirWaitRunsOut) {
  AdmissionLimits limits = SmallLimits();
  limits.max_wait = TimeDelta::FromMilliseconds(800);
  Flooded crowd(limits);
  crowd.Hold(100);
  Admission& admission = crowd.admission_;
  for (LedgerHolderId id : {100, 101}) {
    const std::string who = id == 100 ? "192.0.2.1" : "198.51.100.1";
    const auto refused = admission.Admit(who, id, Tick(150 + id));
    ASSERT_EQ(refused.refusal, Refusal::kFull);
    ASSERT_TRUE(admission.Wait(who, id, refused.refusal, Tick(150 + id)).waits);
  }
  // Still spared by their grace: nothing moves.
  EXPECT_TRUE(admission.MoveLine(Tick(600)).empty());
  // The crowd's places went silent: both waiters take one, oldest first.
  const auto silent = [&](LedgerHolderId id) { return crowd.IsHolder(id); };
  Admission::LineMoves moves = admission.MoveLine(Tick(700), {}, silent);
  EXPECT_EQ(moves.admitted, (std::vector<LedgerHolderId>{100, 101}));
  ASSERT_EQ(moves.taken.size(), 2u);
  EXPECT_TRUE(crowd.IsHolder(moves.taken[0]) && crowd.IsHolder(moves.taken[1]));
  // A waiter nothing is found for is refused after its wait.
  // (every login under way).
  const auto in_login = [](LedgerHolderId) { return true; };
  const auto refused = admission.Admit("203.0.113.5", 102, Tick(800), in_login);
  ASSERT_EQ(refused.refusal, Refusal::kFull);
  ASSERT_TRUE(admission.Wait("203.0.113.5", 102, refused.refusal, Tick(800)).waits);
  EXPECT_TRUE(admission.MoveLine(Tick(1599), in_login).empty());
  moves = admission.MoveLine(Tick(1600), in_login);
  ASSERT_EQ(moves.refused.size(), 1u);
  EXPECT_EQ(moves.refused[0].first, 102u);
  EXPECT_EQ(moves.refused[0].second, Refusal::kFull);
  EXPECT_EQ(admission.waiting_count(), 0u);
}

// The line is short: once full, a newcomer takes the place in it of the
// last waiter of the group holding and waiting the most, when that group
// would still hold and wait at least as much; waiters count for the hard
// caps.
TEST(AdmissionLineTest, FullLineGivesWayToAGroupHoldingLessAndCountsForTheCaps) {
  AdmissionLimits limits = SmallLimits();
  limits.waiting = 2;
  limits.max_connections = 7;
  Flooded crowd(limits);
  crowd.Hold(100);
  Admission& admission = crowd.admission_;
  // Two of another group wait: it holds and waits 2.
  for (LedgerHolderId id : {100, 101}) {
    const std::string who = "10.9.9." + std::to_string(id);
    const auto refused = admission.Admit(who, id, Tick(150));
    ASSERT_FALSE(refused.admitted());
    ASSERT_TRUE(admission.Wait(who, id, refused.refusal, Tick(150)).waits);
  }
  // Another of that group finds no room.
  const std::string third = "10.9.9.102";
  auto refused = admission.Admit(third, 102, Tick(150));
  EXPECT_FALSE(admission.Wait(third, 102, refused.refusal, Tick(150)).waits);
  // A fresh group's newcomer takes the last one's place in the line.
  refused = admission.Admit("192.0.2.1", 103, Tick(150));
  const Admission::Queued queued =
      admission.Wait("192.0.2.1", 103, refused.refusal, Tick(150));
  EXPECT_TRUE(queued.waits);
  EXPECT_EQ(queued.displaced, std::optional<LedgerHolderId>(101));
  // Waiters never refuse a newcomer for the cap on all connections: at a
  // cap of 6 (4 connections and 2 waiters) the line is as full as it may
  // be, and a newcomer is refused for the full places, not the cap.
  limits.max_connections = 6;
  admission.set_limits(limits);
  refused = admission.Admit("198.51.100.1", 104, Tick(150));
  ASSERT_EQ(refused.refusal, Refusal::kFull);
  EXPECT_FALSE(admission.Wait("198.51.100.1", 104, refused.refusal, Tick(150))
                   .waits);
  // A waiter whose client went away leaves the line.
  admission.Closed(103, Tick(160), /*given_up=*/true);
  EXPECT_FALSE(admission.Waits(103));
  EXPECT_EQ(admission.waiting_count(), 1u);
}

}  // namespace
