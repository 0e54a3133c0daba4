// Checks of the file-system records a volume's trees hold, the debug
// printer of a rejected record, the snapshot-name table, and the volume
// superblock's own checks.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "nx/nx.h"
#include "tools/fsck_zemt/fsck_zemt.h"

// Result of a record, blob or superblock check that found it corrupt.
constexpr int FSCK_CORRUPT = 92;

// The record-check arguments, as the tree walk passes them.
#define FSCK_RECORD_ARGS                                                                                            \
    dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, const void *key, uint32_t key_len, void *val,  \
        uint32_t val_len, void *counts, int *changed

// ---- dispatch and shared rules ----
int fsck_fs_record(FSCK_RECORD_ARGS);
int fsck_key_kind(const void *key);
// Name of a record kind; "Unknown type %d" (in a per-thread buffer) else.
const char *record_type_name(int kind);
// Debug dump of one record (only with -d). Reads nothing outside the key
// and value as given.
void print_fs_record(const void *key, uint32_t key_len, const void *val, uint32_t val_len);
void print_crypto_state(const void *state, uint32_t len);
void print_os_version(uint32_t packed);
// 0 when the bytes are well-formed UTF-8 (a NUL is a character), else 92.
int is_valid_utf8(const void *bytes, uint32_t len);

// ---- inodes, extended fields, data streams, extents, crypto states ----
int fsck_inode(FSCK_RECORD_ARGS);
int fsck_phys_extent(FSCK_RECORD_ARGS);
int fsck_dstream_id(FSCK_RECORD_ARGS);
int fsck_file_extent(FSCK_RECORD_ARGS);
int fsck_crypto_record(FSCK_RECORD_ARGS);
// Owner kinds of fsck_xfields.
enum : int { XF_OWNER_INODE = 1, XF_OWNER_DREC = 2 };
int fsck_xfields(const void *vsb, void *counts, const void *xf, uint16_t xf_len, int owner, uint64_t flags);
int fsck_dstream(const void *vsb, void *counts, const void *dstream);
// Data stream of an inode's extended field or a stream attribute.
constexpr size_t DSTREAM_SIZE = 0;
constexpr size_t DSTREAM_ALLOCED_SIZE = 8;
constexpr size_t DSTREAM_DEFAULT_CRYPTO_ID = 16;
constexpr uint32_t DSTREAM_LEN = 40;

// Walks the entries of an extended-field blob without reading past it.
struct xf_cursor {
    const uint8_t *xf = nullptr;
    uint32_t count = 0;     // xf_num_exts
    uint32_t index = 0;     // next entry
    uint64_t data = 0;      // offset of its data from the blob's start
    uint64_t data_end = 0;  // end of xf_used_data past the headers
};
// False when the blob's count and size, its headers or xf_used_data do not
// fit in xf_len bytes.
bool xf_begin(xf_cursor *c, const void *xf, uint32_t xf_len);
// 1 with the next entry (its data offset from the blob's start), 0 after
// the last, -1 when its data does not lie inside xf_used_data.
int xf_next(xf_cursor *c, uint8_t *type, uint32_t *off, uint16_t *size);

// ---- attributes, directory records, sibling links, directory statistics ----
int fsck_xattr(FSCK_RECORD_ARGS);
int fsck_drec(FSCK_RECORD_ARGS);
int fsck_sibling_link(FSCK_RECORD_ARGS);
int fsck_dir_stats(FSCK_RECORD_ARGS);

// ---- snapshots ----
int fsck_snap_metadata(FSCK_RECORD_ARGS);
int fsck_snap_name(FSCK_RECORD_ARGS);
// The table is empty and the snapshots' own extent-reference trees are
// walked from here to snap_name_table_free.
void snap_name_table_init();
void snap_name_table_free();

// ---- volume superblock ----
int fsck_zemt_sb(const nx_superblock_t *nx, void *vsb, uint32_t slot, int *repair, fsck_options *o);
int fsck_zemt_sb_counts(void *vsb, const void *counts, int *repair);
int fsck_crypto_state(const void *state, const void *vsb);

// ---- shared by the record checkers ----
namespace fsck_rec {

// An identifier below 2 is hard, 2 to 15 other than 2 and 3 is soft.
enum class id_class { ok, soft, hard };
id_class id_rule(uint64_t id);
// zemt_next_obj_id of the gathered counts becomes id + 1 when larger.
void count_id(void *counts, uint64_t id);
void count_add(void *counts, size_t field, int64_t delta);
// The key's 60-bit identifier.
uint64_t key_oid(const void *key);
// The hard finding: the error line, the record's dump, 92.
int reject(const void *key, uint32_t key_len, const void *val, uint32_t val_len, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Name stored with its NUL: 0 fine, 1 not UTF-8 (soft), 2 no NUL last (hard).
int name_rule(const uint8_t *name, uint32_t len);
// Messages of a name field (name_len at byte 8 of its key or value, the
// name at 10): a name_len out of range (oid, name_len), a length that does
// not match it (oid, length, name_len), and the name rule's hard (oid,
// name) and soft (oid, name) findings.
struct name_msgs {
    const char *bad_name_len, *bad_len, *no_nul, *not_utf8;
};
int check_name(const void *key, uint32_t key_len, const void *val, uint32_t val_len, const uint8_t *part,
               uint32_t part_len, uint32_t max_name_len, const name_msgs &m);
// Bytes of a name field that lie inside a record of `avail` bytes.
inline int name_span(uint32_t name_len, uint32_t avail) { return static_cast<int>(name_len < avail ? name_len : avail); }

} // namespace fsck_rec
