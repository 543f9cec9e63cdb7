#!/usr/bin/env python3
"""An operator client of the server's protocol, as short as it can be.

It logs in, optionally changes the user's password, browses the DataItems
folder and reads the server's recorded events. With --item it also reads
the item, gets a change of its value and reads its history; with --event
it waits for an event of the item. It logs off on every way out, failures
included, so that the next run may log in again.

Needs Python 3, Debian's python3-protobuf and protoc (protobuf-compiler):
the Python module of core/remote/scada.proto is generated into a temporary
folder at each start, so nothing generated is kept.

    python3 docs/examples/operator_client.py --port 2000 \
        --user root --password secret --item 2,1

The exit status is 0 when every step it took got a Good answer, 1
otherwise. See docs/operator_protocol.md for the messages, status codes
and qualifier bits.
"""

import argparse
import datetime
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PROTO = os.path.join(HERE, "..", "..", "core", "remote", "scada.proto")

# Times on the wire: microseconds since 1601-01-01 00:00 UTC.
EPOCH_1601 = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)

# Node ids that work in Browse, Read, subscriptions and history.
ROOT_FOLDER = (0, 84)  # the server's events: subscribe and read them here
DATA_ITEMS = (7, 24)
HIERARCHICAL_REFERENCES = (0, 33)  # with include_subtypes: every child
# From an item to the historical database that records its values; an item
# without one has no history.
OBJECT_HISTORICAL_DB = (7, 152)

# Bits of DataValue.qualifier and Event.qualifier.
QUALIFIER_BITS = [
    (0x1, "BAD"), (0x2, "MANUAL"), (0x8, "BACKUP"), (0x20, "OFFLINE"),
    (0x40, "FAILED"), (0x80, "STALE"), (0x100, "SIMULATED"),
    (0x200, "MISCONFIGURED"), (0x400, "SPORADIC"),
]
LIMITS = ["", "LO", "HI", "LOLO", "HIHI"]

# The server's codes (core/status.h), in the high 16 bits of a response's
# status and alone in DataValue and BrowseResult.
STATUS_NAMES = {
    0x0000: "Good", 0x0001: "Good_Pending",
    0x4005: "Uncertain_StateWasNotChanged", 0x8000: "Bad",
    0x8001: "Bad_WrongLoginCredentials", 0x8002: "Bad_UserIsAlreadyLoggedOn",
    0x8003: "Bad_UnsupportedProtocolVersion", 0x8004: "Bad_ObjectIsBusy",
    0x8005: "Bad_WrongNodeId", 0x8006: "Bad_WrongDeviceId",
    0x8007: "Bad_Disconnected", 0x8008: "Bad_SessionForcedLogoff",
    0x8009: "Bad_Timeout", 0x800A: "Bad_CantDeleteDependentNode",
    0x800B: "Bad_ServerWasShutDown", 0x800C: "Bad_WrongMethodId",
    0x800D: "Bad_CantDeleteOwnUser", 0x800E: "Bad_DuplicateNodeId",
    0x800F: "Bad_UnsupportedFileVersion", 0x8010: "Bad_WrongTypeId",
    0x8011: "Bad_WrongParentId", 0x8012: "Bad_SessionIsLoggedOff",
    0x8013: "Bad_WrongSubscriptionId", 0x8014: "Bad_WrongIndex",
    0x8015: "Bad_IecUnknownType", 0x8016: "Bad_IecUnknownCot",
    0x8017: "Bad_IecUnknownDevice", 0x8018: "Bad_IecUnknownAddress",
    0x8019: "Bad_IecUnknownError", 0x801A: "Bad_WrongCallArguments",
    0x801B: "Bad_CantParseString", 0x801C: "Bad_TooLongString",
    0x801D: "Bad_WrongPropertyId", 0x801E: "Bad_WrongReferenceId",
    0x801F: "Bad_WrongNodeClass", 0x8021: "Bad_Iec61850Error",
}


def format_status(code):
    """A response's 32-bit status or a value's 16-bit one, with its name:
    "0x80050000 Bad_WrongNodeId", "0x8005 Bad_WrongNodeId"."""
    short = code >> 16 if code > 0xFFFF else code
    if short in STATUS_NAMES:
        name = STATUS_NAMES[short]
    else:
        name = ("Bad" if short & 0x8000 else
                "Uncertain" if short & 0x4000 else "Good") + " (unknown code)"
    return "0x%0*X %s" % (8 if code > 0xFFFF else 4, code, name)


