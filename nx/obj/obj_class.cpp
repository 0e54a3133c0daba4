// The constant object class table. Rows of types whose operations live in
// other modules name those operations here once the modules provide them.
#include "nx/btree.h"
#include "nx/mtree.h"
#include "nx/tree.h"
#include "nx/nx.h"
#include "nx/obj/obj.h"
#include "nx/omap.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/zemt.h"

namespace {

// In-memory size for types that keep nothing beyond the common obj_t.
constexpr uint32_t kGeneric = sizeof(obj_t);

// There is no row for OBJ_TYPE_BTREE, because a tree root shares the node row and obj_class_lookup
// patches the type. The two reap rows carry OBJ_EPHEMERAL in their type, so a row's type must be
// masked before it is compared.
const obj_class_t kClasses[] = {
    // type                  subtype size  in-memory       init-new     init-loaded     destroy     reap
    {OBJ_TYPE_NX_SUPERBLOCK, 0, 4096, sizeof(nx_t), nx_init_new, nx_init_loaded, nx_destroy, nullptr},
    {OBJ_TYPE_BTREE_NODE, 0, 4096, sizeof(btree_node_t), btree_node_init, btree_node_loaded, nullptr, btree_node_reap},
    {OBJ_TYPE_MTREE, 0, 4096, sizeof(mtree_t), mtree_init_new, mtree_validate, nullptr, mtree_reap},
    {OBJ_TYPE_SPACEMAN, 0, 4096, sizeof(spaceman_t), spaceman_phys_init, spaceman_init, spaceman_fini, nullptr},
    {OBJ_TYPE_SPACEMAN_CAB, 0, 4096, kGeneric, nullptr, spaceman_cab_check, nullptr, nullptr},
    {OBJ_TYPE_SPACEMAN_CIB, 0, 4096, kGeneric, nullptr, spaceman_cib_check, nullptr, nullptr},
    {OBJ_TYPE_OMAP, 0, 4096, sizeof(omap_t), omap_phys_init, omap_init, omap_fini, omap_reap},
    {OBJ_TYPE_FS, 0, 4096, sizeof(zemt_t), zemt_fs_init, zemt_fs_ctor, zemt_fs_dtor, zemt_reap},
    {OBJ_TYPE_NX_REAPER | OBJ_EPHEMERAL, 0, 4096, sizeof(nx_reaper_t), nx_reaper_init_new, nx_reaper_validate, nullptr, nullptr},
    {OBJ_TYPE_NX_REAP_LIST | OBJ_EPHEMERAL, 0, 4096, kGeneric, nx_reap_list_init_new, nx_reap_list_validate, nullptr, nullptr},
};

// `type` must already be masked, since only the row's side is masked here. The subtype column
// takes no part in the match.
const obj_class_t *find_row(uint32_t type)
{
    for (const obj_class_t &c : kClasses)
        if ((c.oc_type & OBJ_TYPE_MASK) == type)
            return &c;
    return nullptr;
}

} // namespace

int obj_class_lookup(uint32_t type_flags, uint32_t *type_inout, obj_class_t *out)
{
    uint32_t type = type_flags & OBJ_TYPE_MASK;
    const obj_class_t *row = find_row(type == OBJ_TYPE_BTREE ? OBJ_TYPE_BTREE_NODE : type);
    // An unknown type leaves both `out` and `type_inout` untouched.
    if (!row)
        return ZE_EINVAL;
    *out = *row;
    // The patch goes into the caller's copy, so the shared row still says node.
    if (type == OBJ_TYPE_BTREE)
        out->oc_type = (out->oc_type & OBJ_FLAGS_MASK) | OBJ_TYPE_BTREE;
    // Flags from the request and from the row are merged. Asking for a plain OBJ_TYPE_NX_REAPER
    // therefore gives back the type with OBJ_EPHEMERAL set.
    if (type_inout)
        *type_inout = (type_flags & OBJ_FLAGS_MASK) | out->oc_type;
    return 0;
}

// Looks at the type alone and ignores the flags. Tree roots and nodes answer false here, although
// obj_checkpoint_traverse_by_type has cases for them.
bool obj_type_needs_traverse(uint32_t type)
{
    switch (type & OBJ_TYPE_MASK) {
    case OBJ_TYPE_NX_SUPERBLOCK:
    case OBJ_TYPE_MTREE:
    case OBJ_TYPE_SPACEMAN:
    case OBJ_TYPE_OMAP:
    case OBJ_TYPE_FS:
        return true;
    default:
        return false;
    }
}

bool obj_kind_needs_traverse(uint32_t type_flags)
{
    // The flag is tested on the unmasked value, because obj_type_needs_traverse masks it away.
    // This is how the reaper and reap list types answer true.
    return (type_flags & OBJ_EPHEMERAL) || obj_type_needs_traverse(type_flags);
}

// Types without checkpoint operations answer 22.
int obj_checkpoint_traverse_by_type(nx_t *nx, int phase, obj_t *o, void *arg)
{
    // The casts below rely on obj_t being at the start of each in-memory type.
    switch (obj_type(o)) {
    case OBJ_TYPE_BTREE:
        return btree_checkpoint_traverse(arg, reinterpret_cast<btree_node_t *>(o), phase);
    case OBJ_TYPE_BTREE_NODE:
        return 0; // walked from its root
    case OBJ_TYPE_OMAP:
        return omap_checkpoint_traverse(nx, arg, reinterpret_cast<omap_t *>(o), phase);
    case OBJ_TYPE_MTREE:
        return mtree_checkpoint_traverse(arg, nullptr, reinterpret_cast<mtree_t *>(o), phase);
    case OBJ_TYPE_FS:
        return zemt_checkpoint_traverse(nx, arg, reinterpret_cast<zemt_t *>(o), phase);
    default:
        return ZE_EINVAL;
    }
}

int obj_checkpoint_fixup_by_type(nx_t *nx, obj_t *o, void *args)
{
    switch (obj_type(o)) {
    case OBJ_TYPE_BTREE:
        // The key order is a function pointer, so it is chosen again from the subtype. A root goes
        // through btree_attach, while a plain node only has its bn_cmp set.
        return btree_attach(nx, reinterpret_cast<btree_node_t *>(o), tree_key_compare_for_type(obj_subtype(o)));
    case OBJ_TYPE_BTREE_NODE:
        reinterpret_cast<btree_node_t *>(o)->bn_cmp = tree_key_compare_for_type(obj_subtype(o));
        return 0;
    case OBJ_TYPE_OMAP:
        // A non-null `args` takes the place of the container as first argument; the mtree case
        // does the same.
        return omap_checkpoint_fixup(args ? args : nx, reinterpret_cast<omap_t *>(o), 0);
    case OBJ_TYPE_MTREE:
        return mtree_checkpoint_fixup(args ? args : nx, reinterpret_cast<mtree_t *>(o),
                                      tree_key_compare_for_type(obj_subtype(o)));
    case OBJ_TYPE_FS:
        // The transaction id comes from the raw superblock, or is 0 when there is no container or
        // no superblock yet.
        return zemt_checkpoint_fixup(nx, reinterpret_cast<zemt_t *>(o), args,
                                     nx && nx->nx_raw ? nx->nx_raw->nx_o.o_xid : 0);
    default:
        return ZE_EINVAL;
    }
}
