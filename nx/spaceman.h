// The space manager: which blocks of the container are in use. One ephemeral
// object holds the geometry, counters and the addresses of the chunk-info
// blocks; chunk bitmaps, cibs and cabs come from an internal pool of their
// own. Freed runs wait in free queues (B-trees of subtype 9) until the
// transaction that freed them is durable.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "nx/nx.h"
#include "nx/obj/obj.h"

struct tx_record;

// ---- On disk -----------------------------------------------------------------------
constexpr uint32_t SM_DEV_MAIN = 0;
constexpr uint32_t SM_DEV_FAST = 1;
// Sizes sm_dev on disk as well as the in-memory arrays, so another device would shift every later
// field of spaceman_phys_t.
constexpr uint32_t SM_DEV_COUNT = 2;

constexpr uint32_t SFQ_IP = 0;
constexpr uint32_t SFQ_MAIN = 1;
constexpr uint32_t SFQ_FAST = 2;
// Also part of the disk layout: three queues of 40 bytes fill offsets 200 to 320 of
// spaceman_phys_t.
constexpr uint32_t SFQ_COUNT = 3;

constexpr uint16_t SM_IP_BM_NONE = 0xFFFF;
// An area of at most 0xFFFE blocks has indices up to 0xFFFD, so no valid 16-bit index can equal
// SM_IP_BM_NONE.
constexpr uint32_t SM_IP_BM_AREA_MAX = 0xFFFE;
// Equals sizeof(spaceman_phys_t), asserted below; a field added to the struct would move this
// boundary.
constexpr uint32_t SM_ARRAYS_OFFSET = 336;

// Free-queue trees: sequential insertion, ghost values, ephemeral.
constexpr uint32_t SM_FQ_TREE_FLAGS = 0x0E;

// Per-device geometry and counters. The two records lie back to back at offsets 48 and 96 of
// spaceman_phys_t, so the size must stay 48.
typedef struct spaceman_device {
    uint64_t sd_block_count;
    uint64_t sd_chunk_count;
    uint32_t sd_cib_count;
    uint32_t sd_cab_count;
    // Reserving space does not lower this number. Promised blocks are counted in sm_reserved, and
    // callers subtract them when they judge what is really free.
    uint64_t sd_free_count;
    uint32_t sd_addr_offset;
    uint32_t sd_reserved;
    uint64_t sd_reserved2;
} spaceman_device_t;

static_assert(sizeof(spaceman_device_t) == 48);
static_assert(offsetof(spaceman_device_t, sd_block_count) == 0);
static_assert(offsetof(spaceman_device_t, sd_chunk_count) == 8);
static_assert(offsetof(spaceman_device_t, sd_cib_count) == 16);
static_assert(offsetof(spaceman_device_t, sd_cab_count) == 20);
static_assert(offsetof(spaceman_device_t, sd_free_count) == 24);
static_assert(offsetof(spaceman_device_t, sd_addr_offset) == 32);
static_assert(offsetof(spaceman_device_t, sd_reserved) == 36);
static_assert(offsetof(spaceman_device_t, sd_reserved2) == 40);

typedef struct spaceman_free_queue {
    // Counted in blocks, not entries: the allocator adds it to sd_free_count to learn what a drain
    // could make available.
    uint64_t sfq_count;
    uint64_t sfq_tree_oid;
    uint64_t sfq_oldest_xid;
    uint16_t sfq_node_limit;
    // Fills the record from byte 26 to 40, which keeps the next queue's 64-bit fields aligned.
    uint8_t sfq_reserved[14];
} spaceman_free_queue_t;

static_assert(sizeof(spaceman_free_queue_t) == 40);
static_assert(offsetof(spaceman_free_queue_t, sfq_count) == 0);
static_assert(offsetof(spaceman_free_queue_t, sfq_tree_oid) == 8);
static_assert(offsetof(spaceman_free_queue_t, sfq_oldest_xid) == 16);
static_assert(offsetof(spaceman_free_queue_t, sfq_node_limit) == 24);
static_assert(offsetof(spaceman_free_queue_t, sfq_reserved) == 26);

