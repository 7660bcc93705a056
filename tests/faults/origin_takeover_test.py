#!/usr/bin/python3
"""Another local program, unprivileged, tries to serve the app's page: it
listens on the loopback address of the app's port that the app does not hold
(found in /proc/net/tcp*), before the page loads and again long after, while
the page then fetches the Update page's script chunk; or it takes [::1] on
every port of the app's range before the app starts. The app must hold its
port on every loopback address, the squatter must never receive a request,
and the app's page must keep working.

Runs inside a private network namespace under its own Xvfb (see ./suite)."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import AppSession, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
NOBODY = 65534


def started_lines(session):
    return [line for line in session.log_text().splitlines() if line.endswith("][INFO] App Started")]


def app_port(session):
    wait_for(lambda: started_lines(session), 60, "App Started")
    return int(re.search(r"UI served at http://localhost:(\d+)/", session.log_text()).group(1))


def listeners_of(pid, port):
    """The loopback addresses on which the process listens on the port."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = set()
    for name, loopback in (("/proc/net/tcp", "0100007F"), ("/proc/net/tcp6", "00000000000000000000000001000000")):
        with open(name) as f:
            next(f)
            for line in f:
                fields = line.split()
                address, hexport = fields[1].rsplit(":", 1)
                if fields[3] == "0A" and int(hexport, 16) == port and fields[9] in inodes:
                    found.add("127.0.0.1" if name.endswith("tcp") else "::1" if address == loopback else address)
    return found


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Squatter:
    """origin_squatter.py as user nobody; its report file in a folder it may write."""

    def __init__(self, mode, *args):
        self.dir = tempfile.mkdtemp(prefix="hm-squat-")
        os.chmod(self.dir, 0o777)
        self.report = os.path.join(self.dir, "report")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "origin_squatter.py"), mode,
                                      self.report, *map(str, args)], user=NOBODY, group=NOBODY,
                                     stdout=subprocess.DEVNULL)
        wait_for(lambda: self.entries("ready"), 60, "the squatter")

    def entries(self, kind):
        try:
            with open(self.report) as f:
                return [e[kind] for e in map(json.loads, f) if kind in e]
        except FileNotFoundError:
            return []

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class OriginTakeoverTest(unittest.TestCase):
    def assert_app_holds(self, app, port):
        want = {"127.0.0.1", "::1"} if ipv6_loopback() else {"127.0.0.1"}
        self.assertEqual(listeners_of(app.pid, port), want)

    def assert_page_works(self, app):
        """The Update page's script chunk comes from the app: the page shows
        its table, and a call over the bridge is answered."""
        app.execute("location.hash = '#/update'; return true;")
        wait_for(lambda: app.execute("return !!document.querySelector('.update-page .update-all')"), 30,
                 "the Update page")
        self.assertIn("No amps/devices found", app.execute("return document.body.innerText"))

    def test_listener_on_the_other_address_before_and_after_the_page_loads(self):
        squatter = Squatter("watch", 1025, 65535)
        self.addCleanup(squatter.close)
        app = AppSession()
        self.addCleanup(app.close)
        port = app_port(app)
        self.assert_app_holds(app, port)
        # Long after start-up, the squatter still tries every 50 ms; then the
        # page fetches a chunk it has not loaded yet.
        time.sleep(3)
        self.assert_page_works(app)
        time.sleep(1)
        bound = [b for b in squatter.entries("bound") if b[1] == port]
        self.assertEqual(bound, [], "the squatter took an address of the app's port")
        self.assertEqual(squatter.entries("request"), [])
        self.assert_app_holds(app, port)

    def test_other_address_of_every_candidate_port_taken_before_start_up(self):
        if not ipv6_loopback():
            self.skipTest("no ::1 here")
        squatter = Squatter("range")
        self.addCleanup(squatter.close)
        print(f"\n  squatter holds [::1] on {squatter.entries('ready')[0]} ports", flush=True)
        app = AppSession()
        self.addCleanup(app.close)
        port = app_port(app)
        self.assert_app_holds(app, port)
        self.assert_page_works(app)
        self.assertEqual(squatter.entries("request"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
