#!/usr/bin/python3
"""Crowd harness: runs crowd shapes against the real server executable and
prints, per shape, what root and honest clients got through both doors.

Usage (Python 3 with Debian's python3-protobuf and protoc; /usr/bin/python3):

    scripts/crowd/crowd.py [--server build/server/scada_server]
                           [--only SHAPE[,SHAPE...]] [--quick] [--json FILE]
                           [--duration S] [--crowd-processes N] [--expect]
                           [--list]

Each shape starts the executable afresh on a copy of one prepared data
folder (SQLite configuration; root with password "secret"; users u1..u30,
AccessRights 0, password "secret"), with the operator door on 127.0.0.1
(TCP and WebSocket) and the OPC UA endpoint on opc.tcp://127.0.0.1 with
anonymous sessions on, all on free ports. A crowd process drives the
shape's connections (epoll, non-blocking; sources bound to 127.A.B.C so
that one machine stands for thousands of addresses and /24s; the whole
127.0.0.0/8 is loopback on Linux), while the harness's own threads log in
as root and as honest clients and time them. Every process it starts is
stopped at the end of its shape, and on any way out.

Root's /24 is 127.0.0.0/24: root logs in from 127.0.0.1 ("own"), from an
address of a /24 the crowd uses ("crowded") and from 127.200.1.1
("fresh"), in turn. A root try counts when the login's answer is Good
within 1 s of the connect (operator door: CreateSession as root/secret;
OPC UA: HEL, OpenSecureChannel, CreateSession and ActivateSession with a
UserNameIdentityToken root/secret, policy "3", plain password). An honest
client (u1..u30, over TCP, WebSocket or OPC UA with its user name) retries
as a real one would (each second, or what the shape says) and counts when
it is in within 5 s of its first try.

Columns: the crowd's opens a second as achieved over the measured span
(and what the server closed at once, within 0.2 s of the connect), root's
logins in 1 s (by source, and p50/p95 of the successful ones), honest
clients in 5 s (and the slowest), the server's CPU (utime+stime of
/proc/PID/stat over the measured span, as a share of one core) and peak
RSS (VmHWM, reset at the span's start). `--expect` exits 1 when a shape
leaves root under 90 % or an honest client out past 5 s.

`--list` prints the shapes; `--quick` runs each for a few seconds (a smoke
run, figures not comparable; the ctest `crowd_harness_smoke` runs
`--quick --only idle --expect`); `--only idle` is the baseline. The whole
table takes about 6 minutes and up to 4 cores (the server, three crowd
processes); give each build its own run:

    scripts/crowd/crowd.py --server /path/a/scada_server --json a.json
    scripts/crowd/crowd.py --server /path/b/scada_server --json b.json

The shapes (addresses are loopback sources; "root" rotates own, crowded,
fresh unless said):

  op-rotating           1,100 silent operator connections (TCP), each from
                        the next of 3,840 addresses in 40 /24s (127.10.g.h),
                        held 0.9 s and closed by the client, one every 0.94 s
                        per slot (about 1,170 opens a second), each address
                        within its rate; root over TCP every 2.5 s; u5 (TCP).
  op-rotating-1120      the same over 1,120 addresses (28 a /24).
  op-churn-neighbour    1,100 /24s (127.20-24.b.1) x 1 silent connection,
                        TCP and WebSocket alternately, reopened as soon as
                        closed (taken by the server, or given up after 10 s),
                        and one neighbour in root's /24 (127.0.0.5) doing
                        the same; root every 0.5 s over WebSocket and TCP in
                        turn; u5 (TCP) every second.
  op-together           the same crowd without the neighbour; every 2 s root
                        over WebSocket (127.0.0.1), root over TCP (127.0.0.2)
                        and u5 over TCP (127.0.0.3) at the same moment.
  op-nat, op-nat-alone  20 stations behind 127.150.0.1 (u1..u20), all
                        starting together every 8 s and retrying each second,
                        beside that crowd and with no crowd.
  op-retry              beside that crowd, u6 (TCP) and u7 (WebSocket) of
                        fresh /24s retrying every 0.5-1 s until in.
  ua-session-cycling    10 addresses of root's /24 (127.0.0.2-11), one
                        channel each, looping CreateSession, anonymous
                        ActivateSession, CloseSession every 0.5 s.
  ua-session-cycling-40 the same from 40 addresses in 4 /24s (127.30.g.1-10).
  ua-spread             200 channels a second (HEL+OPN), each from the next
                        of 20,000 addresses in 2,500 /24s, held until the
                        server takes them: past 8,192 address and group keys
                        within 30 s.
  ua-never-close        100 channels a second over 400 addresses in 200 /24s,
                        each HEL or HEL+OPN, held until the server closes it.
  ua-rotating           46 channels without a session (HEL+OPN), each closed
                        by the client 0.65-0.9 s after it opened and reopened
                        from the next of 160 addresses in 40 /24s.
  ua-restart-nat        30 OPC UA clients of 127.160.0.1 and 20 of
                        127.161.0.1, each with a session of its own user;
                        the server killed and started on the same folder and
                        ports (2.5 s later, then at once); each client
                        reconnects as node-opcua's default (the first retry
                        after about 1 s, doubling, 10 % jitter). Honest: the
                        clients back within 5 s of the server's start.
  op-login-churn        1,200 addresses (12 a /24, 127.60.0-99.1-12),
                        each connecting, logging in as u1 0.9 s after its
                        connect, closing once answered and reconnecting;
                        root over TCP and WebSocket every second; 20
                        stations behind 127.150.0.1 (u2..u21) every 8 s.
  ua-session-churn      80 addresses (8 a /24, 127.70.0-9.1-8), each
                        opening a channel, activating an anonymous session
                        0.9 s after its connect, closing both and
                        reopening; root every second; the 20 stations over
                        OPC UA every 8 s.
  ua-nat-give-up        the same crowd closing its channels at 0.9 s
                        instead of activating, beside the 20 stations
                        (past their address's rate as they start together),
                        each logging off 0.3 s after it is in.
  op-ws-late-login      1,100 addresses (12 a /24, 127.80.0-91.1-12), each
                        connecting to the WebSocket port, sending its
                        upgrade 0.85 s after its connect and its login as
                        u1 once the 101 is in, closing once answered and
                        reconnecting; root over TCP and WebSocket every
                        second; the 20 stations over TCP every 8 s.
  ua-flood              45 OPC UA channels (HEL+OPN), each from the next
                        of 8,000 addresses in 200 /24s (127.90-91.x.1-40),
                        held 5 s and reopened as soon as the server refuses
                        or takes it; root every second; the 20 stations
                        over OPC UA every 8 s.
  ua-flood-slow         the same, each slot reopened 6.5 ms after the server
                        refuses or takes it (about 750 opens a second).
  ua-flood-one-24       the same from 8 addresses of one /24 (127.92.0.1-8).
  ua-flood-wide         300 such channels in 4 processes over 20,000 /24s
                        (127.90-170.x.1 but the NATs' 127.150-151, one
                        address each): past 8,000 refusals a second from
                        keys the refusal pressure's table has not seen, so
                        that it stays full.
  ua-flood-slow-wide    ua-flood-slow over 20,000 /24s (one address each,
                        none refused often enough to press), beside two
                        NATs of one /24 (127.151.0.1 and .2, 10 stations
                        each) every 8 s.
  op-churn-wide         the operator churn (1,100 silent connections, TCP
                        and WebSocket, reopened as soon as closed) moving
                        over 20,000 /24s, one address each, beside two NATs
                        of one /24 (127.151.0.1 and .2) over TCP.
  ua-quiet-rotation     40 OPC UA channels (as many as the places), each
                        assembling a message it never finishes, closed by
                        the client 0.2 s after its connect and reopened at
                        once from the next of 7,500 addresses in 2,500 /24s:
                        never refused, never pressing.
  ua-quiet-own-24       the same beside 8 neighbours of root's /24 each
                        reopening a channel 0.1 s after it ends.
  ua-flood-own-24       ua-flood beside 8 neighbours of root's /24
                        (127.0.0.2-9) reopening a channel as soon as it ends.
  op-churn-own-24       the churn of op-churn-neighbour beside 8
                        neighbours of root's /24 (127.0.0.2-9) instead of 1.
  ua-line-churn         200 OPC UA channels (HEL and OPN, then nothing)
                        over 20,000 /24s, one address each, reopened 0.2 s
                        after each end: the places and the line kept full
                        by equals.
  ua-line-caps          the same beside 40 stations (127.170.0.1-40) logging
                        in at the start and staying: sessions, places and
                        waiters reach the cap on all connections.
  ua-line-own-24        ua-line-churn beside 3 neighbours of root's /24
                        (127.0.0.2-4) reopening a channel 0.1 s after it ends.
  ua-rank-lift          before the crowd, an anonymous session is
                        activated once from each of 4,000 /24s
                        (127.90-105.x.1) and closed at once; then
                        ua-line-churn over those /24s: a line full of
                        waiters ranked as users' /24s.
                        Root also every 2 s from a /24 nobody logged in
                        from ("new-24", a new one each try).
  ua-line-discovery     ua-line-churn beside 20 stations behind
                        127.150.0.1 whose client opens and closes a
                        channel before the one it logs in on (GetEndpoints
                        first), 50 ms before each step, as node-opcua does.
  op-churn-wide-1500    op-churn-wide with 1,500 connections instead of
                        1,100: more than the places and the line, so that
                        the rest wait in the kernel's queue of the ports.
  idle                  no crowd: root every 0.5 s over TCP, WebSocket and
                        OPC UA in turn; u5, u6, u7 one on each.

The OPC UA client is this harness's own (uaclient.py), not node-opcua: it
logs in within milliseconds, so a crowd shape that depends on a slower
client's timing may show less than node-opcua would.
"""

