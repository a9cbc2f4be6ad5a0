#pragma once
// The sqlcmd output parser as it was written on decoded text (QString, one copy per row), kept
// as the reference that the parser on bytes must match value for value: the gateway tests and
// the fuzz target compare both on the same outputs.

#include "core/bridge_error.h"
#include "core/format.h"
#include "core/models.h"
#include "sage/sqlcmd_gateway.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <vector>

namespace mervantole::reference {

struct Rows {
    QStringList columns;
    std::vector<QStringList> rows;
};

inline bool isSeparatorLine(QStringView line)
{
    const QStringView t = line.trimmed();
    if (t.isEmpty())
        return false;
    return std::all_of(t.begin(), t.end(), [](QChar c) { return c == u'-' || c == u'|' || c.isSpace(); });
}

inline QStringView trimmedEnd(QStringView text)
{
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace())
        --end;
    return text.first(end);
}

inline bool isNullWord(QStringView value)
{
    return value.size() == 4 && value.compare(u"NULL", Qt::CaseInsensitive) == 0;
}

inline Rows parse(const QString& output)
{
    QString withoutMark;
    QStringView all(output);
    if (const qsizetype bom = output.indexOf(QChar(0xFEFF)); bom >= 0) {
        withoutMark = output;
        withoutMark.remove(bom, 1);
        all = QStringView(withoutMark);
    }
    Rows out;
    bool haveHeader = false;
    std::vector<qsizetype> slotOf;
    qsizetype start = 0;
    while (start <= all.size()) {
        qsizetype end = all.indexOf(u'\n', start);
        if (end < 0)
            end = all.size();
        const QStringView line = trimmedEnd(all.sliced(start, end - start));
        start = end + 1;
        if (line.isEmpty())
            continue;
        if (!haveHeader) {
            for (QStringView piece : line.split(u'|')) {
                const QString name = piece.trimmed().toString();
                if (name.isEmpty()) {
                    slotOf.push_back(-1);
                    continue;
                }
                qsizetype at = out.columns.indexOf(name);
                if (at < 0) {
                    at = out.columns.size();
                    out.columns.push_back(name);
                }
                slotOf.push_back(at);
            }
            haveHeader = true;
            continue;
        }
        const QChar lead = line.trimmed().isEmpty() ? QChar() : line.trimmed().front();
        if ((lead == u'-' || lead == u'|') && isSeparatorLine(line))
            continue;
        QStringList values(out.columns.size());
        qsizetype from = 0;
        for (qsizetype field = 0; field < static_cast<qsizetype>(slotOf.size()); ++field) {
            qsizetype stop = line.indexOf(u'|', from);
            const bool last = stop < 0;
            if (last)
                stop = line.size();
            const qsizetype slot = slotOf[static_cast<std::size_t>(field)];
            if (slot >= 0) {
                const QStringView value = line.sliced(from, stop - from).trimmed();
                values[slot] = isNullWord(value) ? QString() : value.toString();
            }
            if (last)
                break;
            from = stop + 1;
        }
        out.rows.push_back(values);
    }
    return out;
}

inline bool sameReal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Empty when `rows` holds exactly the reference's columns and values, and reads every value as a
// decimal, an integer and a flag exactly as parseDecimal, asInt and asBool read its text.
inline QString differences(const SqlRows& rows, const Rows& expected)
{
    if (rows.columns() != expected.columns)
        return QStringLiteral("columns: ") + rows.columns().join(u'|') + QStringLiteral(" vs ")
            + expected.columns.join(u'|');
    if (rows.size() != expected.rows.size())
        return QStringLiteral("rows: %1 vs %2").arg(rows.size()).arg(expected.rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const SqlRow row = rows[r];
        for (qsizetype c = 0; c < expected.columns.size(); ++c) {
            const QString& value = expected.rows[r][c];
            const QString where = QStringLiteral("row %1 column %2: ").arg(r).arg(c);
            if (row.valueAt(c) != value)
                return where + QStringLiteral("text «%1» vs «%2»").arg(row.valueAt(c), value);
            if (row.value(expected.columns[c]) != value)
                return where + QStringLiteral("text by name");
            if (!sameReal(row.decimalAt(c), parseDecimal(value)))
                return where + QStringLiteral("decimal of «%1»").arg(value);
            if (row.integerAt(c) != asInt(QStringView(value)))
                return where + QStringLiteral("integer of «%1»").arg(value);
            if (row.flagAt(c) != asBool(QStringView(value)))
                return where + QStringLiteral("flag of «%1»").arg(value);
        }
    }
    return {};
}

// The parser on bytes against the reference parser on the decoded text, and the parser on text
// against it too: the same rows, texts, decimals, integers and flags, and the same refusal for
// bytes that are no text. Empty when they agree, else what differs.
inline QString compare(const QByteArray& bytes)
{
    QString text;
    QString refusal;
    try {
        text = SqlCmdGateway::decodeSqlBytes(bytes);
    } catch (const BridgeError& error) {
        refusal = error.message();
    }
    try {
        const SqlRows rows = SqlCmdGateway::parseOutput(bytes);
        if (!refusal.isEmpty())
            return QStringLiteral("accepted, the reference refuses: ") + refusal;
        const QString d = reference::differences(rows, reference::parse(text));
        if (!d.isEmpty())
            return d;
        return reference::differences(SqlCmdGateway::parse(text), reference::parse(text));
    } catch (const BridgeError& error) {
        return error.message() == refusal ? QString() : QStringLiteral("refused: ") + error.message();
    }
}

} // namespace mervantole::reference
