// The container superblock, the in-memory container object and the layout of
// a new container's metadata.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "dev/dev.h"
#include "nx/obj/obj.h"

constexpr uint32_t NX_MAGIC = 0x4253584E;  // "NXSB"
constexpr uint32_t NX_MIN_BLOCK_SIZE = 2048;
constexpr uint32_t NX_MAX_BLOCK_SIZE = 65536;
constexpr uint32_t NX_DEFAULT_BLOCK_SIZE = 4096;
constexpr uint32_t NX_MAX_FILE_SYSTEMS = 100;
constexpr uint32_t NX_NUM_COUNTERS = 32;
constexpr uint64_t NX_SUPERBLOCK_OID = 1;
constexpr uint64_t NX_FIRST_OID = 1024;

constexpr uint32_t NX_COUNTER_CKSUM_SET = 0;
constexpr uint32_t NX_COUNTER_CKSUM_FAIL = 1;
constexpr uint64_t NX_INCOMPAT_FORMATTED = 0x2;
constexpr uint64_t NX_FLAG_CLEAN_UNMOUNT = 0x2;

typedef struct prange {
    uint64_t pr_start_paddr;
    uint64_t pr_block_count;
} prange_t;

typedef struct nx_superblock {
    obj_phys_t nx_o;
    uint32_t nx_magic;
    uint32_t nx_block_size;
    uint64_t nx_block_count;
    uint64_t nx_features;
    uint64_t nx_readonly_compatible_features;
    uint64_t nx_incompatible_features;
    uint8_t nx_uuid[16];
    uint64_t nx_next_oid;
    uint64_t nx_next_xid;
    uint32_t nx_xp_desc_blocks;
    uint32_t nx_xp_data_blocks;
    uint64_t nx_xp_desc_base;
    uint64_t nx_xp_data_base;
    uint32_t nx_xp_desc_next;
    uint32_t nx_xp_data_next;
    uint32_t nx_xp_desc_index;
    uint32_t nx_xp_desc_len;
    uint32_t nx_xp_data_index;
    uint32_t nx_xp_data_len;
    uint64_t nx_spaceman_oid;
    uint64_t nx_omap_oid;
    uint64_t nx_reaper_oid;
    uint32_t nx_test_type;
    uint32_t nx_max_file_systems;
    uint64_t nx_fs_oid[NX_MAX_FILE_SYSTEMS];
    uint64_t nx_counters[NX_NUM_COUNTERS];
    prange_t nx_blocked_out_prange;
    uint64_t nx_evict_mapping_tree_oid;
    uint64_t nx_flags;
    uint8_t nx_reserved0[24];
    // Blocks held for the key locker of a container converted on a Dazu
    // device; the checker counts the range as reserved space.
    prange_t nx_keylocker;
    uint64_t nx_ephemeral_info;
    uint8_t nx_reserved1[24];
    uint64_t nx_test_oid;
} nx_superblock_t;

static_assert(offsetof(nx_superblock_t, nx_magic) == 32);
static_assert(offsetof(nx_superblock_t, nx_block_size) == 36);
static_assert(offsetof(nx_superblock_t, nx_block_count) == 40);
static_assert(offsetof(nx_superblock_t, nx_features) == 48);
static_assert(offsetof(nx_superblock_t, nx_readonly_compatible_features) == 56);
static_assert(offsetof(nx_superblock_t, nx_incompatible_features) == 64);
static_assert(offsetof(nx_superblock_t, nx_uuid) == 72);
static_assert(offsetof(nx_superblock_t, nx_next_oid) == 88);
static_assert(offsetof(nx_superblock_t, nx_next_xid) == 96);
static_assert(offsetof(nx_superblock_t, nx_xp_desc_blocks) == 104);
static_assert(offsetof(nx_superblock_t, nx_xp_data_blocks) == 108);
static_assert(offsetof(nx_superblock_t, nx_xp_desc_base) == 112);
static_assert(offsetof(nx_superblock_t, nx_xp_data_base) == 120);
static_assert(offsetof(nx_superblock_t, nx_xp_desc_next) == 128);
static_assert(offsetof(nx_superblock_t, nx_xp_data_next) == 132);
static_assert(offsetof(nx_superblock_t, nx_xp_desc_index) == 136);
static_assert(offsetof(nx_superblock_t, nx_xp_desc_len) == 140);
static_assert(offsetof(nx_superblock_t, nx_xp_data_index) == 144);
static_assert(offsetof(nx_superblock_t, nx_xp_data_len) == 148);
static_assert(offsetof(nx_superblock_t, nx_spaceman_oid) == 152);
static_assert(offsetof(nx_superblock_t, nx_omap_oid) == 160);
static_assert(offsetof(nx_superblock_t, nx_reaper_oid) == 168);
static_assert(offsetof(nx_superblock_t, nx_test_type) == 176);
static_assert(offsetof(nx_superblock_t, nx_max_file_systems) == 180);
static_assert(offsetof(nx_superblock_t, nx_fs_oid) == 184);
static_assert(offsetof(nx_superblock_t, nx_counters) == 984);
static_assert(offsetof(nx_superblock_t, nx_blocked_out_prange) == 1240);
static_assert(offsetof(nx_superblock_t, nx_evict_mapping_tree_oid) == 1256);
static_assert(offsetof(nx_superblock_t, nx_flags) == 1264);
static_assert(offsetof(nx_superblock_t, nx_keylocker) == 1296);
static_assert(offsetof(nx_superblock_t, nx_ephemeral_info) == 1312);
static_assert(offsetof(nx_superblock_t, nx_test_oid) == 1344);
static_assert(sizeof(nx_superblock_t) == 1352);

