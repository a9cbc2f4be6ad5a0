"""Engine of the sample-company ``sqlcmd``.

SQL Server cannot run on a development machine, so the bridge's tests and
demos talk to this program instead: it takes the command line of Microsoft's
``sqlcmd`` (the options the bridge passes), checks the server, the login and
the database against ``standin.json`` in the sample folder, translates the
T-SQL ``SELECT`` it is given into SQLite over ``<DATABASE>.sqlite`` and prints
the result exactly as ``sqlcmd -W -s "|"`` does.  Nothing is canned: every
statement is parsed, its names are bound against the SQLite schema (unknown
tables and columns fail with SQL Server's own messages, in French, as a French
server writes them) and it runs on the data as it is at that moment.

The T-SQL understood is the subset a reader of a Sage 100c company needs:
``SELECT [DISTINCT] [TOP n]`` with joins, ``OUTER APPLY`` over a one-row
aggregate or ``TOP 1`` subquery, ``CROSS APPLY (VALUES ...)``, ``WHERE``,
``GROUP BY``/``HAVING``, ``ORDER BY``, ``CASE``, the usual scalar functions
(``ISNULL``, ``RTRIM``, ``REPLACE``, ``CONVERT`` with date styles, ``DATEADD``,
``GETDATE`` ...), ``INFORMATION_SCHEMA.COLUMNS``/``TABLES`` and
``sys.databases``.  Anything else is reported as the syntax error SQL Server
would give for a statement it cannot read.
"""

from __future__ import annotations

import datetime as dt
import json
import math
import os
import re
import sqlite3
import sys
import time
from pathlib import Path

# --------------------------------------------------------------------------
# Errors in SQL Server's form


class SqlError(Exception):
    """An error as SQL Server reports it: number, level, state, line, text."""

    def __init__(self, number, text, level=16, state=1, line=1):
        super().__init__(text)
        self.number = number
        self.text = text
        self.level = level
        self.state = state
        self.line = line

    def render(self, server):
        return (f"Msg {self.number}, Level {self.level}, State {self.state}, "
                f"Server {server}, Line {self.line}\n{self.text}\n")


class ToolError(Exception):
    """An error of the client tool itself (options, connection): printed as is."""


def err_object(name, line=1):
    return SqlError(208, f"Nom d'objet '{name}' non valide.", line=line)


def err_column(name, line=1):
    return SqlError(207, f"Nom de colonne non valide : '{name}'.", line=line)


def err_ambiguous(name, line=1):
    return SqlError(209, f"Nom de colonne ambigu : '{name}'.", line=line)


def err_unbound(name, line=1):
    return SqlError(4104, f'L\'identificateur en plusieurs parties "{name}" '
                          f'ne peut pas être lié.', line=line)


def err_function(name, line=1):
    return SqlError(195, f"'{name}' n'est pas un nom de fonction intégrée reconnu.",
                    line=line, level=15, state=10)


def err_arg_count(name, count, line=1):
    return SqlError(174, f"La fonction {name.lower()} requiert {count} argument(s).",
                    line=line, level=15)


def err_conversion(value, type_name, source="varchar"):
    return SqlError(245, f"Échec de la conversion de la valeur {source} '{value}' "
                         f"en type de données {type_name}.")


def err_date_conversion():
    return SqlError(241, "Échec de la conversion de la date et/ou de l'heure à partir "
                         "d'une chaîne de caractères.")


# --------------------------------------------------------------------------
# SQL Server types


STRING_KINDS = ("char", "varchar", "nchar", "nvarchar", "text", "ntext")
INT_KINDS = ("bit", "tinyint", "smallint", "int", "bigint")
EXACT_KINDS = ("numeric", "decimal", "money", "smallmoney")
FLOAT_KINDS = ("real", "float")
DATE_KINDS = ("date", "smalldatetime", "datetime", "datetime2")

# Data type precedence of SQL Server, lowest first.
_PRECEDENCE = ["null", "char", "varchar", "nchar", "nvarchar", "text", "ntext", "bit",
               "tinyint", "smallint", "int", "bigint", "smallmoney", "money", "decimal",
               "numeric", "real", "float", "date", "smalldatetime", "datetime",
               "datetime2", "dynamic"]
_INT_PRECISION = {"bit": 1, "tinyint": 3, "smallint": 5, "int": 10, "bigint": 19}


class SqlType:
    """A SQL Server type: kind plus length (texts) or precision and scale."""

    __slots__ = ("kind", "length", "precision", "scale")

    def __init__(self, kind, length=None, precision=None, scale=None):
        self.kind = kind
        self.length = length
        self.precision = precision
        self.scale = scale

    @property
    def is_string(self):
        return self.kind in STRING_KINDS

    @property
    def is_int(self):
        return self.kind in INT_KINDS

    @property
    def is_exact(self):
        return self.kind in EXACT_KINDS

    @property
    def is_float(self):
        return self.kind in FLOAT_KINDS

    @property
    def is_number(self):
        return self.is_int or self.is_exact or self.is_float

    @property
    def is_date(self):
        return self.kind in DATE_KINDS

    def exact_parts(self):
        """(precision, scale) of this type seen as a decimal number."""
        if self.is_exact:
            if self.kind in ("money", "smallmoney"):
                return (19, 4)
            return (self.precision or 18, self.scale or 0)
        return (_INT_PRECISION.get(self.kind, 10), 0)

    def name(self):
        if self.kind in ("numeric", "decimal"):
            return f"{self.kind}({self.precision},{self.scale})"
        if self.is_string and self.length is not None:
            return f"{self.kind}({'max' if self.length < 0 else self.length})"
        return self.kind

    def display_width(self):
        """Column width that sqlcmd pads to when -W is not given."""
        if self.is_string:
            return 256 if self.length is None or self.length < 0 else self.length
        if self.is_exact:
            return (self.exact_parts()[0]) + 2
        return {"bit": 1, "tinyint": 3, "smallint": 6, "int": 11, "bigint": 20,
                "real": 14, "float": 24, "date": 10, "smalldatetime": 19,
                "datetime": 23, "datetime2": 27}.get(self.kind, 20)

    def __repr__(self):
        return f"SqlType({self.name()})"


NULL_TYPE = SqlType("null")
DYNAMIC = SqlType("dynamic")
INT = SqlType("int")
BOOL = SqlType("boolean")          # result of a search condition (never a value)


def parse_type_name(text):
    """Type from a declaration such as 'NUMERIC(24,6)' or 'varchar(69)'; None if unknown."""
    m = re.match(r"\s*(\w+)(?:\s+\w+)*\s*(?:\(\s*(\d+|max)\s*(?:,\s*(\d+)\s*)?\))?",
                 text or "", re.I)
    if not m:
        return None
    kind = m.group(1).lower()
    first, second = m.group(2), m.group(3)
    aliases = {"integer": "int", "boolean": "bit", "double": "float", "string": "varchar",
               "character": "char", "clob": "text", "timestamp": "datetime"}
    kind = aliases.get(kind, kind)
    if kind in STRING_KINDS:
        if kind in ("text", "ntext"):
            return SqlType("varchar" if kind == "text" else "nvarchar", length=-1)
        length = -1 if (first or "").lower() == "max" else int(first) if first else 1
        return SqlType(kind, length=length)
    if kind in ("numeric", "decimal"):
        precision = int(first) if first and first.isdigit() else 18
        scale = int(second) if second else 0
        return SqlType(kind, precision=precision, scale=scale)
    if kind in INT_KINDS or kind in FLOAT_KINDS or kind in DATE_KINDS or kind in (
            "money", "smallmoney"):
        return SqlType(kind)
    return None


# Sage 100c column types, for columns whose SQLite declaration says nothing.
SAGE_COLUMN_TYPES = {
    name: parse_type_name(decl) for decl, names in {
        "varchar(19)": "AR_Ref NO_RefDet AR_CodeBarre AE_CodeBarre AE_Ref",
        "varchar(69)": "AR_Design DL_Design FA_Intitule CT_Intitule D_EMailSoc D_Site "
                       "CB_Name",
        "varchar(11)": "FA_CodeFamille",
        "varchar(35)": "DE_Intitule CT_Pays D_RaisonSoc D_Profession D_Adresse "
                       "D_Complement D_Ville D_Pays CB_File",
        "varchar(13)": "DO_Piece DL_PieceBC DL_PieceBL",
        "varchar(17)": "DO_Tiers DO_Ref CT_Num",
        "varchar(9)": "D_CodePostal",
        "varchar(15)": "D_Siret",
        "varchar(7)": "D_Ape",
        "varchar(25)": "D_Identifiant",
        "varchar(21)": "D_Telephone D_Telecopie",
        "numeric(24,6)": "AR_PrixAch AR_PrixVen AS_QteSto AS_QteRes AS_QteCom AS_QteMini "
                         "AS_QteMaxi AS_MontSto NO_Qte DL_Qte DL_MontantTTC DL_MontantHT "
                         "DL_PrixUnitaire DO_TotalTTC DO_TotalHT DO_NetAPayer "
                         "DO_MontantRegle D_Capital",
        "smallint": "AR_SuiviStock AR_Sommeil AR_Nomencl DE_Principal NO_Type DO_Domaine "
                    "DO_Type DL_MvtStock CT_Type CT_Devise CB_Pos",
        "int": "DE_No cbMarq",
        "datetime": "DO_Date",
    }.items() for name in names.split()
}


def column_type(column_name, declared):
    return parse_type_name(declared) or SAGE_COLUMN_TYPES.get(column_name) or DYNAMIC


def common_type(types):
    """Result type of CASE, COALESCE ...: the highest precedence, scales merged."""
    types = [t for t in types if t is not None and t.kind != "null"]
    if not types:
        return NULL_TYPE
    best = max(types, key=lambda t: _PRECEDENCE.index(t.kind)
               if t.kind in _PRECEDENCE else len(_PRECEDENCE))
    if best.is_exact and best.kind in ("numeric", "decimal"):
        whole = max(t.exact_parts()[0] - t.exact_parts()[1] for t in types
                    if t.is_exact or t.is_int)
        scale = max(t.exact_parts()[1] for t in types if t.is_exact or t.is_int)
        return SqlType(best.kind, precision=min(38, whole + scale), scale=scale)
    if best.is_string:
        lengths = [t.length for t in types if t.is_string]
        length = -1 if any(n is None or n < 0 for n in lengths) else max(lengths)
        return SqlType(best.kind, length=length)
    return best


# --------------------------------------------------------------------------
# Values: conversions and the printed form


_DATE_RE = re.compile(r"^\s*(\d{4})-?(\d{2})-?(\d{2})"
                      r"(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?)?\s*$")


