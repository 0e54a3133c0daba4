// Data streams: creation, the DSTREAM and SPARSE_BYTES fields, directory-size
// propagation and the batched removal of a stream's extents.
#include "nx/jobj/dstream.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dev/dev.h"
#include "nx/core_util.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"
#include "nx/zemt.h"
#include "nx/zemt_crypto.h"

namespace {

bool is_regular(const jobj_inode_t *inode) { return (inode->mode & MODE_TYPE_MASK) == MODE_REG; }

template <typename T> T *as(jobj_t *j) { return reinterpret_cast<T *>(j); }

// The inode's NAME field as text for messages.
const char *inode_name(const jobj_inode_t *inode)
{
    const void *data = nullptr;
    uint16_t size = 0;
    // The result is printed with %s, so a field that is empty or lacks its closing NUL is refused;
    // printing it could run past the field's bytes.
    if (xfield_blob_find(&inode->xfields, INO_EXT_TYPE_NAME, nullptr, &data, &size) || !size ||
        static_cast<const char *>(data)[size - 1] != '\0')
        return "no-name";
    return static_cast<const char *>(data);
}

} // namespace

uint32_t fs_block_size(zemt_t *fs) { return dev_block_size(fs->zm_nx->nx_dev); }

j_dstream_t *inode_get_dstream(jobj_inode_t *inode)
{
    // A null inode is accepted, so a removal that works without an inode can go through
    // set_alloced_size and change nothing.
    if (!inode || !is_regular(inode))
        return nullptr;
    const void *data = nullptr;
    uint16_t size = 0;
    if (xfield_blob_find(&inode->xfields, INO_EXT_TYPE_DSTREAM, nullptr, &data, &size) || size != sizeof(j_dstream_t))
        return nullptr;
    // The blob's storage belongs to the inode; the caller may change the field.
    return static_cast<j_dstream_t *>(const_cast<void *>(data));
}

// Works in a fixed order: crypto id, DSTREAM field in the in-memory inode, optional hold on the
// crypto state, DstreamID record in the fs tree. The changed inode itself is not written back
// here, so that is left to the caller.
j_dstream_t *fs_create_dstream(zemt_t *fs, jobj_inode_t *inode, uint64_t xid, int *error)
{
    const char *F = "fs_create_dstream";
    *error = 0;
    if (!is_regular(inode)) {
        *error = ZE_EINVAL;
        return nullptr;
    }
    const long long ino = (long long)inode->hdr.oid;
    uint64_t crypto_id = inode->hdr.oid;
    int err = get_new_crypto_id(fs, xid, inode->default_protection_class,
                                !(inode->internal_flags & DSTREAM_INO_NO_NEW_KEY), &crypto_id);
    if (err) {
        *error = err;
        return nullptr;
    }
    const bool encrypted = !(zemt_fs_flags(fs) & (ZEMT_FS_UNENCRYPTED | ZEMT_FS_EFFACEABLE));
    // An id of 0 is accepted when the volume has the unencrypted or the effaceable flag; otherwise
    // the stream is refused before the field is set.
    if (!crypto_id && encrypted) {
        log_err(F, __LINE__, "can not have a crypto_id of 0 on an encrypted fs! (ino %lld default prot class %d)\n", ino,
                int(inode->default_protection_class));
        *error = ZE_EPERM;
        return nullptr;
    }
    j_dstream_t ds{};
    ds.default_crypto_id = crypto_id;
    if ((err = xfield_blob_set(&inode->xfields, INO_EXT_TYPE_DSTREAM, DSTREAM_XF_FLAGS, &ds, sizeof ds))) {
        log_err(F, __LINE__, "*** failed to set dstream as an extended field of ino %lld (ret %d)\n", ino, err);
        *error = ZE_ENOMEM;
        return nullptr;
    }
    // ds is a local, while callers need the pointer inside the inode's blob, so the field is
    // looked up again.
    j_dstream_t *field = inode_get_dstream(inode);
    if (!field) {
        log_err(F, __LINE__, "*** failed to fetch the dstream pointer for %lld (ret %d)\n", ino, int(ZE_ENOENT));
        *error = ZE_ENOENT;
        return nullptr;
    }
    if (crypto_id && !zemt_is_unencrypted(fs)) {
        crypto_state_t *cs = get_crypto_state_for_id(fs, crypto_id, 0, nullptr);
        if (cs && cs != &fs->zm_meta_crypto) {
            // The mask drops bits that do not matter to the choice: class 6 gives 6 & 0x1b = 2 and
            // is held, class 3 stays 3 and is not. The state flag limits an inode to one hold,
            // matching the single one given back later.
            if ((cs->cs_state.persistent_class & DSTREAM_HOLD_CLASS_MASK) == DSTREAM_HOLD_CLASS &&
                !(inode->state_flags & INODE_STATE_CRYPTO_HELD)) {
                // Given back by fs_dstream_release_crypto_hold, at the latest
                // when the in-memory inode is released.
                inode->state_flags |= INODE_STATE_CRYPTO_HELD;
                inode->crypto_hold_fs = fs;
            } else
                release_crypto_state(fs, cs);
        }
    }
    // Keyed by private_id, not by the inode number, because the record counts the users of a
    // stream and not of an inode.
    jobj_dstream_id_t *rec = as<jobj_dstream_id_t>(jobj_alloc(JOBJ_DSTREAM_ID, 0, inode->private_id));
    if (!rec) {
        *error = ZE_ENOMEM;
        return nullptr;
    }
    rec->refcnt = 1;
    err = insert_jobj(fs, FS_TREE_ROOT, &rec->hdr, xid);
    jobj_release(&rec->hdr);
    if (err) {
        *error = err;
        return nullptr;
    }
    return inode_get_dstream(inode);
}

