// What sqlcmd prints: bytes in the server's code page or UTF-8, decoded, then split into rows.

#include "fuzz_target.h"
#include "sage/sqlcmd_gateway.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = mervantole::SqlCmdGateway::decodeSqlBytes(bytes);
    try {
        (void)mervantole::SqlCmdGateway::parse(text);
    } catch (const std::exception&) {
        // A refusal is an answer.
    }
    return 0;
}
