#pragma once

// One copy of the program per user session. The first start takes a lock that lives as long as
// its process (a crash frees it) and listens on a local socket; a later start finds the lock held
// and hands over through that socket (one line: "show" or "background", answered "ok"), then ends.
//
// The lock: an flock on mervantole-bridge.lock in the user's runtime folder on Linux, the named
// mutex the installer knows on Windows. The socket: mervantole-bridge.socket beside the lock, a
// pipe named for the session and the user on Windows.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#ifdef Q_OS_WIN
#include "win32/win32_process.h"
#endif

class QDeadlineTimer;
class QLocalServer;
class QLocalSocket;

namespace mervantole::host {

class RunningCopy : public QObject {
    Q_OBJECT
public:
    enum class Start {
        First,       // this process is the session's copy: go on starting
        HandedOver,  // the running copy took the start over: end with success
        NoAnswer,    // a copy holds the lock but did not answer in time
    };

    RunningCopy();
    ~RunningCopy() override;
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    // Blocks for at most about ten seconds, before anything of the app exists. While the copy
    // holding the lock is still starting or is quitting it does not answer: the start tries again
    // until it answers or the lock comes free.
    Start claim(bool background);

    // From now on later starts are handed over here. Only the holder of the lock listens, so a
    // socket file found in the way is one a crashed copy left.
    void listen();

    // The copy is going away: later starts wait for the lock rather than being answered by it.
    void stopListening();

Q_SIGNALS:
    // A later start asked for the window.
    void showRequested();

private:
    enum class Lock { Taken, HeldElsewhere, Unavailable };

    Lock _tryLock();
    bool _handOver(const QByteArray& request, const QDeadlineTimer& deadline);
    void _accept();
    void _read(QLocalSocket* client);

    QString m_serverName;
    bool m_holdsLock = false;
    QPointer<QLocalServer> m_server;
    int m_clients = 0;
#ifdef Q_OS_WIN
    win32::RunningMarker m_marker;
#else
    QString m_lockPath;
    int m_lockFile = -1;
#endif
};

} // namespace mervantole::host
