#pragma once

// A small HTTP/1.1 server on QTcpServer for the phone API. Parsing is Debian's http-parser; what
// a request means is decided by a pure handler (HttpRequest in, HttpReply out) so that it can be
// tested without sockets. Qt's own QHttpServer is not used: it rewrites the request target before
// a handler sees it, reads bodies whole without a limit and ignores "Connection: close".

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace mervantole {

using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;  // "GET", "POST"...
    QByteArray target;  // the request target exactly as received
    QByteArray path;    // the target up to the first "?", not decoded
    QByteArray query;   // the target after the first "?", not decoded
    HttpHeaders headers; // in the order received, names as sent
    QByteArray body;
    QString peer;        // the client's address, as text ("192.168.1.20")

    // The first header of that name, compared without regard to case; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

struct HttpReply {
    int status = 200;
    HttpHeaders headers; // Content-Length and Connection are added by the server
    QByteArray body;
    // Further parts of the body, sent after `body` in this order as the socket drains: a stored
    // answer of many megabytes is handed over as it is held, never copied into one buffer. A part
    // may be a raw view (QByteArray::fromRawData) of memory that `keepAlive` owns; the connection
    // holds `keepAlive` until every byte of it has left.
    std::vector<QByteArray> moreBody;
    std::shared_ptr<const void> keepAlive;

    qsizetype bodySize() const;
    // The body in one piece (tests, small answers).
    QByteArray wholeBody() const;

    void setHeader(const QByteArray& name, const QByteArray& value);
    QByteArray header(const QByteArray& name) const;
};

// The reason phrase written after the status code.
QByteArray reasonPhrase(int status);

class HttpConnection;

class HttpServer : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;
    // Builds the answer to a request refused by the connection layer itself (400, 408, 413, 431).
    using Refusal = std::function<HttpReply(int status)>;

    struct Limits {
        qsizetype maxHeaderBytes = 16 * 1024; // request line and header fields
        qsizetype maxBodyBytes = 1024 * 1024;
        int maxConnections = 64;
        // One device gets at most this share of the slots; its further connections are closed at
        // once, so that it cannot keep the phone out by holding every slot.
        int maxConnectionsPerAddress = 16;
        // Accepted connections waiting for a slot (beyond them, the kernel's queue).
        int acceptQueue = 128;
        std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
        // From the first byte of a request to the end of its headers, however they trickle in.
        std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
        // A body must bring at least this many bytes in each window, or the request is refused.
        qint64 minBodyBytesPerWindow = 10 * 1024;
        std::chrono::milliseconds bodyWindow = std::chrono::seconds(10);
    };

    HttpServer(Handler handler, Refusal refusal, QObject* parent = nullptr);
    ~HttpServer() override;

    void setLimits(const Limits& limits);
    const Limits& limits() const { return m_limits; }

    // Stops first, then listens on every IPv4 interface; throws BridgeError with the socket's
    // error text when the port cannot be bound.
    void listen(int port);
    // Closes the listener and drops every open connection at once.
    void stop();
    bool isListening() const;
    quint16 serverPort() const;
    int connectionCount() const { return static_cast<int>(m_connections.size()); }
    int connectionCount(const QHostAddress& peer) const;

private:
    friend class HttpConnection;
    void adoptPending();
    void release(HttpConnection* connection);
    // A closing connection no longer holds a slot while it lingers.
    void retire(HttpConnection* connection);

    Handler m_handler;
    Refusal m_refusal;
    Limits m_limits;
    QTcpServer* m_listener = nullptr;
    std::vector<HttpConnection*> m_connections; // those holding a slot
    std::vector<HttpConnection*> m_closing;     // answered and lingering, no slot
};

} // namespace mervantole
