#include "core/format.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>
#include <cstdio>

namespace mervantole {

double parseDecimal(const QString& input)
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
