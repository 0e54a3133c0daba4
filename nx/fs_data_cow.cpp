// Making the extent at a write position writable: a hole there becomes new
// blocks (partial blocks zeroed, the hole record split), and blocks that a
// clone or snapshot still shares are copied to new blocks first, only the
// partial head and tail blocks being read back.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nx/core_util.h"
#include "nx/fs_data.h"
#include "nx/fs_data_internal.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/zemt_crypto.h"

using namespace fs_data;

namespace {

// A write lookup finds the extent under a position and hands back one the caller may write to, at
// least from the block holding that position. The lookup loop first runs without a transaction;
// when a hole or shared blocks turn up, it opens one and looks the extent up again from scratch.
// Holes go to the fill routine, existing blocks to the copy-on-write routine, and both may serve
// less than was asked, so the returned extent tells how far the write can go. New blocks are
// allocated and prepared before file records name them, so that a failure up to that point can be
// undone and leave the old mapping in place.
constexpr uint32_t SM_FLAG_NONE = 0;
// Chosen when the write position lies at or past the inode's tail hole boundary.
constexpr uint32_t SM_FLAG_RESERVED = 1;
constexpr uint32_t SM_FLAG_HINT = 2;
// Passed to both the entry and the leave of the lookup's transaction; the two must name the same
// amounts.
constexpr uint64_t LOOKUP_TX_RECORDS = 6;
constexpr uint32_t FS_TX_TAIL_HOLE = 5;

bool has_tail_hole(const jobj_inode_t *ino) { return ino->tail_hole_boundary != FS_TAIL_HOLE_NONE; }

// Bytes of [pos, pos + len) inside the extent.
uint64_t bytes_inside(const jobj_file_extent_t &e, uint64_t pos, uint64_t len)
{
    // The position must lie inside the extent, otherwise the unsigned subtraction wraps. With an
    // extent ending at 16384, pos 12000 and len 8000 give 4384, while len 1000 stays 1000.
    const uint64_t end = fext_end(e);
    return pos + len >= end ? end - pos : len;
}

// Owns one reference to a tree object and releases it on every return path. Copying is deleted
// because two holders would release the same reference twice.
class TreeRef {
public:
    TreeRef() = default;
    ~TreeRef()
    {
        if (t)
            obj_release(t);
    }
    TreeRef(const TreeRef &) = delete;
    TreeRef &operator=(const TreeRef &) = delete;
    obj_t *t = nullptr;
};

// Start of the first PhysExtent record after block b, or limit.
uint64_t next_record_start(obj_t *tree, uint64_t b, uint64_t limit)
{
    uint8_t key[8], val[sizeof(phys_ext_val_t)];
    const uint64_t hdr = jkey_make(b, JOBJ_PHYS_EXTENT);
    std::memcpy(key, &hdr, 8);
    uint32_t klen = 8, vlen = sizeof val;
    // The key is b's own record key and the search is strictly greater, so a record starting at b
    // is not found. A failed lookup, a short key or a record of another kind all yield limit.
    if (tree_lookup_gt(tree, 0, key, &klen, sizeof key, val, &vlen, nullptr) || klen < 8)
        return limit;
    uint64_t found;
    std::memcpy(&found, key, 8);
    if (jkey_kind(found) != JOBJ_PHYS_EXTENT)
        return limit;
    // The result is at least b + 1 unless limit is lower, which keeps the caller's loop moving
    // forward.
    return std::min(limit, std::max(b + 1, jkey_obj_id(found)));
}

// The leading run of [first, first + count): blocks of one kind, exclusive
// (a record with count 1 and a real owner) or shared. *records: records seen.
int leading_run(zemt_t *fs, obj_t *tree, uint64_t first, uint64_t count, bool *exclusive, uint64_t *run,
                uint64_t *records)
{
    // Walks record by record and stops at the first change of kind. If blocks 100-103 have a
    // record with count 1 and a real owner, and 104-109 one with count 2, then asking for 100-109
    // gives exclusive, run 4 and records 2: the record that ended the run is counted too.
    const uint64_t limit = first + count;
    uint64_t b = first;
    bool kind = false, known = false;
    *records = 0;
    while (b < limit) {
        jobj_phys_ext_t pe;
        int err = lookup_phys_extent(fs, FS_TREE_EXTENTREF, b, &pe);
        bool excl;
        uint64_t next;
        // Blocks without a record count as not exclusive, so a write copies them instead of
        // overwriting them. The gap reaches to the next record or the end of the range.
        if (err == ZE_ENOENT) {
            excl = false;
            next = next_record_start(tree, b, limit);
        } else if (err) {
            return err;
        } else {
            ++*records;
            excl = pe.refcnt == 1 && !pext_owner_is_sentinel(pe.owning_obj_id);
            // The record may begin before b, so its end is computed from its own start block and
            // not from b.
            next = std::min(limit, pe.hdr.oid + pe.len);
            // A record that does not reach past b would make the loop spin forever, so it is
            // reported as corruption.
            if (next <= b)
                return nx_corruption_detected();
        }
        if (known && excl != kind)
            break;
        kind = excl;
        known = true;
        b = next;
    }
    *exclusive = kind;
    *run = b - first;
    return 0;
}

} // namespace

