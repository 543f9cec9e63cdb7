#!/usr/bin/python3
"""A crowd lifts its /24s to the rank of a user's /24 in the line,
beside a NAT whose rank is the same: before the crowd starts, u1 (an
ordinary user; `--anonymous`: an anonymous session) logs in once from
each address the crowd will use (one a /24, `--groups` /24s, 127.90.0.1
on; `--prime-offset K`: K /24s further on, not the crowd's), and off at
once. Then the crowd of the harness's shape `ua-line-churn` (OPC UA: 200
channels, HEL and OPN, then nothing, each reopened 0.2 s after the server
refuses or takes it) or `op-churn-wide` (`--door operator`: 1,100 silent
connections, TCP and WebSocket, reopened as soon as closed; `--slots N`
for more) runs over the same /24s, one address each, beside root every
second and 20 stations behind one address (u2..u21) every 8 s; root also
every 2 s from a /24 nobody logged in from before ("new-24", a new one
each try). `--no-prime` runs the same crowd without the logins (the
baseline). `--nat-first`: the NAT's stations log in once before the
crowd's logins, so that its /24 ranks as a user's too (with `--groups`
past 4,096, the crowd's logins push it out of the table of users' /24s,
which keeps the 4,096 latest).

With every /24 of the crowd ranked as a user's, the NAT's first login
lifts its waiters to no more than the crowd's, and among equals the group
standing least goes first: every crowd waiter (its group holding one place
or none) before a NAT whose stations wait together.

Measured at ad7de87 (load 2-3 on 8 cores, 24 s each): OPC UA, without
the logins, root 34/37 within 1 s (own 9/9, fresh 8/8, new-24 9/12), the
stations 61/61; with them (4,000 logins in 6-8 s), root 18/37 twice (own
2-3/8-9, fresh 3/8, new-24 4/12; every failure ERR BadTcpServerTooBusy),
the stations 20-21/60-61 with 40 never in; with --nat-first, root 18/37,
the stations 33/63 (26 never); with --nat-first --groups 5000, root 12/37
(crowded 1/8), the stations 36/61 (22 never). With --anonymous (no
credentials at all) the same: root 17/36, the stations 20/60 (40 never),
and as the harness's shape `ua-rank-lift` root 18/37, the stations 23/63
(40 never); with --anonymous --prime-offset 10000 (the sessions from
other /24s than the crowd's) root 36/36, the stations 60/60. An anonymous
session ranks its /24 as a user's: the OPC UA door names the holder of a
channel with an anonymous session by its address, not as the anonymous
principal, so its login is told to the admission as a user's. Root from
an address it has not logged in from within a day, and a NAT, rank below
the crowd's waiters (or level with them, and behind them as their groups
stand less); a line full of higher ranks refuses them at once. The operator door
(1,100 or 1,500 connections) shows nothing of it apart from the churn's
own effect (see op_accept_queue.py).

Usage: /usr/bin/python3 scripts/crowd/attacks/rank_lift.py
       --server build/server/scada_server [--door opcua|operator]
       [--groups 4000] [--no-prime] [--anonymous] [--nat-first] [--slots N] [--duration 24]
"""

import os

from common import ClientRefusals, base_parser, load_harness, \
    run_shape_and_check_log


def prime(crowd, server, door, sources, user="u1"):
    """`user` (None: an anonymous session) logs in once from each of
    `sources` (and off at once), as the harness does before a shape with
    "prime"."""
    crowd.prime(crowd.Doors(server),
                {"transport": "ua" if door == "opcua" else "tcp",
                 "user": user, "sources": sources})


def main():
    parser = base_parser()
    parser.add_argument("--door", choices=("opcua", "operator"),
                        default="opcua")
    parser.add_argument("--groups", type=int, default=4000)
    parser.add_argument("--no-prime", action="store_true")
    parser.add_argument("--duration", type=float, default=24.0)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--anonymous", action="store_true",
                        help="anonymous sessions log in instead of u1")
    parser.add_argument("--prime-offset", type=int, default=0,
                        help="log in from /24s this far past the crowd's")
    parser.add_argument("--nat-first", action="store_true",
                        help="the NAT's stations log in once before u1 does")
    parser.add_argument("--slots", type=int,
                        help="the crowd's connections (the shape's own: "
                             "200, 1,100)")
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    refusals = ClientRefusals(crowd)
    name = "ua-line-churn" if args.door == "opcua" else "op-churn-wide"
    table = crowd.shape_table
    groups = args.groups

    def patched(ports, processes=3):
        shapes = table(ports, processes)
        spec = shapes[name]
        part = spec["crowd"][0]
        count = args.slots or part["count"]

        def source(slot, k):
            n = (k * count + slot) % groups
            return "127.%d.%d.1" % (90 + n // 256, n % 256)
        spec["crowd"] = [dict(part, source=source, count=count)]
        if args.door == "opcua":
            stations = [("nat", "ua", "127.150.0.1", "u%d" % n)
                        for n in range(2, 22)]
        else:
            stations = [("nat", "tcp", "127.150.0.1", "u%d" % n)
                        for n in range(2, 22)]
        transport = "ua" if args.door == "opcua" else "tcp"
        spec["probes"] = [
            spec["probes"][0],
            # Root from a /24 nobody logged in from yet, a new one each try.
            {"role": "root", "period": 2.0, "offset": 0.5,
             "variants": [("new-24", transport, "127.202.%d.1" % n)
                          for n in range(250)]},
            {"role": "honest", "period": 8.0, "clients": stations,
             "hold": "round", "give_up": 7.0}]
        return shapes
    crowd.shape_table = patched

    sources = ["127.%d.%d.1" % (90 + n // 256, n % 256)
               for n in range(args.prime_offset,
                              args.prime_offset + groups)]
    start = crowd.Server.start

    def start_and_prime(server, timeout=30):
        seen = start(server, timeout)
        if os.path.basename(server.folder) != name:
            return seen
        if args.nat_first:
            transport = "ua" if args.door == "opcua" else "tcp"
            for n in range(2, 22):
                crowd.prime(crowd.Doors(server),
                            {"transport": transport, "user": "u%d" % n,
                             "sources": ["127.150.0.1"]})
        if not args.no_prime:
            prime(crowd, server, args.door, sources,
                  None if args.anonymous else "u1")
        return seen
    crowd.Server.start = start_and_prime

    run_shape_and_check_log(crowd, name, args.server, args.duration,
                            args.door, refusals, args.processes)


if __name__ == "__main__":
    main()
