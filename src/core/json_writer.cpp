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
    out.resize(mark + 6 * static_cast<size_t>(text.size()) + 2);
    char* p = out.data() + mark;
    *p++ = '"';
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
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
    out.resize(static_cast<size_t>(p - out.data()));
}

void appendJsonReal(std::string& out, double number)
{
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    // The same shortest round-trip writing as the library's own dump.
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, static_cast<size_t>(end - buffer));
}

void appendJsonInteger(std::string& out, std::int64_t number)
{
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

void JsonWriter::separate()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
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
    m_hasElement.push_back(false);
}

void JsonWriter::endObject()
{
    m_out += '}';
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
    separate();
    m_out += json;
}

void JsonWriter::text(const char* utf8, size_t size)
{
    appendEscaped(m_out, utf8, size);
}

} // namespace mervantole
