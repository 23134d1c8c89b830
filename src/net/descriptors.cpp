/*
 * Counts the process's open descriptors through /proc and reads or raises its soft limit.
 */
#include "net/descriptors.h"

#include <QDir>

#include <sys/resource.h>

#include <algorithm>
#include <limits>

int OpenDescriptors()
{
    // Links to sockets have no existing target path, so QDir::System is needed to list them.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

int DescriptorLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<int>::max();
    return int(std::min<rlim_t>(files.rlim_cur, rlim_t(std::numeric_limits<int>::max())));
}

int RaiseDescriptorLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Read back, so a refused raise returns the old limit.
    return DescriptorLimit();
}
