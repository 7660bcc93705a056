#!/usr/bin/python3
"""UI server figure: runs bench/uiserver's benchmark (its own files) several
times and keeps, per run, the requests per second served with per-request
decompression and the raw Brotli decompression rate of the same bytes."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import benchlib as b  # noqa: E402

EXE = os.path.join(b.BUILD, "bench", "uiserver", "uiserver_bench")


def main():
    b.require_namespace()
    served, floor, plain = [], [], []
    header = ""
    for _ in range(b.REPS):
        run = subprocess.run([EXE], capture_output=True, text=True, check=True, timeout=120)
        out = run.stdout
        if "incomplete" in run.stderr:
            raise SystemExit("the UI server's answers were incomplete: " + run.stderr.strip())
        header = out.splitlines()[0]
        rate = lambda label: float(re.search(re.escape(label) + r"\s+([\d.]+)", out).group(1))  # noqa: E731
        floor.append(rate("Brotli decompression alone (floor)"))
        served.append(rate("served, decompressed per request"))
        plain.append(rate("served from plain bytes"))
        print(f"  served {served[-1]:.0f}/s, raw brotli {floor[-1]:.0f}/s, plain {plain[-1]:.0f}/s", flush=True)
    figs = [b.figure("2", "UI server: largest stored file, decompressed per request", "req/s",
                     "one keep-alive client on loopback, requests one after another, 3 s per mode",
                     served, floor, "raw Brotli decompression of the same bytes in a loop", ">= 0.7x",
                     note=f"{header}; served from plain bytes by the same HTTP library: "
                          f"median {b.summary(plain)['median']:.0f}/s",
                     extra={"higher_is_better": True})]
    b.write_results("uiserver", figs, open(os.path.join(b.ROOT, "bench", "uiserver", "REPORT.md")).read()
                    .split("## Results")[0].split("\n", 2)[2].strip())


if __name__ == "__main__":
    main()
