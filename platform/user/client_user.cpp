/*
 * Lets a program manage the volumes of a container device through a connection. Opening one checks
 * the registry entry's class, opens and locks the device and refuses it if it is mounted; calls
 * then create or delete volumes by the device's path. The connection owns the descriptor, and with
 * it the lock, so each successful open needs one close.
 */
#include "platform/user/user.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nx/core_errors.h"
#include "platform/mounts.h"
#include "platform/user/volume_ops.h"

namespace {

// Must equal the class name that registry_user.cpp gives its container entries, since the match is
// by text.
constexpr const char *kContainerClass = "TazelZEMTContainer";

struct Conn {
    int fd;
    std::string path;
};

// A path that cannot be resolved comes back as given, so there is still text to compare.
std::string real_path(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// A mounted file system whose source is the device.
bool mounted_from(const std::string &path)
{
    std::vector<pf_mount> mounts;
    if (pf_mounts_list(&mounts) != 0)
        return false;
    std::string real = real_path(path);
    // Only sources starting with "/" are resolved: one such as "tmpfs" would otherwise be looked
    // up relative to the working directory.
    for (const auto &m : mounts)
        if (m.source == path || (!m.source.empty() && m.source[0] == '/' && real_path(m.source) == real))
            return true;
    return false;
}

pf_kern_return_t user_open(uint64_t service, uint32_t, void **out)
{
    std::string path;
    if (!pf_registry_conforms_to(service, kContainerClass) || pf_user_registry_path(service, &path) != 0)
        return PF_KERN_NOT_FOUND;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return pf_kern_errno(core_errno_from_os(errno));
    // The driver would refuse a container in use: here a lock of another
    // process, or a file system mounted from the device.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        close(fd);
        return e == EWOULDBLOCK ? PF_KERN_BUSY : pf_kern_errno(core_errno_from_os(e));
    }
    if (mounted_from(path)) {
        close(fd);
        return PF_KERN_BUSY;
    }
    Conn *c = new (std::nothrow) Conn{fd, path};
    if (!c) {
        close(fd);
        return pf_kern_errno(ZE_ENOMEM);
    }
    *out = c;
    return PF_KERN_SUCCESS;
}

pf_kern_return_t user_call(void *conn, uint32_t selector, const void *in, size_t in_len, void *out,
                           size_t *out_len)
{
    Conn *c = static_cast<Conn *>(conn);
    switch (selector) {
    case PF_USER_SELECTOR_CREATE: {
        if (in_len != sizeof(zemt_newfs_options_t))
            return pf_kern_errno(ZE_EINVAL);
        zemt_newfs_options_t opts;
        // Copied because `in` comes with no promise of alignment.
        std::memcpy(&opts, in, sizeof opts);
        uint32_t index = 0;
        int err = pf_user_create_volume(c->path.c_str(), &opts, &index);
        // Wipes the local copy on success and failure alike, in a way the compiler may not drop as
        // it could a memset. The caller's buffer is left as it is.
        explicit_bzero(opts.zno_password, sizeof opts.zno_password);
        // A buffer too small for the index gets length 0, while the return value still tells how
        // the creation went.
        if (!err && out && out_len && *out_len >= sizeof index) {
            std::memcpy(out, &index, sizeof index);
            *out_len = sizeof index;
        } else if (out_len) {
            *out_len = 0;
        }
        return pf_kern_errno(err);
    }
    case PF_USER_SELECTOR_DELETE: {
        if (out_len)
            *out_len = 0;
        if (in_len != sizeof(uint32_t))
            return pf_kern_errno(ZE_EINVAL);
        uint32_t index;
        std::memcpy(&index, in, sizeof index);
        return pf_kern_errno(pf_user_delete_volume(c->path.c_str(), index));
    }
    default:
        if (out_len)
            *out_len = 0;
        return PF_KERN_UNSUPPORTED;
    }
}

void user_close(void *conn)
{
    Conn *c = static_cast<Conn *>(conn);
    // Closing the descriptor also gives up the flock taken in user_open.
    close(c->fd);
    delete c;
}

} // namespace

const pf_user_client_provider pf_user_client = {user_open, user_call, user_close};
