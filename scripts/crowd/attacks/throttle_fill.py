#!/usr/bin/python3
"""Keeps root out without credentials through the login throttle shared by
both doors: fill its table of failed addresses, then keep the budget of
addresses without a row busy.

1. `--fill` failed operator logins (user "nobody"), each from its own /24
   (127.A.B.1, A from 40): past the table's size (8,192 rows) every
   address without a row, root's 127.0.0.1 included, waits for a shared
   budget of 5 checks a second, refused past 30 s.
2. `--flood` failed logins a second from further fresh /24s (A from 90),
   each kept open until answered: they never get a row (their /24 has
   none), so each takes a turn of that budget.
3. Root tries every `--period` s over TCP, WebSocket and OPC UA from its own
   address, a crowded /24 and a fresh one, counted in within 1 s.

Usage: attacks/throttle_fill.py --server build/server/scada_server
       [--crowd-dir DIR] [--fill 8400] [--flood 12] [--duration 30]
       attacks/throttle_fill.py --fill 400 --typo   (root mistyped once:
       300 failures a minute from the filled addresses queue it too)
Needs the crowd harness (crowd.py, opclient.py, uaclient.py) in the folder
above or in --crowd-dir. Prints root's figures before and during, and the
server's CPU and RSS.
"""

import argparse
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


sys.path.insert(0, HERE)
from common import honest_nat, load_harness  # noqa: E402  pylint: disable=wrong-import-position


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default="build/server/scada_server")
    parser.add_argument("--crowd-dir")
    parser.add_argument("--fill", type=int, default=8400)
    parser.add_argument("--flood", type=float, default=12.0)
    parser.add_argument("--duration", type=float, default=30.0)
    parser.add_argument("--period", type=float, default=0.5)
    parser.add_argument("--typo", action="store_true",
                        help="root mistypes its password once from each "
                        "source first; the flood comes from the filled "
                        "addresses (use with a small --fill, e.g. 300)")
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    opclient, uaclient = crowd.opclient, crowd.uaclient
    opclient.protocol()

    work = tempfile.mkdtemp(prefix="attack_throttle_")
    template = os.path.join(work, "template")
    crowd.prepare_template(os.path.abspath(args.server), template)
    ports = set()
    server = crowd.Server(os.path.abspath(args.server), template,
                          (crowd.free_port(ports), crowd.free_port(ports),
                           crowd.free_port(ports)))
    server.start()
    host = crowd.HOST
    stop = threading.Event()

    def bad_login(source, hold):
        try:
            client = opclient.OpClient(host, server.tcp_port, source, False,
                                       time.monotonic() + hold)

            def fill(request):
                session = request.create_session
                session.user_name_utf8 = b"nobody"
                session.password_utf8 = b"guess"
                pb = opclient.protocol()
                session.protocol_version_major = pb.PROTOCOL_VERSION_MAJOR
                session.protocol_version_minor = pb.PROTOCOL_VERSION_MINOR
            client.call(fill)
            client.close()
        except (opclient.OpError, OSError):
            pass

    def root_round(label, results):
        sources = {"own": crowd.ROOT_OWN, "crowded": "127.90.0.7",
                   "fresh": crowd.ROOT_FRESH}
        for name, source in sources.items():
            for transport in ("tcp", "ws", "ua"):
                started = time.monotonic()
                try:
                    client, seconds, logout = crowd.Doors(server).login(
                        transport, source, "root", 1.0)
                    logout(client)
                    ok = seconds <= 1.0
                except (opclient.OpError, uaclient.UaError, OSError) as e:
                    ok, seconds = False, time.monotonic() - started
                    results.setdefault("errors", set()).add(
                        crowd.short_error(e))
                key = (label, name)
                ins, tries = results.get(key, (0, 0))
                results[key] = (ins + ok, tries + 1)

    results = {}
    for _ in range(3):
        root_round("before", results)

    if args.typo:
        for source in (crowd.ROOT_OWN, "127.90.0.7", crowd.ROOT_FRESH):
            try:
                opclient.login(host, server.tcp_port, source, "root", "typo",
                               False, 1.0)
            except (opclient.OpError, OSError):
                pass

    # 1. Fill the table of failed addresses, one address a /24.
    started = time.monotonic()
    sources = ["127.%d.%d.1" % (40 + i // 256, i % 256)
               for i in range(args.fill)]

    def filler(part):
        for source in part:
            bad_login(source, 2.0)
    threads = [threading.Thread(target=filler, args=(sources[k::16],))
               for k in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("filled %d failed addresses in %.1f s" %
          (args.fill, time.monotonic() - started))

    # 2. Flood of rowless failed logins, each held until answered.
    def flooder():
        i = 0
        while not stop.is_set():
            source = sources[i % len(sources)] if args.typo else \
                "127.%d.%d.%d" % (90 + (i // 256) % 100, i % 256,
                                  1 + (i // 25600) % 250)
            threading.Thread(target=bad_login, args=(source, 35.0),
                             daemon=True).start()
            i += 1
            time.sleep(1.0 / args.flood)
    threading.Thread(target=flooder, daemon=True).start()
    time.sleep(3.0)
    cpu0, t0 = server.cpu(), time.monotonic()
    server.reset_hwm()
    while time.monotonic() - t0 < args.duration:
        root_round("during", results)
        time.sleep(args.period)
    cpu = (server.cpu() - cpu0) / (time.monotonic() - t0)
    within, slowest = honest_nat(crowd, server, "tcp")
    stop.set()
    for (label, name), (ins, tries) in sorted(
            (k, v) for k, v in results.items() if k != "errors"):
        print("root %-6s %-8s %3d/%3d in 1 s (tcp, ws, ua)" %
              (label, name, ins, tries))
    print("errors:", sorted(results.get("errors", ())))
    print("20 stations behind one address (tcp): %d in within 5 s, %s" %
          (within, "one out past 10 s" if slowest is None
           else "slowest %.1f s" % slowest))
    print("server cpu %.0f %% of a core, VmHWM %d MB" %
          (cpu * 100, server.hwm_kb() // 1024))
    server.stop()


if __name__ == "__main__":
    main()
