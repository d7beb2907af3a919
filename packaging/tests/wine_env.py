"""What the wine smoke tests of the Windows program folder share: a fresh wine prefix per test,
an X server for programs with windows, the program folder copied where the test may change it,
and the lines a program prints, waited for with a limit."""

import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time


def windows_path(path):
    """The path as a program under wine names it (wine maps the whole file system to Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Lines:
    """Reads a child's output on a thread of its own, so the test can wait for one line."""

    def __init__(self, stream):
        self.seen = []
        self._queue = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in iter(stream.readline, ""):
            self._queue.put(line)
        self._queue.put(None)

    def wait_for(self, prefix, limit=120):
        """The rest of the first line (not read before) that starts with prefix."""
        return self._wait(lambda line: line[len(prefix):].strip() if line.startswith(prefix) else None,
                          "a line starting %r" % prefix, limit)

    def wait_for_text(self, text, limit=120):
        """The first line (not read before) that holds text."""
        return self._wait(lambda line: line if text in line else None, "a line holding %r" % text, limit)

    def everything(self):
        """Every line printed so far, those not waited for included (for a failure's report)."""
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.seen.append(line)
        return "".join(self.seen)

    def _wait(self, match, what, limit):
        end = time.time() + limit
        while time.time() < end:
            try:
                line = self._queue.get(timeout=max(0.1, end - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            found = match(line)
            if found is not None:
                return found
        raise AssertionError("no %s; output:\n%s" % (what, "".join(self.seen)))


class Prefix:
    """A wine prefix of its own in a temporary folder, removed with everything it ran."""

    def __init__(self, wine, display=None):
        self.root = tempfile.mkdtemp(prefix="zelk-wine-")
        self.path = os.path.join(self.root, "prefix")
        self.wine = wine
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8")
        for name in ("APPDATA", "SSL_CERT_FILE", "ZELK_WINSIM_STATE", "ZELK_WINSIM_LOG"):
            self.env.pop(name, None)
        if display:
            self.env["DISPLAY"] = display
        else:
            self.env.pop("DISPLAY", None)
            self.env.pop("WAYLAND_DISPLAY", None)
        self.wineserver = os.path.join(os.path.dirname(wine), "wineserver")
        if not os.path.exists(self.wineserver):
            self.wineserver = shutil.which("wineserver") or "wineserver"
        subprocess.run([wine, "wineboot", "-i"], env=self.env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Qt's log lines go to standard error rather than the debugger's output. Wine hands no
        # QT_* variable of this side to its programs, so the prefix's user environment sets it.
        subprocess.run([wine, "reg", "add", "HKCU\\Environment", "/v", "QT_FORCE_STDERR_LOGGING", "/d", "1", "/f"],
                       env=self.env, check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, exe, args=(), cwd=None, timeout=300, env=None):
        return subprocess.run([self.wine, exe, *args], env=dict(self.env, **(env or {})), cwd=cwd,
                              timeout=timeout, capture_output=True, text=True, errors="replace")

    def start(self, exe, args=(), cwd=None):
        proc = subprocess.Popen([self.wine, exe, *args], env=self.env, cwd=cwd, text=True,
                                errors="replace", stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return proc, Lines(proc.stdout)

    def trust(self, smoke_dir, ca_pem):
        """The development authority that signed cloudsim's certificate, trusted by the current
        user, as a Windows user would add it."""
        done = self.run(os.path.join(smoke_dir, "trust_root.exe"), [windows_path(ca_pem)])
        assert done.returncode == 0 and "trusted" in done.stdout, done.stdout + done.stderr

    def appdata(self):
        users = os.path.join(self.path, "drive_c", "users")
        for user in sorted(os.listdir(users)):
            candidate = os.path.join(users, user, "AppData", "Roaming")
            if user != "Public" and os.path.isdir(candidate):
                return candidate
        raise AssertionError("no user profile in the prefix")

    def programdata(self):
        """C:\\ProgramData of the prefix: the machine folder ZelkVPN lies in it."""
        return os.path.join(self.path, "drive_c", "ProgramData")

    def close(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Xvfb:
    """An X server of the test's own; its display number comes from the server itself."""

    def __init__(self, size="1280x1024x24"):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", size, "-nolisten", "tcp"],
                                     pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as r:
            number = r.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def copy_program_folder(package_dir, into):
    """The program folder under test, copied so a test may add to it or update it."""
    target = os.path.join(into, "ZelkVPN")
    shutil.copytree(package_dir, target)
    return target
