// B-tree: node format, in-node space management, search, insertion,
// removal and whole-tree operations.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "nx/obj/obj.h"
#include "nx/obj/obj_cache.h"

static_assert(std::endian::native == std::endian::little,
              "on-disk structures are read in place on little-endian hosts");

// ---------------------------------------------------------------- on disk

enum : uint16_t {
    BTNODE_ROOT = 0x0001,
    BTNODE_LEAF = 0x0002,
    // Table entries are btn_toc_fixed_t, without lengths. The checker rejects this flag when the
    // tree's key size is 0, and on a leaf also when the value size is 0.
    BTNODE_FIXED_KV_SIZE = 0x0004,
    // While this is set, the checker accepts slots whose key offset is BTOFF_INVALID and skips the
    // test that compares the key count with the key bytes, because empty slots take no key space.
    BTNODE_CHECK_KOFF_INVAL = 0x8000, // in memory only: slots without data
};

enum : uint32_t {
    BTREE_UINT64_KEYS = 0x01,
    BTREE_SEQUENTIAL_INSERT = 0x02,
    // A leaf of such a tree may use the variable table form even though key and value sizes are
    // both fixed. Without the flag the checker reports that combination.
    BTREE_ALLOW_GHOSTS = 0x04,
    BTREE_EPHEMERAL = 0x08,
    BTREE_PHYSICAL = 0x10,
    BTREE_NONPERSISTENT = 0x20,
    BTREE_KV_NONALIGNED = 0x40,
    // Selects the storage bits of bt_flags: 0x08 | 0x10 | 0x20 = 0x38.
    BTREE_STORAGE_MASK = BTREE_EPHEMERAL | BTREE_PHYSICAL | BTREE_NONPERSISTENT,
};

constexpr uint32_t BTREE_OBJ_TYPE_ROOT = 2;
constexpr uint32_t BTREE_OBJ_TYPE_NODE = 3;
constexpr uint16_t BTREE_ANY_LEVEL = 0xf00f;
// One marker with three uses: a key offset for an empty slot, a value offset for a missing value,
// and the end of a free list. A real offset must therefore stay below the two marker values.
constexpr uint16_t BTOFF_INVALID = 0xffff;   // no value / empty slot / end of list
constexpr uint16_t BTOFF_GHOST = 0xfffe;     // ghost value
// Stands in the length field of a ghost value. It is a marker and not a byte count, so code that
// sums or compares lengths must treat it as 0.
constexpr uint16_t BTREE_GHOST_LEN = 0xfffe;
// 32 bytes of object header, 8 for flags, level and key count, and four 4-byte locations: 32 + 8 +
// 16 = 56. The table of contents starts right after it.
constexpr uint32_t BTREE_NODE_HDR = 56;
constexpr uint32_t BTREE_INFO_SIZE = 40;

// The base of off depends on the field that holds it. Free space and the key free list count
// forward from the start of the key area, while the value free list counts backward from the end
// of the value area.
struct btn_loc_t {
    uint16_t off;
    uint16_t len;
};
static_assert(sizeof(btn_loc_t) == 4);

// After the header come the table, the keys, the free space and the values, in that order. With
// 4000 usable bytes, a 64-byte table and free space at offset 500 with length 3000, the keys own
// bytes 0 to 499 of the remaining 3936 and the values own the last 436.
struct btree_node_phys_t {
    obj_phys_t btn_o;
    uint16_t btn_flags;
    uint16_t btn_level;
    uint32_t btn_nkeys;
    // The offset must be 0, and the key area begins where this length ends, so resizing the table
    // moves the base of the key offsets.
    btn_loc_t btn_table_space;
    btn_loc_t btn_free_space;
    // off is the first fragment, or BTOFF_INVALID for an empty list. len is a byte total for the
    // list, not the size of that first fragment, and the listed fragments may not add up to more
    // than it.
    btn_loc_t btn_key_free_list;
    btn_loc_t btn_val_free_list;
    // uint8_t btn_data[];
};
static_assert(sizeof(btree_node_phys_t) == BTREE_NODE_HDR);
static_assert(offsetof(btree_node_phys_t, btn_flags) == 32);
static_assert(offsetof(btree_node_phys_t, btn_level) == 34);
static_assert(offsetof(btree_node_phys_t, btn_nkeys) == 36);
static_assert(offsetof(btree_node_phys_t, btn_table_space) == 40);
static_assert(offsetof(btree_node_phys_t, btn_free_space) == 44);
static_assert(offsetof(btree_node_phys_t, btn_key_free_list) == 48);
static_assert(offsetof(btree_node_phys_t, btn_val_free_list) == 52);

