// Drives the admission rule of both doors (`Admission`) with arbitrary
// connects from a few address groups and from fresh addresses, logins,
// log-offs, closes given up or not, logins under way, clock steps and quiet
// spells, with small figures and a small rate table so that every limit is
// met. Each pair of bytes is one step: the first byte's low three bits
// choose it, the second is its argument. After every step:
// - what is kept stays bounded: the rate's table within its keys, the
//   connections known no more than those open, the places held no more
//   than the connections without a session;
// - an admission never makes the places pass their number (only a log-off,
//   never refused, may), and a refusal changes nothing but the table of
//   refusal pressures: no place, no connection, no rate spent, and `Check`
//   answered the same beforehand;
// - the table of pressures stays within its keys, and a group's pressure
//   never grows but by one for each refusal of it, or admission that took
//   a place of its own group;
// - a connection taken for a newcomer was one without a session, and is
//   forgotten;
// - after a quiet spell longer than the rate's longest interval nobody is
//   hurried nor abandoning, and a newcomer finds its rate whole;
// - root's reserve of the sessions pool (logins of root take it) stays
//   free for root whatever ordinary users hold;
// - the line of waiting newcomers (a refused connect with bit 3 set
//   waits; a clock step with it moves the line on) stays within its
//   length, its waiters count for the hard caps, no place is free while
//   anybody waits, a place a newcomer would take goes only to a waiter
//   refused for a full door, and after the line moves on nobody has
//   waited past the longest wait (root's logins and users' mark their
//   addresses, whose waiters go first). What the line decides (waiters given a
//   place, places taken for them, waiters refused) agrees with the
//   connections and waiters the door knows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/ledger/admission.h"

namespace {

base::TimeTicks Start() {
  return base::TimeTicks() + base::TimeDelta::FromSeconds(1000);
}

std::string AddressOf(uint8_t argument, uint32_t* fresh) {
  // Three groups of three addresses, or a fresh address of a fresh group.
  if (argument < 192) {
    const int group = argument % 3, member = (argument / 3) % 3;
    return "10.0." + std::to_string(group) + "." + std::to_string(member + 1);
  }
  const uint32_t n = ++*fresh;
  return "172." + std::to_string(16 + (n >> 16) % 16) + "." +
         std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF);
}

struct Open {
  std::string address;
  bool without_session = true;
  bool user_session = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AdmissionLimits limits;
  limits.places = 6;
  limits.group_share = 3;
  limits.address_share = 2;
  limits.rate.address_burst = 2;
  limits.rate.address_interval = base::TimeDelta::FromMilliseconds(500);
  limits.rate.group_burst = 4;
  limits.rate.group_interval = base::TimeDelta::FromMilliseconds(250);
  limits.rate.abandoned_by_address = 2;
  limits.rate.abandoned_by_group = 3;
  limits.rate.abandoned_by_door = 5;
  limits.rate.abandoned_interval = base::TimeDelta::FromSeconds(5);
  limits.rate.max_keys = 12;
  limits.grace = base::TimeDelta::FromMilliseconds(300);
  limits.preferred_age = base::TimeDelta::FromSeconds(1);
  limits.least_grace = base::TimeDelta::FromMilliseconds(100);
  limits.short_session = base::TimeDelta::FromSeconds(2);
  limits.max_connections = 16;
  limits.max_connections_per_address = 8;
  limits.pressure_half_life = base::TimeDelta::FromMilliseconds(500);
  limits.pressure_keys = 5;
  limits.max_wait = base::TimeDelta::FromMilliseconds(600);
  limits.waiting = 3;
  Admission admission(limits);

  LedgerPool::Limits session_limits;
  session_limits.size = 4;
  session_limits.share = 2;
  session_limits.reserve = 1;
  LedgerPool sessions(session_limits);
  const Principal root = Principal::ForUser("root", true);

  base::TimeTicks now = Start();
  std::map<LedgerHolderId, Open> open;
  struct Waiting {
    std::string address;
    Admission::Refusal refusal;
    base::TimeTicks since;
  };
  std::map<LedgerHolderId, Waiting> waiting;
  std::set<LedgerHolderId> under_way;
  LedgerHolderId next_id = 0;
  uint32_t fresh = 0;
  const Admission::UnderWay is_under_way = [&](LedgerHolderId id) {
    return under_way.count(id) != 0;
  };
  // About a third of the channels opened and went silent.
  const Admission::WaitsOnClient is_waiting = [&](LedgerHolderId id) {
    return (id * 2654435761u >> 9) % 3 == 0;
  };
  auto pick =
      [&](uint8_t argument) -> std::map<LedgerHolderId, Open>::iterator {
    if (open.empty()) return open.end();
    auto it = open.begin();
    std::advance(it, argument % open.size());
    return it;
  };

