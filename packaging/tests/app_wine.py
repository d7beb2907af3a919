#!/usr/bin/env python3
"""zelk_vpn.exe of the Windows program folder, under wine on an X server of its own: it starts,
starts zelkvpn-core.exe beside it (the API answers on 127.0.0.1:17333), shows its 420 x 820
window titled "ZelkVPN" with the app's main screen inside once the start gate opens (saved as a screenshot), and reaches
the maker's services (cloudsim on its fixed loopback port) over HTTPS trusting the Windows
certificate store; the app's statistics reader reads the core over the Windows socket calls; a
connect without bin\\xray.exe (the package leaves it to the user) fails, and the core's log file
in its folder of C:\\ProgramData\\ZelkVPN (which the runner's discarded output no longer hides)
says why, with
the same "start xray: ..." the answer carries; unpacked in a folder the user owns, the start
says once that "Start on Windows boot" is refused for it; a second start brings the hidden window back and
exits 0; asked to end as at
sign-out it ends, and the core with it. The update window's copy (updater-ui) starts from its own
folder with the Qt beside it, shows its 560 x 360 window and quits when closed."""

import argparse
import glob
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from wine_env import Lines, Prefix, Xvfb, copy_program_folder

TITLE = "ZelkVPN"
UPDATER_TITLE = "ZelkVPN Updater"


def window(prefix, tool, action="find", title=TITLE):
    # A wine start of the tool can take a minute on a loaded machine; that one look is then
    # missed, and the caller's wait decides.
    try:
        done = prefix.run(tool, [action, title], timeout=60)
    except subprocess.TimeoutExpired:
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def wait_until(what, check, limit):
    end = time.time() + limit
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(0.5)
    raise AssertionError("timed out waiting for " + what)


def core_request(method, path, body=None, timeout=5):
    conn = http.client.HTTPConnection("127.0.0.1", 17333, timeout=timeout)
    conn.request(method, path, body=body, headers={"Host": "127.0.0.1:17333"})
    res = conn.getresponse()
    answer = res.read().decode()
    conn.close()
    return res.status, answer


def core_status():
    try:
        status, body = core_request("GET", "/api/status")
        return body if status == 200 else None
    except OSError:
        return None


def failed_connect_in_core_log(prefix):
    """A connect to a preset server while bin\\xray.exe is missing: the answer's error, and the
    lines of the core's log file that tell it (logs\\zelkvpn-core.log in the user's folder of
    C:\\ProgramData\\ZelkVPN)."""
    status, body = core_request("GET", "/api/profiles")
    assert status == 200, body
    first = json.loads(body)[0]["id"]
    status, body = core_request("POST", "/api/connect", json.dumps({"id": first}), timeout=120)
    assert status == 400, (status, body)
    error = json.loads(body)["error"]
    assert error.startswith("start xray: "), error
    logs = glob.glob(os.path.join(prefix.programdata(), "ZelkVPN", "users", "S-1-5-*", "logs", "zelkvpn-core.log"))
    assert len(logs) == 1, logs
    log = logs[0]
    with open(log, "rb") as f:
        text = f.read().decode("utf-8")  # UTF-8, or this raises
    lines = [l for l in text.splitlines() if "api/connect failed in " in l]
    assert lines and lines[-1].endswith(": " + error), "the core's log file:\n" + text
    assert "api: listening on http://127.0.0.1:17333/" in text, text
    return lines[-1]


def read_core_as_the_app(prefix, smoke_dir, folder):
    """The app's statistics reader over the Windows socket calls, from the program folder (the Qt
    it links is there): a read now and reads ahead over one connection."""
    probe = os.path.join(folder, "core_read_probe.exe")
    shutil.copy(os.path.join(smoke_dir, "core_read_probe.exe"), probe)
    done = prefix.run(probe, ["http://127.0.0.1:17333"], cwd=folder, timeout=120)
    os.remove(probe)
    out = done.stdout.replace("\r\n", "\n")
    assert done.returncode == 0, "core_read_probe ended with %d: %s %s" % (done.returncode, out, done.stderr)
    lines = out.splitlines()
    reads = [line for line in lines if line.startswith(("now ", "ahead "))]
    assert len(reads) == 4 and all(' 200 {"state":' in line for line in reads), out
    assert "connections: 1" in lines, out
    return next(line for line in lines if line.startswith("wake-ups"))


