// Record conversion of one slice: catalog records into inodes, directory
// records and sibling links; fork extents into file and physical extents;
// attributes, symbolic-link targets and content protection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hfs/hfs_btree.h"
#include "hfs/hfs_vol.h"

struct zemt;
typedef struct zemt zemt_t;
struct jobj_inode;

constexpr uint32_t HFS_SYMLINK_BATCH = 32760;
constexpr uint32_t HFS_SYMLINK_MAX = 1024;
constexpr uint64_t HFS_RSRC_STREAM_HIGH = 0x100000000ull;
constexpr uint64_t HFS_EA_STREAM_FIRST = 0x200000000ull;
constexpr uint64_t HFS_EA_CRYPTO_ID = 5;

// Deferred symbolic-link target.
struct hfs_symlink_entry {
    uint64_t offset;   // HFS byte offset of the target
    uint32_t length;
    uint32_t node_id;
};

// Hard-link table entry.
struct hfs_hardlink_entry {
    uint32_t link_number;
    uint32_t node_id;
    uint32_t date_added;
};

// The pre-scan: counts for the statistics and the hard-link table.
int hfs_find_inodes(hfs_vol *vol);
const hfs_hardlink_entry *hfs_find_hard_link(hfs_vol *vol, uint32_t link_number);

// Scan callbacks (arg: the slice).
int hfs2zemt_catalog_tree_block_invoke(void *arg, const hfs_record *rec, int *stop);
int hfs2zemt_attributes_tree_block_invoke(void *arg, const hfs_record *rec, int *stop);
int hfs2zemt_extents_tree_block_invoke(void *arg, const hfs_record *rec, int *stop);
int hfs_free_symlinks_block_invoke(void *arg, const hfs_record *rec, int *stop);

// Each converted folder's child count becomes what was inserted into it.
int hfs_fix_child_counts(hfs_vol *vol, zemt_t *fs);
// Frees the slice's hard-link and symbolic-link lists and its counts.
void hfs_release_lists(hfs_vol *vol);
// Frees every per-slice table, the large-attribute list included.
void hfs_release_slice_state(hfs_vol *vol);

int hfs_insert_jobj(zemt_t *fs, int tree, const void *key, uint32_t key_size, const void *val, uint32_t val_size,
                    uint64_t xid);
int hfs_insert_object(zemt_t *fs, hfs_vol *vol, const hfs_record *rec, uint64_t xid);
int hfs_insert_inode(zemt_t *fs, hfs_vol *vol, const uint8_t *rec, uint32_t rec_len, uint64_t xid,
                     uint32_t link_count, uint64_t parent_id, const uint8_t *name, size_t name_len);
int hfs_set_kesto_info(zemt_t *fs, hfs_vol *vol, uint64_t oid, const uint8_t *rec, uint64_t xid);

int hfs_insert_extents(zemt_t *fs, hfs_vol *vol, uint32_t node_id, uint64_t stream_id, uint32_t high_word,
                       uint64_t *logical_block, const hfsp_extent_desc *extents, uint64_t xid, int check_owner);
// A converted symbolic link's forks, whose blocks are freed at the end: each
// extent must be in use in the HFS bitmap and owned by nothing else, else the
// run ends; the link is then one phase 12 frees.
void hfs_claim_symlink(hfs_vol *vol, uint32_t node_id, const uint8_t *rec);
int hfs_update_zemt_alloc(zemt_t *fs, uint32_t node_id, uint64_t stream_id, uint64_t logical_offset,
                          uint64_t physical_offset, uint64_t length, uint64_t xid);
int hfs_insert_ea(zemt_t *fs, uint32_t node_id, const char *name, uint64_t size, uint64_t alloc_size,
                  uint64_t stream_id, uint64_t xid);
int hfs_insert_rsrc_fork(zemt_t *fs, hfs_vol *vol, uint32_t node_id, const uint8_t *rec, uint64_t xid);
int hfs_flush_symlinks(hfs_vol *vol, zemt_t *fs, int force);
int hfs_insert_cprotect_EA(zemt_t *fs, hfs_vol *vol, uint32_t node_id, const hfs_record *rec);

// Extended attribute stored in the record (flags: 2 embedded; 6 for the
// symbolic-link target). replace: an existing one is overwritten.
int hfs_set_inline_xattr(zemt_t *fs, uint64_t oid, const char *name, const void *data, size_t len,
                         uint16_t flags, bool replace, uint64_t xid);

// The program-wide attribute stream counter (tests).
void hfs_reset_ea_stream_ids(void);
// HFS dates (seconds since 1904) as nanoseconds since 1970.
uint64_t hfs_date_ns(uint32_t date);
