#pragma once

// The stock catalogue: everything the preview and the phone see is computed here from the raw
// records of a snapshot, afresh on each call. Values in, values out: no I/O, no clock, no state.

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
struct DepotStock {
    std::int64_t depotNo = 0;
    QString depot;
    double qteStock = 0;
    double qteReservee = 0;
    double qteCommandee = 0;
    double qteMini = 0;
    double qteMaxi = 0;
    double montantStock = 0;
    double disponible = 0;
    QStringList alertes;
    std::optional<QString> niveau;

    Json toJson() const;
    // The same bytes as a compact dump of toJson(), written without building the document;
    // without the stock values (and purchase price) when `withCosts` is false.
    void writeJson(JsonWriter& writer, bool withCosts = true) const;

    bool operator==(const DepotStock&) const = default;
};

// One article with its depot lines; packs use the same shape with isPack set.
struct ArticleView {
    QString ref;
    QString designation;
    QString famille;
    QString familleNom;
    QString codeBarre;
    QStringList codesBarres;
    double prixAchat = 0;
    double prixVente = 0;
    double qteStock = 0;
    double qteReservee = 0;
    double qteCommandee = 0;
    double qteMini = 0;
    double qteMaxi = 0;
    double montantStock = 0;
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

QStringList lineAlerts(double qteStock, double qteReservee, double qteMini, double qteMaxi);
// Severity of an alert kind: "rupture" 0 ... "reserve_superieure" 3, anything else 9.
int alertRank(const QString& kind);
// Most severe kind of the list (the earlier one on a tie), none for an empty list.
std::optional<QString> worst(const QStringList& alertes);
DepotStock _line(std::int64_t depotNo, const QString& depot, double qteStock, double qteReservee,
                 double qteCommandee, double qteMini, double qteMaxi, double montantStock);

// ---- Packs from nomenclature

// One view per pack (active, not stock-tracked, nomenclature type 2), in article order.
std::vector<ArticleView> _packItems(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                                    const std::vector<NomenclatureLine>& nomenclature);

// ---- Dashboard, alert rows and reports

Json dashboardOf(const std::vector<ArticleView>& items);
// JSON array of the depot lines in alert, most severe first, then by designation and depot.
Json alertRows(const std::vector<ArticleView>& items);
Json reportsOf(const std::vector<ArticleView>& items, const std::vector<Movement>& mouvements);
// Value of one depot line: Sage's own value when it has one, else stock at purchase price.
double _valeurLigne(const ArticleView& view, const DepotStock& line);

// ---- Search and movement filters

std::vector<ArticleView> filterItems(const std::vector<ArticleView>& items, const std::optional<QString>& alerte,
                                     std::optional<std::int64_t> depotNo, const QString& query);
bool queryMatches(const QString& query, const QStringList& fields);
// Lower case, ligatures spelt out, French accents dropped: what searching compares.
QString foldText(const QString& text);
// "entree", "sortie", "virement" or "autre".
QString movementDirection(std::int64_t typeDoc);
std::vector<Movement> filterMovements(const std::vector<Movement>& mouvements, const QString& dateFrom,
                                      const QString& dateTo, std::optional<std::int64_t> depotNo = {},
                                      const QString& query = {}, const QString& sens = {});
// Inclusive range of days; empty bounds are open.
bool inDayRange(const QString& date, const QString& from, const QString& to);
// The first ten characters of a date text, or the empty text when it is shorter.
QString movementDay(const QString& date);

// ---- Delivery reconciliation

// A delivery recorded by the storekeeper, open until a Sage document accounts for it.
struct Livraison {
    std::int64_t id = 0;
    QString ref;
    QString designation;
    double qte = 0;
    std::int64_t depotNo = 0;
    QString depot;
    QString dateLivraison;
    QString auteur;
    QString statut;
    QString cloture;

    Json toJson() const;

    bool operator==(const Livraison&) const = default;
};

// The same deliveries in the same order, each "ouverte" or "reprise" with its closing kind.
std::vector<Livraison> reconcileDeliveries(const std::vector<Livraison>& livraisons,
                                           const std::vector<Movement>& mouvements);
// Trimmed, lower-cased reference, "|", depot number.
QString stockKey(const QString& ref, std::int64_t depotNo);

} // namespace mervantole
