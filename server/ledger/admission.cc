#include "server/ledger/admission.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

namespace {

// Whether one holding `held` gives a place to one holding `newcomer_held`:
// only when it would still hold at least as much once the place has moved,
// so that two about equal never take places back and forth, each move
// closing a connection. A newcomer holding nothing takes from one holding
// a place, so that a crowd holding one place each cannot lock everybody
// out.
bool GivesWayTo(size_t held, size_t newcomer_held) {
  if (held <= newcomer_held || held == 0) return false;
  return newcomer_held == 0 || held - 1 >= newcomer_held + 1;
}

// A group refused less often than about one and a half times a second
// (its pressure below this) is nobody's crowd: no place of it is taken for
// its pressure. An honest client retrying each second stays below it.
constexpr double kPressing = 2.0;
// A newcomer takes only from a group pressing more than this many times
// as hard as its own, so that groups pressing about as hard as each other
// (a crowd spread over many) never take places back and forth.
constexpr double kPressureRatio = 2.0;
// Below this a group's pressure is forgotten: the table's memory is
// bounded by time, a few half-lives after a group's last refusal.
constexpr double kForgotten = 0.5;

double Decayed(double value, base::TimeTicks at, base::TimeTicks now,
               base::TimeDelta half_life) {
  if (now <= at) return value;
  if (half_life <= base::TimeDelta()) return 0;
  return value * std::exp2(-static_cast<double>((now - at).InMicroseconds()) /
                           static_cast<double>(half_life.InMicroseconds()));
}

LedgerPool::Limits PoolLimits(const AdmissionLimits& limits) {
  // The shares refuse nothing here: the admission applies them itself,
  // only to whose place a newcomer takes.
  LedgerPool::Limits pool;
  pool.size = limits.places;
  return pool;
}

}  // namespace

const char* Admission::RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone:
      return "none";
    case Refusal::kConnections:
      return "all connections";
    case Refusal::kAddressConnections:
      return "connections per address";
    case Refusal::kFull:
      return "whole";
    case Refusal::kGroupShare:
      return "per address group";
    case Refusal::kAddressShare:
      return "per address";
    case Refusal::kRate:
      return "rate";
    case Refusal::kAbandoning:
      return "given up";
  }
  return "whole";
}

Admission::Admission(Limits limits, std::string name)
    : limits_(limits),
      places_(PoolLimits(limits), std::move(name)),
      rate_(limits.rate) {}

void Admission::set_limits(const Limits& limits) {
  limits_ = limits;
  places_.set_limits(PoolLimits(limits));
  rate_.set_limits(limits.rate);
  // The rate's table may have let buckets go.
  for (auto& [member, address] : addresses_) address.stale = true;
  for (auto& [key, group] : groups_) group.stale = true;
  // More places: they go to the line.
  FillFromLine(last_now_);
}

size_t Admission::ConnectionsFrom(const std::string& address) const {
  auto it = addresses_.find(Principal::ForAddress(address).member);
  return it == addresses_.end() ? 0 : it->second.connections;
}

bool Admission::WithoutSession(LedgerHolderId id) const {
  auto it = connections_.find(id);
  return it != connections_.end() && it->second.without_session;
}

double Admission::Pressure(const std::string& address,
                           base::TimeTicks now) const {
  return PressureOf(Principal::ForAddress(address).key, now,
                    /*newcomer=*/false);
}

double Admission::PressureOf(const std::string& key, base::TimeTicks now,
                             bool newcomer) const {
  auto it = pressures_.find(key);
  if (it == pressures_.end()) {
    // While the table is full a group missing from it may be pressing as
    // hard as any: it must not pass for a fresh one.
    return newcomer && pressures_.size() >= limits_.pressure_keys
               ? std::numeric_limits<double>::infinity()
               : 0;
  }
  return Decayed(it->second.value, it->second.at, now,
                 limits_.pressure_half_life);
}

void Admission::Refused(const Principal& who, base::TimeTicks now) {
  PressureEntry* group = Press(who.key, now);
  if (who.member.empty() || who.member == who.key) return;
  const PressureEntry* address = Press(who.member, now);
  // The group keeps the pressure of its address pressing hardest (at
  // most: all decay alike).
  if (group && address) {
    group->top = std::max(
        Decayed(group->top, group->top_at, now, limits_.pressure_half_life),
        address->value);
    group->top_at = now;
  }
}

