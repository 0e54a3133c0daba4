// Inodes in memory, name validation and hashing, directory records, object
// creation, name lookup and deletion in a volume's fs root tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/zemt.h"

constexpr uint64_t FS_ROOT_DIR_PARENT = 1;
constexpr uint64_t FS_ROOT_DIR_INO = 2;
constexpr uint64_t FS_PRIV_DIR_INO = 3;

// In-memory inode states.
constexpr uint64_t INODE_STATE_UNLINKED = 0x8;
constexpr uint64_t INODE_STATE_DATA_GONE = 0x10;
constexpr uint64_t INODE_STATE_PURGATORY = 0x80;
constexpr uint64_t INODE_STATE_PURGING_DIR = 0x200;
constexpr uint64_t INODE_STATE_REMOVING = 0x10000;
constexpr uint64_t INODE_STATE_UNLINKED_TOO = 0x40000000;
// An in-memory stand-in that carries a stream for its owner (an attribute's
// stream): its record is never written.
constexpr uint64_t INODE_STATE_STANDIN = 0x100000000ull;

// Internal flags (on disk).
constexpr uint64_t INODE_NOT_COUNTED = 0x1;
constexpr uint64_t INODE_MAINTAIN_DIR_STATS = 0x2;
constexpr uint64_t INODE_DIR_STATS_ORIGIN = 0x4;
constexpr uint64_t INODE_IS_SPARSE = 0x200;

constexpr uint16_t MODE_TYPE_MASK = 0xF000;
constexpr uint16_t MODE_DIR = 0x4000;
constexpr uint16_t MODE_REG = 0x8000;
constexpr uint16_t MODE_LNK = 0xA000;

// Directory-record names: with the NUL, 2 to 766 bytes.
constexpr size_t DREC_NAME_MAX = 766;
constexpr uint16_t DREC_TYPE_MASK = 0xF;
constexpr uint16_t DREC_EXCHANGE_MARK = 0x10;
constexpr uint32_t DREC_HASH_NONE = 0xFFFFFFFF; // "compute it" / "not hashable"

// A name as it travels between the entry points: bytes without the NUL.
struct fs_name {
    const uint8_t *bytes;
    size_t len;
};

// Code points (UTF-16 units with flags bit 0) of a well-formed name, or 0
// with *error 92 (ill-formed) or 1 (a refused character, flags bit 1).
// length 0: up to the NUL.
constexpr uint32_t UTF8_COUNT_UTF16 = 0x1;
constexpr uint32_t UTF8_REFUSE_INVISIBLE = 0x2;
size_t utf8_validate(const uint8_t *text, size_t length, uint32_t flags, int *error);

// Name hash of a case-insensitive volume: CRC32C of the normalised,
// case-folded UTF-32 runs from 0xFFFFFFFF, low 22 bits, no final inversion.
uint32_t name_hash_init(void);
int name_hash_update(uint32_t *hash, const uint8_t *name, size_t len);
uint32_t name_hash_final(uint32_t hash);

// Directory records. hash DREC_HASH_NONE: computed here. 0, 7, 12, 22 or the
// hashing error.
int alloc_drec_with_hash(zemt_t *fs, uint8_t state, const uint8_t *name, size_t len, uint32_t hash,
                         uint64_t parent_id, uint64_t file_id, jobj_drec_t **out);
int alloc_drec(zemt_t *fs, uint8_t state, const uint8_t *name, size_t len, uint64_t parent_id, uint64_t file_id,
               jobj_drec_t **out);
// The name of a directory record without its NUL.
fs_name drec_name(const jobj_drec_t *d);

// Inodes. Null when absent (silently) or on error (logged).
jobj_inode_t *fs_get_inode_with_hint(zemt_t *fs, uint64_t ino, const uint64_t *hint);
jobj_inode_t *fs_get_inode(zemt_t *fs, uint64_t ino);
jobj_inode_t *fs_get_inode_words(zemt_t *fs, uint32_t ino_lo, uint32_t ino_hi);
// The volume's root and private directories (kept in the volume object).
jobj_inode_t *fs_root_dir(zemt_t *fs);
jobj_inode_t *fs_private_dir(zemt_t *fs);
void fs_release_dirs(zemt_t *fs);
void inode_release(jobj_inode_t *ino);
// Writes the inode record in xid.
int inode_update(zemt_t *fs, jobj_inode_t *ino, uint64_t xid);
constexpr uint32_t TOUCH_MTIME = 0x1;
constexpr uint32_t TOUCH_CTIME = 0x2;
void inode_touch_times(jobj_inode_t *ino, uint32_t flags);
bool inode_is_dir(const jobj_inode_t *ino);

void inode_wrlock(jobj_inode_t *ino);
void inode_rdlock(jobj_inode_t *ino);
void inode_unlock(jobj_inode_t *ino);

// Lookup. hash: 0 case-sensitive, DREC_HASH_NONE when the name could not be
// hashed. 0 with *out, or 2.
int lookup_drec_by_name(zemt_t *fs, uint64_t dir_id, const uint8_t *name, size_t len, const uint64_t *hint,
                        uint32_t *hash, jobj_drec_t **out);
jobj_drec_t *lookup_dir_entry(zemt_t *fs, jobj_inode_t *dir, const uint8_t *name, size_t len);
int fs_lookup_child_ids(zemt_t *fs, jobj_inode_t *dir, const uint8_t *name, size_t len, uint64_t *file_id,
                        uint64_t *sibling_id);

// Creation.
int fs_obj_create(zemt_t *fs, jobj_inode_t *parent, const uint8_t *name, size_t len, uint64_t ino, uint16_t mode,
                  uint32_t owner, uint32_t group, uint32_t bsd_flags, jobj_inode_t **out, uint64_t xid);
typedef struct fs_create_req {
    uint8_t locks_held;
    zemt_t *fs;
    jobj_inode_t *parent;
    jobj_inode_t *inode; // out
    const uint8_t *name;
    size_t name_len;
    uint16_t mode;
    uint32_t owner, group, bsd_flags;
    uint32_t protection_class;
    uint64_t internal_flags;
} fs_create_req_t;
int fs_obj_create_lock(fs_create_req_t *req);
void fs_obj_create_unlock(fs_create_req_t *req);
int fs_obj_create_do(fs_create_req_t *req);

// Object counters of the volume superblock by mode.
void fs_count_object(zemt_t *fs, uint16_t mode, int64_t delta);
