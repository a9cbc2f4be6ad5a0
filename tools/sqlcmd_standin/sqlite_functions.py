"""Functions registered in SQLite: the T-SQL conversions and date arithmetic the
translated statements call."""

from __future__ import annotations

import math

from .errors import SqlError
from .sqltypes import parse_type_name
from .values import (canonical_datetime, date_add, date_diff, date_part, float_text,
                     format_datetime_style, number_text, to_number)

# The SqlError raised inside a function, which SQLite only reports as a failed call.
pending_errors = []


def _udf(fn):
    def wrapped(*args):
        try:
            return fn(*args)
        except SqlError as e:
            pending_errors.append(e)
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
