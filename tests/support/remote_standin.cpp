/*
 * Serves canned HTTP/1.1 answers on a loopback port, over plain TCP or TLS, and records each
 * complete request for tests to inspect. start() opens the server, _accept() hooks up connections,
 * _read() gathers bytes until a whole request is there, and _answer() sends the reply set for its
 * path, or a 404, then closes. It all runs on the event loop of the object's thread, so a test
 * must keep that loop running, as waitForRequests() does, for anything to be served.
 */
#include "remote_standin.h"

#include <QEventLoop>
#include <QFile>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace testsupport {

namespace {

// Per-connection parsing state, kept on the socket itself.
constexpr const char* kBufferProperty = "standinBuffer";
constexpr const char* kBusyProperty = "standinBusy";

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // qFatal() ends the process, so missing test data shows up here and not later as a puzzling
    // TLS failure.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("remote stand-in: cannot read %s", qPrintable(path));
    return file.readAll();
}

QString dataDir() { return QStringLiteral(MERVANTOLE_STANDIN_DATA_DIR); }

} // namespace

// Gives the first match, ignoring case. A missing header and an empty one both come back empty;
// hasHeader() tells them apart.
QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

StandinAnswer StandinAnswer::json(int status, const QByteArray& body)
{
    StandinAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = body;
    return answer;
}

RemoteStandin::RemoteStandin(Transport transport, QObject* parent)
    : QObject(parent)
    , m_transport(transport)
{
}

RemoteStandin::~RemoteStandin() = default;

QSslCertificate RemoteStandin::certificate()
{
    return QSslCertificate(readFile(dataDir() + QStringLiteral("/remote_standin.crt")), QSsl::Pem);
}

QSslKey RemoteStandin::privateKey()
{
    return QSslKey(readFile(dataDir() + QStringLiteral("/remote_standin.key")), QSsl::Rsa, QSsl::Pem);
}

bool RemoteStandin::start()
{
    if (m_transport == Transport::Https) {
        auto* server = new QSslServer(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate());
        configuration.setPrivateKey(privateKey());
        // As a server, VerifyNone means clients are not asked for a certificate; how a client
        // judges this one is its own affair.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(configuration);
        m_server = server;
    } else {
        m_server = new QTcpServer(this);
    }
    // A TLS server only hands out a connection once its handshake is done, which newConnection
    // does not wait for; pendingConnectionAvailable does, for both kinds.
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &RemoteStandin::_accept);
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 RemoteStandin::port() const { return m_server ? m_server->serverPort() : 0; }

QString RemoteStandin::url() const
{
    const QString scheme = m_transport == Transport::Https ? QStringLiteral("https") : QStringLiteral("http");
    // The address is spelled out because start() listens on IPv4 loopback only, while the name
    // localhost may resolve to IPv6.
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port());
}

// Setting a path again replaces its answer. Register it without a query: _answer() cuts "/a?x=1"
// to "/a" before looking it up, so a key containing "?" is never found.
void RemoteStandin::setAnswer(const QByteArray& path, StandinAnswer answer) { m_answers[path] = std::move(answer); }

void RemoteStandin::setAnswer(const QByteArray& path, int status, HeaderList headers, QByteArray body,
                              std::chrono::milliseconds delay)
{
    StandinAnswer answer;
    answer.status = status;
    answer.headers = std::move(headers);
    answer.body = std::move(body);
    answer.delay = delay;
    setAnswer(path, std::move(answer));
}

// Waits until m_requests holds count entries in total, not count new ones, and returns false if
// the limit passes first.
bool RemoteStandin::waitForRequests(int count, std::chrono::milliseconds limit)
{
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(5);
    connect(&tick, &QTimer::timeout, &loop, [&] {
        if (m_requests.size() >= count)
            loop.quit();
    });
    // With the loop as context, this call is dropped if the wait ends early and the loop is
    // destroyed.
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    tick.start();
    if (m_requests.size() < count)
        loop.exec();
    return m_requests.size() >= count;
}

