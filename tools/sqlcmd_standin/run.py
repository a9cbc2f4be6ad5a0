"""Running a batch: parse, translate, execute, and the lines sqlcmd prints per result."""

from __future__ import annotations

import sqlite3

from .errors import SqlError
from .parser import Parser
from .sqlite_functions import pending_errors
from .syntax import SetOption
from .translation import Translator
from .values import make_formatter


class Result:
    def __init__(self, names, types, rows):
        self.names = names
        self.types = types
        self.rows = rows


def run_batch(conn, catalog, text, now, server, quoted_identifier=False):
    """Yields ('result', Result) or ('nocount', bool) in order; raises SqlError."""
    statements = Parser(text, quoted_identifier).batch()
    for stmt in statements:
        if isinstance(stmt, SetOption):
            if stmt.option == "NOCOUNT":
                yield ("nocount", stmt.value == "ON")
            continue
        translator = Translator(catalog, now, server)
        translated = translator.select(stmt)
        sql = translated.sql()
        del pending_errors[:]
        try:
            rows = conn.execute(sql).fetchall()
        except sqlite3.Error as e:
            if pending_errors:
                raise pending_errors[0] from None
            raise SqlError(8624, f"Erreur interne du processeur de requêtes "
                                 f"(SQLite : {e}).", line=stmt.tok.line) from None
        yield ("result", Result(translated.names, translated.types, rows))


def format_result(result, options):
    """Lines printed by sqlcmd for one result set, before the row count."""
    sep = options.separator
    formatters = [make_formatter(t) for t in result.types]
    lines = []
    if options.trim:
        if options.headers:
            lines.append(sep.join(result.names))
            lines.append(sep.join("-" * len(n) for n in result.names))
        for row in result.rows:
            lines.append(sep.join(f(v).rstrip(" ") for f, v in zip(formatters, row)))
        return lines
    widths = [max(len(n), t.display_width()) for n, t in zip(result.names, result.types)]
    right = [t.is_number for t in result.types]
    if options.headers:
        lines.append(sep.join(n.ljust(w) for n, w in zip(result.names, widths)))
        lines.append(sep.join("-" * w for w in widths))
    for row in result.rows:
        fields = []
        for f, v, w, r in zip(formatters, row, widths, right):
            text = f(v)
            fields.append(text.rjust(w) if r else text.ljust(w))
        lines.append(sep.join(fields))
    return lines
