// The generic tree walker: multi-level tree headers, B-tree roots and nodes,
// byte-exact node layout, key order across the whole tree, record callbacks,
// root counters and the node-level repair.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hfs/hfs_messages/hfs_messages.h"
#include "nx/btree.h"
#include "nx/core_errors.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_node.h"
#include "tools/fsck_zemt/fsck_obj.h"

// Checks B-trees, and multi-level trees made of several of them, by walking each from its root.
// fsck_btree reads the root, tests its trailer against the caller's expectations and has
// fsck_btree_node prove the layout before walk_entries follows an entry; walk_entries descends
// through walk(), which treats each child alike. One walk_ctx carries the previous key and running
// counts through the recursion, and the trailer's totals are compared once the whole tree has been
// seen. Nodes altered by a record callback or level repair are written back after their subtree
// passes. fsck_mtree checks its header, then runs fsck_btree for each tree it names.
struct btree_occupied {
    std::vector<btree_range> r;   // sorted by start
};

namespace {

using ll = long long;
using ull = unsigned long long;

constexpr uint32_t kHdr = BTREE_NODE_HDR;
constexpr uint32_t kTrailer = BTREE_INFO_SIZE;
constexpr uint32_t kMaxKey = 832;
constexpr uint32_t kMaxVal = 3808;

using hdr = fsck_node_hdr;

hdr view(const void *n) { return fsck_node_view(n); }

// Bytes shared by table, keys, free space and values: the node without its header and, in a root,
// without the trailer. Value offsets count back from the end of this area, so a wrong root flag
// would shift each value. A node too small gives 0 instead of wrapping.
uint32_t usable(const btree_walk_state *st, const hdr &h)
{
    uint32_t over = kHdr + (h.root() ? kTrailer : 0);
    return st->node_size > over ? st->node_size - over : 0;
}

// An index node's value is an 8-byte child id whatever the tree's own value size is. For a leaf, 0
// means that lengths vary and stand in the table.
uint32_t node_val_size(const btree_walk_state *st, const hdr &h)
{
    return h.leaf() ? st->val_size : 8;
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint32_t round8(uint32_t v)
{
    return (v + 7) & ~7u;
}

// Storage word the trailer's or header's storage bits stand for.
uint32_t storage_of(uint32_t bits)
{
    // With both bits set ephemeral would win, so callers refuse flags that have both bits of 0x18
    // before they call this. Neither bit means virtual.
    return (bits & BTREE_EPHEMERAL) ? OBJ_EPHEMERAL : (bits & BTREE_PHYSICAL) ? OBJ_PHYSICAL : OBJ_VIRTUAL;
}

// What every node of one tree walk shares.
struct walk_ctx {
    dev_handle_t *dev;
    const nx_superblock_t *nx;
    const void *vsb;
    uint32_t storage;
    uint64_t xid;
    uint32_t subtype;
    tree_key_compare_fn cmp;
    fsck_record_cb cb;
    void *rctx;
    int record;
    space_verify_ctx *sv;
    // Flags and sizes are set once from the root's trailer; the counts and longest lengths grow as
    // fsck_btree_node accepts each node.
    btree_walk_state st;
    std::vector<uint8_t> prev;   // previous key, at most kMaxKey bytes
    bool have_prev = false;
};

// Frees a node on every return path. A parent's buffer lives until its subtree is done, so memory
// grows with the depth of the tree and not with its node count.
struct free_guard {
    void *p;
    ~free_guard() { std::free(p); }
};

// The key is copied because the node holding it is freed when walk() returns, while the next key
// to be compared may lie in another node.
void remember(walk_ctx &w, const uint8_t *key, uint32_t klen)
{
    uint32_t n = klen < kMaxKey ? klen : kMaxKey;
    w.prev.assign(key, key + n);
    w.have_prev = true;
}

// Compares the previous key with `key`; the order rule is the caller's.
int compare_prev(walk_ctx &w, const uint8_t *key, uint32_t klen, uint32_t index, int *result)
{
    // A positive result means that the previous key sorts after this one. A comparator failure is
    // reported as corruption, whatever code it gave.
    fsck_search_ctx sc{w.dev, w.nx, w.vsb};
    int err = w.cmp(&sc, w.prev.data(), static_cast<uint32_t>(w.prev.size()), key, klen, result);
    if (err) {
        fsck_error("btn: key (%u) compare error: %d\n", index, err);
        return ZE_ECORRUPT;
    }
    return 0;
}

int walk(walk_ctx &w, uint64_t oid, uint32_t depth, uint32_t *height);

// Entries of one node, in order: key order, records, descents. The node's
// found level (0 for a leaf) goes to *found.
int walk_entries(walk_ctx &w, void *node, uint64_t oid, bool is_root, uint32_t depth, uint32_t *found,
                 int *needs_write)
{
    const hdr h = view(node);
    bool have_height = false;
    uint32_t first_height = 0;
    for (uint32_t i = 0; i < h.nkeys; i++) {
        const uint8_t *k, *v;
        uint32_t kl, vl;
        int err = btree_entry_get(node, &w.st, i, &k, &kl, &v, &vl);
        if (err)
            return ZE_ECORRUPT;
        // The previous key is the last one met in walk order, across nodes. A child's first key
        // may equal the index key above it, but later keys must rise. With index keys 10 and 20
        // over leaves (10, 14) and (20, 25), the walk compares 10 with 10, 14 with 10, 20 with 14,
        // 20 with 20 and 25 with 20. A leaf starting at 8 under index key 10 is refused.
        if (w.have_prev && (!is_root || i > 0)) {
            int c = 0;
            if ((err = compare_prev(w, k, kl, i, &c)))
                return err;
            if (is_root) {
                if (c >= 0) {
                    fsck_error("btn:3: invalid key order (%u) oid %lld / oxid %lld\n", i, static_cast<ll>(oid),
                               static_cast<ll>(w.xid));
                    return ZE_ECORRUPT;
                }
            } else if (i == 0 ? c > 0 : c >= 0) {
                fsck_error("btn:%d: invalid key order (%u) oid %lld / oxid %lld\n", i == 0 ? 2 : 1, i,
                           static_cast<ll>(oid), static_cast<ll>(w.xid));
                return ZE_ECORRUPT;
            }
        }
        if (h.leaf()) {
            if (w.cb) {
                // The callback may edit the value in place and report it through changed. It can
                // tell a ghost from an empty value by the pointer: both have length 0, but a
                // ghost's is null. If an error follows in this node or below it, the edit is not
                // written.
                int changed = 0;
                // The entry lies in this walk's own copy of the node.
                err = w.cb(w.dev, w.nx, w.vsb, k, kl, const_cast<uint8_t *>(v), vl == RO_VALUE_NONE ? 0 : vl, w.rctx,
                           &changed);
                if (changed)
                    *needs_write = 1;
                if (err)
                    return err;
            }
            remember(w, k, kl);
            continue;
        }
        remember(w, k, kl);
        if (!v || vl != 8)
            return ZE_ECORRUPT;
        uint64_t child = le64(v);
        // Bounds the recursion: a node that names itself or an ancestor as its child ends here
        // instead of descending without end. The root is at depth 0.
        if (depth + 1 > FSCK_BTREE_MAX_DEPTH) {
            fsck_error("btree: tree is deeper than %u levels (oid 0x%llx)\n", FSCK_BTREE_MAX_DEPTH,
                       static_cast<ull>(child));
            return ZE_ECORRUPT;
        }
        uint32_t height = 0;
        if ((err = walk(w, child, depth + 1, &height)))
            return err;
        // The level check must see every child: one child's height alone
        // would let a lopsided tree pass.
        if (!have_height) {
            have_height = true;
            first_height = height;
        } else if (height != first_height) {
            fsck_error("btree: unbalanced subtrees (oid 0x%llx): heights %u and %u\n", static_cast<ull>(oid),
                       first_height, height);
            return ZE_ECORRUPT;
        }
    }
    *found = have_height ? first_height : 0;
    return 0;
}

// Level check and repair shared by roots and nodes.
int check_level(void *node, uint32_t found, int *needs_write)
{
    // The height counted up from the leaves overrules the stored level: a node one step above
    // leaves that claims level 2 is offered a repair to 1. Any answer but 1 leaves the node
    // corrupt.
    hdr h = view(node);
    if (h.level != found) {
        fsck_error("btree: invalid btn_level (%u, %u)\n", h.level, found);
        if (msg_ask(fsck_run().msg, "Fix btree: btn_level (%u)? ", found) != 1)
            return ZE_ECORRUPT;
        put_le16(node, 34, static_cast<uint16_t>(found));
        *needs_write = 1;
        // The view was taken before the repair, so it is refreshed; the leaf flag must then agree
        // with the new level.
        h = view(node);
    }
    if (h.leaf() != (h.level == 0)) {
        fsck_error("btn: invalid btn_flags (0x%x), given btn_level (%u)\n", h.flags, h.level);
        return ZE_ECORRUPT;
    }
    return 0;
}

// One non-root node and its subtree; *height is its level plus one.
int walk(walk_ctx &w, uint64_t oid, uint32_t depth, uint32_t *height)
{
    uint64_t paddr = 0;
    uint32_t size = 0;
    void *node = read_obj(w.dev, w.nx, w.vsb, w.storage, oid, w.xid, 0, OBJ_TYPE_BTREE_NODE, w.subtype, &paddr,
                          &size, w.record, w.sv);
    if (!node) {
        *height = 1;
        return ZE_ECORRUPT;
    }
    free_guard g{node};
    // The layout checks index the buffer by the root's node size, so an object of another size has
    // to be refused before they run.
    if (size != w.st.node_size) {
        fsck_error("btn: invalid cpm_size or ov_size (%u), given btn_btree.bt_fixed.bt_node_size (%u)\n", size,
                   w.st.node_size);
        return ZE_ECORRUPT;
    }
    hdr h = view(node);
    if (h.root()) {
        fsck_error("btn: invalid btn_flags (0x%x)\n", h.flags);
        return ZE_ECORRUPT;
    }
    // walk_entries relies on the ranges proved here, and the node joins the tree's counts here
    // too.
    int err = fsck_btree_node(node, &w.st, oid);
    if (err)
        return err;
    uint32_t found = 0;
    int needs_write = 0;
    if ((err = walk_entries(w, node, oid, false, depth, &found, &needs_write)))
        return err;
    if ((err = check_level(node, found, &needs_write)))
        return err;
    // Reached after the entries, all descendants and the level have passed, so children are
    // written before their parent.
    if (needs_write && (err = write_obj(w.dev, w.nx, w.vsb, node, w.subtype, paddr, size)))
        return err;
    *height = found + 1;
    return 0;
}

int range_error(const char *fmt, btree_range r)
{
    fsck_error(fmt, static_cast<unsigned>(r.off), static_cast<unsigned>(r.len));
    return ZE_ECORRUPT;
}

// One free list: headers checked, entries claimed, lengths summed.
int check_free_list(const void *node, const btree_walk_state *st, const hdr &h, uint32_t kind, uint16_t first,
                    uint16_t total, btree_occupied *occ, uint64_t oid)
{
    const bool keys = kind == BTR_KEY_FREE;
    const uint32_t area = usable(st, h);
    uint32_t sum = 0;
    // Each free range begins with its own 4-byte header: the next offset, then the length. The
    // chain cannot loop, because every entry is claimed in occ and coming back to one would
    // overlap its own claim.
    for (uint16_t off = first; off != BTOFF_INVALID;) {
        // The header's 4 bytes are checked before they are read, and without a claim, since the
        // full range claimed below covers them.
        int err = btree_range_check(node, st, {off, 4}, kind | 0x100, nullptr);
        if (err) {
            fsck_error(keys ? "btn: invalid btn_key_free_list offset %u\n" : "btn: invalid btn_val_free_list offset %u\n",
                       static_cast<unsigned>(off));
            return ZE_ECORRUPT;
        }
        // A key-side offset counts forward from the end of the table, a value-side offset back
        // from the end of the area.
        size_t at = kHdr + (keys ? h.toc_len + off : area - off);
        uint16_t next = le16(node, at), len = le16(node, at + 2);
        if (btree_range_check(node, st, {off, len}, kind, occ))
            return range_error(keys ? "btn: invalid btn_key_free_list entry (%u, %u)\n"
                                    : "btn: invalid btn_val_free_list entry (%u, %u)\n",
                               {off, len});
        sum += len;
        off = next;
    }
    // The list may add up to less than the node's stated total but not to more. The stated total
    // is what fsck_btree_node uses in its space sums.
    if (sum > total) {
        fsck_error(keys ? "btn: invalid btn_key_free_list length (%u), given total key length (%u) (oid %lld)\n"
                        : "btn: invalid btn_val_free_list length (%u), given total value length (%u) (oid %lld)\n",
                   static_cast<unsigned>(total), sum, static_cast<ll>(oid));
        return ZE_ECORRUPT;
    }
    return 0;
}

} // namespace

// Finds entry i through the table. A fixed node has 4-byte entries, key offset and value offset,
// with lengths taken from the tree; otherwise an entry is 8 bytes, an offset and a length for
// each. Entry 3 thus starts 12 or 24 bytes into the table. The results point into the node and die
// with it. A ghost gives a null value and RO_VALUE_NONE; an empty value gives a non-null pointer
// and length 0.
int btree_entry_get(const void *node, const btree_walk_state *st, uint32_t i, const uint8_t **key, uint32_t *klen,
                    const uint8_t **val, uint32_t *vlen)
{
    const hdr h = view(node);
    if (i >= h.nkeys)
        return ZE_EINVAL;
    const uint32_t esize = h.fixed() ? 4 : 8;
    const size_t e = kHdr + static_cast<size_t>(i) * esize;
    if (e + esize > kHdr + static_cast<size_t>(h.toc_len) || e + esize > st->node_size)
        return ZE_ECORRUPT;
    uint16_t koff, kl, voff, vl;
    if (h.fixed()) {
        koff = le16(node, e);
        kl = static_cast<uint16_t>(st->key_size);
        voff = le16(node, e + 2);
        vl = voff == BTOFF_INVALID ? 0
             : voff == BTOFF_GHOST ? BTOFF_GHOST
                                   : static_cast<uint16_t>(node_val_size(st, h));
    } else {
        koff = le16(node, e);
        kl = le16(node, e + 2);
        voff = le16(node, e + 4);
        vl = le16(node, e + 6);
    }
    const uint32_t area = usable(st, h);
    const size_t kpos = kHdr + static_cast<size_t>(h.toc_len) + koff;
    if (static_cast<size_t>(h.toc_len) + koff + kl > area)
        return ZE_ECORRUPT;
    *key = static_cast<const uint8_t *>(node) + kpos;
    *klen = kl;
    if (voff == BTOFF_GHOST && vl == BTOFF_GHOST) {
        *val = nullptr;
        *vlen = RO_VALUE_NONE;
        return 0;
    }
    if (voff == BTOFF_INVALID) {
        *val = static_cast<const uint8_t *>(node) + kHdr + area;
        *vlen = 0;
        return 0;
    }
    // A value starts voff bytes before the end of the area, so its length may not exceed voff.
    // Offset 24 with length 16 covers the bytes from area - 24 to area - 8.
    if (voff > area || vl > voff)
        return ZE_ECORRUPT;
    *val = static_cast<const uint8_t *>(node) + kHdr + area - voff;
    *vlen = vl;
    return 0;
}

// Turns a range into a position from the start of the area, tests it and, given occ, claims it.
// With a 64-byte table, key (16, 8) lands at 80; with an area of 4000, value (24, 16) lands at
// 3976. Nothing is claimed unless every test passes, and the error code tells which kind of test
// failed.
int btree_range_check(const void *node, const btree_walk_state *st, btree_range r, uint32_t kind,
                      btree_occupied *occ)
{
    // Bit 8 of the kind: a free-list entry's header, whose length is the
    // header's, not a multiple of the alignment.
    const bool header_only = kind & 0x100;
    kind &= 0xFF;
    const hdr h = view(node);
    const bool unaligned = st->flags & BTREE_KV_NONALIGNED;
    const int64_t area = usable(st, h);
    const bool absent_ok = h.leaf() && (st->flags & BTREE_ALLOW_GHOSTS);
    // Ghosts and empty values are accepted in leaves of trees that allow ghosts, and both halves
    // of the pair must agree. They take up no bytes, so they return without a claim.
    if (kind == BTR_VALUE && (r.off == BTOFF_GHOST || r.len == BTOFF_GHOST))
        return absent_ok && r.off == BTOFF_GHOST && r.len == BTOFF_GHOST ? 0 : ZE_EINVAL;
    if (r.off == BTOFF_INVALID || r.len == 0)
        return kind == BTR_VALUE && absent_ok && r.off == BTOFF_INVALID && r.len == 0 ? 0 : ZE_EINVAL;
    int64_t pos = 0;
    switch (kind) {
    case BTR_TABLE:
        pos = r.off;
        break;
    case BTR_KEY:
    case BTR_KEY_FREE:
        if (kind == BTR_KEY) {
            if (r.len > kMaxKey)
                return ZE_E2BIG;
            if (st->key_size && r.len != st->key_size)
                return ZE_EINVAL;
        }
        // The free space starts where the key region ends, so a live or freed key must end at or
        // before free_off.
        if (r.off >= h.free_off || r.off + r.len > h.free_off)
            return ZE_EOVERFLOW;
        pos = static_cast<int64_t>(h.toc_len) + r.off;
        break;
    case BTR_FREE_SPACE:
        pos = static_cast<int64_t>(h.toc_len) + r.off;
        break;
    case BTR_VALUE:
    case BTR_VAL_FREE:
        if (kind == BTR_VALUE) {
            if (r.len > kMaxVal)
                return ZE_E2BIG;
            uint32_t nvs = node_val_size(st, h);
            if (nvs && r.len != nvs)
                return ZE_EINVAL;
        }
        if (r.off < r.len || r.off > area - (static_cast<int64_t>(h.free_off) + h.free_len))
            return ZE_EOVERFLOW;
        pos = area - r.off;
        break;
    default:
        return ZE_EINVAL;
    }
    // Table and free ranges need lengths in multiples of 8. Key and value lengths are exempt,
    // because fsck_btree_node rounds them up when it adds and tiles them; their positions must
    // still be aligned.
    if (!unaligned && (pos % 8 != 0 || (!header_only && kind != BTR_KEY && kind != BTR_VALUE && r.len % 8 != 0)))
        return ZE_EFAULT;
    if (pos < 0 || pos + r.len > area)
        return ZE_EOVERFLOW;
    if (occ) {
        btree_range claim{static_cast<uint16_t>(pos), r.len};
        auto &v = occ->r;
        // Claims are sorted and disjoint, so testing the two neighbours is enough. With 0..64 and
        // 80..96 taken, 64..80 fits, while a claim at 72 of length 16 ends at 88 and is refused.
        auto it = std::lower_bound(v.begin(), v.end(), claim,
                                   [](const btree_range &a, const btree_range &b) { return a.off < b.off; });
        if (it != v.end() && claim.off + claim.len > it->off)
            return ZE_ERANGE;
        if (it != v.begin()) {
            auto p = it - 1;
            if (p->off + p->len > claim.off)
                return ZE_ERANGE;
        }
        // Growing the list moves it: keep the place as an index, not an
        // iterator into the old storage.
        const auto at = it - v.begin();
        if (v.size() == v.capacity())
            v.reserve(v.size() + 8);
        v.insert(v.begin() + at, claim);
    }
    return 0;
}

// Claims every range of one node in occ, so that overlaps show up at once and gaps at the end. The
// longest lengths and counts in st are updated after the layout has passed, so a refused layout
// adds nothing to them.
int fsck_btree_node(const void *node, btree_walk_state *st, uint64_t oid)
{
    const hdr h = view(node);
    if (h.flags & ~7u)
        fsck_warn("btn: invalid btn_flags (0x%x)\n", h.flags);
    const uint32_t nvs = node_val_size(st, h);
    // When key and value sizes are both set, the node must use the fixed layout. In an index node
    // nvs is 8, so a set key size alone demands it there, even if leaf values vary.
    if (!h.fixed() && st->key_size && nvs) {
        fsck_error("btn: invalid btn_flags (0x%x), given btn_btree.bt_fixed.bt_key_size (%u) and "
                   "btn_btree.bt_fixed.bt_val_size (%u)\n",
                   h.flags, st->key_size, nvs);
        return ZE_ECORRUPT;
    }
    if (h.fixed() && nvs == 0) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_val_size (%u), given btn_flags (0x%x)\n", nvs, h.flags);
        return ZE_ECORRUPT;
    }
    const uint32_t esize = h.fixed() ? 4 : 8;
    if (h.nkeys > h.toc_len / esize) {
        fsck_error("btn: invalid btn_nkeys (%u)\n", h.nkeys);
        return ZE_ECORRUPT;
    }
    // An empty root is an empty tree; any other node must hold an entry.
    if (h.nkeys == 0 && !h.root()) {
        fsck_error("btn: invalid btn_nkeys (%u), given btn_flags (0x%x) (oid %lld)\n", h.nkeys, h.flags,
                   static_cast<ll>(oid));
        return ZE_ECORRUPT;
    }
    btree_occupied occ;
    // Room for a key and a value per entry, rounded up to 8, plus 8 for the table, the free space
    // and freed ranges. Five entries give 16 + 8 = 24. More claims than that make the list grow.
    occ.r.reserve(((2 * static_cast<size_t>(h.nkeys) + 7) & ~static_cast<size_t>(7)) + 8);
    if (h.toc_off != 0 || btree_range_check(node, st, {h.toc_off, h.toc_len}, BTR_TABLE, &occ))
        return range_error("btn: invalid btn_table_space (%u, %u)\n", {h.toc_off, h.toc_len});
    if (h.fixed()) {
        // A fixed node's table must have slots for as many entries as could fit. With 16-byte keys
        // and values an entry costs 36 bytes with its slot; 4000 bytes after the header hold 111,
        // rounded down to 110 slots. The trailer is not taken off, so a root is held to the same
        // count.
        uint32_t per = st->key_size + nvs + 4;
        uint32_t min_entries = ((st->node_size - kHdr) / per) & ~1u;
        if (h.toc_len / esize < min_entries) {
            fsck_error("btn: invalid btn_table_space (%u, %u), given btn_flags (0x%x)\n",
                       static_cast<unsigned>(h.toc_off), static_cast<unsigned>(h.toc_len), h.flags);
            return ZE_ECORRUPT;
        }
    }
    // A node with no free space has nothing to claim, and the range check would refuse a length of
    // 0.
    if (h.free_len && btree_range_check(node, st, {h.free_off, h.free_len}, BTR_FREE_SPACE, &occ))
        return range_error("btn: invalid btn_free_space (%u, %u)\n", {h.free_off, h.free_len});
    int err;
    if ((err = check_free_list(node, st, h, BTR_KEY_FREE, h.kfl_off, h.kfl_len, &occ, oid)))
        return err;
    if ((err = check_free_list(node, st, h, BTR_VAL_FREE, h.vfl_off, h.vfl_len, &occ, oid)))
        return err;

