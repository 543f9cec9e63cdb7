"""Shared pieces of the account and memory attacks: a server on a fresh
data folder (root/secret, users u1..uN with AccessRights 0 and password
"secret", as scripts/crowd/crowd.py makes it), and a pipelining operator
client over TCP or WebSocket built on scripts/crowd/opclient.py."""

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
