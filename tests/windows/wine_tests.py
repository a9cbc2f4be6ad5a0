#!/usr/bin/env python3
"""The Windows program and its tests under Wine (Debian's wine64), in throwaway prefixes, with Xvfb
and a tray host for the windows. Run by ./dev windows-test after ./dev windows.

Run as root (as CI does), everything under Wine runs in a private mount namespace in which the
system's certificate bundle (/etc/ssl/certs/ca-certificates.crt, from which Wine builds its root
store) is a copy holding a throwaway test CA made for this run: the Windows side then trusts the
HTTPS stand-ins, and nothing outside the namespace changes. Without root the pushes stay plain
HTTP and the HTTPS checks are reported as skipped.

1. Every Windows test executable of the cross build (build/windows/cmake/tests/test_*.exe), two at
   a time, each runner with its own prefix (the tests point the user's folders at their own
   temporary folders in the registry, so two in one prefix would step on each other).
2. The installed program, end to end, as a shop meets it: an older release (--older-setup)
   installed with /S, configured, the sample company read through a Windows sqlcmd.exe
   (tests/windows/relay.cpp) handing each call to the Linux stand-in; the three pushes and the
   cash request poll over HTTPS through Schannel; a count and a delivery recorded through the LAN
   API and the phone's token; passwords protected with DPAPI (« Lire et envoyer » reached with
   the keyboard) and read back after a restart; the start-with-Windows value written through reg.
   Then the new release (the signed one of --signed when given) installed over it with /S while
   it runs: it is asked to quit, the new version runs again in the background, and everything is
   kept and served; its version in the file and in the Apps list; its signatures. A reinstall
   while the program cannot quit is refused and leaves the program whole. A certificate from an
   unknown CA and a wrong host name are refused. The uninstaller removes the program, its Run
   value and entries, and keeps the user's data unless /PURGE. A second start while it runs hands
   over to it and ends; and it is asked to quit (the installer's message) while it reads, stores
   counts and waits for a slow server, 3 times each: it ends within 10 s and leaves its port, its
   mutex and every count it answered.

A test executable that printed its result but has not ended 60 s later is reported « hung at
exit », with the threads Linux and Wine still list, and fails the run.

    wine_tests.py --tree build/windows/cmake --sdk WINSDK --setup SETUP.exe [--screenshot PNG]
                  [--older-setup SETUP.exe] [--signed DIR] [--only units|e2e] [--unit-jobs N]
"""
import argparse
import glob
import json
import os
import queue
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import linux_relay  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from checks import Failures  # noqa: E402
from harness import free_port, http_json, read_records, start_xvfb, stop, wait_for  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
DATABASE = "MERVANTOLE_DEMO"
MARKER = "mvsecret1:"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\MervantoleBridge"
INSTANCES_KEY = r"HKLM\SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\SQL"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
NAMESPACE_MARK = "MERVANTOLE_WINE_TLS_DIR"
# Wine's own processes in a prefix (as /proc's comm names them).
WINE_SERVICES = {"wineserver", "wineserver64", "services.exe", "explorer.exe", "winedevice.exe", "plugplay.exe",
                 "svchost.exe", "rpcss.exe", "conhost.exe", "tabtip.exe", "start.exe"}


def say(text):
    print("\033[1m--> %s\033[0m" % text, flush=True)


