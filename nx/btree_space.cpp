// Space inside one B-tree node: free lists, free space, the table of
// contents, entry insertion, update, removal, moves between nodes and
// compaction.
#include <algorithm>
#include <climits>

#include "nx/btree_internal.h"

using namespace btree_detail;

namespace {

// Head of an area's free list: `off` is the first entry, `len` the total of free bytes in the
// area, including pieces too small to be linked.
btn_loc_t &list_head(btree_node_t *n, btree_area_t a)
{
    return a == BTREE_AREA_KEY ? n->bn_phys->btn_key_free_list : n->bn_phys->btn_val_free_list;
}

// Length of the used part of an area: the key area from its start to the
// free space, the value area from the free space to its end.
uint32_t area_len(const btree_node_t *n, btree_area_t a)
{
    return a == BTREE_AREA_KEY ? n->bn_phys->btn_free_space.off : val_area_len(n);
}

// Key offsets count forward from the start of the key area, value offsets backward from the end of
// the value area. Most of the differences between the two areas below follow from this.
uint8_t *region(btree_node_t *n, btree_area_t a, uint32_t off)
{
    return a == BTREE_AREA_KEY ? key_at(n, off) : val_at(n, off);
}

// A free-list entry is node data: it must lie wholly inside its area and be
// long enough to hold its own header before anything follows or uses it.
bool list_entry_ok(const btree_node_t *n, btree_area_t a, uint32_t off, uint32_t len)
{
    uint32_t alen = area_len(n, a);
    if (len < 4)
        return false;
    // Testing the offset first keeps the subtraction from wrapping around.
    if (a == BTREE_AREA_KEY)
        return off < alen && len <= alen - off;
    // A value region at offset 40 with length 16 covers distances 40 down to 24 from the end, so
    // its length can never exceed its offset.
    return off <= alen && len <= off;
}

free_list_entry_t read_entry(btree_node_t *n, btree_area_t a, uint32_t off)
{
    free_list_entry_t e;
    std::memcpy(&e, region(n, a, off), 4);
    return e;
}

void write_entry(btree_node_t *n, btree_area_t a, uint32_t off, free_list_entry_t e)
{
    std::memcpy(region(n, a, off), &e, 4);
}

// Links `next` behind `prev`; an invalid `prev` means the entry is the first one, so the list head
// is changed instead.
void set_next(btree_node_t *n, btree_area_t a, uint16_t prev, uint16_t next)
{
    if (prev == BTOFF_INVALID) {
        list_head(n, a).off = next;
    } else {
        free_list_entry_t e = read_entry(n, a, prev);
        e.next = next;
        write_entry(n, a, prev, e);
    }
}

void mark_dirty(btree_node_t *n, uint64_t xid) { btree_node_dirty(n, xid); }

// Fixed-size nodes without ghosts keep their table at one length; all others may grow or shrink
// it.
bool resizable(const btree_node_t *n) { return !is_fixed(n) || ghosts(n); }

// Fixed-form entries have the tree's sizes; a variable-form entry only has
// to fit its 16-bit fields.
int check_entry_sizes(const btree_node_t *n, uint32_t klen, uint32_t vlen)
{
    if (klen == 0 || klen > n->bn_size)
        return ZE_EINVAL;
    if (vlen > n->bn_size && vlen != BTREE_GHOST_LEN)
        return ZE_EINVAL;
    if (!is_fixed(n))
        return 0;
    if (klen != n->bn_fixed.bt_key_size)
        return ZE_EINVAL;
    // The value of an inner node is the 8-byte id of a child.
    if (!is_leaf(n))
        return vlen == 8 ? 0 : ZE_EINVAL;
    if (vlen == n->bn_fixed.bt_val_size)
        return 0;
    if (ghosts(n) && (vlen == 0 || vlen == BTREE_GHOST_LEN))
        return 0;
    return ZE_EINVAL;
}

void write_slot(btree_node_t *n, uint32_t i, uint16_t koff, uint16_t klen, uint16_t voff, uint16_t vlen)
{
    btree_node_toc_set(n, i, BTREE_TOC_KEY | BTREE_TOC_VAL, koff, klen, voff, vlen);
}

// A fixed-form slot has no length fields, so the offset itself must tell a ghost and an empty
// value from a stored one.
uint16_t val_off_for(uint32_t vlen, uint16_t allocated)
{
    if (vlen == BTREE_GHOST_LEN)
        return BTOFF_GHOST;
    if (vlen == 0)
        return BTOFF_INVALID;
    return allocated;
}

void shrink_after_loss(btree_node_t *n)
{
    if (!resizable(n))
        return;
    // Leaves room for 8 more entries so that the next inserts need not grow the table again. With
    // 20 variable-size entries left, the table is cut to 32 slots.
    uint32_t want = btree_node_toc_needed(n, 8) * toc_esize(n);
    if (want < table_len(n))
        btree_node_toc_resize(n, want);
}

} // namespace

// ---------------------------------------------------------------- measures

