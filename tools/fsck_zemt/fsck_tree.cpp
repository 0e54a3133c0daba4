/*
 * Finds keys in B-trees and in multi-level trees made of several B-trees, for exact and
 * nearest-key searches. fsck_tree_lookup builds the search context and ro_btree_lookup picks the
 * path by tree type. A plain B-tree is descended by btree_search, which reads a node, checks it
 * with ro_node_check and only then uses the key, value and find helpers on it. A multi-level
 * lookup runs that same descent on each member tree and merges the hits. Results stay in owned
 * copies until copy_out writes them to the caller's buffers.
 */
#include "tools/fsck_zemt/fsck_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nx/core_errors.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_node.h"
#include "tools/fsck_zemt/fsck_obj.h"

namespace {

constexpr uint32_t kHeaderEnd = BTREE_NODE_HDR;
// Only a root node ends with this block of tree information, so the space for entries and the end
// of the values depend on whether the node is a root.
constexpr uint32_t kTrailer = BTREE_INFO_SIZE;

using node_view = fsck_node_hdr;

node_view view(const void *n) { return fsck_node_view(n); }

// Bytes of the node usable for table, keys and values.
int64_t usable(const tree_info *ti, const node_view &v)
{
    // Signed, so that callers can subtract table and free-space sizes from it and compare the
    // result without unsigned wraparound.
    return static_cast<int64_t>(ti->node_size) - kHeaderEnd - (v.root() ? kTrailer : 0);
}

// One search hit, owned.
struct hit {
    std::vector<uint8_t> key;
    std::vector<uint8_t> val;
    bool no_value = false;
};

// The B-tree descent, reporting the no-value marker apart from an empty value
// (the multi-level search treats it as a deletion).
int btree_search(fsck_search_ctx *ctx, const tree_info *ti, uint64_t xid, int mode, const void *skey,
                 uint32_t skey_len, hit *out)
{
    // Leaves room for the header and the root's trailer, so usable() can't be negative and the
    // trailer offset in ro_node_check can't wrap.
    if (ti->node_size < kHeaderEnd + kTrailer)
        return ZE_ECORRUPT;
    // One buffer serves the whole descent and each read overwrites it. Pointers into a node die
    // with the next read, so whatever is needed later must be copied out first.
    void *node = std::malloc(ti->node_size);
    if (!node)
        return ZE_ENOMEM;
    struct guard {
        void *p;
        ~guard() { std::free(p); }
    } g{node};

    uint64_t oid = ti->root_oid;
    uint32_t expect = RO_ANY_LEVEL;
    // The fallback subtree: the nearest neighbour on the wanted side of the path, with the level
    // its top node must have. A deeper node replaces a choice made higher up, because its
    // neighbour is closer to the search key.
    uint64_t alt_oid = 0;
    uint32_t alt_level = 0;
    bool have_alt = false;

    // The first round starts at the root; later rounds start at a fallback subtree. A fallback
    // lies below the node that recorded it, so each restart begins at a lower level and the loop
    // ends.
    for (;;) {
        int err = fsck_read_obj_node(ctx, node, ti->storage_kind, oid, xid, 1);
        if (err)
            return err;
        if ((err = ro_node_check(ti, node, oid == ti->root_oid, expect)))
            return err;
        node_view v = view(node);
        while (!v.leaf()) {
            // Without this, level - 1 below would wrap. Together with the exact level demanded of
            // each child, it also keeps a cycle of node references from looping forever.
            if (v.level == 0)
                return ZE_ECORRUPT;
            uint32_t idx;
            bool found;
            if ((err = ro_node_find(ctx, ti, node, skey, skey_len, &idx, &found)))
                return err;
            // ro_node_find gives the insertion point, while the child to enter belongs to the last
            // key at or below the search key. With keys 10, 20, 30 a search for 25 returns 2 and
            // steps back to 1; a search for 5 stays at 0.
            if (!found && idx > 0)
                idx--;
            if (idx >= v.nkeys)
                return ZE_ECORRUPT;  // an index node without entries
            uint64_t child;
            // The neighbour's id has to be taken now, before the child is read over this node.
            // TREE_LE records none, because the descent already follows the last entry at or below
            // the search key.
            if (mode == TREE_LT && idx > 0) {
                if ((err = ro_node_child_oid(ti, node, idx - 1, &alt_oid)))
                    return err;
                alt_level = v.level - 1u;
                have_alt = true;
            } else if ((mode == TREE_GE || mode == TREE_GT) && idx + 1 < v.nkeys) {
                if ((err = ro_node_child_oid(ti, node, idx + 1, &alt_oid)))
                    return err;
                alt_level = v.level - 1u;
                have_alt = true;
            }
            if ((err = ro_node_child_oid(ti, node, idx, &child)))
                return err;
            uint32_t level = v.level - 1u;
            if ((err = fsck_read_obj_node(ctx, node, ti->storage_kind, child, xid, 1)))
                return err;
            if ((err = ro_node_check(ti, node, child == ti->root_oid, level)))
                return err;
            v = view(node);
        }

        uint32_t idx;
        bool found;
        if ((err = ro_node_find(ctx, ti, node, skey, skey_len, &idx, &found)))
            return err;
        // For the strict modes an exact match is not the answer but the entry beside it is. If
        // that entry would fall outside this leaf, found becomes false and the fallback subtree is
        // used.
        if (found) {
            if (mode == TREE_LT) {
                if (idx > 0)
                    idx--;
                else
                    found = false;
            } else if (mode == TREE_GT) {
                idx++;
                found = idx < v.nkeys;
            }
        }
        if (!found && mode == TREE_EQ)
            return ZE_ENOENT;
        // Here idx is the first entry above the search key. In a leaf with 10, 20, 30 a search for
        // 25 has idx 2: TREE_GE and TREE_GT take 30, TREE_LE and TREE_LT step back to 20.
        if (!found) {
            if ((mode == TREE_LT || mode == TREE_LE) && idx > 0) {
                idx--;
                found = true;
            } else if ((mode == TREE_GE || mode == TREE_GT) && idx < v.nkeys) {
                found = true;
            }
        }
        if (!found) {
            if (!have_alt)
                return ZE_ENOENT;
            oid = alt_oid;
            expect = alt_level;
            // Cleared so that a used fallback isn't tried again; the new descent may record
            // another one further down.
            have_alt = false;
            continue;
        }

        const uint8_t *kaddr, *vaddr;
        uint32_t klen, vlen;
        if ((err = ro_node_key(ti, node, idx, &kaddr, &klen)))
            return err;
        // Compares the chosen key with the search key once more. Binary search trusts the key
        // order, so in a node with misordered keys it could land on an entry that doesn't satisfy
        // the mode.
        int c = 0;
        if ((err = ti->compare(ctx, skey, skey_len, kaddr, klen, &c)))
            return err;
        bool ok = mode == TREE_LT ? c > 0 : mode == TREE_LE ? c >= 0 : mode == TREE_GE ? c <= 0
                : mode == TREE_GT ? c < 0 : c == 0;
        if (!ok)
            return ZE_ECORRUPT;
        if ((err = ro_node_value(ti, node, idx, &vaddr, &vlen)))
            return err;
        out->no_value = vlen == RO_VALUE_NONE && !vaddr;
        if (out->no_value)
            vlen = 0;
        else if (!vaddr)
            return ZE_ECORRUPT;
        out->key.assign(kaddr, kaddr + klen);
        // With the no-value marker there is no address; kaddr then merely serves as a valid
        // pointer for an empty range, as vlen is 0.
        out->val.assign(vaddr ? vaddr : kaddr, (vaddr ? vaddr : kaddr) + vlen);
        return 0;
    }
}

// *val_len is the value buffer's capacity on entry and the value's length on return. When either
// buffer is too small, both needed lengths are stored and no data is copied. *key_len then no
// longer holds the search key's length, so a caller must set it again before retrying.
int copy_out(const hit &h, void *key, uint32_t *key_len, uint32_t key_buf_size, void *val, uint32_t *val_len)
{
    uint32_t klen = static_cast<uint32_t>(h.key.size());
    uint32_t vlen = static_cast<uint32_t>(h.val.size());
    if (vlen > *val_len || klen > key_buf_size) {
        *key_len = klen;
        *val_len = vlen;
        return ZE_ERANGE;
    }
    std::memcpy(key, h.key.data(), klen);
    if (vlen)
        std::memcpy(val, h.val.data(), vlen);
    *key_len = klen;
    *val_len = vlen;
    return 0;
}

// Merges an optional change tree and level_count B-trees. The change tree comes first, then the
// levels from the highest index down to 0; for equal keys the earlier one wins, and its no-value
// entry hides the key in those after it.
int mtree_lookup(fsck_search_ctx *ctx, const tree_info *ti, uint64_t xid, int mode, void *key,
                 uint32_t *key_len, uint32_t key_buf_size, void *val, uint32_t *val_len)
{
    const uint32_t ns = ti->node_size;
    if (ns < 160)
        return ZE_ECORRUPT;
    std::vector<uint8_t> hdr(ns);
    int err = fsck_read_obj_node(ctx, hdr.data(), ti->storage_kind, ti->root_oid, xid, 1);
    if (err)
        return err;
    uint32_t btflags = le32(hdr.data(), 36);
    uint32_t level_count = le32(hdr.data(), 56);
    uint32_t max_levels = le32(hdr.data(), 60);
    uint32_t merging = le32(hdr.data(), 64);
    uint64_t change_root = le64(hdr.data(), 72);
    // Number of 8-byte level roots that fit between offset 144 and the end, leaving room for one
    // key: with 4096-byte nodes and 16-byte keys, (4096 - 144 - 16) / 8 = 492. Bounding max_levels
    // by it keeps the root reads below inside hdr.
    int64_t level_room = (static_cast<int64_t>(ns) - 144 - ti->key_size) / 8;
    if ((le32(hdr.data(), 24) & 0xFFFF) != TREE_TYPE_MTREE || le32(hdr.data(), 28) != ti->subtype ||
        le32(hdr.data(), 40) != ns || le32(hdr.data(), 44) != ti->key_size || le32(hdr.data(), 48) != ti->val_size ||
        level_count > max_levels || level_room < 0 || max_levels > level_room || merging > level_count ||
        (ti->subtype == OBJ_SUBTYPE_OMAP && !(btflags & 0x18)))
        return ZE_ECORRUPT;
    // Bit 0x08 wins if both are set. The check above demands one of the two for OBJ_SUBTYPE_OMAP,
    // so such a tree never gets TREE_NODE_VIRTUAL levels.
    uint32_t level_kind = (btflags & 0x08) ? TREE_NODE_EPHEMERAL
                        : (btflags & 0x10) ? TREE_NODE_PHYSICAL : TREE_NODE_VIRTUAL;

    tree_info change{};
    tree_info_init(&change, TREE_NODE_EPHEMERAL, TREE_TYPE_BTREE, ti->subtype, ns, ti->key_size, ti->val_size,
                   change_root, ti->compare);
    std::vector<tree_info> levels(level_count);
    for (uint32_t l = 0; l < level_count; l++)
        tree_info_init(&levels[l], level_kind, TREE_TYPE_BTREE, ti->subtype, ns, ti->key_size, ti->val_size,
                       le64(hdr.data(), 144 + 8 * static_cast<size_t>(l)), ti->compare);

    // Every root is checked before any search; hits own their key and value
    // copies, so no working buffer is sized from the roots' longest entries.
    std::vector<uint8_t> node(ns);
    auto check_root = [&](const tree_info &t) {
        int e = fsck_read_obj_node(ctx, node.data(), t.storage_kind, t.root_oid, xid, 1);
        if (!e)
            e = ro_node_check(&t, node.data(), true, RO_ANY_LEVEL);
        return e;
    };
    // A change_root of 0 means there is no change tree. Its root is checked even when a nonzero
    // xid keeps the tree out of the search below.
    if (change_root && (err = check_root(change)))
        return err;
    for (uint32_t l = level_count; l-- > 0;)
        if ((err = check_root(levels[l])))
            return err;

    // A private copy, because the search may go on from another key while the caller's buffer must
    // stay untouched until copy_out.
    std::vector<uint8_t> skey(static_cast<const uint8_t *>(key), static_cast<const uint8_t *>(key) + *key_len);
    // Each round finds the best entry over all trees. If that entry is a deletion, the next round
    // searches strictly beyond its key, so the key moves in one direction and the loop ends.
    for (;;) {
        hit cand;
        bool have = false;
        if (xid == 0 && change_root) {
            err = btree_search(ctx, &change, xid, mode, skey.data(), static_cast<uint32_t>(skey.size()), &cand);
            if (err && err != ZE_ENOENT)
                return err;
            have = err == 0;
        }
        bool done = false;
        if (have) {
            // For TREE_EQ the first hit settles the search, even a deletion. For TREE_LE and
            // TREE_GE only an exact key with a value does, since no level can hold a nearer one.
            if (mode == TREE_EQ) {
                done = true;
            } else if (mode == TREE_LE || mode == TREE_GE) {
                int c = 0;
                if ((err = ti->compare(ctx, cand.key.data(), static_cast<uint32_t>(cand.key.size()), skey.data(),
                                       static_cast<uint32_t>(skey.size()), &c)))
                    return err;
                done = c == 0 && !cand.no_value;
            }
        }
        for (uint32_t l = level_count; !done && l-- > 0;) {
            hit h;
            err = btree_search(ctx, &levels[l], xid, mode, skey.data(), static_cast<uint32_t>(skey.size()), &h);
            if (err == ZE_ENOENT)
                continue;
            if (err)
                return err;
            if (!have) {
                cand = std::move(h);
                have = true;
            } else {
                int c = 0;
                if ((err = ti->compare(ctx, h.key.data(), static_cast<uint32_t>(h.key.size()), cand.key.data(),
                                       static_cast<uint32_t>(cand.key.size()), &c)))
                    return err;
                // Strict comparison, so on equal keys the hit from the earlier tree stays. For
                // TREE_LE 25 with hits 18 and then 22, the 22 replaces 18; a second 22 from a
                // lower level doesn't replace the first.
                bool nearer = (mode == TREE_LT || mode == TREE_LE) ? c > 0 : c < 0;
                if (nearer)
                    cand = std::move(h);
            }
            if (mode == TREE_EQ)
                done = true;
        }
        if (!have)
            return ZE_ENOENT;
        if (cand.no_value) {
            if (mode == TREE_EQ)
                return ZE_ENOENT;
            // Steps over the deleted key. For TREE_GE 20, where level 1 marks 20 as deleted and
            // level 0 holds 20 and 30, the next round is TREE_GT 20 and returns 30.
            skey = cand.key;
            if (mode == TREE_LE)
                mode = TREE_LT;
            else if (mode == TREE_GE)
                mode = TREE_GT;
            continue;
        }
        return copy_out(cand, key, key_len, key_buf_size, val, val_len);
    }
}

} // namespace

