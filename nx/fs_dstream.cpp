#include "nx/fs_dstream.h"

#include <cstring>
#include <set>

#include "nx/core_util.h"
#include "nx/fs_inode.h"
#include "nx/jobj/fs_records.h"

int update_dir_size_state(zemt_t *fs, jobj_inode_t *ino, int64_t entries, int64_t bytes, uint64_t xid)
{
    const char *F = "update_dir_size_state";
    if (!(ino->internal_flags & INODE_MAINTAIN_DIR_STATS))
        return 0;
    uint64_t key = 0;
    if (xfield_blob_get(&ino->xfields, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, 8)) {
        log_err(F, __LINE__, "ino %lld is flagged to maintain-dir-size but has no dir-size-key extended field\n",
                (long long)ino->hdr.oid);
        return 0;
    }
    // A hostile image may chain the records in a circle: remember each one.
    std::set<uint64_t> seen;
    int err = 0;
    while (key) {
        if (!seen.insert(key).second) {
            log_err(F, __LINE__, "dir size key %lld of ino %lld is chained to itself\n", (long long)key,
                    (long long)ino->hdr.oid);
            return ZE_ECORRUPT;
        }
        jobj_t *j = jobj_alloc(JOBJ_DIR_STATS, 0, key);
        if (!j)
            return ZE_ENOMEM;
        jobj_dir_stats_t *s = reinterpret_cast<jobj_dir_stats_t *>(j);
        s->num_children = uint64_t(entries);
        s->total_size = uint64_t(bytes);
        j->state = PEXT_KIND_REFCNT_UPD; // insert as a merge
        err = insert_jobj(fs, FS_TREE_ROOT, j, xid);
        if (err)
            log_err(F, __LINE__, "failed to update dir size key %lld for ino %lld (ret %d)\n", (long long)key,
                    (long long)ino->hdr.oid, err);
        key = err ? 0 : s->chained_key;
        jobj_release(j);
    }
    return err;
}

bool inode_get_dstream(const jobj_inode_t *ino, j_dstream_t *out)
{
    if ((ino->mode & MODE_TYPE_MASK) != MODE_REG)
        return false;
    const void *data;
    uint16_t size;
    if (xfield_blob_find(&ino->xfields, INO_EXT_TYPE_DSTREAM, nullptr, &data, &size) || size != sizeof *out)
        return false;
    std::memcpy(out, data, sizeof *out);
    return true;
}

namespace {

uint64_t dir_stats_key_of(const jobj_inode_t *ino)
{
    uint64_t key = 0;
    if (xfield_blob_get(&ino->xfields, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, 8))
        return 0;
    return key;
}

// What an object adds to its directory's total size.
int64_t stats_size(const jobj_inode_t *ino)
{
    j_dstream_t ds;
    if (!inode_get_dstream(ino, &ds))
        return 0;
    uint64_t sparse = 0;
    if ((ino->internal_flags & INODE_IS_SPARSE) &&
        xfield_blob_get(&ino->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, 8)) {
        log_err("dir_stats_moved", __LINE__,
                "inode %llu was marked sparse but didn't have a sparse bytes extended field?\n",
                (unsigned long long)ino->hdr.oid);
        sparse = 0;
    }
    return int64_t(ds.alloced_size - sparse);
}

} // namespace

int dir_stats_moved(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *from, jobj_inode_t *to, uint64_t xid)
{
    const char *F = "dir_stats_moved";
    const uint64_t new_key = to ? dir_stats_key_of(to) : 0;
    const bool origin = (ino->internal_flags & INODE_DIR_STATS_ORIGIN) != 0;
    int err = 0;
    if (origin) {
        uint64_t own = dir_stats_key_of(ino);
        if (!own) {
            log_err(F, __LINE__, "ino %lld flagged as dir-size-origin but has not dir-size key!\n",
                    (long long)ino->hdr.oid);
        } else {
            jobj_t *q = jobj_alloc(JOBJ_DIR_STATS, 0, own);
            jobj_t *got = nullptr;
            err = q ? lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got) : ZE_ENOMEM;
            jobj_release(q);
            if (!err && got->kind == JOBJ_DIR_STATS) {
                jobj_dir_stats_t *s = reinterpret_cast<jobj_dir_stats_t *>(got);
                if (s->chained_key != new_key) {
                    s->chained_key = new_key;
                    update_dir_size_state(fs, to, int64_t(s->num_children), int64_t(s->total_size), xid);
                    if (from)
                        update_dir_size_state(fs, from, -int64_t(s->num_children), -int64_t(s->total_size), xid);
                    err = update_jobj(fs, FS_TREE_ROOT, got, xid);
                }
            }
            jobj_release(got);
        }
    } else if (ino->internal_flags & INODE_MAINTAIN_DIR_STATS) {
        ino->internal_flags &= ~INODE_MAINTAIN_DIR_STATS;
        xfield_blob_remove(&ino->xfields, INO_EXT_TYPE_DIR_STATS_KEY);
    }
    if (new_key && !origin) {
        ino->internal_flags |= INODE_MAINTAIN_DIR_STATS;
        if (xfield_blob_set(&ino->xfields, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &new_key, 8))
            log_err(F, __LINE__, "failed to set dstats key %lld from to_dir %lld on ino %lld\n", (long long)new_key,
                    (long long)to->hdr.oid, (long long)ino->hdr.oid);
    }
    const int64_t size = stats_size(ino);
    if (to)
        update_dir_size_state(fs, to, 1, size, xid);
    if (from)
        update_dir_size_state(fs, from, -1, -size, xid);
    return err;
}
