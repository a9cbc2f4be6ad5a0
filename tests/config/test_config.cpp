/*
 * Exercises BridgeConfig against real files: a test puts bytes into config.json under the program
 * folder of an IsolatedHome, calls load() or save(), then checks the fields or the bytes on disk.
 * A second BridgeConfig that loads what the first one saved proves the round trip. The home has to
 * exist before load() or save() runs, since the helpers and the configuration meet in its program
 * folder. Passwords depend on more than config.json: outside Windows their protection also needs
 * secret.key beside it. The closing tests, on permissions, damaged key files and clear passwords,
 * are built outside Windows only.
 */
#include "config/bridge_config.h"
#include "core/bridge_error.h"
#include "core/json_util.h"
#include "platform/secret_store.h"

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace mervantole;

namespace {

// Returns void because ASSERT_TRUE leaves its function with a bare return. WriteOnly truncates, so
// a shorter text keeps no tail of the former file, and the QFile destructor flushes and closes
// before the caller goes on to load.
void writeConfig(const testsupport::IsolatedHome& home, const QByteArray& bytes)
{
    QDir().mkpath(home.programFolder());
    QFile file(home.programFolder() + QStringLiteral("/config.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A function that returns a value cannot use ASSERT_TRUE, hence EXPECT_TRUE: a failed open marks
// the test as failed even where the caller merely checks that some text is absent from the result.
QByteArray readConfig(const testsupport::IsolatedHome& home)
{
    QFile file(home.programFolder() + QStringLiteral("/config.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// Starts from a default-constructed object, so a key missing from the bytes shows its default in
// the result. An exception from load() passes straight through to the test.
BridgeConfig loaded(const testsupport::IsolatedHome& home, const QByteArray& bytes)
{
    writeConfig(home, bytes);
    BridgeConfig config;
    config.load();
    return config;
}

} // namespace

// An absent file is a normal first state: load() must return without throwing. An empty file is
// another matter, and BadFilesChangeNothing expects it to throw.
TEST(Config, MissingFileKeepsDefaultsAndCreatesTheFolder)
{
    testsupport::IsolatedHome home;
    BridgeConfig config;
    config.load();
    EXPECT_EQ(config.server, QStringLiteral("localhost\\SAGE100C"));
    EXPECT_TRUE(QFileInfo(home.programFolder()).isDir());
    EXPECT_EQ(config.snapshotFile(), home.programFolder() + QStringLiteral("/snapshot.json"));
}

// Pins the defaults by value, because changing one alters the behaviour of every configuration
// that leaves its key out. The server address is compared with the build macro, so it can differ
// between builds.
TEST(Config, OnlyDatabaseGivesEveryOtherDefault)
{
    testsupport::IsolatedHome home;
    const BridgeConfig c = loaded(home, R"({"database": "BIJOU"})");
    EXPECT_EQ(c.database, QStringLiteral("BIJOU"));
    EXPECT_EQ(c.server, QStringLiteral("localhost\\SAGE100C"));
    EXPECT_TRUE(c.windowsAuth);
    EXPECT_EQ(c.intervalSeconds, 60);
    EXPECT_TRUE(c.autoSync);
    EXPECT_TRUE(c.launchAtStartup);
    EXPECT_FALSE(c.lanEnabled);
    EXPECT_EQ(c.lanPort, 8120);
    EXPECT_EQ(c.vpsUrl, QStringLiteral(MERVANTOLE_DEFAULT_SERVER_URL));
}

TEST(Config, ValuesOfUnexpectedKinds)
{
    testsupport::IsolatedHome home;
    // Booleans given as text or as a number fall back to the default: "false" leaves windowsAuth
    // true, and 1 leaves cashEnabled false. With cash_enabled true, autoSync and launchAtStartup
    // read as true even though the file says false.
    const struct {
        const char* file;
        // Integers may come as text with spaces around them, so " 120 " gives 120. A fraction is
        // not rounded: 90.5 gives the default 60. Loading does not clamp, so 5 and -20 come
        // through as they are, while 99999999999, too large for a 32-bit integer, gives the
        // default port.
        std::function<void(const BridgeConfig&)> check;
    } cases[] = {
        {R"({"windows_auth": "false"})", [](const BridgeConfig& c) { EXPECT_TRUE(c.windowsAuth); }},
        {R"({"windows_auth": false})", [](const BridgeConfig& c) { EXPECT_FALSE(c.windowsAuth); }},
        {R"({"lan_enabled": "true", "cash_enabled": 1})", [](const BridgeConfig& c) { EXPECT_FALSE(c.lanEnabled); EXPECT_FALSE(c.cashEnabled); }},
        {R"({"cash_enabled": true, "auto_sync": false, "launch_at_startup": false})",
         [](const BridgeConfig& c) { EXPECT_TRUE(c.autoSync); EXPECT_TRUE(c.launchAtStartup); }},
        {R"({"interval_seconds": 5})", [](const BridgeConfig& c) { EXPECT_EQ(c.intervalSeconds, 5); }},
        {R"({"interval_seconds": " 120 "})", [](const BridgeConfig& c) { EXPECT_EQ(c.intervalSeconds, 120); }},
        {R"({"interval_seconds": 60.0})", [](const BridgeConfig& c) { EXPECT_EQ(c.intervalSeconds, 60); }},
        {R"({"interval_seconds": 90.5})", [](const BridgeConfig& c) { EXPECT_EQ(c.intervalSeconds, 60); }},
        {R"({"interval_seconds": "-20"})", [](const BridgeConfig& c) { EXPECT_EQ(c.intervalSeconds, -20); }},
        {R"({"lan_port": "abc"})", [](const BridgeConfig& c) { EXPECT_EQ(c.lanPort, 8120); }},
        {R"({"lan_port": 99999999999})", [](const BridgeConfig& c) { EXPECT_EQ(c.lanPort, 8120); }},
        {R"({"server": null, "vps_url": 12, "username": 3.5})", [](const BridgeConfig& c) {
             // For text fields null counts as absent and gives the default, whereas a number is
             // kept as its text, 12 becoming "12". Spaces around a text are preserved, unlike
             // those around an integer.
             EXPECT_EQ(c.server, QStringLiteral("localhost\\SAGE100C"));
             EXPECT_EQ(c.vpsUrl, QStringLiteral("12"));
             EXPECT_EQ(c.username, QStringLiteral("3.5"));
         }},
        {R"({"server": "  SRV  "})", [](const BridgeConfig& c) { EXPECT_EQ(c.server, QStringLiteral("  SRV  ")); }},
    };
    for (const auto& c : cases) {
        // The cases share one home and rewrite the same config.json, so the trace is what ties a
        // failure to the JSON that caused it.
        SCOPED_TRACE(c.file);
        c.check(loaded(home, c.file));
    }
}

TEST(Config, BadFilesChangeNothing)
{
    testsupport::IsolatedHome home;
    // A truncated object, a byte that cannot occur in UTF-8, and a file of zero length.
    for (const QByteArray& bytes : {QByteArray("{\"database\": "), QByteArray("{\"database\": \"\xff\"}"), QByteArray("")}) {
        writeConfig(home, bytes);
        BridgeConfig config;
        // A value set beforehand shows that load() assigns nothing before it has accepted the
        // whole file: a caller that catches the exception still holds its former settings.
        config.database = QStringLiteral("KEEP");
        EXPECT_ANY_THROW(config.load());
        EXPECT_EQ(config.database, QStringLiteral("KEEP"));
    }
    // Valid JSON that is not an object is no error: load() returns and the database keeps its
    // empty default.
    const BridgeConfig array = loaded(home, "[1, 2]");
    EXPECT_TRUE(array.database.isEmpty());
}

// The old keys are read into account and accountPassword, and save() writes from the fields under
// the new names, so one load and save is enough to migrate a file. The new password entry is not
// compared as text because it is written protected.
TEST(Config, LegacyKeysMoveToTheNewOnesOnSave)
{
    testsupport::IsolatedHome home;
    BridgeConfig c = loaded(home, R"({"local_user": "magasin", "local_password": "ab12"})");
    EXPECT_EQ(c.account, QStringLiteral("magasin"));
    EXPECT_EQ(c.accountPassword, QStringLiteral("ab12"));
    c.save();
    const QByteArray saved = readConfig(home);
    EXPECT_FALSE(saved.contains("local_user"));
    EXPECT_FALSE(saved.contains("local_password"));
    EXPECT_TRUE(saved.contains("\"account\": \"magasin\""));
}

TEST(Config, SaveWritesTheExactFormatWithProtectedPasswords)
{
    testsupport::IsolatedHome home;
    BridgeConfig c;
    c.database = QStringLiteral("BIJOU");
    c.windowsAuth = false;
    c.username = QStringLiteral("sa");
    // Outer spaces, an accent and quotes together would expose any trimming, encoding or escaping
    // mistake in the round trip.
    c.password = QStringLiteral("  sésame \"x\" ");
    c.account = QStringLiteral("magasin");
    c.accountPassword = QStringLiteral("ab12");
    // The cash module requires automatic reading: autoSync is set to false here, yet it must be
    // true in the object itself after save().
    c.cashEnabled = true;
    c.autoSync = false;
    c.cashPassword = QStringLiteral("caisse-très-longue");
    c.intervalSeconds = 7200;
    c.save();
    EXPECT_TRUE(c.autoSync);
    EXPECT_EQ(c.intervalSeconds, 7200); // only the file is clamped

    const QByteArray bytes = readConfig(home);
    EXPECT_FALSE(bytes.endsWith('\n'));
    // Fragments are searched instead of whole passwords, since JSON escaping would change the
    // quotes around x and a full-text search could miss a leak.
    EXPECT_FALSE(bytes.contains("sésame"));
    EXPECT_FALSE(bytes.contains("ab12"));
    EXPECT_FALSE(bytes.contains("caisse"));
    const Json root = parseJson(bytes);
    std::vector<std::string> keys;
    for (auto it = root.begin(); it != root.end(); ++it)
        keys.push_back(it.key());
    // The expected order is not alphabetical, so this also relies on Json iterating over the keys
    // in file order.
    EXPECT_EQ(keys, (std::vector<std::string>{"server", "database", "windows_auth", "username", "password", "vps_url",
                                              "account", "account_password", "cash_enabled", "cash_account",
                                              "cash_password", "transit_enabled", "transit_account",
                                              "transit_password", "interval_seconds", "auto_sync",
                                              "launch_at_startup", "lan_enabled", "lan_port"}));
    EXPECT_TRUE(bytes.startsWith("{\n  \"server\": \"localhost\\\\SAGE100C\",\n  \"database\": \"BIJOU\",\n"));
    EXPECT_TRUE(bytes.contains("\n  \"interval_seconds\": 3600,\n"));
    EXPECT_TRUE(bytes.contains("\n  \"transit_password\": \"\",\n")); // empty stays empty
    EXPECT_TRUE(bytes.endsWith("\n  \"lan_port\": 8120\n}"));

    // A fresh object has just the disk to work from, so equal passwords show that the protection
    // can be undone. Its interval is the clamped 3600, not the 7200 still held by c.
    BridgeConfig back;
    back.load();
    EXPECT_EQ(back.password, c.password);
    EXPECT_EQ(back.accountPassword, c.accountPassword);
    EXPECT_EQ(back.cashPassword, c.cashPassword);
    EXPECT_EQ(back.intervalSeconds, 3600);

    const QFileInfo key(home.programFolder() + QStringLiteral("/secret.key"));
#ifdef Q_OS_WIN
    // DPAPI keeps its key with the user's profile: no key file beside the configuration.
    EXPECT_FALSE(key.exists());
#else
    EXPECT_TRUE(key.exists());
    // The mask keeps the four group and other bits; a result of 0 means that no other account can
    // read or write the key.
    EXPECT_EQ(key.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);
#endif
}

// The mvsecret1: prefix decides how a stored password is taken. Without it the text is the
// password itself; with it the value must open, and one that does not gives an empty password and
// no exception.
TEST(Config, PlainPasswordsLoadAndUnreadableOnesGiveEmpty)
{
    testsupport::IsolatedHome home;
    BridgeConfig c = loaded(home, R"({"password": "plain pass", "account_password": "mvsecret1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "cash_password": "mvsecret1:!!"})");
    EXPECT_EQ(c.password, QStringLiteral("plain pass"));
    EXPECT_EQ(c.accountPassword, QString());
    EXPECT_EQ(c.cashPassword, QString());

    // A value protected with a key that is gone (another machine) loads empty, not as its text.
    c.save();
#ifdef Q_OS_WIN
    // Windows: a DPAPI blob that does not open (copied from another user, or altered) stands for it.
    // Wine's DPAPI accepts an altered blob, so there the check cannot be made.
    if (testsupport::underWine())
        return;
    QByteArray bytes = readConfig(home);
    // The first marker belongs to "password", which save() writes before the other passwords. The
    // marker is 10 characters long, so an offset of 40 lands 30 characters into the encoded value
    // and leaves the prefix intact.
    const qsizetype at = bytes.indexOf("mvsecret1:") + 40;
    bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
    writeConfig(home, bytes);
#else
    QFile::remove(home.programFolder() + QStringLiteral("/secret.key"));
#endif
    BridgeConfig other;
    other.load();
    EXPECT_EQ(other.password, QString());
}

TEST(Config, SaveFailsWhenTheFolderCannotBeWritten)
{
    testsupport::IsolatedHome home;
    // Creates the parent alone; a plain file then takes the path of the program folder, so
    // config.json cannot be created under it and save() has to report that by throwing.
    QDir().mkpath(home.path() + QStringLiteral("/mervantole"));
    // A file where the program's folder should be.
    QFile blocker(home.programFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    BridgeConfig c;
    EXPECT_ANY_THROW(c.save());
}

// ---- What others can read, what a crash leaves

#ifndef Q_OS_WIN
namespace {

// For a file owned by the current user, Qt on Unix reports both the Owner and the User flags. Both
// pairs are needed for an exact comparison with mode 0600.
constexpr QFileDevice::Permissions kUserOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;

QFileDevice::Permissions modeOf(const QString& path)
{
    return QFileInfo(path).permissions();
}

// The mode is set after the file is closed, so it holds whatever the umask allowed at creation.
void writeFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    ASSERT_TRUE(QFile::setPermissions(path, permissions));
}

} // namespace

TEST(Config, TheProgramFolderAndItsFilesAreTheUsersAlone)
{
    testsupport::IsolatedHome home;
    const QFileDevice::Permissions everyone = kUserOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    // Files of an earlier version: readable by every account of the PC, in an open folder.
    QDir().mkpath(home.programFolder());
    // A folder needs its execute bits to be entered. load() is expected to narrow it from 0755 to
    // 0700, and the files inside from 0644 to 0600.
    QFile::setPermissions(home.programFolder(), everyone | QFileDevice::ExeOwner | QFileDevice::ExeUser
                                                    | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    writeFile(home.programFolder() + QStringLiteral("/config.json"), R"({"database":"BIJOU"})", everyone);
    writeFile(home.programFolder() + QStringLiteral("/snapshot.json"), "{}", everyone);

    BridgeConfig c;
    c.load();
    EXPECT_EQ(modeOf(home.programFolder()), kUserOnly | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    EXPECT_EQ(modeOf(home.programFolder() + QStringLiteral("/config.json")), kUserOnly);
    EXPECT_EQ(modeOf(home.programFolder() + QStringLiteral("/snapshot.json")), kUserOnly);

    // A file written afresh is the user's alone from the start, whatever the old one was.
    writeFile(home.programFolder() + QStringLiteral("/config.json"), R"({"database":"BIJOU"})", everyone);
    // A password gives save() something to protect, which is what brings secret.key into being for
    // the check below.
    c.accountPassword = QStringLiteral("1234");
    c.save();
    EXPECT_EQ(modeOf(home.programFolder() + QStringLiteral("/config.json")), kUserOnly);
    EXPECT_EQ(modeOf(home.programFolder() + QStringLiteral("/secret.key")), kUserOnly);
}

TEST(Config, AKeyFileLeftEmptyOrShortIsReplacedWhileNothingUsesIt)
{
    // Lengths of 0, 7 and 33 bytes all differ from the 32 of a valid key, so a file that is too
    // long is replaced as well.
    const QByteArray damaged[] = {QByteArray(), QByteArray(7, 'k'), QByteArray(33, 'k')};
    for (const QByteArray& key : damaged) {
        testsupport::IsolatedHome home;
        // What a crash between creating the key file and writing it left behind.
        QDir().mkpath(home.programFolder());
        writeFile(home.programFolder() + QStringLiteral("/secret.key"), key, kUserOnly);
        // An empty password depends on no key, which is what allows save() to replace the damaged
        // one.
        writeFile(home.programFolder() + QStringLiteral("/config.json"), R"({"account_password": ""})", kUserOnly);
        BridgeConfig c;
        c.load();
        c.accountPassword = QStringLiteral("1234");
        ASSERT_NO_THROW(c.save()) << key.size();
        EXPECT_EQ(QFileInfo(home.programFolder() + QStringLiteral("/secret.key")).size(), 32);
        BridgeConfig back;
        back.load();
        EXPECT_EQ(back.accountPassword, QStringLiteral("1234"));
        // No temporary key file stays behind.
        EXPECT_EQ(QDir(home.programFolder()).entryList({QStringLiteral("secret.key*")}, QDir::Files),
                  QStringList{QStringLiteral("secret.key")});
    }

    // With a value protected by the old key on disk, the file is left for the user to decide.
    testsupport::IsolatedHome home;
    QDir().mkpath(home.programFolder());
    writeFile(home.programFolder() + QStringLiteral("/secret.key"), QByteArray(), kUserOnly);
    writeFile(home.programFolder() + QStringLiteral("/config.json"),
              R"({"account_password": "mvsecret1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", kUserOnly);
    BridgeConfig c;
    c.load();
    c.accountPassword = QStringLiteral("1234");
    // The marked value on disk may still depend on the old key, so save() refuses to make a new
    // one; the key file must keep its size of 0 afterwards.
    EXPECT_THROW(c.save(), BridgeError);
    EXPECT_EQ(QFileInfo(home.programFolder() + QStringLiteral("/secret.key")).size(), 0);
}

// The flag describes the file, not the fields: load() raises it on finding an unprotected
// password, and save() lowers it once the file holds the protected form, while cashPassword keeps
// its value.
TEST(Config, ClearPasswordsOnDiskAreReported)
{
    testsupport::IsolatedHome home;
    EXPECT_FALSE(loaded(home, R"({"database":"BIJOU"})").hasClearPasswords());
    BridgeConfig c = loaded(home, R"({"cash_password":"en clair"})");
    EXPECT_TRUE(c.hasClearPasswords());
    c.save();
    EXPECT_FALSE(c.hasClearPasswords());
    EXPECT_FALSE(readConfig(home).contains("en clair"));
    BridgeConfig back;
    back.load();
    EXPECT_FALSE(back.hasClearPasswords());
    EXPECT_EQ(back.cashPassword, QStringLiteral("en clair"));
}
#endif