uint32_t btree_node_toc_needed(btree_node_t *n, uint32_t more)
{
    uint32_t want = nkeys(n) + more;
    // Variable-form tables have at least 8 slots and grow in steps of 8: 13 entries plus 1 more
    // need 16 slots.
    if (!is_fixed(n))
        return std::max(8u, (want + 7) & ~7u);
    if (!ghosts(n))
        return toc_capacity(n);
    // With ghosts the table starts at its initial capacity and goes up to the next multiple of 8
    // only when that is too small.
    uint32_t init = initial_fixed_capacity(n);
    return init >= want ? init : (want + 7) & ~7u;
}

// Adds up all bytes that compaction could make usable: the gap in the middle, both free lists and
// the table slots beyond need. The sum is not one contiguous piece, so an allocation can fail
// although it looks large enough.
uint32_t btree_node_free_space(btree_node_t *n)
{
    const btree_node_phys_t *p = n->bn_phys;
    uint32_t total = uint32_t(p->btn_free_space.len) + p->btn_key_free_list.len + p->btn_val_free_list.len;
    if (resizable(n)) {
        uint32_t need = btree_node_toc_needed(n, 0) * toc_esize(n);
        if (table_len(n) > need)
            total += table_len(n) - need;
    }
    return total;
}

// Tells whether `count` new entries fit, if need be after compaction, with extra_k and extra_v
// bytes kept on top. *toc_growth receives the bytes by which the table must grow, or INT32_MAX if
// it cannot.
bool btree_node_has_room(btree_node_t *n, int count, const uint32_t *klens, const uint32_t *vlens,
                         uint32_t extra_k, uint32_t extra_v, int32_t *toc_growth)
{
    uint32_t e = toc_esize(n);
    uint32_t now = btree_node_toc_needed(n, 0);
    uint32_t want = nkeys(n) + uint32_t(count);
    if (is_fixed(n) && !ghosts(n) && now < want) {
        if (toc_growth)
            *toc_growth = INT32_MAX;
        return false;
    }
    uint32_t after = btree_node_toc_needed(n, uint32_t(count));
    int64_t growth = int64_t(after) * e - table_len(n);
    if (toc_growth)
        *toc_growth = growth > 0 ? int32_t(growth) : 0;
    const btree_node_phys_t *p = n->bn_phys;
    int64_t avail = int64_t(p->btn_free_space.len) + p->btn_key_free_list.len + p->btn_val_free_list.len;
    // Slots beyond the present need count as available, and growth from that need counts as
    // required. With 8 variable-size entries in a 16-slot table, one more entry adds 64 bytes to
    // both sides, so the table costs nothing.
    int64_t spare = (int64_t(toc_capacity(n)) - now) * e;
    if (spare > 0)
        avail += spare;
    int64_t req = int64_t(extra_k) + extra_v;
    if (after > now)
        req += int64_t(after - now) * e;
    for (int i = 0; i < count; i++)
        req += rnd(n, klens[i]) + val_space(n, vlens[i]);
    return avail >= req;
}

bool btree_node_underfull(btree_node_t *n)
{
    if (is_root(n) && is_leaf(n))
        return false;
    // Slots take 4 bytes here, so an eighth of the table's bytes is half its slots: a 256-byte
    // table holds 64 entries and is underfull below 32.
    if (is_fixed(n) && !ghosts(n))
        return nkeys(n) < table_len(n) / 8;
    if (nkeys(n) == 0)
        return true;
    return btree_node_free_space(n) > usable_space(n) / 2;
}

uint32_t btree_node_longest_key(btree_node_t *n)
{
    if (n->bn_fixed.bt_key_size)
        return n->bn_fixed.bt_key_size;
    uint32_t m = 0;
    for (uint32_t i = 0; i < nkeys(n); i++)
        m = std::max<uint32_t>(m, btree_node_key_len(n, i));
    return m;
}

// ---------------------------------------------------------------- primitives

int btree_node_free_region(btree_node_t *n, btree_area_t a, uint16_t off, uint32_t len)
{
    uint32_t r = rnd(n, len);
    btn_loc_t &h = list_head(n, a);
    // A piece under 4 bytes cannot hold a list entry. It is counted in the total only and becomes
    // usable again through compaction.
    if (r >= 4) {
        // The entry is written into the freed bytes themselves, so the old key or value must have
        // been copied out before. New entries go to the front of the list.
        write_entry(n, a, off, {h.off, uint16_t(r)});
        h.off = off;
    }
    h.len = uint16_t(h.len + r);
    return 0;
}

