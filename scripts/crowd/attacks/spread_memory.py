#!/usr/bin/python3
"""Grows the admission tables of both doors: `--count` connections, each
from its own /24 (127.A.B.1, A from 20), opened and reset at once (every
other one to the OPC UA endpoint after HEL). Prints the server's VmRSS before,
after and `--settle` s later, and root's tries after.

Usage: attacks/spread_memory.py --server build/server/scada_server
       [--count 60000] [--settle 5]
"""

import argparse
import socket
import time

from common import RootTries, load_harness, start_server


def rss_kb(server):
    with open("/proc/%d/status" % server.process.pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default="build/server/scada_server")
    parser.add_argument("--crowd-dir")
    parser.add_argument("--count", type=int, default=60000)
    parser.add_argument("--settle", type=float, default=5.0)
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    server = start_server(crowd, args.server)
    hello = crowd.uaclient.hello("opc.tcp://127.0.0.1:%d" % server.ua_port)
    before = rss_kb(server)
    started = time.monotonic()
    for i in range(args.count):
        source = "127.%d.%d.1" % (20 + i // 256, i % 256)
        sock = socket.socket()
        crowd.uaclient.bind_source(sock, source)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        b"\x01\x00\x00\x00\x00\x00\x00\x00")
        try:
            port = server.ua_port if i % 2 else server.tcp_port
            sock.connect(("127.0.0.1", port))
            if i % 2:
                sock.send(hello)
        except OSError:
            pass
        sock.close()
    spent = time.monotonic() - started
    after = rss_kb(server)
    time.sleep(args.settle)
    tries = RootTries(crowd, server, "127.20.0.9")
    for _ in range(3):
        tries.round("after")
    print("%d connections in %.1f s; VmRSS %d MB before, %d MB after, "
          "%d MB %.0f s later" % (args.count, spent, before // 1024,
                                  after // 1024, rss_kb(server) // 1024,
                                  args.settle))
    tries.report()
    server.stop()


if __name__ == "__main__":
    main()
