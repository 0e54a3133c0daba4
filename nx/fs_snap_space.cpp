/*
 * Computes space figures from PhysExtent records: the blocks a live file holds alone, how much of
 * a snapshot's references the next state cancels, and the blocks whose counts cancel out over a
 * run of snapshots. Raw tree entries are decoded and checked by one parser, and reach the
 * calculations either through Walk, which goes forward in key order, or through point lookups that
 * feed the phys_cursor_t sweep. Tree references are held until a calculation ends. Where the live
 * extent-reference tree is read, a physical range lock is requested first or before the walk, and
 * is given back after the last read.
 */
#include "nx/fs_snap_space.h"

#include <cstring>

#include "nx/core_util.h"
#include "nx/fs_snap.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/tree.h"

namespace {

// Copies the bytes out because keys and values sit in plain byte buffers, which need not be
// aligned for T.
template <typename T> T load(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr uint32_t SNAP_TREE_GET_FLAGS = 0x42;

// A decoded PhysExtent record. Its run is half-open: start 100 with len 8 covers blocks 100 to
// 107, and end() is 108.
struct pext {
    uint64_t start, len;
    uint8_t kind;
    uint64_t owner;
    int32_t refcnt;
    uint64_t end() const { return start + len; }
};

// A PhysExtent entry; 92 for another kind, short buffers, a length of 0 or
// a run past the identifier space: a sweep over such a record would not
// move on, or would wrap.
int parse(const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen, pext *out)
{
    // Sizes are checked before either load, so a short entry is not read past its end. Longer
    // entries pass, and their extra bytes are ignored.
    if (klen < sizeof(j_key_t) || vlen < sizeof(phys_ext_val_t))
        return ZE_ECORRUPT;
    const uint64_t hdr = load<uint64_t>(key);
    if (jkey_kind(hdr) != JOBJ_PHYS_EXTENT)
        return ZE_ECORRUPT;
    const phys_ext_val_t v = load<phys_ext_val_t>(val);
    out->start = jkey_obj_id(hdr);
    out->len = v.len_and_kind & PEXT_LEN_MASK;
    out->kind = uint8_t(v.len_and_kind >> OBJ_TYPE_SHIFT);
    out->owner = v.owning_obj_id;
    out->refcnt = v.refcnt;
    // The wrap test has to accompany the mask test: a sum that wrapped would be small and could
    // pass the comparison with OBJ_ID_MASK. Note that *out is already filled in when this fails,
    // so callers must not use it after an error.
    if (out->len == 0 || out->start + out->len < out->start || out->start + out->len - 1 > OBJ_ID_MASK) {
        log_err("phys_extent_record", __LINE__, "PhysExtent at %llu of %llu blocks cannot be: length 0 or wrapping\n",
                (unsigned long long)out->start, (unsigned long long)out->len);
        return ZE_ECORRUPT;
    }
    return 0;
}

// Runs one of the tree_lookup_* functions from the key of block. The key buffer serves both ways:
// the found record's key replaces the search key, and parse takes the start from it, so out->start
// can differ from block. A neighbouring record of another kind comes back as ZE_ECORRUPT, not as
// ZE_ENOENT.
int lookup(int (*fn)(tree_t *, uint64_t, void *, uint32_t *, uint32_t, void *, uint32_t *, uint64_t *), obj_t *t,
           uint64_t block, pext *out)
{
    uint8_t key[JOBJ_KEY_BUF];
    uint8_t val[JOBJ_VAL_BUF];
    const uint64_t hdr = jkey_make(block, JOBJ_PHYS_EXTENT);
    std::memcpy(key, &hdr, 8);
    uint32_t klen = 8, vlen = sizeof val;
    int err = fn(t, 0, key, &klen, sizeof key, val, &vlen, nullptr);
    if (err)
        return err;
    return parse(key, klen, val, vlen, out);
}

int get_tree(zemt_t *fs, uint32_t type, uint64_t oid, obj_t **out)
{
    return tree_get(fs, type, oid, 0, SNAP_TREE_GET_FLAGS, 0, OBJ_SUBTYPE_EXTENTREF_TREE, fs_key_compare, 0, out);
}

// Walks a tree's PhysExtent records in key order.
struct Walk {
    tree_iter_t it;
    uint8_t key[JOBJ_KEY_BUF];
    uint8_t val[JOBJ_VAL_BUF];
    bool done = false;
    pext cur{};

    int read()
    {
        if ((done = tree_iter_done(&it) != 0))
            return 0;
        uint32_t klen, vlen;
        // The two tree types keep the entry lengths in different parts of the iterator, so the
        // type has to be tested before they are read.
        if (obj_type(it.ti_tree) == OBJ_TYPE_MTREE) {
            klen = it.ti_mtree.mi_key_len;
            vlen = it.ti_mtree.mi_val_len;
        } else {
            klen = it.ti_btree.bi_key_len;
            vlen = it.ti_btree.bi_val_len;
        }
        return parse(key, klen, val, vlen, &cur);
    }
    int start(obj_t *t, uint64_t block, uint32_t flags)
    {
        const uint64_t hdr = jkey_make(block, JOBJ_PHYS_EXTENT);
        std::memcpy(key, &hdr, 8);
        int err = tree_iter_init(&it, t, 0, flags, key, 8, sizeof key, val, sizeof val);
        // Running out of records is reported through done with a return of 0. Callers therefore
        // test done for the end and treat a nonzero return as a real failure.
        if (err == ZE_ENOENT) {
            done = true;
            return 0;
        }
        return err ? err : read();
    }
    int next()
    {
        int err = tree_iter_next(&it);
        if (err == ZE_ENOENT) {
            done = true;
            return 0;
        }
        return err ? err : read();
    }
};

// Holds a physical range lock for a scope. Copying is deleted because two owners would unlock the
// same slot twice; a negative slot leaves the destructor nothing to unlock.
struct RangeLock {
    zemt_t *fs;
    int slot = -1;
    RangeLock(zemt_t *f, uint64_t first, uint64_t last) : fs(f)
    {
        slot = phys_range_lock(fs, first, last, PHYS_RANGE_WAIT, -1);
    }
    RangeLock(const RangeLock &) = delete;
    RangeLock &operator=(const RangeLock &) = delete;
    ~RangeLock()
    {
        if (slot >= 0)
            phys_range_unlock(fs, slot);
    }
};

// Owns one tree reference for a scope and drops it on any return path. t may stay null, as when
// the tree could not be opened.
struct TreeRef {
    obj_t *t = nullptr;
    TreeRef() = default;
    TreeRef(const TreeRef &) = delete;
    TreeRef &operator=(const TreeRef &) = delete;
    ~TreeRef()
    {
        if (t)
            obj_release(t);
    }
};

struct PrivateCtx {
    zemt_t *fs;
    uint64_t total;
};

} // namespace

// ---- Private blocks of a file -------------------------------------------------------------

int file_private_blocks_cb(jobj_t *j, void *arg)
{
    PrivateCtx *c = static_cast<PrivateCtx *>(arg);
    if (j->kind != JOBJ_FILE_EXTENT)
        return 0;
    const jobj_file_extent_t *fe = reinterpret_cast<const jobj_file_extent_t *>(j);
    zemt_t *fs = c->fs;
    // Whole blocks: a length below one block gives 0 and adds nothing. The same goes for an extent
    // with physical block 0 and for a volume read at a fixed transaction.
    const uint64_t blocks = fe->length / fs_block_size(fs);
    if (!blocks || !fe->phys_block_num || fs->zm_rec.read_xid)
        return 0;
    // last is inclusive, so 8 blocks from 100 give 107. A sum that wraps shows up as last below
    // first.
    const uint64_t first = fe->phys_block_num, last = first + blocks - 1;
    if (last < first)
        return ZE_ECORRUPT;
    TreeRef t;
    int err = fs_get_tree(fs, FS_TREE_EXTENTREF, 0, 0, &t.t);
    if (err)
        return err;
    // Declared after the tree reference and held through the walk, so on return the range is
    // unlocked before the tree is released.
    RangeLock lock(fs, first, last);
    Walk w;
    // A record that begins before first can still reach into the range, so the walk starts at the
    // nearest one at or before it. When there is none, the second start takes the first record
    // after.
    if ((err = w.start(t.t, first, BTREE_ITER_START_LE)))
        return err;
    if (w.done && (err = w.start(t.t, first, BTREE_ITER_START_AFTER)))
        return err;
    uint64_t sum = 0;
    for (; !w.done && w.cur.start <= last; err = w.next()) {
        if (err)
            return err;
        const pext &r = w.cur;
        // The end test is needed because the starting record may stop short of first. The rest is
        // clipped to the extent: for blocks 100 to 107, a record of 10 blocks at 104 gives lo 104
        // and hi 107, so 4 blocks.
        if (r.refcnt == 1 && r.owner != PEXT_OWNER_SNAP_GAP && r.end() > first) {
            const uint64_t lo = r.start > first ? r.start : first;
            const uint64_t hi = r.end() - 1 < last ? r.end() - 1 : last;
            sum += hi - lo + 1;
        }
    }
    // Needed besides the test in the loop: a failed step may leave a new start in cur that lies
    // beyond last, which ends the loop before its body sees the error.
    if (err)
        return err;
    c->total += sum;
    return 0;
}

int fs_file_private_blocks(zemt_t *fs, uint64_t stream_id, uint64_t *blocks)
{
    *blocks = 0;
    if (fs->zm_rec.read_xid)
        return 0;
    jobj_t *q = jobj_alloc(JOBJ_DSTREAM_ID, 0, stream_id), *found = nullptr;
    if (!q)
        return ZE_ENOMEM;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &found);
    jobj_release(q);
    // A stream without a DSTREAM_ID record is no error; it reports 0 blocks.
    if (err == ZE_ENOENT)
        return 0;
    if (err)
        return err;
    // The count is copied out first because the record is released before the count is tested.
    const uint32_t refs = reinterpret_cast<jobj_dstream_id_t *>(found)->refcnt;
    jobj_release(found);
    if (refs != 1)
        return 0; // shared with a clone: nothing is the file's alone
    jobj_file_extent_t *start = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream_id));
    if (!start)
        return ZE_ENOMEM;
    // Sets the iteration's starting key to the first file offset, so that the stream's extents are
    // met from the beginning.
    start->logical_addr = FEXT_OFFSET_FIRST;
    PrivateCtx c{fs, 0};
    err = iterate_jobjs_with_hint(fs, FS_TREE_ROOT, 0, &start->hdr, file_private_blocks_cb, &c, 0);
    jobj_release(&start->hdr);
    if (!err)
        *blocks = c.total;
    return err;
}

