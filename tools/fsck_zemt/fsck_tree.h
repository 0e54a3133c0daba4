// Read-only tree search: resolves keys in a B-tree or a multi-level tree by
// reading nodes straight from the device, checking each node's header before
// trusting it. Nothing here writes, prints or verifies a checksum.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "nx/nx.h"

// Node storage kinds of a tree description.
enum : uint32_t {
    TREE_NODE_PHYSICAL = 1,
    TREE_NODE_EPHEMERAL = 2,
    TREE_NODE_VIRTUAL = 3,
};

// Tree types.
enum : uint32_t {
    TREE_TYPE_BTREE = 2,
    TREE_TYPE_MTREE = 4,
};

// Match modes.
enum : int {
    TREE_LT = -2,
    TREE_LE = -1,
    TREE_EQ = 0,
    TREE_GE = 1,
    TREE_GT = 2,
};

// Expected level meaning "any" (used for roots).
constexpr uint32_t RO_ANY_LEVEL = 0xF00F;
// Value offsets with a meaning of their own.
constexpr uint16_t RO_VALUE_EMPTY = 0xFFFF;
constexpr uint16_t RO_VALUE_NONE = 0xFFFE;

struct fsck_search_ctx {
    dev_handle_t *dev;
    const nx_superblock_t *nx;
    const void *vsb;   // volume superblock whose object map is meant, or null
};

typedef int (*tree_key_compare_fn)(fsck_search_ctx *ctx, const void *a, uint32_t alen, const void *b,
                                   uint32_t blen, int *result);

struct tree_info {
    uint32_t storage_kind;
    uint32_t tree_type;
    uint32_t subtype;
    uint32_t node_size;
    uint32_t key_size;
    uint32_t val_size;
    uint64_t root_oid;
    tree_key_compare_fn compare;
};

void tree_info_init(tree_info *ti, uint32_t storage_kind, uint32_t tree_type, uint32_t subtype,
                    uint32_t node_size, uint32_t key_size, uint32_t val_size, uint64_t root_oid,
                    tree_key_compare_fn compare);
// Takes the storage word of an object header instead of a storage kind.
void tree_info_init_kind(tree_info *ti, uint32_t storage_word, uint32_t tree_type, uint32_t subtype,
                         uint32_t node_size, uint32_t key_size, uint32_t val_size, uint64_t root_oid,
                         tree_key_compare_fn compare);

int fsck_tree_lookup(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, const tree_info *ti,
                     uint64_t xid, int mode, void *key, uint32_t *key_len, uint32_t key_buf_size,
                     void *val, uint32_t *val_len);
int ro_btree_lookup(fsck_search_ctx *ctx, const tree_info *ti, uint64_t xid, int mode, void *key,
                    uint32_t *key_len, uint32_t key_buf_size, void *val, uint32_t *val_len);
int ro_btree_search(fsck_search_ctx *ctx, const tree_info *ti, uint64_t xid, int mode, void *key,
                    uint32_t *key_len, uint32_t key_buf_size, void *val, uint32_t *val_len);

// Node routines on a node in memory of ti->node_size bytes.
int ro_node_check(const tree_info *ti, const void *node, bool is_root, uint32_t expected_level);
int ro_node_find(fsck_search_ctx *ctx, const tree_info *ti, const void *node, const void *key,
                 uint32_t key_len, uint32_t *index, bool *found);
int ro_node_key(const tree_info *ti, const void *node, uint32_t index, const uint8_t **addr, uint32_t *len);
// A no-value entry gives *addr null and *len RO_VALUE_NONE.
int ro_node_value(const tree_info *ti, const void *node, uint32_t index, const uint8_t **addr, uint32_t *len);
int ro_node_child_oid(const tree_info *ti, const void *node, uint32_t index, uint64_t *oid);
