// The one admission rule of the server's doors (the operator door and the
// OPC UA stack): which new connection gets a place among those without a
// session, whose place it takes when they are full, and what a connection
// that comes to nothing, or a login, changes for its address.
//
// A place is held from the accept until the login (an OPC UA session
// activated on the channel), and again from a log-off (the session's end).
// The rule, for a new connection from an address of a group (an IPv4 /24,
// an IPv6 /48):
// - Hard caps on all connections (`max_connections`, and per address
//   `max_connections_per_address`), where a door has them: they bound file
//   descriptors, not who is served, and refuse whatever else holds.
// - A free place is never refused, whoever holds the rest: the shares of a
//   group and of an address decide only whose place a newcomer takes when
//   the places are full.
// - When they are full, the newcomer takes the oldest place, not spared, of
//   the group holding the most, of its address holding the most, as long
//   as that group still holds at least as much as the newcomer's once the
//   place has moved (a newcomer holding nothing takes from any group holding
//   one): two holding as much never take places back and forth. The
//   newcomer's own group counts only its places not spared, so that a
//   second station of a /24 arriving while the first is in its login gets
//   in too. A group at its share, or a newcomer no other group gives way
//   to, takes from an address of its own group holding more than the
//   newcomer's. An address at its share, past its rate
//   (`ConnectionRate::WithinRate`), or holding as many connections come to
//   nothing as `abandoned_by_address`, takes only its own oldest place.
//   When nothing else may go, any newcomer takes the oldest place whose
//   client waits on it (see below) of an address that is hurried or gives
//   up, of the group holding the most: a NAT past its rate beside a crowd
//   giving up its channels gets in.
// - A place is spared while its login is under way: the door says so (a
//   login being answered), or it is younger than `grace` counted from its
//   connect (never from a later log-off), its address and group hold no
//   more than their shares, and they neither open connections in a hurry
//   nor give them up (`ConnectionRate`).
//   Places younger than `preferred_age` go only when no older one may.
//   While the whole door sees connections given up (`abandoned_by_door`),
//   or its own group gives up, a place keeps only `least_grace`, unless its
//   own address gives up too. A place keeps no grace at all while the door
//   says it waits on its client (a connection that went silent before its
//   login: an honest client sends its next step at once, and a crowd
//   waiting before each login, or turning places over faster than
//   `least_grace`, would otherwise keep every one). Last, a newcomer whose
//   address holds nothing takes from an address holding two places or
//   more, whatever their age: no client logs in on that many at once.
// - Refusal pressure: each refusal adds 1 to the pressure of its group and
//   of its address, and so does a newcomer that got in only by taking a
//   place of its own group (a crowd of one /24 turning its own places
//   over); a pressure halves every `pressure_half_life`. A crowd reopening
//   each place the instant it is refused or taken keeps its groups
//   pressing hard, and leaves no moment at which a client retrying at a
//   human pace finds a place; so, when every place is held and none of
//   the above finds one, a newcomer takes a place, spared or not, of a
//   group pressing at least 2 and more than twice as hard as its own
//   (whatever the newcomer's rate), unless the door says its login is
//   under way, or one address of that group presses more than half of it
//   (a NAT retrying, whose address's share and rate bound it already, and
//   whose neighbours are no crowd). The place whose client waits on it
//   goes first, then one of the group pressing hardest, then the oldest.
//   The other way round, a newcomer
//   pressing hard spares a young place whose client is at work on it
//   (does not wait on it) of a group pressing less than half as hard: a
//   station that took a crowd's place keeps it through its login. Groups
//   pressing about as hard never take from each other by pressure, and
//   where nobody is refused nothing changes. The table of pressures keeps
//   `pressure_keys` groups and addresses at most, and forgets one once its
//   pressure has decayed below one half; while it is full, a newcomer of a
//   group not in it counts as pressing hard, never as fresh.
// - What comes to nothing counts against its address and group for the
//   rate's abandoned interval: a connection given up before its login, one
//   taken for a newcomer once silent or past its grace (not a young one
//   whose client was at work on its login), and a session ended within
//   `short_session` of its start when the connection goes on without one (a
//   second session on it, or its close `grace` or more after that session): an
//   honest client logging off closes its connection with its session, and a
//   short visit costs it nothing. A login gives back what its connect spent of
//   the rate, once per connection.
// - A refusal spends no rate and takes no place (an honest client retrying
//   is never hurried by it): it only adds to its group's pressure.
// - The line: a door may keep a refused newcomer unanswered for up to
//   `max_wait` (`Wait`), `waiting` of them at most, instead of answering
//   it at once. Each place that frees (a login, a close) goes at once to a
//   waiter, whatever its refusal; and a place a newcomer would take goes
//   instead to a waiter refused only because every place was held
//   (`kFull`), when that waiter's group holds and waits no more than the
//   newcomer's (the newcomer is refused then). Of the waiters, the one
//   whose group holds the fewest places, counting its waiters ahead of it,
//   goes first, then the one waiting longest. What a group holds counts,
//   here and for the line, none of the places of its addresses that give
//   up their own connections: a crowd's neighbours in root's /24 would put
//   root behind every waiter of the crowd. A crowd that reopens each
//   place the instant it frees, or turns places over among itself, then
//   finds the place gone to whoever waited, and its own reopening is
//   bounded by its own connections: each either holds a place or waits.
//   When the line is full, a newcomer takes the place in it of the newest
//   waiter of the group holding and waiting the most, when that group
//   would still hold and wait at least as much once it moved; the waiter
//   is refused then. Waiters hold sockets: the line stays within the caps
//   on all connections, and a newcomer admitted at a cap refuses the
//   newest waiter instead of being refused itself. Each time the door
//   moves the line on (`MoveLine`, a few times a second), the waiters
//   refused for a full door try again, in turn, for a place as a newcomer
//   would (a silent one, one of a group holding the most); and those whose
//   wait ran out are refused. A newcomer from an address a user with
//   full rights (root) logged in from within `login_memory` goes before
//   every other in the line, and, the line full, takes the place in it of
//   the newest waiter of a lower rank; then, the same way, one from a
//   group (/24) any user logged in from (a NAT's or a plant's next
//   station, those waiting already too from that login on): a crowd spread
//   over more /24s than any rule can tell from root's, one address each,
//   otherwise keeps every try of theirs a lottery ticket among its own.
//   A crowd earns neither rank without a password (an anonymous session
//   earns none). A waiter given a place keeps it for
//   `least_grace` while its client is at work on it, whatever its address's
//   rate: it waited its turn (a NAT's station, hurried as its neighbours
//   start together, lost the place to the crowd's next connection). So does
//   a newcomer of a rank, unless its address gives up its connections (the
//   NAT's next stations once its first is in).
//
// Holders are the door's connections, named by an id the door chooses;
// the door tells every connect, login, log-off and close. What this keeps
// is bounded by the door's connections, the rate's table and the table of
// pressures.
//
// Not thread-safe: the door's owner serialises every call (the operator
// door on the io thread, the OPC UA stack on its thread), on its own clock.

