#!/usr/bin/python3
"""The disk fills while a self-update is being extracted: the installed copy
(`cmake --install`) lives on a small tmpfs (mounted in the suite's private
mount namespace) with too little room for the new version's files. The
update, signed with a key made here and served by the local HTTPS release
server, is accepted ("Yes") through hm_update_driver, as the app would.

Asserted: the status "ERROR" with a plain reason, the installed folder back
byte for byte, no backup or partly extracted folder left anywhere, and the
installed app still starts and shows its window.

Runs inside a private network namespace under its own Xvfb (see ./suite)."""
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import unittest

from harness import BUILD, ROOT, TITLE, Display, find_window, wait_for, wm_close

sys.path.insert(0, os.path.join(ROOT, "tests", "updater"))
from release_tools import (  # noqa: E402
    WorkFolderTest, next_version, run, serve_release, sign_release, start_release_server, tree)

APP = "heliomark-control-center"
DRIVER = os.path.join(BUILD, "tests", "updater", "hm_update_driver")
MiB = 1024 * 1024


def used_bytes(root):
    total = 0
    for folder, _, files in os.walk(root):
        for name in files:
            total += os.lstat(os.path.join(folder, name)).st_blocks * 512
    return total


class UpdateDiskFullTest(WorkFolderTest):
    work_prefix = "hm-faults-update-"

    def serve(self, www, archive_name, archive_bytes):
        with open(os.path.join(www, archive_name), "wb") as f:
            f.write(archive_bytes)
        public_key, signature = sign_release(self.work, os.path.join(www, archive_name), next_version())
        server, base = start_release_server(self.work, www)
        self.addCleanup(lambda: (server.terminate(), server.wait(10)))
        manifest = {"version": next_version(), "notes": "Bigger", "pub_date": "2025-01-15T09:00:00Z",
                    "platforms": {"linux-x86_64": {"url": f"{base}/downloads/{archive_name}",
                                                   "signature": signature}}}
        serve_release(www, manifest, archive_name)
        return base, public_key

    def test_disk_full_during_extraction_rolls_back_and_the_app_runs(self):
        # The volume: the installed copy plus 40 MiB of room.
        vol = self.path("vol")
        os.makedirs(vol)
        stage = self.path("stage")
        run("cmake", "--install", BUILD, "--prefix", stage, "--strip")
        # Room for the download and the 32 MiB the updater keeps free, not for the unpacked release.
        size = used_bytes(stage) + 40 * MiB
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "faults-update", vol], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", vol])
        prefix = os.path.join(vol, "prefix")
        shutil.copytree(stage, prefix, symlinks=True)
        shutil.rmtree(stage)
        bundle = os.path.join(prefix, "lib", APP)
        before = tree(bundle)
        free_before = os.statvfs(vol).f_bavail

        # The update: a few files, then one more than the volume can hold.
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            def add(name, data):
                info = tarfile.TarInfo(f"{APP}/{name}")
                info.size, info.mode, info.mtime = len(data), 0o644, 1700000000
                tar.addfile(info, io.BytesIO(data))
            d = tarfile.TarInfo(f"{APP}/resources")
            d.type, d.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(d)
            add("resources/release-marker.txt", next_version().encode() + b"\n")
            add(APP, os.urandom(MiB))
            add("resources/large.bin", b"\x5a" * (64 * MiB))
        www = self.path("www")
        os.makedirs(www)
        base, public_key = self.serve(www, f"{APP}_{next_version()}_linux-x86_64.tar.gz", buf.getvalue())

        tmp = self.path("tmp")
        os.makedirs(tmp)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SCC_", "XDG_"))}
        env.update(HOME=self.path("home"), TMPDIR=tmp, SCC_LOG_LEVEL="debug")
        os.makedirs(env["HOME"])
        report = self.path("report.jsonl")
        r = subprocess.run([DRIVER, "--server", base, "--ca", self.path("ca.pem"), "--key", public_key,
                            "--bundle", bundle, "--answers", "yes,yes", "--report", report, "--",
                            os.path.join(bundle, APP)], env=env, capture_output=True, text=True, timeout=60)
        with open(report) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(r.returncode, 1, lines)
        statuses = [line["payload"] for line in lines if line.get("event") == "updater://status"]
        self.assertEqual([s["status"] for s in statuses], ["DOWNLOADED", "ERROR"])
        error = statuses[-1]["error"]
        self.assertIn("No space left on device", error)
        self.assertIn("large.bin", error)
        self.assertEqual([line["dialog"] for line in lines if "dialog" in line],
                         [f"A new version of {TITLE} is available! "])
        print(f"\n  reported: {error}", flush=True)

        # Back byte for byte; nothing left beside it, in the temporary area,
        # or taking room on the volume.
        self.assertEqual(tree(bundle), before)
        self.assertEqual(sorted(os.listdir(os.path.join(prefix, "lib"))), [APP])
        self.assertEqual(sorted(os.listdir(vol)), ["prefix"])
        self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(os.statvfs(vol).f_bavail, free_before)

        # The installed copy still runs.
        with Display() as x:
            out = open(self.path("app.out"), "wb")
            self.addCleanup(out.close)
            app = subprocess.Popen([os.path.join(bundle, APP)], env={**env, "DISPLAY": x.name,
                                   "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}, stdout=out, stderr=subprocess.STDOUT)
            try:
                wid = wait_for(lambda: find_window(x.name, f"^{TITLE}$", app.pid), 30, "the installed app's window")
                wm_close(x.name, wid)
                self.assertEqual(app.wait(30), 0)
            finally:
                if app.poll() is None:
                    app.kill()
                    app.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
