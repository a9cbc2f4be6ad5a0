// How fast wrong passwords slow the login down, per address and for all of them.

#include "local_api_fixture.h"

using namespace mervantole;
using namespace localapitest;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

TEST_F(ThrottleTest, WrongPasswordsCloseTheAddressButNotTheOthers)
{
    const QString attacker = QStringLiteral("192.168.1.66");
    const int freeTries = LoginThrottle::Limits().freeFailures;
    for (int i = 0; i < freeTries - 1; ++i)
        EXPECT_EQ(attempt(attacker, "0000").status, 401) << i;
    EXPECT_TRUE(journal.isEmpty());
    EXPECT_EQ(attempt(attacker, "0001").status, 401); // the last free one: the slowdown starts
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal[0].contains(attacker)) << journal[0].toStdString();

    // Closed: even the right password waits, with the time to wait in Retry-After.
    HttpReply reply = attempt(attacker, "AB12");
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.header("Retry-After"), "2");
    EXPECT_EQ(detailOf(reply), "Trop d'essais de connexion : réessayez dans 2 s.");
    // Another device logs in at once, and the phone's other routes answer as before.
    EXPECT_EQ(attempt(QStringLiteral("192.168.1.20"), "AB12").status, 200);
    EXPECT_EQ(call("GET", "/health", {}, QByteArray()).status, 200);

    // Each further failure doubles the wait; the journal line was written once.
    g_now = g_now.addSecs(2);
    EXPECT_EQ(attempt(attacker, "0002").status, 401);
    reply = attempt(attacker, "0003");
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.header("Retry-After"), "4");
    EXPECT_EQ(journal.size(), 1);
    // Once the wait is over, the right password opens and the address starts afresh.
    g_now = g_now.addSecs(4);
    EXPECT_EQ(attempt(attacker, "AB12").status, 200);
    for (int i = 0; i < freeTries - 1; ++i)
        EXPECT_EQ(attempt(attacker, "0000").status, 401) << i;
}

// An attacker that tries as fast as it is let for a whole day, from one address and then from
// many: the count of passwords tried is what bounds guessing. (The throttle itself, on the
// clock of the test: the handler's part is shown above.)
TEST(LoginThrottleTest, GuessesPerDayAreBounded)
{
    LoginThrottle throttle;
    const LoginThrottle::Limits limits = throttle.limits();
    QDateTime now = kNow;
    QStringList journal;
    auto guessFor = [&](const QStringList& addresses, qint64 seconds) {
        const QDateTime end = now.addSecs(seconds);
        int tried = 0;
        while (now < end) {
            // A second later when some address could try, else as soon as the first may again.
            qint64 step = seconds;
            for (const QString& address : addresses) {
                if (const std::optional<qint64> wait = throttle.waitFor(address, now)) {
                    step = std::min(step, *wait);
                    continue;
                }
                ++tried;
                step = 1;
                if (const std::optional<QString> line = throttle.failed(address, now))
                    journal << *line;
            }
            now = now.addSecs(std::max<qint64>(1, step));
        }
        return tried;
    };
    const int day = 24 * 3600;
    const int oneAddress = guessFor({QStringLiteral("10.0.0.1")}, day);
    // Free failures, then 2, 4, 8 ... s, then one every maxDelay.
    EXPECT_LE(oneAddress, limits.freeFailures + 10 + day / limits.maxDelay.count());
    std::cout << "[ figures  ] one address: " << oneAddress << " passwords tried in 24 h" << std::endl;

    now = now.addDays(2); // everything forgotten, the bucket full again
    QStringList many;
    for (int i = 1; i <= 200; ++i)
        many << QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250 + 1);
    const int manyAddresses = guessFor(many, day);
    // The bucket and its refill, however many addresses: a new one gets no try of its own.
    EXPECT_LE(manyAddresses, limits.bucketSize + day / limits.refill.count());
    std::cout << "[ figures  ] 200 addresses: " << manyAddresses << " passwords tried in 24 h" << std::endl;
    // While the bucket is empty, an address that never failed waits too.
    for (int i = 1; i < 1000 && !throttle.waitFor(QStringLiteral("10.9.0.%1").arg(i), now); ++i)
        throttle.failed(QStringLiteral("10.9.0.%1").arg(i), now);
    EXPECT_TRUE(throttle.waitFor(QStringLiteral("192.168.1.20"), now).has_value());
    // The slowdown for all addresses was journaled once.
    EXPECT_EQ(journal.filter(QStringLiteral("toutes les adresses")).size(), 1);
}

} // namespace
