/*
 * Adds up stock values and alert counts from views and their depot lines, settles which value to
 * show once everything is in, and writes the figures as JSON members without the braces around
 * them.
 */
#include "catalogue/dashboard_tally.h"

#include "catalogue/alert_kinds.h"
#include "catalogue/catalogue_detail.h"
#include "core/json_writer.h"

namespace mervantole::catalogue_detail {

void DashboardTally::addArticle(double montantStock, double qteStock, double prixAchat)
{
    m_counts.articles += 1;
    m_sage += montantStock;
    // Both values are summed side by side, as the choice is made on the totals: 3 units at 2.50
    // add 7.50 here.
    m_achat += qteStock * prixAchat;
}

void DashboardTally::addLine(std::int64_t depotNo, std::uint8_t kinds)
{
    // A set, so a depot met on many lines counts once.
    m_depots.insert(depotNo);
    // A line with two kinds adds one to both counts.
    m_counts.ruptures += (kinds & kAlertRupture) ? 1 : 0;
    m_counts.sousMinimum += (kinds & kAlertSousMinimum) ? 1 : 0;
    m_counts.surstocks += (kinds & kAlertSurstock) ? 1 : 0;
    m_counts.reserves += (kinds & kAlertReserveSuperieure) ? 1 : 0;
}

DashboardFigures DashboardTally::figures() const
{
    DashboardFigures out = m_counts;
    out.depots = static_cast<std::int64_t>(m_depots.size());
    // Value and source test the same sum, so they always agree.
    out.valeur = usable(m_sage) ? m_sage : m_achat;
    out.valeurSource = usable(m_sage) ? QStringLiteral("sage") : QStringLiteral("prix_achat");
    return out;
}

void appendDashboardMembers(std::string& out, const DashboardFigures& figures, bool withValue)
{
    out += "\"articles\":";
    appendJsonInteger(out, figures.articles);
    out += ",\"depots\":";
    appendJsonInteger(out, figures.depots);
    out += ",\"ruptures\":";
    appendJsonInteger(out, figures.ruptures);
    out += ",\"sous_minimum\":";
    appendJsonInteger(out, figures.sousMinimum);
    out += ",\"surstocks\":";
    appendJsonInteger(out, figures.surstocks);
    out += ",\"reserves\":";
    appendJsonInteger(out, figures.reserves);
    if (withValue) {
        out += ",\"valeur\":";
        appendJsonReal(out, figures.valeur);
        out += ",\"valeur_source\":";
        appendJsonText(out, figures.valeurSource);
    }
}

} // namespace mervantole::catalogue_detail
