#!/usr/bin/env python3
"""The host executable `mervantole` on a real X server (Xvfb) with a tray host (trayer).

Runs copies of the host staged beside a stand-in app library (tests/host/test_double_app.cpp) and
drives them as a user would: xdotool clicks on the tray icon and its menu, and the window
manager's close request (WM_DELETE_WINDOW) for the close button, sent through libX11 since no
window manager runs here. Screenshots land in the screenshots folder for a person to look at.

Each test gives its hosts a runtime folder (XDG_RUNTIME_DIR) of its own: the lock and the socket
that keep one copy per session live there, so hosts of different tests never meet.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
from harness import start_xvfb, stop  # noqa: E402

LIMIT = 30.0  # seconds: a generous bound for anything that should take a fraction of one
TITLE = "MERVANTOLE Bridge"
TRAYER = ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
          "--SetDockType", "true", "--transparent", "false"]

OPTIONS = argparse.Namespace(stage=None, screenshots=None)
DISPLAY = None
XVFB = None
WORK = None


def wait_for(condition, what, limit=LIMIT):
    return harness.wait_for(condition, what, limit)


def x_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM")}
    # Without a session bus Qt's tray icon is the XEmbed one that trayer hosts.
    env.update(DISPLAY=DISPLAY, XDG_RUNTIME_DIR=WORK, QT_QPA_PLATFORM="xcb", LANG="C.UTF-8")
    env.update(extra)
    return env


def run(*command):
    return subprocess.run(command, env=x_env(), capture_output=True, text=True, check=False)


class Xlib:
    """The few libX11 calls xdotool does not offer."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XGetSelectionOwner.restype = ctypes.c_ulong
        lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def _open(self):
        display = self.lib.XOpenDisplay(DISPLAY.encode())
        if not display:
            raise RuntimeError("cannot open display " + DISPLAY)
        return display

    def tray_owned(self):
        display = self._open()
        try:
            return self.lib.XGetSelectionOwner(display, self.lib.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)) != 0
        finally:
            self.lib.XCloseDisplay(display)

    def request_close(self, window):
        """What a window manager sends for the close button or Alt+F4."""
        display = self._open()
        try:
            buffer = (ctypes.c_long * 24)()
            message = Xlib.ClientMessage.from_buffer(buffer)
            message.type = 33  # ClientMessage
            message.send_event = 1
            message.window = window
            message.message_type = self.lib.XInternAtom(display, b"WM_PROTOCOLS", 0)
            message.format = 32
            message.data[0] = self.lib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            message.data[1] = 0  # CurrentTime
            if not self.lib.XSendEvent(display, window, 0, 0, ctypes.byref(buffer)):
                raise RuntimeError("XSendEvent failed")
            self.lib.XFlush(display)
        finally:
            self.lib.XCloseDisplay(display)


X = None


