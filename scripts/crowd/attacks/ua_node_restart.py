#!/usr/bin/python3
"""node-opcua clients across a server restart beside a crowd that keeps
the OPC UA places and the admission line full: `--clients` stations (users
u2.., all from 127.0.0.1, as node-opcua binds no source address) with
node-opcua's default reconnection log in and read the server's clock every
0.5 s; with `--crowd`, the crowd of the harness's `ua-line-churn` (200
channels from 20,000 /24s, one address each, reopened 0.2 s after each
end) runs throughout; the server is stopped and started again on the same
folder and ports. Prints, per client, how long its reads failed from the
restart (the first read answered after it: reads wait while the client
reconnects), and how many were back within 5 s.

Measured (main of 15 Dec, 3f7e778, 20 clients): no crowd, all 20 back in
2.1-4.1 s; with the crowd, 14 of 20 in before the restart after 30 s of
trying, then 6 of 20 back within 5 s and 11 not back 25 s later (a
second run: 13 of 20 in, 4 back within 5 s, 10 not back). The commit
before the line (247f3f7): 8 of 20 and 2 of 20 back within 5 s, 11 and 18
not back: the line did not bring them back. At ad7de87 (load 2-3, two
runs, --modules /work/main/tests/node_modules): no crowd, 20 of 20 back
in 2.0-4.1 s; with the crowd, 6 and 10 of 20 in before the restart after
30 s of trying, none back: the node process itself stopped on a
TypeError in node-opcua-crypto's split_der (a null certificate) while
reconnecting, after "socket has been disconnected by third party".

Usage: /usr/bin/python3 scripts/crowd/attacks/ua_node_restart.py
       --server build/server/scada_server [--clients 20] [--crowd]
       [--down 1.0] [--after 30]
"""

import json
import os
import subprocess
import tempfile
import threading
import time

from common import HERE, base_parser, load_harness, start_server
from ua_line_caps import start_crowd, stop_crowd


def main():
    parser = base_parser()
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--crowd", action="store_true")
    parser.add_argument("--down", type=float, default=1.0,
                        help="seconds between the stop and the start")
    parser.add_argument("--after", type=float, default=30.0)
    parser.add_argument("--modules", default=os.path.join(
        HERE, "..", "..", "..", "tests", "node_modules"))
    args = parser.parse_args()
    args.slots, args.reopen_delay, args.processes = 200, 0.2, 1
    args.fixed_groups = 0
    crowd = load_harness(args.crowd_dir)
    crowd.raise_file_limit()
    server = start_server(crowd, args.server)
    events = []
    node = None
    stop = processes = None
    try:
        if args.crowd:
            stop, processes = start_crowd(crowd, server, args)
            time.sleep(2)
        pki = tempfile.mkdtemp(prefix="pki_")
        url = "opc.tcp://127.0.0.1:%d" % server.ua_port
        node = subprocess.Popen(
            ["node", os.path.join(HERE, "ua_node_restart.mjs"), url, "2",
             str(args.clients), pki, str(args.after + 40)],
            stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, PEER_MODULES=os.path.abspath(args.modules)))

        def read():
            for line in node.stdout:
                try:
                    events.append(json.loads(line))
                except ValueError:
                    pass
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and sum(
                1 for e in events if e["event"] == "in") < args.clients:
            time.sleep(0.2)
        first_in = sum(1 for e in events if e["event"] == "in")
        print("logged in before the restart: %d of %d" % (first_in,
                                                          args.clients))
        time.sleep(2)
        restart = time.time() * 1000
        server.stop()
        time.sleep(args.down)
        server.start()
        time.sleep(args.after)
    finally:
        if node:
            node.kill()
        if stop is not None:
            stop_crowd(crowd, stop, processes)
        server.stop()
    out = {}
    for n in range(args.clients):
        mine = [e for e in events if e["client"] == n and e["t"] >= restart]
        # Reads wait while the client reconnects: the first one answered
        # after the stop tells when it was back.
        back = [e["t"] for e in mine if e["event"] == "read_ok" and
                e["t"] > restart + 50]
        out[n] = (back[0] - restart) / 1000.0 if back else None
    errors = [e for e in events if e["event"] == "error"]
    backoffs = sum(1 for e in events if e["event"] == "backoff" and
                   e["t"] >= restart)
    within = sum(1 for v in out.values() if v is not None and v <= 5.0)
    slowest = [v for v in out.values() if v is not None]
    print("%s: back within 5 s of the restart %d of %d; slowest %s; never "
          "back %d; backoffs %d; errors %d" % (
              "with the crowd" if args.crowd else "no crowd", within,
              args.clients,
              "%.1f s" % max(slowest) if slowest else "-",
              sum(1 for v in out.values() if v is None), backoffs,
              len(errors)))
    print("back after (s):", sorted(
        round(v, 1) if v is not None else 99 for v in out.values()))
    for error in errors[:3]:
        print("error:", error.get("message"))


if __name__ == "__main__":
    main()
