// File-system records: the on-disk keys and values of a volume's three trees
// (file-system root, extent reference, snapshot metadata), the in-memory
// record `jobj`, conversion between the two, and the key order.
//
// Every key starts with obj_id_and_type: the object identifier in bits 0-59
// and the record kind in bits 60-63. Keys sort by identifier, then kind, then
// by the kind's own tail (name, sibling identifier or logical offset).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "nx/core_errors.h"
#include "nx/xfield.h"

struct zemt;
typedef struct zemt zemt_t;

// ---- Kinds -------------------------------------------------------------------------
enum : uint8_t {
    JOBJ_ANY = 0, // search keys only: sorts before every record of its object
    JOBJ_SNAP_METADATA = 1,
    JOBJ_PHYS_EXTENT = 2,
    JOBJ_INODE = 3,
    JOBJ_XATTR = 4,
    JOBJ_SIBLING_LINK = 5,
    JOBJ_DSTREAM_ID = 6,
    JOBJ_CRYPTO_STATE = 7,
    JOBJ_FILE_EXTENT = 8,
    JOBJ_DIR_RECORD = 9,
    JOBJ_DIR_STATS = 10,
    JOBJ_SNAP_NAME = 11,
    JOBJ_INVALID = 15, // passes the key check, never written
};

// Extent kinds of a PhysExtent (its value's top 4 bits, the record's state).
enum : uint8_t {
    PEXT_KIND_ANY = 0,
    PEXT_KIND_NEW = 1,
    PEXT_KIND_UPDATE = 2,
    PEXT_KIND_DEAD = 3,
    PEXT_KIND_REFCNT_UPD = 4,
};

constexpr uint64_t OBJ_ID_MASK = 0x0FFFFFFFFFFFFFFFull;
constexpr unsigned OBJ_TYPE_SHIFT = 60;
constexpr uint64_t SNAP_NAME_OBJ_ID = OBJ_ID_MASK;
constexpr uint64_t FEXT_OFFSET_FIRST = ~0ull; // sorts before every other offset
constexpr uint64_t FEXT_LEN_MAX = 0x00FFFFFFFFFFFFFFull;
constexpr uint64_t PEXT_LEN_MASK = 0x0FFFFFFFFFFFFFFFull;
constexpr uint32_t DREC_LEN_MASK = 0x3FF;
constexpr unsigned DREC_HASH_SHIFT = 10;
constexpr uint32_t JOBJ_KEY_CAP_MAX = 4095;
constexpr uint32_t JOBJ_KEY_BUF = 832;
constexpr uint32_t JOBJ_VAL_BUF = 3808;
constexpr uint32_t JOBJ_VAL_STACK = 160;
constexpr uint32_t INODE_VAL_SIZE = 92;
constexpr uint32_t DREC_VAL_SIZE = 18;
// Bit 0 of zemt_incompatible_features: names are case-insensitive.
constexpr uint64_t ZEMT_INCOMPAT_CASE_INSENSITIVE = 0x1;
// Bit 3 of zemt_fs_flags: file-extent lookups report the extents' flags.
constexpr uint64_t ZEMT_FS_FLAG_FEXT_FLAGS = 0x8;
// In-memory inode state: times or counts changed and not yet written.
constexpr uint64_t INODE_STATE_DIRTY_TIMES = 0x40000;

inline uint64_t jkey_obj_id(uint64_t id_and_type) { return id_and_type & OBJ_ID_MASK; }
inline uint8_t jkey_kind(uint64_t id_and_type) { return uint8_t(id_and_type >> OBJ_TYPE_SHIFT); }
inline uint64_t jkey_make(uint64_t oid, uint8_t kind) { return (oid & OBJ_ID_MASK) | uint64_t(kind) << OBJ_TYPE_SHIFT; }

// ---- On-disk keys (little-endian, unaligned) -----------------------------------------
#pragma pack(push, 1)
typedef struct j_key {
    uint64_t obj_id_and_type;
} j_key_t;
typedef j_key_t snap_metadata_key_t, phys_ext_key_t, inode_key_t, dstream_id_key_t, crypto_key_t,
    dir_stats_key_t;

