#!/usr/bin/python3
"""Holds every place of the OPC UA door without ever being refused: as
many channels as there are places (40), each sending HEL, OpenSecureChannel
and the first bytes of a message it never finishes, closed by the client
0.2 s after its connect and reopened at once from the next of 7,500
addresses in 2,500 /24s (the harness's shape `ua-quiet-rotation`). No
address or /24 gives up enough within 30 s to lose its grace, none passes
its rate, and since the crowd frees each place itself before it reopens,
it is refused nothing and presses nothing: the refusal pressure never
points at it. Root tries every second; 20 stations behind one address
(u2..u21) start together every 8 s, retry each second and stay in for
`--station-hold` s (default: to the end of the round, 7.5 s, a session
shorter than the 10 s that counts as given up; `--station-hold 30` for
stations that stay). Then the refusal log's counts against the ERR
answers the clients saw.

Measured (main of 15 Dec, load 2-4 on 8 cores): root 24-25 of 25 within
1 s from every /24 kind, the stations 9-35 of 60 within 5 s (18-33 never
in within 7 s; with --station-hold 30, 2 of 20); the log counted every
refusal (122 of 122).

Usage: /usr/bin/python3 scripts/crowd/attacks/ua_quiet_rotation.py
       --server build/server/scada_server [--duration 24]
       [--station-hold S] [--hold 0.2] [--slots 40] [--own-24]
"""

from common import ClientRefusals, base_parser, load_harness, \
    run_ua_shape_and_check_log


def main():
    parser = base_parser()
    parser.add_argument("--duration", type=float, default=24.0)
    parser.add_argument("--station-hold", type=float)
    parser.add_argument("--hold", type=float, default=0.2)
    parser.add_argument("--slots", type=int, default=40)
    parser.add_argument("--own-24", action="store_true",
                        help="8 neighbours of root's /24 pressing beside")
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    refusals = ClientRefusals(crowd)
    name = "ua-quiet-own-24" if args.own_24 else "ua-quiet-rotation"
    table = crowd.shape_table

    def patched(ports, processes=3):
        shapes = table(ports, processes)
        spec = shapes[name]
        spec["crowd"] = [dict(spec["crowd"][0], hold=args.hold,
                              count=args.slots)] + spec["crowd"][1:]
        if args.station_hold is not None:
            for probe in spec["probes"]:
                if probe["role"] == "honest":
                    probe["hold"] = args.station_hold
                    probe["period"] = max(probe["period"],
                                          args.station_hold + 8.0)
        return shapes
    crowd.shape_table = patched
    run_ua_shape_and_check_log(crowd, name, args, refusals)


if __name__ == "__main__":
    main()
