/*
 * Turns the raw bytes of a request into checked values for the handlers. QueryString cuts the
 * query into pairs, decodes each side through percentDecode() and looks names up in order of
 * arrival; number() passes the text on to wholeNumber(). Bad numbers come back as no value,
 * whereas a bad JSON body, or a bad escape in strict mode, throws an ApiError. jsonBody() gives an
 * object whenever it returns, so callers can look members up without testing the type first.
 */
#include "lan/request_decoding.h"

#include "lan/api_error.h"

namespace mervantole {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

QString decodeFormPart(QByteArray part)
{
    // Done before the escapes are decoded, so that an escaped plus survives: "a+b%2Bc" becomes "a
    // b+c".
    part.replace('+', ' ');
    return QString::fromUtf8(percentDecode(part, false));
}

} // namespace

std::optional<std::int64_t> wholeNumber(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    const qsizetype start = (t[0] == u'+' || t[0] == u'-') ? 1 : 0;
    if (start == t.size())
        return std::nullopt;
    // Checked by hand so that just the ASCII digits 0 to 9 pass.
    for (qsizetype i = start; i < t.size(); ++i)
        if (t[i] < u'0' || t[i] > u'9')
            return std::nullopt;
    bool ok = false;
    const qlonglong value = t.toLongLong(&ok, 10);
    // Digits alone do not make it fit: 9223372036854775808 is one above the largest 64-bit value
    // and gives nothing.
    if (!ok)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

QByteArray percentDecode(const QByteArray& raw, bool strict)
{
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%') {
            // An escape cut short by the end of the text, such as "%4", counts as malformed and is
            // not read past the end.
            const int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
            const int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out.append(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
            if (strict)
                throw ApiError(ApiError::Kind::BadRequest, QStringLiteral("Échappement invalide dans l'adresse."));
        }
        // In lenient mode just the "%" is copied and reading resumes at the next character:
        // "%4%41" gives "%4A", which is not decoded a second time.
        out.append(c);
    }
    return out;
}

QueryString::QueryString(const QByteArray& raw)
{
    // Cut before decoding, so an escaped "&" or "=" stays inside its name or value.
    for (const QByteArray& pair : raw.split('&')) {
        if (pair.isEmpty())
            continue;
        // Only the first "=" separates: "a=b=c" gives the value "b=c". A name without "=" is
        // present with an empty value.
        const qsizetype eq = pair.indexOf('=');
        const QByteArray name = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        m_pairs.emplace_back(decodeFormPart(name), decodeFormPart(value));
    }
}

std::optional<QString> QueryString::value(const QString& name) const
{
    for (const auto& [key, value] : m_pairs)
        if (key == name)
            return value;
    return std::nullopt;
}

std::optional<std::int64_t> QueryString::number(const QString& name) const
{
    const auto v = value(name);
    // A missing parameter and a malformed one both give nothing; use value() to tell them apart.
    return v ? wholeNumber(*v) : std::nullopt;
}

Json jsonBody(const HttpRequest& request)
{
    if (request.body.isEmpty())
        return Json::object();
    // Has to precede parseJson(), so that a deeply nested body is refused before it is parsed.
    if (jsonNesting(request.body) > kMaxJsonDepth)
        throw ApiError(ApiError::Kind::BadRequest,
                       QStringLiteral("Document JSON trop imbriqué : %1 niveaux au plus.").arg(kMaxJsonDepth));
    Json value;
    try {
        value = parseJson(request.body);
    } catch (const Json::exception&) {
        throw ApiError(ApiError::Kind::BadRequest,
                       QStringLiteral("Corps de requête illisible : JSON ou UTF-8 invalide."));
    }
    if (!value.is_object())
        return Json::object();
    return value;
}

QString scalarText(const Json* value)
{
    if (!value || value->is_array() || value->is_object())
        return QString();
    return textOf(*value);
}

} // namespace mervantole
