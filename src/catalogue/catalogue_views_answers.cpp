#include "catalogue/catalogue_views.h"

#include "catalogue/catalogue_detail.h"
#include "catalogue/search.h"
#include "catalogue/view_fragments.h"
#include "core/json_writer.h"

#include <algorithm>
#include <utility>

namespace mervantole {

using namespace catalogue_detail;

// The LAN API's answers, written from the fragments that build() stored: the reading's age is
// the one part that changes from one request to the next.

namespace {

void appendMovement(std::string& out, const Movement& m)
{
    out += "{\"date_doc\":";
    appendJsonText(out, m.dateDoc);
    out += ",\"piece\":";
    appendJsonText(out, m.piece);
    out += ",\"domaine\":";
    appendJsonInteger(out, m.domaine);
    out += ",\"type_doc\":";
    appendJsonInteger(out, m.typeDoc);
    out += ",\"libelle\":";
    appendJsonText(out, m.libelle());
    out += ",\"ref\":";
    appendJsonText(out, m.ref);
    out += ",\"designation\":";
    appendJsonText(out, m.designation);
    out += ",\"qte\":";
    appendJsonReal(out, m.qte);
    out += ",\"depot_no\":";
    appendJsonInteger(out, m.depotNo);
    out += ",\"depot\":";
    appendJsonText(out, m.depot);
    out += '}';
}

} // namespace

void CatalogueViews::appendMeta(QByteArray& out, MetaStamp stamp, const char* before) const
{
    out += '{';
    out += before;
    out.append(m_metaHead.data(), static_cast<qsizetype>(m_metaHead.size()));
    std::string age;
    appendJsonInteger(age, stamp.ageSeconds);
    out.append(age.data(), static_cast<qsizetype>(age.size()));
    out += stamp.stale ? ",\"stale\":true" : ",\"stale\":false";
}

QByteArray CatalogueViews::withMeta(MetaStamp stamp, const std::string& tail, const char* before) const
{
    QByteArray out;
    out.reserve(static_cast<qsizetype>(m_metaHead.size() + tail.size() + 64));
    appendMeta(out, stamp, before);
    out.append(tail.data(), static_cast<qsizetype>(tail.size()));
    return out;
}

QByteArray CatalogueViews::healthAnswer(MetaStamp stamp) const
{
    static const std::string kClose = "}";
    return withMeta(stamp, kClose, "\"status\":\"online\",\"service\":\"MERVANTOLE\",");
}

void CatalogueViews::appendArticle(QByteArray& out, const Article& a, const Line* only) const
{
    const char* text = m_fragments.data();
    if (!only) {
        out.append(text + a.begin, static_cast<qsizetype>(a.end - a.begin));
        return;
    }
    // The view seen through one depot line: that line's figures and alerts, and that line alone.
    out.append(text + a.begin, static_cast<qsizetype>(a.figuresBegin - a.begin));
    out.append(text + only->figuresBegin, static_cast<qsizetype>(only->end - 1 - only->figuresBegin));
    out += ",\"depots\":[";
    out.append(text + only->begin, static_cast<qsizetype>(only->end - only->begin));
    out += ']';
    out.append(text + a.tailBegin, static_cast<qsizetype>(a.end - a.tailBegin));
}

const CatalogueViews::Line* CatalogueViews::lineOf(const Article& article, std::int64_t depotNo) const
{
    for (std::uint32_t i = article.firstLine; i < article.firstLine + article.lineCount; ++i)
        if (m_lines[i].depotNo == depotNo)
            return &m_lines[i];
    return nullptr;
}

QByteArray CatalogueViews::articlesAnswer(MetaStamp stamp, const ArticleQuery& query) const
{
    const QStringList words = searchWords(query.q);
    std::uint8_t wanted = 0;
    const bool byAlert = query.alerte && !query.alerte->isEmpty();
    if (byAlert) {
        for (size_t i = 0; i < kKindNames.size(); ++i)
            if (*query.alerte == QLatin1String(kKindNames[i]))
                wanted = static_cast<std::uint8_t>(1u << i);
    }

    struct Kept {
        const Article* article;
        const Line* line;
    };
    std::vector<Kept> kept;
    std::size_t bytes = 0;
    const auto consider = [&](const Article& a) {
        const Line* line = nullptr;
        if (query.depot) {
            line = lineOf(a, *query.depot);
            if (!line)
                return;
        }
        if (byAlert && !((line ? line->kinds : a.kinds) & wanted))
            return;
        for (const QString& word : words)
            if (!a.searchText.contains(word))
                return;
        kept.push_back({&a, line});
        bytes += line ? (a.figuresBegin - a.begin) + (line->end - line->begin) * 2 + (a.end - a.tailBegin) + 16
                      : a.end - a.begin;
    };
    if (query.packs) {
        kept.reserve(m_articles.size());
        for (const Article& a : m_articles)
            consider(a);
    } else {
        kept.reserve(m_ordinary.size());
        for (std::uint32_t at : m_ordinary)
            consider(m_articles[at]);
    }

    QByteArray out;
    out.reserve(static_cast<qsizetype>(m_metaHead.size() + bytes + kept.size() + 96));
    appendMeta(out, stamp, "");
    std::string total = ",\"total\":";
    appendJsonInteger(total, static_cast<std::int64_t>(kept.size()));
    total += ",\"items\":[";
    out.append(total.data(), static_cast<qsizetype>(total.size()));
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            out += ',';
        appendArticle(out, *kept[i].article, kept[i].line);
    }
    out += "]}";
    return out;
}

