#pragma once

// The alerts of the catalogue: which kinds a depot line is in, their names, and their order of
// severity ("rupture" first). An article is in the kinds of its lines, in order of first appearance.

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

namespace mervantole {

// Alert kinds as bits, the most severe first; a list of kinds is written in this order.
enum AlertKind : std::uint8_t {
    kAlertRupture = 1,
    kAlertSousMinimum = 2,
    kAlertSurstock = 4,
    kAlertReserveSuperieure = 8,
};
// "rupture", "sous_minimum", "surstock", "reserve_superieure" of a set of kinds, in that order.
QStringList alertKindNames(std::uint8_t kinds);

// The kinds of one depot line, in order of severity.
QStringList lineAlerts(double qteStock, double qteReservee, double qteMini, double qteMaxi);
// Severity of an alert kind: "rupture" 0 ... "reserve_superieure" 3, anything else 9.
int alertRank(const QString& kind);
// Most severe kind of the list (the earlier one on a tie), none for an empty list.
std::optional<QString> worst(const QStringList& alertes);

namespace catalogue_detail {

// The kinds' names, by rank.
inline constexpr std::array<const char*, 4> kKindNames = {"rupture", "sous_minimum", "surstock", "reserve_superieure"};

// Kinds in the order a list shows them: up to four, each a rank (an index into kKindNames).
struct KindList {
    std::array<std::uint8_t, 4> kinds{};
    std::uint8_t count = 0;

    void add(std::uint8_t kind)
    {
        for (std::uint8_t i = 0; i < count; ++i)
            if (kinds[i] == kind)
                return;
        kinds[count++] = kind;
    }
    void addAll(const KindList& other)
    {
        for (std::uint8_t i = 0; i < other.count; ++i)
            add(other.kinds[i]);
    }
    std::uint8_t mask() const
    {
        std::uint8_t bits = 0;
        for (std::uint8_t i = 0; i < count; ++i)
            bits |= static_cast<std::uint8_t>(1u << kinds[i]);
        return bits;
    }
    // The most severe kind, or -1 for none.
    int worst() const
    {
        int best = -1;
        for (std::uint8_t i = 0; i < count; ++i)
            if (best < 0 || kinds[i] < best)
                best = kinds[i];
        return best;
    }
    QStringList names() const;
    // The name of the most severe kind, none for none.
    std::optional<QString> worstName() const;
};

// The rule: which kinds one depot line is in, always in order of severity.
inline KindList lineKinds(double qteStock, double qteReservee, double qteMini, double qteMaxi)
{
    KindList list;
    if (qteStock <= 0)
        list.add(0);
    else if (qteMini > 0 && qteStock < qteMini)
        list.add(1);
    if (qteMaxi > 0 && qteStock > qteMaxi)
        list.add(2);
    if (qteReservee > qteStock)
        list.add(3);
    return list;
}

// The kinds named in a list, in its order; names of no kind are left out.
KindList kindsNamed(const QStringList& names);

} // namespace catalogue_detail

} // namespace mervantole
