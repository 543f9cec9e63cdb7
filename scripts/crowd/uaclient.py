"""A minimal OPC UA binary client over TCP, SecurityPolicy None only.

Just what the crowd harness needs to reach the server's admission rule:
Hello/Acknowledge, OpenSecureChannel, CreateSession, ActivateSession
(anonymous or a user name with a plain password, policy None),
CloseSession and CloseSecureChannel, with blocking sockets and a deadline.
The encodings follow OPC UA Part 6 as server/opcua/stack/opcua_codec.cc
reads them; every message fits one chunk.
"""

import os
import socket
import struct
import time

POLICY_NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"

# Binary encoding ids of the requests and responses used here.
OPEN_REQUEST = 446
OPEN_RESPONSE = 449
CLOSE_CHANNEL_REQUEST = 452
CREATE_SESSION_REQUEST = 461
CREATE_SESSION_RESPONSE = 464
ACTIVATE_SESSION_REQUEST = 467
ACTIVATE_SESSION_RESPONSE = 470
CLOSE_SESSION_REQUEST = 473
SERVICE_FAULT = 397
ANONYMOUS_TOKEN = 321
USER_NAME_TOKEN = 324

# The server's user-token policies (GetEndpoints): "0" anonymous, "3" a user
# name with a plain password.
ANONYMOUS_POLICY = "0"
USER_NAME_POLICY = "3"

STATUS_NAMES = {
    0x807D0000: "BadTcpServerTooBusy",
    0x80560000: "BadTooManySessions",
    0x801F0000: "BadUserAccessDenied",
    0x80210000: "BadIdentityTokenRejected",
}


class UaError(Exception):
    """A refusal (ERR or a ServiceFault), a closed connection or a time-out;
    `code` is the status code when the server gave one."""

    def __init__(self, text, code=None):
        super().__init__(text)
        self.code = code


def status_text(code):
    return "0x%08X%s" % (code, " " + STATUS_NAMES[code]
                         if code in STATUS_NAMES else "")


# --- encoding -------------------------------------------------------------

def u8(value):
    return struct.pack("<B", value)


def u16(value):
    return struct.pack("<H", value)


def u32(value):
    return struct.pack("<I", value)


def i32(value):
    return struct.pack("<i", value)


def i64(value):
    return struct.pack("<q", value)


def string(text):
    if text is None:
        return i32(-1)
    data = text.encode("utf-8") if isinstance(text, str) else text
    return i32(len(data)) + data


byte_string = string


def now_datetime():
    """DateTime: 100 ns ticks since 1601-01-01 UTC."""
    return int(time.time() * 10_000_000) + 116444736000000000


def numeric_node_id(number, namespace=0):
    if namespace == 0 and number < 256:
        return u8(0) + u8(number)
    if namespace < 256 and number < 65536:
        return u8(1) + u8(namespace) + u16(number)
    return u8(2) + u16(namespace) + u32(number)


NULL_NODE_ID = b"\x00\x00"
EMPTY_EXTENSION_OBJECT = NULL_NODE_ID + u8(0)


def request_header(handle, token=NULL_NODE_ID):
    return (token + i64(now_datetime()) + u32(handle) + u32(0) +
            string(None) + u32(10000) + EMPTY_EXTENSION_OBJECT)


def hello(url):
    body = (u32(0) + u32(65536) + u32(65536) + u32(0) + u32(0) +
            string(url))
    return b"HELF" + u32(8 + len(body)) + body


def open_channel(request_id=1, sequence=1):
    body = (u32(0) + string(POLICY_NONE) + byte_string(None) +
            byte_string(None) + u32(sequence) + u32(request_id) +
            numeric_node_id(OPEN_REQUEST) + request_header(request_id) +
            u32(0) + u32(0) + u32(1) + byte_string(b"") + u32(600000))
    return b"OPNF" + u32(8 + len(body)) + body


def hello_and_open(url):
    """The first bytes of a client that opens a channel: HEL, then OPN."""
    return hello(url) + open_channel()


def extension_object(type_number, body):
    return numeric_node_id(type_number) + u8(1) + i32(len(body)) + body


