#!/usr/bin/python3
"""The operator churn with more connections than the places and the line
hold: the harness's shape `op-churn-wide-1500` (1,500 silent connections,
TCP and WebSocket alternately, each reopened as soon as the server closes
it, over 20,000 /24s, one address each, against 1,024 places and a line
of 64), beside root every second over TCP and WebSocket and two NATs of
one /24 over TCP. With `--slots N` the same with N connections. While it
runs, the depth of the kernel's accept queue of each port (`ss -ltn`,
Recv-Q) is sampled every 2 s: the connections the places and the line do
not hold wait there, first come first served, ahead of root's, whatever
root's rank in the line.

Measured at ad7de87 (load 2-4, the server at a full core): root over TCP
1-2 of 12-13 within 1 s in four runs (own, crowded and fresh alike, so
its rank does not help; a login with a 5 s limit took 0.5-2.2 s, growing
through the run), over WebSocket 12/12; the TCP port's queue 470-490 at
every sample, the WebSocket port's 0-4; the two NATs' stations 60/60,
but 20 stations behind one address over TCP (rank_lift.py --door operator
--slots 1500, with or without its logins) 20/60 and 40/60, 40 and 20 never
in. With 1,100 connections (op-churn-wide) root 24/24. The
WebSocket listener takes every connection waiting at once; the TCP
acceptor one per round of a loop the churn keeps busy.

Usage: /usr/bin/python3 scripts/crowd/attacks/op_accept_queue.py
       --server build/server/scada_server [--slots 1500] [--duration 24]
"""

import os
import subprocess
import threading

from common import base_parser, check_refusal_log, load_harness, \
    run_shape_kept


def accept_queues(ports):
    """{port: Recv-Q} of the listening sockets on 127.0.0.1 at `ports`."""
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True,
                         check=False).stdout
    depth = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 4:
            continue
        host, _, port = fields[3].rpartition(":")
        if host == "127.0.0.1" and port.isdigit() and int(port) in ports:
            depth[int(port)] = int(fields[1])
    return depth


def main():
    parser = base_parser()
    parser.add_argument("--slots", type=int, default=1500)
    parser.add_argument("--duration", type=float, default=24.0)
    parser.add_argument("--processes", type=int, default=3)
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    name = "op-churn-wide-1500"
    table = crowd.shape_table
    samples = {"tcp": [], "ws": []}
    stop = threading.Event()

    def patched(ports, processes=3):
        shapes = table(ports, processes)
        spec = shapes[name]
        spec["crowd"] = [dict(spec["crowd"][0], count=args.slots)]
        return shapes
    crowd.shape_table = patched

    start = crowd.Server.start

    def start_and_sample(server, timeout=30):
        seen = start(server, timeout)
        if os.path.basename(server.folder) == name:
            def sample():
                while not stop.wait(2.0):
                    depth = accept_queues({server.tcp_port, server.ws_port})
                    samples["tcp"].append(depth.get(server.tcp_port, 0))
                    samples["ws"].append(depth.get(server.ws_port, 0))
            threading.Thread(target=sample, daemon=True).start()
        return seen
    crowd.Server.start = start_and_sample

    row, folder = run_shape_kept(crowd, name, args.server, args.duration,
                                 args.processes)
    stop.set()
    crowd.print_table([row])
    check_refusal_log(row, folder, "operator", None)
    print("accept queue depth (connections not yet accepted), every 2 s: "
          "TCP %s; WebSocket %s" % (samples["tcp"], samples["ws"]))


if __name__ == "__main__":
    main()
