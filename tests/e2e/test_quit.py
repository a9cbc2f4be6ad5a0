"""The real program quit while it is busy, end to end: the host executable and app library on the
sample company through the sqlcmd stand-in, pushing to the stand-in remote server and serving the
LAN API, asked to quit

  - while it reads the company (the stand-in answers late: a sqlcmd child is running);
  - right after a large count is sent from the phone, before its answer (the count is being read or
    committed);
  - right after the last of a burst of counts sent on several connections;
  - while a push waits for a slow server (the stand-in answers the pushes late).

Each state is quit REPEATS times (3) by SIGTERM, which the program takes as « Quitter », and once
more through the tray menu's « Quitter » under Xvfb with trayer (skipped, and said, when those are
missing). After each end: the process has gone within END_LIMIT seconds of the request, with status
0 and without saying that work was left running; the LAN port can be listened on again; the lock
that keeps one copy per session is free; no sqlcmd child of that run is left; and after the counts,
the records database is whole and holds every count that was answered 200, byte for byte.

One line per run gives the time the program took to end.
"""

import fcntl
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import free_port, read_records, start_xvfb, stop, wait_for  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(ROOT, "tools")
SQLCMD = os.path.join(TOOLS, "sqlcmd")
HOST = os.environ.get("MERVANTOLE_HOST", os.path.join(ROOT, "build", "bin", "mervantole"))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
DATABASE = "MERVANTOLE_DEMO"

REPEATS = 3  # quits by SIGTERM per busy state
END_LIMIT = 10.0  # seconds from the request to quit to the process's end
# Longer than END_LIMIT: a program that waited for the answer instead of breaking off would fail.
PUSH_ANSWER_DELAY = 30.0
SQLCMD_DELAY = "60"
READY_LIMIT = 60.0  # a loaded machine may take this long to start the program or read the company

# Every process a run starts carries this variable in its environment, with a value of that run:
# a sqlcmd child left behind is found by it, whoever its parent has become.
MARKER = "MERVANTOLE_QUIT_TEST_RUN"
# Said on standard error by the host when the app's work had not ended within its bound.
NOT_ENDED = "had not ended"

TRAYER = ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
          "--SetDockType", "true", "--transparent", "false"]

WORK = None
SAMPLE = None
SERVER_URL = None
SERVER = None
RECORD = None
DESKTOP = None  # (display, Xvfb, trayer) when the tray can be driven
SNAPSHOT = None  # snapshot.json of one reading, given to the runs that serve counts


def say(line):
    print(line, file=sys.stderr, flush=True)


