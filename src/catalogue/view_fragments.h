#pragma once

// The pieces of JSON text the views are stored as: alert kinds of a depot line and the figures
// and lists written around them. Shared by the views' build and nothing else.

#include "core/json_writer.h"
#include "core/models.h"

#include <QStringList>

#include <array>
#include <cstdint>
#include <string>

namespace mervantole::catalogue_detail {

inline constexpr std::array<const char*, 4> kKindNames = {"rupture", "sous_minimum", "surstock", "reserve_superieure"};

// Kinds in the order a list shows them: up to four, each an index into kKindNames.
struct KindList {
    std::array<std::uint8_t, 4> kinds{};
    std::uint8_t count = 0;

    void add(std::uint8_t kind)
    {
        for (std::uint8_t i = 0; i < count; ++i)
            if (kinds[i] == kind)
                return;
        kinds[count++] = kind;
    }
    std::uint8_t mask() const
    {
        std::uint8_t bits = 0;
        for (std::uint8_t i = 0; i < count; ++i)
            bits |= static_cast<std::uint8_t>(1u << kinds[i]);
        return bits;
    }
    // The most severe kind, or -1 for none.
    int worst() const
    {
        int best = -1;
        for (std::uint8_t i = 0; i < count; ++i)
            if (best < 0 || kinds[i] < best)
                best = kinds[i];
        return best;
    }
};

// The alerts of one depot line, as lineAlerts gives them (always in order of severity).
inline KindList lineKinds(double qteStock, double qteReservee, double qteMini, double qteMaxi)
{
    KindList list;
    if (qteStock <= 0)
        list.add(0);
    else if (qteMini > 0 && qteStock < qteMini)
        list.add(1);
    if (qteMaxi > 0 && qteStock > qteMaxi)
        list.add(2);
    if (qteReservee > qteStock)
        list.add(3);
    return list;
}

inline void appendKey(std::string& out, const char* key)
{
    out += '"';
    out += key;
    out += "\":";
}

inline void appendKindNames(std::string& out, const KindList& list)
{
    out += "\"alertes\":[";
    for (std::uint8_t i = 0; i < list.count; ++i) {
        if (i > 0)
            out += ',';
        out += '"';
        out += kKindNames[list.kinds[i]];
        out += '"';
    }
    out += ']';
}

// The kinds, then the most severe of them as the level.
inline void appendKinds(std::string& out, const KindList& list)
{
    appendKindNames(out, list);
    out += ",\"niveau\":";
    const int worst = list.worst();
    if (worst < 0) {
        out += "null";
    } else {
        out += '"';
        out += kKindNames[static_cast<size_t>(worst)];
        out += '"';
    }
}

// The six stock quantities and what is available of them.
struct Figures : StockFigures {
    double disponible = 0;
};

// The public figures (no stock value), as ArticleView::writeJson(writer, false) writes them.
inline void appendFigures(std::string& out, const Figures& f, const KindList& kinds)
{
    out += "\"qte_stock\":";
    appendJsonReal(out, f.qteStock);
    out += ",\"qte_reservee\":";
    appendJsonReal(out, f.qteReservee);
    out += ",\"qte_commandee\":";
    appendJsonReal(out, f.qteCommandee);
    out += ",\"qte_mini\":";
    appendJsonReal(out, f.qteMini);
    out += ",\"qte_maxi\":";
    appendJsonReal(out, f.qteMaxi);
    out += ",\"disponible\":";
    appendJsonReal(out, f.disponible);
    out += ',';
    appendKinds(out, kinds);
}

inline void appendTexts(std::string& out, const QStringList& texts)
{
    out += '[';
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonText(out, texts[i]);
    }
    out += ']';
}

} // namespace mervantole::catalogue_detail
