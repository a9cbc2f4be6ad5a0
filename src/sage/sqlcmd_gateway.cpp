#include "sage/sqlcmd_gateway.h"

#include "core/bridge_error.h"
#include "platform/process_runner.h"

#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

namespace mervantole {

namespace {

const QStringList& noColumns()
{
    static const QStringList empty;
    return empty;
}

bool isSeparatorLine(QStringView line)
{
    // The dashes sqlcmd prints under the header, and data lines made only of dashes and bars.
    const QStringView t = line.trimmed();
    if (t.isEmpty())
        return false;
    return std::all_of(t.begin(), t.end(), [](QChar c) { return c == u'-' || c == u'|' || c.isSpace(); });
}

QStringView trimmedEnd(QStringView text)
{
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace())
        --end;
    return text.first(end);
}

// "NULL" in any case; no other character upper-cases to one of these four letters.
bool isNullWord(QStringView value)
{
    return value.size() == 4 && value.compare(u"NULL", Qt::CaseInsensitive) == 0;
}

// The code points of Windows-1252 for bytes 0x80-0x9F as the WHATWG Encoding Standard maps them;
// the five bytes Microsoft leaves undefined map to the C1 control of the same number.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString windows1252(const QByteArray& bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    QChar* data = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        data[i] = (byte >= 0x80 && byte <= 0x9F) ? QChar(kWindows1252High[byte - 0x80]) : QChar(byte);
    }
    return out;
}

// Strict UTF-8: any malformed, overlong or truncated sequence is reported instead of replaced.
// A byte-order mark in the input is kept as a character: the caller has already taken off the
// one that selected this decoding.
std::optional<QString> strictUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool matchesWhole(const QRegularExpression& pattern, const QString& text)
{
    return pattern.match(text).hasMatch();
}

} // namespace

// ---- SqlRow

SqlRow::SqlRow(std::shared_ptr<const QStringList> columns, QStringList values)
    : m_columns(std::move(columns))
{
    const qsizetype count = m_columns ? m_columns->size() : 0;
    values.resize(count);
    m_slots.reserve(static_cast<size_t>(count));
    for (const QString& value : values) {
        m_slots.emplace_back(static_cast<std::uint32_t>(m_text.size()), static_cast<std::uint32_t>(value.size()));
        m_text += value;
    }
}

SqlRow::SqlRow(std::initializer_list<std::pair<QString, QString>> pairs)
{
    auto columns = std::make_shared<QStringList>();
    QStringList values;
    for (const auto& [name, value] : pairs) {
        const qsizetype at = columns->indexOf(name);
        if (at >= 0) {
            values[at] = value;
        } else {
            columns->push_back(name);
            values.push_back(value);
        }
    }
    *this = SqlRow(std::move(columns), std::move(values));
}

SqlRow::SqlRow(std::shared_ptr<const QStringList> columns, QString text,
               std::vector<std::pair<std::uint32_t, std::uint32_t>> slots)
    : m_columns(std::move(columns))
    , m_text(std::move(text))
    , m_slots(std::move(slots))
{
    m_slots.resize(static_cast<size_t>(m_columns ? m_columns->size() : 0), {0, 0});
}

const QStringList& SqlRow::columns() const { return m_columns ? *m_columns : noColumns(); }

qsizetype SqlRow::indexOf(QStringView column) const
{
    if (!m_columns)
        return -1;
    // A linear scan: results have a dozen columns, where hashing costs more than it saves.
    const QStringList& names = *m_columns;
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (QStringView(names[i]) == column)
            return i;
    }
    return -1;
}

QStringView SqlRow::at(qsizetype index) const
{
    if (index < 0 || index >= size())
        return {};
    const auto& [start, length] = m_slots[static_cast<size_t>(index)];
    return QStringView(m_text).sliced(start, length);
}

QStringView SqlRow::view(QStringView column) const { return at(indexOf(column)); }

QString SqlRow::value(QStringView column) const { return view(column).toString(); }

bool SqlRow::contains(QStringView column) const { return indexOf(column) >= 0; }

QStringList SqlRow::values() const
{
    QStringList out;
    out.reserve(size());
    for (qsizetype i = 0; i < size(); ++i)
        out.push_back(at(i).toString());
    return out;
}

Json SqlRow::toJson() const
{
    Json out = Json::object();
    const QStringList& names = columns();
    for (qsizetype i = 0; i < names.size(); ++i)
        out[toStd(names[i])] = toStd(at(i).toString());
    return out;
}

bool SqlRow::operator==(const SqlRow& other) const
{
    if (columns() != other.columns())
        return false;
    for (qsizetype i = 0; i < size(); ++i)
        if (at(i) != other.at(i))
            return false;
    return true;
}