#ifndef SERVER_LEDGER_ADMISSION_H_
#define SERVER_LEDGER_ADMISSION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time/time.h"
#include "server/ledger/client_ledger.h"
#include "server/ledger/connection_rate.h"

struct AdmissionLimits {
  // Places without a session, and what one group and one address of it may
  // hold of them when they are full.
  size_t places = 1024;
  size_t group_share = 256;
  size_t address_share = 128;
  ConnectionRateLimits rate;
  // A place is spared this long after its connect (see above).
  base::TimeDelta grace = base::TimeDelta::FromSeconds(1);
  // Places younger than this go only when no older one may (at least
  // `grace`).
  base::TimeDelta preferred_age = base::TimeDelta::FromSeconds(1);
  base::TimeDelta least_grace = base::TimeDelta::FromMilliseconds(250);
  // A session ended within this of its start came to nothing.
  base::TimeDelta short_session = base::TimeDelta::FromSeconds(10);
  // All connections, with or without a session, and from one address; 0
  // for none.
  size_t max_connections = 0;
  size_t max_connections_per_address = 0;
  // The refusal pressure of a group or address halves in this; the table
  // keeps this many of them at most (an entry costs about 100 bytes).
  base::TimeDelta pressure_half_life = base::TimeDelta::FromSeconds(1);
  size_t pressure_keys = 16384;
  // How long a refused newcomer may wait in the line, and how many wait;
  // 0 for no line.
  base::TimeDelta max_wait = base::TimeDelta::FromSeconds(1);
  size_t waiting = 64;
  // The addresses a user with full rights logged in from go first in the
  // line, then the groups (/24s) any user logged in from: this many of
  // each at most, each for this long after its last such login.
  size_t full_rights_addresses = 1024;
  size_t user_groups = 4096;
  base::TimeDelta login_memory = base::TimeDelta::FromHours(24);
};

