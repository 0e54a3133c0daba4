// Copy-on-write: preparing an object for change, marking it dirty, and
// reading and writing one object.
#include <cstdlib>

#include "nx/obj/obj_cache_internal.h"

using namespace objc;

namespace {

// The spaceman is told whether the new blocks will hold encrypted data.
uint32_t alloc_class(const obj_t *o)
{
    return (o->o_flags & OBJ_ENCRYPTED) ? OBJ_ALLOC_ENCRYPTED : OBJ_ALLOC_UNENCRYPTED;
}

// False for an object that belongs to no file system.
bool fs_unmounted(const obj_t *o)
{
    return o->o_fs && svc().fs_unmounted(o->o_fs);
}

} // namespace

// Call before changing the contents, without the mutex. A virtual object only gets space reserved
// here and still needs obj_dirty; a physical one with OBJ_MODIFY_RELOCATE is moved to a new block
// and marked dirty. In other cases nothing changes and 0 is returned.
int obj_modify(obj_t *o, uint32_t mode, uint64_t xid)
{
    obj_cache_t *oc = o->o_cache;
    // Nonpersistent objects may change on a read-only container and outside the current
    // transaction.
    if (is_persistent(o->o_flags)) {
        if (readonly(oc))
            return ZE_EROFS;
        if (!xid_is_current(oc, xid))
            return ZE_EINVAL;
    }
    pthread_mutex_lock(&oc->oc_mutex);
    if ((o->o_flags & OBJ_ENCRYPTED) && fs_unmounted(o)) {
        // Reachable from a damaged image: refuse instead of stopping.
        pthread_mutex_unlock(&oc->oc_mutex);
        log_err("obj_modify", __LINE__, "can't modify o %p on unmounted fs %p\n",
                static_cast<void *>(o), static_cast<void *>(o->o_fs));
        return ZE_EINVAL;
    }

    if (obj_is_virtual(o)) {
        // Only the first change in a transaction needs space, because obj_write then puts the new
        // version in a new block. If o_xid already equals xid, the existing block is overwritten.
        if (!(o->o_flags & OBJ_F_RESERVED) && o->o_xid != xid) {
            // Set before the mutex is dropped, so that a second caller does not reserve the same
            // blocks again.
            o->o_flags |= OBJ_F_RESERVED;
            pthread_mutex_unlock(&oc->oc_mutex);
            int64_t blocks = static_cast<int64_t>(obj_blocks(o));
            int err = svc().spaceman_reserve(obj_owner(o), blocks, xid);
            if (err) {
                log_err("obj_modify", __LINE__,
                        OBJ_FMT " error reserving %d blocks of space: %d\n", OBJ_ARGS(o),
                        static_cast<int>(blocks), err);
                pthread_mutex_lock(&oc->oc_mutex);
                // Without this, obj_write would draw on a reservation that was never made.
                o->o_flags &= ~OBJ_F_RESERVED;
                pthread_mutex_unlock(&oc->oc_mutex);
                return err;
            }
            return 0;
        }
        pthread_mutex_unlock(&oc->oc_mutex);
        return 0;
    }

    // An already dirty object has its address settled and falls through to the plain return.
    if (obj_is_physical(o) && (mode & OBJ_MODIFY_RELOCATE) && !(o->o_flags & OBJ_F_DIRTY)) {
        if (!o->o_new_paddr && o->o_xid != xid) {
            o->o_flags |= OBJ_F_DIRTY;  // marks the allocation in progress
            pthread_mutex_unlock(&oc->oc_mutex);
            uint64_t blocks = obj_blocks(o);
            uint64_t newp = 0;
            int err = svc().spaceman_alloc(obj_owner(o), alloc_class(o), blocks, xid, &newp, nullptr);
            pthread_mutex_lock(&oc->oc_mutex);
            // Must be cleared again first, since obj_dirty_locked returns early for a dirty object
            // and would neither set the new address nor list it.
            o->o_flags &= ~OBJ_F_DIRTY;
            if (err) {
                pthread_mutex_unlock(&oc->oc_mutex);
                log_err("obj_modify", __LINE__, OBJ_FMT " error allocating new location %d\n",
                        OBJ_ARGS(o), err);
                return err;
            }
            // Read the old address now: obj_dirty_locked replaces o_oid with the new one. The oid
            // serves as fallback because a physical object is named by its address.
            uint64_t old = o->o_paddr ? o->o_paddr : o->o_oid;
            err = obj_dirty_locked(o, xid, newp);
            pthread_mutex_unlock(&oc->oc_mutex);
            if (err) {
                // The object did not take the new block, so it is given back.
                svc().spaceman_free(obj_owner(o), newp, static_cast<int64_t>(blocks), xid);
                return err;
            }
            // The object is already dirty at its new address here, and an error does not undo
            // that.
            err = svc().spaceman_free(obj_owner(o), old, static_cast<int64_t>(blocks), xid);
            if (err) {
                log_err("obj_modify", __LINE__, OBJ_FMT " error freeing old space @ %llx: %d\n",
                        OBJ_ARGS(o), static_cast<unsigned long long>(old), err);
                return err;
            }
            return 0;
        }
        // No new block is needed when one is already pending or the object was written in this
        // transaction.
        int err = obj_dirty_locked(o, xid, o->o_new_paddr ? o->o_new_paddr : o->o_paddr);
        pthread_mutex_unlock(&oc->oc_mutex);
        return err;
    }
    pthread_mutex_unlock(&oc->oc_mutex);
    return 0;
}

