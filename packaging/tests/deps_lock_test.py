#!/usr/bin/env python3
"""scripts/windows-deps takes its cache's lock: while another run holds it, a second run says it
waits and goes on only once the lock is let go (two runs at once would build the same library
into the same folder); --check, which only reads, never waits. Runs on an empty cache folder, so
nothing is fetched or built: after the lock, the run finds no versions resolved and ends."""

import argparse
import fcntl
import os
import subprocess
import sys
import tempfile


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--script", required=True)
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="zelk-deps-lock-") as cache:
        env = dict(os.environ, ZELK_WINDOWS_DEPS=cache)
        with open(os.path.join(cache, ".lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            check = subprocess.run([a.script, "--check"], env=env, capture_output=True, text=True, timeout=60)
            assert check.returncode == 1 and "waiting" not in check.stdout, check.stdout + check.stderr
            second = subprocess.Popen([a.script, "--offline"], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
            first_line = second.stdout.readline()
            assert "another windows-deps run is building into %s: waiting" % cache in first_line, first_line
            # Still waiting: it has printed nothing more and has not ended.
            assert second.poll() is None, "the second run went on while the lock was held"
        rest = second.stdout.read()
        assert second.wait(timeout=60) == 1, rest
        assert "the other run has finished" in rest and "no libraries were built on the local computer yet" in rest, rest
    print("a second windows-deps run waits for the first; --check does not")
    return 0


if __name__ == "__main__":
    sys.exit(main())
