#!/usr/bin/python3
"""Keeps every place of the operator door young as one ordinary user (u1,
AccessRights 0) over WebSocket, where a client in its HTTP handshake is
never taken for one gone silent: `--slots` slots, each on its own address
(12 a /24 from 127.80.0.1 on: within every address's and group's rate),
each connecting to the WebSocket port and sending nothing until `--hold` s
after its connect, then the upgrade request, then (once the 101 is in) a
login as u1 at once; it closes once the login is answered and opens the
next. A login gives back what the connect spent, so nothing is ever spent
or given up, and no place is ever silent for the door: in its handshake,
or its login being answered. Root tries every 0.5 s over both doors from
its own, a crowded and a fresh /24; then 20 stations behind one address.

Measured (1,100 slots, three processes): root 29-32 of 37 over each door
and source within 1 s (80-86 %), the harness's shape op-ws-late-login 9-10
of 24; over TCP (`--tcp`, the harness's op-login-churn) 24 of 24 at the
same load; with --tcp --chatter 29 of 29; without an account (--give-up)
28 of 28.

`--give-up` closes each connection at `--hold` instead (the same crowd
without an account); `--tcp` sends the login over TCP at `--hold` instead
(the crowd the door already tells by its silence: the baseline);
`--tcp --chatter` also sends, every 0.2 s before that, a login of a
protocol version the server does not speak, which it answers at once and
which no password check or throttle sees: the connection is never silent.

Usage: /usr/bin/python3 scripts/crowd/attacks/ws_late_login.py
       --server build/server/scada_server [--slots 1100] [--hold 0.85]
       [--processes 3] [--duration 20] [--give-up | --tcp [--chatter]]
"""

import argparse
import base64
import multiprocessing
import os
import selectors
import socket
import struct
import time

from common import (RootTries, Usage, honest_nat, load_harness,
                    start_server)


def login_payload(crowd, user, password, version_major=None):
    pb = crowd.opclient.protocol()
    message = pb.Message()
    request = message.requests.add()
    request.request_id = 1
    session = request.create_session
    session.user_name_utf8 = user.encode()
    session.password_utf8 = password.encode()
    session.protocol_version_major = pb.PROTOCOL_VERSION_MAJOR \
        if version_major is None else version_major
    session.protocol_version_minor = pb.PROTOCOL_VERSION_MINOR
    session.delete_existing = True
    return message.SerializeToString()


def ws_frame(payload):
    mask = os.urandom(4)
    head = struct.pack("!BB", 0x82, 0x80 | len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in
                               enumerate(payload))


def upgrade_head(port):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode()


