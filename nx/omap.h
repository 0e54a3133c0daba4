// Object maps: (object identifier, transaction) to the block holding that
// version of a virtual object, with a snapshot tree keyed by transaction.
// The container has one (for its volume superblocks), every volume one.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "nx/obj/obj.h"

// ---- On disk ---------------------------------------------------------------------
typedef struct omap_phys {
    obj_phys_t om_o;
    uint32_t om_flags;
    uint32_t om_snap_count;
    uint32_t om_tree_type;
    uint32_t om_snapshot_tree_type;
    uint64_t om_tree_oid;
    uint64_t om_snapshot_tree_oid;
    uint64_t om_most_recent_snap;
    uint64_t om_pending_revert_min;
    uint64_t om_pending_revert_max;
} omap_phys_t;

static_assert(offsetof(omap_phys_t, om_flags) == 32);
static_assert(offsetof(omap_phys_t, om_snap_count) == 36);
static_assert(offsetof(omap_phys_t, om_tree_type) == 40);
static_assert(offsetof(omap_phys_t, om_snapshot_tree_type) == 44);
static_assert(offsetof(omap_phys_t, om_tree_oid) == 48);
static_assert(offsetof(omap_phys_t, om_snapshot_tree_oid) == 56);
static_assert(offsetof(omap_phys_t, om_most_recent_snap) == 64);
static_assert(offsetof(omap_phys_t, om_pending_revert_min) == 72);
static_assert(offsetof(omap_phys_t, om_pending_revert_max) == 80);
static_assert(sizeof(omap_phys_t) == 88);

typedef struct omap_key {
    uint64_t ok_oid;
    uint64_t ok_xid;
} omap_key_t;
static_assert(sizeof(omap_key_t) == 16);
static_assert(offsetof(omap_key_t, ok_xid) == 8);

typedef struct omap_val {
    uint32_t ov_flags;
    uint32_t ov_size;
    uint64_t ov_paddr;
} omap_val_t;
static_assert(sizeof(omap_val_t) == 16);
static_assert(offsetof(omap_val_t, ov_size) == 4);
static_assert(offsetof(omap_val_t, ov_paddr) == 8);

typedef struct omap_snapshot {
    uint32_t oms_flags;
    uint32_t oms_pad;
    uint64_t oms_oid;
} omap_snapshot_t;
static_assert(sizeof(omap_snapshot_t) == 16);
static_assert(offsetof(omap_snapshot_t, oms_oid) == 8);

// om_flags
constexpr uint32_t OMAP_MANUALLY_MANAGED = 0x1;     // keeps no snapshots
// Value flags
constexpr uint32_t OMAP_VAL_DELETED = 0x1;
constexpr uint32_t OMAP_VAL_SAVED = 0x2;
constexpr uint32_t OMAP_VAL_ENCRYPTED = 0x4;
constexpr uint32_t OMAP_VAL_NOHEADER = 0x8;
// Snapshot flags
constexpr uint32_t OMAP_SNAPSHOT_DELETED = 0x1;
constexpr uint32_t OMAP_SNAPSHOT_REVERTED = 0x2;

constexpr uint32_t OMAP_DEFAULT_TREE_TYPE = OBJ_PHYSICAL | 0x2;

// Reap state buffers; they live inside the reaper object, so they are
// on-disk format too.
constexpr uint32_t OMAP_REAP_PHASE_DONE = 0xFFFFFFFFu;
typedef struct omap_reap_state {
    uint32_t omr_phase;
    uint32_t omr_pad;
    omap_key_t omr_cursor;
} omap_reap_state_t;
static_assert(sizeof(omap_reap_state_t) == 24);
static_assert(offsetof(omap_reap_state_t, omr_cursor) == 8);