void dump_extents_of_file(zemt_t *fs, uint64_t stream_id)
{
    struct ctx {
        zemt_t *fs;
        int index;
    } c{fs, 0};
    // The listing starts from the key of the stream's first possible extent offset. The callback
    // answers 1 at a record of another kind and 0 after printing an extent.
    jobj_file_extent_t start = fext_record(stream_id, FEXT_OFFSET_FIRST, 0, 0, 0);
    iterate_jobjs(
        fs, FS_TREE_ROOT, 0, &start.hdr,
        [](jobj_t *j, void *arg) -> int {
            auto *k = static_cast<ctx *>(arg);
            if (j->kind != JOBJ_FILE_EXTENT)
                return 1;
            auto *e = reinterpret_cast<jobj_file_extent_t *>(j);
            log_info("dump_extents_of_file", __LINE__, "   %3d: %lld:%lld (crypto-id %lld, hash ref count %x) %lld\n",
                     k->index++, (long long)e->logical_addr, (long long)e->length, (long long)e->crypto_id,
                     unsigned(crypto_cache_refcount(k->fs, e->crypto_id)), (long long)e->phys_block_num);
            return 0;
        },
        &c);
}

// ---- Hole fill --------------------------------------------------------------------------------

int fs_fill_hole_for_write(zemt_t *fs, jobj_inode_t *inode, j_dstream_t *ds, uint64_t pos, uint64_t len,
                           jobj_file_extent_t *hole, uint32_t *fill_flags, int64_t *sparse_delta, uint64_t xid)
{
    const char *F = "fs_fill_hole_for_write";
    const uint32_t bs = fs_block_size(fs);
    const uint64_t stream = inode->private_id;
    const uint64_t crypto = ds->default_crypto_id;
    *sparse_delta = 0;
    // With 4096-byte blocks, pos 5000 and len 6000 inside a large hole, head is 904 and want is
    // (904 + 6000 + 4095) / 4096 = 2 blocks.
    const uint64_t head = pos % bs, n = bytes_inside(*hole, pos, len);
    const uint64_t want = (head + n + bs - 1) / bs;
    // The lookup makes the same test to pick its transaction type and to charge the tail hole, so
    // the conditions must stay in step.
    const bool reserved = has_tail_hole(inode) && pos >= inode->tail_hole_boundary;
    uint64_t paddr = 0, got = 0;
    int err = data_alloc(fs, reserved ? SM_FLAG_RESERVED : SM_FLAG_NONE, want, xid, &paddr, &got);
    if (err)
        return err;
    if (got == 0)
        return ZE_ENOSPC;
    // A larger grant could run past the end of the hole, so it is returned whole. A smaller one is
    // accepted and just shortens the filled piece.
    if (got > want) {
        log_err(F, __LINE__, "we asked for %lld blocks but got %lld\n", (long long)want, (long long)got);
        data_free(fs, paddr, got, xid);
        return ZE_EIO;
    }
    count_alloced(fs, got, xid);
    *fill_flags |= FS_FILL_BLOCKS;
    // A short grant ends the written part on a block boundary. In the example above, 2 blocks give
    // 6904 and a partial tail; a grant of 1 block gives 4096 and no tail flag.
    const uint64_t written_end = std::min(head + n, got * bs);
    if (head)
        *fill_flags |= FS_FILL_HEAD;
    if (written_end % bs)
        *fill_flags |= FS_FILL_TAIL;
    bool recorded = false, crypto_raised = false;
    // Takes back whatever has been done so far. The two booleans must be set right after their
    // step succeeds, since recorded decides how the blocks are returned and crypto_raised whether
    // a count is dropped.
    auto undo = [&](int e) {
        if (crypto_raised)
            decrement_crypto_state_refcnt(fs, crypto, xid);
        give_back(fs, paddr, got, recorded, xid);
        return e;
    };
    // If either edge is partial, both the first and the last block are zeroed, so bytes outside
    // the write do not expose old disk contents. Blocks in between are covered whole by the write
    // and need no zeroing.
    if (*fill_flags & (FS_FILL_HEAD | FS_FILL_TAIL)) {
        err = write_zero_block(fs, paddr, crypto);
        if (!err && got > 1)
            err = write_zero_block(fs, paddr + got - 1, crypto);
        if (err)
            return undo(err);
    }
    // The blocks are recorded under the inode's own id, while the file extents below are keyed by
    // its private_id.
    if ((err = allocate_phys_range(fs, xid, paddr, got, inode->hdr.oid)))
        return undo(err);
    recorded = true;
    if ((err = increment_crypto_state_refcnt(fs, crypto, xid)))
        return undo(err);
    crypto_raised = true;

    // For a hole 0-40960, pos 5000 and 2 granted blocks of 4096, the filled piece is 4096-12288,
    // the rest starts at 12288 with length 28672, and the hole keeps its first 4096 bytes.
    const uint64_t at = round_down(pos, bs), hole_end = fext_end(*hole), filled_end = at + got * bs;
    jobj_file_extent_t filled = fext_record(stream, at, got * bs, paddr, crypto);
    jobj_file_extent_t rest = fext_record(stream, filled_end, hole_end - filled_end, 0, 0);
    bool rest_in = false, filled_in = false;
    // The new records first, the hole itself last: a failure takes back what
    // was inserted and leaves the hole as it was.
    if (filled_end < hole_end) {
        if ((err = insert_jobj(fs, FS_TREE_ROOT, &rest.hdr, xid)))
            return undo(err);
        rest_in = true;
    }
    if (hole->logical_addr < at) {
        if (!(err = insert_jobj(fs, FS_TREE_ROOT, &filled.hdr, xid))) {
            filled_in = true;
            jobj_file_extent_t kept = *hole;
            kept.length = at - hole->logical_addr;
            err = update_jobj(fs, FS_TREE_ROOT, &kept.hdr, xid);
        }
    } else {
        // The hole starts exactly at the filled piece, so both share a key and the record is
        // replaced in place instead of inserted.
        err = update_jobj(fs, FS_TREE_ROOT, &filled.hdr, xid);
    }
    if (err) {
        // Only inserted records are removed. The hole's own record is the last one touched, so it
        // still has its old length here.
        if (filled_in)
            remove_jobj(fs, FS_TREE_ROOT, &filled.hdr, xid);
        if (rest_in)
            remove_jobj(fs, FS_TREE_ROOT, &rest.hdr, xid);
        log_err(F, __LINE__, "failed to split hole %lld:%lld of obj-id %lld (err %d)\n",
                (long long)hole->logical_addr, (long long)hole->length, (long long)stream, err);
        return undo(err);
    }
    *sparse_delta = -int64_t(got * bs);
    *hole = filled;
    return 0;
}

