// The pure parts of the sqlcmd gateway: output parsing, byte decoding, the read-only guard and
// the name checks that stand between the user's settings and a command line.

#include "core/bridge_error.h"
#include "sage/sqlcmd_gateway.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace mervantole;

namespace {

Json rowsJson(const SqlRows& rows)
{
    Json out = Json::array();
    for (const SqlRow& row : rows)
        out.push_back(row.toJson());
    return out;
}

QString messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const BridgeError& error) {
        return error.message();
    }
    return {};
}

struct ParseCase {
    const char* name;
    const char* output;
    const char* rows; // JSON
};

} // namespace

TEST(SqlGatewayParse, Cases)
{
    const ParseCase cases[] = {
        {"nothing", "", "[]"},
        {"only blank lines", "\r\n   \n\t\n", "[]"},
        {"only a header", "ref|qte\r\n", "[]"},
        {"header and separator", "ref|qte\r\n---|---\r\n", "[]"},
        {"separator then rows, CRLF", "ref|qte\r\n---|---\r\nA1|2.5\r\nB2|.500000\r\n",
         R"([{"ref":"A1","qte":"2.5"},{"ref":"B2","qte":".500000"}])"},
        {"no separator: data from the second line", "ref|qte\nA1|1\n", R"([{"ref":"A1","qte":"1"}])"},
        {"a row of hyphens and bars is dropped", "a|b\n-|-\nx|y\n--|---\n", R"([{"a":"x","b":"y"}])"},
        {"a hyphen then a letter is a row", "a|b\n-|-\n-|z\n", R"([{"a":"-","b":"z"}])"},
        {"short line leaves the last columns empty", "a|b|c\nx|y\n", R"([{"a":"x","b":"y","c":""}])"},
        {"extra fields are ignored", "a|b\nx|y|z|w\n", R"([{"a":"x","b":"y"}])"},
        {"NULL in any case reads as empty", "a|b|c|d\nNULL|null|Null|NULLABLE\n",
         R"([{"a":"","b":"","c":"","d":"NULLABLE"}])"},
        {"an empty header name drops its column", "a||c\nx|y|z\n", R"([{"a":"x","c":"z"}])"},
        {"a repeated name keeps its place, the later value wins", "a|b|a\n1|2|3\n", R"([{"a":"3","b":"2"}])"},
        {"fields and names are trimmed", " a | b \n  x  |  y  \n", R"([{"a":"x","b":"y"}])"},
        {"only the first byte-order mark is removed, wherever it stands", "a|b\xEF\xBB\xBF\nx\xEF\xBB\xBF|y\n",
         "[{\"a\":\"x\xEF\xBB\xBF\",\"b\":\"y\"}]"},
        {"a bar inside a value shifts the later columns", "a|b\nx|y|z\n", R"([{"a":"x","b":"y"}])"},
        {"a lone carriage return stays inside its line", "a|b\nx\ry|z\n", "[{\"a\":\"x\\ry\",\"b\":\"z\"}]"},
        {"a line of only spaces between rows is skipped", "a\nx\n    \ny\n", R"([{"a":"x"},{"a":"y"}])"},
    };
    for (const ParseCase& c : cases) {
        const SqlRows rows = SqlCmdGateway::parse(QString::fromUtf8(c.output));
        EXPECT_EQ(rowsJson(rows), Json::parse(c.rows)) << c.name;
    }
}

