"""Translation of a parsed SELECT to SQLite: sources, names bound to the catalog,
grouping rules.  Expressions and search conditions are in ``expressions``."""

from __future__ import annotations

from .catalog import Scope, Source, Translated, qi
from .errors import SqlError, err_ambiguous, err_column, err_unbound
from .expressions import ExpressionTranslator
from .sqltypes import BOOL, INT, common_type
from .syntax import (Col, DerivedSource, Lit, Star, TableSource, ValuesSource, bare_columns,
                     has_aggregate, syntax_error)


class Translator(ExpressionTranslator):
    """A parsed SELECT bound to the catalog and written as SQLite text."""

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


def not_grouped(col, line=1):
    return SqlError(8120, f"La colonne '{col.source.exposed}.{col.name}' n'est pas valide "
                          f"dans la liste de sélection parce qu'elle n'est pas contenue dans "
                          f"une fonction d'agrégation ou dans la clause GROUP BY.", line=line)
