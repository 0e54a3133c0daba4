// Objects: the on-disk header every metadata block starts with, the storage
// kinds and flags of its type word, Fletcher-64, the object class table and
// the generic cached-object record that every in-memory object begins with.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "nx/core_errors.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "on-disk structures are read in place");

struct obj_cache;
typedef struct obj_cache obj_cache_t;
struct zemt;
typedef struct zemt zemt_t;
struct nx;
typedef struct nx nx_t;

// ---- On-disk header ------------------------------------------------------------
typedef struct obj_phys {
    uint64_t o_cksum;   // Fletcher-64 over bytes 8 .. end of object
    uint64_t o_oid;
    uint64_t o_xid;
    uint32_t o_type;    // type in the low 16 bits, storage kind and flags above
    uint32_t o_subtype;
} obj_phys_t;

static_assert(sizeof(obj_phys_t) == 32);
static_assert(offsetof(obj_phys_t, o_cksum) == 0);
static_assert(offsetof(obj_phys_t, o_oid) == 8);
static_assert(offsetof(obj_phys_t, o_xid) == 16);
static_assert(offsetof(obj_phys_t, o_type) == 24);
static_assert(offsetof(obj_phys_t, o_subtype) == 28);

// Storage kind and flags (high bits of o_type and of the in-memory flags).
constexpr uint32_t OBJ_EPHEMERAL = 0x80000000u;
constexpr uint32_t OBJ_PHYSICAL = 0x40000000u;
constexpr uint32_t OBJ_VIRTUAL = 0;
constexpr uint32_t OBJ_NOHEADER = 0x20000000u;
constexpr uint32_t OBJ_ENCRYPTED = 0x10000000u;
constexpr uint32_t OBJ_NONPERSISTENT = 0x08000000u;
constexpr uint32_t OBJ_STORAGE_MASK = 0xC0000000u;
constexpr uint32_t OBJ_FLAGS_MASK = 0xFFFF0000u;
constexpr uint32_t OBJ_TYPE_MASK = 0x0000FFFFu;

// Object types the core knows.
constexpr uint32_t OBJ_TYPE_NX_SUPERBLOCK = 0x1;
constexpr uint32_t OBJ_TYPE_BTREE = 0x2;
constexpr uint32_t OBJ_TYPE_BTREE_NODE = 0x3;
constexpr uint32_t OBJ_TYPE_MTREE = 0x4;
constexpr uint32_t OBJ_TYPE_SPACEMAN = 0x5;
constexpr uint32_t OBJ_TYPE_SPACEMAN_CAB = 0x6;
constexpr uint32_t OBJ_TYPE_SPACEMAN_CIB = 0x7;
constexpr uint32_t OBJ_TYPE_OMAP = 0xb;
constexpr uint32_t OBJ_TYPE_CHECKPOINT_MAP = 0xc;
constexpr uint32_t OBJ_TYPE_FS = 0xd;
constexpr uint32_t OBJ_TYPE_NX_REAPER = 0x11;
constexpr uint32_t OBJ_TYPE_NX_REAP_LIST = 0x12;

// Subtypes the tree dispatch routes on.
constexpr uint32_t OBJ_SUBTYPE_SPACEMAN_FREE_QUEUE = 0x9;
constexpr uint32_t OBJ_SUBTYPE_OMAP = 0xb;
constexpr uint32_t OBJ_SUBTYPE_FSTREE = 0xe;
constexpr uint32_t OBJ_SUBTYPE_EXTENTREF_TREE = 0xf;
constexpr uint32_t OBJ_SUBTYPE_SNAP_META_TREE = 0x10;
constexpr uint32_t OBJ_SUBTYPE_OMAP_SNAPSHOT = 0x13;
constexpr uint32_t OBJ_SUBTYPE_TEST = 0xff;

// True when the storage bits are a valid combination: not physical together
// with ephemeral, and non-persistent only with ephemeral.
inline bool obj_storage_valid(uint32_t type_flags)
{
    if ((type_flags & OBJ_EPHEMERAL) && (type_flags & OBJ_PHYSICAL))
        return false;
    if ((type_flags & OBJ_NONPERSISTENT) && !(type_flags & OBJ_EPHEMERAL))
        return false;
    return true;
}

// ---- Generic cached-object record ---------------------------------------------------
// In-memory object flags; the high bits repeat the storage kind and flags.
constexpr uint32_t OBJ_F_HASHED = 0x1;
constexpr uint32_t OBJ_F_READING = 0x2;
constexpr uint32_t OBJ_F_READ_WAITER = 0x4;
constexpr uint32_t OBJ_F_INVALID = 0x8;
constexpr uint32_t OBJ_F_DELETED = 0x10;
constexpr uint32_t OBJ_F_DIRTY = 0x20;
constexpr uint32_t OBJ_F_NEW = 0x40;
constexpr uint32_t OBJ_F_RESERVED = 0x80;
constexpr uint32_t OBJ_F_CURRENT = 0x100;
constexpr uint32_t OBJ_F_HISTORICAL = 0x200;
constexpr uint32_t OBJ_F_CHECKPOINT_HOLD = 0x400;
constexpr uint32_t OBJ_F_INVALIDATE_ON_UNHOLD = 0x800;
constexpr uint32_t OBJ_F_WRITE_FAILED = 0x1000;
constexpr uint32_t OBJ_F_WRITING = 0x2000;
constexpr uint32_t OBJ_F_WRITE_WAITER = 0x4000;