def win(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("project(mervantole VERSION "):
                return line.split()[2]
    return None


def file_version(path):
    """The numeric FileVersion of a PE file's version block, as "a.b.c.d" (None without one)."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    high, low = struct.unpack("<II", data[at + 8:at + 16])
    return "%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)


class Desktop:
    """Xvfb with trayer, for the windows and the tray icon."""

    def __init__(self, work):
        self.processes = []
        self.display, server = start_xvfb()
        self.processes.append(server)
        env = dict(os.environ, DISPLAY=self.display)
        self.processes.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
             "--SetDockType", "true", "--transparent", "false"], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def stop(self):
        for p in reversed(self.processes):
            stop(p)


class Wine:
    def __init__(self, prefix, display):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64", DISPLAY=display,
                        # No Mono nor Gecko installer dialog in a fresh prefix.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        for key in [k for k in self.env if k.startswith(("XDG_DATA_HOME", "QT_", NAMESPACE_MARK))]:
            del self.env[key]

    def run(self, args, env=None, timeout=600, cwd=None, check=False):
        """Runs a program to its end and returns its output. Waits for the program alone: the
        output goes to a file, not a pipe, because the Wine services a first program of the prefix
        starts (wineserver, services.exe, explorer.exe...) inherit its output and keep a pipe open
        until the prefix winds down, however long that takes."""
        full = dict(self.env, **(env or {}))
        with tempfile.TemporaryFile() as out:
            process = subprocess.Popen([WINE] + args, env=full, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
            try:
                code = process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                out.seek(0)
                raise subprocess.TimeoutExpired(process.args, timeout, output=out.read())
            out.seek(0)
            done = subprocess.CompletedProcess(process.args, code, out.read())
        if check and code != 0:
            raise subprocess.CalledProcessError(code, process.args, done.stdout)
        return done

    def run_test(self, args, env=None, cwd=None, limit=900, after_result=60):
        """Runs a test executable to its end. Returns (exit code, output, hang): hang is None when
        the program ended, else a description of the program that printed its result and then
        did not end within `after_result` seconds (or did not end within `limit`): its threads
        as Linux and Wine list them, taken before it is killed."""
        full = dict(self.env, **(env or {}))
        with tempfile.TemporaryFile() as out:
            process = subprocess.Popen([WINE] + args, env=full, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
            started = time.monotonic()
            printed = None
            hang = None
            while True:
                try:
                    process.wait(timeout=0.5)
                    break
                except subprocess.TimeoutExpired:
                    pass
                now = time.monotonic()
                if printed is None and gtest_result_printed(out):
                    printed = now
                if printed is not None and now - printed > after_result:
                    hang = "hung at exit: no end %d s after its result" % after_result
                elif now - started > limit:
                    hang = "no end within %d s" % limit
                if hang:
                    hang += "\n" + self.threads_of(process.pid)
                    process.kill()
                    process.wait()
                    break
            out.seek(0)
            return process.returncode, out.read(), hang

    def threads_of(self, pid):
        """The threads of a running Windows program: the Linux tasks of its process with their
        state and kernel wait, and Wine's own list of the prefix's processes and threads."""
        lines = []
        for task in sorted(glob.glob("/proc/%d/task/*" % pid)):
            try:
                with open(task + "/stat", encoding="utf-8", errors="replace") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(task + "/wchan", encoding="utf-8", errors="replace") as f:
                    wchan = f.read().strip()
                with open(task + "/comm", encoding="utf-8", errors="replace") as f:
                    comm = f.read().strip()
                lines.append("  task %s %s state %s wchan %s" % (os.path.basename(task), comm, fields[0], wchan or "-"))
            except OSError:
                continue
        try:
            listed = subprocess.run([WINE, "winedbg", "--command", "info thread"], env=self.env, timeout=60,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
            lines += ["  " + l for l in listed.decode("utf-8", "replace").splitlines()[:80]]
        except (subprocess.TimeoutExpired, OSError) as error:
            lines.append("  winedbg: %s" % error)
        return "\n".join(lines)

    def start(self, args, env=None, log=None):
        full = dict(self.env, **(env or {}))
        return subprocess.Popen([WINE] + args, env=full, stdout=log or subprocess.DEVNULL, stderr=subprocess.STDOUT)

    def boot(self):
        self.run(["wineboot", "--init"], timeout=300, check=True)
        self.wait()

    def wait(self):
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=300)

    def kill(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)

    def settle(self, limit=60):
        """Waits for the prefix to wind down after a program ended. Returns the programs that
        were still running from it after `limit` seconds (then ended by force), none when it wound
        down by itself."""
        try:
            subprocess.run([WINESERVER, "-w"], env=self.env, timeout=limit)
            return []
        except subprocess.TimeoutExpired:
            left = sorted({name for name in self.running()})
            self.kill()
            return left

    def processes(self):
        """(Linux id, /proc comm) of each process running in this prefix, the wineserver included
        (they all carry its WINEPREFIX)."""
        found = []
        mark = ("WINEPREFIX=%s" % self.prefix).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/comm" % entry, encoding="utf-8", errors="replace") as f:
                    found.append((int(entry), f.read().strip()))
            except OSError:
                continue
        return found

    def running(self):
        """Names of the processes running in this prefix."""
        return [name for _, name in self.processes()]

    def kill_named(self, comm):
        """Kills the processes of this prefix whose /proc comm is `comm`; returns how many."""
        killed = 0
        for pid, name in self.processes():
            if name != comm:
                continue
            try:
                os.kill(pid, signal.SIGKILL)
                killed += 1
            except OSError:
                continue
        return killed

    def user_folder(self):
        found = [d for d in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*"))
                 if os.path.basename(d) != "Public"]
        return found[0]

    def reg_query(self, key, value):
        done = self.run(["reg", "query", key, "/v", value])
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def pids(self, image):
        """Linux ids of the processes running the Windows program image (e.g. mervantole.exe) from
        this prefix: the image is mapped from a file inside it."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
                if image.lower() not in command.lower():
                    continue
                with open("/proc/%s/maps" % entry, encoding="utf-8", errors="replace") as f:
                    if (self.prefix + "/") in f.read():
                        found.append(int(entry))
            except OSError:
                continue
        return found

    def run_detached(self, args, env=None, timeout=600):
        """Runs a program whose children may outlive it (an installer starting the program again):
        waits for it alone, not for the end of its output."""
        process = self.start(args, env=env)
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return "timeout"


# ------------------------------------------------------------------------------------------ TLS

class Tls:
    """Throwaway certificates of this run: a test CA (appended to the bundle Wine reads), a server
    certificate for "localhost" only issued by it, and one issued by a CA nobody trusts."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = os.path.join(folder, "test-ca.pem")
        self.server = (os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        self.rogue = (os.path.join(folder, "rogue-server.pem"), os.path.join(folder, "rogue-server.key"))
        self.bundle = os.path.join(folder, "ca-certificates.crt")

    def make(self):
        os.makedirs(self.folder, exist_ok=True)
        self._authority("test-ca", "MERVANTOLE Wine test CA")
        self._authority("rogue-ca", "Unknown CA")
        self._server("server", "test-ca")
        self._server("rogue-server", "rogue-ca")
        with open(self.bundle, "wb") as out:
            for path in (SYSTEM_BUNDLE, self.ca):
                with open(path, "rb") as f:
                    data = f.read()
                out.write(data if data.endswith(b"\n") else data + b"\n")

    def _openssl(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, cwd=self.folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def _authority(self, name, common_name):
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                      "-days", "2", "-subj", "/CN=" + common_name, "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def _server(self, name, authority):
        with open(os.path.join(self.folder, name + ".ext"), "w") as f:
            # Only the name: https://127.0.0.1 must fail the host name check.
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n")
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                      "-subj", "/CN=localhost")
        self._openssl("x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey", authority + ".key",
                      "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")

    def trusted_in_namespace(self):
        with open(SYSTEM_BUNDLE, "rb") as f, open(self.ca, "rb") as ca:
            return ca.read().strip() in f.read()


class Standin:
    """tools/remote_standin.py in a child process, over HTTPS when given a certificate."""

    def __init__(self, work, name, certificate=None):
        self.record = os.path.join(work, name + ".jsonl")
        command = [PYTHON, os.path.join(ROOT, "tools", "remote_standin.py"), "--port", "0", "--record", self.record]
        if certificate:
            command += ["--tls-cert", certificate[0], "--tls-key", certificate[1]]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.process.stdout.readline().split()
        self.url = first[1].replace("127.0.0.1", "localhost") if certificate else first[1]
        self.port = int(first[1].rsplit(":", 1)[1])
        # The printed lines are not read any further: drain them so the pipe never fills.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def entries(self):
        return read_records(self.record)

    def pushes(self, path):
        return [r for r in self.entries() if r.get("method") == "POST" and r.get("path") == path]

    def polls(self):
        return [r for r in self.entries() if r.get("method") == "GET"]

    def refusals(self):
        return [r["tls_error"] for r in self.entries() if "tls_error" in r]

    def control(self, path, ca):
        context = ssl.create_default_context(cafile=ca) if ca else None
        request = urllib.request.Request(self.url + path, data=b"{}", method="POST")
        with urllib.request.urlopen(request, timeout=20, context=context) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def stop(self):
        stop(self.process)


def gtest_result_printed(out):
    """True once a test executable's output file holds GoogleTest's closing summary. Read with
    pread: the program writes through the same open file, whose offset must not move."""
    size = os.fstat(out.fileno()).st_size
    tail = os.pread(out.fileno(), 65536, max(0, size - 65536))
    return b"[  PASSED  ]" in tail or b"tests, listed below:" in tail


def in_namespace(argv, tls):
    """Runs this script again inside a private mount namespace where the system bundle is the
    copy holding the test CA; returns its exit code."""
    script = 'mount --bind "$0" %s && exec "$@"' % SYSTEM_BUNDLE
    command = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, tls.bundle,
               sys.executable, os.path.abspath(__file__)] + argv
    return subprocess.run(command, env=dict(os.environ, **{NAMESPACE_MARK: tls.folder})).returncode


# ---------------------------------------------------------------------------------------- units

def run_units(runners, args, failures, logs, tls_urls):
    """Every test executable, as many at a time as there are runners (each a prefix with its relay),
    the longest first."""
    tests = glob.glob(os.path.join(args.tree, "tests", "test_*.exe"))
    if args.tests:
        tests = [t for t in tests if os.path.basename(t)[:-4] in args.tests.split(",")]
    if not tests:
        failures.check(False, "Windows test executables in %s/tests" % args.tree)
        return
    # Longest first, so that the last one to start is a short one: by the times of the last run
    # kept beside the tree, else those of tests/windows/unit_durations.json (a fresh clone), else by
    # size.
    durations_file = os.path.join(args.tree, "wine-durations.json")
    durations = read_json(durations_file) or read_json(os.path.join(HERE, "unit_durations.json")) or {}
    tests.sort(key=lambda t: (durations.get(os.path.basename(t)[:-4], 0), os.path.getsize(t)), reverse=True)
    gcc = os.path.dirname(subprocess.run(["x86_64-w64-mingw32-g++-posix", "-print-file-name=libstdc++-6.dll"],
                                         stdout=subprocess.PIPE, text=True, check=True).stdout.strip())
    path = ";".join(win(p) for p in [os.path.join(args.sdk, "bin"), gcc, "/usr/x86_64-w64-mingw32/lib",
                                      os.path.join(args.tree, "tests", "relay")])
    pending = queue.Queue()
    for exe in tests:
        pending.put(exe)

    def work(wine, relay_port):
        env = {"WINEPATH": path, "QT_PLUGIN_PATH": win(os.path.join(args.sdk, "plugins")),
               "QT_QPA_PLATFORM": "offscreen", "MERVANTOLE_RELAY_PORT": str(relay_port)}
        env.update(tls_urls)
        while True:
            try:
                exe = pending.get_nowait()
            except queue.Empty:
                return
            name = os.path.basename(exe)[:-4]
            started = time.monotonic()
            # A program that printed its result and then does not end is a fault of its own (a
            # thread still running or holding a lock when main returns): told apart from a failed
            # test, with what it still runs, and never retried.
            code, output, hang = wine.run_test([win(exe), "--gtest_color=no"], env=env, cwd=args.tree)
            with open(os.path.join(logs, name + ".log"), "wb") as f:
                f.write(output)
                if hang:
                    f.write(("\n" + hang + "\n").encode())
            text = output.decode("utf-8", "replace")
            summary = [l for l in text.splitlines() if l.startswith(("[  PASSED", "[  FAILED", "[  SKIPPED"))]
            took = time.monotonic() - started
            durations[name] = round(took, 1)
            if hang:
                failures.check(False, "%s (%.0f s) %s; %s" % (name, took, "; ".join(summary), hang.splitlines()[0]))
                with failures.lock:
                    print("\n".join(text.splitlines()[-20:] + hang.splitlines()), flush=True)
            else:
                failures.check(code == 0, "%s (%.0f s) %s" % (name, took, "; ".join(summary)))
                if code != 0:
                    with failures.lock:
                        print("\n".join(text.splitlines()[-60:]), flush=True)
            # The next executable starts in a prefix at rest. Wine's own services that do not wind
            # down are Wine's affair (said, then ended); a program of ours left behind is a fault.
            left = wine.settle()
            ours = [p for p in left if p not in WINE_SERVICES]
            if left:
                failures.check(not ours, "%s: the prefix had not wound down 60 s after the end (%s)"
                               % (name, ", ".join(left)))

    threads = [threading.Thread(target=work, args=runner) for runner in runners]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(durations_file, "w", encoding="utf-8") as f:
        json.dump(durations, f, indent=1, sort_keys=True)


# ------------------------------------------------------------------------------------------ e2e

def curl(args):
    done = subprocess.run(["curl", "-s", "--max-time", "20"] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True)
    return json.loads(done.stdout) if done.returncode == 0 and done.stdout else None


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def read_half_closed(port, path, token, slice_=4096, pause=0.01):
    """One GET sent by a client that then shuts down its sending side (HTTP/1.1 allows it) and
    reads the answer slowly through a small receive buffer: (head, body as received)."""
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, slice_)
        client.settimeout(20)
        client.connect(("127.0.0.1", port))
        client.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                        % (path, token)).encode())
        client.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            time.sleep(pause)
            chunk = client.recv(slice_)
            if not chunk:
                break
            received += chunk
            head, _, body = received.partition(b"\r\n\r\n")
            length = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")]
            if length and len(body) >= length[0]:
                break
    except OSError:
        pass
    finally:
        client.close()
    head, _, body = received.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def lan_call(lan, method, path, body=None, token=None):
    try:
        return http_json(method, lan + path, body, token)
    except OSError:
        return None, None


class Installed:
    """Where the installer puts things in the prefix."""

    def __init__(self, wine):
        user = wine.user_folder()
        self.folder = os.path.join(user, "AppData", "Local", "Programs", "MERVANTOLE Bridge")
        self.exe = os.path.join(self.folder, "mervantole.exe")
        self.uninstaller = os.path.join(self.folder, "uninstall.exe")
        self.menu = os.path.join(user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs")
        self.shortcut = os.path.join(self.menu, "MERVANTOLE Bridge.lnk")
        self.data = os.path.join(user, "AppData", "Roaming", "mervantole")
        self.settings = os.path.join(self.data, "mervantole_bridge")
        self.exe_windows = "C:\\" + os.path.relpath(self.exe, os.path.join(wine.prefix, "drive_c")).replace("/", "\\")

    def menu_entries(self):
        return sorted(os.listdir(self.menu)) if os.path.isdir(self.menu) else []


def press_read_and_send(desktop, window, check):
    """« Lire et envoyer » from the keyboard: the page's last button is the last stop of the window's
    focus chain, so Shift+Tab from the first widget reaches it; the space bar presses it."""
    env = dict(os.environ, DISPLAY=desktop.display)
    subprocess.run(["xdotool", "windowfocus", window], env=env, timeout=30)
    done = subprocess.run(["xdotool", "key", "--delay", "150", "shift+Tab", "space"], env=env, timeout=30)
    check(done.returncode == 0, "« Lire et envoyer » reached with the keyboard (Shift+Tab, space)")


def run_e2e(wine, args, relay_port, failures, work, desktop, tls):
    check = failures.check
    new_version = project_version()
    signed_setup = None
    if args.signed:
        found = glob.glob(os.path.join(args.signed, "*-setup.exe"))
        signed_setup = found[0] if found else None
        check(bool(found), "signed installer in %s" % args.signed)
    new_setup = signed_setup or args.setup
    first_setup = args.older_setup or args.setup
    place = Installed(wine)

    say("Installing %s with /S" % ("the older release" if args.older_setup else os.path.basename(first_setup)))
    done = wine.run([win(first_setup), "/S"], timeout=300)
    wine.wait()
    check(done.returncode == 0 and os.path.isfile(place.exe), "installed under %LOCALAPPDATA%\\Programs without admin rights")
    check(os.path.isfile(os.path.join(place.folder, "data", "app.dll")), "data\\app.dll beside the exe")
    check(os.path.isfile(place.shortcut), "Start-menu entry")
    old_version = file_version(place.exe)
    if args.older_setup:
        check(old_version is not None and not old_version.startswith(new_version + "."),
              "the older release's exe says %s in its version block" % old_version)

    # SQL Server instances as an installed server would list them, in both registry views.
    for name, data, view in (("MSSQLSERVER", "MSSQL16.MSSQLSERVER", "/reg:64"), ("SAGE100C", "MSSQL16.SAGE100C", "/reg:64"),
                             ("COMPTA", "MSSQL12.COMPTA", "/reg:32")):
        wine.run(["reg", "add", INSTANCES_KEY, "/v", name, "/t", "REG_SZ", "/d", data, "/f", view], check=True)

    # The remote stand-ins: over HTTPS with a certificate of the test CA when the namespace is
    # there (plain HTTP otherwise), and one whose certificate comes from a CA nobody trusts.
    server = Standin(work, "requests", tls.server if tls else None)
    rogue = Standin(work, "rogue", tls.rogue) if tls else None
    standins = [s for s in (server, rogue) if s]
    processes = []
    try:
        if tls:
            check(server.url.startswith("https://localhost:"), "remote stand-in over HTTPS at %s" % server.url)
        else:
            failures.skip("HTTPS under Wine: needs root for the private mount namespace (CI runs as root)")

        sample = os.path.join(work, "sample")
        subprocess.run([PYTHON, os.path.join(ROOT, "tools", "sample_company.py"), "--out", sample, "--variant", DATABASE],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        os.makedirs(place.settings, exist_ok=True)
        config_path = os.path.join(place.settings, "config.json")
        snapshot_path = os.path.join(place.settings, "snapshot.json")
        lan_port = free_port()
        lan = "http://127.0.0.1:%d" % lan_port
        passwords = {"password": "SageDemo2026", "account_password": "ab12",
                     "cash_password": "caisse-e2e-secret", "transit_password": "transit-e2e-secret"}
        config = {
            "server": "localhost\\SAGE100C", "database": DATABASE, "windows_auth": False,
            "username": "sage", "password": passwords["password"], "vps_url": server.url,
            "account": "Magasin", "account_password": passwords["account_password"],
            "cash_enabled": True, "cash_account": "caisse.e2e", "cash_password": passwords["cash_password"],
            "transit_enabled": True, "transit_account": "transit.e2e", "transit_password": passwords["transit_password"],
            "interval_seconds": 3600, "auto_sync": True, "launch_at_startup": True,
            "lan_enabled": True, "lan_port": lan_port,
        }
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f)

        relay_log = os.path.join(work, "relay.jsonl")
        standin_log = os.path.join(work, "standin.jsonl")
        env = {"WINEPATH": win(os.path.join(args.tree, "tests", "relay")),
               "MERVANTOLE_RELAY_PORT": str(relay_port), "MERVANTOLE_RELAY_LOG": win(relay_log),
               "MERVANTOLE_SAMPLE_DIR": sample, "SQLCMD_STANDIN_LOG": standin_log}

        def start(*arguments):
            log = open(os.path.join(work, "bridge-%d.log" % len(processes)), "wb")
            bridge = wine.start([place.exe_windows] + list(arguments), env=env, log=log)
            processes.append(bridge)
            return bridge

        def end_all():
            wine.run(["taskkill", "/f", "/im", "mervantole.exe"], timeout=60)
            wait_for(lambda: not wine.pids("mervantole.exe"), "mervantole.exe to end", 60, pause=0.3)

        def pushed(count):
            return lambda: len(server.pushes("/api/v1/transit/bridge/snapshot")) >= count

        say("First start of the installed program")
        started = time.monotonic()
        bridge = start()
        stored = wait_for(lambda: read_json(snapshot_path), "snapshot.json under %APPDATA%", 180, pause=0.3)
        check(stored["company"] == DATABASE, "snapshot.json under %%APPDATA%%\\mervantole\\mervantole_bridge (%.0f s)"
              % (time.monotonic() - started))
        counts = (len(stored["articles"]), len(stored["stocks"]), len(stored["depots"]), len(stored["mouvements"]))
        check(counts == (300, 489, 3, 276), "sample company read through sqlcmd.exe: articles, stock lines, depots, "
              "movements = %s" % (counts,))

        wait_for(pushed(1), "the three pushes", 120, pause=0.3)
        over = "over HTTPS (Schannel)" if tls else "over HTTP"
        stock = server.pushes("/api/v1/bridge/snapshot")
        cash = server.pushes("/api/v1/caisse/bridge/snapshot")
        transit = server.pushes("/api/v1/transit/bridge/snapshot")
        check(len(stock) == 1 and stock[0]["headers"]["X-Account"] == "magasin"
              and json.loads(stock[0]["body"])["company"] == DATABASE, "stock push " + over)
        check(len(cash) == 1 and cash[0]["headers"]["X-Account"] == "caisse.e2e", "cash push " + over)
        check(len(transit) == 1 and transit[0]["headers"]["X-Account"] == "transit.e2e", "transit push " + over)

        health = curl([lan + "/health"])
        check(bool(health) and health.get("status") == "online" and health.get("company") == DATABASE,
              "LAN API /health answers curl from Linux")
        _, login = lan_call(lan, "POST", "/api/v1/auth/login", {"username": "magasin", "password": "ab12"})
        token = (login or {}).get("token")
        _, articles = lan_call(lan, "GET", "/api/v1/articles?depot=1", token=token) if token else (None, None)
        check(bool(articles) and articles.get("total", 0) > 0, "LAN API login and article list")
        # A client that half-closes after its request and reads slowly gets the whole answer: the
        # server goes on sending after the end of the client's input.
        head, body = read_half_closed(lan_port, "/api/v1/articles?depot=1", token) if token else ("", b"")
        try:
            whole = json.loads(body.decode("utf-8")) == articles
        except ValueError:
            whole = False
        check(head.startswith("HTTP/1.1 200") and whole,
              "the article list read slowly after a half-close arrives whole (%d bytes)" % len(body))
        ref = articles["items"][0]["ref"] if articles and articles.get("items") else "?"

        # What the phone records: one count and one delivery, through the API alone (so that this
        # holds whatever the program keeps them in).
        status, count = lan_call(lan, "POST", "/api/v1/comptages",
                                 {"depot_no": 1, "lignes": [{"ref": ref, "qte_comptee": "12,5"}]}, token)
        check(status == 200 and count and count["lignes"][0]["qte_comptee"] == 12.5, "a count recorded by the phone")
        status, delivery = lan_call(lan, "POST", "/api/v1/livraisons", {"depot_no": 1, "ref": ref, "qte": 3}, token)
        delivered = [d for d in (delivery or {}).get("items", []) if d.get("ref") == ref]
        check(status == 200 and len(delivered) == 1, "a delivery recorded by the phone")
        count_id = (count or {}).get("id")
        delivery_id = delivered[0]["id"] if delivered else None

        code, out = wine.reg_query(RUN_KEY, "MERVANTOLE")
        expected_run = '"%s" --background' % place.exe_windows
        check(code == 0 and expected_run.lower() in out.lower(), "Run value written through reg: %s" % expected_run)

        # The arguments as sqlcmd.exe received them, once Windows quoting and splitting are done.
        relayed = [c for c in read_records(relay_log) if c["program"].lower() == "sqlcmd"]
        prefix = ["-S", "localhost\\SAGE100C", "-C", "-U", "sage", "-d"]
        tail = ["-b", "-r", "1", "-f", "65001", "-W", "-s", "|", "-Q"]
        shaped = all(c["argv"][:6] == prefix and c["argv"][7:16] == tail and len(c["argv"]) == 17
                     and c["argv"][16].startswith("SET NOCOUNT ON; ") for c in relayed)
        check(bool(relayed) and shaped, "%d sqlcmd calls, each with its arguments intact after Windows quoting"
              % len(relayed))
        calls = read_records(standin_log)
        check(bool(calls) and all(c.get("sqlcmdpassword") == passwords["password"] for c in calls),
              "SQLCMDPASSWORD carried to sqlcmd, never on its command line")

        # The window and the tray icon.
        xenv = dict(os.environ, DISPLAY=desktop.display)
        window = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "^MERVANTOLE Bridge$"], env=xenv,
                                                 stdout=subprocess.PIPE, text=True).stdout.split(), "the window", 60,
                          pause=0.3)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window[0]], env=xenv,
                                  stdout=subprocess.PIPE, text=True).stdout
        check(bool(window), "window « MERVANTOLE Bridge » shown: %s" % " ".join(geometry.split()[3:]))
        time.sleep(3)
        if args.screenshot:
            os.makedirs(os.path.dirname(os.path.abspath(args.screenshot)), exist_ok=True)
            shot = subprocess.run(["import", "-window", "root", args.screenshot], env=xenv)
            check(shot.returncode == 0, "screenshot saved to %s" % args.screenshot)

        # Passwords typed in clear are protected at the next save: « Lire et envoyer » saves first.
        press_read_and_send(desktop, window[0], check)

        def saved():
            values = read_json(config_path)
            return values if values and all(str(values.get(k, "")).startswith(MARKER) for k in passwords) else None

        try:
            stored_config = wait_for(saved, "config.json saved with protected passwords", 60, pause=0.3)
            clear = [k for k, v in passwords.items() if v in json.dumps(stored_config)]
            check(not clear, "passwords saved DPAPI-protected (%s)" % ", ".join(sorted(passwords)))
        except AssertionError as error:
            check(False, str(error))
        # A press while the first reading still runs is ignored by the program (one action at a
        # time), as a person's would be: then it is pressed again, as a person would.
        for attempt in range(3):
            try:
                wait_for(pushed(2), "the pushes of « Lire et envoyer »", 40 if attempt < 2 else 120, pause=0.3)
                break
            except AssertionError:
                if attempt == 2:
                    raise
                press_read_and_send(desktop, window[0], check)

        # The server asks for a cash reading through the poll; the answer carries its id.
        server.control("/_control/pending?id=77", tls.ca if tls else None)
        try:
            wait_for(lambda: [p for p in server.pushes("/api/v1/caisse/bridge/snapshot")
                              if json.loads(p["body"]).get("sync_request_id") == 77], "the requested cash push", 120,
                     pause=0.3)
            check(True, "cash request poll %s: request 77 answered by a cash push" % over)
        except AssertionError as error:
            check(False, str(error))

        say("Restart: the protected passwords are read back")
        calls_before = len(read_records(standin_log))
        end_all()
        bridge.wait(timeout=60)
        os.remove(snapshot_path)
        bridge = start("--background")
        try:
            wait_for(pushed(4), "the pushes after the restart", 240, pause=0.3)
        except AssertionError:
            # What the programs said (a start that found a copy still holding the session's
            # mutex says so), and what still runs in the prefix.
            for log_path in sorted(glob.glob(os.path.join(work, "bridge-*.log"))):
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    print("    %s: %s" % (os.path.basename(log_path), " | ".join(f.read().splitlines()[-8:])))
            print("    running: %s; mervantole.exe %s" % (sorted(wine.running()), wine.pids("mervantole.exe")))
            raise
        after = read_records(standin_log)[calls_before:]
        check(bool(after) and all(c.get("sqlcmdpassword") == passwords["password"] for c in after),
              "after a restart the SQL password comes back from its DPAPI form")
        stock = server.pushes("/api/v1/bridge/snapshot")
        check(stock[-1]["headers"].get("X-Account-Password") == len(passwords["account_password"]),
              "after a restart the account password comes back from its DPAPI form")
        wait_for(lambda: (curl([lan + "/health"]) or {}).get("company") == DATABASE, "the LAN API after the restart", 60,
                 pause=0.3)
        token_status, _ = lan_call(lan, "GET", "/api/v1/comptages", token=token)
        token_kept_by_restart = token_status == 200
        print("    (the phone's token %s a restart of this build)" % ("survives" if token_kept_by_restart else
                                                                      "does not survive"))

        if args.older_setup:
            run_upgrade(wine, args, failures, place, new_setup, new_version, env, server, lan, token,
                        token_kept_by_restart, ref, count_id, delivery_id, passwords, config_path, snapshot_path,
                        pushed, bridge)
        say("A second start while the program runs")
        check_second_start(wine, check, start, desktop, lan)
        end_all()
        quit_while_busy(wine, failures, work, place, env)

        if tls:
            refusals(wine, failures, place, server, rogue, config_path, start, end_all)

        say("Uninstalling with uninstall.exe /S")
        done = wine.run([win(place.uninstaller), "/S"], timeout=300)
        wine.wait()
        wait_for(lambda: not os.path.exists(place.exe), "the uninstaller", 60, pause=0.3)
        code, _ = wine.reg_query(RUN_KEY, "MERVANTOLE")
        check(code != 0, "uninstaller removed the Run value")
        code, _ = wine.reg_query(UNINSTALL_KEY, "DisplayVersion")
        check(code != 0, "uninstaller removed the program from the Apps list")
        check(not os.path.exists(place.shortcut) and not os.path.exists(place.folder),
              "uninstaller removed the files and the Start-menu entry")
        check(os.path.isfile(config_path), "the user's data stays (%APPDATA%\\mervantole): kept unless asked for")

        say("Installing again, then uninstall.exe /S /PURGE")
        wine.run([win(args.setup), "/S"], timeout=300)
        wine.wait()
        check(os.path.isfile(place.exe) and read_json(config_path) is not None,
              "a reinstall finds the configuration kept by the uninstaller")
        wine.run([win(place.uninstaller), "/S", "/PURGE"], timeout=300)
        wine.wait()
        wait_for(lambda: not os.path.exists(place.exe), "the uninstaller", 60, pause=0.3)
        check(not os.path.exists(place.data), "uninstall.exe /PURGE removes the user's data too")
    finally:
        for p in processes:
            stop(p)
        for s in standins:
            s.stop()


def check_second_start(wine, check, start, desktop, lan):
    """While the program runs in the tray, a second start hands over to it and ends at once with 0:
    one with --background leaves the window hidden, a plain one shows it; one mervantole.exe stays."""
    xenv = dict(os.environ, DISPLAY=desktop.display)
    if not wine.pids("mervantole.exe"):
        start("--background")
    wait_for(lambda: (curl([lan + "/health"]) or {}).get("status") == "online", "the program serving the LAN API", 120,
             pause=0.3)

    def shown():
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^MERVANTOLE Bridge$"], env=xenv,
                              stdout=subprocess.PIPE, text=True).stdout.split()

    running = sorted(wine.pids("mervantole.exe"))
    check(len(running) == 1 and not shown(), "the program runs hidden in the tray before a second start (%s)" % running)
    for arguments, to_show in ((["--background"], False), ([], True)):
        label = "a second start" + (" with " + " ".join(arguments) if arguments else "")
        began = time.monotonic()
        second = start(*arguments)
        try:
            code = second.wait(timeout=60)
        except subprocess.TimeoutExpired:
            stop(second)
            code = None
        lasted = time.monotonic() - began
        check(code == 0 and lasted < 20, "%s hands over and ends with 0 (exit %s after %.1f s)" % (label, code, lasted))
        now = sorted(wine.pids("mervantole.exe"))
        check(now == running, "%s leaves the one running copy alone (%s)" % (label, now))
        if to_show:
            try:
                wait_for(shown, "the running copy's window", 30, pause=0.3)
                check(True, "%s shows the running copy's window" % label)
            except AssertionError as error:
                check(False, "%s shows the running copy's window: %s" % (label, error))
        else:
            time.sleep(1.5)
            check(not shown(), "%s leaves the running copy's window in the tray" % label)


WINE_QUIT_REPEATS = 3  # quits by the installer's message per busy state
WINE_QUIT_LIMIT = 10.0  # seconds from the posted message to the end of mervantole.exe

# Made with makensis at test time (the installer's own tool), with the installer's own calls: no
# Windows binary of ours beyond the program. Armed, the sender says so with the file "armed" beside
# it, then posts the message as soon as the driver creates "quit-now" there (a few milliseconds
# later, where starting a Wine program takes a second or more). With -DPROBE it only tells, by its
# exit code, whether a copy holds the session's mutex (1) or none does (0).
QUIT_SENDER_NSI = r"""Target amd64-unicode
!include "LogicLib.nsh"
Name "MERVANTOLE quit test"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SilentInstall silent
Section
!ifdef PROBE
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\MervantoleBridgeRunning") p .r0'
  ${If} $0 != 0
    System::Call 'kernel32::CloseHandle(p r0)'
    SetErrorLevel 1
  ${Else}
    SetErrorLevel 0
  ${EndIf}
!else
  FileOpen $0 "$EXEDIR\armed" w
  FileClose $0
  StrCpy $2 0
  ${DoUntil} ${FileExists} "$EXEDIR\quit-now"
    Sleep 5
    IntOp $2 $2 + 1
    ${If} $2 > 24000
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${Loop}
  System::Call 'user32::RegisterWindowMessageW(w "MervantoleBridgeQuit") i .r1'
  System::Call 'user32::PostMessageW(p 0xffff, i r1, p 0, p 0)'
  SetErrorLevel 0
!endif
SectionEnd
"""


def quit_while_busy(wine, failures, work, place, env, repeats=WINE_QUIT_REPEATS):
    """The installed program quit by the installer's message ("MervantoleBridgeQuit" posted to every
    top-level window) while it is busy: reading the sample company (the stand-in answering late
    through the relay, so that a sqlcmd.exe runs), right after a large count from the phone, right
    after the last of a burst of counts on several connections, and while a push waits for a slow
    server; `repeats` times each. After each end: mervantole.exe gone within WINE_QUIT_LIMIT seconds
    of the message, with status 0; the LAN port free; the mutex Local\\MervantoleBridgeRunning free,
    and once per state a new start runs (serves the LAN API) instead of handing over; no sqlcmd.exe
    left in the prefix; after counts, stock_records.sqlite whole and holding every count answered
    200, byte for byte. config.json is put back as it was found."""
    import http.client
    import sqlite3

    check = failures.check
    folder = os.path.join(work, "quit-sender")
    os.makedirs(folder, exist_ok=True)
    script = os.path.join(folder, "sender.nsi")
    with open(script, "w", encoding="utf-8") as f:
        f.write(QUIT_SENDER_NSI)
    sender, probe = os.path.join(folder, "quit.exe"), os.path.join(folder, "probe.exe")
    for options, out in (([], sender), (["-DPROBE"], probe)):
        done = subprocess.run(["makensis", "-V2"] + options + ["-DOUTFILE=" + out, script], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            check(False, "the quit sender made with makensis: %s" % done.stdout[-400:])
            return

    config_path = os.path.join(place.settings, "config.json")
    records_path = os.path.join(place.settings, "stock_records.sqlite")
    config_before = read_json(config_path)
    if config_before is None or not os.path.isfile(os.path.join(place.settings, "snapshot.json")):
        check(False, "quit while busy: config.json and snapshot.json left by the runs before")
        return
    slow_record = os.path.join(work, "slow-server.jsonl")
    slow = subprocess.Popen([PYTHON, os.path.join(ROOT, "tools", "remote_standin.py"), "--port", "0", "--record",
                             slow_record, "--answer-delay", "30"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    slow_url = slow.stdout.readline().split()[1]
    threading.Thread(target=slow.stdout.read, daemon=True).start()
    started = []

    def launch(label, port, auto_sync, extra_env=None):
        values = dict(config_before, vps_url=slow_url, auto_sync=auto_sync, lan_port=port, interval_seconds=3600,
                      cash_enabled=False, transit_enabled=False, account="magasin", account_password="ab12")
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(values, f)
        log_path = os.path.join(work, "quit-%s.log" % label.replace(" ", "-").replace(",", "").replace("#", ""))
        with open(log_path, "wb") as log:
            bridge = wine.start([place.exe_windows, "--background"], env=dict(env, **(extra_env or {})), log=log)
        started.append(bridge)
        return bridge, log_path

    def sqlcmd_processes():
        """Linux ids of the relay's sqlcmd.exe processes (it lives outside the prefix, so
        wine.pids, which looks for the prefix among the mapped files, may not see it). Wine shows
        a program's command line as its parent gave it: "sqlcmd -S ...", found through PATH. The
        Linux stand-in behind the relay is a python3 process, not counted."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    first = f.read().split(b"\0")[0].replace(b"\\", b"/").rsplit(b"/", 1)[-1].lower()
                if first in (b"sqlcmd", b"sqlcmd.exe"):
                    found.append(int(entry))
            except OSError:
                continue
        return found

    def alive(bridge, what):
        if bridge.poll() is not None:
            raise AssertionError("%s: mervantole.exe ended (status %s) before the quit" % (what, bridge.returncode))
        return True

    def arm():
        for name in ("armed", "quit-now"):
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
        armed = wine.start([win(sender)])
        started.append(armed)
        wait_for(lambda: os.path.exists(os.path.join(folder, "armed")), "the quit sender armed", 60, pause=0.05)
        return armed

    def fire():
        asked_at = time.monotonic()
        open(os.path.join(folder, "quit-now"), "w").close()
        return asked_at

    def serving(port, bridge, what):
        """The LAN token once the program serves its stored snapshot."""
        lan = "http://127.0.0.1:%d" % port

        def signed_in():
            alive(bridge, what)
            status, login = lan_call(lan, "POST", "/api/v1/auth/login", {"username": "magasin", "password": "ab12"})
            return (login or {}).get("token") if status == 200 else None
        token = wait_for(signed_in, "%s: the LAN login" % what, 120, pause=0.3)
        wait_for(lambda: alive(bridge, what) and lan_call(lan, "GET", "/api/v1/dashboard", token=token)[0] == 200,
                 "%s: the stored snapshot served" % what, 120, pause=0.3)
        return token

    def ended_and_released(bridge, log_path, port, asked_at, what):
        """Checks the end and what it must leave free; False when the program did not end."""
        deadline = asked_at + WINE_QUIT_LIMIT
        while (bridge.poll() is None or wine.pids("mervantole.exe")) and time.monotonic() < deadline:
            time.sleep(0.05)
        if bridge.poll() is None or wine.pids("mervantole.exe"):
            check(False, "%s: mervantole.exe still runs %.0f s after the quit message" % (what, WINE_QUIT_LIMIT))
            return False
        took = time.monotonic() - asked_at
        with open(log_path, encoding="utf-8", errors="replace") as f:
            said = f.read()
        check(bridge.returncode == 0 and "had not ended" not in said,
              "%s: ended in %.2f s after the quit message (status %s)" % (what, took, bridge.returncode))
        left = sqlcmd_processes()
        check(not left, "%s: no sqlcmd.exe left (%d found)" % (what, len(left)))
        with socket.socket() as s:
            # As the next start's server listens: only a socket still listening is in the way.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
                s.listen()
                free = True
            except OSError:
                free = False
        check(free, "%s: the LAN port %d is free" % (what, port))
        code = wine.run([win(probe)], timeout=60).returncode
        check(code == 0, "%s: the mutex Local\\MervantoleBridgeRunning is free (probe exit code %s)" % (what, code))
        return True

    def counts_kept(answered, what):
        try:
            database = sqlite3.connect(records_path)
            try:
                whole = database.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
                stored = {bytes(row[0]) for row in database.execute("SELECT record FROM comptages")}
            finally:
                database.close()
        except sqlite3.Error as error:
            check(False, "%s: stock_records.sqlite readable after the end: %s" % (what, error))
            return
        missing = [json.loads(body)["id"] for body in answered if body not in stored]
        check(whole and not missing, "%s: records database whole (%s), %d counts answered 200 all stored%s"
              % (what, "ok" if whole else "NOT whole", len(answered), "" if not missing else ", missing %s" % missing))

    def count_body(tag, serial, lines):
        return json.dumps({"depot_no": 1, "lignes": [
            {"ref": "%s-%03d-%04d-%s" % (tag, serial, line, "x" * 30), "qte_comptee": line % 7}
            for line in range(lines)]}).encode()

    def post_counts_and_quit(port, token, bodies, connections, what):
        """Sends the counts (each connection waits for an answer before its next, as the phone
        does) and fires the quit right after the last is sent: (asked_at, the checks after the end)."""
        answered, sent, errors = [], [], []
        lock = threading.Lock()
        last_sent = threading.Event()

        def phone(first):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=40)
            try:
                for body in bodies[first::connections]:
                    connection.putrequest("POST", "/api/v1/comptages")
                    connection.putheader("Content-Type", "application/json")
                    connection.putheader("Authorization", "Bearer " + token)
                    connection.putheader("Content-Length", str(len(body)))
                    connection.endheaders(body)
                    with lock:
                        sent.append(body)
                        if len(sent) == len(bodies):
                            last_sent.set()
                    answer = connection.getresponse()
                    data = answer.read()
                    if answer.status == 200:
                        with lock:
                            answered.append(data)
            except (OSError, http.client.HTTPException) as error:
                # Cut off by the end: that count may or may not have been stored.
                with lock:
                    errors.append("%s after %d sent" % (error.__class__.__name__, len(sent)))
                last_sent.set()
            finally:
                connection.close()

        phones = [threading.Thread(target=phone, args=(n,), daemon=True) for n in range(connections)]
        for thread in phones:
            thread.start()
        last_sent.wait(120)
        asked_at = fire()

        def after():
            for thread in phones:
                thread.join(timeout=60)
            check(len(sent) == len(bodies), "%s: every count sent before the quit (then cut off by the end: %s)"
                  % (what, errors or "none"))
            counts_kept(answered, what)
            print("    %s: %d of %d counts answered 200" % (what, len(answered), len(bodies)))
        return asked_at, after

    def counting(bodies, connections):
        def busy(bridge, port, what):
            return post_counts_and_quit(port, serving(port, bridge, what), bodies, connections, what)
        return busy

    def reading(bridge, port, what):
        wait_for(lambda: alive(bridge, what) and sqlcmd_processes(), "%s: a sqlcmd.exe running" % what, 120,
                 pause=0.1)
        return fire(), None

    def stock_pushes():
        return len([e for e in read_records(slow_record) if e.get("path") == "/api/v1/bridge/snapshot"])

    def pushing(bridge, port, what):
        before = stock_pushes()
        wait_for(lambda: alive(bridge, what) and stock_pushes() > before, "%s: a push to the slow server" % what, 240,
                 pause=0.2)
        return fire(), None

    states = [
        # (name, auto_sync, extra environment of the program, what makes it busy and fires the quit)
        ("a reading", True, {"SQLCMD_STANDIN_DELAY": "30"}, reading),
        ("a large count", False, None, counting([count_body("w", 1, 1000)], 1)),
        ("a burst of counts", False, None, counting([count_body("w", n, 200) for n in range(20)], 4)),
        ("a push to a slow server", True, None, pushing),
    ]
    try:
        for name, auto_sync, extra_env, busy in states:
            say("Quit while busy: %s, %d times, by the installer's message" % (name, repeats))
            for serial in range(1, repeats + 1):
                what = "quit during %s #%d" % (name, serial)
                port = free_port()
                armed = None
                try:
                    bridge, log_path = launch(what, port, auto_sync, extra_env)
                    armed = arm()
                    asked_at, after = busy(bridge, port, what)
                    if not ended_and_released(bridge, log_path, port, asked_at, what):
                        continue
                    if after:
                        after()
                    if serial == repeats:
                        # Once per state, the plain proof of a free mutex: a new start runs and
                        # serves, where a start beside a running copy hands over and ends at once.
                        again, _ = launch(what + " again", port, False)
                        lan = "http://127.0.0.1:%d" % port
                        wait_for(lambda: alive(again, what + ", new start") and lan_call(lan, "GET", "/health")[0] == 200,
                                 "%s: a new start serving the LAN API" % what, 120, pause=0.3)
                        check(True, "%s: a new start runs and serves the LAN API, no hand-over" % what)
                except AssertionError as error:
                    check(False, str(error))
                finally:
                    if armed is not None:
                        stop(armed)
                    if wine.pids("mervantole.exe"):
                        wine.run(["taskkill", "/f", "/im", "mervantole.exe"], timeout=60)
                        wait_for(lambda: not wine.pids("mervantole.exe"), "mervantole.exe to end", 60, pause=0.3)
    finally:
        for process in started:
            stop(process)
        stop(slow)
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config_before, f)
        # Wine gives a console program started by a window program (the relay's sqlcmd.exe) a
        # headless conhost.exe, which stays when that program is killed (Windows ends it with its
        # last client): left, it keeps the prefix from winding down for the steps after.
        left = wine.kill_named("conhost.exe")
        if left:
            print("    (%d conhost.exe of killed sqlcmd.exe ended by the driver)" % left)