typedef struct xattr_key {
    j_key_t hdr;
    uint16_t name_len; // NUL included
    uint8_t name[];
} xattr_key_t;

typedef struct sibling_key {
    j_key_t hdr;
    uint64_t sibling_id;
} sibling_key_t;

typedef struct fext_key {
    j_key_t hdr;
    uint64_t logical_addr;
} fext_key_t;

typedef struct drec_key {
    j_key_t hdr;
    uint16_t name_len;
    uint8_t name[];
} drec_key_t;

// Case-insensitive volumes: bits 0-9 the name length, 10-31 the name hash.
typedef struct drec_hashed_key {
    j_key_t hdr;
    uint32_t name_len_and_hash;
    uint8_t name[];
} drec_hashed_key_t;

typedef struct snap_name_key {
    j_key_t hdr;
    uint16_t name_len;
    uint8_t name[];
} snap_name_key_t;

// ---- On-disk values --------------------------------------------------------------------
typedef struct snap_metadata_val {
    uint64_t extentref_tree_oid;
    uint64_t sblock_oid;
    uint64_t create_time;
    uint64_t change_time;
    uint64_t inum;
    uint32_t extentref_tree_type;
    uint32_t reserved;
    uint16_t name_len;
    uint8_t name[];
} snap_metadata_val_t;

typedef struct phys_ext_val {
    uint64_t len_and_kind; // bits 0-59 length in blocks, 60-63 extent kind
    uint64_t owning_obj_id;
    int32_t refcnt;
} phys_ext_val_t;

typedef struct inode_val {
    uint64_t parent_id;
    uint64_t private_id;
    uint64_t create_time;
    uint64_t mod_time;
    uint64_t change_time;
    uint64_t access_time;
    uint64_t internal_flags;
    int32_t nchildren_or_nlink;
    uint32_t default_protection_class;
    uint32_t write_gen_count;
    uint32_t bsd_flags;
    uint32_t owner;
    uint32_t group;
    uint16_t mode;
    uint16_t pad1;
    uint64_t pad2;
    uint8_t xfields[];
} inode_val_t;

typedef struct xattr_val {
    uint16_t flags;
    uint16_t xdata_len;
    uint8_t xdata[];
} xattr_val_t;

typedef struct sibling_val {
    uint64_t parent_id;
    uint16_t name_len;
    uint8_t name[];
} sibling_val_t;

typedef struct dstream_id_val {
    uint32_t refcnt;
} dstream_id_val_t;

// The 20-byte wrapped crypto state carried by CryptoState records.
typedef struct jobj_wrapped_crypto {
    uint16_t major_version;
    uint16_t minor_version;
    uint32_t cpflags;
    uint32_t persistent_class;
    uint32_t key_os_version;
    uint16_t key_revision;
    uint16_t key_len;
} jobj_wrapped_crypto_t;

typedef struct crypto_val {
    uint32_t refcnt;
    jobj_wrapped_crypto_t state;
    uint8_t persistent_key[];
} crypto_val_t;

typedef struct fext_val {
    uint64_t len_and_flags; // bits 0-55 length in bytes, 56-63 flags
    uint64_t phys_block_num;
    uint64_t crypto_id;
} fext_val_t;

typedef struct drec_val {
    uint64_t file_id;
    uint64_t date_added;
    uint16_t flags;
    uint8_t xfields[];
} drec_val_t;

typedef struct dir_stats_val {
    uint64_t num_children;
    uint64_t total_size;
    uint64_t chained_key;
    uint64_t gen_count;
} dir_stats_val_t;

typedef struct snap_name_val {
    uint64_t snap_xid;
} snap_name_val_t;
// A data stream: the DSTREAM extended field of an inode (type 8) and the
// descriptor a stream-backed extended attribute carries after its stream
// identifier.
typedef struct j_dstream {
    uint64_t size;
    uint64_t alloced_size;
    uint64_t default_crypto_id;
    uint64_t total_bytes_written;
    uint64_t total_bytes_read;
} j_dstream_t;

