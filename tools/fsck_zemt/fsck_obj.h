// The checker's object reader: turns an identifier into an address and size
// by storage kind, reads and checks the object and hands back a private copy.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "nx/nx.h"
#include "tools/fsck_zemt/fsck_tree.h"

struct space_verify_ctx;

// Fields of the volume superblock (byte offsets; the object header fills
// bytes 0 to 31). Every check of the volume reads them from here.
constexpr size_t ZSB_MAGIC = 32;
constexpr size_t ZSB_FS_INDEX = 36;
constexpr size_t ZSB_FEATURES = 40;
constexpr size_t ZSB_RO_COMPAT_FEATURES = 48;
constexpr size_t ZSB_INCOMPAT_FEATURES = 56;
constexpr size_t ZSB_UNMOUNT_TIME = 64;
constexpr size_t ZSB_RESERVE_BLOCK_COUNT = 72;
constexpr size_t ZSB_QUOTA_BLOCK_COUNT = 80;
constexpr size_t ZSB_ALLOC_COUNT = 88;
constexpr size_t ZSB_META_CRYPTO = 96;
constexpr size_t ZSB_ROOT_TREE_TYPE = 116;
constexpr size_t ZSB_EXTENTREF_TREE_TYPE = 120;
constexpr size_t ZSB_SNAP_META_TREE_TYPE = 124;
constexpr size_t ZSB_OMAP_OID_OFF = 128;
constexpr size_t ZSB_ROOT_TREE_OID = 136;
constexpr size_t ZSB_EXTENTREF_TREE_OID = 144;
constexpr size_t ZSB_SNAP_META_TREE_OID = 152;
constexpr size_t ZSB_REVERT_TO_XID = 160;
constexpr size_t ZSB_REVERT_TO_SBLOCK_OID = 168;
constexpr size_t ZSB_NEXT_OBJ_ID = 176;
constexpr size_t ZSB_NUM_FILES = 184;
constexpr size_t ZSB_NUM_DIRECTORIES = 192;
constexpr size_t ZSB_NUM_SYMLINKS = 200;
constexpr size_t ZSB_NUM_OTHER_FSOBJECTS = 208;
constexpr size_t ZSB_NUM_SNAPSHOTS = 216;
constexpr size_t ZSB_TOTAL_BLOCKS_ALLOCED = 224;
constexpr size_t ZSB_TOTAL_BLOCKS_FREED = 232;
constexpr size_t ZSB_VOL_UUID = 240;
constexpr size_t ZSB_LAST_MOD_TIME = 256;
constexpr size_t ZSB_FS_FLAGS_OFF = 264;
constexpr size_t ZSB_FORMATTED_BY = 272;
constexpr size_t ZSB_MODIFIED_BY = 320;
constexpr size_t ZSB_VOLNAME = 704;
constexpr size_t ZSB_NEXT_DOC_ID = 960;
// Gathered counts: a record with the superblock's layout this long.
constexpr size_t ZSB_COUNTS_SIZE = 968;
// One modification-history entry: id, timestamp, last_xid.
constexpr size_t ZSB_MOD_ID_LEN = 32;
constexpr size_t ZSB_MOD_TIMESTAMP = 32;
constexpr size_t ZSB_MOD_LAST_XID = 40;
constexpr size_t ZSB_MOD_SIZE = 48;
constexpr uint32_t ZSB_MAX_MODIFIED_BY = 8;
constexpr size_t ZSB_VOLNAME_LEN = 256;
static_assert(ZSB_MODIFIED_BY == ZSB_FORMATTED_BY + ZSB_MOD_SIZE &&
              ZSB_VOLNAME == ZSB_MODIFIED_BY + ZSB_MAX_MODIFIED_BY * ZSB_MOD_SIZE &&
              ZSB_NEXT_DOC_ID == ZSB_VOLNAME + ZSB_VOLNAME_LEN && ZSB_COUNTS_SIZE >= ZSB_NEXT_DOC_ID + 4);
constexpr uint64_t ZSB_FS_UNENCRYPTED = 0x1;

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
