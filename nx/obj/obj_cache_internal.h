// Shared by the object cache's source files only.
#pragma once

#include "nx/core_util.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"

namespace objc {

inline const obj_cache_services_t &svc() { return *obj_cache_services(); }

inline uint32_t block_size(const obj_cache_t *oc)
{
    return oc && oc->oc_nx ? nx_block_size(oc->oc_nx) : 0;
}

// Blocks an object of `size` bytes takes; a cache without a container yet
// counts one block per object.
inline uint64_t blocks_of(const obj_cache_t *oc, uint32_t size)
{
    uint32_t bs = block_size(oc);
    if (bs == 0)
        return 1;
    return (static_cast<uint64_t>(size) + bs - 1) / bs;
}

inline uint64_t obj_blocks(const obj_t *o) { return blocks_of(o->o_cache, o->o_size); }

inline bool is_persistent(uint32_t flags) { return (flags & OBJ_NONPERSISTENT) == 0; }

inline bool readonly(const obj_cache_t *oc) { return oc->oc_nx && oc->oc_nx->nx_readonly; }

inline bool xid_is_current(const obj_cache_t *oc, uint64_t xid)
{
    return svc().tx_xid_is_current(oc->oc_nx, xid);
}

inline uint64_t open_xid(const obj_cache_t *oc) { return svc().tx_open_xid(oc->oc_nx); }

inline zemt_t *base_of(zemt_t *fs) { return fs ? svc().fs_base(fs) : nullptr; }

inline void *owner_of(obj_cache_t *oc, zemt_t *fs)
{
    return fs ? static_cast<void *>(fs) : static_cast<void *>(oc->oc_nx);
}

inline uint64_t now_seconds() { return time_now_ns() / 1000000000ull; }

inline bool on_list(const obj_t *o) { return o->o_list_next != OBJ_LIST_NONE; }

// The list an object belongs on for its current flags.
inline int list_for(const obj_t *o)
{
    if (obj_is_ephemeral(o))
        return OBJ_LIST_EPHEMERAL;
    bool phys = obj_is_physical(o);
    if (o->o_flags & OBJ_F_DIRTY)
        return phys ? OBJ_LIST_DIRTY_PHYSICAL : OBJ_LIST_DIRTY_VIRTUAL;
    return phys ? OBJ_LIST_CLEAN_PHYSICAL : OBJ_LIST_CLEAN_VIRTUAL;
}

// List membership and the counts that go with it. The list of an object is
// the one its flags name, so flags only change while it is off every list.
void list_append(obj_cache_t *oc, obj_t *o, int list);
void list_unlink(obj_cache_t *oc, obj_t *o);
void hash_insert(obj_cache_t *oc, obj_t *o);
void hash_remove(obj_cache_t *oc, obj_t *o);

// obj_release with the cache mutex already held; the returned flags tell the
// caller what to do once the mutex is left.
struct release_after {
    void *unreserve_owner = nullptr;
    int64_t unreserve_blocks = 0;
    uint64_t oid = 0;               // for the message when unreserving fails
    uint32_t flags = 0, type = 0, subtype = 0;
    bool throttle = false;
    bool physical = false;
    const char *func = "obj_release";
};
void release_locked(obj_t *o, release_after *after);
void release_finish(obj_cache_t *oc, const release_after &after);

// The object copy used by obj_get (class row and argument known).
int copy_internal(obj_t *o, const obj_class_t *cls, void *arg, obj_t **out);

} // namespace objc

#define OBJ_FMT "oid %llx flags 0x%x type 0x%x/0x%x"
#define OBJ_ARGS(o) (unsigned long long)(o)->o_oid, (o)->o_flags, (o)->o_type, (o)->o_subtype