  // The pressures of the three groups and of the last fresh address's.
  std::string last_fresh = "172.16.0.0";
  auto probes = [&] {
    std::vector<std::string> addresses = {"10.0.0.1", "10.0.1.1", "10.0.2.1",
                                          last_fresh};
    return addresses;
  };
  auto pressures = [&](const std::vector<std::string>& addresses) {
    std::vector<double> values;
    for (const std::string& address : addresses)
      values.push_back(admission.Pressure(address, now));
    return values;
  };

  auto check_bounds = [&] {
    if (admission.rate().key_count() > limits.rate.max_keys) std::abort();
    if (admission.pressure_count() > limits.pressure_keys) std::abort();
    if (admission.connection_count() != open.size()) std::abort();
    size_t without = 0;
    for (const auto& [id, connection] : open) {
      without += connection.without_session;
      if (!admission.Knows(id)) std::abort();
      if (admission.WithoutSession(id) != connection.without_session)
        std::abort();
    }
    if (admission.places().total() != without) std::abort();
    if (admission.connection_count() + admission.waiting_count() >
        limits.max_connections)
      std::abort();
    if (admission.waiting_count() != waiting.size() ||
        waiting.size() > limits.waiting)
      std::abort();
    for (const auto& [id, waiter] : waiting) {
      if (!admission.Waits(id) || admission.Knows(id)) std::abort();
    }
    if (!waiting.empty() && admission.places().total() < limits.places)
      std::abort();
    // Root's reserve: what ordinary users hold never takes it.
    if (sessions.full_rights_held() < session_limits.reserve &&
        sessions.Check(root) != LedgerPool::Verdict::kTaken)
      std::abort();
  };

