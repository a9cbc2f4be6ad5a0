// The window content driven as a user would: real controller, real config.json in a temporary
// home, the host's end of the presence channel played by a recording double.

#include "catalogue/catalogue.h"
#include "controller_probe.h"
#include "window_probe.h"
#include "core/format.h"
#include "core/json_util.h"
#include "core/models.h"
#include "platform/atomic_file.h"
#include "platform/autostart.h"
#include "presence_channel.h"
#include "catalogue_oracle.h"
#include "snapshot_builders.h"
#include "test_support.h"
#include "ui/alert_table_model.h"
#include "ui/bridge_app_state.h"
#include "ui/journal_model.h"
#include "ui/journal_page.h"
#include "ui/page_area.h"
#include "ui/preview_page.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <coroutine>
#include <deque>
#include <map>
#include <memory>
#include <optional>

// Readable failure messages for Qt texts.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
// Stands in the global namespace with Qt's own types because googletest finds PrintTo through the
// namespace of the argument. A list of a and b prints as [a | b].
void PrintTo(const QStringList& texts, std::ostream* out) { *out << '[' << texts.join(QStringLiteral(" | ")).toStdString() << ']'; }

using namespace mervantole;
using testsupport::waitUntil;

namespace {

// The host side of the presence channel: records every call and answers it, at once from the
// event loop or only when the test says so.
class HostDouble : public presence::Messenger {
public:
    // A call held back in manual mode, with the callback that takes the encoded reply. The
    // callback is moved along with the entry, so that it is called once, by answer().
    struct Pending {
        presence::MethodCall call;
        std::function<void(const QByteArray&)> onReply;
    };

    // Must be set before the window starts. While it is true, send() only queues, and the app's
    // sequence stands still until the test calls answer().
    bool manual = false;
    std::map<QString, presence::Reply> answers;
    std::vector<presence::MethodCall> calls;
    std::deque<Pending> pending;

    // Each message must decode as a method call. The ASSERT leaves send() alone, not the test, so
    // after a message that fails to decode nothing is recorded and the app gets no reply.
    void send(const QString& channel, const QByteArray& message,
              std::function<void(const QByteArray&)> onReply) override
    {
        EXPECT_EQ(channel, presence::channelName());
        const std::optional<presence::MethodCall> call = presence::decodeMethodCall(message);
        ASSERT_TRUE(call.has_value());
        calls.push_back(*call);
        if (manual) {
            pending.push_back({*call, std::move(onReply)});
            return;
        }
        // A method without an entry in answers gets a plain success, so a test needs to name only
        // the replies that differ.
        const auto found = answers.find(call->method);
        const QByteArray reply =
            presence::encodeReply(found == answers.end() ? presence::success() : found->second);
        // The reply goes through the event loop instead of being made inside send(), so the app's
        // code returns from its call before the answer comes, as it would with a real host. The
        // lambda copies the callback and the bytes because both locals are gone by then.
        QTimer::singleShot(0, [onReply, reply] { onReply(reply); });
    }

    // Answers the oldest pending call, then lets the app go on from there.
    void answer(const presence::Reply& reply)
    {
        ASSERT_FALSE(pending.empty());
        // The entry leaves the queue before its callback runs: the reply can make the app send its
        // next call at once, and send() then pushes onto the same queue.
        Pending next = std::move(pending.front());
        pending.pop_front();
        next.onReply(presence::encodeReply(reply));
        // Two passes, so that work queued while the first one runs also gets its turn before the
        // test looks at the recorded calls.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // The names in order of arrival, calls still waiting for an answer included, which lets a test
    // compare the whole sequence in one go.
    QStringList methods() const
    {
        QStringList names;
        for (const presence::MethodCall& call : calls)
            names.append(call.method);
        return names;
    }
};

// An error reply with the given code and a fixed message. The presence tests use it beside
// notImplemented() to check that both kinds of refusal stop the sequence.
presence::Reply failure(const char* code)
{
    presence::Reply reply;
    reply.kind = presence::ReplyKind::Error;
    reply.errorCode = QString::fromLatin1(code);
    reply.errorMessage = QStringLiteral("refusé");
    return reply;
}

// No periodic reading, no delayed first reading: the tests trigger everything themselves.
Scheduler quietScheduler()
{
    // Both functions drop the callback they are given, so it can never run; periodic returns an
    // empty handle as there is no timer to keep. create() installs this before initialise(), which
    // would otherwise start with the real scheduler.
    Scheduler scheduler;
    scheduler.periodic = [](std::chrono::milliseconds, std::function<void()>) { return std::shared_ptr<void>(); };
    scheduler.singleShot = [](std::chrono::milliseconds, std::function<void()>) {};
    return scheduler;
}

// Finds widgets of type T below root, at any depth, by exact accessible name. Hidden widgets count
// too, so controls of pages not on screen are found, and a name can match several: "Lire et
// envoyer" belongs to two buttons.
template <typename T = QWidget>
QList<T*> named(QWidget* root, const QString& name)
{
    QList<T*> found;
    for (T* widget : root->findChildren<T*>())
        if (widget->accessibleName() == name)
            found.append(widget);
    return found;
}

// For names that must be unique. The check is an EXPECT, since ASSERT cannot be used in a function
// that returns a value; with no match the result is null, and with several it is the first.
// click() refuses the null.
template <typename T = QWidget>
T* one(QWidget* root, const QString& name)
{
    const QList<T*> found = named<T>(root, name);
    EXPECT_EQ(found.size(), 1) << name.toStdString();
    return found.value(0);
}

// Null means that the text is absent or that its label is hidden. A label on a page that is not
// the current one counts as hidden, so a test switches to the page first.
QLabel* visibleLabel(QWidget* root, const QString& text)
{
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == text && label->isVisible())
            return label;
    return nullptr;
}

// Texts come in the order findChildren walks the widgets, which the tests compare with the
// expected order of the figures. Labels are picked by their "role" property, such as factLabel or
// factValue, and hidden ones are left out.
QStringList visibleLabelTexts(QWidget* root, const char* role)
{
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->property("role").toString() == QLatin1String(role) && label->isVisible())
            texts.append(label->text());
    return texts;
}

// The preview shows the views the controller holds for its last snapshot.
bool previewIsCurrent(BridgeAppState& state)
{
    // Compares the two handles and not the figures behind them, so a new reading with the same
    // content still has to reach the page. Tests wait on this after giving the controller a
    // snapshot.
    return state.previewPage()->views() == state.controller().views();
}

// The alert rows on the preview, each as one line: reference, depot, level, quantity.
QStringList alertLinesShown(BridgeAppState& state)
{
    QStringList lines;
    const PreviewPage* page = state.previewPage();
    // A hidden table gives an empty list even if its model still holds rows: the result is what a
    // user can see, so the preview must be the current page.
    if (!page->alertTable()->isVisible())
        return lines;
    for (int row = 0; row < page->alertModel()->rowCount(); ++row)
        lines.append(page->alertModel()->lineText(row));
    return lines;
}

QStringList journalLinesShown(BridgeAppState& state)
{
    // As with the alert lines, a hidden view gives an empty list, so the journal page has to be
    // open before this is called.
    const JournalPage* page = state.journalPage();
    return page->view()->isVisible() ? page->model()->lines() : QStringList();
}

void click(QWidget* widget)
{
    // Guards against a lookup that found nothing. The ASSERT ends click() only; the calling test
    // goes on and fails at its next check.
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// Types key by key, so that limits which act on editing take part: "12345" typed into the account
// password ends as "1234". Tests that want to put a text in whole call setText instead.
void typeInto(QLineEdit* edit, const QString& text)
{
    edit->clear();
    QTest::keyClicks(edit, text);
}

Json readJsonFile(const QString& path)
{
    return parseJson(readWholeFile(path));
}

// Waits for the gate's next timeout, whether or not it runs yet. Not qCoro(gate, &QTimer::timeout):
// QCoro's signal waiter binds the signal's QPrivateSignal tag to a null reference (UBSan); not the
// timer's own awaiter either: it returns at once while the timer is not started.
struct NextTimeout {
    // The timer must outlive the wait. It is also the context of the connection, so if it were
    // destroyed the connection would go with it and the coroutine would not be resumed.
    QTimer* timer;
    QMetaObject::Connection connection;

    // Suspends in all cases, also when the timer is not started yet, so that a test can hold an
    // action open and start the timer later.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        connection = QObject::connect(timer, &QTimer::timeout, timer, [this, waiting] {
            // Disconnecting comes first for two reasons: a repeating timer must not resume the
            // same handle twice, and resuming can finish the coroutine and destroy this object,
            // whose connection member could then no longer be read.
            QObject::disconnect(connection);
            waiting.resume();
        });
    }
    void await_resume() const noexcept {}
};

QCoro::Task<void> waitForTimeout(QTimer* gate)
{
    // A QCoro task runs at once up to its first suspension, so the connection to the gate exists
    // by the time this function returns. Starting the gate after that cannot be missed.
    co_await NextTimeout{gate, {}};
}

// Gives each test a fresh home, a recording host and a window that is built on demand. The usual
// order is writeConfig and writeSnapshot, then open(), then actions and checks. A test that must
// act before the configuration is loaded calls create() and initialise() itself.
class BridgeUi : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Destroys the window while the host it points to and the temporary home still exist, then
        // lets events that were already queued run before those two go.
        state.reset();
        QCoreApplication::processEvents();
    }

    QString configFile() const { return home.programFolder() + QStringLiteral("/config.json"); }
    // IsolatedHome points XDG_CONFIG_HOME at the config folder inside the temporary home, hence
    // the /config in this path.
    QString autostartFile() const { return home.path() + QStringLiteral("/config/autostart/mervantole.desktop"); }

