#!/usr/bin/python3
"""Keeps every place of the operator door young as one ordinary user (u1,
AccessRights 0) over WebSocket, where a client in its HTTP handshake is
never taken for one gone silent: `--slots` slots, each on its own address
(12 a /24 from 127.80.0.1 on: within every address's and group's rate),
each connecting to the WebSocket port and sending nothing until `--hold` s
after its connect, then the upgrade request, then (once the 101 is in) a
login as u1 at once; it closes once the login is answered and opens the
next. A login gives back what the connect spent, so nothing is ever spent
or given up, and no place is ever silent for the door: in its handshake,
or its login being answered. Root tries every 0.5 s over both doors from
its own, a crowded and a fresh /24; then 20 stations behind one address.

Measured (1,100 slots, three processes): root 29-32 of 37 over each door
and source within 1 s (80-86 %), the harness's shape op-ws-late-login 9-10
of 24; over TCP (`--tcp`, the harness's op-login-churn) 24 of 24 at the
same load; with --tcp --chatter 29 of 29; without an account (--give-up)
28 of 28.

`--give-up` closes each connection at `--hold` instead (the same crowd
without an account); `--tcp` sends the login over TCP at `--hold` instead
(the crowd the door already tells by its silence: the baseline);
`--tcp --chatter` also sends, every 0.2 s before that, a login of a
protocol version the server does not speak, which it answers at once and
which no password check or throttle sees: the connection is never silent.

Usage: /usr/bin/python3 scripts/crowd/attacks/ws_late_login.py
       --server build/server/scada_server [--slots 1100] [--hold 0.85]
       [--processes 3] [--duration 20] [--give-up | --tcp [--chatter]]
"""

import time

from common import (LoginChurn, Usage, churn_parser, honest_nat, nat_line,
                    set_up, spread_sources)


def main():
    parser = churn_parser(0.85, "close each connection at --hold instead")
    parser.add_argument("--tcp", action="store_true",
                        help="log in over TCP at --hold (the baseline)")
    parser.add_argument("--chatter", action="store_true",
                        help="with --tcp: an odd-version login every 0.2 s")
    parser.add_argument("--no-nat", action="store_true")
    args = parser.parse_args()
    crowd, server, tries = set_up(args, "127.80.0.200")
    sources = spread_sources(80, args.slots)
    nat_time = 0 if args.no_nat else 16
    until = time.monotonic() + 3.0 + args.duration + nat_time
    port = server.tcp_port if args.tcp else server.ws_port
    churn = LoginChurn(args.crowd_dir, port, not args.tcp, sources,
                       args.processes, args.hold, until, args.give_up,
                       args.chatter)
    time.sleep(3.0)
    usage = Usage(server)
    tries.during(until - nat_time)
    nat = None if args.no_nat else honest_nat(crowd, server, "tcp")
    nat_ws = None if args.no_nat else honest_nat(crowd, server, "ws",
                                                 source="127.151.0.1",
                                                 give_up=6.0)
    churn.report()
    tries.report()
    for name, got in (("tcp", nat), ("ws", nat_ws)):
        if got is not None:
            print(nat_line(got, name, "out past the end"))
    print(usage.text())
    server.stop()


if __name__ == "__main__":
    main()
