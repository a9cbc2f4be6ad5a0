#include "core/models.h"

#include "core/bridge_error.h"
#include "core/format.h"
#include "core/json_writer.h"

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

    // Equal texts of the records share one copy (references, depots, families, labels, dates).
    TextPool pool;
    for (ArticleRaw& a : s.articles) {
        a.ref = pool.take(a.ref);
        a.famille = pool.take(a.famille);
        a.familleNom = pool.take(a.familleNom);
        for (auto& [label, value] : a.infosLibres) {
            label = pool.take(label);
            value = pool.take(value);
        }
    }
    for (StockRaw& row : s.stocks) {
        row.ref = pool.take(row.ref);
        row.depot = pool.take(row.depot);
    }
    for (Movement& m : s.mouvements) {
        m.ref = pool.take(m.ref);
        m.dateDoc = pool.take(m.dateDoc);
        m.piece = pool.take(m.piece);
        m.designation = pool.take(m.designation);
        m.depot = pool.take(m.depot);
    }
    return s;
}

// ---- Snapshot written straight into bytes

namespace {

void text(std::string& out, const char* key, const QString& value, bool first = false)
{
    if (!first)
        out += ',';
    out += '"';
    out += key;
    out += "\":";
    appendJsonText(out, value);
}

void real(std::string& out, const char* key, double value)
{
    out += ",\"";
    out += key;
    out += "\":";
    appendJsonReal(out, value);
}

void integer(std::string& out, const char* key, std::int64_t value, bool first = false)
{
    if (!first)
        out += ',';
    out += '"';
    out += key;
    out += "\":";
    appendJsonInteger(out, value);
}

void flag(std::string& out, const char* key, bool value)
{
    out += ",\"";
    out += key;
    out += value ? "\":true" : "\":false";
}

void texts(std::string& out, const char* key, const QStringList& values)
{
    out += ",\"";
    out += key;
    out += "\":[";
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonText(out, values[i]);
    }
    out += ']';
}

void writeSociete(std::string& out, const Societe& s)
{
    text(out, "raison", s.raison, true);
    text(out, "profession", s.profession);
    text(out, "adresse", s.adresse);
    text(out, "complement", s.complement);
    text(out, "code_postal", s.codePostal);
    text(out, "ville", s.ville);
    text(out, "pays", s.pays);
    text(out, "siret", s.siret);
    text(out, "ape", s.ape);
    text(out, "identifiant", s.identifiant);
    text(out, "telephone", s.telephone);
    text(out, "telecopie", s.telecopie);
    text(out, "email", s.email);
    text(out, "site", s.site);
    real(out, "capital", s.capital);
}

// Written text goes out in pieces of about this size, from one buffer used over and over.
constexpr size_t kPiece = size_t{1} << 20;

template <typename Record, typename Write, typename Flush>
void list(std::string& out, const char* key, const std::vector<Record>& records, Write write, Flush flush)
{
    out += ",\"";
    out += key;
    out += "\":[";
    for (size_t i = 0; i < records.size(); ++i) {
        out += i > 0 ? ",{" : "{";
        write(out, records[i]);
        out += '}';
        if (out.size() >= kPiece)
            flush();
    }
    out += ']';
}

} // namespace

void appendInfoObject(std::string& out, const InfoMap& infos)
{
    // As a document would hold them: one member per label (labels compared as the UTF-8 they
    // are written as), in the place of its first occurrence, with the value of its last one.
    out += '{';
    if (infos.size() == 1) {
        appendJsonText(out, infos.front().first);
        out += ':';
        appendJsonText(out, infos.front().second);
    } else if (!infos.empty()) {
        std::vector<std::string> labels(infos.size());
        for (size_t i = 0; i < infos.size(); ++i)
            appendJsonText(labels[i], infos[i].first);
        bool first = true;
        for (size_t i = 0; i < infos.size(); ++i) {
            bool seenBefore = false;
            for (size_t j = 0; j < i && !seenBefore; ++j)
                seenBefore = labels[j] == labels[i];
            if (seenBefore)
                continue;
            size_t last = i;
            for (size_t j = i + 1; j < infos.size(); ++j)
                if (labels[j] == labels[i])
                    last = j;
            if (!first)
                out += ',';
            first = false;
            out += labels[i];
            out += ':';
            appendJsonText(out, infos[last].second);
        }
    }
    out += '}';
}