class Admission {
 public:
  using Limits = AdmissionLimits;
  // Whether the login of the door's connection `id` is under way now, by
  // what only the door knows (a login being answered).
  using UnderWay = std::function<bool(LedgerHolderId id)>;
  // Whether the door's connection `id` waits on its client now: all it
  // sent was answered a while ago, and it sent nothing since (a channel
  // that opened and went silent). Such a place keeps no grace.
  using WaitsOnClient = std::function<bool(LedgerHolderId id)>;

  enum class Refusal {
    kNone,
    // The hard caps on all connections.
    kConnections,
    kAddressConnections,
    // Every place held, and none the newcomer may take.
    kFull,
    kGroupShare,
    kAddressShare,
    // Past its rate, or its address keeps leaving connections that come to
    // nothing, and none of its own places may go.
    kRate,
    kAbandoning,
  };
  // A short name of the limit, for the door's Warning ("whole", "rate").
  static const char* RefusalName(Refusal refusal);

  struct Decision {
    Refusal refusal = Refusal::kNone;
    // The door's connection whose place the newcomer takes: the door closes
    // it. Its place is given back and it is forgotten here already. Set on
    // a refusal too, when the place went to a waiter instead
    // (`TakeAdmitted`).
    std::optional<LedgerHolderId> take;
    std::string taken_address;
    bool admitted() const { return refusal == Refusal::kNone; }
  };

  explicit Admission(Limits limits = {}, std::string name = {});
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  const Limits& limits() const { return limits_; }
  // New limits hold from now on; what is held and spent stays.
  void set_limits(const Limits& limits);

  // What `Admit` would answer, changing nothing.
  Decision Check(const std::string& address, base::TimeTicks now,
                 const UnderWay& under_way = {},
                 const WaitsOnClient& waits = {}) const;
  // Admits a new connection `id` from `address` (numeric text) at `now`,
  // or refuses it, changing nothing then.
  Decision Admit(const std::string& address, LedgerHolderId id,
                 base::TimeTicks now, const UnderWay& under_way = {},
                 const WaitsOnClient& waits = {});
  // After `Admit` refused newcomer `id` with `refusal`: whether it waits in
  // the line (the door keeps it unanswered), or is refused now; and a
  // waiter whose place in the line it took, refused now with its refusal.
  struct Queued {
    bool waits = false;
    std::optional<LedgerHolderId> displaced;
    Refusal displaced_refusal = Refusal::kNone;
  };
  Queued Wait(const std::string& address, LedgerHolderId id, Refusal refusal,
              base::TimeTicks now);
  // What the line decided: the waiters given a place (each now a
  // connection holding it: the door starts them), the connections whose
  // place went to a waiter (the door closes them; forgotten here already),
  // and the waiters refused (the door refuses them), each oldest first.
  struct LineMoves {
    std::vector<LedgerHolderId> admitted;
    std::vector<LedgerHolderId> taken;
    std::vector<std::pair<LedgerHolderId, Refusal>> refused;
    bool empty() const {
      return admitted.empty() && taken.empty() && refused.empty();
    }
  };
  // Moves the line on at `now`: waiters whose wait ran out are refused,
  // and those refused for a full door try again in turn. Returns what was
  // decided since the last call of either.
  LineMoves MoveLine(base::TimeTicks now, const UnderWay& under_way = {},
                     const WaitsOnClient& waits = {});
  // What was decided since the last call (places that freed went to
  // waiters at once).
  LineMoves TakeMoves() { return std::exchange(moves_, {}); }
  size_t waiting_count() const { return line_.size(); }
  bool Waits(LedgerHolderId id) const;

