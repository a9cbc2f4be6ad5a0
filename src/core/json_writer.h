#pragma once

#include "core/json_util.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <string>
#include <vector>

namespace mervantole {

// The pieces of compact JSON, appended to a byte string with exactly the bytes a compact dump of
// the equivalent ordered_json value gives. Texts go from UTF-16 to UTF-8 as QString::toUtf8 does.
void appendJsonText(std::string& out, QStringView text);
// Reals in their shortest round-trip form with a fractional part or an exponent; non-finite: null.
void appendJsonReal(std::string& out, double number);
void appendJsonInteger(std::string& out, std::int64_t number);
// A whole document, with exactly the bytes of its compact dump (invalid UTF-8 replaced, as
// dumpCompact does). Several times faster on texts full of control characters, which the
// library writes through snprintf one by one.
void appendJson(std::string& out, const Json& value);
// A list of texts as an array of strings.
void appendJsonTexts(std::string& out, const QStringList& texts);

// Writes compact JSON straight into a byte string, for the large answers (thousands of article
// views) where building a document first and dumping it afterwards would cost twice. The bytes are
// exactly those of a compact dump of the equivalent ordered_json value: same escapes, reals in
// their shortest round-trip form with a fractional part or an exponent, non-finite reals as null.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out)
        : m_out(out)
    {
    }

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(const char* name);
    void key(const QString& name);
    void value(const QString& text);
    void value(double number);
    void value(std::int64_t number);
    void value(bool flag);
    void null();
    // A value already written as JSON (for example a dumped document).
    void raw(const std::string& json);

private:
    void separate();
    void text(const char* utf8, size_t size);

    std::string& m_out;
    // One entry per open container: whether it already holds an element.
    std::vector<bool> m_hasElement;
    bool m_afterKey = false;
};

} // namespace mervantole
