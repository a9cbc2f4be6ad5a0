#!/usr/bin/python3
"""./dev bench: the bridge beside references measured in the same run, as one table of figures.

For sample companies of 20,000 and 100,000 articles (tools/sample_company.py):
  - a reading through the sample `sqlcmd`: the bridge's own CPU (children excluded) beside the
    CPU of `wc -l` over every byte it reads and writes (the sqlcmd outputs and snapshot.json),
    with its page faults beside the cost of writing fresh memory for the first time;
  - the sqlcmd output parser (decoding and parsing) in MB/s beside `wc -l` on the same bytes;
  - memory: the LAN server's resident memory above its idle figure with the snapshot held, and the
    peak of a reading, beside the size of snapshot.json;
  - snapshot.json loaded as at start-up (streaming reader) beside the document path: CPU and peak;
  - the catalogue: views built once per snapshot, and the per-request path, in ns per stock line;
  - the LAN API under wrk at 1 and 16 connections beside nginx (one worker, like the bridge's
    one event loop) serving the very same answer bytes as static files on another loopback port,
    runs interleaved: req/s ratio, p50 and p99; the same in gzip beside nginx's gzip_static serving
    the bridge's own gzip bytes as ".gz" files; the 304 answer to a revalidation beside nginx's;
  - bytes on the wire per route with and without gzip, the time per snapshot spent compressing
    the stored answers beside the views build, and the longest /health wait while new snapshots
    are built and handed over.

It installs wrk and nginx-light when they are missing, starts and stops its own servers by
process id, and prints figures only.
"""

from __future__ import annotations

import argparse
import gzip
import http.client
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGES = ["wrk", "nginx-light"]
ROUTES = [("dashboard", "/api/v1/dashboard"), ("articles", "/api/v1/articles"),
          ("search", "/api/v1/articles?q=marteau"), ("alerts", "/api/v1/alerts")]


def say(text):
    print(text, file=sys.stderr, flush=True)


def setup():
    missing = [p for p in PACKAGES if subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout.find("install ok installed") < 0]
    if not missing:
        return
    say(f"==> Installing {' '.join(missing)}")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   check=True, env=env)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def keyed(text):
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                out[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return out


def wc_cpu(files, times=3):
    best = None
    for _ in range(times):
        before = children_cpu()
        subprocess.run(["wc", "-l"] + [str(f) for f in files], check=True, stdout=subprocess.DEVNULL)
        spent = children_cpu() - before
        best = spent if best is None else min(best, spent)
    return max(best, 1e-4)


def sample(work, articles):
    folder = work / f"sample-{articles}"
    if not (folder / "MERVANTOLE_DEMO.sqlite").exists():
        say(f"==> Sample company of {articles} articles")
        subprocess.run([sys.executable, str(ROOT / "tools/sample_company.py"), "--out", str(folder),
                        "--articles", str(articles), "--variant", "MERVANTOLE_DEMO"], check=True)
    return folder


def reading(build, work, folder):
    out = work / f"reading-{folder.name}"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    env = dict(os.environ, PATH=f"{ROOT / 'tools'}:/usr/bin:/bin", MERVANTOLE_SAMPLE_DIR=str(folder),
               SQLCMD_STANDIN_LOG=str(out / "calls.jsonl"))
    env.pop("SQLCMDPASSWORD", None)
    result = subprocess.run([str(build / "bench/bench_reading"), "read", "MERVANTOLE_DEMO", str(out)],
                            check=True, capture_output=True, text=True, env=env)
    figures = keyed(result.stdout)
    # The same statements once more, their outputs kept as files: the bytes the bridge read.
    outputs = []
    for i, line in enumerate((out / "calls.jsonl").read_text(encoding="utf-8").splitlines()):
        argv = json.loads(line)["argv"]
        path = out / f"sqlcmd-{i}.out"
        with open(path, "wb") as sink:
            subprocess.run([str(ROOT / "tools/sqlcmd")] + argv, check=True, stdout=sink, env=env)
        outputs.append(path)
    parsed = keyed(subprocess.run([str(build / "bench/bench_reading"), "parse"] + [str(p) for p in outputs],
                                  check=True, capture_output=True, text=True).stdout)
    figures.update(parsed)
    figures["wc_outputs_s"] = wc_cpu(outputs)
    figures["wc_all_s"] = wc_cpu(outputs + [out / "snapshot.json"])
    figures["output_bytes"] = sum(p.stat().st_size for p in outputs)
    # snapshot.json loaded as at start-up, and by the document path it replaced, each in its own process.
    for way in ("stream", "document"):
        loaded = keyed(subprocess.run([str(build / "bench/bench_reading"), "load", str(out / "snapshot.json"), way],
                                      check=True, capture_output=True, text=True).stdout)
        figures.update({f"{key}_{way}": value for key, value in loaded.items()})
    return figures, out / "snapshot.json"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, process, limit=600):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("server stopped before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("server did not listen in time")


def stop(process):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def fetch(url, token=None, body=None, headers=None, whole=False):
    request = urllib.request.Request(url, data=body, method="POST" if body else "GET")
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    if body:
        request.add_header("Content-Type", "application/json")
    for name, value in (headers or {}).items():
        request.add_header(name, value)
    with urllib.request.urlopen(request, timeout=600) as answer:
        data = answer.read()
        return (data, dict(answer.headers.items())) if whole else data


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def wrk(url, connections, seconds, token=None, headers=()):
    command = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "60s"]
    if token:
        command += ["-H", f"Authorization: Bearer {token}"]
    for header in headers:
        command += ["-H", header]
    text = subprocess.run(command + [url], check=True, capture_output=True, text=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    latency = {p: re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M) for p in ("50", "99")}
    figures = {"rps": float(rate.group(1)) if rate else 0.0}
    for p, m in latency.items():
        figures[f"p{p}"] = float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")
    return figures


