// The checker's object reader: turns an identifier into an address and size
// by storage kind, reads and checks the object and hands back a private copy.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "nx/nx.h"
#include "tools/fsck_zemt/fsck_tree.h"

struct space_verify_ctx;

// Fields of the volume superblock the reader and more than one check use.
constexpr size_t ZSB_ROOT_TREE_TYPE = 116;
constexpr size_t ZSB_OMAP_OID_OFF = 128;
constexpr size_t ZSB_ROOT_TREE_OID = 136;
constexpr size_t ZSB_FS_FLAGS_OFF = 264;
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
