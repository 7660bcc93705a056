"""The harness the Python tests and benchmarks share: a private Xvfb, a free
loopback port, waiting, stopping a process, the process tree's memory, the
app's test build under WebKitWebDriver (spoken to directly over its HTTP
protocol), and finding a window, typing into it and closing it the
way a window manager does (a WM_DELETE_WINDOW message).

Import it with tests/lib on sys.path:
    sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
    from session import AppSession, Display, wait_for"""
import ctypes
import ctypes.util
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, os.environ.get("HM_TEST_BUILD", "build"))
APP = os.path.join(BUILD, "heliomark-control-center")
AUTOMATION_APP = os.path.join(BUILD, "heliomark-control-center-automation")
TITLE = "Heliomark Control Center"
BUNDLE_ID = "com.vellmar.heliomark-control-center"
LOG_NAME = TITLE + ".log"


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, grace=5.0):
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Display:
    """Xvfb on a display number it picks itself; `name` is ready on entry.
    For a display per app; a whole suite runs under scripts/with-display."""

    def __init__(self, screen="1920x1080"):
        self.screen = screen

    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{self.screen}x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()
        if self.name == ":":
            stop(self.proc)
            raise RuntimeError("Xvfb did not start")
        return self

    def __exit__(self, *exc):
        stop(self.proc, 10)


def log_file(home):
    return os.path.join(home, ".local", "state", BUNDLE_ID, LOG_NAME)


def descendants(pid):
    """pid and every process below it (by parent links in /proc)."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def tree_memory_kib(pid, field="Pss"):
    """Sum of one smaps_rollup field (Pss, Rss) over the process tree, in KiB."""
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def find_window(display, name, pid=None):
    """The first visible window on display whose title matches the regular
    expression name (and that process pid owns), or None."""
    cmd = ["xdotool", "search", "--onlyvisible"] + (["--pid", str(pid)] if pid else []) + ["--name", name]
    try:
        # bounded: a client holding the server grabbed would block the search for good
        out = subprocess.run(cmd, env={**os.environ, "DISPLAY": display}, capture_output=True, text=True,
                             timeout=20).stdout
    except subprocess.TimeoutExpired:
        return None
    ids = out.split()
    return int(ids[0]) if ids else None


def press_keys(display, wid, *keys, clear_modifiers=True):
    """Focuses window wid and types keys (xdotool names: alt+y, Return)."""
    env = {**os.environ, "DISPLAY": display}
    subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], env=env, check=True)
    subprocess.run(["xdotool", "key", *(["--clearmodifiers"] if clear_modifiers else []), *keys], env=env, check=True)


class WebDriverError(RuntimeError):
    pass


class AppSession:
    """The app's test build started by WebKitWebDriver, with its own HOME and
    display. The app inherits the driver's standard output and error, which
    go to files of their own."""

    def __init__(self, home=None, env=None, prepare_home=None, preexec=None, binary=None, screen="1920x1080"):
        """binary: what the driver starts instead of the test build itself,
        such as a wrapper script that runs it (the app is then found below
        the driver); screen: the display's size."""
        self.xvfb = Display(screen).__enter__()
        self.home = home or tempfile.mkdtemp(prefix="hm-faults-")
        self.own_home = home is None
        if prepare_home:
            prepare_home(self.home)
        e = {k: v for k, v in os.environ.items() if not k.startswith(("SCC_", "XDG_"))}
        e.update(HOME=self.home, DISPLAY=self.xvfb.name, WEBKIT_DISABLE_COMPOSITING_MODE="1")
        e.update(env or {})
        self.out_path = os.path.join(tempfile.gettempdir(), f"hm-faults-{os.getpid()}-{id(self)}.out")
        self.err_path = self.out_path[:-4] + ".err"
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=e,
                                       stdout=self.out, stderr=self.err, preexec_fn=preexec)
        self.session = None
        try:
            wait_for(self._driver_up, 15, "WebKitWebDriver")
            caps = {"capabilities": {"alwaysMatch": {
                "browserName": "heliomark-control-center-automation",
                "webkitgtk:browserOptions": {"binary": binary or AUTOMATION_APP, "args": []}}}}
            for attempt in (1, 2):  # a session start can fail on a loaded machine
                try:
                    self.session = self._call("POST", "/session", caps)["sessionId"]
                    break
                except WebDriverError:
                    if attempt == 2:
                        raise
                    time.sleep(1)
            self.pid = self._app_pid()
        except BaseException:
            self.close()
            raise

    # -- WebDriver -------------------------------------------------------
    def _driver_up(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def _call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    def execute(self, script, *args, timeout=60):
        return self._call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)},
                          timeout)

    def _app_pid(self):
        """The app: the process below the driver running the test build."""
        def find():
            for pid in descendants(self.driver.pid):
                try:
                    if pid != self.driver.pid and os.readlink(f"/proc/{pid}/exe") == os.path.realpath(AUTOMATION_APP):
                        return pid
                except OSError:
                    pass
            return None
        return wait_for(find, 15, "the app process")

    # -- what the app wrote ----------------------------------------------
    @property
    def log_dir(self):
        return os.path.dirname(self.log_file)

    @property
    def log_file(self):
        return log_file(self.home)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def log_text(self):
        try:
            with open(self.log_file, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def alive(self):
        try:
            os.kill(self.pid, 0)
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (ProcessLookupError, FileNotFoundError):
            return False

    def close(self):
        if self.session:
            try:
                self._call("DELETE", f"/session/{self.session}", timeout=15)
            except (OSError, WebDriverError):
                pass
            self.session = None
        stop(self.driver, 10)
        pid = getattr(self, "pid", None)
        if pid and self.alive():
            os.kill(pid, 9)
        self.out.close()
        self.err.close()
        self.xvfb.__exit__(None, None, None)
        for p in (self.out_path, self.err_path):
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


_x11 = None


def _xlib():
    # Loaded on first use: benchmarks import this module without needing libX11's ctypes set-up.
    global _x11
    if _x11 is None:
        x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        _x11 = x
    return _x11


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
        ("pad", ctypes.c_char * 96),
    ]


def wm_close(display_name: str, window: int) -> None:
    x11 = _xlib()
    dpy = x11.XOpenDisplay(display_name.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        ev = _ClientMessage()
        ev.type = 33  # ClientMessage
        ev.send_event = 1
        ev.display = dpy
        ev.window = window
        ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)
