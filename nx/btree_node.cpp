// B-tree node format: initialisation, read-time checks, entry accessors and
// the footer's limits.
#include <algorithm>

#include "nx/btree_internal.h"
#include "nx/core_atomic.h"
#include "nx/nx.h"

using namespace btree_detail;

namespace btree_detail {

// Upper bound in bytes for one entry's key plus value. Fixed key 8 and value 16 give 24. When just
// the value is fixed, the variable-key limit stands in for the key. A tree with variable values,
// whether or not its keys are fixed, gets the node size less 160, so 3936 for a 4096-byte node.
// btree_key_val_fits compares rounded lengths against this.
uint32_t max_entry_size(const btree_info_fixed_t &f, uint32_t)
{
    if (f.bt_key_size && f.bt_val_size)
        return f.bt_key_size + f.bt_val_size;
    if (f.bt_val_size)
        return f.bt_val_size + max_var_key(f.bt_node_size);
    return f.bt_node_size - 160;
}

// The footer is image data: a hostile bt_longest_key would otherwise make
// every room test fail (a split per insert) or size huge buffers.
uint32_t longest_key(const btree_node_t *root)
{
    // A fixed key size is its own cap; variable keys are capped by what the node size permits.
    uint32_t cap = root->bn_fixed.bt_key_size ? root->bn_fixed.bt_key_size : max_var_key(root->bn_size);
    // A handle with no footer attached reports 0.
    uint32_t v = root->bn_info ? root->bn_info->bt_longest_key : 0;
    return std::min(v, cap);
}

// Same clamp as longest_key, for values: a 4096-byte node caps at 3936, and a fixed value size of
// 8 lowers that to 8.
uint32_t longest_val(const btree_node_t *root)
{
    uint32_t cap = root->bn_size - 160;
    if (root->bn_fixed.bt_val_size)
        cap = std::min(cap, root->bn_fixed.bt_val_size);
    uint32_t v = root->bn_info ? root->bn_info->bt_longest_val : 0;
    return std::min(v, cap);
}

// Key offsets count up from the start of the key area, and the free space begins where the keys
// end. A key must therefore lie wholly below btn_free_space.off. With that at 64, offset 56 and a
// rounded length of 8 pass, while a rounded length of 16 fails.
int check_key_loc(const btree_node_t *n, uint16_t koff, uint16_t klen)
{
    uint32_t fo = n->bn_phys->btn_free_space.off;
    // koff is tested first so that the unsigned fo - koff cannot wrap.
    if (koff >= fo || fo - koff < rnd(n, klen))
        return nx_corruption_detected();
    return 0;
}

// Value offsets count backwards from the end of the value area, so a value needs an offset at
// least as large as its rounded length. Offset 16 with length 16 ends exactly at the area's end;
// offset 8 with length 16 would run past it.
int check_val_loc(const btree_node_t *n, uint16_t voff, uint16_t vlen)
{
    if (voff == BTOFF_INVALID || voff == BTOFF_GHOST) {
        // An entry without a value needs no flag; a ghost does.
        if (voff == BTOFF_INVALID && vlen == 0)
            return 0;
        // A ghost may be recorded with either marker offset and with length 0 or BTREE_GHOST_LEN,
        // but only in a tree that allows ghosts.
        if (ghosts(n) && (vlen == 0 || vlen == BTREE_GHOST_LEN))
            return 0;
        return nx_corruption_detected();
    }
    // A real offset must come with a real length; the two lengths that mean "no value" belong to
    // the marker offsets.
    if (vlen == 0 || vlen == BTREE_GHOST_LEN)
        return nx_corruption_detected();
    if (voff < rnd(n, vlen) || voff > val_area_len(n))
        return nx_corruption_detected();
    return 0;
}

// First argument for the comparator: the file system set as bn_owner, else the container behind
// the cache, else null for a bare image.
void *cmp_owner(const btree_node_t *n)
{
    if (n->bn_owner)
        return n->bn_owner;
    return n->bn_obj.o_cache ? n->bn_obj.o_cache->oc_nx : nullptr;
}

// The return value is an error code; the ordering (-1, 0 or 1) goes to *res for integer keys.
// Callers must check the return before they read *res.
int cmp_keys(btree_node_t *n, const void *a, uint32_t alen, const void *b, uint32_t blen, int *res)
{
    // Integer-key trees compare here as host integers and so work with no comparator set.
    if (n->bn_fixed.bt_flags & BTREE_UINT64_KEYS) {
        if (alen != 8 || blen != 8)
            return ZE_EINVAL;
        uint64_t x, y;
        // Key bytes in a node need not be aligned for a 64-bit load, hence the copies.
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        *res = x < y ? -1 : (x > y ? 1 : 0);
        return 0;
    }
    if (!n->bn_cmp)
        return ZE_EINVAL;
    return n->bn_cmp(cmp_owner(n), a, alen, b, blen, res);
}

// d may be negative: cast to unsigned, -1 becomes 2^64 - 1, and adding that wraps round to a
// decrement. Handles without a footer are skipped, so pass the root.
void info_add_key_count(btree_node_t *root, int64_t d)
{
    if (root->bn_info)
        atomic_add_64(&root->bn_info->bt_key_count, static_cast<uint64_t>(d));
}

void info_add_node_count(btree_node_t *root, int64_t d)
{
    if (root->bn_info)
        atomic_add_64(&root->bn_info->bt_node_count, static_cast<uint64_t>(d));
}

// Lays out an empty node over n's image. It reads n's bn_size, bn_fixed and bn_phys, so those must
// be set first. Key count, table, free space and free lists are all reset; the entries are lost.
void format_node(btree_node_t *n, uint16_t flags, uint16_t lvl)
{
    btree_node_phys_t *p = n->bn_phys;
    // A root's footer lies at the end of the image and is left untouched, which lets collapse_root
    // reformat a live root without losing its counts.
    uint32_t end = n->bn_size - (flags & BTNODE_ROOT ? BTREE_INFO_SIZE : 0);
    std::memset(base(n) + 32, 0, end - 32);
    bool leaf = flags & BTNODE_LEAF;
    uint32_t vsize = node_val_size(n->bn_fixed, leaf);
    uint32_t tlen;
    // Other caller bits are dropped; the fixed-size flag is derived from the sizes below, so it
    // cannot disagree with the table layout.
    flags &= BTNODE_ROOT | BTNODE_LEAF;
    // Fixed entries need offsets only, 4 bytes each, and the table is sized for a full node.
    // Otherwise an entry also holds lengths and takes 8 bytes, and the table starts with 8
    // entries, 64 bytes.
    if (n->bn_fixed.bt_key_size && vsize) {
        flags |= BTNODE_FIXED_KV_SIZE;
        tlen = fixed_toc_entries(n->bn_size, n->bn_fixed.bt_key_size, vsize) * 4;
    } else {
        tlen = 8 * 8;
    }
    p->btn_flags = flags;
    p->btn_level = lvl;
    p->btn_nkeys = 0;
    p->btn_table_space = {0, uint16_t(tlen)};
    uint32_t usable = (end - BTREE_NODE_HDR);
    // Free space is relative to the end of the table, so it starts at 0 and covers the rest:
    // usable 4000 and a 64-byte table leave 3936.
    p->btn_free_space = {0, uint16_t(usable - tlen)};
    // An empty free list is marked by BTOFF_INVALID, since 0 is a valid key offset.
    p->btn_key_free_list = {BTOFF_INVALID, 0};
    p->btn_val_free_list = {BTOFF_INVALID, 0};
}

uint32_t storage_type_bits(uint32_t f)
{
    uint32_t t = 0;
    if (f & BTREE_EPHEMERAL)
        t |= OBJ_EPHEMERAL;
    if (f & BTREE_PHYSICAL)
        t |= OBJ_PHYSICAL;
    if (f & BTREE_NONPERSISTENT)
        t |= OBJ_NONPERSISTENT;
    return t;
}

// Reverse of storage_type_bits except for one case: the nonpersistent bit carries over only
// together with the ephemeral one.
uint32_t storage_tree_flags(uint32_t t)
{
    uint32_t f = 0;
    if (t & OBJ_EPHEMERAL)
        f |= BTREE_EPHEMERAL;
    if (t & OBJ_PHYSICAL)
        f |= BTREE_PHYSICAL;
    if ((t & OBJ_EPHEMERAL) && (t & OBJ_NONPERSISTENT))
        f |= BTREE_NONPERSISTENT;
    return f;
}

namespace {
btree_op_counters_t g_counters;
}

// The member pointer picks the counter. Relaxed order keeps each count exact under concurrent
// callers but orders no other memory.
void count_op(uint64_t btree_op_counters_t::*field) { __atomic_fetch_add(&(g_counters.*field), 1, __ATOMIC_RELAXED); }

} // namespace btree_detail

