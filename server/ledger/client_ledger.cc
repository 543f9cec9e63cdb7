/*
 * Keeps count of what holders take from a shared pool, and picks whom to shed when it is full.
 * Charges and releases go through `Add` and `Subtract`, which change the holder, its principal,
 * its member, `total_` and `full_held_` together. In an ordered pool both take the entries
 * concerned out of the sorted sets with `Unrank` before a sum changes and file them again with
 * `Rank` after it. `Check` and `RoomFor` read the limits through `HeadroomOf`; the `ChooseShed`
 * functions only name a holder, and the caller gives it back.
 */
#include "server/ledger/client_ledger.h"

#include <algorithm>

#include "base/logging.h"
#include "net/base/address_key.h"
#include "server/logging/log.h"

namespace {

// Whether one holding `held` gives a place to one holding `newcomer_held`
// that asks `amount`: only when it would still hold at least as much once
// the amount has moved, so that two about equal never take places back and
// forth, each move closing a connection. A newcomer holding nothing takes
// from one holding what it asks, so that a crowd holding one place each
// cannot lock everybody out.
bool GivesWayTo(size_t held, size_t newcomer_held, size_t amount) {
  // The second test also keeps `held - amount` below from wrapping. The first refuses equals even
  // when `amount` is 0.
  if (held <= newcomer_held || held < amount)
    return false;
  // Asking 1 while holding 3: one holding 5 gives way (4 >= 4), one holding 4 does not (3 < 4).
  // Asking 1 while holding 0: one holding 1 gives way, though 0 >= 1 fails.
  return newcomer_held == 0 || held - amount >= newcomer_held + amount;
}

// Made at the first call and never deleted, so that code running during static destruction can
// still log.
BoostLogger& LedgerLogger() {
  static BoostLogger* const logger = new BoostLogger(MakeBoostLogger("Ledger"));
  return *logger;
}

}  // namespace

// The "user:" prefix is what `is_user()` tests, and it keeps accounts apart from "net:" groups in
// one map. `member` stays empty, so the member cap does not apply.
Principal Principal::ForUser(std::string_view user_key, bool full_rights) {
  Principal principal;
  principal.key = "user:" + std::string(user_key);
  principal.full_rights = full_rights;
  return principal;
}

Principal Principal::ForAddress(std::string_view remote_address) {
  Principal principal;
  principal.member = net::AddressKey(remote_address);
  std::string group = net::WidePrefixKey(remote_address);
  // Text without a wide prefix falls back to its own address key, so it makes a group with a
  // single member instead of sharing the bare key "net:" with others.
  principal.key = "net:" + (group.empty() ? principal.member : group);
  return principal;
}

LedgerPool::LedgerPool(Limits limits, std::string name, Order order)
    : limits_(limits), name_(std::move(name)), order_(order) {}

size_t LedgerPool::ShareOf(const Principal& who) const {
  return limits_.share == 0 ? limits_.size : limits_.share;
}

// The room left and the past flags are kept apart because room 0 means both exactly at a limit and
// beyond it. With `amount` 0, `Check` has only the flags to tell the two apart.
LedgerPool::Headroom LedgerPool::HeadroomOf(const Principal& who) const {
  Headroom room;
  const size_t held = HeldBy(who);
  const size_t share = ShareOf(who);
  room.past_share = held > share;
  room.share = room.past_share ? 0 : share - held;
  // The member's cap can only narrow what the group's share leaves. With a share of 10, a group
  // holding 4, a member cap of 3 and a member holding 2, the room is min(6, 1) = 1.
  if (!who.is_user() && limits_.member_share != 0) {
    size_t member_held = 0;
    if (auto state = principals_.find(who.key); state != principals_.end()) {
      auto member = state->second.members.find(who.member);
      if (member != state->second.members.end())
        member_held = member->second;
    }
    if (member_held > limits_.member_share)
      room.past_share = true;
    room.share = std::min(room.share, member_held > limits_.member_share
                                          ? 0
                                          : limits_.member_share - member_held);
  }
  // What full rights hold is taken from the reserve first: the rest of it
  // stays free for them, even when what others were charged past the size
  // (a move that is never refused, an item's floor) took the rest.
  const size_t kept = std::min(
      limits_.size, limits_.reserve - std::min(limits_.reserve, full_held_));
  // Size 100, reserve 20, total 90 of which full rights hold 5: `kept` is 15 and `free` is 10.
  // Full rights may still take 15, an ordinary principal 0, and for the latter the pool is past
  // its end, since 90 > 85.
  const size_t free = limits_.size > total_ ? limits_.size - total_ : 0;
  if (who.full_rights) {
    room.pool = std::max(free, kept);
    // While part of the reserve is unclaimed, the pool is not past its end for full rights, even
    // when the total exceeds the size.
    room.past_pool = total_ > limits_.size && kept == 0;
  } else {
    room.pool = free > kept ? free - kept : 0;
    // `kept` was capped at the size above, so this subtraction cannot wrap.
    room.past_pool = total_ > limits_.size - kept;
  }
  return room;
}

