// B-tree consistency checks, statistics and printing.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "nx/btree_internal.h"
#include "nx/core_bitmap.h"

using namespace btree_detail;

namespace {

// A macro, so that __LINE__ is the line of the failed test. Inside a helper function it would be
// the same number for each finding.
#define CHK_LOG(...) log_err("btree_node_check", __LINE__, __VA_ARGS__)

// Findings of the check, one text each.
constexpr const char *MSG_NONROOT = "btree check called with non-root btree node: %d\n";
// The texts are printf formats whose ids use %lld, so arguments for them must be long long. The
// ids come from oid_of, or are cast where they are logged.
constexpr const char *MSG_KEYCOUNT = "oid %lld: btree key count doesn't match # leaf entries\n";
constexpr const char *MSG_ROOT_PARENT = "oid %lld: root node has a parent %lld\n";
constexpr const char *MSG_LEAF_LEVEL = "oid %lld: leaf node has non-zero level %d\n";
constexpr const char *MSG_LEVEL_ABOVE_ROOT = "oid %lld: node level %d greater than root level %d\n";
constexpr const char *MSG_LEVEL_SHOULD = "oid %lld: node level %d should be %d\n";
constexpr const char *MSG_TABLE_OFF = "oid %lld: invalid table space offset\n";
constexpr const char *MSG_TABLE_LARGE = "oid %lld: table space length larger than available data space\n";
constexpr const char *MSG_TABLE_SMALL = "oid %lld: table space length smaller than minimum\n";
constexpr const char *MSG_FREE_OFF = "oid %lld: free space offset too large\n";
constexpr const char *MSG_FREE_END = "oid %lld: free space extends beyond end of node\n";
constexpr const char *MSG_NKEYS_POSSIBLE = "oid %lld: key count larger than possible\n";
constexpr const char *MSG_NKEYS_GROSS = "oid %lld: key count larger than gross key space\n";
constexpr const char *MSG_NKEYS_TOC = "oid %lld: key count larger than TOC space\n";
constexpr const char *MSG_PTR_TOC = "oid %lld: invalid TOC[] pointer\n";
constexpr const char *MSG_PTR_KEYS = "oid %lld: invalid keys[] pointer\n";
constexpr const char *MSG_PTR_VALS = "oid %lld: invalid vals[] pointer\n";
constexpr const char *MSG_KFL_SPACE = "oid %lld: key free list space larger than key space available\n";
constexpr const char *MSG_KFL_HEAD = "oid %lld: key free list head beyond key space available\n";
constexpr const char *MSG_VFL_SPACE = "oid %lld: val free list space larger than val space available\n";
constexpr const char *MSG_VFL_HEAD = "oid %lld: val free list head beyond val space available\n";
constexpr const char *MSG_VFL_HEAD_END = "oid %lld: val free list head beyond end of node\n";
constexpr const char *MSG_BITMAP = "oid %lld: couldn't allocate bitmap to check btree node space usage\n";
constexpr const char *MSG_KFE_START = "oid %lld: key free list entry starts beyond key space available\n";
constexpr const char *MSG_FE_SMALL = "oid %lld: key free list entry len value too small\n";
constexpr const char *MSG_KFE_EXTENDS = "oid %lld: key free list entry extends beyond key space available\n";
constexpr const char *MSG_KFE_OVERLAP = "oid %lld: key free list entry overlaps with other free space\n";
constexpr const char *MSG_KFE_TOTAL = "oid %lld: key free list entries total space exceeds free list space\n";
constexpr const char *MSG_FE_SELF = "oid %lld: key free list entry points to itself\n";
constexpr const char *MSG_VFE_END = "oid %lld: val free list entry beyond end of node\n";
constexpr const char *MSG_VFE_START = "oid %lld: val free list entry starts beyond val space available\n";
constexpr const char *MSG_VFE_EXTENDS = "oid %lld: val free list entry extends beyond val space available\n";
constexpr const char *MSG_VFE_OVERLAP = "oid %lld: val free list entry overlaps with other free space\n";
constexpr const char *MSG_VFE_TOTAL = "oid %lld: val free list entries total space exceeds free list space\n";
constexpr const char *MSG_FORM_1 = "oid %lld: node says kv size is fixed, but tree says key size is variable\n";
constexpr const char *MSG_FORM_2 = "oid %lld: tree says key size is fixed, but node says kv size is variable\n";
constexpr const char *MSG_FORM_3 = "oid %lld: node says kv size is fixed, but tree says val size is variable\n";
constexpr const char *MSG_FORM_4 = "oid %lld: tree says kv sizes are fixed, but leaf says kv size is variable\n";
constexpr const char *MSG_KOFF = "oid %lld: invalid key offset\n";
constexpr const char *MSG_KLONG = "oid %lld: key size greater than longest recorded for tree\n";
constexpr const char *MSG_KLOC = "oid %lld: key location not within key space\n";
constexpr const char *MSG_KEXT = "oid %lld: key location extends beyond key space\n";
constexpr const char *MSG_KFREE = "oid %lld: key entry overlaps with free space\n";
constexpr const char *MSG_KOVER = "oid %lld: key entry overlaps with other entries\n";
constexpr const char *MSG_VOFF = "oid %lld: invalid val offset has non-zero length\n";
constexpr const char *MSG_VLONG = "oid %lld: val size greater than longest recorded for tree\n";
constexpr const char *MSG_VLOC = "oid %lld: val location not within val space\n";
constexpr const char *MSG_VEXT = "oid %lld: val location extends beyond val space\n";
constexpr const char *MSG_VFREE = "oid %lld: val entry overlaps with free space\n";
constexpr const char *MSG_VOVER = "oid %lld: val entry overlaps with other entries\n";
constexpr const char *MSG_MINKEY_CMP = "oid %lld: minkey compare error: %d\n";
constexpr const char *MSG_MINKEY = "oid %lld: minkey not correct\n";
constexpr const char *MSG_GETKEY = "oid %lld: can't get key %d: %d\n";
constexpr const char *MSG_KEY_CMP = "oid %lld: key %d compare error: %d\n";
constexpr const char *MSG_ORDER = "oid %lld: keys out of order: %d\n";
constexpr const char *MSG_MAXKEY = "oid %lld: node's max key is not less than next sibling's entry in parent\n";
constexpr const char *MSG_NOCHILD = "oid %lld: non-leaf node has no children?\n";
constexpr const char *MSG_CHILD_OID = "oid %lld: can't get child %d oid: %d\n";
constexpr const char *MSG_CHILD_ZERO = "oid %lld: invalid child oid: %lld\n";
constexpr const char *MSG_CHILD_GET = "oid %lld: can't get child: %lld\n";
constexpr const char *MSG_FREESPACE = "oid %lld: freespace %u larger than nodespace %u\n";
constexpr const char *MSG_STAT_KLEN = "oid %lld: index %d key length %d longer than tree longest %d\n";
constexpr const char *MSG_STAT_VLEN = "oid %lld: index %d val length %d longer than tree longest %d\n";

// A bit per byte of the node's data space.
struct byte_map {
    uint64_t *words = nullptr;
    uint32_t nwords = 0;
    bool alloc(uint32_t bytes)
    {
        // Rounds up to whole 64-bit words: 3936 bytes need (3936 + 63) / 64 = 62 words. The count
        // is kept because core_free is given the size as well.
        nwords = (bytes + 63) / 64;
        words = static_cast<uint64_t *>(core_calloc(nwords, sizeof(uint64_t)));
        return words != nullptr;
    }
    // Runs on each return path after the map exists, including the early returns on comparison
    // errors.
    ~byte_map() { core_free(words, size_t(nwords) * sizeof(uint64_t)); }
    // The range must lie inside the allocated bytes, so callers test offset and length against the
    // area first.
    bool any(uint32_t off, uint32_t len) const { return !bitmap_range_is_clear(words, off, len); }
    void set(uint32_t off, uint32_t len) { bitmap_set_range(words, off, len); }
};

// uint64_t is unsigned long on some platforms, and %lld needs an argument of type long long.
long long oid_of(btree_node_t *n) { return (long long)obj_oid(&n->bn_obj); }

// Ranges are half open, so neighbours do not meet: 0 to 8 and 8 to 12 give 8 < 8, which is false.
bool ranges_meet(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen) { return a < b + blen && b < a + alen; }

// Checks of one node; children are the caller's business.
int check_node(btree_node_t *root, btree_node_t *parent, int pindex, btree_node_t *n, uint32_t depth,
               const void *bound, uint32_t bound_len, btree_stats_t *stats)
{
    int result = 0;
    // Keeps the first error, so further findings are logged without changing the result.
    auto finding = [&](int err = ZE_EINVAL) {
        if (!result)
            result = err;
    };
    long long oid = oid_of(n);
    // Runs before the other checks, so a node that fails them later still counts in the
    // statistics. If the sanity test inside fails, nothing is added for this node.
    if (stats) {
        int e = btree_node_debug_stats(root, n, depth, stats);
        if (e)
            finding(e);
    }
    btree_node_phys_t *p = n->bn_phys;
    uint32_t usable = usable_space(n);
    uint32_t tlen = p->btn_table_space.len;
    uint32_t esz = toc_esize(n);
    uint32_t rlevel = level(root);
    // Group: level and table.
    int g = 0;
    if (is_root(n) && parent) {
        CHK_LOG(MSG_ROOT_PARENT, oid, oid_of(parent));
        g++;
    }
    if (is_leaf(n) && level(n) != 0) {
        CHK_LOG(MSG_LEAF_LEVEL, oid, level(n));
        g++;
    }
    if (level(n) > rlevel) {
        CHK_LOG(MSG_LEVEL_ABOVE_ROOT, oid, level(n), rlevel);
        g++;
    }
    // Levels fall by one per depth step: with a root at level 2, depth 1 expects 2 and depth 3
    // expects 0. The signed 64-bit arithmetic lets a node that is too deep get a negative
    // expectation instead of a wrapped one.
    if (int64_t(level(n)) != int64_t(rlevel) - depth + 1) {
        CHK_LOG(MSG_LEVEL_SHOULD, oid, level(n), int(int64_t(rlevel) - depth + 1));
        g++;
    }
    if (p->btn_table_space.off != 0) {
        CHK_LOG(MSG_TABLE_OFF, oid);
        g++;
    }
    if (tlen > usable) {
        CHK_LOG(MSG_TABLE_LARGE, oid);
        g++;
    }
    // 64 bytes are 8 entries of btn_toc_var_t. Fixed-size nodes have no such minimum.
    if (!is_fixed(n) && tlen < 64) {
        CHK_LOG(MSG_TABLE_SMALL, oid);
        g++;
    }
    // Must return here: with a table larger than the usable space, the subtraction below would
    // wrap to a huge key and value space.
    if (g)
        return ZE_EINVAL;
    // Group: free space and key count.
    uint32_t kv = usable - tlen;
    // Offsets from the key area start. For kv = 3936, fo = 500 and fl = 3000, keys lie in 0 to
    // 499, free space in 500 to 3499, and values in the last 436 bytes.
    uint32_t fo = p->btn_free_space.off, fl = p->btn_free_space.len;
    bool holes = p->btn_flags & BTNODE_CHECK_KOFF_INVAL;
    if (fo > kv) {
        CHK_LOG(MSG_FREE_OFF, oid);
        g++;
    }
    // Both values come from 16-bit fields and are added as 32-bit numbers, so the sum cannot wrap.
    if (fo + fl > kv) {
        CHK_LOG(MSG_FREE_END, oid);
        g++;
    }
    if (nkeys(n) > kv) {
        CHK_LOG(MSG_NKEYS_POSSIBLE, oid);
        g++;
    }
    // A key takes at least one byte, so there cannot be more keys than bytes in front of the free
    // space. Slots without data break that rule, which is why holes turn the test off.
    if (!holes && nkeys(n) > fo) {
        CHK_LOG(MSG_NKEYS_GROSS, oid);
        g++;
    }
    // Protects the entry loops below, which read one table slot per key: a 64-byte table with
    // 8-byte entries allows 8 keys.
    if (nkeys(n) > tlen / esz) {
        CHK_LOG(MSG_NKEYS_TOC, oid);
        g++;
    }
    // Beyond this point varea = kv - fo - fl cannot wrap, and table reads stay inside the table.
    if (g)
        return ZE_EINVAL;
    // In-memory pointers.
    uint8_t *b = base(n);
    // Recomputes the three area pointers from the header size, table length and usable space, and
    // compares them with what the accessors return. The entry checks below rely on those
    // accessors.
    if (toc(n) != b + BTREE_NODE_HDR) {
        CHK_LOG(MSG_PTR_TOC, oid);
        finding();
    }
    if (key_start(n) != b + BTREE_NODE_HDR + tlen) {
        CHK_LOG(MSG_PTR_KEYS, oid);
        finding();
    }
    if (val_end(n) != b + BTREE_NODE_HDR + usable) {
        CHK_LOG(MSG_PTR_VALS, oid);
        finding();
    }
    // Free lists against their areas.
    uint32_t varea = kv - fo - fl;
    btn_loc_t kfl = p->btn_key_free_list, vfl = p->btn_val_free_list;
    // The listed fragments are holes among the keys, so together they cannot exceed the bytes in
    // front of the free space.
    if (kfl.len > fo) {
        CHK_LOG(MSG_KFL_SPACE, oid);
        finding();
    }
    // A key offset points at the first byte of an entry, so fo itself is already outside the key
    // area.
    if (kfl.off != BTOFF_INVALID && kfl.off >= fo) {
        CHK_LOG(MSG_KFL_HEAD, oid);
        finding();
    }
    if (vfl.len > varea) {
        CHK_LOG(MSG_VFL_SPACE, oid);
        finding();
    }
    // Value offsets count back from the end, so varea itself is valid here: it names the first
    // byte of the value area.
    if (vfl.off != BTOFF_INVALID && vfl.off > varea) {
        CHK_LOG(MSG_VFL_HEAD, oid);
        finding();
    }
    // At offset 3 or less, fewer than 4 bytes remain before the end, too few for a list entry.
    if (vfl.off != BTOFF_INVALID && vfl.off <= 3) {
        CHK_LOG(MSG_VFL_HEAD_END, oid);
        finding();
    }
    // Space map of the key and value bytes (offsets from the key-area start).
    byte_map map;
    if (!map.alloc(kv)) {
        CHK_LOG(MSG_BITMAP, oid);
        // Replaces any earlier finding, so btree_node_check can tell lack of memory from a damaged
        // node.
        return ZE_ENOMEM;
    }
    // Claimed before the lists are walked, so that a fragment reaching into the free space counts
    // as an overlap.
    map.set(fo, fl);
    {
        // Key list: the walk stops at its first broken entry and is bounded,
        // so a cycle is a finding, not a hang.
        uint32_t total = 0, steps = fo / 4 + 1;
        for (uint16_t o = kfl.off; o != BTOFF_INVALID && steps--;) {
            if (o >= fo || o + 4u > fo) {
                CHK_LOG(MSG_KFE_START, oid);
                finding();
                break;
            }
            free_list_entry_t e;
            // Copied out because a fragment may start at an offset that is not aligned for the
            // structure.
            std::memcpy(&e, key_at(n, o), 4);
            // A length below 4 could not even cover the entry's own header, and a length of 0
            // would claim no bytes and so slip past the overlap test.
            if (e.len < 4) {
                CHK_LOG(MSG_FE_SMALL, oid);
                finding();
                break;
            }
            if (uint32_t(o) + e.len > fo) {
                CHK_LOG(MSG_KFE_EXTENDS, oid);
                finding();
                break;
            }
            // Test before claim: the other way round, each fragment would overlap with itself. A
            // list that loops back is caught here too, since its bytes are already claimed.
            if (map.any(o, e.len)) {
                CHK_LOG(MSG_KFE_OVERLAP, oid);
                finding();
                break;
            }
            map.set(o, e.len);
            total += e.len;
            // An excess is a finding, while a sum below the recorded length passes.
            if (total > kfl.len) {
                CHK_LOG(MSG_KFE_TOTAL, oid);
                finding();
                break;
            }
            // The next step would report this as an overlap; testing it here gives the more exact
            // message.
            if (e.next == o) {
                CHK_LOG(MSG_FE_SELF, oid);
                finding();
                break;
            }
            o = e.next;
        }
    }
    {
        // The same walk with offsets counted from the end of the values. An entry at offset o has
        // o bytes up to that end.
        uint32_t total = 0, steps = varea / 4 + 1;
        for (uint16_t o = vfl.off; o != BTOFF_INVALID && steps--;) {
            if (o <= 3) {
                CHK_LOG(MSG_VFE_END, oid);
                finding();
                break;
            }
            if (o > varea) {
                CHK_LOG(MSG_VFE_START, oid);
                finding();
                break;
            }
            free_list_entry_t e;
            std::memcpy(&e, val_at(n, o), 4);
            if (e.len < 4) {
                CHK_LOG(MSG_FE_SMALL, oid);
                finding();
                break;
            }
            // Would run past the end of the value area: an entry at offset 36 can be at most 36
            // bytes long.
            if (e.len > o) {
                CHK_LOG(MSG_VFE_EXTENDS, oid);
                finding();
                break;
            }
            // Turns the backward offset into a map position. With kv = 3936, offset 36 becomes
            // byte 3900.
            uint32_t start = kv - o;
            if (map.any(start, e.len)) {
                CHK_LOG(MSG_VFE_OVERLAP, oid);
                finding();
                break;
            }
            map.set(start, e.len);
            total += e.len;
            if (total > vfl.len) {
                CHK_LOG(MSG_VFE_TOTAL, oid);
                finding();
                break;
            }
            if (e.next == o) {
                CHK_LOG(MSG_FE_SELF, oid);
                finding();
                break;
            }
            o = e.next;
        }
    }
    // Form against the tree.
    const btree_info_fixed_t &tf = root->bn_fixed;
    // The tree parameters are read from the root, so the node's own layout flag is held against
    // one common source.
    if (is_fixed(n) && tf.bt_key_size == 0) {
        CHK_LOG(MSG_FORM_1, oid);
        finding();
    }
    // Index nodes need just a fixed key size for the fixed form, because their values are child
    // ids. The value size of the tree matters for leaves alone.
    if (!is_leaf(n) && tf.bt_key_size && !is_fixed(n)) {
        CHK_LOG(MSG_FORM_2, oid);
        finding();
    }
    if (is_leaf(n) && is_fixed(n) && tf.bt_val_size == 0) {
        CHK_LOG(MSG_FORM_3, oid);
        finding();
    }
    if (is_leaf(n) && !is_fixed(n) && tf.bt_key_size && tf.bt_val_size && !(tf.bt_flags & BTREE_ALLOW_GHOSTS)) {
        CHK_LOG(MSG_FORM_4, oid);
        finding();
    }
    // Entries.
    uint32_t rlk = root->bn_info ? root->bn_info->bt_longest_key : 0;
    uint32_t rlv = root->bn_info ? root->bn_info->bt_longest_val : 0;
    // Marks the keys whose location passed. The comparisons below skip the others, since following
    // a bad offset could read outside the node.
    std::vector<bool> key_ok(nkeys(n), false);
    for (uint32_t i = 0; i < nkeys(n); i++) {
        uint16_t ko, kl, vo, vl;
        toc_read(n, i, &ko, &kl, &vo, &vl);
        // An empty slot has neither key nor value to check, and its mark stays false.
        if (ko == BTOFF_INVALID) {
            if (!holes) {
                CHK_LOG(MSG_KOFF, oid);
                finding();
            }
            continue;
        }
        // The recorded limits describe leaf entries, so index nodes are left out of this test and
        // of the value length test.
        if (is_leaf(n) && kl > rlk) {
            CHK_LOG(MSG_KLONG, oid);
            finding();
        }
        uint32_t rk = rnd(n, kl);
        // The tests form one chain, so a key gets one location finding, and it is claimed and
        // marked usable when none applies. A bad key does not end the iteration: the value of the
        // entry is still checked.
        if (ko >= fo) {
            CHK_LOG(MSG_KLOC, oid);
            finding();
        } else if (ko + rk > fo) {
            CHK_LOG(MSG_KEXT, oid);
            finding();
        } else if (ranges_meet(ko, rk, fo, fl)) {
            CHK_LOG(MSG_KFREE, oid);
            finding();
        } else if (map.any(ko, rk)) {
            CHK_LOG(MSG_KOVER, oid);
            finding();
        } else {
            map.set(ko, rk);
            key_ok[i] = true;
        }
        // Neither marker refers to stored bytes, so nothing is claimed. The length must be 0 or
        // the ghost length.
        if (vo == BTOFF_INVALID || vo == BTOFF_GHOST) {
            if (vl != 0 && vl != BTREE_GHOST_LEN) {
                CHK_LOG(MSG_VOFF, oid);
                finding();
            }
            continue;
        }
        if (is_leaf(n) && vl > rlv) {
            CHK_LOG(MSG_VLONG, oid);
            finding();
        }
        uint32_t rv = rnd(n, vl);
        // Offset 0 would be the very end of the value area, with no bytes left for a value.
        if (vo > kv || vo == 0) {
            CHK_LOG(MSG_VLOC, oid);
            finding();
            continue;
        }
        // The first test catches a value that runs past the end, the second one that starts before
        // the value area. With varea = 436, offset 440 fails the second.
        if (rv > vo || vo > varea) {
            CHK_LOG(MSG_VEXT, oid);
            finding();
            continue;
        }
        // Map position of the value, computed as for the value free list. Since rv <= vo, the
        // range ends at kv or before it.
        uint32_t start = kv - vo;
        if (ranges_meet(start, rv, fo, fl)) {
            CHK_LOG(MSG_VFREE, oid);
            finding();
        } else if (map.any(start, rv)) {
            CHK_LOG(MSG_VOVER, oid);
            finding();
        } else {
            map.set(start, rv);
        }
    }
    // Keys against the parent, each other and the bound.
    auto key = [&](uint32_t i, const void **k, uint32_t *kl) {
        uint16_t ko, l, vo, vl;
        toc_read(n, i, &ko, &l, &vo, &vl);
        *k = key_at(n, ko);
        *kl = l;
    };
    // First and last usable keys. Both stay -1 when there are none, and the parent and bound tests
    // are then skipped.
    int first = -1, last = -1;
    for (uint32_t i = 0; i < nkeys(n); i++)
        if (key_ok[i]) {
            if (first < 0)
                first = int(i);
            last = int(i);
        }
    // The parent's entry must not be greater than the first key here, or a search could be sent to
    // the wrong child. A parent key of 10 accepts a first key of 10 or 12 but not 9.
    if (parent && first >= 0) {
        const void *pk, *k;
        uint32_t pkl, kl;
        int e = btree_node_get_key(parent, pindex, &pk, &pkl);
        // Errors from reading or comparing keys end the check at once and are returned even if a
        // finding was recorded before, because without them the order cannot be judged.
        if (e) {
            CHK_LOG(MSG_GETKEY, oid, pindex, e);
            return e;
        }
        key(uint32_t(first), &k, &kl);
        int c;
        if ((e = cmp_keys(root, pk, pkl, k, kl, &c)) != 0) {
            CHK_LOG(MSG_MINKEY_CMP, oid, e);
            return e;
        }
        if (c > 0) {
            CHK_LOG(MSG_MINKEY, oid);
            finding();
        }
    }
    // Compares neighbours among the usable keys: with keys 5, a damaged one and 7, it compares 5
    // with 7.
    int prev = -1;
    for (uint32_t i = 0; i < nkeys(n); i++) {
        if (!key_ok[i])
            continue;
        if (prev >= 0) {
            const void *a, *bk;
            uint32_t al, bl;
            key(uint32_t(prev), &a, &al);
            key(i, &bk, &bl);
            int c;
            int e = cmp_keys(root, a, al, bk, bl, &c);
            if (e) {
                CHK_LOG(MSG_KEY_CMP, oid, int(i), e);
                return e;
            }
            // Equal keys are a finding too, as keys must be strictly increasing.
            if (c >= 0) {
                CHK_LOG(MSG_ORDER, oid, int(i));
                finding();
            }
        }
        prev = int(i);
    }
    if (bound && last >= 0) {
        const void *k;
        uint32_t kl;
        key(uint32_t(last), &k, &kl);
        int c;
        int e = cmp_keys(root, k, kl, bound, bound_len, &c);
        if (e) {
            CHK_LOG(MSG_KEY_CMP, oid, last, e);
            return e;
        }
        // The bound is the first key of the next subtree, so a last key equal to it is already too
        // large.
        if (c >= 0) {
            CHK_LOG(MSG_MAXKEY, oid);
            finding();
        }
    }
    // Index nodes need at least one child to lead to. An empty leaf passes.
    if (!is_leaf(n) && nkeys(n) == 0) {
        CHK_LOG(MSG_NOCHILD, oid);
        finding();
    }
    return result;
}

// Five steps of 20 percent, and a sixth for full. For a whole of 10, part 3 gives 15 / 10 = 1, and
// part 10 gives 5. A whole of 0 counts as full and avoids the division, and a part above the whole
// is capped at 5.
uint32_t bucket(uint64_t part, uint64_t whole)
{
    if (whole == 0)
        return 5;
    uint64_t b = part * 5 / whole;
    return uint32_t(std::min<uint64_t>(b, 5));
}

} // namespace