// Each counter is loaded on its own, so the copy is not one consistent snapshot while operations
// run.
btree_op_counters_t btree_op_counters()
{
    btree_op_counters_t c;
    c.splits = __atomic_load_n(&g_counters.splits, __ATOMIC_RELAXED);
    c.shifts = __atomic_load_n(&g_counters.shifts, __ATOMIC_RELAXED);
    c.compactions = __atomic_load_n(&g_counters.compactions, __ATOMIC_RELAXED);
    c.merges = __atomic_load_n(&g_counters.merges, __ATOMIC_RELAXED);
    c.collapses = __atomic_load_n(&g_counters.collapses, __ATOMIC_RELAXED);
    return c;
}

void btree_op_counters_reset() { btree_detail::g_counters = {}; }

// ---------------------------------------------------------------- init/load

int btree_node_init(void *buf, uint32_t size, void *arg)
{
    auto *cp = static_cast<btree_create_params_t *>(arg);
    // format_node wants a node handle, so a temporary one is wrapped round the raw buffer; nothing
    // keeps it afterwards.
    btree_node_t tmp{};
    tmp.bn_phys = static_cast<btree_node_phys_t *>(buf);
    tmp.bn_size = size;
    tmp.bn_fixed = cp->fixed;
    // The size passed in wins over the one in the parameters, here and in the footer below.
    tmp.bn_fixed.bt_node_size = size;
    format_node(&tmp, cp->flags, cp->level);
    // The footer starts with zero counts and longest lengths; the fixed part is then filled in,
    // and later loads take the tree's sizes from it.
    if (cp->flags & BTNODE_ROOT) {
        auto *info = reinterpret_cast<btree_info_t *>(static_cast<uint8_t *>(buf) + size - BTREE_INFO_SIZE);
        std::memset(info, 0, sizeof *info);
        info->bt_fixed = cp->fixed;
        info->bt_fixed.bt_node_size = size;
    }
    return 0;
}

