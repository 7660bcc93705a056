#!/usr/bin/python3
"""The self-update of an installed copy, end to end: `cmake --install` into a
temporary prefix, an update archive made the way scripts/package makes it but
carrying the next version of the app and a marker file, signed with a key
made here and served by the local HTTPS release server (throwaway CA). The
updater, driven by hm_update_driver against the installed folder, is told Yes
twice; the restarted app must be the new version, started from the prefix.

Runs inside a private network namespace under its own Xvfb, from
tests/package/suite (which builds the package it installs), with the build
folder in HM_TEST_BUILD."""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
from session import Display, find_window, press_keys, wait_for, wm_close  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "updater"))
from release_tools import (  # noqa: E402
    UUID, WorkFolderTest, app_version, next_version, run, serve_release, sign_release, start_release_server, tree)

APP = "heliomark-control-center"
TITLE = "Heliomark Control Center"
BUILD = os.path.join(ROOT, os.environ.get("HM_TEST_BUILD", "build"))
DRIVER = os.path.join(BUILD, "tests", "updater", "hm_update_driver")
NEXT_APP = os.path.join(BUILD, "tests", "updater", "hm_next_version_app")
TEST_APP = os.path.join(BUILD, "tests", "updater", "hm_update_test_app")
PLACEHOLDER_HOST = "updates.heliomark.example"


