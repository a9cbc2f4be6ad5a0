// What sqlcmd prints: bytes in the server's code page or UTF-8, decoded, then split into rows.

#include "core/bridge_error.h"
#include "fuzz_target.h"
#include "sage/sqlcmd_gateway.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const QString text = mervantole::SqlCmdGateway::decodeSqlBytes(bytes);
        (void)mervantole::SqlCmdGateway::parse(text);
    } catch (const mervantole::BridgeError&) {
        // A refusal in French is an answer (bytes that are no text, output that is no table).
    }
    return 0;
}
