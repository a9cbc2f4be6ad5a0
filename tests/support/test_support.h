#pragma once

// Small helpers shared by the test executables.

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace testsupport {

// Runs a task to completion on a local event loop and rethrows its failure. QCoro::waitFor never
// returns when the task throws, hence this helper; it also fails the test on a time limit.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> inner, std::optional<T>* out, std::exception_ptr* error, bool* finished,
                      QEventLoop* l) -> QCoro::Task<void> {
        try {
            out->emplace(co_await std::move(inner));
        } catch (...) {
            *error = std::current_exception();
        }
        *finished = true;
        l->quit();
    };
    auto running = wrapper(std::move(task), &result, &failure, &done, &loop);
    if (!done) {
        QTimer::singleShot(limit, &loop, [&loop] { loop.exit(1); });
        if (loop.exec() != 0 && !done)
            throw std::runtime_error("task did not finish within the time limit");
    }
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

inline void runTask(QCoro::Task<void> task, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    auto wrapped = [](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    runTask<bool>(wrapped(std::move(task)), limit);
}

// Spins the event loop until the condition holds or the limit passes; returns the condition.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    tick.start();
    if (!condition())
        loop.exec();
    return condition();
}

inline QString sourceDir() { return QStringLiteral(MERVANTOLE_SOURCE_DIR); }
inline QString binaryDir() { return QStringLiteral(MERVANTOLE_BINARY_DIR); }
inline QString testdataDir() { return QStringLiteral(MERVANTOLE_TESTDATA_DIR); }

// Points the per-user data folder at a fresh temporary folder for the life of the object.
class IsolatedHome {
public:
    IsolatedHome()
    {
        m_previous = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
        m_previousConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", (m_dir.path() + QStringLiteral("/config")).toUtf8());
    }
    ~IsolatedHome()
    {
        qputenv("XDG_DATA_HOME", m_previous);
        qputenv("XDG_CONFIG_HOME", m_previousConfig);
    }
    QString path() const { return m_dir.path(); }
    QString programFolder() const { return m_dir.path() + QStringLiteral("/mervantole/mervantole_bridge"); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    QByteArray m_previousConfig;
};

} // namespace testsupport
