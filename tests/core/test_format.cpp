#include "core/format.h"

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using namespace mervantole;

TEST(ParseDecimal, ReadsTheFormsPeopleAndSqlServerWrite)
{
    const struct {
        const char16_t* text;
        double expected;
    } cases[] = {
        {u" 1 234,50 ", 1234.5},
        {u"1\u00A0234,50", 1234.5},
        {u"1.234,56", 1234.56},
        {u"1,234.56", 1234.56},
        {u"12,5", 12.5},
        {u"1,234,567", 0},
        {u"null", 0},
        {u"NULL", 0},
        {u"", 0},
        {u"abc", 0},
        {u".500000", 0.5},
        {u"-.500000", -0.5},
        {u"12.500000", 12.5},
        {u"+3", 3},
        {u"1e3", 1000},
        {u"2.5E-1", 0.25},
        {u"0x10", 0},
        {u"inf", 0},
        {u"nan", 0},
        {u"1e999", 0},
        {u"5.", 5},
        {u"-", 0},
        {u".", 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(parseDecimal(QString::fromUtf16(c.text)), c.expected) << QString::fromUtf16(c.text).toStdString();
    EXPECT_EQ(parseDecimal(QString()), 0);
}

TEST(DisplayFormat, QuantitiesMoneyAndGroups)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* qty;
    } quantities[] = {
        {1234.5, "1 234,50"}, {12.00004, "12"}, {12.9998, "13,00"}, {12.9999, "13"}, {-2, "-2"},
        {0.5, "0,50"},        {nan, "0"},       {0, "0"},           {-0.00001, "-0"}, {999.99995, "1 000"},
        {1000000, "1 000 000"}, {-0.0, "0"},    {inf, "0"},
    };
    for (const auto& c : quantities)
        EXPECT_EQ(formatQty(c.value).toStdString(), c.qty) << c.value;

    const struct {
        double value;
        const char* money;
    } amounts[] = {
        {1234567.891, "1 234 567,89"}, {-0.5, "-0,50"}, {0, "0,00"}, {-1234.5, "-1 234,50"},
        {inf, "0,00"}, {nan, "0,00"}, {0.125, "0,13"}, {1.005, "1,00"}, {9.995, "9,99"}, {99.999, "100,00"},
    };
    for (const auto& c : amounts)
        EXPECT_EQ(formatMoney(c.value).toStdString(), c.money) << c.value;

    EXPECT_EQ(_group(QStringLiteral("1234,5678")), QStringLiteral("1 234,5678"));
    EXPECT_EQ(_group(QStringLiteral("1234567")), QStringLiteral("1 234 567"));
    EXPECT_EQ(_group(QStringLiteral("123")), QStringLiteral("123"));
}

TEST(DisplayFormat, Stamps)
{
    EXPECT_EQ(formatStamp(QStringLiteral("2026-03-04T09:05:07.123456")), QStringLiteral("04/03 09:05"));
    EXPECT_EQ(formatStamp(QStringLiteral("2026-03-04")), QStringLiteral("04/03 00:00"));
    EXPECT_EQ(formatStamp(QStringLiteral("2026-03-04 23:59:00")), QStringLiteral("04/03 23:59"));
    EXPECT_EQ(formatStamp(QString()), QString());
    EXPECT_EQ(formatStamp(QStringLiteral("hier")), QStringLiteral("hier"));
    EXPECT_EQ(formatStamp(QStringLiteral("2026-02-30T10:00:00")), QStringLiteral("2026-02-30T10:00:00"));
    // A zone designator is converted to local time.
    const QDateTime utc(QDate(2026, 7, 1), QTime(12, 0), Qt::UTC);
    EXPECT_EQ(formatStamp(QStringLiteral("2026-07-01T12:00:00Z")), utc.toLocalTime().toString(QStringLiteral("dd/MM HH:mm")));
}

// The short road (sign, digits, one point) and the full rules must read every text alike: the
// full rules written out here as they stand, and texts drawn from the characters that matter.
namespace {
double fullRules(const QString& input)
{
    QString text = input.trimmed();
    text.remove(QChar(0x00A0));
    text.remove(QChar(u' '));
    if (text.isEmpty() || text.compare(u"NULL", Qt::CaseInsensitive) == 0)
        return 0;
    const qsizetype lastPoint = text.lastIndexOf(u'.');
    const qsizetype lastComma = text.lastIndexOf(u',');
    if (lastPoint >= 0 && lastComma >= 0) {
        if (lastPoint < lastComma) {
            text.remove(u'.');
            text.replace(u',', u'.');
        } else {
            text.remove(u',');
        }
    } else if (lastComma >= 0) {
        text.replace(u',', u'.');
    }
    static const QRegularExpression number(
        QStringLiteral("^[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?$"));
    if (!number.match(text).hasMatch())
        return 0;
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0;
}
} // namespace

TEST(ParseDecimal, ShortRoadReadsLikeTheFullRules)
{
    const QString alphabet = QStringLiteral("0123456789.-+ ,e\t\u00A0x");
    std::uint32_t seed = 7;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    QStringList texts = {"12.500000", ".500000", "-.5", "-0", "+0.000000", "99999999999999999999.123456",
                         "0.1", "123456789012345678901234567890", "1e-400", "4.9e-324", "1" + QString(300, u'0'),
                         " 7 ", "\t-3.25\r\n", "00012", "5.", "+.", "--1", "1.2.3"};
    for (int i = 0; i < 20000; ++i) {
        QString text;
        const int length = static_cast<int>(next() % 12);
        for (int j = 0; j < length; ++j)
            text += alphabet[static_cast<qsizetype>(next() % static_cast<std::uint32_t>(alphabet.size()))];
        texts << text;
    }
    for (const QString& text : texts) {
        const double expected = fullRules(text);
        const double got = parseDecimal(text);
        EXPECT_TRUE(got == expected && std::signbit(got) == std::signbit(expected))
            << "\"" << text.toStdString() << "\": " << got << " instead of " << expected;
    }
}
