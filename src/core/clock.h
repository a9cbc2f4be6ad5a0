#pragma once

#include <QDateTime>

#include <functional>

namespace mervantole::clock {

// The one source of the current local time (journal lines, reading stamps, token expiry,
// snapshot ages), swappable so tests can move time without waiting.
QDateTime now();

// Replaces the source; an empty function restores the system clock.
void setNowForTests(std::function<QDateTime()> source);

} // namespace mervantole::clock
