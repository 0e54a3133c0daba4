// The identity reset: new random UUIDs for a container and each of its
// unencrypted volumes.
#include <cstdio>
#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "nx/zemt_mount.h"
#include "nx/zemt_sb.h"
#include "tools/zemt_util/zemt_util.h"

namespace {

int failed(const char *what, int err)
{
    std::printf("%s() failed: %s\n", what, core_strerror(err));
    return UTIL_EX_RESET_FAILED;
}

// One volume's new UUID in a transaction of its own, then its modified-by
// entry. A failed modify leaves the object untouched: nothing may be
// written into an object that was not prepared for change.
int reset_volume(nx_t *nx, zemt_t *fs, const char *modifier)
{
    uint64_t xid = 0;
    if (int e = tx_enter(nx, &xid))
        return failed("tx_enter", e);
    int e = obj_modify(&fs->zm_obj, 0, xid);
    if (e) {
        tx_leave(nx, xid, 0);
        return failed("obj_modify", e);
    }
    core_uuid_generate(zemt_sb(fs)->zemt_vol_uuid);
    e = obj_dirty(&fs->zm_obj, xid, 0);
    int le = tx_leave(nx, xid, 0);
    if (e)
        return failed("obj_dirty", e);
    if (le)
        return failed("tx_leave", le);
    if (int me = zemt_update_modified_by(fs, modifier))
        return failed("zemt_update_modified_by", me);
    return 0;
}

} // namespace

int util_reset_uuids(nx_t *nx, const char *modifier)
{
    uint32_t max = nx->nx_raw->nx_max_file_systems;
    if (max > NX_MAX_FILE_SYSTEMS)
        max = NX_MAX_FILE_SYSTEMS;
    for (uint32_t i = 0; i < max; i++) {
        uint64_t oid = nx->nx_raw->nx_fs_oid[i];
        if (!oid)
            continue;
        zemt_t *fs = nullptr;
        if (int e = zemt_mount(nx, oid, nullptr, &fs))
            return failed("zemt_mount", e);
        if (!zemt_is_unencrypted(fs)) {
            const zemt_sb_t *sb = zemt_sb(fs);
            std::printf("skipping encrypted volume: %.*s\n", int(strnlen(sb->zemt_volname, sizeof sb->zemt_volname)),
                        sb->zemt_volname);
            zemt_unmount(fs);
            continue;
        }
        int status = reset_volume(nx, fs, modifier);
        zemt_unmount(fs);
        if (status)
            return status;
    }
    uint64_t xid = 0;
    if (int e = tx_enter(nx, &xid))
        return failed("tx_enter", e);
    core_uuid_generate(nx->nx_raw->nx_uuid);
    if (int e = tx_leave(nx, xid, 0))
        return failed("tx_leave", e);
    if (int e = tx_finish(nx, 1))
        return failed("tx_finish", e);
    return UTIL_EX_UUID;
}
