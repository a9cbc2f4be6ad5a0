/*
 * Derives the displayed data from raw records: article views with depot lines and alerts, packs,
 * totals, reports, filtered lists and the state of deliveries. buildItems groups stock rows by
 * reference, lets _line work out each depot line, combines the lines into views and merges in the
 * packs that _packItems resolves. The aggregate, filter and JSON functions work on such finished
 * views. Reconciliation is separate: it replays documents and deliveries per stock key in date
 * order. Several steps keep pointers or indices into the input vectors, so these must not change
 * during a call.
 */
#include "catalogue/catalogue.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace mervantole {

namespace {

// Below this, a stock value or a remaining quantity is rounding noise from Sage's decimals.
constexpr double kEpsilon = 0.0001;

// These texts are both the output values and the identifiers that alertRank, filterItems and the
// counts compare against, so changing one changes what clients read and send as a filter.
const QString kRupture = QStringLiteral("rupture");
const QString kSousMinimum = QStringLiteral("sous_minimum");
const QString kSurstock = QStringLiteral("surstock");
const QString kReserveSuperieure = QStringLiteral("reserve_superieure");

Json levelJson(const std::optional<QString>& niveau)
{
    // An absent level is written as null, so the key is present either way.
    return niveau ? Json(toStd(*niveau)) : Json(nullptr);
}

// An object with room for its keys: the ordered map is a vector, and these objects are built by
// the hundred thousand on every request.
Json objectOf(size_t keys)
{
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(keys);
    return out;
}

// Compares the absolute value, so a clearly negative amount is usable too; only values close to
// zero are treated as not supplied.
bool usable(double value) { return std::abs(value) > kEpsilon; }

// Ordinal comparison by UTF-16 code unit, as the phone expects its lists sorted.
bool textLess(const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; }

// The stock figures a depot line and an article view share, in their key order.
template <typename Figures>
void putFigures(Json& out, const Figures& f)
{
    // The object keeps insertion order, so these lines fix the order of the keys. writeFigures
    // must list the same keys in the same order for the two forms to give the same bytes.
    out["qte_stock"] = f.qteStock;
    out["qte_reservee"] = f.qteReservee;
    out["qte_commandee"] = f.qteCommandee;
    out["qte_mini"] = f.qteMini;
    out["qte_maxi"] = f.qteMaxi;
    out["montant_stock"] = f.montantStock;
    out["disponible"] = f.disponible;
    out["alertes"] = jsonTextArray(f.alertes);
    out["niveau"] = levelJson(f.niveau);
}

} // namespace

Json DepotStock::toJson() const
{
    // Two keys of its own and the nine from putFigures.
    Json out = objectOf(11);
    out["depot_no"] = depotNo;
    out["depot"] = toStd(depot);
    putFigures(out, *this);
    return out;
}

Json ArticleView::toJson() const
{
    // Eight article keys, the nine from putFigures and five closing ones; adjust the number when a
    // key is added.
    Json out = objectOf(22);
    out["ref"] = toStd(ref);
    out["designation"] = toStd(designation);
    out["famille"] = toStd(famille);
    out["famille_nom"] = toStd(familleNom);
    out["code_barre"] = toStd(codeBarre);
    out["codes_barres"] = jsonTextArray(codesBarres);
    out["prix_achat"] = prixAchat;
    out["prix_vente"] = prixVente;
    putFigures(out, *this);
    Json lines = Json::array();
    for (const DepotStock& line : depots)
        lines.push_back(line.toJson());
    out["depots"] = std::move(lines);
    Json infos = Json::object();
    // A repeated label overwrites the earlier value but keeps its first position, which writeJson
    // reproduces by hand.
    for (const auto& [label, value] : infosLibres)
        infos[toStd(label)] = toStd(value);
    out["infos_libres"] = std::move(infos);
    out["is_pack"] = isPack;
    out["pack_calculable"] = packCalculable;
    Json parts = Json::array();
    for (const NomenclatureLine& part : composants)
        parts.push_back(part.toJson());
    out["composants"] = std::move(parts);
    return out;
}

namespace {
void writeTexts(JsonWriter& writer, const QStringList& texts)
{
    writer.beginArray();
    for (const QString& text : texts)
        writer.value(text);
    writer.endArray();
}

void writeLevel(JsonWriter& writer, const std::optional<QString>& niveau)
{
    if (niveau)
        writer.value(*niveau);
    else
        writer.null();
}

// The streamed counterpart of putFigures; the stock value is left out of the public form.
template <typename Figures>
void writeFigures(JsonWriter& writer, const Figures& f, bool withCosts)
{
    writer.key("qte_stock");
    writer.value(f.qteStock);
    writer.key("qte_reservee");
    writer.value(f.qteReservee);
    writer.key("qte_commandee");
    writer.value(f.qteCommandee);
    writer.key("qte_mini");
    writer.value(f.qteMini);
    writer.key("qte_maxi");
    writer.value(f.qteMaxi);
    // With costs left out the key itself is missing, rather than being present with zero or null.
    if (withCosts) {
        writer.key("montant_stock");
        writer.value(f.montantStock);
    }
    writer.key("disponible");
    writer.value(f.disponible);
    writer.key("alertes");
    writeTexts(writer, f.alertes);
    writer.key("niveau");
    writeLevel(writer, f.niveau);
}
} // namespace

void DepotStock::writeJson(JsonWriter& writer, bool withCosts) const
{
    writer.beginObject();
    writer.key("depot_no");
    writer.value(depotNo);
    writer.key("depot");
    writer.value(depot);
    writeFigures(writer, *this, withCosts);
    writer.endObject();
}

