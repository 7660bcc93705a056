"""Shared pieces of the benchmarks: a virtual display, process-tree memory,
medians and the result files that scripts/bench turns into REPORT.md."""
import json
import os
import signal
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "build")
RESULTS = os.environ.get("HM_BENCH_RESULTS", os.path.join(BUILD, "bench-results"))
REPS = int(os.environ.get("HM_BENCH_REPS", "5"))
BUNDLE_ID = "com.vellmar.heliomark-control-center"
TITLE = "Heliomark Control Center"


def require_namespace():
    if os.environ.get("HM_NETNS_INSIDE") != "1":
        raise SystemExit("run inside scripts/netns")


class Display:
    """Xvfb on a display number it picks itself."""

    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()
        return self

    def __exit__(self, *exc):
        stop(self.proc)


def stop(proc, grace=5.0):
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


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


def app_env(display, home, **extra):
    env = dict(os.environ)
    for k in ("XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "SCC_LOG_LEVEL"):
        env.pop(k, None)
    env.update(HOME=home, DISPLAY=display, WEBKIT_DISABLE_COMPOSITING_MODE="1")
    env.update(extra)
    return env


def log_file(home):
    return os.path.join(home, ".local", "state", BUNDLE_ID, f"{TITLE}.log")


def wait_until(fn, timeout, step=0.002):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(step)
    return None


def summary(samples):
    if not samples:
        return None
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples), "n": len(samples)}


def figure(fid, title, unit, what, app=None, floor=None, floor_name="", target="", ratio_kind="app/floor",
           reason=None, note=None, extra=None):
    """One row of the report. app/floor are lists of samples; reason marks it not measured."""
    return {"id": fid, "title": title, "unit": unit, "what": what, "app": summary(app or []),
            "floor": summary(floor or []), "floor_name": floor_name, "target": target,
            "ratio_kind": ratio_kind, "reason": reason, "note": note, "extra": extra or {}}


def write_results(name, figures, about):
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, name + ".json"), "w") as f:
        json.dump({"bench": name, "about": about, "figures": figures}, f, indent=1)


def temp_home():
    return tempfile.mkdtemp(prefix="hm-bench-")