NGINX_CONF = """daemon off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/json;
  client_body_temp_path {prefix}/tmp; proxy_temp_path {prefix}/tmp; fastcgi_temp_path {prefix}/tmp;
  uwsgi_temp_path {prefix}/tmp; scgi_temp_path {prefix}/tmp;
  server {{
    listen 127.0.0.1:{port};
    root {prefix}/www;
    gzip_static on;
    location / {{ try_files /$arg_route.json =404; }}
  }}
}}
"""


def serve_and_measure(build, work, snapshot, articles, seconds, routes=ROUTES, rounds=1):
    rows = []
    prefix = Path(tempfile.mkdtemp(prefix="nginx-", dir=work))
    prefix.chmod(0o755)  # nginx's worker drops root: it must reach the files
    (prefix / "www").mkdir()
    (prefix / "tmp").mkdir()
    bridge_port, nginx_port = free_port(), free_port()
    bridge = nginx = None
    try:
        bridge = subprocess.Popen([str(build / "bench/bench_lan_server"), str(snapshot), str(bridge_port)],
                                  stdout=subprocess.PIPE, text=True)
        memory = {}
        for _ in range(8):
            memory.update(keyed(bridge.stdout.readline()))
        wait_port(bridge_port, bridge)
        token = json.loads(fetch(f"http://127.0.0.1:{bridge_port}/api/v1/auth/login",
                                 body=b'{"username":"bench","password":"bench"}'))["token"]
        sizes = {}
        packed = {}
        tags = {}
        for name, path in routes:
            body, head = fetch(f"http://127.0.0.1:{bridge_port}{path}", token, whole=True)
            (prefix / "www" / f"{name}.json").write_bytes(body)
            sizes[name] = len(body)
            tags[name] = head.get("ETag", "")
            gz, head = fetch(f"http://127.0.0.1:{bridge_port}{path}", token, headers=GZIP, whole=True)
            if head.get("Content-Encoding") == "gzip":
                if not same_answer(gzip.decompress(gz), body):
                    raise RuntimeError(f"the bridge's gzip of {name} is not its answer")
                (prefix / "www" / f"{name}.json.gz").write_bytes(gz)
                packed[name] = len(gz)
        (prefix / "nginx.conf").write_text(NGINX_CONF.format(prefix=prefix, port=nginx_port))
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", str(prefix), "-c", str(prefix / "nginx.conf")],
                                 stderr=subprocess.DEVNULL)
        wait_port(nginx_port, nginx)
        for name, _ in routes:
            if fetch(f"http://127.0.0.1:{nginx_port}/?route={name}") != (prefix / "www" / f"{name}.json").read_bytes():
                raise RuntimeError(f"nginx does not serve the bridge's bytes for {name}")
            if name in packed and fetch(f"http://127.0.0.1:{nginx_port}/?route={name}", headers=GZIP) != \
                    (prefix / "www" / f"{name}.json.gz").read_bytes():
                raise RuntimeError(f"nginx's gzip_static does not serve the bridge's gzip bytes for {name}")
        # Bytes on the wire of the other routes (not timed).
        wire = {}
        for name, path in WIRE_ONLY:
            plain = fetch(f"http://127.0.0.1:{bridge_port}{path}", token)
            gz, head = fetch(f"http://127.0.0.1:{bridge_port}{path}", token, headers=GZIP, whole=True)
            wire[name] = (len(plain), len(gz) if head.get("Content-Encoding") == "gzip" else None)
        nginx_tag = fetch(f"http://127.0.0.1:{nginx_port}/?route=articles", whole=True)[1].get("ETag", "") \
            if any(name == "articles" for name, _ in routes) else ""
        # Under load from other processes the figures move: with several rounds, each pair of runs
        # (bridge, then nginx) is repeated after all the others, and every round is printed.
        for _ in range(rounds):
            for name, path in routes:
                for connections in (1, 16):
                    ours = wrk(f"http://127.0.0.1:{bridge_port}{path}", connections, seconds, token)
                    theirs = wrk(f"http://127.0.0.1:{nginx_port}/?route={name}", connections, seconds)
                    rows.append((articles, name, sizes[name], connections, ours, theirs))
                    if name in packed:
                        gz_header = ("Accept-Encoding: gzip",)
                        ours = wrk(f"http://127.0.0.1:{bridge_port}{path}", connections, seconds, token, gz_header)
                        theirs = wrk(f"http://127.0.0.1:{nginx_port}/?route={name}", connections, seconds,
                                     headers=gz_header)
                        rows.append((articles, f"{name} gzip", packed[name], connections, ours, theirs))
                    if name == "articles" and tags.get(name) and nginx_tag:
                        ours = wrk(f"http://127.0.0.1:{bridge_port}{path}", connections, seconds, token,
                                   ("Accept-Encoding: gzip", f"If-None-Match: {tags[name]}"))
                        theirs = wrk(f"http://127.0.0.1:{nginx_port}/?route={name}", connections, seconds,
                                     headers=("Accept-Encoding: gzip", f"If-None-Match: {nginx_tag}"))
                        rows.append((articles, f"{name} 304", 0, connections, ours, theirs))
    finally:
        stop(bridge)
        stop(nginx)
    memory["wire"] = {name: (sizes[name], packed.get(name)) for name, _ in routes}
    memory["wire"].update(wire)
    return rows, memory