def run_upgrade(wine, args, failures, place, new_setup, new_version, env, server, lan, token, token_kept_by_restart,
                ref, count_id, delivery_id, passwords, config_path, snapshot_path, pushed, bridge):
    check = failures.check
    say("Upgrade: %s /S over the running older release" % os.path.basename(new_setup))
    config_before = read_json(config_path)
    pushes_before = len(server.pushes("/api/v1/transit/bridge/snapshot"))
    old_pids = wine.pids("mervantole.exe")
    check(bool(old_pids), "the older release runs in the tray during the upgrade")
    # The installer's environment reaches the program it starts again (the relay for sqlcmd).
    code = wine.run_detached([win(new_setup), "/S"], env=env, timeout=300)
    check(code == 0, "the installer ended with 0 (%s)" % code)
    try:
        bridge.wait(timeout=60)
        check(True, "the running older release was asked to quit, and did")
    except subprocess.TimeoutExpired:
        check(False, "the running older release was asked to quit, and did")
    version = file_version(place.exe)
    check(version is not None and version.startswith(new_version + "."),
          "mervantole.exe's version block now says %s" % version)
    code, out = wine.reg_query(UNINSTALL_KEY, "DisplayVersion")
    check(code == 0 and new_version in out.split(), "the Apps list shows version %s" % new_version)
    entries = [e for e in place.menu_entries() if "mervantole" in e.lower()]
    check(entries == ["MERVANTOLE Bridge.lnk"], "one Start-menu entry: %s" % entries)

    # The installer started the new version again, in the background.
    try:
        wait_for(lambda: (curl([lan + "/health"]) or {}).get("company") == DATABASE, "the new version's LAN API", 120,
                 pause=0.5)
        check(True, "the new version started again by the installer serves the LAN API")
    except AssertionError as error:
        check(False, str(error))
    wait_for(pushed(pushes_before + 1), "the new version's pushes", 240, pause=0.3)
    stock = server.pushes("/api/v1/bridge/snapshot")
    check(stock[-1]["headers"].get("X-Account-Password") == len(passwords["account_password"]),
          "the new version reads the DPAPI-protected passwords kept from the older one")
    config_after = read_json(config_path)
    check(config_after == config_before and all(str(config_after.get(k, "")).startswith(MARKER) for k in passwords),
          "config.json kept as it was, passwords still protected")
    check((read_json(snapshot_path) or {}).get("company") == DATABASE, "snapshot.json kept")

    if token_kept_by_restart:
        current = token
        status, _ = lan_call(lan, "GET", "/api/v1/comptages", token=token)
        check(status == 200, "the phone's token still accepted after the upgrade")
    else:
        # A build that keeps tokens in memory loses them at any restart; the phone logs in again.
        print("    note: this build keeps the phone's tokens in memory (lost at any restart, upgrade or not)")
        _, login = lan_call(lan, "POST", "/api/v1/auth/login", {"username": "magasin", "password": "ab12"})
        current = (login or {}).get("token")
    _, counts = lan_call(lan, "GET", "/api/v1/comptages", token=current)
    kept = [c for c in (counts or {}).get("items", []) if c.get("id") == count_id]
    check(len(kept) == 1 and kept[0]["lignes"][0]["ref"] == ref and kept[0]["lignes"][0]["qte_comptee"] == 12.5,
          "the count recorded before the upgrade is served")
    _, deliveries = lan_call(lan, "GET", "/api/v1/livraisons", token=current)
    kept = [d for d in (deliveries or {}).get("items", []) if d.get("id") == delivery_id]
    check(len(kept) == 1 and kept[0]["ref"] == ref and kept[0]["qte"] == 3.0,
          "the delivery recorded before the upgrade is served")
    code, out = wine.reg_query(RUN_KEY, "MERVANTOLE")
    check(code == 0 and ('"%s" --background' % place.exe_windows).lower() in out.lower(),
          "the Run value points to the new exe")

    if args.signed:
        ca = os.path.join(args.signed, "ca.pem")
        for name, path in (("uninstall.exe", place.uninstaller), ("mervantole.exe", place.exe),
                           ("data\\app.dll", os.path.join(place.folder, "data", "app.dll"))):
            done = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            check(done.returncode == 0, "installed %s: signature verified against the test CA" % name)

    say("A reinstall while the program cannot quit")
    running = wine.pids("mervantole.exe")
    exe_before = os.stat(place.exe)
    for pid in running:
        os.kill(pid, signal.SIGSTOP)
    try:
        code = wine.run_detached([win(new_setup), "/S"], env=env, timeout=300)
        after = os.stat(place.exe)
        check(code == 2 and (after.st_mtime_ns, after.st_size) == (exe_before.st_mtime_ns, exe_before.st_size),
              "refused while the program does not quit (exit code %s), nothing replaced" % code)
    finally:
        for pid in running:
            os.kill(pid, signal.SIGCONT)
    # Woken up, it finds the installer's request in its queue and quits.
    try:
        wait_for(lambda: not wine.pids("mervantole.exe"), "the woken program to quit", 60, pause=0.3)
        check(True, "the request to quit is honoured once the program runs again")
    except AssertionError as error:
        check(False, str(error))


