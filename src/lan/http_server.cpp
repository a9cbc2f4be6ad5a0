#include "lan/http_server.h"

#include "core/bridge_error.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <http_parser.h>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <climits>
#include <deque>

namespace mervantole {

namespace {

// A client that sends requests without reading the answers must not make us buffer answers
// without end: parsing pauses while this much is waiting to be written.
constexpr qint64 kOutputHighWater = 4 * 1024 * 1024;
// The socket's own read buffer is bounded so that a paused connection pushes back through TCP.
constexpr qint64 kReadBufferSize = 64 * 1024;
// After the last answer on a closing connection, what the client still sends is read and thrown
// away for a moment: closing with unread bytes makes the kernel reset the connection, and the
// client would then lose the answer we just wrote (typically a 413 while it is still sending).
constexpr std::chrono::milliseconds kLingerLimit = std::chrono::seconds(5);
// The parts of a large answer are handed to the socket a slice at a time, topped up whenever it
// has less than this to send: a connection never buffers a copy of a stored answer, however many
// clients fetch it at once.
constexpr qint64 kFeedLowWater = 1024 * 1024;
constexpr qsizetype kFeedSlice = 256 * 1024;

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

// One accepted socket: feeds http-parser, answers each complete request in arrival order, and
// closes on "Connection: close", on a refusal, on idleness, or when the server stops.
class HttpConnection : public QObject {
public:
    HttpConnection(HttpServer* server, QTcpSocket* socket)
        : QObject(server)
        , m_server(server)
        , m_socket(socket)
    {
        m_socket->setParent(this);
        m_socket->setReadBufferSize(kReadBufferSize);
        // An answer leaves in two writes (head, then body): with Nagle's algorithm the body's
        // last short segment waits for the client's delayed ACK of the head, 40 ms on Linux, for
        // every answer that fits in a few segments (most gzip answers). nginx's tcp_nodelay.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        http_parser_init(&m_parser, HTTP_REQUEST);
        m_parser.data = this;

        m_peer = m_socket->peerAddress();
        m_idle.setSingleShot(true);
        m_idle.setInterval(m_server->limits().idleTimeout);
        connect(&m_idle, &QTimer::timeout, this, [this] { drop(); });
        // A request head that trickles in, or a body that crawls, holds a slot: both are cut short.
        m_headDeadline.setSingleShot(true);
        m_headDeadline.setInterval(m_server->limits().headerTimeout);
        connect(&m_headDeadline, &QTimer::timeout, this, [this] { tooSlow(); });
        m_bodyWindow.setInterval(m_server->limits().bodyWindow);
        connect(&m_bodyWindow, &QTimer::timeout, this, [this] { checkBodyRate(); });
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { onBytesWritten(); });
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { drop(); });
        m_idle.start();
        // Bytes may already sit in the socket when it is adopted after waiting for a free slot.
        QTimer::singleShot(0, this, [this] { onReadyRead(); });
    }

    // Ends the connection now, without flushing, and gives its slot back to the server.
    void drop()
    {
        if (m_dropped)
            return;
        m_dropped = true;
        m_closing = true;
        m_idle.stop();
        m_headDeadline.stop();
        m_bodyWindow.stop();
        m_socket->disconnect(this);
        m_socket->abort();
        m_pending.clear();
        m_holding.clear();
        if (m_server)
            m_server->release(this);
        deleteLater();
    }

    // Used by stop(): the server forgets its connections itself.
    void detach() { m_server = nullptr; }
    const QHostAddress& peer() const { return m_peer; }

private:
    static const http_parser_settings& settings()
    {
        static const http_parser_settings s = [] {
            http_parser_settings out;
            http_parser_settings_init(&out);
            out.on_message_begin = [](http_parser* p) { return self(p)->onMessageBegin(); };
            out.on_url = [](http_parser* p, const char* at, size_t n) { return self(p)->onUrl(at, n); };
            out.on_header_field = [](http_parser* p, const char* at, size_t n) { return self(p)->onField(at, n); };
            out.on_header_value = [](http_parser* p, const char* at, size_t n) { return self(p)->onValue(at, n); };
            out.on_headers_complete = [](http_parser* p) { return self(p)->onHeadersComplete(); };
            out.on_body = [](http_parser* p, const char* at, size_t n) { return self(p)->onBody(at, n); };
            out.on_message_complete = [](http_parser* p) { return self(p)->onMessageComplete(); };
            return out;
        }();
        return s;
    }
    static HttpConnection* self(http_parser* p) { return static_cast<HttpConnection*>(p->data); }

    int onMessageBegin()
    {
        m_request = HttpRequest{};
        m_headerBytes = 0;
        m_lastWasValue = true;
        m_headDeadline.start();
        return 0;
    }

