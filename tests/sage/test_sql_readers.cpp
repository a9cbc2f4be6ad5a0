// The gateway and the three Sage readers against the sample companies, through the project's
// `sqlcmd` stand-in run as a real child process. Expected values come from the sample's SQLite
// files, read directly.

#include "core/bridge_error.h"
#include "core/clock.h"
#include "sage/cash_sage_reader.h"
#include "sage/sage_reader.h"
#include "sage/sage_sql.h"
#include "sage/sqlcmd_gateway.h"
#include "sage/transit_sage_reader.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "recorded_sqlcmd.h"
#include "test_support.h"

using namespace mervantole;
using testsupport::runTask;

// Runs the gateway and the stock, cash and transit readers against generated SQLite companies and
// compares their results with direct queries on the same files. The suite builds the companies
// once in a shared folder; each test then gets its own call log, environment and fixed clock, and
// hands them back at the end. Reader tests use RecordedSqlcmd, while gateway tests must call
// realTool() before their first query. calls() and statements() read the log to show what was
// sent, and oracle() fetches expected values through Python. PrintTo makes googletest print a
// QString as text in failed comparisons.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }

namespace {

using testsupport::python;

// Waits for the interpreter to end and returns its standard output. A program that cannot start,
// runs out of time or ends with a non-zero code becomes an exception carrying its standard error,
// so callers need no check of their own.
QByteArray runPython(const QStringList& arguments)
{
    QProcess process;
    process.start(python(), arguments);
    // A script that reads standard input sees its end at once instead of waiting for the whole
    // time limit.
    process.closeWriteChannel();
    // 300000 ms is five minutes, and waitForFinished() also returns false when the program never
    // started.
    if (!process.waitForFinished(300000) || process.exitCode() != 0)
        throw std::runtime_error("python failed: " + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput();
}

// A free-information field added to a copy of the complete company.
const char* kAddField = R"py(
import shutil, sqlite3, sys
src, dst, column, value = sys.argv[1:5]
shutil.copy(src, dst)
c = sqlite3.connect(dst)
c.execute('ALTER TABLE F_ARTICLE ADD COLUMN "%s" VARCHAR(21) COLLATE NOCASE' % column.replace('"', '""'))
c.execute('UPDATE F_ARTICLE SET "%s" = ? WHERE AR_Ref = (SELECT MIN(AR_Ref) FROM F_ARTICLE)' % column.replace('"', '""'), (value,))
c.execute("INSERT INTO cbSysLibre (CB_File, CB_Name, CB_Pos, CB_Type, CB_Len) VALUES ('F_ARTICLE', ?, 99, 9, 21)", (column,))
c.commit()
)py";

// The databases in s_dir are shared by the whole suite, so tests must treat them as read-only. The
// log folder and the saved environment belong to one test, since googletest builds a new fixture
// object for each.
class SampleCompany : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir();
        ASSERT_TRUE(s_dir->isValid());
        // Must come first: the two runs below copy MERVANTOLE_DEMO, which this one creates.
        runPython({testsupport::sourceDir() + QStringLiteral("/tools/sample_company.py"), QStringLiteral("--out"),
                   s_dir->path()});
        const QString demo = s_dir->filePath(QStringLiteral("MERVANTOLE_DEMO.sqlite"));
        // The added column is called "Date DROP". The name is legal, but it puts a writing keyword
        // into the article statement, and StockReaderRefusals expects the guard to refuse it.
        runPython({QStringLiteral("-c"), QString::fromUtf8(kAddField), demo,
                   s_dir->filePath(QStringLiteral("MERVANTOLE_PIEGE.sqlite")), QStringLiteral("Date DROP"),
                   QStringLiteral("x")});
        // The name has two spaces in a row, and the value goes to a single article, the one with
        // the smallest AR_Ref.
        runPython({QStringLiteral("-c"), QString::fromUtf8(kAddField), demo,
                   s_dir->filePath(QStringLiteral("MERVANTOLE_ESPACES.sqlite")), QStringLiteral("Date  de pose"),
                   QStringLiteral("12/03")});
    }
    // Deleting the object removes the folder with its databases; the null pointer keeps a later
    // use from reaching a freed object.
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    void SetUp() override
    {
        // Ends the test here if the suite set-up never created the folder, since s_dir is
        // dereferenced a few lines below.
        ASSERT_NE(s_dir, nullptr);
        // The stand-in first, then the system's interpreter: a version manager's shim on PATH
        // costs about a second per sqlcmd run.
        save("PATH", testsupport::searchPath(testsupport::toolsDir()));
        save("MERVANTOLE_SAMPLE_DIR", s_dir->path().toUtf8());
        save("SQLCMD_STANDIN_LOG", m_logDir.filePath(QStringLiteral("calls.jsonl")).toUtf8());
        // save() always sets a value, so the variable is recorded first and then removed. The
        // child must find it absent rather than empty: the first gateway test expects null in the
        // log.
        save("SQLCMDPASSWORD", {});
        qunsetenv("SQLCMDPASSWORD");
        // Removed in the same way, so that a delay inherited from the shell does not slow the
        // runs.
        save("SQLCMD_STANDIN_DELAY", {});
        qunsetenv("SQLCMD_STANDIN_DELAY");
        // Gives synced_at a known value down to the milliseconds. QDate::currentDate(), which some
        // tests use for their date limits, still returns the real day.
        clock::setNowForTests([] { return QDateTime(QDate(2026, 3, 1), QTime(10, 15, 30, 250)); });
        // The readers are tested on the tool's outputs, replayed once recorded; the gateway's own
        // tests call realTool().
        testsupport::RecordedSqlcmd::install();
    }
    // The recorded tool, the clock and the environment are global to the process, so whatever
    // stayed changed here would leak into the next test.
    void TearDown() override
    {
        testsupport::RecordedSqlcmd::uninstall();
        clock::setNowForTests({});
        for (const auto& [name, value] : m_saved) {
            // A variable that did not exist before is removed again, not left behind as an empty
            // one.
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }

    // Every call starts the real tool.
    static void realTool() { testsupport::RecordedSqlcmd::uninstall(); }

    void save(const char* name, const QByteArray& value)
    {
        // The old value must be read before the new one is written. The pointer to the name is
        // kept, not a copy of its text, so callers pass string literals.
        m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv(name, value);
    }

    static SqlProfile profile(const char* database)
    {
        SqlProfile p;
        p.server = QStringLiteral("localhost\\SAGE100C");
        p.database = QString::fromLatin1(database);
        return p;
    }

    // One entry per sqlcmd run: {"argv": [...], "sqlcmdpassword": ...}.
    std::vector<Json> calls() const
    {
        std::vector<Json> out;
        QFile file(m_logDir.filePath(QStringLiteral("calls.jsonl")));
        // The file appears with the first logged run, so a missing one means no calls rather than
        // an error.
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // Splitting text that ends in a line feed leaves an empty last piece, which is not
            // JSON.
            if (!line.trimmed().isEmpty())
                out.push_back(parseJson(line));
        }
        return out;
    }
    QStringList statements() const
    {
        QStringList out;
        // The statement is the last argument because -Q is the last option of the command line. It
        // still carries its "SET NOCOUNT ON; " prefix.
        for (const Json& call : calls())
            out << toQt(call["argv"].back().get<std::string>());
        return out;
    }

    // Rows of a SQLite query on a sample database, as JSON arrays.
    static Json oracle(const char* database, const QString& sql)
    {
        // fetchall() gives a list of rows, each a list of values, so a single count arrives as
        // [[12]] and is read with [0][0].
        return parseJson(runPython(
            {QStringLiteral("-c"),
             QStringLiteral("import json, sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
                            "print(json.dumps(c.execute(sys.argv[2]).fetchall()))"),
             s_dir->filePath(QString::fromLatin1(database) + QStringLiteral(".sqlite")), sql}));
    }

    // Returns the message of a BridgeError, or a marker text when the action succeeds, so a
    // missing failure shows up in the comparison. Another kind of exception is not caught and
    // fails the test.
    static QString failure(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const BridgeError& error) {
            return error.message();
        }
        return QStringLiteral("(no failure)");
    }

    static QTemporaryDir* s_dir;
    QTemporaryDir m_logDir;
    // An empty optional stands for a variable that was not set at all.
    std::vector<std::pair<const char*, std::optional<QByteArray>>> m_saved;
};