// ---- Overlap search and cursors ------------------------------------------------------------

int find_first_overlapping_phys_extent(obj_t *tree, uint64_t *start, phys_ext_val_t *val)
{
    const char *F = "find_first_overlapping_phys_extent";
    // On entry *start is a plain block number and val holds the length to search; both are saved
    // here because success overwrites them. On return *start is a full record key, which the
    // caller must pass through jkey_obj_id. On an error neither is changed.
    const uint64_t s = *start, length = val->len_and_kind & PEXT_LEN_MASK;
    pext r;
    int err = lookup(tree_lookup_le, tree, s, &r);
    if (!err && s < r.end()) {
        // found: covers s
    } else if (err && err != ZE_ENOENT) {
        if (err != ZE_ECORRUPT)
            log_err(F, __LINE__, "Error! tree_lookup_le of %lld:%lld returned %d!\n", (long long)s,
                    (long long)length, err);
        return err;
    } else {
        err = lookup(tree_lookup_ge, tree, s, &r);
        if (err && err != ZE_ENOENT) {
            if (err != ZE_ECORRUPT)
                log_err(F, __LINE__, "Error! tree_lookup_ge of %lld:%lld returned %d!\n", (long long)s,
                        (long long)length, err);
            return err;
        }
        // The record starts at or after s, so the subtraction cannot wrap, whereas s + length
        // could. With s 100 and length 8, a record at 107 overlaps (7 < 8) and one at 108 does
        // not.
        if (err || r.start - s >= length)
            return ZE_ENOENT;
    }
    *start = jkey_make(r.start, JOBJ_PHYS_EXTENT);
    val->len_and_kind = (r.len & PEXT_LEN_MASK) | uint64_t(r.kind) << OBJ_TYPE_SHIFT;
    val->owning_obj_id = r.owner;
    val->refcnt = r.refcnt;
    return 0;
}

