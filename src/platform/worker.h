#pragma once

#include <QFuture>
#include <QPromise>

#include "platform/worker_threads.h"

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace mervantole {

// Runs `work` on the program's shared workers, away from the event loop that serves the window, the
// phones and the pushes. The future carries what it returned, or the exception it threw (awaiting
// the future throws it again). A promise rather than Qt Concurrent: Qt Core alone carries it, on
// every platform the program is built for. `work` must touch nothing the loop changes meanwhile.
// On workers of one's own with one thread, jobs run one at a time in the order given, all on that
// thread.
template <typename Work>
QFuture<std::invoke_result_t<Work>> onWorker(WorkerThreads& pool, Work work)
{
    using Result = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    pool.start([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>)
                work();
            else
                promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

// On the shared workers.
template <typename Work>
QFuture<std::invoke_result_t<Work>> onWorker(Work work)
{
    return onWorker(WorkerThreads::shared(), std::move(work));
}

} // namespace mervantole
