#!/usr/bin/python3
"""The real executable under Xvfb: start-up line, window, log file, exit status.

Runs inside a private network namespace (see ./suite)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from session import AppSession, Display, find_window, press_keys, wait_for, wm_close  # noqa: E402

from Xlib import X, display as xdisplay  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP = os.path.join(ROOT, "build", "heliomark-control-center")
TITLE = "Heliomark Control Center"
LOG_NAME = TITLE + ".log"
BUNDLE_ID = "com.vellmar.heliomark-control-center"


class SizeHistory:
    """Records the sizes of top-level windows as the X server reports them,
    from before the app starts, so the size at creation is seen whatever the
    page does to it later."""

    def __init__(self, display_name):
        import threading
        self.sizes = {}  # window id -> [(w, h), ...]
        self.dpy = xdisplay.Display(display_name)
        self.dpy.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.dpy.sync()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            while self.dpy.pending_events():
                ev = self.dpy.next_event()
                if ev.type in (X.CreateNotify, X.ConfigureNotify):
                    wid = ev.window.id
                    size = (ev.width, ev.height)
                    hist = self.sizes.setdefault(wid, [])
                    if not hist or hist[-1] != size:
                        hist.append(size)
            time.sleep(0.01)

    def of(self, wid):
        return list(self.sizes.get(wid, []))


class AppRun:
    """One run of the app with its own HOME and its own display (an app leaves
    its accessibility bus address on the display, which a later app with
    another HOME cannot use)."""

    def __init__(self, level):
        self.xvfb = Display().__enter__()
        display = self.display = self.xvfb.name
        self.history = SizeHistory(display)
        self.home = tempfile.mkdtemp(prefix="hm-app-")
        env = {k: v for k, v in os.environ.items() if k not in ("SCC_LOG_LEVEL", "XDG_STATE_HOME")}
        env.update(HOME=self.home, DISPLAY=display, WEBKIT_DISABLE_COMPOSITING_MODE="1")
        if level is not None:
            env["SCC_LOG_LEVEL"] = level
        self.out = open(os.path.join(self.home, "stdout"), "w+b")
        self.err = open(os.path.join(self.home, "stderr"), "w+b")
        self.proc = subprocess.Popen([APP], env=env, stdout=self.out, stderr=self.err)

    @property
    def log_file(self):
        return os.path.join(self.home, ".local", "state", BUNDLE_ID, LOG_NAME)

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def window(self):
        return wait_for(lambda: find_window(self.display, f"^{TITLE}$"), 30, "the main window")

    def size(self, wid):
        r = subprocess.run(["xwininfo", "-id", str(wid)], env={**os.environ, "DISPLAY": self.display},
                           capture_output=True, text=True, check=True)
        w = int(re.search(r"Width: (\d+)", r.stdout).group(1))
        h = int(re.search(r"Height: (\d+)", r.stdout).group(1))
        return w, h

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.err.close()
        self.history.stop = True
        self.history.thread.join(2)
        self.xvfb.__exit__(None, None, None)
        shutil.rmtree(self.home, ignore_errors=True)


class AppTest(unittest.TestCase):
    def run_app(self, level):
        run = AppRun(level)
        self.addCleanup(run.close)
        return run

    def test_start_window_and_close(self):
        cases = [
            (None, b"Parsed log level: Info\n"),
            ("DEBUG", b"Parsed log level: Debug\n"),
            ("garbage " * 200, ("Unable to parse log level: " + "garbage " * 200 + "\n").encode()),
        ]
        for level, line in cases:
            with self.subTest(level=(level or "<unset>")[:20]):
                run = self.run_app(level)
                wid = run.window()
                # created at 800 x 600; the interface then asks for 1280 x 800
                wait_for(lambda: run.history.of(wid), 10, "the window's first size")
                self.assertEqual(run.history.of(wid)[0], (800, 600))
                wait_for(lambda: run.size(wid) == (1280, 800), 30, "the window at 1280 x 800")
                self.assertTrue(run.stdout().startswith(line), run.stdout()[:200])
                self.assertTrue(os.path.isfile(run.log_file))
                wm_close(run.display, wid)
                self.assertEqual(run.proc.wait(30), 0)

    def test_level_off_writes_nowhere_but_prepares_file(self):
        run = self.run_app("off")
        os.makedirs(os.path.dirname(run.log_file), exist_ok=True)
        wid = run.window()
        wm_close(run.display, wid)
        self.assertEqual(run.proc.wait(30), 0)
        self.assertEqual(run.stdout(), b"Parsed log level: Off\n")
        self.assertEqual(os.path.getsize(run.log_file), 0)

    def test_unwritable_log_folder_is_fatal_and_named(self):
        run = self.run_app(None)
        run.proc.kill()
        run.proc.wait()
        # a file where the log folder's parent should be
        state = os.path.join(run.home, ".local", "state")
        shutil.rmtree(state, ignore_errors=True)
        os.makedirs(os.path.dirname(state), exist_ok=True)
        open(state, "w").close()
        env = {**os.environ, "HOME": run.home, "DISPLAY": run.display}
        env.pop("XDG_STATE_HOME", None)
        r = subprocess.run([APP], env=env, capture_output=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(BUNDLE_ID.encode(), r.stderr)

    def test_close_request_right_after_the_window_appears_closes_it(self):
        for delay in (0, 0.4, 0.8, 1.2, 1.6, 2.0):
            with self.subTest(delay=delay):
                run = self.run_app(None)
                wid = run.window()
                time.sleep(delay)
                wm_close(run.display, wid)
                self.assertEqual(run.proc.wait(30), 0, "one close request is enough")

    def test_check_request_from_the_page_starts_a_check(self):
        """Each updater://check event the page emits starts one more update
        check (which ends quietly: the release host does not resolve here)."""
        app = AppSession(env={"SCC_LOG_LEVEL": "debug"})
        self.addCleanup(app.close)
        failed = "[updater][WARN] update failed: Could not fetch a valid release JSON from the remote"
        wait_for(lambda: app.stdout().count(failed) == 1, 60, "the check at start")
        for n, event in ((2, "updater://check"), (3, "updater://check")):
            app.execute("""
              document.dispatchEvent(new CustomEvent('hm-bridge-call', {detail: arguments[0] + '\\n' +
                JSON.stringify({cmd: 'hm:event|emit', args: {event: arguments[1], payload: null}})}));
              return true;""", f"check-{n}", event)
            wait_for(lambda: app.stdout().count(failed) == n, 60, f"check number {n}")
        # Another event name starts nothing.
        app.execute("""
          document.dispatchEvent(new CustomEvent('hm-bridge-call', {detail: 'other\\n' +
            JSON.stringify({cmd: 'hm:event|emit', args: {event: 'updater://other', payload: null}})}));
          return true;""")
        time.sleep(3)
        self.assertEqual(app.stdout().count(failed), 3)

    def _driven_app(self):
        app = AppSession(env={"SCC_LOG_LEVEL": "debug"})
        self.addCleanup(app.close)
        x = app.xvfb.name

        def window(name):
            return find_window(x, name)

        def keys(wid, *k):
            press_keys(x, wid, *k)

        def running(count, restarting=None):
            args = {"count": count} if restarting is None else {"count": count, "restarting": restarting}
            app.execute("""
              window.__hmReply = '';
              document.addEventListener('hm-bridge-reply', (e) => {
                if (e.detail.startsWith('quit-test\\n')) window.__hmReply = e.detail;
              });
              document.dispatchEvent(new CustomEvent('hm-bridge-call', {detail: 'quit-test\\n' +
                JSON.stringify({cmd: 'hm:app|set_running_updates', args: arguments[0]})}));
              return true;""", args)
            reply = wait_for(lambda: app.execute("return window.__hmReply;"), 10, "the answer")
            assert '"ok":true' in reply, reply
        return app, window, keys, running

    def test_quit_while_device_updates_run_asks_first(self):
        """The page says two device updates run: closing the window, Quit and
        Close Window each ask, and No keeps the app; Yes quits."""
        app, window, keys, running = self._driven_app()
        main = wait_for(lambda: window(f"^{TITLE}$"), 60, "the main window")
        running(2)
        question = "^Updates are still running on 2 devices. Quit anyway\\?$"
        for how in ("window manager", "ctrl+q", "ctrl+w"):
            with self.subTest(how=how):
                if how == "window manager":
                    wm_close(app.xvfb.name, main)
                else:
                    keys(main, how)
                asked = wait_for(lambda: window(question), 30, "the question")
                keys(asked, "alt+n")
                wait_for(lambda: window(question) is None, 30, "the question to go")
                time.sleep(1)
                self.assertTrue(app.alive())
                self.assertEqual(window(f"^{TITLE}$"), main)
        self.assertEqual(app.stdout().count("quit cancelled: updates are still running on 2 devices"), 3)

        # Devices restarting after their update are counted too.
        running(0, 3)
        restarting = "^3 devices are still restarting after their update. Quit anyway\\?$"
        keys(main, "ctrl+q")
        keys(wait_for(lambda: window(restarting), 30, "the question about restarting devices"), "alt+n")
        wait_for(lambda: window(restarting) is None, 30, "the question to go")
        self.assertTrue(app.alive())
        running(2, 0)

        # Yes quits.
        keys(main, "ctrl+q")
        keys(wait_for(lambda: window(question), 30, "the question"), "alt+y")
        wait_for(lambda: not app.alive(), 30, "the app to end")
        self.assertIn("quitting while updates are still running on 2 devices", app.stdout())

    def test_check_for_updates_from_the_help_menu_says_the_outcome(self):
        """The release host does not resolve here: the menu's check says why
        in a dialog, where the check at start-up said nothing."""
        app, window, keys, _ = self._driven_app()
        main = wait_for(lambda: window(f"^{TITLE}$"), 60, "the main window")
        failed = "update failed: Could not fetch a valid release JSON from the remote"
        wait_for(lambda: failed in app.stdout(), 60, "the quiet check at start")
        self.assertIsNone(window("^Could not check for updates"))
        keys(main, "alt+h")
        time.sleep(0.5)
        keys(main, "c")
        said = wait_for(lambda: window("^Could not check for updates: Could not fetch a valid release JSON from the remote$"),
                        60, "the outcome")
        keys(said, "Return")
        wait_for(lambda: window("^Could not check for updates") is None, 30, "the dialog to close")
        self.assertTrue(app.alive())

    def test_small_screen_dialogs_fit_and_the_app_has_its_icon(self):
        """On a 1366 x 768 screen the save dialog (which opened 1096 x 822)
        fits the screen; the window carries the app's icon."""
        app = AppSession(env={"SCC_LOG_LEVEL": "debug"}, screen="1366x768")
        self.addCleanup(app.close)
        x = app.xvfb.name
        main = wait_for(lambda: find_window(x, f"^{TITLE}$"), 60, "the main window")
        app.execute("""
          document.dispatchEvent(new CustomEvent('hm-bridge-call', {detail: 'save-test\\n' +
            JSON.stringify({cmd: 'hm:dialog|save', args: {defaultName: 'report.csv', contents: [104, 109]}})}));
          return true;""")
        dialog = wait_for(lambda: find_window(x, "^Save File$"), 30, "the save dialog")
        time.sleep(1)  # its own remembered size, if any, comes after it is shown
        info = subprocess.run(["xwininfo", "-id", str(dialog)], env={**os.environ, "DISPLAY": x},
                              capture_output=True, text=True, check=True).stdout
        w = int(re.search(r"Width: (\d+)", info).group(1))
        h = int(re.search(r"Height: (\d+)", info).group(1))
        self.assertLessEqual(w, 1366)
        self.assertLessEqual(h, 768)
        press_keys(x, dialog, "Escape")
        wait_for(lambda: find_window(x, "^Save File$") is None, 30, "the dialog to close")
        icon = subprocess.run(["xprop", "-id", str(main), "_NET_WM_ICON"], env={**os.environ, "DISPLAY": x},
                              capture_output=True, text=True).stdout
        self.assertIn("Icon (128 x 128)", icon)
        self.assertIn("Icon (32 x 32)", icon)
        # About, the application menu's first item, shows the app's icon too.
        env = {**os.environ, "DISPLAY": x}
        subprocess.run(["xdotool", "mousemove", "--window", str(main), "30", "10", "click", "1"], env=env, check=True)
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "Down", "Return"], env=env, check=True)
        about = wait_for(lambda: find_window(x, f"^About {TITLE}$"), 30, "About")
        self.assertNotIn("cannot load the icon", app.stdout())
        press_keys(x, about, "Escape")
        wait_for(lambda: find_window(x, f"^About {TITLE}$") is None, 30, "About to close")

    def test_settings_land_in_the_per_user_config_folder(self):
        app = AppSession()
        self.addCleanup(app.close)
        wait_for(lambda: find_window(app.xvfb.name, f"^{TITLE}$"), 60, "the main window")
        app.execute("""
          window.__hmSettings = '';
          document.addEventListener('hm-bridge-reply', (e) => {
            if (e.detail.startsWith('settings-test\\n')) window.__hmSettings = e.detail;
          });
          document.dispatchEvent(new CustomEvent('hm-bridge-call', {detail: 'settings-test\\n' +
            JSON.stringify({cmd: 'hm:settings|set', args: {key: 'ui.theme', value: {dark: true}}})}));
          return true;""")
        reply = wait_for(lambda: app.execute("return window.__hmSettings;"), 30, "the answer")
        self.assertIn('"ok":true', reply)
        with open(os.path.join(app.home, ".config", BUNDLE_ID, "settings.json")) as f:
            self.assertEqual(json.load(f), {"ui.theme": {"dark": True}})

    def test_user_guide_from_the_help_menu(self):
        """Help > User Guide hands the guide shipped beside the executable
        (here the build tree's) to the desktop; with no viewer for it, it
        says so in a dialog."""
        app, window, keys, _ = self._driven_app()
        main = wait_for(lambda: window(f"^{TITLE}$"), 60, "the main window")
        guide = os.path.join(ROOT, "build", "resources", "help", "user-guide.html")
        self.assertTrue(os.path.isfile(guide))
        uri = "file://" + guide
        keys(main, "alt+h")
        time.sleep(0.5)
        keys(main, "u")
        wait_for(lambda: f"{uri} in the browser" in app.stdout(), 30, "the guide handed to the desktop")
        if f"cannot open {uri} in the browser" in app.stdout():
            said = wait_for(lambda: window("^Cannot open the user guide$"), 30, "the failure said")
            keys(said, "Return")
        self.assertTrue(app.alive())

    def test_export_device_list_from_the_file_menu(self):
        """File > Export Device List... sits in the one File menu (the app's
        item joins the built-in menu) and saves the page's CSV."""
        out = tempfile.mkdtemp(prefix="hm-export-")
        self.addCleanup(shutil.rmtree, out, True)
        saved = os.path.join(out, "devices.csv")
        app = AppSession(env={"HM_TEST_SAVE_AS": saved})
        self.addCleanup(app.close)
        main = wait_for(lambda: find_window(app.xvfb.name, f"^{TITLE}$"), 60, "the main window")
        wait_for(lambda: "App Started" in app.stdout(), 60, "the page")
        # F10 opens the application menu; the next one to the right is File,
        # whose second item is "Export Device List...".
        press_keys(app.xvfb.name, main, "F10")
        # The open menu holds the keyboard: no refocusing of the window now.
        env = {**os.environ, "DISPLAY": app.xvfb.name}
        for key in ("Right", "Down", "Down", "Return"):
            time.sleep(0.5)
            subprocess.run(["xdotool", "key", key], env=env, check=True)
        wait_for(lambda: os.path.exists(saved), 30, "the saved device list")
        with open(saved, encoding="utf-8") as f:
            self.assertEqual(f.readline(), "Name,Vendor,Model,Serial,Firmware,IP addresses,Host name\n")

    def test_rescan_from_the_view_menu(self):
        """View > Rescan sits in the one View menu, after its own items, and
        has the page look again."""
        app = AppSession()
        self.addCleanup(app.close)
        main = wait_for(lambda: find_window(app.xvfb.name, f"^{TITLE}$"), 60, "the main window")
        wait_for(lambda: "App Started" in app.stdout(), 60, "the page")
        self.assertNotIn("Rescanning for devices", app.log_text())
        # F10 opens the application menu; View is the third one to its right.
        # Its items: Zoom In, Zoom Out, Actual Size, Toggle Full Screen, Rescan.
        press_keys(app.xvfb.name, main, "F10")
        env = {**os.environ, "DISPLAY": app.xvfb.name}
        for key in ("Right", "Right", "Right") + ("Down",) * 5 + ("Return",):
            time.sleep(0.5)
            subprocess.run(["xdotool", "key", key], env=env, check=True)
        wait_for(lambda: "Rescanning for devices" in app.log_text(), 30, "the rescan")
        self.assertTrue(app.alive())

    def test_check_for_updates_from_the_help_menu_says_up_to_date_or_offers(self):
        """The app fetching its updates from a local server: up to date, the
        menu's check says so in a dialog (the check at start-up said nothing);
        with a newer release served, it offers it with the update question."""
        test_app = os.path.join(ROOT, "build", "tests", "updater", "hm_update_test_app")
        with open(os.path.join(ROOT, "src", "core", "app_config.cpp")) as f:
            version = re.search(r'"([0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?)"', f.read()).group(1)
        www = tempfile.mkdtemp(prefix="hm-release-")
        self.addCleanup(shutil.rmtree, www, True)
        route = f"/check/linux/x86_64/{version}"
        routes = os.path.join(www, "routes.json")
        with open(routes, "w") as f:
            json.dump({route: {"status": 204}}, f)
        portfile = os.path.join(www, "port")
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "updater", "release_server.py"),
                                   www, "-", "-", portfile])
        self.addCleanup(lambda: (server.terminate(), server.wait(10)))
        def port():
            try:
                with open(portfile) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""
        base = f"http://127.0.0.1:{wait_for(port, 10, 'the release server')}"

        xvfb = Display().__enter__()
        self.addCleanup(xvfb.__exit__, None, None, None)
        home = tempfile.mkdtemp(prefix="hm-app-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SCC_", "XDG_"))}
        env.update(HOME=home, DISPLAY=xvfb.name, WEBKIT_DISABLE_COMPOSITING_MODE="1", SCC_LOG_LEVEL="debug",
                   HM_TEST_UPDATER_ENDPOINT=f"{base}/check/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D")
        out = open(os.path.join(home, "out"), "w+b")
        self.addCleanup(out.close)
        app = subprocess.Popen([test_app], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: app.poll() is None and (app.kill(), app.wait()))
        x = xvfb.name

        def window(name):
            return find_window(x, name)

        def keys(wid, *k):
            press_keys(x, wid, *k)

        def checks():
            try:
                with open(os.path.join(www, "requests.jsonl")) as f:
                    return sum(1 for line in f if json.loads(line)["path"] == route)
            except FileNotFoundError:
                return 0

        main = wait_for(lambda: window(f"^{TITLE}$"), 60, "the main window")
        wait_for(lambda: checks() == 1, 60, "the check at start")
        time.sleep(1)
        self.assertIsNone(window("^You have the latest version$"), "the check at start-up is quiet")

        keys(main, "alt+h")
        time.sleep(0.5)
        keys(main, "c")
        said = wait_for(lambda: window("^You have the latest version$"), 60, "the outcome")
        self.assertEqual(checks(), 2)
        keys(said, "Return")
        wait_for(lambda: window("^You have the latest version$") is None, 30, "the dialog to close")

        with open(routes, "w") as f:
            json.dump({route: {"body": json.dumps({"version": "2099.1.0", "notes": "New things", "platforms": {
                "linux-x86_64": {"url": f"{base}/never.tar.gz", "signature": "c2ln"}}})}}, f)
        keys(main, "alt+h")
        time.sleep(0.5)
        keys(main, "c")
        offer = wait_for(lambda: window(f"^A new version of {TITLE} is available! $"), 60, "the offer")
        keys(offer, "alt+n")
        wait_for(lambda: window("^A new version of") is None, 30, "the offer to close")
        out.seek(0)
        self.assertIn(b"update to 2099.1.0 declined", out.read())
        self.assertIsNone(app.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
