"""What the attack scripts share: the crowd harness's modules, a server
started on a prepared copy of its data folder, and root's tries counted
within 1 s over both doors from its own, a crowded and a fresh /24."""

import os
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
