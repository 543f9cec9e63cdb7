"""The crowd: many connections driven by one non-blocking loop (epoll),
run in a process of its own so that its work never delays the measured
clients of the harness.

A crowd is a list of parts, each a dict:

  {"kind": "slots", "count": N, "source": fn(slot, k) -> "127.a.b.c",
   "port": fn(slot, k) -> port, "payload": fn(slot, k) -> bytes or None,
   "hold": seconds or (low, high) or None, "give_up": seconds,
   "period": seconds or (low, high) or None, "reopen_delay": seconds,
   "late": (seconds, fn(slot, k) -> bytes),
   "late_frame": fn(slot, k) -> bytes}
      N connections, each reopened: with "period", on a cadence (the
      previous one closed by the client after "hold" if still open, or at
      the next open without "hold"); without,
      as soon as it is closed, by the server or by the client after "hold"
      (or "give_up" when "hold" is None). With "late", the bytes are sent
      that long after the connect (a login), and the connection is closed
      by the client as soon as they are answered. With "late_frame" too,
      the late bytes are a WebSocket upgrade request, and the frame is sent
      once its answer's head is in; the connection closes on the next data.
  {"kind": "rate", "per_second": R, "source": fn(k), "port": fn(k),
   "payload": fn(k), "give_up": seconds}
      R new connections a second, each held until the server closes it.
  {"kind": "ua_cyclers", "sources": [...], "host", "port", "period"}
      one OPC UA channel per source looping CreateSession, anonymous
      ActivateSession and CloseSession every "period" (threads).
  {"kind": "ua_churners", "sources": [...], "host", "port", "hold",
   "give_up": bool}
      one OPC UA client per source (threads), each opening a channel,
      activating an anonymous session "hold" s after its connect, closing
      the session and the channel at once and opening the next; with
      "give_up", closing the channel at "hold" instead of activating.

Functions are plain closures: the process is forked, never pickled.
"""

import heapq
import random
import selectors
import socket
import threading
import time

import uaclient


class Stats:
    def __init__(self):
        self.opens = {}  # whole monotonic second -> connections opened
        self.connected = 0
        self.connect_errors = 0
        self.closed_by_server = 0
        self.closed_at_once = 0  # by the server within 0.2 s of the connect
        self.closed_by_client = 0
        self.err_messages = 0  # OPC UA ERR answers (a refusal)
        self.open_now = 0
        self.open_max = 0
        self.cycles = 0  # session cycles of the OPC UA cyclers
        self.cycle_errors = 0
        self.cycle_reconnects = 0
        self.answered = 0  # late bytes answered (logins)

    def as_dict(self):
        return dict(self.__dict__)


class Connection:
    __slots__ = ("sock", "connecting", "payload", "on_close", "opened_at",
                 "closed", "timer", "close_on_answer", "frame", "head")

    def __init__(self):
        self.closed = False
        self.close_on_answer = False
        self.timer = None
        self.frame = None  # sent once an upgrade's answer head is in
        self.head = b""