// Writes the keys in the order used by toJson, without an intermediate document. A key added,
// removed or moved in one of the two must be changed in the other as well. The flag is passed on
// to the depot lines, so their stock value disappears together with that of the article.
void ArticleView::writeJson(JsonWriter& writer, bool withCosts) const
{
    writer.beginObject();
    writer.key("ref");
    writer.value(ref);
    writer.key("designation");
    writer.value(designation);
    writer.key("famille");
    writer.value(famille);
    writer.key("famille_nom");
    writer.value(familleNom);
    writer.key("code_barre");
    writer.value(codeBarre);
    writer.key("codes_barres");
    writeTexts(writer, codesBarres);
    if (withCosts) {
        writer.key("prix_achat");
        writer.value(prixAchat);
    }
    writer.key("prix_vente");
    writer.value(prixVente);
    writeFigures(writer, *this, withCosts);
    writer.key("depots");
    writer.beginArray();
    for (const DepotStock& line : depots)
        line.writeJson(writer, withCosts);
    writer.endArray();
    writer.key("infos_libres");
    writer.beginObject();
    // An object keeps one entry per label: a repeated label takes the later value in place.
    for (size_t i = 0; i < infosLibres.size(); ++i) {
        // A writer cannot go back to change a value already written, so duplicates are settled
        // before writing. For a=1, b=2, a=3 the result is a=3, b=2: the first a fixes the place,
        // the last one the value. The nested scans cost quadratic time, which suits short lists.
        const QString& label = infosLibres[i].first;
        bool seenBefore = false;
        for (size_t j = 0; j < i && !seenBefore; ++j)
            seenBefore = infosLibres[j].first == label;
        if (seenBefore)
            continue;
        QString value = infosLibres[i].second;
        for (size_t j = i + 1; j < infosLibres.size(); ++j)
            if (infosLibres[j].first == label)
                value = infosLibres[j].second;
        writer.key(label);
        writer.value(value);
    }
    writer.endObject();
    writer.key("is_pack");
    writer.value(isPack);
    writer.key("pack_calculable");
    writer.value(packCalculable);
    writer.key("composants");
    writer.beginArray();
    // The part is written out field by field here, so its keys must follow what
    // NomenclatureLine::toJson produces.
    for (const NomenclatureLine& part : composants) {
        writer.beginObject();
        writer.key("ref");
        writer.value(part.ref);
        writer.key("component_ref");
        writer.value(part.componentRef);
        writer.key("qte");
        writer.value(part.qte);
        writer.key("variable");
        writer.value(part.variable);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
}

// Article fields come from this view, while figures, alerts and level come from the line. The
// members are copied one by one, so a field added to ArticleView must be added here too or it
// keeps its default in the result.
ArticleView ArticleView::forDepot(const DepotStock& line) const
{
    ArticleView view;
    view.ref = ref;
    view.designation = designation;
    view.famille = famille;
    view.familleNom = familleNom;
    view.codeBarre = codeBarre;
    view.codesBarres = codesBarres;
    view.prixAchat = prixAchat;
    view.prixVente = prixVente;
    view.qteStock = line.qteStock;
    view.qteReservee = line.qteReservee;
    view.qteCommandee = line.qteCommandee;
    view.qteMini = line.qteMini;
    view.qteMaxi = line.qteMaxi;
    view.montantStock = line.montantStock;
    view.disponible = line.disponible;
    view.alertes = line.alertes;
    view.niveau = line.niveau;
    view.depots = {line};
    view.infosLibres = infosLibres;
    view.isPack = isPack;
    view.packCalculable = packCalculable;
    view.composants = composants;
    return view;
}

// Returns the alerts of one depot line, in order of seriousness. The first two exclude each other;
// the other two are tested independently. Stock 12 with maximum 10 and reservation 15 gives
// surstock and reserve_superieure.
QStringList lineAlerts(double qteStock, double qteReservee, double qteMini, double qteMaxi)
{
    QStringList alertes;
    // Zero counts as out of stock, and so does a negative quantity. The minimum is then not
    // reported on top.
    if (qteStock <= 0)
        alertes.append(kRupture);
    else if (qteMini > 0 && qteStock < qteMini)
        alertes.append(kSousMinimum);
    // A maximum of zero means that none is set; without the first test, every positive stock would
    // exceed it.
    if (qteMaxi > 0 && qteStock > qteMaxi)
        alertes.append(kSurstock);
    if (qteReservee > qteStock)
        alertes.append(kReserveSuperieure);
    return alertes;
}

// Gives the order of seriousness used by worst and by the sorting in alertRows; lower comes first.
int alertRank(const QString& kind)
{
    if (kind == kRupture)
        return 0;
    if (kind == kSousMinimum)
        return 1;
    if (kind == kSurstock)
        return 2;
    if (kind == kReserveSuperieure)
        return 3;
    // Behind the known ranks, so an unknown kind never outweighs a known one.
    return 9;
}

// Scans for the lowest rank and returns that alert, or nothing for an empty list. It does not rely
// on the order of the list, which matters for article views, whose alerts are gathered over
// several depots.
std::optional<QString> worst(const QStringList& alertes)
{
    if (alertes.isEmpty())
        return std::nullopt;
    qsizetype best = 0;
    int bestRank = alertRank(alertes.first());
    for (qsizetype i = 1; i < alertes.size(); ++i) {
        const int rank = alertRank(alertes.at(i));
        if (rank < bestRank) {
            best = i;
            bestRank = rank;
        }
    }
    return alertes.at(best);
}

// Builds one complete depot line: the figures are taken over as given, then availability, alerts
// and level are derived from them. The level is computed from the alerts, so the alerts must be
// set first.
DepotStock _line(std::int64_t depotNo, const QString& depot, double qteStock, double qteReservee,
                 double qteCommandee, double qteMini, double qteMaxi, double montantStock)
{
    DepotStock line;
    line.depotNo = depotNo;
    line.depot = depot;
    line.qteStock = qteStock;
    line.qteReservee = qteReservee;
    line.qteCommandee = qteCommandee;
    line.qteMini = qteMini;
    line.qteMaxi = qteMaxi;
    line.montantStock = montantStock;
    // May go below zero, which happens exactly when reserve_superieure is raised: stock 3 and
    // reservation 5 give -2.
    line.disponible = qteStock - qteReservee;
    line.alertes = lineAlerts(qteStock, qteReservee, qteMini, qteMaxi);
    line.niveau = worst(line.alertes);
    return line;
}

namespace {

// Stock rows of one reference, chained through `next` so that grouping costs one hash entry per
// reference and no list per group.
struct RowChain {
    // Both ends are row indices, with -1 for an empty chain. The tail lets buildItems append
    // without walking the chain, and the count lets fillOrdinary reserve the depot list exactly.
    qsizetype head = -1;
    qsizetype tail = -1;
    qsizetype count = 0;
};

// Fills a fresh view in place, so that a view is never moved once built.
void fillOrdinary(ArticleView& view, const ArticleRaw& article, QString ref, const std::vector<StockRaw>& stocks,
                  const RowChain* chain, const std::vector<qsizetype>& next)
{
    view.ref = std::move(ref);
    if (chain) {
        view.depots.reserve(static_cast<size_t>(chain->count));
        // Follows the links from the first row until -1. Appending at the tail made the links run
        // forward, so the depot lines keep the order of the stock rows.
        for (qsizetype i = chain->head; i >= 0; i = next[static_cast<size_t>(i)]) {
            const StockRaw& row = stocks[static_cast<size_t>(i)];
            view.depots.push_back(_line(row.depotNo, row.depot, row.qteStock, row.qteReservee, row.qteCommandee,
                                        row.qteMini, row.qteMaxi, row.montantStock));
        }
    } else {
        view.depots.push_back(_line(0, QStringLiteral("Sans dépôt"), 0, 0, 0, 0, 0, 0));
    }

    // The totals are added onto the view's starting values, so the view must be fresh; filling the
    // same one twice would double its figures.
    for (const DepotStock& line : view.depots) {
        for (const QString& kind : line.alertes) {
            // The article takes the union of its lines' alerts; they are not worked out again from
            // the totals. With 0 in one depot and 20 in another, the article has stock 20 and
            // still carries rupture.
            if (!view.alertes.contains(kind))
                view.alertes.append(kind);
        }
        view.qteStock += line.qteStock;
        view.qteReservee += line.qteReservee;
        view.qteCommandee += line.qteCommandee;
        view.montantStock += line.montantStock;
        view.disponible += line.disponible;
        // Each limit belongs to a depot, so the article shows the largest instead of a sum:
        // maximums 30 and 50 give 50.
        view.qteMini = std::max(view.qteMini, line.qteMini);
        view.qteMaxi = std::max(view.qteMaxi, line.qteMaxi);
    }

    const QString mainCode = article.codeBarre.trimmed();
    if (!mainCode.isEmpty())
        view.codesBarres.append(mainCode);
    for (const QString& code : article.codesBarres) {
        QString trimmed = code.trimmed();
        // The main code was placed first above, so here it is skipped along with blank codes. The
        // list stays empty only when the article has no code at all, which reportsOf uses to find
        // articles without a barcode.
        if (!trimmed.isEmpty() && trimmed != mainCode)
            view.codesBarres.append(std::move(trimmed));
    }

    // Must follow the loop over the depot lines, which fills the alerts it reads.
    view.niveau = worst(view.alertes);
    view.designation = article.designation.trimmed();
    view.famille = article.famille.trimmed();
    view.familleNom = article.familleNom.trimmed();
    view.codeBarre = mainCode;
    view.prixAchat = article.prixAchat;
    view.prixVente = article.prixVente;
    view.infosLibres = article.infosLibres;
}

} // namespace

// Works in three steps: chain the stock rows by reference, sort small entries for ordinary
// articles and packs together, then build or move each view in sorted order. Inactive articles,
// those without stock tracking and those with a blank reference get no ordinary view.
std::vector<ArticleView> buildItems(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                                    bool includePacks, const std::vector<NomenclatureLine>& nomenclature)
{
    // One slot per stock row, holding the index of the next row with the same reference; -1 ends a
    // chain.
    std::vector<qsizetype> next(stocks.size(), -1);
    QHash<QString, RowChain> chains;
    chains.reserve(static_cast<qsizetype>(stocks.size()));
    for (size_t i = 0; i < stocks.size(); ++i) {
        // Looking up a missing reference creates an empty chain. References are trimmed here and
        // on the article side, so padding does not separate them, but differences in case do.
        RowChain& chain = chains[stocks[i].ref.trimmed()];
        const auto index = static_cast<qsizetype>(i);
        // The first row starts the chain; a later one is linked behind the current tail. For rows
        // X, Y, X the chain of X has head 0 and tail 2, with next[0] = 2.
        if (chain.head < 0)
            chain.head = index;
        else
            next[static_cast<size_t>(chain.tail)] = index;
        chain.tail = index;
        ++chain.count;
    }

    // The views are sorted by their keys first and then built straight into their final place:
    // sorting or permuting the views themselves would move every heavy view once more.
    struct Entry {
        QString ref;
        const ArticleRaw* article; // ordinary view to build
        size_t pack;               // else index of a built pack view
    };
    std::vector<ArticleView> packs;
    if (includePacks)
        packs = _packItems(articles, stocks, nomenclature);
    std::vector<Entry> entries;
    entries.reserve(articles.size() + packs.size());
    for (const ArticleRaw& article : articles) {
        if (article.sommeil || !article.suiviStock)
            continue;
        QString ref = article.ref.trimmed();
        if (!ref.isEmpty())
            entries.push_back({std::move(ref), &article, 0});
    }
    // The pack's reference is copied because the view itself is still needed when it is moved into
    // the result. The null article pointer is what tells the building loop that this entry is a
    // pack.
    for (size_t i = 0; i < packs.size(); ++i)
        entries.push_back({packs[i].ref, nullptr, i});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return textLess(a.ref, b.ref); });

    std::vector<ArticleView> items;
    // Reserving the exact number means the vector does not grow while views are added, so views
    // already in place are not moved.
    items.reserve(entries.size());
    for (Entry& entry : entries) {
        if (!entry.article) {
            items.push_back(std::move(packs[entry.pack]));
            continue;
        }
        // The lookup needs the entry's reference, so it comes before the line that moves it into
        // the view. The chain pointer refers into the hash, which must not be modified until the
        // view is filled.
        const auto found = chains.constFind(entry.ref);
        const RowChain* chain = found == chains.constEnd() ? nullptr : &found.value();
        fillOrdinary(items.emplace_back(), *entry.article, std::move(entry.ref), stocks, chain, next);
    }
    return items;
}