Admission::PressureEntry* Admission::Press(const std::string& key,
                                           base::TimeTicks now) {
  if (limits_.pressure_keys == 0 ||
      limits_.pressure_half_life <= base::TimeDelta())
    return nullptr;
  auto it = pressures_.find(key);
  if (it != pressures_.end()) {
    PressureEntry& entry = it->second;
    entry.value =
        Decayed(entry.value, entry.at, now, limits_.pressure_half_life) + 1;
    entry.at = now;
    RaisePeak(entry.value, now);
    return &entry;
  }
  // Full: make room from what has decayed away, at most eight times a
  // half-life (each sweep walks the whole table); a group that finds no
  // room is not recorded (a group then counts as pressing hard).
  if (pressures_.size() >= limits_.pressure_keys &&
      now - last_sweep_ >= base::TimeDelta::FromMicroseconds(
                              limits_.pressure_half_life.InMicroseconds() / 8))
    SweepPressures(now);
  if (pressures_.size() >= limits_.pressure_keys) return nullptr;
  auto inserted = pressures_.emplace(key, PressureEntry{1, now}).first;
  RaisePeak(1, now);
  // References into the table outlive a rehash; only a sweep drops them.
  return &inserted->second;
}

void Admission::RaisePeak(double value, base::TimeTicks now) {
  peak_.value = std::max(
      Decayed(peak_.value, peak_.at, now, limits_.pressure_half_life), value);
  peak_.at = now;
}

void Admission::SweepPressures(base::TimeTicks now) {
  last_sweep_ = now;
  std::erase_if(pressures_, [&](const auto& entry) {
    return Decayed(entry.second.value, entry.second.at, now,
                   limits_.pressure_half_life) < kForgotten;
  });
}

void Admission::Touched(const Principal& who) {
  ++changes_;
  if (auto it = addresses_.find(who.member); it != addresses_.end())
    it->second.stale = true;
  if (auto it = groups_.find(who.key); it != groups_.end())
    it->second.stale = true;
}

Admission::Address& Admission::AddressOf(const Principal& who) {
  auto [it, inserted] = addresses_.try_emplace(who.member);
  Address& address = it->second;
  if (inserted) {
    address.who = who;
    Group& group = groups_[who.key];
    ++group.addresses;
    address.group = &group;
  }
  return address;
}

void Admission::HoldPlace(Connection& connection, LedgerHolderId id,
                          base::TimeTicks now) {
  connection.without_session = true;
  ++changes_;
  ++connection.address->places;
  ++connection.address->group->places;
  places_.Charge(connection.who(), id, 1, now);
}

void Admission::GivePlaceBack(Connection& connection, LedgerHolderId id) {
  if (!connection.without_session) return;
  connection.without_session = false;
  ++changes_;
  --connection.address->places;
  --connection.address->group->places;
  places_.ReleaseAll(id);
}

void Admission::Stand(const Address& address, bool table_full,
                      uint64_t decision, base::TimeTicks now) const {
  if (address.decided == decision) return;
  address.decided = decision;
  // While the table is full a bucket that emptied may have gone, and a
  // missing one tells otherwise: read again once per decision then.
  Group& group = *address.group;
  if (group.stale || table_full) {
    rate_.ReadGroupMarks(address.who, &group.marks);
    group.stale = false;
  }
  if (address.stale || table_full) {
    rate_.ReadAddressMarks(address.who, &address.marks);
    address.stale = false;
  }
  ConnectionRate::Marks marks = address.marks;
  marks.group = group.marks.group;
  marks.abandoned_group = group.marks.abandoned_group;
  address.hurried = rate_.Hurried(marks, table_full, now);
  address.own_abandoning = rate_.OwnAbandoning(marks, now);
  address.alone_abandoning = rate_.AddressAbandoning(marks, now);
}

