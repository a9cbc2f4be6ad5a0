#pragma once

// On Linux, SIGTERM and SIGINT (a session that ends, a service manager, Ctrl+C in a terminal) quit
// the program the way « Quitter » does, so that it ends what runs instead of being cut off. The
// handler only writes a byte to a pipe; the event loop reads it and emits requested().

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace mervantole::host {

class QuitSignal : public QObject {
    Q_OBJECT
public:
    QuitSignal();
    ~QuitSignal() override;

Q_SIGNALS:
    void requested();

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace mervantole::host