// ---- Packs from nomenclature

namespace {

// Component reference to quantity per kit, in order of first insertion.
class Components {
public:
    // Sums repeated components: the same part reached directly and through a nested kit ends up as
    // one entry with the total quantity.
    void add(const QString& ref, double qte)
    {
        if (double* existing = find(ref))
            *existing += qte;
        else
            insert(ref, qte);
    }
    // Replaces instead of summing, so among repeated components the last quantity counts, at the
    // position of the first.
    void set(const QString& ref, double qte)
    {
        if (double* existing = find(ref))
            *existing = qte;
        else
            insert(ref, qte);
    }
    const std::vector<std::pair<QString, double>>& entries() const { return m_entries; }

private:
    // Kits are small: a linear scan wins until a kit is large enough to need an index.
    static constexpr size_t kIndexFrom = 16;

    // Below 16 entries it compares them one after another; from 16 on it relies on m_index. The
    // returned pointer leads into m_entries and is invalid after the next insert, so callers use
    // it at once.
    double* find(const QString& ref)
    {
        if (m_entries.size() < kIndexFrom) {
            for (auto& entry : m_entries) {
                if (entry.first == ref)
                    return &entry.second;
            }
            return nullptr;
        }
        const auto found = m_index.constFind(ref);
        return found == m_index.constEnd() ? nullptr : &m_entries[found.value()].second;
    }
    void insert(const QString& ref, double qte)
    {
        m_entries.emplace_back(ref, qte);
        // The sixteenth entry triggers indexing of all entries so far, because find switches to
        // the index at that same size. Later entries are indexed one by one: the seventeenth is
        // stored with position 16.
        if (m_entries.size() == kIndexFrom) {
            for (size_t i = 0; i < m_entries.size(); ++i)
                m_index.insert(m_entries[i].first, i);
        } else if (m_entries.size() > kIndexFrom) {
            m_index.insert(ref, m_entries.size() - 1);
        }
    }

