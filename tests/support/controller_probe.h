#pragma once

#include "controller/bridge_controller.h"

namespace mervantole {

// The tests' way into a controller: its private steps, the LAN API it serves, and the state a
// test sets up by hand (the live configuration field by field, a held snapshot, a status text).
struct BridgeControllerProbe {
    BridgeController& controller;

    static QString _clean(const std::exception_ptr& failure) { return BridgeController::_clean(failure); }
    static QString _clean(const QString& text) { return BridgeController::_clean(text); }

    QCoro::Task<void> _guard(QString successText, std::function<QCoro::Task<void>()> action)
    {
        return controller._guard(std::move(successText), std::move(action));
    }
    void _hold(std::shared_ptr<const Snapshot> fresh) { controller._hold(std::move(fresh)); }
    void _restartTimer() { controller._restartTimer(); }
    void _restartCashRequestPoll() { controller._restartCashRequestPoll(); }
    QCoro::Task<void> _checkCashRequest() { return controller._checkCashRequest(); }

    LocalApi& api() { return controller.m_api; }
    BridgeConfig& config() { return controller.m_config; }
    std::shared_ptr<const Snapshot>& snapshot() { return controller.m_snapshot; }
    std::shared_ptr<const CatalogueViews>& views() { return controller.m_views; }
    QString& serverStatus() { return controller.m_serverStatus; }
    QStringList& databases() { return controller.m_databases; }
    QString& lanHost() { return controller.m_lanHost; }
    const std::shared_ptr<void>& cashPollTimer() const { return controller.m_cashPollTimer; }
    bool checkingCashRequest() const { return controller.m_checkingCashRequest; }
    const QString& lastCashRequestError() const { return controller.m_lastCashRequestError; }
};

inline BridgeControllerProbe inside(BridgeController& controller) { return BridgeControllerProbe{controller}; }

} // namespace mervantole
