#include "lan/http_connection.h"

#include "lan/raw_socket.h"

#include <QFutureWatcher>
#include <QPointer>

#include <algorithm>
#include <array>
#include <climits>

namespace mervantole {

namespace {

// What is read from a socket at once. Nothing is read while an answer is being sent or while the
// connection waits for a slot: the kernel's buffers fill and TCP pushes back on the client.
constexpr qsizetype kReadChunk = 64 * 1024;
// After the last answer on a closing connection, what the client still sends is read and thrown
// away for a moment: closing with unread bytes makes the kernel reset the connection, and the
// client would then lose the answer we just wrote (typically a 413 while it is still sending).
constexpr std::chrono::milliseconds kLingerLimit = std::chrono::seconds(5);
// The answer's parts are handed to the kernel straight from where they are held (a stored answer
// is never copied per connection), this much at a time.
constexpr qsizetype kSendSlice = 1024 * 1024;

} // namespace

HttpConnection::HttpConnection(HttpServer* server, qintptr descriptor, const QHostAddress& peer)
    : QObject(server)
    , m_server(server)
    , m_descriptor(descriptor)
    , m_peer(peer)
    , m_readable(descriptor, QSocketNotifier::Read, this)
    , m_writable(descriptor, QSocketNotifier::Write, this)
{
    makeNonBlocking(descriptor);
    // An answer leaves in two writes (head, then body): with Nagle's algorithm the body's
    // last short segment waits for the client's delayed ACK of the head, 40 ms on Linux, for
    // every answer that fits in a few segments (most gzip answers). nginx's tcp_nodelay.
    setNoDelay(descriptor);
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    connect(&m_readable, &QSocketNotifier::activated, this, [this] { onReadable(); });
    connect(&m_writable, &QSocketNotifier::activated, this, [this] { onWritable(); });
    http_parser_init(&m_parser, HTTP_REQUEST);
    m_parser.data = this;

    const HttpServer::Limits& limits = m_server->limits();
    // Waiting for a slot, idle between requests, lingering: each has its time limit.
    m_idle.setSingleShot(true);
    m_idle.setInterval(limits.idleTimeout);
    connect(&m_idle, &QTimer::timeout, this, [this] { drop(); });
    // A request head that trickles in, or a body that crawls, holds a slot: both are cut short.
    m_headDeadline.setSingleShot(true);
    m_headDeadline.setInterval(limits.headerTimeout);
    connect(&m_headDeadline, &QTimer::timeout, this, [this] { tooSlow(); });
    m_bodyWindow.setInterval(limits.bodyWindow);
    connect(&m_bodyWindow, &QTimer::timeout, this, [this] { checkBodyRate(); });
    // Renewed by every byte that leaves: a client that stops reading is let go.
    m_sendDeadline.setSingleShot(true);
    m_sendDeadline.setInterval(limits.sendTimeout);
    connect(&m_sendDeadline, &QTimer::timeout, this, [this] { drop(); });
    m_idle.start();
}

HttpConnection::~HttpConnection()
{
    if (m_descriptor != -1)
        closeRawSocket(m_descriptor);
}

// A slot is free: requests are read from now on.
void HttpConnection::activate()
{
    if (m_dropped)
        return;
    m_state = State::Serving;
    m_slot = true;
    m_idle.start();
    // Bytes may already be waiting in the kernel: read them without waiting for a notice.
    QTimer::singleShot(0, this, [this] { pump(); });
}

// Ends the connection now, without flushing, and gives its place back to the server.
void HttpConnection::drop()
{
    if (m_dropped)
        return;
    m_dropped = true;
    m_idle.stop();
    m_headDeadline.stop();
    m_bodyWindow.stop();
    m_sendDeadline.stop();
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    closeRawSocket(m_descriptor);
    m_descriptor = -1;
    m_out.clear();
    releaseAnswer();
    if (m_server)
        m_server->release(this);
    deleteLater();
}

const http_parser_settings& HttpConnection::settings()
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

int HttpConnection::onMessageBegin()
{
    m_request = HttpRequest{};
    m_headerBytes = 0;
    m_lastWasValue = true;
    m_headDeadline.start();
    return 0;
}

// Counts the request line and header block as they come, so an endless header section is
// refused long before http-parser's own 80 KiB ceiling.
int HttpConnection::countHeaderBytes(size_t n)
{
    m_headerBytes += static_cast<qsizetype>(n);
    if (m_headerBytes > m_server->limits().maxHeaderBytes) {
        m_refusal = 431;
        return 1;
    }
    return 0;
}

int HttpConnection::onUrl(const char* at, size_t n)
{
    if (m_request.target.isEmpty())
        m_headerBytes += 16; // method, version, spaces and line end
    m_request.target.append(at, static_cast<qsizetype>(n));
    return countHeaderBytes(n);
}

int HttpConnection::onField(const char* at, size_t n)
{
    if (m_lastWasValue) {
        m_request.headers.emplace_back();
        m_headerBytes += 4; // ": " and the line end
    }
    m_lastWasValue = false;
    m_request.headers.back().first.append(at, static_cast<qsizetype>(n));
    return countHeaderBytes(n);
}

int HttpConnection::onValue(const char* at, size_t n)
{
    m_lastWasValue = true;
    m_request.headers.back().second.append(at, static_cast<qsizetype>(n));
    return countHeaderBytes(n);
}

int HttpConnection::onHeadersComplete()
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
        && m_request.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0)
        m_out.push_back(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
    if (bodyExpected) {
        m_windowStart = 0;
        m_bodyWindow.start();
    }
    return 0;
}

