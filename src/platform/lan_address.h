#pragma once

#include <QString>

namespace mervantole {

// The address the phone can reach this PC at: the first IPv4 address of an interface that is
// neither loopback nor link-local, else 127.0.0.1.
QString firstLanAddress();

} // namespace mervantole