def setUpModule():
    global WORK, SAMPLE, SERVER_URL, SERVER, RECORD, DESKTOP
    # Module cleanups run even when this fails half-way, unlike tearDownModule.
    WORK = tempfile.mkdtemp(prefix="mervantole-quit-")
    unittest.addModuleCleanup(shutil.rmtree, WORK, ignore_errors=True)
    SAMPLE = os.path.join(WORK, "sample")
    subprocess.run([PYTHON, os.path.join(TOOLS, "sample_company.py"), "--out", SAMPLE, "--variant", DATABASE],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    RECORD = os.path.join(WORK, "requests.jsonl")
    with open(os.path.join(WORK, "server-output.txt"), "wb") as out:
        SERVER = subprocess.Popen([PYTHON, os.path.join(TOOLS, "remote_standin.py"), "--port", "0", "--record",
                                   RECORD, "--answer-delay", str(PUSH_ANSWER_DELAY)],
                                  stdout=out, stderr=subprocess.STDOUT)
    unittest.addModuleCleanup(stop, SERVER)
    SERVER_URL = wait_for(_server_url, "the stand-in server to listen", 30)
    DESKTOP = _start_desktop()


def _server_url():
    with open(os.path.join(WORK, "server-output.txt"), encoding="utf-8") as f:
        match = re.match(r"listening (\S+)", f.readline())
    if SERVER.poll() is not None:
        raise AssertionError("the stand-in server ended with %s" % SERVER.returncode)
    return match.group(1) if match else None


def _x_env(display):
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM")}
    # Without a session bus Qt's tray icon is the XEmbed one that trayer hosts.
    env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb")
    return env


def _start_desktop():
    missing = [tool for tool in ("Xvfb", "trayer", "xdotool", "xwininfo") if not shutil.which(tool)]
    if missing:
        say("no tray runs: %s missing" % ", ".join(missing))
        return None
    display, xvfb = start_xvfb()
    unittest.addModuleCleanup(stop, xvfb)
    trayer = subprocess.Popen(TRAYER, env=_x_env(display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    unittest.addModuleCleanup(stop, trayer)
    wait_for(lambda: _panel(display), "trayer's panel", 30)
    return display, xvfb, trayer


def _x(display, *command):
    return subprocess.run(command, env=_x_env(display), capture_output=True, text=True, check=False).stdout


def _panel(display):
    tree = _x(display, "xwininfo", "-root", "-tree")
    match = re.search(r"^\s*(0x[0-9a-f]+) \"panel\": \(\"panel\" \"trayer\"\)", tree, re.M)
    return int(match.group(1), 16) if match else None


def marked_processes(value):
    """Pids of the processes alive whose environment holds MARKER=value (zombies have none)."""
    needle = ("%s=%s" % (MARKER, value)).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            continue
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "(gone)"


def count_body(run, serial, lines):
    """A count of the phone, its references telling the run and the count apart."""
    return json.dumps({"depot_no": 1, "lignes": [
        {"ref": "%s-%03d-%04d-%s" % (run, serial, line, "x" * 30), "qte_comptee": line % 7}
        for line in range(lines)]}).encode()


class Run:
    """One start of the program in folders of its own, and what is checked once it has ended."""

    def __init__(self, test, state, how, serial, auto_sync, snapshot=None, env=None):
        self.test = test
        self.label = "%s, %s #%d" % (state, how, serial)
        self.tag = uuid.uuid4().hex[:10]
        self.account = "fin-" + self.tag
        self.folder = tempfile.mkdtemp(prefix="run-", dir=WORK)
        # Private to the user, as a session's runtime folder is (Qt refuses any other).
        self.runtime = tempfile.mkdtemp(prefix="runtime-", dir=self.folder)
        self.program_folder = os.path.join(self.folder, "data", "mervantole", "mervantole_bridge")
        os.makedirs(self.program_folder)
        self.lan_port = free_port()
        config = {
            "server": "localhost\\SAGE100C", "database": DATABASE, "windows_auth": True,
            "username": "", "password": "", "vps_url": SERVER_URL,
            "account": self.account, "account_password": "ab12",
            "cash_enabled": False, "cash_account": "", "cash_password": "",
            "transit_enabled": False, "transit_account": "", "transit_password": "",
            "interval_seconds": 3600, "auto_sync": auto_sync, "launch_at_startup": False,
            "lan_enabled": True, "lan_port": self.lan_port,
        }
        with open(os.path.join(self.program_folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        if snapshot:
            shutil.copy(snapshot, os.path.join(self.program_folder, "snapshot.json"))

        self.display = DESKTOP[0] if how == "tray" and DESKTOP else None
        base = _x_env(self.display) if self.display else dict(os.environ, QT_QPA_PLATFORM="offscreen")
        base.update({
            "XDG_DATA_HOME": os.path.join(self.folder, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
            "XDG_RUNTIME_DIR": self.runtime,
            "MERVANTOLE_SAMPLE_DIR": SAMPLE,
            "PATH": TOOLS + os.pathsep + os.environ.get("PATH", ""),
            MARKER: self.tag,
        })
        base.update(env or {})
        self.output = os.path.join(self.folder, "output.txt")
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen([HOST, "--background"], env=base, stdout=out, stderr=subprocess.STDOUT)
        test.addCleanup(self._kill)
        self.token = None
        self.ended_in = None

    def _kill(self):
        # What a failed run leaves: the program (SIGKILL ends a stopped one too) and its children.
        for pid in [self.process.pid] + marked_processes(self.tag):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()

    def said(self):
        with open(self.output, encoding="utf-8", errors="replace") as f:
            return f.read()

    def alive(self):
        if self.process.poll() is not None:
            raise AssertionError("%s: the program stopped (status %s) before the quit: %s"
                                 % (self.label, self.process.returncode, self.said()))
        return True

    # -- getting busy ----------------------------------------------------------------------

    def children(self):
        return [pid for pid in marked_processes(self.tag) if pid != self.process.pid]

    def _request(self, method, path, body=None, token=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.lan_port, timeout=30)
        try:
            headers = {"Content-Type": "application/json"}
            if token:
                headers["Authorization"] = "Bearer " + token
            connection.request(method, path, json.dumps(body) if body is not None else None, headers)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def wait_serving(self):
        """Signs in and waits until the stored snapshot is served (counts need one)."""
        def signed_in():
            self.alive()
            try:
                status, body = self._request("POST", "/api/v1/auth/login",
                                             {"username": self.account, "password": "ab12"})
            except OSError:
                return None
            return json.loads(body)["token"] if status == 200 else None
        self.token = wait_for(signed_in, "%s: the LAN login" % self.label, READY_LIMIT, pause=0.1)
        wait_for(lambda: self.alive() and self._request("GET", "/api/v1/dashboard", token=self.token)[0] == 200,
                 "%s: the stored snapshot served" % self.label, READY_LIMIT, pause=0.1)

    def phone(self):
        return http.client.HTTPConnection("127.0.0.1", self.lan_port, timeout=END_LIMIT + 20)

    def send_count(self, connection, body):
        connection.putrequest("POST", "/api/v1/comptages")
        connection.putheader("Content-Type", "application/json")
        connection.putheader("Authorization", "Bearer " + self.token)
        connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)

    # -- after the end ---------------------------------------------------------------------

    def wait_end(self, asked_at):
        try:
            status = self.process.wait(timeout=max(0.0, asked_at + END_LIMIT - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise AssertionError("%s: the program had not ended %.0f s after the quit; children left: %s; it said: %s"
                                 % (self.label, END_LIMIT, [command_line(p) for p in self.children()], self.said()))
        self.ended_in = time.monotonic() - asked_at
        say("%-34s ended in %5.2f s" % (self.label + ":", self.ended_in))
        self.test.assertEqual(0, status, "%s: exit status; it said: %s" % (self.label, self.said()))
        self.test.assertNotIn(NOT_ENDED, self.said(), self.label)

    def check_released(self):
        left = self.children()
        self.test.assertEqual([], [command_line(p) for p in left], "%s: processes of the run left" % self.label)
        # As the next start's server would listen: any address, SO_REUSEADDR (as Qt sets it), so
        # only a socket still listening on the port is in the way, not a closed connection's
        # TIME_WAIT.
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", self.lan_port))
                s.listen()
            except OSError as error:
                raise AssertionError("%s: the LAN port %d is still taken: %s" % (self.label, self.lan_port, error))
        lock = os.path.join(self.runtime, "mervantole-bridge.lock")
        self.test.assertTrue(os.path.exists(lock), "%s: the program took no lock at %s" % (self.label, lock))
        with open(lock, "a") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise AssertionError("%s: the single-copy lock is still held" % self.label)

    def check_counts(self, answered):
        """The records database is whole and holds every count answered 200, as it was answered."""
        path = os.path.join(self.program_folder, "stock_records.sqlite")
        self.test.assertTrue(os.path.exists(path), "%s: no records database" % self.label)
        database = sqlite3.connect(path)
        try:
            self.test.assertEqual([("ok",)], database.execute("PRAGMA integrity_check").fetchall(), self.label)
            stored = [bytes(row[0]) for row in database.execute("SELECT record FROM comptages ORDER BY seq")]
        finally:
            database.close()
        kept = set(stored)
        missing = [json.loads(body)["id"] for body in answered if body not in kept]
        self.test.assertEqual([], missing, "%s: counts answered 200 but not stored as answered" % self.label)
        return len(stored)


class Quitter:
    """The request to quit: SIGTERM, or « Quitter » from the tray menu (opened beforehand, so that
    the pick itself lands where the state wants it)."""

    def __init__(self, run, how):
        self.run = run
        self.how = how

    def prepare(self):
        if self.how != "tray":
            return
        run = self.run
        icon = wait_for(lambda: run.alive() and self._icon(), "%s: the tray icon" % run.label, READY_LIMIT)
        _x(run.display, "xdotool", "mousemove", str(icon[0]), str(icon[1]), "click", "3")
        wait_for(self._menu, "%s: the tray menu" % run.label, 30)
        # The menu's last item highlighted now; only the key that picks it is left for fire().
        _x(run.display, "xdotool", "key", "Up")

    def fire(self):
        asked_at = time.monotonic()
        if self.how == "tray":
            _x(self.run.display, "xdotool", "key", "Return")
        else:
            os.kill(self.run.process.pid, signal.SIGTERM)
        return asked_at

    def _icon(self):
        tree = _x(self.run.display, "xwininfo", "-id", hex(_panel(self.run.display)), "-tree")
        for line in tree.splitlines():
            match = re.search(r"\(\"mervantole\" \"mervantole\"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)",
                              line)
            if match:
                width, height, x, y = map(int, match.groups())
                return x + width // 2, y + height // 2
        return None

    def _menu(self):
        """A visible window of the program wider than the docked icon: the menu (the window itself
        stays hidden, the program being started in the background)."""
        ids = _x(self.run.display, "xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.run.process.pid),
                 "--class", "mervantole").split()
        for window in ids:
            size = re.search(r"Geometry: (\d+)x(\d+)", _x(self.run.display, "xdotool", "getwindowgeometry", window))
            if size and int(size.group(1)) > 40:
                return True
        return False


def _reading_snapshot():
    """snapshot.json of one reading of the sample company, made once for the runs that serve counts
    (they then start serving at once, with nothing else under way)."""
    global SNAPSHOT
    if SNAPSHOT:
        return SNAPSHOT
    case = unittest.TestCase()
    run = Run(case, "first reading", "setup", 0, auto_sync=True)
    path = os.path.join(run.program_folder, "snapshot.json")
    try:
        wait_for(lambda: run.alive() and os.path.exists(path), "the first reading's snapshot.json", READY_LIMIT * 2,
                 pause=0.2)
        # Written whole under its name (temporary file, then renamed).
        SNAPSHOT = os.path.join(WORK, "snapshot.json")
        shutil.copy(path, SNAPSHOT)
    finally:
        stop(run.process)
        case.doCleanups()
    return SNAPSHOT


class QuitWhileBusy(unittest.TestCase):
    def quits(self):
        """(how, serial) of the runs of one state: REPEATS by SIGTERM, then one from the tray."""
        runs = [("SIGTERM", n) for n in range(1, REPEATS + 1)]
        if DESKTOP:
            runs.append(("tray", 1))
        return runs

    def each_run(self, state, busy, auto_sync=False, snapshot=None, env=None):
        for how, serial in self.quits():
            with self.subTest(state=state, how=how, serial=serial):
                run = Run(self, state, how, serial, auto_sync, snapshot, env)
                busy(run, Quitter(run, how))

    def test_quit_while_reading(self):
        def statements(run):
            # The stand-in's processes, not the shell that looks for it before the reading.
            return [pid for pid in run.children() if SQLCMD in command_line(pid)]

        def busy(run, quitter):
            wait_for(lambda: run.alive() and statements(run), "%s: a sqlcmd child" % run.label, READY_LIMIT)
            quitter.prepare()
            self.assertTrue(statements(run), "%s: the reading ended before the quit: %s" % (run.label, run.said()))
            run.wait_end(quitter.fire())
            run.check_released()

        self.each_run("reading", busy, auto_sync=True, env={"SQLCMD_STANDIN_DELAY": SQLCMD_DELAY})

    def quit_after_counts(self, run, quitter, bodies, connections):
        """Sends the counts on so many connections, each waiting for an answer before its next as
        the phone does, and quits right after the last count is sent; then checks the end."""
        run.wait_serving()
        quitter.prepare()
        answered = []
        refused = []  # statuses other than 200: nothing of those counts need be kept
        sent = []
        errors = []
        lock = threading.Lock()
        last_sent = threading.Event()

        def phone(first):
            connection = run.phone()
            try:
                for body in bodies[first::connections]:
                    run.send_count(connection, body)
                    with lock:
                        sent.append(body)
                        if len(sent) == len(bodies):
                            last_sent.set()
                    answer = connection.getresponse()
                    data = answer.read()
                    with lock:
                        if answer.status == 200:
                            answered.append(data)
                        else:
                            refused.append(answer.status)
            except (OSError, http.client.HTTPException) as error:
                # Cut off by the end: that count may or may not have been stored.
                with lock:
                    errors.append("%s after %d sent" % (error.__class__.__name__, len(sent)))
                last_sent.set()  # a phone cut off early: the check below says so
            finally:
                connection.close()

        # Daemons: the answers are read while the program ends, and a program that does not end
        # must not hold the test beyond its own failure.
        phones = [threading.Thread(target=phone, args=(n,), daemon=True) for n in range(connections)]
        for thread in phones:
            thread.start()
        last_sent.wait(READY_LIMIT)
        asked_at = quitter.fire()
        run.wait_end(asked_at)
        for thread in phones:
            thread.join()
        self.assertEqual(len(bodies), len(sent), "%s: a phone was cut off before the quit: %s" % (run.label, errors))
        run.check_released()
        stored = run.check_counts(answered)
        say("%-34s %d of %d counts answered 200, %d stored%s" % (run.label + ":", len(answered), len(bodies), stored,
                                                                 ", refused: %s" % refused if refused else ""))

    def test_quit_during_a_large_count(self):
        # The largest count the phone may send, alone: the quit comes while it is read or committed.
        self.each_run("a large count", lambda run, quitter: self.quit_after_counts(
            run, quitter, [count_body(run.tag, 1, 1000)], connections=1), snapshot=_reading_snapshot())

    def test_quit_right_after_a_burst_of_counts(self):
        self.each_run("a burst of counts", lambda run, quitter: self.quit_after_counts(
            run, quitter, [count_body(run.tag, n, 200) for n in range(20)], connections=4),
            snapshot=_reading_snapshot())

    def test_quit_during_a_push_to_a_slow_server(self):
        def pushed(run):
            return any(e.get("path") == "/api/v1/bridge/snapshot" and e["headers"].get("X-Account") == run.account
                       for e in read_records(RECORD))

        def busy(run, quitter):
            wait_for(lambda: run.alive() and pushed(run), "%s: the push" % run.label, READY_LIMIT * 2, pause=0.1)
            quitter.prepare()
            run.wait_end(quitter.fire())
            run.check_released()

        self.each_run("a push", busy, auto_sync=True)


if __name__ == "__main__":
    unittest.main()