def load_protocol(proto_path):
    """Generates scada_pb2 from the schema into a temporary folder."""
    try:
        import google.protobuf  # pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        # Another python3 first on PATH (a virtual environment, a build of
        # its own) does not see Debian's package.
        python = sys.executable or "python3"
        raise RuntimeError(
            "%s cannot import google.protobuf: install python3-protobuf "
            "(apt install python3-protobuf)%s" %
            (python, "" if python == "/usr/bin/python3" else
             " or run the client with /usr/bin/python3")) from None
    with tempfile.TemporaryDirectory(prefix="scada_pb2_") as out:
        subprocess.run(
            ["protoc", "--proto_path=" + os.path.dirname(proto_path),
             "--python_out=" + out, os.path.basename(proto_path)],
            check=True)
        sys.path.insert(0, out)
        import scada_pb2  # pylint: disable=import-outside-toplevel
        sys.path.remove(out)
    return scada_pb2


def to_time(microseconds):
    return EPOCH_1601 + datetime.timedelta(microseconds=microseconds)


def from_time(moment):
    return (moment - EPOCH_1601) // datetime.timedelta(microseconds=1)


def describe_qualifier(qualifier):
    names = [name for bit, name in QUALIFIER_BITS if qualifier & bit]
    limit = (qualifier >> 12) & 7
    if limit:
        names.append("limit " + (LIMITS[limit] if limit < 5 else str(limit)))
    return "|".join(names) or "good"


class Client:
    """One TCP connection: a 4-byte little-endian length, then a Message."""

    def __init__(self, pb, host, port, timeout):
        self.pb = pb
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.timeout = timeout
        self.next_request_id = 1
        self.notifications = []

    def close(self):
        self.sock.close()

    def _send(self, message):
        payload = message.SerializeToString()
        self.sock.sendall(struct.pack("<I", len(payload)) + payload)

    def _read_exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("the server closed the connection")
            data += chunk
        return data

    def _receive(self):
        (length,) = struct.unpack("<I", self._read_exactly(4))
        message = self.pb.Message()
        message.ParseFromString(self._read_exactly(length))
        self.notifications.extend(message.notifications)
        return message

    def call(self, fill):
        """Sends one request (`fill` sets its operation) and returns the
        response with the same request_id; notifications that arrive in
        between are kept for `wait_for`."""
        message = self.pb.Message()
        request = message.requests.add()
        request.request_id = self.next_request_id
        self.next_request_id += 1
        fill(request)
        self._send(message)
        while True:
            for response in self._receive().responses:
                if response.request_id == request.request_id:
                    return response

    def wait_for(self, predicate, seconds):
        """The first kept or arriving notification item that `predicate`
        picks out of a Notification, or None after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            for notification in self.notifications:
                found = predicate(notification)
                if found is not None:
                    return found
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                self._receive()
            except socket.timeout:
                return None
            finally:
                self.sock.settimeout(self.timeout)


def node_id(pb, pair):
    result = pb.NodeId()
    result.namespace_index, result.numeric_id = pair
    return result


def format_node_id(node):
    if node.HasField("string_id"):
        return "ns=%d;s=%s" % (node.namespace_index, node.string_id)
    return "ns=%d;i=%d" % (node.namespace_index, node.numeric_id)


def format_variant(variant):
    kind = variant.data_type
    if kind == 0:
        return "(empty)"
    if kind == 1:
        return str(variant.bool_value)
    if 2 <= kind <= 9:
        return str(variant.int_value)
    if kind == 10:
        return "%g" % variant.double_value
    if kind in (12, 13, 14):
        return variant.string_value_utf8.decode("utf-8")
    if kind == 15:
        return format_node_id(variant.node_id_value)
    if kind == 18:
        return to_time(variant.time).isoformat()
    return "(type %d)" % kind


def format_value(value):
    if value.status_code:
        return "status " + format_status(value.status_code)
    # A value that never had a source (a misconfigured item, say) comes
    # without a time: there is no date to show.
    when = ("at " + to_time(value.source_time).isoformat()
            if value.source_time else "no time")
    return "%s [%s] %s" % (format_variant(value.value),
                           describe_qualifier(value.qualifier), when)


def format_event(event):
    return "%s %s: %s (severity %d, %s)" % (
        to_time(event.time).isoformat(), format_node_id(event.source_node_id),
        event.message_utf8.decode("utf-8"), event.severity,
        "acked" if event.acknowledged else "unacked")


def check(response, what):
    """The response's status: code 0 is Good; the high 16 bits are the
    server's code (0x8001xxxx Bad_WrongLoginCredentials, ...)."""
    if response.status.code != 0:
        raise RuntimeError("%s failed: status %s" %
                           (what, format_status(response.status.code)))
    return response


