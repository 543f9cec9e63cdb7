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

import argparse
import threading
import time

import lib
from lib import pb
import memory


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
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    parser.add_argument("--ws", action="store_true")
    parser.add_argument("--never", type=int, default=40)
    parser.add_argument("--slow", type=int, default=20)
    parser.add_argument("--rate", type=int, default=102400)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--period", type=float, default=2.0)
    args = parser.parse_args()
    accounts = args.never + args.slow
    server = lib.start_server(args.server, users=accounts + 1)
    try:
        gid = memory.make_group(server)
        time.sleep(1)
        base = lib.rss_mb(server)
        server.reset_hwm()
        readers = []
        for n in range(1, accounts + 1):
            c = lib.Client(server, args.ws, "u%d" % n, rcvbuf=4096)
            for _ in range(2):
                c.send_only(memory.read_fill(gid))
            c.sock.setblocking(False)
            readers.append(memory.Reader(c, 2, 0 if n <= args.never
                                         else args.rate))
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
        start = last = time.monotonic()
        peak = 0.0
        while time.monotonic() - start < args.seconds:
            now = time.monotonic()
            for r in readers:
                if r.rate and r.closed is None and r.done_at is None:
                    r.due += r.rate * (now - last)
                    while r.due >= 1 and r.closed is None:
                        got = r.step(int(r.due))
                        if not got:
                            break
                        r.due -= got
                    r.due = min(r.due, r.rate)
            last = now
            peak = max(peak, lib.hwm_mb(server))
            time.sleep(0.05)
        stop.set()
        thread.join(timeout=70)
        peak = max(peak, lib.hwm_mb(server))
        slow = [r for r in readers if r.rate]
        print("transport=%s never=%d slow=%d rate=%d" %
              ("ws" if args.ws else "tcp", args.never, args.slow, args.rate))
        print("baseline_mb=%.0f peak_mb=%.0f over_baseline_mb=%.0f "
              "over/256MiB=%.2f" % (base, peak, peak - base,
                                    (peak - base) / 268.4))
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
        text = lib.log_text(server)
        for key in ("takes none of its answers", "passed the server's budget"):
            print("log %r: %d" % (key, text.count(key)))
        print("server alive:", server.process.poll() is None)
        for r in readers:
            r.client.close()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