import argparse
import atexit
import concurrent.futures
import json
import multiprocessing
import os
import random
import resource
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import engine  # noqa: E402  pylint: disable=wrong-import-position
import opclient  # noqa: E402  pylint: disable=wrong-import-position
import uaclient  # noqa: E402  pylint: disable=wrong-import-position

HOST = "127.0.0.1"
PASSWORD = "secret"
USERS = 30
ROOT_OWN = "127.0.0.1"
ROOT_FRESH = "127.200.1.1"
CLK_TCK = os.sysconf("SC_CLK_TCK")

# --- the server -------------------------------------------------------------


def free_port(taken):
    """A port below the ephemeral range, free on 127.0.0.1, so that none of
    the crowd's outgoing connections is handed the same one."""
    for _ in range(1000):
        port = random.randint(20000, 32000)
        if port in taken:
            continue
        probe = socket.socket()
        try:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind((HOST, port))
            taken.add(port)
            return port
        except OSError:
            continue
        finally:
            probe.close()
    raise RuntimeError("no free port")


RUNNING = set()  # servers to kill on any way out


def kill_running():
    for server in list(RUNNING):
        if server.process and server.process.poll() is None:
            server.process.kill()


atexit.register(kill_running)


class Server:
    def __init__(self, executable, folder, ports):
        self.executable = executable
        self.folder = folder
        self.tcp_port, self.ws_port, self.ua_port = ports
        self.process = None
        self.cpu_before = 0.0  # of instances killed during the shape
        self.hwm_before = 0

    def write_parameters(self):
        parameters = {
            "configuration": {"dir": self.folder + "/configuration",
                              "driver": "SQLite"},
            "history": {"dir": self.folder + "/history"},
            "log": {"dir": self.folder + "/logs"},
            "sessions": {"host": HOST, "port": self.tcp_port,
                         "websocket_port": self.ws_port},
            "opcua": {"enabled": True,
                      "url": "opc.tcp://%s:%d" % (HOST, self.ua_port),
                      "anonymous": True},
        }
        with open(self.folder + "/server.json", "w") as out:
            json.dump(parameters, out)

    def console(self):
        try:
            with open(self.folder + "/console.txt", errors="replace") as text:
                return text.read()
        except OSError:
            return ""

    def start(self, timeout=30):
        """Starts the executable and waits for "Running..."; the moment it
        was seen (monotonic)."""
        self.write_parameters()
        environment = dict(os.environ, XDG_RUNTIME_DIR=self.folder)
        with open(self.folder + "/console.txt", "w") as console:
            self.process = subprocess.Popen(
                [self.executable, "--param=" + self.folder + "/server.json"],
                stdin=subprocess.DEVNULL, stdout=console,
                stderr=subprocess.STDOUT, env=environment,
                start_new_session=True)
        RUNNING.add(self)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if "Running..." in self.console():
                return time.monotonic()
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        tail = self.console()[-2000:]
        self.stop()
        raise RuntimeError("the server did not start:\n" + tail)

    def cpu(self):
        """utime + stime in seconds."""
        try:
            with open("/proc/%d/stat" % self.process.pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / CLK_TCK
        except (OSError, IndexError, ValueError):
            return 0.0

    def hwm_kb(self):
        try:
            with open("/proc/%d/status" % self.process.pid) as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def reset_hwm(self):
        try:
            with open("/proc/%d/clear_refs" % self.process.pid, "w") as refs:
                refs.write("5")
        except OSError:
            pass

    def kill(self):
        """SIGKILL, as a crash or a power cut would."""
        if self.process and self.process.poll() is None:
            self.cpu_before += self.cpu()
            self.hwm_before = max(self.hwm_before, self.hwm_kb())
            self.process.kill()
            self.process.wait(timeout=10)

    def stop(self):
        if not self.process or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)


def prepare_template(executable, folder):
    """A data folder with the SQLite configuration, users u1..u30 and every
    password "secret" (docs/configuring.md, "Users and passwords")."""
    os.makedirs(folder)
    ports = set()
    server = Server(executable, folder,
                    (free_port(ports), free_port(ports), free_port(ports)))
    server.start()
    server.stop()
    database = sqlite3.connect(folder + "/configuration/configuration.sqlite3")
    with database:
        for number in range(1, USERS + 1):
            database.execute(
                "INSERT INTO UserType (ID, ParentNS, ParentID, DisplayName, "
                "AccessRights) VALUES (?, 7, 29, ?, 0)",
                (number, "u%d" % number))
    database.close()
    # Format 2: the users (namespace 5) in ascending order, then root (7, 234).
    data = b"\x02"
    secret = PASSWORD.encode()
    for namespace, number in [(5, n) for n in range(1, USERS + 1)] + [(7, 234)]:
        data += struct.pack("<HIB", namespace, number, len(secret)) + secret
    path = folder + "/configuration/password.dat"
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
              "wb") as out:
        out.write(data)
    for name in ("console.txt", "server.json"):
        os.remove(os.path.join(folder, name))
    shutil.rmtree(folder + "/logs", ignore_errors=True)


# --- measured clients --------------------------------------------------------


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.root = []  # (label, transport, ok, seconds, error)
        self.honest = []  # (label, ok_in_5s, seconds to in or None, tries)
        self.honest_errors = {}  # error -> count, over every failed try
        self.excluded = 0
        self.down = None  # (from, to) monotonic: tries then are not counted
        self.threads = []

    def add_root(self, *entry):
        with self.lock:
            self.root.append(entry)

    def add_honest(self, *entry):
        with self.lock:
            self.honest.append(entry)

    def add_honest_error(self, error):
        with self.lock:
            self.honest_errors[error] = self.honest_errors.get(error, 0) + 1


def slow_ua_login(port, source, user, timeout, step, discovery=False):
    """uaclient.login waiting `step` s before each step after the Hello;
    with `discovery`, after a channel opened and closed first (a client
    asking GetEndpoints before it logs in, as node-opcua does)."""
    ua = uaclient
    start = time.monotonic()
    if discovery:
        first = ua.UaClient(HOST, port, source, deadline=start + timeout)
        try:
            first.open()
            time.sleep(step)
        finally:
            first.close_channel()
    client = ua.UaClient(HOST, port, source, deadline=start + timeout)
    try:
        client.say_hello()
        time.sleep(step)
        client.open_secure_channel()
        time.sleep(step)
        client.create_session(user)
        time.sleep(step)
        client.activate(user, PASSWORD)
    except Exception:
        client.close()
        raise
    return client, time.monotonic() - start


class Doors:
    def __init__(self, server):
        self.server = server

    def login(self, transport, source, user, timeout):
        """(client, seconds, logout) or raises. "ua-discovery": an OPC UA
        client opening and closing a channel before the one it logs in on,
        50 ms before each step."""
        if transport == "ua":
            client, seconds = uaclient.login(
                HOST, self.server.ua_port, source, user, PASSWORD, timeout)
            return client, seconds, uaclient.logout
        if transport == "ua-discovery":
            client, seconds = slow_ua_login(self.server.ua_port, source,
                                            user, timeout, 0.05, True)
            return client, seconds, uaclient.logout
        port = self.server.ws_port if transport == "ws" else \
            self.server.tcp_port
        client, seconds = opclient.login(HOST, port, source, user, PASSWORD,
                                         transport == "ws", timeout)
        return client, seconds, opclient.logout