// The share is tested before the pool, so a principal stopped by both hears `kOverShare`: shedding
// others would not help it.
LedgerPool::Verdict LedgerPool::Check(const Principal& who,
                                      size_t amount) const {
  const Headroom room = HeadroomOf(who);
  if (room.past_share || amount > room.share)
    return Verdict::kOverShare;
  if (room.past_pool || amount > room.pool)
    return Verdict::kFull;
  return Verdict::kTaken;
}

size_t LedgerPool::RoomFor(const Principal& who) const {
  const Headroom room = HeadroomOf(who);
  return std::min(room.share, room.pool);
}

LedgerPool::Verdict LedgerPool::Take(const Principal& who,
                                     LedgerHolderId holder,
                                     size_t amount,
                                     base::TimeTicks now) {
  const Verdict verdict = Check(who, amount);
  if (verdict == Verdict::kTaken)
    Charge(who, holder, amount, now);
  return verdict;
}

// Finds the holder or registers it under `who`. `since` is stamped at registration only, so later
// charges do not make a holder look newer. The principal keeps a plain pointer to the entry, which
// is sound because an `unordered_map` does not move its elements when it rehashes.
LedgerPool::Holder& LedgerPool::HolderFor(const Principal& who,
                                          LedgerHolderId id,
                                          base::TimeTicks now) {
  auto [it, inserted] = holders_.try_emplace(id);
  Holder& holder = it->second;
  if (inserted) {
    holder.principal = who;
    holder.since = now;
    PrincipalState& state = principals_[who.key];
    state.holders.emplace(id, &holder);
  }
  return holder;
}

// Must run before `held` or `may_shed` changes: the sets are sorted by those sums, and the stored
// iterators must be taken out while their entries still match. `holder` must belong to
// `principal`. An entry that was not filed leaves its node empty, which `Rank` handles by
// inserting afresh.
LedgerPool::Unranked LedgerPool::Unrank(PrincipalEntry& principal,
                                        Holder& holder) {
  Unranked out;
  if (order_ == Order::kNone)
    return out;
  PrincipalState& state = principal.second;
  if (state.may_shed_rank) {
    // The neighbour is read before `extract`, which invalidates the iterator to the node it takes
    // out but not those to others.
    out.may_shed_next = std::next(*state.may_shed_rank);
    out.may_shed = may_shed_by_holdings_.extract(*state.may_shed_rank);
    state.may_shed_rank.reset();
  }
  if (state.rank) {
    out.principal_next = std::next(*state.rank);
    out.principal = by_holdings_.extract(*state.rank);
    state.rank.reset();
  }
  if (holder.rank) {
    out.holder_next = std::next(*holder.rank);
    out.holder = state.may_shed.extract(*holder.rank);
    holder.rank.reset();
  }
  return out;
}

