#!/usr/bin/python3
"""Stand-in for the maker's remote server, for demonstrations and the end-to-end test.

Serves HTTP on 127.0.0.1 (HTTPS when given a certificate and key) and answers what the bridge
sends:

  POST /api/v1/bridge/snapshot            {"success": true, "articles": N, "alertes": N}
  POST /api/v1/caisse/bridge/snapshot     {"success": true, "documents": N, "clients": N}
  POST /api/v1/transit/bridge/snapshot    {"success": true, "products": N, "suppliers": N}
  GET  /api/v1/caisse/bridge/sync-request {"pending": false}, or {"pending": true, "request_id": N}
                                          while a cash reading is requested
  POST /_control/pending?id=N             requests a cash reading (id 0 withdraws the request)

A requested cash reading stays pending until a cash push carrying "sync_request_id" N arrives.

With --answer-delay SECONDS the three pushes are read and recorded at once but answered only that
many seconds later, as a slow server would: a push is then under way for that long (the end of the
program is tested against it). A client that has gone meanwhile is printed as such. The cash
request poll and the control path are answered at once either way.

Prints one line per request on stdout: method, path, account, body size and the counts found.
The account password is never printed; with --record FILE each request is also appended to FILE
as one JSON line, with the password replaced by its length. Over HTTPS, a client that breaks off
the handshake, or hangs up after it without a request (it refused the certificate), is printed
and recorded too, as {"tls_error": reason}.
"""

import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

STOCK_PATH = "/api/v1/bridge/snapshot"
CASH_PATH = "/api/v1/caisse/bridge/snapshot"
TRANSIT_PATH = "/api/v1/transit/bridge/snapshot"
REQUEST_PATH = "/api/v1/caisse/bridge/sync-request"
CONTROL_PATH = "/_control/pending"
PASSWORD_HEADER = "X-Account-Password"

# A stock value counts as zero within this distance.
ZERO = 0.0001


def _number(value):
    if isinstance(value, bool):
        return float(value)
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, str):
        try:
            return float(value.strip().replace(",", "."))
        except ValueError:
            return 0.0
    return 0.0


def _list(body, key):
    value = body.get(key) if isinstance(body, dict) else None
    return value if isinstance(value, list) else []


def stock_alerts(body):
    """Stock lines of tracked articles that are out of stock or under their minimum.

    A rough figure for the demonstration; the real server has its own rules."""
    tracked = {
        article.get("ref")
        for article in _list(body, "articles")
        if isinstance(article, dict) and article.get("suivi_stock") is True
    }
    alerts = 0
    for line in _list(body, "stocks"):
        if not isinstance(line, dict) or line.get("ref") not in tracked:
            continue
        quantity = _number(line.get("qte_stock"))
        minimum = _number(line.get("qte_mini"))
        if quantity <= ZERO or (minimum > ZERO and quantity < minimum):
            alerts += 1
    return alerts


