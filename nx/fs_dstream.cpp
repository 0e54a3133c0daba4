/*
 * Keeps directory totals in step with their contents and takes objects apart for deletion. Totals
 * live in records chained from one directory level to the next, and both they and the reference
 * counts of data streams change by merging signed deltas. Deletion has two stages:
 * recursively_remove_extents_of_dir first walks the tree below the object and frees file data,
 * then decrement_dstream_id_for_deletion removes the object's own records inside one transaction,
 * the inode last. A stream that a clone still uses keeps its extents. Objects in purgatory or
 * marked as being removed give way to an abort request with ZE_EBUSY.
 */
#include "nx/fs_dstream.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "nx/fs_drec.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"

#include "nx/core_util.h"
#include "nx/fs_inode.h"
#include "nx/jobj/fs_records.h"

// Starts at the key stored in the inode and follows chained_key, merging the same two deltas into
// one record after another. An inode without the maintain flag, or with the flag but no key,
// returns 0 with nothing changed. A failed merge ends the walk, and the records merged before it
// keep their new totals.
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
        // Negative deltas rely on unsigned wrap-around: -1 is stored as 2^64-1, and adding that to
        // a total of 5 gives 4.
        s->num_children = uint64_t(entries);
        s->total_size = uint64_t(bytes);
        j->state = PEXT_KIND_REFCNT_UPD; // insert as a merge
        err = insert_jobj(fs, FS_TREE_ROOT, j, xid);
        if (err)
            log_err(F, __LINE__, "failed to update dir size key %lld for ino %lld (ret %d)\n", (long long)key,
                    (long long)ino->hdr.oid, err);
        // Nothing here sets chained_key, so the merge has to fill it in from the stored record. It
        // must be read before the release on the next line.
        key = err ? 0 : s->chained_key;
        jobj_release(j);
    }
    return err;
}

namespace {

// Returns 0 when the field is missing, the same value that ends a chain.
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
    const j_dstream_t *ds = inode_get_dstream(const_cast<jobj_inode_t *>(ino));
    if (!ds)
        return 0;
    uint64_t sparse = 0;
    if ((ino->internal_flags & INODE_IS_SPARSE) &&
        xfield_blob_get(&ino->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, 8)) {
        log_err("dir_stats_moved", __LINE__,
                "inode %llu was marked sparse but didn't have a sparse bytes extended field?\n",
                (unsigned long long)ino->hdr.oid);
        sparse = 0;
    }
    // Holes are taken off the allocated size: 40960 bytes allocated with 8192 sparse count as
    // 32768.
    return int64_t(ds->alloced_size - sparse);
}

} // namespace

// An origin directory owns a statistics record, so that record is linked to the new chain and its
// totals move along. Another object merely carries its directory's key and swaps it for the new
// one. Flag and field changes are made in memory, so the caller has to store the inode afterwards.
// The result covers the origin's own record; failed merges and a failed key field do not reach it.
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
                // A record already linked to the destination's key is counted there, and adding
                // its totals again would count them twice.
                if (s->chained_key != new_key) {
                    s->chained_key = new_key;
                    update_dir_size_state(fs, to, int64_t(s->num_children), int64_t(s->total_size), xid);
                    // The old chain loses exactly what the new one gained: 10 entries and 4096
                    // bytes added above are merged here as -10 and -4096.
                    if (from)
                        update_dir_size_state(fs, from, -int64_t(s->num_children), -int64_t(s->total_size), xid);
                    err = update_jobj(fs, FS_TREE_ROOT, got, xid);
                }
            }
            jobj_release(got);
        }
    } else if (ino->internal_flags & INODE_MAINTAIN_DIR_STATS) {
        // The old key goes before the new one is considered, so an object moved into a directory
        // without statistics ends up with neither flag nor key.
        ino->internal_flags &= ~INODE_MAINTAIN_DIR_STATS;
        xfield_blob_remove(&ino->xfields, INO_EXT_TYPE_DIR_STATS_KEY);
    }
    if (new_key && !origin) {
        ino->internal_flags |= INODE_MAINTAIN_DIR_STATS;
        if (xfield_blob_set(&ino->xfields, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &new_key, 8))
            log_err(F, __LINE__, "failed to set dstats key %lld from to_dir %lld on ino %lld\n", (long long)new_key,
                    (long long)to->hdr.oid, (long long)ino->hdr.oid);
    }
    // The object's own entry and size are counted separately from an origin's totals, which cover
    // what lies below it.
    const int64_t size = stats_size(ino);
    if (to)
        update_dir_size_state(fs, to, 1, size, xid);
    if (from)
        update_dir_size_state(fs, from, -1, -size, xid);
    return err;
}

