"""What only the benchmarks share: medians, figures and the result files
that scripts/bench turns into REPORT.md; the display, process-tree memory
and the app's pieces come from tests/lib/session.py."""
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "lib"))
from session import (  # noqa: E402,F401
    BUNDLE_ID, ROOT, TITLE, Display, descendants, free_port, log_file, stop, tree_memory_kib)

BUILD = os.path.join(ROOT, "build")
RESULTS = os.environ.get("HM_BENCH_RESULTS", os.path.join(BUILD, "bench-results"))
REPS = int(os.environ.get("HM_BENCH_REPS", "5"))


def require_namespace():
    if os.environ.get("HM_NETNS_INSIDE") != "1":
        raise SystemExit("run inside scripts/netns")


def app_env(display, home, **extra):
    env = dict(os.environ)
    for k in ("XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "SCC_LOG_LEVEL"):
        env.pop(k, None)
    env.update(HOME=home, DISPLAY=display, WEBKIT_DISABLE_COMPOSITING_MODE="1")
    env.update(extra)
    return env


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
