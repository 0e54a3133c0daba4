// Tree operations of the container layer. Every keyed store is a tree
// object: a B-tree (its root node, object type 2) or a multi-level tree
// (object type 4). Callers use these entry points only; each forwards to
// the implementation the tree's type names.
//
// The two kinds answer some calls differently, and the operations below pass
// each answer through unchanged, so callers must not rely on either:
// removing an absent key gives 2 from a B-tree and 0 from a multi-level
// tree; tree_update of an absent key gives 2 from a B-tree where a
// multi-level tree inserts it.
#pragma once

#include <cstdint>

#include "nx/btree.h"
#include "nx/mtree.h"

// Type word of tree_create / tree_get: the type in the low 16 bits, the
// object storage bits above (ephemeral, physical, non-persistent).
constexpr uint32_t TREE_TYPE_BTREE = OBJ_TYPE_BTREE;
constexpr uint32_t TREE_TYPE_MTREE = OBJ_TYPE_MTREE;

typedef obj_t tree_t;

// Iterator of either kind; its first field is the tree.
struct tree_iter_t {
    union {
        tree_t *ti_tree;
        btree_iter_t ti_btree;
        mtree_iter_t ti_mtree;
        uint8_t ti_space[256];
    };
};
static_assert(offsetof(btree_iter_t, bi_tree) == 0);
static_assert(offsetof(mtree_iter_t, mi_tree) == 0);

struct tree_evict_state_t {
    uint32_t tes_type;
    btree_evict_state_t tes_btree;
    mtree_evict_state_t tes_mtree;
};

// Storage bits of a type word as tree flags (0x08, 0x10, 0x20).
uint32_t tree_flags_from_type(uint32_t type_word);

int tree_create(void *owner, uint32_t type_word, uint32_t mt_flags, uint32_t tree_flags, uint32_t subtype,
                uint32_t node_size, uint32_t key_size, uint32_t val_size, btree_key_cmp_t cmp, uint64_t xid,
                tree_t **out);
int tree_get(void *owner, uint32_t type_word, uint64_t oid, uint64_t snap_xid, uint32_t tree_flags,
             uint32_t get_flags, uint32_t subtype, btree_key_cmp_t cmp, uint64_t xid, tree_t **out);
int tree_delete(tree_t *t, uint64_t xid, uint64_t *reap_pos);

int tree_lookup(tree_t *t, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                uint32_t *vlen, uint64_t *hint);
int tree_lookup_lt(tree_t *t, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                   uint32_t *vlen, uint64_t *hint);
int tree_lookup_le(tree_t *t, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                   uint32_t *vlen, uint64_t *hint);
int tree_lookup_ge(tree_t *t, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                   uint32_t *vlen, uint64_t *hint);
int tree_lookup_gt(tree_t *t, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                   uint32_t *vlen, uint64_t *hint);

int tree_insert(tree_t *t, uint64_t snap_xid, const void *key, uint32_t klen, const void *val, uint32_t vlen,
                uint64_t xid);
int tree_update(tree_t *t, uint64_t snap_xid, const void *key, uint32_t klen, const void *val, uint32_t vlen,
                uint64_t xid);
int tree_insert_with_callback(tree_t *t, uint64_t snap_xid, const void *key, uint32_t klen, const void *val,
                              uint32_t vlen, uint64_t xid, btree_merge_cb_t cb, void *ctx);
int tree_remove(tree_t *t, uint64_t snap_xid, const void *key, uint32_t klen, uint64_t xid);

int tree_iter_init_full(tree_iter_t *it, tree_t *t, uint64_t snap_xid, uint32_t flags, void *key, uint32_t klen,
                        uint32_t kcap, void *val, uint32_t vcap, uint64_t *hint);
int tree_iter_init(tree_iter_t *it, tree_t *t, uint64_t snap_xid, uint32_t flags, void *key, uint32_t klen,
                   uint32_t kcap, void *val, uint32_t vcap);
int tree_iter_next(tree_iter_t *it);
int tree_iter_done(tree_iter_t *it);

int tree_checkpoint_traverse(tree_t *t, void *ctx, int phase);
int tree_checkpoint_fixup(void *owner, tree_t *t, btree_key_cmp_t cmp);
int tree_store_ephemeral(tree_t *t, uint64_t xid);

// The comparator of a tree subtype, or null.
btree_key_cmp_t tree_key_compare_for_type(uint32_t subtype);
// Comparator of test trees: always 22.
int tree_key_compare_invalid(void *owner, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result);

int tree_height(tree_t *t, uint32_t *count);
int tree_node_count(tree_t *t, uint64_t *count);
int tree_key_count(tree_t *t, uint64_t *count);
int tree_check(tree_t *t, bool print, int print_level);
int tree_check_recent_sanity(tree_t *t, uint64_t xid, btree_recent_cb_t cb, void *ctx);
int tree_evict_state_init(tree_t *t, tree_evict_state_t *st);
void tree_evict_state_free(tree_evict_state_t *st);
int tree_evict_range(nx_t *nx, tree_t *t, tree_evict_state_t *st, uint32_t *budget, uint64_t xid);
void tree_print(tree_t *t);
int tree_entry_size_check(tree_t *t, uint32_t klen, uint32_t vlen);

// Comparators of the container's own trees.
int omap_key_compare(void *owner, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result);
int omap_snapshot_key_compare(void *owner, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result);
int spaceman_fq_key_compare(void *owner, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result);