// First fit: takes the first entry that is long enough. Finding none is not an error, *found is
// then BTOFF_INVALID; *prev is what btree_node_free_list_take() needs to unlink the entry.
int btree_node_free_list_find(btree_node_t *n, btree_area_t a, uint32_t len, uint16_t *prev, uint16_t *found)
{
    uint32_t r = rnd(n, len);
    uint16_t p = BTOFF_INVALID;
    uint16_t cur = list_head(n, a).off;
    // Each entry takes at least 4 bytes, so a list with more steps than this must run in a circle.
    uint32_t steps = area_len(n, a) / 4 + 1;
    *prev = BTOFF_INVALID;
    *found = BTOFF_INVALID;
    while (cur != BTOFF_INVALID) {
        if (steps-- == 0)
            return nx_corruption_detected();
        // The 4 header bytes must lie inside the area before they are read; the length they give
        // is checked afterwards.
        if (cur > area_len(n, a) || (a == BTREE_AREA_KEY && uint32_t(cur) + 4 > area_len(n, a)) ||
            (a == BTREE_AREA_VAL && cur < 4))
            return nx_corruption_detected();
        free_list_entry_t e = read_entry(n, a, cur);
        if (!list_entry_ok(n, a, cur, e.len))
            return nx_corruption_detected();
        if (e.len >= r) {
            *prev = p;
            *found = cur;
            return 0;
        }
        p = cur;
        cur = e.next;
    }
    return 0;
}

// `prev` and `found` must come from btree_node_free_list_find() for the same length, with no
// change to the list in between.
int btree_node_free_list_take(btree_node_t *n, btree_area_t a, uint32_t len, uint16_t prev, uint16_t found)
{
    uint32_t r = rnd(n, len);
    btn_loc_t &h = list_head(n, a);
    free_list_entry_t e = read_entry(n, a, found);
    if (!list_entry_ok(n, a, found, e.len) || e.len < r || h.len < r)
        return nx_corruption_detected();
    h.len = uint16_t(h.len - r);
    uint32_t left = e.len - r;
    // A rest below 5 bytes is not linked again. It stays in the list total, which went down by the
    // requested size alone.
    if (left < 5) {
        set_next(n, a, prev, e.next);
        return 0;
    }
    // The rest takes the old entry's place in the chain. Taking 16 bytes from a 40-byte entry at
    // offset 100 leaves 24 bytes at 116 for keys, but at 84 for values, whose offsets count
    // backward.
    uint16_t rest = uint16_t(a == BTREE_AREA_KEY ? found + r : found - r);
    write_entry(n, a, rest, {e.next, uint16_t(left)});
    set_next(n, a, prev, rest);
    return 0;
}

int btree_node_alloc_free_space(btree_node_t *n, btree_area_t a, uint32_t len, uint16_t *off)
{
    uint32_t r = rnd(n, len);
    btn_loc_t &fs = n->bn_phys->btn_free_space;
    if (fs.len < r)
        return ZE_ENOSPC;
    // Keys are taken from the low end of the free space, values from the high end, so the two
    // areas grow towards each other.
    if (a == BTREE_AREA_KEY) {
        *off = fs.off;
        fs.off = uint16_t(fs.off + r);
        fs.len = uint16_t(fs.len - r);
    } else {
        // The length must shrink before the offset is worked out. With a span of 1000, free space
        // at 200 and length 500, taking 16 bytes leaves 484 and gives offset 1000 - 200 - 484 =
        // 316.
        fs.len = uint16_t(fs.len - r);
        *off = uint16_t(kv_span(n) - fs.off - fs.len);
    }
    return 0;
}

// Tries the free list first, then the free space. It never compacts, so callers must make sure
// beforehand that one of the two is large enough.
int btree_node_alloc(btree_node_t *n, btree_area_t a, uint32_t len, uint16_t *off)
{
    uint16_t prev, found;
    int err = btree_node_free_list_find(n, a, len, &prev, &found);
    if (err)
        return err;
    if (found != BTOFF_INVALID) {
        err = btree_node_free_list_take(n, a, len, prev, found);
        if (!err)
            *off = found;
        return err;
    }
    return btree_node_alloc_free_space(n, a, len, off);
}

// Changes the table's length and moves the key area with it. Key offsets count from the start of
// that area and values from the other end, so the slots stay valid without being rewritten.
int btree_node_toc_resize(btree_node_t *n, uint32_t new_len)
{
    btree_node_phys_t *p = n->bn_phys;
    uint32_t old = table_len(n);
    uint32_t used = p->btn_free_space.off;
    if (new_len == old)
        return 0;
    if (new_len > old) {
        uint32_t d = new_len - old;
        if (p->btn_free_space.len < d)
            return ZE_ENOSPC;
        // The address depends on the table length, so it is taken before that field changes.
        uint8_t *ks = key_start(n);
        std::memmove(ks + d, ks, used);
        std::memset(ks, 0, d);
        p->btn_table_space.len = uint16_t(new_len);
        p->btn_free_space.len = uint16_t(p->btn_free_space.len - d);
    } else {
        uint32_t d = old - new_len;
        // Shrinking must not cut off slots in use.
        if (new_len < nkeys(n) * toc_esize(n))
            return ZE_EINVAL;
        uint8_t *ks = key_start(n);
        std::memmove(ks - d, ks, used);
        p->btn_table_space.len = uint16_t(new_len);
        p->btn_free_space.len = uint16_t(p->btn_free_space.len + d);
    }
    return 0;
}

