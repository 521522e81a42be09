#!/usr/bin/python3
"""Symbol checks with nm.

--modules: every Linux MATLAB module defines exactly two dynamic symbols,
mexFunction and mexfilerequiredapiversion, both under the version "MEX"
(besides the version's own absolute symbol).
--arm64-objects: the objects of vornstack built with the macOS arm64 rules
define the column worker as tfce_batch_thread and nothing named
batch_thread; the module built from them still exports only the two.
"""

import argparse
import re
import subprocess
import sys

EXPORTS = {"mexFunction", "mexfilerequiredapiversion"}


def nm(args):
    return subprocess.run(["nm"] + args, check=True, capture_output=True, text=True).stdout


def defined(lines):
    """(type, name) of every defined symbol in nm output."""
    out = []
    for line in lines.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] not in ("U", "w", "v"):
            out.append((parts[1], parts[2]))
    return out


def check_module(path, failures):
    symbols = defined(nm(["-D", "--defined-only", "--with-symbol-versions", path]))
    seen = set()
    for kind, name in symbols:
        if kind == "A" and name == "MEX":
            continue  # the version definition itself
        m = re.fullmatch(r"(\w+)@@MEX", name)
        if kind != "T" or m is None or m.group(1) not in EXPORTS:
            failures.append("%s exports %s %s" % (path, kind, name))
            continue
        seen.add(m.group(1))
    for missing in sorted(EXPORTS - seen):
        failures.append("%s does not export %s@@MEX" % (path, missing))


def check_arm64_objects(paths, failures):
    names = []
    for path in paths:
        names += [n for _, n in defined(nm(["-C", "--defined-only", path]))]
    workers = [n for n in names if re.search(r"\bbatch_thread\b", n)]
    if workers:
        failures.append("arm64-rule objects define %s" % workers)
    if not any(re.match(r"tfce_batch_thread\b", n) for n in names):
        failures.append("arm64-rule objects do not define tfce_batch_thread")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--modules", nargs="*", default=[])
    p.add_argument("--arm64-objects", nargs="*", default=[])
    a = p.parse_args()
    failures = []
    for path in a.modules:
        check_module(path, failures)
    if a.arm64_objects:
        check_arm64_objects(a.arm64_objects, failures)
    for f in failures:
        print("FAIL:", f)
    print("%d modules, %d arm64-rule objects checked: %s"
          % (len(a.modules), len(a.arm64_objects), "FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