// A key or value size of 0 means that the size varies per entry.
struct btree_info_fixed_t {
    uint32_t bt_flags;
    uint32_t bt_node_size;
    uint32_t bt_key_size;
    uint32_t bt_val_size;
};
static_assert(sizeof(btree_info_fixed_t) == 16);

struct btree_info_t {
    btree_info_fixed_t bt_fixed;
    // Upper limit for key lengths in leaves, with bt_longest_val as its counterpart for values.
    // The checker reports a longer entry, so an insertion has to raise these before or together
    // with the entry it adds.
    uint32_t bt_longest_key;
    uint32_t bt_longest_val;
    // Counts leaf entries, not index entries. btree_check compares it with the leaf entries it has
    // counted.
    uint64_t bt_key_count;
    uint64_t bt_node_count;
};
static_assert(sizeof(btree_info_t) == BTREE_INFO_SIZE);
static_assert(offsetof(btree_info_t, bt_longest_key) == 16);
static_assert(offsetof(btree_info_t, bt_longest_val) == 20);
static_assert(offsetof(btree_info_t, bt_key_count) == 24);
static_assert(offsetof(btree_info_t, bt_node_count) == 32);

// Offsets without lengths: the sizes have to come from the tree parameters. k counts forward from
// the key area start and v backward from the value area end.
struct btn_toc_fixed_t {
    uint16_t k;
    uint16_t v;
};
static_assert(sizeof(btn_toc_fixed_t) == 4);

// At 8 bytes per entry, the 64-byte minimum table of a variable-size node holds 8 entries.
struct btn_toc_var_t {
    uint16_t k_off;
    uint16_t k_len;
    uint16_t v_off;
    uint16_t v_len;
};
static_assert(sizeof(btn_toc_var_t) == 8);

// Lives inside the freed bytes themselves, so a fragment needs at least 4 bytes to be listed. next
// uses the same base as the list head, and len includes these 4 bytes.
struct free_list_entry_t {
    uint16_t next;
    uint16_t len;
};
static_assert(sizeof(free_list_entry_t) == 4);

// ---------------------------------------------------------------- in memory

// (owner, key a, length a, key b, length b, out result) -> error code.
using btree_key_cmp_t = int (*)(void *owner, const void *a, uint32_t alen,
                                const void *b, uint32_t blen, int *result);

struct btree_node_t {
    // Being first, it shares the node's address, so an obj_t pointer such as btree_node_loaded
    // receives can be turned back into the node.
    obj_t bn_obj;                 // generic cached-object part, first
    // With a null owner, btree_check_recent_sanity passes the container object of the root's cache
    // to its callback instead.
    void *bn_owner;               // volume object, or null for container trees
    btree_info_fixed_t bn_fixed;  // tree parameters
    // The order comes back through result and the return value is an error code, so a failed
    // comparison must be handled before result is used.
    btree_key_cmp_t bn_cmp;
    btree_node_phys_t *bn_phys;   // node image
    // Code that reads the longest lengths must allow for null. btree_check refuses a node without
    // it.
    btree_info_t *bn_info;        // root footer, or null
    uint32_t bn_size;             // node size in bytes
};

