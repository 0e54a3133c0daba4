/*
 * Keeps a 32-bit flags word per file in an extended attribute of exactly four bytes, lowest byte
 * first. The descriptor and path calls return -1 with errno, while the calls taking a directory
 * and a name return the error itself. The latter first look at the file type to choose the
 * attribute, then build a path that the link-preserving xattr calls can use. All reads pass
 * through one decoder, and writing zero removes the attribute instead of storing it.
 */
#include "platform/pc_file_flags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Must run straight after the xattr call, as a negative n is explained by errno. On failure the
// output is left untouched.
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
    // A shorter value ends here as EINVAL; a longer one already failed in the call with ERANGE,
    // because the buffer holds four bytes.
    if (n != 4) {
        errno = EINVAL;
        return -1;
    }
    *flags = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
             static_cast<uint32_t>(b[3]) << 24;
    return 0;
}

void encode(uint32_t flags, uint8_t b[4])
{
    // Shifting fixes the byte order whatever the host uses: 0x20 is stored as 20 00 00 00 in hex.
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<uint8_t>(flags >> (8 * i));
}

// A path naming (dirfd, name) without following its last component: the
// directory is reached through its descriptor's /proc link.
std::string path_of(int dirfd, const char *name)
{
    // The xattr calls used here take no directory descriptor, so descriptor 5 and name a become
    // /proc/self/fd/5/a. An absolute name ignores the directory, as it does in the *at calls.
    if (dirfd == AT_FDCWD || name[0] == '/')
        return name;
    char buf[64];
    snprintf(buf, sizeof buf, "/proc/self/fd/%d/", dirfd);
    return std::string(buf) + name;
}

int attr_for(int dirfd, const char *name, const char **attr)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    *attr = S_ISLNK(st.st_mode) ? kPcFileFlagsLinkAttr : kPcFileFlagsAttr;
    return 0;
}

} // namespace

int pc_lgetflags(const char *path, uint32_t *flags)
{
    uint8_t b[4];
    return decode(lgetxattr(path, kPcFileFlagsAttr, b, sizeof b), b, flags);
}

int pc_fgetflags(int fd, uint32_t *flags)
{
    uint8_t b[4];
    return decode(fgetxattr(fd, kPcFileFlagsAttr, b, sizeof b), b, flags);
}

int pc_fchflags(int fd, uint32_t flags)
{
    if (flags == 0) {
        // An attribute that was already absent counts as cleared.
        if (fremovexattr(fd, kPcFileFlagsAttr) == 0 || errno == ENODATA)
            return 0;
        return -1;
    }
    uint8_t b[4];
    encode(flags, b);
    return fsetxattr(fd, kPcFileFlagsAttr, b, sizeof b, 0);
}

int pc_file_flags_get(int dirfd, const char *name, uint32_t *flags)
{
    *flags = 0;
    const char *attr = nullptr;
    if (int e = attr_for(dirfd, name, &attr))
        return e;
    uint8_t b[4];
    // ERANGE means an overlong value and is reported like a short one, as EINVAL.
    if (decode(lgetxattr(path_of(dirfd, name).c_str(), attr, b, sizeof b), b, flags) != 0)
        return errno == ERANGE ? EINVAL : errno;
    return 0;
}

int pc_file_flags_set(int dirfd, const char *name, uint32_t flags)
{
    const char *attr = nullptr;
    if (int e = attr_for(dirfd, name, &attr))
        return e;
    const std::string path = path_of(dirfd, name);
    if (flags == 0) {
        // A file system without such attributes has nothing to clear, so ENOTSUP counts as success
        // here but not when setting flags.
        if (lremovexattr(path.c_str(), attr) != 0 && errno != ENODATA && errno != ENOTSUP)
            return errno;
        return 0;
    }
    uint8_t b[4];
    encode(flags, b);
    if (lsetxattr(path.c_str(), attr, b, sizeof b, 0) != 0) {
        // Comparing pointers is enough, since attr_for hands out one of the two constants itself.
        if (attr == kPcFileFlagsLinkAttr && errno == EPERM)
            return ENOTSUP;
        return errno;
    }
    return 0;
}

bool pc_file_flags_is_attr(const char *name)
{
    return strcmp(name, kPcFileFlagsAttr) == 0 || strcmp(name, kPcFileFlagsLinkAttr) == 0;
}
