"""Syntax tree of a batch, and the walks over expressions that binding needs."""

from __future__ import annotations

import re

from .errors import SqlError
from .lexer import RESERVED
from .sqltypes import INT, SqlType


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
