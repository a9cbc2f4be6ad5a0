#include "core/snapshot_reader.h"

#include "core/bridge_error.h"
#include "core/format.h"

#include <QBuffer>

#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace mervantole {

namespace {

QString malformed(std::size_t position)
{
    return QStringLiteral("Lecture enregistrée illisible : fichier tronqué ou abîmé (octet %1).").arg(position);
}

// ---- the bytes, a chunk at a time

// What the parser reads through: one chunk of the device in memory at a time. A NUL byte ends
// the input for the parser's lexer, so it is noted here and refused afterwards, as parseJson does.
class ChunkCursor {
public:
    ChunkCursor(QIODevice& device, qint64 chunkBytes)
        : m_device(device)
        , m_chunkBytes(std::max<qint64>(1, chunkBytes))
    {
        refill();
    }

    bool atEnd() const { return m_at == m_end; }
    char current() const { return *m_at; }
    void advance()
    {
        if (++m_at == m_end)
            refill();
    }
    // Offset of the first NUL byte read, or -1.
    qint64 firstNul() const { return m_firstNul; }

private:
    void refill()
    {
        m_buffer.resize(m_chunkBytes);
        const qint64 read = m_device.read(m_buffer.data(), m_chunkBytes);
        if (read < 0)
            throw BridgeError(QStringLiteral("Lecture enregistrée illisible : ") + m_device.errorString());
        m_at = m_buffer.constData();
        m_end = m_at + read;
        if (m_firstNul < 0) {
            if (const void* nul = std::memchr(m_at, '\0', static_cast<std::size_t>(read)))
                m_firstNul = m_offset + (static_cast<const char*>(nul) - m_at);
        }
        m_offset += read;
    }

    QIODevice& m_device;
    qint64 m_chunkBytes;
    QByteArray m_buffer;
    const char* m_at = nullptr;
    const char* m_end = nullptr;
    qint64 m_offset = 0;
    qint64 m_firstNul = -1;
};

// The input iterator the parser's iterator adapter wants; the end iterator has no cursor.
struct ChunkIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    ChunkCursor* cursor = nullptr;

    char operator*() const { return cursor->current(); }
    ChunkIterator& operator++()
    {
        cursor->advance();
        return *this;
    }
    ChunkIterator operator++(int)
    {
        ChunkIterator before = *this;
        cursor->advance();
        return before;
    }
    bool operator==(const ChunkIterator& other) const { return ended() == other.ended(); }
    bool ended() const { return !cursor || cursor->atEnd(); }
};

// ---- values as they arrive

// A complete value: a string as the parser handed it, or any other value as a document (a
// scalar, or a list or object gathered whole because a text is wanted of it).
struct Incoming {
    const std::string* utf8 = nullptr;
    const Json* json = nullptr;

    bool isNull() const { return json && json->is_null(); }
    QString text() const { return utf8 ? toQt(*utf8) : textOf(*json); }
    double real() const { return utf8 ? parseDecimal(toQt(*utf8)) : asDouble(*json); }
    std::int64_t integer() const { return utf8 ? asInt(toQt(*utf8)) : asInt(*json); }
    bool flag() const { return utf8 ? asBool(toQt(*utf8)) : asBool(*json); }
};

// Builds one document from the parser's events exactly as the parser's own document builder
// does, so that a later duplicate key replaces the earlier value in place.
class Gatherer {
public:
    // The value that follows goes into *target.
    void begin(Json* target)
    {
        m_target = target;
        m_open.clear();
    }
    bool active() const { return m_target != nullptr; }

