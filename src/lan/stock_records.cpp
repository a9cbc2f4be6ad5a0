/*
 * Keeps stock counts and deliveries in SQLite together with an in-memory copy of the delivery
 * list, the totals, the two id counters and the revision. Each change builds its result in local
 * variables, writes the rows and the settings inside one transaction, and assigns the members only
 * after the commit, so an exception on the way leaves memory matching the database. Deliveries go
 * through reconcileDeliveries and are then stored as a difference from the list in memory, which
 * must therefore stay in row order. Counts stay in the database as ready JSON text and are joined
 * into one list when a reply needs them, cached under the revision.
 */
#include "lan/stock_records.h"

#include "core/bridge_error.h"
#include "core/clock.h"
#include "core/format.h"
#include "lan/api_error.h"
#include "lan/json_reply.h"
#include "lan/route_context.h"
#include "lan/sqlite_database.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace mervantole {

namespace {

// Reads both stored rows and imported entries, so a missing id, quantity or depot becomes 0
// instead of failing the load. Only a JSON number is taken as the quantity: "qte": "3" written as
// text reads as 0.
Livraison deliveryFromJson(const Json& object)
{
    auto text = [&](const char* key) { return scalarText(member(object, key)); };
    Livraison l;
    const Json* id = member(object, "id");
    l.id = id ? asInt(*id) : 0;
    l.ref = text("ref");
    l.designation = text("designation");
    const Json* qte = member(object, "qte");
    l.qte = qte && qte->is_number() ? qte->get<double>() : 0;
    const Json* depotNo = member(object, "depot_no");
    l.depotNo = depotNo ? asInt(*depotNo) : 0;
    l.depot = text("depot");
    l.dateLivraison = text("date_livraison");
    l.auteur = text("auteur");
    l.statut = text("statut");
    l.cloture = text("cloture");
    return l;
}

// The result is stored beside the record in the lignes column, so the totals can be summed and old
// counts dropped without parsing any JSON.
qsizetype lineCountOf(const Json& record)
{
    const Json* lignes = member(record, "lignes");
    return lignes && lignes->is_array() ? static_cast<qsizetype>(lignes->size()) : 0;
}

} // namespace

StockRecords::StockRecords(SqliteDatabase& db)
    : m_db(db)
{
    // The tables must exist before the statements below are prepared. The inserts leave seq out,
    // so SQLite gives each row one more than the highest seq present: ordering by seq is ordering
    // by insertion.
    m_db.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS comptages (seq INTEGER PRIMARY KEY, lignes INTEGER NOT NULL,"
              " record BLOB NOT NULL);"
              "CREATE TABLE IF NOT EXISTS livraisons (seq INTEGER PRIMARY KEY, id INTEGER NOT NULL,"
              " record BLOB NOT NULL);");
    // A new database has no settings rows: numbering then starts at 1 and the revision at 0.
    m_nextComptageId = readSetting("next_comptage_id", 1);
    m_nextLivraisonId = readSetting("next_livraison_id", 1);
    m_revision = readSetting("revision", 0);
    // An aggregate without GROUP BY returns one row even for an empty table, but its sums would be
    // NULL there, hence coalesce. length() of a blob is its size in bytes, the same unit as
    // text.size() in insertCount.
    auto totals = m_db.prepare("SELECT count(*), coalesce(sum(lignes), 0), coalesce(sum(length(record)), 0) FROM comptages");
    if (totals.step())
        m_totals = {static_cast<qsizetype>(totals.integer(0)), static_cast<qsizetype>(totals.integer(1)),
                    totals.integer(2)};
    // The order matters beyond display: writeDeliveries pairs the i-th delivery in memory with the
    // i-th row by seq.
    auto deliveries = m_db.prepare("SELECT record FROM livraisons ORDER BY seq");
    while (deliveries.step())
        m_livraisons.push_back(deliveryFromJson(parseJson(deliveries.blob(0))));
}

std::int64_t StockRecords::readSetting(const char* key, std::int64_t fallback) const
{
    auto read = m_db.prepare("SELECT value FROM settings WHERE key = ?1");
    read.bindText(1, QString::fromLatin1(key));
    return read.step() ? read.integer(0) : fallback;
}

