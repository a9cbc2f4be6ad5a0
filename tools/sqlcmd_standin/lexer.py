"""Lexer: a batch's text into tokens, with SQL Server's comments, strings and quoted names."""

from __future__ import annotations

import re

from .errors import SqlError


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


def quoted_run(text, begin, close):
    """The content of a run quoted by `close` that starts at `begin` (just after its opening
    mark), where a doubled `close` stands for one: (content, index after the closing mark),
    or (content read so far followed by the rest of the text, None) when it never closes."""
    parts, j = [], begin
    while True:
        k = text.find(close, j)
        if k < 0:
            return "".join(parts) + text[j:], None
        parts.append(text[j:k])
        if text.startswith(close * 2, k):
            parts.append(close)
            j = k + 2
            continue
        return "".join(parts), k + 1


def _opening_quote(text, i, quoted_identifier):
    """(token kind, index where the content starts, closing mark) of a quoted run that opens
    at `i`, or None."""
    c = text[i]
    if c == "'":
        return "str", i + 1, "'"
    if c in "Nn" and text.startswith("'", i + 1):
        return "nstr", i + 2, "'"
    if c == "[":
        return "qid", i + 1, "]"
    if c == '"':
        # QUOTED_IDENTIFIER is off in sqlcmd unless -I: "..." is then a string.
        return ("qid" if quoted_identifier else "str"), i + 1, '"'
    return None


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
        opening = _opening_quote(text, i, quoted_identifier)
        if opening is not None:
            kind, begin, close = opening
            value, j = quoted_run(text, begin, close)
            if j is None:
                # After '...' SQL Server shows the string read so far; after "..." or
                # [...] it shows the raw rest of the text.
                shown = value if close == "'" else text[begin:]
                raise SqlError(105, "Guillemets non fermés après la chaîne de caractères "
                                    f"'{shown}'.", line=line)
            toks.append(Tok(kind, text[i:j], value, start_line, start))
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
