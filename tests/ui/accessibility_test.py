#!/usr/bin/env python3
"""The real program under a screen reader's eyes.

Starts the real host `mervantole` with the real app library on an X server of its own (Xvfb),
with the accessibility bus of at-spi2-core on a private session bus, and a client (pyatspi) in a
separate process that keeps walking the window's whole accessibility tree, as Orca, Accerciser or
dogtail do. Meanwhile the test presses the window's controls through the same bus: it switches
pages, reads the sample company (tools/sqlcmd), which brings journal lines and a new snapshot,
saves, and fails a reading. The program must still be running at the end, and its tree must
still name every control a person reaches and let the values shown be read.

Run it inside a session bus of its own: dbus-run-session -- python3 accessibility_test.py ...
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
from harness import free_port, start_xvfb, stop  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(ROOT, "tools")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
DATABASE = "MERVANTOLE_DEMO"
LIMIT = 120.0  # seconds: generous, for a shared machine; nothing here should take more than a few
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

OPTIONS = argparse.Namespace(host=None, screenshots=None, keep=False)
DISPLAY = None
XVFB = None
BUS = None
WORK = None

# The roles a person reaches with the keyboard or the pointer, and those that carry values.
CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "text", "password text",
                 "entry", "combo box", "list", "table", "list box", "tree table", "page tab",
                 "spin button", "slider", "menu item"}
# More children than this under one node are walked only in part (a table of 100,000 cells).
MAX_CHILDREN = 400


def wait_for(condition, what, limit=LIMIT):
    return harness.wait_for(condition, what, limit)


# ------------------------------------------------------------------------------------------------
# The walking client, run as its own process: `accessibility_test.py --walk PID OUT STOP`.

def walk_tree(pyatspi, node, depth=0, budget=None):
    """One node and its subtree as plain data; a node that vanished under us is recorded as such."""
    entry = {}
    try:
        entry["role"] = node.getRoleName()
        entry["name"] = node.name or ""
        entry["description"] = node.description or ""
        states = node.getState()
        entry["showing"] = states.contains(pyatspi.STATE_SHOWING)
        entry["visible"] = states.contains(pyatspi.STATE_VISIBLE)
        entry["focusable"] = states.contains(pyatspi.STATE_FOCUSABLE)
        entry["enabled"] = states.contains(pyatspi.STATE_ENABLED)
        try:
            text = node.queryText()
            entry["text"] = text.getText(0, min(text.characterCount, 2000))
        except NotImplementedError:
            pass
        labels = []
        for relation in node.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                for index in range(relation.getNTargets()):
                    target = relation.getTarget(index)
                    if target is not None and target.name:
                        labels.append(target.name)
        if labels:
            entry["labelled_by"] = labels
        try:
            value = node.queryValue()
            entry["value"] = value.currentValue
        except NotImplementedError:
            pass
        count = node.childCount
    except Exception as failure:  # the object went away while we looked: the client's business
        entry["gone"] = type(failure).__name__
        return entry
    children = []
    for index in range(min(count, MAX_CHILDREN)):
        try:
            child = node.getChildAtIndex(index)
        except Exception as failure:
            children.append({"gone": type(failure).__name__})
            continue
        if child is None or depth > 60:
            continue
        children.append(walk_tree(pyatspi, child, depth + 1))
    entry["children"] = children
    entry["child_count"] = count
    return entry


def walker_main(pid, out, stop):
    import pyatspi
    from gi.repository import Atspi

    # Ask the program every time rather than a cache: that is what keeps its bridge busy.
    Atspi.set_timeout(20000, 20000)
    passes = 0
    nodes = 0
    while not os.path.exists(stop):
        app = None
        desktop = pyatspi.Registry.getDesktop(0)
        try:
            for index in range(desktop.childCount):
                candidate = desktop.getChildAtIndex(index)
                if candidate is not None and candidate.get_process_id() == pid:
                    app = candidate
                    break
        except Exception:
            app = None
        if app is None:
            time.sleep(0.05)
            continue
        try:
            app.clear_cache()
        except Exception:
            pass
        tree = walk_tree(pyatspi, app)
        passes += 1
        nodes += count_nodes(tree)
        temporary = out + ".tmp"
        with open(temporary, "w", encoding="utf-8") as file:
            json.dump({"passes": passes, "nodes": nodes, "tree": tree}, file, ensure_ascii=False)
        os.replace(temporary, out)
    return 0


def count_nodes(tree):
    return 1 + sum(count_nodes(child) for child in tree.get("children", []))


def flatten(tree):
    yield tree
    for child in tree.get("children", []):
        yield from flatten(child)


# ------------------------------------------------------------------------------------------------
# The environment: X server, accessibility bus, stand-in server, the program.

def start_bus():
    """The accessibility bus beside the session bus, as a desktop session starts it."""
    global BUS
    env = dict(os.environ, DISPLAY=DISPLAY)
    BUS = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Ready once the launcher owns its name on the session bus (asking for the address before
    # would start a second launcher through D-Bus activation).
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        answer = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                                capture_output=True, text=True, check=False)
        if answer.returncode == 0 and "boolean true" in answer.stdout:
            return
        if BUS.poll() is not None:
            raise RuntimeError("at-spi-bus-launcher ended with %s" % BUS.returncode)
        time.sleep(0.1)
    raise RuntimeError("the accessibility bus did not start")


class Program:
    """The real host and app on the sample company, with the stand-in remote server."""

    def __init__(self, test, snapshot=None, **config_changes):
        self.test = test
        self.work = tempfile.mkdtemp(prefix="mervantole-a11y-", dir=WORK)
        sample = os.path.join(self.work, "sample")
        subprocess.run([PYTHON, os.path.join(TOOLS, "sample_company.py"), "--out", sample, "--variant", DATABASE],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.record = os.path.join(self.work, "requests.jsonl")
        self.server = subprocess.Popen([PYTHON, os.path.join(TOOLS, "remote_standin.py"), "--port", "0",
                                        "--record", self.record], stdout=subprocess.PIPE, text=True)
        test.addCleanup(self._close_server)
        first = self.server.stdout.readline().split()
        test.assertEqual(first[0], "listening")

        self.folder = os.path.join(self.work, "data", "mervantole", "mervantole_bridge")
        os.makedirs(self.folder)
        self.lan_port = free_port()
        config = {
            "server": "localhost\\SAGE100C", "database": DATABASE, "windows_auth": True,
            "username": "", "password": "", "vps_url": first[1],
            "account": "magasin", "account_password": "ab12",
            "cash_enabled": False, "transit_enabled": False,
            "interval_seconds": 3600, "auto_sync": False, "launch_at_startup": False,
            "lan_enabled": True, "lan_port": self.lan_port,
        }
        config.update(config_changes)
        with open(os.path.join(self.folder, "config.json"), "w", encoding="utf-8") as file:
            json.dump(config, file)
        if snapshot is not None:
            shutil.copyfile(snapshot, os.path.join(self.folder, "snapshot.json"))

        env = dict(os.environ)
        for name in ("QT_QPA_PLATFORM", "QT_ACCESSIBILITY"):
            env.pop(name, None)
        env.update({
            "DISPLAY": DISPLAY,
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "XDG_DATA_HOME": os.path.join(self.work, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.work, "config"),
            "XDG_RUNTIME_DIR": self.work,
            "MERVANTOLE_SAMPLE_DIR": sample,
            "PATH": TOOLS + os.pathsep + env.get("PATH", ""),
            "LANG": "C.UTF-8",
        })
        self.output = open(os.path.join(self.work, "program.log"), "w+b")
        self.process = subprocess.Popen([OPTIONS.host], env=env, stdout=self.output, stderr=subprocess.STDOUT)
        test.addCleanup(self._close_program)

    def _close_program(self):
        stop(self.process)
        self.output.close()

    def _close_server(self):
        stop(self.server)
        self.server.stdout.close()

    def log(self):
        self.output.flush()
        self.output.seek(0)
        return self.output.read().decode("utf-8", "replace")

    def alive(self):
        return self.process.poll() is None

    def describe_end(self):
        code = self.process.poll()
        if code is None:
            return "running"
        if code < 0:
            return "killed by %s" % signal.Signals(-code).name
        return "ended with %d" % code

    def pushes(self, path="/api/v1/bridge/snapshot"):
        if not os.path.exists(self.record):
            return []
        requests = []
        with open(self.record, "rb") as file:
            for line in file:
                # The stand-in may be writing the last line right now, even in the middle of a
                # character.
                try:
                    requests.append(json.loads(line.decode("utf-8")))
                except ValueError:
                    break
        return [r for r in requests if r["method"] == "POST" and r["path"] == path]

    def screenshot(self, name):
        if not OPTIONS.screenshots:
            return
        os.makedirs(OPTIONS.screenshots, exist_ok=True)
        path = os.path.join(OPTIONS.screenshots, name)
        subprocess.run(["import", "-window", "root", path], env=dict(os.environ, DISPLAY=DISPLAY),
                       capture_output=True, check=False)


class Walker:
    """The client that keeps walking the program's tree, in a process of its own."""

    def __init__(self, test, pid):
        self.out = os.path.join(WORK, "tree-%d-%d.json" % (pid, time.monotonic_ns()))
        self.stop_file = self.out + ".stop"
        self.process = subprocess.Popen([PYTHON, os.path.abspath(__file__), "--walk", str(pid), self.out,
                                         self.stop_file], env=dict(os.environ, DISPLAY=DISPLAY))
        test.addCleanup(self.finish)

    def last(self):
        try:
            with open(self.out, encoding="utf-8") as file:
                return json.load(file)
        except (OSError, ValueError):
            return None

    def passes(self):
        last = self.last()
        return last["passes"] if last else 0

    def wait_passes(self, more, program):
        """Lets the client walk the whole tree `more` times again, while the program runs."""
        target = self.passes() + more
        wait_for(lambda: not program.alive() or self.passes() >= target, "the client to walk the tree")

    def finish(self):
        if self.process.poll() is None:
            open(self.stop_file, "w").close()
            try:
                self.process.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Driver:
    """Presses the program's controls through the accessibility bus, as a screen reader user does."""

    def __init__(self, pid):
        import pyatspi
        self.pyatspi = pyatspi
        self.pid = pid

    def app(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            candidate = desktop.getChildAtIndex(index)
            if candidate is not None and candidate.get_process_id() == self.pid:
                return candidate
        return None

    def find(self, name, roles=("push button",)):
        """The first showing control of that name, searched fresh from the top."""
        app = self.app()
        if app is None:
            return None
        found = []

        def visit(node, depth):
            if found or depth > 60:
                return
            try:
                if node.name == name and node.getRoleName() in roles:
                    found.append(node)
                    return
                for index in range(min(node.childCount, MAX_CHILDREN)):
                    child = node.getChildAtIndex(index)
                    if child is not None:
                        visit(child, depth + 1)
            except Exception:
                return

        visit(app, 0)
        return found[0] if found else None

    def press(self, name):
        # The control found may be replaced before it is pressed (the tree changes under us, as
        # it does for a screen reader): look it up again then.
        for attempt in range(10):
            control = wait_for(lambda: self.find(name), "the control " + name)
            try:
                action = control.queryAction()
                names = [action.getName(index) for index in range(action.nActions)]
                action.doAction(names.index("press") if "press" in names else 0)
                return
            except Exception:
                if attempt == 9:
                    raise
                time.sleep(0.2)


def named_controls(tree):
    """(role, name) of every showing control. A control's name is what a screen reader announces:
    its label when a label is tied to it (labelled-by), else its own name; on Linux Qt names a
    combo box after its current entry and ties the caption to it that way."""
    return [(node.get("role"), (node.get("labelled_by") or [node.get("name")])[0]) for node in flatten(tree)
            if node.get("role") in CONTROL_ROLES and node.get("showing") and "gone" not in node]


def readable_texts(tree):
    """Everything a screen reader can read out: names, descriptions and texts."""
    texts = []
    for node in flatten(tree):
        for key in ("name", "description", "text"):
            if node.get(key):
                texts.append(node[key])
    return texts


# ------------------------------------------------------------------------------------------------
# The cases.

class UnderAScreenReader(unittest.TestCase):
    def start(self, **config):
        program = Program(self, **config)
        walker = Walker(self, program.process.pid)
        driver = Driver(program.process.pid)
        wait_for(lambda: not program.alive() or driver.find("Aperçu"), "the window in the accessibility tree")
        self.assertTrue(program.alive(), program.log())
        walker.wait_passes(1, program)
        return program, walker, driver

    def check_alive(self, program, step):
        self.assertTrue(program.alive(), "the program %s %s:\n%s" % (program.describe_end(), step, program.log()))

    def test_walking_client_while_pages_change_reading_saving_and_failing(self):
        program, walker, driver = self.start()

        # Pages switched back and forth while the client walks.
        for round_ in range(3):
            for page in ("Aperçu", "Journal", "Connexion"):
                driver.press(page)
                walker.wait_passes(1, program)
                self.check_alive(program, "after showing " + page)

        # A reading of the sample company: journal lines, a new snapshot, the pushes; the client
        # walks the preview and the journal while they change.
        driver.press("Journal")
        driver.press("Lire et envoyer")
        wait_for(lambda: not program.alive() or program.pushes(), "the reading to be pushed")
        self.check_alive(program, "during the reading")
        driver.press("Aperçu")
        walker.wait_passes(2, program)
        self.check_alive(program, "with the preview of the new reading")
        program.screenshot("a11y_preview.png")
        driver.press("Journal")
        walker.wait_passes(2, program)
        self.check_alive(program, "with the journal of the new reading")
        program.screenshot("a11y_journal.png")

        # Saving, then listing companies and trying the connection: one journal line each.
        for name in ("Enregistrer le pont", "Lister les sociétés", "Essayer la connexion"):
            driver.press("Connexion")
            driver.press(name)
            driver.press("Journal")
            walker.wait_passes(1, program)
            self.check_alive(program, "after " + name)

        # A second reading while the preview is showing.
        driver.press("Connexion")
        driver.press("Lire et envoyer")
        driver.press("Aperçu")
        wait_for(lambda: not program.alive() or len(program.pushes()) >= 2, "the second reading to be pushed")
        walker.wait_passes(2, program)
        self.check_alive(program, "after the second reading")

        # At the end, the tree still names every control a person reaches.
        walker.wait_passes(1, program)
        tree = walker.last()["tree"]
        unnamed = [role for role, name in named_controls(tree) if not name.strip()]
        self.assertEqual([], unnamed, "controls without a name")
        names = {name for _, name in named_controls(tree)}
        for expected in ("Connexion", "Aperçu", "Journal"):
            self.assertIn(expected, names)
        self.check_alive(program, "at the end")

    def test_failed_reading_with_the_journal_showing(self):
        program, walker, driver = self.start(database="MERVANTOLE_INCONNUE")
        driver.press("Journal")
        for _ in range(3):
            driver.press("Connexion")
            driver.press("Lire et envoyer")
            driver.press("Journal")
            walker.wait_passes(2, program)
            self.check_alive(program, "after a failed reading")

    def test_every_control_is_named_and_every_value_readable(self):
        program, walker, driver = self.start()
        driver.press("Lire et envoyer")
        wait_for(lambda: not program.alive() or program.pushes(), "the reading to be pushed")
        self.check_alive(program, "during the reading")

        # Connection page: every control named, with the role of what it is.
        driver.press("Connexion")
        walker.wait_passes(2, program)
        tree = walker.last()["tree"]
        controls = named_controls(tree)
        self.assertEqual([], [role for role, name in controls if not name.strip()], "controls without a name")
        for role, name in [("push button", "Lire et envoyer"), ("push button", "Enregistrer le pont"),
                           ("push button", "Lister les sociétés"), ("push button", "Essayer la connexion"),
                           ("combo box", "Société Sage"), ("text", "Serveur SQL"),
                           ("password text", "Mot de passe"), ("check box", "Authentification Windows"),
                           ("check box", "Autoriser le téléphone sur le réseau local")]:
            self.assertIn((role, name), controls)
        texts = readable_texts(tree)
        self.assertTrue(any(t.startswith("Sage lu : ") for t in texts), "the Sage status cannot be read")
        self.assertTrue(any(t.startswith("Réseau local : http://") for t in texts), "the LAN status cannot be read")
        program.screenshot("a11y_connection.png")

        # Preview: the figures with what they count, and the alert rows.
        driver.press("Aperçu")
        walker.wait_passes(2, program)
        tree = walker.last()["tree"]
        texts = readable_texts(tree)
        for label in ("Articles suivis", "Ruptures", "Sous le minimum", "Au-dessus du maximum", "Valeur"):
            self.assertTrue(any(t.startswith(label + " : ") for t in texts), "figure %s cannot be read" % label)
        self.assertIn(DATABASE, texts)
        tables = [node for node in flatten(tree) if node.get("role") == "table" and node.get("showing")]
        self.assertEqual(1, len(tables), "one table of alerts")
        self.assertEqual("Alertes", tables[0]["name"])
        cells = [node.get("name") for node in flatten(tables[0]) if node.get("role") == "table cell"]
        self.assertTrue(any(name == "Rupture" for name in cells), cells[:20])

        # Journal: every line can be read, newest first.
        driver.press("Journal")
        walker.wait_passes(2, program)
        tree = walker.last()["tree"]
        lists = [node for node in flatten(tree) if node.get("role") == "list" and node.get("showing")]
        self.assertEqual(1, len(lists), "one journal list")
        self.assertEqual("Journal", lists[0]["name"])
        lines = [node.get("name") for node in flatten(lists[0]) if node.get("role") == "list item"]
        self.assertTrue(lines and any("Sage lu" in line or "Envoy" in line for line in lines), lines)
        with open(os.path.join(OPTIONS.screenshots or WORK, "a11y_tree.json"), "w", encoding="utf-8") as file:
            json.dump(tree, file, ensure_ascii=False, indent=1)
        self.check_alive(program, "at the end")


def main():
    global WORK, DISPLAY, XVFB
    parser = argparse.ArgumentParser()
    parser.add_argument("--walk", nargs=3, metavar=("PID", "OUT", "STOP"))
    parser.add_argument("--host")
    parser.add_argument("--screenshots")
    options, rest = parser.parse_known_args()
    if options.walk:
        pid, out, stop_file = options.walk
        return walker_main(int(pid), out, stop_file)

    OPTIONS.host, OPTIONS.screenshots = options.host, options.screenshots
    if not OPTIONS.host or not os.path.exists(OPTIONS.host):
        print("the host executable is missing: %s" % OPTIONS.host, file=sys.stderr)
        return 1
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("run me inside a session bus: dbus-run-session -- %s" % " ".join(sys.argv), file=sys.stderr)
        return 1
    for tool in ("Xvfb", "dbus-send", "import"):
        if not shutil.which(tool):
            print("missing tool: " + tool, file=sys.stderr)
            return 1
    if not os.path.exists(BUS_LAUNCHER):
        print("missing " + BUS_LAUNCHER + " (Debian package at-spi2-core)", file=sys.stderr)
        return 1
    WORK = tempfile.mkdtemp(prefix="mervantole-a11y-")
    os.chmod(WORK, 0o700)
    DISPLAY, XVFB = start_xvfb()
    os.environ["DISPLAY"] = DISPLAY
    try:
        start_bus()
        program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
        return 0 if program.result.wasSuccessful() else 1
    finally:
        stop(BUS)
        stop(XVFB)
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
