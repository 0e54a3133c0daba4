// Tests of multi-level object maps: turning the changes a map's tree keeps in
// the checkpoint into a level tree of the map's own storage, on demand.
#pragma once

#include <cstdint>

namespace zemt_test {

// In the open transaction xid: stores the ephemeral changes tree of the
// owner's (container or volume) multi-level mapping tree as its newest
// level; *level_count is the tree's level count afterwards, base included.
// 22 when the mapping tree is not a multi-level tree.
int omap_store_changes(void *owner, uint64_t xid, uint32_t *level_count);

} // namespace zemt_test
