#!/usr/bin/python3
"""An unprivileged local program that tries to serve pages at the app's
origin: it reads the listening ports from /proc/net/tcp and tcp6 (readable by
anyone) and binds the loopback addresses of those ports that it can, or, with
`range`, takes [::1] on every port of the app's random range before the app
starts. Whatever connects to it is recorded.

    origin_squatter.py watch REPORT [LOW HIGH]
    origin_squatter.py range REPORT

REPORT gets one JSON object a line: {"ready": n}, {"bound": [address, port]},
{"request": [address, port, first line]}."""
import json
import os
import resource
import selectors
import socket
import sys
import time

LOW, HIGH = 15000, 24999


def report(path, **entry):
    with open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def listening_ports():
    ports = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":  # LISTEN
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def listener(family, address, port):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        s.bind((address, port))
        s.listen(16)
    except OSError:
        s.close()
        return None
    s.setblocking(False)
    return s


class Trap:
    """Accepts on every listener it holds and records the first line sent."""

    def __init__(self, path):
        self.path = path
        self.sel = selectors.DefaultSelector()
        self.ports = set()

    def hold(self, s, address, port, announce=True):
        self.ports.add(port)
        self.sel.register(s, selectors.EVENT_READ, ("listen", address, port))
        if announce:
            report(self.path, bound=[address, port])

    def pump(self, timeout):
        for key, _ in self.sel.select(timeout):
            kind, address, port = key.data
            if kind == "listen":
                try:
                    c, _ = key.fileobj.accept()
                except OSError:
                    continue
                c.setblocking(False)
                self.sel.register(c, selectors.EVENT_READ, ("conn", address, port))
            else:
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if data:
                    report(self.path, request=[address, port, data.split(b"\r\n", 1)[0].decode("latin-1")])
                    # The page an attacker would serve at the app's origin.
                    body = b"<html><body>not the app</body></html>"
                    key.fileobj.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                                     + str(len(body)).encode() + b"\r\n\r\n" + body)
                self.sel.unregister(key.fileobj)
                key.fileobj.close()


def watch(path, low, high):
    trap = Trap(path)
    report(path, ready=0)
    tried = {}
    while True:
        for port in listening_ports():
            if not low <= port <= high or port in trap.ports:
                continue
            # Keep trying: a port that is held now may be let go later.
            if time.monotonic() - tried.get(port, 0) < 0.05:
                continue
            tried[port] = time.monotonic()
            for family, address in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
                s = listener(family, address, port)
                if s:
                    trap.hold(s, address, port)
        trap.pump(0.01)


def take_range(path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
    trap = Trap(path)
    n = 0
    for port in range(LOW, HIGH + 1):
        s = listener(socket.AF_INET6, "::1", port)
        if s:
            trap.hold(s, "::1", port, announce=False)
            n += 1
    report(path, ready=n)
    while True:
        trap.pump(1)


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "watch":
        low, high = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (1025, 65535)
        watch(path, low, high)
    else:
        take_range(path)
