#!/usr/bin/python3
"""Discovery at scale: 1000 simulated devices (tests/fleet, announce only, on
loopback) are announced before anything browses. The app (its product build,
started directly, fresh HOME) is timed from exec until its log holds the
300th and the 1000th "Add Device" line (the store has added the device); its
CPU seconds (host process) are read at that point. The peer is an independent
browser (python3-zeroconf, peer.py) resolving the same fleet, timed from exec
until it has resolved 300 and 1000 instances. Alternating runs against the
same fleet in the same namespace, whose loopback has a LAN's MTU (1500).
The discovery engineer's bench/discovery adds the engine alone: its
mdns_browse_bench (the host's browse command with the embedded Avahi engine,
no window, no store) from the call until all 1000 were emitted, with its CPU
seconds, against bench/discovery/zeroconf_browse.py on the same fleet, and
a "Rescan" of 300 devices: once the engine alone has listed them, the time
from mdns_rescan until it has confirmed every one again.
Beside avahi-daemon: the app timed as for 4a on a fleet announced while
Debian's avahi-daemon (tests/mdns/avahi-daemon) ran in the same namespace,
as on a desktop, alternating with runs without it.
  run.py                    every figure
  run.py --beside-daemon    only 4a and 4l (the app with and without the daemon)"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import benchlib as b  # noqa: E402

N = 1000
MARKS = (300, 1000)
APP = os.path.join(b.BUILD, "heliomark-control-center")
HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        s = f.read()
    fields = s[s.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def start_fleet(count=N):
    desc = {"serve": False, "generate": {
        "count": count, "name": "Amp {i}", "id": "amp-{i}", "host": "amp-{i}.local.", "ipv4": "127.0.1.1", "port": 8080,
        "start": 1, "txt": {"serial": "SN{i}", "vendor_id": "1", "software_id": "13", "firmware_version": "1.0.0"}}}
    fleet = subprocess.Popen(["/usr/bin/python3", os.path.join(b.ROOT, "tests", "fleet", "fleet"), "-",
                              "--control", "127.0.0.1:0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    fleet.stdin.write(json.dumps(desc))
    fleet.stdin.close()
    ready = json.loads(fleet.stdout.readline())
    if not ready.get("ready"):
        raise SystemExit("the fleet did not start")
    return fleet


def run_app():
    home = b.temp_home()
    log = b.log_file(home)
    times, cpu = {}, None
    with b.Display() as d:
        t0 = time.monotonic()
        err = open(os.path.join(home, "app-output.txt"), "w+")
        proc = subprocess.Popen([APP], env=b.app_env(d.name, home), stdout=err, stderr=subprocess.STDOUT)
        try:
            end = t0 + 150
            pos, count = 0, 0
            while len(times) < len(MARKS) and time.monotonic() < end:
                if proc.poll() is not None:
                    err.seek(0)
                    raise SystemExit(f"the app exited ({proc.returncode}) at {count} devices: {err.read()[-2000:]}")
                try:
                    with open(log, encoding="utf-8", errors="replace") as f:
                        f.seek(pos)
                        chunk = f.read()
                        cut = chunk.rfind("\n") + 1
                        pos += len(chunk[:cut].encode("utf-8", "replace"))
                        count += chunk[:cut].count("Add Device: ")
                except OSError:
                    pass
                now = time.monotonic()
                for m in MARKS:
                    if count >= m and m not in times:
                        times[m] = now - t0
                if len(times) == len(MARKS):
                    cpu = cpu_seconds(proc.pid)
                time.sleep(0.01)
        finally:
            b.stop(proc)
            shutil.rmtree(home, ignore_errors=True)
    return times, cpu


def run_peer():
    t0 = time.monotonic()
    out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "peer.py"), str(N), *map(str, MARKS)],
                         capture_output=True, text=True, timeout=320)
    times = {}
    for line in out.stdout.splitlines():
        n, s = line.split()
        times[int(n)] = float(s)
    cpu = None
    return times, cpu, time.monotonic() - t0


ENGINE = os.path.join(b.BUILD, "bench", "discovery", "mdns_browse_bench")


def run_json(cmd, timeout, want=N):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 20).stdout
        line = [x for x in out.splitlines() if x.startswith("{")][-1]
        r = json.loads(line)
        return r if r.get("found", 0) >= want else None
    except (subprocess.TimeoutExpired, IndexError, ValueError):
        return None


def lan_sized_loopback():
    """Loopback's MTU of 65536 lets Avahi fill query packets with over a
    thousand questions; python3-zeroconf drops every packet over 8966 bytes,
    so those questions went unanswered until Avahi's back-off asked again.
    A LAN has 1500."""
    subprocess.run(["ip", "link", "set", "lo", "mtu", "1500"], check=True)


def start_daemon():
    """The desktop's mDNS daemon, up before the fleet announces."""
    log = open(os.path.join(b.temp_home(), "avahi-daemon.log"), "w+")
    daemon = subprocess.Popen([os.path.join(b.ROOT, "tests", "mdns", "avahi-daemon")], stdout=subprocess.DEVNULL,
                              stderr=log)
    up = b.wait_until(lambda: daemon.poll() is not None or "Server startup complete" in open(log.name).read(), 20)
    if not up or daemon.poll() is not None:
        raise SystemExit("avahi-daemon did not start: " + open(log.name).read()[-2000:])
    return daemon, log