#ifdef Q_OS_WIN
    // On Windows the start with Windows is the value MERVANTOLE under HKCU\...\Run, written by reg.
    static constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    // The registered command, or nothing when the read fails for whatever reason: no such value,
    // another type than REG_SZ, or a text longer than the buffer.
    static std::optional<QString> runValue()
    {
        wchar_t data[4096];
        // RegGetValueW counts in bytes, not characters, so this is the size of the whole array:
        // 8192 for 4096 characters of two bytes.
        DWORD size = sizeof data;
        if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"MERVANTOLE", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
            return std::nullopt;
        return QString::fromWCharArray(data);
    }
    bool autostartExists() const { return runValue().has_value(); }
    // The result is ignored because the value is often absent, as when SetUp runs before a test
    // that follows a clean one.
    void removeAutostart() const { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"MERVANTOLE"); }
#else
    bool autostartExists() const { return QFile::exists(autostartFile()); }
    void removeAutostart() const { QFile::remove(autostartFile()); }
#endif
    // The registry outlives a test, unlike its temporary home.
    void SetUp() override { removeAutostart(); }

    // Takes raw bytes so that a test can also write a file that is not valid JSON. It must run
    // before the window starts, which is when the file is read, and it makes the folder first
    // because a fresh home does not have it.
    void writeConfig(const QByteArray& bytes)
    {
        QDir().mkpath(home.programFolder());
        writeFileAtomically(configFile(), bytes);
    }
    void writeConfig(const Json& object) { writeConfig(dumpCompact(object)); }

    // Leaves a snapshot where the program looks for its last reading at start, so it has to be
    // called before open().
    void writeSnapshot(const Snapshot& snapshot)
    {
        QDir().mkpath(home.programFolder());
        writeFileAtomically(home.programFolder() + QStringLiteral("/snapshot.json"), dumpCompact(snapshot.toJson()));
    }

    // Builds the window content at the size of the real window, without starting it.
    BridgeAppState& create(bool background = false)
    {
        BridgeApp app;
        app.background = background;
        // Passes the address of the fixture's host. Tests that loop assign a new HostDouble to
        // that same member, so the address stays valid from one round to the next.
        state.reset(app.createState(&host));
        // Has to come before initialise(), so that no automatic reading can start behind the
        // test's back.
        state->controller().setScheduler(quietScheduler());
        state->resize(1360, 860);
        // The window is really shown because isVisible() is false for each child of a hidden
        // window, and the label, alert and journal helpers depend on it.
        state->show();
        return *state;
    }

    // Starts it and waits for the start sequence and the presence sequence to be over.
    BridgeAppState& open(bool background = false)
    {
        create(background);
        state->initialise();
        // Three things end at different times: loading the configuration, looking for SQL
        // instances and restoring the last snapshot. Waiting for all three keeps late
        // notifications out of the test's own steps. A timeout is recorded as a failure and the
        // window is still returned.
        EXPECT_TRUE(waitUntil([this] {
            return state->controller().loaded() && !state->controller().instances().isEmpty() && !state->controller().restoring();
        }));
        // An automatic host sees three calls: installTray, preventClose, then show or hide. In
        // manual mode the second call waits for an answer that only the test can give, so waiting
        // for three here would run into the time limit.
        if (!host.manual) {
            EXPECT_TRUE(waitUntil([this] { return host.calls.size() >= 3; }));
        }
        QCoreApplication::processEvents();
        return *state;
    }

    // Saves the window under the build folder, not the temporary home, so the picture outlives the
    // test. Events are processed first to let pending layout changes settle. The test fails when
    // the file cannot be written.
    void screenshot(const QString& name)
    {
        const QString folder = testsupport::binaryDir() + QStringLiteral("/screenshots");
        QDir().mkpath(folder);
        QCoreApplication::processEvents();
        ASSERT_TRUE(state->grab().save(folder + u'/' + name + QStringLiteral(".png")));
    }

    // The switches have no member of their own in these tests and are found by their accessible
    // name, which therefore has to stay unique among buttons.
    QAbstractButton* toggle(const QString& name) { return one<QAbstractButton>(state.get(), name); }

    // The order of these three members matters: they are destroyed in reverse, so the window goes
    // before the host it calls and before the home whose folders it uses.
    testsupport::IsolatedHome home;
    HostDouble host;
    std::unique_ptr<BridgeAppState> state;
};

// A complete configuration with the automatic reading, the start with Windows and the LAN access
// switched off. Starting with it writes no autostart entry, and a test turns on just what it
// checks.
Json ordinaryConfig()
{
    Json config = Json::object();
    config["server"] = "SRV\\SAGE";
    config["database"] = "BIJOU";
    config["windows_auth"] = true;
    config["vps_url"] = "https://pont.example.test";
    config["account"] = "magasin";
    config["account_password"] = "ab12";
    config["auto_sync"] = false;
    config["launch_at_startup"] = false;
    config["lan_enabled"] = false;
    return config;
}

} // namespace

// ---- Command line

TEST(BridgeAppArguments, OnlyTheExactWholeArgumentStartsInTheBackground)
{
    // The match is on case and on the whole text: no trimming, no "=1" form, no single dash. The
    // list holds no program name, so the first entry already counts as an argument.
    const struct {
        std::vector<const char*> arguments;
        bool background;
    } cases[] = {
        {{}, false},
        {{"--background"}, true},
        {{"--verbose", "--background"}, true},
        {{"--Background"}, false},
        {{"--background=1"}, false},
        {{" --background"}, false},
        {{"--background "}, false},
        {{"-background"}, false},
    };
    // For the case without arguments the count is 0 and data() may be null, so fromArguments must
    // not read the array then.
    for (const auto& c : cases) {
        const BridgeApp app = BridgeApp::fromArguments(int(c.arguments.size()), c.arguments.data());
        EXPECT_EQ(app.background, c.background) << (c.arguments.empty() ? "" : c.arguments.back());
    }
}

// ---- Filling the working copy

TEST_F(BridgeUi, FillsTheInputsOnceAfterLoadingAndNeverAgain)
{
    // Values are picked so that a wrong default or a trim would show: a password with spaces at
    // both ends, an interval of 90 instead of 60, and a port of 0, which must appear as "0" and
    // not as the default 8120.
    Json config = ordinaryConfig();
    config["windows_auth"] = false;
    config["username"] = "sa";
    config["password"] = " secret ";
    config["interval_seconds"] = 90;
    config["lan_enabled"] = true;
    config["lan_port"] = 0;
    config["transit_enabled"] = true;
    config["transit_account"] = "transit";
    writeConfig(config);

    create();
    // Typing before the configuration is loaded is replaced by the first fill.
    QTest::keyClicks(state->serverInput, QStringLiteral("trop tot"));
    state->initialise();
    // Waits for the fill itself and not for the whole start sequence, so that the instances found
    // later can be used below as a notification that comes after the fill.
    ASSERT_TRUE(waitUntil([this] { return state->fieldsFilled(); }));

    EXPECT_EQ(state->serverInput->text(), QStringLiteral("SRV\\SAGE"));
    EXPECT_EQ(state->usernameInput->text(), QStringLiteral("sa"));
    EXPECT_EQ(state->passwordInput->text(), QStringLiteral(" secret "));
    EXPECT_EQ(state->accountInput->text(), QStringLiteral("magasin"));
    EXPECT_EQ(state->intervalInput->text(), QStringLiteral("90"));
    EXPECT_EQ(state->lanPortInput->text(), QStringLiteral("0"));
    EXPECT_EQ(state->transitAccountInput->text(), QStringLiteral("transit"));
    EXPECT_TRUE(state->usernameInput->isVisible());
    EXPECT_TRUE(state->transitAccountInput->isVisible());
    EXPECT_FALSE(state->cashAccountInput->isVisible());
    EXPECT_TRUE(state->lanPortInput->isVisible());
    EXPECT_TRUE(toggle(QStringLiteral("Autoriser le téléphone sur le réseau local"))->isChecked());
    EXPECT_FALSE(toggle(QStringLiteral("Authentification Windows"))->isChecked());
    auto* picker = one<QComboBox>(state.get(), QStringLiteral("Société Sage"));
    // No list of companies has been fetched yet, so the picker holds one entry: the stored
    // database, already chosen.
    EXPECT_EQ(picker->currentText(), QStringLiteral("BIJOU"));
    EXPECT_EQ(picker->count(), 1);

    // Later notifications (instances found, journal lines) leave the typing alone.
    ASSERT_TRUE(waitUntil([this] { return !state->controller().instances().isEmpty(); }));
    typeInto(state->serverInput, QStringLiteral("AUTRE\\INSTANCE"));
    typeInto(state->intervalInput, QStringLiteral("30"));
    // Turning Windows authentication on hides the login fields. The click also changes the working
    // copy, which the notification that follows must leave alone too.
    click(toggle(QStringLiteral("Authentification Windows")));
    state->controller().note(QStringLiteral("une ligne"));
    EXPECT_EQ(state->serverInput->text(), QStringLiteral("AUTRE\\INSTANCE"));
    EXPECT_EQ(state->intervalInput->text(), QStringLiteral("30"));
    EXPECT_TRUE(state->choices().windowsAuth);
    EXPECT_FALSE(state->usernameInput->isVisible());
    // A hidden input keeps its text.
    EXPECT_EQ(state->usernameInput->text(), QStringLiteral("sa"));
}

