#include "platform/worker_threads.h"

#include <QCoreApplication>

#include <algorithm>

namespace mervantole {

WorkerThreads::WorkerThreads(int maxThreads)
    : m_maxThreads(std::max(1, maxThreads))
{
}

WorkerThreads::~WorkerThreads() { join(); }

void WorkerThreads::start(std::function<void()> job)
{
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(job));
    if (m_waiting == 0 && int(m_threads.size()) < m_maxThreads)
        m_threads.emplace_back([this] { _run(); });
    else
        m_work.notify_one();
}

void WorkerThreads::_run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_waiting;
        m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        --m_waiting;
        if (m_queue.empty())
            return;
        std::function<void()> job = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_busy;
        lock.unlock();
        job();
        // What the job held goes here, outside the lock.
        job = nullptr;
        lock.lock();
        --m_busy;
        if (m_busy == 0 && m_queue.empty())
            m_idle.notify_all();
    }
}

void WorkerThreads::waitForIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_busy == 0 && m_queue.empty(); });
}

void WorkerThreads::join()
{
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_busy == 0 && m_queue.empty(); });
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_work.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    std::lock_guard lock(m_mutex);
    m_stopping = false;
}

int WorkerThreads::threadCount()
{
    std::lock_guard lock(m_mutex);
    return int(m_threads.size());
}

WorkerThreads& WorkerThreads::shared()
{
    static WorkerThreads* const workers = [] {
        auto* made = new WorkerThreads(int(std::max(2u, std::thread::hardware_concurrency())));
        // Never destroyed (a static destructor would run after the process has ended its
        // threads); joined with the application object instead, before main returns.
        qAddPostRoutine([] { shared().join(); });
        return made;
    }();
    return *workers;
}

} // namespace mervantole
