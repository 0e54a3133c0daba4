// Space allocation for writes past the allocated end of a stream: blocks in
// rounds against the free-space cushion, skipped regions covered by holes,
// stale bytes of partial blocks zeroed, and the new extents recorded (a run
// that continues the last extent's blocks lengthens it).
#include <algorithm>

#include "nx/core_util.h"
#include "nx/fs_data.h"
#include "nx/fs_data_internal.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"
#include "nx/spaceman.h"
#include "nx/zemt_crypto.h"

using namespace fs_data;

namespace {

constexpr uint64_t CUSHION_BYTES_MAX = 0x1400000; // 20 MiB
constexpr uint32_t SM_FLAG_NONE = 0;
constexpr uint32_t SM_FLAG_HINT = 2;

uint64_t tx_records(uint64_t blocks) { return blocks / 50 + 2; }

// Free-space gate of one round: the remaining blocks must fit and leave the
// cushion (1 % of the container, at most 20 MiB worth) free.
int space_gate(zemt_t *fs, uint32_t bs, uint64_t remaining)
{
    uint32_t b = 0;
    uint64_t total = 0, reserve = 0, quota = 0, free_blocks = 0, used = 0;
    int err = spaceman_info(fs->zm_nx, &b, &total, &reserve, &quota, &free_blocks, &used);
    if (err)
        return err;
    uint64_t cushion = total / 100;
    if (cushion > CUSHION_BYTES_MAX / bs)
        cushion = CUSHION_BYTES_MAX / bs;
    if (free_blocks < remaining || free_blocks - remaining < cushion)
        return ZE_ENOSPC;
    return 0;
}

// Covers [from, to) with a hole: the hole ending at `from` grows when there
// is one, else a record is inserted. *sparse gains the bytes.
int add_hole(zemt_t *fs, uint64_t stream, uint64_t from, uint64_t to, int64_t *sparse, uint64_t xid, uint64_t pos,
             int64_t len)
{
    if (to <= from)
        return 0;
    jobj_file_extent_t prev;
    int err;
    if (from && lookup_file_extent(fs, stream, from - 1, 0, &prev) == 0 && !prev.phys_block_num &&
        fext_end(prev) == from && prev.length + (to - from) <= FEXT_LEN_MAX) {
        prev.length += to - from;
        err = update_jobj(fs, FS_TREE_ROOT, &prev.hdr, xid);
    } else {
        jobj_file_extent_t h = fext_record(stream, from, to - from, 0, 0);
        err = insert_jobj(fs, FS_TREE_ROOT, &h.hdr, xid);
    }
    if (err) {
        log_err("alloc_space_for_write_with_hint", __LINE__,
                "failed inserting hole %lld:%lld (pos %lld, len %lld alloced_size %lld) err %d\n", (long long)from,
                (long long)(to - from), (long long)pos, (long long)len, (long long)from, err);
        return err;
    }
    *sparse += int64_t(to - from);
    return 0;
}

} // namespace

int zero_tail_of_last_block(zemt_t *fs, jobj_inode_t *inode, const j_dstream_t *ds, uint64_t)
{
    const uint32_t bs = fs_block_size(fs);
    if (!bs || !ds->size || ds->size % bs == 0)
        return 0;
    jobj_file_extent_t e;
    int err = lookup_file_extent(fs, inode->private_id, ds->size - 1, 0, &e);
    if (err) {
        log_err("zero_tail_of_last_block", __LINE__, "failed to lookup pos %lld in obj-id %lld\n",
                (long long)(ds->size - 1), (long long)inode->private_id);
        return 0;
    }
    if (!e.phys_block_num)
        return 0;
    const uint64_t block = e.phys_block_num + (ds->size - 1 - e.logical_addr) / bs;
    return zero_block_from(fs, block, uint32_t(ds->size % bs), e.crypto_id);
}

