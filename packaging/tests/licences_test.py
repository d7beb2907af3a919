#!/usr/bin/env python3
"""scripts/windows-licences on small source tarballs shaped as Qt's and Debian's: the licence
files at the top of the tree, Debian's copyright, and one notice per third-party component of
the shipped Qt modules from Qt's attribution files, written as Qt writes them (line breaks inside
strings, a key given twice, one entry or a list, licence files in another folder); the modules
the package does not ship and Qt's build-system and test attributions left out. The same
tarballs give the same bytes again, over an older folder whose stray files go; a component whose
licence file is missing, or a Debian tarball without its copyright, fails and leaves the folder
as it was."""

import argparse
import io
import os
import subprocess
import sys
import tarfile
import tempfile

FREETYPE_ATTRIBUTION = """[
    {
        "Id": "freetype",
        "Name": "Freetype 2",
        "QDocModule": "qtgui",
        "QtUsage": "Optionally used in Qt GUI and platform plugins.",
        "Version": "2.12.1",
        "Version": "2.12.1",
        "License": "Freetype Project License or GNU General Public License v2.0 only",
        "LicenseId": "FTL OR GPL-2.0",
        "LicenseFile": "LICENSE.txt",
        "Copyright": "Copyright (c) 2007-2014 Adobe Systems Incorporated
   Copyright (c) 2003-2022 David Turner, Robert Wilhelm, and Werner Lemberg"
    },
    {
        "Id": "freetype-zlib",
        "Name": "Freetype 2 - zlib",
        "QDocModule": "qtgui",
        "QtUsage": "Optionally used in Qt GUI.",
        "License": "zlib License",
        "LicenseFile": "ZLIB-LICENSE.txt",
        "Copyright": "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler"
    }
]
"""

SOURCE = {
    "LICENSES/LGPL-3.0-only.txt": "GNU LESSER GENERAL PUBLIC LICENSE\n",
    "LICENSE.GPL3": "GNU GENERAL PUBLIC LICENSE\n",
    "README": "not a licence outside zlib\n",
    "src/3rdparty/freetype/qt_attribution.json": FREETYPE_ATTRIBUTION,
    "src/3rdparty/freetype/LICENSE.txt": "The FreeType Project LICENSE\n",
    "src/3rdparty/freetype/ZLIB-LICENSE.txt": "zlib licence text\n",
    "src/3rdparty/libjpeg/qt_attribution.json": """{
    "Id": "libjpeg", "Name": "LibJPEG-turbo", "QDocModule": "qtgui", "QtUsage": "Used in qjpeg.",
    "License": "IJG", "LicenseFiles": [ "LICENSE", "ijg-license.txt"], "CopyrightFile": "COPYRIGHT.txt"
}""",
    "src/3rdparty/libjpeg/LICENSE": "libjpeg-turbo Licenses\n",
    "src/3rdparty/libjpeg/ijg-license.txt": "IJG licence\n",
    "src/3rdparty/libjpeg/COPYRIGHT.txt": "Copyright (C) 1991-2020 Thomas G. Lane\n",
    "src/gui/painting/qt_attribution.json": """[{
    "Id": "grayraster", "Name": "Anti-aliasing rasterizer from FreeType 2", "QDocModule": "qtgui",
    "QtUsage": "Used in Qt GUI.", "License": "FTL", "LicenseFile": "../../3rdparty/freetype/LICENSE.txt",
    "Copyright": "Copyright 2000-2016 by David Turner"
}]""",
    "src/3rdparty/md5/qt_attribution.json": """{
    "Id": "md5", "Name": "MD5", "QDocModule": "qtcore", "QtUsage": "Used in Qt Core.",
    "License": "Public Domain", "Copyright": "Written by Colin Plumb in 1993, no copyright is claimed."
}""",
    "src/testlib/3rdparty/qt_attribution.json": """{
    "Id": "valgrind", "Name": "Valgrind", "QDocModule": "qttestlib", "QtUsage": "Qt Test.",
    "License": "BSD", "LicenseFile": "VALGRIND_LICENSE.txt"
}""",
    "tests/auto/qt_attribution.json": """{
    "Id": "catch2", "Name": "Catch2", "QDocModule": "qtgui", "QtUsage": "Tests.", "License": "BSL",
    "LicenseFile": "CATCH_LICENSE.txt"
}""",
    "cmake/3rdparty/kwin/qt_attribution.json": """{
    "Id": "kwin", "Name": "KWin", "QDocModule": "qtcore", "QtUsage": "Build system.", "License": "BSD",
    "LicenseFile": "COPYING-CMAKE-SCRIPTS"
}""",
}

