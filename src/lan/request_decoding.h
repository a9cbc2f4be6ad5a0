#pragma once

// Reading what the phone sends: percent escapes, the query string, whole numbers as people write
// them, and the JSON body.

#include "core/json_util.h"
#include "lan/http_server.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace mervantole {

// A whole number as people and Python-like readers write it: optional sign, decimal digits,
// blanks around allowed; "3.0", "" or "x" are not whole numbers.
std::optional<std::int64_t> wholeNumber(const QString& text);

// Percent-decoding; a malformed escape either stays as written (lenient, as form readers do)
// or is a failure (strict: throws ApiError, 400).
QByteArray percentDecode(const QByteArray& raw, bool strict);

// Query parameters in form style: "&" between pairs, "+" is a space, percent escapes decoded,
// the first occurrence of a name wins.
class QueryString {
public:
    explicit QueryString(const QByteArray& raw);

    std::optional<QString> value(const QString& name) const;
    QString text(const QString& name) const { return value(name).value_or(QString()); }
    std::optional<std::int64_t> number(const QString& name) const;

private:
    std::vector<std::pair<QString, QString>> m_pairs;
};

// The body as a JSON object: empty body or a non-object gives {}. Malformed UTF-8 or JSON, or a
// document nested too deep, throws ApiError (400) before any value is built.
Json jsonBody(const HttpRequest& request);

// The text of a member that should hold a text: a string, or a number or boolean written as its
// JSON literal. Lists and objects give the empty text: an untrusted value is never copied or
// written out whole where a text is expected.
QString scalarText(const Json* value);

} // namespace mervantole