TEST_F(BridgeUi, AConfigurationThatFailsToLoadShowsTheDefaultsAndTheError)
{
    // The JSON stops after a colon, so parsing fails. The start must still go on: inputs get their
    // defaults, the error is shown, and the presence sequence begins with installTray all the
    // same.
    writeConfig(QByteArray("{ \"server\": "));
    open();

    EXPECT_EQ(state->serverInput->text(), QStringLiteral("localhost\\SAGE100C"));
    EXPECT_EQ(state->intervalInput->text(), QStringLiteral("60"));
    EXPECT_EQ(state->lanPortInput->text(), QStringLiteral("8120"));
    ASSERT_TRUE(state->controller().lastError().has_value());
    QLabel* error = visibleLabel(state.get(), *state->controller().lastError());
    ASSERT_NE(error, nullptr);
    // Colours set by a style sheet reach the palette when the widget is polished, so this has to
    // happen before the palette is read.
    error->ensurePolished();
    EXPECT_EQ(error->palette().color(QPalette::WindowText), QColor(0xC2, 0x3B, 0x3B));
    EXPECT_EQ(host.methods().value(0), QStringLiteral("installTray"));
}

// The limit of four applies to typing, not to what is already stored. A stored "abcdef" shows
// whole with the counter at 6/4, refuses a seventh character and can be shortened to "abcde";
// after a clear, typing stops at four.
TEST_F(BridgeUi, TheFourCharacterLimitNeverCutsAStoredPassword)
{
    Json config = ordinaryConfig();
    config["account_password"] = "abcdef";
    writeConfig(config);
    open();
    QLineEdit* password = state->accountPasswordInput;
    EXPECT_EQ(password->text(), QStringLiteral("abcdef"));
    EXPECT_NE(visibleLabel(state.get(), QStringLiteral("6/4")), nullptr);

    password->setFocus();
    password->end(false);
    QTest::keyClicks(password, QStringLiteral("g"));
    EXPECT_EQ(password->text(), QStringLiteral("abcdef"));
    QTest::keyClick(password, Qt::Key_Backspace);
    EXPECT_EQ(password->text(), QStringLiteral("abcde"));

    typeInto(password, QStringLiteral("12345"));
    EXPECT_EQ(password->text(), QStringLiteral("1234"));
    EXPECT_NE(visibleLabel(state.get(), QStringLiteral("4/4")), nullptr);
}

// ---- Collecting the working copy

TEST_F(BridgeUi, CollectTrimsLowerCasesAndKeepsPasswordsAsTyped)
{
    // Shows what _collect() does to each text. Surrounding blanks go, including U+00A0, U+2003 and
    // U+3000, and account names become lower case while the address keeps its case. The Sage, cash
    // and transit passwords stay exactly as typed; the account password is trimmed, so " Ab1 " is
    // stored as "Ab1".
    open();
    struct Case {
        // Pointers to members pair each input with the configuration field it ends in, so that one
        // loop can check the whole table.
        QLineEdit* BridgeAppState::*input;
        QString typed;
        QString BridgeConfig::*field;
        QString stored;
    };
    const Case cases[] = {
        {&BridgeAppState::serverInput, QStringLiteral("  SRV\\SAGE\u00A0"), &BridgeConfig::server, QStringLiteral("SRV\\SAGE")},
        {&BridgeAppState::usernameInput, QStringLiteral("\u3000sa\t"), &BridgeConfig::username, QStringLiteral("sa")},
        {&BridgeAppState::passwordInput, QStringLiteral(" se cret "), &BridgeConfig::password, QStringLiteral(" se cret ")},
        {&BridgeAppState::vpsUrlInput, QStringLiteral("\u2003https://Pont.Example.test "), &BridgeConfig::vpsUrl,
         QStringLiteral("https://Pont.Example.test")},
        {&BridgeAppState::accountInput, QStringLiteral("  Jean.DUPONT\u00A0"), &BridgeConfig::account, QStringLiteral("jean.dupont")},
        {&BridgeAppState::accountInput, QStringLiteral("ÉLODIE Ærø"), &BridgeConfig::account, QStringLiteral("élodie ærø")},
        {&BridgeAppState::accountPasswordInput, QStringLiteral(" Ab1 "), &BridgeConfig::accountPassword, QStringLiteral("Ab1")},
        {&BridgeAppState::cashAccountInput, QStringLiteral(" CAISSE-Nord "), &BridgeConfig::cashAccount, QStringLiteral("caisse-nord")},
        {&BridgeAppState::cashPasswordInput, QStringLiteral(" long mot de passe "), &BridgeConfig::cashPassword,
         QStringLiteral(" long mot de passe ")},
        {&BridgeAppState::transitAccountInput, QStringLiteral("\u00A0TRANSIT\u00A0"), &BridgeConfig::transitAccount, QStringLiteral("transit")},
        {&BridgeAppState::transitPasswordInput, QStringLiteral("\tpasse transit "), &BridgeConfig::transitPassword,
         QStringLiteral("\tpasse transit ")},
    };
    for (const Case& c : cases) {
        (state.get()->*c.input)->setText(c.typed);
        // Each collect writes the entire form, with texts of earlier cases still in the other
        // inputs, so the check looks at the one field of its case.
        inside(*state)._collect();
        EXPECT_EQ(state->controller().config().*c.field, c.stored) << c.typed.toStdString();
    }

    // The company has no line edit: its value lives in the working copy, so it is set there
    // through the probe. It is trimmed like the others.
    inside(*state).choices().database = QStringLiteral(" BIJOU\u00A0");
    inside(*state)._collect();
    EXPECT_EQ(state->controller().config().database, QStringLiteral("BIJOU"));
}

