#!/usr/bin/python3
"""Rewrites the seed corpora in fuzz/corpus/ (small, hand-made inputs).

Usage: fuzz/make_seeds.py BUILD_FUZZ_DIR   (needs its minisign_seed tool)
"""
import io
import json
import pathlib
import shutil
import subprocess
import sys
import tarfile

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"


def field(text: bytes) -> bytes:
    """One string for FuzzedDataProvider.ConsumeRandomLengthString."""
    return text.replace(b"\\", b"\\\\") + b"\\x"


def write(target, name, data: bytes):
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def uiserver():
    cases = {
        "root": (b"/", b""),
        "asset_query": (b"/assets/app.js?v=2", b"console.log(1)"),
        "absolute_form": (b"http://127.0.0.1:8080/about?x=1", b"<!DOCTYPE HTML><html>"),
        "escaped": (b"/%C3%A9t%C3%A9.txt", b"\x89PNG\r\n\x1a\n...."),
        "bad_utf8": (b"/%ff%c0%af%ed%a0%80/x", b"GIF89a"),
        "folder": (b"/docs/", b"  \n<?xml version='1.0'?>"),
        "svg": (b"/assets/logo.svg", b"<html>not html</html>"),
        "fallback": (b"/nothing/here", b"wOF2\x00\x01"),
        "brotli": (b"/a%20b", bytes.fromhex("0b028068656c6c6f0a03")),
    }
    for name, (target, rest) in cases.items():
        write("uiserver_lookup", name, field(target) + rest)


def manifest():
    true = b"\x01"
    docs = {
        "static": {"version": "v1.2.3", "notes": "fixes", "pub_date": "2024-02-29T12:00:00.5+01:00",
                   "url": "https://example.test/App.tar.gz", "signature": "c2ln"},
        "platforms": {"version": "2.0.0-rc.1+build.7", "pub_date": "2024-01-01T00:00:00Z",
                      "platforms": {"linux-x86_64": {"url": "https://example.test/a.tar.gz", "signature": "c2ln"},
                                    "darwin-aarch64": {"url": "https://example.test/b.tar.gz", "signature": "c2ln"}}},
        "name_only": {"name": "0.1.0", "url": "http://localhost:1/x", "signature": "", "notes": None},
        "bad_date": {"version": "1.0.0", "pub_date": "2023-02-29T25:61:00Z", "url": "x", "signature": "s"},
    }
    for name, doc in docs.items():
        write("updater_manifest", name, json.dumps(doc).encode() + true)
    write("updater_manifest", "versions", b"1.0.0-alpha.1+0011.0.0-alpha.beta+01\x00")
    write("updater_manifest", "endpoint", b"https%3A%2F%2Fh%2F{{target}}/{{arch}}/{{current_version}}%zz\x00")


def minisign(build):
    tool = pathlib.Path(build) / "minisign_seed"
    d = CORPUS / "updater_minisign"
    d.mkdir(parents=True, exist_ok=True)
    subprocess.run([tool, d / "valid_legacy"], check=True)
    subprocess.run([tool, d / "valid_prehashed", "prehashed"], check=True)
    # Raw Base64 stage: odd padding, line breaks, stray characters.
    write("updater_minisign", "raw_base64", field(b"dW50cnVzdGVk\r\nY29t=") + field(b"====") + b"x" + b"\x00" * 8)


def bridge():
    cases = {
        "listen": (b"http://localhost:1420/index.html", {"cmd": "hm:event|listen", "args": {"event": "MDNS_SCAN_ADD"}}, []),
        "emit": (b"http://127.0.0.1:1420/", {"cmd": "hm:event|emit", "args": {"event": "a:b/c-d_e", "windowLabel": "other",
                                                                             "payload": {"x": [1, 2.5, None, True]}}}, []),
        "unlisten": (b"https://localhost:1420/", {"cmd": "hm:event|unlisten", "args": {"event": "x", "eventId": 4294967295}}, []),
        "own_args": (b"http://localhost:1420", {"cmd": "setup", "args": {"a": "text", "n": -1.5e300, "list": ["x", "y"],
                                                                          "map": {"k": "v"}, "bytes": {"$bytes": 0},
                                                                          "eventId": [0, 255]}}, [b"AAEC/w=="]),
        "byte_array": (b"http://LOCALHOST:1420/#x", {"cmd": "plugin:x|y", "args": {"bytes": [0, 1, 255, 256]}}, []),
        "two_blocks": (b"%41", {"cmd": "hm:fs|readFile", "args": {"bytes": {"$bytes": 1}, "a": {"$bytes": 0}}},
                       [b"aGVsbG8=", b"!!not base64"]),
    }
    for name, (url, msg, blocks) in cases.items():
        text = json.dumps(msg, separators=(",", ":")).encode() + b"".join(b"\n" + b for b in blocks)
        write("bridge_message", name, field(url) + text)