// ---- Copy-on-write ------------------------------------------------------------------------------

namespace {

// The copy-on-write; *copied_from (when given) receives the first old block
// of a copy that was made, else stays 0.
int make_writable(zemt_t *fs, uint64_t owner, const j_dstream_t *ds, uint64_t pos, uint64_t len,
                  jobj_file_extent_t *fext, uint64_t xid, bool *needs_tx, uint64_t *copied_from)
{
    const char *F = "fs_make_phys_range_writable";
    const uint32_t bs = fs_block_size(fs);
    *needs_tx = false;
    const uint64_t at = round_down(pos, bs);
    // With 4096-byte blocks and an extent at offset 0 on block 100, pos 9000 rounds down to 8192
    // and first is 102. A length of 5000 then needs (808 + 5000 + 4095) / 4096 = 2 blocks, 102 and
    // 103.
    const uint64_t first = fext->phys_block_num + (at - fext->logical_addr) / bs;
    const uint64_t n = bytes_inside(*fext, pos, len);
    const uint64_t count = (pos % bs + n + bs - 1) / bs;
    TreeRef tree;
    int err = fs_get_tree(fs, FS_TREE_EXTENTREF, 0, 0, &tree.t);
    if (err) {
        log_err(F, __LINE__, "Couldn't get active extentref tree, err=%d\n", err);
        return err;
    }
    int slot = -1;
    // The lock is taken before the reference records are read, so the decision to copy and the
    // later count update work under the same slot. The end block is inclusive, hence the minus
    // one.
    if ((err = lock_phys_range(fs, tree.t, first, first + count - 1, &slot, nullptr))) {
        log_err(F, __LINE__, "Couldn't acquire lock on %llu-%llu, err=%d\n", (unsigned long long)first,
                (unsigned long long)(first + count - 1), err);
        return err;
    }
    // Every exit after locking goes through here. A slot of -1 means that the lock is no longer
    // ours to release.
    auto finish = [&](int e) {
        if (slot >= 0)
            phys_range_unlock(fs, slot);
        if (e)
            log_err(F, __LINE__, "Failing with error=%d\n", e);
        return e;
    };
    bool exclusive = false;
    uint64_t run = 0, records = 0;
    if ((err = leading_run(fs, tree.t, first, count, &exclusive, &run, &records)))
        return finish(err);
    if (exclusive) {
        // Blocks past the run were not found to be exclusive, so the caller's copy of the extent
        // is cut there; the tree record is not changed. With at 8192 and a run of 2 blocks, the
        // extent now ends at 16384. Its start is kept, so blocks before the write position carry
        // no promise.
        const uint64_t run_end = at + run * bs;
        if (run_end < fext_end(*fext))
            fext->length = run_end - fext->logical_addr;
        return finish(0);
    }
    // Copying changes trees and needs a transaction. Nothing has been altered yet, so the caller
    // can open one and call again, and the decision is then made afresh.
    if (!xid) {
        *needs_tx = true;
        return finish(0);
    }
    uint64_t x = xid;
    // Sized by the records seen in the run plus a fixed part, and by the blocks to copy. The leave
    // below must repeat these amounts.
    if ((err = fs_tx_enter_recursively(fs, FS_TX_UPDATE, records + 6, run, &x)))
        return finish(err);
    // The transaction is left before the range lock is dropped, and an earlier error wins over one
    // from leaving.
    auto leave = [&](int e) {
        int lerr = fs_tx_leave(fs, FS_TX_UPDATE, records + 6, run, x);
        return finish(e ? e : lerr);
    };
    uint64_t np = 0, got = 0;
    if ((err = data_alloc(fs, SM_FLAG_HINT, run, x, &np, &got)))
        return leave(err);
    if (got == 0)
        return leave(ZE_ENOSPC);
    if (got > run) {
        log_err(F, __LINE__, "we asked for %lld blocks but got %lld\n", (long long)run, (long long)got);
        data_free(fs, np, got, x);
        return leave(ZE_EIO);
    }
    count_alloced(fs, got, x);
    const uint64_t crypto = ds->default_crypto_id;
    const uint64_t old_crypto = fext->crypto_id;
    bool crypto_raised = false;
    // The new blocks are given back as unrecorded, because their reference record is made only
    // after the file extents are in place.
    auto undo = [&](int e) {
        if (crypto_raised)
            decrement_crypto_state_refcnt(fs, crypto, x);
        give_back(fs, np, got, false, x);
        return leave(e);
    };
    // Only what the write leaves: the head block before pos, the tail block
    // after its end; the blocks it replaces whole are never read.
    {
        uint8_t *buf = static_cast<uint8_t *>(core_malloc(bs));
        if (!buf)
            return undo(ZE_ENOMEM);
        // For pos 9000, length 5000 and two blocks granted at 8192, the write ends at 14000 and
        // the grant at 16384, so both blocks are partial and get copied. With one block granted,
        // the write passes the grant's end at 12288 and only the head is needed.
        const uint64_t write_end = pos + n, granted_end = at + got * bs;
        bool head_copied = false;
        if (pos % bs) {
            // Data is read with the old crypto id and written with the stream's default id, since
            // the new record will carry the latter.
            err = fs_read_blocks(fs, first, 1, buf, old_crypto, 0);
            if (!err)
                err = fs_write_blocks(fs, np, 1, buf, crypto);
            head_copied = true;
        }
        // A single block whose head was copied already holds its tail as well, as whole blocks are
        // copied.
        if (!err && write_end < granted_end && write_end % bs && !(got == 1 && head_copied)) {
            err = fs_read_blocks(fs, first + got - 1, 1, buf, old_crypto, 0);
            if (!err)
                err = fs_write_blocks(fs, np + got - 1, 1, buf, crypto);
        }
        core_free(buf, bs);
        if (err)
            return undo(err);
    }
    // Replace the extent: the part before the copy keeps its blocks and
    // crypto id, the copy takes the stream's default id, the part after
    // keeps the old blocks.
    const uint64_t stream = fext->hdr.oid;
    const uint64_t ext_end = fext_end(*fext), copy_end = at + got * bs;
    jobj_file_extent_t copy = fext_record(stream, at, got * bs, np, crypto);
    // The remainder points at the old blocks after the copied ones. If the extent 0-40960 sits on
    // block 100 and 8192-16384 was copied, the rest starts at 16384 on block 104 with length
    // 24576.
    jobj_file_extent_t rest =
        fext_record(stream, copy_end, ext_end - copy_end, fext->phys_block_num + (copy_end - fext->logical_addr) / bs,
                    old_crypto);
    rest.flags = fext->flags;
    bool rest_in = false, copy_in = false;
    if (copy_end < ext_end) {
        if ((err = insert_jobj(fs, FS_TREE_ROOT, &rest.hdr, x)))
            return undo(err);
        rest_in = true;
    }
    // When part of the extent lies before the copy, the copy gets a new key and the old record is
    // shortened; otherwise the copy overwrites the old record under the same key.
    if (fext->logical_addr < at) {
        if (!(err = insert_jobj(fs, FS_TREE_ROOT, &copy.hdr, x))) {
            copy_in = true;
            jobj_file_extent_t kept = *fext;
            kept.length = at - fext->logical_addr;
            err = update_jobj(fs, FS_TREE_ROOT, &kept.hdr, x);
        }
    } else {
        err = update_jobj(fs, FS_TREE_ROOT, &copy.hdr, x);
    }
    if (err) {
        if (copy_in)
            remove_jobj(fs, FS_TREE_ROOT, &copy.hdr, x);
        if (rest_in)
            remove_jobj(fs, FS_TREE_ROOT, &rest.hdr, x);
        return undo(err);
    }
    // Crypto counts follow the records: one more for the copy unless it
    // took over the record of the same id, one more for the rest.
    if (fext->logical_addr < at || old_crypto != crypto)
        increment_crypto_state_refcnt(fs, crypto, x);
    if (fext->logical_addr >= at && old_crypto != crypto)
        decrement_crypto_state_refcnt(fs, old_crypto, x);
    if (rest_in)
        increment_crypto_state_refcnt(fs, old_crypto, x);
    // Named from here on. Only the granted number of old blocks lose a
    // reference: the rest of the run is still named by the remainder.
    obj_t *wt = nullptr;
    // From here on errors go to leave and not to undo, because file records already name the new
    // blocks and giving them back would leave those records dangling. If the tree cannot be
    // fetched, the slot is still held and finish unlocks it.
    err = fs_get_tree_current(fs, FS_TREE_EXTENTREF, x, &wt);
    if (!err) {
        err = zemt_update_phys_range(fs, x, wt, first, got, -1, slot, false, 0);
        slot = -1; // released by the update either way
        obj_release(wt);
        if (err)
            log_err(F, __LINE__, "zemt_update_phys_range failed, err = %d\n", err);
    }
    if (!err && (err = allocate_phys_range(fs, x, np, got, owner)))
        log_err(F, __LINE__, "allocate_phys_range failed, err = %d\n", err);
    *fext = copy;
    // Set even when a count update above failed, since the extent has moved to the new blocks by
    // then.
    if (copied_from)
        *copied_from = first;
    return leave(err);
}

} // namespace