TEST_F(BridgeUi, CollectReadsIntegersOrFallsBack)
{
    // Signed decimal or 0x numbers that fit 32 bits are read, with blanks around them allowed and
    // leading zeros decimal: "007" is 7. Anything else gives the field's default. No range is
    // applied at this point, so -1 goes through as it is.
    open();
    const struct {
        QString typed;
        std::optional<int> read;
    } cases[] = {
        {QStringLiteral("5"), 5},
        {QStringLiteral(" 120\u00A0"), 120},
        {QStringLiteral("+30"), 30},
        {QStringLiteral("-1"), -1},
        {QStringLiteral("0x1FB8"), 8120},
        {QStringLiteral("0X1fb8"), 8120},
        {QStringLiteral("0x1F90"), 8080},
        {QStringLiteral("-0x10"), -16},
        {QStringLiteral("007"), 7},
        {QStringLiteral("2147483647"), 2147483647},
        {QStringLiteral("-2147483648"), -2147483647 - 1},
        {QStringLiteral("2147483648"), std::nullopt},
        {QStringLiteral("99999999999999999999999"), std::nullopt},
        {QStringLiteral("abc"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {QStringLiteral("12.5"), std::nullopt},
        {QStringLiteral("60.0"), std::nullopt},
        {QStringLiteral("1e3"), std::nullopt},
        {QStringLiteral("1 000"), std::nullopt},
        {QStringLiteral("0x"), std::nullopt},
        {QStringLiteral("0xG1"), std::nullopt},
        {QStringLiteral("+-5"), std::nullopt},
        {QStringLiteral("\u0663"), std::nullopt},
    };
    // Both fields read the same text but fall back to different numbers, 60 and 8120. This matters
    // for "0x1FB8", which is 8120: the port alone could not tell a successful read from a
    // fallback, while the interval can.
    for (const auto& c : cases) {
        state->intervalInput->setText(c.typed);
        state->lanPortInput->setText(c.typed);
        inside(*state)._collect();
        EXPECT_EQ(state->controller().config().intervalSeconds, c.read.value_or(60)) << c.typed.toStdString();
        EXPECT_EQ(state->controller().config().lanPort, c.read.value_or(8120)) << c.typed.toStdString();
    }
}

TEST_F(BridgeUi, ActionsUseTheValuesOnScreenWithoutSavingThem)
{
    // Without a company the attempt ends with a known message, so the test needs no database.
    Json config = ordinaryConfig();
    config["database"] = "";
    writeConfig(config);
    open();
    // Read after the start, so the comparison at the end covers the button press alone and not
    // anything the start may have written.
    const QByteArray saved = readWholeFile(configFile());

    typeInto(state->serverInput, QStringLiteral("  NOUVEAU\\SQL  "));
    typeInto(state->accountInput, QStringLiteral(" Vendeur "));
    click(one<QPushButton>(state.get(), QStringLiteral("Essayer la connexion")));
    // Both conditions are needed: the controller is also not busy before the action has begun, so
    // the error is what shows that it has run.
    ASSERT_TRUE(waitUntil([this] { return !state->controller().busy() && state->controller().lastError().has_value(); }));

    EXPECT_EQ(state->controller().config().server, QStringLiteral("NOUVEAU\\SQL"));
    EXPECT_EQ(state->controller().config().account, QStringLiteral("vendeur"));
    EXPECT_EQ(*state->controller().lastError(), QStringLiteral("Choisissez la société Sage."));
    EXPECT_NE(visibleLabel(state.get(), QStringLiteral("Choisissez la société Sage.")), nullptr);
    EXPECT_EQ(readWholeFile(configFile()), saved);
    screenshot(QStringLiteral("connection_error"));
}

TEST_F(BridgeUi, ReadAndSendSavesRegistersThenReads)
{
    Json config = ordinaryConfig();
    config["launch_at_startup"] = true;
    writeConfig(config);
    open();
    // The start registers the entry on its own because the switch is on. The test waits for that
    // and removes it, so that an entry seen at the end can only come from the button.
    ASSERT_TRUE(waitUntil([this] { return autostartExists(); }));
    removeAutostart();
    typeInto(state->serverInput, QStringLiteral("SQL\\ICI"));

    // The same action has two buttons, one near the connection fields and one beside the save
    // button. Both must exist; the last one found is pressed.
    const QList<QPushButton*> buttons = named<QPushButton>(state.get(), QStringLiteral("Lire et envoyer"));
    ASSERT_EQ(buttons.size(), 2);
    click(buttons.last());
    const QString saved = QStringLiteral("Configuration enregistrée sur ce PC.");
    // The journal puts the newest line first, so the index says how much was written after the
    // save: 0 means nothing yet, above 0 means that at least one later line exists, and -1 means
    // no save so far.
    const auto savedAt = [this, &saved] {
        for (int i = 0; i < state->controller().journal().size(); ++i)
            if (state->controller().journal()[i].endsWith(saved))
                return i;
        return -1;
    };
    // The reading journals after the save, whatever its outcome here.
    ASSERT_TRUE(waitUntil([this, &savedAt] { return savedAt() > 0 && !state->controller().busy(); }));
    EXPECT_TRUE(autostartExists());
    // The typed server is in the file, which shows that the form was collected before it was
    // saved.
    EXPECT_EQ(readJsonFile(configFile())["server"], "SQL\\ICI");
}

// ---- Switches

TEST_F(BridgeUi, TheCashModuleLocksAutomaticReadingAndStartWithWindowsOn)
{
    // Starts with both switches off, so that seeing them on can only be the work of the cash
    // module.
    writeConfig(ordinaryConfig());
    open();
    QAbstractButton* cash = toggle(QStringLiteral("Activer un compte caisse distinct"));
    QAbstractButton* autoSync = toggle(QStringLiteral("Synchroniser automatiquement"));
    QAbstractButton* launch = toggle(QStringLiteral("Démarrer avec Windows"));
    const QString always = QStringLiteral("Toujours actif pour BRUNAVELT.");
    ASSERT_FALSE(autoSync->isChecked());
    ASSERT_FALSE(launch->isChecked());
    EXPECT_EQ(visibleLabel(state.get(), always), nullptr);

    click(cash);
    EXPECT_TRUE(cash->isChecked());
    EXPECT_TRUE(state->cashAccountInput->isVisible());
    EXPECT_TRUE(state->cashPasswordInput->isVisible());
    EXPECT_TRUE(autoSync->isChecked());
    EXPECT_TRUE(launch->isChecked());
    EXPECT_FALSE(autoSync->isEnabled());
    EXPECT_FALSE(launch->isEnabled());
    EXPECT_NE(visibleLabel(state.get(), always), nullptr);
    EXPECT_NE(visibleLabel(state.get(), state->controller().cashStatus()), nullptr);

    // Locked: pressing them changes nothing, and nothing is saved.
    const QByteArray saved = readWholeFile(configFile());
    // Both switches are disabled at this point. A press that got through would show at once, since
    // changing the start with Windows saves the configuration and touches the entry.
    click(launch);
    click(autoSync);
    EXPECT_TRUE(launch->isChecked());
    EXPECT_TRUE(autoSync->isChecked());
    EXPECT_EQ(readWholeFile(configFile()), saved);
    // Turning the module on changes the form only. The entry is written when the form is saved.
    EXPECT_FALSE(autostartExists());

    // Even with the members off, the cash module writes both as on.
    inside(*state).choices().autoSync = false;
    inside(*state).choices().launchAtStartup = false;
    inside(*state)._collect();
    EXPECT_TRUE(state->controller().config().autoSync);
    EXPECT_TRUE(state->controller().config().launchAtStartup);
    // Puts the working copy back in line with what the switches show, so that the next click on
    // the module starts from a consistent state.
    inside(*state).choices().autoSync = true;
    inside(*state).choices().launchAtStartup = true;

    // Turning the module off leaves both on, and changeable again.
    click(cash);
    EXPECT_FALSE(state->cashAccountInput->isVisible());
    EXPECT_TRUE(autoSync->isChecked());
    EXPECT_TRUE(launch->isChecked());
    EXPECT_TRUE(autoSync->isEnabled());
    EXPECT_TRUE(launch->isEnabled());
    EXPECT_EQ(visibleLabel(state.get(), always), nullptr);
    // The rule that forces the value on holds only while the module is on, so with it off the
    // collect must keep the user's false.
    click(autoSync);
    EXPECT_FALSE(state->choices().autoSync);
    inside(*state)._collect();
    EXPECT_FALSE(state->controller().config().autoSync);
}

TEST_F(BridgeUi, StartWithWindowsSavesAtOnceAndWritesOrRemovesTheAutostartEntry)
{
    Json config = ordinaryConfig();
    config["launch_at_startup"] = true;
    writeConfig(config);
    open();
    // The entry from the start sequence must be there first, otherwise waiting for its removal
    // below would succeed at once without proving anything.
    ASSERT_TRUE(waitUntil([this] { return autostartExists(); }));

    // Off: saved with what is typed now, entry removed.
    typeInto(state->serverInput, QStringLiteral("TAPE\\ICI"));
    click(toggle(QStringLiteral("Démarrer avec Windows")));
    ASSERT_TRUE(waitUntil([this] { return !autostartExists(); }));
    // The file is read as soon as the entry has gone, so the save has to come before the entry is
    // changed. The whole form is saved, the typed server included, and not just the switch.
    Json saved = readJsonFile(configFile());
    EXPECT_EQ(saved["launch_at_startup"], false);
    EXPECT_EQ(saved["server"], "TAPE\\ICI");
    // This save is silent: the journal line belongs to the save button, which the test presses
    // further down.
    EXPECT_FALSE(state->controller().journal().join(u'\n').contains(QStringLiteral("Configuration enregistrée")));

    // On again: entry written back.
    click(toggle(QStringLiteral("Démarrer avec Windows")));
    ASSERT_TRUE(waitUntil([this] { return autostartExists(); }));
    EXPECT_EQ(readJsonFile(configFile())["launch_at_startup"], true);

    // Saving with it off removes the entry; the cash module forces it back on at the next save.
    click(toggle(QStringLiteral("Démarrer avec Windows")));
    ASSERT_TRUE(waitUntil([this] { return !autostartExists(); }));
    click(one<QPushButton>(state.get(), QStringLiteral("Enregistrer le pont")));
    ASSERT_TRUE(waitUntil([this] {
        return state->controller().journal().value(0).endsWith(QStringLiteral("Configuration enregistrée sur ce PC."));
    }));
    EXPECT_FALSE(autostartExists());
    // The switch is still off from the previous step. The entry coming back and the true in the
    // file therefore show that the module overrides it at the save.
    click(toggle(QStringLiteral("Activer un compte caisse distinct")));
    click(one<QPushButton>(state.get(), QStringLiteral("Enregistrer le pont")));
    ASSERT_TRUE(waitUntil([this] { return autostartExists(); }));
    saved = readJsonFile(configFile());
    EXPECT_EQ(saved["cash_enabled"], true);
    EXPECT_EQ(saved["launch_at_startup"], true);
}

TEST_F(BridgeUi, TheAutostartEntryQuotesTheProgramPath)
{
    // Two layers of escaping apply. Inside the quotes a backslash goes before ", $, ` and \, then
    // each backslash is doubled again because the value is a string of the desktop file: $ becomes
    // \\$ and one backslash becomes four. A percent sign is doubled, since a single one starts a
    // field code.
    const struct {
        QString path;
        QString exec;
    } cases[] = {
        {QStringLiteral("/opt/mervantole/mervantole"), QStringLiteral("Exec=\"/opt/mervantole/mervantole\" --background")},
        {QStringLiteral("/home/a b/Mes Programmes/mervantole"),
         QStringLiteral("Exec=\"/home/a b/Mes Programmes/mervantole\" --background")},
        {QStringLiteral("/x/100%/\"q\"/$HOME/`c`/b\\s"),
         QStringLiteral("Exec=\"/x/100%%/\\\\\"q\\\\\"/\\\\$HOME/\\\\`c\\\\`/b\\\\\\\\s\" --background")},
    };
    for (const auto& c : cases) {
        const QStringList lines = QString::fromUtf8(Autostart::_autostartEntry(c.path)).split(u'\n');
        EXPECT_TRUE(lines.contains(c.exec)) << lines.join(u'|').toStdString();
        EXPECT_EQ(lines.value(0), QStringLiteral("[Desktop Entry]"));
    }
    // The path carries its own quotes inside the stored value, as it can contain spaces, and the
    // option stays outside them. The /f keeps reg from asking for confirmation, which nobody could
    // answer.
    const QStringList add = Autostart::_regArguments(true, QStringLiteral("C:\\Program Files\\MERVANTOLE\\mervantole.exe"));
    EXPECT_EQ(add, (QStringList{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "MERVANTOLE",
                                "/t", "REG_SZ", "/d",
                                "\"C:\\Program Files\\MERVANTOLE\\mervantole.exe\" --background", "/f"}));
    EXPECT_EQ(Autostart::_regArguments(false, QStringLiteral("ignored")),
              (QStringList{"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "MERVANTOLE", "/f"}));
}

TEST_F(BridgeUi, TheAutostartFileFollowsXdgConfigHome)
{
#ifdef Q_OS_WIN
    // Windows: the value under Run names this executable, quoted, with --background.
    testsupport::runTask(TrayHost::registerLaunchAtStartup(true));
    EXPECT_EQ(runValue().value_or(QString()),
              u'"' + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + QStringLiteral("\" --background"));
    testsupport::runTask(TrayHost::registerLaunchAtStartup(false));
    EXPECT_FALSE(autostartExists());
    // Deleting a value that is not there fails inside reg, which is not a failure.
    testsupport::runTask(TrayHost::registerLaunchAtStartup(false));
    // The checks below are about the desktop file and the XDG folders, so the Windows run ends
    // here.
    return;
#endif
    EXPECT_EQ(Autostart::_autostartFile(), autostartFile());
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    // The XDG rules accept absolute paths only, so a relative one is ignored and the default under
    // the home folder is used.
    qputenv("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(Autostart::_autostartFile(), QDir::homePath() + QStringLiteral("/.config/autostart/mervantole.desktop"));
    // Put back before an entry is written: with the relative value still set, the registration
    // below would go to the user's real configuration folder instead of the temporary one.
    qputenv("XDG_CONFIG_HOME", previous);

    testsupport::runTask(TrayHost::registerLaunchAtStartup(true));
    const QString entry = QString::fromUtf8(readWholeFile(autostartFile()));
    EXPECT_TRUE(entry.contains(QStringLiteral("Exec=\"") + QCoreApplication::applicationFilePath() + QStringLiteral("\" --background")));
    testsupport::runTask(TrayHost::registerLaunchAtStartup(false));
    EXPECT_FALSE(autostartExists());
    // Removing an entry that is not there is not a failure.
    testsupport::runTask(TrayHost::registerLaunchAtStartup(false));
}

// ---- Presence

TEST_F(BridgeUi, PresenceSequenceAsksForTrayCloseToTrayWindowThenRegistersTheStart)
{
    // Runs the sequence twice, as a normal start and as a start in the background. The two differ
    // in the third call alone: show or hide.
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "shown");
        removeAutostart();
        // Assigning a fresh host clears the calls of the previous round. That round ends by
        // destroying its window, so nothing still waits for a reply from the old one.
        host = HostDouble();
        host.manual = true;
        Json config = ordinaryConfig();
        config["launch_at_startup"] = true;
        writeConfig(config);
        open(background);

        // Answering one call at a time proves the order: at each stage the next call is absent
        // until the previous one has succeeded.
        ASSERT_EQ(host.methods(), QStringList{"installTray"});
        EXPECT_FALSE(host.calls[0].argument.has_value());
        host.answer(presence::success());
        ASSERT_EQ(host.methods(), (QStringList{"installTray", "preventClose"}));
        EXPECT_EQ(host.calls[1].argument, std::optional<bool>(true));
        host.answer(presence::success());
        const QString window = background ? QStringLiteral("hide") : QStringLiteral("show");
        ASSERT_EQ(host.methods(), (QStringList{"installTray", "preventClose", window}));
        EXPECT_FALSE(host.calls[2].argument.has_value());
        // The window call has been sent but not answered, and the start is not registered yet. It
        // has to wait for that last reply.
        EXPECT_FALSE(autostartExists());
        host.answer(presence::success());
        EXPECT_TRUE(waitUntil([this] { return autostartExists(); }));

        // Once per run: later notifications start nothing.
        state->controller().note(QStringLiteral("encore"));
        QCoreApplication::processEvents();
        EXPECT_EQ(host.calls.size(), 3u);
        state.reset();
    }
}

TEST_F(BridgeUi, PresenceSequenceStopsAtTheFirstFailedCall)
{
    // failingStep counts from 0. For 2, two calls succeed and the third is refused, so three calls
    // are recorded in all. Both kinds of refusal are covered: a method the host does not know and
    // an error of its own.
    const struct {
        int failingStep;
        presence::Reply reply;
    } cases[] = {
        {0, presence::notImplemented()},
        {0, failure("no_tray")},
        {1, presence::notImplemented()},
        {2, failure("no_window")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingStep);
        host = HostDouble();
        host.manual = true;
        Json config = ordinaryConfig();
        config["launch_at_startup"] = true;
        writeConfig(config);
        open();
        for (int step = 0; step < c.failingStep; ++step)
            host.answer(presence::success());
        host.answer(c.reply);
        QCoreApplication::processEvents();
        EXPECT_EQ(int(host.calls.size()), c.failingStep + 1);
        // No call waits for an answer, so the app has neither tried again nor moved on to the next
        // step.
        EXPECT_TRUE(host.pending.empty());
        EXPECT_FALSE(autostartExists());
        // Nothing reaches the user.
        EXPECT_FALSE(state->controller().lastError().has_value());
        state.reset();
    }
}

TEST_F(BridgeUi, PresenceWithoutStartWithWindowsRegistersNothing)
{
    writeConfig(ordinaryConfig());
    open();
    ASSERT_TRUE(waitUntil([this] { return host.calls.size() == 3; }));
    // Gives a registration that should not happen one more chance to run before its absence is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(host.methods(), (QStringList{"installTray", "preventClose", "show"}));
    EXPECT_FALSE(autostartExists());
}

// ---- Busy

TEST_F(BridgeUi, ActionButtonsAreDisabledWhileAGuardedActionRuns)
{
    writeConfig(ordinaryConfig());
    open();
    // Four names but five buttons, since "Lire et envoyer" appears twice. The lookup is repeated
    // at each check, so it sees the buttons as they are at that moment.
    const QStringList actions{"Lister les sociétés", "Essayer la connexion", "Lire et envoyer", "Enregistrer le pont"};
    const auto buttons = [this, &actions] {
        QList<QPushButton*> found;
        for (const QString& name : actions)
            found += named<QPushButton>(state.get(), name);
        return found;
    };
    ASSERT_EQ(buttons().size(), 5);
    for (QPushButton* button : buttons())
        EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
    auto* progress = state->findChild<QProgressBar*>();
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(progress->isVisible());

    // The gate is not started yet, so the guarded action stays suspended for as long as the test
    // needs to look at the busy window.
    QTimer gate;
    gate.setSingleShot(true);
    // The controller is busy as soon as this returns, because the task runs up to the gate at
    // once. The message is journalled when the action ends, which the last line of the test
    // checks.
    auto running = inside(state->controller())._guard(QStringLiteral("Action finie."), [&gate] { return waitForTimeout(&gate); });
    ASSERT_TRUE(state->controller().busy());
    for (QPushButton* button : buttons())
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    EXPECT_TRUE(progress->isVisible());
    // Inputs, instance buttons, picker and switches stay usable.
    EXPECT_TRUE(state->serverInput->isEnabled());
    EXPECT_TRUE(toggle(QStringLiteral("Authentification Windows"))->isEnabled());
    QPushButton* instance = one<QPushButton>(state.get(), QStringLiteral("localhost\\SAGE100C"));
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(instance->isEnabled());
    click(instance);
    EXPECT_EQ(state->serverInput->text(), QStringLiteral("localhost\\SAGE100C"));
    const QStringList journal = state->controller().journal();
    // The button is disabled, so the press must leave no trace. The journal is compared whole,
    // with a copy taken just before.
    click(one<QPushButton>(state.get(), QStringLiteral("Essayer la connexion")));
    EXPECT_EQ(state->controller().journal(), journal);

    // Starting the gate with no delay lets the action end as soon as the event loop runs, and
    // runTask supplies that loop. The gate is a local of the test and so outlives the task waiting
    // on it.
    gate.start(0);
    testsupport::runTask(std::move(running));
    for (QPushButton* button : buttons())
        EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
    EXPECT_FALSE(progress->isVisible());
    EXPECT_TRUE(state->controller().journal().value(0).endsWith(QStringLiteral("Action finie.")));
}

// ---- Shell

TEST_F(BridgeUi, SwitchingPagesKeepsTheTyping)
{
    writeConfig(ordinaryConfig());
    open();
    auto* pages = state->findChild<QStackedWidget*>();
    ASSERT_NE(pages, nullptr);
    typeInto(state->accountInput, QStringLiteral("pas encore enregistre"));
    click(toggle(QStringLiteral("Autoriser le téléphone sur le réseau local")));

    // Page numbers are 0 for Connexion, 1 for Aperçu and 2 for Journal. Two entries are pressed
    // twice in a row, because pressing the current one again must change nothing.
    const struct {
        QString entry;
        int page;
    } steps[] = {
        {QStringLiteral("Aperçu"), 1}, {QStringLiteral("Aperçu"), 1}, {QStringLiteral("Journal"), 2},
        {QStringLiteral("Connexion"), 0}, {QStringLiteral("Connexion"), 0},
    };
    for (const auto& step : steps) {
        QPushButton* entry = one<QPushButton>(state.get(), step.entry);
        click(entry);
        EXPECT_EQ(state->pageIndex(), step.page);
        EXPECT_EQ(pages->currentIndex(), step.page);
        for (QPushButton* nav : state->findChildren<QPushButton*>())
            if (nav->property("nav").toBool()) {
                // The highlight has to move with the page: the pressed entry carries it and each
                // other navigation button must have lost it.
                EXPECT_EQ(nav->property("current").toBool(), nav == entry) << nav->text().toStdString();
            }
    }
    EXPECT_EQ(state->accountInput->text(), QStringLiteral("pas encore enregistre"));
    EXPECT_TRUE(state->choices().lanEnabled);
    EXPECT_TRUE(state->lanPortInput->isVisible());
}

TEST_F(BridgeUi, KeyboardOrderFollowsThePageAndEveryControlIsNamed)
{
    writeConfig(ordinaryConfig());
    open();
    QStringList order;
    QWidget* widget = state->serverInput;
    // The focus chain is a ring, so the walk ends when it is back at the server input. Only what
    // the Tab key would stop at is recorded: visible, enabled and with the tab bit in its focus
    // policy. Controls of the other pages and hidden fields drop out that way.
    do {
        if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus))
            order.append(widget->accessibleName());
        widget = widget->nextInFocusChain();
    } while (widget != state->serverInput);
    // The instance buttons follow the server field they fill, and the navigation comes after the
    // page's own controls. An empty string in the recorded list would mean a control without an
    // accessible name.
    const QStringList expected{
        "Serveur SQL", "SRV\\SAGE", "localhost\\SAGE100C", "Société Sage", "Authentification Windows",
        "Lister les sociétés", "Essayer la connexion", "Lire et envoyer", "Serveur MERVANTOLE",
        "Compte magasinier existant", "Mot de passe", "Lecture automatique, en secondes",
        "Activer un compte caisse distinct", "Activer un compte transit distinct", "Synchroniser automatiquement",
        "Démarrer avec Windows", "Autoriser le téléphone sur le réseau local", "Enregistrer le pont",
        "Lire et envoyer", "Connexion", "Aperçu", "Journal"};
    EXPECT_EQ(order, expected);
}

// ---- Preview and journal

namespace {

// A stock-tracked article at a purchase price.
ArticleRaw pricedArticle(const char* ref, const char* designation, double prixAchat)
{
    ArticleRaw a = testsupport::tracked(QString::fromUtf8(ref), QString::fromUtf8(designation));
    a.prixAchat = prixAchat;
    return a;
}

StockRaw depotStock(const char* ref, std::int64_t depotNo, const char* depot, double qte, double mini, double maxi,
                    double reservee, double montant)
{
    // The parameters come as stock, minimum, maximum, reserved, amount, whereas the fields are set
    // in their declared order with the reserved quantity second. The names keep the two apart. The
    // ordered quantity is not given and keeps its default.
    return testsupport::stock(QString::fromUtf8(ref), depotNo, QString::fromUtf8(depot),
                              StockFigures{.qteStock = qte,
                                           .qteReservee = reservee,
                                           .qteMini = mini,
                                           .qteMaxi = maxi,
                                           .montantStock = montant});
}

// One article per situation: BAG-001 at 0, COL-002 at 2.5 under its minimum of 5, MON-003 at 1500
// over its maximum of 20, and PEN-004 at 12, between 2 and 50, without an alert. The amounts add
// up to 0 + 50 + 75000.5 + 120 = 75170.5.
Snapshot sampleSnapshot()
{
    Snapshot snapshot;
    snapshot.server = QStringLiteral("SRV\\SAGE");
    snapshot.company = QStringLiteral("BIJOU");
    snapshot.syncedAt = QStringLiteral("2026-03-04T09:05:07.123456");
    snapshot.articles = {pricedArticle("BAG-001", "Bague or", 100), pricedArticle("COL-002", "Collier argent", 20),
                         pricedArticle("MON-003", "Montre acier", 50), pricedArticle("PEN-004", "Pendentif", 10)};
    const auto stock = [](const char* ref, double qte, double mini, double maxi, double montant) {
        return depotStock(ref, 1, "Boutique", qte, mini, maxi, 0, montant);
    };
    snapshot.stocks = {stock("BAG-001", 0, 1, 0, 0), stock("COL-002", 2.5, 5, 0, 50),
                       stock("MON-003", 1500, 0, 20, 75000.5), stock("PEN-004", 12, 2, 50, 120)};
    return snapshot;
}

} // namespace

TEST_F(BridgeUi, PreviewShowsTheFiguresAndAlertsOfTheLastReading)
{
    writeConfig(ordinaryConfig());
    // Written before the start, so these figures come from the restored file and not from a
    // reading.
    writeSnapshot(sampleSnapshot());
    open();
    click(one<QPushButton>(state.get(), QStringLiteral("Aperçu")));
    ASSERT_TRUE(waitUntil([this] { return previewIsCurrent(*state); }));

    EXPECT_NE(visibleLabel(state.get(), QStringLiteral("BIJOU")), nullptr);
    EXPECT_NE(visibleLabel(state.get(), QStringLiteral("Lu à 04/03 09:05 sur SRV\\SAGE")), nullptr);
    const QStringList labels = visibleLabelTexts(state.get(), "factLabel");
    const QStringList values = visibleLabelTexts(state.get(), "factValue");
    EXPECT_EQ(labels, (QStringList{"Articles suivis", "Ruptures", "Sous le minimum", "Au-dessus du maximum", "Valeur"}));
    // In the order of the labels: four articles, one in each of the three alert levels, and the
    // sum of the amounts with a comma and two decimals.
    EXPECT_EQ(values, (QStringList{"4", "1", "1", "1", "75 170,50"}));
    EXPECT_NE(visibleLabel(state.get(), QStringLiteral("Alertes")), nullptr);
    EXPECT_EQ(alertLinesShown(*state),
              (QStringList{"BAG-001  Boutique  Rupture  0", "COL-002  Boutique  Sous le minimum  2,50",
                           "MON-003  Boutique  Au-dessus du maximum  1 500"}));
    // What a screen reader reads: each figure with what it counts, the table by its name.
    QStringList figureNames;
    for (QLabel* label : state->findChildren<QLabel*>())
        if (label->property("role").toString() == QLatin1String("factValue") && label->isVisible())
            figureNames.append(label->accessibleName());
    EXPECT_EQ(figureNames, (QStringList{"Articles suivis : 4", "Ruptures : 1", "Sous le minimum : 1",
                                        "Au-dessus du maximum : 1", "Valeur : 75 170,50"}));
    EXPECT_EQ(state->previewPage()->alertTable()->accessibleName(), QStringLiteral("Alertes"));
    screenshot(QStringLiteral("preview_alerts"));

    // A new reading shows at once.
    Snapshot calm = sampleSnapshot();
    calm.company = QStringLiteral("CALME");
    // Index 3 is PEN-004 in both lists, so the article and its stock line stay together. It raises
    // no alert and is worth 120.
    calm.articles = {calm.articles[3]};
    calm.stocks = {calm.stocks[3]};
    // The probe hands over the snapshot in place of a real reading. The note that follows raises a
    // notification, on which the window can take up the new views.
    inside(state->controller())._hold(std::make_shared<const Snapshot>(calm));
    state->controller().note(QStringLiteral("nouvelle lecture"));
    ASSERT_TRUE(waitUntil([this] { return previewIsCurrent(*state); }));
    EXPECT_NE(visibleLabel(state.get(), QStringLiteral("CALME")), nullptr);
    EXPECT_EQ(visibleLabelTexts(state.get(), "factValue"), (QStringList{"1", "0", "0", "0", "120,00"}));
    EXPECT_NE(visibleLabel(state.get(), QStringLiteral("Aucune alerte sur cette lecture.")), nullptr);
    // Empty because no row is on screen. The message checked above is what the user sees in place
    // of the table.
    EXPECT_EQ(alertLinesShown(*state), QStringList());
}

// The window and the phone show the same company: the preview's figures and alert rows are those of
// the LAN API's dashboard and alert list for the same snapshot, whatever the snapshot holds that
// one count might take and the other leave out (packs, dormant or untracked articles, several
// depots, reservations beyond the stock, Sage's own value or none).
TEST_F(BridgeUi, PreviewShowsWhatTheLanApiAnswersForTheSameSnapshot)
{
    const auto article = pricedArticle;
    const auto stock = depotStock;
    Snapshot rich = sampleSnapshot();
    rich.articles.push_back(article("BRA-005", "Bracelet", 30));
    // The dormant and the untracked article both get a stock line at 0 with a minimum of 5. If one
    // side counted them and the other did not, the totals and the rows would differ.
    ArticleRaw dormant = article("DOR-006", "Bague dormante", 40);
    dormant.sommeil = true;
    rich.articles.push_back(dormant);
    ArticleRaw untracked = article("SER-007", "Gravure", 0);
    untracked.suiviStock = false;
    rich.articles.push_back(untracked);
    ArticleRaw pack = article("PACK-008", "Coffret bague et collier", 0);
    pack.suiviStock = false;
    pack.nomenclatureType = 2;
    rich.articles.push_back(pack);
    rich.stocks.push_back(stock("BRA-005", 1, "Boutique", 0, 2, 0, 0, 0));
    // Three in stock with four reserved: the quantity lies between its minimum and maximum, so the
    // reservation is what stands out on this line. It is also a second depot for the same article.
    rich.stocks.push_back(stock("BRA-005", 2, "Atelier", 3, 1, 5, 4, 90.25));
    rich.stocks.push_back(stock("COL-002", 2, "Atelier", 0, 1, 0, 0, 0));
    rich.stocks.push_back(stock("DOR-006", 1, "Boutique", 0, 5, 0, 0, 0));
    rich.stocks.push_back(stock("SER-007", 1, "Boutique", 0, 5, 0, 0, 0));
    // The same data with the amounts set to zero. In the first version they differ a little from
    // quantity times purchase price, 90.25 against 3 x 30 = 90 and 75000.5 against 1500 x 50 =
    // 75000, so the two rounds can tell apart where the value comes from.
    Snapshot withoutSageValues = rich;
    for (StockRaw& line : withoutSageValues.stocks)
        line.montantStock = 0;

    writeConfig(ordinaryConfig());
    open();
    click(one<QPushButton>(state.get(), QStringLiteral("Aperçu")));
    for (const Snapshot& snapshot : {rich, withoutSageValues}) {
        inside(state->controller())._hold(std::make_shared<const Snapshot>(snapshot));
        state->controller().note(QStringLiteral("nouvelle lecture"));
        ASSERT_TRUE(waitUntil([this] { return previewIsCurrent(*state); }));

        // The figures as the tests' catalogue oracle computes them from the article views, of which
        // the phone's dashboard gives the counts (not the value).
        const std::vector<ArticleView> views = oracle::buildItems(snapshot.articles, snapshot.stocks);
        const Json reference = oracle::dashboardOf(views);
        const Json lan = parseJson(state->controller().views()->dashboardAnswer({}).joined());
        // Checks the oracle against the phone's answer first. The window is then compared with the
        // phone's counts, and for the value, which the phone does not give, with the oracle's.
        for (const char* key : {"articles", "ruptures", "sous_minimum", "surstocks"})
            EXPECT_EQ(reference.at(key), lan.at(key)) << key;
        const auto count = [&lan](const char* key) { return QString::number(asInt(lan.at(key))); };
        EXPECT_EQ(visibleLabelTexts(state.get(), "factValue"),
                  (QStringList{count("articles"), count("ruptures"), count("sous_minimum"), count("surstocks"),
                               formatMoney(asDouble(reference.at("valeur")))}));

        // The alert rows as the phone's alert list gives them, in its order.
        const Json items = parseJson(state->controller().views()->alertsAnswer({}).joined()).at("items");
        EXPECT_EQ(items, oracle::alertRows(views));
        // Rebuilds each line from the phone's JSON with the same level names, quantity format and
        // two-space separator that the table model uses, so that whole lines can be compared.
        QStringList expected;
        for (const Json& item : items)
            expected.append(QStringList{toQt(item.at("ref").get<std::string>()),
                                        toQt(item.at("depot").get<std::string>()),
                                        levelText(toQt(item.at("niveau").get<std::string>())),
                                        formatQty(item.at("qte").get<double>())}
                                .join(QStringLiteral("  ")));
        // Guards against a comparison of two empty lists, which would pass without showing
        // anything.
        EXPECT_GE(expected.size(), 5);
        EXPECT_EQ(alertLinesShown(*state), expected);
        // The designation has no column of its own: it is the tooltip of the reference cell, so it
        // is checked apart from the line text.
        const QAbstractItemModel* model = state->previewPage()->alertModel();
        for (int row = 0; row < model->rowCount(); ++row)
            EXPECT_EQ(model->index(row, AlertTableModel::Reference).data(Qt::ToolTipRole).toString(),
                      toQt(items[size_t(row)].at("designation").get<std::string>()));
    }
}

TEST_F(BridgeUi, PreviewWithoutASnapshotSaysSo)
{
    writeConfig(ordinaryConfig());
    open();
    click(one<QPushButton>(state.get(), QStringLiteral("Aperçu")));
    ASSERT_TRUE(waitUntil([this] { return previewIsCurrent(*state); }));
    EXPECT_NE(visibleLabel(state.get(),
                           QStringLiteral("Aucune lecture Sage pour le moment. Lancez « Lire Sage » dans Connexion.")),
              nullptr);
    screenshot(QStringLiteral("preview_empty"));
}

TEST_F(BridgeUi, JournalListsTheLinesNewestFirst)
{
    writeConfig(ordinaryConfig());
    // Builds the window without starting it, since the start may itself write lines and the empty
    // journal could then no longer be seen.
    create();
    click(one<QPushButton>(state.get(), QStringLiteral("Journal")));
    EXPECT_NE(visibleLabel(state.get(), QStringLiteral("Le journal est vide.")), nullptr);

    state->initialise();
    ASSERT_TRUE(waitUntil([this] { return state->fieldsFilled(); }));
    for (int i = 1; i <= 85; ++i)
        state->controller().note(QStringLiteral("Ligne %1").arg(i));
    const QStringList lines = journalLinesShown(*state);
    EXPECT_EQ(lines, state->controller().journal());
    ASSERT_EQ(lines.size(), 80);
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral("  Ligne 85")));
    EXPECT_EQ(visibleLabel(state.get(), QStringLiteral("Le journal est vide.")), nullptr);
}

