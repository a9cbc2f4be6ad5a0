/*
 * Answers requests by putting a freshly written age in front of JSON text that build() stored, and
 * finds views and depot lines for counts and deliveries. The article list goes through three
 * steps: keptViews picks the views, runsOf groups neighbours and adds up the bytes to copy, and
 * writeRuns writes them out. Long stored text leaves as raw slices, and an answer holding one also
 * carries this object as its owner. appendMeta leaves the JSON object open, so what follows it has
 * to bring a separator and the closing brace.
 */
#include "catalogue/catalogue_views.h"

#include "catalogue/alert_kinds.h"
#include "catalogue/catalogue_detail.h"
#include "catalogue/search.h"
#include "catalogue/word_finder.h"
#include "core/json_writer.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace mervantole {

using namespace catalogue_detail;

// The LAN API's answers, written from the fragments that build() stored: the reading's age is
// the one part that changes from one request to the next.

namespace {

// Below this, stored text is copied into the answer's own bytes rather than handed out as a slice:
// a slice costs a part of its own to the connection.
constexpr std::size_t kSharedFrom = 64 * 1024;

// Shared by articleAnswer and movementsAnswer, so a movement has the same members in both. It
// writes no separator: the callers put the commas between movements.
void appendMovement(std::string& out, const Movement& m)
{
    out += "{\"date_doc\":";
    appendJsonText(out, m.dateDoc);
    out += ",\"piece\":";
    appendJsonText(out, m.piece);
    out += ",\"domaine\":";
    appendJsonInteger(out, m.domaine);
    out += ",\"type_doc\":";
    appendJsonInteger(out, m.typeDoc);
    out += ",\"libelle\":";
    appendJsonText(out, m.libelle());
    out += ",\"ref\":";
    appendJsonText(out, m.ref);
    out += ",\"designation\":";
    appendJsonText(out, m.designation);
    out += ",\"qte\":";
    appendJsonReal(out, m.qte);
    out += ",\"depot_no\":";
    appendJsonInteger(out, m.depotNo);
    out += ",\"depot\":";
    appendJsonText(out, m.depot);
    out += '}';
}

} // namespace

qsizetype AnswerParts::size() const
{
    qsizetype size = 0;
    for (const QByteArray& part : parts)
        size += part.size();
    return size;
}

QByteArray AnswerParts::joined() const
{
    // A lone part is returned as it is, without copying its bytes; the answers built in this file
    // have one part only when they own all their bytes.
    if (parts.size() == 1)
        return parts.front();
    // Several parts are copied into one buffer, so the result no longer depends on `owner`.
    QByteArray out;
    out.reserve(size());
    for (const QByteArray& part : parts)
        out += part;
    return out;
}

// Opens the object and leaves it open. `before` goes right after the brace, so it is either empty
// or whole members ending with a comma. An age of 42 that is not stale ends the text with
// 42,"stale":false and no brace.
void CatalogueViews::appendMeta(QByteArray& out, MetaStamp stamp, const char* before) const
{
    out += '{';
    out += before;
    out.append(m_metaHead.data(), static_cast<qsizetype>(m_metaHead.size()));
    std::string age;
    appendJsonInteger(age, stamp.ageSeconds);
    out.append(age.data(), static_cast<qsizetype>(age.size()));
    out += stamp.stale ? ",\"stale\":true" : ",\"stale\":false";
}

// `end` is one past the last byte. Nothing is copied, so a caller that lets the slice out must
// also set the answer's `owner`.
QByteArray CatalogueViews::storedSlice(const std::string& text, std::size_t begin, std::size_t end) const
{
    return QByteArray::fromRawData(text.data() + begin, static_cast<qsizetype>(end - begin));
}