// ---- pure parts

void SqlCmdGateway::_validate(const SqlProfile& profile)
{
    // Anchored on the whole text: a plain "$" would also accept a name ending in a line break.
    static const QRegularExpression server(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_.\\\\$-]+")));
    static const QRegularExpression database(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_]+")));
    if (!matchesWhole(server, profile.server))
        throw BridgeError(QStringLiteral("Nom de serveur SQL invalide."));
    if (!matchesWhole(database, profile.database))
        throw BridgeError(QStringLiteral("Nom de base Sage invalide."));
}

void SqlCmdGateway::assertReadOnly(const QString& statement)
{
    if (!statement.trimmed().toUpper().startsWith(QStringLiteral("SELECT")))
        throw BridgeError(QStringLiteral("Lecture seule : la requête Sage doit être un SELECT."));
    if (statement.contains(u';'))
        throw BridgeError(QStringLiteral("Lecture seule : une seule requête à la fois."));
    // ASCII word boundaries: the words count anywhere, in literals and comments too.
    static const QRegularExpression writing(
        QStringLiteral("\\b(INSERT|UPDATE|DELETE|DROP|ALTER|EXEC|MERGE|TRUNCATE)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    if (writing.match(statement).hasMatch())
        throw BridgeError(QStringLiteral("Lecture seule : écriture SQL refusée."));
}

QString SqlCmdGateway::decodeSqlBytes(const QByteArray& bytes)
{
    if (bytes.size() >= 3 && bytes.startsWith("\xEF\xBB\xBF")) {
        std::optional<QString> text = strictUtf8(QByteArrayView(bytes).sliced(3));
        if (!text)
            throw BridgeError(QStringLiteral("Réponse de sqlcmd illisible : UTF-8 invalide."));
        return *text;
    }
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF
        && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // Code units as they come, surrogates included; an odd last byte is dropped.
        const qsizetype units = (bytes.size() - 2) / 2;
        QString out(units, Qt::Uninitialized);
        QChar* data = out.data();
        for (qsizetype i = 0; i < units; ++i) {
            const auto low = static_cast<unsigned char>(bytes[2 + 2 * i]);
            const auto high = static_cast<unsigned char>(bytes[3 + 2 * i]);
            data[i] = QChar(static_cast<char16_t>(low | (high << 8)));
        }
        return out;
    }
    if (std::optional<QString> text = strictUtf8(bytes))
        return *text;
    // sqlcmd ignored the code page (older tools, some error texts): read the bytes as Windows-1252.
    return windows1252(bytes);
}

std::vector<SqlRow> SqlCmdGateway::parse(const QString& output)
{
    // One pass over the text: lines are found with a vectorised search for the line feed, fields
    // with one for the bar; each row keeps one copy of its line and the place of each value in it.
    QString withoutMark;
    QStringView all(output);
    if (const qsizetype bom = output.indexOf(QChar(0xFEFF)); bom >= 0) {
        withoutMark = output;
        withoutMark.remove(bom, 1);
        all = QStringView(withoutMark);
    }

    std::vector<SqlRow> rows;
    std::shared_ptr<const QStringList> header;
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

        if (!header) {
            // Header: each field position maps to a column slot; empty names map nowhere, and a
            // repeated name maps to the slot of its first occurrence so that the later value wins.
            auto columns = std::make_shared<QStringList>();
            for (QStringView piece : line.split(u'|')) {
                const QString name = piece.trimmed().toString();
                if (name.isEmpty()) {
                    slotOf.push_back(-1);
                    continue;
                }
                qsizetype at = columns->indexOf(name);
                if (at < 0) {
                    at = columns->size();
                    columns->push_back(name);
                }
                slotOf.push_back(at);
            }
            header = std::move(columns);
            // A result is about as many rows as its text has lines of about this length.
            rows.reserve(static_cast<size_t>(all.size() / std::max<qsizetype>(line.size(), 16)) + 1);
            continue;
        }
        const QChar lead = line.trimmed().isEmpty() ? QChar() : line.trimmed().front();
        if ((lead == u'-' || lead == u'|') && isSeparatorLine(line))
            continue;

        std::vector<std::pair<std::uint32_t, std::uint32_t>> slots(static_cast<size_t>(header->size()), {0, 0});
        qsizetype field = 0;
        qsizetype from = 0;
        const qsizetype fieldCount = static_cast<qsizetype>(slotOf.size());
        while (field < fieldCount) {
            qsizetype stop = line.indexOf(u'|', from);
            const bool last = stop < 0;
            if (last)
                stop = line.size();
            const qsizetype slot = slotOf[static_cast<std::size_t>(field)];
            if (slot >= 0) {
                qsizetype a = from;
                qsizetype b = stop;
                while (a < b && line[a].isSpace())
                    ++a;
                while (b > a && line[b - 1].isSpace())
                    --b;
                const QStringView value = line.sliced(a, b - a);
                slots[static_cast<size_t>(slot)] = isNullWord(value)
                    ? std::pair<std::uint32_t, std::uint32_t>{0, 0}
                    : std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(a),
                                                              static_cast<std::uint32_t>(b - a)};
            }
            ++field;
            if (last)
                break;
            from = stop + 1;
        }
        rows.emplace_back(header, line.toString(), std::move(slots));
    }
    return rows;
}