// Fixed head of the space manager's block. Its fields are read and written in place through
// sm_phys, so offsets are pinned by the assertions below, and the counters shared by allocation
// and reservation are changed under sm_lock.
typedef struct spaceman_phys {
    obj_phys_t sm_o;
    uint32_t sm_block_size;
    // Block number divided by this gives the chunk; the remainder is the bit in that chunk's
    // bitmap.
    uint32_t sm_chunk_blocks;
    // Chunk number divided by this picks the cib and the remainder the entry in it. With 126
    // chunks per cib, chunk 300 is entry 48 of cib 2.
    uint32_t sm_cib_chunks;
    uint32_t sm_cab_cibs;
    spaceman_device_t sm_dev[SM_DEV_COUNT];
    uint32_t sm_flags;
    uint32_t sm_ip_bm_multiplier;
    uint64_t sm_ip_blocks;
    uint32_t sm_ip_bm_blocks;
    uint32_t sm_ip_bm_area_blocks;
    uint64_t sm_ip_bm_start;
    uint64_t sm_ip_start;
    // Sum of the reserves of all volumes, raised by spaceman_fs_bounds_set and lowered by
    // spaceman_fs_bounds_clear.
    uint64_t sm_fs_reserve_block_count;
    // The part of those reserves already used up by allocations. Volumes with reserves 100 and 50
    // that hold 30 and 70 blocks give a sum of 150 and 30 + 50 = 80 here, so 70 blocks are still
    // promised.
    uint64_t sm_fs_reserve_alloc_count;
    spaceman_free_queue_t sm_fq[SFQ_COUNT];
    uint16_t sm_ip_bm_free_head;
    uint16_t sm_ip_bm_free_tail;
    uint32_t sm_ip_bm_xid_offset;
    uint32_t sm_ip_bm_index_offset;
    uint32_t sm_ip_bm_next_offset;
} spaceman_phys_t;

static_assert(offsetof(spaceman_phys_t, sm_block_size) == 32);
static_assert(offsetof(spaceman_phys_t, sm_chunk_blocks) == 36);
static_assert(offsetof(spaceman_phys_t, sm_cib_chunks) == 40);
static_assert(offsetof(spaceman_phys_t, sm_cab_cibs) == 44);
static_assert(offsetof(spaceman_phys_t, sm_dev) == 48);
static_assert(offsetof(spaceman_phys_t, sm_dev) + sizeof(spaceman_device_t) == 96);
static_assert(offsetof(spaceman_phys_t, sm_flags) == 144);
static_assert(offsetof(spaceman_phys_t, sm_ip_bm_multiplier) == 148);
static_assert(offsetof(spaceman_phys_t, sm_ip_blocks) == 152);
static_assert(offsetof(spaceman_phys_t, sm_ip_bm_blocks) == 160);
static_assert(offsetof(spaceman_phys_t, sm_ip_bm_area_blocks) == 164);
static_assert(offsetof(spaceman_phys_t, sm_ip_bm_start) == 168);
static_assert(offsetof(spaceman_phys_t, sm_ip_start) == 176);
static_assert(offsetof(spaceman_phys_t, sm_fs_reserve_block_count) == 184);
static_assert(offsetof(spaceman_phys_t, sm_fs_reserve_alloc_count) == 192);
static_assert(offsetof(spaceman_phys_t, sm_fq) == 200);
static_assert(offsetof(spaceman_phys_t, sm_ip_bm_free_head) == 320);
static_assert(offsetof(spaceman_phys_t, sm_ip_bm_free_tail) == 322);
static_assert(offsetof(spaceman_phys_t, sm_ip_bm_xid_offset) == 324);
static_assert(offsetof(spaceman_phys_t, sm_ip_bm_index_offset) == 328);
static_assert(offsetof(spaceman_phys_t, sm_ip_bm_next_offset) == 332);
static_assert(sizeof(spaceman_phys_t) == SM_ARRAYS_OFFSET);

// Header of a block of cib addresses. The addresses follow at byte 40 and are reached through
// cab_entries.
typedef struct cib_address_block {
    obj_phys_t cab_o;
    uint32_t cab_index;
    uint32_t cab_cib_count;
    // uint64_t cab_cib_addr[];
} cab_phys_t;

static_assert(offsetof(cab_phys_t, cab_index) == 32);
static_assert(offsetof(cab_phys_t, cab_cib_count) == 36);
static_assert(sizeof(cab_phys_t) == 40);

