// Numbers as people and SQL Server's tools write them, and their French display forms.

#include "core/format.h"
#include "fuzz_target.h"

#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const double value = mervantole::parseDecimal(text);
    (void)mervantole::formatQty(value);
    (void)mervantole::formatMoney(value);
    (void)mervantole::formatStamp(text);
    return 0;
}