def become_subreaper():
    """The restarted app is the driver's child; once the driver ends it is
    handed to this process, which can then wait for its exit status."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


class InstalledSelfUpdateTest(WorkFolderTest):
    work_prefix = "hm-self-update-"

    def make_update_archive(self, out, marker, filler=0):
        """scripts/package's update bundle, with the next version's executable
        and a marker file in it; filler MiB of zeros in many files make the
        extraction take a while."""
        stage = self.path("stage")
        run("cmake", "--install", BUILD, "--prefix", stage, "--strip")
        folder = os.path.join(stage, "lib", APP)
        run("strip", "-o", os.path.join(folder, APP), NEXT_APP)
        with open(os.path.join(folder, "resources", "release-marker.txt"), "w") as f:
            f.write(marker)
        if filler:
            os.makedirs(os.path.join(folder, "filler"))
            for i in range(filler):
                with open(os.path.join(folder, "filler", f"{i:04}.bin"), "wb") as f:
                    f.truncate(1 << 20)
        tar = subprocess.Popen(["tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "-C",
                                os.path.join(stage, "lib"), "-cf", "-", APP], stdout=subprocess.PIPE)
        with open(out, "wb") as f:
            subprocess.run(["gzip", "-n", "-9"], stdin=tar.stdout, stdout=f, check=True)
        tar.stdout.close()
        self.assertEqual(tar.wait(), 0)
        shutil.rmtree(stage)

    def start_release_server(self, www, tls=True):
        server, base = start_release_server(self.work, www, tls)
        self.addCleanup(lambda: (server.terminate(), server.wait(10)))
        return base

    def start_xvfb(self):
        xvfb = Display().__enter__()
        self.addCleanup(xvfb.__exit__, None, None, None)
        return xvfb.name

    def test_update_served_for_the_installed_copy_runs_after_restart(self):
        current, new = app_version(), next_version(app_version())
        prefix = self.path("prefix")
        run("cmake", "--install", BUILD, "--prefix", prefix)
        bundle = os.path.join(prefix, "lib", APP)
        old_exe = os.stat(os.path.join(bundle, APP))

        www = self.path("www")
        os.makedirs(www)
        marker = f"{APP} {new}\n"
        archive = f"{APP}_{new}_linux-x86_64.tar.gz"
        self.make_update_archive(os.path.join(www, archive), marker)
        public_key, signature = sign_release(self.work, os.path.join(www, archive), new)

        base = self.start_release_server(www)
        manifest = {"version": f"v{new}", "notes": "Next version", "pub_date": "2025-01-15T09:00:00Z",
                    "platforms": {"linux-x86_64": {"url": f"{base}/downloads/{archive}", "signature": signature}}}
        serve_release(www, manifest, archive, current)

        display = self.start_xvfb()
        home = self.path("home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SCC_", "XDG_"))}
        env.update(HOME=home, DISPLAY=display, SCC_LOG_LEVEL="debug", WEBKIT_DISABLE_COMPOSITING_MODE="1")
        # The temporary area on another file system when there is one: the
        # backup must not need it.
        other_fs = None
        if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(prefix).st_dev:
            other_fs = tempfile.mkdtemp(prefix="hm-self-update-", dir="/dev/shm")
            self.addCleanup(shutil.rmtree, other_fs, True)
            env["TMPDIR"] = other_fs

        become_subreaper()
        report = self.path("report.jsonl")
        with open(self.path("app.out"), "wb") as out:
            driver = subprocess.run([DRIVER, "--server", base, "--ca", self.path("ca.pem"), "--key", public_key,
                                     "--bundle", bundle, "--answers", "yes,yes", "--report", report, "--",
                                     os.path.join(bundle, APP)],
                                    env=env, cwd=home, stdout=out, stderr=subprocess.STDOUT, timeout=60)
        with open(report) as f:
            lines = [json.loads(line) for line in f]
        pids = [line["restarted"] for line in lines if "restarted" in line]
        if pids:
            pid = pids[0]

            def stop():
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass
            self.addCleanup(stop)
        self.assertEqual(driver.returncode, 0, lines)

        # The dialogs, the notifications and the restart, in order.
        dialogs = [line for line in lines if "dialog" in line]
        self.assertEqual([d["dialog"] for d in dialogs],
                         [f"A new version of {TITLE} is available! ", "Ready to Restart"])
        self.assertEqual(dialogs[0]["message"],
                         f"{TITLE} {new} is now available -- you have {current}.\n\n"
                         "Would you like to install it now?\n\nRelease Notes:\nNext version")
        statuses = [line["payload"]["status"] for line in lines if line.get("event") == "updater://status"]
        self.assertEqual(statuses, ["DOWNLOADED", "DONE"])
        self.assertEqual(len(pids), 1)

        # The installed folder now holds the update; nothing else was left behind.
        with open(os.path.join(bundle, "resources", "release-marker.txt")) as f:
            self.assertEqual(f.read(), marker)
        self.assertEqual(os.listdir(os.path.join(prefix, "lib")), [APP])
        if other_fs:
            self.assertEqual(os.listdir(other_fs), [])
        self.assertNotEqual(os.stat(os.path.join(bundle, APP)).st_ino, old_exe.st_ino)
        self.assertTrue(os.path.samefile(os.path.join(prefix, "bin", APP), os.path.join(bundle, APP)))

        # The restarted process runs the new executable from the prefix and
        # reports the new version in its own update check.
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.realpath(os.path.join(bundle, APP)))
        wid = wait_for(lambda: find_window(display, f"^{TITLE}$", pid), 30, "the new version's window")

        def app_output():
            with open(self.path("app.out"), "rb") as f:
                return f.read().decode(errors="replace")
        check = f"checking https://{PLACEHOLDER_HOST}/api/scc/update/{UUID}/linux/x86_64/{new}"
        wait_for(lambda: check in app_output(), 30, "the new version's update check")
        wait_for(lambda: "update failed: Could not fetch a valid release JSON from the remote" in app_output(),
                 30, "the new version's quiet check failure")

        wm_close(display, wid)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, app_output())

        requests = []
        with open(os.path.join(www, "requests.jsonl")) as f:
            requests = [json.loads(line) for line in f]
        self.assertEqual([r["path"] for r in requests],
                         [f"/api/scc/update/{UUID}/linux/x86_64/{current}", f"/downloads/{archive}"])

    def serve_next_version(self):
        """An installed copy and a signed release of the next version for it,
        served locally: (prefix, bundle, base URL, public key)."""
        new = next_version(app_version())
        prefix = self.path("prefix")
        run("cmake", "--install", BUILD, "--prefix", prefix)
        www = self.path("www")
        os.makedirs(www)
        archive = f"{APP}_{new}_linux-x86_64.tar.gz"
        self.make_update_archive(os.path.join(www, archive), f"{APP} {new}\n")
        public_key, signature = sign_release(self.work, os.path.join(www, archive), new)
        base = self.start_release_server(www)
        manifest = {"version": new, "platforms": {"linux-x86_64": {"url": f"{base}/downloads/{archive}",
                                                                   "signature": signature}}}
        serve_release(www, manifest, archive)
        with tarfile.open(os.path.join(www, archive)) as tar:
            entries = len(tar.getmembers())
        return prefix, os.path.join(prefix, "lib", APP), base, public_key, entries

    def test_killed_install_leaves_the_previous_version_for_the_next_start(self):
        """The updating process killed at several points of the install: the
        next start of the installed app runs the previous version, byte for
        byte as it was, and says in its log what it undid."""
        prefix, bundle, base, public_key, entries = self.serve_next_version()
        before = tree(bundle)
        display = self.start_xvfb()
        home = self.path("home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SCC_", "XDG_"))}
        env.update(HOME=home, DISPLAY=display, SCC_LOG_LEVEL="debug", WEBKIT_DISABLE_COMPOSITING_MODE="1")
        discarded = "an interrupted update of {} was discarded; the installed version is unchanged"
        restored = "restored the previous version of {} after an interrupted update"
        points = [("entry:1", discarded), (f"entry:{entries // 2}", discarded), ("staged", discarded),
                  ("swapped", restored)]
        for point, line in points:
            with self.subTest(point=point):
                driver = subprocess.run([DRIVER, "--server", base, "--ca", self.path("ca.pem"), "--key", public_key,
                                         "--bundle", bundle, "--answers", "yes,yes", "--kill-at", point,
                                         "--report", self.path("report.jsonl"), "--", "/bin/false"],
                                        env=env, cwd=home, capture_output=True, timeout=120)
                self.assertEqual(driver.returncode, -signal.SIGKILL, driver.stderr)
                self.assertEqual(len(os.listdir(os.path.join(prefix, "lib"))), 2, "the killed install's work folder")

                out_path = self.path(f"app-{point.replace(':', '-')}.out")
                with open(out_path, "wb") as out:
                    app = subprocess.Popen([os.path.join(prefix, "bin", APP)], env=env, cwd=home, stdout=out,
                                           stderr=subprocess.STDOUT)
                self.addCleanup(lambda a=app: a.poll() is None and (a.kill(), a.wait()))

                def output(p=out_path):
                    with open(p, "rb") as f:
                        return f.read().decode(errors="replace")
                wait_for(lambda: line.format(bundle) in output(), 30, "the log line on what was undone")
                # The previous version runs: its check names the current version.
                wait_for(lambda: f"/linux/x86_64/{app_version()}" in output(), 60, "the update check")
                self.assertEqual(tree(bundle), before)
                self.assertEqual(os.listdir(os.path.join(prefix, "lib")), [APP])
                exe = os.path.realpath(os.path.join(bundle, APP))
                self.assertEqual(os.readlink(f"/proc/{app.pid}/exe"), exe)
                wm_close(display, wait_for(lambda: find_window(display, f"^{TITLE}$", app.pid), 60, "the window"))
                self.assertEqual(app.wait(60), 0, output())

    def test_closing_the_window_during_an_install_waits_for_it(self):
        """The installed app (updating from a local plain-HTTP server) is told
        Yes; its window is closed while the update is extracted. The notice
        "Finishing the update…" shows, and the app exits with status 0 only
        once the new version is in place, with nothing left beside it."""
        new = next_version(app_version())
        prefix = self.path("prefix")
        run("cmake", "--install", BUILD, "--prefix", prefix)
        bundle = os.path.join(prefix, "lib", APP)
        run("strip", "-o", os.path.join(bundle, APP), TEST_APP)
        www = self.path("www")
        os.makedirs(www)
        archive = f"{APP}_{new}_linux-x86_64.tar.gz"
        marker = f"{APP} {new}\n"
        self.make_update_archive(os.path.join(www, archive), marker, filler=600)
        public_key, signature = sign_release(self.work, os.path.join(www, archive), new)
        base = self.start_release_server(www, tls=False)
        manifest = {"version": new, "platforms": {"linux-x86_64": {"url": f"{base}/downloads/{archive}",
                                                                   "signature": signature}}}
        serve_release(www, manifest, archive)

        display = self.start_xvfb()
        home = self.path("home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SCC_", "XDG_"))}
        env.update(HOME=home, DISPLAY=display, SCC_LOG_LEVEL="debug", WEBKIT_DISABLE_COMPOSITING_MODE="1",
                   HM_TEST_UPDATER_KEY=public_key,
                   HM_TEST_UPDATER_ENDPOINT=f"{base}/api/scc/update/{UUID}/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                                            "%7B%7Bcurrent_version%7D%7D")
        out_path = self.path("app.out")
        with open(out_path, "wb") as out:
            app = subprocess.Popen([os.path.join(prefix, "bin", APP)], env=env, cwd=home, stdout=out,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(lambda: app.poll() is None and (app.kill(), app.wait()))

        def output():
            with open(out_path, "rb") as f:
                return f.read().decode(errors="replace")

        def window(name):
            return find_window(display, name, app.pid)
        main = wait_for(lambda: window(f"^{TITLE}$"), 60, "the main window")
        question = wait_for(lambda: window("^A new version of"), 60, "the update question")
        press_keys(display, question, "alt+y", clear_modifiers=False)

        lib = os.path.join(prefix, "lib")
        wait_for(lambda: len(os.listdir(lib)) > 1, 60, "the install's work folder")
        wm_close(display, main)
        wait_for(lambda: window("^Finishing the update"), 30, "the notice while the install ends")
        self.assertIsNone(app.poll(), "the app waits for the install")
        self.assertEqual(app.wait(120), 0, output())

        with open(os.path.join(bundle, "resources", "release-marker.txt")) as f:
            self.assertEqual(f.read(), marker)
        self.assertEqual(os.listdir(lib), [APP])
        self.assertIn("quit requested during an install: waiting for it to finish", output())
        self.assertIn(f"installed {new}", output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