std::optional<QByteArray> CatalogueViews::articleAnswer(MetaStamp stamp, const QString& ref) const
{
    const QString key = ref.toLower();
    const auto found = m_firstWithPacks.constFind(key);
    if (found == m_firstWithPacks.constEnd())
        return std::nullopt;
    const Article& a = m_articles[found.value()];
    std::string moves = ",\"mouvements\":[";
    const auto movements = m_movementsByRef.constFind(a.ref.toLower());
    if (movements != m_movementsByRef.constEnd()) {
        bool first = true;
        for (std::uint32_t i : movements.value()) {
            if (!first)
                moves += ',';
            first = false;
            appendMovement(moves, m_snapshot->mouvements[i]);
        }
    }
    moves += "]}";

    QByteArray out;
    out.reserve(static_cast<qsizetype>(m_metaHead.size() + (a.end - a.begin) + moves.size() + 96));
    appendMeta(out, stamp, "");
    out += ",\"item\":";
    appendArticle(out, a, nullptr);
    out.append(moves.data(), static_cast<qsizetype>(moves.size()));
    return out;
}

QByteArray CatalogueViews::movementsAnswer(MetaStamp stamp, const QString& dateFrom, const QString& dateTo,
                                           std::optional<std::int64_t> depotNo, const QString& query,
                                           const QString& sens) const
{
    const std::vector<Movement> found = filterMovements(m_snapshot->mouvements, dateFrom, dateTo, depotNo, query, sens);
    std::string tail = ",\"total\":";
    appendJsonInteger(tail, static_cast<std::int64_t>(found.size()));
    tail += ",\"items\":[";
    for (size_t i = 0; i < found.size(); ++i) {
        if (i > 0)
            tail += ',';
        appendMovement(tail, found[i]);
    }
    tail += "]}";
    return withMeta(stamp, tail);
}

const CatalogueViews::Article* CatalogueViews::firstArticle(const QString& loweredRef) const
{
    const auto found = m_firstOrdinary.constFind(loweredRef);
    return found == m_firstOrdinary.constEnd() ? nullptr : &m_articles[found.value()];
}

const CatalogueViews::Article* CatalogueViews::lastArticle(const QString& loweredRef) const
{
    const auto found = m_lastOrdinary.constFind(loweredRef);
    return found == m_lastOrdinary.constEnd() ? nullptr : &m_articles[found.value()];
}

std::size_t CatalogueViews::memoryBytes() const
{
    std::size_t bytes = m_fragments.capacity() + m_articles.capacity() * sizeof(Article)
        + m_lines.capacity() * sizeof(Line) + m_alerts.capacity() * sizeof(AlertRow)
        + m_dashboardTail.capacity() + m_alertsTail.capacity() + m_reportsTail.capacity() + m_depotsTail.capacity();
    for (const Article& a : m_articles)
        bytes += static_cast<std::size_t>(a.searchText.capacity()) * 2;
    return bytes;
}

} // namespace mervantole
