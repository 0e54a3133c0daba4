// The object cache: every metadata object of a mounted container lives here.
// Objects are found by identifier (and, for virtual objects, by version),
// read and checked on a miss, created inside a transaction, counted, kept on
// least-recently-released clean lists for reuse and on dirty lists until the
// flush writes them copy-on-write.
//
// Owners handed to the object map and space manager are `void *`: the
// container object (nx_t) for the container's own objects, the volume object
// (zemt_t) for a volume's. Both begin with their obj_t.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "nx/crypto_transform.h"
#include "nx/obj/obj.h"

// ---- Get and create flags --------------------------------------------------------
enum : uint32_t {
    OBJ_GET_MODIFY = 0x1,       // prepare for change in the given transaction (obj_modify)
    OBJ_GET_RELOCATE = 0x2,     // move a physical object now (passed to obj_modify)
    OBJ_GET_LOCK = 0x4,         // also take the object lock (write when modifying)
    OBJ_GET_EXACT_XID = 0x8,    // the version whose newest transaction is exactly xid
    OBJ_GET_RAW = 0x10,         // read only: not initialised, dropped at the last release
};
enum : uint32_t {
    OBJ_CREATE_LOCK = 0x4,      // take the write lock on the new object
};
// Modes of obj_lock / obj_unlock.
enum : int { OBJ_LOCK_READ = 1, OBJ_LOCK_WRITE = 2 };
// Mode bits of obj_modify.
enum : uint32_t { OBJ_MODIFY_RELOCATE = 0x2 };
// Flags of obj_cache_flush.
enum : uint32_t { OBJ_FLUSH_SKIP_VIRTUAL = 0x1 };

// Space-manager allocation classes the cache asks for.
enum : uint32_t {
    OBJ_ALLOC_RESERVED = 0x1,       // consume a reservation made earlier
    OBJ_ALLOC_ENCRYPTED = 0x8,      // metadata of an encrypted object
    OBJ_ALLOC_UNENCRYPTED = 0x10,   // metadata of an unencrypted object
};
// Object-map value flags the cache sets.
enum : uint32_t { OBJ_MAP_ENCRYPTED = 0x4, OBJ_MAP_NOHEADER = 0x8 };

// Sizing.
constexpr uint32_t OBJ_CACHE_DEFAULT_BUCKETS = 4096;
constexpr uint32_t OBJ_CACHE_DEFAULT_LIMIT = 4096;
constexpr uint32_t OBJ_CACHE_RECYCLE_THRESHOLD = 128;
constexpr uint32_t OBJ_FLUSH_BATCH = 32;
// Largest object of the format (the space manager's bound); larger sizes
// read from disk are refused before anything is allocated.
constexpr uint32_t OBJ_MAX_SIZE = 0x100000;
// A clean record is old enough to recycle when now - release > this (seconds).
constexpr uint64_t OBJ_RECYCLE_AGE_SECS = 9;
// Flush and write messages per second per container.
constexpr uint32_t OBJ_LOG_PER_SECOND = 16;

// The five object lists.
enum : int {
    OBJ_LIST_EPHEMERAL = 0,
    OBJ_LIST_CLEAN_VIRTUAL = 1,
    OBJ_LIST_CLEAN_PHYSICAL = 2,
    OBJ_LIST_DIRTY_VIRTUAL = 3,
    OBJ_LIST_DIRTY_PHYSICAL = 4,
    OBJ_LIST_COUNT = 5,
};

typedef struct obj_list {
    obj_t *ol_head;
    obj_t *ol_tail;
} obj_list_t;

struct obj_cache {
    pthread_mutex_t oc_mutex;           // "object-cache-lock": every field and every object's links, flags, refs
    nx_t *oc_nx;                        // the container object (null until it exists)
    uint64_t oc_next_oid;               // next virtual / ephemeral identifier; >= it is invalid
    uint32_t oc_recycle_threshold;
    uint32_t oc_limit;
    uint32_t oc_count;                  // cached non-ephemeral objects
    uint32_t oc_eph_count;              // cached ephemeral objects
    uint32_t oc_bucket_count;
    uint64_t oc_bucket_mask;
    obj_t **oc_buckets;
    obj_list_t oc_lists[OBJ_LIST_COUNT];
    obj_t *oc_flush_cursor;             // next dirty virtual object the flush considers
    obj_t *oc_batch[OBJ_FLUSH_BATCH];
    uint32_t oc_batch_count;
    uint32_t oc_dirty_count;            // dirty virtual
    uint32_t oc_phys_dirty_count;       // dirty physical
    uint32_t oc_clean_count;            // clean virtual
    uint32_t oc_phys_clean_count;       // clean physical
    uint64_t oc_checkpoint_blocks;      // blocks the persistent ephemeral objects need
    uint32_t oc_flushing;
    uint32_t oc_destroying;
    // Reads accept objects whose checksum fails, without a message (a
    // metadata dump copies damaged objects as they are); the failure
    // counter still counts them.
    uint32_t oc_checksum_tolerant;
    uint64_t oc_log_window_ns;          // rate limiter: window start
    uint32_t oc_log_count;              //               messages in the window
};