class Tray:
    """trayer docked at the top right, as a desktop's notification area."""

    def __init__(self):
        self.log = open(os.path.join(WORK, "trayer-%d.log" % time.monotonic_ns()), "w+")
        self.process = subprocess.Popen(TRAYER, env=x_env(), stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_for(self._owned, "trayer to own the system tray selection")
            self.panel = wait_for(self._panel, "trayer's panel window")
        except BaseException:
            self.stop()
            raise

    def _owned(self):
        if self.process.poll() is not None:
            self.log.seek(0)
            raise AssertionError("trayer ended with %s: %s" % (self.process.returncode, self.log.read()))
        return X.tray_owned()

    def _panel(self):
        match = re.search(r"^\s*(0x[0-9a-f]+) \"panel\": \(\"panel\" \"trayer\"\)", run("xwininfo", "-root", "-tree").stdout, re.M)
        return int(match.group(1), 16) if match else None

    def icons(self):
        """Absolute centre points of the mervantole icons docked in the panel."""
        tree = run("xwininfo", "-id", hex(self.panel), "-tree").stdout
        points = []
        for line in tree.splitlines():
            match = re.search(r"\(\"mervantole\" \"mervantole\"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if match:
                width, height, x, y = map(int, match.groups())
                points.append((x + width // 2, y + height // 2))
        return points

    def stop(self):
        stop(self.process, LIMIT)
        self.log.close()


class Host:
    """One run of a staged host copy, with the record the stand-in app keeps."""

    def __init__(self, test, variant="app", arguments=(), **env):
        self.test = test
        self.lasted = None
        self.record_path = os.path.join(WORK, "record-%s-%d.jsonl" % (test.id().rsplit(".", 1)[-1], time.monotonic_ns()))
        executable = os.path.join(OPTIONS.stage, variant, "mervantole")
        # Files rather than pipes: nobody reads while the host runs.
        self.out = tempfile.TemporaryFile(dir=WORK)
        self.err = tempfile.TemporaryFile(dir=WORK)
        self.started = time.monotonic()
        self.process = subprocess.Popen([executable, *arguments],
                                        env=x_env(XDG_RUNTIME_DIR=test.runtime, MERVANTOLE_TEST_RECORD=self.record_path, **env),
                                        stdout=self.out, stderr=self.err)
        self._window = None
        test.addCleanup(self.kill)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.out.close()
        self.err.close()

    def records(self):
        try:
            with open(self.record_path, encoding="utf-8") as file:
                return [json.loads(line) for line in file if line.strip()]
        except FileNotFoundError:
            return []

    def events(self, name):
        return [entry for entry in self.records() if entry["event"] == name]

    def replies(self):
        return [(entry["method"], entry["kind"]) for entry in self.events("reply")]

    def wait_sequence(self):
        wait_for(lambda: self.events("sequenceDone"), "the app's presence sequence to be answered")

    def window(self):
        if self._window is None:
            found = run("xdotool", "search", "--all", "--pid", str(self.process.pid), "--name", "^%s$" % TITLE).stdout.split()
            self._window = int(found[0]) if found else None
        return self._window

    def visible(self):
        found = run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid), "--name", "^%s$" % TITLE).stdout.split()
        return bool(found)

    def wait_visible(self, what="the window to show"):
        def shown():
            if self.process.poll() is not None:
                raise AssertionError("%s: the host ended with %s" % (what, self.process.returncode))
            return self.visible()
        wait_for(shown, what)

    def wait_hidden(self, what="the window to hide"):
        wait_for(lambda: not self.visible(), what)

    def request_close(self):
        window = wait_for(self.window, "the window to exist")
        X.request_close(window)

    def popup_menu_visible(self):
        """A visible override-redirect popup of the host other than its window: the tray menu."""
        ids = run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid), "--class", "mervantole").stdout.split()
        for window in ids:
            if int(window) == self.window():
                continue
            geometry = run("xdotool", "getwindowgeometry", window).stdout
            size = re.search(r"Geometry: (\d+)x(\d+)", geometry)
            # The docked icon is about the panel's height; the menu is wider than that.
            if size and int(size.group(1)) > 40:
                return True
        return False

    def wait_exit(self):
        try:
            code = self.process.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the host did not end")
        self.lasted = time.monotonic() - self.started
        self.out.seek(0)
        self.err.seek(0)
        self.stdout = self.out.read().decode("utf-8", "replace")
        self.stderr = self.err.read().decode("utf-8", "replace")
        return code

    def alive(self):
        return self.process.poll() is None


def click(point, button):
    run("xdotool", "mousemove", str(point[0]), str(point[1]), "click", str(button))


def screenshot(name):
    os.makedirs(OPTIONS.screenshots, exist_ok=True)
    path = os.path.join(OPTIONS.screenshots, name)
    result = run("import", "-window", "root", path)
    if result.returncode != 0:
        raise AssertionError("import failed: " + result.stderr)
    print("screenshot:", path, file=sys.stderr)