void tree_info_init(tree_info *ti, uint32_t storage_kind, uint32_t tree_type, uint32_t subtype, uint32_t node_size,
                    uint32_t key_size, uint32_t val_size, uint64_t root_oid, tree_key_compare_fn compare)
{
    ti->storage_kind = storage_kind;
    ti->tree_type = tree_type;
    ti->subtype = subtype;
    ti->node_size = node_size;
    ti->key_size = key_size;
    ti->val_size = val_size;
    ti->root_oid = root_oid;
    ti->compare = compare;
}

void tree_info_init_kind(tree_info *ti, uint32_t storage_word, uint32_t tree_type, uint32_t subtype,
                         uint32_t node_size, uint32_t key_size, uint32_t val_size, uint64_t root_oid,
                         tree_key_compare_fn compare)
{
    uint32_t kind = (storage_word & OBJ_EPHEMERAL) ? TREE_NODE_EPHEMERAL
                  : (storage_word & OBJ_PHYSICAL) ? TREE_NODE_PHYSICAL : TREE_NODE_VIRTUAL;
    tree_info_init(ti, kind, tree_type, subtype, node_size, key_size, val_size, root_oid, compare);
}

// Establishes what the other ro_node helpers rely on: the entry table holds nkeys entries and the
// table and free space fit in the node. Key and value offsets of single entries are left to
// ro_node_key and ro_node_value.
int ro_node_check(const tree_info *ti, const void *node, bool is_root, uint32_t expected_level)
{
    node_view v = view(node);
    if ((le32(node, 24) & 0xFFFF) != (is_root ? 2u : 3u) || le32(node, 28) != ti->subtype)
        return ZE_ECORRUPT;
    if (v.root() != is_root)
        return ZE_ECORRUPT;
    if (is_root) {
        size_t t = ti->node_size - kTrailer;
        if (le32(node, t + 4) != ti->node_size || le32(node, t + 8) != ti->key_size ||
            le32(node, t + 12) != ti->val_size)
            return ZE_ECORRUPT;
    }
    if (v.leaf() && v.level != 0)
        return ZE_ECORRUPT;
    if (expected_level != RO_ANY_LEVEL && v.level != expected_level)
        return ZE_ECORRUPT;
    int64_t room = usable(ti, v);
    // Fixed-size entries are two 16-bit offsets; variable ones add a 16-bit length to each offset.
    // Ten fixed entries therefore need a table of at least 40 bytes.
    uint32_t esize = v.fixed() ? 4 : 8;
    if (v.toc_off != 0 || v.toc_len > room || v.toc_len / esize < v.nkeys || v.toc_len % esize != 0)
        return ZE_ECORRUPT;
    int64_t after_toc = room - v.toc_len;
    // The free space is counted from the end of the table. Testing free_off first keeps the
    // subtraction from going negative.
    if (v.free_off > after_toc || v.free_len > after_toc - v.free_off)
        return ZE_ECORRUPT;
    return 0;
}