AnswerParts CatalogueViews::withMeta(MetaStamp stamp, const std::string& tail) const
{
    AnswerParts answer;
    QByteArray head;
    // A tail of 65,535 bytes is copied behind the head; one of 65,536 becomes a second part.
    const bool shared = tail.size() >= kSharedFrom;
    // The 64 covers what appendMeta adds around the stored head: a brace, at most 20 characters of
    // age and 14 of the stale member.
    head.reserve(static_cast<qsizetype>(m_metaHead.size() + 64 + (shared ? 0 : tail.size())));
    appendMeta(head, stamp, "");
    if (!shared) {
        head.append(tail.data(), static_cast<qsizetype>(tail.size()));
        answer.parts.push_back(std::move(head));
        return answer;
    }
    answer.parts.push_back(std::move(head));
    answer.parts.push_back(storedSlice(tail, 0, tail.size()));
    // Needs this object to be held by a shared_ptr already, as the one build() returns is; the
    // slice would dangle if the views were replaced while the answer is still being sent.
    answer.owner = shared_from_this();
    answer.ownerBytes = memoryBytes();
    return answer;
}

QByteArray CatalogueViews::healthAnswer(MetaStamp stamp) const
{
    QByteArray out;
    out.reserve(static_cast<qsizetype>(m_metaHead.size() + 128));
    appendMeta(out, stamp, "\"status\":\"online\",\"service\":\"MERVANTOLE\",");
    // No stored tail follows here, so the brace that appendMeta opened is closed by hand.
    out += '}';
    return out;
}

// Without `only` the stored text is copied whole; with it, the view is pieced together from its
// own head and tail and the text of that line, which must belong to `a`.
void CatalogueViews::appendArticle(QByteArray& out, const Article& a, const Line* only) const
{
    const char* text = m_fragments.data();
    if (!only) {
        out.append(text + a.begin, static_cast<qsizetype>(a.end - a.begin));
        return;
    }
    // The view seen through one depot line: that line's figures and alerts, and that line alone.
    out.append(text + a.begin, static_cast<qsizetype>(a.figuresBegin - a.begin));
    // Stops before the line's closing brace, as the object goes on. With figuresBegin 1040 and end
    // 1200, the 159 bytes from 1040 to 1198 are copied.
    out.append(text + only->figuresBegin, static_cast<qsizetype>(only->end - 1 - only->figuresBegin));
    out += ",\"depots\":[";
    out.append(text + only->begin, static_cast<qsizetype>(only->end - only->begin));
    out += ']';
    // No comma is written after the bracket, so the stored tail has to start with its own.
    out.append(text + a.tailBegin, static_cast<qsizetype>(a.end - a.tailBegin));
}

// The lines of an article lie side by side in m_lines, so only that stretch is walked. The pointer
// returned stays good as long as the views live; null means the article has no line in that depot.
const CatalogueViews::Line* CatalogueViews::lineOf(const Article& article, std::int64_t depotNo) const
{
    for (std::uint32_t i = article.firstLine; i < article.firstLine + article.lineCount; ++i)
        if (m_lines[i].depotNo == depotNo)
            return &m_lines[i];
    return nullptr;
}

// `words` must not be empty, since the longest one is read without a check; keptViews calls this
// only when there is a word.
std::vector<std::uint32_t> CatalogueViews::matching(const QStringList& words) const
{
    // The longest word is looked for in the whole text (it is likely the rarest); the others only
    // in the views that hold it.
    qsizetype longest = 0;
    for (qsizetype i = 1; i < words.size(); ++i)
        if (words[i].size() > words[longest].size())
            longest = i;
    const std::string_view narrowTexts(m_narrowTexts);
    const std::u16string_view wideTexts(m_wideTexts);
    std::vector<std::uint32_t> found;
    {
        const SearchWord word(words[longest]);
        // A word without a narrow form cannot occur in the one-byte texts, so only the wide ones
        // are scanned for it.
        if (word.hasNarrow)
            scanTexts<char>(narrowTexts, m_narrowStarts, nullptr, word.narrow, found);
        // Kept as an offset and not as an iterator, because the second scan may make `found`
        // reallocate.
        const auto middle = static_cast<std::ptrdiff_t>(found.size());
        scanTexts<char16_t>(wideTexts, m_wideStarts, &m_widePositions, word.wide, found);
        // Both scans append in increasing order, which the merge relies on: narrow hits 2 and 7
        // and a wide hit 5 become 2, 5, 7.
        std::inplace_merge(found.begin(), found.begin() + middle, found.end());
    }
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (i == longest || found.empty())
            continue;
        const SearchWord word(words[i]);
        const WordFinder<char> narrow(word.narrow);
        const WordFinder<char16_t> wide(word.wide);
        // Returning true drops the view. The order of those left does not change, so the result
        // stays increasing.
        std::erase_if(found, [&](std::uint32_t position) {
            // A position listed in m_widePositions has its text in UTF-16 and an empty narrow one,
            // so this must be settled before the narrow text is read.
            const auto w = std::lower_bound(m_widePositions.begin(), m_widePositions.end(), position);
            if (w != m_widePositions.end() && *w == position) {
                const auto k = static_cast<std::size_t>(w - m_widePositions.begin());
                // The 1 taken off leaves out the line feed: starts 10 and 25 give the 14 units
                // from 10 to 23.
                const std::u16string_view text = wideTexts.substr(m_wideStarts[k], m_wideStarts[k + 1] - 1 - m_wideStarts[k]);
                return wide.find(text, 0) == std::u16string_view::npos;
            }
            if (!word.hasNarrow)
                return true;
            const std::string_view text = narrowTexts.substr(m_narrowStarts[position],
                                                             m_narrowStarts[position + 1] - 1 - m_narrowStarts[position]);
            return narrow.find(text, 0) == std::string_view::npos;
        });
    }
    return found;
}