  // A connection whose place went to a newcomer or a waiter: one without
  // a session, forgotten.
  auto forget_taken = [&](LedgerHolderId id) {
    auto taken = open.find(id);
    if (taken == open.end() || !taken->second.without_session ||
        admission.Knows(id))
      std::abort();
    open.erase(taken);
    under_way.erase(id);
  };
  // What the line decided, told the door as it would be.
  auto apply = [&](const Admission::LineMoves& moves) {
    for (LedgerHolderId id : moves.taken) forget_taken(id);
    for (LedgerHolderId id : moves.admitted) {
      auto it = waiting.find(id);
      if (it == waiting.end() || !admission.WithoutSession(id)) std::abort();
      open[id] = Open{it->second.address};
      waiting.erase(it);
    }
    for (const auto& [id, refusal] : moves.refused) {
      auto it = waiting.find(id);
      if (it == waiting.end() || it->second.refusal != refusal ||
          admission.Knows(id))
        std::abort();
      waiting.erase(it);
    }
  };

  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i] & 7;
    const bool line = data[i] & 8;
    const uint8_t argument = data[i + 1];
    const std::vector<std::string> probed = probes();
    const std::vector<double> pressed = pressures(probed);
    // The group refused in this step, or admitted on a place of its own.
    std::string pressed_key;
    switch (op) {
      case 0:
      case 1: {  // A connect.
        const std::string address = AddressOf(argument, &fresh);
        if (argument >= 192) last_fresh = address;
        const Principal who = Principal::ForAddress(address);
        const Admission::Decision checked =
            admission.Check(address, now, is_under_way, is_waiting);
        const size_t places = admission.places().total();
        const size_t keys = admission.rate().key_count();
        const bool within = admission.rate().WithinRate(who, now);
        const bool hurried = admission.rate().Hurried(who, now);
        const bool abandoning = admission.rate().Abandoning(who, now);
        const LedgerHolderId id = ++next_id;
        const Admission::Decision decision =
            admission.Admit(address, id, now, is_under_way, is_waiting);
        if (decision.refusal != checked.refusal ||
            decision.take != checked.take)
          std::abort();
        if (!decision.admitted() && decision.take) {
          // The place went to the first waiter refused for a full door.
          const Admission::LineMoves moves = admission.TakeMoves();
          if (moves.admitted.size() != 1 || !moves.taken.empty() ||
              !moves.refused.empty() ||
              waiting.at(moves.admitted[0]).refusal !=
                  Admission::Refusal::kFull)
            std::abort();
          forget_taken(*decision.take);
          apply(moves);
        } else if (!decision.admitted()) {
          if (admission.Knows(id) ||
              admission.places().total() != places ||
              admission.rate().key_count() != keys ||
              admission.rate().WithinRate(who, now) != within ||
              admission.rate().Hurried(who, now) != hurried ||
              admission.rate().Abandoning(who, now) != abandoning ||
              !admission.TakeMoves().empty())
            std::abort();
        }
        if (!decision.admitted()) {
          pressed_key = who.key;
          if (line) {
            // A waiter gives way only in a line as full as it may be: at
            // its length, or at the cap on all connections.
            const bool full =
                waiting.size() >= limits.waiting ||
                admission.connection_count() + waiting.size() >=
                    limits.max_connections;
            const Admission::Queued queued =
                admission.Wait(address, id, decision.refusal, now);
            if (queued.displaced) {
              auto it = waiting.find(*queued.displaced);
              if (!full || !queued.waits ||
                  it == waiting.end() ||
                  it->second.refusal != queued.displaced_refusal)
                std::abort();
              waiting.erase(it);
            }
            if (queued.waits) waiting[id] = {address, decision.refusal, now};
          }
          break;
        }
        apply(admission.TakeMoves());
        if (decision.take &&
            Principal::ForAddress(decision.taken_address).key == who.key)
          pressed_key = who.key;
        if (decision.take) forget_taken(*decision.take);
        if (admission.places().total() > std::max(limits.places, places))
          std::abort();
        open[id] = Open{address};
        break;
      }
      case 2: {  // A login: root from the first address, else a user.
        auto it = pick(argument);
        if (it == open.end() || !it->second.without_session) break;
        const bool is_root = it->second.address == "10.0.0.1";
        admission.LoggedIn(it->first, now,
                           is_root             ? Admission::Login::kFullRights
                           : argument % 3 == 0 ? Admission::Login::kAnonymous
                                               : Admission::Login::kUser);
        it->second.without_session = false;
        under_way.erase(it->first);
        apply(admission.TakeMoves());
        const Principal user =
            is_root ? root
                    : Principal::ForUser("user" + std::to_string(argument % 3),
                                         false);
        it->second.user_session = sessions.Take(user, it->first, 1, now) ==
                                  LedgerPool::Verdict::kTaken;
        break;
      }
      case 3: {  // A log-off: never refused.
        auto it = pick(argument);
        if (it == open.end() || it->second.without_session) break;
        const bool over = admission.LoggedOff(it->first, now);
        it->second.without_session = true;
        if (over != (admission.places().total() > limits.places)) std::abort();
        if (it->second.user_session) sessions.ReleaseAll(it->first);
        it->second.user_session = false;
        break;
      }
      case 4: {  // A close, of a waiter too.
        if (line && !waiting.empty()) {
          auto it = waiting.begin();
          std::advance(it, argument % waiting.size());
          admission.Closed(it->first, now, argument & 1);
          if (admission.Waits(it->first) || admission.Knows(it->first) ||
              !admission.TakeMoves().empty())
            std::abort();
          waiting.erase(it);
          break;
        }
        auto it = pick(argument);
        if (it == open.end()) break;
        admission.Closed(it->first, now, argument & 1);
        if (admission.Knows(it->first)) std::abort();
        sessions.ReleaseAll(it->first);
        under_way.erase(it->first);
        open.erase(it);
        apply(admission.TakeMoves());
        break;
      }
      case 5: {  // A login starts or ends being answered.
        auto it = pick(argument);
        if (it == open.end()) break;
        if (!under_way.erase(it->first)) under_way.insert(it->first);
        break;
      }
      case 6:  // The clock moves, and the line with it.
        now += base::TimeDelta::FromMilliseconds(int64_t{argument} * 20);
        if (line) {
          apply(admission.MoveLine(now, is_under_way, is_waiting));
          for (const auto& [id, waiter] : waiting) {
            if (now - waiter.since >= limits.max_wait) std::abort();
          }
        }
        break;
      case 7: {  // A quiet spell longer than the longest interval.
        now += admission.rate().LongestInterval() +
               base::TimeDelta::FromMilliseconds(1 + argument);
        for (int a = 0; a < 9; ++a) {
          const Principal who = Principal::ForAddress(AddressOf(a, &fresh));
          if (admission.rate().Hurried(who, now) ||
              admission.rate().Abandoning(who, now) ||
              !admission.rate().WithinRate(who, now))
            std::abort();
        }
        uint32_t probe = fresh;
        const Principal stranger =
            Principal::ForAddress(AddressOf(255, &probe));
        if (admission.rate().Hurried(stranger, now)) std::abort();
        break;
      }
    }
    check_bounds();
    const std::vector<double> after = pressures(probed);
    for (size_t p = 0; p < probed.size(); ++p) {
      const bool pressing =
          Principal::ForAddress(probed[p]).key == pressed_key;
      if (after[p] > pressed[p] + (pressing ? 1 : 0) + 1e-9) std::abort();
    }
  }
  return 0;
}
