"""The database as SQL Server shows it: tables, columns and catalog views read from SQLite,
and the name scopes that binding walks."""

from __future__ import annotations

from .errors import err_object
from .sqltypes import INT, SqlType, column_type


def qi(name):
    """A name quoted for SQLite."""
    return '"' + name.replace('"', '""') + '"'


def ql(value):
    """A value written as a SQLite literal."""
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
