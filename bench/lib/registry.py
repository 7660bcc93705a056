#!/usr/bin/python3
"""Reads bench/benchmarks.json, the one table of benchmarks.
    registry.py names                  every benchmark, in report order
    registry.py get NAME FIELD         one field (run, prepare), empty if none
    registry.py build NAME...          the CMake targets those benchmarks need"""
import json
import os
import sys

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "benchmarks.json")


def benchmarks():
    with open(TABLE) as f:
        return json.load(f)["benchmarks"]


def by_name(name):
    for b in benchmarks():
        if b["name"] == name:
            return b
    raise SystemExit(f"no benchmark named {name!r} in bench/benchmarks.json")


def figures():
    """(bench, id, title, target) of every figure the report must hold, in order."""
    return [(b["name"], *f) for b in benchmarks() for f in b["figures"]]


def main(argv):
    if argv[:1] == ["names"]:
        print("\n".join(b["name"] for b in benchmarks()))
    elif argv[:1] == ["get"] and len(argv) == 3:
        print(by_name(argv[1]).get(argv[2], ""))
    elif argv[:1] == ["build"]:
        print(" ".join(dict.fromkeys(t for n in argv[1:] for t in by_name(n).get("build", []))))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
