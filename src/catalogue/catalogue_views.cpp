/*
 * Renders one snapshot, once, into JSON text, search texts and lookup tables, and hands the result
 * out as a const object. The articles are laid out first, in the order of the list with packs, and
 * a position in that list is the key that the search texts and reference lookups share. The
 * dashboard, alerts and reports are tallied from the same listing, over its ordinary articles
 * only. The tails start with a comma and end with a closing brace, so they complete an object that
 * somebody else has opened.
 */
#include "catalogue/catalogue_views.h"

#include "catalogue/article_text.h"
#include "catalogue/catalogue_detail.h"
#include "catalogue/listing.h"
#include "catalogue/report_tally.h"
#include "catalogue/search.h"
#include "core/json_writer.h"

#include <algorithm>
#include <utility>

namespace mervantole {

using namespace catalogue_detail;

std::shared_ptr<const CatalogueViews> CatalogueViews::build(std::shared_ptr<const Snapshot> snapshot)
{
    std::shared_ptr<CatalogueViews> views(new CatalogueViews);
    // The parameter is empty after this move, so the rest reads through s. The pointer must not be
    // null.
    views->m_snapshot = std::move(snapshot);
    const Snapshot& s = *views->m_snapshot;
    // Text that is not an ISO date yields an invalid QDateTime rather than an error; the raw text
    // still goes into the meta.
    views->m_readAt = QDateTime::fromString(s.syncedAt.trimmed(), Qt::ISODateWithMs);

    const Listing listing = listCatalogue(s.articles, s.stocks, s.nomenclature, true);
    // Must run before storeLookups, which reads m_articles and m_ordinary. The later steps need
    // only the listing and the snapshot.
    views->storeArticles(listing);
    views->storeLookups();
    views->storeDashboard(listing);
    views->storeAlerts(listing);
    views->storeReports(listing);
    views->storeDepotsLabelsAndMeta();
    return views;
}

// Every view's public text, in the order of the list with packs, and its folded search text.
void CatalogueViews::storeArticles(const Listing& listing)
{
    const size_t count = listing.articles.size();
    // About 800 bytes a view on real companies: room for a little more, so that the text is
    // written into one block without moving.
    m_fragments.reserve(count * 900 + 1024);
    // Sized rather than reserved, because both are written by index: articles by position, lines
    // by their place in the listing, which is not visited in order.
    m_articles.resize(count);
    m_lines.resize(listing.lines.size());
    m_narrowStarts.reserve(count + 1);
    m_narrowTexts.reserve(count * 64);
    // Maps an index in listing.articles to a position. With withPacks {2, 0, 1} it becomes {1, 2,
    // 0}.
    std::vector<std::uint32_t> positionOf(count);
    std::vector<LineSpans> lineSpans;
    for (std::uint32_t at = 0; at < listing.withPacks.size(); ++at) {
        const std::uint32_t index = listing.withPacks[at];
        const ListedArticle& listed = listing.articles[index];
        positionOf[index] = at;
        storeSearchText(at, foldText(searchText(listed)));

        if (at > 0)
            m_fragments += ',';
        ArticleSpans spans;
        lineSpans.resize(listed.lineCount);
        appendArticleText(m_fragments, listed, listing.linesOf(listed), false, &spans, lineSpans.data());
        m_articles[at] = Article{listed.ref, listed.designation, listed.firstLine, listed.lineCount,
                                 listed.kinds.mask(), listed.isPack, spans.begin, spans.figuresBegin,
                                 spans.figuresEnd, spans.tailBegin, spans.end};
        // Lines keep the listing's own numbering, so firstLine and lineCount stay right although
        // the articles are reordered.
        for (std::uint32_t i = 0; i < listed.lineCount; ++i) {
            const ListedLine& line = listing.lines[listed.firstLine + i];
            m_lines[listed.firstLine + i] = Line{line.depotNo, line.depot, line.qteStock, line.kinds.mask(),
                                                 lineSpans[i].begin, lineSpans[i].figuresBegin, lineSpans[i].end};
        }
    }
    // One extra start closes the last text, so text n has starts[n + 1] - starts[n] - 1 units, the
    // 1 being its newline. "ab" and "c" give starts 0, 3, 5.
    m_narrowStarts.push_back(static_cast<std::uint32_t>(m_narrowTexts.size()));
    m_narrowTexts.shrink_to_fit();
    m_wideStarts.push_back(static_cast<std::uint32_t>(m_wideTexts.size()));
    m_ordinary.reserve(listing.ordinary.size());
    // Every ordinary article must also be in withPacks, or its position would silently stay 0.
    for (std::uint32_t index : listing.ordinary)
        m_ordinary.push_back(positionOf[index]);
    // True when the ordinary list follows the order of the list with packs. Ordinary {0, 2} in the
    // example above gives positions 1, 0, hence false.
    m_ordinaryInStoredOrder = std::is_sorted(m_ordinary.begin(), m_ordinary.end());
}

// A text whose code units all lie below U+0100 is kept one byte a unit; the others apart.
void CatalogueViews::storeSearchText(std::uint32_t position, const QString& folded)
{
    // Borrows the buffer of folded without copying, so it must not outlive this call.
    const std::u16string_view units(reinterpret_cast<const char16_t*>(folded.utf16()),
                                    static_cast<size_t>(folded.size()));
    m_narrowStarts.push_back(static_cast<std::uint32_t>(m_narrowTexts.size()));
    if (std::all_of(units.begin(), units.end(), [](char16_t c) { return c < 0x100; })) {
        // Units from 0x80 up may turn negative where char is signed; a reader must go through
        // unsigned char to get them back.
        for (const char16_t c : units)
            m_narrowTexts += static_cast<char>(c);
    } else {
        // Wide texts are numbered on their own, so m_widePositions leads from a wide number back
        // to the article.
        m_wideStarts.push_back(static_cast<std::uint32_t>(m_wideTexts.size()));
        m_widePositions.push_back(position);
        m_wideTexts += units;
        m_wideTexts += u'\n';
    }
    // Written for a wide text too: its narrow slot is then empty, which keeps m_narrowStarts
    // indexed by position. The newline also stops a needle without one from matching across two
    // texts.
    m_narrowTexts += '\n';
}

// Lookups by lower-cased reference (one lower-cased copy per reference, shared).
void CatalogueViews::storeLookups()
{
    std::vector<QString> lowered(m_articles.size());
    m_firstWithPacks.reserve(static_cast<qsizetype>(m_articles.size()));
    for (std::uint32_t at = 0; at < m_articles.size(); ++at) {
        lowered[at] = m_articles[at].ref.toLower();
        // The first article wins when references differ only in case.
        if (!m_firstWithPacks.contains(lowered[at]))
            m_firstWithPacks.insert(lowered[at], at);
    }
    m_firstOrdinary.reserve(static_cast<qsizetype>(m_ordinary.size()));
    m_lastOrdinary.reserve(static_cast<qsizetype>(m_ordinary.size()));
    for (std::uint32_t at : m_ordinary) {
        if (!m_firstOrdinary.contains(lowered[at]))
            m_firstOrdinary.insert(lowered[at], at);
        // insert replaces the earlier value, so the last one stays. Positions 4 then 9 under one
        // reference give first 4, last 9.
        m_lastOrdinary.insert(lowered[at], at);
    }
    const std::vector<Movement>& mouvements = m_snapshot->mouvements;
    // Indices are added in ascending order, so each reference lists its movements as the snapshot
    // does.
    for (size_t i = 0; i < mouvements.size(); ++i)
        m_movementsByRef[mouvements[i].ref.toLower()].push_back(static_cast<std::uint32_t>(i));
}

// The dashboard, over the ordinary views in their list's order.
void CatalogueViews::storeDashboard(const Listing& listing)
{
    DashboardTally tally;
    for (std::uint32_t index : listing.ordinary) {
        const ListedArticle& listed = listing.articles[index];
        tally.addArticle(listed.montantStock, listed.qteStock, listed.prixAchat);
        for (const ListedLine& line : listing.linesOf(listed))
            tally.addLine(line.depotNo, line.kinds.mask());
    }
    m_dashboard = tally.figures();
    m_dashboardTail += ',';
    appendDashboardMembers(m_dashboardTail, m_dashboard, false);
    m_dashboardTail += '}';
}

// The alert rows, made in the ordinary list's order, then put in their own.
void CatalogueViews::storeAlerts(const Listing& listing)
{
    for (std::uint32_t index : listing.ordinary) {
        const ListedArticle& listed = listing.articles[index];
        for (const ListedLine& line : listing.linesOf(listed))
            if (auto row = alertRowOf(listed, line.depotNo, line.depot, line, line.kinds.mask()))
                m_alerts.push_back(std::move(*row));
    }
    // Sort before rendering, so that m_alerts and its text keep the same order.
    sortAlertRows(m_alerts);
    m_alertsTail += ",\"items\":";
    appendAlertRows(m_alertsTail, m_alerts);
    m_alertsTail += '}';
}

// The reports, over the ordinary views in their list's order, in the phone's form (no values).
void CatalogueViews::storeReports(const Listing& listing)
{
    ReportTally tally(m_snapshot->mouvements);
    for (std::uint32_t index : listing.ordinary) {
        const ListedArticle& listed = listing.articles[index];
        tally.addArticle(listed, listed);
        for (const ListedLine& line : listing.linesOf(listed))
            tally.addLine(line.depotNo, line.depot, line, line.kinds.mask());
    }
    m_reportsTail += ',';
    tally.appendMembers(m_reportsTail, false);
    m_reportsTail += '}';
}

// The depots, the labels of the free fields and the reading's meta.
void CatalogueViews::storeDepotsLabelsAndMeta()
{
    const Snapshot& s = *m_snapshot;
    m_depotsTail += ",\"items\":[";
    for (size_t i = 0; i < s.depots.size(); ++i) {
        const DepotInfo& depot = s.depots[i];
        if (i > 0)
            m_depotsTail += ',';
        m_depotsTail += "{\"depot_no\":";
        appendJsonInteger(m_depotsTail, depot.depotNo);
        m_depotsTail += ",\"intitule\":";
        appendJsonText(m_depotsTail, depot.intitule);
        // The same title goes out under two keys; change both together.
        m_depotsTail += ",\"depot\":";
        appendJsonText(m_depotsTail, depot.intitule);
        m_depotsTail += ",\"principal\":";
        m_depotsTail += depot.principal ? "true" : "false";
        m_depotsTail += '}';
    }
    m_depotsTail += "]}";

    m_infoLibresTail += ",\"items\":";
    appendJsonTexts(m_infoLibresTail, s.infoLibreLabels);
    m_infoLibresTail += '}';

    m_metaHead += "\"company\":";
    appendJsonText(m_metaHead, s.company);
    m_metaHead += ",\"societe\":";
    const QByteArray societe = dumpCompact(s.societe.toJson());
    m_metaHead.append(societe.constData(), static_cast<size_t>(societe.size()));
    m_metaHead += ",\"server\":";
    appendJsonText(m_metaHead, s.server);
    m_metaHead += ",\"synced_at\":";
    appendJsonText(m_metaHead, s.syncedAt);
    // Stops just before the number, since an age depends on when it is asked for. Whoever uses
    // this head adds the value and the closing brace.
    m_metaHead += ",\"age_seconds\":";
}

} // namespace mervantole
