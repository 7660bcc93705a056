"""Pieces the fault scenarios share: the app's test build under
WebKitWebDriver (spoken to directly over its HTTP protocol), a device
announced by python3-zeroconf, and a look at a process's threads and
descriptors.

Everything here runs inside the private namespaces of ./suite."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
from xsession import Display, wait_for  # noqa: E402,F401

BUILD = os.path.join(ROOT, os.environ.get("HM_TEST_BUILD", "build"))
APP = os.path.join(BUILD, "heliomark-control-center")
AUTOMATION_APP = os.path.join(BUILD, "heliomark-control-center-automation")
TITLE = "Heliomark Control Center"
BUNDLE_ID = "com.vellmar.heliomark-control-center"
LOG_NAME = TITLE + ".log"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(RuntimeError):
    pass


class AppSession:
    """The app's test build started by WebKitWebDriver, with its own HOME and
    display. The app inherits the driver's standard output and error, which
    go to files of their own."""

    def __init__(self, home=None, env=None, prepare_home=None, preexec=None):
        self.xvfb = Display().__enter__()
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
                "webkitgtk:browserOptions": {"binary": AUTOMATION_APP, "args": []}}}}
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
        """The app: the driver's child running the test build."""
        def find():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(AUTOMATION_APP):
                        with open(f"/proc/{pid}/stat") as f:
                            ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                        if ppid == self.driver.pid:
                            return int(pid)
                except OSError:
                    pass
            return None
        return wait_for(find, 15, "the app process")

    # -- what the app wrote ----------------------------------------------
    @property
    def log_dir(self):
        return os.path.join(self.home, ".local", "state", BUNDLE_ID)

    @property
    def log_file(self):
        return os.path.join(self.log_dir, LOG_NAME)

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
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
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


# Wraps the page's console so that a test can read what it printed.
CONSOLE_TAP = """
if (!window.__faultsConsole) {
  window.__faultsConsole = [];
  for (const k of ['log', 'debug', 'info', 'warn', 'error']) {
    const original = console[k].bind(console);
    console[k] = (...a) => { window.__faultsConsole.push(a.map(String).join(' ')); original(...a); };
  }
}
return true;
"""
CONSOLE_READ = "return window.__faultsConsole || [];"


def threads_and_fds(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


class Announcer:
    """Devices announced on loopback by python3-zeroconf, an mDNS stack
    independent of the app's."""

    def __init__(self):
        from zeroconf import IPVersion, Zeroconf
        self.zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
        self.infos = []

    def add(self, name, serial, address="127.0.1.40", port=8080):
        from zeroconf import ServiceInfo
        info = ServiceInfo("_velconnect._tcp.local.", f"{name}._velconnect._tcp.local.",
                           addresses=[socket.inet_aton(address)], port=port,
                           properties={"vendor_id": "1", "software_id": "1", "model_id": "1001",
                                       "vendor": "Dravon", "model": "HM 4", "serial": serial,
                                       "firmware_version": "2.1.0"},
                           server=f"{name.lower().replace(' ', '-')}.local.")
        self.zc.register_service(info, cooperating_responders=True)
        self.infos.append(info)

    def close(self):
        for info in self.infos:
            try:
                self.zc.unregister_service(info)
            except Exception:
                pass
        self.zc.close()