// Adds one node to the running totals. The sanity test comes first, so a malformed node returns
// before a counter changes. Later problems set the result but the node is still counted.
int btree_node_debug_stats(btree_node_t *root, btree_node_t *n, uint32_t depth, btree_stats_t *st)
{
    int err = btree_node_sanity(n, nullptr);
    if (err)
        return err;
    int result = 0;
    long long oid = oid_of(n);
    uint32_t cap = usable_space(n);
    uint32_t freeb = btree_node_free_space(n);
    if (freeb > n->bn_size) {
        log_err("btree_node_debug_stats", __LINE__, MSG_FREESPACE, oid, freeb, n->bn_size);
        result = ZE_EINVAL;
    }
    // Clamped to 0, since the unsigned subtraction would wrap if more free bytes were reported
    // than the node can hold.
    uint32_t used = freeb > cap ? 0 : cap - freeb;
    // The fill step is a share of the whole node size, header included, while the capacity sums
    // use the usable space.
    uint32_t ub = bucket(uint64_t(used), n->bn_size);
    st->max_depth = std::max(st->max_depth, depth);
    st->usage_all[ub]++;
    st->capacity_all += cap;
    st->used_all += used;
    // Index entries are routing keys, so they stay out of the key and value length figures and out
    // of the leaf count that btree_check compares with the footer.
    if (!is_leaf(n)) {
        st->index_nodes++;
        st->index_entries += nkeys(n);
        st->usage_index[ub]++;
        st->capacity_index += cap;
        st->used_index += used;
        return result;
    }
    st->leaf_nodes++;
    st->leaf_entries += nkeys(n);
    st->usage_leaf[ub]++;
    st->capacity_leaf += cap;
    st->used_leaf += used;
    uint32_t lk = root->bn_info ? root->bn_info->bt_longest_key : 0;
    uint32_t lv = root->bn_info ? root->bn_info->bt_longest_val : 0;
    for (uint32_t i = 0; i < nkeys(n); i++) {
        uint16_t ko, kl, vo, vl;
        toc_read(n, i, &ko, &kl, &vo, &vl);
        if (kl > lk) {
            log_err("btree_node_debug_stats", __LINE__, MSG_STAT_KLEN, oid, int(i), kl, lk);
            result = ZE_EINVAL;
        }
        // The ghost marker 0xfffe would exceed any realistic limit, so it is exempt here and
        // counts as length 0 below.
        if (vl != BTREE_GHOST_LEN && vl > lv) {
            log_err("btree_node_debug_stats", __LINE__, MSG_STAT_VLEN, oid, int(i), vl, lv);
            result = ZE_EINVAL;
        }
        uint32_t v = vl == BTREE_GHOST_LEN ? 0 : vl;
        st->key_bytes += kl;
        st->val_bytes += v;
        st->key_hist[bucket(kl, lk)]++;
        st->val_hist[bucket(v, lv)]++;
        st->max_key = std::max<uint32_t>(st->max_key, kl);
        st->max_val = std::max<uint32_t>(st->max_val, v);
    }
    return result;
}

