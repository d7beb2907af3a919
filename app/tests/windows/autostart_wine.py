#!/usr/bin/env python3
"""Runs autostart_check.exe (autostart's Windows half, built with MinGW) under wine in a fresh
prefix, with wine's Task Scheduler service started, and checks each step: an old Run value is
removed, the logon task is registered through the Task Scheduler's COM interface and found
enabled, the scheduler took its definition (wine's reader parses the XML and keeps what it
understands: the settings that matter are checked; where it keeps the principal and the trigger,
those too), a second registration replaces the first, the task is deleted, not found, and
deleting it again still succeeds."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def start_scheduler(wine, env):
    """wine starts no service on demand for a COM client: start the Task Scheduler, as Windows
    has it running."""
    for _ in range(5):
        done = subprocess.run([wine, "net", "start", "schedule"], env=env, capture_output=True, text=True, timeout=60)
        if done.returncode == 0 or "already" in done.stdout + done.stderr:
            return
        time.sleep(1)
    raise AssertionError("the Task Scheduler service did not start: " + done.stdout + done.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--program", required=True)
    args = parser.parse_args()

    prefix = tempfile.mkdtemp(prefix="zelk-autostart-wine-")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    wineserver = os.path.join(os.path.dirname(args.wine), "wineserver")
    if not os.path.exists(wineserver):
        wineserver = shutil.which("wineserver") or "wineserver"
    # A folder with a blank in its name: the task must keep the path whole.
    folder = os.path.join(prefix, "drive_c", "Program Files", "ZelkVPN")
    os.makedirs(folder)
    program = os.path.join(folder, "zelk_vpn.exe")
    shutil.copy(args.program, program)
    try:
        subprocess.run([args.wine, "wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=240)
        # The service does not come up under the wine server of the prefix's first boot (the
        # service database stays locked): it starts under the next one.
        subprocess.run([wineserver, "-w"], env=env, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        start_scheduler(args.wine, env)
        run = subprocess.run([args.wine, program], env=env, capture_output=True, text=True, timeout=120)
        out = run.stdout.replace("\r\n", "\n")
        print(out)
        assert run.returncode == 0, "exit code %d: %s" % (run.returncode, run.stderr)
        lines = out.strip().split("\n")
        value = lambda key: next(l for l in lines if l.startswith(key + ": "))[len(key) + 2:]
        self_path = value("program")
        assert self_path.endswith("\\Program Files\\ZelkVPN\\zelk_vpn.exe"), self_path
        sid = re.fullmatch(r"ZelkVPN Autostart \((S-1-5-[0-9-]+)\)", value("task"))
        assert sid, value("task")
        definitions = [l[len("definition: "):] for l in lines if l.startswith("definition: ")]
        steps = [l for l in lines if not l.startswith(("program: ", "task: ", "definition: "))]
        expected = [
            "initialize: true",
            "initialize again: false",
            "old run value written: true",
            "query: false",
            "enable: true",
            "old run value removed: true",
            "run value: absent",
            "query: true",
            "enable again: true",
            "disable: true",
            "query: false",
            "disable again: true",
        ]
        assert steps == expected, "\n".join(["got:"] + steps + ["expected:"] + expected)
        stored, after = definitions
        assert after == "not found", after
        for part in ("<Author>ZelkVPN</Author>", "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
                     "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                     "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
                     "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>", "<Priority>5</Priority>",
                     "<Enabled>true</Enabled>"):
            assert part in stored, "%s not in the stored definition: %s" % (part, stored)
        kept = []
        if "<RunLevel>" in stored:
            assert "<RunLevel>HighestAvailable</RunLevel>" in stored, stored
            kept.append("run level")
        if "<LogonTrigger>" in stored:
            assert "<UserId>%s</UserId>" % sid.group(1) in stored, stored
            kept.append("logon trigger")
        if "<Command>" in stored:
            assert "<Command>&quot;%s&quot;</Command>" % self_path in stored or \
                   '<Command>"%s"</Command>' % self_path in stored, stored
            kept.append("command")
        print("wine's scheduler kept of the definition: settings%s" % "".join(", " + k for k in kept))
    finally:
        subprocess.run([wineserver, "-k"], env=env, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
    print("autostart under wine: ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED: %s" % e, file=sys.stderr)
        sys.exit(1)
