#!/usr/bin/env python3
"""Holds TCP ports of 127.0.0.1 while ctest runs the suite, so that a test
that binds the server's default ports (2000, 4840, 8082) instead of a free
one fails every time rather than now and then.

  hold-ports.py start PIDFILE PORT...   returns once the holder listens
  hold-ports.py stop PIDFILE            stops the holder of PIDFILE

The holder runs detached. It ends on "stop", when the process that ran
"start" (ctest) is gone, or after --lifetime seconds (default 3 hours),
whichever comes first: an interrupted run leaves nothing behind for long.
A port that another process holds is busy for the tests all the same; the
holder takes it as soon as it is free.
"""

import argparse
import os
import signal
import socket
import sys
import time

MARKER = "hold-ports.py"


def bind(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Past connections in TIME_WAIT do not keep the holder out.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind(("127.0.0.1", port))
        sock.listen(1)
        return sock
    except OSError:
        sock.close()
        return None


def hold(pidfile, ports, watched_pid, lifetime):
    deadline = time.monotonic() + lifetime
    held = {}

    def stop_holding(*_):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, stop_holding)
    first = True
    while time.monotonic() < deadline:
        for port in ports:
            if port not in held:
                sock = bind(port)
                if sock:
                    held[port] = sock
        if first:
            busy = [p for p in ports if p not in held]
            temporary = pidfile + ".new"
            with open(temporary, "w") as out:
                out.write("%d\n%s\n%s\n" % (os.getpid(),
                                            " ".join(map(str, sorted(held))),
                                            " ".join(map(str, busy))))
            os.replace(temporary, pidfile)
            first = False
        try:
            os.kill(watched_pid, 0)
        except ProcessLookupError:
            break
        try:
            with open(pidfile) as pid_in:
                if pid_in.readline().strip() != str(os.getpid()):
                    break  # Stopped, or another holder took over.
        except OSError:
            break
        time.sleep(1)


def start(pidfile, ports, lifetime):
    stop(pidfile, quiet=True)
    watched_pid = os.getppid()
    pid = os.fork()
    if pid == 0:
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.closerange(3, 1024)
        try:
            hold(pidfile, ports, watched_pid, lifetime)
        finally:
            os._exit(0)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open(pidfile) as pid_in:
                lines = pid_in.read().split("\n")
            if lines[0] == str(pid):
                print("holding 127.0.0.1 ports: %s" % (lines[1] or "none"))
                if lines[2]:
                    print("busy already (held by another process): %s" %
                          lines[2])
                return 0
        except (OSError, IndexError):
            pass
        time.sleep(0.05)
    print("the port holder did not start", file=sys.stderr)
    os.kill(pid, signal.SIGKILL)
    return 1


def running(pid):
    """Not ended: a holder whose parent is gone may stay a zombie for a
    while, its ports already closed."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def stop(pidfile, quiet=False):
    try:
        with open(pidfile) as pid_in:
            pid = int(pid_in.readline())
    except (OSError, ValueError):
        if not quiet:
            print("no port holder to stop")
        return 0
    os.unlink(pidfile)
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            ours = MARKER.encode() in cmdline.read()
    except OSError:
        ours = False
    if ours:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and running(pid):
            time.sleep(0.05)
        if running(pid):
            os.kill(pid, signal.SIGKILL)
    if not quiet:
        print("port holder stopped")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["start", "stop"])
    parser.add_argument("pidfile")
    parser.add_argument("ports", nargs="*", type=int)
    parser.add_argument("--lifetime", type=float, default=3 * 3600)
    args = parser.parse_args()
    if args.action == "start":
        return start(args.pidfile, args.ports, args.lifetime)
    return stop(args.pidfile)


if __name__ == "__main__":
    sys.exit(main())
