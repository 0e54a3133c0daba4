// Moving a volume's file data out of the container's blocked-out range: each
// extent's blocks inside the range are copied to new blocks, its record is
// split into pieces naming the copies, and references move from the old
// blocks to the new. Copies are shared through the container's mapping tree
// (old run to new run), so blocks that clones or snapshots share are copied
// once; copies no extent came to reference are freed at the end.
#include <algorithm>
#include <cstring>
#include <vector>

#include "nx/core_atomic.h"
#include "nx/core_util.h"
#include "nx/fs_clone.h"
#include "nx/fs_data.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_blockout.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/zemt.h"
#include "nx/zemt_crypto.h"

namespace {

// A mapped run: old blocks [key, key + len) now live at [new_start, ...).
struct map_val {
    uint64_t new_start;
    // Counted in blocks, as are the keys and new_start.
    uint64_t len;
};
// The struct's bytes are the tree's value as stored, and the tree is created with this size.
static_assert(sizeof(map_val) == 16);

struct evict_ctx {
    zemt_t *fs;
    uint64_t xid;
};

// Goes through the volume's object header and cache to the container; null when the object has no
// cache.
nx_t *nx_of(zemt_t *fs)
{
    const obj_t *o = reinterpret_cast<const obj_t *>(fs);
    return o->o_cache ? o->o_cache->oc_nx : nullptr;
}

// Opens the container's mapping tree, creating it and recording its identifier on first use. The
// caller releases *out and stores its identifier again afterwards.
int open_mapping_tree(nx_t *nx, uint64_t xid, tree_t **out)
{
    const char *F = "extent_evict_range";
    const uint64_t oid = nx->nx_raw->nx_evict_mapping_tree_oid;
    int err;
    if (!oid) {
        err = tree_create(nx, TREE_TYPE_BTREE, 0, EVICT_MAPPING_TREE_FLAGS, 0, nx_block_size(nx), sizeof(uint64_t),
                          sizeof(map_val), evict_mapping_key_compare, xid, out);
        if (err)
            log_err(F, __LINE__, "tree_create failed: %d - %s\n", err, core_strerror(err));
        else
            nx->nx_raw->nx_evict_mapping_tree_oid = obj_oid(*out);
        return err;
    }
    err = tree_get(nx, TREE_TYPE_BTREE, oid, 0, EVICT_MAPPING_TREE_FLAGS, 0, 0, evict_mapping_key_compare, xid, out);
    if (err)
        log_err(F, __LINE__, "failed to get mapping tree, error: %d\n", err);
    return err;
}

// The mapped run covering block; 2 when none does.
int lookup_mapping(tree_t *t, uint64_t block, uint64_t *key, map_val *val)
{
    uint64_t k = block;
    map_val v{};
    uint32_t kl = sizeof k, vl = sizeof v;
    // Finds the greatest key not above block and puts it in k, so the run still has to be tested
    // for reaching the block.
    int err = tree_lookup_le(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    if (err)
        return err;
    // Wrong sizes, an empty run or one whose end wraps cannot come from a sound tree. The tests
    // also ensure that a caller moving to the run's end makes progress.
    if (kl != sizeof k || vl != sizeof v || v.len == 0 || k + v.len < k)
        return nx_corruption_detected();
    // A run with key 100 and length 8 covers block 105, but not 108, where it ends.
    if (k + v.len <= block)
        return ZE_ENOENT;
    *key = k;
    *val = v;
    return 0;
}

// Blocks freed that this step had just allocated count as freed by the volume.
void give_back(zemt_t *fs, uint64_t start, uint64_t n, uint64_t xid)
{
    // Called on paths that already return an error, so a failure here is just logged.
    if (spaceman_free(fs, start, n, xid))
        log_err("extent_evict_range", __LINE__, "Failed to free mapping address %lld just allocated\n",
                (long long)start);
    atomic_add_64(&fs->zm_sb->zemt_total_blocks_freed, n);
    zemt_svc_modify(fs, xid);
}

// One new run for old blocks [pos, pos + want): allocation, mapping entry,
// copy of the bytes, and its PhysExtent record (New, count 0). *got: blocks
// granted (maybe fewer than asked).
int map_one_run(zemt_t *fs, tree_t *mt, obj_t *ert, uint64_t pos, uint64_t want, uint64_t owner, uint64_t xid,
                uint64_t *got)
{
    const char *F = "extent_evict_range";
    uint64_t start = 0, n = 0;
    int err = spaceman_alloc(fs, 0, want, xid, &start, &n);
    if (err) {
        log_err(F, __LINE__, "spaceman_alloc failed with error %d\n", err);
        return err;
    }
    if (n == 0 || n > want) {
        give_back(fs, start, n, xid);
        return ZE_EIO;
    }
    atomic_add_64(&fs->zm_sb->zemt_total_blocks_alloced, n);
    zemt_svc_modify(fs, xid);
    // The mapping goes in before the bytes are copied; a later failure takes it out through undo,
    // so no entry is left naming a run that was given back.
    map_val v{start, n};
    if ((err = tree_insert(mt, 0, &pos, sizeof pos, &v, sizeof v, xid))) {
        give_back(fs, start, n, xid);
        return err;
    }
    // Frees the run and removes its mapping, then hands back the error it was given, so the first
    // cause is what the caller sees.
    auto undo = [&](int e) {
        give_back(fs, start, n, xid);
        if (tree_remove(mt, 0, &pos, sizeof pos, xid))
            log_err(F, __LINE__, "Failed to remove mapping address %lld just allocated from mapping tree\n",
                    (long long)pos);
        return e;
    };
    const uint32_t bs = nx_block_size(nx_of(fs));
    std::vector<uint8_t> buf(bs);
    for (uint64_t i = 0; i < n; i++) {
        // Crypto id 0 through the data path: the bytes move as stored.
        err = fs_read_blocks(fs, pos + i, 1, buf.data(), 0, 0);
        if (!err)
            err = fs_write_blocks(fs, start + i, 1, buf.data(), 0);
        if (err) {
            log_err(F, __LINE__, "Data could not be copied from original extent to new extent, error %d\n", err);
            return undo(err);
        }
    }
    phys_ext_val_t pv{};
    // One word holds the length in its low bits and the record kind above them.
    pv.len_and_kind = (n & PEXT_LEN_MASK) | (uint64_t(PEXT_KIND_NEW) << OBJ_TYPE_SHIFT);
    pv.owning_obj_id = owner;
    // The count rises when a piece naming the run is stored. A run that no piece comes to name
    // stays at 0, which is how fs_clear_zero_ref_extents recognises it.
    pv.refcnt = 0;
    if ((err = insert_phys_extent(fs, xid, ert, start, &pv, nullptr))) {
        log_err(F, __LINE__, "failed to insert new physical extent addr %lld, len %lld, err = %d\n", (long long)start,
                (long long)n, err);
        return undo(err);
    }
    *got = n;
    return 0;
}

// Builds one part of the split extent. Crypto id and flags are taken over, since the copied bytes
// are still encrypted as they were. State 2 marks the part at the extent's own offset, state 1 one
// that adds a record.
jobj_file_extent_t *piece_of(const jobj_file_extent_t *e, uint64_t logical, uint64_t phys, uint64_t len, uint8_t state)
{
    auto *p = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, e->hdr.oid));
    if (!p)
        return nullptr;
    p->hdr.state = state;
    p->logical_addr = logical;
    p->phys_block_num = phys;
    p->crypto_id = e->crypto_id;
    p->length = len;
    p->flags = e->flags;
    return p;
}