// The allocation, also reporting in *first_new the logical start of the
// blocks it placed below the allocated end on entry (a trailing hole it cut
// back), for a writer that must give them back.
int alloc_space_for_write_tracked(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint32_t flags,
                                  uint64_t pos, int64_t len, uint64_t *new_size, uint64_t hint, uint64_t xid,
                                  uint64_t *first_new)
{
    const char *F = "alloc_space_for_write_with_hint";
    if (len < 0)
        return ZE_EINVAL;
    const uint32_t bs = fs_block_size(fs);
    if (!bs || !*dstream)
        return ZE_EINVAL;
    const uint64_t ulen = uint64_t(len);
    if (pos + ulen < pos)
        return ZE_EFBIG;
    const uint64_t blocks_total = (ulen + bs - 1) / bs;
    const bool own_tx = xid == 0;
    if (own_tx) {
        int err = fs_tx_enter_recursively(fs, FS_TX_UPDATE, tx_records(blocks_total), blocks_total + 1, &xid);
        if (err)
            return err;
    }
    const uint64_t stream = inode->private_id;
    Stream s(inode, dstream);
    Inflight held(fs, stream);
    const uint64_t crypto = s.ds()->default_crypto_id;
    // Decisions below use the size on entry (pulled back over a cut hole);
    // the stream's own size is the writer's to set once bytes are written.
    uint64_t size = s.ds()->size;
    int64_t sparse = 0;
    int err = 0;
    uint64_t cur = pos, cur_len = ulen;
    bool allocate = true;
    *new_size = pos + ulen;

    const uint64_t alloced0 = s.ds()->alloced_size;
    if (ulen == 0 || pos < alloced0) {
        const uint64_t at = ulen == 0 ? (alloced0 ? alloced0 - 1 : 0) : pos;
        jobj_file_extent_t e;
        const bool found = lookup_file_extent(fs, stream, at, 0, &e) == 0;
        if (found && !e.phys_block_num && ulen == 0) {
            // A sparse extension over a trailing hole: stretch it.
            const uint64_t want = round_up(pos, bs);
            if (want > fext_end(e) && fext_end(e) == alloced0) {
                const uint64_t grow = want - fext_end(e);
                e.length += grow;
                err = update_jobj(fs, FS_TREE_ROOT, &e.hdr, xid);
                if (!err) {
                    sparse += int64_t(grow);
                    s.ds()->alloced_size = want;
                }
            }
            *new_size = pos;
            allocate = false;
        } else if (found && !e.phys_block_num && fext_end(e) == alloced0) {
            // The write starts in the trailing hole: the hole ends where the
            // write's first block begins and the write appends from there.
            // A hole further in is the write's hole fill's to split.
            const uint64_t cut = round_down(pos, bs);
            const uint64_t old_len = e.length;
            e.length = cut - e.logical_addr;
            err = e.length ? update_jobj(fs, FS_TREE_ROOT, &e.hdr, xid) : remove_jobj(fs, FS_TREE_ROOT, &e.hdr, xid);
            if (!err) {
                sparse += int64_t(e.length) - int64_t(old_len);
                s.ds()->alloced_size = cut;
                *first_new = cut;
                if (size > cut)
                    size = cut;
            }
        } else if (pos + ulen <= alloced0) {
            allocate = false;
        } else if (pos < alloced0) {
            cur = alloced0;
            cur_len = pos + ulen - alloced0;
        }
    }

    uint64_t remaining = 0;
    if (allocate && !err) {
        remaining = cur_len ? (round_up(cur + cur_len, bs) - round_down(cur, bs)) / bs : 0;
        uint64_t request = remaining;
        bool first_round = true;
        while (!err && (remaining || first_round)) {
            const bool tail_zeroing = first_round;
            first_round = false;
            uint64_t paddr = 0, got = 0;
            bool named = false;
            if (request) {
                if ((err = space_gate(fs, bs, remaining)))
                    break;
                paddr = hint;
                err = data_alloc(fs, hint ? SM_FLAG_HINT : SM_FLAG_NONE, request, xid, &paddr, &got);
                if (err) {
                    if (err != ZE_ENOSPC)
                        log_err(F, __LINE__,
                                "spaceman_alloc() w/blks_this_allocation %lld xid %lld failed (paddr %lld "
                                "actual_blks_allocated %lld) err %d\n",
                                (long long)request, (long long)xid, (long long)paddr, (long long)got, err);
                    break;
                }
                if (got > request) {
                    // Nothing is counted yet: all of it goes back.
                    log_err(F, __LINE__, "we asked for %lld blocks but got %lld (orig %lld, this_alloc_blks %lld)\n",
                            (long long)request, (long long)got, (long long)blocks_total, (long long)request);
                    data_free(fs, paddr, got, xid);
                    err = ZE_EIO;
                    break;
                }
                if (got == 0) {
                    log_err(F, __LINE__, "wanted %lld blocks but got zero and no error.\n", (long long)request);
                    err = ZE_ENOSPC;
                    break;
                }
                if ((flags & FS_ALLOC_ALL_OR_NOTHING) && got != request) {
                    data_free(fs, paddr, got, xid);
                    err = ZE_ENOSPC;
                    break;
                }
                update_dir_size_state(fs, inode, 0, int64_t(got * bs), xid);
                count_alloced(fs, got, xid);
            }
            // Place the blocks.
            const uint64_t alloced = s.ds()->alloced_size;
            const uint64_t head = round_down(cur, bs);
            if (cur / bs < alloced / bs) {
                if (got && cur > size && cur % bs)
                    err = write_zero_block(fs, paddr, crypto);
            } else {
                jobj_file_extent_t at;
                if (lookup_file_extent(fs, stream, head, 0, &at) == 0) {
                    if (!got && round_up(cur, bs) > fext_end(at)) {
                        at.length = round_up(cur, bs) - at.logical_addr;
                        err = update_jobj(fs, FS_TREE_ROOT, &at.hdr, xid);
                        if (!err)
                            s.ds()->alloced_size = std::max(alloced, fext_end(at));
                    }
                } else {
                    err = add_hole(fs, stream, alloced, head, &sparse, xid, pos, len);
                    if (!err && head > alloced)
                        s.ds()->alloced_size = head;
                    if (!err && tail_zeroing && size != alloced) {
                        j_dstream_t entry = *s.ds();
                        entry.size = size;
                        err = zero_tail_of_last_block(fs, inode, &entry, xid);
                    }
                    if (!err && got && cur % bs)
                        err = write_zero_block(fs, paddr, crypto);
                    if (!err && cur > size)
                        *new_size = cur;
                }
            }
            // Record them.
            if (!err && !got) {
                const uint64_t a = s.ds()->alloced_size;
                err = add_hole(fs, stream, a, round_up(cur, bs), &sparse, xid, pos, len);
                if (!err && round_up(cur, bs) > a)
                    s.ds()->alloced_size = round_up(cur, bs);
                *new_size = cur;
                break;
            }
            // The references first: blocks that a record names but the
            // extent-reference tree does not could never be given back (a
            // dereference of them finds nothing to lower). A failure up to the
            // record leaves nothing naming the blocks, and they go back below.
            bool referenced = false;
            if (!err) {
                err = allocate_phys_range(fs, xid, paddr, got, inode->hdr.oid);
                if (err)
                    log_err(F, __LINE__, "allocate_phys_range failed, err = %d\n", err);
                else
                    referenced = true;
            }
            if (!err) {
                jobj_file_extent_t prev;
                const bool extend = head && lookup_file_extent(fs, stream, head - 1, 0, &prev) == 0 &&
                                    prev.phys_block_num && fext_end(prev) == head &&
                                    prev.phys_block_num + prev.length / bs == paddr && prev.crypto_id == crypto &&
                                    prev.length + got * bs <= FEXT_LEN_MAX;
                if (extend) {
                    prev.length += got * bs;
                    err = update_jobj(fs, FS_TREE_ROOT, &prev.hdr, xid);
                    if (err)
                        log_err(F, __LINE__, "failed to extend existing extent %lld:%lld\n",
                                (long long)prev.logical_addr, (long long)prev.length);
                } else {
                    jobj_file_extent_t n = fext_record(stream, head, got * bs, paddr, crypto);
                    err = insert_jobj(fs, FS_TREE_ROOT, &n.hdr, xid);
                    if (err)
                        log_err(F, __LINE__, "failed inserting fext %lld / %lld phys %lld len %lld err %d\n",
                                (long long)stream, (long long)head, (long long)paddr, (long long)(got * bs), err);
                    else
                        increment_crypto_state_refcnt(fs, crypto, xid);
                }
                if (!err) {
                    // Named by a record from here on: the blocks stay.
                    named = true;
                    const uint64_t endb = head + got * bs;
                    if (endb > s.ds()->alloced_size)
                        s.ds()->alloced_size = endb;
                }
            }
            if (err) {
                if (got && !named) {
                    update_dir_size_state(fs, inode, 0, -int64_t(got * bs), xid);
                    give_back(fs, paddr, got, referenced, xid);
                }
                break;
            }
            cur = head + got * bs;
            const uint64_t stop = pos + ulen;
            cur_len = stop > cur ? stop - cur : 0;
            remaining -= std::min(remaining, got);
            if (got < request)
                request = got;
            request = std::min(request, remaining);
        }
        if (!err && ulen)
            *new_size = pos + ulen;
    }

    // Finish: the records stored stay in the transaction, so the inode is
    // written with them whatever happened.
    int ferr = apply_sparse_delta(fs, s, sparse, xid);
    if (sparse > 0 && !(inode->internal_flags & INODE_IS_SPARSE))
        log_info(F, __LINE__, "ino %lld not flagged as sparse but it should be!  (new sparse %lld)\n",
                 (long long)inode->hdr.oid, (long long)sparse);
    if (!err)
        err = ferr;
    held.unlock();
    if (own_tx) {
        int lerr = fs_tx_leave(fs, FS_TX_UPDATE, tx_records(blocks_total), blocks_total + 1, xid);
        if (!err)
            err = lerr;
    }
    return err;
}

int alloc_space_for_write_with_hint(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint32_t flags,
                                    uint64_t pos, int64_t len, uint64_t *new_size, uint64_t hint, uint64_t xid)
{
    uint64_t first_new = ~0ull;
    return alloc_space_for_write_tracked(fs, inode, dstream, flags, pos, len, new_size, hint, xid, &first_new);
}

int alloc_space_for_write(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint32_t flags, uint64_t pos,
                          int64_t len, uint64_t *new_size, uint64_t xid)
{
    return alloc_space_for_write_with_hint(fs, inode, dstream, flags, pos, len, new_size, 0, xid);
}
