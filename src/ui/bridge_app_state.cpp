/*
 * Builds the bridge window and moves settings between the controller's configuration, the working
 * copy of the switches and company, and the text inputs. initialise() subscribes and starts the
 * controller; the first notification with a loaded configuration fills the inputs and installs the
 * tray presence. _refresh() pushes the state to the pages, while the page's buttons go through
 * _launch() and _run(), which calls _collect() first so that the action works with what is on
 * screen. The coroutines are not awaited and may outlive the window, so they test a QPointer
 * before touching it after a suspension.
 */
#include "ui/bridge_app_state.h"

#include "ui/connection_page.h"
#include "ui/journal_page.h"
#include "ui/page_parts.h"
#include "ui/preview_page.h"
#include "ui/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace mervantole {

namespace {

QString trimmedText(const QLineEdit* edit)
{
    // QChar::isSpace is Unicode's White_Space: the no-break space is trimmed as well.
    return edit->text().trimmed();
}

// The text inputs of the connection page and the configuration field each one edits: filled from
// the configuration once it is read, collected into it before every action. Account names are
// kept in lower case; the SQL and module passwords exactly as typed.
struct TextInput {
    // Pointers to members let one table serve both directions: _onChange() copies field to input,
    // _collect() copies input to field.
    QLineEdit* ConnectionInputs::*input;
    QString BridgeConfig::*field;
    // This flag and the next apply when collecting; filling an input shows the stored text
    // unchanged.
    bool trimmed;
    bool lowerCase;
};
// The interval and the port are numbers, so they are handled apart from this table, through
// _integer().
const TextInput kTextInputs[] = {
    {&ConnectionInputs::serverInput, &BridgeConfig::server, true, false},
    {&ConnectionInputs::usernameInput, &BridgeConfig::username, true, false},
    {&ConnectionInputs::passwordInput, &BridgeConfig::password, false, false},
    {&ConnectionInputs::vpsUrlInput, &BridgeConfig::vpsUrl, true, false},
    {&ConnectionInputs::accountInput, &BridgeConfig::account, true, true},
    {&ConnectionInputs::accountPasswordInput, &BridgeConfig::accountPassword, true, false},
    {&ConnectionInputs::cashAccountInput, &BridgeConfig::cashAccount, true, true},
    {&ConnectionInputs::cashPasswordInput, &BridgeConfig::cashPassword, false, false},
    {&ConnectionInputs::transitAccountInput, &BridgeConfig::transitAccount, true, true},
    {&ConnectionInputs::transitPasswordInput, &BridgeConfig::transitPassword, false, false},
};

// The switches of the working copy and the configuration field each one stands for.
struct Choice {
    bool ConnectionChoices::*working;
    bool BridgeConfig::*field;
};
// A switch needs an entry here to be both loaded and collected. The chosen company is text and is
// copied beside this table.
const Choice kChoices[] = {
    {&ConnectionChoices::windowsAuth, &BridgeConfig::windowsAuth},
    {&ConnectionChoices::cashEnabled, &BridgeConfig::cashEnabled},
    {&ConnectionChoices::transitEnabled, &BridgeConfig::transitEnabled},
    {&ConnectionChoices::autoSync, &BridgeConfig::autoSync},
    {&ConnectionChoices::launchAtStartup, &BridgeConfig::launchAtStartup},
    {&ConnectionChoices::lanEnabled, &BridgeConfig::lanEnabled},
};

} // namespace

// The controller is created on the heap and held by reference because its life ends through
// retire(), not with this object's members. Nothing is started here; that waits for initialise().
BridgeAppState::BridgeAppState(BridgeApp app, presence::Messenger* messenger, QWidget* parent)
    : QWidget(parent)
    , m_app(app)
    , m_controller(*new BridgeController)
    , m_tray(messenger)
{
    setObjectName(QStringLiteral("bridgeRoot"));
    setWindowTitle(QStringLiteral("MERVANTOLE Bridge"));
    // The toolkit's own texts (context menus of the inputs) stay in US English.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    setAutoFillBackground(true);
    applyMervantoleTheme(this);

    auto* shell = new QHBoxLayout(this);
    shell->setContentsMargins(0, 0, 0, 0);
    shell->setSpacing(0);
    // _sidePanel() and _page() create the navigation entries, the pages and the input pointers, so
    // both must run before the signals are connected and the first _refresh().
    shell->addWidget(_sidePanel());
    shell->addWidget(_page(), 1);
    _connectConnectionPage();
    _refresh();
}

