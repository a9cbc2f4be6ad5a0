#pragma once

// Deliveries recorded by the storekeeper, reconciled with the movements Sage recorded.

#include "core/json_util.h"
#include "core/models.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace mervantole {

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
