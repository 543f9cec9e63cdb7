#!/usr/bin/python3
"""Answers that grow past what their requests announce, all at once, as
ordinary users: root sets an analog item's DisplayFormat to `--size`
bytes (default 4,000,000), then `--accounts` users (u1..) each pipeline
`--reads` Reads of that property `--ids` times (default 4: a request of
a few dozen bytes whose answer is 16 MB), and read them at `--rate`
bytes a second (0: never). Every `--period` s root and one more user
holding nothing log in on a connection of their own and read one display
name. With `--browse N`, the server starts with N more users (u.., made
in its configuration file, not through the door) and each Read is instead
a Browse of the Users folder, one node with N references, given `--ids`
times in the request (each about 15 bytes a reference). Reports the
server's peak RSS over its baseline against the
256 MiB budget (target: within 1.5 times), whether a reader was closed
while it read, the answers taken whole, and the small reads' times
(target: root's within about a second).

Measured (main of 15 Dec, 60 accounts, two answers each): Reads of a
65,536-byte property 256 times, peak 0.98-1.08 times the budget over the
baseline, nobody closed while reading, root's login and Read within
1.2 s; Browse of 50,000 users 22 times, peak 0.98-1.11 times, but root's
one-value Read beside them up to 1.94 s (TCP; 3 of 9 tries of login and
Read over 1 s, as for an ordinary user).

Usage: /usr/bin/python3 scripts/crowd/attacks/budget_grow.py
       --server build/server/scada_server [--ws] [--accounts 60]
       [--reads 2] [--ids 4] [--size 4000000] [--rate 0] [--seconds 40]
       [--period 2] [--browse 50000]
"""

import threading
import time

import lib
from budget_mix import small_read


def browse_fill(count):
    def fill(r):
        for _ in range(count):
            d = r.browse.nodes.add()
            lib.node(d.node_id, lib.USERS_FOLDER)
            d.direction = lib.pb.FORWARD
            # Hierarchical references and their subtypes: every user.
            lib.node(d.reference_type_id, (0, 33))
            d.include_subtypes = True
    return fill


def main():
    parser = lib.memory_parser()
    parser.add_argument("--accounts", type=int, default=60)
    parser.add_argument("--reads", type=int, default=2)
    parser.add_argument("--ids", type=int, default=4)
    parser.add_argument("--size", type=int, default=4000000)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--period", type=float, default=2.0)
    parser.add_argument("--browse", type=int, default=0)
    args = parser.parse_args()
    started = time.monotonic()
    server = lib.start_server(args.server,
                              users=args.accounts + 1 + args.browse)
    print("server up in %.1f s" % (time.monotonic() - started))
    try:
        if args.browse:
            time.sleep(1)
            base = lib.rss_mb(server)
            server.reset_hwm()
            browse = browse_fill(args.ids)
            original = lib.read_fill
            lib.read_fill = lambda gid, count: browse
            gid = None
        else:
            gid, base = lib.big_answers(server, b"7" * args.size)
        readers = lib.open_readers(server, args.ws,
                                   [args.rate] * args.accounts, args.reads,
                                   gid, count=args.ids)
        if args.browse:
            lib.read_fill = original
        small = {"root": [], "u%d" % (args.accounts + 1): []}
        errors = []
        stop = threading.Event()

        def prober():
            while not stop.is_set():
                for user in small:
                    try:
                        small[user].append(small_read(server, args.ws, user))
                    except (lib.opclient.OpError, OSError) as error:
                        errors.append("%s: %s" % (user, error))
                stop.wait(args.period)
        thread = threading.Thread(target=prober, daemon=True)
        thread.start()

        def tick(now, elapsed):
            for r in readers:
                if args.rate:
                    r.read_due(now, elapsed)
                elif r.closed is None:
                    try:
                        if r.client.sock.recv(1, 2) == b"":  # MSG_PEEK
                            r.closed = "EOF"
                    except BlockingIOError:
                        pass
                    except OSError as error:
                        r.closed = str(error)
        peak, _ = lib.watch(server, args.seconds, tick)
        stop.set()
        thread.join(timeout=70)
        peak = max(peak, lib.hwm_mb(server))
        print("transport=%s accounts=%d reads=%d ids=%d size=%d rate=%d "
              "browse=%d" % ("ws" if args.ws else "tcp", args.accounts,
                             args.reads, args.ids, args.size, args.rate,
                             args.browse))
        print(lib.memory_line(base, peak))
        print("closed: %d of %d (%s); answers whole: %d" % (
            sum(1 for r in readers if r.closed), len(readers),
            sorted(set(r.closed for r in readers if r.closed)),
            sum(r.answers for r in readers)))
        for user, times in small.items():
            if not times:
                print("%s: no small read done" % user)
                continue
            logins = sorted(t[0] for t in times)
            reads = sorted(t[1] for t in times)
            whole = sorted(t[0] + t[1] for t in times)
            print("%s: %d small reads, login p50 %.3f max %.3f s, read p50 "
                  "%.3f max %.3f s, login and read over 1 s: %d" % (
                      user, len(times), logins[len(logins) // 2], logins[-1],
                      reads[len(reads) // 2], reads[-1],
                      sum(1 for t in whole if t > 1.0)))
        print("errors:", errors[:5], len(errors))
        lib.finish(server, readers, ("takes none of its answers",
                                     "passed the server's budget"))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
