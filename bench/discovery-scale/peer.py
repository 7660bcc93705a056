#!/usr/bin/python3
"""The independent peer: python3-zeroconf browses _velconnect._tcp and resolves
every instance (SRV, TXT, addresses); prints "<count> <seconds since start>"
when 300 and when all N are resolved, then exits."""
import asyncio
import sys
import time

from zeroconf import ServiceStateChange
from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo, AsyncZeroconf

TYPE = "_velconnect._tcp.local."
T0 = time.monotonic()


async def main(total, marks):
    azc = AsyncZeroconf(interfaces=["127.0.0.1"])
    resolved, pending = set(), set()
    done = asyncio.Event()

    async def resolve(name):
        info = AsyncServiceInfo(TYPE, name)
        for _ in range(10):
            if await info.async_request(azc.zeroconf, 3000) and info.parsed_addresses():
                break
        else:
            return
        resolved.add(name)
        if len(resolved) in marks:
            print(len(resolved), time.monotonic() - T0, flush=True)
        if len(resolved) >= total:
            done.set()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added and name not in pending:
            pending.add(name)
            asyncio.ensure_future(resolve(name))

    browser = AsyncServiceBrowser(azc.zeroconf, TYPE, handlers=[on_change])
    await asyncio.wait_for(done.wait(), 300)
    await browser.async_cancel()
    await azc.async_close()


if __name__ == "__main__":
    n = int(sys.argv[1])
    asyncio.run(main(n, {int(x) for x in sys.argv[2:]} | {n}))
