// Reference counts of physical block ranges: neighbour discovery under an
// exclusive range lock, the split of a count change into record pieces, and
// the writing of each piece merged with equal neighbours.
//
// A change is planned in full before the tree is touched: the records it
// reads are checked as they are found, and the pieces it would write are
// checked by a dry run of the writes, so a malformed or unsound record
// stops it before anything has changed.
#include "nx/jobj/phys_extent.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "nx/core_atomic.h"
#include "nx/core_util.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/tree.h"

namespace {

constexpr uint32_t PEXT_LOCK_FLAGS = PHYS_RANGE_WAIT | PHYS_RANGE_EXCLUSIVE;
constexpr uint8_t PEXT_NB_PREV_BOTH = PEXT_NB_PREV | PEXT_NB_PREV_ADJACENT;
constexpr uint8_t PEXT_NB_NEXT_BOTH = PEXT_NB_NEXT | PEXT_NB_NEXT_ADJACENT;

inline uint64_t pext_start(const jobj_phys_ext_t &x) { return x.hdr.oid; }
inline uint64_t pext_end(const jobj_phys_ext_t &x) { return x.hdr.oid + x.len; }
inline uint8_t pext_kind(const jobj_phys_ext_t &x) { return x.hdr.state; }

jobj_phys_ext_t pext_make(uint64_t start, uint64_t len, uint8_t kind, uint64_t owner, int32_t refcnt)
{
    jobj_phys_ext_t x{};
    x.hdr.kind = JOBJ_PHYS_EXTENT;
    x.hdr.state = kind;
    x.hdr.size = sizeof x;
    x.hdr.oid = start;
    x.len = len;
    x.owning_obj_id = owner;
    x.refcnt = refcnt;
    return x;
}

// [from, to) of a record, with its kind, owner and count.
jobj_phys_ext_t pext_slice(const jobj_phys_ext_t &x, uint64_t from, uint64_t to)
{
    return pext_make(from, to - from, pext_kind(x), x.owning_obj_id, x.refcnt);
}

// What the volume and its container decide for the records.
struct vol_view {
    fs_vol_records_t *r = nullptr;
    bool snapshots = false;
    bool evicting = false;
    bool demo = false;
    uint64_t block_count = ~0ull; // without a container only wrapping ends are refused
};

int vol_view_of(zemt_t *fs, vol_view *v)
{
    int err = fs_records_of(fs, &v->r);
    if (err)
        return err;
    v->snapshots = fs_sb_get64(v->r, ZEMT_SB_NUM_SNAPSHOTS) != 0;
    v->evicting = v->r->evicting != 0;
    const obj_t *o = reinterpret_cast<const obj_t *>(fs);
    const nx_t *nx = o->o_cache ? o->o_cache->oc_nx : nullptr;
    if (nx) {
        v->demo = nx->nx_demo_mode != 0;
        if (nx->nx_raw)
            v->block_count = nx->nx_raw->nx_block_count;
    }
    return 0;
}

// ---- Reading records ----------------------------------------------------------------------------

enum class find_mode { lt, le, ge, gt };

// A stored record as this layer can split and merge it. A length of 0 would
// make the lock widening and the walk stand still, and an end past the
// container would have its blocks freed or locked beyond the device.
int decode_pext(const vol_view &v, const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen,
                jobj_phys_ext_t *out)
{
    uint64_t hdr, len_kind, owner;
    int32_t refcnt;
    if (klen != sizeof(phys_ext_key_t) || vlen != sizeof(phys_ext_val_t)) {
        log_err("zemt_update_phys_range", __LINE__, "extent record of key length %u, value length %u\n", klen, vlen);
        return nx_corruption_detected();
    }
    std::memcpy(&hdr, key, sizeof hdr);
    std::memcpy(&len_kind, val + offsetof(phys_ext_val_t, len_and_kind), sizeof len_kind);
    std::memcpy(&owner, val + offsetof(phys_ext_val_t, owning_obj_id), sizeof owner);
    std::memcpy(&refcnt, val + offsetof(phys_ext_val_t, refcnt), sizeof refcnt);
    const uint64_t start = jkey_obj_id(hdr), len = len_kind & PEXT_LEN_MASK;
    if (jkey_kind(hdr) != JOBJ_PHYS_EXTENT || len == 0 || start + len < start || start + len > v.block_count) {
        log_err("zemt_update_phys_range", __LINE__, "bad extent record: kind %u pbn %llu len %llu (%llu blocks)\n",
                unsigned(jkey_kind(hdr)), (unsigned long long)start, (unsigned long long)len,
                (unsigned long long)v.block_count);
        return nx_corruption_detected();
    }
    *out = pext_make(start, len, uint8_t(len_kind >> OBJ_TYPE_SHIFT), owner, refcnt);
    return 0;
}

// The record a lookup of {block, PhysExtent} finds; ZE_ENOENT when none.
int find_pext(const vol_view &v, obj_t *tree, find_mode mode, uint64_t block, jobj_phys_ext_t *out)
{
    // Room beyond the expected sizes, so that a wrong size is seen, not cut.
    uint8_t key[2 * sizeof(phys_ext_key_t)], val[2 * sizeof(phys_ext_val_t)];
    const uint64_t hdr = jkey_make(block, JOBJ_PHYS_EXTENT);
    std::memcpy(key, &hdr, sizeof hdr);
    uint32_t klen = sizeof(phys_ext_key_t), vlen = sizeof val;
    const uint64_t at = v.r->read_xid;
    int err;
    switch (mode) {
    case find_mode::lt:
        err = tree_lookup_lt(tree, at, key, &klen, sizeof key, val, &vlen, nullptr);
        break;
    case find_mode::le:
        err = tree_lookup_le(tree, at, key, &klen, sizeof key, val, &vlen, nullptr);
        break;
    case find_mode::ge:
        err = tree_lookup_ge(tree, at, key, &klen, sizeof key, val, &vlen, nullptr);
        break;
    default:
        err = tree_lookup_gt(tree, at, key, &klen, sizeof key, val, &vlen, nullptr);
        break;
    }
    return err ? err : decode_pext(v, key, klen, val, vlen, out);
}

// ---- Neighbours ----------------------------------------------------------------------------------

// One pass of neighbour discovery under the lock [*lo, *hi]. A neighbour
// reaching outside the lock widens it (*widened) and ends the pass, to be
// run again under the wider lock.
int scan_neighbours(const vol_view &v, obj_t *tree, uint64_t first, uint64_t last, uint64_t *lo, uint64_t *hi,
                    phys_ext_neighbours_t *nb, bool *widened)
{
    *nb = {};
    *widened = false;
    auto inside_lock = [&](const jobj_phys_ext_t &x) {
        if (pext_start(x) >= *lo && pext_end(x) - 1 <= *hi)
            return true;
        *lo = std::min(*lo, pext_start(x));
        *hi = std::max(*hi, pext_end(x) - 1);
        *widened = true;
        return false;
    };
    jobj_phys_ext_t x;
    int err = find_pext(v, tree, find_mode::lt, first, &x);
    if (err == 0 && pext_end(x) >= first) {
        if (!inside_lock(x))
            return 0;
        nb->prev = x;
        nb->flags |= PEXT_NB_PREV;
    } else if (err && err != ZE_ENOENT) {
        return err;
    }

    err = find_pext(v, tree, find_mode::le, last, &x);
    if (err == 0 && pext_end(x) - 1 > last) {
        if (!inside_lock(x))
            return 0;
        nb->next = x;
        nb->flags |= PEXT_NB_NEXT;
    } else if (err == 0 && pext_start(x) == first && x.len == last - first + 1) {
        nb->exact = x;
        nb->flags |= PEXT_NB_EXACT;
    } else if (err && err != ZE_ENOENT) {
        return err;
    }

    if (!(nb->flags & PEXT_NB_NEXT) && last != ~0ull) {
        err = find_pext(v, tree, find_mode::gt, last, &x);
        if (err == 0 && pext_start(x) == last + 1) {
            if (!inside_lock(x))
                return 0;
            nb->next = x;
            nb->flags |= PEXT_NB_NEXT;
        } else if (err && err != ZE_ENOENT) {
            return err;
        }
    }
    if ((nb->flags & PEXT_NB_PREV) && pext_end(nb->prev) == first)
        nb->flags |= PEXT_NB_PREV_ADJACENT;
    if ((nb->flags & PEXT_NB_NEXT) && pext_start(nb->next) == last + 1)
        nb->flags |= PEXT_NB_NEXT_ADJACENT;
    return 0;
}

int lock_range(zemt_t *fs, const vol_view &v, obj_t *tree, uint64_t first, uint64_t last, int *slot,
               phys_ext_neighbours_t *nb)
{
    // One block beyond each end, so that records touching the range from
    // either side are held too. Block 0 cannot be locked.
    uint64_t lo = first == 1 ? 1 : first - 1;
    uint64_t hi = last == ~0ull ? last : last + 1;
    phys_ext_neighbours_t found;
    for (;;) {
        const int s = phys_range_lock(fs, lo, hi, PEXT_LOCK_FLAGS, *slot);
        if (s < 0) {
            phys_range_unlock(fs, *slot);
            *slot = -1;
            return ZE_EINVAL;
        }
        *slot = s;
        bool widened;
        int err = scan_neighbours(v, tree, first, last, &lo, &hi, &found, &widened);
        if (err) {
            phys_range_unlock(fs, *slot);
            *slot = -1;
            return err;
        }
        if (!widened)
            break;
    }
    if (nb)
        *nb = found;
    return 0;
}

// ---- Writing one record --------------------------------------------------------------------------

// The record insert_phys_extent writes for a piece: merged with an equal
// neighbour on either side.
struct insert_plan {
    jobj_phys_ext_t rec;
    bool with_prev = false;
    bool with_next = false;
};

insert_plan plan_insert(const jobj_phys_ext_t &piece, const phys_ext_neighbours_t *nb)
{
    insert_plan p{piece};
    if (!nb)
        return p;
    auto equal = [&](const jobj_phys_ext_t &n) {
        return n.refcnt == piece.refcnt && n.owning_obj_id == piece.owning_obj_id;
    };
    const jobj_phys_ext_t &prev = nb->prev, &next = nb->next;
    if ((nb->flags & PEXT_NB_PREV_BOTH) == PEXT_NB_PREV_BOTH && pext_end(prev) == pext_start(piece) &&
        equal(prev) && prev.len <= PEXT_LEN_MASK - p.rec.len) {
        p.rec = pext_make(pext_start(prev), prev.len + p.rec.len, pext_kind(prev), piece.owning_obj_id, piece.refcnt);
        p.with_prev = true;
    }
    if ((nb->flags & PEXT_NB_NEXT_BOTH) == PEXT_NB_NEXT_BOTH && pext_start(next) == pext_end(p.rec) &&
        equal(next) && next.len <= PEXT_LEN_MASK - p.rec.len) {
        p.rec.len += next.len;
        p.with_next = true;
    }
    return p;
}

// Records that only a damaged tree can make this layer write: a New record
// counts at least one reference (but for a block-out's copies, which start
// unreferenced), and Update records exist only for snapshots (or in
// demonstration mode).
int check_insert(const vol_view &v, const jobj_phys_ext_t &rec)
{
    if (pext_kind(rec) == PEXT_KIND_NEW && (rec.refcnt < 0 || (rec.refcnt == 0 && !v.evicting))) {
        log_err("insert_phys_extent", __LINE__,
                "key @ %p key.hdr.obj_id %lld val @ %p val.kind %d refcnt %d owning_obj_id 0x%llx\n",
                static_cast<const void *>(&rec.hdr), (long long)pext_start(rec), static_cast<const void *>(&rec.len),
                int(pext_kind(rec)), rec.refcnt, (unsigned long long)rec.owning_obj_id);
        log_err("insert_phys_extent", __LINE__, "kind == NEW && refcnt = %d\n", rec.refcnt);
        return nx_corruption_detected();
    }
    if (pext_kind(rec) != PEXT_KIND_NEW && !v.snapshots && !v.demo) {
        log_err("insert_phys_extent", __LINE__, "key.hdr.kind != NEW && numsnapshots == 0\n");
        return nx_corruption_detected();
    }
    return 0;
}

// After a write the written record is the prev of whatever follows; a
// merged next is gone.
void nb_advance(phys_ext_neighbours_t *nb, const insert_plan &p)
{
    nb->prev = p.rec;
    nb->flags = uint8_t((nb->flags | PEXT_NB_PREV) & ~PEXT_NB_PREV_ADJACENT);
    if (p.with_next)
        nb->flags &= uint8_t(~PEXT_NB_NEXT_BOTH);
}

int remove_pext(zemt_t *fs, obj_t *tree, uint64_t xid, uint64_t start)
{
    jobj_phys_ext_t k = pext_make(start, 0, PEXT_KIND_NEW, 0, 0);
    return apply_jobj_op(fs, tree, &k.hdr, xid, JOBJ_OP_REMOVE);
}

int insert_piece(zemt_t *fs, const vol_view &v, uint64_t xid, obj_t *tree, const jobj_phys_ext_t &piece,
                 phys_ext_neighbours_t *nb)
{
    insert_plan p = plan_insert(piece, nb);
    int err = check_insert(v, p.rec);
    if (err)
        return err;
    if (p.with_prev) {
        // The piece's own first block may hold the record it replaces.
        err = remove_pext(fs, tree, xid, pext_start(piece));
        if (err && err != ZE_ENOENT) {
            log_err("insert_phys_extent", __LINE__, "Couldn't remove extent at pbn %llu, err=%d\n",
                    (unsigned long long)pext_start(piece), err);
            return err;
        }
    }
    if (p.with_next && (err = remove_pext(fs, tree, xid, pext_start(nb->next)))) {
        log_err("insert_phys_extent", __LINE__, "Couldn't remove extent at pbn %llu, err=%d\n",
                (unsigned long long)pext_start(nb->next), err);
        return err;
    }
    if ((err = apply_jobj_op(fs, tree, &p.rec.hdr, xid, JOBJ_OP_INSERT))) {
        log_err("insert_phys_extent", __LINE__, "Couldn't insert extent, err=%d\n", err);
        return err;
    }
    if (nb)
        nb_advance(nb, p);
    return 0;
}

// ---- Planning a count change ----------------------------------------------------------------------

struct update_req {
    uint64_t start, end; // [start, end)
    int32_t delta;
    bool new_alloc;
    uint64_t owner;
};

enum class step_op : uint8_t { write, remove, free_blocks };

// One change of the plan: write a record piece, remove the record at a
// block, or free a run whose count fell to 0 (unless a sentinel owns it).
struct phys_step {
    step_op op;
    jobj_phys_ext_t rec;
};

struct update_plan {
    std::vector<phys_step> steps;
    bool gap_refused = false; // a dereference across a gap: nothing to do
    // The neighbours the first write sees: P when it only touches the
    // range (one that overlaps is rewritten by the head piece), N when it
    // starts right after it (one that straddles the end is split).
    phys_ext_neighbours_t first_nb{};
};

// The part [from, to) of record x with the change applied.
int changed_piece(const update_req &q, const jobj_phys_ext_t &x, uint64_t from, uint64_t to, jobj_phys_ext_t *out)
{
    const int64_t count = int64_t(x.refcnt) + q.delta;
    if (count < INT32_MIN || count > INT32_MAX) {
        log_err("zemt_update_phys_range", __LINE__, "refcnt %d of pbn %llu cannot take %d more\n", x.refcnt,
                (unsigned long long)pext_start(x), q.delta);
        return nx_corruption_detected();
    }
    *out = pext_make(from, to - from, q.new_alloc ? uint8_t(PEXT_KIND_NEW) : pext_kind(x),
                     q.new_alloc ? q.owner : x.owning_obj_id, int32_t(count));
    return 0;
}

// The records that start inside the range, in key order. They must not
// overlap each other or the record P that reaches into the range.
int collect_inside(const vol_view &v, obj_t *tree, const update_req &q, uint64_t covered_to,
                   std::vector<jobj_phys_ext_t> *out)
{
    jobj_phys_ext_t x;
    int err = find_pext(v, tree, find_mode::ge, q.start, &x);
    while (err == 0 && pext_start(x) < q.end) {
        if (pext_start(x) < covered_to) {
            log_err("zemt_update_phys_range", __LINE__, "extent at pbn %llu overlaps the one ending at %llu\n",
                    (unsigned long long)pext_start(x), (unsigned long long)covered_to);
            return nx_corruption_detected();
        }
        out->push_back(x);
        covered_to = pext_end(x);
        err = find_pext(v, tree, find_mode::gt, pext_start(x), &x);
    }
    return err == ZE_ENOENT ? 0 : err;
}

// Without snapshots every block referenced here should have a record: say
// where the first gap is. *gap_at is 0 when there is none.
void find_gap(const update_req &q, const phys_ext_neighbours_t &nb, uint64_t pos,
              const std::vector<jobj_phys_ext_t> &inside, uint64_t *gap_at, const jobj_phys_ext_t **next)
{
    *gap_at = 0;
    *next = nullptr;
    for (const jobj_phys_ext_t &x : inside) {
        if (pext_start(x) > pos) {
            *gap_at = pos;
            *next = &x;
            return;
        }
        pos = pext_end(x);
    }
    if (pos < q.end) {
        *gap_at = pos;
        if (nb.flags & PEXT_NB_NEXT)
            *next = &nb.next;
    }
}

int plan_update(const vol_view &v, obj_t *tree, const update_req &q, const phys_ext_neighbours_t &nb,
                update_plan *plan)
{
    auto &steps = plan->steps;
    auto write = [&](const jobj_phys_ext_t &x) { steps.push_back({step_op::write, x}); };
    // A count that falls to 0 leaves no record for its blocks.
    auto change = [&](const jobj_phys_ext_t &piece, const jobj_phys_ext_t *record) {
        if (piece.refcnt != 0) {
            write(piece);
            return;
        }
        if (record)
            steps.push_back({step_op::remove, *record});
        steps.push_back({step_op::free_blocks, piece});
    };
    const bool p_overlaps = (nb.flags & PEXT_NB_PREV) && pext_end(nb.prev) > q.start;
    if (nb.flags & PEXT_NB_PREV_ADJACENT) {
        plan->first_nb.prev = nb.prev;
        plan->first_nb.flags |= PEXT_NB_PREV;
    }
    if (nb.flags & PEXT_NB_NEXT_ADJACENT) {
        plan->first_nb.next = nb.next;
        plan->first_nb.flags |= PEXT_NB_NEXT;
    }

    jobj_phys_ext_t piece;
    int err;
    if (nb.flags & PEXT_NB_EXACT) {
        if (p_overlaps) {
            log_err("zemt_update_phys_range", __LINE__, "extent at pbn %llu overlaps the one ending at %llu\n",
                    (unsigned long long)q.start, (unsigned long long)pext_end(nb.prev));
            return nx_corruption_detected();
        }
        if ((err = changed_piece(q, nb.exact, q.start, q.end, &piece)))
            return err;
        change(piece, &nb.exact);
        return 0;
    }

    std::vector<jobj_phys_ext_t> inside;
    if ((err = collect_inside(v, tree, q, p_overlaps ? pext_end(nb.prev) : q.start, &inside)))
        return err;

    uint8_t gap_kind = PEXT_KIND_UPDATE;
    uint64_t gap_owner = PEXT_OWNER_SNAP_GAP;
    if (q.new_alloc) {
        gap_kind = PEXT_KIND_NEW;
        gap_owner = q.owner;
    } else if (!v.snapshots && !v.demo) {
        uint64_t gap_at;
        const jobj_phys_ext_t *next;
        find_gap(q, nb, p_overlaps ? pext_end(nb.prev) : q.start, inside, &gap_at, &next);
        if (gap_at) {
            log_err("zemt_update_phys_range", __LINE__,
                    "Attempted to %s range %llu+%llu but it isn't entirely there! (found gap at %llu, next range at "
                    "%llu+%llu)\n",
                    q.delta < 0 ? "dereference" : "reference", (unsigned long long)q.start,
                    (unsigned long long)(q.end - q.start), (unsigned long long)gap_at,
                    (unsigned long long)(next ? pext_start(*next) : 0), (unsigned long long)(next ? next->len : 0));
            // Freeing what may belong to somebody else would be worse than
            // the leak of leaving the counts alone.
            if (q.delta < 0) {
                plan->gap_refused = true;
                return 0;
            }
        }
        gap_kind = PEXT_KIND_NEW;
        gap_owner = PEXT_OWNER_REF_GAP;
    }
    auto gap = [&](uint64_t from, uint64_t to) { write(pext_make(from, to - from, gap_kind, gap_owner, q.delta)); };

    uint64_t cur = q.start;
    if (p_overlaps) {
        const jobj_phys_ext_t &p = nb.prev;
        const uint64_t to = std::min(pext_end(p), q.end);
        write(pext_slice(p, pext_start(p), q.start));
        if ((err = changed_piece(q, p, q.start, to, &piece)))
            return err;
        change(piece, nullptr); // the head piece took P's key
        if (pext_end(p) > q.end)
            write(pext_slice(p, q.end, pext_end(p)));
        cur = to;
    }
    for (const jobj_phys_ext_t &x : inside) {
        if (pext_start(x) > cur)
            gap(cur, pext_start(x));
        const uint64_t to = std::min(pext_end(x), q.end);
        if ((err = changed_piece(q, x, pext_start(x), to, &piece)))
            return err;
        change(piece, &x);
        if (pext_end(x) > q.end)
            write(pext_slice(x, q.end, pext_end(x)));
        cur = to;
    }
    if (cur < q.end)
        gap(cur, q.end);
    return 0;
}

// ---- Applying the plan --------------------------------------------------------------------------

int free_run(zemt_t *fs, const vol_view &v, uint64_t xid, const jobj_phys_ext_t &run)
{
    if (pext_owner_is_sentinel(run.owning_obj_id))
        return 0;
    const obj_cache_services_t *svc = obj_cache_services();
    int err = svc->spaceman_free ? svc->spaceman_free(fs, pext_start(run), int64_t(run.len), xid) : ZE_ENOTSUP;
    if (err) {
        log_err("zemt_update_phys_range", __LINE__, "spaceman_free(%llu, %llu) failed: %d\n",
                (unsigned long long)pext_start(run), (unsigned long long)run.len, err);
        return err;
    }
    // The superblock image is a block buffer: the counter is aligned.
    atomic_add_64(reinterpret_cast<uint64_t *>(v.r->sb + ZEMT_SB_TOTAL_BLOCKS_FREED), run.len);
    return svc->fs_space_dirty ? svc->fs_space_dirty(fs, xid) : 0;
}

// Run the steps; a dry run only checks every record the writes would
// produce (merges included), changing nothing.
int run_plan(zemt_t *fs, const vol_view &v, uint64_t xid, obj_t *tree, const update_plan &plan, bool dry)
{
    phys_ext_neighbours_t nb = plan.first_nb;
    for (const phys_step &s : plan.steps) {
        int err = 0;
        switch (s.op) {
        case step_op::write: {
            nb.flags &= uint8_t(~(PEXT_NB_PREV_ADJACENT | PEXT_NB_NEXT_ADJACENT));
            if ((nb.flags & PEXT_NB_PREV) && pext_end(nb.prev) == pext_start(s.rec))
                nb.flags |= PEXT_NB_PREV_ADJACENT;
            if ((nb.flags & PEXT_NB_NEXT) && pext_start(nb.next) == pext_end(s.rec))
                nb.flags |= PEXT_NB_NEXT_ADJACENT;
            if (!dry) {
                err = insert_piece(fs, v, xid, tree, s.rec, &nb);
                break;
            }
            const insert_plan p = plan_insert(s.rec, &nb);
            if (!(err = check_insert(v, p.rec)))
                nb_advance(&nb, p);
            break;
        }
        case step_op::remove:
            if (!dry && (err = remove_pext(fs, tree, xid, pext_start(s.rec))) == ZE_ENOENT)
                err = 0;
            if (err)
                log_err("zemt_update_phys_range", __LINE__, "tree_remove(%llu) failed\n",
                        (unsigned long long)pext_start(s.rec));
            break;
        case step_op::free_blocks:
            if (!dry)
                err = free_run(fs, v, xid, s.rec);
            break;
        }
        if (err)
            return err;
    }
    return 0;
}

int update_own_tree(zemt_t *fs, uint64_t xid, uint64_t first, uint64_t count, int32_t delta, bool new_alloc,
                    uint64_t owner)
{
    obj_t *t;
    int err = fs_get_tree_current(fs, FS_TREE_EXTENTREF, xid, &t);
    if (err)
        return err;
    err = zemt_update_phys_range(fs, xid, t, first, count, delta, -1, new_alloc, owner);
    obj_release(t);
    return err;
}

} // namespace

