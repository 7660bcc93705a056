#!/usr/bin/python3
"""Where the time of figure 4 goes: starts the fleet (1000 devices, announce
only) and the app with its log at debug level, and prints, from exec, when
the log first shows each stage and when the host had emitted and the store
had added 300 and 1000 devices.
    scripts/netns -- /usr/bin/python3 bench/discovery-scale/timeline.py [DEVICES]"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import benchlib as b  # noqa: E402
import run as scale  # noqa: E402

STAGES = ("MDNS browse started before the window", "App Started", "Starting MDNS browse",
          "Starting/Restarting MDNS scan")
COUNTED = ("MDNS_SCAN_ADD: ", "Add Device: ")


def main():
    b.require_namespace()
    if len(sys.argv) > 1:
        scale.N = int(sys.argv[1])
    scale.lan_sized_loopback()
    fleet = scale.start_fleet()
    marks = sorted({min(300, scale.N), scale.N})
    home = b.temp_home()
    log = b.log_file(home)
    seen, counts, at = {}, {c: 0 for c in COUNTED}, {}
    try:
        with b.Display() as d:
            t0 = time.monotonic()
            proc = subprocess.Popen([scale.APP], env=b.app_env(d.name, home, SCC_LOG_LEVEL="debug"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pos, next_report, progress = 0, 5.0, []
            try:
                while time.monotonic() < t0 + 120 and counts["Add Device: "] < scale.N:
                    try:
                        with open(log, encoding="utf-8", errors="replace") as f:
                            f.seek(pos)
                            chunk = f.read()
                    except OSError:
                        chunk = ""
                    cut = chunk.rfind("\n") + 1
                    pos += len(chunk[:cut].encode("utf-8", "replace"))
                    now = time.monotonic() - t0
                    for line in chunk[:cut].splitlines():
                        for s in STAGES:
                            if s in line and s not in seen:
                                seen[s] = now
                        for c in COUNTED:
                            if c in line:
                                counts[c] += 1
                                for m in marks:
                                    if counts[c] == m:
                                        at[(c, m)] = now
                    if now >= next_report:
                        progress.append(f"{now:7.2f} s  " + ", ".join(f"{counts[c]} {c.strip(': ')}" for c in COUNTED))
                        next_report += 5
                    time.sleep(0.005)
            finally:
                b.stop(proc)
    finally:
        b.stop(fleet)
        shutil.rmtree(home, ignore_errors=True)
    print("\n".join(progress))
    for s in STAGES:
        print(f"{seen.get(s, float('nan')):7.2f} s  {s}")
    for c in COUNTED:
        for m in marks:
            print(f"{at.get((c, m), float('nan')):7.2f} s  {m} x {c.strip(': ')}")


if __name__ == "__main__":
    main()
