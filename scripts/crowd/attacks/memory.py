#!/usr/bin/python3
"""The door's memory: N accounts (u1..uN, AccessRights 0) each pipeline
READS Reads answered with 16 MiB (a DataGroup whose 1,000-byte display
name root set, read 17,000 times) and either never read them (--rate 0)
or read at RATE bytes a second. Reports the server's peak RSS (VmHWM) over
its baseline against the 256 MiB budget, how many connections the server
closed, and how many answers arrived whole within --seconds.

    /usr/bin/python3 scripts/crowd/attacks/memory.py [--ws] [--accounts 60]
        [--reads 2] [--rate 0|102400] [--seconds 40] [--server PATH]
"""

import argparse
import select
import struct
import threading
import time

import lib
from lib import pb

TEXT = b"0" * 60000
COUNT = 300


def make_group(server):
    """An analog item whose DisplayFormat root set to 60,000 bytes: the
    property read COUNT times answers past 16 MiB (cut at it)."""
    root = lib.Client(server, False)

    def fill(r):
        c = r.create_node
        lib.node(c.type_definition_id, (7, 76))
        lib.node(c.parent_id, lib.DATA_ITEMS)
        c.node_class = pb.Variable
        c.attributes.display_name_utf8 = b"big"
    a = root.request(fill)
    assert a.status.code == 0, lib.status(a)
    number = a.create_node_result.node_id.numeric_id
    prop = "TIT.%d!DisplayFormat" % number

    def write(r):
        lib.node(r.write.node_id, prop)
        r.write.attribute_id = pb.VALUE
        r.write.value.data_type = 12
        r.write.value.string_value_utf8 = TEXT
    a = root.request(write)
    assert a.status.code == 0, lib.status(a)
    root.close()
    return prop


def read_fill(gid):
    def fill(r):
        for _ in range(COUNT):
            v = r.read.value_id.add()
            lib.node(v.node_id, gid)
            v.attribute_id = pb.VALUE
    return fill