typedef struct omap_cleanup_state {
    uint32_t omc_phase;
    uint32_t omc_flags;         // snapshot flags of the range (0x2: revert)
    uint64_t omc_prev;          // greatest snapshot below the range (0 none)
    uint64_t omc_start;
    uint64_t omc_end;
    uint64_t omc_next;          // smallest snapshot above the range (all ones none)
    omap_key_t omc_cursor;
    uint32_t omc_nospace;       // 28s from the map's relocation in a row
    uint32_t omc_pad;
} omap_cleanup_state_t;
static_assert(sizeof(omap_cleanup_state_t) == 64);
static_assert(offsetof(omap_cleanup_state_t, omc_flags) == 4);
static_assert(offsetof(omap_cleanup_state_t, omc_prev) == 8);
static_assert(offsetof(omap_cleanup_state_t, omc_start) == 16);
static_assert(offsetof(omap_cleanup_state_t, omc_end) == 24);
static_assert(offsetof(omap_cleanup_state_t, omc_next) == 32);
static_assert(offsetof(omap_cleanup_state_t, omc_cursor) == 40);
static_assert(offsetof(omap_cleanup_state_t, omc_nospace) == 56);

// Records and blocks a reap or cleaning call handles before it asks to be
// called again.
constexpr uint64_t OMAP_REAP_BATCH = 1024;
// No-space answers of the map's relocation turned into "call again" in a
// row before the cleaning gives up.
constexpr uint32_t OMAP_CLEANUP_NOSPACE_RETRIES = 3;

// ---- In memory -----------------------------------------------------------------------
typedef struct omap {
    obj_t om_obj;
    omap_phys_t *om_phys;
    zemt_t *om_fs;              // owning volume (null: the container)
    pthread_mutex_t om_lock;    // "omap-lock"
    uint32_t om_lock_inited;
} omap_t;

typedef struct omap_init_args {
    uint32_t oia_flags;
    uint32_t oia_tree_type;
    uint32_t oia_snapshot_tree_type;
} omap_init_args_t;

// Class operations of type 0xb.
int omap_phys_init(void *buf, uint32_t size, void *args);
int omap_init(obj_t *o, void *args);
int omap_fini(obj_t *o);
int omap_reap(obj_t *o, uint32_t mode, void *state, uint32_t state_size, uint64_t xid);

int omap_format(const void *key, uint32_t klen, const void *val, uint32_t vlen, char *kbuf, size_t kcap,
                char *vbuf, size_t vcap);
int omap_snapshot_format(const void *key, uint32_t klen, const void *val, uint32_t vlen, char *kbuf,
                         size_t kcap, char *vbuf, size_t vcap);

// Owners are the container object (nx_t) or a volume (zemt_t).
int omap_create(void *owner, uint32_t storage, uint32_t om_flags, uint32_t tree_type, uint64_t xid,
                omap_t **out);
enum : uint32_t { OMAP_GET_MODIFY = 0x1 };
int omap_get(void *owner, uint32_t flags, uint64_t xid, omap_t **out);
void omap_put(omap_t *om);
int omap_destroy(void *owner, uint64_t omap_oid, uint64_t xid, uint64_t *reap_id);
int omap_set_mapping(void *owner, uint64_t oid, uint64_t xid, uint32_t flags, uint32_t size,
                     uint64_t paddr, uint64_t txid);
int omap_delete_mapping(void *owner, uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size,
                        int object_deleted, uint64_t txid);
int omap_get_mapping(void *owner, uint64_t oid, uint64_t xid, uint64_t *paddr, uint32_t *flags,
                     uint64_t *found_xid);
int omap_checkpoint_traverse(nx_t *nx, void *tx, omap_t *om, int phase);
int omap_checkpoint_fixup(void *owner, omap_t *om, uint64_t xid);
int omap_modify_owner(void *owner, omap_t *om, uint64_t xid);

// Helpers shared by the map's source files.
nx_t *omap_owner_nx(void *owner);
bool omap_owner_is_fs(const void *owner);
// The owner's map lock and the word holding its map's address; 45 for a
// volume when no volume layer provides them.
int omap_owner_state(void *owner, pthread_mutex_t **lock, uint64_t **omap_oid);
