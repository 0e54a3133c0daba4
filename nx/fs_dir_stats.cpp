/*
 * Turns a directory into a statistics origin: it totals the hierarchy below, stores the totals in
 * a record and labels the inodes below with that record's key. set_maintain_dir_size drives this,
 * calling fs_calculate_dir_size for the totals and later fs_adjust_dir_stat_keys for the labels.
 * Both walk without recursion: a per-entry callback fills an id list with subdirectories, and a
 * loop takes ids off its end until none are left. An origin whose record is found while counting
 * adds its stored totals and is not descended into. The directory gets its own flags and key last,
 * once the record and the labels are in place.
 */
#include "nx/fs_dir_stats.h"

#include <pthread.h>

#include <set>

#include "nx/core_util.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"

namespace {

constexpr uint8_t DREC_TYPE_DIR = 4;
constexpr uint8_t DREC_TYPE_REG = 8;
constexpr uint8_t DIR_STATS_KEY_XF_FLAGS = 0x22;
constexpr uint64_t ORIGIN_BITS = INODE_DIR_STATS_ORIGIN | INODE_MAINTAIN_DIR_STATS;

// Allocated bytes less the sparse ones: 1048576 allocated with 262144 sparse counts as 786432. A
// file without a data stream counts as 0.
int64_t file_stats_size(const jobj_inode_t *ino)
{
    const j_dstream_t *ds = inode_get_dstream(const_cast<jobj_inode_t *>(ino));
    if (!ds)
        return 0;
    uint64_t sparse = 0;
    if ((ino->internal_flags & INODE_IS_SPARSE) &&
        xfield_blob_get(&ino->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, sizeof sparse)) {
        log_err("_get_dstats_cb", __LINE__,
                "inode %llu was marked sparse but didn't have a sparse bytes extended field?\n",
                (unsigned long long)ino->hdr.oid);
        // With the sparse count unreadable, the full allocated size is used.
        sparse = 0;
    }
    return int64_t(ds->alloced_size - sparse);
}

// The walk below a directory visits each subdirectory once; a damaged
// volume that lists an ancestor below a directory would keep the work list
// from ever emptying.
bool first_visit(std::set<uint64_t> &seen, uint64_t id, const char *F)
{
    if (seen.insert(id).second)
        return true;
    log_err(F, __LINE__, "directory %lld is listed twice below the same origin: the tree loops\n", (long long)id);
    return false;
}

void global_lock(zemt_t *fs, bool exclusive)
{
    if (exclusive)
        pthread_rwlock_wrlock(&fs->zm_global_lock);
    else
        pthread_rwlock_rdlock(&fs->zm_global_lock);
}

} // namespace

// The entry is counted before its type is looked at, so one that is neither a regular file nor a
// directory still adds 1 to children and no bytes. A nonzero return makes iterate_dir_children
// skip the remaining entries.
int _get_dstats_cb(zemt_t *fs, jobj_drec_t *child, void *arg)
{
    auto *ctx = static_cast<dstats_walk_ctx_t *>(arg);
    ctx->children++;
    switch (child->flags & DREC_TYPE_MASK) {
    case DREC_TYPE_REG: {
        jobj_inode_t *ino = fs_get_inode(fs, child->file_id);
        if (!ino) {
            log_err("_get_dstats_cb", __LINE__, "failed to fetch ino %lld\n", (long long)child->file_id);
            return 1; // ends the walk early
        }
        ctx->total_size += uint64_t(file_stats_size(ino));
        inode_release(ino);
        return 0;
    }
    case DREC_TYPE_DIR:
        return id_list_append(ctx->list, child->file_id) ? 1 : 0;
    default:
        return 0;
    }
}