// Owns the piece records and releases them on whichever way extent_evict_range returns.
struct pieces {
    std::vector<jobj_file_extent_t *> v;
    ~pieces()
    {
        for (auto *p : v)
            jobj_release(&p->hdr);
    }
};

// Copies first, then builds the pieces, then stores them, and drops the old references last. For
// an extent at blocks 100 to 109 and a blocked range of 104 to 107, the pieces are blocks 100 to
// 103 as they are, a copy of 104 to 107, and blocks 108 and 109 as they are. Once the locks are
// held, an error skips the remaining steps but still passes through the common release at the end.
int extent_evict_range(jobj_file_extent_t *e, evict_ctx *c)
{
    const char *F = "extent_evict_range";
    zemt_t *fs = c->fs;
    const uint64_t xid = c->xid;
    nx_t *nx = nx_of(fs);
    const uint32_t bs = nx_block_size(nx);
    const prange_t r = nx->nx_raw->nx_blocked_out_prange;
    // Half-open like the extent's own [P, E): BE is the first block after the range.
    const uint64_t BS = r.pr_start_paddr, BE = r.pr_start_paddr + r.pr_block_count;
    const uint64_t P = e->phys_block_num, len = e->length & FEXT_LEN_MAX;
    // A partly filled last block counts as whole: 10000 bytes in 4096-byte blocks give 3.
    const uint64_t n = (len + bs - 1) / bs, E = P + n;
    // Holes, empty extents and extents wholly outside the range need no work.
    if (P == 0 || n == 0 || BS >= E || P >= BE)
        return 0;
    if (E < P)
        return nx_corruption_detected();

    tree_t *mt = nullptr;
    int err = open_mapping_tree(nx, xid, &mt);
    if (err)
        return err;
    obj_t *ert = nullptr;
    if ((err = fs_get_tree_current(fs, FS_TREE_EXTENTREF, xid, &ert))) {
        log_err(F, __LINE__, "Couldn't get active extentref tree, err=%d\n", err);
        // Each way out after the tree is open stores its identifier again, as inserts made here
        // may have changed it.
        nx->nx_raw->nx_evict_mapping_tree_oid = obj_oid(mt);
        obj_release(mt);
        return err;
    }
    int slot = -1;
    // The bounds are inclusive, hence E - 1. The lock covers the whole extent, not just the
    // overlap.
    if ((err = lock_phys_range(fs, ert, P, E - 1, &slot, nullptr))) {
        log_err(F, __LINE__, "Couldn't acquire lock on %llu-%llu, err=%d\n", (unsigned long long)P,
                (unsigned long long)(E - 1), err);
        obj_release(ert);
        nx->nx_raw->nx_evict_mapping_tree_oid = obj_oid(mt);
        obj_release(mt);
        return err;
    }
    // The part of the extent inside the range: blocks 100 to 109 against 104 to 107 give os 104
    // and oe 108.
    const uint64_t os = std::max(P, BS), oe = std::min(E, BE);
    pieces pc;
    // Pieces are stored from the back of the list, so the stored ones are its last `stored`
    // entries.
    size_t stored = 0;
    bool stored_failed_new = false;

    // 3. Copies of the overlap, reusing runs already mapped.
    jobj_phys_ext_t pe{};
    // Read for its owner, which every new run inherits. Without it nothing is copied.
    if ((err = lookup_phys_extent(fs, FS_TREE_EXTENTREF, P, &pe))) {
        log_err(F, __LINE__, "Lookup for physical extent %lld, failed\n", (long long)P);
        log_err(F, __LINE__, "evict_map_phys_ext failed with error %d\n", err);
    }
    // Fills the gaps in the mapping across the overlap. Runs already there, left by other extents
    // that share these blocks, are stepped over and not copied again.
    for (uint64_t pos = os; !err && pos < oe;) {
        uint64_t k = 0;
        map_val v{};
        int lerr = lookup_mapping(mt, pos, &k, &v);
        if (lerr == 0) {
            pos = k + v.len;
            continue;
        }
        if (lerr != ZE_ENOENT) {
            err = lerr;
            break;
        }
        // A new run must not overlap the next mapped one. With pos 104, oe 108 and a mapped run
        // starting at 106, two blocks are asked for.
        uint64_t want = oe - pos, nk = pos;
        map_val nv{};
        uint32_t kl = sizeof nk, vl = sizeof nv;
        int gerr = tree_lookup_gt(mt, 0, &nk, &kl, sizeof nk, &nv, &vl, nullptr);
        if (gerr == 0 && nk < oe)
            want = nk - pos;
        else if (gerr && gerr != ZE_ENOENT) {
            err = gerr;
            break;
        }
        uint64_t got = 0;
        if ((err = map_one_run(fs, mt, ert, pos, want, pe.owning_obj_id, xid, &got)))
            break;
        // The allocation may grant less than asked for; the loop then maps the rest as a further
        // run.
        pos += got;
    }
    if (!err)
        log_info(F, __LINE__, "Mapped range %lld:%lld\n", (long long)P, (long long)n);

    // 4. The pieces: before the range, one per mapped run, after the range.
    uint64_t logical = e->logical_addr, left = len;
    // Appends a piece and moves the logical position on by its bytes, so the pieces join without
    // gaps and their lengths add up to the extent's.
    auto add = [&](uint64_t phys, uint64_t blocks, uint8_t state) -> int {
        // The last piece keeps a length that ends inside a block: 10000 bytes split into 1 and 2
        // blocks become 4096 and 5904.
        uint64_t bytes = std::min(left, blocks * bs);
        jobj_file_extent_t *p = piece_of(e, logical, phys, bytes, state);
        if (!p)
            return ZE_ENOMEM;
        pc.v.push_back(p);
        logical += bytes;
        left -= bytes;
        return 0;
    };
    // The blocks before the range stay where they are; this piece is the old record shortened,
    // hence state 2.
    if (!err && P < BS)
        err = add(P, BS - P, 2);
    // The overlap is fully mapped by now, so a missing run is an error here.
    for (uint64_t pos = os; !err && pos < oe;) {
        uint64_t k = 0;
        map_val v{};
        if ((err = lookup_mapping(mt, pos, &k, &v))) {
            log_err(F, __LINE__, "lookup_mapping for key %lld failed with error %d\n", (long long)pos, err);
            break;
        }
        // A run made for another extent may begin before pos and end after oe. For key 100, length
        // 16, new start 500, pos 104 and oe 108, the piece takes 4 blocks from 504.
        const uint64_t cover = std::min(k + v.len, oe) - pos;
        // A copy takes the extent's own offset, and so state 2, just when no piece before the
        // range did.
        err = add(v.new_start + (pos - k), cover, logical == e->logical_addr ? 2 : 1);
        pos += cover;
    }
    // The blocks after the range are not moved either, but they need a record of their own at a
    // new logical offset.
    if (!err && E > BE)
        err = add(BE, E - BE, 1);
    if (err)
        log_err(F, __LINE__, "fext_collector failed with error %d\n", err);

    // 5. Stored last to first: the piece at the extent's own offset replaces
    // its record at the very end.
    auto is_before = [&](const jobj_file_extent_t *p) { return p->phys_block_num == P && P < BS; };
    auto is_after = [&](const jobj_file_extent_t *p) { return p->phys_block_num == BE && E > BE; };
    // Rounds up, so that a partly filled last block is referenced and released like a full one.
    auto blocks_of = [&](const jobj_file_extent_t *p) { return (p->length + bs - 1) / bs; };
    for (size_t i = pc.v.size(); !err && i-- > 0;) {
        jobj_file_extent_t *p = pc.v[i];
        // Pieces outside the range take no new block reference: their blocks keep the one the
        // original extent held, as only the overlap is dereferenced later.
        const bool moved = !is_before(p) && !is_after(p);
        if (is_before(p))
            log_info(F, __LINE__, "extent begins before blocked out range, no need to add a new physical extent\n");
        else if (is_after(p))
            log_info(F, __LINE__,
                     "extent ends after blocked out range, need to increase ref count for the physical range "
                     "outside the blocked out range\n");
        bool referenced = false, crypto_up = false;
        if (moved && (err = reference_phys_range(fs, xid, p->phys_block_num, blocks_of(p)))) {
            log_err(F, __LINE__, "failed to increment the physical extent refcount on %lld:%lld ret %d\n",
                    (long long)p->phys_block_num, (long long)blocks_of(p), err);
        }
        referenced = moved && !err;
        // Each added record needs its own crypto reference, while the state 2 piece takes over
        // that of the record it replaces. Three pieces thus add two references.
        if (!err && p->hdr.state == 1 && p->crypto_id) {
            if ((err = increment_crypto_state_refcnt(fs, p->crypto_id, xid)))
                log_err(F, __LINE__, "failed to increment the crypto state refcount for crypto_id %lld, ret %d\n",
                        (long long)p->crypto_id, err);
            crypto_up = !err;
        }
        if (!err && (err = insert_jobj(fs, FS_TREE_ROOT, &p->hdr, xid)))
            log_err(F, __LINE__, "failed to insert logical extent for dstream %lld @ logical offset %lld, error %d\n",
                    (long long)p->hdr.oid, (long long)p->logical_addr, err);
        // This piece is not yet counted in `stored`, so the loop below would miss it.
        if (err) {
            // The failing piece's own changes go first.
            if (referenced && dereference_phys_range(fs, xid, p->phys_block_num, blocks_of(p)))
                log_err(F, __LINE__, "failed to decrement the physical extent refcount on %lld:%lld ret %d\n",
                        (long long)p->phys_block_num, (long long)blocks_of(p), err);
            if (crypto_up && decrement_crypto_state_refcnt(fs, p->crypto_id, xid))
                log_err(F, __LINE__, "failed to decrement the crypto state refcount for crypto_id %lld, ret %d\n",
                        (long long)p->crypto_id, err);
            stored_failed_new = false;
            break;
        }
        stored++;
    }
    (void)stored_failed_new;
    if (err) {
        // 8. Take back every stored piece but the part before the range
        // (which would be the original record's own replacement).
        for (size_t j = pc.v.size() - stored; j < pc.v.size(); j++) {
            jobj_file_extent_t *p = pc.v[j];
            // The original record still stands at this offset as long as storing failed, so there
            // is nothing to take back.
            if (is_before(p) || p->hdr.state == 2)
                continue;
            // Mirrors the storing step: copies took a block reference, the piece after the range
            // did not.
            if (!is_after(p) && dereference_phys_range(fs, xid, p->phys_block_num, blocks_of(p)))
                log_err(F, __LINE__, "failed to decrement the physical extent refcount on %lld:%lld ret %d\n",
                        (long long)p->phys_block_num, (long long)blocks_of(p), err);
            if (remove_jobj(fs, FS_TREE_ROOT, &p->hdr, xid))
                log_err(F, __LINE__, "failed to remove logical extent on %lld:%lld ret %d\n",
                        (long long)p->phys_block_num, (long long)blocks_of(p), err);
            if (p->crypto_id && decrement_crypto_state_refcnt(fs, p->crypto_id, xid))
                log_err(F, __LINE__, "failed to decrement the crypto state refcount for crypto_id %lld, ret %d\n",
                        (long long)p->crypto_id, err);
        }
    }

    // 6. The old blocks of the overlap lose the reference the extent held.
    phys_range_unlock(fs, slot);
    obj_release(ert);
    // Other extents that share these blocks keep their own references until they are moved too.
    // When this fails, the pieces already stored are not taken back.
    if (!err && (err = dereference_phys_range(fs, xid, os, oe - os)))
        log_err(F, __LINE__, "failed to decrement the physical extent refcount on %lld:%lld ret %d\n", (long long)os,
                (long long)(oe - os), err);
    // 7. A root that moved is found again by its new address.
    nx->nx_raw->nx_evict_mapping_tree_oid = obj_oid(mt);
    obj_release(mt);
    if (err)
        log_err(F, __LINE__, "extent_evict_range %lld failed with error %d\n", (long long)e->hdr.oid, err);
    return err;
}

