#!/usr/bin/python3
"""Writes an update archive for the tests.

Usage: make_bundle.py OUT LAYOUT.json
LAYOUT: {"gzip": true, "entries": [
  {"name": "App/bin/tool", "data": "text", "mode": 493},
  {"name": "App/sub", "dir": true},
  {"name": "App/link", "symlink": "target"},
  {"name": "App/hard", "hardlink": "App/bin/tool"},
  {"name": "App/big", "size": 1048576}]}
"""
import io
import json
import sys
import tarfile


def main():
    out, spec_path = sys.argv[1:3]
    with open(spec_path) as f:
        layout = json.load(f)
    mode = "w:gz" if layout.get("gzip", True) else "w"
    with tarfile.open(out, mode, format=tarfile.GNU_FORMAT) as tar:
        for e in layout["entries"]:
            info = tarfile.TarInfo(e["name"])
            info.mtime = 1700000000
            data = b""
            if e.get("dir"):
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
            elif "symlink" in e:
                info.type = tarfile.SYMTYPE
                info.linkname = e["symlink"]
            elif "hardlink" in e:
                info.type = tarfile.LNKTYPE
                info.linkname = e["hardlink"]
            else:
                data = e["data"].encode() if "data" in e else b"x" * e.get("size", 0)
                info.size = len(data)
                info.mode = e.get("mode", 0o644)
            tar.addfile(info, io.BytesIO(data) if data else None)


if __name__ == "__main__":
    main()