// ---- Streams ---------------------------------------------------------------------------------

namespace {

// The delta goes in as the record's count, and the same field is read back after the insert. With
// a delta of -1 the caller takes 1 or less to mean the last reference, so the value handed out is
// the count from before the merge.
int dstream_id_merge(zemt_t *fs, uint64_t id, int32_t delta, uint64_t xid, uint32_t *before)
{
    jobj_t *j = jobj_alloc(JOBJ_DSTREAM_ID, 0, id);
    if (!j)
        return ZE_ENOMEM;
    j->state = PEXT_KIND_REFCNT_UPD;
    reinterpret_cast<jobj_dstream_id_t *>(j)->refcnt = uint32_t(delta);
    int err = insert_jobj(fs, FS_TREE_ROOT, j, xid);
    if (before)
        *before = reinterpret_cast<jobj_dstream_id_t *>(j)->refcnt;
    jobj_release(j);
    return err;
}

// Suits records whose key is just a kind and an identifier; the record built here serves as the
// search key.
int remove_simple(zemt_t *fs, uint8_t kind, uint64_t id, uint64_t xid)
{
    jobj_t *j = jobj_alloc(kind, 0, id);
    if (!j)
        return ZE_ENOMEM;
    int err = remove_jobj(fs, FS_TREE_ROOT, j, xid);
    jobj_release(j);
    return err;
}

} // namespace

// Frees the data but leaves the stream's reference count and the inode as they are;
// decrement_dstream_id_for_deletion deals with those later. A missing or empty stream, or one with
// two or more references, is a success with nothing removed.
int iteratively_remove_extents_of_file(zemt_t *fs, jobj_inode_t *ino)
{
    const j_dstream_t *ds = inode_get_dstream(ino);
    if (!ds || ds->alloced_size == 0)
        return 0;
    jobj_t *q = jobj_alloc(JOBJ_DSTREAM_ID, 0, ino->private_id);
    if (!q)
        return ZE_ENOMEM;
    jobj_t *got = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got);
    jobj_release(q);
    if (err) {
        log_err("iteratively_remove_extents_of_file", __LINE__, "could not lookup dstream-id %lld (err %d)\n",
                (long long)ino->private_id, err);
        return err;
    }
    uint32_t refs = reinterpret_cast<jobj_dstream_id_t *>(got)->refcnt;
    jobj_release(got);
    if (refs >= 2)
        return 0; // shared with a clone
    // The context's xid stays 0 because the caller has no transaction to pass, unlike the context
    // built in decrement_dstream_id_for_deletion.
    dstream_remove_ctx_t ctx{};
    ctx.fs = fs;
    ctx.inode = ino;
    ctx.stream_id = ino->private_id;
    return remove_extents_of_file(&ctx);
}

namespace {

struct XattrWalk {
    std::vector<jobj_t *> found;
};

// Copies what identifies the attribute, its name and flags, and leaves the value out. The first
// record of another kind ends the walk with 1.
int xattr_cb(jobj_t *j, void *arg)
{
    if (j->kind != JOBJ_XATTR)
        return 1;
    const jobj_xattr_t *x = reinterpret_cast<const jobj_xattr_t *>(j);
    jobj_t *c = jobj_alloc(JOBJ_XATTR, x->name_len, j->oid);
    if (!c)
        return ZE_ENOMEM;
    jobj_xattr_t *cx = reinterpret_cast<jobj_xattr_t *>(c);
    cx->flags = x->flags;
    cx->name_len = x->name_len;
    std::memcpy(cx->bytes, x->bytes, x->name_len);
    static_cast<XattrWalk *>(arg)->found.push_back(c);
    return 0;
}

} // namespace

