#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <string>

namespace mervantole {

// Every JSON read and write goes through ordered_json: key order is part of the formats.
using Json = nlohmann::ordered_json;

inline std::string toStd(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

inline QString toQt(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Compact UTF-8 writing. Reals come out in their shortest round-trip form and always with a
// fractional part or an exponent (12.0, 0.1, 1e+21); integers without.
inline QByteArray dumpCompact(const Json& value)
{
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Strict parse of UTF-8 bytes: throws nlohmann::json::parse_error on malformed JSON or UTF-8.
inline Json parseJson(const QByteArray& bytes)
{
    // The parser reads a NUL byte as the end of the input; valid JSON never holds a raw one.
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        throw Json::parse_error::create(101, static_cast<std::size_t>(nul) + 1,
                                        "syntax error: unexpected NUL byte", nullptr);
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// The text of a value: none gives the empty text, a string stays as it is, a number or a bool is
// its JSON literal, lists and objects their compact JSON.
QString textOf(const Json& value);

// Member lookup that treats a missing key, a non-object and null alike.
const Json* member(const Json& object, const char* key);

// QString straight into a JSON string value.
inline Json jsonText(const QString& text) { return Json(toStd(text)); }

// A list of texts as a JSON array of strings, in order.
inline Json jsonTextArray(const QStringList& texts)
{
    Json array = Json::array();
    for (const QString& text : texts)
        array.push_back(toStd(text));
    return array;
}

} // namespace mervantole
