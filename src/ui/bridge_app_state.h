#pragma once

#include "controller/bridge_controller.h"
#include "ui/bridge_app.h"
#include "ui/connection_page.h"
#include "ui/tray_host.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

class QPushButton;
class QStackedWidget;

namespace mervantole {

class JournalPage;
class PreviewPage;

// The window content and its state: the controller, the working copy of the configuration that
// the connection page edits, and the page shown. The shell holds the side panel and the three
// pages; every widget is built once and refreshed in place from the state on every controller
// notification and on every change of the working copy.
class BridgeAppState : public QWidget, public ConnectionInputs {
    Q_OBJECT

public:
    BridgeAppState(BridgeApp app, presence::Messenger* messenger, QWidget* parent = nullptr);
    ~BridgeAppState() override;

    // Subscribes to the controller and starts it (not awaited). Once.
    void initialise();
    void setPage(int index);

    // Owned by this state, but freed only once its operations have ended (retire()).
    BridgeController& controller() const { return m_controller; }
    // The working copy besides the twelve text inputs (ConnectionInputs): the chosen company and
    // the six switches.
    const ConnectionChoices& choices() const { return m_choices; }
    // True once the inputs were filled from the configuration read at start.
    bool fieldsFilled() const { return m_fieldsFilled; }
    int pageIndex() const { return m_pageIndex; }

    ConnectionPage* connectionPage() const { return m_connection; }
    PreviewPage* previewPage() const { return m_preview; }
    JournalPage* journalPage() const { return m_journal; }

private:
    // The tests' way to the working copy and to collecting it.
    friend struct BridgeAppStateProbe;

    QWidget* _sidePanel();
    QPushButton* _nav(const QString& label, int index);
    QWidget* _page();
    void _connectConnectionPage();

    void _onChange();
    QCoro::Task<void> _installPresence();
    void _refresh();
    // Copies the working copy into the controller's live configuration, without saving it.
    void _collect();
    QCoro::Task<void> _run(std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> _saveBridge();
    QCoro::Task<void> _readAndSend();
    QCoro::Task<void> _setLaunchAtStartup(bool enabled);
    // Trimmed (Unicode white space) and read as an integer: optional sign, then decimal digits or
    // hexadecimal digits after 0x. None when the text is not an integer that fits.
    static std::optional<int> _integer(const QString& text);

    // Starts a button's work and lets it run on; its failure ends in the journal.
    void _launch(QCoro::Task<void> work);
    static QCoro::Task<void> _guarded(QPointer<BridgeAppState> self, QCoro::Task<void> work);
    static QCoro::Task<void> _silently(QCoro::Task<void> work);

    const BridgeApp m_app;
    BridgeController& m_controller;
    TrayHost m_tray;
    ConnectionChoices m_choices;
    bool m_presenceInstalled = false;
    bool m_fieldsFilled = false;
    int m_pageIndex = 0;

    int m_subscription = 0;
    bool m_initialised = false;

    std::vector<QPushButton*> m_navEntries;
    QStackedWidget* m_pages = nullptr;
    ConnectionPage* m_connection = nullptr;
    PreviewPage* m_preview = nullptr;
    JournalPage* m_journal = nullptr;
};

} // namespace mervantole