def churn(crowd_dir, port, websocket, sources, hold, until, counts, give_up,
          chatter):
    crowd = load_harness(crowd_dir)
    payload = login_payload(crowd, "u1", crowd.PASSWORD)
    tcp_login = struct.pack("<I", len(payload)) + payload
    odd = login_payload(crowd, "nobody", "x", version_major=9999)
    tcp_odd = struct.pack("<I", len(odd)) + odd
    selector = selectors.DefaultSelector()
    timers = []  # (when, slot, sock or None)
    state = {}  # sock -> [phase, buffer]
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
        state[sock] = ["wait", b""]
        selector.register(sock, selectors.EVENT_READ, slot)
        timers.append((time.monotonic() + hold, slot, sock))
        if chatter:
            at = 0.2
            while at < hold - 0.05:
                timers.append((time.monotonic() + at, slot, (sock, "odd")))
                at += 0.2

    def drop(sock):
        try:
            selector.unregister(sock)
        except (KeyError, ValueError):
            pass
        state.pop(sock, None)
        sock.close()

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
            if isinstance(sock, tuple):
                if sock[0] in state:
                    try:
                        sock[0].send(tcp_odd)
                    except OSError:
                        pass
                continue
            if sock not in state:
                continue
            if give_up:
                drop(sock)
                open_slot(slot)
                continue
            try:
                if websocket:
                    sock.send(upgrade_head(port))
                    state[sock][0] = "upgrading"
                else:
                    sock.send(tcp_login)
                    state[sock][0] = "login"
            except OSError:
                pass
        wait = max(0.0, min(0.05, (timers[0][0] - now) if timers else 0.05))
        for key, _ in selector.select(wait):
            sock, slot = key.fileobj, key.data
            if sock not in state:
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                drop(sock)
                refused += 1  # closed by the server: retry soon
                timers.append((time.monotonic() + 0.05, slot, None))
                continue
            phase = state[sock]
            if phase[0] == "wait":
                continue  # the answer to a chatter
            phase[1] += data
            if phase[0] == "upgrading":
                if b"\r\n\r\n" not in phase[1]:
                    continue
                if b" 101 " not in phase[1].split(b"\r\n", 1)[0] + b" ":
                    drop(sock)
                    refused += 1
                    timers.append((time.monotonic() + 0.05, slot, None))
                    continue
                phase[1] = phase[1].split(b"\r\n\r\n", 1)[1]
                phase[0] = "login"
                try:
                    sock.send(ws_frame(payload))
                except OSError:
                    pass
                if not phase[1]:
                    continue
            if phase[0] == "login" and phase[1]:
                logged += 1
                drop(sock)
                open_slot(slot)
    for sock in list(state):
        drop(sock)
    counts.put((opened, logged, refused))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default="build/server/scada_server")
    parser.add_argument("--crowd-dir")
    parser.add_argument("--slots", type=int, default=1100)
    parser.add_argument("--hold", type=float, default=0.85)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--duration", type=float, default=20.0)
    parser.add_argument("--give-up", action="store_true",
                        help="close each connection at --hold instead")
    parser.add_argument("--tcp", action="store_true",
                        help="log in over TCP at --hold (the baseline)")
    parser.add_argument("--chatter", action="store_true",
                        help="with --tcp: an odd-version login every 0.2 s")
    parser.add_argument("--no-nat", action="store_true")
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    server = start_server(crowd, args.server)
    tries = RootTries(crowd, server, "127.80.0.200")
    for _ in range(2):
        tries.round("before")
    sources = ["127.%d.%d.%d" % (80 + (i // 12) // 256, (i // 12) % 256,
                                 1 + i % 12) for i in range(args.slots)]
    nat_time = 0 if args.no_nat else 16
    until = time.monotonic() + 3.0 + args.duration + nat_time
    counts = multiprocessing.Queue()
    port = server.tcp_port if args.tcp else server.ws_port
    workers = [multiprocessing.Process(
        target=churn, args=(args.crowd_dir, port, not args.tcp,
                            sources[k::args.processes], args.hold, until,
                            counts, args.give_up, args.chatter))
        for k in range(args.processes)]
    for worker in workers:
        worker.start()
    time.sleep(3.0)
    usage = Usage(server)
    while time.monotonic() < until - nat_time:
        tries.round("during")
        time.sleep(0.5)
    nat = None if args.no_nat else honest_nat(crowd, server, "tcp")
    nat_ws = None if args.no_nat else honest_nat(crowd, server, "ws",
                                                 source="127.151.0.1",
                                                 give_up=6.0)
    totals = [0, 0, 0]
    for worker in workers:
        for k, value in enumerate(counts.get()):
            totals[k] += value
        worker.join()
    print("crowd: %d opened, %d logged in as u1, %d closed by the server" %
          tuple(totals))
    tries.report()
    for name, got in (("tcp", nat), ("ws", nat_ws)):
        if got is None:
            continue
        print("20 stations behind one address (%s): %d in within 5 s, "
              "slowest %s" % (name, got[0], "out past the end" if got[1]
                              is None else "%.1f s" % got[1]))
    print(usage.text())
    server.stop()


if __name__ == "__main__":
    main()
