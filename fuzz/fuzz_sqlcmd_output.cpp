// What sqlcmd prints: bytes in the server's code page or UTF-8, decoded, then split into rows.
// The parser on bytes must give the very rows, texts and numbers of the reference parser on the
// decoded text, and refuse exactly the outputs that decoding refuses, with the same message.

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
    if (const QString d = reference::compare(bytes); !d.isEmpty())
        mismatch(d);
    return 0;
}
