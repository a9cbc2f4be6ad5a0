#include "sage/sqlcmd_output.h"

#include "core/bridge_error.h"
#include "core/format.h"
#include "core/models.h"

#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mervantole {

namespace {

const QStringList& noColumns()
{
    static const QStringList empty;
    return empty;
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The code point that starts at `p` in text known to be well formed (see SqlTable::text), and the
// number of its bytes.
char32_t codePointAt(const char* p, int* length)
{
    const auto c0 = static_cast<unsigned char>(p[0]);
    if (c0 < 0x80) {
        *length = 1;
        return c0;
    }
    const auto c1 = static_cast<unsigned char>(p[1]) & 0x3Fu;
    if (c0 < 0xE0) {
        *length = 2;
        return (char32_t(c0 & 0x1Fu) << 6) | c1;
    }
    const auto c2 = static_cast<unsigned char>(p[2]) & 0x3Fu;
    if (c0 < 0xF0) {
        *length = 3;
        return (char32_t(c0 & 0x0Fu) << 12) | (char32_t(c1) << 6) | c2;
    }
    const auto c3 = static_cast<unsigned char>(p[3]) & 0x3Fu;
    *length = 4;
    return (char32_t(c0 & 0x07u) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | c3;
}

// Spaces as QChar::isSpace sees them, one UTF-16 code unit at a time: a character beyond the
// first plane (two units, neither a space) and an unpaired surrogate never are.
bool isSpaceAt(const char* p, int* length)
{
    const char32_t c = codePointAt(p, length);
    return *length < 4 && QChar::isSpace(c);
}

const char* skipSpaces(const char* begin, const char* end)
{
    while (begin < end) {
        const auto c = static_cast<unsigned char>(*begin);
        if (c < 0x80) {
            if (!isAsciiSpace(c))
                break;
            ++begin;
            continue;
        }
        int length = 0;
        if (!isSpaceAt(begin, &length))
            break;
        begin += length;
    }
    return begin;
}

// `begin` must stand on the first byte of a character.
const char* skipSpacesBack(const char* begin, const char* end)
{
    while (end > begin) {
        const auto c = static_cast<unsigned char>(end[-1]);
        if (c < 0x80) {
            if (!isAsciiSpace(c))
                break;
            --end;
            continue;
        }
        const char* lead = end - 1;
        while (lead > begin && (static_cast<unsigned char>(*lead) & 0xC0u) == 0x80u)
            --lead;
        int length = 0;
        if (!isSpaceAt(lead, &length))
            break;
        end = lead;
    }
    return end;
}

// The dashes sqlcmd prints under the header, and data lines made only of dashes, bars and spaces.
bool isSeparatorLine(const char* begin, const char* end)
{
    for (const char* p = begin; p < end;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '-' || c == '|' || isAsciiSpace(c)) {
            ++p;
            continue;
        }
        if (c < 0x80)
            return false;
        int length = 0;
        if (!isSpaceAt(p, &length))
            return false;
        p += length;
    }
    return true;
}

// "NULL" in any case; no other character case-folds to one of these four letters.
bool isNullWord(const char* begin, const char* end)
{
    return end - begin == 4 && (begin[0] | 0x20) == 'n' && (begin[1] | 0x20) == 'u' && (begin[2] | 0x20) == 'l'
        && (begin[3] | 0x20) == 'l';
}

// The first bar in [p, end), or end. Reads whole blocks of 16 bytes as long as they lie inside
// the text (`limit`), past `end` too.
const char* findBar(const char* p, const char* end, const char* limit)
{
#if defined(__SSE2__)
    const __m128i bar = _mm_set1_epi8('|');
    while (limit - p >= 16) {
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bar));
        if (mask != 0) {
            const char* hit = p + __builtin_ctz(static_cast<unsigned>(mask));
            return hit < end ? hit : end;
        }
        p += 16;
        if (p >= end)
            return end;
    }
#else
    (void)limit;
#endif
    while (p < end && *p != '|')
        ++p;
    return p;
}

// The code points of Windows-1252 for bytes 0x80-0x9F as the WHATWG Encoding Standard maps them;
// the five bytes Microsoft leaves undefined map to the C1 control of the same number.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString windows1252(const QByteArray& bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    QChar* data = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        data[i] = (byte >= 0x80 && byte <= 0x9F) ? QChar(kWindows1252High[byte - 0x80]) : QChar(byte);
    }
    return out;
}