QTemporaryDir* SampleCompany::s_dir = nullptr;

// The pointer leads into the snapshot's own vector and stays valid only while that snapshot lives
// unchanged. Null means no such article, so callers assert on it before reading fields.
const ArticleRaw* findArticle(const Snapshot& snapshot, const QString& ref)
{
    for (const ArticleRaw& article : snapshot.articles) {
        if (article.ref == ref)
            return &article;
    }
    return nullptr;
}

// Brings a list into the same form as the values oracle() returns, so the two can be compared
// directly.
Json strings(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(toStd(s));
    return out;
}

} // namespace

// ---- gateway

TEST_F(SampleCompany, GatewayArgumentsAndEnvironmentPerCall)
{
    // The arguments and the password variable are read from the log of real runs, so the replay
    // installed by SetUp has to go before the first query.
    realTool();
    SqlCmdGateway gateway;
    const SqlRows rows = runTask(gateway.query(profile("MERVANTOLE_DEMO"), QStringLiteral("SELECT 1 AS ok")));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value(u"ok"), u"1");

    SqlProfile login = profile("MERVANTOLE_DEMO");
    // Without Windows authentication the user name goes into -U and the password into the
    // SQLCMDPASSWORD variable of the child.
    login.windowsAuth = false;
    login.username = QStringLiteral("sage");
    login.password = QStringLiteral("SageDemo2026");
    // The third argument replaces the profile's database for this one call: the second logged run
    // has -d master although the profile names MERVANTOLE_DEMO.
    EXPECT_EQ(runTask(gateway.query(login, QStringLiteral("SELECT 2 AS ok"), QStringLiteral("master"))).size(), 1u);

    SqlProfile wrong = login;
    wrong.password = QStringLiteral("Mauvais-Secret-42");
    // 18456 is SQL Server's number for a failed login. The text comes from the tool and is passed
    // on, so the next check makes sure it does not carry the password.
    const QString refused = failure([&] { runTask(gateway.query(wrong, QStringLiteral("SELECT 3 AS ok"))); });
    EXPECT_TRUE(refused.contains(QStringLiteral("18456"))) << refused.toStdString();
    EXPECT_FALSE(refused.contains(wrong.password));

    const std::vector<Json> log = calls();
    ASSERT_EQ(log.size(), 3u);
    // Arrays compare element by element, so the order of the options is fixed as well. Some of
    // them serve parse(): -s sets the bar it splits on, -W drops the column padding, and -f 65001
    // selects UTF-8.
    EXPECT_EQ(log[0]["argv"], Json::parse(R"(["-S","localhost\\SAGE100C","-C","-E","-d","MERVANTOLE_DEMO","-b","-r","1",
        "-f","65001","-W","-s","|","-Q","SET NOCOUNT ON; SELECT 1 AS ok"])"));
    // With Windows authentication the child receives no password variable at all, which the log
    // records as null.
    EXPECT_TRUE(log[0]["sqlcmdpassword"].is_null());
    EXPECT_EQ(log[1]["argv"], Json::parse(R"(["-S","localhost\\SAGE100C","-C","-U","sage","-d","master","-b","-r","1",
        "-f","65001","-W","-s","|","-Q","SET NOCOUNT ON; SELECT 2 AS ok"])"));
    EXPECT_EQ(log[1]["sqlcmdpassword"], "SageDemo2026");
    EXPECT_EQ(log[2]["sqlcmdpassword"], "Mauvais-Secret-42");
    // Covers the refused login too: neither password may appear inside any argument, not even as
    // part of a longer one.
    for (const Json& call : log) {
        for (const Json& argument : call["argv"]) {
            EXPECT_EQ(argument.get<std::string>().find("SageDemo2026"), std::string::npos);
            EXPECT_EQ(argument.get<std::string>().find("Mauvais-Secret-42"), std::string::npos);
        }
    }
}