def titled_windows(pid=None):
    """The windows that bear the program's title: of one process, or of any."""
    owner = ["--pid", str(pid)] if pid else []
    return sorted(int(w) for w in run("xdotool", "search", "--all", *owner, "--name", "^%s$" % TITLE).stdout.split())


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class HostCase(unittest.TestCase):
    def setUp(self):
        # Private to the user, as a session's runtime folder is (Qt refuses any other).
        self.runtime = tempfile.mkdtemp(prefix="runtime-", dir=WORK)


class DesktopCase(HostCase):
    def start_tray(self):
        tray = Tray()
        self.addCleanup(tray.stop)
        return tray

    def quit_from_menu(self, host, tray, picture=None):
        icon = wait_for(tray.icons, "the tray icon")[0]
        click(icon, 3)
        wait_for(host.popup_menu_visible, "the tray menu")
        if picture:
            screenshot(picture)
        # The last item of the menu: "Quitter".
        run("xdotool", "key", "Up", "Return")


class WithTray(DesktopCase):
    def test_start_shown_close_hides_tray_brings_back_quit_ends(self):
        tray = self.start_tray()
        host = Host(self, arguments=["a b", "é", "", "--background=1", "--Background"])
        host.wait_visible()
        host.wait_sequence()
        self.assertEqual([("installTray", "success"), ("preventClose", "success"), ("show", "success"),
                          ("installTray", "success"), ("preventClose", "error"), ("openSettings", "notImplemented")],
                         host.replies())
        # Every argument after the program path, intact and in order; none of them is exactly
        # "--background", so the window shows.
        arguments = host.events("arguments")[0]
        self.assertEqual(["a b", "é", "", "--background=1", "--Background"], arguments["arguments"])
        self.assertTrue(arguments["terminated"])

        # Origin and size as created (no window manager moves it here).
        geometry = run("xdotool", "getwindowgeometry", str(host.window())).stdout
        self.assertIn("Position: 10,10", geometry)
        self.assertIn("Geometry: 1360x860", geometry)

        # One icon, even though installTray came twice.
        self.assertEqual(1, len(wait_for(tray.icons, "the tray icon")))
        screenshot("host_desktop.png")

        host.request_close()
        host.wait_hidden("the close request to hide the window")
        self.assertTrue(host.alive())
        self.assertEqual(1, len(tray.icons()))

        click(tray.icons()[0], 1)
        host.wait_visible("a left click on the icon to show the window")

        # Quitting while hidden: the icon goes at once, the view is released, exit code 0.
        host.request_close()
        host.wait_hidden()
        self.quit_from_menu(host, tray, picture="host_tray_menu.png")
        self.assertEqual(0, host.wait_exit())
        self.assertEqual([], tray.icons())
        self.assertTrue(host.events("viewDestroyed"))

    def test_background_start_stays_hidden_until_opened_from_menu(self):
        tray = self.start_tray()
        host = Host(self, arguments=["--background"])
        host.wait_sequence()
        self.assertIn(("hide", "success"), host.replies())
        wait_for(tray.icons, "the tray icon")
        # Never shown, not even for a first frame.
        self.assertFalse(host.visible())
        self.assertEqual([], host.events("viewShown"))

        click(tray.icons()[0], 3)
        wait_for(host.popup_menu_visible, "the tray menu")
        # Up twice skips the separator to "Ouvrir MERVANTOLE".
        run("xdotool", "key", "Up", "Up", "Return")
        host.wait_visible('"Ouvrir MERVANTOLE" to show the window')

        host.request_close()
        host.wait_hidden("the close request to hide the window")
        # A left click in between: Qt's XEmbed tray icon lets the first right press after its menu
        # closed go by without a menu (Qt 6.4, seen with and without a chosen item).
        click(tray.icons()[0], 1)
        host.wait_visible("a left click on the icon to show the window")

        self.quit_from_menu(host, tray)
        self.assertEqual(0, host.wait_exit())
        self.assertEqual([], tray.icons())

    def test_close_before_the_app_asks_for_close_to_tray_quits(self):
        self.start_tray()
        host = Host(self, MERVANTOLE_TEST_NO_PRESENCE="1")
        host.wait_visible("the first frame to show the window")
        host.request_close()
        self.assertEqual(0, host.wait_exit())

    def test_icon_comes_back_when_the_tray_host_restarts(self):
        tray = self.start_tray()
        host = Host(self)
        host.wait_sequence()
        wait_for(tray.icons, "the tray icon")
        tray.stop()
        wait_for(lambda: not X.tray_owned(), "the tray to go")
        tray = self.start_tray()
        wait_for(tray.icons, "the icon in the new tray")
        host.request_close()
        host.wait_hidden()
        click(tray.icons()[0], 1)
        host.wait_visible("a left click on the new icon to show the window")
        self.quit_from_menu(host, tray)
        self.assertEqual(0, host.wait_exit())