// Moves the slots from `index` to the last one by `distance` places. It relies on the current key
// count and does not change it, so callers must shift before they adjust the count, and must have
// slots free when shifting up.
void btree_node_toc_shift(btree_node_t *n, uint32_t index, int distance)
{
    uint32_t e = toc_esize(n);
    uint32_t cnt = nkeys(n) > index ? nkeys(n) - index : 0;
    uint8_t *t = toc(n);
    int64_t dst = int64_t(index) + distance;
    if (dst < 0 || cnt == 0 || distance == 0)
        return;
    std::memmove(t + dst * e, t + index * e, size_t(cnt) * e);
}

// Writes the key half, the value half or both, as `which` says, and keeps the other half.
// Fixed-form slots store offsets only, so the lengths are ignored there.
void btree_node_toc_set(btree_node_t *n, uint32_t i, uint32_t which, uint16_t koff, uint16_t klen,
                        uint16_t voff, uint16_t vlen)
{
    uint8_t *t = toc(n);
    if (is_fixed(n)) {
        btn_toc_fixed_t e;
        std::memcpy(&e, t + 4 * i, 4);
        if (which & BTREE_TOC_KEY)
            e.k = koff;
        if (which & BTREE_TOC_VAL)
            e.v = voff;
        std::memcpy(t + 4 * i, &e, 4);
    } else {
        btn_toc_var_t e;
        std::memcpy(&e, t + 8 * i, 8);
        if (which & BTREE_TOC_KEY) {
            e.k_off = koff;
            e.k_len = klen;
        }
        if (which & BTREE_TOC_VAL) {
            e.v_off = voff;
            e.v_len = vlen;
        }
        std::memcpy(t + 8 * i, &e, 8);
    }
}

// ---------------------------------------------------------------- compaction