// Checks the given node, then its descendants in depth-first order with a stack instead of
// recursion. A child is checked as soon as it is loaded, before its own children. Findings do not
// stop the walk: the first error is returned after the whole reachable subtree has been visited.
// The stack holds the read-locked path from the start node down to the current one.
int btree_node_check(btree_node_t *root, btree_node_t *parent, int pindex, btree_node_t *node, uint32_t depth,
                     const void *bound, uint32_t bound_len, btree_stats_t *stats, bool no_recurse)
{
    int result = check_node(root, parent, pindex, node, depth, bound, bound_len, stats);
    // Other errors still lead on to the children, so one damaged node does not hide problems below
    // it.
    if (no_recurse || is_leaf(node) || result == ZE_ENOMEM)
        return result;
    // Children depth-first; the path lives on the heap.
    struct cframe {
        // Loaded children stay locked until their frame is popped. The start node belongs to the
        // caller.
        btree_node_t *n;
        int next;
        uint32_t depth;
        // A private copy of the upper limit, so it does not depend on a pointer into another node.
        std::vector<uint8_t> bound;
        // Kept apart from the vector, because an empty one could mean either no limit or a key of
        // length 0.
        bool has_bound;
    };
    std::vector<cframe> st;
    st.push_back({node, 0, depth, {}, bound != nullptr});
    if (bound)
        st.back().bound.assign(static_cast<const uint8_t *>(bound), static_cast<const uint8_t *>(bound) + bound_len);
    while (!st.empty()) {
        // A reference into the vector, which push_back may invalidate. The push is therefore the
        // last step of the loop body.
        cframe &f = st.back();
        if (is_leaf(f.n) || f.next >= int(nkeys(f.n))) {
            // The start node was locked by the caller, so putting it here would release it twice.
            if (f.n != node)
                btree_node_put(f.n, OBJ_LOCK_READ);
            st.pop_back();
            continue;
        }
        // Advanced before anything can fail, so each continue below moves on to the next child
        // instead of retrying this one.
        int i = f.next++;
        long long oid = oid_of(f.n);
        uint64_t cid;
        int e = btree_node_child_id(f.n, i, &cid);
        if (e) {
            CHK_LOG(MSG_CHILD_OID, oid, i, e);
            if (!result)
                result = e;
            continue;
        }
        if (cid == 0) {
            CHK_LOG(MSG_CHILD_ZERO, oid, 0LL);
            if (!result)
                result = ZE_EINVAL;
            continue;
        }
        btree_node_t *c = nullptr;
        e = btree_node_get(root, cid, 0, BTREE_GET_LOCK, uint16_t(level(f.n) - 1), 0, &c);
        if (e) {
            CHK_LOG(MSG_CHILD_GET, oid, (long long)cid);
            if (!result)
                result = e;
            continue;
        }
        std::vector<uint8_t> cb;
        bool has = false;
        // A child's keys end where the next child begins, and the last child inherits its parent's
        // limit. With child keys 10, 20 and 30 under limit 40, the limits are 20, 30 and 40. If
        // the next key cannot be read, the child is checked without a limit.
        if (i + 1 < int(nkeys(f.n))) {
            const void *k;
            uint32_t kl;
            if (btree_node_get_key(f.n, i + 1, &k, &kl) == 0) {
                cb.assign(static_cast<const uint8_t *>(k), static_cast<const uint8_t *>(k) + kl);
                has = true;
            }
        } else if (f.has_bound) {
            cb = f.bound;
            has = true;
        }
        int r = check_node(root, f.n, i, c, f.depth + 1, has ? cb.data() : nullptr, uint32_t(cb.size()), stats);
        if (r && !result)
            result = r;
        uint32_t d = f.depth + 1;
        // Moves the limit into the frame after check_node has finished with its bytes.
        st.push_back({c, 0, d, std::move(cb), has});
    }
    return result;
}

