// A volume's life in a mounted container: mounting one that the volume
// table names, unmounting it, creating a new one in a free slot, handing one
// to the reaper, switching a mounted volume's read-only state, finding a
// slot by UUID and comparing a volume's allocation count with what its trees
// and data occupy. Also the wrappers that format or mount a device together
// with its first volume and unmount both.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "nx/nx.h"
#include "nx/options.h"
#include "nx/zemt.h"

struct spaceman_alloc_source;

// oid: the volume's virtual identifier in nx_fs_oid. options may be null;
// only ZMNT_RDONLY of its mount flags is read. On success *out holds one
// reference, released by zemt_unmount. 16 for a volume already mounted (the
// first mount stays as it was), 2 for a deleted one, 75 for incompatible
// features.
int zemt_mount(nx_t *nx, uint64_t oid, const fs_mount_options_t *options, zemt_t **out);
// Releases what zemt_mount took and the caller's reference.
void zemt_unmount(zemt_t *fs);
// Switches the read-only state of a mounted volume: 0, or 30 when it would
// become writable with read-only-compatible features set.
int zemt_remount(zemt_t *fs, const fs_mount_options_t *options);

// options may be null (all defaults). On success *out is the new volume,
// committed and not mounted, holding one reference (zemt_release); it keeps
// its root and private directories loaded. A failure leaves the volume
// table as it was and hands out nothing.
int zemt_newfs(nx_t *nx, const zemt_newfs_options_t *options, zemt_t **out);
// Hands the volume of a slot to the reaper and frees the slot; *reap_id (may
// be null) receives the reap entry's identifier. 30 read-only container, 22
// bad or free slot, 16 mounted or being deleted, 45 encrypted volume.
int zemt_deletefs(nx_t *nx, uint32_t index, uint64_t *reap_id);

// The slot of the volume whose UUID is these 16 bytes, or -1.
int nx_volume_index_for_uuid(nx_t *nx, const uint8_t uuid[16]);
dev_handle_t *zemt_get_device(zemt_t *fs);
// Logs "fs_alloc_count mismatch" when the allocation count disagrees with the
// nodes of the volume's four trees, its data blocks and its superblock.
// 0 when it agrees or was not checked, 22 after logging a mismatch.
int sanity_check_alloced_blocks(zemt_t *fs);

// ---- One device, one volume -------------------------------------------------------------------
// The device is a path, or an open handle (path null). The option string is
// split between the container's and the volume's parsers (22 for a word that
// neither accepts, before anything is touched).

// Formats the device (block_size 0: chosen by the format; conv as nx_format
// takes it) and creates and mounts its first volume named volname (the
// string's "volname=" wins). On failure nothing stays mounted.
int format_and_create_volume(const char *path, dev_handle_t *handle, uint32_t block_size, const char *volname,
                             const char *options, const struct spaceman_alloc_source *conv, zemt_t **out);
// Mounts the container and the volume of the first used slot (2 when there
// is none). On failure nothing stays mounted and nothing is written.
int mount_container_and_volume(const char *path, dev_handle_t *handle, const char *options, zemt_t **out);
// Commits what is open, unmounts the volume, then its container.
void unmount_container_and_volume(zemt_t *fs);
