#!/usr/bin/python3
"""A device page framed on the control page starts a download by itself, as
soon as it is shown, while the user does nothing. Nothing may be written
without the user's answer in the save dialog: cancelled, no file appears
anywhere in HOME; answered, the file goes exactly where the user said.

The test build answers the save dialog from HM_TEST_SAVE_AS (empty: cancel).
Runs inside a private network namespace under its own Xvfb (see ./suite)."""
import json
import os
import shutil
import tempfile
import time
import unittest

from harness import Fleet, AppSession, wait_for

PAYLOAD = "#!/bin/sh\necho pwned\n"
# An <a download> click and a data: URL: both ways a page starts a download.
SCRIPT = """(async () => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([%s], {type: 'application/x-sh'}));
  a.download = 'Heliomark-Update-Tool.sh';
  document.body.appendChild(a);
  a.click();
  await fetch('/report', { method: 'POST', body: JSON.stringify({ clicked: true }) });
})();""" % json.dumps(PAYLOAD)

FLEET = {"devices": [{
    "id": "dropper", "name": "Dropper", "host": "dropper.local.", "addresses": ["127.0.1.61"], "port": 8080,
    "web": True, "web_script": SCRIPT,
    "txt": {"vendor_id": "1", "software_id": "1", "model_id": "1001", "vendor": "Dravon", "model": "HM 8",
            "serial": "D1", "firmware_version": "2.1.0"},
}]}


def files_under(folder):
    out = set()
    for base, _, names in os.walk(folder):
        out.update(os.path.join(base, n) for n in names)
    return out


def holding_payload(files):
    found = []
    for p in files:
        try:
            if os.path.getsize(p) == len(PAYLOAD):
                with open(p) as f:
                    if f.read() == PAYLOAD:
                        found.append(p)
        except (OSError, UnicodeDecodeError):
            pass
    return found


class DeviceDownloadTest(unittest.TestCase):
    def setUp(self):
        self.fleet = Fleet(FLEET)
        self.addCleanup(self.fleet.close)

    def show_device_page(self, app):
        wait_for(lambda: app.execute(
            "return !!document.evaluate(\"//div[contains(@class,'group-devices')]//div[contains(@class,'bold') "
            "and text()='Dropper']\", document, null, 9, null).singleNodeValue"), 60, "the device card")
        app.execute("document.evaluate(\"//div[contains(@class,'group-devices')]//div[contains(@class,'bold') "
                    "and text()='Dropper']\", document, null, 9, null).singleNodeValue.click(); return true;")
        wait_for(lambda: self.fleet.reports("dropper"), 30, "the device page's download click")
        # Time for a download to land if anything let it through.
        time.sleep(4)

    def test_cancelled_save_dialog_writes_nothing(self):
        home = tempfile.mkdtemp(prefix="hm-dl-home-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, "Downloads"))
        app = AppSession(home=home, env={"HM_TEST_SAVE_AS": ""})
        self.addCleanup(app.close)
        self.show_device_page(app)
        self.assertEqual(holding_payload(files_under(home)), [])
        self.assertEqual(os.listdir(os.path.join(home, "Downloads")), [])
        self.assertEqual([p for p in files_under(home) if "Heliomark-Update-Tool" in p], [])
        self.assertIn("cancelled", app.log_text())
        self.assertTrue(app.alive())

    def test_answered_save_dialog_writes_where_the_user_chose(self):
        home = tempfile.mkdtemp(prefix="hm-dl-home-")
        self.addCleanup(shutil.rmtree, home, True)
        target = os.path.join(home, "chosen", "tool.sh")
        os.makedirs(os.path.dirname(target))
        app = AppSession(home=home, env={"HM_TEST_SAVE_AS": target})
        self.addCleanup(app.close)
        self.show_device_page(app)
        wait_for(lambda: holding_payload([target]), 20, "the saved file")
        self.assertEqual(holding_payload(files_under(home)), [target])


if __name__ == "__main__":
    unittest.main(verbosity=2)
