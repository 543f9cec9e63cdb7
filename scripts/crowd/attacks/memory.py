#!/usr/bin/python3
"""The door's memory: N accounts (u1..uN, AccessRights 0) each pipeline
READS Reads answered with 16 MiB (a DataGroup whose 1,000-byte display
name root set, read 17,000 times) and either never read them (--rate 0)
or read at RATE bytes a second. Reports the server's peak RSS (VmHWM) over
its baseline against the 256 MiB budget, how many connections the server
closed, and how many answers arrived whole within --seconds.

    /usr/bin/python3 scripts/crowd/attacks/memory.py [--ws] [--accounts 60]
        [--reads 2] [--rate 0|102400] [--seconds 40] [--server PATH]
"""

import time

import lib


def main():
    parser = lib.memory_parser()
    parser.add_argument("--accounts", type=int, default=60)
    parser.add_argument("--reads", type=int, default=2)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--rcvbuf", type=int, default=4096)
    args = parser.parse_args()
    server = lib.start_server(args.server, users=args.accounts)
    try:
        gid, base = lib.big_answers(server)
        readers = lib.open_readers(server, args.ws,
                                   [args.rate] * args.accounts, args.reads,
                                   gid, args.rcvbuf)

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
        peak, start = lib.watch(
            server, args.seconds, tick,
            lambda: all(r.closed or r.done_at for r in readers))
        closed = [r for r in readers if r.closed]
        done = [r for r in readers if r.done_at]
        print("transport=%s accounts=%d reads=%d rate=%d" %
              ("ws" if args.ws else "tcp", args.accounts, args.reads,
               args.rate))
        print(lib.memory_line(base, peak))
        print("closed=%d done=%d pending=%d elapsed=%.1f" %
              (len(closed), len(done),
               len(readers) - len(closed) - len(done),
               time.monotonic() - start))
        if done:
            times = sorted(r.done_at - start for r in done)
            print("done after s: min %.1f median %.1f max %.1f" %
                  (times[0], times[len(times) // 2], times[-1]))
        reasons = {}
        for r in closed:
            reasons[r.closed] = reasons.get(r.closed, 0) + 1
        print("close reasons:", reasons)
        if args.rate:
            for r in closed:
                print("  closed at %.1f s: %d bytes taken, longest gap "
                      "between reads %.1f s (1st byte at %s)" %
                      (r.closed_at - start, r.received, r.max_gap,
                       "%.1f s" % (r.first_at - start) if r.first_at
                       else "never"))
            print("bytes taken by open ones: %s" % sorted(
                r.received // 1000000 for r in readers if not r.closed))
        lib.finish(server, readers, ("takes none of its answers",
                                     "passed the server's budget",
                                     "did not arrive whole"))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