// State of one chunk. The allocator checks these fields against each other and against the
// geometry before it uses the chunk, and passes over an entry that disagrees.
typedef struct chunk_info {
    uint64_t ci_xid;
    // First block of the chunk. It must equal chunk number times sm_chunk_blocks, or the allocator
    // logs the entry and skips it.
    uint64_t ci_addr;
    uint32_t ci_block_count;
    uint32_t ci_free_count;
    // Zero means there is no bitmap, which is accepted only while every block of the chunk is
    // free.
    uint64_t ci_bitmap_addr;
} chunk_info_t;

static_assert(sizeof(chunk_info_t) == 32);
static_assert(offsetof(chunk_info_t, ci_xid) == 0);
static_assert(offsetof(chunk_info_t, ci_addr) == 8);
static_assert(offsetof(chunk_info_t, ci_block_count) == 16);
static_assert(offsetof(chunk_info_t, ci_free_count) == 20);
static_assert(offsetof(chunk_info_t, ci_bitmap_addr) == 24);

// Header of a block of chunk_info_t entries, which follow at byte 40 and are reached through
// cib_entries.
typedef struct chunk_info_block {
    obj_phys_t cib_o;
    uint32_t cib_index;
    // Bounds any step to a neighbouring entry: the chunk after the last entry lives in the next
    // cib.
    uint32_t cib_chunk_info_count;
    // chunk_info_t cib_chunk_info[];
} cib_phys_t;

static_assert(offsetof(cib_phys_t, cib_index) == 32);
static_assert(offsetof(cib_phys_t, cib_chunk_info_count) == 36);
static_assert(sizeof(cib_phys_t) == 40);

// Chunk-info counts are read through their low 20 bits.
constexpr uint32_t CI_COUNT_MASK = 0xFFFFF;
// Compare and add counts only through these two helpers, since the raw fields may carry upper
// bits: 0x108000 reads as 0x8000 blocks.
inline uint32_t ci_blocks(const chunk_info_t *ci) { return ci->ci_block_count & CI_COUNT_MASK; }
inline uint32_t ci_free(const chunk_info_t *ci) { return ci->ci_free_count & CI_COUNT_MASK; }
// Adding 1 to the typed pointer steps over the 40-byte header. There is no bounds check, so the
// caller must keep its index below cib_chunk_info_count.
inline chunk_info_t *cib_entries(cib_phys_t *cib) { return reinterpret_cast<chunk_info_t *>(cib + 1); }
inline uint64_t *cab_entries(cab_phys_t *cab) { return reinterpret_cast<uint64_t *>(cab + 1); }

// Free-queue key: transaction, then first block; the value is the block
// count, absent for a single block.
typedef struct spaceman_free_queue_key {
    // Coming first in the key, it keeps one transaction's entries together and puts older
    // transactions ahead of newer ones.
    uint64_t sfqk_xid;
    uint64_t sfqk_paddr;
} spaceman_free_queue_key_t;
static_assert(sizeof(spaceman_free_queue_key_t) == 16);

// Chunk summary word: longest free run (upper bound) and whether the first
// and last block are free.
constexpr uint32_t SM_SUM_RUN_MASK = 0xFFFFFF;
constexpr uint32_t SM_SUM_FIRST_FREE = 0x1000000;
constexpr uint32_t SM_SUM_LAST_FREE = 0x2000000;

// Allocation flags.
enum : uint32_t {
    // Takes blocks promised earlier by spaceman_reserve. Quota and availability checks are
    // skipped, and the reservation counters drop as blocks are marked.
    SM_ALLOC_RESERVED = 0x1,
    // Makes *paddr an input as well: the search starts there. It is a preference, not a demand,
    // and a value past the device's end is ignored.
    SM_ALLOC_HINT = 0x2,
    // Reports a run without marking it, so nothing keeps another caller from taking it afterwards.
    SM_ALLOC_FIND_ONLY = 0x4,
    // This and the next flag only choose where the search starts when a metazone exists; the
    // search may still run on beyond the zone and wrap.
    SM_ALLOC_META_ENCRYPTED = 0x8,
    SM_ALLOC_META_UNENCRYPTED = 0x10,
};

// Device feature: unmap requests are accepted.
constexpr uint32_t DEV_FEATURE_UNMAP = 0x10;