std::optional<LedgerHolderId> Admission::PlaceFor(
    const Principal& who, bool own_only, base::TimeTicks now,
    const UnderWay& under_way, const WaitsOnClient& waits) const {
  const Address* newcomer = nullptr;
  const Group* newcomer_group = nullptr;
  if (auto it = addresses_.find(who.member); it != addresses_.end())
    newcomer = &it->second;
  if (auto it = groups_.find(who.key); it != groups_.end())
    newcomer_group = &it->second;
  const size_t group_held = newcomer_group ? newcomer_group->places : 0;
  const size_t address_held = newcomer ? newcomer->places : 0;
  const bool group_at_share =
      limits_.group_share != 0 && group_held >= limits_.group_share;
  const bool address_at_share =
      limits_.address_share != 0 && address_held >= limits_.address_share;

  // What decides whether each place is spared, asked once per address and
  // once per decision: nothing here grows with the places but this walk.
  const uint64_t decision = ++decisions_;
  const bool table_full = rate_.Full(now);
  const bool door_abandoning = rate_.DoorAbandoning(now);
  struct Place {
    LedgerHolderId id;
    const Address* address;
    base::TimeTicks connected;
    bool under_way;
    bool waits;
  };
  // A newcomer of a group refused again and again (a crowd reopening each
  // place the instant it frees) takes no young place whose client is at
  // work on it from a group pressing far less: otherwise each station of
  // a NAT that took a crowd's place for its pressure would lose it at once
  // to the crowd's next newcomer.
  // A group missing from a full table earns no such privilege: it may be
  // anybody (and every newcomer of a crowd spread past the table would
  // otherwise spare every young place).
  const double own_pressure = PressureOf(who.key, now, /*newcomer=*/false);
  const bool pressing = own_pressure >= kPressing;
  std::vector<Place> held;
  held.reserve(places_.total());
  for (const auto& [id, connection] : connections_) {
    if (!connection.without_session) continue;
    Stand(*connection.address, table_full, decision, now);
    bool in_login = under_way && under_way(id);
    const bool waiting = !in_login && waits && waits(id);
    if (!waiting && InItsTurn(connection, now)) in_login = true;
    if (pressing && !in_login && !waiting &&
        now - connection.connected < limits_.grace) {
      const Group& group = *connection.address->group;
      if (group.pressure_decided != decision) {
        group.pressure_decided = decision;
        group.pressure =
            PressureOf(connection.who().key, now, /*newcomer=*/false);
      }
      in_login = kPressureRatio * group.pressure < own_pressure;
    }
    held.push_back(
        {id, connection.address, connection.connected, in_login, waiting});
  }

  struct Candidate {
    LedgerHolderId id = 0;
    size_t held = 0;
    size_t member_held = 0;
    base::TimeTicks connected;
    bool found = false;
    // Holding more first, then the oldest.
    void Offer(LedgerHolderId other_id, size_t other_held,
               size_t other_member_held, base::TimeTicks other_connected) {
      if (found &&
          std::tie(held, member_held) > std::tie(other_held, other_member_held))
        return;
      if (found &&
          std::tie(held, member_held) ==
              std::tie(other_held, other_member_held) &&
          (connected < other_connected ||
           (connected == other_connected && id < other_id)))
        return;
      *this = {other_id, other_held, other_member_held, other_connected, true};
    }
  };

  constexpr size_t kAny = std::numeric_limits<size_t>::max();
  struct Tier {
    base::TimeDelta grace;
    size_t spared_up_to;
  };
  std::vector<Tier> tiers = {
      {std::max(limits_.preferred_age, limits_.grace), kAny},
      {limits_.grace, kAny}};
  if (address_held == 0) tiers.push_back({limits_.grace, 1});

  std::optional<LedgerHolderId> own_place;
  std::optional<LedgerHolderId> forfeit_place;
  for (size_t t = 0; t < tiers.size(); ++t) {
    const Tier& tier = tiers[t];
    Candidate other, neighbour, own, forfeit;
    size_t own_group_spared = 0;
    for (const Place& place : held) {
      const Address& address = *place.address;
      const size_t holder_group_held = address.group->places;
      bool spared = place.under_way;
      // Past its share a group or address keeps no grace: the shares tell
      // whose places go when they are full.
      const bool past_share =
          (limits_.group_share != 0 &&
           holder_group_held > limits_.group_share) ||
          (limits_.address_share != 0 &&
           address.places > limits_.address_share);
      // A place whose client went silent is no login under way: the
      // grace is for a client that is logging in, and a crowd waiting
      // before each login would otherwise keep every place young. A
      // client of a /24 that gives up keeps its least grace while it is
      // logging in, unless its own address gives up too: an operator in
      // a crowded /24 is still served.
      if (!spared && !place.waits && !address.hurried && !past_share &&
          address.places <= tier.spared_up_to) {
        const base::TimeDelta age = now - place.connected;
        spared = (age < tier.grace &&
                  !(address.own_abandoning || door_abandoning)) ||
                 (age < limits_.least_grace && !address.alone_abandoning);
      }
      const bool own_group = address.group == newcomer_group;
      if (spared) {
        own_group_spared += own_group;
        continue;
      }
      // Silent, and its address or group hurries or gives up: any
      // newcomer may have it when nothing else is left, whatever its own
      // rate or share (a NAT past its rate beside a crowd giving up).
      if (&address != newcomer && place.waits &&
          (address.hurried || address.own_abandoning)) {
        forfeit.Offer(place.id, holder_group_held, address.places,
                      place.connected);
      }
      if (!own_group) {
        other.Offer(place.id, holder_group_held, address.places,
                    place.connected);
      } else if (&address != newcomer) {
        neighbour.Offer(place.id, address.places, 0, place.connected);
      } else {
        own.Offer(place.id, 0, 0, place.connected);
      }
    }
    if (t == 1 && own.found) own_place = own.id;
    if (t == 1 && forfeit.found) forfeit_place = forfeit.id;
    if (own_only || address_at_share) continue;
    // Its own places in their login stand for nothing: they leave soon.
    const size_t standing_held =
        group_held - std::min(group_held, own_group_spared);
    if (!group_at_share && other.found && GivesWayTo(other.held, standing_held))
      return other.id;
    if (neighbour.found && GivesWayTo(neighbour.held, address_held))
      return neighbour.id;
  }
  return own_place ? own_place : forfeit_place;
}

