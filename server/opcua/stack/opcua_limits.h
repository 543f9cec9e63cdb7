// `OpcUaLimits`: every limit of the OPC UA door in one place, what the
// stack holds per connection and in all (connections, channels without a
// session, bytes held, the handshake's and messages' deadlines) and what the
// endpoint holds per session, per user and in all (sessions, subscriptions,
// monitored items). The server hands one copy to the stack and one to the
// endpoint; each reads its own part. Tests set small limits here instead of
// process-wide knobs. Plain data.
//
// Pools shared by principals (see server/ledger/client_ledger.h): the
// channels without a session are shared by address group (an IPv4 /24, an
// IPv6 /48), what is held after activation by the user; anonymous sessions
// are together one principal. A share is what one principal may hold; a
// reserve is the part of a pool only users with full rights may take.

#ifndef SERVER_OPCUA_STACK_OPCUA_LIMITS_H_
#define SERVER_OPCUA_STACK_OPCUA_LIMITS_H_

#include <cstddef>

#include "base/time/time.h"
#include "server/ledger/connection_rate.h"

struct OpcUaLimits {
  // ---- Connections and secure channels (the stack) ----

  size_t max_connections = 100;
  // One remote address (an IPv6 /64) never holds more than half.
  size_t max_connections_per_address = 50;
  // Channels without an activated session: in all, and what one address
  // group may hold of them. A group at its share is refused one more; when
  // the pool is full, a newcomer's group under its share takes the place of
  // a channel of a group holding more, one past its handshake time first.
  size_t max_pre_session_channels = 40;
  size_t pre_session_group_share = 10;
  // What one address (an IPv4 /32, an IPv6 /64) may hold of its group's
  // share: half of it, so that a neighbour in the same /24 finds room
  // while the first one's channels are still within their handshake time.
  size_t pre_session_member_share = 5;
  // New connections of one address and of one address group: a burst,
  // then one per interval (`ConnectionRate`, the operator door's figures).
  // One past its rate is let in only where a channel without a session
  // has a free place: it takes no other's. The channels of an address or
  // group past half its burst, or holding more channels given up before a
  // session than an honest client leaves (`abandoned_by_address`,
  // `abandoned_by_group`; and every channel while the endpoint's clients
  // give up more than `abandoned_by_door`), are not spared for their
  // handshake.
  ConnectionRateLimits connection_rate;
  // For HEL after the connect, and for OpenSecureChannel after HEL.
  base::TimeDelta handshake_time = base::TimeDelta::FromSeconds(10);
  // Within the handshake time a channel without a session keeps its place
  // only while another can be found: else, so that a crowd reconnecting
  // within it does not lock newcomers out, the oldest channel of the group
  // holding the most gives way once it is this old. A handshake takes
  // milliseconds on loopback or a LAN, and the newest channel goes last.
  base::TimeDelta pre_session_min_grace = base::TimeDelta::FromSeconds(1);
  // While the endpoint as a whole sees channels come to nothing faster
  // than honest clients leave them, none keeps the grace above; a channel
  // still keeps this much of it, unless its own address or group gives up
  // or loses channels too, so that a client's login (some tens of
  // milliseconds) is not taken by a crowd of fresh addresses.
  base::TimeDelta pre_session_least_grace =
      base::TimeDelta::FromMilliseconds(250);
  // While every place is held, a newcomer that would be refused is kept
  // unanswered this long instead, this many at most, for the next place
  // that frees (0: answered at once). A crowd reopening each place the
  // instant it frees then finds it gone to whoever waited.
  base::TimeDelta pre_session_wait = base::TimeDelta::FromSeconds(1);
  size_t pre_session_waiting = 64;
  // A session ended within this of its activation came to nothing, as a
  // channel given up before a session: a crowd cycling anonymous sessions
  // on channels it keeps counts against its address and group.
  base::TimeDelta short_session = base::TimeDelta::FromSeconds(10);
  // A channel without a session is closed this long after it opened or
  // its last session ended.
  base::TimeDelta pre_session_idle_time = base::TimeDelta::FromSeconds(30);
  // A chunked message must be complete within this long before a session
  // is activated on the channel, and within the longer time after.
  base::TimeDelta pre_session_message_time = base::TimeDelta::FromSeconds(10);
  base::TimeDelta session_message_time = base::TimeDelta::FromSeconds(60);
  // The most bytes one connection may have waiting to be sent.
  size_t send_queue_bytes = size_t{64} << 20;
  // What all connections hold together (unfinished messages and unsent
  // answers), charged to principals: past it, the principal holding the
  // most sheds its connection holding the most, unfinished requests before
  // the answers of a principal within half of it. No principal keeps a
  // floor, so that it fits however many principals hold a little each.
  size_t held_bytes_budget = size_t{64} << 20;

  // ---- Sessions (the endpoint) ----

  size_t max_sessions = 100;
  size_t max_sessions_per_channel = 10;
  // Orphans included.
  size_t max_sessions_per_address = 50;
  // Anonymous sessions are one principal: together at most this many.
  size_t max_anonymous_sessions = 50;
  // Sessions not activated yet, in all and from one address. They are
  // counted by address group too: when they fill the endpoint, the oldest
  // of the group holding the most gives its place to a session from a
  // group holding less; a group at this share takes only from its own
  // addresses.
  size_t max_unactivated_sessions = 40;
  size_t max_unactivated_sessions_per_address = 10;
  size_t unactivated_sessions_group_share = 10;
  // What one user (or all anonymous sessions together) may hold of the
  // sessions, and the part only users with full rights may take.
  size_t sessions_per_user = 50;
  size_t sessions_reserve = 10;
  // An orphan (its channel closed) waits this long for its client before
  // it may be closed to make room.
  base::TimeDelta orphan_grace = base::TimeDelta::FromSeconds(30);
  base::TimeDelta activation_time = base::TimeDelta::FromSeconds(10);
  base::TimeDelta min_session_timeout = base::TimeDelta::FromSeconds(10);
  base::TimeDelta max_session_timeout = base::TimeDelta::FromSeconds(600);

  // ---- Subscriptions and monitored items (the endpoint) ----

  size_t max_subscriptions = 10'000;
  size_t max_subscriptions_per_session = 1'000;
  size_t subscriptions_per_user = 5'000;
  size_t subscriptions_reserve = 1'000;
  size_t max_monitored_items = 250'000;
  size_t max_monitored_items_per_session = 100'000;
  size_t monitored_items_per_user = 100'000;
  size_t monitored_items_reserve = 25'000;
  // Notifications queued in all subscriptions (a queued value costs some
  // hundreds of bytes: about 60 MB), what one principal may reserve of
  // them for its items' queue sizes (half: what one client's 10,000 items
  // of queue 10 need, so that publishing slower than sampling loses
  // nothing within the queues; two ordinary users at their share fill what
  // is not reserved), and the part only users with full rights may
  // reserve. An item always gets a queue of one, beyond these
  // too; past the budget (or the sum of the queue sizes granted, when that
  // is more), the principal holding the most drops its oldest.
  size_t max_queued_notifications = 200'000;
  size_t queued_notifications_per_user = 100'000;
  size_t queued_notifications_reserve = 20'000;
};

#endif  // SERVER_OPCUA_STACK_OPCUA_LIMITS_H_
