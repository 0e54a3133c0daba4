#include "platform/user/volume_ops.h"

#include "nx/core_errors.h"
#include "nx/nx_mount.h"
#include "nx/reaper.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "nx/zemt_mount.h"
#include "nx/zemt_sb.h"

namespace {

// Commits after a volume's removal that let the free queues give its
// blocks back.
constexpr int kDrainCommits = 3;

int mount_writable(const char *path, nx_t **nx)
{
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    return nx_mount(path, nullptr, &mo, nx);
}

} // namespace

int pf_user_create_volume(const char *path, const zemt_newfs_options_t *opts, uint32_t *index)
{
    nx_t *nx = nullptr;
    if (int e = mount_writable(path, &nx))
        return e;
    zemt_t *fs = nullptr;
    int err = zemt_newfs(nx, opts, &fs);
    if (!err) {
        *index = zemt_sb(fs)->zemt_fs_index;
        zemt_release(fs);
    }
    nx_unmount(nx);
    return err;
}

int pf_user_delete_volume(const char *path, uint32_t index)
{
    nx_t *nx = nullptr;
    if (int e = mount_writable(path, &nx))
        return e;
    uint64_t reap_id = 0;
    int err = zemt_deletefs(nx, index, &reap_id);
    if (!err) {
        // The reaper works in transactions of its own; its last batch may
        // already have run, which it reports as having run out of work.
        int r = nx_reaper(nx, reap_id);
        if (r && r != ZE_ENOENT)
            err = r;
    }
    // The blocks the volume held wait in the free queues until commits
    // after their release are durable.
    for (int i = 0; !err && i < kDrainCommits; i++)
        err = tx_finish(nx, 1);
    nx_unmount(nx);
    return err;
}
