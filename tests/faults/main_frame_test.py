#!/usr/bin/python3
"""The window's main frame stays on the app: the app's page sent elsewhere (a
device's page, a local file, a data: page, as a dropped link or file would
do) stays where it is and keeps working.

Runs inside a private network namespace under its own Xvfb (see ./suite)."""
import time
import unittest

from device_download_test import FLEET
from harness import AppSession, Fleet, wait_for


class MainFrameTest(unittest.TestCase):
    def test_main_frame_refuses_other_origins(self):
        fleet = Fleet(FLEET)
        self.addCleanup(fleet.close)
        app = AppSession(env={"HM_TEST_SAVE_AS": "", "SCC_LOG_LEVEL": "debug"})
        self.addCleanup(app.close)
        wait_for(lambda: "Dropper" in app.execute("return document.body.innerText"), 60, "the device card")
        home = app.execute("return location.href")
        for target in ("http://127.0.1.61/", "file:///etc/hostname", "data:text/html,<title>elsewhere</title>",
                       "http://127.0.0.1:1/"):
            with self.subTest(target=target):
                app.execute(f"setTimeout(() => {{ location.href = {target!r}; }}, 0); return true;")
                time.sleep(2)
                self.assertEqual(app.execute("return location.href"), home)
                self.assertIn("Dropper", app.execute("return document.body.innerText"))
        self.assertIn("refused to show http://127.0.1.61/", app.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
