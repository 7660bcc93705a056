#!/usr/bin/python3
"""Start-up and idle memory of the app against a minimal WebKitGTK window.

Start-up: wall time from exec until the page's "App Started" line is in the
app's log file (the UI is mounted and talks to the host), against exec of
floor.c until its one-line page from loopback has finished loading.
Idle memory: PSS summed over the whole process tree (host, web and network
processes), 2 s after that point, for both. One warm-up run each, then
alternating runs, each with a fresh HOME."""
import os
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import benchlib as b  # noqa: E402

APP = os.path.join(b.BUILD, "heliomark-control-center")
FLOOR = os.path.join(b.BUILD, "bench", "startup", "floor")
SETTLE = 2.0
TIMEOUT = 30.0
# When a dict, once() also fills it with each kind of process's CPU time until
# ready ("cpu host", ms) and its anonymous memory after SETTLE ("anon web",
# MiB): unlike PSS, neither moves when another program maps the same libraries.
DETAIL = None
KINDS = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}
HZ = os.sysconf("SC_CLK_TCK")


def _by_kind(root, read):
    out = {}
    for p in b.descendants(root):
        try:
            with open(f"/proc/{p}/comm") as f:
                kind = "host" if p == root else KINDS.get(f.read().strip(), "other")
            out[kind] = out.get(kind, 0) + read(p)
        except (OSError, ValueError, IndexError):
            pass
    return out


def _cpu_ms(p):
    with open(f"/proc/{p}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / HZ


def _anon_mib(p):
    with open(f"/proc/{p}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1]) / 1024
    return 0


def run_app():
    with b.Display() as d:
        return app_once(d.name)


def run_floor():
    with b.Display() as d:
        return floor_once(d.name)


def once(cmd, display, ready, stdout=subprocess.DEVNULL):
    """Starts cmd with a fresh HOME: (seconds until ready(proc, home), PSS of
    its process tree SETTLE seconds later in KiB), or (None, None)."""
    home = b.temp_home()
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=b.app_env(display, home), stdout=stdout, stderr=subprocess.DEVNULL)
    try:
        if not ready(proc, home):
            return None, None
        elapsed = time.monotonic() - t0
        if DETAIL is not None:
            DETAIL.update({f"cpu {k}": v for k, v in _by_kind(proc.pid, _cpu_ms).items()})
        time.sleep(SETTLE)
        if DETAIL is not None:
            DETAIL.update({f"anon {k}": v for k, v in _by_kind(proc.pid, _anon_mib).items()})
        return elapsed, b.tree_memory_kib(proc.pid)
    finally:
        b.stop(proc)
        shutil.rmtree(home, ignore_errors=True)


def app_once(display):
    def started(log):
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                return "App Started" in f.read()
        except OSError:
            return False

    def ready(proc, home):
        log = b.log_file(home)
        return b.wait_until(lambda: started(log), TIMEOUT)

    return once([APP], display, ready)


def floor_once(display):
    def ready(proc, home):
        r, _, _ = select.select([proc.stdout], [], [], TIMEOUT)
        line = proc.stdout.readline().strip() if r else b""
        if line != b"loaded":
            raise SystemExit(f"the floor window did not load its page ({line!r}, exit {proc.poll()})")
        return True

    return once([FLOOR], display, ready, stdout=subprocess.PIPE)


def main():
    b.require_namespace()
    app_t, app_m, floor_t, floor_m = [], [], [], []
    reason = None
    # Each run gets a fresh display: the accessibility bus a run leaves on the
    # display points into that run's deleted HOME and breaks the next sandbox.
    run_floor()  # warm-up: disk caches, fontconfig
    if run_app()[0] is None:
        reason = '"App Started" never appeared in the app\'s log within 30 s'
    for i in range(b.REPS):
        order = (run_app, run_floor) if i % 2 == 0 else (run_floor, run_app)
        for fn in order:
            if fn is run_app and reason:
                continue
            t, m = fn()
            if fn is run_floor:
                floor_t.append(t * 1000)
                floor_m.append(m / 1024)
            elif t is not None:
                app_t.append(t * 1000)
                app_m.append(m / 1024)
            print(f"  {fn.__name__}: {t} s, {m} KiB", flush=True)
    figs = [
        b.figure("1a", "Start-up: exec to \"App Started\"", "ms",
                 "exec until the line is in the log; floor: exec until its page has loaded",
                 app_t, floor_t, "minimal WebKitGTK window of the app's size, one-line page from loopback", "<= 1.25x",
                 reason=reason),
        b.figure("1b", "Idle memory: PSS of the process tree", "MiB",
                 "host + web + network processes, 2 s after start-up", app_m, floor_m,
                 "same minimal window", "<= 1.25x", reason=reason),
    ]
    b.write_results("startup", figs, __doc__)


if __name__ == "__main__":
    main()
