#include "app_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace mervantole::host {

QString appLibraryPath()
{
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("data/app.dll");
#else
    const QString name = QStringLiteral("data/app.so");
#endif
    return QDir::toNativeSeparators(QDir(QCoreApplication::applicationDirPath()).filePath(name));
}

AppLoader::AppLoader(const QString& path) : m_library(path) {}

MervantoleAppMain AppLoader::load()
{
    // QLibrary falls back to "lib"-prefixed and suffixed variants of a name it cannot open; the
    // app is exactly this one file, so a missing file is said as such rather than as a dlopen text.
    if (!QFileInfo(m_library.fileName()).isFile()) {
        m_error = QStringLiteral("the app library %1 is missing").arg(QDir::toNativeSeparators(m_library.fileName()));
        return nullptr;
    }
    if (!m_library.load()) {
        m_error = QStringLiteral("cannot load the app library %1: %2")
                      .arg(QDir::toNativeSeparators(m_library.fileName()), m_library.errorString());
        return nullptr;
    }
    auto entry = reinterpret_cast<MervantoleAppMain>(m_library.resolve(kMervantoleAppMainSymbol));
    if (!entry) {
        m_error = QStringLiteral("the app library %1 has no entry point %2")
                      .arg(QDir::toNativeSeparators(m_library.fileName()), QLatin1String(kMervantoleAppMainSymbol));
        return nullptr;
    }
    return entry;
}

MervantoleAppFinish AppLoader::finishEntry()
{
    if (!m_library.isLoaded())
        return nullptr;
    return reinterpret_cast<MervantoleAppFinish>(m_library.resolve(kMervantoleAppFinishSymbol));
}

} // namespace mervantole::host
