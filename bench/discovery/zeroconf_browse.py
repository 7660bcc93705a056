#!/usr/bin/python3
"""The independent browser for the comparison: python3-zeroconf's
ServiceBrowser, resolving every service it finds (SRV, TXT, addresses).
Prints the same JSON line as browse_bench. HM_BENCH_EVENTS=<file> writes
one line per event with its wall-clock time, as browse_bench does: "start",
"found <name>" (the browser saw it) and "add <name>" (resolved)."""
import asyncio
import json
import os
import resource
import sys
import time

from zeroconf import ServiceStateChange
from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo, AsyncZeroconf

TYPE = "_velconnect._tcp.local."


EVENTS = open(os.environ["HM_BENCH_EVENTS"], "w") if os.environ.get("HM_BENCH_EVENTS") else None


def event(what):
    if EVENTS:
        EVENTS.write(f"{time.time():.6f} {what}\n")


async def main(want, limit):
    t0 = time.monotonic()
    event("start")
    azc = AsyncZeroconf(interfaces=["127.0.0.1"])
    done = set()
    first = []
    finished = asyncio.Event()
    tasks = set()

    async def resolve(name):
        info = AsyncServiceInfo(TYPE, name)
        if await info.async_request(azc.zeroconf, 10000) and info.parsed_addresses():
            if name not in done:
                event("add " + name)
                if not first:
                    first.append(time.monotonic() - t0)
            done.add(name)
            if len(done) >= want:
                finished.set()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            event("found " + name)
            t = asyncio.ensure_future(resolve(name))
            tasks.add(t)
            t.add_done_callback(tasks.discard)

    browser = AsyncServiceBrowser(azc.zeroconf, TYPE, handlers=[on_change])
    try:
        await asyncio.wait_for(finished.wait(), limit)
    except asyncio.TimeoutError:
        pass
    took = time.monotonic() - t0
    ru = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"impl": "python3-zeroconf", "devices": want, "found": len(done), "seconds": round(took, 3),
                      "first_seconds": round(first[0], 3) if first else -1,
                      "cpu_seconds": round(ru.ru_utime + ru.ru_stime, 3),
                      "peak_rss_mb": round(ru.ru_maxrss / 1024, 1)}), flush=True)
    if EVENTS:
        EVENTS.flush()
    os._exit(0 if len(done) >= want else 1)


if __name__ == "__main__":
    if not os.environ.get("HM_NETNS_INSIDE"):
        sys.exit("run inside scripts/netns")
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 120))