// Load parameters: what a node read from disk is expected to be.
struct btree_load_params_t {
    btree_info_fixed_t fixed;
    btree_key_cmp_t cmp;
    uint16_t level; // BTREE_ANY_LEVEL for any
};

// Create parameters begin with the load parameters: the cache hands the same
// argument to init-new and to init-loaded.
struct btree_create_params_t {
    btree_info_fixed_t fixed;
    btree_key_cmp_t cmp;
    uint16_t level;
    uint16_t flags; // BTNODE_ROOT | BTNODE_LEAF
};
// fixed opens both structures at offset 0, so these two checks cover the rest of the shared
// prefix.
static_assert(offsetof(btree_create_params_t, cmp) == offsetof(btree_load_params_t, cmp));
static_assert(offsetof(btree_create_params_t, level) == offsetof(btree_load_params_t, level));

// Get flags of btree_node_get.
enum : uint32_t {
    BTREE_GET_MODIFY = 0x1,
    BTREE_GET_LOCK = 0x2,
};

// Lookup modes of btree_lookup.
enum btree_lookup_mode_t : int {
    BTREE_LOOKUP_EQ = 0,
    BTREE_LOOKUP_LE = 1,
    BTREE_LOOKUP_LT = 2,
    BTREE_LOOKUP_GE = 3,
    BTREE_LOOKUP_GT = 4,
};

// Iterator start flags.
enum : uint32_t {
    BTREE_ITER_FINISHED = 0x1,
    BTREE_ITER_START_LE = 0x2,
    BTREE_ITER_START_AFTER = 0x4,
};

// Keeps pointers to the key and value buffers and their capacities, so those buffers must outlive
// the iteration.
struct btree_iter_t {
    btree_node_t *bi_tree;
    uint64_t bi_snap_xid;
    uint32_t bi_flags;
    uint32_t bi_key_cap;
    uint32_t bi_val_cap;
    int bi_error;
    void *bi_key;
    void *bi_val;
    uint32_t bi_key_len;
    uint32_t bi_val_len;
    uint64_t *bi_hint;
    // If bi_hint points here, the iterator must not be copied by value: the copy's pointer would
    // still lead into the original.
    uint64_t bi_hint_slot; // used when the caller gives no hint slot
};

// ------------------------------------------------ node format and object

int btree_node_init(void *buf, uint32_t size, void *create_params);
int btree_node_loaded(obj_t *o, void *load_params);
// p may be null, as when btree_node_debug_stats has no expectations to pass.
int btree_node_sanity(btree_node_t *n, const btree_load_params_t *p);
int btree_node_reap(obj_t *o, uint32_t mode, void *state, uint32_t state_size, uint64_t xid);

int btree_node_create(void *owner, uint32_t subtype, const btree_create_params_t *p,
                      uint16_t node_flags, uint16_t level, uint64_t xid, btree_node_t **out);
// level is what the child should have, one less than its parent: the checker asks for level 1
// below a level 2 node. A node obtained with BTREE_GET_LOCK goes back through btree_node_put with
// the matching lock kind.
int btree_node_get(btree_node_t *root, uint64_t child_oid, uint64_t snap_xid, uint32_t get_flags,
                   uint16_t level, uint64_t xid, btree_node_t **out);
int btree_node_get_by_oid(void *owner, uint64_t oid, uint32_t type_flags, uint32_t subtype,
                          uint32_t size, const btree_load_params_t *p, uint64_t snap_xid,
                          uint32_t get_flags, uint64_t xid, btree_node_t **out);
// Gives back the lock and a reference together. A root that was locked without obj_retain must be
// unlocked instead, or its reference count would drop by one too many.
void btree_node_put(btree_node_t *n, int lock_kind);
int btree_node_dirty(btree_node_t *n, uint64_t xid);