    // Keeps insertion order, which becomes the order of the component list of a pack; the hash
    // beside it stores positions only.
    std::vector<std::pair<QString, double>> m_entries;
    QHash<QString, size_t> m_index;
};

// The figures of one depot that pack counting needs: its name, and stock minus reservations per
// trimmed component reference.
struct DepotAvailability {
    QString name;
    QHash<QString, double> byRef;
};

// Lookup tables shared by all packs of one _packItems call. They keep pointers to the articles and
// nomenclature lines passed in, so both vectors must outlive the object and stay unchanged. The
// tables are filled in the constructor and only read afterwards.
class PackTables {
public:
    PackTables(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
               const std::vector<NomenclatureLine>& nomenclature)
    {
        m_articles.reserve(static_cast<qsizetype>(articles.size()));
        // If two articles share a trimmed reference, the later one replaces the earlier in the
        // table.
        for (const ArticleRaw& article : articles)
            m_articles.insert(article.ref.trimmed(), &article);
        for (const NomenclatureLine& line : nomenclature)
            m_lines[line.ref.trimmed()].push_back(&line);
        for (const StockRaw& row : stocks) {
            // The first row of a depot creates its entry; the name is overwritten by each further
            // row, so the last one stays.
            DepotAvailability& depot = m_depots[row.depotNo];
            depot.name = row.depot;
            // Rows of the same article and depot add up with their sign: 5 and -2 leave 3.
            // Negative totals are cut to zero later, in packCount.
            depot.byRef[row.ref.trimmed()] += row.qteStock - row.qteReservee;
        }
    }

    // Resolves a kit into its base components; none when any line of it, at any level, is unusable.
    // `visited` holds the kits being expanded on the way down: it bounds the nesting and stops
    // cycles. It is restored before returning, so callers see their own set unchanged.
    std::optional<Components> expand(const QString& ref, std::vector<QString>& visited) const
    {
        // The size is that of the path above this kit, so the tenth nested kit is still expanded
        // and an eleventh is refused. The search refuses a kit that is already on the path, as
        // when A contains B and B contains A.
        if (visited.size() >= kMaxNesting || std::find(visited.begin(), visited.end(), ref) != visited.end())
            return std::nullopt;
        const auto found = m_lines.constFind(ref);
        if (found == m_lines.constEnd() || found->empty())
            return std::nullopt;

        // The kit is on the path only while its lines are being expanded. Two sibling lines may
        // therefore use the same sub-kit without being taken for a cycle.
        visited.push_back(ref);
        std::optional<Components> result = expandLines(found.value(), visited);
        visited.pop_back();
        return result;
    }

    const std::vector<const NomenclatureLine*>* linesOf(const QString& ref) const
    {
        const auto found = m_lines.constFind(ref);
        return found == m_lines.constEnd() ? nullptr : &found.value();
    }

    const std::map<std::int64_t, DepotAvailability>& depots() const { return m_depots; }

private:
    static constexpr size_t kMaxNesting = 10;

    // Adds up the components of one kit and calls expand for a component that is itself a kit. The
    // two functions recurse through each other, and a failure at any depth is passed up, so no
    // partial list comes out.
    std::optional<Components> expandLines(const std::vector<const NomenclatureLine*>& lines,
                                          std::vector<QString>& visited) const
    {
        Components result;
        for (const NomenclatureLine* line : lines) {
            const QString component = line->componentRef.trimmed();
            // A blank component, a quantity of zero or less, or a variable line makes the whole
            // kit impossible to calculate. This also ensures that the quantities packCount divides
            // by are positive.
            if (component.isEmpty() || line->qte <= 0 || line->variable)
                return std::nullopt;
            const ArticleRaw* article = m_articles.value(component, nullptr);
            if (!article || article->sommeil)
                return std::nullopt;
            // A sub-kit is replaced by its parts, multiplied by the number of sub-kits: 2 kits of
            // 3 screws each add 6 screws. If the parent also lists 1 screw directly, the total is
            // 7.
            if (article->nomenclatureType == 2) {
                const std::optional<Components> sub = expand(component, visited);
                if (!sub)
                    return std::nullopt;
                for (const auto& [ref, qte] : sub->entries())
                    result.add(ref, qte * line->qte);
            } else {
                // Without tracked stock there is no quantity to count from, so such a component
                // makes the kit unusable too.
                if (!article->suiviStock)
                    return std::nullopt;
                result.add(component, line->qte);
            }
        }
        return result;
    }

    QHash<QString, const ArticleRaw*> m_articles;
    QHash<QString, std::vector<const NomenclatureLine*>> m_lines;
    // An ordered map, so that the lines of every pack come out by ascending depot number.
    std::map<std::int64_t, DepotAvailability> m_depots;
};

// Requires an article without stock tracking, whereas buildItems takes tracked articles only; the
// same article record therefore cannot yield both an ordinary view and a pack.
bool isPack(const ArticleRaw& article)
{
    return !article.sommeil && !article.suiviStock && article.nomenclatureType == 2;
}

// A pack line has no reservations of its own, so what can be assembled is both its stock and its
// availability. No alerts are set, which keeps packs out of alertRows and the alert counts.
DepotStock packLine(std::int64_t depotNo, const QString& depot, double count)
{
    DepotStock line;
    line.depotNo = depotNo;
    line.depot = depot;
    line.qteStock = count;
    line.disponible = count;
    return line;
}

// Whole packs that the available components of one depot make.
double packCount(const Components& components, const DepotAvailability* depot)
{
    // Starts at infinity so that the first component sets the count and each further one can only
    // lower it.
    double count = std::numeric_limits<double>::infinity();
    for (const auto& [ref, perPack] : components.entries()) {
        // A component missing from the depot counts as zero, and so does one that is reserved
        // beyond its stock.
        const double available = depot ? std::max(0.0, depot->byRef.value(ref, 0.0)) : 0.0;
        // With 10 available at 3 per pack the limit is 3; a second component with 4 available at 2
        // per pack lowers it to 2.
        count = std::min(count, std::floor(available / perPack));
    }
    // Still infinite only when there were no components, and then no pack can be made.
    return std::isinf(count) ? 0.0 : count;
}

} // namespace

