/*
 * Backs both scheduling functions with QTimer, whose timeouts are delivered by the event loop of
 * the thread that sets them up.
 */
#include "controller/scheduler.h"

#include <QObject>
#include <QTimer>

namespace mervantole {

Scheduler Scheduler::qtTimers()
{
    Scheduler scheduler;
    scheduler.periodic = [](std::chrono::milliseconds period, std::function<void()> tick) -> std::shared_ptr<void> {
        auto timer = std::make_shared<QTimer>();
        timer->setInterval(period);
        QObject::connect(timer.get(), &QTimer::timeout, std::move(tick));
        timer->start();
        // The shared_ptr<void> still deletes a QTimer, and destroying it ends the ticks.
        return timer;
    };
    scheduler.singleShot = [](std::chrono::milliseconds delay, std::function<void()> action) {
        QTimer::singleShot(delay, std::move(action));
    };
    return scheduler;
}

} // namespace mervantole
