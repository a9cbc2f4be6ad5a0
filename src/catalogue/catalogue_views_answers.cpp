#include "catalogue/catalogue_views.h"

#include "catalogue/catalogue_detail.h"
#include "catalogue/search.h"
#include "catalogue/view_fragments.h"
#include "core/json_writer.h"

#include <algorithm>
#include <array>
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

std::u16string_view textView(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// Horspool's search over UTF-16 code units, exactly as QString::contains compares them (case and
// all), with the skip table indexed by a code unit's low byte: units that share it share the
// smallest skip, which only makes some skips shorter, never wrong.
class WordFinder {
public:
    explicit WordFinder(std::u16string_view word)
        : m_word(word)
    {
        m_skip.fill(word.size());
        for (std::size_t i = 0; i + 1 < word.size(); ++i)
            m_skip[word[i] & 0xFF] = word.size() - 1 - i;
    }

    std::size_t find(std::u16string_view text, std::size_t from) const
    {
        const std::size_t m = m_word.size();
        if (m == 0)
            return from <= text.size() ? from : std::u16string_view::npos;
        const char16_t last = m_word[m - 1];
        const char16_t* data = text.data();
        for (std::size_t at = from; at + m <= text.size();) {
            const char16_t c = data[at + m - 1];
            if (c == last && std::char_traits<char16_t>::compare(data + at, m_word.data(), m - 1) == 0)
                return at;
            at += m_skip[c & 0xFF];
        }
        return std::u16string_view::npos;
    }

private:
    std::u16string_view m_word;
    std::array<std::size_t, 256> m_skip{};
};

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
    if (parts.size() == 1)
        return parts.front();
    QByteArray out;
    out.reserve(size());
    for (const QByteArray& part : parts)
        out += part;
    return out;
}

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

QByteArray CatalogueViews::storedSlice(const std::string& text, std::size_t begin, std::size_t end) const
{
    return QByteArray::fromRawData(text.data() + begin, static_cast<qsizetype>(end - begin));
}

AnswerParts CatalogueViews::withMeta(MetaStamp stamp, const std::string& tail) const
{
    AnswerParts answer;
    QByteArray head;
    const bool shared = tail.size() >= kSharedFrom;
    head.reserve(static_cast<qsizetype>(m_metaHead.size() + 64 + (shared ? 0 : tail.size())));
    appendMeta(head, stamp, "");
    if (!shared) {
        head.append(tail.data(), static_cast<qsizetype>(tail.size()));
        answer.parts.push_back(std::move(head));
        return answer;
    }
    answer.parts.push_back(std::move(head));
    answer.parts.push_back(storedSlice(tail, 0, tail.size()));
    answer.owner = shared_from_this();
    return answer;
}

QByteArray CatalogueViews::healthAnswer(MetaStamp stamp) const
{
    QByteArray out;
    out.reserve(static_cast<qsizetype>(m_metaHead.size() + 128));
    appendMeta(out, stamp, "\"status\":\"online\",\"service\":\"MERVANTOLE\",");
    out += '}';
    return out;
}

void CatalogueViews::appendArticle(QByteArray& out, const Article& a, const Line* only) const
{
    const char* text = m_fragments.data();
    if (!only) {
        out.append(text + a.begin, static_cast<qsizetype>(a.end - a.begin));
        return;
    }
    // The view seen through one depot line: that line's figures and alerts, and that line alone.
    out.append(text + a.begin, static_cast<qsizetype>(a.figuresBegin - a.begin));
    out.append(text + only->figuresBegin, static_cast<qsizetype>(only->end - 1 - only->figuresBegin));
    out += ",\"depots\":[";
    out.append(text + only->begin, static_cast<qsizetype>(only->end - only->begin));
    out += ']';
    out.append(text + a.tailBegin, static_cast<qsizetype>(a.end - a.tailBegin));
}

const CatalogueViews::Line* CatalogueViews::lineOf(const Article& article, std::int64_t depotNo) const
{
    for (std::uint32_t i = article.firstLine; i < article.firstLine + article.lineCount; ++i)
        if (m_lines[i].depotNo == depotNo)
            return &m_lines[i];
    return nullptr;
}

std::vector<std::uint8_t> CatalogueViews::matching(const QStringList& words) const
{
    std::vector<std::uint8_t> mask(m_articles.size(), 0);
    // The longest word is looked for in the whole text (it skips furthest and is likely the
    // rarest); the others only in the views that hold it.
    qsizetype longest = 0;
    for (qsizetype i = 1; i < words.size(); ++i)
        if (words[i].size() > words[longest].size())
            longest = i;
    const std::u16string_view all(m_searchTexts);
    const WordFinder first(textView(words[longest]));
    std::vector<std::uint32_t> found;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = first.find(all, from);
        if (at == std::u16string_view::npos)
            break;
        // The view whose text holds the match: the last one starting at or before it.
        const auto next = std::upper_bound(m_searchStarts.begin(), m_searchStarts.end(), static_cast<std::uint32_t>(at));
        const auto position = static_cast<std::uint32_t>(next - m_searchStarts.begin() - 1);
        found.push_back(position);
        from = *next; // the next view's text
    }
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (i == longest || found.empty())
            continue;
        const WordFinder other(textView(words[i]));
        std::erase_if(found, [&](std::uint32_t position) {
            const std::u16string_view text = all.substr(m_searchStarts[position],
                                                        m_searchStarts[position + 1] - 1 - m_searchStarts[position]);
            return other.find(text, 0) == std::u16string_view::npos;
        });
    }
    for (std::uint32_t position : found)
        mask[position] = 1;
    return mask;
}

