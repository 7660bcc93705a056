#!/usr/bin/python3
"""The Debian package and the install layout: contents, declared dependencies,
dpkg install and removal in a temporary root, `cmake --install` into a
temporary prefix, and the installed app starting under Xvfb.

Runs inside a private network namespace (see ./suite), which builds the
package and passes its path in HM_TEST_DEB."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
from session import Display, find_window, wait_for, wm_close  # noqa: E402

APP = "heliomark-control-center"
TITLE = "Heliomark Control Center"
BUNDLE = f"usr/lib/{APP}"
DEB = os.environ["HM_TEST_DEB"]
UPDATE_BUNDLE = os.environ["HM_TEST_BUNDLE"]
PROBE = os.path.join(ROOT, os.environ["HM_TEST_PROBE"])

# Firmware file names: a prefix per software ID, a plain SemVer version, ".bin".
PREFIXES = {1: "DravonConnect-", 2: "VellmarZoneConnect-", 10: "Ostrel-", 11: "Quendis", 12: "Tessel Sound",
            13: "Brunda-", 14: "Kovex-", 15: "Nullis-", 16: "Primox-", 17: "Traben-", 18: "Zarolin-",
            19: "Fenora-", 20: "Grelix-", 21: "Vantor-Pro-", 22: "Vantor-Com-", 23: "Halven-", 24: "Mirex-",
            25: "Stravik-", 26: "Rodenal-", 27: "Olmet-", 10001: "DravonWS1-", 10023: "HalvenWS1-"}
NUM = r"(0|[1-9][0-9]*)"
PRE = r"(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)"
SEMVER = re.compile(rf"{NUM}\.{NUM}\.{NUM}(-{PRE}(\.{PRE})*)?")


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def app_version():
    with open(os.path.join(ROOT, "src", "core", "app_config.cpp")) as f:
        src = f.read()
    return re.search(r'"([0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?)"', src).group(1)


def owning_package(path):
    """The package that installed a library, trying the paths dpkg may know it
    by on a merged /usr."""
    real = os.path.realpath(path)
    for p in dict.fromkeys((path, real, re.sub(r"^/usr/lib/", "/lib/", real), re.sub(r"^/lib/", "/usr/lib/", real))):
        r = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":")[0]
    return None


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def tree(top):
    """Every path below top, relative, with links shown as 'path -> target'."""
    out = set()
    for d, dirs, files in os.walk(top):
        for n in dirs + files:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, top)
            out.add(f"{rel} -> {os.readlink(p)}" if os.path.islink(p) else rel)
    return out


class DpkgRoot:
    """A temporary root with this machine's package database, so dpkg checks
    the package's dependencies against what is really installed here."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="hm-root-")
        admin = os.path.join(self.path, "var", "lib", "dpkg")
        for sub in ("updates", "info"):
            os.makedirs(os.path.join(admin, sub))
        shutil.copy("/var/lib/dpkg/status", os.path.join(admin, "status"))

    def dpkg(self, *args):
        return subprocess.run(["dpkg", f"--root={self.path}", "--force-not-root", *args],
                              capture_output=True, text=True)

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = DpkgRoot()
        r = cls.root.dpkg("-i", DEB)
        if r.returncode != 0:
            cls.root.close()
            raise AssertionError("dpkg -i failed:\n" + r.stdout + r.stderr)
        cls.usr = os.path.join(cls.root.path, "usr")
        cls.bundle = os.path.join(cls.root.path, BUNDLE)

    @classmethod
    def tearDownClass(cls):
        cls.root.close()

    def control(self, field):
        return run("dpkg-deb", "-f", DEB, field).strip()

    def test_control_fields(self):
        self.assertEqual(self.control("Package"), APP)
        self.assertEqual(self.control("Version"), app_version().replace("-", "~"))
        self.assertEqual(self.control("Architecture"), run("dpkg", "--print-architecture").strip())
        self.assertTrue(self.control("Maintainer"))
        self.assertIn(APP, os.path.basename(DEB))

    def test_every_linked_library_comes_from_a_declared_dependency(self):
        """What a fresh machine needs: each library the executable loads must
        belong to a package named in Depends, or apt would not pull it in."""
        depends = {re.split(r"[ (:]", d.strip())[0] for d in self.control("Depends").split(",")}
        for must in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "ca-certificates"):
            self.assertIn(must, depends)
        exe = os.path.join(self.bundle, APP)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", exe))
        self.assertTrue(needed)
        cache = run("ldconfig", "-p")
        for lib in needed:
            with self.subTest(lib=lib):
                m = re.search(rf"^\s*{re.escape(lib)} \(libc6,x86-64[^)]*\) => (\S+)$", cache, re.M)
                self.assertIsNotNone(m, f"{lib} not found by the loader")
                owner = owning_package(m.group(1))
                self.assertIsNotNone(owner, f"{lib} belongs to no package")
                provides = run("dpkg-query", "-W", "-f=${Provides}", owner)
                names = {owner} | {re.split(r"[ (]", p.strip())[0] for p in provides.split(",") if p.strip()}
                self.assertTrue(names & depends, f"{lib} comes from {owner}, which Depends does not name")

    def test_installed_layout(self):
        files = tree(self.usr)
        shipped_fw = sorted(os.listdir(os.path.join(ROOT, "resources", "firmware")))
        expected = {
            "bin", "lib", "share", f"lib/{APP}", f"lib/{APP}/{APP}",
            f"bin/{APP} -> ../lib/{APP}/{APP}",
            f"lib/{APP}/resources", f"lib/{APP}/resources/firmware", f"lib/{APP}/resources/icons",
            # the web process's extension that carries big byte blocks
            f"lib/{APP}/webext", f"lib/{APP}/webext/libhm-blocks.so",
            "share/applications", f"share/applications/{APP}.desktop", "share/icons", "share/icons/hicolor",
        }
        expected |= {f"lib/{APP}/resources/firmware/{n}" for n in shipped_fw}
        # the user guide, with whatever it brings along
        help_src = os.path.join(ROOT, "resources", "help")
        for base, dirs, names in os.walk(help_src):
            rel = os.path.relpath(base, help_src)
            prefix = f"lib/{APP}/resources/help" + ("" if rel == "." else "/" + rel)
            expected |= {prefix} | {f"{prefix}/{n}" for n in dirs + names}
        expected |= {f"lib/{APP}/resources/icons/{n}"
                     for n in ("32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico")}
        for size in ("32x32", "128x128", "256x256"):
            expected |= {f"share/icons/hicolor/{size}", f"share/icons/hicolor/{size}/apps",
                         f"share/icons/hicolor/{size}/apps/{APP}.png"}
        self.assertEqual(files, expected)
        self.assertTrue(os.access(os.path.join(self.bundle, APP), os.X_OK))
        for rel in (f"lib/{APP}/resources/firmware/{shipped_fw[0]}", f"share/applications/{APP}.desktop"):
            self.assertEqual(os.stat(os.path.join(self.usr, rel)).st_mode & 0o777, 0o644, rel)

    def test_icons(self):
        icons = os.path.join(self.bundle, "resources", "icons")
        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
            self.assertEqual(png_size(os.path.join(icons, name)), (size, size), name)
        for size, px in (("32x32", 32), ("128x128", 128), ("256x256", 256)):
            self.assertEqual(png_size(os.path.join(self.usr, "share/icons/hicolor", size, "apps", APP + ".png")),
                             (px, px))
        with open(os.path.join(icons, "icon.icns"), "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"icns")
        self.assertEqual(struct.unpack(">I", data[4:8])[0], len(data))
        kinds, pos = [], 8
        while pos < len(data):
            kind, length = data[pos:pos + 4], struct.unpack(">I", data[pos + 4:pos + 8])[0]
            self.assertEqual(data[pos + 8:pos + 16], b"\x89PNG\r\n\x1a\n", kind)
            kinds.append(kind)
            pos += length
        self.assertEqual(pos, len(data))
        self.assertIn(b"ic07", kinds)  # 128x128
        with open(os.path.join(icons, "icon.ico"), "rb") as f:
            reserved, kind, count = struct.unpack("<HHH", f.read(6))
            widths = [f.read(16)[0] or 256 for _ in range(count)]
        self.assertEqual((reserved, kind), (0, 1))
        self.assertTrue({32, 256} <= set(widths), widths)

    def test_desktop_entry(self):
        with open(os.path.join(self.usr, "share", "applications", APP + ".desktop")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "[Desktop Entry]")
        entry = dict(l.split("=", 1) for l in lines[1:] if l and not l.startswith("#"))
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], TITLE)
        self.assertEqual(entry["Exec"], f"/usr/bin/{APP}")
        self.assertEqual(entry["Terminal"], "false")
        self.assertEqual(entry["Icon"], APP)  # the hicolor file name
        self.assertTrue(entry["Categories"].endswith(";"))

    def test_firmware_placeholders_have_valid_names(self):
        folder = os.path.join(self.bundle, "resources", "firmware")
        names = os.listdir(folder)
        self.assertTrue(names)
        swids = set()
        for name in names:
            with self.subTest(name=name):
                rows = [(i, p) for i, p in PREFIXES.items() if name.startswith(p)]
                self.assertEqual(len(rows), 1)
                swid, prefix = rows[0]
                self.assertTrue(name.endswith(".bin"))
                self.assertRegex(name[len(prefix):-4], rf"^{SEMVER.pattern}$")
                swids.add(swid)
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertIn(b"PLACEHOLDER", f.read())
        # this edition's own lines, the ones the demo fleet offers updates for
        self.assertTrue({1, 10001} <= swids, swids)

    def test_resource_folder_found_through_the_link_not_the_current_folder(self):
        probe = os.path.join(self.bundle, "hm_resource_dir_probe")
        link = os.path.join(self.usr, "bin", "hm_resource_dir_probe")
        shutil.copy(PROBE, probe)
        os.symlink(f"../lib/{APP}/hm_resource_dir_probe", link)
        self.addCleanup(os.remove, probe)
        self.addCleanup(os.remove, link)
        with tempfile.TemporaryDirectory() as cwd:
            os.makedirs(os.path.join(cwd, "resources", "firmware"))  # a decoy
            out = run(link, cwd=cwd).strip()
        self.assertEqual(out, self.bundle)
        self.assertTrue(os.path.isfile(os.path.join(out, "resources", "firmware", "DravonConnect-2.1.0.bin")))

    def test_cmake_install_into_a_prefix_matches_the_package(self):
        with tempfile.TemporaryDirectory() as prefix:
            run("cmake", "--install", os.path.join(ROOT, "build"), "--prefix", prefix)
            self.assertEqual(tree(prefix), tree(self.usr))
            with open(os.path.join(prefix, "share", "applications", APP + ".desktop")) as f:
                self.assertIn(f"\nExec={prefix}/bin/{APP}\n", f.read())
            self.assertTrue(os.path.samefile(os.path.join(prefix, "bin", APP),
                                             os.path.join(prefix, "lib", APP, APP)))

    def test_installed_app_starts_and_its_window_matches_the_desktop_entry(self):
        xvfb = Display().__enter__()
        self.addCleanup(xvfb.__exit__, None, None, None)
        display = xvfb.name
        home = tempfile.mkdtemp(prefix="hm-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SCC_", "XDG_"))}
        env.update(HOME=home, DISPLAY=display, WEBKIT_DISABLE_COMPOSITING_MODE="1")
        out = open(os.path.join(home, "stdout"), "w+b")
        self.addCleanup(out.close)
        app = subprocess.Popen([os.path.join(self.usr, "bin", APP)], env=env, cwd=home,
                               stdout=out, stderr=subprocess.STDOUT)

        def stop():
            if app.poll() is None:
                app.kill()
                app.wait()
        self.addCleanup(stop)
        xenv = {**os.environ, "DISPLAY": display}

        try:
            wid = wait_for(lambda: find_window(display, f"^{TITLE}$"), 30, "the installed app's window")
        except AssertionError as e:
            out.seek(0)
            alive = "running" if app.poll() is None else f"exited with {app.returncode}"
            raise AssertionError(f"{e}; the app ({alive}) wrote:\n{out.read().decode(errors='replace')[-3000:]}") from None
        wm_class = run("xprop", "-id", str(wid), "WM_CLASS", env=xenv)
        with open(os.path.join(self.usr, "share", "applications", APP + ".desktop")) as f:
            wm_want = re.search(r"^StartupWMClass=(.+)$", f.read(), re.M).group(1)
        self.assertIn(f'"{wm_want}"', wm_class)
        wm_close(display, wid)
        self.assertEqual(app.wait(30), 0)
        out.seek(0)
        self.assertTrue(out.read().startswith(b"Parsed log level: Info\n"))

    def test_update_bundle_is_the_install_folder(self):
        """The self-update replaces the install folder with the archive's
        contents below its first path component."""
        self.assertIn(f"_{app_version()}_linux-", os.path.basename(UPDATE_BUNDLE))
        with tarfile.open(UPDATE_BUNDLE, "r:gz") as tar:
            members = tar.getmembers()
        self.assertTrue(all(m.name == APP or m.name.startswith(APP + "/") for m in members),
                        [m.name for m in members])
        self.assertTrue(all(m.isfile() or m.isdir() for m in members))
        names = {m.name[len(APP) + 1:] for m in members if m.name != APP}
        self.assertEqual(names, tree(self.bundle))
        exe = next(m for m in members if m.name == f"{APP}/{APP}")
        self.assertTrue(exe.mode & 0o111)

    def test_remove_leaves_nothing_behind(self):
        root = DpkgRoot()
        self.addCleanup(root.close)
        self.assertEqual(root.dpkg("-i", DEB).returncode, 0)
        r = root.dpkg("-r", APP)
        self.assertEqual(r.returncode, 0, r.stderr)
        left = [p for p in tree(root.path) if not p.startswith("var")]
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