class Engine:
    def __init__(self, host, stop_event):
        self.host = host
        self.stop_event = stop_event
        self.selector = selectors.EpollSelector()
        self.timers = []
        self.sequence = 0
        self.stats = Stats()
        self.connections = set()

    def at(self, when, callback):
        self.sequence += 1
        entry = [when, self.sequence, callback]
        heapq.heappush(self.timers, entry)
        return entry

    @staticmethod
    def cancel(entry):
        if entry is not None:
            entry[2] = None

    def open(self, source, port, payload, on_close):
        now = time.monotonic()
        second = int(now)
        self.stats.opens[second] = self.stats.opens.get(second, 0) + 1
        conn = Connection()
        conn.opened_at = now
        conn.payload = payload
        conn.on_close = on_close
        conn.connecting = True
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError:
            self.stats.connect_errors += 1
            conn.closed = True
            self.at(now + 0.1, lambda: on_close(conn, True))
            return conn
        conn.sock = sock
        sock.setblocking(False)
        try:
            uaclient.bind_source(sock, source)
            sock.connect_ex((self.host, port))
            self.selector.register(sock, selectors.EVENT_WRITE, conn)
        except OSError:
            self.stats.connect_errors += 1
            sock.close()
            conn.closed = True
            self.at(now + 0.1, lambda: on_close(conn, True))
            return conn
        self.connections.add(conn)
        self.stats.open_now += 1
        self.stats.open_max = max(self.stats.open_max, self.stats.open_now)
        return conn

    def _finish(self, conn, by_server):
        if conn.closed:
            return
        conn.closed = True
        self.cancel(conn.timer)
        self.connections.discard(conn)
        self.stats.open_now -= 1
        try:
            self.selector.unregister(conn.sock)
        except (KeyError, ValueError, OSError):
            pass
        conn.sock.close()
        if by_server:
            self.stats.closed_by_server += 1
            if time.monotonic() - conn.opened_at < 0.2:
                self.stats.closed_at_once += 1
        else:
            self.stats.closed_by_client += 1
        if conn.on_close:
            conn.on_close(conn, by_server)

    def close(self, conn):
        """Closed by the client; its on_close runs as for the server's."""
        self._finish(conn, False)

    def _ready(self, conn, mask):
        if conn.closed:
            return
        if conn.connecting:
            error = conn.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if error:
                self.stats.connect_errors += 1
                self._finish(conn, True)
                return
            conn.connecting = False
            self.stats.connected += 1
            if conn.payload:
                try:
                    conn.sock.send(conn.payload)
                except OSError:
                    self._finish(conn, True)
                    return
            self.selector.modify(conn.sock, selectors.EVENT_READ, conn)
            return
        try:
            data = conn.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._finish(conn, True)
        elif conn.frame is not None:
            conn.head += data
            if b"\r\n\r\n" not in conn.head:
                return
            if b" 101 " not in conn.head.split(b"\r\n", 1)[0] + b" ":
                self._finish(conn, True)
                return
            frame, conn.frame = conn.frame, None
            try:
                conn.sock.send(frame)
            except OSError:
                self._finish(conn, True)
        elif conn.close_on_answer:
            self.stats.answered += 1
            self._finish(conn, False)
        elif data.startswith(b"ERR"):
            self.stats.err_messages += 1

    def run(self):
        while not self.stop_event.is_set():
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, callback = heapq.heappop(self.timers)
                if callback is not None:
                    callback()
            timeout = 0.05
            if self.timers:
                timeout = max(0.0, min(timeout, self.timers[0][0] - now))
            for key, mask in self.selector.select(timeout):
                self._ready(key.data, mask)
        for conn in list(self.connections):
            conn.on_close = None
            self._finish(conn, False)


def pick(value):
    if isinstance(value, tuple):
        return random.uniform(*value)
    return value


def start_slots(engine, part, index, total):
    count = part["count"]
    period = part.get("period")
    hold = part.get("hold")
    give_up = part.get("give_up", 30)
    reopen_delay = part.get("reopen_delay", 0)
    late = part.get("late")
    spread = part.get("spread", period or 1.0)
    counters = [0] * count
    start = time.monotonic()

    def open_slot(slot, limit=None):
        k = counters[slot]
        counters[slot] += 1
        conn = engine.open(part["source"](slot, k), part["port"](slot, k),
                           part["payload"](slot, k) if part.get("payload")
                           else None, None if period else on_close(slot))
        if conn.closed:
            return conn
        if limit is None:
            limit = pick(hold) if hold is not None else give_up
        if limit is not None:
            conn.timer = engine.at(time.monotonic() + limit,
                                   lambda: engine.close(conn))
        if late:
            conn.close_on_answer = True
            if part.get("late_frame"):
                conn.frame = part["late_frame"](slot, k)
            data = late[1](slot, k)
            engine.at(time.monotonic() + late[0],
                      lambda: send_late(conn, data))
        return conn

    def send_late(conn, data):
        if conn.closed or conn.connecting:
            return
        try:
            conn.sock.send(data)
        except OSError:
            engine.close(conn)

    def on_close(slot):
        def reopen(_conn, _by_server):
            engine.at(time.monotonic() + pick(reopen_delay),
                      lambda: open_slot(slot))
        return reopen

    def cadence(slot, when):
        # Without a hold of its own, a connection lasts until the next.
        step = pick(period)
        open_slot(slot, None if hold is not None else step)
        engine.at(when + step, lambda: cadence(slot, when + step))

    for slot in range(index, count, total):
        first = start + pick(spread) * slot / count
        if period:
            engine.at(first, lambda s=slot, f=first: cadence(s, f))
        else:
            engine.at(first, lambda s=slot: open_slot(s))