// Returns 0 when there is no cache or container, which makes the caller skip its block-multiple
// test.
static uint32_t container_block_size(const btree_node_t *n)
{
    nx_t *nx = n->bn_obj.o_cache ? n->bn_obj.o_cache->oc_nx : nullptr;
    return nx ? nx_block_size(nx) : 0;
}

// Runs before the bn_ fields are set, so it reads the image and size through the object header.
// Problems are collected in bad and reported once at the end. A null p drops the comparison with
// expected values.
int btree_node_sanity(btree_node_t *n, const btree_load_params_t *p)
{
    const obj_t *o = &n->bn_obj;
    const auto *bp = static_cast<const btree_node_phys_t *>(o->o_phys);
    uint32_t size = o->o_size;
    bool bad = false;
    // This one returns at once because the later tests read the header and footer, which need a
    // present buffer of sufficient size.
    if (size <= 96 || size > 0x10000 || !bp)
        return nx_corruption_detected();
    if (p && (p->fixed.bt_node_size != size || (p->level != BTREE_ANY_LEVEL && p->level != bp->btn_level)))
        bad = true;
    uint32_t bs = container_block_size(n);
    if (bs && size % bs)
        bad = true;
    bool fixed = bp->btn_flags & BTNODE_FIXED_KV_SIZE;
    uint32_t esize = fixed ? 4 : 8;
    bool as_root = (o->o_type & OBJ_TYPE_MASK) == BTREE_OBJ_TYPE_ROOT;
    if (as_root) {
        const auto *info = reinterpret_cast<const btree_info_t *>(
            static_cast<const uint8_t *>(o->o_phys) + size - BTREE_INFO_SIZE);
        // The type the caller asked for, the type in the image and the root flag must all agree.
        if ((bp->btn_o.o_type & OBJ_TYPE_MASK) != BTREE_OBJ_TYPE_ROOT || !(bp->btn_flags & BTNODE_ROOT) ||
            info->bt_fixed.bt_node_size != size || info->bt_fixed.bt_key_size > size / 3)
            bad = true;
        // Signed 64-bit arithmetic keeps the limit from wrapping. With size 4096 and key size 8 it
        // is 3988 for fixed entries and 3984 for others, and the value size must stay below it.
        int64_t lim = int64_t(size) - 100 - int64_t(info->bt_fixed.bt_key_size) - (fixed ? 0 : 4);
        if (int64_t(info->bt_fixed.bt_val_size) >= lim)
            bad = true;
    } else {
        if ((bp->btn_o.o_type & OBJ_TYPE_MASK) != BTREE_OBJ_TYPE_NODE || (bp->btn_flags & BTNODE_ROOT))
            bad = true;
    }
    if ((bp->btn_flags & BTNODE_LEAF) && bp->btn_level != 0)
        bad = true;
    if (!index_level_walkable(bp))
        bad = true;
    uint32_t usable = size - BTREE_NODE_HDR - (as_root ? BTREE_INFO_SIZE : 0);
    uint32_t tlen = bp->btn_table_space.len;
    // A 64-byte table has room for 16 fixed or 8 variable entries; a larger btn_nkeys would send
    // toc_read past the table.
    if (bp->btn_table_space.off != 0 || tlen > usable || tlen % esize || bp->btn_nkeys > tlen / esize)
        bad = true;
    // Without this guard usable - tlen would wrap for an oversized table, which is already marked
    // bad above.
    if (tlen <= usable) {
        uint32_t room = usable - tlen;
        if (bp->btn_free_space.off > room || uint32_t(bp->btn_free_space.off) + bp->btn_free_space.len > room)
            bad = true;
    }
    return bad ? nx_corruption_detected() : 0;
}