int get_dir_size(zemt_t *fs, jobj_inode_t *dir, uint64_t *total_size, uint64_t *children, id_list_t *list)
{
    const char *F = "get_dir_size";
    if (dir->internal_flags & INODE_DIR_STATS_ORIGIN) {
        uint64_t key = 0;
        if (xfield_blob_get(&dir->xfields, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, sizeof key)) {
            log_err(F, __LINE__, "dir %lld flagged as dir-size-origin but has no dir-size key!\n",
                    (long long)dir->hdr.oid);
        } else {
            jobj_t *q = jobj_alloc(JOBJ_DIR_STATS, 0, key), *found = nullptr;
            // The record is used only if the lookup succeeds and yields this kind. Otherwise
            // control falls through to the walk below, which counts the directory entry by entry.
            if (q && lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &found) == 0 && found->kind == JOBJ_DIR_STATS) {
                auto *s = reinterpret_cast<jobj_dir_stats_t *>(found);
                *total_size += s->total_size;
                *children += s->num_children;
                jobj_release(found);
                jobj_release(q);
                return 0; // the record speaks for its hierarchy
            }
            jobj_release(found);
            jobj_release(q);
        }
    }
    dstats_walk_ctx_t ctx{0, 0, list};
    iterate_dir_children(fs, dir, _get_dstats_cb, &ctx);
    *total_size += ctx.total_size;
    *children += ctx.children;
    return 0;
}

int fs_calculate_dir_size(zemt_t *fs, jobj_inode_t *dir, uint64_t *total_size, uint64_t *children)
{
    const char *F = "fs_calculate_dir_size";
    *total_size = 0;
    *children = 0;
    if (!inode_is_dir(dir))
        return ZE_EINVAL;
    id_list_t list{};
    // The starting directory is entered up front, so an entry that leads back to it is caught the
    // first time it comes off the list.
    std::set<uint64_t> seen{dir->hdr.oid};
    get_dir_size(fs, dir, total_size, children, &list);
    int err = 0;
    while (!err && list.count) {
        // Taking from the end goes deep first: with 5 and 6 listed and 9 below 6, the order is 6,
        // 9, 5. The order does not matter to the sums.
        const uint64_t id = list.ids[--list.count];
        if (!first_visit(seen, id, F)) {
            err = ZE_ECORRUPT;
            break;
        }
        jobj_inode_t *sub = fs_get_inode(fs, id);
        if (!sub) {
            log_err(F, __LINE__, "failed to fetch sub-dir ino %lld\n", (long long)id);
            err = ZE_EINVAL;
            break;
        }
        // Only the subdirectories are locked here. The starting directory is left to the caller;
        // set_maintain_dir_size already holds its write lock.
        inode_rdlock(sub);
        get_dir_size(fs, sub, total_size, children, &list);
        inode_unlock(sub);
        inode_release(sub);
    }
    id_list_free(&list);
    return err;
}

int fs_adjust_dir_stat_keys(zemt_t *fs, jobj_inode_t *dir, uint64_t key)
{
    const char *F = "fs_adjust_dir_stat_keys";
    id_list_t list{};
    // The context carries the key to the callback together with the list that this loop drains, so
    // one context serves the whole walk.
    dir_stat_keys_ctx_t ctx{key, &list};
    std::set<uint64_t> seen{dir->hdr.oid};
    int err = iterate_dir_children(fs, dir, fs_adjust_dir_stat_keys_cb, &ctx);
    while (!err && list.count) {
        const uint64_t id = list.ids[--list.count];
        if (!first_visit(seen, id, F)) {
            err = ZE_ECORRUPT;
            break;
        }
        jobj_inode_t *sub = fs_get_inode(fs, id);
        if (!sub) {
            log_err(F, __LINE__, "failed to fetch sub-dir ino %lld\n", (long long)id);
            continue;
        }
        inode_rdlock(sub);
        err = iterate_dir_children(fs, sub, fs_adjust_dir_stat_keys_cb, &ctx);
        inode_unlock(sub);
        inode_release(sub);
    }
    id_list_free(&list);
    return err;
}