def create_session_body(handle, url, name):
    client_description = (
        string("urn:crowd:client") + string("urn:crowd") +
        u8(2) + string(name) +  # LocalizedText with a text
        i32(1) + string(None) + string(None) + i32(-1))
    return (request_header(handle) + client_description + string(None) +
            string(url) + string(name) + byte_string(os.urandom(32)) +
            byte_string(None) + struct.pack("<d", 60000.0) + u32(0))


def activate_session_body(handle, token, user=None, password=None):
    if user is None:
        identity = extension_object(ANONYMOUS_TOKEN, string(ANONYMOUS_POLICY))
    else:
        identity = extension_object(
            USER_NAME_TOKEN,
            string(USER_NAME_POLICY) + string(user) +
            byte_string(password.encode("utf-8")) + string(None))
    no_signature = string(None) + byte_string(None)
    return (request_header(handle, token) + no_signature + i32(-1) + i32(-1) +
            identity + no_signature)


# --- decoding -------------------------------------------------------------

class Reader:
    def __init__(self, data, offset=0):
        self.data = data
        self.offset = offset

    def take(self, count):
        if self.offset + count > len(self.data):
            raise UaError("message cut short")
        chunk = self.data[self.offset:self.offset + count]
        self.offset += count
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def i64(self):
        return struct.unpack("<q", self.take(8))[0]

    def string(self):
        length = self.i32()
        return None if length < 0 else self.take(length)

    def node_id(self):
        """The NodeId's raw encoding, as a request header repeats it."""
        start = self.offset
        kind = self.u8() & 0x3F
        if kind == 0:
            self.take(1)
        elif kind == 1:
            self.take(3)
        elif kind == 2:
            self.take(6)
        elif kind in (3, 5):
            self.take(2)
            self.string()
        elif kind == 4:
            self.take(18)
        else:
            raise UaError("unknown NodeId encoding %d" % kind)
        return self.data[start:self.offset]

    def numeric_id(self):
        raw = self.node_id()
        if raw[0] == 0:
            return raw[1]
        if raw[0] == 1:
            return struct.unpack("<H", raw[2:4])[0]
        if raw[0] == 2:
            return struct.unpack("<I", raw[3:7])[0]
        return None

    def diagnostic_info(self):
        mask = self.u8()
        for bit in (0x01, 0x02, 0x04, 0x08):
            if mask & bit:
                self.take(4)
        if mask & 0x10:
            self.string()
        if mask & 0x20:
            self.take(4)
        if mask & 0x40:
            self.diagnostic_info()

    def extension_object(self):
        self.node_id()
        encoding = self.u8()
        if encoding in (1, 2):
            self.string()

    def response_header(self):
        """The ServiceResult."""
        self.i64()
        self.u32()
        result = self.u32()
        self.diagnostic_info()
        count = self.i32()
        for _ in range(max(count, 0)):
            self.string()
        self.extension_object()
        return result


# --- the client -------------------------------------------------------------