// nx_ephemeral_info: low 16 bits 1, bits 16-31 the value 4, high 32 bits the
// multi-level trees' minimum checkpoint block count.
inline uint64_t nx_ephemeral_info_make(uint32_t min_checkpoint_blocks)
{
    return (static_cast<uint64_t>(min_checkpoint_blocks) << 32) | (4u << 16) | 1u;
}

struct tx_mgr;
struct spaceman;
struct omap;
struct nx_reaper;

// ---- Container object ---------------------------------------------------------------
// The in-memory state of the container superblock object (type 0x1, oid 1):
// the generic cached-object record followed by the container's own fields.
struct nx {
    obj_t nx_o;
    nx_superblock_t *nx_raw;            // the object's buffer
    dev_handle_t *nx_dev;
    obj_cache_t *nx_cache;
    struct tx_mgr *nx_tx_mgr;
    struct spaceman *nx_spaceman;       // held while mounted
    struct spaceman *nx_spaceman_demo;  // private copy in demo mode
    uint32_t nx_formatting;             // nx_format running: current xid is nx_next_xid
    uint32_t nx_converting;             // set by format for the converter until completion
    uint32_t nx_rewrite_block0;         // block 0 still says "cleanly unmounted"
    uint32_t nx_readonly;
    uint32_t nx_untrusted;              // the device is external
    uint32_t nx_demo_mode;
    uint32_t nx_dev_block_size;
    uint32_t nx_block_ratio;            // block size / device block size
    pthread_mutex_t nx_omap_lock;       // "nx-omap-lock"
    uint32_t nx_omap_lock_inited;
    struct nx_reaper *nx_reaper;        // cached reaper object, one reference
    uint32_t nx_blockout_guard;         // raised by a block-out, unblock or resize (atomic)
    // Class lookup of the reaper (null: obj_class_lookup).
    int (*nx_class_lookup)(uint32_t type_flags, uint32_t *type_inout, obj_class_t *out);
};

// Arguments handed to the container's class operations by format and mount.
typedef struct nx_init_args {
    uint32_t ia_dev_block_size;
    uint32_t ia_block_size;
    uint64_t ia_block_count;
    dev_handle_t *ia_dev;
    uint64_t ia_next_xid;
    uint32_t ia_readonly;
    uint32_t ia_untrusted;
    uint32_t ia_demo_mode;
    uint8_t ia_uuid[16];
} nx_init_args_t;

// Class operations of type 0x1.
int nx_init_new(void *buf, uint32_t size, void *args);       // args: nx_init_args_t*
int nx_init_loaded(obj_t *o, void *args);                    // args: nx_init_args_t*
int nx_destroy(obj_t *o);

// Block size of a container object (its superblock's).
inline uint32_t nx_block_size(const nx_t *nx) { return nx->nx_raw ? nx->nx_raw->nx_block_size : 0; }

// ---- Layout of a new container ---------------------------------------------------------
typedef struct nx_metadata_params {
    uint64_t mp_block_size;
    uint64_t mp_main_blocks;
    uint64_t mp_main_chunks;
    uint64_t mp_main_cibs;
    uint64_t mp_main_cabs;
    uint64_t mp_tier2_blocks;
    uint64_t mp_tier2_chunks;
    uint64_t mp_tier2_cibs;
    uint64_t mp_tier2_cabs;
    uint64_t mp_blocks_per_chunk;
    uint64_t mp_chunks_per_cib;
    uint64_t mp_cibs_per_cab;
    uint64_t mp_ip_blocks;
    uint64_t mp_ip_bm_blocks;
    uint64_t mp_ip_bm_copies;
    uint64_t mp_ip_bm_area_blocks;
    uint64_t mp_spaceman_size;
    uint64_t mp_ip_fq_node_limit;
    uint64_t mp_main_fq_node_limit;
    uint64_t mp_tier2_fq_node_limit;
    uint64_t mp_xp_desc_blocks;
    uint64_t mp_xp_data_blocks;
    uint64_t mp_max_file_systems;
    uint64_t mp_ephemeral_four;
    uint64_t mp_min_checkpoint_blocks;
    uint64_t mp_fq_records_per_node;   // free-queue records per node (R)
    uint64_t mp_checkpoint_blocks;     // checkpoint blocks needed (K)
} nx_metadata_params_t;

// 0, 22 for a block size outside 2048..65536, 27 when the layout is too large.
int calc_metadata_params(uint32_t block_size, uint64_t main_blocks, uint64_t tier2_blocks,
                         nx_metadata_params_t *out);
