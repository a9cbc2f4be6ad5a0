// config.json as read at start-up, protected passwords included.

#include "config/bridge_config.h"
#include "core/bridge_error.h"
#include "core/json_util.h"
#include "fuzz_target.h"

#include <QCoreApplication>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace mervantole;
    // The program folder (and its key file) in a throwaway place, never the user's own.
    // An object rather than a pointer: removed at exit, and nothing left for the leak checker.
    static QTemporaryDir home;
    static const bool ready = [] {
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("mervantole"));
        return true;
    }();
    (void)ready;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    BridgeConfig config;
    try {
        config.fromFileBytes(bytes);
    } catch (const Json::exception&) {
    } catch (const BridgeError&) {
    }
    return 0;
}
