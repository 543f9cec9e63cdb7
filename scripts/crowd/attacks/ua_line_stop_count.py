#!/usr/bin/python3
"""The OPC UA door's refusal count at a stop with its line full: the crowd
of the harness's `ua-line-churn` (`--slots` channels, HEL and OPN, from
20,000 /24s one address each, reopened `--reopen-delay` s after each end)
keeps the places and the line's 64 waiters full; the server is stopped
(SIGTERM) while it runs. Every ERR BadTcpServerTooBusy the crowd was
answered, those sent to the waiters at the stop included, should be
counted in the refusal Warnings ("RefusedCount"), the stop's summary
included. Prints both sums, `--rounds` times. `--crowd-first` is the
control: the crowd stops, its waiters leave the line, then the server.

Measured (main of 15 Dec, 3f7e778): 62-64 ERRs fewer counted than the
crowd saw in each of 3 rounds (as many as the line holds); the control
counted all.

Usage: /usr/bin/python3 scripts/crowd/attacks/ua_line_stop_count.py
       --server build/server/scada_server [--slots 200]
       [--reopen-delay 0.2] [--seconds 6] [--rounds 3]
"""

import time

from common import base_parser, load_harness, refusal_log_counts, \
    start_server
from ua_line_caps import start_crowd, stop_crowd


def one_round(crowd, args):
    server = start_server(crowd, args.server)
    try:
        stop, processes = start_crowd(crowd, server, args)
        time.sleep(args.seconds)
        if args.crowd_first:
            stats = stop_crowd(crowd, stop, processes)
            time.sleep(1.5)
            server.stop()
        else:
            server.stop()  # SIGTERM while the crowd runs
            time.sleep(1.0)
            stats = stop_crowd(crowd, stop, processes)
    finally:
        server.stop()
    counts = refusal_log_counts(server.folder)
    seen = stats["err_messages"] if stats else 0
    print("ERR answers the crowd saw %d; the log counted %d in %d lines "
          "(%d folded without count): %s" % (
              seen, counts["opcua"][1], counts["opcua"][0],
              counts["folded"][1],
              "all" if counts["opcua"][1] >= seen else
              "%d FEWER" % (seen - counts["opcua"][1])))
    return counts["opcua"][1] >= seen


def main():
    parser = base_parser()
    parser.add_argument("--slots", type=int, default=200)
    parser.add_argument("--reopen-delay", type=float, default=0.2)
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--processes", type=int, default=1)
    parser.add_argument("--crowd-first", action="store_true",
                        help="the control: the crowd stops, then the server")
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    crowd.raise_file_limit()
    results = [one_round(crowd, args) for _ in range(args.rounds)]
    print("rounds counted in full: %d of %d" % (sum(results), len(results)))


if __name__ == "__main__":
    main()
