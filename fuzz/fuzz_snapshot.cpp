// snapshot.json as read at start-up: parsed, turned into records, written back.

#include "core/bridge_error.h"
#include "core/json_util.h"
#include "core/models.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace mervantole;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const Json value = parseJson(bytes);
        if (value.is_object())
            (void)dumpCompact(Snapshot::fromJson(value).toJson());
    } catch (const Json::exception&) {
    } catch (const BridgeError&) {
    }
    return 0;
}