class OneCopyPerSession(DesktopCase):
    def start_second(self, arguments):
        """A later start, which must hand over without loading the app and end at once."""
        second = Host(self, arguments=arguments)
        self.assertEqual(0, second.wait_exit(), second.stderr)
        self.assertLess(second.lasted, 5.0)
        self.assertEqual("", second.stderr)
        self.assertEqual([], second.records(), "the later start loaded the app")
        return second

    def test_a_later_start_hands_over_to_the_running_copy(self):
        tray = self.start_tray()
        first = Host(self, arguments=["--background"])
        first.wait_sequence()
        wait_for(tray.icons, "the tray icon")
        # (how the running copy's window is left, the later start's arguments, shown afterwards)
        cases = [
            ("started in the background", ["--background"], False),
            ("started in the background", [], True),
            ("shown", ["--background"], True),
            ("shown", [], True),
            ("closed to the tray", ["--background"], False),
            ("closed to the tray", [], True),
        ]
        for state, arguments, shown in cases:
            with self.subTest(state=state, arguments=arguments):
                if state == "shown" and not first.visible():
                    click(tray.icons()[0], 1)
                    first.wait_visible()
                if state == "closed to the tray" and first.visible():
                    first.request_close()
                    first.wait_hidden()
                self.start_second(arguments)
                if shown:
                    first.wait_visible("the running copy to show its window")
                else:
                    # The copy answers once it has acted: a window that was to show would be
                    # mapped by now, give or take the X server's round trip.
                    time.sleep(0.5)
                    self.assertFalse(first.visible())
                self.assertTrue(first.alive())
                self.assertEqual(1, len(tray.icons()))
                self.assertEqual(titled_windows(first.process.pid), titled_windows())
        # The copy that took the starts over quits as usual.
        first.request_close()
        first.wait_hidden()
        self.quit_from_menu(first, tray)
        self.assertEqual(0, first.wait_exit())
        self.assertEqual([], tray.icons())

    def test_a_killed_copy_leaves_nothing_in_the_way(self):
        self.start_tray()
        first = Host(self, MERVANTOLE_TEST_CHILD="1")
        first.wait_sequence()
        child = wait_for(lambda: first.events("child"), "the app's child process")[0]["pid"]
        self.addCleanup(lambda: process_alive(child) and os.kill(child, signal.SIGKILL))
        first.process.send_signal(signal.SIGKILL)
        first.process.wait()
        # The lock file and the socket file stay behind, and the child (as sqlcmd would be) runs on.
        self.assertTrue(os.path.exists(os.path.join(self.runtime, "mervantole-bridge.lock")))
        self.assertTrue(os.path.exists(os.path.join(self.runtime, "mervantole-bridge.socket")))
        self.assertTrue(process_alive(child))

        again = Host(self)
        again.wait_visible("a start after the kill to show its own window")
        again.wait_sequence()
        self.assertTrue(again.events("arguments"))
        # It listens in place of the dead copy's socket: a later start is handed over to it.
        again.request_close()
        again.wait_hidden()
        self.start_second([])
        again.wait_visible("the new copy to show its window for a later start")

    def test_a_start_while_the_copy_quits_waits_and_runs(self):
        # The quitting copy's teardown keeps its event loop running for 3 s, as the app's does
        # while its threads and connections end: it must not take the start over meanwhile.
        first = Host(self, MERVANTOLE_TEST_QUIT_MS="3000")
        first.wait_visible()
        first.wait_sequence()
        # No tray here: the close button quits.
        first.request_close()
        wait_for(lambda: first.events("viewTearingDown"), "the running copy to start quitting")
        second = Host(self)
        self.assertEqual(0, first.wait_exit())
        self.assertTrue(second.alive(), "the later start was handed over to the copy that was quitting")
        second.wait_visible("the later start to show its own window once the copy has gone")
        second.wait_sequence()
        self.assertTrue(second.alive())
        self.assertTrue(second.events("arguments"))