    // Counts the request line and header block as they come, so an endless header section is
    // refused long before http-parser's own 80 KiB ceiling.
    int countHeaderBytes(size_t n)
    {
        m_headerBytes += static_cast<qsizetype>(n);
        if (m_headerBytes > m_server->limits().maxHeaderBytes) {
            m_refusal = 431;
            return 1;
        }
        return 0;
    }

    int onUrl(const char* at, size_t n)
    {
        if (m_request.target.isEmpty())
            m_headerBytes += 16; // method, version, spaces and line end
        m_request.target.append(at, static_cast<qsizetype>(n));
        return countHeaderBytes(n);
    }

    int onField(const char* at, size_t n)
    {
        if (m_lastWasValue) {
            m_request.headers.emplace_back();
            m_headerBytes += 4; // ": " and the line end
        }
        m_lastWasValue = false;
        m_request.headers.back().first.append(at, static_cast<qsizetype>(n));
        return countHeaderBytes(n);
    }

    int onValue(const char* at, size_t n)
    {
        m_lastWasValue = true;
        m_request.headers.back().second.append(at, static_cast<qsizetype>(n));
        return countHeaderBytes(n);
    }

    int onHeadersComplete()
    {
        m_headDeadline.stop();
        for (auto& header : m_request.headers)
            header.second = header.second.trimmed();
        const auto& limits = m_server->limits();
        // The declared length is refused before a single byte of the body is read.
        if (m_parser.content_length != ULLONG_MAX
            && m_parser.content_length > static_cast<uint64_t>(limits.maxBodyBytes)) {
            m_refusal = 413;
            return -1;
        }
        const bool bodyExpected = (m_parser.flags & F_CHUNKED) || (m_parser.content_length != ULLONG_MAX
                                                                    && m_parser.content_length > 0);
        if (bodyExpected && m_parser.http_major == 1 && m_parser.http_minor >= 1
            && sameName(m_request.header("Expect"), "100-continue"))
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        if (bodyExpected) {
            m_windowStart = 0;
            m_bodyWindow.start();
        }
        return 0;
    }

    int onBody(const char* at, size_t n)
    {
        // Chunked bodies have no declared length: the limit is checked as they grow.
        if (m_request.body.size() + static_cast<qsizetype>(n) > m_server->limits().maxBodyBytes) {
            m_refusal = 413;
            return 1;
        }
        m_request.body.append(at, static_cast<qsizetype>(n));
        return 0;
    }

    int onMessageComplete()
    {
        m_bodyWindow.stop();
        m_ready = true;
        m_keepAlive = http_should_keep_alive(&m_parser) != 0;
        // Stop right after this message: it is answered before the next pipelined one is parsed,
        // and nothing after a closing request is parsed at all.
        http_parser_pause(&m_parser, 1);
        return 0;
    }

    void tooSlow()
    {
        if (m_closing)
            return;
        m_bodyWindow.stop();
        m_headDeadline.stop();
        refuse(408);
    }

    // Each window of the body must bring its share of bytes: a client that sends one byte now
    // and then is refused, one that sends steadily (even slowly on a poor Wi-Fi) is not.
    void checkBodyRate()
    {
        const qsizetype received = m_request.body.size();
        if (received - m_windowStart < m_server->limits().minBodyBytesPerWindow) {
            tooSlow();
            return;
        }
        m_windowStart = received;
    }

    void onReadyRead()
    {
        if (m_closing) {
            m_socket->readAll(); // lingering: thrown away
            return;
        }
        m_idle.start();
        pump();
    }

    void onBytesWritten()
    {
        if (m_dropped)
            return;
        if (!m_pending.empty()) {
            // Bytes leaving is not idleness; a closing connection keeps its short linger limit,
            // as it holds no slot.
            if (!m_closing)
                m_idle.start();
            feed();
            return;
        }
        releaseIfSent();
        if (m_lingerPending && m_socket->bytesToWrite() == 0) {
            m_lingerPending = false;
            shutdownWrite();
            return;
        }
        if (!m_closing) {
            m_idle.start();
            pump();
        }
    }

    void pump()
    {
        // flush() emits bytesWritten synchronously, which comes back here: the outer loop is
        // still answering, and a nested one would answer the next request before this one ends.
        if (m_pumping)
            return;
        m_pumping = true;
        pumpLoop();
        m_pumping = false;
    }

