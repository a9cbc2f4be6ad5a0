#pragma once

// Linux: the limit of open files lowered to a few above the highest descriptor open now, for the
// life of the object, and put back even when an assertion ends the test early (tests of what
// happens when descriptors run out).

#include <QDir>
#include <QString>
#include <QStringList>

#include <sys/resource.h>

#include <algorithm>

namespace testsupport {

inline int highestOpenDescriptor()
{
    int highest = 2;
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
        highest = std::max(highest, name.toInt());
    return highest;
}

class DescriptorLimit {
public:
    explicit DescriptorLimit(int above)
    {
        if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            return;
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + above);
        m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool lowered() const { return m_lowered; }
    bool restore()
    {
        if (m_lowered && ::setrlimit(RLIMIT_NOFILE, &m_saved) == 0)
            m_lowered = false;
        return !m_lowered;
    }

private:
    rlimit m_saved{};
    bool m_lowered = false;
};

} // namespace testsupport
