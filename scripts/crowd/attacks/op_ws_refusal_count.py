#!/usr/bin/python3
"""Checks that every refusal at the operator door's WebSocket port is
counted in the log, including those of the last minute before a stop:
`--slots` connections to the WebSocket port, each sending its upgrade
request at once and then nothing, reopened as soon as closed from the
next of `--groups` /24s (127.90.0.1 on, one address each); a refusal at
accept is answered "HTTP/1.1 503" and counted here, as is a connection
closed before any byte (a 503 lost to a reset). After `--duration` s the
server is stopped and the "RefusedCount" of its Warnings is summed: it
must be at least the 503s seen and at most those plus the closes without
any byte.

Usage: /usr/bin/python3 scripts/crowd/attacks/op_ws_refusal_count.py
       --server build/server/scada_server [--slots 1300] [--groups 2000]
       [--duration 15]
"""

import selectors
import socket
import time

from common import base_parser, load_harness, refusal_log_counts, \
    start_server, upgrade_head


def main():
    parser = base_parser()
    parser.add_argument("--slots", type=int, default=1300)
    parser.add_argument("--groups", type=int, default=2000)
    parser.add_argument("--duration", type=float, default=15.0)
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    crowd.raise_file_limit()
    server = start_server(crowd, args.server)
    port = server.ws_port
    head = upgrade_head(port)
    selector = selectors.DefaultSelector()
    counts = {"opened": 0, "503": 0, "nothing": 0, "other": 0}
    order = {"k": 0}

    def open_one():
        k = order["k"]
        order["k"] += 1
        group = k % args.groups
        sock = socket.socket()
        sock.setblocking(False)
        crowd.uaclient.bind_source(sock, "127.%d.%d.1" % (
            90 + group // 256, group % 256))
        try:
            sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        counts["opened"] += 1
        selector.register(sock, selectors.EVENT_WRITE, [b"", False])

    for _ in range(args.slots):
        open_one()
    until = time.monotonic() + args.duration
    while time.monotonic() < until:
        for key, mask in selector.select(0.05):
            sock, state = key.fileobj, key.data
            if mask & selectors.EVENT_WRITE and not state[1]:
                state[1] = True
                try:
                    sock.send(head)
                except OSError:
                    pass
                selector.modify(sock, selectors.EVENT_READ, state)
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if data:
                state[0] += data
                continue
            if state[0].startswith(b"HTTP/1.1 503"):
                counts["503"] += 1
            elif not state[0]:
                counts["nothing"] += 1
            else:
                counts["other"] += 1
            selector.unregister(sock)
            sock.close()
            open_one()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    server.stop()
    logged = refusal_log_counts(server.folder)["operator"]
    print("crowd: %(opened)d opened, %(503)d answered 503, %(nothing)d "
          "closed before any byte, %(other)d closed after an answer" % counts)
    print("log: %d lines counting %d refusals" % logged)
    ok = counts["503"] <= logged[1] <= counts["503"] + counts["nothing"]
    print("refusals counted in the log: %s" % ("yes" if ok else "NO"))


if __name__ == "__main__":
    main()
