// The checker's object reader: turns an identifier into an address and size
// by storage kind, reads and checks the object and hands back a private copy.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "nx/nx.h"
#include "nx/zemt_sb.h"
#include "tools/fsck_zemt/fsck_tree.h"

struct space_verify_ctx;

// Fields of the volume superblock (byte offsets in the core's layout; the
// object header fills bytes 0 to 31). Every check of the volume reads them
// from here.
constexpr size_t ZSB_MAGIC = offsetof(zemt_sb_t, zemt_magic);
constexpr size_t ZSB_FS_INDEX = offsetof(zemt_sb_t, zemt_fs_index);
constexpr size_t ZSB_FEATURES = offsetof(zemt_sb_t, zemt_features);
constexpr size_t ZSB_RO_COMPAT_FEATURES = offsetof(zemt_sb_t, zemt_readonly_compatible_features);
constexpr size_t ZSB_INCOMPAT_FEATURES = offsetof(zemt_sb_t, zemt_incompatible_features);
constexpr size_t ZSB_UNMOUNT_TIME = offsetof(zemt_sb_t, zemt_unmount_time);
constexpr size_t ZSB_RESERVE_BLOCK_COUNT = offsetof(zemt_sb_t, zemt_fs_reserve_block_count);
constexpr size_t ZSB_QUOTA_BLOCK_COUNT = offsetof(zemt_sb_t, zemt_fs_quota_block_count);
constexpr size_t ZSB_ALLOC_COUNT = offsetof(zemt_sb_t, zemt_fs_alloc_count);
constexpr size_t ZSB_META_CRYPTO = offsetof(zemt_sb_t, zemt_meta_crypto);
constexpr size_t ZSB_ROOT_TREE_TYPE = offsetof(zemt_sb_t, zemt_root_tree_type);
constexpr size_t ZSB_EXTENTREF_TREE_TYPE = offsetof(zemt_sb_t, zemt_extentref_tree_type);
constexpr size_t ZSB_SNAP_META_TREE_TYPE = offsetof(zemt_sb_t, zemt_snap_meta_tree_type);
constexpr size_t ZSB_OMAP_OID_OFF = offsetof(zemt_sb_t, zemt_omap_oid);
constexpr size_t ZSB_ROOT_TREE_OID = offsetof(zemt_sb_t, zemt_root_tree_oid);
constexpr size_t ZSB_EXTENTREF_TREE_OID = offsetof(zemt_sb_t, zemt_extentref_tree_oid);
constexpr size_t ZSB_SNAP_META_TREE_OID = offsetof(zemt_sb_t, zemt_snap_meta_tree_oid);
constexpr size_t ZSB_REVERT_TO_XID = offsetof(zemt_sb_t, zemt_revert_to_xid);
constexpr size_t ZSB_REVERT_TO_SBLOCK_OID = offsetof(zemt_sb_t, zemt_revert_to_sblock_oid);
constexpr size_t ZSB_NEXT_OBJ_ID = offsetof(zemt_sb_t, zemt_next_obj_id);
constexpr size_t ZSB_NUM_FILES = offsetof(zemt_sb_t, zemt_num_files);
constexpr size_t ZSB_NUM_DIRECTORIES = offsetof(zemt_sb_t, zemt_num_directories);
constexpr size_t ZSB_NUM_SYMLINKS = offsetof(zemt_sb_t, zemt_num_symlinks);
constexpr size_t ZSB_NUM_OTHER_FSOBJECTS = offsetof(zemt_sb_t, zemt_num_other_fsobjects);
constexpr size_t ZSB_NUM_SNAPSHOTS = offsetof(zemt_sb_t, zemt_num_snapshots);
constexpr size_t ZSB_TOTAL_BLOCKS_ALLOCED = offsetof(zemt_sb_t, zemt_total_blocks_alloced);
constexpr size_t ZSB_TOTAL_BLOCKS_FREED = offsetof(zemt_sb_t, zemt_total_blocks_freed);
constexpr size_t ZSB_VOL_UUID = offsetof(zemt_sb_t, zemt_vol_uuid);
constexpr size_t ZSB_LAST_MOD_TIME = offsetof(zemt_sb_t, zemt_last_mod_time);
constexpr size_t ZSB_FS_FLAGS_OFF = offsetof(zemt_sb_t, zemt_fs_flags);
constexpr size_t ZSB_FORMATTED_BY = offsetof(zemt_sb_t, zemt_formatted_by);
constexpr size_t ZSB_MODIFIED_BY = offsetof(zemt_sb_t, zemt_modified_by);
constexpr size_t ZSB_VOLNAME = offsetof(zemt_sb_t, zemt_volname);
constexpr size_t ZSB_NEXT_DOC_ID = offsetof(zemt_sb_t, zemt_next_doc_id);
// Gathered counts: a record with the superblock's layout this long.
constexpr size_t ZSB_COUNTS_SIZE = sizeof(zemt_sb_t);
// One modification-history entry: id, timestamp, last_xid.
constexpr size_t ZSB_MOD_ID_LEN = sizeof(zemt_modified_by_t::id);
constexpr size_t ZSB_MOD_TIMESTAMP = offsetof(zemt_modified_by_t, timestamp);
constexpr size_t ZSB_MOD_LAST_XID = offsetof(zemt_modified_by_t, last_xid);
constexpr size_t ZSB_MOD_SIZE = sizeof(zemt_modified_by_t);
constexpr uint32_t ZSB_MAX_MODIFIED_BY = ZEMT_MODIFIED_BY_COUNT;
constexpr size_t ZSB_VOLNAME_LEN = ZEMT_VOLNAME_LEN;
static_assert(ZSB_MODIFIED_BY == ZSB_FORMATTED_BY + ZSB_MOD_SIZE &&
              ZSB_VOLNAME == ZSB_MODIFIED_BY + ZSB_MAX_MODIFIED_BY * ZSB_MOD_SIZE &&
              ZSB_NEXT_DOC_ID == ZSB_VOLNAME + ZSB_VOLNAME_LEN && ZSB_COUNTS_SIZE >= ZSB_NEXT_DOC_ID + 4);
