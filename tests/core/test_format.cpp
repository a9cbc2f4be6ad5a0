/*
 * Checks how written numbers become doubles, and how quantities, amounts and time stamps become
 * display text. Most checks run from tables that pair an input with its exact result, while the
 * last test also compares the parser with itself over generated texts. The tests share no state,
 * so they can run in any order, and a failed expectation lets the remaining rows run.
 */
#include "core/format.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using namespace mervantole;

TEST(ParseDecimal, ReadsTheFormsPeopleAndSqlServerWrite)
{
    // When both separators occur, the later one marks the decimals: "1.234,56" and "1,234.56" both
    // give 1234.56. A comma repeated with no point, as in "1,234,567", is refused. Refused text
    // gives 0, and so does "1e999", which overflows a double.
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
    // EXPECT_DOUBLE_EQ tolerates a few units in the last place and takes -0 as equal to 0, so this
    // table cannot catch a lost zero sign.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(parseDecimal(QString::fromUtf16(c.text)), c.expected) << QString::fromUtf16(c.text).toStdString();
    EXPECT_EQ(parseDecimal(QString()), 0);
}

TEST(DisplayFormat, QuantitiesMoneyAndGroups)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Decimals vanish when the value is close enough to a whole number: 12.9999 gives "13", but
    // 12.9998, twice as far away, gives "13,00". A tiny negative keeps its sign as "-0", while a
    // true negative zero gives "0".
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

    // Rounding follows the stored binary value. 0.125 is exact, so the tie goes up to "0,13";
    // 1.005 and 9.995 are stored slightly below what is written and give "1,00" and "9,99".
    const struct {
        double value;
        const char* money;
    } amounts[] = {
        {1234567.891, "1 234 567,89"}, {-0.5, "-0,50"}, {0, "0,00"}, {-1234.5, "-1 234,50"},
        {inf, "0,00"}, {nan, "0,00"}, {0.125, "0,13"}, {1.005, "1,00"}, {9.995, "9,99"}, {99.999, "100,00"},
    };
    for (const auto& c : amounts)
        EXPECT_EQ(formatMoney(c.value).toStdString(), c.money) << c.value;

    // Only digits before the comma are grouped; the four decimals stay together.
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
    // 30 February does not exist, so the text comes back unchanged, like "hier" above.
    EXPECT_EQ(formatStamp(QStringLiteral("2026-02-30T10:00:00")), QStringLiteral("2026-02-30T10:00:00"));
    // A zone designator is converted to local time.
    const QDateTime utc(QDate(2026, 7, 1), QTime(12, 0), Qt::UTC);
    // The expected text is computed through toLocalTime, so the check holds in whatever time zone
    // the machine uses.
    EXPECT_EQ(formatStamp(QStringLiteral("2026-07-01T12:00:00Z")), utc.toLocalTime().toString(QStringLiteral("dd/MM HH:mm")));
}

// The short road (sign, digits, one point) and the full rules must read every text alike. A text
// with a no-break space anywhere in it never takes the short road, and the full rules drop that
// space wherever it stands, so each text is read again with one put in: the same value must come
// back, sign of zero included. Texts are drawn from the characters that matter.
TEST(ParseDecimal, ShortRoadReadsLikeTheFullRules)
{
    const struct {
        const char16_t* text;
        double expected;
    } cases[] = {
        {u"12.500000", 12.5}, {u".500000", 0.5}, {u"-.5", -0.5}, {u"-0", -0.0}, {u"+0.000000", 0},
        {u"99999999999999999999.123456", 99999999999999999999.123456}, {u"0.1", 0.1},
        {u"123456789012345678901234567890", 123456789012345678901234567890.0}, {u"1e-400", 0},
        {u"4.9e-324", 4.9e-324}, {u" 7 ", 7}, {u"\t-3.25\r\n", -3.25}, {u"00012", 12}, {u"5.", 5}, {u"+.", 0},
        {u"--1", 0}, {u"1.2.3", 0}, {u"-", 0}, {u"+", 0}, {u"1-", 0}, {u"0.30000000000000004", 0.30000000000000004},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        const double got = parseDecimal(text);
        // The == operator finds 0 and -0 equal, so signbit is needed to tell "-0" from "0".
        EXPECT_TRUE(got == c.expected && std::signbit(got) == std::signbit(c.expected))
            << "\"" << text.toStdString() << "\": " << got << " instead of " << c.expected;
    }
    const QString longOne = "1" + QString(300, u'0');
    EXPECT_EQ(parseDecimal(longOne), 1e300);

    const QString alphabet = QStringLiteral("0123456789.-+ ,e\t\u00A0x");
    std::uint32_t seed = 7;
    const auto next = [&seed] {
        // The fixed seed and wrapping unsigned arithmetic give the same texts on each run. The
        // shift drops the low bits, which repeat quickly in this kind of generator.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // These run to 301, 72 and 64 characters, lengths the random texts, at most 11 characters,
    // never reach.
    QStringList texts = {longOne, QString(70, u'9') + ".5", "-" + QString(63, u'1')};
    for (const auto& c : cases)
        texts << QString::fromUtf16(c.text);
    for (int i = 0; i < 20000; ++i) {
        QString text;
        const int length = static_cast<int>(next() % 12);
        for (int j = 0; j < length; ++j)
            text += alphabet[static_cast<qsizetype>(next() % static_cast<std::uint32_t>(alphabet.size()))];
        texts << text;
    }
    for (const QString& text : texts) {
        QString spaced = text;
        // Adding 1 to the size lets the space land after the last character too, and avoids a
        // modulo by zero for an empty text.
        spaced.insert(static_cast<qsizetype>(next() % static_cast<std::uint32_t>(text.size() + 1)), QChar(0x00A0));
        const double expected = parseDecimal(spaced);
        const double got = parseDecimal(text);
        EXPECT_TRUE(got == expected && std::signbit(got) == std::signbit(expected))
            << "\"" << text.toStdString() << "\": " << got << " instead of " << expected;
    }
}
