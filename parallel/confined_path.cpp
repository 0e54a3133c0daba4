/*
 * Opens files and directories by a relative path while keeping the lookup beneath a root directory
 * descriptor. The path is split into components; all but the last are resolved to a parent
 * descriptor, first through openat2 and otherwise by a step-by-step walk that can also create
 * directories. The last component is then opened inside that parent without following a link.
 * Failures come back as -1 with errno set, which is why errno is saved around cleanup calls.
 */
#include "parallel/confined_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<bool> g_walkOnly{false};

// Empty and "." components vanish, so "/a//./b/" gives "a", "b" and a leading slash has no effect.
// ".." is kept for the callers to judge.
std::vector<std::string> components(const char *rel)
{
    std::vector<std::string> out;
    const char *p = rel;
    while (*p) {
        while (*p == '/')
            p++;
        const char *e = p;
        while (*e && *e != '/')
            e++;
        if (e > p && !(e - p == 1 && *p == '.'))
            out.emplace_back(p, static_cast<size_t>(e - p));
        p = e;
    }
    return out;
}

// openat2 where the kernel has it; ENOSYS (or a filter's EPERM) sends the
// caller to the walk.
int open_in_root(int dirfd, const char *path, int openFlags, mode_t mode, unsigned flags)
{
#ifdef SYS_openat2
    if (g_walkOnly.load()) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how {};
    how.flags = static_cast<uint64_t>(openFlags) | O_CLOEXEC;
    // openat2 fails with EINVAL if mode is nonzero without O_CREAT.
    how.mode = (openFlags & O_CREAT) ? mode : 0;
    // Absolute links and ".." resolve as if dirfd were "/", so they cannot climb above it.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    if (flags & kConfinedNoSymlinks)
        how.resolve |= RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return fd;
#endif
    errno = ENOSYS;
    return -1;
}

// Component by component, never following a link: the walk of kernels
// without openat2, and the walk that creates missing directories.
int walk(int rootfd, const std::vector<std::string> &dirs, unsigned flags, mode_t mode)
{
    // The loop closes cur at each step, so it works on a duplicate and rootfd stays open for the
    // caller.
    int cur = fcntl(rootfd, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; cur >= 0 && i < dirs.size(); i++) {
        const char *c = dirs[i].c_str();
        if (strcmp(c, "..") == 0) {
            close(cur);
            errno = EXDEV;
            return -1;
        }
        int next = openat(cur, c, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && (flags & kConfinedCreateParents)) {
            // EEXIST is fine: another process may have made the entry since the failed open, and
            // the reopen below still rejects a link or a non-directory.
            if (mkdirat(cur, c, mode) != 0 && errno != EEXIST) {
                int err = errno;
                close(cur);
                errno = err;
                return -1;
            }
            next = openat(cur, c, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int err = errno;
            // A link where a directory should be: say so like openat2 does.
            struct stat st;
            if (fstatat(cur, c, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                err = ELOOP;
            close(cur);
            errno = err;
            return -1;
        }
        close(cur);
        cur = next;
    }
    return cur;
}

// Two parts "a", "b" give "./a/b"; n of 0 gives ".", the root itself.
std::string joined(const std::vector<std::string> &parts, size_t n)
{
    std::string s = ".";
    for (size_t i = 0; i < n; i++)
        s += "/" + parts[i];
    return s;
}

} // namespace

void confinedUseWalkOnly(bool on)
{
    g_walkOnly.store(on);
}

// Compares whole components, so "a..b" passes. It looks at the text only and does not detect
// links.
bool confinedPathIsPlain(const char *rel)
{
    for (const std::string &c : components(rel))
        if (c == "..")
            return false;
    return true;
}

int confinedOpenRoot(const char *root)
{
    return open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int confinedOpenParent(int rootfd, const char *rel, unsigned flags, mode_t mode, char *leaf, size_t leafSize)
{
    std::vector<std::string> parts = components(rel);
    std::string last = parts.empty() ? "" : parts.back();
    if (last.size() + 1 > leafSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!parts.empty())
        parts.pop_back();
    memcpy(leaf, last.c_str(), last.size() + 1);
    int fd = open_in_root(rootfd, joined(parts, parts.size()).c_str(), O_PATH | O_DIRECTORY, 0, flags);
    // Any other error is final. With kConfinedCreateParents, ENOENT restarts from rootfd in the
    // walk, which makes what is missing.
    if (fd >= 0 || (errno != ENOSYS && !(errno == ENOENT && (flags & kConfinedCreateParents))))
        return fd;
    // The walk refuses links even without kConfinedNoSymlinks; a caller
    // wanting links followed inside the root has openat2 on this system.
    return walk(rootfd, parts, flags, mode);
}

int confinedOpen(int rootfd, const char *rel, int openFlags, mode_t mode, unsigned flags)
{
    char leaf[256];
    int dir = confinedOpenParent(rootfd, rel, flags, mode, leaf, sizeof leaf);
    if (dir < 0)
        return -1;
    int fd;
    // An empty leaf means rel named the root itself, as "" or "/" does. O_CREAT has to go, since
    // it cannot be used to open an existing directory.
    if (leaf[0] == 0)
        fd = openat(dir, ".", (openFlags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC);
    else if (strcmp(leaf, "..") == 0) {
        errno = EXDEV;
        fd = -1;
    } else
        fd = openat(dir, leaf, openFlags | O_NOFOLLOW | O_CLOEXEC, mode);
    int err = errno;
    close(dir);
    errno = err;
    return fd;
}