// Checks a whole tree from its root under the root's read lock and collects the statistics on the
// way. Needs the footer, which holds the expected key count.
int btree_check(btree_node_t *root, bool print, int print_level)
{
    if (!root || !root->bn_info) {
        log_err("btree_check", __LINE__, MSG_NONROOT, root ? int(obj_type(&root->bn_obj)) : 0);
        return ZE_EINVAL;
    }
    btree_stats_t st{};
    obj_lock(&root->bn_obj, OBJ_LOCK_READ);
    int err = btree_node_check(root, nullptr, 0, root, 1, nullptr, 0, &st, false);
    // A subtree that could not be loaded adds no entries, so a load error may cause this message
    // as well. The first error is the one returned.
    if (root->bn_info->bt_key_count != st.leaf_entries) {
        log_err("btree_check", __LINE__, MSG_KEYCOUNT, oid_of(root));
        if (!err)
            err = ZE_EINVAL;
    }
    obj_unlock(&root->bn_obj, OBJ_LOCK_READ);
    if (print && print_level)
        btree_print_stats(root, &st, print_level);
    return err;
}

// ---------------------------------------------------------------- printing

namespace {

// An empty whole gives 0 instead of a division by zero, as happens for a tree without index nodes.
double pct(uint64_t a, uint64_t b) { return b ? 100.0 * double(a) / double(b) : 0.0; }

// Prints three aligned rows for one histogram: the step names, the counts and the percentages of
// their sum.
void hist(const char *label, const uint32_t h[6], const char *const names[6])
{
    uint64_t total = 0;
    for (int i = 0; i < 6; i++)
        total += h[i];
    std::printf("%s: %9s %9s %9s %9s %9s %9s\n", label, names[0], names[1], names[2], names[3], names[4], names[5]);
    std::printf("%s: %9d %9d %9d %9d %9d %9d\n", label, h[0], h[1], h[2], h[3], h[4], h[5]);
    std::printf("%s: %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f\n", label, pct(h[0], total), pct(h[1], total),
                pct(h[2], total), pct(h[3], total), pct(h[4], total), pct(h[5], total));
}

void len_hist(const char *label, const uint32_t h[6], uint32_t longest)
{
    char bufs[6][16];
    const char *names[6];
    for (int i = 0; i < 5; i++) {
        // The limits follow the steps of bucket: a longest length of 40 gives <8, <16, <24, <32
        // and <40, and the last column is =40.
        std::snprintf(bufs[i], sizeof bufs[i], "<%d", int(longest * uint32_t(i + 1) / 5));
        names[i] = bufs[i];
    }
    std::snprintf(bufs[5], sizeof bufs[5], "=%d", int(longest));
    names[5] = bufs[5];
    hist(label, h, names);
}

} // namespace

