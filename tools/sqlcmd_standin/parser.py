"""Parser: tokens of a batch into the syntax tree of its statements."""

from __future__ import annotations

from .errors import SqlError, err_arg_count
from .lexer import RESERVED, tokenize
from .sqltypes import INT, NULL_TYPE, SqlType, parse_type_name
from .syntax import (AGGREGATES, TABLE_HINTS, Between, Binary, Case, Cast, Col, Compare,
                     DateFn, DerivedSource, Exists, Func, InList, IsNull, Join, Like, Lit,
                     Logic, Negate, Scalar, Select, SetOption, Star, TableSource, Unary,
                     ValuesSource, number_literal, syntax_error, token_text)
from .values import DATE_UNITS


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
