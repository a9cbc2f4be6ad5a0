#pragma once

// The JSON text of an article view and of its depot lines: the one writer of their keys, for the
// views a snapshot's answers are stored as (from the listing) and for ArticleView and DepotStock
// (their documents and streamed forms). The bytes are those of a compact dump of the document.
// Without costs, the stock values and the purchase price are left out: the phone's form.

#include "catalogue/listing.h"
#include "core/json_writer.h"
#include "core/models.h"

#include <QStringList>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mervantole::catalogue_detail {

// Where the parts of an article's text lie: the head up to its figures, the figures (alerts
// included), the depot lines, and the tail from "infos_libres" on.
struct ArticleSpans {
    std::size_t begin = 0;
    std::size_t figuresBegin = 0;
    std::size_t figuresEnd = 0;
    std::size_t tailBegin = 0;
    std::size_t end = 0;
};
// Where a depot line's text lies, and where its figures start; they end one byte before `end`.
struct LineSpans {
    std::size_t begin = 0;
    std::size_t figuresBegin = 0;
    std::size_t end = 0;
};

// "alertes":[…],"niveau":… of a list of kinds, the most severe of them as the level.
void appendKinds(std::string& out, const KindList& kinds);
// Only "alertes":[…].
void appendKindNames(std::string& out, const KindList& kinds);
void appendParts(std::string& out, std::span<const NomenclatureLine> parts);

// The alerts of a listed line or view, or of a DepotStock or ArticleView as they hold them.
inline void appendAlertsOf(std::string& out, const ListedFigures& f) { appendKinds(out, f.kinds); }
void appendAlertsOf(std::string& out, const DepotStock& line);
void appendAlertsOf(std::string& out, const ArticleView& view);

inline const InfoMap& infosOf(const ListedArticle& a) { return *a.infos; }
inline const InfoMap& infosOf(const ArticleView& a) { return a.infosLibres; }
inline std::span<const NomenclatureLine> partsOf(const ListedArticle& a)
{
    return a.composants ? std::span<const NomenclatureLine>(*a.composants) : std::span<const NomenclatureLine>();
}
inline std::span<const NomenclatureLine> partsOf(const ArticleView& a) { return a.composants; }

// The figures, what is available and the alerts, from "qte_stock" to "niveau".
template <typename Figures>
void appendFigures(std::string& out, const Figures& f, bool withCosts)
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
    if (withCosts) {
        out += ",\"montant_stock\":";
        appendJsonReal(out, f.montantStock);
    }
    out += ",\"disponible\":";
    appendJsonReal(out, f.disponible);
    out += ',';
    appendAlertsOf(out, f);
}

// A ListedLine or a DepotStock.
template <typename Line>
void appendLineText(std::string& out, const Line& line, bool withCosts, LineSpans* spans = nullptr)
{
    const std::size_t begin = out.size();
    out += "{\"depot_no\":";
    appendJsonInteger(out, line.depotNo);
    out += ",\"depot\":";
    appendJsonText(out, line.depot);
    out += ',';
    const std::size_t figuresBegin = out.size();
    appendFigures(out, line, withCosts);
    out += '}';
    if (spans)
        *spans = {begin, figuresBegin, out.size()};
}

// A ListedArticle with its ListedLines, or an ArticleView with its DepotStocks; `lineSpans`, when
// given, has room for every line.
template <typename Article, typename Line>
void appendArticleText(std::string& out, const Article& a, std::span<const Line> lines, bool withCosts,
                       ArticleSpans* spans = nullptr, LineSpans* lineSpans = nullptr)
{
    ArticleSpans at;
    at.begin = out.size();
    out += "{\"ref\":";
    appendJsonText(out, a.ref);
    out += ",\"designation\":";
    appendJsonText(out, a.designation);
    out += ",\"famille\":";
    appendJsonText(out, a.famille);
    out += ",\"famille_nom\":";
    appendJsonText(out, a.familleNom);
    out += ",\"code_barre\":";
    appendJsonText(out, a.codeBarre);
    out += ",\"codes_barres\":";
    appendJsonTexts(out, a.codesBarres);
    if (withCosts) {
        out += ",\"prix_achat\":";
        appendJsonReal(out, a.prixAchat);
    }
    out += ",\"prix_vente\":";
    appendJsonReal(out, a.prixVente);
    out += ',';
    at.figuresBegin = out.size();
    appendFigures(out, a, withCosts);
    at.figuresEnd = out.size();
    out += ",\"depots\":[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += ',';
        appendLineText(out, lines[i], withCosts, lineSpans ? lineSpans + i : nullptr);
    }
    out += ']';
    at.tailBegin = out.size();
    out += ",\"infos_libres\":";
    appendInfoObject(out, infosOf(a));
    out += ",\"is_pack\":";
    out += a.isPack ? "true" : "false";
    out += ",\"pack_calculable\":";
    out += a.packCalculable ? "true" : "false";
    out += ",\"composants\":";
    appendParts(out, partsOf(a));
    out += '}';
    at.end = out.size();
    if (spans)
        *spans = at;
}

} // namespace mervantole::catalogue_detail