void btree_print_capacity(const btree_stats_t *st)
{
    std::printf("capacity: %llu / %llu => %.2f %% used\n", (unsigned long long)st->used_all,
                (unsigned long long)st->capacity_all, pct(st->used_all, st->capacity_all));
}

// Prints more with a higher level: the summary line comes at each level, key and value sizes from
// 2, and histograms from 4. Expects statistics that have already been collected.
void btree_print_stats(btree_node_t *root, const btree_stats_t *st, int lvl)
{
    const btree_info_fixed_t &f = root->bn_fixed;
    uint32_t ds = root->bn_size - BTREE_NODE_HDR;
    if (lvl >= 2) {
        // Variable sizes have no exact maximum, so 16 bytes stand for an index key and 8 for a
        // leaf key or value. The 8 added for index nodes is the child id.
        uint32_t kidx = f.bt_key_size ? f.bt_key_size : 16;
        uint32_t kl = f.bt_key_size ? f.bt_key_size : 8, vl = f.bt_val_size ? f.bt_val_size : 8;
        // The maximum ignores table entries. A 4096-byte node has 4040 bytes after its header, so
        // 8-byte keys and values give 4040 / 16 = 252.
        std::printf("nodesize: %d  dataspace: %d  key size: %d  val size: %d  max keys: node %d leaf %d  avg keys: "
                    "node %d leaf %d\n",
                    int(root->bn_size), int(ds), int(f.bt_key_size), int(f.bt_val_size), int(ds / (kidx + 8)),
                    int(ds / (kl + vl)), int(st->index_nodes ? st->index_entries / st->index_nodes : 0),
                    int(st->leaf_nodes ? st->leaf_entries / st->leaf_nodes : 0));
    }
    uint32_t total = st->index_nodes + st->leaf_nodes;
    std::printf("levels: %d  keys: %lld  nodes: total %d  internal: %d (%.2f%%)  leaves: %d (%.2f%%)  usage: %.2f%% "
                "(%.2f%% %.2f%%)\n",
                int(st->max_depth), (long long)(root->bn_info ? root->bn_info->bt_key_count : 0), int(total),
                int(st->index_nodes), pct(st->index_nodes, total), int(st->leaf_nodes), pct(st->leaf_nodes, total),
                pct(st->used_all, st->capacity_all), pct(st->used_index, st->capacity_index),
                pct(st->used_leaf, st->capacity_leaf));
    uint32_t lk = root->bn_info ? root->bn_info->bt_longest_key : 0;
    uint32_t lv = root->bn_info ? root->bn_info->bt_longest_val : 0;
    if (lvl >= 2) {
        std::printf("key/val sizes:  tree max k:%d v:%d  max k:%d v:%d  avg k:%llu v:%llu\n", int(lk), int(lv),
                    int(st->max_key), int(st->max_val),
                    (unsigned long long)(st->leaf_entries ? st->key_bytes / st->leaf_entries : 0),
                    (unsigned long long)(st->leaf_entries ? st->val_bytes / st->leaf_entries : 0));
    }
    if (lvl >= 4) {
        len_hist("    keys", st->key_hist, lk);
        len_hist("  values", st->val_hist, lv);
        static const char *const cap_names[6] = {"<20", "<40", "<60", "<80", "<100", "FULL"};
        std::printf("capacity: all    %llu / %llu => %.2f %% used\n", (unsigned long long)st->used_all,
                    (unsigned long long)st->capacity_all, pct(st->used_all, st->capacity_all));
        hist("capacity", st->usage_all, cap_names);
        std::printf("capacity: nodes  %llu / %llu => %.2f %% used\n", (unsigned long long)st->used_index,
                    (unsigned long long)st->capacity_index, pct(st->used_index, st->capacity_index));
        hist("capacity", st->usage_index, cap_names);
        std::printf("capacity: leaves %llu / %llu => %.2f %% used\n", (unsigned long long)st->used_leaf,
                    (unsigned long long)st->capacity_leaf, pct(st->used_leaf, st->capacity_leaf));
        hist("capacity", st->usage_leaf, cap_names);
    }
}