def parse_item(text):
    try:
        namespace, number = (int(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(
            "give namespace,number such as 2,1") from None
    return namespace, number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=2000)
    parser.add_argument("--user", default="root")
    parser.add_argument("--password", default="")
    parser.add_argument("--new-password",
                        help="change the user's password right after login "
                             "(ChangePassword); no control characters")
    parser.add_argument("--item", type=parse_item,
                        help="namespace,number of an item to read, watch "
                             "and read the history of: 2,1 is TIT.1")
    parser.add_argument("--event", action="store_true",
                        help="wait for an event of the item (a limit "
                             "crossing, ...); needs --item")
    parser.add_argument("--wait", type=float, default=30,
                        help="seconds to wait for a value or an event")
    parser.add_argument("--take-over", action="store_true",
                        help="end a session the user holds elsewhere")
    parser.add_argument("--proto", default=DEFAULT_PROTO)
    args = parser.parse_args()
    if args.event and args.item is None:
        parser.error("--event needs --item")
    # The server refuses them (Bad_CantParseString): no login prompt can
    # type a newline or a tab.
    if args.new_password is not None and any(
            ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in args.new_password):
        parser.error("--new-password holds a control character (a newline?)")

    pb = load_protocol(os.path.abspath(args.proto))
    client = Client(pb, args.host, args.port, timeout=args.wait)
    logged_in = False
    result = 0
    try:
        user_node = login(pb, client, args)
        logged_in = True
        if args.new_password is not None:
            change_password(client, user_node, args)
        browse(pb, client)
        now = datetime.datetime.now(datetime.timezone.utc)
        if args.item is not None:
            # A Bad history read of a recorded item is printed and the
            # steps go on; the exit status still says that not every step
            # was Good.
            if not item_steps(pb, client, args, now):
                result = 1
        else:
            print("skipped: read, data change, history of an item "
                  "(give --item NS,N)")
        history_events(pb, client, now)
        if args.item is not None and not args.event:
            print("skipped: events of the item (give --event)")
    finally:
        # A session outlives its connection: without DeleteSession the next
        # login of the user is refused until the session is taken over.
        if logged_in and not log_off(client):
            result = 1
        client.close()
    return result


def login(pb, client, args):
    """Logs in (within 30 s of connecting); the user's node."""
    def fill(request):
        session = request.create_session
        session.user_name_utf8 = args.user.encode("utf-8")
        session.password_utf8 = args.password.encode("utf-8")
        session.protocol_version_major = pb.PROTOCOL_VERSION_MAJOR
        session.protocol_version_minor = pb.PROTOCOL_VERSION_MINOR
        session.delete_existing = args.take_over
    result = check(client.call(fill), "login").create_session_result
    print("login: user %s, rights %d" % (format_node_id(result.user_node_id),
                                         result.user_rights))
    return result.user_node_id


def change_password(client, user_node, args):
    def fill(request):
        change = request.change_password
        change.user_node_id.CopyFrom(user_node)
        change.current_password_utf8 = args.password.encode("utf-8")
        change.new_password_utf8 = args.new_password.encode("utf-8")
    check(client.call(fill), "change password")
    print("password changed")


def browse(pb, client):
    """The DataItems folder: give a reference type, or nothing comes."""
    def fill(request):
        description = request.browse.nodes.add()
        description.node_id.CopyFrom(node_id(pb, DATA_ITEMS))
        description.direction = pb.FORWARD
        description.reference_type_id.CopyFrom(
            node_id(pb, HIERARCHICAL_REFERENCES))
        description.include_subtypes = True
    browsed = check(client.call(fill), "browse").browse_result.results[0]
    if browsed.status_code != 0:
        raise RuntimeError("browse failed: status " +
                           format_status(browsed.status_code))
    print("browse: %d children of DataItems%s" % (
        len(browsed.references),
        "".join((": " if i == 0 else ", ") + format_node_id(r.node_id)
                for i, r in enumerate(browsed.references))))


def item_steps(pb, client, args, now):
    """Reads the item, gets a change of its value (and, with --event, an
    event of it), and reads its history; False when the history read of an
    item whose values are recorded was answered Bad."""
    item = args.item

    def read(request):
        for attribute in (pb.DISPLAY_NAME, pb.VALUE):
            value_id = request.read.value_id.add()
            value_id.node_id.CopyFrom(node_id(pb, item))
            value_id.attribute_id = attribute
    name, value = check(client.call(read), "read").read_result.value
    if value.status_code:
        raise RuntimeError("read failed: status " +
                           format_status(value.status_code))
    print("read: %s = %s" % (format_variant(name.value), format_value(value)))

    # Subscribe: the item's values, and with --event the events at the
    # Root folder, where the server delivers every event (item limits,
    # devices, ...).
    def subscribe(request):
        request.create_subscription.update_rate_ms = 500
    subscription = check(client.call(subscribe), "subscribe") \
        .create_subscription_result.subscription_id

    def monitor(target, attribute):
        def fill(request):
            monitored = request.create_monitored_item
            monitored.subscription_id = subscription
            monitored.node_id.CopyFrom(node_id(pb, target))
            monitored.attribute_id = attribute
        return check(client.call(fill), "monitor") \
            .create_monitored_item_result.monitored_item_id
    value_item = monitor(item, pb.VALUE)
    event_item = monitor(ROOT_FOLDER, pb.EVENT_NOTIFIER) if args.event \
        else None

    def data_change(notification):
        for change in notification.data_changes:
            if change.monitored_item_id == value_item:
                return change.data_value
        return None
    change = client.wait_for(data_change, args.wait)
    if change is None:
        raise RuntimeError("no data change within %g s" % args.wait)
    print("data change: %s" % format_value(change))

    if args.event:
        def event_of_item(notification):
            for event in notification.events:
                if (event.monitored_item_id == event_item and
                        (event.source_node_id.namespace_index,
                         event.source_node_id.numeric_id) == item):
                    return event
            return None
        event = client.wait_for(event_of_item, args.wait)
        if event is None:
            raise RuntimeError(
                "no event of the item within %g s (an item has events when "
                "it has limits that its value crosses)" % args.wait)
        print("event: %s" % format_event(event))

    # History of the item's values over the last hour, 100 at a time. An
    # item whose values are not recorded (no ObjectHistoricalDb) answers
    # Bad: that is said, and is no failed step.
    values = []
    continuation = None
    while True:
        def history(request, continuation=continuation):
            raw = request.history_read_raw
            raw.node_id.CopyFrom(node_id(pb, item))
            raw.from_time = from_time(now - datetime.timedelta(hours=1))
            raw.to_time = from_time(now + datetime.timedelta(minutes=1))
            raw.max_count = 100
            if continuation:
                raw.continuation_point = continuation
        response = client.call(history)
        if response.status.code != 0 and not values:
            if not is_recorded(pb, client, item):
                print("history: none, the item's values are not recorded "
                      "(no ObjectHistoricalDb)")
                return True
            print("history: none, status " +
                  format_status(response.status.code))
            return False
        page = check(response, "history").history_read_raw_result
        values.extend(page.value)
        continuation = page.continuation_point
        if not continuation:
            break
    print("history: %d values" % len(values))
    for value in values[-3:]:
        print("  %s" % format_value(value))
    return True


def is_recorded(pb, client, item):
    """True when the item names a historical database for its values."""
    def fill(request):
        description = request.browse.nodes.add()
        description.node_id.CopyFrom(node_id(pb, item))
        description.direction = pb.FORWARD
        description.reference_type_id.CopyFrom(
            node_id(pb, OBJECT_HISTORICAL_DB))
        description.include_subtypes = True
    browsed = check(client.call(fill), "browse").browse_result.results[0]
    return browsed.status_code != 0 or len(browsed.references) > 0


def history_events(pb, client, now):
    """The recorded events of the last hour: only at the Root folder, and
    only with a filter that asks for acknowledged or unacknowledged events
    (or both). They come in pages: the same request again with the
    previous page's continuation point goes on after it."""
    continuation = b""
    count = 0
    last = []

    def fill(request):
        read = request.history_read_events
        read.node_id.CopyFrom(node_id(pb, ROOT_FOLDER))
        read.from_time = from_time(now - datetime.timedelta(hours=1))
        read.to_time = from_time(now + datetime.timedelta(minutes=1))
        read.filter.acked = True
        read.filter.unacked = True
        if continuation:
            read.continuation_point = continuation
    while True:
        page = check(client.call(fill), "history events") \
            .history_read_events_result
        count += len(page.event)
        last = (last + list(page.event))[-3:]
        continuation = page.continuation_point
        if not continuation:
            break
    print("history events: %d" % count)
    for event in last:
        print("  %s" % format_event(event))


def log_off(client):
    """DeleteSession; False when it failed (the error is printed)."""
    try:
        check(client.call(lambda r: r.delete_session.SetInParent()),
              "log off")
        print("logged off")
        return True
    except (RuntimeError, OSError) as error:
        print("error: %s" % error, file=sys.stderr)
        return False


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError) as error:
        print("error: %s" % error, file=sys.stderr)
        sys.exit(1)
