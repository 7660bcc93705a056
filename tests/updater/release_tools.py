"""What the tests that install a release share: the app's own version, the
next one, and a folder's tree to compare before and after."""
import hashlib
import os
import re
import stat
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def app_version():
    with open(os.path.join(ROOT, "src", "core", "app_config.cpp")) as f:
        return re.search(r'"([0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?)"', f.read()).group(1)


def next_version(version=None):
    """What hm_next_version_app reports (tests/package/CMakeLists.txt)."""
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
