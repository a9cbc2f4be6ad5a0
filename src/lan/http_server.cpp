#include "lan/http_server.h"

#include "core/bridge_error.h"
#include "lan/http_connection.h"
#include "lan/raw_socket.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include <http_parser.h>

#include <algorithm>

namespace mervantole {

namespace {

// After the system ran out of descriptors, accepting is tried again this long after.
constexpr std::chrono::milliseconds kAcceptRetry = std::chrono::milliseconds(250);

bool sameName(const QByteArray& a, const QByteArray& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            return value;
    return {};
}

bool HttpRequest::hasHeader(const QByteArray& name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

void HttpReply::setHeader(const QByteArray& name, const QByteArray& value)
{
    for (auto& [key, current] : headers) {
        if (sameName(key, name)) {
            current = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

qsizetype HttpReply::bodySize() const
{
    qsizetype size = body.size();
    for (const QByteArray& part : moreBody)
        size += part.size();
    return size;
}

QByteArray HttpReply::wholeBody() const
{
    if (moreBody.empty())
        return body;
    QByteArray out;
    out.reserve(bodySize());
    out += body;
    for (const QByteArray& part : moreBody)
        out += part;
    return out;
}

QByteArray HttpReply::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            return value;
    return {};
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
#define MV_REASON(num, name, text) \
    case num:                      \
        return QByteArrayLiteral(#text);
        HTTP_STATUS_MAP(MV_REASON)
#undef MV_REASON
    default:
        return QByteArrayLiteral("Unknown");
    }
}

// Accepts the sockets itself: Qt's own queue would wrap each one in a QTcpSocket that reads
// without a bound while it waits.
class HttpListener : public QTcpServer {
public:
    HttpListener(HttpServer* server)
        : QTcpServer(server)
        , m_server(server)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override { m_server->accept(descriptor); }

private:
    HttpServer* m_server;
};

HttpServer::HttpServer(Handler handler, Refusal refusal, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_refusal(std::move(refusal))
    , m_resumeTimer(new QTimer(this))
{
    m_resumeTimer->setSingleShot(true);
    m_resumeTimer->setInterval(kAcceptRetry);
    connect(m_resumeTimer, &QTimer::timeout, this, [this] {
        if (m_listener && m_acceptPaused) {
            m_acceptPaused = false;
            m_listener->resumeAccepting();
        }
    });
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::setLimits(const Limits& limits)
{
    m_limits = limits;
}

void HttpServer::listen(int port)
{
    stop();
    if (port < 0 || port > 65535)
        throw BridgeError(QStringLiteral("Port TCP invalide : %1").arg(port));
    auto* listener = new HttpListener(this);
    // The kernel's queue of connections not yet accepted: a burst of connections from several
    // devices waits there instead of being reset.
    listener->setListenBacklogSize(m_limits.acceptQueue);
    if (!listener->listen(QHostAddress::AnyIPv4, static_cast<quint16>(port))) {
        const QString reason = listener->errorString();
        delete listener;
        throw BridgeError(reason);
    }
    m_listener = listener;
    connect(listener, &QTcpServer::acceptError, this, [this] { onAcceptError(); });
}

void HttpServer::stop()
{
    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    m_resumeTimer->stop();
    m_acceptPaused = false;
    const std::vector<HttpConnection*> open = std::exchange(m_held, {});
    m_waiting.clear();
    m_active = 0;
    for (HttpConnection* connection : open) {
        connection->detach();
        connection->drop();
    }
    m_answers.clear();
    m_answerBytes = 0;
}

int HttpServer::connectionCount(const QHostAddress& peer) const
{
    return static_cast<int>(
        std::count_if(m_held.begin(), m_held.end(), [&](const HttpConnection* c) { return c->peer() == peer; }));
}

bool HttpServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

quint16 HttpServer::serverPort() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

// Qt pauses accepting when accept() fails for a lack of descriptors (or memory), and would never
// resume: it is tried again a moment later, and at once when one of ours is closed.
void HttpServer::onAcceptError()
{
    if (!m_listener)
        return;
    m_acceptPaused = true;
    m_resumeTimer->start();
}

void HttpServer::accept(qintptr descriptor)
{
    const QHostAddress peer = peerAddressOf(descriptor);
    if (!makeRoom(peer)) {
        closeRawSocket(descriptor); // refused at once: the client sees the connection closed
        return;
    }
    auto* connection = new HttpConnection(this, descriptor, peer);
    m_held.push_back(connection);
    m_waiting.push_back(connection);
    activateWaiting();
}

bool HttpServer::makeRoom(const QHostAddress& peer)
{
    // A connection that has sent its last answer and only lingers gives its place to a new one,
    // first one of the same device.
    const auto oldestLingering = [&](bool sameDevice) -> HttpConnection* {
        for (HttpConnection* c : m_held)
            if (c->lingering() && (!sameDevice || c->peer() == peer))
                return c;
        return nullptr;
    };
    if (connectionCount(peer) >= m_limits.maxConnectionsPerAddress) {
        HttpConnection* spare = oldestLingering(true);
        if (!spare)
            return false;
        spare->drop();
    }
    if (static_cast<int>(m_held.size()) >= m_limits.maxHeldConnections) {
        HttpConnection* spare = oldestLingering(false);
        if (!spare)
            return false;
        spare->drop();
    }
    return true;
}

void HttpServer::activateWaiting()
{
    while (m_active < m_limits.maxConnections && !m_waiting.empty()) {
        HttpConnection* next = m_waiting.front();
        m_waiting.pop_front();
        ++m_active;
        next->activate();
    }
}

void HttpServer::release(HttpConnection* connection)
{
    std::erase(m_held, connection);
    std::erase(m_waiting, connection);
    if (connection->hasSlot()) {
        connection->leaveSlot();
        --m_active;
    }
    activateWaiting();
    // A descriptor was just freed.
    if (m_acceptPaused && m_listener) {
        m_acceptPaused = false;
        m_resumeTimer->stop();
        m_listener->resumeAccepting();
    }
}

void HttpServer::retire(HttpConnection* connection)
{
    if (!connection->hasSlot())
        return;
    connection->leaveSlot();
    --m_active;
    activateWaiting();
}

void HttpServer::holdAnswer(const void* key, qint64 bytes)
{
    HeldAnswer& held = m_answers[key];
    if (held.holders++ == 0) {
        held.bytes = bytes;
        m_answerBytes += bytes;
    }
    // The memory most recently handed to a new reader is the one in use; the oldest is let go first.
    held.order = ++m_answerOrder;
    enforceAnswerBudget();
}

void HttpServer::releaseAnswer(const void* key)
{
    const auto it = m_answers.find(key);
    if (it == m_answers.end())
        return;
    if (--it->second.holders == 0) {
        m_answerBytes -= it->second.bytes;
        m_answers.erase(it);
    }
}

void HttpServer::enforceAnswerBudget()
{
    while (m_answerBytes > m_limits.maxAnswerBytes && m_answers.size() > 1) {
        const auto oldest = std::min_element(m_answers.begin(), m_answers.end(), [](const auto& a, const auto& b) {
            return a.second.order < b.second.order;
        });
        const void* key = oldest->first;
        std::vector<HttpConnection*> readers;
        for (HttpConnection* c : m_held)
            if (c->sendsFrom(key))
                readers.push_back(c);
        if (readers.empty()) {
            m_answerBytes -= oldest->second.bytes;
            m_answers.erase(oldest);
            continue;
        }
        // Too slow for the memory it keeps: the answer stops short of its Content-Length.
        for (HttpConnection* c : readers)
            c->drop();
    }
}

} // namespace mervantole

#include "moc_http_server.cpp"