GZIP = {"Accept-Encoding": "gzip"}
WIRE_ONLY = [("articles with packs", "/api/v1/articles?packs=1"), ("reports", "/api/v1/reports"),
             ("depots", "/api/v1/depots"), ("labels", "/api/v1/articles/info-libres"),
             ("movements", "/api/v1/mouvements"), ("filter depot 1", "/api/v1/articles?depot=1"),
             ("alert filter", "/api/v1/articles?alerte=rupture"), ("counts", "/api/v1/comptages")]


def same_answer(a, b):
    """Two answers of the bridge, but for the age of the reading (fetched a moment apart)."""
    age = re.compile(rb'"age_seconds":\d+')
    return age.sub(b"", a, count=1) == age.sub(b"", b, count=1)


def health_waits(build, snapshot, seconds, reload_ms=2000):
    """The longest /health wait while new snapshots are built on a worker and handed over."""
    port = free_port()
    server = subprocess.Popen([str(build / "bench/bench_lan_server"), str(snapshot), str(port), "--reload-ms", str(reload_ms)],
                              stdout=subprocess.DEVNULL)
    try:
        wait_port(port, server)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        waits = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            started = time.perf_counter()
            connection.request("GET", "/health")
            connection.getresponse().read()
            waits.append((time.perf_counter() - started) * 1000)
            time.sleep(0.002)
        connection.close()
    finally:
        stop(server)
    waits.sort()
    return {"max_ms": waits[-1], "p99_ms": waits[int(len(waits) * 0.99)], "count": len(waits),
            "snapshots": seconds * 1000 // reload_ms}


def size_text(n):
    return f"{n / 1e6:.1f} MB" if n >= 1e6 else f"{n / 1e3:.1f} kB" if n >= 1e3 else f"{n} B"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--articles", type=int, action="append")
    parser.add_argument("--seconds", type=int, default=5, help="length of one wrk run")
    parser.add_argument("--lan-only", action="store_true",
                        help="only the LAN API beside nginx, on the snapshot.json of an earlier run's reading")
    parser.add_argument("--readings", type=Path,
                        help="folder holding reading-sample-<articles>/snapshot.json (default: the build's bench-data)")
    parser.add_argument("--route", action="append", choices=[name for name, _ in ROUTES],
                        help="measure only this route (repeatable)")
    parser.add_argument("--rounds", type=int, default=1, help="times each route is measured, interleaved")
    args = parser.parse_args()
    setup()
    args.build = args.build.resolve()
    work = args.build / "bench-data"
    work.mkdir(parents=True, exist_ok=True)

    http_rows = []
    other = []
    held_only = []
    routes = [r for r in ROUTES if not args.route or r[0] in args.route]
    for articles in args.articles or [20000, 100000]:
        if args.lan_only:
            snapshot = (args.readings or work) / f"reading-sample-{articles}" / "snapshot.json"
            say(f"==> LAN API and nginx, {articles} articles, on {snapshot}")
            rows, memory = serve_and_measure(args.build, work, snapshot, articles, args.seconds, routes, args.rounds)
            memory["health"] = health_waits(args.build, snapshot, max(10, 2 * args.seconds))
            http_rows += rows
            held_only.append((articles, memory, snapshot.stat().st_size))
            continue
        folder = sample(work, articles)
        say(f"==> Reading {articles} articles")
        figures, snapshot = reading(args.build, work, folder)
        say(f"==> LAN API and nginx, {articles} articles")
        rows, memory = serve_and_measure(args.build, work, snapshot, articles, args.seconds, routes, args.rounds)
        memory["health"] = health_waits(args.build, snapshot, max(10, 2 * args.seconds))
        http_rows += rows
        other.append((articles, figures, memory))

    print("| articles | route (answer size) | conns | bridge req/s | nginx req/s | ratio | bridge p50 / p99 ms | nginx p50 / p99 ms |")
    print("|---|---|---|---|---|---|---|---|")
    for articles, name, size, connections, ours, theirs in http_rows:
        ratio = ours["rps"] / theirs["rps"] if theirs["rps"] else float("nan")
        print(f"| {articles:,} | {name} ({size_text(size)}) | {connections} | {ours['rps']:,.1f} | {theirs['rps']:,.1f} "
              f"| 1/{1 / ratio:.1f} | {ours['p50']:.2f} / {ours['p99']:.2f} | {theirs['p50']:.2f} / {theirs['p99']:.2f} |"
              if ratio and ratio < 1 else
              f"| {articles:,} | {name} ({size_text(size)}) | {connections} | {ours['rps']:,.1f} | {theirs['rps']:,.1f} "
              f"| {ratio:.2f} | {ours['p50']:.2f} / {ours['p99']:.2f} | {theirs['p50']:.2f} / {theirs['p99']:.2f} |")
    print()
    print("| articles | route | bytes, plain | bytes, gzip | gzip / plain |")
    print("|---|---|---|---|---|")
    for articles, m, _ in held_only + [(a, m, None) for a, _, m in other]:
        for name, (plain, packed) in m["wire"].items():
            print(f"| {articles:,} | {name} | {plain:,} | {packed:,} | 1/{plain / packed:.1f} |" if packed else
                  f"| {articles:,} | {name} | {plain:,} | (not compressed) | |")
    print()
    print("| articles | figure | value | beside | ratio |")
    print("|---|---|---|---|---|")
    for articles, m, snap in held_only + [(a, m, f["snapshot_bytes"]) for a, f, m in other]:
        print(f"| {articles:,} | stored answers compressed once per snapshot (zlib level 6, on the worker) "
              f"| {m['compress_s'] * 1e3:,.0f} ms for {size_text(m['stored_plain_bytes'])} "
              f"→ {size_text(m['compressed_bytes'])} | views build {m['views_build_s'] * 1e3:,.0f} ms "
              f"| {m['compress_s'] / m['views_build_s']:.2f}× |")
        held = (m["server_rss_kb"] - m["server_idle_kb"]) * 1024
        views_only = (m["server_views_only_kb"] - m["server_idle_kb"]) * 1024
        print(f"| {articles:,} | resident memory above idle, with the compressed answers | {size_text(held)} "
              f"| snapshot.json {size_text(snap)} | {held / snap:.2f}× |")
        print(f"| {articles:,} | resident memory above idle, views alone (gzip compressed per request instead) "
              f"| {size_text(views_only)} | snapshot.json {size_text(snap)} | {views_only / snap:.2f}× |")
        if "health" in m:
            h = m["health"]
            print(f"| {articles:,} | longest /health wait, a new snapshot built and handed over every 2 s "
                  f"({h['snapshots']} snapshots, {h['count']} requests) | {h['max_ms']:.1f} ms (p99 {h['p99_ms']:.1f} ms) "
                  f"| goal 50 ms | |")
    for articles, m, snap in held_only:
        held = (m["server_rss_kb"] - m["server_idle_kb"]) * 1024
        print(f"\n{articles:,} articles: resident memory above idle, snapshot and views held {size_text(held)}, "
              f"snapshot.json {size_text(snap)} ({held / snap:.2f}×)")
    if args.lan_only:
        return 0
    print()
    print("| articles | figure | bridge | reference | ratio |")
    print("|---|---|---|---|---|")
    for articles, f, m in other:
        snap = f["snapshot_bytes"]
        parse_wc = f["output_bytes"] / 1e6 / f["wc_outputs_s"]
        print(f"| {articles:,} | sqlcmd output parsing, {size_text(f['parse_bytes'])} | {f['parse_mb_s']:,.0f} MB/s "
              f"| wc -l {parse_wc:,.0f} MB/s | 1/{parse_wc / f['parse_mb_s']:.1f} |")
        print(f"| {articles:,} | reading CPU, bridge alone ({size_text(f['output_bytes'])} read, {size_text(snap)} written) "
              f"| {f['reading_cpu_s']:.2f} s | wc -l {f['wc_all_s']:.3f} s | {f['reading_cpu_s'] / f['wc_all_s']:.1f}× |")
        print(f"| {articles:,} | page faults of the reading (pages written for the first time) "
              f"| {f['reading_page_faults']:,.0f} ({f['reading_page_faults'] * 4 / 1024:,.0f} MB) "
              f"| fresh memory first written {f['fresh_memory_ms_per_mb']:.2f} ms/MB | |")
        held = (m["server_rss_kb"] - m["server_idle_kb"]) * 1024
        print(f"| {articles:,} | resident memory above idle, snapshot and views held | {size_text(held)} "
              f"| snapshot.json {size_text(snap)} | {held / snap:.2f}× |")
        peak = (f["reading_peak_kb"] - f["reading_idle_kb"]) * 1024
        print(f"| {articles:,} | peak memory of a reading, above idle | {size_text(peak)} "
              f"| snapshot.json {size_text(snap)} | {peak / snap:.2f}× |")
        stream_peak = (f["load_peak_kb_stream"] - f["load_idle_kb_stream"]) * 1024
        document_peak = (f["load_peak_kb_document"] - f["load_idle_kb_document"]) * 1024
        print(f"| {articles:,} | snapshot.json into records (streaming reader), CPU and peak above idle "
              f"| {f['load_cpu_s_stream']:.2f} s, {size_text(stream_peak)} ({stream_peak / snap:.2f}×) "
              f"| document path {f['load_cpu_s_document']:.2f} s, {size_text(document_peak)} ({document_peak / snap:.2f}×) "
              f"| 1/{f['load_cpu_s_document'] / f['load_cpu_s_stream']:.1f} CPU |")
        load_peak = (m["server_peak_kb"] - m["server_idle_kb"]) * 1024
        print(f"| {articles:,} | peak memory loading snapshot.json at start, above idle | {size_text(load_peak)} "
              f"| snapshot.json {size_text(snap)} | {load_peak / snap:.2f}× |")
        print(f"| {articles:,} | catalogue views, once per snapshot ({int(f['stock_lines']):,} stock lines) "
              f"| {f['views_ns_per_line']:.0f} ns/line ({f['views_build_s'] * 1e3:.0f} ms) "
              f"| per-request path {f['per_request_ns_per_line']:.0f} ns/line ({f['per_request_s'] * 1e3:.0f} ms) "
              f"| 1/{f['per_request_ns_per_line'] / f['views_ns_per_line']:.1f} |")
    window = args.build / "bench/bench_window"
    if window.exists():
        # The window's refresh after a reading, as its own benchmark measures it (with its counters).
        say("==> The window")
        result = subprocess.run([str(window), "--benchmark_format=json"], capture_output=True, text=True,
                                env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        if result.returncode == 0:
            print()
            print("| window benchmark | CPU ms | counters |")
            print("|---|---|---|")
            for entry in json.loads(result.stdout).get("benchmarks", []):
                counters = {k: v for k, v in entry.items() if k not in (
                    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
                    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit")}
                scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry.get("time_unit", "ns")]
                shown = ", ".join(f"{k} {v:,.1f}" if isinstance(v, float) else f"{k} {v}" for k, v in counters.items())
                print(f"| {entry['name']} | {entry['cpu_time'] * scale:,.1f} | {shown} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
