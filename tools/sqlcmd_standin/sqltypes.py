"""SQL Server types: kinds, precedence, the types of Sage's columns."""

from __future__ import annotations

import re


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
