// Checkpoints: the checkpoint-map blocks and superblock copies of the
// descriptor ring, the ephemeral objects of the data ring, the search for the
// newest intact checkpoint at mount, and readers that work on an unmounted
// container without an object cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dev/dev.h"
#include "nx/nx.h"
#include "nx/obj/obj.h"

// ---- On disk ---------------------------------------------------------------------
typedef struct checkpoint_mapping {
    uint32_t cpm_type;
    uint32_t cpm_subtype;
    uint32_t cpm_size;
    uint32_t cpm_pad;
    uint64_t cpm_fs_oid;
    uint64_t cpm_oid;
    uint64_t cpm_paddr;
} checkpoint_mapping_t;

static_assert(sizeof(checkpoint_mapping_t) == 40);
static_assert(offsetof(checkpoint_mapping_t, cpm_type) == 0);
static_assert(offsetof(checkpoint_mapping_t, cpm_subtype) == 4);
static_assert(offsetof(checkpoint_mapping_t, cpm_size) == 8);
static_assert(offsetof(checkpoint_mapping_t, cpm_pad) == 12);
static_assert(offsetof(checkpoint_mapping_t, cpm_fs_oid) == 16);
static_assert(offsetof(checkpoint_mapping_t, cpm_oid) == 24);
static_assert(offsetof(checkpoint_mapping_t, cpm_paddr) == 32);

typedef struct checkpoint_map_phys {
    obj_phys_t cpm_o;
    uint32_t cpm_flags;
    uint32_t cpm_count;
    // checkpoint_mapping_t cpm_map[cpm_count];
} checkpoint_map_phys_t;

static_assert(sizeof(checkpoint_map_phys_t) == 40);
static_assert(offsetof(checkpoint_map_phys_t, cpm_flags) == 32);
static_assert(offsetof(checkpoint_map_phys_t, cpm_count) == 36);

constexpr uint32_t CHECKPOINT_MAP_LAST = 0x1;
constexpr uint32_t CHECKPOINT_MAP_TYPE = OBJ_PHYSICAL | OBJ_TYPE_CHECKPOINT_MAP;   // 0x4000000c
constexpr uint32_t NX_SUPERBLOCK_TYPE = OBJ_EPHEMERAL | OBJ_TYPE_NX_SUPERBLOCK;     // 0x80000001

inline checkpoint_mapping_t *cpm_entries(checkpoint_map_phys_t *m)
{
    return reinterpret_cast<checkpoint_mapping_t *>(m + 1);
}
inline const checkpoint_mapping_t *cpm_entries(const checkpoint_map_phys_t *m)
{
    return reinterpret_cast<const checkpoint_mapping_t *>(m + 1);
}
// Mappings one map block of this size holds.
inline uint32_t cpm_capacity(uint32_t block_size)
{
    return block_size > sizeof(checkpoint_map_phys_t)
               ? (block_size - uint32_t(sizeof(checkpoint_map_phys_t))) / uint32_t(sizeof(checkpoint_mapping_t))
               : 0;
}

// ---- Data ring placement ---------------------------------------------------------------
// The writer's rule, replayed by every reader: objects follow one another in
// map order from nx_xp_data_index; one that would cross the ring's end starts
// at ring block 0 and the skipped blocks count into no length.
typedef struct cp_data_cursor {
    uint32_t cdc_pos;    // next ring position
    uint32_t cdc_used;   // blocks placed so far (skips excluded)
} cp_data_cursor_t;

inline cp_data_cursor_t cp_data_cursor_start(const nx_superblock_t *cp)
{
    return cp_data_cursor_t{cp->nx_xp_data_index, 0};
}
// Place an object of `size` bytes: its ring position in *pos. 92 when the
// size is not a non-zero multiple of the block size, does not fit the ring or
// runs past the checkpoint's data length.
int cp_data_place(const nx_superblock_t *cp, uint32_t size, cp_data_cursor_t *cur, uint32_t *pos);

// Limits every mapping must meet (type, subtype, size, oid): 0 or 92.
int cp_mapping_check(const nx_superblock_t *cp, const checkpoint_mapping_t *m);

// Set the check value of the container's own superblock image; it is counted
// in that image's counters before the value is computed, so it stays valid.
void nx_superblock_checksum_set(nx_t *nx);

// ---- Checks ---------------------------------------------------------------------------
int nx_superblock_sanity_check(const nx_superblock_t *sb, uint32_t size, int verify);
bool nx_checkpoint_superblock_agrees_with_main_superblock(const nx_superblock_t *main_sb,
                                                          const nx_superblock_t *cp);
// One map block at `paddr`; with a cursor the data positions continue from
// the map blocks checked before it, without one they start at the
// checkpoint's data index (the first map block).
int nx_checkpoint_map_sanity_check(const nx_superblock_t *cp, const checkpoint_map_phys_t *map, uint64_t paddr,
                                   int is_last, cp_data_cursor_t *cursor = nullptr);

// ---- Search and load at mount ------------------------------------------------------------
int nx_checkpoint_find_highest_xid(dev_handle_t *dev, const nx_superblock_t *sb0, uint32_t *out_index,
                                   uint64_t *out_xid);
int nx_checkpoint_validate_maps(dev_handle_t *dev, const nx_superblock_t *cp);
int nx_checkpoint_load_data(nx_t *nx, const nx_superblock_t *cp, uint64_t *out_fq_xid, uint64_t *out_seen_xid);
int nx_checkpoint_fixup(nx_t *nx);
// The container's test object, through its type's class row (a physical one
// read at its oid); the caller releases it.
int nx_test_obj_get(nx_t *nx, obj_t **out);
// buf: one block for candidate superblocks. Loads the chosen checkpoint into
// the cache and the container object.
int nx_checkpoint_find_valid_checkpoint(nx_t *nx, const nx_superblock_t *sb0, uint32_t start, void *buf,
                                        uint32_t *out_index);
// Back to the block-0 image after a failed candidate: cache purged, cached
// references dropped.
void nx_checkpoint_reset(nx_t *nx, const nx_superblock_t *sb0);

// ---- Unmounted readers -------------------------------------------------------------------
// Buffers are of the device's current block size; results come through the
// out-parameters.
// Index of the oldest block (lowest xid) of the descriptor or data ring.
int checkpoint_find_first(dev_handle_t *dev, void *buf, int data_area, uint32_t *out_index);
// The superblock of the latest checkpoint into buf and its address.
int find_latest_superblock(dev_handle_t *dev, void *buf, uint64_t *out_paddr);
// fs_oid and oid 0 match any.
int checkpoint_map_search(dev_handle_t *dev, const nx_superblock_t *cp, uint32_t type, uint64_t oid,
                          uint64_t fs_oid, checkpoint_mapping_t *out);
// The latest space manager image (free with core_free(*image, *size)).
int find_latest_spaceman(dev_handle_t *dev, void **out_image, uint32_t *out_size, uint64_t *out_paddr);
// index all ones: the container's object map; otherwise that volume's.
int find_latest_omap(dev_handle_t *dev, uint32_t index, uint64_t *out_paddr);
typedef void (*free_extent_cb_t)(void *ctx, uint64_t start, uint64_t count);
int get_free_extents_info_from_spaceman(dev_handle_t *dev, const void *sm_image, uint32_t sm_size,
                                        free_extent_cb_t cb, void *ctx);
