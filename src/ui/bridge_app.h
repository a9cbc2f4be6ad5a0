#pragma once

#include "presence_channel.h"

class QWidget;

namespace mervantole {

class BridgeAppState;

// The root of the UI: what the command line decided, nothing more.
struct BridgeApp {
    bool background = false;

    // "--background" counts only as a whole argument, compared exactly.
    static BridgeApp fromArguments(int argc, const char* const* argv);

    // The window content, owning the program's one controller. Call initialise() once it is
    // placed; the caller owns the widget.
    BridgeAppState* createState(presence::Messenger* messenger, QWidget* parent = nullptr) const;
};

} // namespace mervantole