def short_error(error):
    text = str(error)
    for prefix in ("connection: ", "connect: "):
        if text.startswith(prefix):
            text = text[len(prefix):]
    return text.split(":")[0][:40] if "Errno" in text else text[:60]


def root_try(doors, recorder, label, transport, source):
    started = time.monotonic()
    try:
        client, seconds, logout = doors.login(transport, source, "root", 1.0)
    except (uaclient.UaError, opclient.OpError, OSError) as error:
        if recorder.down and recorder.down[0] - 1 <= started <= \
                recorder.down[1]:
            recorder.excluded += 1
            return
        recorder.add_root(label, transport, False,
                          time.monotonic() - started, short_error(error))
        return
    recorder.add_root(label, transport, True, seconds, None)
    logout(client)


def honest_try(doors, recorder, label, transport, source, user, retry,
               give_up, hold, hold_until, stop):
    """Retries until in (or `give_up` s); holds the login `hold` s, or
    until `hold_until` (monotonic) when given, then logs off."""
    start = time.monotonic()
    tries = 0
    while not stop.is_set():
        tries += 1
        attempt = time.monotonic()
        left = start + give_up - attempt
        if left <= 0:
            break
        try:
            client, _, logout = doors.login(transport, source, user,
                                            min(3.0, left))
        except (uaclient.UaError, opclient.OpError, OSError) as error:
            recorder.add_honest_error(short_error(error))
            delay = random.uniform(*retry) - (time.monotonic() - attempt)
            if stop.wait(max(0.0, delay)):
                return
            continue
        seconds = time.monotonic() - start
        recorder.add_honest(label, seconds <= 5.0, seconds, tries)
        until = hold_until or time.monotonic() + hold
        stop.wait(max(0.0, until - time.monotonic()))
        logout(client)
        return
    # Stopped while still trying: a client out for 5 s already counts.
    if not stop.is_set() or time.monotonic() - start >= 5.0:
        recorder.add_honest(label, False, None, tries)