std::optional<LedgerHolderId> Admission::PressedPlaceFor(
    const Principal& who, base::TimeTicks now, const UnderWay& under_way,
    const WaitsOnClient& waits) const {
  const double own = PressureOf(who.key, now, /*newcomer=*/true);
  if (!std::isfinite(own)) return std::nullopt;
  // Every pressure decays alike: when even the highest recorded is too
  // low, no place qualifies, and the walk over them all (as costly as the
  // rule above, on each refusal of a crowd) is spared.
  const double peak =
      Decayed(peak_.value, peak_.at, now, limits_.pressure_half_life);
  if (peak < kPressing || peak <= kPressureRatio * own) return std::nullopt;
  const uint64_t decision = ++decisions_;
  struct Best {
    LedgerHolderId id = 0;
    bool waits = false;
    double pressure = 0;
    base::TimeTicks connected;
    bool found = false;
  } best;
  for (const auto& [id, connection] : connections_) {
    if (!connection.without_session) continue;
    const Group& group = *connection.address->group;
    if (group.pressure_decided != decision) {
      group.pressure_decided = decision;
      group.pressure = 0;
      group.one_address = false;
      auto it = pressures_.find(connection.who().key);
      if (it != pressures_.end()) {
        const PressureEntry& entry = it->second;
        const base::TimeDelta half_life = limits_.pressure_half_life;
        group.pressure = Decayed(entry.value, entry.at, now, half_life);
        // A group whose pressure is mostly one address's is a NAT
        // retrying (or one client, or a neighbour of such): that address's
        // share and rate bound it, and the group's other places are no
        // crowd's.
        group.one_address =
            kPressureRatio * Decayed(entry.top, entry.top_at, now,
                                     half_life) >
            group.pressure;
      }
    }
    if (group.one_address || group.pressure < kPressing ||
        group.pressure <= kPressureRatio * own)
      continue;
    if (under_way && under_way(id)) continue;
    const bool waiting = waits && waits(id);
    if (!waiting && InItsTurn(connection, now)) continue;
    // The place whose client waits on it first, then the group pressing
    // hardest, then the oldest.
    if (best.found &&
        std::make_tuple(!best.waits, -best.pressure, best.connected, best.id) <
            std::make_tuple(!waiting, -group.pressure, connection.connected,
                            id))
      continue;
    best = {id, waiting, group.pressure, connection.connected, true};
  }
  if (!best.found) return std::nullopt;
  return best.id;
}

Admission::Decision Admission::Decide(const Principal& who, bool waiter,
                                      base::TimeTicks now,
                                      const UnderWay& under_way,
                                      const WaitsOnClient& waits) const {
  Decision decision;
  // The waiters hold sockets too, but they never refuse a newcomer (nor a
  // waiter in its turn) for the caps: the newest of them is refused
  // instead (`KeepWaitersWithinCaps`).
  (void)waiter;
  if (limits_.max_connections != 0 &&
      connections_.size() >= limits_.max_connections) {
    decision.refusal = Refusal::kConnections;
    return decision;
  }
  if (limits_.max_connections_per_address != 0) {
    auto it = addresses_.find(who.member);
    if (it != addresses_.end() &&
        it->second.connections >= limits_.max_connections_per_address) {
      decision.refusal = Refusal::kAddressConnections;
      return decision;
    }
  }
  if (places_.total() < limits_.places) return decision;

  const bool within_rate = rate_.WithinRate(who, now);
  const bool abandoning = rate_.AddressAbandoning(who, now);
  // A waiter given a place that the door has not started yet is a login
  // under way.
  UnderWay spared = under_way;
  if (!moves_.admitted.empty()) {
    spared = [&](LedgerHolderId id) {
      return std::find(moves_.admitted.begin(), moves_.admitted.end(), id) !=
                 moves_.admitted.end() ||
             (under_way && under_way(id));
    };
  }
  decision.take =
      PlaceFor(who, !within_rate || abandoning, now, spared, waits);
  if (!decision.take) decision.take = PressedPlaceFor(who, now, spared, waits);
  if (decision.take) {
    decision.taken_address = connections_.at(*decision.take).who().member;
    return decision;
  }
  if (!within_rate) {
    decision.refusal = Refusal::kRate;
  } else if (abandoning) {
    decision.refusal = Refusal::kAbandoning;
  } else if (limits_.address_share != 0 &&
             places_.HeldByMember(who) >= limits_.address_share) {
    decision.refusal = Refusal::kAddressShare;
  } else if (limits_.group_share != 0 &&
             places_.HeldBy(who) >= limits_.group_share) {
    decision.refusal = Refusal::kGroupShare;
  } else {
    decision.refusal = Refusal::kFull;
  }
  return decision;
}