// Inserts the key or overwrites its value. Call it inside the transaction that stores the matching
// change, so that a counter can't advance without its record, or the reverse.
void StockRecords::writeSetting(const char* key, std::int64_t value)
{
    m_db.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2")
        .bindText(1, QString::fromLatin1(key))
        .bind(2, value)
        .run();
}

// All refusals are thrown before the transaction begins, so a rejected body uses up no id and
// leaves the revision alone.
QByteArray StockRecords::addCount(const Json& body, const CatalogueViews& views, const Json& meta)
{
    const Json* depotValue = member(body, "depot_no");
    const std::int64_t depotNo = depotValue ? asInt(*depotValue) : 0;
    const Json* lignes = member(body, "lignes");
    if (lignes && !lignes->is_array())
        throw ApiError(ApiError::Kind::BadRequest, QStringLiteral("« lignes » doit être une liste."));
    // The limit applies to the list as received, before entries that are not objects are skipped.
    if (lignes && static_cast<qsizetype>(lignes->size()) > kMaxLinesPerCount)
        throw ApiError(ApiError::Kind::BadRequest,
                       QStringLiteral("Un comptage compte au plus %1 lignes.").arg(kMaxLinesPerCount));

    Json lines = Json::array();
    if (lignes) {
        for (const Json& entry : *lignes) {
            if (!entry.is_object())
                continue;
            const Json* refValue = member(entry, "ref");
            const QString ref = scalarText(refValue).trimmed();
            if (ref.size() > kMaxRefLength)
                throw ApiError(ApiError::Kind::BadRequest,
                               QStringLiteral("Référence trop longue : %1 caractères au plus.").arg(kMaxRefLength));
            const Json* counted = member(entry, "qte_comptee");
            const double qteComptee =
                counted && counted->is_number() ? counted->get<double>() : parseDecimal(scalarText(counted));
            // The first view of that reference in lower case, and its line of that depot.
            const CatalogueViews::Article* view = views.firstArticle(ref.toLower());
            const CatalogueViews::Line* stockLine = view ? views.lineOf(*view, depotNo) : nullptr;
            // An article that is unknown, or has no line in this depot, counts as 0 in stock: 12
            // counted then gives a gap of 12. An unknown reference is still recorded, with the
            // typed text also serving as its designation.
            const double qteSage = stockLine ? stockLine->qteStock : 0;
            Json line = Json::object();
            line["ref"] = toStd(view ? view->ref : ref);
            line["designation"] = toStd(view ? view->designation : ref);
            line["qte_sage"] = qteSage;
            line["qte_comptee"] = qteComptee;
            // Counted minus expected, so a shortage is negative: 8 counted against 10 in stock
            // gives -2.
            line["ecart"] = qteComptee - qteSage;
            lines.push_back(std::move(line));
        }
    }
    // Also catches a body without "lignes" and a list in which no entry was an object.
    if (lines.empty())
        throw ApiError(ApiError::Kind::BadRequest, QStringLiteral("Saisissez au moins une quantité comptée."));

    Json record = Json::object();
    // The counter is only read here; it moves on after the commit, so a failed write leaves the
    // number free for the next attempt.
    record["id"] = m_nextComptageId;
    record["depot_no"] = depotNo;
    record["depot"] = toStd(depotNameIn(&views.snapshot(), depotNo));
    record["created_at"] = toStd(isoLocalStamp(clock::now()));
    record["sage_non_modifie"] = true;
    record["lignes"] = std::move(lines);
    appendMembers(record, Json(meta));

    // Serialised once: the bytes stored, measured for the totals and returned to the caller are
    // the same.
    const QByteArray text = jsonBytes(record);
    // insertCount changes this copy; m_totals takes it over only once the rows are committed.
    Totals totals = m_totals;
    SqliteDatabase::Transaction transaction(m_db);
    insertCount(text, lineCountOf(record), totals);
    writeSetting("next_comptage_id", m_nextComptageId + 1);
    writeSetting("revision", m_revision + 1);
    transaction.commit();
    m_totals = totals;
    ++m_nextComptageId;
    ++m_revision;
    return text;
}