// The extents of one stream, copied before any of them changes.
int collect_stream(zemt_t *fs, uint64_t stream, fext_collection_t *c)
{
    c->stream_id = stream;
    auto *m = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    if (!m)
        return ZE_ENOMEM;
    m->logical_addr = FEXT_OFFSET_FIRST;
    int err = iterate_jobjs(fs, FS_TREE_ROOT, 0, &m->hdr, fext_collector, c);
    jobj_release(&m->hdr);
    // The collector's own error says more than the walk's result, which may just be the 1 that
    // stopped it.
    if (c->error)
        return c->error;
    return err == 1 ? 0 : err;
}

// Handles one stream in one transaction, with its in-flight lock held from collecting the extents
// to the last change, so the copied list still matches the tree for others that honour the lock.
// Extents moved before an error stay moved.
int dstream_evict_range(zemt_t *fs, uint64_t stream_id)
{
    uint64_t xid = 0;
    int err = fs_tx_enter(fs, 1, 1, 1, &xid);
    if (err)
        return err;
    // The transaction is already open, so a failed lock has to leave it.
    if ((err = inflight_id_lock(fs, stream_id))) {
        fs_tx_leave(fs, 1, 1, 1, xid);
        return err;
    }
    fext_collection_t c{};
    err = collect_stream(fs, stream_id, &c);
    evict_ctx ctx{fs, xid};
    for (size_t i = 0; !err && i < c.count; i++)
        err = extent_evict_range(c.items[i], &ctx);
    fext_collection_free(&c);
    inflight_id_unlock(fs, stream_id);
    int lerr = fs_tx_leave(fs, 1, 1, 1, xid);
    if (lerr)
        log_err("dstream_evict_range", __LINE__, "fs_tx_leave failed with error %d\n", lerr);
    // An eviction error is reported before one from leaving the transaction.
    return err ? err : lerr;
}