// Walks the nodes newer than xid and hands their leaf entries to the callback. Skipping a node
// also skips its subtree, so this relies on a change below giving the nodes above it a newer xid
// too. An error from a lookup, a load or the callback ends the walk.
int btree_check_recent_sanity(btree_node_t *root, uint64_t xid, btree_recent_cb_t cb, void *ctx)
{
    if (!root || !cb)
        return ZE_EINVAL;
    obj_lock(&root->bn_obj, OBJ_LOCK_READ);
    // With its own reference, the root can be released by btree_node_put like the loaded children.
    obj_retain(&root->bn_obj);
    struct rframe {
        btree_node_t *n;
        int next;
    };
    std::vector<rframe> st;
    // A root at level 2 allows three frames at once. The limit ends the walk if child links lead
    // deeper than the root's level permits.
    size_t max_depth = size_t(level(root)) + 1;
    int err = 0;
    void *owner = root->bn_owner ? root->bn_owner : static_cast<void *>(root->bn_obj.o_cache ? root->bn_obj.o_cache->oc_nx : nullptr);
    // A root that is not newer leaves the stack empty, so the loop is skipped and the root is
    // released at the end.
    if (obj_xid(&root->bn_obj) > xid)
        st.push_back({root, 0});
    while (!err && !st.empty()) {
        rframe &f = st.back();
        long long oid = oid_of(f.n);
        if (is_leaf(f.n)) {
            for (uint32_t i = 0; !err && i < nkeys(f.n); i++) {
                const void *k, *v;
                uint32_t kl, vl;
                int e = btree_node_get_key(f.n, int(i), &k, &kl);
                if (!e)
                    e = btree_node_get_val(f.n, int(i), &v, &vl);
                if (e) {
                    log_err("btree_check_recent_sanity", __LINE__, "node %lld: error getting index %d key/val: %d\n",
                            oid, int(i), e);
                    err = e;
                    break;
                }
                // The xid passed is that of the leaf, so older entries in a changed leaf reach the
                // callback as well.
                err = cb(owner, ctx, obj_xid(&f.n->bn_obj), k, kl, v, vl);
            }
            // Makes the leaf look finished, so the test below releases and pops it.
            f.next = int(nkeys(f.n));
        }
        // Leaves the frame on the stack, so the cleanup after the loop releases this node.
        if (err)
            break;
        if (f.next >= int(nkeys(f.n))) {
            btree_node_put(f.n, OBJ_LOCK_READ);
            st.pop_back();
            continue;
        }
        int i = f.next++;
        uint64_t cid;
        int e = btree_node_child_id(f.n, i, &cid);
        if (e) {
            log_err("btree_check_recent_sanity", __LINE__, "node %lld: error getting index %d child oid: %d\n", oid, i,
                    e);
            err = e;
            break;
        }
        // Tested before the child is loaded, so there is nothing extra to release here.
        if (st.size() >= max_depth) {
            log_err("btree_check_recent_sanity", __LINE__, "node %lld index %d: more levels than expected\n", oid, i);
            err = ZE_EINVAL;
            break;
        }
        btree_node_t *c = nullptr;
        e = btree_node_get(root, cid, 0, BTREE_GET_LOCK, uint16_t(level(f.n) - 1), 0, &c);
        if (e) {
            log_err("btree_check_recent_sanity", __LINE__, "node %lld: error getting index %d child: %d\n", oid, i, e);
            err = e;
            break;
        }
        // Not newer than xid, so the child is given back at once and never gets a frame.
        if (obj_xid(&c->bn_obj) <= xid) {
            btree_node_put(c, OBJ_LOCK_READ);
            continue;
        }
        st.push_back({c, 0});
    }
    // After an error this releases the path still held. After a complete walk the stack is empty.
    for (rframe &f : st)
        btree_node_put(f.n, OBJ_LOCK_READ);
    // The opposite of the condition for pushing the root, so the root is released exactly once in
    // either case.
    if (obj_xid(&root->bn_obj) <= xid)
        btree_node_put(root, OBJ_LOCK_READ);
    return err;
}

