#pragma once

// A small HTTP/1.1 server on QTcpServer for the phone API. Parsing is Debian's http-parser; what
// a request means is decided by a pure handler (HttpRequest in, HttpReply out) so that it can be
// tested without sockets. Qt's own QHttpServer is not used: it rewrites the request target before
// a handler sees it, reads bodies whole without a limit and ignores "Connection: close".

#include <QByteArray>
#include <QFuture>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class QTimer;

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
    // What `keepAlive` holds, in bytes: counted against the memory that answers being sent may
    // keep alive (Limits::maxAnswerBytes).
    qint64 keepAliveBytes = 0;
    // An answer that another thread is still working out (a change that must be committed before
    // it is confirmed): when set, the rest of this reply is unused, the connection reads nothing
    // more and waits for the future's reply, then sends it as any other. The future must always
    // bring a reply (never an exception). The server's loop goes on serving the others meanwhile.
    std::shared_ptr<QFuture<HttpReply>> later;

    qsizetype bodySize() const;
    // The body in one piece (tests, small answers).
    QByteArray wholeBody() const;

    void setHeader(const QByteArray& name, const QByteArray& value);
    QByteArray header(const QByteArray& name) const;
};

// The reason phrase written after the status code.
QByteArray reasonPhrase(int status);

class HttpConnection;
class HttpListener;

class HttpServer : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;
    // Builds the answer to a request refused by the connection layer itself (400, 408, 413, 431).
    using Refusal = std::function<HttpReply(int status)>;

    struct Limits {
        qsizetype maxHeaderBytes = 16 * 1024; // request line and header fields
        qsizetype maxBodyBytes = 1024 * 1024;
        // Connections served at once (read, parsed, answered); further ones wait for a slot,
        // unread, and so do connections whose answer is sent and that are closing.
        int maxConnections = 64;
        // One device holds at most this many connections in any state (served, waiting, closing):
        // a further one first takes the place of its oldest connection that is only lingering
        // after its last answer, else it is closed at once. It cannot keep the phone out.
        int maxConnectionsPerAddress = 16;
        // Every connection the server holds, whatever its state and address: the same rule. Well
        // below the usual limit of 1,024 open files, which the database and the program need too.
        int maxHeldConnections = 512;
        // The kernel's queue of connections not yet accepted.
        int acceptQueue = 128;
        std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
        // From the first byte of a request to the end of its headers, however they trickle in.
        std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
        // A body must bring at least this many bytes in each window, or the request is refused.
        qint64 minBodyBytesPerWindow = 10 * 1024;
        std::chrono::milliseconds bodyWindow = std::chrono::seconds(10);
        // An answer is sent as long as the client takes some of it within this time (renewed by
        // every byte that leaves), whether the connection stays open or closes after it.
        std::chrono::milliseconds sendTimeout = std::chrono::seconds(60);
        // The memory that answers being sent keep alive (stored answers of the snapshots and
        // records they come from, and answers of their own). Beyond it, the connections sending
        // from the oldest of them are closed before their answer's end, so that slow readers
        // cannot pile up old snapshots.
        qint64 maxAnswerBytes = 128 * 1024 * 1024;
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
    // Every connection held, in any state.
    int connectionCount() const { return static_cast<int>(m_held.size()); }
    int connectionCount(const QHostAddress& peer) const;
    // True while accepting waits for a descriptor to be free again (the system had none left).
    bool acceptingPaused() const { return m_acceptPaused; }
    // The memory answers being sent keep alive now (see Limits::maxAnswerBytes).
    qint64 answerBytes() const { return m_answerBytes; }

private:
    friend class HttpConnection;
    friend class HttpListener;
    void accept(qintptr descriptor);
    // Makes room for one more connection of that address: false when there is none to make.
    bool makeRoom(const QHostAddress& peer);
    void activateWaiting();
    void release(HttpConnection* connection);
    // The connection no longer needs a slot: its answer is written and it closes after it.
    void retire(HttpConnection* connection);
    void onAcceptError();
    // Answer memory: a connection starts or stops sending from memory known by `key`.
    void holdAnswer(const void* key, qint64 bytes);
    void releaseAnswer(const void* key);
    void enforceAnswerBudget();

    struct HeldAnswer {
        qint64 bytes = 0;
        int holders = 0;
        quint64 order = 0;
    };

    Handler m_handler;
    Refusal m_refusal;
    Limits m_limits;
    HttpListener* m_listener = nullptr;
    std::vector<HttpConnection*> m_held;      // every connection, oldest first
    std::deque<HttpConnection*> m_waiting;    // accepted, waiting for a slot, oldest first
    int m_active = 0;                          // connections holding a slot
    bool m_acceptPaused = false;
    QTimer* m_resumeTimer = nullptr;
    std::map<const void*, HeldAnswer> m_answers;
    qint64 m_answerBytes = 0;
    quint64 m_answerOrder = 0;
};

} // namespace mervantole