#pragma pack(pop)

static_assert(sizeof(j_key_t) == 8);
static_assert(sizeof(xattr_key_t) == 10 && offsetof(xattr_key_t, name) == 10);
static_assert(sizeof(sibling_key_t) == 16 && offsetof(sibling_key_t, sibling_id) == 8);
static_assert(sizeof(fext_key_t) == 16 && offsetof(fext_key_t, logical_addr) == 8);
static_assert(sizeof(drec_key_t) == 10 && offsetof(drec_key_t, name) == 10);
static_assert(sizeof(drec_hashed_key_t) == 12 && offsetof(drec_hashed_key_t, name) == 12);
static_assert(sizeof(snap_name_key_t) == 10 && offsetof(snap_name_key_t, name) == 10);
static_assert(sizeof(snap_metadata_val_t) == 50);
static_assert(offsetof(snap_metadata_val_t, sblock_oid) == 8 && offsetof(snap_metadata_val_t, create_time) == 16 &&
              offsetof(snap_metadata_val_t, change_time) == 24 && offsetof(snap_metadata_val_t, inum) == 32 &&
              offsetof(snap_metadata_val_t, extentref_tree_type) == 40 &&
              offsetof(snap_metadata_val_t, reserved) == 44 && offsetof(snap_metadata_val_t, name_len) == 48);
static_assert(sizeof(phys_ext_val_t) == 20 && offsetof(phys_ext_val_t, owning_obj_id) == 8 &&
              offsetof(phys_ext_val_t, refcnt) == 16);
static_assert(sizeof(inode_val_t) == INODE_VAL_SIZE);
static_assert(offsetof(inode_val_t, private_id) == 8 && offsetof(inode_val_t, create_time) == 16 &&
              offsetof(inode_val_t, mod_time) == 24 && offsetof(inode_val_t, change_time) == 32 &&
              offsetof(inode_val_t, access_time) == 40 && offsetof(inode_val_t, internal_flags) == 48 &&
              offsetof(inode_val_t, nchildren_or_nlink) == 56 &&
              offsetof(inode_val_t, default_protection_class) == 60 &&
              offsetof(inode_val_t, write_gen_count) == 64 && offsetof(inode_val_t, bsd_flags) == 68 &&
              offsetof(inode_val_t, owner) == 72 && offsetof(inode_val_t, group) == 76 &&
              offsetof(inode_val_t, mode) == 80 && offsetof(inode_val_t, pad1) == 82 &&
              offsetof(inode_val_t, pad2) == 84);
static_assert(sizeof(xattr_val_t) == 4 && offsetof(xattr_val_t, xdata_len) == 2);
static_assert(sizeof(sibling_val_t) == 10 && offsetof(sibling_val_t, name_len) == 8);
static_assert(sizeof(dstream_id_val_t) == 4);
static_assert(sizeof(jobj_wrapped_crypto_t) == 20 && offsetof(jobj_wrapped_crypto_t, cpflags) == 4 &&
              offsetof(jobj_wrapped_crypto_t, persistent_class) == 8 &&
              offsetof(jobj_wrapped_crypto_t, key_os_version) == 12 &&
              offsetof(jobj_wrapped_crypto_t, key_revision) == 16 && offsetof(jobj_wrapped_crypto_t, key_len) == 18);
static_assert(sizeof(crypto_val_t) == 24 && offsetof(crypto_val_t, state) == 4);
static_assert(sizeof(j_dstream_t) == 40 && offsetof(j_dstream_t, default_crypto_id) == 16);
static_assert(sizeof(fext_val_t) == 24 && offsetof(fext_val_t, phys_block_num) == 8 &&
              offsetof(fext_val_t, crypto_id) == 16);
static_assert(sizeof(drec_val_t) == DREC_VAL_SIZE && offsetof(drec_val_t, date_added) == 8 &&
              offsetof(drec_val_t, flags) == 16);