namespace btree_detail {

// Builds a packed copy of the node in a temporary buffer and copies it back at the end, so a
// failure leaves `n` unchanged. Entry `ov` gets the new key or value on the way; `extra` asks for
// table room for that many more entries.
int rebuild(btree_node_t *n, uint32_t extra, int ov, bool set_key, const void *key, uint32_t klen,
            bool set_val, const void *val, uint32_t vlen, uint64_t xid)
{
    uint32_t size = n->bn_size;
    auto *buf = static_cast<uint8_t *>(core_malloc(size));
    if (!buf)
        return ZE_ENOMEM;
    std::memcpy(buf, n->bn_phys, size); // header and footer
    btree_node_t t{};
    t.bn_phys = reinterpret_cast<btree_node_phys_t *>(buf);
    t.bn_size = size;
    t.bn_fixed = n->bn_fixed;
    t.bn_cmp = n->bn_cmp;
    t.bn_owner = n->bn_owner;
    // The tree info sits in the last bytes of a node, so the temporary node must point into its
    // own buffer.
    if (n->bn_info)
        t.bn_info = reinterpret_cast<btree_info_t *>(buf + size - BTREE_INFO_SIZE);
    uint16_t oflags = n->bn_phys->btn_flags;
    format_node(&t, oflags & (BTNODE_ROOT | BTNODE_LEAF), level(n));
    int err = 0;
    uint32_t cnt = nkeys(n);
    if ((t.bn_phys->btn_flags & BTNODE_FIXED_KV_SIZE) != (oflags & BTNODE_FIXED_KV_SIZE)) {
        err = nx_corruption_detected(); // the node's form does not fit its tree
    } else {
        t.bn_phys->btn_flags |= oflags & BTNODE_CHECK_KOFF_INVAL;
        uint32_t want = btree_node_toc_needed(n, extra) * toc_esize(n);
        if (want < cnt * toc_esize(n))
            err = nx_corruption_detected();
        else
            err = btree_node_toc_resize(&t, want);
    }
    // While bt_move_entries() is filling a node, some slots have no key yet. With this flag set
    // they are carried over as empty slots; without it an invalid key offset goes through the
    // location check like any other.
    bool holes = oflags & BTNODE_CHECK_KOFF_INVAL;
    for (uint32_t i = 0; !err && i < cnt; i++) {
        uint16_t ko, kl, vo, vl;
        toc_read(n, i, &ko, &kl, &vo, &vl);
        const void *kp = nullptr, *vp = nullptr;
        bool key_none = holes && ko == BTOFF_INVALID;
        if (key_none) {
            vo = BTOFF_INVALID;
            vl = 0;
        } else {
            // Offsets come from the node's data, so they are checked before bytes are read through
            // them.
            if ((err = check_key_loc(n, ko, kl)) != 0 || (err = check_val_loc(n, vo, vl)) != 0)
                break;
            kp = key_at(n, ko);
            if (vo != BTOFF_INVALID && vo != BTOFF_GHOST)
                vp = val_at(n, vo);
        }
        // The replacement goes straight into the packed copy, so the old and the new version never
        // need space at the same time. A new key also turns an empty slot into a normal one.
        if (int(i) == ov) {
            if (set_key) {
                kp = key;
                kl = uint16_t(klen);
                key_none = false;
            }
            if (set_val) {
                vp = val;
                vl = uint16_t(vlen);
            }
        }
        uint16_t nko = BTOFF_INVALID, nvo = BTOFF_INVALID;
        if (!key_none) {
            if ((err = btree_node_alloc_free_space(&t, BTREE_AREA_KEY, kl, &nko)) != 0)
                break;
            std::memcpy(key_at(&t, nko), kp, kl);
        } else {
            kl = 0;
        }
        uint32_t vs = val_space(&t, vl);
        if (vs) {
            if ((err = btree_node_alloc_free_space(&t, BTREE_AREA_VAL, vl, &nvo)) != 0)
                break;
            if (vp)
                std::memcpy(val_at(&t, nvo), vp, vl);
            else
                std::memset(val_at(&t, nvo), 0, vl);
        }
        t.bn_phys->btn_nkeys = i + 1;
        write_slot(&t, i, nko, kl, val_off_for(vl, nvo), vl);
    }
    if (err) {
        // The entries came from a node of the same size, so apart from lack of memory a failure
        // here is treated as damage to the node.
        if (err != ZE_ENOMEM) {
            log_err("btree_node_compact", __LINE__, "btree_node_compact: %d\n", err);
            err = nx_corruption_detected();
        }
        core_free(buf, size);
        return err;
    }
    // The object header at the front is left out, so the node keeps its own.
    std::memcpy(reinterpret_cast<uint8_t *>(n->bn_phys) + sizeof(obj_phys_t), buf + sizeof(obj_phys_t),
                size - sizeof(obj_phys_t));
    core_free(buf, size);
    count_op(&btree_op_counters_t::compactions);
    mark_dirty(n, xid);
    return 0;
}

// Common path for changing the key, the value or both of an entry. It overwrites in place if the
// lengths stay the same, otherwise moves or trims the regions, and rebuilds the node if the free
// space is too broken up.
int entry_update(btree_node_t *n, int index, bool set_key, const void *key, uint32_t klen, bool set_val,
                 const void *val, uint32_t vlen, uint64_t xid)
{
    if (index < 0 || uint32_t(index) >= nkeys(n))
        return ZE_EINVAL;
    // A null value without the ghost length means an empty value, whatever length was passed.
    if (set_val && !val && vlen != BTREE_GHOST_LEN)
        vlen = 0;
    uint16_t ko, kl, vo, vl;
    toc_read(n, index, &ko, &kl, &vo, &vl);
    bool key_none = (n->bn_phys->btn_flags & BTNODE_CHECK_KOFF_INVAL) && ko == BTOFF_INVALID;
    int err;
    // An empty slot can only be filled together with a key.
    if (key_none) {
        if (!set_key)
            return ZE_EINVAL;
        kl = 0;
        vo = BTOFF_INVALID;
        vl = 0;
    } else if ((err = check_key_loc(n, ko, kl)) != 0) {
        return err;
    } else if ((err = check_val_loc(n, vo, vl)) != 0) {
        return err;
    }
    if ((err = check_entry_sizes(n, set_key ? klen : kl, set_val ? vlen : vl)) != 0)
        return err;

    uint32_t kold = key_none ? 0 : rnd(n, kl);
    uint32_t vold = val_space(n, vl);
    bool kchg = set_key && (key_none || klen != kl);
    bool vchg = set_val && vlen != vl;
    if (!kchg && !vchg) {
        if (set_key)
            std::memcpy(key_at(n, ko), key, klen);
        if (set_val && vold && val)
            std::memcpy(val_at(n, vo), val, vlen);
        mark_dirty(n, xid);
        return 0;
    }
    uint32_t knew = kchg ? rnd(n, klen) : kold;
    uint32_t vnew = vchg ? val_space(n, vlen) : vold;
    // Only the net change has to fit: a key that grows by 16 bytes while the value shrinks by 16
    // needs no extra room.
    int64_t growth = int64_t(knew) - kold + int64_t(vnew) - vold;
    if (growth > 0 && int64_t(btree_node_free_space(n)) < growth)
        return ZE_ENOSPC;

    // What the lists cannot give comes from the free space.
    uint32_t from_free = 0;
    uint16_t prev, found;
    // The lists are searched before anything is freed, so that the choice to rebuild is made while
    // the node is still untouched.
    if (kchg && knew > kold) {
        if ((err = btree_node_free_list_find(n, BTREE_AREA_KEY, klen, &prev, &found)) != 0)
            return err;
        if (found == BTOFF_INVALID)
            from_free += knew;
    }
    if (vchg && vnew > vold) {
        if ((err = btree_node_free_list_find(n, BTREE_AREA_VAL, vlen, &prev, &found)) != 0)
            return err;
        if (found == BTOFF_INVALID)
            from_free += vnew;
    }
    if (from_free > n->bn_phys->btn_free_space.len)
        return rebuild(n, 0, index, set_key, key, klen, set_val, val, vlen, xid);

    uint16_t nko = ko, nvo = vo;
    if (kchg) {
        if (knew > kold) {
            if (!key_none)
                btree_node_free_region(n, BTREE_AREA_KEY, ko, kl);
            if ((err = btree_node_alloc(n, BTREE_AREA_KEY, klen, &nko)) != 0) {
                log_err("btree_node_entry_update", __LINE__, "unable allocate space that should be there: %d\n", err);
                return err;
            }
        } else if (kold > knew) {
            // A shorter key keeps its offset, and the bytes behind it are freed.
            btree_node_free_region(n, BTREE_AREA_KEY, uint16_t(ko + knew), kold - knew);
        }
    }
    if (vchg) {
        if (vnew > vold) {
            if (vold)
                btree_node_free_region(n, BTREE_AREA_VAL, vo, vl);
            if ((err = btree_node_alloc(n, BTREE_AREA_VAL, vlen, &nvo)) != 0) {
                log_err("btree_node_entry_update", __LINE__, "unable allocate space that should be there: %d\n", err);
                return err;
            }
        } else if (vnew == 0) {
            if (vold)
                btree_node_free_region(n, BTREE_AREA_VAL, vo, vl);
        } else if (vold > vnew) {
            // Value offsets run backward, so the unused tail starts at the lower offset: cutting a
            // value at 100 from 40 to 16 bytes frees 24 bytes at 84.
            btree_node_free_region(n, BTREE_AREA_VAL, uint16_t(vo - vnew), vold - vnew);
        }
        nvo = val_off_for(vlen, nvo);
    }
    uint16_t fkl = set_key ? uint16_t(klen) : kl;
    uint16_t fvl = set_val ? uint16_t(vlen) : vl;
    // Both halves are written, so an unchanged key or value gets its old offset and length back.
    write_slot(n, index, nko, fkl, nvo, fvl);
    if (set_key)
        std::memcpy(key_at(n, nko), key, klen);
    if (set_val && val_space(n, fvl) && val)
        std::memcpy(val_at(n, nvo), val, vlen);
    mark_dirty(n, xid);
    return 0;
}

} // namespace btree_detail

