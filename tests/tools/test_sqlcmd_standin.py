"""Tests of the sample-company sqlcmd (tools/sqlcmd) and its generator.

The sample is written once with a fixed "now" and the stand-in is run with the
same fixed clock, so every expectation below is exact.  Expected results are
computed here in plain Python from the SQLite rows (joins, filters, amount
rules and formatting written out independently of the stand-in), and compared
with what the real program prints.

Most cases call the program's entry point in this process (same code, no
interpreter start per statement); the classes named EndToEnd run the real
executable.  STANDIN_TESTS_AS_PROCESS=1 runs every case through the executable.

Run from the repository root:  python3 -m unittest discover -s tests/tools
"""

from __future__ import annotations

import datetime as dt
import io
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

ROOT = Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
SQLCMD = TOOLS / "sqlcmd"
GENERATOR = TOOLS / "sample_company.py"

NOW = "2026-03-15 10:30:00"
NOW_DT = dt.datetime(2026, 3, 15, 10, 30, 0)
SERVER = "localhost\\SAGE100C"
DEMO = "MERVANTOLE_DEMO"
USER, PASSWORD = "sage", "SageDemo2026"

SAMPLE: Path = None  # written by setUpModule
AS_PROCESS = os.environ.get("STANDIN_TESTS_AS_PROCESS") == "1"

sys.path.insert(0, str(TOOLS))
import sqlcmd_standin  # noqa: E402
sys.path.remove(str(TOOLS))


def setUpModule():
    global SAMPLE, _TMP
    _TMP = tempfile.TemporaryDirectory(prefix="standin-")
    SAMPLE = Path(_TMP.name) / "sample"
    subprocess.run([sys.executable, str(GENERATOR), "--out", str(SAMPLE), "--now", NOW],
                   check=True, capture_output=True)


def tearDownModule():
    _TMP.cleanup()


# --------------------------------------------------------------------------
# Running the program


def clean_env(sample=None, **extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("SQLCMD") and k != "MERVANTOLE_SAMPLE_DIR"}
    env["MERVANTOLE_SAMPLE_DIR"] = str(sample or SAMPLE)
    env["SQLCMD_STANDIN_NOW"] = NOW
    env.update(extra)
    return env


def bridge_args(query, database=DEMO, server=SERVER, user=None):
    """The argument list the bridge passes, in its order."""
    auth = ["-E"] if user is None else ["-U", user]
    return ["-S", server, "-C"] + auth + ["-d", database, "-b", "-r", "1", "-f", "65001",
                                          "-W", "-s", "|", "-Q", "SET NOCOUNT ON; " + query]


def run_raw(args, env=None, sample=None, stdin=None, process=False):
    """(exit code, standard output, standard error) of one call of the program."""
    env = env or clean_env(sample)
    if process or AS_PROCESS:
        proc = subprocess.run([sys.executable, str(SQLCMD)] + args, env=env,
                              capture_output=True, input=stdin, timeout=120)
        return proc.returncode, proc.stdout, proc.stderr
    out, err = io.BytesIO(), io.BytesIO()
    stdout = io.TextIOWrapper(out, encoding="utf-8")
    stderr = io.TextIOWrapper(err, encoding="utf-8")
    stdin = io.TextIOWrapper(io.BytesIO(stdin or b""), encoding="utf-8")
    with mock.patch.dict(os.environ, env, clear=True), \
            mock.patch.object(sys, "stdout", stdout), mock.patch.object(sys, "stderr", stderr), \
            mock.patch.object(sys, "stdin", stdin):
        code = sqlcmd_standin.main(list(args))
        stdout.flush()
        stderr.flush()
    return code, out.getvalue(), err.getvalue()


def run(query, database=DEMO, sample=None, user=None, env=None):
    return run_raw(bridge_args(query, database, user=user), env=env, sample=sample)


def parse(stdout):
    """(header, rows) of -W -s '|' output; NULL becomes None."""
    lines = stdout.decode("utf-8").split("\n")
    assert lines[-1] == "", "output must end with a line feed"
    lines = lines[:-1]
    header = lines[0].split("|")
    assert lines[1] == "|".join("-" * len(n) for n in header), lines[1]
    rows = [[None if f == "NULL" else f for f in line.split("|")] for line in lines[2:]]
    return header, rows


class StandinCase(unittest.TestCase):
    def query(self, query, database=DEMO, sample=None):
        rc, out, err = run(query, database, sample)
        self.assertEqual(err.decode("utf-8"), "", query)
        self.assertEqual(rc, 0)
        return parse(out)

    def rows(self, query, database=DEMO, sample=None):
        return self.query(query, database, sample)[1]

    def assertFails(self, query, number, text, database=DEMO, level=16, state=1,
                    sample=None):
        rc, out, err = run(query, database, sample)
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"")
        self.assertEqual(err.decode("utf-8"),
                         f"Msg {number}, Level {level}, State {state}, Server {SERVER}, "
                         f"Line 1\n{text}\n")


def db_rows(database, sql, sample=None):
    conn = sqlite3.connect(Path(sample or SAMPLE) / f"{database}.sqlite")
    conn.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in conn.execute(sql)]
    finally:
        conn.close()


