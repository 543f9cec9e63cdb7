#!/usr/bin/python3
"""Keeps every OPC UA channel without a session within what the door
spares, without credentials: `--slots` slots, each connecting, sending
HEL, OpenSecureChannel and the first bytes of a message it never finishes
(a channel assembling a message is never taken for a silent one; with
`--silent`, HEL and OpenSecureChannel only), closing it `--hold` s after
its connect and opening the next at once, each from the next of
`--groups` x `--per-group` addresses (127.90.0.1 on), so that no address
gives up two channels within the 30 s they are counted, and no /24 opens
faster than its rate. A refused connection costs the crowd nothing and is
retried at once: the crowd is first at every place the moment its spare
ends (100 ms of silence, or the least grace), and a client arriving once
finds every place spared. Root tries every 0.5 s over both doors from its
own, a crowded and a fresh /24; then 20 stations behind one address.

Measured (45 slots, one process, --silent --hold 5, 8,000 addresses in
200 /24s, about 8,500 opens a second, the server at half a core): root at
the OPC UA door 2 of 90 within 1 s, the stations 5 of 20; with 400
addresses in 20 /24s root 90 of 90 and the stations 9 of 20; from 8
addresses of one /24 root 90 of 90 and the stations 13 of 20; with
--reopen-delay 0.05 (about 750 opens a second) root 46 of 90. Of about
550,000 refusals (ERR answers) the log counted 994, one per address; the
counts written at the stop were folded by the log into "repeated 1058
times" without address or count.

Usage: /usr/bin/python3 scripts/crowd/attacks/ua_fast_rotation.py
       --server build/server/scada_server [--slots 80] [--hold 0.2]
       [--groups 200] [--per-group 40] [--processes 2] [--duration 20]
       [--reopen-delay 0] [--operator]   (the operator door's TCP port,
                                          with --slots 1100 or more)
       [--silent] [--partial]   (with --operator: the first bytes of a
                                 message never finished)
"""

import multiprocessing
import time

from common import Usage, base_parser, honest_nat, nat_line, set_up


def crowd_parts(crowd, port, slots, hold, groups, per_group, silent,
                reopen_delay=0.0, operator=False, partial=False):
    ua = crowd.uaclient
    url = "opc.tcp://127.0.0.1:%d" % port
    opening = b"" if operator else ua.hello_and_open(url)
    if operator and partial:
        # A message announced as 100 bytes, of which 2 ever come.
        opening = ua.u32(100) + b"\x0a\x00"
    if not silent and not operator:
        # A message announced as 200 bytes, of which 12 ever come.
        opening += b"MSGF" + ua.u32(200) + b"\x00" * 4
    addresses = groups * per_group

    def source(slot, k):
        n = (k * slots + slot) % addresses
        group, host = n % groups, n // groups
        return "127.%d.%d.%d" % (90 + group // 256, group % 256, 1 + host)
    return [{"kind": "slots", "count": slots, "source": source,
             "port": lambda s, k: port,
             "payload": (lambda s, k: opening) if opening else None,
             "hold": hold, "reopen_delay": reopen_delay}]


def main():
    parser = base_parser()
    parser.add_argument("--slots", type=int, default=80)
    parser.add_argument("--hold", type=float, default=0.2)
    parser.add_argument("--groups", type=int, default=200)
    parser.add_argument("--per-group", type=int, default=40)
    parser.add_argument("--processes", type=int, default=2)
    parser.add_argument("--duration", type=float, default=20.0)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--operator", action="store_true",
                        help="the operator door's TCP port instead, the "
                             "connections sending nothing")
    parser.add_argument("--partial", action="store_true",
                        help="with --operator: each connection sends the "
                             "first bytes of a message it never finishes")
    parser.add_argument("--reopen-delay", type=float, default=0.0,
                        help="seconds before a slot opens its next")
    args = parser.parse_args()
    crowd, server, tries = set_up(args, "127.90.0.200")
    engine = crowd.engine
    parts = crowd_parts(crowd, server.tcp_port if args.operator
                        else server.ua_port, args.slots, args.hold,
                        args.groups, args.per_group, args.silent,
                        args.reopen_delay, args.operator, args.partial)
    context = multiprocessing.get_context("fork")
    stop = context.Event()
    workers = []
    for index in range(args.processes):
        receiver, sender = context.Pipe(duplex=False)
        process = context.Process(
            target=engine.run, args=(crowd.HOST, parts, stop, sender, index,
                                     args.processes), daemon=True)
        process.start()
        sender.close()
        workers.append((process, receiver))
    time.sleep(3.0)
    usage = Usage(server)
    started = time.monotonic()
    tries.during(started + args.duration)
    nat = honest_nat(crowd, server, "tcp" if args.operator else "ua")
    span = time.monotonic() - started
    stop.set()
    stats = crowd.merge_stats([receiver.recv() for _, receiver in workers
                               if receiver.poll(15)])
    for process, _ in workers:
        process.join(timeout=5)
        if process.is_alive():
            process.kill()
    if stats:
        opens = sum(stats["opens"].values())
        print("crowd: %d opens (about %.0f a second), %d closed by the "
              "server (%d within 0.2 s), %d ERR answers, %d by the client" %
              (opens, opens / (span + 3.0), stats["closed_by_server"],
               stats["closed_at_once"], stats["err_messages"],
               stats["closed_by_client"]))
    tries.report()
    print(nat_line(nat))
    print(usage.text())
    server.stop()
    # What the log tells of the refusals, once the stop wrote its counts.
    import os  # pylint: disable=import-outside-toplevel
    import re  # pylint: disable=import-outside-toplevel
    counted = lines = folded = 0
    for folder, _, files in os.walk(server.folder + "/logs"):
        for name in files:
            with open(os.path.join(folder, name), errors="replace") as log:
                for line in log:
                    if "Connection refused" not in line and \
                            "connections without a session" not in line:
                        continue
                    found = re.search(r"RefusedCount = (\d+)", line)
                    if found:
                        counted += int(found.group(1))
                        lines += 1
                    found = re.search(r"repeated (\d+) times", line)
                    if found:
                        folded += int(found.group(1))
    print("log: %d refusal lines counting %d refusals; %d lines folded "
          "away without address or count" % (lines, counted, folded))


if __name__ == "__main__":
    main()
