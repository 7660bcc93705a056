"""Pieces only the fault scenarios share: a look at the page's console, at
a process's threads and descriptors, a device announced by python3-zeroconf,
and a simulated fleet run from a description. The app session, display and waiting come from
tests/lib/session.py.

Everything here runs inside the private namespaces of ./suite."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from session import (  # noqa: E402,F401
    APP, AUTOMATION_APP, BUILD, BUNDLE_ID, LOG_NAME, ROOT, TITLE, AppSession, Display, WebDriverError,
    find_window, free_port, press_keys, wait_for, wm_close)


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


class Fleet:
    """tests/fleet/fleet run from a description (a dict), until close()."""

    def __init__(self, description):
        self.dir = tempfile.mkdtemp(prefix="hm-fleet-")
        desc = os.path.join(self.dir, "fleet.json")
        with open(desc, "w") as f:
            json.dump(description, f)
        ready = os.path.join(self.dir, "ready")
        self.proc = subprocess.Popen([os.path.join(ROOT, "tests", "fleet", "fleet"), desc, "--control",
                                      "127.0.0.1:0", "--ready-file", ready], stdout=subprocess.DEVNULL)

        def up():
            try:
                with open(ready) as f:
                    return json.loads(f.read())
            except (OSError, ValueError):
                return None
        self.control = wait_for(up, 30, "the fleet")["control"]

    def reports(self, device):
        with urllib.request.urlopen(f"{self.control}/devices/{device}", timeout=5) as r:
            return json.loads(r.read()).get("reports") or []

    def close(self):
        self.proc.terminate()
        self.proc.wait(15)
        shutil.rmtree(self.dir, ignore_errors=True)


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
