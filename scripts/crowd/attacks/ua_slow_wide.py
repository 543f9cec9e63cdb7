#!/usr/bin/python3
"""The slow OPC UA flood kept from pressing: 45 channels (HEL and
OpenSecureChannel, then silent), each reopened 6.5 ms after the server
refuses or takes it (about 550-750 opens a second, no credentials) from the
next of `--groups` /24s x `--per-group` addresses (127.90.0.1 on; default
20,000 x 1, the harness's shape `ua-flood-slow-wide`), so that no /24 is
refused often enough to press; beside it two NATs of one /24 (127.151.0.1
and .2, ten stations each, u2..u21) start together every 8 s and retry
each second (`--one-nat`: all 20 behind 127.151.0.1), and root tries every
second from its own, a crowded and a fresh /24. `--groups 200
--per-group 40` is the harness's `ua-flood-slow` crowd. Then the refusal
log's counts against the ERR answers the clients saw.

Measured (main of 15 Dec): root 15-17 of 24 within 1 s, the two NATs
19-23 of 60 within 5 s (24-40 never); --one-nat: root 11-12 of 25, the
stations 11-15 of 60; with the harness's crowd (--groups 200 --per-group
40) root 22 of 25 and the two NATs 55 of 60. Root is answered
BadTcpServerTooBusy at accept.

Usage: /usr/bin/python3 scripts/crowd/attacks/ua_slow_wide.py
       --server build/server/scada_server [--duration 24]
       [--groups 20000] [--per-group 1] [--one-nat] [--reopen-delay 0.0065]
"""

from common import ClientRefusals, base_parser, load_harness, \
    run_ua_shape_and_check_log


def main():
    parser = base_parser()
    parser.add_argument("--duration", type=float, default=24.0)
    parser.add_argument("--groups", type=int, default=20000)
    parser.add_argument("--per-group", type=int, default=1)
    parser.add_argument("--one-nat", action="store_true")
    parser.add_argument("--reopen-delay", type=float, default=0.0065)
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    refusals = ClientRefusals(crowd)
    table = crowd.shape_table
    slots = 45

    def source(slot, k):
        n = (k * slots + slot) % (args.groups * args.per_group)
        group, host = n % args.groups, n // args.groups
        return "127.%d.%d.%d" % (90 + group // 256, group % 256, 1 + host)

    def patched(ports, processes=3):
        shapes = table(ports, processes)
        spec = shapes["ua-flood-slow-wide"]
        spec["crowd"] = [dict(spec["crowd"][0], source=source,
                              reopen_delay=args.reopen_delay)]
        if args.one_nat:
            for probe in spec["probes"]:
                if probe["role"] == "honest":
                    probe["clients"] = [
                        (label, transport, "127.151.0.1", user)
                        for label, transport, _, user in probe["clients"]]
        return shapes
    crowd.shape_table = patched
    run_ua_shape_and_check_log(crowd, "ua-flood-slow-wide", args, refusals)


if __name__ == "__main__":
    main()
