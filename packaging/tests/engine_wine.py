#!/usr/bin/env python3
"""zelk_engine.dll of the Windows program folder, under wine: its exports start the engine
against the project's REALITY test peer on loopback (a real REALITY handshake, the VLESS request,
the stream echoed back), and IPv4 packets handed to the adapter come back through the server byte
for byte. The adapter is an in-memory wintun.dll, since wine has no TUN driver."""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519

from wine_env import Lines, Prefix, copy_program_folder, windows_path

USER_ID = "0f6a3c2e-5b7d-4e91-a8c4-3d2b1e0f9a87"
SHORT_ID = "5a1c"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--wine", required=True)
    p.add_argument("--package", required=True)
    p.add_argument("--smoke", required=True)
    p.add_argument("--peer", required=True, help="the REALITY test peer script")
    a = p.parse_args()

    key = x25519.X25519PrivateKey.generate()
    private_hex = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                    serialization.NoEncryption()).hex()
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    public_text = base64.urlsafe_b64encode(public).decode().rstrip("=")

    peer = subprocess.Popen([sys.executable, a.peer, "--private-key", private_hex, "--short-ids", SHORT_ID,
                             "--vless"], text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = Lines(peer.stdout)
    try:
        port = int(lines.wait_for("PORT ", limit=60))
        with tempfile.TemporaryDirectory(prefix="zelk-engine-") as work, Prefix(a.wine) as prefix:
            folder = copy_program_folder(a.package, work)
            for name in ("wintun.dll", "engine_probe.exe"):
                shutil.copy(os.path.join(a.smoke, name), folder)
            config = {
                "vless": {"address": "127.0.0.1", "port": port, "uuid": USER_ID},
                "reality": {"public_key": public_text, "short_id": SHORT_ID, "server_name": "www.example.com",
                            "fingerprint": "chrome"},
                "tun": {"name": "ZelkVPN Smoke", "address": "10.77.0.2", "netmask": "255.255.255.0",
                        "gateway": "10.77.0.1", "mtu": 1500, "dns": ["10.77.0.1"]},
            }
            config_file = os.path.join(work, "engine.json")
            with open(config_file, "w") as f:
                json.dump(config, f)
            probe = prefix.run(os.path.join(folder, "engine_probe.exe"), [windows_path(config_file)],
                               cwd=folder, timeout=300)
            out = probe.stdout + probe.stderr
            assert probe.returncode == 0 and "PROBE ok" in probe.stdout, "the engine probe failed:\n" + out
            print(next(line for line in probe.stdout.splitlines() if line.startswith("PROBE ok")))
        result = lines.wait_for("RESULT ", limit=60)
        assert "auth=ok" in result and "uuid=" + USER_ID.replace("-", "") in result, result
        print("peer: " + result)
    finally:
        peer.kill()
        peer.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
