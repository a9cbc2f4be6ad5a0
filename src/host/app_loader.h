#pragma once

// Finds the app library beside the executable and its entry point.

#include "presence_channel.h"

#include <QLibrary>
#include <QString>

namespace mervantole::host {

// data/app.so (data\app.dll on Windows) in the folder of the running executable.
QString appLibraryPath();

class AppLoader {
public:
    explicit AppLoader(const QString& path);

    // The entry point, or null with errorText() saying what was missing.
    MervantoleAppMain load();
    QString errorText() const { return m_error; }
    // The app's end, once loaded; null for an app that has none.
    MervantoleAppFinish finishEntry();

private:
    // Never unloaded: the app's widgets and statics must outlive everything the host tears down.
    QLibrary m_library;
    QString m_error;
};

} // namespace mervantole::host
