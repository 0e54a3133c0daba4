// Snapshots of an object map: creating, deleting and finding them,
// reverting a map to one, and moving a map's mappings and nodes out of the
// container's blocked-out range.
#pragma once

#include <cstdint>

#include "nx/omap.h"
#include "nx/tree.h"

int omap_snapshot_create(void *owner, uint64_t *xid);
int _omap_snapshot_create(void *owner, omap_t *om, uint64_t xid);
int omap_snapshot_delete(void *owner, uint64_t snap_xid, uint64_t xid, uint64_t *reap_id);
int _omap_snapshot_delete(void *owner, uint64_t snap_xid, uint64_t xid, int revert, uint64_t *reap_id);
int omap_find_next_snapshot_xid(void *owner, uint64_t xid, uint64_t *out);
int omap_revert_to_snapshot(void *owner, uint64_t snap_xid, uint64_t *xid, uint64_t *reap_id);

int omap_evict_state_init(void *owner, tree_evict_state_t *st);
void omap_evict_state_free(tree_evict_state_t *st);
int omap_evict_range(void *owner, tree_evict_state_t *st, uint32_t *count, uint64_t xid);
// cursor: 16 bytes, an omap key; *budget in: the limit, out: objects moved.
int omap_evict_range_mappings(void *owner, void *cursor, uint32_t *budget, uint64_t xid);
