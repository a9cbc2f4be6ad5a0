#pragma once

// Searching articles and filtering movements: folded texts, words, depots, days.

#include "catalogue/article_view.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace mervantole {

// ---- Search and movement filters

std::vector<ArticleView> filterItems(const std::vector<ArticleView>& items, const std::optional<QString>& alerte,
                                     std::optional<std::int64_t> depotNo, const QString& query);
bool queryMatches(const QString& query, const QStringList& fields);
// The folded words of a query, as searching looks for them.
QStringList searchWords(const QString& query);
// Lower case, ligatures spelt out, French accents dropped: what searching compares.
QString foldText(const QString& text);
// "entree", "sortie", "virement" or "autre".
QString movementDirection(std::int64_t typeDoc);
std::vector<Movement> filterMovements(const std::vector<Movement>& mouvements, const QString& dateFrom,
                                      const QString& dateTo, std::optional<std::int64_t> depotNo = {},
                                      const QString& query = {}, const QString& sens = {});
// Inclusive range of days; empty bounds are open.
bool inDayRange(const QString& date, const QString& from, const QString& to);
// The first ten characters of a date text, or the empty text when it is shorter.
QString movementDay(const QString& date);

namespace catalogue_detail {

// What searching looks in: the fields of a view joined by single spaces, so that a word never
// matches across two of them; searched once folded.
QString searchText(const ArticleFields& view);

} // namespace catalogue_detail

} // namespace mervantole