  // Who logged in: nobody in particular (an anonymous session), a user,
  // a user with full rights.
  enum class Login { kAnonymous, kUser, kFullRights };
  // Its login (a session activated on it): its place is given back, and,
  // the first time, what its connect spent of the rate. A user's login
  // marks its group as one users work from, a login with full rights its
  // address as one such a user works from (each remembered apart, so
  // that ordinary users cannot push root's addresses out).
  void LoggedIn(LedgerHolderId id, base::TimeTicks now,
                Login login = Login::kAnonymous);
  // Whether a user with full rights logged in from `address` within
  // `login_memory`.
  bool FullRightsFrom(const std::string& address, base::TimeTicks now) const;
  // 2 when a user with full rights logged in from `address` within
  // `login_memory`, 1 when any user did from its group, else 0: the
  // waiters of a higher rank go first in the line.
  int RankOf(const std::string& address, base::TimeTicks now) const;
  int RankOf(const Principal& who, base::TimeTicks now) const;
  // Its log-off (the session's end): it holds a place again, never refused.
  // True when the places are past their number now: the door closes it.
  bool LoggedOff(LedgerHolderId id, base::TimeTicks now);
  // The connection closed: by its client before its login (`given_up`,
  // counted against its address and group), or otherwise. A waiter closed
  // leaves the line.
  void Closed(LedgerHolderId id, base::TimeTicks now, bool given_up);

  const LedgerPool& places() const { return places_; }
  const ConnectionRate& rate() const { return rate_; }
  size_t connection_count() const { return connections_.size(); }
  size_t ConnectionsFrom(const std::string& address) const;
  bool Knows(LedgerHolderId id) const { return connections_.count(id) != 0; }
  // Whether `id` holds a place without a session.
  bool WithoutSession(LedgerHolderId id) const;
  // The refusal pressure of `address`'s group at `now` (0 when not in the
  // table), and the groups and addresses the table keeps.
  double Pressure(const std::string& address, base::TimeTicks now) const;
  size_t pressure_count() const { return pressures_.size(); }

 private:
  // Each address and group with a connection here: what it holds, and its
  // rate's marks, read again only after the rate changed for it, so that a
  // decision asks nothing of the rate's table per held place.
  struct Group {
    size_t addresses = 0;
    size_t places = 0;
    mutable bool stale = true;
    mutable ConnectionRate::Marks marks;
    // Its refusal pressure in decision `pressure_decided`, and whether
    // that is mostly one address's.
    mutable uint64_t pressure_decided = 0;
    mutable double pressure = 0;
    mutable bool one_address = false;
    // Its places held by addresses that give up their own connections, as
    // of tally `forfeit_tally` (see `Standing`).
    mutable uint64_t forfeit_tally = 0;
    mutable size_t forfeit = 0;
  };
  struct Address {
    Principal who;
    Group* group = nullptr;
    size_t connections = 0;
    size_t places = 0;
    mutable bool stale = true;
    mutable ConnectionRate::Marks marks;
    // The decision whose standing `standing_*` hold.
    mutable uint64_t decided = 0;
    mutable bool hurried = false;
    mutable bool own_abandoning = false;
    // Its own address alone, whatever its group does.
    mutable bool alone_abandoning = false;
  };
  struct Connection {
    Address* address = nullptr;
    base::TimeTicks connected;
    base::TimeTicks session_since;
    bool without_session = true;
    bool refunded = false;
    // Given its place from the line, or from an address of a rank (a
    // user logged in from it or its group) when it came.
    bool from_line = false;
    bool ranked = false;
    // Its sessions so far, and the end of its only one when that was
    // short and is not counted yet (see `LoggedOff`).
    size_t sessions = 0;
    base::TimeTicks short_ended;
    const Principal& who() const { return address->who; }
  };