class State:
    def __init__(self, pending, record, answer_delay=0.0):
        self.lock = threading.Lock()
        self.pending = pending
        self.record = record
        self.answer_delay = answer_delay


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "RemoteStandin/1.0"
    state = None  # set by main()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass  # one line per request of our own instead

    def handle(self):
        # The handshake runs here, in the connection's thread, so that a client refusing the
        # certificate is seen (and never holds up the other connections). A client may also
        # finish the handshake, check the certificate afterwards and hang up without a request
        # (Qt's Schannel backend does): that is recorded as a refusal too.
        if not isinstance(self.connection, ssl.SSLSocket):
            super().handle()
            return
        try:
            self.connection.do_handshake()
        except (ssl.SSLError, OSError) as error:
            self._refused(getattr(error, "reason", None) or str(error))
            self.close_connection = True
            return
        self.served = False
        super().handle()
        if not self.served:
            self._refused("NO_REQUEST_AFTER_HANDSHAKE")

    def _refused(self, reason):
        print("TLS refused by the client: %s" % reason, flush=True)
        if self.state.record:
            with self.state.lock, open(self.state.record, "a", encoding="utf-8") as out:
                out.write(json.dumps({"tls_error": reason}) + "\n")

    # -- answers ---------------------------------------------------------------------------

    def _send_json(self, status, value):
        data = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _note(self, body, fields):
        account = self.headers.get("X-Account", "")
        parts = [self.command, self.path, "account=" + (account or "-"), "body=%d" % len(body)]
        parts += ["%s=%s" % (key, value) for key, value in fields]
        print(" ".join(parts), flush=True)

    def _record(self, body):
        self.served = True
        if not self.state.record:
            return
        headers = {}
        for name, value in self.headers.items():
            headers[name] = len(value) if name.lower() == PASSWORD_HEADER.lower() else value
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": body.decode("utf-8", errors="replace"),
        }
        with self.state.lock, open(self.state.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry, ensure_ascii=False) + "\n")

    # -- methods ---------------------------------------------------------------------------

    def do_GET(self):
        body = self._read_body()
        self._record(body)
        path = urlsplit(self.path).path
        if path == REQUEST_PATH:
            with self.state.lock:
                pending = self.state.pending
            if pending:
                self._note(body, [("pending", pending)])
                self._send_json(200, {"pending": True, "request_id": pending})
            else:
                self._note(body, [("pending", "none")])
                self._send_json(200, {"pending": False})
            return
        self._note(body, [("status", 404)])
        self._send_json(404, {"detail": "Not Found"})

    def do_POST(self):
        body = self._read_body()
        self._record(body)
        split = urlsplit(self.path)
        if split.path == CONTROL_PATH:
            self._control(body, split.query)
            return
        if split.path not in (STOCK_PATH, CASH_PATH, TRANSIT_PATH):
            self._note(body, [("status", 404)])
            self._send_json(404, {"detail": "Not Found"})
            return
        try:
            payload = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self._note(body, [("status", 400), ("error", "invalid-json")])
            self._send_json(400, {"detail": "Corps JSON illisible."})
            return
        if not isinstance(payload, dict):
            self._note(body, [("status", 400), ("error", "not-an-object")])
            self._send_json(400, {"detail": "Objet JSON attendu."})
            return

        if split.path == STOCK_PATH:
            counts = [("articles", len(_list(payload, "articles"))), ("alertes", stock_alerts(payload))]
        elif split.path == CASH_PATH:
            counts = [("documents", len(_list(payload, "documents"))), ("clients", len(_list(payload, "clients")))]
            answered = payload.get("sync_request_id")
            if answered is not None:
                counts.append(("sync_request_id", answered))
                with self.state.lock:
                    if self.state.pending and answered == self.state.pending:
                        self.state.pending = 0
        else:
            counts = [("products", len(_list(payload, "articles"))), ("suppliers", len(_list(payload, "suppliers")))]
        self._note(body, counts)
        answer = {"success": True}
        answer.update((key, value) for key, value in counts if key != "sync_request_id")
        if self.state.answer_delay <= 0:
            self._send_json(200, answer)
            return
        # Recorded above already: whoever watches the record sees the push under way.
        time.sleep(self.state.answer_delay)
        try:
            self._send_json(200, answer)
        except OSError:
            print("%s %s: the client left before the answer" % (self.command, self.path), flush=True)
            self.close_connection = True

    def _control(self, body, query):
        values = parse_qs(query).get("id", ["0"])
        try:
            request_id = int(values[0])
        except ValueError:
            self._note(body, [("status", 400)])
            self._send_json(400, {"detail": "id must be an integer"})
            return
        with self.state.lock:
            self.state.pending = max(request_id, 0)
        self._note(body, [("pending", request_id or "none")])
        self._send_json(200, {"pending": request_id > 0, "request_id": request_id})


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in for the remote server of MERVANTOLE Bridge.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8443, help="port to listen on; 0 picks a free one")
    parser.add_argument("--pending-request", type=int, default=0, metavar="ID",
                        help="cash reading request served until a cash push answers it")
    parser.add_argument("--record", metavar="FILE", help="append each request to FILE as one JSON line")
    parser.add_argument("--tls-cert", metavar="PEM", help="serve HTTPS with this certificate")
    parser.add_argument("--tls-key", metavar="PEM", help="private key of --tls-cert")
    parser.add_argument("--answer-delay", type=float, default=0.0, metavar="SECONDS",
                        help="answer each push only this long after reading it (default 0: at once)")
    options = parser.parse_args(argv)

    Handler.state = State(max(options.pending_request, 0), options.record, max(options.answer_delay, 0.0))
    server = ThreadingHTTPServer((options.host, options.port), Handler)
    server.daemon_threads = True
    scheme = "http"
    if options.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls_cert, options.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        scheme = "https"
    host, port = server.server_address[:2]
    print("listening %s://%s:%d" % (scheme, host, port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