int obj_dirty(obj_t *o, uint64_t xid, uint64_t new_paddr)
{
    obj_cache_t *oc = o->o_cache;
    pthread_mutex_lock(&oc->oc_mutex);
    int err = obj_dirty_locked(o, xid, new_paddr);
    pthread_mutex_unlock(&oc->oc_mutex);
    return err;
}

// Mutex held. Marks the object dirty, moves a physical one to its new address and lists it for
// flushing. `new_paddr` is used only by a physical object with no address pending.
int obj_dirty_locked(obj_t *o, uint64_t xid, uint64_t new_paddr)
{
    obj_cache_t *oc = o->o_cache;
    if (o->o_flags & OBJ_F_DELETED) {
        log_err("obj_dirty_locked", __LINE__, "deleted object @ %p can not be dirtied!! (flags: 0x%x)\n",
                static_cast<void *>(o), o->o_flags);
        return ZE_EINVAL;
    }
    // An ephemeral object with the wrong xid is logged but still marked dirty.
    if (is_persistent(o->o_flags) && !xid_is_current(oc, xid)) {
        log_err("obj_dirty_locked", __LINE__, "oid 0x%llx flags 0x%x type 0x%x/0x%x bad dirty xid: 0x%llx\n",
                static_cast<unsigned long long>(o->o_oid), o->o_flags, o->o_type, o->o_subtype,
                static_cast<unsigned long long>(xid));
        // Its write would put the mapping and o_xid at that transaction.
        if (!obj_is_ephemeral(o))
            return ZE_EINVAL;
    }
    // The first call decides: a repeat changes neither o_mod_xid nor the address.
    if (o->o_flags & OBJ_F_DIRTY)
        return 0;
    if (!obj_is_ephemeral(o) && on_list(o)) {
        log_err("obj_dirty_locked", __LINE__,
                "oid 0x%llx flags 0x%x type 0x%x/0x%x dirty object on the free list?!\n",
                static_cast<unsigned long long>(o->o_oid), o->o_flags, o->o_type, o->o_subtype);
        // Unlink while the flags still name the clean list.
        list_unlink(oc, o);
    }
    o->o_flags |= OBJ_F_DIRTY;
    if (!o->o_new_paddr && obj_is_physical(o))
        o->o_new_paddr = new_paddr;
    // The oid of a physical object is its hash key as well as its address. Moving from 500 to 820
    // means removing it under 500, renaming it, then inserting it under 820.
    if (obj_is_physical(o) && o->o_new_paddr && o->o_new_paddr != o->o_oid) {
        // Remembered so that an object that was never hashed does not get inserted.
        bool hashed = o->o_flags & OBJ_F_HASHED;
        hash_remove(oc, o);
        o->o_oid = o->o_new_paddr;
        if (hashed)
            hash_insert(oc, o);
    }
    // obj_write stamps this transaction on the block and its mapping.
    o->o_mod_xid = xid;
    // Ephemeral objects are not put on a dirty list, so obj_cache_flush does not meet them.
    if (!obj_is_ephemeral(o))
        list_append(oc, o, list_for(o));
    return 0;
}