// Files by the sums as they are now, with the nodes `Unrank` handed over. A node whose entry is no
// longer due, such as that of a holder now at 0, is left in `out` and freed with it. The
// neighbours serve as hints only: a wrong one costs time, not order.
void LedgerPool::Rank(PrincipalEntry& principal,
                      LedgerHolderId id,
                      Holder& holder,
                      Unranked& out) {
  if (order_ == Order::kNone)
    return;
  PrincipalState& state = principal.second;
  if (holder.may_shed && holder.held) {
    if (out.holder) {
      out.holder.value() = {holder.held, id};
      holder.rank =
          state.may_shed.insert(out.holder_next, std::move(out.holder));
    } else {
      holder.rank = state.may_shed.emplace(holder.held, id).first;
    }
  }
  // The view points at the key inside the `principals_` node, which stays in place until the
  // principal is erased.
  const std::pair<size_t, std::string_view> rank{state.held, principal.first};
  if (state.held) {
    if (out.principal) {
      out.principal.value() = rank;
      state.rank =
          by_holdings_.insert(out.principal_next, std::move(out.principal));
    } else {
      state.rank = by_holdings_.insert(rank).first;
    }
  }
  // Tested after the holder was filed above, since that may have made this set non-empty.
  if (!state.may_shed.empty()) {
    if (out.may_shed) {
      out.may_shed.value() = rank;
      state.may_shed_rank = may_shed_by_holdings_.insert(
          out.may_shed_next, std::move(out.may_shed));
    } else {
      state.may_shed_rank = may_shed_by_holdings_.insert(rank).first;
    }
  }
}

// The holder must be registered already and its `principal` be the one to charge. Adding 0 returns
// early, so no member entry with a zero sum appears; `books_agree` compares the member maps
// exactly and counts on that.
void LedgerPool::Add(LedgerHolderId id, Holder& holder, size_t amount) {
  if (amount == 0)
    return;
  PrincipalEntry& principal =
      *principals_.try_emplace(holder.principal.key).first;
  Unranked unranked = Unrank(principal, holder);
  holder.held += amount;
  total_ += amount;
  if (holder.principal.full_rights)
    full_held_ += amount;
  PrincipalState& state = principal.second;
  state.held += amount;
  if (!holder.principal.member.empty())
    state.members[holder.principal.member] += amount;
  Rank(principal, id, holder, unranked);
}

// Leaves the holder registered even at 0: `Release` and `ReleaseAll` forget it afterwards, while
// `Move` charges it again under its new principal.
void LedgerPool::Subtract(LedgerHolderId id, Holder& holder, size_t amount) {
  // Giving back more than is held means the door lost count of what it
  // took. Clamping quietly would hide it and leave a principal holding
  // less than its connections hold; wrapping would corrupt every sum. A
  // debug build stops; a release build gives back what the holder held,
  // so that the others keep theirs, and says so.
  if (amount > holder.held) {
    // A count of 0 from the limiter means no line this time; otherwise the count goes into the
    // record.
    if (const uint64_t count = miscounts_.Count()) {
      BOOST_LOG_SEV(LedgerLogger(), kLogError)
          << boost::log::add_value("Count", count) << "Ledger miscount: "
          << (name_.empty() ? std::string("a pool") : name_) << " was given back "
          << amount << " for a holder of " << holder.principal.key
          << (holder.principal.member.empty()
                  ? std::string()
                  : " (" + holder.principal.member + ")")
          << " that held " << holder.held << "; it now holds none";
    }
  }
  DCHECK_LE(amount, holder.held);
  // Giving back 5 for a holder of 3 takes 3 off all the sums, so what other holders have stays
  // counted.
  amount = std::min(amount, holder.held);
  if (amount == 0)
    return;
  auto state = principals_.find(holder.principal.key);
  DCHECK(state != principals_.end());
  Unranked unranked;
  if (state != principals_.end())
    unranked = Unrank(*state, holder);
  holder.held -= amount;
  total_ -= amount;
  if (holder.principal.full_rights) {
    DCHECK_LE(amount, full_held_);
    full_held_ -= std::min(amount, full_held_);
  }
  if (state == principals_.end())
    return;
  DCHECK_LE(amount, state->second.held);
  state->second.held -= std::min(amount, state->second.held);
  if (!holder.principal.member.empty()) {
    auto member = state->second.members.find(holder.principal.member);
    DCHECK(amount == 0 || member != state->second.members.end());
    if (member != state->second.members.end()) {
      DCHECK_LE(amount, member->second);
      member->second -= std::min(amount, member->second);
      // A member at 0 is dropped, so the map lists only addresses that hold something and does not
      // grow with those that have gone.
      if (member->second == 0)
        state->second.members.erase(member);
    }
  }
  Rank(*state, id, holder, unranked);
}

