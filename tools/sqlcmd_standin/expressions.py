"""Translation of expressions and search conditions to SQLite, with SQL Server's typing
and conversion rules."""

from __future__ import annotations

import os

from .catalog import ql
from .errors import SqlError, err_arg_count, err_function
from .sqltypes import BOOL, INT, SqlType, common_type
from .syntax import (AGGREGATES, Between, Binary, Case, Cast, Col, Compare, DateFn, Exists,
                     Func, InList, IsNull, Like, Lit, Logic, Negate, Scalar, Star, Unary,
                     has_aggregate, syntax_error)
from .values import canonical_datetime, date_add, format_datetime_style, to_number, value_text


class ExpressionTranslator:
    """Expressions of a statement as SQLite text and SQL Server type; the subqueries they
    hold go back through the statement translator's ``select``."""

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
