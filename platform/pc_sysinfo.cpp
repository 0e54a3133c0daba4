/*
 * Answers system queries and protected opens with plain Linux calls, ignoring the protection
 * class.
 */
#include "platform/pc_sysinfo.h"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>

int pc_sysctl_logical_cpu(int *count)
{
    // Counts the CPUs in the caller's affinity mask, not those installed: pinned to 2 of 8, it
    // gives 2.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    int n = CPU_COUNT(&set);
    if (n <= 0) {
        errno = ENOENT;
        return -1;
    }
    *count = n;
    return 0;
}

int pc_open_protected(const char *path, int flags, int)
{
    return open(path, flags, 0644);
}

int pc_openat_protected(int dirfd, const char *name, int flags, int)
{
    return openat(dirfd, name, flags, 0644);
}

int pc_set_static_content(int, int)
{
    return 0;
}
