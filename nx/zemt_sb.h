// On-disk layout of a volume superblock (object type 13, magic "ZESB"). The
// record layer and the checker read its fields at these offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nx/jobj/jobj.h"
#include "nx/obj/obj.h"

constexpr uint32_t ZEMT_MAGIC = 0x4253455A; // "ZESB" read as a little-endian word
constexpr uint32_t ZEMT_MODIFIED_BY_COUNT = 8;
constexpr uint32_t ZEMT_MODIFIED_BY_ID_LEN = 32;
constexpr uint32_t ZEMT_VOLNAME_LEN = 256;
constexpr uint32_t ZEMT_MIN_DOC_ID = 3;
constexpr uint64_t ZEMT_FIRST_OBJ_ID = 16;

// zemt_fs_flags.
constexpr uint64_t ZEMT_FS_UNENCRYPTED = 0x1;
constexpr uint64_t ZEMT_FS_EFFACEABLE = 0x2;

// 32 + 8 + 8 = 48 bytes without padding, so the entries of zemt_modified_by lie back to back on
// disk.
typedef struct zemt_modified_by {
    char id[ZEMT_MODIFIED_BY_ID_LEN];
    uint64_t timestamp;
    uint64_t last_xid;
} zemt_modified_by_t;

// Order and widths are the disk format: a field inserted or widened would move the ones behind it.
// The fields fall on their natural alignment, so the compiler adds no padding between them.
typedef struct zemt_sb {
    obj_phys_t zemt_o;
    uint32_t zemt_magic;
    // A snapshot's superblock copy must agree with the live volume in this index and in
    // zemt_vol_uuid, or zemt_snapshot_open refuses it with ZE_ECORRUPT.
    uint32_t zemt_fs_index;
    uint64_t zemt_features;
    uint64_t zemt_readonly_compatible_features;
    // A snapshot view accepts no bit here but ZEMT_INCOMPAT_CASE_INSENSITIVE, and that bit must be
    // the same as in the live superblock.
    uint64_t zemt_incompatible_features;
    uint64_t zemt_unmount_time;
    uint64_t zemt_fs_reserve_block_count;
    uint64_t zemt_fs_quota_block_count;
    uint64_t zemt_fs_alloc_count;
    // Takes 20 bytes, from 96 to 116. The three 4-byte tree types behind it fill 116 to 128, which
    // puts the 8-byte identifiers on an aligned offset again.
    jobj_wrapped_crypto_t zemt_meta_crypto;
    uint32_t zemt_root_tree_type;
    uint32_t zemt_extentref_tree_type;
    uint32_t zemt_snap_meta_tree_type;
    // Zero in this or a tree identifier means there is none: the reap tests for it before opening
    // or queueing, and clears the identifier once the object is disposed of.
    uint64_t zemt_omap_oid;
    uint64_t zemt_root_tree_oid;
    uint64_t zemt_extentref_tree_oid;
    uint64_t zemt_snap_meta_tree_oid;
    uint64_t zemt_revert_to_xid;
    uint64_t zemt_revert_to_sblock_oid;
    uint64_t zemt_next_obj_id;
    uint64_t zemt_num_files;
    uint64_t zemt_num_directories;
    uint64_t zemt_num_symlinks;
    uint64_t zemt_num_other_fsobjects;
    uint64_t zemt_num_snapshots;
    uint64_t zemt_total_blocks_alloced;
    // Raised by the reap for the extents it frees. At the end of the live phase it is compared
    // with zemt_total_blocks_alloced, and a difference is logged without stopping the reap.
    uint64_t zemt_total_blocks_freed;
    uint8_t zemt_vol_uuid[16];
    uint64_t zemt_last_mod_time;
    uint64_t zemt_fs_flags;
    zemt_modified_by_t zemt_formatted_by;
    // Eight entries of 48 bytes take 384, so the array runs from 320 to 704, where the volume name
    // starts.
    zemt_modified_by_t zemt_modified_by[ZEMT_MODIFIED_BY_COUNT];
    char zemt_volname[ZEMT_VOLNAME_LEN];
    uint32_t zemt_next_doc_id;
    uint16_t zemt_role;
    uint16_t zemt_reserved;
} zemt_sb_t;

// A change that shifts a field stops the build here instead of misreading volumes already on disk.
static_assert(sizeof(zemt_modified_by_t) == 48);
static_assert(offsetof(zemt_sb_t, zemt_magic) == 32);
static_assert(offsetof(zemt_sb_t, zemt_fs_index) == 36);
static_assert(offsetof(zemt_sb_t, zemt_features) == 40);
static_assert(offsetof(zemt_sb_t, zemt_readonly_compatible_features) == 48);
static_assert(offsetof(zemt_sb_t, zemt_incompatible_features) == 56);
static_assert(offsetof(zemt_sb_t, zemt_unmount_time) == 64);
static_assert(offsetof(zemt_sb_t, zemt_fs_reserve_block_count) == 72);
static_assert(offsetof(zemt_sb_t, zemt_fs_quota_block_count) == 80);
static_assert(offsetof(zemt_sb_t, zemt_fs_alloc_count) == 88);
static_assert(offsetof(zemt_sb_t, zemt_meta_crypto) == 96);
static_assert(offsetof(zemt_sb_t, zemt_root_tree_type) == 116);
static_assert(offsetof(zemt_sb_t, zemt_extentref_tree_type) == 120);
static_assert(offsetof(zemt_sb_t, zemt_snap_meta_tree_type) == 124);
static_assert(offsetof(zemt_sb_t, zemt_omap_oid) == 128);
static_assert(offsetof(zemt_sb_t, zemt_root_tree_oid) == 136);
static_assert(offsetof(zemt_sb_t, zemt_extentref_tree_oid) == 144);
static_assert(offsetof(zemt_sb_t, zemt_snap_meta_tree_oid) == 152);
static_assert(offsetof(zemt_sb_t, zemt_revert_to_xid) == 160);
static_assert(offsetof(zemt_sb_t, zemt_revert_to_sblock_oid) == 168);
static_assert(offsetof(zemt_sb_t, zemt_next_obj_id) == 176);
static_assert(offsetof(zemt_sb_t, zemt_num_files) == 184);
static_assert(offsetof(zemt_sb_t, zemt_num_directories) == 192);
static_assert(offsetof(zemt_sb_t, zemt_num_symlinks) == 200);
static_assert(offsetof(zemt_sb_t, zemt_num_other_fsobjects) == 208);
static_assert(offsetof(zemt_sb_t, zemt_num_snapshots) == 216);
static_assert(offsetof(zemt_sb_t, zemt_total_blocks_alloced) == 224);
static_assert(offsetof(zemt_sb_t, zemt_total_blocks_freed) == 232);
static_assert(offsetof(zemt_sb_t, zemt_vol_uuid) == 240);
static_assert(offsetof(zemt_sb_t, zemt_last_mod_time) == 256);
static_assert(offsetof(zemt_sb_t, zemt_fs_flags) == 264);
static_assert(offsetof(zemt_sb_t, zemt_formatted_by) == 272);
static_assert(offsetof(zemt_sb_t, zemt_modified_by) == 320);
static_assert(offsetof(zemt_sb_t, zemt_volname) == 704);
static_assert(offsetof(zemt_sb_t, zemt_next_doc_id) == 960);
static_assert(offsetof(zemt_sb_t, zemt_role) == 964);
static_assert(offsetof(zemt_sb_t, zemt_reserved) == 966);
// 960 + 4 + 2 + 2 = 968, a multiple of 8, so there is no tail padding either.
static_assert(sizeof(zemt_sb_t) == 968);
