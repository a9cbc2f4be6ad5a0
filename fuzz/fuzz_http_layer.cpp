// The HTTP connection layer on a real loopback socket: the input is what a client sends on one
// connection, answered by the phone API's handler.

#include "fuzz_target.h"
#include "lan/api_error.h"
#include "lan/http_server.h"
#include "lan/json_reply.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

namespace {

using namespace mervantole;

struct Server {
    int argc = 1;
    char name[16] = "fuzz_http_layer";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    HttpServer server{[](const HttpRequest& request) {
                          Json echo = Json::object();
                          echo["method"] = request.method.toStdString();
                          echo["target"] = request.target.toStdString();
                          echo["length"] = request.body.size();
                          return okReply(echo);
                      },
                      [](int status) { return errorReply(ApiError::fromRefusal(status)); }};

    Server()
    {
        HttpServer::Limits limits;
        limits.idleTimeout = std::chrono::milliseconds(20);
        limits.headerTimeout = std::chrono::milliseconds(20);
        limits.bodyWindow = std::chrono::milliseconds(20);
        server.setLimits(limits);
        server.listen(0);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Server* fixture = new Server;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, fixture->server.serverPort());
    if (!client.waitForConnected(1000))
        return 0;
    client.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    client.flush();
    client.disconnectFromHost();
    // Until the server has let the connection go (answered and closed, or timed out).
    QElapsedTimer spent;
    spent.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        client.readAll();
    } while ((fixture->server.connectionCount() > 0 || client.state() != QAbstractSocket::UnconnectedState)
             && spent.elapsed() < 2000);
    return 0;
}
