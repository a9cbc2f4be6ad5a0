// The pure parts of the sqlcmd gateway: output parsing, byte decoding, the read-only guard and
// the name checks that stand between the user's settings and a command line.

#include "core/bridge_error.h"
#include "sage/sqlcmd_gateway.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "sqlcmd_reference.h"
#include "test_support.h"

#include <random>

using namespace mervantole;

namespace {

// Feeds fixed and generated inputs to the static functions of SqlCmdGateway and compares what
// comes back, without starting a process. Parsing is tested from two sides: text outputs whose
// rows are turned into JSON and compared with a literal, and raw bytes handed to
// reference::compare, whose empty result means agreement. Decoding covers marked UTF-8 and
// UTF-16LE, plain UTF-8 and the Windows-1252 fallback. The guard and the name checks are compared
// by the message they fail with, an empty message standing for acceptance. The tests share no
// changing state and can run in any order; the Windows-1252 one needs its table in the test data
// folder.
Json rowsJson(const SqlRows& rows)
{
    // Starts as an array so that no rows gives [] as the cases expect; a default Json would be
    // null and compare unequal.
    Json out = Json::array();
    for (const SqlRow& row : rows)
        out.push_back(row.toJson());
    return out;
}

using testsupport::messageOf;

// The output is a C string, so it ends at its first NUL byte: outputs that contain NUL belong in
// the byte table further down, which builds them with raw().
struct ParseCase {
    const char* name;
    const char* output;
    const char* rows; // JSON
};

} // namespace

TEST(SqlGatewayParse, Cases)
{
    // The first line gives the names and later lines are cut at each bar. In "a|b|a" over "1|2|3"
    // the third field overwrites the first, so column a holds 3 and still stands before b. With
    // "a|b" over "x|y|z" the third field has no name and is dropped, and "x|y" under three names
    // leaves c empty instead of dropping the row.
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
    // EXPECT rather than ASSERT in the loop, so one wrong case does not hide those after it; the
    // case name tells them apart.
    for (const ParseCase& c : cases) {
        // The literal is decoded here and parse() receives text; the raw-byte route is covered by
        // the reference tests below.
        const SqlRows rows = SqlCmdGateway::parse(QString::fromUtf8(c.output));
        EXPECT_EQ(rowsJson(rows), Json::parse(c.rows)) << c.name;
    }
}

TEST(SqlGatewayParse, RowLookup)
{
    const SqlRows rows = SqlCmdGateway::parse(QStringLiteral("ref|qte\n---|---\nA1|3\n"));
    // Must stop here on a wrong count: rows[0] on an empty vector is undefined behaviour.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value(u"ref"), u"A1");
    EXPECT_EQ(rows[0].value(u"qte"), u"3");
    // An absent column reads as empty, the same as a NULL or blank field, so contains() is what
    // tells the two apart.
    EXPECT_TRUE(rows[0].value(u"missing").isEmpty());
    EXPECT_FALSE(rows[0].contains(u"missing"));
    EXPECT_EQ(rows[0].columns(), QStringList({QStringLiteral("ref"), QStringLiteral("qte")}));
    // A row can be built from name and value pairs without the parser, and it equals a parsed one
    // with the same columns and values.
    const SqlRow byHand{{QStringLiteral("ref"), QStringLiteral("A1")}, {QStringLiteral("qte"), QStringLiteral("3")}};
    EXPECT_EQ(rows[0], byHand);
}

// The bytes of a literal, NUL bytes included, without its terminating one (no length to count).
template <std::size_t N>
QByteArray raw(const char (&text)[N])
{
    // N counts the terminating NUL: for "x\0y" it is 4 and 3 bytes are kept. QByteArray(text)
    // without a length would stop at the first NUL and keep 1.
    return QByteArray(text, static_cast<qsizetype>(N - 1));
}

