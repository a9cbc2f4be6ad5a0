/*
 * Parses outside JSON behind two checks and reads members and texts out of the result. parseJson()
 * looks for NUL bytes and measures nesting before the parser runs. get() builds on member(), so
 * both treat an absent value alike.
 */
#include "core/json_util.h"

#include <algorithm>

namespace mervantole {

QString textOf(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return QString();
    case Json::value_t::string:
        return toQt(value.get_ref<const std::string&>());
    default:
        return toQt(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

int jsonNesting(const QByteArray& bytes, int limit)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : bytes) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // For [[1],2] depth goes 1, 2, 1, 0 and the answer is 2; with a limit of 64 the 65th
            // open level ends the scan.
            deepest = std::max(deepest, ++depth);
            if (deepest > limit)
                return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

Json parseJson(const QByteArray& bytes)
{
    // The parser reads a NUL byte as the end of the input; valid JSON never holds a raw one.
    const qsizetype nul = bytes.indexOf('\0');
    // Positions in parse errors count from 1, hence the + 1.
    if (nul >= 0)
        throw Json::parse_error::create(101, static_cast<std::size_t>(nul) + 1,
                                        "syntax error: unexpected NUL byte", nullptr);
    if (jsonNesting(bytes) > kMaxJsonDepth)
        throw Json::parse_error::create(101, 0, "syntax error: nested deeper than 64 levels", nullptr);
    return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

const Json* member(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const Json& get(const Json& object, const char* key)
{
    // Static, so the reference returned for an absent member stays valid after the call.
    static const Json none;
    const Json* found = member(object, key);
    return found ? *found : none;
}

} // namespace mervantole
