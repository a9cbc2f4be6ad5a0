/*
 * Bridges POSIX signals into the Qt event loop through a pipe at file scope, so only one
 * QuitSignal may exist at a time. The constructor opens the pipe before installing the handlers,
 * and the destructor restores the defaults before closing it.
 */
#include "quit_signal.h"

#include <QSocketNotifier>

#ifndef Q_OS_WIN
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace mervantole::host {

#ifndef Q_OS_WIN
namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int)
{
    // Only async-signal-safe calls here. A full pipe already holds a request.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
}

} // namespace
#endif

QuitSignal::QuitSignal()
{
#ifndef Q_OS_WIN
    // On failure m_notifier stays empty, which tells the destructor there is nothing to undo.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Drains the pipe: three signals caught before this runs give one requested(). O_NONBLOCK
        // makes the last read fail instead of blocking the loop.
        while (::read(g_pipe[0], bytes, sizeof(bytes)) > 0) {
        }
        Q_EMIT requested();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
#endif
}

QuitSignal::~QuitSignal()
{
#ifndef Q_OS_WIN
    if (!m_notifier)
        return;
    // Back to the default: a second signal during the end still ends the process.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // The notifier must stop watching the descriptor before it is closed.
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
#endif
}

} // namespace mervantole::host

#include "moc_quit_signal.cpp"
