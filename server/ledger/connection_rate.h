// How fast each address and each address group opens new connections at a
// door, so that a crowd reopening as fast as it can cannot take every place
// while a newcomer is still in its handshake.
//
// Each address (`Principal::member`, an IPv4 /32 or an IPv6 /64) and each
// address group (`Principal::key`, an IPv4 /24 or an IPv6 /48) has a bucket
// of connections: `burst` at once, then one more every `interval`. A
// connection within its address's rate spends one of its address's and, as
// long as any is left, one of its group's; one past it spends nothing. A
// connection that logs in gives its part back: the rate counts the
// connections that come to nothing. The door decides what the rate means
// for it: both doors let a connection past its rate in only where a place
// is free (it takes no other's place), and spare the places of a login
// under way, but not of an address or group that spent more than half its
// burst (`Hurried`): many addresses of one /24 reopening in turn are
// hurried by their group from each address's second connection on, so that
// a neighbour's first (root logging in beside a churning crowd) keeps its
// grace. An honest client reconnecting after a blip, or a
// plant's stations behind one NAT, thus always gets in where there is
// room, and a crowd can only hold what it took slowly.
//
// The rate alone does not bound how young a crowd keeps its places: one
// that closes each connection itself within a second and opens the next
// from another of many addresses keeps every address and group within
// its rate. So each address and group also counts the connections its
// clients gave up before logging in, or the door took for a newcomer
// before they logged in (`Abandoned`), each held against it
// for `abandoned_interval`, and given back by a login as the rate's part
// is (an honest client gives up one discovery connection, then logs in on
// the next). One that holds more than an honest client leaves
// (`Abandoning`) loses the grace of a login under way for its next
// connections: a newcomer may take their places. A crowd spread over more
// groups than that tells shows at the door, which counts them all.
//
// Bounded by time: a bucket is kept while it holds anything, that is for
// at most the longest interval it counts (`LongestInterval`: the
// abandoned interval times its figure, two minutes) after it was last
// touched, and forgotten once empty, which loses nothing. At most
// `max_keys` are kept; while that many still hold something, a key not
// among them is taken as hurried, never as fresh: a crowd spread over more
// addresses and groups than the table holds cannot make its next
// connections look like honest newcomers by pushing its own buckets out.
//
// Not thread-safe: the door's owner serialises every call, on its own
// clock (`now` passed in).

#ifndef SERVER_LEDGER_CONNECTION_RATE_H_
#define SERVER_LEDGER_CONNECTION_RATE_H_

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time/time.h"
#include "server/ledger/client_ledger.h"

struct ConnectionRateLimits {
  // One address: 4 at once (a client's discovery and session channels,
  // twice over), then one every 2 s.
  size_t address_burst = 4;
  base::TimeDelta address_interval = base::TimeDelta::FromSeconds(2);
  // One address group: 32 at once (a plant's stations reconnecting
  // after a blip), then two a second.
  size_t group_burst = 32;
  base::TimeDelta group_interval = base::TimeDelta::FromMilliseconds(500);
  // Connections given up by their client before logging in, each held
  // against its address and its group this long (as long as a channel
  // without a session may stay idle): from this many of the address's, or
  // of its group's, its connections are `Abandoning`. An honest client
  // holds one at most (its discovery connection, given back when it logs
  // in on the next). A crowd that keeps 40 places younger than a second
  // opens about 50 connections a second: spread so thinly that no /24
  // gives up 4 in 30 s, it needs more than 400 /24s (and then shows at
  // the door, below). What an address or group holds never exceeds its
  // own figure, so that one stops abandoning 30 s after it stopped giving
  // up.
  size_t abandoned_by_address = 2;
  size_t abandoned_by_group = 4;
  base::TimeDelta abandoned_interval = base::TimeDelta::FromSeconds(30);
  // A crowd spread thinner still shows at the door: from this many given
  // up in all, each held `abandoned_interval` divided by this figure
  // (more than about 3 a second given up, beyond the discovery
  // connections that logins give back), every connection of the door is
  // `Abandoning`, and the door's oldest places go first: a crowd keeping
  // 40 places younger than a second gives up about 50 a second. A door
  // that never counts connections given up (the operator door) is never
  // abandoning.
  size_t abandoned_by_door = 80;
  // Buckets kept, addresses and groups together (about 150 bytes each,
  // 10 MB at most): each connection touches four (its address's and its
  // group's rate and given-up counts), each kept two minutes at most, so 130
  // new connections a second from fresh addresses and groups fit.
  size_t max_keys = 65536;
};

class ConnectionRate {
 public:
  using Limits = ConnectionRateLimits;

  explicit ConnectionRate(Limits limits = {});
  ConnectionRate(const ConnectionRate&) = delete;
  ConnectionRate& operator=(const ConnectionRate&) = delete;

  const Limits& limits() const { return limits_; }
  // New limits hold from now on; what each bucket spent stays.
  void set_limits(const Limits& limits);

