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
// Bounded: at most `max_keys` buckets are kept; past it, the one used
// least recently is forgotten (it counts as full when it comes back), which
// loses nothing for a bucket that has refilled meanwhile.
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
  // Buckets kept, addresses and groups together (about 100 bytes each).
  size_t max_keys = 8192;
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
  // Gives back what a connection of `who` spent, when it logged in (each
  // connection once): never more than a full bucket.
  void Refund(const Principal& who, base::TimeTicks now);
  // Whether `who`'s address or group has spent more than half its burst
  // and not earned it back by `now`.
  bool Hurried(const Principal& who, base::TimeTicks now) const;

  size_t key_count() const { return buckets_.size(); }

 private:
  struct Bucket {
    std::string key;
    // When the bucket is full again: each connection moves it one
    // interval on from now or from where it was, whichever is later.
    base::TimeTicks full_at;
  };

  // The bucket's connections spent and not yet earned back at `now`,
  // rounded up: 0 for a full (or unknown) one.
  size_t Spent(std::string_view key,
               base::TimeDelta interval,
               base::TimeTicks now) const;
  Bucket& Touch(const std::string& key);

  Limits limits_;
  // Most recently used first.
  std::list<Bucket> order_;
  std::unordered_map<std::string_view, std::list<Bucket>::iterator> buckets_;
};

#endif  // SERVER_LEDGER_CONNECTION_RATE_H_
