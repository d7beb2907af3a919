#!/usr/bin/env python3
"""Runs run_key_check.exe (the Run key's Windows half, built with MinGW) under wine in a fresh
prefix and checks each step: the value is written as REG_SZ holding the program's path in double
quotes, found, deleted, not found, and a second delete of the missing value still succeeds."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--program", required=True)
    args = parser.parse_args()

    prefix = tempfile.mkdtemp(prefix="zelk-runkey-wine-")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    wineserver = os.path.join(os.path.dirname(args.wine), "wineserver")
    if not os.path.exists(wineserver):
        wineserver = shutil.which("wineserver") or "wineserver"
    # A folder with a blank in its name: the value must keep the path whole.
    folder = os.path.join(prefix, "drive_c", "Program Files", "ZelkVPN")
    os.makedirs(folder)
    program = os.path.join(folder, "zelk_vpn.exe")
    shutil.copy(args.program, program)
    try:
        subprocess.run([args.wine, "wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=240)
        run = subprocess.run([args.wine, program], env=env, capture_output=True, text=True, timeout=120)
        out = run.stdout.replace("\r\n", "\n")
        print(out)
        assert run.returncode == 0, "exit code %d: %s" % (run.returncode, run.stderr)
        lines = out.strip().split("\n")
        self_path = next(l for l in lines if l.startswith("program: "))[len("program: "):]
        assert self_path.endswith("\\Program Files\\ZelkVPN\\zelk_vpn.exe"), self_path
        command = '"%s"' % self_path
        size = (len(command.encode("utf-16-le")) // 2 + 1) * 2
        expected = [
            "initialize: true",
            "initialize again: false",
            "program: " + self_path,
            "enable: true",
            "value: type=1 size=%d data=%s" % (size, command),
            "query: true",
            "disable: true",
            "value: absent",
            "query: false",
            "disable again: true",
        ]
        assert lines == expected, "\n".join(["got:"] + lines + ["expected:"] + expected)
    finally:
        subprocess.run([wineserver, "-k"], env=env, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
    print("run key under wine: ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED: %s" % e, file=sys.stderr)
        sys.exit(1)