int ro_node_key(const tree_info *ti, const void *node, uint32_t index, const uint8_t **addr, uint32_t *len)
{
    node_view v = view(node);
    if (index >= v.nkeys)
        return ZE_EINVAL;
    size_t e = kHeaderEnd + static_cast<size_t>(index) * (v.fixed() ? 4 : 8);
    uint32_t koff = le16(node, e);
    uint32_t klen = v.fixed() ? ti->key_size : le16(node, e + 2);
    // Keys lie between the table and the free space. With free_off 100, a key at offset 90 may be
    // at most 10 bytes long. The returned address points into node and lives only as long as that
    // buffer.
    if (koff >= v.free_off || klen > static_cast<uint32_t>(v.free_off - koff))
        return ZE_ECORRUPT;
    *addr = static_cast<const uint8_t *>(node) + kHeaderEnd + v.toc_len + koff;
    *len = klen;
    return 0;
}

// Values are addressed backwards from the end of the node, or from the trailer in a root.
// RO_VALUE_EMPTY yields a non-null address with length 0, RO_VALUE_NONE a null address, and
// callers tell them apart by that.
int ro_node_value(const tree_info *ti, const void *node, uint32_t index, const uint8_t **addr, uint32_t *len)
{
    node_view v = view(node);
    if (index >= v.nkeys)
        return ZE_EINVAL;
    size_t e = kHeaderEnd + static_cast<size_t>(index) * (v.fixed() ? 4 : 8);
    uint32_t voff = le16(node, e + (v.fixed() ? 2 : 4));
    size_t value_end = ti->node_size - (v.root() ? kTrailer : 0);
    if (voff == RO_VALUE_EMPTY) {
        *addr = static_cast<const uint8_t *>(node) + value_end;
        *len = 0;
        return 0;
    }
    if (voff == RO_VALUE_NONE) {
        *addr = nullptr;
        *len = RO_VALUE_NONE;
        return 0;
    }
    int64_t limit = usable(ti, v) - v.free_off - v.free_len;
    if (voff > limit)
        return ZE_ECORRUPT;
    // In an index node the value is an 8-byte child id whatever val_size says. The length may not
    // exceed the distance from the end, or the value would run past value_end: at offset 16 it can
    // have at most 16 bytes.
    uint32_t vlen = !v.leaf() ? 8 : v.fixed() ? ti->val_size : le16(node, e + 6);
    if (vlen > voff)
        return ZE_ECORRUPT;
    *addr = static_cast<const uint8_t *>(node) + value_end - voff;
    *len = vlen;
    return 0;
}

