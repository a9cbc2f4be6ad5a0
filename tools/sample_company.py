#!/usr/bin/python3
"""Writes the sample Sage 100c companies that tools/sqlcmd serves.

One SQLite file per company database (<DATABASE>.sqlite) and the settings file
standin.json go to the sample folder.  The data are drawn from a fixed seed,
with every date counted back from "now" (or from --now), so a folder written
today always has movements in the last 45 days and documents on both sides of
the two-year limit of the cash module.

Columns carry Sage's SQL Server types in their declarations (VARCHAR(19),
NUMERIC(24,6), SMALLINT, INT, DATETIME); the stand-in prints values by these
types.  Texts are declared COLLATE NOCASE, as SQL Server's French_CI_AS compares
them without regard to letter case.  Dates are stored as text
'YYYY-MM-DD HH:MM:SS.fff'.

    python3 tools/sample_company.py --out build/sample
    python3 tools/sample_company.py --out build/sample --articles 100000 \\
        --variant MERVANTOLE_DEMO --database MERVANTOLE_GRANDE
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import random
import sqlite3
import sys
import time
from pathlib import Path

SEED = 20260301
DEFAULT_DATABASE = "MERVANTOLE_DEMO"
DEFAULT_ARTICLES = 300
LOGIN_USER = "sage"
LOGIN_PASSWORD = "SageDemo2026"
SERVERS = ["localhost\\SAGE100C", "localhost", ".\\SAGE100C", "127.0.0.1\\SAGE100C",
           "PC-DEMO", "PC-DEMO\\SAGE100C"]

# Free-information fields of F_ARTICLE: (name, SQL type).  The names are column
# names of F_ARTICLE and are registered in cbSysLibre.
INFO_LIBRES = [("Couleur", "VARCHAR(21)"), ("Prix de vente", "VARCHAR(69)"),
               ("Poids net", "NUMERIC(24,6)"), ("Code [douane]", "VARCHAR(21)")]

TABLES = {
    "P_DOSSIER": [
        ("D_RaisonSoc", "VARCHAR(35)"), ("D_Profession", "VARCHAR(35)"),
        ("D_Adresse", "VARCHAR(35)"), ("D_Complement", "VARCHAR(35)"),
        ("D_CodePostal", "VARCHAR(9)"), ("D_Ville", "VARCHAR(35)"),
        ("D_Pays", "VARCHAR(35)"), ("D_Siret", "VARCHAR(15)"), ("D_Ape", "VARCHAR(7)"),
        ("D_Identifiant", "VARCHAR(25)"), ("D_Telephone", "VARCHAR(21)"),
        ("D_Telecopie", "VARCHAR(21)"), ("D_EMailSoc", "VARCHAR(69)"),
        ("D_Site", "VARCHAR(69)"), ("D_Capital", "NUMERIC(24,6)"), ("cbMarq", "INT")],
    "cbSysLibre": [
        ("CB_File", "VARCHAR(35)"), ("CB_Name", "VARCHAR(69)"), ("CB_Pos", "SMALLINT"),
        ("CB_Type", "SMALLINT"), ("CB_Len", "SMALLINT")],
    "F_FAMILLE": [
        ("FA_CodeFamille", "VARCHAR(11)"), ("FA_Type", "SMALLINT"),
        ("FA_Intitule", "VARCHAR(69)"), ("cbMarq", "INT")],
    "F_DEPOT": [
        ("DE_No", "INT"), ("DE_Intitule", "VARCHAR(35)"), ("DE_Adresse", "VARCHAR(35)"),
        ("DE_CodePostal", "VARCHAR(9)"), ("DE_Ville", "VARCHAR(35)"),
        ("DE_Principal", "SMALLINT"), ("cbMarq", "INT")],
    "F_ARTICLE": [
        ("AR_Ref", "VARCHAR(19)"), ("AR_Design", "VARCHAR(69)"),
        ("FA_CodeFamille", "VARCHAR(11)"), ("AR_Type", "SMALLINT"),
        ("AR_CodeBarre", "VARCHAR(19)"), ("AR_SuiviStock", "SMALLINT"),
        ("AR_PrixAch", "NUMERIC(24,6)"), ("AR_PrixVen", "NUMERIC(24,6)"),
        ("AR_UniteVen", "SMALLINT"), ("AR_Sommeil", "SMALLINT"),
        ("AR_Nomencl", "SMALLINT"), ("cbMarq", "INT")] + INFO_LIBRES,
    "F_ARTSTOCK": [
        ("AR_Ref", "VARCHAR(19)"), ("DE_No", "INT"), ("AS_QteMini", "NUMERIC(24,6)"),
        ("AS_QteMaxi", "NUMERIC(24,6)"), ("AS_MontSto", "NUMERIC(24,6)"),
        ("AS_QteSto", "NUMERIC(24,6)"), ("AS_QteRes", "NUMERIC(24,6)"),
        ("AS_QteCom", "NUMERIC(24,6)"), ("AS_Principal", "SMALLINT"), ("cbMarq", "INT")],
    "F_ARTENUMREF": [
        ("AR_Ref", "VARCHAR(19)"), ("AG_No1", "INT"), ("AG_No2", "INT"),
        ("AE_Ref", "VARCHAR(19)"), ("AE_CodeBarre", "VARCHAR(19)"),
        ("AE_Sommeil", "SMALLINT"), ("cbMarq", "INT")],
    "F_NOMENCLAT": [
        ("AR_Ref", "VARCHAR(19)"), ("NO_Ordre", "INT"), ("NO_RefDet", "VARCHAR(19)"),
        ("NO_Qte", "NUMERIC(24,6)"), ("NO_Type", "SMALLINT"), ("DE_No", "INT"),
        ("cbMarq", "INT")],
    "F_COMPTET": [
        ("CT_Num", "VARCHAR(17)"), ("CT_Intitule", "VARCHAR(69)"), ("CT_Type", "SMALLINT"),
        ("CT_Adresse", "VARCHAR(35)"), ("CT_CodePostal", "VARCHAR(9)"),
        ("CT_Ville", "VARCHAR(35)"), ("CT_Pays", "VARCHAR(35)"), ("CT_Devise", "SMALLINT"),
        ("CT_Sommeil", "SMALLINT"), ("cbMarq", "INT")],
    "F_DOCENTETE": [
        ("DO_Domaine", "SMALLINT"), ("DO_Type", "SMALLINT"), ("DO_Piece", "VARCHAR(13)"),
        ("DO_Date", "DATETIME"), ("DO_Ref", "VARCHAR(17)"), ("DO_Tiers", "VARCHAR(17)"),
        ("DE_No", "INT"), ("DO_TotalHT", "NUMERIC(24,6)"), ("DO_TotalTTC", "NUMERIC(24,6)"),
        ("DO_NetAPayer", "NUMERIC(24,6)"), ("DO_MontantRegle", "NUMERIC(24,6)"),
        ("cbMarq", "INT")],
    "F_DOCLIGNE": [
        ("DO_Domaine", "SMALLINT"), ("DO_Type", "SMALLINT"), ("CT_Num", "VARCHAR(17)"),
        ("DO_Piece", "VARCHAR(13)"), ("DL_PieceBC", "VARCHAR(13)"),
        ("DL_PieceBL", "VARCHAR(13)"), ("DO_Date", "DATETIME"), ("DL_Ligne", "INT"),
        ("AR_Ref", "VARCHAR(19)"), ("DL_Design", "VARCHAR(69)"),
        ("DL_Qte", "NUMERIC(24,6)"), ("DL_PrixUnitaire", "NUMERIC(24,6)"),
        ("DL_MontantHT", "NUMERIC(24,6)"), ("DL_MontantTTC", "NUMERIC(24,6)"),
        ("DE_No", "INT"), ("DL_MvtStock", "SMALLINT"), ("cbMarq", "INT")],
}

MARKED_TABLES = {t for t, cols in TABLES.items() if any(c == "cbMarq" for c, _ in cols)}

INDEXES = [
    ("F_ARTICLE", ["AR_Ref"]), ("F_ARTSTOCK", ["AR_Ref", "DE_No"]),
    ("F_FAMILLE", ["FA_CodeFamille"]), ("F_DEPOT", ["DE_No"]),
    ("F_ARTENUMREF", ["AR_Ref"]), ("F_NOMENCLAT", ["AR_Ref"]), ("F_COMPTET", ["CT_Num"]),
    ("F_DOCENTETE", ["DO_Domaine", "DO_Type", "DO_Piece"]),
    ("F_DOCLIGNE", ["DO_Domaine", "DO_Type", "DO_Piece"]),
]


class Variant:
    def __init__(self, description, drop=(), keep_only=None, offline=False):
        self.description = description
        self.drop = list(drop)               # "TABLE" or "TABLE.COLUMN"
        self.keep_only = keep_only           # {table: [columns]}: every other table dropped
        self.offline = offline


VARIANTS = {
    "MERVANTOLE_DEMO": Variant("complete company"),
    "MERVANTOLE_SANS_LIBRES": Variant("no cbSysLibre (no free-information labels)",
                                      ["cbSysLibre"]),
    "MERVANTOLE_SANS_NOMENCLATURE": Variant("no F_NOMENCLAT", ["F_NOMENCLAT"]),
    "MERVANTOLE_SANS_DOSSIER": Variant("no P_DOSSIER", ["P_DOSSIER"]),
    "MERVANTOLE_DOSSIER_RAISON": Variant(
        "P_DOSSIER with D_RaisonSoc only",
        [f"P_DOSSIER.{c}" for c, _ in TABLES["P_DOSSIER"] if c != "D_RaisonSoc"]),
    "MERVANTOLE_SANS_MONTSTO": Variant("F_ARTSTOCK without AS_MontSto",
                                       ["F_ARTSTOCK.AS_MontSto"]),
    "MERVANTOLE_LIGNES_SANS_DEPOT": Variant("F_DOCLIGNE without DE_No and DL_MvtStock",
                                            ["F_DOCLIGNE.DE_No", "F_DOCLIGNE.DL_MvtStock"]),
    "MERVANTOLE_SANS_LIGNES": Variant("no F_DOCLIGNE", ["F_DOCLIGNE"]),
    "MERVANTOLE_ENTETES_SANS_MONTANTS": Variant(
        "F_DOCENTETE without DO_TotalTTC, DO_NetAPayer, DO_MontantRegle, DO_Ref; "
        "F_DOCLIGNE without DL_PieceBC",
        ["F_DOCENTETE.DO_TotalTTC", "F_DOCENTETE.DO_NetAPayer",
         "F_DOCENTETE.DO_MontantRegle", "F_DOCENTETE.DO_Ref", "F_DOCLIGNE.DL_PieceBC"]),
    "MERVANTOLE_TIERS_SANS_TYPE": Variant("F_COMPTET without CT_Type and CT_Devise",
                                          ["F_COMPTET.CT_Type", "F_COMPTET.CT_Devise"]),
    "MERVANTOLE_SANS_TIERS": Variant("no F_COMPTET", ["F_COMPTET"]),
    "MERVANTOLE_MINIMALE": Variant(
        "only F_ARTICLE(AR_Ref) and F_ARTSTOCK(AR_Ref, DE_No, AS_QteSto)",
        keep_only={"F_ARTICLE": ["AR_Ref"], "F_ARTSTOCK": ["AR_Ref", "DE_No", "AS_QteSto"]}),
    "MERVANTOLE_SANS_ARTICLE": Variant("no F_ARTICLE: not a Sage company", ["F_ARTICLE"]),
    "MERVANTOLE_ARCHIVE": Variant("complete company, OFFLINE in sys.databases",
                                  offline=True),
}

# --------------------------------------------------------------------------
# Word lists

FAMILIES = [
    ("OUTIL", "Outillage à main", 3.5, 95.0, [
        "Marteau de menuisier", "Tournevis électricien", "Clé à molette", "Scie égoïne",
        "Pince coupante", "Niveau à bulle", "Mètre ruban", "Ciseau à bois",
        "Rabot métallique", "Serre-joint", "Cutter à lame sécable", "Lime demi-ronde"],
     ["300 mm", "250 mm", "600 g", "5 m", "8 m", "19 mm", "pro", "manche bi-matière",
      "gainé", "à cliquet"]),
    ("QUINC", "Quincaillerie", 0.4, 28.0, [
        "Vis à bois tête fraisée", "Cheville nylon", "Écrou hexagonal", "Rondelle plate",
        "Charnière acier", "Serrure à cylindre", "Cadenas laiton", "Œillet laiton",
        "Équerre d'assemblage", "Boulon poêlier", "Crochet à visser", "Cœur de serrure"],
     ["4x40", "5x60", "Ø 8 mm", "M6", "M8", "lot de 10", "boîte de 100", "zingué",
      "inox A2", "bichromaté"]),
    ("PEINT", "Peinture et décoration", 2.5, 85.0, [
        "Peinture acrylique", "Laque glycéro", "Sous-couche universelle", "Vernis bois",
        "Rouleau microfibre", "Pinceau à réchampir", "Bâche de protection",
        "Enduit de rebouchage", "Lasure chêne doré", "Décapant gel", "Ruban de masquage",
        "Spalter soie"],
     ["blanc mat 2,5 L", "crème satin 1 L", "gris anthracite 0,5 L", "écru 10 L",
      "180 mm", "n° 12", "4x5 m", "1 kg", "50 mm", "incolore 0,75 L"]),
    ("ELEC", "Électricité", 0.9, 120.0, [
        "Câble électrique", "Interrupteur va-et-vient", "Prise de courant 2P+T",
        "Ampoule LED", "Disjoncteur différentiel", "Gaine ICTA", "Boîte de dérivation",
        "Domino", "Rallonge", "Détecteur de fumée", "Douille E27", "Télérupteur"],
     ["3G1,5 mm²", "3G2,5 mm²", "blanc", "E27 806 lm", "30 mA 40 A", "Ø 20", "100x100",
      "10 m", "encastrable", "saillie"]),
    ("PLOMB", "Plomberie et sanitaire", 0.8, 140.0, [
        "Tube cuivre", "Raccord laiton", "Robinet d'arrêt", "Siphon d'évier", "Joint fibre",
        "Flexible inox", "Mitigeur lavabo", "Colle PVC", "Coude PVC", "Té égal",
        "Collier de fixation", "Réducteur de pression"],
     ["Ø 12", "Ø 14", "15x21", "20x27", "1/2\"", "40 cm", "chromé", "125 ml", "87°30",
      "Ø 32"]),
    ("JARD", "Jardinage", 1.5, 180.0, [
        "Sécateur", "Râteau", "Bêche", "Tuyau d'arrosage", "Gants de jardinage",
        "Terreau universel", "Engrais gazon", "Arrosoir", "Cisaille à haie", "Binette",
        "Plantoir", "Pulvérisateur"],
     ["à lame franche", "14 dents", "25 m", "T 9", "40 L", "10 kg", "5 L", "télescopique",
      "acier trempé", "frêne"]),
    ("BOIS", "Bois et panneaux", 1.2, 60.0, [
        "Planche de pin", "Contreplaqué", "Panneau MDF", "Tasseau", "Lame de terrasse",
        "Plinthe chêne", "Moulure", "Liteau", "Panneau OSB", "Tablette mélaminé",
        "Chevron", "Baguette d'angle"],
     ["2 m", "2,40 m", "18 mm", "10 mm", "27x27", "pin traité", "brut", "raboté",
      "250x125", "blanc"]),
    ("SECU", "Équipement de sécurité", 1.0, 75.0, [
        "Casque de chantier", "Lunettes de protection", "Chaussures de sécurité",
        "Gilet haute visibilité", "Masque FFP2", "Bouchons d'oreilles", "Harnais antichute",
        "Genouillères", "Extincteur à poudre", "Trousse de secours", "Gants anticoupure",
        "Combinaison jetable"],
     ["jaune", "incolore", "S3 pointure 42", "taille L", "boîte de 20", "paire", "2 kg",
      "6 personnes", "T 10", "XL"]),
]
COLOURS = ["blanc", "noir", "gris", "rouge", "bleu", "vert", "crème", "écru", "bordeaux"]
CUSTOMERS = [
    "Boulangerie Lefèvre", "Menuiserie Bérard & Fils", "SARL Rénov'Habitat",
    "Mme Hélène Dubœuf", "M. François Lemaître", "Plomberie Gérard", "Électricité Noël",
    "Paysages du Rhône", "Mairie de Saint-Genès", "Collège Jean-Jaurès",
    "Restaurant L'Écluse", "Agence Immobilière Bellecour", "Hôtel des Célestins",
    "M. Jérôme Façonnier", "Mme Zoé Lœuillet", "Atelier Côté Bois", "Garage Müller",
    "Syndic Les Tilleuls", "Camping La Forêt", "EHPAD Les Mûriers",
    "Crèche Les Pâquerettes", "M. Benoît Crémieux", "Couverture Pérignon",
    "SCI du Vieux Lyon", "Traiteur Goûts & Saveurs", "Mme Cécile Ménard",
    "Clinique Saint-Exupéry", "Gîte Le Moulin", "Château de Vaux-le-Pénil",
    "Entreprise Bâti-Sûr",
]
SUPPLIERS = [
    ("Outillage Précis SAS", "France", 0), ("Visserie Lyonnaise", "France", 0),
    ("Peintures Méditerranée", "France", 0), ("Elektro Großhandel GmbH", "Allemagne", 0),
    ("Sanitaires Dupré", "Belgique", 0), ("Garden Tools Ltd", "Royaume-Uni", 2),
    ("Scierie du Haut-Jura", "France", 0), ("SafeWork Inc.", "États-Unis", 1),
    ("Quincaillerie Suisse Romande", "Suisse", 3), ("Négoce Bois Nordique", None, 0),
]
TOWNS = [("69007", "Lyon"), ("69100", "Villeurbanne"), ("69200", "Vénissieux"),
         ("69003", "Lyon"), ("38200", "Vienne"), ("42000", "Saint-Étienne"),
         ("01000", "Bourg-en-Bresse"), ("69400", "Villefranche-sur-Saône")]
DOC_REFS = ["", "", "", "Chantier Martin", "Commande web 4512", "Réf. client 2026",
            "Tél. M. Lefèvre", "Devis accepté", "Rénovation école", "Urgent"]


def ean13(body12):
    digits = [int(d) for d in body12]
    total = sum(digits[0::2]) + 3 * sum(digits[1::2])
    return body12 + str((10 - total % 10) % 10)


def money(x):
    return round(x + 1e-9, 2)


class Company:
    """The rows of one complete company, per table, as dicts of column values."""

    def __init__(self, articles, now, seed=SEED):
        self.rng = random.Random(seed)
        self.now = now
        self.today = dt.datetime(now.year, now.month, now.day)
        self.rows = {t: [] for t in TABLES}
        self.cbmarq = 0
        self.piece_numbers = {}
        self.doc_index = 0
        self.article_count = max(articles, 40)
        self.build()

    # -- helpers
    def add(self, table, **values):
        if table in MARKED_TABLES:
            self.cbmarq += 1
            values["cbMarq"] = self.cbmarq
        self.rows[table].append(values)
        return values

    def date(self, days_back):
        return (self.today - dt.timedelta(days=days_back)).strftime("%Y-%m-%d %H:%M:%S.000")

    def piece(self, prefix):
        n = self.piece_numbers.get(prefix, 0) + 1
        self.piece_numbers[prefix] = n
        return f"{prefix}{n:05d}"

    # -- build
    def build(self):
        self.company()
        self.depots()
        self.families_and_articles()
        self.kits()
        self.stocks()
        self.barcodes()
        self.free_information()
        self.accounts()
        self.documents()

    def company(self):
        self.add("P_DOSSIER", D_RaisonSoc="Établissements Mervantole",
                 D_Profession="Négoce de quincaillerie et d'outillage",
                 D_Adresse="12, rue des Forgerons", D_Complement="Zone artisanale du Pré-Vert",
                 D_CodePostal="69007", D_Ville="Lyon", D_Pays="France",
                 D_Siret="81234567800019", D_Ape="4674A", D_Identifiant="FR 12 812345678",
                 D_Telephone="04 78 12 34 56", D_Telecopie="04 78 12 34 57",
                 D_EMailSoc="contact@mervantole-demo.fr", D_Site="www.mervantole-demo.fr",
                 D_Capital=50000.0)

    def depots(self):
        for no, name, address, postcode, town, principal in [
                (1, "Dépôt principal", "12, rue des Forgerons", "69007", "Lyon", 1),
                (2, "Magasin de Gerland", "48, avenue Tony-Garnier", "69007", "Lyon", 0),
                (3, "Entrepôt de Vénissieux", "3, chemin du Génie", "69200", "Vénissieux",
                 0)]:
            self.add("F_DEPOT", DE_No=no, DE_Intitule=name, DE_Adresse=address,
                     DE_CodePostal=postcode, DE_Ville=town, DE_Principal=principal)

    def families_and_articles(self):
        rng = self.rng
        for code, name, _, _, _, _ in FAMILIES:
            self.add("F_FAMILLE", FA_CodeFamille=code, FA_Type=0, FA_Intitule=name)
        self.articles = []
        generated = self.article_count - 7          # kits and services are added after
        width = max(4, len(str(generated // len(FAMILIES) + 1)))
        for k in range(generated):
            code, _, low, high, nouns, qualifiers = FAMILIES[k % len(FAMILIES)]
            number = k // len(FAMILIES) + 1
            ref = f"{code[:3]}{number:0{width}d}"
            design = f"{rng.choice(nouns)} {rng.choice(qualifiers)}"
            buy = money(rng.uniform(low, high))
            sell = money(buy * rng.uniform(1.3, 2.2))
            info_price = None
            roll = rng.random()
            if roll < 0.05:
                # Price kept only in the free-information field, as text.
                info_price = f"{sell:.2f}".replace(".", ",")
                sell = 0.0
            elif roll < 0.08:
                info_price = f"{money(sell * 1.1):.2f}".replace(".", ",")
            article = self.add(
                "F_ARTICLE", AR_Ref=ref, AR_Design=design, FA_CodeFamille=code, AR_Type=0,
                AR_CodeBarre=ean13(f"37{rng.randrange(10**10):010d}")
                if rng.random() < 0.85 else "",
                AR_SuiviStock=0 if rng.random() < 0.02 else 2,
                AR_PrixAch=buy, AR_PrixVen=sell, AR_UniteVen=1,
                AR_Sommeil=1 if rng.random() < 0.03 else 0, AR_Nomencl=0)
            article["Couleur"] = rng.choice(COLOURS) if rng.random() < 0.4 else None
            article["Prix de vente"] = info_price
            article["Poids net"] = round(rng.uniform(0.05, 12), 3) if rng.random() < 0.5 \
                else None
            article["Code [douane]"] = f"{rng.randrange(8200, 8499)} {rng.randrange(10, 99)} 00" \
                if rng.random() < 0.3 else None
            self.articles.append(article)
        # Cases the readers must render exactly (index k belongs to family k % 8).
        specials = {
            1: {"AR_Design": "Vis agglo 4x40 | boîte de 200"},          # "|" in a text
            9: {"AR_Design": "Cheville nylon Ø 8 mm   "},               # trailing spaces
            6: {"AR_Design": "Cœur de chêne « premier choix »"},
            17: {"AR_PrixVen": 0.0, "Prix de vente": "12,50"},           # price as text
            10: {"AR_PrixVen": 19.9, "Prix de vente": "99,00"},          # text ignored
            11: {"AR_Sommeil": 1},                                       # dormant
            12: {"AR_SuiviStock": 0},                                    # not tracked
        }
        for index, article in enumerate(self.articles[:24]):
            article.update(AR_Sommeil=0, AR_SuiviStock=2)
            article.update(specials.get(index, {}))
        for ref, design in [("PORT", "Frais de port"), ("MO-POSE", "Main-d'œuvre pose")]:
            self.add("F_ARTICLE", AR_Ref=ref, AR_Design=design, FA_CodeFamille="", AR_Type=1,
                     AR_CodeBarre="", AR_SuiviStock=0, AR_PrixAch=0.0,
                     AR_PrixVen=25.0 if ref == "PORT" else 45.0, AR_UniteVen=1,
                     AR_Sommeil=0, AR_Nomencl=0)
        self.tracked = [a for a in self.articles if a["AR_SuiviStock"] and not a["AR_Sommeil"]]

    def kits(self):
        by_family = {}
        for a in self.tracked:
            by_family.setdefault(a["FA_CodeFamille"], []).append(a["AR_Ref"])
        dormant = next(a["AR_Ref"] for a in self.articles if a["AR_Sommeil"])
        kits = [
            ("KIT-PEINTURE", "Kit peinture chambre", "PEINT",
             [(by_family["PEINT"][0], 2, 0), (by_family["PEINT"][1], 1, 0),
              (by_family["PEINT"][2], 1, 0)]),
            ("KIT-FIXATION", "Kit de fixation étagère", "QUINC",
             [(by_family["QUINC"][0], 8, 0), (by_family["QUINC"][1], 8, 0)]),
            ("KIT-ETAGERE", "Étagère murale prête à poser", "BOIS",
             [(by_family["BOIS"][0], 2, 0), ("KIT-FIXATION", 1, 0),
              (by_family["QUINC"][2], 4, 0)]),
            ("KIT-SUR-MESURE", "Placard sur mesure (quantités variables)", "BOIS",
             [(by_family["BOIS"][1], 3, 0), (by_family["BOIS"][2], 1, 1)]),
            ("KIT-ANCIEN", "Coffret outillage ancien modèle", "OUTIL",
             [(by_family["OUTIL"][0], 1, 0), (dormant, 1, 0)]),
        ]
        for ref, design, family, lines in kits:
            self.add("F_ARTICLE", AR_Ref=ref, AR_Design=design, FA_CodeFamille=family,
                     AR_Type=0, AR_CodeBarre="", AR_SuiviStock=0, AR_PrixAch=0.0,
                     AR_PrixVen=0.0 if ref == "KIT-SUR-MESURE" else 59.9, AR_UniteVen=1,
                     AR_Sommeil=0, AR_Nomencl=2)
            for order, (component, qty, variable) in enumerate(lines, 1):
                self.add("F_NOMENCLAT", AR_Ref=ref, NO_Ordre=order, NO_RefDet=component,
                         NO_Qte=float(qty), NO_Type=variable, DE_No=0)

    def stocks(self):
        rng = self.rng
        self.stocked = {}
        for index, a in enumerate(self.articles):
            if not a["AR_SuiviStock"]:
                continue
            if index >= 24 and rng.random() < 0.02:
                continue                            # tracked, never stocked
            depots = [1] + ([2] if rng.random() < 0.55 else []) + \
                ([3] if rng.random() < 0.3 else [])
            fractional = a["FA_CodeFamille"] in ("ELEC", "BOIS") and rng.random() < 0.3
            for depot in depots:
                qty, res, mini, maxi = self.stock_case(rng, fractional)
                self.add_stock(a, depot, qty, res, mini, maxi,
                               float(rng.randrange(5, 50)) if rng.random() < 0.2 else 0.0)
                self.stocked.setdefault(a["AR_Ref"], []).append(depot)
        # Boundaries and a depot that no longer exists.
        fixed = self.articles[0]["AR_Ref"]
        rows = [r for r in self.rows["F_ARTSTOCK"] if r["AR_Ref"] == fixed]
        rows[0].update(AS_QteSto=5.0, AS_QteMini=5.0, AS_QteMaxi=10.0, AS_QteRes=5.0,
                       AS_MontSto=money(5 * self.articles[0]["AR_PrixAch"]))
        self.add_stock(self.articles[1], 9, 4.0, 0.0, 0.0, 0.0, 0.0)
        self.stocked.setdefault(self.articles[1]["AR_Ref"], []).append(9)
        half = self.articles[2]
        for r in self.rows["F_ARTSTOCK"]:
            if r["AR_Ref"] == half["AR_Ref"] and r["DE_No"] == 1:
                r.update(AS_QteSto=0.5, AS_QteRes=0.0, AS_QteMini=0.0, AS_QteMaxi=0.0)
                r["AS_MontSto"] = money(0.5 * half["AR_PrixAch"])

    @staticmethod
    def stock_case(rng, fractional):
        roll = rng.random()
        mini = maxi = res = 0.0
        if roll < 0.08:
            qty = 0.0                                           # rupture
        elif roll < 0.11:
            qty = -float(rng.randrange(1, 6))                   # negative stock
        elif roll < 0.22:
            mini = float(rng.randrange(10, 31))
            qty = float(rng.randrange(1, int(mini)))            # under the minimum
        elif roll < 0.30:
            maxi = float(rng.randrange(20, 61))
            qty = float(rng.randrange(int(maxi) + 5, int(maxi) * 2))   # over the maximum
        elif roll < 0.36:
            qty = float(rng.randrange(2, 11))
            res = qty + rng.randrange(1, 9)                     # more reserved than stock
        else:
            qty = float(rng.randrange(5, 151))
            if rng.random() < 0.5:
                mini = float(rng.randrange(1, 5))
            if rng.random() < 0.5:
                maxi = qty + rng.randrange(0, 100)
            res = float(rng.randrange(0, int(qty) // 2 + 1))
        if fractional and qty > 0:
            qty += 0.5 if rng.random() < 0.5 else 0.25
        return qty, res, mini, maxi

    def add_stock(self, article, depot, qty, res, mini, maxi, ordered):
        self.add("F_ARTSTOCK", AR_Ref=article["AR_Ref"], DE_No=depot, AS_QteMini=mini,
                 AS_QteMaxi=maxi, AS_MontSto=money(max(qty, 0) * article["AR_PrixAch"]),
                 AS_QteSto=qty, AS_QteRes=res, AS_QteCom=ordered,
                 AS_Principal=1 if depot == 1 else 0)

    def barcodes(self):
        rng = self.rng
        for n, a in enumerate(self.articles):
            if not a["AR_CodeBarre"] or (n >= 24 and rng.random() >= 0.12):
                continue
            if n < 24 and n % 4:
                continue
            for i in range(1 if rng.random() < 0.8 else 2):
                self.add("F_ARTENUMREF", AR_Ref=a["AR_Ref"], AG_No1=i + 1, AG_No2=0,
                         AE_Ref=f"{a['AR_Ref']}-{i + 1}",
                         AE_CodeBarre=ean13(f"36{rng.randrange(10**10):010d}"), AE_Sommeil=0)
        first = self.articles[0]["AR_Ref"]
        self.add("F_ARTENUMREF", AR_Ref="ANC-0001", AG_No1=1, AG_No2=0, AE_Ref="ANC-0001-1",
                 AE_CodeBarre="3600000000017", AE_Sommeil=0)
        self.add("F_ARTENUMREF", AR_Ref=first, AG_No1=3, AG_No2=0, AE_Ref=f"{first}-3",
                 AE_CodeBarre="", AE_Sommeil=0)
        self.add("F_ARTENUMREF", AR_Ref=first, AG_No1=4, AG_No2=0, AE_Ref=f"{first}-4",
                 AE_CodeBarre=None, AE_Sommeil=0)

    def free_information(self):
        for pos, (name, kind) in enumerate(INFO_LIBRES, 1):
            self.add("cbSysLibre", CB_File="F_ARTICLE", CB_Name=name, CB_Pos=pos,
                     CB_Type=7 if kind.startswith("NUMERIC") else 9,
                     CB_Len=0 if kind.startswith("NUMERIC") else int(kind[8:-1]))
        # Registered but no longer a column of F_ARTICLE; and a field of another file.
        self.add("cbSysLibre", CB_File="F_ARTICLE", CB_Name="Ancien champ",
                 CB_Pos=len(INFO_LIBRES) + 1, CB_Type=9, CB_Len=21)
        self.add("cbSysLibre", CB_File="F_COMPTET", CB_Name="Secteur", CB_Pos=1, CB_Type=9,
                 CB_Len=35)

    def accounts(self):
        rng = self.rng
        self.customers = []
        for n, name in enumerate(CUSTOMERS, 1):
            postcode, town = rng.choice(TOWNS)
            code = f"CL{n:04d}"
            street = rng.choice(["Victor-Hugo", "de la République", "Émile-Zola", "des Écoles"])
            self.add("F_COMPTET", CT_Num=code, CT_Intitule=name, CT_Type=0,
                     CT_Adresse=f"{rng.randrange(1, 120)}, rue {street}",
                     CT_CodePostal=postcode, CT_Ville=town, CT_Pays="France", CT_Devise=0,
                     CT_Sommeil=0)
            self.customers.append(code)
        self.add("F_COMPTET", CT_Num="DIVERS", CT_Intitule="Client divers comptoir", CT_Type=0,
                 CT_Pays="France", CT_Devise=0, CT_Sommeil=0)
        self.suppliers = []
        for n, (name, country, currency) in enumerate(SUPPLIERS, 1):
            code = f"FO{n:04d}"
            self.add("F_COMPTET", CT_Num=code, CT_Intitule=name, CT_Type=1,
                     CT_Pays=country, CT_Devise=currency, CT_Sommeil=0)
            self.suppliers.append(code)
        self.add("F_COMPTET", CT_Num="FO0099", CT_Intitule="", CT_Type=1, CT_Pays="France",
                 CT_Devise=0, CT_Sommeil=0)
        self.add("F_COMPTET", CT_Num="SAL0001", CT_Intitule="Mme Inès Gaël", CT_Type=2,
                 CT_Pays="France", CT_Devise=0, CT_Sommeil=0)
        self.add("F_COMPTET", CT_Num="AUTRE01", CT_Intitule="Organisme de formation", CT_Type=3,
                 CT_Pays="France", CT_Devise=0, CT_Sommeil=0)

    # -- documents
    def documents(self):
        rng = self.rng
        scale = min(20, max(1, self.article_count // 300))
        for days_back in range(0, 61):
            for _ in range(rng.randrange(1, 3) * scale):
                self.sales_chain(days_back)
            if days_back % 3 == 0:
                self.simple_doc(0, 0, "DE", days_back, rng.choice(self.customers), 0)
            if days_back % 2 == 0:
                for _ in range(scale):
                    self.purchase_chain(days_back)
            if days_back % 7 == 1:
                self.simple_doc(2, 20, "ME", days_back, "1", 1)
                self.simple_doc(2, 21, "MS", days_back, "1", 3)
                self.transfer(days_back)
            if days_back % 9 == 4:
                self.simple_doc(0, 4, "BR", days_back, rng.choice(self.customers), 1)
                self.simple_doc(2, 22, "DP", days_back, "1", 3)
                self.simple_doc(3, 30, "TK", days_back, "DIVERS", 3)
        # Both sides of the 45-day window.
        self.simple_doc(2, 20, "ME", 44, "1", 1)
        self.simple_doc(2, 20, "ME", 46, "1", 1)
        # Older documents, on both sides of the two-year limit.
        for days_back in [100, 250, 400, 600, 700, 725, 735, 760, 800, 900, 1000, 1100]:
            self.sales_chain(days_back, old=True)
        for _ in range(25 * scale):
            self.sales_chain(rng.randrange(61, 1200), old=True)
        # A document whose customer account is missing from F_COMPTET.
        self.simple_doc(0, 6, "FA", 12, "CL9999", 3)
        # A document whose header has a total but no net amount.
        doc = self.simple_doc(0, 1, "BC", 3, self.customers[0], 0)
        doc.update(DO_TotalTTC=100.0, DO_NetAPayer=0.0)

    def lines_for(self, count, depot_hint=None):
        rng = self.rng
        lines = []
        for _ in range(count):
            a = rng.choice(self.tracked)
            qty = float(rng.randrange(1, 11))
            if a["FA_CodeFamille"] == "ELEC" and rng.random() < 0.3:
                qty += 0.5
            depots = self.stocked.get(a["AR_Ref"], [1])
            depot = depot_hint if depot_hint in depots else depots[0]
            price = a["AR_PrixVen"] or money(a["AR_PrixAch"] * 1.5)
            lines.append({"article": a, "qty": qty, "price": price, "depot": depot})
        return lines

    def sales_chain(self, days_back, old=False):
        rng = self.rng
        customer = rng.choice(self.customers) if rng.random() > 0.03 else "DIVERS"
        lines = self.lines_for(rng.randrange(1, 5), rng.choice([1, 1, 1, 2, 3]))
        ref = rng.choice(DOC_REFS)
        order = self.add_doc(0, 1, self.piece("BC"), days_back, customer, lines, 0, ref=ref)
        roll = rng.random()
        if roll < 0.75:
            bl_back = max(days_back - rng.randrange(0, 4), 0)
            bl = self.add_doc(0, 3, self.piece("BL"), bl_back, customer, lines, 3, ref=ref,
                              bc=order["DO_Piece"])
            if rng.random() < 0.7 or old:
                fa_back = max(bl_back - rng.randrange(0, 6), 0)
                self.add_doc(0, 6 if fa_back < 30 else 7, self.piece("FA"), fa_back, customer,
                             lines, 0, ref=ref, bc=order["DO_Piece"], bl=bl["DO_Piece"])
        elif roll < 0.85:
            fa_back = max(days_back - rng.randrange(0, 3), 0)
            self.add_doc(0, 6 if fa_back < 30 else 7, self.piece("FA"), fa_back, customer,
                         lines, 3, ref=ref, bc=order["DO_Piece"])

    def purchase_chain(self, days_back):
        rng = self.rng
        supplier = rng.choice(self.suppliers)
        lines = self.lines_for(rng.randrange(1, 6), 1)
        for line in lines:
            line["price"] = line["article"]["AR_PrixAch"]
        order = self.add_doc(1, 12, self.piece("CF"), days_back, supplier, lines, 0)
        if rng.random() < 0.7:
            back = max(days_back - rng.randrange(1, 6), 0)
            rf = self.add_doc(1, 13, self.piece("RF"), back, supplier, lines, 1,
                              bc=order["DO_Piece"])
            if rng.random() < 0.6:
                self.add_doc(1, 16 if back < 30 else 17, self.piece("FF"),
                             max(back - rng.randrange(0, 5), 0), supplier, lines, 0,
                             bc=order["DO_Piece"], bl=rf["DO_Piece"])

    def simple_doc(self, domain, kind, prefix, days_back, tiers, movement):
        lines = self.lines_for(self.rng.randrange(1, 4))
        return self.add_doc(domain, kind, self.piece(prefix), days_back, tiers, lines, movement)

    def transfer(self, days_back):
        a = self.rng.choice(self.tracked)
        qty = float(self.rng.randrange(1, 6))
        lines = [{"article": a, "qty": qty, "price": a["AR_PrixAch"], "depot": 1,
                  "movement": 3},
                 {"article": a, "qty": qty, "price": a["AR_PrixAch"], "depot": 2,
                  "movement": 1}]
        self.add_doc(2, 23, self.piece("MV"), days_back, "1", lines, None)

    def add_doc(self, domain, kind, piece, days_back, tiers, lines, movement, ref="", bc="",
                bl=""):
        self.doc_index += 1
        i = self.doc_index
        date = self.date(days_back)
        total_ht = 0.0
        total_ttc = 0.0
        header_amounts = True
        line_amounts = True
        if domain == 0 and i % 13 == 5:
            header_amounts = False                  # amounts only on the lines
        if domain == 0 and i % 29 == 7:
            header_amounts = line_amounts = False   # no amount at all
        for n, line in enumerate(lines, 1):
            ht = money(line["qty"] * line["price"])
            ttc = money(ht * 1.2)
            total_ht += ht
            total_ttc += ttc
            a = line["article"]
            self.add("F_DOCLIGNE", DO_Domaine=domain, DO_Type=kind, CT_Num=tiers,
                     DO_Piece=piece, DL_PieceBC=bc, DL_PieceBL=bl, DO_Date=date,
                     DL_Ligne=n * 1000, AR_Ref=a["AR_Ref"], DL_Design=a["AR_Design"].rstrip(),
                     DL_Qte=line["qty"], DL_PrixUnitaire=line["price"], DL_MontantHT=ht,
                     DL_MontantTTC=ttc if line_amounts else (None if i % 2 else 0.0),
                     DE_No=line["depot"],
                     DL_MvtStock=line.get("movement", movement) or 0)
        total_ht, total_ttc = money(total_ht), money(total_ttc)
        net = total_ttc
        if domain == 0 and i % 31 == 11:
            net = 0.0                               # total without a net amount
        if domain == 0 and i % 37 == 3:
            total_ttc = 0.0                         # net amount without a total
        paid = 0.0
        if domain == 0 and kind in (6, 7):
            roll = self.rng.random()
            if days_back > 30 and roll < 0.7:
                paid = net
            elif roll < 0.85:
                paid = money(net * 0.3)
        if ref == "Urgent" and domain == 0 and kind == 1:
            ref = "Chantier A|B"
        if ref == "Rénovation école" and domain == 0 and kind == 3:
            ref = "Livr.\r\nportail"
        return self.add("F_DOCENTETE", DO_Domaine=domain, DO_Type=kind, DO_Piece=piece,
                        DO_Date=date, DO_Ref=ref, DO_Tiers=tiers,
                        DE_No=lines[0]["depot"] if lines else 1,
                        DO_TotalHT=total_ht if header_amounts else 0.0,
                        DO_TotalTTC=total_ttc if header_amounts else 0.0,
                        DO_NetAPayer=net if header_amounts else 0.0,
                        DO_MontantRegle=paid if header_amounts else 0.0)


# --------------------------------------------------------------------------
# Writing


def qi(name):
    return '"' + name.replace('"', '""') + '"'


def table_columns(variant):
    """{table: [(column, type)]} of a variant."""
    out = {}
    for table, columns in TABLES.items():
        if variant.keep_only is not None:
            if table not in variant.keep_only:
                continue
            columns = [c for c in columns if c[0] in variant.keep_only[table]]
        if table in variant.drop:
            continue
        columns = [c for c in columns if f"{table}.{c[0]}" not in variant.drop]
        out[table] = columns
    return out


def write_database(company, variant, path):
    tmp = path.with_name(path.name + ".tmp")
    if tmp.exists():
        tmp.unlink()
    conn = sqlite3.connect(tmp)
    conn.execute("PRAGMA journal_mode=OFF")
    conn.execute("PRAGMA synchronous=OFF")
    tables = table_columns(variant)
    for table, columns in tables.items():
        defs = ", ".join(f"{qi(c)} {t}" + (" COLLATE NOCASE" if t.startswith("VARCHAR")
                                            else "") for c, t in columns)
        conn.execute(f"CREATE TABLE {qi(table)} ({defs})")
        names = [c for c, _ in columns]
        conn.executemany(
            f"INSERT INTO {qi(table)} VALUES ({', '.join('?' * len(names))})",
            (tuple(row.get(c) for c in names) for row in company.rows[table]))
    for table, columns in INDEXES:
        present = [c for c, _ in tables.get(table, [])]
        if table in tables and all(c in present for c in columns):
            conn.execute(f"CREATE INDEX {qi('IX_' + table + '_' + '_'.join(columns))} ON "
                         f"{qi(table)} ({', '.join(qi(c) for c in columns)})")
    conn.commit()
    conn.close()
    os.replace(tmp, path)


def settings(offline):
    return {
        "servers": SERVERS,
        "logins": {LOGIN_USER: LOGIN_PASSWORD},
        "windows_auth": True,
        "offline": offline,
    }


def default_out():
    return Path(os.path.realpath(__file__)).parent.parent / "build" / "sample"


def parse_now(text):
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d"):
        try:
            return dt.datetime.strptime(text, fmt)
        except ValueError:
            pass
    raise argparse.ArgumentTypeError(f"not a date: {text}")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write the sample Sage 100c companies "
                                                 "served by tools/sqlcmd.")
    parser.add_argument("--out", type=Path, default=default_out(),
                        help="sample folder (default: build/sample of the repository)")
    parser.add_argument("--articles", type=int, default=DEFAULT_ARTICLES,
                        help=f"number of articles per company (default {DEFAULT_ARTICLES})")
    parser.add_argument("--variant", action="append", choices=sorted(VARIANTS),
                        help="write only this database (repeatable); default: all")
    parser.add_argument("--database", help="database name for the single --variant written")
    parser.add_argument("--now", type=parse_now,
                        help="date the sample is counted back from (default: now)")
    parser.add_argument("--list", action="store_true", help="list the databases and exit")
    args = parser.parse_args(argv)

    if args.list:
        for name, variant in VARIANTS.items():
            print(f"{name}: {variant.description}")
        return 0
    names = args.variant or list(VARIANTS)
    if args.database and len(names) != 1:
        parser.error("--database needs exactly one --variant")
    if args.database and not all(c.isalnum() or c == "_" for c in args.database):
        parser.error("--database: letters, digits and underscores only")

    started = time.monotonic()
    company = Company(args.articles, args.now or dt.datetime.now())
    args.out.mkdir(parents=True, exist_ok=True)
    for name in names:
        write_database(company, VARIANTS[name], args.out / f"{args.database or name}.sqlite")
    settings_path = args.out / "standin.json"
    if not args.variant or not settings_path.exists():
        offline = [n for n, v in VARIANTS.items() if v.offline]
        settings_path.write_text(json.dumps(settings(offline), indent=2, ensure_ascii=False)
                                 + "\n", encoding="utf-8")
    print(f"{len(names)} database(s) written to {args.out} in "
          f"{time.monotonic() - started:.1f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