TEST(SqlGatewayParse, BytesAgreeWithTheReferenceOnEdgeCases)
{
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Literals are split after some escapes, as in "\xBF" "a|b", because a hex escape takes every
    // hex digit that follows and would swallow the a. Cases with NUL bytes need raw(), since a
    // plain literal converts only up to its first NUL. In the UTF-16 cases the low byte comes
    // first: "\x3D\xD8" is the unit D83D and "\x00\xDE" is DE00, together one character beyond the
    // first plane, while D83D before a bar and DC00 before a space are lone surrogates.
    const Case cases[] = {
        {"decimals as SQL Server prints them",
         "q|r\n-|-\n12.500000|-3\n.500000|-.250000\n+7|0\n1,5|1 000,50\n1.234,5|1e3\n-|.\n1.2.3|--1\n+-1|00012\n"},
        {"decimals padded to the column width (no -W)", "q   |r\n----|----\n  5 | 6.5\n"},
        {"dates and times", "d|t\n2024-02-29 00:00:00.000|23:59:59.997\n"},
        {"NULL in every case and near misses", "a|b|c|d|e\nNULL|null|nUlL| NULL |NULLS\nNUL|NULL\xC2\xA0|x|y|z\n"},
        {"flags", "f|g|h|i|j|k\ntrue|FALSE|1|0| 2 |-0.0\nTrue|yes|1.0|.|x|\n"},
        {"CRLF, lone CR and trailing spaces", "a|b\r\n-|-\r\nx\r|y \r\n\r\n  \r\nz|w\r\n"},
        {"no final line break", "a|b\nx|y"},
        {"Unicode spaces around values and lines",
         "a|b\n\xC2\xA0x\xC2\xA0|\xE2\x80\xA8y\xE3\x80\x80\n\xE2\x80\x83\n\xC2\x85z\xC2\x85|\xE2\x80\x8Bw\n"},
        {"separator lines with Unicode spaces", "a|b\n-\xC2\xA0-|\xE3\x80\x80--\n--|-\xE2\x80\x8B\nx|y\n"},
        {"a line of bars", "a|b\n|||\n| |\nx|y\n"},
        {"characters beyond the first plane", "a|b\n\xF0\x9F\x98\x80|\xF0\x9F\x98\x80 x \xF0\x9F\x98\x80\n"},
        {"NUL bytes", raw("a|b\nx\0y|\0\n")},
        {"quotes, backslashes and control characters", "a|b\n\"x\"|\\y\\\n\x01|\x1F\x7F\n"},
        {"a mark at the start and one inside", "\xEF\xBB\xBF" "a|b\nx\xEF\xBB\xBF|y\xEF\xBB\xBF\n"},
        {"a mark inside the header", "a\xEF\xBB\xBF|b\nx|y\n"},
        {"malformed UTF-8 after the mark", "\xEF\xBB\xBF" "a|b\nx\x80|y\n"},
        {"Windows-1252", "a|b\nD\xE9p\xF4t|\x80 \x85\xA0\n\xA0x\xA0|\x81\n"},
        {"UTF-16 with pairs and lone surrogates",
         raw("\xFF\xFE" "a\0|\0b\0\n\0" "x\0" "\x3D\xD8" "|\0" "\x3D\xD8\x00\xDE" "\n\0" "\x00\xDC" " \0" "y\0")},
        {"UTF-16 with an odd last byte", raw("\xFF\xFE" "a\0\n\0" "1\0" "2")},
        {"UTF-16 Unicode spaces", raw("\xFF\xFE" "a\0\n\0\xA0\0" "5\0\x00\x30\n\0")},
        {"repeated and empty names", "a||a|b| \n1|2|3|4|5\n6|7\n"},
        {"more fields than the header", "a|b\n1|2|3|4\n"},
        {"long line", QByteArray("a|b\n") + QByteArray(100000, 'x') + "|" + QByteArray(70000, ' ') + "y\n"},
        {"only a header", "a|b\n"},
        {"nothing", ""},
    };
    // compare() returns a text describing the difference, so a failure prints both that text and
    // the case name.
    for (const Case& c : cases)
        EXPECT_EQ(reference::compare(c.bytes), QString()) << c.name;
}