// Works on the caller's totals, which must describe the table as it stands within the transaction.
// The caller publishes them after the commit.
void StockRecords::insertCount(const QByteArray& text, qsizetype lines, Totals& totals)
{
    m_db.prepare("INSERT INTO comptages (lignes, record) VALUES (?1, ?2)").bind(1, lines).bind(2, text).run();
    totals.counts += 1;
    totals.lines += lines;
    totals.bytes += text.size();
    if (totals.counts <= kMaxCounts && totals.lines <= kMaxKeptLines && totals.bytes <= kMaxKeptBytes)
        return;
    // The oldest make room; the newest (just inserted) always stays.
    auto oldest = m_db.prepare("SELECT seq, lignes, length(record) FROM comptages ORDER BY seq");
    // Stays at -1 when nothing is dropped; the seq values given by SQLite start at 1.
    std::int64_t lastDropped = -1;
    // The limits are tested before step(), so no row is read once the rest fits. With 50,700 lines
    // kept, dropping a count of 400 leaves 50,300, still too many; dropping the next one of 500
    // leaves 49,800 and the loop stops. Rows come oldest first, so stopping at one remaining count
    // spares the newest even if it exceeds a limit alone.
    while (totals.counts > 1
           && (totals.counts > kMaxCounts || totals.lines > kMaxKeptLines || totals.bytes > kMaxKeptBytes)
           && oldest.step()) {
        lastDropped = oldest.integer(0);
        totals.counts -= 1;
        totals.lines -= static_cast<qsizetype>(oldest.integer(1));
        totals.bytes -= oldest.integer(2);
    }
    // The rows were visited in ascending seq, so one range delete removes exactly those subtracted
    // from the totals.
    if (lastDropped >= 0)
        m_db.prepare("DELETE FROM comptages WHERE seq <= ?1").bind(1, lastDropped).run();
}

HttpReply StockRecords::countsReply(const Json& meta)
{
    // The revision is shared with the deliveries, so a stored delivery change also causes the list
    // to be rebuilt.
    if (!m_countsList || m_countsListRevision != m_revision) {
        auto list = std::make_shared<QByteArray>();
        // Room for the records and one comma each: three records of 200 bytes reserve 603 and use
        // 602.
        list->reserve(static_cast<qsizetype>(m_totals.bytes + m_totals.counts));
        auto rows = m_db.prepare("SELECT record FROM comptages ORDER BY seq DESC");
        while (rows.step()) {
            if (!list->isEmpty())
                list->append(',');
            list->append(rows.blob(0));
        }
        // A new buffer replaces the old one, which is never edited in place: replies still being
        // sent hold the previous list through keepAlive.
        m_countsList = std::move(list);
        m_countsListRevision = m_revision;
    }
    // The meta block, then "items": written as the whole object would be, the list in between.
    QByteArray head = jsonBytes(meta);
    // Drops the closing brace so that the object can go on. {"a":1} becomes {"a":1,"items":[ while
    // an empty {} leaves a single character and gets no comma. The meta value must be an object
    // for this to give valid JSON.
    head.chop(1);
    head += head.size() > 1 ? ",\"items\":[" : "\"items\":[";
    HttpReply reply;
    reply.status = 200;
    reply.setHeader("Content-Type", kJsonContentType);
    reply.body = std::move(head);
    reply.moreBody = {*m_countsList, QByteArrayLiteral("]}")};
    reply.keepAlive = m_countsList;
    reply.keepAliveBytes = m_countsList->size();
    return reply;
}

std::vector<Json> StockRecords::comptages() const
{
    std::vector<Json> out;
    auto rows = m_db.prepare("SELECT record FROM comptages ORDER BY seq DESC");
    while (rows.step())
        out.push_back(parseJson(rows.blob(0)));
    return out;
}

// Compares with m_livraisons as the old state, so it must run before that member is replaced.
// `next` must hold the survivors in their old order, with additions at the end.
void StockRecords::writeDeliveries(const std::vector<Livraison>& next)
{
    // Survivors keep their order and new ones come last: walking both lists side by side finds
    // what was removed, changed or added.
    auto seqs = m_db.prepare("SELECT seq FROM livraisons ORDER BY seq");
    std::vector<std::int64_t> held;
    while (seqs.step())
        held.push_back(seqs.integer(0));
    std::size_t j = 0;
    for (std::size_t i = 0; i < m_livraisons.size(); ++i) {
        const std::int64_t seq = i < held.size() ? held[i] : -1;
        // With ids 4, 5, 6 in memory and 4, 6, 7 in `next`: 4 matches, 5 meets 6 and its row is
        // deleted, 6 then matches, and 7 is left for the insert loop. Matching rows are rewritten
        // only if a field differs.
        if (j < next.size() && next[j].id == m_livraisons[i].id) {
            if (!(next[j] == m_livraisons[i]))
                m_db.prepare("UPDATE livraisons SET record = ?2 WHERE seq = ?1")
                    .bind(1, seq)
                    .bind(2, jsonBytes(next[j].toJson()))
                    .run();
            // Moves on only after a match; after a deletion the same entry of `next` is tried
            // against the following row.
            ++j;
        } else {
            m_db.prepare("DELETE FROM livraisons WHERE seq = ?1").bind(1, seq).run();
        }
    }
    for (; j < next.size(); ++j)
        m_db.prepare("INSERT INTO livraisons (id, record) VALUES (?1, ?2)")
            .bind(1, next[j].id)
            .bind(2, jsonBytes(next[j].toJson()))
            .run();
}