// Streams of the volume: DstreamID records and stream-backed attributes.
struct stream_scan {
    std::vector<uint64_t> ids;
    int error = 0;
};

// A DstreamID record is keyed by its stream, so its object id is the stream's. An attribute gives
// the id in its descriptor; one with an embedded value has none and is passed over, as is an id of
// 0.
int dstream_evict_scanner(jobj_t *j, void *arg)
{
    auto *s = static_cast<stream_scan *>(arg);
    uint64_t id = 0;
    if (j->kind == JOBJ_DSTREAM_ID) {
        id = j->oid;
    } else if (j->kind == JOBJ_XATTR) {
        xattr_dstream_t xd{};
        if (xattr_get_dstream(reinterpret_cast<const jobj_xattr_t *>(j), &xd) == 0)
            id = xd.xattr_obj_id;
    }
    if (id) {
        // Collected first, evicted after the walk: eviction changes the tree
        // being walked.
        try {
            s->ids.push_back(id);
        } catch (...) {
            // The exception is caught here so that it does not pass through the tree walk.
            s->error = ZE_ENOMEM;
            return 1;
        }
    }
    return 0;
}

} // namespace

// Lists the volume's streams first, then evicts them one by one and stops at the first that fails.
// Streams done before that keep their new places.
int evict_volume_dstreams(zemt_t *fs)
{
    fs_vol_records_t *r = nullptr;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    stream_scan scan;
    // A zeroed record as the starting point lets the walk begin at the front of the tree.
    jobj_t start{};
    err = iterate_jobjs(fs, FS_TREE_ROOT, 0, &start, dstream_evict_scanner, &scan);
    if (!err)
        err = scan.error;
    // A new run starts with no reference and gains one per piece naming it:
    // such records are sound only while this runs.
    r->evicting = 1;
    for (size_t i = 0; !err && i < scan.ids.size(); i++) {
        if ((err = dstream_evict_range(fs, scan.ids[i])))
            log_err("dstream_evict_scanner", __LINE__, "dstream_evict_range %lld failed with error %d\n",
                    (long long)scan.ids[i], err);
    }
    r->evicting = 0;
    // Runs after a failed eviction too, when there may be copies that no piece came to name. Its
    // result does not change the one returned.
    fs_clear_zero_ref_extents(fs);
    return err;
}