def on_fresh_fleet(run, daemon=False):
    """Runs a browser once on a fresh fleet, with avahi-daemon running from
    before the fleet when asked."""
    d = start_daemon() if daemon else None
    try:
        fleet = start_fleet()
        try:
            time.sleep(2)  # the fleet's own announcements are over
            return run()
        finally:
            b.stop(fleet)
    finally:
        if d:
            b.stop(d[0])
            d[1].close()
            shutil.rmtree(os.path.dirname(d[1].name), ignore_errors=True)


def app_beside_daemon(app, beside, without=True):
    """One run of the app with the daemon (4l), after one without it (4a's
    fresh samples) when asked."""
    for daemon in (False, True) if without else (True,):
        t, _ = on_fresh_fleet(run_app, daemon)
        if 300 in t:
            (beside if daemon else app[("fresh", 300)]).append(t[300])
        print(f"  app, fresh{', beside avahi-daemon' if daemon else ''}: {t}", flush=True)


def figure_4l(beside, without):
    note = None
    if beside and without:
        med = statistics.median(beside)
        note = (f"median {'within or below' if med <= max(without) else 'above'} 4a's spread in this run "
                f"({min(without):.2f} to {max(without):.2f} s)")
    return b.figure("4l", "Discovery beside avahi-daemon: app start until 300 devices in the store", "s",
                    "as 4a (fresh fleet, 300 devices), with avahi-daemon running in the same namespace since before "
                    "the fleet announced", beside, without, "4a: the same app without the daemon, same run",
                    "<= 1.1x", reason="no run found 300 devices" if not beside else None, note=note)


def beside_daemon_only():
    app = {("fresh", 300): []}
    beside = []
    for _ in range(b.REPS):
        app_beside_daemon(app, beside)
    figs = [
        b.figure("4a", "Discovery: app start until 300 devices in the store", "s",
                 "exec until the 300th \"Add Device\" line in the app's log, fresh fleet", app[("fresh", 300)]),
        figure_4l(beside, app[("fresh", 300)]),
    ]
    b.write_results("discovery", figs, __doc__)


MODES = ("fresh", "second")


def in_both_modes(run):
    """Runs a browser on a fresh fleet, then again on the same fleet 2 s
    later: {mode: result}."""
    fleet = start_fleet()
    try:
        time.sleep(2)  # the fleet's own announcements are over
        out = {}
        for mode in MODES:
            if mode == "second":
                time.sleep(2)
            out[mode] = run()
        return out
    finally:
        b.stop(fleet)


RESCAN_N = 300


def run_rescan():
    """The engine alone lists RESCAN_N devices of a settled fleet, then
    rescans: seconds until every one was confirmed again, or None."""
    fleet = start_fleet(RESCAN_N)
    try:
        time.sleep(2)
        r = run_json([ENGINE, str(RESCAN_N), "30", "rescan"], 60, RESCAN_N)
        print(f"  engine alone, rescan of {RESCAN_N}: {r}", flush=True)
        return r["rescan_seconds"] if r and r.get("rescan_seconds", -1) >= 0 else None
    finally:
        b.stop(fleet)


