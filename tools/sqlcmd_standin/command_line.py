"""Command line: sqlcmd's options, the call log, the output streams and the entry point."""

from __future__ import annotations

import json
import os
import re
import sys
import time

from .connection import Settings, connect, current_time, sample_folder
from .errors import SqlError, ToolError
from .run import format_result, run_batch


class Options:
    def __init__(self):
        self.server = None
        self.user = None
        self.password = None
        self.trusted = False
        self.database = None
        self.abort_on_error = False
        self.errors_to_stderr = None
        self.codepage = None
        self.trim = False
        self.separator = " "
        self.query = None
        self.query_then_stdin = None
        self.input_files = []
        self.output_file = None
        self.headers = True
        self.quoted_identifier = False


WITH_VALUE = set("SUPdlthswqQiofvaHyYAkKNMGzZ")
FLAGS = set("ECbWIeXxpRuj")


def parse_args(argv):
    opts = Options()
    i = 0
    while i < len(argv):
        arg = argv[i]
        if not arg.startswith(("-", "/")) or len(arg) < 2:
            raise ToolError(f"Sqlcmd: '{arg}': Unexpected argument. Argument values "
                            f"containing spaces must be enclosed in quotation marks.")
        letter, rest = arg[1], arg[2:]
        if letter == "?":
            raise ToolError("usage: sqlcmd [-S server] [-E | -U login] [-d database] "
                            "[-Q \"query\"] [-W] [-s col_separator] [-b] [-r 0|1] "
                            "[-f codepage] [-C]")
        if letter == "r":
            value = rest
            if not value and i + 1 < len(argv) and argv[i + 1] in ("0", "1"):
                i += 1
                value = argv[i]
            opts.errors_to_stderr = value or "0"
            i += 1
            continue
        if letter in FLAGS and not rest:
            if letter == "E":
                opts.trusted = True
            elif letter == "b":
                opts.abort_on_error = True
            elif letter == "W":
                opts.trim = True
            elif letter == "I":
                opts.quoted_identifier = True
            i += 1
            continue
        if letter not in WITH_VALUE:
            raise ToolError(f"Sqlcmd: '{arg}': Unknown Option. Enter '-?' for help.")
        if rest:
            value = rest
        else:
            if i + 1 >= len(argv):
                raise ToolError(f"Sqlcmd: '{arg}': Missing argument. Enter '-?' for help.")
            i += 1
            value = argv[i]
        i += 1
        if letter == "S":
            opts.server = value
        elif letter == "U":
            opts.user = value
        elif letter == "P":
            opts.password = value
        elif letter == "d":
            opts.database = value
        elif letter == "f":
            opts.codepage = value
        elif letter == "s":
            if len(value) != 1:
                raise ToolError(f"Sqlcmd: '-s {value}': Unexpected argument. "
                                f"Enter '-?' for help.")
            opts.separator = value
        elif letter == "Q":
            opts.query = value
        elif letter == "q":
            opts.query_then_stdin = value
        elif letter == "i":
            opts.input_files.append(value)
        elif letter == "o":
            opts.output_file = value
        elif letter == "h":
            opts.headers = value.strip() != "-1"
    if opts.trusted and opts.user:
        raise ToolError("Sqlcmd: The -E and the -U/-P options are mutually exclusive.")
    return opts


def log_call(argv):
    path = os.environ.get("SQLCMD_STANDIN_LOG")
    if not path:
        return
    line = json.dumps({"argv": argv, "sqlcmdpassword": os.environ.get("SQLCMDPASSWORD")},
                      ensure_ascii=False) + "\n"
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8"))
    finally:
        os.close(fd)


class Output:
    def __init__(self, opts):
        self.opts = opts
        self.crlf = os.environ.get("SQLCMD_STANDIN_CRLF") == "1"
        self.out = []
        self.err = []

    def line(self, text=""):
        self.out.append(text)

    def error(self, text):
        # Without -r, SQL Server's messages go to standard output with the results.
        if self.opts.errors_to_stderr is None:
            self.out.extend(text.rstrip("\n").split("\n"))
        else:
            self.err.append(text)

    def flush(self):
        eol = "\r\n" if self.crlf else "\n"
        data = "".join(l + eol for l in self.out).encode("utf-8", "replace")
        if self.opts.output_file:
            from pathlib import Path    # only for -o: see connection.py on start-up time
            Path(self.opts.output_file).write_bytes(data)
        else:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        if self.err:
            text = "".join(self.err)
            if self.crlf:
                text = text.replace("\n", "\r\n")
            sys.stderr.buffer.write(text.encode("utf-8", "replace"))
            sys.stderr.buffer.flush()


def read_batches(text):
    """Batches of a script: separated by lines holding only GO."""
    batches, current = [], []
    for line in text.splitlines():
        if re.fullmatch(r"\s*go\s*", line, re.I):
            batches.append("\n".join(current))
            current = []
        else:
            current.append(line)
    if any(l.strip() for l in current):
        batches.append("\n".join(current))
    return [b for b in batches if b.strip()]


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    try:
        log_call(argv)
    except OSError as e:
        sys.stderr.write(f"Sqlcmd: Error: call log cannot be written: {e}\n")
        return 1
    try:
        opts = parse_args(argv)
    except ToolError as e:
        sys.stderr.write(str(e).rstrip("\n") + "\n")
        return 1
    out = Output(opts)
    delay = os.environ.get("SQLCMD_STANDIN_DELAY")
    if delay:
        try:
            time.sleep(float(delay))
        except ValueError:
            pass
    server = opts.server or os.environ.get("SQLCMDSERVER") or "localhost"
    try:
        settings = Settings(sample_folder())
        now = current_time()
        conn, catalog = connect(settings, opts, server)
    except ToolError as e:
        sys.stderr.write(str(e).rstrip("\n") + "\n")
        return 1
    except SqlError as e:
        out.error(e.render(server))
        out.flush()
        return 1

    if opts.query is not None:
        batches = [opts.query]
    else:
        batches = []
        if opts.query_then_stdin is not None:
            batches.append(opts.query_then_stdin)
        for f in opts.input_files:
            from pathlib import Path    # only for -i: see connection.py on start-up time
            try:
                batches.extend(read_batches(Path(f).read_text(encoding="utf-8-sig")))
            except OSError:
                sys.stderr.write(f"Sqlcmd: '{f}': Invalid filename.\n")
                return 1
        if not opts.input_files:
            batches.extend(read_batches(sys.stdin.read()))

    status = 0
    nocount = False
    first_result = True
    for batch in batches:
        try:
            for kind, value in run_batch(conn, catalog, batch, now, server,
                                         opts.quoted_identifier):
                if kind == "nocount":
                    nocount = value
                    continue
                if not first_result:
                    out.line()
                first_result = False
                for line in format_result(value, opts):
                    out.line(line)
                if not nocount:
                    count = len(value.rows)
                    out.line()
                    out.line(f"({count} ligne affectée)" if count == 1
                             else f"({count} lignes affectées)")
        except SqlError as e:
            out.error(e.render(server))
            status = 1
            if opts.abort_on_error:
                break
    out.flush()
    conn.close()
    if status and opts.abort_on_error:
        return 1
    return 0
