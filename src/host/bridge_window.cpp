#include "bridge_window.h"

#include "presence_host.h"

#ifdef Q_OS_WIN
#include "win32/native_theme_filter.h"
#include "win32/win32_window.h"
#endif

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace mervantole::host {

BridgeWindow::BridgeWindow(bool startHidden, const QIcon& icon)
    : m_startHidden(startHidden), m_icon(icon), m_presence(std::make_unique<PresenceHost>(this))
{
    setWindowTitle(QStringLiteral("MERVANTOLE Bridge"));
    setWindowIcon(m_icon);
    // Device-independent pixels: Qt scales them to the monitor the window lands on.
    move(10, 10);
    resize(1360, 860);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

#ifdef Q_OS_WIN
    // The native window exists from here on, still hidden, so its title bar can follow the
    // user's light or dark app mode before it is first seen.
    const auto handle = std::uintptr_t(winId());
    win32::Win32Window(handle).applyTitleBarTheme();
    m_themeFilter = std::make_unique<win32::NativeThemeFilter>(handle);
    qApp->installNativeEventFilter(m_themeFilter.get());
#endif
}

BridgeWindow::~BridgeWindow()
{
    _announceQuit();
    // No icon may outlive the window, and the app's view goes while the channel object it may
    // still hold a pointer to is alive, but closed.
    if (m_tray)
        m_tray->hide();
    m_trayInstalled = false;
    m_presence->close();
    delete m_content.data();
#ifdef Q_OS_WIN
    qApp->removeNativeEventFilter(m_themeFilter.get());
#endif
}

void BridgeWindow::setContent(QWidget* view)
{
    delete m_content.data();
    m_content = view;
    layout()->addWidget(view);
    // Polish and lay out now, while hidden, so that the first frame shown is the finished one.
    view->ensurePolished();
    layout()->activate();
    view->setFocus();
}

void BridgeWindow::firstFrameReady()
{
    if (!m_startHidden)
        showNormal();
}

void BridgeWindow::installTray()
{
    if (m_trayInstalled || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    if (!m_tray) {
        m_trayMenu = std::make_unique<QMenu>();
        QAction* open = m_trayMenu->addAction(QStringLiteral("Ouvrir MERVANTOLE"));
        m_trayMenu->addSeparator();
        QAction* quit = m_trayMenu->addAction(QStringLiteral("Quitter"));
        connect(open, &QAction::triggered, this, &BridgeWindow::showFromTray);
        connect(quit, &QAction::triggered, this, &BridgeWindow::quitFromTray);

        m_tray = std::make_unique<QSystemTrayIcon>(m_icon);
        m_tray->setToolTip(QStringLiteral("MERVANTOLE — pont Sage actif"));
        m_tray->setContextMenu(m_trayMenu.get());
        connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                showFromTray();
        });
    }
    m_tray->show();
    m_trayInstalled = m_tray->isVisible();
}

void BridgeWindow::setPreventClose(bool prevent) { m_preventClose = prevent; }

void BridgeWindow::showFromTray()
{
    _setTaskbarButton(true);
    showNormal();
    raise();
    activateWindow();
}

void BridgeWindow::hideToTray()
{
    _setTaskbarButton(false);
    hide();
}

void BridgeWindow::quitFromTray()
{
    m_preventClose = false;
    if (m_trayInstalled) {
        m_tray->hide();
        m_trayInstalled = false;
    }
    hide();
    _announceQuit();
    // Deferred: this runs from the tray menu, which the window owns. Its destruction ends the
    // process.
    deleteLater();
}

void BridgeWindow::closeEvent(QCloseEvent* event)
{
    if (m_preventClose && _trayReachable()) {
        event->ignore();
        hideToTray();
        return;
    }
    // Hiding with no icon to bring the window back would leave an unreachable process running,
    // so without a tray the close button quits even after the app asked for close-to-tray.
    event->accept();
    if (m_trayInstalled) {
        m_tray->hide();
        m_trayInstalled = false;
    }
    _announceQuit();
    deleteLater();
}

bool BridgeWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result)
{
#ifdef Q_OS_WIN
    // The installer of a new version asks the running program to quit, as "Quitter" would: the
    // files of a running program cannot be replaced. Qt hands this widget only its own window's
    // messages.
    if (eventType == "windows_generic_MSG" && win32::isQuitRequest(message)) {
        *result = 0;
        quitFromTray();
        return true;
    }
#else
    Q_UNUSED(eventType);
    Q_UNUSED(message);
    Q_UNUSED(result);
#endif
    return false;
}

void BridgeWindow::_announceQuit()
{
    if (m_quitting)
        return;
    m_quitting = true;
    Q_EMIT quitting();
}

bool BridgeWindow::_trayReachable() const
{
    return m_trayInstalled && QSystemTrayIcon::isSystemTrayAvailable();
}

void BridgeWindow::_setTaskbarButton(bool present)
{
#ifdef Q_OS_WIN
    win32::Win32Window(std::uintptr_t(winId())).setTaskbarButton(present);
#else
    // Elsewhere a hidden window has no taskbar entry to remove.
    Q_UNUSED(present);
#endif
}

} // namespace mervantole::host

#include "moc_bridge_window.cpp"
