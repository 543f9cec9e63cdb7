#!/usr/bin/python3
"""Keeps the OPC UA endpoint's channels without a session young, without
credentials (anonymous sessions on; `--user u1` for an ordinary account):
`--slots` slots, each on its own address (8 a /24 from 127.70.0.1 on),
each opening a channel (HEL, OpenSecureChannel), activating a session
`--hold` s after its connect (the login gives back what the connect
spent and what its address gave up before), closing the session and the
channel at once, and opening the next. Root tries every 0.5 s over both
doors from its own, a crowded and a fresh /24.

Usage: attacks/ua_session_churn.py --server build/server/scada_server
       [--slots 48] [--hold 0.9] [--duration 20] [--user u1] [--give-up]
"""

import threading
import time

from common import Usage, base_parser, honest_nat, nat_line, set_up, \
    spread_sources


def main():
    parser = base_parser()
    parser.add_argument("--slots", type=int, default=48)
    parser.add_argument("--hold", type=float, default=0.9)
    parser.add_argument("--duration", type=float, default=20.0)
    parser.add_argument("--user")
    parser.add_argument("--give-up", action="store_true",
                        help="close each channel instead of logging in")
    args = parser.parse_args()
    crowd, server, tries = set_up(args, "127.70.0.200")
    ua = crowd.uaclient
    stop = threading.Event()
    counts = {"opened": 0, "in": 0, "failed": 0}

    def slot(source):
        while not stop.is_set():
            started = time.monotonic()
            try:
                client = ua.UaClient(crowd.HOST, server.ua_port, source,
                                     deadline=started + 5)
                client.open()
                counts["opened"] += 1
                time.sleep(max(0.0, started + args.hold - time.monotonic()))
                if args.give_up:
                    client.close()
                    continue
                client.create_session("churn")
                client.activate(args.user,
                                crowd.PASSWORD if args.user else None)
                counts["in"] += 1
                ua.logout(client)
            except (ua.UaError, OSError):
                counts["failed"] += 1
                time.sleep(0.05)
    for source in spread_sources(70, args.slots, per_group=8):
        threading.Thread(target=slot, args=(source,), daemon=True).start()
    time.sleep(3.0)
    usage = Usage(server)
    tries.during(time.monotonic() + args.duration)
    nat = honest_nat(crowd, server, "ua")
    stop.set()
    print("crowd: %(opened)d channels, %(in)d sessions, %(failed)d failed" %
          counts)
    tries.report()
    print(nat_line(nat, "ua"))
    print(usage.text())
    server.stop()


if __name__ == "__main__":
    main()
