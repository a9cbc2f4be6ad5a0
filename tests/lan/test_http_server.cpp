// The connection layer against hostile clients on 127.0.0.1: what a connection may hold before it
// is served, how many the server holds in all, what it does without descriptors, how an answer
// leaves (slowly read, after "Connection: close", HTTP/1.0 or a half-close) and how much memory
// slow readers may keep alive.

#include "lan/http_server.h"
#include "test_support.h"

#include <QHostAddress>
#include <QPromise>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif
#ifdef Q_OS_LINUX
#include "descriptor_limit.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace mervantole;
using testsupport::waitUntil;

namespace {

// The connection layer's own refusals: the status alone.
HttpReply statusOnly(int status)
{
    HttpReply reply;
    reply.status = status;
    return reply;
}

// A server whose "/big" answer is `big` bytes sent from memory that `current` keeps alive, and
// whose other paths answer their own path.
struct BigServer {
    explicit BigServer(qsizetype size, HttpServer::Limits limits = {})
        : current(std::make_shared<std::string>(static_cast<std::size_t>(size), 'x'))
        , server(
              [this](const HttpRequest& request) {
                  HttpReply reply;
                  if (request.path == "/big") {
                      reply.body = "<";
                      reply.moreBody = {QByteArray::fromRawData(current->data(), static_cast<qsizetype>(current->size())),
                                        ">"};
                      reply.keepAlive = current;
                      reply.keepAliveBytes = static_cast<qint64>(current->size());
                  } else {
                      reply.body = request.path;
                  }
                  return reply;
              },
              statusOnly)
    {
        server.setLimits(limits);
        server.listen(0);
    }
    std::shared_ptr<std::string> current;
    HttpServer server;
};

// A client that reads at its own pace: nothing until told, then a slice per tick. Its small
// receive window makes the server's side, not the kernel, hold the rest of the answer.
class Reader {
public:
    Reader(quint16 port, const QHostAddress& from = QHostAddress())
    {
        m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 32 * 1024);
        m_socket.setReadBufferSize(64 * 1024);
        if (!from.isNull())
            m_socket.bind(from);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        // What arrived before the end is still read.
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { finish(); });
        QObject::connect(&m_socket, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError) { finish(); });
        QObject::connect(&m_tick, &QTimer::timeout, [this] { m_received += m_socket.read(m_slice).size(); });
        EXPECT_TRUE(waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState || m_closed; }));
    }
    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // Reads `slice` bytes every `every` milliseconds.
    void readSlowly(qint64 slice, int every)
    {
        m_slice = slice;
        m_tick.start(every);
    }
    void readAll()
    {
        m_socket.setReadBufferSize(0);
        readSlowly(64 * 1024 * 1024, 1);
    }
    qint64 received() const { return m_received; }
    bool closed() const { return m_closed; }
    QTcpSocket& socket() { return m_socket; }

private:
    void finish()
    {
        m_received += m_socket.readAll().size();
        m_closed = true;
    }

    QTcpSocket m_socket;
    QTimer m_tick;
    qint64 m_slice = 0;
    qint64 m_received = 0;
    bool m_closed = false;
};

// The answer's head, up to its blank line: 200 and Content-Length.
qint64 headSize(qsizetype body)
{
    return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body) + "\r\n\r\n").size();
}

