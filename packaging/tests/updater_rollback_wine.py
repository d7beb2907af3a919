#!/usr/bin/env python3
"""zelk-updater.exe of the Windows program folder, under wine, installs all or nothing: a real
signed update from cloudsim whose last file cannot be written (a folder stands in its place) puts
back every file it had already written, replaced or created, and reports the rollback in its
events and its log; the program folder is byte for byte what it was. With the obstacle gone, the
same update installs."""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

from wine_env import Lines, Prefix, copy_program_folder, windows_path

NEW_VERSION = "1.4.13"
ROLLING_BACK = '{"type":"status","status":"Rolling back update","detail":"Restoring the previous version"}'
ROLLED_BACK = '{"type":"status","status":"Update rolled back","detail":"The previous version was restored"}'


def snapshot(root):
    """Every folder and file below root with the digest of its bytes; the run's lock and log are
    its own."""
    found = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == "logs" or rel_folder.startswith("logs" + os.sep):
            continue
        for name in dirs:
            rel = os.path.normpath(os.path.join(rel_folder, name))
            if rel != "logs":
                found[rel] = "folder"
        for name in files:
            rel = os.path.normpath(os.path.join(rel_folder, name))
            if rel == "updating.lock":
                continue
            with open(os.path.join(folder, name), "rb") as f:
                found[rel] = hashlib.sha256(f.read()).hexdigest()
    return found


def run_update(prefix, updater, app_dir, port):
    manifest = "https://localhost:%d/updates/zelkvpn-win/update.json" % port
    args = ["--manifest", manifest, "--app-dir", windows_path(app_dir), "--wait-for", "zelk_vpn.exe",
            "--current-version", "1.4.12", "--ui=false"]
    return prefix.run(updater, args, cwd=os.path.dirname(updater), timeout=600)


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

    with tempfile.TemporaryDirectory(prefix="zelk-rollback-") as work, Prefix(a.wine) as prefix:
        prefix.trust(a.smoke, a.ca)
        app_dir = copy_program_folder(a.package, work)
        # The app starts a copy of the updater from a folder of its own; so does this test.
        runner_dir = os.path.join(work, "updater-copy")
        os.makedirs(runner_dir)
        updater = shutil.copy(os.path.join(app_dir, "zelk-updater.exe"), runner_dir)
        # In the order of the copy: a new file, a new folder with a file, a replaced program, and
        # last the file whose place a folder takes.
        packages = os.path.join(work, "packages")
        os.makedirs(packages)
        with zipfile.ZipFile(os.path.join(packages, "zelkvpn-win-%s.zip" % NEW_VERSION), "w") as z:
            z.writestr("a-first.txt", "new first file\n")
            z.writestr("plugins-new/readme.txt", "a new folder\n")
            z.writestr("zelkvpn-core.exe", b"not the old core")
            z.writestr("zz-last.dll", b"the last file")
        blocked = os.path.join(app_dir, "zz-last.dll")
        os.makedirs(blocked)
        with open(os.path.join(blocked, "inside.txt"), "w") as f:
            f.write("a folder in the way\n")
        with open(os.path.join(app_dir, "updating.lock"), "w") as f:
            f.write("updating")
        before = snapshot(app_dir)

        cloud = subprocess.Popen([a.cloudsim, "--port", "0", "--offer-version", NEW_VERSION, "--packages", packages,
                                  "--update-key", seed], text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            port = int(Lines(cloud.stdout).wait_for("cloudsim: listening on https://localhost:", limit=60))
            failed = run_update(prefix, updater, app_dir, port)
            out = failed.stdout + failed.stderr
            assert failed.returncode == 1, "the blocked update did not fail:\n" + out
            assert failed.stderr.startswith("copy: ") and "zz-last.dll" in failed.stderr, out
            events = [line[len("ZELK_UPDATER_EVENT "):] for line in failed.stdout.splitlines()
                      if line.startswith("ZELK_UPDATER_EVENT ")]
            assert events[-3:-1] == [ROLLING_BACK, ROLLED_BACK] and '"type":"error"' in events[-1], out
            after = snapshot(app_dir)
            assert after == before, "the folder changed: %r" % sorted(
                set(after.items()) ^ set(before.items()))
            assert not os.path.exists(os.path.join(app_dir, ".zelk-rollback")), "the record stayed"
            log = open(os.path.join(app_dir, "logs", "updater.log"), encoding="utf-8", errors="replace").read()
            assert "rollback complete" in log, log
            print("blocked last file: %s; %d files as before" % (failed.stderr.strip(), len(before)))

            shutil.rmtree(blocked)
            done = run_update(prefix, updater, app_dir, port)
            out = done.stdout + done.stderr
            assert done.returncode == 0, "the update failed once the way was free:\n" + out
            assert '"done"' in done.stdout.splitlines()[-1], out
            with open(os.path.join(app_dir, "zelkvpn-core.exe"), "rb") as f:
                assert f.read() == b"not the old core"
            assert open(os.path.join(app_dir, "plugins-new", "readme.txt")).read() == "a new folder\n"
            assert not os.path.exists(os.path.join(app_dir, ".zelk-rollback")), "the record stayed"
            print("with the way free: installed")
        finally:
            cloud.terminate()
            cloud.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