Admission::Decision Admission::Check(const std::string& address,
                                     base::TimeTicks now,
                                     const UnderWay& under_way,
                                     const WaitsOnClient& waits) const {
  const Principal who = Principal::ForAddress(address);
  Decision decision = Decide(who, /*waiter=*/false, now, under_way, waits);
  // A place the newcomer would take goes to a waiter refused only for a
  // full door, when that waiter's group holds and waits no more than the
  // newcomer's: the newcomer is refused, the place taken all the same.
  size_t standing = 0;
  if (!decision.take) return decision;
  const std::optional<size_t> fairest =
      Fairest(now, /*full_only=*/true, &standing);
  if (!fairest) return decision;
  const Refusal own =
      rate_.AddressAbandoning(who, now) ? Refusal::kAbandoning : Refusal::kNone;
  if (std::make_pair(-line_[*fairest].rank, standing) <=
      std::make_pair(-RankOf(address, now), HeldAndWaiting(who, now, own)))
    decision.refusal = Refusal::kFull;
  return decision;
}

Admission::Decision Admission::Admit(const std::string& address,
                                     LedgerHolderId id, base::TimeTicks now,
                                     const UnderWay& under_way,
                                     const WaitsOnClient& waits) {
  last_now_ = now;
  FillFromLine(now);
  Decision decision = Check(address, now, under_way, waits);
  const Principal who = Principal::ForAddress(address);
  // Forgets what has decayed away even while nobody is refused, so that
  // the table's memory is bounded by time.
  if (now - last_sweep_ >=
          limits_.pressure_half_life + limits_.pressure_half_life &&
      !pressures_.empty())
    SweepPressures(now);
  if (!decision.admitted()) {
    Refused(who, now);
    if (decision.take) {
      // The place goes to the waiter Check found first.
      size_t standing = 0;
      const std::optional<size_t> index =
          Fairest(now, /*full_only=*/true, &standing);
      CloseConnection(*decision.take, now,
                      TakenCameToNothing(*decision.take, now, waits));
      AdmitWaiter(*index, now);
    }
    return decision;
  }
  // In only by closing a connection of its own group: its group presses on
  // the places as one refused does (a crowd of one /24 turning its own
  // places over is refused nothing, yet leaves room for nobody).
  if (decision.take &&
      Principal::ForAddress(decision.taken_address).key == who.key)
    Refused(who, now);
  if (decision.take) {
    // Taken before its login: it came to nothing, as one its client gave
    // up, so that a crowd letting each of its connections go to its own
    // next one is told the same way.
    CloseConnection(*decision.take, now,
                    TakenCameToNothing(*decision.take, now, waits));
  }
  AdmitConnection(who, id, now);
  return decision;
}

void Admission::KeepWaitersWithinCaps(const Principal& who) {
  auto over = [&] {
    if (limits_.max_connections != 0 &&
        connections_.size() + line_.size() > limits_.max_connections)
      return true;
    if (limits_.max_connections_per_address == 0) return false;
    auto connections = addresses_.find(who.member);
    auto waiting = waiting_by_member_.find(who.member);
    return waiting != waiting_by_member_.end() &&
           (connections == addresses_.end() ? 0
                                            : connections->second.connections) +
                   waiting->second >
               limits_.max_connections_per_address;
  };
  while (!line_.empty() && over()) {
    // The newest waiter, of the address when that is what is over.
    size_t index = line_.size() - 1;
    if (!(limits_.max_connections != 0 &&
          connections_.size() + line_.size() > limits_.max_connections)) {
      while (line_[index].who.member != who.member) --index;
    }
    moves_.refused.emplace_back(line_[index].id, line_[index].refusal);
    RemoveWaiter(index);
  }
}

void Admission::AdmitConnection(const Principal& who, LedgerHolderId id,
                                base::TimeTicks now) {
  Forget(id);
  rate_.Admit(who, now);
  Address& record = AddressOf(who);
  record.stale = true;
  record.group->stale = true;
  ++record.connections;
  Connection& connection = connections_[id];
  connection.address = &record;
  connection.connected = now;
  // An address that gives up its own connections earns no turn by rank.
  connection.ranked =
      RankOf(who, now) != 0 && !rate_.AddressAbandoning(who, now);
  HoldPlace(connection, id, now);
  KeepWaitersWithinCaps(who);
}