EXPECTED_FILES = [
    "LGPL-3.0-only.txt", "LICENSE.GPL3", "debian-copyright.txt", "third-party/freetype-zlib.txt",
    "third-party/freetype.txt", "third-party/grayraster.txt", "third-party/libjpeg.txt", "third-party/md5.txt",
]

FREETYPE_NOTICE = """Freetype 2 2.12.1
In Qt: Optionally used in Qt GUI and platform plugins.
Licence: Freetype Project License or GNU General Public License v2.0 only (FTL OR GPL-2.0)

""" + "-" * 72 + """

Copyright (c) 2007-2014 Adobe Systems Incorporated
Copyright (c) 2003-2022 David Turner, Robert Wilhelm, and Werner Lemberg

""" + "-" * 72 + """

The FreeType Project LICENSE
"""


def tarball(path, top, files, mode):
    with tarfile.open(path, mode) as tar:
        for name, text in sorted(files.items()):
            data = text.encode("utf-8")
            info = tarfile.TarInfo(top + "/" + name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def tree(folder):
    out = {}
    for top, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(top, n)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--script", required=True)
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="zelk-licences-") as tmp:
        orig = os.path.join(tmp, "qt6-base_6.4.2+dfsg.orig.tar.xz")
        debian = os.path.join(tmp, "qt6-base_6.4.2+dfsg-10.debian.tar.xz")
        tarball(orig, "qtbase-everywhere-src-6.4.2", SOURCE, "w:xz")
        tarball(debian, "debian", {"copyright": "Format: dep5\nFiles: src/3rdparty/pcre2/*\n"}, "w:xz")
        out = os.path.join(tmp, "prefix", "share", "zelk-licenses", "qt6-base")
        os.makedirs(out)
        with open(os.path.join(out, "stray.txt"), "w") as f:
            f.write("left by an older collector\n")

        def run(*args):
            return subprocess.run([a.script, "qt6-base", *args, out], capture_output=True, text=True, timeout=120)

        done = run(orig, debian)
        assert done.returncode == 0, done.stdout + done.stderr
        first = tree(out)
        assert sorted(first) == EXPECTED_FILES, sorted(first)
        assert first["third-party/freetype.txt"].decode() == FREETYPE_NOTICE, first["third-party/freetype.txt"]
        assert b"The FreeType Project LICENSE" in first["third-party/grayraster.txt"]
        libjpeg = first["third-party/libjpeg.txt"].decode()
        assert libjpeg.index("Thomas G. Lane") < libjpeg.index("libjpeg-turbo Licenses") < libjpeg.index("IJG licence")
        assert "no copyright is claimed" in first["third-party/md5.txt"].decode()
        assert first["debian-copyright.txt"].startswith(b"Format: dep5")
        # Nothing of the collector's work is left beside the folder the package installs.
        assert os.listdir(os.path.dirname(out)) == ["qt6-base"], os.listdir(os.path.dirname(out))
        assert os.listdir(os.path.dirname(os.path.dirname(out))) == ["zelk-licenses"]

        # The same tarballs, compressed otherwise: the same bytes.
        gz = os.path.join(tmp, "qt6-base_6.4.2+dfsg.orig.tar.gz")
        tarball(gz, "qtbase-everywhere-src-6.4.2", SOURCE, "w:gz")
        done = run(gz, debian)
        assert done.returncode == 0 and tree(out) == first, done.stdout + done.stderr

        # zlib's licence is its README's last part.
        zlib_out = os.path.join(tmp, "zlib")
        done = subprocess.run([a.script, "zlib", orig, debian, zlib_out], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0 and "README.txt" in os.listdir(zlib_out), done.stdout + done.stderr

        broken = dict(SOURCE)
        del broken["src/3rdparty/freetype/ZLIB-LICENSE.txt"]
        bad_orig = os.path.join(tmp, "broken.orig.tar.xz")
        tarball(bad_orig, "qtbase-everywhere-src-6.4.2", broken, "w:xz")
        bare_debian = os.path.join(tmp, "bare.debian.tar.xz")
        tarball(bare_debian, "debian", {"control": "Source: qt6-base\n"}, "w:xz")
        for args, reason in (((bad_orig, debian), "the source has no src/3rdparty/freetype/ZLIB-LICENSE.txt"),
                             ((orig, bare_debian), "has no debian/copyright")):
            done = run(*args)
            assert done.returncode != 0 and reason in done.stderr, done.stdout + done.stderr
            assert tree(out) == first, "a failed collection changed the folder"
    print("licences: top files, Debian's copyright and %d third-party notices, the same bytes twice"
          % len([n for n in first if n.startswith("third-party/")]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
