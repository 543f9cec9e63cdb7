#!/usr/bin/python3
"""Slow readers and a small reader beside a full answers' budget: `--never`
accounts each pipeline two Reads answered with 16 MiB and read none of it,
`--slow` accounts do the same and read at `--rate` bytes a second; every
`--period` s root logs in on a connection of its own, reads one display
name and logs off, and so does u`N+1` (an ordinary user holding nothing).
Reports whether a slow reader was closed while it read, the small readers'
login and Read times (p50, max), and the server's peak RSS over its
baseline against the 256 MiB budget.

Measured (40 never reading, 20 reading at 100 KB/s, 60 s): no slow reader
closed; peak RSS 331 MB over the baseline over TCP and 364 MB over
WebSocket (1.2-1.4 times the budget); root's first one-value Read waited
35 s (30 s runs, both transports), 46 s over WebSocket and past its 60 s
time-out over TCP, while u61's took 7 ms to 6.8 s.

    /usr/bin/python3 scripts/crowd/attacks/budget_mix.py [--ws]
        [--never 40] [--slow 20] [--rate 102400] [--seconds 40]
        [--server PATH]
"""

import threading
import time

import lib
from lib import pb


def small_read(server, websocket, user):
    """(login seconds, read seconds) or raises."""
    started = time.monotonic()
    client = lib.Client(server, websocket, user, timeout=60)
    logged = time.monotonic()

    def fill(r):
        v = r.read.value_id.add()
        lib.node(v.node_id, lib.USERS_FOLDER)
        v.attribute_id = pb.DISPLAY_NAME
    answer = client.request(fill)
    read = time.monotonic()
    client.close()
    if answer.status.code != 0:
        raise lib.opclient.OpError("read " + lib.status(answer))
    return logged - started, read - logged


def main():
    parser = lib.memory_parser()
    parser.add_argument("--never", type=int, default=40)
    parser.add_argument("--slow", type=int, default=20)
    parser.add_argument("--rate", type=int, default=102400)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--period", type=float, default=2.0)
    args = parser.parse_args()
    accounts = args.never + args.slow
    server = lib.start_server(args.server, users=accounts + 1)
    try:
        gid, base = lib.big_answers(server)
        # The accounts that never read log in first and each asks at once,
        # holding the budget before the slow readers come.
        readers = lib.open_readers(
            server, args.ws, [0] * args.never + [args.rate] * args.slow, 2,
            gid, log_in_first=False)
        small = {"root": [], "u%d" % (accounts + 1): []}
        errors = []
        stop = threading.Event()

        def prober():
            while not stop.is_set():
                for user in small:
                    try:
                        small[user].append(small_read(server, args.ws,
                                                      user))
                    except (lib.opclient.OpError, OSError) as error:
                        errors.append("%s: %s" % (user, error))
                stop.wait(args.period)
        thread = threading.Thread(target=prober, daemon=True)
        thread.start()

        def tick(now, elapsed):
            for r in readers:
                r.read_due(now, elapsed)
        peak, _ = lib.watch(server, args.seconds, tick)
        stop.set()
        thread.join(timeout=70)
        peak = max(peak, lib.hwm_mb(server))
        slow = [r for r in readers if r.rate]
        print("transport=%s never=%d slow=%d rate=%d" %
              ("ws" if args.ws else "tcp", args.never, args.slow, args.rate))
        print(lib.memory_line(base, peak))
        print("slow readers closed while reading: %d of %d (%s)" %
              (sum(1 for r in slow if r.closed), len(slow),
               sorted(set(r.closed for r in slow if r.closed))))
        print("slow readers' bytes taken (MB): %s" %
              sorted(r.received // 1000000 for r in slow))
        for user, times in small.items():
            if not times:
                print("%s: no small read done" % user)
                continue
            logins = sorted(t[0] for t in times)
            reads = sorted(t[1] for t in times)
            print("%s: %d small reads, login p50 %.3f max %.3f s, read p50 "
                  "%.3f max %.3f s" % (user, len(times),
                                       logins[len(logins) // 2], logins[-1],
                                       reads[len(reads) // 2], reads[-1]))
        print("errors:", errors[:5], len(errors))
        lib.finish(server, readers, ("takes none of its answers",
                                     "passed the server's budget"))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
