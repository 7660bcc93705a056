#!/usr/bin/python3
"""Figure 1 for two builds of the app side by side: runs them alternately,
with the floor between, and prints each one's start-up and idle memory with
their ratios to the floor of the same run. For judging a change on a shared
machine, where a run of its own a few minutes later sees a different load.
Each one's CPU time per process until ready and anonymous memory per process
follow: steadier than wall time and PSS while other programs run WebKit too.
    scripts/netns -- /usr/bin/python3 bench/startup/ab.py APP_A APP_B [REPS]"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402

b = run.b


def main():
    b.require_namespace()
    apps = sys.argv[1:3]
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else b.REPS
    t = {a: [] for a in apps + ["floor"]}
    m = {a: [] for a in apps + ["floor"]}
    detail = {a: [] for a in apps + ["floor"]}
    try:
        run.run_floor()  # warm-up
    except SystemExit as e:
        print(f"  floor (warm-up): {e}", flush=True)
    for i in range(reps):
        order = apps + ["floor"] if i % 2 == 0 else ["floor"] + apps[::-1]
        for a in order:
            run.DETAIL = {}
            if a == "floor":
                try:
                    secs, kib = run.run_floor()
                except SystemExit as e:  # a floor window that crashed costs one sample, not the run
                    print(f"  floor: {e}", flush=True)
                    continue
            else:
                run.APP = a
                secs, kib = run.run_app()
            if secs is None:
                print(f"  {a}: no \"App Started\" within {run.TIMEOUT:.0f} s", flush=True)
                continue
            t[a].append(secs * 1000)
            m[a].append(kib / 1024)
            detail[a].append(run.DETAIL)
            print(f"  {a}: {secs * 1000:.0f} ms, {kib / 1024:.1f} MiB", flush=True)
    ft, fm = b.summary(t["floor"]), b.summary(m["floor"])
    for a in apps + ["floor"]:
        st, sm = b.summary(t[a]), b.summary(m[a])
        if not st:
            continue
        print(f"{a}: start-up {st['median']:.0f} ms ({st['min']:.0f} to {st['max']:.0f}, n={st['n']}) "
              f"{st['median'] / ft['median']:.2f}x; idle PSS {sm['median']:.1f} MiB "
              f"({sm['min']:.1f} to {sm['max']:.1f}) {sm['median'] / fm['median']:.2f}x")
        keys = sorted({k for d in detail[a] for k in d})
        print("  medians: " + ", ".join(
            f"{k} {b.summary([d.get(k, 0) for d in detail[a]])['median']:.{0 if k.startswith('cpu') else 1}f}"
            for k in keys))


if __name__ == "__main__":
    main()
