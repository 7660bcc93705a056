#!/usr/bin/env python3
"""Fails when a module under src/ includes a header of a module that is not
below it in the layer picture of docs/architecture.md, or includes one whose
library its own CMakeLists.txt does not name; and when a UI module's script
names a private selector of the toolkit (a `.q-` class or its portals), which
an upgrade of the toolkit may rename without notice."""
import os
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
doc = (root / "docs/architecture.md").read_text()
block = re.search(r"<!-- layers -->\n```text\n(.*?)```", doc, re.S)
if not block:
    sys.exit("docs/architecture.md: no layer picture (a ```text block after <!-- layers -->)")
# Top line first; each line one layer of module names.
rows = [line.split() for line in block.group(1).splitlines() if line.strip()]
level = {m: len(rows) - i for i, row in enumerate(rows) for m in row}

problems = []
modules = sorted(p.name for p in (root / "src").iterdir() if (p / "CMakeLists.txt").exists())
for m in modules:
    if m not in level:
        problems.append(f"src/{m}: not in the layer picture")
for m in modules:
    if m not in level:
        continue
    cmake = (root / "src" / m / "CMakeLists.txt").read_text()
    for f in sorted((root / "src" / m).rglob("*")):
        if f.suffix not in (".h", ".cpp"):
            continue
        for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
            inc = re.match(r'\s*#\s*include\s+"([a-z_]+)/', line)
            if not inc or inc.group(1) == m:
                continue
            dep = inc.group(1)
            where = f"{f.relative_to(root)}:{n}"
            if dep not in level:
                problems.append(f"{where}: includes {dep}/, which is not in the layer picture")
            elif level[dep] >= level[m]:
                problems.append(f"{where}: {m} includes {dep}/, which is not below it")
            elif not re.search(rf"\bhm_{dep}\b", cmake):
                problems.append(f"{where}: src/{m}/CMakeLists.txt does not name hm_{dep}")

# The UI's own scripts: .ts files and the <script> part of .vue files, not
# the tests, which may look at the toolkit's rendering on purpose.
QUOTED = re.compile(r"""(['"`])(?:\\.|(?!\1).)*?\1""")
PRIVATE = re.compile(r"\.q-[a-z]|q-portal")
SKIP = {"node_modules", "dist", "e2e", "testing"}
scripts = []
for folder, subs, names in os.walk(root / "ui"):
    subs[:] = sorted(d for d in subs if d not in SKIP)
    scripts += [pathlib.Path(folder, n) for n in sorted(names)
                if n.endswith((".ts", ".vue")) and not n.endswith(".test.ts")]
for f in scripts:
    text = f.read_text(errors="replace")
    lines = text.splitlines()
    if f.suffix == ".vue":
        # only the lines inside <script ...> ... </script>
        inside, kept = False, []
        for line in lines:
            if re.match(r"\s*<script\b", line):
                inside = True
                kept.append("")
                continue
            if re.match(r"\s*</script>", line):
                inside = False
            kept.append(line if inside else "")
        lines = kept
    for n, line in enumerate(lines, 1):
        for q in QUOTED.finditer(line):
            if PRIVATE.search(q.group(0)):
                problems.append(f"{f.relative_to(root)}:{n}: names the toolkit's private selector {q.group(0)}")
for p in dict.fromkeys(problems):
    print(p)
sys.exit(1 if problems else 0)