TEST_F(SampleCompany, GatewayOpenAndListDatabases)
{
    realTool();
    SqlCmdGateway gateway;
    runTask(gateway.open(profile("master")));
    // The check that the tool exists leaves no entry in the log, so open() counts as one
    // statement.
    EXPECT_EQ(statements(), QStringList{QStringLiteral("SET NOCOUNT ON; SELECT 1 AS ok")});
    // Position 5 is the value after -d: the arguments begin -S, server, -C, -E, -d, database.
    EXPECT_EQ(calls()[0]["argv"][5], "master");

    QStringList names = runTask(gateway.listDatabases(profile("master")));
    QStringList expected;
    // The expected names are the files on disk without ".sqlite", 7 characters, and so include the
    // two companies added by the suite set-up.
    for (const QString& file : QDir(s_dir->path()).entryList({QStringLiteral("*.sqlite")}, QDir::Files))
        expected << file.chopped(7);
    expected.removeAll(QStringLiteral("MERVANTOLE_ARCHIVE")); // offline
    // Both lists are sorted because the order of the databases is not part of this test.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(SampleCompany, GatewayFailuresGiveTheToolText)
{
    realTool();
    SqlCmdGateway gateway;
    // The messages are compared whole, so the gateway must pass on the tool's text with its Msg
    // line and the line break after it.
    const std::pair<std::function<void()>, QString> cases[] = {
        {[&] { runTask(gateway.query(profile("MERVANTOLE_INCONNUE"), QStringLiteral("SELECT 1 AS ok"))); },
         QStringLiteral("Msg 4060, Level 11, State 1, Server localhost\\SAGE100C, Line 1\nImpossible d'ouvrir la base "
                        "de données \"MERVANTOLE_INCONNUE\" demandée par la connexion. La connexion a échoué.")},
        {[&] { runTask(gateway.query(profile("MERVANTOLE_DEMO"), QStringLiteral("SELECT AR_Nope FROM F_ARTICLE"))); },
         QStringLiteral("Msg 207, Level 16, State 1, Server localhost\\SAGE100C, Line 1\nNom de colonne non valide : "
                        "'AR_Nope'.")},
        {[&] { runTask(gateway.query(profile("MERVANTOLE_ARCHIVE"), QStringLiteral("SELECT 1 AS ok"))); },
         QStringLiteral("Msg 942, Level 14, State 4, Server localhost\\SAGE100C, Line 1\nImpossible d'ouvrir la base "
                        "de données \"MERVANTOLE_ARCHIVE\" car elle est hors connexion.")},
    };
    for (const auto& [action, message] : cases)
        EXPECT_EQ(failure(action), message);

    SqlProfile elsewhere = profile("MERVANTOLE_DEMO");
    elsewhere.server = QStringLiteral("AUTRE-PC\\SAGE100C");
    // Only the beginning is compared; the rest of the driver's text is left open.
    EXPECT_TRUE(failure([&] { runTask(gateway.query(elsewhere, QStringLiteral("SELECT 1 AS ok"))); })
                    .startsWith(QStringLiteral("Sqlcmd: Error: Microsoft ODBC Driver 18 for SQL Server : Login timeout")));
}

TEST_F(SampleCompany, GatewayTimeLimit)
{
    realTool();
    // The delay has to outlast the limit set below, or the tool would answer in time and no
    // failure would come.
    save("SQLCMD_STANDIN_DELAY", "60");
    SqlCmdGateway gateway;
    // The default is read before it is changed, which fixes it at ten minutes for callers that set
    // nothing.
    EXPECT_EQ(gateway.timeLimit(), std::chrono::minutes(10));
    gateway.setTimeLimit(std::chrono::milliseconds(300));
    // The message states the limit in force, so a limit of 300 ms must show up as 300
    // milliseconds.
    EXPECT_EQ(failure([&] { runTask(gateway.query(profile("MERVANTOLE_DEMO"), QStringLiteral("SELECT 1 AS ok"))); }),
              QStringLiteral("SQL Server n'a pas répondu en 300 millisecondes : lecture abandonnée."));
}

// ---- stock reader

TEST_F(SampleCompany, SnapshotOfTheCompleteCompany)
{
    SageReader reader;
    const Snapshot snapshot = runTask(reader.read(profile("MERVANTOLE_DEMO")));

    // Column discovery, labels, articles, stocks, then the five optional statements.
    EXPECT_EQ(calls().size(), 9u);
    // Discovery has to run first because the later statements are built from the columns it finds.
    EXPECT_EQ(statements().front(), QStringLiteral("SET NOCOUNT ON; ") + stockColumnsStatement());

    EXPECT_EQ(snapshot.server, QStringLiteral("localhost\\SAGE100C"));
    EXPECT_EQ(snapshot.company, QStringLiteral("MERVANTOLE_DEMO"));
    // The moment fixed in SetUp, with its 250 milliseconds kept.
    EXPECT_EQ(snapshot.syncedAt, QStringLiteral("2026-03-01T10:15:30.250"));
    EXPECT_EQ(snapshot.societe.raison, QStringLiteral("Établissements Mervantole"));
    EXPECT_EQ(snapshot.societe.email, QStringLiteral("contact@mervantole-demo.fr"));
    EXPECT_EQ(snapshot.societe.capital, 50000.0);

    // "Ancien champ" is registered but is no column of F_ARTICLE.
    EXPECT_EQ(snapshot.infoLibreLabels, QStringList({"Couleur", "Prix de vente", "Poids net", "Code [douane]"}));

    ASSERT_EQ(snapshot.depots.size(), 3u);
    EXPECT_EQ(snapshot.depots[0].depotNo, 1);
    EXPECT_EQ(snapshot.depots[0].intitule, QStringLiteral("Dépôt principal"));
    EXPECT_TRUE(snapshot.depots[0].principal);
    EXPECT_FALSE(snapshot.depots[1].principal);

    // Articles with a blank reference are left out by the reader, so the direct count leaves them
    // out too. The stock rows below are all counted.
    EXPECT_EQ(snapshot.articles.size(),
              oracle("MERVANTOLE_DEMO", "SELECT COUNT(*) FROM F_ARTICLE WHERE TRIM(AR_Ref) <> ''")[0][0].get<size_t>());
    EXPECT_EQ(snapshot.stocks.size(), oracle("MERVANTOLE_DEMO", "SELECT COUNT(*) FROM F_ARTSTOCK")[0][0].get<size_t>());

    // Texts come back trimmed with "|" replaced; the sale price falls back on the free field.
    const Json specials = oracle("MERVANTOLE_DEMO", "SELECT AR_Ref, AR_Design FROM F_ARTICLE ORDER BY rowid LIMIT 24");
    // The rows of specials are in insertion order, so index 1 is the second article created. A bar
    // left in its name would be taken by parse() for a column boundary and shift every later
    // field, which is why it comes back as a slash.
    const ArticleRaw* bar = findArticle(snapshot, toQt(specials[1][0]));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->designation, QStringLiteral("Vis agglo 4x40 / boîte de 200"));
    const ArticleRaw* spaces = findArticle(snapshot, toQt(specials[9][0]));
    ASSERT_NE(spaces, nullptr);
    EXPECT_EQ(spaces->designation, QStringLiteral("Cheville nylon Ø 8 mm"));
    const ArticleRaw* fromInfo = findArticle(snapshot, toQt(specials[17][0]));
    ASSERT_NE(fromInfo, nullptr);
    // The free field holds the text 12,50 with a decimal comma, and the price must come out as the
    // number 12.5.
    EXPECT_EQ(fromInfo->prixVente, 12.5);
    ASSERT_EQ(fromInfo->infosLibres.size(), 4u);
    // The pairs follow the order of infoLibreLabels, so index 1 is the second label. The value
    // stays the text that was typed, comma included.
    EXPECT_EQ(fromInfo->infosLibres[1], std::make_pair(QStringLiteral("Prix de vente"), QStringLiteral("12,50")));
    const ArticleRaw* ownPrice = findArticle(snapshot, toQt(specials[10][0]));
    ASSERT_NE(ownPrice, nullptr);
    // A price of the article's own is used as it stands.
    EXPECT_EQ(ownPrice->prixVente, 19.9);

    // Additional barcodes, in row order; empty ones and those of unknown articles leave no trace.
    const Json twice = oracle("MERVANTOLE_DEMO",
                              "SELECT AR_Ref FROM F_ARTENUMREF WHERE TRIM(IFNULL(AE_CodeBarre,'')) <> '' GROUP BY AR_Ref "
                              "HAVING COUNT(*) = 2 LIMIT 1");
    // Both the query and the lookup below read twice[0][0], so an article with exactly two usable
    // codes must exist.
    ASSERT_EQ(twice.size(), 1u);
    const Json codes = oracle("MERVANTOLE_DEMO", QStringLiteral("SELECT AE_CodeBarre FROM F_ARTENUMREF WHERE AR_Ref = '%1' "
                                                                "AND TRIM(IFNULL(AE_CodeBarre,'')) <> '' ORDER BY rowid")
                                                     .arg(toQt(twice[0][0])));
    const ArticleRaw* twoCodes = findArticle(snapshot, toQt(twice[0][0]));
    ASSERT_NE(twoCodes, nullptr);
    EXPECT_EQ(strings(twoCodes->codesBarres), Json::array({codes[0][0], codes[1][0]}));
    const ArticleRaw* first = findArticle(snapshot, toQt(specials[0][0]));
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->codesBarres.contains(QString()));
    for (const ArticleRaw& article : snapshot.articles)
        EXPECT_FALSE(article.codesBarres.contains(QStringLiteral("3600000000017"))) << article.ref.toStdString();

    // A stock row of a depot that no longer exists keeps its number, without a name.
    const auto lost = std::find_if(snapshot.stocks.begin(), snapshot.stocks.end(),
                                   [](const StockRaw& s) { return s.depotNo == 9; });
    // The iterator is dereferenced on the next line, so the search must have found a row.
    ASSERT_NE(lost, snapshot.stocks.end());
    EXPECT_TRUE(lost->depot.isEmpty());

    // Movements of the last 45 days, newest first, only lines that move stock.
    ASSERT_FALSE(snapshot.mouvements.empty());
    // One day more than the period, counted from the real date, which leaves room at its edge. The
    // limit has 10 characters and a movement date 19, and texts in this layout sort by time:
    // "2026-01-14T08:00:00" is greater than "2026-01-14".
    const QString limit = QDateTime(QDate::currentDate().addDays(-46), QTime(0, 0)).toString(QStringLiteral("yyyy-MM-dd"));
    for (std::size_t i = 0; i < snapshot.mouvements.size(); ++i) {
        const Movement& m = snapshot.mouvements[i];
        EXPECT_EQ(m.dateDoc.size(), 19);
        EXPECT_GT(m.dateDoc, limit);
        EXPECT_FALSE(m.ref.isEmpty());
        // Equal times are allowed, since several lines can carry the same one.
        if (i > 0)
            EXPECT_LE(m.dateDoc, snapshot.mouvements[i - 1].dateDoc);
    }

    ASSERT_FALSE(snapshot.nomenclature.empty());
    EXPECT_TRUE(std::any_of(snapshot.nomenclature.begin(), snapshot.nomenclature.end(),
                            [](const NomenclatureLine& l) { return l.ref == u"KIT-SUR-MESURE" && l.variable; }));
}