def refusals(wine, failures, place, server, rogue, config_path, start, end_all):
    """The installed program refuses a certificate of an unknown CA, and a certificate that does not
    name the host it reached: the handshake is broken off by the Windows side and nothing is sent."""
    check = failures.check
    cases = [("a certificate from an unknown CA", rogue, rogue.url),
             ("a certificate for another host name (https://127.0.0.1)", server, "https://127.0.0.1:%d" % server.port)]
    for what, standin, url in cases:
        say("Refused: %s" % what)
        values = read_json(config_path)
        values["vps_url"] = url
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(values, f)
        requests_before = len([e for e in standin.entries() if "method" in e])
        refused_before = len(standin.refusals())
        start("--background")
        try:
            wait_for(lambda: len(standin.refusals()) >= refused_before + 2, "refused handshakes", 120, pause=0.3)
        except AssertionError as error:
            check(False, str(error))
        end_all()
        sent = len([e for e in standin.entries() if "method" in e]) - requests_before
        check(len(standin.refusals()) > refused_before and sent == 0,
              "%s: the handshake broken off by the program (%s), no request sent"
              % (what, ", ".join(sorted(set(standin.refusals()[refused_before:])))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", required=True)
    parser.add_argument("--sdk", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--older-setup", help="installer of an older release to upgrade from")
    parser.add_argument("--signed", help="folder of signing_tests.py: its signed installer and ca.pem")
    parser.add_argument("--only", choices=["units", "e2e"])
    parser.add_argument("--unit-jobs", type=int, default=2, help="test executables run at a time (one prefix each)")
    parser.add_argument("--shared-prefix", action="store_true",
                        help="run the test executables side by side in one prefix (one wineserver), for comparison")
    parser.add_argument("--keep", action="store_true", help="keep the prefix and logs")
    parser.add_argument("--tests", help="only these test executables, by name, comma-separated")
    args = parser.parse_args()
    args.tree, args.sdk, args.setup = (os.path.abspath(p) for p in (args.tree, args.sdk, args.setup))
    args.older_setup = os.path.abspath(args.older_setup) if args.older_setup else None
    args.signed = os.path.abspath(args.signed) if args.signed else None

    tls_folder = os.environ.get(NAMESPACE_MARK)
    if tls_folder is None and os.geteuid() == 0 and shutil.which("unshare"):
        # The whole run again inside the namespace; afterwards, the machine's bundle is checked
        # to be untouched.
        folder = tempfile.mkdtemp(prefix="mervantole-wine-tls-")
        try:
            tls = Tls(folder)
            tls.make()
            code = in_namespace(sys.argv[1:], tls)
            untouched = not tls.trusted_in_namespace()
            print("    %s the machine's certificate bundle is untouched outside the namespace"
                  % ("ok  " if untouched else "FAIL"))
            return code if untouched else 1
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    work = tempfile.mkdtemp(prefix="mervantole-wine-")
    logs = os.path.join(args.tree, "wine-logs")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    failures = Failures()
    tls = Tls(tls_folder) if tls_folder else None
    if tls:
        failures.check(tls.trusted_in_namespace(), "inside the namespace the system bundle holds the test CA")
    desktop = Desktop(work)
    jobs = max(1, args.unit_jobs) if args.only != "e2e" else 1
    wines = [Wine(os.path.join(work, "prefix%d" % i), desktop.display) for i in range(1 if args.shared_prefix else jobs)]
    relays = [linux_relay.start(w.prefix) for w in wines]
    standins = []
    try:
        started = time.monotonic()
        say("Fresh Wine prefix%s" % ("es (%d)" % len(wines) if len(wines) > 1 else ""))
        boots = [threading.Thread(target=w.boot) for w in wines]
        for b in boots:
            b.start()
        for b in boots:
            b.join()
        print("    ready in %.0f s" % (time.monotonic() - started))
        if args.only in (None, "units"):
            # HTTPS stand-ins for the Windows TLS test of the push client (it is skipped without them).
            tls_urls = {}
            if tls:
                trusted, untrusted = Standin(work, "unit-tls", tls.server), Standin(work, "unit-rogue", tls.rogue)
                standins += [trusted, untrusted]
                tls_urls = {"MERVANTOLE_TLS_TRUSTED_URL": trusted.url, "MERVANTOLE_TLS_UNTRUSTED_URL": untrusted.url,
                            "MERVANTOLE_TLS_WRONG_HOST_URL": "https://127.0.0.1:%d" % trusted.port}
            say("Windows test executables, %d at a time" % jobs)
            begin = time.monotonic()
            runners = [(w, r.server_address[1]) for w, r in zip(wines, relays)]
            run_units(runners * jobs if args.shared_prefix else runners, args, failures, logs, tls_urls)
            print("    units: %.0f s" % (time.monotonic() - begin))
        if args.only in (None, "e2e"):
            say("The installed program, end to end")
            begin = time.monotonic()
            run_e2e(wines[0], args, relays[0].server_address[1], failures, work, desktop, tls)
            print("    end to end: %.0f s" % (time.monotonic() - begin))
        print("Wine tests: %.0f s in all; logs in %s" % (time.monotonic() - started, logs))
    except Exception as error:  # noqa: BLE001 - reported as a failure with its text
        failures.check(False, "%s: %s" % (type(error).__name__, error))
    finally:
        for s in standins:
            s.stop()
        for r in relays:
            r.shutdown()
        for w in wines:
            w.kill()
        desktop.stop()
        if args.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return failures.exit_code()


if __name__ == "__main__":
    sys.exit(main())