def make_sample(folder, databases, settings=None):
    """A sample folder holding copies of the given databases of the shared sample."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(SAMPLE / "standin.json", folder / "standin.json")
    if settings is not None:
        (folder / "standin.json").write_text(json.dumps(settings), encoding="utf-8")
    for name in databases:
        shutil.copy(SAMPLE / f"{name}.sqlite", folder / f"{name}.sqlite")
    return folder


# --------------------------------------------------------------------------
# Statements as the readers write them (all optional columns present)

DISCOVER_STOCK = ("SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name FROM "
                  "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME IN ('F_ARTICLE','F_ARTSTOCK',"
                  "'F_DEPOT','F_FAMILLE','F_DOCENTETE','F_DOCLIGNE','F_ARTENUMREF','F_NOMENCLAT',"
                  "'P_DOSSIER','cbSysLibre')")
DISCOVER_CASH = ("SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name FROM "
                 "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME IN ('F_DOCENTETE','F_DOCLIGNE',"
                 "'F_COMPTET','P_DOSSIER')")
DISCOVER_TRANSIT = ("SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name FROM "
                    "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME='F_COMPTET'")
OPEN_PROBE = "SELECT 1 AS ok"
DATABASE_NAME = "SELECT DB_NAME() AS name"
LIST_DATABASES = ("SELECT name FROM sys.databases WHERE state_desc = 'ONLINE' AND "
                  "database_id > 4 AND name NOT IN ('master','model','msdb','tempdb') "
                  "ORDER BY name")

INFO_LIBRES = ("SELECT REPLACE(RTRIM(CB_Name), '|', '/') AS label FROM cbSysLibre WITH "
               "(NOLOCK) WHERE CB_File = 'F_ARTICLE' ORDER BY CB_Pos")
ARTICLES_FULL = (
    "SELECT REPLACE(RTRIM(a.AR_Ref), '|', '/') AS ref, REPLACE(RTRIM(a.AR_Design), '|', '/') "
    "AS designation, REPLACE(RTRIM(a.FA_CodeFamille), '|', '/') AS famille, "
    "REPLACE(RTRIM(f.FA_Intitule), '|', '/') AS famille_nom, REPLACE(RTRIM(a.AR_CodeBarre), "
    "'|', '/') AS code_barre, ISNULL(a.AR_SuiviStock, 0) AS suivi_stock, "
    "ISNULL(a.AR_PrixAch, 0) AS prix_achat, ISNULL(a.AR_PrixVen, 0) AS prix_vente, "
    "ISNULL(a.AR_Sommeil, 0) AS sommeil, ISNULL(a.AR_Nomencl, 0) AS nomenclature_type FROM "
    "F_ARTICLE a WITH (NOLOCK) LEFT JOIN F_FAMILLE f WITH (NOLOCK) ON f.FA_CodeFamille = "
    "a.FA_CodeFamille")
STOCKS_FULL = (
    "SELECT REPLACE(RTRIM(s.AR_Ref), '|', '/') AS ref, s.DE_No AS depot_no, "
    "REPLACE(RTRIM(ISNULL(d.DE_Intitule, '')), '|', '/') AS depot, ISNULL(s.AS_QteSto, 0) AS "
    "qte_stock, ISNULL(s.AS_QteRes, 0) AS qte_reservee, ISNULL(s.AS_QteCom, 0) AS "
    "qte_commandee, ISNULL(s.AS_QteMini, 0) AS qte_mini, ISNULL(s.AS_QteMaxi, 0) AS qte_maxi, "
    "ISNULL(s.AS_MontSto, 0) AS montant_stock FROM F_ARTSTOCK s WITH (NOLOCK) LEFT JOIN "
    "F_DEPOT d WITH (NOLOCK) ON d.DE_No = s.DE_No")
NOMENCLATURE_FULL = (
    "SELECT REPLACE(RTRIM(AR_Ref), '|', '/') AS ref, REPLACE(RTRIM(NO_RefDet), '|', '/') AS "
    "component_ref, ISNULL(NO_Qte, 0) AS qte, ISNULL(NO_Type, 0) AS variable FROM "
    "F_NOMENCLAT WITH (NOLOCK)")
DEPOTS_FULL = ("SELECT DE_No AS depot_no, REPLACE(RTRIM(DE_Intitule), '|', '/') AS depot, "
               "ISNULL(DE_Principal, 0) AS principal FROM F_DEPOT WITH (NOLOCK) ORDER BY DE_No")
BARCODES_FULL = ("SELECT REPLACE(RTRIM(AR_Ref), '|', '/') AS ref, REPLACE(RTRIM(AE_CodeBarre), "
                 "'|', '/') AS code_barre FROM F_ARTENUMREF WITH (NOLOCK) WHERE "
                 "RTRIM(ISNULL(AE_CodeBarre, '')) <> ''")
MOVEMENTS_FULL = (
    "SELECT CONVERT(varchar(19), e.DO_Date, 120) AS date_doc, REPLACE(RTRIM(e.DO_Piece), '|', "
    "'/') AS piece, e.DO_Domaine AS domaine, e.DO_Type AS type_doc, REPLACE(RTRIM(l.AR_Ref), "
    "'|', '/') AS ref, REPLACE(RTRIM(ISNULL(l.DL_Design, '')), '|', '/') AS designation, "
    "ISNULL(l.DL_Qte, 0) AS qte, ISNULL(l.DE_No, 0) AS depot_no, "
    "REPLACE(RTRIM(ISNULL(d.DE_Intitule, '')), '|', '/') AS depot FROM F_DOCLIGNE l WITH "
    "(NOLOCK) INNER JOIN F_DOCENTETE e WITH (NOLOCK) ON e.DO_Domaine = l.DO_Domaine AND "
    "e.DO_Type = l.DO_Type AND e.DO_Piece = l.DO_Piece LEFT JOIN F_DEPOT d WITH (NOLOCK) ON "
    "d.DE_No = l.DE_No WHERE RTRIM(ISNULL(l.AR_Ref, '')) <> '' AND e.DO_Date >= "
    "DATEADD(day, -45, GETDATE()) AND ISNULL(l.DL_MvtStock, 0) <> 0 ORDER BY e.DO_Date DESC, "
    "e.DO_Piece DESC")
SOCIETE_FULL = (
    "SELECT TOP 1 REPLACE(RTRIM(D_RaisonSoc), '|', '/') AS raison, REPLACE(RTRIM("
    "D_Profession), '|', '/') AS profession, REPLACE(RTRIM(D_Adresse), '|', '/') AS adresse, "
    "REPLACE(RTRIM(D_Complement), '|', '/') AS complement, REPLACE(RTRIM(D_CodePostal), '|', "
    "'/') AS code_postal, REPLACE(RTRIM(D_Ville), '|', '/') AS ville, REPLACE(RTRIM(D_Pays), "
    "'|', '/') AS pays, REPLACE(RTRIM(D_Siret), '|', '/') AS siret, REPLACE(RTRIM(D_Ape), "
    "'|', '/') AS ape, REPLACE(RTRIM(D_Identifiant), '|', '/') AS identifiant, "
    "REPLACE(RTRIM(D_Telephone), '|', '/') AS telephone, REPLACE(RTRIM(D_Telecopie), '|', "
    "'/') AS telecopie, REPLACE(RTRIM(D_EMailSoc), '|', '/') AS email, REPLACE(RTRIM(D_Site), "
    "'|', '/') AS site, ISNULL(D_Capital, 0) AS capital FROM P_DOSSIER WITH (NOLOCK)")
CUSTOMERS_FULL = (
    "SELECT REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(CT_Num,'')),'|','/'),CHAR(13),' '),CHAR(10),"
    "' ') AS code, REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(CT_Intitule,'')),'|','/'),CHAR(13),"
    "' '),CHAR(10),' ') AS name FROM F_COMPTET WITH (NOLOCK) WHERE ISNULL(CT_Type,0)=0")
DOCUMENTS_FULL = (
    "SELECT e.DO_Type AS type_doc, REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(e.DO_Piece,'')),'|',"
    "'/'),CHAR(13),' '),CHAR(10),' ') AS piece, CONVERT(varchar(10), e.DO_Date, 23) AS "
    "date_doc, REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(e.DO_Tiers,'')),'|','/'),CHAR(13),' '),"
    "CHAR(10),' ') AS client_code, REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(c.CT_Intitule,'')),"
    "'|','/'),CHAR(13),' '),CHAR(10),' ') AS client_name, REPLACE(REPLACE(REPLACE(RTRIM("
    "ISNULL(e.DO_Ref,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS reference, CASE WHEN "
    "ISNULL(e.DO_TotalTTC,0)<>0 THEN ISNULL(e.DO_TotalTTC,0) WHEN ISNULL(e.DO_NetAPayer,0)<>0 "
    "THEN ISNULL(e.DO_NetAPayer,0) ELSE ISNULL(line_totals.line_ttc,0) END AS total, CASE WHEN "
    "ISNULL(e.DO_NetAPayer,0)<>0 THEN ISNULL(e.DO_NetAPayer,0) WHEN ISNULL(e.DO_TotalTTC,0)<>0 "
    "THEN ISNULL(e.DO_TotalTTC,0) ELSE ISNULL(line_totals.line_ttc,0) END AS net_a_payer, "
    "ISNULL(e.DO_MontantRegle,0) AS montant_regle, CASE WHEN ISNULL(e.DO_NetAPayer,0)<>0 OR "
    "ISNULL(e.DO_TotalTTC,0)<>0 THEN 'sage_entete' WHEN ISNULL(line_totals.line_ttc,0)<>0 THEN "
    "'lignes_ttc' ELSE 'indisponible' END AS amount_source FROM F_DOCENTETE e LEFT JOIN "
    "F_COMPTET c WITH (NOLOCK) ON c.CT_Num=e.DO_Tiers OUTER APPLY ( SELECT "
    "SUM(ISNULL(l.DL_MontantTTC,0)) AS line_ttc FROM F_DOCLIGNE l WHERE "
    "l.DO_Domaine=e.DO_Domaine AND l.DO_Type=e.DO_Type AND l.DO_Piece=e.DO_Piece AND "
    "ISNULL(e.DO_TotalTTC,0)=0 AND ISNULL(e.DO_NetAPayer,0)=0 ) line_totals WHERE "
    "e.DO_Domaine=0 AND e.DO_Type IN (1,3,6,7) AND e.DO_Date IS NOT NULL AND "
    "(e.DO_Date>=DATEADD(year,-2,GETDATE()) OR e.DO_Type IN (6,7)) ORDER BY e.DO_Date DESC,"
    "e.DO_Type,e.DO_Piece")
LINKS_FULL = (
    "SELECT DISTINCT p.source_type_doc AS source_type_doc, REPLACE(REPLACE(REPLACE(RTRIM("
    "ISNULL(p.source_piece,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS source_piece, "
    "l.DO_Type AS target_type_doc, REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(l.DO_Piece,'')),'|',"
    "'/'),CHAR(13),' '),CHAR(10),' ') AS target_piece FROM F_DOCLIGNE l JOIN F_DOCENTETE e "
    "ON e.DO_Domaine=l.DO_Domaine AND e.DO_Type=l.DO_Type AND e.DO_Piece=l.DO_Piece CROSS "
    "APPLY (VALUES (1,l.DL_PieceBC),(3,l.DL_PieceBL)) p(source_type_doc,source_piece) WHERE "
    "l.DO_Domaine=0 AND l.DO_Type IN (3,6,7) AND e.DO_Date>=DATEADD(year,-2,GETDATE()) AND "
    "p.source_type_doc<l.DO_Type AND NULLIF(LTRIM(RTRIM(p.source_piece)),'') IS NOT NULL")
SUPPLIERS_FULL = (
    "SELECT REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(CT_Num,'')),'|','/'),CHAR(13),' '),CHAR(10),"
    "' ') AS code, REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(CT_Intitule,'')),'|','/'),CHAR(13),"
    "' '),CHAR(10),' ') AS name, REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(CT_Pays,'')),'|','/'),"
    "CHAR(13),' '),CHAR(10),' ') AS country, CONVERT(varchar(20),ISNULL(CT_Devise,'')) AS "
    "currency FROM F_COMPTET WITH (NOLOCK) WHERE CT_Type=1 ORDER BY CT_Num")


# --------------------------------------------------------------------------
# Builder: the statements for any column set, by the readers' replacement rules


def fold(text):
    return " ".join(text.split())


def tx(column):
    return (f"REPLACE(REPLACE(REPLACE(RTRIM(ISNULL({column},'')),'|','/'),CHAR(13),' '),"
            f"CHAR(10),' ')")


def rt(expr):
    return f"REPLACE(RTRIM({expr}), '|', '/')"


class Statements:
    def __init__(self, columns):
        self.columns = set(columns)

    def has(self, table, column):
        return f"{table}.{column}" in self.columns

    def articles(self, labels=()):
        h = self.has
        fam = h("F_ARTICLE", "FA_CodeFamille")
        cols = [
            f"{rt('a.AR_Ref')} AS ref",
            f"{rt('a.AR_Design') if h('F_ARTICLE', 'AR_Design') else chr(39) * 2} AS designation",
            f"{rt('a.FA_CodeFamille') if fam else chr(39) * 2} AS famille",
            f"{rt('f.FA_Intitule') if fam and h('F_FAMILLE', 'FA_Intitule') else chr(39) * 2}"
            f" AS famille_nom",
            f"{rt('a.AR_CodeBarre') if h('F_ARTICLE', 'AR_CodeBarre') else chr(39) * 2}"
            f" AS code_barre"]
        for column, alias in [("AR_SuiviStock", "suivi_stock"), ("AR_PrixAch", "prix_achat"),
                              ("AR_PrixVen", "prix_vente"), ("AR_Sommeil", "sommeil"),
                              ("AR_Nomencl", "nomenclature_type")]:
            value = f"ISNULL(a.{column}, 0)" if h("F_ARTICLE", column) else "0"
            cols.append(f"{value} AS {alias}")
        for i, label in enumerate(labels):
            escaped = label.replace("]", "]]")
            cols.append(f"REPLACE(REPLACE(REPLACE(CONVERT(nvarchar(4000), a.[{escaped}]), '|', "
                        f"'/'), CHAR(13), ' '), CHAR(10), ' ') AS info_{i}")
        join = ("LEFT JOIN F_FAMILLE f WITH (NOLOCK) ON f.FA_CodeFamille = a.FA_CodeFamille"
                if fam and h("F_FAMILLE", "FA_CodeFamille") else "")
        return fold("SELECT " + ", ".join(cols) + " FROM F_ARTICLE a WITH (NOLOCK) " + join)

    def stocks(self):
        h = self.has
        depot = rt("ISNULL(d.DE_Intitule, '')") if h("F_DEPOT", "DE_Intitule") else "''"
        cols = [f"{rt('s.AR_Ref')} AS ref", "s.DE_No AS depot_no", f"{depot} AS depot"]
        for column, alias in [("AS_QteSto", "qte_stock"), ("AS_QteRes", "qte_reservee"),
                              ("AS_QteCom", "qte_commandee"), ("AS_QteMini", "qte_mini"),
                              ("AS_QteMaxi", "qte_maxi"), ("AS_MontSto", "montant_stock")]:
            value = f"ISNULL(s.{column}, 0)" if h("F_ARTSTOCK", column) else "0"
            cols.append(f"{value} AS {alias}")
        join = ("LEFT JOIN F_DEPOT d WITH (NOLOCK) ON d.DE_No = s.DE_No"
                if h("F_DEPOT", "DE_No") else "")
        return fold("SELECT " + ", ".join(cols) + " FROM F_ARTSTOCK s WITH (NOLOCK) " + join)

    def nomenclature(self):
        h = self.has
        if not all(h("F_NOMENCLAT", c) for c in ("AR_Ref", "NO_RefDet", "NO_Qte")):
            return None
        variable = "ISNULL(NO_Type, 0)" if h("F_NOMENCLAT", "NO_Type") else "0"
        return (f"SELECT {rt('AR_Ref')} AS ref, {rt('NO_RefDet')} AS component_ref, "
                f"ISNULL(NO_Qte, 0) AS qte, {variable} AS variable FROM F_NOMENCLAT WITH (NOLOCK)")

    def depots(self):
        h = self.has
        if not (h("F_DEPOT", "DE_No") and h("F_DEPOT", "DE_Intitule")):
            return None
        principal = "ISNULL(DE_Principal, 0)" if h("F_DEPOT", "DE_Principal") else "0"
        return (f"SELECT DE_No AS depot_no, {rt('DE_Intitule')} AS depot, {principal} AS "
                f"principal FROM F_DEPOT WITH (NOLOCK) ORDER BY DE_No")

    def barcodes(self):
        if not (self.has("F_ARTENUMREF", "AR_Ref") and self.has("F_ARTENUMREF", "AE_CodeBarre")):
            return None
        return BARCODES_FULL

    def movements(self):
        h = self.has
        needed = [("F_DOCLIGNE", "AR_Ref"), ("F_DOCLIGNE", "DO_Type"), ("F_DOCLIGNE", "DO_Piece"),
                  ("F_DOCENTETE", "DO_Date"), ("F_DOCENTETE", "DO_Type"),
                  ("F_DOCENTETE", "DO_Piece")]
        if not all(h(t, c) for t, c in needed):
            return None
        line_depot = h("F_DOCLIGNE", "DE_No")
        domaine = "e.DO_Domaine" if h("F_DOCENTETE", "DO_Domaine") else "0"
        design = rt("ISNULL(l.DL_Design, '')") if h("F_DOCLIGNE", "DL_Design") else "''"
        qte = "ISNULL(l.DL_Qte, 0)" if h("F_DOCLIGNE", "DL_Qte") else "0"
        depot_no = "ISNULL(l.DE_No, 0)" if line_depot else "0"
        depot = rt("ISNULL(d.DE_Intitule, '')") if h("F_DEPOT", "DE_Intitule") and line_depot \
            else "''"
        on_domain = ("e.DO_Domaine = l.DO_Domaine AND " if h("F_DOCLIGNE", "DO_Domaine")
                     and h("F_DOCENTETE", "DO_Domaine") else "")
        depot_join = ("LEFT JOIN F_DEPOT d WITH (NOLOCK) ON d.DE_No = l.DE_No"
                      if h("F_DEPOT", "DE_No") and line_depot else "")
        moving = "AND ISNULL(l.DL_MvtStock, 0) <> 0" if h("F_DOCLIGNE", "DL_MvtStock") else ""
        return fold(
            f"SELECT CONVERT(varchar(19), e.DO_Date, 120) AS date_doc, {rt('e.DO_Piece')} AS "
            f"piece, {domaine} AS domaine, e.DO_Type AS type_doc, {rt('l.AR_Ref')} AS ref, "
            f"{design} AS designation, {qte} AS qte, {depot_no} AS depot_no, {depot} AS depot "
            f"FROM F_DOCLIGNE l WITH (NOLOCK) INNER JOIN F_DOCENTETE e WITH (NOLOCK) ON "
            f"{on_domain}e.DO_Type = l.DO_Type AND e.DO_Piece = l.DO_Piece {depot_join} WHERE "
            f"RTRIM(ISNULL(l.AR_Ref, '')) <> '' AND e.DO_Date >= DATEADD(day, -45, GETDATE()) "
            f"{moving} ORDER BY e.DO_Date DESC, e.DO_Piece DESC")

    SOCIETE_KEYS = [("raison", "D_RaisonSoc"), ("profession", "D_Profession"),
                    ("adresse", "D_Adresse"), ("complement", "D_Complement"),
                    ("code_postal", "D_CodePostal"), ("ville", "D_Ville"), ("pays", "D_Pays"),
                    ("siret", "D_Siret"), ("ape", "D_Ape"), ("identifiant", "D_Identifiant"),
                    ("telephone", "D_Telephone"), ("telecopie", "D_Telecopie"),
                    ("email", "D_EMailSoc"), ("site", "D_Site")]

    def societe(self):
        cols = [f"{rt(c)} AS {k}" for k, c in self.SOCIETE_KEYS if self.has("P_DOSSIER", c)]
        if self.has("P_DOSSIER", "D_Capital"):
            cols.append("ISNULL(D_Capital, 0) AS capital")
        if not cols:
            return None
        return "SELECT TOP 1 " + ", ".join(cols) + " FROM P_DOSSIER WITH (NOLOCK)"

    def customers(self):
        h = self.has
        if not (h("F_COMPTET", "CT_Num") and h("F_COMPTET", "CT_Intitule")):
            return None
        text = (f"SELECT {tx('CT_Num')} AS code, {tx('CT_Intitule')} AS name FROM F_COMPTET "
                f"WITH (NOLOCK) ")
        return text + ("WHERE ISNULL(CT_Type,0)=0" if h("F_COMPTET", "CT_Type") else "")

    def documents(self):
        h = self.has
        if not all(h("F_DOCENTETE", c) for c in ("DO_Domaine", "DO_Type", "DO_Piece",
                                                  "DO_Date", "DO_Tiers")):
            return None
        ttc = "ISNULL(e.DO_TotalTTC,0)" if h("F_DOCENTETE", "DO_TotalTTC") else "0"
        net = "ISNULL(e.DO_NetAPayer,0)" if h("F_DOCENTETE", "DO_NetAPayer") else "0"
        with_lines = all(h("F_DOCLIGNE", c) for c in ("DO_Domaine", "DO_Type", "DO_Piece",
                                                      "DL_MontantTTC"))
        block = (f"OUTER APPLY ( SELECT SUM(ISNULL(l.DL_MontantTTC,0)) AS line_ttc FROM "
                 f"F_DOCLIGNE l WHERE l.DO_Domaine=e.DO_Domaine AND l.DO_Type=e.DO_Type AND "
                 f"l.DO_Piece=e.DO_Piece AND {ttc}=0 AND {net}=0 ) line_totals"
                 if with_lines else "")
        lines = "ISNULL(line_totals.line_ttc,0)" if with_lines else "0"
        customer = h("F_COMPTET", "CT_Num") and h("F_COMPTET", "CT_Intitule")
        join = "LEFT JOIN F_COMPTET c WITH (NOLOCK) ON c.CT_Num=e.DO_Tiers" if customer else ""
        name = tx("c.CT_Intitule") if customer else "''"
        ref = tx("e.DO_Ref") if h("F_DOCENTETE", "DO_Ref") else "''"
        paid = "ISNULL(e.DO_MontantRegle,0)" if h("F_DOCENTETE", "DO_MontantRegle") else "0"
        return fold(
            f"SELECT e.DO_Type AS type_doc, {tx('e.DO_Piece')} AS piece, CONVERT(varchar(10), "
            f"e.DO_Date, 23) AS date_doc, {tx('e.DO_Tiers')} AS client_code, {name} AS "
            f"client_name, {ref} AS reference, CASE WHEN {ttc}<>0 THEN {ttc} WHEN {net}<>0 "
            f"THEN {net} ELSE {lines} END AS total, CASE WHEN {net}<>0 THEN {net} WHEN "
            f"{ttc}<>0 THEN {ttc} ELSE {lines} END AS net_a_payer, {paid} AS montant_regle, "
            f"CASE WHEN {net}<>0 OR {ttc}<>0 THEN 'sage_entete' WHEN {lines}<>0 THEN "
            f"'lignes_ttc' ELSE 'indisponible' END AS amount_source FROM F_DOCENTETE e {join} "
            f"{block} WHERE e.DO_Domaine=0 AND e.DO_Type IN (1,3,6,7) AND e.DO_Date IS NOT "
            f"NULL AND (e.DO_Date>=DATEADD(year,-2,GETDATE()) OR e.DO_Type IN (6,7)) ORDER BY "
            f"e.DO_Date DESC,e.DO_Type,e.DO_Piece")

    def links(self):
        h = self.has
        if not all(h("F_DOCLIGNE", c) for c in ("DO_Domaine", "DO_Type", "DO_Piece")):
            return None
        values = []
        if h("F_DOCLIGNE", "DL_PieceBC"):
            values.append("(1,l.DL_PieceBC)")
        if h("F_DOCLIGNE", "DL_PieceBL"):
            values.append("(3,l.DL_PieceBL)")
        if not values:
            return None
        return fold(
            f"SELECT DISTINCT p.source_type_doc AS source_type_doc, {tx('p.source_piece')} AS "
            f"source_piece, l.DO_Type AS target_type_doc, {tx('l.DO_Piece')} AS target_piece "
            f"FROM F_DOCLIGNE l JOIN F_DOCENTETE e ON e.DO_Domaine=l.DO_Domaine AND "
            f"e.DO_Type=l.DO_Type AND e.DO_Piece=l.DO_Piece CROSS APPLY (VALUES "
            f"{','.join(values)}) p(source_type_doc,source_piece) WHERE l.DO_Domaine=0 AND "
            f"l.DO_Type IN (3,6,7) AND e.DO_Date>=DATEADD(year,-2,GETDATE()) AND "
            f"p.source_type_doc<l.DO_Type AND NULLIF(LTRIM(RTRIM(p.source_piece)),'') IS NOT "
            f"NULL")

    def suppliers(self):
        h = self.has
        if not all(h("F_COMPTET", c) for c in ("CT_Num", "CT_Intitule", "CT_Type")):
            return None
        country = tx("CT_Pays") if h("F_COMPTET", "CT_Pays") else "''"
        currency = "CONVERT(varchar(20),ISNULL(CT_Devise,''))" if h("F_COMPTET", "CT_Devise") \
            else "''"
        return (f"SELECT {tx('CT_Num')} AS code, {tx('CT_Intitule')} AS name, {country} AS "
                f"country, {currency} AS currency FROM F_COMPTET WITH (NOLOCK) WHERE CT_Type=1 "
                f"ORDER BY CT_Num")

    def all(self, labels=()):
        """{name: statement} of every statement that this column set yields."""
        out = {"articles": self.articles(labels), "stocks": self.stocks(),
               "nomenclature": self.nomenclature(), "depots": self.depots(),
               "barcodes": self.barcodes(), "movements": self.movements(),
               "societe": self.societe(), "customers": self.customers(),
               "documents": self.documents(), "links": self.links(),
               "suppliers": self.suppliers()}
        return {k: v for k, v in out.items() if v is not None}


ALIASES = {
    "articles": ["ref", "designation", "famille", "famille_nom", "code_barre", "suivi_stock",
                 "prix_achat", "prix_vente", "sommeil", "nomenclature_type"],
    "stocks": ["ref", "depot_no", "depot", "qte_stock", "qte_reservee", "qte_commandee",
               "qte_mini", "qte_maxi", "montant_stock"],
    "nomenclature": ["ref", "component_ref", "qte", "variable"],
    "depots": ["depot_no", "depot", "principal"],
    "barcodes": ["ref", "code_barre"],
    "movements": ["date_doc", "piece", "domaine", "type_doc", "ref", "designation", "qte",
                  "depot_no", "depot"],
    "customers": ["code", "name"],
    "documents": ["type_doc", "piece", "date_doc", "client_code", "client_name", "reference",
                  "total", "net_a_payer", "montant_regle", "amount_source"],
    "links": ["source_type_doc", "source_piece", "target_type_doc", "target_piece"],
    "suppliers": ["code", "name", "country", "currency"],
}


def all_columns(database, sample=None):
    """Column set of a database, read straight from SQLite."""
    conn = sqlite3.connect(Path(sample or SAMPLE) / f"{database}.sqlite")
    try:
        tables = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        return {f"{t}.{r[1]}" for t in tables
                for r in conn.execute(f'PRAGMA table_info("{t}")')}
    finally:
        conn.close()


# --------------------------------------------------------------------------
# Expected values, as sqlcmd prints them


def num(value):
    """numeric(24,6) as sqlcmd -W prints it (no zero before the point)."""
    if value is None:
        return None
    text = f"{float(value):.6f}"
    if text.startswith("-") and float(text) == 0:
        text = text[1:]
    if text.startswith("0."):
        return text[1:]
    if text.startswith("-0."):
        return "-" + text[2:]
    return text


def trimmed(value):
    """REPLACE(RTRIM(x), '|', '/')."""
    return None if value is None else value.rstrip(" ").replace("|", "/")


def text_form(value):
    """REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(x,'')),'|','/'),CHAR(13),' '),CHAR(10),' ')."""
    return (value or "").rstrip(" ").replace("|", "/").replace("\r", " ").replace("\n", " ")


def as_date(text):
    return dt.datetime.strptime(text[:19], "%Y-%m-%d %H:%M:%S")


TWO_YEARS_BACK = NOW_DT.replace(year=NOW_DT.year - 2)
DAYS_45_BACK = NOW_DT - dt.timedelta(days=45)


# --------------------------------------------------------------------------
# Tests


class StatementFixtureTest(unittest.TestCase):
    """The builder used for the variants writes exactly the readers' statements."""

    def test_builder_with_every_column_writes_the_reader_statements(self):
        every = all_columns(DEMO)
        built = Statements(every).all()
        for name, fixture in [("articles", ARTICLES_FULL), ("stocks", STOCKS_FULL),
                              ("nomenclature", NOMENCLATURE_FULL), ("depots", DEPOTS_FULL),
                              ("barcodes", BARCODES_FULL), ("movements", MOVEMENTS_FULL),
                              ("societe", SOCIETE_FULL), ("customers", CUSTOMERS_FULL),
                              ("documents", DOCUMENTS_FULL), ("links", LINKS_FULL),
                              ("suppliers", SUPPLIERS_FULL)]:
            with self.subTest(name):
                self.assertEqual(built[name], fixture)


