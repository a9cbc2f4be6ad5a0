#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace mervantole {

// How the controller schedules its timers. The default runs Qt timers on the event loop; tests
// swap in their own to observe periods and fire ticks without waiting.
struct Scheduler {
    // A periodic timer; dropping the returned handle cancels it.
    std::function<std::shared_ptr<void>(std::chrono::milliseconds period, std::function<void()> tick)> periodic;
    // A one-shot action; it cannot be cancelled.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> action)> singleShot;

    static Scheduler qtTimers();
};

} // namespace mervantole