// ---- Pages changed in place

namespace {

// A company whose every article is out of stock in one depot: one alert row per article.
Snapshot snapshotWithAlerts(int count, const QString& company)
{
    Snapshot snapshot;
    snapshot.server = QStringLiteral("SRV\\SAGE");
    snapshot.company = company;
    snapshot.syncedAt = QStringLiteral("2026-03-04T09:05:07");
    for (int i = 0; i < count; ++i) {
        // Padding with zeros makes the text order of the references match their numbers, so row
        // 100 of the alerts stands for the same article in a list of 300 and in one of 280.
        const QString ref = QStringLiteral("ART%1").arg(i, 5, 10, QLatin1Char('0'));
        const QString designation = QStringLiteral("Article %1").arg(i, 5, 10, QLatin1Char('0'));
        snapshot.articles.push_back(testsupport::tracked(ref, designation));
        snapshot.stocks.push_back(testsupport::stock(ref, 1, QStringLiteral("Boutique"), {.qteMini = 1}));
    }
    return snapshot;
}

} // namespace

TEST_F(BridgeUi, NoWidgetIsDeletedWhilePagesShowNewReadingsAndJournalLines)
{
    writeConfig(ordinaryConfig());
    writeSnapshot(sampleSnapshot());
    open();
    ASSERT_TRUE(waitUntil([this] { return previewIsCurrent(*state); }));
    // Assistive technology may hold any widget on screen: none may go while the pages change.
    QObject watch;
    QStringList gone;
    // The watch object is the context of the connections. It is a local, so they are cut when the
    // test ends, and the normal destruction of the window in TearDown does not write into a list
    // that no longer exists.
    for (QWidget* widget : state->findChildren<QWidget*>()) {
        // The class name is taken now because destroyed is emitted from QObject's destructor, when
        // the widget no longer knows its own class.
        const QString name = QString::fromLatin1(widget->metaObject()->className());
        QObject::connect(widget, &QObject::destroyed, &watch, [&gone, name] { gone.append(name); });
    }
    QTableView* table = state->previewPage()->alertTable();
    QListView* journal = state->journalPage()->view();

    const QString pages[] = {QStringLiteral("Aperçu"), QStringLiteral("Journal"), QStringLiteral("Connexion"),
                             QStringLiteral("Aperçu")};
    int reading = 0;
    for (const QString& page : pages) {
        click(one<QPushButton>(state.get(), page));
        // Alternates between a long list under another company and the small sample, so the table
        // has to grow and shrink, with each kind of page on screen in turn.
        Snapshot next = reading % 2 == 0 ? snapshotWithAlerts(40, QStringLiteral("AUTRE")) : sampleSnapshot();
        inside(state->controller())._hold(std::make_shared<const Snapshot>(next));
        state->controller().note(QStringLiteral("Lecture %1").arg(++reading));
        ASSERT_TRUE(waitUntil([this] { return previewIsCurrent(*state); }));
        state->controller().note(QStringLiteral("Envoyé."));
    }
    // A widget passed to deleteLater is not necessarily removed by a plain processEvents call.
    // Sending these events explicitly makes a deferred deletion show up in the list.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_EQ(gone, QStringList());
    EXPECT_EQ(state->previewPage()->alertTable(), table);
    EXPECT_EQ(state->journalPage()->view(), journal);
    EXPECT_EQ(state->journalPage()->model()->lines(), state->controller().journal());
}