// Strict UTF-8: any malformed, overlong or truncated sequence is reported instead of replaced.
// A byte-order mark in the input is kept as a character: the caller has already taken off the
// one that selected this decoding.
std::optional<QString> strictUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The same verdict as strictUtf8 without making the text; `firstMark` gets the place of the
// first U+FEFF, or -1. Runs of ASCII go eight bytes at a time.
bool isStrictUtf8(const char* text, qsizetype size, qsizetype* firstMark)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* const end = p + size;
    *firstMark = -1;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t block;
            std::memcpy(&block, p, 8);
            if ((block & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        auto continuation = [](unsigned char byte) { return (byte & 0xC0u) == 0x80u; };
        if (c < 0xC2)
            return false; // a continuation byte alone, or an overlong two-byte form
        if (c < 0xE0) {
            if (end - p < 2 || !continuation(p[1]))
                return false;
            p += 2;
            continue;
        }
        if (c < 0xF0) {
            if (end - p < 3)
                return false;
            const unsigned char low = c == 0xE0 ? 0xA0 : 0x80; // overlong
            const unsigned char high = c == 0xED ? 0x9F : 0xBF; // surrogates
            if (p[1] < low || p[1] > high || !continuation(p[2]))
                return false;
            if (c == 0xEF && p[1] == 0xBB && p[2] == 0xBF && *firstMark < 0)
                *firstMark = reinterpret_cast<const char*>(p) - text;
            p += 3;
            continue;
        }
        if (c < 0xF5) {
            if (end - p < 4)
                return false;
            const unsigned char low = c == 0xF0 ? 0x90 : 0x80; // overlong
            const unsigned char high = c == 0xF4 ? 0x8F : 0xBF; // beyond U+10FFFF
            if (p[1] < low || p[1] > high || !continuation(p[2]) || !continuation(p[3]))
                return false;
            p += 4;
            continue;
        }
        return false;
    }
    return true;
}

// A decoded text as the bytes a table keeps: UTF-8, an unpaired surrogate in its three-byte form.
QByteArray printedBytes(QStringView text)
{
    QByteArray out(text.size() * 3, Qt::Uninitialized);
    char* p = out.data();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            const char32_t u = QChar::surrogateToUcs4(c, text[i + 1].unicode());
            ++i;
            *p++ = static_cast<char>(0xF0 | (u >> 18));
            *p++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.truncate(p - out.constData());
    return out;
}

// The text of bytes a table keeps (the reverse of printedBytes).
QString printedText(QByteArrayView bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    auto* d = reinterpret_cast<char16_t*>(out.data());
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            *d++ = c;
            ++p;
            continue;
        }
        int length = 0;
        const char32_t u = codePointAt(p, &length);
        p += length;
        if (u > 0xFFFF) {
            *d++ = QChar::highSurrogate(u);
            *d++ = QChar::lowSurrogate(u);
        } else {
            *d++ = static_cast<char16_t>(u);
        }
    }
    out.truncate(d - reinterpret_cast<const char16_t*>(out.constData()));
    return out;
}

