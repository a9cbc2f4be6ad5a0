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

// Documents read from outside (phone bodies, server answers, config.json, snapshot.json) nest a
// few levels; deeper ones are refused before a single value is built, because building, copying
// and writing nested values recurse once per level.
constexpr int kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in JSON text, strings skipped; counting stops at
// limit + 1. Malformed text is measured as far as it goes (the parser refuses it afterwards).
int jsonNesting(const QByteArray& bytes, int limit = kMaxJsonDepth);

// Strict parse of UTF-8 bytes: throws nlohmann::json::parse_error on malformed JSON or UTF-8, on
// a NUL byte, and on nesting deeper than kMaxJsonDepth.
Json parseJson(const QByteArray& bytes);

// The text of a value: none gives the empty text, a string stays as it is, a number or a bool is
// its JSON literal, lists and objects their compact JSON.
QString textOf(const Json& value);

// Member lookup that treats a missing key, a non-object and null alike.
const Json* member(const Json& object, const char* key);
// The same lookup as a value: null for a missing key, a null member or a non-object.
const Json& get(const Json& object, const char* key);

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