TEST_F(BridgeUi, TheJournalKeepsTheReadersPlaceAndCurrentLineWhenALineArrives)
{
    writeConfig(ordinaryConfig());
    open();
    click(one<QPushButton>(state.get(), QStringLiteral("Journal")));
    // Together with what the start wrote, this fills the journal close to or up to its limit, so a
    // new line can also push the oldest one out while the reader is further down.
    for (int i = 1; i <= 79; ++i)
        state->controller().note(QStringLiteral("Ligne %1").arg(i));
    QListView* list = state->journalPage()->view();
    list->setFocus();
    QCoreApplication::processEvents();

    // Further down the list: the same lines stay in view, the same line stays current.
    QScrollBar* scroll = list->verticalScrollBar();
    // Without a scroll range the position could not move and the checks below would mean nothing.
    ASSERT_GT(scroll->maximum(), 0);
    const QModelIndex middle = list->model()->index(40, 0);
    list->setCurrentIndex(middle);
    list->scrollTo(middle, QAbstractItemView::PositionAtTop);
    QCoreApplication::processEvents();
    // The place is remembered by its text and not by its row number, because a new line at the top
    // moves each older line down by one.
    const QString top = list->indexAt(QPoint(1, 1)).data().toString();
    const QString current = list->currentIndex().data().toString();
    ASSERT_FALSE(top.isEmpty());
    state->controller().note(QStringLiteral("Nouvelle ligne"));
    QCoreApplication::processEvents();
    EXPECT_EQ(list->indexAt(QPoint(1, 1)).data().toString(), top);
    EXPECT_EQ(list->currentIndex().data().toString(), current);
    EXPECT_EQ(state->focusWidget(), list);
    EXPECT_EQ(list->model()->rowCount(), 80);

    // At the top: the newest line comes into view.
    scroll->setValue(0);
    state->controller().note(QStringLiteral("Encore une"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(list->indexAt(QPoint(1, 1)).data().toString().endsWith(QStringLiteral("  Encore une")));
}

TEST_F(BridgeUi, ThePreviewKeepsItsScrollPositionCurrentRowAndFocusOnANewReading)
{
    writeConfig(ordinaryConfig());
    writeSnapshot(snapshotWithAlerts(300, QStringLiteral("BIJOU")));
    open();
    click(one<QPushButton>(state.get(), QStringLiteral("Aperçu")));
    ASSERT_TRUE(waitUntil([this] { return previewIsCurrent(*state); }));
    QTableView* table = state->previewPage()->alertTable();
    ASSERT_EQ(table->model()->rowCount(), 300);
    table->setFocus();
    table->setCurrentIndex(table->model()->index(100, 0));
    table->verticalScrollBar()->setValue(3000);
    QCoreApplication::processEvents();
    // Read back because the scroll bar limits a value to its own range. What counts is the
    // position actually reached, not the 3000 asked for.
    const int position = table->verticalScrollBar()->value();
    ASSERT_GT(position, 0);

    // The new list is shorter but still has a row 100, so the current row can be kept. The place
    // must stay the same although the rows come from a new snapshot.
    inside(state->controller())._hold(std::make_shared<const Snapshot>(snapshotWithAlerts(280, QStringLiteral("BIJOU"))));
    state->controller().note(QStringLiteral("nouvelle lecture"));
    ASSERT_TRUE(waitUntil([this] { return previewIsCurrent(*state); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(table->model()->rowCount(), 280);
    EXPECT_EQ(table->verticalScrollBar()->value(), position);
    EXPECT_EQ(table->currentIndex().row(), 100);
    EXPECT_EQ(state->focusWidget(), table);
    screenshot(QStringLiteral("preview_scrolled"));
}

TEST_F(BridgeUi, PageAreasAnswerAssistiveTechnologyAboutChildrenThatAreGone)
{
    writeConfig(ordinaryConfig());
    writeSnapshot(snapshotWithAlerts(300, QStringLiteral("BIJOU")));
    open();
    // A screen reader counts a page's children, the page switches and hides its scroll bar, then
    // the reader asks for the last child it counted: it must get nothing rather than a crash.
    const QString pages[] = {QStringLiteral("Connexion"), QStringLiteral("Aperçu"), QStringLiteral("Journal"),
                             QStringLiteral("Connexion")};
    // The first page comes again at the end, so that it is also asked after having been hidden and
    // shown once more.
    for (const QString& page : pages) {
        click(one<QPushButton>(state.get(), page));
        QCoreApplication::processEvents();
        // There is one scroll area per page, and findChildren also returns those of hidden pages,
        // so the pages that have just lost their place on screen are asked as well.
        const QList<QScrollArea*> areas = state->findChildren<QScrollArea*>();
        ASSERT_EQ(areas.size(), 3);
        for (QScrollArea* area : areas) {
            ASSERT_NE(qobject_cast<PageArea*>(area), nullptr);
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(area);
            ASSERT_NE(face, nullptr);
            const int count = face->childCount();
            EXPECT_GE(count, 1);
            for (int i = 0; i < count; ++i) {
                ASSERT_NE(face->child(i), nullptr);
                // Child and index must agree both ways, since a screen reader uses them to find
                // its way back to a child it already holds.
                EXPECT_EQ(face->indexOfChild(face->child(i)), i);
            }
            // The first index past the end, two further ones and a negative one must each give
            // null.
            for (const int gone : {count, count + 1, count + 5, -1})
                EXPECT_EQ(face->child(gone), nullptr) << page.toStdString() << " " << gone;
        }
    }
}

TEST(JournalModel, ANewLineIsOneInsertedRowAndPastTheLimitTheOldestOneGoes)
{
    // The model looks for the old lines right after the new ones at the top. When they are there,
    // it inserts above and drops from the bottom: a, b, c becoming d, a, b is one row in and one
    // row out. When they are not, it resets, as for a, b becoming b, where the top line has gone.
    const struct {
        QStringList before;
        QStringList after;
        int inserted;
        int removed;
        int resets;
    } cases[] = {
        {{}, {"a"}, 1, 0, 0},
        {{"a"}, {"b", "a"}, 1, 0, 0},
        {{"a", "b"}, {"c", "d", "a", "b"}, 2, 0, 0},
        {{"a", "b", "c"}, {"d", "a", "b"}, 1, 1, 0},
        {{"a", "b", "c"}, {"e", "d", "a"}, 2, 2, 0},
        {{"a", "a"}, {"a", "a", "a"}, 1, 0, 0},
        {{"a", "b"}, {"a", "b"}, 0, 0, 0},
        {{"a", "b"}, {"x", "y"}, 0, 0, 1},
        {{"a", "b"}, {"b"}, 0, 0, 1},
        {{"a", "b"}, {}, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.join(u',').toStdString() + " -> " + c.after.join(u',').toStdString());
        JournalModel model;
        model.setLines(c.before);
        // The spies are attached after the first setLines, so they count the signals of the change
        // alone.
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.setLines(c.after);
        // Adds up rows and not signals, as one signal can cover several: first 0 and last 1 make 1
        // - 0 + 1 = 2 rows. The first and last rows are arguments 1 and 2, after the parent index.
        const auto rows = [](const QSignalSpy& spy) {
            int total = 0;
            for (const QList<QVariant>& signal : spy)
                total += signal.at(2).toInt() - signal.at(1).toInt() + 1;
            return total;
        };
        EXPECT_EQ(rows(inserted), c.inserted);
        EXPECT_EQ(rows(removed), c.removed);
        EXPECT_EQ(int(resets.size()), c.resets);
        EXPECT_EQ(model.lines(), c.after);
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row);
            EXPECT_EQ(index.data(Qt::AccessibleTextRole), index.data(Qt::DisplayRole));
        }
    }
}

TEST(AlertTableModel, EveryCellCanBeReadAndTheLevelsAreNamed)
{
    // An unknown code and an empty one both read as "En stock", so the column has a text whatever
    // the code.
    const struct {
        QString niveau;
        QString shown;
    } levels[] = {
        {QStringLiteral("rupture"), QStringLiteral("Rupture")},
        {QStringLiteral("sous_minimum"), QStringLiteral("Sous le minimum")},
        {QStringLiteral("surstock"), QStringLiteral("Au-dessus du maximum")},
        {QStringLiteral("reserve_superieure"), QStringLiteral("Réservé supérieur au stock")},
        {QStringLiteral("autre"), QStringLiteral("En stock")},
        {QString(), QStringLiteral("En stock")},
    };
    for (const auto& level : levels)
        EXPECT_EQ(levelText(level.niveau), level.shown) << level.niveau.toStdString();

    AlertTableModel model;
    EXPECT_EQ(model.rowCount(), 0);
    // The model is fed directly, without a window. Four articles give three rows, because PEN-004
    // has no alert.
    model.setViews(CatalogueViews::build(std::make_shared<const Snapshot>(sampleSnapshot())));
    ASSERT_EQ(model.rowCount(), 3);
    QStringList headers;
    for (int column = 0; column < model.columnCount(); ++column)
        headers.append(model.headerData(column, Qt::Horizontal).toString());
    EXPECT_EQ(headers, (QStringList{"Référence", "Dépôt", "Alerte", "Quantité"}));
    for (int row = 0; row < model.rowCount(); ++row)
        for (int column = 0; column < model.columnCount(); ++column) {
            const QModelIndex index = model.index(row, column);
            EXPECT_FALSE(index.data().toString().isEmpty());
            // Screen readers ask for the accessible text, so it has to match what the cell shows.
            EXPECT_EQ(index.data(Qt::AccessibleTextRole), index.data(Qt::DisplayRole));
        }
    EXPECT_EQ(model.index(0, AlertTableModel::Reference).data(Qt::ToolTipRole).toString(), QStringLiteral("Bague or"));
    EXPECT_EQ(model.lineText(1), QStringLiteral("COL-002  Boutique  Sous le minimum  2,50"));
}

// ---- Screenshots for a person to look at

TEST_F(BridgeUi, Screenshots)
{
    Json config = ordinaryConfig();
    config["database"] = "";
    writeConfig(config);
    writeSnapshot(sampleSnapshot());
    open();
    // Fills the list of companies by hand in place of a real listing; the note after it notifies
    // the window of the change.
    inside(state->controller()).databases() = QStringList{"BIJOU", "DEMO", "STOCK2025"};
    state->controller().note(QStringLiteral("Sociétés listées."));
    screenshot(QStringLiteral("connection_rest"));

    state->resize(680, 860);
    screenshot(QStringLiteral("connection_narrow"));
    state->resize(1360, 860);

    // The configuration has Windows authentication on, so this click turns it off and brings up
    // the login fields that are filled below.
    click(toggle(QStringLiteral("Authentification Windows")));
    click(toggle(QStringLiteral("Activer un compte caisse distinct")));
    click(toggle(QStringLiteral("Activer un compte transit distinct")));
    click(toggle(QStringLiteral("Autoriser le téléphone sur le réseau local")));
    state->usernameInput->setText(QStringLiteral("sa"));
    state->passwordInput->setText(QStringLiteral("motdepasse"));
    state->cashAccountInput->setText(QStringLiteral("caisse-nord"));
    state->cashPasswordInput->setText(QStringLiteral("secretcaisse"));
    state->transitAccountInput->setText(QStringLiteral("transit-nord"));
    // A fixed address keeps the picture the same on each machine, whatever its network.
    inside(state->controller()).lanHost() = QStringLiteral("192.168.1.20");
    state->controller().note(QStringLiteral("Téléphone sur le réseau local : http://192.168.1.20:8120"));
    screenshot(QStringLiteral("connection_modules_top"));
    // The open page is taller than the window once the modules are on, so a second picture is
    // taken from the bottom. The scroll areas of hidden pages are left alone.
    for (QScrollArea* area : state->findChildren<QScrollArea*>())
        if (area->isVisible())
            area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    screenshot(QStringLiteral("connection_modules"));

    click(one<QPushButton>(state.get(), QStringLiteral("Journal")));
    state->controller().note(QStringLiteral("Sage lu : 1 284 articles, 3 dépôts."));
    state->controller().note(QStringLiteral("Envoyé au serveur MERVANTOLE."));
    screenshot(QStringLiteral("journal"));
}