TEST(SqlGatewayParse, RowLookup)
{
    const SqlRows rows = SqlCmdGateway::parse(QStringLiteral("ref|qte\n---|---\nA1|3\n"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value(u"ref"), u"A1");
    EXPECT_EQ(rows[0].value(u"qte"), u"3");
    EXPECT_TRUE(rows[0].value(u"missing").isEmpty());
    EXPECT_FALSE(rows[0].contains(u"missing"));
    EXPECT_EQ(rows[0].columns(), QStringList({QStringLiteral("ref"), QStringLiteral("qte")}));
    const SqlRow byHand{{QStringLiteral("ref"), QStringLiteral("A1")}, {QStringLiteral("qte"), QStringLiteral("3")}};
    EXPECT_EQ(rows[0], byHand);
}

TEST(SqlGatewayDecode, Cases)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        QString text;
    };
    const Case cases[] = {
        {"UTF-8 after its mark", QByteArray("\xEF\xBB\xBF" "caf\xC3\xA9"), QStringLiteral("café")},
        {"a second mark is kept as a character", QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF" "A"), QStringLiteral("\uFEFFA")},
        {"UTF-16LE after its mark", QByteArray("\xFF\xFE" "A\0\xE9\0", 6), QStringLiteral("Aé")},
        {"UTF-16LE odd last byte dropped", QByteArray("\xFF\xFE" "A\0B", 5), QStringLiteral("A")},
        {"UTF-16LE surrogate pair passes", QByteArray("\xFF\xFE\x3D\xD8\x00\xDE", 6), QString::fromUtf8("\xF0\x9F\x98\x80")},
        {"UTF-16LE lone surrogate passes", QByteArray("\xFF\xFE\x3D\xD8", 4), QString(QChar(0xD83D))},
        {"plain UTF-8", QByteArray("D\xC3\xA9p\xC3\xB4t \xE2\x82\xAC"), QStringLiteral("Dépôt €")},
        {"invalid UTF-8 reads as Windows-1252", QByteArray("\x80\xE9"), QStringLiteral("€é")},
        {"overlong form is not UTF-8", QByteArray("\xC0\x80"), QStringLiteral("À€")},
        {"encoded surrogate is not UTF-8", QByteArray("\xED\xA0\x80"), QStringLiteral("í\u00A0€")},
        {"truncated sequence at the end is not UTF-8", QByteArray("ok\xE2\x82"), QStringLiteral("okâ‚")},
        {"beyond U+10FFFF is not UTF-8", QByteArray("\xF4\x90\x80\x80"), QStringLiteral("ô\u0090€€")},
        {"a lone FF is not a mark", QByteArray("\xFF"), QStringLiteral("ÿ")},
        {"empty", QByteArray(), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SqlCmdGateway::decodeSqlBytes(c.bytes), c.text) << c.name;
}

TEST(SqlGatewayDecode, MalformedAfterUtf8MarkFails)
{
    EXPECT_THROW(SqlCmdGateway::decodeSqlBytes(QByteArray("\xEF\xBB\xBF" "a\x80")), BridgeError);
}

// Every single byte 0x80-0xFF (never valid UTF-8 on its own) against the WHATWG table.
TEST(SqlGatewayDecode, Windows1252AgainstWhatwgTable)
{
    QFile file(testsupport::testdataDir() + QStringLiteral("/windows-1252/index-windows-1252.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    std::map<int, char32_t> table;
    static const QRegularExpression line(QStringLiteral("^\\s*(\\d+)\\s+0x([0-9A-Fa-f]+)"));
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const auto match = line.match(QString::fromUtf8(raw));
        if (match.hasMatch())
            table[match.captured(1).toInt()] = match.captured(2).toUInt(nullptr, 16);
    }
    ASSERT_GE(table.size(), 123u);
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        const auto found = table.find(byte - 0x80);
        const char32_t expected = found != table.end() ? found->second : static_cast<char32_t>(byte);
        const QString decoded = SqlCmdGateway::decodeSqlBytes(QByteArray(1, static_cast<char>(byte)));
        ASSERT_EQ(decoded.size(), 1) << byte;
        EXPECT_EQ(static_cast<char32_t>(decoded[0].unicode()), expected) << "byte 0x" << std::hex << byte;
    }
    for (int undefined : {0x81, 0x8D, 0x8F, 0x90, 0x9D})
        EXPECT_EQ(SqlCmdGateway::decodeSqlBytes(QByteArray(1, static_cast<char>(undefined)))[0].unicode(), undefined);
}

TEST(SqlGatewayGuard, Cases)
{
    const QString notSelect = QStringLiteral("Lecture seule : la requête Sage doit être un SELECT.");
    const QString oneAtATime = QStringLiteral("Lecture seule : une seule requête à la fois.");
    const QString writing = QStringLiteral("Lecture seule : écriture SQL refusée.");
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("SELECT 1 AS ok"), {}},
        {QStringLiteral("  \n\tselect name FROM sys.databases"), {}},
        {QStringLiteral("WITH x AS (SELECT 1 AS a) SELECT a FROM x"), notSelect},
        {QStringLiteral("UPDATE F_ARTICLE SET AR_Design = ''"), notSelect},
        {QString(), notSelect},
        {QStringLiteral("SELECT 1; SELECT 2"), oneAtATime},
        {QStringLiteral("SELECT ';' AS a"), oneAtATime},
        {QStringLiteral("SELECT 1; DROP TABLE F_ARTICLE"), oneAtATime},
        {QStringLiteral("SELECT AR_UpdatedAt, DROPPED, EXECUTED, xinsert FROM F_ARTICLE"), {}},
        {QStringLiteral("SELECT 1 AS [Delete]"), writing},
        {QStringLiteral("SELECT 'drop' AS a"), writing},
        {QStringLiteral("SELECT 1 -- exec\n AS a"), writing},
        {QStringLiteral("SELECT a.merge_x, a.[TRUNCATE] FROM t a"), writing},
        {QStringLiteral("SELECT 1 AS éInsert"), writing},
    };
    for (const auto& [statement, expected] : cases)
        EXPECT_EQ(messageOf([&] { SqlCmdGateway::assertReadOnly(statement); }), expected) << statement.toStdString();
}

TEST(SqlGatewayValidate, Cases)
{
    const QString badServer = QStringLiteral("Nom de serveur SQL invalide.");
    const QString badBase = QStringLiteral("Nom de base Sage invalide.");
    struct Case {
        QString server;
        QString database;
        QString message;
    };
    const Case cases[] = {
        {QStringLiteral("PC-01\\SAGE100C"), QStringLiteral("BIJOU_2024"), {}},
        {QStringLiteral("192.168.1.20"), QStringLiteral("B"), {}},
        {QStringLiteral("srv$x_y"), QStringLiteral("b"), {}},
        {QStringLiteral("srv,1433"), QStringLiteral("b"), badServer},
        {QStringLiteral("tcp:srv"), QStringLiteral("b"), badServer},
        {QStringLiteral("my server"), QStringLiteral("b"), badServer},
        {QString(), QStringLiteral("b"), badServer},
        {QStringLiteral("srv\n"), QStringLiteral("b"), badServer},
        {QStringLiteral("sérveur"), QStringLiteral("b"), badServer},
        {QStringLiteral("srv"), QStringLiteral("ma base"), badBase},
        {QStringLiteral("srv"), QString(), badBase},
        {QStringLiteral("srv"), QStringLiteral("b-1"), badBase},
        {QStringLiteral("srv"), QStringLiteral("base\n"), badBase},
        {QStringLiteral("srv,1"), QStringLiteral("ma base"), badServer},
    };
    for (const Case& c : cases) {
        SqlProfile profile;
        profile.server = c.server;
        profile.database = c.database;
        EXPECT_EQ(messageOf([&] { SqlCmdGateway::_validate(profile); }), c.message)
            << c.server.toStdString() << " / " << c.database.toStdString();
    }
}
