// What each client holds of a door's shared pools, summed over everything it
// holds them through: its connections, channels, sessions and, once logged
// in, every session of its account.
//
// A pool (connections without a session, monitored items, bytes held for
// sending, ...) has a size, a share and a reserve. The share is what one
// principal may hold of it, so that however a client spreads itself over
// connections, addresses of its group or sessions, the others always find
// room; the reserve is the part of the size that only principals with full
// rights (root's AccessRights) may take, so that an administrator always
// gets in beside ordinary users who hold all they may.
//
// A principal is the user account once a client has logged in, and before
// that the group of its source address: an IPv4 /24 or an IPv6 /48
// (`net::WidePrefixKey`). Within a group, one address (an IPv4 /32, an IPv6
// /64: `net::AddressKey`) is a member; a pool may also bound what one member
// holds of its group's share, so that a neighbour in the same /24 keeps
// room too.
//
// Shares are caps: a principal never takes more than its share. What
// guarantees a newcomer its place is the rule of the largest: when a pool
// whose holders can be shed (connections without a session, held bytes,
// queued output) is full, a principal that asks takes a place from the
// principal holding the most in total, whatever the shares, as long as that
// one would still hold at least as much as the asker once the place has
// moved; among the members (addresses) of a group the same rule holds one
// level down, so that a neighbour in a busy /24 still gets in. Two holding
// as much, or one place apart, thus never take places back and forth, each
// move closing a connection. A newcomer holding nothing is the exception:
// it takes the oldest place of one holding what it asks, so that a crowd of
// principals holding one place each cannot lock everybody out. A pool past
// its size (what is held already, such as bytes that arrived, is charged
// and never refused) sheds from the principal holding the most until it
// fits again (`ShedUntilWithinSize`). Pools whose holders cannot be shed
// (sessions, items, subscriptions) keep their shares and reserves only.
// Holders are the door's own objects (a connection, a channel, a session),
// named by an id the door chooses. A holder gives back no more than it
// holds: a door that does has lost count. A debug build stops there; a
// release build gives back what the holder held and no more, so that no sum
// wraps and the other holders keep theirs, and writes an Error naming the
// pool and the principal (at most one line a minute a pool, with the count).
//
// Each door owns its pools and keeps their limits in one struct of its own.
// A pool is not thread-safe: its owner serialises every call, the calls
// back from `ShedUntilWithinSize` included (they run on the caller's thread,
// inside its call, and may give back or forget holders of the same pool).
// The operator door's pools (connections without a session, held bytes,
// detached output, item and subscription places) live on the io thread.
// The OPC UA endpoint's pre-session and held-bytes pools live on the
// stack's thread; its session, subscription and item pools (`ClientPools`)
// are reached from the stack's thread and the io thread under their
// owner's mutex, and so is its notification budget (`NotificationBudget`),
// which calls no holder back while its mutex is held. The clock is the
// door's: holders are stamped with the time the door passes in.

#ifndef SERVER_LEDGER_CLIENT_LEDGER_H_
#define SERVER_LEDGER_CLIENT_LEDGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time/time.h"
#include "server/logging/log_rate_limiter.h"

// Who holds something: an account or an address group.
struct Principal {
  // The account of a logged-in client; `user_key` is any stable text of the
  // door's (the user's node id).
  static Principal ForUser(std::string_view user_key, bool full_rights);
  // The group of a client's source address, before login. Text that is no
  // address (a pipe's name, an empty one) is a group of its own.
  static Principal ForAddress(std::string_view remote_address);
  // The sessions of no user (OPC UA's anonymous ones), counted as one.
  static Principal ForAnonymous() { return ForUser("(anonymous)", false); }

  bool is_user() const { return key.starts_with("user:"); }

  // "user:<user key>" or "net:<wide prefix>".
  std::string key;
  // The address within its group; empty for an account.
  std::string member;
  bool full_rights = false;

  friend bool operator==(const Principal&, const Principal&) = default;
};

using LedgerHolderId = uint64_t;

class LedgerPool {
 public:
  struct Limits {
    // What the pool holds in all.
    size_t size = 0;
    // What one principal may hold; 0 for no share of its own (the size).
    size_t share = 0;
    // Of the size, what only principals with full rights may take; what they
    // hold counts against it first.
    size_t reserve = 0;
    // What one member of an address group may hold of its group's share; 0
    // for none beyond the share.
    size_t member_share = 0;
  };

  enum class Verdict {
    kTaken,
    // The principal (or its member) holds its share.
    kOverShare,
    // The pool (for an ordinary principal: the part outside the reserve)
    // is full.
    kFull,
  };

  struct Shed {
    std::string principal;
    // The address within the group, empty for an account.
    std::string member;
    LedgerHolderId holder = 0;
    size_t held = 0;
  };

  // Whether the pool keeps its principals in the order of what they hold,
  // and by principal its holders that may shed, for `Largest` and
  // `LargestThatMayShed`: a charge then costs a few set updates more, and
  // asking for the largest costs a lookup, never a walk of the principals.
  enum class Order { kNone, kByHoldings };

