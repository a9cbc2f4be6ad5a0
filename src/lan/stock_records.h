#pragma once

// What the storekeeper records from the phone: stock counts and deliveries. They are compared
// with the Sage stock and movements but never written to Sage.
//
// Both are bounded: a count holds at most kMaxLinesPerCount lines (more is refused), the counts
// kept hold at most kMaxCounts records and kMaxKeptLines lines in all (the oldest counts make
// room), and at most kMaxDeliveries deliveries are kept (the oldest taken-up ones make room; when
// all are open, a new one is refused). Their file form (toFileBytes) is what the API keeps on
// disk beside snapshot.json.

#include "catalogue/catalogue.h"
#include "core/json_util.h"
#include "core/models.h"
#include "lan/request_decoding.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <vector>

namespace mervantole {

class StockRecords {
public:
    static constexpr qsizetype kMaxLinesPerCount = 1000;
    static constexpr qsizetype kMaxRefLength = 64;
    static constexpr qsizetype kMaxCounts = 500;
    static constexpr qsizetype kMaxKeptLines = 50000;
    static constexpr qsizetype kMaxDeliveries = 2000;

    // Records a count of one depot from the phone's body ({"depot_no", "lignes": [{"ref",
    // "qte_comptee"}]}), each line against the Sage quantity of that depot, and returns the
    // record. Throws ApiError when no line is readable.
    Json addCount(const Json& body, const CatalogueViews& views, const Json& meta);
    // The counts, newest first, after the meta block.
    Json countsAnswer(Json meta) const;

    // Records a delivery ({"depot_no", "ref", "qte"}) of an article known in that depot, under
    // Sage's own reference. Throws ApiError when refused.
    void addDelivery(const Json& body, const CatalogueViews& views, const QString& auteur);
    // Forgets a delivery; returns false when there was none with that number.
    bool removeDelivery(std::int64_t id);
    // Reconciles the deliveries with the movements; returns true when a status changed.
    bool reconcile(const std::vector<Movement>& mouvements);
    // The open deliveries and those of the query's days ("depot", "date_from", "date_to").
    Json deliveriesAnswer(const QueryString& query, Json meta) const;

    // {"comptages", "next_comptage_id", "livraisons", "next_livraison_id"}, compact UTF-8.
    QByteArray toFileBytes() const;
    // Reads what toFileBytes wrote; throws BridgeError on a file that cannot be read as such.
    static StockRecords fromFileBytes(const QByteArray& bytes);

    const std::deque<Json>& comptages() const { return m_comptages; }
    const std::vector<Livraison>& livraisons() const { return m_livraisons; }

private:
    void makeRoomForCount(qsizetype lines);

    std::deque<Json> m_comptages; // newest first
    qsizetype m_keptLines = 0;
    std::int64_t m_nextComptageId = 1;
    std::vector<Livraison> m_livraisons;
    std::int64_t m_nextLivraisonId = 1;
};

} // namespace mervantole
