#include "core/models.h"

#include "core/bridge_error.h"
#include "core/format.h"

#include <QDateTime>

#include <cmath>
#include <limits>

namespace mervantole {

namespace {

const Json kNull;

const Json& get(const Json& object, const char* key)
{
    const Json* found = member(object, key);
    return found ? *found : kNull;
}

QString text(const Json& object, const char* key) { return textOf(get(object, key)); }

// "nomenclature", "depots"...: an array, or missing/null for empty; any other kind is unreadable.
const Json* arrayMember(const Json& object, const char* key)
{
    const Json* found = member(object, key);
    if (!found)
        return nullptr;
    if (!found->is_array())
        throw BridgeError(QStringLiteral("Lecture enregistrée illisible : « %1 » doit être une liste.")
                              .arg(QString::fromLatin1(key)));
    return found;
}

template <typename Record, typename Read>
std::vector<Record> readList(const Json& object, const char* key, Read read)
{
    std::vector<Record> records;
    const Json* array = arrayMember(object, key);
    if (!array)
        return records;
    records.reserve(array->size());
    for (const Json& element : *array) {
        if (element.is_object())
            records.push_back(read(element));
    }
    return records;
}

template <typename Record>
Json writeList(const std::vector<Record>& records)
{
    Json array = Json::array();
    for (const Record& record : records)
        array.push_back(record.toJson());
    return array;
}

} // namespace

// ---- Societe

Json Societe::toJson() const
{
    Json out = Json::object();
    out["raison"] = toStd(raison);
    out["profession"] = toStd(profession);
    out["adresse"] = toStd(adresse);
    out["complement"] = toStd(complement);
    out["code_postal"] = toStd(codePostal);
    out["ville"] = toStd(ville);
    out["pays"] = toStd(pays);
    out["siret"] = toStd(siret);
    out["ape"] = toStd(ape);
    out["identifiant"] = toStd(identifiant);
    out["telephone"] = toStd(telephone);
    out["telecopie"] = toStd(telecopie);
    out["email"] = toStd(email);
    out["site"] = toStd(site);
    out["capital"] = capital;
    return out;
}

Societe Societe::fromJson(const Json& value)
{
    Societe s;
    s.raison = text(value, "raison");
    s.profession = text(value, "profession");
    s.adresse = text(value, "adresse");
    s.complement = text(value, "complement");
    s.codePostal = text(value, "code_postal");
    s.ville = text(value, "ville");
    s.pays = text(value, "pays");
    s.siret = text(value, "siret");
    s.ape = text(value, "ape");
    s.identifiant = text(value, "identifiant");
    s.telephone = text(value, "telephone");
    s.telecopie = text(value, "telecopie");
    s.email = text(value, "email");
    s.site = text(value, "site");
    s.capital = asDouble(get(value, "capital"));
    return s;
}

// ---- DepotInfo

Json DepotInfo::toJson() const
{
    Json out = Json::object();
    out["depot_no"] = depotNo;
    out["intitule"] = toStd(intitule);
    out["depot"] = toStd(intitule);
    out["principal"] = principal;
    return out;
}

DepotInfo DepotInfo::fromJson(const Json& object)
{
    DepotInfo d;
    d.depotNo = member(object, "depot_no") ? asInt(get(object, "depot_no")) : asInt(get(object, "no"));
    d.intitule = member(object, "depot") ? text(object, "depot") : text(object, "intitule");
    d.principal = asBool(get(object, "principal"));
    return d;
}

// ---- ArticleRaw

Json ArticleRaw::toJson() const
{
    Json out = Json::object();
    out["ref"] = toStd(ref);
    out["designation"] = toStd(designation);
    out["famille"] = toStd(famille);
    out["famille_nom"] = toStd(familleNom);
    out["code_barre"] = toStd(codeBarre);
    out["codes_barres"] = jsonTextArray(codesBarres);
    out["suivi_stock"] = suiviStock;
    out["prix_achat"] = prixAchat;
    out["prix_vente"] = prixVente;
    out["sommeil"] = sommeil;
    Json infos = Json::object();
    for (const auto& [label, value] : infosLibres)
        infos[toStd(label)] = toStd(value);
    out["infos_libres"] = std::move(infos);
    out["nomenclature_type"] = nomenclatureType;
    return out;
}

ArticleRaw ArticleRaw::fromJson(const Json& object)
{
    ArticleRaw a;
    a.ref = text(object, "ref");
    a.designation = text(object, "designation");
    a.famille = text(object, "famille");
    a.familleNom = text(object, "famille_nom");
    a.codeBarre = text(object, "code_barre");
    a.codesBarres = _strings(get(object, "codes_barres"), "codes_barres");
    a.suiviStock = asBool(get(object, "suivi_stock"));
    a.prixAchat = asDouble(get(object, "prix_achat"));
    a.prixVente = asDouble(get(object, "prix_vente"));
    a.sommeil = asBool(get(object, "sommeil"));
    a.infosLibres = _infoMap(get(object, "infos_libres"));
    a.nomenclatureType = asInt(get(object, "nomenclature_type"));
    return a;
}

// ---- StockRaw

Json StockRaw::toJson() const
{
    Json out = Json::object();
    out["ref"] = toStd(ref);
    out["depot_no"] = depotNo;
    out["depot"] = toStd(depot);
    out["qte_stock"] = qteStock;
    out["qte_reservee"] = qteReservee;
    out["qte_commandee"] = qteCommandee;
    out["qte_mini"] = qteMini;
    out["qte_maxi"] = qteMaxi;
    out["montant_stock"] = montantStock;
    return out;
}

StockRaw StockRaw::fromJson(const Json& object)
{
    StockRaw s;
    s.ref = text(object, "ref");
    s.depotNo = asInt(get(object, "depot_no"));
    s.depot = text(object, "depot");
    s.qteStock = asDouble(get(object, "qte_stock"));
    s.qteReservee = asDouble(get(object, "qte_reservee"));
    s.qteCommandee = asDouble(get(object, "qte_commandee"));
    s.qteMini = asDouble(get(object, "qte_mini"));
    s.qteMaxi = asDouble(get(object, "qte_maxi"));
    s.montantStock = asDouble(get(object, "montant_stock"));
    return s;
}

// ---- Movement

QString Movement::libelle() const { return docLabel(typeDoc); }

Json Movement::toJson() const
{
    Json out = Json::object();
    out["date_doc"] = toStd(dateDoc);
    out["piece"] = toStd(piece);
    out["domaine"] = domaine;
    out["type_doc"] = typeDoc;
    out["libelle"] = toStd(libelle());
    out["ref"] = toStd(ref);
    out["designation"] = toStd(designation);
    out["qte"] = qte;
    out["depot_no"] = depotNo;
    out["depot"] = toStd(depot);
    return out;
}

Movement Movement::fromJson(const Json& object)
{
    Movement m;
    m.dateDoc = text(object, "date_doc");
    m.piece = text(object, "piece");
    m.domaine = asInt(get(object, "domaine"));
    m.typeDoc = asInt(get(object, "type_doc"));
    m.ref = text(object, "ref");
    m.designation = text(object, "designation");
    m.qte = asDouble(get(object, "qte"));
    m.depotNo = asInt(get(object, "depot_no"));
    m.depot = text(object, "depot");
    return m;
}

// ---- NomenclatureLine

Json NomenclatureLine::toJson() const
{
    Json out = Json::object();
    out["ref"] = toStd(ref);
    out["component_ref"] = toStd(componentRef);
    out["qte"] = qte;
    out["variable"] = variable;
    return out;
}

NomenclatureLine NomenclatureLine::fromJson(const Json& object)
{
    NomenclatureLine n;
    n.ref = text(object, "ref");
    n.componentRef = text(object, "component_ref");
    n.qte = asDouble(get(object, "qte"));
    n.variable = asBool(get(object, "variable"));
    return n;
}

// ---- Snapshot

Json Snapshot::toJson() const
{
    Json out = Json::object();
    out["server"] = toStd(server);
    out["company"] = toStd(company);
    out["synced_at"] = toStd(syncedAt);
    out["societe"] = societe.toJson();
    out["depots"] = writeList(depots);
    out["articles"] = writeList(articles);
    out["stocks"] = writeList(stocks);
    out["mouvements"] = writeList(mouvements);
    out["info_libre_labels"] = jsonTextArray(infoLibreLabels);
    out["nomenclature"] = writeList(nomenclature);
    return out;
}

Snapshot Snapshot::fromJson(const Json& object)
{
    Snapshot s;
    s.server = text(object, "server");
    s.company = text(object, "company");
    s.syncedAt = text(object, "synced_at");
    const Json& societe = get(object, "societe");
    s.societe = Societe::fromJson(societe.is_object() ? societe : Json::object());
    s.infoLibreLabels = _strings(get(object, "info_libre_labels"), "info_libre_labels");
    s.nomenclature = readList<NomenclatureLine>(object, "nomenclature", NomenclatureLine::fromJson);
    s.depots = readList<DepotInfo>(object, "depots", DepotInfo::fromJson);
    s.articles = readList<ArticleRaw>(object, "articles", ArticleRaw::fromJson);
    s.stocks = readList<StockRaw>(object, "stocks", StockRaw::fromJson);
    s.mouvements = readList<Movement>(object, "mouvements", Movement::fromJson);
    return s;
}

// ---- labels and coercions

QString docLabel(std::int64_t typeDoc)
{
    switch (typeDoc) {
    case 0: return QStringLiteral("Devis");
    case 1: return QStringLiteral("Commande");
    case 2: return QStringLiteral("Préparation");
    case 3: return QStringLiteral("Bon de livraison");
    case 4:
    case 5: return QStringLiteral("Avoir");
    case 6:
    case 7: return QStringLiteral("Facture");
    case 11: return QStringLiteral("Préparation d'achat");
    case 12: return QStringLiteral("Commande fournisseur");
    case 13: return QStringLiteral("Réception");
    case 14: return QStringLiteral("Retour fournisseur");
    case 15: return QStringLiteral("Avoir fournisseur");
    case 16:
    case 17: return QStringLiteral("Facture fournisseur");
    case 20: return QStringLiteral("Entrée de stock");
    case 21: return QStringLiteral("Sortie de stock");
    case 22: return QStringLiteral("Perte de stock");
    case 23: return QStringLiteral("Virement de dépôt");
    case 24: return QStringLiteral("Préparation de stock");
    case 30: return QStringLiteral("Ticket");
    default: return QStringLiteral("Mouvement ") + QString::number(typeDoc);
    }
}

double asDouble(const Json& value)
{
    if (value.is_number())
        return value.get<double>();
    return parseDecimal(textOf(value));
}

namespace {
std::int64_t roundHalfAway(double value)
{
    // Non-finite or out-of-range values cannot come from Sage or our own files: read them as 0.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
        return 0;
    return static_cast<std::int64_t>(std::llround(value));
}
} // namespace

std::int64_t asInt(const Json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return roundHalfAway(asDouble(value));
}

std::int64_t asInt(const QString& text) { return roundHalfAway(parseDecimal(text)); }

bool asBool(const QString& text)
{
    const QString t = text.trimmed().toLower();
    if (t == u"true" || t == u"1")
        return true;
    if (t == u"false" || t == u"0" || t.isEmpty())
        return false;
    return parseDecimal(t) != 0;
}

bool asBool(const Json& value) { return asBool(textOf(value)); }

QStringList _strings(const Json& value, const char* key)
{
    QStringList out;
    if (value.is_null())
        return out;
    if (!value.is_array())
        throw BridgeError(QStringLiteral("Lecture enregistrée illisible : « %1 » doit être une liste.")
                              .arg(QString::fromLatin1(key ? key : "liste")));
    out.reserve(static_cast<qsizetype>(value.size()));
    for (const Json& element : value) {
        const QString t = textOf(element).trimmed();
        if (!t.isEmpty())
            out.push_back(t);
    }
    return out;
}

InfoMap _infoMap(const Json& value)
{
    InfoMap out;
    if (!value.is_object())
        return out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = toQt(it.key()).trimmed();
        if (key.isEmpty())
            continue;
        const QString text = textOf(it.value()).trimmed();
        bool replaced = false;
        for (auto& entry : out) {
            if (entry.first == key) {
                entry.second = text;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out.emplace_back(key, text);
    }
    return out;
}

QString isoLocalStamp(const QDateTime& moment, int microseconds)
{
    QString out = moment.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (microseconds > 0)
        out += QStringLiteral("%1").arg(microseconds % 1000, 3, 10, QLatin1Char('0'));
    return out;
}

} // namespace mervantole