// Resolves each pack into base components and counts how many each depot can assemble. A pack that
// cannot be resolved is still returned, with zero counts, its direct components and packCalculable
// false, so the caller can show it.
std::vector<ArticleView> _packItems(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                                    const std::vector<NomenclatureLine>& nomenclature)
{
    std::vector<ArticleView> packs;
    bool anyPack = false;
    for (const ArticleRaw& article : articles)
        anyPack = anyPack || isPack(article);
    // Leaves before the lookup tables are built, since they go through all articles, lines and
    // stock rows.
    if (!anyPack)
        return packs;

    const PackTables tables(articles, stocks, nomenclature);
    std::vector<QString> visited;
    visited.reserve(10);
    for (const ArticleRaw& article : articles) {
        if (!isPack(article))
            continue;
        QString ref = article.ref.trimmed();
        if (ref.isEmpty())
            continue;

        visited.clear();
        // The path has to be empty at the start of each pack, otherwise the depth limit and the
        // cycle test would count kits that are not above it.
        std::optional<Components> resolved = tables.expand(ref, visited);
        const bool calculable = resolved.has_value();
        Components components;
        if (calculable) {
            components = std::move(*resolved);
        } else if (const auto* lines = tables.linesOf(ref)) {
            // Falls back to the pack's own lines, without opening sub-kits. These entries serve
            // for display only; no count is made from them, so zero or negative quantities do no
            // harm here.
            for (const NomenclatureLine* line : *lines)
                components.set(line->componentRef.trimmed(), line->qte);
        }

        ArticleView view;
        if (tables.depots().empty()) {
            // Without any stock row there is no depot to list, so one empty line keeps the depot
            // list from being empty.
            view.depots.push_back(packLine(0, QString(), 0));
        } else {
            view.depots.reserve(tables.depots().size());
            // Counts are made per depot and components are not pooled: if one depot holds only the
            // first part and another only the second, both counts are 0.
            for (const auto& [depotNo, depot] : tables.depots())
                view.depots.push_back(packLine(depotNo, depot.name, calculable ? packCount(components, &depot) : 0.0));
        }
        // Adds whole packs per depot, so 2 in one and 3 in another give 5.
        for (const DepotStock& line : view.depots)
            view.qteStock += line.qteStock;
        view.disponible = view.qteStock;

        for (const auto& [component, qte] : components.entries()) {
            // A blank reference can come only from the fallback above, since expandLines rejects
            // it.
            if (component.isEmpty())
                continue;
            view.composants.push_back(NomenclatureLine{ref, component, qte, false});
        }

        // Moved last, because the component lines built above still copy it.
        view.ref = std::move(ref);
        view.designation = article.designation;
        view.famille = article.famille;
        view.familleNom = article.familleNom;
        view.codeBarre = article.codeBarre;
        view.codesBarres = article.codesBarres;
        // Only the sale price is taken over. The purchase price stays at its default of 0, so
        // packs add nothing to the purchase value and do not count their components a second time.
        view.prixVente = article.prixVente;
        view.infosLibres = article.infosLibres;
        view.isPack = true;
        view.packCalculable = calculable;
        packs.push_back(std::move(view));
    }
    return packs;
}

// ---- Dashboard, alert rows and reports

Json dashboardOf(const std::vector<ArticleView>& items)
{
    // The alert counts are counts of alert rows, that is of depot lines with alerts; counting the
    // lines directly gives the same figures without building and sorting the rows.
    std::int64_t ruptures = 0;
    std::int64_t sousMinimum = 0;
    std::int64_t surstocks = 0;
    std::int64_t reserves = 0;
    double sage = 0;
    double achat = 0;
    std::unordered_set<std::int64_t> depotNumbers;
    for (const ArticleView& view : items) {
        sage += view.montantStock;
        // The alternative valuation, gathered in the same pass because the choice between the two
        // is possible only after all amounts are summed.
        achat += view.qteStock * view.prixAchat;
        for (const DepotStock& line : view.depots) {
            // A set, since the same depot appears in the lines of many articles but counts once.
            depotNumbers.insert(line.depotNo);
            ruptures += line.alertes.contains(kRupture) ? 1 : 0;
            sousMinimum += line.alertes.contains(kSousMinimum) ? 1 : 0;
            surstocks += line.alertes.contains(kSurstock) ? 1 : 0;
            reserves += line.alertes.contains(kReserveSuperieure) ? 1 : 0;
        }
    }

    Json out = objectOf(8);
    out["articles"] = static_cast<std::int64_t>(items.size());
    out["depots"] = static_cast<std::int64_t>(depotNumbers.size());
    out["ruptures"] = ruptures;
    out["sous_minimum"] = sousMinimum;
    out["surstocks"] = surstocks;
    out["reserves"] = reserves;
    // One source is chosen for the whole total: the summed stock amounts unless they come to
    // practically nothing, otherwise quantity times purchase price. valeur_source applies the same
    // test and must stay in step with it.
    out["valeur"] = usable(sage) ? sage : achat;
    out["valeur_source"] = usable(sage) ? "sage" : "prix_achat";
    return out;
}

// Produces one row per depot line that has alerts, so an article with alerts in three depots gives
// three rows. Sorting works on small records that point into the items, and the JSON is built only
// afterwards.
Json alertRows(const std::vector<ArticleView>& items)
{
    struct Row {
        int rank;
        const ArticleView* view;
        const DepotStock* line;
    };
    std::vector<Row> rows;
    for (const ArticleView& view : items) {
        for (const DepotStock& line : view.depots) {
            if (!line.alertes.isEmpty())
                rows.push_back({line.niveau ? alertRank(*line.niveau) : 9, &view, &line});
        }
    }
    // Most serious level first, then designation, then depot name. The designation is compared
    // once and its result reused, as a plain less-than test would need a second comparison to
    // detect equality.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        const int designation = QString::compare(a.view->designation, b.view->designation, Qt::CaseSensitive);
        if (designation != 0)
            return designation < 0;
        return textLess(a.line->depot, b.line->depot);
    });

    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(rows.size());
    for (const Row& row : rows) {
        const DepotStock& line = *row.line;
        Json item = objectOf(11);
        item["niveau"] = levelJson(line.niveau);
        item["ref"] = toStd(row.view->ref);
        item["designation"] = toStd(row.view->designation);
        item["depot"] = toStd(line.depot);
        item["depot_no"] = line.depotNo;
        item["qte"] = line.qteStock;
        item["mini"] = line.qteMini;
        item["maxi"] = line.qteMaxi;
        item["reservee"] = line.qteReservee;
        // The shortfall against the minimum: stock 4 with minimum 10 gives 6. At or above the
        // minimum it is 0, not a negative number.
        if (line.qteStock < line.qteMini)
            item["manquant"] = line.qteMini - line.qteStock;
        else
            item["manquant"] = 0;
        item["alertes"] = jsonTextArray(line.alertes);
        out.push_back(std::move(item));
    }
    return out;
}

// Chooses the source for each line, unlike the totals, which choose once for all. A line with
// amount 0, quantity 2 and purchase price 5 is worth 10 even when other lines carry amounts.
double _valeurLigne(const ArticleView& view, const DepotStock& line)
{
    return usable(line.montantStock) ? line.montantStock : line.qteStock * view.prixAchat;
}

