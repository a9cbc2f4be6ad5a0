/*
 * Reads the start options from the command line into a BridgeApp, which createState() then copies
 * into the window content it builds.
 */
#include "ui/bridge_app.h"

#include "ui/bridge_app_state.h"

#include <cstring>

namespace mervantole {

BridgeApp BridgeApp::fromArguments(int argc, const char* const* argv)
{
    BridgeApp app;
    // Null entries are skipped because strcmp() cannot take them.
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], "--background") == 0)
            app.background = true;
    return app;
}

BridgeAppState* BridgeApp::createState(presence::Messenger* messenger, QWidget* parent) const
{
    return new BridgeAppState(*this, messenger, parent);
}

} // namespace mervantole
