#!/usr/bin/python3
"""Accounts that read their answers slowly beside each other, on the real
executable: root names a format with a 1,024-character display name, then
`--accounts` users (u1.., each its own account) each send two pipelined
Reads of that name 10,000 times (about 10 MB an answer, the held-bytes
budget holds 14 such answers at once) over TCP or WebSocket, and each reads
`--rate` bytes a second. Prints, after `--seconds`, how many connections the
server closed, how many accounts took nothing at all, the fewest and the
mean bytes taken, and the server's peak RSS.

Usage: attacks/slow_readers.py --server build/server/scada_server
       [--accounts 30] [--seconds 150] [--rate 100000] [--websocket]
"""

import argparse
import socket
import threading
import time

from common import load_harness, start_server

NAME_SIZE = 1024
READS_PER_ANSWER = 10000


def call(client, pb, fill):
    message = pb.Message()
    request = message.requests.add()
    request.request_id = client.next_id
    client.next_id += 1
    fill(request)
    client._send_message(message.SerializeToString())  # pylint: disable=protected-access
    while True:
        answer = pb.Message()
        answer.ParseFromString(client._receive_message())  # pylint: disable=protected-access
        for response in answer.responses:
            if response.request_id == request.request_id:
                return response


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default="build/server/scada_server")
    parser.add_argument("--crowd-dir")
    parser.add_argument("--accounts", type=int, default=30)
    parser.add_argument("--seconds", type=float, default=150.0)
    parser.add_argument("--rate", type=int, default=100000)
    parser.add_argument("--websocket", action="store_true")
    args = parser.parse_args()
    crowd = load_harness(args.crowd_dir)
    pb = crowd.opclient.protocol()
    server = start_server(crowd, args.server)
    port = server.ws_port if args.websocket else server.tcp_port
    try:
        root, _ = crowd.opclient.login(crowd.HOST, server.tcp_port, None,
                                       "root", crowd.PASSWORD, False, 5.0)
        root.deadline = time.monotonic() + 30

        def create(request):
            node = request.create_node
            node.type_definition_id.namespace_index = 7
            node.type_definition_id.numeric_id = 80  # TsFormatType
            node.parent_id.namespace_index = 7
            node.parent_id.numeric_id = 27  # TsFormats
            node.node_class = pb.Object
            node.attributes.display_name_utf8 = b"n" * NAME_SIZE
        created = call(root, pb, create)
        if created.status.code != 0:
            raise SystemExit("CreateNode: 0x%08X" % created.status.code)
        node_id = created.create_node_result.node_id

        reads = pb.Message()
        for request_id in (100, 101):
            request = reads.requests.add()
            request.request_id = request_id
            for _ in range(READS_PER_ANSWER):
                value = request.read.value_id.add()
                value.node_id.CopyFrom(node_id)
                value.attribute_id = pb.DISPLAY_NAME
        payload = reads.SerializeToString()

        clients = []
        for number in range(1, args.accounts + 1):
            client, _ = crowd.opclient.login(
                crowd.HOST, port, None, "u%d" % number, crowd.PASSWORD,
                args.websocket, 10.0)
            client.deadline = time.monotonic() + args.seconds + 60
            client._send_message(payload)  # pylint: disable=protected-access
            clients.append(client)
        server.reset_hwm()

        taken = [0] * len(clients)
        closed = [False] * len(clients)
        start = time.monotonic()
        end = start + args.seconds

        def reader(k):
            sock = clients[k].sock
            sock.settimeout(0.2)
            while time.monotonic() < end:
                allowed = int((time.monotonic() - start) * args.rate)
                if taken[k] >= allowed:
                    time.sleep(0.05)
                    continue
                try:
                    data = sock.recv(min(65536, allowed - taken[k]))
                except socket.timeout:
                    continue
                except OSError:
                    closed[k] = True
                    return
                if not data:
                    closed[k] = True
                    return
                taken[k] += len(data)

        threads = [threading.Thread(target=reader, args=(k,))
                   for k in range(len(clients))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print("%s, %d accounts reading %d B/s for %.0f s: %d closed, %d took "
              "nothing, fewest %d kB, mean %d kB; server VmHWM %d MB" %
              ("WebSocket" if args.websocket else "TCP", len(clients),
               args.rate, args.seconds, sum(closed), taken.count(0),
               min(taken) // 1000, sum(taken) // len(taken) // 1000,
               server.hwm_kb() // 1024))
        for client in clients:
            client.close()
        root.close()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
