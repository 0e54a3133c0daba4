// Multi-level tree (object type 4): a base B-tree, a stack of level trees and
// an ephemeral changes tree. Changes go into the changes tree (removals as
// ghost-valued markers); reads look at the changes tree, then the levels from
// the newest down, then the base, and the first tree holding the key decides.
// A large changes tree is stored as a new level; four or more levels are
// merged into the base.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nx/btree.h"

// ---------------------------------------------------------------- on disk

constexpr uint32_t MTREE_HDR_SIZE = 144;

struct mtree_phys_t {
    obj_phys_t mt_o;
    uint32_t mt_flags;          // the object's own storage: 0x08, 0x10, 0x20
    uint32_t mt_btflags;        // tree flags of the base and level trees
    uint32_t mt_node_size;
    uint32_t mt_key_size;       // 0: variable
    uint32_t mt_val_size;       // 0: variable
    uint32_t mt_pad;
    uint32_t mt_level_count;    // level array entries in use, the base included
    uint32_t mt_max_levels;
    uint32_t mt_merging;        // levels being merged (0: none)
    uint32_t mt_merge_key_len;  // saved merge key at the end of the block (0: none)
    uint64_t mt_ephemeral_oid;  // root of the changes tree, 0 when none
    uint8_t mt_reserved[64];
    // uint64_t mt_levels[mt_max_levels];   entry 0 the base, then oldest first
};
static_assert(sizeof(mtree_phys_t) == MTREE_HDR_SIZE);
static_assert(offsetof(mtree_phys_t, mt_flags) == 32);
static_assert(offsetof(mtree_phys_t, mt_btflags) == 36);
static_assert(offsetof(mtree_phys_t, mt_node_size) == 40);
static_assert(offsetof(mtree_phys_t, mt_key_size) == 44);
static_assert(offsetof(mtree_phys_t, mt_val_size) == 48);
static_assert(offsetof(mtree_phys_t, mt_pad) == 52);
static_assert(offsetof(mtree_phys_t, mt_level_count) == 56);
static_assert(offsetof(mtree_phys_t, mt_max_levels) == 60);
static_assert(offsetof(mtree_phys_t, mt_merging) == 64);
static_assert(offsetof(mtree_phys_t, mt_merge_key_len) == 68);
static_assert(offsetof(mtree_phys_t, mt_ephemeral_oid) == 72);
static_assert(offsetof(mtree_phys_t, mt_reserved) == 80);

// Most level trees a merge takes at once.
constexpr uint32_t MTREE_MAX_MERGE = 8;
// A merge starts once this many trees (base included) are in the array.
constexpr uint32_t MTREE_MERGE_LEVELS = 4;

// ---------------------------------------------------------------- in memory

struct mtree_t {
    obj_t mt_obj;
    mtree_phys_t *mt_phys;
    btree_key_cmp_t mt_cmp;
    void *mt_owner;             // volume object or null
};

// Load parameters; create parameters begin with them (the cache hands the
// same argument to init-new and to init-loaded).
struct mtree_load_params_t {
    btree_key_cmp_t cmp;
    void *owner;
};
struct mtree_create_params_t {
    btree_key_cmp_t cmp;
    void *owner;
    uint32_t tree_flags;
    uint32_t node_size;
    uint32_t key_size;
    uint32_t val_size;
    uint32_t mt_flags;
};
static_assert(offsetof(mtree_create_params_t, cmp) == offsetof(mtree_load_params_t, cmp));
static_assert(offsetof(mtree_create_params_t, owner) == offsetof(mtree_load_params_t, owner));

// Modes of mtree_lookup_mode: numbered differently from the B-tree's.
enum mtree_lookup_mode_t : int {
    MTREE_LOOKUP_LT = 0,
    MTREE_LOOKUP_LE = 1,
    MTREE_LOOKUP_GE = 2,
    MTREE_LOOKUP_GT = 3,
};

struct mtree_iter_t {
    mtree_t *mi_tree;
    uint64_t mi_snap_xid;
    uint32_t mi_flags;          // BTREE_ITER_* flags
    uint32_t mi_key_cap;
    uint32_t mi_val_cap;
    int mi_error;
    void *mi_key;
    void *mi_val;
    uint32_t mi_key_len;
    uint32_t mi_val_len;
};

struct mtree_evict_state_t {
    uint32_t me_level;          // level entry to continue with
    bool me_have_buf;
    btree_evict_state_t me_btree;
};

// Largest key and value size the trees of a multi-level tree can hold.
uint32_t mtree_max_key(const mtree_t *mt);

// ---- class operations
int mtree_init_new(void *buf, uint32_t size, void *create_params);
int mtree_validate(obj_t *o, void *load_params);
int mtree_reap(obj_t *o, uint32_t mode, void *state, uint32_t state_size, uint64_t xid);
// The validation over a bare image of `size` bytes for a container block size.
int mtree_phys_validate(const mtree_phys_t *p, uint32_t size, uint32_t block_size);

