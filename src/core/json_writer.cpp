/*
 * Appends compact JSON to a std::string, either from ready values through the free functions or
 * step by step through JsonWriter. appendJson() walks a stored value recursively and hands strings
 * that are not well-formed UTF-8 to the library's dump, which replaces the bad bytes. JsonWriter
 * builds on the same append functions and adds the commas: each call that starts a key or a value
 * first runs separate(), which reads one flag per open container and one set by key().
 */
#include "core/json_writer.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace mervantole {

namespace {

// Escapes as the library's dump does without ensure_ascii: quote, backslash and control
// characters; every other byte (UTF-8 from QString is always well formed) as it is.
void appendEscaped(std::string& out, const char* utf8, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < size; ++i) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the c < 0x20
        // test below without this cast.
        const auto c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

} // namespace

void appendJsonText(std::string& out, QStringView text)
{
    // One pass from UTF-16 straight into room made for the longest form (a control character is
    // six bytes), trimmed afterwards. A text with a surrogate (rare: characters beyond the first
    // plane, or a broken pair) goes through Qt's own conversion, so that broken pairs come out
    // exactly as QString::toUtf8 writes them.
    static const char hex[] = "0123456789abcdef";
    const size_t mark = out.size();
    // Six bytes per UTF-16 unit plus the two quotes: three characters reserve 20 bytes. Nothing
    // below checks for room, so a longer escape would need a larger factor here.
    out.resize(mark + 6 * static_cast<size_t>(text.size()) + 2);
    char* p = out.data() + mark;
    *p++ = '"';
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        // One byte below 0x80, two below 0x800, three for the rest: U+00E9 becomes C3 A9 and
        // U+20AC becomes E2 82 AC.
        if (c < 0x80) {
            if (c >= 0x20 && c != u'"' && c != u'\\') {
                *p++ = static_cast<char>(c);
                continue;
            }
            *p++ = '\\';
            switch (c) {
            case u'"': *p++ = '"'; break;
            case u'\\': *p++ = '\\'; break;
            case u'\b': *p++ = 'b'; break;
            case u'\f': *p++ = 'f'; break;
            case u'\n': *p++ = 'n'; break;
            case u'\r': *p++ = 'r'; break;
            case u'\t': *p++ = 't'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hex[c >> 4];
                *p++ = hex[c & 0xF];
            }
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Drops what was written for this text, the opening quote included, because
            // appendEscaped() starts over with its own quotes. Text before mark stays.
            out.resize(mark);
            const QByteArray utf8 = text.toUtf8();
            appendEscaped(out, utf8.constData(), static_cast<size_t>(utf8.size()));
            return;
        } else {
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *p++ = '"';
    // Cuts the unused reserve; without it the output would end in the zero bytes that resize() put
    // there.
    out.resize(static_cast<size_t>(p - out.data()));
}

namespace {

// Well-formed UTF-8 as the library checks it: no overlong form, no surrogate, nothing past U+10FFFF.
bool wellFormedUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more = 0;
        // The range allowed for the second byte; only some lead bytes narrow it, and later bytes
        // take the full 0x80 to 0xBF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0 and C1 are left out because they could only encode ASCII in two bytes, an overlong
        // form.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            // E0 followed by less than A0 would be an overlong form of something below U+0800.
            low = c == 0xE0 ? 0xA0 : 0x80;
            // ED followed by more than 9F would encode a surrogate, U+D800 to U+DFFF.
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            // F0 followed by less than 90 would be overlong, for a character that fits in three
            // bytes.
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The length test comes first so that p[1] is not read past the end: E2 82 at the end
        // leaves 2 bytes where more is 2, and is refused.
        if (end - p <= more || p[1] < low || p[1] > high)
            return false;
        for (int k = 2; k <= more; ++k)
            if (p[k] < 0x80 || p[k] > 0xBF)
                return false;
        p += more + 1;
    }
    return true;
}

} // namespace