static_assert(sizeof(dir_stats_val_t) == 32 && offsetof(dir_stats_val_t, total_size) == 8 &&
              offsetof(dir_stats_val_t, chained_key) == 16 && offsetof(dir_stats_val_t, gen_count) == 24);
static_assert(sizeof(snap_name_val_t) == 8);

// ---- In-memory records -----------------------------------------------------------------
// One allocation per record (jobj_alloc); `size` is what was allocated.
typedef struct jobj {
    uint8_t kind;
    uint8_t state; // PhysExtent: its extent kind; 1 (New) for records read from disk
    uint16_t size;
    uint64_t oid; // 60 significant bits
} jobj_t;

typedef struct jobj_snap_metadata {
    jobj_t hdr;
    uint64_t extentref_tree_oid;
    uint64_t sblock_oid;
    uint64_t create_time;
    uint64_t change_time;
    uint64_t inum;
    uint32_t extentref_tree_type;
    uint32_t reserved;
    uint16_t name_len;
    uint8_t *name; // separately allocated, name_len bytes (null when 0)
} jobj_snap_metadata_t;

typedef struct jobj_phys_ext {
    jobj_t hdr;
    uint64_t len; // blocks, 60 bits
    uint64_t owning_obj_id;
    int32_t refcnt;
} jobj_phys_ext_t;

// A most-recently-inserted-first list of at most eight entries (sibling maps
// of a volume, link origins of an inode).
constexpr uint32_t FS_MRU_MAX = 8;
typedef struct fs_mru_entry {
    uint64_t key;
    uint64_t value;
    uint8_t invalid;
} fs_mru_entry_t;
typedef struct fs_mru_list {
    fs_mru_entry_t e[FS_MRU_MAX];
    uint32_t count;
} fs_mru_list_t;

typedef struct jobj_inode {
    jobj_t hdr;
    uint64_t parent_id;
    uint64_t private_id;
    uint64_t create_time;
    uint64_t mod_time;
    uint64_t change_time;
    uint64_t access_time;
    uint64_t internal_flags;
    int32_t nchildren_or_nlink;
    uint32_t default_protection_class;
    uint32_t write_gen_count;
    uint32_t bsd_flags;
    uint32_t owner;
    uint32_t group;
    uint16_t mode;
    uint16_t pad1;
    uint64_t pad2;
    xfield_blob_t xfields;
    // In-memory inode state.
    char *link_target; // symbolic-link target (core_malloc, link_target_size bytes)
    size_t link_target_size;
    pthread_rwlock_t ino_lock;    // "ino-lock"
    pthread_rwlock_t ino_io_lock; // "ino-io-lock"
    uint64_t state_flags;
    uint64_t search_hint[2];   // from the lookup that loaded the record
    uint32_t dstream_pos[2];   // data-stream position cache (0xFFFFFFFF: unset)
    fs_mru_list_t link_origins; // under ino_lock
    // The volume whose crypto cache holds the state fs_create_dstream kept
    // for this inode; releasing the record gives that state back.
    zemt_t *crypto_hold_fs;
    // Tail hole of a file: bytes past the boundary (all ones: none) whose
    // blocks are reserved, tail_hole_amount of them still to be written.
    uint64_t tail_hole_boundary;
    int64_t tail_hole_amount;
} jobj_inode_t;

typedef struct jobj_xattr {
    jobj_t hdr;
    uint16_t flags;
    uint16_t name_len;
    uint16_t xdata_len;
    uint8_t bytes[]; // name_len bytes of name, then xdata_len bytes of data
} jobj_xattr_t;

typedef struct jobj_sibling {
    jobj_t hdr;
    uint64_t sibling_id;
    uint64_t parent_id;
    uint16_t name_len;
    uint8_t name[];
} jobj_sibling_t;

typedef struct jobj_dstream_id {
    jobj_t hdr;
    uint32_t refcnt;
} jobj_dstream_id_t;

typedef struct jobj_crypto {
    jobj_t hdr;
    uint32_t refcnt;
    jobj_wrapped_crypto_t state;
    uint8_t key[]; // state.key_len bytes
} jobj_crypto_t;