namespace {

// Builds text such as L120(3) 5.6.7 for a leaf with id 120 and three keys. Index keys are joined
// with colons instead of dots.
std::string node_keys_text(btree_node_t *n)
{
    // B is a root that is also a leaf, R another root, L another leaf, and N a node that is
    // neither.
    char c = is_root(n) ? (is_leaf(n) ? 'B' : 'R') : (is_leaf(n) ? 'L' : 'N');
    std::string s(1, c);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llu(%u)", (unsigned long long)obj_oid(&n->bn_obj), unsigned(nkeys(n)));
    s += buf;
    for (uint32_t i = 0; i < nkeys(n); i++) {
        const void *k;
        uint32_t kl;
        uint64_t v = 0;
        // Shows up to the first 8 bytes of the key as a little-endian number. Shorter keys are
        // padded with zeros, and a key that cannot be read prints as 0.
        if (btree_node_get_key(n, int(i), &k, &kl) == 0)
            std::memcpy(&v, k, std::min<uint32_t>(kl, 8));
        std::snprintf(buf, sizeof buf, "%s%llu", i == 0 ? " " : (is_leaf(n) ? "." : ":"), (unsigned long long)v);
        s += buf;
    }
    return s;
}

} // namespace

void btree_print_node_keys(btree_node_t *n) { std::printf("%s", node_keys_text(n).c_str()); }

