// The converter's device: the core's 15-slot table over the converter
// context. Block numbers are container blocks; the layer adds the container
// offset, sends plain objects to the plain descriptor and encrypted ones to
// the crypto descriptor, and coalesces consecutive writes in a 1 MiB cache.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "hfs/hfs2zemt.h"

extern const dev_ops_t hfs_dev_ops;

// Block size = sector size, block count = sector count, an empty cache; the
// handle is the context's own. 12 when the cache cannot be had.
int hfs_dev_init(hfs2zemt_ctx *ctx, int flags, dev_handle_t **out);

// Writes the pending run: 0, 5 on a short write (the run stays), or the errno.
int cache_flush(hfs2zemt_ctx *ctx);
// cache_flush, then fsync of both descriptors; the first failure is returned.
int _dev_flush(hfs2zemt_ctx *ctx);