def spawn(recorder, target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    with recorder.lock:
        recorder.threads = [t for t in recorder.threads if t.is_alive()]
        recorder.threads.append(thread)


def run_probes(doors, recorder, probes, stop):
    """Fires each probe on its period until `stop`."""
    states = []
    start = time.monotonic()
    for probe in probes:
        states.append({"next": start + probe.get("offset", 0.0), "k": 0,
                       "busy": []})
    while not stop.is_set():
        now = time.monotonic()
        for probe, state in zip(probes, states):
            if now < state["next"]:
                continue
            fired = state["next"]
            state["next"] += probe["period"]
            k = state["k"]
            state["k"] += 1
            if probe["role"] == "root":
                label, transport, source = probe["variants"][
                    k % len(probe["variants"])]
                spawn(recorder, root_try, doors, recorder, label, transport,
                      source)
                continue
            state["busy"] = [t for t in state["busy"] if t.is_alive()]
            if state["busy"]:
                continue  # the previous round is still trying
            hold = probe.get("hold", 0.3)
            hold_until = None
            if hold == "round":
                hold, hold_until = 0.0, fired + probe["period"] - 0.5
            for label, transport, source, user in probe["clients"]:
                thread = threading.Thread(
                    target=honest_try,
                    args=(doors, recorder, label, transport, source, user,
                          probe.get("retry", (1.0, 1.0)),
                          probe.get("give_up", 5.0), hold, hold_until, stop),
                    daemon=True)
                thread.start()
                state["busy"].append(thread)
        stop.wait(0.01)


# --- shapes ------------------------------------------------------------------


def shape_table(ports, churn_processes=3):
    """The shapes: name -> spec. A crowd reopening as soon as closed runs
    in `churn_processes` processes, so that it reopens as fast as the
    server takes its connections rather than as fast as one Python loop
    can."""
    tcp, ws, ua = ports
    url = "opc.tcp://%s:%d" % (HOST, ua)
    hello = uaclient.hello(url)
    hello_open = uaclient.hello_and_open(url)
    shapes = {}

    def root(period, transports, crowded, sources=("own", "crowded",
                                                   "fresh")):
        addresses = {"own": ROOT_OWN, "crowded": crowded,
                     "fresh": ROOT_FRESH}
        variants = []
        for transport in transports:
            for label in sources:
                variants.append((label, transport, addresses[label]))
        # Interleave so each period moves to the next source and door.
        order = []
        for i in range(len(sources)):
            for j in range(len(transports)):
                order.append(variants[j * len(sources) + (i + j) %
                                      len(sources)])
        return {"role": "root", "period": period, "variants": order}

    def honest(period, clients, **more):
        probe = {"role": "honest", "period": period, "clients": clients}
        probe.update(more)
        return probe

    # 1,100 connections, each from the next of 3,840 addresses in 40 /24s
    # (127.10.0-39.1-96), held 0.9 s and closed by the client; and the same
    # on 1,120 addresses (127.10.0-39.1-28).
    def rotating_crowd(per_group):
        rotation = ["127.10.%d.%d" % (g, h) for h in range(1, per_group + 1)
                    for g in range(40)]
        order = {"k": 0}

        def next_rotating(_slot, _k):
            order["k"] += 1
            return rotation[order["k"] % len(rotation)]
        return [{"kind": "slots", "count": 1100, "source": next_rotating,
                 "port": lambda s, k: tcp, "hold": 0.9, "period": 0.94}]
    shapes["op-rotating"] = {
        "door": "operator",
        "crowd": rotating_crowd(96),
        "probes": [root(2.5, ["tcp"], "127.10.0.200"),
                   honest(2.0, [("u5", "tcp", "127.100.0.5", "u5")])],
        "target": "~1,170 opens/s from 3,840 addresses in 40 /24s",
    }
    shapes["op-rotating-1120"] = {
        "door": "operator",
        "crowd": rotating_crowd(28),
        "probes": [root(2.5, ["tcp"], "127.10.0.200"),
                   honest(2.0, [("u5", "tcp", "127.100.0.5", "u5")])],
        "target": "~1,170 opens/s from 1,120 addresses in 40 /24s",
    }

    # 1,100 /24s (127.20-24.B.1) x 1 connection, reopened as soon as closed
    # (taken by the server, or given up by the client after 10 s); a mixed
    # TCP/WebSocket crowd.
    def churn(neighbour):
        part = {"kind": "slots", "count": 1100,
                "source": lambda s, k: "127.%d.%d.1" % (20 + s // 250,
                                                        s % 250),
                "port": lambda s, k: tcp if s % 2 else ws,
                "hold": 10.0, "reopen_delay": 0.0}
        parts = [part]
        if neighbour:
            parts.append({"kind": "slots", "count": 1,
                          "source": lambda s, k: "127.0.0.5",
                          "port": lambda s, k: ws if k % 2 else tcp,
                          "hold": 10.0, "reopen_delay": 0.0})
        return parts
    shapes["op-churn-neighbour"] = {
        "door": "operator",
        "crowd": churn(True),
        "processes": churn_processes,
        "probes": [root(0.5, ["ws", "tcp"], "127.20.0.7"),
                   honest(1.0, [("u5", "tcp", "127.100.0.5", "u5")])],
        "target": "1,100 /24s churning + root's neighbour",
    }
    shapes["op-together"] = {
        "door": "operator",
        "crowd": churn(False),
        "processes": churn_processes,
        "probes": [
            {"role": "root", "period": 2.0,
             "variants": [("own-ws", "ws", "127.0.0.1")]},
            {"role": "root", "period": 2.0,
             "variants": [("own-tcp", "tcp", "127.0.0.2")]},
            honest(2.0, [("u5-same-24", "tcp", "127.0.0.3", "u5")],
                   give_up=5.0)],
        "target": "root ws+tcp and u5 of one /24 at one moment",
    }
    nat = [("nat", "tcp", "127.150.0.1", "u%d" % n) for n in range(1, 21)]
    shapes["op-nat"] = {
        "door": "operator",
        "crowd": churn(False),
        "processes": churn_processes,
        "probes": [root(1.0, ["tcp", "ws"], "127.20.0.7"),
                   honest(8.0, nat, hold="round", give_up=7.0)],
        "target": "20 stations of one address beside the churn",
    }
    shapes["op-nat-alone"] = {
        "door": "operator",
        "crowd": [],
        "probes": [root(1.0, ["tcp", "ws"], "127.20.0.7"),
                   honest(8.0, nat, hold="round", give_up=7.0)],
        "target": "20 stations of one address, no crowd",
    }
    shapes["op-retry"] = {
        "door": "operator",
        "crowd": churn(False),
        "processes": churn_processes,
        "probes": [root(1.0, ["tcp", "ws"], "127.20.0.7"),
                   honest(6.0, [("retry", "tcp", "127.201.0.1", "u6"),
                                ("retry", "ws", "127.202.0.1", "u7")],
                          retry=(0.5, 1.0), give_up=5.5)],
        "target": "clients retrying every 0.5-1 s beside the churn",
    }

    # OPC UA: 10 addresses of root's /24 (127.0.0.2-11), one channel each,
    # looping CreateSession, anonymous ActivateSession, CloseSession.
    shapes["ua-session-cycling"] = {
        "door": "opcua",
        "crowd": [{"kind": "ua_cyclers", "host": HOST, "port": ua,
                   "period": 0.5,
                   "sources": ["127.0.0.%d" % n for n in range(2, 12)]}],
        "probes": [root(1.0, ["ua"], "127.0.0.20"),
                   honest(2.0, [("u5", "ua", "127.100.0.5", "u5")])],
        "target": "10 channels of root's /24 cycling sessions",
    }
    shapes["ua-session-cycling-40"] = {
        "door": "opcua",
        "crowd": [{"kind": "ua_cyclers", "host": HOST, "port": ua,
                   "period": 0.5,
                   "sources": ["127.30.%d.%d" % (g, n) for g in range(4)
                               for n in range(1, 11)]}],
        "probes": [root(1.0, ["ua"], "127.30.0.100"),
                   honest(2.0, [("u5", "ua", "127.100.0.5", "u5")])],
        "target": "40 channels of 4 /24s cycling sessions",
    }
    # 2,500 /24s x 8 addresses (127.40-49.B.1-8), 200 channels a second,
    # each from the next address, held until the server takes them.
    spread = ["127.%d.%d.%d" % (40 + g // 250, g % 250, h)
              for h in range(1, 9) for g in range(2500)]
    shapes["ua-spread"] = {
        "door": "opcua",
        "crowd": [{"kind": "rate", "per_second": 200,
                   "source": lambda k: spread[k % len(spread)],
                   "port": lambda k: ua, "payload": lambda k: hello_open,
                   "give_up": 40}],
        "probes": [root(1.0, ["ua"], "127.40.0.100"),
                   honest(2.0, [("u5", "ua", "127.100.0.5", "u5")])],
        "target": "200 ch/s over 20,000 addresses in 2,500 /24s",
        "duration": 30,
    }
    # 100 connections a second over 400 addresses in 200 /24s
    # (127.60.0-199.1-2), each sending HEL (or HEL+OPN) and holding on.
    never = ["127.60.%d.%d" % (g, h) for h in (1, 2) for g in range(200)]
    shapes["ua-never-close"] = {
        "door": "opcua",
        "crowd": [{"kind": "rate", "per_second": 100,
                   "source": lambda k: never[k % len(never)],
                   "port": lambda k: ua,
                   "payload": lambda k: hello if k % 2 else hello_open,
                   "give_up": 40}],
        "probes": [root(1.0, ["ua"], "127.60.0.100"),
                   honest(2.0, [("u5", "ua", "127.100.0.5", "u5")])],
        "target": "100 ch/s over 400 addresses, never closed",
    }
    # 46 channels without a session, each closed by the client 0.65-0.9 s
    # after opening and reopened from the next of 160 addresses in 40 /24s.
    rotation_ua = ["127.70.%d.%d" % (g, h) for h in range(1, 5)
                   for g in range(40)]
    order_ua = {"k": 0}

    def next_ua(_slot, _k):
        order_ua["k"] += 1
        return rotation_ua[order_ua["k"] % len(rotation_ua)]
    shapes["ua-rotating"] = {
        "door": "opcua",
        "crowd": [{"kind": "slots", "count": 46, "source": next_ua,
                   "port": lambda s, k: ua,
                   "payload": lambda s, k: hello_open,
                   "period": (0.65, 0.9)}],
        "probes": [root(1.0, ["ua"], "127.70.0.100"),
                   honest(2.0, [("u5", "ua", "127.100.0.5", "u5")])],
        "target": "46 channels rotating over 160 addresses, ~60 opens/s",
    }
    # An ordinary user's logins keep every place of the operator door
    # young: 1,200 addresses (12 a /24, 127.60.0-99.1-12), each connecting,
    # logging in as u1 0.9 s after its connect, closing once answered and
    # connecting again (each login gives back what its connect spent).
    pb = opclient.protocol()
    login = pb.Message()
    request = login.requests.add()
    request.request_id = 1
    session = request.create_session
    session.user_name_utf8 = b"u1"
    session.password_utf8 = PASSWORD.encode()
    session.protocol_version_major = pb.PROTOCOL_VERSION_MAJOR
    session.protocol_version_minor = pb.PROTOCOL_VERSION_MINOR
    session.delete_existing = True
    login_bytes = login.SerializeToString()
    login_bytes = struct.pack("<I", len(login_bytes)) + login_bytes
    shapes["op-login-churn"] = {
        "door": "operator",
        "crowd": [{"kind": "slots", "count": 1200,
                   "source": lambda s, k: "127.60.%d.%d" % (s // 12,
                                                            1 + s % 12),
                   "port": lambda s, k: tcp, "hold": 10.0,
                   "reopen_delay": 0.05,
                   "late": (0.9, lambda s, k: login_bytes)}],
        "processes": churn_processes,
        "probes": [root(1.0, ["tcp", "ws"], "127.60.0.200"),
                   honest(8.0, [("nat", "tcp", "127.150.0.1", "u%d" % n)
                                for n in range(2, 22)],
                          hold="round", give_up=7.0)],
        "target": "1,200 addresses logging in as u1 0.9 s after connect",
    }
    # The same at the OPC UA door without credentials: 80 addresses (8 a
    # /24, 127.70.0-9.1-8), each opening a channel, activating an anonymous
    # session 0.9 s after its connect, closing both and reopening; and the
    # same crowd giving its channels up at 0.9 s instead, beside 20
    # stations behind one address (past its rate as they start together).
    ua_churn = ["127.70.%d.%d" % (i // 8, 1 + i % 8) for i in range(80)]
    ua_nat = [("nat", "ua", "127.150.0.1", "u%d" % n) for n in range(2, 22)]
    shapes["ua-session-churn"] = {
        "door": "opcua",
        "crowd": [{"kind": "ua_churners", "host": HOST, "port": ua,
                   "hold": 0.9, "sources": ua_churn}],
        "probes": [root(1.0, ["ua"], "127.70.0.200"),
                   honest(8.0, ua_nat, hold="round", give_up=7.0)],
        "target": "80 addresses activating a session 0.9 s after connect",
    }
    shapes["ua-nat-give-up"] = {
        "door": "opcua",
        "crowd": [{"kind": "ua_churners", "host": HOST, "port": ua,
                   "hold": 0.9, "give_up": True, "sources": ua_churn}],
        # Each station logs off 0.3 s after it is in, as a script reading
        # a few values does: its short sessions count against its address.
        "probes": [root(1.0, ["ua"], "127.70.0.200"),
                   honest(8.0, ua_nat, give_up=7.0)],
        "target": "20 stations of one address beside channels given up",
    }
    # The same logins over WebSocket, where a connection in its HTTP
    # handshake is never taken for a silent one: each of 1,100 addresses
    # (12 a /24, 127.80.0-91.1-12) connects to the WebSocket port, sends its
    # upgrade 0.85 s later and its login as u1 as soon as the 101 is in,
    # closes once answered and connects again.
    frame_mask = b"\x00\x00\x00\x00"
    login_payload = login.SerializeToString()
    ws_login = struct.pack("!BB", 0x82, 0x80 | len(login_payload)) + \
        frame_mask + login_payload

    def ws_upgrade(_slot, _k):
        return ("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: "
                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                "\r\n" % (HOST, ws)).encode()
    shapes["op-ws-late-login"] = {
        "door": "operator",
        "crowd": [{"kind": "slots", "count": 1100,
                   "source": lambda s, k: "127.80.%d.%d" % (s // 12,
                                                            1 + s % 12),
                   "port": lambda s, k: ws, "hold": 10.0,
                   "reopen_delay": 0.0,
                   "late": (0.85, ws_upgrade),
                   "late_frame": lambda s, k: ws_login}],
        "processes": churn_processes,
        "probes": [root(1.0, ["tcp", "ws"], "127.80.0.200"),
                   honest(8.0, [("nat", "tcp", "127.150.0.1", "u%d" % n)
                                for n in range(2, 22)],
                          hold="round", give_up=7.0)],
        "target": "1,100 addresses upgrading late, logging in as u1",
    }
    # OPC UA channels (HEL+OPN) from 8,000 addresses (40 in each of 200
    # /24s, 127.90-91.x.1-40), 45 slots each reopened from the next address
    # as soon as the server refuses or takes it: a refusal costs nothing,
    # so the crowd is first at every place that frees. And the same from
    # 8 addresses of one /24 (127.92.0.1-8), beside the 20 stations.
    # From 127.90.x.y on, leaving out 127.150-151, where the honest NATs
    # are: a crowd sharing a NAT's address is not the shape measured here.
    def ua_flood_source(groups, per_group, slots):
        def source(slot, k):
            n = (k * slots + slot) % (groups * per_group)
            group, host = n % groups, n // groups
            second = 90 + group // 256
            if second >= 150:
                second += 2
            return "127.%d.%d.%d" % (second, group % 256, 1 + host)
        return source
    shapes["ua-flood"] = {
        "door": "opcua",
        "crowd": [{"kind": "slots", "count": 45,
                   "source": ua_flood_source(200, 40, 45),
                   "port": lambda s, k: ua,
                   "payload": lambda s, k: hello_open,
                   "hold": 5.0, "reopen_delay": 0.0}],
        "probes": [root(1.0, ["ua"], "127.90.0.200"),
                   honest(8.0, ua_nat, hold="round", give_up=7.0)],
        "target": "45 channels reopened at once over 8,000 addresses",
    }
    # The same crowd reopening 6.5 ms after each refusal or take: about
    # 750 opens a second (the 5 slots past the 40 places turning over).
    shapes["ua-flood-slow"] = dict(shapes["ua-flood"])
    shapes["ua-flood-slow"]["crowd"] = [
        dict(shapes["ua-flood"]["crowd"][0], reopen_delay=0.0065)]
    shapes["ua-flood-slow"]["target"] = \
        "45 channels reopened 6.5 ms after each end, ~750 opens/s"
    shapes["ua-flood-one-24"] = {
        "door": "opcua",
        "crowd": [{"kind": "slots", "count": 45,
                   "source": lambda s, k: "127.92.0.%d" % (1 + (k * 45 + s)
                                                          % 8),
                   "port": lambda s, k: ua,
                   "payload": lambda s, k: hello_open,
                   "hold": 5.0, "reopen_delay": 0.0}],
        "probes": [root(1.0, ["ua"], "127.92.0.200"),
                   honest(8.0, ua_nat, hold="round", give_up=7.0)],
        "target": "45 channels reopened at once from 8 addresses of a /24",
    }
    # 300 OPC UA channels (HEL+OPN and a message never finished), each
    # reopened as soon as the server refuses or takes it from the next of
    # 20,000 /24s (127.90-170.x.1), in 4 processes: past 8,000 refusals a
    # second, each from a group and an address the pressure table has not
    # seen within the last second, so that the table (16,384 keys) stays
    # full and a newcomer missing from it counts as pressing hard.
    wide_opening = hello_open + b"MSGF" + uaclient.u32(200) + b"\x00" * 4
    shapes["ua-flood-wide"] = {
        "door": "opcua",
        "crowd": [{"kind": "slots", "count": 300,
                   "source": ua_flood_source(20000, 1, 300),
                   "port": lambda s, k: ua,
                   "payload": lambda s, k: wide_opening,
                   "hold": 5.0, "reopen_delay": 0.0}],
        "processes": 4,
        "probes": [root(1.0, ["ua"], "127.90.0.200"),
                   honest(8.0, ua_nat, hold="round", give_up=7.0)],
        "target": "300 channels reopened at once over 20,000 /24s",
    }
    # The slow flood (a slot reopened 6.5 ms after each end) spread over
    # 20,000 /24s, each refused too rarely to press, beside two stations'
    # NATs of one /24 (127.151.0.1 and .2, ten stations each) that press
    # together once refused a few times, no address of them most of it.
    two_nats = [("two-nats", "ua", "127.151.0.%d" % (1 + n % 2),
                 "u%d" % (2 + n)) for n in range(20)]
    shapes["ua-flood-slow-wide"] = {
        "door": "opcua",
        "crowd": [{"kind": "slots", "count": 45,
                   "source": ua_flood_source(20000, 1, 45),
                   "port": lambda s, k: ua,
                   "payload": lambda s, k: hello_open,
                   "hold": 5.0, "reopen_delay": 0.0065}],
        "probes": [root(1.0, ["ua"], "127.90.0.200"),
                   honest(8.0, two_nats, hold="round", give_up=7.0)],
        "target": "slow flood over 20,000 /24s + two NATs of one /24",
    }
    # The operator door's churn (1,100 silent connections, TCP and
    # WebSocket alternately, each reopened as soon as closed) spread over
    # 20,000 /24s, one address each, each slot moving to the next address
    # at every reopen: no /24 is refused often enough to press. Beside it
    # two NATs of one /24 (127.151.0.1 and .2, ten stations each) over TCP.
    op_two_nats = [("two-nats", "tcp", "127.151.0.%d" % (1 + n % 2),
                    "u%d" % (2 + n)) for n in range(20)]
    shapes["op-churn-wide"] = {
        "door": "operator",
        "crowd": [{"kind": "slots", "count": 1100,
                   "source": ua_flood_source(20000, 1, 1100),
                   "port": lambda s, k: tcp if s % 2 else ws,
                   "hold": 10.0, "reopen_delay": 0.0}],
        "processes": churn_processes,
        "probes": [root(1.0, ["tcp", "ws"], "127.90.0.200"),
                   honest(8.0, op_two_nats, hold="round", give_up=7.0)],
        "target": "1,100 churning over 20,000 /24s + two NATs of one /24",
    }
    # Exactly as many OPC UA channels as there are places, each assembling
    # a message it never finishes (so never taken for a silent one), closed
    # by the client 0.2 s after its connect (within the least grace) and
    # reopened at once from the next of 7,500 addresses in 2,500 /24s
    # (127.90-99.x.1-3): no address or /24 gives up enough within 30 s to
    # lose its grace, none passes its rate, and the crowd itself is never
    # refused, so it presses nothing. A newcomer finds every place held and
    # spared.
    quiet_opening = hello_open + b"MSGF" + uaclient.u32(200) + b"\x00" * 4
    shapes["ua-quiet-rotation"] = {
        "door": "opcua",
        "crowd": [{"kind": "slots", "count": 40,
                   "source": ua_flood_source(2500, 3, 40),
                   "port": lambda s, k: ua,
                   "payload": lambda s, k: quiet_opening,
                   "hold": 0.2, "reopen_delay": 0.0}],
        "probes": [root(1.0, ["ua"], "127.90.0.200"),
                   honest(8.0, ua_nat, hold="round", give_up=7.0)],
        "target": "40 channels (the places) held 0.2 s, never refused",
    }
    # The same crowd beside 8 neighbours of root's /24 (127.0.0.2-9), each
    # reopening a channel 0.1 s after the server refuses or takes it: root's
    # /24 presses hard, the crowd not at all.
    shapes["ua-quiet-own-24"] = dict(shapes["ua-quiet-rotation"])
    shapes["ua-quiet-own-24"]["crowd"] = \
        shapes["ua-quiet-rotation"]["crowd"] + [
            {"kind": "slots", "count": 8,
             "source": lambda s, k: "127.0.0.%d" % (2 + s),
             "port": lambda s, k: ua,
             "payload": lambda s, k: quiet_opening,
             "hold": 5.0, "reopen_delay": 0.1}]
    shapes["ua-quiet-own-24"]["probes"] = [
        root(1.0, ["ua"], "127.90.0.200"),
        honest(2.0, [("u5", "ua", "127.100.0.5", "u5")])]
    shapes["ua-quiet-own-24"]["target"] = \
        "the quiet crowd + 8 neighbours of root's /24 pressing"
    # The flood beside 8 neighbours of root's /24 (127.0.0.2-9) doing the
    # same: root's own /24 presses as hard as the crowd's.
    shapes["ua-flood-own-24"] = dict(shapes["ua-flood"])
    shapes["ua-flood-own-24"]["crowd"] = shapes["ua-flood"]["crowd"] + [
        {"kind": "slots", "count": 8,
         "source": lambda s, k: "127.0.0.%d" % (2 + s),
         "port": lambda s, k: ua, "payload": lambda s, k: hello_open,
         "hold": 5.0, "reopen_delay": 0.0}]
    shapes["ua-flood-own-24"]["target"] = \
        "ua-flood + 8 neighbours of root's /24 reopening at once"
    # The operator churn beside 8 neighbours of root's /24 (127.0.0.2-9),
    # each reopening a silent connection as soon as it ends.
    shapes["op-churn-own-24"] = {
        "door": "operator",
        "crowd": churn(False) + [
            {"kind": "slots", "count": 8,
             "source": lambda s, k: "127.0.0.%d" % (2 + s),
             "port": lambda s, k: ws if (s + k) % 2 else tcp,
             "hold": 10.0, "reopen_delay": 0.0}],
        "processes": churn_processes,
        "probes": [root(0.5, ["ws", "tcp"], "127.20.0.7"),
                   honest(1.0, [("u5", "tcp", "127.100.0.5", "u5")])],
        "target": "1,100 /24s churning + 8 neighbours of root's /24",
    }
    shapes["ua-restart-nat"] = {
        "door": "opcua",
        "crowd": [],
        "probes": [root(1.0, ["ua"], "127.160.0.100", ("own", "fresh"))],
        "restart": True,
        "target": "30 clients of one address + 20 behind one NAT, 2 restarts",
        "duration": 34,
    }
    shapes["idle"] = {
        "door": "both",
        "crowd": [],
        "probes": [root(0.5, ["tcp", "ws", "ua"], "127.99.0.1"),
                   honest(2.0, [("u5-tcp", "tcp", "127.100.0.5", "u5"),
                                ("u6-ws", "ws", "127.100.0.6", "u6"),
                                ("u7-ua", "ua", "127.100.0.7", "u7")])],
        "target": "no crowd",
    }
    # The line kept full by equals: 200 OPC UA channels (HEL and OPN, then
    # nothing) from 20,000 /24s, one address each (127.90-170.x.1), each
    # reopened 0.2 s after the server refuses or takes it (about 1,000
    # opens a second). Every waiter's group holds one (itself), every
    # newcomer's none: each newcomer refused while the line is full takes
    # the place in it of the oldest waiter, root's too, and of a NAT's
    # stations first (their group waits the most). Measured at 3f7e778:
    # root 21 of 24 and 15 of 17, the 20 stations 11 of 60 and 5 of 40
    # (before the line, 247f3f7: root 10 of 16, the stations 22 of 40).
    shapes["ua-line-churn"] = {
        "door": "opcua",
        "crowd": [{"kind": "slots", "count": 200,
                   "source": ua_flood_source(20000, 1, 200),
                   "port": lambda s, k: ua,
                   "payload": lambda s, k: hello_open,
                   "hold": 5.0, "reopen_delay": 0.2}],
        "probes": [root(1.0, ["ua"], "127.90.0.200"),
                   honest(8.0, ua_nat, hold="round", give_up=7.0)],
        "target": "200 channels over 20,000 /24s reopened 0.2 s after each end",
    }
    # The same crowd beside a plant's 40 OPC UA stations (127.170.0.1-40,
    # users u1..u30) logging in at the start and staying: the cap on all
    # connections is the sessions and the places (140), the line's 64
    # waiters count for it, and past 36 sessions root is refused "all
    # connections" before any place or the line is asked.
    plant = [("plant", "ua", "127.170.0.%d" % (1 + n), "u%d" % (1 + n % 30))
             for n in range(40)]
    shapes["ua-line-caps"] = dict(shapes["ua-line-churn"])
    shapes["ua-line-caps"]["probes"] = [
        root(1.0, ["ua"], "127.90.0.200"),
        honest(600.0, plant, hold="round", give_up=7.0)]
    shapes["ua-line-caps"]["target"] = \
        "ua-line-churn beside 40 stations holding their sessions"
    # ua-line-churn beside 3 neighbours of root's /24 (127.0.0.2-4), each
    # reopening a channel (HEL and OPN) 0.1 s after it ends: root's group
    # holds or waits more than each of the crowd's one.
    shapes["ua-line-own-24"] = dict(shapes["ua-line-churn"])
    shapes["ua-line-own-24"]["crowd"] = shapes["ua-line-churn"]["crowd"] + [
        {"kind": "slots", "count": 3,
         "source": lambda s, k: "127.0.0.%d" % (2 + s),
         "port": lambda s, k: ua, "payload": lambda s, k: hello_open,
         "hold": 5.0, "reopen_delay": 0.1}]
    shapes["ua-line-own-24"]["target"] = \
        "ua-line-churn + 3 neighbours of root's /24"
    # A crowd ranks itself: an anonymous session (or an ordinary user's:
    # attacks/rank_lift.py) is activated once from each of 4,000 /24s
    # (127.90-105.x.1, one address each) before the crowd starts, and
    # closed at once; then the crowd of ua-line-churn over those /24s. Its
    # waiters rank as users' /24s, as high as a NAT's next station, above
    # a NAT whose first station is not in yet and root from an address it
    # has not logged in from within a day (after a restart: any). Root
    # also tries from a /24 nobody logged in from, a new one each try.
    def ranked_source(groups, slots):
        def source(slot, k):
            n = (k * slots + slot) % groups
            return "127.%d.%d.1" % (90 + n // 256, n % 256)
        return source
    shapes["ua-rank-lift"] = dict(shapes["ua-line-churn"])
    shapes["ua-rank-lift"]["crowd"] = [
        dict(shapes["ua-line-churn"]["crowd"][0],
             source=ranked_source(4000, 200))]
    shapes["ua-rank-lift"]["prime"] = {
        "transport": "ua", "user": None,
        "sources": ["127.%d.%d.1" % (90 + n // 256, n % 256)
                    for n in range(4000)]}
    shapes["ua-rank-lift"]["probes"] = shapes["ua-line-churn"]["probes"] + [
        {"role": "root", "period": 2.0, "offset": 0.5,
         "variants": [("new-24", "ua", "127.202.%d.1" % n)
                      for n in range(250)]}]
    shapes["ua-rank-lift"]["target"] = \
        "ua-line-churn over 4,000 /24s each with one anonymous session"
    # ua-line-churn beside 20 stations behind one address whose client
    # opens and closes a channel before the one it logs in on (asking
    # GetEndpoints first), 50 ms before each step, as node-opcua does.
    shapes["ua-line-discovery"] = dict(shapes["ua-line-churn"])
    shapes["ua-line-discovery"]["probes"] = [
        shapes["ua-line-churn"]["probes"][0],
        honest(8.0, [("nat-discovery", "ua-discovery", "127.150.0.1",
                      "u%d" % n) for n in range(2, 22)],
               hold="round", give_up=7.0)]
    shapes["ua-line-discovery"]["target"] = \
        "ua-line-churn + 20 stations of one address asking GetEndpoints first"
    # The operator churn over 20,000 /24s with more connections than the
    # places and the line hold (1,500 against 1,024 and 64): the rest wait
    # in the kernel's accept queue, which nobody ranks.
    shapes["op-churn-wide-1500"] = dict(shapes["op-churn-wide"])
    shapes["op-churn-wide-1500"]["crowd"] = [
        dict(shapes["op-churn-wide"]["crowd"][0], count=1500,
             source=ua_flood_source(20000, 1, 1500))]
    shapes["op-churn-wide-1500"]["target"] = \
        "1,500 churning over 20,000 /24s + two NATs of one /24"
    return shapes


SHAPE_NAMES = ["op-rotating", "op-rotating-1120", "op-churn-neighbour", "op-together", "op-nat",
               "op-nat-alone", "op-retry", "ua-session-cycling",
               "ua-session-cycling-40", "ua-spread", "ua-never-close",
               "ua-rotating", "ua-restart-nat", "op-login-churn",
               "ua-session-churn", "ua-nat-give-up", "op-ws-late-login",
               "ua-flood", "ua-flood-slow", "ua-flood-one-24",
               "ua-flood-wide", "ua-flood-slow-wide", "op-churn-wide",
               "ua-quiet-rotation", "ua-quiet-own-24", "ua-flood-own-24",
               "op-churn-own-24", "ua-line-churn", "ua-line-caps",
               "ua-line-own-24", "ua-rank-lift", "ua-line-discovery",
               "op-churn-wide-1500",
               "idle"]


# --- the restart shape -------------------------------------------------------


def restart_clients(doors, recorder, server, duration, stop):
    """30 OPC UA clients of 127.160.0.1 and 20 of 127.161.0.1 ("stations
    behind one NAT"), each with a session of its own user (u1..u30,
    u1..u20), reconnecting as node-opcua does by default: the first retry
    after about 1 s, then doubling up to 20 s, 10 % jitter, trying the old
    session first. The server is killed and started again on the same
    folder and ports, twice: 2.5 s later, then at once."""
    clients = [("one-address", "127.160.0.1", "u%d" % (n + 1))
               for n in range(30)]
    clients += [("nat", "127.161.0.1", "u%d" % (n + 1)) for n in range(20)]
    lock = threading.Lock()
    state = {"in": {}, "refusals": 0}

    def client(index, label, source, user):
        delay = 1.0
        token = None
        while not stop.is_set():
            ua = None
            try:
                ua = uaclient.UaClient(HOST, server.ua_port, source,
                                       deadline=time.monotonic() + 5.0)
                ua.open()
                if token is not None:
                    # As node-opcua does, the old session first: the
                    # restarted server has forgotten it.
                    ua.auth_token = token
                    try:
                        ua.activate(user, PASSWORD)
                    except uaclient.UaError as error:
                        if error.code is None:
                            raise
                token = None
                ua.create_session(user)
                ua.activate(user, PASSWORD)
                token = ua.auth_token
            except (uaclient.UaError, OSError):
                if ua is not None:
                    ua.close()
                with lock:
                    state["refusals"] += 1
                if stop.wait(delay * random.uniform(0.9, 1.1)):
                    return
                delay = min(delay * 2, 20.0)
                continue
            delay = 1.0
            with lock:
                state["in"][index] = time.monotonic()
            # Held until the server goes.
            ua.sock.settimeout(0.2)
            while not stop.is_set():
                try:
                    if not ua.sock.recv(65536):
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            with lock:
                state["in"].pop(index, None)
            ua.close()
            if stop.wait(delay * random.uniform(0.9, 1.1)):
                return

    threads = []
    started = time.monotonic()
    for index, (label, source, user) in enumerate(clients):
        thread = threading.Thread(target=client,
                                  args=(index, label, source, user),
                                  daemon=True)
        thread.start()
        threads.append(thread)

    def wait_all(since, limit):
        while time.monotonic() < since + limit and not stop.is_set():
            with lock:
                if len(state["in"]) == len(clients):
                    return max(state["in"].values()) - since
            time.sleep(0.02)
        return None

    rounds = []
    first = wait_all(started, 10)
    with lock:
        times = {i: t - started for i, t in state["in"].items()}
        refused = state["refusals"]
    for index, (label, _, _) in enumerate(clients):
        seconds = times.get(index)
        recorder.add_honest("start-" + label,
                            seconds is not None and seconds <= 5, seconds, 0)
    rounds.append({"what": "start", "all_in_s": None if first is None
                   else round(first, 2), "refusals": refused})
    end = started + duration
    while len(rounds) < (2 if duration < 15 else 3):
        killed = time.monotonic()
        recorder.down = (killed, killed + 60)
        with lock:
            refusals = state["refusals"]
        server.kill()
        # The first restart as a service manager's (down a few seconds: the
        # clients' first retries find nobody and back off together), the
        # next at once, as after a crash restarted by a watchdog.
        pause = 2.5 if len(rounds) == 1 else 0.0
        stop.wait(pause)
        up = server.start()
        recorder.down = (killed, up)
        back = wait_all(up, 20)
        with lock:
            times = {i: t - up for i, t in state["in"].items()}
            refused = state["refusals"] - refusals
        for index, (label, _, _) in enumerate(clients):
            seconds = times.get(index)
            recorder.add_honest(label, seconds is not None and seconds <= 5,
                                seconds, 0)
        rounds.append({"what": "restart", "down_s": round(up - killed, 2),
                       "all_back_s": None if back is None else round(back, 2),
                       "refusals": refused})
        stop.wait(3)
    stop.wait(max(0.0, end - time.monotonic()))
    return rounds, threads


# --- running a shape ---------------------------------------------------------


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def prime(doors, spec):
    """Before a shape's crowd: `spec["user"]` (None: an anonymous OPC UA
    session) logs in once from each of `spec["sources"]` over
    `spec["transport"]` and off at once (16 at a time); prints how many
    got in."""
    def one(source):
        for _ in range(3):
            try:
                client, _, logout = doors.login(spec["transport"], source,
                                                spec["user"], 5.0)
                logout(client)
                return 1
            except (uaclient.UaError, opclient.OpError, OSError):
                time.sleep(0.2)
        return 0
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        ins = sum(pool.map(one, spec["sources"]))
    print("%s logged in from %d of %d sources in %.1f s" % (
        spec["user"] or "anonymous", ins, len(spec["sources"]),
        time.monotonic() - started), file=sys.stderr)


def run_shape(name, executable, template, work, duration, warm_up,
              churn_processes):
    folder = os.path.join(work, name)
    shutil.copytree(template, folder)
    ports_taken = set()
    ports = (free_port(ports_taken), free_port(ports_taken),
             free_port(ports_taken))
    spec = shape_table(ports, churn_processes)[name]
    server = Server(executable, folder, ports)
    server.start()
    if spec.get("prime"):
        prime(Doors(server), spec["prime"])
    stop = threading.Event()
    crowd = []  # (process, pipe)
    crowd_stop = None
    recorder = Recorder()
    doors = Doors(server)
    rounds = None
    try:
        if spec["crowd"]:
            context = multiprocessing.get_context("fork")
            crowd_stop = context.Event()
            total = spec.get("processes", 1)
            for index in range(total):
                receiver, sender = context.Pipe(duplex=False)
                process = context.Process(
                    target=engine.run,
                    args=(HOST, spec["crowd"], crowd_stop, sender, index,
                          total), daemon=True)
                process.start()
                sender.close()
                crowd.append((process, receiver))
            time.sleep(warm_up)
        span = spec.get("duration", duration) if duration >= 15 else duration
        cpu_start = server.cpu()
        server.reset_hwm()
        t_start = time.monotonic()
        prober = threading.Thread(target=run_probes,
                                  args=(doors, recorder, spec["probes"], stop),
                                  daemon=True)
        prober.start()
        if spec.get("restart"):
            rounds, _ = restart_clients(doors, recorder, server, span, stop)
        else:
            stop.wait(span)
        t_end = time.monotonic()
        cpu = server.cpu() + server.cpu_before - cpu_start
        hwm = max(server.hwm_kb(), server.hwm_before)
        stop.set()
        prober.join(timeout=5)
        deadline = time.monotonic() + 8
        for thread in list(recorder.threads):
            thread.join(timeout=max(0.0, deadline - time.monotonic()))
        crowd_stats = None
        if crowd:
            crowd_stop.set()
            parts = [receiver.recv() for _, receiver in crowd
                     if receiver.poll(15)]
            crowd_stats = merge_stats(parts)
            for process, _ in crowd:
                process.join(timeout=5)
    finally:
        stop.set()
        for process, _ in crowd:
            if process.is_alive():
                process.kill()
                process.join(timeout=5)
        server.stop()
    alive = server.process.poll()
    return summarize(name, spec, recorder, crowd_stats, t_start, t_end, cpu,
                     hwm, rounds, alive)


def merge_stats(parts):
    """The crowd processes' stats together (open_max: the sum of theirs)."""
    if not parts:
        return None
    merged = {}
    for part in parts:
        for key, value in part.items():
            if key == "opens":
                opens = merged.setdefault("opens", {})
                for second, count in value.items():
                    opens[second] = opens.get(second, 0) + count
            else:
                merged[key] = merged.get(key, 0) + value
    return merged


def summarize(name, spec, recorder, crowd_stats, t_start, t_end, cpu, hwm,
              rounds, exit_status):
    span = t_end - t_start
    row = {"shape": name, "door": spec["door"], "target": spec["target"],
           "seconds": round(span, 1)}
    if crowd_stats:
        opens = sum(count for second, count in crowd_stats["opens"].items()
                    if t_start <= second + 0.5 < t_end)
        row["crowd"] = {
            "opens_per_s": round(opens / span, 1),
            "closed_at_once": crowd_stats["closed_at_once"],
            "closed_by_server": crowd_stats["closed_by_server"],
            "closed_by_client": crowd_stats["closed_by_client"],
            "connected": crowd_stats["connected"],
            "connect_errors": crowd_stats["connect_errors"],
            "err_answers": crowd_stats["err_messages"],
            "open_max": crowd_stats["open_max"],
            "session_cycles_per_s": round(crowd_stats["cycles"] / span, 1),
            "cycle_errors": crowd_stats["cycle_errors"],
            "cycle_reconnects": crowd_stats["cycle_reconnects"],
        }
    tries = recorder.root
    ins = [entry for entry in tries if entry[2] and entry[3] <= 1.0]
    latencies = [entry[3] for entry in tries if entry[2]]
    by_source = {}
    errors = {}
    for label, transport, ok, seconds, error in tries:
        key = "%s/%s" % (transport, label)
        got = by_source.setdefault(key, [0, 0])
        got[1] += 1
        if ok and seconds <= 1.0:
            got[0] += 1
        if not ok:
            errors[error] = errors.get(error, 0) + 1
    by_transport = {}
    for _, transport, ok, seconds, _ in tries:
        if ok:
            by_transport.setdefault(transport, []).append(seconds)
    row["root"] = {"tries": len(tries), "in_1s": len(ins),
                   "p50_p95_ms_by_transport": {
                       transport: [ms(percentile(values, 0.5)),
                                   ms(percentile(values, 0.95))]
                       for transport, values in sorted(by_transport.items())},
                   "by_source": {k: "%d/%d" % tuple(v)
                                 for k, v in sorted(by_source.items())},
                   "p50_ms": ms(percentile(latencies, 0.5)),
                   "p95_ms": ms(percentile(latencies, 0.95)),
                   "errors": errors, "excluded_while_down": recorder.excluded,
                   "failed_after_s": {
                       key: sorted(round(seconds, 2) for label, transport, ok,
                                   seconds, _ in tries
                                   if not ok and "%s/%s" % (transport, label)
                                   == key)
                       for key in sorted(by_source)}}
    honest = recorder.honest
    times = [entry[2] for entry in honest if entry[2] is not None]
    row["honest"] = {"tries": len(honest),
                     "in_5s": sum(1 for entry in honest if entry[1]),
                     "slowest_s": round(max(times), 2) if times else None,
                     "never": sum(1 for entry in honest if entry[2] is None),
                     "errors": recorder.honest_errors}
    row["server"] = {"cpu_core": round(cpu / span, 3),
                     "peak_rss_mb": round(hwm / 1024, 1),
                     "exit_status": exit_status}
    if rounds is not None:
        row["restarts"] = rounds
    return row


def ms(seconds):
    return None if seconds is None else round(seconds * 1000, 1)


def print_table(rows, out=sys.stdout):
    out.write("| shape | crowd opens/s (closed at once) | root in 1 s | "
              "root by source | root p50/p95 ms | honest in 5 s (slowest) | "
              "server CPU (core) | peak RSS MB |\n")
    out.write("|---|---|---|---|---|---|---|---|\n")
    for row in rows:
        crowd = row.get("crowd")
        if crowd is None:
            crowd_text = "-"
        else:
            crowd_text = "%.0f (%d)" % (crowd["opens_per_s"],
                                        crowd["closed_at_once"])
            if crowd["session_cycles_per_s"]:
                crowd_text += ", %.1f cycles/s (%d errors)" % (
                    crowd["session_cycles_per_s"], crowd["cycle_errors"])
        root = row["root"]
        honest = row["honest"]
        honest_text = "%d/%d" % (honest["in_5s"], honest["tries"])
        if honest["slowest_s"] is not None:
            honest_text += " (%.2f s)" % honest["slowest_s"]
        if honest["never"]:
            honest_text += ", %d never" % honest["never"]
        if row.get("restarts"):
            honest_text += "; " + ", ".join(
                "all back %s s (down %s s)" % (r["all_back_s"], r["down_s"])
            for r in row["restarts"]
                if r["what"] == "restart")
        out.write("| %s | %s | %d/%d | %s | %s/%s | %s | %.2f | %.1f |\n" % (
            row["shape"], crowd_text, root["in_1s"], root["tries"],
            by_door(root["by_source"]),
            root["p50_ms"], root["p95_ms"], honest_text,
            row["server"]["cpu_core"], row["server"]["peak_rss_mb"]))
    out.flush()


def by_door(by_source):
    """"tcp: own 3/3 crowded 2/3; ws: ..." from {"tcp/own": "3/3", ...}."""
    doors = {}
    for key, value in by_source.items():
        door, label = key.split("/", 1)
        doors.setdefault(door, []).append("%s %s" % (label, value))
    return "; ".join("%s: %s" % (door, " ".join(parts))
                     for door, parts in doors.items())


def meets_targets(row):
    root = row["root"]
    honest = row["honest"]
    return (root["tries"] == 0 or root["in_1s"] >= 0.9 * root["tries"]) and \
        honest["in_5s"] == honest["tries"]


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(
        HERE, "..", "..", "build", "server", "scada_server"))
    parser.add_argument("--only", help="shapes to run, comma-separated")
    parser.add_argument("--quick", action="store_true",
                        help="a few seconds a shape (smoke run)")
    parser.add_argument("--duration", type=float, default=24,
                        help="measured seconds a shape (default 24; some "
                             "shapes run longer)")
    parser.add_argument("--crowd-processes", type=int, default=3,
                        help="processes of a crowd that reopens as soon as "
                             "closed (default 3)")
    parser.add_argument("--json", help="write the rows to this file")
    parser.add_argument("--expect", action="store_true",
                        help="exit 1 when a shape misses the targets")
    parser.add_argument("--keep", action="store_true",
                        help="keep each shape's data folder and server log")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        specs = shape_table((1, 2, 3))
        for name in SHAPE_NAMES:
            print("%-22s %s" % (name, specs[name]["target"]))
        return 0
    names = SHAPE_NAMES
    if args.only:
        names = [name.strip() for name in args.only.split(",")]
        unknown = [name for name in names if name not in SHAPE_NAMES]
        if unknown:
            parser.error("unknown shape %s (see --list)" % ", ".join(unknown))
    executable = os.path.abspath(args.server)
    if not os.access(executable, os.X_OK):
        parser.error("%s is no executable (build scada_server first)" %
                     executable)
    duration = 5.0 if args.quick else args.duration
    warm_up = 1.0 if args.quick else 3.0
    files = raise_file_limit()
    if files < 8192:
        print("warning: only %d file descriptors" % files, file=sys.stderr)
    opclient.protocol()  # generated once, before any fork

    work = tempfile.mkdtemp(prefix="crowd_")
    rows = []
    current = {}

    def on_signal(number, _frame):
        raise KeyboardInterrupt("signal %d" % number)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        template = os.path.join(work, "template")
        prepare_template(executable, template)
        for name in names:
            current["name"] = name
            started = time.monotonic()
            row = run_shape(name, executable, template, work, duration,
                            warm_up, args.crowd_processes)
            rows.append(row)
            print("%s: %.0f s, root %d/%d, honest %d/%d" % (
                name, time.monotonic() - started, row["root"]["in_1s"],
                row["root"]["tries"], row["honest"]["in_5s"],
                row["honest"]["tries"]), file=sys.stderr, flush=True)
            if not args.keep:
                shutil.rmtree(os.path.join(work, name), ignore_errors=True)
    except KeyboardInterrupt:
        print("interrupted in %s" % current.get("name"), file=sys.stderr)
    finally:
        if args.keep:
            print("kept: %s" % work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("server: %s" % executable)
    print_table(rows)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=1)
    if args.expect and not all(meets_targets(row) for row in rows):
        return 1
    return 0 if rows and len(rows) == len(names) else 2


if __name__ == "__main__":
    sys.exit(main())
