#pragma once

// Records of a snapshot in one call each, for tests, fuzz targets and benchmarks: every field a
// call does not name keeps its default (zero, empty, false).
//
//     s->articles = {article("A1", "Ciment gris"), kit("KIT1")};
//     s->stocks = {stock("A1", 1, "Magasin", {.qteStock = 10, .qteMini = 5})};
//     s->nomenclature = {part("KIT1", "A1", 2)};

#include "core/models.h"

#include <QString>

#include <cstdint>

namespace testsupport {

using mervantole::ArticleRaw;
using mervantole::Movement;
using mervantole::NomenclatureLine;
using mervantole::StockFigures;
using mervantole::StockRaw;

// An active article, stock-tracked unless `suivi` is false.
inline ArticleRaw article(const QString& ref, const QString& designation = {}, bool suivi = true)
{
    ArticleRaw a;
    a.ref = ref;
    a.designation = designation;
    a.suiviStock = suivi;
    return a;
}

// An active, stock-tracked article.
inline ArticleRaw tracked(const QString& ref, const QString& designation = {})
{
    return article(ref, designation, true);
}

// A pack: an active article, not stock-tracked, made of the nomenclature's lines.
inline ArticleRaw kit(const QString& ref, const QString& designation = {})
{
    ArticleRaw a = article(ref, designation, false);
    a.nomenclatureType = 2;
    return a;
}

// The stock of one article in one depot.
inline StockRaw stock(const QString& ref, std::int64_t depotNo, const QString& depot,
                      const StockFigures& figures = {})
{
    StockRaw s;
    static_cast<StockFigures&>(s) = figures;
    s.ref = ref;
    s.depotNo = depotNo;
    s.depot = depot;
    return s;
}

// One line of a kit's nomenclature.
inline NomenclatureLine part(const QString& kitRef, const QString& component, double qte, bool variable = false)
{
    return NomenclatureLine{kitRef, component, qte, variable};
}

// One stock movement of an article in a depot.
inline Movement movement(const QString& date, std::int64_t typeDoc, const QString& ref, double qte,
                         std::int64_t depotNo, const QString& depot, const QString& piece = {})
{
    Movement m;
    m.dateDoc = date;
    m.typeDoc = typeDoc;
    m.ref = ref;
    m.qte = qte;
    m.depotNo = depotNo;
    m.depot = depot;
    m.piece = piece;
    return m;
}

} // namespace testsupport