int ro_node_child_oid(const tree_info *ti, const void *node, uint32_t index, uint64_t *oid)
{
    const uint8_t *addr;
    uint32_t len;
    int err = ro_node_value(ti, node, index, &addr, &len);
    if (err)
        return err;
    // An index entry must name a child, so both the no-value marker and an empty value are
    // corruption here.
    if (!addr || len != 8)
        return ZE_ECORRUPT;
    *oid = le64(addr);
    return 0;
}

// Binary search. On a miss, index is the first entry above the key, possibly nkeys. With 10, 20,
// 30 and key 25: mid 1 moves lo to 2, mid 2 moves hi to 1, and index is 2. The bounds are signed
// because hi becomes -1 for an empty node or a key below the first. On an error index isn't set.
int ro_node_find(fsck_search_ctx *ctx, const tree_info *ti, const void *node, const void *key, uint32_t key_len,
                 uint32_t *index, bool *found)
{
    node_view v = view(node);
    int64_t lo = 0, hi = static_cast<int64_t>(v.nkeys) - 1;
    *found = false;
    while (lo <= hi) {
        int64_t mid = (lo + hi) / 2;
        const uint8_t *k;
        uint32_t kl;
        int err = ro_node_key(ti, node, static_cast<uint32_t>(mid), &k, &kl);
        if (err)
            return err;
        int c = 0;
        if ((err = ti->compare(ctx, key, key_len, k, kl, &c)))
            return err;
        if (c == 0) {
            *index = static_cast<uint32_t>(mid);
            *found = true;
            return 0;
        }
        if (c > 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    *index = static_cast<uint32_t>(lo);
    return 0;
}

// key carries the search key in and the found key out. In a single tree the no-value marker isn't
// treated as a deletion: it comes back as success with a value length of 0.
int ro_btree_search(fsck_search_ctx *ctx, const tree_info *ti, uint64_t xid, int mode, void *key,
                    uint32_t *key_len, uint32_t key_buf_size, void *val, uint32_t *val_len)
{
    if (mode < TREE_LT || mode > TREE_GT)
        return ZE_EINVAL;
    hit h;
    int err = btree_search(ctx, ti, xid, mode, key, *key_len, &h);
    if (err)
        return err;
    return copy_out(h, key, key_len, key_buf_size, val, val_len);
}

int ro_btree_lookup(fsck_search_ctx *ctx, const tree_info *ti, uint64_t xid, int mode, void *key,
                    uint32_t *key_len, uint32_t key_buf_size, void *val, uint32_t *val_len)
{
    if (ti->tree_type == TREE_TYPE_MTREE) {
        // mtree_lookup doesn't check the mode itself, while ro_btree_search does.
        if (mode < TREE_LT || mode > TREE_GT)
            return ZE_EINVAL;
        return mtree_lookup(ctx, ti, xid, mode, key, key_len, key_buf_size, val, val_len);
    }
    if (ti->tree_type == TREE_TYPE_BTREE)
        return ro_btree_search(ctx, ti, xid, mode, key, key_len, key_buf_size, val, val_len);
    return ZE_EINVAL;
}

// The context lives for this one lookup and is passed down to the node reads and the key
// comparisons.
int fsck_tree_lookup(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, const tree_info *ti,
                     uint64_t xid, int mode, void *key, uint32_t *key_len, uint32_t key_buf_size, void *val,
                     uint32_t *val_len)
{
    fsck_search_ctx ctx{dev, nx, vsb};
    return ro_btree_lookup(&ctx, ti, xid, mode, key, key_len, key_buf_size, val, val_len);
}
