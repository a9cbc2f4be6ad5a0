#pragma once

// What the storekeeper records from the phone: stock counts and deliveries. They are compared
// with the Sage stock and movements but never written to Sage.
//
// Both live in the SQLite database of the LAN API, one transaction per change: a method that
// records something returns only once its transaction has committed, and throws BridgeError (the
// memory left as it was) when it could not. The deliveries are also held in memory (at most
// kMaxDeliveries, reconciled with every reading); the counts are read from the database when they
// are listed, their list built once per change and shared by every answer until the next one.
//
// Both are bounded: a count holds at most kMaxLinesPerCount lines (more is refused), the counts
// kept hold at most kMaxCounts records, kMaxKeptLines lines and kMaxKeptBytes bytes of JSON text
// in all (the oldest counts make room), and at most kMaxDeliveries deliveries are kept (the
// oldest taken-up ones make room; when all are open, a new one is refused).

#include "catalogue/catalogue.h"
#include "core/json_util.h"
#include "core/models.h"
#include "lan/http_server.h"
#include "lan/request_decoding.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace mervantole {

class SqliteDatabase;

class StockRecords {
public:
    static constexpr qsizetype kMaxLinesPerCount = 1000;
    static constexpr qsizetype kMaxRefLength = 64;
    static constexpr qsizetype kMaxCounts = 500;
    static constexpr qsizetype kMaxKeptLines = 50000;
    static constexpr qint64 kMaxKeptBytes = 16 * 1024 * 1024;
    static constexpr qsizetype kMaxDeliveries = 2000;

    // Creates the tables when they are missing and reads the deliveries and the counts' totals.
    explicit StockRecords(SqliteDatabase& db);

    // Records a count of one depot from the phone's body ({"depot_no", "lignes": [{"ref",
    // "qte_comptee"}]}), each line against the Sage quantity of that depot, and returns the
    // record as stored (its JSON text, which is also the answer). Throws ApiError when no line is
    // readable.
    QByteArray addCount(const Json& body, const CatalogueViews& views, const Json& meta);
    // The counts, newest first, after the meta block: the list itself is shared, not copied.
    HttpReply countsReply(const Json& meta);

    // Records a delivery ({"depot_no", "ref", "qte"}) of an article known in that depot, under
    // Sage's own reference, the list reconciled with the movements before and after. Throws
    // ApiError when refused.
    void addDelivery(const Json& body, const CatalogueViews& views, const QString& auteur,
                     const std::vector<Movement>& mouvements);
    // Forgets a delivery; returns false when there was none with that number.
    bool removeDelivery(std::int64_t id);
    // Reconciles the deliveries with the movements; returns true when a status changed (and was
    // stored).
    bool reconcile(const std::vector<Movement>& mouvements);
    // The open deliveries and those of the query's days ("depot", "date_from", "date_to").
    Json deliveriesAnswer(const QueryString& query, Json meta) const;

    // Takes over what an older program kept in a JSON file ({"comptages", "next_comptage_id",
    // "livraisons", "next_livraison_id"}), in one transaction. False, nothing changed, for a file
    // that cannot be read as such; throws BridgeError when it cannot be stored.
    bool importFile(const QByteArray& bytes);

    // Grows by one with every change stored (a count, a delivery recorded, removed or
    // reconciled), also across program starts: what an answer about the records was built from.
    std::int64_t revision() const { return m_revision; }

    // The counts kept, newest first, read from the database.
    std::vector<Json> comptages() const;
    const std::vector<Livraison>& livraisons() const { return m_livraisons; }

private:
    struct Totals {
        qsizetype counts = 0;
        qsizetype lines = 0;
        qint64 bytes = 0;
    };
    // Inserts one count at the newest end and lets the oldest make room (within a transaction).
    void insertCount(const QByteArray& text, qsizetype lines, Totals& totals);
    // Writes what differs between the list in memory and `next` (within a transaction).
    void writeDeliveries(const std::vector<Livraison>& next);
    void writeSetting(const char* key, std::int64_t value);
    std::int64_t readSetting(const char* key, std::int64_t fallback) const;
    // Stores `next` as the delivery list in one transaction, then holds it.
    void commitDeliveries(std::vector<Livraison> next, std::int64_t nextId);

    SqliteDatabase& m_db;
    Totals m_totals;
    std::int64_t m_nextComptageId = 1;
    std::vector<Livraison> m_livraisons;
    std::int64_t m_nextLivraisonId = 1;
    std::int64_t m_revision = 0;
    // The counts list of one revision, shared by the answers that send it.
    std::shared_ptr<const QByteArray> m_countsList;
    std::int64_t m_countsListRevision = -1;
};

} // namespace mervantole