void btree_print_node(btree_node_t *n)
{
    btree_node_phys_t *p = n->bn_phys;
    // Bytes of table the current entries need. The toc figure printed below is the table space
    // beyond that, or 0 when there is none.
    uint32_t need = btree_node_toc_needed(n, 0) * toc_esize(n);
    std::printf("ID %llu flags 0x%x %s%s%s%s L %d TOC %d/%d # %d/%d free %d %d %d toc %d tot %d - keys %p vals %p "
                "toc %p\n",
                (unsigned long long)obj_oid(&n->bn_obj), p->btn_flags, (p->btn_flags & BTNODE_ROOT) ? "R" : "",
                (p->btn_flags & BTNODE_LEAF) ? "L" : "", (p->btn_flags & BTNODE_FIXED_KV_SIZE) ? "F" : "",
                (p->btn_flags & BTNODE_CHECK_KOFF_INVAL) ? "X" : "", p->btn_level, p->btn_table_space.off,
                p->btn_table_space.len, int(p->btn_nkeys), int(toc_capacity(n)), p->btn_free_space.len,
                p->btn_key_free_list.len, p->btn_val_free_list.len,
                table_len(n) > need ? int(table_len(n) - need) : 0, int(btree_node_free_space(n)),
                static_cast<void *>(key_start(n)), static_cast<void *>(val_end(n)), static_cast<void *>(toc(n)));
}

// Draws the tree with one line per depth. The walk is depth first and adds to several lines in
// turn, so the text is collected and printed at the end. The root is locked but not retained, so
// it is unlocked rather than put.
void btree_print(btree_node_t *root)
{
    if (!root)
        return;
    // One growable line per depth; a node starts at its parent's column.
    std::vector<std::string> lines;
    struct pframe {
        btree_node_t *n;
        int next;
        size_t col;
    };
    obj_lock(&root->bn_obj, OBJ_LOCK_READ);
    std::vector<pframe> st;
    // Pads the line up to the parent's column, or joins with a dash when the line already reaches
    // that far. Returns the column where the node starts, which its children use in turn.
    auto emit = [&](btree_node_t *n, size_t depth, size_t col) {
        if (lines.size() <= depth)
            lines.resize(depth + 1);
        std::string &l = lines[depth];
        if (l.size() < col)
            l.append(col - l.size(), ' ');
        else if (!l.empty())
            l += "-";
        size_t start = l.size();
        l += node_keys_text(n);
        return start;
    };
    st.push_back({root, 0, emit(root, 0, 0)});
    while (!st.empty()) {
        pframe &f = st.back();
        if (is_leaf(f.n) || f.next >= int(nkeys(f.n))) {
            if (f.n != root)
                btree_node_put(f.n, OBJ_LOCK_READ);
            st.pop_back();
            continue;
        }
        int i = f.next++;
        uint64_t cid;
        btree_node_t *c = nullptr;
        // A child that cannot be found or loaded is left out of the drawing, and the walk goes on
        // with the next one.
        if (btree_node_child_id(f.n, i, &cid) != 0 ||
            btree_node_get(root, cid, 0, BTREE_GET_LOCK, uint16_t(level(f.n) - 1), 0, &c) != 0)
            continue;
        // The stack does not yet hold the child, so its size is the child's depth: 1 while just
        // the root is on it. f is read here, before the push can invalidate it.
        size_t col = emit(c, st.size(), f.col);
        st.push_back({c, 0, col});
    }
    obj_unlock(&root->bn_obj, OBJ_LOCK_READ);
    for (const std::string &l : lines)
        std::printf("%s\n", l.c_str());
}
