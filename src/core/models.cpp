/*
 * Turns snapshot records into compact JSON and back, driven by one field table per record that
 * gives its keys, their order and how they are read. A reading goes through recordFromJson, which
 * walks the table and sends values to the lenient coercions at the end, or to list and record
 * readers that call recordFromJson again for nested records. A writing either builds a document
 * with recordToJson or appends bytes directly with appendRecord, and both follow the same table so
 * that they agree. Snapshot::fromJson shares one TextPool across the whole reading, while
 * writeJsonBytes shares one buffer that is emptied through a flush callback between list records.
 */
#include "core/models.h"

#include "core/bridge_error.h"
#include "core/format.h"
#include "core/json_writer.h"
#include "core/record_fields.h"
#include "core/record_stream.h"

#include <QDateTime>

#include <cmath>
#include <limits>

namespace mervantole {

// ---- the records' fields, in the order they are written

template <>
std::span<const Field<Societe>> fieldsOf<Societe>()
{
    static constexpr Field<Societe> fields[] = {
        {"raison", &Societe::raison},
        {"profession", &Societe::profession},
        {"adresse", &Societe::adresse},
        {"complement", &Societe::complement},
        {"code_postal", &Societe::codePostal},
        {"ville", &Societe::ville},
        {"pays", &Societe::pays},
        {"siret", &Societe::siret},
        {"ape", &Societe::ape},
        {"identifiant", &Societe::identifiant},
        {"telephone", &Societe::telephone},
        {"telecopie", &Societe::telecopie},
        {"email", &Societe::email},
        {"site", &Societe::site},
        {"capital", &Societe::capital},
    };
    return fields;
}

// Two keys lead to the same member for both the number and the name, and the Prevails one is read
// last. With "no" 3 and "depot_no" 5 the number is 5; with "depot_no" null or missing it stays 3.
// On writing, "no" is left out, so the number goes out once while the name goes out twice.
template <>
std::span<const Field<DepotInfo>> fieldsOf<DepotInfo>()
{
    // Older files name the number "no" and the name "intitule"; both names are still written.
    static constexpr Field<DepotInfo> fields[] = {
        {"no", &DepotInfo::depotNo, ReadOnly},
        {"depot_no", &DepotInfo::depotNo, Prevails},
        {"intitule", &DepotInfo::intitule},
        {"depot", &DepotInfo::intitule, Prevails},
        {"principal", &DepotInfo::principal},
    };
    return fields;
}

template <>
std::span<const Field<ArticleRaw>> fieldsOf<ArticleRaw>()
{
    // Pooled on an InfoMap member covers both the labels and the values. The designation is not
    // pooled here, although it is in the movements, where one article can come back on many lines.
    static constexpr Field<ArticleRaw> fields[] = {
        {"ref", &ArticleRaw::ref, Pooled},
        {"designation", &ArticleRaw::designation},
        {"famille", &ArticleRaw::famille, Pooled},
        {"famille_nom", &ArticleRaw::familleNom, Pooled},
        {"code_barre", &ArticleRaw::codeBarre},
        {"codes_barres", &ArticleRaw::codesBarres},
        {"suivi_stock", &ArticleRaw::suiviStock},
        {"prix_achat", &ArticleRaw::prixAchat},
        {"prix_vente", &ArticleRaw::prixVente},
        {"sommeil", &ArticleRaw::sommeil},
        {"infos_libres", &ArticleRaw::infosLibres, Pooled},
        {"nomenclature_type", &ArticleRaw::nomenclatureType},
    };
    return fields;
}

template <>
std::span<const Field<StockRaw>> fieldsOf<StockRaw>()
{
    // The quantities belong to the base StockFigures, and their member pointers convert to
    // pointers into StockRaw when the Field is built. That lets the table list them as flat
    // members beside ref and depot.
    static constexpr Field<StockRaw> fields[] = {
        {"ref", &StockRaw::ref, Pooled},
        {"depot_no", &StockRaw::depotNo},
        {"depot", &StockRaw::depot, Pooled},
        {"qte_stock", &StockRaw::qteStock},
        {"qte_reservee", &StockRaw::qteReservee},
        {"qte_commandee", &StockRaw::qteCommandee},
        {"qte_mini", &StockRaw::qteMini},
        {"qte_maxi", &StockRaw::qteMaxi},
        {"montant_stock", &StockRaw::montantStock},
    };
    return fields;
}

template <>
std::span<const Field<Movement>> fieldsOf<Movement>()
{
    // The libelle entry points at a method, not a data member, which makes it a Label: it is
    // worked out from typeDoc at each writing and ignored on reading. A stored label can therefore
    // never contradict the type.
    static constexpr Field<Movement> fields[] = {
        {"date_doc", &Movement::dateDoc, Pooled},
        {"piece", &Movement::piece, Pooled},
        {"domaine", &Movement::domaine},
        {"type_doc", &Movement::typeDoc},
        {"libelle", &Movement::libelle},
        {"ref", &Movement::ref, Pooled},
        {"designation", &Movement::designation, Pooled},
        {"qte", &Movement::qte},
        {"depot_no", &Movement::depotNo},
        {"depot", &Movement::depot, Pooled},
    };
    return fields;
}

template <>
std::span<const Field<NomenclatureLine>> fieldsOf<NomenclatureLine>()
{
    static constexpr Field<NomenclatureLine> fields[] = {
        {"ref", &NomenclatureLine::ref},
        {"component_ref", &NomenclatureLine::componentRef},
        {"qte", &NomenclatureLine::qte},
        {"variable", &NomenclatureLine::variable},
    };
    return fields;
}

namespace {

// Splits a pointer to member into the record that owns it and the type of the member, so that the
// templates below need just the pointer. The general form has no body: anything but a pointer to
// member fails to compile.
template <typename Member>
struct MemberTypes;
template <typename Owner, typename Part>
struct MemberTypes<Part Owner::*> {
    using OwnerType = Owner;
    using PartType = Part;
};

// A member that is one record.
template <auto Member, typename Owner = typename MemberTypes<decltype(Member)>::OwnerType,
          typename Part = typename MemberTypes<decltype(Member)>::PartType>
constexpr NestedField<Owner> kRecordMember = {
    [](const Owner& owner) { return recordToJson(owner.*Member); },
    [](std::string& out, const Owner& owner, const FlushText& flush) { appendRecord(out, owner.*Member, flush); },
    [](Owner& owner, const Json& value, const char*, TextPool* pool) {
        // The whole member is replaced, not merged. The null after this function means that a
        // single record has no streaming reader; only lists provide one.
        owner.*Member = recordFromJson<Part>(value, pool);
    },
    nullptr,
};

template <typename Part>
Json listToJson(const std::vector<Part>& records)
{
    // Starts as an array so that an empty list is written as [] and not as null.
    Json array = Json::array();
    for (const Part& record : records)
        array.push_back(recordToJson(record));
    return array;
}

// Byte counterpart of listToJson. The size is checked after a complete record, so a piece may
// exceed kWritePiece by the length of the last record. The flush empties the buffer, and the next
// comma or the closing bracket simply opens the following piece; nothing may rely on earlier text
// still being in the buffer.
template <typename Part>
void appendList(std::string& out, const std::vector<Part>& records, const FlushText& flush)
{
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0)
            out += ',';
        appendRecord(out, records[i], flush);
        if (out.size() >= kWritePiece)
            flush();
    }
    out += ']';
}