// Fills o_phys from the device. A virtual object without a known address is first looked up in the
// object map, and the address found is kept in o_paddr.
int obj_read(obj_t *o, uint64_t oid, uint64_t xid)
{
    obj_cache_t *oc = o->o_cache;
    nx_t *nx = oc->oc_nx;
    uint64_t paddr = o->o_paddr;
    if (!paddr) {
        if (!obj_is_virtual(o)) {
            log_err("obj_read", __LINE__,
                    "oid 0x%llx flags 0x%x type 0x%x/0x%x non-virtual object missing paddr!\n",
                    static_cast<unsigned long long>(oid), o->o_flags, o->o_type, o->o_subtype);
            return ZE_EINVAL;
        }
        uint32_t mflags = 0;
        uint64_t found = 0;
        int err = svc().omap_get_mapping(obj_owner(o), oid, xid, &paddr, &mflags, &found);
        if (err)
            return err;
        o->o_paddr = paddr;
        // Without a header there is no xid in the block itself, so the mapping has to supply it.
        if (o->o_flags & OBJ_NOHEADER)
            o->o_xid = found;
    }
    if (!nx || !nx->nx_dev)
        return ZE_EINVAL;
    // Stays null for objects that are not encrypted or have no file system.
    crypto_state_t *cs = nullptr;
    if ((o->o_flags & OBJ_ENCRYPTED) && o->o_fs)
        cs = svc().fs_crypto_state(o->o_fs);
    int err = dev_read(nx->nx_dev, paddr, static_cast<uint32_t>(obj_blocks(o)), o->o_phys, cs);
    if (err)
        return err;
    // A block without a header has no stored checksum to compare.
    if (o->o_flags & OBJ_NOHEADER)
        return 0;
    // In tolerant mode a mismatch is only counted, and the read still succeeds.
    if (o->o_cache->oc_checksum_tolerant) {
        auto *h = obj_phys_ptr(o);
        // The size test comes first because `o_size - 8` would wrap for a tiny object.
        bool ok = o->o_size >= sizeof(obj_phys_t) &&
                  fletcher64_verify(h, reinterpret_cast<uint8_t *>(h) + 8, o->o_size - 8) == 0;
        if (!ok && nx->nx_raw)
            nx->nx_raw->nx_counters[NX_COUNTER_CKSUM_FAIL]++;
        return 0;
    }
    if (obj_checksum_verify(o)) {
        log_err("obj_read", __LINE__,
                "oid 0x%llx flags 0x%x type 0x%x/0x%x paddr 0x%llx error verifying checksum\n",
                static_cast<unsigned long long>(oid), o->o_flags, o->o_type, o->o_subtype,
                static_cast<unsigned long long>(paddr));
        return nx_corruption_detected();
    }
    return 0;
}