// A view the article list keeps, whole or seen through one depot line.
struct CatalogueViews::Kept {
    // An index into m_articles, whatever list the view was reached through.
    std::uint32_t position;
    // Null for a whole view; otherwise it points into m_lines.
    const Line* line;
};

// Kept views written together: a view seen through one depot line alone, piece by piece; views
// that are neighbours in the stored order as one run of stored text, commas included, a long run
// handed out as a slice of it instead of being copied.
struct CatalogueViews::Run {
    std::size_t first; // in kept
    std::size_t last;  // one past
    // Exact for a run of stored text, which is copied by this length; an upper bound for a view
    // seen through one line.
    std::size_t bytes;
    bool shared;
};

AnswerParts CatalogueViews::articlesAnswer(MetaStamp stamp, const ArticleQuery& query) const
{
    const std::vector<Kept> kept = keptViews(query);
    std::size_t copied = 0;
    const std::vector<Run> runs = runsOf(kept, copied);
    return writeRuns(stamp, kept, runs, copied);
}

// The filters add up: a view must pass the depot, the alert and every word. The result follows the
// order of the list asked for, which runsOf needs to find neighbours.
std::vector<CatalogueViews::Kept> CatalogueViews::keptViews(const ArticleQuery& query) const
{
    const QStringList words = searchWords(query.q);
    // Stays 0 for a name that is no alert kind, and then no view passes: an unknown alert gives an
    // empty list, while an empty one filters nothing.
    std::uint8_t wanted = 0;
    const bool byAlert = query.alerte && !query.alerte->isEmpty();
    if (byAlert) {
        // The place in kKindNames is the bit number, so the third name gives 4; the table's order
        // has to follow the bits of `kinds`.
        for (size_t i = 0; i < kKindNames.size(); ++i)
            if (*query.alerte == QLatin1String(kKindNames[i]))
                wanted = static_cast<std::uint8_t>(1u << i);
    }
    const std::vector<std::uint32_t> found = words.isEmpty() ? std::vector<std::uint32_t>() : matching(words);
    // Where the ordinary list is not in the stored order (equal references sorted apart), the
    // views found are looked up by position instead of being walked in order.
    std::vector<std::uint8_t> matched;
    // `found` is increasing, so it may be walked directly only if the list is too. With an
    // ordinary list of 4, 3, 9 and hits 3 and 4, walking the hits would give 3, 4 where the list
    // wants 4, 3.
    const bool walkFound = !words.isEmpty() && (query.packs || m_ordinaryInStoredOrder);
    if (!words.isEmpty() && !walkFound) {
        matched.assign(m_articles.size(), 0);
        for (std::uint32_t position : found)
            matched[position] = 1;
    }

    std::vector<Kept> kept;
    const auto consider = [&](std::uint32_t position) {
        const Article& a = m_articles[position];
        const Line* line = nullptr;
        if (query.depot) {
            line = lineOf(a, *query.depot);
            if (!line)
                return;
        }
        // With a depot asked for, the line's own alerts decide: an article in alert only in depot
        // 2 is not kept for depot 1.
        if (byAlert && !((line ? line->kinds : a.kinds) & wanted))
            return;
        // Empty when there are no words or when the walk already goes over the views found.
        if (!matched.empty() && !matched[position])
            return;
        kept.push_back({position, line});
    };
    if (walkFound) {
        kept.reserve(found.size());
        // The search covers packs as well, so they are left out here when not asked for.
        for (std::uint32_t position : found)
            if (query.packs || !m_articles[position].isPack)
                consider(position);
    } else if (query.packs) {
        kept.reserve(m_articles.size());
        for (std::uint32_t position = 0; position < m_articles.size(); ++position)
            consider(position);
    } else {
        kept.reserve(m_ordinary.size());
        for (std::uint32_t position : m_ordinary)
            consider(position);
    }
    return kept;
}