def mdns():
    import struct

    def entry(name, host, port, addrs, txt):
        out = field(name) + field(host) + struct.pack("<H", port)
        # Integers are read from the end of the input; the layout here only
        # gives the fuzzer realistic bytes to start from.
        for v6, b in addrs:
            out += bytes([1 if v6 else 0]) + b
        for key, value in txt:
            out += field(key) + (b"\x01" + field(value) if value is not None else b"\x00")
        return out + bytes([len(addrs)])

    write("mdns_entry", "device", entry(b"Amp 1._velconnect._tcp.local.", b"amp-1.local.", 80,
                                        [(False, bytes([192, 168, 1, 20])), (True, bytes(15) + b"\x01")],
                                        [(b"model", b"HX-4"), (b"fw", b"2.1.0"), (b"flag", None), (b"model", b"dup")]))
    write("mdns_entry", "odd_bytes", entry(b"\xff\xfe\x00name", b"h\xc3", 65535,
                                           [(False, bytes(4)), (False, bytes(4))],
                                           [(b"\xc0\xaf", b"\xed\xa0\x80"), (b"", b""), (b"k=v", b"\x00")]))


def tar_bytes(entries, gz=False):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz" if gz else "w", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            info = tarfile.TarInfo(e[0])
            info.mtime = 1700000000
            kind = e[1]
            data = None
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, e[2] if len(e) > 2 else 0o755
            elif kind == "sym":
                info.type, info.linkname = tarfile.SYMTYPE, e[2]
            elif kind == "hard":
                info.type, info.linkname = tarfile.LNKTYPE, e[2]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            else:
                content = e[2].encode()
                info.size = len(content)
                info.mode = 0o644
                data = io.BytesIO(content)
            tar.addfile(info, data)
    return buf.getvalue()


def install():
    # A leading even byte: the target gzips the tar itself.
    cases = {
        "plain": [("App", "dir"), ("App/bin", "dir"), ("App/bin/tool", "file", "new tool"),
                  ("App/readme", "file", "hello")],
        "links_inside": [("App/a", "file", "a"), ("App/sub", "dir"), ("App/sub/up", "sym", "../a"),
                         ("App/hard", "hard", "App/a")],
        "link_escape": [("App/a", "file", "a"), ("App/esc", "sym", "../../victim"),
                        ("App/esc2", "file", "through the link")],
        "dotdot": [("App/ok", "file", "ok"), ("App/../../victim", "file", "overwritten")],
        "absolute": [("App/ok", "file", "ok"), ("/tmp/hm-fuzz-abs", "file", "x")],
        "hard_outside": [("App/ok", "file", "ok"), ("App/h", "hard", "../../top")],
        "readonly_dir": [("App/ro", "dir", 0o500), ("App/ro/f", "file", "x")],
        "dot_prefix": [("./", "dir"), ("./App/", "dir"), ("./App/x", "file", "x")],
        "special": [("App/ok", "file", "ok"), ("App/pipe", "fifo")],
        "bundle_as_file": [("App", "file", "not a folder")],
        # Links checked where they land: a second name for an in-bundle
        # symbolic link, a hard link through a linked folder, a chain of links.
        "hard_to_symlink": [("App/sub", "dir"), ("App/sub/res", "sym", ".."), ("App/resources", "hard", "App/sub/res")],
        "hard_through_link": [("App/d", "dir"), ("App/d/f", "file", "x"), ("App/l", "sym", "d"),
                              ("App/h", "hard", "App/l/f")],
        "link_chain_escape": [("App/sub", "dir"), ("App/sub/up", "sym", ".."), ("App/esc", "sym", "sub/up/..")],
    }
    for name, entries in cases.items():
        write("updater_install", name, b"\x00" + tar_bytes(entries))
    # Passed on as it is (0x1f is odd): a real gzip archive, and a truncated one.
    gz = tar_bytes(cases["plain"], gz=True)
    write("updater_install", "raw_gzip", gz)
    write("updater_install", "raw_truncated", gz[: len(gz) // 2])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    shutil.rmtree(CORPUS, ignore_errors=True)
    uiserver()
    manifest()
    minisign(sys.argv[1])
    install()
    bridge()
    mdns()


if __name__ == "__main__":
    main()