// ---- Services outside the cache ---------------------------------------------------
// Object map, space manager, transactions and volumes are reached through one
// table. The default table maps through the real object maps and fails every
// other entry (45, false for predicates, the
// volume itself as its base, no crypto state) until the owning layers install
// their functions.
typedef struct fs_space_fields {
    uint64_t *fsf_reserve;
    uint64_t *fsf_quota;
    uint64_t *fsf_alloc_count;
    uint64_t *fsf_reserved;
} fs_space_fields_t;

typedef struct obj_cache_services {
    // Object map of an owner.
    int (*omap_get_mapping)(void *owner, uint64_t oid, uint64_t xid, uint64_t *paddr,
                            uint32_t *flags, uint64_t *found_xid);
    int (*omap_set_mapping)(void *owner, uint64_t oid, uint64_t xid, uint32_t flags,
                            uint32_t size, uint64_t paddr, uint64_t txid);
    int (*omap_delete_mapping)(void *owner, uint64_t oid, uint64_t xid, uint64_t paddr,
                               uint32_t size, int object_deleted, uint64_t txid);
    // Space manager of an owner.
    int (*spaceman_alloc)(void *owner, uint32_t flags, uint64_t count, uint64_t xid,
                          uint64_t *paddr, uint64_t *out_count);
    int (*spaceman_free)(void *owner, uint64_t paddr, int64_t count, uint64_t xid);
    int (*spaceman_reserve)(void *owner, int64_t count, uint64_t xid);
    int (*spaceman_unreserve)(void *owner, int64_t count);
    // Transactions.
    bool (*tx_xid_is_current)(nx_t *nx, uint64_t xid);
    uint64_t (*tx_open_xid)(nx_t *nx);          // the open transaction, for messages
    // Volumes.
    zemt_t *(*fs_base)(zemt_t *fs);             // the base volume (a snapshot's live volume)
    bool (*fs_unencrypted)(zemt_t *fs);         // superblock flags carry the unencrypted bit
    bool (*fs_unmounted)(zemt_t *fs);
    crypto_state_t *(*fs_crypto_state)(zemt_t *fs);
    int (*fs_get)(nx_t *nx, uint64_t fs_oid, zemt_t **out);
    void (*fs_release)(zemt_t *fs);
    // The volume's file-system record state (trees, tables, locks); null
    // when no volume layer provides it.
    struct fs_vol_records *(*vol_fs_records)(zemt_t *fs);
    // A volume's space figures for the space manager: pointers to its
    // reserve, quota and allocation count (superblock) and its in-memory
    // reserved count; and dirtying its superblock in a transaction. Null
    // when no volume layer provides them.
    int (*fs_space)(zemt_t *fs, struct fs_space_fields *out);
    int (*fs_space_dirty)(zemt_t *fs, uint64_t xid);
    // A volume's object-map lock and the superblock word holding its map's
    // address, and preparing the volume for change in a transaction. Null
    // when no volume layer provides them.
    int (*fs_omap_state)(zemt_t *fs, pthread_mutex_t **lock, uint64_t **omap_oid);
    int (*fs_modify)(zemt_t *fs, uint64_t xid);
} obj_cache_services_t;

extern const obj_cache_services_t obj_cache_default_services;
// Install a table (copied); null restores the defaults.
void obj_cache_set_services(const obj_cache_services_t *svc);
const obj_cache_services_t *obj_cache_services(void);

// ---- Cache life -----------------------------------------------------------------------
// Buckets: rounded down to a power of two, 0 means 4096. Limit 0 means 4096.
// 12 when memory is short, or the mutex's error.
int obj_cache_init(uint32_t buckets, uint32_t limit, obj_cache_t **out);
void obj_cache_destroy(obj_cache_t *oc);
// Destroy every cached object but the container object.
void obj_cache_purge(obj_cache_t *oc, int locked);
// Record the container object once it exists (creation of type 0x1 does this).
void obj_cache_set_container(obj_cache_t *oc, nx_t *nx);

// ---- Lookup and creation -----------------------------------------------------------
// xid: the transaction to look up at (0 newest); paddr: address hint;
// txid: the transaction of the change (for OBJ_GET_MODIFY).
int obj_get(obj_cache_t *oc, uint32_t flags, uint64_t oid, const obj_class_t *cls, void *arg,
            uint32_t size, zemt_t *fs, uint64_t xid, uint64_t paddr, uint64_t txid, obj_t **out);
int obj_create(obj_cache_t *oc, uint32_t flags, uint64_t oid, const obj_class_t *cls, void *arg,
               uint32_t size, zemt_t *fs, uint64_t xid, obj_t **out);
// Without a running transaction: no block-size, read-only or transaction
// checks and no space allocation (the container object, format).
int obj_create_bootstrap(obj_cache_t *oc, uint32_t flags, uint64_t oid, const obj_class_t *cls,
                         void *arg, uint32_t size, zemt_t *fs, uint64_t xid, obj_t **out);