// A list, or none for empty; any other kind is unreadable. Elements that are not objects are skipped.
template <typename Part>
std::vector<Part> listFromJson(const Json& value, const char* key, TextPool* pool)
{
    std::vector<Part> records;
    if (value.is_null())
        return records;
    if (!value.is_array())
        throw notAList(key);
    records.reserve(value.size());
    for (const Json& element : value) {
        // Without this test a stray number or text in the list would become a blank record, since
        // recordFromJson reads anything but an object as an empty one.
        if (element.is_object())
            records.push_back(recordFromJson<Part>(element, pool));
    }
    return records;
}

// A member that is a list of records.
template <auto Member, typename Owner = typename MemberTypes<decltype(Member)>::OwnerType,
          typename Part = typename MemberTypes<decltype(Member)>::PartType::value_type>
constexpr NestedField<Owner> kListMember = {
    [](const Owner& owner) { return listToJson(owner.*Member); },
    [](std::string& out, const Owner& owner, const FlushText& flush) { appendList(out, owner.*Member, flush); },
    [](Owner& owner, const Json& value, const char* key, TextPool* pool) {
        // The key serves the error message alone, to name the list that could not be read.
        owner.*Member = listFromJson<Part>(value, key, pool);
    },
    [](TextPool& pool) -> std::unique_ptr<RecordStream> {
        // Member and Part are fixed by the template, so the lambda captures nothing and can be
        // stored as a plain function pointer in the constexpr table.
        return std::make_unique<RecordStreamOf<Part>>(Member, pool);
    },
};

} // namespace

