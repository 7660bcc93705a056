#!/usr/bin/python3
"""The file system holding the log file fills up while the app runs (a small
tmpfs mounted over the log folder, in the suite's private mount namespace),
and later has room again.

While it is full: each record's complaint appears on standard error, standard
output and the page's console still get every line, the window still answers
and discovery still works. Once there is room: the file gets the new lines
again, each on a line of its own.

Runs inside a private network namespace under its own Xvfb (see ./suite)."""
import errno
import os
import subprocess
import tempfile
import shutil
import unittest

from harness import CONSOLE_READ, CONSOLE_TAP, Announcer, AppSession, wait_for


def fill(folder):
    """Writes a filler file until the file system is full; returns its path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        block = b"\0" * 4096
        try:
            while True:
                f.write(block)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        # the last partial block too, so not a byte is left
        try:
            while True:
                f.write(b"\0")
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    return path


def add_device_lines(text):
    return [line for line in text.splitlines() if "][INFO] Add Device: " in line]


class LogDiskFullTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="hm-faults-log-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.logdir = os.path.join(self.home, ".local", "state", "com.vellmar.heliomark-control-center")
        os.makedirs(self.logdir)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "faults-log", self.logdir], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.logdir])

    def log_from_page(self, app, message):
        """A record sent by the page through the bridge, as the interface logs."""
        app.execute("""
          const [id, message] = arguments;
          document.dispatchEvent(new CustomEvent('hm-bridge-call', {detail: id + '\\n' + JSON.stringify(
            {cmd: 'plugin:log|log', args: {level: 3, message, location: 'faults'}})}));
          return true;""", f"faults-{message}", message)
        return wait_for(lambda: [l for l in app.stdout().splitlines() if l.endswith("][faults][INFO] " + message)],
                        10, f"{message!r} on standard output")[0]

    def test_full_log_file_system_complains_keeps_other_sinks_and_resumes(self):
        app = AppSession(home=self.home)
        self.addCleanup(app.close)
        wait_for(lambda: "][INFO] App Started" in app.log_text(), 60, "App Started in the log file")
        app.execute(CONSOLE_TAP)
        announcer = Announcer()
        self.addCleanup(announcer.close)

        filler = fill(self.logdir)
        # The file's last block still takes a few lines; then writes fail.
        for n in range(200):
            line = self.log_from_page(app, f"probe {n} while full " + "x" * 100)
            if "attempted to log: " + line in app.stderr():
                break
        else:
            self.fail("no complaint while the file system is full")
        # Shorter records may still fit the bytes the long one did not: fill those too.
        for n in range(200):
            short = self.log_from_page(app, f"p{n}")
            if "attempted to log: " + short in app.stderr():
                break
        else:
            self.fail("no complaint for a short record while the file system is full")
        announcer.add("Fault Amp A", "FA-0001", "127.0.1.41")
        added = wait_for(lambda: add_device_lines(app.stdout()), 30, "the device on standard output")[0]

        # Standard output and the page's console have the lines; the file does
        # not, and standard error says why, record by record.
        for l in (line, added):
            wait_for(lambda: l in app.execute(CONSOLE_READ), 10, "the line on the page's console")
            self.assertNotIn(l, app.log_text())
            self.assertIn("Error performing logging.\n\tattempted to log: " + l + "\n\trecord: Record { level: Info",
                          app.stderr())
        err = app.stderr()
        self.assertRegex(err, r"\tlogging error: [^\n]*file [^\n]*: No space left on device\n")
        # The app goes on: alive, its page answers, the device is listed.
        self.assertTrue(app.alive())
        self.assertEqual(app.execute("return document.readyState"), "complete")
        wait_for(lambda: "Fault Amp A" in (app.execute("return document.body.innerText") or ""),
                 15, "the device on the page")
        complaints = err.count("Error performing logging.")

        # Room again: the next record reaches the file, on a line of its own,
        # and the file holds whole lines only.
        os.unlink(filler)
        resumed = self.log_from_page(app, "room again")
        wait_for(lambda: resumed in app.log_text(), 10, "the file to take lines again")
        announcer.add("Fault Amp B", "FB-0002", "127.0.1.42")
        wait_for(lambda: add_device_lines(app.log_text()), 30, "the second device in the log file")
        text = app.log_text()
        self.assertTrue(text.endswith("\n"))
        printed = set(app.stdout().splitlines())
        for l in text.splitlines():
            self.assertIn(l, printed)
        self.assertNotIn("attempted to log: " + resumed, app.stderr())
        self.assertTrue(app.alive())
        print(f"\n  complaints while full: {complaints}; lines in the file: {len(text.splitlines())}", flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