// Goes through the mapping tree run by run and, within each, through the physical extent records
// of the new blocks, removing those with a count of 0 and freeing their space. The whole pass is
// one transaction.
int fs_clear_zero_ref_extents(zemt_t *fs)
{
    const char *F = "fs_clear_zero_ref_extents";
    nx_t *nx = nx_of(fs);
    // Without a mapping tree no run was ever recorded, so there is nothing to look for.
    if (!nx || !nx->nx_raw->nx_evict_mapping_tree_oid)
        return 0;
    tree_t *mt = nullptr;
    int err = tree_get(nx, TREE_TYPE_BTREE, nx->nx_raw->nx_evict_mapping_tree_oid, 0, EVICT_MAPPING_TREE_FLAGS, 0, 0,
                       evict_mapping_key_compare, 0, &mt);
    if (err) {
        log_err(F, __LINE__, "failed to get mapping tree, error: %d\n", err);
        return err;
    }
    uint64_t xid = 0;
    if ((err = fs_tx_enter(fs, 2, 1, 1, &xid))) {
        obj_release(mt);
        return err;
    }
    obj_t *ert = nullptr;
    // An error here skips the loop but not the releases and the leaving of the transaction below.
    if ((err = fs_get_tree_current(fs, FS_TREE_EXTENTREF, xid, &ert))) {
        log_err(F, __LINE__, "Couldn't get active extentref tree, err=%d\n", err);
    }
    uint64_t key = 0;
    bool first_key = true;
    while (!err) {
        map_val v{};
        uint32_t kl = sizeof key, vl = sizeof v;
        // The first search includes key 0; each later one looks strictly after the last key, or it
        // would find the same run again.
        int lerr = first_key ? tree_lookup_ge(mt, 0, &key, &kl, sizeof key, &v, &vl, nullptr)
                             : tree_lookup_gt(mt, 0, &key, &kl, sizeof key, &v, &vl, nullptr);
        first_key = false;
        if (lerr == ZE_ENOENT)
            break;
        if (lerr || kl != sizeof key || vl != sizeof v || v.len == 0 || v.new_start + v.len < v.new_start) {
            err = lerr ? lerr : nx_corruption_detected();
            break;
        }
        const uint64_t S = v.new_start, L = v.len;
        int slot = -1;
        if ((err = lock_phys_range(fs, ert, S, S + L - 1, &slot, nullptr))) {
            log_err(F, __LINE__, "Couldn't acquire lock on %llu-%llu, err=%d\n", (unsigned long long)S,
                    (unsigned long long)(S + L - 1), err);
            break;
        }
        // The records inside the run, each looked up from the previous end.
        for (uint64_t pos = S; !err && pos < S + L;) {
            jobj_phys_ext_t pe{};
            int perr = lookup_phys_extent(fs, FS_TREE_EXTENTREF, pos, &pe);
            // A block without a record is stepped over singly, since the next record may begin
            // right after it.
            if (perr == ZE_ENOENT) {
                pos++;
                continue;
            }
            if (perr) {
                log_err(F, __LINE__, "Lookup for physical extent %lld, failed with error %d\n", (long long)pos, perr);
                err = perr;
                break;
            }
            const uint64_t ps = pe.hdr.oid, pl = pe.len & PEXT_LEN_MASK;
            // The record must reach beyond pos, or the loop would not move on.
            if (pl == 0 || ps + pl <= pos) {
                err = nx_corruption_detected();
                break;
            }
            // A mapped run may be split into records with different counts, so each is judged by
            // itself. One that reaches outside the run is left alone, as the lock covers just the
            // run.
            if (pe.refcnt == 0 && ps >= S && ps + pl <= S + L) {
                // The record goes before its blocks are freed, so that none describes space that
                // may be handed out again.
                if ((err = remove_jobj(fs, FS_TREE_EXTENTREF, &pe.hdr, xid))) {
                    log_err(F, __LINE__, "failed to remove the physical extent @ %lld (ret %d)\n", (long long)ps, err);
                    break;
                }
                atomic_add_64(&fs->zm_sb->zemt_total_blocks_freed, pl);
                zemt_svc_modify(fs, xid);
                if ((err = spaceman_free(fs, ps, pl, xid))) {
                    log_err(F, __LINE__, "failed to free space %lld, %lld (ret %d)\n", (long long)ps, (long long)pl,
                            err);
                    break;
                }
            }
            pos = ps + pl;
        }
        // Leaving the inner loop by an error also comes through here, so the range lock is given
        // back in both cases.
        phys_range_unlock(fs, slot);
    }
    // Null when the extent reference tree could not be opened.
    if (ert)
        obj_release(ert);
    obj_release(mt);
    int lerr = fs_tx_leave(fs, 2, 1, 1, xid);
    if (lerr)
        log_err(F, __LINE__, "fs_tx_leave failed with error %d\n", lerr);
    return err ? err : lerr;
}
