"""What the attack scripts share: the crowd harness's modules, a server
started on a prepared copy of its data folder, root's tries counted
within 1 s over both doors from its own, a crowded and a fresh /24, and a
crowd of slots each keeping one operator connection young with a late
login."""

import argparse
import base64
import multiprocessing
import os
import selectors
import socket
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load_harness(crowd_dir=None):
    for folder in (crowd_dir, os.path.join(HERE, ".."),
                   "/work/wt-crowd/scripts/crowd"):
        if folder and os.path.exists(os.path.join(folder, "crowd.py")):
            sys.path.insert(0, folder)
            import crowd  # pylint: disable=import-outside-toplevel
            crowd.opclient.protocol()
            return crowd
    raise SystemExit("crowd.py not found: pass --crowd-dir")


def start_server(crowd, executable):
    work = tempfile.mkdtemp(prefix="attack_")
    folder = os.path.join(work, "data")
    crowd.prepare_template(os.path.abspath(executable), folder)
    ports = set()
    server = crowd.Server(os.path.abspath(executable), folder,
                          (crowd.free_port(ports), crowd.free_port(ports),
                           crowd.free_port(ports)))
    server.start()
    return server


def base_parser():
    """The options every crowd attack takes: the executable and where the
    harness is."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default="build/server/scada_server")
    parser.add_argument("--crowd-dir")
    return parser


def churn_parser(hold, give_up_help):
    """base_parser with the options of a login churn: its slots, how long
    each waits, its processes, how long it runs, and --give-up."""
    parser = base_parser()
    parser.add_argument("--slots", type=int, default=1100)
    parser.add_argument("--hold", type=float, default=hold)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--duration", type=float, default=20.0)
    parser.add_argument("--give-up", action="store_true", help=give_up_help)
    return parser


def set_up(args, crowded):
    """The harness, a running server and root's tries from `crowded` as a
    crowded source, with two rounds taken before any crowd comes."""
    crowd = load_harness(args.crowd_dir)
    server = start_server(crowd, args.server)
    tries = RootTries(crowd, server, crowded)
    for _ in range(2):
        tries.round("before")
    return crowd, server, tries


def spread_sources(first, count, per_group=12):
    """`count` addresses, `per_group` to a /24, from 127.`first`.0.1 on."""
    return ["127.%d.%d.%d" % (first + (i // per_group) // 256,
                              (i // per_group) % 256, 1 + i % per_group)
            for i in range(count)]


class RootTries:
    """Root's logins, by label and source, counted in within 1 s."""

    def __init__(self, crowd, server, crowded):
        self.crowd, self.server = crowd, server
        self.sources = {"own": crowd.ROOT_OWN, "crowded": crowded,
                        "fresh": crowd.ROOT_FRESH}
        self.counts, self.errors = {}, {}

    def round(self, label, transports=("tcp", "ws", "ua")):
        crowd = self.crowd
        for name, source in self.sources.items():
            for transport in transports:
                try:
                    client, seconds, logout = crowd.Doors(self.server).login(
                        transport, source, "root", 1.0)
                    logout(client)
                    ok = seconds <= 1.0
                except (crowd.opclient.OpError, crowd.uaclient.UaError,
                        OSError) as error:
                    ok = False
                    text = "%s %s" % (transport, crowd.short_error(error))
                    self.errors[text] = self.errors.get(text, 0) + 1
                key = (label, transport, name)
                ins, tries = self.counts.get(key, (0, 0))
                self.counts[key] = (ins + ok, tries + 1)

    def during(self, until):
        """Rounds every 0.5 s until `until` (time.monotonic())."""
        while time.monotonic() < until:
            self.round("during")
            time.sleep(0.5)

    def report(self):
        for (label, transport, name), (ins, tries) in sorted(
                self.counts.items()):
            print("root %-7s %-3s %-8s %3d/%3d in 1 s" %
                  (label, transport, name, ins, tries))
        print("refusals:", dict(sorted(self.errors.items())))


