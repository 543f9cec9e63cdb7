// Every limit of the operator door in one place: what a client may make the
// server hold or do before login, once logged in and once its connection
// went. The session manager gets it in its context and hands it to each
// connection, session and to the monitored item pool it makes; tests lower
// a field to reach a limit in a few requests. The server keeps the
// defaults. docs/sessions.md's table of limits names these fields.
//
// A plain value: each part keeps its own copy, read on the io thread.

#ifndef SERVER_SESSIONS_OPERATOR_DOOR_LIMITS_H_
#define SERVER_SESSIONS_OPERATOR_DOOR_LIMITS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/time/time.h"
#include "server/ledger/admission.h"
#include "server/ledger/connection_rate.h"
// HasFullRights: a user with root's rights may use the reserves.
#include "server/interfaces/user_rights.h"

struct OperatorDoorLimits {
  // --- Before login and after log-off ---

  // Connections without a session, both ports together, from their accept
  // (on WebSocket before the handshake), admitted by the server's one rule
  // (`Admission`): a free place is never refused. When they are full, a
  // newcomer takes the place of the longest waiting one of the group
  // holding the most, as long as that group still holds more than the
  // newcomer's after; within a group, of the address holding the most.
  // Else it is closed at accept.
  size_t max_connections_without_session = 1024;
  // What one address group (an IPv4 /24, an IPv6 /48) may hold of them
  // before it takes only from its own addresses when they are full, so
  // that a flood from one group leaves room for the others.
  size_t connections_without_session_share = 256;
  // What one address (an IPv4 /32, an IPv6 /64) may hold before it takes
  // only its own places when they are full: half its group's share, so
  // that a neighbour finds room too.
  size_t connections_without_session_member_share = 128;
  // New connections of one address and of one address group, both ports
  // together: a burst, then one per interval (`ConnectionRate`). One past
  // its rate is let in only where a place is free, or in its own oldest:
  // it takes no other's.
  ConnectionRateLimits connection_rate;
  // When the places are full, a login under way keeps its place: the
  // connection's login is being answered, or it was accepted less than
  // this long ago (a WebSocket handshake spans a few poll rounds, a login
  // takes milliseconds), unless its address or group opens connections in
  // a hurry. Shorter than the address's interval: a crowd reopening within
  // its rate keeps at most half its places this young.
  base::TimeDelta handshake_grace = base::TimeDelta::FromSeconds(1);
  // While every place is held, a TCP newcomer that would be refused is kept
  // unanswered (its login unread) this long instead, this many at most,
  // for the next place that frees (0: closed at once). A WebSocket client
  // is refused at once: its handshake is answered by the listener.
  base::TimeDelta wait_for_place = base::TimeDelta::FromSeconds(1);
  size_t waiting_for_place = 64;
  // The admission's figures of the fields above.
  AdmissionLimits admission() const {
    AdmissionLimits admission;
    admission.places = max_connections_without_session;
    admission.group_share = connections_without_session_share;
    admission.address_share = connections_without_session_member_share;
    admission.rate = connection_rate;
    admission.grace = handshake_grace;
    admission.preferred_age = handshake_grace;
    admission.max_wait = wait_for_place;
    admission.waiting = waiting_for_place;
    return admission;
  }
  // A connection without a session is closed this long after its accept or
  // its log-off.
  base::TimeDelta login_timeout = base::TimeDelta::FromSeconds(30);
  // The largest message before login: a login is a few dozen bytes (a
  // password at most 255), while a parsed message takes up to a hundred
  // times its size. At 64 KiB, 1,024 connections each holding an unfinished
  // frame took over 120 MB.
  size_t max_message_size_without_session = 4 * 1024;
  // Bytes held for sending to a client without a session (login answers;
  // on WebSocket also pongs and the close).
  size_t max_write_queue_size_without_session = 4 * 1024;

  // --- Once logged in ---

  // The largest message an answer of Read or Browse is built against; the
  // framing's own cap (net::kMaxMessagePayload).
  size_t max_message_size = size_t{16} * 1024 * 1024;
  // Bytes held for sending to one logged-in client (the transports' own
  // cap, net::AsioTransport::kMaxWriteQueueSize).
  size_t max_write_queue_size_with_session = size_t{64} * 1024 * 1024;
  // Bytes all connections hold together: the message arriving, messages
  // waiting or being served, answers not yet sent, each charged to the
  // connection's account (its address group before login). Past it,
  // connections are closed (their sessions kept detached), of the account
  // holding the most its connection holding the most; while any holds
  // input, one holding only answers, of an account within
  // `held_bytes_share` (an answer of the largest size and what is ahead of
  // it), is passed over. Sixty accounts each holding all but the last byte
  // of a 16 MiB message used to take 984 MB.
  size_t max_held_bytes = size_t{256} * 1024 * 1024;
  size_t held_bytes_share = size_t{32} * 1024 * 1024;
  // A message must arrive whole within this long of its first bytes, or
  // the connection is closed (its session kept detached): 16 MiB at about
  // 280 KB/s, as at the OPC UA endpoint after activation.
  base::TimeDelta max_message_time = base::TimeDelta::FromSeconds(60);
  // How long requests wait on a client that takes none of its answers
  // before its connection is closed.
  std::chrono::milliseconds max_output_stall = std::chrono::seconds(5);

  // Subscriptions and monitored items of one session.
  size_t max_subscriptions = 1000;
  // Subscriptions of all sessions (attached or detached) together: each
  // keeps under a kilobyte, so about 15 MB. Without it, 60 accounts each
  // leaving 1,000 subscriptions detached kept 46 MB.
  size_t max_subscriptions_total = 20000;
  // What one account may hold of them, over all its sessions.
  size_t subscriptions_share = 1000;
  // Of `max_subscriptions_total`, what only users with full rights may
  // take.
  size_t subscriptions_reserve = 1000;
  size_t max_monitored_items_per_session = 100000;
  // Monitored items of all sessions (attached or detached) together: each
  // takes a few hundred bytes with its waiting value, so about 100 MB.
  size_t max_monitored_items = 250000;
  // What one account may hold of them, over all its sessions.
  size_t monitored_items_share = 100000;
  // Of `max_monitored_items`, what only users with full rights (root's
  // AccessRights) may take.
  size_t monitored_items_reserve = 10000;

  // The longest texts a client may store through node management, in
  // bytes of the UTF-8 it sends, checked before anything is converted (the
  // node manager holds every door to the same figures in characters,
  // server/node_managers/node_text_limits.h). A display or browse name, a
  // node id's string or bytes: a plant's names are tens of characters.
  size_t max_name_size = 1024;
  // A value set as an attribute or property, its texts together: a formula
  // or a description is a few KB, and each such text goes into the node's
  // row and every answer that carries it.
  size_t max_text_size = 64 * 1024;
  // A password, current or new: the 255 characters the password file
  // keeps, each up to 4 bytes of UTF-8.
  size_t max_password_size = 1024;

  // --- Once the connection went (detached sessions) ---

  // Output kept by one detached session, serialised, and its notifications.
  size_t max_pending_bytes = size_t{16} * 1024 * 1024;
  size_t max_pending_notifications = 100000;
  // Output kept by all detached sessions together. Past it, the output of
  // the largest session of the account holding the most, whatever the
  // shares, is dropped.
  size_t max_detached_output = size_t{128} * 1024 * 1024;
};

#endif  // SERVER_SESSIONS_OPERATOR_DOOR_LIMITS_H_
