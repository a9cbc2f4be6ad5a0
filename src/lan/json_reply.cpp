/*
 * Turns a JSON document into an HTTP answer: jsonReply sets the status and content type and takes
 * the body from jsonBytes. It does not call addAccessControl, so a reply fresh from here has no
 * access-control headers until its caller adds them.
 */
#include "lan/json_reply.h"

#include "core/json_writer.h"

namespace mervantole {

const QString kApiFailure = QStringLiteral("Le pont n'a pas pu répondre.");
const QByteArray kJsonContentType = QByteArrayLiteral("application/json; charset=utf-8");

QByteArray jsonBytes(const Json& value)
{
    // Same bytes as dumpCompact: UTF-8 as is, invalid text replaced rather than throwing.
    std::string out;
    appendJson(out, value);
    // QByteArray copies the bytes, since out is gone once the function returns.
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

HttpReply jsonReply(int status, const Json& object)
{
    HttpReply reply;
    reply.status = status;
    reply.setHeader("Content-Type", kJsonContentType);
    reply.body = jsonBytes(object);
    return reply;
}

void addAccessControl(HttpReply& reply)
{
    reply.setHeader("Access-Control-Allow-Origin", "*");
    reply.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
    reply.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
}

} // namespace mervantole
