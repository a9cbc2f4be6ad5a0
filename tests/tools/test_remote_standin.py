"""The remote server stand-in of tools/, run as the demo and the end-to-end test run it."""

import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "remote_standin.py")


class RemoteStandinTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.folder.name, "requests.jsonl")
        self.process = subprocess.Popen(
            [sys.executable, TOOL, "--port", "0", "--pending-request", "42", "--record", self.record],
            stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().split()
        self.assertEqual(first[0], "listening")
        self.base = first[1]

    def tearDown(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.folder.cleanup()

    def call(self, method, path, body=None, account="caisse", password="motdepasse"):
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("X-Account", account)
        request.add_header("X-Account-Password", password)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, timeout=10) as answer:
            value = json.loads(answer.read().decode("utf-8"))
        return value, self.process.stdout.readline().strip()

    def test_pushes_counts_and_pending_request(self):
        snapshot = {
            "articles": [{"ref": "A", "suivi_stock": True}, {"ref": "B", "suivi_stock": True},
                         {"ref": "C", "suivi_stock": False}],
            "stocks": [{"ref": "A", "qte_stock": 0.0, "qte_mini": 0.0},
                       {"ref": "B", "qte_stock": 5.0, "qte_mini": 2.0},
                       {"ref": "C", "qte_stock": 0.0, "qte_mini": 0.0}],
        }
        value, line = self.call("POST", "/api/v1/bridge/snapshot", snapshot, account="magasin", password="ab12")
        self.assertEqual(value, {"success": True, "articles": 3, "alertes": 1})
        self.assertIn("account=magasin", line)
        self.assertIn("articles=3 alertes=1", line)

        self.assertEqual(self.call("GET", "/api/v1/caisse/bridge/sync-request")[0],
                         {"pending": True, "request_id": 42})
        # A push without the id leaves the request pending; the one that carries it answers it.
        cash = {"documents": [{}, {}], "clients": [{}]}
        self.assertEqual(self.call("POST", "/api/v1/caisse/bridge/snapshot", cash)[0],
                         {"success": True, "documents": 2, "clients": 1})
        self.assertTrue(self.call("GET", "/api/v1/caisse/bridge/sync-request")[0]["pending"])
        cash["sync_request_id"] = 42
        self.call("POST", "/api/v1/caisse/bridge/snapshot", cash)
        self.assertEqual(self.call("GET", "/api/v1/caisse/bridge/sync-request")[0], {"pending": False})

        self.assertEqual(self.call("POST", "/_control/pending?id=7", {})[0], {"pending": True, "request_id": 7})
        self.assertEqual(self.call("GET", "/api/v1/caisse/bridge/sync-request")[0]["request_id"], 7)

        transit = {"articles": [{}], "suppliers": [{}, {}, {}]}
        self.assertEqual(self.call("POST", "/api/v1/transit/bridge/snapshot", transit)[0],
                         {"success": True, "products": 1, "suppliers": 3})

    def test_password_never_leaves_in_clear(self):
        secret = "tres-secret-123"
        _, line = self.call("POST", "/api/v1/caisse/bridge/snapshot", {"documents": [], "clients": []},
                            password=secret)
        self.assertNotIn(secret, line)
        with open(self.record, encoding="utf-8") as recorded:
            text = recorded.read()
        self.assertNotIn(secret, text)
        entry = json.loads(text.splitlines()[0])
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(entry["path"], "/api/v1/caisse/bridge/snapshot")
        self.assertEqual(entry["headers"]["X-Account"], "caisse")
        self.assertEqual(entry["headers"]["X-Account-Password"], len(secret))
        self.assertEqual(json.loads(entry["body"]), {"documents": [], "clients": []})


class RemoteStandinSlowTest(unittest.TestCase):
    """--answer-delay: a push is recorded as it arrives and answered later; the rest at once."""

    DELAY = 1.5

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.folder.name, "requests.jsonl")
        self.process = subprocess.Popen(
            [sys.executable, TOOL, "--port", "0", "--record", self.record, "--answer-delay", str(self.DELAY)],
            stdout=subprocess.PIPE, text=True)
        self.base = self.process.stdout.readline().split()[1]

    def tearDown(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.folder.cleanup()

    def recorded_paths(self):
        try:
            with open(self.record, encoding="utf-8") as recorded:
                return [json.loads(line)["path"] for line in recorded]
        except FileNotFoundError:
            return []

    def test_a_push_is_recorded_at_once_and_answered_late(self):
        answers = []

        def push():
            request = urllib.request.Request(self.base + "/api/v1/bridge/snapshot", data=b'{"articles": [{}]}',
                                             method="POST", headers={"Content-Type": "application/json"})
            started = time.monotonic()
            with urllib.request.urlopen(request, timeout=30) as answer:
                answers.append((json.loads(answer.read()), time.monotonic() - started))

        pusher = threading.Thread(target=push)
        pusher.start()
        deadline = time.monotonic() + self.DELAY / 2
        while "/api/v1/bridge/snapshot" not in self.recorded_paths():
            self.assertLess(time.monotonic(), deadline, "the push was not recorded as it arrived")
            time.sleep(0.02)
        self.assertEqual(answers, [])
        # Meanwhile the poll is answered at once.
        started = time.monotonic()
        with urllib.request.urlopen(self.base + "/api/v1/caisse/bridge/sync-request", timeout=10) as answer:
            self.assertEqual(json.loads(answer.read()), {"pending": False})
        self.assertLess(time.monotonic() - started, self.DELAY / 2)
        pusher.join(timeout=30)
        self.assertEqual(len(answers), 1)
        value, lasted = answers[0]
        self.assertEqual(value, {"success": True, "articles": 1, "alertes": 0})
        self.assertGreaterEqual(lasted, self.DELAY)

    def test_a_client_gone_before_the_answer_is_printed_and_the_server_goes_on(self):
        with socket.create_connection(("127.0.0.1", int(self.base.rsplit(":", 1)[1])), timeout=10) as client:
            client.sendall(b"POST /api/v1/transit/bridge/snapshot HTTP/1.1\r\nHost: x\r\n"
                           b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
            # The stand-in prints one line when it has read the push, then waits.
            self.assertIn("/api/v1/transit/bridge/snapshot", self.process.stdout.readline())
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.assertIn("left before the answer", self.process.stdout.readline())
        with urllib.request.urlopen(self.base + "/api/v1/caisse/bridge/sync-request", timeout=10) as answer:
            self.assertEqual(json.loads(answer.read()), {"pending": False})


class RemoteStandinTlsTest(unittest.TestCase):
    """Over HTTPS with a throwaway self-signed certificate made here."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.cert = os.path.join(self.folder.name, "server.pem")
        key = os.path.join(self.folder.name, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", self.cert,
                        "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.record = os.path.join(self.folder.name, "requests.jsonl")
        self.process = subprocess.Popen(
            [sys.executable, TOOL, "--port", "0", "--record", self.record, "--tls-cert", self.cert, "--tls-key", key],
            stdout=subprocess.PIPE, text=True)
        self.base = self.process.stdout.readline().split()[1].replace("127.0.0.1", "localhost")

    def tearDown(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.folder.cleanup()

    def get(self, context):
        request = urllib.request.Request(self.base + "/api/v1/caisse/bridge/sync-request")
        with urllib.request.urlopen(request, timeout=10, context=context) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def test_a_refused_certificate_is_recorded_and_the_server_goes_on(self):
        self.assertTrue(self.base.startswith("https://localhost:"))
        with self.assertRaises(urllib.error.URLError):
            self.get(ssl.create_default_context())
        self.assertEqual(self.get(ssl.create_default_context(cafile=self.cert)), {"pending": False})
        # The refused handshake is written by its own connection's thread once the client's alert
        # has arrived, which may be after the second request was served and recorded.
        deadline = time.monotonic() + 10
        while True:
            with open(self.record, encoding="utf-8") as recorded:
                entries = [json.loads(line) for line in recorded]
            if len(entries) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(len(entries), 2)
        refused = [entry for entry in entries if "tls_error" in entry]
        served = [entry for entry in entries if "path" in entry]
        self.assertEqual(len(refused), 1)
        # The client's alert, as OpenSSL names it (TLSV1_ALERT_UNKNOWN_CA for this one).
        self.assertIn("ALERT", refused[0]["tls_error"])
        self.assertEqual([entry["path"] for entry in served], ["/api/v1/caisse/bridge/sync-request"])


if __name__ == "__main__":
    unittest.main()
