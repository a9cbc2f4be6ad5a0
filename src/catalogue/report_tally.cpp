/*
 * Accumulates report figures view by view and writes them as JSON text. `addArticle` sets the
 * current family and purchase price, which the following `addLine` calls rely on, so a view's
 * lines must come right after it. Families and depots are found through hash indexes into vectors,
 * in order of first appearance. `appendMembers` then sorts these groups by name and writes them,
 * so it comes after the last view.
 */
#include "catalogue/report_tally.h"

#include "catalogue/alert_kinds.h"
#include "catalogue/catalogue_detail.h"
#include "core/json_writer.h"

#include <algorithm>
#include <utility>

namespace mervantole::catalogue_detail {

double lineValue(const StockFigures& line, double prixAchat)
{
    // With no usable amount, 4 in stock at a purchase price of 2.5 gives 10.
    return usable(line.montantStock) ? line.montantStock : line.qteStock * prixAchat;
}

ReportTally::ReportTally(const std::vector<Movement>& mouvements)
{
    m_moved.reserve(static_cast<qsizetype>(mouvements.size()));
    // Trimmed here and looked up exactly in `addArticle`, so views must carry trimmed references.
    for (const Movement& movement : mouvements)
        m_moved.insert(movement.ref.trimmed());
}

void ReportTally::addArticle(const ArticleFields& article, const StockFigures& totals)
{
    static const QString noFamilyCode = QStringLiteral("—");
    const QString& code = article.famille.isEmpty() ? noFamilyCode : article.famille;
    auto found = m_familyIndex.constFind(code);
    if (found == m_familyIndex.constEnd()) {
        // The first view of a family code gives the family its name; a different name on a later
        // view is ignored.
        m_families.push_back(
            {code, article.familleNom.isEmpty() ? QStringLiteral("Sans famille") : article.familleNom});
        found = m_familyIndex.insert(code, m_families.size() - 1);
    }
    // An index rather than a pointer, since adding a family can move the vector's elements.
    m_family = found.value();
    Family& family = m_families[m_family];
    family.articles += 1;
    family.qte += totals.qteStock;

    m_articles += 1;
    m_sage += totals.montantStock;
    m_prixAchat = article.prixAchat;
    // The 0 is a filler: this list is written without quantities.
    if (article.codesBarres.isEmpty())
        m_sansCode.push_back({article.ref, article.designation, 0});
    // Moved means present in the movements given to the constructor, whatever their date or
    // quantity.
    if (totals.qteStock > 0 && !m_moved.contains(article.ref))
        m_dormants.push_back({article.ref, article.designation, totals.qteStock});
}

void ReportTally::addLine(std::int64_t depotNo, const QString& depot, const StockFigures& figures, std::uint8_t kinds)
{
    const double valeur = lineValue(figures, m_prixAchat);
    m_families[m_family].valeur += valeur;
    // Counts purchase price for every line, even one that has its own amount. For 4 units at 2.5
    // with a usable amount of 12, `valeur` gets 12 and `m_achat` gets 10.
    m_achat += figures.qteStock * m_prixAchat;

    auto found = m_depotIndex.constFind(depotNo);
    if (found == m_depotIndex.constEnd()) {
        Depot entry;
        entry.depotNo = depotNo;
        entry.depot = depot.isEmpty() ? QStringLiteral("Dépôt") : depot;
        m_depots.push_back(std::move(entry));
        found = m_depotIndex.insert(depotNo, m_depots.size() - 1);
    }
    Depot& entry = m_depots[found.value()];
    // Counts lines, so a view with two lines in one depot counts twice there.
    entry.articles += 1;
    entry.qte += figures.qteStock;
    entry.valeur += valeur;
    // `kinds` is a bit mask; a line adds at most 1.
    entry.ruptures += (kinds & kAlertRupture) ? 1 : 0;
}

void ReportTally::sortGroups()
{
    // Stable, so that equal names keep the order in which they first appeared.
    std::stable_sort(m_families.begin(), m_families.end(),
                     [](const Family& a, const Family& b) { return textLess(a.nom, b.nom); });
    std::stable_sort(m_depots.begin(), m_depots.end(),
                     [](const Depot& a, const Depot& b) { return textLess(a.depot, b.depot); });
    // Sorting changed the positions the indexes held. A view added after this would open new
    // groups beside the existing ones, so everything must be added before writing.
    m_familyIndex.clear();
    m_depotIndex.clear();
}

// Writes members separated by commas but no enclosing braces; the caller supplies those, and any
// comma before or after.
void ReportTally::appendMembers(std::string& out, bool withValues)
{
    sortGroups();
    if (withValues) {
        appendValorisation(out);
        out += ',';
    }
    out += "\"familles\":";
    appendFamilies(out, withValues);
    out += ",\"depots\":";
    appendDepots(out, withValues);
    out += ",\"sans_code_barre\":";
    appendListed(out, m_sansCode, false);
    out += ",\"dormants\":";
    appendListed(out, m_dormants, true);
}

void ReportTally::appendValorisation(std::string& out) const
{
    out += "\"valorisation\":{\"montant_stock\":";
    appendJsonReal(out, m_sage);
    out += ",\"valeur_achat\":";
    appendJsonReal(out, m_achat);
    out += ",\"affichee\":";
    // The same test picks the amount and the source named below, so the two always agree. The
    // choice is made on the grand total, while families and depots choose line by line, so their
    // values need not add up to the amount shown.
    appendJsonReal(out, usable(m_sage) ? m_sage : m_achat);
    out += ",\"source\":";
    out += usable(m_sage) ? "\"sage\"" : "\"prix_achat\"";
    out += ",\"articles_suivis\":";
    appendJsonInteger(out, m_articles);
    out += '}';
}

void ReportTally::appendFamilies(std::string& out, bool withValues) const
{
    out += '[';
    for (size_t i = 0; i < m_families.size(); ++i) {
        const Family& family = m_families[i];
        if (i > 0)
            out += ',';
        out += "{\"famille\":";
        appendJsonText(out, family.famille);
        out += ",\"nom\":";
        appendJsonText(out, family.nom);
        out += ",\"articles\":";
        appendJsonInteger(out, family.articles);
        out += ",\"qte\":";
        appendJsonReal(out, family.qte);
        // Leaves the key out altogether instead of writing 0.
        if (withValues) {
            out += ",\"valeur\":";
            appendJsonReal(out, family.valeur);
        }
        out += '}';
    }
    out += ']';
}

void ReportTally::appendDepots(std::string& out, bool withValues) const
{
    out += '[';
    for (size_t i = 0; i < m_depots.size(); ++i) {
        const Depot& depot = m_depots[i];
        if (i > 0)
            out += ',';
        out += "{\"depot_no\":";
        appendJsonInteger(out, depot.depotNo);
        out += ",\"depot\":";
        appendJsonText(out, depot.depot);
        out += ",\"articles\":";
        appendJsonInteger(out, depot.articles);
        out += ",\"qte\":";
        appendJsonReal(out, depot.qte);
        if (withValues) {
            out += ",\"valeur\":";
            appendJsonReal(out, depot.valeur);
        }
        // Written with or without values, as it is a count and not an amount.
        out += ",\"ruptures\":";
        appendJsonInteger(out, depot.ruptures);
        out += '}';
    }
    out += ']';
}

// Entries come out in the order the views were added; unlike families and depots they are not
// sorted here.
void ReportTally::appendListed(std::string& out, const std::vector<Listed>& list, bool withQte)
{
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out += ',';
        out += "{\"ref\":";
        appendJsonText(out, list[i].ref);
        out += ",\"designation\":";
        appendJsonText(out, list[i].designation);
        if (withQte) {
            out += ",\"qte\":";
            appendJsonReal(out, list[i].qte);
        }
        out += '}';
    }
    out += ']';
}

} // namespace mervantole::catalogue_detail