// Fills the handle from a freshly read image. The fields are set only after btree_node_sanity
// passes, so a rejected image leaves them as they were. The cast relies on the obj_t being the
// node's first member.
int btree_node_loaded(obj_t *o, void *arg)
{
    auto *n = reinterpret_cast<btree_node_t *>(o);
    auto *p = static_cast<btree_load_params_t *>(arg);
    int err = btree_node_sanity(n, p);
    if (err)
        return err;
    n->bn_phys = static_cast<btree_node_phys_t *>(o->o_phys);
    n->bn_size = o->o_size;
    if (p) {
        n->bn_fixed = p->fixed;
        n->bn_cmp = p->cmp;
    }
    if ((o->o_type & OBJ_TYPE_MASK) == BTREE_OBJ_TYPE_ROOT) {
        n->bn_info = reinterpret_cast<btree_info_t *>(static_cast<uint8_t *>(o->o_phys) + o->o_size - BTREE_INFO_SIZE);
        // A root trusts its own footer over the sizes passed in p; its comparator can still only
        // come from p.
        n->bn_fixed = n->bn_info->bt_fixed;
    } else {
        n->bn_info = nullptr;
    }
    n->bn_fixed.bt_node_size = n->bn_size;
    return 0;
}

// Wraps a caller's buffer as a node with no cache behind it. The buffer is not copied, so it must
// outlive n. With o_cache null, btree_node_dirty does nothing and the block-multiple test is
// skipped.
int btree_node_attach_buffer(btree_node_t *n, void *buf, uint32_t size, uint32_t type,
                             const btree_load_params_t *p)
{
    std::memset(n, 0, sizeof *n);
    n->bn_obj.o_phys = buf;
    n->bn_obj.o_size = size;
    n->bn_obj.o_type = type;
    n->bn_obj.o_list_next = n->bn_obj.o_list_prev = OBJ_LIST_NONE;
    btree_load_params_t copy;
    if (p) {
        // The load callback takes a non-const pointer; the copy keeps the caller's parameters out
        // of its reach.
        copy = *p;
        p = &copy;
    }
    return btree_node_loaded(&n->bn_obj, const_cast<btree_load_params_t *>(p));
}

// ---------------------------------------------------------------- accessors

uint32_t btree_node_toc_entry_size(const btree_node_t *n) { return toc_esize(n); }