  // The decision for a newcomer `who`, or for a waiter of the line in its
  // turn.
  Decision Decide(const Principal& who, bool waiter, base::TimeTicks now,
                  const UnderWay& under_way, const WaitsOnClient& waits) const;
  // Whether connection `id`, taken for a newcomer or a waiter, came to
  // nothing: its client went silent, or it outlived its grace. A young
  // place whose client was at work on its login (a hurried NAT's station)
  // was lost, not given up: counting it would refuse the NAT's next
  // stations "given up".
  bool TakenCameToNothing(LedgerHolderId id, base::TimeTicks now,
                          const WaitsOnClient& waits) const;
  // Counts the short session that `connection` ended, if not yet counted,
  // as a connection given up.
  void CountShortSession(Connection& connection, base::TimeTicks now);
  // Closes connection `id`, giving nothing to the line.
  void CloseConnection(LedgerHolderId id, base::TimeTicks now, bool given_up);
  std::optional<LedgerHolderId> PlaceFor(const Principal& who, bool own_only,
                                         base::TimeTicks now,
                                         const UnderWay& under_way,
                                         const WaitsOnClient& waits) const;
  // The address's standing in decision `decision` (hurried, abandoning by
  // itself or its group), its marks read again when stale.
  void Stand(const Address& address, bool table_full, uint64_t decision,
             base::TimeTicks now) const;
  // Where nothing else is found: the place of a group pressing far harder
  // than the newcomer's (see above).
  std::optional<LedgerHolderId> PressedPlaceFor(
      const Principal& who, base::TimeTicks now, const UnderWay& under_way,
      const WaitsOnClient& waits) const;
  // The decayed pressure of group `key` at `now`: 0 when not in the table,
  // or, for a newcomer while the table is full, pressing without bound.
  double PressureOf(const std::string& key, base::TimeTicks now,
                    bool newcomer) const;
  // A refusal of a connection of `who` (its group and its address); and
  // the sweep forgetting the keys whose pressure has decayed away.
  void Refused(const Principal& who, base::TimeTicks now);
  struct PressureEntry;
  PressureEntry* Press(const std::string& key, base::TimeTicks now);
  // Keeps `peak_` at least every pressure in the table.
  void RaisePeak(double value, base::TimeTicks now);
  void SweepPressures(base::TimeTicks now);
  // The rate changed for `who`'s address and group.
  void Touched(const Principal& who);
  Address& AddressOf(const Principal& who);
  void HoldPlace(Connection& connection, LedgerHolderId id,
                 base::TimeTicks now);
  void GivePlaceBack(Connection& connection, LedgerHolderId id);
  void Forget(LedgerHolderId id);
  // The line: one refused newcomer kept unanswered.
  struct Waiter {
    LedgerHolderId id = 0;
    Principal who;
    Refusal refusal = Refusal::kNone;
    base::TimeTicks since;
    // `RankOf` its address when it came, raised by a user's login from its
    // group or address since.
    int rank = 0;
  };
  // What `group` holds, in the line's eyes: not the places of its addresses
  // that give up their own connections (a crowd's in root's /24 would
  // otherwise put root last in the line); all of them for one of its own
  // refused so (`refusal`).
  size_t Standing(const Group& group, base::TimeTicks now,
                  Refusal refusal = Refusal::kNone) const;
  // Counts each group's forfeit places again when places or rates changed.
  void TallyForfeits(base::TimeTicks now) const;
  // What the group of `who` holds (`Standing`) and has waiting, but for
  // the waiters refused for giving up their own connections; all of both
  // when `who` was refused so.
  size_t HeldAndWaiting(const Principal& who, base::TimeTicks now,
                        Refusal refusal = Refusal::kNone) const;
  // The index in `line_` of the waiter to go first, among those refused
  // only for a full door when `full_only` and not in `skip`, and its
  // group's standing (held, and its waiters ahead of it); none when nobody
  // qualifies.
  std::optional<size_t> Fairest(
      base::TimeTicks now, bool full_only, size_t* standing,
      const std::vector<LedgerHolderId>* skip = nullptr) const;
  // Whether `connection` was given its place from the line, or came from
  // an address of a rank, within `least_grace`: it keeps it while its
  // client is at work on it.
  bool InItsTurn(const Connection& connection, base::TimeTicks now) const;
  // Makes waiter `index` a connection holding a place.
  void AdmitWaiter(size_t index, base::TimeTicks now);
  // Refuses the newest waiters while the waiters' sockets pass the caps on
  // all connections (in all, or from `who`'s address) after an admission.
  void KeepWaitersWithinCaps(const Principal& who);
  // Makes a connection `id` of `who`, holding a place.
  void AdmitConnection(const Principal& who, LedgerHolderId id,
                       base::TimeTicks now);
  // Gives the free places to waiters.
  void FillFromLine(base::TimeTicks now);
  void RemoveWaiter(size_t index);

