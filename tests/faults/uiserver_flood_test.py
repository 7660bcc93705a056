#!/usr/bin/python3
"""A thousand connections to the UI server while the window loads its page:
silent ones, ones that send their request a byte a second, and keep-alive
ones left idle after an answer. The window must still load its interface
("App Started" in the log), the server must still answer others, and once the
connections are gone the app's threads and descriptors come back to where
they were.

The app gets the descriptor limit of a desktop session (1024), so a server
that kept every connection would run the whole process out of descriptors.

Runs inside a private network namespace under its own Xvfb (see ./suite)."""
import re
import resource
import select
import socket
import threading
import time
import unittest
import urllib.request

from harness import AppSession, threads_and_fds, wait_for

FLOOD = 1000
SILENT, SLOW = 500, 250  # the rest: keep-alive, idle after one answer


def started_lines(session):
    return [line for line in session.log_text().splitlines() if line.endswith("][INFO] App Started")]


def desktop_fd_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


class Flood:
    """The connections, and a thread that keeps the slow ones dripping."""

    def __init__(self, port):
        self.socks = []
        self.slow = []
        self.stop = threading.Event()
        self.request = f"GET /index.html HTTP/1.1\r\nHost: localhost:{port}\r\nUser-Agent: slow\r\n\r\n".encode()
        # Connected side by side, so one slow handshake holds up no other.
        pending = {}
        for i in range(FLOOD):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            pending[s.fileno()] = (i, s)
        poller = select.poll()
        for fd in pending:
            poller.register(fd, select.POLLOUT)
        end = time.monotonic() + 20
        while pending and time.monotonic() < end:
            for fd, ev in poller.poll(1000):
                poller.unregister(fd)
                i, s = pending.pop(fd)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    s.close()
                    continue
                self.socks.append(s)
                if SILENT <= i < SILENT + SLOW:
                    self.slow.append([s, 0])
                elif i >= SILENT + SLOW:
                    s.send(f"GET / HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
        for _, s in pending.values():
            s.close()
        self.thread = threading.Thread(target=self._drip, daemon=True)
        self.thread.start()

    def _drip(self):
        while not self.stop.wait(1.0):
            for entry in self.slow:
                s, sent = entry
                if sent < len(self.request):
                    try:
                        s.send(self.request[sent:sent + 1])
                        entry[1] += 1
                    except OSError:
                        entry[1] = len(self.request)  # closed by the server

    def still_open(self):
        """How many of the connections the server has not closed."""
        n = 0
        for s in self.socks:
            try:
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
            except BlockingIOError:
                n += 1
            except OSError:
                pass
        return n

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for s in self.socks:
            s.close()


class UiServerFloodTest(unittest.TestCase):
    def test_window_reloads_and_server_answers_through_a_thousand_connections(self):
        app = AppSession(preexec=desktop_fd_limit)
        self.addCleanup(app.close)
        started = wait_for(lambda: started_lines(app), 60, "App Started")
        # The UI server's port, from the page's own address (the test build
        # also listens for a remote inspector).
        port = int(re.search(r"UI served at http://localhost:(\d+)/", app.log_text()).group(1))
        # Settled: the page's own connections to the server have timed out.
        time.sleep(6)
        threads0, fds0 = threads_and_fds(app.pid)

        flood = Flood(port)
        self.addCleanup(flood.close)
        opened = time.monotonic()
        # Reloaded from the page, so nothing here waits on the driver.
        app.execute("setTimeout(() => location.reload(), 0); return true;")
        wait_for(lambda: len(started_lines(app)) >= 2, 30, "App Started after the reload")
        reloaded = time.monotonic() - opened
        print(f"\n  {len(flood.socks)} connections open; reload under them: {reloaded:.1f} s", flush=True)
        self.assertGreaterEqual(len(flood.socks), FLOOD * 9 // 10)

        # Another client is answered at once, with the flood still open.
        t0 = time.monotonic()
        with urllib.request.urlopen(f"http://localhost:{port}/", timeout=5) as r:
            self.assertEqual(r.status, 200)
            self.assertIn(b"<html", r.read().lower())
        answered = time.monotonic() - t0
        print(f"  another GET: {answered * 1000:.0f} ms; flood connections still open: {flood.still_open()}",
              flush=True)
        self.assertTrue(app.alive())

        flood.close()

        def settled():
            t, f = threads_and_fds(app.pid)
            return t <= threads0 + 2 and f <= fds0 + 4
        wait_for(settled, 40, f"threads and descriptors back near {threads0}, {fds0} "
                              f"(now {threads_and_fds(app.pid)})")
        self.assertNotIn("Too many open files", app.stderr() + app.stdout())


if __name__ == "__main__":
    unittest.main(verbosity=2)