// Whether every byte is ASCII: the values whose reading may take the short roads below.
bool isAscii(QByteArrayView bytes)
{
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// What parseDecimal reads on its short road (an optional sign, digits, at most one point), from
// ASCII bytes; false sends the value down the whole road.
bool shortDecimal(QByteArrayView bytes, double* value)
{
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    while (begin < end && isAsciiSpace(static_cast<unsigned char>(*begin)))
        ++begin;
    while (end > begin && isAsciiSpace(static_cast<unsigned char>(end[-1])))
        --end;
    if (begin == end || end - begin >= 64)
        return false;
    const char* digitsFrom = begin;
    if (*begin == '+')
        digitsFrom = ++begin;
    else if (*begin == '-')
        ++digitsFrom;
    int digits = 0;
    int points = 0;
    for (const char* p = digitsFrom; p < end; ++p) {
        if (*p >= '0' && *p <= '9')
            ++digits;
        else if (*p == '.')
            ++points;
        else
            return false;
    }
    if (digits == 0 || points > 1)
        return false;
    const auto [stop, error] = std::from_chars(begin, end, *value);
    return error == std::errc() && stop == end && std::isfinite(*value);
}

// The rows of a text kept as SqlTable::text, from `begin` on (a byte-order mark before it).
SqlRows parsePrinted(QByteArray bytes, qsizetype begin)
{
    if (static_cast<std::uint64_t>(bytes.size()) > std::numeric_limits<std::uint32_t>::max())
        throw BridgeError(QStringLiteral("Réponse de sqlcmd trop volumineuse : plus de 4 Go."));
    auto table = std::make_shared<SqlTable>();
    table->text = std::move(bytes);
    const char* const base = table->text.constData();
    const qsizetype size = table->text.size();
    const char* const limit = base + size;
    std::vector<std::uint32_t>& slots = table->slots;

    // Header: each field position maps to a column slot; empty names map nowhere, and a repeated
    // name maps to the slot of its first occurrence so that the later value wins.
    std::vector<qsizetype> slotOf;
    bool haveHeader = false;
    std::size_t width = 0;
    std::size_t rows = 0;
    qsizetype start = begin;
    while (start <= size) {
        const char* found = static_cast<const char*>(std::memchr(base + start, '\n', static_cast<size_t>(size - start)));
        const qsizetype stop = found ? found - base : size;
        const char* const lineBegin = base + start;
        const char* const lineEnd = skipSpacesBack(lineBegin, base + stop);
        start = stop + 1;
        if (lineEnd == lineBegin)
            continue;

        if (!haveHeader) {
            const QString line = printedText(QByteArrayView(lineBegin, lineEnd - lineBegin));
            auto columns = std::make_shared<QStringList>();
            for (QStringView piece : QStringView(line).split(u'|')) {
                const QString name = piece.trimmed().toString();
                if (name.isEmpty()) {
                    slotOf.push_back(-1);
                    continue;
                }
                qsizetype at = columns->indexOf(name);
                if (at < 0) {
                    at = columns->size();
                    columns->push_back(name);
                }
                slotOf.push_back(at);
            }
            width = static_cast<std::size_t>(columns->size());
            table->columns = std::move(columns);
            haveHeader = true;
            // Rows are seldom shorter than half the header line: room for that many, which costs
            // nothing where it is never written.
            const qsizetype guess = std::max<qsizetype>((lineEnd - lineBegin) / 2, 8);
            slots.reserve(2 * width * (static_cast<std::size_t>((size - start) / guess) + 1));
            continue;
        }
        const char* const lead = skipSpaces(lineBegin, lineEnd);
        if ((*lead == '-' || *lead == '|') && isSeparatorLine(lead, lineEnd))
            continue;

        const std::size_t at = slots.size();
        slots.resize(at + 2 * width);
        std::uint32_t* const row = slots.data() + at;
        const char* from = lineBegin;
        for (const qsizetype slot : slotOf) {
            const char* const fieldEnd = findBar(from, lineEnd, limit);
            if (slot >= 0) {
                const char* const a = skipSpaces(from, fieldEnd);
                const char* const b = skipSpacesBack(a, fieldEnd);
                const bool null = isNullWord(a, b);
                row[2 * slot] = null ? 0 : static_cast<std::uint32_t>(a - base);
                row[2 * slot + 1] = null ? 0 : static_cast<std::uint32_t>(b - a);
            }
            if (fieldEnd == lineEnd)
                break;
            from = fieldEnd + 1;
        }
        ++rows;
    }
    table->rows = rows;
    return SqlRows(std::move(table));
}

// A text already decoded: kept as bytes, its first byte-order mark taken off wherever it stands.
SqlRows parseDecoded(QStringView text)
{
    QByteArray bytes = printedBytes(text);
    if (const qsizetype mark = bytes.indexOf("\xEF\xBB\xBF"); mark >= 0)
        bytes.remove(mark, 3);
    return parsePrinted(std::move(bytes), 0);
}

} // namespace

// ---- SqlRow

SqlRow::SqlRow(std::shared_ptr<const SqlTable> table, std::size_t index)
    : m_table(std::move(table))
    , m_index(index)
{
}

SqlRow::SqlRow(std::initializer_list<std::pair<QString, QString>> pairs)
{
    auto columns = std::make_shared<QStringList>();
    QStringList values;
    for (const auto& [name, value] : pairs) {
        const qsizetype at = columns->indexOf(name);
        if (at >= 0) {
            values[at] = value;
        } else {
            columns->push_back(name);
            values.push_back(value);
        }
    }
    auto table = std::make_shared<SqlTable>();
    for (const QString& value : values) {
        const QByteArray bytes = printedBytes(value);
        table->slots.push_back(static_cast<std::uint32_t>(table->text.size()));
        table->slots.push_back(static_cast<std::uint32_t>(bytes.size()));
        table->text += bytes;
    }
    table->columns = std::move(columns);
    table->rows = 1;
    m_table = std::move(table);
}

const QStringList& SqlRow::columns() const { return m_table && m_table->columns ? *m_table->columns : noColumns(); }

qsizetype SqlRow::indexOf(QStringView column) const
{
    // A linear scan: results have a dozen columns, where hashing costs more than it saves.
    const QStringList& names = columns();
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (QStringView(names[i]) == column)
            return i;
    }
    return -1;
}

QByteArrayView SqlRow::bytesAt(qsizetype index) const
{
    if (index < 0 || index >= size() || m_index >= m_table->rows)
        return {};
    const std::size_t at = 2 * (m_index * static_cast<std::size_t>(size()) + static_cast<std::size_t>(index));
    return QByteArrayView(m_table->text.constData() + m_table->slots[at], m_table->slots[at + 1]);
}

QString SqlRow::valueAt(qsizetype index) const { return printedText(bytesAt(index)); }

QString SqlRow::value(QStringView column) const { return valueAt(indexOf(column)); }