// A charge of 0 still registers an unknown holder, with nothing held.
void LedgerPool::Charge(const Principal& who,
                        LedgerHolderId holder,
                        size_t amount,
                        base::TimeTicks now) {
  Holder& entry = HolderFor(who, holder, now);
  // The comparison covers `member` and `full_rights` too, so a change of rights alone also moves
  // the holder and corrects `full_held_`. `Move` rewrites the entry in place, so `entry` stays
  // valid and `Add` below charges the new principal.
  if (!(entry.principal == who)) Move(holder, who);
  Add(holder, entry, amount);
}

void LedgerPool::Release(LedgerHolderId holder, size_t amount) {
  auto it = holders_.find(holder);
  if (it == holders_.end())
    return;
  Subtract(holder, it->second, amount);
  // At 0 the holder goes, and its `since` and `may_shed` with it; a later charge under the same id
  // starts as new.
  if (it->second.held == 0)
    Forget(holder);
}

void LedgerPool::ReleaseAll(LedgerHolderId holder) {
  auto it = holders_.find(holder);
  if (it == holders_.end())
    return;
  Subtract(holder, it->second, it->second.held);
  Forget(holder);
}

// Going from 5 to 8 charges 3, from 5 to 2 releases 3, and 0 forgets the holder. `who` and `now`
// count only when the amount grows.
void LedgerPool::Set(const Principal& who,
                     LedgerHolderId holder,
                     size_t amount,
                     base::TimeTicks now) {
  const size_t held = HeldByHolder(holder);
  if (amount > held) {
    Charge(who, holder, amount - held, now);
  } else if (amount < held) {
    Release(holder, held - amount);
  }
}

// Call it only once the holder's sums are given back: it unlinks the holder and drops a principal
// left without any, but subtracts nothing.
void LedgerPool::Forget(LedgerHolderId id) {
  auto it = holders_.find(id);
  if (it == holders_.end())
    return;
  auto state = principals_.find(it->second.principal.key);
  if (state != principals_.end()) {
    // Holding nothing, it is in no order of its principal's.
    DCHECK_EQ(it->second.held, 0u);
    state->second.holders.erase(id);
    if (state->second.holders.empty())
      ErasePrincipal(state);
  }
  holders_.erase(it);
}

void LedgerPool::ErasePrincipal(
    std::map<std::string, PrincipalState, std::less<>>::iterator it) {
  // Its holders all gone, it holds nothing but after a miscount.
  if (it->second.rank)
    by_holdings_.erase(*it->second.rank);
  if (it->second.may_shed_rank)
    may_shed_by_holdings_.erase(*it->second.may_shed_rank);
  // Last, because entries in both orders view the key stored in this node, and the iterators that
  // find them are stored here too.
  principals_.erase(it);
}

// The steps cannot be swapped: `Subtract` and `Add` both find the principal through
// `holder.principal`, so the old one must be settled before it is overwritten. The holder keeps
// its `since` and `may_shed`, and the total ends where it began.
void LedgerPool::Move(LedgerHolderId id, const Principal& to) {
  auto it = holders_.find(id);
  if (it == holders_.end())
    return;
  Holder& holder = it->second;
  if (holder.principal == to)
    return;
  // Saved first, because `Subtract` brings `holder.held` to 0.
  const size_t held = holder.held;
  Subtract(id, holder, held);
  auto state = principals_.find(holder.principal.key);
  if (state != principals_.end()) {
    state->second.holders.erase(id);
    if (state->second.holders.empty())
      ErasePrincipal(state);
  }
  holder.principal = to;
  // Looked up only now: when the holder was alone in its group and only changes member, the step
  // above has just erased this same key.
  PrincipalState& next = principals_[to.key];
  next.holders.emplace(id, &holder);
  Add(id, holder, held);
}

