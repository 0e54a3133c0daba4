// The table through which the cache reaches the object map, the space
// manager, transactions and volumes. Test doubles install tables of their
// own; the volume entries of the defaults read a real volume object.
#include "nx/obj/obj_cache_internal.h"
#include "nx/omap.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt.h"

namespace {

#define OBJ_DEFAULT_SERVICES                                       \
    {                                                              \
        omap_get_mapping, omap_set_mapping, omap_delete_mapping,   \
        spaceman_svc_alloc, spaceman_svc_free,                     \
        spaceman_svc_reserve, spaceman_svc_unreserve,              \
        tx_xid_is_current, tx_open_xid,                            \
        zemt_svc_base, zemt_svc_unencrypted, zemt_svc_unmounted,   \
        zemt_svc_crypto_state, zemt_svc_get, zemt_svc_release,     \
        zemt_svc_records, zemt_svc_space, zemt_svc_space_dirty,    \
        zemt_svc_omap_state, zemt_svc_modify,                      \
    }

// Constant-initialised, so it is valid before any dynamic initialiser runs.
obj_cache_services_t g_services = OBJ_DEFAULT_SERVICES;

} // namespace

const obj_cache_services_t obj_cache_default_services = OBJ_DEFAULT_SERVICES;

void obj_cache_set_services(const obj_cache_services_t *svc)
{
    g_services = svc ? *svc : obj_cache_default_services;
}

const obj_cache_services_t *obj_cache_services(void)
{
    return &g_services;
}