class Usage:
    def __init__(self, server):
        self.server = server
        server.reset_hwm()
        self.cpu0, self.t0 = server.cpu(), time.monotonic()

    def text(self):
        cpu = (self.server.cpu() - self.cpu0) / (time.monotonic() - self.t0)
        return "server cpu %.0f %% of a core, VmHWM %d MB" % (
            cpu * 100, self.server.hwm_kb() // 1024)


def honest_nat(crowd, server, transport, count=20, source="127.150.0.1",
               give_up=10.0):
    """`count` stations behind `source` (users u2.., each its own) starting
    together and retrying each second: how many were in within 5 s and the
    slowest (None when one was still out after `give_up` s)."""
    import threading  # pylint: disable=import-outside-toplevel
    times = [None] * count

    def station(k):
        started = time.monotonic()
        while time.monotonic() - started < give_up:
            attempt = time.monotonic()
            try:
                client, _, logout = crowd.Doors(server).login(
                    transport, source, "u%d" % (k + 2), 1.0)
                times[k] = time.monotonic() - started
                logout(client)
                return
            except (crowd.opclient.OpError, crowd.uaclient.UaError, OSError):
                time.sleep(max(0.0, attempt + 1.0 - time.monotonic()))
    threads = [threading.Thread(target=station, args=(k,))
               for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    within = sum(1 for t in times if t is not None and t <= 5.0)
    slowest = None if None in times else max(times)
    return within, slowest


def nat_line(nat, transport=None, missing="out past 10 s"):
    """What honest_nat found, as one line; `missing` stands for the slowest
    when one station never got in."""
    return "20 stations behind one address%s: %d in within 5 s, slowest %s" % (
        " (%s)" % transport if transport else "", nat[0],
        missing if nat[1] is None else "%.1f s" % nat[1])


def login_payload(crowd, user, password, version_major=None):
    """An operator login as one serialized message, request id 1."""
    pb = crowd.opclient.protocol()
    message = pb.Message()
    request = message.requests.add()
    request.request_id = 1
    session = request.create_session
    session.user_name_utf8 = user.encode()
    session.password_utf8 = password.encode()
    session.protocol_version_major = pb.PROTOCOL_VERSION_MAJOR \
        if version_major is None else version_major
    session.protocol_version_minor = pb.PROTOCOL_VERSION_MINOR
    session.delete_existing = True
    return message.SerializeToString()


def tcp_message(payload):
    return struct.pack("<I", len(payload)) + payload


def ws_frame(payload):
    """A masked binary frame; `payload` under 126 bytes."""
    mask = os.urandom(4)
    head = struct.pack("!BB", 0x82, 0x80 | len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in
                               enumerate(payload))


def upgrade_head(port):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode()


def login_churn(crowd_dir, port, websocket, sources, hold, until, counts,
                give_up=False, chatter=False):
    """One process of slots, one a source, each connecting to `port` and
    sending nothing until `hold` s after its connect, then its login as u1
    (over WebSocket: the upgrade request, then the login once the 101 is
    in); a slot closes once the login is answered and opens the next at
    once. A connection the server closes is opened again 50 ms later.
    `give_up`: close at `hold` instead; `chatter`: over TCP, a login of a
    version the server does not speak every 0.2 s until `hold`. Puts
    (opened, logged in, closed by the server) in `counts` at `until`."""
    crowd = load_harness(crowd_dir)
    payload = login_payload(crowd, "u1", crowd.PASSWORD)
    tcp_login = tcp_message(payload)
    tcp_odd = tcp_message(login_payload(crowd, "nobody", "x",
                                        version_major=9999))
    selector = selectors.DefaultSelector()
    timers = []  # (when, slot, sock or (sock, "odd") or None: open anew)
    state = {}  # sock -> [phase, buffer]
    opened = logged = refused = 0

    def open_slot(slot):
        nonlocal opened
        sock = socket.socket()
        sock.setblocking(False)
        crowd.uaclient.bind_source(sock, sources[slot])
        try:
            sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            timers.append((time.monotonic() + 0.2, slot, None))
            return
        opened += 1
        state[sock] = ["wait", b""]
        selector.register(sock, selectors.EVENT_READ, slot)
        timers.append((time.monotonic() + hold, slot, sock))
        if chatter:
            at = 0.2
            while at < hold - 0.05:
                timers.append((time.monotonic() + at, slot, (sock, "odd")))
                at += 0.2

    def drop(sock):
        try:
            selector.unregister(sock)
        except (KeyError, ValueError):
            pass
        state.pop(sock, None)
        sock.close()

    def retry(sock, slot):
        nonlocal refused
        drop(sock)
        refused += 1  # closed by the server: retry soon
        timers.append((time.monotonic() + 0.05, slot, None))

    for slot in range(len(sources)):
        open_slot(slot)
    while time.monotonic() < until:
        now = time.monotonic()
        timers.sort(key=lambda t: t[0])
        while timers and timers[0][0] <= now:
            _, slot, sock = timers.pop(0)
            if sock is None:
                open_slot(slot)
                continue
            if isinstance(sock, tuple):
                if sock[0] in state:
                    try:
                        sock[0].send(tcp_odd)
                    except OSError:
                        pass
                continue
            if sock not in state:
                continue
            if give_up:
                # The baseline: the same crowd without an account.
                drop(sock)
                open_slot(slot)
                continue
            try:
                if websocket:
                    sock.send(upgrade_head(port))
                    state[sock][0] = "upgrading"
                else:
                    sock.send(tcp_login)
                    state[sock][0] = "login"
            except OSError:
                pass
        wait = max(0.0, min(0.05, (timers[0][0] - now) if timers else 0.05))
        for key, _ in selector.select(wait):
            sock, slot = key.fileobj, key.data
            if sock not in state:
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                retry(sock, slot)
                continue
            phase = state[sock]
            if phase[0] == "wait":
                continue  # the answer to a chatter
            phase[1] += data
            if phase[0] == "upgrading":
                if b"\r\n\r\n" not in phase[1]:
                    continue
                if b" 101 " not in phase[1].split(b"\r\n", 1)[0] + b" ":
                    retry(sock, slot)
                    continue
                phase[1] = phase[1].split(b"\r\n\r\n", 1)[1]
                phase[0] = "login"
                try:
                    sock.send(ws_frame(payload))
                except OSError:
                    pass
                if not phase[1]:
                    continue
            if phase[0] == "login" and phase[1]:
                logged += 1
                drop(sock)
                open_slot(slot)
    for sock in list(state):
        drop(sock)
    counts.put((opened, logged, refused))


class LoginChurn:
    """`processes` processes of login_churn sharing `sources` between
    them, started at once."""

    def __init__(self, crowd_dir, port, websocket, sources, processes, hold,
                 until, give_up=False, chatter=False):
        self.counts = multiprocessing.Queue()
        self.workers = [multiprocessing.Process(
            target=login_churn,
            args=(crowd_dir, port, websocket, sources[k::processes], hold,
                  until, self.counts, give_up, chatter))
            for k in range(processes)]
        for worker in self.workers:
            worker.start()

    def report(self):
        """Waits for every process (each ends at its `until`) and prints
        what they counted together."""
        totals = [0, 0, 0]
        for worker in self.workers:
            for k, value in enumerate(self.counts.get()):
                totals[k] += value
            worker.join()
        print("crowd: %d opened, %d logged in as u1, %d closed by the "
              "server" % tuple(totals))


def refusal_log_counts(folder):
    """What the server's log tells of its refusals at accept, per door:
    {"opcua": (lines, refusals counted), "operator": (...)}; refusals
    folded away by the log's repeat fold (without a count) under
    "folded"."""
    import re  # pylint: disable=import-outside-toplevel
    counts = {"opcua": [0, 0], "operator": [0, 0], "folded": [0, 0]}
    for where, _, files in os.walk(os.path.join(folder, "logs")):
        for name in files:
            with open(os.path.join(where, name), errors="replace") as log:
                for line in log:
                    if "Connection refused: too many connections" in line:
                        door = "opcua"
                    elif "Too many connections without a session" in line:
                        door = "operator"
                    else:
                        continue
                    folded = re.search(r"repeated (\d+) times", line)
                    if folded:
                        counts["folded"][0] += 1
                        counts["folded"][1] += int(folded.group(1))
                        continue
                    found = re.search(r"RefusedCount = (\d+)", line)
                    counts[door][0] += 1
                    counts[door][1] += int(found.group(1)) if found else 1
    return {door: tuple(value) for door, value in counts.items()}


class ClientRefusals:
    """Counts, in this process, the OPC UA refusals (ERR BadTcpServerTooBusy)
    the harness's own clients were answered, and the channels closed by the
    server before any answer (a refusal whose ERR a reset swallowed)."""

    def __init__(self, crowd):
        import threading  # pylint: disable=import-outside-toplevel
        self.lock = threading.Lock()
        self.err = 0
        self.closed = 0
        ua = crowd.uaclient
        original = ua.UaClient.open
        counter = self

        def open_counting(client):
            try:
                original(client)
            except ua.UaError as error:
                with counter.lock:
                    if error.code == 0x807D0000:
                        counter.err += 1
                    elif client.channel_id == 0 and \
                            "time-out" not in str(error):
                        counter.closed += 1
                raise
        ua.UaClient.open = open_counting


def run_shape_kept(crowd, name, executable, duration, processes=3):
    """Runs one shape of the harness's table (crowd.shape_table, which a
    caller may have extended) on a fresh data folder and returns (row,
    folder): the folder keeps the server's logs for the caller to read,
    the server stopped, so that its stop wrote its counts."""
    executable = os.path.abspath(executable)
    work = tempfile.mkdtemp(prefix="attack_")
    template = os.path.join(work, "template")
    crowd.raise_file_limit()
    crowd.prepare_template(executable, template)
    row = crowd.run_shape(name, executable, template, work, duration, 3.0,
                          processes)
    return row, os.path.join(work, name)


def check_refusal_log(row, folder, door, client_refusals):
    """Prints what the log counted against what the clients saw: the crowd's
    ERR answers and the harness's own (OPC UA), or, at the operator door,
    the connections closed at once as an upper bound."""
    counts = refusal_log_counts(folder)
    crowd_row = row.get("crowd") or {}
    print("root's failures:", row["root"]["errors"])
    if door == "opcua":
        seen = crowd_row.get("err_answers", 0) + client_refusals.err
        print("refusal log: %d lines counting %d refusals (%d folded "
              "without count); the clients were answered ERR %d times (the "
              "crowd %d); closed by the server within 0.2 s (ERR or not): %d" % (
                  counts["opcua"][0], counts["opcua"][1],
                  counts["folded"][1], seen, crowd_row.get("err_answers", 0),
                  client_refusals.closed + crowd_row.get(
                      "closed_at_once", 0)))
        return counts["opcua"][1] >= seen
    print("refusal log: %d lines counting %d refusals; closed at once by the "
          "server (refusals and places taken): %d" % (
              counts["operator"][0], counts["operator"][1],
              crowd_row.get("closed_at_once", 0)))
    return True


def shape_main(name, door="opcua", argv=None):
    """Runs the harness's shape `name` once (`--duration`, `--processes`
    of a crowd reopening at once) and prints its row and what the refusal
    log counted against what the clients saw."""
    parser = base_parser()
    parser.add_argument("--duration", type=float, default=24.0)
    parser.add_argument("--processes", type=int, default=3)
    args = parser.parse_args(argv)
    crowd = load_harness(args.crowd_dir)
    return run_shape_and_check_log(crowd, name, args.server, args.duration,
                                   door, ClientRefusals(crowd),
                                   args.processes)


def run_shape_and_check_log(crowd, name, executable, duration, door,
                            client_refusals, processes=3):
    """Runs the shape `name` at `door`, prints its row and whether the
    refusal log counted every refusal the clients saw; returns the row."""
    row, folder = run_shape_kept(crowd, name, executable, duration,
                                 processes)
    crowd.print_table([row])
    counted = check_refusal_log(row, folder, door, client_refusals)
    print("refusals counted in the log: %s" % ("all" if counted else
                                               "FEWER than answered"))
    return row


def run_ua_shape_and_check_log(crowd, name, args, client_refusals):
    """Runs the OPC UA shape `name` (`args`: the server and the duration),
    prints its row, and whether the refusal log counted every ERR the
    clients saw."""
    run_shape_and_check_log(crowd, name, args.server, args.duration, "opcua",
                            client_refusals)