int HttpConnection::onBody(const char* at, size_t n)
{
    // Chunked bodies have no declared length: the limit is checked as they grow.
    if (m_request.body.size() + static_cast<qsizetype>(n) > m_server->limits().maxBodyBytes) {
        m_refusal = 413;
        return 1;
    }
    m_request.body.append(at, static_cast<qsizetype>(n));
    return 0;
}

int HttpConnection::onMessageComplete()
{
    m_bodyWindow.stop();
    m_ready = true;
    m_keepAlive = http_should_keep_alive(&m_parser) != 0;
    // Stop right after this message: it is answered before the next pipelined one is parsed,
    // and nothing after a closing request is parsed at all.
    http_parser_pause(&m_parser, 1);
    return 0;
}

void HttpConnection::tooSlow()
{
    if (m_state != State::Serving)
        return;
    m_bodyWindow.stop();
    m_headDeadline.stop();
    refuse(408);
}

// Each window of the body must bring its share of bytes: a client that sends one byte now
// and then is refused, one that sends steadily (even slowly on a poor Wi-Fi) is not.
void HttpConnection::checkBodyRate()
{
    const qsizetype received = m_request.body.size();
    if (received - m_windowStart < m_server->limits().minBodyBytesPerWindow) {
        tooSlow();
        return;
    }
    m_windowStart = received;
}

void HttpConnection::onReadable()
{
    if (m_dropped)
        return;
    if (m_state == State::Lingering) {
        // Thrown away until the client closes or the linger time is over.
        std::array<char, 16 * 1024> sink{};
        for (;;) {
            const qint64 n = receiveSome(m_descriptor, sink.data(), static_cast<qsizetype>(sink.size()));
            if (n == -1)
                return;
            if (n <= 0) {
                drop();
                return;
            }
        }
    }
    pump();
}

void HttpConnection::onWritable()
{
    if (m_dropped)
        return;
    flush();
    if (!m_dropped && m_out.empty() && m_state == State::Serving)
        pump();
}

void HttpConnection::pump()
{
    // An answer written from within the loop comes back here once sent: the outer loop is
    // still answering, and a nested one would answer the next request before this one ends.
    if (m_pumping || m_dropped)
        return;
    m_pumping = true;
    pumpLoop();
    m_pumping = false;
}

void HttpConnection::pumpLoop()
{
    while (m_state == State::Serving && !m_dropped) {
        // An answer worked out elsewhere comes first: nothing more is read until it is sent.
        if (m_awaiting) {
            m_readable.setEnabled(false);
            return;
        }
        // The next request is read once this answer has wholly left: until then the client's
        // bytes stay in the kernel. Resumed by flush().
        if (!m_out.empty()) {
            m_readable.setEnabled(false);
            return;
        }
        if (m_offset >= m_inbox.size()) {
            if (m_peerDone) {
                drop(); // everything the client sent is answered and every answer has left
                return;
            }
            m_inbox.resize(kReadChunk);
            const qint64 n = receiveSome(m_descriptor, m_inbox.data(), kReadChunk);
            m_offset = 0;
            if (n == -1) {
                m_inbox.clear();
                m_readable.setEnabled(true);
                return;
            }
            if (n == -2) {
                drop();
                return;
            }
            m_inbox.resize(n);
            if (n == 0) {
                // The client has finished sending (a half-close is allowed after a request):
                // what it asked is still answered in full.
                m_peerDone = true;
                m_readable.setEnabled(false);
                continue;
            }
            m_idle.start();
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
        if (!m_out.empty())
            flush(); // an interim "100 Continue"
    }
}

void HttpConnection::answer(bool keepAlive)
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
    if (!guard || m_dropped || m_state != State::Serving)
        return; // the server was stopped while answering
    if (reply.later) {
        awaitReply(*reply.later, keepAlive, head, http10);
        return;
    }
    send(reply, keepAlive, head, http10);
}

void HttpConnection::send(const HttpReply& reply, bool keepAlive, bool head, bool http10)
{
    if (!keepAlive)
        closeAfterSending();
    write(reply, keepAlive, head, http10);
}