TEST(HttpSending, AnAnswerReadSlowlyArrivesWholeHoweverTheConnectionEnds)
{
    HttpServer::Limits limits;
    // Much shorter than the whole transfer; each slice leaves well within it.
    limits.sendTimeout = std::chrono::seconds(1);
    limits.idleTimeout = std::chrono::seconds(1);
    BigServer big(8 * 1024 * 1024, limits);
    const qint64 body = static_cast<qint64>(big.current->size()) + 2;
    struct Case {
        const char* name;
        QByteArray request;
        bool halfClose;
        qint64 extraHead; // "Connection: close\r\n"
    };
    const std::vector<Case> cases = {
        {"keep-alive", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", false, 0},
        {"Connection: close", "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, 19},
        {"HTTP/1.0", "GET /big HTTP/1.0\r\n\r\n", false, 19},
        {"half-close", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", true, 0},
    };
    for (const Case& c : cases) {
#ifdef Q_OS_WIN
        if (c.halfClose && testsupport::underWine()) {
            // Under Wine this case stops 45 KB short of the end and nothing moves after, whether
            // the server closes at once or lingers after its own shutdown: Wine's sockets after a
            // shutdown of their sending side, not the server. It runs on Linux (and Windows), and
            // the installed program under Wine serves a half-closing Linux client whole (the
            // end-to-end run of tests/windows/wine_tests.py).
            std::cout << "[ skipped  ] half-close under Wine" << std::endl;
            continue;
        }
#endif
        Reader reader(big.server.serverPort());
        reader.send(c.request);
        if (c.halfClose) {
            // The client says it has nothing more to send, and goes on reading (RFC 9112, 9.6).
#ifdef Q_OS_WIN
            ::shutdown(static_cast<SOCKET>(reader.socket().socketDescriptor()), SD_SEND);
#else
            ::shutdown(static_cast<int>(reader.socket().socketDescriptor()), SHUT_WR);
#endif
        }
        reader.readSlowly(32 * 1024, 10); // at most 3.2 MB/s: over 2.5 s for the whole answer
        const qint64 expected = headSize(body) + c.extraHead + body;
        EXPECT_TRUE(waitUntil([&] { return reader.received() >= expected || reader.closed(); }, std::chrono::seconds(120)))
            << c.name;
        EXPECT_EQ(reader.received(), expected) << c.name;
        std::cout << "[ figures  ] " << c.name << ": " << reader.received() << " of " << expected << " bytes"
                  << std::endl;
    }

    // A client that stops reading is let go once the send time limit passes without progress.
    Reader stalled(big.server.serverPort());
    stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return big.server.connectionCount() == 0; }, std::chrono::seconds(30)));
}

// An answer another thread works out (a change being committed) holds back its own connection
// only: the others are served meanwhile, the requests sent after it on its connection are answered
// after it and in order, and a connection that goes, or a server that stops, before the answer is
// ready leaves nothing behind.
TEST(HttpSending, AnAnswerWorkedOutElsewhereHoldsBackItsConnectionOnly)
{
    std::vector<std::shared_ptr<QPromise<HttpReply>>> pending;
    auto server = std::make_unique<HttpServer>(
        [&](const HttpRequest& request) {
            HttpReply reply;
            if (request.path == "/later") {
                auto promise = std::make_shared<QPromise<HttpReply>>();
                promise->start();
                reply.later = std::make_shared<QFuture<HttpReply>>(promise->future());
                pending.push_back(promise);
            } else {
                reply.body = request.path;
            }
            return reply;
        },
        statusOnly);
    server->listen(0);
    const quint16 port = server->serverPort();
    auto finish = [&](std::size_t which, const QByteArray& body) {
        HttpReply reply;
        reply.body = body;
        pending[which]->addResult(reply);
        pending[which]->finish();
    };
    auto answered = [](QTcpSocket& socket, QByteArray& received, const QByteArray& end) {
        return waitUntil([&] {
            received += socket.readAll();
            return received.endsWith(end);
        });
    };

    QTcpSocket waiting;
    waiting.connectToHost(QHostAddress::LocalHost, port);
    waiting.write("GET /later HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return pending.size() == 1; }));

    QTcpSocket other;
    other.connectToHost(QHostAddress::LocalHost, port);
    other.write("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray otherReceived;
    EXPECT_TRUE(answered(other, otherReceived, "/other"));
    QByteArray received = waiting.readAll();
    EXPECT_TRUE(received.isEmpty()) << received.toStdString();

    finish(0, "ready");
    EXPECT_TRUE(answered(waiting, received, "/after"));
    EXPECT_EQ(received.count("HTTP/1.1 200"), 2);
    EXPECT_LT(received.indexOf("ready"), received.indexOf("/after"));

    // Gone before its answer: the connection is released once the answer is ready (its time is
    // bounded by the work, not by the client).
    auto gone = std::make_unique<QTcpSocket>();
    gone->connectToHost(QHostAddress::LocalHost, port);
    gone->write("GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return pending.size() == 2; }));
    gone.reset();
    waiting.close();
    other.close();
    finish(1, "nobody");
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));

    // The server stopped, then gone, while an answer is being worked out.
    QTcpSocket last;
    last.connectToHost(QHostAddress::LocalHost, port);
    last.write("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return pending.size() == 3; }));
    server->stop();
    server.reset();
    finish(2, "nobody");
    waitUntil([] { return false; }, std::chrono::milliseconds(50));
}

// Slow readers of answers from memory that newer answers replace (a snapshot per reading): the
// memory they keep alive is bounded, the oldest let go first, the newest answers untouched.
TEST(HttpSending, SlowReadersOfOldAnswersKeepBoundedMemoryAlive)
{
    HttpServer::Limits limits;
    limits.maxAnswerBytes = 20 * 1024 * 1024;
    const qsizetype size = 6 * 1024 * 1024;
    BigServer big(size, limits);
    std::vector<std::weak_ptr<std::string>> readings;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < 8; ++i) {
        // Another reading replaces what new answers come from; a slow reader starts on it.
        big.current = std::make_shared<std::string>(static_cast<std::size_t>(size), static_cast<char>('a' + i));
        readings.push_back(big.current);
        readers.push_back(std::make_unique<Reader>(big.server.serverPort(), QHostAddress(QStringLiteral("127.0.0.%1").arg(i + 2))));
        readers.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(waitUntil([&] { return readers.back()->socket().bytesAvailable() > 0; }));
        EXPECT_LE(big.server.answerBytes(), limits.maxAnswerBytes) << i;
    }
    big.current.reset();
    const auto alive = std::count_if(readings.begin(), readings.end(), [](const auto& r) { return !r.expired(); });
    EXPECT_LE(alive, limits.maxAnswerBytes / size);
    // The newest readings are those kept; the readers of the oldest were closed before the end.
    EXPECT_FALSE(readings.back().expired());
    EXPECT_TRUE(readings.front().expired());
    readers.front()->readAll();
    EXPECT_TRUE(waitUntil([&] { return readers.front()->closed(); }));
    EXPECT_LT(readers.front()->received(), headSize(size + 2) + size + 2);
    // The newest reader still gets every byte.
    readers.back()->readAll();
    EXPECT_TRUE(waitUntil([&] { return readers.back()->received() >= headSize(size + 2) + size + 2; }));
    std::cout << "[ figures  ] 8 readings of " << size / (1024 * 1024) << " MiB, one slow reader each: " << alive
              << " kept alive (bound " << limits.maxAnswerBytes / (1024 * 1024) << " MiB)" << std::endl;
}

#ifdef Q_OS_LINUX

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// A plain non-blocking client socket from a loopback address, so that what it sends costs no
// memory of this process: it stays in the kernel until the server reads it.
// Reads a raw client socket until what it received ends with `end` (or the wait runs out).
bool receiveUntil(int fd, const QByteArray& end)
{
    QByteArray received;
    return waitUntil([&] {
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0)
            received.append(buffer, static_cast<qsizetype>(n));
        return received.endsWith(end);
    });
}