class OutputFormatTest(unittest.TestCase):
    """Values of each SQL Server type, printed as sqlcmd -W -s '|' prints them."""

    CASES = [
        # (declared type, stored value, printed text)
        ("NUMERIC(24,6)", 12.5, "12.500000"),
        ("NUMERIC(24,6)", 0.5, ".500000"),
        ("NUMERIC(24,6)", -0.5, "-.500000"),
        ("NUMERIC(24,6)", 0, ".000000"),
        ("NUMERIC(24,6)", -12.25, "-12.250000"),
        ("NUMERIC(24,6)", 12, "12.000000"),
        ("NUMERIC(24,6)", 1234567.123456, "1234567.123456"),
        ("NUMERIC(24,6)", 0.1 + 0.2, ".300000"),
        ("NUMERIC(24,6)", None, "NULL"),
        ("NUMERIC(18,2)", 3.5, "3.50"),
        ("SMALLINT", 1, "1"),
        ("SMALLINT", 0, "0"),
        ("INT", 42, "42"),
        ("INT", -7, "-7"),
        ("DATETIME", "2026-03-04 09:05:07", "2026-03-04 09:05:07.000"),
        ("DATETIME", "2026-03-04 09:05:07.120", "2026-03-04 09:05:07.120"),
        ("DATETIME", "2026-03-04", "2026-03-04 00:00:00.000"),
        ("DATETIME", None, "NULL"),
        ("VARCHAR(35)", "Dépôt principal", "Dépôt principal"),
        ("VARCHAR(35)", "œuvre à l'été   ", "œuvre à l'été"),
        ("VARCHAR(35)", "", ""),
        ("VARCHAR(35)", None, "NULL"),
        ("VARCHAR(35)", "null", "null"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.sample = make_sample(cls.tmp.name, [])
        conn = sqlite3.connect(cls.sample / "FORMATS.sqlite")
        for i, (decl, value, _) in enumerate(cls.CASES):
            conn.execute(f'CREATE TABLE "T{i}" (id INT, v {decl})')
            conn.execute(f'INSERT INTO "T{i}" VALUES (1, ?)', (value,))
        conn.execute("CREATE TABLE Empty (qte_commandee NUMERIC(24,6))")
        conn.commit()
        conn.close()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_type_prints_in_sqlcmd_form(self):
        union = " , ".join(f"(SELECT v FROM T{i}) AS c{i}" for i in range(len(self.CASES)))
        rc, out, err = run(f"SELECT {union}", "FORMATS", sample=self.sample)
        self.assertEqual((rc, err), (0, b""))
        lines = out.decode("utf-8").split("\n")
        fields = lines[2].split("|")
        for i, (decl, value, expected) in enumerate(self.CASES):
            with self.subTest(decl=decl, value=value):
                self.assertEqual(fields[i], expected)

    def test_whole_output_bytes(self):
        rc, out, err = run("SELECT id AS no, v AS qte_commandee FROM T1", "FORMATS",
                           sample=self.sample)
        self.assertEqual(out, b"no|qte_commandee\n--|-------------\n1|.500000\n")
        self.assertEqual(err, b"")

    def test_text_is_utf8_without_bom(self):
        rc, out, _ = run("SELECT v AS designation FROM T19", "FORMATS", sample=self.sample)
        self.assertEqual(out, "designation\n-----------\nœuvre à l'été\n".encode("utf-8"))

    def test_empty_result_prints_header_and_dashes_only(self):
        rc, out, err = run("SELECT qte_commandee FROM Empty", "FORMATS", sample=self.sample)
        self.assertEqual((rc, out, err), (0, b"qte_commandee\n-------------\n", b""))

    def test_row_count_line_only_without_nocount(self):
        args = bridge_args("x", "FORMATS")
        args[-1] = "SELECT id FROM T0"
        rc, out, _ = run_raw(args, sample=self.sample)
        self.assertEqual(out.decode("utf-8"), "id\n--\n1\n\n(1 ligne affectée)\n")

    def test_unnamed_expression_has_an_empty_header(self):
        rc, out, _ = run("SELECT 1+1, 'a' AS x", "FORMATS", sample=self.sample)
        self.assertEqual(out, b"|x\n|-\n2|a\n")

    def test_crlf_on_request(self):
        env = clean_env(self.sample, SQLCMD_STANDIN_CRLF="1")
        rc, out, _ = run("SELECT id FROM T0", "FORMATS", env=env)
        self.assertEqual(out, b"id\r\n--\r\n1\r\n")


class TranslationTest(StandinCase):
    """T-SQL forms the readers (and a person at the prompt) use, on a small fixture."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.sample = make_sample(cls.tmp.name, [])
        conn = sqlite3.connect(cls.sample / "FIXTURE.sqlite")
        conn.executescript("""
            CREATE TABLE H (DO_Type SMALLINT, DO_Piece VARCHAR(13) COLLATE NOCASE,
                            DO_Date DATETIME, DO_TotalTTC NUMERIC(24,6), CT_Devise SMALLINT,
                            "Prix [HT]" VARCHAR(20), Note VARCHAR(30));
            INSERT INTO H VALUES (1, 'BC1', '2024-02-29 08:00:00.000', 0, NULL, '1,5', 'a|b');
            INSERT INTO H VALUES (3, 'BL1', '2026-03-01 00:00:00.000', 120, 2, NULL, '  x  ');
            INSERT INTO H VALUES (6, 'FA1', '2026-03-02 00:00:00.000', 0.5, 0, '7', NULL);
            CREATE TABLE L (DO_Piece VARCHAR(13) COLLATE NOCASE, Amount NUMERIC(24,6),
                            BC VARCHAR(13), BL VARCHAR(13), Qty INT);
            INSERT INTO L VALUES ('BC1', 10, '', NULL, 2);
            INSERT INTO L VALUES ('BC1', 2.5, NULL, NULL, 3);
            INSERT INTO L VALUES ('FA1', 1, 'BC1', 'BL1', 4);
            INSERT INTO L VALUES ('FA1', 1, 'BC1', 'BL1', 5);
            INSERT INTO L VALUES ('fa1', 1, 'BC1', ' ', 6);
            CREATE TABLE D (k INT, d DATETIME);
            INSERT INTO D VALUES (1, '2026-03-10');
            INSERT INTO D VALUES (2, '2026-01-29 10:29:59');
            INSERT INTO D VALUES (3, '2026-01-29T10:30:00');
            INSERT INTO D VALUES (4, '2026-01-29 10:30:00.500');
            INSERT INTO D VALUES (5, '2026-01-31 00:00:00.000');
            INSERT INTO D VALUES (6, '2026-01-29 10:30');
            CREATE TABLE S (k INT, t VARCHAR(10));
            INSERT INTO S VALUES (1, 'a' || char(9));
            INSERT INTO S VALUES (2, '  b  ');
        """)
        conn.commit()
        conn.close()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    CASES = [
        ("bracketed name with ]] escape",
         "SELECT h.[Prix [HT]]] AS p FROM H h ORDER BY DO_Piece",
         [["1,5"], [None], ["7"]]),
        ("CONVERT date styles 120, 23, 103",
         "SELECT CONVERT(varchar(19), DO_Date, 120) AS a, CONVERT(varchar(10), DO_Date, 23) AS "
         "b, CONVERT(varchar(10), DO_Date, 103) AS c FROM H WHERE DO_Type = 1",
         [["2024-02-29 08:00:00", "2024-02-29", "29/02/2024"]]),
        ("DATEADD year keeps the day or takes the month's last",
         "SELECT DATEADD(year, 2, DO_Date) AS d FROM H WHERE DO_Type = 1",
         [["2026-02-28 08:00:00.000"]]),
        ("DATEADD month keeps the day when the month has it",
         "SELECT DATEADD(month, 1, d) AS a, DATEADD(month, 2, d) AS b, DATEADD(day, -31, d) AS "
         "c FROM D WHERE k = 5", [["2026-02-28 00:00:00.000", "2026-03-31 00:00:00.000",
                                   "2025-12-31 00:00:00.000"]]),
        ("dates stored in other text forms compare and sort as dates",
         "SELECT k, CONVERT(varchar(23), d, 121) AS t FROM D WHERE d >= DATEADD(day, -45, "
         "GETDATE()) ORDER BY d DESC, k", [["1", "2026-03-10 00:00:00.000"],
                                           ["5", "2026-01-31 00:00:00.000"],
                                           ["4", "2026-01-29 10:30:00.500"],
                                           ["3", "2026-01-29 10:30:00.000"],
                                           ["6", "2026-01-29 10:30:00.000"]]),
        ("equality of dates written differently",
         "SELECT k FROM D WHERE d = CONVERT(datetime, '2026-01-29 10:30:00') ORDER BY k",
         [["3"], ["6"]]),
        ("RTRIM and LEN ignore trailing spaces only",
         "SELECT k, LEN(RTRIM(t)) AS n, LEN(t) AS m, DATALENGTH(LTRIM(t)) AS o FROM S ORDER BY k",
         [["1", "2", "2", "2"], ["2", "3", "3", "3"]]),
        ("GETDATE and DATEADD from the server's now",
         "SELECT GETDATE() AS n, DATEADD(day, -45, GETDATE()) AS d, DATEADD(year,-2,GETDATE()) "
         "AS y", [["2026-03-15 10:30:00.000", "2026-01-29 10:30:00.000",
                   "2024-03-15 10:30:00.000"]]),
        ("date comparison against DATEADD",
         "SELECT DO_Piece FROM H WHERE DO_Date >= DATEADD(day, -45, GETDATE()) ORDER BY "
         "DO_Piece", [["BL1"], ["FA1"]]),
        ("ISNULL of a smallint with '' gives 0, converted to text",
         "SELECT CONVERT(varchar(20),ISNULL(CT_Devise,'')) AS c FROM H ORDER BY DO_Type",
         [["0"], ["2"], ["0"]]),
        ("TOP 1 with ORDER BY DESC",
         "SELECT TOP 1 DO_Piece FROM H ORDER BY DO_Date DESC", [["FA1"]]),
        ("ORDER BY a select alias and by position",
         "SELECT DO_Piece AS p, DO_Type AS t FROM H ORDER BY t DESC", [["FA1", "6"], ["BL1", "3"],
                                                                      ["BC1", "1"]]),
        ("ORDER BY position", "SELECT DO_Type, DO_Piece FROM H ORDER BY 2 DESC",
         [["6", "FA1"], ["3", "BL1"], ["1", "BC1"]]),
        ("CASE mixing numeric and int prints numeric",
         "SELECT CASE WHEN DO_TotalTTC<>0 THEN DO_TotalTTC ELSE 0 END AS t FROM H ORDER BY "
         "DO_Type", [[".000000"], ["120.000000"], [".500000"]]),
        ("CASE of literals", "SELECT CASE DO_Type WHEN 1 THEN 'cde' WHEN 3 THEN 'bl' ELSE "
         "'fac' END AS k FROM H ORDER BY DO_Type", [["cde"], ["bl"], ["fac"]]),
        ("IN and NOT IN", "SELECT DO_Piece FROM H WHERE DO_Type IN (1,6) AND DO_Piece NOT IN "
         "('FA1') ", [["BC1"]]),
        ("NULLIF LTRIM RTRIM", "SELECT REPLACE(NULLIF(LTRIM(RTRIM(Note)),''), '|', '/') AS n "
         "FROM H ORDER BY DO_Type", [["a/b"], ["x"], [None]]),
        ("REPLACE with CHAR and |", "SELECT REPLACE(REPLACE(Note, '|', '/'), CHAR(120), 'y') AS "
         "n FROM H ORDER BY DO_Type", [["a/b"], ["  y"], [None]]),
        ("string concatenation with +", "SELECT DO_Piece + '-' + N'é' AS k FROM H WHERE "
         "DO_Type = 3", [["BL1-é"]]),
        ("DISTINCT", "SELECT DISTINCT DO_Piece FROM L WHERE Qty < 6 ORDER BY DO_Piece",
         [["BC1"], ["FA1"]]),
        ("GROUP BY with COUNT and SUM of numeric",
         "SELECT DO_Piece, COUNT(*) AS n, SUM(Amount) AS s, SUM(Qty) AS q FROM L WHERE Qty < 6 "
         "GROUP BY DO_Piece ORDER BY DO_Piece", [["BC1", "2", "12.500000", "5"],
                                                 ["FA1", "2", "2.000000", "9"]]),
        ("OUTER APPLY one-row aggregate, none when no line matches",
         "SELECT h.DO_Piece, t.s FROM H h OUTER APPLY ( SELECT SUM(l.Amount) AS s FROM L l "
         "WHERE l.DO_Piece = h.DO_Piece ) t ORDER BY h.DO_Piece",
         [["BC1", "12.500000"], ["BL1", None], ["FA1", "3.000000"]]),
        ("OUTER APPLY condition on the outer row",
         "SELECT h.DO_Piece, ISNULL(t.s,0) AS s FROM H h OUTER APPLY ( SELECT SUM(l.Amount) AS s "
         "FROM L l WHERE l.DO_Piece = h.DO_Piece AND h.DO_TotalTTC=0 ) t ORDER BY h.DO_Piece",
         [["BC1", "12.500000"], ["BL1", ".000000"], ["FA1", ".000000"]]),
        ("CROSS APPLY VALUES with DISTINCT removes duplicate pairs",
         "SELECT DISTINCT p.k AS k, p.v AS v, l.DO_Piece AS t FROM L l CROSS APPLY (VALUES "
         "(1,l.BC),(3,l.BL)) p(k,v) WHERE NULLIF(LTRIM(RTRIM(p.v)),'') IS NOT NULL AND "
         "l.Qty < 6 ORDER BY k, t", [["1", "BC1", "FA1"], ["3", "BL1", "FA1"]]),
        ("CROSS APPLY VALUES without DISTINCT keeps every pair",
         "SELECT p.k, l.Qty FROM L l CROSS APPLY (VALUES (1,l.BC),(3,l.BL)) p(k,v) WHERE "
         "l.Qty = 4 ORDER BY p.k", [["1", "4"], ["3", "4"]]),
        ("joins compare texts without regard to case",
         "SELECT COUNT(*) AS n FROM L l JOIN H h ON h.DO_Piece = l.DO_Piece WHERE h.DO_Type=6",
         [["3"]]),
        ("LIKE and BETWEEN", "SELECT DO_Piece FROM H WHERE DO_Piece LIKE 'B%' AND DO_Type "
         "BETWEEN 2 AND 4", [["BL1"]]),
        ("EXISTS and IN (subquery)",
         "SELECT DO_Piece FROM H h WHERE EXISTS (SELECT 1 FROM L WHERE L.DO_Piece = h.DO_Piece) "
         "AND DO_Piece IN (SELECT DO_Piece FROM L WHERE Qty > 3)", [["FA1"]]),
        ("scalar subquery", "SELECT (SELECT MAX(Qty) FROM L) AS m", [["6"]]),
        ("double quotes are a string when QUOTED_IDENTIFIER is off",
         "SELECT \"DO_Piece\" AS s FROM H WHERE DO_Type = 1", [["DO_Piece"]]),
        ("comments are ignored", "SELECT /* x */ 1 AS ok -- fin", [["1"]]),
        ("alias = expression", "SELECT ok = 1", [["1"]]),
        ("dbo schema and lower-case names", "SELECT do_piece FROM dbo.h WHERE do_type = 3",
         [["BL1"]]),
        ("numeric literal keeps its own scale", "SELECT 0.5 AS a, -0.5 AS b, 12.50 AS c",
         [[".5", "-.5", "12.50"]]),
    ]

    def test_cases(self):
        for name, query, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(self.rows(query, "FIXTURE", sample=self.sample), expected)

    def test_column_name_of_an_unaliased_column_is_as_declared(self):
        header, _ = self.query("SELECT do_piece, h.do_type FROM H h", "FIXTURE",
                               sample=self.sample)
        self.assertEqual(header, ["DO_Piece", "DO_Type"])

    def test_star_over_a_join_lists_both_tables(self):
        header, rows = self.query("SELECT * FROM S s JOIN D d ON d.k = s.k WHERE s.k = 2",
                                  "FIXTURE", sample=self.sample)
        self.assertEqual(header, ["k", "t", "k", "d"])
        self.assertEqual(rows, [["2", "  b", "2", "2026-01-29 10:29:59.000"]])
        header, _ = self.query("SELECT d.* FROM S s JOIN D d ON d.k = s.k", "FIXTURE",
                               sample=self.sample)
        self.assertEqual(header, ["k", "d"])

    def test_select_star_lists_every_column_in_order(self):
        header, rows = self.query("SELECT * FROM H WHERE DO_Type = 6", "FIXTURE",
                                  sample=self.sample)
        self.assertEqual(header, ["DO_Type", "DO_Piece", "DO_Date", "DO_TotalTTC", "CT_Devise",
                                  "Prix [HT]", "Note"])
        self.assertEqual(rows, [["6", "FA1", "2026-03-02 00:00:00.000", ".500000", "0", "7",
                                 None]])


class ErrorTest(StandinCase):
    """Statements SQL Server refuses: its message on standard error, exit code 1."""

    CASES = [
        ("SELECT x FROM F_X", 208, "Nom d'objet 'F_X' non valide.", 16, 1),
        ("SELECT a.AR_Ref FROM dbo.F_NOPE a", 208, "Nom d'objet 'dbo.F_NOPE' non valide.", 16, 1),
        ("SELECT AR_Foo FROM F_ARTICLE", 207, "Nom de colonne non valide : 'AR_Foo'.", 16, 1),
        ("SELECT a.[Prix  de vente] FROM F_ARTICLE a", 207,
         "Nom de colonne non valide : 'Prix  de vente'.", 16, 1),
        ("SELECT z.AR_Ref FROM F_ARTICLE a", 4104,
         'L\'identificateur en plusieurs parties "z.AR_Ref" ne peut pas être lié.',
         16, 1),
        ("SELECT F_ARTICLE.AR_Ref FROM F_ARTICLE a", 4104,
         'L\'identificateur en plusieurs parties "F_ARTICLE.AR_Ref" ne peut pas être lié.',
         16, 1),
        ("SELECT DE_No FROM F_DEPOT d JOIN F_ARTSTOCK s ON s.DE_No = d.DE_No", 209,
         "Nom de colonne ambigu : 'DE_No'.", 16, 1),
        ("SELEC 1", 102, "Syntaxe incorrecte vers 'SELEC'.", 15, 1),
        ("SELECT AR_Ref FROM F_ARTICLE WHERE", 156,
         "Syntaxe incorrecte vers le mot clé 'WHERE'.", 15, 1),
        ("SELECT 1 AS ok; DELETE FROM F_ARTICLE", 156,
         "Syntaxe incorrecte vers le mot clé 'DELETE'.", 15, 1),
        ("SELECT AR_Ref FROM F_ARTICLE UNION SELECT AR_Ref FROM F_ARTSTOCK", 156,
         "Syntaxe incorrecte vers le mot clé 'UNION'.", 15, 1),
        ("SELECT COALESCE_X(1) AS x", 195,
         "'COALESCE_X' n'est pas un nom de fonction intégrée reconnu.", 15, 10),
        ("SELECT 'abc", 105, "Guillemets non fermés après la chaîne de caractères 'abc'.",
         16, 1),
        # An unclosed string shows what it holds so far; an unclosed name or "..." run
        # shows the raw rest of the text.
        ("SELECT N'a''b", 105, "Guillemets non fermés après la chaîne de caractères 'a'b'.",
         16, 1),
        ("SELECT [AR]]Ref", 105,
         "Guillemets non fermés après la chaîne de caractères 'AR]]Ref'.", 16, 1),
        ('SELECT "a""b', 105, "Guillemets non fermés après la chaîne de caractères 'a\"\"b'.",
         16, 1),
        ("SELECT AR_Ref, COUNT(*) AS n FROM F_ARTSTOCK", 8120,
         "La colonne 'F_ARTSTOCK.AR_Ref' n'est pas valide dans la liste de sélection parce "
         "qu'elle n'est pas contenue dans une fonction d'agrégation ou dans la clause GROUP BY.",
         16, 1),
        ("SELECT CONVERT(int, AR_Ref) AS n FROM F_ARTICLE WHERE AR_Ref = 'OUT0001'",
         245,
         "Échec de la conversion de la valeur varchar 'OUT0001' en type de données int.",
         16, 1),
        ("SELECT 1/0 AS x", 8134, "Division par zéro.", 16, 1),
        ("SELECT @x AS x", 137, 'Vous devez déclarer la variable scalaire "@x".', 15, 2),
        ("SELECT AR_Ref FROM F_ARTICLE WHERE AR_Ref", 4145,
         "Une expression de type non booléen a été spécifiée dans un contexte où une condition "
         "était attendue, près de 'AR_Ref'.", 15, 1),
        ("SELECT a.AR_Ref FROM F_ARTICLE a OUTER APPLY (SELECT s.DE_No FROM F_ARTSTOCK s "
         "WHERE s.AR_Ref = a.AR_Ref) x", 102, "Syntaxe incorrecte vers '('.", 15, 1),
    ]

    def test_cases(self):
        for query, number, text, level, state in self.CASES:
            with self.subTest(query):
                self.assertFails(query, number, text, level=level, state=state)

    def test_quoted_runs_with_and_without_quoted_identifiers(self):
        query = "SELECT 'it''s' AS [a]]b], N'é''' AS n, \"x\"\"y\" AS q"
        cases = [
            # (extra options, exit code, standard output, standard error)
            ([], 0, "a]b|n|q\n---|-|-\nit's|é'|x\"y\n", ""),
            (["-I"], 1, "", f"Msg 207, Level 16, State 1, Server {SERVER}, Line 1\n"
                            "Nom de colonne non valide : 'x\"y'.\n"),
        ]
        for extra, code, out, err in cases:
            with self.subTest(extra=extra):
                rc, stdout, stderr = run_raw(bridge_args(query) + extra)
                self.assertEqual((rc, stdout.decode("utf-8"), stderr.decode("utf-8")),
                                 (code, out, err))

    def test_error_goes_to_standard_output_without_r(self):
        args = [a for a in bridge_args("SELECT x FROM F_X") if a not in ("-r", "1")]
        rc, out, err = run_raw(args)
        self.assertEqual(err, b"")
        self.assertIn("Msg 208, Level 16".encode(), out)

    def test_unknown_option_is_refused_by_the_tool(self):
        rc, out, err = run_raw(["-S", SERVER, "-E", "-9"])
        self.assertEqual(rc, 1)
        self.assertEqual(err, b"Sqlcmd: '-9': Unknown Option. Enter '-?' for help.\n")


class LoginTest(unittest.TestCase):
    """Servers, logins and databases are checked as SQL Server checks them."""

    def test_logins(self):
        wrong = ("Msg 18456, Level 14, State 1, Server localhost\\SAGE100C, Line 1\n"
                 "Échec de l'ouverture de session de l'utilisateur '{}'.\n")
        cases = [
            # (name, user, SQLCMDPASSWORD, exit code, standard error)
            ("windows authentication", None, None, 0, ""),
            ("windows authentication ignores the variable", None, "x", 0, ""),
            ("sql login", USER, PASSWORD, 0, ""),
            ("login name in another case", "SAGE", PASSWORD, 0, ""),
            ("wrong password", USER, "wrong", 1, wrong.format(USER)),
            ("password in another case", USER, PASSWORD.lower(), 1, wrong.format(USER)),
            ("no password variable", USER, None, 1, wrong.format(USER)),
            ("empty password", USER, "", 1, wrong.format(USER)),
            ("unknown login", "sa", PASSWORD, 1, wrong.format("sa")),
        ]
        for name, user, password, code, stderr in cases:
            with self.subTest(name):
                env = clean_env()
                if password is not None:
                    env["SQLCMDPASSWORD"] = password
                rc, out, err = run("SELECT 1 AS ok", user=user, env=env)
                self.assertEqual((rc, err.decode("utf-8")), (code, stderr))
                self.assertEqual(out, b"ok\n--\n1\n" if code == 0 else b"")

    def test_servers_and_databases(self):
        cases = [
            ("default instance name", SERVER, DEMO, 0, None),
            ("server names ignore case", "LOCALHOST\\sage100c", DEMO, 0, None),
            ("database names ignore case", SERVER, DEMO.lower(), 0, None),
            ("master", SERVER, "master", 0, None),
            ("unknown server", "nowhere\\SAGE100C", DEMO, 1,
             "Sqlcmd: Error: Microsoft ODBC Driver 18 for SQL Server : Login timeout expired.\n"),
            ("unknown database", SERVER, "NOPE", 1,
             "Msg 4060, Level 11, State 1, Server localhost\\SAGE100C, Line 1\nImpossible "
             "d'ouvrir la base de données \"NOPE\" demandée par la connexion. La connexion a "
             "échoué.\n"),
            ("offline database", SERVER, "MERVANTOLE_ARCHIVE", 1,
             "Msg 942, Level 14, State 4, Server localhost\\SAGE100C, Line 1\nImpossible "
             "d'ouvrir la base de données \"MERVANTOLE_ARCHIVE\" car elle est hors "
             "connexion.\n"),
        ]
        for name, server, database, code, stderr in cases:
            with self.subTest(name):
                rc, out, err = run_raw(bridge_args("SELECT 1 AS ok", database, server))
                self.assertEqual(rc, code)
                if stderr is None:
                    self.assertEqual((out, err), (b"ok\n--\n1\n", b""))
                else:
                    self.assertTrue(err.decode("utf-8").startswith(stderr), err)
                    self.assertEqual(out, b"")

    def test_windows_authentication_can_be_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            settings = json.loads((SAMPLE / "standin.json").read_text(encoding="utf-8"))
            settings["windows_auth"] = False
            sample = make_sample(tmp, [DEMO], settings)
            rc, out, err = run("SELECT 1 AS ok", sample=sample)
            self.assertEqual(rc, 1)
            self.assertTrue(err.decode("utf-8").startswith("Msg 18456, Level 14"))
            rc, _, _ = run("SELECT 1 AS ok", sample=sample, user=USER,
                           env=clean_env(sample, SQLCMDPASSWORD=PASSWORD))
            self.assertEqual(rc, 0)

    def test_missing_sample_folder_is_reported(self):
        with tempfile.TemporaryDirectory() as tmp:
            rc, out, err = run("SELECT 1 AS ok", sample=Path(tmp) / "none")
            self.assertEqual(rc, 1)
            self.assertIn(b"sample_company.py", err)


class PathTextTest(unittest.TestCase):
    """The engine writes paths without pathlib (start-up time): they read as pathlib's."""

    def test_paths_are_written_as_pathlib_writes_them(self):
        from pathlib import PurePosixPath
        from sqlcmd_standin import connection
        for text in ["/tmp/x", "/tmp/x/", "/tmp//x", "//tmp/x", "///tmp/x", "./x", "x/./y",
                     ".", "./", "", "/", "//", "rel dir/", "a/../b"]:
            with self.subTest(folder=text):
                folder = connection.path_text(text)
                self.assertEqual(folder, str(PurePosixPath(text)))
                self.assertEqual(connection.child_path(folder, "standin.json"),
                                 str(PurePosixPath(text) / "standin.json"))
        for name in ["A.sqlite", ".sqlite", "a.b.sqlite", "x", "x.", ".hidden.sqlite"]:
            with self.subTest(name=name):
                self.assertEqual(connection.path_stem(name), PurePosixPath(name).stem)
        for path in ["/tmp/a b/%#?é.sqlite", "//srv/x.sqlite", "/plain/Z_-.~.sqlite"]:
            with self.subTest(path=path):
                self.assertEqual(connection.file_uri(path), PurePosixPath(path).as_uri())

    def test_sqlite_files_are_those_pathlib_globs(self):
        from sqlcmd_standin import connection
        with tempfile.TemporaryDirectory() as tmp:
            for name in ["A.sqlite", ".sqlite", "b.SQLITE", "c.sqlite-journal", "d e.sqlite",
                         "standin.json"]:
                (Path(tmp) / name).write_bytes(b"")
            (Path(tmp) / "dir.sqlite").mkdir()
            self.assertEqual(connection.sqlite_files(tmp),
                             [p.name for p in Path(tmp).glob("*.sqlite")])
            self.assertEqual(connection.sqlite_files(str(Path(tmp) / "none")), [])


class CallLogTest(unittest.TestCase):
    def test_each_call_appends_its_arguments_and_password(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = Path(tmp) / "calls.jsonl"
            first = bridge_args("SELECT 1 AS ok", "master", user=USER)
            second = bridge_args("SELECT x FROM F_X")
            run_raw(first, env=clean_env(SQLCMD_STANDIN_LOG=str(log), SQLCMDPASSWORD="pässe"))
            run_raw(second, env=clean_env(SQLCMD_STANDIN_LOG=str(log)))
            lines = log.read_text(encoding="utf-8").splitlines()
            self.assertEqual([json.loads(l) for l in lines],
                             [{"argv": first, "sqlcmdpassword": "pässe"},
                              {"argv": second, "sqlcmdpassword": None}])
            self.assertEqual(first[:5], ["-S", SERVER, "-C", "-U", USER])

    def test_a_refused_login_is_logged_too(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = Path(tmp) / "calls.jsonl"
            args = bridge_args("SELECT 1 AS ok", server="nowhere")
            rc, _, _ = run_raw(args, env=clean_env(SQLCMD_STANDIN_LOG=str(log)))
            self.assertEqual(rc, 1)
            self.assertEqual(json.loads(log.read_text(encoding="utf-8"))["argv"], args)


class CatalogTest(StandinCase):
    def test_open_probe_and_database_name(self):
        self.assertEqual(self.query(OPEN_PROBE, "master"), (["ok"], [["1"]]))
        self.assertEqual(self.query(DATABASE_NAME, "master"), (["name"], [["master"]]))
        self.assertEqual(self.query(DATABASE_NAME), (["name"], [[DEMO]]))

    def test_database_list_has_the_online_companies_in_name_order(self):
        names = sorted((p.stem for p in SAMPLE.glob("*.sqlite")), key=str.lower)
        names.remove("MERVANTOLE_ARCHIVE")
        self.assertEqual(self.rows(LIST_DATABASES, "master"), [[n] for n in names])

    def test_sys_databases_columns(self):
        rows = self.rows("SELECT name, state_desc, database_id FROM sys.databases ORDER BY "
                         "database_id", "master")
        self.assertEqual(rows[:4], [["master", "ONLINE", "1"], ["tempdb", "ONLINE", "2"],
                                    ["model", "ONLINE", "3"], ["msdb", "ONLINE", "4"]])
        self.assertIn(["MERVANTOLE_ARCHIVE", "OFFLINE"], [r[:2] for r in rows])
        self.assertEqual([int(r[2]) for r in rows], list(range(1, len(rows) + 1)))

    def test_master_lists_only_system_databases_when_the_folder_is_empty(self):
        with tempfile.TemporaryDirectory() as tmp:
            sample = make_sample(tmp, [])
            self.assertEqual(self.rows(LIST_DATABASES, "master", sample=sample), [])

    def test_column_discovery_of_each_reader(self):
        every = all_columns(DEMO)
        cases = [
            (DISCOVER_STOCK, {"F_ARTICLE", "F_ARTSTOCK", "F_DEPOT", "F_FAMILLE", "F_DOCENTETE",
                              "F_DOCLIGNE", "F_ARTENUMREF", "F_NOMENCLAT", "P_DOSSIER",
                              "cbSysLibre"}),
            (DISCOVER_CASH, {"F_DOCENTETE", "F_DOCLIGNE", "F_COMPTET", "P_DOSSIER"}),
            (DISCOVER_TRANSIT, {"F_COMPTET"}),
        ]
        for query, tables in cases:
            with self.subTest(query):
                header, rows = self.query(query)
                self.assertEqual(header, ["table_name", "column_name"])
                got = [f"{t}.{c}" for t, c in rows]
                self.assertEqual(len(got), len(set(got)))
                self.assertEqual(set(got), {c for c in every if c.split(".")[0] in tables})

    def test_discovery_on_master_is_empty(self):
        self.assertEqual(self.rows(DISCOVER_STOCK, "master"), [])


class StockReaderStatementsTest(StandinCase):
    """Each statement of the stock reader on the complete company, against the data."""

    @classmethod
    def setUpClass(cls):
        cls.articles = db_rows(DEMO, "SELECT * FROM F_ARTICLE")
        cls.families = {r["FA_CodeFamille"]: r["FA_Intitule"]
                        for r in db_rows(DEMO, "SELECT * FROM F_FAMILLE")}
        cls.depots = {r["DE_No"]: r["DE_Intitule"] for r in db_rows(DEMO, "SELECT * FROM F_DEPOT")}

    def labels(self):
        rows = self.rows(INFO_LIBRES)
        columns = all_columns(DEMO)
        labels = []
        for (label,) in rows:
            label = (label or "").strip()
            if label and f"F_ARTICLE.{label}" in columns and label not in labels:
                labels.append(label)
        return labels

    def test_free_information_labels(self):
        self.assertEqual(self.rows(INFO_LIBRES), [["Couleur"], ["Prix de vente"], ["Poids net"],
                                                  ["Code [douane]"], ["Ancien champ"]])
        self.assertEqual(self.labels(), ["Couleur", "Prix de vente", "Poids net", "Code [douane]"])

    def test_articles_with_free_information(self):
        labels = self.labels()
        header, rows = self.query(Statements(all_columns(DEMO)).articles(labels))
        self.assertEqual(header, ALIASES["articles"] + [f"info_{i}" for i in range(len(labels))])

        numeric = {"Poids net"}

        def info(label, value):
            if value is None:
                return None
            text = f"{float(value):.6f}" if label in numeric else str(value)
            return text.replace("|", "/").replace("\r", " ").replace("\n", " ")

        expected = []
        for a in self.articles:
            family = self.families.get(a["FA_CodeFamille"])
            expected.append([trimmed(a["AR_Ref"]), trimmed(a["AR_Design"]),
                             trimmed(a["FA_CodeFamille"]), trimmed(family),
                             trimmed(a["AR_CodeBarre"]), str(a["AR_SuiviStock"] or 0),
                             num(a["AR_PrixAch"] or 0), num(a["AR_PrixVen"] or 0),
                             str(a["AR_Sommeil"] or 0), str(a["AR_Nomencl"] or 0)]
                            + [info(label, a[label]) for label in labels])
        self.assertEqual(sorted(rows, key=repr), sorted(expected, key=repr))
        by_ref = {r[0]: r for r in rows}
        self.assertEqual(by_ref["QUI0001"][1], "Vis agglo 4x40 / boîte de 200")
        self.assertEqual(by_ref["QUI0002"][1], "Cheville nylon Ø 8 mm")
        self.assertEqual([by_ref["QUI0003"][7], by_ref["QUI0003"][11]], [".000000", "12,50"])
        self.assertEqual([by_ref["PEI0002"][7], by_ref["PEI0002"][11]], ["19.900000", "99,00"])
        self.assertEqual(by_ref["PORT"][3], None)          # no family: LEFT JOIN gives NULL

    def test_stocks(self):
        header, rows = self.query(STOCKS_FULL)
        self.assertEqual(header, ALIASES["stocks"])
        expected = [[trimmed(s["AR_Ref"]), str(s["DE_No"]),
                     trimmed(self.depots.get(s["DE_No"]) or ""), num(s["AS_QteSto"] or 0),
                     num(s["AS_QteRes"] or 0), num(s["AS_QteCom"] or 0),
                     num(s["AS_QteMini"] or 0), num(s["AS_QteMaxi"] or 0),
                     num(s["AS_MontSto"] or 0)]
                    for s in db_rows(DEMO, "SELECT * FROM F_ARTSTOCK")]
        self.assertEqual(sorted(rows, key=repr), sorted(expected, key=repr))
        self.assertIn(["9", ""], [r[1:3] for r in rows])   # depot that no longer exists
        self.assertIn(".500000", [r[3] for r in rows])

    def test_nomenclature_depots_barcodes(self):
        nomenclature = [[trimmed(r["AR_Ref"]), trimmed(r["NO_RefDet"]), num(r["NO_Qte"] or 0),
                         str(r["NO_Type"] or 0)]
                        for r in db_rows(DEMO, "SELECT * FROM F_NOMENCLAT")]
        depots = [[str(no), trimmed(name), str(p)] for no, name, p in sorted(
            (r["DE_No"], r["DE_Intitule"], r["DE_Principal"] or 0)
            for r in db_rows(DEMO, "SELECT * FROM F_DEPOT"))]
        barcodes = [[trimmed(r["AR_Ref"]), trimmed(r["AE_CodeBarre"])]
                    for r in db_rows(DEMO, "SELECT * FROM F_ARTENUMREF")
                    if (r["AE_CodeBarre"] or "").strip()]
        self.assertEqual(sorted(self.rows(NOMENCLATURE_FULL)), sorted(nomenclature))
        self.assertEqual(self.rows(DEPOTS_FULL), depots)
        self.assertEqual(sorted(self.rows(BARCODES_FULL)), sorted(barcodes))
        self.assertIn(["KIT-SUR-MESURE", "BOI0003", "1.000000", "1"], self.rows(NOMENCLATURE_FULL))

    def test_movements_of_the_last_45_days(self):
        headers = {(h["DO_Domaine"], h["DO_Type"], h["DO_Piece"]): h
                   for h in db_rows(DEMO, "SELECT * FROM F_DOCENTETE")}
        expected = []
        for l in db_rows(DEMO, "SELECT * FROM F_DOCLIGNE"):
            h = headers.get((l["DO_Domaine"], l["DO_Type"], l["DO_Piece"]))
            if h is None or not (l["AR_Ref"] or "").strip() or not l["DL_MvtStock"]:
                continue
            if as_date(h["DO_Date"]) < DAYS_45_BACK:
                continue
            expected.append([h["DO_Date"][:19], trimmed(h["DO_Piece"]), str(h["DO_Domaine"]),
                             str(h["DO_Type"]), trimmed(l["AR_Ref"]),
                             trimmed(l["DL_Design"] or ""), num(l["DL_Qte"] or 0),
                             str(l["DE_No"] or 0),
                             trimmed(self.depots.get(l["DE_No"]) or "")])
        header, rows = self.query(MOVEMENTS_FULL)
        self.assertEqual(header, ALIASES["movements"])
        self.assertEqual(sorted(rows), sorted(expected))
        keys = [(r[0], r[1]) for r in rows]
        self.assertEqual(keys, sorted(keys, reverse=True))
        self.assertEqual({r[0][:10] for r in rows if r[1].startswith("ME")} & {"2026-01-30",
                                                                              "2026-01-28"},
                         {"2026-01-30"})

    def test_company_identity(self):
        header, rows = self.query(SOCIETE_FULL)
        self.assertEqual(header[-1], "capital")
        self.assertEqual(rows, [["Établissements Mervantole",
                                 "Négoce de quincaillerie et d'outillage",
                                 "12, rue des Forgerons", "Zone artisanale du Pré-Vert", "69007",
                                 "Lyon", "France", "81234567800019", "4674A", "FR 12 812345678",
                                 "04 78 12 34 56", "04 78 12 34 57",
                                 "contact@mervantole-demo.fr", "www.mervantole-demo.fr",
                                 "50000.000000"]])


class CashAndTransitStatementsTest(StandinCase):
    @classmethod
    def setUpClass(cls):
        cls.headers = db_rows(DEMO, "SELECT * FROM F_DOCENTETE")
        cls.lines = db_rows(DEMO, "SELECT * FROM F_DOCLIGNE")
        cls.accounts = db_rows(DEMO, "SELECT * FROM F_COMPTET")

    def test_documents_with_the_amount_rule(self):
        names = {a["CT_Num"]: a["CT_Intitule"] for a in self.accounts}
        sums = {}
        for l in self.lines:
            key = (l["DO_Domaine"], l["DO_Type"], l["DO_Piece"])
            sums[key] = sums.get(key, 0.0) + (l["DL_MontantTTC"] or 0)
        expected = []
        for h in self.headers:
            if h["DO_Domaine"] != 0 or h["DO_Type"] not in (1, 3, 6, 7) or not h["DO_Date"]:
                continue
            if as_date(h["DO_Date"]) < TWO_YEARS_BACK and h["DO_Type"] not in (6, 7):
                continue
            ttc, net = h["DO_TotalTTC"] or 0, h["DO_NetAPayer"] or 0
            lines = sums.get((0, h["DO_Type"], h["DO_Piece"]), 0.0) if not ttc and not net else 0
            total = ttc or net or lines
            to_pay = net or ttc or lines
            source = "sage_entete" if ttc or net else "lignes_ttc" if lines else "indisponible"
            expected.append((h["DO_Date"], h["DO_Type"], h["DO_Piece"],
                             [str(h["DO_Type"]), text_form(h["DO_Piece"]), h["DO_Date"][:10],
                              text_form(h["DO_Tiers"]), text_form(names.get(h["DO_Tiers"])),
                              text_form(h["DO_Ref"]), num(total), num(to_pay),
                              num(h["DO_MontantRegle"] or 0), source]))
        expected.sort(key=lambda e: (e[1], e[2]))
        expected.sort(key=lambda e: e[0], reverse=True)
        header, rows = self.query(DOCUMENTS_FULL)
        self.assertEqual(header, ALIASES["documents"])
        self.assertEqual(rows, [e[3] for e in expected])
        sources = {r[9] for r in rows}
        self.assertEqual(sources, {"sage_entete", "lignes_ttc", "indisponible"})
        old = [r for r in rows if r[2] < "2024-03-15"]
        self.assertTrue(old and {r[0] for r in old} <= {"6", "7"})
        self.assertIn("Chantier A/B", [r[5] for r in rows])
        self.assertIn("Livr.  portail", [r[5] for r in rows])

    def test_old_orders_exist_and_are_left_out(self):
        old_orders = [h for h in self.headers if h["DO_Domaine"] == 0 and h["DO_Type"] == 1
                      and as_date(h["DO_Date"]) < TWO_YEARS_BACK]
        self.assertTrue(old_orders)
        pieces = {r[1] for r in self.rows(DOCUMENTS_FULL)}
        self.assertFalse(pieces & {h["DO_Piece"] for h in old_orders})

    def test_document_links(self):
        dates = {(h["DO_Domaine"], h["DO_Type"], h["DO_Piece"]): h["DO_Date"]
                 for h in self.headers}
        expected = set()
        for l in self.lines:
            key = (l["DO_Domaine"], l["DO_Type"], l["DO_Piece"])
            if l["DO_Domaine"] != 0 or l["DO_Type"] not in (3, 6, 7) or key not in dates:
                continue
            if as_date(dates[key]) < TWO_YEARS_BACK:
                continue
            for source_type, piece in ((1, l["DL_PieceBC"]), (3, l["DL_PieceBL"])):
                if source_type < l["DO_Type"] and (piece or "").strip():
                    expected.add((str(source_type), text_form(piece), str(l["DO_Type"]),
                                  text_form(l["DO_Piece"])))
        header, rows = self.query(LINKS_FULL)
        self.assertEqual(header, ALIASES["links"])
        self.assertEqual(len(rows), len(expected), "DISTINCT must remove duplicate pairs")
        self.assertEqual({tuple(r) for r in rows}, expected)
        self.assertEqual({(r[0], r[2]) for r in rows},
                         {("1", "3"), ("1", "6"), ("3", "6"), ("1", "7"), ("3", "7")})

    def test_customers_and_suppliers(self):
        customers = [[text_form(a["CT_Num"]), text_form(a["CT_Intitule"])]
                     for a in self.accounts if (a["CT_Type"] or 0) == 0]
        self.assertEqual(sorted(self.rows(CUSTOMERS_FULL)), sorted(customers))
        suppliers = sorted(([text_form(a["CT_Num"]), text_form(a["CT_Intitule"]),
                             text_form(a["CT_Pays"]), str(a["CT_Devise"] or 0)]
                            for a in self.accounts if a["CT_Type"] == 1),
                           key=lambda r: r[0].lower())
        self.assertEqual(self.rows(SUPPLIERS_FULL), suppliers)
        self.assertIn(["FO0010", "Négoce Bois Nordique", "", "0"], suppliers)
        self.assertIn(["FO0099", "", "France", "0"], suppliers)


class VariantTest(StandinCase):
    """Companies that lack optional tables or columns: each statement still runs."""

    EXPECTED_MISSING = {
        "MERVANTOLE_SANS_LIBRES": {"cbSysLibre"},
        "MERVANTOLE_SANS_NOMENCLATURE": {"F_NOMENCLAT"},
        "MERVANTOLE_SANS_DOSSIER": {"P_DOSSIER"},
        "MERVANTOLE_SANS_LIGNES": {"F_DOCLIGNE"},
        "MERVANTOLE_SANS_TIERS": {"F_COMPTET"},
        "MERVANTOLE_SANS_ARTICLE": {"F_ARTICLE"},
        "MERVANTOLE_SANS_MONTSTO": {"F_ARTSTOCK.AS_MontSto"},
        "MERVANTOLE_LIGNES_SANS_DEPOT": {"F_DOCLIGNE.DE_No", "F_DOCLIGNE.DL_MvtStock"},
        "MERVANTOLE_TIERS_SANS_TYPE": {"F_COMPTET.CT_Type", "F_COMPTET.CT_Devise"},
        "MERVANTOLE_DOSSIER_RAISON": {"P_DOSSIER.D_Capital", "P_DOSSIER.D_Site"},
        "MERVANTOLE_ENTETES_SANS_MONTANTS": {"F_DOCENTETE.DO_TotalTTC", "F_DOCENTETE.DO_Ref",
                                             "F_DOCLIGNE.DL_PieceBC"},
        "MERVANTOLE_MINIMALE": {"F_DEPOT", "F_ARTICLE.AR_Design", "F_ARTSTOCK.AS_QteRes"},
    }

    def discovered(self, database, query=DISCOVER_STOCK):
        return {f"{t}.{c}" for t, c in self.rows(query, database)}

    def test_each_variant_lacks_what_it_says(self):
        demo = all_columns(DEMO)
        for database, missing in self.EXPECTED_MISSING.items():
            with self.subTest(database):
                columns = all_columns(database)
                for item in missing:
                    if "." in item:
                        self.assertNotIn(item, columns)
                    else:
                        self.assertFalse([c for c in columns if c.startswith(item + ".")])
                self.assertTrue(columns < demo)

    def test_every_statement_runs_on_every_variant(self):
        for database in list(self.EXPECTED_MISSING) + [DEMO]:
            columns = (self.discovered(database) | self.discovered(database, DISCOVER_CASH)
                       | self.discovered(database, DISCOVER_TRANSIT))
            self.assertEqual(columns, all_columns(database), database)
            labels = [l for (l,) in self.rows(INFO_LIBRES, database)
                      if f"F_ARTICLE.{l}" in columns] if "cbSysLibre.CB_Name" in columns else []
            statements = Statements(columns).all(labels)
            if not {"F_ARTICLE.AR_Ref", "F_ARTSTOCK.AR_Ref", "F_ARTSTOCK.AS_QteSto"} <= columns:
                # The stock reader stops before its statements on such a database.
                for name in ("articles", "stocks", "nomenclature", "depots", "barcodes",
                             "movements"):
                    statements.pop(name, None)
            for name, statement in statements.items():
                with self.subTest(database=database, statement=name):
                    header, _ = self.query(statement, database)
                    self.assertEqual(header[:len(ALIASES.get(name, []))], ALIASES.get(name, []))

    def test_replacements_show_their_constants(self):
        cases = [
            ("MERVANTOLE_SANS_MONTSTO", STOCKS_FULL.replace("ISNULL(s.AS_MontSto, 0)", "0"),
             lambda rows: {r[8] for r in rows} == {"0"}),
            ("MERVANTOLE_LIGNES_SANS_DEPOT",
             Statements(all_columns("MERVANTOLE_LIGNES_SANS_DEPOT")).movements(),
             lambda rows: {(r[7], r[8]) for r in rows} == {("0", "")}),
            ("MERVANTOLE_DOSSIER_RAISON",
             Statements(all_columns("MERVANTOLE_DOSSIER_RAISON")).societe(),
             lambda rows: rows == [["Établissements Mervantole"]]),
            ("MERVANTOLE_SANS_LIGNES",
             Statements(all_columns("MERVANTOLE_SANS_LIGNES")).documents(),
             lambda rows: {r[9] for r in rows} == {"sage_entete", "indisponible"}),
            ("MERVANTOLE_ENTETES_SANS_MONTANTS",
             Statements(all_columns("MERVANTOLE_ENTETES_SANS_MONTANTS")).documents(),
             lambda rows: {r[9] for r in rows} == {"lignes_ttc", "indisponible"}
             and {r[5] for r in rows} == {""} and {r[8] for r in rows} == {"0"}),
            ("MERVANTOLE_ENTETES_SANS_MONTANTS",
             Statements(all_columns("MERVANTOLE_ENTETES_SANS_MONTANTS")).links(),
             lambda rows: {r[0] for r in rows} == {"3"}),
            ("MERVANTOLE_MINIMALE", Statements(all_columns("MERVANTOLE_MINIMALE")).articles(),
             lambda rows: {tuple(r[1:]) for r in rows} == {("", "", "", "", "0", "0", "0", "0",
                                                            "0")}),
        ]
        for database, statement, check in cases:
            with self.subTest(database=database, statement=statement[:40]):
                self.assertTrue(check(self.rows(statement, database)))

    def test_without_stock_flag_every_line_of_the_period_is_a_movement(self):
        database = "MERVANTOLE_LIGNES_SANS_DEPOT"
        rows = self.rows(Statements(all_columns(database)).movements(), database)
        moving = self.rows(MOVEMENTS_FULL)
        self.assertGreater(len(rows), len(moving))

    def test_customers_without_type_include_suppliers(self):
        database = "MERVANTOLE_TIERS_SANS_TYPE"
        statement = Statements(all_columns(database)).customers()
        self.assertTrue(statement.endswith("FROM F_COMPTET WITH (NOLOCK) "))
        codes = {r[0] for r in self.rows(statement, database)}
        self.assertTrue({"CL0001", "FO0001", "SAL0001"} <= codes)

    def test_not_a_sage_company(self):
        columns = self.discovered("MERVANTOLE_SANS_ARTICLE")
        self.assertNotIn("F_ARTICLE.AR_Ref", columns)
        self.assertIn("F_ARTSTOCK.AS_QteSto", columns)
        self.assertFails(ARTICLES_FULL, 208, "Nom d'objet 'F_ARTICLE' non valide.",
                         database="MERVANTOLE_SANS_ARTICLE")

    def test_each_optional_column_dropped_alone(self):
        optional = [
            "F_ARTICLE.AR_Design", "F_ARTICLE.FA_CodeFamille", "F_FAMILLE.FA_Intitule",
            "F_FAMILLE.FA_CodeFamille", "F_ARTICLE.AR_CodeBarre", "F_ARTICLE.AR_SuiviStock",
            "F_ARTICLE.AR_PrixAch", "F_ARTICLE.AR_PrixVen", "F_ARTICLE.AR_Sommeil",
            "F_ARTICLE.AR_Nomencl", "F_DEPOT.DE_Intitule", "F_DEPOT.DE_No",
            "F_ARTSTOCK.AS_QteRes", "F_ARTSTOCK.AS_QteCom", "F_ARTSTOCK.AS_QteMini",
            "F_ARTSTOCK.AS_QteMaxi", "F_NOMENCLAT.NO_Type", "F_DEPOT.DE_Principal",
            "F_DOCENTETE.DO_Domaine", "F_DOCLIGNE.DL_Design", "F_DOCLIGNE.DL_Qte",
            "F_DOCLIGNE.DO_Domaine", "F_DOCLIGNE.DL_MontantTTC", "F_DOCLIGNE.DL_PieceBL",
            "F_DOCENTETE.DO_NetAPayer", "F_DOCENTETE.DO_MontantRegle", "F_COMPTET.CT_Pays",
            "F_COMPTET.CT_Intitule", "P_DOSSIER.D_Capital", "P_DOSSIER.D_Ville",
        ]
        # The name column kept without its join: SQL Server cannot bind it.
        refused = {
            ("F_FAMILLE.FA_CodeFamille", "articles"): "f.FA_Intitule",
            ("F_DEPOT.DE_No", "stocks"): "d.DE_Intitule",
            ("F_DEPOT.DE_No", "movements"): "d.DE_Intitule",
        }
        labels = ["Couleur", "Prix de vente", "Poids net", "Code [douane]"]
        full = Statements(all_columns(DEMO)).all(labels)
        with tempfile.TemporaryDirectory() as tmp:
            for item in optional:
                table, column = item.split(".")
                sample = make_sample(Path(tmp) / column / table, [DEMO])
                conn = sqlite3.connect(sample / f"{DEMO}.sqlite")
                for (index,) in conn.execute(
                        "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=?",
                        (table,)).fetchall():
                    conn.execute(f'DROP INDEX "{index}"')
                conn.execute(f'ALTER TABLE "{table}" DROP COLUMN "{column}"')
                conn.commit()
                conn.close()
                built = Statements(all_columns(DEMO, sample)).all(labels)
                changed = {k: v for k, v in built.items() if full.get(k) != v}
                self.assertTrue(changed or set(built) != set(full), item)
                for name, statement in changed.items():
                    with self.subTest(column=item, statement=name):
                        if (item, name) in refused:
                            self.assertFails(statement, 4104, f'L\'identificateur en plusieurs '
                                             f'parties "{refused[item, name]}" ne peut pas être '
                                             f'lié.', sample=sample)
                            continue
                        header, rows = self.query(statement, sample=sample)
                        self.assertEqual(header[:len(ALIASES.get(name, []))],
                                         ALIASES.get(name, []))
                        self.assertTrue(rows)


class LiveDataTest(StandinCase):
    """The stand-in reads the SQLite file at each call: edits show at the next reading."""

    def test_edit_then_read_again(self):
        with tempfile.TemporaryDirectory() as tmp:
            sample = make_sample(tmp, [DEMO])
            path = sample / f"{DEMO}.sqlite"
            query = "SELECT ISNULL(s.AS_QteSto, 0) AS q FROM F_ARTSTOCK s WHERE s.AR_Ref = " \
                    "'OUT0001' AND s.DE_No = 1"
            self.assertEqual(self.rows(query, sample=sample), [["5.000000"]])
            conn = sqlite3.connect(path)
            conn.execute("UPDATE F_ARTSTOCK SET AS_QteSto = 0.25 WHERE AR_Ref = 'OUT0001' AND "
                         "DE_No = 1")
            conn.commit()
            conn.close()
            self.assertEqual(self.rows(query, sample=sample), [[".250000"]])

    def test_a_new_free_information_field_appears(self):
        with tempfile.TemporaryDirectory() as tmp:
            sample = make_sample(tmp, [DEMO])
            conn = sqlite3.connect(sample / f"{DEMO}.sqlite")
            conn.execute('ALTER TABLE F_ARTICLE ADD COLUMN "Garantie" VARCHAR(21)')
            conn.execute("UPDATE F_ARTICLE SET Garantie = '2 ans' WHERE AR_Ref = 'OUT0001'")
            conn.execute("INSERT INTO cbSysLibre VALUES ('F_ARTICLE', 'Garantie', 9, 9, 21)")
            conn.commit()
            conn.close()
            self.assertIn(["F_ARTICLE", "Garantie"], self.rows(DISCOVER_STOCK, sample=sample))
            self.assertEqual(self.rows(INFO_LIBRES, sample=sample)[-1], ["Garantie"])
            rows = self.rows(Statements(all_columns(DEMO, sample)).articles(["Garantie"]),
                             sample=sample)
            self.assertIn(["OUT0001", "2 ans"], [[r[0], r[10]] for r in rows])

    @unittest.skipUnless(shutil.which("sqlite3"), "sqlite3 command-line tool not installed")
    def test_edit_with_the_sqlite3_tool(self):
        with tempfile.TemporaryDirectory() as tmp:
            sample = make_sample(tmp, [DEMO])
            subprocess.run(["sqlite3", str(sample / f"{DEMO}.sqlite"),
                            "UPDATE P_DOSSIER SET D_Ville = 'Vénissieux'"], check=True)
            rows = self.rows("SELECT TOP 1 REPLACE(RTRIM(D_Ville), '|', '/') AS ville FROM "
                             "P_DOSSIER WITH (NOLOCK)", sample=sample)
            self.assertEqual(rows, [["Vénissieux"]])


class GeneratorTest(unittest.TestCase):
    def dump(self, folder, database):
        conn = sqlite3.connect(Path(folder) / f"{database}.sqlite")
        try:
            return list(conn.iterdump())
        finally:
            conn.close()

    def test_same_date_gives_the_same_companies(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, str(GENERATOR), "--out", tmp, "--now", NOW,
                            "--variant", DEMO, "--variant", "MERVANTOLE_MINIMALE"],
                           check=True, capture_output=True)
            for database in (DEMO, "MERVANTOLE_MINIMALE"):
                self.assertEqual(self.dump(tmp, database), self.dump(SAMPLE, database))

    def test_settings_file(self):
        settings = json.loads((SAMPLE / "standin.json").read_text(encoding="utf-8"))
        self.assertIn(SERVER, settings["servers"])
        self.assertEqual(settings["logins"], {USER: PASSWORD})
        self.assertEqual(settings["offline"], ["MERVANTOLE_ARCHIVE"])

    def test_article_count_and_database_name(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, str(GENERATOR), "--out", tmp, "--now", NOW,
                            "--articles", "2000", "--variant", DEMO, "--database", "GRANDE"],
                           check=True, capture_output=True)
            self.assertEqual(sorted(p.name for p in Path(tmp).iterdir()),
                             ["GRANDE.sqlite", "standin.json"])
            count = db_rows("GRANDE", "SELECT COUNT(*) AS n FROM F_ARTICLE", tmp)[0]["n"]
            self.assertEqual(count, 2000)

    def test_the_sample_holds_every_case_the_bridge_reads(self):
        def one(sql):
            return db_rows(DEMO, sql)[0]["n"]
        checks = {
            "rupture": "SELECT COUNT(*) n FROM F_ARTSTOCK WHERE AS_QteSto <= 0",
            "negative stock": "SELECT COUNT(*) n FROM F_ARTSTOCK WHERE AS_QteSto < 0",
            "under minimum": "SELECT COUNT(*) n FROM F_ARTSTOCK WHERE AS_QteMini > 0 AND "
                             "AS_QteSto > 0 AND AS_QteSto < AS_QteMini",
            "over maximum": "SELECT COUNT(*) n FROM F_ARTSTOCK WHERE AS_QteMaxi > 0 AND "
                            "AS_QteSto > AS_QteMaxi",
            "reserved over stock": "SELECT COUNT(*) n FROM F_ARTSTOCK WHERE AS_QteRes > AS_QteSto",
            "tracked article without stock": "SELECT COUNT(*) n FROM F_ARTICLE a WHERE "
                                             "AR_SuiviStock <> 0 AND NOT EXISTS (SELECT 1 FROM "
                                             "F_ARTSTOCK s WHERE s.AR_Ref = a.AR_Ref)",
            "dormant articles": "SELECT COUNT(*) n FROM F_ARTICLE WHERE AR_Sommeil = 1",
            "price only as free text": "SELECT COUNT(*) n FROM F_ARTICLE WHERE AR_PrixVen = 0 "
                                       "AND \"Prix de vente\" LIKE '%,%'",
            "kits": "SELECT COUNT(*) n FROM F_ARTICLE WHERE AR_Nomencl = 2 AND "
                    "AR_SuiviStock = 0",
            "sub-kit line": "SELECT COUNT(*) n FROM F_NOMENCLAT WHERE NO_RefDet IN (SELECT "
                            "AR_Ref FROM F_ARTICLE WHERE AR_Nomencl = 2)",
            "variable kit line": "SELECT COUNT(*) n FROM F_NOMENCLAT WHERE NO_Type = 1",
            "extra barcodes": "SELECT COUNT(*) n FROM F_ARTENUMREF",
            "accented designations": "SELECT COUNT(*) n FROM F_ARTICLE WHERE AR_Design LIKE "
                                     "'%é%' OR AR_Design LIKE '%œ%' OR AR_Design LIKE '%è%'",
            "customers": "SELECT COUNT(*) n FROM F_COMPTET WHERE CT_Type = 0",
            "suppliers": "SELECT COUNT(*) n FROM F_COMPTET WHERE CT_Type = 1",
            "invoices older than two years": "SELECT COUNT(*) n FROM F_DOCENTETE WHERE "
                                             "DO_Domaine = 0 AND DO_Type IN (6,7) AND DO_Date < "
                                             "'2024-03-15'",
            "orders older than two years": "SELECT COUNT(*) n FROM F_DOCENTETE WHERE "
                                           "DO_Domaine = 0 AND DO_Type = 1 AND DO_Date < "
                                           "'2024-03-15'",
            "documents with line amounts only": "SELECT COUNT(*) n FROM F_DOCENTETE WHERE "
                                                "DO_TotalTTC = 0 AND DO_NetAPayer = 0",
        }
        for name, sql in checks.items():
            with self.subTest(name):
                self.assertGreater(one(sql), 0)
        types = {(r["DO_Domaine"], r["DO_Type"]) for r in db_rows(
            DEMO, "SELECT DISTINCT DO_Domaine, DO_Type FROM F_DOCENTETE WHERE DO_Date >= "
                  "'2026-01-30'")}
        self.assertTrue({(0, 0), (0, 1), (0, 3), (0, 4), (0, 6), (1, 12), (1, 13), (1, 16),
                         (2, 20), (2, 21), (2, 22), (2, 23), (3, 30)} <= types, types)


class EndToEndTest(unittest.TestCase):
    """The real executable, started as the bridge starts it."""

    def test_program_is_named_sqlcmd_and_runs_through_path(self):
        self.assertTrue(os.stat(SQLCMD).st_mode & stat.S_IXUSR)
        env = clean_env()
        env["PATH"] = f"{TOOLS}{os.pathsep}{env.get('PATH', '')}"
        proc = subprocess.run(["sqlcmd"] + bridge_args("SELECT 1 AS ok"), env=env,
                              capture_output=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"ok\n--\n1\n", b""))

    def test_cases(self):
        wrong = ("Msg 18456, Level 14, State 1, Server localhost\\SAGE100C, Line 1\n"
                 "Échec de l'ouverture de session de l'utilisateur 'sage'.\n").encode("utf-8")
        cases = [
            ("typed values",
             bridge_args("SELECT DE_No AS depot_no, REPLACE(RTRIM(DE_Intitule), '|', '/') AS "
                         "depot, ISNULL(DE_Principal, 0) AS principal, CAST(0.5 AS "
                         "numeric(24,6)) AS q, CONVERT(datetime, '2026-03-04 09:05:07') AS d, "
                         "NULL AS n FROM F_DEPOT WITH (NOLOCK) WHERE DE_No = 1"),
             {}, 0, "depot_no|depot|principal|q|d|n\n--------|-----|---------|-|-|-\n"
                    "1|Dépôt principal|1|.500000|2026-03-04 09:05:07.000|NULL\n".encode(), b""),
            ("sql login", bridge_args("SELECT 1 AS ok", user=USER),
             {"SQLCMDPASSWORD": PASSWORD}, 0, b"ok\n--\n1\n", b""),
            ("wrong password", bridge_args("SELECT 1 AS ok", user=USER),
             {"SQLCMDPASSWORD": "x"}, 1, b"", wrong),
            ("unknown table", bridge_args("SELECT x FROM F_X"), {}, 1, b"",
             "Msg 208, Level 16, State 1, Server localhost\\SAGE100C, Line 1\nNom d'objet "
             "'F_X' non valide.\n".encode("utf-8")),
        ]
        for name, args, extra, code, out, err in cases:
            with self.subTest(name):
                self.assertEqual(run_raw(args, env=clean_env(**extra), process=True),
                                 (code, out, err))

    def test_call_log(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = Path(tmp) / "calls.jsonl"
            args = bridge_args("SELECT 1 AS ok", user=USER)
            run_raw(args, env=clean_env(SQLCMD_STANDIN_LOG=str(log), SQLCMDPASSWORD=PASSWORD),
                    process=True)
            self.assertEqual(json.loads(log.read_text(encoding="utf-8")),
                             {"argv": args, "sqlcmdpassword": PASSWORD})

    def test_unknown_server(self):
        rc, out, err = run_raw(bridge_args("SELECT 1 AS ok", server="nowhere"), process=True)
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b"Login timeout expired", err)

    def test_script_from_standard_input_with_go(self):
        rc, out, err = run_raw(["-S", SERVER, "-E", "-d", DEMO, "-W", "-s", "|", "-h", "-1"],
                               stdin=b"SET NOCOUNT ON\nSELECT COUNT(*) FROM F_DEPOT\nGO\n",
                               process=True)
        self.assertEqual((rc, out, err), (0, b"3\n", b""))


if __name__ == "__main__":
    unittest.main()