TEST_F(SampleCompany, StockReaderVariants)
{
    struct Case {
        const char* database;
        std::function<void(const Snapshot&, const QStringList&)> check;
    };
    // Statements on INFORMATION_SCHEMA are passed over, because asking which columns a table has
    // is not reading the table.
    const auto noStatementOn = [](const QStringList& sent, const char* table) {
        for (const QString& statement : sent) {
            if (!statement.contains(QStringLiteral("INFORMATION_SCHEMA")))
                EXPECT_FALSE(statement.contains(QString::fromLatin1(table))) << table;
        }
    };
    // Each company lacks something or holds it in a reduced form, and the reader must still
    // deliver a snapshot. A missing part reads as empty or zero, and for some of them the
    // statement that would need it must not be sent, because SQL Server would refuse it.
    const Case cases[] = {
        {"MERVANTOLE_SANS_LIBRES",
         [&](const Snapshot& s, const QStringList& sent) {
             EXPECT_TRUE(s.infoLibreLabels.isEmpty());
             EXPECT_TRUE(s.articles.front().infosLibres.empty());
             EXPECT_FALSE(sent.join(u'\n').contains(QStringLiteral("info_")));
             // One fewer than the nine of the complete company.
             EXPECT_EQ(sent.size(), 8);
         }},
        {"MERVANTOLE_SANS_NOMENCLATURE",
         [&](const Snapshot& s, const QStringList& sent) {
             EXPECT_TRUE(s.nomenclature.empty());
             noStatementOn(sent, "F_NOMENCLAT");
         }},
        {"MERVANTOLE_SANS_DOSSIER",
         [&](const Snapshot& s, const QStringList& sent) {
             EXPECT_EQ(s.societe, Societe{});
             noStatementOn(sent, "P_DOSSIER");
         }},
        {"MERVANTOLE_DOSSIER_RAISON",
         [](const Snapshot& s, const QStringList&) {
             // The company name is the one field filled; the others must equal those of a default
             // Societe.
             Societe expected;
             expected.raison = QStringLiteral("Établissements Mervantole");
             EXPECT_EQ(s.societe, expected);
         }},
        {"MERVANTOLE_SANS_MONTSTO",
         [](const Snapshot& s, const QStringList&) {
             ASSERT_FALSE(s.stocks.empty());
             for (const StockRaw& stock : s.stocks)
                 EXPECT_EQ(stock.montantStock, 0.0);
             // The amount column is missing but the quantities must still arrive, so zero amounts
             // alone would not prove a good read.
             EXPECT_TRUE(std::any_of(s.stocks.begin(), s.stocks.end(), [](const StockRaw& r) { return r.qteStock > 0; }));
         }},
        {"MERVANTOLE_LIGNES_SANS_DEPOT",
         [](const Snapshot& s, const QStringList&) {
             ASSERT_FALSE(s.mouvements.empty());
             for (const Movement& m : s.mouvements) {
                 EXPECT_EQ(m.depotNo, 0);
                 EXPECT_TRUE(m.depot.isEmpty());
             }
             // Without the stock-movement flag every line of the period counts, quotes included.
             EXPECT_TRUE(std::any_of(s.mouvements.begin(), s.mouvements.end(),
                                     [](const Movement& m) { return m.typeDoc == 0 && m.domaine == 0; }));
         }},
        {"MERVANTOLE_MINIMALE",
         [](const Snapshot& s, const QStringList& sent) {
             // What remains is the column discovery, the articles and the stocks.
             EXPECT_EQ(sent.size(), 3);
             ASSERT_FALSE(s.articles.empty());
             EXPECT_TRUE(s.articles.front().designation.isEmpty());
             EXPECT_EQ(s.articles.front().prixVente, 0.0);
             ASSERT_FALSE(s.stocks.empty());
             EXPECT_TRUE(s.stocks.front().depot.isEmpty());
             EXPECT_TRUE(s.depots.empty());
             EXPECT_TRUE(s.mouvements.empty());
             EXPECT_TRUE(s.nomenclature.empty());
             EXPECT_TRUE(s.infoLibreLabels.isEmpty());
         }},
    };
    for (const Case& c : cases) {
        // Empties the log between databases; otherwise statements() would also return those of the
        // cases before and the counts would be wrong.
        QFile::remove(m_logDir.filePath(QStringLiteral("calls.jsonl")));
        SageReader reader;
        const Snapshot snapshot = runTask(reader.read(profile(c.database)));
        // Adds the database name to failures raised inside the lambda, whose own checks do not
        // know it.
        SCOPED_TRACE(c.database);
        c.check(snapshot, statements());
    }
}

