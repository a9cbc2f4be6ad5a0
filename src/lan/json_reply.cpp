#include "lan/json_reply.h"

#include <memory>

namespace mervantole {

const QString kApiFailure = QStringLiteral("Le pont n'a pas pu répondre.");
const QByteArray kJsonContentType = QByteArrayLiteral("application/json; charset=utf-8");

namespace {

// Serialises straight into the answer's bytes: for a large company the article list is several
// megabytes, written once instead of once into a std::string and again into a QByteArray.
class ByteArrayOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit ByteArrayOutput(QByteArray& out)
        : m_out(out)
    {
    }
    void write_character(char c) override { m_out.append(c); }
    void write_characters(const char* s, std::size_t length) override
    {
        m_out.append(s, static_cast<qsizetype>(length));
    }

private:
    QByteArray& m_out;
};

} // namespace

QByteArray jsonBytes(const Json& value)
{
    QByteArray out;
    out.reserve(4096);
    // Same writing as dumpCompact: UTF-8 as is, invalid text replaced rather than throwing.
    nlohmann::detail::serializer<Json> writer(std::make_shared<ByteArrayOutput>(out), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return out;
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
