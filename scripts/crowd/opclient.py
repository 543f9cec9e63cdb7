"""The operator protocol's login for the crowd harness, over TCP (a 4-byte
little-endian length, then a protocol.Message) and over WebSocket (one
binary frame a message, masked as a client must), with blocking sockets
and a deadline. The Python module of core/remote/scada.proto is generated
with protoc into a temporary folder, as docs/examples/operator_client.py
does.
"""

import base64
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

from uaclient import bind_source

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO = os.path.join(HERE, "..", "..", "core", "remote", "scada.proto")

_pb = None


def protocol():
    """scada_pb2, generated once per process."""
    global _pb  # pylint: disable=global-statement
    if _pb is not None:
        return _pb
    try:
        import google.protobuf  # pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        raise RuntimeError(
            "%s cannot import google.protobuf: install python3-protobuf and "
            "run with /usr/bin/python3" % (sys.executable or "python3")) \
            from None
    path = os.path.abspath(PROTO)
    with tempfile.TemporaryDirectory(prefix="crowd_pb2_") as out:
        subprocess.run(["protoc", "--proto_path=" + os.path.dirname(path),
                        "--python_out=" + out, os.path.basename(path)],
                       check=True)
        sys.path.insert(0, out)
        import scada_pb2  # pylint: disable=import-outside-toplevel
        sys.path.remove(out)
    _pb = scada_pb2
    return _pb


class OpError(Exception):
    """A refused or failed login: closed, reset, timed out or a Bad status
    (`code`)."""

    def __init__(self, text, code=None):
        super().__init__(text)
        self.code = code


class OpClient:
    def __init__(self, host, port, source, websocket, deadline):
        self.deadline = deadline
        self.websocket = websocket
        self.buffer = b""
        self.next_id = 1
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if source:
            bind_source(self.sock, source)
        self._settimeout()
        try:
            self.sock.connect((host, port))
        except OSError as error:
            self.sock.close()
            raise OpError("connect: %s" % error) from None
        if websocket:
            try:
                self._upgrade(host, port)
            except Exception:
                self.close()
                raise

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _settimeout(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise OpError("time-out")
        self.sock.settimeout(left)

    def _recv_more(self):
        self._settimeout()
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise OpError("time-out") from None
        except OSError as error:
            raise OpError("connection: %s" % error) from None
        if not data:
            raise OpError("closed by the server")
        self.buffer += data

    def _send(self, data):
        self._settimeout()
        try:
            self.sock.sendall(data)
        except socket.timeout:
            raise OpError("time-out") from None
        except OSError as error:
            raise OpError("connection: %s" % error) from None

    def _upgrade(self, host, port):
        key = base64.b64encode(os.urandom(16)).decode()
        self._send(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n" %
                    (host, port, key)).encode())
        while b"\r\n\r\n" not in self.buffer:
            self._recv_more()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0] + b" ":
            raise OpError("WebSocket upgrade refused: %s" %
                          head.split(b"\r\n", 1)[0].decode("latin-1"))

    def _send_message(self, payload):
        if not self.websocket:
            self._send(struct.pack("<I", len(payload)) + payload)
            return
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            head = struct.pack("!BB", 0x82, 0x80 | length)
        elif length < 65536:
            head = struct.pack("!BBH", 0x82, 0x80 | 126, length)
        else:
            head = struct.pack("!BBQ", 0x82, 0x80 | 127, length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self._send(head + mask + masked)

    def _receive_message(self):
        if not self.websocket:
            while len(self.buffer) < 4 or len(self.buffer) < \
                    4 + struct.unpack("<I", self.buffer[:4])[0]:
                self._recv_more()
            size = struct.unpack("<I", self.buffer[:4])[0]
            payload = self.buffer[4:4 + size]
            self.buffer = self.buffer[4 + size:]
            return payload
        message = b""
        while True:
            while True:
                frame = _parse_frame(self.buffer)
                if frame is not None:
                    break
                self._recv_more()
            opcode, fin, payload, used = frame
            self.buffer = self.buffer[used:]
            if opcode == 0x8:
                raise OpError("WebSocket closed by the server")
            if opcode in (0x9, 0xA):
                continue  # pings are answered by nobody: the login is short
            message += payload
            if fin:
                return message

    def call(self, fill):
        pb = protocol()
        message = pb.Message()
        request = message.requests.add()
        request.request_id = self.next_id
        self.next_id += 1
        fill(request)
        self._send_message(message.SerializeToString())
        while True:
            answer = pb.Message()
            answer.ParseFromString(self._receive_message())
            for response in answer.responses:
                if response.request_id == request.request_id:
                    return response


def _parse_frame(data):
    if len(data) < 2:
        return None
    fin = data[0] & 0x80
    opcode = data[0] & 0x0F
    length = data[1] & 0x7F
    offset = 2
    if length == 126:
        if len(data) < 4:
            return None
        length = struct.unpack("!H", data[2:4])[0]
        offset = 4
    elif length == 127:
        if len(data) < 10:
            return None
        length = struct.unpack("!Q", data[2:10])[0]
        offset = 10
    if data[1] & 0x80:
        offset += 4  # servers do not mask; skip it if one does
    if len(data) < offset + length:
        return None
    return opcode, fin, data[offset:offset + length], offset + length


def login(host, port, source, user, password, websocket, timeout):
    """Connects and logs in (taking over the user's session elsewhere).
    Returns (client, seconds) or raises OpError."""
    pb = protocol()
    start = time.monotonic()
    client = OpClient(host, port, source, websocket, start + timeout)

    def fill(request):
        session = request.create_session
        session.user_name_utf8 = user.encode()
        session.password_utf8 = password.encode()
        session.protocol_version_major = pb.PROTOCOL_VERSION_MAJOR
        session.protocol_version_minor = pb.PROTOCOL_VERSION_MINOR
        session.delete_existing = True
    try:
        response = client.call(fill)
    except Exception:
        client.close()
        raise
    if response.status.code != 0:
        client.close()
        raise OpError("status 0x%08X" % response.status.code,
                      response.status.code)
    return client, time.monotonic() - start


def logout(client, timeout=1.0):
    client.deadline = time.monotonic() + timeout
    try:
        client.call(lambda r: r.delete_session.SetInParent())
    except (OpError, OSError):
        pass
    client.close()
