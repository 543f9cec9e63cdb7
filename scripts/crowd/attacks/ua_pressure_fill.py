#!/usr/bin/python3
"""Fills the refusal pressure's table at the OPC UA door without
credentials: 300 channels (HEL, OpenSecureChannel, the first bytes of a
message never finished), each reopened as soon as the server refuses or
takes it, from the next of `--groups` /24s, one address each
(127.90.0.1 on; the harness's shape `ua-flood-wide`), in 4 processes.
Past about 8,000 refusals a second from keys the table has not seen in
the last second it stays full (16,384 groups and addresses), and a
newcomer of a group missing from it counts as pressing hard: root from
its own and a fresh /24 no longer takes a crowd's place by pressure, nor
do the 20 stations behind one address. `--groups 200 --per-group 40` is
the control at the same rate with 8,200 keys. Then the refusal log's
counts against the ERR answers the clients saw.

Measured (main of 15 Dec, about 16,000-18,000 opens a second, the server
at one core): root 0-1 of 24-25 within 1 s from its own, a crowded and a
fresh /24, the stations 3-6 of 60; the control (--groups 200 --per-group
40, as fast): root own and fresh 8 of 8, crowded 1 of 8, stations 60 of 60.
The log counted every refusal.

Usage: /usr/bin/python3 scripts/crowd/attacks/ua_pressure_fill.py
       --server build/server/scada_server [--duration 24]
       [--groups 20000] [--per-group 1] [--slots 300] [--processes 4]
"""

from common import ClientRefusals, base_parser, load_harness, \
    run_ua_shape_and_check_log


def main():
    parser = base_parser()
    parser.add_argument("--duration", type=float, default=24.0)
    parser.add_argument("--groups", type=int, default=20000)
    parser.add_argument("--per-group", type=int, default=1)
    parser.add_argument("--slots", type=int, default=300)
    parser.add_argument("--processes", type=int, default=4)
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    refusals = ClientRefusals(crowd)
    table = crowd.shape_table

    def source(slot, k):
        n = (k * args.slots + slot) % (args.groups * args.per_group)
        group, host = n % args.groups, n // args.groups
        return "127.%d.%d.%d" % (90 + group // 256, group % 256, 1 + host)

    def patched(ports, processes=3):
        shapes = table(ports, processes)
        spec = shapes["ua-flood-wide"]
        spec["crowd"] = [dict(spec["crowd"][0], source=source,
                              count=args.slots)]
        spec["processes"] = args.processes
        return shapes
    crowd.shape_table = patched
    run_ua_shape_and_check_log(crowd, "ua-flood-wide", args, refusals)


if __name__ == "__main__":
    main()