void fs_dstream_release_crypto_hold(zemt_t *fs, jobj_inode_t *inode)
{
    inode->crypto_hold_fs = nullptr;
    if (!(inode->state_flags & INODE_STATE_CRYPTO_HELD))
        return;
    const j_dstream_t *ds = inode_get_dstream(inode);
    if (ds && ds->default_crypto_id) {
        crypto_state_t *cs = crypto_cache_get(fs, ds->default_crypto_id);
        if (cs) {
            release_crypto_state(fs, cs); // the reference crypto_cache_get just took
            release_crypto_state(fs, cs); // the one fs_create_dstream kept
        }
    }
    // Cleared even when no field or cached state was found, so a second call cannot release the
    // hold twice.
    inode->state_flags &= ~INODE_STATE_CRYPTO_HELD;
}

// Field and INODE_IS_SPARSE move together. With 8192 recorded, a delta of -4096 stores 4096 and
// keeps the flag, while -8192 removes the field and clears the flag.
int update_sparse_bytes(int64_t delta, jobj_inode_t *inode)
{
    const char *F = "update_sparse_bytes";
    if (!delta)
        return 0;
    const long long ino = (long long)inode->hdr.oid;
    if (delta < 0 && !(inode->internal_flags & INODE_IS_SPARSE))
        log_err(F, __LINE__,
                "Sparse bytes removed from inode %lld (internal flags: 0x%llx, new_sparse_bytes %lld; name %s parent-id "
                "%lld), but it wasn't marked sparse.\n",
                ino, (unsigned long long)inode->internal_flags, (long long)delta, inode_name(inode),
                (long long)inode->parent_id);
    uint64_t old = 0;
    // An absent field leaves old at 0, so a first positive delta creates the field with just that
    // amount.
    const bool present = xfield_blob_get(&inode->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &old, sizeof old) == 0;
    if (delta < 0 && !present) {
        log_err(F, __LINE__, "Sparse bytes removed from inode %lld that didn't have an extended field.\n", ino);
        return ZE_ENOENT;
    }
    // Signed, so that taking away more than was recorded shows as a negative sum and not as a huge
    // count.
    const int64_t now = int64_t(old) + delta;
    int err = 0;
    if (now <= 0) {
        if (present && (err = xfield_blob_remove(&inode->xfields, INO_EXT_TYPE_SPARSE_BYTES)))
            log_err(F, __LINE__,
                    "Failed to remove sparse bytes attribute from ino %lld, but it was successfully got, errro %d\n",
                    ino, err);
        inode->internal_flags &= ~INODE_IS_SPARSE;
        return err;
    }
    inode->internal_flags |= INODE_IS_SPARSE;
    const uint64_t v = uint64_t(now);
    if ((err = xfield_blob_set(&inode->xfields, INO_EXT_TYPE_SPARSE_BYTES, SPARSE_BYTES_XF_FLAGS, &v, sizeof v)))
        log_err(F, __LINE__, "Couldn't set sparse bytes extended attribute on ino %lld, error %d\n", ino, err);
    return err;
}

// ---- Extent removal ---------------------------------------------------------------------------