int phys_cursor_advance(phys_cursor_t *c, uint64_t block)
{
    uint64_t at = block;
    // A length of 1 narrows the search to records that cover block itself.
    phys_ext_val_t v{1, 0, 0};
    int err = find_first_overlapping_phys_extent(c->tree, &at, &v);
    if (!err) {
        // The start may lie before block, so callers must work out what remains from start + len
        // and not from len alone.
        c->start = jkey_obj_id(at);
        c->len = v.len_and_kind & PEXT_LEN_MASK;
        c->refcnt = v.refcnt;
        c->flags = (c->flags & ~uint32_t(PHYS_CURSOR_NEW | PHYS_CURSOR_DONE | PHYS_CURSOR_REC)) | PHYS_CURSOR_REC;
        if (uint8_t(v.len_and_kind >> OBJ_TYPE_SHIFT) == PEXT_KIND_NEW)
            c->flags |= PHYS_CURSOR_NEW;
        return 0;
    }
    if (err != ZE_ENOENT)
        return err;
    pext r;
    // No record covers block, so the cursor describes the gap up to the next one with a count of
    // 0: at block 50 with a record at 60, start is 50 and len 10. With no later record just the
    // DONE flag is set and the other fields keep old values, so the flag must be tested first.
    err = lookup(tree_lookup_gt, c->tree, block, &r);
    if (err == ZE_ENOENT) {
        c->flags |= PHYS_CURSOR_DONE;
        return 0;
    }
    if (err)
        return err;
    c->start = block;
    c->len = r.start - block;
    c->refcnt = 0;
    c->flags &= ~uint32_t(PHYS_CURSOR_NEW | PHYS_CURSOR_REC);
    return 0;
}

