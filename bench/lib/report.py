#!/usr/bin/python3
"""Writes bench/REPORT.md from the result files of one scripts/bench run."""
import datetime
import json
import os
import platform
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import benchlib as b  # noqa: E402
import registry  # noqa: E402

# Every figure the report must hold, in order, with the bench that measures it.
EXPECTED = registry.figures()


def fmt(v):
    if v is None:
        return "-"
    a = abs(v)
    return f"{v:,.0f}" if a >= 100 else f"{v:.1f}" if a >= 10 else f"{v:.2f}" if a >= 0.1 else f"{v:.3f}"


def cell(s, unit):
    if not s:
        return "-"
    return f"{fmt(s['median'])} {unit} ({fmt(s['min'])} to {fmt(s['max'])}, n={s['n']})"


def verdict(f):
    """(ratio text, met) for one figure."""
    m = re.match(r"([<>]=?)\s*([\d.]+)\s*(x|ms|s)?", f["target"] or "")
    app = f["app"]["median"] if f["app"] else None
    floor = f["floor"]["median"] if f["floor"] else None
    ratio = app / floor if app is not None and floor else None
    if not m or app is None:
        return ratio, None
    op, limit, kind = m.group(1), float(m.group(2)), m.group(3)
    value = ratio if kind == "x" else app
    if value is None:
        return ratio, None
    met = {"<": value < limit, "<=": value <= limit, ">": value > limit, ">=": value >= limit}[op]
    return ratio, met


def machine():
    try:
        webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                                text=True).stdout.strip()
    except OSError:
        webkit = "?"
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    return (f"{platform.platform()}, {os.cpu_count()} CPUs, WebKitGTK {webkit}, "
            f"load average at the end {' '.join(load)}")


def main():
    results = {}
    for name in os.listdir(b.RESULTS) if os.path.isdir(b.RESULTS) else []:
        if name.endswith(".json"):
            with open(os.path.join(b.RESULTS, name)) as f:
                r = json.load(f)
            results[r["bench"]] = r
    failures = {}
    for name in os.listdir(b.RESULTS) if os.path.isdir(b.RESULTS) else []:
        if name.endswith(".failed"):
            with open(os.path.join(b.RESULTS, name)) as f:
                failures[name[:-7]] = f.read().strip()

    rows, misses, sections = [], [], []
    for bench, fid, title, target in EXPECTED:
        r = results.get(bench)
        f = next((x for x in r["figures"] if x["id"] == fid), None) if r else None
        if f is None:
            reason = failures.get(bench, "benchmark did not run")
            rows.append(f"| {fid} | {title} | not measured: {reason} | | | {target} | - |")
            misses.append((fid, title, "not measured: " + reason))
            continue
        if f["reason"]:
            rows.append(f"| {fid} | {f['title']} | not measured: {f['reason']} | "
                        f"{cell(f['floor'], f['unit'])} | | {f['target']} | - |")
            misses.append((fid, f["title"], "not measured: " + f["reason"]))
            continue
        ratio, met = verdict(f)
        mark = "yes" if met else "-" if met is None else "**no**"
        floor = f"{cell(f['floor'], f['extra'].get('floor_unit', f['unit']))}" if f["floor"] else "-"
        rows.append(f"| {fid} | {f['title']} | {cell(f['app'], f['unit'])} | {floor} | "
                    f"{fmt(ratio) + 'x' if ratio is not None else '-'} | {f['target']} | {mark} |")
        if met is False:
            misses.append((fid, f["title"], f"median {fmt(f['app']['median'])} {f['unit']}"
                           + (f", ratio {fmt(ratio)}x" if ratio is not None else "")))
    for bench in dict.fromkeys(e[0] for e in EXPECTED):
        r = results.get(bench)
        if not r:
            continue
        lines = [f"### {bench}", "", r["about"].strip(), ""]
        for f in r["figures"]:
            bits = [f"- {f['id']}: {f['what']}."]
            if f["floor_name"]:
                bits.append(f"Floor/peer: {f['floor_name']}.")
            if f.get("note"):
                bits.append(f["note"] + ".")
            lines.append(" ".join(bits))
        sections.append("\n".join(lines))

    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = [
        "# Benchmark report",
        "",
        f"Written by `scripts/bench` on {now}; {machine()}.",
        f"Each value is the median of {b.REPS} repetitions (or of the samples named), followed by the "
        "spread (lowest to highest) and the number of samples. The floor or peer is measured in the same "
        "run on the same machine; the ratio is this app's median over the floor's median. Absolute times "
        "on a shared machine vary; the ratios are what count.",
        "",
        "| # | figure | this app | floor / peer | ratio | target | met |",
        "|---|---|---|---|---|---|---|",
        *rows,
        "",
        "## Figures that miss their target or were not measured",
        "",
        *([f"- {fid} {title}: {why}" for fid, title, why in misses] or ["None."]),
        "",
        "## What each benchmark measures",
        "",
        "\n\n".join(sections),
        "",
    ]
    with open(os.path.join(b.ROOT, "bench", "REPORT.md"), "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