    const bool unaligned = st->flags & BTREE_KV_NONALIGNED;
    // The sums start with the freed bytes, since freed ranges lie among the live ones and use up
    // the same regions.
    uint32_t total_key = h.kfl_len, total_val = h.vfl_len;
    uint32_t longest_key = 0, longest_val = 0;
    for (uint32_t i = 0; i < h.nkeys; i++) {
        const size_t e = kHdr + static_cast<size_t>(i) * esize;
        btree_range k, v;
        if (h.fixed()) {
            k = {le16(node, e), static_cast<uint16_t>(st->key_size)};
            uint16_t voff = le16(node, e + 2);
            v = {voff, static_cast<uint16_t>(voff == BTOFF_INVALID ? 0 : voff == BTOFF_GHOST ? BTOFF_GHOST : nvs)};
        } else {
            k = {le16(node, e), le16(node, e + 2)};
            v = {le16(node, e + 4), le16(node, e + 6)};
        }
        if (btree_range_check(node, st, k, BTR_KEY, &occ))
            return range_error("btn: invalid key (%u, %u)\n", k);
        if (btree_range_check(node, st, v, BTR_VALUE, &occ))
            return range_error("btn: invalid value (%u, %u)\n", v);
        longest_key = std::max<uint32_t>(longest_key, k.len);
        total_key += unaligned ? k.len : round8(k.len);
        bool present = v.off != BTOFF_INVALID && v.off != BTOFF_GHOST && v.len != 0;
        if (present) {
            // Child ids in index nodes are left out: the trailer's longest value is compared with
            // leaf values.
            if (h.leaf())
                longest_val = std::max<uint32_t>(longest_val, v.len);
            total_val += unaligned ? v.len : round8(v.len);
        }
    }
    const int64_t area = usable(st, h);
    // Live and freed keys must fit below the free space. Five 16-byte keys and 16 freed bytes need
    // free_off to be at least 96.
    if (h.free_off < total_key) {
        fsck_error("btn: invalid btn_free_space (%u, %u), given total key length (%u) (oid %lld)\n",
                   static_cast<unsigned>(h.free_off), static_cast<unsigned>(h.free_len), total_key,
                   static_cast<ll>(oid));
        return ZE_ECORRUPT;
    }
    // The free space must reach the values, or bytes would belong to nothing. With an area of
    // 4000, a 64-byte table and 400 bytes of values, need is 3536; free space (96, 3440) just
    // reaches it.
    int64_t need = area - h.toc_len - total_val;
    if (static_cast<int64_t>(h.free_off) + h.free_len < need) {
        fsck_error("btn: invalid btn_free_space (%u, %u), given total value length (%u) (%d %d %d = %d) (oid %lld)\n",
                   static_cast<unsigned>(h.free_off), static_cast<unsigned>(h.free_len), total_val,
                   static_cast<int>(area), static_cast<int>(h.toc_len), static_cast<int>(total_val),
                   static_cast<int>(need), static_cast<ll>(oid));
        return ZE_ECORRUPT;
    }
    if (!unaligned) {
        // Table, keys, free space and values, each where the one before
        // ends (rounded up to 8), the last at the end of the area.
        uint32_t at = 0;
        bool tiled = true;
        // Claims come in order of position. A 13-byte key at 64 ends at 77, so the next range must
        // start at 80; a later start is a gap that no list accounts for.
        for (const btree_range &r : occ.r) {
            if (r.off != round8(at)) {
                tiled = false;
                break;
            }
            at = static_cast<uint32_t>(r.off) + r.len;
        }
        tiled = tiled && static_cast<int64_t>(round8(at)) == area;
        if (!tiled) {
            fsck_error("btn: invalid btn_key_free_list, btn_val_free_list, or btn_free_space\n");
            return ZE_ECORRUPT;
        }
    }
    st->longest_key = std::max(st->longest_key, longest_key);
    st->longest_val = std::max(st->longest_val, longest_val);
    if (h.leaf()) {
        // An unsigned sum smaller than what it started from has wrapped.
        if (st->key_count + h.nkeys < st->key_count) {
            fsck_error("btn: invalid btn_btree.bt_key_count (overflow)\n");
            return ZE_ECORRUPT;
        }
        st->key_count += h.nkeys;
    }
    if (st->node_count + 1 == 0) {
        fsck_error("btn: invalid btn_btree.bt_node_count (overflow)\n");
        return ZE_ECORRUPT;
    }
    st->node_count++;
    return 0;
}