int rawConnect(quint16 port, const char* from, bool wait = true)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // Without waiting, the connection completes in the kernel when the listener's queue has room.
    if (!wait)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 && (wait || errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Connections waiting for a slot behind idle ones hold what they are sent in the kernel, not here.
TEST(HttpConnections, ConnectionsWaitingForASlotReadNothing)
{
    BigServer server(1);
    const HttpServer::Limits limits;
    // Every slot held by idle connections, 16 from each of four devices.
    std::vector<std::unique_ptr<Reader>> idle;
    for (int device = 0; device < limits.maxConnections / limits.maxConnectionsPerAddress; ++device)
        for (int i = 0; i < limits.maxConnectionsPerAddress; ++i)
            idle.push_back(std::make_unique<Reader>(server.server.serverPort(),
                                                    QHostAddress(QStringLiteral("127.0.1.%1").arg(device + 1))));
    ASSERT_TRUE(waitUntil([&] { return server.server.connectionCount() == limits.maxConnections; }));

    // A fifth device sends 20 MiB on each of its connections, as fast as it is let.
    const qint64 before = residentKiB();
    std::vector<int> senders;
    for (int i = 0; i < limits.maxConnectionsPerAddress; ++i)
        senders.push_back(rawConnect(server.server.serverPort(), "127.0.1.9"));
    const QByteArray chunk(256 * 1024, 'z');
    const qint64 goal = 20 * 1024 * 1024;
    std::vector<qint64> sent(senders.size(), 0);
    int stalledRounds = 0;
    // Until every sender has sent it all, or none has got anything through for a while.
    EXPECT_TRUE(waitUntil([&] {
        bool progress = false;
        bool done = true;
        for (std::size_t i = 0; i < senders.size(); ++i) {
            while (senders[i] >= 0 && sent[i] < goal) {
                const ssize_t n = ::send(senders[i], chunk.constData(), static_cast<size_t>(chunk.size()), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent[i] += n;
                progress = true;
            }
            done = done && (senders[i] < 0 || sent[i] >= goal);
        }
        stalledRounds = progress ? 0 : stalledRounds + 1;
        return done || stalledRounds > 40;
    }, std::chrono::seconds(120)));
    qint64 total = 0;
    for (const qint64 n : sent)
        total += n;
    const qint64 growth = residentKiB() - before;
    std::cout << "[ figures  ] " << senders.size() << " waiting connections sent " << total / (1024 * 1024)
              << " MiB in all; resident memory grew by " << growth / 1024 << " MiB" << std::endl;
    EXPECT_LT(growth, 50 * 1024);
    for (const int fd : senders)
        if (fd >= 0)
            ::close(fd);
}

int openDescriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// One device that asks, reads and keeps each socket open after "Connection: close": its lingering
// connections count against its share, the newest take the place of the oldest, and they never
// hold more than that share of descriptors.
TEST(HttpConnections, LingeringConnectionsCountAgainstTheCaps)
{
    BigServer server(1);
    const int share = HttpServer::Limits().maxConnectionsPerAddress;
    const int before = openDescriptors();
    std::vector<int> kept;
    for (int i = 0; i < 100; ++i) {
        const int fd = rawConnect(server.server.serverPort(), "127.0.3.7");
        ASSERT_GE(fd, 0);
        kept.push_back(fd);
        ::send(fd, "GET /petit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 51, MSG_NOSIGNAL);
        // Every one is answered: a lingering one of the same device made room for it.
        EXPECT_TRUE(receiveUntil(fd, "/petit")) << i;
    }
    // This process holds the 100 client sockets, and the server at most its share for that device.
    const int held = openDescriptors() - before;
    std::cout << "[ figures  ] 100 answered connections kept open by one device: " << held - 100
              << " held by the server" << std::endl;
    EXPECT_LE(held, 100 + share);
    EXPECT_LE(server.server.connectionCount(QHostAddress(QStringLiteral("127.0.3.7"))), share);
    // Another device is answered at once.
    Reader phone(server.server.serverPort(), QHostAddress(QStringLiteral("127.0.3.8")));
    phone.send("GET /phone HTTP/1.1\r\nHost: x\r\n\r\n");
    phone.readAll();
    EXPECT_TRUE(waitUntil([&] { return phone.received() > 0; }));
    for (const int fd : kept)
        ::close(fd);
}

// No descriptor left when connections come: accepting waits, without spinning, and resumes once
// descriptors are free again; the connections that waited in the kernel's queue are then served.
TEST(HttpConnections, AcceptingWaitsForDescriptorsAndResumes)
{
    HttpServer::Limits limits;
    limits.maxHeldConnections = 1000;
    limits.maxConnectionsPerAddress = 1000;
    BigServer server(1, limits);
    testsupport::DescriptorLimit limit(40);
    ASSERT_TRUE(limit.lowered());

    // Clients take every descriptor left before the server gets to accept them.
    std::vector<int> clients;
    for (int fd; (fd = rawConnect(server.server.serverPort(), "127.0.2.1", false)) >= 0;)
        clients.push_back(fd);
    ASSERT_GT(clients.size(), 4u);
    // The first three (surely in the listener's queue) ask for something.
    const std::vector<int> asking(clients.begin(), clients.begin() + 3);
    for (const int fd : asking)
        ::send(fd, "GET /attendu HTTP/1.1\r\nHost: x\r\n\r\n", 34, MSG_NOSIGNAL);
    EXPECT_TRUE(waitUntil([&] { return server.server.acceptingPaused(); }));

    // The others go away and give their descriptors back.
    for (auto it = clients.begin() + 3; it != clients.end(); ++it)
        ::close(*it);
    for (const int fd : asking) {
        EXPECT_TRUE(receiveUntil(fd, "/attendu"));
        ::close(fd);
    }
    ASSERT_TRUE(limit.restore());
    // And a new connection is served as usual.
    Reader later(server.server.serverPort());
    later.send("GET /ensuite HTTP/1.1\r\nHost: x\r\n\r\n");
    later.readAll();
    EXPECT_TRUE(waitUntil([&] { return later.received() > 0; }));
    // Closed clients still queued may have taken the last descriptors once more before the limit
    // went back up: accepting then resumes at the next retry.
    EXPECT_TRUE(waitUntil([&] { return !server.server.acceptingPaused(); }));
}

#endif

} // namespace
