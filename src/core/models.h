#pragma once

#include "core/json_util.h"

#include <QString>
#include <QDateTime>
#include <QStringList>

#include <cstdint>
#include <utility>
#include <vector>

namespace mervantole {

// Free-information fields: label to value, in the order read.
using InfoMap = std::vector<std::pair<QString, QString>>;

struct Societe {
    QString raison;
    QString profession;
    QString adresse;
    QString complement;
    QString codePostal;
    QString ville;
    QString pays;
    QString siret;
    QString ape;
    QString identifiant;
    QString telephone;
    QString telecopie;
    QString email;
    QString site;
    double capital = 0;

    Json toJson() const;
    // Anything but an object reads as an empty object.
    static Societe fromJson(const Json& value);

    bool operator==(const Societe&) const = default;
};

struct DepotInfo {
    std::int64_t depotNo = 0;
    QString intitule;
    bool principal = false;

    Json toJson() const;
    static DepotInfo fromJson(const Json& object);

    bool operator==(const DepotInfo&) const = default;
};

struct ArticleRaw {
    QString ref;
    QString designation;
    QString famille;
    QString familleNom;
    QString codeBarre;
    QStringList codesBarres;
    bool suiviStock = false;
    double prixAchat = 0;
    double prixVente = 0;
    bool sommeil = false;
    InfoMap infosLibres;
    std::int64_t nomenclatureType = 0;

    Json toJson() const;
    static ArticleRaw fromJson(const Json& object);

    bool operator==(const ArticleRaw&) const = default;
};

struct StockRaw {
    QString ref;
    std::int64_t depotNo = 0;
    QString depot;
    double qteStock = 0;
    double qteReservee = 0;
    double qteCommandee = 0;
    double qteMini = 0;
    double qteMaxi = 0;
    double montantStock = 0;

    Json toJson() const;
    static StockRaw fromJson(const Json& object);

    bool operator==(const StockRaw&) const = default;
};

struct Movement {
    QString dateDoc;
    QString piece;
    std::int64_t domaine = 0;
    std::int64_t typeDoc = 0;
    QString ref;
    QString designation;
    double qte = 0;
    std::int64_t depotNo = 0;
    QString depot;

    QString libelle() const;
    Json toJson() const;
    static Movement fromJson(const Json& object);

    bool operator==(const Movement&) const = default;
};

struct NomenclatureLine {
    QString ref;
    QString componentRef;
    double qte = 0;
    bool variable = false;

    Json toJson() const;
    static NomenclatureLine fromJson(const Json& object);

    bool operator==(const NomenclatureLine&) const = default;
};

struct Snapshot {
    QString server;
    QString company;
    QString syncedAt;
    Societe societe;
    std::vector<DepotInfo> depots;
    std::vector<ArticleRaw> articles;
    std::vector<StockRaw> stocks;
    std::vector<Movement> mouvements;
    QStringList infoLibreLabels;
    std::vector<NomenclatureLine> nomenclature;

    Json toJson() const;
    // Throws BridgeError when a key that must hold an array holds something else.
    static Snapshot fromJson(const Json& object);

    bool operator==(const Snapshot&) const = default;
};

// Label of a Sage document type ("Facture", "Mouvement 8"...).
QString docLabel(std::int64_t typeDoc);

// Lenient coercions for everything read from outside; they never fail on a scalar.
double asDouble(const Json& value);
std::int64_t asInt(const Json& value);
bool asBool(const Json& value);
// The same rules applied to a text, as the gateway returns every value as text.
std::int64_t asInt(const QString& text);
bool asBool(const QString& text);

// A list (or none) to its trimmed, non-empty texts; any other kind throws BridgeError.
QStringList _strings(const Json& value, const char* key = nullptr);
// Any value to an ordered label -> text map; later duplicate keys replace earlier values in place.
InfoMap _infoMap(const Json& value);

// ISO 8601 local time without zone: milliseconds always, microseconds only when not zero.
QString isoLocalStamp(const QDateTime& moment, int microseconds = 0);

} // namespace mervantole
