// The phone API's handler, signed in, on a small company. The input is "METHOD TARGET" on its
// first line, then the body; a first byte '!' sends the request without a token.

#include "config/bridge_config.h"
#include "core/json_util.h"
#include "fuzz_target.h"
#include "lan/local_api.h"
#include "snapshot_builders.h"

#include <memory>

namespace {

using namespace mervantole;

// A small stock situation: depot 1 holds A1, depot 2 has no stock line, and the kit has none of
// its own, only its part A1.
std::shared_ptr<Snapshot> company()
{
    auto s = std::make_shared<Snapshot>();
    s->company = QStringLiteral("DEMO");
    s->syncedAt = QStringLiteral("2024-03-10T11:59:00.000");
    s->depots = {DepotInfo{1, QStringLiteral("Magasin"), true}, DepotInfo{2, QStringLiteral("Réserve"), false}};
    s->articles = {testsupport::tracked(QStringLiteral("A1"), QStringLiteral("Ciment")),
                   testsupport::kit(QStringLiteral("KIT"), QStringLiteral("Ciment"))};
    s->stocks = {testsupport::stock(QStringLiteral("A1"), 1, QStringLiteral("Magasin"), {.qteStock = 3})};
    s->nomenclature = {testsupport::part(QStringLiteral("KIT"), QStringLiteral("A1"), 2)};
    s->mouvements = {testsupport::movement(QStringLiteral("2024-03-01T00:00:00"), 3, QStringLiteral("A1"), 1, 1, {})};
    return s;
}

// LocalApi is handed the address of `config`, so both live in one object, with `config` declared
// first.
struct Api {
    BridgeConfig config;
    LocalApi api;
    QByteArray bearer;

    Api()
    {
        config.account = QStringLiteral("magasin");
        config.accountPassword = QStringLiteral("1234");
        api.setConfig(&config);
        api.setSnapshot(company());
        HttpRequest login;
        login.method = "POST";
        login.target = login.path = "/api/v1/auth/login";
        login.body = R"({"username":"magasin","password":"1234"})";
        // The login goes through the same _handle as the fuzzed requests. A reply without a text
        // token makes get throw, so no input runs with an empty bearer.
        const HttpReply reply = api._handle(login);
        bearer = "Bearer " + QByteArray::fromStdString(parseJson(reply.body)["token"].get<std::string>());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built on the first input and kept for the whole run, so what one request changes in it is
    // still there for the next.
    static Api* fixture = new Api;
    QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const bool anonymous = input.startsWith('!');
    if (anonymous)
        input.remove(0, 1);
    // "GET /a?b=1\n{}" gives method GET, target /a?b=1, path /a, query b=1 and body {}. Without a
    // newline the whole input is the request line and the body stays empty.
    const qsizetype end = input.indexOf('\n');
    const QByteArray line = end < 0 ? input : input.left(end);
    HttpRequest request;
    // Only the first space splits, so later ones stay in the target; a line with no space is a GET
    // of that whole line.
    const qsizetype space = line.indexOf(' ');
    request.method = space < 0 ? QByteArray("GET") : line.left(space);
    request.target = space < 0 ? line : line.mid(space + 1);
    const qsizetype mark = request.target.indexOf('?');
    request.path = mark < 0 ? request.target : request.target.left(mark);
    request.query = mark < 0 ? QByteArray() : request.target.mid(mark + 1);
    request.body = end < 0 ? QByteArray() : input.mid(end + 1);
    request.peer = QStringLiteral("192.168.1.20");
    if (!anonymous)
        request.headers.emplace_back("Authorization", fixture->bearer);
    const HttpReply reply = fixture->api._handle(request);
    // Every answer is JSON or empty, and a 500 would be a fault of the bridge.
    const QByteArray body = reply.wholeBody();
    // The trap ends the process, which is how the fuzzer learns that this input broke the rule.
    if (reply.status == 500 || (!body.isEmpty() && !Json::accept(body.constData(), body.constData() + body.size())))
        __builtin_trap();
    return 0;
}