  Limits limits_;
  LedgerPool places_;
  ConnectionRate rate_;
  std::unordered_map<LedgerHolderId, Connection> connections_;
  // By `Principal::member` and `Principal::key`; each kept while a
  // connection of its own is.
  std::unordered_map<std::string, Address> addresses_;
  std::unordered_map<std::string, Group> groups_;
  mutable uint64_t decisions_ = 0;
  // Changes of places and rates, and the forfeit tally's: its number, the
  // change and the time it was counted at.
  uint64_t changes_ = 1;
  mutable uint64_t tallies_ = 0;
  mutable uint64_t tallied_changes_ = 0;
  mutable base::TimeTicks tallied_at_;
  // By `Principal::key` and `Principal::member`: a group's or an
  // address's pressure as of `at`.
  struct PressureEntry {
    double value = 0;
    base::TimeTicks at;
    // A group's: the pressure of its address pressing hardest, as of
    // `top_at`.
    double top = 0;
    base::TimeTicks top_at;
  };
  std::unordered_map<std::string, PressureEntry> pressures_;
  // No pressure in the table is higher than this, decayed.
  PressureEntry peak_;
  base::TimeTicks last_sweep_;
  // Oldest first; and how many wait by `Principal::key` and `::member`.
  std::vector<Waiter> line_;
  std::unordered_map<std::string, size_t> waiting_by_key_;
  // By `Principal::key`: how many of them were refused for giving up
  // their own connections.
  std::unordered_map<std::string, size_t> forfeit_waiting_by_key_;
  std::unordered_map<std::string, size_t> waiting_by_member_;
  LineMoves moves_;
  base::TimeTicks last_now_;
  // By `Principal::member`: the last login of a user with full rights;
  // by `Principal::key`: of any user.
  using Logins = std::unordered_map<std::string, base::TimeTicks>;
  Logins full_rights_logins_;
  Logins user_logins_;
  // Notes a login from `from` in `logins`, `cap` of them at most.
  void Remember(Logins& logins, size_t cap, const std::string& from,
                base::TimeTicks now);
};

#endif  // SERVER_LEDGER_ADMISSION_H_
