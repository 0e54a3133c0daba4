// Giving up a physical range of the container (block-out: record it, keep
// allocations out, evict what lives there), undoing an interrupted one at
// mount, and growing or shrinking the container.
#pragma once

#include <cstdint>

#include "nx/core_atomic.h"
#include "nx/core_errors.h"
#include "nx/nx.h"

struct spaceman;
struct zemt;

// Block count of a block-out that means "to the end of the container".
constexpr uint64_t NX_BLOCK_OUT_TO_END = ~0ull;

// Held for a whole block-out, unblock or resize: a second one finds it
// taken and gives 16.
struct nx_blockout_guard {
    nx_t *nx;
    bool held = false;
    explicit nx_blockout_guard(nx_t *n) : nx(n) {}
    int take()
    {
        if (atomic_add_32(&nx->nx_blockout_guard, 1) != 0) {
            atomic_add_32(&nx->nx_blockout_guard, -1);
            return ZE_EBUSY;
        }
        held = true;
        return 0;
    }
    ~nx_blockout_guard()
    {
        if (held)
            atomic_add_32(&nx->nx_blockout_guard, -1);
    }
    nx_blockout_guard(const nx_blockout_guard &) = delete;
    nx_blockout_guard &operator=(const nx_blockout_guard &) = delete;
};

// ---- Space manager side ----------------------------------------------------------------
// Record the range: its free blocks leave the free count. 22 for an empty
// range, a start at or past the main block count, a range past the end, or
// one that neither reaches the end nor spans a chunk, or one larger than the
// space left allows; 0 at once when that range is recorded already.
int spaceman_set_block_out_range(nx_t *nx, prange_t range, uint64_t xid);
// *is_free: every block of the range is free or part of a fixed metadata
// area. 35 when the internal pool's free queue wants a drain first.
int spaceman_is_block_out_range_free(nx_t *nx, prange_t range, uint64_t xid, int *is_free);
// The recorded range's free blocks come back to the free count; none recorded: 0.
int spaceman_unset_block_out_range(nx_t *nx, uint64_t xid);

// ---- Container side --------------------------------------------------------------------
// 0; 22 for a bad range or another range recorded; 1 when a volume has
// snapshots; 5 when the object cache cannot be flushed; 35 when the range is
// not free after eviction; 16 while another block-out, unblock or resize runs.
int nx_block_out_physical_range(nx_t *nx, prange_t range);
int nx_block_out_physical_range_internal(nx_t *nx, prange_t range);
// The mount's undo of a recorded range; 16 when the guard is taken.
int nx_unblock_physical_range(nx_t *nx);

// Grow or shrink to new_count blocks. 0 also for the same size; 1 in demo
// mode; 45 with a fast device; 16 while a block-out runs; 22 past the
// device; 28 when the metadata cannot be placed or a volume slot that would
// go is in use; 5 when a pool area lands elsewhere than planned.
int nx_resize(nx_t *nx, uint64_t new_count);

// The four fixed areas of a layout, by first block.
typedef struct nx_meta_areas {
    uint64_t ma_ip_bm_start, ma_ip_bm_blocks;   // IP bitmap area
    uint64_t ma_ip_start, ma_ip_blocks;         // internal pool
    uint64_t ma_desc_base, ma_desc_blocks;      // checkpoint descriptor area
    uint64_t ma_data_base, ma_data_blocks;      // checkpoint data area
} nx_meta_areas_t;

// Plan where the new areas go (their sizes in *want, positions filled in):
// the highest gap below new_count between the current areas (cur) that
// holds each, largest first. 28 when one does not fit.
int nx_find_clear_range_for_metadata(const nx_meta_areas_t *cur, uint64_t old_count, uint64_t new_count,
                                     nx_meta_areas_t *want);

struct nx_metadata_params;
// A space manager for the new layout, carrying the allocation state of the
// current one over; *out is a new, dirty ephemeral object (one reference).
int spaceman_resize(nx_t *nx, struct spaceman *cur, const struct nx_metadata_params *mp, uint64_t ip_bm_start,
                    uint64_t ip_start, uint64_t xid, struct spaceman **out);

// ---- Volume side (file data) -----------------------------------------------------------
// Move a volume's file data out of the recorded range, and free the copies
// no extent kept.
int evict_volume_dstreams(struct zemt *fs);
int fs_clear_zero_ref_extents(struct zemt *fs);
// The mapping tree of an eviction: old block to new run, unsigned keys.
int evict_mapping_key_compare(void *owner, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result);
// Tree flags of the mapping tree: unsigned 64-bit keys, physical nodes.
constexpr uint32_t EVICT_MAPPING_TREE_FLAGS = 0x11;
