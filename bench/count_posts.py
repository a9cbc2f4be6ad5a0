#!/usr/bin/python3
"""Stock counts posted from the phone while another device polls /health: what a count costs the
event loop that serves everyone.

Starts bench/bench_lan_server on a small snapshot with its records database in a temporary folder,
signs in, then posts COUNTS counts of 1,000 lines each whose references are 64 control characters
(384 bytes each once escaped in JSON: the largest count the API accepts), one after another on one
connection, while a second connection asks /health every 2 ms. Prints the POST latencies, the
longest /health wait, and beside them the reference: the same record's bytes written and fsync'ed
to a file in the same folder (what the disk alone takes for one commit).

  bench/count_posts.py [--build build] [--counts 52] [--wrap "perf record -g -o perf.data --"]
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import free_port, stop, wait_port  # noqa: E402

import subprocess  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def snapshot(articles=2000):
    refs = [f"A{i:05d}" for i in range(articles)]
    return {
        "server": "bench", "company": "BENCH", "synced_at": "2026-12-18T08:00:00",
        "societe": {"nom": "Bench"},
        "depots": [{"no": 1, "intitule": "Principal", "principal": True}],
        "articles": [{"ref": r, "designation": f"Article {r}", "suivi_stock": True} for r in refs],
        "stocks": [{"ref": r, "depot_no": 1, "depot": "Principal", "qte_stock": 5} for r in refs],
        "mouvements": [], "info_libre_labels": [], "nomenclature": [],
    }


def count_body(serial):
    lines = []
    for i in range(1000):
        # 64 control characters: every one escaped as \\u00XX, six bytes.
        ref = "".join(chr(1 + (serial + i + k) % 30) for k in range(64))
        lines.append({"ref": ref, "qte_comptee": i % 7})
    return json.dumps({"depot_no": 1, "lignes": lines}).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--counts", type=int, default=52)
    parser.add_argument("--wrap", default="", help="a command the server runs under (perf record ... --)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.build) as folder:
        folder = Path(folder)
        snap = folder / "snapshot.json"
        snap.write_text(json.dumps(snapshot()))
        port = free_port()
        server = subprocess.Popen(args.wrap.split() + [str(args.build / "bench/bench_lan_server"), str(snap), str(port),
                                   str(folder / "stock_records.json")], stdout=subprocess.DEVNULL)
        try:
            wait_port(port, server)
            phone = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            phone.request("POST", "/api/v1/auth/login", json.dumps({"username": "bench", "password": "bench"}),
                          {"Content-Type": "application/json"})
            token = json.loads(phone.getresponse().read())["token"]
            headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
            bodies = [count_body(n) for n in range(args.counts)]

            waits = []
            done = threading.Event()

            def poll():
                other = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                while not done.is_set():
                    started = time.perf_counter()
                    other.request("GET", "/health")
                    other.getresponse().read()
                    waits.append((time.perf_counter() - started) * 1000)
                    time.sleep(0.002)
                other.close()

            poller = threading.Thread(target=poll)
            poller.start()
            time.sleep(0.5)
            latencies = []
            record_bytes = 0
            for body in bodies:
                started = time.perf_counter()
                phone.request("POST", "/api/v1/comptages", body, headers)
                answer = phone.getresponse()
                data = answer.read()
                latencies.append((time.perf_counter() - started) * 1000)
                if answer.status != 200:
                    raise RuntimeError(f"count refused: {answer.status} {data[:200]!r}")
                record_bytes = len(data)
            time.sleep(0.5)
            done.set()
            poller.join()
            phone.close()
        finally:
            stop(server)

        # The reference: one record's bytes written and fsync'ed in the same folder, as often.
        disk = []
        blob = os.urandom(record_bytes)
        for n in range(args.counts):
            started = time.perf_counter()
            with open(folder / "reference.bin", "wb") as out:
                out.write(blob)
                out.flush()
                os.fsync(out.fileno())
            disk.append((time.perf_counter() - started) * 1000)

    latencies.sort()
    waits.sort()
    disk.sort()
    print(f"| figure ({args.counts} counts of 1,000 lines, {len(bodies[0]):,} B each, answer {record_bytes:,} B) "
          f"| median | max |")
    print("|---|---|---|")
    print(f"| POST /api/v1/comptages latency | {statistics.median(latencies):.1f} ms | {latencies[-1]:.1f} ms |")
    print(f"| /health wait meanwhile ({len(waits)} requests) | {statistics.median(waits):.2f} ms | {waits[-1]:.1f} ms |")
    print(f"| reference: {record_bytes:,} B written and fsync'ed | {statistics.median(disk):.1f} ms | {disk[-1]:.1f} ms |")
    print(f"| POST median / reference median | {statistics.median(latencies) / statistics.median(disk):.2f}× | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