// ---- In memory -----------------------------------------------------------------------
struct spaceman {
    obj_t sm_obj;
    // Held while allocation and reservation test and change counters, cursor and summaries' users.
    // It is released around a queue drain, so values read before a drain must be read again.
    pthread_mutex_t sm_lock;        // "spaceman-lock"
    pthread_mutex_t sm_ip_lock;     // "spaceman-ip-lock"
    // Where both are needed, as in spaceman_fs_bounds_set, this is taken before sm_lock; the
    // opposite order could deadlock.
    pthread_mutex_t sm_free_lock;   // "spaceman-free-lock"
    // Blocks promised by spaceman_reserve and not yet allocated or given back. Kept in memory
    // only.
    uint64_t sm_reserved[SM_DEV_COUNT];
    uint64_t *sm_ip_bm_xid;
    uint16_t *sm_ip_bm_index;
    uint16_t *sm_ip_bm_next;
    uint64_t *sm_addr[SM_DEV_COUNT];
    uint64_t sm_ip_cursor;
    uint64_t sm_durable_xid;
    obj_t *sm_fq_tree[SFQ_COUNT];
    // Where the next ordinary search starts: the block after the last run returned, or 0 once that
    // reaches the device's end.
    uint64_t sm_cursor[SM_DEV_COUNT];
    // Block positions that mean something only while sm_mz_exists is nonzero. Encrypted metadata
    // searches start here, unencrypted ones at sm_mz_unencrypted_start.
    uint64_t sm_mz_start;
    uint64_t sm_mz_encrypted_end;
    uint64_t sm_mz_unencrypted_start;
    uint64_t sm_mz_end;
    uint32_t sm_mz_exists;
    uint32_t sm_locks_inited;
    // One summary word per chunk, or null when no summaries are kept; users must test for null and
    // then fall back to a plain search.
    uint32_t *sm_summary[SM_DEV_COUNT];
    uint64_t sm_summary_count[SM_DEV_COUNT];
};
typedef struct spaceman spaceman_t;

// Yields a writable block even from a const spaceman_t, so constness gives no protection to the
// on-disk counters.
inline spaceman_phys_t *sm_phys(const spaceman_t *sm) { return static_cast<spaceman_phys_t *>(sm->sm_obj.o_phys); }

// Argument of the space manager's init-new.
typedef struct spaceman_create_args {
    const nx_metadata_params_t *sca_params;
    uint32_t sca_flags;
} spaceman_create_args_t;

// Argument of the cab and cib checks.
typedef struct spaceman_check_args {
    const spaceman_phys_t *sck_sm;
    uint32_t sck_dev;
    uint32_t sck_index;
} spaceman_check_args_t;

// Allocation source of a conversion: returns a first block for a count
// (0 and *out, or an error), and fills a chunk's bitmap from a volume-wide
// bitmap at a byte offset.
typedef struct spaceman_alloc_source {
    void *sas_ctx;
    int (*sas_alloc)(void *ctx, uint64_t count, uint64_t *out);
    int (*sas_fill_bitmap)(void *ctx, void *buf, uint64_t byte_offset, uint32_t len);
} spaceman_alloc_source_t;

// ---- Class operations ----------------------------------------------------------------
int spaceman_phys_init(void *buf, uint32_t size, void *args);   // args: spaceman_create_args_t*
int spaceman_init(obj_t *o, void *args);
int spaceman_fini(obj_t *o);
int spaceman_cab_check(obj_t *o, void *args);                   // args: spaceman_check_args_t* or null
int spaceman_cib_check(obj_t *o, void *args);

// Checks of raw blocks read straight from the device (no cache): the same
// index and count rules as the class checks; 92 on any disagreement.
int spaceman_cab_check_raw(const spaceman_phys_t *smp, uint32_t dev, uint32_t index, const void *buf, uint32_t bs);
int spaceman_cib_check_raw(const spaceman_phys_t *smp, uint32_t dev, uint32_t index, const void *buf, uint32_t bs);

// ---- Creation, loading, pool ---------------------------------------------------------------
int spaceman_get(nx_t *nx, spaceman_t **out);
int spaceman_create(nx_t *nx, const nx_metadata_params_t *params, const spaceman_alloc_source_t *src,
                    uint64_t xid, uint64_t *out_oid);
