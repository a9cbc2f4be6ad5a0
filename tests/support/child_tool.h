#pragma once

// The process tests' child program (tests/support/child_tool.cpp): where the build put it and how
// a step of its script is written. MV_CHILD_TOOL is defined by the test executables that use it.

#include <QByteArray>
#include <QFileInfo>
#include <QString>

namespace testsupport {

// Made absolute while the current folder is still the build tree's (some tests move it).
inline const QString& childTool()
{
    static const QString path = QFileInfo(QStringLiteral(MV_CHILD_TOOL)).absoluteFilePath();
    return path;
}

// What a program's file name ends with on this system.
inline QString programSuffix()
{
#ifdef Q_OS_WIN
    return QStringLiteral(".exe");
#else
    return {};
#endif
}

// One step of the child's script given as a command-line argument: its name and hex bytes.
inline QString childStep(const char* name, const QByteArray& bytes)
{
    return QString::fromLatin1(name) + u' ' + QString::fromLatin1(bytes.toHex());
}

} // namespace testsupport