    void pumpLoop()
    {
        while (!m_closing) {
            // The next request is answered once this one is wholly handed over, and not while
            // much of it waits: resumed by bytesWritten.
            if (!m_pending.empty() || m_socket->bytesToWrite() > kOutputHighWater)
                return;
            if (m_offset >= m_inbox.size()) {
                m_inbox = m_socket->read(kReadBufferSize);
                m_offset = 0;
                if (m_inbox.isEmpty())
                    return;
            }
            const size_t used = http_parser_execute(&m_parser, &settings(), m_inbox.constData() + m_offset,
                                                    static_cast<size_t>(m_inbox.size() - m_offset));
            m_offset += static_cast<qsizetype>(used);
            const auto error = static_cast<http_errno>(m_parser.http_errno);
            if (m_ready) {
                m_ready = false;
                if (error == HPE_PAUSED)
                    http_parser_pause(&m_parser, 0);
                // Anything after an upgrade request is another protocol: answer, then close.
                answer(m_keepAlive && !m_parser.upgrade);
                continue;
            }
            if (error != HPE_OK) {
                refuse(m_refusal ? m_refusal : error == HPE_HEADER_OVERFLOW ? 431 : 400);
                return;
            }
        }
    }

    void answer(bool keepAlive)
    {
        HttpRequest request = std::move(m_request);
        m_request = HttpRequest{};
        request.method = http_method_str(static_cast<http_method>(m_parser.method));
        request.peer = m_peer.toString();
        const qsizetype mark = request.target.indexOf('?');
        request.path = mark < 0 ? request.target : request.target.left(mark);
        request.query = mark < 0 ? QByteArray() : request.target.mid(mark + 1);
        const bool head = m_parser.method == HTTP_HEAD;
        const bool http10 = m_parser.http_major == 1 && m_parser.http_minor == 0;

        QPointer<HttpConnection> guard(this);
        HttpReply reply;
        try {
            reply = m_server->m_handler(request);
        } catch (...) {
            reply = m_server->m_refusal(500);
        }
        if (!guard || m_closing)
            return; // the server was stopped while answering
        write(reply, keepAlive, head, http10);
        if (!keepAlive)
            closeGracefully();
    }

    void refuse(int status)
    {
        write(m_server->m_refusal(status), false, false, false);
        closeGracefully();
    }

    void write(const HttpReply& reply, bool keepAlive, bool headOnly, bool http10)
    {
        QByteArray head;
        head.reserve(256);
        head += "HTTP/1.1 ";
        head += QByteArray::number(reply.status);
        head += ' ';
        head += reasonPhrase(reply.status);
        head += "\r\n";
        for (const auto& [name, value] : reply.headers) {
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        }
        // A 204 or 304 answer must not carry Content-Length (RFC 9110, 8.6).
        if (reply.status != 204 && reply.status != 304) {
            head += "Content-Length: ";
            head += QByteArray::number(reply.bodySize());
            head += "\r\n";
        }
        if (!keepAlive)
            head += "Connection: close\r\n";
        else if (http10)
            head += "Connection: keep-alive\r\n";
        head += "\r\n";
        m_socket->write(head);
        if (!headOnly && reply.status != 204 && reply.status != 304) {
            if (!reply.body.isEmpty())
                m_socket->write(reply.body);
            for (const QByteArray& part : reply.moreBody)
                if (!part.isEmpty())
                    m_pending.push_back(part);
            if (!m_pending.empty() && reply.keepAlive)
                m_holding.push_back(reply.keepAlive);
            m_pendingOffset = 0;
            feed();
        }
        m_socket->flush();
        // Qt does not emit bytesWritten from within its own bytesWritten (this answer may be
        // written from there): when flush() took everything, top up again without flushing, so
        // that the socket holds bytes and its next bytesWritten comes from the event loop.
        feed();
        releaseIfSent();
    }

    // Once every byte of the answers has left, the memory their parts pointed into is let go.
    void releaseIfSent()
    {
        if (m_pending.empty() && m_socket->bytesToWrite() == 0)
            m_holding.clear();
    }

    // Tops up the socket from the parts waiting, a slice at a time, until it holds enough to keep
    // the link busy; called again by bytesWritten.
    void feed()
    {
        if (m_feeding)
            return;
        m_feeding = true;
        while (!m_pending.empty() && m_socket->bytesToWrite() < kFeedLowWater) {
            const QByteArray& part = m_pending.front();
            const qsizetype n = std::min(kFeedSlice, part.size() - m_pendingOffset);
            if (m_pendingOffset == 0 && n == part.size())
                m_socket->write(part);
            else
                m_socket->write(QByteArray::fromRawData(part.constData() + m_pendingOffset, n));
            m_pendingOffset += n;
            if (m_pendingOffset == part.size()) {
                m_pending.pop_front();
                m_pendingOffset = 0;
            }
        }
        m_feeding = false;
        // The socket holds what was just written: its bytesWritten comes back here, or, once
        // nothing is pending, resumes the parsing and the closing.
    }

