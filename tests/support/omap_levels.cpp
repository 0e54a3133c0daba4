/*
 * Writes a map's pending ephemeral changes into its multi-level tree within an open transaction,
 * first making the map record follow the tree if it moved.
 */
#include "tests/support/omap_levels.h"

#include "nx/core_errors.h"
#include "nx/omap.h"
#include "nx/tree.h"

namespace zemt_test {

int omap_store_changes(void *owner, uint64_t xid, uint32_t *level_count)
{
    omap_t *om = nullptr;
    int err = omap_get(owner, OMAP_GET_MODIFY, xid, &om);
    if (err)
        return err;
    omap_phys_t *p = om->om_phys;
    tree_t *t = nullptr;
    if ((p->om_tree_type & OBJ_TYPE_MASK) != OBJ_TYPE_MTREE)
        err = ZE_EINVAL;
    else
        err = tree_get(owner, p->om_tree_type, p->om_tree_oid, 0, 0, BTREE_GET_MODIFY, OBJ_SUBTYPE_OMAP,
                       omap_key_compare, xid, &t);
    // A physical tree moves when prepared for change; the map follows it.
    if (!err && obj_oid(t) != p->om_tree_oid) {
        p->om_tree_oid = obj_oid(t);
        err = obj_dirty(&om->om_obj, xid, 0);
    }
    if (!err)
        err = tree_store_ephemeral(t, xid);
    // Read after the store, so it describes the resulting tree; on failure the caller's value
    // stays untouched.
    if (!err)
        *level_count = reinterpret_cast<mtree_t *>(t)->mt_phys->mt_level_count;
    // Depends on t, not err: a later step may have failed with the tree still held.
    if (t)
        obj_release(t);
    omap_put(om);
    return err;
}

} // namespace zemt_test