// ---- A snapshot against the next state ----------------------------------------------------

int fs_calculate_snapshot_space_usage(zemt_t *fs, uint64_t snap_xid, uint64_t *referenced, uint64_t *cancelled)
{
    const char *F = "fs_calculate_snapshot_space_usage";
    jobj_snap_metadata_t *m = nullptr;
    int err = fs_lookup_snapshot_metadata_by_xid(fs, snap_xid, &m);
    if (err) {
        log_err(F, __LINE__, "couldn't find snapshot xid:%llu err:%d\n", (unsigned long long)snap_xid, err);
        return err;
    }
    TreeRef snap, next;
    err = get_tree(fs, m->extentref_tree_type, m->extentref_tree_oid, &snap.t);
    jobj_release(&m->hdr);
    if (err) {
        log_err(F, __LINE__, "couldn't load snap %llu's extentref tree, err:%d\n", (unsigned long long)snap_xid, err);
        return err;
    }
    uint64_t next_xid = 0;
    err = fs_next_snapshot_xid(fs, snap_xid, &next_xid);
    int slot = -1;
    if (!err) {
        jobj_snap_metadata_t *nm = nullptr;
        if ((err = fs_lookup_snapshot_metadata_by_xid(fs, next_xid, &nm))) {
            log_err(F, __LINE__, "couldn't find next-snapshot xid:%llu err:%d\n", (unsigned long long)next_xid, err);
            return err;
        }
        err = get_tree(fs, nm->extentref_tree_type, nm->extentref_tree_oid, &next.t);
        jobj_release(&nm->hdr);
        if (err) {
            log_err(F, __LINE__, "couldn't load next-snap's extentref tree xid:%llu err:%d\n",
                    (unsigned long long)next_xid, err);
            return err;
        }
    } else if (err == ZE_ENOENT) {
        // The newest snapshot is compared with the live volume, which stays
        // still meanwhile.
        slot = phys_range_lock(fs, 1, ~0ull, PHYS_RANGE_WAIT, -1);
        // The lock is a bare slot here, not a RangeLock, so this early return has to unlock it by
        // hand.
        if ((err = fs_get_tree(fs, FS_TREE_EXTENTREF, 0, 0, &next.t))) {
            phys_range_unlock(fs, slot);
            return err;
        }
    } else {
        return err;
    }
    uint64_t refd = 0, canc = 0;
    // Both walks go forward only, which makes the comparison a single merge pass over two trees
    // sorted by start block.
    Walk a, b;
    if (!(err = a.start(snap.t, 0, 0)))
        err = b.start(next.t, 0, 0);
    for (; !err && !a.done; err = a.next()) {
        const pext s = a.cur;
        if (s.owner == PEXT_OWNER_SNAP_GAP)
            continue;
        refd += s.len;
        // Next records before this one count for nothing; those overlapping
        // it cancel their overlap when their count is the opposite; one
        // reaching past its end stays for the snapshot's next record.
        while (!err && !b.done && b.cur.end() <= s.start)
            err = b.next();
        while (!err && !b.done && b.cur.start < s.end()) {
            const pext &n = b.cur;
            // Widened to 64 bits because negating the smallest 32-bit count would overflow.
            // Example: a snapshot record of 10 blocks at 100 with count 1 and a next record of 10
            // blocks at 105 with count -1 overlap from 105 up to 110, so 5 blocks are cancelled.
            if (int64_t(n.refcnt) == -int64_t(s.refcnt)) {
                const uint64_t lo = n.start > s.start ? n.start : s.start;
                const uint64_t hi = n.end() < s.end() ? n.end() : s.end();
                canc += hi - lo;
            }
            if (n.end() > s.end())
                break;
            err = b.next();
        }
    }
    // Unlocks before the error test so that failed and finished walks both give up the range. The
    // outputs are written only on success.
    if (slot >= 0)
        phys_range_unlock(fs, slot);
    if (err)
        return err;
    *referenced = refd;
    *cancelled = canc;
    return 0;
}

