// Formatting a container, mounting it at its newest intact checkpoint (or a
// chosen one) and unmounting it.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "nx/nx.h"
#include "nx/obj/obj.h"
#include "nx/options.h"

struct spaceman_alloc_source;

// Either a path or an open handle (the converter's device). Messages go to
// standard output. conv non-null formats for a conversion: block 0 is left
// alone until nx_conversion_complete.
int nx_format(const char *path, dev_handle_t *handle, const nx_format_options_t *opts,
              const struct spaceman_alloc_source *conv, nx_t **out);
int nx_conversion_complete(nx_t *nx);
// The block size a format picks without one given.
uint32_t nx_format_default_block_size(uint32_t dev_block_size, uint64_t dev_block_count);

// Opens the device (unless given) and reads block 0 at the container's block
// size: *out_sb is core_malloc'd, *out_size bytes. On failure the device is
// closed, a given one too.
int nx_dev_init(const char *path, dev_handle_t *handle, int readonly, dev_handle_t **out_dev, void **out_sb,
                uint32_t *out_size);
// The container object of a device whose block 0 (sb0, bs bytes) was read,
// in the given object cache, its superblock a copy of block 0. Nothing else
// is set up (no checkpoint, allocator or transactions).
int nx_object_bootstrap(obj_cache_t *oc, dev_handle_t *dev, const nx_superblock_t *sb0, uint32_t bs, bool readonly,
                        bool untrusted, bool demo, nx_t **out);
// path, or with NX_MOUNT_OPT_DEV_HANDLE in the options an open handle.
int nx_mount(const char *path, dev_handle_t *handle, const nx_mount_options_t *opts, nx_t **out);
void nx_unmount(nx_t *nx);
// Not supported by the core.
int nx_mount_update(nx_t *nx);

// The container consistency checks; until the checker module provides them
// they accept everything.
int nx_check(nx_t *nx);
int nx_check_recent_sanity(nx_t *nx);