BridgeAppState::~BridgeAppState()
{
    // The callback captures this, so it has to be removed before the controller is left to finish
    // its work without the window. The id is 0 when initialise() was never called.
    if (m_subscription != 0)
        m_controller.unsubscribe(m_subscription);
    m_controller.retire();
}

void BridgeAppState::initialise()
{
    // A second run would subscribe twice, and the destructor could remove only the last
    // subscription.
    if (m_initialised)
        return;
    m_initialised = true;
    // Subscribing before start() means that no notification sent during the start is missed.
    m_subscription = m_controller.subscribe([this] { _onChange(); });
    auto started = m_controller.start();
    Q_UNUSED(started);
}

void BridgeAppState::_onChange()
{
    // Done once: a later notification must not overwrite what the user is typing.
    if (m_controller.loaded() && !m_fieldsFilled) {
        const BridgeConfig& config = m_controller.config();
        // The stock password's input takes a longer password stored by an earlier version.
        accountPasswordInput->setMaxLength(std::max(accountPasswordInput->maxLength(), int(config.accountPassword.size())));
        for (const TextInput& text : kTextInputs)
            (this->*text.input)->setText(config.*text.field);
        // Without these two lines the page's initial 60 and 8120 would replace the stored numbers
        // at the next _collect().
        intervalInput->setText(QString::number(config.intervalSeconds));
        lanPortInput->setText(QString::number(config.lanPort));
        m_choices.database = config.database;
        for (const Choice& choice : kChoices)
            m_choices.*choice.working = config.*choice.field;
        m_fieldsFilled = true;
    }
    if (m_controller.loaded() && !m_presenceInstalled) {
        // Set before the first call, so that a notification arriving meanwhile starts nothing.
        m_presenceInstalled = true;
        auto sequence = _silently(_installPresence());
        Q_UNUSED(sequence);
    }
    _refresh();
}

QCoro::Task<void> BridgeAppState::_installPresence()
{
    // m_tray is a member of the window, so after each suspension the pointer is tested before the
    // next step uses it.
    QPointer<BridgeAppState> self(this);
    co_await m_tray.installTray();
    if (!self)
        co_return;
    co_await m_tray.setPreventClose();
    if (!self)
        co_return;
    // Comes after the tray and close handling: if one of those steps throws, this is not reached,
    // and a window without its tray is not hidden.
    if (m_app.background)
        co_await m_tray.hideBridgeWindow();
    else
        co_await m_tray.showBridgeWindow();
    if (!self)
        co_return;
    // Registers again at each start while the setting is on. When it is off, nothing is removed
    // here.
    if (m_controller.config().launchAtStartup)
        co_await TrayHost::registerLaunchAtStartup(true);
}

QCoro::Task<void> BridgeAppState::_silently(QCoro::Task<void> work)
{
    // The await must be inside the try, because a task's exception is rethrown where it is
    // awaited, not where it is created.
    try {
        co_await std::move(work);
    } catch (const std::exception& failure) {
        // Without the host's presence the program still reads and serves; the user is not told.
        qWarning("Présence de la fenêtre : %s", failure.what());
    } catch (...) {
        qWarning("Présence de la fenêtre : échec");
    }
}

void BridgeAppState::setPage(int index)
{
    if (index == m_pageIndex)
        return;
    m_pageIndex = index;
    _refresh();
}

QWidget* BridgeAppState::_sidePanel()
{
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("sidePanel"));
    panel->setFixedWidth(248);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    auto* brand = new QLabel(QStringLiteral("MERVANTOLE"));
    brand->setObjectName(QStringLiteral("brand"));
    layout->addWidget(brand);
    // The order of these calls gives the positions in m_navEntries, which _refresh() compares with
    // page numbers, so it must match the order in which _page() adds the pages.
    layout->addWidget(_nav(QStringLiteral("Connexion"), 0));
    layout->addWidget(_nav(QStringLiteral("Aperçu"), 1));
    layout->addWidget(_nav(QStringLiteral("Journal"), 2));
    layout->addStretch(1);

    auto* notice = new QLabel(QStringLiteral("Lecture seule. Sage n'est pas modifié."));
    notice->setObjectName(QStringLiteral("readOnlyNotice"));
    notice->setWordWrap(true);
    layout->addWidget(notice);
    return panel;
}