// Reading order and writing order differ here: ReadFirst moves the labels and the nomenclature
// ahead on reading, while they are still written last. The nested entries keep the address of
// kRecordMember and kListMember, which works because those are constants with static storage.
template <>
std::span<const Field<Snapshot>> fieldsOf<Snapshot>()
{
    // A file with several broken lists is refused for the labels first, then for the bills of
    // materials, then for the other lists in their order.
    static constexpr Field<Snapshot> fields[] = {
        {"server", &Snapshot::server},
        {"company", &Snapshot::company},
        {"synced_at", &Snapshot::syncedAt},
        {"societe", kRecordMember<&Snapshot::societe>},
        {"depots", kListMember<&Snapshot::depots>},
        {"articles", kListMember<&Snapshot::articles>},
        {"stocks", kListMember<&Snapshot::stocks>},
        {"mouvements", kListMember<&Snapshot::mouvements>},
        {"info_libre_labels", &Snapshot::infoLibreLabels, ReadFirst},
        {"nomenclature", kListMember<&Snapshot::nomenclature>, ReadFirst},
    };
    return fields;
}

// Builds the error without throwing it; the callers throw. The key is read up to its NUL, which
// table keys have because FieldKey accepts only literals.
BridgeError notAList(const char* key)
{
    return BridgeError(
        QStringLiteral("Lecture enregistrée illisible : « %1 » doit être une liste.").arg(QString::fromLatin1(key)));
}

// ---- each record's JSON, through its fields

Json Societe::toJson() const { return recordToJson(*this); }
Societe Societe::fromJson(const Json& value) { return recordFromJson<Societe>(value); }
Json DepotInfo::toJson() const { return recordToJson(*this); }
DepotInfo DepotInfo::fromJson(const Json& object) { return recordFromJson<DepotInfo>(object); }
Json ArticleRaw::toJson() const { return recordToJson(*this); }
ArticleRaw ArticleRaw::fromJson(const Json& object) { return recordFromJson<ArticleRaw>(object); }
Json StockRaw::toJson() const { return recordToJson(*this); }
StockRaw StockRaw::fromJson(const Json& object) { return recordFromJson<StockRaw>(object); }
QString Movement::libelle() const { return docLabel(typeDoc); }
Json Movement::toJson() const { return recordToJson(*this); }
Movement Movement::fromJson(const Json& object) { return recordFromJson<Movement>(object); }
Json NomenclatureLine::toJson() const { return recordToJson(*this); }
NomenclatureLine NomenclatureLine::fromJson(const Json& object) { return recordFromJson<NomenclatureLine>(object); }
Json Snapshot::toJson() const { return recordToJson(*this); }

Snapshot Snapshot::fromJson(const Json& object)
{
    // Equal texts of the records share one copy (references, depots, families, labels, dates).
    TextPool pool;
    // The pool may end with this call: the records hold their own references to the shared texts.
    return recordFromJson<Snapshot>(object, &pool);
}