// Hands out a pointer, not a copy. Callers that need the key after moving on to another node copy
// it, as btree_node_check does for its bounds.
int btree_node_get_key(btree_node_t *n, int index, const void **key, uint32_t *len);
int btree_node_get_val(btree_node_t *n, int index, const void **val, uint32_t *len);
// An id of 0 can come back with success, so callers test for it before loading the child.
int btree_node_child_id(btree_node_t *n, int index, uint64_t *oid);
int btree_key_val_fits(btree_node_t *root, uint32_t klen, uint32_t vlen);

uint32_t btree_node_toc_entry_size(const btree_node_t *n);
uint16_t btree_node_key_off(const btree_node_t *n, uint32_t index);
uint16_t btree_node_key_len(const btree_node_t *n, uint32_t index);
uint16_t btree_node_val_off(const btree_node_t *n, uint32_t index);
uint16_t btree_node_val_len(const btree_node_t *n, uint32_t index);

// Sets up a node object over a bare image outside any cache (tools, tests,
// fuzzing). type is 2 for a root, 3 otherwise.
int btree_node_attach_buffer(btree_node_t *n, void *buf, uint32_t size, uint32_t type,
                             const btree_load_params_t *p);

// ------------------------------------------------ in-node space

enum btree_area_t { BTREE_AREA_KEY = 0, BTREE_AREA_VAL = 1 };

bool btree_node_has_room(btree_node_t *n, int count, const uint32_t *klens, const uint32_t *vlens,
                         uint32_t extra_k, uint32_t extra_v, int32_t *toc_growth);
bool btree_node_underfull(btree_node_t *n);
uint32_t btree_node_free_space(btree_node_t *n);
uint32_t btree_node_longest_key(btree_node_t *n);
// Returns a number of entries, not bytes: btree_print_node multiplies it by the entry size before
// comparing it with the table length.
uint32_t btree_node_toc_needed(btree_node_t *n, uint32_t more);
int btree_node_insert_internal(btree_node_t *n, int index, const void *key, uint32_t klen,
                               const void *val, uint32_t vlen, uint64_t xid);
int btree_node_entry_update(btree_node_t *n, int index, const void *key, uint32_t klen,
                            const void *val, uint32_t vlen, uint64_t xid);
int btree_node_key_update(btree_node_t *n, int index, const void *key, uint32_t klen, uint64_t xid);
int btree_node_val_update(btree_node_t *n, int index, const void *val, uint32_t vlen, uint64_t xid);
int btree_node_insert(btree_node_t *n, const void *key, uint32_t klen, const void *val,
                      uint32_t vlen, uint64_t xid, int *index, bool *existed);
int btree_node_remove_entry(btree_node_t *n, int index, bool keep_root, uint64_t xid);
int bt_move_entries(btree_node_t *a, btree_node_t *b, int count, uint64_t xid);
int btree_node_compact(btree_node_t *n, uint32_t extra, uint64_t xid);

int btree_node_free_region(btree_node_t *n, btree_area_t area, uint16_t off, uint32_t len);
// The list is singly linked, so unlinking needs the fragment before the one found. prev and found
// are meant for btree_node_free_list_take and go stale once the list changes.
int btree_node_free_list_find(btree_node_t *n, btree_area_t area, uint32_t len, uint16_t *prev,
                              uint16_t *found);
int btree_node_free_list_take(btree_node_t *n, btree_area_t area, uint32_t len, uint16_t prev,
                              uint16_t found);
int btree_node_alloc_free_space(btree_node_t *n, btree_area_t area, uint32_t len, uint16_t *off);
int btree_node_alloc(btree_node_t *n, btree_area_t area, uint32_t len, uint16_t *off);
int btree_node_toc_resize(btree_node_t *n, uint32_t new_len);
void btree_node_toc_shift(btree_node_t *n, uint32_t index, int distance);
// Bits of the which argument, so a key location can be rewritten without touching the value
// location, or both can be set with 3.
enum : uint32_t { BTREE_TOC_KEY = 1, BTREE_TOC_VAL = 2 };
void btree_node_toc_set(btree_node_t *n, uint32_t index, uint32_t which, uint16_t koff,
                        uint16_t klen, uint16_t voff, uint16_t vlen);

