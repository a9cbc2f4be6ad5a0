#pragma once

#include "lan/http_server.h"

#include <QFuture>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <http_parser.h>

#include <deque>
#include <memory>

namespace mervantole {

// One accepted socket, read and written by the server itself (not through QTcpSocket): it reads
// only when it wants a request, so a connection waiting for a slot or sending an answer holds no
// more than the kernel does, and the end of the client's data (a half-close after the request) is
// not taken for a disconnect. It feeds http-parser, answers each complete request in arrival
// order, and closes on "Connection: close", on a refusal, on idleness, or when the server stops.
class HttpConnection : public QObject {
public:
    HttpConnection(HttpServer* server, qintptr descriptor, const QHostAddress& peer);

    ~HttpConnection() override;

    // A slot is free: requests are read from now on.
    void activate();

    // Ends the connection now, without flushing, and gives its place back to the server.
    void drop();

    // Used by stop(): the server forgets its connections itself.
    void detach() { m_server = nullptr; }
    const QHostAddress& peer() const { return m_peer; }
    bool hasSlot() const { return m_slot; }
    void leaveSlot() { m_slot = false; }
    // Its last answer is sent and its sending side shut: only courtesy keeps it open.
    bool lingering() const { return m_state == State::Lingering; }
    bool sendsFrom(const void* key) const { return m_answerKey == key && key != nullptr; }

private:
    enum class State { Waiting, Serving, Closing, Lingering };
    static const http_parser_settings& settings();
    static HttpConnection* self(http_parser* p) { return static_cast<HttpConnection*>(p->data); }

    int onMessageBegin();

    // Counts the request line and header block as they come, so an endless header section is
    // refused long before http-parser's own 80 KiB ceiling.
    int countHeaderBytes(size_t n);
    int onUrl(const char* at, size_t n);
    int onField(const char* at, size_t n);
    int onValue(const char* at, size_t n);
    int onHeadersComplete();
    int onBody(const char* at, size_t n);
    int onMessageComplete();
    void tooSlow();

    // Each window of the body must bring its share of bytes: a client that sends one byte now
    // and then is refused, one that sends steadily (even slowly on a poor Wi-Fi) is not.
    void checkBodyRate();
    void onReadable();
    void onWritable();
    void pump();
    void pumpLoop();
    void answer(bool keepAlive);
    void send(const HttpReply& reply, bool keepAlive, bool head, bool http10);

    // The time it takes is the server's, not the client's: no idle limit meanwhile. A watcher
    // owned by the connection: when the connection goes first, the reply is simply dropped.
    void awaitReply(const QFuture<HttpReply>& later, bool keepAlive, bool head, bool http10);
    void refuse(int status);

    // No further request is read: the slot goes to a waiting connection while the answer leaves.
    void closeAfterSending();
    void write(const HttpReply& reply, bool keepAlive, bool headOnly, bool http10);

    // Hands the kernel what it takes now, straight from the parts; the rest goes when the socket
    // is writable again. Ends with the answer: the next request is read, or the connection closes.
    void flush();
    void releaseAnswer();

    // Half-close: the client sees the end of the answer; what it still sends is read and thrown
    // away until it closes, for a short while. A client that closed its side first sends nothing
    // more, but the connection still waits there instead of closing at once: the last bytes
    // handed to the system may not have left yet, and Wine drops what is still queued when the
    // socket is closed (Windows sends it on).
    void linger();

    HttpServer* m_server;
    qintptr m_descriptor;
    QHostAddress m_peer;
    QSocketNotifier m_readable;
    QSocketNotifier m_writable;
    State m_state = State::Waiting;
    bool m_slot = false;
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
    QTimer m_sendDeadline;
    qsizetype m_windowStart = 0;
    bool m_peerDone = false;
    bool m_dropped = false;
    bool m_pumping = false;
    bool m_awaiting = false; // an answer worked out elsewhere is awaited
    // What is still to be sent, in order (raw views into `m_holding` among them), and how far the
    // first part has gone.
    std::deque<QByteArray> m_out;
    qsizetype m_outOffset = 0;
    std::shared_ptr<const void> m_holding;
    const void* m_answerKey = nullptr;
};

} // namespace mervantole
