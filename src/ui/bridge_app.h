#pragma once

#include "controller/bridge_controller.h"
#include "presence_channel.h"
#include "ui/tray_host.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace mervantole {

class BridgeAppState;
class FlowLayout;
class InputField;
class SwitchRow;

// The root of the UI: what the command line decided, nothing more.
struct BridgeApp {
    bool background = false;

    // "--background" counts only as a whole argument, compared exactly.
    static BridgeApp fromArguments(int argc, const char* const* argv);

    // The window content, owning the program's one controller. Call initialise() once it is
    // placed; the caller owns the widget.
    BridgeAppState* createState(presence::Messenger* messenger, QWidget* parent = nullptr) const;
};

// The window content and its state: the controller, the working copy of the configuration that
// the connection page edits, and the page shown. Widgets are built once and refreshed from the
// state on every controller notification and on every change of the working copy.
class BridgeAppState : public QWidget {
    Q_OBJECT

public:
    BridgeAppState(BridgeApp app, presence::Messenger* messenger, QWidget* parent = nullptr);
    ~BridgeAppState() override;

    const BridgeApp app;
    // Owned by this state, but freed only once its operations have ended (retire()).
    BridgeController& controller;
    TrayHost tray;

    // Working copy: the twelve text inputs of the connection page...
    QLineEdit* serverInput = nullptr;
    QLineEdit* usernameInput = nullptr;
    QLineEdit* passwordInput = nullptr;
    QLineEdit* vpsUrlInput = nullptr;
    QLineEdit* accountInput = nullptr;
    QLineEdit* accountPasswordInput = nullptr;
    QLineEdit* intervalInput = nullptr;
    QLineEdit* cashAccountInput = nullptr;
    QLineEdit* cashPasswordInput = nullptr;
    QLineEdit* transitAccountInput = nullptr;
    QLineEdit* transitPasswordInput = nullptr;
    QLineEdit* lanPortInput = nullptr;
    // ...the chosen company and the six switches.
    QString database;
    bool windowsAuth = true;
    bool autoSync = true;
    bool launchAtStartup = true;
    bool lanEnabled = false;
    bool cashEnabled = false;
    bool transitEnabled = false;

    bool presenceInstalled = false;
    bool fieldsFilled = false;
    int pageIndex = 0;

    // Subscribes to the controller and starts it (not awaited). Once.
    void initialise();

    void _onChange();
    QCoro::Task<void> _installPresence();
    void setPage(int index);

    // Copies the working copy into the controller's live configuration, without saving it.
    void _collect();
    QCoro::Task<void> _run(std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> _saveBridge();
    QCoro::Task<void> _readAndSend();
    QCoro::Task<void> _setLaunchAtStartup(bool enabled);

    // Trimmed (Unicode white space) and read as an integer: optional sign, then decimal digits or
    // hexadecimal digits after 0x. None when the text is not an integer that fits.
    static std::optional<int> _integer(const QString& text);
    // The company picker's entries: the listed databases once each, then the chosen one.
    static QStringList _databaseEntries(const QStringList& databases, const QString& chosen);
    // One alert level as the preview names it.
    static QString _levelText(const QString& niveau);

private:
    QWidget* _sidePanel();
    QPushButton* _nav(const QString& label, int index);
    QWidget* _page();
    QWidget* _connectionPage();
    QWidget* _preview();
    QWidget* _fact(const QString& label, const QString& value);
    QWidget* _journal();
    QLabel* _status(const QString& text);
    QFrame* _box(QLayout* content);
    QPushButton* _button(const QString& label, const char* kind);

    void _refresh();
    void _refreshConnection();
    void _refreshInstances();
    void _refreshDatabases();
    // Starts a button's work and lets it run on; its failure ends in the journal.
    void _launch(QCoro::Task<void> work);
    static QCoro::Task<void> _guarded(QPointer<BridgeAppState> self, QCoro::Task<void> work);
    static QCoro::Task<void> _silently(QCoro::Task<void> work);

    int m_subscription = 0;
    bool m_initialised = false;

    std::vector<QPushButton*> m_navEntries;
    QStackedWidget* m_pages = nullptr;

    // Connection page.
    QProgressBar* m_progress = nullptr;
    QLabel* m_sageStatus = nullptr;
    QLabel* m_serverStatus = nullptr;
    QLabel* m_cashStatus = nullptr;
    QLabel* m_transitStatus = nullptr;
    QLabel* m_lanStatus = nullptr;
    QLabel* m_errorLine = nullptr;
    FlowLayout* m_instanceRow = nullptr;
    std::optional<QStringList> m_shownInstances;
    std::vector<QPushButton*> m_instanceButtons;
    QComboBox* m_databasePicker = nullptr;
    SwitchRow* m_windowsAuthSwitch = nullptr;
    InputField* m_usernameField = nullptr;
    InputField* m_passwordField = nullptr;
    SwitchRow* m_cashSwitch = nullptr;
    InputField* m_cashAccountField = nullptr;
    InputField* m_cashPasswordField = nullptr;
    SwitchRow* m_transitSwitch = nullptr;
    InputField* m_transitAccountField = nullptr;
    InputField* m_transitPasswordField = nullptr;
    SwitchRow* m_autoSyncSwitch = nullptr;
    SwitchRow* m_launchSwitch = nullptr;
    SwitchRow* m_lanSwitch = nullptr;
    InputField* m_lanPortField = nullptr;
    std::vector<QPushButton*> m_actionButtons;

    // Preview and journal pages, rebuilt when what they show changes.
    QScrollArea* m_previewArea = nullptr;
    std::shared_ptr<const Snapshot> m_previewFor;
    bool m_previewBuilt = false;
    QScrollArea* m_journalArea = nullptr;
    std::optional<QStringList> m_journalShown;
};

} // namespace mervantole
