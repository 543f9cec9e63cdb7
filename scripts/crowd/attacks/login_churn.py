#!/usr/bin/python3
"""Keeps every place of the operator door young as one ordinary user (u1,
AccessRights 0): `--slots` slots, each on its own address (12 a /24 from
127.60.0.1 on: within every address's and group's rate), each opening a TCP
connection, logging in as u1 `--hold` s after its connect (a login gives
back what the connect spent of the rate, so nothing is ever spent or given
up), closing it once answered and opening the next. Root tries every 0.5 s
over both doors from its own, a crowded and a fresh /24.

Usage: attacks/login_churn.py --server build/server/scada_server
       [--slots 1100] [--hold 0.8] [--processes 3] [--duration 20]
       [--give-up]   (the same crowd closing instead of logging in)
"""

import time

from common import (LoginChurn, Usage, churn_parser, honest_nat, nat_line,
                    set_up, spread_sources)


def main():
    parser = churn_parser(0.8, "close each connection instead of logging in")
    args = parser.parse_args()
    crowd, server, tries = set_up(args, "127.60.0.200")
    sources = spread_sources(60, args.slots)
    until = time.monotonic() + args.duration + 16  # the NAT after root
    churn = LoginChurn(args.crowd_dir, server.tcp_port, False, sources,
                       args.processes, args.hold, until, args.give_up)
    time.sleep(3.0)
    usage = Usage(server)
    tries.during(until - 13)
    nat = honest_nat(crowd, server, "tcp")
    churn.report()
    tries.report()
    print(nat_line(nat, "tcp"))
    print(usage.text())
    server.stop()


if __name__ == "__main__":
    main()