    void closeGracefully()
    {
        m_closing = true;
        m_headDeadline.stop();
        m_bodyWindow.stop();
        if (m_server)
            m_server->retire(this);
        m_idle.setInterval(std::min(m_server->limits().idleTimeout, kLingerLimit));
        m_idle.start();
        if (m_socket->bytesToWrite() == 0 && m_pending.empty())
            shutdownWrite();
        else
            m_lingerPending = true;
    }

    // Half-close: the client sees the end of the answer, we keep reading until it closes.
    void shutdownWrite()
    {
        const qintptr fd = m_socket->socketDescriptor();
        if (fd == -1) {
            drop();
            return;
        }
#ifdef Q_OS_WIN
        ::shutdown(static_cast<SOCKET>(fd), SD_SEND);
#else
        ::shutdown(static_cast<int>(fd), SHUT_WR);
#endif
        m_socket->readAll();
    }

    HttpServer* m_server;
    QTcpSocket* m_socket;
    http_parser m_parser{};
    HttpRequest m_request;
    bool m_lastWasValue = true;
    qsizetype m_headerBytes = 0;
    int m_refusal = 0;
    bool m_ready = false;
    bool m_keepAlive = true;
    QByteArray m_inbox;
    qsizetype m_offset = 0;
    QTimer m_idle;
    QTimer m_headDeadline;
    QTimer m_bodyWindow;
    qsizetype m_windowStart = 0;
    QHostAddress m_peer;
    bool m_closing = false;
    bool m_lingerPending = false;
    bool m_dropped = false;
    bool m_pumping = false;
    bool m_feeding = false;
    // Parts of the answer being sent not yet handed to the socket, and what their raw views need.
    std::deque<QByteArray> m_pending;
    qsizetype m_pendingOffset = 0;
    std::vector<std::shared_ptr<const void>> m_holding;
};

HttpServer::HttpServer(Handler handler, Refusal refusal, QObject* parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_refusal(std::move(refusal))
{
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
    auto* listener = new QTcpServer(this);
    // The kernel's queue of connections not yet accepted, and Qt's of those accepted but waiting
    // for a slot: a burst of connections from several devices waits there instead of being reset.
    listener->setListenBacklogSize(m_limits.acceptQueue);
    if (!listener->listen(QHostAddress::AnyIPv4, static_cast<quint16>(port))) {
        const QString reason = listener->errorString();
        delete listener;
        throw BridgeError(reason);
    }
    listener->setMaxPendingConnections(m_limits.acceptQueue);
    m_listener = listener;
    connect(listener, &QTcpServer::newConnection, this, [this] { adoptPending(); });
}

void HttpServer::stop()
{
    if (m_listener) {
        m_listener->close(); // also deletes the connections still waiting for a slot
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    std::vector<HttpConnection*> open = std::exchange(m_connections, {});
    const std::vector<HttpConnection*> closing = std::exchange(m_closing, {});
    open.insert(open.end(), closing.begin(), closing.end());
    for (HttpConnection* connection : open) {
        connection->detach();
        connection->drop();
    }
}

int HttpServer::connectionCount(const QHostAddress& peer) const
{
    return static_cast<int>(std::count_if(m_connections.begin(), m_connections.end(),
                                          [&](const HttpConnection* c) { return c->peer() == peer; }));
}

bool HttpServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

quint16 HttpServer::serverPort() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

// Beyond the bound, accepted sockets wait in the listener's queue (and further ones in the
// kernel's backlog) until a connection ends. A socket from a device that already holds its share
// of the slots is closed when its turn comes instead of taking one more.
void HttpServer::adoptPending()
{
    while (m_listener && static_cast<int>(m_connections.size()) < m_limits.maxConnections
           && m_listener->hasPendingConnections()) {
        QTcpSocket* socket = m_listener->nextPendingConnection();
        if (!socket)
            break;
        if (connectionCount(socket->peerAddress()) >= m_limits.maxConnectionsPerAddress) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_connections.push_back(new HttpConnection(this, socket));
    }
}

void HttpServer::release(HttpConnection* connection)
{
    std::erase(m_connections, connection);
    std::erase(m_closing, connection);
    adoptPending();
}

void HttpServer::retire(HttpConnection* connection)
{
    const auto it = std::find(m_connections.begin(), m_connections.end(), connection);
    if (it == m_connections.end())
        return;
    m_connections.erase(it);
    m_closing.push_back(connection);
    adoptPending();
}

} // namespace mervantole

#include "moc_http_server.cpp"
