#!/usr/bin/python3
"""The fleet's device behaviour, seen from outside: web page, WebSocket
replies, firmware uploads, reboot and the control endpoint. Runs inside
scripts/netns (tests/fleet/suite)."""
import asyncio
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import aiohttp
from zeroconf import ServiceBrowser, Zeroconf

HERE = os.path.dirname(os.path.abspath(__file__))
TYPE = "_velconnect._tcp.local."

DESC = {
    "devices": [
        {"name": "Full", "id": "full", "addresses": ["127.0.1.1"], "port": 8081,
         "txt": {"serial": "S1", "firmware_version": "1.6.1"}},
        {"name": "Rebooter", "id": "reb", "addresses": ["127.0.1.6"], "port": 8086,
         "txt": {"serial": "S6", "firmware_version": "1.6.1"},
         "reboot": {"enabled": True, "delay": 0.1, "down": 0.5, "new_firmware": "1.7.0"}},
        {"name": "Serial only", "id": "ser", "addresses": ["127.0.1.2"], "port": 8082,
         "ws": {"reply": "serial_only", "serial": "S2"}, "upload": {"result": "error", "body": "bad image"}},
        {"name": "Binary", "id": "bin", "addresses": ["127.0.1.3"], "port": 8083,
         "ws": {"reply": "binary", "serial": "S3"}, "upload": {"result": "drop"}},
        {"name": "Silent", "id": "silent", "addresses": ["127.0.1.4"], "port": 8084,
         "ws": {"reply": "none"}, "upload": {"result": "stall", "stall_seconds": 30}},
        {"name": "Closer", "id": "close", "addresses": ["127.0.1.5"], "port": 8085, "ws": {"reply": "close"}},
        {"name": "Redirector", "id": "redir", "addresses": ["127.0.1.7"], "port": 8087,
         "upload": {"result": "redirect", "status": 307, "location": "http://127.0.0.1:9/x"}},
        {"name": "Endless", "id": "endless", "addresses": ["127.0.1.8"], "port": 8088,
         "upload": {"result": "endless"}},
        {"name": "Slow link", "id": "slow", "addresses": ["127.0.1.9"], "port": 8089,
         "upload": {"result": "ok", "read_rate": 400000}},
    ]
}


class FleetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        desc = os.path.join(cls.tmp, "fleet.json")
        with open(desc, "w") as f:
            json.dump(DESC, f)
        cls.state_file = os.path.join(cls.tmp, "state.json")
        cls.proc = subprocess.Popen([os.path.join(HERE, "fleet"), desc, "--control", "127.0.0.1:0",
                                     "--state-file", cls.state_file], stdout=subprocess.PIPE, text=True)
        ready = json.loads(cls.proc.stdout.readline())
        assert ready["ready"] and ready["devices"] == 9, ready
        cls.control = ready["control"]

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)

    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 30))

    async def ws_first(self, ip, port):
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect(f"http://{ip}:{port}/ws") as ws:
                await ws.send_str("GET *.DEVICE.*\n")
                try:
                    return await ws.receive(timeout=1.5)
                except asyncio.TimeoutError:
                    return None

    def test_websocket_replies(self):
        async def go():
            m = await self.ws_first("127.0.1.1", 8081)
            self.assertEqual(m.type, aiohttp.WSMsgType.TEXT)
            self.assertIn('.DEVICE.SERIAL "S1"', m.data)
            self.assertIn('.DEVICE.FIRMWARE "1.6.1"', m.data)
            m = await self.ws_first("127.0.1.2", 8082)
            self.assertIn('.DEVICE.SERIAL "S2"', m.data)
            self.assertNotIn("FIRMWARE", m.data)
            m = await self.ws_first("127.0.1.3", 8083)
            self.assertEqual(m.type, aiohttp.WSMsgType.BINARY)
            self.assertIsNone(await self.ws_first("127.0.1.4", 8084))
            m = await self.ws_first("127.0.1.5", 8085)
            self.assertIn(m.type, (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.CLOSING))
        self.run_async(go())

    def test_web_page(self):
        async def go():
            async with aiohttp.ClientSession() as s:
                async with s.get("http://127.0.1.2/") as r:
                    self.assertEqual(r.status, 200)
                    self.assertIn("Serial only", await r.text())
        self.run_async(go())

    def test_uploads_and_reboot(self):
        image = os.urandom(300_000)
        digest = hashlib.sha256(image).hexdigest()

        async def go():
            async with aiohttp.ClientSession() as s:
                async with s.post("http://127.0.1.2:8082/api/firmware", data=image) as r:
                    self.assertEqual((r.status, await r.text()), (500, "bad image"))
                with self.assertRaises(aiohttp.ClientError):
                    async with s.post("http://127.0.1.3:8083/api/firmware", data=image) as r:
                        await r.read()
                with self.assertRaises(asyncio.TimeoutError):
                    async with s.post("http://127.0.1.4:8084/api/firmware", data=image,
                                      timeout=aiohttp.ClientTimeout(total=1.5)) as r:
                        await r.read()
                async with s.post("http://127.0.1.6:8086/api/firmware", data=image) as r:
                    self.assertEqual(r.status, 200)
        # watch the announcements before the upload, so the reboot's goodbye cannot come first
        removed, added = [], []

        class L:
            def add_service(self, zc, t, n): added.append(n)
            def update_service(self, zc, t, n): pass
            def remove_service(self, zc, t, n): removed.append(n)

        zc = Zeroconf(interfaces=["127.0.0.1"])
        ServiceBrowser(zc, TYPE, L())
        end = time.time() + 10
        while time.time() < end and "Rebooter." + TYPE not in added:
            time.sleep(0.05)
        self.run_async(go())
        try:
            end = time.time() + 10
            while time.time() < end and "Rebooter." + TYPE not in removed:
                time.sleep(0.05)
            self.assertIn("Rebooter." + TYPE, removed)  # the reboot's goodbye
            end = time.time() + 10
            while time.time() < end:
                if self.get("/devices/reb")["firmware"] == "1.7.0" and self.get("/devices/reb")["announced"]:
                    break
                time.sleep(0.1)
            reb = self.get("/devices/reb")
            self.assertEqual(reb["txt"]["firmware_version"], "1.7.0")
            self.assertEqual(reb["reboots"], 1)
            info = zc.get_service_info(TYPE, "Rebooter." + TYPE, timeout=3000)
            self.assertEqual(info.properties[b"firmware_version"], b"1.7.0")
        finally:
            zc.close()

        state = {d["id"]: d for d in self.get("/devices")["devices"]}
        for did, result in (("reb", "ok"), ("ser", "error"), ("bin", "drop"), ("silent", "stall")):
            self.assertEqual([(u["bytes"], u["sha256"], u["result"]) for u in state[did]["uploads"]],
                             [(len(image), digest, result)], did)
        with open(self.state_file) as f:
            self.assertIn("devices", json.load(f))

    def test_redirect_endless_and_slow_uploads(self):
        image = os.urandom(300_000)

        async def go():
            async with aiohttp.ClientSession() as s:
                async with s.post("http://127.0.1.7:8087/api/firmware", data=image, allow_redirects=False) as r:
                    self.assertEqual((r.status, r.headers["Location"]), (307, "http://127.0.0.1:9/x"))
                async with s.post("http://127.0.1.8:8088/api/firmware", data=image) as r:
                    self.assertEqual(r.status, 200)
                    got = 0
                    while got < 4 << 20:
                        got += len(await r.content.read(65536))
                t0 = time.monotonic()
                async with s.post("http://127.0.1.9:8089/api/firmware", data=image) as r:
                    self.assertEqual(r.status, 200)
                return time.monotonic() - t0
        slow = self.run_async(go())
        self.assertGreater(slow, 0.5)  # 300 kB at 400 kB/s
        state = {d["id"]: d for d in self.get("/devices")["devices"]}
        self.assertEqual([u["bytes"] for u in state["slow"]["uploads"]], [len(image)])

    def test_control_add_change_remove(self):
        self.post("/devices", [{"name": "Late", "id": "late", "addresses": ["127.0.1.9"], "txt": {"a": "1"}}])
        self.post("/devices/late/txt", {"txt_raw": ["a=1", "a=2", {"hex": "ff"}]})
        zc = Zeroconf(interfaces=["127.0.0.1"])
        try:
            # the first answer may still carry the TXT of the first announcement
            want, end = b"\x03a=1\x03a=2\x01\xff", time.time() + 10
            while True:
                info = zc.get_service_info(TYPE, "Late." + TYPE, timeout=3000)
                if (info and info.text == want) or time.time() > end:
                    break
                time.sleep(0.2)
            self.assertIsNotNone(info)
            self.assertEqual(info.text, want)
        finally:
            zc.close()
        self.delete("/devices/late")
        self.assertNotIn("late", [d["id"] for d in self.get("/devices")["devices"]])

    # --- control helpers -------------------------------------------------

    def request(self, method, path, body=None):
        async def go():
            async with aiohttp.ClientSession() as s:
                async with s.request(method, self.control + path, json=body) as r:
                    self.assertEqual(r.status, 200)
                    return await r.json()
        return self.run_async(go())

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body=None):
        return self.request("POST", path, body if body is not None else {})

    def delete(self, path):
        return self.request("DELETE", path)


if __name__ == "__main__":
    if not os.environ.get("HM_NETNS_INSIDE"):
        sys.exit("run inside scripts/netns")
    unittest.main(verbosity=2)