def screenshot(display, out_png):
    """The whole screen (the window and what wine draws around it), as PNG."""
    xwd = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True, check=True)
    pnm = subprocess.run(["xwdtopnm"], input=xwd.stdout, capture_output=True, check=True)
    png = subprocess.run(["pnmtopng"], input=pnm.stdout, capture_output=True, check=True)
    with open(out_png, "wb") as f:
        f.write(png.stdout)
    return len(set(pnm.stdout))  # distinct byte values: a drawn window has many, a blank screen one or two


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--wine", required=True)
    p.add_argument("--package", required=True)
    p.add_argument("--smoke", required=True)
    p.add_argument("--artifacts", required=True)
    p.add_argument("--cloudsim", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--cloudsim-port", type=int, default=17443)
    a = p.parse_args()
    os.makedirs(a.artifacts, exist_ok=True)
    assert core_status() is None, "something already answers on 127.0.0.1:17333"

    with tempfile.TemporaryDirectory(prefix="zelk-app-") as work, Xvfb() as x, Prefix(a.wine, x.display) as prefix:
        folder = copy_program_folder(a.package, work)
        tool = os.path.join(a.smoke, "window_tool.exe")
        prefix.trust(a.smoke, a.ca)
        requests = os.path.join(work, "cloudsim-requests.log")
        cloud = subprocess.Popen([a.cloudsim, "--port", str(a.cloudsim_port), "--requests-log", requests],
                                 text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        Lines(cloud.stdout).wait_for("cloudsim: listening on", limit=60)
        runner, lines = prefix.start(os.path.join(folder, "zelk_vpn.exe"), cwd=folder)
        try:
            shown = wait_until("the main window shown",
                               lambda: (window(prefix, tool) or "").startswith("visible=1") and window(prefix, tool), 180)
            assert shown == "visible=1 client=420x820", shown
            status = wait_until("the core's API", core_status, 120)
            assert '"state"' in status, status
            probe = read_core_as_the_app(prefix, a.smoke, folder)
            logged = failed_connect_in_core_log(prefix)
            lines.wait_for_text("ZelkVPN: main screen ready", limit=180)
            lines.wait_for_text("ZelkVPN: start gate opened", limit=180)
            time.sleep(2)  # for the picture only: the main screen fades in
            wait_until("a request of the app at cloudsim",
                       lambda: os.path.exists(requests) and os.path.getsize(requests) > 0, 120)
            distinct = screenshot(x.display, os.path.join(a.artifacts, "wine_main_screen.png"))
            assert distinct > 8, "the screen is blank"

            # Closing the window hides it; a second start brings it back and ends at once.
            window(prefix, tool, "close")
            wait_until("the hidden window", lambda: window(prefix, tool) == "visible=0 client=420x820" or None, 60)
            second = prefix.run(os.path.join(folder, "zelk_vpn.exe"), cwd=folder, timeout=120)
            assert second.returncode == 0, "the second start ended with %d" % second.returncode
            wait_until("the window shown again", lambda: (window(prefix, tool) or "").startswith("visible=1") or None, 60)
            screenshot(x.display, os.path.join(a.artifacts, "wine_second_start.png"))

            # Ended as at sign-out: the runner quits and ends the core it started.
            window(prefix, tool, "endsession")
            runner.wait(timeout=120)
            wait_until("the core to end", lambda: core_status() is None, 60)
            # The program folder lies in the user's own temporary folder, which the user (and any
            # program the user runs) can change: the start said once that "Start on Windows boot"
            # is refused for it, and why, from the folder's owner and access list as wine keeps them.
            folder_open = [l for l in lines.everything().splitlines() if "Start on Windows boot is off" in l]
            assert len(folder_open) == 1, "the start did not say the program folder is open:\n" + lines.everything()
            assert "Move ZelkVPN under Program Files" in folder_open[0], folder_open[0]
        except BaseException:
            sys.stderr.write("zelk_vpn.exe printed:\n" + lines.everything())
            raise
        finally:
            if runner.poll() is None:
                runner.kill()
                runner.wait(timeout=30)
            cloud.terminate()
            cloud.wait(timeout=30)
        # The update window's copy of the program runs from its own folder with its own Qt.
        ui, _ = prefix.start(os.path.join(folder, "updater-ui", "zelk-updaterui.exe"),
                             cwd=os.path.join(folder, "updater-ui"))
        try:
            shown_ui = wait_until("the update window", lambda: (window(prefix, tool, title=UPDATER_TITLE) or "")
                                  .startswith("visible=1") and window(prefix, tool, title=UPDATER_TITLE), 180)
            assert shown_ui == "visible=1 client=560x360", shown_ui
            screenshot(x.display, os.path.join(a.artifacts, "wine_updater_window.png"))
            window(prefix, tool, "close", title=UPDATER_TITLE)
            ui.wait(timeout=120)
        finally:
            if ui.poll() is None:
                ui.kill()
                ui.wait(timeout=30)
        print("window %s, main screen ready, cloudsim reached, second start showed the window, ended with %d; "
              "update window %s, closed with %d" % (shown, runner.returncode, shown_ui, ui.returncode))
        print("the core read as the app reads it: " + probe)
        print("the core's log file after a connect without xray.exe: " + logged)
        print("the start on a folder users can change: " + folder_open[0].strip())
        with open(requests) as f:
            print("cloudsim saw: " + ", ".join(sorted({line.split()[1] for line in f if len(line.split()) > 1})))
    return 0


if __name__ == "__main__":
    sys.exit(main())
