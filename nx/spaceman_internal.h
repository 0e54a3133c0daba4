// Shared by the space manager's source files only.
#pragma once

#include <algorithm>

#include "nx/core_atomic.h"
#include "nx/core_bitmap.h"
#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/tree.h"

namespace smi {

inline const obj_cache_services_t &svc() { return *obj_cache_services(); }

inline uint32_t bs_of(const spaceman_t *sm) { return sm_phys(sm)->sm_block_size; }
inline spaceman_device_t *dev_of(spaceman_t *sm, uint32_t d) { return &sm_phys(sm)->sm_dev[d]; }
inline spaceman_free_queue_t *fq_of(spaceman_t *sm, uint32_t q) { return &sm_phys(sm)->sm_fq[q]; }

// "0 or negative": counts travel as u64, bit 63 marks a negative one.
inline bool bad_count(uint64_t n) { return n == 0 || (n >> 63) != 0; }

inline uint64_t chunk_len(const spaceman_phys_t *p, uint32_t d, uint64_t chunk)
{
    const spaceman_device_t *sd = &p->sm_dev[d];
    uint64_t rem = sd->sd_block_count % p->sm_chunk_blocks;
    if (chunk + 1 == sd->sd_chunk_count && rem)
        return rem;
    return p->sm_chunk_blocks;
}

inline uint32_t cib_len(const spaceman_phys_t *p, uint32_t d, uint64_t cib)
{
    const spaceman_device_t *sd = &p->sm_dev[d];
    uint64_t rem = sd->sd_chunk_count % p->sm_cib_chunks;
    if (cib + 1 == sd->sd_cib_count && rem)
        return static_cast<uint32_t>(rem);
    return p->sm_cib_chunks;
}

inline uint32_t cab_len(const spaceman_phys_t *p, uint32_t d, uint64_t cab)
{
    const spaceman_device_t *sd = &p->sm_dev[d];
    uint64_t left = sd->sd_cib_count - std::min<uint64_t>(sd->sd_cib_count, uint64_t(p->sm_cab_cibs) * cab);
    return static_cast<uint32_t>(std::min<uint64_t>(left, p->sm_cab_cibs));
}

// Entries of the device's address array.
inline uint32_t addr_count(const spaceman_phys_t *p, uint32_t d)
{
    const spaceman_device_t *sd = &p->sm_dev[d];
    return sd->sd_cab_count ? sd->sd_cab_count : sd->sd_cib_count;
}

// Class rows for the space manager's own objects (storage bits included).
obj_class_t row_spaceman();
obj_class_t row_cab();
obj_class_t row_cib();
obj_class_t row_bitmap();

// Cached access to cabs, cibs and bitmaps (read-only: callers dirty them).
int get_cab(nx_t *nx, spaceman_t *sm, uint32_t d, uint32_t cab, obj_t **out);
// fn: the entry point whose name the messages carry.
int get_cib(nx_t *nx, spaceman_t *sm, uint32_t d, uint32_t cib, obj_t **cib_out, obj_t **cab_out,
            const char *fn = "spaceman_check_allocation_status_internal");
int get_bitmap(nx_t *nx, uint64_t addr, obj_t **out);
// Uncached read of one cab or cib at addr: checksum and header checked
// against the space manager's geometry.
int read_cab(nx_t *nx, const spaceman_phys_t *p, uint32_t d, uint32_t index, uint64_t addr, void *buf, uint32_t bs);
int read_cib(nx_t *nx, const spaceman_phys_t *p, uint32_t d, uint32_t index, uint64_t addr, void *buf, uint32_t bs);
// The cib's address (through its cab when there are cabs).
int cib_addr(nx_t *nx, spaceman_t *sm, uint32_t d, uint32_t cib, uint64_t *out);

// Blocks of a run inside the container's blocked-out range.
uint64_t blocked_out_overlap(nx_t *nx, uint64_t paddr, uint64_t count);
void blocked_out(nx_t *nx, uint64_t *start, uint64_t *end);

// Set (allocation) or clear (free) one chunk's part of a run in the
// transaction, moving the cab, cib and bitmap when they were last written
// earlier. *changed receives the bits that flipped.
int chunk_update(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t n, uint64_t xid, bool set, uint64_t *changed,
                 const char *fn);

// Move a cached physical object to a fresh internal-pool block, freeing the old.
int move_to_ip(nx_t *nx, spaceman_t *sm, obj_t *o, uint64_t xid, uint64_t *new_addr, const char *fn);

// Return a durable run of the internal pool to its IP bitmaps.
int spaceman_ip_return(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t count, uint64_t xid);

// Drain one queue once under its lock (taken here).
uint64_t drain_locked_queue(nx_t *nx, spaceman_t *sm, uint32_t q, uint64_t xid);

// Owner resolution: the container and, for a volume, the volume.
nx_t *owner_nx(void *owner, zemt_t **fs);

// Volume figures through the cache's services; 45 when no volume layer provides them.
int fs_fields(zemt_t *fs, fs_space_fields_t *out);

// The volume's figures (in *store, *ff pointing at them; *ff null for the
// container) and a reference to the space manager, as a change of the
// counts needs both.
int space_open(nx_t *nx, zemt_t *fs, fs_space_fields_t *store, fs_space_fields_t **ff, spaceman_t **sm);

// A reference from spaceman_get, dropped at the end of its scope.
struct sm_ref {
    spaceman_t *sm = nullptr;
    sm_ref() = default;
    sm_ref(const sm_ref &) = delete;
    sm_ref &operator=(const sm_ref &) = delete;
    ~sm_ref()
    {
        if (sm)
            obj_release(&sm->sm_obj);
    }
};

inline uint64_t load64(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

} // namespace smi