namespace {

// A copy of one extent record with all that extent_record needs to rebuild it, so it stays usable
// while the tree changes.
struct fext_item {
    uint64_t off, len, phys, crypto;
    uint8_t flags;
};

struct collect_ctx {
    std::vector<fext_item> *out;
    size_t limit;
};

// Returning 1 stops the walk once the limit is reached; next_extents turns that 1 back into
// success.
int collect_cb(jobj_t *j, void *arg)
{
    auto *c = static_cast<collect_ctx *>(arg);
    auto *fe = as<jobj_file_extent_t>(j);
    c->out->push_back({fe->logical_addr, fe->length, fe->phys_block_num, fe->crypto_id, fe->flags});
    return c->out->size() >= c->limit ? 1 : 0;
}

// The next extents of the stream after offset `after` (FEXT_OFFSET_FIRST:
// from the first), at most `limit`. Collected first and changed afterwards,
// so that no record changes under the tree walk.
int next_extents(zemt_t *fs, uint64_t xid, uint64_t stream, uint64_t after, size_t limit, std::vector<fext_item> *out)
{
    out->clear();
    jobj_file_extent_t *m = as<jobj_file_extent_t>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    if (!m)
        return ZE_ENOMEM;
    m->logical_addr = after;
    collect_ctx c{out, limit};
    int err = iterate_jobjs(fs, FS_TREE_ROOT, xid, &m->hdr, collect_cb, &c);
    jobj_release(&m->hdr);
    return err == 1 ? 0 : err;
}

// Changes memory only: remove_extents_of_file writes the inode after each batch. Without an inode
// this does nothing.
void set_alloced_size(dstream_remove_ctx_t *ctx, uint64_t v)
{
    // Found anew each time: the blob may have moved since the last change.
    if (j_dstream_t *ds = inode_get_dstream(ctx->inode))
        ds->alloced_size = v;
}

// Later errors are dropped, so work that goes on after a failed release still reports what went
// wrong first.
void keep_error(dstream_remove_ctx_t *ctx, int err)
{
    if (!ctx->error)
        ctx->error = err;
}

jobj_file_extent_t *extent_record(uint64_t stream, const fext_item &e)
{
    jobj_file_extent_t *fe = as<jobj_file_extent_t>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    if (fe) {
        fe->logical_addr = e.off;
        fe->length = e.len;
        fe->phys_block_num = e.phys;
        fe->crypto_id = e.crypto;
        fe->flags = e.flags;
    }
    return fe;
}

// STEP_BATCH_FULL ends the work of one transaction, STEP_FAILED the whole removal, with the reason
// already in ctx->error.
enum step_result { STEP_NEXT, STEP_BATCH_FULL, STEP_FAILED };

// One extent of the walk. A record change comes first; block and crypto
// references go only once it succeeded, so no record ever names a block
// whose reference is gone. A failed release after that only leaks.
step_result remove_step(dstream_remove_ctx_t *ctx, uint64_t xid, uint32_t bs, const fext_item &e)
{
    const char *F = "remove_extents_of_file";
    zemt_t *fs = ctx->fs;
    // A physical address of 0 marks a hole: its length counts as sparse bytes and it has no blocks
    // to give back.
    const uint64_t S = ctx->start, O = e.off, L = e.len, P = e.phys;
    const long long obj = (long long)ctx->stream_id;
    // The extent lies wholly before the start. Its end is only remembered here; one that ends
    // exactly at the start is handled further down.
    if (S && O + L < S) {
        ctx->end_kept = O + L;
        return STEP_NEXT;
    }
    // The walk has now reached the start. With a start of 20480, a last kept extent ending at 8192
    // and the next one at 24576, the allocated size becomes 8192.
    if (ctx->end_kept) {
        set_alloced_size(ctx, ctx->end_kept);
        ctx->end_kept = 0;
    }
    if (S && O < S && S < O + L) {
        // The cut falls on a block boundary, because the block holding the start still has kept
        // bytes. With 4096-byte blocks and a start of 5000, R is 8192; an extent of 16384 bytes at
        // offset 0 keeps its first 8192.
        const uint64_t R = (S + bs - 1) / bs * bs;
        // The start lies in the extent's last block, so no whole block can go. A later batch that
        // meets an extent already cut also ends here, or at the exact-end test below, and does not
        // cut it again.
        if (R >= O + L) {
            set_alloced_size(ctx, O + L);
            return STEP_NEXT;
        }
        fext_item cut = e;
        cut.len = R - O;
        jobj_file_extent_t *fe = extent_record(ctx->stream_id, cut);
        if (!fe) {
            keep_error(ctx, ZE_ENOMEM);
            return STEP_FAILED;
        }
        // Rewritten in place: the key stays, so the head is never absent.
        int err = update_jobj(fs, FS_TREE_ROOT, &fe->hdr, xid);
        jobj_release(&fe->hdr);
        if (err) {
            log_err(F, __LINE__, "failed to re-insert ext %lld:%lld for obj %lld (ret %d)\n", (long long)O,
                    (long long)L, obj, err);
            keep_error(ctx, err);
            return STEP_FAILED;
        }
        // A shortened hole gives up sparse bytes: cut from 16384 to 8192, it adds -8192 to the
        // delta.
        if (!P) {
            ctx->sparse_delta += int64_t(cut.len) - int64_t(L);
        } else {
            // Skips the blocks the head keeps. For an extent at block 100 cut from 16384 to 8192
            // bytes, first is 102 and count 2.
            const uint64_t first = P + cut.len / bs, count = (L - cut.len) / bs;
            if (count) {
                err = dereference_phys_range(fs, xid, first, count);
                if (err) {
                    log_err(F, __LINE__, "failed to decrement physical range pbn=%llu len=%llu for obj-id %lld\n",
                            (unsigned long long)first, (unsigned long long)count, obj);
                    keep_error(ctx, err);
                } else {
                    ctx->blocks_removed += count;
                }
            }
        }
        // The head keeps its record and its crypto reference, so a cut does not count towards the
        // batch.
        set_alloced_size(ctx, O + cut.len);
        return STEP_NEXT;
    }
    if (S && O + L == S) {
        set_alloced_size(ctx, S);
        return STEP_NEXT;
    }
    // What is left begins at or after the start, or the start is 0, so the whole record goes.
    jobj_file_extent_t *fe = extent_record(ctx->stream_id, e);
    if (!fe) {
        keep_error(ctx, ZE_ENOMEM);
        return STEP_FAILED;
    }
    int err = remove_jobj(fs, FS_TREE_ROOT, &fe->hdr, xid);
    jobj_release(&fe->hdr);
    if (err) {
        log_err(F, __LINE__, "failed to remove extent for extent-id %lld @ logical offset %lld:%lld err %d\n", obj,
                (long long)O, (long long)L, err);
        keep_error(ctx, err);
        return STEP_FAILED;
    }
    if (!P)
        ctx->sparse_delta -= int64_t(L);
    // Each extent record holds one reference on its crypto state, which goes with the record.
    if ((err = decrement_crypto_state_refcnt(fs, e.crypto, xid)))
        keep_error(ctx, err);
    if (P && L / bs) {
        if ((err = dereference_phys_range(fs, xid, P, L / bs))) {
            log_err(F, __LINE__, "failed to decrement physical range pbn=%llu len=%llu for obj-id %lld\n",
                    (unsigned long long)P, (unsigned long long)(L / bs), obj);
            keep_error(ctx, err);
        } else {
            ctx->blocks_removed += L / bs;
        }
    }
    // Counts removed records, including one whose block or crypto release failed, since the
    // transaction's reservation is sized by records.
    return ++ctx->batch_removed >= ctx->batch_size ? STEP_BATCH_FULL : STEP_NEXT;
}

// Walks the stream from its first extent until the batch is full, the
// stream ends or a record change fails (its error).
int remove_batch(dstream_remove_ctx_t *ctx, uint64_t xid, uint32_t bs)
{
    std::vector<fext_item> items;
    uint64_t after = FEXT_OFFSET_FIRST;
    // An extent found at offset 8192 sets after to 8191, so the walk begins with that very extent.
    // One at offset 0 needs no step back: the default already starts there, and 0 - 1 would wrap.
    jobj_file_extent_t at;
    // Extents before the one covering the byte ahead of the start would only
    // be remembered as kept, each forgotten at the next: the walk can begin
    // there, which keeps truncating the tail of a long file linear.
    if (ctx->start && lookup_file_extent(ctx->fs, ctx->stream_id, ctx->start - 1, 0, &at) == 0 && at.logical_addr)
        after = at.logical_addr - 1;
    // Must be at least 1: with 0 the end test below could never be true.
    const size_t chunk = ctx->batch_size ? ctx->batch_size : 1;
    for (;;) {
        int err = next_extents(ctx->fs, xid, ctx->stream_id, after, chunk, &items);
        if (err) {
            keep_error(ctx, err);
            return err;
        }
        for (const fext_item &e : items) {
            switch (remove_step(ctx, xid, bs, e)) {
            case STEP_NEXT:
                break;
            // The copies not yet handled are dropped; the next batch reads them from the tree
            // again.
            case STEP_BATCH_FULL:
                return 0;
            case STEP_FAILED:
                return ctx->error;
            }
        }
        // Fewer extents than asked for means the stream has ended. The caller tells this from a
        // full batch by batch_removed.
        if (items.size() < chunk)
            return 0;
        after = items.back().off;
    }
}

// Two records a removed extent: its own and its block-reference change.
uint64_t batch_records(const dstream_remove_ctx_t *ctx) { return 2 * uint64_t(ctx->batch_size); }

// Joins the caller's transaction when ctx->xid is set and starts one of its own when it is 0. The
// reservation follows batch_size, which therefore must not change until the matching fs_tx_leave.
int enter_batch(dstream_remove_ctx_t *ctx, uint64_t *xid)
{
    uint64_t x = ctx->xid;
    int err = fs_tx_enter_recursively(ctx->fs, FS_TX_DELETE, batch_records(ctx), 0, &x);
    if (err)
        return err;
    if (ctx->xid && x != ctx->xid) {
        log_err("remove_extents_of_file", __LINE__, "res->xid %lld but xid is now %lld\n", (long long)ctx->xid,
                (long long)x);
        std::abort(); // a fatal inconsistency of the transaction manager
    }
    *xid = x;
    return 0;
}

} // namespace

