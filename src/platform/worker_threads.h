#pragma once

// Threads of the program's own for the work kept away from the event loop (the records' changes,
// reading and building snapshots, freeing them).
//
// Why not QThreadPool: its waitForDone() returns once a thread has said it is finished, while the
// system may still be ending that thread (its per-thread clean-up, under the C++ runtime's locks).
// A process whose main returns at that moment has the thread cut off wherever it stands; under
// Wine a thread cut off inside the threads library's key clean-up left its lock held, and the
// process hung for good in libstdc++'s own clean-up after main. join() here returns only once
// every thread has ended for the system too (the thread's own handle signalled on Windows, its
// task gone on Linux), so whoever joins before main returns leaves nothing behind. The threads
// are QThreads: a thread Qt did not make is "adopted" when it touches Qt, and on Windows Qt then
// watches it from a thread of its own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

namespace mervantole {

class WorkerThreads {
public:
    // At most `maxThreads` threads, made as jobs come and none is idle. One thread: jobs run one
    // at a time, in the order given, all on the same thread.
    explicit WorkerThreads(int maxThreads);
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Queues a job; a job must not throw.
    void start(std::function<void()> job);
    // Returns once every job given so far has run; the threads stay for the next ones.
    void waitForIdle();
    // Runs what is queued, then ends every thread and waits until each has ended for the system.
    // Jobs given later start new threads.
    void join();
    int threadCount();

    // The program's shared workers (as many threads as cores), joined when the QCoreApplication
    // is destroyed, before main returns.
    static WorkerThreads& shared();

private:
    // One thread and what tells when the system has ended it.
    struct Thread {
        std::unique_ptr<QThread> thread;
        std::uintptr_t systemId = 0;  // its handle on Windows, its task id on Linux; 0 until it runs
    };

    void _run(Thread* self);
    static void _awaitSystemEnd(std::uintptr_t systemId);

    const int m_maxThreads;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::unique_ptr<Thread>> m_threads;
    int m_waiting = 0;  // threads waiting for a job
    int m_busy = 0;     // jobs running
    bool m_stopping = false;
};

} // namespace mervantole