class WithoutTray(DesktopCase):
    def test_runs_without_a_tray_and_close_quits(self):
        self.assertFalse(X.tray_owned())
        host = Host(self)
        host.wait_visible()
        host.wait_sequence()
        # installTray answers success even though no icon could be had.
        self.assertEqual(("installTray", "success"), host.replies()[0])
        # Hiding would leave nothing to bring the window back: the close button quits.
        host.request_close()
        self.assertEqual(0, host.wait_exit())
        self.assertTrue(host.events("viewDestroyed"))

    def test_runs_offscreen(self):
        host = Host(self, QT_QPA_PLATFORM="offscreen")
        host.wait_sequence()
        self.assertEqual(("installTray", "success"), host.replies()[0])
        self.assertTrue(host.alive())


class FailedStart(HostCase):
    def check_failure(self, host, expected):
        self.assertEqual(1, host.wait_exit())
        lines = host.stderr.splitlines()
        self.assertEqual(1, len(lines), host.stderr)
        self.assertTrue(lines[0].startswith("mervantole: "), lines[0])
        self.assertIn(expected, lines[0])

    def test_missing_app_library(self):
        host = Host(self, variant="missing")
        self.check_failure(host, os.path.join("data", "app.so") + " is missing")

    def test_library_without_entry_point(self):
        host = Host(self, variant="no_entry")
        self.check_failure(host, "has no entry point mervantole_app_main")

    def test_running_copy_that_does_not_answer(self):
        first = Host(self)
        first.wait_sequence()
        # Stopped, the copy holds its lock and its socket accepts, but nothing answers.
        first.process.send_signal(signal.SIGSTOP)
        self.addCleanup(first.process.send_signal, signal.SIGCONT)
        second = Host(self)
        self.check_failure(second, "MERVANTOLE Bridge est déjà ouvert mais ne répond pas.")
        self.assertGreater(second.lasted, 8.0)
        self.assertLess(second.lasted, 15.0)
        self.assertEqual([], second.records())

    def test_app_without_view(self):
        host = Host(self, MERVANTOLE_TEST_NO_VIEW="1")
        self.check_failure(host, "the app returned no view")
        self.assertTrue(host.events("arguments"))


def main():
    global WORK, X, DISPLAY, XVFB
    parser = argparse.ArgumentParser()
    parser.add_argument("--stage", required=True)
    parser.add_argument("--screenshots", required=True)
    options, rest = parser.parse_known_args()
    OPTIONS.stage, OPTIONS.screenshots = options.stage, options.screenshots
    if not shutil.which("Xvfb"):
        print("SKIPPED: Xvfb is not installed (Debian package xvfb)")
        return 77
    for tool in ("trayer", "xdotool", "xwininfo", "import"):
        if not shutil.which(tool):
            print("missing tool: " + tool, file=sys.stderr)
            return 1
    WORK = tempfile.mkdtemp(prefix="mervantole-host-")
    os.chmod(WORK, 0o700)
    DISPLAY, XVFB = start_xvfb()
    X = Xlib()
    try:
        program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
        return 0 if program.result.wasSuccessful() else 1
    finally:
        XVFB.terminate()
        XVFB.wait()
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