QPushButton* BridgeAppState::_nav(const QString& label, int index)
{
    auto* entry = new QPushButton(label);
    entry->setProperty("nav", true);
    // Starts false, so the first _refresh() finds a difference on the entry of page 0 and restyles
    // it.
    entry->setProperty("current", false);
    entry->setAccessibleName(label);
    entry->setCursor(Qt::PointingHandCursor);
    entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(entry, &QPushButton::clicked, this, [this, index] { setPage(index); });
    m_navEntries.push_back(entry);
    return entry;
}

QWidget* BridgeAppState::_page()
{
    m_pages = new QStackedWidget;
    m_connection = new ConnectionPage;
    m_preview = new PreviewPage;
    m_journal = new JournalPage;
    // The pages stay for the life of the window: what they show changes in place.
    for (QWidget* page : {static_cast<QWidget*>(m_connection), static_cast<QWidget*>(m_preview),
                          static_cast<QWidget*>(m_journal)})
        m_pages->addWidget(scrollingPage(page));

    // Copies the page's input pointers into this object's own ConnectionInputs base, so that
    // kTextInputs can be applied to this. It must follow the page's construction, which sets them;
    // the widgets still belong to the page.
    static_cast<ConnectionInputs&>(*this) = *m_connection;
    return m_pages;
}

void BridgeAppState::_connectConnectionPage()
{
    ConnectionPage* page = m_connection;
    // Makes the slot for one switch: the outer lambda fixes the member, the inner one stores the
    // new value. Only the working copy changes; the controller's configuration waits for
    // _collect().
    const auto choose = [this](bool ConnectionChoices::*member) {
        return [this, member](bool on) {
            m_choices.*member = on;
            _refresh();
        };
    };
    connect(page, &ConnectionPage::databaseChosen, this, [this](const QString& name) {
        m_choices.database = name;
        _refresh();
    });
    connect(page, &ConnectionPage::windowsAuthToggled, this, choose(&ConnectionChoices::windowsAuth));
    connect(page, &ConnectionPage::transitToggled, this, choose(&ConnectionChoices::transitEnabled));
    connect(page, &ConnectionPage::autoSyncToggled, this, choose(&ConnectionChoices::autoSync));
    connect(page, &ConnectionPage::lanToggled, this, choose(&ConnectionChoices::lanEnabled));
    connect(page, &ConnectionPage::cashToggled, this, [this](bool on) {
        m_choices.cashEnabled = on;
        // The cash module needs the bridge running and reading; both stay on when it goes off.
        if (on) {
            m_choices.autoSync = true;
            m_choices.launchAtStartup = true;
        }
        _refresh();
    });
    // Unlike the other switches, this one is saved and registered at once, without the save
    // button.
    connect(page, &ConnectionPage::launchAtStartupToggled, this,
            [this](bool on) { _launch(_setLaunchAtStartup(on)); });
    // The action is passed as a callable, not as a task. A QCoro task starts as soon as it is
    // created, so a ready-made one would begin before _run() had collected the inputs.
    connect(page, &ConnectionPage::listRequested, this,
            [this] { _launch(_run([this] { return m_controller.loadDatabases(); })); });
    connect(page, &ConnectionPage::testRequested, this,
            [this] { _launch(_run([this] { return m_controller.testConnection(); })); });
    connect(page, &ConnectionPage::readAndSendRequested, this,
            [this] { _launch(_run([this] { return _readAndSend(); })); });
    connect(page, &ConnectionPage::saveRequested, this,
            [this] { _launch(_run([this] { return _saveBridge(); })); });
}

void BridgeAppState::_refresh()
{
    // Any index other than 1 or 2 shows the connection page, while m_pageIndex keeps the number
    // given: after setPage(7), page 0 is shown and pageIndex() returns 7.
    const int shown = m_pageIndex == 1 || m_pageIndex == 2 ? m_pageIndex : 0;
    for (int i = 0; i < int(m_navEntries.size()); ++i) {
        QPushButton* entry = m_navEntries[size_t(i)];
        // Restyling is limited to entries whose state flips, at most two per page change.
        if (entry->property("current").toBool() != (i == shown)) {
            entry->setProperty("current", i == shown);
            repolish(entry);
        }
    }
    m_pages->setCurrentIndex(shown);

    m_connection->refresh(m_controller, m_choices);
    // Both cost nothing when what they show has not changed.
    m_preview->setViews(m_controller.views());
    m_journal->setLines(m_controller.journal());
}

