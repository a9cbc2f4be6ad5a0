"""Values: conversions between SQL Server types and the text sqlcmd prints."""

from __future__ import annotations

import datetime as dt
import re

from .errors import SqlError, err_conversion, err_date_conversion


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
