/*
 * Builds the URL of a request from the configured address and decides whether credentials may
 * travel to it. requestAddress normalises the address, swaps in the default server where needed
 * and appends the path; isSecureTransport then judges the result. No state is kept between calls.
 */
#include "remote/api_client.h"

#include <utility>

namespace mervantole {

namespace {

// Where the host sits in an address with a scheme, found in the text itself: QUrl refuses a host
// that ends with two dots, although such a host only differs from the plain one by those dots.
std::pair<qsizetype, qsizetype> hostSpan(const QString& text)
{
    const qsizetype start = text.indexOf(QLatin1String("://")) + 3;
    qsizetype end = start;
    while (end < text.size() && text.at(end) != QLatin1Char('/') && text.at(end) != QLatin1Char('?')
           && text.at(end) != QLatin1Char('#'))
        ++end;
    // Searching back from the end of the authority leaves out an @ in the path or query.
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'), end - 1);
    const qsizetype hostStart = at >= start ? at + 1 : start;
    qsizetype hostEnd = hostStart;
    // The colons of an IPv6 literal do not start a port, so the span runs through the closing
    // bracket.
    if (hostEnd < end && text.at(hostEnd) == QLatin1Char('[')) {
        while (hostEnd < end && text.at(hostEnd) != QLatin1Char(']'))
            ++hostEnd;
        hostEnd = qMin(hostEnd + 1, end);
    } else {
        while (hostEnd < end && text.at(hostEnd) != QLatin1Char(':'))
            ++hostEnd;
    }
    return {hostStart, hostEnd};
}

} // namespace

QString normalizeUrl(const QString& address)
{
    QString text = address.trimmed();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    if (text.isEmpty())
        return text;
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));

    const auto [hostStart, hostEnd] = hostSpan(text);
    qsizetype kept = hostEnd;
    while (kept > hostStart && text.at(kept - 1) == QLatin1Char('.'))
        --kept;
    if (kept == hostEnd)
        return text;

    QString trimmedHost = text;
    trimmedHost.remove(kept, hostEnd - kept);
    const QUrl url(trimmedHost, QUrl::StrictMode);
    // A host made only of dots is empty by now, so the text goes back with its dots.
    if (!url.isValid() || url.host().isEmpty())
        return text;
    return url.toString(QUrl::FullyEncoded | QUrl::RemoveFragment);
}

QUrl requestAddress(const QString& configured, const QString& path, bool moduleRequest,
                    const QString& serverIpv4, const QString& defaultServerUrl)
{
    QString base = normalizeUrl(configured);
    if (moduleRequest && !serverIpv4.isEmpty()) {
        const QUrl parsed(base, QUrl::StrictMode);
        if (parsed.isValid() && parsed.host() == serverIpv4)
            base = defaultServerUrl;
    }
    // An empty configured address leaves the bare path, without scheme or host, which
    // isSecureTransport refuses.
    return QUrl(base + path, QUrl::StrictMode);
}

bool isSecureTransport(const QUrl& address)
{
    if (!address.isValid())
        return false;
    if (address.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        return true;
    const QString host = address.host();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || host == QLatin1String("127.0.0.1");
}

} // namespace mervantole