int btree_node_compact(btree_node_t *n, uint32_t extra, uint64_t xid)
{
    // Index -1 matches no entry, so all of them are copied as they are.
    return rebuild(n, extra, -1, false, nullptr, 0, false, nullptr, 0, xid);
}

// ---------------------------------------------------------------- entries

int btree_node_insert_internal(btree_node_t *n, int index, const void *key, uint32_t klen,
                               const void *val, uint32_t vlen, uint64_t xid)
{
    // An index equal to the key count appends. The order of keys is not checked here; the caller
    // must pass the place that btree_node_search() gave.
    if (index < 0 || uint32_t(index) > nkeys(n))
        return ZE_EINVAL;
    if (!val && vlen != BTREE_GHOST_LEN)
        vlen = 0;
    int err = check_entry_sizes(n, klen, vlen);
    if (err)
        return err;
    int32_t growth = 0;
    if (!btree_node_has_room(n, 1, &klen, &vlen, 0, 0, &growth))
        return ZE_ENOSPC;
    uint32_t rk = rnd(n, klen), rv = val_space(n, vlen);
    uint16_t kprev, kfound, vprev = BTOFF_INVALID, vfound = BTOFF_INVALID;
    if ((err = btree_node_free_list_find(n, BTREE_AREA_KEY, klen, &kprev, &kfound)) != 0)
        return err;
    if (rv && (err = btree_node_free_list_find(n, BTREE_AREA_VAL, vlen, &vprev, &vfound)) != 0)
        return err;
    uint32_t from_free = (kfound == BTOFF_INVALID ? rk : 0) + (rv && vfound == BTOFF_INVALID ? rv : 0);
    // The size check above counted all free bytes, but this entry needs table growth and any
    // region the lists cannot supply from the contiguous part.
    if (n->bn_phys->btn_free_space.len < from_free + uint32_t(growth)) {
        if ((err = btree_node_compact(n, 1, xid)) != 0)
            return err;
        // After compaction the lists are empty, so the regions found before no longer exist and
        // both parts come from the free space.
        kfound = vfound = BTOFF_INVALID;
    } else if (growth > 0) {
        // Growing the table moves the keys but not their offsets, so the list entries found above
        // stay valid.
        if ((err = btree_node_toc_resize(n, table_len(n) + growth)) != 0)
            return err;
    }
    uint16_t ko = 0, vo = BTOFF_INVALID;
    if (kfound != BTOFF_INVALID) {
        err = btree_node_free_list_take(n, BTREE_AREA_KEY, klen, kprev, kfound);
        ko = kfound;
    } else {
        err = btree_node_alloc_free_space(n, BTREE_AREA_KEY, klen, &ko);
    }
    if (!err && rv) {
        if (vfound != BTOFF_INVALID) {
            err = btree_node_free_list_take(n, BTREE_AREA_VAL, vlen, vprev, vfound);
            vo = vfound;
        } else {
            err = btree_node_alloc_free_space(n, BTREE_AREA_VAL, vlen, &vo);
        }
    }
    if (!err && nkeys(n) + 1 > toc_capacity(n))
        err = ZE_ENOSPC;
    if (err) {
        BT_LOG_ERR("unable allocate space that should be there: %d\n", err);
        return err;
    }
    // The shift goes by the old key count, so it must come before the increment.
    btree_node_toc_shift(n, index, 1);
    n->bn_phys->btn_nkeys++;
    write_slot(n, index, ko, uint16_t(klen), val_off_for(vlen, vo), uint16_t(vlen));
    std::memcpy(key_at(n, ko), key, klen);
    if (rv)
        std::memcpy(val_at(n, vo), val, vlen);
    mark_dirty(n, xid);
    return 0;
}

