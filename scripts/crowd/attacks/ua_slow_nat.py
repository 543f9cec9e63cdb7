#!/usr/bin/python3
"""20 OPC UA stations behind one address whose client takes its time
between the steps of its login, as node-opcua does (loading certificates,
a GetEndpoints channel before the session's): each waits `--step` s
before OpenSecureChannel, CreateSession and ActivateSession. Beside the
crowd of the harness's `ua-line-churn` (`--shape` for another OPC UA
shape: 200 channels, HEL and OPN, then nothing, over 20,000 /24s, one
address each, reopened 0.2 s after each end), the stations (u2..u21 from
127.150.0.1) start together every 8 s and retry each second; root every
second. `--step 0` is the harness's own fast client (the baseline);
`--discovery`: each try opens a channel and closes it before the one it
logs in on, as a client asking GetEndpoints first does.

While its stations log in together the NAT's address holds two places or
more, and any newcomer whose address holds none takes the oldest place of
such an address, however young and whether or not its client is at work
on it: every newcomer of the crowd may take a station's place in the
middle of its login.

Measured at ad7de87 (load 2-3, 24 s each): with --step 0.05 the stations
60/60 within 5 s (slowest 4.1 s), root 21/24; with --step 0, 60/60 (1.0
s), root 24/24. With --discovery (and 50 ms steps) the stations 52/60
(slowest 5.5 s), 60/60 and 40/60 (20 never in, a whole round), root
20-22/24; --discovery --step 0, 60/60; --discovery --shape idle (no
crowd), 60/60 within 1.2 s. Each discovery channel closed before its
login counts as given up against the NAT's address (two in 30 s make it
an address giving up its own connections: it takes no other's place and
its places keep no grace), and only a login gives one back, which the
full places deny. node-opcua (a GetEndpoints channel first) beside the
same crowd: ua_node_restart.py --crowd, 6 and 10 of 20 in within 30 s.

Usage: /usr/bin/python3 scripts/crowd/attacks/ua_slow_nat.py
       --server build/server/scada_server [--step 0.05] [--discovery]
       [--shape S]   (the harness's shape ua-line-discovery: --discovery)
       [--duration 24]
"""

import os
import tempfile

from common import ClientRefusals, base_parser, check_refusal_log, \
    load_harness


def main():
    parser = base_parser()
    parser.add_argument("--step", type=float, default=0.05)
    parser.add_argument("--discovery", action="store_true",
                        help="a channel opened and closed before each login")
    parser.add_argument("--shape", default="ua-line-churn")
    parser.add_argument("--duration", type=float, default=24.0)
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    refusals = ClientRefusals(crowd)
    login = crowd.Doors.login

    def doors_login(doors, transport, source, user, timeout):
        if transport != "ua-slow":
            return login(doors, transport, source, user, timeout)
        client, seconds = crowd.slow_ua_login(doors.server.ua_port, source,
                                              user, timeout, args.step,
                                              args.discovery)
        return client, seconds, crowd.uaclient.logout
    crowd.Doors.login = doors_login

    table = crowd.shape_table

    def patched(ports, processes=3):
        shapes = table(ports, processes)
        spec = shapes[args.shape]
        stations = [("nat-slow", "ua-slow", "127.150.0.1", "u%d" % n)
                    for n in range(2, 22)]
        spec["probes"] = [p for p in spec["probes"] if p["role"] == "root"]
        spec["probes"].append({"role": "honest", "period": 8.0,
                               "clients": stations, "hold": "round",
                               "give_up": 7.0})
        return shapes
    crowd.shape_table = patched

    executable = os.path.abspath(args.server)
    work = tempfile.mkdtemp(prefix="attack_")
    template = os.path.join(work, "template")
    crowd.raise_file_limit()
    crowd.prepare_template(executable, template)
    row = crowd.run_shape(args.shape, executable, template, work,
                          args.duration, 3.0, 3)
    crowd.print_table([row])
    check_refusal_log(row, os.path.join(work, args.shape), "opcua",
                      refusals)


if __name__ == "__main__":
    main()
