#pragma once

#include <QString>
#include <QUrl>

namespace mervantole {

// The configured server address in the one form every request is built from: trimmed, without
// trailing slashes, with "http://" in front when no scheme was typed, and without the trailing
// dots a host may carry ("serveur.fr." names the same host as "serveur.fr").
QString normalizeUrl(const QString& address);

// Where a request goes: the normalised address followed directly by the path, so that an address
// with a path of its own keeps it. For a module request (cash, transit, cash sync request), an
// address whose host is the server's numeric IPv4 address is replaced as a whole by the default
// server address: the modules are only served under the server's name, while the stock push still
// works on the bare address.
QUrl requestAddress(const QString& configured, const QString& path, bool moduleRequest,
                    const QString& serverIpv4, const QString& defaultServerUrl);

// Account credentials only travel encrypted, except to this very machine.
bool isSecureTransport(const QUrl& address);

} // namespace mervantole
