"""Shared pieces of the account and memory attacks: a server on a fresh
data folder (root/secret, users u1..uN with AccessRights 0 and password
"secret", as scripts/crowd/crowd.py makes it), a pipelining operator
client over TCP or WebSocket built on scripts/crowd/opclient.py, and
accounts each asking Reads answered with 16 MiB and reading them slowly or
never."""

import argparse
import os
import socket
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import crowd  # noqa: E402  pylint: disable=wrong-import-position
import opclient  # noqa: E402  pylint: disable=wrong-import-position

HOST = "127.0.0.1"
DEFAULT_SERVER = os.path.join(HERE, "..", "..", "..", "build", "server",
                              "scada_server")
pb = opclient.protocol()
USERS_FOLDER = (7, 29)
USER_TYPE = (7, 16)
DATA_ITEMS = (7, 24)
DATA_GROUP_TYPE = (7, 62)


def memory_parser():
    """The options every memory attack takes: the executable and the
    transport."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    parser.add_argument("--ws", action="store_true")
    return parser


def start_server(executable=None, users=5, folder=None):
    """A running crowd.Server on a fresh data folder."""
    executable = os.path.abspath(executable or DEFAULT_SERVER)
    crowd.USERS = users
    folder = folder or tempfile.mkdtemp(prefix="attack_")
    template = folder + "/data"
    crowd.prepare_template(executable, template)
    ports = set()
    server = crowd.Server(executable, template,
                          (crowd.free_port(ports), crowd.free_port(ports),
                           crowd.free_port(ports)))
    server.start()
    return server


def restart(server):
    server.stop()
    server.start()


def log_text(server):
    text = ""
    for root, _, files in os.walk(server.folder + "/logs"):
        for name in files:
            with open(os.path.join(root, name), errors="replace") as f:
                text += f.read()
    return text + server.console()


def node(request_node, ids):
    if isinstance(ids, str):
        request_node.namespace_index = 0
        request_node.string_id = ids
    else:
        request_node.namespace_index, request_node.numeric_id = ids


class Client(opclient.OpClient):
    """OpClient with `call` for any request and pipelined sends."""

    def __init__(self, server, websocket, user="root", password="secret",
                 timeout=30.0, rcvbuf=None):
        port = server.ws_port if websocket else server.tcp_port
        self.websocket = websocket
        self.buffer = b""
        self.next_id = 1
        self.deadline = time.monotonic() + timeout
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self._settimeout()
        self.sock.connect((HOST, port))
        if websocket:
            self._upgrade(HOST, port)
        self.timeout = timeout
        self.user = user
        answer = self.request(lambda r: self._login(r, user, password))
        if answer.status.code != 0:
            self.close()
            raise opclient.OpError("login %s: 0x%08X" %
                                   (user, answer.status.code),
                                   answer.status.code)

    @staticmethod
    def _login(request, user, password):
        s = request.create_session
        s.user_name_utf8 = user.encode()
        s.password_utf8 = password.encode()
        s.protocol_version_major = pb.PROTOCOL_VERSION_MAJOR
        s.protocol_version_minor = pb.PROTOCOL_VERSION_MINOR
        s.delete_existing = True

    def request(self, fill):
        self.deadline = time.monotonic() + self.timeout
        return self.call(fill)

    def send_only(self, fill):
        message = pb.Message()
        request = message.requests.add()
        request.request_id = self.next_id
        self.next_id += 1
        fill(request)
        self.deadline = time.monotonic() + self.timeout
        self._send_message(message.SerializeToString())
        return request.request_id


def status(answer):
    return "0x%08X" % answer.status.code


def create_user(client, name, parent=USERS_FOLDER, requested=None):
    def fill(r):
        c = r.create_node
        if requested is not None:
            node(c.requested_node_id, requested)
        node(c.type_definition_id, USER_TYPE)
        node(c.parent_id, parent)
        c.node_class = pb.Object
        c.attributes.display_name_utf8 = name.encode()
    answer = client.request(fill)
    nid = answer.create_node_result.node_id if answer.status.code == 0 \
        else None
    return answer, nid


def delete_node(client, ids):
    return client.request(lambda r: node(r.delete_node.node_id, ids))


def change_password(client, user_ids, current, new):
    def fill(r):
        c = r.change_password
        node(c.user_node_id, user_ids)
        c.current_password_utf8 = current.encode()
        c.new_password_utf8 = new.encode()
    return client.request(fill)


def write_rights(client, number, rights):
    def fill(r):
        w = r.write
        node(w.node_id, "USER.%d!AccessRights" % number)
        w.attribute_id = pb.VALUE
        w.value.data_type = 6
        w.value.int_value = rights
    return client.request(fill)


def try_login(server, websocket, user, password):
    try:
        c = Client(server, websocket, user, password, timeout=10)
    except opclient.OpError as error:
        return False, str(error)
    c.close()
    return True, "ok"


def hwm_mb(server):
    return server.hwm_kb() / 1024.0


def rss_mb(server):
    with open("/proc/%d/status" % server.process.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


BIG_TEXT = b"0" * 60000
BIG_COUNT = 300


def make_group(server, text=BIG_TEXT):
    """An analog item whose DisplayFormat root set to `text` (60,000 bytes):
    the property read BIG_COUNT times answers past 16 MiB (cut at it)."""
    root = Client(server, False)

    def fill(r):
        c = r.create_node
        node(c.type_definition_id, (7, 76))
        node(c.parent_id, DATA_ITEMS)
        c.node_class = pb.Variable
        c.attributes.display_name_utf8 = b"big"
    a = root.request(fill)
    assert a.status.code == 0, status(a)
    number = a.create_node_result.node_id.numeric_id
    prop = "TIT.%d!DisplayFormat" % number

    def write(r):
        node(r.write.node_id, prop)
        r.write.attribute_id = pb.VALUE
        r.write.value.data_type = 12
        r.write.value.string_value_utf8 = text
    a = root.request(write)
    assert a.status.code == 0, status(a)
    root.close()
    return prop


def read_fill(gid, count=BIG_COUNT):
    def fill(r):
        for _ in range(count):
            v = r.read.value_id.add()
            node(v.node_id, gid)
            v.attribute_id = pb.VALUE
    return fill


def big_answers(server, text=BIG_TEXT):
    """make_group's property once the server has settled, and the server's
    RSS then in MB (its peak is reset to it)."""
    gid = make_group(server, text)
    time.sleep(1)
    base = rss_mb(server)
    server.reset_hwm()
    return gid, base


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

    def read_due(self, now, elapsed):
        """Takes what is due for `elapsed` s more (no budget is lost while
        the caller is late), in reads of at most 64 KiB, keeping at most 1 s
        of backlog; the longest gap between reads that took bytes shows
        whether the client itself stood still."""
        if not self.rate or self.closed is not None or \
                self.done_at is not None:
            return
        self.due += self.rate * elapsed
        while self.due >= 1 and self.closed is None:
            got = self.step(int(self.due))
            if not got:
                break
            self.due -= got
            if self.last_read:
                self.max_gap = max(self.max_gap, now - self.last_read)
            self.last_read = now
        self.due = min(self.due, self.rate)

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


def open_readers(server, websocket, rates, reads, gid, rcvbuf=4096,
                 log_in_first=True, count=BIG_COUNT):
    """Accounts u1.. (one a rate in `rates`) each asking `reads` Reads of
    `gid` pipelined, as Readers. With `log_in_first` every account logs in
    first and asks only then: a client that asked and then read nothing
    while the others logged in (seconds on a busy machine) would rightly be
    closed as taking none of its answers, before its reading began.
    Without, each asks as soon as it is in, ahead of those after it."""
    readers = []

    def ask(c, rate):
        for _ in range(reads):
            c.send_only(read_fill(gid, count))
        c.sock.setblocking(False)
        readers.append(Reader(c, reads, rate))
    clients = []
    for n, rate in enumerate(rates, 1):
        c = Client(server, websocket, "u%d" % n, rcvbuf=rcvbuf)
        if log_in_first:
            clients.append((c, rate))
        else:
            ask(c, rate)
    for c, rate in clients:
        ask(c, rate)
    return readers


def watch(server, seconds, tick, finished=lambda: False):
    """Calls tick(now, seconds since its last call) every 50 ms for
    `seconds` s or until finished(); returns the server's peak VmHWM in MB
    meanwhile and when the watch began."""
    start = last = time.monotonic()
    peak = 0.0
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        tick(now, now - last)
        last = now
        peak = max(peak, hwm_mb(server))
        if finished():
            break
        time.sleep(0.05)
    return max(peak, hwm_mb(server)), start


def memory_line(base, peak):
    return ("baseline_mb=%.0f peak_mb=%.0f over_baseline_mb=%.0f "
            "over/256MiB=%.2f" % (base, peak, peak - base,
                                  (peak - base) / 268.4))


def finish(server, readers, keys):
    """Prints how often the log tells each of `keys` and whether the server
    still runs, then closes the readers' connections."""
    text = log_text(server)
    for key in keys:
        print("log %r: %d" % (key, text.count(key)))
    print("server alive:", server.process.poll() is None)
    for r in readers:
        r.client.close()