// ------------------------------------------------ search

int btree_node_search(btree_node_t *n, const void *key, uint32_t klen, int *index, bool *found);
int btree_node_search_index(btree_node_t *n, const void *key, uint32_t klen, int *index, bool *found);
int btree_lookup(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap,
                 void *val, uint32_t *vlen, btree_lookup_mode_t mode, uint64_t *hint);
int btree_lookup_eq(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap,
                    void *val, uint32_t *vlen, uint64_t *hint);
int btree_lookup_le(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap,
                    void *val, uint32_t *vlen, uint64_t *hint);
int btree_lookup_lt(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap,
                    void *val, uint32_t *vlen, uint64_t *hint);
int btree_lookup_ge(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap,
                    void *val, uint32_t *vlen, uint64_t *hint);
int btree_lookup_gt(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap,
                    void *val, uint32_t *vlen, uint64_t *hint);
int btree_lookup_first(btree_node_t *root, uint64_t snap_xid, void *key, uint32_t *klen,
                       void *val, uint32_t *vlen);
int btree_iter_init(btree_iter_t *it, btree_node_t *root, uint64_t snap_xid, uint32_t flags,
                    void *key, uint32_t klen, uint32_t kcap, void *val, uint32_t vcap,
                    uint64_t *hint);
int btree_iter_start(btree_iter_t *it, btree_node_t *root, uint64_t snap_xid, uint32_t flags,
                     void *key, uint32_t klen, uint32_t kcap, void *val, uint32_t vcap);
int btree_iter_next(btree_iter_t *it);
int btree_iter_done(btree_iter_t *it);

// ------------------------------------------------ insertion and update

int bt_insert(btree_node_t *root, uint64_t snap_xid, const void *key, uint32_t klen,
              const void *val, uint32_t vlen, uint64_t xid);
int bt_shift_or_split(btree_node_t *root, btree_node_t *parent, int pindex, btree_node_t *node,
                      int ins_index, const void *key, uint32_t klen, int count,
                      const uint32_t *klens, const uint32_t *vlens, uint32_t extra,
                      uint64_t snap_xid, uint64_t xid, btree_node_t **target);
int btree_update(btree_node_t *root, uint64_t snap_xid, const void *key, uint32_t klen,
                 const void *val, uint32_t vlen, uint64_t xid);
using btree_merge_cb_t = int (*)(void *ctx, void *stored_key, const void *key, uint32_t klen,
                                 void *stored_val, const void *val, uint32_t stored_vlen);
int btree_update_with_callback(btree_node_t *root, uint64_t snap_xid, const void *key,
                               uint32_t klen, const void *val, uint32_t vlen, uint64_t xid,
                               btree_merge_cb_t cb, void *ctx);

// ------------------------------------------------ removal

int bt_remove(btree_node_t *root, uint64_t snap_xid, const void *key, uint32_t klen, uint64_t xid);
// Returns nothing, so a caller cannot learn from it whether a merge took place or failed.
void bt_merge_nodes(btree_node_t *root, btree_node_t *parent, int pindex, btree_node_t *node,
                    int path_index, btree_node_t *below, uint64_t snap_xid, uint64_t xid);

// ------------------------------------------------ whole trees

int btree_create(void *owner, uint32_t flags, uint32_t subtype, uint32_t node_size,
                 uint32_t key_size, uint32_t val_size, btree_key_cmp_t cmp, uint64_t xid,
                 btree_node_t **out);
int btree_get(void *owner, uint64_t oid, uint64_t snap_xid, uint32_t flags, uint32_t get_flags,
              uint32_t subtype, btree_key_cmp_t cmp, uint64_t xid, btree_node_t **out);
int btree_attach(void *owner, btree_node_t *root, btree_key_cmp_t cmp);
int btree_node_copy(btree_node_t *root, btree_node_t *node, uint32_t new_storage, uint64_t xid,
                    btree_node_t **out);
