#!/usr/bin/env python3
"""Linux side of tests/windows/relay.cpp: runs the few Linux programs that Windows test programs
under Wine ask for, and sends back their bytes and exit code.

Only these programs run: sqlcmd (the project's sample-company stand-in in tools/) and python3.
Arguments and variables that are Windows drive paths (C:\\..., Z:\\...) are turned into the Linux
paths Wine maps them to, so a test's temporary folder means the same folder on both sides.

    linux_relay.py --port-file FILE [--prefix WINEPREFIX]
"""
import argparse
import base64
import json
import os
import re
import socketserver
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAMS = {
    "sqlcmd": [sys.executable, os.path.join(ROOT, "tools", "sqlcmd")],
    "python3": ["/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable],
}
DRIVE = re.compile(r"^([A-Za-z]):[\\/]")


def linux_path(value, prefix):
    """C:\\users\\x -> <prefix>/drive_c/users/x; Z:\\tmp -> /tmp (Wine's default drives)."""
    match = DRIVE.match(value)
    if not match:
        return value
    drive = match.group(1).lower()
    rest = value[3:].replace("\\", "/")
    if drive == "z":
        return "/" + rest
    return os.path.join(prefix, "drive_" + drive, rest)


def translate(value, prefix):
    # Paths inside a python -c script or a SQL statement are left alone; only whole arguments are.
    if DRIVE.match(value):
        return linux_path(value, prefix)
    return value


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        request = json.loads(self.rfile.readline())
        program = PROGRAMS.get(request["program"].lower())
        if program is None:
            self.answer(127, b"", ("relay: %s is not relayed\n" % request["program"]).encode())
            return
        prefix = self.server.prefix
        env = dict(os.environ)
        for key in [k for k in env if k.startswith(("SQLCMD", "MERVANTOLE_", "MV_"))]:
            del env[key]
        for key, value in request["env"].items():
            env[key] = translate(value, prefix)
        argv = [translate(a, prefix) for a in request["argv"]]
        done = subprocess.run(program + argv, input=base64.b64decode(request["stdin"]), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.answer(done.returncode, done.stdout, done.stderr)

    def answer(self, code, out, err):
        header = {"exit": max(code, 0), "crashed": code < 0, "stdout": len(out), "stderr": len(err)}
        self.wfile.write(json.dumps(header).encode() + b"\n" + out + err)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def start(prefix):
    """Starts the relay in a thread; returns the server (its port is server.server_address[1])."""
    server = Server(("127.0.0.1", 0), Handler)
    server.prefix = prefix
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--prefix", default=os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")))
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.prefix = args.prefix
    with open(args.port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