void StockRecords::commitDeliveries(std::vector<Livraison> next, std::int64_t nextId)
{
    SqliteDatabase::Transaction transaction(m_db);
    writeDeliveries(next);
    writeSetting("next_livraison_id", nextId);
    writeSetting("revision", m_revision + 1);
    transaction.commit();
    // Only after the commit: if it throws, the old list, counter and revision remain in force.
    m_livraisons = std::move(next);
    m_nextLivraisonId = nextId;
    ++m_revision;
}

void StockRecords::addDelivery(const Json& body, const CatalogueViews& views, const QString& auteur,
                               const std::vector<Movement>& mouvements)
{
    auto field = [&](const char* key) { return scalarText(member(body, key)); };
    const std::optional<std::int64_t> depotNo = wholeNumber(field("depot_no"));
    const QString ref = field("ref").trimmed();
    bool readable = false;
    double qte = field("qte").replace(u',', u'.').trimmed().toDouble(&readable);
    if (!readable)
        qte = 0;
    if (!depotNo || ref.isEmpty() || !std::isfinite(qte) || qte <= 0)
        throw ApiError(ApiError::Kind::BadRequest, QStringLiteral("La quantité livrée doit être positive."));

    // The last view of that reference, when references differ only by case.
    const CatalogueViews::Article* match = views.lastArticle(ref.toLower());
    if (!match)
        throw ApiError(ApiError::Kind::NotFound, QStringLiteral("Article introuvable dans le stock Sage."));
    const CatalogueViews::Line* line = views.lineOf(*match, *depotNo);
    if (!line)
        throw ApiError(ApiError::Kind::NotFound, QStringLiteral("Cet article n'est pas suivi sur ce dépôt."));

    // Reconciled first: a delivery Sage has taken up can make room for the new one.
    std::vector<Livraison> next = reconcileDeliveries(m_livraisons, mouvements);
    if (static_cast<qsizetype>(next.size()) >= kMaxDeliveries) {
        // New deliveries are appended, so the first one found that is no longer open is the oldest
        // such. Erasing it keeps the others in order, as writeDeliveries requires.
        const auto closed = std::find_if(next.begin(), next.end(),
                                         [](const Livraison& l) { return l.statut != QLatin1String("ouverte"); });
        if (closed == next.end())
            throw ApiError(ApiError::Kind::BadRequest,
                           QStringLiteral("Trop de livraisons ouvertes : %1 au plus. Supprimez celles qui sont arrivées.")
                               .arg(kMaxDeliveries));
        next.erase(closed);
    }

    Livraison livraison;
    livraison.id = m_nextLivraisonId;
    livraison.ref = match->ref;
    livraison.designation = match->designation;
    livraison.qte = qte;
    livraison.depotNo = *depotNo;
    livraison.depot = line->depot;
    livraison.dateLivraison = clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    livraison.auteur = auteur;
    livraison.statut = QStringLiteral("ouverte");
    livraison.cloture = QString();
    next.push_back(std::move(livraison));
    // The second pass takes in the new delivery too, so what gets stored already reflects the
    // movements known now.
    commitDeliveries(reconcileDeliveries(next, mouvements), m_nextLivraisonId + 1);
}

bool StockRecords::removeDelivery(std::int64_t id)
{
    std::vector<Livraison> next = m_livraisons;
    if (std::erase_if(next, [&](const Livraison& l) { return l.id == id; }) == 0)
        return false;
    // The next id is passed unchanged, so the number of a removed delivery is not given out again.
    commitDeliveries(std::move(next), m_nextLivraisonId);
    return true;
}