// Gathers family and depot totals in one pass over the views, then sorts and writes them. A second
// pass lists articles without a barcode and articles in stock without a movement among those
// supplied.
Json reportsOf(const std::vector<ArticleView>& items, const std::vector<Movement>& mouvements)
{
    QSet<QString> moved;
    moved.reserve(static_cast<qsizetype>(mouvements.size()));
    for (const Movement& movement : mouvements)
        moved.insert(movement.ref.trimmed());

    struct Family {
        QString famille;
        QString nom;
        std::int64_t articles = 0;
        double qte = 0;
        double valeur = 0;
    };
    struct Depot {
        std::int64_t depotNo = 0;
        QString depot;
        std::int64_t articles = 0;
        double qte = 0;
        double valeur = 0;
        std::int64_t ruptures = 0;
    };
    std::vector<Family> families;
    // Maps a family code to its position in the vector; the vector keeps first-appearance order,
    // which a hash alone would lose. The depots use the same pair of structures.
    QHash<QString, size_t> familyIndex;
    std::vector<Depot> depots;
    QHash<std::int64_t, size_t> depotIndex;
    double sage = 0;
    double achat = 0;
    const QString noFamilyCode = QStringLiteral("—");

    for (const ArticleView& view : items) {
        // Views without a family share one group under the dash, named "Sans famille" unless the
        // first of them carries a name. For each code, the name met first is the one kept.
        const QString& code = view.famille.isEmpty() ? noFamilyCode : view.famille;
        auto familyFound = familyIndex.constFind(code);
        if (familyFound == familyIndex.constEnd()) {
            families.push_back({code, view.familleNom.isEmpty() ? QStringLiteral("Sans famille") : view.familleNom});
            familyFound = familyIndex.insert(code, families.size() - 1);
        }
        // The reference stays valid through the inner loop because only the depot vector grows
        // there.
        Family& family = families[familyFound.value()];
        family.articles += 1;
        family.qte += view.qteStock;

        sage += view.montantStock;
        for (const DepotStock& line : view.depots) {
            // The same amount goes to the family and to the depot, so both breakdowns add up to
            // the same sum. That sum can differ from "affichee", which uses a single source for
            // all lines.
            const double valeur = _valeurLigne(view, line);
            family.valeur += valeur;
            achat += line.qteStock * view.prixAchat;

            auto depotFound = depotIndex.constFind(line.depotNo);
            if (depotFound == depotIndex.constEnd()) {
                Depot entry;
                entry.depotNo = line.depotNo;
                entry.depot = line.depot.isEmpty() ? QStringLiteral("Dépôt") : line.depot;
                depots.push_back(std::move(entry));
                depotFound = depotIndex.insert(line.depotNo, depots.size() - 1);
            }
            // Taken only after a possible push_back, which could move the elements and leave an
            // earlier reference dangling.
            Depot& depot = depots[depotFound.value()];
            depot.articles += 1;
            depot.qte += line.qteStock;
            depot.valeur += valeur;
            depot.ruptures += line.alertes.contains(kRupture) ? 1 : 0;
        }
    }
    // Stable, so that equal names keep the order in which they first appeared.
    std::stable_sort(families.begin(), families.end(),
                     [](const Family& a, const Family& b) { return textLess(a.nom, b.nom); });
    std::stable_sort(depots.begin(), depots.end(),
                     [](const Depot& a, const Depot& b) { return textLess(a.depot, b.depot); });

    Json valorisation = objectOf(5);
    valorisation["montant_stock"] = sage;
    valorisation["valeur_achat"] = achat;
    valorisation["affichee"] = usable(sage) ? sage : achat;
    valorisation["source"] = usable(sage) ? "sage" : "prix_achat";
    valorisation["articles_suivis"] = static_cast<std::int64_t>(items.size());

    Json familles = Json::array();
    for (const Family& family : families) {
        Json entry = objectOf(5);
        entry["famille"] = toStd(family.famille);
        entry["nom"] = toStd(family.nom);
        entry["articles"] = family.articles;
        entry["qte"] = family.qte;
        entry["valeur"] = family.valeur;
        familles.push_back(std::move(entry));
    }
    Json depotList = Json::array();
    for (const Depot& depot : depots) {
        Json entry = objectOf(6);
        entry["depot_no"] = depot.depotNo;
        entry["depot"] = toStd(depot.depot);
        entry["articles"] = depot.articles;
        entry["qte"] = depot.qte;
        entry["valeur"] = depot.valeur;
        entry["ruptures"] = depot.ruptures;
        depotList.push_back(std::move(entry));
    }
    Json sansCode = Json::array();
    Json dormants = Json::array();
    for (const ArticleView& view : items) {
        if (view.codesBarres.isEmpty()) {
            Json entry = objectOf(2);
            entry["ref"] = toStd(view.ref);
            entry["designation"] = toStd(view.designation);
            sansCode.push_back(std::move(entry));
        }
        // Depends on the supplied movements: a shorter period makes more articles dormant. The
        // movement references were trimmed, so the view's reference must be trimmed as well, as
        // buildItems leaves it.
        if (view.qteStock > 0 && !moved.contains(view.ref)) {
            Json entry = objectOf(3);
            entry["ref"] = toStd(view.ref);
            entry["designation"] = toStd(view.designation);
            entry["qte"] = view.qteStock;
            dormants.push_back(std::move(entry));
        }
    }

    Json out = objectOf(5);
    out["valorisation"] = std::move(valorisation);
    out["familles"] = std::move(familles);
    out["depots"] = std::move(depotList);
    out["sans_code_barre"] = std::move(sansCode);
    out["dormants"] = std::move(dormants);
    return out;
}

// ---- Search and movement filters