TEST_F(SampleCompany, StockReaderRefusals)
{
    SageReader reader;
    EXPECT_EQ(failure([&] { runTask(reader.read(profile("MERVANTOLE_SANS_ARTICLE"))); }),
              QStringLiteral("Cette base ne ressemble pas à une société Sage 100c : F_ARTICLE ou F_ARTSTOCK est absente."));
    // The single call is the column discovery, so the refusal comes before any table is read.
    EXPECT_EQ(calls().size(), 1u);

    // A free-information field whose name holds a writing keyword: refused before the articles run.
    QFile::remove(m_logDir.filePath(QStringLiteral("calls.jsonl")));
    // The free field's name becomes part of the article statement, and the guard sees the word
    // DROP there without regard to the quoting around it. The gateway therefore refuses a
    // statement that the reader itself built.
    EXPECT_EQ(failure([&] { runTask(reader.read(profile("MERVANTOLE_PIEGE"))); }),
              QStringLiteral("Lecture seule : écriture SQL refusée."));
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(SampleCompany, FreeInformationNameWithDoubleSpace)
{
    SageReader reader;
    const Snapshot snapshot = runTask(reader.read(profile("MERVANTOLE_ESPACES")));
    // The four labels of the complete company plus the added one; the check also protects back()
    // below.
    ASSERT_EQ(snapshot.infoLibreLabels.size(), 5);
    // Both spaces must survive, because the label is also the column name: with one space it would
    // name a column that does not exist.
    EXPECT_EQ(snapshot.infoLibreLabels.back(), QStringLiteral("Date  de pose"));
    const auto dated = std::find_if(snapshot.articles.begin(), snapshot.articles.end(), [](const ArticleRaw& a) {
        // The size is tested before index 4 is used. One article carries the value, so the search
        // goes through all of them.
        return a.infosLibres.size() == 5 && a.infosLibres[4].second == u"12/03";
    });
    EXPECT_NE(dated, snapshot.articles.end());
}

// ---- cash reader

TEST_F(SampleCompany, CashPayloadOfTheCompleteCompany)
{
    CashSageReader reader;
    const Json payload = runTask(reader.read(profile("MERVANTOLE_DEMO")));
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it)
        keys.push_back(it.key());
    // Iteration follows the order in which the keys were inserted, and that order is compared too.
    EXPECT_EQ(keys, (std::vector<std::string>{"company", "societe", "server", "synced_at", "clients", "documents",
                                              "document_links"}));
    EXPECT_EQ(payload["company"], "MERVANTOLE_DEMO");
    EXPECT_EQ(payload["server"], "localhost\\SAGE100C");
    EXPECT_EQ(payload["synced_at"], "2026-03-01T10:15:30.250");
    EXPECT_EQ(payload["societe"]["raison"], "Établissements Mervantole");
    EXPECT_EQ(payload["societe"]["capital"], 50000.0);

    // An account whose type is null counts as type 0, a client.
    EXPECT_EQ(payload["clients"].size(),
              oracle("MERVANTOLE_DEMO", "SELECT COUNT(*) FROM F_COMPTET WHERE IFNULL(CT_Type,0) = 0")[0][0].get<size_t>());
    EXPECT_EQ(payload["clients"][0], Json::parse(R"({"code":"CL0001","name":"Boulangerie Lefèvre"})"));

    const Json& documents = payload["documents"];
    ASSERT_FALSE(documents.empty());
    std::set<std::string> sources;
    // The three flags record that the loop met at least one document of the kind. Without them the
    // checks would pass on data that holds no such document.
    bool oldInvoice = false;
    bool pipeReplaced = false;
    bool breakReplaced = false;
    // Dates of ten characters in year-month-day order compare correctly as text. On 10 March 2026
    // the limit is "2024-03-11".
    const std::string twoYears = QDate::currentDate().addYears(-2).addDays(1).toString(Qt::ISODate).toStdString();
    for (const Json& d : documents) {
        // Joins the keys in document order, each followed by a comma, so one comparison covers
        // both their presence and their order.
        const std::string keysOrder = [&] {
            std::string out;
            for (auto it = d.begin(); it != d.end(); ++it)
                out += it.key() + ",";
            return out;
        }();
        EXPECT_EQ(keysOrder, "type_doc,piece,date_doc,client_code,client_name,reference,total,net_a_payer,montant_regle,"
                             "amount_source,");
        const int type = d["type_doc"].get<int>();
        EXPECT_TRUE(type == 1 || type == 3 || type == 6 || type == 7) << type;
        const std::string date = d["date_doc"];
        EXPECT_EQ(date.size(), 10u);
        // Types 1 and 3 are limited to the last two years. Types 6 and 7 are not, and at least one
        // older document among them is required after the loop.
        if (type == 1 || type == 3)
            EXPECT_GE(date, twoYears);
        else if (date < twoYears)
            oldInvoice = true;
        sources.insert(d["amount_source"].get<std::string>());
        // References are cleaned like the article texts: a bar becomes a slash, and a line break,
        // which would end the row for parse(), becomes spaces.
        pipeReplaced |= d["reference"] == "Chantier A/B";
        breakReplaced |= d["reference"] == "Livr.  portail";
        // When no amount can be found, both fields are zero and the source says so, which tells
        // this case from a document whose total really is zero.
        if (d["amount_source"] == "indisponible") {
            EXPECT_EQ(d["total"], 0.0);
            EXPECT_EQ(d["net_a_payer"], 0.0);
        }
        // The document is kept with an empty name instead of being dropped or given another
        // client's name.
        if (d["client_code"] == "CL9999")
            EXPECT_EQ(d["client_name"], "");
    }
    EXPECT_TRUE(oldInvoice);
    EXPECT_TRUE(pipeReplaced);
    EXPECT_TRUE(breakReplaced);
    // The sample must show all three origins of an amount, and no fourth may appear.
    EXPECT_EQ(sources, (std::set<std::string>{"sage_entete", "lignes_ttc", "indisponible"}));

    // Amounts from the lines: the sum of their amounts including tax, in both fields.
    const auto fromLines = std::find_if(documents.begin(), documents.end(),
                                        [](const Json& d) { return d["amount_source"] == "lignes_ttc"; });
    ASSERT_NE(fromLines, documents.end());
    // Adds up the lines of the same document directly. A piece number is looked up together with
    // its type, and the sum is rounded to 6 decimals, hence the tolerance of 1e-6 below.
    const Json sum = oracle("MERVANTOLE_DEMO",
                            QStringLiteral("SELECT ROUND(SUM(IFNULL(DL_MontantTTC,0)), 6) FROM F_DOCLIGNE WHERE DO_Domaine=0 "
                                           "AND DO_Type=%1 AND DO_Piece='%2'")
                                .arg((*fromLines)["type_doc"].get<int>())
                                .arg(toQt((*fromLines)["piece"])));
    EXPECT_NEAR((*fromLines)["total"].get<double>(), sum[0][0].get<double>(), 1e-6);
    EXPECT_EQ((*fromLines)["net_a_payer"], (*fromLines)["total"]);

    // A header total without a net amount gives both from the header.
    const auto totalOnly = std::find_if(documents.begin(), documents.end(), [](const Json& d) {
        return d["type_doc"] == 1 && d["total"] == 100.0;
    });
    ASSERT_NE(totalOnly, documents.end());
    // The missing net amount is taken from the total, 100, and the source still names the header,
    // not the lines.
    EXPECT_EQ((*totalOnly)["net_a_payer"], 100.0);
    EXPECT_EQ((*totalOnly)["amount_source"], "sage_entete");

    const Json& links = payload["document_links"];
    ASSERT_FALSE(links.empty());
    for (const Json& link : links) {
        // A link runs from a lower document type to a higher one, for example from 1 to 3 or from
        // 3 to 6, so a document is never linked to itself.
        EXPECT_LT(link["source_type_doc"].get<int>(), link["target_type_doc"].get<int>());
        EXPECT_FALSE(link["source_piece"].get<std::string>().empty());
    }
}