std::vector<CatalogueViews::Run> CatalogueViews::runsOf(const std::vector<Kept>& kept, std::size_t& copied) const
{
    std::vector<Run> runs;
    for (std::size_t i = 0; i < kept.size();) {
        std::size_t j = i + 1;
        std::size_t bytes = 0;
        if (kept[i].line) {
            const Article& a = m_articles[kept[i].position];
            const Line& line = *kept[i].line;
            // The line's text counts twice, once for its figures and once as the only depot line;
            // the 16 covers the 12 characters written around it.
            bytes = (a.figuresBegin - a.begin) + (line.end - line.begin) * 2 + (a.end - a.tailBegin) + 16;
        } else {
            // Whole views at positions 4, 5, 6 and 9 make two runs: 4 to 6, then 9 alone.
            while (j < kept.size() && !kept[j].line && kept[j].position == kept[j - 1].position + 1)
                ++j;
            bytes = m_articles[kept[j - 1].position].end - m_articles[kept[i].position].begin;
        }
        const bool shared = !kept[i].line && bytes >= kSharedFrom;
        runs.push_back({i, j, bytes, shared});
        // The extra byte is for the comma between runs; writeRuns takes off the same amounts, so
        // the two must change together.
        copied += (shared ? 0 : bytes) + 1;
        i = j;
    }
    return runs;
}

// `copied`: the bytes of the runs that are copied, plus one a run.
AnswerParts CatalogueViews::writeRuns(MetaStamp stamp, const std::vector<Kept>& kept, const std::vector<Run>& runs,
                                      std::size_t copied) const
{
    AnswerParts answer;
    QByteArray out;
    out.reserve(static_cast<qsizetype>(m_metaHead.size() + copied + 96));
    appendMeta(out, stamp, "");
    std::string total = ",\"total\":";
    appendJsonInteger(total, static_cast<std::int64_t>(kept.size()));
    total += ",\"items\":[";
    out.append(total.data(), static_cast<qsizetype>(total.size()));
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        // Only runs need a comma between them; inside a run the stored text has its own.
        if (r > 0)
            out += ',';
        // What is left to copy after this run. With a copied run of 100 bytes and then a shared
        // one, 102 falls to 1 and then to 0.
        copied -= run.shared ? 1 : run.bytes + 1;
        if (run.shared) {
            // The bytes written so far go out first, which keeps the parts in the order of the
            // text.
            answer.parts.push_back(std::move(out));
            answer.parts.push_back(storedSlice(m_fragments, m_articles[kept[run.first].position].begin,
                                               m_articles[kept[run.last - 1].position].end));
            // A moved-from array is not relied on: a new one takes the bytes after the slice, at
            // least the closing "]}".
            out = QByteArray();
            out.reserve(static_cast<qsizetype>(copied + 16));
        } else if (kept[run.first].line) {
            appendArticle(out, m_articles[kept[run.first].position], kept[run.first].line);
        } else {
            const std::size_t begin = m_articles[kept[run.first].position].begin;
            out.append(m_fragments.data() + begin, static_cast<qsizetype>(run.bytes));
        }
    }
    out += "]}";
    answer.parts.push_back(std::move(out));
    // Copied runs all land in `out`, so a second part means that a slice was handed out and the
    // owner is needed.
    if (answer.parts.size() > 1) {
        answer.owner = shared_from_this();
        answer.ownerBytes = memoryBytes();
    }
    return answer;
}

