#!/usr/bin/env python3
"""zelk-updater.exe of the Windows program folder, under wine, installs a real signed update
from cloudsim over loopback HTTPS (its development authority trusted in the prefix's store, as a
Windows user trusts one), with its progress window on an X server of the test's own: the new
files land in the program folder, the run reports done and logs it. The update carries the whole
update-window folder (updater-ui) while that window runs, as it does when the app hands an update
over to it: its program and Qt libraries in use are renamed aside and replaced. The same update
signed with another key is refused and changes nothing."""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import zipfile

from wine_env import Lines, Prefix, Xvfb, copy_program_folder, windows_path

NEW_VERSION = "1.4.13"


def window(prefix, tool, action="find"):
    # A wine start of the tool can take a minute on a loaded machine; that one look is then
    # missed, and the caller's wait decides.
    try:
        done = prefix.run(tool, [action, "ZelkVPN Updater"], timeout=60)
    except subprocess.TimeoutExpired:
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def wait_until(what, check, limit):
    end = time.time() + limit
    while time.time() < end:
        if check():
            return
        time.sleep(0.5)
    raise AssertionError("timed out waiting for " + what)


def start_cloudsim(binary, seed_hex, packages):
    proc = subprocess.Popen([binary, "--port", "0", "--offer-version", NEW_VERSION, "--packages", packages,
                             "--update-key", seed_hex], text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    port = Lines(proc.stdout).wait_for("cloudsim: listening on https://localhost:", limit=60)
    return proc, int(port)


def run_update(prefix, app_dir, port, window=False):
    updater = os.path.join(app_dir, "zelk-updater.exe")
    manifest = "https://localhost:%d/updates/zelkvpn-win/update.json" % port
    args = ["--manifest", manifest, "--app-dir", windows_path(app_dir), "--wait-for", "zelk_vpn.exe",
            "--current-version", "1.4.12"]
    if window:
        args.append("--ui")
    return prefix.run(updater, args, cwd=app_dir, timeout=600)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--wine", required=True)
    p.add_argument("--package", required=True, help="the program folder (loopback flavour)")
    p.add_argument("--smoke", required=True, help="the folder of the smoke programs")
    p.add_argument("--signing-key", required=True, help="the seed the folder's update key comes from")
    p.add_argument("--cloudsim", required=True)
    p.add_argument("--ca", required=True)
    a = p.parse_args()
    seed = open(a.signing_key).read().strip()

    with tempfile.TemporaryDirectory(prefix="zelk-update-") as work, Xvfb() as x, Prefix(a.wine, x.display) as prefix:
        prefix.trust(a.smoke, a.ca)
        app_dir = copy_program_folder(a.package, work)
        packages = os.path.join(work, "packages")
        os.makedirs(packages)
        # The update: the same programs, the update window's whole folder, and a file the old
        # folder lacks.
        with zipfile.ZipFile(os.path.join(packages, "zelkvpn-win-%s.zip" % NEW_VERSION), "w") as z:
            z.write(os.path.join(a.package, "zelkvpn-core.exe"), "zelkvpn-core.exe")
            window_dir = os.path.join(a.package, "updater-ui")
            for folder, _, files in os.walk(window_dir):
                for name in files:
                    path = os.path.join(folder, name)
                    z.write(path, os.path.join("updater-ui", os.path.relpath(path, window_dir)).replace(os.sep, "/"))
            z.writestr("release-notes.txt", "ZelkVPN %s\n" % NEW_VERSION)
            z.writestr("bin/README.txt", "xray.exe and tun2socks.exe go here\n")

        # Signed with a key the folder does not trust: refused before anything is fetched.
        other_seed = os.urandom(32).hex()
        cloud, port = start_cloudsim(a.cloudsim, other_seed, packages)
        try:
            refused = run_update(prefix, app_dir, port)
        finally:
            cloud.terminate()
            cloud.wait(timeout=30)
        out = refused.stdout + refused.stderr
        assert refused.returncode == 1, "a foreign signature was not refused:\n" + out
        assert "signature" in out, out
        assert not os.path.exists(os.path.join(app_dir, "release-notes.txt")), "a refused update wrote files"
        print("foreign signature: refused")

        # The update window runs from updater-ui, its Qt libraries loaded, for the whole update.
        tool = os.path.join(a.smoke, "window_tool.exe")
        ui, _ = prefix.start(os.path.join(app_dir, "updater-ui", "zelk-updaterui.exe"),
                             cwd=os.path.join(app_dir, "updater-ui"))
        cloud, port = start_cloudsim(a.cloudsim, seed, packages)
        try:
            wait_until("the update window", lambda: (window(prefix, tool) or "").startswith("visible=1"), 180)
            done = run_update(prefix, app_dir, port, window=True)
            window(prefix, tool, "close")
            ui.wait(timeout=120)
        finally:
            cloud.terminate()
            cloud.wait(timeout=30)
            if ui.poll() is None:
                ui.kill()
                ui.wait(timeout=30)
        out = done.stdout + done.stderr
        assert done.returncode == 0, "the update failed:\n" + out
        events = [line for line in done.stdout.splitlines() if line.startswith("ZELK_UPDATER_EVENT")]
        assert events and '"done"' in events[-1], "no done event:\n" + out
        notes = os.path.join(app_dir, "release-notes.txt")
        assert open(notes).read() == "ZelkVPN %s\n" % NEW_VERSION, "the update's file is not in the folder"
        assert os.path.isfile(os.path.join(app_dir, "bin", "README.txt"))
        log = open(os.path.join(app_dir, "logs", "updater.log"), encoding="utf-8", errors="replace").read()
        assert "zelk-updater started" in log, log
        # Each old file of the window was renamed aside, and deleted with the install's commit
        # unless the window still held it (its program and the Qt libraries it had loaded); the
        # next update deletes those.
        for name in ("zelk-updaterui.exe.zelk-old", "Qt6Core.dll.zelk-old"):
            assert "renamed aside, the update window may run from it: " in log and name in log, (name, log)
        aside = sorted(name for _, _, files in os.walk(os.path.join(app_dir, "updater-ui"))
                       for name in files if name.endswith(".zelk-old"))
        for folder, _, files in os.walk(window_dir):
            for name in files:
                rel = os.path.relpath(os.path.join(folder, name), window_dir)
                with open(os.path.join(folder, name), "rb") as f1, \
                        open(os.path.join(app_dir, "updater-ui", rel), "rb") as f2:
                    assert f1.read() == f2.read(), "updater-ui/%s was not replaced" % rel
        print("signed update: installed (%d events) while the update window ran; renamed aside: %s"
              % (len(events), ", ".join(aside)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
