// What sqlcmd prints: bytes in the server's code page or UTF-8, decoded, then split into rows.
// The parser on bytes must give the very rows, texts and numbers of the reference parser on the
// decoded text, and refuse exactly the outputs that decoding refuses, with the same message.

#include "core/bridge_error.h"
#include "fuzz_target.h"
#include "sage/sqlcmd_gateway.h"
#include "../tests/support/sqlcmd_reference.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void mismatch(const QString& what)
{
    std::fprintf(stderr, "parser differs from the reference: %s\n", what.toUtf8().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace mervantole;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QString text;
    QString refusal;
    try {
        text = SqlCmdGateway::decodeSqlBytes(bytes);
    } catch (const BridgeError& error) {
        // A refusal in French is an answer (bytes that are no text).
        refusal = error.message();
    }
    try {
        const SqlRows rows = SqlCmdGateway::parseOutput(bytes);
        if (!refusal.isEmpty())
            mismatch(QStringLiteral("accepted what decoding refuses"));
        if (const QString d = reference::differences(rows, reference::parse(text)); !d.isEmpty())
            mismatch(d);
        if (const QString d = reference::differences(SqlCmdGateway::parse(text), reference::parse(text)); !d.isEmpty())
            mismatch(QStringLiteral("from text: ") + d);
    } catch (const BridgeError& error) {
        if (error.message() != refusal)
            mismatch(QStringLiteral("refusal «%1» vs «%2»").arg(error.message(), refusal));
    }
    return 0;
}