int btree_node_entry_update(btree_node_t *n, int index, const void *key, uint32_t klen, const void *val,
                            uint32_t vlen, uint64_t xid)
{
    // A null key leaves the key alone, and a null value without the ghost length leaves the value
    // alone. In btree_node_val_update() a null value makes the entry's value empty instead.
    return entry_update(n, index, key != nullptr, key, klen, val != nullptr || vlen == BTREE_GHOST_LEN, val,
                        vlen, xid);
}

int btree_node_key_update(btree_node_t *n, int index, const void *key, uint32_t klen, uint64_t xid)
{
    return entry_update(n, index, true, key, klen, false, nullptr, 0, xid);
}

int btree_node_val_update(btree_node_t *n, int index, const void *val, uint32_t vlen, uint64_t xid)
{
    return entry_update(n, index, false, nullptr, 0, true, val, vlen, xid);
}

// Inserts the key, or replaces key and value if an equal key is present. The optional outputs are
// set on success only.
int btree_node_insert(btree_node_t *n, const void *key, uint32_t klen, const void *val, uint32_t vlen,
                      uint64_t xid, int *index, bool *existed)
{
    int idx;
    bool found;
    int err = btree_node_search(n, key, klen, &idx, &found);
    if (err)
        return err;
    if (found)
        err = entry_update(n, idx, true, key, klen, true, val, vlen, xid);
    else
        err = btree_node_insert_internal(n, idx, key, klen, val, vlen, xid);
    if (!err) {
        if (index)
            *index = idx;
        if (existed)
            *existed = found;
    }
    return err;
}

int btree_node_remove_entry(btree_node_t *n, int index, bool keep_root, uint64_t xid)
{
    if (index < 0 || uint32_t(index) >= nkeys(n))
        return ZE_EINVAL;
    uint16_t ko, kl, vo, vl;
    toc_read(n, index, &ko, &kl, &vo, &vl);
    bool key_none = (n->bn_phys->btn_flags & BTNODE_CHECK_KOFF_INVAL) && ko == BTOFF_INVALID;
    // A region with a bad location is not put on a free list, but the entry is still removed.
    if (!key_none && check_key_loc(n, ko, kl) == 0)
        btree_node_free_region(n, BTREE_AREA_KEY, ko, kl);
    if (vo != BTOFF_INVALID && vo != BTOFF_GHOST && check_val_loc(n, vo, vl) == 0)
        btree_node_free_region(n, BTREE_AREA_VAL, vo, vl);
    // The slots behind the entry close the gap. The old count must still be in place, or the last
    // slot would be left out.
    btree_node_toc_shift(n, index + 1, -1);
    n->bn_phys->btn_nkeys--;
    std::memset(toc(n) + nkeys(n) * toc_esize(n), 0, toc_esize(n));
    uint32_t cap = toc_capacity(n);
    // Cutting 8 slots once 16 or more are spare leaves at least 8, so alternating inserts and
    // removals do not resize the table each time: capacity 32 with 16 entries becomes 24.
    // Fixed-size nodes never go below their initial capacity.
    if (resizable(n) && cap - nkeys(n) > 15) {
        uint32_t by = 8;
        if (is_fixed(n)) {
            uint32_t init = initial_fixed_capacity(n);
            by = cap > init ? std::min(8u, cap - init) : 0;
        }
        if (by)
            btree_node_toc_resize(n, (cap - by) * toc_esize(n));
    }
    // An emptied root becomes an empty leaf at level 0, unless the caller wants to keep its form.
    if (is_root(n) && !keep_root && nkeys(n) == 0)
        format_node(n, BTNODE_ROOT | BTNODE_LEAF, 0);
    mark_dirty(n, xid);
    return 0;
}

// ---------------------------------------------------------------- moves

