#!/usr/bin/env python3
"""Runs the Windows build of zelkvpn-core.exe under wine in a fresh prefix and checks what
only the Windows halves do: the per-user application-data folder, the profile store through
the data-protection API (readable again by a second process, never plain text), the settings
file, the exclusive bind (a second core names the program that holds its address and exits 3),
the API's Host check, at start the removal of leftover temporary files and the repair from a
network journal through the real runner, and a core started as the runner starts it (asked to
end with its starter, through the process handle it is handed) ending by itself once its
starter is killed."""

import argparse
import glob
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

LINK = ("vless://5b1e6d0c-8f3a-4c2e-9d7b-2a4f6e8c0b1d@127.0.0.1:8443"
        "?security=reality&type=tcp&pbk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&fp=chrome"
        "&sni=example.com&sid=ab12#wine-check")
USER_ID = "5b1e6d0c-8f3a-4c2e-9d7b-2a4f6e8c0b1d"
DEFAULT_SETTINGS = '{"killSwitchEnabled":true,"dnsProtectionEnabled":true,"tunDns":null}\n'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Wine:
    def __init__(self, wine, prefix):
        self.wine = wine
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("APPDATA", None)
        self.wineserver = os.path.join(os.path.dirname(wine), "wineserver")
        if not os.path.exists(self.wineserver):
            self.wineserver = shutil.which("wineserver") or "wineserver"

    def boot(self):
        subprocess.run([self.wine, "wineboot", "-i"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)

    def start(self, exe):
        return subprocess.Popen([self.wine, exe], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)

    def shutdown(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_listening(proc, deadline=90):
    end = time.time() + deadline
    lines = []
    while time.time() < end:
        line = proc.stderr.readline()
        if not line:
            break
        lines.append(line)
        if "listening on" in line:
            return "".join(lines)
    raise AssertionError("core did not start listening: " + "".join(lines))


def request(port, method, path, body=None, host=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Host": host or "127.0.0.1:%d" % port}
    conn.request(method, path, body=body, headers=headers)
    res = conn.getresponse()
    data = res.read().decode()
    conn.close()
    return res.status, data


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--core", required=True)
    ap.add_argument("--probe", help="zelk_start_core_probe.exe of the MinGW build")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zelk-wine-")
    wine = Wine(args.wine, os.path.join(tmp, "prefix"))
    try:
        wine.boot()
        roaming = [p for p in glob.glob(os.path.join(tmp, "prefix", "drive_c", "users", "*",
                                                     "AppData", "Roaming"))
                   if os.sep + "Public" + os.sep not in p]
        assert len(roaming) == 1, roaming
        data_dir = os.path.join(roaming[0], "ZelkVPN")
        os.makedirs(data_dir)
        port = free_port()
        with open(os.path.join(data_dir, "app.json"), "w") as f:
            json.dump({"HTTPListen": "127.0.0.1:%d" % port}, f)

        core = wine.start(args.core)
        try:
            wait_listening(core)
            status, body = request(port, "GET", "/api/profiles")
            assert status == 200, (status, body)
            presets = json.loads(body)
            assert [p["source"] for p in presets] == ["preset", "preset"], body
            assert request(port, "GET", "/api/settings") == (200, DEFAULT_SETTINGS)
            status, body = request(port, "POST", "/api/import", json.dumps({"url": LINK}))
            assert status == 200, (status, body)
            assert request(port, "GET", "/api/status", host="evil.example:%d" % port)[0] == 403

            # The second core finds the address taken: it says where and by whom, and ends
            # with its own exit code.
            second = wine.start(args.core)
            _, said = second.communicate(timeout=60)
            assert second.returncode == 3, "a second core must exit 3: %d %s" % (second.returncode, said)
            assert "listen tcp 127.0.0.1:%d" % port in said, said
            # (wine names no socket's owner: the holder is "a program the system does not name")
            assert "is held by " in said, said
        finally:
            stop(core)

        # The core's files are in the user's folder of C:\ProgramData\ZelkVPN (users\<SID>),
        # where only administrators write; the user's data folder holds none of them.
        machine_dir = os.path.join(tmp, "prefix", "drive_c", "ProgramData", "ZelkVPN")
        users = glob.glob(os.path.join(machine_dir, "users", "S-1-5-*"))
        assert len(users) == 1, users
        core_dir = users[0]
        with open(os.path.join(core_dir, "profiles.dat"), "rb") as f:
            assert USER_ID.encode() not in f.read(), "profiles.dat must not be plain text"
        with open(os.path.join(core_dir, "settings.json")) as f:
            assert json.load(f) == {"killSwitchEnabled": True, "dnsProtectionEnabled": True,
                                    "tunDns": None}
        assert os.path.exists(os.path.join(core_dir, "logs", "zelkvpn-core.log"))
        for name in ("profiles.dat", "settings.json", "xray.json", "logs"):
            assert not os.path.exists(os.path.join(data_dir, name)), name

        # A core that ended while connected left its journal and half a save: the next start
        # removes the leftover and runs the repair through the Windows runner before serving.
        journal = {"version": 1, "held": False,
                   "tun": {"name": "ZelkVPN", "configured": True, "routeGateway": "172.19.0.1"},
                   "bypass": {"gateway": "10.20.0.1", "ips": ["198.51.100.7"], "leftover": []},
                   "dns": {"adapters": [{"alias": "Ethernet", "servers": [], "static": False}],
                           "dohAdded": [], "dohReplaced": []},
                   "firewall": {"dnsRules": True, "ipv6Rule": False}, "ipv6Off": []}
        # The journal lives where only administrators write; one in the user's data folder (which
        # any program of the user can write) is removed unread.
        with open(os.path.join(machine_dir, "network-journal.json"), "w") as f:
            json.dump(journal, f)
        planted = dict(journal, tun={"name": "Ethernet", "configured": True, "routeGateway": "172.19.0.1"})
        with open(os.path.join(data_dir, "network-journal.json"), "w") as f:
            json.dump(planted, f)
        leftover = os.path.join(core_dir, "profiles.dat.tmp-0a1b2c")
        shutil.copy(os.path.join(core_dir, "profiles.dat"), leftover)
        # An earlier version's settings in the data folder move into the core's folder once.
        os.remove(os.path.join(core_dir, "settings.json"))
        earlier = {"killSwitchEnabled": False, "dnsProtectionEnabled": True, "tunDns": None}
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump(earlier, f)
        # The proxy program's log in the core's folder: read, and emptied in place, by /api/logs.
        access_log = os.path.join(core_dir, "logs", "xray-access.log")
        with open(access_log, "w") as f:
            f.write("2024/01/02 03:04:05 [Info] accepted\n" * 3)

        core = wine.start(args.core)
        try:
            log = wait_listening(core)
            assert ("tun: repairing what a core that ended while connected left: host routes to "
                    "198.51.100.7, the TUN adapter \"ZelkVPN\", DNS servers of \"Ethernet\", "
                    "the DNS firewall rules") in log, log
            assert "start: removed 1 leftover temporary files" in log, log
            assert "a network journal in the data folder was removed unread" in log, log
            assert not os.path.exists(os.path.join(data_dir, "network-journal.json"))
            assert not os.path.exists(leftover)
            assert "start: moved settings.json from the data folder" in log, log
            assert not os.path.exists(os.path.join(data_dir, "settings.json"))
            got = request(port, "GET", "/api/settings")
            assert got[1] == json.dumps(earlier, separators=(",", ":")) + "\n", got
            status, body = request(port, "GET", "/api/profiles")
            names = [p["name"] for p in json.loads(body)]
            assert status == 200 and names[-1] == "wine-check", body
            status, body = request(port, "GET", "/api/logs?limit=2")
            assert status == 200 and [e["line"] for e in json.loads(body)["logs"]] == ["[Info] accepted"] * 2, body
            assert request(port, "DELETE", "/api/logs")[0] == 200
            assert os.path.getsize(access_log) == 0
        finally:
            stop(core)
        if args.probe:
            # The starter dies without a word (as a crashed runner would): the core is in no job
            # that ends it, so only its wait on the starter's handle can end it.
            starter = subprocess.Popen([wine.wine, args.probe, "Z:" + os.path.abspath(args.core).replace("/", "\\")],
                                       env=wine.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = starter.stdout.readline()
            assert line.startswith("core "), (line, starter.stderr.read() if starter.poll() is not None else "")
            end = time.time() + 90
            while time.time() < end:
                try:
                    if request(port, "GET", "/api/status")[0] == 200:
                        break
                except OSError:
                    time.sleep(0.2)
            else:
                raise AssertionError("the core started by the probe did not serve")
            starter.kill()
            starter.wait()
            end = time.time() + 60
            while time.time() < end:
                try:
                    request(port, "GET", "/api/status")
                    time.sleep(0.2)
                except OSError:
                    break
            else:
                raise AssertionError("the core outlived its killed starter")
        print("windows core under wine: store, settings, files, logs, bind, host, leftover, repair and starter-end checks passed")
    finally:
        wine.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