namespace {

// Base letter of each accented small letter that searching ignores; all of them lie in U+00E0..U+00FF.
struct AccentTable {
    std::array<char16_t, 32> base{};
    constexpr AccentTable()
    {
        const std::u16string_view accented = u"àâäáãåéèêëíìîïóòôöõúùûüýÿçñ";
        const std::u16string_view plain = u"aaaaaaeeeeiiiiooooouuuuyycn";
        // Starts with each character standing for itself, so those without an entry, such as ø or
        // ÷, pass through unchanged.
        for (size_t i = 0; i < base.size(); ++i)
            base[i] = static_cast<char16_t>(0xE0 + i);
        // The two strings are matched by position and must have the same length. For é, U+00E9,
        // slot 9 receives e.
        for (size_t i = 0; i < accented.size(); ++i)
            base[accented[i] - 0xE0] = plain[i];
    }
};

constexpr AccentTable kAccents;

// Folds the query and splits it at white space: "  Vis Écrou " gives "vis" and "ecrou". A blank
// query gives an empty list, which fieldsMatch accepts for any fields.
QStringList wordsOf(const QString& query)
{
    const QString folded = foldText(query);
    QStringList words;
    qsizetype start = -1;
    // Runs one step past the end, treated as a space, so a word at the very end is closed too. The
    // size test comes first and prevents reading beyond the text.
    for (qsizetype i = 0; i <= folded.size(); ++i) {
        const bool space = i == folded.size() || folded.at(i).isSpace();
        if (space && start >= 0) {
            words.append(folded.mid(start, i - start));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return words;
}

// Fields are joined with single spaces before folding, so a word never matches across two fields.
bool fieldsMatch(const QStringList& words, const QStringList& fields)
{
    if (words.isEmpty())
        return true;
    const QString haystack = foldText(fields.join(QLatin1Char(' ')));
    // Every word must occur, in any order and also inside a longer word: "ino vis" finds "Vis
    // inox".
    for (const QString& word : words) {
        if (!haystack.contains(word))
            return false;
    }
    return true;
}

// Lists the texts an article can be found by; the free-form infos and depot names are not among
// them.
QStringList searchFields(const ArticleView& view)
{
    QStringList fields;
    fields.reserve(5 + view.codesBarres.size());
    fields << view.ref << view.designation << view.codeBarre;
    fields.append(view.codesBarres);
    fields << view.familleNom << view.famille;
    return fields;
}

} // namespace

QString foldText(const QString& text)
{
    // Most references, codes and many designations are plain ASCII: lower-case them in one pass,
    // without the full Unicode machinery.
    const QChar* source = text.constData();
    const qsizetype size = text.size();
    bool ascii = true;
    bool upper = false;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = source[i].unicode();
        // The first character outside ASCII decides for the slower path, and the scan can stop
        // there.
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        upper = upper || (c >= u'A' && c <= u'Z');
    }
    if (ascii) {
        // Nothing to change, so the text is returned as it is; with Qt's implicit sharing this
        // copies no characters.
        if (!upper)
            return text;
        QString lowered(size, Qt::Uninitialized);
        QChar* target = lowered.data();
        for (qsizetype i = 0; i < size; ++i) {
            const char16_t c = source[i].unicode();
            target[i] = QChar(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
        }
        return lowered;
    }

    // Full case rules first, so that capital accented letters and Œ, Æ reach their small forms.
    QString folded = text.toLower();
    // The ligatures become two letters, which a table of single characters cannot express, so they
    // are replaced before the table is applied. "Œuvre" is first "œuvre" and then "oeuvre".
    if (folded.contains(u'œ'))
        folded.replace(u'œ', QStringLiteral("oe"));
    if (folded.contains(u'æ'))
        folded.replace(u'æ', QStringLiteral("ae"));
    // Every accented letter of the table is a single UTF-16 unit, never half of a surrogate pair,
    // so walking code units replaces whole characters only.
    QChar* target = folded.data();
    for (qsizetype i = 0; i < folded.size(); ++i) {
        const char16_t c = target[i].unicode();
        // The range test also guards the array: only U+00E0 to U+00FF map to its slots 0 to 31.
        if (c >= 0xE0 && c <= 0xFF)
            target[i] = QChar(kAccents.base[c - 0xE0]);
    }
    return folded;
}

bool queryMatches(const QString& query, const QStringList& fields)
{
    return fieldsMatch(wordsOf(query), fields);
}

// Combines the depot, alert and text filters and keeps the order of the items. With a depot given,
// the result holds views narrowed to that depot's line, and articles without such a line are
// dropped. An absent or empty alert and a blank query do not restrict anything.
std::vector<ArticleView> filterItems(const std::vector<ArticleView>& items, const std::optional<QString>& alerte,
                                     std::optional<std::int64_t> depotNo, const QString& query)
{
    const QStringList words = wordsOf(query);
    const bool byAlert = alerte && !alerte->isEmpty();
    std::vector<ArticleView> out;
    for (const ArticleView& view : items) {
        const DepotStock* line = nullptr;
        if (depotNo) {
            for (const DepotStock& candidate : view.depots) {
                if (candidate.depotNo == *depotNo) {
                    line = &candidate;
                    break;
                }
            }
            if (!line)
                continue;
        }
        // Decided on the source view, so that only the views kept are copied.
        const QStringList& alertes = line ? line->alertes : view.alertes;
        if (byAlert && !alertes.contains(*alerte))
            continue;
        if (!fieldsMatch(words, searchFields(view)))
            continue;
        out.push_back(line ? view.forDepot(*line) : view);
    }
    return out;
}

// Groups document type codes by their effect on stock. The returned texts are what filterMovements
// compares with its direction argument, so they must match what callers send.
QString movementDirection(std::int64_t typeDoc)
{
    switch (typeDoc) {
    case 4: case 5: case 13: case 16: case 17: case 20:
        return QStringLiteral("entree");
    case 3: case 6: case 7: case 14: case 21: case 22: case 30:
        return QStringLiteral("sortie");
    case 23:
        return QStringLiteral("virement");
    default:
        return QStringLiteral("autre");
    }
}

// Takes the first ten characters as the day. A shorter text counts as having no day at all, not as
// a partial one.
QString movementDay(const QString& date)
{
    return date.size() >= 10 ? date.left(10) : QString();
}

// Both bounds are inclusive and an empty one is open. The days are compared as text, which gives
// calendar order only for fixed-width dates written year first.
bool inDayRange(const QString& date, const QString& from, const QString& to)
{
    const QString day = movementDay(date);
    // Without a usable day a movement passes only when no bound is set.
    if (day.isEmpty())
        return from.isEmpty() && to.isEmpty();
    // The bound is cut to ten characters too, so one that carries a time still covers its whole
    // day.
    if (!from.isEmpty() && QStringView(day).compare(QStringView(from).left(10), Qt::CaseSensitive) < 0)
        return false;
    if (!to.isEmpty() && QStringView(day).compare(QStringView(to).left(10), Qt::CaseSensitive) > 0)
        return false;
    return true;
}

// Keeps the movements that pass every filter given, in input order. The text search comes last
// because it has to join and fold several fields, while the earlier tests are cheap.
std::vector<Movement> filterMovements(const std::vector<Movement>& mouvements, const QString& dateFrom,
                                      const QString& dateTo, std::optional<std::int64_t> depotNo,
                                      const QString& query, const QString& sens)
{
    const QStringList words = wordsOf(query);
    std::vector<Movement> out;
    for (const Movement& movement : mouvements) {
        if (depotNo && *depotNo != movement.depotNo)
            continue;
        if (!sens.isEmpty() && sens != movementDirection(movement.typeDoc))
            continue;
        if (!inDayRange(movement.dateDoc, dateFrom, dateTo))
            continue;
        // The explicit test for words avoids building the field list when there is nothing to
        // search for.
        if (!words.isEmpty()
            && !fieldsMatch(words, {movement.ref, movement.designation, movement.piece, movement.depot,
                                    docLabel(movement.typeDoc)}))
            continue;
        out.push_back(movement);
    }
    return out;
}

// ---- Delivery reconciliation

Json Livraison::toJson() const
{
    Json out = objectOf(10);
    out["id"] = id;
    out["ref"] = toStd(ref);
    out["designation"] = toStd(designation);
    out["qte"] = qte;
    out["depot_no"] = depotNo;
    out["depot"] = toStd(depot);
    out["date_livraison"] = toStd(dateLivraison);
    out["auteur"] = toStd(auteur);
    out["statut"] = toStd(statut);
    out["cloture"] = toStd(cloture);
    return out;
}

// Identifies an article in a depot: " Ab1 " in depot 4 gives "ab1|4". Case and padding are
// ignored, so deliveries and movements that spell a reference differently still meet.
QString stockKey(const QString& ref, std::int64_t depotNo)
{
    return ref.trimmed().toLower() + QLatin1Char('|') + QString::number(depotNo);
}

namespace {

// The numbers decide the order of events with the same date text: supplies first, then invoices,
// then deliveries. A delivery is thus not closed by a document with the same stamp, only by a
// later one.
enum class EventKind { Appro = 0, Facture = 1, Suivi = 2 };

struct Event {
    QString date;
    EventKind kind;
    double qte;
    std::int64_t id;
    size_t delivery; // index into the delivery list, for "suivi" events
};

// A delivery waiting in the queue, with the quantity that invoices have not covered yet.
struct _Pending {
    size_t delivery;
    double remaining;
};

// Selects the documents that can close a delivery. This is narrower than movementDirection: types
// 4, 5, 14, 22 and 23 have a direction but no effect here.
std::optional<EventKind> documentKind(std::int64_t typeDoc)
{
    switch (typeDoc) {
    case 13: case 16: case 17: case 20:
        return EventKind::Appro;
    case 3: case 6: case 7: case 21: case 30:
        return EventKind::Facture;
    default:
        return std::nullopt;
    }
}

// Cut to a common length so that longer stamps compare equal when they agree up to that point. A
// text holding only the day sorts before one with the same day and a time.
QString eventDate(const QString& date) { return date.left(19); }

const QString kReprise = QStringLiteral("reprise");

// One first-in, first-out walk of the events of a stock key; returns delivery index -> closing kind.
QHash<size_t, QString> walk(const std::vector<Event>& events)
{
    QHash<size_t, QString> closed;
    std::vector<_Pending> queue;
    size_t first = 0; // queue[first..] are still pending
    for (const Event& event : events) {
        switch (event.kind) {
        case EventKind::Suivi:
            queue.push_back({event.delivery, event.qte});
            break;
        case EventKind::Appro:
            // A supply closes everything still pending, whatever its quantity; only invoices are
            // counted off against quantities.
            for (size_t i = first; i < queue.size(); ++i)
                closed.insert(queue[i].delivery, QStringLiteral("approvisionnement"));
            queue.clear();
            first = 0;
            break;
        case EventKind::Facture: {
            double rest = event.qte;
            // Invoices use up the oldest deliveries first. With 5 and 3 pending, an invoice of 6
            // closes the first and leaves 2 on the second; a further invoice of 2 closes that one.
            // What remains of an invoice once the queue is empty is dropped and does not count for
            // later deliveries.
            while (first < queue.size() && rest > kEpsilon) {
                _Pending& pending = queue[first];
                const double covered = rest <= pending.remaining ? rest : pending.remaining;
                rest -= covered;
                pending.remaining -= covered;
                // The tolerance closes a delivery when rounding leaves a tiny remainder, which
                // would otherwise keep it open.
                if (pending.remaining <= kEpsilon) {
                    closed.insert(pending.delivery, QStringLiteral("facture"));
                    ++first;
                }
            }
            break;
        }
        }
    }
    return closed;
}

} // namespace

// Groups deliveries and relevant documents by stock key, replays each group in date order, and
// returns the deliveries in input order with updated status. Deliveries are tracked by their index
// in the input, so equal ids do not mix them up.
std::vector<Livraison> reconcileDeliveries(const std::vector<Livraison>& livraisons,
                                           const std::vector<Movement>& mouvements)
{
    // Deliveries and movements grouped by stock key, each group in input order.
    QHash<QString, size_t> groupOf;
    std::vector<std::vector<size_t>> deliveryGroups;
    for (size_t i = 0; i < livraisons.size(); ++i) {
        const QString key = stockKey(livraisons[i].ref, livraisons[i].depotNo);
        auto found = groupOf.constFind(key);
        if (found == groupOf.constEnd()) {
            deliveryGroups.emplace_back();
            found = groupOf.insert(key, deliveryGroups.size() - 1);
        }
        deliveryGroups[found.value()].push_back(i);
    }
    // Created once all delivery groups are known, so both lists share the same positions.
    // Movements whose key has no delivery are ignored.
    std::vector<std::vector<const Movement*>> movementGroups(deliveryGroups.size());
    if (!deliveryGroups.empty()) {
        for (const Movement& movement : mouvements) {
            // Movements without a positive quantity or a closing role are left out here, which is
            // why the kind can be dereferenced without a test below.
            if (movement.qte <= 0 || !documentKind(movement.typeDoc))
                continue;
            const auto found = groupOf.constFind(stockKey(movement.ref, movement.depotNo));
            if (found != groupOf.constEnd())
                movementGroups[found.value()].push_back(&movement);
        }
    }

    QHash<size_t, QString> closing;
    for (size_t g = 0; g < deliveryGroups.size(); ++g) {
        std::vector<Event> events;
        events.reserve(movementGroups[g].size() + deliveryGroups[g].size());
        for (const Movement* movement : movementGroups[g])
            events.push_back({eventDate(movement->dateDoc), *documentKind(movement->typeDoc), movement->qte, 0, 0});
        for (size_t index : deliveryGroups[g]) {
            const Livraison& livraison = livraisons[index];
            events.push_back({eventDate(livraison.dateLivraison), EventKind::Suivi, livraison.qte, livraison.id, index});
        }
        // Documents all carry id 0, so those with equal date and kind tie and the stable sort
        // keeps their input order. Deliveries of the same moment are ordered by id.
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
            const int byDate = QString::compare(a.date, b.date, Qt::CaseSensitive);
            if (byDate != 0)
                return byDate < 0;
            if (a.kind != b.kind)
                return a.kind < b.kind;
            return a.id < b.id;
        });

        // Every recorded delivery takes part in the walk, taken up or not: an older delivery is
        // served first by the documents of the window, as the phone has always shown it.
        const QHash<size_t, QString> closed = walk(events);
        // Each delivery belongs to exactly one group, so results from different groups never
        // overwrite each other, and the hash's iteration order does not matter.
        for (auto it = closed.cbegin(); it != closed.cend(); ++it)
            closing.insert(it.key(), it.value());
    }

    std::vector<Livraison> out;
    out.reserve(livraisons.size());
    for (size_t i = 0; i < livraisons.size(); ++i) {
        Livraison livraison = livraisons[i];
        const auto found = closing.constFind(i);
        if (found != closing.constEnd()) {
            livraison.statut = kReprise;
            livraison.cloture = found.value();
        } else if (livraison.statut != kReprise) {
            // Reached when nothing closed the delivery and it was not already taken up; an old
            // closing reason is cleared. A delivery already marked "reprise" keeps its status and
            // reason even when the supplied movements no longer contain the document behind it.
            livraison.statut = QStringLiteral("ouverte");
            livraison.cloture = QString();
        }
        out.push_back(std::move(livraison));
    }
    return out;
}

} // namespace mervantole