void RemoteStandin::_accept()
{
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that came in before readyRead was connected may raise no further signal, so they
        // are read now.
        if (socket->bytesAvailable() > 0)
            _read(socket);
    }
}

void RemoteStandin::_read(QTcpSocket* socket)
{
    // A request can arrive in pieces; each call joins the new bytes to those kept and parses again
    // from the start.
    QByteArray buffer = socket->property(kBufferProperty).toByteArray() + socket->readAll();
    socket->setProperty(kBufferProperty, buffer);
    if (socket->property(kBusyProperty).toBool())
        return;

    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    // For "GET /a?x=1 HTTP/1.1" the method is "GET" and the path "/a?x=1", query included. value()
    // gives empty text for a missing part instead of asserting.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    RecordedRequest request;
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // A missing or unreadable Content-Length gives 0, so the request then counts as complete at
    // the blank line.
    const qsizetype length = request.header("Content-Length").toLongLong();
    // With a head of 50 bytes and a length of 10, 64 bytes are needed, 4 of them for the blank
    // line; until then the next readyRead tries again.
    if (buffer.size() < headEnd + 4 + length)
        return;
    request.body = buffer.mid(headEnd + 4, length);
    socket->setProperty(kBufferProperty, buffer.mid(headEnd + 4 + length));
    // Never cleared: later bytes on this connection are buffered but not parsed, since the answer
    // closes it.
    socket->setProperty(kBusyProperty, true);

    // Recorded before answering, so waitForRequests() can return while a delayed answer is still
    // pending.
    m_requests.append(request);
    _answer(socket, request);
}

void RemoteStandin::_answer(QTcpSocket* socket, const RecordedRequest& request)
{
    const qsizetype query = request.path.indexOf('?');
    const QByteArray path = query < 0 ? request.path : request.path.left(query);
    const auto found = m_answers.find(path);
    const StandinAnswer answer = found != m_answers.end()
        ? found->second
        : StandinAnswer::json(404, QByteArrayLiteral("{\"detail\":\"Not Found\"}"));

    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : answer.headers) {
        head += name + ": " + value + "\r\n";
        hasLength = hasLength || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
    }
    // An answer may carry its own Content-Length, even one that does not fit its body; it is sent
    // as given and no second one is added.
    if (!hasLength)
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    // One exchange per connection keeps the stand-in simple; clients open a new one as needed.
    head += "Connection: close\r\n\r\n";

    // The lambdas below can run after the client has left and the socket is deleted; the QPointer
    // is null by then and they do nothing.
    const QPointer<QTcpSocket> target(socket);
    // disconnectFromHost() first sends what is still buffered, so it can directly follow a
    // write().
    auto finish = [target] {
        if (target)
            target->disconnectFromHost();
    };

    // Everything is captured by value because a delayed send runs after this method's locals are
    // gone.
    auto send = [target, head, answer, finish] {
        if (!target)
            return;
        if (answer.trickle.count() <= 0) {
            target->write(head + answer.body);
            finish();
            return;
        }
        target->write(head);
        // The socket owns the timer, so a client that leaves midway ends the trickle too.
        auto* timer = new QTimer(target);
        auto sent = std::make_shared<qsizetype>(0);
        // One byte goes out per tick: with a 100 ms trickle a 3-byte body leaves at about 100, 200
        // and 300 ms, and the tick at 400 ms closes the connection.
        QObject::connect(timer, &QTimer::timeout, target, [target, timer, sent, body = answer.body, finish] {
            if (*sent >= body.size()) {
                timer->stop();
                finish();
                return;
            }
            target->write(body.mid(*sent, 1));
            ++*sent;
        });
        timer->start(answer.trickle);
    };

    // The delay holds back the whole answer, head included, while trickle slows only the body.
    // With the socket as context, a pending answer is dropped when the socket goes.
    if (answer.delay.count() > 0)
        QTimer::singleShot(answer.delay, socket, send);
    else
        send();
}

} // namespace testsupport

#include "moc_remote_standin.cpp"