    void scalar(Json value)
    {
        *place() = std::move(value);
        finishIfWhole();
    }
    void open(bool object)
    {
        Json* slot = place();
        *slot = object ? Json::object() : Json::array();
        m_open.push_back(slot);
    }
    void key(std::string& name) { m_key.swap(name); }
    void close()
    {
        m_open.pop_back();
        finishIfWhole();
    }
    // True once, after the value is whole.
    bool takeFinished()
    {
        const bool finished = m_finished;
        m_finished = false;
        return finished;
    }

private:
    Json* place()
    {
        if (m_open.empty())
            return m_target;
        Json* parent = m_open.back();
        if (parent->is_array()) {
            parent->push_back(Json());
            return &parent->back();
        }
        return &(*parent)[m_key];
    }
    void finishIfWhole()
    {
        if (m_open.empty()) {
            m_target = nullptr;
            m_finished = true;
        }
    }

    Json* m_target = nullptr;
    std::vector<Json*> m_open;
    std::string m_key;
    bool m_finished = false;
};

// ---- where a value goes

enum class Level { Root, List, Record, Codes, Infos };

// The lists of the snapshot, in the order Snapshot::fromJson reads (and refuses) them.
enum List { Nomenclature, Depots, Articles, Stocks, Mouvements, ListCount };
const char* const kListKeys[ListCount] = {"nomenclature", "depots", "articles", "stocks", "mouvements"};

enum class Field {
    None, Ref, Designation, Famille, FamilleNom, CodeBarre, CodesBarres, SuiviStock, PrixAchat, PrixVente,
    Sommeil, InfosLibres, NomenclatureType, DepotNo, No, Depot, Intitule, Principal, QteStock, QteReservee,
    QteCommandee, QteMini, QteMaxi, MontantStock, DateDoc, Piece, Domaine, TypeDoc, Qte, ComponentRef, Variable
};

struct KeyField {
    const char* key;
    Field field;
};

const KeyField kNomenclatureFields[] = {
    {"ref", Field::Ref}, {"component_ref", Field::ComponentRef}, {"qte", Field::Qte}, {"variable", Field::Variable}};
const KeyField kDepotFields[] = {
    {"depot_no", Field::DepotNo}, {"no", Field::No}, {"depot", Field::Depot}, {"intitule", Field::Intitule},
    {"principal", Field::Principal}};
const KeyField kArticleFields[] = {
    {"ref", Field::Ref}, {"designation", Field::Designation}, {"famille", Field::Famille},
    {"famille_nom", Field::FamilleNom}, {"code_barre", Field::CodeBarre}, {"codes_barres", Field::CodesBarres},
    {"suivi_stock", Field::SuiviStock}, {"prix_achat", Field::PrixAchat}, {"prix_vente", Field::PrixVente},
    {"sommeil", Field::Sommeil}, {"infos_libres", Field::InfosLibres}, {"nomenclature_type", Field::NomenclatureType}};
const KeyField kStockFields[] = {
    {"ref", Field::Ref}, {"depot_no", Field::DepotNo}, {"depot", Field::Depot}, {"qte_stock", Field::QteStock},
    {"qte_reservee", Field::QteReservee}, {"qte_commandee", Field::QteCommandee}, {"qte_mini", Field::QteMini},
    {"qte_maxi", Field::QteMaxi}, {"montant_stock", Field::MontantStock}};
const KeyField kMovementFields[] = {
    {"date_doc", Field::DateDoc}, {"piece", Field::Piece}, {"domaine", Field::Domaine},
    {"type_doc", Field::TypeDoc}, {"ref", Field::Ref}, {"designation", Field::Designation}, {"qte", Field::Qte},
    {"depot_no", Field::DepotNo}, {"depot", Field::Depot}};

template <std::size_t N>
Field find(const KeyField (&table)[N], const std::string& key)
{
    for (const KeyField& entry : table) {
        if (entry.key[0] == key[0] && key == entry.key)
            return entry.field;
    }
    return Field::None;
}

Field fieldOf(int list, const std::string& key)
{
    if (key.empty())
        return Field::None;
    switch (list) {
    case Nomenclature: return find(kNomenclatureFields, key);
    case Depots: return find(kDepotFields, key);
    case Articles: return find(kArticleFields, key);
    case Stocks: return find(kStockFields, key);
    case Mouvements: return find(kMovementFields, key);
    default: return Field::None;
    }
}