class Reader:
    """Reads at `rate` bytes a second (0: never), counting whole answers."""

    def __init__(self, client, expected, rate):
        self.client = client
        self.expected = expected
        self.rate = rate
        self.received = 0
        self.answers = 0
        self.closed = None
        self.done_at = None
        self.skip = 0
        self.due = 0.0
        self.last_read = None
        self.max_gap = 0.0
        self.first_at = None
        self.closed_at = None
        self.fin = False

    def step(self, budget):
        try:
            data = self.client.sock.recv(min(budget, 65536))
        except BlockingIOError:
            return 0
        except OSError as error:
            self.closed = str(error)
            self.closed_at = time.monotonic()
            return 0
        if not data:
            self.closed = "EOF"
            self.closed_at = time.monotonic()
            return 0
        if self.first_at is None:
            self.first_at = time.monotonic()
        self.received += len(data)
        self._parse(data)
        return len(data)

    def _parse(self, data):
        """Counts whole messages (frames with FIN over WebSocket) without
        keeping their payload: a head is kept, the body is skipped."""
        c = self.client
        c.buffer += data
        while True:
            if self.skip:
                taken = min(self.skip, len(c.buffer))
                self.skip -= taken
                c.buffer = c.buffer[taken:]
                if self.skip:
                    return
                if self.fin:
                    self.answers += 1
                    if self.answers >= self.expected and self.done_at is None:
                        self.done_at = time.monotonic()
                continue
            if c.websocket:
                if len(c.buffer) < 2:
                    return
                length = c.buffer[1] & 0x7F
                offset = 2
                if length == 126:
                    if len(c.buffer) < 4:
                        return
                    length = struct.unpack("!H", c.buffer[2:4])[0]
                    offset = 4
                elif length == 127:
                    if len(c.buffer) < 10:
                        return
                    length = struct.unpack("!Q", c.buffer[2:10])[0]
                    offset = 10
                opcode = c.buffer[0] & 0x0F
                if opcode == 0x8:
                    self.closed = "ws close frame"
                self.fin = bool(c.buffer[0] & 0x80) and opcode in (0, 1, 2)
                c.buffer = c.buffer[offset:]
                self.skip = length
                if not length and self.fin:
                    self.answers += 1
            else:
                if len(c.buffer) < 4:
                    return
                self.skip = struct.unpack("<I", c.buffer[:4])[0]
                self.fin = True
                c.buffer = c.buffer[4:]
            if self.skip == 0:
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    parser.add_argument("--ws", action="store_true")
    parser.add_argument("--accounts", type=int, default=60)
    parser.add_argument("--reads", type=int, default=2)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--rcvbuf", type=int, default=4096)
    args = parser.parse_args()
    server = lib.start_server(args.server, users=args.accounts)
    try:
        gid = make_group(server)
        time.sleep(1)
        base = lib.rss_mb(server)
        server.reset_hwm()
        # Every account logs in first and asks only then: a client that
        # asked and then read nothing while the others logged in (seconds
        # on a busy machine) would rightly be closed as taking none of its
        # answers, before its reading began.
        clients = [lib.Client(server, args.ws, "u%d" % n, rcvbuf=args.rcvbuf)
                   for n in range(1, args.accounts + 1)]
        readers = []
        for c in clients:
            for _ in range(args.reads):
                c.send_only(read_fill(gid))
            c.sock.setblocking(False)
            readers.append(Reader(c, args.reads, args.rate))
        start = time.monotonic()
        peak = 0.0
        last = start
        while time.monotonic() - start < args.seconds:
            now = time.monotonic()
            if args.rate:
                # Each reader takes what is due since its last read (no
                # budget is lost while the loop is late), in reads of at
                # most 64 KiB; the longest gap between reads that took
                # bytes shows whether the client itself stood still.
                for r in readers:
                    if r.closed is None and r.done_at is None:
                        r.due += args.rate * (now - last)
                        while r.due >= 1 and r.closed is None:
                            got = r.step(int(r.due))
                            if not got:
                                break
                            r.due -= got
                            if r.last_read:
                                r.max_gap = max(r.max_gap, now - r.last_read)
                            r.last_read = now
                        r.due = min(r.due, args.rate)  # 1 s of backlog
                last = now
            else:
                for r in readers:
                    if r.closed is None:
                        try:
                            if r.client.sock.recv(1, 2) == b"":  # MSG_PEEK
                                r.closed = "EOF"
                        except BlockingIOError:
                            pass
                        except OSError as error:
                            r.closed = str(error)
            peak = max(peak, lib.hwm_mb(server))
            if all(r.closed or r.done_at for r in readers):
                break
            time.sleep(0.05)
        peak = max(peak, lib.hwm_mb(server))
        closed = [r for r in readers if r.closed]
        done = [r for r in readers if r.done_at]
        print("transport=%s accounts=%d reads=%d rate=%d" %
              ("ws" if args.ws else "tcp", args.accounts, args.reads,
               args.rate))
        print("baseline_mb=%.0f peak_mb=%.0f over_baseline_mb=%.0f "
              "over/256MiB=%.2f" % (base, peak, peak - base,
                                    (peak - base) / 268.4))
        print("closed=%d done=%d pending=%d elapsed=%.1f" %
              (len(closed), len(done),
               len(readers) - len(closed) - len(done),
               time.monotonic() - start))
        if done:
            times = sorted(r.done_at - start for r in done)
            print("done after s: min %.1f median %.1f max %.1f" %
                  (times[0], times[len(times) // 2], times[-1]))
        reasons = {}
        for r in closed:
            reasons[r.closed] = reasons.get(r.closed, 0) + 1
        print("close reasons:", reasons)
        if args.rate:
            for r in closed:
                print("  closed at %.1f s: %d bytes taken, longest gap "
                      "between reads %.1f s (1st byte at %s)" %
                      (r.closed_at - start, r.received, r.max_gap,
                       "%.1f s" % (r.first_at - start) if r.first_at
                       else "never"))
            print("bytes taken by open ones: %s" % sorted(
                r.received // 1000000 for r in readers if not r.closed))
        text = lib.log_text(server)
        for key in ("takes none of its answers", "passed the server's budget",
                    "did not arrive whole"):
            print("log %r: %d" % (key, text.count(key)))
        print("server alive:", server.process.poll() is None)
        for r in readers:
            r.client.close()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