typedef struct obj obj_t;

// A list link holding this value means the object is on no list.
#define OBJ_LIST_NONE (reinterpret_cast<obj_t *>(static_cast<uintptr_t>(0xdeadbeef)))

// Release time of an object never put on a clean list.
constexpr uint64_t OBJ_RELEASE_NEVER = ~0ull;

typedef int (*obj_destroy_fn)(obj_t *o);

struct obj {
    pthread_rwlock_t o_lock;        // "object-lock"
    uintptr_t o_lock_writer;        // set while write-locked; cleared on write unlock
    obj_cache_t *o_cache;
    zemt_t *o_fs;                   // owning volume; null for container objects
    obj_destroy_fn o_destroy;
    uint32_t o_flags;
    uint32_t o_refcnt;
    uint32_t o_type;                // type with storage bits
    uint32_t o_subtype;
    uint32_t o_mem_size;
    uint32_t o_size;                // on-disk size
    void *o_phys;                   // on-disk image, o_size bytes
    obj_t *o_hash_next;
    obj_t *o_hash_prev;
    obj_t *o_list_next;             // OBJ_LIST_NONE when on no list
    obj_t *o_list_prev;
    uint64_t o_oid;
    uint64_t o_xid;                 // transaction of the version held
    uint64_t o_paddr;               // where it was read from or last written (0 unknown)
    uint64_t o_mod_xid;             // transaction that dirtied it (0 clean)
    uint64_t o_new_paddr;           // allocated for its next write (0 none)
    uint64_t o_release_time;        // seconds; OBJ_RELEASE_NEVER when never released
};

inline uint64_t obj_oid(const obj_t *o) { return o->o_oid; }
inline uint64_t obj_xid(const obj_t *o) { return o->o_mod_xid > o->o_xid ? o->o_mod_xid : o->o_xid; }
inline uint32_t obj_type(const obj_t *o) { return o->o_type & OBJ_TYPE_MASK; }
inline uint32_t obj_type_flags(const obj_t *o) { return o->o_type; }
inline uint32_t obj_subtype(const obj_t *o) { return o->o_subtype; }
inline uint32_t obj_size(const obj_t *o) { return o->o_size; }
inline obj_phys_t *obj_phys_ptr(const obj_t *o) { return static_cast<obj_phys_t *>(o->o_phys); }

// ---- Object classes ------------------------------------------------------------------
// A reap operation returns 0 when the object is gone, ZE_EINPROGRESS (36) to be
// called again in a later transaction with the same state buffer, or an error.
typedef int (*obj_init_new_fn)(void *buf, uint32_t size, void *arg);
typedef int (*obj_init_loaded_fn)(obj_t *o, void *arg);
typedef int (*obj_reap_fn)(obj_t *o, uint32_t mode, void *state, uint32_t state_size, uint64_t xid);

typedef struct obj_class {
    uint32_t oc_type;           // type with the storage bits the class always has
    uint32_t oc_subtype;
    uint32_t oc_default_size;
    uint32_t oc_mem_size;       // never below sizeof(obj_t)
    obj_init_new_fn oc_init_new;
    obj_init_loaded_fn oc_init_loaded;
    obj_destroy_fn oc_destroy;
    obj_reap_fn oc_reap;
} obj_class_t;

// Copy the row of type_flags' low 16 bits (0x2 gives the node row with type
// 0x2); *type_inout (may be null) receives type_flags' storage bits combined
// with the row's. 22 for unknown types.
int obj_class_lookup(uint32_t type_flags, uint32_t *type_inout, obj_class_t *out);

// True for the types with checkpoint state of their own (0x1 0x4 0x5 0xb 0xd).
bool obj_type_needs_traverse(uint32_t type);
// Any ephemeral value, else as obj_type_needs_traverse.
bool obj_kind_needs_traverse(uint32_t type_flags);

// Checkpoint traverse / fix-up by the object's type; 22 for types without one.
int obj_checkpoint_traverse_by_type(nx_t *nx, int phase, obj_t *o, void *arg);
int obj_checkpoint_fixup_by_type(nx_t *nx, obj_t *o, void *args);

// ---- Fletcher-64 -----------------------------------------------------------------------
// Running sums over little-endian 32-bit words; a trailing part under 4 bytes
// is ignored. The sums come back reduced modulo 0xFFFFFFFF.
void fletcher64_update(uint64_t *sum1, uint64_t *sum2, const void *data, size_t len);
// data: the object's bytes from offset 8; len: object size - 8.
void fletcher64_store(obj_phys_t *hdr, const void *data, size_t len);
// 0 when intact, non-zero otherwise.
int fletcher64_verify(const obj_phys_t *hdr, const void *data, size_t len);
// Check value a block of `size` bytes would carry.
uint64_t fletcher64_compute(const void *buf, size_t size);

// Store the check value of a raw block; counts it in nx's counter 0 when nx
// has a superblock image.
void obj_checksum_set_phys(nx_t *nx, void *buf, uint32_t size);
// 0, or 92 after logging the mismatch. A size under 8 is corrupt.
int obj_checksum_verify_phys(const void *buf, uint32_t size);