int fsck_btree(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, uint32_t storage, uint64_t oid,
               uint64_t xid, uint32_t subtype, tree_key_compare_fn cmp, fsck_record_cb cb, void *rctx,
               uint32_t exp_flags, uint32_t exp_ns, uint32_t exp_ks, uint32_t exp_vs, uint64_t *out_key_count,
               int record, space_verify_ctx *sv)
{
    uint64_t paddr = 0;
    uint32_t size = 0;
    void *root = read_obj(dev, nx, vsb, storage, oid, xid, 0, OBJ_TYPE_BTREE, subtype, &paddr, &size, record, sv);
    if (!root)
        return ZE_ECORRUPT;
    free_guard g{root};
    // The trailer is read from the object's last bytes, so a smaller object would put it over the
    // header or before the buffer.
    if (size < kHdr + kTrailer) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_node_size (%u)\n", size);
        return ZE_ECORRUPT;
    }
    const uint8_t *t = static_cast<const uint8_t *>(root) + size - kTrailer;
    const uint32_t flags = le32(t, 0), ns = le32(t, 4), ks = le32(t, 8), vs = le32(t, 12);
    const uint32_t longest_key = le32(t, 16), longest_val = le32(t, 20);
    const uint64_t key_count = le64(t, 24), node_count = le64(t, 32);
    if (flags & ~0x5Fu)
        fsck_warn("btn: invalid btn_btree.bt_fixed.bt_flags (0x%x)\n", flags);
    // The storage bits are left out of the comparison with exp_flags and are matched against the
    // caller's storage just below.
    if ((flags & 0x18) == 0x18 || (exp_flags != FSCK_ANY_FLAGS && (flags & ~0x18u) != exp_flags)) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_flags (0x%x)\n", flags);
        return ZE_ECORRUPT;
    }
    if (storage_of(flags) != (storage & OBJ_STORAGE_MASK)) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_flags (0x%x), given mt_btflags\n", flags);
        return ZE_ECORRUPT;
    }
    if (ns != size) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_node_size (%u)\n", ns);
        return ZE_ECORRUPT;
    }
    // An expected size of 0 here, and for keys and values below, means that the caller has no
    // expectation.
    if (exp_ns && ns != exp_ns) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_node_size (%u), given mt_node_size (%u)\n", ns, exp_ns);
        return ZE_ECORRUPT;
    }
    hdr h = view(root);
    if (ks > kMaxKey || ks % 8) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_key_size (%u)\n", ks);
        return ZE_ECORRUPT;
    }
    // A key size of 0 means that key lengths vary, and a fixed node has no place to store a
    // length.
    if (ks == 0 && h.fixed()) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_key_size (%u), given btn_flags (0x%x)\n", ks, h.flags);
        return ZE_ECORRUPT;
    }
    if ((flags & BTREE_UINT64_KEYS) && ks != 8) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_key_size (%u), given btn_btree.bt_fixed.bt_flags (0x%x)\n", ks,
                   flags);
        return ZE_ECORRUPT;
    }
    if (exp_ks && ks != exp_ks) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_key_size (%u), given mt_key_size (%u)\n", ks, exp_ks);
        return ZE_ECORRUPT;
    }
    if (vs > kMaxVal || vs % 8) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_val_size (%u)\n", vs);
        return ZE_ECORRUPT;
    }
    if (exp_vs && vs != exp_vs) {
        fsck_error("btn: invalid btn_btree.bt_fixed.bt_val_size (%u), given mt_val_size (%u)\n", vs, exp_vs);
        return ZE_ECORRUPT;
    }
    if (!h.root()) {
        fsck_error("btn: invalid btn_flags (0x%x)\n", h.flags);
        return ZE_ECORRUPT;
    }
    // The context is new for each tree, so key order and counts start afresh and do not carry over
    // between the levels of a multi-level tree.
    walk_ctx w{dev, nx, vsb, storage, xid, subtype, cmp, cb, rctx, record, sv, {}, {}, false};
    w.st.flags = flags;
    w.st.node_size = ns;
    w.st.key_size = ks;
    w.st.val_size = vs;
    int err = fsck_btree_node(root, &w.st, oid);
    if (err)
        return err;
    uint32_t found = 0;
    int needs_write = 0;
    if ((err = walk_entries(w, root, oid, true, 0, &found, &needs_write)))
        return err;
    // The trailer's figure may exceed the longest key seen but not fall short of it: with 40 seen,
    // 48 passes this test and 32 fails. This has to wait until the walk has visited every node.
    if (longest_key > kMaxKey || longest_key < w.st.longest_key) {
        fsck_error("btn: invalid btn_btree.bt_longest_key (%u)\n", longest_key);
        return ZE_ECORRUPT;
    }
    if (key_count != 0 && ks != 0 && longest_key != ks) {
        fsck_error("btn: invalid btn_btree.bt_longest_key (%u), given btn_btree.bt_fixed.bt_key_size (%u)\n",
                   longest_key, ks);
        return ZE_ECORRUPT;
    }
    if (longest_val > kMaxVal || longest_val < w.st.longest_val) {
        fsck_error("btn: invalid btn_btree.bt_longest_val (%u)\n", longest_val);
        return ZE_ECORRUPT;
    }
    // With a set value size the longest value must equal it, except that 0 is accepted in a tree
    // that allows ghosts, where no entry need have a value.
    if (key_count != 0 && vs != 0 && longest_val != vs && !(longest_val == 0 && (flags & BTREE_ALLOW_GHOSTS))) {
        fsck_error("btn: invalid btn_btree.bt_longest_val (%u), given btn_btree.bt_fixed.bt_val_size (%u)\n",
                   longest_val, vs);
        return ZE_ECORRUPT;
    }
    // Unlike the longest lengths, the key and node counts must match exactly; keys are counted in
    // leaves, nodes at every level with the root included.
    if (key_count != w.st.key_count) {
        fsck_error("btn: invalid btn_btree.bt_key_count (%llu)\n", static_cast<ull>(key_count));
        return ZE_ECORRUPT;
    }
    if (node_count != w.st.node_count) {
        fsck_error("btn: invalid btn_btree.bt_node_count (%llu)\n", static_cast<ull>(node_count));
        return ZE_ECORRUPT;
    }
    // The level comes after the trailer checks, so a repair is offered for a root that has passed
    // everything else.
    if ((err = check_level(root, h.leaf() && h.nkeys == 0 ? 0 : found, &needs_write)))
        return err;
    if (needs_write && (err = write_obj(dev, nx, vsb, root, subtype, paddr, size)))
        return err;
    // Set on success alone; after an error the caller's variable is untouched.
    if (out_key_count)
        *out_key_count = w.st.key_count;
    return 0;
}

