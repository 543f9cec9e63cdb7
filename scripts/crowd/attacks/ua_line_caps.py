#!/usr/bin/python3
"""The OPC UA door's hard cap on all connections reached through the line,
without credentials: while `--sessions` OPC UA sessions are held (a plant's
stations, users u1..u30 from 127.170.0.x; or a crowd's anonymous sessions
with `--anonymous`), a crowd of `--slots` channels (HEL and OPN, then
nothing), each reopened as soon as the server refuses or takes it, from
the next of 20,000 /24s one address each, fills the 40 places and the
line's 64 waiters. The cap on all connections is the sessions and the
places (140), and waiters count for it: past 36 sessions, places and
waiters reach it, and root's Hello is refused "all connections" at once,
before any place or the line is asked. `--sessions 0` is the control.

Prints root's tries within 1 s from its own, a crowded and a fresh /24,
the sessions still alive, the server's CPU and RSS, and the refusal log's
count per limit.

Measured (main of 15 Dec, 3f7e778; root from its own, a crowded and a
fresh /24 together): --slots 200 --reopen-delay 0.2 --processes 1 (about
600 opens a second, the server at 5 % of a core), 40 sessions: root 36 of
45 and 27 of 54, every refusal "all connections"; the same without the
sessions: 24 of 33 and 32 of 42, refused "whole" (a newcomer of an empty
/24 takes the line's place of the oldest waiter, root's too). At once
(--reopen-delay 0 --processes 2): root 0 of 72 with the sessions, 1 of
72 without. --hold 0.05 (waiters that close while they wait): root 72 of
72. The server's file descriptors come back (19 before, 19 after).

Usage: /usr/bin/python3 scripts/crowd/attacks/ua_line_caps.py
       --server build/server/scada_server [--sessions 40] [--anonymous]
       [--slots 120] [--duration 20] [--processes 2] [--reopen-delay 0]
       [--hold 5] [--fixed-groups 0]
"""

import multiprocessing
import re
import time

from common import RootTries, Usage, base_parser, load_harness, start_server


def open_sessions(crowd, server, count, anonymous):
    """`count` sessions held open: (client, logout) each."""
    held = []
    ua = crowd.uaclient
    for n in range(count):
        if anonymous:
            # One a /24, so that no group's or address's anonymous part
            # is full.
            source = "127.95.%d.1" % n
            client = ua.UaClient(crowd.HOST, server.ua_port, source,
                                 deadline=time.monotonic() + 3)
            client.open()
            client.create_session("holder")
            client.activate()
            client.deadline = None
            held.append((client, ua.logout))
        else:
            client, _, logout = crowd.Doors(server).login(
                "ua", "127.170.0.%d" % (1 + n), "u%d" % (1 + n % 30), 3.0)
            held.append((client, logout))
    return held


def alive(crowd, held):
    """How many of the held sessions still answer a Read-free call: a
    CreateSession on their channel is enough to see the channel open."""
    count = 0
    for client, _ in held:
        try:
            client.deadline = time.monotonic() + 2
            client.create_session("probe")
            count += 1
        except crowd.uaclient.UaError:
            pass
    return count


def fds(server):
    import os  # pylint: disable=import-outside-toplevel
    return len(os.listdir("/proc/%d/fd" % server.process.pid))


def start_crowd(crowd, server, args):
    url = "opc.tcp://%s:%d" % (crowd.HOST, server.ua_port)
    opening = crowd.uaclient.hello_and_open(url)
    slots = args.slots

    def source(slot, k):
        if args.fixed_groups:
            # Each slot its own address, the slots spread over a few /24s
            # that hold as much as each other: no newcomer of the crowd
            # takes a waiter's place in the line.
            return "127.100.%d.%d" % (slot % args.fixed_groups,
                                      1 + slot // args.fixed_groups)
        n = (k * slots + slot) % 20000
        return "127.%d.%d.1" % (100 + n // 256, n % 256)

    part = {"kind": "slots", "count": slots, "source": source,
            "port": lambda s, k: server.ua_port,
            "payload": lambda s, k: opening,
            "hold": getattr(args, "hold", 5.0),
            "reopen_delay": args.reopen_delay}
    context = multiprocessing.get_context("fork")
    stop = context.Event()
    processes = []
    for index in range(args.processes):
        receiver, sender = context.Pipe(duplex=False)
        process = context.Process(
            target=crowd.engine.run,
            args=(crowd.HOST, [part], stop, sender, index, args.processes),
            daemon=True)
        process.start()
        sender.close()
        processes.append((process, receiver))
    return stop, processes


def stop_crowd(crowd, stop, processes):
    stop.set()
    parts = [receiver.recv() for _, receiver in processes
             if receiver.poll(15)]
    for process, _ in processes:
        process.join(timeout=5)
        if process.is_alive():
            process.kill()
    return crowd.merge_stats(parts)


def refusals_by_cap(server):
    """{cap: refusals counted} from the OPC UA refusal Warnings."""
    import os  # pylint: disable=import-outside-toplevel
    lines = []
    for where, _, files in os.walk(os.path.join(server.folder, "logs")):
        for name in files:
            with open(os.path.join(where, name), errors="replace") as log:
                lines += log.readlines()
    counts = {}
    for line in lines:
        if "Connection refused: too many connections" not in line:
            continue
        cap = re.search(r'Cap = "?([a-z ]*[a-z])', line)
        found = re.search(r"RefusedCount = (\d+)", line)
        key = cap.group(1) if cap else "?"
        counts[key] = counts.get(key, 0) + (int(found.group(1)) if found
                                            else 1)
    return counts


def main():
    parser = base_parser()
    parser.add_argument("--sessions", type=int, default=40)
    parser.add_argument("--anonymous", action="store_true")
    parser.add_argument("--slots", type=int, default=120)
    parser.add_argument("--duration", type=float, default=20.0)
    parser.add_argument("--processes", type=int, default=2)
    parser.add_argument("--reopen-delay", type=float, default=0.0)
    parser.add_argument("--hold", type=float, default=5.0,
                        help="the crowd closes each channel this long after "
                             "its connect (0.05: waiters that leave while "
                             "they wait)")
    parser.add_argument("--fixed-groups", type=int, default=0,
                        help="slots on fixed addresses in this many /24s")
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    crowd.raise_file_limit()
    server = start_server(crowd, args.server)
    try:
        tries = RootTries(crowd, server, "127.100.0.200")
        tries.round("before", ("ua",))
        fds_before = fds(server)
        held = open_sessions(crowd, server, args.sessions, args.anonymous)
        print("sessions held: %d (%s)" % (
            len(held), "anonymous" if args.anonymous else "users u1..u30"))
        stop, processes = start_crowd(crowd, server, args)
        time.sleep(3)
        usage = Usage(server)
        until = time.monotonic() + args.duration
        while time.monotonic() < until:
            tries.round("during", ("ua",))
            time.sleep(0.5)
        print(usage.text())
        print("sessions still answering: %d of %d" % (alive(crowd, held),
                                                      len(held)))
        stats = stop_crowd(crowd, stop, processes)
        if stats:
            print("crowd: %d opened, %d ERR answers, at most %d open" % (
                stats["connected"], stats["err_messages"], stats["open_max"]))
        time.sleep(1.5)
        for client, logout in held:
            logout(client)
        time.sleep(2.0)
        print("server file descriptors: %d before the crowd, %d once it "
              "and the sessions left" % (fds_before, fds(server)))
        tries.round("after", ("ua",))
        tries.report()
    finally:
        server.stop()
    print("refusal log by cap:", refusals_by_cap(server))


if __name__ == "__main__":
    main()
