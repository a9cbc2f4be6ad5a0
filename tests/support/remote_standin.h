#pragma once

// A stand-in for the maker's remote server: a small HTTP/1.1 server on 127.0.0.1, plain or over
// TLS with the self-signed certificate of tests/data, that records every request it receives and
// answers each path as the test set it up.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <chrono>
#include <map>
#include <utility>

class QTcpServer;
class QTcpSocket;

namespace testsupport {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

struct RecordedRequest {
    QByteArray method;
    QByteArray path; // the request target as sent, query included
    HeaderList headers;
    QByteArray body;

    // The value of a header by case-insensitive name; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

struct StandinAnswer {
    int status = 200;
    HeaderList headers; // Content-Length is added unless given here
    QByteArray body;
    // Silence before anything of the answer is sent.
    std::chrono::milliseconds delay{0};
    // When set, the status line and headers go at once and the body follows one byte per interval.
    std::chrono::milliseconds trickle{0};

    // An answer with "Content-Type: application/json" (no charset).
    static StandinAnswer json(int status, const QByteArray& body);
};

class RemoteStandin : public QObject {
    Q_OBJECT

public:
    enum class Transport { Http, Https };

    explicit RemoteStandin(Transport transport = Transport::Http, QObject* parent = nullptr);
    ~RemoteStandin() override;

    // Listens on 127.0.0.1 on a free port; false when that fails.
    bool start();
    quint16 port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
    QString url() const;

    // The answer for a path (compared without the query); unknown paths get a 404 with a detail.
    void setAnswer(const QByteArray& path, StandinAnswer answer);
    void setAnswer(const QByteArray& path, int status, HeaderList headers, QByteArray body,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    QList<RecordedRequest> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    // Spins the event loop until at least count requests were received or the limit passed.
    bool waitForRequests(int count, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The certificate the HTTPS stand-in presents (for 127.0.0.1 and localhost) and its key.
    static QSslCertificate certificate();
    static QSslKey privateKey();

private:
    void _accept();
    void _read(QTcpSocket* socket);
    void _answer(QTcpSocket* socket, const RecordedRequest& request);

    Transport m_transport;
    QTcpServer* m_server = nullptr;
    std::map<QByteArray, StandinAnswer> m_answers;
    QList<RecordedRequest> m_requests;
};

} // namespace testsupport
