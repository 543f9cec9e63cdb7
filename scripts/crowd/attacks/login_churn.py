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

import argparse
import multiprocessing
import selectors
import socket
import struct
import time

from common import (RootTries, Usage, honest_nat, load_harness,
                    start_server)


def login_bytes(crowd, user, password):
    pb = crowd.opclient.protocol()
    message = pb.Message()
    request = message.requests.add()
    request.request_id = 1
    session = request.create_session
    session.user_name_utf8 = user.encode()
    session.password_utf8 = password.encode()
    session.protocol_version_major = pb.PROTOCOL_VERSION_MAJOR
    session.protocol_version_minor = pb.PROTOCOL_VERSION_MINOR
    session.delete_existing = True
    payload = message.SerializeToString()
    return struct.pack("<I", len(payload)) + payload


def churn(crowd_dir, port, sources, hold, until, counts, give_up=False):
    crowd = load_harness(crowd_dir)
    data = login_bytes(crowd, "u1", crowd.PASSWORD)
    selector = selectors.DefaultSelector()
    timers = []  # (when, slot)
    opened = logged = refused = 0

    def open_slot(slot):
        nonlocal opened
        sock = socket.socket()
        sock.setblocking(False)
        crowd.uaclient.bind_source(sock, sources[slot])
        try:
            sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            timers.append((time.monotonic() + 0.2, slot, None))
            return
        opened += 1
        selector.register(sock, selectors.EVENT_READ, slot)
        timers.append((time.monotonic() + hold, slot, sock))

    for slot in range(len(sources)):
        open_slot(slot)
    while time.monotonic() < until:
        now = time.monotonic()
        timers.sort(key=lambda t: t[0])
        while timers and timers[0][0] <= now:
            _, slot, sock = timers.pop(0)
            if sock is None:
                open_slot(slot)
                continue
            if sock.fileno() < 0:
                continue
            if give_up:
                # The baseline: the same crowd without an account.
                selector.unregister(sock)
                sock.close()
                open_slot(slot)
                continue
            try:
                sock.send(data)
            except OSError:
                pass
        wait = max(0.0, min(0.05, (timers[0][0] - now) if timers else 0.05))
        for key, _ in selector.select(wait):
            sock, slot = key.fileobj, key.data
            try:
                answer = sock.recv(4096)
            except OSError:
                answer = b""
            selector.unregister(sock)
            sock.close()
            if answer:
                logged += 1
                open_slot(slot)
            else:
                refused += 1  # closed by the server: retry soon
                timers.append((time.monotonic() + 0.05, slot, None))
    counts.put((opened, logged, refused))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default="build/server/scada_server")
    parser.add_argument("--crowd-dir")
    parser.add_argument("--slots", type=int, default=1100)
    parser.add_argument("--hold", type=float, default=0.8)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--duration", type=float, default=20.0)
    parser.add_argument("--give-up", action="store_true",
                        help="close each connection instead of logging in")
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    server = start_server(crowd, args.server)
    tries = RootTries(crowd, server, "127.60.0.200")
    for _ in range(2):
        tries.round("before")
    sources = ["127.%d.%d.%d" % (60 + (i // 12) // 256, (i // 12) % 256,
                                 1 + i % 12) for i in range(args.slots)]
    until = time.monotonic() + args.duration + 16  # the NAT after root
    counts = multiprocessing.Queue()
    workers = [multiprocessing.Process(
        target=churn, args=(args.crowd_dir, server.tcp_port,
                            sources[k::args.processes], args.hold, until,
                            counts, args.give_up)) for k in range(args.processes)]
    for worker in workers:
        worker.start()
    time.sleep(3.0)
    usage = Usage(server)
    while time.monotonic() < until - 13:
        tries.round("during")
        time.sleep(0.5)
    nat = honest_nat(crowd, server, "tcp")
    totals = [0, 0, 0]
    for worker in workers:
        for k, value in enumerate(counts.get()):
            totals[k] += value
        worker.join()
    print("crowd: %d opened, %d logged in as u1, %d closed by the server" %
          tuple(totals))
    tries.report()
    print("20 stations behind one address (tcp): %d in within 5 s, "
          "slowest %s" % (nat[0], "out past 10 s" if nat[1] is None
                          else "%.1f s" % nat[1]))
    print(usage.text())
    server.stop()


if __name__ == "__main__":
    main()
