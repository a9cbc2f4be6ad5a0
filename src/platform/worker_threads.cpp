#include "platform/worker_threads.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <thread>

#ifdef Q_OS_WIN
// Last of its library's sources in a batch (see CMakeLists.txt): nothing after it sees windows.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace mervantole {

namespace {

// What names the calling thread until the system has ended it.
std::uintptr_t systemIdOfThisThread()
{
#ifdef Q_OS_WIN
    HANDLE own = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0);
    return reinterpret_cast<std::uintptr_t>(own);
#else
    return std::uintptr_t(::syscall(SYS_gettid));
#endif
}

} // namespace

WorkerThreads::WorkerThreads(int maxThreads)
    : m_maxThreads(std::max(1, maxThreads))
{
}

WorkerThreads::~WorkerThreads() { join(); }

void WorkerThreads::start(std::function<void()> job)
{
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(job));
    if (m_waiting == 0 && int(m_threads.size()) < m_maxThreads) {
        auto made = std::make_unique<Thread>();
        Thread* self = made.get();
        made->thread.reset(QThread::create([this, self] { _run(self); }));
        made->thread->setObjectName(QStringLiteral("mervantole worker"));
        made->thread->start();
        m_threads.push_back(std::move(made));
    } else {
        m_work.notify_one();
    }
}

void WorkerThreads::_run(Thread* self)
{
    std::unique_lock lock(m_mutex);
    self->systemId = systemIdOfThisThread();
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
    std::vector<std::unique_ptr<Thread>> threads;
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_busy == 0 && m_queue.empty(); });
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_work.notify_all();
    for (const std::unique_ptr<Thread>& one : threads) {
        // Qt's wait returns once the thread has left our code; the system may still be ending it.
        one->thread->wait();
        _awaitSystemEnd(one->systemId);
    }
    std::lock_guard lock(m_mutex);
    m_stopping = false;
}

void WorkerThreads::_awaitSystemEnd(std::uintptr_t systemId)
{
    if (systemId == 0)
        return;
#ifdef Q_OS_WIN
    HANDLE handle = reinterpret_cast<HANDLE>(systemId);
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
#else
    // A QThread is detached: its task leaves /proc once the kernel has ended it, which follows
    // the end of its code by microseconds.
    const QString task = QStringLiteral("/proc/self/task/%1").arg(qulonglong(systemId));
    for (int i = 0; i < 5000 && QDir(task).exists(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
}

int WorkerThreads::threadCount()
{
    std::lock_guard lock(m_mutex);
    return int(m_threads.size());
}

WorkerThreads& WorkerThreads::shared()
{
    static WorkerThreads* const workers = [] {
        auto* made = new WorkerThreads(std::max(2, QThread::idealThreadCount()));
        // Never destroyed (a static destructor would run after the process has ended its
        // threads); joined with the application object instead, before main returns.
        qAddPostRoutine([] { shared().join(); });
        return made;
    }();
    return *workers;
}

} // namespace mervantole
