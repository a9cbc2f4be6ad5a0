#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace mervantole {

// The per-user start-up entry that launches the program hidden with the session: the Run value of
// the current user's registry on Windows (written by the `reg` tool), an XDG autostart entry on
// Linux.
class Autostart {
public:
    // Adds or removes the entry. Throws when the entry cannot be written (or, on Windows, when
    // `reg` cannot be started at all).
    static QCoro::Task<void> apply(bool enabled);

    // The pieces of the entry, apart so that their quoting can be checked.
    static QStringList _regArguments(bool enabled, const QString& executable);
    static QString _autostartFile();
    static QByteArray _autostartEntry(const QString& executable);
};

} // namespace mervantole
