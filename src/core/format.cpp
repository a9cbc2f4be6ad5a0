#include "core/format.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace mervantole {

namespace {

// Every form the readers accept, the rare ones included (groups, decimal comma, exponent).
double parseDecimalInFull(QStringView input)
{
    QString text = input.trimmed().toString();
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

    // Optional sign, digits, optional fraction, optional exponent; SQL Server drops the leading
    // zero of values between -1 and 1 (".500000").
    static const QRegularExpression number(
        QStringLiteral("^[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?$"));
    if (!number.match(text).hasMatch())
        return 0;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return 0;
    return value;
}

bool isAsciiSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

} // namespace

double parseDecimal(QStringView input)
{
    // What SQL Server prints ("12.500000", "-3", ".500000") takes the short road: an optional
    // sign, digits and at most one point, converted with the standard library's exact
    // conversion, which rounds the same as Qt's. Anything else goes through the full rules.
    qsizetype begin = 0;
    qsizetype end = input.size();
    while (begin < end && isAsciiSpace(input[begin].unicode()))
        ++begin;
    while (end > begin && isAsciiSpace(input[end - 1].unicode()))
        --end;
    if (begin == end)
        return parseDecimalInFull(input);
    char buffer[64];
    if (end - begin >= static_cast<qsizetype>(sizeof buffer))
        return parseDecimalInFull(input);
    qsizetype i = begin;
    const char16_t sign = input[i].unicode();
    const bool negative = sign == u'-';
    if (sign == u'+' || sign == u'-')
        ++i;
    size_t length = 0;
    if (negative)
        buffer[length++] = '-';
    int digits = 0;
    int points = 0;
    for (; i < end; ++i) {
        const char16_t c = input[i].unicode();
        if (c >= u'0' && c <= u'9') {
            ++digits;
        } else if (c == u'.') {
            ++points;
        } else {
            return parseDecimalInFull(input);
        }
        buffer[length++] = static_cast<char>(c);
    }
    if (digits == 0 || points > 1)
        return parseDecimalInFull(input);
    double value = 0;
    const auto [stop, error] = std::from_chars(buffer, buffer + length, value);
    if (error != std::errc() || stop != buffer + length || !std::isfinite(value))
        return parseDecimalInFull(input);
    return value;
}

QString _group(const QString& digits)
{
    const QStringList pieces = digits.split(u',');
    const QString integer = pieces.value(0);
    QString grouped;
    grouped.reserve(integer.size() + integer.size() / 3);
    const qsizetype n = integer.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0)
            grouped += u' ';
        grouped += integer.at(i);
    }
    if (pieces.size() >= 2)
        return grouped + u',' + pieces.at(1);
    return grouped;
}

namespace {

// The exact binary value of a non-negative double rounded to the nearest hundredth, a tie going
// to the larger hundredth, written with a decimal comma. printf prints the exact decimal
// expansion but settles exact ties to even, so the rounding is done here on that expansion.
QString twoDecimals(double a)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.60f", a);
    QByteArray exact(buffer);
    const qsizetype point = exact.indexOf('.');
    QByteArray integer = exact.left(point);
    QByteArray fraction = exact.mid(point + 1);
    QByteArray kept = fraction.left(2);
    const QByteArray rest = fraction.mid(2);
    bool roundUp = false;
    if (!rest.isEmpty()) {
        if (rest.at(0) > '5')
            roundUp = true;
        else if (rest.at(0) == '5')
            roundUp = true; // exactly half or more than half: both go up
    }
    if (roundUp) {
        QByteArray digits = integer + kept;
        qsizetype i = digits.size() - 1;
        while (i >= 0) {
            if (digits[i] == '9') {
                digits[i] = '0';
                --i;
            } else {
                digits[i] = static_cast<char>(digits[i] + 1);
                break;
            }
        }
        if (i < 0)
            digits.prepend('1');
        integer = digits.left(digits.size() - 2);
        kept = digits.right(2);
    }
    return QString::fromLatin1(integer) + u',' + QString::fromLatin1(kept);
}

} // namespace

QString formatQty(double value)
{
    if (!std::isfinite(value))
        return QStringLiteral("0");
    const double a = std::fabs(value);
    const double r = std::round(a);
    QString body;
    if (std::fabs(a - r) >= 0.0001)
        body = twoDecimals(a);
    else
        body = QString::number(r, 'f', 0);
    body = _group(body);
    return value < 0 ? QStringLiteral("-") + body : body;
}

QString formatMoney(double value)
{
    if (!std::isfinite(value))
        return QStringLiteral("0,00");
    QString body = _group(twoDecimals(std::fabs(value)));
    return value < 0 ? QStringLiteral("-") + body : body;
}

QString formatStamp(const QString& text)
{
    static const QRegularExpression iso(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})(?:[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d+))?)?)?"
        "(Z|[+-]\\d{2}(?::?\\d{2})?)?$"));
    const QRegularExpressionMatch m = iso.match(text);
    if (!m.hasMatch())
        return text;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return text;
    QDateTime moment;
    const QString zone = m.captured(7);
    if (zone.isEmpty()) {
        moment = QDateTime(date, time);
    } else {
        int offset = 0;
        if (zone != u"Z") {
            const QString digits = zone.mid(1).remove(u':');
            offset = digits.left(2).toInt() * 3600 + digits.mid(2, 2).toInt() * 60;
            if (zone.startsWith(u'-'))
                offset = -offset;
        }
        moment = QDateTime(date, time, QTimeZone(offset)).toLocalTime();
    }
    return moment.toString(QStringLiteral("dd/MM HH:mm"));
}

} // namespace mervantole