QByteArray Snapshot::toJsonBytes() const
{
    QByteArray bytes;
    // An estimate to limit regrowth, not a bound: 10 articles, 20 stock lines and 30 movements
    // reserve 256 + 3600 + 3400 + 6900 = 14156 bytes, and longer texts still fit because append
    // grows the array.
    bytes.reserve(static_cast<qsizetype>(256 + articles.size() * 360 + stocks.size() * 170 + mouvements.size() * 230));
    writeJsonBytes([&bytes](QByteArrayView piece) { bytes.append(piece); });
    return bytes;
}

void Snapshot::writeJsonBytes(const std::function<void(QByteArrayView)>& sink) const
{
    std::string out;
    // The extra 64 KiB leaves room for the record that crosses the limit before the flush.
    out.reserve(kWritePiece + 64 * 1024);
    const FlushText flush = [&out, &sink] {
        // The view points into the buffer that is cleared on the next line, so the sink must use
        // or copy the bytes before it returns.
        sink(QByteArrayView(out.data(), static_cast<qsizetype>(out.size())));
        out.clear();
    };
    appendRecord(out, *this, flush);
    // Hands over what follows the last full piece. There is always something left, at least the
    // closing brace of the snapshot.
    flush();
}

void appendInfoObject(std::string& out, const InfoMap& infos)
{
    // As a document would hold them: one member per label (labels compared as the UTF-8 they
    // are written as), in the place of its first occurrence, with the value of its last one.
    out += '{';
    // A single entry cannot have a duplicate, so it skips the table of labels.
    if (infos.size() == 1) {
        appendJsonText(out, infos.front().first);
        out += ':';
        appendJsonText(out, infos.front().second);
    } else if (!infos.empty()) {
        // Labels are converted once, then both compared and written in that form.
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
            // The first occurrence fixes the place and the last one the value: A=1, B=2, A=3 gives
            // {"A":"3","B":"2"}.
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

// ---- TextPool

QString TextPool::take(QStringView text)
{
    // Empty texts stay out of the pool and come back as a null QString, which compares equal to an
    // empty one.
    if (text.isEmpty())
        return QString();
    const auto found = m_texts.constFind(text);
    if (found != m_texts.constEnd())
        return found.value();
    QString owned = text.toString();
    // The key must view the characters of the stored text, not those of the argument, which may
    // vanish after the call. The copy held as value shares its characters with owned and keeps
    // them alive.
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
    // Here the text received becomes the shared copy itself, with no new block for its characters.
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
    // Types without a label keep their number: 18 gives "Mouvement 18".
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
    // Rounds 2.5 to 3 and -2.5 to -3. The limit above lies under the largest 64-bit integer, about
    // 9.223e18, so llround cannot overflow.
    return static_cast<std::int64_t>(std::llround(value));
}
} // namespace

std::int64_t asInt(const Json& value)
{
    // Integers avoid the detour through a double, which would lose digits past 2^53:
    // 9007199254740993 would become 9007199254740992.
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
    // A text of blanks is empty once trimmed, so it reads as false.
    if (t.compare(u"false", Qt::CaseInsensitive) == 0 || t == u"0" || t.isEmpty())
        return false;
    // Any other number counts as true unless it is zero, so "2" is true.
    return parseDecimal(t) != 0;
}

bool asBool(const Json& value) { return asBool(textOf(value)); }

QStringList _strings(const Json& value, const char* key)
{
    QStringList out;
    if (value.is_null())
        return out;
    // A caller that gives no key still gets a complete message, with "liste" in its place.
    if (!value.is_array())
        throw notAList(key ? key : "liste");
    out.reserve(static_cast<qsizetype>(value.size()));
    for (const Json& element : value) {
        // Order and duplicates are kept; only texts that are empty after trimming are dropped.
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
        // Keys that are distinct in the document can meet once trimmed: " A" with 1 then "A" with
        // 2 leaves one entry A, in the first place, with 2. An empty key is dropped, but an empty
        // value is kept.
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
    // Only the last three digits are added, as the milliseconds already come from the moment. With
    // .250 seconds, both 7 and 250007 give .250007; the padding to three digits keeps the 7 from
    // reading as 700.
    if (microseconds > 0)
        out += QStringLiteral("%1").arg(microseconds % 1000, 3, 10, QLatin1Char('0'));
    return out;
}

} // namespace mervantole