  // `name` says which pool in the log ("OPC UA channels without a session").
  explicit LedgerPool(Limits limits,
                      std::string name = {},
                      Order order = Order::kNone);
  LedgerPool(const LedgerPool&) = delete;
  LedgerPool& operator=(const LedgerPool&) = delete;

  const Limits& limits() const { return limits_; }
  const std::string& name() const { return name_; }
  // New limits hold for what is taken from now on; what is held stays.
  void set_limits(const Limits& limits) { limits_ = limits; }

  // Whether `who` may take `amount` more, and if so takes it for `holder`.
  Verdict Take(const Principal& who,
               LedgerHolderId holder,
               size_t amount = 1,
               base::TimeTicks now = {});
  // What `Take` would answer, taking nothing. `amount` 0 asks whether `who`
  // is past its share or the pool past what it leaves `who`.
  Verdict Check(const Principal& who, size_t amount = 1) const;
  // What `who` may still take: the least of what its share leaves it (for
  // an address, also what its part of its group's share leaves it) and
  // what the pool leaves it. For an ordinary principal the pool ends where
  // the part of the reserve not yet held by full rights begins; principals
  // with full rights find that part free even when others were charged
  // past the size. 0 at or past either.
  size_t RoomFor(const Principal& who) const;

  // Charges what is held already (bytes that arrived or wait to be sent):
  // never refused; `ChooseShed` tells whom to shed when the pool is past its
  // size. A holder charged for another principal, or for another member of
  // the same group, moves there with what it held.
  void Charge(const Principal& who,
              LedgerHolderId holder,
              size_t amount,
              base::TimeTicks now = {});
  // Gives back `amount` of what `holder` holds, never more than it holds;
  // a holder the pool does not know (it never took anything) is ignored.
  void Release(LedgerHolderId holder, size_t amount);
  // Gives back all `holder` holds; it is forgotten.
  void ReleaseAll(LedgerHolderId holder);
  // Sets what `holder` holds (charging or releasing the difference).
  void Set(const Principal& who,
           LedgerHolderId holder,
           size_t amount,
           base::TimeTicks now = {});
  // What `holder` holds moves to another principal (a login moves a
  // connection from its address group to its account). Never refused: the
  // holder was let in already; the door may shed past the size.
  void Move(LedgerHolderId holder, const Principal& to);

  size_t total() const { return total_; }
  bool over_size() const { return total_ > limits_.size; }
  // What principals with full rights hold.
  size_t full_rights_held() const { return full_held_; }
  size_t HeldBy(const Principal& who) const;
  size_t HeldByKey(std::string_view principal_key) const;
  // What `who`'s address (its member) holds within its group; 0 for an
  // account.
  size_t HeldByMember(const Principal& who) const;
  size_t HeldByHolder(LedgerHolderId holder) const;
  std::optional<Principal> PrincipalOf(LedgerHolderId holder) const;
  size_t principal_count() const { return principals_.size(); }
  size_t holder_count() const { return holders_.size(); }

  // The holder to shed from a pool past its size: of the principal holding
  // the most of it in total, whatever the shares, the holder holding the
  // most, the newest of equals. Holders for which `spare` answers true are
  // passed over (a handshake still in progress, say); then the next
  // principal is asked. Nullopt when every holder is spared.
  std::optional<Shed> ChooseShed(
      const std::function<bool(LedgerHolderId)>& spare = {}) const;

  // Sheds until the pool is within its size: each round the holder
  // `ChooseShed` names, passing over those `spare` answers true for while
  // any other is left, and taking them too once only they are left. The
  // holder is given back whole, then handed to `shed` (the door closes or
  // drops what it held); `shed` may call the pool. Returns how many went.
  size_t ShedUntilWithinSize(
      const std::function<void(const Shed&)>& shed,
      const std::function<bool(LedgerHolderId)>& spare = {});

  // The holder to shed so that `newcomer` gets `amount` of a full pool (or,
  // for a group at its share, so that one of its addresses gets in beside
  // the others). Within its share: of the principals other than the
  // newcomer that would still hold at least as much as it once `amount`
  // has moved, the one holding the most; within that one, the member
  // (address) holding the most; of that member's holders, the oldest. When
  // no other principal qualifies, or the newcomer's group is at its share,
  // the same one level down: the member of the newcomer's own group holding
  // the most, when it would still hold at least as much as the newcomer's
  // address. A newcomer (or address) holding nothing takes from one that
  // holds at least `amount`. `amount` 0 (what is charged already) takes
  // from one holding more. Nullopt when nobody may be shed for it.
  std::optional<Shed> ChooseShedFor(
      const Principal& newcomer,
      size_t amount = 1,
      const std::function<bool(LedgerHolderId)>& spare = {}) const;

  // The share that holds for `who` (the size when the pool has none).
  size_t ShareOf(const Principal& who) const;

  // Whether what `holder` holds may be shed (true for a new holder): a
  // holder whose owner says all it holds must stay is passed over by
  // `LargestThatMayShed` until it says otherwise. Kept while the holder
  // holds something; a holder given back whole and charged again may shed.
  void SetMayShed(LedgerHolderId holder, bool may_shed);