// The members of the root that Snapshot::fromJson reads whole from a small document.
bool isHeadKey(const std::string& key)
{
    return key == "server" || key == "company" || key == "synced_at" || key == "societe"
        || key == "info_libre_labels";
}

// ---- the reader

class SnapshotSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return scalar(Json()); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return scalar(Json(value)); }
    bool binary(binary_t&) { return true; } // never produced by the JSON parser

    bool string(string_t& value)
    {
        if (m_skipping > 0)
            return true;
        if (m_gatherer.active()) {
            m_gatherer.scalar(Json(std::move(value)));
            return true;
        }
        Incoming in;
        in.utf8 = &value;
        deliver(in);
        return true;
    }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name)
    {
        if (m_skipping > 0)
            return true;
        if (m_gatherer.active()) {
            m_gatherer.key(name);
            return true;
        }
        switch (m_levels.back()) {
        case Level::Root:
            m_rootKey.swap(name);
            break;
        case Level::Record:
            m_field = fieldOf(m_list, name);
            break;
        case Level::Infos:
            m_infoKey.swap(name);
            break;
        default:
            break;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&)
    {
        throw BridgeError(malformed(position));
    }

    // After a whole, well-formed parse: the snapshot, or none when the root is not an object.
    std::optional<Snapshot> finish()
    {
        if (!m_rootIsObject)
            return std::nullopt;
        // The members read whole, with the coercions and the first of the errors of the document
        // path (the labels come first).
        Snapshot result = Snapshot::fromJson(m_head);
        for (int list = 0; list < ListCount; ++list) {
            if (m_refused[list])
                throw BridgeError(QStringLiteral("Lecture enregistrée illisible : « %1 » doit être une liste.")
                                      .arg(QString::fromLatin1(kListKeys[list])));
            if (list == Articles && m_codesRefused)
                throw BridgeError(QStringLiteral("Lecture enregistrée illisible : « codes_barres » doit être une liste."));
        }
        result.nomenclature = std::move(m_snapshot.nomenclature);
        result.depots = std::move(m_snapshot.depots);
        result.articles = std::move(m_snapshot.articles);
        result.stocks = std::move(m_snapshot.stocks);
        result.mouvements = std::move(m_snapshot.mouvements);
        return result;
    }

private:
    // ---- structure

    bool open(bool object)
    {
        if (++m_depth > kMaxJsonDepth)
            throw BridgeError(QStringLiteral("Lecture enregistrée illisible : listes et objets imbriqués sur plus de %1 niveaux.")
                                  .arg(kMaxJsonDepth));
        if (m_skipping > 0) {
            ++m_skipping;
            return true;
        }
        if (m_gatherer.active()) {
            m_gatherer.open(object);
            return true;
        }
        if (m_levels.empty()) {
            // The root.
            m_rootIsObject = object;
            if (object)
                m_levels.push_back(Level::Root);
            else
                m_skipping = 1;
            return true;
        }
        switch (m_levels.back()) {
        case Level::Root:
            openInRoot(object);
            break;
        case Level::List:
            if (object) {
                openRecord();
                m_levels.push_back(Level::Record);
            } else {
                m_skipping = 1;
            }
            break;
        case Level::Record:
            openInRecord(object);
            break;
        case Level::Codes:
        case Level::Infos:
            gather(object);
            break;
        }
        return true;
    }

    bool close()
    {
        --m_depth;
        if (m_skipping > 0) {
            --m_skipping;
            return true;
        }
        if (m_gatherer.active()) {
            m_gatherer.close();
            if (m_gatherer.takeFinished())
                deliverGathered();
            return true;
        }
        const Level level = m_levels.back();
        m_levels.pop_back();
        if (level == Level::Record)
            closeRecord();
        else if (level == Level::Infos)
            closeInfos();
        return true;
    }

    // A list or an object gathered whole, then delivered to the current place.
    void gather(bool object)
    {
        m_gathered = Json();
        m_gathering = &m_gathered;
        m_gatherer.begin(&m_gathered);
        m_gatherer.open(object);
    }

    void deliverGathered()
    {
        if (m_gathering == &m_gathered) {
            Incoming in;
            in.json = &m_gathered;
            deliver(in);
        }
        m_gathering = nullptr;
    }

    void openInRoot(bool object)
    {
        if (isHeadKey(m_rootKey)) {
            // Gathered in place in m_head: nothing to deliver afterwards.
            m_gathering = nullptr;
            m_gatherer.begin(&m_head[m_rootKey]);
            m_gatherer.open(object);
            return;
        }
        const int list = listOf(m_rootKey);
        if (list < 0) {
            m_skipping = 1;
            return;
        }
        startList(list);
        if (object) {
            m_refused[list] = true;
            m_skipping = 1;
            return;
        }
        m_list = list;
        m_levels.push_back(Level::List);
    }

    void openInRecord(bool object)
    {
        if (m_field == Field::CodesBarres) {
            startCodes();
            if (object) {
                m_codesBad = true;
                m_skipping = 1;
            } else {
                m_levels.push_back(Level::Codes);
            }
            return;
        }
        if (m_field == Field::InfosLibres) {
            startInfos();
            if (object)
                m_levels.push_back(Level::Infos);
            else
                m_skipping = 1;
            return;
        }
        if (m_field == Field::None) {
            m_skipping = 1;
            return;
        }
        // A list or an object where a scalar is wanted: its text, as the document path takes it.
        gather(object);
    }

    static int listOf(const std::string& key)
    {
        for (int list = 0; list < ListCount; ++list)
            if (key == kListKeys[list])
                return list;
        return -1;
    }

    // A (later) occurrence of a list key replaces whatever an earlier one held.
    void startList(int list)
    {
        m_refused[list] = false;
        switch (list) {
        case Nomenclature: m_snapshot.nomenclature.clear(); break;
        case Depots: m_snapshot.depots.clear(); break;
        case Articles:
            m_snapshot.articles.clear();
            m_codesRefused = false;
            break;
        case Stocks: m_snapshot.stocks.clear(); break;
        case Mouvements: m_snapshot.mouvements.clear(); break;
        default: break;
        }
    }

    // ---- values

    bool scalar(Json value)
    {
        if (m_skipping > 0)
            return true;
        if (m_gatherer.active()) {
            m_gatherer.scalar(std::move(value));
            if (m_gatherer.takeFinished())
                deliverGathered();
            return true;
        }
        Incoming in;
        in.json = &value;
        deliver(in);
        return true;
    }

    // A whole value at the current place (a scalar, or a list or object gathered for its text).
    void deliver(const Incoming& in)
    {
        if (m_levels.empty()) {
            m_rootIsObject = false; // a scalar root
            return;
        }
        switch (m_levels.back()) {
        case Level::Root:
            rootValue(in);
            break;
        case Level::List:
            break; // elements that are not objects are skipped
        case Level::Record:
            recordValue(in);
            break;
        case Level::Codes: {
            const QString t = in.text().trimmed();
            if (!t.isEmpty())
                m_snapshot.articles.back().codesBarres.push_back(t);
            break;
        }
        case Level::Infos:
            infoValue(in.text());
            break;
        }
    }

    void rootValue(const Incoming& in)
    {
        if (isHeadKey(m_rootKey)) {
            m_head[m_rootKey] = in.utf8 ? Json(*in.utf8) : *in.json;
            return;
        }
        const int list = listOf(m_rootKey);
        if (list < 0)
            return;
        startList(list);
        // null reads as an empty list, anything else that is not a list is refused.
        if (!in.isNull())
            m_refused[list] = true;
    }

    QString pooled(const Incoming& in) { return m_pool.take(in.text()); }

    void openRecord()
    {
        switch (m_list) {
        case Nomenclature: m_snapshot.nomenclature.emplace_back(); break;
        case Depots:
            m_snapshot.depots.emplace_back();
            m_depot = DepotKeys();
            break;
        case Articles:
            m_snapshot.articles.emplace_back();
            m_codesBad = false;
            break;
        case Stocks: m_snapshot.stocks.emplace_back(); break;
        case Mouvements: m_snapshot.mouvements.emplace_back(); break;
        default: break;
        }
    }

    void closeRecord()
    {
        if (m_list == Depots) {
            DepotInfo& d = m_snapshot.depots.back();
            // A null member counts as missing, as in DepotInfo::fromJson.
            d.depotNo = m_depot.hasDepotNo ? m_depot.depotNo : m_depot.no;
            d.intitule = m_depot.hasDepot ? m_depot.depot : m_depot.intitule;
        } else if (m_list == Articles && m_codesBad) {
            m_codesRefused = true;
        }
    }

    void recordValue(const Incoming& in)
    {
        switch (m_list) {
        case Nomenclature: nomenclatureValue(m_snapshot.nomenclature.back(), in); break;
        case Depots: depotValue(m_snapshot.depots.back(), in); break;
        case Articles: articleValue(m_snapshot.articles.back(), in); break;
        case Stocks: stockValue(m_snapshot.stocks.back(), in); break;
        case Mouvements: movementValue(m_snapshot.mouvements.back(), in); break;
        default: break;
        }
    }

    void nomenclatureValue(NomenclatureLine& n, const Incoming& in)
    {
        switch (m_field) {
        case Field::Ref: n.ref = in.text(); break;
        case Field::ComponentRef: n.componentRef = in.text(); break;
        case Field::Qte: n.qte = in.real(); break;
        case Field::Variable: n.variable = in.flag(); break;
        default: break;
        }
    }

    void depotValue(DepotInfo& d, const Incoming& in)
    {
        switch (m_field) {
        case Field::DepotNo:
            m_depot.hasDepotNo = !in.isNull();
            m_depot.depotNo = in.integer();
            break;
        case Field::No: m_depot.no = in.integer(); break;
        case Field::Depot:
            m_depot.hasDepot = !in.isNull();
            m_depot.depot = in.text();
            break;
        case Field::Intitule: m_depot.intitule = in.text(); break;
        case Field::Principal: d.principal = in.flag(); break;
        default: break;
        }
    }

    void articleValue(ArticleRaw& a, const Incoming& in)
    {
        switch (m_field) {
        case Field::Ref: a.ref = pooled(in); break;
        case Field::Designation: a.designation = in.text(); break;
        case Field::Famille: a.famille = pooled(in); break;
        case Field::FamilleNom: a.familleNom = pooled(in); break;
        case Field::CodeBarre: a.codeBarre = in.text(); break;
        case Field::CodesBarres:
            // A scalar: none is an empty list, anything else is refused.
            startCodes();
            m_codesBad = !in.isNull();
            break;
        case Field::SuiviStock: a.suiviStock = in.flag(); break;
        case Field::PrixAchat: a.prixAchat = in.real(); break;
        case Field::PrixVente: a.prixVente = in.real(); break;
        case Field::Sommeil: a.sommeil = in.flag(); break;
        case Field::InfosLibres: startInfos(); break; // anything but an object: no fields
        case Field::NomenclatureType: a.nomenclatureType = in.integer(); break;
        default: break;
        }
    }

    void stockValue(StockRaw& s, const Incoming& in)
    {
        switch (m_field) {
        case Field::Ref: s.ref = pooled(in); break;
        case Field::DepotNo: s.depotNo = in.integer(); break;
        case Field::Depot: s.depot = pooled(in); break;
        case Field::QteStock: s.qteStock = in.real(); break;
        case Field::QteReservee: s.qteReservee = in.real(); break;
        case Field::QteCommandee: s.qteCommandee = in.real(); break;
        case Field::QteMini: s.qteMini = in.real(); break;
        case Field::QteMaxi: s.qteMaxi = in.real(); break;
        case Field::MontantStock: s.montantStock = in.real(); break;
        default: break;
        }
    }

    void movementValue(Movement& m, const Incoming& in)
    {
        switch (m_field) {
        case Field::DateDoc: m.dateDoc = pooled(in); break;
        case Field::Piece: m.piece = pooled(in); break;
        case Field::Domaine: m.domaine = in.integer(); break;
        case Field::TypeDoc: m.typeDoc = in.integer(); break;
        case Field::Ref: m.ref = pooled(in); break;
        case Field::Designation: m.designation = pooled(in); break;
        case Field::Qte: m.qte = in.real(); break;
        case Field::DepotNo: m.depotNo = in.integer(); break;
        case Field::Depot: m.depot = pooled(in); break;
        default: break;
        }
    }

    // ---- barcodes and free-information fields of the article being read

    void startCodes()
    {
        m_snapshot.articles.back().codesBarres.clear();
        m_codesBad = false;
    }

    void startInfos()
    {
        m_snapshot.articles.back().infosLibres.clear();
        m_infos.clear();
    }

    void infoValue(QString text)
    {
        // As the document holds them: a repeated key keeps its first place, with its last value.
        for (auto& entry : m_infos) {
            if (entry.first == m_infoKey) {
                entry.second = std::move(text);
                return;
            }
        }
        m_infos.emplace_back(m_infoKey, std::move(text));
    }

    void closeInfos()
    {
        // Then as _infoMap reads that object: keys and values trimmed, empty keys dropped, and a
        // key that trims to an earlier one replaces its value in place.
        InfoMap& out = m_snapshot.articles.back().infosLibres;
        for (auto& [rawKey, rawValue] : m_infos) {
            const QString key = toQt(rawKey).trimmed();
            if (key.isEmpty())
                continue;
            QString value = rawValue.trimmed();
            bool replaced = false;
            for (auto& entry : out) {
                if (entry.first == key) {
                    entry.second = m_pool.take(value);
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                out.emplace_back(m_pool.take(key), m_pool.take(value));
        }
        m_infos.clear();
    }

    // ---- state

    struct DepotKeys {
        bool hasDepotNo = false;
        std::int64_t depotNo = 0;
        std::int64_t no = asInt(Json());
        bool hasDepot = false;
        QString depot;
        QString intitule;
    };

    Snapshot m_snapshot;    // the lists, as read so far
    Json m_head = Json::object(); // server, company, synced_at, societe, info_libre_labels
    TextPool m_pool;

    std::vector<Level> m_levels;
    int m_depth = 0;
    int m_skipping = 0;
    bool m_rootIsObject = false;
    std::string m_rootKey;
    int m_list = -1;
    Field m_field = Field::None;

    Gatherer m_gatherer;
    Json m_gathered;
    // Where the gathered value goes once whole: &m_gathered for a value delivered to the current
    // place; none for a member of m_head, which the gatherer fills in place.
    Json* m_gathering = nullptr;

    bool m_refused[ListCount] = {};
    bool m_codesBad = false;     // the article being read
    bool m_codesRefused = false; // any article of the current "articles" list

    DepotKeys m_depot;
    std::string m_infoKey;
    std::vector<std::pair<std::string, QString>> m_infos;
};

} // namespace

std::optional<Snapshot> readSnapshot(QIODevice& device, qint64 chunkBytes)
{
    ChunkCursor cursor(device, chunkBytes);
    SnapshotSax reader;
    Json::sax_parse(ChunkIterator{&cursor}, ChunkIterator{}, &reader);
    if (cursor.firstNul() >= 0)
        throw BridgeError(malformed(static_cast<std::size_t>(cursor.firstNul()) + 1));
    return reader.finish();
}

std::optional<Snapshot> readSnapshot(const QByteArray& bytes, qint64 chunkBytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return readSnapshot(buffer, chunkBytes);
}

} // namespace mervantole