int obj_create_internal(obj_cache_t *oc, uint32_t flags, uint64_t oid, const obj_class_t *cls,
                        void *arg, uint32_t size, zemt_t *fs, uint64_t xid, obj_t **out,
                        int bootstrap);
// A record of the given sizes, recycled from a clean list when one is old
// enough; flags carry the storage bits. Null when memory is short. Called
// with the cache mutex held.
obj_t *obj_alloc(obj_cache_t *oc, uint32_t mem_size, uint32_t size, uint32_t flags);
// Read an ephemeral object from the checkpoint data area into the cache.
int obj_load_ephemeral(obj_cache_t *oc, uint32_t flags, uint64_t oid, const obj_class_t *cls,
                       uint32_t size, uint64_t paddr, uint64_t xid, obj_t **out);
// A private copy (same class, identifier, versions and image), initialised.
int obj_copy(obj_t *o, obj_t **out);
// Unhash, unlink and free one object; the caller holds the cache mutex.
void obj_destroy(obj_t *o);

// ---- References and state ------------------------------------------------------------
void obj_release(obj_t *o);
void obj_retain(obj_t *o);
void obj_invalidate(obj_t *o);
// Delete at a transaction; failures are logged, not returned.
void obj_delete(obj_t *o, uint64_t xid);
// Delete an object that need not be cached: type with storage bits, size,
// owning volume identifier or 0, object identifier, lookup transaction (0
// newest), freeing transaction.
int obj_delete_and_free_by_oid(obj_cache_t *oc, uint32_t type, uint32_t size, uint64_t fs_oid,
                               uint64_t oid, uint64_t xid, uint64_t free_xid);
void obj_lock(obj_t *o, int mode);
void obj_unlock(obj_t *o, int mode);
// Ephemeral objects only (22 otherwise).
int obj_set_in_checkpoint(obj_t *o, int include);
int obj_ephemeral_hold(obj_t *o);
int obj_ephemeral_unhold(obj_t *o);
// Drop the cached version of (fs, oid) at exactly free_xid, if cached.
void obj_cache_forget(obj_cache_t *oc, zemt_t *fs, uint64_t oid, uint64_t free_xid);
// Ephemeral objects are loaded from a checkpoint before the volumes they
// belong to can be read: the volume's fix-up hands each of its own over.
void obj_cache_adopt_ephemeral(obj_cache_t *oc, uint64_t oid, zemt_t *fs);
// Drop a volume's cached virtual objects whose newest transaction lies in [first, last].
// Blocks of a volume's virtual objects made since the last write of the cache
// that have no block yet: they get one when written.
uint64_t obj_cache_unplaced_blocks(obj_cache_t *oc, zemt_t *fs);
void obj_cache_remove_reverted_fs_objects(obj_cache_t *oc, zemt_t *fs, uint64_t first,
                                          uint64_t last);
// Check value of a cached object, counted in the container's counters 0 and 1.
void obj_checksum_set(obj_t *o);
int obj_checksum_verify(obj_t *o);

// ---- Modification, read, write, flush ---------------------------------------------------
int obj_modify(obj_t *o, uint32_t mode, uint64_t xid);
// Mark dirty in the transaction; a new address moves a physical object
// (renaming it). 0, or 22 when refused (deleted object, wrong transaction).
int obj_dirty(obj_t *o, uint64_t xid, uint64_t new_paddr);
int obj_dirty_locked(obj_t *o, uint64_t xid, uint64_t new_paddr);
int obj_read(obj_t *o, uint64_t oid, uint64_t xid);
int obj_write(obj_t *o);
// Count 0 flushes everything; returns the number of failed writes.
uint32_t obj_cache_flush(obj_cache_t *oc, uint32_t count, uint32_t flags);
// At most 32 physical objects (22 otherwise), written in ascending address
// order; returns the number of failures.
int flush_obj_array(obj_cache_t *oc, obj_t **objs, uint32_t count);
void obj_cache_flush_throttle(obj_cache_t *oc, int physical);
// The throttle's decision: objects to flush now (0 for none) for an object
// limit, dirty objects (virtual plus physical), dirty physical objects, the
// kind that triggered it and whether the container is being converted.
uint32_t obj_cache_throttle_amount(uint32_t limit, uint32_t dirty, uint32_t phys_dirty, int physical,
                                   int converting);
// 1 when a flush or write message may be printed now.
int obj_log_allowed(obj_cache_t *oc);

// ---- Small helpers ---------------------------------------------------------------------
inline bool obj_is_ephemeral(const obj_t *o) { return (o->o_flags & OBJ_EPHEMERAL) != 0; }
inline bool obj_is_physical(const obj_t *o) { return (o->o_flags & OBJ_PHYSICAL) != 0; }
inline bool obj_is_virtual(const obj_t *o) { return (o->o_flags & OBJ_STORAGE_MASK) == 0; }
// The owner handed to the object map and space manager.
void *obj_owner(const obj_t *o);
// Number of objects the cache holds (both counts).
inline uint32_t obj_cache_live_count(const obj_cache_t *oc) { return oc->oc_count + oc->oc_eph_count; }
