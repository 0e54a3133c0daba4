// Shared by the object map's source files only.
#pragma once

#include "nx/omap.h"
#include "nx/tree.h"

namespace omap_detail {

// Preparing the owner for change, and marking it dirty, in a transaction.
int owner_modify(void *owner, uint64_t xid);
int owner_dirty(void *owner, uint64_t xid);
// The map's owner: its volume or the container.
void *map_owner(omap_t *om);
uint64_t blocks_for(nx_t *nx, uint32_t size);
// Trees of a map; a relocated root is stored back and the map dirtied.
int get_mapping_tree(omap_t *om, bool modify, uint64_t xid, tree_t **out);
int get_snapshot_tree(omap_t *om, bool modify, uint64_t xid, tree_t **out);
// Creates either tree of a map from its type word in the map's header.
int create_tree(void *owner, uint32_t type, uint32_t subtype, uint32_t key_size, uint32_t val_size,
                btree_key_cmp_t cmp, uint64_t xid, tree_t **out);
// mode: 0 exact, 1 at or below, 2 below, 3 at or above, 4 above.
int lookup(tree_t *t, int mode, omap_key_t *k, omap_val_t *v);
int snap_lookup(tree_t *t, int mode, uint64_t *k, omap_snapshot_t *v);
int class_row(obj_class_t *row);

} // namespace omap_detail