AnswerParts CatalogueViews::articlesAnswer(MetaStamp stamp, const ArticleQuery& query) const
{
    const QStringList words = searchWords(query.q);
    std::uint8_t wanted = 0;
    const bool byAlert = query.alerte && !query.alerte->isEmpty();
    if (byAlert) {
        for (size_t i = 0; i < kKindNames.size(); ++i)
            if (*query.alerte == QLatin1String(kKindNames[i]))
                wanted = static_cast<std::uint8_t>(1u << i);
    }
    const std::vector<std::uint8_t> matched = words.isEmpty() ? std::vector<std::uint8_t>() : matching(words);

    struct Kept {
        std::uint32_t position;
        const Line* line;
    };
    std::vector<Kept> kept;
    const auto consider = [&](std::uint32_t position) {
        const Article& a = m_articles[position];
        const Line* line = nullptr;
        if (query.depot) {
            line = lineOf(a, *query.depot);
            if (!line)
                return;
        }
        if (byAlert && !((line ? line->kinds : a.kinds) & wanted))
            return;
        if (!matched.empty() && !matched[position])
            return;
        kept.push_back({position, line});
    };
    if (query.packs) {
        kept.reserve(m_articles.size());
        for (std::uint32_t position = 0; position < m_articles.size(); ++position)
            consider(position);
    } else {
        kept.reserve(m_ordinary.size());
        for (std::uint32_t position : m_ordinary)
            consider(position);
    }

    // The items as runs: a view seen through one depot line is written piece by piece; views that
    // are neighbours in the stored order are one run of stored text, commas included, and a long
    // run is handed out as a slice of it instead of being copied.
    struct Run {
        std::size_t first; // in kept
        std::size_t last;  // one past
        std::size_t bytes;
        bool shared;
    };
    std::vector<Run> runs;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < kept.size();) {
        std::size_t j = i + 1;
        std::size_t bytes = 0;
        if (kept[i].line) {
            const Article& a = m_articles[kept[i].position];
            const Line& line = *kept[i].line;
            bytes = (a.figuresBegin - a.begin) + (line.end - line.begin) * 2 + (a.end - a.tailBegin) + 16;
        } else {
            while (j < kept.size() && !kept[j].line && kept[j].position == kept[j - 1].position + 1)
                ++j;
            bytes = m_articles[kept[j - 1].position].end - m_articles[kept[i].position].begin;
        }
        const bool shared = !kept[i].line && bytes >= kSharedFrom;
        runs.push_back({i, j, bytes, shared});
        copied += (shared ? 0 : bytes) + 1;
        i = j;
    }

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
        if (r > 0)
            out += ',';
        copied -= run.shared ? 1 : run.bytes + 1;
        if (run.shared) {
            answer.parts.push_back(std::move(out));
            answer.parts.push_back(storedSlice(m_fragments, m_articles[kept[run.first].position].begin,
                                               m_articles[kept[run.last - 1].position].end));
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
    if (answer.parts.size() > 1)
        answer.owner = shared_from_this();
    return answer;
}

std::optional<QByteArray> CatalogueViews::articleAnswer(MetaStamp stamp, const QString& ref) const
{
    const QString key = ref.toLower();
    const auto found = m_firstWithPacks.constFind(key);
    if (found == m_firstWithPacks.constEnd())
        return std::nullopt;
    const Article& a = m_articles[found.value()];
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

const CatalogueViews::Article* CatalogueViews::firstArticle(const QString& loweredRef) const
{
    const auto found = m_firstOrdinary.constFind(loweredRef);
    return found == m_firstOrdinary.constEnd() ? nullptr : &m_articles[found.value()];
}

const CatalogueViews::Article* CatalogueViews::lastArticle(const QString& loweredRef) const
{
    const auto found = m_lastOrdinary.constFind(loweredRef);
    return found == m_lastOrdinary.constEnd() ? nullptr : &m_articles[found.value()];
}

std::size_t CatalogueViews::memoryBytes() const
{
    std::size_t bytes = m_fragments.capacity() + m_articles.capacity() * sizeof(Article)
        + m_lines.capacity() * sizeof(Line) + m_alerts.capacity() * sizeof(AlertRow)
        + m_dashboardTail.capacity() + m_alertsTail.capacity() + m_reportsTail.capacity() + m_depotsTail.capacity();
    bytes += m_searchTexts.capacity() * sizeof(char16_t) + m_searchStarts.capacity() * sizeof(std::uint32_t);
    return bytes;
}

} // namespace mervantole
