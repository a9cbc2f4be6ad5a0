/*
 * Turns alert kinds between their three forms: bits of a mask, ranks in a KindList, and names in a
 * QStringList. A rank is both the index into kKindNames and the bit's position, so the order of
 * that array decides severity everywhere here. Names go out through one shared table and come back
 * through alertRank, which the list functions build on.
 */
#include "catalogue/alert_kinds.h"

namespace mervantole {

using namespace catalogue_detail;

namespace {

// The names as shared texts: a list of them copies no characters.
const std::array<QString, 4>& kindTexts()
{
    // Built once, on the first call; later calls hand out the same four strings.
    static const std::array<QString, 4> texts = {
        QString::fromLatin1(kKindNames[0]), QString::fromLatin1(kKindNames[1]), QString::fromLatin1(kKindNames[2]),
        QString::fromLatin1(kKindNames[3])};
    return texts;
}

} // namespace

QStringList alertKindNames(std::uint8_t kinds)
{
    QStringList names;
    // Mask 5 has bits 0 and 2 set, giving "rupture" then "surstock".
    for (size_t i = 0; i < kKindNames.size(); ++i)
        if (kinds & (1u << i))
            names.push_back(kindTexts()[i]);
    return names;
}

QStringList lineAlerts(double qteStock, double qteReservee, double qteMini, double qteMaxi)
{
    return lineKinds(qteStock, qteReservee, qteMini, qteMaxi).names();
}

int alertRank(const QString& kind)
{
    for (size_t i = 0; i < kKindNames.size(); ++i)
        if (kind == kindTexts()[i])
            return static_cast<int>(i);
    return 9;
}

std::optional<QString> worst(const QStringList& alertes)
{
    if (alertes.isEmpty())
        return std::nullopt;
    qsizetype best = 0;
    int bestRank = alertRank(alertes.first());
    for (qsizetype i = 1; i < alertes.size(); ++i) {
        const int rank = alertRank(alertes.at(i));
        // Strictly less, so the earlier of two equals stays. An unknown name ranks 9 and wins only
        // when no known kind is in the list.
        if (rank < bestRank) {
            best = i;
            bestRank = rank;
        }
    }
    return alertes.at(best);
}

namespace catalogue_detail {

QStringList KindList::names() const
{
    QStringList out;
    out.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i)
        out.push_back(kindTexts()[kinds[i]]);
    return out;
}

std::optional<QString> KindList::worstName() const
{
    const int rank = worst();
    if (rank < 0)
        return std::nullopt;
    return kindTexts()[static_cast<size_t>(rank)];
}

KindList kindsNamed(const QStringList& names)
{
    KindList list;
    for (const QString& name : names) {
        const int rank = alertRank(name);
        // Drops the 9 of unknown names, which would index past the four names; add skips repeats,
        // so the list can't outgrow its array.
        if (rank < static_cast<int>(kKindNames.size()))
            list.add(static_cast<std::uint8_t>(rank));
    }
    return list;
}

} // namespace catalogue_detail

} // namespace mervantole