// The reference is put in lower case here, so the caller may pass it in any case. The answer owns
// all its bytes, however long the article is.
std::optional<QByteArray> CatalogueViews::articleAnswer(MetaStamp stamp, const QString& ref) const
{
    const QString key = ref.toLower();
    const auto found = m_firstWithPacks.constFind(key);
    if (found == m_firstWithPacks.constEnd())
        return std::nullopt;
    const Article& a = m_articles[found.value()];
    // Written before the answer so that its size is known for the reserve; an article without
    // movements gets an empty array.
    std::string moves = ",\"mouvements\":[";
    const auto movements = m_movementsByRef.constFind(a.ref.toLower());
    if (movements != m_movementsByRef.constEnd()) {
        bool first = true;
        for (std::uint32_t i : movements.value()) {
            if (!first)
                moves += ',';
            first = false;
            appendMovement(moves, m_snapshot->mouvements[i]);
        }
    }
    moves += "]}";

    QByteArray out;
    out.reserve(static_cast<qsizetype>(m_metaHead.size() + (a.end - a.begin) + moves.size() + 96));
    appendMeta(out, stamp, "");
    out += ",\"item\":";
    appendArticle(out, a, nullptr);
    out.append(moves.data(), static_cast<qsizetype>(moves.size()));
    return out;
}

// Filters the snapshot's movements anew on each call. The tail is written first so that the answer
// can be reserved in one go.
QByteArray CatalogueViews::movementsAnswer(MetaStamp stamp, const QString& dateFrom, const QString& dateTo,
                                           std::optional<std::int64_t> depotNo, const QString& query,
                                           const QString& sens) const
{
    const std::vector<Movement> found = filterMovements(m_snapshot->mouvements, dateFrom, dateTo, depotNo, query, sens);
    std::string tail = ",\"total\":";
    appendJsonInteger(tail, static_cast<std::int64_t>(found.size()));
    tail += ",\"items\":[";
    for (size_t i = 0; i < found.size(); ++i) {
        if (i > 0)
            tail += ',';
        appendMovement(tail, found[i]);
    }
    tail += "]}";
    QByteArray out;
    out.reserve(static_cast<qsizetype>(m_metaHead.size() + tail.size() + 64));
    appendMeta(out, stamp, "");
    out.append(tail.data(), static_cast<qsizetype>(tail.size()));
    return out;
}

// Unlike articleAnswer, this does not change the case: a reference with capitals must be lowered
// by the caller. The pointer lives as long as the views.
const CatalogueViews::Article* CatalogueViews::firstArticle(const QString& loweredRef) const
{
    const auto found = m_firstOrdinary.constFind(loweredRef);
    return found == m_firstOrdinary.constEnd() ? nullptr : &m_articles[found.value()];
}

// Differs from firstArticle only when several ordinary views share a reference in lower case.
const CatalogueViews::Article* CatalogueViews::lastArticle(const QString& loweredRef) const
{
    const auto found = m_lastOrdinary.constFind(loweredRef);
    return found == m_lastOrdinary.constEnd() ? nullptr : &m_articles[found.value()];
}

// Counts the buffers by capacity, so reserved but unused room is included; the hash tables and the
// snapshot are not.
std::size_t CatalogueViews::memoryBytes() const
{
    std::size_t bytes = m_fragments.capacity() + m_articles.capacity() * sizeof(Article)
        + m_lines.capacity() * sizeof(Line) + m_alerts.capacity() * sizeof(AlertRow)
        + m_dashboardTail.capacity() + m_alertsTail.capacity() + m_reportsTail.capacity() + m_depotsTail.capacity();
    bytes += m_narrowTexts.capacity() + m_narrowStarts.capacity() * sizeof(std::uint32_t)
        + m_wideTexts.capacity() * sizeof(char16_t) + (m_wideStarts.capacity() + m_widePositions.capacity()) * sizeof(std::uint32_t);
    return bytes;
}

} // namespace mervantole