bool StockRecords::reconcile(const std::vector<Movement>& mouvements)
{
    std::vector<Livraison> reconciled = reconcileDeliveries(m_livraisons, mouvements);
    // With no difference nothing is written and the revision stays put, so the cached counts list
    // remains valid.
    if (reconciled == m_livraisons)
        return false;
    commitDeliveries(std::move(reconciled), m_nextLivraisonId);
    return true;
}

Json StockRecords::deliveriesAnswer(const QueryString& query, Json meta) const
{
    const std::optional<std::int64_t> depot = query.number(QStringLiteral("depot"));
    const QString from = query.text(QStringLiteral("date_from"));
    const QString to = query.text(QStringLiteral("date_to"));

    Json ouvertes = Json::array();
    Json items = Json::array();
    for (const Livraison& livraison : m_livraisons) {
        if (depot && livraison.depotNo != *depot)
            continue;
        // The day range does not apply to open deliveries, only the depot does. An open delivery
        // dated within the range therefore appears in both lists.
        if (livraison.statut == QLatin1String("ouverte"))
            ouvertes.push_back(livraison.toJson());
        if (inDayRange(livraison.dateLivraison, from, to))
            items.push_back(livraison.toJson());
    }
    meta["sage_non_modifie"] = true;
    meta["ouvertes"] = std::move(ouvertes);
    meta["items"] = std::move(items);
    return meta;
}

// The whole file is parsed and both lists are prepared before the transaction starts; the imported
// records are added to those already held.
bool StockRecords::importFile(const QByteArray& bytes)
{
    Json root;
    try {
        root = parseJson(bytes);
    } catch (const Json::exception&) {
        return false;
    }
    if (!root.is_object())
        return false;

    // Newest first in the file: inserted oldest first, so that the oldest make room.
    std::vector<const Json*> counts;
    std::int64_t lastCount = 0;
    if (const Json* comptages = member(root, "comptages"); comptages && comptages->is_array()) {
        for (const Json& record : *comptages) {
            if (!record.is_object())
                continue;
            // These pointers lead into `root`, which must stay alive and unmodified until the
            // records are inserted below.
            counts.push_back(&record);
            const Json* id = member(record, "id");
            lastCount = std::max(lastCount, id ? asInt(*id) : 0);
        }
    }
    const Json* nextCount = member(root, "next_comptage_id");
    // Takes the highest candidate so that new numbers start above the imported ones: with a
    // counter of 1 here, a highest imported id of 41 and a counter of 40 in the file, the next
    // count gets 42.
    const std::int64_t nextComptageId =
        std::max({m_nextComptageId, lastCount + 1, nextCount ? asInt(*nextCount) : 1});

    std::vector<Livraison> next = m_livraisons;
    std::int64_t lastDelivery = 0;
    if (const Json* livraisons = member(root, "livraisons"); livraisons && livraisons->is_array()) {
        for (const Json& entry : *livraisons) {
            // The limit includes deliveries already held; once it is reached, the remaining
            // entries of the file are skipped.
            if (!entry.is_object() || static_cast<qsizetype>(next.size()) >= kMaxDeliveries)
                continue;
            next.push_back(deliveryFromJson(entry));
            lastDelivery = std::max(lastDelivery, next.back().id);
        }
    }
    const Json* nextDelivery = member(root, "next_livraison_id");
    const std::int64_t nextLivraisonId =
        std::max({m_nextLivraisonId, lastDelivery + 1, nextDelivery ? asInt(*nextDelivery) : 1});

    Totals totals = m_totals;
    SqliteDatabase::Transaction transaction(m_db);
    // Each insert applies the limits at once against the same running totals, so older counts,
    // including ones already held, may be dropped during the import.
    for (auto it = counts.rbegin(); it != counts.rend(); ++it)
        insertCount(jsonBytes(**it), lineCountOf(**it), totals);
    writeDeliveries(next);
    writeSetting("next_comptage_id", nextComptageId);
    writeSetting("next_livraison_id", nextLivraisonId);
    // The whole import counts as one change, however many records it brings.
    writeSetting("revision", m_revision + 1);
    transaction.commit();
    m_totals = totals;
    m_nextComptageId = nextComptageId;
    m_livraisons = std::move(next);
    m_nextLivraisonId = nextLivraisonId;
    ++m_revision;
    return true;
}

} // namespace mervantole