// ---- running statements

QCoro::Task<std::vector<SqlRow>> SqlCmdGateway::query(SqlProfile profile, QString statement,
                                                      std::optional<QString> database)
{
    _validate(profile);
    assertReadOnly(statement);

    QStringList arguments{QStringLiteral("-S"), profile.server, QStringLiteral("-C")};
    std::optional<QProcessEnvironment> environment;
    if (profile.windowsAuth) {
        arguments << QStringLiteral("-E");
    } else {
        if (profile.username.isEmpty() || profile.password.isEmpty())
            throw BridgeError(QStringLiteral("Utilisateur et mot de passe SQL requis."));
        arguments << QStringLiteral("-U") << profile.username;
        // The password travels only in the child's environment: a command line is visible to
        // every user of the machine.
        environment = QProcessEnvironment::systemEnvironment();
        environment->insert(QStringLiteral("SQLCMDPASSWORD"), profile.password);
    }
    arguments << QStringLiteral("-d") << database.value_or(profile.database) << QStringLiteral("-b")
              << QStringLiteral("-r") << QStringLiteral("1") << QStringLiteral("-f") << QStringLiteral("65001")
              << QStringLiteral("-W") << QStringLiteral("-s") << QStringLiteral("|") << QStringLiteral("-Q")
              << QStringLiteral("SET NOCOUNT ON; ") + statement;

    const std::chrono::milliseconds limit = m_timeLimit;
    ProcessResult result;
    try {
        result = co_await runProcess(QStringLiteral("sqlcmd"), arguments, std::move(environment), limit);
    } catch (const ProcessTimeout&) {
        throw BridgeError(QStringLiteral("SQL Server n'a pas répondu en %1 : lecture abandonnée.")
                              .arg(durationText(limit)));
    }

    const QString output = decodeSqlBytes(result.standardOutput);
    const QString errors = decodeSqlBytes(result.standardError);
    if (result.exitCode != 0) {
        QString message = errors.trimmed();
        if (message.isEmpty())
            message = output.trimmed();
        if (message.isEmpty())
            message = QStringLiteral("SQL Server a refusé la lecture.");
        throw BridgeError(message);
    }
    co_return parse(output);
}

QCoro::Task<void> SqlCmdGateway::open(SqlProfile profile)
{
    _validate(profile);
#ifdef Q_OS_WIN
    const QString shell = QStringLiteral("cmd");
    const QStringList probe{QStringLiteral("/c"), QStringLiteral("where"), QStringLiteral("sqlcmd")};
#else
    const QString shell = QStringLiteral("sh");
    const QStringList probe{QStringLiteral("-c"), QStringLiteral("command -v sqlcmd")};
#endif
    const ProcessResult found = co_await runProcess(shell, probe, std::nullopt, m_timeLimit);
    if (found.exitCode != 0)
        throw BridgeError(
            QStringLiteral("sqlcmd est introuvable. Installez les utilitaires en ligne de commande SQL Server."));

    const std::vector<SqlRow> rows = co_await query(profile, QStringLiteral("SELECT 1 AS ok"), QStringLiteral("master"));
    if (rows.empty())
        throw BridgeError(QStringLiteral("Connexion SQL Server non validée."));
}

QCoro::Task<QStringList> SqlCmdGateway::listDatabases(SqlProfile profile)
{
    const std::vector<SqlRow> rows = co_await query(
        profile,
        QStringLiteral("SELECT name FROM sys.databases WHERE state_desc = 'ONLINE' AND database_id > 4 AND name NOT "
                       "IN ('master','model','msdb','tempdb') ORDER BY name"),
        QStringLiteral("master"));
    QStringList names;
    for (const SqlRow& row : rows) {
        const QString name = row.value(u"name").trimmed();
        if (!name.isEmpty())
            names.push_back(name);
    }
    co_return names;
}

} // namespace mervantole
