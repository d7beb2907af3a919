#!/usr/bin/env python3
"""Runs update_copy_check.exe (the updater copy's Windows half, built with MinGW) under wine in a
fresh prefix, with the user's own temporary folder somewhere else entirely, and checks each step:
the copy is made in a folder of its own in the machine folder (ProgramData\\ZelkVPN, made by the
core's own code), never in %TEMP%; while it is held, renaming, writing or deleting the copy and
renaming its folder are refused as a sharing violation; the held copy starts (it runs as itself,
from the machine folder); once let go it is removed as an old copy. The folder's owner and access
list are Administrators and the machine folder's own list, or, where wine keeps no access lists,
the check says so and goes on as the core does."""

import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "packaging", "tests"))
from wine_env import Prefix  # noqa: E402

SHARING_VIOLATION = "error 32"
ADMIN_ONLY = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--program", required=True)
    args = parser.parse_args()

    with Prefix(args.wine) as prefix:
        folder = os.path.join(prefix.path, "drive_c", "Program Files", "ZelkVPN")
        os.makedirs(folder)
        program = os.path.join(folder, "zelk-updater.exe")
        shutil.copy(args.program, program)
        temp = prefix.run("cmd", ["/c", "echo %TEMP%"], timeout=120).stdout.strip()
        run = prefix.run(program, timeout=180)
        out = run.stdout.replace("\r\n", "\n")
        print(out)
        print(run.stderr)
        assert run.returncode == 0, "exit code %d: %s" % (run.returncode, run.stderr)
        lines = out.strip().split("\n")
        value = lambda key: next(l for l in lines if l.startswith(key + ": "))[len(key) + 2:]

        machine = value("machine")
        assert machine == "C:\\ProgramData\\ZelkVPN", machine
        copy = value("copy")
        placed = re.fullmatch(re.escape(machine) + r"\\(zelk-updater-[0-9a-f]{16})\\zelk-updater-1700000000000\.exe", copy)
        assert placed, copy
        assert temp and not copy.lower().startswith(temp.lower()), (copy, temp)
        acl = value("folder acl")
        if acl != ADMIN_ONLY:
            assert "the system keeps no access lists for %s\\%s" % (machine, placed.group(1)) in run.stderr, \
                (acl, run.stderr)
            print("wine keeps no access lists here: the folder reads back as %s" % acl)
        for step in ("rename copy", "write copy", "delete copy", "rename folder"):
            assert value(step) == SHARING_VIOLATION, "%s: %s" % (step, value(step))
        assert value("started") == "exit 0", value("started")
        assert value("child ran") == copy, value("child ran")
        assert value("cleared") == "yes", out
        assert not os.path.exists(os.path.join(prefix.programdata(), "ZelkVPN", placed.group(1)))
    print("the updater's copy under wine: ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED: %s" % e, file=sys.stderr)
        sys.exit(1)
