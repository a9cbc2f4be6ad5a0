#pragma once

// What the storekeeper records from the phone: stock counts and deliveries. They are compared
// with the Sage stock and movements but never written to Sage.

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
    // Records a count of one depot from the phone's body ({"depot_no", "lignes": [{"ref",
    // "qte_comptee"}]}), each line against the Sage quantity of that depot, and returns the
    // record. Throws ApiError when no line is readable.
    Json addCount(const Json& body, const CatalogueViews& views, const Json& meta);
    // The counts, newest first, after the meta block.
    Json countsAnswer(Json meta) const;

    // Records a delivery ({"depot_no", "ref", "qte"}) of an article known in that depot, under
    // Sage's own reference. Throws ApiError when refused.
    void addDelivery(const Json& body, const CatalogueViews& views, const QString& auteur);
    // Forgets a delivery; an unknown number changes nothing.
    void removeDelivery(std::int64_t id);
    // Reconciles the deliveries with the movements, then lists the open ones and those of the
    // query's days ("depot", "date_from", "date_to").
    Json deliveriesAnswer(const QueryString& query, const std::vector<Movement>& mouvements, Json meta);

    const std::deque<Json>& comptages() const { return m_comptages; }
    const std::vector<Livraison>& livraisons() const { return m_livraisons; }

private:
    std::deque<Json> m_comptages; // newest first
    std::vector<Livraison> m_livraisons;
    std::int64_t m_nextLivraisonId = 1;
};

} // namespace mervantole
