/*
 * Picks the IPv4 address to show for this PC by walking the interfaces in the order Qt lists them
 * and stopping at the first usable one.
 */
#include "platform/lan_address.h"

#include <QHostAddress>
#include <QNetworkInterface>

namespace mervantole {

QString firstLanAddress()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : interfaces) {
        const auto entries = interface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal())
                continue;
            return ip.toString();
        }
    }
    // Reached when no address passes the filter, for example with no network.
    return QStringLiteral("127.0.0.1");
}

} // namespace mervantole