double SqlRow::decimalAt(qsizetype index) const
{
    const QByteArrayView bytes = bytesAt(index);
    double value = 0;
    if (shortDecimal(bytes, &value))
        return value;
    return parseDecimal(printedText(bytes));
}

std::int64_t SqlRow::integerAt(qsizetype index) const { return roundedInt(decimalAt(index)); }

bool SqlRow::flagAt(qsizetype index) const
{
    const QByteArrayView bytes = bytesAt(index);
    if (!isAscii(bytes))
        return asBool(printedText(bytes));
    // The rules of asBool(QStringView), which on ASCII compare byte for byte.
    const QByteArrayView t = bytes.trimmed();
    if (t.compare("true", Qt::CaseInsensitive) == 0 || t == "1")
        return true;
    if (t.compare("false", Qt::CaseInsensitive) == 0 || t == "0" || t.isEmpty())
        return false;
    return decimalAt(index) != 0;
}

bool SqlRow::contains(QStringView column) const { return indexOf(column) >= 0; }

QStringList SqlRow::values() const
{
    QStringList out;
    out.reserve(size());
    for (qsizetype i = 0; i < size(); ++i)
        out.push_back(valueAt(i));
    return out;
}

Json SqlRow::toJson() const
{
    Json out = Json::object();
    const QStringList& names = columns();
    for (qsizetype i = 0; i < names.size(); ++i)
        out[toStd(names[i])] = toStd(valueAt(i));
    return out;
}

bool SqlRow::operator==(const SqlRow& other) const
{
    if (columns() != other.columns())
        return false;
    for (qsizetype i = 0; i < size(); ++i)
        if (bytesAt(i) != other.bytesAt(i))
            return false;
    return true;
}

// ---- SqlRows

SqlRows::SqlRows(std::shared_ptr<const SqlTable> table)
    : m_table(std::move(table))
{
}

SqlRows::Iterator SqlRows::begin() const
{
    Iterator it;
    it.m_row = SqlRow(m_table, 0);
    return it;
}

SqlRows::Iterator SqlRows::end() const
{
    Iterator it;
    it.m_row.m_index = size();
    return it;
}

const QStringList& SqlRows::columns() const
{
    return m_table && m_table->columns ? *m_table->columns : noColumns();
}

qsizetype SqlRows::indexOf(QStringView column) const
{
    const QStringList& names = columns();
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (QStringView(names[i]) == column)
            return i;
    }
    return -1;
}

// ---- decoding and parsing

QString decodeSqlcmdOutput(const QByteArray& bytes)
{
    if (bytes.size() >= 3 && bytes.startsWith("\xEF\xBB\xBF")) {
        std::optional<QString> text = strictUtf8(QByteArrayView(bytes).sliced(3));
        if (!text)
            throw BridgeError(QStringLiteral("Réponse de sqlcmd illisible : UTF-8 invalide."));
        return *text;
    }
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF
        && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // Code units as they come, surrogates included; an odd last byte is dropped.
        const qsizetype units = (bytes.size() - 2) / 2;
        QString out(units, Qt::Uninitialized);
        QChar* data = out.data();
        for (qsizetype i = 0; i < units; ++i) {
            const auto low = static_cast<unsigned char>(bytes[2 + 2 * i]);
            const auto high = static_cast<unsigned char>(bytes[3 + 2 * i]);
            data[i] = QChar(static_cast<char16_t>(low | (high << 8)));
        }
        return out;
    }
    if (std::optional<QString> text = strictUtf8(bytes))
        return *text;
    // sqlcmd ignored the code page (older tools, some error texts): read the bytes as Windows-1252.
    return windows1252(bytes);
}

SqlRows parseSqlcmdText(const QString& output) { return parseDecoded(output); }

SqlRows parseSqlcmdOutput(const QByteArray& bytes)
{
    // UTF-8, by far the most common, is checked in place and kept as it came; the other
    // encodings are decoded first, then kept as UTF-8.
    qsizetype from = 0;
    if (bytes.size() >= 3 && bytes.startsWith("\xEF\xBB\xBF"))
        from = 3;
    else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF
             && static_cast<unsigned char>(bytes[1]) == 0xFE)
        return parseDecoded(decodeSqlcmdOutput(bytes));
    qsizetype mark = -1;
    if (!isStrictUtf8(bytes.constData() + from, bytes.size() - from, &mark)) {
        if (from > 0)
            throw BridgeError(QStringLiteral("Réponse de sqlcmd illisible : UTF-8 invalide."));
        return parseDecoded(windows1252(bytes));
    }
    if (mark < 0)
        return parsePrinted(bytes, from);
    QByteArray copy = bytes;
    copy.remove(from + mark, 3);
    return parsePrinted(std::move(copy), from);
}

} // namespace mervantole