int remove_all_xattrs(zemt_t *fs, jobj_inode_t *ino, uint64_t xid)
{
    // The names are taken first: each removal changes the tree the walk reads.
    XattrWalk w;
    jobj_t *start = jobj_alloc(JOBJ_XATTR, 1, ino->hdr.oid);
    if (!start)
        return ZE_ENOMEM;
    // A name length of 0 sorts before real names, so the walk begins at the object's first
    // attribute.
    reinterpret_cast<jobj_xattr_t *>(start)->name_len = 0;
    int err = iterate_jobjs(fs, FS_TREE_ROOT, 0, start, xattr_cb, &w);
    jobj_release(start);
    // 1 is the callback's own stop value, not a failure.
    if (err == 1)
        err = 0;
    xattr_remover_ctx_t ctx{fs, ino, xid, 0};
    // The loop runs to its end even after an error, because the copies still have to be released.
    for (jobj_t *j : w.found) {
        if (!err && (ino->state_flags & (INODE_STATE_PURGATORY | INODE_STATE_REMOVING)) && fs_abort_requested())
            err = ZE_EBUSY;
        if (!err && xattr_remover_cb(j, &ctx))
            err = ctx.error;
        jobj_release(j);
    }
    return err;
}

// Drops one stream reference, then removes attributes, an owned statistics record, the purgatory
// entry and finally the inode. The inode goes last so that a failure on the way leaves an object
// that can still be found. The caller must have entered the transaction xid.
int decrement_dstream_id_for_deletion(zemt_t *fs, jobj_inode_t *ino, uint64_t xid)
{
    const char *F = "decrement_dstream_id_for_deletion";
    if (const j_dstream_t *dsp = inode_get_dstream(ino)) {
        const uint64_t id = ino->private_id;
        const uint64_t crypto_id = dsp->default_crypto_id; // the field may move below
        uint32_t before = 0;
        int err = dstream_id_merge(fs, id, -1, xid, &before);
        if (err) {
            log_err(F, __LINE__, "failed to update dstream id %lld err %d\n", (long long)id, err);
            return err;
        }
        if (crypto_id)
            decrement_crypto_state_refcnt(fs, crypto_id, xid);
        // The count is from before the decrement: 1 means this was the last user and the extents
        // go, 2 means a clone remains and they stay.
        if (before <= 1) {
            dstream_remove_ctx_t ctx{};
            ctx.fs = fs;
            ctx.inode = ino;
            ctx.stream_id = id;
            ctx.xid = xid;
            err = remove_extents_of_file(&ctx);
            // The extents could not be removed, so the reference is given back and the stream
            // record still counts its user.
            if (err) {
                log_err(F, __LINE__, "restoring refcnt on dstream_id %lld\n", (long long)id);
                dstream_id_merge(fs, id, 1, xid, nullptr);
                return err;
            }
            remove_simple(fs, JOBJ_DSTREAM_ID, id, xid);
            xfield_blob_remove(&ino->xfields, INO_EXT_TYPE_DSTREAM);
        }
    }
    if (inode_is_dir(ino) && (ino->state_flags & (INODE_STATE_PURGATORY | INODE_STATE_PURGING_DIR)))
        remove_dir_children(fs, ino, xid);
    int err = remove_all_xattrs(fs, ino, xid);
    if (err)
        return err;
    uint64_t key = 0;
    // An ordinary object carries the key of a record that belongs to a directory above it;
    // removing that record here would wipe the totals of the whole group, hence the test for an
    // origin.
    if ((ino->internal_flags & INODE_DIR_STATS_ORIGIN) &&
        xfield_blob_get(&ino->xfields, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, 8) == 0)
        remove_simple(fs, JOBJ_DIR_STATS, key, xid);
    if (ino->state_flags & INODE_STATE_PURGATORY) {
        err = remove_purgatory_entry(fs, ino->hdr.oid, nullptr, 0, xid);
        if (err)
            return err;
    }
    return remove_jobj(fs, FS_TREE_ROOT, &ino->hdr, xid);
}

// ---- Everything below a directory ------------------------------------------------------------