TEST_F(SampleCompany, CashReaderVariants)
{
    struct Case {
        const char* database;
        std::function<void(const Json&)> check;
    };
    const Case cases[] = {
        {"MERVANTOLE_SANS_LIGNES",
         [](const Json& p) {
             // The documents come from the headers and survive the loss of the line table; the
             // links and the amounts taken from lines do not.
             EXPECT_FALSE(p["documents"].empty());
             EXPECT_TRUE(p["document_links"].empty());
             for (const Json& d : p["documents"])
                 EXPECT_NE(d["amount_source"], "lignes_ttc");
         }},
        {"MERVANTOLE_ENTETES_SANS_MONTANTS",
         [](const Json& p) {
             // Without amounts in the header the reader has to use the lines or report the amount
             // as unavailable. The paid amount and the reference fall back to 0 and an empty text.
             for (const Json& d : p["documents"]) {
                 EXPECT_NE(d["amount_source"], "sage_entete");
                 EXPECT_EQ(d["montant_regle"], 0.0);
                 EXPECT_EQ(d["reference"], "");
             }
             // Only delivery notes name their source order now.
             ASSERT_FALSE(p["document_links"].empty());
             for (const Json& link : p["document_links"])
                 EXPECT_EQ(link["source_type_doc"], 3);
         }},
        {"MERVANTOLE_TIERS_SANS_TYPE",
         [this](const Json& p) {
             // Without the type column clients cannot be told from other accounts, so every
             // account is returned.
             EXPECT_EQ(p["clients"].size(),
                       oracle("MERVANTOLE_TIERS_SANS_TYPE", "SELECT COUNT(*) FROM F_COMPTET")[0][0].get<size_t>());
         }},
        {"MERVANTOLE_SANS_DOSSIER", [](const Json& p) { EXPECT_EQ(p["societe"], Societe{}.toJson()); }},
    };
    for (const Case& c : cases) {
        CashSageReader reader;
        SCOPED_TRACE(c.database);
        c.check(runTask(reader.read(profile(c.database))));
    }

    CashSageReader reader;
    // The client accounts are required, unlike the parts above: without F_COMPTET the read fails
    // with a message instead of giving a partial payload.
    for (const char* database : {"MERVANTOLE_SANS_TIERS", "MERVANTOLE_MINIMALE"})
        EXPECT_EQ(failure([&] { runTask(reader.read(profile(database))); }),
                  QStringLiteral("Sage ne fournit pas les comptes clients F_COMPTET."))
            << database;
}