// The time it takes is the server's, not the client's: no idle limit meanwhile. A watcher
// owned by the connection: when the connection goes first, the reply is simply dropped.
void HttpConnection::awaitReply(const QFuture<HttpReply>& later, bool keepAlive, bool head, bool http10)
{
    m_awaiting = true;
    m_idle.stop();
    m_readable.setEnabled(false);
    auto* watcher = new QFutureWatcher<HttpReply>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, keepAlive, head, http10] {
        watcher->deleteLater();
        m_awaiting = false;
        if (m_dropped || m_state != State::Serving)
            return;
        HttpReply reply;
        try {
            reply = watcher->result();
        } catch (...) {
            reply = m_server ? m_server->m_refusal(500) : HttpReply{};
        }
        send(reply, keepAlive, head, http10);
        // Requests the client sent meanwhile (pipelined) are waiting in the inbox.
        if (!m_dropped && m_state == State::Serving && m_out.empty())
            pump();
    });
    watcher->setFuture(later);
}

void HttpConnection::refuse(int status)
{
    closeAfterSending();
    write(m_server->m_refusal(status), false, false, false);
}

// No further request is read: the slot goes to a waiting connection while the answer leaves.
void HttpConnection::closeAfterSending()
{
    m_state = State::Closing;
    m_headDeadline.stop();
    m_bodyWindow.stop();
    m_readable.setEnabled(false);
    if (m_server)
        m_server->retire(this);
}

void HttpConnection::write(const HttpReply& reply, bool keepAlive, bool headOnly, bool http10)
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
    const bool withBody = reply.status != 204 && reply.status != 304;
    if (withBody) {
        head += "Content-Length: ";
        head += QByteArray::number(reply.bodySize());
        head += "\r\n";
    }
    if (!keepAlive)
        head += "Connection: close\r\n";
    else if (http10)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
    const bool small = reply.moreBody.empty() && reply.body.size() < 16 * 1024;
    if (small && withBody && !headOnly)
        head += reply.body;
    m_out.push_back(std::move(head));
    if (withBody && !headOnly && !small) {
        if (!reply.body.isEmpty())
            m_out.push_back(reply.body);
        for (const QByteArray& part : reply.moreBody)
            if (!part.isEmpty())
                m_out.push_back(part);
        // The memory the parts point into is held, and counted, until every byte has left.
        m_holding = reply.keepAlive;
        m_answerKey = reply.keepAlive ? reply.keepAlive.get() : static_cast<const void*>(m_out.back().constData());
        if (m_server)
            m_server->holdAnswer(m_answerKey, reply.keepAlive ? reply.keepAliveBytes : reply.bodySize());
        if (m_dropped)
            return;
    }
    m_outOffset = 0;
    flush();
}

// Hands the kernel what it takes now, straight from the parts; the rest goes when the socket
// is writable again. Ends with the answer: the next request is read, or the connection closes.
void HttpConnection::flush()
{
    bool progress = false;
    while (!m_out.empty()) {
        const QByteArray& part = m_out.front();
        const qsizetype size = std::min(kSendSlice, part.size() - m_outOffset);
        const qint64 n = sendSome(m_descriptor, part.constData() + m_outOffset, size);
        if (n == -2) {
            drop();
            return;
        }
        if (n == -1)
            break;
        progress = progress || n > 0;
        m_outOffset += n;
        if (m_outOffset == part.size()) {
            m_out.pop_front();
            m_outOffset = 0;
        }
    }
    if (!m_out.empty()) {
        m_writable.setEnabled(true);
        m_idle.stop();
        if (progress || !m_sendDeadline.isActive())
            m_sendDeadline.start();
        return;
    }
    m_writable.setEnabled(false);
    m_sendDeadline.stop();
    releaseAnswer();
    if (m_state == State::Closing) {
        linger();
    } else if (m_state == State::Serving) {
        m_idle.start();
        if (!m_peerDone)
            m_readable.setEnabled(true);
    }
}

void HttpConnection::releaseAnswer()
{
    if (m_answerKey && m_server)
        m_server->releaseAnswer(m_answerKey);
    m_answerKey = nullptr;
    m_holding.reset();
}

// Half-close: the client sees the end of the answer; what it still sends is read and thrown
// away until it closes, for a short while. A client that closed its side first sends nothing
// more, but the connection still waits there instead of closing at once: the last bytes
// handed to the system may not have left yet, and Wine drops what is still queued when the
// socket is closed (Windows sends it on).
void HttpConnection::linger()
{
    shutdownSending(m_descriptor);
    m_state = State::Lingering;
    m_idle.setInterval(std::min(m_server ? m_server->limits().idleTimeout : kLingerLimit, kLingerLimit));
    m_idle.start();
    m_readable.setEnabled(!m_peerDone);
}

} // namespace mervantole