void LedgerPool::SetMayShed(LedgerHolderId id, bool may_shed) {
  auto it = holders_.find(id);
  if (it == holders_.end() || it->second.may_shed == may_shed)
    return;
  auto state = principals_.find(it->second.principal.key);
  if (state == principals_.end()) {
    it->second.may_shed = may_shed;
    return;
  }
  // Taken out under the old flag and filed under the new one; the principal's place among those
  // that may shed can appear or vanish with it. Without an order both calls do nothing and only
  // the flag changes.
  Unranked unranked = Unrank(*state, it->second);
  it->second.may_shed = may_shed;
  Rank(*state, id, it->second, unranked);
}

// The set is sorted with the most first, so its front is the answer. In a pool without an order it
// stays empty.
std::optional<LedgerPool::Holding> LedgerPool::Largest() const {
  if (by_holdings_.empty())
    return std::nullopt;
  const auto& [held, key] = *by_holdings_.begin();
  return Holding{key, held};
}

std::optional<LedgerPool::MayShed> LedgerPool::LargestThatMayShed(
    std::string_view preferred) const {
  if (may_shed_by_holdings_.empty())
    return std::nullopt;
  // Copied rather than bound by reference, since `key` may be replaced below.
  auto [held, key] = *may_shed_by_holdings_.begin();
  auto state = principals_.find(key);
  if (!preferred.empty() && preferred != key) {
    auto own = principals_.find(preferred);
    // `preferred` only breaks ties. If A and B both hold 10, preferring B gives B; if B holds 9, A
    // stays the answer. The key returned is the pool's own, not the caller's text.
    if (own != principals_.end() && own->second.held == held &&
        !own->second.may_shed.empty()) {
      state = own;
      key = own->first;
    }
  }
  DCHECK(state != principals_.end() && !state->second.may_shed.empty());
  if (state == principals_.end() || state->second.may_shed.empty())
    return std::nullopt;
  // The holder's amount can be well below its principal's, which also counts holders that may not
  // shed.
  const auto [holder_held, holder] = *state->second.may_shed.begin();
  return MayShed{Holding{key, held}, holder, holder_held};
}

// Rebuilds the sums and orders from `holders_` alone and compares them with what is kept, in both
// directions: holder to principal first, then principal to holder.
bool LedgerPool::books_agree() const {
  size_t total = 0;
  size_t full = 0;
  std::map<std::string_view, PrincipalState> sums;
  for (const auto& [id, holder] : holders_) {
    total += holder.held;
    if (holder.principal.full_rights)
      full += holder.held;
    auto state = principals_.find(holder.principal.key);
    if (state == principals_.end() || !state->second.holders.count(id) ||
        state->second.holders.at(id) != &holder)
      return false;
    PrincipalState& sum = sums[state->first];
    sum.held += holder.held;
    if (!holder.principal.member.empty() && holder.held)
      sum.members[holder.principal.member] += holder.held;
    if (order_ != Order::kNone && holder.may_shed && holder.held)
      sum.may_shed.emplace(holder.held, id);
    if (holder.rank.has_value() != (order_ != Order::kNone &&
                                    holder.may_shed && holder.held > 0) ||
        (holder.rank &&
         **holder.rank != std::pair<size_t, LedgerHolderId>{holder.held, id}))
      return false;
  }
  // Only principals with a holder reach `sums`, so a difference in size exposes a principal left
  // behind without one.
  if (total != total_ || full != full_held_ ||
      sums.size() != principals_.size())
    return false;
  PrincipalRanks by_holdings, may_shed;
  for (const auto& [key, state] : principals_) {
    auto sum = sums.find(key);
    if (sum == sums.end() || sum->second.held != state.held ||
        sum->second.members != state.members ||
        sum->second.may_shed != state.may_shed)
      return false;
    size_t holders = 0;
    for (const auto& [id, holder] : state.holders)
      holders += holders_.count(id) && holder->principal.key == key;
    // Catches an entry whose id is unknown to the pool or whose holder names another principal.
    if (holders != state.holders.size())
      return false;
    const std::pair<size_t, std::string_view> rank{state.held, key};
    if (state.rank.has_value() != (order_ != Order::kNone && state.held) ||
        (state.rank && **state.rank != rank) ||
        state.may_shed_rank.has_value() != !state.may_shed.empty() ||
        (state.may_shed_rank && **state.may_shed_rank != rank))
      return false;
    if (order_ == Order::kNone)
      continue;
    if (state.held)
      by_holdings.insert(rank);
    if (!state.may_shed.empty())
      may_shed.insert(rank);
  }
  // Without an order the rebuilt sets are empty, so the kept ones must be empty too.
  return by_holdings == by_holdings_ && may_shed == may_shed_by_holdings_;
}

