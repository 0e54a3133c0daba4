// Directory statistics: re-labelling the children of a directory whose
// statistics origin changed.
#include <cstdint>

#include "nx/core_util.h"
#include "nx/fs_drec.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"

namespace {

constexpr uint8_t DIR_STATS_KEY_XF_FLAGS = 0x22;

// An origin's own record gets `key` as the record it chains to.
int chain_origin(zemt_t *fs, jobj_inode_t *child, uint64_t key, uint64_t xid)
{
    const char *F = "fs_adjust_dir_stat_keys_cb";
    uint64_t own = 0;
    // A key of 0 counts as missing, because 0 stands for no record.
    if (xfield_blob_get(&child->xfields, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &own, sizeof own) || !own) {
        log_err(F, __LINE__, "error getting dstats key for ino %llu\n", (unsigned long long)child->hdr.oid);
        return ZE_ENOENT;
    }
    // The query record and the found one are separate objects, each released here.
    jobj_t *q = jobj_alloc(JOBJ_DIR_STATS, 0, own), *found = nullptr;
    if (!q)
        return ZE_ENOMEM;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &found);
    jobj_release(q);
    if (err) {
        log_err(F, __LINE__, "error looking up dstats %llu for ino %llu\n", (unsigned long long)own,
                (unsigned long long)child->hdr.oid);
        return err;
    }
    // A key of 0 ends the chain at this record.
    reinterpret_cast<jobj_dir_stats_t *>(found)->chained_key = key;
    err = update_jobj(fs, FS_TREE_ROOT, found, xid);
    jobj_release(found);
    return err;
}

// A child that is not an origin reports to `key`, or to nothing for 0.
int relabel(zemt_t *fs, jobj_inode_t *child, uint64_t key, uint64_t xid)
{
    // The flag and the key field change together, so a child marked as maintaining statistics also
    // names the record it reports to.
    int err;
    if (key) {
        child->internal_flags |= INODE_MAINTAIN_DIR_STATS;
        err = xfield_blob_set(&child->xfields, INO_EXT_TYPE_DIR_STATS_KEY, DIR_STATS_KEY_XF_FLAGS, &key, sizeof key);
    } else {
        child->internal_flags &= ~INODE_MAINTAIN_DIR_STATS;
        err = xfield_blob_remove(&child->xfields, INO_EXT_TYPE_DIR_STATS_KEY);
        // A child without the field already is in the wanted state.
        if (err == ZE_ENOENT)
            err = 0;
    }
    // The inode is stored only if its field could be changed.
    return err ? err : inode_update(fs, child, xid);
}

} // namespace

int fs_adjust_dir_stat_keys_cb(zemt_t *fs, jobj_drec_t *entry, void *arg)
{
    auto *ctx = static_cast<dir_stat_keys_ctx_t *>(arg);
    jobj_inode_t *child = fs_get_inode(fs, entry->file_id);
    if (!child) {
        log_err("fs_adjust_dir_stat_keys_cb", __LINE__, "failed to fetch ino %lld\n", (long long)entry->file_id);
        return 0;
    }
    // The child stays locked over its whole transaction, so flag, field and stored record change
    // as one for others that take the lock.
    inode_wrlock(child);
    uint64_t xid = 0;
    // Every child has a transaction of its own; one that cannot be entered leaves the child as it
    // is.
    if (fs_tx_enter(fs, FS_TX_CLONE, 1, 0, &xid) == 0) {
        // An origin's descendants report to its own record, so relabelling stops here and just the
        // link upwards changes.
        if (child->internal_flags & INODE_DIR_STATS_ORIGIN) {
            chain_origin(fs, child, ctx->key, xid);
        } else if (relabel(fs, child, ctx->key, xid) == 0 && inode_is_dir(child)) {
            // Listed only after a successful change, for the caller to visit later instead of
            // recursing inside this walk.
            id_list_append(ctx->dirs, child->hdr.oid);
        }
        fs_tx_leave(fs, FS_TX_CLONE, 1, 0, xid);
    }
    inode_unlock(child);
    inode_release(child);
    return 0;
}
