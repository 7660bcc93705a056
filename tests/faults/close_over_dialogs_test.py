#!/usr/bin/python3
"""A device page that keeps a dialog up must not keep the app from closing.
GTK drops a window's close request while a modal dialog holds its window
group: a page that prints in a loop, or starts a download every 300 ms, kept
a print or save dialog up and the app could only be killed.

Now the device view prints nothing, shows one save dialog at a time, and one
close request from the window manager ends the app with status 0 (after the
quit question when device updates run).

Runs inside a private network namespace under its own Xvfb (see ./suite)."""
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from harness import Fleet, AUTOMATION_APP, TITLE, AppSession, find_window, press_keys, wait_for, wm_close

REPORT = "fetch('/report', {method: 'POST', body: JSON.stringify(%s)});"
PRINTER = """let calls = 0;
setInterval(() => { print(); if (++calls === 20) %s }, 100);""" % (REPORT % "{printed: 20}")
DOWNLOADER = """let n = 0;
setInterval(() => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['payload ' + n], {type: 'application/octet-stream'}));
  a.download = 'dump-' + (n++) + '.bin';
  document.body.appendChild(a);
  a.click();
  if (n === 10) %s
}, 300);""" % (REPORT % "{downloads: 10}")


def device(ident, name, address, script):
    return {"id": ident, "name": name, "host": f"{ident}.local.", "addresses": [address], "port": 8080,
            "web": True, "web_script": script,
            "txt": {"vendor_id": "1", "software_id": "1", "model_id": "1001", "vendor": "Dravon", "model": "HM 8",
                    "serial": ident.upper(), "firmware_version": "2.1.0"}}


FLEET = {"devices": [device("printer", "Printer", "127.0.1.71", PRINTER),
                     device("downloader", "Downloader", "127.0.1.72", DOWNLOADER)]}


class CloseOverDialogsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet(FLEET)

    @classmethod
    def tearDownClass(cls):
        cls.fleet.close()

    def start(self):
        """The test build started through a wrapper that records its exit status."""
        folder = tempfile.mkdtemp(prefix="hm-close-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.status_file = os.path.join(folder, "status")
        wrapper = os.path.join(folder, "run-app")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{AUTOMATION_APP}" "$@"\necho $? > "{self.status_file}.part"\n'
                    f'mv "{self.status_file}.part" "{self.status_file}"\n')
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
        app = AppSession(binary=wrapper, env={"SCC_LOG_LEVEL": "debug"})
        self.addCleanup(app.close)
        return app

    def status(self):
        try:
            with open(self.status_file) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return None

    def show(self, app, name):
        card = (f"document.evaluate(\"//div[contains(@class,'bold') and text()='{name}']\", document, null, 9, null)"
                ".singleNodeValue")
        wait_for(lambda: app.execute(f"return !!{card}"), 60, f"the card of {name}")
        app.execute(f"{card}.click(); return true;")

    def running_updates(self, app, count):
        app.execute("""
          document.dispatchEvent(new CustomEvent('hm-bridge-call', {detail: 'close-test\\n' +
            JSON.stringify({cmd: 'hm:app|set_running_updates', args: {count: arguments[0]}})}));
          return true;""", count)

    def close_and_expect_exit(self, app, main, within=5):
        wm_close(app.xvfb.name, main)
        closed = time.monotonic()
        wait_for(lambda: self.status() is not None, 30, "the app to end")
        took = time.monotonic() - closed
        self.assertEqual(self.status(), 0, app.stdout()[-2000:])
        self.assertLess(took, within, "one close request is enough")

    def test_printing_in_a_loop_shows_no_dialog_and_one_close_ends_the_app(self):
        app = self.start()
        main = wait_for(lambda: find_window(app.xvfb.name, f"^{TITLE}$"), 60, "the main window")
        self.show(app, "Printer")
        wait_for(lambda: self.fleet.reports("printer"), 60, "the page's twenty print() calls")
        self.assertIsNone(find_window(app.xvfb.name, "^Print"))
        self.assertEqual(app.stdout().count("refused printing from the device page"), 1, "said once per page")
        self.close_and_expect_exit(app, main)

    def test_downloads_in_a_loop_get_one_save_dialog_and_one_close_ends_the_app(self):
        app = self.start()
        x = app.xvfb.name
        main = wait_for(lambda: find_window(x, f"^{TITLE}$"), 60, "the main window")
        self.show(app, "Downloader")
        wait_for(lambda: find_window(x, "^Save File$"), 60, "the save dialog")
        wait_for(lambda: "a save dialog is already open" in app.stdout(), 30, "a refused second download")
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Save File$"],
                             env={**os.environ, "DISPLAY": x}, capture_output=True, text=True, timeout=20).stdout.split()
        self.assertEqual(len(out), 1, "one save dialog at a time")
        self.close_and_expect_exit(app, main)
        self.assertIn("close requested while a dialog is open", app.stdout())

    def test_close_over_a_save_dialog_still_asks_while_updates_run(self):
        app = self.start()
        x = app.xvfb.name
        main = wait_for(lambda: find_window(x, f"^{TITLE}$"), 60, "the main window")
        self.running_updates(app, 1)
        time.sleep(1)
        self.show(app, "Downloader")
        wait_for(lambda: find_window(x, "^Save File$"), 60, "the save dialog")
        wm_close(x, main)
        question = "^Updates are still running on 1 device. Quit anyway\\?$"
        asked = wait_for(lambda: find_window(x, question), 30, "the quit question")
        self.assertIsNone(find_window(x, "^Save File$"), "the save dialog ended first")
        time.sleep(2)  # downloads keep coming meanwhile: no save dialog over the question
        self.assertIsNone(find_window(x, "^Save File$"))
        press_keys(x, asked, "alt+y")
        answered = time.monotonic()
        wait_for(lambda: self.status() is not None, 30, "the app to end")
        self.assertEqual(self.status(), 0)
        self.assertLess(time.monotonic() - answered, 5)
        self.assertIn("quitting while updates are still running on 1 devices", app.stdout())


if __name__ == "__main__":
    unittest.main(verbosity=2)
