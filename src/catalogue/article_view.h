#pragma once

// Article views: one article with its depot lines, alert levels, and the packs made from the
// nomenclature. Built from the raw records of a snapshot; values in, values out.

#include "catalogue/alert_kinds.h"
#include "core/json_util.h"
#include "core/json_writer.h"
#include "core/models.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace mervantole {

// Stock of one article in one depot.
struct DepotStock : StockFigures {
    std::int64_t depotNo = 0;
    QString depot;
    double disponible = 0;
    QStringList alertes;
    std::optional<QString> niveau;

    Json toJson() const;
    // The same bytes as a compact dump of toJson(), written without building the document;
    // without the stock values (and purchase price) when `withCosts` is false.
    void writeJson(JsonWriter& writer, bool withCosts = true) const;

    bool operator==(const DepotStock&) const = default;
};

// What a view shows of its article: its texts and prices.
struct ArticleFields {
    QString ref;
    QString designation;
    QString famille;
    QString familleNom;
    QString codeBarre;
    QStringList codesBarres;
    double prixAchat = 0;
    double prixVente = 0;

    bool operator==(const ArticleFields&) const = default;
};

// One article with its depot lines (its figures summed over them, the minimum and maximum the
// largest); packs use the same shape with isPack set.
struct ArticleView : StockFigures, ArticleFields {
    double disponible = 0;
    QStringList alertes;
    std::optional<QString> niveau;
    std::vector<DepotStock> depots;
    InfoMap infosLibres;
    bool isPack = false;
    bool packCalculable = true;
    std::vector<NomenclatureLine> composants;

    Json toJson() const;
    // The same bytes as a compact dump of toJson(), written without building the document;
    // without the stock values (and purchase price) when `withCosts` is false.
    void writeJson(JsonWriter& writer, bool withCosts = true) const;
    // The same article seen through one of its depot lines only: figures and alerts of that line.
    ArticleView forDepot(const DepotStock& line) const;

    bool operator==(const ArticleView&) const = default;
};

// ---- Article views and alert levels

// Ordinary views of the active, stock-tracked articles (plus the packs when asked), sorted by
// reference in UTF-16 code unit order.
std::vector<ArticleView> buildItems(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                                    bool includePacks = false,
                                    const std::vector<NomenclatureLine>& nomenclature = {});

// One depot line from its figures (lineAlerts, worst: catalogue/alert_kinds.h).
DepotStock _line(std::int64_t depotNo, const QString& depot, double qteStock, double qteReservee,
                 double qteCommandee, double qteMini, double qteMaxi, double montantStock);

// ---- Packs from nomenclature

// One view per pack (active, not stock-tracked, nomenclature type 2), in article order.
std::vector<ArticleView> _packItems(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                                    const std::vector<NomenclatureLine>& nomenclature);

} // namespace mervantole