int btree_copy(btree_node_t *root, uint32_t new_storage, uint64_t xid, btree_node_t **out);
int btree_delete(btree_node_t *root, uint64_t xid, uint64_t *reap_pos);
int btree_checkpoint_traverse(void *ctx, btree_node_t *root, int phase);
int btree_levels(btree_node_t *root, uint32_t *count);
int btree_node_count(btree_node_t *root, uint64_t *count);
int btree_key_count(btree_node_t *root, uint64_t *count);

// Owns a key buffer with its capacity and the length in use. Pair each btree_evict_state_init with
// btree_evict_state_free.
struct btree_evict_state_t {
    void *es_key;
    uint32_t es_key_cap;
    uint32_t es_key_len;
};
int btree_evict_state_init(btree_node_t *root, btree_evict_state_t *st);
void btree_evict_state_free(btree_evict_state_t *st);
int btree_evict_range(btree_node_t *root, btree_evict_state_t *st, uint32_t *budget, uint64_t xid);

// Statistics of a check; 64-bit sums, in memory only.
struct btree_stats_t {
    uint32_t index_nodes;
    uint32_t leaf_nodes;
    uint32_t max_depth;
    uint32_t index_entries;
    uint32_t leaf_entries;
    // Nodes per fill level: entries 0 to 4 are steps of 20 percent and entry 5 is full. Each node
    // counts here and in either usage_index or usage_leaf.
    uint32_t usage_all[6];
    uint32_t usage_index[6];
    uint32_t usage_leaf[6];
    uint64_t capacity_all, used_all;
    uint64_t capacity_index, used_index;
    uint64_t capacity_leaf, used_leaf;
    uint64_t key_bytes, val_bytes;
    // Leaf key lengths relative to the tree's longest key, in the same six steps; val_hist does
    // this for values, with a ghost counted as length 0.
    uint32_t key_hist[6];
    uint32_t val_hist[6];
    uint32_t max_key, max_val;
};

// Process-wide counts of structural work, for diagnostics and benchmarks.
struct btree_op_counters_t {
    uint64_t splits;       // new nodes made by splits (root splits included)
    uint64_t shifts;       // room made in an existing right sibling
    uint64_t compactions;
    uint64_t merges;       // merges with a right sibling that moved entries
    uint64_t collapses;    // roots that absorbed their only child
};
// Returns a copy, so the work done by one operation is the difference between two calls. A reset
// in between, by other code in the process, spoils that difference.
btree_op_counters_t btree_op_counters();
void btree_op_counters_reset();

// Takes the read lock on the root itself. Statistics are printed when print is true and
// print_level is nonzero; level 2 adds sizes and level 4 the histograms.
int btree_check(btree_node_t *root, bool print, int print_level);
// The caller holds node locked and keeps it afterwards. depth is 1 for the root, and bound is an
// exclusive upper limit for the keys, or null for none.
int btree_node_check(btree_node_t *root, btree_node_t *parent, int pindex, btree_node_t *node,
                     uint32_t depth, const void *bound, uint32_t bound_len, btree_stats_t *stats,
                     bool no_recurse);
int btree_node_debug_stats(btree_node_t *root, btree_node_t *node, uint32_t depth,
                           btree_stats_t *stats);
void btree_print_stats(btree_node_t *root, const btree_stats_t *stats, int level);
void btree_print_capacity(const btree_stats_t *stats);
using btree_recent_cb_t = int (*)(void *owner, void *ctx, uint64_t xid, const void *key,
                                  uint32_t klen, const void *val, uint32_t vlen);
// Visits entries in leaves whose object xid is greater than xid. A nonzero result from the
// callback stops the walk and is returned.
int btree_check_recent_sanity(btree_node_t *root, uint64_t xid, btree_recent_cb_t cb, void *ctx);
void btree_print(btree_node_t *root);
void btree_print_node(btree_node_t *n);
void btree_print_node_keys(btree_node_t *n);