int spaceman_allocated(nx_t *nx, spaceman_t *sm, uint32_t dev, uint64_t paddr, uint64_t count, uint64_t xid);
int spaceman_ip_block_alloc(nx_t *nx, spaceman_t *sm, uint64_t xid, uint64_t *out);
int spaceman_ip_free(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t xid);
int spaceman_ip_bm_block_alloc(nx_t *nx, spaceman_t *sm, uint64_t *out);
int spaceman_ip_bm_free(nx_t *nx, spaceman_t *sm, uint64_t paddr);
int spaceman_fq_tree_get(nx_t *nx, spaceman_t *sm, uint32_t queue, uint64_t xid, int create, obj_t **out);
// Printing of free-queue entries; returns the characters written (snprintf style).
int spaceman_fq_format(char *buf, size_t len, const void *key, uint32_t klen, const void *val, uint32_t vlen);

// Metazone of a main device (bytes = block size x block count).
typedef struct spaceman_metazone {
    uint32_t exists;
    uint64_t start, encrypted_end, unencrypted_start, end;
} spaceman_metazone_t;
spaceman_metazone_t spaceman_metazone_compute(uint32_t block_size, uint64_t block_count);

// ---- Allocation ------------------------------------------------------------------------------
// owner: the container (nx_t) or a volume (zemt_t).
int spaceman_alloc(void *owner, uint32_t flags, uint64_t count, uint64_t xid, uint64_t *paddr, uint64_t *out_count);
// On success the caller owes either allocations with SM_ALLOC_RESERVED or a call to
// spaceman_unreserve by the same owner; otherwise the blocks stay withheld from others.
int spaceman_reserve(void *owner, uint64_t count, uint64_t xid);
int spaceman_unreserve(void *owner, uint64_t count);
// Works only on a volume whose reserve and quota are both zero, so changing existing bounds means
// clearing them first.
int spaceman_fs_bounds_set(nx_t *nx, zemt_t *fs, uint64_t reserve, uint64_t quota);
int spaceman_fs_bounds_clear(nx_t *nx, zemt_t *fs);
// The bitmap has a set bit for each block in use; chunk counts from the start of the main device.
void spaceman_chunk_summary_update(spaceman_t *sm, const uint64_t *bitmap, uint64_t chunk);

// ---- Freeing and hooks ------------------------------------------------------------------------
int spaceman_free(void *owner, uint64_t paddr, uint64_t count, uint64_t xid);
int spaceman_fs_range_check(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t count);
int spaceman_fq_tree_insert(nx_t *nx, spaceman_t *sm, uint32_t queue, uint64_t paddr, uint64_t count, uint64_t xid);
int spaceman_fq_needs_drain(nx_t *nx, spaceman_t *sm, uint32_t queue, int cont);
int spaceman_fq_drain_check(spaceman_t *sm, uint32_t queue, obj_t *tree, int cont);
uint64_t spaceman_free_completed(nx_t *nx, spaceman_t *sm, uint32_t queue, uint64_t xid);
int spaceman_freed(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t count, uint64_t xid);
int spaceman_tx_start(nx_t *nx, uint64_t xid);
int spaceman_needs_flush(nx_t *nx);
void spaceman_set_durable_xid(nx_t *nx, uint64_t xid);
int spaceman_checkpoint_traverse(nx_t *nx, struct tx_record *tx, spaceman_t *sm, int phase);
int spaceman_trim_free_blocks(nx_t *nx);
int spaceman_check_allocation_status_internal(nx_t *nx, spaceman_t *sm, int mode, uint64_t paddr, uint64_t count,
                                              int *status, uint64_t *free_count);
int spaceman_is_allocated(nx_t *nx, uint64_t paddr, uint64_t count, int *status);
int spaceman_range_status(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t count, uint64_t *free_count);
int spaceman_space_stats(void *owner, uint64_t *total, uint64_t *avail, int *free_limited);
int spaceman_info(void *owner, uint32_t *block_size, uint64_t *total, uint64_t *reserve, uint64_t *quota,
                  uint64_t *free_blocks, uint64_t *used);
int spaceman_pending_free_blocks(nx_t *nx, uint64_t *pending, uint64_t xid);

// Adapters with the object cache's service signatures.
int spaceman_svc_alloc(void *owner, uint32_t flags, uint64_t count, uint64_t xid, uint64_t *paddr,
                       uint64_t *out_count);
// The service signatures carry signed counts, while the functions behind these adapters take
// unsigned ones.
int spaceman_svc_free(void *owner, uint64_t paddr, int64_t count, uint64_t xid);
int spaceman_svc_reserve(void *owner, int64_t count, uint64_t xid);
int spaceman_svc_unreserve(void *owner, int64_t count);
