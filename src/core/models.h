#pragma once

#include "core/json_util.h"

#include <QString>
#include <QDateTime>
#include <QHash>
#include <QStringView>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mervantole {

// The records of a snapshot. The JSON form of each (keys, their order, how each is read) is the
// table of its fields in models.cpp, which toJson, fromJson, Snapshot::writeJsonBytes and the
// streaming reader (snapshot_reader.h) all follow.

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

// The six stock quantities of an article in one depot, or summed over its depots: one value type
// for the raw stock line, the depot line and the article view. Their JSON keeps them as flat
// members of the record, in this order.
struct StockFigures {
    double qteStock = 0;
    double qteReservee = 0;
    double qteCommandee = 0;
    double qteMini = 0;
    double qteMaxi = 0;
    double montantStock = 0;

    bool operator==(const StockFigures&) const = default;
};

struct StockRaw : StockFigures {
    QString ref;
    std::int64_t depotNo = 0;
    QString depot;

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
    // The bytes of dumpCompact(toJson()), written straight from the records: snapshot.json and
    // the stock push of a large company without a document of a million nodes on the way.
    QByteArray toJsonBytes() const;
    // The same bytes handed to `sink` in pieces of about a megabyte as they are written, for
    // snapshot.json: a whole copy of a large company's text is never held.
    void writeJsonBytes(const std::function<void(QByteArrayView)>& sink) const;
    // Throws BridgeError when a key that must hold an array holds something else.
    static Snapshot fromJson(const Json& object);

    bool operator==(const Snapshot&) const = default;
};

// Hands out one shared copy of each distinct text: a snapshot repeats the same depot names,
// families, dates and references on hundreds of thousands of records, and a QString copy only
// counts a reference where a fresh text costs a block of memory.
class TextPool {
public:
    QString take(QStringView text);
    QString take(const QString& text);

private:
    // Keys look into the texts held as values, which never move their characters.
    QHash<QStringView, QString> m_texts;
};

// Label of a Sage document type ("Facture", "Mouvement 8"...).
QString docLabel(std::int64_t typeDoc);

// Lenient coercions for everything read from outside; they never fail on a scalar.
double asDouble(const Json& value);
std::int64_t asInt(const Json& value);
bool asBool(const Json& value);
// The same rules applied to a text, as the gateway returns every value as text.
std::int64_t asInt(QStringView text);
bool asBool(QStringView text);
// A real as asInt reads it: rounded half away from zero; non-finite or out of range reads as 0.
std::int64_t roundedInt(double value);
inline std::int64_t asInt(const QString& text) { return asInt(QStringView(text)); }
inline bool asBool(const QString& text) { return asBool(QStringView(text)); }

// A list (or none) to its trimmed, non-empty texts; any other kind throws BridgeError.
QStringList _strings(const Json& value, const char* key = nullptr);
// Any value to an ordered label -> text map; later duplicate keys replace earlier values in place.
InfoMap _infoMap(const Json& value);

// Free-information fields as a JSON object into `out`: one member per label, in the place of its
// first occurrence, with the value of its last one (what a document of them holds).
void appendInfoObject(std::string& out, const InfoMap& infos);

// ISO 8601 local time without zone: milliseconds always, microseconds only when not zero.
QString isoLocalStamp(const QDateTime& moment, int microseconds = 0);

} // namespace mervantole
