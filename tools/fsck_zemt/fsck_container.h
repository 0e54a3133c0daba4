// Checks of the container's own objects: block 0 and the checkpoints, the
// reaper and its reap lists, the space manager, the object maps, and the
// generic tree walker every tree check goes through.
#pragma once

#include <cstdint>
#include <cstdio>

#include "dev/dev.h"
#include "nx/checkpoint.h"
#include "nx/nx.h"
#include "tools/fsck_zemt/fsck_tree.h"
#include "tools/fsck_zemt/fsck_zemt.h"

struct space_verify_ctx;

// Size of the checker's copies of a container superblock.
constexpr uint32_t FSCK_NX_SB_COPY = 1352;

// ---- block 0 and checkpoints ----
int fsck_obj_phys(const void *obj, uint64_t max_xid, uint32_t exp_type, uint32_t exp_subtype, uint64_t paddr,
                  uint32_t size, uint32_t block_size, int record);
void *fsck_read_nx_sb(dev_handle_t *dev, int *error, int record);
int fsck_nx_sb(const nx_superblock_t *sb, fsck_options *o, int checkpoint);
bool xp_desc_area_sane(const nx_superblock_t *sb);
int fsck_find_checkpoint(dev_handle_t *dev, const nx_superblock_t *sb0, nx_superblock_t **out);
int fsck_read_checkpoint_map(dev_handle_t *dev, const nx_superblock_t *cp);
int fsck_checkpoint_map(const nx_superblock_t *cp, const void *map, uint64_t paddr, int is_last);
int fsck_checkpoint_sb_agrees(const nx_superblock_t *sb0, const nx_superblock_t *cp, int order);
void hexdump(const void *buf, size_t len);
void hexdump_to(FILE *f, const void *buf, size_t len);

// ---- reaper and space manager ----
void *fsck_read_reaper(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb);
int fsck_reaper(dev_handle_t *dev, const nx_superblock_t *nx, const void *reaper);
void *fsck_read_spaceman(dev_handle_t *dev, const nx_superblock_t *nx, uint32_t *size);
int fsck_spaceman(const nx_superblock_t *nx, const void *sm, uint32_t size);

// ---- trees ----
// Deepest tree the walker descends into, counted from the root.
constexpr uint32_t FSCK_BTREE_MAX_DEPTH = 64;
// "No expected flags" for fsck_btree.
constexpr uint32_t FSCK_ANY_FLAGS = 0xFFFFFFFFu;

// Walk state of one B-tree.
struct btree_walk_state {
    uint32_t flags = 0, node_size = 0, key_size = 0, val_size = 0;
    uint32_t longest_key = 0, longest_val = 0;
    uint64_t key_count = 0, node_count = 0;
};

// Range kinds of btree_range_check.
enum : uint32_t {
    BTR_TABLE = 0,
    BTR_KEY = 1,
    BTR_VALUE = 2,
    BTR_KEY_FREE = 3,
    BTR_VAL_FREE = 4,
    BTR_FREE_SPACE = 5,
};

struct btree_range {
    uint16_t off, len;
};
struct btree_occupied;

int fsck_mtree(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, uint32_t storage, uint64_t oid,
               uint64_t xid, uint32_t tree_type, uint32_t subtype, tree_key_compare_fn cmp, fsck_record_cb cb,
               void *rctx, uint32_t exp_node_size, uint32_t exp_key_size, uint32_t exp_val_size,
               uint64_t *out_key_count, int record, space_verify_ctx *sv);
int fsck_btree(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, uint32_t storage, uint64_t oid,
               uint64_t xid, uint32_t subtype, tree_key_compare_fn cmp, fsck_record_cb cb, void *rctx,
               uint32_t exp_flags, uint32_t exp_node_size, uint32_t exp_key_size, uint32_t exp_val_size,
               uint64_t *out_key_count, int record, space_verify_ctx *sv);
// Layout of one node of node_size bytes (the walk state's); oid for messages.
int fsck_btree_node(const void *node, btree_walk_state *st, uint64_t oid);
int btree_range_check(const void *node, const btree_walk_state *st, btree_range r, uint32_t kind,
                      btree_occupied *occ);
// Entry i of a checked node: key and value (value null with length
// RO_VALUE_NONE for the no-value marker, length 0 for an absent value).
int btree_entry_get(const void *node, const btree_walk_state *st, uint32_t i, const uint8_t **key, uint32_t *klen,
                    const uint8_t **val, uint32_t *vlen);

// ---- object maps ----
int fsck_omap(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb);
int fsck_omap_entry(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, const void *key, uint32_t klen,
                    void *val, uint32_t vlen, void *ctx, int *changed);
int fsck_omap_snapshots(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, uint64_t *count);
int fsck_omap_snapshot(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, const void *key,
                       uint32_t klen, void *val, uint32_t vlen, void *ctx, int *changed);
int snapshot_xid_compare(fsck_search_ctx *ctx, const void *a, uint32_t alen, const void *b, uint32_t blen,
                         int *result);