// Call without the mutex, which is taken here for short stretches. The steps are: pick the target
// block, allocate and map a new one if needed, stamp the header, write, then update the object.
// The old mapping goes last. The caller handles the DIRTY flag and the lists.
int obj_write(obj_t *o)
{
    obj_cache_t *oc = o->o_cache;
    nx_t *nx = oc->oc_nx;
    if (readonly(oc))
        return ZE_EROFS;
    if (!nx || !nx->nx_dev)
        return ZE_EINVAL;

    crypto_state_t *cs = nullptr;
    if ((o->o_flags & OBJ_ENCRYPTED) && o->o_fs) {
        // Set further down when a mapping could not be recorded. From then on an encrypted object
        // fails at once.
        if (o->o_flags & OBJ_F_WRITE_FAILED) {
            if (obj_log_allowed(oc))
                log_info("obj_write", __LINE__,
                         "obj %lld previously failed to be written for fs %p.  returning EIO\n",
                         static_cast<long long>(o->o_oid), static_cast<void *>(o->o_fs));
            return ZE_EIO;
        }
        if (svc().fs_unmounted(o->o_fs)) {
            log_err("obj_write", __LINE__,
                    "can not write an object for a fs that is unmounted! (zemt %p o %p)\n",
                    static_cast<void *>(o->o_fs), static_cast<void *>(o));
            return ZE_EINVAL;
        }
        cs = svc().fs_crypto_state(o->o_fs);
    }

    // These values are copied together, because the object may be dirtied again once the mutex is
    // dropped.
    pthread_mutex_lock(&oc->oc_mutex);
    bool virt = obj_is_virtual(o);
    // Zero means no change is pending, so the object keeps its present xid.
    uint64_t mod_xid = o->o_mod_xid ? o->o_mod_xid : o->o_xid;
    // A virtual object whose earlier attempt was allocated and mapped but not
    // written keeps that block in o_new_paddr: write it there again.
    bool mapped = virt && o->o_new_paddr;
    uint64_t target = o->o_new_paddr ? o->o_new_paddr : o->o_paddr;
    uint64_t cur = o->o_paddr;
    uint64_t old_xid = o->o_xid;
    bool is_new = o->o_flags & OBJ_F_NEW;
    pthread_mutex_unlock(&oc->oc_mutex);

    // A new object skips the lookup because it has no mapping yet, and goes straight to
    // allocation.
    if (!target && !is_new) {
        if (!virt) {
            if (obj_log_allowed(oc))
                log_err("obj_write", __LINE__,
                        "oid 0x%llx flags 0x%x type 0x%x/0x%x non-virtual object missing paddr!\n",
                        static_cast<unsigned long long>(o->o_oid), o->o_flags, o->o_type, o->o_subtype);
            return ZE_EINVAL;
        }
        uint32_t mflags = 0;
        uint64_t found = 0;
        int err = svc().omap_get_mapping(obj_owner(o), o->o_oid, o->o_xid, &target, &mflags, &found);
        if (err && err != ZE_ENOENT) {
            log_err("obj_write", __LINE__, OBJ_FMT " error getting mapping to write %d\n",
                    OBJ_ARGS(o), err);
            return err;
        }
        // No mapping is not an error: a zero target leads to allocation below.
        if (err)
            target = 0;
        cur = target;
        pthread_mutex_lock(&oc->oc_mutex);
        o->o_paddr = target;
        pthread_mutex_unlock(&oc->oc_mutex);
    }

    uint64_t old_paddr = 0;
    bool allocate = !target;
    // Copy-on-write for virtual objects. With o_xid 7, mod_xid 9 and block 100, a new block is
    // allocated and 100 becomes old_paddr. With both at 9, block 100 is overwritten. On a retry
    // with 240 in o_new_paddr, 240 is reused and 100 is still the one to unmap.
    if (virt && mod_xid != old_xid && cur) {
        old_paddr = cur;        // unmapped once the write has succeeded
        if (!mapped)
            allocate = true;
    }
    if (mapped)
        allocate = false;

    if (allocate) {
        uint64_t blocks = obj_blocks(o);
        // OBJ_ALLOC_RESERVED ties this allocation to the reservation made by obj_modify.
        uint32_t smf = alloc_class(o) | ((o->o_flags & OBJ_F_RESERVED) ? OBJ_ALLOC_RESERVED : 0u);
        uint64_t newp = 0;
        int err = svc().spaceman_alloc(obj_owner(o), smf, blocks, mod_xid, &newp, nullptr);
        if (err) {
            if (obj_log_allowed(oc))
                log_err("obj_write", __LINE__,
                        "oid %lld flags 0x%x type 0x%x/0x%x xid %lld (cur xid %lld) error allocating space to write %d; blkcount %d (o_size_phys %d) paddr %lld\n",
                        static_cast<long long>(o->o_oid), o->o_flags, o->o_type, o->o_subtype,
                        static_cast<long long>(mod_xid), static_cast<long long>(open_xid(oc)), err,
                        static_cast<int>(blocks), static_cast<int>(o->o_size),
                        static_cast<long long>(target));
            return err;
        }
        uint32_t mflags = ((o->o_flags & OBJ_NOHEADER) ? OBJ_MAP_NOHEADER : 0u) |
                          (cs ? OBJ_MAP_ENCRYPTED : 0u);
        // Only virtual objects have mappings; for the others `err` is still 0 from the allocation.
        if (virt)
            err = svc().omap_set_mapping(obj_owner(o), o->o_oid, mod_xid, mflags, o->o_size, newp,
                                         mod_xid);
        pthread_mutex_lock(&oc->oc_mutex);
        // The allocation has used the reservation, so the flag goes even if the mapping failed.
        o->o_flags &= ~OBJ_F_RESERVED;
        if (err) {
            o->o_flags |= OBJ_F_WRITE_FAILED;
            pthread_mutex_unlock(&oc->oc_mutex);
            if (obj_log_allowed(oc))
                log_err("obj_write", __LINE__, OBJ_FMT " error setting mapping for write %d\n",
                        OBJ_ARGS(o), err);
            // Nothing points to the new block, so it is returned. The mapping error is reported
            // even if this fails too.
            int ferr = svc().spaceman_free(obj_owner(o), newp, static_cast<int64_t>(blocks), mod_xid);
            if (ferr && obj_log_allowed(oc))
                log_err("obj_write", __LINE__,
                        OBJ_FMT " error reverting space allocation %d, blkcount %d\n", OBJ_ARGS(o),
                        ferr, static_cast<int>(blocks));
            return err;
        }
        if (virt) {
            // While an older version exists, o_paddr keeps naming it and the new block waits in
            // o_new_paddr, where a retry finds it.
            if (old_paddr)
                o->o_new_paddr = newp;  // the old version stays until the write succeeds
            else
                o->o_paddr = newp;
        } else {
            o->o_paddr = newp;
        }
        pthread_mutex_unlock(&oc->oc_mutex);
        target = newp;
    }

    // The checksum is set last because it covers the header fields filled in above it.
    if (!(o->o_flags & OBJ_NOHEADER)) {
        obj_phys_t *h = obj_phys_ptr(o);
        h->o_type = o->o_type;
        h->o_subtype = o->o_subtype;
        h->o_oid = o->o_oid;
        h->o_xid = mod_xid;
        obj_checksum_set(o);
    }

    int err = dev_write(nx->nx_dev, target, static_cast<uint32_t>(obj_blocks(o)), o->o_phys, cs);
    if (err)
        return err;     // the retry writes the same block (see above)

    // Reached only after a successful write. Until here o_xid and OBJ_F_NEW still describe the
    // previous state, which a retry depends on.
    pthread_mutex_lock(&oc->oc_mutex);
    o->o_flags &= ~OBJ_F_NEW;
    o->o_xid = mod_xid;
    if (virt) {
        o->o_paddr = target;
        o->o_new_paddr = 0;
    }
    // If the object was dirtied again during the write, o_mod_xid and a physical object's pending
    // address must survive for the next write.
    if (!(o->o_flags & OBJ_F_DIRTY)) {
        o->o_mod_xid = 0;
        if (o->o_new_paddr) {
            o->o_paddr = o->o_new_paddr;
            o->o_new_paddr = 0;
        }
    }
    pthread_mutex_unlock(&oc->oc_mutex);

    // The old version is dropped only now that the new one is on the device. A failure is logged
    // but does not fail the write, since the new data is in place.
    if (old_paddr) {
        int derr = svc().omap_delete_mapping(obj_owner(o), o->o_oid, old_xid, old_paddr, o->o_size,
                                             0, mod_xid);
        if (derr && obj_log_allowed(oc))
            log_err("obj_write", __LINE__, OBJ_FMT " error deleting old mapping %d\n", OBJ_ARGS(o),
                    derr);
    }
    return 0;
}
