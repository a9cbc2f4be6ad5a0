"""The whole road of a reading, end to end: the real host executable and app library, run
offscreen on the sample company through the sqlcmd stand-in, pushing to the stand-in remote
server and answering the LAN API."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import free_port, http_json, read_records, stop, wait_for  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(ROOT, "tools")
HOST = os.environ.get("MERVANTOLE_HOST", os.path.join(ROOT, "build", "bin", "mervantole"))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
DATABASE = "MERVANTOLE_DEMO"


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="mervantole-e2e-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        sample = os.path.join(self.work, "sample")
        subprocess.run([PYTHON, os.path.join(TOOLS, "sample_company.py"), "--out", sample,
                        "--variant", DATABASE], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

        self.record = os.path.join(self.work, "requests.jsonl")
        self.server = subprocess.Popen(
            [PYTHON, os.path.join(TOOLS, "remote_standin.py"), "--port", "0", "--record", self.record],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(self._stop, self.server)
        first = self.server.stdout.readline().split()
        self.assertEqual(first[0], "listening")
        self.server_url = first[1]

        self.lan_port = free_port()
        self.folder = os.path.join(self.work, "data", "mervantole", "mervantole_bridge")
        os.makedirs(self.folder)
        config = {
            "server": "localhost\\SAGE100C", "database": DATABASE, "windows_auth": True,
            "username": "", "password": "", "vps_url": self.server_url,
            "account": "Magasin", "account_password": "ab12",
            "cash_enabled": True, "cash_account": "caisse.e2e", "cash_password": "caisse-e2e-secret",
            "transit_enabled": True, "transit_account": "transit.e2e", "transit_password": "transit-e2e-secret",
            "interval_seconds": 3600, "auto_sync": True, "launch_at_startup": False,
            "lan_enabled": True, "lan_port": self.lan_port,
        }
        with open(os.path.join(self.folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)

        env = dict(os.environ)
        env.update({
            "XDG_DATA_HOME": os.path.join(self.work, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.work, "config"),
            # A runtime folder of its own: the one copy per session is counted there.
            "XDG_RUNTIME_DIR": self.work,
            "QT_QPA_PLATFORM": "offscreen",
            "MERVANTOLE_SAMPLE_DIR": sample,
            "PATH": TOOLS + os.pathsep + env.get("PATH", ""),
        })
        # The program's output goes to a file, which nobody has to drain while it runs, and is
        # shown with any failure: a program that stopped or said why it could not listen.
        self.output = os.path.join(self.work, "bridge-output.txt")
        with open(self.output, "wb") as out:
            self.bridge = subprocess.Popen([HOST], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(self._stop, self.bridge)

    @staticmethod
    def _stop(process):
        stop(process)
        if process.stdout:
            process.stdout.close()

    def _said(self):
        with open(self.output, encoding="utf-8", errors="replace") as f:
            return f.read()

    def _alive(self):
        """Fails, with what the program said, once it has stopped."""
        if self.bridge.poll() is not None:
            raise AssertionError("the bridge stopped (status %s): %s" % (self.bridge.returncode, self._said()))

    def _lan(self, method, url, body=None, token=None):
        self._alive()
        try:
            return http_json(method, url, body, token)
        except OSError as error:
            sockets = subprocess.run(["ss", "-tanp", "sport = :%d" % self.lan_port], capture_output=True, text=True,
                                     check=False).stdout if shutil.which("ss") else ""
            raise AssertionError("%s %s: %s; the bridge said: %s; sockets on its port:\n%s"
                                 % (method, url, error, self._said(), sockets)) from error

    def _requests(self):
        return read_records(self.record)

    def _pushes(self, path):
        return [r for r in self._requests() if r["method"] == "POST" and r["path"] == path]

    def test_reading_pushes_serves_and_answers_a_cash_request(self):
        snapshot_path = os.path.join(self.folder, "snapshot.json")

        def snapshot():
            self._alive()
            try:
                with open(snapshot_path, encoding="utf-8") as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None

        stored = wait_for(snapshot, "snapshot.json", 90, pause=0.2)
        self.assertEqual(stored["company"], DATABASE)
        self.assertTrue(stored["articles"])
        self.assertTrue(stored["societe"]["raison"])

        wait_for(lambda: self._alive() or self._pushes("/api/v1/transit/bridge/snapshot"), "the three pushes", 90,
                 pause=0.2)
        stock = self._pushes("/api/v1/bridge/snapshot")
        cash = self._pushes("/api/v1/caisse/bridge/snapshot")
        transit = self._pushes("/api/v1/transit/bridge/snapshot")
        self.assertEqual(len(stock), 1)
        self.assertEqual(stock[0]["headers"]["X-Account"], "magasin")
        self.assertEqual(stock[0]["headers"]["Content-Type"], "application/json")
        self.assertEqual(json.loads(stock[0]["body"])["company"], DATABASE)
        self.assertEqual(cash[0]["headers"]["X-Account"], "caisse.e2e")
        self.assertNotIn("sync_request_id", json.loads(cash[0]["body"]))
        self.assertEqual(transit[0]["headers"]["X-Account"], "transit.e2e")
        for push in stock + cash + transit:
            self.assertNotIn("secret", json.dumps(push))

        lan = "http://127.0.0.1:%d" % self.lan_port
        status, health = self._lan("GET", lan + "/health")
        self.assertEqual((status, health["status"], health["company"]), (200, "online", DATABASE))
        status, login = self._lan("POST", lan + "/api/v1/auth/login", {"username": " MAGASIN ", "password": "ab12"})
        self.assertEqual(status, 200)
        token = login["token"]
        status, dashboard = self._lan("GET", lan + "/api/v1/dashboard", token=token)
        self.assertEqual(status, 200)
        self.assertGreater(dashboard["articles"], 0)
        status, articles = self._lan("GET", lan + "/api/v1/articles", token=token)
        self.assertEqual(status, 200)
        self.assertEqual(articles["total"], dashboard["articles"])
        refs = {a["ref"] for a in stored["articles"]}
        self.assertTrue(all(item["ref"] in refs for item in articles["items"]))
        self.assertTrue(all("prix_achat" not in item for item in articles["items"]))
        self.assertEqual(self._lan("GET", lan + "/api/v1/dashboard")[0], 401)

        # The server asks for a new reading: the poll sees it and the next cash push answers it.
        control = urllib.request.Request(self.server_url + "/_control/pending?id=77", data=b"", method="POST")
        urllib.request.urlopen(control, timeout=10).close()
        answered = wait_for(
            lambda: self._alive() or [c for c in self._pushes("/api/v1/caisse/bridge/snapshot")
                     if json.loads(c["body"]).get("sync_request_id") == 77], "the requested reading", 120, pause=0.2)
        self.assertEqual(len(answered), 1)
        self.assertEqual(len(self._pushes("/api/v1/bridge/snapshot")), 2)

        self.bridge.terminate()
        self.assertIsNotNone(self.bridge.wait(timeout=20))


if __name__ == "__main__":
    unittest.main()
