// snapshot.json as read at start-up: streamed into records, written back; and, on the same
// bytes, the document path (parsed, then turned into records), which must give the same records
// or the same refusal; and the bytes written straight from the records are those of the document.

#include "core/bridge_error.h"
#include "core/json_util.h"
#include "core/models.h"
#include "core/snapshot_reader.h"
#include "fuzz_target.h"

#include <cstdlib>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace mervantole;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    // The document path: records, none (not an object), a refusal, or malformed.
    enum { Records, None, Refused, Malformed } expected = Malformed;
    std::optional<Snapshot> document;
    QString refusal;
    try {
        const Json value = parseJson(bytes);
        expected = None;
        if (value.is_object()) {
            document = Snapshot::fromJson(value);
            expected = Records;
        }
    } catch (const Json::exception&) {
    } catch (const BridgeError& error) {
        expected = Refused;
        refusal = error.message();
    }

    // The streaming reader, with chunks small enough to split every value.
    for (const qint64 chunk : {qint64(3), qint64(1) << 20}) {
        try {
            const std::optional<Snapshot> read = readSnapshot(bytes, chunk);
            if (read ? expected != Records || !(*read == *document) : expected != None)
                std::abort();
            if (read && read->toJsonBytes() != dumpCompact(read->toJson()))
                std::abort();
        } catch (const BridgeError& error) {
            if (expected == Records || expected == None || (expected == Refused && error.message() != refusal))
                std::abort();
        }
    }
    return 0;
}