constexpr uint64_t ZSB_FS_UNENCRYPTED = ZEMT_FS_UNENCRYPTED;

// Caller-provided checker crypto context (all zero): reads of the file-system
// root tree go through the device's crypto descriptor.
crypto_state_t *fsck_crypto_ctx();

// Returns a malloc'd copy of the object or null after printing one error line.
void *read_obj(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, uint32_t storage,
               uint64_t oid, uint64_t xid, uint32_t exp_flags, uint32_t exp_type, uint32_t exp_subtype,
               uint64_t *out_paddr, uint32_t *out_size, int record, space_verify_ctx *sv);
int write_obj(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, void *obj, uint32_t subtype,
              uint64_t paddr, uint32_t size);
int fsck_read_obj_node(fsck_search_ctx *ctx, void *buf, uint32_t kind, uint64_t oid, uint64_t xid,
                       uint32_t nblocks);
int _omap_get_obj_addr_and_size(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, uint64_t oid,
                                uint64_t xid, uint64_t *paddr, uint32_t *size);
int _xp_get_obj_addr_and_size(dev_handle_t *dev, const nx_superblock_t *nx, uint64_t oid, uint32_t flags,
                              uint32_t type, uint64_t *paddr, uint32_t *size);
int omap_key_compare(fsck_search_ctx *ctx, const void *a, uint32_t alen, const void *b, uint32_t blen,
                     int *result);

uint32_t tree_type_kind(uint32_t tree_type);
uint32_t tree_type_storage(uint32_t tree_type);
const char *obj_type_name(uint32_t type, uint32_t subtype);
uint32_t obj_hdr_type(const void *obj);
const char *obj_hdr_type_name(const void *obj);