class UaClient:
    """One channel. Every call raises UaError past `deadline` (monotonic)."""

    def __init__(self, host, port, source=None, deadline=None, url=None):
        self.url = url or "opc.tcp://%s:%d" % (host, port)
        self.deadline = deadline
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if source:
            bind_source(self.sock, source)
        self.buffer = b""
        self.channel_id = 0
        self.token_id = 0
        self.sequence = 0
        self.request_id = 0
        self.auth_token = NULL_NODE_ID
        self._settimeout()
        try:
            self.sock.connect((host, port))
        except OSError as error:
            self.sock.close()
            raise UaError("connect: %s" % error) from None

    def _settimeout(self):
        if self.deadline is None:
            self.sock.settimeout(10)
            return
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise UaError("time-out")
        self.sock.settimeout(left)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _receive(self):
        """One whole message (chunks of 'C' joined): (type, body)."""
        parts = []
        while True:
            while len(self.buffer) < 8 or \
                    len(self.buffer) < struct.unpack("<I", self.buffer[4:8])[0]:
                self._settimeout()
                try:
                    data = self.sock.recv(65536)
                except socket.timeout:
                    raise UaError("time-out") from None
                except OSError as error:
                    raise UaError("connection: %s" % error) from None
                if not data:
                    raise UaError("closed by the server")
                self.buffer += data
            size = struct.unpack("<I", self.buffer[4:8])[0]
            message, self.buffer = self.buffer[:size], self.buffer[size:]
            kind, chunk = message[:3], message[3:4]
            if kind == b"ERR":
                reader = Reader(message, 8)
                code = reader.u32()
                reason = reader.string() or b""
                raise UaError("ERR %s %s" % (status_text(code),
                                             reason.decode("utf-8", "replace")),
                              code)
            if kind in (b"MSG", b"CLO"):
                parts.append(message[24:])
                if chunk == b"C":
                    continue
                return kind, b"".join(parts)
            return kind, message[8:]

    def _send(self, data):
        self._settimeout()
        try:
            self.sock.sendall(data)
        except socket.timeout:
            raise UaError("time-out") from None
        except OSError as error:
            raise UaError("connection: %s" % error) from None

    def open(self):
        """HEL/ACK, then OpenSecureChannel."""
        self.say_hello()
        self.open_secure_channel()

    def say_hello(self):
        """HEL, and its ACK."""
        self._send(hello(self.url))
        kind, _ = self._receive()
        if kind != b"ACK":
            raise UaError("no ACK")

    def open_secure_channel(self):
        """OpenSecureChannel (after the Hello), and its answer."""
        self.sequence += 1
        self.request_id += 1
        self._send(open_channel(self.request_id, self.sequence))
        kind, body = self._receive()
        if kind != b"OPN":
            raise UaError("no OPN answer")
        reader = Reader(body)
        reader.u32()
        reader.string()
        reader.string()
        reader.string()
        reader.u32()
        reader.u32()
        if reader.numeric_id() == SERVICE_FAULT:
            raise UaError("OpenSecureChannel fault", reader.response_header())
        result = reader.response_header()
        if result & 0x80000000:
            raise UaError("OpenSecureChannel " + status_text(result), result)
        reader.u32()
        self.channel_id = reader.u32()
        self.token_id = reader.u32()

    def _call(self, type_number, body, kind=b"MSG"):
        self.sequence += 1
        self.request_id += 1
        payload = (u32(self.channel_id) + u32(self.token_id) +
                   u32(self.sequence) + u32(self.request_id) +
                   numeric_node_id(type_number) + body)
        self._send(kind + b"F" + u32(8 + len(payload)) + payload)
        if kind == b"CLO":
            return None
        _, answer = self._receive()
        reader = Reader(answer)
        answered = reader.numeric_id()
        result = reader.response_header()
        if answered == SERVICE_FAULT or result & 0x80000000:
            raise UaError("fault " + status_text(result), result)
        return reader

    def create_session(self, name="crowd"):
        reader = self._call(CREATE_SESSION_REQUEST,
                            create_session_body(self.request_id + 1, self.url,
                                                name))
        reader.node_id()
        self.auth_token = reader.node_id()

    def activate(self, user=None, password=None):
        self._call(ACTIVATE_SESSION_REQUEST,
                   activate_session_body(self.request_id + 1, self.auth_token,
                                         user, password))

    def close_session(self):
        self._call(CLOSE_SESSION_REQUEST,
                   request_header(self.request_id + 1, self.auth_token) +
                   u8(1))
        self.auth_token = NULL_NODE_ID

    def close_channel(self):
        try:
            self._call(CLOSE_CHANNEL_REQUEST,
                       request_header(self.request_id + 1), kind=b"CLO")
        except UaError:
            pass
        self.close()


def bind_source(sock, source):
    """Binds the source address; the port is chosen at connect by the whole
    address pair (IP_BIND_ADDRESS_NO_PORT), so that thousands of sources do
    not each reserve a port of their own."""
    try:
        sock.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
    except OSError:
        pass
    sock.bind((source, 0))


def login(host, port, source, user, password, timeout):
    """A whole login: channel, session, activation (anonymous when `user`
    is None). Returns (client, seconds) or raises UaError."""
    start = time.monotonic()
    client = UaClient(host, port, source, deadline=start + timeout)
    try:
        client.open()
        client.create_session(user or "anonymous")
        client.activate(user, password)
    except Exception:
        client.close()
        raise
    return client, time.monotonic() - start


def logout(client, timeout=1.0):
    client.deadline = time.monotonic() + timeout
    try:
        client.close_session()
    except UaError:
        pass
    client.close_channel()
