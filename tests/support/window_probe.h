#pragma once

#include "ui/bridge_app_state.h"

namespace mervantole {

// The tests' way into the window's state: its working copy, set by hand, and its collecting.
struct BridgeAppStateProbe {
    BridgeAppState& state;

    ConnectionChoices& choices() { return state.m_choices; }
    void _collect() { state._collect(); }
};

inline BridgeAppStateProbe inside(BridgeAppState& state) { return BridgeAppStateProbe{state}; }

} // namespace mervantole
