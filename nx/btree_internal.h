// Helpers shared by the B-tree sources: the three origins of offsets inside
// a node and the size rules of its entries.
#pragma once

#include <cstring>
#include <vector>

#include "nx/btree.h"
#include "nx/core_util.h"

#define BT_LOG_ERR(...) log_err(__func__, __LINE__, __VA_ARGS__)
#define BT_LOG_INFO(...) log_info(__func__, __LINE__, __VA_ARGS__)

namespace btree_detail {

inline btree_node_phys_t *phys(const btree_node_t *n) { return n->bn_phys; }
inline uint8_t *base(const btree_node_t *n) { return reinterpret_cast<uint8_t *>(n->bn_phys); }
inline bool is_root(const btree_node_t *n) { return n->bn_info != nullptr; }
inline bool is_leaf(const btree_node_t *n) { return (n->bn_phys->btn_flags & BTNODE_LEAF) != 0; }
inline bool is_fixed(const btree_node_t *n) { return (n->bn_phys->btn_flags & BTNODE_FIXED_KV_SIZE) != 0; }
inline uint32_t nkeys(const btree_node_t *n) { return n->bn_phys->btn_nkeys; }
inline uint16_t level(const btree_node_t *n) { return n->bn_phys->btn_level; }
inline uint32_t tree_flags(const btree_node_t *n) { return n->bn_fixed.bt_flags; }
// Walks read a child at its parent's level minus one. An index node at
// level 0 would make that wrap, and one above the any-level value would make
// it the wildcard, which lets a child point back at itself for ever.
inline bool index_level_walkable(const btree_node_phys_t *p)
{
    return (p->btn_flags & BTNODE_LEAF) || (p->btn_level != 0 && p->btn_level <= BTREE_ANY_LEVEL);
}
inline bool ghosts(const btree_node_t *n) { return (n->bn_fixed.bt_flags & BTREE_ALLOW_GHOSTS) != 0; }
inline bool unaligned(const btree_node_t *n) { return (n->bn_fixed.bt_flags & BTREE_KV_NONALIGNED) != 0; }

inline uint32_t toc_esize(const btree_node_t *n) { return is_fixed(n) ? 4u : 8u; }
inline uint32_t table_len(const btree_node_t *n) { return n->bn_phys->btn_table_space.len; }
inline uint32_t toc_capacity(const btree_node_t *n) { return table_len(n) / toc_esize(n); }

// Data space after the header, and the part of it not taken by a footer.
inline uint32_t data_space(const btree_node_t *n) { return n->bn_size - BTREE_NODE_HDR; }
inline uint32_t usable_space(const btree_node_t *n) { return data_space(n) - (is_root(n) ? BTREE_INFO_SIZE : 0); }

// Origin 1: the key area, right after the table of contents. Key offsets,
// the key free list and btn_free_space.off count from here.
inline uint8_t *key_start(const btree_node_t *n) { return base(n) + BTREE_NODE_HDR + table_len(n); }
inline uint8_t *key_at(const btree_node_t *n, uint32_t off) { return key_start(n) + off; }
// Origin 2: the end of the value area. Value offsets and the value free list
// count backwards from here.
inline uint8_t *val_end(const btree_node_t *n) { return base(n) + n->bn_size - (is_root(n) ? BTREE_INFO_SIZE : 0); }
inline uint8_t *val_at(const btree_node_t *n, uint32_t off) { return val_end(n) - off; }
inline uint8_t *toc(const btree_node_t *n) { return base(n) + BTREE_NODE_HDR; }

// Bytes from the key-area start to the value-area end.
inline uint32_t kv_span(const btree_node_t *n) { return usable_space(n) - table_len(n); }
// Length of the value area (ends at val_end, starts after the free space).
inline uint32_t val_area_len(const btree_node_t *n)
{
    uint32_t used = uint32_t(n->bn_phys->btn_free_space.off) + n->bn_phys->btn_free_space.len;
    uint32_t span = kv_span(n);
    return used > span ? 0 : span - used;
}

inline uint32_t round_len(bool unal, uint32_t len) { return unal ? len : (len + 7u) & ~7u; }
inline uint32_t rnd(const btree_node_t *n, uint32_t len) { return round_len(unaligned(n), len); }
// Space taken by a value of the given length (absent and ghost take none).
inline uint32_t val_space(const btree_node_t *n, uint32_t vlen)
{
    return (vlen == 0 || vlen == BTREE_GHOST_LEN) ? 0 : rnd(n, vlen);
}
// Value size that counts for a node: bt_val_size in a leaf, 8 in an index node.
inline uint32_t node_val_size(const btree_info_fixed_t &f, bool leaf) { return leaf ? f.bt_val_size : 8u; }

// Initial fixed-form capacity (entries) for a node size, key and value size.
inline uint32_t fixed_toc_entries(uint32_t node_size, uint32_t ksize, uint32_t vsize)
{
    uint32_t e = (node_size - BTREE_NODE_HDR) / (ksize + vsize + 4);
    return e & ~1u;
}
inline uint32_t initial_fixed_capacity(const btree_node_t *n)
{
    return fixed_toc_entries(n->bn_size, n->bn_fixed.bt_key_size, node_val_size(n->bn_fixed, is_leaf(n)));
}

// Longest variable-size key and largest entry for a node size.
inline uint32_t max_var_key(uint32_t node_size) { return (node_size - 160) / 4 - 8; }
uint32_t max_entry_size(const btree_info_fixed_t &f, uint32_t longest_key);

// Footer lengths clamped to what the node size allows.
uint32_t longest_key(const btree_node_t *root);
uint32_t longest_val(const btree_node_t *root);

// Raw TOC access.
inline void toc_read(const btree_node_t *n, uint32_t i, uint16_t *koff, uint16_t *klen, uint16_t *voff, uint16_t *vlen)
{
    if (is_fixed(n)) {
        btn_toc_fixed_t e;
        std::memcpy(&e, toc(n) + 4 * i, 4);
        *koff = e.k;
        *voff = e.v;
        *klen = uint16_t(n->bn_fixed.bt_key_size);
        if (!is_leaf(n))
            *vlen = 8;
        else if (e.v == BTOFF_INVALID)
            *vlen = 0;
        else if (e.v == BTOFF_GHOST)
            *vlen = BTREE_GHOST_LEN;
        else
            *vlen = uint16_t(n->bn_fixed.bt_val_size);
    } else {
        btn_toc_var_t e;
        std::memcpy(&e, toc(n) + 8 * i, 8);
        *koff = e.k_off;
        *klen = e.k_len;
        *voff = e.v_off;
        *vlen = e.v_len;
    }
}

// Location checks of an entry's key and value; 92 when outside their area.
int check_key_loc(const btree_node_t *n, uint16_t koff, uint16_t klen);
int check_val_loc(const btree_node_t *n, uint16_t voff, uint16_t vlen);

int cmp_keys(btree_node_t *n, const void *a, uint32_t alen, const void *b, uint32_t blen, int *res);
void *cmp_owner(const btree_node_t *n);

// Atomic footer counters.
void info_add_key_count(btree_node_t *root, int64_t d);
void info_add_node_count(btree_node_t *root, int64_t d);

// Sets flags, level and empty areas of a node image; the footer is left alone.
void format_node(btree_node_t *n, uint16_t flags, uint16_t lvl);

// Rebuild of a node with every free byte contiguous. With override_index
// >= 0 that slot receives the given key and value (set_key / set_val say
// which parts change) instead of its old contents.
int rebuild(btree_node_t *n, uint32_t extra, int override_index, bool set_key, const void *key,
            uint32_t klen, bool set_val, const void *val, uint32_t vlen, uint64_t xid);

int entry_update(btree_node_t *n, int index, bool set_key, const void *key, uint32_t klen,
                 bool set_val, const void *val, uint32_t vlen, uint64_t xid);

// Storage bits of tree flags as object type bits, and back.
uint32_t storage_type_bits(uint32_t tree_flags);
uint32_t storage_tree_flags(uint32_t type_flags);

// Diagnostic counters (relaxed atomics).
void count_op(uint64_t btree_op_counters_t::*field);

// Tree-level helpers shared by insertion, removal and whole-tree code.
constexpr int W = OBJ_LOCK_WRITE;
void release(btree_node_t *root, btree_node_t *n);
bool is_physical(const btree_node_t *root);
int get_child_w(btree_node_t *root, btree_node_t *d, int i, uint64_t snap_xid, uint64_t xid, btree_node_t **out);
int get_sibling_w(btree_node_t *root, btree_node_t *d, int i, btree_node_t *b, uint64_t snap_xid, uint64_t xid,
                  btree_node_t **out);
int node_create_like(btree_node_t *root, btree_node_t *b, uint64_t xid, btree_node_t **out);
void node_delete(btree_node_t *root, btree_node_t *n, uint64_t xid);
int key_cmp_at(btree_node_t *n, int i, const void *key, uint32_t klen, int *res);
std::vector<uint8_t> copy_key(btree_node_t *n, int i, int *err);
// The object cache a tree's nodes live in: the owner's own, or the
// container's when the owner is the container superblock.
obj_cache_t *owner_cache(void *owner);
// Whether a tree's owner is a volume (whose nodes then carry it as their fs).
bool owner_is_fs(const void *owner);

int set_parent_key_to_first(btree_node_t *p, int pi, btree_node_t *child, uint64_t xid);
uint32_t toc_needed_abs(btree_node_t *n, uint32_t count);
int64_t hypothetical_free(btree_node_t *n, uint32_t count, int64_t freed, int64_t added);
uint32_t entry_bytes(btree_node_t *n, int i);
bool have_cmp(btree_node_t *root);
int prepare_root(btree_node_t *root, uint64_t xid);
void finish_root(btree_node_t *root);
int writer_descend(btree_node_t *root, const void *key, uint32_t klen, uint64_t snap_xid, uint64_t xid,
                   btree_node_t **leaf);

struct split_result {
    btree_node_t *target = nullptr; // where the new entries go (null: the node given)
    btree_node_t *parent = nullptr; // parent of the node the key belongs to
    int pindex = -1;                // its index there
};
int split_impl(btree_node_t *root, btree_node_t *P, int j, btree_node_t *B, int x, const void *key, uint32_t klen,
               int n, const uint32_t *klens, const uint32_t *vlens, uint32_t X, uint64_t snap_xid, uint64_t xid,
               split_result *res);

} // namespace btree_detail
