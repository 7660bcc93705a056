"""What the tests that install a release share: the app's own version, the
next one, a signed release served locally, and a folder's tree to compare
before and after."""
import base64
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
UUID = "77b9a54a-5d94-4d20-9a4b-982f6f35659a"
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
from session import wait_for  # noqa: E402


class WorkFolderTest(unittest.TestCase):
    """A test with a temporary folder of its own: self.work, self.path(...)."""
    work_prefix = "hm-release-"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self.work_prefix)
        self.addCleanup(shutil.rmtree, self.work, True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def app_version():
    with open(os.path.join(ROOT, "src", "core", "app_config.cpp")) as f:
        return re.search(r'"([0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?)"', f.read()).group(1)


def next_version(version=None):
    """What hm_next_version_app reports (tests/updater/CMakeLists.txt)."""
    major, rest = (version or app_version()).split(".", 1)
    return f"{int(major) + 1}.{rest}"


def tree(root):
    """Every path below root: kind, mode bits and content hash or link target."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), hashlib.sha256(f.read()).hexdigest())
    return out


def sign_release(work, archive, version):
    """Signs archive with a Minisign key made in work for this run, with the
    trusted comment the updater checks: (public key, signature), in Base64."""
    key, sig = os.path.join(work, "release"), os.path.join(work, "sig")
    run("minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".key")
    run("minisign", "-S", "-s", key + ".key", "-m", archive, "-x", sig,
        "-t", f"heliomark-control-center {version} linux-x86_64")
    with open(key + ".pub", "rb") as f:
        public_key = base64.b64encode(f.read()).decode()
    with open(sig, "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    return public_key, signature


def start_release_server(work, www, tls=True):
    """release_server.py serving www on a free loopback port, over HTTPS with a
    throwaway CA made in work (or plain HTTP): (process, base URL)."""
    if tls:
        run(os.path.join(HERE, "make_ca.sh"), work)
        cert, key, portfile = os.path.join(work, "server.pem"), os.path.join(work, "server.key"), os.path.join(work, "port")
    else:
        cert, key, portfile = "-", "-", os.path.join(work, "plain-port")
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "release_server.py"), www, cert, key, portfile])
    try:
        wait_for(lambda: os.path.exists(portfile), 10, "the release server")
    except BaseException:
        server.terminate()
        server.wait(10)
        raise
    with open(portfile) as f:
        return server, f"{'https' if tls else 'http'}://127.0.0.1:{f.read().strip()}"


def serve_release(www, manifest, archive, current=None):
    """The routes: the update check of version current (default the app's)
    answers manifest; the archive in www is downloadable."""
    with open(os.path.join(www, "routes.json"), "w") as f:
        json.dump({f"/api/scc/update/{UUID}/linux/x86_64/{current or app_version()}": {"body": json.dumps(manifest)},
                   f"/downloads/{archive}": {"body_file": archive}}, f)