// Recurses once per nesting level, so stack use grows with the depth of the value. Members come
// out in the order the ordered object stores them.
void appendJson(std::string& out, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
            if (!first)
                out += ',';
            first = false;
            // Both branches write the quotes themselves; the dump of a string value already
            // carries them.
            if (wellFormedUtf8(key))
                appendEscaped(out, key.data(), key.size());
            else
                out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ':';
            appendJson(out, member);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& element : value.get_ref<const Json::array_t&>()) {
            if (!first)
                out += ',';
            first = false;
            appendJson(out, element);
        }
        out += ']';
        return;
    }
    case Json::value_t::string: {
        const std::string& text = value.get_ref<const std::string&>();
        if (wellFormedUtf8(text))
            appendEscaped(out, text.data(), text.size());
        else
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        appendJsonInteger(out, value.get<std::int64_t>());
        return;
    // Kept apart from the signed case because values above the int64_t maximum would turn negative
    // there.
    case Json::value_t::number_unsigned: {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>());
        out.append(buffer, static_cast<size_t>(result.ptr - buffer));
        return;
    }
    case Json::value_t::number_float:
        appendJsonReal(out, value.get<double>());
        return;
    case Json::value_t::null:
        out += "null";
        return;
    default: // binary, discarded: as the library writes them
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
}

void appendJsonReal(std::string& out, double number)
{
    // JSON has no form for NaN or infinity, and the conversion below accepts finite numbers only.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    // The same shortest round-trip writing as the library's own dump.
    char buffer[64];
    // Returns the end of the text and writes no terminating NUL, so the length comes from the two
    // pointers.
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, static_cast<size_t>(end - buffer));
}

void appendJsonInteger(std::string& out, std::int64_t number)
{
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

void appendJsonTexts(std::string& out, const QStringList& texts)
{
    out += '[';
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonText(out, texts[i]);
    }
    out += ']';
}

// Writes the comma due before the next item. For [1,{"a":2}], 1 finds the array's flag false and
// sets it, the object finds it true and gets a comma, "a" finds a new false flag, and 2 follows a
// key and gets none.
void JsonWriter::separate()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    // With no container open there is nothing to separate, so no comma is written.
    if (!m_hasElement.empty()) {
        if (m_hasElement.back())
            m_out += ',';
        m_hasElement.back() = true;
    }
}

void JsonWriter::beginObject()
{
    separate();
    m_out += '{';
    // Pushed after separate(), which has to mark the parent's flag and not this new one.
    m_hasElement.push_back(false);
}

void JsonWriter::endObject()
{
    m_out += '}';
    // Needs a matching beginObject(), since popping an empty stack is undefined. The parent's flag
    // was set when this object began, so its next item gets a comma.
    m_hasElement.pop_back();
}

void JsonWriter::beginArray()
{
    separate();
    m_out += '[';
    m_hasElement.push_back(false);
}

void JsonWriter::endArray()
{
    m_out += ']';
    m_hasElement.pop_back();
}

void JsonWriter::key(const char* name)
{
    separate();
    text(name, std::char_traits<char>::length(name));
    m_out += ':';
    // Makes the next separate() skip the comma, so a value or container has to follow before
    // another key.
    m_afterKey = true;
}

void JsonWriter::key(const QString& name)
{
    separate();
    appendJsonText(m_out, name);
    m_out += ':';
    m_afterKey = true;
}

void JsonWriter::value(const QString& string)
{
    separate();
    appendJsonText(m_out, string);
}

void JsonWriter::value(double number)
{
    separate();
    appendJsonReal(m_out, number);
}

void JsonWriter::value(std::int64_t number)
{
    separate();
    appendJsonInteger(m_out, number);
}

void JsonWriter::value(bool flag)
{
    separate();
    m_out += flag ? "true" : "false";
}

void JsonWriter::null()
{
    separate();
    m_out += "null";
}

void JsonWriter::raw(const std::string& json)
{
    // The text is copied unchecked and counts as one item for the commas, so it has to be one
    // complete JSON value.
    separate();
    m_out += json;
}

void JsonWriter::text(const char* utf8, size_t size)
{
    appendEscaped(m_out, utf8, size);
}

} // namespace mervantole
