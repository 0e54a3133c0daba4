#include "platform/pc_file_flags.h"

#include <sys/xattr.h>

#include <cerrno>

namespace {

constexpr const char *kFlagsName = "user.zemt.flags";

int decode(ssize_t n, const uint8_t *b, uint32_t *flags)
{
    if (n < 0) {
        // Not set (or no attributes on this kind of file): no flags.
        if (errno == ENODATA || errno == ENOTSUP || errno == EPERM) {
            *flags = 0;
            return 0;
        }
        return -1;
    }
    if (n != 4) {
        errno = EINVAL;
        return -1;
    }
    *flags = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
             static_cast<uint32_t>(b[3]) << 24;
    return 0;
}

} // namespace

int pc_lgetflags(const char *path, uint32_t *flags)
{
    uint8_t b[4];
    return decode(lgetxattr(path, kFlagsName, b, sizeof b), b, flags);
}

int pc_fgetflags(int fd, uint32_t *flags)
{
    uint8_t b[4];
    return decode(fgetxattr(fd, kFlagsName, b, sizeof b), b, flags);
}

int pc_fchflags(int fd, uint32_t flags)
{
    if (flags == 0) {
        if (fremovexattr(fd, kFlagsName) == 0 || errno == ENODATA)
            return 0;
        return -1;
    }
    uint8_t b[4] = {static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags >> 16),
                    static_cast<uint8_t>(flags >> 24)};
    return fsetxattr(fd, kFlagsName, b, sizeof b, 0);
}
