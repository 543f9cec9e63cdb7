#!/usr/bin/python3
"""Holds the OPC UA endpoint's connections with activated sessions: with
anonymous sessions on, no credentials; else any ordinary account (u1).
`--addresses` addresses (127.50.0.1, 127.50.0.2, ...; or one a /24 with
--spread) open `--per-address` channels each, activate a session on each
and keep them (reading nothing). Then root tries every 0.5 s over both
doors from its own, a crowded and a fresh /24.

Usage: attacks/ua_hold.py --server build/server/scada_server
       [--addresses 2] [--per-address 50] [--user u1] [--duration 20]
"""

import argparse
import select
import threading
import time

from common import RootTries, Usage, load_harness, start_server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default="build/server/scada_server")
    parser.add_argument("--crowd-dir")
    parser.add_argument("--addresses", type=int, default=2)
    parser.add_argument("--per-address", type=int, default=50)
    parser.add_argument("--spread", action="store_true")
    parser.add_argument("--user", help="log in as this user, not anonymous")
    parser.add_argument("--anonymous", type=int, default=0,
                        help="also this many anonymous sessions (127.51.0.1)")
    parser.add_argument("--bare", type=int, default=0,
                        help="also this many channels without a session, "
                        "one a /24 (127.52.x.1), reopened when closed")
    parser.add_argument("--duration", type=float, default=20.0)
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    server = start_server(crowd, args.server)
    tries = RootTries(crowd, server, "127.50.0.77")
    for _ in range(2):
        tries.round("before")
    held, failed = [], {}
    for a in range(args.addresses):
        source = ("127.50.%d.1" % a) if args.spread else ("127.50.0.%d" %
                                                          (a + 1))
        for _ in range(args.per_address):
            try:
                client, _ = crowd.uaclient.login(
                    crowd.HOST, server.ua_port, source, args.user,
                    crowd.PASSWORD if args.user else None, 2.0)
                held.append(client)
            except crowd.uaclient.UaError as error:
                text = crowd.short_error(error)
                failed[text] = failed.get(text, 0) + 1
            time.sleep(0.05)  # within every rate: an honest pace
    for _ in range(args.anonymous):
        try:
            client, _ = crowd.uaclient.login(crowd.HOST, server.ua_port,
                                             "127.51.0.1", None, None, 2.0)
            held.append(client)
        except crowd.uaclient.UaError as error:
            text = crowd.short_error(error)
            failed[text] = failed.get(text, 0) + 1
        time.sleep(0.05)
    stop = threading.Event()

    def bare(index):
        while not stop.is_set():
            try:
                client = crowd.uaclient.UaClient(
                    crowd.HOST, server.ua_port, "127.52.%d.1" % index)
                client.open()
                client.deadline = None
                while not stop.is_set():
                    if select.select([client.sock], [], [], 0.2)[0]:
                        break  # closed (or an error) by the server
                client.close()
            except (crowd.uaclient.UaError, OSError):
                time.sleep(0.5)
    for index in range(args.bare):
        threading.Thread(target=bare, args=(index,), daemon=True).start()
        time.sleep(0.05)
    time.sleep(1.0)
    print("held %d sessions and %d bare channels; failed %s" %
          (len(held), args.bare, failed))
    usage = Usage(server)
    end = time.monotonic() + args.duration
    while time.monotonic() < end:
        tries.round("during")
        time.sleep(0.5)
    tries.report()
    print(usage.text())
    stop.set()
    for client in held:
        client.close()
    server.stop()


if __name__ == "__main__":
    main()
