// The table through which the cache reaches the object map, the space
// manager, transactions and volumes. Until those layers install their
// functions every entry fails.
#include "nx/obj/obj_cache_internal.h"
#include "nx/omap.h"
#include "nx/spaceman.h"
#include "nx/tx.h"

namespace {

zemt_t *self_base(zemt_t *fs) { return fs; }
bool no_predicate(zemt_t *) { return false; }
crypto_state_t *no_crypto(zemt_t *) { return nullptr; }
int no_fs_get(nx_t *, uint64_t, zemt_t **out)
{
    if (out)
        *out = nullptr;
    return ZE_ENOTSUP;
}
void no_fs_release(zemt_t *) {}

#define OBJ_DEFAULT_SERVICES                                       \
    {                                                              \
        omap_get_mapping, omap_set_mapping, omap_delete_mapping,   \
        spaceman_svc_alloc, spaceman_svc_free,                     \
        spaceman_svc_reserve, spaceman_svc_unreserve,              \
        tx_xid_is_current, tx_open_xid,                            \
        self_base, no_predicate, no_predicate, no_crypto,          \
        no_fs_get, no_fs_release,                                  \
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