void Admission::TallyForfeits(base::TimeTicks now) const {
  if (tallied_changes_ == changes_ && tallied_at_ == now) return;
  tallied_changes_ = changes_;
  tallied_at_ = now;
  ++tallies_;
  const bool table_full = rate_.Full(now);
  const uint64_t decision = ++decisions_;
  for (const auto& [member, address] : addresses_) {
    if (address.places == 0) continue;
    Stand(address, table_full, decision, now);
    if (!address.alone_abandoning) continue;
    const Group& group = *address.group;
    if (group.forfeit_tally != tallies_) {
      group.forfeit_tally = tallies_;
      group.forfeit = 0;
    }
    group.forfeit += address.places;
  }
}

size_t Admission::Standing(const Group& group, base::TimeTicks now,
                           Refusal refusal) const {
  // Refused for giving up its own connections: all its group holds.
  if (refusal == Refusal::kAbandoning) return group.places;
  TallyForfeits(now);
  if (group.forfeit_tally != tallies_) return group.places;
  return group.places - std::min(group.places, group.forfeit);
}

size_t Admission::HeldAndWaiting(const Principal& who, base::TimeTicks now,
                                 Refusal refusal) const {
  size_t held = 0;
  if (auto it = groups_.find(who.key); it != groups_.end())
    held += Standing(it->second, now, refusal);
  if (auto it = waiting_by_key_.find(who.key); it != waiting_by_key_.end())
    held += it->second;
  // Nor, but for one of them, its waiters refused for giving up their own.
  if (refusal != Refusal::kAbandoning) {
    if (auto it = forfeit_waiting_by_key_.find(who.key);
        it != forfeit_waiting_by_key_.end())
      held -= it->second;
  }
  return held;
}

std::optional<size_t> Admission::Fairest(
    base::TimeTicks now, bool full_only, size_t* standing,
    const std::vector<LedgerHolderId>* skip) const {
  std::optional<size_t> best;
  size_t best_standing = 0;
  // The group's waiters ahead: all, and those not refused for giving up
  // their own connections.
  struct Ahead {
    size_t all = 0;
    size_t counted = 0;
  };
  std::unordered_map<std::string_view, Ahead> ahead;
  for (size_t i = 0; i < line_.size(); ++i) {
    const Waiter& waiter = line_[i];
    Ahead& before = ahead[waiter.who.key];
    const bool forfeit = waiter.refusal == Refusal::kAbandoning;
    const size_t own = forfeit ? before.all : before.counted;
    ++before.all;
    before.counted += !forfeit;
    if (full_only && waiter.refusal != Refusal::kFull) continue;
    if (skip && std::find(skip->begin(), skip->end(), waiter.id) != skip->end())
      continue;
    size_t held = own;
    if (auto it = groups_.find(waiter.who.key); it != groups_.end())
      held += Standing(it->second, now, waiter.refusal);
    // A higher rank first (root's addresses, then users' /24s); then the
    // group standing least, the oldest first among those standing alike.
    if (!best || waiter.rank > line_[*best].rank ||
        (waiter.rank == line_[*best].rank &&
         held < best_standing)) {
      best = i;
      best_standing = held;
    }
  }
  if (best) *standing = best_standing;
  return best;
}