// Random outputs made of the pieces that matter to the parser, in every encoding it reads.
TEST(SqlGatewayParse, BytesAgreeWithTheReferenceOnRandomOutputs)
{
    // The bar is listed twice among the 35 pieces, which doubles its chance and gives rows with
    // several fields. The NUL piece is built with a length because the literal "\0" would convert
    // to an empty array. FF and ED A0 80 never occur in valid UTF-8, so outputs holding them also
    // reach the Windows-1252 fallback.
    const QByteArray pieces[] = {
        "|", "|", "\n", "\r\n", "\r", " ", "\t", "-", "--", "NULL", "null", "x", "Ab", "12", ".5", "-3", "+", ",",
        "1e5", "true", "False", "0", "1", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "\xC2\x85", "\xEF\xBB\xBF",
        "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82\xAC", "\x80", "\xFF", QByteArray(1, '\0'), "\xED\xA0\x80",
    };
    // A fixed seed, so a failing output comes back on the next run with the same standard library;
    // the distributions may map the numbers differently in another one.
    std::mt19937 random(20261216);
    // Both bounds of the distribution are included, hence the minus one; without it the index
    // could run past the array.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> encoding(0, 9);
    for (int i = 0; i < 20000; ++i) {
        QByteArray bytes = "a|b|c\n";
        // Pieces are joined with nothing between them, so longer forms arise by chance, such as a
        // separator line from "-", "|" and "--". A length of 0 leaves the header alone.
        for (int n = length(random); n > 0; --n)
            bytes += pieces[pick(random)];
        // Ten equally likely kinds: 0 puts the UTF-8 mark in front, 1 the UTF-16 mark, and the
        // other eight leave the bytes unmarked.
        const int kind = encoding(random);
        if (kind == 0)
            bytes.prepend("\xEF\xBB\xBF");
        // After this mark the ASCII header no longer reads as a|b|c: its six bytes pair up into
        // the units 7C61, 7C62 and 0A63, none of which is a bar or a line feed.
        if (kind == 1) {
            // UTF-16LE: the bytes taken two at a time, surrogates and all.
            bytes.prepend("\xFF\xFE");
        }
        const QString d = reference::compare(bytes);
        // Stops at the first difference, since one fault could repeat thousands of times, and
        // prints the bytes in hex so the case can be copied into the fixed table above.
        ASSERT_EQ(d, QString()) << QString::fromLatin1(bytes.toHex(' ')).toStdString();
    }
}

// Which byte sequences are UTF-8 is decided by a check of the parser's own: every sequence of up
// to four bytes that matters (all leads, all second bytes, the edges of the third and fourth).
TEST(SqlGatewayParse, Utf8VerdictAgreesWithTheDecoder)
{
    // 80 and BF are the lowest and highest continuation bytes; 41 is plain ASCII and C0 lies just
    // above the range, so each end is tested from both sides.
    const unsigned char edges[] = {0x41, 0x80, 0xBF, 0xC0};
    // Starts at 80 so that bytes which can never lead a sequence are tried too: the continuation
    // bytes, C0, C1 and F5 to FF.
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (int second = 0; second <= 0xFF; ++second) {
            for (const unsigned char third : edges) {
                const bool four = lead >= 0xF0;
                // Leads below F0 need at most three bytes, so their fourth is a line feed that
                // ends the row. That makes 112 x 256 x 4 sequences for them and 16 x 256 x 16 for
                // the others, 180224 in all.
                for (const unsigned char fourth : four ? std::vector<unsigned char>(std::begin(edges), std::end(edges))
                                                       : std::vector<unsigned char>{0x0A}) {
                    // The v line serves as the header, so the sequence under test lands in a data
                    // row.
                    QByteArray bytes = "v\n";
                    bytes += static_cast<char>(lead);
                    bytes += static_cast<char>(second);
                    bytes += static_cast<char>(third);
                    bytes += static_cast<char>(fourth);
                    const QString d = reference::compare(bytes);
                    ASSERT_EQ(d, QString()) << QString::fromLatin1(bytes.toHex(' ')).toStdString();
                }
            }
        }
    }
}

// "NULL" is recognised byte by byte: no other UTF-16 code unit case-folds to N, U or L.
TEST(SqlGatewayParse, NothingElseFoldsToTheLettersOfNull)
{
    // The counter is wider than 16 bits on purpose: a char16_t would wrap from FFFF to 0 and the
    // loop would never end. It starts at 80 because the ASCII letters themselves do fold to n, u
    // and l.
    for (char32_t unit = 0x80; unit <= 0xFFFF; ++unit) {
        // Such foldings exist for other letters: the Kelvin sign U+212A folds to k. One onto n, u
        // or l would make a byte comparison miss a spelling that a case-insensitive text
        // comparison accepts.
        const char32_t folded = QChar::toCaseFolded(unit);
        EXPECT_TRUE(folded != u'n' && folded != u'u' && folded != u'l') << std::hex << static_cast<unsigned>(unit);
    }
}

