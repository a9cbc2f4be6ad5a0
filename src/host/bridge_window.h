#pragma once

// The program's one top-level window: it holds the app's root view, owns the tray icon and turns
// closing into hiding once the app has asked for it.

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace mervantole::host {

class PresenceHost;
namespace win32 {
class NativeThemeFilter;
}

class BridgeWindow : public QWidget {
    Q_OBJECT
public:
    BridgeWindow(bool startHidden, const QIcon& icon);
    ~BridgeWindow() override;

    // The messenger handed to the app; it lives as long as the window.
    PresenceHost* presence() const { return m_presence.get(); }

    // Makes the app's root view the whole content; the window owns it from then on.
    void setContent(QWidget* view);

    // The app's first frame is ready: show, unless started in the background.
    void firstFrameReady();

    bool startHidden() const { return m_startHidden; }
    bool preventClose() const { return m_preventClose; }
    bool trayInstalled() const { return m_trayInstalled; }

    void installTray();
    void setPreventClose(bool prevent);
    void showFromTray();
    void hideToTray();
    void quitFromTray();

Q_SIGNALS:
    // The window is going and the process with it; sent once, before the app's view is torn down.
    void quitting();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void _setTaskbarButton(bool present);
    bool _trayReachable() const;
    void _announceQuit();

    const bool m_startHidden;
    bool m_preventClose = false;
    bool m_trayInstalled = false;
    bool m_quitting = false;
    QIcon m_icon;
    std::unique_ptr<QMenu> m_trayMenu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    QPointer<QWidget> m_content;
    std::unique_ptr<PresenceHost> m_presence;
#ifdef Q_OS_WIN
    std::unique_ptr<win32::NativeThemeFilter> m_themeFilter;
#endif
};

} // namespace mervantole::host