size_t LedgerPool::HeldBy(const Principal& who) const {
  return HeldByKey(who.key);
}

size_t LedgerPool::HeldByKey(std::string_view principal_key) const {
  auto it = principals_.find(principal_key);
  return it == principals_.end() ? 0 : it->second.held;
}

size_t LedgerPool::HeldByMember(const Principal& who) const {
  if (who.member.empty()) return 0;
  auto state = principals_.find(who.key);
  if (state == principals_.end()) return 0;
  auto member = state->second.members.find(who.member);
  return member == state->second.members.end() ? 0 : member->second;
}

size_t LedgerPool::HeldByHolder(LedgerHolderId holder) const {
  auto it = holders_.find(holder);
  return it == holders_.end() ? 0 : it->second.held;
}

// Returns a copy, which outlasts a later move or release of the holder.
std::optional<Principal> LedgerPool::PrincipalOf(LedgerHolderId holder) const {
  auto it = holders_.find(holder);
  if (it == holders_.end())
    return std::nullopt;
  return it->second.principal;
}

// Walks all holders and sorts on each call, whatever the pool's order. The pointers lead into
// `principals_`, so nothing may be released while the result is in use.
std::vector<const std::pair<const std::string, LedgerPool::PrincipalState>*>
LedgerPool::ByHoldings() const {
  // Of principals holding as much, the one holding the oldest place first:
  // a crowd holding a place each then gives its oldest, never the newest
  // (a client still in its handshake).
  struct Entry {
    const std::pair<const std::string, PrincipalState>* principal;
    base::TimeTicks oldest;
  };
  std::vector<Entry> entries;
  entries.reserve(principals_.size());
  for (const auto& entry : principals_) {
    base::TimeTicks oldest;
    // Needed because `oldest` starts at the null time, which no ordinary stamp is earlier than.
    bool first = true;
    for (const auto& [id, holder] : entry.second.holders) {
      if (first || holder->since < oldest)
        oldest = holder->since;
      first = false;
    }
    entries.push_back({&entry, oldest});
  }
  // Stable, so principals equal in both amount and age stay in key order and the choice is
  // repeatable.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) {
                     if (a.principal->second.held != b.principal->second.held)
                       return a.principal->second.held >
                              b.principal->second.held;
                     return a.oldest < b.oldest;
                   });
  std::vector<const std::pair<const std::string, PrincipalState>*> order;
  order.reserve(entries.size());
  for (const Entry& entry : entries)
    order.push_back(entry.principal);
  return order;
}

std::optional<LedgerPool::Shed> LedgerPool::ChooseShed(
    const std::function<bool(LedgerHolderId)>& spare) const {
  // Past its size the pool must shrink, whoever holds what: the principal
  // holding the most gives first. When every holder of the largest is
  // spared, the next one is asked.
  for (const auto* entry : ByHoldings()) {
    const Holder* best = nullptr;
    LedgerHolderId best_id = 0;
    for (const auto& [id, holder] : entry->second.holders) {
      if (holder->held == 0 || (spare && spare(id)))
        continue;
      // With `>=` the later stamp wins among equal amounts, and the higher id among equal stamps,
      // as the map runs by rising id. `ChooseShedFor` goes the other way and takes the oldest.
      if (!best || holder->held > best->held ||
          (holder->held == best->held && holder->since >= best->since)) {
        best = holder;
        best_id = id;
      }
    }
    if (best)
      return Shed{entry->first, best->principal.member, best_id, best->held};
  }
  return std::nullopt;
}