def main():
    b.require_namespace()
    lan_sized_loopback()
    if sys.argv[1:] == ["--beside-daemon"]:
        return beside_daemon_only()
    app = {(mode, m): [] for mode in MODES for m in MARKS}
    peer = {(mode, m): [] for mode in MODES for m in MARKS}
    cpu = []
    engine = {mode: [] for mode in MODES}
    engine_first = {mode: [] for mode in MODES}
    zc = {mode: [] for mode in MODES}
    zc_first = {mode: [] for mode in MODES}
    engine_cpu, zc_cpu = [], []
    engine_missing = {mode: 0 for mode in MODES}
    rescan, rescan_missing = [], 0
    beside = []
    reason = None
    for i in range(b.REPS):
        app_beside_daemon(app, beside, without=False)
        for which in (("app", "peer") if i % 2 == 0 else ("peer", "app")):
            if which == "app":
                got = in_both_modes(run_app)
                for mode, (t, c) in got.items():
                    if len(t) < len(MARKS):
                        reason = (f"the app's store held fewer than {min(m for m in MARKS if m not in t)} devices "
                                  f"after 150 s ({mode} fleet)")
                    for m in t:
                        app[(mode, m)].append(t[m])
                    if c is not None and mode == "fresh":
                        cpu.append(c)
                    print(f"  app, {mode}: {t}", flush=True)
            else:
                got = in_both_modes(run_peer)
                for mode, (t, _, _) in got.items():
                    for m in t:
                        peer[(mode, m)].append(t[m])
                    print(f"  peer, {mode}: {t}", flush=True)
        # The engine alone (bench/discovery), against zeroconf measured the same way.
        for which in (("engine", "zeroconf") if i % 2 == 0 else ("zeroconf", "engine")):
            if which == "engine":
                got = in_both_modes(lambda: run_json([ENGINE, str(N), "30"], 30))
                for mode, e in got.items():
                    if e:
                        engine[mode].append(e["seconds"])
                        engine_first[mode].append(1000 * e["first_seconds"])
                        if mode == "fresh":
                            engine_cpu.append(e["cpu_seconds"])
                    else:
                        # A run that did not finish counts with the limit: a lower bound.
                        engine[mode].append(30.0)
                        engine_missing[mode] += 1
                    print(f"  engine alone, {mode}: {e}", flush=True)
            else:
                got = in_both_modes(lambda: run_json(["/usr/bin/python3", os.path.join(
                    b.ROOT, "bench", "discovery", "zeroconf_browse.py"), str(N), "30"], 30))
                for mode, z in got.items():
                    if z:
                        zc[mode].append(z["seconds"])
                        zc_first[mode].append(1000 * z["first_seconds"])
                        if mode == "fresh":
                            zc_cpu.append(z["cpu_seconds"])
                    print(f"  zeroconf, {mode}: {z}", flush=True)
        r = run_rescan()
        if r is None:
            rescan_missing += 1
        else:
            rescan.append(r)
    peer_name = "independent browser (python3-zeroconf) resolving the same fleet"
    zc_name = "python3-zeroconf (bench/discovery/zeroconf_browse.py), same fleet"

    def missing(mode):
        n = engine_missing[mode]
        return f"{n} of {b.REPS} runs did not find all devices within 30 s; they count as 30 s" if n else None

    figs = [
        b.figure("4a", "Discovery: app start until 300 devices in the store", "s",
                 "exec until the 300th \"Add Device\" line in the app's log, fresh fleet", app[("fresh", 300)],
                 peer[("fresh", 300)], peer_name, "<= 1.2x", reason=reason if not app[("fresh", 300)] else None),
        b.figure("4b", "Discovery: app start until 1000 devices in the store", "s",
                 "exec until the 1000th \"Add Device\" line, fresh fleet", app[("fresh", 1000)],
                 peer[("fresh", 1000)], peer_name, "<= 1.2x", reason=reason if not app[("fresh", 1000)] else None),
        b.figure("4c", "Discovery: host CPU seconds until 1000 devices", "s",
                 "user + system CPU of the app's host process at the 1000th device, fresh fleet", cpu, None, "",
                 "(reported)", reason=reason if not cpu else None),
        b.figure("4d", "Discovery engine alone: browse until 1000 emitted", "s",
                 "bench/discovery's mdns_browse_bench from the call until every device was emitted, fresh fleet",
                 engine["fresh"], zc["fresh"], zc_name, "<= 1.2x", note=missing("fresh")),
        b.figure("4e", "Discovery engine alone: CPU seconds until 1000 emitted", "s",
                 "user + system CPU of mdns_browse_bench, fresh fleet", engine_cpu, zc_cpu,
                 "python3-zeroconf's CPU seconds, same runs", "(reported)",
                 reason="no run found all devices within 30 s" if not engine_cpu else None),
        b.figure("4f", "Discovery, second browse: app start until 300 devices in the store", "s",
                 "as 4a, on a fleet browsed 2 s before by the same browser", app[("second", 300)],
                 peer[("second", 300)], peer_name, "<= 1.2x",
                 reason=reason if not app[("second", 300)] else None),
        b.figure("4g", "Discovery, second browse: app start until 1000 devices in the store", "s",
                 "as 4b, on a fleet browsed 2 s before by the same browser", app[("second", 1000)],
                 peer[("second", 1000)], peer_name, "<= 1.2x",
                 reason=reason if not app[("second", 1000)] else None),
        b.figure("4h", "Discovery engine alone, second browse: browse until 1000 emitted", "s",
                 "as 4d, on a fleet browsed 2 s before by the same browser", engine["second"], zc["second"],
                 zc_name, "<= 1.2x", note=missing("second")),
        b.figure("4i", "Discovery engine alone: browse until the first device, fresh fleet", "ms",
                 "mdns_browse_bench from the call until the first MDNS_SCAN_ADD", engine_first["fresh"],
                 zc_first["fresh"], "python3-zeroconf from its start until its first resolved device, same fleet",
                 "<= 300 ms", reason="no run emitted a device" if not engine_first["fresh"] else None),
        b.figure("4j", "Discovery engine alone: \"Rescan\" of 300 devices until all confirmed again", "s",
                 "mdns_browse_bench lists 300 devices of a settled fleet, then from mdns_rescan until the engine's "
                 "\"seen again after the rescan\" line for the 300th", rescan, None, "", "<= 1.5 s",
                 reason="no run confirmed every device within 30 s" if not rescan else None,
                 note=(f"{rescan_missing} of {b.REPS} runs did not confirm every device within 30 s"
                       if rescan and rescan_missing else None)),
        figure_4l(beside, app[("fresh", 300)]),
    ]
    b.write_results("discovery", figs, __doc__)


if __name__ == "__main__":
    main()
