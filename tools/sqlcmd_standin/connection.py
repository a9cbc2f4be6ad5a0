"""The server side of a call: the sample folder's settings, the login checks and the
connection to the database's SQLite file."""

from __future__ import annotations

import datetime as dt
import json
import os
import sqlite3

from .catalog import Catalog
from .errors import SqlError, ToolError
from .sqlite_functions import register_functions
from .values import parse_datetime


SYSTEM_DATABASES = [("master", 1), ("tempdb", 2), ("model", 3), ("msdb", 4)]

# The program starts once per statement, and importing pathlib (with the urllib.parse and
# ipaddress it brings) costs more than the whole engine: paths here are strings, written as
# pathlib writes a POSIX path so that every message keeps its text.
_URI_SAFE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-~/")


def path_text(path):
    """A POSIX path as pathlib prints it: repeated and trailing slashes and '.' parts dropped
    (exactly two leading slashes stay, as POSIX allows)."""
    root = ""
    if path.startswith("/"):
        rest = path.lstrip("/")
        root = "//" if len(path) - len(rest) == 2 else "/"
        path = rest
    return root + "/".join(p for p in path.split("/") if p and p != ".") or "."


def child_path(folder, name):
    """`folder` / `name` as pathlib joins them, for a folder written by path_text."""
    if folder == ".":
        return name
    return folder + name if folder.endswith("/") else folder + "/" + name


def path_stem(name):
    """A file name without its last suffix, as pathlib's stem ('.sqlite' has none)."""
    dot = name.rfind(".")
    return name[:dot] if 0 < dot < len(name) - 1 else name


def file_uri(path):
    """The file: URI of an absolute path, percent-encoded as pathlib's as_uri does."""
    return "file://" + "".join(chr(b) if b in _URI_SAFE else f"%{b:02X}"
                               for b in os.fsencode(path))


def sqlite_files(folder):
    """Names of the folder's *.sqlite entries in directory order, as pathlib's glob gives
    them (nothing when the folder is gone or cannot be listed)."""
    if not os.path.isdir(folder):
        return []
    try:
        with os.scandir(folder) as entries:
            return [e.name for e in entries if e.name.endswith(".sqlite")]
    except PermissionError:
        return []


class Settings:
    def __init__(self, folder):
        self.folder = path_text(os.fspath(folder))
        path = child_path(self.folder, "standin.json")
        try:
            with open(path, encoding="utf-8") as settings_file:
                data = json.loads(settings_file.read())
        except FileNotFoundError:
            raise ToolError(f"Sqlcmd: Error: sample folder not prepared: {path} is missing "
                            f"(run tools/sample_company.py --out {self.folder}).") from None
        except (OSError, ValueError) as e:
            raise ToolError(f"Sqlcmd: Error: {path} cannot be read: {e}") from None
        self.servers = [str(s) for s in data.get("servers", [])]
        self.logins = {str(k): str(v) for k, v in (data.get("logins") or {}).items()}
        self.windows_auth = bool(data.get("windows_auth", True))
        self.offline = {str(n).lower() for n in data.get("offline", [])}

    def databases(self):
        """[(name, database_id, state_desc)] as sys.databases lists them."""
        stems = sorted((path_stem(n) for n in sqlite_files(self.folder)), key=str.lower)
        out = [(n, i, "ONLINE") for n, i in SYSTEM_DATABASES]
        next_id = 5
        for stem in stems:
            if stem.lower() in {n for n, _ in SYSTEM_DATABASES}:
                continue
            out.append((stem, next_id, "OFFLINE" if stem.lower() in self.offline
                        else "ONLINE"))
            next_id += 1
        return out


def sample_folder():
    env = os.environ.get("MERVANTOLE_SAMPLE_DIR")
    if env:
        return path_text(env)
    # The engine is a package beside the sqlcmd script: tools/sqlcmd_standin/.
    tools = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    return child_path(child_path(path_text(os.path.dirname(tools)), "build"), "sample")


def current_time():
    fixed = os.environ.get("SQLCMD_STANDIN_NOW")
    if fixed:
        try:
            return parse_datetime(fixed.replace("T", " "))
        except SqlError:
            raise ToolError(f"Sqlcmd: Error: SQLCMD_STANDIN_NOW is not a date: {fixed}")
    return dt.datetime.now()


LOGIN_TIMEOUT = (
    "Sqlcmd: Error: Microsoft ODBC Driver 18 for SQL Server : Login timeout expired.\n"
    "Sqlcmd: Error: Microsoft ODBC Driver 18 for SQL Server : A network-related or "
    "instance-specific error has occurred while establishing a connection to SQL Server. "
    "Server is not found or not accessible. Check if instance name is correct and if SQL "
    "Server is configured to allow remote connections. For more information see SQL Server "
    "Books Online..\n")


def connect(settings, opts, server):
    """(sqlite connection, catalog) after the login checks; raises SqlError or ToolError."""
    if not any(s.lower() == server.lower() for s in settings.servers):
        raise ToolError(LOGIN_TIMEOUT)
    if opts.user is not None:
        password = opts.password if opts.password is not None else \
            os.environ.get("SQLCMDPASSWORD")
        expected = None
        for login, secret in settings.logins.items():
            if login.lower() == opts.user.lower():
                expected = secret
        if expected is None or password is None or password != expected:
            raise SqlError(18456, f"Échec de l'ouverture de session de l'utilisateur "
                                  f"'{opts.user}'.", level=14, state=1)
    elif not settings.windows_auth:
        who = os.environ.get("USERNAME") or os.environ.get("USER") or "utilisateur"
        raise SqlError(18456, f"Échec de l'ouverture de session de l'utilisateur "
                              f"'{server.split(chr(92))[0].upper()}\\{who}'.",
                       level=14, state=1)
    wanted = opts.database or "master"
    databases = settings.databases()
    match = [d for d in databases if d[0].lower() == wanted.lower()]
    if not match:
        raise SqlError(4060, f'Impossible d\'ouvrir la base de données "{wanted}" demandée '
                             f'par la connexion. La connexion a échoué.', level=11, state=1)
    name, db_id, state = match[0]
    if state != "ONLINE":
        raise SqlError(942, f'Impossible d\'ouvrir la base de données "{name}" car elle est '
                            f'hors connexion.', level=14, state=4)
    if db_id <= 4:
        conn = sqlite3.connect(":memory:")
    else:
        path = path_text(os.path.realpath(child_path(settings.folder, f"{name}.sqlite")))
        conn = sqlite3.connect(file_uri(path) + "?mode=ro", uri=True, timeout=10)
    register_functions(conn)
    return conn, Catalog(conn, name, databases)
