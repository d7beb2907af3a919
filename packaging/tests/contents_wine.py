#!/usr/bin/env python3
"""What a Windows user unzips: the package's entries (every folder and file in the order of
their names, all with one time, the empty bin folder among them), the read-me, the licences, the
headers of every program and DLL (no link time: the time of the package or none), and the five
programs' identity as Windows reads it under wine: one version in every version block, each
naming its own file, and the manifests (supported Windows versions, long paths, per-monitor DPI
awareness where the program's windows scale themselves, administrator rights for zelk_vpn.exe
alone)."""

import argparse
import calendar
import glob
import os
import struct
import sys
import zipfile

from wine_env import Prefix, windows_path

PROGRAMS = {
    "zelk_vpn.exe": ("ZelkVPN - VLESS+REALITY VPN Client", "requireAdministrator", True),
    "updater-ui/zelk-updaterui.exe": ("ZelkVPN Updater", "asInvoker", True),
    "zelkvpn-core.exe": ("ZelkVPN core service", "asInvoker", True),
    "zelk-updater.exe": ("ZelkVPN update installer", "asInvoker", False),
    "zelk_engine.dll": ("ZelkVPN REALITY and VLESS engine", None, None),
}
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def pe_time(data):
    """The COFF header's TimeDateStamp of a PE file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    return struct.unpack_from("<I", data, pe + 8)[0]


def check_entries(z, stage):
    names = z.namelist()
    assert names == sorted(names), "entries not in name order"
    times = {i.date_time for i in z.infolist()}
    assert len(times) == 1, "entries with different times: %s" % times
    folders = {n for n in names if n.endswith("/")}
    for n in names:
        parent = n.rstrip("/").rpartition("/")[0]
        assert not parent or parent + "/" in folders, "no entry for the folder of " + n
    on_disk = set()
    for top, dirs, files in os.walk(stage):
        rel = os.path.relpath(top, stage)
        on_disk.update((os.path.join(rel, d) if rel != "." else d) + "/" for d in dirs)
        on_disk.update(os.path.join(rel, f) if rel != "." else f for f in files)
    assert set(names) == on_disk, "the zip and the program folder differ: %s" % (set(names) ^ on_disk)
    assert "bin/" in names and not [n for n in names if n.startswith("bin/") and n != "bin/"], \
        "bin/ must be there, empty"
    return calendar.timegm(next(iter(times)))


def check_readme(z):
    text = z.read("README.txt").decode("utf-8")
    assert "\r\n" in text and "\n" not in text.replace("\r\n", ""), "README.txt must have Windows line ends"
    for needed in ("bin\\xray.exe", "bin\\tun2socks.exe", "wintun.dll", "zelk_engine.dll", "%APPDATA%\\ZelkVPN",
                   "logs\\zelkvpn-core.log", "start xray: ...", "licenses"):
        assert needed in text, "README.txt does not mention " + needed


def check_licences(z):
    names = z.namelist()
    texts = {
        "licenses/ZelkVPN.txt": "ZelkVPN",
        "licenses/Apache-2.0.txt": "Apache License",
        "licenses/boost/debian-copyright.txt": "Boost Software License - Version 1.0",
        "licenses/nlohmann-json/debian-copyright.txt": "Permission is hereby granted",
        "licenses/material-design-icons/debian-copyright.txt": "Apache",
    }
    for name, needle in texts.items():
        assert name in names, "no " + name
        assert needle in z.read(name).decode("utf-8", "replace"), "%s lacks %r" % (name, needle)
    # Every library's own licence files and Debian's copyright file, whichever way its source came.
    for library in ("zlib", "openssl", "libzip", "curl", "qt6-base", "qcoro"):
        files = [n for n in names if n.startswith("licenses/%s/" % library) and not n.endswith("/")]
        assert len(files) >= 2 and "licenses/%s/debian-copyright.txt" % library in files, \
            "licences of %s: %s" % (library, files)
    # What Qt's DLLs carry built in, each with its notice.
    built_in = {
        "freetype": ("FreeType", "The FreeType Project LICENSE"),
        "libpng": ("LibPNG", "PNG Reference Library License"),
        "harfbuzz-ng": ("HarfBuzz", "Behdad Esfahbod"),
        "pcre2": ("PCRE2", "University of Cambridge"),
        "zlib": ("zlib", "Jean-loup Gailly and Mark Adler"),
        "doubleconversion": ("double-conversion", "the V8 project authors"),
        "md4c": ("MD4C", "Martin Mit"),
        "tinycbor": ("TinyCBOR", "Intel Corporation"),
    }
    for component, needles in built_in.items():
        name = "licenses/qt6-base/third-party/%s.txt" % component
        assert name in names, "no " + name
        text = z.read(name).decode("utf-8", "replace").lower()
        for needle in needles:
            assert needle.lower() in text, "%s lacks %r" % (name, needle)


def check_headers(z, package_time):
    for info in z.infolist():
        if info.filename.endswith((".exe", ".dll")):
            stamp = pe_time(z.read(info.filename))
            # Linked without a time (0); stripped with the package's time (the zip's is even).
            assert stamp == 0 or abs(stamp - package_time) <= 2, "%s: link time %d" % (info.filename, stamp)


def check_identity(prefix, smoke, stage, version):
    files = [windows_path(os.path.join(stage, p)) for p in PROGRAMS]
    done = prefix.run(os.path.join(smoke, "identity_probe.exe"), files, timeout=120)
    out = done.stdout.replace("\r\n", "\n")
    assert done.returncode == 0, out + done.stderr
    blocks = out.split("file: ")[1:]
    assert len(blocks) == len(PROGRAMS), out
    fixed = set()
    for path, block in zip(PROGRAMS, blocks):
        description, level, dpi = PROGRAMS[path]
        fields = dict(line.split(": ", 1) for line in block.strip().split("\n")[1:] if ": " in line)
        name = os.path.basename(path)
        what = "%s: %s" % (name, block)
        fixed.add(fields.get("fixed", "").split(" type ")[0])
        assert fields.get("fixed", "").endswith(" type %d" % (2 if name.endswith(".dll") else 1)), what
        assert fields["FileVersion"] == fields["ProductVersion"] == fields["fixed"].split(" ")[0].rsplit(".", 1)[0] + \
            "+" + fields["fixed"].split(" ")[0].rsplit(".", 1)[1], what
        assert fields["FileVersion"].startswith(version + "+"), what
        assert fields["OriginalFilename"] == name and fields["InternalName"] == name.rsplit(".", 1)[0], what
        assert fields["FileDescription"] == description, what
        assert fields["CompanyName"] == fields["ProductName"] == "ZelkVPN", what
        manifest = fields["manifest"]
        if level is None:
            assert manifest == "none", what
            continue
        assert 'requestedExecutionLevel level="%s"' % level in manifest, what
        assert WINDOWS_10 in manifest, what
        assert "<longPathAware" in manifest and ">true</longPathAware>" in manifest, what
        assert ("PerMonitorV2" in manifest) == dpi, what
    assert len(fixed) == 1, "version blocks differ: %s" % fixed
    return fixed.pop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--wine", required=True)
    p.add_argument("--package", required=True)
    p.add_argument("--smoke", required=True)
    a = p.parse_args()
    zips = glob.glob(os.path.join(os.path.dirname(os.path.abspath(a.package)), "ZelkVPN-*-win64*.zip"))
    assert len(zips) == 1, zips
    version = os.path.basename(zips[0]).split("-")[1]
    with zipfile.ZipFile(zips[0]) as z:
        package_time = check_entries(z, a.package)
        check_readme(z)
        check_licences(z)
        check_headers(z, package_time)
        count = len(z.namelist())
    with Prefix(a.wine) as prefix:
        fixed = check_identity(prefix, a.smoke, a.package, version)
    print("%s: %d entries, one time, README.txt, bin\\, licences; five programs of version %s with their "
          "manifests" % (os.path.basename(zips[0]), count, fixed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
