#pragma once

#include "controller/bridge_controller.h"
#include "presence_channel.h"
#include "ui/connection_page.h"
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

class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace mervantole {

class BridgeAppState;
class JournalPage;
class PreviewPage;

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
// the connection page edits, and the page shown. The shell holds the side panel and the three
// pages; every widget is built once and refreshed in place from the state on every controller
// notification and on every change of the working copy.
class BridgeAppState : public QWidget, public ConnectionInputs {
    Q_OBJECT

public:
    BridgeAppState(BridgeApp app, presence::Messenger* messenger, QWidget* parent = nullptr);
    ~BridgeAppState() override;

    const BridgeApp app;
    // Owned by this state, but freed only once its operations have ended (retire()).
    BridgeController& controller;
    TrayHost tray;

    // Working copy: the twelve text inputs of the connection page (ConnectionInputs), the chosen
    // company and the six switches.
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

    ConnectionPage* connectionPage() const { return m_connection; }
    PreviewPage* previewPage() const { return m_preview; }
    JournalPage* journalPage() const { return m_journal; }

private:
    QWidget* _sidePanel();
    QPushButton* _nav(const QString& label, int index);
    QWidget* _page();
    void _connectConnectionPage();

    void _refresh();
    // Starts a button's work and lets it run on; its failure ends in the journal.
    void _launch(QCoro::Task<void> work);
    static QCoro::Task<void> _guarded(QPointer<BridgeAppState> self, QCoro::Task<void> work);
    static QCoro::Task<void> _silently(QCoro::Task<void> work);

    int m_subscription = 0;
    bool m_initialised = false;

    std::vector<QPushButton*> m_navEntries;
    QStackedWidget* m_pages = nullptr;
    ConnectionPage* m_connection = nullptr;
    PreviewPage* m_preview = nullptr;
    JournalPage* m_journal = nullptr;
};

} // namespace mervantole
