/*
 * Folds texts to a plain lower-case form, then selects articles and movements by words, alert,
 * depot, direction and day. The query is split into folded words once per call, and an entry is
 * kept when its own text, folded the same way, contains them all as substrings, in whatever order.
 * Both filters copy the entries that pass and keep the order of the input. An empty or absent
 * criterion filters nothing.
 */
#include "catalogue/search.h"

#include "catalogue/catalogue_detail.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace mervantole {

using namespace catalogue_detail;

// ---- Search and movement filters

namespace {

// Base letter of each accented small letter that searching ignores; all of them lie in U+00E0..U+00FF.
struct AccentTable {
    // Indexed by code unit minus 0xE0, so the 32 entries cover exactly U+00E0..U+00FF.
    std::array<char16_t, 32> base{};
    constexpr AccentTable()
    {
        // The two texts pair up by position and must stay equally long. For example é is at
        // position 6, as is the first e of the plain text, so base[0xE9 - 0xE0], that is base[9],
        // becomes e.
        const std::u16string_view accented = u"àâäáãåéèêëíìîïóòôöõúùûüýÿçñ";
        const std::u16string_view plain = u"aaaaaaeeeeiiiiooooouuuuyycn";
        // Start with each character standing for itself, so that those absent from the accented
        // list, such as ø or ÷, pass through folding unchanged.
        for (size_t i = 0; i < base.size(); ++i)
            base[i] = static_cast<char16_t>(0xE0 + i);
        for (size_t i = 0; i < accented.size(); ++i)
            base[accented[i] - 0xE0] = plain[i];
    }
};

constexpr AccentTable kAccents;

QStringList wordsOf(const QString& query)
{
    const QString folded = foldText(query);
    QStringList words;
    qsizetype start = -1;
    // Runs one step past the end, which counts as a space, so that a word ending the text is
    // closed too. "Vis  M8" folds to "vis  m8": the word open since 0 closes at 3, the one open
    // since 5 closes at 7, and the double space yields no empty word.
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

// Whether the text, folded, holds every word (no word: any text does).
bool holdsEvery(const QStringList& words, const QString& text)
{
    if (words.isEmpty())
        return true;
    // Only the text is folded here; the words must have come through wordsOf, or a capital or
    // accent in them would never match.
    const QString haystack = foldText(text);
    return std::all_of(words.begin(), words.end(),
                       [&haystack](const QString& word) { return haystack.contains(word); });
}

// Fields are joined with single spaces before folding, so a word never matches across two fields.
bool fieldsMatch(const QStringList& words, const QStringList& fields)
{
    return holdsEvery(words, words.isEmpty() ? QString() : fields.join(QLatin1Char(' ')));
}

} // namespace

QString catalogue_detail::searchText(const ArticleFields& view)
{
    QString joined;
    // A capacity estimate only: 16 units for each extra bar code, plus room for the separators. A
    // longer code still fits, at the cost of a reallocation.
    joined.reserve(view.ref.size() + view.designation.size() + view.codeBarre.size() + view.familleNom.size()
                   + view.famille.size() + 16 * (view.codesBarres.size() + 5));
    joined += view.ref;
    joined += u' ';
    joined += view.designation;
    joined += u' ';
    joined += view.codeBarre;
    for (const QString& code : view.codesBarres) {
        joined += u' ';
        joined += code;
    }
    joined += u' ';
    joined += view.familleNom;
    joined += u' ';
    joined += view.famille;
    return joined;
}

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
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        upper = upper || (c >= u'A' && c <= u'Z');
    }
    if (ascii) {
        // Already folded: handing back the same QString shares its data instead of building a new
        // one.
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
    // Ligatures become two letters and change the length, so this comes before the loop below
    // takes its pointer and overwrites units in place.
    if (folded.contains(u'œ'))
        folded.replace(u'œ', QStringLiteral("oe"));
    if (folded.contains(u'æ'))
        folded.replace(u'æ', QStringLiteral("ae"));
    // Every accented letter of the table is a single UTF-16 unit, never half of a surrogate pair,
    // so walking code units replaces whole characters only.
    QChar* target = folded.data();
    for (qsizetype i = 0; i < folded.size(); ++i) {
        const char16_t c = target[i].unicode();
        // The bounds keep the table index within 0..31.
        if (c >= 0xE0 && c <= 0xFF)
            target[i] = QChar(kAccents.base[c - 0xE0]);
    }
    return folded;
}

QStringList searchWords(const QString& query)
{
    return wordsOf(query);
}

bool queryMatches(const QString& query, const QStringList& fields)
{
    return fieldsMatch(wordsOf(query), fields);
}

std::vector<ArticleView> filterItems(const std::vector<ArticleView>& items, const std::optional<QString>& alerte,
                                     std::optional<std::int64_t> depotNo, const QString& query)
{
    // Folded once here rather than for every article.
    const QStringList words = wordsOf(query);
    const bool byAlert = alerte && !alerte->isEmpty();
    std::vector<ArticleView> out;
    for (const ArticleView& view : items) {
        const DepotStock* line = nullptr;
        if (depotNo) {
            // The first line of the wanted depot decides; an article without one is left out,
            // whatever its other criteria.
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
        // The costliest test comes last, and the joined text is not even built when there are no
        // words.
        if (!words.isEmpty() && !holdsEvery(words, searchText(view)))
            continue;
        // With a depot chosen, the result holds the article as seen from that line instead of the
        // whole view.
        out.push_back(line ? view.forDepot(*line) : view);
    }
    return out;
}

QString movementDirection(std::int64_t typeDoc)
{
    // Document types not listed, 15 for example, fall to "autre".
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

QString movementDay(const QString& date)
{
    return date.size() >= 10 ? date.left(10) : QString();
}

bool inDayRange(const QString& date, const QString& from, const QString& to)
{
    const QString day = movementDay(date);
    // An entry without a usable day passes only when both bounds are open.
    if (day.isEmpty())
        return from.isEmpty() && to.isEmpty();
    // Days are compared as text, which follows the calendar only for year-first, zero-padded
    // dates. Cutting the bounds to ten characters as well keeps the last day whole:
    // "2024-03-15T18:00" against an upper bound of "2024-03-15" compares equal and stays.
    if (!from.isEmpty() && QStringView(day).compare(QStringView(from).left(10), Qt::CaseSensitive) < 0)
        return false;
    if (!to.isEmpty() && QStringView(day).compare(QStringView(to).left(10), Qt::CaseSensitive) > 0)
        return false;
    return true;
}

std::vector<Movement> filterMovements(const std::vector<Movement>& mouvements, const QString& dateFrom,
                                      const QString& dateTo, std::optional<std::int64_t> depotNo,
                                      const QString& query, const QString& sens)
{
    const QStringList words = wordsOf(query);
    std::vector<Movement> out;
    for (const Movement& movement : mouvements) {
        if (depotNo && *depotNo != movement.depotNo)
            continue;
        // The direction is derived from the document type and must equal the requested text
        // exactly; an unknown one therefore selects nothing.
        if (!sens.isEmpty() && sens != movementDirection(movement.typeDoc))
            continue;
        if (!inDayRange(movement.dateDoc, dateFrom, dateTo))
            continue;
        // The document's label is searched along with the movement's own fields, so a query can
        // name the kind of document.
        if (!words.isEmpty()
            && !fieldsMatch(words, {movement.ref, movement.designation, movement.piece, movement.depot,
                                    docLabel(movement.typeDoc)}))
            continue;
        out.push_back(movement);
    }
    return out;
}

} // namespace mervantole