// ---- transit reader

TEST_F(SampleCompany, TransitPayload)
{
    // The transit reader takes articles, stocks and company details from a stock snapshot already
    // read and asks Sage for the suppliers.
    auto snapshot = std::make_shared<Snapshot>(runTask(SageReader().read(profile("MERVANTOLE_DEMO"))));
    // Set to a time other than the fixed clock's, so the check on synced_at below shows that the
    // snapshot's own time is used and not the moment of this read.
    snapshot->syncedAt = QStringLiteral("2026-02-28T08:00:00.000");
    TransitSageReader reader;
    const Json payload = runTask(reader.read(profile("MERVANTOLE_DEMO"), snapshot));

    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"company", "server", "synced_at", "societe", "articles", "stocks", "suppliers"}));
    EXPECT_EQ(payload["synced_at"], "2026-02-28T08:00:00.000");
    EXPECT_EQ(payload["societe"], snapshot->societe.toJson());
    ASSERT_EQ(payload["articles"].size(), snapshot->articles.size());
    EXPECT_EQ(payload["articles"][0], snapshot->articles[0].toJson());
    EXPECT_EQ(payload["stocks"].size(), snapshot->stocks.size());

    // Suppliers by account number; the one without a name is left out.
    const Json& suppliers = payload["suppliers"];
    // Stops on a wrong count, because the last supplier is read by its index, 9.
    ASSERT_EQ(suppliers.size(), 10u);
    EXPECT_EQ(suppliers[0], Json::parse(R"({"code":"FO0001","name":"Outillage Précis SAS","country":"France","currency":"0"})"));
    // An empty country does not exclude a supplier, while an empty name does.
    EXPECT_EQ(suppliers[9], Json::parse(R"({"code":"FO0010","name":"Négoce Bois Nordique","country":"","currency":"0"})"));

    // An empty snapshot still carries the suppliers.
    const Json empty = runTask(reader.read(profile("MERVANTOLE_DEMO"), std::make_shared<Snapshot>()));
    EXPECT_TRUE(empty["articles"].empty());
    EXPECT_TRUE(empty["stocks"].empty());
    EXPECT_EQ(empty["suppliers"].size(), 10u);

    // Suppliers are recognised by the account type. The missing column and the missing table
    // therefore end in the same refusal, where the cash reader accepts the first and refuses the
    // second.
    EXPECT_EQ(failure([&] { runTask(reader.read(profile("MERVANTOLE_TIERS_SANS_TYPE"), snapshot)); }),
              QStringLiteral("Sage ne fournit pas les colonnes fournisseur F_COMPTET requises."));
    EXPECT_EQ(failure([&] { runTask(reader.read(profile("MERVANTOLE_SANS_TIERS"), snapshot)); }),
              QStringLiteral("Sage ne fournit pas les colonnes fournisseur F_COMPTET requises."));
}