int fs_make_phys_range_writable(zemt_t *fs, uint64_t owner, const j_dstream_t *ds, uint64_t pos, uint64_t len,
                                jobj_file_extent_t *fext, uint64_t xid, bool *needs_tx)
{
    // A caller passing xid 0 must check needs_tx: when it is set, nothing was copied and the
    // extent is not yet writable.
    return make_writable(fs, owner, ds, pos, len, fext, xid, needs_tx, nullptr);
}

// ---- Lookup for write -------------------------------------------------------------------------

int fs_lookup_extent_for_write(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint64_t pos, uint64_t len,
                               uint32_t flags, uint64_t lookup_hint, jobj_file_extent_t *fext, uint32_t *fill_flags)
{
    (void)lookup_hint; // the extent lookup takes no placement hint
    WriteNote note;
    return lookup_extent_for_write_noted(fs, inode, dstream, pos, len, flags, fext, fill_flags, &note);
}

int fs_data::lookup_extent_for_write_noted(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint64_t pos,
                                           uint64_t len, uint32_t flags, jobj_file_extent_t *fext,
                                           uint32_t *fill_flags, WriteNote *note)
{
    const char *F = "fs_lookup_extent_for_write";
    *note = WriteNote{};
    std::memset(static_cast<void *>(fext), 0, sizeof *fext);
    if (fill_flags)
        *fill_flags = 0;
    if (!*dstream)
        return ZE_EINVAL;
    const uint32_t bs = fs_block_size(fs);
    if (!bs)
        return ZE_EINVAL;
    // The writer's flags word names the preset identifier.
    if (flags & FS_LOOKUP_WRITER)
        flags = (flags & ~FS_LOOKUP_WRITER) | FS_LOOKUP_PRESET_XID;
    const uint64_t stream = inode->private_id;
    // Built before any inode change, because it compares the caller's pointer with the inode's
    // current field to learn whether later calls must fetch it again.
    Stream s(inode, dstream);
    const bool in_tail = has_tail_hole(inode) && pos >= inode->tail_hole_boundary;
    const uint32_t type = in_tail ? FS_TX_TAIL_HOLE : FS_TX_UPDATE;
    // Writes into the tail hole ask for no data blocks here; their blocks come out of the
    // reservation kept in zm_tail_reserve_count.
    const uint64_t data_blocks = in_tail ? 0 : len / bs;
    bool want_tx = false, opened = false;
    uint64_t xid = 0;
    jobj_file_extent_t e;
    int err = 0;
    for (;;) {
        // Reached on a second pass at the latest. The in-flight hold of the first pass ended with
        // its loop body, so the transaction is always entered without that hold, and the extent is
        // looked up again because it may have changed meanwhile.
        if (want_tx && !opened) {
            xid = (flags & FS_LOOKUP_PRESET_XID) ? ~0ull : 0;
            if ((err = fs_tx_enter_recursively(fs, type, LOOKUP_TX_RECORDS, data_blocks, &xid)))
                return err;
            opened = true;
        }
        Inflight held(fs, stream);
        // Past the allocated size there is no extent to hand out, and the caller gets ZE_ENOENT.
        if (pos >= s.ds()->alloced_size) {
            err = ZE_ENOENT;
            break;
        }
        if ((err = lookup_file_extent(fs, stream, pos, 0, &e)))
            break;
        if (e.length % bs || e.length == 0) {
            err = nx_corruption_detected();
            break;
        }
        // A pure lookup ends here with the extent as it stands, possibly a hole, and never opens a
        // transaction.
        if (flags & FS_LOOKUP_ONLY)
            break;
        if (!e.phys_block_num) {
            if (!opened) {
                want_tx = true;
                continue;
            }
            uint32_t ff = 0;
            int64_t delta = 0;
            if ((err = fs_fill_hole_for_write(fs, inode, s.ds(), pos, len, &e, &ff, &delta, xid)))
                break;
            if (fill_flags)
                *fill_flags = ff;
            note->filled = (ff & FS_FILL_BLOCKS) != 0;
            // The delta is negative: filling 2 blocks of 4096 lowers the sparse bytes by 8192 and
            // raises the directory size by the same amount. Both updates are tried, and the first
            // error is kept.
            if (delta) {
                err = apply_sparse_delta(fs, s, delta, xid);
                int derr = update_dir_size_state(fs, inode, 0, -delta, xid);
                if (!err)
                    err = derr;
            }
            if (in_tail && (ff & FS_FILL_BLOCKS)) {
                // By now e is the filled piece, so its length is what was really taken from the
                // reservation, not what the write asked for.
                inode->tail_hole_amount -= int64_t(e.length);
                atomic_add_64(&fs->zm_tail_reserve_count, -(e.length / bs));
                if (inode->tail_hole_amount < 0) {
                    dump_extents_of_file(fs, stream);
                    log_err(F, __LINE__,
                            "tail hole amount went negative: %lld (amt %lld) %lld for write @ offset %lld (boundary "
                            "%lld) in ino %lld\n",
                            (long long)inode->tail_hole_amount, (long long)e.length, (long long)len, (long long)pos,
                            (long long)inode->tail_hole_boundary, (long long)inode->hdr.oid);
                    std::abort(); // the reservation behind the tail hole is gone
                }
                // The boundary advances only when the fill began right at it. With boundary 8192,
                // amount 16384, pos 9000 and 2 blocks filled, the amount drops to 8192 and the
                // boundary moves to 16384.
                if (inode->tail_hole_boundary == round_down(pos, bs))
                    inode->tail_hole_boundary += e.length;
                if (inode->tail_hole_amount == 0)
                    inode->tail_hole_boundary = FS_TAIL_HOLE_NONE;
            }
            break;
        }
        bool needs = false;
        uint64_t copied_from = 0;
        // Saved first, because a copy replaces e with a record carrying the stream's default id.
        const uint64_t old_crypto = e.crypto_id;
        err = make_writable(fs, inode->hdr.oid, s.ds(), pos, len, &e, opened ? xid : 0, &needs, &copied_from);
        if (!err && needs && !opened) {
            want_tx = true;
            continue;
        }
        // Zero means that no copy was made. Otherwise the note keeps the first old block and its
        // crypto id, which e no longer shows.
        if (copied_from) {
            note->copied = true;
            note->old_phys = copied_from;
            note->old_crypto = old_crypto;
        }
        break;
    }
    if (!err)
        *fext = e;
    if (opened) {
        // Left on failure too, with the same type and amounts as on entry. If only the leave
        // fails, the extent already stored for the caller is cleared again, so an error never
        // comes with a usable extent.
        int lerr = fs_tx_leave(fs, type, LOOKUP_TX_RECORDS, data_blocks, xid);
        if (!err && lerr) {
            err = lerr;
            std::memset(static_cast<void *>(fext), 0, sizeof *fext);
        }
    }
    return err;
}
