#pragma once

// Small pieces shared by the catalogue's source files; not part of its interface.

#include "core/json_util.h"

#include <QString>

#include <cmath>

namespace mervantole::catalogue_detail {

// Below this, a stock value or a remaining quantity is rounding noise from Sage's decimals.
inline constexpr double kEpsilon = 0.0001;

// An object with room for its keys: the ordered map is a vector, and these objects are built by
// the hundred thousand on every request.
inline Json objectOf(size_t keys)
{
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(keys);
    return out;
}

inline bool usable(double value) { return std::abs(value) > kEpsilon; }

// Ordinal comparison by UTF-16 code unit, as the phone expects its lists sorted.
inline bool textLess(const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; }

} // namespace mervantole::catalogue_detail