typedef struct jobj_file_extent {
    jobj_t hdr;
    uint64_t logical_addr;
    uint64_t phys_block_num;
    uint64_t crypto_id;
    uint64_t length; // bytes, 56 bits
    uint8_t flags;
} jobj_file_extent_t;

typedef struct jobj_drec {
    jobj_t hdr;
    uint64_t file_id;
    uint64_t date_added;
    xfield_blob_t xfields;
    uint32_t name_hash; // 22 bits; 0 on case-sensitive volumes
    uint16_t flags;
    uint16_t name_len;
    uint8_t name[];
} jobj_drec_t;

typedef struct jobj_dir_stats {
    jobj_t hdr;
    uint64_t num_children;
    uint64_t total_size;
    uint64_t gen_count;
    uint64_t chained_key;
} jobj_dir_stats_t;

typedef struct jobj_snap_name {
    jobj_t hdr;
    uint64_t snap_xid;
    uint16_t name_len;
    uint8_t name[];
} jobj_snap_name_t;

// A zeroed record of a kind with `tail` bytes of trailing storage (names,
// data, key bytes); kind, state 1, size and oid are set, Inode locks created.
// Null for an unknown kind, a size over 65535 or no memory.
jobj_t *jobj_alloc(uint8_t kind, size_t tail, uint64_t oid);
// Frees a record and its separately allocated parts; null is accepted.
void jobj_release(jobj_t *j);
void jobj_free(jobj_t *j);

// Whether the volume's names are case-insensitive (false for a null volume).
bool fs_is_case_insensitive(zemt_t *fs);

// ---- Conversion ---------------------------------------------------------------------------
// Search key of a record. *key_len: the buffer's capacity on entry, the key's
// length on success. 0, 7 when it does not fit, 22 for an unknown kind.
int jobj_to_key(zemt_t *fs, const jobj_t *j, void *key, uint32_t *key_len);
// Size of a record's serialised value (blob included when it has fields).
int jobj_val_size(const jobj_t *j, uint32_t *size);
// Serialise. *key_len: capacity (1..4095, else 22) in, length out; *val_len:
// capacity in, length out. 0, 22, 7 (key or value does not fit), or 92 for a
// New PhysExtent with a negative count.
int jobj_to_key_val(zemt_t *fs, const jobj_t *j, void *key, uint32_t *key_len, void *val, uint32_t *val_len);
// Parse a record. Null, with *status (if given) set to 92 for a key failing
// check_jobj_key_len, a value short of its kind's fixed part, a length field
// past its buffer or a record too large; 22 for an unknown kind; 12 for no
// memory. A failed blob parse is logged and the record kept.
jobj_t *key_val_to_jobj(zemt_t *fs, const void *key, uint32_t key_len, const void *val, uint32_t val_len,
                        int *status);

// ---- Order ----------------------------------------------------------------------------------
// Comparator of the three volume trees (owner: the volume or null, which
// means case-sensitive names). 0 with *result <0/0/>0, or 22.
int fs_key_compare(void *fs, const void *key1, uint32_t len1, const void *key2, uint32_t len2, int *result);
// 0 when the key is long enough for its kind, else 22.
int check_jobj_key_len(zemt_t *fs, const void *key, uint32_t len);

// ---- Debug text ------------------------------------------------------------------------------
void jobj_to_string(char *key_text, size_t key_text_size, const void *key, uint32_t key_len, char *val_text,
                    size_t val_text_size, const void *val, uint32_t val_len);

// ---- Reference-count merge ------------------------------------------------------------------
typedef struct jobj_merge_ctx {
    zemt_t *fs;
    uint64_t xid;
    uint64_t stored_count; // out: the stored record's count before the merge
} jobj_merge_ctx_t;
// Merge callback of a merge insert: adds the new value's counts into the
// stored value. 0, or 92 when the stored value is too short for its kind.
int jobj_refcnt_merge(void *ctx, void *stored_key, const void *key, uint32_t key_len, void *stored_val,
                      const void *val, uint32_t stored_val_len);
