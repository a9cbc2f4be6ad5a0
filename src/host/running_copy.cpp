#include "running_copy.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#ifndef Q_OS_WIN
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>

namespace mervantole::host {

namespace {

// The whole protocol: one request line from the later start, one answer line from the copy.
const QByteArray kShow = QByteArrayLiteral("show\n");
const QByteArray kBackground = QByteArrayLiteral("background\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");

// Longer than any line of the protocol: a client that sends more without a line end is dropped.
constexpr qint64 kLineLimit = 64;

// How long a later start keeps trying in all, how long it waits for one connection and for the
// answer, and the pause between two tries (the copy may be loading its app or quitting).
constexpr int kNoAnswerLimitMs = 10'000;
constexpr int kConnectLimitMs = 1'000;
constexpr int kAnswerLimitMs = 3'000;
constexpr int kRetryPauseMs = 100;

// The running copy's side: a client has this long to send its line, and so many are served at
// once. Only processes of this user reach the socket; still, a stuck or flooding one must hold
// neither the window's event loop nor its memory.
constexpr int kRequestLimitMs = 2'000;
constexpr int kClientLimit = 8;

int millisecondsLeft(const QDeadlineTimer& deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, kNoAnswerLimitMs));
}

} // namespace

RunningCopy::RunningCopy()
{
#ifdef Q_OS_WIN
    m_serverName = QString::fromStdString(win32::handoverPipeName());
#else
    // XDG_RUNTIME_DIR: private to the user, emptied when the session ends.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!folder.isEmpty()) {
        m_lockPath = QDir(folder).filePath(QStringLiteral("mervantole-bridge.lock"));
        m_serverName = QDir(folder).filePath(QStringLiteral("mervantole-bridge.socket"));
    }
#endif
}

RunningCopy::~RunningCopy()
{
    // The socket goes before the lock: once the lock is free a new copy may listen on the same
    // name, and closing this server afterwards would remove the new copy's socket file.
    stopListening();
#ifndef Q_OS_WIN
    if (m_lockFile >= 0)
        ::close(m_lockFile);
#endif
}

RunningCopy::Start RunningCopy::claim(bool background)
{
    const QByteArray request = background ? kBackground : kShow;
    const QDeadlineTimer deadline(kNoAnswerLimitMs);
    for (;;) {
        switch (_tryLock()) {
        case Lock::Taken:
            m_holdsLock = true;
            return Start::First;
        case Lock::Unavailable:
            // Without a lock copies cannot be told apart: this one starts alone rather than never.
            return Start::First;
        case Lock::HeldElsewhere:
            break;
        }
        if (_handOver(request, deadline))
            return Start::HandedOver;
        if (deadline.hasExpired())
            return Start::NoAnswer;
        QThread::msleep(kRetryPauseMs);
    }
}

bool RunningCopy::_handOver(const QByteArray& request, const QDeadlineTimer& deadline)
{
    QLocalSocket socket;
    socket.connectToServer(m_serverName);
    if (!socket.waitForConnected(std::min(kConnectLimitMs, millisecondsLeft(deadline))))
        return false;
#ifdef Q_OS_WIN
    if (request == kShow)
        win32::allowForegroundFor(std::intptr_t(socket.socketDescriptor()));
#endif
    socket.write(request);
    socket.flush();
    const QDeadlineTimer answerBy(std::min(kAnswerLimitMs, millisecondsLeft(deadline)));
    QByteArray answer;
    while (!answer.contains('\n')) {
        // False as well when the copy closes without an answer: it is going away.
        if (answer.size() > kLineLimit || !socket.waitForReadyRead(millisecondsLeft(answerBy)))
            return false;
        answer += socket.read(kLineLimit);
    }
    return answer == kAnswer;
}

void RunningCopy::listen()
{
    if (!m_holdsLock || m_server || m_serverName.isEmpty())
        return;
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(m_serverName);
    if (!server->listen(m_serverName)) {
        // The program runs on; a later start will say that this copy does not answer.
        std::fprintf(stderr, "mervantole: later starts cannot reach this copy: %s\n",
                     server->errorString().toUtf8().constData());
        std::fflush(stderr);
        delete server;
        return;
    }
    connect(server, &QLocalServer::newConnection, this, &RunningCopy::_accept);
    m_server = server;
}

void RunningCopy::stopListening()
{
    if (!m_server)
        return;
    // Closed at once, so that a start under way sees the copy go and waits for the lock; deleted
    // later, since this may run from within one of the server's own signals.
    m_server->close();
    const QList<QLocalSocket*> clients = m_server->findChildren<QLocalSocket*>();
    for (QLocalSocket* client : clients)
        client->abort();
    m_server->deleteLater();
    m_server.clear();
}

void RunningCopy::_accept()
{
    while (m_server && m_server->hasPendingConnections()) {
        QLocalSocket* client = m_server->nextPendingConnection();
        if (m_clients >= kClientLimit) {
            client->abort();
            client->deleteLater();
            continue;
        }
        ++m_clients;
        connect(client, &QObject::destroyed, this, [this] { --m_clients; });
        client->setReadBufferSize(kLineLimit);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { _read(client); });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        QTimer::singleShot(kRequestLimitMs, client, [client] {
            client->abort();
            client->deleteLater();
        });
        // The line may have come with the connection.
        _read(client);
    }
}

void RunningCopy::_read(QLocalSocket* client)
{
    if (client->state() != QLocalSocket::ConnectedState)
        return;
    if (!client->canReadLine()) {
        if (client->bytesAvailable() >= kLineLimit)
            client->abort();
        return;
    }
    const QByteArray line = client->readLine(kLineLimit);
    if (line != kShow && line != kBackground) {
        client->abort();
        return;
    }
    // One request per connection: whatever follows is not read.
    disconnect(client, &QLocalSocket::readyRead, this, nullptr);
    if (line == kShow)
        Q_EMIT showRequested();
    // Answered once done, so that the later start ends only when the window is up.
    client->write(kAnswer);
    client->disconnectFromServer();
}

#ifdef Q_OS_WIN

RunningCopy::Lock RunningCopy::_tryLock()
{
    switch (m_marker.claim()) {
    case win32::RunningMarker::Claim::Taken:
        return Lock::Taken;
    case win32::RunningMarker::Claim::HeldElsewhere:
        return Lock::HeldElsewhere;
    case win32::RunningMarker::Claim::Unavailable:
        break;
    }
    return Lock::Unavailable;
}

#else

RunningCopy::Lock RunningCopy::_tryLock()
{
    if (m_lockFile >= 0)
        return Lock::Taken;
    if (m_lockPath.isEmpty())
        return Lock::Unavailable;
    // Close-on-exec: a child (sqlcmd) would otherwise share the lock and keep it after this copy
    // ended. The kernel drops an flock with the last descriptor of its file, so a crash frees it.
    const int file = ::open(QFile::encodeName(m_lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0)
        return Lock::Unavailable;
    if (::flock(file, LOCK_EX | LOCK_NB) == 0) {
        m_lockFile = file;
        return Lock::Taken;
    }
    const int error = errno;
    ::close(file);
    return error == EWOULDBLOCK ? Lock::HeldElsewhere : Lock::Unavailable;
}

#endif

} // namespace mervantole::host

#include "moc_running_copy.cpp"