int set_maintain_dir_size(zemt_t *fs, jobj_inode_t *dir)
{
    const char *F = "set_maintain_dir_size";
    // The shared global lock is enough for an empty directory, whose totals are zero. Only a
    // directory with entries needs the exclusive one.
    bool exclusive = false;
    global_lock(fs, exclusive);
    inode_wrlock(dir);
    auto unlock = [&]() {
        inode_unlock(dir);
        pthread_rwlock_unlock(&fs->zm_global_lock);
    };
    if (!inode_is_dir(dir)) {
        unlock();
        return ZE_EINVAL;
    }
    if (dir->internal_flags & INODE_DIR_STATS_ORIGIN) {
        unlock();
        return 0;
    }
    // The record gets a fresh object id, which doubles as its key. From here on, each exit has to
    // release it.
    jobj_dir_stats_t *rec =
        reinterpret_cast<jobj_dir_stats_t *>(jobj_alloc(JOBJ_DIR_STATS, 0, fs_alloc_obj_id(fs)));
    if (!rec) {
        unlock();
        return ZE_ENOMEM;
    }
    const uint64_t key = rec->hdr.oid;
    rec->gen_count = 1;
    int err = 0;
    if (dir->nchildren_or_nlink != 0) {
        // Counting a hierarchy needs it to hold still.
        unlock();
        // A read lock cannot be turned into a write lock in place, so both locks are dropped and
        // taken again, global before inode.
        exclusive = true;
        global_lock(fs, exclusive);
        inode_wrlock(dir);
        // Another thread may have made this directory an origin while no lock was held. That
        // counts as success, and the unused record is dropped.
        if (!inode_is_dir(dir) || (dir->internal_flags & INODE_DIR_STATS_ORIGIN)) {
            err = inode_is_dir(dir) ? 0 : ZE_EINVAL;
            unlock();
            jobj_release(&rec->hdr);
            return err;
        }
        err = fs_calculate_dir_size(fs, dir, &rec->total_size, &rec->num_children);
        if (err) {
            log_err(F, __LINE__, "failed to calculate hierarchy size while setting maintain-dir-size (ino %lld)\n",
                    (long long)dir->hdr.oid);
            unlock();
            jobj_release(&rec->hdr);
            return err;
        }
    }
    uint64_t xid = 0;
    err = fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid);
    if (err) {
        unlock();
        jobj_release(&rec->hdr);
        return err;
    }
    uint64_t outer = 0;
    // This has to be read before the directory's own key replaces it below. A directory labelled
    // 900 that gets the new key 1200 ends up with record 1200 chained to 900.
    if (xfield_blob_get(&dir->xfields, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &outer, sizeof outer) == 0 && outer) {
        rec->chained_key = outer;
        log_info(F, __LINE__, "will chain updates on %lld back up to dstats-key: %lld\n", (long long)dir->hdr.oid,
                 (long long)outer);
    }
    err = insert_jobj(fs, FS_TREE_ROOT, &rec->hdr, xid);
    jobj_release(&rec->hdr);
    if (err) {
        log_err(F, __LINE__, "failed to insert dstats object on ino %lld!\n", (long long)dir->hdr.oid);
        fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid);
        unlock();
        return err;
    }
    // The record's transaction ends before the hierarchy is relabelled, and a second one then
    // covers the directory's own inode.
    err = fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid);
    if (!err)
        err = fs_adjust_dir_stat_keys(fs, dir, key);
    if (!err)
        err = fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid);
    if (err) {
        unlock();
        return err;
    }
    // Kept so that the flags in memory can be put back if the key or the inode cannot be written.
    const uint64_t flags = dir->internal_flags;
    dir->internal_flags |= ORIGIN_BITS;
    err = xfield_blob_set(&dir->xfields, INO_EXT_TYPE_DIR_STATS_KEY, DIR_STATS_KEY_XF_FLAGS, &key, sizeof key);
    if (!err)
        err = update_jobj(fs, FS_TREE_ROOT, &dir->hdr, xid);
    if (err)
        dir->internal_flags = flags;
    int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid);
    unlock();
    return err ? err : lerr;
}