// ---- A run of snapshots ---------------------------------------------------------------------

int fs_calculate_snapshot_range_usage(zemt_t *fs, uint64_t first_xid, uint64_t last_xid, uint64_t *blocks)
{
    const char *F = "fs_calculate_snapshot_range_usage";
    *blocks = 0;
    jobj_snap_metadata_t *m = nullptr;
    int err = fs_lookup_snapshot_metadata_by_xid(fs, first_xid, &m);
    if (err)
        return err;
    jobj_release(&m->hdr);
    uint64_t count = 1;
    // Counts the snapshots from first_xid to last_xid, both included: 10, 20 and 30 give 3.
    // Stepping past last_xid means that no snapshot has that transaction, or that it precedes
    // first_xid.
    for (uint64_t x = first_xid; x != last_xid; count++) {
        if ((err = fs_next_snapshot_xid(fs, x, &x)))
            return err;
        if (x > last_xid)
            return ZE_ENOENT;
    }
    // One cursor more than there are snapshots: the last is for the state that follows the run,
    // either the next snapshot or the live volume.
    const size_t n = count + 1;
    phys_cursor_t *c = static_cast<phys_cursor_t *>(core_calloc(n, sizeof *c));
    if (!c)
        return ZE_ENOMEM;
    int slot = -1;
    // From here on every exit must pass through this. It skips cursors whose tree is still null,
    // so it also serves when opening stopped halfway, and it relies on the array starting zeroed.
    auto release_all = [&]() {
        for (size_t i = 0; i < n; i++)
            if (c[i].tree)
                obj_release(c[i].tree);
        core_free(c, n * sizeof *c);
        if (slot >= 0)
            phys_range_unlock(fs, slot);
    };
    uint64_t x = first_xid;
    for (size_t i = 0; i < n && !err; i++) {
        if (i < count) {
            if ((err = fs_lookup_snapshot_metadata_by_xid(fs, x, &m)))
                break;
            err = get_tree(fs, m->extentref_tree_type, m->extentref_tree_oid, &c[i].tree);
            jobj_release(&m->hdr);
            // x moves on only while another snapshot of the run is to be opened, so the last one
            // does not trigger a lookup beyond the run.
            if (!err && i + 1 < count)
                err = fs_next_snapshot_xid(fs, x, &x);
        } else {
            uint64_t next = 0;
            err = fs_next_snapshot_xid(fs, last_xid, &next);
            if (!err) {
                if (!(err = fs_lookup_snapshot_metadata_by_xid(fs, next, &m))) {
                    err = get_tree(fs, m->extentref_tree_type, m->extentref_tree_oid, &c[i].tree);
                    jobj_release(&m->hdr);
                }
            } else if (err == ZE_ENOENT) {
                slot = phys_range_lock(fs, 1, ~0ull, PHYS_RANGE_WAIT, -1);
                err = fs_get_tree(fs, FS_TREE_EXTENTREF, 0, 0, &c[i].tree);
            }
        }
        // Each cursor needs a position before the sweep, which reads start and len straight away.
        // The sweep begins at block 1 as well.
        if (!err)
            err = phys_cursor_advance(&c[i], 1);
    }
    uint64_t pos = 1, total = 0;
    while (!err) {
        // step becomes the shortest distance to the end of a cursor's current record or gap, so no
        // count changes within it. With 10 blocks left in one cursor and 4 in another, the sweep
        // moves 4.
        uint64_t step = ~0ull;
        int64_t sum = 0;
        bool any_new = false, live = false;
        for (size_t i = 0; i < n && !err; i++) {
            // Only cursors used up at pos are moved; the others still cover it. Finished ones are
            // left alone and add nothing to the sum.
            if (!(c[i].flags & PHYS_CURSOR_DONE) && c[i].start + c[i].len <= pos)
                err = phys_cursor_advance(&c[i], pos);
            if (err || (c[i].flags & PHYS_CURSOR_DONE))
                continue;
            live = true;
            const uint64_t left = c[i].start + c[i].len - pos;
            if (left < step)
                step = left;
            sum += int64_t(c[i].refcnt);
            any_new |= (c[i].flags & PHYS_CURSOR_NEW) != 0;
        }
        if (err || !live)
            break;
        if (step == 0 || pos + step < pos) {
            log_err(F, __LINE__, "sweep cannot move on at block %llu: a PhysExtent record is malformed\n",
                    (unsigned long long)pos);
            err = ZE_ECORRUPT;
            break;
        }
        // Example: a new record of 8 blocks at 200 with count 1 in one tree, and count -1 for the
        // first 4 of them in the next. Blocks 200 to 203 sum to 0 and add 4; blocks 204 to 207 sum
        // to 1 and add nothing.
        if (sum == 0 && any_new)
            total += step;
        pos += step;
    }
    release_all();
    if (!err)
        *blocks = total;
    return err;
}