// This and the three accessors after it return the raw table field without checking i or the
// location. Use btree_node_get_key or btree_node_get_val when the bytes themselves are needed.
uint16_t btree_node_key_off(const btree_node_t *n, uint32_t i)
{
    uint16_t ko, kl, vo, vl;
    toc_read(n, i, &ko, &kl, &vo, &vl);
    return ko;
}
uint16_t btree_node_key_len(const btree_node_t *n, uint32_t i)
{
    uint16_t ko, kl, vo, vl;
    toc_read(n, i, &ko, &kl, &vo, &vl);
    return kl;
}
uint16_t btree_node_val_off(const btree_node_t *n, uint32_t i)
{
    uint16_t ko, kl, vo, vl;
    toc_read(n, i, &ko, &kl, &vo, &vl);
    return vo;
}
uint16_t btree_node_val_len(const btree_node_t *n, uint32_t i)
{
    uint16_t ko, kl, vo, vl;
    toc_read(n, i, &ko, &kl, &vo, &vl);
    return vl;
}

// On success *key points into the node, so it holds only while the node is held and unchanged;
// copy the key before moving or removing entries.
int btree_node_get_key(btree_node_t *n, int index, const void **key, uint32_t *len)
{
    if (index < 0 || uint32_t(index) >= nkeys(n))
        return ZE_EINVAL;
    uint16_t ko, kl, vo, vl;
    toc_read(n, index, &ko, &kl, &vo, &vl);
    int err = check_key_loc(n, ko, kl);
    if (err)
        return err;
    *key = key_at(n, ko);
    *len = kl;
    return 0;
}

int btree_node_get_val(btree_node_t *n, int index, const void **val, uint32_t *len)
{
    if (index < 0 || uint32_t(index) >= nkeys(n))
        return ZE_EINVAL;
    uint16_t ko, kl, vo, vl;
    toc_read(n, index, &ko, &kl, &vo, &vl);
    int err = check_val_loc(n, vo, vl);
    if (err)
        return err;
    // No value bytes exist here: the caller gets null, and the length, 0 or BTREE_GHOST_LEN, tells
    // what was stored.
    if (vo == BTOFF_INVALID || vo == BTOFF_GHOST) {
        *val = nullptr;
        *len = vl;
    } else {
        *val = val_at(n, vo);
        *len = vl;
    }
    return 0;
}

// Child ids are the 8-byte values of index nodes, so a leaf is refused. *oid is written only on
// success.
int btree_node_child_id(btree_node_t *n, int index, uint64_t *oid)
{
    if (index < 0 || uint32_t(index) >= nkeys(n) || is_leaf(n))
        return ZE_EINVAL;
    const void *v;
    uint32_t len;
    int err = btree_node_get_val(n, index, &v, &len);
    if (err)
        return err;
    // An index entry with a missing value or another length cannot name a child.
    if (len != 8 || !v)
        return nx_corruption_detected();
    std::memcpy(oid, v, 8);
    return 0;
}

// Tests a pair against the tree's rules before an insert. ZE_EINVAL means the lengths don't suit
// this tree; ZE_ERANGE means each is acceptable but together they exceed max_entry_size.
int btree_key_val_fits(btree_node_t *root, uint32_t klen, uint32_t vlen)
{
    const btree_info_fixed_t &f = root->bn_fixed;
    bool g = f.bt_flags & BTREE_ALLOW_GHOSTS;
    if (f.bt_key_size && klen != f.bt_key_size)
        return ZE_EINVAL;
    if (f.bt_val_size && vlen != f.bt_val_size && !(g && (vlen == 0 || vlen == BTREE_GHOST_LEN)))
        return ZE_EINVAL;
    // A ghost in a tree without ghosts would read back as corrupt.
    if (vlen == BTREE_GHOST_LEN && !g)
        return ZE_EINVAL;
    if (!f.bt_key_size && klen > max_var_key(root->bn_size))
        return ZE_EINVAL;
    // A ghost stores no value bytes, so its marker length must not count towards the total.
    if (vlen == BTREE_GHOST_LEN)
        vlen = 0;
    bool unal = f.bt_flags & BTREE_KV_NONALIGNED;
    if (round_len(unal, klen) + round_len(unal, vlen) > max_entry_size(f, 0))
        return ZE_ERANGE;
    return 0;
}