int lock_phys_range(zemt_t *fs, obj_t *tree, uint64_t first, uint64_t last, int *slot, phys_ext_neighbours_t *nb)
{
    vol_view v;
    int err = vol_view_of(fs, &v);
    if (!err && (first == 0 || last < first))
        err = ZE_EINVAL;
    if (err) {
        phys_range_unlock(fs, *slot);
        *slot = -1;
        return err;
    }
    return lock_range(fs, v, tree, first, last, slot, nb);
}

int insert_phys_extent(zemt_t *fs, uint64_t xid, obj_t *tree, uint64_t first, const phys_ext_val_t *val,
                       phys_ext_neighbours_t *nb)
{
    vol_view v;
    int err = vol_view_of(fs, &v);
    if (err)
        return err;
    const uint64_t len = val->len_and_kind & PEXT_LEN_MASK;
    if (first == 0 || len == 0 || first + len < first)
        return ZE_EINVAL;
    const jobj_phys_ext_t piece =
        pext_make(first, len, uint8_t(val->len_and_kind >> OBJ_TYPE_SHIFT), val->owning_obj_id, val->refcnt);
    return insert_piece(fs, v, xid, tree, piece, nb);
}

int zemt_update_phys_range(zemt_t *fs, uint64_t xid, obj_t *tree, uint64_t first, uint64_t count, int32_t delta,
                           int held, bool new_alloc, uint64_t owner)
{
    vol_view v;
    int err = vol_view_of(fs, &v);
    const update_req q{first, first + count, delta, new_alloc, owner};
    if (!err && (first == 0 || count == 0 || q.end < first || q.end > v.block_count || q.end - 1 > OBJ_ID_MASK ||
                 delta == 0))
        err = ZE_EINVAL;
    if (err) {
        phys_range_unlock(fs, held);
        return err;
    }
    int slot = held;
    phys_ext_neighbours_t nb;
    if ((err = lock_range(fs, v, tree, first, q.end - 1, &slot, &nb))) {
        log_err("zemt_update_phys_range", __LINE__, "Couldn't acquire lock on %llu-%llu, err=%d\n",
                (unsigned long long)first, (unsigned long long)(q.end - 1), err);
        return err;
    }
    try {
        update_plan plan;
        err = plan_update(v, tree, q, nb, &plan);
        if (!err && !plan.gap_refused && !(err = run_plan(fs, v, xid, tree, plan, true)))
            err = run_plan(fs, v, xid, tree, plan, false);
    } catch (const std::bad_alloc &) {
        err = ZE_ENOMEM;
    }
    phys_range_unlock(fs, slot);
    return err;
}

int reference_phys_range(zemt_t *fs, uint64_t xid, uint64_t first, uint64_t count)
{
    return update_own_tree(fs, xid, first, count, 1, false, 0);
}

int dereference_phys_range(zemt_t *fs, uint64_t xid, uint64_t first, uint64_t count)
{
    return update_own_tree(fs, xid, first, count, -1, false, 0);
}

int allocate_phys_range(zemt_t *fs, uint64_t xid, uint64_t first, uint64_t count, uint64_t owner)
{
    return update_own_tree(fs, xid, first, count, 1, true, owner);
}
