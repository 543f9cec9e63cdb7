#!/usr/bin/python3
"""WebSocket abuse by logged-in ordinary users (u1..uN):

  pingflood  N clients send pings of 125 bytes as fast as the socket takes
             them and never read a pong: peak RSS over the baseline, and
             whether the server closes them.
  fragments  one client sends a Read split into 1-byte continuation frames
             (with a ping between each), then a message that never ends
             (fragments without FIN): time to the answer, RSS, and whether
             the unending one is closed.
  latency    one-value Read round trips over TCP and WebSocket (median).

    /usr/bin/python3 scripts/crowd/attacks/ws_abuse.py MODE [--clients 60]
        [--seconds 20] [--server PATH]
"""

import argparse
import os
import socket
import struct
import time

import lib
from lib import pb


def frame(opcode, payload, fin=True):
    mask = os.urandom(4)
    length = len(payload)
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        head = struct.pack("!BB", first, 0x80 | length)
    elif length < 65536:
        head = struct.pack("!BBH", first, 0x80 | 126, length)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, length)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def alive(sock):
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def pingflood(server, clients, seconds):
    base = lib.rss_mb(server)
    server.reset_hwm()
    socks = []
    for n in range(1, clients + 1):
        c = lib.Client(server, True, "u%d" % n, rcvbuf=4096)
        c.sock.setblocking(False)
        socks.append(c)
    ping = frame(0x9, b"p" * 125) * 64
    sent = [0] * clients
    dead = [None] * clients
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        for i, c in enumerate(socks):
            if dead[i] is not None:
                continue
            try:
                sent[i] += c.sock.send(ping)
            except BlockingIOError:
                pass
            except OSError as error:
                dead[i] = "%s after %.1f s" % (error.strerror,
                                               time.monotonic() - start)
        time.sleep(0.001)
    print("ping flood: clients=%d sent=%.0f MB baseline=%.0f MB "
          "peak over baseline=%.0f MB rss now=%.0f MB" %
          (clients, sum(sent) / 1e6, base, lib.hwm_mb(server) - base,
           lib.rss_mb(server)))
    print("closed by server:", sum(1 for d in dead if d),
          "still open:", sum(1 for c in socks if alive(c.sock)),
          "first:", next((d for d in dead if d), None))
    for c in socks:
        c.close()


def fragments(server):
    c = lib.Client(server, True, "u1")
    message = pb.Message()
    r = message.requests.add()
    r.request_id = 99
    v = r.read.value_id.add()
    lib.node(v.node_id, "USER.1!AccessRights")
    v.attribute_id = pb.VALUE
    payload = message.SerializeToString() * 1  # a small Read
    # Pad to 64 KiB with unknown field 1000 so fragmentation costs show.
    payload += b"\xc2\x3e" + b"\xff\xff\x03" + b"x" * 65535
    data = b""
    parts = []
    for i, byte in enumerate(payload):
        opcode = 0x2 if i == 0 else 0x0
        parts.append(frame(opcode, bytes([byte]), fin=(i == len(payload) - 1)))
        parts.append(frame(0x9, b""))
    data = b"".join(parts)
    base = lib.rss_mb(server)
    server.reset_hwm()
    t = time.monotonic()
    c.deadline = time.monotonic() + 60  # building the frames took long
    c.sock.sendall(data)
    got = None
    try:
        while got is None:
            fr = lib.opclient._parse_frame(c.buffer)
            if fr is None:
                c._recv_more()
                continue
            opcode, _, body, used = fr
            c.buffer = c.buffer[used:]
            if opcode == 0x2:
                m = pb.Message()
                m.ParseFromString(body)
                for resp in m.responses:
                    got = (resp.request_id, resp.status.code)
            elif opcode == 0x8:
                got = "closed"
    except lib.opclient.OpError as error:
        got = str(error)
    print("65,600 one-byte fragments + pings (%d bytes): answer %s in %.2f s,"
          " peak over baseline %.1f MB" % (len(data), got,
                                          time.monotonic() - t,
                                          lib.hwm_mb(server) - base))
    # Fragments without FIN, 1 KiB each, for 70 s.
    c.sock.sendall(frame(0x2, b"\x12" * 1024, fin=False))
    t = time.monotonic()
    closed = None
    while time.monotonic() - t < 75:
        try:
            c.sock.sendall(frame(0x0, b"\x00" * 1024, fin=False))
        except OSError as error:
            closed = "%s after %.0f s" % (error.strerror,
                                          time.monotonic() - t)
            break
        if not alive(c.sock):
            closed = "EOF after %.0f s" % (time.monotonic() - t)
            break
        time.sleep(0.1)
    print("message never finished (1 KiB fragments every 0.1 s):",
          closed or "still open after 75 s")
    c.close()


def latency(server):
    for ws in (False, True):
        c = lib.Client(server, ws, "u1")

        def fill(r):
            v = r.read.value_id.add()
            lib.node(v.node_id, "USER.1!AccessRights")
            v.attribute_id = pb.VALUE
        times = []
        for _ in range(200):
            t = time.perf_counter()
            c.request(fill)
            times.append(time.perf_counter() - t)
        times.sort()
        print("%s one-value Read round trip: median %.3f ms p90 %.3f ms" %
              ("ws " if ws else "tcp", times[100] * 1e3, times[180] * 1e3))
        c.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["pingflood", "fragments", "latency"])
    parser.add_argument("--server")
    parser.add_argument("--clients", type=int, default=60)
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()
    server = lib.start_server(args.server, users=max(args.clients, 2))
    print("folder", server.folder)
    try:
        if args.mode == "pingflood":
            pingflood(server, args.clients, args.seconds)
        elif args.mode == "fragments":
            fragments(server)
        else:
            latency(server)
        print("server alive:", server.process.poll() is None)
        text = lib.log_text(server)
        for key in ("takes none of its answers", "passed the server's budget",
                    "did not arrive whole"):
            print("log %r: %d" % (key, text.count(key)))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
