"""What the Python test drivers share: a free loopback port, polling, JSON over HTTP, and an X server of their own."""

import json
import os
import random
import socket
import subprocess
import time
import urllib.error
import urllib.request


def _local_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            low, high = (int(n) for n in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def read_records(path):
    """The JSON lines a stand-in has written to its record so far, whole lines only: it may be in
    the middle of the next one (a pushed snapshot is large). None written yet: none."""
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")[:-1]
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in lines if line.strip()]


def free_port():
    """A port nothing listens on, for a program about to listen there. It is taken below the range
    the system hands out to outgoing connections: a port of that range, free a moment ago, can be
    the local end of any connection opened on the machine before the program listens."""
    low, _ = _local_port_range()
    candidates = list(range(20000, min(low, 32768)))
    random.Random().shuffle(candidates)
    for port in candidates[:200]:
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what, limit, pause=0.1):
    """Polls until condition() returns a true value, which it returns; fails after limit seconds."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("waited %d s for %s" % (limit, what))
        time.sleep(pause)


def http_json(method, url, body=None, token=None):
    """(status, decoded JSON answer) of one request; an error status is an answer too."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, json.loads(answer.read().decode("utf-8"))
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read().decode("utf-8") or "{}")


def stop(process, grace=10):
    """Asks a child to end, and kills it if it has not within grace seconds."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def start_xvfb(screen="1600x1000x24"):
    """An X server on a display number away from the low ones other tools pick: (display, process)."""
    numbers = random.Random(os.getpid()).sample(range(200, 1000), 40)
    for number in numbers:
        if os.path.exists("/tmp/.X%d-lock" % number):
            continue
        read_end, write_end = os.pipe()
        # -noreset: between two cases no client may be connected, and a server that resets then
        # turns away whoever connects during the reset.
        server = subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(write_end), "-screen", "0", screen,
                                   "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        # Xvfb writes the number once it accepts connections, or closes the pipe when it fails.
        with os.fdopen(read_end, "rb") as pipe:
            ready = pipe.readline().strip()
        if ready == str(number).encode():
            return ":%d" % number, server
        server.kill()
        server.wait()
    raise RuntimeError("no free display number for Xvfb")
