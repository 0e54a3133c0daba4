#include "nx/fs_dstream.h"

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
