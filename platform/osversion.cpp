/*
 * Keeps one version string behind a mutex, so that a reader never sees it half replaced.
 */
#include "platform/osversion.h"

#include <mutex>
#include <string>

namespace {
std::mutex g_lock;
std::string g_version;
} // namespace

int pf_sysctl_osversion(char *buf, size_t len)
{
    if (!buf || !len)
        return -1;
    std::lock_guard<std::mutex> g(g_lock);
    // One byte is reserved for the NUL: len 4 takes 3 characters of a longer string.
    size_t n = g_version.size() < len - 1 ? g_version.size() : len - 1;
    g_version.copy(buf, n);
    buf[n] = '\0';
    return 0;
}

void pf_osversion_set_fake(const char *version)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_version = version ? version : "";
}
