/*
 * Moves whole buffers to or from a descriptor at a given offset, and syncs it. Reads and writes
 * share one loop, transfer, over wrappers that make a single call through a hook or the system.
 * The hooks are process-wide, and each empty slot falls back on its own.
 */
#include "hfs/hfs_io.h"

#include <unistd.h>

#include <cerrno>

namespace {

hfs_io_hooks g_hooks = {nullptr, nullptr, nullptr};

ssize_t do_pread(int fd, uint8_t *buf, size_t len, off_t off)
{
    return g_hooks.pread ? g_hooks.pread(fd, buf, len, off) : pread(fd, buf, len, off);
}

ssize_t do_pwrite(int fd, const uint8_t *buf, size_t len, off_t off)
{
    return g_hooks.pwrite ? g_hooks.pwrite(fd, buf, len, off) : pwrite(fd, buf, len, off);
}

template <typename Byte, typename Call>
size_t transfer(Call call, int fd, Byte *p, size_t len, uint64_t off, int *os_errno)
{
    size_t done = 0;
    *os_errno = 0;
    while (done < len) {
        ssize_t r = call(fd, p + done, len - done, static_cast<off_t>(off + done));
        if (r < 0) {
            // Interrupted before data moved, so the same range is tried again.
            if (errno == EINTR)
                continue;
            *os_errno = errno;
            break;
        }
        // End of file on a read: the count is short but *os_errno stays 0, unlike a failure.
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

} // namespace

size_t hfs_pread_full(int fd, void *buf, size_t len, uint64_t off, int *os_errno)
{
    return transfer(do_pread, fd, static_cast<uint8_t *>(buf), len, off, os_errno);
}

size_t hfs_pwrite_full(int fd, const void *buf, size_t len, uint64_t off, int *os_errno)
{
    return transfer(do_pwrite, fd, static_cast<const uint8_t *>(buf), len, off, os_errno);
}

int hfs_fsync(int fd)
{
    int r = g_hooks.fsync ? g_hooks.fsync(fd) : fsync(fd);
    return r == 0 ? 0 : errno;
}

void hfs_io_set_hooks(const hfs_io_hooks *hooks)
{
    g_hooks = hooks ? *hooks : hfs_io_hooks{nullptr, nullptr, nullptr};
}