def parse_datetime(value):
    """datetime of a stored date value; raises Msg 241 when it is not one."""
    if value is None:
        return None
    if isinstance(value, dt.datetime):
        return value
    m = _DATE_RE.match(str(value))
    if not m:
        raise err_date_conversion()
    year, month, day, hour, minute, second, frac = m.groups()
    micro = int((frac or "0").ljust(6, "0")[:6])
    try:
        return dt.datetime(int(year), int(month), int(day), int(hour or 0),
                           int(minute or 0), int(second or 0), micro)
    except ValueError:
        raise err_date_conversion() from None


def canonical_datetime(value):
    """Stored date value in the comparable text form 'YYYY-MM-DD HH:MM:SS.fff'."""
    d = parse_datetime(value)
    if d is None:
        return None
    return d.strftime("%Y-%m-%d %H:%M:%S.") + f"{d.microsecond // 1000:03d}"


_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
           "Dec"]


def format_datetime_style(value, style):
    """CONVERT(varchar, datetime, style) for the usual styles."""
    d = parse_datetime(value)
    if d is None:
        return None
    ms = f"{d.microsecond // 1000:03d}"
    if style in (None, 0, 100):
        hour12 = d.hour % 12 or 12
        return (f"{_MONTHS[d.month - 1]} {d.day:>2} {d.year} "
                f"{hour12:>2}:{d.minute:02d}{'AM' if d.hour < 12 else 'PM'}")
    formats = {
        120: "%Y-%m-%d %H:%M:%S", 20: "%Y-%m-%d %H:%M:%S",
        121: "%Y-%m-%d %H:%M:%S." + ms, 21: "%Y-%m-%d %H:%M:%S." + ms,
        23: "%Y-%m-%d", 112: "%Y%m%d", 12: "%y%m%d", 103: "%d/%m/%Y", 3: "%d/%m/%y",
        104: "%d.%m.%Y", 4: "%d.%m.%y", 105: "%d-%m-%Y", 5: "%d-%m-%y",
        101: "%m/%d/%Y", 1: "%m/%d/%y", 102: "%Y.%m.%d", 2: "%y.%m.%d",
        108: "%H:%M:%S", 8: "%H:%M:%S", 24: "%H:%M:%S",
        126: "%Y-%m-%dT%H:%M:%S" + ("." + ms if d.microsecond // 1000 else ""),
        127: "%Y-%m-%dT%H:%M:%S" + ("." + ms if d.microsecond // 1000 else ""),
    }
    if style not in formats:
        raise SqlError(281, f"{style} n'est pas un numéro de style valide lors de la "
                            f"conversion de datetime en chaîne de caractères.")
    return d.strftime(formats[style])


def date_add(unit, amount, value):
    d = parse_datetime(value)
    if d is None or amount is None:
        return None
    amount = int(amount)
    unit = DATE_UNITS[unit]
    if unit in ("year", "quarter", "month"):
        months = amount * {"year": 12, "quarter": 3, "month": 1}[unit]
        total = d.year * 12 + (d.month - 1) + months
        year, month = divmod(total, 12)
        month += 1
        # SQL Server keeps the day, or takes the month's last day when it is shorter.
        last = (dt.date(year + (month == 12), month % 12 + 1, 1) - dt.timedelta(days=1)).day
        try:
            d = d.replace(year=year, month=month, day=min(d.day, last))
        except ValueError:
            raise SqlError(517, "L'ajout d'une valeur à une colonne 'datetime' a "
                                "provoqué un dépassement de capacité.") from None
    else:
        step = {"week": dt.timedelta(weeks=1), "day": dt.timedelta(days=1),
                "hour": dt.timedelta(hours=1), "minute": dt.timedelta(minutes=1),
                "second": dt.timedelta(seconds=1),
                "millisecond": dt.timedelta(milliseconds=1)}[unit]
        d = d + step * amount
    return canonical_datetime(d)


def date_diff(unit, start, end):
    a, b = parse_datetime(start), parse_datetime(end)
    if a is None or b is None:
        return None
    unit = DATE_UNITS[unit]
    if unit == "year":
        return b.year - a.year
    if unit == "quarter":
        return (b.year * 4 + (b.month - 1) // 3) - (a.year * 4 + (a.month - 1) // 3)
    if unit == "month":
        return (b.year * 12 + b.month) - (a.year * 12 + a.month)
    if unit == "week":
        # Boundaries are Sundays (SQL Server's default DATEFIRST for this count).
        sa = a.date() - dt.timedelta(days=(a.weekday() + 1) % 7)
        sb = b.date() - dt.timedelta(days=(b.weekday() + 1) % 7)
        return (sb - sa).days // 7
    if unit == "day":
        return (b.date() - a.date()).days
    seconds = {"hour": 3600, "minute": 60, "second": 1}.get(unit)
    if seconds:
        floor = {"hour": "%Y%m%d%H", "minute": "%Y%m%d%H%M", "second": "%Y%m%d%H%M%S"}
        fa = dt.datetime.strptime(a.strftime(floor[unit]), floor[unit])
        fb = dt.datetime.strptime(b.strftime(floor[unit]), floor[unit])
        return int((fb - fa).total_seconds() // seconds)
    return int((b - a).total_seconds() * 1000)


def date_part(unit, value):
    d = parse_datetime(value)
    if d is None:
        return None
    unit = DATE_UNITS[unit]
    return {"year": d.year, "quarter": (d.month - 1) // 3 + 1, "month": d.month,
            "day": d.day, "week": int(d.strftime("%U")) + 1, "hour": d.hour,
            "minute": d.minute, "second": d.second,
            "millisecond": d.microsecond // 1000}[unit]


DATE_UNITS = {}
for _unit, _names in {"year": "year yy yyyy", "quarter": "quarter qq q",
                      "month": "month mm m", "week": "week wk ww",
                      "day": "day dd d dayofyear dy y", "hour": "hour hh",
                      "minute": "minute mi n", "second": "second ss s",
                      "millisecond": "millisecond ms"}.items():
    for _name in _names.split():
        DATE_UNITS[_name] = _unit


def number_text(value, scale, leading_zero):
    """A decimal value with `scale` decimals; sqlcmd drops the zero before the point."""
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return value
    if isinstance(value, int):
        text = str(value) + ("." + "0" * scale if scale else "")
    else:
        text = f"{value:.{scale}f}"
    if text.startswith("-") and not text.strip("-0."):
        text = text[1:]
    if not leading_zero and scale:
        if text.startswith("0."):
            text = text[1:]
        elif text.startswith("-0."):
            text = "-" + text[2:]
    return text


def float_text(value, leading_zero=False):
    text = repr(float(value))
    if text.endswith(".0"):
        text = text[:-2]
    if not leading_zero:
        if text.startswith("0."):
            text = text[1:]
        elif text.startswith("-0."):
            text = "-" + text[2:]
    return text


def value_text(value, typ):
    """The text of a value converted to a character type (CONVERT/CAST, '+')."""
    if value is None:
        return None
    if typ.is_exact:
        return number_text(value, typ.exact_parts()[1], leading_zero=True)
    if typ.is_float:
        return float_text(value, leading_zero=True)
    if typ.is_int:
        return str(int(float(value))) if not isinstance(value, int) else str(value)
    if typ.is_date:
        return format_datetime_style(value, 0)
    if isinstance(value, float):
        return float_text(value, leading_zero=True)
    return str(value)


def to_number(value, typ):
    """A value converted to a numeric type; text that is no number fails as in SQL Server."""
    if value is None or isinstance(value, (int, float)):
        if typ.is_int and isinstance(value, float):
            return int(value)
        return value
    text = str(value).strip()
    if typ.is_int:
        if text == "":
            return 0
        if re.fullmatch(r"[-+]?\d+", text):
            return int(text)
        raise err_conversion(value, typ.kind)
    if re.fullmatch(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", text) and (
            typ.is_float or "e" not in text.lower()):
        return float(text)
    if typ.is_float and text == "":
        return 0.0
    raise SqlError(8114, f"Erreur de conversion du type de données varchar en {typ.kind}.")


def make_formatter(typ):
    """Function from a SQLite value to the text sqlcmd prints for a value of `typ`."""
    kind = typ.kind

    def dynamic(v):
        if v is None:
            return "NULL"
        if isinstance(v, float):
            return number_text(v, 6, leading_zero=False)
        if isinstance(v, bytes):
            return "0x" + v.hex().upper()
        return str(v)

    if typ.is_exact:
        scale = typ.exact_parts()[1]
        return lambda v: "NULL" if v is None else number_text(v, scale, leading_zero=False)
    if typ.is_int:
        def integer(v):
            if v is None:
                return "NULL"
            if isinstance(v, int):
                return str(v)
            try:
                return str(int(float(v)))
            except (TypeError, ValueError):
                return str(v)
        return integer
    if typ.is_float:
        return lambda v: "NULL" if v is None else float_text(v)
    if typ.is_date:
        def date_value(v):
            if v is None:
                return "NULL"
            try:
                text = canonical_datetime(v)
            except SqlError:
                return str(v)
            return {"date": text[:10], "smalldatetime": text[:16] + ":00"}.get(kind, text)
        return date_value
    if typ.is_string:
        return lambda v: "NULL" if v is None else (v if isinstance(v, str) else dynamic(v))
    return dynamic


# --------------------------------------------------------------------------
# Tokens


RESERVED = set("""
ADD ALL ALTER AND ANY AS ASC AUTHORIZATION BACKUP BEGIN BETWEEN BREAK BROWSE BULK BY
CASCADE CASE CHECK CHECKPOINT CLOSE CLUSTERED COALESCE COLLATE COLUMN COMMIT COMPUTE
CONSTRAINT CONTAINS CONTAINSTABLE CONTINUE CONVERT CREATE CROSS CURRENT CURRENT_DATE
CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER CURSOR DATABASE DBCC DEALLOCATE DECLARE
DEFAULT DELETE DENY DESC DISK DISTINCT DISTRIBUTED DOUBLE DROP DUMP ELSE END ERRLVL
ESCAPE EXCEPT EXEC EXECUTE EXISTS EXIT EXTERNAL FETCH FILE FILLFACTOR FOR FOREIGN
FREETEXT FREETEXTTABLE FROM FULL FUNCTION GOTO GRANT GROUP HAVING HOLDLOCK IDENTITY
IDENTITY_INSERT IDENTITYCOL IF IN INDEX INNER INSERT INTERSECT INTO IS JOIN KEY KILL
LEFT LIKE LINENO LOAD MERGE NATIONAL NOCHECK NONCLUSTERED NOT NULL NULLIF OF OFF
OFFSETS ON OPEN OPENDATASOURCE OPENQUERY OPENROWSET OPENXML OPTION OR ORDER OUTER OVER
PERCENT PIVOT PLAN PRECISION PRIMARY PRINT PROC PROCEDURE PUBLIC RAISERROR READ
READTEXT RECONFIGURE REFERENCES REPLICATION RESTORE RESTRICT RETURN REVERT REVOKE RIGHT
ROLLBACK ROWCOUNT ROWGUIDCOL RULE SAVE SCHEMA SECURITYAUDIT SELECT SESSION_USER SET
SETUSER SHUTDOWN SOME STATISTICS SYSTEM_USER TABLE TABLESAMPLE TEXTSIZE THEN TO TOP
TRAN TRANSACTION TRIGGER TRUNCATE TRY_CONVERT TSEQUAL UNION UNIQUE UNPIVOT UPDATE
UPDATETEXT USE USER VALUES VARYING VIEW WAITFOR WHEN WHERE WHILE WITH WRITETEXT
""".split())


class Tok:
    __slots__ = ("kind", "text", "value", "line", "pos")

    def __init__(self, kind, text, value, line, pos):
        self.kind = kind      # word, qid, str, nstr, num, var, op, eof
        self.text = text      # as written
        self.value = value    # word: upper case; qid/str: content; num: text
        self.line = line
        self.pos = pos

    def __repr__(self):
        return f"Tok({self.kind},{self.text!r})"


_SIMPLE_TOKEN = re.compile(r"""
   (?P<ws>\s+)
 | (?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)
 | (?P<var>@@?[\w@#$]*)
 | (?P<word>[^\W\d][\w@#$]*|[#][\w@#$]*)
 | (?P<op><>|!=|<=|>=|!<|!>|[-+*/%=<>(),.;~&|^])
""", re.X | re.UNICODE)


def tokenize(text, quoted_identifier=False):
    toks = []
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        start, start_line = i, line
        if text.startswith("--", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            depth, j = 1, i + 2
            while j < n and depth:
                if text.startswith("/*", j):
                    depth, j = depth + 1, j + 2
                elif text.startswith("*/", j):
                    depth, j = depth - 1, j + 2
                else:
                    j += 1
            if depth:
                raise SqlError(113, "Marque de fin de commentaire '*/' manquante.", line=line)
            line += text.count("\n", i, j)
            i = j
            continue
        if c in "'" or (c in "Nn" and text.startswith("'", i + 1)):
            j = i + (2 if c in "Nn" else 1)
            parts = []
            while True:
                k = text.find("'", j)
                if k < 0:
                    raise SqlError(105, "Guillemets non fermés après la chaîne de caractères "
                                        f"'{''.join(parts) + text[j:]}'.", line=line)
                parts.append(text[j:k])
                if text.startswith("''", k):
                    parts.append("'")
                    j = k + 2
                    continue
                j = k + 1
                break
            value = "".join(parts)
            line += text.count("\n", i, j)
            toks.append(Tok("nstr" if c in "Nn" else "str", text[i:j], value, start_line, start))
            i = j
            continue
        if c == "[" or (c == '"' and quoted_identifier):
            close = "]" if c == "[" else '"'
            j, parts = i + 1, []
            while True:
                k = text.find(close, j)
                if k < 0:
                    raise SqlError(105, "Guillemets non fermés après la chaîne de caractères "
                                        f"'{text[i + 1:]}'.", line=line)
                parts.append(text[j:k])
                if text.startswith(close * 2, k):
                    parts.append(close)
                    j = k + 2
                    continue
                j = k + 1
                break
            toks.append(Tok("qid", text[i:j], "".join(parts), start_line, start))
            line += text.count("\n", i, j)
            i = j
            continue
        if c == '"':
            # QUOTED_IDENTIFIER is off in sqlcmd unless -I: "..." is a string.
            j, parts = i + 1, []
            while True:
                k = text.find('"', j)
                if k < 0:
                    raise SqlError(105, "Guillemets non fermés après la chaîne de caractères "
                                        f"'{text[i + 1:]}'.", line=line)
                parts.append(text[j:k])
                if text.startswith('""', k):
                    parts.append('"')
                    j = k + 2
                    continue
                j = k + 1
                break
            toks.append(Tok("str", text[i:j], "".join(parts), start_line, start))
            line += text.count("\n", i, j)
            i = j
            continue
        m = _SIMPLE_TOKEN.match(text, i)
        if not m:
            raise SqlError(102, f"Syntaxe incorrecte vers '{c}'.", line=line)
        kind = m.lastgroup
        word = m.group()
        i = m.end()
        if kind == "ws":
            line += word.count("\n")
            continue
        value = word.upper() if kind in ("word", "var") else word
        toks.append(Tok(kind, word, value, start_line, start))
    toks.append(Tok("eof", "", "", line, n))
    return toks


# --------------------------------------------------------------------------
# Syntax tree


class Node:
    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return f"{type(self).__name__}({self.__dict__})"


class Lit(Node): pass            # value, typ
class Col(Node): pass            # parts, tok
class Star(Node): pass           # qualifier (list or None), tok
class Func(Node): pass           # name, args, tok, distinct, star
class Cast(Node): pass           # typ, expr, style, tok
class DateFn(Node): pass         # name, unit, args, tok
class Case(Node): pass           # operand, whens, default
class Binary(Node): pass         # op, left, right, tok
class Unary(Node): pass          # op, expr
class Scalar(Node): pass         # select
class Compare(Node): pass        # op, left, right
class Logic(Node): pass          # op (AND/OR), items
class Negate(Node): pass         # cond
class IsNull(Node): pass         # expr, negated
class InList(Node): pass         # expr, items, select, negated
class Like(Node): pass           # expr, pattern, escape, negated
class Between(Node): pass        # expr, low, high, negated
class Exists(Node): pass         # select
class Select(Node): pass         # see Parser.select
class TableSource(Node): pass    # parts, alias, tok
class DerivedSource(Node): pass  # select, alias, columns, tok
class ValuesSource(Node): pass   # rows, alias, columns, tok
class Join(Node): pass           # kind, source, on
class SetOption(Node): pass      # option, value


AGGREGATES = {"COUNT", "SUM", "MIN", "MAX", "AVG", "COUNT_BIG"}
TABLE_HINTS = {"NOLOCK", "READUNCOMMITTED", "READCOMMITTED", "REPEATABLEREAD",
               "SERIALIZABLE", "HOLDLOCK", "ROWLOCK", "PAGLOCK", "TABLOCK", "NOWAIT",
               "READPAST", "UPDLOCK", "XLOCK", "TABLOCKX", "NOEXPAND"}


class Parser:
    def __init__(self, text, quoted_identifier=False):
        self.toks = tokenize(text, quoted_identifier)
        self.i = 0

    # -- helpers
    def peek(self, k=0):
        return self.toks[min(self.i + k, len(self.toks) - 1)]

    def next(self):
        tok = self.toks[self.i]
        if tok.kind != "eof":
            self.i += 1
        return tok

    def at_word(self, *words, k=0):
        tok = self.peek(k)
        return tok.kind == "word" and tok.value in words

    def at_op(self, *ops, k=0):
        tok = self.peek(k)
        return tok.kind == "op" and tok.text in ops

    def accept_word(self, *words):
        if self.at_word(*words):
            return self.next()
        return None

    def accept_op(self, *ops):
        if self.at_op(*ops):
            return self.next()
        return None

    def expect_word(self, word):
        if not self.at_word(word):
            self.fail()
        return self.next()

    def expect_op(self, op):
        if not self.at_op(op):
            self.fail()
        return self.next()

    def fail(self, tok=None):
        tok = tok or self.peek()
        if tok.kind == "eof":
            prev = self.toks[self.i - 1] if self.i > 0 else tok
            tok = prev if prev.kind != "eof" else tok
        raise syntax_error(tok)

    def is_identifier(self, k=0):
        tok = self.peek(k)
        return tok.kind == "qid" or (tok.kind == "word" and tok.value not in RESERVED)

    def identifier(self):
        tok = self.peek()
        if not self.is_identifier():
            self.fail()
        self.next()
        return tok.value if tok.kind == "qid" else tok.text

    # -- batch
    def batch(self):
        statements = []
        while True:
            while self.accept_op(";"):
                pass
            if self.peek().kind == "eof":
                break
            statements.append(self.statement())
            if not (self.at_op(";") or self.peek().kind == "eof" or self.at_word("SELECT", "SET")):
                self.fail()
        return statements

    def statement(self):
        if self.at_word("SELECT"):
            return self.select()
        if self.at_word("SET"):
            return self.set_option()
        if self.at_op("("):
            # A parenthesised query is valid T-SQL; read through the brackets.
            depth = 0
            while self.accept_op("("):
                depth += 1
            sel = self.select()
            for _ in range(depth):
                self.expect_op(")")
            return sel
        self.fail()

    def set_option(self):
        self.expect_word("SET")
        tok = self.peek()
        if tok.kind != "word":
            self.fail()
        option = tok.value
        known = {"NOCOUNT", "QUOTED_IDENTIFIER", "ANSI_NULLS", "ANSI_WARNINGS",
                 "ANSI_PADDING", "ARITHABORT", "CONCAT_NULL_YIELDS_NULL", "XACT_ABORT"}
        if option not in known:
            self.fail()
        self.next()
        value = self.accept_word("ON", "OFF")
        if not value:
            self.fail()
        return SetOption(option=option, value=value.value)

    # -- SELECT
    def select(self):
        tok = self.expect_word("SELECT")
        distinct = False
        if self.accept_word("DISTINCT"):
            distinct = True
        else:
            self.accept_word("ALL")
        top = None
        if self.accept_word("TOP"):
            if self.accept_op("("):
                top = self.expr()
                self.expect_op(")")
            else:
                num = self.peek()
                if num.kind != "num":
                    self.fail()
                self.next()
                top = Lit(value=int(float(num.text)), typ=INT)
            if self.at_word("PERCENT") or self.at_word("WITH"):
                self.fail()
        items = [self.select_item()]
        while self.accept_op(","):
            items.append(self.select_item())
        if self.at_word("INTO"):
            self.fail()
        sources = []
        if self.accept_word("FROM"):
            sources = self.from_clause()
        where = group = having = None
        if self.accept_word("WHERE"):
            where = self.cond()
        if self.at_word("GROUP"):
            self.next()
            self.expect_word("BY")
            group = [self.expr()]
            while self.accept_op(","):
                group.append(self.expr())
        if self.accept_word("HAVING"):
            having = self.cond()
        order = []
        if self.at_word("ORDER"):
            self.next()
            self.expect_word("BY")
            while True:
                expr = self.expr()
                desc = False
                if self.accept_word("DESC"):
                    desc = True
                else:
                    self.accept_word("ASC")
                order.append((expr, desc))
                if not self.accept_op(","):
                    break
        if self.at_word("UNION", "EXCEPT", "INTERSECT", "FOR", "OPTION", "COMPUTE"):
            self.fail()
        return Select(distinct=distinct, top=top, items=items, sources=sources, where=where,
                      group=group, having=having, order=order, tok=tok)

    def select_item(self):
        tok = self.peek()
        if self.at_op("*"):
            self.next()
            return (Star(qualifier=None, tok=tok), None)
        # qualifier.* (one to three parts)
        k = 0
        while self.is_identifier(k) and self.at_op(".", k=k + 1):
            if self.at_op("*", k=k + 2):
                parts = []
                for _ in range(k // 2 + 1):
                    parts.append(self.identifier())
                    self.expect_op(".")
                self.expect_op("*")
                return (Star(qualifier=parts, tok=tok), None)
            k += 2
        # alias = expression
        if self.is_identifier() and self.at_op("=", k=1):
            alias = self.identifier()
            self.next()
            return (self.expr(), alias)
        if self.peek().kind == "str" and self.at_op("=", k=1):
            alias = self.next().value
            self.next()
            return (self.expr(), alias)
        expr = self.expr()
        alias = None
        if self.accept_word("AS"):
            if self.peek().kind in ("str", "nstr"):
                alias = self.next().value
            else:
                alias = self.identifier()
        elif self.is_identifier():
            alias = self.identifier()
        elif self.peek().kind == "str":
            alias = self.next().value
        return (expr, alias)

    def from_clause(self):
        sources = [Join(kind="FIRST", source=self.table_source(), on=None)]
        while True:
            if self.accept_op(","):
                sources.append(Join(kind="CROSS", source=self.table_source(), on=None))
                continue
            kind = None
            if self.at_word("JOIN"):
                kind = "INNER"
            elif self.at_word("INNER") and self.at_word("JOIN", k=1):
                self.next()
                kind = "INNER"
            elif self.at_word("LEFT", "RIGHT", "FULL"):
                kind = self.next().value
                self.accept_word("OUTER")
                if not self.at_word("JOIN"):
                    self.fail()
            elif self.at_word("CROSS") and self.at_word("JOIN", k=1):
                self.next()
                self.next()
                sources.append(Join(kind="CROSS", source=self.table_source(), on=None))
                continue
            elif self.at_word("CROSS", "OUTER") and self.peek(1).kind == "word" \
                    and self.peek(1).value == "APPLY":
                kind = "CROSS_APPLY" if self.next().value == "CROSS" else "OUTER_APPLY"
                self.next()
                sources.append(Join(kind=kind, source=self.table_source(apply=True), on=None))
                continue
            if kind is None:
                return sources
            self.expect_word("JOIN")
            source = self.table_source()
            self.expect_word("ON")
            sources.append(Join(kind=kind, source=source, on=self.cond()))

    def alias_after_source(self, required=False):
        if self.accept_word("AS"):
            return self.identifier()
        if self.is_identifier():
            return self.identifier()
        if required:
            self.fail()
        return None

    def table_source(self, apply=False):
        tok = self.peek()
        if self.accept_op("("):
            if self.at_word("SELECT"):
                sel = self.select()
                self.expect_op(")")
                alias = self.alias_after_source(required=True)
                columns = self.column_list() if self.at_op("(") else None
                return DerivedSource(select=sel, alias=alias, columns=columns, tok=tok)
            if self.accept_word("VALUES"):
                rows = [self.values_row()]
                while self.accept_op(","):
                    rows.append(self.values_row())
                self.expect_op(")")
                alias = self.alias_after_source(required=True)
                if not self.at_op("("):
                    self.fail()
                columns = self.column_list()
                return ValuesSource(rows=rows, alias=alias, columns=columns, tok=tok)
            self.fail()
        if apply:
            self.fail()
        parts = [self.identifier()]
        while self.accept_op("."):
            parts.append(self.identifier())
        if len(parts) > 4:
            self.fail()
        alias = self.alias_after_source()
        if self.at_word("WITH") and self.at_op("(", k=1):
            self.next()
            self.next()
            while True:
                hint = self.peek()
                if hint.kind != "word":
                    self.fail()
                self.next()
                if hint.value not in TABLE_HINTS:
                    raise SqlError(321, f"« {hint.text} » n'est pas un indicateur de table "
                                        f"reconnu.", level=15, line=hint.line)
                if not self.accept_op(","):
                    break
            self.expect_op(")")
        return TableSource(parts=parts, alias=alias, tok=tok)

    def values_row(self):
        self.expect_op("(")
        row = [self.expr()]
        while self.accept_op(","):
            row.append(self.expr())
        self.expect_op(")")
        return row

    def column_list(self):
        self.expect_op("(")
        names = [self.identifier()]
        while self.accept_op(","):
            names.append(self.identifier())
        self.expect_op(")")
        return names

    # -- search conditions
    def cond(self):
        items = [self.cond_and()]
        while self.accept_word("OR"):
            items.append(self.cond_and())
        return items[0] if len(items) == 1 else Logic(op="OR", items=items)

    def cond_and(self):
        items = [self.cond_not()]
        while self.accept_word("AND"):
            items.append(self.cond_not())
        return items[0] if len(items) == 1 else Logic(op="AND", items=items)

    def cond_not(self):
        if self.accept_word("NOT"):
            return Negate(cond=self.cond_not())
        return self.predicate()

    _CONTINUES_EXPR = {"+", "-", "*", "/", "%", "=", "<", ">", "<>", "!=", "<=", ">=",
                       "!<", "!>", "&", "|", "^"}

    def predicate(self):
        if self.accept_word("EXISTS"):
            self.expect_op("(")
            sel = self.select()
            self.expect_op(")")
            return Exists(select=sel)
        if self.at_op("(") and not self.at_word("SELECT", k=1):
            saved = self.i
            try:
                self.next()
                inner = self.cond()
                self.expect_op(")")
                after = self.peek()
                if not (after.kind == "op" and after.text in self._CONTINUES_EXPR) and not \
                        self.at_word("IS", "IN", "LIKE", "BETWEEN", "NOT"):
                    return inner
            except SqlError:
                pass
            self.i = saved
        left = self.expr()
        tok = self.peek()
        if tok.kind == "op" and tok.text in ("=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>"):
            self.next()
            op = {"!=": "<>", "!<": ">=", "!>": "<="}.get(tok.text, tok.text)
            return Compare(op=op, left=left, right=self.expr())
        if self.accept_word("IS"):
            negated = bool(self.accept_word("NOT"))
            self.expect_word("NULL")
            return IsNull(expr=left, negated=negated)
        negated = bool(self.accept_word("NOT"))
        if self.accept_word("IN"):
            self.expect_op("(")
            if self.at_word("SELECT"):
                sel = self.select()
                self.expect_op(")")
                return InList(expr=left, items=None, select=sel, negated=negated)
            items = [self.expr()]
            while self.accept_op(","):
                items.append(self.expr())
            self.expect_op(")")
            return InList(expr=left, items=items, select=None, negated=negated)
        if self.accept_word("LIKE"):
            pattern = self.expr()
            escape = self.expr() if self.accept_word("ESCAPE") else None
            return Like(expr=left, pattern=pattern, escape=escape, negated=negated)
        if self.accept_word("BETWEEN"):
            low = self.expr()
            self.expect_word("AND")
            high = self.expr()
            return Between(expr=left, low=low, high=high, negated=negated)
        if negated:
            self.fail()
        near = self.peek() if self.peek().kind != "eof" else self.toks[self.i - 1]
        raise SqlError(4145, "Une expression de type non booléen a été spécifiée dans un "
                             "contexte où une condition était attendue, près de "
                             f"'{token_text(near)}'.", level=15, line=near.line)

    # -- expressions
    def expr(self):
        left = self.term()
        while self.at_op("+", "-", "&", "|", "^"):
            tok = self.next()
            left = Binary(op=tok.text, left=left, right=self.term(), tok=tok)
        return left

    def term(self):
        left = self.unary()
        while self.at_op("*", "/", "%"):
            tok = self.next()
            left = Binary(op=tok.text, left=left, right=self.unary(), tok=tok)
        return left

    def unary(self):
        if self.at_op("-", "+", "~"):
            tok = self.next()
            operand = self.unary()
            if tok.text == "+":
                return operand
            if tok.text == "-" and isinstance(operand, Lit) and isinstance(
                    operand.value, (int, float)):
                return Lit(value=-operand.value, typ=operand.typ)
            return Unary(op=tok.text, expr=operand)
        return self.primary()

    def primary(self):
        tok = self.peek()
        if tok.kind == "num":
            self.next()
            return number_literal(tok.text)
        if tok.kind in ("str", "nstr"):
            self.next()
            kind = "nvarchar" if tok.kind == "nstr" else "varchar"
            return Lit(value=tok.value, typ=SqlType(kind, length=max(1, len(tok.value))))
        if tok.kind == "var":
            if tok.value == "@@SERVERNAME" or tok.value == "@@SPID":
                self.next()
                return Func(name=tok.value, args=[], tok=tok, distinct=False, star=False)
            raise SqlError(137, f'Vous devez déclarer la variable scalaire "{tok.text}".',
                           level=15, state=2, line=tok.line)
        if self.accept_op("("):
            if self.at_word("SELECT"):
                sel = self.select()
                self.expect_op(")")
                return Scalar(select=sel)
            inner = self.expr()
            self.expect_op(")")
            return inner
        if tok.kind == "word":
            word = tok.value
            if word == "NULL":
                self.next()
                return Lit(value=None, typ=NULL_TYPE)
            if word == "CASE":
                return self.case()
            if word in ("CAST", "TRY_CAST", "CONVERT", "TRY_CONVERT") and self.at_op("(", k=1):
                return self.cast()
            if word in ("DATEADD", "DATEDIFF", "DATEPART", "DATENAME") and self.at_op("(", k=1):
                return self.date_function()
            if word in ("CURRENT_TIMESTAMP",):
                self.next()
                return Func(name="GETDATE", args=[], tok=tok, distinct=False, star=False)
            if self.at_op("(", k=1) and (word not in RESERVED or word in (
                    "LEFT", "RIGHT", "NULLIF", "COALESCE")):
                return self.function_call()
        if self.is_identifier():
            parts = [self.identifier()]
            while self.accept_op("."):
                parts.append(self.identifier())
            if len(parts) > 4:
                self.fail(tok)
            return Col(parts=parts, tok=tok)
        self.fail()

    def function_call(self):
        tok = self.next()
        name = tok.value
        self.expect_op("(")
        args, distinct, star = [], False, False
        if name in AGGREGATES:
            if self.accept_word("DISTINCT"):
                distinct = True
            else:
                self.accept_word("ALL")
            if self.at_op("*") and name in ("COUNT", "COUNT_BIG"):
                self.next()
                star = True
        if not star and not self.at_op(")"):
            args.append(self.expr())
            while self.accept_op(","):
                args.append(self.expr())
        self.expect_op(")")
        if self.at_word("OVER"):
            self.fail()
        return Func(name=name, args=args, tok=tok, distinct=distinct, star=star)

    def data_type(self):
        tok = self.peek()
        if tok.kind not in ("word", "qid"):
            self.fail()
        self.next()
        name = tok.value.lower()
        if tok.kind == "word" and name in ("double", "national", "char", "character") and \
                self.at_word("PRECISION", "VARYING"):
            self.next()
        args = []
        if self.accept_op("("):
            while True:
                arg = self.next()
                if arg.kind == "num" or (arg.kind == "word" and arg.value == "MAX"):
                    args.append(arg.text)
                else:
                    self.fail(arg)
                if not self.accept_op(","):
                    break
            self.expect_op(")")
        typ = parse_type_name(name + (f"({','.join(args)})" if args else ""))
        if typ is None:
            raise SqlError(243, f"Type {tok.text} n'est pas un type système défini.",
                           level=16, line=tok.line)
        if typ.is_string and not args:
            typ = SqlType(typ.kind, length=30)
        return typ

    def cast(self):
        tok = self.next()
        self.expect_op("(")
        style = None
        if tok.value in ("CAST", "TRY_CAST"):
            expr = self.expr()
            self.expect_word("AS")
            typ = self.data_type()
        else:
            typ = self.data_type()
            self.expect_op(",")
            expr = self.expr()
            if self.accept_op(","):
                style = self.expr()
        self.expect_op(")")
        return Cast(typ=typ, expr=expr, style=style, tok=tok, lenient=tok.value.startswith("TRY"))

    def date_function(self):
        tok = self.next()
        self.expect_op("(")
        unit_tok = self.peek()
        if unit_tok.kind not in ("word", "qid") or unit_tok.text.lower() not in DATE_UNITS:
            raise SqlError(155, f"'{token_text(unit_tok)}' n'est pas une option "
                                f"{tok.value.lower()} reconnue.", level=15, line=unit_tok.line)
        self.next()
        args = []
        while self.accept_op(","):
            args.append(self.expr())
        self.expect_op(")")
        expected = 1 if tok.value in ("DATEPART", "DATENAME") else 2
        if len(args) != expected:
            raise err_arg_count(tok.text, expected + 1, line=tok.line)
        return DateFn(name=tok.value, unit=unit_tok.text.lower(), args=args, tok=tok)

    def case(self):
        self.expect_word("CASE")
        operand = None
        if not self.at_word("WHEN"):
            operand = self.expr()
        whens = []
        while self.accept_word("WHEN"):
            when = self.expr() if operand is not None else self.cond()
            self.expect_word("THEN")
            whens.append((when, self.expr()))
        if not whens:
            self.fail()
        default = self.expr() if self.accept_word("ELSE") else None
        self.expect_word("END")
        return Case(operand=operand, whens=whens, default=default)


def token_text(tok):
    if tok.kind in ("str", "nstr", "qid"):
        return tok.value
    return tok.text


def syntax_error(tok):
    if tok.kind == "word" and tok.value in RESERVED:
        return SqlError(156, f"Syntaxe incorrecte vers le mot clé '{tok.text}'.",
                        level=15, line=tok.line)
    return SqlError(102, f"Syntaxe incorrecte vers '{token_text(tok)}'.", level=15,
                    line=tok.line)


def number_literal(text):
    if re.fullmatch(r"\d+", text):
        value = int(text)
        if value <= 2147483647:
            return Lit(value=value, typ=INT)
        if len(text) <= 38:
            return Lit(value=value, typ=SqlType("numeric", precision=len(text), scale=0))
    if "e" in text.lower():
        return Lit(value=float(text), typ=SqlType("float"))
    whole, _, frac = text.partition(".")
    digits = len(whole.lstrip("0")) + len(frac)
    return Lit(value=float(text), typ=SqlType("numeric", precision=max(digits, len(frac), 1),
                                               scale=len(frac)))


# --------------------------------------------------------------------------
# Binding and translation to SQLite


def qi(name):
    return '"' + name.replace('"', '""') + '"'


def ql(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    return "'" + str(value).replace("'", "''") + "'"


class Column:
    __slots__ = ("name", "typ", "sql", "source")

    def __init__(self, name, typ, sql, source):
        self.name, self.typ, self.sql, self.source = name, typ, sql, source


class Source:
    def __init__(self, exposed, columns=()):
        self.exposed = exposed
        self.columns = []
        self.by_name = {}
        for name, typ, sql in columns:
            self.add(name, typ, sql)

    def add(self, name, typ, sql):
        col = Column(name, typ, sql, self)
        self.columns.append(col)
        self.by_name.setdefault(name.lower(), col)


class Scope:
    def __init__(self, parent=None):
        self.parent = parent
        self.sources = []


class Translated:
    """A translated SELECT: output columns and the SQLite text, with its pieces."""

    def __init__(self, names, types, items, distinct, tail):
        self.names = names
        self.types = types
        self.items = items
        self.distinct = distinct
        self.tail = tail

    def sql(self, item_names=None):
        cols = []
        for i, item in enumerate(self.items):
            alias = (item_names or self.names)[i] or f"col{i + 1}"
            cols.append(f"{item} AS {qi(alias)}")
        return "SELECT " + ("DISTINCT " if self.distinct else "") + ", ".join(cols) + \
            (" " + self.tail if self.tail else "")


class Catalog:
    """The database's tables as SQL Server would show them, read from SQLite."""

    VIRTUAL = {("information_schema", "columns"), ("information_schema", "tables"),
               ("sys", "databases")}

    def __init__(self, conn, db_name, databases):
        self.conn = conn
        self.db_name = db_name
        self.databases = databases      # list of (name, database_id, state_desc)
        self._tables = None
        self._columns = {}
        self._made = set()

    def tables(self):
        if self._tables is None:
            rows = self.conn.execute(
                "SELECT name, type FROM main.sqlite_master WHERE type IN ('table','view') "
                "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid").fetchall()
            self._tables = {name.lower(): (name, kind) for name, kind in rows}
        return self._tables

    def columns(self, table):
        if table not in self._columns:
            rows = self.conn.execute(f"PRAGMA main.table_info({qi(table)})").fetchall()
            self._columns[table] = [(r[1], column_type(r[1], r[2]), r[2], r[3]) for r in rows]
        return self._columns[table]

    def resolve(self, parts, tok):
        """(sqlite table, [(name, type)]) of a table name, or Msg 208."""
        written = ".".join(parts)
        names = [p for p in parts]
        if len(names) == 4:
            names = names[1:]
        if len(names) == 3:
            if names[0].lower() != self.db_name.lower():
                raise err_object(written, line=tok.line)
            names = names[1:]
        schema = names[0].lower() if len(names) == 2 else "dbo"
        name = names[-1]
        if schema == "":
            schema = "dbo"
        if (schema, name.lower()) in self.VIRTUAL:
            return self.virtual(schema, name.lower())
        if schema != "dbo":
            raise err_object(written, line=tok.line)
        found = self.tables().get(name.lower())
        if not found:
            raise err_object(written, line=tok.line)
        table = found[0]
        return qi(table), [(c[0], c[1]) for c in self.columns(table)]

    def virtual(self, schema, name):
        nv = lambda n: SqlType("nvarchar", length=n)  # noqa: E731
        if (schema, name) == ("sys", "databases"):
            cols = [("name", nv(128)), ("database_id", INT),
                    ("source_database_id", INT), ("create_date", SqlType("datetime")),
                    ("compatibility_level", SqlType("tinyint")),
                    ("collation_name", nv(128)), ("user_access_desc", nv(60)),
                    ("is_read_only", SqlType("bit")), ("state", SqlType("tinyint")),
                    ("state_desc", nv(60)), ("recovery_model_desc", nv(60))]
            rows = [(n, i, None, "2024-01-15 09:00:00.000", 150, "French_CI_AS", "MULTI_USER",
                     0, 0 if s == "ONLINE" else 6, s, "SIMPLE" if i <= 4 else "FULL")
                    for n, i, s in self.databases]
            return self._materialise("mv_sys_databases", cols, rows), cols
        if name == "tables":
            cols = [("TABLE_CATALOG", nv(128)), ("TABLE_SCHEMA", nv(128)),
                    ("TABLE_NAME", nv(128)), ("TABLE_TYPE", SqlType("varchar", length=10))]
            rows = [(self.db_name, "dbo", t, "BASE TABLE" if k == "table" else "VIEW")
                    for t, k in self.tables().values()]
            return self._materialise("mv_is_tables", cols, rows), cols
        cols = [("TABLE_CATALOG", nv(128)), ("TABLE_SCHEMA", nv(128)),
                ("TABLE_NAME", nv(128)), ("COLUMN_NAME", nv(128)),
                ("ORDINAL_POSITION", INT), ("COLUMN_DEFAULT", nv(4000)),
                ("IS_NULLABLE", SqlType("varchar", length=3)), ("DATA_TYPE", nv(128)),
                ("CHARACTER_MAXIMUM_LENGTH", INT), ("NUMERIC_PRECISION", SqlType("tinyint")),
                ("NUMERIC_SCALE", INT), ("COLLATION_NAME", nv(128))]
        rows = []
        for table, _kind in self.tables().values():
            for position, (col, typ, _decl, notnull) in enumerate(self.columns(table), 1):
                kind = typ.kind if typ.kind != "dynamic" else "sql_variant"
                length = typ.length if typ.is_string else None
                precision = typ.exact_parts()[0] if (typ.is_exact or typ.is_int) else (
                    53 if typ.is_float else None)
                scale = typ.exact_parts()[1] if (typ.is_exact or typ.is_int) else None
                rows.append((self.db_name, "dbo", table, col, position, None,
                             "NO" if notnull else "YES", kind, length, precision, scale,
                             "French_CI_AS" if typ.is_string else None))
        return self._materialise("mv_is_columns", cols, rows), cols

    def _materialise(self, table, cols, rows):
        if table not in self._made:
            defs = ", ".join(qi(n) + (" COLLATE NOCASE" if t.is_string else "")
                             for n, t in cols)
            self.conn.execute(f"CREATE TEMP TABLE {table} ({defs})")
            self.conn.executemany(
                f"INSERT INTO {table} VALUES ({', '.join('?' * len(cols))})", rows)
            self._made.add(table)
        return f"temp.{table}"


class Translator:
    def __init__(self, catalog, now, server):
        self.catalog = catalog
        self.now = now
        self.server = server
        self.line = 1

    # -- statements
    def select(self, sel, parent=None):
        scope = Scope(parent)
        self.line = sel.tok.line
        from_sql, extra_where = self.from_clause(sel.sources, scope)

        wheres = []
        if sel.where is not None:
            wheres.append(self.cond(sel.where, scope))
        wheres.extend(extra_where)

        group_sql = []
        if sel.group:
            for g in sel.group:
                group_sql.append(self.expr(g, scope)[0])
        having_sql = self.cond(sel.having, scope) if sel.having is not None else None

        names, types, items = [], [], []
        for expr, alias in sel.items:
            if isinstance(expr, Star):
                for col in self.star(expr, scope):
                    names.append(col.name)
                    types.append(col.typ)
                    items.append(col.sql)
                continue
            sql, typ = self.expr(expr, scope)
            if typ is BOOL:
                raise syntax_error(sel.tok)
            name = alias
            if name is None and isinstance(expr, Col):
                name = expr._column.name
            names.append(name or "")
            types.append(typ)
            items.append(sql)

        aggregated = bool(sel.group) or sel.having is not None or any(
            has_aggregate(e) for e, _ in sel.items if not isinstance(e, Star))
        if aggregated:
            self.check_grouping(sel, scope)

        order_sql = []
        for expr, desc in sel.order:
            position = None
            if isinstance(expr, Lit) and isinstance(expr.value, int) and expr.typ is INT:
                if not 1 <= expr.value <= len(items):
                    raise SqlError(108, f"Le numéro de position {expr.value} de l'ORDER BY "
                                        f"est hors de la plage du nombre d'éléments de la "
                                        f"liste de sélection.", level=15, line=self.line)
                position = expr.value
            elif isinstance(expr, Col) and len(expr.parts) == 1:
                for i, name in enumerate(names):
                    if name and name.lower() == expr.parts[0].lower():
                        position = i + 1
                        break
            if position is not None:
                sql = str(position)
            else:
                sql, typ = self.expr(expr, scope)
                if typ.is_date:
                    sql = f"tsql_dt({sql})"
            order_sql.append(sql + (" DESC" if desc else ""))

        tail = []
        if from_sql:
            tail.append("FROM " + from_sql)
        if wheres:
            tail.append("WHERE " + " AND ".join(f"({w})" for w in wheres))
        if group_sql:
            tail.append("GROUP BY " + ", ".join(group_sql))
        if having_sql:
            tail.append("HAVING " + having_sql)
        if order_sql:
            tail.append("ORDER BY " + ", ".join(order_sql))
        if sel.top is not None:
            tail.append(f"LIMIT {self.expr(sel.top, scope)[0]}")
        return Translated(names, types, items, sel.distinct, " ".join(tail))

    def star(self, star, scope):
        if star.qualifier is None:
            if not scope.sources:
                raise SqlError(263, "Vous devez spécifier une table à partir de laquelle "
                                    "effectuer la sélection.", level=16, line=self.line)
            return [c for s in scope.sources for c in s.columns]
        wanted = star.qualifier[-1].lower()
        for source in scope.sources:
            if source.exposed.lower() == wanted:
                return list(source.columns)
        raise err_unbound(".".join(star.qualifier) + ".*", line=self.line)

    def check_grouping(self, sel, scope):
        grouped = set()
        grouped_sql = set()
        for g in sel.group or []:
            if isinstance(g, Col):
                grouped.add(id(g._column))
            grouped_sql.add(self.expr(g, scope)[0])
        exprs = [e for e, _ in sel.items]
        for expr in exprs:
            if isinstance(expr, Star):
                cols = self.star(expr, scope)
                if cols and id(cols[0]) not in grouped:
                    raise not_grouped(cols[0])
                continue
            if self.expr(expr, scope)[0] in grouped_sql:
                continue
            for col in bare_columns(expr):
                if getattr(col, "_column", None) is not None and \
                        col._column.source in scope.sources and id(col._column) not in grouped:
                    raise not_grouped(col._column, line=self.line)

    def from_clause(self, joins, scope):
        pieces, extra_where = [], []
        names = set()
        for join in joins:
            src = join.source
            if join.kind in ("CROSS_APPLY", "OUTER_APPLY"):
                extra = self.apply(join, scope)
                if extra is not None:
                    kind, text = extra
                    if kind == "join":
                        pieces.append(text)
                    else:
                        extra_where.append(text)
                self.check_exposed(src.alias, names, src.tok)
                continue
            if isinstance(src, TableSource):
                table_sql, cols = self.catalog.resolve(src.parts, src.tok)
                exposed = src.alias or src.parts[-1]
                alias_sql = qi(exposed)
                source = Source(exposed, [(n, t, f"{alias_sql}.{qi(n)}") for n, t in cols])
                text = f"{table_sql} AS {alias_sql}"
            elif isinstance(src, DerivedSource):
                inner = self.select(src.select, scope.parent)
                out_names = src.columns or inner.names
                if len(out_names) != len(inner.names):
                    raise SqlError(8158, f"'{src.alias}' a plus de colonnes que le nombre "
                                         f"spécifié dans la liste de colonnes.",
                                   line=self.line)
                for i, n in enumerate(out_names):
                    if not n:
                        raise SqlError(8155, f"Aucun nom de colonne n'a été spécifié pour "
                                             f"la colonne {i + 1} de '{src.alias}'.",
                                       line=self.line)
                alias_sql = qi(src.alias)
                exposed = src.alias
                source = Source(exposed, [(n, t, f"{alias_sql}.{qi(n)}")
                                          for n, t in zip(out_names, inner.types)])
                text = f"({inner.sql(out_names)}) AS {alias_sql}"
            elif isinstance(src, ValuesSource):
                exposed = src.alias
                source, text = self.values_source(src, Scope(scope.parent))
            else:
                raise syntax_error(src.tok)
            self.check_exposed(exposed, names, src.tok)
            scope.sources.append(source)
            if join.kind == "FIRST":
                pieces.append(text)
            elif join.kind == "CROSS":
                pieces.append("CROSS JOIN " + text)
            else:
                on = self.cond(join.on, scope)
                pieces.append(f"{join.kind} JOIN {text} ON {on}")
        return " ".join(pieces), extra_where

    def check_exposed(self, exposed, names, tok):
        if exposed.lower() in names:
            raise SqlError(1013,
                           f'Les objets "{exposed}" et "{exposed}" dans la clause FROM ont '
                           f'les mêmes noms d\'exposition. Utilisez des noms corrélés pour '
                           f'les distinguer.', line=tok.line)
        names.add(exposed.lower())

    def values_source(self, src, scope):
        """(VALUES ...) alias(cols): a row-number table whose columns are CASE expressions."""
        width = len(src.columns)
        rows = []
        for row in src.rows:
            if len(row) != width:
                raise SqlError(8158 if len(row) > width else 8159,
                               f"'{src.alias}' a {'plus' if len(row) > width else 'moins'} "
                               f"de colonnes que le nombre spécifié dans la liste de "
                               f"colonnes.", line=self.line)
            rows.append([self.expr(e, scope) for e in row])
        alias_sql = qi(src.alias)
        source = Source(src.alias)
        for c, name in enumerate(src.columns):
            typ = common_type([r[c][1] for r in rows])
            whens = " ".join(f"WHEN {i + 1} THEN {r[c][0]}" for i, r in enumerate(rows))
            source.add(name, typ, f"(CASE {alias_sql}.mv_row {whens} END)")
        numbers = " UNION ALL ".join(f"SELECT {i + 1} AS mv_row" for i in range(len(rows)))
        return source, f"({numbers}) AS {alias_sql}"

    def apply(self, join, scope):
        src = join.source
        if isinstance(src, ValuesSource):
            source, text = self.values_source(src, scope)
            scope.sources.append(source)
            return ("join", "CROSS JOIN " + text)
        sel = src.select
        aggregate_only = not sel.group and all(
            not isinstance(e, Star) and has_aggregate(e) for e, _ in sel.items)
        top_one = isinstance(sel.top, Lit) and sel.top.value == 1
        if not (aggregate_only or top_one):
            # Only APPLY subqueries that yield at most one row per outer row are read.
            raise syntax_error(src.tok)
        inner = self.select(sel, scope)
        names = src.columns or inner.names
        source = Source(src.alias)
        for name, typ, item in zip(names, inner.types, inner.items):
            source.add(name, typ, f"(SELECT {item} {inner.tail})")
        scope.sources.append(source)
        if join.kind == "CROSS_APPLY" and not aggregate_only:
            return ("where", f"EXISTS (SELECT 1 {inner.tail})")
        return None

    # -- column references
    def column(self, node, scope):
        parts = node.parts
        line = node.tok.line
        name = parts[-1]
        if len(parts) == 1:
            s = scope
            while s is not None:
                found = [src.by_name[name.lower()] for src in s.sources
                         if name.lower() in src.by_name]
                if len(found) > 1:
                    raise err_ambiguous(name, line=line)
                if found:
                    return found[0]
                s = s.parent
            raise err_column(name, line=line)
        qualifier = parts[-2].lower()
        s = scope
        while s is not None:
            for src in s.sources:
                if src.exposed.lower() == qualifier:
                    col = src.by_name.get(name.lower())
                    if col is None:
                        raise err_column(name, line=line)
                    return col
            s = s.parent
        raise err_unbound(".".join(parts), line=line)

    # -- search conditions
    def cond(self, node, scope):
        if isinstance(node, Logic):
            return "(" + f" {node.op} ".join(self.cond(i, scope) for i in node.items) + ")"
        if isinstance(node, Negate):
            return f"(NOT {self.cond(node.cond, scope)})"
        if isinstance(node, Compare):
            left, lt = self.expr(node.left, scope)
            right, rt = self.expr(node.right, scope)
            left, right = self.comparable(left, lt, right, rt)
            return f"({left} {node.op} {right})"
        if isinstance(node, IsNull):
            sql, _ = self.expr(node.expr, scope)
            return f"({sql} IS {'NOT ' if node.negated else ''}NULL)"
        if isinstance(node, InList):
            sql, typ = self.expr(node.expr, scope)
            if node.select is not None:
                inner = self.select(node.select, scope)
                if len(inner.items) != 1:
                    raise SqlError(116, "Une seule expression peut être spécifiée dans la "
                                        "liste de sélection quand la sous-requête n'est pas "
                                        "introduite par EXISTS.", level=16, line=self.line)
                values = inner.sql()
            else:
                converted = []
                for item in node.items:
                    isql, ityp = self.expr(item, scope)
                    _, isql = self.comparable(sql, typ, isql, ityp)
                    converted.append(isql)
                values = ", ".join(converted)
                if typ.is_date:
                    sql = f"tsql_dt({sql})"
            return f"({sql} {'NOT ' if node.negated else ''}IN ({values}))"
        if isinstance(node, Like):
            sql, _ = self.expr(node.expr, scope)
            pattern, _ = self.expr(node.pattern, scope)
            escape = f" ESCAPE {self.expr(node.escape, scope)[0]}" if node.escape else ""
            return f"({sql} {'NOT ' if node.negated else ''}LIKE {pattern}{escape})"
        if isinstance(node, Between):
            sql, typ = self.expr(node.expr, scope)
            low, lt = self.expr(node.low, scope)
            high, ht = self.expr(node.high, scope)
            sql1, low = self.comparable(sql, typ, low, lt)
            _, high = self.comparable(sql, typ, high, ht)
            return f"({sql1} {'NOT ' if node.negated else ''}BETWEEN {low} AND {high})"
        if isinstance(node, Exists):
            inner = self.select(node.select, scope)
            return f"(EXISTS ({inner.sql()}))"
        raise SqlError(4145, "Une expression de type non booléen a été spécifiée dans un "
                             "contexte où une condition était attendue.", level=15,
                       line=self.line)

    def comparable(self, left, lt, right, rt):
        """Both sides of a comparison, converted as SQL Server converts them."""
        if lt.is_date or rt.is_date:
            return f"tsql_dt({left})", f"tsql_dt({right})"
        if lt.is_number and rt.is_string:
            return left, self.convert_sql(right, rt, lt)
        if rt.is_number and lt.is_string:
            return self.convert_sql(left, lt, rt), right
        return left, right

    def convert_sql(self, sql, source, target, style=None, lenient=False):
        """SQLite text of CONVERT(target, sql) for a value of type `source`."""
        if target.is_string:
            if source.is_string or source.kind == "null":
                text = sql
            elif source.is_date:
                text = f"tsql_dtfmt({sql}, {ql(style)})"
            elif source.is_int:
                text = f"CAST({sql} AS TEXT)"
            elif source.is_exact:
                text = f"tsql_numtext({sql}, {source.exact_parts()[1]})"
            elif source.is_float:
                text = f"tsql_floattext({sql})"
            else:
                text = f"tsql_anytext({sql})"
            if target.length is not None and target.length > 0:
                text = f"SUBSTR({text}, 1, {target.length})"
            return text
        if target.is_date:
            return f"tsql_dt({sql})"
        if target.is_number:
            if source.is_string or source.kind == "dynamic":
                return f"tsql_tonum({sql}, {ql(target.name())}, {1 if lenient else 0})"
            if target.is_int and not source.is_int:
                return f"CAST({sql} AS INTEGER)"
            if target.is_exact and (source.is_exact or source.is_float or source.is_int):
                return f"ROUND({sql}, {target.exact_parts()[1]})"
            return sql
        return sql

    def literal_as(self, node, target):
        """A literal converted at translation time to `target` (ISNULL's second argument)."""
        if target.is_number and node.typ.is_string:
            value = to_number(node.value, target)
            return ql(value)
        if target.is_string and node.typ.is_number:
            return ql(value_text(node.value, node.typ))
        if target.is_date and node.typ.is_string:
            return ql(canonical_datetime(node.value))
        return ql(node.value)

    # -- expressions: (sqlite text, SqlType)
    def expr(self, node, scope):
        if isinstance(node, Lit):
            return ql(node.value), node.typ
        if isinstance(node, Col):
            col = self.column(node, scope)
            node._column = col
            return col.sql, col.typ
        if isinstance(node, Star):
            raise syntax_error(node.tok)
        if isinstance(node, Scalar):
            inner = self.select(node.select, scope)
            if len(inner.items) != 1:
                raise SqlError(116, "Une seule expression peut être spécifiée dans la liste "
                                    "de sélection quand la sous-requête n'est pas introduite "
                                    "par EXISTS.", level=16, line=self.line)
            return f"({inner.sql()})", inner.types[0]
        if isinstance(node, Unary):
            sql, typ = self.expr(node.expr, scope)
            if node.op == "~":
                return f"(~{sql})", typ
            return f"(-{sql})", typ
        if isinstance(node, Binary):
            return self.binary(node, scope)
        if isinstance(node, Case):
            return self.case(node, scope)
        if isinstance(node, Cast):
            sql, typ = self.expr(node.expr, scope)
            style = None
            if node.style is not None:
                if not isinstance(node.style, Lit) or not isinstance(node.style.value, int):
                    raise syntax_error(node.tok)
                style = node.style.value
            if typ.is_date and node.typ.is_string and style is not None:
                format_datetime_style("2000-01-01", style)     # unknown style fails here
            return self.convert_sql(sql, typ, node.typ, style, node.lenient), node.typ
        if isinstance(node, DateFn):
            return self.date_function(node, scope)
        if isinstance(node, Func):
            return self.function(node, scope)
        if isinstance(node, (Compare, Logic, Negate, IsNull, InList, Like, Between, Exists)):
            return self.cond(node, scope), BOOL
        raise SqlError(102, "Syntaxe incorrecte.", level=15, line=self.line)

    def binary(self, node, scope):
        left, lt = self.expr(node.left, scope)
        right, rt = self.expr(node.right, scope)
        op = node.op
        if op == "+" and lt.is_string and rt.is_string:
            return f"({left} || {right})", common_type([lt, rt])
        if op == "+" and (lt.is_string or rt.is_string) and (lt.is_date or rt.is_date):
            raise SqlError(402, "Les types de données varchar et datetime sont incompatibles "
                                "dans l'opérateur add.", line=self.line)
        if lt.is_string and rt.is_number:
            left = self.convert_sql(left, lt, rt)
            lt = rt
        if rt.is_string and lt.is_number:
            right = self.convert_sql(right, rt, lt)
            rt = lt
        if op in ("&", "|", "^"):
            if op == "^":
                return f"(({left} | {right}) - ({left} & {right}))", common_type([lt, rt])
            return f"({left} {op} {right})", common_type([lt, rt])
        typ = common_type([lt, rt])
        if typ.is_exact and op in ("*", "/"):
            p1, s1 = lt.exact_parts() if not lt.is_float else (38, 6)
            p2, s2 = rt.exact_parts() if not rt.is_float else (38, 6)
            if op == "*":
                scale = min(s1 + s2, 38)
            else:
                scale = max(6, s1 + p2 + 1)
            typ = SqlType("numeric", precision=38, scale=min(scale, 38))
        if op == "/":
            zero_check = f"tsql_divisor({right})"
            if typ.is_int:
                return f"({left} / {zero_check})", typ
            return f"(CAST({left} AS REAL) / {zero_check})", typ
        if op == "%":
            return f"({left} % tsql_divisor({right}))", typ
        return f"({left} {op} {right})", typ

    def case(self, node, scope):
        operand = self.expr(node.operand, scope)[0] if node.operand is not None else None
        conditions, results = [], []
        for when, then in node.whens:
            conditions.append(self.expr(when, scope)[0] if operand is not None
                              else self.cond(when, scope))
            results.append((then, *self.expr(then, scope)))
        if node.default is not None:
            results.append((node.default, *self.expr(node.default, scope)))
        typ = common_type([r[2] for r in results])
        texts = []
        for ast, sql, rtyp in results:
            # Branches take the CASE's type: text converts to a number when a number wins.
            if typ.is_number and rtyp.is_string:
                sql = ql(to_number(ast.value, typ)) if isinstance(ast, Lit) else \
                    self.convert_sql(sql, rtyp, typ)
            texts.append(sql)
        parts = ["CASE"] + ([operand] if operand is not None else [])
        parts += [f"WHEN {c} THEN {t}" for c, t in zip(conditions, texts)]
        if node.default is not None:
            parts.append(f"ELSE {texts[-1]}")
        parts.append("END")
        return "(" + " ".join(parts) + ")", typ

    def date_function(self, node, scope):
        unit = node.unit
        if node.name == "DATEADD":
            amount, atyp = self.expr(node.args[0], scope)
            value, vtyp = self.expr(node.args[1], scope)
            constant = (isinstance(node.args[0], Lit) and isinstance(node.args[1], Func)
                        and node.args[1].name in ("GETDATE", "SYSDATETIME"))
            if constant:
                return ql(date_add(unit, node.args[0].value, value.strip("'"))), \
                    SqlType("datetime")
            return f"tsql_dateadd({ql(unit)}, {amount}, {value})", \
                vtyp if vtyp.is_date else SqlType("datetime")
        if node.name == "DATEDIFF":
            start, _ = self.expr(node.args[0], scope)
            end, _ = self.expr(node.args[1], scope)
            return f"tsql_datediff({ql(unit)}, {start}, {end})", INT
        value, _ = self.expr(node.args[0], scope)
        if node.name == "DATENAME":
            return f"CAST(tsql_datepart({ql(unit)}, {value}) AS TEXT)", \
                SqlType("nvarchar", length=30)
        return f"tsql_datepart({ql(unit)}, {value})", INT

    def function(self, node, scope):
        name = node.name
        line = node.tok.line

        def args(count=None, low=None, high=None):
            n = len(node.args)
            if count is not None and n != count:
                raise err_arg_count(node.tok.text, count, line=line)
            if low is not None and not (low <= n <= (high or low)):
                raise err_arg_count(node.tok.text, low, line=line)
            return [self.expr(a, scope) for a in node.args]

        def as_text(sql, typ):
            return sql if typ.is_string or typ.kind == "null" else \
                self.convert_sql(sql, typ, SqlType("varchar", length=-1))

        string = lambda t: SqlType(t.kind, length=t.length) if t.is_string else \
            SqlType("varchar", length=-1)  # noqa: E731

        if name in AGGREGATES:
            return self.aggregate(node, scope)
        if name == "ISNULL":
            (a, at), (b, bt) = args(2)
            if isinstance(node.args[1], Lit) and at.kind != "null":
                b = self.literal_as(node.args[1], at)
            elif at.is_number and bt.is_string:
                b = self.convert_sql(b, bt, at)
            elif at.is_string and not bt.is_string and bt.kind != "null":
                b = self.convert_sql(b, bt, at)
            return f"IFNULL({a}, {b})", at if at.kind != "null" else bt
        if name == "COALESCE":
            if len(node.args) < 2:
                raise SqlError(189, "La fonction coalesce requiert de 2 à 254 arguments.",
                               level=15, line=line)
            parts = args()
            return f"COALESCE({', '.join(p[0] for p in parts)})", common_type(
                [p[1] for p in parts])
        if name == "NULLIF":
            (a, at), (b, bt) = args(2)
            a, b = self.comparable(a, at, b, bt) if not (at.is_date or bt.is_date) else (a, b)
            return f"NULLIF({a}, {b})", at
        if name in ("RTRIM", "LTRIM", "TRIM"):
            ((a, at),) = args(1)
            fn = {"RTRIM": "RTRIM", "LTRIM": "LTRIM", "TRIM": "TRIM"}[name]
            return f"{fn}({as_text(a, at)}, ' ')", string(at)
        if name in ("UPPER", "LOWER"):
            ((a, at),) = args(1)
            return f"tsql_{name.lower()}({as_text(a, at)})", string(at)
        if name == "REPLACE":
            (a, at), (b, bt), (c, ct) = args(3)
            return f"REPLACE({as_text(a, at)}, {as_text(b, bt)}, {as_text(c, ct)})", \
                SqlType("nvarchar" if "nvarchar" in (at.kind, bt.kind, ct.kind) else
                        "varchar", length=8000 if at.length is None or at.length < 0
                        else max(at.length, 8000))
        if name in ("CHAR", "NCHAR"):
            ((a, at),) = args(1)
            return f"CHAR({a})", SqlType("char" if name == "CHAR" else "nchar", length=1)
        if name in ("LEN", "DATALENGTH"):
            ((a, at),) = args(1)
            if name == "LEN":
                return f"LENGTH(RTRIM({as_text(a, at)}, ' '))", INT
            return f"LENGTH(CAST({a} AS BLOB))", INT
        if name == "SUBSTRING":
            (a, at), (b, _), (c, _) = args(3)
            return f"SUBSTR({as_text(a, at)}, {b}, {c})", string(at)
        if name in ("LEFT", "RIGHT"):
            (a, at), (b, _) = args(2)
            if name == "LEFT":
                return f"SUBSTR({as_text(a, at)}, 1, {b})", string(at)
            return f"(CASE WHEN {b} <= 0 THEN '' ELSE SUBSTR({as_text(a, at)}, -({b})) END)", \
                string(at)
        if name in ("ABS", "CEILING", "FLOOR", "SIGN"):
            ((a, at),) = args(1)
            fn = {"ABS": "ABS", "CEILING": "tsql_ceiling", "FLOOR": "tsql_floor",
                  "SIGN": "SIGN"}[name]
            return f"{fn}({a})", at
        if name == "ROUND":
            parts = args(low=2, high=3)
            (a, at), (b, _) = parts[0], parts[1]
            return f"ROUND({a}, {b})", at
        if name in ("GETDATE", "SYSDATETIME", "CURRENT_TIMESTAMP"):
            args(0)
            return ql(canonical_datetime(self.now)), SqlType("datetime")
        if name == "DB_NAME":
            if node.args:
                raise err_arg_count(node.tok.text, 0, line=line)
            return ql(self.catalog.db_name), SqlType("nvarchar", length=128)
        if name == "@@SERVERNAME":
            return ql(self.server.upper()), SqlType("nvarchar", length=128)
        if name == "@@SPID":
            return str(os.getpid() % 32767), SqlType("smallint")
        if name in ("YEAR", "MONTH", "DAY"):
            ((a, at),) = args(1)
            return f"tsql_datepart({ql(name.lower())}, {a})", INT
        if name == "CONCAT":
            if len(node.args) < 2:
                raise SqlError(189, "La fonction concat requiert de 2 à 254 arguments.",
                               level=15, line=line)
            parts = args()
            return "(" + " || ".join(f"IFNULL({as_text(s, t)}, '')" for s, t in parts) + ")", \
                SqlType("varchar", length=8000)
        if name == "CHARINDEX":
            (a, at), (b, bt) = args(2)
            return f"INSTR({as_text(b, bt)}, {as_text(a, at)})", INT
        if name == "IIF":
            raise syntax_error(node.tok)
        raise err_function(node.tok.text, line=line)

    def aggregate(self, node, scope):
        name = node.name
        if node.star:
            return "COUNT(*)", SqlType("bigint" if name == "COUNT_BIG" else "int")
        if len(node.args) != 1:
            raise err_arg_count(node.tok.text, 1, line=node.tok.line)
        if has_aggregate(node.args[0]):
            raise SqlError(130, "Impossible d'exécuter une fonction d'agrégation sur une "
                                "expression comportant un agrégat ou une sous-requête.",
                           line=node.tok.line)
        sql, typ = self.expr(node.args[0], scope)
        distinct = "DISTINCT " if node.distinct else ""
        if name in ("COUNT", "COUNT_BIG"):
            return f"COUNT({distinct}{sql})", SqlType("bigint" if name == "COUNT_BIG" else "int")
        if name in ("MIN", "MAX"):
            if typ.is_date:
                return f"{name}(tsql_dt({sql}))", typ
            return f"{name}({distinct}{sql})", typ
        if typ.is_string or typ.is_date:
            raise SqlError(8117, f"Le type de données d'opérande {typ.kind} n'est pas valide "
                                 f"pour l'opérateur {name.lower()}.", line=node.tok.line)
        if name == "SUM":
            if typ.is_exact:
                return f"SUM({distinct}{sql})", SqlType("numeric", precision=38,
                                                        scale=typ.exact_parts()[1])
            if typ.is_int:
                return f"SUM({distinct}{sql})", SqlType("bigint" if typ.kind == "bigint"
                                                        else "int")
            return f"SUM({distinct}{sql})", typ
        # AVG keeps integer arithmetic on integers, as SQL Server does.
        if typ.is_int:
            return f"CAST(AVG({distinct}{sql}) AS INTEGER)", SqlType(
                "bigint" if typ.kind == "bigint" else "int")
        if typ.is_exact:
            return f"AVG({distinct}{sql})", SqlType("numeric", precision=38,
                                                    scale=max(6, typ.exact_parts()[1]))
        return f"AVG({distinct}{sql})", typ


def has_aggregate(node):
    """Whether an expression holds an aggregate of its own query (not of a subquery)."""
    if isinstance(node, Func) and node.name in AGGREGATES:
        return True
    if isinstance(node, (Scalar, Exists)):
        return False
    return any(has_aggregate(c) for c in children(node))


def bare_columns(node):
    """Column references of an expression that stand outside any aggregate."""
    if isinstance(node, Col):
        return [node]
    if isinstance(node, Func) and node.name in AGGREGATES:
        return []
    if isinstance(node, (Scalar, Exists)):
        return []
    out = []
    for c in children(node):
        out.extend(bare_columns(c))
    return out


def children(node):
    if isinstance(node, (Func, DateFn)):
        return list(node.args)
    if isinstance(node, Cast):
        return [node.expr]
    if isinstance(node, Case):
        out = [node.operand] if node.operand is not None else []
        for w, t in node.whens:
            out += [w, t]
        if node.default is not None:
            out.append(node.default)
        return out
    if isinstance(node, (Binary, Compare)):
        return [node.left, node.right]
    if isinstance(node, Unary):
        return [node.expr]
    if isinstance(node, Logic):
        return list(node.items)
    if isinstance(node, Negate):
        return [node.cond]
    if isinstance(node, IsNull):
        return [node.expr]
    if isinstance(node, InList):
        return [node.expr] + list(node.items or [])
    if isinstance(node, Like):
        return [node.expr, node.pattern] + ([node.escape] if node.escape else [])
    if isinstance(node, Between):
        return [node.expr, node.low, node.high]
    return []


def not_grouped(col, line=1):
    return SqlError(8120, f"La colonne '{col.source.exposed}.{col.name}' n'est pas valide "
                          f"dans la liste de sélection parce qu'elle n'est pas contenue dans "
                          f"une fonction d'agrégation ou dans la clause GROUP BY.", line=line)


# --------------------------------------------------------------------------
# Functions registered in SQLite

_pending = []


def _udf(fn):
    def wrapped(*args):
        try:
            return fn(*args)
        except SqlError as e:
            _pending.append(e)
            raise
    return wrapped


def _to_num(value, type_name, lenient):
    typ = parse_type_name(type_name)
    try:
        return to_number(value, typ)
    except SqlError:
        if lenient:
            return None
        raise


def _divisor(value):
    if value == 0:
        raise SqlError(8134, "Division par zéro.")
    return value


def _numtext(value, scale):
    return None if value is None else number_text(value, int(scale), leading_zero=True)


def _decimal_round(fn):
    return lambda v: None if v is None else (fn(v) if isinstance(v, float) else v)


def register_functions(conn):
    for name, nargs, fn in [
        ("tsql_dt", 1, canonical_datetime),
        ("tsql_dtfmt", 2, format_datetime_style),
        ("tsql_dateadd", 3, date_add),
        ("tsql_datediff", 3, date_diff),
        ("tsql_datepart", 2, date_part),
        ("tsql_numtext", 2, _numtext),
        ("tsql_floattext", 1, lambda v: None if v is None else float_text(v, True)),
        ("tsql_anytext", 1, lambda v: None if v is None else (
            float_text(v, True) if isinstance(v, float) else str(v))),
        ("tsql_tonum", 3, _to_num),
        ("tsql_divisor", 1, _divisor),
        ("tsql_upper", 1, lambda v: v.upper() if isinstance(v, str) else v),
        ("tsql_lower", 1, lambda v: v.lower() if isinstance(v, str) else v),
        ("tsql_ceiling", 1, _decimal_round(math.ceil)),
        ("tsql_floor", 1, _decimal_round(math.floor)),
    ]:
        conn.create_function(name, nargs, _udf(fn), deterministic=True)


# --------------------------------------------------------------------------
# Running a batch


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
        del _pending[:]
        try:
            rows = conn.execute(sql).fetchall()
        except sqlite3.Error as e:
            if _pending:
                raise _pending[0] from None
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


# --------------------------------------------------------------------------
# Command line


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


# --------------------------------------------------------------------------
# Settings: the sample folder


SYSTEM_DATABASES = [("master", 1), ("tempdb", 2), ("model", 3), ("msdb", 4)]


class Settings:
    def __init__(self, folder):
        self.folder = Path(folder)
        path = self.folder / "standin.json"
        try:
            data = json.loads(path.read_text(encoding="utf-8"))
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
        files = sorted(self.folder.glob("*.sqlite"), key=lambda p: p.stem.lower())
        out = [(n, i, "ONLINE") for n, i in SYSTEM_DATABASES]
        next_id = 5
        for f in files:
            if f.stem.lower() in {n for n, _ in SYSTEM_DATABASES}:
                continue
            out.append((f.stem, next_id, "OFFLINE" if f.stem.lower() in self.offline
                        else "ONLINE"))
            next_id += 1
        return out


def sample_folder():
    env = os.environ.get("MERVANTOLE_SAMPLE_DIR")
    if env:
        return Path(env)
    # The engine sits beside the sqlcmd script, in tools/.
    return Path(os.path.realpath(__file__)).parent.parent / "build" / "sample"


def current_time():
    fixed = os.environ.get("SQLCMD_STANDIN_NOW")
    if fixed:
        try:
            return parse_datetime(fixed.replace("T", " "))
        except SqlError:
            raise ToolError(f"Sqlcmd: Error: SQLCMD_STANDIN_NOW is not a date: {fixed}")
    return dt.datetime.now()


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


LOGIN_TIMEOUT = (
    "Sqlcmd: Error: Microsoft ODBC Driver 18 for SQL Server : Login timeout expired.\n"
    "Sqlcmd: Error: Microsoft ODBC Driver 18 for SQL Server : A network-related or "
    "instance-specific error has occurred while establishing a connection to SQL Server. "
    "Server is not found or not accessible. Check if instance name is correct and if SQL "
    "Server is configured to allow remote connections. For more information see SQL Server "
    "Books Online..\n")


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
        path = (settings.folder / f"{name}.sqlite").resolve()
        conn = sqlite3.connect(path.as_uri() + "?mode=ro", uri=True, timeout=10)
    register_functions(conn)
    return conn, Catalog(conn, name, databases)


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