def start_rate(engine, part):
    interval = 1.0 / part["per_second"]
    give_up = part.get("give_up", 40)
    state = {"k": 0}
    start = time.monotonic()

    def tick():
        # Catch up on the schedule rather than drift behind it.
        now = time.monotonic()
        while start + state["k"] * interval <= now:
            k = state["k"]
            state["k"] += 1
            conn = engine.open(part["source"](k), part["port"](k),
                               part["payload"](k) if part.get("payload")
                               else None, None)
            if not conn.closed:
                conn.timer = engine.at(now + give_up,
                                       lambda c=conn: engine.close(c))
        engine.at(start + state["k"] * interval, tick)

    engine.at(start, tick)


def start_ua_cyclers(engine, part, threads):
    stats = engine.stats
    lock = threading.Lock()

    def cycler(source, offset):
        time.sleep(offset)
        client = None
        next_cycle = time.monotonic()
        while not engine.stop_event.is_set():
            try:
                if client is None:
                    client = uaclient.UaClient(part["host"], part["port"],
                                               source)
                    client.deadline = time.monotonic() + 5
                    client.open()
                    with lock:
                        stats.cycle_reconnects += 1
                client.deadline = time.monotonic() + 5
                client.create_session("cycler")
                client.activate()
                client.close_session()
                with lock:
                    stats.cycles += 1
            except uaclient.UaError:
                with lock:
                    stats.cycle_errors += 1
                if client is not None:
                    client.close()
                client = None
            next_cycle += part["period"]
            delay = next_cycle - time.monotonic()
            if delay < 0:
                next_cycle = time.monotonic()
            else:
                engine.stop_event.wait(delay)
        if client is not None:
            client.close_channel()

    sources = part["sources"]
    for i, source in enumerate(sources):
        thread = threading.Thread(
            target=cycler, args=(source, part["period"] * i / len(sources)),
            daemon=True)
        thread.start()
        threads.append(thread)
    # The cyclers' reconnects are counted as opens too.


def start_ua_churners(engine, part, threads):
    stats = engine.stats
    lock = threading.Lock()

    def churner(source, offset):
        time.sleep(offset)
        while not engine.stop_event.is_set():
            started = time.monotonic()
            client = None
            try:
                client = uaclient.UaClient(part["host"], part["port"], source)
                client.deadline = started + 5
                client.open()
                with lock:
                    stats.cycle_reconnects += 1
                engine.stop_event.wait(
                    max(0.0, started + part["hold"] - time.monotonic()))
                if not part.get("give_up"):
                    client.deadline = time.monotonic() + 5
                    client.create_session("churn")
                    client.activate()
                    client.close_session()
                    with lock:
                        stats.cycles += 1
            except uaclient.UaError:
                with lock:
                    stats.cycle_errors += 1
                engine.stop_event.wait(0.05)
            if client is not None:
                client.close()

    sources = part["sources"]
    for i, source in enumerate(sources):
        thread = threading.Thread(
            target=churner, args=(source, part["hold"] * i / len(sources)),
            daemon=True)
        thread.start()
        threads.append(thread)


def run(host, parts, stop_event, result_pipe, index=0, total=1):
    """One crowd process of `total`: runs until `stop_event`, then sends its
    stats. The slots are dealt out among the processes (slot % total ==
    index); the other parts run in the first."""
    engine = Engine(host, stop_event)
    threads = []
    for part in parts:
        if part["kind"] == "slots":
            start_slots(engine, part, index, total)
        elif index != 0:
            continue
        elif part["kind"] == "rate":
            start_rate(engine, part)
        elif part["kind"] == "ua_cyclers":
            start_ua_cyclers(engine, part, threads)
        elif part["kind"] == "ua_churners":
            start_ua_churners(engine, part, threads)
    try:
        engine.run()
    finally:
        for thread in threads:
            thread.join(timeout=6)
        result_pipe.send(engine.stats.as_dict())
        result_pipe.close()