// Holders go whole, so the pool may end well below its size: with size 10 and principals holding
// 6, 4 and 3 through one holder each, the 6 goes and 7 remain. Each round frees something, so the
// loop ends unless `shed` keeps charging anew.
size_t LedgerPool::ShedUntilWithinSize(
    const std::function<void(const Shed&)>& shed,
    const std::function<bool(LedgerHolderId)>& spare) {
  size_t count = 0;
  while (over_size()) {
    std::optional<Shed> chosen = ChooseShed(spare);
    // Spared holders are reconsidered only after a round finds no other, and `spare` is asked
    // again in the next round.
    if (!chosen && spare)
      chosen = ChooseShed();
    if (!chosen)
      break;
    // Given back before the door is told: closing may reach back here,
    // and a holder that is not forgotten must not be chosen again.
    ReleaseAll(chosen->holder);
    ++count;
    if (shed)
      shed(*chosen);
  }
  return count;
}

// Ranks holders by what their member holds in total, not by their own amount. An account's holders
// have no member and all count as 0 here, so the oldest of them is chosen.
std::optional<LedgerPool::Shed> LedgerPool::OldestOfLargestMember(
    const std::string& key,
    const PrincipalState& state,
    const std::function<bool(const std::string& member, size_t held)>&
        may_shed_member,
    const std::function<bool(LedgerHolderId)>& spare) const {
  const Holder* best = nullptr;
  LedgerHolderId best_id = 0;
  size_t best_member_held = 0;
  for (const auto& [id, holder] : state.holders) {
    if (holder->held == 0 || (spare && spare(id)))
      continue;
    size_t member_held = 0;
    if (!holder->principal.member.empty()) {
      auto member = state.members.find(holder->principal.member);
      if (member != state.members.end())
        member_held = member->second;
    }
    if (!may_shed_member(holder->principal.member, member_held))
      continue;
    // With a strict `<`, holders with the same stamp leave the lower id chosen.
    if (!best || member_held > best_member_held ||
        (member_held == best_member_held && holder->since < best->since)) {
      best = holder;
      best_id = id;
      best_member_held = member_held;
    }
  }
  if (!best)
    return std::nullopt;
  return Shed{key, best->principal.member, best_id, best->held};
}

std::optional<LedgerPool::Shed> LedgerPool::ChooseShedFor(
    const Principal& newcomer,
    size_t amount,
    const std::function<bool(LedgerHolderId)>& spare) const {
  const size_t held = HeldBy(newcomer);
  auto own = principals_.find(newcomer.key);
  size_t member_held = 0;
  if (own != principals_.end() && !newcomer.member.empty()) {
    auto member = own->second.members.find(newcomer.member);
    if (member != own->second.members.end())
      member_held = member->second;
  }
  // An address at its own cap within its group gets nothing from anybody.
  if (!newcomer.is_user() && limits_.member_share != 0 &&
      member_held + amount > limits_.member_share)
    return std::nullopt;

  // Others give way only to a newcomer that stays within its share: with a share of 10, holding 9
  // and asking 1 passes, holding 10 does not and goes on to its own group below.
  if (held + amount <= ShareOf(newcomer)) {
    // When all holders of one principal are spared, the next largest is tried, as long as it would
    // give way too.
    for (const auto* entry : ByHoldings()) {
      // Sorted: nobody further on holds more.
      if (!GivesWayTo(entry->second.held, held, amount))
        break;
      if (entry->first == newcomer.key)
        continue;
      if (auto shed = OldestOfLargestMember(
              entry->first, entry->second,
              [](const std::string&, size_t) { return true; }, spare))
        return shed;
    }
  }

  // One level down: a busy group makes room for a neighbour of its own.
  if (newcomer.is_user() || newcomer.member.empty() ||
      own == principals_.end())
    return std::nullopt;
  // Reached also when the group is within its share but no other principal yielded a holder. Here
  // the members' totals are weighed: with addresses at 5 and 0, the empty one asking 1 gets the
  // oldest place of the other.
  return OldestOfLargestMember(
      own->first, own->second,
      [&](const std::string& member, size_t held) {
        return member != newcomer.member &&
               GivesWayTo(held, member_held, amount);
      },
      spare);
}
