#!/usr/bin/python3
"""The window closed while the UI server is busy answering: the process must
end cleanly. At exit the HTTP library's own data goes away; a server thread
still parsing a request then crashed the app (status -11 instead of 0).

Runs inside a private network namespace under its own Xvfb (see ./suite)."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import APP, BUNDLE_ID, LOG_NAME, TITLE, Display, find_window, wait_for, wm_close


def hammer(port, stop):
    """Requests back to back, a hundred on a connection, until stopped: a
    server thread is nearly always parsing one."""
    one = f"GET /index.html HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode()
    last = f"GET /index.html HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n\r\n".encode()
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(one * 99 + last)
                while s.recv(1 << 20) and not stop.is_set():
                    pass
        except OSError:
            pass


class ExitUnderRequestsTest(unittest.TestCase):
    def test_closing_the_window_while_requests_keep_coming_ends_the_app_cleanly(self):
        display = Display().__enter__()
        self.addCleanup(display.__exit__, None, None, None)
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                home = tempfile.mkdtemp(prefix="hm-exit-")
                self.addCleanup(shutil.rmtree, home, True)
                env = {k: v for k, v in os.environ.items() if not k.startswith(("SCC_", "XDG_"))}
                env.update(HOME=home, DISPLAY=display.name, WEBKIT_DISABLE_COMPOSITING_MODE="1")
                log = os.path.join(home, ".local", "state", BUNDLE_ID, LOG_NAME)
                with open(os.path.join(home, "app.out"), "wb") as out:
                    app = subprocess.Popen([APP], env=env, stdout=out, stderr=subprocess.STDOUT)
                self.addCleanup(lambda a=app: a.poll() is None and (a.kill(), a.wait()))

                def started():
                    try:
                        with open(log, "rb") as f:
                            text = f.read()
                            served = re.search(rb"UI served at http://localhost:(\d+)/", text)
                            return served if served and b"App Started" in text else None
                    except FileNotFoundError:
                        return None
                port = int(wait_for(started, 60, "App Started").group(1))
                window = wait_for(lambda: find_window(display.name, f"^{TITLE}$", app.pid), 60, "the window")
                stop = threading.Event()
                workers = [threading.Thread(target=hammer, args=(port, stop), daemon=True) for _ in range(16)]
                for w in workers:
                    w.start()
                try:
                    time.sleep(1)  # the requests get going
                    wm_close(display.name, window)
                    status = app.wait(60)
                finally:
                    stop.set()
                    for w in workers:
                        w.join(5)
                with open(os.path.join(home, "app.out"), "rb") as f:
                    tail = f.read()[-2000:].decode(errors="replace")
                self.assertEqual(status, 0, tail)


if __name__ == "__main__":
    unittest.main(verbosity=2)
