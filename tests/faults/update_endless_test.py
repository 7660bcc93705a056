#!/usr/bin/python3
"""A release server that never stops answering: the update check (which runs
by itself at every start), and after "Yes" the release itself, announced
larger than the updater takes or sent without a length and without end. The
installed bundle lives on a tmpfs volume (mounted in the suite's private
mount namespace): a small one, whose free space bounds a release of unknown
size (or one without any room, where the release is not even asked for), or
a roomy one, where the 512 MiB cap does. Driven through
hm_update_driver against the local HTTPS release server, as the app would.

Asserted: the status "ERROR" with the size reason, nothing written beside or
into the bundle, and the driver's peak memory (its maximum resident set, from
wait4) within 32 MiB of a run that was told it is up to date.

Runs inside a private network namespace (see ./suite)."""
import json
import os
import resource
import subprocess
import sys
import threading
import unittest

from harness import BUILD, ROOT

sys.path.insert(0, os.path.join(ROOT, "tests", "updater"))
from release_tools import UUID, WorkFolderTest, app_version, next_version, start_release_server, tree  # noqa: E402

APP = "heliomark-control-center"
DRIVER = os.path.join(BUILD, "tests", "updater", "hm_update_driver")
MiB = 1024 * 1024
CHECK_PATH = f"/api/scc/update/{UUID}/linux/x86_64/{app_version()}"
NO_RELEASE = "Could not fetch a valid release JSON from the remote"


def limit_memory():
    # A driver that reads without end fails here soon, not after taking the
    # machine's memory.
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


class UpdateEndlessAnswerTest(WorkFolderTest):
    work_prefix = "hm-faults-endless-"

    def setUp(self):
        super().setUp()
        self.www = self.path("www")
        os.makedirs(self.www)
        server, self.base = start_release_server(self.work, self.www)
        self.addCleanup(lambda: (server.terminate(), server.wait(10)))
        self.volumes = {}

    def volume(self, name, size):
        """A tmpfs of that size holding a small installed bundle: (volume, bundle)."""
        vol = self.path(name)
        os.makedirs(vol)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", f"faults-{name}", vol], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", vol])
        bundle = os.path.join(vol, "lib", APP)
        os.makedirs(os.path.join(bundle, "resources"))
        with open(os.path.join(bundle, APP), "wb") as f:
            f.write(b"installed\n" * 100)
        with open(os.path.join(bundle, "resources", "release-marker.txt"), "w") as f:
            f.write(app_version() + "\n")
        return vol, bundle

    def routes(self, check, download=None):
        routes = {CHECK_PATH: check}
        if download is not None:
            routes["/downloads/release.tar.gz"] = download
        with open(os.path.join(self.www, "routes.json"), "w") as f:
            json.dump(routes, f)

    def offer(self, download):
        manifest = {"version": next_version(), "notes": "Endless", "pub_date": "2025-01-15T09:00:00Z",
                    "platforms": {"linux-x86_64": {"url": f"{self.base}/downloads/release.tar.gz",
                                                   "signature": "bm90IHJlYWNoZWQ="}}}
        self.routes({"body": json.dumps(manifest)}, download)

    def download_requests(self):
        try:
            with open(os.path.join(self.www, "requests.jsonl")) as f:
                return sum(json.loads(line)["path"].startswith("/downloads/") for line in f)
        except FileNotFoundError:
            return 0

    def drive(self, bundle, answers):
        """Runs the driver once: (its report lines, peak resident set in bytes)."""
        report = self.path("report.jsonl")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SCC_", "XDG_"))}
        env.update(HOME=self.path("home"), SCC_LOG_LEVEL="debug")
        os.makedirs(env["HOME"], exist_ok=True)
        with open(self.path("driver.out"), "wb") as out:
            p = subprocess.Popen([DRIVER, "--server", self.base, "--ca", self.path("ca.pem"), "--key", "a2V5",
                                  "--bundle", bundle, "--answers", answers, "--report", report, "--", "/bin/true"],
                                 env=env, stdout=out, stderr=subprocess.STDOUT, preexec_fn=limit_memory)
        # A driver that never ends is the fault: end it, and fail below.
        timer = threading.Timer(120, p.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            timer.cancel()
            p.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(p.returncode, 1, "the driver was killed or crashed")
        with open(report) as f:
            return [json.loads(line) for line in f], usage.ru_maxrss * 1024

    def test_endless_answers_end_in_error_within_bounded_memory(self):
        small, small_bundle = self.volume("small", 40 * MiB)
        roomy, roomy_bundle = self.volume("roomy", "1g")
        full, full_bundle = self.volume("full", 24 * MiB)

        self.routes({"status": 204})
        lines, baseline = self.drive(small_bundle, "")
        self.assertEqual(lines[-1], {"status": "UPTODATE", "error": ""})

        free_space = f"the release is larger than the free space on {small} ("
        cases = [
            ("check without a length", small_bundle, {"endless": True}, None, NO_RELEASE),
            ("check announcing 2 GiB", small_bundle, {"endless": True, "content_length": 2 << 30}, None,
             NO_RELEASE),
            ("release without a length, small disk", small_bundle, None, {"endless": True}, free_space),
            ("release announcing 20 MiB, small disk", small_bundle, None,
             {"endless": True, "content_length": 20 * MiB}, free_space),
            ("release announcing 1 GiB, roomy disk", roomy_bundle, None,
             {"endless": True, "content_length": 1 << 30}, "the release is larger than 512 MiB"),
            ("release announcing 600 MiB, then cut short", roomy_bundle, None,
             {"body": "x", "content_length": 600 * MiB}, "the release is larger than 512 MiB"),
            ("release of any size, disk without room", full_bundle, None, {"endless": True},
             f"the release is larger than the free space on {full} ("),
        ]
        for what, bundle, check, download, error in cases:
            with self.subTest(what):
                vol = os.path.dirname(os.path.dirname(bundle))
                before, free_before = tree(vol), os.statvfs(vol).f_bavail
                if check is not None:
                    self.routes(check)
                else:
                    self.offer(download)
                downloads = self.download_requests()
                lines, peak = self.drive(bundle, "yes,yes")
                statuses = [line["payload"] for line in lines if line.get("event") == "updater://status"]
                self.assertEqual([s["status"] for s in statuses], ["ERROR"], lines)
                self.assertTrue(statuses[0]["error"].startswith(error), statuses[0]["error"])
                self.assertEqual(len([line for line in lines if "dialog" in line]), 0 if check else 1)
                self.assertEqual(self.download_requests() - downloads, 0 if check or vol == full else 1)
                self.assertEqual(tree(vol), before)
                self.assertEqual(os.statvfs(vol).f_bavail, free_before)
                growth = peak - baseline
                print(f"\n  {what}: {statuses[0]['error']}; peak memory {peak / MiB:.1f} MiB ({growth / MiB:+.1f})", flush=True)
                self.assertLess(growth, 32 * MiB)


if __name__ == "__main__":
    unittest.main(verbosity=2)
