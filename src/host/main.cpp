// mervantole: creates the window and the tray icon, loads the app library and runs it; a second
// start in the same session hands over to the copy that runs and ends.

#include "app_loader.h"
#include "bridge_window.h"
#include "presence_host.h"
#include "quit_signal.h"
#include "running_copy.h"

#ifdef Q_OS_WIN
#include "win32/win32_process.h"
#endif

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// How long the app is given to end what it still had under way once the window is gone.
constexpr int kFinishLimitMs = 6000;

// The one line a failed start leaves on standard error.
int failStart(const QString& reason)
{
    QString line = reason;
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    std::fprintf(stderr, "mervantole: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
    return 1;
}

} // namespace

int run(int argc, char** argv)
{
    using namespace mervantole::host;

#ifdef Q_OS_WIN
    win32::attachParentConsole();
    win32::ComApartment com;
    // From the wide command line: argv is in the ANSI code page there and loses characters.
    const std::vector<std::string> arguments = win32::commandLineArguments();
#else
    // Taken before QApplication, which removes the options it knows from argv.
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
#endif
    const bool startHidden = std::find(arguments.begin(), arguments.end(), "--background") != arguments.end();

    QApplication::setApplicationName(QStringLiteral("mervantole"));
    QApplication app(argc, argv);
    // The window's destruction ends the process, whatever Qt counts as the last window.
    QApplication::setQuitOnLastWindowClosed(false);

    // Before the app library or any window: a second copy would read, push and serve the phone
    // beside the first, with a second tray icon.
    RunningCopy running;
    switch (running.claim(startHidden)) {
    case RunningCopy::Start::First:
        break;
    case RunningCopy::Start::HandedOver:
        return 0;
    case RunningCopy::Start::NoAnswer:
        return failStart(QStringLiteral("MERVANTOLE Bridge est déjà ouvert mais ne répond pas."));
    }

    AppLoader loader(appLibraryPath());
    const MervantoleAppMain appMain = loader.load();
    if (!appMain)
        return failStart(loader.errorText());

    QIcon icon(QStringLiteral(":/icons/mervantole.png"));
    QApplication::setWindowIcon(icon);

    QPointer<BridgeWindow> window = new BridgeWindow(startHidden, icon);
    std::vector<const char*> appArgv;
    appArgv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        appArgv.push_back(argument.c_str());
    appArgv.push_back(nullptr);

    QWidget* view = appMain(int(arguments.size()), appArgv.data(), window->presence());
    if (!view) {
        delete window.data();
        return failStart(QStringLiteral("the app returned no view"));
    }
    window->setContent(view);
    QObject::connect(window.data(), &QObject::destroyed, &app, &QCoreApplication::quit);
    QObject::connect(&running, &RunningCopy::showRequested, window.data(), &BridgeWindow::showFromTray);
    QObject::connect(window.data(), &BridgeWindow::quitting, &running, &RunningCopy::stopListening);
    running.listen();
    // Once the loop runs, the view has had its first round of events and paints its first frame.
    QTimer::singleShot(0, window.data(), &BridgeWindow::firstFrameReady);

    const int code = [&] {
        // A termination signal quits as « Quitter » does; from the window's end on, a second one
        // ends the process at once.
        QuitSignal quitSignal;
        QObject::connect(&quitSignal, &QuitSignal::requested, window.data(), &BridgeWindow::quitFromTray);
        return app.exec();
    }();
    delete window.data();
    // What the app still had under way ends before main returns: a thread still running when the
    // process ends is cut off wherever it stands, a lock held included, and a child process would
    // outlive the program. Bounded well under the ten seconds a second start waits for this copy.
    if (const MervantoleAppFinish finish = loader.finishEntry(); finish && !finish(kFinishLimitMs))
        std::fprintf(stderr, "mervantole: some work of the app had not ended %d ms after the window closed\n",
                     kFinishLimitMs);
    return code;
}

int main(int argc, char** argv)
{
    const int code = run(argc, argv);
#ifdef Q_OS_WIN
    // Everything of ours has ended by now: the app's threads are joined, the window and the
    // application object are gone, the lock is released.
    mervantole::host::win32::endProcess(code);
#endif
    return code;
}
