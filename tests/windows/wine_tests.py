#!/usr/bin/env python3
"""The Windows program and its tests under Wine (Debian's wine64), in a throwaway prefix, with Xvfb
and a tray host for the windows. Run by ./dev windows-test after ./dev windows.

1. Every Windows test executable of the cross build (build/windows/cmake/tests/test_*.exe).
2. The installed program, end to end: the installer run with /S; the sample company read through
   a Windows sqlcmd.exe (tests/windows/relay.cpp) handing each call to the Linux stand-in; the
   configuration and snapshot under %APPDATA%; passwords protected with DPAPI and read back after a
   restart; the start-with-Windows value written through reg and removed by the uninstaller; the
   three pushes to the remote stand-in; the LAN API answering curl from Linux; the window and the
   tray icon on screen (a screenshot is saved).

    wine_tests.py --tree build/windows/cmake --sdk WINSDK --setup SETUP.exe [--screenshot PNG]
                  [--only units|e2e]
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import linux_relay  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from harness import free_port, start_xvfb, stop, wait_for  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
DATABASE = "MERVANTOLE_DEMO"
MARKER = "mvsecret1:"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
INSTANCES_KEY = r"HKLM\SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\SQL"


def say(text):
    print("\033[1m--> %s\033[0m" % text, flush=True)


def win(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, what):
        print("    %s %s" % ("ok  " if ok else "FAIL", what), flush=True)
        if not ok:
            self.items.append(what)
        return ok


class Desktop:
    """Xvfb with trayer, for the windows and the tray icon."""

    def __init__(self, work):
        self.processes = []
        self.display, server = start_xvfb()
        self.processes.append(server)
        env = dict(os.environ, DISPLAY=self.display)
        self.processes.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
             "--SetDockType", "true", "--transparent", "false"], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def stop(self):
        for p in reversed(self.processes):
            stop(p)


class Wine:
    def __init__(self, prefix, display):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64", DISPLAY=display,
                        # No Mono nor Gecko installer dialog in a fresh prefix.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        for key in [k for k in self.env if k.startswith(("XDG_DATA_HOME", "QT_"))]:
            del self.env[key]

    def run(self, args, env=None, timeout=600, cwd=None, check=False):
        full = dict(self.env, **(env or {}))
        return subprocess.run([WINE] + args, env=full, cwd=cwd, timeout=timeout, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, check=check)

    def start(self, args, env=None, log=None):
        full = dict(self.env, **(env or {}))
        return subprocess.Popen([WINE] + args, env=full, stdout=log or subprocess.DEVNULL, stderr=subprocess.STDOUT)

    def boot(self):
        self.run(["wineboot", "--init"], timeout=300, check=True)
        self.wait()

    def wait(self):
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=300)

    def kill(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)

    def user_folder(self):
        found = [d for d in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*"))
                 if os.path.basename(d) != "Public"]
        return found[0]

    def reg_query(self, key, value):
        done = self.run(["reg", "query", key, "/v", value])
        return done.returncode, done.stdout.decode("utf-8", "replace")


# ---------------------------------------------------------------------------------------- units

def run_units(wine, args, relay_port, failures, logs):
    tests = sorted(glob.glob(os.path.join(args.tree, "tests", "test_*.exe")))
    if args.tests:
        tests = [t for t in tests if os.path.basename(t)[:-4] in args.tests.split(",")]
    if not tests:
        failures.check(False, "Windows test executables in %s/tests" % args.tree)
        return
    gcc = os.path.dirname(subprocess.run(["x86_64-w64-mingw32-g++-posix", "-print-file-name=libstdc++-6.dll"],
                                         stdout=subprocess.PIPE, text=True, check=True).stdout.strip())
    path = ";".join(win(p) for p in [os.path.join(args.sdk, "bin"), gcc, "/usr/x86_64-w64-mingw32/lib",
                                      os.path.join(args.tree, "tests", "relay")])
    env = {"WINEPATH": path, "QT_PLUGIN_PATH": win(os.path.join(args.sdk, "plugins")),
           "QT_QPA_PLATFORM": "offscreen", "MERVANTOLE_RELAY_PORT": str(relay_port)}
    for exe in tests:
        name = os.path.basename(exe)[:-4]
        started = time.monotonic()
        try:
            done = wine.run([win(exe), "--gtest_color=no"], env=env, cwd=args.tree, timeout=900)
            code, output = done.returncode, done.stdout
        except subprocess.TimeoutExpired as e:
            code, output = "timeout", e.stdout or b""
        with open(os.path.join(logs, name + ".log"), "wb") as f:
            f.write(output)
        text = output.decode("utf-8", "replace")
        summary = [l for l in text.splitlines() if l.startswith(("[  PASSED", "[  FAILED", "[  SKIPPED"))]
        failures.check(code == 0, "%s (%.0f s) %s" % (name, time.monotonic() - started, "; ".join(summary)))
        if code != 0:
            print("\n".join(text.splitlines()[-60:]))


# ------------------------------------------------------------------------------------------ e2e

def curl(args):
    done = subprocess.run(["curl", "-s", "-S", "--max-time", "20"] + args, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout) if done.returncode == 0 and done.stdout else None


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def run_e2e(wine, args, relay_port, failures, work, desktop):
    check = failures.check
    say("Installing with %s /S" % os.path.basename(args.setup))
    done = wine.run([win(args.setup), "/S"], timeout=300)
    wine.wait()
    user = wine.user_folder()
    installed = os.path.join(user, "AppData", "Local", "Programs", "MERVANTOLE Bridge")
    exe = os.path.join(installed, "mervantole.exe")
    check(done.returncode == 0 and os.path.isfile(exe), "installed under %LOCALAPPDATA%\\Programs without admin rights")
    check(os.path.isfile(os.path.join(installed, "data", "app.dll")), "data\\app.dll beside the exe")
    shortcut = os.path.join(user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                            "MERVANTOLE Bridge.lnk")
    check(os.path.isfile(shortcut), "Start-menu entry")
    exe_windows = "C:\\" + os.path.relpath(exe, os.path.join(wine.prefix, "drive_c")).replace("/", "\\")

    # SQL Server instances as an installed server would list them, in both registry views.
    for name, data, view in (("MSSQLSERVER", "MSSQL16.MSSQLSERVER", "/reg:64"), ("SAGE100C", "MSSQL16.SAGE100C", "/reg:64"),
                             ("COMPTA", "MSSQL12.COMPTA", "/reg:32")):
        wine.run(["reg", "add", INSTANCES_KEY, "/v", name, "/t", "REG_SZ", "/d", data, "/f", view], check=True)

    # The remote stand-in. Plain HTTP: under Wine 8 no test certificate can be made trusted (its
    # root store is rebuilt from the Linux system's certificates at each start and ignores the
    # Windows Root stores; a CA given to Qt's Schannel backend is refused too), see the README.
    record = os.path.join(work, "requests.jsonl")
    server = subprocess.Popen([PYTHON, os.path.join(ROOT, "tools", "remote_standin.py"), "--port", "0",
                               "--record", record], stdout=subprocess.PIPE, text=True)
    processes = [server]
    try:
        first = server.stdout.readline().split()
        server_url = first[1]
        check(server_url.startswith("http://"), "remote stand-in at %s" % server_url)

        sample = os.path.join(work, "sample")
        subprocess.run([PYTHON, os.path.join(ROOT, "tools", "sample_company.py"), "--out", sample, "--variant", DATABASE],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        folder = os.path.join(user, "AppData", "Roaming", "mervantole", "mervantole_bridge")
        os.makedirs(folder, exist_ok=True)
        lan_port = free_port()
        passwords = {"password": "SageDemo2026", "account_password": "ab12",
                     "cash_password": "caisse-e2e-secret", "transit_password": "transit-e2e-secret"}
        config = {
            "server": "localhost\\SAGE100C", "database": DATABASE, "windows_auth": False,
            "username": "sage", "password": passwords["password"], "vps_url": server_url,
            "account": "Magasin", "account_password": passwords["account_password"],
            "cash_enabled": True, "cash_account": "caisse.e2e", "cash_password": passwords["cash_password"],
            "transit_enabled": True, "transit_account": "transit.e2e", "transit_password": passwords["transit_password"],
            "interval_seconds": 3600, "auto_sync": True, "launch_at_startup": True,
            "lan_enabled": True, "lan_port": lan_port,
        }
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)

        relay_log = os.path.join(work, "relay.jsonl")
        standin_log = os.path.join(work, "standin.jsonl")
        env = {"WINEPATH": win(os.path.join(args.tree, "tests", "relay")),
               "MERVANTOLE_RELAY_PORT": str(relay_port), "MERVANTOLE_RELAY_LOG": win(relay_log),
               "MERVANTOLE_SAMPLE_DIR": sample, "SQLCMD_STANDIN_LOG": standin_log}

        def pushes(path):
            return [r for r in read_lines(record) if r["method"] == "POST" and r["path"] == path]

        def start():
            log = open(os.path.join(work, "bridge-%d.log" % len(processes)), "wb")
            bridge = wine.start([exe_windows], env=env, log=log)
            processes.append(bridge)
            return bridge

        say("First start of the installed program")
        started = time.monotonic()
        bridge = start()
        snapshot_path = os.path.join(folder, "snapshot.json")

        def snapshot():
            try:
                with open(snapshot_path, encoding="utf-8") as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None

        stored = wait_for(snapshot, "snapshot.json under %APPDATA%", 180, pause=0.3)
        check(stored["company"] == DATABASE, "snapshot.json under %%APPDATA%%\\mervantole\\mervantole_bridge (%.0f s)"
              % (time.monotonic() - started))
        counts = (len(stored["articles"]), len(stored["stocks"]), len(stored["depots"]), len(stored["mouvements"]))
        check(counts == (300, 489, 3, 276), "sample company read through sqlcmd.exe: articles, stock lines, depots, "
              "movements = %s" % (counts,))

        wait_for(lambda: pushes("/api/v1/transit/bridge/snapshot"), "the three pushes", 120, pause=0.3)
        stock = pushes("/api/v1/bridge/snapshot")
        cash = pushes("/api/v1/caisse/bridge/snapshot")
        transit = pushes("/api/v1/transit/bridge/snapshot")
        check(len(stock) == 1 and stock[0]["headers"]["X-Account"] == "magasin"
              and json.loads(stock[0]["body"])["company"] == DATABASE, "stock push")
        check(len(cash) == 1 and cash[0]["headers"]["X-Account"] == "caisse.e2e", "cash push")
        check(len(transit) == 1 and transit[0]["headers"]["X-Account"] == "transit.e2e", "transit push")

        lan = "http://127.0.0.1:%d" % lan_port
        health = curl([lan + "/health"])
        check(bool(health) and health.get("status") == "online" and health.get("company") == DATABASE,
              "LAN API /health answers curl from Linux")
        login = curl(["-X", "POST", lan + "/api/v1/auth/login", "-H", "Content-Type: application/json",
                      "-d", json.dumps({"username": "magasin", "password": "ab12"})])
        token = (login or {}).get("token")
        articles = curl([lan + "/api/v1/articles?depot=1", "-H", "Authorization: Bearer %s" % token]) if token else None
        check(bool(articles) and articles.get("total", 0) > 0, "LAN API login and article list")

        code, out = wine.reg_query(RUN_KEY, "MERVANTOLE")
        expected_run = '"%s" --background' % exe_windows
        check(code == 0 and expected_run.lower() in out.lower(), "Run value written through reg: %s" % expected_run)

        # The arguments as sqlcmd.exe received them, once Windows quoting and splitting are done.
        relayed = [c for c in read_lines(relay_log) if c["program"].lower() == "sqlcmd"]
        prefix = ["-S", "localhost\\SAGE100C", "-C", "-U", "sage", "-d"]
        tail = ["-b", "-r", "1", "-f", "65001", "-W", "-s", "|", "-Q"]
        shaped = all(c["argv"][:6] == prefix and c["argv"][7:16] == tail and len(c["argv"]) == 17
                     and c["argv"][16].startswith("SET NOCOUNT ON; ") for c in relayed)
        check(bool(relayed) and shaped, "%d sqlcmd calls, each with its arguments intact after Windows quoting"
              % len(relayed))
        calls = read_lines(standin_log)
        check(bool(calls) and all(c.get("sqlcmdpassword") == passwords["password"] for c in calls),
              "SQLCMDPASSWORD carried to sqlcmd, never on its command line")

        # The window and the tray icon.
        window = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "^MERVANTOLE Bridge$"],
                                                 env=dict(os.environ, DISPLAY=desktop.display),
                                                 stdout=subprocess.PIPE, text=True).stdout.split(), "the window", 60,
                          pause=0.3)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window[0]], env=dict(os.environ, DISPLAY=desktop.display),
                                  stdout=subprocess.PIPE, text=True).stdout
        check(bool(window), "window « MERVANTOLE Bridge » shown: %s" % " ".join(geometry.split()[3:]))
        time.sleep(3)
        if args.screenshot:
            os.makedirs(os.path.dirname(os.path.abspath(args.screenshot)), exist_ok=True)
            shot = subprocess.run(["import", "-window", "root", args.screenshot],
                                  env=dict(os.environ, DISPLAY=desktop.display))
            check(shot.returncode == 0, "screenshot saved to %s" % args.screenshot)

        # Passwords typed in clear are protected at the next save: « Lire et envoyer » saves first.
        # It is the first filled dark button met going down the right end of the first form card.
        xdo = dict(os.environ, DISPLAY=desktop.display)
        column = subprocess.run(["import", "-window", "root", "-crop", "1x560+1150+300", "txt:-"], env=xdo,
                                stdout=subprocess.PIPE, text=True).stdout
        button_y = None
        for line in column.splitlines()[1:]:
            place, _, rest = line.partition(":")
            rgb = rest.split("(")[1].split(")")[0].split(",")[:3] if "(" in rest else []
            r, g, b = (float(v.strip().rstrip("%")) for v in rgb) if len(rgb) == 3 else (255, 255, 255)
            if max(r, g, b) > 255:  # 16-bit depth
                r, g, b = r / 257, g / 257, b / 257
            if b > 90 and r < 60 and g < 110:
                button_y = 300 + int(place.split(",")[1]) + 12
                break
        check(button_y is not None, "« Lire et envoyer » found on screen")
        subprocess.run(["xdotool", "mousemove", "1150", str(button_y or 0), "click", "1"], env=xdo)

        def saved():
            try:
                with open(os.path.join(folder, "config.json"), encoding="utf-8") as f:
                    values = json.load(f)
            except (OSError, ValueError):
                return None
            return values if all(str(values.get(k, "")).startswith(MARKER) for k in passwords) else None

        try:
            stored_config = wait_for(saved, "config.json saved with protected passwords", 60, pause=0.3)
            clear = [k for k, v in passwords.items() if v in json.dumps(stored_config)]
            check(not clear, "passwords saved DPAPI-protected (%s)" % ", ".join(sorted(passwords)))
        except AssertionError as error:
            check(False, str(error))
        wait_for(lambda: len(pushes("/api/v1/transit/bridge/snapshot")) >= 2, "the pushes of « Lire et envoyer »", 120, pause=0.3)

        say("Restart: the protected passwords are read back")
        calls_before = len(read_lines(standin_log))
        wine.run(["taskkill", "/f", "/im", "mervantole.exe"], timeout=60)
        bridge.wait(timeout=60)
        os.remove(snapshot_path)
        bridge = start()
        wait_for(lambda: len(pushes("/api/v1/transit/bridge/snapshot")) >= 3, "the pushes after the restart", 240, pause=0.3)
        after = read_lines(standin_log)[calls_before:]
        check(bool(after) and all(c.get("sqlcmdpassword") == passwords["password"] for c in after),
              "after a restart the SQL password comes back from its DPAPI form")
        stock = pushes("/api/v1/bridge/snapshot")
        check(len(stock) == 3 and stock[-1]["headers"].get("X-Account-Password") == len(passwords["account_password"]),
              "after a restart the account password comes back from its DPAPI form")
        wine.run(["taskkill", "/f", "/im", "mervantole.exe"], timeout=60)
        bridge.wait(timeout=60)

        say("Uninstalling with uninstall.exe /S")
        wine.run([win(os.path.join(installed, "uninstall.exe")), "/S"], timeout=300)
        wine.wait()
        wait_for(lambda: not os.path.exists(exe), "the uninstaller", 60, pause=0.3)
        code, _ = wine.reg_query(RUN_KEY, "MERVANTOLE")
        check(code != 0, "uninstaller removed the Run value")
        check(not os.path.exists(shortcut) and not os.path.exists(installed), "uninstaller removed the files and the entry")
    finally:
        for p in processes:
            stop(p)
        server.stdout.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", required=True)
    parser.add_argument("--sdk", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--only", choices=["units", "e2e"])
    parser.add_argument("--keep", action="store_true", help="keep the prefix and logs")
    parser.add_argument("--tests", help="only these test executables, by name, comma-separated")
    args = parser.parse_args()
    args.tree, args.sdk, args.setup = (os.path.abspath(p) for p in (args.tree, args.sdk, args.setup))

    work = tempfile.mkdtemp(prefix="mervantole-wine-")
    logs = os.path.join(args.tree, "wine-logs")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    failures = Failures()
    desktop = Desktop(work)
    wine = Wine(os.path.join(work, "prefix"), desktop.display)
    relay = linux_relay.start(wine.prefix)
    try:
        started = time.monotonic()
        say("Fresh Wine prefix")
        wine.boot()
        print("    prefix ready in %.0f s" % (time.monotonic() - started))
        if args.only in (None, "units"):
            say("Windows test executables")
            begin = time.monotonic()
            run_units(wine, args, relay.server_address[1], failures, logs)
            print("    units: %.0f s" % (time.monotonic() - begin))
        if args.only in (None, "e2e"):
            say("The installed program, end to end")
            begin = time.monotonic()
            run_e2e(wine, args, relay.server_address[1], failures, work, desktop)
            print("    end to end: %.0f s" % (time.monotonic() - begin))
        print("Wine tests: %.0f s in all; logs in %s" % (time.monotonic() - started, logs))
    except Exception as error:  # noqa: BLE001 - reported as a failure with its text
        failures.check(False, "%s: %s" % (type(error).__name__, error))
    finally:
        relay.shutdown()
        wine.kill()
        desktop.stop()
        if args.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures.items:
        print("FAILED: %s" % "; ".join(failures.items))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