QByteArray Snapshot::toJsonBytes() const
{
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(256 + articles.size() * 360 + stocks.size() * 170 + mouvements.size() * 230));
    writeJsonBytes([&bytes](QByteArrayView piece) { bytes.append(piece); });
    return bytes;
}

void Snapshot::writeJsonBytes(const std::function<void(QByteArrayView)>& sink) const
{
    std::string out;
    out.reserve(kPiece + 64 * 1024);
    const auto flush = [&out, &sink] {
        sink(QByteArrayView(out.data(), static_cast<qsizetype>(out.size())));
        out.clear();
    };
    out += '{';
    text(out, "server", server, true);
    text(out, "company", company);
    text(out, "synced_at", syncedAt);
    out += ",\"societe\":{";
    writeSociete(out, societe);
    out += '}';
    list(out, "depots", depots, [](std::string& o, const DepotInfo& d) {
        integer(o, "depot_no", d.depotNo, true);
        text(o, "intitule", d.intitule);
        text(o, "depot", d.intitule);
        flag(o, "principal", d.principal);
    }, flush);
    list(out, "articles", articles, [](std::string& o, const ArticleRaw& a) {
        text(o, "ref", a.ref, true);
        text(o, "designation", a.designation);
        text(o, "famille", a.famille);
        text(o, "famille_nom", a.familleNom);
        text(o, "code_barre", a.codeBarre);
        texts(o, "codes_barres", a.codesBarres);
        flag(o, "suivi_stock", a.suiviStock);
        real(o, "prix_achat", a.prixAchat);
        real(o, "prix_vente", a.prixVente);
        flag(o, "sommeil", a.sommeil);
        o += ",\"infos_libres\":";
        appendInfoObject(o, a.infosLibres);
        o += ',';
        integer(o, "nomenclature_type", a.nomenclatureType, true);
    }, flush);
    list(out, "stocks", stocks, [](std::string& o, const StockRaw& s) {
        text(o, "ref", s.ref, true);
        integer(o, "depot_no", s.depotNo);
        text(o, "depot", s.depot);
        real(o, "qte_stock", s.qteStock);
        real(o, "qte_reservee", s.qteReservee);
        real(o, "qte_commandee", s.qteCommandee);
        real(o, "qte_mini", s.qteMini);
        real(o, "qte_maxi", s.qteMaxi);
        real(o, "montant_stock", s.montantStock);
    }, flush);
    list(out, "mouvements", mouvements, [](std::string& o, const Movement& m) {
        text(o, "date_doc", m.dateDoc, true);
        text(o, "piece", m.piece);
        integer(o, "domaine", m.domaine);
        integer(o, "type_doc", m.typeDoc);
        text(o, "libelle", m.libelle());
        text(o, "ref", m.ref);
        text(o, "designation", m.designation);
        real(o, "qte", m.qte);
        integer(o, "depot_no", m.depotNo);
        text(o, "depot", m.depot);
    }, flush);
    texts(out, "info_libre_labels", infoLibreLabels);
    list(out, "nomenclature", nomenclature, [](std::string& o, const NomenclatureLine& n) {
        text(o, "ref", n.ref, true);
        text(o, "component_ref", n.componentRef);
        real(o, "qte", n.qte);
        flag(o, "variable", n.variable);
    }, flush);
    out += '}';
    flush();
}

// ---- TextPool

QString TextPool::take(QStringView text)
{
    if (text.isEmpty())
        return QString();
    const auto found = m_texts.constFind(text);
    if (found != m_texts.constEnd())
        return found.value();
    QString owned = text.toString();
    m_texts.insert(QStringView(owned), owned);
    return owned;
}

QString TextPool::take(const QString& text)
{
    if (text.isEmpty())
        return QString();
    const auto found = m_texts.constFind(QStringView(text));
    if (found != m_texts.constEnd())
        return found.value();
    m_texts.insert(QStringView(text), text);
    return text;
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

std::int64_t asInt(QStringView text) { return roundHalfAway(parseDecimal(text)); }

std::int64_t roundedInt(double value) { return roundHalfAway(value); }

bool asBool(QStringView text)
{
    // Compared without regard to case: no other letter lower-cases to one of these.
    const QStringView t = text.trimmed();
    if (t.compare(u"true", Qt::CaseInsensitive) == 0 || t == u"1")
        return true;
    if (t.compare(u"false", Qt::CaseInsensitive) == 0 || t == u"0" || t.isEmpty())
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