namespace {

bool cancelled(const jobj_inode_t *ino)
{
    return (ino->state_flags & (INODE_STATE_PURGATORY | INODE_STATE_REMOVING)) && fs_abort_requested();
}

// State of one removal walk. The work list holds directories still to be read and is used as a
// stack, so no recursion is needed however deep the tree is.
struct DirWalk {
    jobj_inode_t *top;
    id_list_t work{};
    std::set<uint64_t> seen; // directories met, the top included
    int err = 0;
};

// Directories are queued and files lose their data at once. With top directory 2 holding 10, and
// 10 listing 2 again, the second insert of 2 fails and the walk ends with ZE_ECORRUPT.
int extent_remover_callback(zemt_t *fs, jobj_drec_t *d, void *arg)
{
    DirWalk *w = static_cast<DirWalk *>(arg);
    if (cancelled(w->top))
        return ZE_EBUSY;
    if ((d->flags & DREC_TYPE_MASK) == 4) {
        // A hostile image can give a directory one of its ancestors as a
        // child: the work list would never empty.
        if (!w->seen.insert(d->file_id).second) {
            log_err("recursively_remove_extents_of_dir", __LINE__,
                    "directory %lld is listed again under %lld: the tree loops\n", (long long)d->file_id,
                    (long long)d->hdr.oid);
            return ZE_ECORRUPT;
        }
        return id_list_append(&w->work, d->file_id);
    }
    jobj_inode_t *child = fs_get_inode(fs, d->file_id);
    if (!child) {
        log_err("extent_remover_callback", __LINE__, "failed to get ino %lld\n", (long long)d->file_id);
        return 0;
    }
    // Passes the mark on so that abort requests apply to the child as well; it is lifted again
    // before the release.
    if (w->top->state_flags & INODE_STATE_REMOVING)
        child->state_flags |= INODE_STATE_REMOVING;
    // With more than one link another name may still lead to the data, so it stays. A failure is
    // logged and the walk goes on to the next entry.
    if (!(child->state_flags & (INODE_STATE_UNLINKED | INODE_STATE_DATA_GONE)) && child->nchildren_or_nlink == 1) {
        int err = iteratively_remove_extents_of_file(fs, child);
        if (err)
            log_err("extent_remover_callback", __LINE__, "error %d while removing extents on %lld\n", err,
                    (long long)child->hdr.oid);
    }
    child->state_flags &= ~INODE_STATE_REMOVING;
    inode_release(child);
    return 0;
}

} // namespace

int recursively_remove_extents_of_dir(zemt_t *fs, jobj_inode_t *ino)
{
    const char *F = "recursively_remove_extents_of_dir";
    int err = 0;
    if (inode_is_dir(ino)) {
        DirWalk w{ino};
        w.seen.insert(ino->hdr.oid);
        err = iterate_dir_children(fs, ino, extent_remover_callback, &w);
        while (!err && w.work.count) {
            // The identifier is popped before its directory is read, because the callback pushes
            // new ones onto the same list.
            uint64_t id = w.work.ids[--w.work.count];
            jobj_inode_t *sub = fs_get_inode(fs, id);
            if (!sub) {
                log_err(F, __LINE__, "failed to fetch sub-dir ino %lld\n", (long long)id);
                break;
            }
            if (sub->nchildren_or_nlink > 0) {
                if (ino->state_flags & INODE_STATE_REMOVING)
                    sub->state_flags |= INODE_STATE_REMOVING;
                inode_rdlock(sub);
                err = iterate_dir_children(fs, sub, extent_remover_callback, &w);
                inode_unlock(sub);
                sub->state_flags &= ~INODE_STATE_REMOVING;
            }
            inode_release(sub);
        }
        id_list_free(&w.work);
        if (err)
            return err;
    } else if ((ino->mode & MODE_TYPE_MASK) == MODE_REG) {
        err = iteratively_remove_extents_of_file(fs, ino);
        if (err)
            return err;
    }
    // No transaction is open yet, hence xid 0. Removing the attributes now leaves little for the
    // second call of remove_all_xattrs, inside the delete transaction.
    err = remove_all_xattrs(fs, ino, 0);
    // Last chance to stop before the object's own records are touched.
    if (err == ZE_EBUSY || cancelled(ino))
        return ZE_EBUSY;
    if (err)
        return err;
    uint64_t xid = 0;
    err = fs_tx_enter(fs, FS_TX_DELETE, 3, 0, &xid);
    if (err)
        return err;
    err = decrement_dstream_id_for_deletion(fs, ino, xid);
    fs_tx_leave(fs, FS_TX_DELETE, 3, 0, xid);
    // The clean-up counts the entry as done only when this succeeded.
    return err;
}
