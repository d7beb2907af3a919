#!/usr/bin/env python3
"""A log of scripts/build-windows written to a file, as CI writes one ("> ci.log 2>&1": one open
file, no O_APPEND, for standard output and standard error alike), keeps every line in order and
no NUL byte: what came before the script, its steps, the package check's line and the library
step's own lines. Runs a copy of the scripts against an empty library cache, so the build stops
at the libraries and nothing is fetched or built."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

EXPECTED = [
    "before the build",
    "] step 0/4: the Debian packages the build needs",
    "setup: the Windows build's packages present",
    "] step 1/4: the Windows libraries",
    "[windows-deps",
    "no libraries were built on the local computer yet",
    "] the Windows libraries are not ready",
    "after the build",
]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--scripts", required=True)
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="zelk-build-log-") as tmp:
        scripts = os.path.join(tmp, "tree", "scripts")
        os.makedirs(scripts)
        for name in ("build-windows", "windows-deps"):
            shutil.copy2(os.path.join(a.scripts, name), scripts)
        # The package check stands in for scripts/setup, which may install packages: a program of
        # its own that writes to standard error, as setup's apt and dpkg lines do.
        with open(os.path.join(scripts, "setup"), "w") as f:
            f.write("#!/bin/sh\necho \"setup: the Windows build's packages present\" >&2\n")
        os.chmod(os.path.join(scripts, "setup"), 0o755)
        env = dict(os.environ, ZELK_WINDOWS_DEPS=os.path.join(tmp, "cache"), SOURCE_DATE_EPOCH="1767225600")
        log = os.path.join(tmp, "ci.log")
        with open(log, "wb") as out:
            done = subprocess.run(
                ["sh", "-c", 'echo "before the build"; "$0" --offline; echo "after the build: $?"',
                 os.path.join(scripts, "build-windows")],
                stdout=out, stderr=subprocess.STDOUT, env=env, timeout=300)
        with open(log, "rb") as f:
            data = f.read()
    assert done.returncode == 0, done
    assert b"\0" not in data, "NUL bytes in the log: %r" % data
    text = data.decode("utf-8")
    at = 0
    for needle in EXPECTED:
        found = text.find(needle, at)
        assert found >= 0, "%r missing after offset %d of the log:\n%s" % (needle, at, text)
        at = found + len(needle)
    assert text.rstrip().endswith("after the build: 1"), text
    print("a build-windows log written to a file keeps all %d lines" % len(text.splitlines()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
