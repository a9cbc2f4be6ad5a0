/*
 * Makes, orders and writes the rows of the alert list. A depot line's figures and kind mask become
 * an AlertRow, the rows are sorted in place, and the sorted rows are appended as JSON text.
 * Severity is read from the mask at each step, so the level and the sort order can't disagree.
 */
#include "catalogue/alert_rows.h"

#include "core/json_writer.h"

#include <QStringView>

#include <algorithm>
#include <bit>

namespace mervantole::catalogue_detail {

namespace {

// The lowest set bit is the most severe kind: mask 6 (bits 1 and 2) gives rank 1. An empty mask
// would give 8, so callers need at least one bit set.
int rankOf(std::uint8_t kinds) { return std::countr_zero(kinds); }

} // namespace

std::optional<AlertRow> alertRowOf(const ArticleFields& article, std::int64_t depotNo, const QString& depot,
                                   const StockFigures& figures, std::uint8_t kinds)
{
    if (kinds == 0)
        return std::nullopt;
    AlertRow row;
    // Keeps only the most severe bit, so the list of names has one entry and front() is the level.
    // That bit must be one of the four AlertKind values.
    row.niveau = alertKindNames(static_cast<std::uint8_t>(1u << rankOf(kinds))).front();
    row.ref = article.ref;
    row.designation = article.designation;
    row.depot = depot;
    row.depotNo = depotNo;
    row.qte = figures.qteStock;
    row.mini = figures.qteMini;
    row.maxi = figures.qteMaxi;
    row.reservee = figures.qteReservee;
    row.kinds = kinds;
    return row;
}

void sortAlertRows(std::vector<AlertRow>& rows)
{
    // Compares UTF-16 code units, not by locale, so the order is the same on every machine, with
    // "Z" before "a". Rows equal in rank, designation and depot have no promised order between
    // them.
    std::sort(rows.begin(), rows.end(), [](const AlertRow& a, const AlertRow& b) {
        const int rankA = rankOf(a.kinds);
        const int rankB = rankOf(b.kinds);
        if (rankA != rankB)
            return rankA < rankB;
        const int designation = QStringView(a.designation).compare(QStringView(b.designation), Qt::CaseSensitive);
        if (designation != 0)
            return designation < 0;
        return QStringView(a.depot).compare(QStringView(b.depot), Qt::CaseSensitive) < 0;
    });
}

void appendAlertRows(std::string& out, const std::vector<AlertRow>& rows)
{
    out += '[';
    for (size_t r = 0; r < rows.size(); ++r) {
        const AlertRow& row = rows[r];
        if (r > 0)
            out += ',';
        out += "{\"niveau\":";
        appendJsonText(out, row.niveau);
        out += ",\"ref\":";
        appendJsonText(out, row.ref);
        out += ",\"designation\":";
        appendJsonText(out, row.designation);
        out += ",\"depot\":";
        appendJsonText(out, row.depot);
        out += ",\"depot_no\":";
        appendJsonInteger(out, row.depotNo);
        out += ",\"qte\":";
        appendJsonReal(out, row.qte);
        out += ",\"mini\":";
        appendJsonReal(out, row.mini);
        out += ",\"maxi\":";
        appendJsonReal(out, row.maxi);
        out += ",\"reservee\":";
        appendJsonReal(out, row.reservee);
        out += ",\"manquant\":";
        // With 3 in stock and a minimum of 5 this writes the missing 2.
        if (row.qte < row.mini)
            appendJsonReal(out, row.mini - row.qte);
        else
            out += '0'; // an integer, as the document of the rows has always held it
        out += ",\"alertes\":[";
        bool first = true;
        // Walks the ranks upwards, so the names come out most severe first.
        for (size_t kind = 0; kind < kKindNames.size(); ++kind) {
            if (!(row.kinds & (1u << kind)))
                continue;
            out += first ? "\"" : ",\"";
            first = false;
            out += kKindNames[kind];
            out += '"';
        }
        out += "]}";
    }
    out += ']';
}

} // namespace mervantole::catalogue_detail

