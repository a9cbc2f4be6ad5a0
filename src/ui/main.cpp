#include "presence_channel.h"
#include "controller/bridge_controller.h"
#include "ui/bridge_app_state.h"
#include "ui/theme.h"

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <exception>
#include <type_traits>

using mervantole::BridgeApp;

// The host passes the arguments after the program path and its end of the presence channel; the
// returned view is placed as the window's content and owned by the host from then on.
extern "C" Q_DECL_EXPORT QWidget* mervantole_app_main(int argc, const char* const* argv,
                                                      mervantole::presence::Messenger* messenger)
{
    if (QApplication::instance() == nullptr)
        return nullptr;
    try {
        // The per-user folder of config.json and snapshot.json is named after the application.
        QCoreApplication::setApplicationName(QStringLiteral("mervantole"));
        mervantole::registerMervantoleFonts();
        const BridgeApp app = BridgeApp::fromArguments(argc, argv);
        auto* state = app.createState(messenger);
        state->initialise();
        return state;
    } catch (const std::exception& failure) {
        qWarning("mervantole_app_main: %s", failure.what());
        return nullptr;
    }
}

extern "C" Q_DECL_EXPORT bool mervantole_app_finish(int limitMs)
{
    return mervantole::BridgeController::endAll(std::chrono::milliseconds(limitMs));
}

static_assert(std::is_same_v<decltype(&mervantole_app_main), MervantoleAppMain>);
static_assert(std::is_same_v<decltype(&mervantole_app_finish), MervantoleAppFinish>);