void Admission::RemoveWaiter(size_t index) {
  const Waiter& waiter = line_[index];
  if (auto it = waiting_by_key_.find(waiter.who.key);
      it != waiting_by_key_.end() && --it->second == 0)
    waiting_by_key_.erase(it);
  if (waiter.refusal == Refusal::kAbandoning) {
    if (auto it = forfeit_waiting_by_key_.find(waiter.who.key);
        it != forfeit_waiting_by_key_.end() && --it->second == 0)
      forfeit_waiting_by_key_.erase(it);
  }
  if (auto it = waiting_by_member_.find(waiter.who.member);
      it != waiting_by_member_.end() && --it->second == 0)
    waiting_by_member_.erase(it);
  line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool Admission::InItsTurn(const Connection& connection,
                          base::TimeTicks now) const {
  return (connection.from_line || connection.ranked) &&
         connection.without_session &&
         now - connection.connected < limits_.least_grace;
}

void Admission::AdmitWaiter(size_t index, base::TimeTicks now) {
  const Waiter waiter = line_[index];
  RemoveWaiter(index);
  AdmitConnection(waiter.who, waiter.id, now);
  connections_[waiter.id].from_line = true;
  moves_.admitted.push_back(waiter.id);
}

void Admission::FillFromLine(base::TimeTicks now) {
  size_t standing = 0;
  while (!line_.empty() && places_.total() < limits_.places)
    AdmitWaiter(*Fairest(now, /*full_only=*/false, &standing), now);
}

Admission::Queued Admission::Wait(const std::string& address,
                                  LedgerHolderId id, Refusal refusal,
                                  base::TimeTicks now) {
  Queued queued;
  last_now_ = now;
  if (limits_.max_wait <= base::TimeDelta() || limits_.waiting == 0 ||
      refusal == Refusal::kNone || refusal == Refusal::kConnections ||
      refusal == Refusal::kAddressConnections || Knows(id) || Waits(id))
    return queued;
  const Principal who = Principal::ForAddress(address);
  const int rank = RankOf(address, now);
  // The waiters' sockets stay within the caps on all connections: at the
  // cap the line is as full as it may be.
  const bool at_cap =
      limits_.max_connections != 0 &&
      connections_.size() + line_.size() >= limits_.max_connections;
  if (at_cap && line_.empty()) return queued;
  if (limits_.max_connections_per_address != 0) {
    size_t from_address = 0;
    if (auto it = addresses_.find(who.member); it != addresses_.end())
      from_address += it->second.connections;
    if (auto it = waiting_by_member_.find(who.member);
        it != waiting_by_member_.end())
      from_address += it->second;
    if (from_address >= limits_.max_connections_per_address) return queued;
  }
  if (line_.size() >= limits_.waiting || at_cap) {
    // The newest waiter of the group holding and waiting the most gives
    // way, when that group would still hold and wait at least as much as
    // the newcomer's once it moved (equals never take each other's places
    // in the line: each would turn it over at the crowd's pace). To a
    // newcomer of a higher rank, the newest of the lowest rank below its
    // own gives way; a waiter of a higher rank never does.
    std::optional<size_t> last;
    int lowest = rank;
    size_t most = 0;
    for (size_t i = 0; i < line_.size(); ++i) {
      if (line_[i].rank > rank) continue;
      const size_t held = HeldAndWaiting(line_[i].who, now, line_[i].refusal);
      // The lowest rank first, then the group holding and waiting the
      // most, then the newest.
      if (!last || line_[i].rank < lowest ||
          (line_[i].rank == lowest && held >= most)) {
        if (!last || line_[i].rank < lowest) most = 0;
        last = i;
        lowest = line_[i].rank;
        most = std::max(most, held);
      }
    }
    // `most` counts the waiter itself; the newcomer's group, the newcomer.
    if (!last || (lowest == rank && most < HeldAndWaiting(who, now) + 2))
      return queued;
    queued.displaced = line_[*last].id;
    queued.displaced_refusal = line_[*last].refusal;
    RemoveWaiter(*last);
  }
  line_.push_back({id, who, refusal, now, rank});
  ++waiting_by_key_[who.key];
  if (refusal == Refusal::kAbandoning) ++forfeit_waiting_by_key_[who.key];
  ++waiting_by_member_[who.member];
  queued.waits = true;
  return queued;
}

bool Admission::Waits(LedgerHolderId id) const {
  return std::any_of(line_.begin(), line_.end(),
                     [id](const Waiter& waiter) { return waiter.id == id; });
}

Admission::LineMoves Admission::MoveLine(base::TimeTicks now,
                                         const UnderWay& under_way,
                                         const WaitsOnClient& waits) {
  last_now_ = now;
  FillFromLine(now);
  for (size_t i = 0; i < line_.size();) {
    if (now - line_[i].since < limits_.max_wait) {
      ++i;
      continue;
    }
    moves_.refused.emplace_back(line_[i].id, line_[i].refusal);
    RemoveWaiter(i);
  }
  // In turn, each waiter refused for a full door once: what a newcomer
  // would take now (a place that went silent, or aged past its grace).
  std::vector<LedgerHolderId> tried;
  for (;;) {
    size_t standing = 0;
    const std::optional<size_t> turn =
        Fairest(now, /*full_only=*/true, &standing, &tried);
    if (!turn) break;
    tried.push_back(line_[*turn].id);
    const Decision decision =
        Decide(line_[*turn].who, /*waiter=*/true, now, under_way, waits);
    if (!decision.admitted()) continue;
    if (decision.take) {
      CloseConnection(*decision.take, now,
                      TakenCameToNothing(*decision.take, now, waits));
      moves_.taken.push_back(*decision.take);
    }
    AdmitWaiter(*turn, now);
  }
  return std::exchange(moves_, {});
}

bool Admission::FullRightsFrom(const std::string& address,
                               base::TimeTicks now) const {
  return RankOf(address, now) == 2;
}

int Admission::RankOf(const std::string& address, base::TimeTicks now) const {
  return RankOf(Principal::ForAddress(address), now);
}

int Admission::RankOf(const Principal& who, base::TimeTicks now) const {
  if (auto it = full_rights_logins_.find(who.member);
      it != full_rights_logins_.end() &&
      now - it->second < limits_.login_memory)
    return 2;
  // By group: the next station of a NAT, or of a plant's /24, once the
  // first is in.
  auto it = user_logins_.find(who.key);
  return it != user_logins_.end() && now - it->second < limits_.login_memory
             ? 1
             : 0;
}

void Admission::Remember(Logins& logins, size_t cap, const std::string& from,
                         base::TimeTicks now) {
  if (cap == 0) return;
  // Bounded: what has aged out goes first, then the oldest.
  if (logins.size() >= cap && !logins.count(from)) {
    std::erase_if(logins, [&](const auto& entry) {
      return now - entry.second >= limits_.login_memory;
    });
    if (logins.size() >= cap) {
      logins.erase(std::min_element(
          logins.begin(), logins.end(),
          [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  logins[from] = now;
}

void Admission::LoggedIn(LedgerHolderId id, base::TimeTicks now, Login login) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  connection.session_since = now;
  ++connection.sessions;
  // A second session on a connection whose first was short: it cycles
  // sessions on a place it keeps, and the first came to nothing.
  CountShortSession(connection, now);
  if (login == Login::kFullRights) {
    Remember(full_rights_logins_, limits_.full_rights_addresses,
             connection.who().member, now);
  }
  if (login != Login::kAnonymous) {
    Remember(user_logins_, limits_.user_groups, connection.who().key, now);
    // Its neighbours already in the line go before the crowd's from now
    // on: a NAT's stations queued before its first was in.
    for (Waiter& waiter : line_)
      waiter.rank = std::max(waiter.rank, RankOf(waiter.who, now));
  }
  if (!connection.without_session) return;
  GivePlaceBack(connection, id);
  // The rate counts the connections that come to nothing: a login gives
  // back what its connect spent, once.
  if (!std::exchange(connection.refunded, true)) {
    rate_.Refund(connection.who(), now);
    Touched(connection.who());
  }
  last_now_ = now;
  FillFromLine(now);
}

bool Admission::LoggedOff(LedgerHolderId id, base::TimeTicks now) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  Connection& connection = it->second;
  if (connection.without_session) return places_.over_size();
  // A session ended soon after its start came to nothing, as a connection
  // given up, when the connection goes on without one: a crowd cycling
  // sessions on channels it keeps is told the same way as one reopening
  // them. The only session of a connection closed with it is an honest
  // visit (root checking a value, a NAT's station logging off): counted
  // only once the connection outlives it (`CloseConnection`) or starts
  // another; a second short one counts at once.
  if (now - connection.session_since < limits_.short_session) {
    connection.short_ended = now;
    if (connection.sessions > 1) CountShortSession(connection, now);
  }
  // Never refused: the connection is there; it holds a place again, its
  // grace still counted from its connect.
  HoldPlace(connection, id, now);
  return places_.over_size();
}

void Admission::Closed(LedgerHolderId id, base::TimeTicks now, bool given_up) {
  last_now_ = now;
  for (size_t i = 0; i < line_.size(); ++i) {
    if (line_[i].id == id) {
      RemoveWaiter(i);
      return;
    }
  }
  CloseConnection(id, now, given_up);
  FillFromLine(now);
}

void Admission::CloseConnection(LedgerHolderId id, base::TimeTicks now,
                                bool given_up) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (given_up && it->second.without_session && !it->second.refunded) {
    rate_.Abandoned(it->second.who(), now);
    Touched(it->second.who());
  }
  // Its short session, unless it closed with it.
  if (!it->second.short_ended.is_null() &&
      now - it->second.short_ended >= limits_.grace)
    CountShortSession(it->second, now);
  Forget(id);
}

bool Admission::TakenCameToNothing(LedgerHolderId id, base::TimeTicks now,
                                   const WaitsOnClient& waits) const {
  auto it = connections_.find(id);
  return it != connections_.end() &&
         ((waits && waits(id)) || now - it->second.connected >= limits_.grace);
}

void Admission::CountShortSession(Connection& connection, base::TimeTicks now) {
  if (connection.short_ended.is_null()) return;
  connection.short_ended = base::TimeTicks();
  rate_.Abandoned(connection.who(), now);
  Touched(connection.who());
}

void Admission::Forget(LedgerHolderId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  GivePlaceBack(connection, id);
  places_.ReleaseAll(id);
  Address* address = connection.address;
  connections_.erase(it);
  if (--address->connections == 0) {
    Group* group = address->group;
    const std::string key = address->who.key;
    const std::string member = address->who.member;
    addresses_.erase(member);
    if (--group->addresses == 0) groups_.erase(key);
  }
}