void BridgeAppState::_launch(QCoro::Task<void> work)
{
    // The work is already running when it arrives here; _guarded() awaits its end and deals with
    // its failure. Dropping the returned handle does not stop it.
    auto running = _guarded(QPointer<BridgeAppState>(this), std::move(work));
    Q_UNUSED(running);
}

QCoro::Task<void> BridgeAppState::_guarded(QPointer<BridgeAppState> self, QCoro::Task<void> work)
{
    const std::optional<QString> failure = co_await BridgeController::failureOf(std::move(work));
    // Saving the file or registering the start-up entry failed: the controller's guard never saw
    // it, so it is journaled here rather than lost.
    if (failure && self)
        self->m_controller.note(*failure);
}

std::optional<int> BridgeAppState::_integer(const QString& text)
{
    // Sign and digits are captured apart, with group 2 for hexadecimal and group 3 for decimal. "
    // +60 " gives 60, "0x1FB8" gives 8120, and "12.5" or "1 000" gives none.
    static const QRegularExpression pattern(QStringLiteral("^([+-]?)(?:0[xX]([0-9A-Fa-f]+)|([0-9]+))$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    // The conversion itself fails when the digits exceed 64 bits; smaller numbers are held against
    // the range of int below.
    const qulonglong magnitude = match.hasCaptured(2) ? match.captured(2).toULongLong(&ok, 16)
                                                      : match.captured(3).toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    if (match.captured(1) == QLatin1String("-")) {
        if (magnitude > 2147483648ULL)
            return std::nullopt;
        // Negated in 64 bits because 2147483648, the magnitude of the lowest int, has no positive
        // int counterpart.
        return int(-qint64(magnitude));
    }
    if (magnitude > 2147483647ULL)
        return std::nullopt;
    return int(magnitude);
}

void BridgeAppState::_collect()
{
    // Starts from the live configuration, so that fields this page does not edit keep their
    // values.
    BridgeConfig config = m_controller.config();
    for (const TextInput& text : kTextInputs) {
        const QString typed = text.trimmed ? trimmedText(this->*text.input) : (this->*text.input)->text();
        // QString::toLower applies Unicode's case mapping whatever the computer's locale.
        config.*text.field = text.lowerCase ? typed.toLower() : typed;
    }
    config.database = m_choices.database.trimmed();
    for (const Choice& choice : kChoices)
        config.*choice.field = m_choices.*choice.working;
    // Text that is not an integer falls back to 60 here, and to 8120 for the port below; an empty
    // input counts as such.
    config.intervalSeconds = _integer(intervalInput->text()).value_or(60);
    // The cash module needs the bridge running and reading.
    config.autoSync = m_choices.autoSync || m_choices.cashEnabled;
    config.launchAtStartup = m_choices.launchAtStartup || m_choices.cashEnabled;
    config.lanPort = _integer(lanPortInput->text()).value_or(8120);
    m_controller.applyConfig(std::move(config));
}

QCoro::Task<void> BridgeAppState::_run(std::function<QCoro::Task<void>()> action)
{
    // Runs before the first suspension, hence already during the click. The action is held by
    // value, so its captures live as long as this coroutine.
    _collect();
    co_await action();
}

QCoro::Task<void> BridgeAppState::_saveBridge()
{
    QPointer<BridgeAppState> self(this);
    co_await m_controller.saveAndApply();
    if (!self)
        co_return;
    // Reached only if saving did not throw. The value comes from the collected configuration,
    // where the cash module has already forced it on if needed.
    co_await TrayHost::registerLaunchAtStartup(m_controller.config().launchAtStartup);
}

QCoro::Task<void> BridgeAppState::_readAndSend()
{
    QPointer<BridgeAppState> self(this);
    co_await _saveBridge();
    // _saveBridge() also returns normally when the window has gone, so the pointer must be tested
    // again here.
    if (!self)
        co_return;
    co_await m_controller.readSage(std::nullopt);
}

QCoro::Task<void> BridgeAppState::_setLaunchAtStartup(bool enabled)
{
    m_choices.launchAtStartup = enabled;
    _refresh();
    // Collects the whole page, so other edits still pending are saved together with this switch.
    _collect();
    m_controller.saveConfig();
    co_await TrayHost::registerLaunchAtStartup(enabled);
}

} // namespace mervantole

#include "moc_bridge_app_state.cpp"
