#pragma once

// What every answer about one snapshot needs, computed once when the held snapshot is replaced and
// then shared read-only between the LAN API and the window:
//
//     std::shared_ptr<const CatalogueViews> views = CatalogueViews::build(snapshot);
//     views->dashboard().ruptures;             // the dashboard's figures
//     for (const AlertRow& row : views->alerts()) ...   // the alert list, in its order
//
// The object is immutable after build() and never refers to anything it does not hold (it keeps
// the snapshot alive), so any number of readers may keep it while a newer one replaces it.
//
// The answers that depend on the snapshot only (dashboard, depots, labels, alerts, reports, the
// article lists) are written once as JSON text and served as stored bytes; the few members that
// change with the clock (the age of the reading) are passed in by the caller. The article views
// are kept as their public JSON text plus what searching and filtering need (folded search texts,
// alert kinds, depot numbers), so a search copies the text of the views it keeps and never
// rebuilds or reserialises a view. The views, the dashboard, the alert rows and the reports are
// written from the catalogue's listing (listing.h) by the same writers and tallies as buildItems,
// dashboardOf, alertRows and reportsOf use.

#include "catalogue/alert_kinds.h"
#include "catalogue/alert_rows.h"
#include "catalogue/dashboard_tally.h"
#include "core/models.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervantole {

namespace catalogue_detail {
struct Listing;
}

// The age members of an answer: they change with the clock, so the caller gives them.
struct MetaStamp {
    std::int64_t ageSeconds = 0;
    bool stale = false;
};

// An answer in parts, in order: bytes written for this request, then slices of the text the
// views stored, handed out without copying. Such a slice is a raw view (QByteArray::fromRawData)
// of memory that `owner` keeps alive: whoever keeps a part keeps `owner` as long.
struct AnswerParts {
    std::vector<QByteArray> parts;
    std::shared_ptr<const void> owner;
    std::size_t ownerBytes = 0; // what `owner` holds

    qsizetype size() const;
    QByteArray joined() const;
};

// The article list's parameters (`/api/v1/articles`).
struct ArticleQuery {
    bool packs = false;
    std::optional<QString> alerte;
    std::optional<std::int64_t> depot;
    QString q;
};

class CatalogueViews : public std::enable_shared_from_this<CatalogueViews> {
public:
    // One depot line of an article, as counts and deliveries read it.
    struct Line {
        std::int64_t depotNo = 0;
        QString depot;
        double qteStock = 0;
        std::uint8_t kinds = 0;
        // Its public JSON text within the fragments, and where its figures start in it; the
        // figures end one byte before `end` (the closing brace).
        std::size_t begin = 0;
        std::size_t figuresBegin = 0;
        std::size_t end = 0;
    };
    // One article view (or pack).
    struct Article {
        QString ref;
        QString designation;
        std::uint32_t firstLine = 0;
        std::uint32_t lineCount = 0;
        std::uint8_t kinds = 0;
        bool isPack = false;
        // Its public JSON text within the fragments: head up to the figures, the figures, the
        // depot lines, and the tail from "infos_libres" on.
        std::size_t begin = 0;
        std::size_t figuresBegin = 0;
        std::size_t figuresEnd = 0;
        std::size_t tailBegin = 0;
        std::size_t end = 0;
    };

    // Builds everything at once; `snapshot` must not be null.
    static std::shared_ptr<const CatalogueViews> build(std::shared_ptr<const Snapshot> snapshot);

    const Snapshot& snapshot() const { return *m_snapshot; }
    const std::shared_ptr<const Snapshot>& sharedSnapshot() const { return m_snapshot; }
    // The reading's stamp read as local time; invalid when it does not read as a date.
    const QDateTime& readAt() const { return m_readAt; }

    // ---- For the window
    const DashboardFigures& dashboard() const { return m_dashboard; }
    const std::vector<AlertRow>& alerts() const { return m_alerts; }