// Each round enters a transaction, removes a batch under the stream's in-flight lock, writes the
// inode and leaves. Field, sparse count and directory size thus change in the same transaction as
// the extents they describe.
int remove_extents_of_file(dstream_remove_ctx_t *ctx)
{
    zemt_t *fs = ctx->fs;
    const uint32_t bs = fs_block_size(fs);
    if (!bs)
        return ZE_EINVAL;
    // For 4096-byte blocks this gives 4096 / 56 = 73 extents a batch and a reservation of 146
    // records.
    ctx->batch_size = bs / DSTREAM_REMOVE_RECORD_BYTES;
    if (!ctx->batch_size)
        ctx->batch_size = 1;
    for (;;) {
        // Tested between batches, where this function has no transaction open; what earlier
        // batches removed stays removed.
        if (ctx->inode && (ctx->inode->state_flags & (INODE_STATE_PURGATORY | INODE_STATE_REMOVING)) &&
            fs_abort_requested()) {
            ctx->error = ZE_EBUSY;
            return ZE_EBUSY;
        }
        uint64_t xid = 0;
        int err;
        // Short of space: smaller batches while there is anything to halve.
        while ((err = enter_batch(ctx, &xid)) == ZE_ENOSPC && ctx->batch_size >= 2)
            ctx->batch_size /= 2;
        // Halving runs 73, 36, 18, 9, 4, 2, 1; lack of space at 1 is returned. The smaller size
        // stays for later rounds.
        if (err) {
            keep_error(ctx, err);
            return ctx->error;
        }
        ctx->batch_removed = 0;
        const uint64_t blocks_before = ctx->blocks_removed;
        inflight_id_lock(fs, ctx->stream_id);
        // A failed walk does not return at once: what it removed before failing must still be
        // accounted for, and the transaction left.
        const int walk_err = remove_batch(ctx, xid, bs);
        inflight_id_unlock(fs, ctx->stream_id);
        if (ctx->inode) {
            jobj_inode_t *ino = ctx->inode;
            // Applied before the inode is written, so the new count goes out with it, and then
            // zeroed so that the next round does not apply it twice.
            if (ctx->sparse_delta) {
                if ((err = update_sparse_bytes(ctx->sparse_delta, ino)))
                    keep_error(ctx, err);
                ctx->sparse_delta = 0;
            }
            // Written even when no record was removed, since the walk may have changed the
            // allocated size.
            if ((err = update_jobj(fs, FS_TREE_ROOT, &ino->hdr, xid)))
                keep_error(ctx, err);
            // blocks_removed runs over the whole removal, so this round's share is the difference.
            // 73 blocks of 4096 bytes reduce the directory size by 299008.
            const uint64_t gone = ctx->blocks_removed - blocks_before;
            if (gone && (err = update_dir_size_state(fs, ino, 0, -int64_t(gone * bs), xid)))
                keep_error(ctx, err);
        }
        const int left = fs_tx_leave(fs, FS_TX_DELETE, batch_records(ctx), 0, xid);
        if (left)
            keep_error(ctx, left);
        // A batch that is not full means the stream is done. An error from a block or crypto
        // release alone does not end the loop.
        if (walk_err || left || ctx->batch_removed < ctx->batch_size)
            break;
    }
    return ctx->error;
}
