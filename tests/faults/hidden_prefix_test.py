#!/usr/bin/python3
"""The app installed per user, as docs/packaging.md says
(`cmake --install build --prefix ~/.local`): its resource folder lies below
the hidden folder `.local`, which the file scope's "**" never enters. It must
still read its firmware folder and list the devices it finds.

Runs inside a private network namespace under its own Xvfb (see ./suite)."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, BUNDLE_ID, LOG_NAME, Announcer, Display, wait_for


class HiddenPrefixTest(unittest.TestCase):
    def test_per_user_install_reads_its_firmware_and_lists_devices(self):
        home = tempfile.mkdtemp(prefix="hm-prefix-")
        self.addCleanup(shutil.rmtree, home, True)
        prefix = os.path.join(home, ".local")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        exe = os.path.join(prefix, "bin", "heliomark-control-center")
        self.assertTrue(os.path.exists(exe))

        announcer = Announcer()
        self.addCleanup(announcer.close)
        announcer.add("Hidden Amp", "HP1", address="127.0.1.71")
        display = Display().__enter__()
        self.addCleanup(display.__exit__, None, None, None)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SCC_", "XDG_"))}
        env.update(HOME=home, DISPLAY=display.name, WEBKIT_DISABLE_COMPOSITING_MODE="1")
        with open(os.path.join(home, "app.out"), "wb") as out:
            app = subprocess.Popen([exe], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (app.kill(), app.wait()))
        log = os.path.join(home, ".local", "state", BUNDLE_ID, LOG_NAME)

        def text():
            try:
                with open(log, "rb") as f:
                    return f.read().decode(errors="replace")
            except FileNotFoundError:
                return ""
        wait_for(lambda: "Add Device" in text(), 60, "the device in the log")
        self.assertNotIn("not allowed on the configured scope", text())
        self.assertIn("Starting MDNS browse", text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