    // ---- Whole answers of the LAN API, the reading's meta first
    // `/health`: status and service, then the meta.
    QByteArray healthAnswer(MetaStamp stamp) const;
    AnswerParts dashboardAnswer(MetaStamp stamp) const { return withMeta(stamp, m_dashboardTail); }
    AnswerParts depotsAnswer(MetaStamp stamp) const { return withMeta(stamp, m_depotsTail); }
    AnswerParts infoLibresAnswer(MetaStamp stamp) const { return withMeta(stamp, m_infoLibresTail); }
    AnswerParts alertsAnswer(MetaStamp stamp) const { return withMeta(stamp, m_alertsTail); }
    AnswerParts reportsAnswer(MetaStamp stamp) const { return withMeta(stamp, m_reportsTail); }
    AnswerParts articlesAnswer(MetaStamp stamp, const ArticleQuery& query) const;
    // One article (packs included) with its movements; none when no view has that reference
    // (compared in lower case).
    std::optional<QByteArray> articleAnswer(MetaStamp stamp, const QString& ref) const;
    QByteArray movementsAnswer(MetaStamp stamp, const QString& dateFrom, const QString& dateTo,
                               std::optional<std::int64_t> depotNo, const QString& query, const QString& sens) const;

    // ---- Lookups for counts and deliveries (ordinary views, packs left out)
    // The first, or the last, view in list order whose reference is `ref` in lower case.
    const Article* firstArticle(const QString& loweredRef) const;
    const Article* lastArticle(const QString& loweredRef) const;
    const Line* lineOf(const Article& article, std::int64_t depotNo) const;

    // ---- The parts, for tests and benchmarks
    const std::vector<Article>& articles() const { return m_articles; }
    const std::vector<std::uint32_t>& ordinaryOrder() const { return m_ordinary; }
    const std::string& fragments() const { return m_fragments; }
    std::size_t memoryBytes() const;

private:
    CatalogueViews() = default;
    // The steps of build(), in order.
    void storeArticles(const catalogue_detail::Listing& listing);
    void storeSearchText(std::uint32_t position, const QString& folded);
    void storeLookups();
    void storeDashboard(const catalogue_detail::Listing& listing);
    void storeAlerts(const catalogue_detail::Listing& listing);
    void storeReports(const catalogue_detail::Listing& listing);
    void storeDepotsLabelsAndMeta();

    // The steps of articlesAnswer().
    struct Kept;
    struct Run;
    std::vector<Kept> keptViews(const ArticleQuery& query) const;
    std::vector<Run> runsOf(const std::vector<Kept>& kept, std::size_t& copied) const;
    AnswerParts writeRuns(MetaStamp stamp, const std::vector<Kept>& kept, const std::vector<Run>& runs,
                          std::size_t copied) const;

    AnswerParts withMeta(MetaStamp stamp, const std::string& tail) const;
    // The positions in m_articles whose search text holds every word, in increasing order.
    std::vector<std::uint32_t> matching(const QStringList& words) const;
    // A raw view of stored text, valid while this object lives.
    QByteArray storedSlice(const std::string& text, std::size_t begin, std::size_t end) const;
    void appendMeta(QByteArray& out, MetaStamp stamp, const char* before) const;
    void appendArticle(QByteArray& out, const Article& article, const Line* only) const;

    std::shared_ptr<const Snapshot> m_snapshot;
    QDateTime m_readAt;
    DashboardFigures m_dashboard;
    std::vector<AlertRow> m_alerts;

    std::string m_metaHead; // "company":…,"age_seconds":
    std::string m_dashboardTail;
    std::string m_depotsTail;
    std::string m_infoLibresTail;
    std::string m_alertsTail;
    std::string m_reportsTail;

    // Every view's public JSON text, in the order of the list with packs, each followed by a comma
    // but the last: a run of neighbours in that order is one slice of the list's items.
    std::string m_fragments;
    // Every view's folded search text in the same order, each followed by a line feed (a word of a
    // query never holds white space, so no match spans two views). A text whose code units all lie
    // below U+0100 is kept one byte a unit (Latin-1): half the bytes to scan, the same comparison.
    // The few others are left empty there and kept in UTF-16 apart, with their positions.
    std::string m_narrowTexts;
    std::vector<std::uint32_t> m_narrowStarts; // one per view, then the end
    std::u16string m_wideTexts;
    std::vector<std::uint32_t> m_wideStarts;   // one per wide text, then the end
    std::vector<std::uint32_t> m_widePositions; // increasing
    std::vector<Article> m_articles;       // packs included, in the list's order
    std::vector<std::uint32_t> m_ordinary; // ordinary views in their own list's order
    bool m_ordinaryInStoredOrder = true;   // m_ordinary increasing
    std::vector<Line> m_lines;
    QHash<QString, std::uint32_t> m_firstWithPacks;
    QHash<QString, std::uint32_t> m_firstOrdinary;
    QHash<QString, std::uint32_t> m_lastOrdinary;
    QHash<QString, std::vector<std::uint32_t>> m_movementsByRef; // lower-cased reference
};

} // namespace mervantole
