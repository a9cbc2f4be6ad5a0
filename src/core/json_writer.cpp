#include "core/json_writer.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace mervantole {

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
    const QByteArray utf8 = name.toUtf8();
    text(utf8.constData(), static_cast<size_t>(utf8.size()));
    m_out += ':';
    m_afterKey = true;
}

void JsonWriter::value(const QString& string)
{
    separate();
    const QByteArray utf8 = string.toUtf8();
    text(utf8.constData(), static_cast<size_t>(utf8.size()));
}

void JsonWriter::value(double number)
{
    separate();
    if (!std::isfinite(number)) {
        m_out += "null";
        return;
    }
    // The same shortest round-trip writing as the library's own dump.
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
    m_out.append(buffer, static_cast<size_t>(end - buffer));
}

void JsonWriter::value(std::int64_t number)
{
    separate();
    m_out += std::to_string(number);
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

// Escapes as the library's dump does without ensure_ascii: quote, backslash and control
// characters; every other byte (UTF-8 from QString is always well formed) as it is.
void JsonWriter::text(const char* utf8, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    m_out += '"';
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
        case '"': m_out += "\\\""; break;
        case '\\': m_out += "\\\\"; break;
        case '\b': m_out += "\\b"; break;
        case '\f': m_out += "\\f"; break;
        case '\n': m_out += "\\n"; break;
        case '\r': m_out += "\\r"; break;
        case '\t': m_out += "\\t"; break;
        default:
            if (c < 0x20) {
                m_out += "\\u00";
                m_out += hex[c >> 4];
                m_out += hex[c & 0xF];
            } else {
                m_out += static_cast<char>(c);
            }
        }
    }
    m_out += '"';
}

} // namespace mervantole