// ---- objects
int mtree_create(void *owner, uint32_t mt_flags, uint32_t tree_flags, uint32_t subtype, uint32_t node_size,
                 uint32_t key_size, uint32_t val_size, btree_key_cmp_t cmp, uint64_t xid, mtree_t **out);
int mtree_get(void *owner, uint64_t oid, uint64_t snap_xid, uint32_t mt_flags, uint32_t get_flags, uint32_t subtype,
              btree_key_cmp_t cmp, uint64_t xid, mtree_t **out);
int mtree_delete(mtree_t *mt, uint64_t xid, uint64_t *reap_pos);
// Creates the changes tree when there is none; the caller holds the object's
// write lock and has prepared it for change.
int mtree_ephemeral_tree_get(mtree_t *mt, uint64_t xid, btree_node_t **out);

// ---- changes
int mtree_insert(mtree_t *mt, uint64_t snap_xid, const void *key, uint32_t klen, const void *val, uint32_t vlen,
                 uint64_t xid);
int mtree_update(mtree_t *mt, uint64_t snap_xid, const void *key, uint32_t klen, const void *val, uint32_t vlen,
                 uint64_t xid);
int mtree_remove(mtree_t *mt, uint64_t snap_xid, const void *key, uint32_t klen, uint64_t xid);
int mtree_insert_merge(mtree_t *mt, uint64_t snap_xid, const void *key, uint32_t klen, const void *val,
                       uint32_t vlen, uint64_t xid, btree_merge_cb_t cb, void *ctx);

// ---- reads
int mtree_lookup(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                 uint32_t *vlen, bool locked, bool *in_ephemeral);
int mtree_lookup_mode(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                      uint32_t *vlen, mtree_lookup_mode_t mode);
int mtree_lookup_eq(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                    uint32_t *vlen);
int mtree_lookup_lt(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                    uint32_t *vlen);
int mtree_lookup_le(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                    uint32_t *vlen);
int mtree_lookup_ge(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                    uint32_t *vlen);
int mtree_lookup_gt(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                    uint32_t *vlen);

int mtree_iterator_init(mtree_iter_t *it, mtree_t *mt, uint64_t snap_xid, uint32_t flags, void *key, uint32_t klen,
                        uint32_t kcap, void *val, uint32_t vcap);
int mtree_iterator_next(mtree_iter_t *it);
int mtree_iterator_done(mtree_iter_t *it);

// ---- counts and checks (of the base tree)
int mtree_levels(mtree_t *mt, uint32_t *count);
int mtree_node_count(mtree_t *mt, uint64_t *count);
// Blocks the tree occupies: its object and the nodes of its base and level
// trees (0 for an ephemeral part).
int mtree_block_count(mtree_t *mt, uint64_t *count);
int mtree_key_count(mtree_t *mt, uint64_t *count);
int mtree_entry_size_check(mtree_t *mt, uint32_t klen, uint32_t vlen);
void mtree_print(mtree_t *mt);
int mtree_check(mtree_t *mt, bool print, int print_level);
int mtree_check_recent_sanity(mtree_t *mt, uint64_t xid, btree_recent_cb_t cb, void *ctx);
int mtree_recent_sanity_callback(void *owner, void *ctx, uint64_t xid, const void *key, uint32_t klen,
                                 const void *val, uint32_t vlen);

// ---- storing, merging, checkpoints, eviction
// What the store decision reads: U (checkpoint blocks of persistent
// ephemeral objects), D (checkpoint data area blocks), M (minimum checkpoint
// blocks of the format), C (nodes of the changes tree).
struct mtree_store_inputs_t {
    uint64_t used;
    uint64_t data_blocks;
    uint64_t min_blocks;
    uint64_t changes_nodes;
};
// U, D and M of a container.
void nx_ephemeral_budget(nx_t *nx, uint64_t *used, uint64_t *data_blocks, uint64_t *min_blocks);
bool mtree_store_wanted(const mtree_store_inputs_t &in);

int mtree_check_ephemeral(mtree_t *mt, btree_node_t *eph, uint64_t xid);
int mtree_store_ephemeral(mtree_t *mt, btree_node_t *eph, uint64_t xid);
int mtree_merge(mtree_t *mt, int64_t budget, uint64_t xid);
int mtree_checkpoint_traverse(void *ctx, void *phase_ctx, mtree_t *mt, int phase);
int mtree_checkpoint_fixup(void *owner, mtree_t *mt, btree_key_cmp_t cmp);
int mtree_evict_state_init(mtree_t *mt, mtree_evict_state_t *st);
void mtree_evict_state_free(mtree_evict_state_t *st);
int mtree_evict_range(mtree_t *mt, mtree_evict_state_t *st, uint32_t *budget, uint64_t xid);

// Level entry i of the array (no bounds check beyond mt_max_levels).
inline uint64_t *mtree_level_array(mtree_t *mt)
{
    return reinterpret_cast<uint64_t *>(reinterpret_cast<uint8_t *>(mt->mt_phys) + MTREE_HDR_SIZE);
}
