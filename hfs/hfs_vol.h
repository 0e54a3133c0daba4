// One HFS Plus (or HFSX) slice as the converter reads it: its volume header,
// special files as fork streams, B-trees, and the services it gives the new
// container (free blocks from HFS Plus free space, the initial allocation
// bitmap, HFS-to-container offset mapping).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hfs/hfs2zemt.h"
#include "hfs/hfs_format.h"

struct hfs_btree;
struct zemt;

struct hfs_extent {
    uint32_t start_block;
    uint32_t block_count;
};

struct hfs_stream {
    hfs_vol *vol;
    uint32_t extent_count;
    uint64_t total_blocks;   // a sum of 32-bit counts
    hfs_extent *extents;
};

struct hfs_vol {
    hfs2zemt_ctx *ctx;
    zemt *fs;
    char *name;
    uint32_t index;
    hfs_btree *extents;
    hfs_btree *catalog;
    hfs_btree *attributes;
    hfs_stream *allocation;
    hfs_stream *journal;
    hfs_stream *journal_info;
    hfs_stream *hotfiles;
    uint8_t uuid[16];
    uint64_t size;
    uint64_t jib_offset;
    uint32_t block_size;
    uint32_t total_blocks;
    uint32_t free_blocks;
    uint32_t attributes_word;
    uint16_t signature;
    void *large_ea_extents;
    uint32_t large_ea_count;
    int32_t fd;
    void *hardlinks;
    uint32_t hardlink_count;
    uint32_t hardlink_capacity;
    void *symlinks;
    uint32_t symlink_count;
    uint32_t journal_id;
    uint32_t journal_info_id;
    uint32_t private_dir_id;
    uint32_t dir_private_dir_id;
    uint32_t hotfiles_id;
    uint32_t alloc_hint;
    uint64_t metadata_bytes;
    uint64_t hfs_used_bytes;
    uint64_t symlink_bytes;
    uint64_t ea_bytes;
    uint32_t n_files;
    uint32_t n_folders;
    uint32_t n_symlinks;
    uint32_t n_hardlinks;
    uint32_t n_hardlink_inodes;
    uint32_t n_long_names;
    uint32_t n_inline_eas;
    uint32_t n_fork_eas;
    uint32_t n_overflow_eas;
    uint32_t n_long_ea_names;
    uint32_t n_crypto_states;
    uint32_t n_class[7];
    uint8_t opened_separately;
};

// Names of the private directories, as UTF-8 with U+2400 for each NUL.
extern const char HFS_PRIVATE_DIR_NAME[];       // four NULs, "HFS+ Private Data"
extern const char HFS_DIR_PRIVATE_DIR_NAME[];   // ".HFS+ Private Directory Data\r"

// Opens a slice: header checks, UUID, B-trees, volume name, special files.
// Structural faults end the conversion; lookup faults return the error.
int hfs_volume_init(hfs2zemt_ctx *ctx, hfs_vol *vol, const char *device_path, uint32_t index);
// Releases the B-trees, streams and name (not the descriptor).
void hfs_volume_release(hfs_vol *vol);

// 0, -1 (offset at or past the end of the device), 5 (short) or an error.
int hfs_vol_read(hfs_vol *vol, void *buf, uint64_t len, uint64_t offset);
int hfs_vol_write(hfs_vol *vol, const void *buf, uint64_t offset, uint64_t len);
int vol_write(hfs2zemt_ctx *ctx, int fd, const void *buf, uint64_t dev_offset, uint64_t len);

// Catalog key of (parent, UTF-8 name); ends the conversion (location 93)
// when the name does not convert.
void hfs_catalog_key_init(uint32_t parent, const char *name, hfsp_catalog_key *key);

int hfs_stream_create(hfs_vol *vol, const hfsp_extent_desc *inline_extents, uint32_t file_id,
                      hfs_stream **out);
void hfs_stream_dispose(hfs_stream *s);
void hfs_stream_release_extents(hfs_stream *s);
// Ends the conversion (location 86) for an offset beyond the last extent.
void hfs_stream_map(hfs_stream *s, uint64_t offset, uint64_t length, uint64_t *vol_offset, uint64_t *contig);
int hfs_stream_contiguous(hfs_stream *s, uint64_t *offset);
uint64_t hfs_stream_alloc_bytes(hfs_stream *s);
int hfs_read(hfs_stream *s, uint64_t offset, uint32_t length, void *buf);
int hfs_write(hfs_stream *s, uint64_t offset, uint32_t length, const void *buf);

// Maps an HFS byte offset of a slice into the container; a result outside
// the container ends the conversion (location 113).
int hfs_to_zemt(hfs_vol *vol, uint64_t offset, uint64_t length, uint64_t *zemt_offset, uint64_t *contig);
// The same check as a result: -125 outside the container.
int hfs_to_zemt_checked(hfs_vol *vol, uint64_t offset, uint64_t length, uint64_t *zemt_offset,
                        uint64_t *contig);

// The container's allocation source.
int hfs_find_free_blocks(hfs2zemt_ctx *ctx, uint64_t wanted, uint64_t *first);
int hfs_read_alloc_bitmap(hfs2zemt_ctx *ctx, uint64_t byte_offset, uint32_t len, void *buf);
// The pair as the core's spaceman_alloc_source wants them (ctx is the converter context).
int hfs_sas_alloc(void *ctx, uint64_t count, uint64_t *out);
int hfs_sas_fill_bitmap(void *ctx, void *buf, uint64_t byte_offset, uint32_t len);