  // The pools that keep their order (`Order::kByHoldings`) answer these;
  // the others answer nullopt.
  struct Holding {
    // Points into the pool: valid until its next change.
    std::string_view principal;
    size_t held = 0;
  };
  // The principal holding the most, the first key of equals; nullopt when
  // nobody holds anything.
  std::optional<Holding> Largest() const;
  struct MayShed {
    Holding principal;
    // Of its holders that may shed, the one holding the most, the newest
    // id of equals.
    LedgerHolderId holder = 0;
    size_t held = 0;
  };
  // Of the principals with a holder that holds something and may shed,
  // the one holding the most (in total, whatever its holders that may not
  // shed hold): `preferred` among those holding as much, else the first
  // key of them.
  std::optional<MayShed> LargestThatMayShed(
      std::string_view preferred = {}) const;

  // Whether the pool's sums agree with its holders: each principal's and
  // member's with its holders', the total and full rights' with all, and
  // the order with the holdings. Walks every holder: for tests, fuzz
  // targets and a debug build's checks.
  bool books_agree() const;

 private:
  // (held, id), the most first, the newest id of equals.
  using HolderRanks =
      std::set<std::pair<size_t, LedgerHolderId>, std::greater<>>;
  // (held, principal key), the most first, the first key of equals; the
  // key points at the principal's own in `principals_`.
  struct RankOrder {
    bool operator()(const std::pair<size_t, std::string_view>& a,
                    const std::pair<size_t, std::string_view>& b) const {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    }
  };
  using PrincipalRanks =
      std::set<std::pair<size_t, std::string_view>, RankOrder>;

  struct Holder {
    Principal principal;
    size_t held = 0;
    base::TimeTicks since;
    bool may_shed = true;
    // In an ordered pool, its entry in its principal's `may_shed` while it
    // holds something and may shed.
    std::optional<HolderRanks::iterator> rank;
  };
  struct PrincipalState {
    size_t held = 0;
    std::map<std::string, size_t, std::less<>> members;
    std::map<LedgerHolderId, Holder*> holders;
    // In an ordered pool: its holders that hold something and may shed,
    // and its entries in `by_holdings_` (while it holds something) and in
    // `may_shed_by_holdings_` (while `may_shed` is not empty).
    HolderRanks may_shed;
    std::optional<PrincipalRanks::iterator> rank;
    std::optional<PrincipalRanks::iterator> may_shed_rank;
  };
  using PrincipalEntry = std::pair<const std::string, PrincipalState>;
  // What `Unrank` took out of the order, for `Rank` to file again: the
  // nodes are reused, each put back beside where it was (a change of a few
  // seldom moves it far), so that a charge allocates nothing.
  struct Unranked {
    HolderRanks::node_type holder;
    HolderRanks::iterator holder_next;
    PrincipalRanks::node_type principal;
    PrincipalRanks::iterator principal_next;
    PrincipalRanks::node_type may_shed;
    PrincipalRanks::iterator may_shed_next;
  };

  // What is left for `who` of its share and of the pool, and whether it
  // is past either already.
  struct Headroom {
    size_t share = 0;
    size_t pool = 0;
    bool past_share = false;
    bool past_pool = false;
  };
  Headroom HeadroomOf(const Principal& who) const;

  Holder& HolderFor(const Principal& who,
                    LedgerHolderId holder,
                    base::TimeTicks now);
  void Add(LedgerHolderId id, Holder& holder, size_t amount);
  void Subtract(LedgerHolderId id, Holder& holder, size_t amount);
  void Forget(LedgerHolderId id);
  // Takes `holder` and its principal out of the order before a change of
  // what they hold or of `may_shed`, and files them again after it.
  Unranked Unrank(PrincipalEntry& principal, Holder& holder);
  void Rank(PrincipalEntry& principal, LedgerHolderId id, Holder& holder,
            Unranked& unranked);
  // Forgets a principal whose last holder went.
  void ErasePrincipal(
      std::map<std::string, PrincipalState, std::less<>>::iterator it);
  // The principals, largest first.
  std::vector<const std::pair<const std::string, PrincipalState>*>
  ByHoldings() const;
  // Of `state`'s holders not spared (and of `member` only, when not
  // empty), the one whose member holds the most, the oldest of equals.
  std::optional<Shed> OldestOfLargestMember(
      const std::string& key,
      const PrincipalState& state,
      const std::function<bool(const std::string& member, size_t held)>&
          may_shed_member,
      const std::function<bool(LedgerHolderId)>& spare) const;

  Limits limits_;
  const std::string name_;
  const Order order_;
  // When the last Error about a miscount was written, and how many since.
  LogRateLimiter miscounts_;
  size_t total_ = 0;
  // What principals with full rights hold.
  size_t full_held_ = 0;
  std::unordered_map<LedgerHolderId, Holder> holders_;
  std::map<std::string, PrincipalState, std::less<>> principals_;
  // In an ordered pool: the principals holding something, and those of
  // them with a holder that holds something and may shed.
  PrincipalRanks by_holdings_;
  PrincipalRanks may_shed_by_holdings_;
};

#endif  // SERVER_LEDGER_CLIENT_LEDGER_H_