// A plain B-tree goes straight to fsck_btree, and any type but the two known ones is ZE_ENOTSUP.
// For a multi-level tree out_key_count receives the change tree's count alone: the levels pass
// null, and without a change tree it is not set.
int fsck_mtree(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, uint32_t storage, uint64_t oid,
               uint64_t xid, uint32_t tree_type, uint32_t subtype, tree_key_compare_fn cmp, fsck_record_cb cb,
               void *rctx, uint32_t exp_ns, uint32_t exp_ks, uint32_t exp_vs, uint64_t *out_key_count, int record,
               space_verify_ctx *sv)
{
    if (tree_type == TREE_TYPE_BTREE)
        return fsck_btree(dev, nx, vsb, storage, oid, xid, subtype, cmp, cb, rctx, FSCK_ANY_FLAGS, exp_ns, exp_ks,
                          exp_vs, out_key_count, record, sv);
    if (tree_type != TREE_TYPE_MTREE)
        return ZE_ENOTSUP;
    uint64_t paddr = 0;
    uint32_t size = 0;
    void *mt = read_obj(dev, nx, vsb, storage, oid, xid, 0, OBJ_TYPE_MTREE, subtype, &paddr, &size, record, sv);
    if (!mt)
        return ZE_ECORRUPT;
    free_guard g{mt};
    const uint32_t mt_flags = le32(mt, 32), btflags = le32(mt, 36), ns = le32(mt, 40), ks = le32(mt, 44),
                   vs = le32(mt, 48), pad = le32(mt, 52), levels = le32(mt, 56), max_levels = le32(mt, 60),
                   merging = le32(mt, 64), merge_key_len = le32(mt, 68);
    const uint64_t change_root = le64(mt, 72);
    const uint32_t hdr_subtype = le32(mt, 28);
    auto fail = [](const char *fmt, uint32_t a) {
        fsck_error(fmt, a);
        return ZE_ECORRUPT;
    };
    auto fail2 = [](const char *fmt, uint32_t a, uint32_t b) {
        fsck_error(fmt, a, b);
        return ZE_ECORRUPT;
    };
    if (mt_flags & ~0x18u)
        fsck_warn("mt: invalid mt_flags (0x%x)\n", mt_flags);
    if ((mt_flags & 0x18) == 0x18)
        return fail("mt: invalid mt_flags (0x%x)\n", mt_flags);
    if (storage_of(mt_flags) != (storage & OBJ_STORAGE_MASK))
        return fail("mt: invalid mt_flags (0x%x), given om_tree_type\n", mt_flags);
    if (btflags > 0x1F)
        fsck_warn("mt: invalid mt_btflags (0x%x)\n", btflags);
    if ((btflags & 0x18) == 0x18)
        return fail("mt: invalid mt_btflags (0x%x)\n", btflags);
    if (ns != size)
        return fail("mt: invalid mt_node_size (%u)\n", ns);
    if (exp_ns && ns != exp_ns)
        return fail2("mt: invalid mt_node_size (%u), given nx_block_size (%u)\n", ns, exp_ns);
    // The level roots start at byte 144 and take 8 bytes each. A 4096-byte node leaves 3952 bytes,
    // so at most 494 levels, or 492 once a 16-byte key must fit as well. Signed 64-bit arithmetic
    // keeps a small node from wrapping.
    const int64_t room = static_cast<int64_t>(ns) - 144;
    if (static_cast<int64_t>(max_levels) > room / 8)
        return fail("mt: invalid mt_max_levels (%u)\n", max_levels);
    if (ks > kMaxKey || ks % 8)
        return fail("mt: invalid mt_key_size (%u)\n", ks);
    if ((btflags & BTREE_UINT64_KEYS) && ks != 8)
        return fail2("mt: invalid mt_key_size (%u), given mt_btflags (0x%x)\n", ks, btflags);
    if (static_cast<int64_t>(ks) > room - 8 * static_cast<int64_t>(max_levels))
        return fail2("mt: invalid mt_key_size (%u), given mt_max_levels (%u)\n", ks, max_levels);
    if (exp_ks && ks != exp_ks)
        return fail2("mt: invalid mt_key_size (%u), given omap_key (%u)\n", ks, exp_ks);
    if (vs >= kMaxVal + 1 || vs % 8)
        return fail("mt: invalid mt_val_size (%u)\n", vs);
    if (exp_vs && vs != exp_vs)
        return fail2("mt: invalid mt_val_size (%u), given omap_val (%u)\n", vs, exp_vs);
    if (pad)
        fsck_warn("mt: invalid mt_pad (%u)\n", pad);
    if (max_levels < 2 || static_cast<int64_t>(max_levels) > (room - ks) / 8)
        return fail("mt: invalid mt_max_levels (%u)\n", max_levels);
    if (levels < 1 || levels > max_levels)
        return fail("mt: invalid mt_level_count (%u)\n", levels);
    // The level count is known to be at least 1 here, so levels - 1 cannot wrap. Three levels
    // allow a value up to 2.
    if (merging > levels - 1 || merging > 8)
        return fail("mt: invalid mt_merging (%u)\n", merging);
    if (merge_key_len > kMaxKey)
        return fail("mt: invalid mt_merge_key_len (%u)\n", merge_key_len);
    if (merge_key_len && ks && merge_key_len != ks)
        return fail2("mt: invalid mt_merge_key_len (%u), given mt_key_size (%u)\n", merge_key_len, ks);
    if (merge_key_len && static_cast<int64_t>(merge_key_len) > room - 8 * static_cast<int64_t>(max_levels))
        return fail2("mt: invalid mt_merge_key_len (%u), given mt_max_levels (%u)\n", merge_key_len, max_levels);
    int err;
    // The change tree is read as an ephemeral object without a volume, whatever storage the levels
    // use, and its flags must allow ghosts. It comes first, so the callback sees its records
    // before those of the levels.
    if (change_root &&
        (err = fsck_btree(dev, nx, nullptr, OBJ_EPHEMERAL, change_root, 0, hdr_subtype, cmp, cb, rctx,
                          (btflags & ~0x1Cu) | BTREE_ALLOW_GHOSTS, ns, ks, vs, out_key_count, record, sv)))
        return err;
    const uint32_t level_storage = storage_of(btflags);
    // Runs from the highest index down to 0: three levels give 2, 1, 0. The test before the
    // decrement stops the unsigned counter from wrapping inside the body. Since levels is at most
    // max_levels, each root read lies within the node.
    for (uint32_t l = levels; l-- > 0;) {
        uint64_t root = le64(mt, 144 + 8 * static_cast<size_t>(l));
        if ((err = fsck_btree(dev, nx, vsb, level_storage, root, xid, hdr_subtype, cmp, cb, rctx, btflags & ~0x18u,
                              ns, ks, vs, nullptr, record, sv)))
            return err;
    }
    return 0;
}