static int make_toc_room(btree_node_t *n, uint32_t more, uint64_t xid)
{
    uint32_t e = toc_esize(n);
    if (is_fixed(n) && !ghosts(n))
        return nkeys(n) + more <= toc_capacity(n) ? 0 : ZE_ENOSPC;
    uint32_t want = btree_node_toc_needed(n, more) * e;
    if (want <= table_len(n))
        return 0;
    // If the contiguous space is too small for the longer table, compaction gathers it and sizes
    // the table for `more` entries at once.
    if (n->bn_phys->btn_free_space.len < want - table_len(n))
        return btree_node_compact(n, more, xid);
    return btree_node_toc_resize(n, want);
}

// Moves entries between neighbours, with `a` to the left of `b`. A positive count moves the last
// entries of `a` to the front of `b`, a negative one the first entries of `b` to the end of `a`.
// Both keep the key order.
int bt_move_entries(btree_node_t *a, btree_node_t *b, int count, uint64_t xid)
{
    int err;
    if (count == 0)
        return 0;
    if (count > 0) {
        uint32_t m = uint32_t(count);
        if (m > nkeys(a))
            return ZE_EINVAL;
        if ((err = make_toc_room(b, m, xid)) != 0)
            return err;
        if (nkeys(b) + m > toc_capacity(b))
            return ZE_ENOSPC;
        btree_node_toc_shift(b, 0, int(m));
        // The new slots at the front have no key yet. The flag lets entry_update() and a rebuild
        // during the loop accept them as empty.
        b->bn_phys->btn_flags |= BTNODE_CHECK_KOFF_INVAL;
        for (uint32_t j = 0; j < m; j++)
            btree_node_toc_set(b, j, BTREE_TOC_KEY | BTREE_TOC_VAL, BTOFF_INVALID, 0, BTOFF_INVALID, 0);
        b->bn_phys->btn_nkeys += m;
        // Goes backward so that `a` loses its last entry each time and needs no shifting. Moving 2
        // from 10, 20, 30 puts 30 into slot 1 of `b`, then 20 into slot 0.
        for (int j = int(m) - 1; j >= 0; j--) {
            int src = int(nkeys(a)) - 1;
            const void *k, *v;
            uint32_t kl, vl;
            err = btree_node_get_key(a, src, &k, &kl);
            if (!err)
                err = btree_node_get_val(a, src, &v, &vl);
            if (!err)
                err = entry_update(b, j, true, k, kl, true, v, vl, xid);
            if (err) {
                // Slots 0 to j are still empty and are dropped. Entries moved before the failure
                // stay in `b` and are already gone from `a`, so none is lost or held twice.
                b->bn_phys->btn_flags &= ~BTNODE_CHECK_KOFF_INVAL;
                btree_node_toc_shift(b, uint32_t(j + 1), -(j + 1));
                b->bn_phys->btn_nkeys -= uint32_t(j + 1);
                return err;
            }
            uint16_t ko, kl2, vo, vl2;
            toc_read(a, src, &ko, &kl2, &vo, &vl2);
            // Freed only after the copy, since the list entry overwrites the start of the region.
            btree_node_free_region(a, BTREE_AREA_KEY, ko, kl2);
            if (vo != BTOFF_INVALID && vo != BTOFF_GHOST)
                btree_node_free_region(a, BTREE_AREA_VAL, vo, vl2);
            a->bn_phys->btn_nkeys--;
        }
        b->bn_phys->btn_flags &= ~BTNODE_CHECK_KOFF_INVAL;
        shrink_after_loss(a);
    } else {
        uint32_t m = uint32_t(-count);
        if (m > nkeys(b))
            return ZE_EINVAL;
        if ((err = make_toc_room(a, m, xid)) != 0)
            return err;
        uint32_t moved = 0;
        for (; moved < m; moved++) {
            const void *k, *v;
            uint32_t kl, vl;
            err = btree_node_get_key(b, int(moved), &k, &kl);
            if (!err)
                err = btree_node_get_val(b, int(moved), &v, &vl);
            // Appends without comparing keys, which is correct because the keys of `b` follow
            // those of `a`.
            if (!err)
                err = btree_node_insert_internal(a, int(nkeys(a)), k, kl, v, vl, xid);
            if (err)
                break;
            uint16_t ko, kl2, vo, vl2;
            toc_read(b, moved, &ko, &kl2, &vo, &vl2);
            btree_node_free_region(b, BTREE_AREA_KEY, ko, kl2);
            if (vo != BTOFF_INVALID && vo != BTOFF_GHOST)
                btree_node_free_region(b, BTREE_AREA_VAL, vo, vl2);
        }
        // The slots of `b` are closed up once, after the loop. This also runs after a failure, so
        // entries already copied to `a` disappear from `b`.
        btree_node_toc_shift(b, moved, -int(moved));
        b->bn_phys->btn_nkeys -= moved;
        if (err) {
            mark_dirty(a, xid);
            mark_dirty(b, xid);
            return err;
        }
        shrink_after_loss(b);
    }
    mark_dirty(a, xid);
    mark_dirty(b, xid);
    return 0;
}