  // Counts a new connection of `who` at `now`: false when its address has
  // spent its burst (nothing is spent then).
  bool Admit(const Principal& who, base::TimeTicks now);
  // What `Admit` would answer, spending nothing.
  bool WithinRate(const Principal& who, base::TimeTicks now) const;
  // Gives back what a connection of `who` spent, when it logged in (each
  // connection once): never more than a full bucket. A connection its
  // address gave up before is given back too, with its part of the rate
  // (the discovery connection before a login).
  void Refund(const Principal& who, base::TimeTicks now);
  // Counts a connection of `who` that its client closed (or broke) before
  // it logged in.
  void Abandoned(const Principal& who, base::TimeTicks now);
  // Whether `who`'s address, its group or the whole door holds that many
  // connections given up (`abandoned_by_address`, `abandoned_by_group`,
  // `abandoned_by_door`) at `now`.
  bool Abandoning(const Principal& who, base::TimeTicks now) const;
  // Whether `who`'s own address holds `abandoned_by_address` connections
  // that came to nothing: given up by its client, or taken for a newcomer
  // before a session. Such an address takes no other's place with its next
  // connection (it may still take a free one), so that a crowd whose
  // channels the server keeps taking for its own newcomers cannot keep
  // every place in turn.
  bool AddressAbandoning(const Principal& who, base::TimeTicks now) const;
  // Whether `who`'s address or its group holds that many, whatever the
  // door holds.
  bool OwnAbandoning(const Principal& who, base::TimeTicks now) const;
  // Whether `who`'s address or group has spent more than half its burst
  // and not earned it back by `now`.
  bool Hurried(const Principal& who, base::TimeTicks now) const;

  // When each of an address's and its group's buckets is full again, read
  // once and kept by the door's own record of that address (the admission
  // asks about every held place per decision): valid until the next
  // `Admit`, `Refund` or `Abandoned` of that address or group, or until
  // `Full`, when a bucket that emptied since may be gone.
  struct Marks {
    base::TimeTicks address;
    base::TimeTicks group;
    base::TimeTicks abandoned_address;
    base::TimeTicks abandoned_group;
    // Whether the address's rate bucket was in the table.
    bool address_known = false;
  };
  void ReadAddressMarks(const Principal& who, Marks* marks) const;
  void ReadGroupMarks(const Principal& who, Marks* marks) const;
  // `Hurried`, `Abandoning` (with the door's part, `DoorAbandoning`, asked
  // once) and `OwnAbandoning` by marks; `full` is `Full(now)`.
  bool Hurried(const Marks& marks, bool full, base::TimeTicks now) const;
  bool OwnAbandoning(const Marks& marks, base::TimeTicks now) const;
  bool AddressAbandoning(const Marks& marks, base::TimeTicks now) const;
  bool DoorAbandoning(base::TimeTicks now) const;
  // Whether a key not in the table could not be kept at `now`: the table
  // is full and its least recently touched bucket still holds something.
  bool Full(base::TimeTicks now) const;

  size_t key_count() const { return buckets_.size(); }
  // How long after its last touch a bucket may still hold something.
  base::TimeDelta LongestInterval() const;
  // Forgets the buckets that hold nothing at `now`, the least recently
  // touched first, up to the first that still holds something.
  void ForgetEmpty(base::TimeTicks now);

 private:
  struct Bucket {
    std::string key;
    // When the bucket is full again: each connection moves it one
    // interval on from now or from where it was, whichever is later.
    base::TimeTicks full_at;
  };

  // How long one connection given up is held against `who`'s address
  // (`kAddress`), group or the whole door, and how many at most.
  enum class Level { kAddress, kGroup, kDoor };
  static constexpr Level kLevels[] = {Level::kAddress, Level::kGroup,
                                      Level::kDoor};
  std::string AbandonedKey(Level level, const Principal& who) const;
  base::TimeDelta AbandonedInterval(Level level) const;
  size_t AbandonedLimit(Level level) const;

  // The bucket's connections spent and not yet earned back at `now`,
  // rounded up: 0 for a full one; for an unknown one, 0 while the table
  // has room, else the most `unknown` (taken as hurried or abandoning).
  static size_t SpentBy(base::TimeTicks full_at, base::TimeDelta interval,
                        base::TimeTicks now);
  base::TimeTicks FullAt(std::string_view key, bool* known = nullptr) const;
  size_t Spent(std::string_view key,
               base::TimeDelta interval,
               base::TimeTicks now,
               size_t unknown = 0) const;
  // The key's bucket, made when missing; null when the table is full.
  Bucket* Touch(const std::string& key, base::TimeTicks now);

  Limits limits_;
  // Most recently used first.
  std::list<Bucket> order_;
  std::unordered_map<std::string_view, std::list<Bucket>::iterator> buckets_;
};

#endif  // SERVER_LEDGER_CONNECTION_RATE_H_
