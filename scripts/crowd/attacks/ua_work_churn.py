#!/usr/bin/python3
"""Short anonymous OPC UA sessions on fresh channels, each place kept at
work until its login: `--slots` clients (threads in a crowd process), each
from the next of `--groups` /24s (one address each, 127.90.0.1 on),
opening a channel (HEL, OPN), sending its CreateSession but for the last
byte (a message being assembled: never a silent channel), the last byte
`--hold` s after its connect, then an anonymous ActivateSession, and
closing the channel with its session at once (a short session closed with
its connection is never counted as given up, and the login gives back
what the connect spent of the rate): every place young, at work, and
nothing ever counted against the crowd. Root tries every second (and
every 2 s from a /24 nobody logged in from, a new one each try); 20
stations behind one address (u2..u21) start together every 8 s.
`--prime`: u1 (an ordinary user) logs in once from each of the crowd's
/24s first, so that its waiters rank as a user's /24, as the NAT's do.
`--nat-neighbours N`: N more such churners on addresses of the NAT's /24
(127.150.0.2 on), one each, which never give up a connection: the places
they hold count for the NAT's standing in the line.

Measured at ad7de87 (load 2-3, 24 s each): with --hold 0.9 the crowd's
own newcomers take its places (about 2,800 channels taken, 2 sessions a
second), root 36/36 and the stations 60/60, with --prime 37/37 and 61/61,
with --prime --nat-neighbours 8 36/36 and 60/60; with --hold 0.2 (290-395
anonymous sessions a second, nothing counted) root 28/36 and 33/36: own,
crowded and fresh 8/8, but new-24 4/12 and 9/12 (time-outs in the line),
the stations 60/60.

Usage: /usr/bin/python3 scripts/crowd/attacks/ua_work_churn.py
       --server build/server/scada_server [--slots 100] [--groups 4000]
       [--hold 0.9] [--prime] [--nat-neighbours N] [--duration 24]
"""

import os
import threading
import time

from common import ClientRefusals, base_parser, load_harness, \
    run_shape_and_check_log
from rank_lift import prime


def start_work_churners(crowd, engine, part, threads):
    """Threads of the crowd process `engine` (an engine.Engine), one a
    slot, as the module's docstring tells."""
    ua = crowd.uaclient
    stats = engine.stats
    lock = threading.Lock()
    counter = {"k": 0}

    def next_source():
        with lock:
            counter["k"] += 1
            n = counter["k"] % part["groups"]
        return "127.%d.%d.1" % (90 + n // 256, n % 256)

    def churner(offset, source=None):
        time.sleep(offset)
        while not engine.stop_event.is_set():
            started = time.monotonic()
            client = None
            try:
                client = ua.UaClient(part["host"], part["port"],
                                     source or next_source())
                client.deadline = started + 5
                client.open()
                with lock:
                    stats.cycle_reconnects += 1
                client.sequence += 1
                client.request_id += 1
                payload = (ua.u32(client.channel_id) +
                           ua.u32(client.token_id) +
                           ua.u32(client.sequence) +
                           ua.u32(client.request_id) +
                           ua.numeric_node_id(ua.CREATE_SESSION_REQUEST) +
                           ua.create_session_body(client.request_id,
                                                  client.url, "work"))
                message = b"MSGF" + ua.u32(8 + len(payload)) + payload
                client._send(message[:-1])  # pylint: disable=protected-access
                engine.stop_event.wait(
                    max(0.0, started + part["hold"] - time.monotonic()))
                client.deadline = time.monotonic() + 5
                client._send(message[-1:])  # pylint: disable=protected-access
                _, answer = client._receive()  # pylint: disable=protected-access
                reader = ua.Reader(answer)
                reader.numeric_id()
                result = reader.response_header()
                if result & 0x80000000:
                    raise ua.UaError("CreateSession failed", result)
                reader.node_id()
                client.auth_token = reader.node_id()
                client.activate()
                if not part.get("orphan"):
                    client.close_session()
                with lock:
                    stats.cycles += 1
            except ua.UaError:
                with lock:
                    stats.cycle_errors += 1
                engine.stop_event.wait(0.05)
            if client is not None:
                client.close()

    for i in range(part["count"]):
        thread = threading.Thread(
            target=churner, args=(part["hold"] * i / part["count"],),
            daemon=True)
        thread.start()
        threads.append(thread)
    for i, source in enumerate(part.get("neighbours", [])):
        thread = threading.Thread(target=churner, args=(0.1 * i, source),
                                  daemon=True)
        thread.start()
        threads.append(thread)


def main():
    parser = base_parser()
    parser.add_argument("--slots", type=int, default=100)
    parser.add_argument("--groups", type=int, default=4000)
    parser.add_argument("--hold", type=float, default=0.9)
    parser.add_argument("--prime", action="store_true")
    parser.add_argument("--nat-neighbours", type=int, default=0,
                        help="churners of the NAT's /24 (127.150.0.2 on)")
    parser.add_argument("--duration", type=float, default=24.0)
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    refusals = ClientRefusals(crowd)
    engine = crowd.engine
    name = "ua-work-churn"

    def patched(ports, _processes=3):
        shapes = {}
        stations = [("nat", "ua", "127.150.0.1", "u%d" % n)
                    for n in range(2, 22)]
        shapes[name] = {
            "door": "opcua",
            "crowd": [{"kind": "ua_work_churners", "host": crowd.HOST,
                       "port": ports[2], "count": args.slots,
                       "groups": args.groups, "hold": args.hold,
                       "neighbours": ["127.150.0.%d" % (2 + n) for n in
                                      range(args.nat_neighbours)]}],
            "probes": [
                {"role": "root", "period": 1.0,
                 "variants": [("own", "ua", crowd.ROOT_OWN),
                              ("crowded", "ua", "127.90.0.200"),
                              ("fresh", "ua", crowd.ROOT_FRESH)]},
                {"role": "root", "period": 2.0, "offset": 0.5,
                 "variants": [("new-24", "ua", "127.202.%d.1" % n)
                              for n in range(250)]},
                {"role": "honest", "period": 8.0, "clients": stations,
                 "hold": "round", "give_up": 7.0}],
            "target": "%d anonymous sessions at work %.1f s over %d /24s%s"
                      % (args.slots, args.hold, args.groups,
                         ", u1 from each" if args.prime else ""),
        }
        return shapes
    crowd.shape_table = patched

    run = engine.run

    def run_with_churners(host, parts, stop_event, pipe, index=0, total=1):
        own = [p for p in parts if p["kind"] == "ua_work_churners"]
        rest = [p for p in parts if p["kind"] != "ua_work_churners"]
        if index == 0 and own:
            # The engine's loop runs beside these threads and sends the
            # stats they count at its stop.
            original = engine.Engine.run

            def run_engine(self):
                threads = []
                for part in own:
                    start_work_churners(crowd, self, part, threads)
                original(self)
                for thread in threads:
                    thread.join(timeout=6)
            engine.Engine.run = run_engine
        run(host, rest, stop_event, pipe, index, total)
    engine.run = run_with_churners

    start = crowd.Server.start
    sources = ["127.%d.%d.1" % (90 + n // 256, n % 256)
               for n in range(args.groups)]

    def start_and_prime(server, timeout=30):
        seen = start(server, timeout)
        if args.prime and os.path.basename(server.folder) == name:
            prime(crowd, server, "opcua", sources)
        return seen
    crowd.Server.start = start_and_prime

    run_shape_and_check_log(crowd, name, args.server, args.duration, "opcua",
                            refusals, processes=1)


if __name__ == "__main__":
    main()