TEST(SqlGatewayDecode, Cases)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        QString text;
    };
    // Bytes that are not valid UTF-8 are read again as Windows-1252 from the start, one character
    // per byte: "ok\xE2\x82" keeps its ok and turns E2 and 82 into two characters. The UTF-16
    // inputs carry an explicit length because they contain NUL bytes; 6 is the two-byte mark plus
    // two units, and 5 leaves half a unit, which is dropped.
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
    // Qt treats a null and an empty QString as equal, so the empty case does not fix which of them
    // comes back.
    for (const Case& c : cases)
        EXPECT_EQ(SqlCmdGateway::decodeSqlBytes(c.bytes), c.text) << c.name;
}

TEST(SqlGatewayDecode, MalformedAfterUtf8MarkFails)
{
    // The mark rules out the fallback: the byte 80 alone reads as the euro sign in the table
    // above, but after a UTF-8 mark it is an error.
    EXPECT_THROW(SqlCmdGateway::decodeSqlBytes(QByteArray("\xEF\xBB\xBF" "a\x80")), BridgeError);
}

// Every single byte 0x80-0xFF (never valid UTF-8 on its own) against the WHATWG table.
TEST(SqlGatewayDecode, Windows1252AgainstWhatwgTable)
{
    QFile file(testsupport::testdataDir() + QStringLiteral("/windows-1252/index-windows-1252.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Keyed by the table's own index, which counts from 0 for byte 80, so byte E9 is found under
    // 105.
    std::map<int, char32_t> table;
    // Takes the decimal index and the hex code point at the start of a line; comment and blank
    // lines do not match and are skipped.
    static const QRegularExpression line(QStringLiteral("^\\s*(\\d+)\\s+0x([0-9A-Fa-f]+)"));
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const auto match = line.match(QString::fromUtf8(raw));
        if (match.hasMatch())
            table[match.captured(1).toInt()] = match.captured(2).toUInt(nullptr, 16);
    }
    // 128 bytes less the five that Windows-1252 leaves undefined. Without this floor an empty or
    // misread file would make the loop below expect each byte to map to itself.
    ASSERT_GE(table.size(), 123u);
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        const auto found = table.find(byte - 0x80);
        // A byte without an entry is expected as the control character of the same number.
        const char32_t expected = found != table.end() ? found->second : static_cast<char32_t>(byte);
        const QString decoded = SqlCmdGateway::decodeSqlBytes(QByteArray(1, static_cast<char>(byte)));
        ASSERT_EQ(decoded.size(), 1) << byte;
        EXPECT_EQ(static_cast<char32_t>(decoded[0].unicode()), expected) << "byte 0x" << std::hex << byte;
    }
    // Checked by themselves so that the rule for the five undefined bytes holds whatever the table
    // file says of them.
    for (int undefined : {0x81, 0x8D, 0x8F, 0x90, 0x9D})
        EXPECT_EQ(SqlCmdGateway::decodeSqlBytes(QByteArray(1, static_cast<char>(undefined)))[0].unicode(), undefined);
}

TEST(SqlGatewayGuard, Cases)
{
    const QString notSelect = QStringLiteral("Lecture seule : la requête Sage doit être un SELECT.");
    const QString oneAtATime = QStringLiteral("Lecture seule : une seule requête à la fois.");
    const QString writing = QStringLiteral("Lecture seule : écriture SQL refusée.");
    // The expected messages fix the order of the checks: first the leading SELECT, then the
    // semicolon, then the writing words, which is why "SELECT 1; DROP TABLE" reports the
    // semicolon. The scan does not understand SQL: a semicolon or keyword inside a string, a
    // comment or brackets is refused too. Keywords count as whole words, so DROPPED and xinsert
    // pass, but an accented letter is no part of a word and éInsert is refused.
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
    // The init-capture is needed because C++17 does not let a lambda capture a structured binding
    // by its plain name.
    for (const auto& [statement, expected] : cases)
        EXPECT_EQ(messageOf([&statement = statement] { SqlCmdGateway::assertReadOnly(statement); }), expected)
            << statement.toStdString();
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
    // The last case has both names wrong and expects the server message, so the server is checked
    // first. The names ending in a line feed are there because a pattern closed with $ alone would
    // accept them. Ports, protocol prefixes, spaces and accented letters are refused in a server
    // name, and the hyphen it allows is refused in a database name.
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
        // A new profile for each case, with the fields not named here left at their defaults.
        SqlProfile profile;
        profile.server = c.server;
        profile.database = c.database;
        EXPECT_EQ(messageOf([&] { SqlCmdGateway::_validate(profile); }), c.message)
            << c.server.toStdString() << " / " << c.database.toStdString();
    }
}
