/*
 * Keeps one replaceable time function for the whole process.
 */
#include "core/clock.h"

namespace mervantole::clock {

namespace {
std::function<QDateTime()>& source()
{
    // Starts empty, which now() takes to mean the system clock.
    static std::function<QDateTime()> current;
    return current;
}
} // namespace

QDateTime now()
{
    const auto& current = source();
    return current ? current() : QDateTime::currentDateTime();
}

void setNowForTests(std::function<QDateTime()> replacement) { source() = std::move(replacement); }

} // namespace mervantole::clock
