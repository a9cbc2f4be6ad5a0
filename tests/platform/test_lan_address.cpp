// The address the phone is told to reach, against this machine's own interfaces.

#include "platform/lan_address.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <gtest/gtest.h>

using namespace mervantole;

TEST(LanAddress, AnIPv4AddressOfThisMachineThePhoneCanReach)
{
    const QString text = firstLanAddress();
    const QHostAddress address(text);
    ASSERT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol) << text.toStdString();
    bool reachable = false;
    for (const QHostAddress& own : QNetworkInterface::allAddresses())
        reachable = reachable
            || (own.protocol() == QAbstractSocket::IPv4Protocol && !own.isLoopback() && !own.isLinkLocal());
    if (reachable) {
        // Neither the loopback nor a link-local address while a better one exists, and one of ours.
        EXPECT_FALSE(address.isLoopback());
        EXPECT_FALSE(address.isLinkLocal());
        EXPECT_TRUE(QNetworkInterface::allAddresses().contains(address)) << text.toStdString();
    } else {
        EXPECT_EQ(text, QStringLiteral("127.0.0.1"));
    }
}
