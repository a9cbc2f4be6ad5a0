/*
 * Builds request addresses from a configured server address and tells which of them count as
 * secure transport. requestAddress() normalizes the address first, then appends the path as plain
 * text, so the path has to bring its own leading slash.
 */
#include "data/api_client.h"

namespace mervantole {

QString normalizeUrl(const QString& address)
{
    QString text = address.trimmed();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    // Blank input, or slashes alone, stays empty instead of becoming a bare scheme.
    if (text.isEmpty())
        return text;
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));

    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return text;
    QString host = url.host();
    if (!host.endsWith(QLatin1Char('.')))
        return text;
    // Every trailing dot goes, so "server.." becomes "server" and compares equal to the undotted
    // name.
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    url.setHost(host);
    return url.toString(QUrl::FullyEncoded | QUrl::RemoveFragment);
}

QUrl requestAddress(const QString& configured, const QString& path, bool moduleRequest,
                    const QString& serverIpv4, const QString& defaultServerUrl)
{
    QString base = normalizeUrl(configured);
    if (moduleRequest && !serverIpv4.isEmpty()) {
        const QUrl parsed(base, QUrl::StrictMode);
        // The match is on exact host text, and the replacement is used as given, without
        // normalizing.
        if (parsed.isValid() && parsed.host() == serverIpv4)
            base = defaultServerUrl;
    }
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
