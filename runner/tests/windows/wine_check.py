#!/usr/bin/env python3
"""Runs the runner's and the app's Windows halves under wine (zelk_runner_check.exe from the
MinGW build) and checks what only they decide: the module path and the run mode by file name,
the command line split as Windows splits it, the session's single-instance mutex, and the engine
probe's LoadLibraryExW, which takes zelk_engine.dll and its dependencies from the program's
folder (and System32) only, never from the working folder."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


class Wine:
    def __init__(self, wine, prefix):
        self.wine = wine
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.wineserver = os.path.join(os.path.dirname(wine), "wineserver")
        if not os.path.exists(self.wineserver):
            self.wineserver = shutil.which("wineserver") or "wineserver"

    def boot(self):
        subprocess.run([self.wine, "wineboot", "-i"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)

    def run(self, exe, args=(), cwd=None):
        out = subprocess.run([self.wine, exe, *args], env=self.env, cwd=cwd, check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
        lines = out.stdout.decode("utf-8").splitlines()
        result = {}
        for line in lines:
            key, _, value = line.partition("=")
            result.setdefault(key, []).append(value)
        return result

    def shutdown(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def folder(root, name, check, files):
    """A program folder holding the check program under the name files[0] and the rest."""
    path = os.path.join(root, name)
    os.makedirs(path)
    program = os.path.join(path, files[0])
    shutil.copy(os.path.join(check, "zelk_runner_check.exe"), program)
    for source in files[1:]:
        shutil.copy(os.path.join(check, source), path)
    return path, program


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--check-dir", required=True)
    args = ap.parse_args()
    check = args.check_dir

    tmp = tempfile.mkdtemp(prefix="zelk-runner-wine-")
    wine = Wine(args.wine, os.path.join(tmp, "prefix"))
    nine = "nine/zelk_engine.dll"
    eight = "eight/zelk_engine.dll"
    dep = "dep/zelk_check_dep.dll"
    try:
        wine.boot()
        empty = os.path.join(tmp, "empty")
        os.makedirs(empty)

        # The mode by file name; the arguments as the hosted app gets them.
        for name, mode in [("zelk_vpn.exe", "main"), ("zelk-updaterui.exe", "updaterWindow"),
                           ("ZELK-UPDATERUI.EXE", "updaterWindow"), ("zelk-updaterui (2).exe", "main")]:
            path, program = folder(tmp, "mode-" + name.replace(" ", "_"), check, [name])
            got = wine.run(program, ["two words", "\u00fcn\u00efcode", 'quote"d', ""], cwd=empty)
            assert got["mode"] == [mode], (name, got)
            assert got["module"][0].endswith("\\" + name), (name, got)
            assert got["arg"] == ["two words", "\u00fcn\u00efcode", 'quote"d', ""], got
            # A second CreateMutexW of the same name finds it taken.
            assert got["lock"] == ["acquired,heldElsewhere"], got

        # The probe: the library and its dependency beside the program load; eight exports do
        # not do; a dependency or the library itself in the working folder only is not used.
        both = os.path.join(tmp, "work-with-both")
        os.makedirs(both)
        shutil.copy(os.path.join(check, nine), both)
        shutil.copy(os.path.join(check, dep), both)
        not_a_library = os.path.join(tmp, "text")
        os.makedirs(not_a_library)
        shutil.copy(os.path.join(check, "zelk_runner_check.exe"), os.path.join(not_a_library, "zelk_vpn.exe"))
        with open(os.path.join(not_a_library, "zelk_engine.dll"), "w") as f:
            f.write("MZ this is not a library\n")
        cases = [
            ("beside the program", [nine, dep], empty, "loaded"),
            ("eight exports", [eight, dep], empty, "missing zelk_set_log_level"),
            ("dependency in the working folder only", [nine], both, "failed: "),
            ("library in the working folder only", [], both, "failed: "),
        ]
        for label, files, cwd, expected in cases:
            path, program = folder(tmp, "probe-" + label.replace(" ", "_"), check, ["zelk_vpn.exe"] + files)
            got = wine.run(program, cwd=cwd)
            assert got["probe"][0].startswith(expected), (label, got)
        got = wine.run(os.path.join(not_a_library, "zelk_vpn.exe"), cwd=empty)
        assert got["probe"][0].startswith("failed: "), got
        print("runner's windows halves under wine: mode, arguments, mutex and restricted probe passed")
    finally:
        wine.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
